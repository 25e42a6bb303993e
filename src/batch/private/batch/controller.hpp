// What the local and the hosts' batch share: the images found, the ones to do, the outcome of
// each, the progress line and the summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch/batch.hpp"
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
    // Opens FOLDER and REPORTS and finds the images; false when it cannot, with the message
    // said and the exit status in `status`.
    bool begin(int& status);
    const std::vector<Image>& images() const { return found_.images; }
    const std::vector<std::size_t>& todo() const { return todo_; }
    int folder_fd() const { return folder_.get(); }
    Store& store() { return store_; }
    // Whether no more images go out: an interrupt, or REPORTS that takes no more files.
    Stop stopped() const;
    // Notes the outcome of image `index`; a missing report is named with its reason.
    void finish_image(std::size_t index, Result&& result);
    // Puts the report of image `index` from `temporary` in place, or notes why it could not.
    void publish(std::size_t index, const std::string& temporary, Result&& result);
    void progress(bool force) const;
    // Writes the index and the summary (with `more` at its end); returns the exit status.
    int end(const std::string& more);

private:
    bool read_list(std::vector<std::string>& paths);

    const Options& options_;
    Store store_;
    sys::Fd folder_;
    Found found_;
    std::vector<std::size_t> todo_;
    uint64_t skipped_ = 0;
    uint64_t finished_ = 0;
    uint64_t total_bytes_ = 0;
    uint64_t done_bytes_ = 0;
    int64_t started_ms_ = 0;
    bool reports_full_ = false;
};

}  // namespace vorn::batch
