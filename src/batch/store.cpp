/*
 * Keeps a tree of reports, one per image, and index.tsv, a sorted tab-separated list of what
 * became of each image. Store::open() locks the tree, folds a journal left behind into the index
 * and starts to read the old index. During the run before() walks that index forward, publish()
 * renames finished reports into place, and note() hands each outcome to both the journal and
 * SortedLines. write_index() merges those lines over the old index and drops the journal only
 * after the new index is in place.
 */
#include "batch/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "batch/messages.hpp"

namespace vorn::batch {
namespace {

constexpr const char* kIndex = "index.tsv";
// The index is written under this name and then renamed to index.tsv, so a reader finds the old
// index or the new one, not half of either.
constexpr const char* kIndexPart = ".index.tsv.vorn-batch";
// The outcome of every image as it comes, for a run that is killed before it writes the index.
constexpr const char* kJournal = ".vorn-batch-journal";
constexpr const char* kLock = ".vorn-batch-lock";
constexpr const char* kTemporary = Store::kTemporary;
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

// The nine padded digits let parse_time() read the fraction as a count: 12 s and 5 ns give
// 12.000000005. With nsec below 1000000000 the text has at most 20 + 1 + 9 characters, so n fits
// the buffer.
void append_time(std::string& out, int64_t sec, int64_t nsec) {
    char text[40];
    const int n = std::snprintf(text,
                                sizeof text,
                                "%lld.%09lld",
                                static_cast<long long>(sec),
                                static_cast<long long>(nsec));
    out.append(text, static_cast<std::size_t>(n));
}

}  // namespace

// Appends ten fields, so nine tabs, the form fold_journal() checks for. What is not known becomes
// a dash and keeps its place: a report of 120 bytes with code 0, message ok and nothing else known
// gives a/b.png, 0, 120, ok and six dashes. Nothing is escaped here, so path and message must hold
// no tab or newline.
void append_index_line(std::string& line, std::string_view path, const Entry& e) {
    line += path;
    line += '\t';
    if (e.made) {
        line += std::to_string(e.code);
        line += '\t';
        line += std::to_string(e.size);
    } else {
        line += "-\t-";
    }
    line += '\t';
    line += e.message;
    const Identity& id = e.identity;
    if (id.known) {
        line += '\t';
        line += std::to_string(id.size);
        line += '\t';
        append_time(line, id.mtime_sec, id.mtime_nsec);
        line += '\t';
        append_time(line, id.ctime_sec, id.ctime_nsec);
        line += '\t';
        line += std::to_string(id.inode);
    } else {
        line += "\t-\t-\t-\t-";
    }
    line += '\t';
    if (e.made && e.compressed != 0) {
        line += std::to_string(e.compressed);
    } else {
        line += '-';
    }
    line += '\t';
    if (e.made && !e.sha256.empty()) {
        line += e.sha256;
    } else {
        line += '-';
    }
    line += '\n';
}

std::string index_line(std::string_view path, const Entry& e) {
    std::string line;
    append_index_line(line, path, e);
    return line;
}

namespace {

// Succeeds only if the whole text is a number that fits the type: 12x, an empty field and an
// overflow all fail.
template <typename Number>
bool parse_number(std::string_view text, Number& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The fraction must have nine characters, as it is read as a count of nanoseconds: 12.5 would
// otherwise come out as 12 s and 5 ns.
bool parse_time(std::string_view text, int64_t& sec, int64_t& nsec) {
    const std::size_t dot = text.find('.');
    return dot != std::string_view::npos && text.size() - dot - 1 == 9 &&
           parse_number(text.substr(0, dot), sec) && parse_number(text.substr(dot + 1), nsec);
}

}  // namespace

// Reads back what append_index_line() writes, and also lines of 4, 8 or 9 fields, whose absent
// fields come out as unknown, zero or empty. After false, path and e may be partly overwritten and
// must not be used. Without a report, code and size keep what e held before and mean nothing.
bool parse_index_line(std::string_view line, std::string& path, Entry& e) {
    std::string_view fields[10];
    std::size_t count = 0;
    while (count < 10) {
        const std::size_t tab = line.find('\t');
        fields[count++] = line.substr(0, tab);
        if (tab == std::string_view::npos) break;
        line.remove_prefix(tab + 1);
    }
    if ((count != 4 && count != 8 && count != 9 && count != 10) || fields[0].empty()) return false;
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
    e.compressed = 0;
    if (count >= 9 && fields[8] != "-" && (!parse_number(fields[8], e.compressed) || !e.made)) {
        return false;
    }
    e.sha256.clear();
    if (count == 10 && fields[9] != "-") {
        if (fields[9].size() != 64 || !e.made ||
            fields[9].find_first_not_of("0123456789abcdef") != std::string_view::npos) {
            return false;
        }
        e.sha256 = fields[9];
    }
    // An identity that does not parse does not reject the line: the outcome is kept and the
    // identity counts as unknown.
    id.known = count >= 8 && parse_number(fields[4], id.size) &&
               parse_time(fields[5], id.mtime_sec, id.mtime_nsec) &&
               parse_time(fields[6], id.ctime_sec, id.ctime_nsec) &&
               parse_number(fields[7], id.inode);
    return true;
}

int Folders::folder_of(std::string_view path, bool make, std::string& leaf, int& error,
                       std::string& where) {
    const std::size_t slash = path.rfind('/');
    leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
    leaf += suffix_;
    if (slash == std::string_view::npos) return root_;
    const std::string_view folder = path.substr(0, slash);
    // Only the last folder is kept, which pays when paths of one folder follow each other. After a
    // failed open cached_ is out of date, hence the test of the descriptor.
    if (!cached_fd_.ok() || cached_ != folder) {
        cached_fd_.reset();
        cached_fd_ = sys::open_folder_beneath(root_, folder, make, error, where);
        if (!cached_fd_.ok()) return -1;
        cached_ = folder;
    }
    return cached_fd_.get();
}

Identity identity_at(Folders& folders, std::string_view path) {
    std::string leaf;
    int error = 0;
    std::string where;
    const int folder = folders.folder_of(path, false, leaf, error, where);
    struct stat st {};
    if (folder < 0 || fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
        return {};
    }
    return identity_of(st);
}

// An old report stands if the image still has the identity noted for it and the report file still
// has the expected size. The content of neither is read.
bool report_stands(Folders& images, Folders& reports, std::string_view path,
                   const codec::Expect& expect) {
    if (!expect.known || !(identity_at(images, path) == expect.identity)) return false;
    const Identity report = identity_at(reports, path);
    return report.known && report.size == expect.report_size;
}

std::string Folders::why_not(int error, const std::string& where) {
    return error == ELOOP
               ? "REPORTS/" + escaped(where) + " is a symbolic link"
               : "cannot make the folder REPORTS/" + escaped(where) + ": " + reason(error);
}

// Gives the next line without its newline, as a view into buffer_ that holds only until the next
// call. Text after the last newline is not given out, which drops a journal line cut short by a
// kill. A failed read also ends in false, so the caller must ask error() to tell it from the end.
bool LineReader::next(std::string_view& line) {
    for (;;) {
        const std::size_t end = buffer_.find('\n', pos_);
        if (end != std::string::npos) {
            line = std::string_view(buffer_).substr(pos_, end - pos_);
            pos_ = end + 1;
            return true;
        }
        if (ended_ || !fd_.ok()) return false;
        buffer_.erase(0, pos_);
        pos_ = 0;
        const std::size_t had = buffer_.size();
        buffer_.resize(had + (std::size_t{1} << 16));
        const ssize_t n = sys::read_some(fd_.get(), buffer_.data() + had, buffer_.size() - had);
        buffer_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0) error_ = static_cast<int>(-n);
        if (n <= 0) ended_ = true;
    }
}

namespace {

std::string_view key_of(std::string_view line) { return line.substr(0, line.find('\t')); }

std::string run_name(unsigned run) {
    std::string name = "run.";
    name += std::to_string(run);
    return name;
}

}  // namespace

SortedLines::~SortedLines() {
    for (unsigned run = 0; run < runs_; ++run) unlinkat(folder_, run_name(run).c_str(), 0);
}

// Copies the line into arena_, after spilling what is there if both together would pass bound_.
// The line must end in a newline, by which LineReader later finds it in the run. A line longer
// than bound_ goes in alone.
int SortedLines::add(std::string_view line) {
    if (arena_.size() + line.size() > bound_ && !lines_.empty()) {
        if (const int error = spill()) return error;
    }
    if (arena_.capacity() == 0) arena_.reserve(bound_ + (std::size_t{1} << 16));
    lines_.push_back({static_cast<uint32_t>(arena_.size()),
                      static_cast<uint32_t>(key_of(line).size()),
                      static_cast<uint32_t>(line.size())});
    arena_ += line;
    return 0;
}

// Sorts the lines in memory and writes them as the next run, each key once: a1, b1, a2 are sorted
// to a1, a2, b1, and a1 is skipped because the next line has its key. Without lines it makes no
// run.
int SortedLines::spill() {
    const auto key = [this](const Line& line) {
        return std::string_view(arena_).substr(line.at, line.key);
    };
    // Stable: of the lines of one key, the last added stays last, and only it is kept.
    std::stable_sort(lines_.begin(), lines_.end(), [&](const Line& a, const Line& b) {
        return key(a) < key(b);
    });
    int error = 0;
    if (!lines_.empty()) {
        sys::Fd fd = sys::open_at(
            folder_, run_name(runs_), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, error, 0600);
        if (!fd.ok()) return error;
        // Counted as soon as the file exists, so that the destructor removes it even if a write
        // below fails.
        ++runs_;
        std::string out;
        for (std::size_t i = 0; i < lines_.size() && error == 0; ++i) {
            if (i + 1 < lines_.size() && key(lines_[i + 1]) == key(lines_[i])) continue;
            out.append(arena_, lines_[i].at, lines_[i].size);
            if (out.size() >= (std::size_t{1} << 16) || i + 1 == lines_.size()) {
                error = sys::write_all(fd.get(), out);
                out.clear();
            }
        }
        const int closed = fd.close();
        if (error == 0) error = closed;
    }
    lines_.clear();
    arena_.clear();
    return error;
}

// Writes base and all runs to out in key order, one line per key. Each source must be sorted with
// no key twice, which spill() ensures for the runs and fold_journal() for the base. With a and c
// in the base and a and b in run 0, out gets a from run 0, then b, then c.
int SortedLines::merge(int out, LineReader* base) {
    if (const int error = spill()) return error;
    // The sources, the base first: of equal keys, the later source wins.
    std::vector<std::unique_ptr<LineReader>> own;
    std::vector<LineReader*> sources;
    if (base != nullptr) sources.push_back(base);
    for (unsigned run = 0; run < runs_; ++run) {
        int error = 0;
        sys::Fd fd = sys::open_at(folder_, run_name(run), O_RDONLY | O_NOFOLLOW, error);
        if (!fd.ok()) return error;
        own.push_back(std::make_unique<LineReader>(std::move(fd)));
        sources.push_back(own.back().get());
    }
    std::vector<std::string_view> heads(sources.size());
    std::vector<bool> live(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) live[i] = sources[i]->next(heads[i]);
    // Few sources (a run per 16 MiB of lines): a scan for the least key is cheap beside the copy.
    std::string text;
    for (;;) {
        std::size_t least = sources.size();
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (!live[i]) continue;
            if (least == sources.size() || key_of(heads[i]) <= key_of(heads[least])) least = i;
        }
        if (least == sources.size()) break;
        const std::string_view key = key_of(heads[least]);
        text += heads[least];
        text += '\n';
        // The other sources step past the same key, as their lines are out of date. The chosen
        // source moves last, because key points into its buffer.
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (i != least && live[i] && key_of(heads[i]) == key)
                live[i] = sources[i]->next(heads[i]);
        }
        live[least] = sources[least]->next(heads[least]);
        if (text.size() >= (std::size_t{1} << 16)) {
            if (const int error = sys::write_all(out, text)) return error;
            text.clear();
        }
    }
    if (const int error = sys::write_all(out, text)) return error;
    // A source that could not be read to its end would lose its lines from the index.
    for (const LineReader* source : sources) {
        if (source->error() != 0) return source->error();
    }
    return 0;
}

// Returns the reserved name that path would collide with, or null: index.tsv/a.png would need a
// folder where the index stands.
const char* Store::reserved(const std::string& path) {
    const std::size_t slash = path.find('/');
    if (slash == std::string::npos) return nullptr;  // its report is NAME.txt, none of them
    const std::string_view first = std::string_view(path).substr(0, slash);
    for (const char* name : kReserved) {
        if (first == name) return name;
    }
    return nullptr;
}

// The order matters: the lock comes before anything is emptied, the temporary folder before
// SortedLines puts runs in it, and the fold before open_journal() truncates the journal. On false,
// why holds the message and status is 1 or 2.
bool Store::open(const std::string& reports, bool compressed, std::string& why, int& status) {
    status = 2;
    // REPORTS itself, as mkdir -p makes it: the user's own path.
    for (std::size_t slash = 0; slash != std::string::npos;) {
        // The search starts one past the last slash, so /x/y gives /x and then /x/y, but not the
        // bare root.
        slash = reports.find('/', slash + 1);
        const std::string folder = reports.substr(0, slash);
        if (folder.empty() || folder == "." || folder == "..") continue;
        const int error = sys::make_folder_at(AT_FDCWD, folder);
        if (error != 0 && error != EEXIST) {
            why = "cannot make the folder " + escaped(folder) + ": " + reason(error);
            if (reports_refuse(error)) status = 1;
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
    folders_ = std::make_unique<Folders>(fd_.get(), suffix(compressed));
    compressed_ = compressed;
    lines_ = std::make_unique<SortedLines>(temporary_.get());
    if ((error = fold_journal()) != 0) {
        why = "cannot write " + escaped(reports) + "/index.tsv: " + reason(error);
        status = reports_refuse(error) ? 1 : 2;
        return false;
    }
    sys::Fd index = sys::open_at(fd_.get(), kIndex, O_RDONLY | O_NOFOLLOW, error);
    before_ = std::make_unique<LineReader>(std::move(index));
    have_ = advance();
    open_journal();
    return true;
}

bool Store::lock(const std::string& reports, std::string& why, int& status) {
    // One run at a time: a record lock, which goes with its process however that ends.
    int error = 0;
    // lock_ must stay open for the whole run, and nothing else in this process may open and close
    // this file: closing any descriptor of it drops the process's record locks.
    lock_ = sys::open_at(fd_.get(), kLock, O_RDWR | O_CREAT | O_NOFOLLOW, error, 0644);
    if (!lock_.ok()) {
        why = "cannot write in " + escaped(reports) + ": " + reason(error);
        status = reports_refuse(error) ? 1 : 2;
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

// Call it only with the lock held, or it would empty the folder under another run that is still
// writing there.
bool Store::empty_temporary(const std::string& reports, std::string& why, int& status) {
    // The temporary reports of a run that died go with the folder's contents.
    int error = sys::make_folder_at(fd_.get(), kTemporary);
    temporary_ = sys::open_at(fd_.get(), kTemporary, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, error);
    if (!temporary_.ok()) {
        why =
            "cannot make the folder " + escaped(reports) + "/" + kTemporary + ": " + reason(error);
        status = reports_refuse(error) ? 1 : 2;
        return false;
    }
    sys::empty_folder(temporary_.get());
    return true;
}

namespace {

// Writes the lines of `lines` merged with `base` as index.tsv, under a temporary name first.
int write_merged(int reports, SortedLines& lines, LineReader* base) {
    int error = 0;
    sys::Fd out =
        sys::open_at(reports, kIndexPart, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, error, 0644);
    if (!out.ok()) return error;
    error = lines.merge(out.get(), base);
    const int closed = out.close();
    if (error == 0) error = closed;
    if (error == 0) error = sys::rename_at(reports, kIndexPart, reports, kIndex);
    if (error != 0) unlinkat(reports, kIndexPart, 0);
    return error;
}

}  // namespace

// Leaves index.tsv in the form that merge() and before() rely on. It returns early if the index is
// in order and the journal is absent or empty, as after a run that ended well.
int Store::fold_journal() {
    // index.tsv as this version writes it: lines of the form, keys in increasing order. The
    // index of an earlier version, or one edited by hand, is sorted once, here.
    int error = 0;
    LineReader index(sys::open_at(fd_.get(), kIndex, O_RDONLY | O_NOFOLLOW, error));
    std::string_view line;
    std::string last;
    bool sorted = true;
    while (sorted && index.next(line)) {
        const std::string_view key = key_of(line);
        const std::size_t tabs =
            static_cast<std::size_t>(std::count(line.begin(), line.end(), '\t'));
        // The comparison is strict, so a key that comes twice counts as out of order and the fold
        // keeps its last line.
        sorted = tabs == 9 && !key.empty() && (last.empty() || last < key);
        last = key;
    }
    struct stat journal {};
    const bool journaled =
        fstatat(fd_.get(), kJournal, &journal, AT_SYMLINK_NOFOLLOW) == 0 && journal.st_size > 0;
    if (sorted && !journaled) return 0;
    // The journal of a run that did not end, after the index: its lines are the later ones.
    SortedLines all(temporary_.get());
    for (const char* name : {kIndex, kJournal}) {
        LineReader in(sys::open_at(fd_.get(), name, O_RDONLY | O_NOFOLLOW, error));
        std::string path;
        Entry entry;
        std::string whole;
        while (in.next(line)) {
            // Written again as this version writes it: a line of an earlier one gains its fields.
            if (!parse_index_line(line, path, entry)) continue;
            whole.clear();
            append_index_line(whole, path, entry);
            if ((error = all.add(whole)) != 0) return error;
        }
        if (in.error() != 0) return in.error();
    }
    if ((error = write_merged(fd_.get(), all, nullptr)) != 0) return error;
    // Only after the rename: a kill between the two leaves lines that the next open() folds in
    // again with the same result.
    unlinkat(fd_.get(), kJournal, 0);
    return 0;
}

// Truncates, so the old journal must be folded in by now. If the open fails the run goes on
// without a journal, since flush() tests the descriptor.
void Store::open_journal() {
    int error = 0;
    journal_ =
        sys::open_at(fd_.get(), kJournal, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, error, 0644);
}

bool Store::advance() {
    std::string_view line;
    while (before_->next(line)) {
        if (parse_index_line(line, before_key_, before_entry_)) return true;
    }
    return false;
}

// Looks key up by walking the old index forward, so the caller must ask in increasing order of the
// keys as stored. With a, c and d in the index, asking for b passes a, and asking for d then
// passes c. Those passed are counted in gone_ if they had a report, and cannot be found any more.
bool Store::before(std::string_view key, Entry& entry) {
    while (have_ && std::string_view(before_key_) < key) {
        gone_ += before_entry_.made ? 1 : 0;
        have_ = advance();
    }
    if (!have_ || before_key_ != key) return false;
    entry = std::move(before_entry_);
    have_ = advance();
    return true;
}

// The rest of the old index counts as gone only if all images were walked; after a partial walk
// those keys may just not have been reached.
uint64_t Store::gone(bool walked_all) {
    while (walked_all && have_) {
        gone_ += before_entry_.made ? 1 : 0;
        have_ = advance();
    }
    return gone_;
}

// The rename puts a whole report in place of the old one in a single step. The report in the other
// form is removed only after that has worked, and failing to remove it is not an error.
int Store::publish(const std::string& path, const std::string& temporary, bool other_form,
                   std::string& why) {
    std::string leaf;
    int error = 0;
    std::string where;
    const int folder = folders_->folder_of(path, true, leaf, error, where);
    if (folder < 0) {
        why = Folders::why_not(error, where);
        return error;
    }
    error = sys::rename_at(temporary_.get(), temporary, folder, leaf);
    if (error != 0) {
        why = "cannot put the report in place: " + reason(error);
    } else if (other_form) {
        const std::string other = other_form_name(leaf, compressed_);
        unlinkat(folder, other.c_str(), 0);
    }
    return error;
}

void Store::forget(const std::string& temporary) const {
    if (!temporary.empty()) unlinkat(temporary_.get(), temporary.c_str(), 0);
}

// Records one outcome for the journal and for the new index. If no report was made it also removes
// an old one, unless keep_old is set or the path is reserved, where the file could be the batch's
// own.
void Store::note(const std::string& path, const Identity& identity, Entry entry, bool keep_old) {
    entry.identity = identity;
    const std::string key = escaped(path);
    // pending_ may still hold earlier lines, so start marks where this one begins. It goes to
    // lines_ before flush() can clear it.
    const std::size_t start = pending_.size();
    append_index_line(pending_, key, entry);
    if (lines_error_ == 0) {
        // This run's lines cannot be kept: the journal keeps them, for the next run to fold in.
        lines_error_ = lines_->add(std::string_view(pending_).substr(start));
    }
    if (pending_.size() >= (std::size_t{1} << 16)) flush();
    if (!entry.made && !keep_old && reserved(path) == nullptr) {
        // A report of an earlier run would stand for this one.
        std::string leaf;
        int error = 0;
        std::string where;
        const int folder = folders_->folder_of(path, false, leaf, error, where);
        if (folder >= 0) unlinkat(folder, leaf.c_str(), 0);
    }
}

void Store::flush() {
    if (pending_.empty()) return;
    if (journal_.ok() && sys::write_all(journal_.get(), pending_) != 0) {
        // A line that did not go in whole may be cut: no more lines, so none runs into it.
        journal_.reset();
    }
    pending_.clear();
}

// On an error the journal is left on disk, for the next open() to fold in. A run without any
// outcome still writes an index, an empty one, if there is none yet.
int Store::write_index() {
    flush();
    if (lines_error_ != 0) return lines_error_;
    struct stat index {};
    if (lines_->empty() && fstatat(fd_.get(), kIndex, &index, AT_SYMLINK_NOFOLLOW) == 0) {
        // Nothing new: index.tsv, sorted when the run began, stands as it is.
        journal_.reset();
        unlinkat(fd_.get(), kJournal, 0);
        return 0;
    }
    // The index of the run before, read again from its start, under this run's lines.
    int error = 0;
    LineReader base(sys::open_at(fd_.get(), kIndex, O_RDONLY | O_NOFOLLOW, error));
    if ((error = write_merged(fd_.get(), *lines_, &base)) != 0) return error;
    // The index holds every line of the journal now.
    journal_.reset();
    unlinkat(fd_.get(), kJournal, 0);
    return 0;
}

}  // namespace vorn::batch
