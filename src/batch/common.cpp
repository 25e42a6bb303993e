// The small system helpers of vorn-batch: whole writes and reads, folders, messages.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>

#include <cerrno>
#include <cstring>

#include "batch/batch.hpp"

namespace vorn::batch {
namespace {

int message_fd = 2;
bool progress_shown = false;
// Monotonic time is not negative, so -1000 puts a first call well past the 100 ms spacing in
// show_progress; say uses the same value to reset it.
int64_t progress_last_ms = -1000;

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// written_ grows only after the whole block went out; a block that fails partway throws from fail
// and leaves the count as it was.
void FileSink::write(const char* data, std::size_t size) {
    if (!write_fully(fd_, data, size)) fail(errno);
    written_ += size;
}

void FileSink::fail(int error) {
    error_ = error;
    throw WriteError{std::strerror(error)};
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                // Control bytes would break the one-line form of a message or drive the terminal:
                // ESC comes out as \x1b. Bytes from 0x80 up pass unchanged, so UTF-8 names stay
                // readable.
                if (byte < 0x20 || byte == 0x7f) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\x";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 15];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

void set_message_fd(int fd) { message_fd = fd; }

void clear_progress() {
    if (!progress_shown) return;
    write_fully(message_fd, "\r\033[K", 4);
    progress_shown = false;
}

void say(const std::string& text) {
    clear_progress();
    const std::string line = std::string(kName) + ": " + text + "\n";
    write_fully(message_fd, line.data(), line.size());
    progress_last_ms = -1000;  // the line comes back at once
}

void show_progress(const std::string& text, bool force) {
    // Asked once, at the first call, and kept: set_message_fd has to come before that call, or the
    // answer is about the old descriptor.
    static const bool terminal = isatty(message_fd) == 1;
    if (!terminal) return;
    const int64_t now = now_ms();
    if (!force && now - progress_last_ms < 100) return;
    progress_last_ms = now;
    const std::string line = "\r" + text + "\033[K";
    write_fully(message_fd, line.data(), line.size());
    progress_shown = true;
}

bool write_fully(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // A zero return sets no errno, so EIO gives callers that read errno something to report,
        // and the loop cannot spin.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_fully(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of input and a read error both return false; errno 0 marks the first.
            if (n == 0) errno = 0;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string reason(int error) { return std::strerror(error); }

bool make_parents(int root_fd, const std::string& path) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (folder.empty()) continue;  // the root of an absolute path
        // EEXIST also covers a plain file of that name; a deeper step then fails with ENOTDIR, and
        // make_folder checks the last component itself.
        if (mkdirat(root_fd, folder.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool make_folder(const std::string& path) {
    // The added slash makes make_parents create the last component too: "a/b" becomes "a/b/",
    // which makes "a" and then "a/b". An absolute path ignores the descriptor, so -1 will do
    // there.
    const std::string with_slash = path.empty() || path.back() != '/' ? path + "/" : path;
    return make_parents(with_slash[0] == '/' ? -1 : AT_FDCWD, with_slash) && [&] {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) return false;
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
        return true;
    }();
}

unsigned affinity_count() {
#ifdef __linux__
    // Counts the CPUs this process may run on, which taskset or a container's cpuset can hold
    // below the number online. If the call fails, the online count stands in.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace vorn::batch
