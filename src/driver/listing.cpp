// The code listing: one line per instruction, "address\tbytes :\t\t\ttext".
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "decoder/decoder.hpp"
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
            out[i] = kHexDigits[v & 0xF];
            v >>= 4;
        }
    }
    out[digits] = '\t';
    return out + digits + 1;
}

// The longest line: eight address digits and a tab, fifteen bytes of three characters, the
// separator, the decoder's text and the newline; the byte cells write one pad byte beyond.
constexpr std::size_t kLongestLine = 9 + 3 * kMaxInstructionLength + 1 + 4 + kLineCapacity + 1;

// Lines already made, by the instruction's bytes. The line after the address is a function of
// the instruction's bytes alone, unless the instruction is a relative branch (its target is
// shown), and a decode depends on no byte after the instruction: so a line of at most eight
// bytes made once can be copied wherever the same eight bytes start an instruction, and so can
// the line of the instruction after it when both lie within those eight bytes.
// Compiler output repeats itself (frame accesses, prologues, register moves) and most lines
// come from here. Direct-mapped: a new line replaces the one in its entry. The keys are a
// table of their own, small enough to stay in the nearest caches: the next instruction's
// position waits on the lookup, the copy of the text does not.
class LineCache {
public:
    static constexpr std::size_t kTailRoom =
        64;  // bytes, separator, text and newline: 99% of lines

    struct Key {
        uint64_t bytes;   // the eight bytes at the instruction
        uint8_t length;   // of the instruction; 0 marks an empty entry
        uint8_t size;     // of its tail
        uint8_t length2;  // of the instruction after it, when within the eight bytes; else 0
        uint8_t size2;
    };

    // Without the memory for the table the cache has one entry: slower, never wrong.
    LineCache()
        : keys_(new (std::nothrow) Key[kEntries]()), tails_(new (std::nothrow) Tail[kEntries]) {
        if (keys_ && tails_) {
            key_table_ = keys_.get();
            tail_table_ = tails_.get();
            mask_ = kEntries - 1;
        }
    }

    static uint64_t key_at(const uint8_t* p) {
        uint64_t bytes;
        std::memcpy(&bytes, p, 8);
        return bytes;
    }

    // Whether a line may be kept: copies of it are valid wherever its bytes recur.
    static bool keepable(std::size_t length, std::size_t size, const TextSlots& slots) {
        return length <= 8 && size <= kTailRoom && !slots.address_dependent &&
               slots.pseudo_text == nullptr;
    }

    // The entry of `bytes`, or nullptr when it holds another line.
    Key* find(uint64_t bytes) const {
        Key& k = key_table_[index(bytes)];
        return k.length != 0 && k.bytes == bytes ? &k : nullptr;
    }
    // The first line's tail, then at kTailRoom the second's; each readable for kTailRoom bytes.
    const char* tail(const Key* k) const { return tail_table_[k - key_table_].text; }

    // Keeps a keepable line; `tail` must be readable for kTailRoom bytes. Returns its entry.
    Key* keep(uint64_t bytes, std::size_t length, const char* tail, std::size_t size) {
        const std::size_t i = index(bytes);
        key_table_[i] = {bytes, static_cast<uint8_t>(length), static_cast<uint8_t>(size), 0, 0};
        std::memcpy(tail_table_[i].text, tail, kTailRoom);
        return &key_table_[i];
    }

    // Adds the keepable line of the instruction that follows the one of `k`, if `k` still holds
    // `bytes` with a single line and both instructions lie within the eight bytes.
    void pair(Key* k, uint64_t bytes, std::size_t length2, const char* tail2, std::size_t size2) {
        if (k->bytes != bytes || k->length == 0 || k->length2 != 0 || k->length + length2 > 8)
            return;
        k->length2 = static_cast<uint8_t>(length2);
        k->size2 = static_cast<uint8_t>(size2);
        std::memcpy(tail_table_[k - key_table_].text + kTailRoom, tail2, kTailRoom);
    }

private:
    static constexpr int kIndexBits = 13;
    static constexpr std::size_t kEntries = std::size_t{1} << kIndexBits;
    std::size_t index(uint64_t bytes) const {
        return static_cast<std::size_t>((bytes * 0x9E3779B97F4A7C15u) >> (64 - kIndexBits)) & mask_;
    }

    struct alignas(64) Tail {
        char text[2 * kTailRoom];
    };
    std::unique_ptr<Key[]> keys_;
    std::unique_ptr<Tail[]> tails_;
    Key one_key_{};
    Tail one_tail_{};
    Key* key_table_ = &one_key_;
    Tail* tail_table_ = &one_tail_;
    std::size_t mask_ = 0;
};

// The section's raw data is read in pieces of this size; the last kLookahead bytes of a piece
// that does not end the data are listed from the next piece.
constexpr std::size_t kWindow = std::size_t{1} << 18;
constexpr std::size_t kLookahead = 16;
static_assert(kLookahead >= kMaxInstructionLength && kLookahead >= 8 && kWindow > kLookahead);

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

    InstructionInfo info;
    TextSlots slots(info);
    LineCache cache;
    // The single line kept or found for the previous instruction, which the current one may
    // join as its second line.
    LineCache::Key* previous = nullptr;
    uint64_t previous_key = 0;
    // "address\tbytes :\t\t\ttext\n", composed in place in the output buffer, for the
    // instructions that start before `stop`; `first` holds the data from section offset `at`.
    // The padding lets the eight bytes of a key be read at any instruction.
    static_assert(kCodePadding >= 8);
    static_assert(9 + LineCache::kTailRoom <= kLongestLine);
    const auto list = [&](const uint8_t* first, uint64_t at, uint64_t from, uint64_t stop) {
        const uint8_t* start = first + (from - at);
        const uint8_t* const end = first + (stop - at);
        const auto address_of = [&](const uint8_t* p) {
            return base + static_cast<uint32_t>(at + static_cast<uint64_t>(p - first));
        };
        while (start < end) {
            const uint32_t address = address_of(start);
            char* line = put_address(out.reserve(2 * kLongestLine), address);
            const uint64_t key = LineCache::key_at(start);
            if (LineCache::Key* known = cache.find(key)) {
                const char* tail = cache.tail(known);
                std::memcpy(line, tail, LineCache::kTailRoom);
                if (previous != nullptr) {
                    cache.pair(previous, previous_key, known->length, line, known->size);
                }
                line += known->size;
                start += known->length;
                previous = known->length2 == 0 ? known : nullptr;
                previous_key = key;
                if (known->length2 != 0 && start < end) {
                    line = put_address(line, address_of(start));
                    std::memcpy(line, tail + LineCache::kTailRoom, LineCache::kTailRoom);
                    line += known->size2;
                    start += known->length2;
                }
                out.commit(line);
                continue;
            }
            const uint8_t* next = decode_slots(slots, address, start);
            char* const tail = line;
            for (const uint8_t* b = start; b < next; ++b) {
                std::memcpy(line, kByteColumn.cells[*b], 4);
                line += 3;
            }
            // A line in the output buffer carries no NUL: it ends with its newline.
            std::memcpy(line, ":\t\t\t", 4);  // NOLINT(bugprone-not-null-terminated-result)
            line = compose_line(slots, line + 4);
            *line++ = '\n';
            out.commit(line);
            const std::size_t length = static_cast<std::size_t>(next - start);
            const std::size_t size = static_cast<std::size_t>(line - tail);
            if (LineCache::keepable(length, size, slots)) {
                if (previous != nullptr) cache.pair(previous, previous_key, length, tail, size);
                previous = cache.keep(key, length, tail, size);
                previous_key = key;
            } else {
                previous = nullptr;
            }
            start = next;
        }
        return at + static_cast<uint64_t>(start - first);
    };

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
        offset = list(code.get(), offset, offset, stop);
        if (last) break;
    }
}

}  // namespace vorn
