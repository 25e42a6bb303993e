// Lays out import and export tables inside one section's data for the ImageBuilder: fields in,
// bytes out. Every piece is appended at the next 4-byte boundary and its RVA handed back, so a
// test can point any field anywhere, or patch a field after the layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/pe_records.hpp"
#include "image_builder.hpp"

namespace vorn::test {

// The data of one section under construction, starting at RVA `base`.
class SectionData {
public:
    explicit SectionData(uint32_t base) : base_(base) {}

    uint32_t base() const { return base_; }
    uint32_t end_rva() const { return base_ + static_cast<uint32_t>(bytes_.size()); }
    const Bytes& bytes() const { return bytes_; }

    uint32_t append(const Bytes& data) {
        bytes_.resize((bytes_.size() + 3) & ~std::size_t{3});
        const uint32_t rva = end_rva();
        if (!data.empty()) put_bytes(bytes_, bytes_.size(), data);
        return rva;
    }
    // The raw bytes of `s` and a NUL.
    uint32_t append_string(const std::string& s) {
        Bytes data(s.begin(), s.end());
        data.push_back(0);
        return append(data);
    }
    // An IMAGE_IMPORT_BY_NAME record: the 16-bit hint and the name with its NUL.
    uint32_t append_hint_name(uint16_t hint, const std::string& name) {
        Bytes data{static_cast<uint8_t>(hint & 0xFF), static_cast<uint8_t>(hint >> 8)};
        data.insert(data.end(), name.begin(), name.end());
        data.push_back(0);
        return append(data);
    }
    uint32_t append_u32s(const std::vector<uint32_t>& values) {
        Bytes data;
        for (uint32_t v : values) put_u32(data, data.size(), v);
        return append(data);
    }
    uint32_t append_u16s(const std::vector<uint16_t>& values) {
        Bytes data;
        for (uint16_t v : values) put_u16(data, data.size(), v);
        return append(data);
    }
    template <typename Record>
    uint32_t append_record(const Record& r) {
        Bytes data(sizeof r);
        std::memcpy(data.data(), &r, sizeof r);
        return append(data);
    }
    template <typename Record>
    void put_record_at(uint32_t rva, const Record& r) {
        put_record(bytes_, rva - base_, r);
    }
    void put_u32_at(uint32_t rva, uint32_t v) { put_u32(bytes_, rva - base_, v); }

private:
    uint32_t base_;
    Bytes bytes_;
};

// A table of one section at RVA 1000 whose data is the file from offset 200 on, for reader tests
// that place their bytes by hand at offset_in_section_at_1000(rva).
inline std::vector<IMAGE_SECTION_HEADER> one_section_at_1000() {
    IMAGE_SECTION_HEADER s{};
    s.VirtualAddress = 0x1000;
    s.PointerToRawData = 0x200;
    return {s};
}
constexpr uint32_t offset_in_section_at_1000(uint32_t rva) { return rva - 0x1000 + 0x200; }

// One lookup entry: a hint/name record, or (when `raw` is nonzero) a raw entry value such as
// an ordinal import 80000010, written as it is.
struct ImportFunction {
    uint16_t hint = 0;
    std::string name;
    uint32_t raw = 0;
};

struct ImportModule {
    std::string name;
    std::vector<ImportFunction> functions;
    uint32_t TimeDateStamp = 0;
    uint32_t ForwarderChain = 0;
    bool without_lookup_list = false;  // OriginalFirstThunk 0; the address list is still laid out
};

// Descriptors (with their all-zero terminator) first, then per module its lookup list, its
// address list (a copy), the hint/name records and the module name. Returns the table's RVA;
// `descriptors` receives what was written, for tests that print the expected fields.
inline uint32_t lay_out_imports(SectionData& data, const std::vector<ImportModule>& modules,
                                std::vector<IMAGE_IMPORT_DESCRIPTOR>* descriptors = nullptr) {
    const uint32_t table =
        data.append(Bytes((modules.size() + 1) * sizeof(IMAGE_IMPORT_DESCRIPTOR), 0));
    std::vector<IMAGE_IMPORT_DESCRIPTOR> written;
    for (std::size_t m = 0; m < modules.size(); ++m) {
        const ImportModule& module = modules[m];
        std::vector<uint32_t> entries;
        for (const ImportFunction& f : module.functions) {
            entries.push_back(f.raw != 0 ? f.raw : data.append_hint_name(f.hint, f.name));
        }
        entries.push_back(0);
        IMAGE_IMPORT_DESCRIPTOR d{};
        d.OriginalFirstThunk = module.without_lookup_list ? 0 : data.append_u32s(entries);
        d.TimeDateStamp = module.TimeDateStamp;
        d.ForwarderChain = module.ForwarderChain;
        d.FirstThunk = data.append_u32s(entries);
        d.Name = data.append_string(module.name);
        data.put_record_at(table + static_cast<uint32_t>(m * sizeof d), d);
        written.push_back(d);
    }
    if (descriptors != nullptr) *descriptors = written;
    return table;
}

struct ExportName {
    std::string name;
    uint16_t index;  // into the function array
};

struct ExportTable {
    std::string module_name;
    std::vector<uint32_t> functions;  // function RVAs
    std::vector<ExportName> names;
    uint32_t Base = 1;
    uint32_t Characteristics = 0;
    uint32_t TimeDateStamp = 0;
    uint16_t MajorVersion = 0;
    uint16_t MinorVersion = 0;
};

// Lays out the module name, the three arrays and the exported names, and returns the
// directory that points to them. The test may adjust it before `data.append_record(directory)`.
inline IMAGE_EXPORT_DIRECTORY lay_out_exports(SectionData& data, const ExportTable& table) {
    IMAGE_EXPORT_DIRECTORY d{};
    d.Characteristics = table.Characteristics;
    d.TimeDateStamp = table.TimeDateStamp;
    d.MajorVersion = table.MajorVersion;
    d.MinorVersion = table.MinorVersion;
    d.Base = table.Base;
    d.Name = data.append_string(table.module_name);
    d.NumberOfFunctions = static_cast<uint32_t>(table.functions.size());
    d.NumberOfNames = static_cast<uint32_t>(table.names.size());
    d.AddressOfFunctions = data.append_u32s(table.functions);
    std::vector<uint32_t> name_rvas;
    std::vector<uint16_t> indices;
    for (const ExportName& n : table.names) {
        name_rvas.push_back(data.append_string(n.name));
        indices.push_back(n.index);
    }
    d.AddressOfNames = data.append_u32s(name_rvas);
    d.AddressOfNameOrdinals = data.append_u16s(indices);
    return d;
}

// An image whose lookup lists overlap: `descriptors` modules named M.dll whose lists start one
// word apart in one run of `words` entries, all the RVA of one hint/name record (hint 1, "f"),
// so each list runs on to the end of the run. With `terminated` a zero word ends the run, else
// the end of the file does. .text at 1000 holds one retn.
struct OverlappingImports {
    ImageBuilder builder;
    uint32_t table_rva = 0;
    uint32_t run_rva = 0;
    uint32_t hint_name_rva = 0;
    Bytes file;
};

inline OverlappingImports overlapping_imports(std::size_t words, std::size_t descriptors,
                                              bool terminated) {
    OverlappingImports image;
    image.builder.add_section(".text", 0x1000, 0x200, {0xC3});
    SectionData idata(0x2000);
    image.hint_name_rva = idata.append_hint_name(1, "f");
    const uint32_t module = idata.append_string("M.dll");
    image.table_rva = idata.append(Bytes((descriptors + 1) * sizeof(IMAGE_IMPORT_DESCRIPTOR), 0));
    image.run_rva = idata.append_u32s(std::vector<uint32_t>(words, image.hint_name_rva));
    if (terminated) idata.append_u32s({0});
    for (std::size_t i = 0; i < descriptors; ++i) {
        IMAGE_IMPORT_DESCRIPTOR d{};
        d.OriginalFirstThunk = d.FirstThunk = image.run_rva + static_cast<uint32_t>(4 * i);
        d.Name = module;
        idata.put_record_at(image.table_rva + static_cast<uint32_t>(i * sizeof d), d);
    }
    image.builder.add_section(".idata", 0x2000, 0x400, idata.bytes());
    image.builder.optional().DataDirectory[1].VirtualAddress = image.table_rva;
    image.file = image.builder.build();
    return image;
}

}  // namespace vorn::test
