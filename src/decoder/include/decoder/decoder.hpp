// The whole interface of the x86 decoder: one 32-bit instruction at a time, from a byte
// buffer into an InstructionInfo record and one line of Intel-syntax text, in one call or in
// two steps (decode into the text slots, then compose the line wherever the caller wants it).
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
    uint32_t address;  // virtual address of the first byte, prefixes included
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
// A decode that starts on the last byte of the data reads at most kMaxInstructionLength - 1 = 14
// bytes past it; 17 is the margin the listing's code buffer has always had, three to spare.
inline constexpr std::size_t kCodePadding = 17;
static_assert(kCodePadding >= kMaxInstructionLength - 1);

// Upper-case hexadecimal digits, as "%X" writes them: the decoder's and the listing's.
inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// The text slots of one decode, which the opcode handlers fill and compose_line joins into the
// line. They start empty, and decode_slots empties them again for each instruction: only the
// first byte of each is cleared, as every writer NUL-terminates.
struct TextSlots {
    explicit TextSlots(InstructionInfo& record) : info(record) {
        prefix_text[0] = mnemonic_text[0] = '\0';
        operand1_text[0] = operand2_text[0] = operand3_text[0] = '\0';
    }
    TextSlots(const TextSlots&) = delete;
    TextSlots& operator=(const TextSlots&) = delete;

    InstructionInfo& info;
    const uint8_t* start = nullptr;  // first byte of the instruction, prefixes included
    // Set instead of the slots when a repeated prefix class makes the first byte stand alone.
    const char* pseudo_text = nullptr;
    // Set by the relative branches, whose line shows a target worked out from the address: such
    // a line depends on where the instruction is, not only on its bytes.
    bool address_dependent = false;
    char prefix_text[64];
    char mnemonic_text[32];
    char operand1_text[64];
    char operand2_text[64];
    char operand3_text[64];
};

// Decodes the instruction at `position`, whose first byte has virtual address `address`.
// Fills `info` and writes the NUL-terminated line (no newline) into `text`, which must hold
// kLineCapacity bytes. Returns the position after the instruction: always at least one byte on.
const uint8_t* decode_instruction(uint32_t address, const uint8_t* position, InstructionInfo& info,
                                  char* text);

// decode_instruction in two steps, for a caller that writes the line into a buffer of its own,
// such as the listing, which puts the address and the bytes in front of it.
// decode_slots resets `slots` (and `slots.info`), decodes the instruction at `position` into
// them and returns the position after it. compose_line then writes the line at `out`, which
// needs kLineCapacity bytes, without NUL or newline, and returns its end.
const uint8_t* decode_slots(TextSlots& slots, uint32_t address, const uint8_t* position);
char* compose_line(const TextSlots& slots, char* out);

}  // namespace vorn
