// DOS header, file header and optional header reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>

#include "report/report.hpp"
#include "support/report_capture.hpp"
#include "support/run_capture.hpp"

namespace vorn::test {
namespace {

// Each test fills a header record in memory, prints it through capture and checks the text that
// comes back. The lambda given to capture calls the print function under test, whose Output writes
// into a StringSink. Whole reports go to expect_golden for comparison with a stored text, while
// single lines are cut out with line_of and compared in place. The optional header tests share one
// sample record and change a field or two in their own copy, so a difference in the text points at
// that field.
template <typename Print>
std::string capture(Print print) {
    StringSink sink;
    {
        // The Output lives only inside these braces, so it is destroyed before sink.text is read
        // and anything it hands on at destruction is still in the result.
        Output out(sink);
        print(out);
    }
    return sink.text;
}

// The line of `text` that starts with `label`, without its newline.
std::string line_of(const std::string& text, const std::string& label) {
    // This takes the first occurrence anywhere in the text, so a label must not occur earlier
    // inside another line.
    const std::size_t at = text.find(label);
    // A missing label gives a marker instead of an exception, and the failed comparison then shows
    // which label was not printed.
    if (at == std::string::npos) return "<missing " + label + ">";
    // On a last line without a newline, find gives npos; the length is then larger than what is
    // left and substr stops at the end of the text.
    return text.substr(at, text.find('\n', at) - at);
}

TEST(DosHeaderReport, EveryFieldInRecordOrder) {
    IMAGE_DOS_HEADER h{};
    // The first 30 members are 16-bit words, counting the array elements of both reserved blocks;
    // only e_lfanew behind them is 32 bits wide and is set by name.
    uint16_t* words = reinterpret_cast<uint16_t*>(&h);
    // Each word gets a different value, so two swapped fields show up. Word 0 is 1111 and word 15
    // is 1120 (1111 + F); word 14 would be 1000D and the cast cuts it to 000D.
    for (int i = 0; i < 30; ++i) words[i] = static_cast<uint16_t>(0x1111 * (i % 15 + 1) + i);
    // Set after the loop, which also writes word 0, the magic.
    h.e_magic = IMAGE_DOS_SIGNATURE;
    h.e_lfanew = 0x12345;  // five digits: %04X is a minimum width
    expect_golden(capture([&](Output& out) { print_dos_header(out, h); }), "dos_header_fields.txt");
}

TEST(DosHeaderReport, AllZeroButMagic) {
    IMAGE_DOS_HEADER h{};
    h.e_magic = IMAGE_DOS_SIGNATURE;
    const std::string out = capture([&](Output& o) { print_dos_header(o, h); });
    EXPECT_EQ(line_of(out, "DOS Header Magic"), "DOS Header Magic Number:        \t5A4D\t\t\"MZ\"");
    EXPECT_EQ(line_of(out, "Address of new"), "Address of new exe header: (PE Header) \t0000");
    // Matching from the label through to the next one pins the number of rows: a fifth reserved
    // word or a missing one would break the run.
    EXPECT_NE(out.find("Reserved words: (4 words)        \t0000\n"
                       "                                 \t0000\n"
                       "                                 \t0000\n"
                       "                                 \t0000\n"
                       "OEM identifier:"),
              std::string::npos)
        << visible(out);
}

TEST(FileHeaderReport, MachineTexts) {
    // The last four values have no text of their own; three of them lie right beside known values,
    // so a lookup by range instead of by exact value would fail here.
    const std::pair<uint16_t, const char*> cases[] = {
        {0x0000, "\tUnknow CPU Type"},
        {0x014C, "\tIntel 386"},
        {0x0160, "\tMIPS Big-Endian"},
        {0x0162, "\tMIPS Litte-Endian"},
        {0x0166, "\tMIPS Litte-Endian"},
        {0x0168, "\tMIPS Little-Endian"},
        {0x0169, "\tMIPS Little-Endian WCE v2"},
        {0x0184, "\tAlpha AXP"},
        {0x01A2, "\tSH3 Little-Endian"},
        {0x01A4, "\tSH3E Little-Endian"},
        {0x01A6, "\tSH4 Little-Endian"},
        {0x01C0, "\tARM Little-Endian"},
        {0x01C2, "\tTHUMB"},
        {0x01F0, "\tIBM PowerPC Little-Endian"},
        {0x0200, "\tIntel 64"},
        {0x0266, "\tMIPS"},
        {0x0284, "\tALPHA64"},
        {0x0366, "\tMIPS"},
        {0x0466, "\tMIPS"},
        {0x0161, "\tUndefined"},
        {0x0167, "\tUndefined"},
        {0x01A3, "\tUndefined"},
        {0x8664, "\tUndefined"},
    };
    for (const auto& [machine, text] : cases) {
        IMAGE_FILE_HEADER h{};
        h.Machine = machine;
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", machine);
        EXPECT_EQ(line_of(capture([&](Output& o) { print_file_header(o, h); }), "This file"),
                  std::string("This file must to run on :             \t") + hex + "\t" + text)
            << std::hex << machine;
    }
}

TEST(FileHeaderReport, CharacteristicsBitsAndFlagLines) {
    IMAGE_FILE_HEADER h{};
    // Bits 0 to 3 and bit 8 are set, so the binary form is 0000000100001111.
    h.Characteristics = 0x010F;
    h.NumberOfSections = 3;
    h.NumberOfSymbols = 0xFFFFFFFF;
    h.TimeDateStamp = 0x4A5BC60F;
    // 224 bytes, the size of IMAGE_OPTIONAL_HEADER32 with its sixteen directories.
    h.SizeOfOptionalHeader = 0xE0;
    expect_golden(capture([&](Output& o) { print_file_header(o, h); }), "file_header_010F.txt");

    // All bits clear, then all bits set. The lines for the lowest and highest bit must change both
    // the digit in brackets and the text behind it.
    for (const auto& [value, bits, first, last] :
         {std::tuple{0x0000,
                     "0000000000000000",
                     "  (0)\tHas Relocation Info",
                     "  (0)\tBig-Endian Unused?"},
          std::tuple{
              0xFFFF, "1111111111111111", "  (1)\tNo Relocation Info", "  (1)\tBig-Endian"}}) {
        h.Characteristics = static_cast<uint16_t>(value);
        const std::string out = capture([&](Output& o) { print_file_header(o, h); });
        // The tabs in front and the newline behind leave room for exactly sixteen digits.
        EXPECT_NE(out.find(std::string("\t\t") + bits + "\n"), std::string::npos) << bits;
        EXPECT_NE(out.find(std::string("\t0001\t") + first + "\n"), std::string::npos);
        EXPECT_NE(out.find(std::string("\t8000\t") + last + "\n"), std::string::npos);
    }
}

TEST(NtHeadersReport, SignatureBytesAreWrittenRaw) {
    IMAGE_NT_HEADERS32 nt{};
    nt.Signature = IMAGE_NT_SIGNATURE;
    const std::string out = capture([&](Output& o) { print_nt_headers(o, nt); });
    // The signature 00004550 is stored low byte first, as 50 45 00 00, which is "PE" and two zero
    // bytes. An array keeps its full size despite those zeros; a string built from a plain pointer
    // would end after "PE". The size less one drops the literal's own terminator.
    static const char kLine[] = "PE Signature :                         \t00004550\tPE\0\0\n";
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), std::string(kLine, sizeof kLine - 1));
}

IMAGE_OPTIONAL_HEADER32 sample_optional_header() {
    IMAGE_OPTIONAL_HEADER32 h{};
    h.Magic = 0x010B;
    // 128 has the top bit of its byte set, so reading it as a signed char would give -128.
    h.MajorLinkerVersion = 0x80;
    h.MinorLinkerVersion = 0x05;
    // As a signed 32-bit number this is -2147479552.
    h.SizeOfCode = 0x80001000;  // top bit set: %d prints it negative
    h.SizeOfInitializedData = 0x2000;
    h.SizeOfUninitializedData = 0;
    h.AddressOfEntryPoint = 0x1234;
    h.BaseOfCode = 0x1000;
    h.BaseOfData = 0x3000;
    h.ImageBase = 0x400000;
    h.SectionAlignment = 0x200;  // 0KB: rounded down
    h.FileAlignment = 0x200;
    h.MajorOperatingSystemVersion = 4;
    h.MinorOperatingSystemVersion = 10;
    h.MajorImageVersion = 0xFFFF;
    h.MinorImageVersion = 1;
    h.MajorSubsystemVersion = 5;
    h.MinorSubsystemVersion = 1;
    h.Win32VersionValue = 0xDEADBEEF;
    h.SizeOfImage = 0x12000;
    h.SizeOfHeaders = 0x400;
    h.CheckSum = 0xABCDEF;
    h.Subsystem = 14;
    h.DllCharacteristics = 0x0040;
    h.SizeOfStackReserve = 0x100000;  // exactly 1MB
    h.SizeOfStackCommit = 0x1000;     // 4KB
    h.SizeOfHeapReserve = 0xFFFFF;    // one byte less than 1MB: 0MB
    h.SizeOfHeapCommit = 0x1000;
    h.LoaderFlags = 7;
    h.NumberOfRvaAndSizes = 16;
    // Entry i gets its own address and size, for example 3000 and 333 for entry 3, so a row that
    // takes its data from a neighbour shows. The sizes of entries 2 and 3 are replaced after the
    // loop, which would otherwise overwrite them.
    for (unsigned i = 0; i < 16; ++i) {
        h.DataDirectory[i].VirtualAddress = 0x1000 * i;
        h.DataDirectory[i].Size = i * 0x111;
    }
    h.DataDirectory[2].Size = 0x12345;     // 74565 and three spaces
    h.DataDirectory[3].Size = 0xFFFFFFFF;  // -1
    return h;
}

TEST(OptionalHeaderReport, EveryField) {
    const IMAGE_OPTIONAL_HEADER32 h = sample_optional_header();
    expect_golden(capture([&](Output& o) { print_optional_header(o, h); }),
                  "optional_header_fields.txt");
}

TEST(OptionalHeaderReport, DirectoryLinesFollowTheCountUpToSixteen) {
    IMAGE_OPTIONAL_HEADER32 h = sample_optional_header();
    const std::string heading =
        "-------------------------------------------------------------------\n";
    // The count is printed as it stands, but the rows stop at 16, the size of DataDirectory. The
    // last case prints as -1 and still gives 16 rows, so the limit must treat the count as
    // unsigned: a signed -1 would give none.
    for (const auto& [count, lines, count_line] : {std::tuple{0u, 0, "\t00000000\t0"},
                                                   std::tuple{10u, 10, "\t0000000A\t10"},
                                                   std::tuple{17u, 16, "\t00000011\t17"},
                                                   std::tuple{0xFFFFFFFFu, 16, "\tFFFFFFFF\t-1"}}) {
        h.NumberOfRvaAndSizes = count;
        const std::string out = capture([&](Output& o) { print_optional_header(o, h); });
        EXPECT_EQ(line_of(out, "Number of Data Directories"),
                  std::string("Number of Data Directories :           ") + count_line);
        // Everything behind the heading is taken as the table, so the newline count below holds
        // only while the directory rows are the last thing printed.
        const std::string table = out.substr(out.find(heading) + heading.size());
        EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), lines) << count;
        if (lines > 0) {
            EXPECT_EQ(table.substr(0, 3), "00:");
        }
        // Rows are numbered from 00, so the tenth and last one is 09.
        if (lines == 10) {
            EXPECT_NE(table.find("\n09: TLS Table"), std::string::npos);
        }
    }
}

TEST(OptionalHeaderReport, MagicSubsystemAndDllCharacteristicsTexts) {
    // The pointer to member lets one table drive three different 16-bit fields through the same
    // loop.
    struct Case {
        uint16_t IMAGE_OPTIONAL_HEADER32::*field;
        uint16_t value;
        const char* label;
        const char* text;
    };
    using H = IMAGE_OPTIONAL_HEADER32;
    // DllCharacteristics is looked up as a whole value, not bit by bit: 8000, 0100 and 0040 each
    // have a text, yet their sum 8140 is "Undefined".
    const Case cases[] = {
        {&H::Magic, 0x010B, "Optional Header Magic", "\tA Normal PE32"},
        {&H::Magic, 0x020B, "Optional Header Magic", "\tPE32+ Image"},
        {&H::Magic, 0x0107, "Optional Header Magic", "\tA ROM Image"},
        {&H::Magic, 0x010C, "Optional Header Magic", "\tUndefined"},
        {&H::Subsystem, 0, "Sub System Needed", "\tUnknown"},
        {&H::Subsystem, 1, "Sub System Needed", "\tNo Need SubSys"},
        {&H::Subsystem, 2, "Sub System Needed", "\tWindows GUI"},
        {&H::Subsystem, 3, "Sub System Needed", "\tWindows Console"},
        {&H::Subsystem, 4, "Sub System Needed", "\tUndefined"},
        {&H::Subsystem, 5, "Sub System Needed", "\tOS/2 Console"},
        {&H::Subsystem, 6, "Sub System Needed", "\tUndefined"},
        {&H::Subsystem, 7, "Sub System Needed", "\tPosix Console"},
        {&H::Subsystem, 8, "Sub System Needed", "\tUndefined"},
        {&H::Subsystem, 9, "Sub System Needed", "\tWindows CE"},
        {&H::Subsystem, 10, "Sub System Needed", "\tEFI Application"},
        {&H::Subsystem, 11, "Sub System Needed", "\tEFI Bootable Driver"},
        {&H::Subsystem, 12, "Sub System Needed", "\tEFI Runtime driver"},
        {&H::Subsystem, 13, "Sub System Needed", "\tEFI ROM"},
        {&H::Subsystem, 14, "Sub System Needed", "\tXBOX"},
        {&H::Subsystem, 15, "Sub System Needed", "\tUndefined"},
        {&H::DllCharacteristics, 0x0000, "Dll Characteristics", "\tUndefined"},
        {&H::DllCharacteristics, 0x0001, "Dll Characteristics", "\tReserve1 Must be Zero"},
        {&H::DllCharacteristics, 0x0002, "Dll Characteristics", "\tReserve2 Must be Zero"},
        {&H::DllCharacteristics, 0x0004, "Dll Characteristics", "\tReserve3 Must be Zero"},
        {&H::DllCharacteristics, 0x0008, "Dll Characteristics", "\tReserve4 Must be Zero"},
        {&H::DllCharacteristics, 0x0010, "Dll Characteristics", "\tUndefined"},
        {&H::DllCharacteristics, 0x0020, "Dll Characteristics", "\tUndefined"},
        {&H::DllCharacteristics, 0x0040, "Dll Characteristics", "\tDll Can be Relocated"},
        {&H::DllCharacteristics, 0x0080, "Dll Characteristics", "\tCode Intergrity Check"},
        {&H::DllCharacteristics, 0x0100, "Dll Characteristics", "\tNX Capatable"},
        {&H::DllCharacteristics, 0x0200, "Dll Characteristics", "\tImage Isolatable"},
        {&H::DllCharacteristics, 0x0400, "Dll Characteristics", "\tCan't Use SEH"},
        {&H::DllCharacteristics, 0x0800, "Dll Characteristics", "\tImage Can't Binded"},
        {&H::DllCharacteristics, 0x1000, "Dll Characteristics", "\tReserved5 Must be Zero"},
        {&H::DllCharacteristics, 0x2000, "Dll Characteristics", "\tDirvers (WDM)"},
        {&H::DllCharacteristics, 0x4000, "Dll Characteristics", "\tUndefined"},
        {&H::DllCharacteristics, 0x8000, "Dll Characteristics", "\tCan Use On Termial Server"},
        {&H::DllCharacteristics, 0x8140, "Dll Characteristics", "\tUndefined"},
    };
    for (const Case& c : cases) {
        IMAGE_OPTIONAL_HEADER32 h = sample_optional_header();
        h.*c.field = c.value;
        const std::string line =
            line_of(capture([&](Output& o) { print_optional_header(o, h); }), c.label);
        // A tab, four digits, a tab and the terminator take 7 of the 8 bytes.
        char hex[8];
        std::snprintf(hex, sizeof hex, "\t%04X\t", c.value);
        // Comparing from the first tab leaves out the label and its padding, so the table need not
        // repeat them.
        EXPECT_EQ(line.substr(line.find('\t')), std::string(hex) + c.text)
            << c.label << " " << c.value;
    }
}

}  // namespace
}  // namespace vorn::test
