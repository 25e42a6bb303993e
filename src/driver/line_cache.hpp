// The listing's line cache: the text after the address, kept by the instruction's bytes.
//
// The one invariant: a line depends only on its instruction's bytes, unless the decoder marks
// it (TextSlots::address_dependent for a relative branch, whose target is shown, or a pseudo
// text). The decoder reads no byte after the instruction, so a line of at most eight bytes,
// made once, may be copied wherever the same bytes start an instruction, whatever follows them.
// keepable() is the one place that applies the rule; every other member relies on it. Where a
// line is kept (the index, from the first four bytes, which may run past a short instruction)
// decides only whether it is found again, never whether a line found is right: find() compares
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
// come from here. Direct-mapped: a new line replaces the one in its entry. The keys are a
// table of their own, small enough to stay in the nearest caches: the next instruction's
// position waits on the lookup, the copy of the text does not.
class LineCache {
public:
    static constexpr std::size_t kTailRoom =
        64;  // bytes, separator, text and newline: 99% of lines

    struct Key {
        uint64_t bytes;  // the eight bytes at the instruction, those after it set to FF
        uint8_t length;  // of the instruction; 0 marks an empty entry
        uint8_t size;    // of its tail
    };

    // Sized to the code it serves, `bytes` of it: a small section touches a few pages of table
    // and no more, a large one gets kMaxEntries. Without the memory for the table the cache has
    // the two entries held in the object: slower, never wrong.
    explicit LineCache(uint64_t bytes) {
        const uint64_t wanted = std::clamp<uint64_t>(bytes / kBytesPerEntry, 2, kMaxEntries);
        const int bits = static_cast<int>(std::bit_width(wanted - 1));
        const std::size_t entries = std::size_t{1} << bits;
        if (bits == 1) return;
        keys_.reset(new (std::nothrow) Key[entries]());
        tails_.reset(new (std::nothrow) Tail[entries]);
        if (keys_ && tails_) {
            key_table_ = keys_.get();
            tail_table_ = tails_.get();
            shift_ = 64 - bits;
        }
    }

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
        // The entry whose instruction starts at `p`, or nullptr. `p` must be readable for
        // eight bytes.
        const Key* find(const uint8_t* p) const {
            const Key& k = keys_[index(p, shift_)];
            // An empty entry, all zero, matches nothing: the bytes after no instruction are
            // all FF.
            return (load8(p) | kAfter[k.length]) == k.bytes ? &k : nullptr;
        }
        // The entry's tail, readable for kTailRoom bytes.
        const char* tail(const Key* k) const { return tails_[k - keys_].text; }

    private:
        friend class LineCache;
        Table(const Key* keys, const Tail* tails, int shift)
            : keys_(keys), tails_(tails), shift_(shift) {}
        const Key* keys_;
        const Tail* tails_;
        int shift_;
    };
    Table table() const { return {key_table_, tail_table_, shift_}; }

    // Keeps the keepable line of the `length`-byte instruction at `p` (readable for eight
    // bytes); `tail` must be readable for kTailRoom bytes.
    void keep(const uint8_t* p, std::size_t length, const char* tail, std::size_t size) {
        const std::size_t i = index(p, shift_);
        key_table_[i] = {
            load8(p) | kAfter[length], static_cast<uint8_t>(length), static_cast<uint8_t>(size)};
        std::memcpy(tail_table_[i].text, tail, kTailRoom);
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

    static uint64_t load8(const uint8_t* p) {
        uint64_t bytes;
        std::memcpy(&bytes, p, 8);
        if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap64(bytes);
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

    std::unique_ptr<Key[]> keys_;
    std::unique_ptr<Tail[]> tails_;
    Key own_keys_[2]{};
    Tail own_tails_[2]{};
    Key* key_table_ = own_keys_;
    Tail* tail_table_ = own_tails_;
    int shift_ = 63;
};

}  // namespace vorn
