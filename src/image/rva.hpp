// RVA to file offset mapping through the section table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "image/pe_records.hpp"

namespace vorn {

// The section headers in file order, with what the RVA mapping needs to find the mapping
// header without walking the whole table for every RVA.
class SectionTable {
public:
    SectionTable() = default;
    SectionTable(std::span<const IMAGE_SECTION_HEADER> headers);    // NOLINT: implicit on purpose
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

// File offset of `rva` through the section table; 0 when no section maps it.
uint32_t rva_to_offset(uint32_t rva, const SectionTable& table);

}  // namespace vorn
