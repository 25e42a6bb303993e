// Operand decoders: the text forms of ModRM register/memory operands, SIB addresses,
// displacements and immediates. Texts go straight into the caller's slot.
#include "decoder/detail/operands.hpp"

#include "decoder/detail/fields.hpp"
#include "decoder/detail/name_table.hpp"
#include "decoder/detail/text.hpp"

namespace vorn {
namespace {

// Register group of a ModRM field: 8-bit when w is clear, else 32-bit or 16-bit.
unsigned sized_registers(const InstructionInfo& info) {
    if (info.width == 0) return kRegisters8;
    return info.operand_size < 0 ? kRegisters32 : kRegisters16;
}

// The size word and its space, each a literal so that the copy has a fixed size.
char* put_size_word(char* out, const InstructionInfo& info) {
    if (info.width == 0) return text::put(out, "byte ptr ");
    return info.operand_size < 0 ? text::put(out, "dword ptr ") : text::put(out, "word ptr ");
}

char* put_sign(char* out, bool negative) {
    return negative ? text::put(out, " - ") : text::put(out, " + ");
}

// " + 10" / " - 8": sign and magnitude, no leading zeros (32-bit and 16-bit displacements).
char* put_signed(char* out, uint32_t value) {
    const bool negative = (value & 0x80000000u) != 0;
    out = put_sign(out, negative);
    return text::put_hex(out, negative ? 0u - value : value);
}

}  // namespace

const uint8_t* decode_far_pointer(const uint8_t* position, InstructionInfo& info, char* slot,
                                  char* scratch, const char* separator) {
    info.short_imm = 0;
    position = decode_immediate(position, info, scratch);
    info.operand_size = 0;
    char* out = text::put(slot, "far ");
    position = decode_immediate(position, info, out);
    while (*out != '\0') ++out;
    out = text::put(out, separator);
    text::put(out, scratch);
    scratch[0] = '\0';
    return position;
}

const char* register_name(const InstructionInfo& info, unsigned number) {
    return name_at(info.operand_size < 0 ? kRegisters32 : kRegisters16, number & 7);
}

const uint8_t* decode_rm_operand(const uint8_t* position, InstructionInfo& info, char* slot) {
    const uint8_t modrm = *position;
    info.modrm = modrm;
    const unsigned mod = modrm >> 6;
    const unsigned rm = modrm & 7;
    const uint8_t* p = position + 1;

    if (mod == 3) {
        // A register operand: no size word, no segment, no brackets.
        text::put_name(slot, sized_registers(info), rm);
        return p;
    }

    const bool address16 = info.address_size >= 0;
    char* out = put_size_word(slot, info);
    if (info.segment >= 0) {
        out = text::put_name(out, kSegmentRegisters, static_cast<unsigned>(info.segment));
        *out++ = ':';
    }
    *out++ = '[';

    // The base: a SIB address, a 16-bit address form or a 32-bit register. The mod 00
    // absolute forms (rm 5 in 32-bit, rm 6 in 16-bit addressing) are the exceptions.
    if (mod == 0 && !address16 && rm == 5) {
        info.displacement = read_u32(p);
        out = text::put_hex(out, info.displacement);
        p += 4;
    } else if (mod == 0 && address16 && rm == 6) {
        const uint16_t value = read_u16(p);
        info.displacement = (info.displacement & 0xFFFF0000u) | value;
        out = text::put_hex4(out, value);
        p += 2;
    } else if (!address16 && rm == 4) {
        // The SIB decoder stops on its last byte; the next one follows it.
        p = decode_sib_operand(p, info, out) + 1;
        while (*out != '\0') ++out;
    } else {
        out = text::put_name(out, address16 ? kAddress16 : kRegisters32, rm);
    }

    if (mod == 1) {
        const uint8_t byte = *p++;
        info.displacement = byte;
        const bool negative = (byte & 0x80) != 0;
        out = put_sign(out, negative);
        out = text::put_hex2(out, static_cast<uint8_t>(negative ? 0x100 - byte : byte));
    } else if (mod == 2) {
        if (address16) {
            info.displacement =
                static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(read_u16(p))));
            p += 2;
        } else {
            info.displacement = read_u32(p);
            p += 4;
        }
        out = put_signed(out, info.displacement);
    }

    out[0] = ']';
    out[1] = '\0';
    return p;
}

const uint8_t* decode_sib_operand(const uint8_t* position, InstructionInfo& info, char* slot) {
    const uint8_t sib = *position;
    info.sib = sib;
    const unsigned scale = sib >> 6;
    const unsigned index = (sib >> 3) & 7;
    const unsigned base = sib & 7;
    // Base 101 under mod 00 means "no base, 32-bit displacement"; under mod 01/10 it is ebp.
    const bool no_base = base == 5 && (info.modrm >> 6) == 0;

    char* out = slot;
    *out = '\0';
    if (!no_base) out = text::put_name(out, kRegisters32, base);
    // Index 100 means no index; the scale bits are then ignored.
    if (index != 4) {
        if (!no_base) out = text::put(out, " + ");
        out = text::put_name(out, kRegisters32, index);
        if (scale != 0) {
            out = text::put(out, " * ");
            *out++ = static_cast<char>('0' + (1u << scale));
            *out = '\0';
        }
    }
    if (!no_base) return position;

    info.displacement = read_u32(position + 1);
    if (index != 4) out = text::put(out, " + ");
    text::put_hex(out, info.displacement);
    return position + 4;
}

const uint8_t* decode_E_G(const uint8_t* position, InstructionInfo& info, char* rm_slot,
                          char* reg_slot) {
    const uint8_t* next = decode_rm_operand(position, info, rm_slot);
    text::put_name(reg_slot, sized_registers(info), (*position >> 3) & 7);
    return next;
}

const uint8_t* decode_immediate(const uint8_t* position, InstructionInfo& info, char* slot) {
    if (info.short_imm != 0) {
        // Shown as the byte itself, never sign-extended.
        info.immediate = *position;
        text::put_hex2(slot, *position);
        return position + 1;
    }
    if (info.operand_size < 0) {
        info.immediate = read_u32(position);
        text::put_hex(slot, info.immediate);
        return position + 4;
    }
    const uint16_t value = read_u16(position);
    info.immediate = (info.immediate & 0xFFFF0000u) | value;
    text::put_hex4(slot, value);
    return position + 2;
}

}  // namespace vorn
