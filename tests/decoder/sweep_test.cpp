// Every opcode byte with every ModRM byte, behind every kind of prefix, decoded from a
// window of exactly kMaxInstructionLength readable bytes followed by an inaccessible page:
// a read past the window faults, so a decode that reads too far crashes the test.
// The line goes into a buffer of exactly kLineCapacity bytes guarded the same way.
// One walker runs every sweep; each opcode range adds its own rule for what may show "???".
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/decoder.hpp"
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
        if (count_ != 0)
            ADD_FAILURE() << sweep << ": " << count_ << " failing decodes\n" << text_.str();
    }

private:
    std::size_t count_ = 0;
    std::ostringstream text_;
};

// The prefix sets every sweep runs behind: none, each size prefix, both, a repeat prefix,
// repnz with a segment, a segment with both sizes, and one of each class.
const std::vector<std::vector<uint8_t>> kPrefixSets = {
    {},
    {0x66},
    {0x67},
    {0x66, 0x67},
    {0xF3},
    {0xF2, 0x64},
    {0x66, 0x67, 0x64},
    {0xF0, 0x2E, 0x66, 0x67},
};

// The eleven prefix bytes, each class once at most in a valid set.
constexpr uint8_t kPrefixBytes[] = {
    0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3};

bool is_prefix(uint8_t b) {
    for (uint8_t p : kPrefixBytes)
        if (b == p) return true;
    return false;
}

// What follows the opcode and ModRM bytes up to the window's end: `head`, then `fill`. A fill
// byte alone (85 as SIB: base 101, a 32-bit displacement), or a SIB byte (esp base, no base,
// ebp base with a scaled index) and then the longest displacement and immediate, negative.
struct Tail {
    std::vector<uint8_t> head;
    uint8_t fill;
};
const std::vector<Tail> kTails = {
    {{}, 0x00},
    {{}, 0xFF},
    {{}, 0x85},
    {{0x24, 0x80, 0xFF, 0xFF, 0xFF, 0x80, 0xFF, 0xFF, 0xFF}, 0x00},
    {{0x25, 0x80, 0xFF, 0xFF, 0xFF, 0x80, 0xFF, 0xFF, 0xFF}, 0x00},
    {{0xFD, 0x80, 0xFF, 0xFF, 0xFF, 0x80, 0xFF, 0xFF, 0xFF}, 0x00},
};

// Builds prefixes + opcode bytes + ModRM, then the tail up to the window's end.
void fill(uint8_t (&bytes)[kMaxInstructionLength], const std::vector<uint8_t>& prefixes,
          std::initializer_list<uint8_t> opcode_and_modrm, const Tail& tail) {
    std::size_t n = 0;
    for (uint8_t b : prefixes) bytes[n++] = b;
    for (uint8_t b : opcode_and_modrm) bytes[n++] = b;
    for (uint8_t b : tail.head)
        if (n < kMaxInstructionLength) bytes[n++] = b;
    while (n < kMaxInstructionLength) bytes[n++] = tail.fill;
}

// Second bytes of the two-byte map that have no instruction of their own.
bool unknown_second_byte(uint8_t s) {
    if (s < 0x80 || s > 0xCF) return true;
    switch (s) {
        case 0xA6:
        case 0xA7:
        case 0xAA:
        case 0xAE:
        case 0xB8:
        case 0xB9:
        case 0xC2:
        case 0xC3:
        case 0xC4:
        case 0xC5:
        case 0xC6:
        case 0xC7: return true;
        default: return false;
    }
}

// What every decode must do: advance 1..15 bytes, and past its prefixes unless it is a
// pseudo-instruction; leave a terminated line of under 80 characters; print nothing that
// depends on a byte after the instruction; and mark its line when the text changes with the
// address (the listing copies unmarked lines of repeated bytes to other addresses). The
// two-step entry gives the same line as decode_instruction. Returns whether the line is marked.
bool check_common(GuardedWindow& w, const uint8_t (&bytes)[kMaxInstructionLength],
                  std::size_t prefixes, const Outcome& o, Findings& f) {
    if (o.length < 1 || o.length > kMaxInstructionLength) {
        f.add(bytes, "length ", o.length);
        return false;
    }
    if (!o.terminated) {
        f.add(bytes, "line not terminated within the buffer");
        return false;
    }
    if (o.line.size() >= 80) f.add(bytes, "line of ", o.line.size(), " characters");
    if (o.line.rfind("prefix ", 0) == 0) return false;  // a pseudo-instruction looks one byte ahead
    if (o.length <= prefixes) f.add(bytes, "length ", o.length, " after ", prefixes, " prefixes");

    InstructionInfo info;
    TextSlots slots(info);
    char line[kLineCapacity];
    decode_slots(slots, 0x401000, w.code());
    if (std::string(line, compose_line(slots, line)) != o.line)
        f.add(bytes, "the two steps do not give \"", visible(o.line), "\"");
    bool marked = slots.address_dependent;
    decode_slots(slots, 0x7FF0F0F0, w.code());
    marked = marked || slots.address_dependent;
    const std::string elsewhere(line, compose_line(slots, line));
    if (elsewhere != o.line && !marked)
        f.add(bytes,
              "not marked as address-dependent: \"",
              visible(o.line),
              "\" / \"",
              visible(elsewhere),
              "\"");

    uint8_t other[kMaxInstructionLength];
    std::memcpy(other, bytes, sizeof other);
    for (std::size_t i = o.length; i < kMaxInstructionLength; ++i) other[i] ^= 0x5A;
    const Outcome again = decode_window(w, other);
    if (again.length != o.length || again.line != o.line)
        f.add(bytes,
              "depends on bytes after its ",
              o.length,
              ": \"",
              visible(o.line),
              "\" / \"",
              visible(again.line),
              "\"");
    return marked;
}

enum class Map { kOneByte, kTwoByte };

// One decode of the walker, as a range's rule sees it.
struct Swept {
    const uint8_t (&bytes)[kMaxInstructionLength];
    unsigned op;  // the opcode byte; the second one in the two-byte map
    unsigned modrm;
    std::size_t prefixes;  // how many prefix bytes stand before the opcode
    const Outcome& o;
};

// The walker: opcodes `first`..`last` of `map` with every ModRM byte and every tail, behind
// every prefix set. Each decode gets the common checks and then the range's own `rule`,
// called as rule(swept, findings); opcode bytes that are prefixes get the common checks alone.
// Returns the number of decodes whose line is marked as address-dependent.
template <typename Rule>
std::size_t sweep(Map map, unsigned first, unsigned last, Rule rule, const char* name) {
    GuardedWindow w;
    if (!w.ready()) {
        ADD_FAILURE() << "cannot map the guarded window";
        return 0;
    }
    Findings f;
    std::size_t marked = 0;
    uint8_t bytes[kMaxInstructionLength];
    for (const auto& prefixes : kPrefixSets) {
        for (unsigned op = first; op <= last; ++op) {
            const auto opcode = static_cast<uint8_t>(op);
            for (unsigned modrm = 0; modrm < 256; ++modrm) {
                for (const Tail& tail : kTails) {
                    const auto m = static_cast<uint8_t>(modrm);
                    if (map == Map::kOneByte)
                        fill(bytes, prefixes, {opcode, m}, tail);
                    else
                        fill(bytes, prefixes, {0x0F, opcode, m}, tail);
                    const Outcome o = decode_window(w, bytes);
                    const bool opcode_is_prefix = map == Map::kOneByte && is_prefix(opcode);
                    if (check_common(w, bytes, opcode_is_prefix ? 0 : prefixes.size(), o, f))
                        ++marked;
                    if (!opcode_is_prefix) rule(Swept{bytes, op, modrm, prefixes.size(), o}, f);
                }
            }
        }
    }
    f.report(name);
    return marked;
}

bool unknown(const Outcome& o) { return o.line.rfind("???", 0) == 0; }

// Only the floating-point escapes D8-DF take the dispatch's default, which stores no opcode
// and shows a one-byte "???".
void one_byte_default(const Swept& s, Findings& f) {
    const Outcome& o = s.o;
    const bool default_handler = o.info.opcode == 0xFFFFFFFFu;
    const bool escape = s.op >= 0xD8 && s.op <= 0xDF;
    if (default_handler != escape)
        f.add(s.bytes,
              escape ? "escape decoded by a handler: \"" : "default handler: \"",
              visible(o.line),
              "\"");
    else if (escape && (o.line != "???\t" || o.length != s.prefixes + 1))
        f.add(s.bytes, "escape is not a one-byte ???");
}

// The sweeps rely on the guard: a read one byte past the window must fault.
TEST(SweepDeathTest, ReadPastTheWindowFaults) {
    GuardedWindow w;
    ASSERT_TRUE(w.ready()) << "cannot map the guarded window";
    const volatile uint8_t* code = w.code();
    EXPECT_EQ(code[kMaxInstructionLength - 1], 0);
    EXPECT_DEATH(static_cast<void>(code[kMaxInstructionLength]), "");
}

// 00-7F: every byte that reaches the dispatch has a handler (0F leads to the two-byte map).
TEST(Sweep, OneByte00To7F) {
    const std::size_t marked = sweep(
        Map::kOneByte,
        0x00,
        0x7F,
        [](const Swept& s, Findings& f) {
            if (s.op == 0x0F) return;
            one_byte_default(s, f);
            if (unknown(s.o)) f.add(s.bytes, "\"", visible(s.o.line), "\"");
        },
        "00-7F");
    EXPECT_GT(marked, 0u);  // jcc rel8
}

// 80-BF: every byte has a handler; no ModRM/SIB combination gives "???".
TEST(Sweep, OneByte80ToBF) {
    sweep(
        Map::kOneByte,
        0x80,
        0xBF,
        [](const Swept& s, Findings& f) {
            one_byte_default(s, f);
            if (unknown(s.o)) f.add(s.bytes, "\"", visible(s.o.line), "\"");
        },
        "80-BF");
}

// C0-FF: "???" comes only from the x87 escapes (one byte), group 3 /1 and FF /7 (two bytes).
TEST(Sweep, OneByteC0ToFF) {
    const std::size_t marked = sweep(
        Map::kOneByte,
        0xC0,
        0xFF,
        [](const Swept& s, Findings& f) {
            one_byte_default(s, f);
            const unsigned reg = (s.modrm >> 3) & 7;
            const bool x87 = s.op >= 0xD8 && s.op <= 0xDF;
            const bool group_gap = (s.op == 0xF6 || s.op == 0xF7) && reg == 1;
            const bool ff7 = s.op == 0xFF && reg == 7;
            if (unknown(s.o) != (x87 || group_gap || ff7))
                f.add(s.bytes, "\"", visible(s.o.line), "\"");
            else if (ff7 && s.o.length != s.prefixes + 2)
                f.add(s.bytes, "FF /7 is not the two bytes alone");
        },
        "C0-FF");
    EXPECT_GT(marked, 0u);  // loop, jcxz, call/jmp rel32, jmp short
}

// The two-byte map: the opcode is stored for every second byte, and "???" stands for exactly
// the two bytes of a second byte without an instruction.
TEST(Sweep, TwoByteMap) {
    const std::size_t marked = sweep(
        Map::kTwoByte,
        0x00,
        0xFF,
        [](const Swept& s, Findings& f) {
            if (s.o.info.opcode != 0x0Fu + 0x100u * s.op)
                f.add(s.bytes, "opcode ", std::hex, s.o.info.opcode, std::dec);
            const bool unknown_byte = unknown_second_byte(static_cast<uint8_t>(s.op));
            if (unknown(s.o) != unknown_byte)
                f.add(s.bytes,
                      "\"",
                      visible(s.o.line),
                      "\" for a ",
                      unknown_byte ? "unknown" : "known",
                      " second byte");
            else if (unknown_byte && (s.o.line != "???\t" || s.o.length != s.prefixes + 2))
                f.add(s.bytes, "??? is not the two bytes alone");
        },
        "two-byte map");
    EXPECT_GT(marked, 0u);  // jcc rel32
}

// Runs of prefixes: four of different classes still leave room for the longest body, and
// any run of prefix bytes comes out as one-byte pseudo-instructions or one instruction.
TEST(Sweep, PrefixRunsStayInTheWindow) {
    GuardedWindow w;
    ASSERT_TRUE(w.ready()) << "cannot map the guarded window";
    Findings f;
    uint8_t bytes[kMaxInstructionLength];
    // Every sequence of four prefix bytes, then an opcode that reads the most.
    const uint8_t kLongBodies[] = {0x69, 0x81, 0xC7, 0x0F, 0x90, 0xA4, 0x62};
    for (uint8_t a : kPrefixBytes)
        for (uint8_t b : kPrefixBytes)
            for (uint8_t c : kPrefixBytes)
                for (uint8_t d : kPrefixBytes)
                    for (const uint8_t op : kLongBodies) {
                        fill(bytes, {a, b, c, d}, {op, 0x84}, Tail{{}, 0x85});
                        check_common(w, bytes, 4, decode_window(w, bytes), f);
                    }
    // Nothing but prefix bytes in the window.
    for (uint8_t a : kPrefixBytes) {
        fill(bytes, {}, {}, Tail{{}, a});
        check_common(w, bytes, 0, decode_window(w, bytes), f);
    }
    f.report("prefix runs");
}

}  // namespace
}  // namespace vorn::test
