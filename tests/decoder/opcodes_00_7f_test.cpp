// One-byte opcodes 00-7F: composed line and length for each handler and its edge forms.
#include <gtest/gtest.h>

#include <cstring>

#include "decode_table.hpp"

namespace vorn::test {
namespace {

// Each row gives the instruction bytes, the composed line and the number of bytes used, prefixes
// included. A tab always separates the name from the operands, and it stays when there are none,
// as in "daa\t".
TEST(Opcodes00To7F, EachHandlerComposesLineAndLength) {
    // The digits of an immediate follow its size: a byte has two, a word four, and a doubleword
    // drops its leading zeros. The value 10h therefore reads 10 in 6B C1 10, 0010 in 66 69 C1 10
    // 00 and 10 again in 69 C1 10 00 00 00.
    const DecodeRow rows[] = {
        {"00 C8", "add\tal, cl", 2},
        {"01 C8", "add\teax, ecx", 2},
        {"03 C8", "add\tecx, eax", 2},
        {"66 01 C8", "add\tax, cx", 3},
        {"39 08", "cmp\tdword ptr [eax], ecx", 2},
        {"04 05", "add\tal, 05", 2},
        {"05 78 56 34 12", "add\teax, 12345678", 5},
        {"66 05 34 12", "add\tax, 1234", 4},
        {"3C 0A", "cmp\tal, 0A", 2},
        {"0E", "push\tcs", 1},
        {"1F", "pop\tds", 1},
        {"27", "daa\t", 1},
        {"4F", "dec\tedi", 1},
        {"66 41", "inc\tcx", 2},
        {"5D", "pop\tebp", 1},
        {"60", "pushad\t", 1},
        {"66 61", "popaw\t", 2},
        {"62 08", "bound\tecx, qword ptr [eax]", 2},
        {"66 62 08", "bound\tcx, dword ptr [eax]", 3},
        {"63 C8", "arpl\tax, cx", 2},
        {"63 08", "arpl\tword ptr [eax], cx", 2},
        {"68 78 56 34 12", "push\t12345678", 5},
        {"6A FF", "push\tFF", 2},
        {"6B C1 10", "imul\teax, ecx, 10", 3},
        {"69 C1 10 00 00 00", "imul\teax, ecx, 10", 6},
        {"66 69 C1 10 00", "imul\tax, cx, 0010", 5},
        {"F3 6C", "rep\tinsb\t", 2},
        {"66 6D", "insw\t", 2},
        {"F2 6F", "repnz\toutsd\t", 2},
        {"74 05", "jz\tshort 401007", 2},
        {"7F FE", "jg\tshort 401000", 2},
        {"66 74 05", "jz\tshort 401008", 3},
    };
    expect_table(rows);
}

// Bits 3 to 5 of the opcode choose the operation and the low three bits the operand form. 2B is
// row 5, form 3: sub with the register first, so 2B 08 reads ecx and then memory. 29 08 is form 1
// and puts memory first.
TEST(Opcodes00To7F, ArithmeticRows) {
    // Under 66 the immediate of form 5 shrinks to two bytes, so 66 0D FF FF is 4 bytes long;
    // reading four would swallow the start of the next instruction. The byte forms keep al and cl
    // under 66 and only grow by the prefix.
    const DecodeRow rows[] = {
        // Each row's name, in the r/m,reg and the accumulator form.
        {"01 C8", "add\teax, ecx", 2},
        {"09 C8", "or\teax, ecx", 2},
        {"11 C8", "adc\teax, ecx", 2},
        {"19 C8", "sbb\teax, ecx", 2},
        {"21 C8", "and\teax, ecx", 2},
        {"29 C8", "sub\teax, ecx", 2},
        {"31 C8", "xor\teax, ecx", 2},
        {"39 C8", "cmp\teax, ecx", 2},
        {"04 01", "add\tal, 01", 2},
        {"0C 01", "or\tal, 01", 2},
        {"14 01", "adc\tal, 01", 2},
        {"1C 01", "sbb\tal, 01", 2},
        {"24 80", "and\tal, 80", 2},
        {"2C 01", "sub\tal, 01", 2},
        {"34 01", "xor\tal, 01", 2},
        {"3C FF", "cmp\tal, FF", 2},  // never sign-extended
        // The six forms of one row: d and w bits, then al and eax with immediates.
        {"28 08", "sub\tbyte ptr [eax], cl", 2},
        {"29 08", "sub\tdword ptr [eax], ecx", 2},
        {"2A 08", "sub\tcl, byte ptr [eax]", 2},
        {"2B 08", "sub\tecx, dword ptr [eax]", 2},
        {"2C 08", "sub\tal, 08", 2},
        {"2D 08 00 00 00", "sub\teax, 8", 5},
        {"02 C8", "add\tcl, al", 2},
        {"32 E4", "xor\tah, ah", 2},
        // 16-bit operand size: registers, size words and two-byte immediates.
        {"66 2B 08", "sub\tcx, word ptr [eax]", 3},
        {"66 0D FF FF", "or\tax, FFFF", 4},
        {"66 3D 00 00", "cmp\tax, 0000", 4},
        {"66 04 05", "add\tal, 05", 3},
        {"66 00 C8", "add\tal, cl", 3},
        {"15 00 00 00 80", "adc\teax, 80000000", 5},
        {"35 00 00 00 00", "xor\teax, 0", 5},
    };
    expect_table(rows);
}

// A displacement after a register is printed as a sign and a magnitude, so F8 becomes "- 08". The
// lowest values are their own negation: 80 gives "- 80" and 80000000 gives "- 80000000". An
// address with no register is printed unsigned.
TEST(Opcodes00To7F, MemoryOperandForms) {
    // In 01 44 8D F8 the ModRM byte 44 has mod 01 and rm 4, so a SIB byte and one displacement
    // byte follow. SIB 8D means scale 4, index ecx and base 5, which is ebp here. Under mod 00 the
    // same base value means no base and four displacement bytes, as in the 01 04 8D row.
    const DecodeRow rows[] = {
        // Segment overrides show in memory operands, never on registers.
        {"26 00 08", "add\tbyte ptr es:[eax], cl", 3},
        {"36 03 45 F8", "add\teax, dword ptr ss:[ebp - 08]", 4},
        {"64 31 04 24", "xor\tdword ptr fs:[esp], eax", 4},
        {"65 01 C8", "add\teax, ecx", 3},
        {"2E 02 C8", "add\tcl, al", 3},
        // Absolute addresses: mod 00 rm 5 (32-bit), mod 00 rm 6 (16-bit, four digits).
        {"01 05 00 10 40 00", "add\tdword ptr [401000], eax", 6},
        {"3E 01 05 00 00 00 00", "add\tdword ptr ds:[0], eax", 7},
        {"67 03 06 34 12", "add\teax, dword ptr [1234]", 5},
        {"67 00 06 0A 00", "add\tbyte ptr [000A], al", 5},
        // 16-bit addressing with 8-bit and 16-bit displacements.
        {"67 01 07", "add\tdword ptr [bx], eax", 3},
        {"67 66 01 47 F8", "add\tword ptr [bx - 08], ax", 5},
        {"67 01 87 00 80", "add\tdword ptr [bx - 8000], eax", 5},
        {"67 01 42 10", "add\tdword ptr [bp+si + 10], eax", 4},
        // SIB without index, with a scaled index, and base 101 under each mod.
        {"01 04 24", "add\tdword ptr [esp], eax", 3},
        {"01 04 88", "add\tdword ptr [eax + ecx * 4], eax", 3},
        {"01 04 25 78 56 34 12", "add\tdword ptr [12345678], eax", 7},
        {"01 04 8D 10 00 00 00", "add\tdword ptr [ecx * 4 + 10], eax", 7},
        {"01 44 25 08", "add\tdword ptr [ebp + 08], eax", 4},
        {"01 84 25 00 01 00 00", "add\tdword ptr [ebp + 100], eax", 7},
        {"01 44 8D F8", "add\tdword ptr [ebp + ecx * 4 - 08], eax", 4},
        // One-byte displacements F8 and 80; four-byte ones without leading zeros.
        {"01 45 F8", "add\tdword ptr [ebp - 08], eax", 3},
        {"01 45 80", "add\tdword ptr [ebp - 80], eax", 3},
        {"01 85 F8 FF FF FF", "add\tdword ptr [ebp - 8], eax", 6},
        {"01 85 00 00 00 80", "add\tdword ptr [ebp - 80000000], eax", 6},
    };
    expect_table(rows);
}

// In 40-5F the low three bits are the register number, so 4C is 48 plus 4, dec esp. Segment pushes
// and pops take the segment from bits 3 and 4; there is no pop cs, because 0F introduces the
// two-byte opcodes.
TEST(Opcodes00To7F, RegisterAndSegmentOps) {
    // 66 renames general registers and turns pushad into pushaw, but push es keeps its text and
    // only gains a byte.
    const DecodeRow rows[] = {
        {"06", "push\tes", 1},    {"07", "pop\tes", 1},     {"0E", "push\tcs", 1},
        {"16", "push\tss", 1},    {"17", "pop\tss", 1},     {"1E", "push\tds", 1},
        {"1F", "pop\tds", 1},     {"66 06", "push\tes", 2}, {"27", "daa\t", 1},
        {"2F", "das\t", 1},       {"37", "aaa\t", 1},       {"3F", "aas\t", 1},
        {"40", "inc\teax", 1},    {"47", "inc\tedi", 1},    {"48", "dec\teax", 1},
        {"4C", "dec\tesp", 1},    {"66 40", "inc\tax", 2},  {"66 4F", "dec\tdi", 2},
        {"50", "push\teax", 1},   {"54", "push\tesp", 1},   {"57", "push\tedi", 1},
        {"58", "pop\teax", 1},    {"5F", "pop\tedi", 1},    {"66 50", "push\tax", 2},
        {"66 5E", "pop\tsi", 2},  {"60", "pushad\t", 1},    {"61", "popad\t", 1},
        {"66 60", "pushaw\t", 2},
    };
    expect_table(rows);
}

// bound compares a register with a pair of limits in memory, which is why its memory operand is
// twice the operand size.
TEST(Opcodes00To7F, BoundArplPushImul) {
    // An immediate comes after the whole memory operand. The 13-byte imul row is two prefixes,
    // opcode, ModRM 84, SIB C8, four displacement bytes and four immediate bytes. Byte immediates
    // of push and imul are shown as stored, so FF stays FF although the processor sign-extends it.
    const DecodeRow rows[] = {
        // bound: the size word becomes qword (dword under 66); segment and address stay.
        {"26 62 08", "bound\tecx, qword ptr es:[eax]", 3},
        {"62 44 24 08", "bound\teax, qword ptr [esp + 08]", 4},
        {"62 05 00 10 40 00", "bound\teax, qword ptr [401000]", 6},
        {"67 62 07", "bound\teax, qword ptr [bx]", 3},
        {"66 67 26 62 06 34 12", "bound\tax, dword ptr es:[1234]", 7},
        // bound with a register operand (undefined): the register text is kept.
        {"62 C8", "bound\tecx, al", 2},
        {"66 62 C8", "bound\tcx, al", 3},
        // arpl: always 16-bit, with or without 66.
        {"66 63 C8", "arpl\tax, cx", 3},
        {"26 63 08", "arpl\tword ptr es:[eax], cx", 3},
        {"63 44 24 08", "arpl\tword ptr [esp + 08], ax", 4},
        // push imm: a byte stays a byte, 16-bit immediates have four digits.
        {"6A 80", "push\t80", 2},
        {"6A 00", "push\t00", 2},
        {"66 6A FF", "push\tFF", 3},
        {"66 68 34 12", "push\t1234", 4},
        {"68 00 00 00 00", "push\t0", 5},
        // imul reg, r/m, imm.
        {"6B C1 FF", "imul\teax, ecx, FF", 3},
        {"66 6B C1 10", "imul\tax, cx, 10", 4},
        {"6B 44 24 08 10", "imul\teax, dword ptr [esp + 08], 10", 5},
        {"69 84 88 00 01 00 00 78 56 34 12",
         "imul\teax, dword ptr [eax + ecx * 4 + 100], 12345678",
         11},
        {"F0 64 69 84 C8 00 00 00 80 78 56 34 12",
         "imul\teax, dword ptr fs:[eax + ecx * 8 - 80000000], 12345678",
         13},
        {"67 69 06 34 12 78 56 34 12", "imul\teax, dword ptr [1234], 12345678", 9},
    };
    expect_table(rows);
}

// The low opcode bit separates the byte form from the wider one, and 66 affects only the wider
// one: 6D becomes insw, while 6C stays insb.
TEST(Opcodes00To7F, InputOutputStrings) {
    // A repeat prefix is printed as a name of its own with its own tab, before the instruction's
    // name and tab. A segment override is counted but not shown.
    const DecodeRow rows[] = {
        {"6C", "insb\t", 1},
        {"6D", "insd\t", 1},
        {"6E", "outsb\t", 1},
        {"6F", "outsd\t", 1},
        {"66 6F", "outsw\t", 2},
        {"66 6C", "insb\t", 2},
        {"F3 6E", "rep\toutsb\t", 2},
        {"F2 6C", "repnz\tinsb\t", 2},
        {"F3 66 6D", "rep\tinsw\t", 3},
        {"F0 6D", "insd\t", 2},  // lock is consumed, never shown
        {"2E F3 6F", "rep\toutsd\t", 3},
    };
    expect_table(rows);
}

// The low four bits of the opcode select the condition. The target is the instruction's address
// plus its length plus the sign-extended displacement byte: 75 80 at 401000 gives 401002 - 80 =
// 400F82.
TEST(Opcodes00To7F, ShortJumps) {
    // The optional fourth value is the address to decode at; rows without it expect targets based
    // on 401000. At FFF0 the row 66 74 7F gives FFF0 + 3 + 7F = 10072, where a 16-bit cut would
    // leave 72.
    const DecodeRow rows[] = {
        {"70 00", "jo\tshort 401002", 2},
        {"71 00", "jno\tshort 401002", 2},
        {"72 00", "jb\tshort 401002", 2},
        {"73 00", "jnb\tshort 401002", 2},
        {"74 00", "jz\tshort 401002", 2},
        {"75 00", "jnz\tshort 401002", 2},
        {"76 00", "jbe\tshort 401002", 2},
        {"77 00", "ja\tshort 401002", 2},
        {"78 00", "js\tshort 401002", 2},
        {"79 00", "jns\tshort 401002", 2},
        {"7A 00", "jp\tshort 401002", 2},
        {"7B 00", "jnp\tshort 401002", 2},
        {"7C 00", "jl\tshort 401002", 2},
        {"7D 00", "jge\tshort 401002", 2},
        {"7E 00", "jle\tshort 401002", 2},
        {"7F 00", "jg\tshort 401002", 2},
        {"75 7F", "jnz\tshort 401081", 2},
        {"75 80", "jnz\tshort 400F82", 2},
        // Prefixes count in the length; 66 does not cut the target to 16 bits.
        {"F3 2E 74 05", "jz\tshort 401009", 4},
        {"66 74 7F", "jz\tshort 10072", 3, 0xFFF0},
        // Targets wrap in 32 bits, backward and forward.
        {"7F 80", "jg\tshort FFFFFF82", 2, 0},
        {"72 FC", "jb\tshort FFFFFFFF", 2, 1},
        {"74 7F", "jz\tshort 71", 2, 0xFFFFFFF0},
    };
    expect_table(rows);
}

// This test calls the decoder directly because it checks the fields of the record and not the
// composed line.
TEST(Opcodes00To7F, RecordFields) {
    Bytes code = hex_bytes("63 C8");
    // The decoder gets a bare pointer and no length, so it cannot tell where the buffer ends. Zero
    // bytes after the instruction keep reads beyond it inside the buffer.
    code.resize(code.size() + kCodePadding, 0);
    // One record serves all three decodes, so the later checks also depend on each decode
    // overwriting what the previous one left.
    InstructionInfo info;
    char text[kLineCapacity];
    decode_instruction(0x401000, code.data(), info, text);
    EXPECT_EQ(info.opcode, 0x63u);
    EXPECT_EQ(info.operand_size, 0);  // arpl forces 16-bit, and the record keeps it
    EXPECT_EQ(info.modrm, 0xC8);
    // Direction 0 means r/m first. Bit 1 of 63 is set, so taking the direction straight from the
    // opcode would give 1 and print cx before ax.
    EXPECT_EQ(info.direction, 0);

    // Assigning new bytes replaces the padded contents, so the padding has to be added again
    // before decoding.
    code = hex_bytes("66 6A FF");
    code.resize(code.size() + kCodePadding, 0);
    decode_instruction(0x401000, code.data(), info, text);
    EXPECT_EQ(info.opcode, 0x6Au);
    // The immediate is stored zero-extended: FF and not FFFFFFFF.
    EXPECT_EQ(info.immediate, 0xFFu);
    EXPECT_EQ(info.operand_size, 0);

    // ModRM 44 asks for a SIB byte and one displacement byte, so this single instruction fills
    // both fields.
    code = hex_bytes("03 44 24 F8");
    code.resize(code.size() + kCodePadding, 0);
    decode_instruction(0x401000, code.data(), info, text);
    EXPECT_EQ(info.opcode, 0x03u);
    EXPECT_EQ(info.sib, 0x24);
    // The record keeps the raw byte F8; turning it into "- 08" happens only in the text.
    EXPECT_EQ(info.displacement, 0xF8u);
    // Width and direction are bits 0 and 1 of the opcode here, and 03 has both set: full-size
    // operands, register first.
    EXPECT_EQ(info.width, 1);
    EXPECT_EQ(info.direction, 1);
}

}  // namespace
}  // namespace vorn::test
