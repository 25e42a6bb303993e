// The import directory as the file lays it out: descriptors up to the all-zero one, each
// module's lookup list up to its zero entry, and the hint/name records the entries point at.
// Everything is read when it is asked for, and nothing is printed: a list whose room cannot be
// had comes back empty-handed (std::nullopt) and the caller decides what that ends.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "image/image_file.hpp"
#include "image/pe_records.hpp"
#include "image/readers.hpp"
#include "image/rva.hpp"

namespace vorn {

// One IMAGE_IMPORT_BY_NAME record: the 16-bit hint and the name behind it, read as a line.
struct HintName {
    uint16_t hint;
    NameLine name;
};

class ImportDirectory {
public:
    // The table's first descriptor is at file offset `table_offset`.
    ImportDirectory(const ImageFile& image, const SectionTable& table, uint64_t table_offset)
        : image_(image), table_(table), table_offset_(table_offset) {}

    // The directory at the file offset of `import_rva`; std::nullopt when that offset is 0,
    // which is where an RVA no section maps goes.
    static std::optional<ImportDirectory> at_rva(const ImageFile& image, const SectionTable& table,
                                                 uint32_t import_rva) {
        const uint32_t offset = rva_to_offset(import_rva, table);
        if (offset == 0) return std::nullopt;
        return ImportDirectory(image, table, offset);
    }

    // The descriptors before the first all-zero one. The end of the file reads as zero, so the
    // table always ends, and a descriptor the file holds in part is completed with zeros.
    // std::nullopt when room for them cannot be had.
    std::optional<std::vector<IMAGE_IMPORT_DESCRIPTOR>> descriptors() const;

    // The module name at `Name`.
    NameLine module_name(const IMAGE_IMPORT_DESCRIPTOR& module) const;

    // The lookup list at `OriginalFirstThunk`, up to its zero entry or the end of the file.
    // The lists read through this directory may together take no more room than the whole
    // file: lists that overlap only repeat its words. std::nullopt when this list brings the
    // total above the file's size, or when room for it cannot be had.
    std::optional<std::vector<IMAGE_THUNK_DATA32>> lookup_list(
        const IMAGE_IMPORT_DESCRIPTOR& module);

    // The hint/name record an entry points at; every entry is taken as an RVA, an ordinal
    // import's top bit included. Past the end of the file: hint 0 and an empty name.
    HintName hint_name(IMAGE_THUNK_DATA32 entry) const;

private:
    const ImageFile& image_;
    const SectionTable& table_;
    uint64_t table_offset_;
    uint64_t listed_entries_ = 0;  // entries of the lookup lists read so far
};

}  // namespace vorn
