// The run sequence: argument check, failure paths with their exit codes, the .text search
// and the listing bounds.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_capture.hpp"

namespace vorn::test {
namespace {

// listing() cuts the output at this exact line, so its length has to match what the program
// prints.
const std::string kSeparator(73, '=');

// A runnable image: `code` as .text at RVA 1000, an import table with no modules at RVA 2000.
ImageBuilder runnable(const Bytes& code) {
    // Callers change the returned builder before build(): .text is sections[0] and the import
    // table's section is sections[1].
    ImageBuilder b;
    b.add_section(".text", 0x1000, 0x200, code);
    // Twenty zero bytes are the size of one import descriptor, so the table consists of its
    // terminator alone and the run goes on to the listing.
    b.add_section(".idata", 0x2000, 0x400, Bytes(20, 0));
    // Entry 1 is the import directory. With an RVA of 0 here the run would end at "No Import Table
    // Found !" and print no listing.
    b.optional().DataDirectory[1].VirtualAddress = 0x2000;
    return b;
}

// What follows the last separator line: the listing.
std::string listing(const std::string& out) {
    // The same line also stands under the DOS and PE headings, so the search goes from the back.
    // An empty listing gives "", which the text for a missing separator keeps apart from output
    // that has no such line at all.
    const std::size_t at = out.rfind(kSeparator + "\n");
    return at == std::string::npos ? "<no separator>" : out.substr(at + kSeparator.size() + 1);
}

TEST(Run, UsageOnWrongArgumentCount) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"vorn"}, {"vorn", "a", "b"}}) {
        RunResult r = run_with_args(args);
        EXPECT_EQ(r.out, "Usage: vorn.exe PEFile\n");
        // The usage text ends with code 0, unlike the failures below, which end with 1.
        EXPECT_EQ(r.code, 0);
    }
}

TEST(Run, FileThatCannotBeOpened) {
    RunResult r = run_with_args({"vorn", "/nonexistent/vorn/image.exe"});
    EXPECT_EQ(r.out, "Can not open pe file!\n");
    EXPECT_EQ(r.code, 1);
}

TEST(Run, DirectoryOpensButCannotBeRead) {
    // The probe file only serves to get a directory that surely exists.
    const std::string dir =
        std::filesystem::path(write_temp_file("probe", {})).parent_path().string();
    // Opening succeeds and the first read fails, so the DOS heading is already out when the error
    // comes; a path that fails to open prints no heading.
    RunResult r = run_with_args({"vorn", dir});
    EXPECT_EQ(r.out,
              "DOS Header:\n" + kSeparator + "\nRead PE File Error while Reading DOS Header!\n");
    EXPECT_EQ(r.code, 1);
}

// Paths are UTF-8 on every system: on Windows a name outside the ANSI code page still opens.
TEST(Run, PathInThreeScripts) {
    const std::filesystem::path dir =
        std::filesystem::path(write_temp_file("probe", {})).parent_path();
    const std::filesystem::path image = dir / std::filesystem::path(u8"Prüfung-образ-例.exe");
    // Overwriting keeps a copy left by an earlier run from making copy_file throw.
    std::filesystem::copy_file(VORN_SOURCE_DIR "/examples/hello.exe",
                               image,
                               std::filesystem::copy_options::overwrite_existing);
    // The UTF-8 bytes are copied one by one because path::string() would convert the name to the
    // ANSI code page on Windows.
    const std::u8string utf8 = image.u8string();
    RunResult r = run_with_args({"vorn", std::string(utf8.begin(), utf8.end())});
    // The same image under its plain ASCII path gives the expected output, so the two runs differ
    // in nothing but the path.
    RunResult plain = run_with_args({"vorn", VORN_SOURCE_DIR "/examples/hello.exe"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, plain.out);
    std::filesystem::remove(image);
}

TEST(Run, ShortDosHeader) {
    // The DOS header takes 64 bytes, so 63 is the longest file that is still too short.
    for (std::size_t size : {0u, 1u, 63u}) {
        Bytes file(size, 0);
        // Sizes 0 and 1 have no room for the magic. At 63 bytes it is present, so the length alone
        // causes the error.
        if (size >= 2) file[0] = 'M', file[1] = 'Z';
        RunResult r = run_on_bytes(file);
        EXPECT_EQ(
            r.out,
            "DOS Header:\n" + kSeparator + "\nRead PE File Error while Reading DOS Header!\n");
        EXPECT_EQ(r.code, 1) << size;
    }
}

TEST(Run, MagicMustBeMZInThatOrder) {
    // A full 64 bytes, so the read succeeds and the run gets as far as the magic check.
    Bytes file(64, 0);
    file[0] = 'Z';
    file[1] = 'M';
    RunResult r = run_on_bytes(file);
    EXPECT_EQ(r.out, "DOS Header:\n" + kSeparator + "\nUnkown DOS Stub!\n");
    EXPECT_EQ(r.code, 1);
}

TEST(Run, SixtyFourBytesPassTheDosHeaderRead) {
    // e_lfanew 0: the "signature" is MZ and two zero bytes, which is not PE.
    Bytes file(64, 0);
    file[0] = 'M';
    file[1] = 'Z';
    RunResult r = run_on_bytes(file);
    EXPECT_EQ(from_line(r.out, "Address of new"),
              "Address of new exe header: (PE Header) \t0000\n\nPE Header: \n" + kSeparator +
                  "\nFile is not a valid PE File!\n");
    EXPECT_EQ(r.code, 1);
}

TEST(Run, SignatureChecks) {
    struct Case {
        const char* what;
        uint32_t e_lfanew;
        Bytes at_lfanew;
        bool valid;
    };
    // All four signature bytes count: a 1 in the third place is refused. In the third case the
    // file is 0x42 bytes long, and the two missing bytes read as zeros, which completes a valid
    // signature.
    const Case cases[] = {
        {"past the end", 0x1000, {}, false},
        {"P E and two nonzero bytes", 0x40, {'P', 'E', 1, 0}, false},
        {"file ends after P and E", 0x40, {'P', 'E'}, true},
        {"at 0x10000", 0x10000, {'P', 'E', 0, 0}, true},
    };
    for (const Case& c : cases) {
        Bytes file(64, 0);
        file[0] = 'M';
        file[1] = 'Z';
        // Offset 60 is where the DOS header holds e_lfanew.
        put_u32(file, 60, c.e_lfanew);
        // The offsets 0x40 and 0x10000 both lie behind the 64 header bytes, so this write
        // lengthens the file; the gap before 0x10000 must not matter.
        if (!c.at_lfanew.empty()) put_bytes(file, c.e_lfanew, c.at_lfanew);
        RunResult r = run_on_bytes(file);
        if (!c.valid) {
            EXPECT_EQ(from_line(r.out, "File is not"), "File is not a valid PE File!\n") << c.what;
            EXPECT_EQ(r.code, 1) << c.what;
            continue;
        }
        // All-zero file and optional headers, no sections, import RVA 0: the run ends there.
        EXPECT_NE(r.out.find("\t00004550\tPE"), std::string::npos) << c.what;
        EXPECT_NE(r.out.find("Sections Numbers of this file:         \t0000\t\t0\n"),
                  std::string::npos);
        EXPECT_NE(r.out.find("Number of Data Directories :           \t00000000\t0\n"
                             "Data Directories :\n"),
                  std::string::npos);
        EXPECT_EQ(from_line(r.out, "No Import"), "No Import Table Found !\n") << c.what;
        EXPECT_EQ(r.code, 0) << c.what;
    }
}

TEST(Run, LfanewOf0x10000PrintsAllItsDigits) {
    ImageBuilder b = runnable({0x90});
    // The value needs more than 16 bits. The number is padded to four digits but must not be cut
    // to them, and the section line below shows that the headers were really read from there.
    b.dos.e_lfanew = 0x10000;
    RunResult r = run_on_bytes(b.build());
    EXPECT_NE(r.out.find("Address of new exe header: (PE Header) \t10000\n"), std::string::npos);
    EXPECT_NE(r.out.find("01 .text    "), std::string::npos);
}

TEST(Run, NoImportTableEndsTheRunSuccessfully) {
    ImageBuilder b = runnable({0x90});
    b.optional().DataDirectory[1].VirtualAddress = 0;
    RunResult r = run_on_bytes(b.build());
    // from_line is compared up to the end of the output, so this also proves that neither import
    // report nor listing follows.
    EXPECT_EQ(
        from_line(r.out, "01 .text"),
        "01 .text    00000001 00001000 00000001 00000200 00000000 00000000 0000 0000 60000020\n"
        "02 .idata   00000014 00002000 00000014 00000400 00000000 00000000 0000 0000 60000020\n"
        "No Import Table Found !\n");
    EXPECT_EQ(r.code, 0);
}

TEST(Run, SectionTableIsTakenBehindA224ByteOptionalHeader) {
    ImageBuilder b = runnable({0x90});
    // Following this field would place the table 240 bytes behind the start of the optional header
    // instead of 224, and the first line would begin 16 bytes into the .text header.
    b.nt.FileHeader.SizeOfOptionalHeader = 0xF0;  // ignored
    RunResult r = run_on_bytes(b.build());
    EXPECT_NE(r.out.find("\n01 .text    00000001 00001000"), std::string::npos);
}

TEST(Run, MissingSectionHeadersReadAsZero) {
    ImageBuilder b;
    b.nt.FileHeader.NumberOfSections = 2;
    // No section was added, so the count of 2 has to survive build().
    b.keep_section_count = true;
    b.optional().DataDirectory[1].VirtualAddress = 0;
    Bytes file = b.build();
    // Headers are 40 bytes each: the first is complete, the second has 10 bytes and its remainder
    // reads as zeros.
    file.resize(b.section_table_offset() + 40 + 10);  // ends inside the second header
    // One character in the name tells the first header's line from the all-zero second one.
    file[b.section_table_offset()] = '.';
    RunResult r = run_on_bytes(file);
    EXPECT_NE(r.out.find("\n01 .        00000000"), std::string::npos);
    EXPECT_NE(r.out.find("\n02          00000000 00000000"), std::string::npos);
}

TEST(Listing, LineFormat) {
    ImageBuilder b = runnable({0x55});
    // The address column is ImageBase plus RVA: 10000000 + 1000 gives 10001000.
    b.optional().ImageBase = 0x10000000;
    b.sections[0].Misc.VirtualSize = 1;
    RunResult r = run_on_bytes(b.build());
    EXPECT_EQ(listing(r.out), "10001000\t55 :\t\t\tpush\tebp\n");
    EXPECT_EQ(r.code, 0);
}

TEST(Listing, OnlyTheFirstSectionNamedExactlyText) {
    ImageBuilder b;
    // The decoys cover a longer name with the same start, another letter case and a later
    // duplicate. They hold 90 (nop) while the right section holds 55 (push ebp), so a wrong choice
    // shows in the text as well as in the address.
    b.add_section(".textbss", 0x1000, 0x200, {0x90});
    b.add_section(".TEXT", 0x2000, 0x400, {0x90});
    b.add_section(".text", 0x3000, 0x600, {0x55});
    b.add_section(".text", 0x4000, 0x800, {0x90});
    b.add_section(".idata", 0x5000, 0xA00, Bytes(20, 0));
    b.optional().DataDirectory[1].VirtualAddress = 0x5000;
    RunResult r = run_on_bytes(b.build());
    EXPECT_EQ(listing(r.out), "403000\t55 :\t\t\tpush\tebp\n");
}

TEST(Listing, NoTextSection) {
    ImageBuilder b = runnable({0x90});
    // Name is a fixed field of 8 bytes; the explicit zeros fill it so that nothing of ".text"
    // stays behind.
    std::memcpy(b.sections[0].Name, ".code\0\0\0", 8);
    RunResult r = run_on_bytes(b.build());
    // The message comes after the separator, and a missing .text section still counts as success.
    EXPECT_EQ(listing(r.out), "Can not find .text section!\n");
    EXPECT_EQ(r.code, 0);
}

TEST(Listing, Bounds) {
    struct Case {
        const char* what;
        Bytes raw;
        uint32_t virtual_size;
        uint32_t size_of_raw_data;  // 0: the size of `raw`
        bool truncate_file;         // the file ends right after `raw`
        std::string expected;
    };
    // The limit applies to where an instruction starts. With VirtualSize 2, the byte at 401001 is
    // still inside, so its five-byte mov is printed whole. When the data itself ends inside an
    // instruction, as after B8 01, the missing bytes show as zeros and not as what follows in the
    // file.
    const Case cases[] = {
        {"VirtualSize 0 lists nothing", {0x90}, 0, 0, false, ""},
        {"VirtualSize below SizeOfRawData stops early, last line whole",
         {0x90, 0xB8, 0x01, 0x00, 0x00, 0x00},
         2,
         0,
         false,
         "401000\t90 :\t\t\tnop\t\n401001\tB8 01 00 00 00 :\t\t\tmov\teax, 1\n"},
        {"VirtualSize above SizeOfRawData stops at the data",
         {0x90, 0x90},
         0x100,
         0,
         false,
         "401000\t90 :\t\t\tnop\t\n401001\t90 :\t\t\tnop\t\n"},
        {"data ending inside an instruction shows zeros",
         {0x90, 0xB8, 0x01},
         3,
         0,
         false,
         "401000\t90 :\t\t\tnop\t\n401001\tB8 01 00 00 00 :\t\t\tmov\teax, 1\n"},
        {"SizeOfRawData FFFFFFFF in a small file lists what is there",
         {0x90, 0x55},
         0xFFFFFFFF,
         0xFFFFFFFF,
         true,
         "401000\t90 :\t\t\tnop\t\n401001\t55 :\t\t\tpush\tebp\n"},
        {"a prefix that stands alone is a line of one byte",
         {0x66, 0x66, 0x90},
         3,
         0,
         false,
         "401000\t66 :\t\t\tprefix datasize:\n401001\t66 90 :\t\t\tnop\t\n"},
    };
    for (const Case& c : cases) {
        ImageBuilder b;
        // Sections in ascending RVA order; .text data is followed by the import table in the file.
        b.add_section(".idata", 0x1000, 0x200, Bytes(20, 0));
        IMAGE_SECTION_HEADER& text = b.add_section(".text", 0x2000, 0x400, c.raw, c.virtual_size);
        text.Misc.VirtualSize = c.virtual_size;
        if (c.size_of_raw_data != 0) text.SizeOfRawData = c.size_of_raw_data;
        b.optional().DataDirectory[1].VirtualAddress = 0x1000;
        // .text is at RVA 2000 here, and 3FF000 + 2000 gives the 401000 that the expected lines
        // start with.
        b.optional().ImageBase = 0x3FF000;
        Bytes file = b.build();
        // With SizeOfRawData FFFFFFFF only the end of the file bounds the data, so filler would be
        // listed as code; that case therefore goes without it.
        if (!c.truncate_file)
            file.resize(file.size() + 64, 0xCC);  // bytes behind the data must not show
        RunResult r = run_on_bytes(file);
        EXPECT_EQ(visible(listing(r.out)), visible(c.expected)) << c.what;
        EXPECT_EQ(r.code, 0) << c.what;
    }
}

TEST(Listing, PointerToRawDataPastTheEndListsNothing) {
    ImageBuilder b = runnable({0x90});
    b.sections[0].PointerToRawData = 0x100000;
    RunResult r = run_on_bytes(b.build());
    // The section is found, so there is no "Can not find" message; it just has no bytes in the
    // file to list.
    EXPECT_EQ(listing(r.out), "");
    EXPECT_EQ(r.code, 0);
}

}  // namespace
}  // namespace vorn::test
