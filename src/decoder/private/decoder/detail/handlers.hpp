// What the opcode handlers share: their entry points, one per range, and the pieces that more
// than one range needs. Private to the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decoder/decoder.hpp"
#include "decoder/detail/fields.hpp"
#include "decoder/detail/operands.hpp"
#include "decoder/detail/text.hpp"

namespace vorn {

// The ranges of the first-byte dispatch (decode_slots, frame.cpp). Each range and each of its
// handlers is entered with `p` on the opcode byte (for the two-byte map, on the 0F byte) and
// returns the position after the instruction; the shared pieces below say where they start.
//
// A handler is named by what it does, then its operand forms in operand order, with the letters
// of the usual opcode maps. Addressing: E r/m, G the reg field's register, M memory only (the
// register form is no valid encoding), I immediate, J relative target, O direct offset, A direct
// far pointer, R the register in the opcode, S segment register, rAX the accumulator; a fixed
// operand goes by its name (CL, DX, 1, fs_gs). Size: b byte, w word, v the operand size, z a word
// or doubleword by operand size (Jz), a a pair of operand-size words (bound's Ma), p a far
// pointer, 16:32 or 16:16 bits (Ap, Mp). Where a form has no size letter, the opcode's bits or
// the operand size pick the size, and the handler's comment says which: mostly the w bit (bit
// 0); bit 3 for mov_R_I; the s bit (bit 1), one byte or the operand size, for the immediates of
// push_I, imul_Gv_Ev_I and arith_E_I. A form whose d bit (bit 1) swaps its operands is named by its
// d = 0 order. A handler without operands, or with implicit ones only, is named by what it does;
// one that serves several mnemonics, given to it, by its operand forms alone (Gv_Ev, E_G).
const uint8_t* decode_00_7f(TextSlots& d, const uint8_t* p);
const uint8_t* decode_80_bf(TextSlots& d, const uint8_t* p);
const uint8_t* decode_c0_ff(TextSlots& d, const uint8_t* p);
const uint8_t* decode_0f(TextSlots& d, const uint8_t* p);

// The dispatch's default: "???" for the one opcode byte, nothing else read; the opcode keeps
// its initial value, even where the range stored it already.
const uint8_t* decode_unknown(TextSlots& d, const uint8_t* p);

// Entry of a condition name (jcc, setcc): bits 1-3 of the opcode byte, the second eight when
// bit 0 is set.
inline unsigned condition_entry(uint8_t op) { return ((op >> 1) & 7) + ((op & 1) != 0 ? 8 : 0); }

// The target of a relative branch that ends at `end`: the address after the instruction plus
// the displacement. The line then depends on the instruction's address, and is marked so.
inline uint32_t branch_target(TextSlots& d, const uint8_t* end, uint32_t displacement) {
    d.address_dependent = true;
    return d.info.address + static_cast<uint32_t>(end - d.start) + displacement;
}

// rel8 at `rel`, the last byte of the instruction: "short target" into operand1.
inline const uint8_t* short_branch(TextSlots& d, const uint8_t* rel) {
    const auto displacement =
        static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*rel)));
    const uint32_t target = branch_target(d, rel + 1, displacement);
    text::put_hex(text::put(d.operand1_text, "short "), target);
    return rel + 1;
}

// rel32 at `rel`, or rel16 under a 66 prefix, whose target is then cut to 16 bits: the target
// into operand1, without "short".
inline const uint8_t* near_branch(TextSlots& d, const uint8_t* rel) {
    uint32_t target;
    const uint8_t* end;
    if (operand16(d.info)) {
        end = rel + 2;
        target = branch_target(d, end, read_u16(rel)) & 0xFFFF;
    } else {
        end = rel + 4;
        target = branch_target(d, end, read_u32(rel));
    }
    text::put_hex(d.operand1_text, target);
    return end;
}

// les, lds (C4, C5) and lss, lfs, lgs (0F B2, B4, B5) reg, m16:32 (m16:16) with `modrm` on
// the ModRM byte: the register, then the memory operand as an fword (dword) pointer. A
// register operand (mod 11, not a valid load) has no size word and keeps its text.
inline const uint8_t* load_far_Gv_Mp(TextSlots& d, const uint8_t* modrm, const char* mnemonic) {
    d.info.width = 1;
    d.info.direction = 1;
    text::put(d.mnemonic_text, mnemonic);
    const uint8_t* next = decode_G_E(modrm, d.info, d.operand1_text, d.operand2_text);
    text::replace_size_word(d.operand2_text, operand16(d.info) ? "dword " : "fword ");
    return next;
}

// An opcode of one byte and no operands: its mnemonic, and the one a 66 prefix selects where
// that differs. A name has at most seven letters, so that it is copied as eight bytes at once.
struct NoOperandRow {
    uint8_t opcode;
    char name[8];
    char name16[8] = {};
};

// The no-operand rows looked up by opcode, before the dispatch by range.
class NoOperandTable {
public:
    template <std::size_t N>
    constexpr explicit NoOperandTable(const NoOperandRow (&rows)[N]) {
        unsigned previous = 0;
        for (std::size_t i = 0; i < N; ++i) {
            const NoOperandRow& row = rows[i];
            // Ascending rows, each named: a doubled or misplaced row fails here.
            if ((i > 0 && row.opcode <= previous) || row.name[0] == '\0') {
                valid_ = false;
                return;
            }
            previous = row.opcode;
            const std::size_t at = row.opcode;
            const char* name16 = row.name16[0] != '\0' ? row.name16 : row.name;
            for (std::size_t c = 0; c < 8; ++c) {
                name_[at][c] = row.name[c];
                name16_[at][c] = name16[c];
            }
        }
    }

    constexpr bool valid() const { return valid_; }
    // Whether `opcode` is a row: every row has a name.
    constexpr bool holds(uint8_t opcode) const { return name_[opcode][0] != '\0'; }
    constexpr const char* name(uint8_t opcode, bool under66) const {
        return under66 ? name16_[opcode] : name_[opcode];
    }

    // The handler of every row, with `p` on its opcode byte: the opcode, the mnemonic, no
    // operand, one byte.
    const uint8_t* decode(TextSlots& d, const uint8_t* p) const {
        d.info.opcode = *p;
        std::memcpy(d.mnemonic_text, name(*p, operand16(d.info)), 8);
        return p + 1;
    }

private:
    char name_[256][8] = {};
    char name16_[256][8] = {};
    bool valid_ = true;
};

// The one-byte opcodes whose line is their mnemonic alone, in opcode order, with the 66 form
// where it differs. The frame takes them here before the dispatch by range, so no range has a
// case for them.
inline constexpr NoOperandRow kNoOperandRows[] = {
    {0x60, "pushad", "pushaw"},
    {0x61, "popad", "popaw"},
    {0x98, "cwde", "cbw"},
    {0x99, "cdq", "cwd"},
    {0x9B, "wait"},
    {0x9C, "pushfd", "pushfw"},
    {0x9D, "popfd", "popfw"},
    {0x9E, "sahf"},
    {0x9F, "lahf"},
    {0xC3, "retn"},
    {0xC9, "leave"},
    {0xCB, "retf"},
    {0xCC, "int3"},
    {0xCE, "into"},
    {0xCF, "iretd", "iretw"},
    {0xD6, "salc"},
    {0xF1, "int1"},
    {0xF4, "hlt"},
    {0xF5, "cmc"},
};
inline constexpr NoOperandTable kNoOperands(kNoOperandRows);
static_assert(kNoOperands.valid());

}  // namespace vorn
