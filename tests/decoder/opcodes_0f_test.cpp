// Two-byte opcodes 0F xx: composed line and length for each handler, the "???" rest of the
// map, and the opcode value stored for the two bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "decode_table.hpp"

namespace vorn::test {
namespace {

// The rows cover the handlers once before the tests below go into edge forms. Lengths count both
// opcode bytes, so the shortest form without a prefix is 2.
TEST(Opcodes0F, EachHandlerComposesLineAndLength) {
    // Near jump targets count from the end of the instruction: 401000 + 6 + 10 = 401016. With 66
    // the sum is cut to 16 bits and printed without leading zeros, so 401000 + 5 - 10 = 400FF5
    // becomes FF5.
    const DecodeRow rows[] = {
        {"0F 84 10 00 00 00", "jz\t401016", 6},
        {"0F 85 FA FF FF FF", "jnz\t401000", 6},
        {"66 0F 84 10 00", "jz\t1015", 5},
        {"66 0F 84 F0 FF", "jz\tFF5", 5},
        {"0F 94 C0", "sete\tal", 3},
        {"0F 9F 00", "setg\tbyte ptr [eax]", 3},
        {"0F A0", "push\tfs", 2},
        {"0F A9", "pop\tgs", 2},
        {"0F A2", "cpuid\t", 2},
        {"0F A3 C8", "bt\teax, ecx", 3},
        {"0F AB 08", "bts\tdword ptr [eax], ecx", 3},
        {"0F BA E0 05", "bt\teax, 05", 4},
        {"0F BA F8 1F", "btc\teax, 1F", 4},
        {"0F A4 C8 04", "shld\teax, ecx, 04", 4},
        {"0F AD C8", "shrd\teax, ecx, cl", 3},
        {"0F AF C1", "imul\teax, ecx", 3},
        {"0F B0 0A", "cmpxchg\tbyte ptr [edx], cl", 3},
        {"0F B1 0A", "cmpxchg\tdword ptr [edx], ecx", 3},
        {"0F B2 20", "lss\tesp, fword ptr [eax]", 3},
        {"66 0F B4 20", "lfs\tsp, dword ptr [eax]", 4},
        {"0F B6 C1", "movzx\teax, cl", 3},
        {"0F B7 C1", "movzx\teax, cx", 3},
        {"66 0F B6 C1", "movzx\tax, cl", 4},
        {"0F BE 00", "movsx\teax, byte ptr [eax]", 3},
        {"0F BF 00", "movsx\teax, word ptr [eax]", 3},
        {"0F BC C1", "bsf\teax, ecx", 3},
        {"0F C1 C8", "xadd\teax, ecx", 3},
        {"0F CF", "bswap\tedi", 2},
        {"0F 05", "???\t", 2},
    };
    expect_table(rows);
}

// The conditions follow the same order as in 70-7F, but the text has no "short" and the
// displacement is four bytes, or two under 66. Unlike the short jumps, 66 also cuts the target.
TEST(Opcodes0F, NearJumps) {
    // 67 does not shrink the displacement: three prefixes, two opcode bytes and four displacement
    // bytes make 9, hence 401009. At FFF1 the 16-bit row adds 5 and 0A to reach 10000, which is
    // cut to 0.
    const DecodeRow rows[] = {
        {"0F 80 00 00 00 00", "jo\t401006", 6},
        {"0F 81 00 00 00 00", "jno\t401006", 6},
        {"0F 82 00 00 00 00", "jb\t401006", 6},
        {"0F 83 00 00 00 00", "jnb\t401006", 6},
        {"0F 84 00 00 00 00", "jz\t401006", 6},
        {"0F 85 00 00 00 00", "jnz\t401006", 6},
        {"0F 86 00 00 00 00", "jbe\t401006", 6},
        {"0F 87 00 00 00 00", "ja\t401006", 6},
        {"0F 88 00 00 00 00", "js\t401006", 6},
        {"0F 89 00 00 00 00", "jns\t401006", 6},
        {"0F 8A 00 00 00 00", "jp\t401006", 6},
        {"0F 8B 00 00 00 00", "jnp\t401006", 6},
        {"0F 8C 00 00 00 00", "jl\t401006", 6},
        {"0F 8D 00 00 00 00", "jge\t401006", 6},
        {"0F 8E 00 00 00 00", "jle\t401006", 6},
        {"0F 8F 00 00 00 00", "jg\t401006", 6},
        // Prefixes count in the length; a segment override changes nothing else.
        {"2E 0F 84 10 00 00 00", "jz\t401017", 7},
        {"F0 3E 67 0F 85 00 00 00 00", "jnz\t401009", 9},
        // 32-bit targets wrap in 32 bits.
        {"0F 84 F0 FF FF FF", "jz\tFFFFFFF6", 6, 0},
        {"0F 84 00 00 00 80", "jz\t80401006", 6},
        {"0F 84 10 00 00 00", "jz\t6", 6, 0xFFFFFFF0},
        // 16-bit targets are the low 16 bits of the sum, backward and forward.
        {"66 0F 8F 00 00", "jg\t1005", 5},
        {"66 0F 84 FB FF", "jz\t1000", 5},
        {"66 0F 84 00 80", "jz\t9005", 5},
        {"66 0F 84 F0 FF", "jz\tFFF5", 5, 0},
        {"66 0F 84 0A 00", "jz\t0", 5, 0xFFF1},
        {"66 2E 0F 84 00 00", "jz\t1006", 6},
    };
    expect_table(rows);
}

// The condition suffixes are not those of the jumps: 94 is sete where 84 is jz, and 9A is setpe
// where 8A is jp. The two groups cannot share one list of names.
TEST(Opcodes0F, SetByteAndSegments) {
    // The r/m field alone names the operand, always from the byte registers: C7 has rm 7, which is
    // bh and not edi.
    const DecodeRow rows[] = {
        {"0F 90 C0", "seto\tal", 3},
        {"0F 91 C0", "setno\tal", 3},
        {"0F 92 C0", "setb\tal", 3},
        {"0F 93 C0", "setnb\tal", 3},
        {"0F 95 C0", "setne\tal", 3},
        {"0F 96 C0", "setbe\tal", 3},
        {"0F 97 C0", "seta\tal", 3},
        {"0F 98 C0", "sets\tal", 3},
        {"0F 99 C0", "setns\tal", 3},
        {"0F 9A C0", "setpe\tal", 3},
        {"0F 9B C0", "setpo\tal", 3},
        {"0F 9C C0", "setl\tal", 3},
        {"0F 9D C0", "setge\tal", 3},
        {"0F 9E C7", "setle\tbh", 3},
        {"66 0F 94 C1", "sete\tcl", 4},  // always a byte operand
        {"66 0F 94 00", "sete\tbyte ptr [eax]", 4},
        {"64 0F 95 45 F8", "setne\tbyte ptr fs:[ebp - 08]", 5},
        {"0F 94 05 00 10 40 00", "sete\tbyte ptr [401000]", 7},
        {"67 0F 94 06 34 12", "sete\tbyte ptr [1234]", 6},
        {"0F A1", "pop\tfs", 2},
        {"0F A8", "push\tgs", 2},
        {"66 0F A0", "push\tfs", 3},
    };
    expect_table(rows);
}

// Operand order cannot be read from bit 1 of the second byte. AB and BB have it set but put r/m
// first, while BC and BD have it clear and put the register first. Bit 0 is no general width bit
// either: BC and A4 have it clear and still use full-size operands.
TEST(Opcodes0F, BitTestsShiftsAndExchanges) {
    // For BA the ModRM reg field picks the name: E8 has reg 5, and 5 modulo 4 is 1, so it is bts,
    // the same as C8 with reg 1. The bit number follows any SIB and displacement bytes, which
    // makes the row with an absolute address 2 + 1 + 1 + 4 + 1 = 9 bytes long.
    const DecodeRow rows[] = {
        {"0F B3 C8", "btr\teax, ecx", 3},
        {"0F BB 08", "btc\tdword ptr [eax], ecx", 3},
        {"66 0F A3 08", "bt\tword ptr [eax], cx", 4},
        {"26 0F AB 44 24 08", "bts\tdword ptr es:[esp + 08], eax", 6},
        // BA: the name is the reg field modulo 4.
        {"0F BA C0 05", "bt\teax, 05", 4},
        {"0F BA C8 05", "bts\teax, 05", 4},
        {"0F BA D0 05", "btr\teax, 05", 4},
        {"0F BA D8 05", "btc\teax, 05", 4},
        {"0F BA E8 05", "bts\teax, 05", 4},
        {"0F BA F0 FF", "btr\teax, FF", 4},
        {"66 0F BA 20 07", "bt\tword ptr [eax], 07", 5},
        {"0F BA 60 08 1F", "bt\tdword ptr [eax + 08], 1F", 5},
        {"0F BA 24 25 78 56 34 12 01", "bt\tdword ptr [12345678], 01", 9},
        // shld/shrd: r/m, register, then imm8 or cl.
        {"0F AC C8 04", "shrd\teax, ecx, 04", 4},
        {"0F A5 C8", "shld\teax, ecx, cl", 3},
        {"66 0F A4 08 1F", "shld\tword ptr [eax], cx, 1F", 5},
        {"0F AC 84 88 00 01 00 00 FF", "shrd\tdword ptr [eax + ecx * 4 + 100], eax, FF", 9},
        {"0F AD 05 00 10 40 00", "shrd\tdword ptr [401000], eax, cl", 7},
        // imul, bsf, bsr: register first.
        {"0F AF 45 F8", "imul\teax, dword ptr [ebp - 08]", 4},
        {"66 0F AF C1", "imul\tax, cx", 4},
        {"0F BD C1", "bsr\teax, ecx", 3},
        {"66 0F BC 08", "bsf\tcx, word ptr [eax]", 4},
        // cmpxchg, xadd: r/m first, w from the second byte.
        {"0F B0 C1", "cmpxchg\tcl, al", 3},
        {"66 0F B1 0A", "cmpxchg\tword ptr [edx], cx", 4},
        {"F0 0F B1 0A", "cmpxchg\tdword ptr [edx], ecx", 4},
        {"0F C0 C8", "xadd\tal, cl", 3},
        {"F0 0F C1 08", "xadd\tdword ptr [eax], ecx", 4},
        {"66 0F C1 C8", "xadd\tax, cx", 4},
    };
    expect_table(rows);
}

// A far pointer is an offset plus a two-byte selector: six bytes (fword) with a 32-bit offset,
// four (dword) under 66.
TEST(Opcodes0F, FarPointersExtendsAndSwaps) {
    // For movzx and movsx, 66 changes only the destination. The source register is named by its
    // own size, so rm 4 in C4 is ah for BE and not sp. In 0F B7 04 4E the SIB byte 4E gives scale
    // 2, index ecx and base esi.
    const DecodeRow rows[] = {
        {"0F B4 20", "lfs\tesp, fword ptr [eax]", 3},
        {"0F B5 4D F8", "lgs\tecx, fword ptr [ebp - 08]", 4},
        {"66 0F B2 20", "lss\tsp, dword ptr [eax]", 4},
        {"66 0F B5 20", "lgs\tsp, dword ptr [eax]", 4},
        {"2E 0F B2 05 00 10 40 00", "lss\teax, fword ptr cs:[401000]", 8},
        {"67 66 26 0F B4 07", "lfs\tax, dword ptr es:[bx]", 6},
        // A register operand (undefined for these loads) keeps its text.
        {"0F B2 C1", "lss\teax, ecx", 3},
        {"66 0F B4 C1", "lfs\tax, cx", 4},
        // movzx/movsx: the source size follows only the second byte.
        {"66 0F B7 C1", "movzx\tax, cx", 4},
        {"66 0F BF 00", "movsx\tax, word ptr [eax]", 4},
        {"66 0F BE C4", "movsx\tax, ah", 4},
        {"0F BE C4", "movsx\teax, ah", 3},
        {"0F B6 45 08", "movzx\teax, byte ptr [ebp + 08]", 4},
        {"0F B7 04 4E", "movzx\teax, word ptr [esi + ecx * 2]", 4},
        {"64 0F BF 0D 00 00 00 00", "movsx\tecx, word ptr fs:[0]", 8},
        {"67 0F B6 06 34 12", "movzx\teax, byte ptr [1234]", 6},
        {"0F BF FF", "movsx\tedi, di", 3},
        // bswap: the register in the low three bits, 16-bit under 66.
        {"0F C8", "bswap\teax", 2},
        {"0F CC", "bswap\tesp", 2},
        {"66 0F C9", "bswap\tcx", 3},
    };
    expect_table(rows);
}

// For these second bytes decoding stops after the opcode: the length is 2 plus the prefixes, and
// bytes that could be ModRM or operands are left for the next call.
TEST(Opcodes0F, UnknownSecondBytes) {
    // F3 2E 0F 10 00 has length 4, with its last byte unread, and the F3 is counted without
    // printing "rep".
    const DecodeRow rows[] = {
        {"0F 00 00", "???\t", 2},
        {"0F 1F 44 00 00", "???\t", 2},
        {"0F 7F FF", "???\t", 2},
        {"0F A6", "???\t", 2},
        {"0F A7", "???\t", 2},
        {"0F AA", "???\t", 2},
        {"0F AE F8", "???\t", 2},
        {"0F B8 00 00 00 00", "???\t", 2},
        {"0F B9", "???\t", 2},
        {"0F C2", "???\t", 2},
        {"0F C7 08", "???\t", 2},
        {"0F D0", "???\t", 2},
        {"0F FF", "???\t", 2},
        {"66 0F 05", "???\t", 3},
        {"F3 2E 0F 10 00", "???\t", 4},
    };
    expect_table(rows);
}

// Decodes a run of bytes instruction by instruction: the multi-byte nop splits into three.
TEST(Opcodes0F, MultiByteNopSplits) {
    // 0F 1F is reported as unknown with 2 bytes, 44 then reads as inc esp with 1, and 00 00 as an
    // add with 2, which together use up the five bytes.
    Bytes code = hex_bytes("0F 1F 44 00 00");
    // The size is taken before the padding is added, so the loop ends at the real bytes and does
    // not decode the zeros as further adds.
    const std::size_t size = code.size();
    code.resize(size + kCodePadding, 0);
    std::string lines;
    // The loop has no step of its own; it moves on by the length of each decoded instruction, so a
    // length of 0 would never end it.
    for (std::size_t offset = 0; offset < size;) {
        InstructionInfo info;
        char text[kLineCapacity];
        // The address moves together with the pointer, as relative targets are computed from the
        // address passed in and not from the buffer position.
        const uint8_t* next = decode_instruction(
            0x401000 + static_cast<uint32_t>(offset), code.data() + offset, info, text);
        // The decoder returns a pointer just past the instruction, so the distance from its start
        // is the length.
        const std::size_t length = static_cast<std::size_t>(next - (code.data() + offset));
        lines += visible(text) + " " + std::to_string(length) + "\n";
        offset += length;
    }
    // The doubled backslash is deliberate: visible() writes a tab as a backslash and a t.
    EXPECT_EQ(lines, "???\\t 2\ninc\\tesp 1\nadd\\tbyte ptr [eax], al 2\n");
}

// The opcode is 0F plus 100h times the second byte for every second byte, "???" included.
TEST(Opcodes0F, OpcodeHoldsBothBytes) {
    for (unsigned second = 0; second < 256; ++second) {
        // The remaining array elements are zero, so a handler that reads on finds ModRM 00, which
        // is [eax] with no SIB or displacement, and zero operands.
        uint8_t code[32] = {0x0F, static_cast<uint8_t>(second)};
        InstructionInfo info;
        char text[kLineCapacity];
        decode_instruction(0x401000, code, info, text);
        // The second byte sits above the first, as in a little-endian word: 84 gives 840F. The
        // streamed value names the failing byte in hex.
        EXPECT_EQ(info.opcode, 0x0Fu + 0x100u * second) << std::hex << second;
        // -1 means that no operand-size prefix was seen; 66 makes it 0.
        EXPECT_EQ(info.operand_size, -1) << std::hex << second;  // never changed here
    }
    uint8_t code[32] = {0x66, 0x0F, 0xB7, 0xC1};
    InstructionInfo info;
    char text[kLineCapacity];
    decode_instruction(0x401000, code, info, text);
    // The 66 prefix does not become part of the opcode value, which still starts with 0F in its
    // low byte.
    EXPECT_EQ(info.opcode, 0xB70Fu);
    EXPECT_EQ(info.operand_size, 0);  // movzx's word source leaves the record's size alone
    EXPECT_EQ(info.modrm, 0xC1);
}

}  // namespace
}  // namespace vorn::test
