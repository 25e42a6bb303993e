// Pre-forked workers, each running vorn's report of one image after another in-process: an
// image's fault (a signal, a limit) ends its own worker only, and costs only that image.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "batch/batch.hpp"
#include "batch/codec.hpp"
#include "batch/sys.hpp"

namespace vorn::batch {

using codec::Result;

struct Job {
    std::string image;   // below the folder of images
    std::string report;  // the file to make in the folder of reports (O_EXCL)
};

class Pool {
public:
    // `count` workers open images below `images_fd` and make reports in `reports_fd`.
    Pool(int images_fd, int reports_fd, unsigned count, SinkFactory make_sink);
    ~Pool();  // ends every worker
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    bool has_free() const;
    std::size_t busy() const;
    // Hands job `id` to a free worker (starting one where a worker died).
    void give(std::size_t id, const Job& job);
    // Waits at most `timeout_ms` for results, or for `wake_fd` to become readable, and hands each
    // result to `done`. A worker that died is replaced and its job ends without a report.
    void wait(int timeout_ms, int wake_fd,
              const std::function<void(std::size_t id, Result&& result)>& done);
    // Ends the busy workers at once; returns their jobs' ids.
    std::vector<std::size_t> drop();

private:
    struct Worker {
        sys::Child child;
        sys::Fd to;    // its jobs
        sys::Fd from;  // its results
        std::unique_ptr<codec::Reader> reader;
        int start_error = 0;  // why there is no process, when there is none
        bool busy = false;
        std::size_t id = 0;
    };
    void start(Worker& worker);
    void stop(Worker& worker, bool kill_it);
    [[noreturn]] void serve(int jobs_fd, int results_fd);

    int images_fd_;
    int reports_fd_;
    SinkFactory make_sink_;
    std::vector<Worker> workers_;
};

}  // namespace vorn::batch
