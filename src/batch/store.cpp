#include "batch/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "batch/messages.hpp"

namespace vorn::batch {
namespace {

constexpr const char* kIndex = "index.tsv";
constexpr const char* kIndexPart = ".index.tsv.vorn-batch";
// The outcome of every image as it comes, for a run that is killed before it writes the index.
constexpr const char* kJournal = ".vorn-batch-journal";
constexpr const char* kLock = ".vorn-batch-lock";
constexpr const char* kTemporary = ".vorn-batch-tmp";
// The batch's own names at the top of REPORTS, the database's to come among them.
constexpr const char* kReserved[] = {kIndex,
                                     kIndexPart,
                                     kJournal,
                                     kLock,
                                     kTemporary,
                                     "index.sqlite",
                                     "index.sqlite-journal",
                                     "index.sqlite-wal",
                                     "index.sqlite-shm"};

std::string time_field(int64_t sec, int64_t nsec) {
    char text[40];
    std::snprintf(text,
                  sizeof text,
                  "%lld.%09lld",
                  static_cast<long long>(sec),
                  static_cast<long long>(nsec));
    return text;
}

}  // namespace

std::string index_line(const std::string& path, const Entry& e) {
    std::string line = path;
    line += '\t';
    line += e.made ? std::to_string(e.code) : "-";
    line += '\t';
    line += e.made ? std::to_string(e.size) : "-";
    line += '\t';
    line += e.message;
    const Identity& id = e.identity;
    if (id.known) {
        line += '\t' + std::to_string(id.size) + '\t' + time_field(id.mtime_sec, id.mtime_nsec) +
                '\t' + time_field(id.ctime_sec, id.ctime_nsec) + '\t' + std::to_string(id.inode);
    } else {
        line += "\t-\t-\t-\t-";
    }
    line += '\n';
    return line;
}

namespace {

template <typename Number>
bool parse_number(std::string_view text, Number& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool parse_time(std::string_view text, int64_t& sec, int64_t& nsec) {
    const std::size_t dot = text.find('.');
    return dot != std::string_view::npos && text.size() - dot - 1 == 9 &&
           parse_number(text.substr(0, dot), sec) && parse_number(text.substr(dot + 1), nsec);
}

}  // namespace

bool parse_index_line(std::string_view line, std::string& path, Entry& e) {
    std::string_view fields[8];
    std::size_t count = 0;
    while (count < 8) {
        const std::size_t tab = line.find('\t');
        fields[count++] = line.substr(0, tab);
        if (tab == std::string_view::npos) break;
        line.remove_prefix(tab + 1);
    }
    if ((count != 4 && count != 8) || fields[0].empty()) return false;
    path = fields[0];
    e.message = fields[3];
    if (fields[1] == "-" && fields[2] == "-") {
        e.made = false;
    } else {
        unsigned code = 0;
        if (!parse_number(fields[1], code) || code > 255 || !parse_number(fields[2], e.size)) {
            return false;
        }
        e.made = true;
        e.code = static_cast<int>(code);
    }
    Identity& id = e.identity;
    id.known = count == 8 && parse_number(fields[4], id.size) &&
               parse_time(fields[5], id.mtime_sec, id.mtime_nsec) &&
               parse_time(fields[6], id.ctime_sec, id.ctime_nsec) &&
               parse_number(fields[7], id.inode);
    return true;
}

namespace {

// Whether the batch must stop: REPORTS takes no file at all.
bool cannot_write(int error) {
    return error == EROFS || error == EACCES || error == EPERM || error == ENOSPC ||
           error == EDQUOT;
}

}  // namespace

const char* Store::reserved(const std::string& path) {
    const std::size_t slash = path.find('/');
    if (slash == std::string::npos) return nullptr;  // its report is NAME.txt, none of them
    const std::string_view first = std::string_view(path).substr(0, slash);
    for (const char* name : kReserved) {
        if (first == name) return name;
    }
    return nullptr;
}

bool Store::open(const std::string& reports, std::string& why, int& status) {
    status = 2;
    // REPORTS itself, as mkdir -p makes it: the user's own path.
    for (std::size_t slash = 0; slash != std::string::npos;) {
        slash = reports.find('/', slash + 1);
        const std::string folder = reports.substr(0, slash);
        if (folder.empty() || folder == "." || folder == "..") continue;
        const int error = sys::make_folder_at(AT_FDCWD, folder);
        if (error != 0 && error != EEXIST) {
            why = "cannot make the folder " + escaped(folder) + ": " + reason(error);
            if (cannot_write(error)) status = 1;
            return false;
        }
    }
    int error = 0;
    fd_ = sys::open_at(AT_FDCWD, reports, O_RDONLY | O_DIRECTORY, error);
    if (!fd_.ok()) {
        why = "cannot open the folder " + escaped(reports) + ": " + reason(error);
        return false;
    }
    if (!lock(reports, why, status) || !empty_temporary(reports, why, status)) return false;
    read_lines(kIndex);
    read_lines(kJournal);
    open_journal();
    return true;
}

bool Store::lock(const std::string& reports, std::string& why, int& status) {
    // One run at a time: a record lock, which goes with its process however that ends.
    int error = 0;
    lock_ = sys::open_at(fd_.get(), kLock, O_RDWR | O_CREAT | O_NOFOLLOW, error, 0644);
    if (!lock_.ok()) {
        why = "cannot write in " + escaped(reports) + ": " + reason(error);
        status = cannot_write(error) ? 1 : 2;
        return false;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(lock_.get(), F_SETLK, &lock) == 0) return true;
    error = errno;
    struct flock holder = lock;
    if (fcntl(lock_.get(), F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK) {
        why = escaped(reports) + " is in use by process " + std::to_string(holder.l_pid);
    } else {
        why = "cannot lock " + escaped(reports) + ": " + reason(error);
    }
    status = 2;
    return false;
}

bool Store::empty_temporary(const std::string& reports, std::string& why, int& status) {
    // The temporary reports of a run that died go with the folder's contents.
    int error = sys::make_folder_at(fd_.get(), kTemporary);
    temporary_ = sys::open_at(fd_.get(), kTemporary, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, error);
    if (!temporary_.ok()) {
        why =
            "cannot make the folder " + escaped(reports) + "/" + kTemporary + ": " + reason(error);
        status = cannot_write(error) ? 1 : 2;
        return false;
    }
    sys::empty_folder(temporary_.get());
    return true;
}

void Store::open_journal() {
    int error = 0;
    journal_ =
        sys::open_at(fd_.get(), kJournal, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, error, 0644);
    if (!journal_.ok()) return;
    // A line cut short by a kill ends here, so that it does not run into the next.
    struct stat st {};
    char last = '\n';
    if (fstat(journal_.get(), &st) == 0 && st.st_size > 0) {
        const sys::Fd reader = sys::open_at(fd_.get(), kJournal, O_RDONLY | O_NOFOLLOW, error);
        if (reader.ok() && pread(reader.get(), &last, 1, st.st_size - 1) != 1) last = '\n';
    }
    if (last != '\n' && sys::write_all(journal_.get(), "\n") != 0) journal_.reset();
}

void Store::read_lines(const char* name) {
    std::string text;
    if (sys::read_file(fd_.get(), name, text, std::size_t{1} << 40) != 0) return;
    std::size_t start = 0;
    // A last line without its newline was cut short: it does not count.
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        std::string path;
        Entry entry;
        if (parse_index_line(std::string_view(text).substr(start, end - start), path, entry)) {
            entries_[path] = std::move(entry);
        }
    }
}

int Store::folder_of(const std::string& path, bool make, std::string& leaf, int& error,
                     std::string& where) {
    const std::size_t slash = path.rfind('/');
    leaf = report_name(slash == std::string::npos ? path : path.substr(slash + 1));
    if (slash == std::string::npos) return fd_.get();
    const std::string folder = path.substr(0, slash);
    if (!cached_fd_.ok() || cached_folder_ != folder) {
        cached_fd_.reset();
        cached_fd_ = sys::open_folder_beneath(fd_.get(), folder, make, error, where);
        if (!cached_fd_.ok()) return -1;
        cached_folder_ = folder;
    }
    return cached_fd_.get();
}

Entry* Store::found(const std::string& path) {
    const auto it = entries_.find(escaped(path));
    if (it == entries_.end()) return nullptr;
    it->second.found = true;
    return &it->second;
}

bool Store::done_before(const Image& image, Entry* entry) {
    if (entry == nullptr || !entry->made || !(entry->identity == image.identity)) return false;
    std::string leaf;
    int error = 0;
    std::string where;
    const int folder = folder_of(image.path, false, leaf, error, where);
    struct stat st {};
    if (folder < 0 || fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != entry->size) {
        return false;
    }
    entry->seen = true;
    return true;
}

int Store::publish(const Image& image, const std::string& temporary, std::string& why) {
    std::string leaf;
    int error = 0;
    std::string where;
    const int folder = folder_of(image.path, true, leaf, error, where);
    if (folder < 0) {
        why = error == ELOOP
                  ? "REPORTS/" + escaped(where) + " is a symbolic link"
                  : "cannot make the folder REPORTS/" + escaped(where) + ": " + reason(error);
        return error;
    }
    error = sys::rename_at(temporary_.get(), temporary, folder, leaf);
    if (error != 0) why = "cannot put the report in place: " + reason(error);
    return error;
}

void Store::forget(const std::string& temporary) const {
    if (!temporary.empty()) unlinkat(temporary_.get(), temporary.c_str(), 0);
}

void Store::note(const std::string& path, const Identity& identity, Entry entry) {
    entry.identity = identity;
    entry.seen = true;
    entry.found = true;
    const std::string key = escaped(path);
    if (journal_.ok() && sys::write_all(journal_.get(), index_line(key, entry)) != 0) {
        // A line that did not go in whole may be cut: no more lines, so none runs into it.
        journal_.reset();
    }
    if (!entry.made && reserved(path) == nullptr) {
        // A report of an earlier run would stand for this one.
        std::string leaf;
        int error = 0;
        std::string where;
        const int folder = folder_of(path, false, leaf, error, where);
        if (folder >= 0) unlinkat(folder, leaf.c_str(), 0);
    }
    entries_[key] = std::move(entry);
}

Store::Counts Store::count() const {
    Counts counts;
    for (const auto& [path, entry] : entries_) {
        if (!entry.found) counts.gone += entry.made ? 1 : 0;
        if (!entry.seen) continue;
        if (!entry.made) continue;
        ++counts.made;
        counts.exit1 += entry.code == 1 ? 1 : 0;
        counts.exit255 += entry.code == 255 ? 1 : 0;
    }
    return counts;
}

int Store::write_index() {
    int error = 0;
    sys::Fd out =
        sys::open_at(fd_.get(), kIndexPart, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, error, 0644);
    if (!out.ok()) return error;
    std::string text;
    for (const auto& [path, entry] : entries_) {
        text += index_line(path, entry);
        if (text.size() >= (1 << 16)) {
            if ((error = sys::write_all(out.get(), text)) != 0) break;
            text.clear();
        }
    }
    if (error == 0) error = sys::write_all(out.get(), text);
    const int closed = out.close();
    if (error == 0) error = closed;
    if (error == 0) error = sys::rename_at(fd_.get(), kIndexPart, fd_.get(), kIndex);
    if (error != 0) {
        unlinkat(fd_.get(), kIndexPart, 0);
        return error;
    }
    // The index holds every line of the journal now.
    journal_.reset();
    unlinkat(fd_.get(), kJournal, 0);
    return 0;
}

}  // namespace vorn::batch
