// Table-driven decoder vectors: bytes in, composed line and length out.
// A row is {"66 01 C8", "add\tax, cx", 3}; the address defaults to 401000.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "decoder/decoder.hpp"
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
    d.line = nul != nullptr
                 ? std::string(text, static_cast<std::size_t>(static_cast<const char*>(nul) - text))
                 : std::string("<line not terminated>");
    return d;
}

// Runs every row and reports each failing one with its bytes.
inline void expect_table(std::span<const DecodeRow> rows) {
    ASSERT_FALSE(rows.empty());
    for (const DecodeRow& row : rows) {
        ASSERT_NE(row.bytes, nullptr);
        ASSERT_NE(row.line, nullptr) << row.bytes;
        const Decoded got = decode_hex(row.bytes, row.address);
        if (got.line == row.line && got.length == row.length) continue;
        ADD_FAILURE() << "bytes " << row.bytes << " at " << std::hex << std::uppercase
                      << row.address << std::dec << "\n  got      \"" << visible(got.line)
                      << "\", length " << got.length << "\n  expected \"" << visible(row.line)
                      << "\", length " << row.length;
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

}  // namespace vorn::test
