// The header readers that report what they got: the DOS header's 64 bytes, and names as lines.
#include <gtest/gtest.h>

#include <string>

#include "image/readers.hpp"
#include "support/image_builder.hpp"

namespace vorn::test {
namespace {

TEST(DosHeaderReader, SaysWhetherTheFileSuppliedAll64Bytes) {
    for (const std::size_t size : {0u, 1u, 63u, 64u, 65u}) {
        Bytes file(size, 0x41);
        const auto image = ImageFile::from_memory(file);
        IMAGE_DOS_HEADER h;
        EXPECT_EQ(read_dos_header(*image, h), size >= 64) << size;
        if (size >= 64) {
            EXPECT_EQ(h.e_lfanew, 0x41414141u);
        }
    }
}

TEST(NameLineReader, TextUpToTheFirstNulWithinOneLine) {
    struct Case {
        std::string bytes;
        std::string name;
    };
    const Case cases[] = {
        {std::string("KERNEL32.dll\0tail", 17), "KERNEL32.dll"},
        {"Line\nFeed", "Line\n"},
        {std::string(100, 'N'), std::string(79, 'N')},
        {"", ""},  // at the end of the file
    };
    for (const Case& c : cases) {
        Bytes file(0x10, 0x2A);
        file.insert(file.end(), c.bytes.begin(), c.bytes.end());
        const auto image = ImageFile::from_memory(file);
        EXPECT_EQ(std::string(read_name_line(*image, 0x10).text), c.name) << c.name;
    }
}

}  // namespace
}  // namespace vorn::test
