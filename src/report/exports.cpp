// Export table report: the directory's summary, then one line per exported name.
#include <cstring>
#include <new>
#include <vector>

#include "calendar.hpp"
#include "report.hpp"

namespace vorn {
namespace {

constexpr const char* kEquals =
    "=============================================================================\n";
constexpr const char* kHyphens =
    "-----------------------------------------------------------------------------\n";

// One export array of `count` little-endian entries at a file offset. Only the part that the
// file supplies is held; entries past the end of the file read as zero.
template <typename Entry>
class FileArray {
public:
    FileArray(const ImageFile& image, uint64_t offset, uint64_t count) {
        const uint64_t held = image.available(offset, count * sizeof(Entry));
        entries_.resize(static_cast<std::size_t>((held + sizeof(Entry) - 1) / sizeof(Entry)));
        if (!entries_.empty()) image.read_at(offset, entries_.data(), entries_.size() * sizeof(Entry));
    }
    Entry operator[](uint64_t index) const { return index < entries_.size() ? entries_[index] : 0; }

private:
    std::vector<Entry> entries_;
};

// A count from the directory asks for at most the whole file per array: an array larger than
// the file cannot be backed by it, so its room is taken as room that cannot be had.
void check_room(Output& out, const ImageFile& image, uint64_t bytes) {
    if (image.available(0, bytes) < bytes) fatal(out, "Memory Error!\n", 1);
}

void print_heading(Output& out) {
    out.write_text("\nExported Functions:\n");
    out.write_text(kEquals);
    out.write_text("Summation : \n");
    out.write_text(kHyphens);
}

}  // namespace

void print_exports(Output& out, const ImageFile& image, uint32_t export_rva, const SectionTable& table,
                   IMAGE_EXPORT_DIRECTORY& export_directory) {
    if (export_rva == 0) {
        print_heading(out);
        out.write_text("\n\t\tNo Exported Functions!\n");
        return;
    }
    // An RVA that no section maps gives offset 0: the directory is then read from the file start.
    unsigned char raw[sizeof(IMAGE_EXPORT_DIRECTORY)];
    image.read_at(rva_to_offset(export_rva, table), raw, sizeof raw);
    std::memcpy(&export_directory, raw, sizeof raw);
    const IMAGE_EXPORT_DIRECTORY& d = export_directory;

    print_heading(out);
    char name[80];
    image.read_line_at(rva_to_offset(d.Name, table), name);
    out.printf("\t\tName: %s\n", name);
    out.printf("\t\tNumber Of Functions: %d\n", static_cast<int32_t>(d.NumberOfFunctions));
    out.printf("\t\tNumber Of Names: %d\n", static_cast<int32_t>(d.NumberOfNames));
    out.printf("\t\tIndex Base: %d\n", static_cast<int32_t>(d.Base));
    out.printf("\t\tCharacteristics: %08X\n", d.Characteristics);
    out.printf("\t\tExport Table Version: %d.%02d\n", d.MajorVersion, d.MinorVersion);
    out.printf("\t\tExport Table Create Time: (%08X) %s", d.TimeDateStamp,
               calendar_text(d.TimeDateStamp).data());

    out.write_text(kHyphens);
    out.write_text("Function List: \n");
    out.write_text(kHyphens);
    out.write_text("\t\tName                \t\t    Ordinal\tFuncRVA\n");
    out.write_text("\t\t-------------------------------------------------------------\n");

    check_room(out, image, uint64_t{d.NumberOfFunctions} * sizeof(uint32_t));
    check_room(out, image, uint64_t{d.NumberOfNames} * sizeof(uint16_t));
    check_room(out, image, uint64_t{d.NumberOfNames} * sizeof(uint32_t));
    try {
        const FileArray<uint32_t> functions(image, rva_to_offset(d.AddressOfFunctions, table),
                                            d.NumberOfFunctions);
        const FileArray<uint16_t> name_ordinals(image, rva_to_offset(d.AddressOfNameOrdinals, table),
                                                d.NumberOfNames);
        const FileArray<uint32_t> names(image, rva_to_offset(d.AddressOfNames, table), d.NumberOfNames);

        for (uint32_t i = 0; i < d.NumberOfNames; ++i) {
            image.read_line_at(rva_to_offset(names[i], table), name);
            const uint16_t index = name_ordinals[i];
            // An index past the function array has no RVA to show; nothing outside it is read.
            const uint32_t function = index < d.NumberOfFunctions ? functions[index] : 0;
            out.printf("\t- %02u\t%-36.36s%-8d\t%08X\n", i + 1, name,
                       static_cast<int32_t>(index + d.Base), function);
        }
    } catch (const std::bad_alloc&) {
        fatal(out, "Memory Error!\n", 1);
    }
}

}  // namespace vorn
