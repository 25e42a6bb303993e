// The batch over hosts that do not share this machine's storage: each host is one worker of the
// pool, an agent here that ships the images of its jobs over one ssh session to the host's
// `vorn-batch --serve-ship` and puts each report that comes back straight into REPORTS. The
// agent is two processes, so that the images going out never wait on the reports coming in: the
// sender reads the jobs, looks at each image (whose report may stand, which may be none) and
// sends its bytes; the receiver takes the answers in the same order and puts the reports in
// place.
#include <fcntl.h>
#include <unistd.h>
#include <csignal>

#include "batch/codec.hpp"
#include "batch/find.hpp"
#include "batch/messages.hpp"
#include "batch/shared.hpp"
#include "batch/store.hpp"

namespace vorn::batch {
namespace {

constexpr std::size_t kHostDepth = 4096;
constexpr std::size_t kAhead = 16384;
constexpr int64_t kAliveMs = 1000;

struct Agent {
    int images = -1;   // FOLDER
    int reports = -1;  // REPORTS
    int level = 0;
    std::vector<std::string> ssh;  // the host's session
    int log = -1;
    // REPORTS' temporary folder, which the next run empties, and this agent's name in it for a
    // report written where there are no unnamed files.
    int temporary = -1;
    std::string spare;
};

// What the sender tells the receiver of each job, in the jobs' order.
void put_side(std::string& out, const std::string& path, const Identity& identity, bool other) {
    codec::put_text(out, path);
    codec::Result carrier;
    carrier.kind = Kind::unreadable;
    carrier.identity = identity;
    codec::put_result(out, carrier);
    out += other ? '\1' : '\0';
}
bool read_side(codec::Reader& in, std::string& path, Identity& identity, bool& other) {
    codec::Result carrier;
    unsigned char flag = 0;
    if (!in.text(path, codec::kMaxText) || !in.result(carrier) || !in.u8(flag)) return false;
    identity = carrier.identity;
    other = flag != 0;
    return true;
}

bool send_pieces(int image, int host) {
    static char piece[1 << 20];
    for (;;) {
        const ssize_t n = sys::read_some(image, piece + 4, sizeof piece - 4);
        const uint32_t size = n > 0 ? static_cast<uint32_t>(n) : 0;
        for (int i = 0; i < 4; ++i) piece[i] = static_cast<char>((size >> (8 * i)) & 0xff);
        if (sys::write_all(host, piece, size + 4) != 0) return false;
        if (size == 0) return true;  // the end, or an error reading: what was read goes
    }
}

// The sender: each job's image to the host, or its answer for the host to echo.
[[noreturn]] void send_jobs(const Agent& agent, int jobs, int host, int side) {
    Folders images(agent.images);
    Folders reports(agent.reports, Store::suffix(agent.level > 0));
    codec::Reader in(jobs);
    bool publish = false;
    std::string path;
    std::string report;
    codec::Expect expect;
    std::string record;
    std::string told;
    for (;;) {
        const int tag = in.peek();
        if (tag == 'Z') {
            record = "Z";
            sys::write_all(host, record);
            break;
        }
        if (tag < 0 || !in.job(publish, path, report, expect) || !publish) break;
        record.clear();
        told.clear();
        Identity identity;
        codec::Result answer;
        sys::Fd image;
        if (!expect.other_form && report_stands(images, reports, path, expect)) {
            answer.kind = Kind::kept;
        } else {
            answer.kind = probe(agent.images, path, image, identity, answer.error);
            if (answer.kind == Kind::unreadable && !identity.known) {
                identity = identity_at(images, path);
            }
            answer.identity = identity;
        }
        put_side(told, path, identity, expect.other_form);
        if (sys::write_all(side, told) != 0) break;
        if (answer.kind != Kind::image) {
            record += 'E';
            codec::put_result(record, answer);
            if (sys::write_all(host, record) != 0) break;
            continue;
        }
        // In pieces, each with its length, the last empty: the image as it reads now, whatever
        // its size was when it was looked at.
        record += 'B';
        if (sys::write_all(host, record) != 0 || !send_pieces(image.get(), host)) break;
    }
    sys::exit_child(0);
}

// Puts the report of `size` bytes from `in` in place as the report of `path`: a file without a
// name in its folder, named once whole. The bytes are taken whatever happens, so that the
// stream stays in step; false when the stream ends first.
bool place(const Agent& agent, Folders& reports, codec::Reader& in, const std::string& path,
           uint64_t size, bool other_form, int results, Result& result) {
    std::string leaf;
    std::string where;
    int error = 0;
    const int folder = reports.folder_of(path, true, leaf, error, where);
    const int spare_dir = agent.temporary;
    sys::Fd out;
    std::string spare;
    if (folder >= 0) {
        out = sys::open_unnamed(folder, error);
        if (!out.ok()) {
            // No unnamed files here: a name of its own in the temporary folder, renamed into
            // place once whole.
            spare = agent.spare;
            out = sys::open_at(spare_dir, spare, O_WRONLY | O_CREAT | O_TRUNC, error, 0644);
        }
    }
    int out_error = out.ok() ? 0 : (error != 0 ? error : EIO);
    // In pieces, with a word to the pool between them: a large report takes its time.
    constexpr uint64_t kPiece = uint64_t{8} << 20;
    int64_t said = sys::now_ms();
    for (uint64_t left = size; left > 0;) {
        const uint64_t take = std::min(left, kPiece);
        if (!in.copy(out.ok() ? out.get() : -1, take, out_error)) {
            if (!spare.empty()) unlinkat(spare_dir, spare.c_str(), 0);
            return false;
        }
        left -= take;
        if (sys::now_ms() - said >= kAliveMs) {
            std::string alive;
            codec::put_working(alive);
            sys::write_all(results, alive);
            said = sys::now_ms();
        }
    }
    if (folder < 0) {
        result = codec::no_report(Folders::why_not(error, where), error);
        return true;
    }
    if (out_error == 0) {
        if (spare.empty()) {
            out_error = sys::link_at(out.get(), folder, leaf);
            if (out_error == EEXIST) {
                // The report of an earlier run: this one, whole, takes its name at once.
                spare = agent.spare;
                unlinkat(spare_dir, spare.c_str(), 0);
                out_error = sys::link_at(out.get(), spare_dir, spare);
            }
        }
        const int closed = out.close();
        if (out_error == 0) out_error = closed;
        if (out_error == 0 && !spare.empty()) {
            out_error = sys::rename_at(spare_dir, spare, folder, leaf);
        }
    }
    if (!spare.empty()) unlinkat(spare_dir, spare.c_str(), 0);
    if (out_error != 0) {
        result = codec::no_report("cannot write the report: " + reason(out_error), out_error);
    } else if (other_form) {
        const std::string other = Store::other_form_name(leaf, agent.level > 0);
        unlinkat(folder, other.c_str(), 0);
    }
    return true;
}

// The receiver: the host's answers in order, each report put in place, each result to the pool.
int receive(const Agent& agent, int host, int side, int results) {
    Folders reports(agent.reports, Store::suffix(agent.level > 0));
    codec::Reader in(host);
    codec::Reader told(side);
    std::string record;
    std::string path;
    for (;;) {
        const int tag = in.peek();
        if (tag < 0) return 1;  // the session ended: the pool takes the host for lost
        record.clear();
        if (tag == 'A') {
            unsigned char working = 0;
            in.u8(working);
            codec::put_working(record);
            if (sys::write_all(results, record) != 0) return 1;
            continue;
        }
        Result result;
        Identity identity;
        bool other = false;
        if (!in.result(result) || !read_side(told, path, identity, other)) return 1;
        if (result.made && !place(agent,
                                  reports,
                                  in,
                                  path,
                                  result.compressed != 0 ? result.compressed : result.size,
                                  other,
                                  results,
                                  result)) {
            return 1;
        }
        if (result.kind == Kind::image) result.identity = identity;
        codec::put_result(record, result);
        if (sys::write_all(results, record) != 0) return 1;
    }
}

void run_agent(const Agent& agent, int jobs, int results) {
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    sys::Fd to_host_read;
    sys::Fd to_host;
    sys::Fd from_host;
    sys::Fd from_host_write;
    sys::Fd side_read;
    sys::Fd side_write;
    if (sys::make_pipe(to_host_read, to_host) != 0 ||
        sys::make_pipe(from_host, from_host_write) != 0 ||
        sys::make_pipe(side_read, side_write) != 0) {
        sys::exit_child(1);
    }
    sys::Child ssh;
    if (ssh.spawn(agent.ssh,
                  to_host_read.get(),
                  from_host_write.get(),
                  agent.log,
                  {},
                  -1,
                  SIGTERM,
                  true) != 0) {
        sys::exit_child(1);
    }
    to_host_read.reset();
    from_host_write.reset();
    sys::Child sender;
    if (sender.fork_to([&] {
            from_host.reset();
            side_read.reset();
            close(results);
            send_jobs(agent, jobs, to_host.get(), side_write.get());
        }) != 0) {
        sys::exit_child(1);
    }
    to_host.reset();
    side_write.reset();
    close(jobs);
    const int status = receive(agent, from_host.get(), side_read.get(), results);
    close(results);
    sender.signal(SIGKILL);
    sender.wait();
    ssh.signal(SIGTERM);
    ssh.wait();
    sys::exit_child(status);
}

}  // namespace

int run_ship(Batch& batch, const std::vector<Host>& hosts, const sys::PrivateFolder& tmp,
             const Options& options, int wake) {
    std::vector<Remote> remotes;
    std::vector<sys::Fd> logs;
    std::vector<Agent> agents;
    agents.reserve(hosts.size());
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (hosts[i].dropped) continue;
        // The host's line gives its workers, else --jobs, else it has one per processor.
        const uint64_t workers = hosts[i].slots != 0 ? hosts[i].slots : options.jobs;
        const std::string command =
            shell_quoted(remote_command()) + " --serve-ship " + std::to_string(workers) + " " +
            std::to_string(options.compress) + (options.database ? " facts" : " sha256");
        int error = 0;
        logs.push_back(sys::open_at(
            tmp.fd(), ssh_log_name(hosts[i].address), O_WRONLY | O_CREAT | O_APPEND, error, 0600));
        std::string spare = "agent.";
        spare += std::to_string(i);
        agents.push_back({batch.folder_fd(),
                          batch.store().fd(),
                          static_cast<int>(options.compress),
                          {"/bin/sh", "-c", on_host(hosts, i, tmp, command)},
                          logs.back().get(),
                          batch.store().temporary_fd(),
                          spare});
        const Host* host = &hosts[i];
        const Agent* agent = &agents.back();
        Remote remote;
        remote.name = host->login;
        remote.last_words = [&tmp, host] { return last_words(tmp, *host); };
        remote.run = [agent](int jobs, int results) { run_agent(*agent, jobs, results); };
        remotes.push_back(std::move(remote));
    }
    std::size_t lost = 0;
    {
        Pool pool(std::move(remotes), kHostDepth, kAhead, options.host_timeout);
        drive(batch, pool, wake);
        lost = pool.dropped();
    }
    if (batch.stopped() == Stop::reports_full) batch.count_rest();
    return batch.end(", " + std::to_string(lost) + (lost == 1 ? " host" : " hosts") + " lost");
}

}  // namespace vorn::batch
