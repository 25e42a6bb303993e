// Export table report: the summary, the create time, one line per named export, and the
// bounds that keep counts from the file from sizing an allocation.
#include <gtest/gtest.h>

#include <cstring>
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
const std::string kHyphens77(77, '-');
const std::string kSummaryHeading =
    "\nExported Functions:\n" + kEquals77 + "\nSummation : \n" + kHyphens77 + "\n";
const std::string kListHeading = kHyphens77 + "\nFunction List: \n" + kHyphens77 +
                                 "\n\t\tName                \t\t    Ordinal\tFuncRVA\n\t\t" +
                                 std::string(61, '-') + "\n";

using Report = ReportCapture;

Report report(const Bytes& file, uint32_t export_rva,
              const std::vector<IMAGE_SECTION_HEADER>& table) {
    const auto image = ImageFile::from_memory(file);
    return capture_report([&](Output& out) { print_exports(out, *image, export_rva, table); });
}

// An image with a one-byte .text at 1000 and the export table laid out in .edata at 3000.
// `adjust` may change the directory before it is written.
template <typename Adjust>
std::pair<Bytes, ImageBuilder> export_image(const ExportTable& table, Adjust adjust) {
    ImageBuilder b;
    b.add_section(".text", 0x1000, 0x200, {0xC3});
    SectionData edata(0x3000);
    IMAGE_EXPORT_DIRECTORY d = lay_out_exports(edata, table);
    adjust(d);
    b.nt.OptionalHeader.DataDirectory[0].VirtualAddress = edata.append_record(d);
    b.add_section(".edata", 0x3000, 0x400, edata.bytes());
    return {b.build(), b};
}

Report run_exports(const ExportTable& table, auto adjust) {
    auto [file, b] = export_image(table, adjust);
    return report(file, b.nt.OptionalHeader.DataDirectory[0].VirtualAddress, b.sections);
}
Report run_exports(const ExportTable& table) {
    return run_exports(table, [](IMAGE_EXPORT_DIRECTORY&) {});
}

ExportTable mylib() {
    ExportTable t;
    t.module_name = "MYLIB.dll";
    t.functions = {0x1010, 0x1020};
    t.names = {{"Alpha", 0}, {"Beta", 1}};
    t.TimeDateStamp = 0x4A5BC60F;
    return t;
}

TEST(ExportReport, SummaryAndListLinePieceByPiece) {
    const Report r = run_exports(mylib());
    EXPECT_EQ(r.out,
              kSummaryHeading +
                  "\t\tName: MYLIB.dll\n"
                  "\t\tNumber Of Functions: 2\n"
                  "\t\tNumber Of Names: 2\n"
                  "\t\tIndex Base: 1\n"
                  "\t\tCharacteristics: 00000000\n"
                  "\t\tExport Table Version: 0.00\n"
                  "\t\tExport Table Create Time: (4A5BC60F) Mon Jul 13 23:41:03 2009\n" +
                  kListHeading +
                  "\t- 01\tAlpha                               1       \t00001010\n"
                  "\t- 02\tBeta                                2       \t00001020\n");
    EXPECT_EQ(r.code, kReportReturned);
}

TEST(ExportReport, NoExportTable) {
    const auto [file, b] = export_image(mylib(), [](IMAGE_EXPORT_DIRECTORY&) {});
    const Report r = report(file, 0, b.sections);
    EXPECT_EQ(r.out, kSummaryHeading + "\n\t\tNo Exported Functions!\n");
    EXPECT_EQ(r.code, kReportReturned);
}

TEST(ExportReport, NamedExportsWithSummaryFields) {
    ExportTable t;
    // Printed whole in the summary, up to the 79 bytes of its line.
    t.module_name =
        "a_rather_long_module_name_that_is_printed_whole_in_the_summary_up_to_79_bytes_but_not_"
        "beyond.dll";
    t.functions = {0x1000, 0x1100, 0x1200, 0x1300};
    t.names = {{"First", 3},
               {"AnExportNameOfExactlyThirtySixChars!", 0},
               {"AnExportNameLongerThanThirtySixCharacters", 1},
               {std::string(90, 'N'), 2},
               {"Line\nFeed", 2}};
    t.Characteristics = 0xC0FFEE;
    t.MajorVersion = 0xFFFF;
    t.MinorVersion = 7;
    t.TimeDateStamp = 0;
    expect_golden(run_exports(t).out, "exports_named.txt");
}

TEST(ExportReport, OrdinalOnlyExports) {
    ExportTable t;
    t.module_name = "ORDINALS.dll";
    t.functions = {0x1000, 0x1010, 0x1020};
    t.TimeDateStamp = 0x80000000;
    const Report r = run_exports(t);
    expect_golden(r.out, "exports_ordinal_only.txt");
    EXPECT_NE(r.out.find("\t\tNumber Of Functions: 3\n\t\tNumber Of Names: 0\n"),
              std::string::npos);
    EXPECT_EQ(r.out.substr(r.out.size() - kListHeading.size()), kListHeading);  // no list line
}

TEST(ExportReport, BaseAndOrdinalsPastTheFunctionArray) {
    ExportTable t;
    t.module_name = "BASE16.dll";
    t.functions = {0x1000, 0x1010, 0x1020};
    // Index 2 is the last function; 3 and FFFF lie past the array.
    t.names = {{"Third", 2}, {"JustPast", 3}, {"FarPast", 0xFFFF}, {"First", 0}};
    t.Base = 0x10;
    t.TimeDateStamp = 0xFFFFFFFF;
    IMAGE_EXPORT_DIRECTORY laid_out{};
    const auto [file, b] = export_image(t, [&](IMAGE_EXPORT_DIRECTORY& d) { laid_out = d; });
    const Report r = report(file, b.nt.OptionalHeader.DataDirectory[0].VirtualAddress, b.sections);
    // The builder lays the first name right behind the function array: the dword an
    // unchecked index 3 would read there is "Thir", 72696854, which must not show.
    uint32_t first_name = 0;
    std::memcpy(&first_name, &file[rva_to_offset(laid_out.AddressOfNames, b.sections)], 4);
    ASSERT_EQ(first_name, laid_out.AddressOfFunctions + 12);
    expect_golden(r.out, "exports_base_0x10.txt");
    EXPECT_NE(r.out.find("\t- 01\tThird" + std::string(31, ' ') + "18      \t00001020\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("\t- 02\tJustPast" + std::string(28, ' ') + "19      \t00000000\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("\t- 03\tFarPast" + std::string(29, ' ') + "65551   \t00000000\n"),
              std::string::npos);
    EXPECT_EQ(r.out.find("72696854"), std::string::npos);
}

TEST(ExportReport, OrdinalIsSignedBasePlusIndex) {
    ExportTable t = mylib();
    t.Base = 0xFFFFFFFF;  // -1: index 0 gives ordinal -1, index 1 gives 0
    const Report r = run_exports(t);
    EXPECT_NE(r.out.find("\t\tIndex Base: -1\n"), std::string::npos);
    EXPECT_NE(r.out.find("\tAlpha" + std::string(31, ' ') + "-1      \t00001010\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("\tBeta" + std::string(32, ' ') + "0       \t00001020\n"),
              std::string::npos);
}

TEST(ExportReport, DirectoryRvaThatNoSectionMapsIsReadFromTheFileStart) {
    // Offset 0: the first 40 bytes of the DOS header are taken as the directory. With the
    // usual stub values: Characteristics 00905A4D ("MZ" and e_cblp), TimeDateStamp 3 (e_cp),
    // version 4.00 (e_cparhdr), Name FFFF (e_maxalloc), Base B8 (e_sp), NumberOfNames 40
    // (e_lfarlc), and the name array at offset 0, whose RVAs are the header's own words.
    auto [file, b] = export_image(mylib(), [](IMAGE_EXPORT_DIRECTORY&) {});
    put_u16(file, 2, 0x0090);   // e_cblp
    put_u16(file, 4, 0x0003);   // e_cp
    put_u16(file, 8, 0x0004);   // e_cparhdr
    put_u16(file, 12, 0xFFFF);  // e_maxalloc
    put_u16(file, 16, 0x00B8);  // e_sp
    put_u16(file, 24, 0x0040);  // e_lfarlc
    const Report r = report(file, 0x800, b.sections);
    expect_golden(r.out, "exports_unmapped_rva.txt");
    EXPECT_NE(r.out.find("\t\tNumber Of Names: 64\n"), std::string::npos);
    EXPECT_NE(r.out.find("\t\tCharacteristics: 00905A4D\n"), std::string::npos);
    EXPECT_EQ(r.code, kReportReturned);
}

TEST(ExportReport, CountsLargerThanTheFileAreRoomThatCannotBeHad) {
    struct Case {
        const char* what;
        uint32_t functions;
        uint32_t names;
    };
    const Case cases[] = {
        {"functions", 0x40000000, 2},
        {"names", 2, 0x40000000},
        {"negative functions", 0x80000000, 2},
        {"negative names", 2, 0xFFFFFFFF},
    };
    std::string all;
    for (const Case& c : cases) {
        const Report r = run_exports(mylib(), [&](IMAGE_EXPORT_DIRECTORY& d) {
            d.NumberOfFunctions = c.functions;
            d.NumberOfNames = c.names;
        });
        EXPECT_EQ(r.code, 1) << c.what;
        // Everything up to the list heading, then the message.
        EXPECT_EQ(r.out.substr(r.out.size() - kListHeading.size() - 14),
                  kListHeading + "Memory Error!\n")
            << c.what;
        all += r.out;
    }
    expect_golden(all, "exports_huge_counts.txt");
}

TEST(ExportReport, ArraysThatFitTheFileKeepTheZeroFill) {
    // NumberOfNames as large as the whole file can back: room can be had. The first two names
    // are the real ones; the arrays then run on over what follows them and past the end of the
    // file, where every entry reads as zero.
    auto [file, b] = export_image(mylib(), [](IMAGE_EXPORT_DIRECTORY&) {});
    const uint32_t rva = b.nt.OptionalHeader.DataDirectory[0].VirtualAddress;
    const uint32_t names = static_cast<uint32_t>(file.size() / 4);
    put_u32(file, rva_to_offset(rva, b.sections) + 24, names);  // NumberOfNames
    const Report r = report(file, rva, b.sections);
    EXPECT_EQ(r.code, kReportReturned);
    EXPECT_NE(r.out.find("\t- 01\tAlpha "), std::string::npos);
    EXPECT_NE(r.out.find("\t- 02\tBeta "), std::string::npos);
    // The last line lies past the end of the file: name RVA 0 reads the name at file offset 0
    // ("MZ"), and name-ordinal entry 0 gives ordinal 1 and the first function.
    const std::string last =
        "\t- " + std::to_string(names) + "\tMZ" + std::string(34, ' ') + "1       \t00001010\n";
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last)
        << visible(r.out.substr(r.out.size() - 200));

    // One entry more than the file can back is refused.
    put_u32(file, rva_to_offset(rva, b.sections) + 24, names + 1);
    EXPECT_EQ(report(file, rva, b.sections).code, 1);
}

TEST(ExportReport, ArraysRunningPastTheEndOfTheFileReadAsZero) {
    // The function array starts 4 bytes before the end of the file: its second entry is zero.
    ExportTable t = mylib();
    auto [file, b] = export_image(t, [](IMAGE_EXPORT_DIRECTORY&) {});
    const uint32_t rva = b.nt.OptionalHeader.DataDirectory[0].VirtualAddress;
    put_u32(file, file.size(), 0x00004444);
    const uint32_t last_word_rva = 0x3000 + static_cast<uint32_t>(file.size() - 4 - 0x400);
    put_u32(file, rva_to_offset(rva, b.sections) + 28, last_word_rva);  // AddressOfFunctions
    const Report r = report(file, rva, b.sections);
    EXPECT_NE(r.out.find("\tAlpha" + std::string(31, ' ') + "1       \t00004444\n"),
              std::string::npos)
        << visible(r.out);
    EXPECT_NE(r.out.find("\tBeta" + std::string(32, ' ') + "2       \t00000000\n"),
              std::string::npos)
        << visible(r.out);
}

// Runs the whole tool on `file` fed through a named pipe, which has no size to ask for.
RunResult run_through_pipe(const Bytes& file, const std::string& name) {
    RunResult r{"<no named pipe>", "", -1};
    with_fed_pipe(name, file, [&](const std::string& path) { r = run_with_args({"vorn", path}); });
    return r;
}

TEST(ExportReport, ThroughAPipeTheRoomIsWhatCanBeRead) {
    for (const uint32_t names : {2u, 0x40000000u}) {
        auto [file, b] =
            export_image(mylib(), [&](IMAGE_EXPORT_DIRECTORY& d) { d.NumberOfNames = names; });
        b.add_section(".idata", 0x4000, static_cast<uint32_t>(file.size() + 0x100), Bytes(20, 0));
        b.optional().DataDirectory[1].VirtualAddress = 0x4000;
        const Bytes image = b.build();
        const RunResult piped = run_through_pipe(image, "exports.pipe");
        const RunResult direct = run_on_bytes(image);
        EXPECT_EQ(piped.out, direct.out) << names;
        EXPECT_EQ(piped.code, direct.code) << names;
        EXPECT_EQ(direct.code, names == 2 ? 0 : 1);
    }
}

TEST(ExportReport, InTheWholeRunBeforeTheSeparator) {
    auto [file, b] = export_image(mylib(), [](IMAGE_EXPORT_DIRECTORY&) {});
    // An empty import table so that the run goes on to the exports.
    b.add_section(".idata", 0x4000, static_cast<uint32_t>(file.size() + 0x100), Bytes(20, 0));
    b.optional().DataDirectory[1].VirtualAddress = 0x4000;
    const RunResult r = run_on_bytes(b.build());
    const std::string tail = "\t- 02\tBeta                                2       \t00001020\n" +
                             std::string(73, '=') + "\n";
    EXPECT_NE(r.out.find(tail), std::string::npos) << visible(r.out);
    EXPECT_EQ(r.code, 0);
}

}  // namespace
}  // namespace vorn::test
