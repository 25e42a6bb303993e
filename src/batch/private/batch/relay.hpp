// Jobs to publish, read from a stream or a file, run in this machine's workers, their results
// written in the order of the jobs: the side of a host of a batch on shared storage, and of a
// Slurm task.
#pragma once

#include <csignal>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "batch/pool.hpp"
#include "batch/sys.hpp"

namespace vorn::batch {

// The outcomes of jobs that the other side knows by their order alone: each is set as a worker
// gives it, and they go out in the order of the jobs.
class InOrder {
public:
    std::size_t add() {
        answers_.emplace_back();
        return first_ + answers_.size() - 1;
    }
    void set(std::size_t id, Result&& result) { answers_[id - first_] = std::move(result); }
    // Jobs that no worker will answer now (a stop): left, so that the order holds.
    void leave_the_rest() {
        for (auto& answer : answers_) {
            if (answer.has_value()) continue;
            answer = Result{};
            answer->left = true;
        }
    }
    bool empty() const { return answers_.empty(); }
    // Hands each outcome ready, in order, to `take(id, result)`, and drops it; stops after a
    // false one.
    template <typename Take>
    bool take_ready(Take&& take) {
        while (!answers_.empty() && answers_.front().has_value()) {
            const bool ok = take(first_, *answers_.front());
            answers_.pop_front();
            ++first_;
            if (!ok) return false;
        }
        return true;
    }

private:
    std::deque<std::optional<Result>> answers_;  // from job `first_` on
    std::size_t first_ = 0;
};

// FOLDER and REPORTS at the paths the controller gave, and a folder of this side's own below
// REPORTS' temporary one (NAME), for its workers' unnamed reports.
struct SharedPlaces {
    sys::Fd folder;
    sys::Fd reports;
    sys::Fd own;
    std::string why;  // when they cannot be opened
    bool open(const std::string& folder_path, const std::string& reports_path,
              const std::string& name);
    Places places(int level, bool facts) const {
        return {folder.get(), reports.get(), own.get(), level, facts};
    }
};

// Runs the jobs of `in` in `pool` until the input ends, a stop record comes or `caught` is set,
// and writes each result to `out` in the order of the jobs; with `keep_alive`, a record at
// least once a second. A stop ends the workers after the reports in their hands; the jobs they
// did not begin are answered as left. False when the input is not a stream of jobs or `out`
// fails.
bool relay_jobs(Pool& pool, int in, int out, bool keep_alive, const volatile sig_atomic_t* caught);

}  // namespace vorn::batch
