// Small appenders for the decoder's fixed text buffers. Each writes its text at `out`,
// NUL-terminates it and returns the position of that NUL, so calls chain.
// They replace printf on the hot path; their output equals the printf conversions named.
#pragma once

#include <cstdint>
#include <cstring>

namespace vorn::text {

inline constexpr char kHexDigits[] = "0123456789ABCDEF";

inline char* put(char* out, const char* s) {
    while (*s != '\0') *out++ = *s++;
    *out = '\0';
    return out;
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
    std::memcpy(operand, word, word_length);
}

}  // namespace vorn::text
