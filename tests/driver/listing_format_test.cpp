// The listing's hand-written formatters against printf: every line must be what
// "%X\t", "%X%X " per byte, ":\t\t\t" and "%s\n" of decode_instruction's text would print,
// and the decoder's appenders must equal the printf conversions they stand for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "decoder/decoder.hpp"
#include "decoder/detail/name_table.hpp"
#include "decoder/detail/text.hpp"
#include "driver/run.hpp"
#include "image/image_file.hpp"
#include "output/output.hpp"
#include "support/image_builder.hpp"

namespace vorn::test {
namespace {

// snprintf of one unsigned value; the format is checked against it at every call.
__attribute__((format(printf, 1, 2))) std::string format(const char* f, ...) {
    char buffer[32];
    std::va_list args;
    va_start(args, f);
    std::vsnprintf(buffer, sizeof buffer, f, args);
    va_end(args);
    return buffer;
}

// The listing as the printf formats build it, over the zero-padded bytes; `starts` receives
// the offset of every line's instruction and where its line begins.
std::string printf_listing(const Bytes& data, uint32_t virtual_size, uint32_t base,
                           std::vector<std::pair<uint32_t, std::size_t>>* starts = nullptr) {
    Bytes code(data);
    code.resize(data.size() + kCodePadding, 0);
    const uint32_t limit = std::min<uint32_t>(virtual_size, static_cast<uint32_t>(data.size()));
    std::string listing;
    InstructionInfo info;
    char text[kLineCapacity];
    for (uint32_t offset = 0; offset < limit;) {
        const uint32_t address = base + offset;
        const uint8_t* next = decode_instruction(address, code.data() + offset, info, text);
        if (starts != nullptr) starts->emplace_back(offset, listing.size());
        listing += format("%X\t", address);
        for (const uint8_t* b = code.data() + offset; b < next; ++b) {
            char cell[8];
            std::snprintf(cell, sizeof cell, "%X%X ", *b >> 4, *b & 0xF);
            listing += cell;
        }
        listing += ":\t\t\t";
        listing += text;
        listing += '\n';
        offset = static_cast<uint32_t>(next - code.data());
    }
    return listing;
}

// list_code over `data` as the raw data of a section at file offset 0.
std::string listed(const Bytes& data, uint32_t virtual_size, uint32_t base, std::size_t capacity) {
    auto image = ImageFile::from_memory(data);
    IMAGE_SECTION_HEADER section{};
    section.Misc.VirtualSize = virtual_size;
    section.SizeOfRawData = static_cast<uint32_t>(data.size());
    StringSink out_sink, err_sink;
    {
        Output out(out_sink, capacity), err(err_sink);
        list_code(out, err, *image, section, base);
    }
    EXPECT_EQ(err_sink.text, "");
    return out_sink.text;
}

// Listings run to megabytes: on a difference, only the first differing line is shown.
::testing::AssertionResult same_listing(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    const std::size_t at = static_cast<std::size_t>(
        std::mismatch(
            actual.begin(),
            actual.begin() + static_cast<std::ptrdiff_t>(std::min(actual.size(), expected.size())),
            expected.begin())
            .first -
        actual.begin());
    const auto line_at = [at](const std::string& text) {
        const std::size_t from = text.rfind('\n', at == 0 ? 0 : at - 1);
        const std::size_t begin = from == std::string::npos || at == 0 ? 0 : from + 1;
        return text.substr(begin, text.find('\n', at) - begin);
    };
    return ::testing::AssertionFailure()
           << "listings of " << actual.size() << " and " << expected.size()
           << " bytes differ at byte " << at << ":\n  listed: " << line_at(actual)
           << "\n  printf: " << line_at(expected);
}

// Seeded bytes with runs of prefixes and 0F escapes, so pseudo-instruction lines, prefixed
// forms and two-byte opcodes all occur.
Bytes shaped_random(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    const uint8_t prefixes[] = {
        0xF0, 0xF2, 0xF3, 0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0x0F};
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    for (std::size_t at = 0; at + 4 < size; at += 1 + rng() % 40) {
        for (unsigned k = rng() % 4; k > 0; --k)
            bytes[at + k] = prefixes[rng() % std::size(prefixes)];
    }
    return bytes;
}

// Instructions that recur at many addresses, in a seeded order: the listing copies the lines of
// repeated bytes, and the relative branches among them must still show their own targets.
Bytes repeated_code(unsigned seed) {
    const std::vector<Bytes> pieces = {
        {0x8B, 0x45, 0xF4},                          // mov eax, [ebp - 0C]
        {0xC7, 0x45, 0xF8, 0x01, 0x00, 0x00, 0x00},  // mov dword [ebp - 8], 1
        {0x89, 0xC8},                                // mov eax, ecx
        {0x55},                                      // push ebp
        {0xE8, 0x10, 0x00, 0x00, 0x00},              // call rel32
        {0xE9, 0xF0, 0xFF, 0xFF, 0xFF},              // jmp rel32
        {0xEB, 0x05},                                // jmp short
        {0x74, 0xFE},                                // jz short
        {0x0F, 0x84, 0x00, 0x01, 0x00, 0x00},        // jz near
        {0x66, 0xE9, 0x10, 0x00},                    // jmp rel16
        {0x66, 0xE8, 0x10, 0x00},                    // call rel16
        {0x67, 0xE3, 0x10},                          // jcxz
        {0xE2, 0xF0},                                // loop
        {0xE0, 0x02},                                // loopnz
        {0x66, 0x0F, 0x85, 0x10, 0x00},              // jnz near, 16-bit
        {0x9A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06},  // call far, absolute
        {0xFF, 0x15, 0x00, 0x20, 0x40, 0x00},        // call [402000]
        {0xF3, 0xA5},                                // rep movsd
        {0x66, 0x66, 0x90},                          // a repeated prefix class
        {0xF3, 0xF3, 0xA4},
        {0xC2, 0x08, 0x00},  // ret 8
        {0x83, 0xEC, 0x1C},  // sub esp, 1C
    };
    std::mt19937 rng(seed);
    Bytes bytes;
    for (int round = 0; round < 300; ++round) {
        const Bytes& piece = pieces[rng() % pieces.size()];
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    return bytes;
}

Bytes every_byte_value() {
    Bytes bytes(256);
    for (unsigned i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

struct ListingCase {
    const char* name;
    Bytes data;
    uint32_t virtual_size;
    uint32_t base;
};

TEST(ListingFormat, LinesEqualThePrintfFormats) {
    const Bytes random = shaped_random(1 << 16, 7);
    const std::vector<ListingCase> cases = {
        {"every byte value", every_byte_value(), 256, 0x401000},
        {"shaped random bytes", random, 1 << 16, 0x10001000},
        {"address 0 and one-digit addresses", every_byte_value(), 256, 0},
        {"addresses wrap past FFFFFFFF", every_byte_value(), 256, 0xFFFFFFF0},
        {"listing limit inside an instruction", {0xB8, 1, 2, 3, 4, 0x90}, 1, 0x401000},
        {"data ends inside an instruction", {0x90, 0xB8, 1}, 3, 0x401000},
        {"repeated prefix classes",
         {0xF3, 0xF3, 0xA4, 0x66, 0x66, 0x90, 0x2E, 0x66, 0x2E, 0x8B, 0},
         11,
         0x1000},
        {"repeated instructions and relative branches", repeated_code(3), 0xFFFFFFFF, 0x401000},
        {"repeated instructions near the address wrap", repeated_code(4), 0xFFFFFFFF, 0xFFFFF000},
        {"longest byte column",
         {0x66, 0x67, 0x2E, 0xF0, 0x81, 0x84, 0x88, 1, 2, 3, 4, 5, 6, 7, 8},
         15,
         0x7FFFFFFF},
    };
    for (const ListingCase& c : cases) {
        const std::string expected = printf_listing(c.data, c.virtual_size, c.base);
        ASSERT_FALSE(expected.empty()) << c.name;
        // A small buffer makes the lines cross many flushes; the default one holds them all.
        EXPECT_TRUE(same_listing(listed(c.data, c.virtual_size, c.base, 512), expected)) << c.name;
        EXPECT_TRUE(same_listing(listed(c.data, c.virtual_size, c.base, 1 << 20), expected))
            << c.name;
    }
}

// A copied line is left out when its instruction starts at the limit.
TEST(ListingFormat, EveryListingLimitInRepeatedCode) {
    Bytes code;
    for (int i = 0; i < 40; ++i) code.insert(code.end(), {0x89, 0xC8, 0x8B, 0x45, 0xF4, 0x90});
    for (uint32_t limit = 1; limit <= code.size(); ++limit) {
        EXPECT_TRUE(
            same_listing(listed(code, limit, 0x401000, 512), printf_listing(code, limit, 0x401000)))
            << limit;
    }
}

// A line is copied only when its instruction lies within the eight bytes that are compared:
// here the ninth byte, the last of a second instruction or of a nine-byte one, changes.
TEST(ListingFormat, CopiedLinesEndWithinTheEightBytes) {
    Bytes code;
    for (const uint8_t last : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x02}, uint8_t{0x01}}) {
        code.insert(code.end(), {0x89, 0xC8, 0xC7, 0x45, 0xF8, 0x01, 0x00, 0x00, last});
        code.insert(code.end(), {0x8B, 0x45, 0xF4, 0x66, 0x05, 0x10, 0x00, 0x66, 0xB8, 0x20, last});
        // A nine-byte instruction alone: mov word [ebp - 8], imm16.
        code.insert(code.end(), {0x66, 0xC7, 0x85, 0xF8, 0xFF, 0xFF, 0xFF, 0x01, last});
    }
    EXPECT_TRUE(same_listing(listed(code, static_cast<uint32_t>(code.size()), 0x401000, 512),
                             printf_listing(code, static_cast<uint32_t>(code.size()), 0x401000)));
}

// A line is found by its instruction's own bytes: the same instruction before different
// bytes is copied, while instructions that share their first four bytes (and so an entry of
// the cache) but not the rest, and runs of 00 and FF bytes, which look like empty entries,
// are not taken for one another.
TEST(ListingFormat, CopiedLinesFollowTheInstructionsOwnBytes) {
    const std::vector<Bytes> pieces = {
        {0xC7, 0x45, 0xF8, 0x01, 0x00, 0x00, 0x00},  // mov dword [ebp - 8], 1
        {0xC7, 0x45, 0xF8, 0x02, 0x00, 0x00, 0x00},  // the same with 2
        {0xC7, 0x45, 0xF8, 0x01, 0x00},              // a shorter form's first bytes
        {0x8B, 0x45, 0xF8},                          // mov eax, [ebp - 8]
        {0x8B, 0x45, 0xF8, 0x00},
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0x90},
    };
    std::mt19937 rng(19);
    Bytes code;
    for (int round = 0; round < 2000; ++round) {
        const Bytes& piece = pieces[rng() % pieces.size()];
        code.insert(code.end(), piece.begin(), piece.end());
    }
    const auto size = static_cast<uint32_t>(code.size());
    EXPECT_TRUE(
        same_listing(listed(code, size, 0x401000, 512), printf_listing(code, size, 0x401000)));
}

// Through a fixed buffer, as main gives one: once the output passes Output::kGrowAfter the
// listing moves to a larger buffer of its own, and the bytes stay those of the printf formats.
TEST(ListingFormat, FixedBufferGrowsWithTheOutput) {
    struct LargestWrite final : Sink {
        void write(const char* data, std::size_t size) override {
            text.append(data, size);
            largest = std::max(largest, size);
        }
        std::string text;
        std::size_t largest = 0;
    };
    const Bytes data = shaped_random(1 << 17, 5);
    const auto size = static_cast<uint32_t>(data.size());
    auto image = ImageFile::from_memory(data);
    IMAGE_SECTION_HEADER section{};
    section.Misc.VirtualSize = size;
    section.SizeOfRawData = size;
    static char fixed[4096];
    LargestWrite out_sink;
    StringSink err_sink;
    {
        Output out(out_sink, std::span<char>(fixed)), err(err_sink);
        list_code(out, err, *image, section, 0x401000);
    }
    ASSERT_GT(out_sink.text.size(), Output::kGrowAfter);
    EXPECT_GT(out_sink.largest, sizeof fixed);
    EXPECT_TRUE(same_listing(out_sink.text, printf_listing(data, size, 0x401000)));
}

// The raw data is read in pieces of 256 KiB: sections around that size and multiples of it,
// and listing limits all around the end of the first piece.
TEST(ListingFormat, SectionsLongerThanOneRead) {
    constexpr uint32_t kPiece = 1 << 18;
    for (uint32_t size : {kPiece - 1, kPiece, kPiece + 16, 2 * kPiece + 3}) {
        const Bytes data = shaped_random(size, size);
        EXPECT_TRUE(same_listing(listed(data, size, 0x401000, 1 << 20),
                                 printf_listing(data, size, 0x401000)))
            << size;
    }
    const Bytes data = shaped_random(kPiece + 64, 11);
    std::vector<std::pair<uint32_t, std::size_t>> starts;
    const std::string whole = printf_listing(data, kPiece + 64, 0x401000, &starts);
    // A piece's last 16 bytes are listed from the next one.
    for (uint32_t limit : {kPiece - 32,
                           kPiece - 17,
                           kPiece - 16,
                           kPiece - 15,
                           kPiece - 1,
                           kPiece,
                           kPiece + 1,
                           kPiece + 17,
                           kPiece + 64}) {
        // The lines of the instructions that start below the limit.
        std::size_t end = whole.size();
        for (const auto& [offset, at] : starts) {
            if (offset >= limit) {
                end = at;
                break;
            }
        }
        EXPECT_TRUE(same_listing(listed(data, limit, 0x401000, 1 << 20), whole.substr(0, end)))
            << limit;
    }
}

TEST(ListingFormat, AddressesOfEveryDigitCount) {
    // One instruction per base: the first line's address is the base itself.
    for (int digits = 1; digits <= 8; ++digits) {
        for (uint32_t base : {uint32_t{1} << (4 * (digits - 1)),
                              static_cast<uint32_t>((uint64_t{1} << (4 * digits)) - 1)}) {
            EXPECT_EQ(listed({0x90}, 1, base, 512), format("%X", base) + "\t90 :\t\t\tnop\t\n")
                << base;
        }
    }
    EXPECT_EQ(listed({0x90}, 1, 0, 512), "0\t90 :\t\t\tnop\t\n");
}

TEST(ListingFormat, BufferSmallerThanOneLineGrows) {
    const Bytes code = {0x66, 0x67, 0x2E, 0xF0, 0x81, 0x84, 0x88, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(same_listing(listed(code, 15, 0x401000, 16), printf_listing(code, 15, 0x401000)));
}

TEST(TextAppenders, HexFormsEqualPrintf) {
    const uint32_t values[] = {
        0,          1,          0xF,        0x10,       0x7F,       0x80,     0xFF,     0x100,
        0xFFF,      0x1000,     0xFFFF,     0x10000,    0xABCDE,    0x100000, 0xFFFFFF, 0x1000000,
        0x7FFFFFFF, 0x80000000, 0xFFFFFFF8, 0xFFFFFFFF, 0x12345678, 0x401000};
    for (uint32_t v : values) {
        char out[16];
        EXPECT_EQ(std::string(out, text::put_hex(out, v)), format("%X", v));
        EXPECT_EQ(std::string(out), format("%X", v));
        EXPECT_EQ(std::string(out, text::put_hex4(out, static_cast<uint16_t>(v))),
                  format("%04X", v & 0xFFFF));
        EXPECT_EQ(std::string(out, text::put_hex2(out, static_cast<uint8_t>(v))),
                  format("%02X", v & 0xFF));
    }
    for (unsigned b = 0; b < 256; ++b) {
        char out[4];
        text::put_hex2(out, static_cast<uint8_t>(b));
        EXPECT_EQ(std::string(out), format("%02X", b));
    }
}

TEST(TextAppenders, PutNameEqualsPutOfTheTableEntry) {
    for (unsigned index = 0; index < kNameCount; ++index) {
        char fast[16], slow[16];
        std::fill(std::begin(fast), std::end(fast), 'x');
        char* end = text::put_name(fast, 0, index);
        char* expected_end = text::put(slow, name_at(0, index));
        EXPECT_EQ(std::string(fast, end), std::string(slow, expected_end)) << index;
        EXPECT_EQ(*end, '\0') << index;
    }
}

// A lookup past the table is a decoder fault: a debug build stops on it, a release build reads
// entry 0 instead of memory behind the table.
TEST(TextAppenders, NameLookupPastTheTable) {
    unsigned past = kNameCount;
#ifdef NDEBUG
    char out[16];
    EXPECT_STREQ(name_at(0, past), NameTable[0]);
    EXPECT_STREQ((text::put_name(out, 0, past + 2), out), NameTable[0]);
#else
    EXPECT_DEATH((void)name_at(0, past), "");
    EXPECT_DEATH((void)name_at(kBitTests, 4), "");
#endif
}

TEST(TextAppenders, PutOfLiteralAndOfRuntimeTextAgree) {
    // Literals take the fixed-size copy, the strings' texts the byte loop.
    const std::string runtime[] = {"", "al", "dword ptr ", " - ", "prefix datasize:"};
    char a[32], b[32];
    EXPECT_EQ(std::string(a, text::put(a, "")), std::string(b, text::put(b, runtime[0].c_str())));
    EXPECT_EQ(std::string(a, text::put(a, "al")), std::string(b, text::put(b, runtime[1].c_str())));
    EXPECT_EQ(std::string(a, text::put(a, "dword ptr ")),
              std::string(b, text::put(b, runtime[2].c_str())));
    EXPECT_EQ(std::string(a, text::put(a, " - ")),
              std::string(b, text::put(b, runtime[3].c_str())));
    EXPECT_EQ(std::string(a, text::put(a, "prefix datasize:")),
              std::string(b, text::put(b, runtime[4].c_str())));
    EXPECT_STREQ(a, "prefix datasize:");
    EXPECT_STREQ(b, "prefix datasize:");
}

}  // namespace
}  // namespace vorn::test
