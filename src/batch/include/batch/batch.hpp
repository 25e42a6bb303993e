// vorn-batch: vorn's report of every PE image under a folder, many images to a process, on this
// machine, on ssh hosts or as Slurm array tasks. POSIX only. What main needs, and no more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vorn::batch {

inline constexpr const char* kName = "vorn-batch";

class FileSink;  // batch/sink.hpp
// Makes the sink of one report; tests replace it to fail at a chosen byte.
using SinkFactory = std::function<std::unique_ptr<FileSink>(int fd)>;

// How the hosts reach the images and the reports.
enum class Storage {
    guess,   // shared where every host reads back a probe under REPORTS, else shipped
    shared,  // FOLDER and REPORTS at the same paths on every host: only paths and lines travel
    ship,    // the images go to the hosts, the reports come back
};

struct Options {
    unsigned jobs = 0;           // 0: the processors of the affinity mask
    std::string hosts;           // a hosts file (GNU parallel's --sshloginfile form); empty: here
    unsigned host_timeout = 60;  // seconds without a byte from a host before it is dropped
    Storage storage = Storage::guess;
    unsigned compress = 0;     // the zstd level of the reports (REPORTS/PATH.txt.zst); 0 plain
    bool slurm = false;        // as Slurm array jobs
    unsigned slurm_tasks = 0;  // 0: one per 50,000 images, at most 1000
    std::string files_from;    // a list of paths under FOLDER; "-" standard input
    bool null_separated = false;
    bool redo = false;
    bool database = true;  // REPORTS/index.sqlite
    std::string folder;
    std::string reports;
    SinkFactory make_sink;  // empty: a FileSink
    int summary_fd = 1;     // the summary line
    int message_fd = 2;     // messages and the progress line
};

// The modes of the program; each returns the exit status.
int run_local(const Options& options);
int run_hosts(const Options& options);
int run_slurm(const Options& options);
// `vorn-batch --slurm-task FOLDER REPORTS SHARE ATTEMPT LEVEL`: one task of a Slurm batch.
int slurm_task(int argc, char** argv);
// `vorn-batch --serve-ship JOBS LEVEL`: the host's side of a batch whose images are shipped,
// the images on standard input, their reports on standard output.
int serve_ship(int argc, char** argv);
// `vorn-batch --serve-shared FOLDER REPORTS NAME JOBS`: the host's side of a batch on shared
// storage, jobs on standard input, their outcomes on standard output.
int serve_shared(int argc, char** argv);
// Writes `text` to `fd` whole; false when it cannot.
bool write_text(int fd, std::string_view text);

}  // namespace vorn::batch
