// RVA to file offset mapping: section starts only, in table order.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "image/rva.hpp"

namespace vorn::test {
namespace {

IMAGE_SECTION_HEADER section(uint32_t rva, uint32_t raw_offset) {
    IMAGE_SECTION_HEADER s{};
    s.VirtualAddress = rva;
    s.PointerToRawData = raw_offset;
    s.Misc.VirtualSize = 0x10;  // sizes are never consulted
    s.SizeOfRawData = 0x10;
    return s;
}

// The table refers to the headers it is given, so it must not be built from a temporary.
static_assert(std::is_constructible_v<SectionTable, const std::vector<IMAGE_SECTION_HEADER>&>);
static_assert(!std::is_constructible_v<SectionTable, std::vector<IMAGE_SECTION_HEADER>>);
static_assert(!std::is_constructible_v<SectionTable, const std::vector<IMAGE_SECTION_HEADER>&&>);

TEST(SectionName, EndsAtTheFirstNulOrAfterAllEightBytes) {
    struct Case {
        const char raw[8];
        const char* name;
    };
    const Case cases[] = {
        {".text", ".text"},
        {{'.', 't', 'e', 'x', 't', 'b', 's', 's'}, ".textbss"},
        {{'a', '\0', 'b'}, "a"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        IMAGE_SECTION_HEADER s{};
        std::memcpy(s.Name, c.raw, sizeof c.raw);
        EXPECT_EQ(std::string(section_name(s).data()), c.name);
    }
}

TEST(RvaToOffset, TwoSections) {
    // A at 1000 (raw 400) and B at 3000 (raw 1600).
    const std::vector<IMAGE_SECTION_HEADER> table = {section(0x1000, 0x400),
                                                     section(0x3000, 0x1600)};
    struct Case {
        uint32_t rva;
        uint32_t offset;
        const char* what;
    };
    const Case cases[] = {
        {0x0, 0x0, "below every section"},
        {0xFFF, 0x0, "just below the first section"},
        {0x1000, 0x400, "first byte of A"},
        {0x1234, 0x634, "inside A"},
        {0x2FFF, 0x23FF, "past A's data, in the gap: still A"},
        {0x3000, 0x1600, "first byte of B"},
        {0x3010, 0x1610, "inside B"},
        {0x80000010, 0x7FFFE610, "far above the last section: still B"},
        {0xFFFFFFFF, 0xFFFFE5FF, "the top RVA"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rva_to_offset(c.rva, table), c.offset) << std::hex << c.rva << ": " << c.what;
    }
}

TEST(RvaToOffset, NoSectionsMapsNothing) {
    for (uint32_t rva : {0u, 1u, 0x1000u, 0xFFFFFFFFu})
        EXPECT_EQ(rva_to_offset(rva, {}), 0u) << rva;
}

TEST(RvaToOffset, OffsetArithmeticWraps) {
    // A raw offset above the RVA distance wraps modulo 2^32; a raw offset 0 maps the first
    // byte to 0, the same value as "not mapped".
    const std::vector<IMAGE_SECTION_HEADER> high = {section(0x1000, 0xFFFFFFF8)};
    const std::vector<IMAGE_SECTION_HEADER> at_zero = {section(0x1000, 0)};
    EXPECT_EQ(rva_to_offset(0x1010, high), 0x8u);
    EXPECT_EQ(rva_to_offset(0x1000, at_zero), 0u);
    EXPECT_EQ(rva_to_offset(0x1004, at_zero), 4u);
}

TEST(RvaToOffset, TableOutOfOrderIsWalkedLiterally) {
    // The walk stops at the first start above the RVA: with B listed before A, an RVA in A
    // stops at B (index 0) and maps to nothing, while an RVA in B runs past A and maps through A.
    const std::vector<IMAGE_SECTION_HEADER> table = {section(0x3000, 0x1600),
                                                     section(0x1000, 0x400)};
    EXPECT_EQ(rva_to_offset(0x1234, table), 0u);
    EXPECT_EQ(rva_to_offset(0x3010, table), 0x3010u - 0x1000u + 0x400u);
}

TEST(RvaToOffset, EqualStartsMapThroughTheLastOfThem) {
    const std::vector<IMAGE_SECTION_HEADER> table = {section(0x1000, 0x400),
                                                     section(0x1000, 0x800)};
    EXPECT_EQ(rva_to_offset(0x1004, table), 0x804u);
}

// The mapping searches instead of walking; it must agree with the literal walk on tables in
// any order, including repeated and descending starts.
TEST(RvaToOffset, AgreesWithTheLiteralWalkOnShuffledTables) {
    auto walk = [](uint32_t rva, const std::vector<IMAGE_SECTION_HEADER>& t) -> uint32_t {
        std::size_t i = 0;
        while (i < t.size() && t[i].VirtualAddress <= rva) ++i;
        return i == 0 ? 0 : rva - t[i - 1].VirtualAddress + t[i - 1].PointerToRawData;
    };
    std::mt19937 engine(7);
    auto rng = [&engine] { return static_cast<uint32_t>(engine()); };
    for (int round = 0; round < 200; ++round) {
        std::vector<IMAGE_SECTION_HEADER> table;
        const int count = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < count; ++i)
            table.push_back(section((rng() % 16) * 0x1000, rng() % 0x10000));
        for (int probe = 0; probe < 50; ++probe) {
            const uint32_t rva = (rng() % 18) * 0x1000 + rng() % 0x1800 - 0x400;
            ASSERT_EQ(rva_to_offset(rva, table), walk(rva, table))
                << "round " << round << " rva " << rva;
        }
    }
}

}  // namespace
}  // namespace vorn::test
