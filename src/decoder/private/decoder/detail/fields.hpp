// Little helpers the opcode handlers and operand decoders share: little-endian reads of
// immediates and displacements, ModRM fields, and the fixed accumulator operand.
#pragma once

#include <cstdint>

#include "decoder/decoder.hpp"

namespace vorn {

inline uint32_t read_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Bits 3-5 of the ModRM byte: a register number or an opcode extension.
inline unsigned reg_field(const uint8_t* modrm) { return (*modrm >> 3) & 7; }

// A 66 prefix was seen (or a handler forced 16-bit operands).
inline bool operand16(const InstructionInfo& info) { return info.operand_size >= 0; }

// al, or eax / ax by operand size: the fixed accumulator operand.
inline const char* accumulator(const InstructionInfo& info) {
    if (info.width == 0) return "al";
    return operand16(info) ? "ax" : "eax";
}

}  // namespace vorn
