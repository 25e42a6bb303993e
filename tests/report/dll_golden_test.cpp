// A real DLL compiled from tests/images/exports_dll (see build.sh there): the import and export
// part of the report, end to end. The listing that follows is left out: it belongs to the decoder.
// What pefile reads from the same DLL is compared by tests/crosscheck/pefile_crosscheck.py.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/run_capture.hpp"

namespace vorn::test {
namespace {

const std::filesystem::path kDll =
    std::filesystem::path(VORN_SOURCE_DIR) / "tests" / "images" / "exports_dll" / "exports_dll.dll";

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// From the import heading up to and including the separator line that ends the exports.
std::string imports_and_exports(const std::string& out) {
    const std::size_t from = out.find("\nImported Moudles & Functions :\n");
    const std::string separator = "\n" + std::string(73, '=') + "\n";
    const std::size_t to = out.find(separator, from);
    if (from == std::string::npos || to == std::string::npos) return "<not found>\n" + out;
    return out.substr(from, to + separator.size() - from);
}

TEST(ExportsDll, ImportsAndExportsAreGolden) {
    const Bytes dll = read_file(kDll);
    ASSERT_EQ(dll.size(), 3584u) << kDll;
    const RunResult r = run_on_bytes(dll);
    EXPECT_EQ(r.code, 0);
    expect_golden(imports_and_exports(r.out), "dll_exports_dll.txt");
}

}  // namespace
}  // namespace vorn::test
