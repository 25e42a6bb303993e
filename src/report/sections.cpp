// Section table report.
#include <cstring>

#include "report/report.hpp"

namespace vorn {

void print_section_table(Output& out, const SectionTable& table) {
    out.write_text("\nSection Table:\n");
    out.write_text(
        "====================================================================================\n");
    out.write_text(
        "No Name     VSize    VAddr    RawSize  RawOff   Reloc    LineNO   NR   NL   Charact\n");
    out.write_text(
        "====================================================================================\n");
    int row = 0;
    for (const IMAGE_SECTION_HEADER& s : table) {
        // The name field is not terminated when all 8 bytes are used.
        char name[IMAGE_SIZEOF_SHORT_NAME + 1] = {};
        std::memcpy(name, s.Name, IMAGE_SIZEOF_SHORT_NAME);
        out.printf("%02d %-8.8s %08X %08X %08X %08X %08X %08X %04X %04X %08X\n",
                   ++row,
                   name,
                   s.Misc.VirtualSize,
                   s.VirtualAddress,
                   s.SizeOfRawData,
                   s.PointerToRawData,
                   s.PointerToRelocations,
                   s.PointerToLinenumbers,
                   s.NumberOfRelocations,
                   s.NumberOfLinenumbers,
                   s.Characteristics);
    }
}

}  // namespace vorn
