// Jobs to publish, read from a stream or a file, run in this machine's workers, their results
// written in the order of the jobs: the side of a host of a batch on shared storage, and of a
// Slurm task.
#pragma once

#include <csignal>
#include <string>

#include "batch/pool.hpp"
#include "batch/sys.hpp"

namespace vorn::batch {

// FOLDER and REPORTS at the paths the controller gave, and a folder of this side's own below
// REPORTS' temporary one (NAME), for its workers' unnamed reports.
struct SharedPlaces {
    sys::Fd folder;
    sys::Fd reports;
    sys::Fd own;
    std::string why;  // when they cannot be opened
    bool open(const std::string& folder_path, const std::string& reports_path,
              const std::string& name);
    Places places(int level) const { return {folder.get(), reports.get(), own.get(), level}; }
};

// Runs the jobs of `in` in `pool` until the input ends, a stop record comes or `caught` is set,
// and writes each result to `out` in the order of the jobs; with `keep_alive`, a record at
// least once a second. A stop ends the workers after the reports in their hands; the jobs they
// did not begin are answered as left. False when the input is not a stream of jobs or `out`
// fails.
bool relay_jobs(Pool& pool, int in, int out, bool keep_alive, const volatile sig_atomic_t* caught);

}  // namespace vorn::batch
