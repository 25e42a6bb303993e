// Decoder frame: record reset, prefix scan, dispatch of the first opcode byte and the
// composition of the text slots into one line.
#include "decoder/decoder.hpp"
#include "decoder/detail/handlers.hpp"
#include "decoder/detail/text.hpp"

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

const uint8_t* decode_no_operands(TextSlots& d, const uint8_t* p) {
    return kNoOperands.decode(d, p);
}

// The handler of each first opcode byte: the opcodes without operands are rows of one table,
// the rest go to their range.
struct DispatchTable {
    using Handler = const uint8_t* (*)(TextSlots&, const uint8_t*);
    Handler handlers[256];
    constexpr DispatchTable() : handlers{} {
        for (unsigned b = 0; b < 256; ++b) {
            const auto op = static_cast<uint8_t>(b);
            handlers[b] = kNoOperands.holds(op) ? decode_no_operands
                          : op == 0x0F          ? decode_0f
                          : op < 0x80           ? decode_00_7f
                          : op < 0xC0           ? decode_80_bf
                                                : decode_c0_ff;
        }
    }
};
constexpr DispatchTable kDispatch;

int8_t* class_field(InstructionInfo& info, PrefixClass cls) {
    switch (cls) {
        case kRepLock: return &info.rep_lock;
        case kSegment: return &info.segment;
        case kOperandSize: return &info.operand_size;
        default: return &info.address_size;
    }
}

// Copies the NUL-terminated `s` to `out` without its NUL; returns the end. The texts are a few
// characters long, and the slots were written a moment ago byte by byte: a byte loop takes them
// straight from the store queue, where strlen plus memcpy or wider loads would wait.
char* append(char* out, const char* s) {
    while (*s != '\0') *out++ = *s++;
    return out;
}

}  // namespace

const uint8_t* decode_unknown(TextSlots& d, const uint8_t* p) {
    d.info.opcode = 0xFFFFFFFF;
    text::put(d.mnemonic_text, "???");
    return p + 1;
}

const uint8_t* decode_slots(TextSlots& slots, uint32_t address, const uint8_t* position) {
    slots.start = position;
    slots.pseudo_text = nullptr;
    slots.address_dependent = false;
    slots.prefix_text[0] = slots.mnemonic_text[0] = '\0';
    slots.operand1_text[0] = slots.operand2_text[0] = slots.operand3_text[0] = '\0';

    InstructionInfo& info = slots.info;
    info.rep_lock = info.segment = info.operand_size = info.address_size = -1;
    info.modrm = info.sib = 0xFF;
    info.direction = info.width = info.short_imm = 0xFF;
    info.opcode = info.displacement = info.immediate = 0xFFFFFFFF;
    info.address = address;

    // Each prefix class may occur once. When one repeats, the first byte of the
    // instruction becomes a one-byte pseudo-instruction and decoding resumes after it.
    const uint8_t* p = position;
    bool restart = false;
    for (;;) {
        const PrefixInfo& prefix = kPrefixes.entries[*p];
        if (prefix.cls == kNotPrefix) break;
        if (restart) {
            slots.pseudo_text = prefix.pseudo_text;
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

    return kDispatch.handlers[*p](slots, p);
}

// The nine parts of the line: the prefix word and its tab, the mnemonic, a tab, the operands
// joined by ", ".
char* compose_line(const TextSlots& slots, char* out) {
    if (slots.pseudo_text != nullptr) return append(out, slots.pseudo_text);
    if (slots.prefix_text[0] != '\0') {
        out = append(out, slots.prefix_text);
        *out++ = '\t';
    }
    out = append(out, slots.mnemonic_text);
    *out++ = '\t';
    out = append(out, slots.operand1_text);
    if (slots.operand2_text[0] != '\0') {
        *out++ = ',';
        *out++ = ' ';
        out = append(out, slots.operand2_text);
    }
    if (slots.operand3_text[0] != '\0') {
        *out++ = ',';
        *out++ = ' ';
        out = append(out, slots.operand3_text);
    }
    return out;
}

const uint8_t* decode_instruction(uint32_t address, const uint8_t* position, InstructionInfo& info,
                                  char* text) {
    TextSlots slots(info);
    const uint8_t* next = decode_slots(slots, address, position);
    *compose_line(slots, text) = '\0';
    return next;
}

}  // namespace vorn
