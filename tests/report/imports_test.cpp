// Import table report: module lines, binding time column, function lists, and the two ends
// of the run that the import table decides.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "report/report.hpp"
#include "support/os.hpp"
#include "support/pe_tables.hpp"
#include "support/report_capture.hpp"
#include "support/run_capture.hpp"

namespace vorn::test {
namespace {

const std::string kEquals77(77, '=');
const std::string kHeading = "\nImported Moudles & Functions :\n" + kEquals77 +
                             "\nName\t\tBinded Time\t\tOrig1stTk   ForwdChain  FirstThunk\n" +
                             kEquals77 + "\n";
const std::string kFunctionHeading = "\n" + std::string(77, '-') +
                                     "\n\t\tName                \t\t    Ordinal\tRVA\n\t\t" +
                                     std::string(61, '-') + "\n";

using Report = ReportCapture;

Report report(const Bytes& file, uint32_t import_rva,
              const std::vector<IMAGE_SECTION_HEADER>& table) {
    const auto image = ImageFile::from_memory(file);
    return capture_report([&](Output& out) { print_imports(out, *image, import_rva, table); });
}

// An image with a one-byte .text at 1000 and the import table laid out in .idata at 2000.
struct ImportImage {
    ImageBuilder builder;
    uint32_t table_rva = 0;
    std::vector<IMAGE_IMPORT_DESCRIPTOR> descriptors;
    Bytes file;

    explicit ImportImage(const std::vector<ImportModule>& modules) {
        builder.add_section(".text", 0x1000, 0x200, {0xC3});
        SectionData idata(0x2000);
        table_rva = lay_out_imports(idata, modules, &descriptors);
        builder.add_section(".idata", 0x2000, 0x400, idata.bytes());
        builder.optional().DataDirectory[1].VirtualAddress = table_rva;
        file = builder.build();
    }
    Report run() const { return report(file, table_rva, builder.sections); }
};

TEST(ImportReport, ModuleAndFunctionLinePieceByPiece) {
    ImportImage image({{"KERNEL32.dll", {{372, "GetModuleHandleA"}}}});
    const IMAGE_IMPORT_DESCRIPTOR& d = image.descriptors[0];
    char expected[256];
    std::snprintf(expected,
                  sizeof expected,
                  "KERNEL32.dll    00000000\t\t%08X    00000000    %08X",
                  d.OriginalFirstThunk,
                  d.FirstThunk);
    // The hint/name record is laid out right behind the two descriptors (one and the terminator).
    char function[128];
    std::snprintf(function,
                  sizeof function,
                  "\t- 01\tGetModuleHandleA                    372     \t%08X\n",
                  0x2000u + 2 * 20);
    const Report r = image.run();
    EXPECT_EQ(r.out, kHeading + expected + kFunctionHeading + function + "\n");
    EXPECT_EQ(r.code, kReportReturned);
}

TEST(ImportReport, ByNameWithHints) {
    ImportImage image({
        {"KERNEL32.dll",
         {{372, "GetModuleHandleA"}, {0, "ExitProcess"}, {65535, "HintAtTheTop"}, {1, "Sleep"}}},
        {"msvcrt.dll", {{84, "printf"}, {1027, "malloc"}}, 0, 0xFFFFFFFF},
        {"USER32.dll", {{0x1FF, "MessageBoxA"}}, 0, 0x12345678},
    });
    expect_golden(image.run().out, "imports_by_name.txt");
}

TEST(ImportReport, NamesAreCutAndReadAsLines) {
    const std::string long_function(100, 'F');  // read as its first 79 bytes, shown as 36
    ImportImage image({
        {"a_module_name_longer_than_16.dll",
         {{1, "AFunctionNameOfExactlyThirtySixChars"},
          {2, "AFunctionNameOfExactlyThirtySevenChar"},
          {3, long_function},
          {4, "Line\nFeed"},  // the line ends after the line feed, which is printed raw
          {5,
           "raw\x01\xFF"
           "bytes"},
          {6, ""}}},
        {std::string(90, 'M'), {{7, "x"}}},  // a module name of 80 or more bytes
        {"exactly16chars.d", {{8, "y"}}},
        {"LF\nmodule", {{9, "z"}}},
    });
    expect_golden(image.run().out, "imports_names.txt");
}

std::vector<ImportModule> modules_bound_at_times() {
    std::vector<ImportModule> modules;
    for (uint32_t stamp :
         {0x0u, 0x1u, 0xFFFFFFFFu, 0x4A5BC60Fu, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu}) {
        char name[16];
        std::snprintf(name, sizeof name, "T%08X.dll", stamp);
        modules.push_back({name, {{1, "f"}}, stamp});
    }
    return modules;
}

TEST(ImportReport, BindingTimeColumn) {
    const std::string out = ImportImage(modules_bound_at_times()).run().out;
    expect_golden(out, "imports_time_stamps.txt");
    // The column pieces themselves.
    EXPECT_NE(out.find("T00000000.dll   00000000\t\t"), std::string::npos);
    EXPECT_NE(out.find("T00000001.dll   Jan 01 00:00:01 1970\t"), std::string::npos);
    EXPECT_NE(out.find("TFFFFFFFF.dll   FFFFFFFF\t\t"), std::string::npos);
    EXPECT_NE(out.find("T4A5BC60F.dll   Jul 13 23:41:03 2009\t"), std::string::npos);
    EXPECT_NE(out.find("T80000000.dll   Jan 19 03:14:08 2038\t"), std::string::npos);
    EXPECT_NE(out.find("TFFFFFFFE.dll   Feb 07 06:28:14 2106\t"), std::string::npos);
}

// Time stamps are shown in UTC: the report is the same bytes in every time zone. Each zone is
// first seen to move the C library's local time, so that a report that took the local time
// would differ here.
TEST(ImportReport, BindingTimesAreTheSameInEveryTimeZone) {
    const char* saved = std::getenv("TZ");
    const std::string old = saved != nullptr ? saved : "";
    for (const char* zone : {"EST5EDT", "IST-5:30", "UTC-14"}) {
        set_time_zone(zone);
        std::tm local{};
        ASSERT_TRUE(local_fields(0, local)) << zone;
        EXPECT_NE(local.tm_hour, 0) << zone << ": the zone does not move local time";
        expect_golden(ImportImage(modules_bound_at_times()).run().out, "imports_time_stamps.txt");
    }
    set_time_zone(saved != nullptr ? old.c_str() : nullptr);
}

TEST(ImportReport, EntryWithTopBitSetIsReadThroughTheLastSection) {
    // 80000010 maps through the last section, far beyond this small file: empty name, hint 0.
    ImportImage beyond({{"ORD.dll", {{1, "named"}, {0, "", 0x80000010}}}});
    const Report r = beyond.run();
    EXPECT_NE(r.out.find("\t- 02\t" + std::string(36, ' ') + "0       \t80000010\n"),
              std::string::npos)
        << visible(r.out);

    // With a last section that starts at 80000000, the same entry finds a record there.
    ImageBuilder b;
    b.add_section(".text", 0x1000, 0x200, {0xC3});
    SectionData idata(0x2000);
    const uint32_t table = lay_out_imports(idata, {{"ORD.dll", {{0, "", 0x80000010}}}});
    b.add_section(".idata", 0x2000, 0x400, idata.bytes());
    SectionData high(0x80000000);
    high.append(Bytes(0x10, 0xCC));
    high.append_hint_name(0x1234, "FoundThroughTheLastSection");
    b.add_section(".high", 0x80000000, 0x800, high.bytes());
    const Report found = report(b.build(), table, b.sections);
    expect_golden(beyond.run().out + found.out, "imports_top_bit_entry.txt");
    EXPECT_NE(found.out.find("\t- 01\tFoundThroughTheLastSection          4660    \t80000010\n"),
              std::string::npos)
        << visible(found.out);
}

TEST(ImportReport, OriginalFirstThunkZeroReadsTheListFromTheFileStart) {
    // The list is the words at file offset 0 up to the first zero word: "MZ" and e_cblp 0,
    // so one entry 00005A4D, then e_cp and e_crlc, both 0.
    ImportModule module{"NOLIST.dll", {{5, "Unused"}}};
    module.without_lookup_list = true;
    ImportImage image({module});
    const Report r = image.run();
    expect_golden(r.out, "imports_no_lookup_list.txt");
    EXPECT_NE(r.out.find("NOLIST.dll      00000000\t\t00000000    00000000    "),
              std::string::npos);
    EXPECT_NE(r.out.find("\t00005A4D\n\n"), std::string::npos);
}

TEST(ImportReport, FunctionNumbersGoPast99) {
    std::vector<ImportFunction> functions;
    for (int i = 1; i <= 101; ++i) {
        std::string name = "f";
        name += std::to_string(i);
        functions.push_back({static_cast<uint16_t>(i), name});
    }
    const std::string out = ImportImage({{"MANY.dll", functions}}).run().out;
    EXPECT_NE(out.find("\t- 09\tf9 "), std::string::npos);
    EXPECT_NE(out.find("\t- 99\tf99 "), std::string::npos);
    EXPECT_NE(out.find("\t- 100\tf100 "), std::string::npos);
    EXPECT_NE(out.find("\t- 101\tf101 "), std::string::npos);
    EXPECT_EQ(out.find("\t- 102\t"), std::string::npos);
}

TEST(ImportReport, EmptyTablePrintsTheHeadingOnly) {
    ImportImage image({});
    const Report r = image.run();
    EXPECT_EQ(r.out, kHeading);
    EXPECT_EQ(r.code, kReportReturned);
}

TEST(ImportReport, TableWithoutTerminatorEndsAtTheEndOfTheFile) {
    // Two descriptors and no terminator: the file ends 4 bytes into the second one, whose
    // missing fields read as zero. That descriptor is listed; then the end of the file ends
    // the table.
    ImageBuilder b;
    b.add_section(".text", 0x1000, 0x200, {0xC3});
    Bytes data;
    put_string(data, 0, "FIRST.dll");
    put_u32(data, 0x40 + 4, 0x4A5BC60F);  // TimeDateStamp; OriginalFirstThunk 0
    put_u32(data, 0x40 + 12, 0x3000);     // Name
    put_u32(data, 0x40 + 16, 0x1111);     // FirstThunk
    put_u32(data, 0x40 + 20, 0x7777);     // the second one's OriginalFirstThunk, then the end
    b.add_section(".idata", 0x3000, 0x600, data);
    const Bytes file = b.build();
    ASSERT_EQ(file.size(), 0x600u + 0x40 + 24);
    const Report r = report(file, 0x3040, b.sections);
    // The second descriptor's Name 0 reads the module name at file offset 0: "MZ".
    const std::string modules[] = {
        "FIRST.dll       Jul 13 23:41:03 2009\t00000000    00000000    00001111",
        "MZ              00000000\t\t00007777    00000000    00000000",
    };
    std::size_t count = 0;
    for (std::size_t at = r.out.find(kFunctionHeading); at != std::string::npos;
         at = r.out.find(kFunctionHeading, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 2u);
    for (const std::string& module : modules) {
        EXPECT_NE(r.out.find(module + kFunctionHeading), std::string::npos) << visible(r.out);
    }
    EXPECT_EQ(r.code, kReportReturned);
}

TEST(ImportReport, PartialLastDescriptorOfZeroBytesEndsTheTable) {
    // The file ends 8 bytes into a descriptor whose bytes are all zero: no line for it.
    ImportImage image({{"ONE.dll", {{1, "f"}}}});
    Bytes file = image.file;
    const std::size_t at = file.size();
    Bytes table(file.begin() + 0x400, file.begin() + 0x400 + 20);
    put_bytes(file, at, table);
    put_bytes(file, at + 20, Bytes(8, 0));
    std::vector<IMAGE_SECTION_HEADER> sections = image.builder.sections;
    IMAGE_SECTION_HEADER& tail = sections.emplace_back();
    tail.VirtualAddress = 0x9000;
    tail.PointerToRawData = static_cast<uint32_t>(at);
    const Report r = report(file, 0x9000, sections);
    EXPECT_EQ(r.out, image.run().out);
}

// Lookup lists that overlap (see overlapping_imports); `file_size`, when set, pads the file.
struct OverlapCase {
    const char* what;
    std::size_t words;
    std::size_t descriptors;
    bool terminated;
    std::size_t file_size;
    int code;             // kReportReturned: the report returned
    std::size_t in_full;  // modules listed in full before the end
};

TEST(ImportReport, OverlappingLookupListsMayTakeNoMoreRoomThanTheFile) {
    const OverlapCase cases[] = {
        // 64 + 63 + ... + 1 = 2080 entries of 4 bytes: exactly the file's 8320 bytes.
        {"lists that total the file's size", 64, 64, true, 8320, kReportReturned, 64},
        {"one byte less: the last list is one entry too many", 64, 64, true, 8319, 1, 63},
        // 512 + 511 + ... runs past the file's 13,344 bytes (3,336 entries) at the 7th module.
        {"a long run to the end of the file", 512, 512, false, 0, 1, 6},
    };
    for (const OverlapCase& c : cases) {
        OverlappingImports image = overlapping_imports(c.words, c.descriptors, c.terminated);
        Bytes& file = image.file;
        if (c.file_size != 0) {
            ASSERT_LE(file.size(), c.file_size) << c.what;
            file.resize(c.file_size);
        }
        const uint32_t run = image.run_rva;

        char function[96];
        std::snprintf(function, sizeof function, "f%35s1       \t%08X\n", "", image.hint_name_rva);
        std::string expected = kHeading;
        for (std::size_t i = 0; i < c.descriptors && i <= c.in_full; ++i) {
            char line[96];
            std::snprintf(line,
                          sizeof line,
                          "M.dll           00000000\t\t%08X    00000000    %08X",
                          run + static_cast<uint32_t>(4 * i),
                          run + static_cast<uint32_t>(4 * i));
            expected += line;
            if (i == c.in_full) {
                expected += "Memory Error!\n";
                break;
            }
            expected += kFunctionHeading;
            for (std::size_t n = 1; n <= c.words - i; ++n) {
                expected +=
                    "\t- " + std::string(n < 10 ? "0" : "") + std::to_string(n) + "\t" + function;
            }
            expected += "\n";
        }
        const Report r = report(file, image.table_rva, image.builder.sections);
        EXPECT_EQ(r.code, c.code) << c.what;
        const auto tail = [](const std::string& text) {
            return visible(text.substr(text.size() - std::min<std::size_t>(text.size(), 240)));
        };
        EXPECT_EQ(tail(r.out), tail(expected)) << c.what;
        EXPECT_TRUE(r.out == expected) << c.what;
    }
}

TEST(ImportReport, DescriptorsSharingOneLookupListListItTwice) {
    ImportImage image({{"ONE.dll", {{1, "f"}, {2, "g"}}}, {"TWO.dll", {}}});
    const std::string alone = image.run().out;
    Bytes file = image.file;
    // The second descriptor points at the first one's list, as some linkers write it.
    put_u32(file, 0x400 + sizeof(IMAGE_IMPORT_DESCRIPTOR), image.descriptors[0].OriginalFirstThunk);
    const Report r = report(file, image.table_rva, image.builder.sections);
    // The function heading, the lines and the empty line that ends a module's list.
    const auto list_of = [](const std::string& out, const std::string& module) {
        const std::size_t start = out.find(kFunctionHeading, out.find(module));
        return out.substr(start, out.find("\n\n", start + 1) + 2 - start);
    };
    EXPECT_EQ(list_of(r.out, "ONE.dll"), list_of(alone, "ONE.dll"));
    EXPECT_EQ(list_of(r.out, "TWO.dll"), list_of(alone, "ONE.dll"));
    EXPECT_EQ(r.code, kReportReturned);
}

TEST(ImportReport, NoImportTableEndsTheRunSuccessfully) {
    ImportImage image({{"ONE.dll", {{1, "f"}}}});
    const Report r = report(image.file, 0, image.builder.sections);
    EXPECT_EQ(r.out, "No Import Table Found !\n");
    EXPECT_EQ(r.code, 0);
}

TEST(ImportReport, TableThatMapsToNoSectionEndsTheRunWithAnError) {
    ImportImage image({{"ONE.dll", {{1, "f"}}}});
    // A section whose data starts at file offset 0 maps its first byte to 0, which reads as
    // "not mapped" as well.
    std::vector<IMAGE_SECTION_HEADER> raw_at_zero = image.builder.sections;
    raw_at_zero[1].PointerToRawData = 0;
    const std::pair<uint32_t, std::vector<IMAGE_SECTION_HEADER>> cases[] = {
        {0xFFF, image.builder.sections},  // below the first section
        {image.table_rva, {}},            // no sections
        {0x2000, raw_at_zero},
    };
    for (const auto& [rva, table] : cases) {
        const Report r = report(image.file, rva, table);
        EXPECT_EQ(r.out, "Can't Find ImportTable!\n") << rva;
        EXPECT_EQ(r.code, 1);
    }
}

TEST(ImportReport, TableBeyondTheEndOfTheFileIsEmpty) {
    ImportImage image({{"ONE.dll", {{1, "f"}}}});
    const Report r = report(image.file, 0x7FFF0000, image.builder.sections);
    EXPECT_EQ(r.out, kHeading);
    EXPECT_EQ(r.code, kReportReturned);
}

TEST(ImportReport, InTheWholeRunBetweenSectionsAndExports) {
    ImportImage image({{"KERNEL32.dll", {{372, "GetModuleHandleA"}}}});
    const RunResult r = run_on_bytes(image.file);
    const std::size_t sections = r.out.find("02 .idata");
    const std::size_t imports = r.out.find(kHeading);
    const std::size_t exports = r.out.find("\nExported Functions:\n");
    EXPECT_LT(sections, imports);
    EXPECT_LT(imports, exports);
    EXPECT_NE(exports, std::string::npos);
    EXPECT_EQ(r.code, 0);
}

}  // namespace
}  // namespace vorn::test
