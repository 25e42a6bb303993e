// Two-byte opcodes 0F xx. Known second bytes are 80-CF less a few holes; everything else
// is "???" for the two bytes. The opcode is stored as the two bytes read little-endian.
#include "decoder/detail/handlers.hpp"
#include "decoder/detail/name_table.hpp"

namespace vorn {
namespace {

// 80-8F jcc rel32 (rel16 under 66): the target has no "short", and wraps to 16 bits
// under 16-bit operand size.
const uint8_t* jcc_Jz(TextSlots& d, const uint8_t* p) {
    text::put(d.mnemonic_text, name_at(kConditions, condition_entry(p[1])));
    return near_branch(d, p + 2);
}

// 90-9F setcc r/m8.
const uint8_t* setcc_Eb(TextSlots& d, const uint8_t* p) {
    d.info.width = 0;
    text::put(d.mnemonic_text, name_at(kSetConditions, condition_entry(p[1])));
    return decode_rm_operand(p + 2, d.info, d.operand1_text);
}

// A0 push fs, A1 pop fs, A8 push gs, A9 pop gs.
const uint8_t* push_pop_fs_gs(TextSlots& d, const uint8_t* p) {
    const uint8_t op = p[1];
    text::put(d.mnemonic_text, (op & 1) != 0 ? "pop" : "push");
    text::put(d.operand1_text, (op & 8) != 0 ? "gs" : "fs");
    return p + 2;
}

// A3 bt, AB bts, B3 btr, BB btc r/m, reg: the name is bits 3-4 of the second byte. The
// record keeps the opcode's d and w bits (both set); the listing is r/m first all the same.
const uint8_t* bit_test_Ev_Gv(TextSlots& d, const uint8_t* p) {
    const uint8_t op = p[1];
    d.info.direction = (op >> 1) & 1;
    d.info.width = op & 1;
    text::put(d.mnemonic_text, name_at(kBitTests, (op >> 3) & 3));
    return decode_E_G(p + 2, d.info, d.operand1_text, d.operand2_text);
}

// BA /4-/7 bt, bts, btr, btc r/m, imm8; /0-/3 give the same names (reg field modulo 4).
const uint8_t* bit_test_Ev_Ib(TextSlots& d, const uint8_t* p) {
    d.info.width = 1;
    d.info.short_imm = 1;
    text::put(d.mnemonic_text, name_at(kBitTests, reg_field(p + 2) & 3));
    const uint8_t* next = decode_rm_operand(p + 2, d.info, d.operand1_text);
    return decode_immediate(next, d.info, d.operand2_text);
}

// A4/AC shld/shrd r/m, reg and the count: the record has d set, the listing is r/m first.
const uint8_t* double_shift_Ev_Gv(TextSlots& d, const uint8_t* p) {
    d.info.width = 1;
    d.info.direction = 1;
    text::put(d.mnemonic_text, (p[1] & 8) != 0 ? "shrd" : "shld");
    return decode_E_G(p + 2, d.info, d.operand1_text, d.operand2_text);
}

// A4 shld, AC shrd by an immediate count.
const uint8_t* double_shift_Ev_Gv_Ib(TextSlots& d, const uint8_t* p) {
    d.info.short_imm = 1;
    const uint8_t* next = double_shift_Ev_Gv(d, p);
    return decode_immediate(next, d.info, d.operand3_text);
}

// A5 shld, AD shrd by cl.
const uint8_t* double_shift_Ev_Gv_CL(TextSlots& d, const uint8_t* p) {
    const uint8_t* next = double_shift_Ev_Gv(d, p);
    text::put(d.operand3_text, "cl");
    return next;
}

// Register first, r/m second, full-size operands: imul (AF), bsf/bsr (BC/BD).
const uint8_t* Gv_Ev(TextSlots& d, const uint8_t* p, const char* mnemonic) {
    d.info.width = 1;
    d.info.direction = 1;
    text::put(d.mnemonic_text, mnemonic);
    return decode_G_E(p + 2, d.info, d.operand1_text, d.operand2_text);
}

// r/m first, register second, w from bit 0: cmpxchg (B0/B1), xadd (C0/C1). The record has d
// set, as for the other two-byte ModRM forms; only the listing order differs.
const uint8_t* E_G(TextSlots& d, const uint8_t* p, const char* mnemonic) {
    d.info.width = p[1] & 1;
    d.info.direction = 1;
    text::put(d.mnemonic_text, mnemonic);
    return decode_E_G(p + 2, d.info, d.operand1_text, d.operand2_text);
}

// B6/B7 movzx, BE/BF movsx: the destination follows the operand size, the source is a
// byte (B6, BE) or a word (B7, BF) whatever the operand size.
const uint8_t* move_extend_Gv_E(TextSlots& d, const uint8_t* p) {
    const uint8_t op = p[1];
    d.info.width = op & 1;
    text::put(d.mnemonic_text, (op & 8) != 0 ? "movsx" : "movzx");
    text::put(d.operand1_text, register_name(d.info, reg_field(p + 2)));
    // The word source is the 16-bit form of the r/m operand; the record keeps its size.
    const int8_t operand_size = d.info.operand_size;
    if (d.info.width != 0) d.info.operand_size = 0;
    const uint8_t* next = decode_rm_operand(p + 2, d.info, d.operand2_text);
    d.info.operand_size = operand_size;
    return next;
}

// A2 cpuid.
const uint8_t* cpuid(TextSlots& d, const uint8_t* p) {
    text::put(d.mnemonic_text, "cpuid");
    return p + 2;
}

// Second bytes with no handler: "???" for the two bytes, nothing after them read.
const uint8_t* unknown_two_byte(TextSlots& d, const uint8_t* p) {
    text::put(d.mnemonic_text, "???");
    return p + 2;
}

// C8-CF bswap reg.
const uint8_t* bswap_R(TextSlots& d, const uint8_t* p) {
    text::put(d.mnemonic_text, "bswap");
    text::put(d.operand1_text, register_name(d.info, p[1]));
    return p + 2;
}

}  // namespace

const uint8_t* decode_0f(TextSlots& d, const uint8_t* p) {
    const uint8_t op = p[1];
    d.info.opcode = 0x0Fu | static_cast<uint32_t>(op) << 8;
    // A line per handler, laid out as the opcode map is.
    // clang-format off
    switch (op) {
        // jo jno jb jnb jz jnz jbe ja js jns jp jnp jl jge jle jg, rel32/rel16
        case 0x80: case 0x81: case 0x82: case 0x83: case 0x84: case 0x85: case 0x86: case 0x87:
        case 0x88: case 0x89: case 0x8A: case 0x8B: case 0x8C: case 0x8D: case 0x8E: case 0x8F:
            return jcc_Jz(d, p);
        // seto setno setb setnb sete setne setbe seta sets setns setpe setpo setl setge setle setg
        case 0x90: case 0x91: case 0x92: case 0x93: case 0x94: case 0x95: case 0x96: case 0x97:
        case 0x98: case 0x99: case 0x9A: case 0x9B: case 0x9C: case 0x9D: case 0x9E: case 0x9F:
            return setcc_Eb(d, p);
        case 0xA0: case 0xA1: case 0xA8: case 0xA9: return push_pop_fs_gs(d, p);
        case 0xA2: return cpuid(d, p);
        case 0xA3: case 0xAB: case 0xB3: case 0xBB: return bit_test_Ev_Gv(d, p);
        case 0xA4: case 0xAC: return double_shift_Ev_Gv_Ib(d, p);
        case 0xA5: case 0xAD: return double_shift_Ev_Gv_CL(d, p);
        case 0xAF: return Gv_Ev(d, p, "imul");
        case 0xB0: case 0xB1: return E_G(d, p, "cmpxchg");
        case 0xB2: return load_far_Gv_Mp(d, p + 2, "lss");
        case 0xB4: return load_far_Gv_Mp(d, p + 2, "lfs");
        case 0xB5: return load_far_Gv_Mp(d, p + 2, "lgs");
        case 0xB6: case 0xB7: case 0xBE: case 0xBF: return move_extend_Gv_E(d, p);
        case 0xBA: return bit_test_Ev_Ib(d, p);
        case 0xBC: return Gv_Ev(d, p, "bsf");
        case 0xBD: return Gv_Ev(d, p, "bsr");
        case 0xC0: case 0xC1: return E_G(d, p, "xadd");
        case 0xC8: case 0xC9: case 0xCA: case 0xCB:
        case 0xCC: case 0xCD: case 0xCE: case 0xCF: return bswap_R(d, p);

        // 00-7F, A6 A7 AA AE B8 B9, C2-C7 and D0-FF.
        default: return unknown_two_byte(d, p);
    }
    // clang-format on
}

}  // namespace vorn
