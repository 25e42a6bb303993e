// The decoder frame: prefix scan, repeated prefix classes as one-byte pseudo-instructions,
// the opcodes without operands that it takes before the ranges, and the composition of the
// line from its slots.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "decode_table.hpp"
#include "decoder/detail/handlers.hpp"

namespace vorn::test {
namespace {

using Step = std::pair<std::string, std::size_t>;  // line, length of one decode

// Decodes all of `hex` instruction by instruction, as the listing walks the code.
std::vector<Step> walk(const std::string& hex) {
    Bytes code = hex_bytes(hex);
    const std::size_t size = code.size();
    code.resize(size + kCodePadding, 0);
    std::vector<Step> steps;
    std::size_t offset = 0;
    while (offset < size) {
        InstructionInfo info;
        char text[kLineCapacity];
        const uint8_t* at = code.data() + offset;
        const uint8_t* next =
            decode_instruction(kTableAddress + static_cast<uint32_t>(offset), at, info, text);
        const std::size_t length = static_cast<std::size_t>(next - at);
        steps.emplace_back(text, length);
        if (length == 0) break;
        offset += length;
    }
    return steps;
}

struct WalkCase {
    const char* bytes;
    std::vector<Step> expected;
};

void expect_walks(const std::vector<WalkCase>& cases) {
    ASSERT_FALSE(cases.empty());
    for (const WalkCase& c : cases) {
        std::string got_text, want_text;
        for (const auto& [line, length] : walk(c.bytes))
            got_text += "  \"" + visible(line) + "\" " + std::to_string(length) + "\n";
        for (const auto& [line, length] : c.expected)
            want_text += "  \"" + visible(line) + "\" " + std::to_string(length) + "\n";
        EXPECT_EQ(got_text, want_text) << "bytes " << c.bytes;
    }
}

// The frame's own behaviour: a repeated class yields the first byte alone, whatever follows.
TEST(Frame, RepeatedClassGivesPseudoInstruction) {
    const DecodeRow rows[] = {
        {"66 66 90", "prefix datasize:", 1},
        {"2E 66 2E 8B 00", "prefix cs:", 1},
        {"F3 F3 A4", "prefix rep:", 1},
        {"F2 F3 A6", "prefix repnz:", 1},
        {"F0 F0 01 C8", "prefix lock:", 1},
        {"F0 F3 01 C8", "prefix lock:", 1},
        {"F3 F0 01 C8", "prefix rep:", 1},
        {"26 26 00 08", "prefix es:", 1},
        {"2E 3E 00 08", "prefix cs:", 1},
        {"36 64 00 08", "prefix ss:", 1},
        {"3E 65 00 08", "prefix ds:", 1},
        {"64 26 00 08", "prefix fs:", 1},
        {"65 2E 00 08", "prefix gs:", 1},
        {"67 67 00 08", "prefix addrsize:", 1},
        // The line is named after the first byte, not after the repeated one.
        {"66 67 F0 2E 67 01 C8", "prefix datasize:", 1},
        {"F0 2E 66 67 F3 01 C8", "prefix lock:", 1},
        // A prefix byte repeated at the very end of the code still stands alone.
        {"66 66", "prefix datasize:", 1},
    };
    expect_table(rows);
}

TEST(Frame, InfoAfterPseudoInstruction) {
    Bytes code = hex_bytes("2E 66 2E 8B 00");
    code.resize(code.size() + kCodePadding, 0);
    InstructionInfo info;
    char text[kLineCapacity];
    const uint8_t* next = decode_instruction(0x401000, code.data(), info, text);
    EXPECT_EQ(next, code.data() + 1);
    EXPECT_STREQ(text, "prefix cs:");
    EXPECT_EQ(info.segment, 1);  // the prefix fields the scan set stay set
    EXPECT_EQ(info.operand_size, 0);
    EXPECT_EQ(info.rep_lock, -1);
    EXPECT_EQ(info.address_size, -1);
    EXPECT_EQ(info.opcode, 0xFFFFFFFFu);  // everything else keeps its initial value
    EXPECT_EQ(info.modrm, 0xFF);
    EXPECT_EQ(info.address, 0x401000u);
}

// Prefixes and composition with opcodes of 00-7F.
TEST(Frame, PrefixesAndComposition) {
    const DecodeRow rows[] = {
        {"55", "push\tebp", 1},
        {"6B C0 10", "imul\teax, eax, 10", 3},
        // No operands: the tab after the mnemonic stays; one operand: no comma.
        {"27", "daa\t", 1},
        {"4F", "dec\tedi", 1},
        // One prefix of each class, in any order, make one instruction.
        {"F0 2E 66 67 01 08", "add\tword ptr cs:[bx+si], cx", 6},
        {"67 66 2E F0 01 08", "add\tword ptr cs:[bx+si], cx", 6},
        {"F3 64 67 00 47 10", "add\tbyte ptr fs:[bx + 10], al", 6},
        // lock, and rep/repnz on a non-string instruction, change nothing in the line.
        {"F0 01 C8", "add\teax, ecx", 3},
        {"F3 01 C8", "add\teax, ecx", 3},
        {"F2 40", "inc\teax", 2},
        // A segment override is consumed and shows only in a memory operand.
        {"2E 40", "inc\teax", 2},
        {"3E 01 C8", "add\teax, ecx", 3},
        {"26 00 08", "add\tbyte ptr es:[eax], cl", 3},
        // The repeat word of a string instruction goes before the mnemonic with a tab.
        {"F3 6C", "rep\tinsb\t", 2},
        {"F0 6C", "insb\t", 2},
    };
    expect_table(rows);
}

// Walks through runs of prefixes: after a pseudo-instruction decoding resumes one byte on.
TEST(Frame, PrefixRunsComeOutOneByteAtATime) {
    const std::vector<WalkCase> cases = {
        {"66 66 66 01 C8", {{"prefix datasize:", 1}, {"prefix datasize:", 1}, {"add\tax, cx", 3}}},
        {"2E 3E 00 08", {{"prefix cs:", 1}, {"add\tbyte ptr ds:[eax], cl", 3}}},
        {"F2 F3 6D", {{"prefix repnz:", 1}, {"rep\tinsd\t", 2}}},
        {"F3 F3 F3 6E", {{"prefix rep:", 1}, {"prefix rep:", 1}, {"rep\toutsb\t", 2}}},
        {"66 67 66 05 34 12", {{"prefix datasize:", 1}, {"add\tax, 1234", 5}}},
        {"67 66 67 66 01 07",
         {{"prefix addrsize:", 1}, {"prefix datasize:", 1}, {"add\tword ptr [bx], ax", 4}}},
    };
    expect_walks(cases);
}

// Every row of the no-operand table, alone and under 66, against the opcode maps' names: the
// mnemonic and its tab, one byte (two with the prefix), and the opcode stored. A row without
// an expectation here, or an expectation without a row, fails.
TEST(Frame, EveryNoOperandRowAloneAndUnder66) {
    struct Expected {
        uint8_t opcode;
        const char* line;
        const char* line66;
    };
    const Expected expected[] = {
        {0x60, "pushad\t", "pushaw\t"}, {0x61, "popad\t", "popaw\t"},
        {0x98, "cwde\t", "cbw\t"},      {0x99, "cdq\t", "cwd\t"},
        {0x9B, "wait\t", "wait\t"},     {0x9C, "pushfd\t", "pushfw\t"},
        {0x9D, "popfd\t", "popfw\t"},   {0x9E, "sahf\t", "sahf\t"},
        {0x9F, "lahf\t", "lahf\t"},     {0xC3, "retn\t", "retn\t"},
        {0xC9, "leave\t", "leave\t"},   {0xCB, "retf\t", "retf\t"},
        {0xCC, "int3\t", "int3\t"},     {0xCE, "into\t", "into\t"},
        {0xCF, "iretd\t", "iretw\t"},   {0xD6, "salc\t", "salc\t"},
        {0xF1, "int1\t", "int1\t"},     {0xF4, "hlt\t", "hlt\t"},
        {0xF5, "cmc\t", "cmc\t"},
    };
    ASSERT_EQ(std::size(kNoOperandRows), std::size(expected));
    for (const NoOperandRow& row : kNoOperandRows) {
        const Expected* want = nullptr;
        for (const Expected& e : expected) {
            if (e.opcode == row.opcode) want = &e;
        }
        ASSERT_NE(want, nullptr) << "row " << std::hex << unsigned{row.opcode};
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X", row.opcode);
        const std::string under66 = std::string("66 ") + hex;
        const DecodeRow rows[] = {
            {hex, want->line, 1},
            {under66.c_str(), want->line66, 2},
        };
        expect_table(rows);
        EXPECT_EQ(decode_info(hex).opcode, row.opcode) << hex;
        EXPECT_EQ(decode_info(under66.c_str()).opcode, row.opcode) << under66;
    }
}

// The frame examples that need the 80-BF opcodes (nop, mov, movs, cmps).
TEST(Frame, ExamplesWithMovesAndStrings) {
    const DecodeRow rows[] = {
        {"90", "nop\t", 1},
        {"8B EC", "mov\tebp, esp", 2},
        {"F3 A5", "rep\tmovsd\t", 2},
        {"66 90", "nop\t", 2},
        {"66 2E 8B 00", "mov\tax, word ptr cs:[eax]", 4},
        {"F3 A4", "rep\tmovsb\t", 2},
        {"F3 A6", "rep\tcmpsb\t", 2},
        {"2E 90", "nop\t", 2},
    };
    expect_table(rows);
    const std::vector<WalkCase> cases = {
        {"66 66 90", {{"prefix datasize:", 1}, {"nop\t", 2}}},
        {"2E 66 2E 8B 00", {{"prefix cs:", 1}, {"mov\tax, word ptr cs:[eax]", 4}}},
        {"F3 F3 A4", {{"prefix rep:", 1}, {"rep\tmovsb\t", 2}}},
        {"F2 F3 A6", {{"prefix repnz:", 1}, {"rep\tcmpsb\t", 2}}},
    };
    expect_walks(cases);
}

}  // namespace
}  // namespace vorn::test
