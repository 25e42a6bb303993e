// Section table report.
#include "report/report.hpp"

namespace vorn {

// Writes a fixed-width table with one row per section header, in table order and with the header
// values in hexadecimal; an empty table still gets its title and column heads.
void print_section_table(Output& out, const SectionTable& table) {
    out.write_text("\nSection Table:\n");
    out.write_text(
        "====================================================================================\n");
    out.write_text(
        "No Name     VSize    VAddr    RawSize  RawOff   Reloc    LineNO   NR   NL   Charact\n");
    out.write_text(
        "====================================================================================\n");
    // Incremented before printing, so rows count from 1.
    int row = 0;
    for (const IMAGE_SECTION_HEADER& s : table) {
        // The name is padded or cut to eight characters to keep the columns aligned; the
        // relocation and line-number counts are 16-bit fields, hence four digits instead of eight.
        out.printf("%02d %-8.8s %08X %08X %08X %08X %08X %08X %04X %04X %08X\n",
                   ++row,
                   section_name(s).data(),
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
