// The listing's line cache: the text after the address, kept by the instruction's bytes.
//
// The one invariant: a line depends only on its instruction's bytes, unless the decoder marks
// it (TextSlots::address_dependent for a relative branch, whose target is shown, or a pseudo
// text). The decoder reads no byte after the instruction, so a line of at most eight bytes,
// made once, may be copied wherever the same bytes start an instruction, whatever follows them.
// keepable() is the one place that applies the rule; every other member relies on it. Where a
// line is kept (the index, from the first four bytes, which may run past a short instruction)
// decides only whether it is found again, never whether a line found is right: holds() compares
// the instruction's own bytes and no others.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "decoder/decoder.hpp"

namespace vorn {

// Compiler output repeats itself (frame accesses, prologues, register moves) and most lines
// come from here. Direct-mapped: a new line replaces the one in its entry. An entry is in three
// tables. The next line waits on the length of this instruction and the size of its tail, so
// those two are a table of their own, small enough for the nearest cache; the bytes they are
// checked against only decide a branch that is mostly foreseen, and the copy of the text
// waits on nothing.
class LineCache {
public:
    // Room for a line's tail (bytes, separator, text and newline): enough for 99% of lines.
    static constexpr std::size_t kTailRoom = 64;

    struct Shape {
        uint8_t length;  // of the instruction; 0 marks an empty entry
        uint8_t size;    // of its tail
    };

    // Sized to the code it serves, `bytes` of it: a small section touches a few pages of table
    // and no more, a large one gets kMaxEntries. Without the memory for the tables the cache has
    // the two entries held in the object: slower, never wrong.
    explicit LineCache(uint64_t bytes) {
        const uint64_t wanted = std::clamp<uint64_t>(bytes / kBytesPerEntry, 2, kMaxEntries);
        const int bits = static_cast<int>(std::bit_width(wanted - 1));
        const std::size_t entries = std::size_t{1} << bits;
        if (bits == 1) return;
        shapes_.reset(new (std::nothrow) Shape[entries]());
        keys_.reset(new (std::nothrow) uint64_t[entries]());
        tails_.reset(new (std::nothrow) Tail[entries]);
        if (shapes_ && keys_ && tails_) {
            table_ = Table(shapes_.get(), keys_.get(), tails_.get(), 64 - bits);
        }
    }
    // The table may point into the object itself.
    LineCache(const LineCache&) = delete;
    LineCache& operator=(const LineCache&) = delete;

    // Whether a line may be kept: copies of it are valid wherever its bytes recur.
    static bool keepable(std::size_t length, std::size_t size, const TextSlots& slots) {
        return length <= 8 && size <= kTailRoom && !slots.address_dependent &&
               slots.pseudo_text == nullptr;
    }

    struct alignas(64) Tail {
        char text[kTailRoom];
    };

    // The lookup, as a value the listing loop keeps in registers: stores of text through char
    // pointers could alias the cache's own members.
    class Table {
    public:
        // The entry of the instruction at `p`, which must be readable for eight bytes. It holds
        // that instruction's line when holds() says so.
        std::size_t entry(const uint8_t* p) const { return index(p, shift_); }
        Shape shape(std::size_t i) const { return shapes_[i]; }
        bool holds(std::size_t i, Shape shape, const uint8_t* p) const {
            // An empty entry, all zero, matches nothing: the bytes after no instruction are
            // all FF.
            return (load8(p) | kAfter[shape.length]) == keys_[i];
        }
        // The entry's tail, readable for kTailRoom bytes.
        const char* tail(std::size_t i) const { return tails_[i].text; }

    private:
        friend class LineCache;
        Table(Shape* shapes, uint64_t* keys, Tail* tails, int shift)
            : shapes_(shapes), keys_(keys), tails_(tails), shift_(shift) {}
        Shape* shapes_;
        uint64_t* keys_;  // the eight bytes at the instruction, those after it set to FF
        Tail* tails_;
        int shift_;
    };
    Table table() const { return table_; }

    // Keeps the keepable line of the `length`-byte instruction at `p` (readable for eight
    // bytes); `tail` must be readable for kTailRoom bytes.
    void keep(const uint8_t* p, std::size_t length, const char* tail, std::size_t size) {
        const std::size_t i = table_.entry(p);
        table_.shapes_[i] = {static_cast<uint8_t>(length), static_cast<uint8_t>(size)};
        table_.keys_[i] = load8(p) | kAfter[length];
        std::memcpy(table_.tails_[i].text, tail, kTailRoom);
    }

private:
    static constexpr uint64_t kMaxEntries = 8192;
    static constexpr uint64_t kBytesPerEntry = 64;
    // The bytes after the first `n` of a load of eight, which load8() puts in the low bytes.
    static constexpr uint64_t kAfter[9] = {~uint64_t{0},
                                           ~uint64_t{0} << 8,
                                           ~uint64_t{0} << 16,
                                           ~uint64_t{0} << 24,
                                           ~uint64_t{0} << 32,
                                           ~uint64_t{0} << 40,
                                           ~uint64_t{0} << 48,
                                           ~uint64_t{0} << 56,
                                           0};

    // The first byte in the lowest: every build is little-endian (pe_records.hpp asserts it).
    static uint64_t load8(const uint8_t* p) {
        uint64_t bytes;
        std::memcpy(&bytes, p, 8);
        return bytes;
    }
    // The top bits of a hash of the first four bytes (at least one bit: a shift of 64 would be
    // out of range). Four cover the opcode and ModRM, and the SIB byte or displacement, of
    // most instructions, and few of the bytes after a short one.
    static std::size_t index(const uint8_t* p, int shift) {
        uint32_t first;
        std::memcpy(&first, p, 4);
        return static_cast<std::size_t>((uint64_t{first} * 0x9E3779B97F4A7C15u) >> shift);
    }

    std::unique_ptr<Shape[]> shapes_;
    std::unique_ptr<uint64_t[]> keys_;
    std::unique_ptr<Tail[]> tails_;
    Shape own_shapes_[2]{};
    uint64_t own_keys_[2]{};
    Tail own_tails_[2]{};
    Table table_{own_shapes_, own_keys_, own_tails_, 63};
};

}  // namespace vorn
