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

volatile sig_atomic_t caught = 0;
int wake_read = -1;
int wake_write = -1;

void on_signal(int signo) {
    caught = signo;
    const int saved = errno;
    const char byte = 0;
    if (write(wake_write, &byte, 1) < 0) {
    }  // the pipe is full: a wake-up is already waiting
    errno = saved;
}

std::string megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

}  // namespace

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
    signal(SIGPIPE, SIG_IGN);
    return wake_read;
}

int Interrupts::caught_signal() { return caught; }

void Interrupts::drain() {
    char bytes[64];
    while (wake_read >= 0 && read(wake_read, bytes, sizeof bytes) > 0) {
    }
}

bool write_text(int fd, std::string_view text) { return sys::write_all(fd, text) == 0; }

Batch::Batch(const Options& options) : options_(options) {}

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
    if (!store_.open(options_.reports, why, status)) {
        say(why);
        return false;
    }
    struct stat reports {};
    fstat(store_.fd(), &reports);
    walk_ = std::make_unique<Walk>(folder_.get(),
                                   reports.st_dev,
                                   reports.st_ino,
                                   options_.files_from.empty() ? nullptr : &paths);
    started_ms_ = sys::now_ms();
    return true;
}

void Batch::unreadable(const Item& item) {
    say("cannot read " + escaped(item.path) + ": " + reason(item.error));
    ++counts_.unreadable;
    Entry entry;
    entry.message = escaped("no report: cannot read: " + reason(item.error));
    store_.note(item.path, item.identity, entry);
}

bool Batch::skip(const Item& item, const Entry& before) {
    Identity identity;
    if (options_.redo || !before.made || !stat_item(item, identity) ||
        !(identity == before.identity) || !store_.report_there(item.path, before)) {
        return false;
    }
    ++counts_.images;
    ++counts_.skipped;
    ++counts_.made;
    counts_.exit1 += before.code == 1 ? 1 : 0;
    counts_.exit255 += before.code == 255 ? 1 : 0;
    total_bytes_ += identity.size;
    done_bytes_ += identity.size;
    return true;
}

bool Batch::next(Image& image) {
    Item item;
    while (walk_->next(item)) {
        if (item.error != 0) {
            unreadable(item);
            continue;
        }
        Entry before;
        const bool had = store_.before(item.key, before);
        const char* reserved = Store::reserved(item.path);
        if (had && reserved == nullptr && skip(item, before)) continue;
        switch (probe(item)) {
            case Probe::link: walk_->count_link(); break;
            case Probe::unreadable: unreadable(item); continue;
            case Probe::not_image: break;
            case Probe::image:
                ++counts_.images;
                total_bytes_ += item.identity.size;
                image.path = std::move(item.path);
                image.identity = item.identity;
                if (reserved == nullptr) return true;
                finish(
                    image,
                    codec::no_report(std::string("REPORTS/") + reserved + " is the batch's own"));
                continue;
        }
        // Its line stays, as that of an image gone.
        counts_.gone += had && before.made ? 1 : 0;
    }
    walked_all_ = true;
    return false;
}

void Batch::collect() {
    Image image;
    while (next(image)) {
        todo_.push_back(collected_.size());
        collected_.push_back(std::move(image));
    }
}

Stop Batch::stopped() const {
    if (Interrupts::caught_signal() != 0) return Stop::interrupted;
    return reports_full_ ? Stop::reports_full : Stop::no;
}

void Batch::progress(bool force) const {
    const double elapsed = static_cast<double>(sys::now_ms() - started_ms_) / 1000;
    const uint64_t done = counts_.skipped + finished_;
    const double rate = elapsed > 0 ? static_cast<double>(finished_) / elapsed : 0;
    std::string text = std::to_string(done) + "/" + std::to_string(counts_.images) + " images, " +
                       std::to_string(static_cast<uint64_t>(rate)) + "/s, " +
                       megabytes(done_bytes_) + " of " + megabytes(total_bytes_);
    // The time left once the walk has found every image.
    if (rate > 0 && walked_all_) {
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

void Batch::finish(const Image& image, Result&& result) {
    Entry entry;
    if (result.made) {
        entry.made = true;
        entry.code = result.code;
        entry.size = result.size;
        entry.message = escaped(result.message);
        ++counts_.made;
        counts_.exit1 += result.code == 1 ? 1 : 0;
        counts_.exit255 += result.code == 255 ? 1 : 0;
    } else {
        entry.message = escaped("no report: " + result.message);
        // Once REPORTS takes no more, the images in flight fail alike: the index names them.
        if (!(reports_full_ && reports_refuse(result.error))) {
            say("no report for " + escaped(image.path) + ": " + result.message);
        }
        if (reports_refuse(result.error) && !reports_full_) {
            reports_full_ = true;
            say(escaped(options_.reports) + ": " + reason(result.error) +
                ": no more images are handed out");
        }
    }
    ++finished_;
    done_bytes_ += image.identity.size;
    store_.note(image.path, image.identity, std::move(entry));
}

void Batch::publish(std::size_t index, const std::string& temporary, Result&& result) {
    if (result.made) {
        std::string why;
        const int error = store_.publish(collected_[index].path, temporary, why);
        if (error != 0) result = codec::no_report(why, error);
    }
    if (!result.made) store_.forget(temporary);
    finish_image(index, std::move(result));
}

int Batch::end(const std::string& more) {
    clear_progress();
    bool index_failed = false;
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
    if (Interrupts::caught_signal() != 0) return 128 + Interrupts::caught_signal();
    const bool all = counts_.made == counts_.images && counts_.unreadable == 0;
    return all && !index_failed && !summary_failed ? 0 : 1;
}

}  // namespace vorn::batch
