// One-byte opcodes 80-BF: immediate arithmetic, ModRM moves, segment moves, lea, pop, nop and
// pause, xchg, size conversions, far call, flag pushes, direct-address moves, string
// instructions, test of the accumulator and mov immediate. Bytes at 401000 in, line and length out.
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "decode_table.hpp"

namespace vorn::test {
namespace {

// At least one vector per handler, in map order.
TEST(Opcodes80Bf, EachHandlerComposesLineAndLength) {
    const DecodeRow rows[] = {
        {"80 C0 05", "add\tal, 05", 3},
        {"80 E4 F0", "and\tah, F0", 3},
        {"80 38 00", "cmp\tbyte ptr [eax], 00", 3},
        {"82 C0 05", "add\tal, 05", 3},
        {"81 00 FF 00 00 00", "add\tdword ptr [eax], FF", 6},
        {"81 EC 00 01 00 00", "sub\tesp, 100", 6},
        {"66 81 C1 34 12", "add\tcx, 1234", 5},
        {"83 C0 05", "add\teax, 05", 3},
        {"83 C4 10", "add\tesp, 010", 3},
        {"83 EC 7F", "sub\tesp, 07F", 3},
        {"83 E8 F0", "sub\teax, FFFFFFF0", 3},
        {"83 C0 80", "add\teax, FFFFFF80", 3},
        {"66 83 E8 F0", "sub\tax, FFF0", 4},
        {"66 83 00 FF", "add\tword ptr [eax], FFFF", 4},
        {"83 7D FC 00", "cmp\tdword ptr [ebp - 04], 00", 4},
        {"84 C0", "test\tal, al", 2},
        {"85 45 08", "test\tdword ptr [ebp + 08], eax", 3},
        {"86 E0", "xchg\tah, al", 2},
        {"87 0B", "xchg\tecx, dword ptr [ebx]", 2},
        {"88 45 FF", "mov\tbyte ptr [ebp - 01], al", 3},
        {"89 E5", "mov\tebp, esp", 2},
        {"8A 08", "mov\tcl, byte ptr [eax]", 2},
        {"8B EC", "mov\tebp, esp", 2},
        {"66 8B 45 08", "mov\tax, word ptr [ebp + 08]", 4},
        {"8C D8", "mov\tax, ds", 2},
        {"8E D8", "mov\tds, ax", 2},
        {"8C 5D FC", "mov\tword ptr [ebp - 04], ds", 3},
        {"26 8C 18", "mov\tword ptr es:[eax], ds", 3},
        {"8D 45 F8", "lea\teax, dword ptr [ebp - 08]", 3},
        {"66 8D 45 F8", "lea\tax, word ptr [ebp - 08]", 4},
        {"8F 05 00 30 40 00", "pop\tdword ptr [403000]", 6},
        {"66 8F 00", "pop\tword ptr [eax]", 3},
        {"90", "nop\t", 1},
        {"F3 90", "pause\t", 2},
        {"93", "xchg\tebx, eax", 1},
        {"66 97", "xchg\tdi, ax", 2},
        {"98", "cwde\t", 1},
        {"66 99", "cwd\t", 2},
        {"9A 78 56 34 12 08 00", "call\tfar 0008 : 12345678", 7},
        {"66 9A 34 12 08 00", "call\tfar 0008 : 1234", 6},
        {"9C", "pushfd\t", 1},
        {"66 9D", "popfw\t", 2},
        {"9E", "sahf\t", 1},
        {"A0 00 30 40 00", "mov\tal, byte ptr [403000]", 5},
        {"A1 00 30 40 00", "mov\teax, dword ptr [403000]", 5},
        {"A3 00 30 40 00", "mov\tdword ptr [403000], eax", 5},
        {"66 A1 00 30 40 00", "mov\tax, word ptr [403000]", 6},
        {"64 A1 00 00 00 00", "mov\teax, dword ptr fs:[0]", 6},
        {"67 A1 00 30", "mov\teax, dword ptr [3000]", 4},
        {"A5", "movsd\t", 1},
        {"66 A5", "movsw\t", 2},
        {"F3 A5", "rep\tmovsd\t", 2},
        {"F2 AE", "repnz\tscasb\t", 2},
        {"F3 A6", "rep\tcmpsb\t", 2},
        {"F0 AA", "stosb\t", 2},
        {"A8 01", "test\tal, 01", 2},
        {"A9 00 00 00 80", "test\teax, 80000000", 5},
        {"66 A9 00 80", "test\tax, 8000", 4},
        {"B0 01", "mov\tal, 01", 2},
        {"B4 09", "mov\tah, 09", 2},
        {"B8 78 56 34 12", "mov\teax, 12345678", 5},
        {"BF 00 00 00 00", "mov\tedi, 0", 5},
        {"66 B8 01 00", "mov\tax, 0001", 4},
    };
    expect_table(rows);
}

// Prefixes in front of a far pointer and a direct address are counted with them: 66 shortens
// the pointer's offset and the accumulator, 67 the address alone, and a segment, lock or rep
// prefix adds its byte and changes no other length (lengths as objdump counts them).
TEST(Opcodes80Bf, LengthsCountPrefixesPointersAndAddresses) {
    const DecodeRow rows[] = {
        {"2E 9A 78 56 34 12 08 00", "call\tfar 0008 : 12345678", 8},
        {"67 9A 78 56 34 12 08 00", "call\tfar 0008 : 12345678", 8},
        {"66 67 9A 34 12 08 00", "call\tfar 0008 : 1234", 7},
        {"F0 66 9A 34 12 08 00", "call\tfar 0008 : 1234", 7},
        {"66 67 A1 00 30", "mov\tax, word ptr [3000]", 5},
        {"64 67 A0 34 12", "mov\tal, byte ptr fs:[1234]", 5},
        {"3E 67 A1 10 00", "mov\teax, dword ptr ds:[0010]", 5},
        {"2E 66 A3 00 30 40 00", "mov\tword ptr cs:[403000], ax", 7},
        {"F3 67 A2 00 00", "mov\tbyte ptr [0000], al", 5},
        {"F0 26 66 67 A3 FE FF", "mov\tword ptr es:[FFFE], ax", 7},
    };
    expect_table(rows);
}

// 80-83: 82 is 80 again; the 83 text is a high part and the byte, each without leading zeros.
TEST(Opcodes80Bf, ImmediateArithmetic) {
    const DecodeRow rows[] = {
        {"82 38 00", "cmp\tbyte ptr [eax], 00", 3},
        {"82 E4 F0", "and\tah, F0", 3},
        {"82 4D FC 80", "or\tbyte ptr [ebp - 04], 80", 4},
        {"80 D1 01", "adc\tcl, 01", 3},
        {"80 DA FF", "sbb\tdl, FF", 3},
        {"80 F3 10", "xor\tbl, 10", 3},
        {"83 C4 00", "add\tesp, 00", 3},
        {"83 C0 01", "add\teax, 01", 3},
        {"83 C0 7F", "add\teax, 07F", 3},
        {"83 C0 FF", "add\teax, FFFFFFFF", 3},
        {"66 83 C4 10", "add\tsp, 010", 4},
        {"66 83 C0 05", "add\tax, 05", 4},
        {"66 83 C0 80", "add\tax, FF80", 4},
        {"83 64 24 04 F0", "and\tdword ptr [esp + 04], FFFFFFF0", 5},
        {"81 C0 01 00 00 00", "add\teax, 1", 6},
        {"66 81 C0 01 00", "add\tax, 0001", 5},
        {"81 3D 00 30 40 00 78 56 34 12", "cmp\tdword ptr [403000], 12345678", 10},
        {"81 84 88 00 01 00 00 FF FF FF FF", "add\tdword ptr [eax + ecx * 4 + 100], FFFFFFFF", 11},
    };
    expect_table(rows);
}

// 8C/8E are 16-bit with or without 66; reg 6 and 7 run on into the 32-bit register names.
TEST(Opcodes80Bf, SegmentMovesAndModrmForms) {
    const DecodeRow rows[] = {
        {"66 8C D8", "mov\tax, ds", 3},
        {"66 8E D8", "mov\tds, ax", 3},
        {"8E 18", "mov\tds, word ptr [eax]", 2},
        {"8E C8", "mov\tcs, ax", 2},
        {"8C E0", "mov\tax, fs", 2},
        {"8C E8", "mov\tax, gs", 2},
        {"8C F0", "mov\tax, eax", 2},
        {"8C F8", "mov\tax, ecx", 2},
        {"8E F0", "mov\teax, ax", 2},
        {"8E 7D FC", "mov\tecx, word ptr [ebp - 04]", 3},
        {"8D C0", "lea\teax, eax", 2},
        {"8D 04 8D 00 00 00 00", "lea\teax, dword ptr [ecx * 4 + 0]", 7},
        {"8F C8", "pop\teax", 2},
        {"8F 44 24 08", "pop\tdword ptr [esp + 08]", 4},
        {"86 08", "xchg\tcl, byte ptr [eax]", 2},
        {"66 89 08", "mov\tword ptr [eax], cx", 3},
        {"67 8B 46 10", "mov\teax, dword ptr [bp + 10]", 4},
    };
    expect_table(rows);
}

// Only 90 and the string instructions look at F3/F2; lock never shows.
TEST(Opcodes80Bf, RepeatAndLockPrefixes) {
    const DecodeRow rows[] = {
        {"F2 90", "nop\t", 2},
        {"F0 90", "nop\t", 2},
        {"66 F3 90", "pause\t", 3},
        {"F3 8B EC", "mov\tebp, esp", 3},
        {"F2 A8 01", "test\tal, 01", 3},
        {"F3 B0 01", "mov\tal, 01", 3},
        {"F0 A5", "movsd\t", 2},
        {"F3 AB", "rep\tstosd\t", 2},
        {"F2 A6", "repnz\tcmpsb\t", 2},
        {"F3 AE", "rep\tscasb\t", 2},
        {"F3 66 AD", "rep\tlodsw\t", 3},
    };
    expect_table(rows);
}

// A segment override belongs to the direct-address memory text and shows nowhere in a
// string instruction; 67 gives the four-digit 16-bit address.
TEST(Opcodes80Bf, DirectAddressAndStringSegments) {
    const DecodeRow rows[] = {
        {"2E A2 10 00 00 00", "mov\tbyte ptr cs:[10], al", 6},
        {"65 A3 FF FF FF FF", "mov\tdword ptr gs:[FFFFFFFF], eax", 6},
        {"67 A0 05 00", "mov\tal, byte ptr [0005]", 4},
        {"66 67 A3 34 12", "mov\tword ptr [1234], ax", 5},
        {"26 67 A1 00 30", "mov\teax, dword ptr es:[3000]", 5},
        {"2E A4", "movsb\t", 2},
        {"26 F3 A5", "rep\tmovsd\t", 3},
        {"64 AC", "lodsb\t", 2},
    };
    expect_table(rows);
}

// The string size letters, the rest of the one-byte forms and the mov immediates with 0.
TEST(Opcodes80Bf, OperandSizeForms) {
    const DecodeRow rows[] = {
        {"A4", "movsb\t", 1},
        {"A6", "cmpsb\t", 1},
        {"A7", "cmpsd\t", 1},
        {"66 A7", "cmpsw\t", 2},
        {"AB", "stosd\t", 1},
        {"AC", "lodsb\t", 1},
        {"AD", "lodsd\t", 1},
        {"AF", "scasd\t", 1},
        {"66 AF", "scasw\t", 2},
        {"91", "xchg\tecx, eax", 1},
        {"66 94", "xchg\tsp, ax", 2},
        {"66 98", "cbw\t", 2},
        {"99", "cdq\t", 1},
        {"9B", "wait\t", 1},
        {"66 9C", "pushfw\t", 2},
        {"9D", "popfd\t", 1},
        {"9F", "lahf\t", 1},
        {"B8 00 00 00 00", "mov\teax, 0", 5},
        {"B0 00", "mov\tal, 00", 2},
        {"66 B8 00 00", "mov\tax, 0000", 4},
        {"B7 FF", "mov\tbh, FF", 2},
        {"66 BC FE FF", "mov\tsp, FFFE", 4},
        {"A9 01 00 00 00", "test\teax, 1", 5},
    };
    expect_table(rows);
}

// What the handlers leave in the record for the caller.
TEST(Opcodes80Bf, RecordFields) {
    // 8C and 8E force 16-bit operands and the record keeps it.
    InstructionInfo info = decode_info("8C D8");
    EXPECT_EQ(info.operand_size, 0);
    EXPECT_EQ(info.opcode, 0x8Cu);
    EXPECT_EQ(info.modrm, 0xD8);
    info = decode_info("8E 18");
    EXPECT_EQ(info.operand_size, 0);
    EXPECT_EQ(info.opcode, 0x8Eu);
    // The 83 immediate is the byte itself, zero-extended.
    info = decode_info("83 E8 F0");
    EXPECT_EQ(info.immediate, 0xF0u);
    // The far call ends with 16-bit operand size; its selector lands in the low half.
    info = decode_info("9A 78 56 34 12 08 00");
    EXPECT_EQ(info.operand_size, 0);
    EXPECT_EQ(info.immediate, 0x12340008u);
    // The direct address is not a displacement.
    info = decode_info("A1 00 30 40 00");
    EXPECT_EQ(info.displacement, 0xFFFFFFFFu);
    EXPECT_EQ(info.opcode, 0xA1u);
    EXPECT_EQ(info.modrm, 0xFF);
    // Every other handler leaves the operand size as the prefixes set it.
    EXPECT_LT(decode_info("8B EC").operand_size, 0);
    EXPECT_EQ(decode_info("90").opcode, 0x90u);
}

}  // namespace
}  // namespace vorn::test
