#include "image/import_directory.hpp"

#include <cstring>
#include <new>

namespace vorn {
namespace {

// Reads records one after another from `offset` up to the first all-zero one. The end of the
// file reads as zero, so the run always ends, and only records really read are kept: no count
// from the file sizes an allocation.
template <typename Record>
std::optional<std::vector<Record>> read_until_zero(const ImageFile& image, uint64_t offset) {
    constexpr std::size_t kChunk = 256;
    static const unsigned char kZero[sizeof(Record)] = {};
    try {
        std::vector<Record> records;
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
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::vector<IMAGE_IMPORT_DESCRIPTOR>> ImportDirectory::descriptors() const {
    return read_until_zero<IMAGE_IMPORT_DESCRIPTOR>(image_, table_offset_);
}

NameLine ImportDirectory::module_name(const IMAGE_IMPORT_DESCRIPTOR& module) const {
    return read_name_line(image_, rva_to_offset(module.Name, table_));
}

std::optional<std::vector<IMAGE_THUNK_DATA32>> ImportDirectory::lookup_list(
    const IMAGE_IMPORT_DESCRIPTOR& module) {
    std::optional<std::vector<IMAGE_THUNK_DATA32>> entries = read_until_zero<IMAGE_THUNK_DATA32>(
        image_, rva_to_offset(module.OriginalFirstThunk, table_));
    if (!entries) return std::nullopt;
    // A file of N bytes holds at most N/4 distinct entries, so lists that together ask for more
    // than the whole file only repeat it. That room is taken as room that cannot be had, as for
    // export arrays larger than the file.
    listed_entries_ += entries->size();
    if (!image_.holds(listed_entries_ * sizeof(IMAGE_THUNK_DATA32))) return std::nullopt;
    return entries;
}

HintName ImportDirectory::hint_name(IMAGE_THUNK_DATA32 entry) const {
    const uint64_t at = rva_to_offset(entry.AddressOfData, table_);
    unsigned char hint[2];
    image_.read_at(at, hint, sizeof hint);
    return {static_cast<uint16_t>(hint[0] | hint[1] << 8), read_name_line(image_, at + 2)};
}

}  // namespace vorn
