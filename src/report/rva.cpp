// RVA to file offset mapping through the section table.
#include "report.hpp"

namespace vorn {

// Only section starts are compared, in table order (the standard's ascending VirtualAddress):
// an RVA maps through the last section starting at or below it, however far beyond its data.
uint32_t rva_to_offset(uint32_t rva, SectionTable table) {
    if (table.empty()) return 0;
    std::size_t index = 0;
    while (index < table.size() && table[index].VirtualAddress <= rva) ++index;
    if (index == 0) return 0;  // below the first section: in the headers
    const IMAGE_SECTION_HEADER& section = table[index - 1];
    return rva - section.VirtualAddress + section.PointerToRawData;
}

}  // namespace vorn
