// The batch over ssh hosts. GNU parallel takes a stream of chunks on its standard input
// (--pipe, one chunk a job: -N1 and an end marker of this run), sends each over one ssh
// connection to `vorn-batch --serve`, and leaves each job's reply stream in a file of its own
// (--files), whose name it prints when the job ends. The controller puts the reports in place as
// each file comes; the images of a chunk that did not come back whole go out again in the next
// round, to the hosts that have not failed.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "batch/controller.hpp"
#include "batch/stream.hpp"

namespace vorn::batch {
namespace {

namespace st = stream;

// Reads a file or a pipe in large pieces.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}
    // Fills all of data or returns false, at the end of input and on a read error alike, with data
    // then possibly filled in part. A signal does not end it: EINTR reads again.
    bool read(void* data, std::size_t size) {
        char* p = static_cast<char*>(data);
        while (size > 0) {
            if (pos_ == end_) {
                const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                pos_ = 0;
                end_ = static_cast<std::size_t>(n);
            }
            const std::size_t take = std::min(size, end_ - pos_);
            std::memcpy(p, buffer_ + pos_, take);
            pos_ += take;
            p += take;
            size -= take;
        }
        return true;
    }
    bool u8(unsigned char& v) { return read(&v, 1); }
    bool u32(uint32_t& v) {
        unsigned char b[4];
        if (!read(b, 4)) return false;
        v = static_cast<uint32_t>(st::get(b, 4));
        return true;
    }
    bool u64(uint64_t& v) {
        unsigned char b[8];
        if (!read(b, 8)) return false;
        v = st::get(b, 8);
        return true;
    }
    bool text(std::string& s, uint32_t limit) {
        uint32_t n = 0;
        // The limit is tested before the resize, so a damaged length cannot ask for gigabytes.
        if (!u32(n) || n > limit) return false;
        s.resize(n);
        return read(s.data(), n);
    }
    // Copies `size` bytes to `out`; false when the input ends first or `out` fails (`out_error`).
    bool copy(int out, uint64_t size, int& out_error) {
        // What is buffered first; then, from a file to a file, the kernel copies the rest
        // without bringing it through this process (a report is megabytes of text).
        if (out >= 0 && out_error == 0 && size > end_ - pos_) {
            // The buffered bytes come earlier in the stream than the descriptor's offset, so they
            // have to go out before the kernel copies on from there. With 100 bytes buffered and a
            // size of 1000, 100 are written here and copy_file_range is asked for 900.
            const std::size_t buffered = end_ - pos_;
            if (!write_fully(out, buffer_ + pos_, buffered)) out_error = errno;
            pos_ = end_;
            size -= buffered;
            while (size > 0 && out_error == 0) {
                const ssize_t n =
                    copy_file_range(fd_, nullptr, out, nullptr, static_cast<std::size_t>(size), 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;  // a pipe, another file system, the end: read below
                size -= static_cast<uint64_t>(n);
            }
        }
        // copy_file_range with null offsets moves both file positions, so reading goes on exactly
        // where it stopped. With out_error set the bytes are still read and dropped: the input
        // then stands at the next record, and the result is true, with the failure only in
        // out_error.
        char piece[1 << 16];
        while (size > 0) {
            const std::size_t take =
                static_cast<std::size_t>(std::min<uint64_t>(size, sizeof piece));
            if (!read(piece, take)) return false;
            if (out_error == 0 && !write_fully(out, piece, take)) out_error = errno;
            size -= take;
        }
        return true;
    }

private:
    int fd_;
    char buffer_[1 << 16];
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// The handler only stores the number; serve looks at it between records and between waits, so that
// it returns normally and the private folder is removed.
volatile sig_atomic_t serve_caught = 0;
void on_serve_signal(int signo) { serve_caught = signo; }

// A private folder (mode 0700) that is removed with everything in it, on every path.
class PrivateFolder {
public:
    PrivateFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vorn-batch.XXXXXX";
        // mkdtemp writes the chosen name over the X's in pattern. On failure fd_ stays -1, and
        // callers test fd() for that.
        if (mkdtemp(pattern.data()) == nullptr) return;
        path_ = pattern;
        fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    // fdopendir takes over its descriptor, hence the duplicate: fd_ is still needed for unlinkat.
    // Names are gathered first so that nothing is deleted while the folder is being read. The
    // folder has to hold plain files only, since unlinkat without AT_REMOVEDIR leaves a subfolder
    // and rmdir then fails.
    ~PrivateFolder() {
        if (fd_ < 0) return;
        if (DIR* dir = fdopendir(dup(fd_))) {
            rewinddir(dir);  // the duplicate shares the offset of every earlier listing
            std::vector<std::string> names;
            while (const dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            closedir(dir);
            for (const std::string& name : names) unlinkat(fd_, name.c_str(), 0);
        }
        close(fd_);
        rmdir(path_.c_str());
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

std::string image_name(uint32_t index) { return "i" + std::to_string(index); }
std::string report_name(uint32_t index) { return "r" + std::to_string(index); }

// The host's side: the chunk to the private folder, the workers over it, the reports back.
int serve(PrivateFolder& folder) {
    // The whole chunk is read before a worker starts. On a full run each image gets one reply
    // record: N with a reason, or R with the code, size, report bytes and message. Returning 1
    // makes the job fail in GNU parallel's log, which is how the controller learns that the host
    // failed.
    Reader in(0);
    char magic[8];
    uint32_t chunk = 0;
    if (!in.read(magic, 8) || std::memcmp(magic, st::kRequestMagic, 8) != 0 || !in.u32(chunk)) {
        say("--serve: not a chunk stream on standard input");
        return 1;
    }
    std::string reply(st::kReplyMagic, 8);
    st::put32(reply, chunk);
    std::vector<uint32_t> images;
    for (;;) {
        unsigned char tag = 0;
        uint32_t index = 0;
        if (!in.u8(tag) || serve_caught != 0) return 1;
        if (tag == 'E') break;
        if (!in.u32(index)) return 1;
        if (tag == 'X') {
            std::string why;
            if (!in.text(why, 1 << 16)) return 1;
            reply += 'N';
            st::put32(reply, index);
            st::put32(reply, static_cast<uint32_t>(why.size()));
            reply += why;
            continue;
        }
        uint64_t size = 0;
        if (tag != 'I' || !in.u64(size) || size > st::kMaxImage) return 1;
        const int fd = openat(
            folder.fd(), image_name(index).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        int error = fd < 0 ? errno : 0;
        // copy runs even when the file could not be made, because the image's bytes must be
        // consumed to reach the next tag. A stream cut short fails the chunk; a local error costs
        // this image alone.
        const bool whole = in.copy(fd, size, error);
        if (fd >= 0 && close(fd) != 0 && error == 0) error = errno;
        if (!whole) return 1;
        if (error != 0) {
            unlinkat(folder.fd(), image_name(index).c_str(), 0);
            const std::string why = "cannot keep the image on the host: " + reason(error);
            reply += 'N';
            st::put32(reply, index);
            st::put32(reply, static_cast<uint32_t>(why.size()));
            reply += why;
            continue;
        }
        images.push_back(index);
    }
    if (!write_fully(1, reply.data(), reply.size())) return 1;

    bool out_failed = false;
    {
        Pool pool(folder.fd(), folder.fd(), 1, {});
        std::size_t next = 0;
        // The pool counts by position in images, which leaves out the images refused at intake;
        // the reply needs the chunk's own index. With image 1 refused out of 0, 1 and 2, pool item
        // 1 is index 2.
        const auto done = [&](std::size_t i, Result&& result) {
            const uint32_t index = images[i];
            std::string head;
            if (result.made) {
                head += 'R';
                st::put32(head, index);
                st::put32(head, static_cast<uint32_t>(result.code));
                st::put64(head, result.size);
            } else {
                head += 'N';
                st::put32(head, index);
                st::put32(head, static_cast<uint32_t>(result.message.size()));
                head += result.message;
            }
            // The head already promises result.size bytes, so a report that turns out short cannot
            // be taken back and fails the chunk; one that is longer is cut to the promised size by
            // take.
            bool ok = write_fully(1, head.data(), head.size());
            if (ok && result.made) {
                const int fd =
                    openat(folder.fd(), report_name(index).c_str(), O_RDONLY | O_CLOEXEC);
                char piece[1 << 16];
                uint64_t left = result.size;
                while (ok && left > 0) {
                    const ssize_t n = fd < 0 ? -1 : read(fd, piece, sizeof piece);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) {
                        ok = false;  // the stream cannot be kept whole: the chunk fails
                        break;
                    }
                    const auto take = static_cast<std::size_t>(
                        std::min<uint64_t>(left, static_cast<uint64_t>(n)));
                    ok = write_fully(1, piece, take);
                    left -= take;
                }
                if (fd >= 0) close(fd);
                std::string tail;
                st::put32(tail, static_cast<uint32_t>(result.message.size()));
                tail += result.message;
                ok = ok && write_fully(1, tail.data(), tail.size());
            }
            // Both files go once the record is dealt with, so the folder shrinks as the chunk goes
            // on.
            unlinkat(folder.fd(), report_name(index).c_str(), 0);
            unlinkat(folder.fd(), image_name(index).c_str(), 0);
            if (!ok) out_failed = true;
        };
        while (!out_failed && serve_caught == 0) {
            while (next < images.size() && pool.has_free()) {
                pool.give(next, {image_name(images[next]), report_name(images[next])});
                ++next;
            }
            if (pool.busy() == 0) break;
            pool.wait(-1, -1, done);
        }
    }
    if (out_failed || serve_caught != 0) return 1;
    // Exit 0 needs the closing E written; otherwise the job counts as failed.
    return write_fully(1, "E", 1) ? 0 : 1;
}

struct Host {
    std::string line;    // as in the hosts file
    std::string login;   // as GNU parallel names it in its job log: the line without "N/"
    uint64_t slots = 1;  // the jobs it takes at once: N of "N/login", else --jobs or 1
    // Once set it stays for the run: later rounds leave the host out.
    bool failed = false;
    uint64_t failures = 0;
};

std::vector<Host> read_hosts(const std::string& file) {
    std::vector<Host> hosts;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened looks like an empty one, and run_hosts reports that it found no
    // host.
    if (fd < 0) return hosts;
    std::string text;
    char piece[4096];
    for (ssize_t n; (n = read(fd, piece, sizeof piece)) > 0;)
        text.append(piece, static_cast<std::size_t>(n));
    close(fd);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        line = line.substr(first);
        Host host;
        host.line = line;
        host.login = line;
        const std::size_t slash = line.find('/');
        // Only digits before the first slash count as N: "8/user@host" gives 8 slots and the login
        // "user@host", while a line with other text before its slash is a login as a whole.
        // "0/host" is raised to one slot.
        if (slash != std::string::npos && slash > 0 &&
            line.find_first_not_of("0123456789") == slash) {
            host.login = line.substr(slash + 1);
            host.slots = std::max<uint64_t>(1, std::strtoull(line.c_str(), nullptr, 10));
        }
        hosts.push_back(host);
    }
    return hosts;
}

bool find_program(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The test is <= so that a trailing colon gives its last, empty entry; an empty entry means
    // the current folder, as in a shell. "/bin:" tries /bin and then ".".
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

std::string shell_quoted(const std::string& s) {
    std::string q = "'";
    // A quote cannot be escaped inside single quotes, so it closes them, adds an escaped quote and
    // opens them again: it's becomes 'it'\''s'.
    for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Starts `argv` with its standard streams on the given descriptors (-1: /dev/null).
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err,
            const std::vector<std::string>& env = {}) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int null = open("/dev/null", O_RDWR);
    // dup2 gives copies without close-on-exec, so the program keeps 0, 1 and 2 while the O_CLOEXEC
    // originals close at the exec.
    dup2(in >= 0 ? in : null, 0);
    dup2(out >= 0 ? out : null, 1);
    dup2(err >= 0 ? err : null, 2);
    // An ignored signal stays ignored across exec, so the defaults are set back; otherwise the
    // program might not die of a broken pipe or a SIGTERM.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when exec failed; 127 is the shell's code for a command not found. _exit leaves
    // the parent's exit handlers and buffered output alone.
    _exit(127);
}

// Gives the raw status, which is 0 only for a normal exit with code 0, or -1 when waiting fails.
int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

std::string read_all(int dir_fd, const std::string& name) {
    std::string text;
    const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char piece[4096];
    for (ssize_t n; (n = read(fd, piece, sizeof piece)) > 0;)
        text.append(piece, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

const std::string& remote_command() {
    static const std::string command = [] {
        const char* remote = std::getenv("VORN_BATCH_REMOTE");
        return std::string(remote != nullptr && *remote != '\0' ? remote : kName);
    }();
    return command;
}

// Every host must answer --version as this program does.
bool check_versions(const std::vector<Host>& hosts, const PrivateFolder& tmp) {
    // All the logins start before the first is waited for, so the check takes about as long as the
    // slowest host.
    std::vector<pid_t> pids;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const std::string out = tmp.path() + "/version." + std::to_string(i);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Through ssh itself, as GNU parallel would log in: a start of GNU parallel costs a
        // second of the controller's processor, more than the whole batch of a small folder.
        const std::string command = shell_quoted(remote_command()) + " --version";
        std::string shell;
        if (hosts[i].login == ":") {
            shell = command;  // this machine, in GNU parallel's terms
        } else if (hosts[i].login.find(' ') != std::string::npos) {
            // Two shells read the command, the local sh and the host's, so it is quoted twice: its
            // first word for the host, the whole of it for sh.
            shell = hosts[i].login + " " + shell_quoted(command);  // "SSH-COMMAND LOGIN"
        } else {
            const char* ssh = std::getenv("PARALLEL_SSH");
            shell = std::string(ssh != nullptr && *ssh != '\0' ? ssh : "ssh") + " " +
                    shell_quoted(hosts[i].login) + " " + shell_quoted(command);
        }
        // Both streams go to one file, so that an ssh error turns up in the message.
        pids.push_back(spawn({"/bin/sh", "-c", shell}, -1, fd, fd));
        if (fd >= 0) close(fd);
    }
    const std::string want = std::string(kName) + " " VORN_VERSION "\n";
    bool all = true;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const int status = wait_for(pids[i]);
        std::string said = read_all(tmp.fd(), "version." + std::to_string(i));
        if (status == 0 && said == want) continue;
        while (!said.empty() && said.back() == '\n') said.pop_back();
        say(escaped(hosts[i].login) + ": cannot run " + remote_command() + " " VORN_VERSION ": " +
            (said.empty() ? "no answer" : escaped(said)));
        all = false;
    }
    return all;
}

struct Chunk {
    std::vector<std::size_t> images;  // indexes into the batch's images
    uint64_t bytes = 0;
};

std::vector<Chunk> make_chunks(const std::vector<std::size_t>& todo,
                               const std::vector<Image>& images, const Options& options) {
    std::vector<Chunk> chunks;
    for (const std::size_t index : todo) {
        if (chunks.empty() || chunks.back().images.size() >= options.chunk_images ||
            (chunks.back().bytes + images[index].size > options.chunk_bytes &&
             !chunks.back().images.empty())) {
            chunks.emplace_back();
        }
        chunks.back().images.push_back(index);
        chunks.back().bytes += images[index].size;
    }
    return chunks;
}

// The feeder: every chunk of the round, each followed by the marker, to GNU parallel.
[[noreturn]] void feed(int out, int folder_fd, const std::vector<Chunk>& chunks,
                       const std::vector<Image>& images, const std::string& marker) {
    // Runs in a forked child, so it leaves by _exit alone. A closed pipe has to show as a failed
    // write and not as a signal. A Ctrl-C is left to the controller, which stops this process with
    // SIGTERM, so that one needs its default action.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_DFL);
    std::vector<char> bytes;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        std::string head(st::kRequestMagic, 8);
        // The chunk number is its place in this round's list; the host echoes it, and failed_jobs
        // gets the same number from GNU parallel's job sequence.
        st::put32(head, static_cast<uint32_t>(c));
        if (!write_fully(out, head.data(), head.size())) _exit(1);
        for (std::size_t i = 0; i < chunks[c].images.size(); ++i) {
            const Image& image = images[chunks[c].images[i]];
            // An image that cannot be sent goes as an X record, which the host turns into an N
            // reply, so that it gets an outcome and is not tried again.
            std::string why;
            const int fd = openat(folder_fd,
                                  image.path.c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            struct stat info {};
            if (fd < 0) {
                why = "cannot open the image: " + reason(errno);
            } else if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
                why = "the image is no longer a regular file";
            } else {
                // Read whole before a byte is sent: the record carries its length in front, and
                // the marker search needs all the bytes. A file that shrank since fstat is sent
                // with the length really read, so record and data agree.
                bytes.resize(static_cast<std::size_t>(info.st_size));
                std::size_t got = 0;
                while (got < bytes.size()) {
                    const ssize_t n =
                        pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    got += static_cast<std::size_t>(n);
                }
                bytes.resize(got);
                // The marker ends the chunk for GNU parallel: it is of this run and random,
                // so no image holds it unless it was made to; such an image is not sent.
                if (std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end()) !=
                    bytes.end()) {
                    why = "the image holds the end marker of the stream";
                }
            }
            if (fd >= 0) close(fd);
            std::string record;
            if (why.empty()) {
                record += 'I';
                st::put32(record, static_cast<uint32_t>(i));
                st::put64(record, bytes.size());
                if (!write_fully(out, record.data(), record.size()) ||
                    !write_fully(out, bytes.data(), bytes.size())) {
                    _exit(1);
                }
            } else {
                record += 'X';
                st::put32(record, static_cast<uint32_t>(i));
                st::put32(record, static_cast<uint32_t>(why.size()));
                record += why;
                if (!write_fully(out, record.data(), record.size())) _exit(1);
            }
        }
        // serve stops at the E, so the marker behind it is for GNU parallel only, to cut the
        // stream there.
        const std::string end = "E" + marker;
        if (!write_fully(out, end.data(), end.size())) _exit(1);
    }
    _exit(0);
}

std::string random_marker() {
    unsigned char raw[24] = {};
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        read_fully(fd, raw, sizeof raw);
        close(fd);
    }
    // The 24 bytes become 48 hex digits, which makes the marker 65 bytes with its 16-byte prefix
    // and the closing newline.
    std::string marker = "\nVORN-BATCH-END-";
    for (const unsigned char b : raw) {
        static constexpr char kHex[] = "0123456789abcdef";
        marker += kHex[b >> 4];
        marker += kHex[b & 15];
    }
    return marker + "\n";
}

// Tracks one round: landed_ has a flag for each image of each chunk, and an image counts as landed
// with either outcome, a report or a reason. chunks_ is held by reference and has to outlive the
// round.
class Round {
public:
    Round(Batch& batch, const std::vector<Chunk>& chunks)
        : batch_(batch), chunks_(chunks), landed_(chunks.size()) {
        for (std::size_t c = 0; c < chunks.size(); ++c)
            landed_[c].assign(chunks[c].images.size(), false);
    }

    // Puts in place every whole record of a reply file.
    void take(int dir_fd, const std::string& name) {
        const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        Reader in(fd);
        char magic[8];
        uint32_t chunk = 0;
        if (in.read(magic, 8) && std::memcmp(magic, st::kReplyMagic, 8) == 0 && in.u32(chunk) &&
            chunk < chunks_.size()) {
            records(in, chunk);
        }
        close(fd);
        // A reply file is used once: with it gone, the sweep at the end of the round meets only
        // those not handled before.
        unlinkat(dir_fd, name.c_str(), 0);
    }

    // The images of the round without an outcome.
    std::vector<std::size_t> missing(std::vector<bool>& chunk_missed) const {
        std::vector<std::size_t> left;
        chunk_missed.assign(chunks_.size(), false);
        for (std::size_t c = 0; c < chunks_.size(); ++c) {
            for (std::size_t i = 0; i < chunks_[c].images.size(); ++i) {
                if (landed_[c][i]) continue;
                left.push_back(chunks_[c].images[i]);
                chunk_missed[c] = true;
            }
        }
        return left;
    }

    uint64_t landed() const { return count_; }

private:
    // Stops at the first record that is cut or does not fit, and keeps what came before it. The
    // landed flag also refuses a second record for an image, so finish_image runs at most once for
    // it here.
    void records(Reader& in, uint32_t chunk) {
        Store& store = batch_.store();
        for (;;) {
            unsigned char tag = 0;
            uint32_t index = 0;
            if (!in.u8(tag) || tag == 'E' || !in.u32(index) || index >= landed_[chunk].size() ||
                landed_[chunk][index]) {
                return;
            }
            const std::size_t image = chunks_[chunk].images[index];
            Result result;
            if (tag == 'N') {
                if (!in.text(result.message, 1 << 16)) return;
            } else if (tag == 'R') {
                uint32_t code = 0;
                uint64_t size = 0;
                if (!in.u32(code) || !in.u64(size)) return;
                std::string why;
                const std::string temporary = store.temporary(batch_.images()[image], why);
                const int fd = temporary.empty() ? -1
                                                 : openat(store.fd(),
                                                          temporary.c_str(),
                                                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                                          0644);
                // No descriptor and no reason means openat failed, with errno telling why. With a
                // reason already there, error starts at 0; copy then fails to write to -1 but
                // drains the report, and why is looked at before error below.
                int error = fd < 0 && why.empty() ? errno : 0;
                const bool whole = in.copy(fd, size, error);
                if (fd >= 0 && close(fd) != 0 && error == 0) error = errno;
                std::string message;
                // The message follows the report, so reading it in full also shows that the report
                // came whole. Publishing waits for this and for a good close, so a half report is
                // not put in place.
                if (!whole || !in.text(message, 1 << 20)) {
                    store.forget(temporary);
                    return;  // cut: the image goes out again
                }
                if (!why.empty()) {
                    result.message = why;
                } else if (error != 0) {
                    result.message = "cannot write the report: " + reason(error);
                    result.error = error;
                } else if (!store.publish(batch_.images()[image], temporary)) {
                    result.error = errno;
                    result.message = "cannot put the report in place: " + reason(result.error);
                } else {
                    result.made = true;
                    result.code = static_cast<int>(code);
                    result.size = size;
                    result.message = message;
                }
                if (!result.made) store.forget(temporary);
            } else {
                return;
            }
            landed_[chunk][index] = true;
            ++count_;
            batch_.finish_image(image, std::move(result));
        }
    }

    Batch& batch_;
    const std::vector<Chunk>& chunks_;
    std::vector<std::vector<bool>> landed_;
    uint64_t count_ = 0;
};

// The chunk numbers of the round whose job failed, with the login it failed on.
std::map<std::size_t, std::string> failed_jobs(const std::string& log) {
    // Columns 0, 1, 6 and 7 of a job log row are the sequence, host, exit value and signal.
    // Sequences count from 1, so sequence 1 is chunk 0.
    std::map<std::size_t, std::string> failed;
    std::size_t start = log.find('\n');  // past the header
    while (start != std::string::npos && start + 1 < log.size()) {
        const std::size_t end = log.find('\n', start + 1);
        const std::string line = log.substr(start + 1, end - start - 1);
        start = end;
        std::vector<std::string> fields;
        std::size_t p = 0;
        for (int i = 0; i < 8; ++i) {
            const std::size_t tab = line.find('\t', p);
            if (tab == std::string::npos) break;
            fields.push_back(line.substr(p, tab - p));
            p = tab + 1;
        }
        // Eight fields, each closed by a tab, are needed, so a row still being written is passed
        // over until a later read.
        if (fields.size() < 8) continue;
        const std::size_t seq = std::strtoul(fields[0].c_str(), nullptr, 10);
        if (seq == 0) continue;
        if (fields[6] != "0" || fields[7] != "0") failed[seq - 1] = fields[1];
    }
    return failed;
}

}  // namespace

int serve_chunk() {
    struct sigaction action {};
    // sa_flags is 0, so there is no SA_RESTART and a blocked call can come back with EINTR.
    // Handling these signals, and ignoring SIGPIPE, keeps the process alive long enough for the
    // folder's destructor to run.
    action.sa_handler = on_serve_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    PrivateFolder folder;
    if (folder.fd() < 0) {
        say("--serve: cannot make a private folder: " + reason(errno));
        return 1;
    }
    return serve(folder);
}

int run_hosts(const Options& options_given) {
    Options options = options_given;
    // Smaller chunks spread a small batch over more hosts (tests, slow links).
    if (const char* count = std::getenv("VORN_BATCH_CHUNK_IMAGES")) {
        const unsigned long n = std::strtoul(count, nullptr, 10);
        if (n > 0) options.chunk_images = n;
    }
    std::vector<Host> hosts = read_hosts(options.hosts);
    if (hosts.empty()) {
        say("no host in " + escaped(options.hosts));
        return 2;
    }
    // The fallback of 4 only serves to size chunks: GNU parallel gets the host's line as it stands
    // and settles the job count itself.
    for (Host& host : hosts) {
        // Without "N/", GNU parallel runs --jobs, or as many jobs as the host has cores.
        if (host.login == host.line) host.slots = options.jobs != 0 ? options.jobs : 4;
    }
    if (!find_program("parallel")) {
        say("--hosts needs GNU parallel (package parallel)");
        return 2;
    }
    const int wake = Interrupts::install();
    PrivateFolder tmp;
    if (tmp.fd() < 0) {
        say("cannot make a private folder: " + reason(errno));
        return 2;
    }
    set_message_fd(options.message_fd);
    if (!check_versions(hosts, tmp)) {
        say("every host of " + escaped(options.hosts) + " must run " + kName + " " VORN_VERSION);
        return 2;
    }
    Batch batch(options);
    if (!batch.begin()) return 2;

    std::vector<std::size_t> pending = batch.todo();
    uint64_t retried = 0;
    const std::string marker = random_marker();
    // Each pass is one round: the hosts that have not failed get the pending images, and what came
    // back without an outcome is pending for the next.
    while (!pending.empty() && Interrupts::caught_signal() == 0 && !batch.disk_full()) {
        std::string logins;
        for (const Host& host : hosts) {
            if (!host.failed) logins += host.line + "\n";
        }
        if (logins.empty()) break;
        // A job costs an ssh session and a start of GNU parallel's wrapper on the host, tens
        // of milliseconds: chunks as large as allowed, yet two a job slot at least, so that
        // the last ones do not wait on one host.
        uint64_t slots = 0;
        uint64_t bytes = 0;
        // At least one host is left here and each has one slot or more, so the divisions below are
        // by 2 or more.
        for (const Host& host : hosts) {
            if (!host.failed) slots += host.slots;
        }
        for (const std::size_t index : pending) bytes += batch.images()[index].size;
        Options sized = options;
        // Rounded up: 100 images over 8 slots give (100 + 15) / 16 = 7 images a chunk, hence 15
        // chunks, unless chunk_images is smaller or the byte limit cuts sooner.
        sized.chunk_images = static_cast<std::size_t>(std::clamp<uint64_t>(
            (pending.size() + 2 * slots - 1) / (2 * slots), 1, options.chunk_images));
        sized.chunk_bytes = std::clamp<uint64_t>(bytes / (2 * slots) + 1, 1, options.chunk_bytes);
        const std::vector<Chunk> chunks = make_chunks(pending, batch.images(), sized);
        // --block has to hold the largest chunk whole. 32 bytes an image and 64 a chunk cover the
        // tags, numbers and magic; the last MiB leaves room for files that grew and for refusal
        // texts.
        uint64_t block = 0;
        for (const Chunk& chunk : chunks) {
            block = std::max(block, chunk.bytes + 32 * chunk.images.size() + 64);
        }
        block += marker.size() + (uint64_t{1} << 20);
        const int logins_fd =
            openat(tmp.fd(), "hosts", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        write_fully(logins_fd, logins.data(), logins.size());
        close(logins_fd);
        // Chunk numbers start at 0 again each round, so a failed row left from the last round
        // would blame a new chunk.
        unlinkat(tmp.fd(), "joblog", 0);

        int to_parallel[2];
        int from_parallel[2];
        // Close-on-exec keeps stray copies of the pipe ends out of GNU parallel; a write end left
        // open there would hold back the end of its own input.
        if (pipe2(to_parallel, O_CLOEXEC) != 0 || pipe2(from_parallel, O_CLOEXEC) != 0) {
            say("cannot start GNU parallel: " + reason(errno));
            break;
        }
        // --controlmaster: one ssh connection to each host, each job a session on it; a login
        // costs a key exchange, a session on a live connection almost nothing.
        std::vector<std::string> argv = {"parallel",
                                         "--will-cite",
                                         "--controlmaster",
                                         "--pipe",
                                         "-N1",
                                         "--recend",
                                         marker,
                                         "--block",
                                         std::to_string(block),
                                         "--files",
                                         "--joblog",
                                         tmp.path() + "/joblog",
                                         "--sshloginfile",
                                         tmp.path() + "/hosts"};
        if (options.jobs != 0) {
            argv.push_back("--jobs");
            argv.push_back(std::to_string(options.jobs));
        }
        argv.push_back(shell_quoted(remote_command()) + " --serve");
        const int err_fd =
            openat(tmp.fd(), "parallel.err", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        // With TMPDIR set to the private folder, the --files replies are written there, where
        // round.take and the later sweep look and where the destructor removes them.
        const pid_t parallel =
            spawn(argv, to_parallel[0], from_parallel[1], err_fd, {"TMPDIR=" + tmp.path()});
        close(err_fd);
        close(to_parallel[0]);
        close(from_parallel[1]);
        // Feeding from a second process lets this one read replies meanwhile; in one process both
        // pipes could fill and each side wait for the other.
        const pid_t feeder = fork();
        if (feeder == 0) {
            close(from_parallel[0]);
            feed(to_parallel[1], batch.folder_fd(), chunks, batch.images(), marker);
        }
        // The feeder now holds the only write end, so its exit is the end of input for GNU
        // parallel. For the same reason from_parallel[1] was closed above: the loop sees the end
        // once GNU parallel is gone.
        close(to_parallel[1]);

        Round round(batch, chunks);
        std::string names;
        bool stopped = false;
        bool draining = false;
        for (;;) {
            if ((Interrupts::caught_signal() != 0 || batch.disk_full()) && !stopped) {
                // Nothing more goes out: the jobs running end with their ssh connections.
                stopped = true;
                kill(feeder, SIGTERM);
                kill(parallel, SIGTERM);
                // After one SIGTERM GNU parallel waits for its running jobs; the second makes it
                // end them.
                kill(parallel, SIGTERM);
            }
            if (!draining && !stopped && !failed_jobs(read_all(tmp.fd(), "joblog")).empty()) {
                // A host failed: GNU parallel would go on handing it chunks. It starts no more
                // jobs (one SIGTERM), the running ones finish, and the next round goes without it.
                draining = true;
                kill(feeder, SIGTERM);
                kill(parallel, SIGTERM);
            }
            pollfd fds[2] = {{from_parallel[0], POLLIN, 0}, {wake, POLLIN, 0}};
            // The 100 ms limit brings the loop round when nothing arrives, so that the job log is
            // looked at and the progress line stays fresh.
            if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
            if (fds[1].revents != 0) {
                char drain[64];
                // Empties the wake descriptor, or poll would go on returning at once; this relies
                // on the descriptor being non-blocking.
                while (read(wake, drain, sizeof drain) > 0) {
                }
            }
            if (fds[0].revents != 0) {
                char piece[4096];
                const ssize_t n = read(from_parallel[0], piece, sizeof piece);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                names.append(piece, static_cast<std::size_t>(n));
                // A read can end in the middle of a name; the tail waits in names for the rest of
                // its line.
                for (std::size_t nl; (nl = names.find('\n')) != std::string::npos;) {
                    const std::string path = names.substr(0, nl);
                    names.erase(0, nl + 1);
                    const std::size_t slash = path.rfind('/');
                    // Once stopped by a signal the replies are left alone, but a stop for a full
                    // disk still takes them.
                    if (!stopped || Interrupts::caught_signal() == 0) {
                        round.take(tmp.fd(),
                                   slash == std::string::npos ? path : path.substr(slash + 1));
                    }
                }
            }
            batch.progress(false);
        }
        close(from_parallel[0]);
        // The feeder may still be writing or already gone; it is not reaped until the wait below,
        // so its pid cannot belong to another process. Both waits come before the job log and the
        // reply files are read for the last time.
        kill(feeder, SIGTERM);
        wait_for(feeder);
        wait_for(parallel);
        if (Interrupts::caught_signal() != 0) break;
        // The reply files of failed jobs too: whatever came back whole counts.
        if (DIR* dir = fdopendir(dup(tmp.fd()))) {
            rewinddir(dir);  // the duplicate shares the offset of the last listing
            std::vector<std::string> replies;
            while (const dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".par") == 0)
                    replies.push_back(name);
            }
            closedir(dir);
            for (const std::string& name : replies) round.take(tmp.fd(), name);
        }
        std::vector<bool> missed;
        pending = round.missing(missed);
        // A chunk whose job failed goes out again with the chunks not started.
        const std::map<std::size_t, std::string> failed = failed_jobs(read_all(tmp.fd(), "joblog"));
        for (const auto& [chunk, login] : failed) {
            // A job can fail after all its records came back; such a chunk is not counted as
            // retried and does not mark its host as failed.
            if (chunk >= missed.size() || !missed[chunk]) continue;
            ++retried;
            for (Host& host : hosts) {
                if (host.login == login) {
                    host.failed = true;
                    ++host.failures;
                }
            }
        }
        // No outcome and no failed job means the next round would be the same again, without end.
        if (!pending.empty() && round.landed() == 0 && failed.empty()) {
            say("the hosts made no report in a whole round; stopping");
            break;
        }
    }
    // After a signal the rest stays without an outcome; otherwise each pending image gets one,
    // unless the disk is full.
    if (Interrupts::caught_signal() == 0) {
        for (const std::size_t index : pending) {
            if (batch.disk_full()) break;
            Result result;
            result.message = "no host could make it";
            batch.finish_image(index, std::move(result));
        }
    }
    // What GNU parallel and ssh said stays unshown on a run where every host did its part.
    bool lost_host = false;
    for (const Host& host : hosts) lost_host = lost_host || host.failed;
    if (lost_host || !pending.empty()) {
        const std::string said = read_all(tmp.fd(), "parallel.err");
        if (!said.empty()) {
            clear_progress();
            write_fully(options.message_fd, said.data(), said.size());
        }
    }
    // With two failures on alpha and one on beta this ends as ", 3 chunks retried (2 failed on
    // alpha, 1 failed on beta)".
    std::string more = ", " + std::to_string(retried) + " chunks retried";
    std::string where;
    for (const Host& host : hosts) {
        if (host.failures == 0) continue;
        where += (where.empty() ? "" : ", ") + std::to_string(host.failures) + " failed on " +
                 escaped(host.login);
    }
    if (!where.empty()) more += " (" + where + ")";
    return batch.end(Interrupts::caught_signal(), more);
}

}  // namespace vorn::batch
