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

// vorn's report of one image, as `vorn IMAGE` writes it on standard output.
Result report_one(int images_fd, int reports_fd, const SinkFactory& make_sink, const Job& job) {
    int error = 0;
    sys::Fd in = sys::open_beneath(images_fd, job.image, O_RDONLY | O_NONBLOCK, error);
    if (!in.ok()) return no_report("cannot open the image: " + reason(error));
    struct stat st {};
    if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return no_report("the image is no longer a regular file");
    }
    sys::Fd out = sys::open_at(reports_fd, job.report, O_WRONLY | O_CREAT | O_EXCL, error, 0644);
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
            unlinkat(reports_fd, job.report.c_str(), 0);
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
        unlinkat(reports_fd, job.report.c_str(), 0);
        return no_report("cannot write the report: " + reason(error), error);
    }
    r.made = true;
    return r;
}

std::string died(int status) {
    if (WIFSIGNALED(status)) {
        return "the run was killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "the run ended with exit status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

Pool::Pool(int images_fd, int reports_fd, unsigned count, SinkFactory make_sink)
    : images_fd_(images_fd), reports_fd_(reports_fd), make_sink_(std::move(make_sink)) {
    workers_.resize(count == 0 ? 1 : count);
    for (Worker& worker : workers_) start(worker);
}

Pool::~Pool() {
    for (Worker& worker : workers_) stop(worker, worker.busy);
}

void Pool::start(Worker& worker) {
    sys::Fd jobs_read;
    sys::Fd jobs_write;
    sys::Fd results_read;
    sys::Fd results_write;
    worker.start_error = sys::make_pipe(jobs_read, jobs_write);
    if (worker.start_error == 0) worker.start_error = sys::make_pipe(results_read, results_write);
    if (worker.start_error != 0) return;
    worker.start_error = worker.child.fork_to([&] {
        // Only this worker's own ends stay open, so that a worker's end is seen as its pipe's.
        for (const Worker& other : workers_) {
            if (other.to.ok()) close(other.to.get());
            if (other.from.ok()) close(other.from.get());
        }
        close(jobs_write.get());
        close(results_read.get());
        serve(jobs_read.get(), results_write.get());
    });
    if (worker.start_error != 0) return;
    worker.to = std::move(jobs_write);
    worker.from = std::move(results_read);
    worker.reader = std::make_unique<codec::Reader>(worker.from.get());
    worker.busy = false;
}

void Pool::stop(Worker& worker, bool kill_it) {
    if (!worker.child.running()) return;
    if (kill_it) worker.child.signal(SIGKILL);
    worker.to.reset();
    worker.from.reset();
    worker.child.wait();
    worker = Worker{};
}

void Pool::serve(int jobs_fd, int results_fd) {
    // The controller decides when the batch ends: an interrupt at the terminal reaches the
    // whole process group, and a worker finishes or is ended by the controller.
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
    }
    codec::Reader in(jobs_fd);
    Job job;
    std::string record;
    while (in.job(job.image, job.report)) {
        Result result;
        try {
            result = report_one(images_fd_, reports_fd_, make_sink_, job);
        } catch (const std::bad_alloc&) {
            result = no_report("out of memory");
        }
        record.clear();
        codec::put_result(record, result);
        if (sys::write_all(results_fd, record) != 0) break;
    }
    _exit(0);
}

bool Pool::has_free() const {
    for (const Worker& worker : workers_) {
        if (!worker.busy) return true;
    }
    return false;
}

std::size_t Pool::busy() const {
    std::size_t n = 0;
    for (const Worker& worker : workers_) n += worker.busy ? 1 : 0;
    return n;
}

void Pool::give(std::size_t id, const Job& job) {
    for (Worker& worker : workers_) {
        if (worker.busy) continue;
        if (!worker.child.running()) start(worker);
        worker.busy = true;
        worker.id = id;
        // A worker that has died takes its job with it; wait() sees the pipe's end. A job that
        // cannot be handed over ends the worker, and wait() names the reason.
        if (worker.child.running()) {
            std::string record;
            codec::put_job(record, job.image, job.report);
            if (const int error = sys::write_all(worker.to.get(), record)) {
                stop(worker, true);
                worker.busy = true;
                worker.id = id;
                worker.start_error = error;
            }
        }
        return;
    }
}

void Pool::wait(int timeout_ms, int wake_fd,
                const std::function<void(std::size_t, Result&&)>& done) {
    std::vector<pollfd> fds;
    std::vector<Worker*> owners;
    for (Worker& worker : workers_) {
        if (!worker.busy) continue;
        if (!worker.child.running()) {
            // No worker could be started for this job.
            worker.busy = false;
            done(worker.id, no_report("no worker process: " + reason(worker.start_error)));
            continue;
        }
        fds.push_back({worker.from.get(), POLLIN, 0});
        owners.push_back(&worker);
    }
    if (owners.empty()) return;
    if (wake_fd >= 0) fds.push_back({wake_fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
    for (std::size_t i = 0; i < owners.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Worker& worker = *owners[i];
        Result result;
        const std::size_t id = worker.id;
        if (!worker.reader->result(result)) {
            // The worker died with the image: reap it, name the cause, start another.
            worker.to.reset();
            worker.from.reset();
            const int status = worker.child.wait();
            worker = Worker{};  // give() starts the next one
            result = no_report(died(status));
        }
        worker.busy = false;
        done(id, std::move(result));
    }
}

std::vector<std::size_t> Pool::drop() {
    std::vector<std::size_t> ids;
    for (Worker& worker : workers_) {
        if (!worker.busy) continue;
        ids.push_back(worker.id);
        stop(worker, true);
    }
    return ids;
}

}  // namespace vorn::batch
