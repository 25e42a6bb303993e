#include "batch/pool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "batch/find.hpp"
#include "batch/imphash.hpp"
#include "batch/messages.hpp"
#include "batch/pivots.hpp"
#include "batch/sink.hpp"
#include "batch/store.hpp"
#include "driver/run.hpp"
#include "image/image_file.hpp"
#include "report/facts.hpp"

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
// Whether this worker's results carry the facts of index.sqlite (Places::facts).
bool with_facts = true;

// The image of a job, opened: false with the result that says why when it cannot be had.
bool open_image(int images_fd, const std::string& path, sys::Fd& in, Result& failed) {
    int error = 0;
    in = sys::open_beneath(images_fd, path, O_RDONLY | O_NONBLOCK, error);
    if (!in.ok()) {
        failed = no_report("cannot open the image: " + reason(error));
        return false;
    }
    struct stat st {};
    if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        failed = no_report("the image is no longer a regular file");
        return false;
    }
    return true;
}

// vorn's report of the image `in`, as `vorn IMAGE` writes it on standard output, into `out`,
// which stays open. When it is not made, the file is the caller's to remove.
Result write_report(sys::Fd& in, int out, const SinkFactory& make_sink, int level) {
    Result r;
    const MemoryReserve reserve;
    std::unique_ptr<FileSink> sink;
    std::unique_ptr<ZstdSink> packed;
    std::unique_ptr<ImageFile> image;
    try {
        sink = make_sink ? make_sink(out) : std::make_unique<FileSink>(out);
        if (level > 0) packed = std::make_unique<ZstdSink>(*sink, level);
        image = ImageFile::adopt(in.get());
        in.release();  // the image owns it now
    } catch (const std::bad_alloc&) {
    }
    if (!sink || !image || (level > 0 && !packed)) return no_report("out of memory");
    StringSink err_text;
    // Kept from image to image, so that its room is had once.
    static ReportFacts facts;
    facts.clear();
    {
        Output report(packed ? static_cast<Sink&>(*packed) : *sink, out_buffer);
        Output err(err_text, err_buffer);
        // As the exit status of a process.
        r.code = run_image(*image, report, err, with_facts ? &facts : nullptr) & 0xff;
        err.flush();
    }
    if (packed && sink->error() == 0 && packed->error() == 0) {
        try {
            packed->finish();
        } catch (const WriteError&) {
        }
    }
    if (sink->error() != 0) {
        return no_report("cannot write the report: " + reason(sink->error()), sink->error());
    }
    if (packed && packed->error() != 0)
        return no_report("cannot compress the report: out of memory");
    r.made = true;
    r.size = packed ? packed->written() : sink->written();
    r.compressed = packed ? sink->written() : 0;
    r.message = std::move(err_text.text);
    if (!with_facts) {
        r.sha256 = image_sha256(*image);
        return r;
    }
    r.pivots = compute_pivots(*image, facts.bytes());
    r.sha256 = r.pivots.sha256;
    r.imphash = import_hash(facts.bytes());
    r.facts = facts.bytes();
    return r;
}

// A job that names its report: the new file `name` in `folder`.
Result report_as(int images_fd, int folder, const std::string& name, const SinkFactory& make_sink,
                 const std::string& path, int level) {
    sys::Fd in;
    Result r;
    if (!open_image(images_fd, path, in, r)) return r;
    int error = 0;
    sys::Fd out = sys::open_at(folder, name, O_WRONLY | O_CREAT | O_EXCL, error, 0644);
    if (!out.ok()) return no_report("cannot make the report: " + reason(error), error);
    r = write_report(in, out.get(), make_sink, level);
    const int closed = out.close();
    if (r.made && closed != 0) r = no_report("cannot write the report: " + reason(closed), closed);
    if (!r.made) unlinkat(folder, name.c_str(), 0);
    return r;
}

// The name of a report while a worker writes it, in the worker's own folder, where the file
// system of REPORTS has no unnamed files.
constexpr const char* kUnfinished = "report";

bool no_unnamed_files(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// A job to publish: the report is made as a file without a name in its folder of REPORTS, and
// named once whole, so that a name never shows a cut report and a kill leaves nothing behind.
// The name is given in its own folder: a rename across folders takes a lock of the whole file
// system. Where there are no unnamed files, it is made in the worker's own folder and renamed.
// `stop` is blocked from the naming on; the caller unblocks it once the result is sent.
Result report_in_place(sys::Fd& in, int temporary, Folders& folders, const SinkFactory& make_sink,
                       const std::string& path, int level, bool other_form, const sigset_t& stop) {
    static bool unnamed = true;
    Result r;
    std::string leaf;
    int error = 0;
    std::string where;
    const int folder = folders.folder_of(path, true, leaf, error, where);
    if (folder < 0) return no_report(Folders::why_not(error, where), error);
    sys::Fd out;
    if (unnamed) {
        out = sys::open_unnamed(folder, error);
        unnamed = out.ok() || !no_unnamed_files(error);
    }
    const bool named = !unnamed;
    if (named) {
        out = sys::open_at(temporary, kUnfinished, O_WRONLY | O_CREAT | O_TRUNC, error, 0644);
    }
    if (!out.ok()) return no_report("cannot make the report: " + reason(error), error);
    r = write_report(in, out.get(), make_sink, level);
    if (r.made) {
        sigprocmask(SIG_BLOCK, &stop, nullptr);
        if (named) {
            error = out.close();
            if (error == 0) error = sys::rename_at(temporary, kUnfinished, folder, leaf);
        } else {
            error = sys::link_at(out.get(), folder, leaf);
            if (error == EEXIST) {
                // The report of an earlier run, or of a host given up on that still works: this
                // one, whole already, takes its name at once, under a name of its own first.
                std::string spare = leaf + ".vorn-batch-";
                spare += std::to_string(getpid());
                spare += '-';
                spare += std::to_string(sys::now_ms());
                unlinkat(folder, spare.c_str(), 0);
                error = sys::link_at(out.get(), folder, spare);
                if (error == 0) error = sys::rename_at(folder, spare, folder, leaf);
                if (error != 0) unlinkat(folder, spare.c_str(), 0);
            }
            const int closed = out.close();
            if (error == 0 && closed != 0) {
                unlinkat(folder, leaf.c_str(), 0);
                error = closed;
            }
        }
        if (error != 0) r = no_report("cannot put the report in place: " + reason(error), error);
    }
    if (r.made && other_form) {
        // The report of the other form (plain, compressed) goes: one report an image.
        const std::string other = Store::other_form_name(leaf, level > 0);
        unlinkat(folder, other.c_str(), 0);
    }
    if (named && !r.made) unlinkat(temporary, kUnfinished, 0);
    return r;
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

// A worker fills up again once it holds at most half of its jobs, or of these bytes of images
// (where their sizes are known).
constexpr uint64_t kBytesInHand = uint64_t{8} << 20;
// The time of work a worker holds: enough to outlast a few of the controller's rounds, little
// enough that the last images of a batch do not wait behind one worker.
constexpr double kInHandUs = 20000;
// A host's: its round trip and its own workers' queues want more.
constexpr double kHostInHandUs = 500000;
constexpr uint64_t kHostBytesInHand = uint64_t{256} << 20;
// How long a host that was told to stop, or that has no more jobs, may take to say so and end.
constexpr int64_t kHostEndMs = 10000;

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Pool::Pool(const Places& places, unsigned count, SinkFactory make_sink, std::size_t depth,
           std::size_t ahead)
    : places_(places),
      in_hand_us_(kInHandUs),
      bytes_in_hand_(kBytesInHand),
      make_sink_(std::move(make_sink)),
      depth_(depth == 0 ? 1 : depth),
      ahead_(ahead) {
    workers_.resize(count == 0 ? 1 : count);
    for (std::size_t i = 0; i < workers_.size() && places_.temporary >= 0; ++i) {
        std::string name = "w";
        name += std::to_string(i);
        sys::make_folder_at(places_.temporary, name);
        workers_[i].temporary = sys::open_at(places_.temporary,
                                             name,
                                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW,
                                             workers_[i].temporary_error);
    }
}

Pool::Pool(std::vector<Remote> hosts, std::size_t depth, std::size_t ahead, unsigned timeout_s)
    : remotes_(std::move(hosts)),
      in_hand_us_(kHostInHandUs),
      bytes_in_hand_(kHostBytesInHand),
      timeout_us_(int64_t{timeout_s} * 1000000),
      depth_(depth == 0 ? 1 : depth),
      ahead_(ahead) {
    workers_.resize(remotes_.size());
    for (std::size_t i = 0; i < workers_.size(); ++i) workers_[i].remote = &remotes_[i];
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
    if (worker.remote == nullptr) {
        if (places_.temporary >= 0 && !worker.temporary.ok()) {
            worker.start_error = worker.temporary_error;
            return;
        }
        // What a worker killed in the middle of a report left.
        if (worker.temporary.ok()) unlinkat(worker.temporary.get(), kUnfinished, 0);
    }
    sys::Fd jobs_read;
    sys::Fd jobs_write;
    sys::Fd results_read;
    sys::Fd results_write;
    worker.start_error = sys::make_pipe(jobs_read, jobs_write);
    if (worker.start_error == 0) worker.start_error = sys::make_pipe(results_read, results_write);
    if (worker.start_error != 0) return;
    if (worker.remote != nullptr && !worker.remote->run) {
        // Out of the terminal's process group: an interrupt stops the host in order, through
        // its jobs' stream, rather than killing its ssh.
        worker.start_error = worker.child.spawn(worker.remote->argv,
                                                jobs_read.get(),
                                                results_write.get(),
                                                worker.remote->log,
                                                {},
                                                -1,
                                                SIGTERM,
                                                true);
    } else {
        const int temporary = worker.temporary.ok() ? worker.temporary.get() : -1;
        worker.start_error = worker.child.fork_to([&] {
            // Only this worker's own ends stay open, so that a worker's end is seen as its
            // pipe's.
            for (const Worker& other : workers_) {
                if (other.to.ok()) close(other.to.get());
                if (other.from.ok()) close(other.from.get());
            }
            close(jobs_write.get());
            close(results_read.get());
            if (worker.remote != nullptr) {
                worker.remote->run(jobs_read.get(), results_write.get());
            } else {
                serve(jobs_read.get(), results_write.get(), temporary);
            }
        });
    }
    if (worker.start_error != 0) return;
    if (worker.remote != nullptr) {
        fcntl(jobs_write.get(), F_SETFL, fcntl(jobs_write.get(), F_GETFL) | O_NONBLOCK);
        worker.outgoing.clear();
    }
    worker.to = std::move(jobs_write);
    worker.from = std::move(results_read);
    worker.reader = std::make_unique<codec::Reader>(worker.from.get());
}

void Pool::end(Worker& worker, bool kill_it) {
    if (!worker.child.running()) return;
    if (kill_it) worker.child.signal(SIGKILL);
    worker.to.reset();
    worker.from.reset();
    // A host ends once its jobs' stream has; one that does not, soon, is ended.
    if (worker.remote != nullptr && worker.child.wait(static_cast<int>(kHostEndMs)) == -2) {
        worker.child.signal(SIGKILL);
    }
    worker.child.wait();
    worker.reader.reset();
    worker.jobs.clear();
    worker.bytes = 0;
}

void Pool::serve(int jobs_fd, int results_fd, int temporary_fd) {
    with_facts = places_.facts;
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
    Folders images(places_.images);
    Folders reports(places_.reports, Store::suffix(places_.level > 0));
    bool publish = false;
    bool refused = false;  // REPORTS took no more: the rest is left
    Job job;
    codec::Expect expect;
    std::string record;
    while (in.job(publish, job.image, job.report, expect)) {
        Result result;
        try {
            if (!publish) {
                result = refused ? Result{}
                                 : report_as(places_.images,
                                             places_.reports,
                                             job.report,
                                             make_sink_,
                                             job.image,
                                             places_.level);
                result.left = refused;
            } else if (!expect.other_form && report_stands(images, reports, job.image, expect)) {
                result.kind = Kind::kept;
            } else {
                // Found by the walk, and opened here first: it may be no image at all.
                sys::Fd image;
                Identity identity;
                result.kind = probe(places_.images, job.image, image, identity, result.error);
                if (result.kind == Kind::unreadable && !identity.known) {
                    identity = identity_at(images, job.image);
                }
                if (result.kind == Kind::image && refused) {
                    result.left = true;
                } else if (result.kind == Kind::image) {
                    result = report_in_place(image,
                                             temporary_fd,
                                             reports,
                                             make_sink_,
                                             job.image,
                                             places_.level,
                                             expect.other_form,
                                             stop_set);
                }
                result.identity = identity;
            }
        } catch (const std::bad_alloc&) {
            result = no_report("out of memory");
        }
        refused = refused || (result.kind == Kind::image && !result.made && !result.left &&
                              reports_refuse(result.error));
        record.clear();
        codec::put_result(record, result);
        const int error = sys::write_all(results_fd, record);
        sigprocmask(SIG_UNBLOCK, &stop_set, nullptr);
        if (error != 0) break;
    }
    _exit(0);
}

std::size_t Pool::target(const Worker& worker) const {
    // Work in hand for in_hand_us_, as far as its recent jobs tell: many small images, or one
    // large one and the next; two until the first results come.
    if (worker.per_job_us < 0) return std::min<std::size_t>(depth_, 2);
    const double jobs = std::min(in_hand_us_ / std::max(worker.per_job_us, 1.0), 1e6);
    return std::clamp<std::size_t>(
        static_cast<std::size_t>(jobs), std::min<std::size_t>(depth_, 2), depth_);
}

bool Pool::hungry(const Worker& worker) const {
    return !worker.dropped && worker.jobs.size() <= target(worker) / 2 &&
           worker.bytes <= bytes_in_hand_ / 2;
}

std::size_t Pool::room() const {
    std::size_t room = ahead_;
    for (const Worker& worker : workers_) {
        if (hungry(worker)) room += target(worker) - worker.jobs.size();
    }
    return room > waiting_ ? room - waiting_ : 0;
}

std::size_t Pool::busy() const {
    std::size_t n = waiting_;
    for (const Worker& worker : workers_) n += worker.jobs.size();
    return n;
}

void Pool::give(std::size_t id, Job job) {
    if (groups_.empty() || groups_.back().key != job.group) groups_.push_back({job.group, {}});
    groups_.back().jobs.emplace_back(id, std::move(job));
    ++waiting_;
}

std::size_t Pool::group_for(const Worker& me) const {
    // Its own group while that has jobs; else one that no other worker is on; else the first.
    for (std::size_t g = 0; me.on_group && g < groups_.size(); ++g) {
        if (groups_[g].key == me.group) return g;
    }
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        const bool taken = std::any_of(workers_.begin(), workers_.end(), [&](const Worker& other) {
            return &other != &me && other.on_group && other.group == groups_[g].key &&
                   !other.jobs.empty();
        });
        if (!taken) return g;
    }
    return 0;
}

void Pool::hand_over(const std::function<void(std::size_t, Result&&)>& done) {
    const std::size_t count = workers_.size();
    std::vector<std::string> records(count);
    // No more than a share each, so that a small batch is spread over all the workers.
    const std::size_t share = std::max<std::size_t>(1, (waiting_ + count - 1) / count);
    for (std::size_t w = 0; w < count && waiting_ > 0; ++w) {
        Worker& worker = workers_[w];
        if (!hungry(worker)) continue;
        if (!worker.child.running()) {
            start(worker);
            if (!worker.child.running() && worker.remote != nullptr) {
                drop(worker, "cannot start its session: " + reason(worker.start_error));
                continue;
            }
            if (!worker.child.running()) {
                // No worker for this job: it ends without a report, and the next start is
                // tried with the next job.
                Group& group = groups_.front();
                const std::size_t id = group.jobs.front().first;
                group.jobs.pop_front();
                --waiting_;
                if (group.jobs.empty()) groups_.pop_front();
                done(id, no_report("no worker process: " + reason(worker.start_error)));
                continue;
            }
        }
        std::size_t up_to = target(worker);
        if (worker.jobs.empty()) worker.since_us = worker.heard_us = now_us();
        for (std::size_t taken = 0; waiting_ > 0 && taken < share && worker.jobs.size() < up_to &&
                                    (worker.jobs.empty() || worker.bytes < bytes_in_hand_);
             ++taken) {
            const std::size_t g = group_for(worker);
            Group& group = groups_[g];
            const Job& job = group.jobs.front().second;
            if (job.report.empty()) {
                codec::put_publish_job(records[w], job.image, job.expect);
            } else {
                codec::put_job(records[w], job.image, job.report);
            }
            worker.bytes += job.bytes;
            if (!worker.on_group || worker.group != group.key) {
                // Another folder, other images: what its jobs took so far says nothing of these.
                worker.per_job_us = -1;
                up_to = std::min(up_to, target(worker));
            }
            worker.group = group.key;
            worker.on_group = true;
            worker.jobs.push_back(std::move(group.jobs.front()));
            group.jobs.pop_front();
            --waiting_;
            if (group.jobs.empty()) groups_.erase(groups_.begin() + static_cast<std::ptrdiff_t>(g));
        }
    }
    if (!remotes_.empty() && !any_host_left()) {
        // Every host lost: what is left cannot be made.
        for (auto& [id, job] : hold()) done(id, no_report("no host could make it"));
    }
    for (std::size_t w = 0; w < count; ++w) {
        if (records[w].empty()) continue;
        Worker& worker = workers_[w];
        int error = 0;
        if (worker.remote != nullptr) {
            worker.outgoing += records[w];
            error = push(worker);
        } else {
            error = sys::write_all(worker.to.get(), records[w]);
        }
        // A job that cannot be handed over ends the worker; its end is seen as a lost worker.
        if (error != 0) {
            worker.child.signal(SIGKILL);
            worker.start_error = error;
        }
    }
}

int Pool::push(Worker& worker) {
    while (!worker.outgoing.empty()) {
        const ssize_t n = ::write(worker.to.get(), worker.outgoing.data(), worker.outgoing.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        if (n <= 0) return n < 0 ? errno : EIO;
        worker.outgoing.erase(0, static_cast<std::size_t>(n));
    }
    return 0;
}

void Pool::push_all(Worker& worker, int64_t until_ms) {
    // A record cut in the middle would put the host's stream out of step: the rest goes first,
    // for as long as the host takes it.
    while (!worker.outgoing.empty() && push(worker) == 0 && !worker.outgoing.empty()) {
        pollfd ready{worker.to.get(), POLLOUT, 0};
        const int64_t left = until_ms - sys::now_ms();
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) return;
    }
}

std::vector<std::pair<std::size_t, Job>> Pool::hold() {
    std::vector<std::pair<std::size_t, Job>> held;
    for (Group& group : groups_) {
        for (auto& job : group.jobs) held.push_back(std::move(job));
    }
    groups_.clear();
    waiting_ = 0;
    return held;
}

std::size_t Pool::dropped() const {
    return static_cast<std::size_t>(std::count_if(
        workers_.begin(), workers_.end(), [](const Worker& worker) { return worker.dropped; }));
}

bool Pool::any_host_left() const {
    return std::any_of(
        workers_.begin(), workers_.end(), [](const Worker& worker) { return !worker.dropped; });
}

void Pool::drop(Worker& worker, const std::string& why) {
    worker.dropped = true;
    say(escaped(worker.remote->name) + ": dropped: " + escaped(why));
}

void Pool::lost(Worker& worker, const std::function<void(std::size_t, Result&&)>& done) {
    // The worker died with the first of its jobs: reap it, name the cause, and give the jobs it
    // had not begun to the next worker. A host that is lost is no image's fault: all of its
    // jobs go to the other hosts, and it gets no more.
    worker.to.reset();
    worker.from.reset();
    worker.reader.reset();
    worker.outgoing.clear();
    if (worker.remote != nullptr) worker.child.signal(SIGKILL);
    const int status = worker.child.wait();
    std::deque<std::pair<std::size_t, Job>> jobs = std::move(worker.jobs);
    worker.jobs.clear();
    worker.bytes = 0;
    worker.on_group = false;
    if (worker.remote != nullptr) {
        if (!worker.dropped) {
            std::string why = worker.remote->last_words ? worker.remote->last_words() : "";
            drop(worker, why.empty() ? "its session ended (" + died(status) + ")" : why);
        }
        if (!jobs.empty()) {
            waiting_ += jobs.size();
            const uint64_t key = jobs.front().second.group;
            groups_.push_front({key, std::move(jobs)});
        }
        if (!any_host_left()) {
            for (auto& [id, job] : hold()) done(id, no_report("no host could make it"));
        }
        return;
    }
    if (jobs.empty()) return;
    const std::size_t id = jobs.front().first;
    jobs.pop_front();
    if (!jobs.empty()) {
        waiting_ += jobs.size();
        const uint64_t key = jobs.front().second.group;
        groups_.push_front({key, std::move(jobs)});
    }
    done(id, no_report(died(status)));
}

void Pool::wait(int timeout_ms, int wake_fd,
                const std::function<void(std::size_t, Result&&)>& done) {
    hand_over(done);
    std::vector<pollfd> fds;
    std::vector<Worker*> owners;
    const int64_t before = now_us();
    for (Worker& worker : workers_) {
        if (worker.jobs.empty() || !worker.child.running()) continue;
        fds.push_back({worker.from.get(), POLLIN, 0});
        owners.push_back(&worker);
        if (worker.remote != nullptr && timeout_us_ > 0) {
            // No longer than until the first host is due to be dropped.
            const int64_t left_ms = (worker.heard_us + timeout_us_ - before) / 1000 + 1;
            timeout_ms = static_cast<int>(std::clamp<int64_t>(left_ms, 0, timeout_ms));
        }
    }
    if (owners.empty()) return;
    const std::size_t readers = fds.size();
    std::vector<Worker*> senders;  // hosts whose pipes have jobs left to take
    for (Worker* worker : owners) {
        if (worker->outgoing.empty()) continue;
        fds.push_back({worker->to.get(), POLLOUT, 0});
        senders.push_back(worker);
    }
    if (wake_fd >= 0) fds.push_back({wake_fd, POLLIN, 0});
    const int ready = poll(fds.data(), fds.size(), timeout_ms);
    for (std::size_t i = 0; ready > 0 && i < senders.size(); ++i) {
        if (fds[readers + i].revents == 0 || !senders[i]->child.running()) continue;
        if (const int error = push(*senders[i])) {
            senders[i]->child.signal(SIGKILL);
            senders[i]->start_error = error;
        }
    }
    for (std::size_t i = 0; i < owners.size(); ++i) {
        Worker& worker = *owners[i];
        if (ready <= 0 || fds[i].revents == 0) {
            if (worker.remote != nullptr && timeout_us_ > 0 && !worker.jobs.empty() &&
                worker.child.running() && now_us() - worker.heard_us > timeout_us_) {
                drop(worker, "nothing came for " + std::to_string(timeout_us_ / 1000000) + " s");
                lost(worker, done);
            }
            continue;
        }
        if (worker.remote != nullptr) worker.heard_us = now_us();
        // Every result that one read brought, and no read that could wait.
        std::size_t results = 0;
        bool others = false;  // results of jobs of the group it was on before
        do {
            if (worker.remote != nullptr && worker.reader->peek() == 'A') {
                unsigned char working = 0;
                worker.reader->u8(working);
                continue;
            }
            Result result;
            if (worker.jobs.empty() || !worker.reader->result(result)) {
                lost(worker, done);
                break;
            }
            const std::size_t id = worker.jobs.front().first;
            worker.bytes -= worker.jobs.front().second.bytes;
            others = others || worker.jobs.front().second.group != worker.group;
            worker.jobs.pop_front();
            ++results;
            done(id, std::move(result));
        } while (worker.reader->buffered());
        if (results > 0 && worker.child.running()) {
            // The time a job of its group takes it, from the time between its results.
            const int64_t now = now_us();
            const double per_job =
                static_cast<double>(now - worker.since_us) / static_cast<double>(results);
            if (!others) {
                worker.per_job_us =
                    worker.per_job_us < 0 ? per_job : 0.7 * worker.per_job_us + 0.3 * per_job;
            }
            worker.since_us = now;
        }
    }
}

void Pool::stop_host(Worker& worker, const std::function<void(std::size_t, Result&&)>& done) {
    // The host's workers end after the reports in their hands, which it says; what it had not
    // begun it answers as left, in order, and is dropped here.
    const int64_t until = sys::now_ms() + kHostEndMs;
    codec::put_stop(worker.outgoing);
    push_all(worker, until);
    worker.to.reset();
    while (!worker.jobs.empty()) {
        pollfd ready{worker.from.get(), POLLIN, 0};
        const int64_t left = until - sys::now_ms();
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) break;
        const int tag = worker.reader->peek();
        if (tag == 'A') {
            unsigned char working = 0;
            worker.reader->u8(working);
            continue;
        }
        Result result;
        if (tag < 0 || !worker.reader->result(result)) break;
        const std::size_t id = worker.jobs.front().first;
        worker.jobs.pop_front();
        if (!result.left) done(id, std::move(result));
    }
    worker.jobs.clear();
    end(worker, true);
}

void Pool::stop(const std::function<void(std::size_t, Result&&)>& done) {
    hold();
    for (Worker& worker : workers_) {
        if (worker.child.running() && worker.remote == nullptr) worker.child.signal(kStopSignal);
    }
    for (Worker& worker : workers_) {
        if (!worker.child.running()) continue;
        if (worker.remote != nullptr) {
            stop_host(worker, done);
            continue;
        }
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
