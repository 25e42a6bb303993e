// Runs one report into memory: what it wrote, and the exit code when it ended the run.
#pragma once

#include <string>
#include <utility>

#include "output/output.hpp"

namespace vorn::test {

// The code of a report that returned rather than ending the run.
inline constexpr int kReportReturned = -100;

struct ReportCapture {
    std::string out;
    int code = kReportReturned;
};

// Calls `print` with an Output into memory and catches the end of the run it may cause. The
// Output is flushed before the text is taken, so a report that ends the run is captured whole.
template <typename Print>
ReportCapture capture_report(Print&& print) {
    StringSink sink;
    ReportCapture r;
    {
        Output out(sink);
        try {
            std::forward<Print>(print)(out);
        } catch (const RunExit& exit) {
            r.code = exit.code;
        }
    }
    r.out = std::move(sink.text);
    return r;
}

}  // namespace vorn::test
