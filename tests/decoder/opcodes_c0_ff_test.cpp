// One-byte opcodes C0-FF: shifts, returns, les/lds, mov immediate, enter/leave, interrupts,
// aam/aad, xlat, loops, in/out, relative and far branches, group 3, flag operations, FE and
// group 5, and the x87 escapes as one-byte "???". Bytes at 401000 in, line and length out.
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "decode_table.hpp"

namespace vorn::test {
namespace {

// At least one vector per handler, in map order.
TEST(OpcodesC0Ff, EachHandlerComposesLineAndLength) {
    const DecodeRow rows[] = {
        {"C0 E8 02", "shr\tal, 02", 3},
        {"C1 E0 04", "shl\teax, 04", 3},
        {"C1 F0 04", "sal\teax, 04", 3},
        {"66 C1 E0 04", "shl\tax, 04", 4},
        {"C1 65 08 02", "shl\tdword ptr [ebp + 08], 02", 4},
        {"C2 08 00", "retn\t0008", 3},
        {"C3", "retn\t", 1},
        {"C4 06", "les\teax, fword ptr [esi]", 2},
        {"66 C4 06", "les\tax, dword ptr [esi]", 3},
        {"C5 45 F8", "lds\teax, fword ptr [ebp - 08]", 3},
        {"C6 45 FF 01", "mov\tbyte ptr [ebp - 01], 01", 4},
        {"C7 45 F8 00 00 00 00", "mov\tdword ptr [ebp - 08], 0", 7},
        {"66 C7 00 34 12", "mov\tword ptr [eax], 1234", 5},
        {"C8 10 00 00", "enter\t0010, 00", 4},
        {"C9", "leave\t", 1},
        {"CA 04 00", "retf\t0004", 3},
        {"CC", "int3\t", 1},
        {"CD 21", "int\t21", 2},
        {"CF", "iretd\t", 1},
        {"66 CF", "iretw\t", 2},
        {"D0 F8", "sar\tal, 1", 2},
        {"D1 E0", "shl\teax, 1", 2},
        {"D1 38", "sar\tdword ptr [eax], 1", 2},
        {"D3 E8", "shr\teax, cl", 2},
        {"66 D3 E0", "shl\tax, cl", 3},
        {"D4 0A", "aam\t", 2},
        {"D4 10", "aam\t10", 2},
        {"D5 0A", "aad\t", 2},
        {"D6", "salc\t", 1},
        {"D7", "xlat\tbyte ptr [ebx + al]", 1},
        {"26 D7", "xlat\tbyte ptr es:[ebx + al]", 2},
        {"D9 C9", "???\t", 1},
        {"E0 FE", "loopnz\tshort 401000", 2},
        {"E2 F7", "loop\tshort 400FF9", 2},
        {"E3 05", "jcxz\tshort 401007", 2},
        {"E4 60", "in\tal, 60", 2},
        {"E5 60", "in\teax, 60", 2},
        {"E6 64", "out\t64, al", 2},
        {"66 E5 60", "in\tax, 60", 3},
        {"E8 00 00 00 00", "call\t401005", 5},
        {"E8 FB FF FF FF", "call\t401000", 5},
        {"E9 00 10 00 00", "jmp\t402005", 5},
        {"66 E8 10 00", "call\t1014", 4},
        {"66 E8 F0 FF", "call\tFF4", 4},
        {"EA 78 56 34 12 08 00", "jmp\tfar 0008:12345678", 7},
        {"66 EA 34 12 08 00", "jmp\tfar 0008:1234", 6},
        {"EB 05", "jmp\tshort 401007", 2},
        {"EB FE", "jmp\tshort 401000", 2},
        {"EB 80", "jmp\tshort 400F82", 2},
        {"EC", "in\tal, dx", 1},
        {"EF", "out\tdx, eax", 1},
        {"66 ED", "in\tax, dx", 2},
        {"F1", "int1\t", 1},
        {"F4", "hlt\t", 1},
        {"F6 C1 01", "test\tcl, 01", 3},
        {"F6 C8", "???\tal", 2},
        {"F6 D8", "neg\tal", 2},
        {"F7 C1 00 01 00 00", "test\tecx, 100", 6},
        {"66 F7 C1 00 01", "test\tcx, 0100", 5},
        {"F7 E1", "mul\tecx", 2},
        {"F7 7D F8", "idiv\tdword ptr [ebp - 08]", 3},
        {"FC", "cld\t", 1},
        {"FE C0", "inc\tal", 2},
        {"FE C8", "dec\tal", 2},
        {"FE 00", "inc\tbyte ptr [eax]", 2},
        {"FE F8", "dec\tal", 2},
        {"FF C0", "inc\teax", 2},
        {"FF 40 08", "inc\tdword ptr [eax + 08]", 3},
        {"FF 15 00 20 40 00", "call\tdword ptr [402000]", 6},
        {"FF D0", "call\teax", 2},
        {"FF 1D 00 20 40 00", "call\tfar fword ptr [402000]", 6},
        {"66 FF 1D 00 20 40 00", "call\tfar dword ptr [402000]", 7},
        {"FF 25 00 20 40 00", "jmp\tdword ptr [402000]", 6},
        {"FF 2D 00 20 40 00", "jmp\tfar fword ptr [402000]", 6},
        {"FF 35 00 20 40 00", "push\tdword ptr [402000]", 6},
        {"FF F0", "push\teax", 2},
        {"FF 3D 00 20 40 00", "???\t", 2},
    };
    expect_table(rows);
}

// Immediates that ignore the 66 prefix, aam/aad bases, prefixes that leave no trace.
TEST(OpcodesC0Ff, FixedSizeImmediatesAndPrefixes) {
    const DecodeRow rows[] = {
        {"F3 C3", "retn\t", 2},
        {"F2 C3", "retn\t", 2},
        {"F0 FF C0", "inc\teax", 3},
        {"F3 E8 00 00 00 00", "call\t401006", 6},
        {"66 C2 08 00", "retn\t0008", 4},
        {"CB", "retf\t", 1},
        {"66 CA 04 00", "retf\t0004", 4},
        {"66 C8 10 00 01", "enter\t0010, 01", 5},
        {"C8 00 01 FF", "enter\t0100, FF", 4},
        {"D4 00", "aam\t00", 2},
        {"D5 10", "aad\t10", 2},
        {"66 D5 0A", "aad\t", 3},
        {"CD 03", "int\t03", 2},
        {"66 CD FF", "int\tFF", 3},
        {"66 67 D7", "xlat\tbyte ptr [ebx + al]", 3},
        {"64 D7", "xlat\tbyte ptr fs:[ebx + al]", 2},
        {"CE", "into\t", 1},
        {"F5", "cmc\t", 1},
    };
    expect_table(rows);
}

// Relative targets: from the end of the instruction, prefixes counted, 32-bit wrap, and the
// 16-bit cut of E8/E9 under 66. Loops and jcxz ignore both size prefixes.
TEST(OpcodesC0Ff, RelativeTargets) {
    const DecodeRow rows[] = {
        {"EB 80", "jmp\tshort FFFFFF82", 2, 0},
        {"EB 7F", "jmp\tshort 71", 2, 0xFFFFFFF0},
        {"EB 00", "jmp\tshort 2", 2, 0},
        {"E2 FE", "loop\tshort 0", 2, 0},
        {"E1 10", "loopz\tshort 401012", 2},
        {"E3 05", "jcxz\tshort 401007", 2},
        {"66 E3 05", "jcxz\tshort 401008", 3},
        {"67 E3 05", "jcxz\tshort 401008", 3},
        {"67 E2 FD", "loop\tshort 401000", 3},
        {"E8 F0 FF FF FF", "call\tFFFFFFF5", 5, 0},
        {"E9 00 00 00 80", "jmp\t80401005", 5},
        {"E9 10 00 00 00", "jmp\t5", 5, 0xFFFFFFF0},
        {"66 E9 00 00", "jmp\t1004", 4},
        {"66 E8 FC FF", "call\t1000", 4},
        {"66 E9 FF 7F", "jmp\t9003", 4},
        {"66 E8 00 00", "call\t4", 4, 0xFFFF0000},
    };
    expect_table(rows);
}

// Port forms: in lists the register first, out the port first.
TEST(OpcodesC0Ff, PortInputOutput) {
    const DecodeRow rows[] = {
        {"E7 60", "out\t60, eax", 2},
        {"66 E7 60", "out\t60, ax", 3},
        {"66 E6 60", "out\t60, al", 3},
        {"E4 FF", "in\tal, FF", 2},
        {"ED", "in\teax, dx", 1},
        {"EE", "out\tdx, al", 1},
        {"66 EF", "out\tdx, ax", 2},
    };
    expect_table(rows);
}

// The far forms: les/lds keep segment and address with fword (dword) and no "far"; FF /3 /5
// add "far"; the register operands of those undefined encodings keep the register.
TEST(OpcodesC0Ff, FarPointerForms) {
    const DecodeRow rows[] = {
        {"26 C5 06", "lds\teax, fword ptr es:[esi]", 3},
        {"C4 44 24 08", "les\teax, fword ptr [esp + 08]", 4},
        {"66 C5 1D 00 20 40 00", "lds\tbx, dword ptr [402000]", 7},
        {"C4 C0", "les\teax, eax", 2},
        {"66 C5 C3", "lds\tax, bx", 3},
        {"64 FF 2D 00 20 40 00", "jmp\tfar fword ptr fs:[402000]", 7},
        {"FF 5C 8D F8", "call\tfar fword ptr [ebp + ecx * 4 - 08]", 4},
        {"66 FF 2D 00 20 40 00", "jmp\tfar dword ptr [402000]", 7},
        {"FF D8", "call\tfar eax", 2},
        {"FF E9", "jmp\tfar ecx", 2},
        {"66 FF DB", "call\tfar bx", 3},
        {"FF E0", "jmp\teax", 2},
        {"FF 08", "dec\tdword ptr [eax]", 2},
        {"66 FF 30", "push\tword ptr [eax]", 3},
    };
    expect_table(rows);
}

// Group 3, FE, FF /7 and C6/C7: every reg field, the undefined ones included, and what each
// consumes. Only test reads an immediate; FF /7 stops after its ModRM byte.
TEST(OpcodesC0Ff, GroupRegFields) {
    const DecodeRow rows[] = {
        {"F6 C8 05", "???\tal", 2},
        {"F7 C8 00 00 00 00", "???\teax", 2},
        {"F6 08", "???\tbyte ptr [eax]", 2},
        {"66 F7 0D 00 20 40 00", "???\tword ptr [402000]", 7},
        {"F6 05 00 30 40 00 7F", "test\tbyte ptr [403000], 7F", 7},
        {"F6 D0", "not\tal", 2},
        {"F7 D0", "not\teax", 2},
        {"66 F7 D8", "neg\tax", 3},
        {"F6 E0", "mul\tal", 2},
        {"F7 E8", "imul\teax", 2},
        {"F7 F0", "div\teax", 2},
        {"F7 F8", "idiv\teax", 2},
        {"FE 10", "dec\tbyte ptr [eax]", 2},
        {"FE 38", "dec\tbyte ptr [eax]", 2},
        {"FE C9", "dec\tcl", 2},
        {"FE 44 24 08", "inc\tbyte ptr [esp + 08]", 4},
        {"66 FE C0", "inc\tal", 3},
        {"FF 3C 24", "???\t", 2},
        {"FF BC 24 00 00 00 00", "???\t", 2},
        {"FF 7D F8", "???\t", 2},
        {"FF F8", "???\t", 2},
        {"66 FF 3D 00 20 40 00", "???\t", 3},
        {"C6 C8 05", "mov\tal, 05", 3},
        {"C7 C0 01 00 00 00", "mov\teax, 1", 6},
        {"C7 F8 02 00 00 00", "mov\teax, 2", 6},
        {"C7 84 24 00 01 00 00 FF FF FF FF", "mov\tdword ptr [esp + 100], FFFFFFFF", 11},
    };
    expect_table(rows);
}

// Shift names by reg field, and the flag operations.
TEST(OpcodesC0Ff, ShiftsAndFlags) {
    const DecodeRow rows[] = {
        {"C1 C8 03", "ror\teax, 03", 3},
        {"D0 D0", "rcl\tal, 1", 2},
        {"D2 D8", "rcr\tal, cl", 2},
        {"C0 F8 07", "sar\tal, 07", 3},
        {"D3 F8", "sar\teax, cl", 2},
        {"D1 C0", "rol\teax, 1", 2},
        {"66 D1 E8", "shr\tax, 1", 3},
        {"C1 2D 00 30 40 00 05", "shr\tdword ptr [403000], 05", 7},
        {"D2 24 24", "shl\tbyte ptr [esp], cl", 3},
        {"F8", "clc\t", 1},
        {"F9", "stc\t", 1},
        {"FA", "cli\t", 1},
        {"FB", "sti\t", 1},
        {"FD", "std\t", 1},
    };
    expect_table(rows);
}

// The x87 escapes take one byte each, whatever follows.
TEST(OpcodesC0Ff, FloatingPointEscapesTakeOneByte) {
    const DecodeRow rows[] = {
        {"D8 C0", "???\t", 1},
        {"D9 EE", "???\t", 1},
        {"DA 00", "???\t", 1},
        {"DB E3", "???\t", 1},
        {"DC 05 00 30 40 00", "???\t", 1},
        {"DD D8", "???\t", 1},
        {"DE C9", "???\t", 1},
        {"DF E0", "???\t", 1},
        {"66 DD 04 24", "???\t", 2},
    };
    expect_table(rows);
}

using Step = std::pair<std::string, std::size_t>;  // line, length of one decode

// Decodes all of `hex` instruction by instruction, as the listing walks the code.
std::vector<Step> walk(const char* hex) {
    Bytes code = hex_bytes(hex);
    const std::size_t size = code.size();
    code.resize(size + kMaxInstructionLength + kCodePadding, 0);
    std::vector<Step> steps;
    for (std::size_t offset = 0; offset < size;) {
        InstructionInfo info;
        char text[kLineCapacity];
        const uint8_t* at = code.data() + offset;
        const uint8_t* next =
            decode_instruction(kTableAddress + static_cast<uint32_t>(offset), at, info, text);
        const auto length = static_cast<std::size_t>(next - at);
        steps.emplace_back(text, length);
        if (length == 0) break;
        offset += length;
    }
    return steps;
}

// What the short forms leave behind decodes as the next instructions.
TEST(OpcodesC0Ff, BytesLeftBehindDecodeNext) {
    EXPECT_EQ(walk("D9 C9"), (std::vector<Step>{{"???\t", 1}, {"leave\t", 1}}));
    EXPECT_EQ(walk("DD C9 D9 C9"),
              (std::vector<Step>{{"???\t", 1}, {"leave\t", 1}, {"???\t", 1}, {"leave\t", 1}}));
    EXPECT_EQ(walk("F6 C8 C3"), (std::vector<Step>{{"???\tal", 2}, {"retn\t", 1}}));
    EXPECT_EQ(walk("FF BC C3 C3 C3 C3 C3"),
              (std::vector<Step>{{"???\t", 2},
                                 {"retn\t", 1},
                                 {"retn\t", 1},
                                 {"retn\t", 1},
                                 {"retn\t", 1},
                                 {"retn\t", 1}}));
    EXPECT_EQ(walk("D4 0A C3"), (std::vector<Step>{{"aam\t", 2}, {"retn\t", 1}}));
}

// What the handlers leave in the record for the caller.
TEST(OpcodesC0Ff, RecordFields) {
    // The x87 escapes store no opcode and read nothing.
    InstructionInfo info = decode_info("D8 C0");
    EXPECT_EQ(info.opcode, 0xFFFFFFFFu);
    EXPECT_EQ(info.modrm, 0xFF);
    // C2, C8, CA and EA force 16-bit operands and the record keeps it.
    for (const char* hex : {"C2 08 00", "C8 10 00 00", "CA 04 00", "EA 78 56 34 12 08 00"}) {
        info = decode_info(hex);
        EXPECT_EQ(info.operand_size, 0) << hex;
        EXPECT_EQ(info.opcode, static_cast<uint32_t>(hex_bytes(hex)[0])) << hex;
    }
    // EA: the selector overwrites the low half of the stored offset.
    EXPECT_EQ(decode_info("EA 78 56 34 12 08 00").immediate, 0x12340008u);
    // C8: the level byte is the last immediate read.
    EXPECT_EQ(decode_info("C8 10 00 03").immediate, 0x03u);
    // FF /7 stores the opcode but decodes no operand, so no ModRM is recorded.
    info = decode_info("FF 3D 00 20 40 00");
    EXPECT_EQ(info.opcode, 0xFFu);
    EXPECT_EQ(info.modrm, 0xFF);
    EXPECT_EQ(info.displacement, 0xFFFFFFFFu);
    // Other handlers leave the operand size to the prefixes.
    EXPECT_LT(decode_info("C3").operand_size, 0);
    EXPECT_EQ(decode_info("E8 00 00 00 00").opcode, 0xE8u);
    EXPECT_EQ(decode_info("FF 15 00 20 40 00").displacement, 0x402000u);
}

}  // namespace
}  // namespace vorn::test
