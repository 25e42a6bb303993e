// What vorn-batch says: messages, the progress line, and text made fit for one field of a line.
#pragma once

#include <string>
#include <string_view>

namespace vorn::batch {

// A path or message made fit for one field of a line: backslash, tab, newline, carriage return
// and the other control bytes as \\, \t, \n, \r and \xHH; every other byte as it is.
std::string escaped(std::string_view text);

// One line "vorn-batch: TEXT" on the message stream, over the progress line if one is shown.
void say(const std::string& text);
void set_message_fd(int fd);
// The progress line, when the message stream is a terminal: at most ten redraws a second.
void show_progress(const std::string& text, bool force = false);
void clear_progress();

// The system's text for an error number.
std::string reason(int error);

// Whether an error of a write says that REPORTS takes no more files: read-only, no permission,
// over quota, full.
bool reports_refuse(int error);

}  // namespace vorn::batch
