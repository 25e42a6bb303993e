// Standard output that fails part way: at the first byte, inside a line, at the edges of the
// output buffer and at the end of the report. The run must stop at once with exit 1 and the one
// line on standard error, having written nothing after the failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver/run.hpp"
#include "fuzz_checks.hpp"
#include "output/output.hpp"
#include "support/image_params.hpp"

namespace vorn::test {
namespace {

std::vector<uint8_t> file_bytes(const std::string& relative) {
    std::ifstream in(std::filesystem::path(VORN_SOURCE_DIR) / relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WriteFailure : public ::testing::TestWithParam<const char*> {};

TEST_P(WriteFailure, RunStopsWithExitOneAndTheReason) {
    const std::vector<uint8_t> bytes = file_bytes(GetParam());
    ASSERT_FALSE(bytes.empty());
    const fuzz::Captured whole = fuzz::capture_in_memory(bytes);
    ASSERT_EQ(whole.code, 0);
    const uint64_t size = whole.out.size();
    constexpr std::size_t kCapacity = 4096;  // several buffer edges in every report
    for (const uint64_t at : {uint64_t{0},
                              uint64_t{1},
                              uint64_t{7},  // inside "DOS Header:"
                              uint64_t{kCapacity - 1},
                              uint64_t{kCapacity},
                              uint64_t{kCapacity + 1},
                              uint64_t{3 * kCapacity},
                              size / 2,
                              size - 1,
                              size}) {
        const char* broken = fuzz::check_failed_write(bytes, whole, at, kCapacity);
        EXPECT_TRUE(broken == nullptr)
            << "failing at byte " << at << " of " << size << ": " << broken;
    }
}

INSTANTIATE_TEST_SUITE_P(Images, WriteFailure, kRunImages, image_param_name);

// The lines that end a run early (usage, a file that cannot be opened, a fatal condition in a
// report) are written through the same final flush.
TEST(WriteFailure, EarlyEndsReportTheFailedWriteToo) {
    const std::string missing = std::string(VORN_SOURCE_DIR) + "/no such image.exe";
    const std::vector<std::vector<const char*>> command_lines = {
        {"vorn"}, {"vorn", missing.c_str()}, {"vorn", "a", "b"}};
    for (const std::vector<const char*>& args : command_lines) {
        std::vector<const char*> argv = args;
        argv.push_back(nullptr);
        fuzz::FailingSink out_sink("", 0);
        StringSink err_sink;
        int code = 0;
        {
            Output out(out_sink), err(err_sink);
            code = run(static_cast<int>(args.size()), argv.data(), out, err);
        }
        SCOPED_TRACE(args.size() > 1 ? args[1] : "no argument");
        EXPECT_EQ(code, 1);
        EXPECT_EQ(err_sink.text, fuzz::kWriteErrorLine);
        EXPECT_EQ(out_sink.writes_after_failure, 0);
    }
    // The DOS header alone: the run ends at the missing PE signature.
    std::vector<uint8_t> truncated = file_bytes("examples/hello.exe");
    truncated.resize(64);
    const fuzz::Captured whole = fuzz::capture_in_memory(truncated);
    ASSERT_EQ(whole.code, 1);
    for (const uint64_t at : {uint64_t{3}, uint64_t{whole.out.size() - 1}}) {
        const char* broken = fuzz::check_failed_write(truncated, whole, at);
        EXPECT_TRUE(broken == nullptr) << "failing at byte " << at << ": " << broken;
    }
}

}  // namespace
}  // namespace vorn::test
