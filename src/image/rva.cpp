#include "image/rva.hpp"

#include <algorithm>

namespace vorn {

SectionTable::SectionTable(std::span<const IMAGE_SECTION_HEADER> headers) : headers_(headers) {
    highest_start_.reserve(headers.size());
    uint32_t highest = 0;
    for (const IMAGE_SECTION_HEADER& s : headers) {
        highest = std::max(highest, s.VirtualAddress);
        highest_start_.push_back(highest);
    }
}

// The first header whose start is above `rva` is where the running maximum first exceeds it,
// so a binary search finds it in a table of any order: a table of 65535 headers costs no
// more per RVA than a short one.
std::size_t SectionTable::first_start_above(uint32_t rva) const {
    return static_cast<std::size_t>(
        std::upper_bound(highest_start_.begin(), highest_start_.end(), rva) -
        highest_start_.begin());
}

// Only section starts are compared, in table order (the standard's ascending VirtualAddress):
// an RVA maps through the last section starting at or below it, however far beyond its data.
uint32_t rva_to_offset(uint32_t rva, const SectionTable& table) {
    if (table.empty()) return 0;
    const std::size_t index = table.first_start_above(rva);
    if (index == 0) return 0;  // below the first section: in the headers
    const IMAGE_SECTION_HEADER& section = table[index - 1];
    return rva - section.VirtualAddress + section.PointerToRawData;
}

}  // namespace vorn
