/*
 * Runs the driver with no file argument and then with two, expecting only the usage line and exit
 * code 0.
 */
#include <gtest/gtest.h>

#include "support/run_capture.hpp"

namespace vorn::test {
namespace {

TEST(Usage, WrongArgumentCountPrintsUsage) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"vorn"}, {"vorn", "a", "b"}}) {
        RunResult r = run_with_args(args);
        EXPECT_EQ(r.out, "Usage: vorn.exe PEFile\n");
        EXPECT_EQ(r.code, 0);
    }
}

}  // namespace
}  // namespace vorn::test
