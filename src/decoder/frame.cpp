// Decoder frame: record reset, prefix scan, dispatch of the first opcode byte (to the no-operand
// table, the two-byte map or a range) and the composition of the text slots into one line.
#include "decoder/decoder.hpp"
#include "decoder/detail/handlers.hpp"
#include "decoder/detail/text.hpp"

namespace vorn {
namespace {

// The class of a byte the prefix scan meets: a prefix of one of four classes, which the scan
// takes, or the first opcode byte, which ends it: a range's, the escape to the two-byte map, or
// a row of the no-operand table. The scan reads the class of every byte anyway, so telling the
// opcodes that no range takes costs the common path nothing.
enum ByteClass : uint8_t {
    kRepLock,
    kSegment,
    kOperandSize,
    kAddressSize,
    kRangeOpcode,  // the first of the opcode classes
    kTwoByteEscape,
    kNoOperandOpcode,
};

struct ByteInfo {
    ByteClass cls;
    int8_t value;
    const char* pseudo_text;  // the line when this byte has to stand alone
};

constexpr ByteInfo byte_info(uint8_t b) {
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
        case 0x0F: return {kTwoByteEscape, -1, nullptr};
        default: return {kNoOperands.holds(b) ? kNoOperandOpcode : kRangeOpcode, -1, nullptr};
    }
}

struct ByteTable {
    ByteInfo entries[256];
    constexpr ByteTable() : entries{} {
        for (unsigned b = 0; b < 256; ++b) entries[b] = byte_info(static_cast<uint8_t>(b));
    }
};
constexpr ByteTable kBytes;

// A row at a prefix byte or at 0F would never be reached.
constexpr bool every_row_reached() {
    for (const NoOperandRow& row : kNoOperandRows) {
        if (kBytes.entries[row.opcode].cls != kNoOperandOpcode) return false;
    }
    return true;
}
static_assert(every_row_reached());

int8_t* class_field(InstructionInfo& info, ByteClass cls) {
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
    ByteClass opcode_class = kRangeOpcode;
    for (;;) {
        const ByteInfo& prefix = kBytes.entries[*p];
        if (prefix.cls >= kRangeOpcode) {
            opcode_class = prefix.cls;
            break;
        }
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

    // The opcodes without operands are rows of their table; the rest go to their range.
    if (opcode_class != kRangeOpcode) {
        if (opcode_class == kTwoByteEscape) return decode_0f(slots, p);
        return kNoOperands.decode(slots, p);
    }
    const uint8_t op = *p;
    if (op < 0x80) return decode_00_7f(slots, p);
    if (op < 0xC0) return decode_80_bf(slots, p);
    return decode_c0_ff(slots, p);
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
