// The batch over ssh hosts. GNU parallel takes a stream of chunks on its standard input
// (--pipe, one chunk a job: -N1 and an end marker of this run), sends each over one ssh
// connection to `vorn-batch --serve`, and leaves each job's reply stream in a file of its own
// (--files), whose name it prints when the job ends. The controller puts the reports in place as
// each file comes; the images of a chunk that did not come back whole go out again in the next
// round, to the hosts that have not failed.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "batch/codec.hpp"
#include "batch/controller.hpp"
#include "batch/messages.hpp"
#include "batch/parallel.hpp"
#include "batch/round.hpp"
#include "batch/shared.hpp"

namespace vorn::batch {
namespace {

std::string random_marker() {
    unsigned char raw[24] = {};
    int error = 0;
    const sys::Fd fd = sys::open_at(AT_FDCWD, "/dev/urandom", O_RDONLY, error);
    if (fd.ok()) sys::read_exact(fd.get(), raw, sizeof raw);
    std::string marker = "\nVORN-BATCH-END-";
    for (const unsigned char b : raw) {
        static constexpr char kHex[] = "0123456789abcdef";
        marker += kHex[b >> 4];
        marker += kHex[b & 15];
    }
    return marker + "\n";
}

// One round: the chunks of what is pending, sized to the hosts that are left.
struct Plan {
    std::vector<Chunk> chunks;
    uint64_t block = 0;  // GNU parallel's --block: the largest chunk and its records
    std::string logins;  // GNU parallel's --sshloginfile
};

Plan plan_round(const std::vector<std::size_t>& pending, const Batch& batch,
                const std::vector<Host>& hosts, const Options& options, const std::string& marker) {
    Plan plan;
    uint64_t slots = 0;
    uint64_t bytes = 0;
    for (const Host& host : hosts) {
        if (host.dropped) continue;
        plan.logins +=
            (host.slots != 0 ? std::to_string(host.slots) + "/" : "") + host.job_login + "\n";
        slots += slots_of(host, options);
    }
    for (const std::size_t index : pending) bytes += batch.images()[index].identity.size;
    // A job costs an ssh session and a start of GNU parallel's wrapper on the host, tens of
    // milliseconds: chunks as large as allowed, yet two a job slot at least, so that the last
    // ones do not wait on one host.
    const std::size_t images = static_cast<std::size_t>(std::clamp<uint64_t>(
        (pending.size() + 2 * slots - 1) / (2 * slots), 1, options.chunk_images));
    const uint64_t chunk_bytes =
        std::clamp<uint64_t>(bytes / (2 * slots) + 1, 1, options.chunk_bytes);
    plan.chunks = make_chunks(pending, batch.images(), images, chunk_bytes);
    for (const Chunk& chunk : plan.chunks) {
        plan.block = std::max(plan.block, chunk.bytes + 32 * chunk.images.size() + 64);
    }
    plan.block += marker.size() + (uint64_t{1} << 20);
    return plan;
}

class Hosts {
public:
    Hosts(const Options& options, std::vector<Host>& hosts, const sys::PrivateFolder& tmp, int wake)
        : options_(options), hosts_(hosts), tmp_(tmp), wake_(wake) {
        // The lifeline: its write end is this process's alone, so that everything GNU parallel
        // starts can see this process die, kill -9 included.
        sys::make_pipe(lifeline_read_, lifeline_write_);
    }

    bool any_left() const {
        return std::any_of(hosts_.begin(), hosts_.end(), [](const Host& h) { return !h.dropped; });
    }

    // Runs one round through GNU parallel; false when GNU parallel could not be started.
    bool run(Batch& batch, const Plan& plan, Round& round, const std::string& marker);

    // Drops the hosts whose jobs failed with images missing; the images left for the next round.
    std::vector<std::size_t> drop_failed(const Round& round, bool& none_failed);

    // What GNU parallel said, for a run that lost a host or an image.
    std::string parallel_said() const {
        std::string text;
        sys::read_file(tmp_.fd(), "parallel.err", text, 1 << 20);
        return text;
    }

    uint64_t retried = 0;

private:
    // The processes of one round: GNU parallel, the feeder of its standard input, and the pipe
    // on which GNU parallel names each reply file as its job ends.
    struct Jobs {
        sys::Child parallel;
        sys::Child feeder;
        sys::Fd names;
    };
    int start(Batch& batch, const Plan& plan, const std::string& marker, Jobs& jobs);
    void follow(Batch& batch, Round& round, Jobs& jobs);
    bool take_replies(Round& round, bool stopped);

    const Options& options_;
    std::vector<Host>& hosts_;
    const sys::PrivateFolder& tmp_;
    int wake_;
    sys::Fd lifeline_read_;
    sys::Fd lifeline_write_;
};

int Hosts::start(Batch& batch, const Plan& plan, const std::string& marker, Jobs& jobs) {
    int error = 0;
    {
        const sys::Fd logins =
            sys::open_at(tmp_.fd(), "hosts", O_WRONLY | O_CREAT | O_TRUNC, error, 0600);
        if (logins.ok()) error = sys::write_all(logins.get(), plan.logins);
    }
    unlinkat(tmp_.fd(), "joblog", 0);
    sys::Fd to_read;
    sys::Fd to_write;
    sys::Fd names_write;
    if (error != 0 || (error = sys::make_pipe(to_read, to_write)) != 0 ||
        (error = sys::make_pipe(jobs.names, names_write)) != 0) {
        return error;
    }
    const sys::Fd err =
        sys::open_at(tmp_.fd(), "parallel.err", O_WRONLY | O_CREAT | O_APPEND, error, 0600);
    error = jobs.parallel.spawn(parallel_argv(tmp_, options_, marker, plan.block),
                                to_read.get(),
                                names_write.get(),
                                err.get(),
                                {"TMPDIR=" + tmp_.path(),
                                 "VORN_BATCH_PRIVATE=" + tmp_.path(),
                                 "VORN_BATCH_LIFELINE=" + std::to_string(lifeline_read_.get())},
                                lifeline_read_.get(),
                                SIGTERM);
    if (error != 0) return error;
    to_read.reset();
    names_write.reset();
    return jobs.feeder.fork_to([&] {
        jobs.names.reset();
        feed(to_write.get(),
             batch.folder_fd(),
             plan.chunks,
             batch.images(),
             marker,
             options_.compress);
    });
}

void Hosts::follow(Batch& batch, Round& round, Jobs& jobs) {
    std::string names;
    bool stopped = false;
    bool draining = false;
    for (;;) {
        if (batch.stopped() != Stop::no && !stopped) {
            // Nothing more goes out; a second SIGTERM makes GNU parallel end the running jobs.
            stopped = true;
            jobs.feeder.signal(SIGTERM);
            jobs.parallel.signal(SIGTERM);
            jobs.parallel.signal(SIGTERM);
        }
        std::string log;
        sys::read_file(tmp_.fd(), "joblog", log, 1 << 24);
        if (!draining && !stopped && !failed_jobs(log).empty()) {
            // A host failed: GNU parallel would go on handing it chunks. It starts no more jobs
            // (one SIGTERM), the running ones finish, and the next round goes without it.
            draining = true;
            jobs.feeder.signal(SIGTERM);
            jobs.parallel.signal(SIGTERM);
        }
        pollfd fds[2] = {{jobs.names.get(), POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(fds, 2, 100) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) Interrupts::drain();
        if (fds[0].revents != 0) {
            char piece[4096];
            const ssize_t n = sys::read_some(jobs.names.get(), piece, sizeof piece);
            if (n <= 0) return;
            names.append(piece, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = names.find('\n')) != std::string::npos;) {
                const std::string path = names.substr(0, nl);
                names.erase(0, nl + 1);
                const std::size_t slash = path.rfind('/');
                if (batch.stopped() != Stop::interrupted) {
                    round.take(tmp_.fd(),
                               slash == std::string::npos ? path : path.substr(slash + 1));
                }
            }
        }
        batch.tick();
    }
}

bool Hosts::run(Batch& batch, const Plan& plan, Round& round, const std::string& marker) {
    Jobs jobs;
    if (const int error = start(batch, plan, marker, jobs)) {
        say("cannot start GNU parallel: " + reason(error));
        return false;
    }
    follow(batch, round, jobs);
    jobs.names.reset();
    jobs.feeder.signal(SIGTERM);
    jobs.feeder.wait();
    jobs.parallel.wait();
    return take_replies(round, batch.stopped() == Stop::interrupted);
}

bool Hosts::take_replies(Round& round, bool stopped) {
    // The reply files of failed jobs too: whatever came back whole counts.
    std::vector<std::string> names;
    sys::list_folder(tmp_.fd(), names);
    for (const std::string& name : names) {
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".par") != 0) continue;
        if (!stopped) round.take(tmp_.fd(), name);
        unlinkat(tmp_.fd(), name.c_str(), 0);
    }
    return true;
}

std::vector<std::size_t> Hosts::drop_failed(const Round& round, bool& none_failed) {
    std::vector<bool> missed;
    std::vector<std::size_t> pending = round.missing(missed);
    std::string log;
    sys::read_file(tmp_.fd(), "joblog", log, 1 << 24);
    const std::map<std::size_t, std::string> failed = failed_jobs(log);
    none_failed = failed.empty();
    // A chunk whose job failed goes out again with the chunks not started.
    for (const auto& [chunk, login] : failed) {
        if (chunk >= missed.size() || !missed[chunk]) continue;
        ++retried;
        for (Host& host : hosts_) {
            if (host.job_login != login || host.dropped) {
                if (host.job_login == login) ++host.failures;
                continue;
            }
            host.dropped = true;
            ++host.failures;
            std::string why = last_words(tmp_, host);
            if (why.empty()) {
                std::string said = parallel_said();
                while (!said.empty() && (said.back() == '\n' || said.back() == '\r'))
                    said.pop_back();
                why = said.substr(said.rfind('\n') == std::string::npos ? 0 : said.rfind('\n') + 1);
            }
            say(escaped(host.login) +
                ": dropped: " + (why.empty() ? "its job failed" : escaped(why)));
        }
    }
    return pending;
}

}  // namespace

namespace {

// The summary's end: the chunks retried, and where they failed.
std::string retried_text(const std::vector<Host>& hosts, uint64_t retried) {
    std::string more = ", " + std::to_string(retried) + " chunks retried";
    std::string where;
    for (const Host& host : hosts) {
        if (host.failures == 0) continue;
        where += (where.empty() ? "" : ", ") + std::to_string(host.failures) + " failed on " +
                 escaped(host.login);
    }
    return where.empty() ? more : more + " (" + where + ")";
}

// Rounds until every image has its outcome, or no host is left; the images left without one.
std::vector<std::size_t> run_rounds(Batch& batch, Hosts& live, std::vector<Host>& hosts,
                                    const Options& options, bool& lost) {
    std::vector<std::size_t> pending = batch.todo();
    const std::string marker = random_marker();
    while (!pending.empty() && batch.stopped() == Stop::no && live.any_left()) {
        const Plan plan = plan_round(pending, batch, hosts, options, marker);
        Round round(batch, plan.chunks);
        if (!live.run(batch, plan, round, marker)) break;
        if (batch.stopped() == Stop::interrupted) break;
        bool none_failed = true;
        pending = live.drop_failed(round, none_failed);
        lost = lost || !none_failed;
        if (!pending.empty() && round.landed() == 0 && none_failed) {
            say("the hosts made no report in a whole round; stopping");
            break;
        }
    }
    return pending;
}

}  // namespace

namespace {

// Which hosts share this machine's storage, by the probe each reads back in its version check,
// before the batch begins: a batch that cannot go on leaves no REPORTS it made. False, with the
// exit status, when it cannot; `shared` says how it goes.
bool check_hosts(std::vector<Host>& hosts, const sys::PrivateFolder& tmp, const Options& options,
                 bool& shared, int& status) {
    status = 2;
    Probe probe;
    const bool probed = options.storage != Storage::ship && write_probe(options, probe);
    if (options.storage == Storage::shared && !probed) {
        say("--shared: cannot write a probe into " + escaped(options.reports));
        return false;
    }
    check_versions(hosts, tmp, options.host_timeout, probed ? &probe : nullptr);
    shared = probed;
    bool any = false;
    bool refused = false;
    for (const Host& host : hosts) {
        if (host.dropped) continue;
        any = true;
        if (host.shares) continue;
        shared = false;
        if (options.storage != Storage::shared) continue;
        say(escaped(host.login) + ": does not see " + escaped(probe.path) + " or " +
            escaped(probe.folder) + " (--shared)");
        refused = true;
    }
    if (!any) say("no host of " + escaped(options.hosts) + " can run " + kName + " " VORN_VERSION);
    any = any && !refused;
    remove_probe(options, probe, any);
    if (any) status = 0;
    return any;
}

}  // namespace

int run_hosts(const Options& options) {
    set_message_fd(options.message_fd);
    sys::arm_faults("VORN_BATCH_FAULT");
    Options own = options;
    // Smaller chunks spread a small batch over more hosts (tests, slow links).
    if (const char* count = std::getenv("VORN_BATCH_CHUNK_IMAGES")) {
        const unsigned long n = std::strtoul(count, nullptr, 10);
        if (n > 0) own.chunk_images = n;
    }
    std::vector<Host> hosts;
    std::string why;
    if (!read_hosts(own.hosts, hosts, why)) {
        say(why);
        return 2;
    }
    if (own.storage == Storage::ship && !sys::on_path("parallel")) {
        say("--hosts needs GNU parallel (package parallel)");
        return 2;
    }
    const int wake = Interrupts::install();
    const sys::PrivateFolder tmp(kName);
    if (!tmp.ok()) {
        say("cannot make a private folder: " + reason(tmp.error()));
        return 2;
    }
    if (const int error = write_ssh(hosts, tmp, own.host_timeout)) {
        say("cannot write the ssh command of the hosts: " + reason(error));
        return 2;
    }
    bool shared = false;
    int status = 0;
    if (!check_hosts(hosts, tmp, own, shared, status)) return status;
    Batch batch(own);
    if (!batch.begin(status)) return status;
    if (shared) return run_shared(batch, hosts, tmp, own, wake);
    if (!sys::on_path("parallel")) {
        say("--hosts needs GNU parallel (package parallel), or hosts that see " +
            escaped(own.reports) + " at the same path");
        return 2;
    }
    Hosts live(own, hosts, tmp, wake);
    batch.collect();
    bool lost = false;
    const std::vector<std::size_t> pending = run_rounds(batch, live, hosts, own, lost);
    if (batch.stopped() == Stop::no) {
        for (const std::size_t index : pending) {
            batch.finish_image(index, codec::no_report("no host could make it"));
        }
    }
    // What GNU parallel said stays unshown on a run where every host did its part.
    if (lost || !pending.empty()) {
        const std::string said = live.parallel_said();
        if (!said.empty()) {
            clear_progress();
            sys::write_all(own.message_fd, said);
        }
    }
    return batch.end(retried_text(hosts, live.retried));
}

}  // namespace vorn::batch
