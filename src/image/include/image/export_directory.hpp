// The export directory as the file lays it out: the 40-byte directory and its three arrays.
// Nothing here prints: an array whose room cannot be had comes back empty-handed (std::nullopt)
// and the caller decides what that ends.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "image/image_file.hpp"
#include "image/pe_records.hpp"
#include "image/readers.hpp"
#include "image/rva.hpp"

namespace vorn {

// The directory at the file offset of `export_rva`. An RVA that no section maps gives offset 0:
// the directory is then read from the file start.
IMAGE_EXPORT_DIRECTORY read_export_directory(const ImageFile& image, uint32_t export_rva,
                                             const SectionTable& table);

// The name of the module at the directory's `Name`, read where the section table maps it.
NameLine export_module_name(const ImageFile& image, const IMAGE_EXPORT_DIRECTORY& directory,
                            const SectionTable& table);

// One export array of `count` little-endian entries at a file offset. Only the part that the
// file supplies is held; entries past the end of the file read as zero.
template <typename Entry>
class FileArray {
public:
    FileArray(const ImageFile& image, uint64_t offset, uint64_t count) {
        const uint64_t held = image.available(offset, count * sizeof(Entry));
        entries_.resize(static_cast<std::size_t>((held + sizeof(Entry) - 1) / sizeof(Entry)));
        if (!entries_.empty())
            image.read_at(offset, entries_.data(), entries_.size() * sizeof(Entry));
    }
    Entry operator[](uint64_t index) const {
        // Below size(), so the index fits a size_t also where that has 32 bits (wasm32).
        return index < entries_.size() ? entries_[static_cast<std::size_t>(index)] : 0;
    }

private:
    std::vector<Entry> entries_;
};

// The function, name-ordinal and name arrays of one directory.
class ExportArrays {
public:
    // A count from the directory asks for at most the whole file per array: an array larger than
    // the file cannot be backed by it. std::nullopt when it is, or when room cannot be had.
    static std::optional<ExportArrays> read(const ImageFile& image,
                                            const IMAGE_EXPORT_DIRECTORY& directory,
                                            const SectionTable& table);

    // The function RVA at `index`; 0 for an index past the function array, since nothing
    // outside it is read.
    uint32_t function(uint32_t index) const {
        return index < function_count_ ? functions_[index] : 0;
    }
    // The i-th name-ordinal entry: an index into the function array.
    uint16_t name_ordinal(uint32_t i) const { return name_ordinals_[i]; }
    // The i-th exported name, read where the section table maps its RVA.
    NameLine name(uint32_t i) const {
        return read_name_line(*image_, rva_to_offset(names_[i], *table_));
    }

private:
    ExportArrays(const ImageFile& image, const SectionTable& table, FileArray<uint32_t> functions,
                 FileArray<uint16_t> name_ordinals, FileArray<uint32_t> names,
                 uint32_t function_count)
        : image_(&image),
          table_(&table),
          functions_(std::move(functions)),
          name_ordinals_(std::move(name_ordinals)),
          names_(std::move(names)),
          function_count_(function_count) {}

    const ImageFile* image_;
    const SectionTable* table_;

    FileArray<uint32_t> functions_;
    FileArray<uint16_t> name_ordinals_;
    FileArray<uint32_t> names_;
    uint32_t function_count_;
};

}  // namespace vorn
