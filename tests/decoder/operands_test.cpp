// The operand decoders called directly: ModRM/SIB memory forms, register operands,
// displacements, immediates and what they store into the record.
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>

#include "decoder/decoder.hpp"
#include "decoder/detail/operands.hpp"
#include "support/image_builder.hpp"

namespace vorn::test {
namespace {

// The record as decode_instruction starts it: every field at its initial value.
InstructionInfo fresh_info() {
    InstructionInfo info;
    std::memset(&info, 0xFF, sizeof info);
    info.address = 0x401000;
    return info;
}

struct Settings {
    uint8_t width = 1;
    int8_t operand_size = -1;  // 0: 16-bit operands
    int8_t address_size = -1;  // 0: 16-bit addressing
    int8_t segment = -1;       // 0 es .. 5 gs
};

constexpr Settings kDefault{};
constexpr Settings kByte{.width = 0};
constexpr Settings kOperand16{.operand_size = 0};
constexpr Settings kAddress16{.address_size = 0};

struct RmRow {
    const char* bytes;  // from the ModRM byte on
    Settings settings;
    const char* text;
    std::size_t consumed;
};

struct Decoded {
    std::string text;
    std::size_t consumed;
    InstructionInfo info;
};

Decoded run_rm(const char* hex, const Settings& s) {
    Bytes code = hex_bytes(hex);
    code.resize(code.size() + 16, 0);
    InstructionInfo info = fresh_info();
    info.width = s.width;
    info.operand_size = s.operand_size;
    info.address_size = s.address_size;
    info.segment = s.segment;
    char slot[64];
    std::memset(slot, '#', sizeof slot);
    const uint8_t* next = decode_rm_operand(code.data(), info, slot);
    return {std::string(slot, strnlen(slot, sizeof slot)),
            static_cast<std::size_t>(next - code.data()),
            info};
}

void expect_rm_table(std::span<const RmRow> rows) {
    ASSERT_FALSE(rows.empty());
    for (const RmRow& row : rows) {
        const Decoded got = run_rm(row.bytes, row.settings);
        EXPECT_TRUE(got.text == row.text && got.consumed == row.consumed)
            << "bytes " << row.bytes << "\n  got      \"" << got.text << "\", " << got.consumed
            << "\n  expected \"" << row.text << "\", " << row.consumed;
    }
}

TEST(RmOperand, AddressFormsSizeWordsAndSegments) {
    const RmRow rows[] = {
        {"00", kDefault, "dword ptr [eax]", 1},
        {"00", kByte, "byte ptr [eax]", 1},
        {"00", kOperand16, "word ptr [eax]", 1},
        {"00", {.segment = 4}, "dword ptr fs:[eax]", 1},
        {"06", kDefault, "dword ptr [esi]", 1},
        {"05 10 00 00 00", kDefault, "dword ptr [10]", 5},
        {"04 24", kDefault, "dword ptr [esp]", 2},
        {"04 88", kDefault, "dword ptr [eax + ecx * 4]", 2},
        {"04 8D 10 00 00 00", kDefault, "dword ptr [ecx * 4 + 10]", 6},
        {"04 25 10 00 00 00", kDefault, "dword ptr [10]", 6},
        {"45 08", kDefault, "dword ptr [ebp + 08]", 2},
        {"45 F8", kDefault, "dword ptr [ebp - 08]", 2},
        {"45 80", kDefault, "dword ptr [ebp - 80]", 2},
        {"44 24 10", kByte, "byte ptr [esp + 10]", 3},
        {"44 48 08", kDefault, "dword ptr [eax + ecx * 2 + 08]", 3},
        {"85 F8 FF FF FF", kDefault, "dword ptr [ebp - 8]", 5},
        {"84 88 00 01 00 00", kDefault, "dword ptr [eax + ecx * 4 + 100]", 6},
        {"00", kAddress16, "dword ptr [bx+si]", 1},
        {"04", kAddress16, "dword ptr [si]", 1},
        {"06 10 00", kAddress16, "dword ptr [0010]", 3},
        {"46 10", kAddress16, "dword ptr [bp + 10]", 2},
        {"87 F0 FF", kAddress16, "dword ptr [bx - 10]", 3},
        {"C0", kDefault, "eax", 1},
        {"C0", kOperand16, "ax", 1},
        {"C4", kByte, "ah", 1},
    };
    expect_rm_table(rows);
}

TEST(RmOperand, EdgeForms) {
    const RmRow rows[] = {
        // Every segment override sits between the size word and the bracket.
        {"00", {.segment = 0}, "dword ptr es:[eax]", 1},
        {"00", {.segment = 1}, "dword ptr cs:[eax]", 1},
        {"00", {.segment = 2}, "dword ptr ss:[eax]", 1},
        {"00", {.segment = 3}, "dword ptr ds:[eax]", 1},
        {"00", {.segment = 5}, "dword ptr gs:[eax]", 1},
        {"05 00 10 40 00", {.segment = 1}, "dword ptr cs:[401000]", 5},
        {"04 24", {.width = 0, .segment = 2}, "byte ptr ss:[esp]", 2},
        // ...and never on a register operand.
        {"C1", {.segment = 4}, "ecx", 1},
        {"C7", {.width = 0, .segment = 4}, "bh", 1},
        {"C7", {.operand_size = 0, .segment = 1}, "di", 1},
        // A register operand ignores the address size.
        {"C3", kAddress16, "ebx", 1},
        // mod 00 rm 5: absolute 32-bit address, no leading zeros; 16-bit: di.
        {"05 00 00 00 00", kDefault, "dword ptr [0]", 5},
        {"05 78 56 34 12", kByte, "byte ptr [12345678]", 5},
        {"05", kAddress16, "dword ptr [di]", 1},
        // mod 00 rm 6 under 16-bit addressing: always four digits; rm 6 in 32-bit is esi.
        {"06 00 00", kAddress16, "dword ptr [0000]", 3},
        {"06 34 12", {.width = 0, .address_size = 0, .segment = 3}, "byte ptr ds:[1234]", 3},
        {"07", kAddress16, "dword ptr [bx]", 1},
        {"03", kAddress16, "dword ptr [bp+di]", 1},
        // SIB without index: the scale bits are ignored.
        {"04 E0", kDefault, "dword ptr [eax]", 2},
        {"04 64", kDefault, "dword ptr [esp]", 2},
        {"04 A5 10 00 00 00", kDefault, "dword ptr [10]", 6},
        // SIB with scale 1: the index register alone.
        {"04 08", kDefault, "dword ptr [eax + ecx]", 2},
        {"04 0D 10 00 00 00", kDefault, "dword ptr [ecx + 10]", 6},
        {"04 CD FF FF FF FF", kDefault, "dword ptr [ecx * 8 + FFFFFFFF]", 6},
        // SIB base 5 under mod 01 and mod 10 is ebp, the displacement follows the SIB byte.
        {"44 8D F8", kDefault, "dword ptr [ebp + ecx * 4 - 08]", 3},
        {"44 25 7F", kDefault, "dword ptr [ebp + 7F]", 3},
        {"84 25 00 00 00 80", kDefault, "dword ptr [ebp - 80000000]", 6},
        {"84 8D 10 00 00 00", kDefault, "dword ptr [ebp + ecx * 4 + 10]", 6},
        // One-byte displacements: two digits, sign and magnitude.
        {"40 00", kDefault, "dword ptr [eax + 00]", 2},
        {"40 7F", kDefault, "dword ptr [eax + 7F]", 2},
        {"40 FF", kDefault, "dword ptr [eax - 01]", 2},
        {"45 00", kAddress16, "dword ptr [di + 00]", 2},
        {"46 80", kAddress16, "dword ptr [bp - 80]", 2},
        {"44 F8", kAddress16, "dword ptr [si - 08]", 2},
        // Four-byte displacements: no leading zeros, 80000000 keeps its magnitude.
        {"80 00 00 00 00", kDefault, "dword ptr [eax + 0]", 5},
        {"80 FF FF FF 7F", kDefault, "dword ptr [eax + 7FFFFFFF]", 5},
        {"80 00 00 00 80", kDefault, "dword ptr [eax - 80000000]", 5},
        {"85 F8 FF FF FF", kOperand16, "word ptr [ebp - 8]", 5},
        // Two-byte displacements under 16-bit addressing are sign-extended.
        {"80 00 80", kAddress16, "dword ptr [bx+si - 8000]", 3},
        {"86 FF 7F", kAddress16, "dword ptr [bp + 7FFF]", 3},
        {"84 00 00", kAddress16, "dword ptr [si + 0]", 3},
        // The longest memory operand.
        {"84 C8 00 00 00 80", {.segment = 4}, "dword ptr fs:[eax + ecx * 8 - 80000000]", 6},
        // 16-bit addressing never takes a SIB byte.
        {"44 24", kAddress16, "dword ptr [si + 24]", 2},
        // A width left at its initial value counts as set.
        {"00", {.width = 0xFF}, "dword ptr [eax]", 1},
    };
    expect_rm_table(rows);
}

TEST(RmOperand, StoresWhatItReads) {
    Decoded r = run_rm("C1", kDefault);
    EXPECT_EQ(r.info.modrm, 0xC1);  // a register operand still stores its ModRM byte
    EXPECT_EQ(r.info.sib, 0xFF);
    EXPECT_EQ(r.info.displacement, 0xFFFFFFFFu);

    r = run_rm("44 48 F8", kDefault);
    EXPECT_EQ(r.info.modrm, 0x44);
    EXPECT_EQ(r.info.sib, 0x48);
    EXPECT_EQ(r.info.displacement, 0xF8u);  // one-byte displacement, zero-extended

    r = run_rm("87 F0 FF", kAddress16);
    EXPECT_EQ(r.info.displacement, 0xFFFFFFF0u);  // two-byte displacement, sign-extended

    r = run_rm("06 10 00", kAddress16);
    EXPECT_EQ(r.info.displacement, 0xFFFF0010u);  // absolute 16-bit: the high half untouched

    r = run_rm("04 8D 78 56 34 12", kDefault);
    EXPECT_EQ(r.info.sib, 0x8D);
    EXPECT_EQ(r.info.displacement, 0x12345678u);

    r = run_rm("05 78 56 34 12", kDefault);
    EXPECT_EQ(r.info.displacement, 0x12345678u);
    EXPECT_EQ(r.info.sib, 0xFF);
}

TEST(SibOperand, ReturnsItsLastByte) {
    const Bytes code = {0x88, 0x25, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00};
    InstructionInfo info = fresh_info();
    char slot[64];

    info.modrm = 0x04;
    EXPECT_EQ(decode_sib_operand(code.data(), info, slot), code.data());
    EXPECT_STREQ(slot, "eax + ecx * 4");

    info.modrm = 0x04;  // mod 00, base 101: the displacement's last byte
    EXPECT_EQ(decode_sib_operand(code.data() + 1, info, slot), code.data() + 5);
    EXPECT_STREQ(slot, "10");

    info.modrm = 0x44;  // mod 01: base 101 is ebp and nothing more is read
    EXPECT_EQ(decode_sib_operand(code.data() + 1, info, slot), code.data() + 1);
    EXPECT_STREQ(slot, "ebp");
}

struct RegRmRow {
    const char* bytes;
    uint8_t direction;
    Settings settings;
    const char* first;
    const char* second;
    std::size_t consumed;
};

TEST(RegRm, DirectionChoosesTheSlots) {
    const RegRmRow rows[] = {
        {"C8", 0, kDefault, "eax", "ecx", 1},
        {"C8", 1, kDefault, "ecx", "eax", 1},
        {"C8", 0xFF, kDefault, "ecx", "eax", 1},  // unset direction counts as set
        {"C8", 0, kByte, "al", "cl", 1},
        {"C8", 1, kOperand16, "cx", "ax", 1},
        {"08", 0, kDefault, "dword ptr [eax]", "ecx", 1},
        {"08", 1, kByte, "cl", "byte ptr [eax]", 1},
        {"4C 24 08", 1, {.segment = 2}, "ecx", "dword ptr ss:[esp + 08]", 3},
        {"3B", 0, {.operand_size = 0, .address_size = 0}, "word ptr [bp+di]", "di", 1},
        {"3D 00 10 40 00", 0, kDefault, "dword ptr [401000]", "edi", 5},
    };
    EXPECT_EQ(std::size(rows), 10u);
    for (const RegRmRow& row : rows) {
        Bytes code = hex_bytes(row.bytes);
        code.resize(code.size() + 16, 0);
        InstructionInfo info = fresh_info();
        info.direction = row.direction;
        info.width = row.settings.width;
        info.operand_size = row.settings.operand_size;
        info.address_size = row.settings.address_size;
        info.segment = row.settings.segment;
        char first[64], second[64];
        const uint8_t* next = decode_reg_rm(code.data(), info, first, second);
        EXPECT_STREQ(first, row.first) << row.bytes;
        EXPECT_STREQ(second, row.second) << row.bytes;
        EXPECT_EQ(static_cast<std::size_t>(next - code.data()), row.consumed) << row.bytes;
        EXPECT_EQ(info.modrm, code[0]) << row.bytes;
    }
}

struct ImmediateRow {
    const char* bytes;
    uint8_t short_imm;
    int8_t operand_size;
    const char* text;
    uint32_t stored;
    std::size_t consumed;
};

TEST(Immediate, SizesAndTexts) {
    const ImmediateRow rows[] = {
        {"05", 1, -1, "05", 0x05, 1},
        {"FF", 1, -1, "FF", 0xFF, 1},  // never sign-extended
        {"80", 1, 0, "80", 0x80, 1},
        {"7F", 0xFF, -1, "7F", 0x7F, 1},  // unset short_imm counts as set
        {"10 00 00 00", 0, -1, "10", 0x10, 4},
        {"00 00 00 00", 0, -1, "0", 0, 4},
        {"FF FF FF FF", 0, -1, "FFFFFFFF", 0xFFFFFFFF, 4},
        {"78 56 34 12", 0, -1, "12345678", 0x12345678, 4},
        {"10 00", 0, 0, "0010", 0xFFFF0010, 2},  // the high half keeps its initial value
        {"FF FF", 0, 0, "FFFF", 0xFFFFFFFF, 2},
        {"34 12", 0, 0, "1234", 0xFFFF1234, 2},
    };
    EXPECT_EQ(std::size(rows), 11u);
    for (const ImmediateRow& row : rows) {
        Bytes code = hex_bytes(row.bytes);
        code.resize(code.size() + 16, 0);
        InstructionInfo info = fresh_info();
        info.short_imm = row.short_imm;
        info.operand_size = row.operand_size;
        char slot[64];
        const uint8_t* next = decode_immediate(code.data(), info, slot);
        EXPECT_STREQ(slot, row.text) << row.bytes;
        EXPECT_EQ(info.immediate, row.stored) << row.bytes;
        EXPECT_EQ(static_cast<std::size_t>(next - code.data()), row.consumed) << row.bytes;
    }
}

TEST(RegisterName, FollowsOperandSizeOnly) {
    InstructionInfo info = fresh_info();
    const char* const r32[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    const char* const r16[] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
    info.width = 0;  // ignored
    for (unsigned n = 0; n < 8; ++n) {
        info.operand_size = -1;
        EXPECT_STREQ(register_name(info, n), r32[n]);
        EXPECT_STREQ(register_name(info, n + 8), r32[n]);  // only the low three bits count
        info.operand_size = 0;
        EXPECT_STREQ(register_name(info, n), r16[n]);
    }
}

// Every ModRM byte with every SIB byte under both address sizes: the text fits its slot
// and the operand never takes more than ModRM, SIB and a four-byte displacement.
TEST(RmOperand, EveryModrmAndSibFitsItsSlot) {
    for (int address_size : {-1, 0}) {
        for (unsigned modrm = 0; modrm < 256; ++modrm) {
            for (unsigned sib = 0; sib < 256; ++sib) {
                uint8_t code[16] = {static_cast<uint8_t>(modrm),
                                    static_cast<uint8_t>(sib),
                                    0x80,
                                    0x80,
                                    0x80,
                                    0x80,
                                    0x80,
                                    0x80};
                InstructionInfo info = fresh_info();
                info.address_size = static_cast<int8_t>(address_size);
                info.segment = 4;
                char slot[64];
                std::memset(slot, '#', sizeof slot);
                const uint8_t* next = decode_rm_operand(code, info, slot);
                const std::size_t used = static_cast<std::size_t>(next - code);
                ASSERT_GE(used, 1u);
                ASSERT_LE(used, 6u);
                ASSERT_LT(strnlen(slot, sizeof slot), 40u) << modrm << " " << sib;
            }
        }
    }
}

}  // namespace
}  // namespace vorn::test
