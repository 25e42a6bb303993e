// The decoder's one table of names. Lookups are "first index of a group + entry number";
// a few encodings (8C/8E with reg 6 or 7) deliberately index past the end of their group.
#pragma once

#include <cassert>
#include <cstddef>
#include <string_view>

namespace vorn {

// A group a line, as the static_asserts below count them.
// clang-format off
inline constexpr const char* NameTable[] = {
    // prefix names (0)
    "lock", "rep", "repe", "repz", "repne", "repnz",
    // size words (6)
    "qword", "fword", "dword", "word", "byte",
    // segment registers (11)
    "es", "cs", "ss", "ds", "fs", "gs",
    // 32-bit registers (17)
    "eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi",
    // 16-bit registers (25)
    "ax", "cx", "dx", "bx", "sp", "bp", "si", "di",
    // 8-bit registers (33)
    "al", "cl", "dl", "bl", "ah", "ch", "dh", "bh",
    // 16-bit address forms (41)
    "bx+si", "bx+di", "bp+si", "bp+di", "si", "di", "bp", "bx",
    // arithmetic (49)
    "add", "or", "adc", "sbb", "and", "sub", "xor", "cmp",
    // decimal adjust (57)
    "daa", "das", "aaa", "aas", "aam", "aad",
    // conditions (63): bit 0 of the opcode clear, then set
    "jo", "jb", "jz", "jbe", "js", "jp", "jl", "jle",
    "jno", "jnb", "jnz", "ja", "jns", "jnp", "jge", "jg",
    // string operations (79), indexed by bits 1-3 of the opcode
    "", "", "movs", "cmps", "", "stos", "lods", "scas",
    // shifts (87)
    "rol", "ror", "rcl", "rcr", "shl", "shr", "sal", "sar",
    // loops (95)
    "loopnz", "loopz", "loop",
    // group 3 (98)
    "test", "???", "not", "neg", "mul", "imul", "div", "idiv",
    // flag operations (106)
    "clc", "stc", "cli", "sti", "cld", "std",
    // group 5 (112)
    "inc", "dec", "call", "call", "jmp", "jmp", "push",
    // set conditions (119)
    "seto", "setb", "sete", "setbe", "sets", "setpe", "setl", "setle",
    "setno", "setnb", "setne", "seta", "setns", "setpo", "setge", "setg",
    // bit tests (135)
    "bt", "bts", "btr", "btc",
};
// clang-format on

inline constexpr std::size_t kNameCount = sizeof(NameTable) / sizeof(NameTable[0]);
static_assert(kNameCount == 139);

// First index of each group.
inline constexpr unsigned kPrefixNames = 0;
inline constexpr unsigned kSizeWords = 6;
inline constexpr unsigned kSegmentRegisters = 11;
inline constexpr unsigned kRegisters32 = 17;
inline constexpr unsigned kRegisters16 = 25;
inline constexpr unsigned kRegisters8 = 33;
inline constexpr unsigned kAddress16 = 41;
inline constexpr unsigned kArithmetic = 49;
inline constexpr unsigned kDecimalAdjust = 57;
inline constexpr unsigned kConditions = 63;
inline constexpr unsigned kStringOps = 79;
inline constexpr unsigned kShifts = 87;
inline constexpr unsigned kLoops = 95;
inline constexpr unsigned kGroup3 = 98;
inline constexpr unsigned kFlagOps = 106;
inline constexpr unsigned kGroup5 = 112;
inline constexpr unsigned kSetConditions = 119;
inline constexpr unsigned kBitTests = 135;

// Pin the first entry of every group, so the indices cannot drift from the table.
static_assert(std::string_view(NameTable[kPrefixNames]) == "lock");
static_assert(std::string_view(NameTable[kSizeWords]) == "qword");
static_assert(std::string_view(NameTable[kSegmentRegisters]) == "es");
static_assert(std::string_view(NameTable[kRegisters32]) == "eax");
static_assert(std::string_view(NameTable[kRegisters16]) == "ax");
static_assert(std::string_view(NameTable[kRegisters8]) == "al");
static_assert(std::string_view(NameTable[kAddress16]) == "bx+si");
static_assert(std::string_view(NameTable[kArithmetic]) == "add");
static_assert(std::string_view(NameTable[kDecimalAdjust]) == "daa");
static_assert(std::string_view(NameTable[kConditions]) == "jo");
static_assert(std::string_view(NameTable[kStringOps + 2]) == "movs");
static_assert(std::string_view(NameTable[kShifts]) == "rol");
static_assert(std::string_view(NameTable[kLoops]) == "loopnz");
static_assert(std::string_view(NameTable[kGroup3]) == "test");
static_assert(std::string_view(NameTable[kFlagOps]) == "clc");
static_assert(std::string_view(NameTable[kGroup5]) == "inc");
static_assert(std::string_view(NameTable[kSetConditions]) == "seto");
static_assert(std::string_view(NameTable[kBitTests]) == "bt");
static_assert(std::string_view(NameTable[kNameCount - 1]) == "btc");

// The one accessor: the table index of `entry` of the group at `group`. `entry` may run past
// its group (see above) but never past the table; a debug build stops on that, a release build
// reads entry 0 rather than memory behind the table.
constexpr unsigned name_index(unsigned group, unsigned entry) {
    assert(group + entry < kNameCount);
    return group + entry < kNameCount ? group + entry : 0;
}

constexpr const char* name_at(unsigned group, unsigned entry) {
    return NameTable[name_index(group, entry)];
}

}  // namespace vorn
