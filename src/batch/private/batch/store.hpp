// The folder of reports: its lock, where a report goes, how it gets there whole, and
// REPORTS/index.tsv. Every folder of REPORTS is opened by descriptor, following no link, so no
// name under FOLDER and no link under REPORTS can lead a write out of REPORTS.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "batch/find.hpp"
#include "batch/sys.hpp"

namespace vorn::batch {

// One line of index.tsv: PATH, vorn's exit status, the report's size, what vorn wrote on
// standard error, then the image's identity (size, modification and status-change times to the
// nanosecond, inode); for an image without a report, "-", "-" and "no report: WHY". The path
// and the message are escaped().
struct Entry {
    bool made = false;
    int code = 0;
    uint64_t size = 0;
    std::string message;  // escaped
    Identity identity;
    bool seen = false;   // its outcome stands for this run: made, or skipped as current
    bool found = false;  // its image is among this run's
};

// The line of index.tsv and the journal for `path` (escaped), with its newline.
std::string index_line(const std::string& path, const Entry& entry);
// One line without its newline; false when it is not of that form. A line of an earlier
// version, without the identity, reads with the identity unknown: its report is made again.
bool parse_index_line(std::string_view line, std::string& path, Entry& entry);

class Store {
public:
    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens (makes) REPORTS, takes its lock, empties its folder of temporary reports, and reads
    // index.tsv and the journal of a run that did not end. False with the message in `why` and
    // the exit status in `status` when it cannot.
    bool open(const std::string& reports, std::string& why, int& status);
    int fd() const { return fd_.get(); }
    int temporary_fd() const { return temporary_.get(); }

    // The batch's own name that the report of `image` would take as a folder, or nullptr.
    static const char* reserved(const std::string& path);
    // Notes that the image at `path` is there, whatever becomes of it in this run; its entry of
    // an earlier run, or nullptr.
    Entry* found(const std::string& path);
    // Whether `image` has its report from an earlier run (`entry`, as found() gave it): the image
    // is the one it was made from, and the report is there, of the size the index gives. Its
    // entry is then kept.
    bool done_before(const Image& image, Entry* entry);
    // A new name for a report while it is written, in the folder temporary_fd().
    std::string temporary() { return std::to_string(++sequence_); }
    // Puts a complete report in place: 0, or the error number with the reason in `why`.
    int publish(const Image& image, const std::string& temporary, std::string& why);
    void forget(const std::string& temporary) const;
    // Notes the outcome of the image at `path` in the journal and for the index.
    void note(const std::string& path, const Identity& identity, Entry entry);
    // Writes index.tsv whole, the lines in the order of their paths' bytes: 0 or the error.
    int write_index();

    struct Counts {
        uint64_t made = 0;
        uint64_t exit1 = 0;
        uint64_t exit255 = 0;
        uint64_t gone = 0;  // lines of images that this run did not find
    };
    Counts count() const;

    static std::string report_name(const std::string& path) { return path + ".txt"; }

private:
    bool lock(const std::string& reports, std::string& why, int& status);
    bool empty_temporary(const std::string& reports, std::string& why, int& status);
    void open_journal();
    void read_lines(const char* name);
    // The folder of reports that holds `path`'s report, made when `make`, and the report's name
    // in it (`leaf`); caches the last one.
    int folder_of(const std::string& path, bool make, std::string& leaf, int& error,
                  std::string& where);

    sys::Fd fd_;
    sys::Fd lock_;
    sys::Fd temporary_;
    sys::Fd journal_;
    uint64_t sequence_ = 0;
    std::map<std::string, Entry> entries_;  // by escaped path
    std::string cached_folder_;
    sys::Fd cached_fd_;
};

}  // namespace vorn::batch
