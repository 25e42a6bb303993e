// On-disk PE/COFF records of a PE32 image, under the standard's field names.
// The natural layout of these structs is the little-endian file layout (no padding), so a
// record is filled by memcpy from a zero-cleared byte buffer, never by casting into the file.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace vorn {

// The host must be little-endian because fields are copied byte for byte: file bytes 4D 5A become
// 0x5A4D and match IMAGE_DOS_SIGNATURE only in that order. On another host every multi-byte field
// would come out swapped, so the build stops.
static_assert(std::endian::native == std::endian::little, "records are filled by memcpy");

struct IMAGE_DOS_HEADER {
    uint16_t e_magic;
    uint16_t e_cblp;
    uint16_t e_cp;
    uint16_t e_crlc;
    uint16_t e_cparhdr;
    uint16_t e_minalloc;
    uint16_t e_maxalloc;
    uint16_t e_ss;
    uint16_t e_sp;
    uint16_t e_csum;
    uint16_t e_ip;
    uint16_t e_cs;
    uint16_t e_lfarlc;
    uint16_t e_ovno;
    uint16_t e_res[4];
    uint16_t e_oemid;
    uint16_t e_oeminfo;
    uint16_t e_res2[10];
    // File offset of the NT headers. It comes straight from the file, so it can be any 32-bit
    // value, even one past the end.
    uint32_t e_lfanew;
};
// Readers copy sizeof(record) bytes, so a field added or resized would shift all that follow. Here
// 14 words make 28 bytes, e_res ends at 36, the two OEM words at 40, e_res2 at 60, and e_lfanew at
// 64.
static_assert(sizeof(IMAGE_DOS_HEADER) == 64);
static_assert(offsetof(IMAGE_DOS_HEADER, e_res) == 28);
static_assert(offsetof(IMAGE_DOS_HEADER, e_res2) == 40);
static_assert(offsetof(IMAGE_DOS_HEADER, e_lfanew) == 60);

struct IMAGE_FILE_HEADER {
    uint16_t Machine;
    uint16_t NumberOfSections;
    uint32_t TimeDateStamp;
    uint32_t PointerToSymbolTable;
    uint32_t NumberOfSymbols;
    // By the standard the section table starts this many bytes after the file header, whatever the
    // size of the struct below.
    uint16_t SizeOfOptionalHeader;
    uint16_t Characteristics;
};
static_assert(sizeof(IMAGE_FILE_HEADER) == 20);
static_assert(offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader) == 16);

struct IMAGE_DATA_DIRECTORY {
    uint32_t VirtualAddress;
    uint32_t Size;
};
static_assert(sizeof(IMAGE_DATA_DIRECTORY) == 8);

inline constexpr std::size_t IMAGE_NUMBEROF_DIRECTORY_ENTRIES = 16;

// Holds the PE32 form only. PE32+ drops BaseOfData and widens ImageBase to 64 bits, so its later
// fields would land in the wrong members.
struct IMAGE_OPTIONAL_HEADER32 {
    uint16_t Magic;
    uint8_t MajorLinkerVersion;
    uint8_t MinorLinkerVersion;
    uint32_t SizeOfCode;
    uint32_t SizeOfInitializedData;
    uint32_t SizeOfUninitializedData;
    uint32_t AddressOfEntryPoint;
    uint32_t BaseOfCode;
    uint32_t BaseOfData;
    uint32_t ImageBase;
    uint32_t SectionAlignment;
    uint32_t FileAlignment;
    uint16_t MajorOperatingSystemVersion;
    uint16_t MinorOperatingSystemVersion;
    uint16_t MajorImageVersion;
    uint16_t MinorImageVersion;
    uint16_t MajorSubsystemVersion;
    uint16_t MinorSubsystemVersion;
    uint32_t Win32VersionValue;
    uint32_t SizeOfImage;
    uint32_t SizeOfHeaders;
    uint32_t CheckSum;
    uint16_t Subsystem;
    uint16_t DllCharacteristics;
    uint32_t SizeOfStackReserve;
    uint32_t SizeOfStackCommit;
    uint32_t SizeOfHeapReserve;
    uint32_t SizeOfHeapCommit;
    uint32_t LoaderFlags;
    // The file's own count, which may differ from 16. The array below is always filled with 16
    // entries, so an index must stay below IMAGE_NUMBEROF_DIRECTORY_ENTRIES even when this says
    // more.
    uint32_t NumberOfRvaAndSizes;
    IMAGE_DATA_DIRECTORY DataDirectory[IMAGE_NUMBEROF_DIRECTORY_ENTRIES];
};
static_assert(sizeof(IMAGE_OPTIONAL_HEADER32) == 224);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, ImageBase) == 28);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, Subsystem) == 68);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory) == 96);

// The 4-byte signature and 20-byte file header put OptionalHeader at 24, the offsets
// read_nt_headers adds.
struct IMAGE_NT_HEADERS32 {
    uint32_t Signature;
    IMAGE_FILE_HEADER FileHeader;
    IMAGE_OPTIONAL_HEADER32 OptionalHeader;
};
static_assert(sizeof(IMAGE_NT_HEADERS32) == 248);
static_assert(offsetof(IMAGE_NT_HEADERS32, OptionalHeader) == 24);

inline constexpr std::size_t IMAGE_SIZEOF_SHORT_NAME = 8;

struct IMAGE_SECTION_HEADER {
    uint8_t Name[IMAGE_SIZEOF_SHORT_NAME];  // not NUL-terminated when all 8 bytes are used
    union {
        uint32_t PhysicalAddress;
        uint32_t VirtualSize;
    } Misc;
    // The only field rva_to_offset compares. With VirtualAddress 0x2000 and PointerToRawData
    // 0x600, RVA 0x2010 maps to file offset 0x610.
    uint32_t VirtualAddress;
    uint32_t SizeOfRawData;
    uint32_t PointerToRawData;
    uint32_t PointerToRelocations;
    uint32_t PointerToLinenumbers;
    uint16_t NumberOfRelocations;
    uint16_t NumberOfLinenumbers;
    uint32_t Characteristics;
};
static_assert(sizeof(IMAGE_SECTION_HEADER) == 40);
static_assert(offsetof(IMAGE_SECTION_HEADER, PointerToRawData) == 20);
static_assert(offsetof(IMAGE_SECTION_HEADER, Characteristics) == 36);

struct IMAGE_IMPORT_DESCRIPTOR {
    uint32_t OriginalFirstThunk;
    uint32_t TimeDateStamp;
    uint32_t ForwarderChain;
    uint32_t Name;
    uint32_t FirstThunk;
};
static_assert(sizeof(IMAGE_IMPORT_DESCRIPTOR) == 20);

// One entry of an import lookup list: AddressOfData or Ordinal.
struct IMAGE_THUNK_DATA32 {
    // In the standard a set top bit means import by ordinal, so 0x80000010 stands for ordinal 16;
    // a zero word ends the list.
    uint32_t AddressOfData;
};
static_assert(sizeof(IMAGE_THUNK_DATA32) == 4);

// Hint and the start of the zero-terminated name that follows it in the file.
struct IMAGE_IMPORT_BY_NAME {
    uint16_t Hint;
    // The name starts at offset 2 and runs on past the struct. Padding makes sizeof 4, not 3, so
    // the size is no guide to the record's length.
    char Name[1];
};

struct IMAGE_EXPORT_DIRECTORY {
    uint32_t Characteristics;
    uint32_t TimeDateStamp;
    uint16_t MajorVersion;
    uint16_t MinorVersion;
    uint32_t Name;
    // Added to an index into the function table to give the export's ordinal: with Base 1, index 4
    // is ordinal 5.
    uint32_t Base;
    uint32_t NumberOfFunctions;
    uint32_t NumberOfNames;
    uint32_t AddressOfFunctions;
    uint32_t AddressOfNames;
    uint32_t AddressOfNameOrdinals;
};
static_assert(sizeof(IMAGE_EXPORT_DIRECTORY) == 40);
static_assert(offsetof(IMAGE_EXPORT_DIRECTORY, AddressOfNameOrdinals) == 36);

inline constexpr uint16_t IMAGE_DOS_SIGNATURE = 0x5A4D;  // "MZ"
// Compared as 32 bits, so the two zero bytes after the letters must match too.
inline constexpr uint32_t IMAGE_NT_SIGNATURE = 0x4550;   // "PE\0\0"

}  // namespace vorn
