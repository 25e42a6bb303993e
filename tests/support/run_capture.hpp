// Runs the whole tool in-process and captures what it writes.
#pragma once

#include <string>
#include <vector>

#include "image_builder.hpp"

namespace vorn::test {

struct RunResult {
    std::string out;
    std::string err;
    int code = 0;
};

RunResult run_on_bytes(const Bytes& image);
RunResult run_with_args(const std::vector<std::string>& args);

// A file in the test's temporary folder holding `bytes`; returns its path.
std::string write_temp_file(const std::string& name, const Bytes& bytes);

// Lines of `out` from the first one that starts with `marker` (for tail checks).
std::string from_line(const std::string& out, const std::string& marker);

// Compares `actual` with the golden file tests/golden/<name>; VORN_UPDATE_GOLDEN=1 rewrites it.
// A missing golden file is a failure. On a difference it reports the lines around it.
void expect_golden(const std::string& actual, const std::string& name);

// Readable form of output for messages: tabs as \t, NULs as \0.
std::string visible(const std::string& text);

}  // namespace vorn::test
