/*
 * Maps the RVAs of an export directory to file offsets through the section table and reads the
 * directory, module name and arrays there; a count too large for the file and a failed allocation
 * give the same empty result.
 */
#include "image/export_directory.hpp"

#include <cstring>
#include <new>

namespace vorn {
IMAGE_EXPORT_DIRECTORY read_export_directory(const ImageFile& image, uint32_t export_rva,
                                             const SectionTable& table) {
    unsigned char raw[sizeof(IMAGE_EXPORT_DIRECTORY)];
    // Bytes past the end of the file come back as zero, so a truncated directory has zero in its
    // missing fields.
    image.read_at(rva_to_offset(export_rva, table), raw, sizeof raw);
    IMAGE_EXPORT_DIRECTORY directory;
    std::memcpy(&directory, raw, sizeof raw);
    return directory;
}

NameLine export_module_name(const ImageFile& image, const IMAGE_EXPORT_DIRECTORY& directory,
                            const SectionTable& table) {
    return read_name_line(image, rva_to_offset(directory.Name, table));
}

// The result keeps pointers to `image` and `table`, so both must outlive it.
std::optional<ExportArrays> ExportArrays::read(const ImageFile& image,
                                               const IMAGE_EXPORT_DIRECTORY& d,
                                               const SectionTable& table) {
    // Widened before multiplying: with a 32-bit size_t, 0x40000001 entries of 4 bytes would wrap
    // to 4. Offsets play no part here; FileArray shortens an array that runs past the end.
    if (!image.holds(uint64_t{d.NumberOfFunctions} * sizeof(uint32_t)) ||
        !image.holds(uint64_t{d.NumberOfNames} * sizeof(uint16_t)) ||
        !image.holds(uint64_t{d.NumberOfNames} * sizeof(uint32_t))) {
        return std::nullopt;
    }
    try {
        FileArray<uint32_t> functions(
            image, rva_to_offset(d.AddressOfFunctions, table), d.NumberOfFunctions);
        FileArray<uint16_t> name_ordinals(
            image, rva_to_offset(d.AddressOfNameOrdinals, table), d.NumberOfNames);
        FileArray<uint32_t> names(image, rva_to_offset(d.AddressOfNames, table), d.NumberOfNames);
        return ExportArrays(image,
                            table,
                            std::move(functions),
                            std::move(name_ordinals),
                            std::move(names),
                            d.NumberOfFunctions);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace vorn
