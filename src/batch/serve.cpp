// The host's side of a chunk (`vorn-batch --serve`): the images of the chunk into a private
// folder, the workers over it, each report back as it is made. Something is sent at least once
// a second, so that the controller can tell a host at work from a host that stands still.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <csignal>

#include <cstdlib>
#include <deque>
#include <optional>

#include "batch/batch.hpp"
#include "batch/codec.hpp"
#include "batch/messages.hpp"
#include "batch/pool.hpp"
#include "batch/store.hpp"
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

// The host's side of a batch on shared storage: jobs to publish come in on standard input, run
// in this host's workers, which put the reports straight into REPORTS, and are answered in the
// order they came. A worker's result waits for those before it; the controller knows jobs by
// their order alone.
class Relay {
public:
    explicit Relay(Pool& pool) : pool_(pool) {}

    void take(std::string&& image, const codec::Expect& expect) {
        const std::string_view path = image;
        const std::string_view in = path.substr(0, path.rfind('/') + 1);
        if (in != folder_) {
            folder_ = in;
            ++group_;
        }
        pool_.give(first_ + answers_.size(),
                   {std::move(image), {}, expect.identity.size, group_, expect});
        answers_.emplace_back();
    }
    void done(std::size_t id, Result&& result) {
        answers_[id - first_] = std::move(result);
        flush();
    }
    // Jobs that no worker will answer now (a stop): left, so that the order holds.
    void leave_the_rest() {
        for (auto& answer : answers_) {
            if (answer.has_value()) continue;
            answer = Result{};
            answer->left = true;
        }
        flush();
    }
    bool idle() const { return answers_.empty(); }
    // What is ready goes out; a keep-alive when nothing went for a second.
    bool send() {
        if (out_.empty() && sys::now_ms() - sent_ms_ < kAliveMs) return true;
        if (out_.empty()) codec::put_working(out_);
        const bool ok = sys::write_all(1, out_) == 0;
        out_.clear();
        sent_ms_ = sys::now_ms();
        return ok;
    }

private:
    void flush() {
        while (!answers_.empty() && answers_.front().has_value()) {
            codec::put_result(out_, *answers_.front());
            answers_.pop_front();
            ++first_;
        }
    }

    Pool& pool_;
    std::deque<std::optional<Result>> answers_;  // from job `first_` on
    std::size_t first_ = 0;
    std::string out_;
    int64_t sent_ms_ = 0;
    std::string folder_;
    uint64_t group_ = 0;
};

bool readable(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, 0) > 0;
}

// Jobs while they come; false at the end of the input or a stop, with `stop` set for a stop.
bool read_jobs(codec::Reader& in, Relay& relay, bool& stop, bool& broken) {
    while (in.buffered() || readable(0)) {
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
    int error = 0;
    const sys::Fd folder = sys::open_at(AT_FDCWD, argv[2], O_RDONLY | O_DIRECTORY, error);
    if (!folder.ok()) {
        say("--serve-shared: cannot open " + escaped(argv[2]) + ": " + reason(error));
        return 1;
    }
    const sys::Fd reports = sys::open_at(AT_FDCWD, argv[3], O_RDONLY | O_DIRECTORY, error);
    const sys::Fd spare =
        reports.ok()
            ? sys::open_at(
                  reports.get(), Store::kTemporary, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, error)
            : sys::Fd();
    const std::string name = argv[4];
    if (spare.ok() && name.find('/') == std::string::npos) sys::make_folder_at(spare.get(), name);
    const sys::Fd own =
        spare.ok() ? sys::open_at(spare.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, error)
                   : sys::Fd();
    if (!own.ok()) {
        say("--serve-shared: cannot open " + escaped(argv[3]) + ": " + reason(error));
        return 1;
    }
    const unsigned jobs = static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10));
    const int level = std::atoi(argv[6]);
    Pool pool({folder.get(), reports.get(), own.get(), level},
              jobs != 0 ? jobs : sys::processors(),
              {},
              kRelayDepth,
              kRelayAhead);
    Relay relay(pool);
    codec::Reader in(0);
    bool open = true;
    bool stop = false;
    bool broken = false;
    const auto done = [&](std::size_t id, Result&& result) { relay.done(id, std::move(result)); };
    while (!stop && !broken) {
        if (open) open = read_jobs(in, relay, stop, broken);
        if (stop || broken || (!open && relay.idle())) break;
        if (pool.busy() > 0) {
            pool.wait(static_cast<int>(kAliveMs), open ? 0 : -1, done);
        } else {
            pollfd ready{0, POLLIN, 0};
            poll(&ready, 1, static_cast<int>(kAliveMs));
        }
        if (!relay.send()) {
            stop = true;  // the controller is gone: the reports in hand, and no more
            break;
        }
    }
    if (stop) {
        pool.stop(done);
        if (!relay.idle()) relay.leave_the_rest();
    }
    relay.send();
    return broken ? 1 : 0;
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
