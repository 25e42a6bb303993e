// Opcode handlers C0-FF: shifts, returns with a count, les/lds, mov r/m immediate, enter,
// int imm8, aam/aad, xlat, loops, in/out, relative and far call/jmp, group 3, flag operations,
// FE inc/dec and group 5. The x87 escapes D8-DF take the dispatch's default "???". The opcodes
// without operands (retn, leave, retf, int3, into, iret, salc, int1, hlt, cmc) are rows of
// kNoOperandRows and never get here.
#include "decoder/detail/handlers.hpp"
#include "decoder/detail/name_table.hpp"

namespace vorn {
namespace {

// C0/C1 shift and rotate r/m by an immediate count; the reg field names the operation.
const uint8_t* shift_E_Ib(TextSlots& d, const uint8_t* p) {
    InstructionInfo& info = d.info;
    info.width = *p & 1;
    info.short_imm = 1;
    text::put(d.mnemonic_text, name_at(kShifts, reg_field(p + 1)));
    p = decode_rm_operand(p + 1, info, d.operand1_text);
    return decode_immediate(p, info, d.operand2_text);
}

// D0/D1 shift and rotate by 1, D2/D3 by cl.
const uint8_t* shift_E_fixed(TextSlots& d, const uint8_t* p, const char* count) {
    d.info.width = *p & 1;
    text::put(d.mnemonic_text, name_at(kShifts, reg_field(p + 1)));
    p = decode_rm_operand(p + 1, d.info, d.operand1_text);
    text::put(d.operand2_text, count);
    return p;
}
const uint8_t* shift_E_1(TextSlots& d, const uint8_t* p) { return shift_E_fixed(d, p, "1"); }
const uint8_t* shift_E_CL(TextSlots& d, const uint8_t* p) { return shift_E_fixed(d, p, "cl"); }

// C2 retn, CA retf with a count: always a 16-bit immediate, 66 or not.
const uint8_t* return_Iw(TextSlots& d, const uint8_t* p) {
    d.info.short_imm = 0;
    d.info.operand_size = 0;
    text::put(d.mnemonic_text, *p == 0xC2 ? "retn" : "retf");
    return decode_immediate(p + 1, d.info, d.operand1_text);
}

// C6/C7 mov r/m, immediate; the reg field is not looked at.
const uint8_t* mov_E_I(TextSlots& d, const uint8_t* p) {
    InstructionInfo& info = d.info;
    info.width = *p & 1;
    info.short_imm = *p == 0xC6 ? 1 : 0;
    text::put(d.mnemonic_text, "mov");
    p = decode_rm_operand(p + 1, info, d.operand1_text);
    return decode_immediate(p, info, d.operand2_text);
}

// C8 enter: a 16-bit frame size, then a one-byte nesting level.
const uint8_t* enter_Iw_Ib(TextSlots& d, const uint8_t* p) {
    InstructionInfo& info = d.info;
    info.short_imm = 0;
    info.operand_size = 0;
    text::put(d.mnemonic_text, "enter");
    p = decode_immediate(p + 1, info, d.operand1_text);
    info.short_imm = 1;
    return decode_immediate(p, info, d.operand2_text);
}

// CD int imm8.
const uint8_t* int_Ib(TextSlots& d, const uint8_t* p) {
    d.info.short_imm = 1;
    text::put(d.mnemonic_text, "int");
    return decode_immediate(p + 1, d.info, d.operand1_text);
}

// D4 aam, D5 aad: the default base 0A is not shown; any other base is.
const uint8_t* ascii_adjust_Ib(TextSlots& d, const uint8_t* p) {
    d.info.short_imm = 1;
    text::put(d.mnemonic_text, name_at(kDecimalAdjust, *p & 7));
    if (p[1] == 0x0A) return p + 2;
    return decode_immediate(p + 1, d.info, d.operand1_text);
}

// D7 xlat: the implicit [ebx + al] operand, with its segment override if any.
const uint8_t* xlat(TextSlots& d, const uint8_t* p) {
    text::put(d.mnemonic_text, "xlat");
    char* out = text::put(d.operand1_text, "byte ptr ");
    if (d.info.segment >= 0) {
        const auto segment = static_cast<uint8_t>(d.info.segment);
        out = text::put_char(text::put(out, name_at(kSegmentRegisters, segment)), ':');
    }
    text::put(out, "[ebx + al]");
    return p + 1;
}

// E0-E3 loopnz, loopz, loop, jcxz: rel8 whatever the operand and address sizes.
const uint8_t* loop_Jb(TextSlots& d, const uint8_t* p) {
    text::put(d.mnemonic_text, *p == 0xE3 ? "jcxz" : name_at(kLoops, *p & 7));
    return short_branch(d, p + 1);
}

// E4-E7 (port byte) and EC-EF (port in dx): in lists the register first, out the port; the d
// bit (bit 1) picks out, and the names give the d = 0 order of in.
const uint8_t* port_io(TextSlots& d, const uint8_t* p, bool port_in_dx) {
    InstructionInfo& info = d.info;
    const uint8_t op = *p;
    info.direction = (op >> 1) & 1;
    info.width = op & 1;
    const bool out = info.direction != 0;
    text::put(d.mnemonic_text, out ? "out" : "in");
    char* port = out ? d.operand1_text : d.operand2_text;
    text::put(out ? d.operand2_text : d.operand1_text, accumulator(info));
    if (port_in_dx) {
        text::put(port, "dx");
        return p + 1;
    }
    info.short_imm = 1;
    return decode_immediate(p + 1, info, port);
}
const uint8_t* in_out_rAX_Ib(TextSlots& d, const uint8_t* p) { return port_io(d, p, false); }
const uint8_t* in_out_rAX_DX(TextSlots& d, const uint8_t* p) { return port_io(d, p, true); }

// E8 call, E9 jmp rel32 (rel16 under 66).
const uint8_t* call_jmp_Jz(TextSlots& d, const uint8_t* p) {
    text::put(d.mnemonic_text, *p == 0xE8 ? "call" : "jmp");
    return near_branch(d, p + 1);
}

// EA: far jump through a pointer in the instruction, shown "far selector:offset".
const uint8_t* jmp_Ap(TextSlots& d, const uint8_t* p) {
    text::put(d.mnemonic_text, "jmp");
    return decode_far_pointer(p + 1, d.info, d.operand1_text, d.operand2_text, ":");
}

// EB jmp short.
const uint8_t* jmp_Jb(TextSlots& d, const uint8_t* p) {
    d.info.short_imm = 1;
    text::put(d.mnemonic_text, "jmp");
    return short_branch(d, p + 1);
}

// F6/F7 group 3: test (with an immediate), ???, not, neg, mul, imul, div, idiv.
const uint8_t* group3_E(TextSlots& d, const uint8_t* p) {
    InstructionInfo& info = d.info;
    info.width = *p & 1;
    info.short_imm = *p == 0xF6 ? 1 : 0;
    const unsigned reg = reg_field(p + 1);
    text::put(d.mnemonic_text, name_at(kGroup3, reg));
    p = decode_rm_operand(p + 1, info, d.operand1_text);
    if (reg != 0) return p;
    return decode_immediate(p, info, d.operand2_text);
}

// F8-FD clc, stc, cli, sti, cld, std: no operands, the name by the low three bits.
const uint8_t* flag_operation(TextSlots& d, const uint8_t* p) {
    text::put(d.mnemonic_text, name_at(kFlagOps, *p & 7));
    return p + 1;
}

// FE: inc for reg 0, dec for every other reg field.
const uint8_t* inc_dec_Eb(TextSlots& d, const uint8_t* p) {
    d.info.width = 0;
    text::put(d.mnemonic_text, reg_field(p + 1) == 0 ? "inc" : "dec");
    return decode_rm_operand(p + 1, d.info, d.operand1_text);
}

// FF: inc, dec, call, call far, jmp, jmp far, push by the reg field; /7 is undefined.
const uint8_t* group5_Ev(TextSlots& d, const uint8_t* p) {
    InstructionInfo& info = d.info;
    info.width = 1;
    const unsigned reg = reg_field(p + 1);
    if (reg == 7) {
        // Nothing past the ModRM byte is consumed, whatever it announces.
        text::put(d.mnemonic_text, "???");
        return p + 2;
    }
    text::put(d.mnemonic_text, name_at(kGroup5, reg));
    if (reg != 3 && reg != 5) return decode_rm_operand(p + 1, info, d.operand1_text);
    // Far call/jmp through memory: "far fword ptr [...]" ("far dword ptr" under 16-bit
    // operands). A register operand (mod 11, undefined here) shows "far " and the register.
    char* pointer = text::put(d.operand1_text, "far ");
    p = decode_rm_operand(p + 1, info, pointer);
    text::replace_size_word(pointer, operand16(info) ? "dword " : "fword ");
    return p;
}

}  // namespace

const uint8_t* decode_c0_ff(TextSlots& d, const uint8_t* p) {
    d.info.opcode = *p;
    // A line per handler, laid out as the opcode map is.
    // clang-format off
    switch (*p) {
        case 0xC0: case 0xC1: return shift_E_Ib(d, p);
        case 0xC2: case 0xCA: return return_Iw(d, p);
        case 0xC4: return load_far_Gv_Mp(d, p + 1, "les");
        case 0xC5: return load_far_Gv_Mp(d, p + 1, "lds");
        case 0xC6: case 0xC7: return mov_E_I(d, p);
        case 0xC8: return enter_Iw_Ib(d, p);
        case 0xCD: return int_Ib(d, p);
        case 0xD0: case 0xD1: return shift_E_1(d, p);
        case 0xD2: case 0xD3: return shift_E_CL(d, p);
        case 0xD4: case 0xD5: return ascii_adjust_Ib(d, p);
        case 0xD7: return xlat(d, p);
        case 0xE0: case 0xE1: case 0xE2: case 0xE3: return loop_Jb(d, p);
        case 0xE4: case 0xE5: case 0xE6: case 0xE7: return in_out_rAX_Ib(d, p);
        case 0xE8: case 0xE9: return call_jmp_Jz(d, p);
        case 0xEA: return jmp_Ap(d, p);
        case 0xEB: return jmp_Jb(d, p);
        case 0xEC: case 0xED: case 0xEE: case 0xEF: return in_out_rAX_DX(d, p);
        case 0xF6: case 0xF7: return group3_E(d, p);
        case 0xF8: case 0xF9: case 0xFA:
        case 0xFB: case 0xFC: case 0xFD: return flag_operation(d, p);
        case 0xFE: return inc_dec_Eb(d, p);
        case 0xFF: return group5_Ev(d, p);

        // D8-DF, the x87 escapes: one byte of "???", opcode not stored. The prefixes F0, F2
        // and F3 and the rows of kNoOperandRows never reach here.
        default: return decode_unknown(d, p);
    }
    // clang-format on
}

}  // namespace vorn
