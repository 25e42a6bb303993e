/*
 * Packs what a report shows into a string of tagged binary records, and reads such a string back.
 * Each writer first asks room() for the size of its whole record, then appends a tag letter, the
 * numbers with their lowest byte first, and names behind a length byte. Once room() refuses, later
 * records are dropped too, so the string holds whole records only. FactsReader::next() takes one
 * record per call by width tables, which must match the writers field for field.
 */
#include "report/facts.hpp"

#include <cstring>
#include <new>

namespace vorn {
namespace {

// The largest length that the single byte in front of a name can hold.
constexpr std::size_t kNameMax = 255;

std::size_t name_size(const char* text) { return strnlen(text, kNameMax); }

// `size` is at most 4, or the shift would leave the 32 bits. Bytes 34 12 (hex) give 0x1234.
uint32_t read_u(std::string_view bytes, std::size_t size) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < size; ++i) {
        v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    }
    return v;
}

}  // namespace

bool ReportFacts::room(std::size_t size) {
    if (cut_) return false;
    // The extra 1 keeps a byte free for the closing C, so a cut string still fits in kMaxBytes.
    if (bytes_.size() + size + 1 > kMaxBytes) {
        cut_ = true;
        bytes_ += 'C';
        return false;
    }
    try {
        bytes_.reserve(bytes_.size() + size);
    } catch (const std::bad_alloc&) {
        // The facts give way: the report itself must not meet this failure.
        cut_ = true;
        // Marks the cut only in spare capacity, since growing would need the memory just refused.
        if (bytes_.size() < bytes_.capacity()) bytes_ += 'C';
        return false;
    }
    return true;
}

void ReportFacts::u16(uint16_t v) {
    u8(static_cast<unsigned char>(v));
    u8(static_cast<unsigned char>(v >> 8));
}

void ReportFacts::u32(uint32_t v) {
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v >> 16));
}

void ReportFacts::name(const char* text) {
    const std::size_t size = name_size(text);
    u8(static_cast<unsigned char>(size));
    bytes_.append(text, size);
}

void ReportFacts::headers(const IMAGE_NT_HEADERS32& nt) {
    // One byte of tag, six 2-byte and five 4-byte numbers: 1 + 12 + 20 = 33. A field added here
    // changes this sum and kH.
    if (!room(33)) return;
    const IMAGE_FILE_HEADER& f = nt.FileHeader;
    const IMAGE_OPTIONAL_HEADER32& o = nt.OptionalHeader;
    u8('H');
    u16(f.Machine);
    u16(f.NumberOfSections);
    u32(f.TimeDateStamp);
    u16(f.Characteristics);
    u16(o.Magic);
    u32(o.AddressOfEntryPoint);
    u32(o.ImageBase);
    u16(o.Subsystem);
    u16(o.DllCharacteristics);
    u32(o.SizeOfImage);
    u32(o.CheckSum);
}

void ReportFacts::section(const IMAGE_SECTION_HEADER& s) {
    if (!room(29)) return;
    u8('S');
    // All eight bytes go in without a length byte; the reader cuts them at the first NUL.
    bytes_.append(reinterpret_cast<const char*>(s.Name), IMAGE_SIZEOF_SHORT_NAME);
    u32(s.Misc.VirtualSize);
    u32(s.VirtualAddress);
    u32(s.SizeOfRawData);
    u32(s.PointerToRawData);
    u32(s.Characteristics);
}

void ReportFacts::module(const IMAGE_IMPORT_DESCRIPTOR& d, const char* text) {
    // 18 is the tag, the length byte and four 4-byte numbers. name_size() caps the text here
    // exactly as name() does.
    if (!room(18 + name_size(text))) return;
    u8('M');
    name(text);
    u32(d.TimeDateStamp);
    u32(d.OriginalFirstThunk);
    u32(d.ForwarderChain);
    u32(d.FirstThunk);
}

void ReportFacts::import(uint16_t hint, uint32_t entry, const char* text) {
    if (!room(8 + name_size(text))) return;
    u8('I');
    u16(hint);
    u32(entry);
    name(text);
}

void ReportFacts::imports_done() {
    // Cannot follow a cut, because room() then refuses it.
    if (room(1)) u8('F');
}

void ReportFacts::export_directory(const IMAGE_EXPORT_DIRECTORY& d, const char* text) {
    if (!room(18 + name_size(text))) return;
    u8('X');
    name(text);
    u32(d.Base);
    u32(d.NumberOfFunctions);
    u32(d.NumberOfNames);
    u32(d.TimeDateStamp);
}

void ReportFacts::export_name(uint32_t ordinal, uint32_t rva, const char* text) {
    if (!room(10 + name_size(text))) return;
    u8('E');
    u32(ordinal);
    u32(rva);
    name(text);
}

bool FactsReader::take(std::size_t size, std::string_view& part) {
    if (rest_.size() < size) return false;
    part = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return true;
}

// False at the end, on a record broken off midway and on an unknown tag, whose length cannot be
// told. Names are views into the bytes being read, and fields that a record lacks keep their
// earlier contents.
bool FactsReader::next(FactRecord& r) {
    std::string_view part;
    if (!take(1, part)) return false;
    r.tag = part[0];
    // The widths of the numbers of each record, after its tag; 0 stands for its name.
    static constexpr unsigned char kH[] = {2, 2, 4, 2, 2, 4, 4, 2, 2, 4, 4};
    static constexpr unsigned char kS[] = {4, 4, 4, 4, 4};
    static constexpr unsigned char kM[] = {0, 4, 4, 4, 4};
    static constexpr unsigned char kI[] = {2, 4, 0};
    static constexpr unsigned char kX[] = {0, 4, 4, 4, 4};
    static constexpr unsigned char kE[] = {4, 4, 0};
    std::basic_string_view<unsigned char> widths;
    switch (r.tag) {
        case 'H': widths = {kH, sizeof kH}; break;
        case 'S':
            if (!take(IMAGE_SIZEOF_SHORT_NAME, part)) return false;
            r.name = part.substr(0, part.find('\0'));
            widths = {kS, sizeof kS};
            break;
        case 'M': widths = {kM, sizeof kM}; break;
        case 'I': widths = {kI, sizeof kI}; break;
        case 'X': widths = {kX, sizeof kX}; break;
        case 'E': widths = {kE, sizeof kE}; break;
        case 'F':
        case 'C': return true;
        default: return false;
    }
    std::size_t n = 0;
    for (const unsigned char width : widths) {
        if (width == 0) {
            if (!take(1, part)) return false;
            const auto size = static_cast<unsigned char>(part[0]);
            if (!take(size, r.name)) return false;
            continue;
        }
        if (!take(width, part)) return false;
        r.values[n++] = read_u(part, width);
    }
    return true;
}

}  // namespace vorn
