/*
 * Keeps the outcome of each image in a report folder, so that a later run can skip work whose
 * report still stands. The constructor loads the lines of earlier runs into `before_`;
 * `done_before` carries over those that still hold, and `note` records new outcomes, both into
 * `now_`. `note` also appends to a journal as it goes, and `write_index` finally replaces the
 * index with `now_` and drops the journal. File names are resolved against the folder descriptor
 * `fd_`.
 */
#include "batch/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace vorn::batch {
namespace {

constexpr const char* kIndex = "index.tsv";
constexpr const char* kIndexPart = ".index.tsv.vorn-batch";
// The outcome of every image as it comes, for a run that is killed before it writes the index.
constexpr const char* kJournal = ".vorn-batch-journal";

// The path must come in escaped, since a raw tab or newline in it would break the line. With code
// 1, size 2048 and no message, "a/b" gives "a/b", "1", "2048" and an empty last field; an image
// without a report has "-" twice.
std::string line_of(const std::string& path, const Entry& e) {
    std::string line = path;
    line += '\t';
    line += e.made ? std::to_string(e.code) : "-";
    line += '\t';
    line += e.made ? std::to_string(e.size) : "-";
    line += '\t';
    line += e.message;
    line += '\n';
    return line;
}

// The whole text must be digits: "12x" stops early and fails, and so do a sign, an empty text and
// a number beyond 64 bits.
bool parse_number(std::string_view text, uint64_t& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// One line without its newline; false when it is not four fields of the form above.
bool parse_line(std::string_view line, std::string& path, Entry& e) {
    std::string_view fields[4];
    for (int i = 0; i < 3; ++i) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return false;
        fields[i] = line.substr(0, tab);
        line.remove_prefix(tab + 1);
    }
    // The rest of the line is the message, so tabs inside it survive.
    fields[3] = line;
    if (fields[0].empty()) return false;
    path = fields[0];
    e.message = fields[3];
    // A single "-" beside a number falls through and fails as a number.
    if (fields[1] == "-" && fields[2] == "-") {
        e.made = false;
        return true;
    }
    uint64_t code = 0;
    if (!parse_number(fields[1], code) || code > 255 || !parse_number(fields[2], e.size)) {
        return false;
    }
    e.made = true;
    e.code = static_cast<int>(code);
    return true;
}

}  // namespace

Store::Store(const std::string& reports) {
    if (!make_folder(reports)) return;
    fd_ = open(reports.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    // The journal is read second, so its line for a path replaces the one from the index.
    read_lines(kIndex);
    read_lines(kJournal);
    journal_ = openat(fd_, kJournal, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (journal_ >= 0) {
        // A line cut short by a kill ends here, so that it does not run into the next.
        struct stat st {};
        char last = '\n';
        if (fstat(journal_, &st) == 0 && st.st_size > 0) {
            // `journal_` is open for writing only, so reading its last byte takes a second
            // descriptor.
            const int reader = openat(fd_, kJournal, O_RDONLY | O_CLOEXEC);
            if (reader >= 0) {
                if (pread(reader, &last, 1, st.st_size - 1) != 1) last = '\n';
                close(reader);
            }
        }
        if (last != '\n' && !write_fully(journal_, "\n", 1)) {
            close(journal_);
            journal_ = -1;
        }
    }
}

Store::~Store() {
    if (journal_ >= 0) close(journal_);
    if (fd_ >= 0) close(fd_);
}

void Store::read_lines(const char* name) {
    const int fd = openat(fd_, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    std::size_t start = 0;
    // A last line without its newline was cut short: it does not count.
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        std::string path;
        Entry entry;
        if (parse_line(std::string_view(text).substr(start, end - start), path, entry)) {
            // Of several lines for one path, the last one wins.
            before_[path] = std::move(entry);
        }
    }
}

// An earlier report counts only if it is a regular file of the recorded size and no older than the
// image. An image at 100 s 500 ns refuses a report at 100 s 499 ns; equal times pass. On success
// the entry moves into `now_`, without which the new index would lose it.
bool Store::done_before(const Image& image) {
    const std::string path = escaped(image.path);
    const auto it = before_.find(path);
    if (it == before_.end() || !it->second.made) return false;
    struct stat st {};
    if (fstatat(fd_, report_name(image).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != it->second.size) return false;
    if (st.st_mtim.tv_sec < image.mtime_sec ||
        (st.st_mtim.tv_sec == image.mtime_sec && st.st_mtim.tv_nsec < image.mtime_nsec)) {
        return false;
    }
    now_[path] = it->second;
    return true;
}

// For "a/b" in process 7 the first name is "a/.vorn-batch-7-1.tmp"; the counter keeps names apart
// within the process. An empty result means failure, with `why` set. `folders_` remembers parents
// already made.
std::string Store::temporary(const Image& image, std::string& why) {
    const std::size_t slash = image.path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : image.path.substr(0, slash + 1);
    if (!folder.empty() && !folders_.count(folder)) {
        if (!make_parents(fd_, folder)) {
            why = "cannot make the folder " + escaped(folder) + ": " + reason(errno);
            return {};
        }
        folders_[folder] = true;
    }
    return folder + ".vorn-batch-" + std::to_string(getpid()) + "-" + std::to_string(++sequence_) +
           ".tmp";
}

bool Store::publish(const Image& image, const std::string& temporary) const {
    return renameat(fd_, temporary.c_str(), fd_, report_name(image).c_str()) == 0;
}

void Store::forget(const std::string& temporary) const {
    if (!temporary.empty()) unlinkat(fd_, temporary.c_str(), 0);
}

void Store::note(const Image& image, const Entry& entry) {
    const std::string path = escaped(image.path);
    if (journal_ >= 0) {
        const std::string line = line_of(path, entry);
        if (!write_fully(journal_, line.data(), line.size())) {
            // A line that did not go in whole may be cut: no more lines, so none runs into it.
            close(journal_);
            journal_ = -1;
        }
    }
    // A report of an earlier run would stand for this one.
    if (!entry.made) unlinkat(fd_, report_name(image).c_str(), 0);
    // Reached even when the journal has failed, so the index still gets this outcome.
    now_[path] = entry;
}

// Adds to the caller's counters without clearing them, and includes reports carried over by
// `done_before`.
void Store::count(uint64_t& made, uint64_t& exit1, uint64_t& exit255) const {
    for (const auto& [path, entry] : now_) {
        if (!entry.made) continue;
        ++made;
        exit1 += entry.code == 1 ? 1 : 0;
        exit255 += entry.code == 255 ? 1 : 0;
    }
}

// The text goes to a side file that is renamed over the index, so a failure leaves the old index
// and the journal in place.
bool Store::write_index() {
    std::string text;
    for (const auto& [path, entry] : now_) text += line_of(path, entry);
    const int fd = openat(fd_, kIndexPart, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    if (!write_fully(fd, text.data(), text.size())) {
        // The cleanup calls may change `errno`, which the caller is to see as the write left it.
        const int error = errno;
        close(fd);
        unlinkat(fd_, kIndexPart, 0);
        errno = error;
        return false;
    }
    if (close(fd) != 0 || renameat(fd_, kIndexPart, fd_, kIndex) != 0) {
        const int error = errno;
        unlinkat(fd_, kIndexPart, 0);
        errno = error;
        return false;
    }
    // The index holds every line of the journal now.
    if (journal_ >= 0) close(journal_);
    journal_ = -1;
    // Only after the rename: a run killed before this point still finds its outcomes in the
    // journal.
    unlinkat(fd_, kJournal, 0);
    return true;
}

}  // namespace vorn::batch
