// Every opcode byte with every ModRM byte, behind every kind of prefix, decoded from a
// window of exactly kMaxInstructionLength readable bytes followed by an inaccessible page:
// a read past the window faults, so a decode that reads too far crashes the test.
// The line goes into a buffer of exactly kLineCapacity bytes guarded the same way.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "decoder.hpp"
#include "support/os.hpp"
#include "support/run_capture.hpp"

namespace vorn::test {
namespace {

class GuardedWindow {
public:
    GuardedWindow() {
        // [code page][guard][text page][guard]
        if (!pages_.ready() || !pages_.guard(1) || !pages_.guard(3)) return;
        code_ = pages_.page(1) - kMaxInstructionLength;
        text_ = reinterpret_cast<char*>(pages_.page(3) - kLineCapacity);
    }

    bool ready() const { return code_ != nullptr; }
    uint8_t* code() { return code_; }
    char* text() { return text_; }

private:
    GuardedPages pages_{4};
    uint8_t* code_ = nullptr;
    char* text_ = nullptr;
};

struct Outcome {
    std::size_t length = 0;
    bool terminated = false;
    std::string line;
    InstructionInfo info{};
};

Outcome decode_window(GuardedWindow& w, const uint8_t (&bytes)[kMaxInstructionLength]) {
    std::memcpy(w.code(), bytes, kMaxInstructionLength);
    std::memset(w.text(), 0x7F, kLineCapacity);
    Outcome o;
    const uint8_t* next = decode_instruction(0x401000, w.code(), o.info, w.text());
    o.length = static_cast<std::size_t>(next - w.code());
    const void* nul = std::memchr(w.text(), '\0', kLineCapacity);
    o.terminated = nul != nullptr;
    if (o.terminated) o.line.assign(w.text());
    return o;
}

std::string hex(const uint8_t* b, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 0xF];
    }
    return s;
}

// Collects failures and reports the first few with their bytes.
class Findings {
public:
    template <typename... Parts>
    void add(const uint8_t (&bytes)[kMaxInstructionLength], const Parts&... what) {
        if (count_++ >= 20) return;
        text_ << "  " << hex(bytes, kMaxInstructionLength) << ": ";
        (text_ << ... << what) << "\n";
    }
    void report(const char* sweep) const {
        if (count_ != 0) ADD_FAILURE() << sweep << ": " << count_ << " failing decodes\n" << text_.str();
    }

private:
    std::size_t count_ = 0;
    std::ostringstream text_;
};

const std::vector<std::vector<uint8_t>> kPrefixSets = {
    {}, {0x66}, {0x67}, {0x66, 0x67}, {0xF3}, {0xF2, 0x64}, {0xF0, 0x2E, 0x66, 0x67},
};
const uint8_t kTails[] = {0x00, 0xFF, 0x85};  // 85 as SIB: base 101, a 32-bit displacement

bool is_prefix(uint8_t b) {
    switch (b) {
        case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65: case 0x66: case 0x67:
        case 0xF0: case 0xF2: case 0xF3:
            return true;
        default:
            return false;
    }
}

// Second bytes of the two-byte map that have no instruction of their own.
bool unknown_second_byte(uint8_t s) {
    if (s < 0x80 || s > 0xCF) return true;
    switch (s) {
        case 0xA6: case 0xA7: case 0xAA: case 0xAE: case 0xB8: case 0xB9:
        case 0xC2: case 0xC3: case 0xC4: case 0xC5: case 0xC6: case 0xC7:
            return true;
        default:
            return false;
    }
}

// Builds prefixes + opcode bytes + ModRM, then the tail byte up to the window's end.
void fill(uint8_t (&bytes)[kMaxInstructionLength], const std::vector<uint8_t>& prefixes,
          std::initializer_list<uint8_t> opcode_and_modrm, uint8_t tail) {
    std::size_t n = 0;
    for (uint8_t b : prefixes) bytes[n++] = b;
    for (uint8_t b : opcode_and_modrm) bytes[n++] = b;
    while (n < kMaxInstructionLength) bytes[n++] = tail;
}

// Checks every decode must pass: it advances 1..15 bytes, leaves a terminated line shorter
// than the buffer, and what it prints depends on no byte after the instruction.
void check_common(GuardedWindow& w, const uint8_t (&bytes)[kMaxInstructionLength],
                  const Outcome& o, Findings& f) {
    if (o.length < 1 || o.length > kMaxInstructionLength) {
        f.add(bytes, "length ", o.length);
        return;
    }
    if (!o.terminated) {
        f.add(bytes, "line not terminated within the buffer");
        return;
    }
    if (o.line.rfind("prefix ", 0) == 0) return;  // a pseudo-instruction looks one byte ahead
    uint8_t other[kMaxInstructionLength];
    std::memcpy(other, bytes, sizeof other);
    for (std::size_t i = o.length; i < kMaxInstructionLength; ++i) other[i] ^= 0x5A;
    const Outcome again = decode_window(w, other);
    if (again.length != o.length || again.line != o.line)
        f.add(bytes, "depends on bytes after its ", o.length, ": \"", visible(o.line), "\" / \"",
              visible(again.line), "\"");
}

// The sweeps rely on the guard: a read one byte past the window must fault.
TEST(SweepDeathTest, ReadPastTheWindowFaults) {
    GuardedWindow w;
    ASSERT_TRUE(w.ready()) << "cannot map the guarded window";
    const volatile uint8_t* code = w.code();
    EXPECT_EQ(code[kMaxInstructionLength - 1], 0);
    EXPECT_DEATH(static_cast<void>(code[kMaxInstructionLength]), "");
}

TEST(Sweep, EveryOneByteOpcodeAndModrm) {
    GuardedWindow w;
    ASSERT_TRUE(w.ready()) << "cannot map the guarded window";
    Findings f;
    uint8_t bytes[kMaxInstructionLength];
    for (const auto& prefixes : kPrefixSets) {
        for (unsigned op = 0; op < 256; ++op) {
            for (unsigned modrm = 0; modrm < 256; ++modrm) {
                for (uint8_t tail : kTails) {
                    fill(bytes, prefixes, {static_cast<uint8_t>(op), static_cast<uint8_t>(modrm)},
                         tail);
                    const Outcome o = decode_window(w, bytes);
                    check_common(w, bytes, o, f);
                    if (is_prefix(static_cast<uint8_t>(op)) || op == 0x0F) continue;
                    // Only the floating-point escapes take the dispatch's default.
                    const bool default_handler = o.info.opcode == 0xFFFFFFFFu;
                    const bool escape = op >= 0xD8 && op <= 0xDF;
                    if (default_handler != escape)
                        f.add(bytes, escape ? "escape decoded by a handler: \"" : "default handler: \"",
                              visible(o.line), "\"");
                    else if (escape && (o.line != "???\t" || o.length != prefixes.size() + 1))
                        f.add(bytes, "escape is not a one-byte ???");
                }
            }
        }
    }
    f.report("one-byte map");
}

TEST(Sweep, EveryTwoByteOpcodeAndModrm) {
    GuardedWindow w;
    ASSERT_TRUE(w.ready()) << "cannot map the guarded window";
    Findings f;
    uint8_t bytes[kMaxInstructionLength];
    for (const auto& prefixes : kPrefixSets) {
        for (unsigned second = 0; second < 256; ++second) {
            const bool unknown = unknown_second_byte(static_cast<uint8_t>(second));
            for (unsigned modrm = 0; modrm < 256; ++modrm) {
                for (uint8_t tail : kTails) {
                    fill(bytes, prefixes,
                         {0x0F, static_cast<uint8_t>(second), static_cast<uint8_t>(modrm)}, tail);
                    const Outcome o = decode_window(w, bytes);
                    check_common(w, bytes, o, f);
                    if (o.info.opcode != 0x0Fu + 0x100u * second)
                        f.add(bytes, "opcode ", std::hex, o.info.opcode, std::dec);
                    const bool question = o.line.rfind("???", 0) == 0;
                    if (question != unknown)
                        f.add(bytes, "\"", visible(o.line), "\" for a ",
                              unknown ? "unknown" : "known", " second byte");
                    else if (unknown && (o.line != "???\t" || o.length != prefixes.size() + 2))
                        f.add(bytes, "??? is not the two bytes alone");
                }
            }
        }
    }
    f.report("two-byte map");
}

// Runs of prefixes: four of different classes still leave room for the longest body, and
// any run of prefix bytes comes out as one-byte pseudo-instructions or one instruction.
TEST(Sweep, PrefixRunsStayInTheWindow) {
    GuardedWindow w;
    ASSERT_TRUE(w.ready()) << "cannot map the guarded window";
    Findings f;
    const uint8_t prefixes[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3};
    uint8_t bytes[kMaxInstructionLength];
    // Every sequence of four prefix bytes, then an opcode that reads the most.
    for (uint8_t a : prefixes)
        for (uint8_t b : prefixes)
            for (uint8_t c : prefixes)
                for (uint8_t d : prefixes)
                    for (uint8_t op : {0x69, 0x81, 0xC7, 0x0F, 0x90, 0xA4, 0x62}) {
                        fill(bytes, {a, b, c, d}, {op, 0x84}, 0x85);
                        check_common(w, bytes, decode_window(w, bytes), f);
                    }
    // Nothing but prefix bytes in the window.
    for (uint8_t a : prefixes) {
        fill(bytes, {}, {}, a);
        check_common(w, bytes, decode_window(w, bytes), f);
    }
    f.report("prefix runs");
}

}  // namespace
}  // namespace vorn::test
