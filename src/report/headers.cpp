// DOS header, PE signature, file header and optional header reports.
#include <cstdint>

#include "report/report.hpp"

namespace vorn {
namespace {

// Prints one word per line. The caller has already written the label for the first word, so the
// indent goes before each later word only, and the last line ends without one. Four words give
// three indents.
void print_reserved_words(Output& out, const uint16_t* words, int count) {
    for (int i = 0; i < count; ++i) {
        out.printf("%04X\n", words[i]);
        if (i + 1 < count) out.write_text("                                 \t");
    }
}

// Each text starts with a tab and ends with a line feed, because the caller prints the hexadecimal
// value first and leaves the line open. A new entry needs both. The default means that the result
// is never null.
const char* machine_text(uint16_t machine) {
    switch (machine) {
        case 0x0000: return "\tUnknow CPU Type\n";
        case 0x014C: return "\tIntel 386\n";
        case 0x0160: return "\tMIPS Big-Endian\n";
        case 0x0162:
        case 0x0166: return "\tMIPS Litte-Endian\n";
        case 0x0168: return "\tMIPS Little-Endian\n";
        case 0x0169: return "\tMIPS Little-Endian WCE v2\n";
        case 0x0184: return "\tAlpha AXP\n";
        case 0x01A2: return "\tSH3 Little-Endian\n";
        case 0x01A4: return "\tSH3E Little-Endian\n";
        case 0x01A6: return "\tSH4 Little-Endian\n";
        case 0x01C0: return "\tARM Little-Endian\n";
        case 0x01C2: return "\tTHUMB\n";
        case 0x01F0: return "\tIBM PowerPC Little-Endian\n";
        case 0x0200: return "\tIntel 64\n";
        case 0x0266: return "\tMIPS\n";
        case 0x0284: return "\tALPHA64\n";
        case 0x0366:
        case 0x0466: return "\tMIPS\n";
        default: return "\tUndefined\n";
    }
}

// Both states of a bit have a text, since the report prints a line for each bit whether it is set
// or not.
struct FlagText {
    const char* set;
    const char* clear;
};

// The index is the bit number, so the order is fixed: entry 0 describes mask 0001 and entry 15
// mask 8000. A value of 0102 takes the set texts of entries 1 and 8, "Executable" and "32-Bits
// System", and the clear texts of the other fourteen.
constexpr FlagText kCharacteristics[16] = {
    {"  (1)\tNo Relocation Info", "  (0)\tHas Relocation Info"},
    {"  (1)\tExecutable", "  (0)\tLinker Error"},
    {"  (1)\tCOFF Line Num Removed", "  (0)\tCOFF LIne Num Keeped"},
    {"  (1)\tLocal Symbols Removed", "  (0)\tLocal Symbols Keeped"},
    {"  (1)\tObsolete Bit (Set)", "  (0)\tObsolete Bit (Clear)"},
    {"  (1)\tAddress > 2GB Useable", "  (0)\tAddress > 2GB Unuseable"},
    {"  (1)\tReserved (Set)", "  (0)\tReserved (Clear)"},
    {"  (1)\tLittle-Endian", "  (0)\tLittle_Endian Unused?"},
    {"  (1)\t32-Bits System", "  (0)\tNone-32-Bits System"},
    {"  (1)\tDebug Info Removed", "  (0)\tDebug Info Keeped"},
    {"  (1)\tFile on Removable Media", "  (0)\tFile on Fix Disk?"},
    {"  (1)\tFile on Network", "  (0)\tFile on Fix Disk?"},
    {"  (1)\tSystem File", "  (0)\tUser File"},
    {"  (1)\tDll File", "  (0)\tNone-Dll File"},
    {"  (1)\tSingle CPU Only", "  (0)\tNone Single CPU Only"},
    {"  (1)\tBig-Endian", "  (0)\tBig-Endian Unused?"},
};

// Only labels the value. Like the other text functions, it closes the line that the caller left
// open.
const char* magic_text(uint16_t magic) {
    switch (magic) {
        case 0x010B: return "\tA Normal PE32\n";
        case 0x020B: return "\tPE32+ Image\n";
        case 0x0107: return "\tA ROM Image\n";
        default: return "\tUndefined\n";
    }
}

// The values 4, 6 and 8 and those above 14 have no entry and print as undefined. The caller shows
// the number beside the text, so it is not lost.
const char* subsystem_text(uint16_t subsystem) {
    switch (subsystem) {
        case 0: return "\tUnknown\n";
        case 1: return "\tNo Need SubSys\n";
        case 2: return "\tWindows GUI\n";
        case 3: return "\tWindows Console\n";
        case 5: return "\tOS/2 Console\n";
        case 7: return "\tPosix Console\n";
        case 9: return "\tWindows CE\n";
        case 10: return "\tEFI Application\n";
        case 11: return "\tEFI Bootable Driver\n";
        case 12: return "\tEFI Runtime driver\n";
        case 13: return "\tEFI ROM\n";
        case 14: return "\tXBOX\n";
        default: return "\tUndefined\n";
    }
}

// The value as a whole, not bit by bit: only a single listed flag has a text of its own.
const char* dll_characteristics_text(uint16_t value) {
    // A combination matches no case: 0140, which is 0040 and 0100 together, gives "Undefined",
    // although each flag alone has a text.
    switch (value) {
        case 0x0001: return "\tReserve1 Must be Zero\n";
        case 0x0002: return "\tReserve2 Must be Zero\n";
        case 0x0004: return "\tReserve3 Must be Zero\n";
        case 0x0008: return "\tReserve4 Must be Zero\n";
        case 0x0040: return "\tDll Can be Relocated\n";
        case 0x0080: return "\tCode Intergrity Check\n";
        case 0x0100: return "\tNX Capatable\n";
        case 0x0200: return "\tImage Isolatable\n";
        case 0x0400: return "\tCan't Use SEH\n";
        case 0x0800: return "\tImage Can't Binded\n";
        case 0x1000: return "\tReserved5 Must be Zero\n";
        case 0x2000: return "\tDirvers (WDM)\n";
        case 0x8000: return "\tCan Use On Termial Server\n";
        default: return "\tUndefined\n";
    }
}

// The entries of the data directory table by index, padded to one column.
constexpr const char* kDirectoryNames[IMAGE_NUMBEROF_DIRECTORY_ENTRIES] = {
    "Export Table                      ",
    "Import Table                      ",
    "Resource Table                    ",
    "Exception Table                   ",
    "Certificate Table(File Ptr)       ",
    "Base Relocation Table             ",
    "Debug                             ",
    "Architecture                      ",
    "Global Ptr                        ",
    "TLS Table                         ",
    "Load Config Table                 ",
    "Bound Import                      ",
    "Import Address Table(IAT)         ",
    "Delay Import Descriptor           ",
    "CLR Runtime Header                ",
    "Reserved                          ",
};

// The 32-bit fields shown with "%d" print as signed numbers.
int as_signed(uint32_t v) { return static_cast<int32_t>(v); }

}  // namespace

void print_dos_header(Output& out, const IMAGE_DOS_HEADER& dos_header) {
    // Checked before any output, so a file without the magic gets no partial DOS header report.
    if (dos_header.e_magic != IMAGE_DOS_SIGNATURE) fatal(out, "Unkown DOS Stub!\n", 1);
    // The magic is stored low byte first, so the low byte is the first character: 5A4D prints as
    // "MZ", from 4D and then 5A.
    out.printf("DOS Header Magic Number:        \t%04X\t\t\"%c%c\"\n",
               dos_header.e_magic,
               dos_header.e_magic & 0xFF,
               dos_header.e_magic >> 8);
    out.printf("Bytes on last page of file:     \t%04X\n", dos_header.e_cblp);
    out.printf("Pages in file:                  \t%04X\n", dos_header.e_cp);
    out.printf("Relocations:                    \t%04X\n", dos_header.e_crlc);
    out.printf("Size of header in paragraphs:    \t%04X\n", dos_header.e_cparhdr);
    out.printf("Minimun extra paragraphs needed: \t%04X\n", dos_header.e_minalloc);
    out.printf("Maximum extra paragraphs needed: \t%04X\n", dos_header.e_maxalloc);
    out.printf("Initial (relative) SS:           \t%04X\n", dos_header.e_ss);
    out.printf("Initial SP:                      \t%04X\n", dos_header.e_sp);
    out.printf("Checksum:                        \t%04X\n", dos_header.e_csum);
    out.printf("Initial IP value:                \t%04X\n", dos_header.e_ip);
    out.printf("Initial (relative) CS value:     \t%04X\n", dos_header.e_cs);
    out.printf("File Address of relocation table: \t%04X\n", dos_header.e_lfarlc);
    out.printf("Overlay number:                  \t%04X\n", dos_header.e_ovno);
    // The label ends without a line feed, as print_reserved_words puts the first word on this same
    // line and closes the last one itself.
    out.write_text("Reserved words: (4 words)        \t");
    print_reserved_words(out, dos_header.e_res, 4);
    out.printf("OEM identifier:                  \t%04X\n", dos_header.e_oemid);
    out.printf("OEM information:                 \t%04X\n", dos_header.e_oeminfo);
    out.write_text("Reserved words: (10 words)       \t");
    print_reserved_words(out, dos_header.e_res2, 10);
    // The width of 4 is a minimum. This field has 32 bits, so F8 prints as 00F8 and 12345 prints
    // in full with five digits.
    out.printf("Address of new exe header: (PE Header) \t%04X\n", dos_header.e_lfanew);
}

// Checks and prints the signature, then passes the two embedded headers on in the order in which
// they lie in the file.
void print_nt_headers(Output& out, const IMAGE_NT_HEADERS32& nt_headers) {
    if (nt_headers.Signature != IMAGE_NT_SIGNATURE) fatal(out, "File is not a valid PE File!\n", 1);
    out.printf("PE Signature :                         \t%08X", nt_headers.Signature);
    // Lowest byte first, which is file order: 00004550 gives 50 and 45, "PE", followed by two zero
    // characters.
    out.printf("\t%c%c%c%c\n",
               nt_headers.Signature & 0xFF,
               (nt_headers.Signature >> 8) & 0xFF,
               (nt_headers.Signature >> 16) & 0xFF,
               nt_headers.Signature >> 24);
    print_file_header(out, nt_headers.FileHeader);
    print_optional_header(out, nt_headers.OptionalHeader);
}

// Fields appear in the order of the structure, mostly as raw hexadecimal followed by a decimal
// value or a text. The raw value comes first so that it can still be read when the text is only
// "Undefined".
void print_file_header(Output& out, const IMAGE_FILE_HEADER& header) {
    out.printf("This file must to run on :             \t%04X\t", header.Machine);
    out.write_text(machine_text(header.Machine));
    out.printf("Sections Numbers of this file:         \t%04X\t", header.NumberOfSections);
    out.printf("\t%d\n", header.NumberOfSections);
    // The stamp stays in hexadecimal here; the import and export reports are the ones that turn
    // stamps into dates.
    out.printf("Created Time:                          \t%08X", header.TimeDateStamp);
    out.write_text("\n");
    out.printf("File Address of SymbolTable :          \t%08X\n", header.PointerToSymbolTable);
    out.printf("Number of Symbols :                    \t%08X", header.NumberOfSymbols);
    // From 80000000 on the decimal form is negative: FFFFFFFF prints as -1. The hexadecimal form
    // beside it shows the unsigned value.
    out.printf("\t%d\n", as_signed(header.NumberOfSymbols));
    out.printf("Size of Optional Header :              \t%04X\t", header.SizeOfOptionalHeader);
    // A 16-bit field is promoted to int when passed, so it needs no cast and cannot print as
    // negative: 00E0 gives 224 bytes.
    out.printf("\t%d bytes\n", header.SizeOfOptionalHeader);
    out.printf("Characteristics :                      \t%04X\t\t", header.Characteristics);
    // Highest bit first, so the digits read as a binary number: 0102 prints as 0000000100000010.
    for (int bit = 15; bit >= 0; --bit) out.put((header.Characteristics >> bit) & 1 ? '1' : '0');
    out.write_text("\n");
    // The explanations run the other way, from the lowest bit up, so the first line belongs to the
    // rightmost digit above.
    for (int bit = 0; bit < 16; ++bit) {
        const bool set = (header.Characteristics >> bit) & 1;
        // The first column is the mask of the bit, from 0001 to 8000, not the value of the field.
        out.printf("                                       \t%04X\t%s\n",
                   1u << bit,
                   set ? kCharacteristics[bit].set : kCharacteristics[bit].clear);
    }
}

// Takes the 32-bit layout, in which BaseOfData exists and the image base, stack and heap sizes are
// 32 bits wide. Many fields are printed by two calls, the first leaving the line open and the
// second adding the readable form and the line feed. The pairs must stay together and in order.
void print_optional_header(Output& out, const IMAGE_OPTIONAL_HEADER32& header) {
    out.printf("Optional Header Magic Number :         \t%04X\t", header.Magic);
    out.write_text(magic_text(header.Magic));
    // The two version bytes are joined as four hexadecimal digits and then repeated in decimal: 0E
    // and 1D print as 0E1D and "Version 14.29".
    out.printf("Linker Version :                       \t%02X%02X\t",
               header.MajorLinkerVersion,
               header.MinorLinkerVersion);
    out.printf("\tVersion %d.%d\n", header.MajorLinkerVersion, header.MinorLinkerVersion);
    out.printf("Size of Code (.text) :                 \t%08X", header.SizeOfCode);
    out.printf("\t%d bytes\n", as_signed(header.SizeOfCode));
    out.printf("Size of Initialized Data :             \t%08X", header.SizeOfInitializedData);
    out.printf("\t%d bytes\n", as_signed(header.SizeOfInitializedData));
    out.printf("Size of Uninitialized Data (.bss):     \t%08X", header.SizeOfUninitializedData);
    out.printf("\t%d bytes\n", as_signed(header.SizeOfUninitializedData));
    out.printf("Address of Entry Point : (RAV)         \t%08X\n", header.AddressOfEntryPoint);
    out.printf("Where Code section Begins : (RAV)      \t%08X", header.BaseOfCode);
    // The shift is done on the unsigned value before the cast, so at most 22 bits remain and the
    // figure cannot be negative. It rounds down: 1000 gives 4KB, and anything below 400 gives 0KB.
    out.printf("\t%dKB\n", as_signed(header.BaseOfCode >> 10));
    out.printf("Where Data Section Begins : (RAV)      \t%08X", header.BaseOfData);
    out.printf("\t%dKB\n", as_signed(header.BaseOfData >> 10));
    out.printf("Image Base :                           \t%08X\n", header.ImageBase);
    out.printf("Section Alignmnet :                   \t%08X", header.SectionAlignment);
    out.printf("\t%dKB\n", as_signed(header.SectionAlignment >> 10));
    out.printf("File Alignment :                       \t%08X", header.FileAlignment);
    // Shown in bytes rather than KB, which keeps small alignments visible: 200 prints as 512
    // bytes, where a shift by 10 would leave 0.
    out.printf("\t%d bytes\n", as_signed(header.FileAlignment));
    // Here the version parts are 16-bit words, so eight digits are joined: 0006 and 0001 print as
    // 00060001 and "Version 6.1".
    out.printf("Operation System Version :             \t%04X%04X",
               header.MajorOperatingSystemVersion,
               header.MinorOperatingSystemVersion);
    out.printf("\tVersion %d.%d\n",
               header.MajorOperatingSystemVersion,
               header.MinorOperatingSystemVersion);
    out.printf("File Version :                         \t%04X%04X",
               header.MajorImageVersion,
               header.MinorImageVersion);
    out.printf("\tVersion %d.%d\n", header.MajorImageVersion, header.MinorImageVersion);
    out.printf("Sub System Version :                   \t%04X%04X",
               header.MajorSubsystemVersion,
               header.MinorSubsystemVersion);
    out.printf("\tVersion %d.%d\n", header.MajorSubsystemVersion, header.MinorSubsystemVersion);
    out.printf("Reserved :                             \t%08X\n", header.Win32VersionValue);
    out.printf("Size of Image :                        \t%08X", header.SizeOfImage);
    out.printf("\t%dKB\n", as_signed(header.SizeOfImage >> 10));
    out.printf("Size of ( Headers + section tables) :  \t%08X", header.SizeOfHeaders);
    out.printf("\t%dKB\n", as_signed(header.SizeOfHeaders >> 10));
    out.printf("Check Sum :                            \t%08X\n", header.CheckSum);
    out.printf("Sub System Needed :                    \t%04X\t", header.Subsystem);
    out.write_text(subsystem_text(header.Subsystem));
    out.printf("Dll Characteristics :                  \t%04X\t", header.DllCharacteristics);
    out.write_text(dll_characteristics_text(header.DllCharacteristics));
    out.printf("Size of Stack Reserve :                \t%08X", header.SizeOfStackReserve);
    // Whole megabytes, rounded down: 00100000 prints as 1MB and 000FFFFF as 0MB. The commit sizes
    // are shown in KB instead.
    out.printf("\t%dMB\n", as_signed(header.SizeOfStackReserve >> 20));
    out.printf("Size of Stack Commit :                \t%08X", header.SizeOfStackCommit);
    out.printf("\t%dKB\n", as_signed(header.SizeOfStackCommit >> 10));
    out.printf("Size of Heap Reserve :                 \t%08X", header.SizeOfHeapReserve);
    out.printf("\t%dMB\n", as_signed(header.SizeOfHeapReserve >> 20));
    out.printf("Size of Heap Commit :                  \t%08X", header.SizeOfHeapCommit);
    out.printf("\t%dKB\n", as_signed(header.SizeOfHeapCommit >> 10));
    out.printf("Loader Flags :                         \t%08X", header.LoaderFlags);
    // A fixed remark, printed whatever the value is; the field is not tested.
    out.write_text("\tMust to be ZERO\n");
    out.printf("Number of Data Directories :           \t%08X", header.NumberOfRvaAndSizes);
    out.printf("\t%d\n", as_signed(header.NumberOfRvaAndSizes));
    out.write_text("Data Directories :\n");
    out.write_text("Discription                            \tRAV\t\tSize(bytes)\n");
    out.write_text("-------------------------------------------------------------------\n");
    // The count comes from the file, while the directory array and kDirectoryNames have
    // IMAGE_NUMBEROF_DIRECTORY_ENTRIES (16) elements. The second condition keeps the index inside
    // both: a count of 5 prints five rows, a count of 20 prints sixteen. The line above still
    // shows the count as stored.
    for (uint32_t i = 0; i < header.NumberOfRvaAndSizes && i < IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
         ++i) {
        // Rows are numbered from 0, matching the directory index. Empty entries are printed too,
        // with zeros. Entry 4, the certificate table, holds a file offset where the others hold an
        // RVA.
        out.printf("%02d: %s\t%08X\t%-8d\n",
                   static_cast<int>(i),
                   kDirectoryNames[i],
                   header.DataDirectory[i].VirtualAddress,
                   as_signed(header.DataDirectory[i].Size));
    }
}

}  // namespace vorn
