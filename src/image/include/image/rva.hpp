// RVA to file offset mapping through the section table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "image/pe_records.hpp"

namespace vorn {

// The section headers in file order, with what the RVA mapping needs to find the mapping
// header without walking the whole table for every RVA.
class SectionTable {
public:
    SectionTable() = default;
    // The table refers to the headers, which must outlive it: a temporary is refused.
    SectionTable(std::span<const IMAGE_SECTION_HEADER> headers);    // NOLINT: implicit on purpose
    SectionTable(const std::vector<IMAGE_SECTION_HEADER>& headers)  // NOLINT
        : SectionTable(std::span<const IMAGE_SECTION_HEADER>(headers)) {}
    SectionTable(std::vector<IMAGE_SECTION_HEADER>&&) = delete;
    SectionTable(const std::vector<IMAGE_SECTION_HEADER>&&) = delete;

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

// The section's Name up to its first NUL; all eight bytes when none ends it.
inline std::array<char, IMAGE_SIZEOF_SHORT_NAME + 1> section_name(
    const IMAGE_SECTION_HEADER& section) {
    std::array<char, IMAGE_SIZEOF_SHORT_NAME + 1> name{};
    std::memcpy(name.data(), section.Name, IMAGE_SIZEOF_SHORT_NAME);
    return name;
}

// File offset of `rva` through the section table; 0 when no section maps it.
uint32_t rva_to_offset(uint32_t rva, const SectionTable& table);

}  // namespace vorn
