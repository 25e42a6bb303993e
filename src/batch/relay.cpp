#include "batch/relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <cstring>

#include <cstdlib>
#include <deque>
#include <optional>

#include "batch/codec.hpp"
#include "batch/messages.hpp"
#include "batch/store.hpp"

namespace vorn::batch {
namespace {

constexpr int64_t kAliveMs = 1000;
// A host's workers take their jobs as this machine's would.
constexpr std::size_t kRelayDepth = 256;
constexpr std::size_t kRelayAhead = 16384;

// The side of a batch on shared storage: jobs to publish come in on standard input, run
// in this host's workers, which put the reports straight into REPORTS, and are answered in the
// order they came. A worker's result waits for those before it; the controller knows jobs by
// their order alone.
class Relay {
public:
    Relay(Pool& pool, int out, bool keep_alive)
        : pool_(pool), out_fd_(out), keep_alive_(keep_alive) {}

    void take(std::string&& image, const codec::Expect& expect) {
        const std::string_view path = image;
        const std::string_view in = path.substr(0, path.rfind('/') + 1);
        if (in != folder_) {
            folder_ = in;
            ++group_;
        }
        const std::size_t id = answers_.add();
        pool_.give(id, {std::move(image), {}, expect.identity.size, group_, expect});
    }
    void done(std::size_t id, Result&& result) {
        answers_.set(id, std::move(result));
        flush();
    }
    void leave_the_rest() {
        answers_.leave_the_rest();
        flush();
    }
    bool idle() const { return answers_.empty(); }
    // What is ready goes out; a keep-alive when nothing went for a second.
    bool send() {
        // After a write that failed, the stream may stand cut in the middle of a record:
        // nothing more may follow it, or the other side would read it out of step.
        if (cut_) return false;
        if (out_.empty() && (!keep_alive_ || sys::now_ms() - sent_ms_ < kAliveMs)) return true;
        if (out_.empty()) codec::put_working(out_);
        cut_ = sys::write_all(out_fd_, out_) != 0;
        out_.clear();
        sent_ms_ = sys::now_ms();
        return !cut_;
    }

private:
    void flush() {
        answers_.take_ready([&](std::size_t, const Result& result) {
            codec::put_result(out_, result);
            return true;
        });
    }

    Pool& pool_;
    int out_fd_;
    bool keep_alive_;
    bool cut_ = false;
    InOrder answers_;
    std::string out_;
    int64_t sent_ms_ = 0;
    std::string folder_;
    uint64_t group_ = 0;
};

bool readable(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, 0) > 0;
}

// Jobs while they come and the workers have room; false at the end of the input or a stop,
// with `stop` set for a stop.
bool read_jobs(codec::Reader& in, int fd, Pool& pool, Relay& relay, bool& stop, bool& broken) {
    while (pool.room() > 0 && (in.buffered() || readable(fd))) {
        const int tag = in.peek();
        if (tag < 0 || tag == 'Z') {
            stop = tag == 'Z';
            return false;
        }
        bool publish = false;
        std::string image;
        std::string report;
        codec::Expect expect;
        if (!in.job(publish, image, report, expect) || !publish) {
            broken = true;
            return false;
        }
        relay.take(std::move(image), expect);
    }
    return true;
}

}  // namespace

bool SharedPlaces::open(const std::string& folder_path, const std::string& reports_path,
                        const std::string& name) {
    int error = 0;
    folder = sys::open_at(AT_FDCWD, folder_path, O_RDONLY | O_DIRECTORY, error);
    if (!folder.ok()) {
        why = "cannot open " + escaped(folder_path) + ": " + reason(error);
        return false;
    }
    reports = sys::open_at(AT_FDCWD, reports_path, O_RDONLY | O_DIRECTORY, error);
    const sys::Fd spare =
        reports.ok()
            ? sys::open_at(
                  reports.get(), Store::kTemporary, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, error)
            : sys::Fd();
    if (spare.ok() && name.find('/') == std::string::npos) sys::make_folder_at(spare.get(), name);
    own = spare.ok() ? sys::open_at(spare.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, error)
                     : sys::Fd();
    if (!own.ok()) {
        why = "cannot open " + escaped(reports_path) + ": " + reason(error);
        return false;
    }
    return true;
}

bool relay_jobs(Pool& pool, int in_fd, int out, bool keep_alive,
                const volatile sig_atomic_t* caught) {
    Relay relay(pool, out, keep_alive);
    codec::Reader in(in_fd);
    bool open = true;
    bool stop = false;
    bool broken = false;
    bool failed = false;
    const auto done = [&](std::size_t id, Result&& result) { relay.done(id, std::move(result)); };
    const auto asked_to_stop = [&] { return caught != nullptr && *caught != 0; };
    while (!stop && !broken && !asked_to_stop()) {
        if (open) open = read_jobs(in, in_fd, pool, relay, stop, broken);
        if (stop || broken || (!open && relay.idle())) break;
        if (pool.busy() > 0) {
            // Woken by more jobs only when there is room for them.
            pool.wait(static_cast<int>(kAliveMs), open && pool.room() > 0 ? in_fd : -1, done);
        } else {
            pollfd ready{in_fd, POLLIN, 0};
            poll(&ready, 1, static_cast<int>(kAliveMs));
        }
        if (!relay.send()) {
            failed = true;  // the controller is gone: the reports in hand, and no more
            break;
        }
    }
    if (stop || failed || asked_to_stop()) {
        pool.stop(done);
        if (!relay.idle()) relay.leave_the_rest();
    }
    return relay.send() && !broken && !failed;
}

int serve_shared(int argc, char** argv) {
    // argv: vorn-batch --serve-shared FOLDER REPORTS NAME JOBS LEVEL facts|sha256
    if (argc != 8) {
        say("--serve-shared: FOLDER REPORTS NAME JOBS LEVEL facts|sha256 wanted");
        return 2;
    }
    sys::arm_faults("VORN_BATCH_SERVE_FAULT");
    signal(SIGPIPE, SIG_IGN);
    // The controller ends this in order, through the stream of jobs; the terminal's interrupt
    // is its to handle.
    signal(SIGINT, SIG_IGN);
    SharedPlaces places;
    if (!places.open(argv[2], argv[3], argv[4])) {
        say("--serve-shared: " + places.why);
        return 1;
    }
    const unsigned jobs = static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10));
    Pool pool(places.places(std::atoi(argv[6]), std::strcmp(argv[7], "facts") == 0),
              jobs != 0 ? jobs : sys::processors(),
              {},
              kRelayDepth,
              kRelayAhead);
    return relay_jobs(pool, 0, 1, true, nullptr) ? 0 : 1;
}

}  // namespace vorn::batch
