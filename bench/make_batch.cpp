// Writes the folder of small images that bench/batch.sh runs vorn over: COUNT PE32 images made
// with the test image builder, whose .text is a slice of real compiler output taken from a donor
// image, sizes spread evenly from 2 to 64 KiB.
//
//   make_batch DONOR.exe COUNT FOLDER
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/image_builder.hpp"

namespace {

using vorn::test::Bytes;

uint32_t u32_at(const Bytes& b, std::size_t at) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b.at(at + i)) << (8 * i);
    return v;
}

// The raw bytes of the donor's first section named .text.
Bytes donor_text(const Bytes& image) {
    const std::size_t nt = u32_at(image, 0x3C);
    const std::size_t count = static_cast<std::size_t>(image.at(nt + 6)) |
                              static_cast<std::size_t>(image.at(nt + 7)) << 8;
    const std::size_t table = nt + sizeof(vorn::IMAGE_NT_HEADERS32);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = table + 40 * i;
        if (std::string(reinterpret_cast<const char*>(&image.at(at))).substr(0, 8) != ".text")
            continue;
        const std::size_t raw_size = u32_at(image, at + 16);
        const std::size_t raw_at = u32_at(image, at + 20);
        const auto first = image.begin() + static_cast<std::ptrdiff_t>(raw_at);
        return Bytes(first, first + static_cast<std::ptrdiff_t>(raw_size));
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: make_batch DONOR.exe COUNT FOLDER\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const Bytes donor{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const Bytes text = donor.empty() ? Bytes{} : donor_text(donor);
    const long count = std::strtol(argv[2], nullptr, 10);
    constexpr std::size_t smallest = 2 * 1024, largest = 64 * 1024;
    if (text.size() < largest || count < 2) {
        std::fputs("make_batch: the donor needs at least 64 KiB of .text, COUNT at least 2\n",
                   stderr);
        return 2;
    }
    for (long i = 0; i < count; ++i) {
        const std::size_t size = smallest + (largest - smallest) * static_cast<std::size_t>(i) /
                                                static_cast<std::size_t>(count - 1);
        // Slices start at different places, so the images do not all list the same code.
        const std::size_t from = (static_cast<std::size_t>(i) * 7919 * 16) % (text.size() - size);
        const auto first = text.begin() + static_cast<std::ptrdiff_t>(from);
        vorn::test::ImageBuilder b;
        b.optional().AddressOfEntryPoint = 0x1000;
        b.add_section(
            ".text", 0x1000, 0x400, Bytes(first, first + static_cast<std::ptrdiff_t>(size)));
        b.optional().SizeOfImage =
            0x1000 + static_cast<uint32_t>((size + 0xFFF) & ~std::size_t{0xFFF});
        b.optional().SizeOfHeaders = 0x400;
        const Bytes image = b.build();
        char name[32];
        std::snprintf(name, sizeof name, "/gen%03ld.exe", i);
        std::ofstream out(std::string(argv[3]) + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()),
                  static_cast<std::streamsize>(image.size()));
        if (!out) {
            std::perror("make_batch");
            return 1;
        }
    }
    return 0;
}
