// What one decode shares between the frame, the operand decoders and the opcode handlers.
#pragma once

#include <cstdint>

#include "decoder.hpp"

namespace vorn {

// The text slots of one decode; the frame joins them into the line.
struct Decode {
    // Every slot starts empty. Only the first byte is cleared: every writer NUL-terminates,
    // and clearing 288 bytes per instruction would cost more than the decode itself.
    Decode(InstructionInfo& record, const uint8_t* first) : info(record), start(first) {
        prefix_text[0] = mnemonic_text[0] = '\0';
        operand1_text[0] = operand2_text[0] = operand3_text[0] = '\0';
    }
    Decode(const Decode&) = delete;
    Decode& operator=(const Decode&) = delete;

    InstructionInfo& info;
    const uint8_t* start;  // first byte of the instruction, prefixes included
    // Set instead of the slots when a repeated prefix class makes the first byte stand alone.
    const char* pseudo_text = nullptr;
    char prefix_text[64];
    char mnemonic_text[32];
    char operand1_text[64];
    char operand2_text[64];
    char operand3_text[64];

    // Bytes from the instruction's first byte up to `end`: the length used by relative targets.
    uint32_t length_to(const uint8_t* end) const { return static_cast<uint32_t>(end - start); }
};

// decode_instruction in two steps, for the listing loop, which writes the address and the
// bytes in front of the line and so composes the line straight into its output buffer:
// decode_slots resets `d.info` and fills the slots (or `pseudo_text`) and returns the position
// after the instruction; compose_line writes the line at `out`, without NUL or newline, and
// returns its end. `out` needs kLineCapacity bytes.
const uint8_t* decode_slots(Decode& d, uint32_t address);
char* compose_line(const Decode& d, char* out);

// Opcode handlers, one per range. Each is entered with `p` on the opcode byte (for the
// two-byte map, on the 0F byte) and returns the position after the instruction.
const uint8_t* decode_00_7f(Decode& d, const uint8_t* p);
const uint8_t* decode_80_bf(Decode& d, const uint8_t* p);
const uint8_t* decode_c0_ff(Decode& d, const uint8_t* p);
const uint8_t* decode_0f(Decode& d, const uint8_t* p);

// The dispatch's default: "???" for the one opcode byte, nothing else read or stored.
const uint8_t* decode_unknown(Decode& d, const uint8_t* p);

}  // namespace vorn
