// Pre-forked workers, each running vorn's report of one image after another in-process: an
// image's fault (a signal, a limit) ends its own worker only, and costs only that image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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
    std::string report;  // the file to make in the folder of reports (O_EXCL); empty: publish
    uint64_t bytes = 0;  // the image's size, to spread large images over the workers
    // Jobs of one group (the images of one folder) go to one worker while others are left, so
    // that the workers put reports in different folders: a folder takes one new name at a time.
    uint64_t group = 0;
    codec::Expect expect;  // publishing: what index.tsv says of the image's report
};

// Where the workers' reports go.
struct Places {
    int images = -1;   // the folder of images
    int reports = -1;  // the folder of reports: a job's file, or the root of the reports to publish
    // Publishing: the folder in which each worker makes its reports before it renames them into
    // place, a folder of its own below this one; -1 for jobs that name their report.
    int temporary = -1;
    int level = 0;  // the zstd level of the reports; 0 plain
    // The facts of index.sqlite (the report's rows, the import hash, the pivots); without them,
    // the image's SHA-256 alone, for index.tsv.
    bool facts = true;
};

// A host whose workers see FOLDER and REPORTS at the same paths: one program (ssh and the
// host's `vorn-batch --serve-shared`) takes jobs to publish on its standard input, runs them in
// its own workers and answers each, in the order given, on its standard output.
struct Remote {
    std::vector<std::string> argv;
    std::string name;                         // the host, as messages name it
    int log = -1;                             // its standard error
    std::function<std::string()> last_words;  // what it said last, for the message of its loss
    // Run in a process of its own in place of `argv`, with the ends of the jobs and the results.
    std::function<void(int jobs, int results)> run;
};

class Pool {
public:
    // `count` workers, each holding up to `depth` jobs at once: they are handed over in batches.
    // Up to `ahead` more jobs wait beside them, to be spread over the groups.
    Pool(const Places& places, unsigned count, SinkFactory make_sink, std::size_t depth = 1,
         std::size_t ahead = 0);
    // One worker a host. A host from which nothing comes for `timeout_s` while it holds jobs is
    // dropped, as is one whose program ends; its jobs go to the others, and once no host is
    // left, each ends without a report.
    Pool(std::vector<Remote> hosts, std::size_t depth, std::size_t ahead, unsigned timeout_s);
    ~Pool();  // ends every worker
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // How many more jobs the workers would take now.
    std::size_t room() const;
    std::size_t busy() const;     // jobs given and not answered
    std::size_t dropped() const;  // hosts lost
    void give(std::size_t id, Job job);
    // Takes back the jobs given and not handed over yet.
    std::vector<std::pair<std::size_t, Job>> hold();
    // Hands the jobs given over, then waits at most `timeout_ms` for results, or for `wake_fd`
    // to become readable, and hands each result to `done`. A worker that died is replaced: the
    // job in its hands ends without a report, and the jobs it had not begun go to the others.
    void wait(int timeout_ms, int wake_fd,
              const std::function<void(std::size_t id, Result&& result)>& done);
    // Ends the workers: each stops after putting in place the report in its hands, and says
    // so; the jobs not answered are dropped.
    void stop(const std::function<void(std::size_t id, Result&& result)>& done);

private:
    struct Worker {
        const Remote* remote = nullptr;  // a host's, not a process of this machine
        bool dropped = false;            // a host lost: not started again
        int64_t heard_us = 0;            // a host's last bytes, or when it was given work
        // A host's jobs that its pipe has not taken yet: its pipe does not block, so that the
        // controller never waits on one host while another's results wait on it.
        std::string outgoing;
        sys::Child child;
        sys::Fd to;    // its jobs
        sys::Fd from;  // its results
        std::unique_ptr<codec::Reader> reader;
        int start_error = 0;  // why there is no process, when there is none
        std::deque<std::pair<std::size_t, Job>> jobs;  // handed over, in their order
        uint64_t bytes = 0;                            // of the images of `jobs`
        uint64_t group = 0;                            // the group it takes jobs from
        bool on_group = false;
        double per_job_us = -1;   // the time a job takes it, as measured; -1 before any
        int64_t since_us = 0;     // its last result, or when it was given work while idle
        sys::Fd temporary;        // its own folder, when publishing
        int temporary_error = 0;  // why it could not be had
    };
    std::size_t target(const Worker& worker) const;  // the jobs it is to hold
    bool hungry(const Worker& worker) const;
    std::size_t group_for(const Worker& me) const;
    void start(Worker& worker);
    void end(Worker& worker, bool kill_it);
    void hand_over(const std::function<void(std::size_t id, Result&& result)>& done);
    void lost(Worker& worker, const std::function<void(std::size_t id, Result&& result)>& done);
    void drop(Worker& worker, const std::string& why);
    int push(Worker& worker);  // as much of `outgoing` as the pipe takes: 0 or the error
    void push_all(Worker& worker, int64_t until_ms);
    bool any_host_left() const;
    void stop_host(Worker& worker,
                   const std::function<void(std::size_t id, Result&& result)>& done);
    [[noreturn]] void serve(int jobs_fd, int results_fd, int temporary_fd);

    Places places_;
    std::vector<Remote> remotes_;
    double in_hand_us_;
    uint64_t bytes_in_hand_;
    int64_t timeout_us_ = 0;
    SinkFactory make_sink_;
    std::size_t depth_;
    std::size_t ahead_;
    std::vector<Worker> workers_;
    // The jobs given and not handed over yet, by group in the order given.
    struct Group {
        uint64_t key;
        std::deque<std::pair<std::size_t, Job>> jobs;
    };
    std::deque<Group> groups_;
    std::size_t waiting_ = 0;
};

}  // namespace vorn::batch
