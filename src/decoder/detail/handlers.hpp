// What the opcode handlers share: their entry points, one per range, and the pieces that more
// than one range needs. Private to the decoder.
#pragma once

#include <cstdint>

#include "decoder/decoder.hpp"
#include "decoder/detail/fields.hpp"
#include "decoder/detail/operands.hpp"
#include "decoder/detail/text.hpp"

namespace vorn {

// Opcode handlers, one per range. Each is entered with `p` on the opcode byte (for the
// two-byte map, on the 0F byte) and returns the position after the instruction.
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
inline const uint8_t* load_far_pointer(TextSlots& d, const uint8_t* modrm, const char* mnemonic) {
    d.info.width = 1;
    d.info.direction = 1;
    text::put(d.mnemonic_text, mnemonic);
    const uint8_t* next = decode_reg_rm(modrm, d.info, d.operand1_text, d.operand2_text);
    text::replace_size_word(d.operand2_text, operand16(d.info) ? "dword " : "fword ");
    return next;
}

}  // namespace vorn
