// What one decode shares between the frame, the operand decoders and the opcode handlers.
#pragma once

#include <cstdint>
#include <cstring>

#include "decoder.hpp"

namespace vorn {

// The text slots of one decode; the frame joins them into the line.
struct Decode {
    // For one decode: every slot starts empty. Only the first byte of each is cleared; every
    // writer NUL-terminates.
    Decode(InstructionInfo& record, const uint8_t* first) : info(record), start(first) {
        prefix_text[0] = mnemonic_text[0] = '\0';
        operand1_text[0] = operand2_text[0] = operand3_text[0] = '\0';
    }
    // For a run of decodes through reset() and compose_line(), which copies the slots eight
    // bytes at a time and so needs the bytes behind each NUL initialised as well.
    struct Reused {};
    Decode(InstructionInfo& record, Reused) : info(record), start(nullptr) {
        std::memset(prefix_text, 0, sizeof prefix_text);
        std::memset(mnemonic_text, 0, sizeof mnemonic_text);
        std::memset(operand1_text, 0, sizeof operand1_text);
        std::memset(operand2_text, 0, sizeof operand2_text);
        std::memset(operand3_text, 0, sizeof operand3_text);
    }
    Decode(const Decode&) = delete;
    Decode& operator=(const Decode&) = delete;

    // Makes the slots empty again for the next instruction at `first`. Only the first byte of
    // each is cleared: every writer NUL-terminates, and what lies behind stays initialised.
    void reset(const uint8_t* first) {
        start = first;
        pseudo_text = nullptr;
        reads_address = false;
        prefix_text[0] = mnemonic_text[0] = '\0';
        operand1_text[0] = operand2_text[0] = operand3_text[0] = '\0';
    }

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
    // Every handler that reads `info.address` asks for it, so it also marks the line as
    // depending on where the instruction is, not only on its bytes.
    uint32_t length_to(const uint8_t* end) const {
        reads_address = true;
        return static_cast<uint32_t>(end - start);
    }
    mutable bool reads_address = false;
};

// decode_instruction in two steps, for the listing loop, which writes the address and the
// bytes in front of the line and so composes the line straight into its output buffer:
// decode_slots resets `d.info` and fills the slots (or `pseudo_text`) and returns the position
// after the instruction; compose_line writes the line at `out`, without NUL or newline, and
// returns its end. compose_line takes a Decode made with Decode::Reused, and `out` needs
// kComposeRoom bytes: the slots are copied in blocks of eight, so up to seven bytes behind
// the end are scratched.
inline constexpr std::size_t kComposeRoom = kLineCapacity + 8;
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
