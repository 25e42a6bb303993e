// Hostile and damaged images: every case ends with the right code and the exact tail, reads
// nothing outside its buffers (the sanitizer build checks that) and stays bounded.
// With VORN_MALFORMED_DIR set, each case's image is also written there, for the memory check
// in bench/malformed_memory.sh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/os.hpp"
#include "support/pe_tables.hpp"
#include "support/run_capture.hpp"

namespace vorn::test {
namespace {

const std::string kSeparator(73, '=');

// A small well-formed image: .text at 1000 (raw 200), imports at 2000 (raw 400), exports at
// 3000 (raw 600).
struct Base {
    ImageBuilder builder;
    uint32_t import_rva = 0;
    IMAGE_EXPORT_DIRECTORY exports{};
    uint32_t export_rva = 0;
    Bytes file;
};

Base base_image(const std::function<void(IMAGE_EXPORT_DIRECTORY&)>& adjust_exports = {}) {
    Base base;
    ImageBuilder& b = base.builder;
    b.add_section(".text", 0x1000, 0x200, hex_bytes("55 8B EC B8 01 00 00 00 5D C3"));
    SectionData idata(0x2000);
    base.import_rva = lay_out_imports(
        idata, {{"KERNEL32.dll", {{0x100, "ExitProcess"}, {0x200, "GetTickCount"}}}});
    b.add_section(".idata", 0x2000, 0x400, idata.bytes());
    SectionData edata(0x3000);
    base.exports =
        lay_out_exports(edata, {"MYLIB.dll", {0x1000, 0x1003}, {{"Alpha", 0}, {"Beta", 1}}});
    if (adjust_exports) adjust_exports(base.exports);
    base.export_rva = edata.append_record(base.exports);
    b.add_section(".edata", 0x3000, 0x600, edata.bytes());
    b.optional().DataDirectory[0].VirtualAddress = base.export_rva;
    b.optional().DataDirectory[1].VirtualAddress = base.import_rva;
    base.file = b.build();
    return base;
}

constexpr const char* kListing =
    "401000\t55 :\t\t\tpush\tebp\n"
    "401001\t8B EC :\t\t\tmov\tebp, esp\n"
    "401003\tB8 01 00 00 00 :\t\t\tmov\teax, 1\n"
    "401008\t5D :\t\t\tpop\tebp\n"
    "401009\tC3 :\t\t\tretn\t\n";

void dump(const std::string& name, const Bytes& file) {
    const char* dir = std::getenv("VORN_MALFORMED_DIR");
    if (dir == nullptr) return;
    std::filesystem::create_directories(dir);
    std::string file_name = name;
    std::replace(file_name.begin(), file_name.end(), ' ', '_');
    std::ofstream(std::filesystem::path(dir) / (file_name + ".exe"), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
}

std::string last_lines(const std::string& out, int count) {
    std::size_t at = out.size();
    for (int i = 0; i <= count && at != std::string::npos && at > 0; ++i)
        at = out.rfind('\n', at - 1);
    return at == std::string::npos ? out : out.substr(at + 1);
}

struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;  // applied to the well-formed file
    int code;
    std::string tail;           // what the output must end with
    std::string contains = {};  // and, when not empty, what it must hold somewhere
};

void check(const Case& c, const Bytes& original) {
    Bytes file = original;
    c.damage(file);
    dump(c.name, file);
    RunResult r = run_on_bytes(file);
    EXPECT_EQ(r.code, c.code) << c.name;
    const std::string got =
        r.out.size() >= c.tail.size() ? r.out.substr(r.out.size() - c.tail.size()) : r.out;
    EXPECT_EQ(visible(got), visible(c.tail)) << c.name << "\nwhole tail:\n"
                                             << visible(last_lines(r.out, 8));
    if (!c.contains.empty()) {
        EXPECT_NE(r.out.find(c.contains), std::string::npos)
            << c.name << ": no " << visible(c.contains);
    }
}

TEST(Malformed, WellFormedBaseImage) {
    const Base base = base_image();
    dump("base", base.file);
    RunResult r = run_on_bytes(base.file);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(from_line(r.out, "KERNEL32.dll"),
              "KERNEL32.dll    00000000\t\t00002048    00000000    00002054\n"
              "-----------------------------------------------------------------------------\n"
              "\t\tName                \t\t    Ordinal\tRVA\n"
              "\t\t-------------------------------------------------------------\n"
              "\t- 01\tExitProcess                         256     \t00002028\n"
              "\t- 02\tGetTickCount                        512     \t00002038\n"
              "\n"
              "\nExported Functions:\n" +
                  std::string(77, '=') + "\nSummation : \n" + std::string(77, '-') +
                  "\n"
                  "\t\tName: MYLIB.dll\n"
                  "\t\tNumber Of Functions: 2\n"
                  "\t\tNumber Of Names: 2\n"
                  "\t\tIndex Base: 1\n"
                  "\t\tCharacteristics: 00000000\n"
                  "\t\tExport Table Version: 0.00\n"
                  "\t\tExport Table Create Time: (00000000) Thu Jan 01 00:00:00 1970\n" +
                  std::string(77, '-') + "\nFunction List: \n" + std::string(77, '-') +
                  "\n"
                  "\t\tName                \t\t    Ordinal\tFuncRVA\n"
                  "\t\t-------------------------------------------------------------\n"
                  "\t- 01\tAlpha                               1       \t00001000\n"
                  "\t- 02\tBeta                                2       \t00001003\n" +
                  kSeparator + "\n" + kListing);
}

// Cutting the file at every boundary of its headers and tables, and inside them. Each cut is
// one block of the golden file: its exit code and the last lines it printed.
TEST(Malformed, TruncatedAtEveryBoundary) {
    const Base base = base_image();
    const std::size_t table = base.builder.section_table_offset();
    const std::size_t cuts[] = {0,           2,           63,
                                64,          0x7F,        0x80,
                                0x82,        0x84,        0x90,
                                0x98,        0x100,       0x130,
                                0x160,       0x177,       0x178,
                                table + 20,  table + 40,  table + 80,
                                table + 119, table + 120, 0x200,
                                0x201,       0x204,       0x209,
                                0x400,       0x410,       0x414,
                                0x43C,       0x440,       0x44C,
                                0x452,       0x460,       0x600,
                                0x608,       0x610,       0x630,
                                0x640,       0x650,       base.file.size() - 1};
    std::ostringstream all;
    for (std::size_t cut : cuts) {
        Bytes file(
            base.file.begin(),
            base.file.begin() + static_cast<std::ptrdiff_t>(std::min(cut, base.file.size())));
        dump("cut_" + std::to_string(cut), file);
        RunResult r = run_on_bytes(file);
        // Cuts inside the import and export tables show those reports; the others their end.
        std::string shown = last_lines(r.out, 6);
        const std::size_t imports = r.out.find("FirstThunk\n");
        const std::size_t listing = r.out.rfind(kSeparator);
        if (cut >= 0x400 && imports != std::string::npos && listing != std::string::npos &&
            listing > imports) {
            shown = r.out.substr(imports, listing - imports);
        }
        all << "### cut at 0x" << std::hex << cut << std::dec << ": exit " << r.code << "\n"
            << visible(shown) << "\n";
    }
    expect_golden(all.str(), "malformed_truncated.txt");
}

TEST(Malformed, HeaderFields) {
    const Base base = base_image();
    const std::size_t lfanew = 60;
    const std::size_t nt = base.builder.dos.e_lfanew;
    const std::size_t sections = nt + 6;  // FileHeader.NumberOfSections
    const std::vector<Case> cases = {
        {"e_lfanew past the end",
         [&](Bytes& f) { put_u32(f, lfanew, 0x100000); },
         1,
         "\t100000\n\nPE Header: \n" + kSeparator + "\nFile is not a valid PE File!\n"},
        {"e_lfanew FFFFFFFF",
         [&](Bytes& f) { put_u32(f, lfanew, 0xFFFFFFFF); },
         1,
         "\tFFFFFFFF\n\nPE Header: \n" + kSeparator + "\nFile is not a valid PE File!\n"},
        {"NumberOfSections 0",
         [&](Bytes& f) { put_u16(f, sections, 0); },
         1,
         std::string(84, '=') + "\nCan't Find ImportTable!\n"},
        // Headers past the three real ones are read from the section data and then as zeros,
        // which start at or below every RVA: the real headers still map the tables.
        {"NumberOfSections 65535",
         [&](Bytes& f) { put_u16(f, sections, 0xFFFF); },
         0,
         kListing,
         "\n65535          00000000 00000000 00000000 00000000 00000000 00000000 0000 0000 "
         "00000000\n"},
        {"PE32+ magic is read with the PE32 layout",
         [&](Bytes& f) { put_u16(f, nt + 24, 0x020B); },
         0,
         kListing,
         "\t020B\t\tPE32+ Image\n"},
    };
    for (const Case& c : cases) check(c, base.file);
}

TEST(Malformed, TextSectionFields) {
    const Base base = base_image();
    const std::size_t text = base.builder.section_table_offset();
    const std::vector<Case> cases = {
        {"SizeOfRawData FFFFFFFF",
         [&](Bytes& f) { put_u32(f, text + 16, 0xFFFFFFFF); },
         0,
         kSeparator + "\n" + kListing},
        {"VirtualSize FFFFFFFF lists the whole raw data",
         [&](Bytes& f) {
             put_u32(f, text + 8, 0xFFFFFFFF);
             put_u32(f, text + 16, 12);
         },
         0,
         "401009\tC3 :\t\t\tretn\t\n40100A\t00 00 :\t\t\tadd\tbyte ptr [eax], al\n"},
        // The import table maps past the end and reads as its zero terminator; the export
        // directory reads as zeros, so its name is read from offset 0.
        {"both FFFFFFFF in a file that ends in .text",
         [&](Bytes& f) {
             put_u32(f, text + 8, 0xFFFFFFFF);
             put_u32(f, text + 16, 0xFFFFFFFF);
             f.resize(0x20A);
         },
         0,
         kListing,
         "FirstThunk\n" + std::string(77, '=') + "\n\nExported Functions:\n"},
        {"PointerToRawData past the end",
         [&](Bytes& f) { put_u32(f, text + 20, 0x7FFFFFF0); },
         0,
         kSeparator + "\n"},
        {"PointerToRawData FFFFFFFF",
         [&](Bytes& f) { put_u32(f, text + 20, 0xFFFFFFFF); },
         0,
         kSeparator + "\n"},
    };
    for (const Case& c : cases) check(c, base.file);
}

TEST(Malformed, ImportTables) {
    const Base base = base_image();
    const std::size_t dirs = base.builder.dos.e_lfanew + 24 + 96;
    const std::vector<Case> cases = {
        {"import RVA below the first section",
         [&](Bytes& f) { put_u32(f, dirs + 8, 0x0FFF); },
         1,
         "Can't Find ImportTable!\n"},
        {"import RVA inside the headers",
         [&](Bytes& f) { put_u32(f, dirs + 8, 0x80); },
         1,
         "Can't Find ImportTable!\n"},
        // Maps through .edata to an offset past the end: the table reads as its zero terminator.
        {"import RVA far beyond the file",
         [&](Bytes& f) { put_u32(f, dirs + 8, 0x7FFF0000); },
         0,
         kListing,
         "FirstThunk\n" + std::string(77, '=') + "\n\nExported Functions:\n"},
        // The run of descriptors goes on into the names and lists behind it, up to the zero
        // padding of the section's raw data.
        {"descriptors without their zero terminator",
         [&](Bytes& f) { std::fill(f.begin() + 0x414, f.begin() + 0x428, 0x41); },
         0,
         kListing,
         "\n                Sep 10 05:53:05 2004\t41414141    41414141    41414141\n"},
        // The lookup list runs on into the address list behind it, which ends with its zero.
        {"lookup list without its zero terminator",
         [&](Bytes& f) { put_u32(f, 0x400 + 0x48 + 8, 0x2038); },
         0,
         kListing,
         "\t- 03\tGetTickCount                        512     \t00002038\n"
         "\t- 04\tExitProcess                         256     \t00002028\n"
         "\t- 05\tGetTickCount                        512     \t00002038\n\n"},
        {"file ends inside the lookup list",
         [&](Bytes& f) { f.resize(0x400 + 0x4C); },
         0,
         "",
         "\t- 01\tExitProcess                         256     \t00002028\n\n\nExported Functions:"},
    };
    for (const Case& c : cases) check(c, base.file);
}

// Lookup lists that overlap in one run of non-zero words: the whole run stops at the first
// list that takes the lists' room above the file's size. A 1 MiB image of the same shape is
// only written out, for the bound check of bench/malformed_memory.sh.
TEST(Malformed, OverlappingLookupLists) {
    const OverlappingImports image = overlapping_imports(1024, 1024, false);
    dump("overlapping lookup lists", image.file);
    const RunResult r = run_on_bytes(image.file);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(
        visible(last_lines(r.out, 3)),
        visible("\t- 1019\tf                                   1       \t00002000\n\n"
                "M.dll           00000000\t\t00007038    00000000    00007038Memory Error!\n"));
    if (std::getenv("VORN_MALFORMED_DIR") != nullptr) {
        dump("overlapping lookup lists 1MiB", overlapping_imports(131072, 26000, false).file);
    }
}

TEST(Malformed, ExportTables) {
    struct ExportCase {
        const char* name;
        std::function<void(IMAGE_EXPORT_DIRECTORY&)> adjust;
        int code;
        std::string tail;
        std::string contains = {};
        // Damage to the built file beyond the directory's fields.
        std::function<void(Bytes&, const Base&)> damage = {};
    };
    const std::string list_heading =
        "\t\tName                \t\t    Ordinal\tFuncRVA\n\t\t" + std::string(61, '-') + "\n";
    const std::vector<ExportCase> cases = {
        {"NumberOfFunctions 7FFFFFFF",
         [](IMAGE_EXPORT_DIRECTORY& d) { d.NumberOfFunctions = 0x7FFFFFFF; },
         1,
         list_heading + "Memory Error!\n"},
        {"NumberOfFunctions FFFFFFFF",
         [](IMAGE_EXPORT_DIRECTORY& d) { d.NumberOfFunctions = 0xFFFFFFFF; },
         1,
         list_heading + "Memory Error!\n"},
        {"NumberOfNames 7FFFFFFF",
         [](IMAGE_EXPORT_DIRECTORY& d) { d.NumberOfNames = 0x7FFFFFFF; },
         1,
         list_heading + "Memory Error!\n"},
        {"NumberOfNames FFFFFFFF",
         [](IMAGE_EXPORT_DIRECTORY& d) { d.NumberOfNames = 0xFFFFFFFF; },
         1,
         list_heading + "Memory Error!\n",
         "\t\tNumber Of Names: -1\n"},
        {"name ordinals past NumberOfFunctions",
         [](IMAGE_EXPORT_DIRECTORY& d) { d.NumberOfFunctions = 1; },
         0,
         "\t- 01\tAlpha                               1       \t00001000\n"
         "\t- 02\tBeta                                2       \t00000000\n" +
             kSeparator + "\n" + kListing},
        {"arrays far beyond the file",
         [](IMAGE_EXPORT_DIRECTORY& d) {
             d.AddressOfNames = d.AddressOfFunctions = d.AddressOfNameOrdinals = 0x7FFF0000;
         },
         0,
         // Zero name RVAs map to offset 0, where the file starts with MZ.
         "\t- 01\tMZ                                  1       \t00000000\n"
         "\t- 02\tMZ                                  1       \t00000000\n" +
             kSeparator + "\n" + kListing},
        {"export RVA below the first section reads the directory at offset 0",
         [](IMAGE_EXPORT_DIRECTORY&) {},
         0,
         kListing,
         "\t\tName: MZ\n\t\tNumber Of Functions: 0\n\t\tNumber Of Names: 0\n\t\tIndex Base: 0\n"
         "\t\tCharacteristics: 00005A4D\n",
         [](Bytes& file, const Base& base) {
             // The export directory entry's RVA, in the optional header's data directories.
             put_u32(file, base.builder.dos.e_lfanew + 24 + 96, 0x0FFF);
         }},
    };
    for (const ExportCase& c : cases) {
        const Base base = base_image(c.adjust);
        Bytes file = base.file;
        if (c.damage) c.damage(file, base);
        check({c.name, [](Bytes&) {}, c.code, c.tail, c.contains}, file);
    }
}

TEST(Malformed, PathsThatCannotBeOpened) {
    for (const std::string& path : {std::string(5000, 'a'), std::string("")}) {
        RunResult r = run_with_args({"vorn", path});
        EXPECT_EQ(r.out, "Can not open pe file!\n") << path.substr(0, 40);
        EXPECT_EQ(r.code, 1);
    }
}

TEST(Malformed, DanglingLinkCannotBeOpened) {
    const std::string dangling =
        (std::filesystem::path(write_temp_file("probe", {})).parent_path() / "dangling").string();
    if (const std::string why = make_dangling_link(dangling); !why.empty()) GTEST_SKIP() << why;
    RunResult r = run_with_args({"vorn", dangling});
    EXPECT_EQ(r.out, "Can not open pe file!\n");
    EXPECT_EQ(r.code, 1);
}

}  // namespace
}  // namespace vorn::test
