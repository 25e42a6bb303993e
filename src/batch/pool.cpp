#include "batch/pool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <cstring>
#include <new>

#include "batch/messages.hpp"
#include "batch/sink.hpp"
#include "batch/store.hpp"
#include "driver/run.hpp"
#include "image/image_file.hpp"

namespace vorn::batch {

void FileSink::write(const char* data, std::size_t size) {
    if (const int error = sys::write_all(fd_, data, size)) fail(error);
    written_ += size;
}

void FileSink::fail(int error) {
    error_ = error;
    throw WriteError{std::strerror(error)};
}

namespace {

using codec::no_report;

// The buffers of one run, as vorn's own: a small image touches no other memory for its output.
char out_buffer[1 << 16];
char err_buffer[1 << 12];

// vorn's report of one image, as `vorn IMAGE` writes it on standard output, into the new file
// `name` in `folder`.
Result report_one(int images_fd, int folder, const std::string& name, const SinkFactory& make_sink,
                  const std::string& path) {
    int error = 0;
    sys::Fd in = sys::open_beneath(images_fd, path, O_RDONLY | O_NONBLOCK, error);
    if (!in.ok()) return no_report("cannot open the image: " + reason(error));
    struct stat st {};
    if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return no_report("the image is no longer a regular file");
    }
    sys::Fd out = sys::open_at(folder, name, O_WRONLY | O_CREAT | O_EXCL, error, 0644);
    if (!out.ok()) return no_report("cannot make the report: " + reason(error), error);
    Result r;
    {
        const MemoryReserve reserve;
        std::unique_ptr<FileSink> sink;
        std::unique_ptr<ImageFile> image;
        try {
            sink = make_sink ? make_sink(out.get()) : std::make_unique<FileSink>(out.get());
            image = ImageFile::adopt(in.get());
            in.release();  // the image owns it now
        } catch (const std::bad_alloc&) {
        }
        if (!sink || !image) {
            out.reset();
            unlinkat(folder, name.c_str(), 0);
            return no_report("out of memory");
        }
        StringSink err_text;
        {
            Output report(*sink, out_buffer);
            Output err(err_text, err_buffer);
            r.code = run_image(*image, report, err) & 0xff;  // as the exit status of a process
            err.flush();
        }
        error = sink->error();
        r.size = sink->written();
        r.message = std::move(err_text.text);
    }
    const int closed = out.close();
    if (error == 0) error = closed;
    if (error != 0) {
        unlinkat(folder, name.c_str(), 0);
        return no_report("cannot write the report: " + reason(error), error);
    }
    r.made = true;
    return r;
}

// The name of a report while a worker writes it, in the worker's own folder.
constexpr const char* kUnfinished = "report";

// Puts the report that `report_one` made as kUnfinished in place under REPORTS.
void put_in_place(int temporary, ReportFolders& folders, const std::string& path, Result& r) {
    std::string leaf;
    int error = 0;
    std::string where;
    const int folder = folders.folder_of(path, true, leaf, error, where);
    if (folder >= 0) {
        error = sys::rename_at(temporary, kUnfinished, folder, leaf);
        if (error == 0) return;
        r = no_report("cannot put the report in place: " + reason(error), error);
    } else {
        r = no_report(ReportFolders::why_not(error, where), error);
    }
    unlinkat(temporary, kUnfinished, 0);
}

std::string died(int status) {
    if (WIFSIGNALED(status)) {
        return "the run was killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "the run ended with exit status " + std::to_string(WEXITSTATUS(status));
}

// A worker told to stop ends with this signal's default action, held off while it puts a
// report in place and says so: a report in place always has its result sent.
constexpr int kStopSignal = SIGUSR2;

// A worker fills up again once it holds at most half of its jobs, or of these bytes of images.
constexpr uint64_t kBytesInHand = uint64_t{8} << 20;

}  // namespace

Pool::Pool(const Places& places, unsigned count, SinkFactory make_sink, std::size_t depth)
    : places_(places), make_sink_(std::move(make_sink)), depth_(depth == 0 ? 1 : depth) {
    workers_.resize(count == 0 ? 1 : count);
    for (std::size_t i = 0; i < workers_.size() && places_.temporary >= 0; ++i) {
        std::string name = "w";
        name += std::to_string(i);
        int error = sys::make_folder_at(places_.temporary, name);
        workers_[i].temporary =
            sys::open_at(places_.temporary, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, error);
    }
}

Pool::~Pool() {
    for (Worker& worker : workers_) end(worker, !worker.jobs.empty());
    for (std::size_t i = 0; i < workers_.size() && places_.temporary >= 0; ++i) {
        std::string name = "w";
        name += std::to_string(i);
        sys::remove_tree(places_.temporary, name);
    }
}

void Pool::start(Worker& worker) {
    sys::Fd jobs_read;
    sys::Fd jobs_write;
    sys::Fd results_read;
    sys::Fd results_write;
    if (places_.temporary >= 0 && !worker.temporary.ok()) {
        worker.start_error = EACCES;
        return;
    }
    // What a worker killed in the middle of a report left.
    if (worker.temporary.ok()) unlinkat(worker.temporary.get(), kUnfinished, 0);
    worker.start_error = sys::make_pipe(jobs_read, jobs_write);
    if (worker.start_error == 0) worker.start_error = sys::make_pipe(results_read, results_write);
    if (worker.start_error != 0) return;
    const int temporary = worker.temporary.ok() ? worker.temporary.get() : -1;
    worker.start_error = worker.child.fork_to([&] {
        // Only this worker's own ends stay open, so that a worker's end is seen as its pipe's.
        for (const Worker& other : workers_) {
            if (other.to.ok()) close(other.to.get());
            if (other.from.ok()) close(other.from.get());
        }
        close(jobs_write.get());
        close(results_read.get());
        serve(jobs_read.get(), results_write.get(), temporary);
    });
    if (worker.start_error != 0) return;
    worker.to = std::move(jobs_write);
    worker.from = std::move(results_read);
    worker.reader = std::make_unique<codec::Reader>(worker.from.get());
}

void Pool::end(Worker& worker, bool kill_it) {
    if (!worker.child.running()) return;
    if (kill_it) worker.child.signal(SIGKILL);
    worker.to.reset();
    worker.from.reset();
    worker.child.wait();
    worker.reader.reset();
    worker.jobs.clear();
    worker.bytes = 0;
}

void Pool::serve(int jobs_fd, int results_fd, int temporary_fd) {
    // The controller decides when the batch ends: an interrupt at the terminal reaches the
    // whole process group, and a worker finishes or is ended by the controller.
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    signal(kStopSignal, SIG_DFL);
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, kStopSignal);
    sigprocmask(SIG_UNBLOCK, &stop_set, nullptr);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
    }
    codec::Reader in(jobs_fd);
    ReportFolders folders(places_.reports);
    bool publish = false;
    bool refused = false;  // REPORTS took no more: the rest is left
    Job job;
    std::string record;
    while (in.job(publish, job.image, job.report)) {
        Result result;
        if (refused) {
            result.left = true;
        } else {
            try {
                result =
                    publish
                        ? report_one(
                              places_.images, temporary_fd, kUnfinished, make_sink_, job.image)
                        : report_one(
                              places_.images, places_.reports, job.report, make_sink_, job.image);
            } catch (const std::bad_alloc&) {
                result = no_report("out of memory");
            }
        }
        if (publish && result.made) {
            sigprocmask(SIG_BLOCK, &stop_set, nullptr);
            put_in_place(temporary_fd, folders, job.image, result);
        }
        refused = refused || (!result.made && reports_refuse(result.error));
        record.clear();
        codec::put_result(record, result);
        const int error = sys::write_all(results_fd, record);
        sigprocmask(SIG_UNBLOCK, &stop_set, nullptr);
        if (error != 0) break;
    }
    _exit(0);
}

bool Pool::hungry(const Worker& worker) const {
    return worker.jobs.size() <= depth_ / 2 && worker.bytes <= kBytesInHand / 2;
}

std::size_t Pool::room() const {
    std::size_t room = 0;
    for (const Worker& worker : workers_) {
        if (hungry(worker)) room += depth_ - worker.jobs.size();
    }
    return room > waiting_.size() ? room - waiting_.size() : 0;
}

std::size_t Pool::busy() const {
    std::size_t n = waiting_.size();
    for (const Worker& worker : workers_) n += worker.jobs.size();
    return n;
}

void Pool::give(std::size_t id, Job job) { waiting_.emplace_back(id, std::move(job)); }

void Pool::hand_over(const std::function<void(std::size_t, Result&&)>& done) {
    // To the workers that are hungry now, one job at a time to the one with the fewest, so
    // that a small batch is spread over all of them; each worker's records in one write.
    std::vector<bool> taking(workers_.size());
    for (std::size_t w = 0; w < workers_.size(); ++w) taking[w] = hungry(workers_[w]);
    std::vector<std::string> records(workers_.size());
    while (!waiting_.empty()) {
        std::size_t pick = workers_.size();
        for (std::size_t w = 0; w < workers_.size(); ++w) {
            const Worker& worker = workers_[w];
            if (!taking[w] || worker.jobs.size() >= depth_ ||
                (!worker.jobs.empty() && worker.bytes >= kBytesInHand)) {
                continue;
            }
            if (pick == workers_.size() || worker.jobs.size() < workers_[pick].jobs.size()) {
                pick = w;
            }
        }
        if (pick == workers_.size()) break;
        Worker& worker = workers_[pick];
        if (!worker.child.running()) {
            start(worker);
            if (!worker.child.running()) {
                // No worker for this job: it ends without a report, and the next start is
                // tried with the next job.
                taking[pick] = false;
                const std::size_t id = waiting_.front().first;
                waiting_.pop_front();
                done(id, no_report("no worker process: " + reason(worker.start_error)));
                continue;
            }
        }
        const Job& job = waiting_.front().second;
        if (job.report.empty()) {
            codec::put_publish_job(records[pick], job.image);
        } else {
            codec::put_job(records[pick], job.image, job.report);
        }
        worker.bytes += job.bytes;
        worker.jobs.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
    }
    for (std::size_t w = 0; w < workers_.size(); ++w) {
        if (records[w].empty()) continue;
        // A job that cannot be handed over ends the worker; its end is seen as a lost worker.
        if (const int error = sys::write_all(workers_[w].to.get(), records[w])) {
            workers_[w].child.signal(SIGKILL);
            workers_[w].start_error = error;
        }
    }
}

void Pool::hold() { waiting_.clear(); }

void Pool::lost(Worker& worker, const std::function<void(std::size_t, Result&&)>& done) {
    // The worker died with the first of its jobs: reap it, name the cause, and give the jobs it
    // had not begun to the next worker.
    worker.to.reset();
    worker.from.reset();
    worker.reader.reset();
    const int status = worker.child.wait();
    std::deque<std::pair<std::size_t, Job>> jobs = std::move(worker.jobs);
    worker.jobs.clear();
    worker.bytes = 0;
    if (jobs.empty()) return;
    const std::size_t id = jobs.front().first;
    jobs.pop_front();
    waiting_.insert(waiting_.begin(),
                    std::make_move_iterator(jobs.begin()),
                    std::make_move_iterator(jobs.end()));
    done(id, no_report(died(status)));
}

void Pool::wait(int timeout_ms, int wake_fd,
                const std::function<void(std::size_t, Result&&)>& done) {
    hand_over(done);
    std::vector<pollfd> fds;
    std::vector<Worker*> owners;
    for (Worker& worker : workers_) {
        if (worker.jobs.empty() || !worker.child.running()) continue;
        fds.push_back({worker.from.get(), POLLIN, 0});
        owners.push_back(&worker);
    }
    if (owners.empty()) return;
    if (wake_fd >= 0) fds.push_back({wake_fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
    for (std::size_t i = 0; i < owners.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Worker& worker = *owners[i];
        // Every result that one read brought, and no read that could wait.
        do {
            Result result;
            if (worker.jobs.empty() || !worker.reader->result(result)) {
                lost(worker, done);
                break;
            }
            const std::size_t id = worker.jobs.front().first;
            worker.bytes -= worker.jobs.front().second.bytes;
            worker.jobs.pop_front();
            done(id, std::move(result));
        } while (worker.reader->buffered());
    }
}

void Pool::stop(const std::function<void(std::size_t, Result&&)>& done) {
    waiting_.clear();
    for (Worker& worker : workers_) {
        if (worker.child.running()) worker.child.signal(kStopSignal);
    }
    for (Worker& worker : workers_) {
        if (!worker.child.running()) continue;
        worker.to.reset();
        Result result;
        while (!worker.jobs.empty() && worker.reader->result(result)) {
            const std::size_t id = worker.jobs.front().first;
            worker.jobs.pop_front();
            done(id, std::move(result));
        }
        worker.jobs.clear();
        end(worker, true);
    }
}

}  // namespace vorn::batch
