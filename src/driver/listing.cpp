// The code listing: one line per instruction, "address\tbytes :\t\t\ttext".
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "decode_context.hpp"
#include "decoder.hpp"
#include "run.hpp"

namespace vorn {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// "%X%X " of every byte value, padded to four characters so that one fixed-size copy writes it;
// the pad is overwritten by what follows.
struct ByteColumn {
    char cells[256][4];
    constexpr ByteColumn() : cells{} {
        for (unsigned b = 0; b < 256; ++b) {
            cells[b][0] = kHex[b >> 4];
            cells[b][1] = kHex[b & 0xF];
            cells[b][2] = ' ';
            cells[b][3] = ' ';
        }
    }
};
constexpr ByteColumn kByteColumn;

// "%X%X" of every byte value as a little-endian 16-bit word: high digit in the low byte.
struct HexPairs {
    uint16_t pairs[256];
    constexpr HexPairs() : pairs{} {
        for (unsigned b = 0; b < 256; ++b) {
            pairs[b] = static_cast<uint16_t>(kHex[b >> 4] | kHex[b & 0xF] << 8);
        }
    }
};
constexpr HexPairs kHexPairs;

// "%X\t" of the address: upper case, no leading zeros. `out` needs nine bytes of room.
char* put_address(char* out, uint32_t v) {
    const int digits = v == 0 ? 1 : (35 - std::countl_zero(v)) / 4;
    if constexpr (std::endian::native == std::endian::little) {
        // All eight digits in one word, the first in its lowest byte; the leading zeros are
        // shifted out and the word is stored at once.
        uint64_t word = uint64_t{kHexPairs.pairs[v >> 24]} |
                        uint64_t{kHexPairs.pairs[(v >> 16) & 0xFF]} << 16 |
                        uint64_t{kHexPairs.pairs[(v >> 8) & 0xFF]} << 32 |
                        uint64_t{kHexPairs.pairs[v & 0xFF]} << 48;
        word >>= 8 * (8 - digits);
        std::memcpy(out, &word, 8);
    } else {
        for (int i = digits - 1; i >= 0; --i) {
            out[i] = kHex[v & 0xF];
            v >>= 4;
        }
    }
    out[digits] = '\t';
    return out + digits + 1;
}

// The longest line: eight address digits and a tab, fifteen bytes of three characters, the
// separator, the decoder's text and the newline; the byte cells write one pad byte beyond.
constexpr std::size_t kLongestLine = 9 + 3 * kMaxInstructionLength + 1 + 4 + kComposeRoom + 1;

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
    Decode d(info, Decode::Reused{});
    const uint8_t* const first = code.get();
    const uint8_t* const end = first + limit;
    // "address\tbytes :\t\t\ttext\n", composed in place in the output buffer.
    for (const uint8_t* start = first; start < end;) {
        const uint32_t address = base + static_cast<uint32_t>(start - first);
        d.reset(start);
        const uint8_t* next = decode_slots(d, address);
        char* line = put_address(out.reserve(kLongestLine), address);
        for (const uint8_t* b = start; b < next; ++b) {
            std::memcpy(line, kByteColumn.cells[*b], 4);
            line += 3;
        }
        std::memcpy(line, ":\t\t\t", 4);
        line = compose_line(d, line + 4);
        *line++ = '\n';
        out.commit(line);
        start = next;
    }
}

}  // namespace vorn
