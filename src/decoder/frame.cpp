// Decoder frame: record reset, prefix scan, dispatch of the first opcode byte and the
// composition of the text slots into one line.
#include <bit>
#include <cstring>

#include "decode_context.hpp"
#include "decoder.hpp"
#include "name_table.hpp"
#include "text.hpp"

namespace vorn {
namespace {

enum PrefixClass : uint8_t { kNotPrefix, kRepLock, kSegment, kOperandSize, kAddressSize };

struct PrefixInfo {
    PrefixClass cls;
    int8_t value;
    const char* pseudo_text;  // the line when this byte has to stand alone
};

constexpr PrefixInfo prefix_info(uint8_t b) {
    switch (b) {
        case 0xF0: return {kRepLock, 0, "prefix lock:"};
        case 0xF2: return {kRepLock, 5, "prefix repnz:"};
        case 0xF3: return {kRepLock, 1, "prefix rep:"};
        case 0x26: return {kSegment, 0, "prefix es:"};
        case 0x2E: return {kSegment, 1, "prefix cs:"};
        case 0x36: return {kSegment, 2, "prefix ss:"};
        case 0x3E: return {kSegment, 3, "prefix ds:"};
        case 0x64: return {kSegment, 4, "prefix fs:"};
        case 0x65: return {kSegment, 5, "prefix gs:"};
        case 0x66: return {kOperandSize, 0, "prefix datasize:"};
        case 0x67: return {kAddressSize, 0, "prefix addrsize:"};
        default: return {kNotPrefix, -1, nullptr};
    }
}

struct PrefixTable {
    PrefixInfo entries[256];
    constexpr PrefixTable() : entries{} {
        for (unsigned b = 0; b < 256; ++b) entries[b] = prefix_info(static_cast<uint8_t>(b));
    }
};
constexpr PrefixTable kPrefixes;

int8_t* class_field(InstructionInfo& info, PrefixClass cls) {
    switch (cls) {
        case kRepLock: return &info.rep_lock;
        case kSegment: return &info.segment;
        case kOperandSize: return &info.operand_size;
        default: return &info.address_size;
    }
}

// Copies the NUL-terminated `s` to `out` without its NUL; returns the end. The texts are a few
// characters long, so a byte loop beats strlen plus memcpy.
char* append(char* out, const char* s) {
    while (*s != '\0') *out++ = *s++;
    return out;
}

// The same for a text slot, eight bytes at a time: the whole slot is initialised and holds a
// NUL, so the blocks never leave it; `out` takes up to seven bytes more than the text.
template <std::size_t N>
char* append_slot(char* out, const char (&slot)[N]) {
    static_assert(N % 8 == 0);
    for (std::size_t at = 0; at < N; at += 8) {
        uint64_t block;
        std::memcpy(&block, slot + at, 8);
        std::memcpy(out, &block, 8);
        // The lowest byte flagged here is the first zero byte (little-endian load).
        const uint64_t zero = (block - 0x0101010101010101u) & ~block & 0x8080808080808080u;
        if (zero != 0) return out + std::countr_zero(zero) / 8;
        out += 8;
    }
    return out;  // not reached: every slot holds its NUL
}

// The nine parts of the line: the prefix word and its tab, the mnemonic, a tab, the operands
// joined by ", ". `Copy` appends one slot and returns the end.
template <typename Copy>
char* compose(const Decode& d, char* out, Copy copy) {
    if (d.pseudo_text != nullptr) return append(out, d.pseudo_text);
    if (d.prefix_text[0] != '\0') {
        out = copy(out, d.prefix_text);
        *out++ = '\t';
    }
    out = copy(out, d.mnemonic_text);
    *out++ = '\t';
    out = copy(out, d.operand1_text);
    if (d.operand2_text[0] != '\0') {
        *out++ = ',';
        *out++ = ' ';
        out = copy(out, d.operand2_text);
    }
    if (d.operand3_text[0] != '\0') {
        *out++ = ',';
        *out++ = ' ';
        out = copy(out, d.operand3_text);
    }
    return out;
}

}  // namespace

const uint8_t* decode_unknown(Decode& d, const uint8_t* p) {
    text::put(d.mnemonic_text, "???");
    return p + 1;
}

const uint8_t* decode_slots(Decode& d, uint32_t address) {
    InstructionInfo& info = d.info;
    info.rep_lock = info.segment = info.operand_size = info.address_size = -1;
    info.modrm = info.sib = 0xFF;
    info.direction = info.width = info.short_imm = 0xFF;
    info.opcode = info.displacement = info.immediate = 0xFFFFFFFF;
    info.address = address;

    // Each prefix class may occur once. When one repeats, the first byte of the
    // instruction becomes a one-byte pseudo-instruction and decoding resumes after it.
    const uint8_t* const position = d.start;
    const uint8_t* p = position;
    bool restart = false;
    for (;;) {
        const PrefixInfo& prefix = kPrefixes.entries[*p];
        if (prefix.cls == kNotPrefix) break;
        if (restart) {
            d.pseudo_text = prefix.pseudo_text;
            return p + 1;
        }
        int8_t* field = class_field(info, prefix.cls);
        if (*field < 0) {
            *field = prefix.value;
            ++p;
        } else {
            p = position;
            restart = true;
        }
    }

    const uint8_t op = *p;
    if (op == 0x0F) return decode_0f(d, p);
    if (op < 0x80) return decode_00_7f(d, p);
    if (op < 0xC0) return decode_80_bf(d, p);
    return decode_c0_ff(d, p);
}

char* compose_line(const Decode& d, char* out) {
    return compose(d, out, [](char* to, const auto& slot) { return append_slot(to, slot); });
}

const uint8_t* decode_instruction(uint32_t address, const uint8_t* position, InstructionInfo& info,
                                  char* text) {
    Decode d(info, position);
    const uint8_t* next = decode_slots(d, address);
    // The slots were written a moment ago, byte by byte: byte loads take them straight from
    // the store queue, where wider loads would wait for the stores to retire.
    *compose(d, text, [](char* to, const char* slot) { return append(to, slot); }) = '\0';
    return next;
}

}  // namespace vorn
