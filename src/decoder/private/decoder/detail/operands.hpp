// Operand decoders: ModRM, SIB, displacement and immediate operands and register names.
// Each reads at `position`, stores what it read into the record, writes its text into the
// given slot (replacing its content) and returns the position after what it consumed.
#pragma once

#include <cstdint>

#include "decoder/decoder.hpp"

namespace vorn {

// `position` on the ModRM byte; a register (mod 11) or memory operand with size word.
const uint8_t* decode_rm_operand(const uint8_t* position, InstructionInfo& info, char* slot);

// `position` on the SIB byte; writes the address without brackets. Returns the position of
// the last byte consumed (the SIB byte, or the last byte of its 32-bit displacement).
const uint8_t* decode_sib_operand(const uint8_t* position, InstructionInfo& info, char* slot);

// The r/m operand into `rm_slot`, then the register of the reg field into `reg_slot`: the
// E_G order (op r/m, reg) and the G_E order (op reg, r/m) by which slot is which.
const uint8_t* decode_E_G(const uint8_t* position, InstructionInfo& info, char* rm_slot,
                          char* reg_slot);
inline const uint8_t* decode_G_E(const uint8_t* position, InstructionInfo& info, char* reg_slot,
                                 char* rm_slot) {
    return decode_E_G(position, info, rm_slot, reg_slot);
}

// The order by the record's direction bit: G_E when it is set, else E_G.
inline const uint8_t* decode_reg_rm(const uint8_t* position, InstructionInfo& info,
                                    char* first_slot, char* second_slot) {
    if (info.direction != 0) return decode_G_E(position, info, first_slot, second_slot);
    return decode_E_G(position, info, first_slot, second_slot);
}

// One byte when `short_imm` is set, else four bytes (32-bit) or two (16-bit operand size).
const uint8_t* decode_immediate(const uint8_t* position, InstructionInfo& info, char* slot);

// The pointer of a direct far call or jump: an offset of the operand size, then a two-byte
// selector (operand_size is left at 16-bit, as the selector's read needs). Writes
// "far selector<separator>offset" into `slot`, using `scratch` for the offset and emptying it.
const uint8_t* decode_far_pointer(const uint8_t* position, InstructionInfo& info, char* slot,
                                  char* scratch, const char* separator);

// 32-bit or 16-bit register of the low three bits of `number`, by operand size.
const char* register_name(const InstructionInfo& info, unsigned number);

}  // namespace vorn
