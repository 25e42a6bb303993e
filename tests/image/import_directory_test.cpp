// The import directory reader: what each call reads and returns, at the end of the file and
// under the rule that the lookup lists together take no more room than the file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/import_directory.hpp"
#include "support/image_builder.hpp"
#include "support/pe_tables.hpp"

namespace vorn::test {
namespace {

const std::vector<IMAGE_SECTION_HEADER> kSections = one_section_at_1000();

IMAGE_IMPORT_DESCRIPTOR descriptor(uint32_t lookup_list, uint32_t name) {
    IMAGE_IMPORT_DESCRIPTOR d{};
    d.OriginalFirstThunk = lookup_list;
    d.Name = name;
    d.FirstThunk = 0x1FFC;
    return d;
}

bool same(const IMAGE_IMPORT_DESCRIPTOR& a, const IMAGE_IMPORT_DESCRIPTOR& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(ImportDirectory, IsFoundWhereTheSectionTableMapsItsRva) {
    Bytes file(0x400, 0);
    put_record(file, 0x200, descriptor(0x1100, 0x1180));
    const auto image = ImageFile::from_memory(file);
    const SectionTable table(kSections);
    // 0x1000 maps to 0x200; below the first section an RVA maps to offset 0: not found.
    const auto found = ImportDirectory::at_rva(*image, table, 0x1000);
    ASSERT_TRUE(found.has_value());
    const auto read = found->descriptors();
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), 1u);
    EXPECT_TRUE(same((*read)[0], descriptor(0x1100, 0x1180)));
    EXPECT_FALSE(ImportDirectory::at_rva(*image, table, 0x0FFF).has_value());
}

TEST(ImportDirectory, DescriptorsEndAtTheAllZeroOneOrAtTheEndOfTheFile) {
    Bytes file(0x400, 0);
    put_record(file, 0x200, descriptor(0x1100, 0x1180));
    put_record(file, 0x214, descriptor(0x1110, 0x1190));
    // Terminated by the zeros behind them.
    const SectionTable table(kSections);
    {
        const auto image = ImageFile::from_memory(file);
        const auto read = ImportDirectory(*image, table, 0x200).descriptors();
        ASSERT_TRUE(read.has_value());
        ASSERT_EQ(read->size(), 2u);
        EXPECT_TRUE(same((*read)[1], descriptor(0x1110, 0x1190)));
    }
    // The file ends 8 bytes into a third one: completed with zeros and returned.
    Bytes cut = file;
    cut.resize(0x228 + 8);
    put_u32(cut, 0x228, 0x1120);
    {
        const auto image = ImageFile::from_memory(cut);
        const auto read = ImportDirectory(*image, table, 0x200).descriptors();
        ASSERT_TRUE(read.has_value());
        ASSERT_EQ(read->size(), 3u);
        EXPECT_TRUE(same((*read)[2], IMAGE_IMPORT_DESCRIPTOR{0x1120, 0, 0, 0, 0}));
    }
    // A table that starts beyond the end of the file is empty, not a failure.
    {
        const auto image = ImageFile::from_memory(file);
        const auto read = ImportDirectory(*image, table, 0x7FFF0000).descriptors();
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(read->empty());
    }
}

TEST(ImportDirectory, LookupListAndHintNameRecordsAreReadWhenAskedFor) {
    Bytes file(0x400, 0);
    put_u32(file, offset_in_section_at_1000(0x1100), 0x1140);
    put_u32(file, offset_in_section_at_1000(0x1104), 0x1160);
    put_u32(file,
            offset_in_section_at_1000(0x1108),
            0x11FF);  // the hint's low byte is the last byte of the file
    put_u32(file,
            offset_in_section_at_1000(0x110C),
            0x80000010);  // through the last section, far beyond the file
    put_u16(file, offset_in_section_at_1000(0x1140), 0x0174);
    put_string(file, offset_in_section_at_1000(0x1142), "GetModuleHandleA");
    put_u16(file, offset_in_section_at_1000(0x1160), 0xFFFF);
    put_string(file, offset_in_section_at_1000(0x1162), "Line\nFeed");
    file.back() = 0x2A;
    const auto image = ImageFile::from_memory(file);
    const SectionTable table(kSections);
    ImportDirectory imports(*image, table, 0x200);

    const auto entries = imports.lookup_list(descriptor(0x1100, 0));
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 4u);  // the zero word behind the fourth ends the list

    struct Expected {
        uint16_t hint;
        const char* name;
    };
    const Expected expected[] = {
        {0x0174, "GetModuleHandleA"}, {0xFFFF, "Line\n"}, {0x2A, ""}, {0, ""}};
    for (std::size_t i = 0; i < 4; ++i) {
        const HintName record = imports.hint_name((*entries)[i]);
        EXPECT_EQ(record.hint, expected[i].hint) << i;
        EXPECT_STREQ(record.name.text, expected[i].name) << i;
    }
}

TEST(ImportDirectory, LookupListWithoutZeroEntryEndsAtTheEndOfTheFile) {
    Bytes file(0x400, 0);
    for (uint32_t at = offset_in_section_at_1000(0x1100); at < file.size(); at += 4)
        put_u32(file, at, 0xABCD0000 + at);
    file.resize(file.size() - 2);  // and the last entry is only half there
    const auto image = ImageFile::from_memory(file);
    const SectionTable table(kSections);
    ImportDirectory imports(*image, table, 0x200);
    const auto entries = imports.lookup_list(descriptor(0x1100, 0));
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), (0x400u - offset_in_section_at_1000(0x1100)) / 4);
    EXPECT_EQ(entries->back().AddressOfData, 0x3FCu);  // completed with zeros
}

// Lists that start one word apart in one run of 64 entries: 64 + 63 + ... + 1 = 2080 entries,
// 8320 bytes. The total counts the lists read, in the order they are asked for.
TEST(ImportDirectory, LookupListsTogetherTakeNoMoreRoomThanTheFile) {
    OverlappingImports overlap = overlapping_imports(64, 64, true);
    const SectionTable table(overlap.builder.sections);
    const auto list_at = [&](std::size_t i) {
        return descriptor(overlap.run_rva + static_cast<uint32_t>(4 * i), 0);
    };
    for (const std::size_t file_size : {std::size_t{8320}, std::size_t{8319}}) {
        Bytes file = overlap.file;
        ASSERT_LE(file.size(), file_size);
        file.resize(file_size);
        const auto image = ImageFile::from_memory(file);
        ImportDirectory imports(*image, table, 0);
        for (std::size_t i = 0; i < 63; ++i) ASSERT_TRUE(imports.lookup_list(list_at(i))) << i;
        // The last list, one entry, brings the total to exactly 8320 bytes.
        const auto last = imports.lookup_list(list_at(63));
        EXPECT_EQ(last.has_value(), file_size == 8320) << file_size;
        // Once over, every further list is refused too.
        if (!last) {
            EXPECT_FALSE(imports.lookup_list(list_at(63)));
        }
    }
    // A directory counts its own lists only, and only those it was asked for; a list asked for
    // twice (descriptors that share one) counts twice.
    Bytes file = overlap.file;
    file.resize(8320);
    const auto image = ImageFile::from_memory(file);
    ImportDirectory imports(*image, table, 0);
    EXPECT_TRUE(imports.lookup_list(list_at(0)));
    EXPECT_TRUE(ImportDirectory(*image, table, 0).lookup_list(list_at(0)));
    for (int i = 0; i < 31; ++i)
        ASSERT_TRUE(imports.lookup_list(list_at(0))) << i;  // 32 x 64 = 2048
    EXPECT_TRUE(imports.lookup_list(list_at(32)));          // + 32 = 2080
    EXPECT_FALSE(imports.lookup_list(list_at(63)));         // + 1
}

}  // namespace
}  // namespace vorn::test
