/*
 * Writes messages and a one-line progress display to one shared descriptor. A message first wipes
 * any progress line shown, then resets the progress clock so that the next update is drawn without
 * waiting. Message text is written as given, so escaping is left to the caller.
 */
#include "batch/messages.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "batch/batch.hpp"
#include "batch/sys.hpp"

namespace vorn::batch {
namespace {

int the_message_fd = 2;
bool progress_shown = false;
int64_t progress_last_ms = -1000;

}  // namespace

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                // ESC, 0x1b, comes out as \x1b: the high half gives 1, the low half 11, which is
                // b. Bytes from 0x80 up pass unchanged, which keeps UTF-8 whole.
                if (byte < 0x20 || byte == 0x7f) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\x";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 15];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

void set_message_fd(int fd) { the_message_fd = fd; }

void clear_progress() {
    if (!progress_shown) return;
    sys::write_all(the_message_fd, "\r\033[K");
    progress_shown = false;
}

void say(const std::string& text) {
    clear_progress();
    sys::write_all(the_message_fd, std::string(kName) + ": " + text + "\n");
    progress_last_ms = -1000;  // the line comes back at once
}

void show_progress(const std::string& text, bool force) {
    // Tested once, at the first call, so the descriptor must be set before then.
    static const bool terminal = isatty(the_message_fd) == 1;
    if (!terminal) return;
    const int64_t now = sys::now_ms();
    if (!force && now - progress_last_ms < 100) return;
    progress_last_ms = now;
    // Erasing after the text removes the tail of a longer previous line.
    sys::write_all(the_message_fd, "\r" + text + "\033[K");
    progress_shown = true;
}

std::string reason(int error) { return std::strerror(error); }

// After one of these errors, a worker in Pool::serve makes no more reports.
bool reports_refuse(int error) {
    return error == ENOSPC || error == EDQUOT || error == EROFS || error == EACCES ||
           error == EPERM;
}

}  // namespace vorn::batch
