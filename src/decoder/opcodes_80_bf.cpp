// Opcode handlers 80-BF: immediate arithmetic group, test/xchg/mov with ModRM, segment moves,
// lea, pop r/m, nop/pause, xchg with the accumulator, far call, direct-address moves, string
// instructions, test of the accumulator, mov immediate. The opcodes without operands (the size
// conversions, wait, the flag pushes, sahf, lahf) are rows of kNoOperandRows and never get here.
#include "decoder/detail/handlers.hpp"
#include "decoder/detail/name_table.hpp"

namespace vorn {
namespace {

// 80-83: arithmetic name by the reg field, r/m, immediate. The w bit (bit 0) picks the r/m's
// size, the s bit (bit 1) a one-byte immediate, which 80 has too.
const uint8_t* arith_E_I(TextSlots& d, const uint8_t* p) {
    InstructionInfo& info = d.info;
    const uint8_t op = *p;
    info.width = op & 1;
    info.short_imm = op == 0x80 ? 1 : (op >> 1) & 1;
    text::put(d.mnemonic_text, name_at(kArithmetic, reg_field(p + 1)));
    p = decode_rm_operand(p + 1, info, d.operand1_text);
    p = decode_immediate(p, info, d.operand2_text);
    if (info.opcode == 0x83) {
        // The sign-extended byte is shown as a high part and the byte, each without leading
        // zeros: 10 shows 010, F0 shows FFFFFFF0 (FFF0 under 16-bit operands).
        uint32_t high = 0;
        if ((info.immediate & 0x80) != 0) high = operand16(info) ? 0xFF : 0xFFFFFF;
        text::put_hex(text::put_hex(d.operand2_text, high), info.immediate);
    }
    return p;
}

// 8C mov r/m, sreg and 8E mov sreg, r/m (Sw_Ew): always 16-bit. Reg fields 6 and 7 name no segment
// register; the name lookup runs on into the 32-bit registers (eax, ecx).
const uint8_t* mov_Ew_Sw(TextSlots& d, const uint8_t* p) {
    InstructionInfo& info = d.info;
    const uint8_t op = *p;
    info.direction = (op >> 1) & 1;
    info.operand_size = 0;
    info.width = 1;
    text::put(d.mnemonic_text, "mov");
    const char* segment = name_at(kSegmentRegisters, reg_field(p + 1));
    if (info.direction != 0) {
        text::put(d.operand1_text, segment);
        return decode_rm_operand(p + 1, info, d.operand2_text);
    }
    text::put(d.operand2_text, segment);
    return decode_rm_operand(p + 1, info, d.operand1_text);
}

// 9A: far call through a pointer in the instruction, shown "far selector : offset".
const uint8_t* call_Ap(TextSlots& d, const uint8_t* p) {
    text::put(d.mnemonic_text, "call");
    return decode_far_pointer(p + 1, d.info, d.operand1_text, d.operand2_text, " : ");
}

// A0-A3: mov between the accumulator and a direct address (no ModRM); O_rAX when d is set.
const uint8_t* mov_rAX_O(TextSlots& d, const uint8_t* p) {
    InstructionInfo& info = d.info;
    const uint8_t op = *p;
    info.width = op & 1;
    info.direction = (op >> 1) & 1;
    text::put(d.mnemonic_text, "mov");
    char* memory = info.direction != 0 ? d.operand1_text : d.operand2_text;
    char* reg = info.direction != 0 ? d.operand2_text : d.operand1_text;
    char* out = text::put(memory,
                          info.width == 0   ? "byte ptr "
                          : operand16(info) ? "word ptr "
                                            : "dword ptr ");
    if (info.segment >= 0) {
        out = text::put(out, name_at(kSegmentRegisters, static_cast<unsigned>(info.segment)));
        out = text::put_char(out, ':');
    }
    out = text::put_char(out, '[');
    ++p;
    if (info.address_size >= 0) {
        // 16-bit address: four digits, high byte first, as the ModRM absolute form.
        out = text::put_hex4(out, read_u16(p));
        p += 2;
    } else {
        out = text::put_hex(out, read_u32(p));
        p += 4;
    }
    text::put_char(out, ']');
    text::put(reg, accumulator(info));
    return p;
}

// A4-A7, AA-AF: movs, cmps, stos, lods, scas. Only these show rep/repnz; lock shows nothing.
const uint8_t* string_operation(TextSlots& d, const uint8_t* p) {
    InstructionInfo& info = d.info;
    const uint8_t op = *p;
    info.width = op & 1;
    if (info.rep_lock > 0)
        text::put(d.prefix_text, name_at(kPrefixNames, static_cast<unsigned>(info.rep_lock)));
    char* out = text::put(d.mnemonic_text, name_at(kStringOps, (op >> 1) & 7));
    text::put_char(out, info.width == 0 ? 'b' : operand16(info) ? 'w' : 'd');
    return p + 1;
}

// 84/85 test r/m, reg.
const uint8_t* test_E_G(TextSlots& d, const uint8_t* p) {
    d.info.direction = 0;
    d.info.width = *p & 1;
    text::put(d.mnemonic_text, "test");
    return decode_E_G(p + 1, d.info, d.operand1_text, d.operand2_text);
}

// 86/87 xchg, listed reg first as the d bit of the opcode says.
const uint8_t* xchg_G_E(TextSlots& d, const uint8_t* p) {
    d.info.direction = 1;
    d.info.width = *p & 1;
    text::put(d.mnemonic_text, "xchg");
    return decode_G_E(p + 1, d.info, d.operand1_text, d.operand2_text);
}

// 88-8B mov with ModRM: d = bit 1 (G_E when set), w = bit 0.
const uint8_t* mov_E_G(TextSlots& d, const uint8_t* p) {
    d.info.direction = (*p >> 1) & 1;
    d.info.width = *p & 1;
    text::put(d.mnemonic_text, "mov");
    return decode_reg_rm(p + 1, d.info, d.operand1_text, d.operand2_text);
}

// 8D lea: register, then the memory operand with its size word.
const uint8_t* lea_Gv_M(TextSlots& d, const uint8_t* p) {
    d.info.width = 1;
    d.info.direction = 1;
    text::put(d.mnemonic_text, "lea");
    return decode_G_E(p + 1, d.info, d.operand1_text, d.operand2_text);
}

// 8F pop r/m; the reg field is not looked at.
const uint8_t* pop_Ev(TextSlots& d, const uint8_t* p) {
    d.info.width = 1;
    text::put(d.mnemonic_text, "pop");
    return decode_rm_operand(p + 1, d.info, d.operand1_text);
}

// 90 nop, or pause with F3.
const uint8_t* nop_or_pause(TextSlots& d, const uint8_t* p) {
    text::put(d.mnemonic_text, d.info.rep_lock == 1 ? "pause" : "nop");
    return p + 1;
}

// 91-97 xchg of the register in the low three bits with the accumulator.
const uint8_t* xchg_R_rAX(TextSlots& d, const uint8_t* p) {
    text::put(d.mnemonic_text, "xchg");
    text::put(d.operand1_text, register_name(d.info, *p & 7));
    text::put(d.operand2_text, operand16(d.info) ? "ax" : "eax");
    return p + 1;
}

// A8 test al, imm8; A9 test eax/ax, imm32/imm16.
const uint8_t* test_rAX_I(TextSlots& d, const uint8_t* p) {
    d.info.width = *p & 1;
    d.info.short_imm = *p == 0xA8 ? 1 : 0;
    text::put(d.mnemonic_text, "test");
    text::put(d.operand1_text, accumulator(d.info));
    return decode_immediate(p + 1, d.info, d.operand2_text);
}

// B0-B7 mov of an immediate into an 8-bit register, B8-BF into a full-size one: bit 3 picks.
const uint8_t* mov_R_I(TextSlots& d, const uint8_t* p) {
    const uint8_t op = *p;
    d.info.width = (op >> 3) & 1;
    d.info.short_imm = d.info.width == 0 ? 1 : 0;
    text::put(d.mnemonic_text, "mov");
    text::put(d.operand1_text,
              d.info.width == 0 ? name_at(kRegisters8, op & 7) : register_name(d.info, op));
    return decode_immediate(p + 1, d.info, d.operand2_text);
}

}  // namespace

const uint8_t* decode_80_bf(TextSlots& d, const uint8_t* p) {
    d.info.opcode = *p;
    // A line per handler, laid out as the opcode map is.
    // clang-format off
    switch (*p) {
        case 0x80: case 0x81: case 0x82: case 0x83: return arith_E_I(d, p);
        case 0x84: case 0x85: return test_E_G(d, p);
        case 0x86: case 0x87: return xchg_G_E(d, p);
        case 0x88: case 0x89: case 0x8A: case 0x8B: return mov_E_G(d, p);
        case 0x8C: case 0x8E: return mov_Ew_Sw(d, p);
        case 0x8D: return lea_Gv_M(d, p);
        case 0x8F: return pop_Ev(d, p);
        case 0x90: return nop_or_pause(d, p);
        case 0x91: case 0x92: case 0x93: case 0x94:
        case 0x95: case 0x96: case 0x97: return xchg_R_rAX(d, p);
        case 0x9A: return call_Ap(d, p);
        case 0xA0: case 0xA1: case 0xA2: case 0xA3: return mov_rAX_O(d, p);
        case 0xA4: case 0xA5: case 0xA6: case 0xA7: return string_operation(d, p);
        case 0xA8: case 0xA9: return test_rAX_I(d, p);
        case 0xAA: case 0xAB: case 0xAC:
        case 0xAD: case 0xAE: case 0xAF: return string_operation(d, p);
        case 0xB0: case 0xB1: case 0xB2: case 0xB3: case 0xB4: case 0xB5: case 0xB6: case 0xB7:
        case 0xB8: case 0xB9: case 0xBA: case 0xBB: case 0xBC: case 0xBD: case 0xBE: case 0xBF:
            return mov_R_I(d, p);

        // The rows of kNoOperandRows are never dispatched here; should one arrive, it is the
        // dispatch's default, which stores no opcode.
        default: return decode_unknown(d, p);
    }
    // clang-format on
}

}  // namespace vorn
