// A real DLL compiled from tests/images/exports_dll (see build.sh there): the import and export
// part of the report, end to end. The listing that follows is left out: it belongs to the decoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

// Prints, in vorn's own line format, what pefile reads from the DLL: each module's name cut to
// 16, each function line, and each named export line in the order of the name array.
constexpr const char* kPefileLines = R"(
import sys, pefile
pe = pefile.PE(sys.argv[1])
size = len(pe.__data__)
last = pe.sections[-1]
for d in pe.DIRECTORY_ENTRY_IMPORT:
    print("%-16.16s" % d.dll.decode())
    for n, i in enumerate(d.imports, 1):
        if i.import_by_ordinal:
            # Read like an RVA through the last section: beyond this file, so no name, hint 0.
            entry = 0x80000000 | i.ordinal
            assert (entry - last.VirtualAddress + last.PointerToRawData) & 0xFFFFFFFF >= size
            print("\t- %02d\t%-36.36s%-8d\t%08X" % (n, "", 0, entry))
        else:
            print("\t- %02d\t%-36.36s%-8d\t%08X" % (n, i.name.decode(), i.hint, i.hint_name_table_rva))
e = pe.DIRECTORY_ENTRY_EXPORT
print("\t\tName: %s" % pe.get_string_at_rva(e.struct.Name).decode())
print("\t\tNumber Of Functions: %d" % e.struct.NumberOfFunctions)
print("\t\tNumber Of Names: %d" % e.struct.NumberOfNames)
print("\t\tIndex Base: %d" % e.struct.Base)
for n, s in enumerate([s for s in e.symbols if s.name], 1):
    print("\t- %02d\t%-36.36s%-8d\t%08X" % (n, s.name.decode(), s.ordinal, s.address))
)";

// A python3 that can import pefile: $VORN_PYTHON, python3 on the PATH, or the system's.
std::string python_with_pefile() {
    std::vector<std::string> candidates;
    if (const char* chosen = std::getenv("VORN_PYTHON")) candidates.push_back(chosen);
    candidates.push_back("python3");
    candidates.push_back("/usr/bin/python3");
    for (const std::string& python : candidates) {
        const std::string probe = python + " -c 'import pefile' >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return python;
    }
    return "";
}

TEST(ExportsDll, AgreesWithPefile) {
    const std::string python = python_with_pefile();
    if (python.empty()) GTEST_SKIP() << "pefile is not importable by any python3 here";
    const std::string source = kPefileLines;
    const std::string script =
        write_temp_file("pefile_lines.py", Bytes(source.begin(), source.end()));
    const std::string command = python + " " + script + " " + kDll.string();
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> expected;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) expected.emplace_back(line);
    ASSERT_EQ(::pclose(pipe), 0) << command;
    ASSERT_GE(expected.size(), 10u);

    // Every line pefile implies appears in the report, in the same order.
    const std::string report = imports_and_exports(run_on_bytes(read_file(kDll)).out);
    std::size_t at = 0;
    for (const std::string& want : expected) {
        // A module name is the start of its line; every other line is whole.
        const std::string needle = want.back() == '\n' && want.rfind("\t", 0) != 0
                                       ? std::string("\n").append(want, 0, want.size() - 1)
                                       : want;
        const std::size_t found = report.find(needle, at);
        ASSERT_NE(found, std::string::npos)
            << "missing after offset " << at << ": " << visible(want);
        at = found + needle.size();
    }
}

}  // namespace
}  // namespace vorn::test
