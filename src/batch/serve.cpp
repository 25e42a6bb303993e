// The host's side of a batch whose images are shipped (`vorn-batch --serve-ship JOBS LEVEL`):
// each image comes on standard input into a private folder, the host's workers make its report
// there, and the report goes back on standard output, in the order of the images, as soon as it
// and those before it are made. Something goes out at least once a second, so that the
// controller can tell a host at work from one that stands still. Images come by their order
// alone: a host sees no name of FOLDER.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <csignal>
#include <cstring>

#include <cstdlib>

#include "batch/batch.hpp"
#include "batch/codec.hpp"
#include "batch/messages.hpp"
#include "batch/pool.hpp"
#include "batch/relay.hpp"
#include "batch/sys.hpp"

namespace vorn::batch {
namespace {

constexpr const char* kPrefix = "vorn-batch-serve";
constexpr int64_t kAliveMs = 1000;
constexpr std::size_t kDepth = 256;
constexpr std::size_t kAhead = 16384;

volatile sig_atomic_t serve_caught = 0;
void on_serve_signal(int signo) { serve_caught = signo; }

// Appended, not prefixed: g++ 12 warns of a false overlap in "i" + std::to_string().
std::string numbered(char kind, std::size_t index) {
    std::string name(1, kind);
    name += std::to_string(index);
    return name;
}

bool readable(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, 0) > 0;
}

class Server {
public:
    Server(const sys::PrivateFolder& folder, Pool& pool) : folder_(folder), pool_(pool) {}

    // The records that came, while they come: false at the input's end, a stop, or a stream
    // that is no stream of this kind (`broken`).
    bool take(codec::Reader& in, bool& stop, bool& broken);
    void done(std::size_t id, Result&& result) { answers_.set(id, std::move(result)); }
    void leave_the_rest() { answers_.leave_the_rest(); }
    bool idle() const { return answers_.empty(); }
    // The answers ready, in order, each report's bytes after its record; a keep-alive when
    // nothing went for a second. False when the output fails.
    bool send();

private:
    bool send_report(std::size_t id, const Result& result);
    bool keep_alive() {
        if (cut_ || sys::now_ms() - sent_ms_ < kAliveMs) return !cut_;
        std::string record;
        codec::put_working(record);
        cut_ = sys::write_all(1, record) != 0;
        sent_ms_ = sys::now_ms();
        return !cut_;
    }

    const sys::PrivateFolder& folder_;
    Pool& pool_;
    InOrder answers_;  // by the images' order
    int64_t sent_ms_ = 0;
    bool cut_ = false;
};

bool Server::take(codec::Reader& in, bool& stop, bool& broken) {
    while (in.buffered() || readable(0)) {
        const int tag = in.peek();
        if (tag < 0 || tag == 'Z') {
            stop = tag == 'Z';
            return false;
        }
        unsigned char kind = 0;
        in.u8(kind);
        const std::size_t id = answers_.add();
        if (kind == 'E') {
            // Answered by the controller itself (the report stands, no image): echoed in turn.
            Result result;
            if (!in.result(result)) {
                broken = true;
                return false;
            }
            answers_.set(id, std::move(result));
            continue;
        }
        if (kind != 'B') {
            broken = true;
            return false;
        }
        int error = 0;
        const sys::Fd fd =
            sys::open_at(folder_.fd(), numbered('i', id), O_WRONLY | O_CREAT | O_EXCL, error, 0600);
        // Its pieces, each with its length, up to an empty one.
        uint64_t size = 0;
        for (uint32_t piece = 1; piece != 0;) {
            if (!in.u32(piece) || size + piece > codec::kMaxImage ||
                !in.copy(fd.get(), piece, error)) {
                broken = true;  // cut in the middle of an image
                return false;
            }
            size += piece;
            // A large image takes its time to come: the controller still hears from this host.
            if (!keep_alive()) {
                broken = true;
                return false;
            }
        }
        if (error != 0) {
            unlinkat(folder_.fd(), numbered('i', id).c_str(), 0);
            answers_.set(
                id, codec::no_report("cannot keep the image on the host: " + reason(error), error));
            continue;
        }
        pool_.give(id, {numbered('i', id), numbered('r', id), size, 0, {}});
    }
    return true;
}

bool Server::send_report(std::size_t id, const Result& result) {
    std::string record;
    codec::put_result(record, result);
    if (sys::write_all(1, record) != 0) return false;
    int error = 0;
    const sys::Fd fd = sys::open_at(folder_.fd(), numbered('r', id), O_RDONLY, error);
    if (!fd.ok()) return false;  // the stream cannot be kept whole
    char piece[1 << 16];
    for (uint64_t left = result.compressed != 0 ? result.compressed : result.size; left > 0;) {
        const ssize_t n = sys::read_some(fd.get(), piece, sizeof piece);
        if (n <= 0) return false;
        const auto take =
            static_cast<std::size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(n)));
        if (sys::write_all(1, piece, take) != 0) return false;
        left -= take;
    }
    return true;
}

bool Server::send() {
    // After a write that failed, the stream may stand cut in the middle of a report: nothing
    // more may follow it, or the controller would read what follows as the report's bytes.
    if (cut_) return false;
    bool sent = false;
    const bool ok = answers_.take_ready([&](std::size_t id, const Result& result) {
        bool whole = true;
        if (result.made) {
            whole = send_report(id, result);
        } else {
            std::string record;
            codec::put_result(record, result);
            whole = sys::write_all(1, record) == 0;
        }
        unlinkat(folder_.fd(), numbered('r', id).c_str(), 0);
        unlinkat(folder_.fd(), numbered('i', id).c_str(), 0);
        sent = true;
        return whole;
    });
    if (!ok) {
        cut_ = true;
        return false;
    }
    if (!sent && sys::now_ms() - sent_ms_ >= kAliveMs) {
        std::string record;
        codec::put_working(record);
        if (sys::write_all(1, record) != 0) {
            cut_ = true;
            return false;
        }
        sent = true;
    }
    if (sent) sent_ms_ = sys::now_ms();
    return true;
}

int serve(const sys::PrivateFolder& folder, unsigned jobs, int level, bool facts) {
    Pool pool({folder.fd(), folder.fd(), -1, level, facts}, jobs, {}, kDepth, kAhead);
    Server server(folder, pool);
    codec::Reader in(0);
    bool open = true;
    bool stop = false;
    bool broken = false;
    bool failed = false;
    const auto done = [&](std::size_t id, Result&& result) { server.done(id, std::move(result)); };
    while (serve_caught == 0) {
        if (open) open = server.take(in, stop, broken);
        if (stop || broken || (!open && server.idle())) break;
        if (pool.busy() > 0) {
            pool.wait(static_cast<int>(kAliveMs), open ? 0 : -1, done);
        } else {
            pollfd ready{0, POLLIN, 0};
            poll(&ready, 1, static_cast<int>(kAliveMs));
        }
        if (!server.send()) {
            failed = true;  // the controller is gone: the reports in hand, and no more
            break;
        }
    }
    if (stop || failed || serve_caught != 0) {
        pool.stop(done);
        server.leave_the_rest();
    }
    return server.send() && !broken && !failed && serve_caught == 0 ? 0 : 1;
}

}  // namespace

int serve_ship(int argc, char** argv) {
    // argv: vorn-batch --serve-ship JOBS LEVEL facts|sha256
    if (argc != 5) {
        say("--serve-ship: JOBS LEVEL facts|sha256 wanted");
        return 2;
    }
    sys::arm_faults("VORN_BATCH_SERVE_FAULT");
    struct sigaction action {};
    action.sa_handler = on_serve_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // The controller ends this in order, through the stream of images.
    signal(SIGINT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    // The folders of serves that were killed go first: no sample stays on a host.
    const sys::PrivateFolder folder(kPrefix);
    if (!folder.ok()) {
        say("--serve-ship: cannot make a private folder: " + reason(folder.error()));
        return 1;
    }
    const unsigned jobs = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    return serve(folder,
                 jobs != 0 ? jobs : sys::processors(),
                 std::atoi(argv[3]),
                 std::strcmp(argv[4], "facts") == 0);
}

}  // namespace vorn::batch
