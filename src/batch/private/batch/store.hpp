// The folder of reports: its lock, where a report goes, how it gets there whole, and
// REPORTS/index.tsv. Every folder of REPORTS is opened by descriptor, following no link, so no
// name under FOLDER and no link under REPORTS can lead a write out of REPORTS.
//
// No image is held in memory. index.tsv is kept in the byte order of its escaped paths, the
// order the walk finds the images in, so the index of the run before is read alongside the walk;
// this run's lines go to the journal as they come and, sorted in runs of bounded size, are merged
// with the index when the batch ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "batch/find.hpp"
#include "batch/sys.hpp"

namespace vorn::batch {

// One line of index.tsv: PATH, vorn's exit status, the report's size, what vorn wrote on
// standard error, then the image's identity (size, modification and status-change times to the
// nanosecond, inode), the compressed size of the report and the image's SHA-256; for an image
// without a report, "-", "-" and "no report: WHY". The path and the message are escaped().
struct Entry {
    bool made = false;
    int code = 0;
    uint64_t size = 0;
    std::string message;  // escaped
    Identity identity;
    uint64_t compressed = 0;  // the size of the report's file when compressed (zstd); 0 plain
    std::string sha256;       // of the image whose report it is, in hexadecimal; empty: "-"
};

// The line of index.tsv and the journal for `path` (escaped), with its newline, appended.
void append_index_line(std::string& line, std::string_view path, const Entry& e);
std::string index_line(std::string_view path, const Entry& e);
// One line without its newline; false when it is not of that form. A line of an earlier
// version, without the identity, reads with the identity unknown: its report is made again.
bool parse_index_line(std::string_view line, std::string& path, Entry& entry);

// The folder of a path below a root, opened following no link, and the file's name in it; the
// last folder stays open, since images come folder by folder. Below REPORTS, with ".txt": where
// the report of an image goes, in the folder that mirrors the image's own.
class Folders {
public:
    explicit Folders(int root, const char* suffix = "") : root_(root), suffix_(suffix) {}
    // The folder of `path`, made when `make`, and the file's name in it (`leaf`, with the
    // suffix); -1 with the error and the folder that failed (`where`) when it cannot be had.
    int folder_of(std::string_view path, bool make, std::string& leaf, int& error,
                  std::string& where);
    // Why a folder could not be had, for the index.
    static std::string why_not(int error, const std::string& where);

private:
    int root_;
    const char* suffix_;
    std::string cached_;
    sys::Fd cached_fd_;
};

// The identity of the regular file `path` below the root of `folders`, from its metadata alone;
// unknown when it is none or cannot be had.
Identity identity_at(Folders& folders, std::string_view path);
// Whether the report that index.tsv claims for `path` (`expect`) stands: the image below `images`
// is the one it was made from, by its metadata alone (it is not opened), and its report below
// `reports` is there, of the size the index gives.
bool report_stands(Folders& images, Folders& reports, std::string_view path,
                   const codec::Expect& expect);

// The lines of a file one at a time, in large reads.
class LineReader {
public:
    explicit LineReader(sys::Fd fd) : fd_(std::move(fd)) {}
    // The next whole line, without its newline; false at the end. A last line without its
    // newline was cut short and does not count.
    bool next(std::string_view& line);
    int error() const { return error_; }  // of a read that failed, which ended the lines

private:
    sys::Fd fd_;
    std::string buffer_;
    std::size_t pos_ = 0;
    bool ended_ = false;
    int error_ = 0;
};

// Lines keyed by their first field, added in any order; a later line of a key replaces an
// earlier one. Sorted in memory up to a bound, then in runs spilled to a folder, and merged.
class SortedLines {
public:
    explicit SortedLines(int folder, std::size_t bound = std::size_t{16} << 20)
        : folder_(folder), bound_(bound) {}
    ~SortedLines();
    SortedLines(const SortedLines&) = delete;
    SortedLines& operator=(const SortedLines&) = delete;

    // Adds one line with its newline; 0 or the error of a spill.
    int add(std::string_view line);
    bool empty() const { return lines_.empty() && runs_ == 0; }
    // Writes every line to `out` in key order, merged with the sorted lines of `base` (which
    // lose to this set's lines of the same key): 0 or the error number.
    int merge(int out, LineReader* base);

private:
    int spill();

    int folder_;
    std::size_t bound_;
    struct Line {
        uint32_t at;    // in the arena
        uint32_t key;   // the length of its key
        uint32_t size;  // with its newline
    };
    std::string arena_;
    std::vector<Line> lines_;
    unsigned runs_ = 0;
};

class Store {
public:
    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens (makes) REPORTS, takes its lock, empties its folder of temporary reports, and folds
    // the journal of a run that did not end into index.tsv. False with the message in `why` and
    // the exit status in `status` when it cannot.
    // `compressed`: this run's reports are PATH.txt.zst, not PATH.txt.
    bool open(const std::string& reports, bool compressed, std::string& why, int& status);
    int fd() const { return fd_.get(); }
    int temporary_fd() const { return temporary_.get(); }

    // The batch's own name that the report of `image` would take as a folder, or nullptr.
    static const char* reserved(const std::string& path);
    // The entry of the run before for `key` (an escaped path); keys come in the walk's order,
    // and the lines passed over are of images this run did not find.
    bool before(std::string_view key, Entry& entry);
    Folders& folders() { return *folders_; }  // of the reports
    // The reports of index.tsv whose images this run did not find; with `walked_all`, the lines
    // after the last image found count too.
    uint64_t gone(bool walked_all);

    // A new name for a report while it is written, in the folder temporary_fd().
    std::string temporary() { return std::to_string(++sequence_); }
    // Puts a complete report in place: 0, or the error number with the reason in `why`. With
    // `other_form`, the report of the image in the other form goes.
    int publish(const std::string& path, const std::string& temporary, bool other_form,
                std::string& why);
    void forget(const std::string& temporary) const;
    // Notes the outcome of the image at `path` in the journal and for the index; a report of an
    // earlier run goes when this one has none, unless `keep_old`.
    void note(const std::string& path, const Identity& identity, Entry entry,
              bool keep_old = false);
    // Writes what is noted to the journal.
    void flush();
    // Writes index.tsv whole, the lines in the order of their paths' bytes: 0 or the error.
    int write_index();

    static constexpr const char* kSuffix = ".txt";
    static constexpr const char* kCompressedSuffix = ".txt.zst";
    static const char* suffix(bool compressed) { return compressed ? kCompressedSuffix : kSuffix; }
    // The name of the report of the other form, beside `leaf` (a report's name of this form).
    static std::string other_form_name(const std::string& leaf, bool compressed) {
        return compressed ? leaf.substr(0, leaf.size() - 4) : leaf + ".zst";
    }
    // The folder of REPORTS for what is being written: the reports not yet named, and the
    // hosts' own folders.
    static constexpr const char* kTemporary = ".vorn-batch-tmp";

private:
    bool lock(const std::string& reports, std::string& why, int& status);
    bool empty_temporary(const std::string& reports, std::string& why, int& status);
    int fold_journal();
    void open_journal();
    bool advance();

    sys::Fd fd_;
    sys::Fd lock_;
    sys::Fd temporary_;
    sys::Fd journal_;
    std::string pending_;  // journal lines not yet written
    uint64_t sequence_ = 0;
    std::unique_ptr<Folders> folders_;
    std::unique_ptr<SortedLines> lines_;  // this run's
    // The index of the run before, read alongside the walk.
    std::unique_ptr<LineReader> before_;
    bool have_ = false;
    std::string before_key_;
    Entry before_entry_;
    uint64_t gone_ = 0;
    int lines_error_ = 0;  // of a spill of this run's lines
    bool compressed_ = false;
};

}  // namespace vorn::batch
