// One-byte opcodes 00-7F: the arithmetic rows, segment push/pop, decimal adjust, register
// inc/dec/push/pop, bound, arpl, push imm, imul imm, ins/outs and short jcc. The prefix bytes
// (26 2E 36 3E 64-67) and the rows of kNoOperandRows (pusha, popa) never get here, and 0F goes
// to the two-byte map.
#include "decoder/detail/handlers.hpp"
#include "decoder/detail/name_table.hpp"

namespace vorn {
namespace {

// 00-03, 08-0B, ... 38-3B: op r/m,reg (d = 0) or op reg,r/m (G_E, d = 1), w selects byte
// operands.
const uint8_t* arith_E_G(TextSlots& d, const uint8_t* p) {
    const uint8_t op = *p;
    d.info.direction = (op >> 1) & 1;
    d.info.width = op & 1;
    text::put(d.mnemonic_text, name_at(kArithmetic, op >> 3));
    return decode_reg_rm(p + 1, d.info, d.operand1_text, d.operand2_text);
}

// 04/05, 0C/0D, ... 3C/3D: op al,imm8 or op eax/ax,imm32/imm16.
const uint8_t* arith_rAX_I(TextSlots& d, const uint8_t* p) {
    const uint8_t op = *p;
    d.info.width = op & 1;
    d.info.short_imm = d.info.width == 0 ? 1 : 0;
    text::put(d.mnemonic_text, name_at(kArithmetic, op >> 3));
    text::put(d.operand1_text, d.info.width == 0 ? "al" : register_name(d.info, 0));
    return decode_immediate(p + 1, d.info, d.operand2_text);
}

// 06/07 es, 0E cs, 16/17 ss, 1E/1F ds: the segment is bits 3-4, pop when bit 0 is set.
const uint8_t* push_pop_Sw(TextSlots& d, const uint8_t* p) {
    const uint8_t op = *p;
    text::put(d.mnemonic_text, (op & 1) != 0 ? "pop" : "push");
    text::put(d.operand1_text, name_at(kSegmentRegisters, (op >> 3) & 3));
    return p + 1;
}

// 27 daa, 2F das, 37 aaa, 3F aas.
const uint8_t* decimal_adjust(TextSlots& d, const uint8_t* p) {
    text::put(d.mnemonic_text, name_at(kDecimalAdjust, (*p >> 3) & 3));
    return p + 1;
}

// 40-4F inc/dec and 50-5F push/pop of the register in the low three bits; bit 3 picks.
const uint8_t* register_R(TextSlots& d, const uint8_t* p, const char* clear, const char* set) {
    const uint8_t op = *p;
    text::put(d.mnemonic_text, (op & 8) != 0 ? set : clear);
    text::put(d.operand1_text, register_name(d.info, op));
    return p + 1;
}
const uint8_t* inc_dec_R(TextSlots& d, const uint8_t* p) { return register_R(d, p, "inc", "dec"); }
const uint8_t* push_pop_R(TextSlots& d, const uint8_t* p) {
    return register_R(d, p, "push", "pop");
}

// 62 bound reg, m32&32 (m16&16): the memory operand shows qword (dword) for the pair.
const uint8_t* bound_Gv_Ma(TextSlots& d, const uint8_t* p) {
    d.info.width = 0;
    d.info.short_imm = 1;
    text::put(d.mnemonic_text, "bound");
    text::put(d.operand1_text, register_name(d.info, reg_field(p + 1)));
    const uint8_t* next = decode_rm_operand(p + 1, d.info, d.operand2_text);
    // With w clear the operand reads "byte ptr ..."; a register operand (mod 11, not a
    // valid bound) has no size word and keeps its text.
    text::replace_size_word(d.operand2_text, d.info.operand_size < 0 ? "qword " : "dword ");
    return next;
}

// 63 arpl r/m16, r16: always 16-bit, whatever the prefixes said.
const uint8_t* arpl_Ew_Gw(TextSlots& d, const uint8_t* p) {
    d.info.operand_size = 0;
    d.info.width = 1;
    d.info.direction = 0;
    text::put(d.mnemonic_text, "arpl");
    return decode_E_G(p + 1, d.info, d.operand1_text, d.operand2_text);
}

// 68 push imm32/imm16, 6A push imm8: the s bit (bit 1) picks one byte, shown as it is, not
// sign-extended.
const uint8_t* push_I(TextSlots& d, const uint8_t* p) {
    d.info.short_imm = (*p >> 1) & 1;
    text::put(d.mnemonic_text, "push");
    return decode_immediate(p + 1, d.info, d.operand1_text);
}

// 69 imul reg, r/m, imm32/imm16; 6B imul reg, r/m, imm8: the s bit (bit 1) picks the byte.
const uint8_t* imul_Gv_Ev_I(TextSlots& d, const uint8_t* p) {
    d.info.width = 1;
    d.info.short_imm = (*p >> 1) & 1;
    d.info.direction = 1;
    text::put(d.mnemonic_text, "imul");
    const uint8_t* next = decode_G_E(p + 1, d.info, d.operand1_text, d.operand2_text);
    return decode_immediate(next, d.info, d.operand3_text);
}

// 6C insb, 6D insd/insw, 6E outsb, 6F outsd/outsw; rep and repnz show, lock does not.
const uint8_t* in_out_string(TextSlots& d, const uint8_t* p) {
    const uint8_t op = *p;
    d.info.width = op & 1;
    d.info.direction = (op >> 1) & 1;
    if (d.info.rep_lock > 0)
        text::put(d.prefix_text, name_at(kPrefixNames, static_cast<unsigned>(d.info.rep_lock)));
    char* out = text::put(d.mnemonic_text, d.info.direction == 0 ? "ins" : "outs");
    out[0] = d.info.width == 0 ? 'b' : (d.info.operand_size < 0 ? 'd' : 'w');
    out[1] = '\0';
    return p + 1;
}

// 70-7F jcc rel8: the target is the address after the instruction plus the signed byte.
const uint8_t* jcc_Jb(TextSlots& d, const uint8_t* p) {
    text::put(d.mnemonic_text, name_at(kConditions, condition_entry(*p)));
    return short_branch(d, p + 1);
}

}  // namespace

const uint8_t* decode_00_7f(TextSlots& d, const uint8_t* p) {
    const uint8_t op = *p;
    d.info.opcode = op;
    // A line per handler, laid out as the opcode map is.
    // clang-format off
    switch (op) {
        // add, or, adc, sbb, and, sub, xor, cmp with ModRM
        case 0x00: case 0x01: case 0x02: case 0x03:
        case 0x08: case 0x09: case 0x0A: case 0x0B:
        case 0x10: case 0x11: case 0x12: case 0x13:
        case 0x18: case 0x19: case 0x1A: case 0x1B:
        case 0x20: case 0x21: case 0x22: case 0x23:
        case 0x28: case 0x29: case 0x2A: case 0x2B:
        case 0x30: case 0x31: case 0x32: case 0x33:
        case 0x38: case 0x39: case 0x3A: case 0x3B: return arith_E_G(d, p);
        // add, or, adc, sbb, and, sub, xor, cmp on al / eax with an immediate
        case 0x04: case 0x05: case 0x0C: case 0x0D:
        case 0x14: case 0x15: case 0x1C: case 0x1D:
        case 0x24: case 0x25: case 0x2C: case 0x2D:
        case 0x34: case 0x35: case 0x3C: case 0x3D: return arith_rAX_I(d, p);
        // push es, pop es, push cs, push ss, pop ss, push ds, pop ds (0F is no pop cs)
        case 0x06: case 0x07: case 0x0E: case 0x16: case 0x17: case 0x1E: case 0x1F:
            return push_pop_Sw(d, p);
        case 0x27: case 0x2F: case 0x37: case 0x3F: return decimal_adjust(d, p);
        case 0x40: case 0x41: case 0x42: case 0x43: case 0x44: case 0x45: case 0x46: case 0x47:
        case 0x48: case 0x49: case 0x4A: case 0x4B: case 0x4C: case 0x4D: case 0x4E: case 0x4F:
            return inc_dec_R(d, p);
        case 0x50: case 0x51: case 0x52: case 0x53: case 0x54: case 0x55: case 0x56: case 0x57:
        case 0x58: case 0x59: case 0x5A: case 0x5B: case 0x5C: case 0x5D: case 0x5E: case 0x5F:
            return push_pop_R(d, p);
        case 0x62: return bound_Gv_Ma(d, p);
        case 0x63: return arpl_Ew_Gw(d, p);
        case 0x68: case 0x6A: return push_I(d, p);
        case 0x69: case 0x6B: return imul_Gv_Ev_I(d, p);
        case 0x6C: case 0x6D: case 0x6E: case 0x6F: return in_out_string(d, p);
        // jo jno jb jnb jz jnz jbe ja js jns jp jnp jl jge jle jg, rel8
        case 0x70: case 0x71: case 0x72: case 0x73: case 0x74: case 0x75: case 0x76: case 0x77:
        case 0x78: case 0x79: case 0x7A: case 0x7B: case 0x7C: case 0x7D: case 0x7E: case 0x7F:
            return jcc_Jb(d, p);

        // 0F, the prefix bytes 26 2E 36 3E 64-67 and the rows of kNoOperandRows are never
        // dispatched here; should one arrive, it is the dispatch's default, which stores no
        // opcode.
        default: return decode_unknown(d, p);
    }
    // clang-format on
}

}  // namespace vorn
