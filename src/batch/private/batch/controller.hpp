// What the local and the hosts' batch share: the images found, the ones to do, the outcome
// of each, the progress line and the summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch/batch.hpp"
#include "batch/pool.hpp"
#include "batch/store.hpp"

namespace vorn::batch {

// SIGINT and SIGTERM end the batch in order: the handler notes the signal and wakes the
// controller's poll through a pipe.
struct Interrupts {
    static int install();  // the pipe's read end
    static int caught_signal();
};

class Batch {
public:
    explicit Batch(const Options& options);
    // Opens FOLDER and REPORTS and finds the images; false (a message said) when it cannot.
    bool begin();
    const std::vector<Image>& images() const { return found_.images; }
    const std::vector<std::size_t>& todo() const { return todo_; }
    int folder_fd() const { return folder_fd_; }
    Store& store() { return store_; }
    bool disk_full() const { return disk_full_; }
    // Notes the outcome of image `index`; a missing report is named with its reason.
    void finish_image(std::size_t index, Result&& result);
    void progress(bool force) const;
    // Writes the index and the summary (with `more` at its end); returns the exit status.
    int end(int interrupted, const std::string& more);

private:
    const Options& options_;
    Store store_;
    int folder_fd_ = -1;
    Found found_;
    std::vector<std::size_t> todo_;
    uint64_t skipped_ = 0;
    uint64_t finished_ = 0;
    uint64_t total_bytes_ = 0;
    uint64_t done_bytes_ = 0;
    double started_ = 0;
    bool disk_full_ = false;
};

}  // namespace vorn::batch
