// The reports: DOS header, NT headers (file and optional header), section table, imports
// and exports, and the RVA mapping they share. Each writes to the run's standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "image_file.hpp"
#include "output.hpp"
#include "pe_records.hpp"

namespace vorn {

// The section headers in file order, with what the RVA mapping needs to find the mapping
// header without walking the whole table for every RVA.
class SectionTable {
public:
    SectionTable() = default;
    SectionTable(std::span<const IMAGE_SECTION_HEADER> headers);  // NOLINT: implicit on purpose
    SectionTable(const std::vector<IMAGE_SECTION_HEADER>& headers)  // NOLINT
        : SectionTable(std::span<const IMAGE_SECTION_HEADER>(headers)) {}

    std::size_t size() const { return headers_.size(); }
    bool empty() const { return headers_.empty(); }
    const IMAGE_SECTION_HEADER& operator[](std::size_t i) const { return headers_[i]; }
    auto begin() const { return headers_.begin(); }
    auto end() const { return headers_.end(); }

    // Index of the first header whose VirtualAddress is above `rva`, or size() when none is.
    std::size_t first_start_above(uint32_t rva) const;

private:
    std::span<const IMAGE_SECTION_HEADER> headers_;
    std::vector<uint32_t> highest_start_;  // running maximum of VirtualAddress
};

// Ends the run ("Unkown DOS Stub!", exit 1) when the MZ magic is missing.
void print_dos_header(Output& out, const IMAGE_DOS_HEADER& dos_header);

// Ends the run ("File is not a valid PE File!", exit 1) when the PE signature is missing.
void print_nt_headers(Output& out, const IMAGE_NT_HEADERS32& nt_headers);
void print_file_header(Output& out, const IMAGE_FILE_HEADER& header);
void print_optional_header(Output& out, const IMAGE_OPTIONAL_HEADER32& header);

void print_section_table(Output& out, const SectionTable& table);

// File offset of `rva` through the section table; 0 when no section maps it.
uint32_t rva_to_offset(uint32_t rva, const SectionTable& table);

// May end the run: without an import table (exit 0), or when it cannot be mapped (exit 1).
void print_imports(Output& out, const ImageFile& image, uint32_t import_rva,
                   const SectionTable& table);

// Fills `export_directory` when there is one.
void print_exports(Output& out, const ImageFile& image, uint32_t export_rva, const SectionTable& table,
                   IMAGE_EXPORT_DIRECTORY& export_directory);

}  // namespace vorn
