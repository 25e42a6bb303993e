// Small appenders for the decoder's fixed text buffers. Each writes its text at `out`,
// NUL-terminates it and returns the position of that NUL, so calls chain.
// They replace printf on the hot path; their output equals the printf conversions named.
#pragma once

#include <cstdint>
#include <cstring>

#include "decoder/decoder.hpp"
#include "decoder/detail/name_table.hpp"

namespace vorn::text {

inline char* put(char* out, const char* s) {
    // A literal's length is known once this is inlined: then one fixed-size copy, NUL included.
    if (__builtin_constant_p(__builtin_strlen(s))) {
        const std::size_t n = __builtin_strlen(s);
        std::memcpy(out, s, n + 1);
        return out + n;
    }
    while (*s != '\0') *out++ = *s++;
    *out = '\0';
    return out;
}

// Every NameTable entry padded with NULs to eight bytes, and its length. Built from the table
// itself, so it cannot drift from it.
struct PaddedNames {
    char text[kNameCount][8];
    uint8_t length[kNameCount];
    constexpr PaddedNames() : text{}, length{} {
        for (std::size_t i = 0; i < kNameCount; ++i) {
            std::size_t n = 0;
            for (; NameTable[i][n] != '\0'; ++n) text[i][n] = NameTable[i][n];
            length[i] = static_cast<uint8_t>(n);
        }
    }
};
inline constexpr PaddedNames kPaddedNames;
static_assert(sizeof kPaddedNames.text[0] == 8);

// put(out, name_at(group, entry)) as one 8-byte copy: `out` needs eight bytes of room (any
// position of an operand slot has it), the bytes behind the name's NUL are NULs as well.
inline char* put_name(char* out, unsigned group, unsigned entry) {
    const unsigned index = name_index(group, entry);
    std::memcpy(out, kPaddedNames.text[index], 8);
    return out + kPaddedNames.length[index];
}

inline char* put_char(char* out, char c) {
    out[0] = c;
    out[1] = '\0';
    return out + 1;
}

// "%X%X" of the two nibbles: always two digits.
inline char* put_hex2(char* out, uint8_t b) {
    out[0] = kHexDigits[b >> 4];
    out[1] = kHexDigits[b & 0xF];
    out[2] = '\0';
    return out + 2;
}

// Four digits, high byte first: the 16-bit forms.
inline char* put_hex4(char* out, uint16_t v) {
    out = put_hex2(out, static_cast<uint8_t>(v >> 8));
    return put_hex2(out, static_cast<uint8_t>(v & 0xFF));
}

// "%X": upper case, no leading zeros.
inline char* put_hex(char* out, uint32_t v) {
    char digits[8];
    int n = 0;
    do {
        digits[n++] = kHexDigits[v & 0xF];
        v >>= 4;
    } while (v != 0);
    while (n > 0) *out++ = digits[--n];
    *out = '\0';
    return out;
}

// Replaces the size word of a memory operand, everything before its first "ptr", with `word`:
// "byte ptr es:[eax]" and "qword " give "qword ptr es:[eax]". A text without "ptr" (a
// register operand) stays as it is. The slot must have room for the longer text.
inline void replace_size_word(char* operand, const char* word) {
    const char* tail = operand;
    while (*tail != '\0' && !(tail[0] == 'p' && tail[1] == 't' && tail[2] == 'r')) ++tail;
    if (*tail == '\0') return;
    const std::size_t word_length = std::strlen(word);
    std::memmove(operand + word_length, tail, std::strlen(tail) + 1);
    // The word goes in front of the moved text, whose NUL ends the slot.
    std::memcpy(operand, word, word_length);  // NOLINT(bugprone-not-null-terminated-result)
}

}  // namespace vorn::text
