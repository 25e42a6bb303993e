// The folder of reports: where a report goes, how it gets there whole, and REPORTS/index.tsv.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "batch/batch.hpp"

namespace vorn::batch {

// One line of index.tsv: PATH, vorn's exit status, the report's size, what vorn wrote on
// standard error; for an image without a report, "-", "-" and "no report: WHY". The path and
// the message are escaped().
struct Entry {
    bool made = false;
    int code = 0;
    uint64_t size = 0;
    std::string message;  // escaped
};

class Store {
public:
    // Opens (makes) REPORTS; reads index.tsv and the journal of a run that did not end.
    // fd() is -1 when the folder cannot be had, with errno set.
    explicit Store(const std::string& reports);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    int fd() const { return fd_; }

    // Whether `image` has its report from an earlier run: the report is there, of the size the
    // index gives, and no older than the image. Its entry is then kept.
    bool done_before(const Image& image);
    // A name for the report of `image` while it is written, in the report's own folder; empty
    // with the reason in `why` when the folder cannot be made.
    std::string temporary(const Image& image, std::string& why);
    // Puts a complete report in place; false with errno set.
    bool publish(const Image& image, const std::string& temporary) const;
    void forget(const std::string& temporary) const;
    // Notes the outcome of `image` in the journal and for the index.
    void note(const Image& image, const Entry& entry);
    // Writes index.tsv whole, the lines in the order of their paths' bytes; false with errno set.
    bool write_index();
    // Over the images noted: the reports that stand, and those of runs that ended with 1, 255.
    void count(uint64_t& made, uint64_t& exit1, uint64_t& exit255) const;

    static std::string report_name(const Image& image) { return image.path + ".txt"; }

private:
    void read_lines(const char* name);

    int fd_ = -1;
    int journal_ = -1;
    uint64_t sequence_ = 0;
    std::map<std::string, Entry> before_;  // by escaped path
    std::map<std::string, Entry> now_;
    std::map<std::string, bool> folders_;  // folders of REPORTS made so far
};

}  // namespace vorn::batch
