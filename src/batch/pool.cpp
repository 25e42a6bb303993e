/*
 * Makes reports in forked child processes, so that a crash while reading an image does not end the
 * controller. Each worker has two pipes: give() sends it the names of an image and a report file,
 * its serve() loop has report_one() write the file, and the encoded Result comes back to wait(),
 * which passes it to the caller's callback. A worker holds one job at a time, and the end of its
 * result pipe is how its death is noticed. The caller asks has_free() before give() and must have
 * SIGPIPE ignored, since a job may be written to a worker that is already dead.
 */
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

#include "driver/run.hpp"
#include "image/image_file.hpp"

namespace vorn::batch {
namespace {

// The buffers of one run, as vorn's own: a small image touches no other memory for its output.
char out_buffer[1 << 16];
// One pair is enough: a worker runs one image at a time, and fork() gives each process its own
// copy.
char err_buffer[1 << 12];

// Numbers go in the machine's own byte order, which is enough between a process and its fork.
void put_u32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void put_u64(std::string& s, uint64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); }

// A record on a pipe: its length, then its bytes.
bool send_record(int fd, const std::string& body) {
    std::string record;
    put_u32(record, static_cast<uint32_t>(body.size()));
    record += body;
    return write_fully(fd, record.data(), record.size());
}

// Blocks until the whole record is in; false also when the stream ends in the middle of one.
bool receive_record(int fd, std::string& body) {
    uint32_t size = 0;
    if (!read_fully(fd, &size, 4)) return false;
    body.resize(size);
    return read_fully(fd, body.data(), size);
}

// Layout: byte 0 is '1' or '0', bytes 1-4 the code, 5-12 the size, 13-16 the error, and the
// message from 17 to the end. decode() relies on the same offsets.
std::string encode(const Result& r) {
    std::string s;
    s += r.made ? '1' : '0';
    put_u32(s, static_cast<uint32_t>(r.code));
    put_u64(s, r.size);
    put_u32(s, static_cast<uint32_t>(r.error));
    s += r.message;
    return s;
}

bool decode(const std::string& s, Result& r) {
    // 17 is the fixed part, 1 + 4 + 8 + 4. A record of just that length is valid and has an empty
    // message.
    if (s.size() < 17) return false;
    uint32_t code = 0;
    uint32_t error = 0;
    r.made = s[0] == '1';
    std::memcpy(&code, s.data() + 1, 4);
    std::memcpy(&r.size, s.data() + 5, 8);
    std::memcpy(&error, s.data() + 13, 4);
    r.code = static_cast<int>(code);
    r.error = static_cast<int>(error);
    r.message = s.substr(17);
    return true;
}

// `error` is passed on only for failures to create or write the report, because the controller
// reads ENOSPC and EDQUOT there as a full disk.
Result no_report(const std::string& why, int error = 0) {
    Result r;
    r.message = why;
    r.error = error;
    return r;
}

// vorn's report of one image, as `vorn IMAGE` writes it on standard output.
Result report_one(int images_fd, int reports_fd, const SinkFactory& make_sink, const Job& job) {
    const int in = openat(
        images_fd, job.image.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in < 0) return no_report("cannot open the image: " + reason(errno));
    struct stat st {};
    // The file may have been replaced since the walk, so its type is tested again on the open
    // descriptor.
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return no_report("the image is no longer a regular file");
    }
    const int out_fd =
        openat(reports_fd, job.report.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out_fd < 0) {
        const int error = errno;
        close(in);
        return no_report("cannot make the report: " + reason(error), error);
    }
    Result r;
    int error = 0;
    {
        const MemoryReserve reserve;
        std::unique_ptr<FileSink> sink;
        std::unique_ptr<ImageFile> image;
        try {
            sink = make_sink ? make_sink(out_fd) : std::make_unique<FileSink>(out_fd);
            image = ImageFile::adopt(in);
        } catch (const std::bad_alloc&) {
        }
        // Without an ImageFile to own it, the image's descriptor has to be closed here.
        if (!image) close(in);
        if (!sink || !image) {
            close(out_fd);
            unlinkat(reports_fd, job.report.c_str(), 0);
            return no_report("out of memory");
        }
        StringSink err_text;
        {
            Output out(*sink, out_buffer);
            Output err(err_text, err_buffer);
            // Keeps the low eight bits, as the system does: -1 becomes 255.
            r.code = run_image(*image, out, err) & 0xff;  // as the exit status of a process
            // The text must be out of err_buffer before it is taken from err_text below.
            err.flush();
        }
        // Read while the sink exists; it is destroyed at the end of this block.
        error = sink->error();
        r.size = sink->written();
        r.message = std::move(err_text.text);
    }
    // close() can be the first call to report a failed write, on a network file system for
    // instance. An earlier error is kept, as it is the cause.
    if (close(out_fd) != 0 && error == 0) error = errno;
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

// The vector keeps this size for the life of the pool, so pointers to its workers stay valid
// within wait().
Pool::Pool(int images_fd, int reports_fd, unsigned count, SinkFactory make_sink)
    : images_fd_(images_fd), reports_fd_(reports_fd), make_sink_(std::move(make_sink)) {
    workers_.resize(count == 0 ? 1 : count);
    for (Worker& worker : workers_) start(worker);
}

// A busy worker is killed; an idle one leaves by itself when its job pipe closes.
Pool::~Pool() {
    for (Worker& worker : workers_) stop(worker, worker.busy);
}

// On failure the worker's pid stays -1, and wait() later turns a job given to it into "no worker
// process".
void Pool::start(Worker& worker) {
    int jobs[2];
    int results[2];
    if (pipe2(jobs, O_CLOEXEC) != 0) return;
    if (pipe2(results, O_CLOEXEC) != 0) {
        close(jobs[0]);
        close(jobs[1]);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Only this worker's own ends stay open, so that a worker's end is seen as its pipe's.
        for (const Worker& other : workers_) {
            if (other.to >= 0) close(other.to);
            if (other.from >= 0) close(other.from);
        }
        // If the child kept the write end of its own job pipe, it would not see the pipe end when
        // the controller closes it.
        close(jobs[1]);
        close(results[0]);
        // Does not return, so the child cannot run on into the controller's code.
        serve(jobs[0], results[1]);
    }
    close(jobs[0]);
    // With this copy closed, the death of the worker ends the result pipe, which wait() depends
    // on.
    close(results[1]);
    if (pid < 0) {
        close(jobs[1]);
        close(results[0]);
        return;
    }
    worker.pid = pid;
    worker.to = jobs[1];
    worker.from = results[0];
    worker.busy = false;
}

void Pool::stop(Worker& worker, bool kill_it) {
    if (worker.pid < 0) return;
    if (kill_it) kill(worker.pid, SIGKILL);
    // Closed before waitpid(): an idle worker ends only when its job pipe does, so waiting first
    // would hang.
    close(worker.to);
    close(worker.from);
    int status = 0;
    while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Back to pid -1, so a second stop() does nothing and give() can start a new process in this
    // place.
    worker = Worker{};
}

void Pool::serve(int jobs_fd, int results_fd) {
    // The controller decides when the batch ends: an interrupt at the terminal reaches the
    // whole process group, and a worker finishes or is ended by the controller.
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    // Stray input or output in a worker then cannot touch the standard streams it shares with the
    // controller. Standard error is left as it was.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
    }
    std::string body;
    while (receive_record(jobs_fd, body)) {
        // A path cannot contain a zero byte, so the first one parts the image's name from the
        // report's.
        const std::size_t nul = body.find('\0');
        Job job;
        job.image = body.substr(0, nul);
        job.report = nul == std::string::npos ? std::string() : body.substr(nul + 1);
        Result result;
        try {
            result = report_one(images_fd_, reports_fd_, make_sink_, job);
        } catch (const std::bad_alloc&) {
            result = no_report("out of memory");
        }
        if (!send_record(results_fd, encode(result))) break;
    }
    // _exit() skips the exit handlers and stdio buffers copied from the controller, which would
    // otherwise run or be written twice.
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

// With no free worker the job is dropped silently, so has_free() must hold.
void Pool::give(std::size_t id, const Job& job) {
    for (Worker& worker : workers_) {
        if (worker.busy) continue;
        if (worker.pid < 0) start(worker);
        // Set even when start() failed, so that wait() finds the job and reports it.
        worker.busy = true;
        worker.id = id;
        // A worker that has died takes its job with it; wait() sees the pipe's end.
        if (worker.pid >= 0) send_record(worker.to, job.image + '\0' + job.report);
        return;
    }
}

void Pool::wait(int timeout_ms, int wake_fd,
                const std::function<void(std::size_t, Result&&)>& done) {
    std::vector<pollfd> fds;
    std::vector<Worker*> owners;
    for (Worker& worker : workers_) {
        if (!worker.busy) continue;
        if (worker.pid < 0) {
            // No worker could be started for this job.
            worker.busy = false;
            done(worker.id, no_report("no worker process: " + reason(errno)));
            continue;
        }
        fds.push_back({worker.from, POLLIN, 0});
        owners.push_back(&worker);
    }
    // Last in the list, so that fds[i] and owners[i] belong together for each i below
    // owners.size().
    if (wake_fd >= 0) fds.push_back({wake_fd, POLLIN, 0});
    if (fds.empty()) return;
    // Also returns when a signal interrupts poll(); the caller checks for it and calls again.
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
    for (std::size_t i = 0; i < owners.size(); ++i) {
        // Not a test for POLLIN alone, because a dead worker may show only POLLHUP.
        if (fds[i].revents == 0) continue;
        Worker& worker = *owners[i];
        std::string body;
        Result result;
        const bool answered = receive_record(worker.from, body) && decode(body, result);
        // Copied now, since the reset after a death clears it.
        const std::size_t id = worker.id;
        if (!answered) {
            // The worker died with the image: reap it, name the cause, start another.
            const pid_t pid = worker.pid;
            close(worker.to);
            close(worker.from);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            worker = Worker{};  // give() starts the next one
            result = no_report(died(status));
        }
        // The worker is free before the callback hears of the result.
        worker.busy = false;
        done(id, std::move(result));
    }
}

// Each worker is killed and waited for, so once this returns nothing writes to the reports in
// flight and the caller can remove them.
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
