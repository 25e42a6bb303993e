#include <cstring>

#include "driver/run.hpp"
#include "driver/standard_sink.hpp"
#include "output/output.hpp"
#include "platform/platform.hpp"

namespace {

// The output buffers are fixed, so a run needs no memory before the image is open.
char stdout_buffer[1 << 16];
char stderr_buffer[1 << 12];

}  // namespace

int main(int argc, char** argv) {
    namespace platform = vorn::platform;
    const vorn::MemoryReserve reserve;
    if (!reserve.held()) {
        // No heap at all, so nothing may throw: the message goes out directly.
        static constexpr char kMessage[] = "Memory Error!\n";
        if (const char* reason = platform::write_all(
                platform::StandardStream::output, kMessage, sizeof kMessage - 1)) {
            for (const char* part : {"vorn: cannot write the report: ", reason, "\n"}) {
                platform::write_all(platform::StandardStream::error, part, std::strlen(part));
            }
        }
        return 1;
    }
    const platform::Arguments args(argc, argv);
    vorn::StandardSink stdout_sink(platform::StandardStream::output);
    vorn::StandardSink stderr_sink(platform::StandardStream::error);
    vorn::Output out(stdout_sink, stdout_buffer);
    vorn::Output err(stderr_sink, stderr_buffer);
    return vorn::run(args.count(), args.values(), out, err);
}
