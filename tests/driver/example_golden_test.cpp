// The sample image, end to end: the whole report and listing, byte for byte.
#include <gtest/gtest.h>

#include "support/run_capture.hpp"

namespace vorn::test {
namespace {

TEST(ExampleImage, WholeOutputIsGolden) {
    RunResult r = run_with_args({"vorn", VORN_SOURCE_DIR "/examples/hello.exe"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    expect_golden(r.out, "example_hello.txt");
}

}  // namespace
}  // namespace vorn::test
