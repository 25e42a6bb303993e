// Public interface of the x86 decoder: one 32-bit instruction at a time, from a byte
// buffer into an InstructionInfo record and one line of Intel-syntax text.
// The decoder does no I/O, allocates nothing and keeps no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

struct InstructionInfo {
    // Prefix fields: negative (0xFF) means "not seen" / 32-bit default.
    int8_t rep_lock;      // 0 lock (F0), 1 rep (F3), 5 repnz (F2): index into the prefix names
    int8_t segment;       // 0 es .. 5 gs: index into the segment registers
    int8_t operand_size;  // 0: 16-bit operands
    int8_t address_size;  // 0: 16-bit addressing
    uint32_t opcode;
    uint8_t modrm;
    uint8_t sib;
    uint32_t displacement;
    uint32_t immediate;
    uint32_t address;     // virtual address of the first byte, prefixes included
    // Handler flags: zero against nonzero; 0xFF (never set) counts as set.
    uint8_t direction;
    uint8_t width;
    uint8_t short_imm;
};

// The composed line never reaches this size (the longest forms stay under 80 characters).
inline constexpr std::size_t kLineCapacity = 128;
// A decode reads at most this many bytes from its start position.
inline constexpr std::size_t kMaxInstructionLength = 15;
// Zero bytes a caller keeps behind its data so that a decode near the end stays in the buffer.
inline constexpr std::size_t kCodePadding = 17;

// Decodes the instruction at `position`, whose first byte has virtual address `address`.
// Fills `info` and writes the NUL-terminated line (no newline) into `text`, which must hold
// kLineCapacity bytes. Returns the position after the instruction: always at least one byte on.
const uint8_t* decode_instruction(uint32_t address, const uint8_t* position, InstructionInfo& info,
                                  char* text);

}  // namespace vorn
