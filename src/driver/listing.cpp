// The code listing: one line per instruction, "address\tbytes :\t\t\ttext".
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "decoder/decoder.hpp"
#include "driver/line_cache.hpp"
#include "driver/run.hpp"

namespace vorn {
namespace {

// "%X%X " of every byte value, padded to four characters so that one fixed-size copy writes it;
// the pad is overwritten by what follows.
struct ByteColumn {
    char cells[256][4];
    constexpr ByteColumn() : cells{} {
        for (unsigned b = 0; b < 256; ++b) {
            cells[b][0] = kHexDigits[b >> 4];
            cells[b][1] = kHexDigits[b & 0xF];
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
            pairs[b] = static_cast<uint16_t>(kHexDigits[b >> 4] | kHexDigits[b & 0xF] << 8);
        }
    }
};
constexpr HexPairs kHexPairs;

// "%X\t" of the addresses of a listing. They rise by a few bytes a line, so the digits above the
// lowest byte change once in 256 bytes of code: they are made then and kept as a word, and a
// line adds only the two digits of its lowest byte. That holds while the address has digits
// above its lowest byte; below 100 hex the digit count depends on the lowest byte, and every
// address is made whole. The word is stored as a little-endian machine stores it, the only
// kind vorn builds for (pe_records.hpp asserts it).
class AddressColumn {
public:
    // `out` needs nine bytes of room.
    char* put(char* out, uint32_t v) {
        if ((v >> 8) != high_) make_high(v);
        // The kept digits, the first in the word's lowest byte, and the lowest byte's two; the
        // leading zeros are shifted out and the word is stored at once.
        const uint64_t word = (high_word_ | uint64_t{kHexPairs.pairs[v & 0xFF]} << 48) >> shift_;
        std::memcpy(out, &word, 8);
        out[digits_] = '\t';
        return out + digits_ + 1;
    }

private:
    static constexpr uint32_t kNone = 0xFFFFFFFF;  // no v >> 8 has this value

    void make_high(uint32_t v) {
        digits_ = v == 0 ? 1 : (35 - std::countl_zero(v)) / 4;
        shift_ = 8 * (8 - digits_);
        high_word_ = uint64_t{kHexPairs.pairs[v >> 24]} |
                     uint64_t{kHexPairs.pairs[(v >> 16) & 0xFF]} << 16 |
                     uint64_t{kHexPairs.pairs[(v >> 8) & 0xFF]} << 32;
        high_ = v >> 8 == 0 ? kNone : v >> 8;
    }

    uint32_t high_ = kNone;  // v >> 8 of the kept digits
    uint64_t high_word_ = 0;
    int shift_ = 0;
    int digits_ = 0;
};

// The longest line: eight address digits and a tab, fifteen bytes of three characters, the
// separator, the decoder's text and the newline; the byte cells write one pad byte beyond.
constexpr std::size_t kLongestLine = 9 + 3 * kMaxInstructionLength + 1 + 4 + kLineCapacity + 1;

// The section's raw data is read in pieces of this size; the last kLookahead bytes of a piece
// that does not end the data are listed from the next piece.
constexpr std::size_t kWindow = std::size_t{1} << 18;
constexpr std::size_t kLookahead = 16;
static_assert(kLookahead >= kMaxInstructionLength && kLookahead >= 8 && kWindow > kLookahead);

// What the listing carries from one instruction to the next, and from piece to piece.
struct Listing {
    Listing(Output& output, uint32_t section_base, uint64_t bytes)
        : out(output), base(section_base), cache(bytes) {}

    Output& out;
    uint32_t base;  // virtual address of section offset 0
    InstructionInfo info;
    TextSlots slots{info};
    LineCache cache;
    AddressColumn addresses;
};

struct Listed {
    const uint8_t* next;  // the instruction after the one listed
    char* end;            // of its line
};

// Decodes the instruction at `start` and composes its line after the address at `line`; keeps
// the line in the cache if it may be kept. Out of line, so that the loop over the lines that the
// cache serves keeps its state in registers.
[[gnu::noinline]] Listed list_decoded(Listing& listing, uint32_t address, const uint8_t* start,
                                      char* line) {
    const uint8_t* next = decode_slots(listing.slots, address, start);
    char* const tail = line;
    for (const uint8_t* b = start; b < next; ++b) {
        std::memcpy(line, kByteColumn.cells[*b], 4);
        line += 3;
    }
    // A line in the output buffer carries no NUL: it ends with its newline.
    std::memcpy(line, ":\t\t\t", 4);  // NOLINT(bugprone-not-null-terminated-result)
    line = compose_line(listing.slots, line + 4);
    *line++ = '\n';
    const std::size_t length = static_cast<std::size_t>(next - start);
    const std::size_t size = static_cast<std::size_t>(line - tail);
    if (LineCache::keepable(length, size, listing.slots)) {
        listing.cache.keep(start, length, tail, size);
    }
    return {next, line};
}

// Lists the instructions that start before section offset `stop`, from `first`, which holds
// the data from section offset `at` and is padded: the eight bytes of a key can be read at any
// instruction. Each line, "address\tbytes :\t\t\ttext\n", is composed in place in the output
// buffer. Returns the offset after the last instruction listed.
uint64_t list_piece(Listing& listing, const uint8_t* first, uint64_t at, uint64_t stop) {
    static_assert(kCodePadding >= 8);
    static_assert(9 + LineCache::kTailRoom <= kLongestLine);
    Output& out = listing.out;
    // Kept in locals across the loop: stores through the output's char pointers could alias
    // the members.
    const LineCache::Table cache = listing.cache.table();
    AddressColumn addresses = listing.addresses;
    char* line = out.reserve(kLongestLine);
    const char* limit = out.limit();
    const uint8_t* start = first;
    const uint8_t* const end = first + (stop - at);
    const uint32_t base = listing.base + static_cast<uint32_t>(at);
    while (start < end) {
        if (static_cast<std::size_t>(limit - line) < kLongestLine) {
            out.commit(line);
            line = out.reserve(kLongestLine);
            limit = out.limit();
        }
        const uint32_t address = base + static_cast<uint32_t>(start - first);
        line = addresses.put(line, address);
        const std::size_t entry = cache.entry(start);
        const LineCache::Shape shape = cache.shape(entry);
        if (cache.holds(entry, shape, start)) {
            std::memcpy(line, cache.tail(entry), LineCache::kTailRoom);
            line += shape.size;
            start += shape.length;
            continue;
        }
        const Listed listed = list_decoded(listing, address, start, line);
        start = listed.next;
        line = listed.end;
    }
    out.commit(line);
    listing.addresses = addresses;
    return at + static_cast<uint64_t>(start - first);
}

}  // namespace

void list_code(Output& out, Output& err, const ImageFile& image,
               const IMAGE_SECTION_HEADER& section, uint32_t base) {
    // The section's raw data passes through a window of at most kWindow bytes plus the zero
    // padding, read once piece by piece, so memory stays small whatever the section's size.
    // Only what the file really supplies is read: a SizeOfRawData of FFFFFFFF in a small file
    // asks for nothing more.
    const uint64_t available = image.available(section.PointerToRawData, section.SizeOfRawData);
    const std::size_t window = static_cast<std::size_t>(std::min<uint64_t>(available, kWindow));
    std::unique_ptr<uint8_t[]> code;
    try {
        code.reset(new uint8_t[window + kCodePadding]);
    } catch (const std::bad_alloc&) {
        fatal(err, "Memory allocation error !\n", -1);
    }

    Listing listing{out, base, std::min<uint64_t>(section.Misc.VirtualSize, available)};
    // Each piece starts at the next instruction. An instruction is listed from a piece only if
    // all it may read (kMaxInstructionLength bytes, the key's eight) lies in the piece, or the
    // piece ends the data: then the padding behind it is zero, as behind the whole section.
    // The listing limit is the smaller of VirtualSize and what was read.
    uint64_t offset = 0;
    uint64_t limit = section.Misc.VirtualSize;
    while (offset < limit) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<uint64_t>(window, available - offset));
        const std::size_t got = image.read_at(section.PointerToRawData + offset, code.get(), want);
        std::memset(code.get() + got, 0, window + kCodePadding - got);
        const bool last = got < want || offset + got == available;
        if (last) limit = std::min<uint64_t>(limit, offset + got);
        const uint64_t stop = last ? limit : std::min<uint64_t>(limit, offset + got - kLookahead);
        offset = list_piece(listing, code.get(), offset, stop);
        if (last) break;
    }
}

}  // namespace vorn
