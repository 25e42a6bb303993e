// Section table report.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "report/report.hpp"
#include "support/report_capture.hpp"
#include "support/run_capture.hpp"

namespace vorn::test {
namespace {

// The tests pass section headers to print_section_table and compare the text with this heading and
// the rows expected below it. The section helper gives every header the same numbers, so rows
// differ only in row number and name, and report keeps just the captured text.
constexpr const char* kHeading =
    "\nSection Table:\n"
    "====================================================================================\n"
    "No Name     VSize    VAddr    RawSize  RawOff   Reloc    LineNO   NR   NL   Charact\n"
    "====================================================================================\n";

std::string report(const std::vector<IMAGE_SECTION_HEADER>& table) {
    return capture_report([&](Output& out) { print_section_table(out, table); }).out;
}

// The name is copied without a terminator, so name_size may be at most 8; the zeroed record pads
// shorter names.
IMAGE_SECTION_HEADER section(const char* name, std::size_t name_size) {
    IMAGE_SECTION_HEADER s{};
    std::memcpy(s.Name, name, name_size);
    // Its low byte 34 is the character '4' and lies right behind Name, so reading too far would
    // print ".textbss4".
    s.Misc.VirtualSize = 0x1234;
    s.VirtualAddress = 0x1000;
    s.SizeOfRawData = 0x1400;
    s.PointerToRawData = 0x400;
    s.PointerToRelocations = 0xA;
    s.PointerToLinenumbers = 0xB;
    s.NumberOfRelocations = 0xC;
    s.NumberOfLinenumbers = 0xD;
    s.Characteristics = 0x60000020;
    return s;
}

TEST(SectionTableReport, EmptyTablePrintsTheHeadingOnly) { EXPECT_EQ(report({}), kHeading); }

TEST(SectionTableReport, RowsPadNamesAndNeverReadPastEightBytes) {
    // The full 8-byte name is followed directly by VirtualSize bytes: they must not show.
    IMAGE_SECTION_HEADER full = section(".textbss", 8);
    // The zeroed third header checks that an empty name still fills its column.
    const std::string out = report({section(".text", 5), full, IMAGE_SECTION_HEADER{}});
    EXPECT_EQ(
        out,
        std::string(kHeading) +
            "01 .text    00001234 00001000 00001400 00000400 0000000A 0000000B 000C 000D 60000020\n"
            "02 .textbss 00001234 00001000 00001400 00000400 0000000A 0000000B 000C 000D 60000020\n"
            "03          00000000 00000000 00000000 00000000 00000000 00000000 0000 0000 "
            "00000000\n");
}

TEST(SectionTableReport, HundredthRowIsOneColumnWider) {
    std::vector<IMAGE_SECTION_HEADER> table(100, section("s", 1));
    const std::string out = report(table);
    // The leading newline ties the number to the start of its row.
    EXPECT_NE(out.find("\n99 s        00001234"), std::string::npos);
    EXPECT_NE(out.find("\n100 s        00001234"), std::string::npos);
}

}  // namespace
}  // namespace vorn::test
