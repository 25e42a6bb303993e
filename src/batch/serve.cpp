// The host's side of a chunk (`vorn-batch --serve`): the images of the chunk into a private
// folder, the workers over it, each report back as it is made. Something is sent at least once
// a second, so that the controller can tell a host at work from a host that stands still.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <csignal>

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
// A host's workers take their jobs as this machine's would.
constexpr std::size_t kRelayDepth = 256;
constexpr std::size_t kRelayAhead = 16384;

volatile sig_atomic_t serve_caught = 0;
void on_serve_signal(int signo) { serve_caught = signo; }

// Appended, not prefixed: g++ 12 warns of a false overlap in "i" + std::to_string().
std::string numbered(char kind, uint32_t index) {
    std::string name(1, kind);
    name += std::to_string(index);
    return name;
}
std::string image_name(uint32_t index) { return numbered('i', index); }
std::string report_name(uint32_t index) { return numbered('r', index); }

class Reply {
public:
    bool send(std::string& record) {
        const bool ok = sys::write_all(1, record) == 0;
        record.clear();
        last_ms_ = sys::now_ms();
        return ok;
    }
    // A keep-alive when nothing went out for a second.
    bool alive() {
        if (sys::now_ms() - last_ms_ < kAliveMs) return true;
        std::string record;
        codec::put_alive(record);
        return send(record);
    }
    // A report: its head, the bytes of its file, what vorn said.
    bool report(int folder, uint32_t index, const Result& result) {
        std::string record;
        codec::put_report_head(
            record, index, static_cast<uint32_t>(result.code), result.size, result.compressed);
        if (!send(record)) return false;
        int error = 0;
        const sys::Fd fd = sys::open_at(folder, report_name(index), O_RDONLY, error);
        if (!fd.ok()) return false;  // the stream cannot be kept whole: the chunk fails
        char piece[1 << 16];
        for (uint64_t left = result.compressed != 0 ? result.compressed : result.size; left > 0;) {
            const ssize_t n = sys::read_some(fd.get(), piece, sizeof piece);
            if (n <= 0) return false;
            const auto take =
                static_cast<std::size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(n)));
            if (sys::write_all(1, piece, take) != 0) return false;
            left -= take;
        }
        codec::put_text(record, result.message);
        return send(record);
    }

private:
    int64_t last_ms_ = 0;
};

// The images of the chunk into `folder`; false when the stream is cut or the reply cannot go.
bool receive(codec::Reader& in, int folder, Reply& reply, std::vector<uint32_t>& images) {
    std::string record;
    for (;;) {
        unsigned char tag = 0;
        uint32_t index = 0;
        if (!in.u8(tag) || serve_caught != 0) return false;
        if (tag == 'E') return true;
        if (!in.u32(index)) return false;
        if (tag == 'X') {
            std::string why;
            if (!in.text(why)) return false;
            codec::put_no_report(record, index, why);
            if (!reply.send(record)) return false;
            continue;
        }
        uint64_t size = 0;
        if (tag != 'I' || !in.u64(size) || size > codec::kMaxImage) return false;
        int error = 0;
        const sys::Fd fd =
            sys::open_at(folder, image_name(index), O_WRONLY | O_CREAT | O_EXCL, error, 0600);
        if (!in.copy(fd.get(), size, error)) return false;
        if (error != 0) {
            unlinkat(folder, image_name(index).c_str(), 0);
            codec::put_no_report(
                record, index, "cannot keep the image on the host: " + reason(error));
            if (!reply.send(record)) return false;
            continue;
        }
        images.push_back(index);
        if (!reply.alive()) return false;
    }
}

// On this machine (GNU parallel's ":"), the controller's lifeline: readable, or hung up, once
// the controller has died. -1 on a host, where ssh's end of the session says as much.
int lifeline() {
    const char* text = std::getenv("VORN_BATCH_LIFELINE");
    if (text == nullptr) return -1;
    const int fd = std::atoi(text);
    return fd > 2 && fcntl(fd, F_GETFD) >= 0 ? fd : -1;
}

bool controller_died(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return fd >= 0 && poll(&ready, 1, 0) > 0;
}

int serve(const sys::PrivateFolder& folder) {
    const int watched = lifeline();
    codec::Reader in(0);
    uint32_t chunk = 0;
    unsigned char level = 0;
    if (!in.magic(codec::kRequestMagic) || !in.u32(chunk) || !in.u8(level)) {
        say("--serve: not a chunk stream on standard input");
        return 1;
    }
    Reply reply;
    std::string record;
    codec::put_reply_head(record, chunk);
    if (!reply.send(record)) return 1;
    std::vector<uint32_t> images;
    if (!receive(in, folder.fd(), reply, images)) return 1;

    bool out_failed = false;
    {
        Pool pool({folder.fd(), folder.fd(), -1, level}, 1, {});
        std::size_t next = 0;
        const auto done = [&](std::size_t i, Result&& result) {
            const uint32_t index = images[i];
            if (result.made) {
                out_failed = out_failed || !reply.report(folder.fd(), index, result);
            } else {
                codec::put_no_report(record, index, result.message);
                out_failed = out_failed || !reply.send(record);
            }
            unlinkat(folder.fd(), report_name(index).c_str(), 0);
            unlinkat(folder.fd(), image_name(index).c_str(), 0);
        };
        while (!out_failed && serve_caught == 0 && !controller_died(watched)) {
            while (next < images.size() && pool.room() > 0) {
                pool.give(next, {image_name(images[next]), report_name(images[next]), 0, 0, {}});
                ++next;
            }
            if (pool.busy() == 0) break;
            pool.wait(static_cast<int>(kAliveMs), watched, done);
            out_failed = out_failed || !reply.alive();
        }
    }
    if (out_failed || serve_caught != 0 || controller_died(watched)) return 1;
    codec::put_end(record);
    return reply.send(record) ? 0 : 1;
}

}  // namespace

int serve_shared(int argc, char** argv) {
    // argv: vorn-batch --serve-shared FOLDER REPORTS NAME JOBS LEVEL
    if (argc != 7) {
        say("--serve-shared: FOLDER REPORTS NAME JOBS LEVEL wanted");
        return 2;
    }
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
    Pool pool(places.places(std::atoi(argv[6])),
              jobs != 0 ? jobs : sys::processors(),
              {},
              kRelayDepth,
              kRelayAhead);
    return relay_jobs(pool, 0, 1, true, nullptr) ? 0 : 1;
}

int serve_chunk() {
    sys::arm_faults("VORN_BATCH_SERVE_FAULT");
    struct sigaction action {};
    action.sa_handler = on_serve_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // The folders of serves that were killed go first: no sample stays on a host.
    const sys::PrivateFolder folder(kPrefix);
    if (!folder.ok()) {
        say("--serve: cannot make a private folder: " + reason(folder.error()));
        return 1;
    }
    return serve(folder);
}

}  // namespace vorn::batch
