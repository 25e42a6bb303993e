// The reader on a real file: offsets past 4 GiB reach the file on every system (a 32-bit
// offset anywhere on the way would read the bytes at the start of the file instead).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "image/image_file.hpp"
#include "support/run_capture.hpp"

namespace vorn::test {
namespace {

TEST(ImageFile, OffsetsPastFourGiB) {
    constexpr uint64_t kFar = (uint64_t{1} << 32) + 0x10;
    const std::string path = write_temp_file("sparse.bin", {'M', 'Z', 1, 2, 3, 4, 5, 6});
    {
        // Sparse where the file system allows it: only the two ends take room.
        std::filesystem::resize_file(path, kFar);
        std::ofstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(kFar));
        f.write("far!", 4);
        ASSERT_TRUE(f.good()) << "cannot write past 4 GiB here";
    }
    auto image = ImageFile::open(path.c_str());
    ASSERT_NE(image, nullptr);

    char got[8] = {};
    EXPECT_EQ(image->read_at(kFar - 2, got, sizeof got), 6u);
    EXPECT_EQ(std::string(got, sizeof got), std::string("\0\0far!\0\0", 8));
    EXPECT_EQ(image->available(kFar, 100), 4u);
    EXPECT_EQ(image->available(uint64_t{1} << 32, 0x100), 0x14u);
    char start[2] = {};
    EXPECT_EQ(image->read_at(0, start, 2), 2u);
    EXPECT_EQ(std::string(start, 2), "MZ");
    image.reset();
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace vorn::test
