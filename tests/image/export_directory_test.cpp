// The export directory reader: the directory record, and the three arrays under the rule that
// an array larger than the whole file is room that cannot be had.
#include <gtest/gtest.h>

#include <vector>

#include "image/export_directory.hpp"
#include "support/image_builder.hpp"
#include "support/pe_tables.hpp"

namespace vorn::test {
namespace {

const std::vector<IMAGE_SECTION_HEADER> kSections = one_section_at_1000();

TEST(ExportDirectory, DirectoryIsReadAtItsRvaOrAtTheFileStart) {
    Bytes file(0x400, 0);
    put_u16(file, 0, IMAGE_DOS_SIGNATURE);
    put_u16(file, 2, 0x0090);
    put_u32(file, offset_in_section_at_1000(0x1100), 0x11111111);   // Characteristics
    put_u32(file, offset_in_section_at_1000(0x1100) + 36, 0x1234);  // AddressOfNameOrdinals
    const auto image = ImageFile::from_memory(file);
    const SectionTable table(kSections);
    const IMAGE_EXPORT_DIRECTORY mapped = read_export_directory(*image, 0x1100, table);
    EXPECT_EQ(mapped.Characteristics, 0x11111111u);
    EXPECT_EQ(mapped.AddressOfNameOrdinals, 0x1234u);
    // Below the first section no section maps the RVA: offset 0, the DOS header's bytes.
    EXPECT_EQ(read_export_directory(*image, 0x800, table).Characteristics, 0x00905A4Du);
    // Beyond the end of the file: all zero.
    EXPECT_EQ(read_export_directory(*image, 0x1300, table).AddressOfNameOrdinals, 0u);
}

TEST(ExportDirectory, EachArrayMayTakeUpToTheWholeFile) {
    const Bytes file(0x400, 0);  // 1024 bytes: 256 function or name entries
    const auto image = ImageFile::from_memory(file);
    const SectionTable table(kSections);
    struct Case {
        uint32_t functions;
        uint32_t names;
        bool held;
    };
    const Case cases[] = {
        {256, 256, true},
        {257, 0, false},
        {0, 257, false},
        {0, 0, true},
        {0x40000000, 0, false},
        {0, 0x80000000, false},
        {0xFFFFFFFF, 0xFFFFFFFF, false},
    };
    for (const Case& c : cases) {
        IMAGE_EXPORT_DIRECTORY d{};
        d.NumberOfFunctions = c.functions;
        d.NumberOfNames = c.names;
        EXPECT_EQ(ExportArrays::read(*image, d, table).has_value(), c.held)
            << c.functions << " functions, " << c.names << " names";
    }
}

TEST(ExportDirectory, ArraysReadAsZeroPastTheEndOfTheFileAndFunctionsPastTheirCount) {
    Bytes file(0x400, 0);
    IMAGE_EXPORT_DIRECTORY d{};
    d.NumberOfFunctions = 2;
    d.NumberOfNames = 3;
    d.AddressOfFunctions = 0x1100;
    put_u32(file, offset_in_section_at_1000(0x1100), 0x1010);
    put_u32(file, offset_in_section_at_1000(0x1104), 0x1020);
    put_u32(file, offset_in_section_at_1000(0x1108), 0x72696854);  // behind the array: never shown
    // The name-ordinal array starts 2 bytes before the end of the file, the name array 4.
    d.AddressOfNameOrdinals = 0x1000 + 0x400 - 0x200 - 2;
    put_u16(file, 0x3FE, 1);
    d.AddressOfNames = 0x1000 + 0x400 - 0x200 - 4;
    put_u32(file, 0x3FC, 0x00010001);  // maps to F201, past the end: an empty name
    // Name RVA 0 lies below the section: the name at file offset 0.
    put_u16(file, 0, IMAGE_DOS_SIGNATURE);
    const auto image = ImageFile::from_memory(file);
    const SectionTable table(kSections);
    const auto arrays = ExportArrays::read(*image, d, table);
    ASSERT_TRUE(arrays.has_value());
    EXPECT_EQ(arrays->function(0), 0x1010u);
    EXPECT_EQ(arrays->function(1), 0x1020u);
    EXPECT_EQ(arrays->function(2), 0u);
    EXPECT_EQ(arrays->function(0xFFFF), 0u);
    EXPECT_EQ(arrays->name_ordinal(0), 1u);
    EXPECT_EQ(arrays->name_ordinal(1), 0u);
    EXPECT_STREQ(arrays->name(0).text, "");
    EXPECT_STREQ(arrays->name(1).text, "MZ");
    EXPECT_STREQ(arrays->name(2).text, "MZ");
}

}  // namespace
}  // namespace vorn::test
