// Opcode handlers C0-FF: shifts, returns, les/lds, mov r/m immediate, enter/leave, interrupts,
// aam/aad, salc/xlat, loops, in/out, relative and far call/jmp, group 3, flag operations,
// FE inc/dec and group 5. The x87 escapes D8-DF take the dispatch's default "???".
#include "decoder/detail/handlers.hpp"
#include "decoder/detail/name_table.hpp"

namespace vorn {
namespace {

// E4-E7 (port byte) and EC-EF (port in dx): in lists the register first, out the port.
const uint8_t* port_io(TextSlots& d, const uint8_t* p, uint8_t op) {
    InstructionInfo& info = d.info;
    info.direction = (op >> 1) & 1;
    info.width = op & 1;
    const bool out = info.direction != 0;
    text::put(d.mnemonic_text, out ? "out" : "in");
    char* port = out ? d.operand1_text : d.operand2_text;
    text::put(out ? d.operand2_text : d.operand1_text, accumulator(info));
    if (op >= 0xEC) {
        text::put(port, "dx");
        return p + 1;
    }
    info.short_imm = 1;
    return decode_immediate(p + 1, info, port);
}

// EA: far jump through a pointer in the instruction, shown "far selector:offset".
const uint8_t* far_jump(TextSlots& d, const uint8_t* p) {
    text::put(d.mnemonic_text, "jmp");
    return decode_far_pointer(p + 1, d.info, d.operand1_text, d.operand2_text, ":");
}

// FF: inc, dec, call, call far, jmp, jmp far, push by the reg field; /7 is undefined.
const uint8_t* group5(TextSlots& d, const uint8_t* p) {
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
    InstructionInfo& info = d.info;
    const uint8_t op = *p;
    info.opcode = op;
    // The cases are laid out as the opcode map is.
    // clang-format off
    switch (op) {
        // Shift and rotate by an immediate count.
        case 0xC0: case 0xC1:
            info.width = op & 1;
            info.short_imm = 1;
            text::put(d.mnemonic_text, name_at(kShifts, reg_field(p + 1)));
            p = decode_rm_operand(p + 1, info, d.operand1_text);
            return decode_immediate(p, info, d.operand2_text);

        // retn/retf with a count: always a 16-bit immediate, 66 or not.
        case 0xC2: case 0xCA:
            info.short_imm = 0;
            info.operand_size = 0;
            text::put(d.mnemonic_text, op == 0xC2 ? "retn" : "retf");
            return decode_immediate(p + 1, info, d.operand1_text);
        case 0xC3: case 0xCB:
            text::put(d.mnemonic_text, op == 0xC3 ? "retn" : "retf");
            return p + 1;

        // les, lds.
        case 0xC4: return load_far_pointer(d, p + 1, "les");
        case 0xC5: return load_far_pointer(d, p + 1, "lds");

        // mov r/m, immediate; the reg field is not looked at.
        case 0xC6: case 0xC7:
            info.width = op & 1;
            info.short_imm = op == 0xC6 ? 1 : 0;
            text::put(d.mnemonic_text, "mov");
            p = decode_rm_operand(p + 1, info, d.operand1_text);
            return decode_immediate(p, info, d.operand2_text);

        // enter: a 16-bit frame size, then a one-byte nesting level.
        case 0xC8:
            info.short_imm = 0;
            info.operand_size = 0;
            text::put(d.mnemonic_text, "enter");
            p = decode_immediate(p + 1, info, d.operand1_text);
            info.short_imm = 1;
            return decode_immediate(p, info, d.operand2_text);
        case 0xC9:
            text::put(d.mnemonic_text, "leave");
            return p + 1;

        // int3, int imm8, into, iretd/iretw.
        case 0xCC:
            text::put(d.mnemonic_text, "int3");
            return p + 1;
        case 0xCD:
            info.short_imm = 1;
            text::put(d.mnemonic_text, "int");
            return decode_immediate(p + 1, info, d.operand1_text);
        case 0xCE:
            text::put(d.mnemonic_text, "into");
            return p + 1;
        case 0xCF:
            text::put(d.mnemonic_text, operand16(info) ? "iretw" : "iretd");
            return p + 1;

        // Shift and rotate by 1 (D0, D1) and by cl (D2, D3).
        case 0xD0: case 0xD1: case 0xD2: case 0xD3:
            info.width = op & 1;
            text::put(d.mnemonic_text, name_at(kShifts, reg_field(p + 1)));
            p = decode_rm_operand(p + 1, info, d.operand1_text);
            text::put(d.operand2_text, op < 0xD2 ? "1" : "cl");
            return p;

        // aam, aad: the default base 0A is not shown; any other base is.
        case 0xD4: case 0xD5:
            info.short_imm = 1;
            text::put(d.mnemonic_text, name_at(kDecimalAdjust, op & 7));
            if (p[1] == 0x0A) return p + 2;
            return decode_immediate(p + 1, info, d.operand1_text);

        case 0xD6:
            text::put(d.mnemonic_text, "salc");
            return p + 1;

        // xlat: the implicit [ebx + al] operand, with its segment override if any.
        case 0xD7: {
            text::put(d.mnemonic_text, "xlat");
            char* out = text::put(d.operand1_text, "byte ptr ");
            if (info.segment >= 0) {
                const auto segment = static_cast<uint8_t>(info.segment);
                out = text::put_char(text::put(out, name_at(kSegmentRegisters, segment)), ':');
            }
            text::put(out, "[ebx + al]");
            return p + 1;
        }

        // loopnz, loopz, loop, jcxz: rel8 whatever the operand and address sizes.
        case 0xE0: case 0xE1: case 0xE2: case 0xE3:
            text::put(d.mnemonic_text, op == 0xE3 ? "jcxz" : name_at(kLoops, op & 7));
            return short_branch(d, p + 1);

        // in and out, port byte or dx.
        case 0xE4: case 0xE5: case 0xE6: case 0xE7:
        case 0xEC: case 0xED: case 0xEE: case 0xEF:
            return port_io(d, p, op);

        // call and jmp, rel32 (rel16 under 66).
        case 0xE8: case 0xE9:
            text::put(d.mnemonic_text, op == 0xE8 ? "call" : "jmp");
            return near_branch(d, p + 1);

        // jmp far with a direct pointer.
        case 0xEA:
            return far_jump(d, p);

        // jmp short.
        case 0xEB:
            info.short_imm = 1;
            text::put(d.mnemonic_text, "jmp");
            return short_branch(d, p + 1);

        case 0xF1:
            text::put(d.mnemonic_text, "int1");
            return p + 1;
        case 0xF4:
            text::put(d.mnemonic_text, "hlt");
            return p + 1;
        case 0xF5:
            text::put(d.mnemonic_text, "cmc");
            return p + 1;

        // Group 3: test (with an immediate), ???, not, neg, mul, imul, div, idiv.
        case 0xF6: case 0xF7: {
            info.width = op & 1;
            info.short_imm = op == 0xF6 ? 1 : 0;
            const unsigned reg = reg_field(p + 1);
            text::put(d.mnemonic_text, name_at(kGroup3, reg));
            p = decode_rm_operand(p + 1, info, d.operand1_text);
            if (reg != 0) return p;
            return decode_immediate(p, info, d.operand2_text);
        }

        // clc, stc, cli, sti, cld, std.
        case 0xF8: case 0xF9: case 0xFA: case 0xFB: case 0xFC: case 0xFD:
            text::put(d.mnemonic_text, name_at(kFlagOps, op & 7));
            return p + 1;

        // FE: inc for reg 0, dec for every other reg field.
        case 0xFE:
            info.width = 0;
            text::put(d.mnemonic_text, reg_field(p + 1) == 0 ? "inc" : "dec");
            return decode_rm_operand(p + 1, info, d.operand1_text);

        // Group 5.
        case 0xFF:
            return group5(d, p);

        // D8-DF, the x87 escapes: one byte of "???", opcode not stored. The prefixes F0, F2
        // and F3 never reach here.
        default:
            return decode_unknown(d, p);
    }
    // clang-format on
}

}  // namespace vorn
