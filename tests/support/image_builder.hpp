// Builds PE32 test images from fields: records in, file bytes out.
// Defaults give a minimal valid image; tests change only the fields they are about.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "image/pe_records.hpp"

namespace vorn::test {

using Bytes = std::vector<uint8_t>;

inline void put_u16(Bytes& b, std::size_t at, uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = static_cast<uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put_u32(Bytes& b, std::size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_bytes(Bytes& b, std::size_t at, const Bytes& data) {
    if (b.size() < at + data.size()) b.resize(at + data.size());
    std::memcpy(b.data() + at, data.data(), data.size());
}
inline void put_string(Bytes& b, std::size_t at, const std::string& s) {  // with its NUL
    put_bytes(b, at, Bytes(s.begin(), s.end()));
    put_bytes(b, at + s.size(), Bytes{0});
}
template <typename Record>
void put_record(Bytes& b, std::size_t at, const Record& r) {
    Bytes raw(sizeof r);
    std::memcpy(raw.data(), &r, sizeof r);
    put_bytes(b, at, raw);
}

class ImageBuilder {
public:
    IMAGE_DOS_HEADER dos{};
    IMAGE_NT_HEADERS32 nt{};
    std::vector<IMAGE_SECTION_HEADER> sections;
    // When set, replaces the count of `sections` in NumberOfSections.
    bool keep_section_count = false;

    ImageBuilder() {
        dos.e_magic = IMAGE_DOS_SIGNATURE;
        dos.e_lfanew = 0x80;
        nt.Signature = IMAGE_NT_SIGNATURE;
        nt.FileHeader.Machine = 0x014C;
        nt.FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER32);
        nt.FileHeader.Characteristics = 0x010F;
        IMAGE_OPTIONAL_HEADER32& o = nt.OptionalHeader;
        o.Magic = 0x010B;
        o.ImageBase = 0x00400000;
        o.SectionAlignment = 0x1000;
        o.FileAlignment = 0x200;
        o.Subsystem = 3;
        o.NumberOfRvaAndSizes = 16;
    }

    IMAGE_OPTIONAL_HEADER32& optional() { return nt.OptionalHeader; }

    // A section whose raw data is `data`, placed at `raw_offset` in the file.
    IMAGE_SECTION_HEADER& add_section(const std::string& name, uint32_t rva, uint32_t raw_offset,
                                      const Bytes& data, uint32_t virtual_size = 0) {
        IMAGE_SECTION_HEADER s{};
        std::memcpy(s.Name, name.data(), std::min<std::size_t>(name.size(), 8));
        s.Misc.VirtualSize = virtual_size != 0 ? virtual_size : static_cast<uint32_t>(data.size());
        s.VirtualAddress = rva;
        s.SizeOfRawData = static_cast<uint32_t>(data.size());
        s.PointerToRawData = raw_offset;
        s.Characteristics = 0x60000020;
        sections.push_back(s);
        place(raw_offset, data);
        return sections.back();
    }

    // Bytes at an absolute file offset, written after the headers.
    void place(std::size_t offset, const Bytes& data) { blobs_[offset] = data; }

    std::size_t section_table_offset() const { return dos.e_lfanew + sizeof(IMAGE_NT_HEADERS32); }

    Bytes build() const {
        IMAGE_NT_HEADERS32 headers = nt;
        if (!keep_section_count)
            headers.FileHeader.NumberOfSections = static_cast<uint16_t>(sections.size());
        Bytes b;
        put_record(b, 0, dos);
        put_record(b, dos.e_lfanew, headers);
        std::size_t at = section_table_offset();
        for (const IMAGE_SECTION_HEADER& s : sections) {
            put_record(b, at, s);
            at += sizeof s;
        }
        for (const auto& [offset, data] : blobs_) put_bytes(b, offset, data);
        return b;
    }

private:
    std::map<std::size_t, Bytes> blobs_;
};

// Bytes from a hex string such as "55 8B EC".
Bytes hex_bytes(const std::string& hex);

}  // namespace vorn::test
