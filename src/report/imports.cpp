// Import table report: one line per module descriptor, then its lookup list by name and hint.
#include <cstring>
#include <new>
#include <vector>

#include "calendar.hpp"
#include "report.hpp"

namespace vorn {
namespace {

constexpr const char* kEquals =
    "=============================================================================\n";

// Reads records one after another from `offset` up to the first all-zero one. The end of the
// file reads as zero, so the run always ends, and only records really read are kept: no count
// from the file sizes an allocation.
template <typename Record>
std::vector<Record> read_until_zero(Output& out, const ImageFile& image, uint64_t offset) {
    constexpr std::size_t kChunk = 256;
    static const unsigned char kZero[sizeof(Record)] = {};
    std::vector<Record> records;
    try {
        unsigned char bytes[kChunk * sizeof(Record)];
        for (;;) {
            image.read_at(offset, bytes, sizeof bytes);
            for (std::size_t i = 0; i < kChunk; ++i) {
                const unsigned char* raw = bytes + i * sizeof(Record);
                if (std::memcmp(raw, kZero, sizeof(Record)) == 0) return records;
                Record record;
                std::memcpy(&record, raw, sizeof(Record));
                records.push_back(record);
            }
            offset += sizeof bytes;
        }
    } catch (const std::bad_alloc&) {
        fatal(out, "Memory Error!\n", 1);
    }
}

void print_time_column(Output& out, uint32_t stamp) {
    // 0 and FFFFFFFF are "not bound" and "bound, new style" markers rather than dates.
    if (stamp == 0 || stamp == 0xFFFFFFFF) {
        out.printf("%08X\t\t", stamp);
        return;
    }
    // Without the day name and its space: Mmm DD hh:mm:ss YYYY.
    out.printf("%-20.20s\t", calendar_text(stamp).data() + 4);
}

void print_functions(Output& out, const ImageFile& image, const IMAGE_IMPORT_DESCRIPTOR& module,
                     const SectionTable& table, uint64_t& listed_entries) {
    // Every entry is taken as the RVA of a hint/name record, an ordinal import's top bit
    // included; FirstThunk is printed but never followed.
    const std::vector<IMAGE_THUNK_DATA32> entries = read_until_zero<IMAGE_THUNK_DATA32>(
        out, image, rva_to_offset(module.OriginalFirstThunk, table));
    // Lookup lists may overlap: a file of N bytes holds at most N/4 distinct entries, so lists
    // that together ask for more than the whole file only repeat it. That room is taken as room
    // that cannot be had, as for export arrays larger than the file.
    listed_entries += entries.size();
    const uint64_t room = listed_entries * sizeof(IMAGE_THUNK_DATA32);
    if (image.available(0, room) < room) fatal(out, "Memory Error!\n", 1);
    out.write_text("\n-----------------------------------------------------------------------------\n");
    out.write_text("\t\tName                \t\t    Ordinal\tRVA\n");
    out.write_text("\t\t-------------------------------------------------------------\n");
    unsigned long long number = 0;
    for (const IMAGE_THUNK_DATA32& entry : entries) {
        const uint64_t at = rva_to_offset(entry.AddressOfData, table);
        unsigned char hint[2];
        image.read_at(at, hint, sizeof hint);
        char name[80];
        image.read_line_at(at + 2, name);
        out.printf("\t- %02llu\t%-36.36s%-8d\t%08X\n", ++number, name, hint[0] | hint[1] << 8,
                   entry.AddressOfData);
    }
    out.write_text("\n");
}

}  // namespace

void print_imports(Output& out, const ImageFile& image, uint32_t import_rva,
                   const SectionTable& table) {
    if (import_rva == 0) fatal(out, "No Import Table Found !\n", 0);
    const uint32_t table_offset = rva_to_offset(import_rva, table);
    if (table_offset == 0) fatal(out, "Can't Find ImportTable!\n", 1);

    const std::vector<IMAGE_IMPORT_DESCRIPTOR> modules =
        read_until_zero<IMAGE_IMPORT_DESCRIPTOR>(out, image, table_offset);

    out.write_text("\nImported Moudles & Functions :\n");
    out.write_text(kEquals);
    out.write_text("Name\t\tBinded Time\t\tOrig1stTk   ForwdChain  FirstThunk\n");
    out.write_text(kEquals);
    uint64_t listed_entries = 0;
    for (const IMAGE_IMPORT_DESCRIPTOR& module : modules) {
        char name[80];
        image.read_line_at(rva_to_offset(module.Name, table), name);
        out.printf("%-16.16s", name);
        print_time_column(out, module.TimeDateStamp);
        out.printf("%08X    %08X    %08X", module.OriginalFirstThunk, module.ForwarderChain,
                   module.FirstThunk);
        print_functions(out, image, module, table, listed_entries);
    }
}

}  // namespace vorn
