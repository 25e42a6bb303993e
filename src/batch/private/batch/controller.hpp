// What the local and the hosts' batch share: the images found, the ones to do, the outcome of
// each, the progress line and the summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "batch/batch.hpp"
#include "batch/database.hpp"
#include "batch/find.hpp"
#include "batch/pool.hpp"
#include "batch/store.hpp"

namespace vorn::batch {

// SIGINT and SIGTERM end the batch in order: the handler notes the signal and wakes the
// controller's poll through a pipe.
struct Interrupts {
    static int install();  // the pipe's read end; installed once
    static int caught_signal();
    static void drain();  // empties the pipe after a wake-up
};

// How a batch that stops early stops.
enum class Stop { no, interrupted, reports_full };

class Batch {
public:
    explicit Batch(const Options& options);
    // Opens FOLDER and REPORTS and starts the walk; false when it cannot, with the message said
    // and the exit status in `status`.
    bool begin(int& status);
    // The next file to report on, as the walk finds it, which may be an image: one whose report
    // stands is skipped on its metadata alone, and an unreadable file is noted. False at the
    // walk's end.
    bool next(Image& image, codec::Expect& expect);
    // Every image left, at once, opened here (the hosts' rounds need them beforehand).
    void collect();
    // The images left, counted and not reported on: REPORTS took no more. `count` counts one
    // that was found and not handed out.
    void count_rest();
    void count(Image& image, const codec::Expect& expect) { examine(image, expect); }
    // Whether the report of `image` stands, by its metadata and its report's: then it is
    // counted as skipped.
    bool stands(const Image& image, const codec::Expect& expect);
    const std::vector<Image>& images() const { return collected_; }
    const std::vector<std::size_t>& todo() const { return todo_; }
    int folder_fd() const { return folder_.get(); }
    Store& store() { return store_; }
    // Whether no more images go out: an interrupt, or REPORTS that takes no more files.
    Stop stopped() const;
    // Notes the outcome of `image`; a missing report is named with its reason.
    void finish(const Image& image, Result&& result);
    void finish_image(std::size_t index, Result&& result) {
        finish(collected_[index], std::move(result));
    }
    // Puts the report of collected image `index` from `temporary` in place, or notes why not.
    void publish(std::size_t index, const std::string& temporary, Result&& result);
    void progress(bool force) const;
    // After each round of results: their lines to the journal in one write, so that a kill -9
    // loses no more than a round, and the progress line.
    void tick() {
        if (database_) database_->commit(false);
        store_.flush();
        progress(false);
    }
    // Writes the index and the summary (with `more` at its end); returns the exit status.
    int end(const std::string& more);

private:
    bool read_list(std::vector<std::string>& paths);
    void unreadable(const std::string& path, int error, const Identity& identity);
    bool next_image(Image& image);
    // Opens `image` here: true for an image to report on, counted; anything else is noted.
    bool examine(Image& image, const codec::Expect& expect);

    const Options& options_;
    Store store_;
    std::unique_ptr<Database> database_;  // none with --no-database
    sys::Fd folder_;
    std::unique_ptr<Folders> images_;  // the folders of FOLDER, for a look at an image's metadata
    std::unique_ptr<Walk> walk_;
    Item item_;
    Entry before_;
    bool walked_all_ = false;
    std::vector<Image> collected_;
    std::vector<std::size_t> todo_;
    struct Counts {
        uint64_t images = 0;
        uint64_t made = 0;  // this run's and the skipped ones
        uint64_t exit1 = 0;
        uint64_t exit255 = 0;
        uint64_t skipped = 0;
        uint64_t unreadable = 0;
        uint64_t gone = 0;  // found, but no longer an image
    } counts_;
    uint64_t finished_ = 0;
    uint64_t total_bytes_ = 0;
    uint64_t done_bytes_ = 0;
    int64_t started_ms_ = 0;
    bool reports_full_ = false;
};

// The batch's loop: the walk into `pool`, its results noted, until the walk's end, an
// interrupt or a full REPORTS.
void drive(Batch& batch, Pool& pool, int wake);

}  // namespace vorn::batch
