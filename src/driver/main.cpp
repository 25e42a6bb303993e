#include "driver/run.hpp"
#include "output/output.hpp"
#include "output/standard_sink.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    const vorn::platform::Arguments args(argc, argv);
    vorn::StandardSink stdout_sink(vorn::platform::StandardStream::output);
    vorn::StandardSink stderr_sink(vorn::platform::StandardStream::error);
    vorn::Output out(stdout_sink);
    vorn::Output err(stderr_sink, 4096);
    return vorn::run(args.count(), args.values(), out, err);
}
