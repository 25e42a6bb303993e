// What one decode shares between the frame, the operand decoders and the opcode handlers.
#pragma once

#include <cstdint>

#include "decoder.hpp"

namespace vorn {

// The text slots of one decode; the frame joins them into the line.
struct Decode {
    InstructionInfo& info;
    const uint8_t* start;  // first byte of the instruction, prefixes included
    char prefix_text[64];
    char mnemonic_text[32];
    char operand1_text[64];
    char operand2_text[64];
    char operand3_text[64];

    // Bytes from the instruction's first byte up to `end`: the length used by relative targets.
    uint32_t length_to(const uint8_t* end) const { return static_cast<uint32_t>(end - start); }
};

// Opcode handlers, one per range. Each is entered with `p` on the opcode byte (for the
// two-byte map, on the 0F byte) and returns the position after the instruction.
const uint8_t* decode_00_7f(Decode& d, const uint8_t* p);
const uint8_t* decode_80_bf(Decode& d, const uint8_t* p);
const uint8_t* decode_c0_ff(Decode& d, const uint8_t* p);
const uint8_t* decode_0f(Decode& d, const uint8_t* p);

// The dispatch's default: "???" for the one opcode byte, nothing else read or stored.
const uint8_t* decode_unknown(Decode& d, const uint8_t* p);

}  // namespace vorn
