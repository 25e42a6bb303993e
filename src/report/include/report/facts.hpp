// The facts of a report, as records: the header fields, the section rows, the imports and the
// exports that the report prints, taken where it prints them, so that they stop where it stops.
// A program that keeps them elsewhere (a database) reads them back with FactsReader.
//
//   'H' u16 Machine, u16 NumberOfSections, u32 TimeDateStamp, u16 Characteristics, u16 Magic,
//       u32 AddressOfEntryPoint, u32 ImageBase, u16 Subsystem, u16 DllCharacteristics,
//       u32 SizeOfImage, u32 CheckSum                                  the PE signature held
//   'S' 8 bytes Name, u32 VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData,
//       Characteristics                                                one row of the table
//   'M' name, u32 TimeDateStamp, OriginalFirstThunk, ForwarderChain, FirstThunk    a module
//   'I' u16 hint, u32 entry, name                         one entry of the module's lookup list
//   'F'   the import report ended: every module and entry is above
//   'X' name, u32 Base, NumberOfFunctions, NumberOfNames, TimeDateStamp      the export directory
//   'E' u32 ordinal, u32 function RVA, name                                  one exported name
//   'C'   no more facts were kept: they would have passed kMaxBytes
// Numbers are little-endian; a name is a u8 length and its bytes, as the report reads it (at
// most 79 bytes, up to its first NUL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "image/pe_records.hpp"

namespace vorn {

class ReportFacts {
public:
    // A bound far above any real image (a DLL of 60,000 exports takes about 3 MB): hostile
    // counts cost the report's time, never more memory than this.
    static constexpr std::size_t kMaxBytes = std::size_t{32} << 20;

    void clear() {
        bytes_.clear();
        cut_ = false;
    }
    const std::string& bytes() const { return bytes_; }
    std::string take() { return std::move(bytes_); }

    void headers(const IMAGE_NT_HEADERS32& nt);
    void section(const IMAGE_SECTION_HEADER& s);
    // Each name as the report read it, up to its first NUL.
    void module(const IMAGE_IMPORT_DESCRIPTOR& d, const char* text);
    void import(uint16_t hint, uint32_t entry, const char* text);
    void imports_done();
    void export_directory(const IMAGE_EXPORT_DIRECTORY& d, const char* text);
    void export_name(uint32_t ordinal, uint32_t rva, const char* text);

private:
    // Room for `size` more bytes; false (and a 'C' record, once) when there is none.
    bool room(std::size_t size);
    void u8(unsigned char v) { bytes_ += static_cast<char>(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void name(const char* text);

    std::string bytes_;
    bool cut_ = false;
};

// One record of ReportFacts, read back.
struct FactRecord {
    char tag = 0;
    std::string_view name;     // 'M', 'I', 'X', 'E'; 'S': the 8 bytes up to the first NUL
    uint32_t values[11] = {};  // the numbers, in the order of the record
};

class FactsReader {
public:
    explicit FactsReader(std::string_view bytes) : rest_(bytes) {}
    // The next record; false at the end, or at bytes that are not a whole record.
    bool next(FactRecord& record);

private:
    bool take(std::size_t size, std::string_view& part);
    std::string_view rest_;
};

}  // namespace vorn
