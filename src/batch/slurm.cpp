// The batch as Slurm array jobs on shared storage. The controller walks FOLDER, skips what
// stands, and writes each task's share of the jobs under REPORTS; sbatch runs the tasks, each a
// relay over the workers of its node that puts the reports in place and writes its results
// beside its share. The controller notes a task's results once it has ended; a task that failed
// (a node lost, a time limit, a kill) goes again once, with what it had not answered.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstring>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "batch/codec.hpp"
#include "batch/controller.hpp"
#include "batch/messages.hpp"
#include "batch/relay.hpp"
#include "batch/ssh.hpp"
#include "batch/store.hpp"

namespace vorn::batch {
namespace {

constexpr const char* kFolder = "slurm";  // below REPORTS' temporary folder
// Tasks of minutes at a node's pace on a large batch; Slurm's default MaxArraySize is 1001.
constexpr uint64_t kImagesPerTask = 50000;
constexpr unsigned kMostTasks = 1000;
constexpr unsigned kDefaultCpus = 4;
constexpr int kAttempts = 2;
constexpr int kLookMs = 1000;       // for the tasks that have ended
constexpr int64_t kQueueMs = 3000;  // for the tasks that are gone from the queue
constexpr int64_t kCancelMs = 60000;
constexpr std::size_t kFlush = std::size_t{1} << 20;
constexpr std::size_t kRelayDepth = 256;
constexpr std::size_t kRelayAhead = 16384;

std::string file_of(const char* kind, unsigned share, int attempt) {
    std::string name = kind;
    name += '.';
    name += std::to_string(share);
    name += '.';
    name += std::to_string(attempt);
    return name;
}

// What the controller keeps of an image beside its job: index.tsv's word on it.
void put_own(std::string& out, const Image& image) {
    out += static_cast<char>((image.reported_before ? 1 : 0) | (image.other_form ? 2 : 0));
    out += static_cast<char>(image.code_before);
}
bool read_own(codec::Reader& in, Image& image) {
    unsigned char flags = 0;
    unsigned char code = 0;
    if (!in.u8(flags) || !in.u8(code)) return false;
    image.reported_before = (flags & 1) != 0;
    image.other_form = (flags & 2) != 0;
    image.code_before = code;
    return true;
}

// Appends to a file in large writes.
class Writer {
public:
    Writer(int dir, const std::string& name) {
        int error = 0;
        fd_ = sys::open_at(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, error, 0644);
        error_ = error;
    }
    std::string& text() { return text_; }
    void maybe_flush() {
        if (text_.size() >= kFlush) flush();
    }
    int close() {
        flush();
        const int closed = fd_.close();
        return error_ != 0 ? error_ : closed;
    }

private:
    void flush() {
        if (error_ == 0) error_ = sys::write_all(fd_.get(), text_);
        text_.clear();
    }
    sys::Fd fd_;
    std::string text_;
    int error_ = 0;
};

// A program's standard output and exit status (-1: it could not be started); what it said on
// standard error in `err`, by way of a file in `dir`.
int run_tool(const std::vector<std::string>& argv, int dir, std::string& out, std::string& err) {
    int error = 0;
    const sys::Fd err_fd = sys::open_at(dir, "tool.err", O_WRONLY | O_CREAT | O_TRUNC, error, 0600);
    sys::Fd read_end;
    sys::Fd write_end;
    sys::Child child;
    out.clear();
    err.clear();
    if (sys::make_pipe(read_end, write_end) != 0 ||
        (error = child.spawn(argv, -1, write_end.get(), err_fd.get())) != 0) {
        err = "cannot run " + argv[0] + ": " + reason(error);
        return -1;
    }
    write_end.reset();
    char piece[4096];
    for (ssize_t n; (n = sys::read_some(read_end.get(), piece, sizeof piece)) > 0;) {
        if (out.size() < (std::size_t{1} << 24)) out.append(piece, static_cast<std::size_t>(n));
    }
    const int status = child.wait();
    sys::read_file(dir, "tool.err", err, 1 << 16);
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    return status;
}

class Slurm {
public:
    Slurm(Batch& batch, const Options& options, int wake)
        : batch_(batch), options_(options), wake_(wake) {}
    // The batch begun in `batch_`, through Slurm; false when it could not be submitted.
    bool run();
    std::string summary() const {
        return ", " + std::to_string(tasks_) + " Slurm tasks, " + std::to_string(retried_) +
               " retried";
    }
    // The folders of the tasks' workers, which a task that was killed leaves.
    void remove_folders(int temporary) const {
        for (const auto& [share, attempt] : submitted_) {
            sys::remove_tree(temporary, file_of("s", share, attempt));
        }
    }

private:
    bool prepare(uint64_t& count);
    bool split(uint64_t count, unsigned tasks);
    bool write_script();
    bool submit(const std::vector<unsigned>& shares, int attempt);
    void follow();
    bool queued(std::set<std::pair<std::string, unsigned>>& live);
    void gather(unsigned share, int attempt, std::vector<unsigned>& again);
    void cancel();

    Batch& batch_;
    const Options& options_;
    int wake_;
    sys::Fd dir_;
    std::map<unsigned, std::pair<int, std::string>> running_;  // share: attempt, its job
    std::set<std::string> jobs_;
    std::map<unsigned, int> absent_;  // looks at the queue that did not find a share's task
    std::vector<std::pair<unsigned, int>> submitted_;
    uint64_t tasks_ = 0;
    uint64_t retried_ = 0;
};

bool Slurm::prepare(uint64_t& count) {
    Store& store = batch_.store();
    sys::make_folder_at(store.temporary_fd(), kFolder);
    int error = 0;
    dir_ = sys::open_at(store.temporary_fd(), kFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, error);
    if (!dir_.ok()) {
        say("cannot make the folder of the Slurm tasks: " + reason(error));
        return false;
    }
    // Every image whose report does not stand, in the walk's order; the shares are cut from it.
    Writer jobs(dir_.get(), "all.jobs");
    Writer own(dir_.get(), "all.own");
    Image image;
    codec::Expect expect;
    count = 0;
    while (batch_.stopped() == Stop::no && batch_.next(image, expect)) {
        if (batch_.stands(image, expect)) continue;
        codec::put_publish_job(jobs.text(), image.path, expect);
        put_own(own.text(), image);
        ++count;
        jobs.maybe_flush();
        own.maybe_flush();
        if ((count & 1023) == 0) batch_.tick();
    }
    const int jobs_error = jobs.close();
    const int own_error = own.close();
    if (jobs_error != 0 || own_error != 0) {
        say("cannot write the jobs of the Slurm tasks: " +
            reason(jobs_error != 0 ? jobs_error : own_error));
        return false;
    }
    return true;
}

bool Slurm::split(uint64_t count, unsigned tasks) {
    int error = 0;
    const sys::Fd all_jobs = sys::open_at(dir_.get(), "all.jobs", O_RDONLY, error);
    const sys::Fd all_own = sys::open_at(dir_.get(), "all.own", O_RDONLY, error);
    codec::Reader jobs(all_jobs.get());
    codec::Reader own(all_own.get());
    const uint64_t per = (count + tasks - 1) / tasks;
    bool publish = false;
    std::string path;
    std::string report;
    codec::Expect expect;
    Image image;
    for (unsigned share = 0; share < tasks; ++share) {
        Writer share_jobs(dir_.get(), file_of("jobs", share, 0));
        Writer share_own(dir_.get(), file_of("own", share, 0));
        for (uint64_t i = 0;
             i < per && jobs.job(publish, path, report, expect) && read_own(own, image);
             ++i) {
            codec::put_publish_job(share_jobs.text(), path, expect);
            put_own(share_own.text(), image);
            share_jobs.maybe_flush();
            share_own.maybe_flush();
        }
        if ((error = share_jobs.close()) != 0 || (error = share_own.close()) != 0) {
            say("cannot write the jobs of the Slurm tasks: " + reason(error));
            return false;
        }
    }
    unlinkat(dir_.get(), "all.jobs", 0);
    unlinkat(dir_.get(), "all.own", 0);
    return true;
}

bool Slurm::write_script() {
    const std::string folder = sys::absolute_path(options_.folder);
    const std::string reports = sys::absolute_path(options_.reports);
    // The task's share by its index in the array, its attempt as the script's argument.
    const std::string script =
        "#!/bin/sh\nexec " + shell_quoted(remote_command()) + " --slurm-task " +
        shell_quoted(folder) + " " + shell_quoted(reports) + " \"$SLURM_ARRAY_TASK_ID\" \"$1\" " +
        std::to_string(options_.compress) + (options_.database ? " facts" : " sha256") + "\n";
    int error = 0;
    sys::Fd fd = sys::open_at(dir_.get(), "task.sh", O_WRONLY | O_CREAT | O_TRUNC, error, 0755);
    if (fd.ok()) error = sys::write_all(fd.get(), script);
    const int closed = fd.close();
    if (error == 0) error = closed;
    if (error != 0) say("cannot write the script of the Slurm tasks: " + reason(error));
    return error == 0;
}

bool Slurm::submit(const std::vector<unsigned>& shares, int attempt) {
    const std::string dir =
        sys::absolute_path(options_.reports) + "/" + Store::kTemporary + "/" + kFolder;
    std::string array;
    for (const unsigned share : shares) {
        if (!array.empty()) array += ',';
        array += std::to_string(share);
    }
    // Partition, account, time and the rest come from SBATCH_* in the environment, which sbatch
    // reads itself.
    std::vector<std::string> argv = {"sbatch",
                                     "--parsable",
                                     "--job-name=vorn-batch",
                                     "--array=" + array,
                                     "--output=" + dir + "/log.%a." + std::to_string(attempt)};
    if (options_.jobs != 0 || std::getenv("SBATCH_CPUS_PER_TASK") == nullptr) {
        argv.push_back("--cpus-per-task=" +
                       std::to_string(options_.jobs != 0 ? options_.jobs : kDefaultCpus));
    }
    argv.push_back(dir + "/task.sh");
    argv.push_back(std::to_string(attempt));
    std::string out;
    std::string err;
    const int status = run_tool(argv, dir_.get(), out, err);
    std::string job = out.substr(0, out.find_first_of(";\n"));
    if (status != 0 || job.empty() || job.find_first_not_of("0123456789") != std::string::npos) {
        say("sbatch refused the tasks: " +
            escaped(err.empty() ? "exit status " + std::to_string(status) : err));
        return false;
    }
    for (const unsigned share : shares) {
        running_[share] = {attempt, job};
        submitted_.emplace_back(share, attempt);
    }
    jobs_.insert(job);
    tasks_ += shares.size();
    return true;
}

bool Slurm::queued(std::set<std::pair<std::string, unsigned>>& live) {
    // This user's tasks of the batch's jobs that are pending or running, one a line.
    std::string out;
    std::string err;
    if (run_tool({"squeue", "--me", "-h", "-r", "-n", "vorn-batch", "-o", "%F %K"},
                 dir_.get(),
                 out,
                 err) != 0) {
        return false;  // the controller of Slurm busy or away: no task is taken for gone
    }
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        live.insert({line.substr(0, space),
                     static_cast<unsigned>(std::strtoul(line.c_str() + space + 1, nullptr, 10))});
    }
    return true;
}

void Slurm::gather(unsigned share, int attempt, std::vector<unsigned>& again) {
    int error = 0;
    const sys::Fd jobs_fd =
        sys::open_at(dir_.get(), file_of("jobs", share, attempt), O_RDONLY, error);
    const sys::Fd own_fd =
        sys::open_at(dir_.get(), file_of("own", share, attempt), O_RDONLY, error);
    const sys::Fd results_fd =
        sys::open_at(dir_.get(), file_of("results", share, attempt), O_RDONLY, error);
    codec::Reader jobs(jobs_fd.get());
    codec::Reader own(own_fd.get());
    codec::Reader results(results_fd.get());
    const bool ended = faccessat(dir_.get(), file_of("end", share, attempt).c_str(), F_OK, 0) == 0;
    bool publish = false;
    std::string report;
    codec::Expect expect;
    Image image;
    // Its results, whole records only, in the order of its jobs.
    Result result;
    bool answered = results_fd.ok();
    while (answered && results.result(result)) {
        image = Image{};
        if (!jobs.job(publish, image.path, report, expect) || !read_own(own, image)) break;
        if (result.left && batch_.stopped() == Stop::no) {
            answered = false;  // stopped before it: what follows goes again
            break;
        }
        batch_.finish(image, std::move(result));
    }
    // The rest goes again in a task of its own, or, the second time, ends without a report.
    Writer next_jobs(dir_.get(), file_of("jobs", share, attempt + 1));
    Writer next_own(dir_.get(), file_of("own", share, attempt + 1));
    const bool retry = attempt + 1 < kAttempts && batch_.stopped() == Stop::no;
    uint64_t left = 0;
    bool have = !answered && !image.path.empty();  // the job read for a result not taken
    for (;;) {
        if (!have) {
            image = Image{};
            if (!jobs.job(publish, image.path, report, expect) || !read_own(own, image)) break;
        }
        have = false;
        ++left;
        if (batch_.stopped() != Stop::no) continue;  // interrupted: no line, as in flight here
        if (retry) {
            codec::put_publish_job(next_jobs.text(), image.path, expect);
            put_own(next_own.text(), image);
            next_jobs.maybe_flush();
            next_own.maybe_flush();
        } else {
            batch_.finish(image,
                          codec::no_report(ended ? "its Slurm task ended before it"
                                                 : "its Slurm task failed twice"));
        }
    }
    const int jobs_error = next_jobs.close();
    const int own_error = next_own.close();
    if (left > 0 && batch_.stopped() == Stop::no) {
        std::string log;
        sys::read_file(dir_.get(),
                       "log." + std::to_string(share) + "." + std::to_string(attempt),
                       log,
                       1 << 20);
        while (!log.empty() && log.back() == '\n') log.pop_back();
        const std::string last =
            log.substr(log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n') + 1);
        say("Slurm task " + std::to_string(share) + " of job " + running_[share].second +
            (ended ? " ended" : " failed") + " with " + std::to_string(left) + " images left" +
            (last.empty() ? std::string() : ": " + escaped(last)) +
            (retry ? "; they go again" : ""));
        if (retry && jobs_error == 0 && own_error == 0) {
            again.push_back(share);
        } else if (retry) {
            say("cannot write the jobs of the Slurm tasks: " +
                reason(jobs_error != 0 ? jobs_error : own_error));
        }
    }
    running_.erase(share);
}

void Slurm::cancel() {
    if (jobs_.empty()) return;
    std::vector<std::string> argv = {"scancel"};
    argv.insert(argv.end(), jobs_.begin(), jobs_.end());
    std::string out;
    std::string err;
    run_tool(argv, dir_.get(), out, err);
    // The tasks end after the reports in their workers' hands, which they note.
    const int64_t until = sys::now_ms() + kCancelMs;
    for (;;) {
        std::set<std::pair<std::string, unsigned>> live;
        bool any = !queued(live);
        for (const auto& [share, run] : running_) any = any || live.count({run.second, share}) != 0;
        if (!any || sys::now_ms() > until) break;
        poll(nullptr, 0, 200);
    }
    std::vector<unsigned> again;
    while (!running_.empty())
        gather(running_.begin()->first, running_.begin()->second.first, again);
}

void Slurm::follow() {
    int64_t asked = sys::now_ms();
    while (!running_.empty()) {
        if (batch_.stopped() == Stop::interrupted) {
            cancel();
            return;
        }
        pollfd ready{wake_, POLLIN, 0};
        poll(&ready, 1, kLookMs);
        Interrupts::drain();
        std::vector<unsigned> again;
        std::vector<std::pair<unsigned, int>> ended;
        for (const auto& [share, run] : running_) {
            if (faccessat(dir_.get(), file_of("end", share, run.first).c_str(), F_OK, 0) == 0) {
                ended.emplace_back(share, run.first);
            }
        }
        for (const auto& [share, attempt] : ended) gather(share, attempt, again);
        std::set<std::pair<std::string, unsigned>> live;
        if (sys::now_ms() - asked >= kQueueMs && queued(live)) {
            asked = sys::now_ms();
            std::vector<std::pair<unsigned, int>> gone;
            for (const auto& [share, run] : running_) {
                // Gone from the queue without its end at two looks: failed. One look is not
                // enough on a shared file system, which may show the end late.
                if (live.count({run.second, share}) != 0) {
                    absent_.erase(share);
                } else if (++absent_[share] >= 2) {
                    gone.emplace_back(share, run.first);
                }
            }
            for (const auto& [share, attempt] : gone) {
                absent_.erase(share);
                gather(share, attempt, again);
            }
        }
        if (!again.empty()) {
            retried_ += again.size();
            if (!submit(again, 1)) {
                for (const unsigned share : again) {
                    running_[share] = {1, "-"};
                    std::vector<unsigned> none;
                    gather(share, 1, none);
                }
            }
        }
        batch_.tick();
    }
}

bool Slurm::run() {
    uint64_t count = 0;
    if (!prepare(count)) return false;
    if (count == 0 || batch_.stopped() != Stop::no) return true;
    const uint64_t wanted =
        options_.slurm_tasks != 0
            ? options_.slurm_tasks
            : std::clamp<uint64_t>((count + kImagesPerTask - 1) / kImagesPerTask, 1, kMostTasks);
    const unsigned tasks = static_cast<unsigned>(std::min<uint64_t>(wanted, count));
    if (!split(count, tasks) || !write_script()) return false;
    std::vector<unsigned> shares(tasks);
    for (unsigned i = 0; i < tasks; ++i) shares[i] = i;
    if (!submit(shares, 0)) return false;
    follow();
    return true;
}

volatile sig_atomic_t task_caught = 0;
void on_task_signal(int signo) { task_caught = signo; }

}  // namespace

int run_slurm(const Options& options) {
    set_message_fd(options.message_fd);
    sys::arm_faults("VORN_BATCH_FAULT");
    for (const char* tool : {"sbatch", "squeue", "scancel"}) {
        if (!sys::on_path(tool)) {
            say(std::string("--slurm needs Slurm's ") + tool + " (package slurm-client)");
            return 2;
        }
    }
    const int wake = Interrupts::install();
    Batch batch(options);
    int status = 0;
    if (!batch.begin(status)) return status;
    Slurm slurm(batch, options, wake);
    const bool submitted = slurm.run();
    slurm.remove_folders(batch.store().temporary_fd());
    sys::remove_tree(batch.store().temporary_fd(), kFolder);
    if (!submitted) return 2;
    if (batch.stopped() == Stop::reports_full) batch.count_rest();
    return batch.end(slurm.summary());
}

int slurm_task(int argc, char** argv) {
    // argv: vorn-batch --slurm-task FOLDER REPORTS SHARE ATTEMPT LEVEL facts|sha256
    if (argc != 8) {
        say("--slurm-task: FOLDER REPORTS SHARE ATTEMPT LEVEL facts|sha256 wanted");
        return 2;
    }
    // scancel and a time limit send SIGTERM: the reports in hand are finished and noted.
    struct sigaction action {};
    action.sa_handler = on_task_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const unsigned share = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
    const int attempt = std::atoi(argv[5]);
    SharedPlaces places;
    if (!places.open(argv[2], argv[3], file_of("s", share, attempt))) {
        say("--slurm-task: " + places.why);
        return 1;
    }
    int error = 0;
    const sys::Fd temporary =
        sys::open_at(places.reports.get(), Store::kTemporary, O_RDONLY | O_DIRECTORY, error);
    const sys::Fd dir =
        sys::open_at(temporary.get(), kFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, error);
    const sys::Fd in = sys::open_at(dir.get(), file_of("jobs", share, attempt), O_RDONLY, error);
    sys::Fd out = sys::open_at(dir.get(),
                               file_of("results", share, attempt),
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW,
                               error,
                               0644);
    if (!in.ok() || !out.ok()) {
        say("--slurm-task: cannot open the task's files: " + reason(error));
        return 1;
    }
    const char* cpus = std::getenv("SLURM_CPUS_PER_TASK");
    const unsigned workers =
        cpus != nullptr ? static_cast<unsigned>(std::strtoul(cpus, nullptr, 10)) : 1;
    bool ok = false;
    {
        Pool pool(places.places(std::atoi(argv[6]), std::strcmp(argv[7], "facts") == 0),
                  workers != 0 ? workers : 1,
                  {},
                  kRelayDepth,
                  kRelayAhead);
        ok = relay_jobs(pool, in.get(), out.get(), false, &task_caught);
    }
    const int closed = out.close();
    sys::remove_tree(temporary.get(), file_of("s", share, attempt));
    if (!ok || closed != 0 || task_caught != 0) return 1;
    // Its end, once its results are whole: the controller takes them then.
    const sys::Fd end = sys::open_at(
        dir.get(), file_of("end", share, attempt), O_WRONLY | O_CREAT | O_TRUNC, error, 0644);
    return end.ok() ? 0 : 1;
}

}  // namespace vorn::batch
