// The listing's line cache: the text after the address, kept by the instruction's bytes.
//
// The one invariant: a line depends only on its instruction's bytes, unless the decoder marks
// it (TextSlots::address_dependent for a relative branch, whose target is shown, or a pseudo
// text). The decoder reads no byte after the instruction, so a line of at most eight bytes,
// made once, may be copied wherever the same eight bytes start an instruction; and so may the
// line of the instruction after it, when both lie within those eight bytes. keepable() is the
// one place that applies the rule; every other member relies on it.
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
        uint64_t bytes;   // the eight bytes at the instruction
        uint8_t length;   // of the instruction; 0 marks an empty entry
        uint8_t size;     // of its tail
        uint8_t length2;  // of the instruction after it, when within the eight bytes; else 0
        uint8_t size2;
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
    static constexpr uint64_t kMaxEntries = 8192;
    static constexpr uint64_t kBytesPerEntry = 64;
    // The top bits of the hash (at least one: a shift of 64 would be out of range).
    std::size_t index(uint64_t bytes) const {
        return static_cast<std::size_t>((bytes * 0x9E3779B97F4A7C15u) >> shift_);
    }

    struct alignas(64) Tail {
        char text[2 * kTailRoom];
    };
    std::unique_ptr<Key[]> keys_;
    std::unique_ptr<Tail[]> tails_;
    Key own_keys_[2]{};
    Tail own_tails_[2]{};
    Key* key_table_ = own_keys_;
    Tail* tail_table_ = own_tails_;
    int shift_ = 63;
};

}  // namespace vorn
