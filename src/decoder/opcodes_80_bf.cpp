// Opcode handlers 80-BF: immediate arithmetic group, test/xchg/mov with ModRM, segment moves,
// lea, pop r/m, nop/pause, xchg with the accumulator, size conversions, far call, flag
// pushes, direct-address moves, string instructions, test of the accumulator, mov immediate.
#include "decoder/detail/handlers.hpp"
#include "decoder/detail/name_table.hpp"

namespace vorn {
namespace {

// 80-83: arithmetic name by the reg field, r/m, immediate.
const uint8_t* arithmetic_immediate(TextSlots& d, const uint8_t* p, uint8_t op) {
    InstructionInfo& info = d.info;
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

// 8C (r/m <- sreg) and 8E (sreg <- r/m): always 16-bit. Reg fields 6 and 7 name no segment
// register; the name lookup runs on into the 32-bit registers (eax, ecx).
const uint8_t* segment_move(TextSlots& d, const uint8_t* p, uint8_t op) {
    InstructionInfo& info = d.info;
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
const uint8_t* far_call(TextSlots& d, const uint8_t* p) {
    text::put(d.mnemonic_text, "call");
    return decode_far_pointer(p + 1, d.info, d.operand1_text, d.operand2_text, " : ");
}

// A0-A3: mov between the accumulator and a direct address (no ModRM).
const uint8_t* direct_move(TextSlots& d, const uint8_t* p, uint8_t op) {
    InstructionInfo& info = d.info;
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
const uint8_t* string_operation(TextSlots& d, const uint8_t* p, uint8_t op) {
    InstructionInfo& info = d.info;
    info.width = op & 1;
    if (info.rep_lock > 0)
        text::put(d.prefix_text, name_at(kPrefixNames, static_cast<unsigned>(info.rep_lock)));
    char* out = text::put(d.mnemonic_text, name_at(kStringOps, (op >> 1) & 7));
    text::put_char(out, info.width == 0 ? 'b' : operand16(info) ? 'w' : 'd');
    return p + 1;
}

}  // namespace

const uint8_t* decode_80_bf(TextSlots& d, const uint8_t* p) {
    InstructionInfo& info = d.info;
    const uint8_t op = *p;
    info.opcode = op;
    // The cases are laid out as the opcode map is.
    // clang-format off
    switch (op) {
        // Immediate arithmetic group: 80/82 byte, 81 full-size, 83 sign-extended byte.
        case 0x80: case 0x81: case 0x82: case 0x83:
            return arithmetic_immediate(d, p, op);

        // test, xchg, mov with ModRM: d = bit 1, w = bit 0.
        case 0x84: case 0x85: case 0x86: case 0x87:
        case 0x88: case 0x89: case 0x8A: case 0x8B:
            info.direction = (op >> 1) & 1;
            info.width = op & 1;
            text::put(d.mnemonic_text, op < 0x86 ? "test" : op < 0x88 ? "xchg" : "mov");
            return decode_reg_rm(p + 1, info, d.operand1_text, d.operand2_text);

        // mov to and from a segment register.
        case 0x8C: case 0x8E:
            return segment_move(d, p, op);

        // lea: register, then the memory operand with its size word.
        case 0x8D:
            info.width = 1;
            info.direction = 1;
            text::put(d.mnemonic_text, "lea");
            return decode_reg_rm(p + 1, info, d.operand1_text, d.operand2_text);

        // pop r/m; the reg field is not looked at.
        case 0x8F:
            info.width = 1;
            text::put(d.mnemonic_text, "pop");
            return decode_rm_operand(p + 1, info, d.operand1_text);

        // nop, or pause with F3.
        case 0x90:
            text::put(d.mnemonic_text, info.rep_lock == 1 ? "pause" : "nop");
            return p + 1;

        // xchg of a register with the accumulator.
        case 0x91: case 0x92: case 0x93: case 0x94: case 0x95: case 0x96: case 0x97:
            text::put(d.mnemonic_text, "xchg");
            text::put(d.operand1_text, register_name(info, op & 7));
            text::put(d.operand2_text, operand16(info) ? "ax" : "eax");
            return p + 1;

        // cwde/cbw and cdq/cwd.
        case 0x98:
            text::put(d.mnemonic_text, operand16(info) ? "cbw" : "cwde");
            return p + 1;
        case 0x99:
            text::put(d.mnemonic_text, operand16(info) ? "cwd" : "cdq");
            return p + 1;

        // Far call with a direct pointer.
        case 0x9A:
            return far_call(d, p);

        case 0x9B:
            text::put(d.mnemonic_text, "wait");
            return p + 1;

        // pushfd/pushfw, popfd/popfw: the push-all rule with bit 7 set.
        case 0x9C: case 0x9D: {
            char* out = text::put(d.mnemonic_text, (op & 1) != 0 ? "popf" : "pushf");
            text::put_char(out, operand16(info) ? 'w' : 'd');
            return p + 1;
        }

        case 0x9E:
            text::put(d.mnemonic_text, "sahf");
            return p + 1;
        case 0x9F:
            text::put(d.mnemonic_text, "lahf");
            return p + 1;

        // mov between the accumulator and a direct address.
        case 0xA0: case 0xA1: case 0xA2: case 0xA3:
            return direct_move(d, p, op);

        // String instructions (A8/A9 between them are test).
        case 0xA4: case 0xA5: case 0xA6: case 0xA7:
        case 0xAA: case 0xAB: case 0xAC: case 0xAD: case 0xAE: case 0xAF:
            return string_operation(d, p, op);

        // test al/eax with an immediate.
        case 0xA8: case 0xA9:
            info.width = op & 1;
            info.short_imm = op == 0xA8 ? 1 : 0;
            text::put(d.mnemonic_text, "test");
            text::put(d.operand1_text, accumulator(info));
            return decode_immediate(p + 1, info, d.operand2_text);

        // B0-BF, the only bytes left: mov of an immediate into a register, B0-B7 8-bit,
        // B8-BF full size.
        default:
            info.width = (op >> 3) & 1;
            info.short_imm = info.width == 0 ? 1 : 0;
            text::put(d.mnemonic_text, "mov");
            text::put(d.operand1_text,
                      info.width == 0 ? name_at(kRegisters8, op & 7) : register_name(info, op));
            return decode_immediate(p + 1, info, d.operand2_text);
    }
    // clang-format on
}

}  // namespace vorn
