// Pre-forked workers, each running vorn's report of one image after another in-process: an
// image's fault (a signal, a limit) ends its own worker only, and costs only that image.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "batch/batch.hpp"

namespace vorn::batch {

struct Job {
    std::string image;   // under the folder of images
    std::string report;  // the file to make under the folder of reports (O_EXCL)
};

struct Result {
    bool made = false;  // the report file holds the whole report
    int code = 0;       // vorn's exit status (0, 1 or 255)
    uint64_t size = 0;
    std::string message;  // what vorn wrote on standard error, or why there is no report
    int error = 0;        // the error number of a write that failed
};

class Pool {
public:
    // `count` workers open images below `images_fd` and make reports below `reports_fd`.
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
        pid_t pid = -1;
        int to = -1;    // its jobs
        int from = -1;  // its results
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
