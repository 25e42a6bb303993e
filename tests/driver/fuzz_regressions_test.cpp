// Replays the checked-in fuzz regressions with the harnesses' own checks: whole images through
// the run in-process, raw code through the decoder walk. The out-of-bounds checks need the
// sanitizer build; the exit code, length and line checks hold in every build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_checks.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// Every file of tests/fuzz_regressions/<harness>/, in name order.
std::vector<fs::path> regression_inputs(const std::string& harness) {
    const fs::path folder = fs::path(VORN_SOURCE_DIR) / "tests" / "fuzz_regressions" / harness;
    std::vector<fs::path> files;
    // Looks at the folder itself, not its subfolders. A missing folder throws, which fails the
    // test that asked for it.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // Directory iteration has no specified order; sorting makes every run replay the files alike.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Stream-buffer iterators skip no whitespace, so every byte arrives. A file that cannot be
    // opened yields an empty vector, not an error.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzRegressions, ImagesEndWithOneOfTheToolsExitCodesWithinTheOutputBound) {
    const std::vector<fs::path> inputs = regression_inputs("run");
    // Without this an empty folder would pass, as the loop would check nothing.
    ASSERT_FALSE(inputs.empty());
    for (const fs::path& path : inputs) {
        SCOPED_TRACE(path.filename().string());
        const std::vector<uint8_t> bytes = file_bytes(path);
        const fuzz::Captured run = fuzz::capture_in_memory(bytes);
        EXPECT_TRUE(fuzz::is_run_exit_code(run.code)) << "exit code " << run.code;
        EXPECT_LE(run.output_bytes(), fuzz::output_bound(bytes.size()));
    }
}

TEST(FuzzRegressions, ImagesEndAsAFailedWriteDoesWhenTheOutputFails) {
    for (const fs::path& path : regression_inputs("run")) {
        SCOPED_TRACE(path.filename().string());
        const std::vector<uint8_t> bytes = file_bytes(path);
        // The undisturbed run comes first: its length sets the failure points, and
        // check_failed_write() receives it beside each of them.
        const fuzz::Captured whole = fuzz::capture_in_memory(bytes);
        const uint64_t size = whole.out.size();
        // The start, the middle and the very end: 1001 bytes of output give 0, 500 and 1001. With
        // no output all three are 0.
        for (const uint64_t at : {uint64_t{0}, size / 2, size}) {
            const char* broken = fuzz::check_failed_write(bytes, whole, at);
            // `broken` is null when the check holds; the message is built only on failure, when it
            // points to text.
            EXPECT_TRUE(broken == nullptr) << "failing at byte " << at << ": " << broken;
        }
    }
}

TEST(FuzzRegressions, CodeDecodesWithinItsBounds) {
    const std::vector<fs::path> inputs = regression_inputs("decoder");
    ASSERT_FALSE(inputs.empty());
    for (const fs::path& path : inputs) {
        SCOPED_TRACE(path.filename().string());
        const std::vector<uint8_t> bytes = file_bytes(path);
        // An ASSERT leaves the whole test, so an empty file also stops the replay of those sorted
        // after it.
        ASSERT_FALSE(bytes.empty());
        const fuzz::WalkFault fault = fuzz::walk_decoder(bytes);
        EXPECT_TRUE(fault.what == nullptr) << fault.what << " at offset " << fault.offset;
    }
}

}  // namespace
}  // namespace vorn::test
