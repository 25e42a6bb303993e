// Table-driven decoder vectors: bytes in, composed line and length out.
// A row is {"66 01 C8", "add\tax, cx", 3}; the address defaults to 401000.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "decoder.hpp"
#include "support/image_builder.hpp"
#include "support/run_capture.hpp"

namespace vorn::test {

inline constexpr uint32_t kTableAddress = 0x401000;

struct DecodeRow {
    const char* bytes;   // hex bytes separated by spaces, prefixes included
    const char* line;    // the whole composed line; "\t" are real tabs
    std::size_t length;  // bytes the decode consumes
    uint32_t address = kTableAddress;
};

struct Decoded {
    std::string line;
    std::size_t length = 0;
};

// Decodes the first instruction of `hex` from a zero-padded buffer, as the listing holds code.
inline Decoded decode_hex(const std::string& hex, uint32_t address = kTableAddress) {
    Bytes code = hex_bytes(hex);
    code.resize(code.size() + kMaxInstructionLength + kCodePadding, 0);
    InstructionInfo info;
    char text[kLineCapacity];
    std::memset(text, '#', sizeof text);
    const uint8_t* next = decode_instruction(address, code.data(), info, text);
    Decoded d;
    d.length = static_cast<std::size_t>(next - code.data());
    const void* nul = std::memchr(text, '\0', sizeof text);
    d.line = nul != nullptr ? std::string(text, static_cast<std::size_t>(
                                                    static_cast<const char*>(nul) - text))
                            : std::string("<line not terminated>");
    return d;
}

// Runs every row and reports each failing one with its bytes. `expected_rows` is the number
// of rows the test means to have, so a row lost in editing shows up as a failure.
inline void expect_table(std::span<const DecodeRow> rows, std::size_t expected_rows) {
    EXPECT_EQ(rows.size(), expected_rows) << "rows in the table";
    for (const DecodeRow& row : rows) {
        ASSERT_NE(row.bytes, nullptr);
        ASSERT_NE(row.line, nullptr) << row.bytes;
        const Decoded got = decode_hex(row.bytes, row.address);
        if (got.line == row.line && got.length == row.length) continue;
        ADD_FAILURE() << "bytes " << row.bytes << " at " << std::hex << std::uppercase << row.address
            << std::dec << "\n  got      \"" << visible(got.line) << "\", length " << got.length
            << "\n  expected \"" << visible(row.line) << "\", length " << row.length;
    }
}

// The record after decoding the first instruction of `hex`.
inline InstructionInfo decode_info(const char* hex) {
    Bytes code = hex_bytes(hex);
    code.resize(code.size() + kMaxInstructionLength + kCodePadding, 0);
    InstructionInfo info;
    char text[kLineCapacity];
    decode_instruction(kTableAddress, code.data(), info, text);
    return info;
}

// Decodes prefix bytes, opcode, ModRM and SIB followed by the largest displacement and
// immediate bytes, straight from a byte buffer: the exhaustive sweeps stay cheap.
struct Swept {
    std::size_t length;
    std::size_t line_length;
    bool unknown;  // the line starts with "???"
};

inline Swept decode_swept(std::span<const uint8_t> prefixes, uint8_t op, uint8_t modrm, uint8_t sib) {
    uint8_t code[64] = {};
    std::size_t n = 0;
    for (uint8_t b : prefixes) code[n++] = b;
    code[n++] = op;
    code[n++] = modrm;
    code[n++] = sib;
    for (uint8_t b : {0x80, 0xFF, 0xFF, 0xFF, 0x80, 0xFF, 0xFF, 0xFF}) code[n++] = b;
    InstructionInfo info;
    char text[kLineCapacity];
    std::memset(text, '#', sizeof text);
    const uint8_t* next = decode_instruction(kTableAddress, code, info, text);
    const void* nul = std::memchr(text, '\0', sizeof text);
    return {static_cast<std::size_t>(next - code),
            nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - text)
                           : sizeof text,
            std::strncmp(text, "???", 3) == 0};
}

// Sweeps opcodes `first`..`last` (prefix bytes skipped) with every ModRM and three SIB bytes
// behind several prefix sets; `acceptable(op, modrm, prefix count, swept)` judges each decode,
// and the first one it rejects fails the test with its bytes.
template <typename Acceptable>
void sweep_range(unsigned first, unsigned last, Acceptable acceptable) {
    const std::vector<std::vector<uint8_t>> prefix_sets = {{}, {0x66}, {0x67}, {0x66, 0x67, 0x64}};
    for (const auto& prefixes : prefix_sets) {
        for (unsigned op = first; op <= last; ++op) {
            if (op == 0xF0 || op == 0xF2 || op == 0xF3) continue;  // prefixes, never dispatched
            for (unsigned modrm = 0; modrm < 256; ++modrm) {
                for (uint8_t sib : {0x24, 0x25, 0xFD}) {
                    const Swept got = decode_swept(prefixes, static_cast<uint8_t>(op),
                                                   static_cast<uint8_t>(modrm), sib);
                    const bool common = got.length > prefixes.size() &&
                                        got.length <= kMaxInstructionLength && got.line_length < 80;
                    if (!common || !acceptable(op, modrm, prefixes.size(), got)) {
                        FAIL() << std::hex << "op " << op << " modrm " << modrm << " sib "
                               << unsigned{sib} << " after " << prefixes.size()
                               << " prefixes: length " << got.length << ", line length "
                               << got.line_length << (got.unknown ? ", ???" : "");
                    }
                }
            }
        }
    }
}

}  // namespace vorn::test
