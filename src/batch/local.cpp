// The batch on this machine: find, skip what is done, hand the rest to the workers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <ctime>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "batch/controller.hpp"
#include "batch/pool.hpp"
#include "batch/store.hpp"

namespace vorn::batch {
namespace {

// Number of the last signal, 0 while none has come. The handler sets it while the controller's
// loop reads it, hence volatile and sig_atomic_t.
volatile sig_atomic_t caught = 0;
int wake_write = -1;

// Does only what a signal handler may: it stores the number and calls write(). errno is put back
// because the signal can land between a failed call and the code that reads its errno.
void on_signal(int signo) {
    caught = signo;
    const int saved = errno;
    const char byte = 0;
    if (write(wake_write, &byte, 1) < 0) {
    }  // the pipe is full: a wake-up is already waiting
    errno = saved;
}

double seconds_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Counts in millions of bytes, not in 2^20: 1500000 gives "1.5 MB".
std::string megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

}  // namespace

// Returns -1 with no handler set when the pipe cannot be made; Pool::wait() leaves a negative
// descriptor out of its poll.
int Interrupts::install() {
    int fds[2];
    // Non-blocking, so that the handler cannot hang on a full pipe.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    // Must be set before the handlers are, since on_signal() writes to it.
    wake_write = fds[1];
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A write to a worker that has died then fails with EPIPE instead of ending the controller.
    signal(SIGPIPE, SIG_IGN);
    return fds[0];
}

int Interrupts::caught_signal() { return caught; }

// Keeps a reference, so the Options must outlive the Batch. The store opens REPORTS here, before
// begin() looks at its descriptor.
Batch::Batch(const Options& options) : options_(options), store_(options.reports) {}

bool Batch::begin() {
    set_message_fd(options_.message_fd);
    folder_fd_ = open(options_.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ < 0) {
        say("cannot read the folder " + escaped(options_.folder) + ": " + reason(errno));
        return false;
    }
    if (store_.fd() < 0) {
        say("cannot make the folder " + escaped(options_.reports) + ": " + reason(errno));
        return false;
    }
    // The open descriptor gives the device and inode of REPORTS however its path is spelled, so
    // the walk can leave it out.
    struct stat reports {};
    fstat(store_.fd(), &reports);
    found_ = find_images(folder_fd_, reports.st_dev, reports.st_ino);
    for (std::size_t i = 0; i < found_.images.size(); ++i) {
        const Image& image = found_.images[i];
        total_bytes_ += image.size;
        // With --redo the store is not asked at all, so no earlier entry is kept and the image
        // goes on the list.
        if (!options_.redo && store_.done_before(image)) {
            ++skipped_;
            done_bytes_ += image.size;
        } else {
            todo_.push_back(i);
        }
    }
    // The clock starts after the walk, so the rate covers only the making of reports.
    started_ = seconds_now();
    return true;
}

// The rate leaves out skipped images, which cost no time here. With 100 images, 40 skipped and 30
// finished in 10 seconds, the rate is 3/s and the 30 that remain give "0:00:10 left".
void Batch::progress(bool force) const {
    const double elapsed = seconds_now() - started_;
    const uint64_t done = skipped_ + finished_;
    const double rate = elapsed > 0 ? static_cast<double>(finished_) / elapsed : 0;
    std::string text = std::to_string(done) + "/" + std::to_string(found_.images.size()) +
                       " images, " + std::to_string(static_cast<uint64_t>(rate)) + "/s, " +
                       megabytes(done_bytes_) + " of " + megabytes(total_bytes_);
    if (rate > 0) {
        const auto left =
            static_cast<uint64_t>(static_cast<double>(found_.images.size() - done) / rate);
        char eta[40];
        std::snprintf(eta,
                      sizeof eta,
                      ", %" PRIu64 ":%02" PRIu64 ":%02" PRIu64 " left",
                      left / 3600,
                      left / 60 % 60,
                      left % 60);
        text += eta;
    }
    show_progress(text, force);
}

void Batch::finish_image(std::size_t index, Result&& result) {
    const Image& image = found_.images[index];
    Entry entry;
    if (result.made) {
        entry.made = true;
        entry.code = result.code;
        entry.size = result.size;
        entry.message = escaped(result.message);
    } else {
        entry.message = escaped("no report: " + result.message);
        say("no report for " + escaped(image.path) + ": " + result.message);
        // Set once and not cleared: run_local() stops handing out images, while those already with
        // a worker still finish. The test of the flag keeps the message from being repeated.
        if ((result.error == ENOSPC || result.error == EDQUOT) && !disk_full_) {
            disk_full_ = true;
            say(escaped(options_.reports) + ": " + reason(result.error) +
                ": no more images are handed out");
        }
    }
    ++finished_;
    done_bytes_ += image.size;
    store_.note(image, entry);
}

int Batch::end(int interrupted, const std::string& more) {
    clear_progress();
    bool index_failed = false;
    if (!store_.write_index()) {
        say("cannot write " + escaped(options_.reports) + "/index.tsv: " + reason(errno));
        index_failed = true;
    }
    uint64_t made = 0;
    uint64_t exit1 = 0;
    uint64_t exit255 = 0;
    store_.count(made, exit1, exit255);
    char line[400];
    std::snprintf(line,
                  sizeof line,
                  "%s: %zu images, %" PRIu64 " reports, %" PRIu64 " ended with exit 1, %" PRIu64
                  " with exit 255, %" PRIu64 " skipped, %" PRIu64
                  " symbolic links not followed, %" PRIu64 " unreadable%s\n",
                  kName,
                  found_.images.size(),
                  made,
                  exit1,
                  exit255,
                  skipped_,
                  found_.links,
                  found_.unreadable,
                  more.c_str());
    write_fully(options_.summary_fd, line, std::strlen(line));
    // An interrupt outranks the other outcomes: SIGINT (2) gives 130, SIGTERM (15) gives 143.
    if (interrupted != 0) return 128 + interrupted;
    // A report counts as made even when vorn's own exit status was 1 or 255. Images that were not
    // handed out after the disk filled have no report, so they lead to 1.
    return made == found_.images.size() && !index_failed ? 0 : 1;
}

// The handlers go in first, so a signal during the walk is remembered and the loop below ends
// before it hands out an image.
int run_local(const Options& options) {
    const int wake = Interrupts::install();
    Batch batch(options);
    if (!batch.begin()) return 2;
    const std::vector<std::size_t>& todo = batch.todo();
    // No more workers than images to do, but at least one: 8 jobs for 3 images give 3, for none
    // give 1.
    const unsigned jobs = static_cast<unsigned>(
        std::min<std::size_t>(options.jobs != 0 ? options.jobs : affinity_count(),
                              std::max<std::size_t>(todo.size(), 1)));
    Store& store = batch.store();
    // By image index, the name of the report being written; empty when the image has none in
    // flight.
    std::vector<std::string> temporaries(batch.images().size());
    {
        Pool pool(batch.folder_fd(), store.fd(), jobs, options.make_sink);
        std::size_t next = 0;
        const auto done = [&](std::size_t index, Result&& result) {
            const Image& image = batch.images()[index];
            // Only a report that the worker finished is moved to its final name. errno is copied
            // before other calls can change it.
            if (result.made && !store.publish(image, temporaries[index])) {
                const int error = errno;
                result = Result{};
                result.message = "cannot put the report in place: " + reason(error);
                result.error = error;
            }
            // A worker that was killed could not remove its partial file, so it is removed here.
            if (!result.made) store.forget(temporaries[index]);
            temporaries[index].clear();
            batch.finish_image(index, std::move(result));
        };
        while (Interrupts::caught_signal() == 0) {
            while (next < todo.size() && !batch.disk_full() && pool.has_free() &&
                   Interrupts::caught_signal() == 0) {
                const std::size_t index = todo[next++];
                std::string why;
                temporaries[index] = store.temporary(batch.images()[index], why);
                // No worker is used up for this image, so its outcome is noted directly and the
                // loop tries the next.
                if (temporaries[index].empty()) {
                    Result result;
                    result.message = why;
                    batch.finish_image(index, std::move(result));
                    continue;
                }
                pool.give(index, {batch.images()[index].path, temporaries[index]});
            }
            // Nothing is running after the hand-out above, so the list is used up, the disk is
            // full or a signal came.
            if (pool.busy() == 0) break;
            // The limit of 100 ms lets the progress line move on while no result arrives; a signal
            // ends the wait sooner through the pipe.
            pool.wait(100, wake, done);
            batch.progress(false);
        }
        // Interrupted: the images in flight are dropped, and their files with them.
        for (const std::size_t index : pool.drop()) {
            store.forget(temporaries[index]);
        }
    }
    return batch.end(Interrupts::caught_signal(), "");
}

}  // namespace vorn::batch
