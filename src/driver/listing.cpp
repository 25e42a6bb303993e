// The code listing: one line per instruction, "address\tbytes :\t\t\ttext".
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "decoder.hpp"
#include "run.hpp"

namespace vorn {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// "%X\t" of the address.
char* put_address(char* out, uint32_t v) {
    char digits[8];
    int n = 0;
    do {
        digits[n++] = kHex[v & 0xF];
        v >>= 4;
    } while (v != 0);
    while (n > 0) *out++ = digits[--n];
    *out++ = '\t';
    return out;
}

}  // namespace

void list_code(Output& out, Output& err, const ImageFile& image, const IMAGE_SECTION_HEADER& section,
               uint32_t base) {
    // The buffer holds what the file really supplies of the section's raw data, then zeros:
    // a SizeOfRawData of FFFFFFFF in a small file does not ask for 4 GiB.
    const uint64_t available = image.available(section.PointerToRawData, section.SizeOfRawData);
    std::unique_ptr<uint8_t[]> code;
    try {
        code.reset(new uint8_t[available + kCodePadding]);
    } catch (const std::bad_alloc&) {
        fatal(err, "Memory allocation error !\n", -1);
    }
    const std::size_t got =
        image.read_at(section.PointerToRawData, code.get(), static_cast<std::size_t>(available));
    // The spare area is zero, whatever follows the section's data in the file.
    std::memset(code.get() + available, 0, kCodePadding);

    const uint32_t limit =
        static_cast<uint32_t>(std::min<uint64_t>(section.Misc.VirtualSize, got));
    InstructionInfo info;
    char text[kLineCapacity];
    uint64_t offset = 0;
    while (offset < limit) {
        const uint32_t address = base + static_cast<uint32_t>(offset);
        const uint8_t* start = code.get() + offset;
        const uint8_t* next = decode_instruction(address, start, info, text);
        // Address, up to 15 bytes of three characters, the separator, the text, the newline.
        char* line = out.reserve(16 + 3 * kMaxInstructionLength + 4 + kLineCapacity);
        line = put_address(line, address);
        for (const uint8_t* b = start; b < next; ++b) {
            line[0] = kHex[*b >> 4];
            line[1] = kHex[*b & 0xF];
            line[2] = ' ';
            line += 3;
        }
        std::memcpy(line, ":\t\t\t", 4);
        line += 4;
        const std::size_t n = std::strlen(text);
        std::memcpy(line, text, n);
        line[n] = '\n';
        out.commit(line + n + 1);
        offset = static_cast<uint64_t>(next - code.get());
    }
}

}  // namespace vorn
