/*
 * Drives a batch: walks the images, passes over those whose reports still stand, records each
 * result in the store and the optional database, and sums up at the end. begin() must succeed
 * before the rest, as it opens the store and creates the walk. next() yields candidates, examine()
 * or stands() settles those that need no work, and finish() takes an image's outcome and keeps the
 * counts. stopped() and end() consult the signal flag, and end() derives the exit status from the
 * counts.
 */
#include "batch/controller.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "batch/messages.hpp"

namespace vorn::batch {
namespace {

// Holds the number of the last signal caught, 0 before any. It has a type that a handler may write
// while other code reads it.
volatile sig_atomic_t caught = 0;
int wake_read = -1;
int wake_write = -1;

// Does only what a signal handler may: sets the flag and writes one byte to wake a poll on the
// pipe. errno is put back because the interrupted code may be about to read it.
void on_signal(int signo) {
    caught = signo;
    const int saved = errno;
    const char byte = 0;
    if (write(wake_write, &byte, 1) < 0) {
    }  // the pipe is full: a wake-up is already waiting
    errno = saved;
}

// Decimal megabytes: 1500000 bytes give "1.5 MB".
std::string megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

}  // namespace

// A second call returns the same descriptor. Both pipe ends are stored before the handlers go in,
// because a signal can arrive at once and on_signal() writes to wake_write. If the pipe cannot be
// made, -1 is returned and no handler is set.
int Interrupts::install() {
    if (wake_read >= 0) return wake_read;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    wake_read = fds[0];
    wake_write = fds[1];
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Writing to a pipe whose reader is gone then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    return wake_read;
}

int Interrupts::caught_signal() { return caught; }

// The pipe is non-blocking, so the loop ends when it is empty. The caught signal stays set:
// draining clears the wake-up, not the interrupt.
void Interrupts::drain() {
    char bytes[64];
    while (wake_read >= 0 && read(wake_read, bytes, sizeof bytes) > 0) {
    }
}

bool write_text(int fd, std::string_view text) { return sys::write_all(fd, text) == 0; }

Batch::Batch(const Options& options) : options_(options) {}

// With "-" no file is opened, `list` stays empty and descriptor 0 is read instead.
bool Batch::read_list(std::vector<std::string>& paths) {
    int error = 0;
    sys::Fd list;
    if (options_.files_from != "-") {
        list = sys::open_at(AT_FDCWD, options_.files_from, O_RDONLY, error);
        if (!list.ok()) {
            say("cannot read the list " + escaped(options_.files_from) + ": " + reason(error));
            return false;
        }
    }
    std::string why;
    if (!batch::read_list(list.ok() ? list.get() : 0, options_.null_separated, paths, why)) {
        say(escaped(options_.files_from == "-" ? "standard input" : options_.files_from) + why);
        return false;
    }
    return true;
}

// On false a message has been given and `status` holds the failure's status: 2, unless
// store_.open() put another there. The message descriptor is set first so that these messages
// reach it.
bool Batch::begin(int& status) {
    set_message_fd(options_.message_fd);
    status = 2;
    int error = 0;
    folder_ = sys::open_at(AT_FDCWD, options_.folder, O_RDONLY | O_DIRECTORY, error);
    if (!folder_.ok()) {
        say("cannot read the folder " + escaped(options_.folder) + ": " + reason(error));
        return false;
    }
    std::vector<std::string> paths;
    if (!options_.files_from.empty() && !read_list(paths)) return false;
    std::string why;
    if (!store_.open(options_.reports, options_.compress > 0, why, status)) {
        say(why);
        return false;
    }
    // Comes after the store, whose folder descriptor both opening and removing the database need.
    if (options_.database) {
        database_ = std::make_unique<Database>();
        if (!database_->open(options_.reports, store_.fd(), why)) {
            say(why);
            return false;
        }
    } else if (Database::remove(store_.fd())) {
        // Its rows would outlive the reports that this run removes or makes anew.
        say("removed " + escaped(options_.reports) + "/" + Database::kName +
            ": a run with --no-database would leave it behind its reports");
    }
    // Device and inode number identify the reports folder to the walk, whatever path leads to it.
    struct stat reports {};
    fstat(store_.fd(), &reports);
    images_ = std::make_unique<Folders>(folder_.get());
    walk_ = std::make_unique<Walk>(folder_.get(),
                                   reports.st_dev,
                                   reports.st_ino,
                                   options_.files_from.empty() ? nullptr : &paths);
    started_ms_ = sys::now_ms();
    return true;
}

void Batch::unreadable(const std::string& path, int error, const Identity& identity) {
    say("cannot read " + escaped(path) + ": " + reason(error));
    ++counts_.unreadable;
    Entry entry;
    entry.message = escaped("no report: cannot read: " + reason(error));
    const bool keep_old = database_ && !database_->drop(escaped(path));
    store_.note(path, identity, entry, keep_old);
}

// Returns true with an image that still has to be examined, and in `expect` what would let its old
// report stand. Unreadable items and reserved names are settled here and passed over. False comes
// only at the end of the walk, which progress() and end() learn from walked_all_.
bool Batch::next(Image& image, codec::Expect& expect) {
    Item& item = item_;  // kept, and its strings' room with it
    while (walk_->next(item)) {
        if (item.error != 0) {
            unreadable(item.path, item.error, item.identity);
            continue;
        }
        Entry& before = before_;
        const bool had = store_.before(item.key, before);
        image = Image{};
        image.path = std::move(item.path);
        image.reported_before = had && before.made;
        image.code_before = before.code;
        // True when the old report is compressed and this run writes plain ones, or the reverse.
        // An old compressed size of 1200 with options_.compress at 0 gives true.
        image.other_form =
            image.reported_before && (before.compressed != 0) != (options_.compress > 0);
        expect = codec::Expect{};
        const char* reserved = Store::reserved(image.path);
        if (reserved == nullptr) {
            // Whoever opens it first looks at its metadata: the report may stand.
            // A report without its rows in the database is made again, for them.
            if (!options_.redo && image.reported_before &&
                (!database_ || database_->holds(item.key, before.identity))) {
                expect.known = true;
                expect.identity = before.identity;
                // The size of the report as stored: with a size of 9000 and a compressed size of
                // 1200, 1200 is expected.
                expect.report_size = before.compressed != 0 ? before.compressed : before.size;
            }
            expect.other_form = image.other_form;
            return true;
        }
        // Named as the batch's own: no report, if an image.
        sys::Fd fd;
        Result result;
        // The file is probed even though it gets no report, because only an image deserves the
        // message; anything else is finished under its own kind.
        result.kind = probe(folder_.get(), image.path, fd, image.identity, result.error);
        if (result.kind == Kind::image) {
            result = codec::no_report(std::string("REPORTS/") + reserved + " is the batch's own");
        }
        finish(image, std::move(result));
    }
    walked_all_ = true;
    return false;
}

// True leaves the image to the caller, already counted and marked as probed so that finish() does
// not count it or its bytes again. False means it has been finished here.
bool Batch::examine(Image& image, const codec::Expect& expect) {
    Result result;
    if (!expect.other_form && report_stands(*images_, store_.folders(), image.path, expect)) {
        image.identity = expect.identity;
        result.kind = Kind::kept;
    } else {
        sys::Fd fd;
        result.kind = probe(folder_.get(), image.path, fd, image.identity, result.error);
    }
    if (result.kind == Kind::image) {
        ++counts_.images;
        total_bytes_ += image.identity.size;
        image.probed = true;
        return true;
    }
    finish(image, std::move(result));
    return false;
}

// Checks only whether the old report stands and opens no image. On false nothing has been counted,
// and the image still needs its work done.
bool Batch::stands(const Image& image, const codec::Expect& expect) {
    if (expect.other_form || !report_stands(*images_, store_.folders(), image.path, expect)) {
        return false;
    }
    Result result;
    result.kind = Kind::kept;
    finish(image, std::move(result));
    return true;
}

bool Batch::next_image(Image& image) {
    codec::Expect expect;
    while (next(image, expect)) {
        if (examine(image, expect)) return true;
    }
    return false;
}

void Batch::collect() {
    Image image;
    while (next_image(image)) {
        // The size before the push is the index the image is about to get, 0 for the first.
        // publish() finds the image again by that index.
        todo_.push_back(collected_.size());
        collected_.push_back(std::move(image));
    }
}

// Walks on only for the counts. Images found here are counted but never made, so end() then
// returns 1.
void Batch::count_rest() {
    Image image;
    while (next_image(image)) {
    }
}

// An interrupt takes precedence over a full reports folder.
Stop Batch::stopped() const {
    if (Interrupts::caught_signal() != 0) return Stop::interrupted;
    return reports_full_ ? Stop::reports_full : Stop::no;
}

void Batch::progress(bool force) const {
    const double elapsed = static_cast<double>(sys::now_ms() - started_ms_) / 1000;
    // Skipped images count as done but stay out of the rate, which would otherwise promise too
    // short a time for those that need work.
    const uint64_t done = counts_.skipped + finished_;
    const double rate = elapsed > 0 ? static_cast<double>(finished_) / elapsed : 0;
    std::string text = std::to_string(done) + "/" + std::to_string(counts_.images) + " images, " +
                       std::to_string(static_cast<uint64_t>(rate)) + "/s, " +
                       megabytes(done_bytes_) + " of " + megabytes(total_bytes_);
    // The time left once the walk has found every image.
    if (rate > 0 && walked_all_) {
        // With 1000 images, 400 done and 50 a second, 600 / 50 gives 12 seconds, shown as 0:00:12.
        // Before the walk ends the total is still growing, so no time is given.
        const auto left = static_cast<uint64_t>(static_cast<double>(counts_.images - done) / rate);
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

// Books one outcome. The identity that came with the result is preferred, and the one in `image`
// serves when the result has none.
void Batch::finish(const Image& image, Result&& result) {
    const Identity& identity = result.identity.known ? result.identity : image.identity;
    switch (result.kind) {
        case Kind::link: walk_->count_link(); [[fallthrough]];
        case Kind::not_image:
            // Its line stays, as that of an image gone.
            counts_.gone += image.reported_before ? 1 : 0;
            return;
        case Kind::unreadable: unreadable(image.path, result.error, identity); return;
        // A kept report counts as made too, so that made can still equal images in end(). Its exit
        // code is the one stored with the old report.
        case Kind::kept:
            ++counts_.images;
            ++counts_.skipped;
            ++counts_.made;
            counts_.exit1 += image.code_before == 1 ? 1 : 0;
            counts_.exit255 += image.code_before == 255 ? 1 : 0;
            return;
        case Kind::image: break;
    }
    // An image that a worker opened is counted as its result comes; one opened here, already.
    if (!image.probed) ++counts_.images;
    // A left image has been counted but is neither finished nor made: the store gets no entry for
    // it, and the run cannot end with 0.
    if (result.left) return;
    Entry entry;
    bool keep_old = false;
    const std::string key = database_ ? escaped(image.path) : std::string();
    if (result.made) {
        entry.made = true;
        entry.code = result.code;
        entry.size = result.size;
        entry.compressed = result.compressed;
        entry.message = escaped(result.message);
        entry.sha256 = result.sha256;
        if (database_) database_->add(key, identity, result);
        ++counts_.made;
        counts_.exit1 += result.code == 1 ? 1 : 0;
        counts_.exit255 += result.code == 255 ? 1 : 0;
    } else {
        entry.message = escaped("no report: " + result.message);
        keep_old = database_ && !database_->drop(key);
        // Once REPORTS takes no more, the images in flight fail alike: the index names them.
        if (!(reports_full_ && reports_refuse(result.error))) {
            say("no report for " + escaped(image.path) + ": " + result.message);
        }
        // The flag is set only after the message above was decided, so the first image refused is
        // still named on its own. From then on stopped() reports the full folder.
        if (reports_refuse(result.error) && !reports_full_) {
            reports_full_ = true;
            say(escaped(options_.reports) + ": " + reason(result.error) +
                ": no more images are handed out");
        }
    }
    ++finished_;
    if (!image.probed) total_bytes_ += identity.size;
    done_bytes_ += identity.size;
    store_.note(image.path, identity, std::move(entry), keep_old);
}

void Batch::publish(std::size_t index, const std::string& temporary, Result&& result) {
    if (result.made) {
        std::string why;
        const Image& image = collected_[index];
        const int error = store_.publish(image.path, temporary, image.other_form, why);
        if (error != 0) result = codec::no_report(why, error);
    }
    // Tested after the publishing, so it covers both a job that made no report and a report that
    // could not be put in place.
    if (!result.made) store_.forget(temporary);
    finish_image(index, std::move(result));
}

// Commits the database, writes the index and then the summary. A failure does not cut this short;
// it is remembered and turns the exit status to 1.
int Batch::end(const std::string& more) {
    clear_progress();
    bool index_failed = false;
    if (database_) {
        database_->commit(true);
        index_failed = database_->failed();
    }
    if (const int error = store_.write_index()) {
        say("cannot write " + escaped(options_.reports) + "/index.tsv: " + reason(error));
        index_failed = true;
    }
    // After an interrupt the walk did not end: the lines it did not reach are not counted gone.
    const uint64_t gone =
        options_.files_from.empty()
            ? store_.gone(walked_all_ && Interrupts::caught_signal() == 0) + counts_.gone
            : 0;
    char line[512];
    std::snprintf(line,
                  sizeof line,
                  "%s: %" PRIu64 " images, %" PRIu64 " reports, %" PRIu64
                  " ended with exit 1, %" PRIu64 " with exit 255, %" PRIu64 " skipped, %" PRIu64
                  " symbolic links not followed, %" PRIu64 " unreadable, %" PRIu64
                  " reports of images gone%s\n",
                  kName,
                  counts_.images,
                  counts_.made,
                  counts_.exit1,
                  counts_.exit255,
                  counts_.skipped,
                  walk_->links(),
                  counts_.unreadable,
                  gone,
                  more.c_str());
    // A summary that cannot be written is a failure too: scripts read it.
    const int summary_error = sys::write_all(options_.summary_fd, line, std::strlen(line));
    if (summary_error != 0) say("cannot write the summary: " + reason(summary_error));
    const bool summary_failed = summary_error != 0;
    // The usual shell convention: SIGINT, 2, gives 130 and SIGTERM, 15, gives 143. It overrides
    // the failures noted above.
    if (Interrupts::caught_signal() != 0) return 128 + Interrupts::caught_signal();
    // Reports that ended with exit 1 or 255 are still made and do not spoil the status. An image
    // without a report or an unreadable path does.
    const bool all = counts_.made == counts_.images && counts_.unreadable == 0;
    return all && !index_failed && !summary_failed ? 0 : 1;
}

}  // namespace vorn::batch
