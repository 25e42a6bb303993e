// Cross-check of the decoder against Capstone (32-bit mode, Intel syntax). Code is walked the
// way the listing walks it, by vorn's lengths. At every instruction that vorn names (not "???")
// and whose encoding is not on the by-design list below, Capstone must decode the same bytes to
// the same length, the same mnemonic through the name map, the same repeat word for string
// instructions, the same target for relative branches and the same operands once spelling is
// evened out (see "Operand texts").
//
// Sources: the .text of every compiled image in the repository (tests/images and its folders,
// examples), and seeded random streams, plain random bytes and random instruction-shaped bytes
// (a few prefixes, an opcode or a 0F pair from the decoder's table, random ModRM and tail).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/decoder.hpp"
#include "support/image_builder.hpp"

#if VORN_HAVE_CAPSTONE
#include <capstone/capstone.h>
#endif

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Where vorn's listing differs from Capstone's by design. Instructions of the encodings in the
// first two groups are counted, not compared as they stand; where a twin exists (see
// make_twin) they are still compared through it.
enum ByDesign : int {
    // vorn's "???" forms. A "???" line is never compared; these name the rules that make one.
    kX87Escape,            // D8-DF: one byte of "???"; the bytes after it decode on their own
    kTwoByteOutsideTable,  // 0F and a second byte outside 80-CF or in a hole: "???", two bytes
    kGroup5Reg7,           // FF /7: "???" for two bytes, nothing after the ModRM consumed
    kGroup3Reg1,           // F6/F7 /1: "???" with the r/m and no immediate (Capstone: test)
    // Encodings that vorn names its own way.
    kRepeatedPrefixClass,   // a prefix class seen twice: the first byte alone, "prefix xx:"
    kBitTestImmLowReg,      // 0F BA /0-/3: bt, bts, btr, btc by reg modulo 4 (Capstone rejects)
    kSegmentMoveReg67,      // 8C/8E reg 6, 7: the segment name runs on into eax, ecx (rejects)
    kMoveImmediateAnyReg,   // C6/C7 reg 1-7: mov; reg not looked at (rejects; F8: xabort, xbegin)
    kPopAnyReg,             // 8F reg 1-7: pop; reg not looked at (rejects: the XOP escape)
    kDecrementByteAnyReg,   // FE reg 2-7: dec (rejects)
    kMemoryFormOnRegister,  // mod 11 on lea, bound, les/lds, lss/lfs/lgs, far call/jmp: named as
                            // the memory form (Capstone rejects, or reads 62/C4/C5 as EVEX/VEX)
    kLockNotLockable,       // F0 before an instruction it cannot lock: consumed, never shown
                            // (Capstone rejects the encoding)
    kRepBeforeBitScan,      // F3 0F BC/BD: rep consumed and not shown, bsf/bsr (Capstone:
                            // tzcnt/lzcnt)
    kNearJumpTarget16,      // 66 0F 80-8F: the target wraps at 16 bits (Capstone keeps 32)
    kWaitBeforeX87,         // 9B before D8-DF: wait alone, one byte (a Capstone that reads the
                            // pair as fstsw, fstcw ... would differ; Capstone 4 does not)
    // Capstone 4 faults: vorn follows the x86 rules (and its own), Capstone does not. Counted
    // apart, so that a Capstone that mends them shows up as zero counts.
    kCapstonePrefixOrder,  // Capstone drops a 66, 67 or F3 that is not last in the prefix run;
                           // the same prefixes in another order agree
    kCapstoneRepneMovsd,   // F2 A5: Capstone drops the repne (it takes F2 for SSE movsd)
    kCapstoneTarget67,     // 67 before E8/E9/0F 8x: Capstone's target keeps 16 bits of some
                           // rel32 displacements; the address size plays no part in it
    // Operand texts that differ by design: the instruction is compared, its operands under the
    // entry's rule.
    kOperandImplicitString,        // string instructions: no operands (Capstone lists them)
    kOperandImplicitXlat,          // xlat: "byte ptr [ebx + al]" (Capstone: xlatb alone)
    kOperandXchgOrder,             // xchg: 86/87 register first, 91-97 register then eax
    kOperandSegmentMove16,         // 8C/8E with a register: always the 16-bit one
    kOperandUnsignedDisplacement,  // SIB without base: the disp32 unsigned, "+ C063F2BD"
    kOperandAbsolute16,            // 16-bit absolute address: four digits (Capstone extends)
    kByDesignCount,
    kOperandFirst = kOperandImplicitString
};

struct ByDesignEntry {
    const char* name;
    const char* reason;
};

constexpr ByDesignEntry kByDesign[] = {
    {"x87 escape D8-DF", "one-byte \"???\": the floating-point escapes have no handler"},
    {"0F map outside the table", "\"???\" for 0F and the second byte; nothing else read"},
    {"FF /7", "\"???\" for two bytes; no operand decoded"},
    {"F6/F7 /1", "\"???\" with the r/m operand and no immediate"},
    {"repeated prefix class",
     "the first byte stands alone as \"prefix xx:\", the next decode "
     "starts at the second byte"},
    {"0F BA /0-/3", "the bit-test name is the reg field modulo 4"},
    {"8C/8E reg 6, 7", "the segment-register lookup runs on into the next group: eax, ecx"},
    {"C6/C7 reg 1-7", "mov; the reg field is not looked at"},
    {"8F reg 1-7", "pop; the reg field is not looked at"},
    {"FE reg 2-7", "dec for every reg field but 0"},
    {"register operand of a memory-only form",
     "lea, bound, les/lds, lss/lfs/lgs and far call/jmp decode mod 11 like their memory form"},
    {"lock on a non-lockable instruction", "the lock prefix is consumed and never shown"},
    {"F3 0F BC/BD", "rep before a non-string instruction is consumed and not shown: bsf, bsr"},
    {"66 0F 80-8F", "a near jcc under 16-bit operand size wraps its target at 16 bits"},
    {"9B before an x87 escape",
     "wait is an instruction of its own; the escape after it is a "
     "one-byte \"???\""},
    {"Capstone: prefix order",
     "Capstone 4 drops a 66, 67 or F3 that is not last in the run; "
     "the same prefixes reordered agree"},
    {"Capstone: F2 A5",
     "Capstone 4 drops the repne of movsd; vorn shows repnz as for every "
     "string instruction"},
    {"Capstone: 67 rel32 target",
     "Capstone 4 prints a wrong target for some rel32 branches "
     "after 67; the address size does not change a near target"},
    {"operands: string instructions", "no operands: the repeat word and size letter say it all"},
    {"operands: xlat", "the implicit operand is shown: byte ptr [ebx + al]"},
    {"operands: xchg order", "86/87 list the register first; 91-97 the register, then eax"},
    {"operands: 8C/8E register", "forced 16-bit operand size: the 16-bit register"},
    {"operands: SIB disp32", "the displacement of a SIB without base is printed unsigned"},
    {"operands: 16-bit absolute", "a 16-bit absolute address shows exactly four digits"},
};
static_assert(std::size(kByDesign) == kByDesignCount);

// ---------------------------------------------------------------------------------------------
// The bytes of one instruction as vorn's prefix scan sees them (classes not repeated).
struct Encoding {
    bool lock = false, rep = false, repnz = false;  // F0, F3, F2
    bool operand16 = false, address16 = false;      // 66, 67
    std::size_t prefixes = 0;
    const uint8_t* op = nullptr;  // the first opcode byte
};

Encoding scan(const uint8_t* start) {
    Encoding e;
    const uint8_t* p = start;
    for (;; ++p) {
        if (*p == 0xF0)
            e.lock = true;
        else if (*p == 0xF2)
            e.repnz = true;
        else if (*p == 0xF3)
            e.rep = true;
        else if (*p == 0x66)
            e.operand16 = true;
        else if (*p == 0x67)
            e.address16 = true;
        else if (*p != 0x26 && *p != 0x2E && *p != 0x36 && *p != 0x3E && *p != 0x64 && *p != 0x65)
            break;
    }
    e.op = p;
    e.prefixes = static_cast<std::size_t>(p - start);
    return e;
}

unsigned mod_of(uint8_t modrm) { return modrm >> 6; }
unsigned reg_of(uint8_t modrm) { return (modrm >> 3) & 7; }
uint8_t modrm_of(const Encoding& e) { return e.op[0] == 0x0F ? e.op[2] : e.op[1]; }

// The instructions that a lock prefix applies to: these, with a memory destination.
bool lockable(const Encoding& e) {
    const uint8_t op = e.op[0];
    const uint8_t modrm = modrm_of(e);
    if (mod_of(modrm) == 3) return false;
    if (op == 0x0F) {
        const uint8_t op2 = e.op[1];
        if (op2 == 0xAB || op2 == 0xB3 || op2 == 0xBB) return true;       // bts, btr, btc
        if (op2 == 0xBA) return reg_of(modrm) >= 5;                       // the same, imm8
        return op2 == 0xB0 || op2 == 0xB1 || op2 == 0xC0 || op2 == 0xC1;  // cmpxchg, xadd
    }
    if (op < 0x40) return (op & 7) <= 1 && (op >> 3) != 7;    // add ... xor r/m, reg
    if (op >= 0x80 && op <= 0x83) return reg_of(modrm) != 7;  // add ... xor r/m, imm
    if (op == 0x86 || op == 0x87) return true;                // xchg
    if (op == 0xF6 || op == 0xF7) return reg_of(modrm) == 2 || reg_of(modrm) == 3;  // not, neg
    if (op == 0xFE || op == 0xFF) return reg_of(modrm) <= 1;                        // inc, dec
    return false;
}

// The rule that makes a "???" line, or -1 for a "???" that no rule explains.
int unknown_entry(const Encoding& e) {
    const uint8_t op = e.op[0];
    if (op >= 0xD8 && op <= 0xDF) return kX87Escape;
    if (op == 0x0F) return kTwoByteOutsideTable;
    if (op == 0xFF && reg_of(e.op[1]) == 7) return kGroup5Reg7;
    if ((op == 0xF6 || op == 0xF7) && reg_of(e.op[1]) == 1) return kGroup3Reg1;
    return -1;
}

// The entry of an encoding that vorn names its own way, or -1 when Capstone must agree.
int named_entry(const Encoding& e) {
    const uint8_t op = e.op[0];
    const uint8_t modrm = modrm_of(e);
    if (e.lock && !lockable(e)) return kLockNotLockable;
    if (op == 0x0F) {
        const uint8_t op2 = e.op[1];
        if (op2 == 0xBA && reg_of(modrm) < 4) return kBitTestImmLowReg;
        if ((op2 == 0xB2 || op2 == 0xB4 || op2 == 0xB5) && mod_of(modrm) == 3)
            return kMemoryFormOnRegister;
        if ((op2 == 0xBC || op2 == 0xBD) && e.rep) return kRepBeforeBitScan;
        return -1;
    }
    if ((op == 0x8C || op == 0x8E) && reg_of(modrm) >= 6) return kSegmentMoveReg67;
    if ((op == 0xC6 || op == 0xC7) && reg_of(modrm) != 0) return kMoveImmediateAnyReg;
    if (op == 0x8F && reg_of(modrm) != 0) return kPopAnyReg;
    if (op == 0xFE && reg_of(modrm) >= 2) return kDecrementByteAnyReg;
    if (mod_of(modrm) == 3) {
        if (op == 0x8D || op == 0x62 || op == 0xC4 || op == 0xC5) return kMemoryFormOnRegister;
        if (op == 0xFF && (reg_of(modrm) == 3 || reg_of(modrm) == 5)) return kMemoryFormOnRegister;
    }
    return -1;
}

bool is_string_op(const Encoding& e) {
    const uint8_t op = e.op[0];
    return (op >= 0x6C && op <= 0x6F) || (op >= 0xA4 && op <= 0xA7) || (op >= 0xAA && op <= 0xAF);
}

// ---------------------------------------------------------------------------------------------
// vorn's line, split.
struct VornLine {
    bool pseudo = false;  // "prefix xx:"
    std::string repeat;   // "rep", "repnz" or empty
    std::string mnemonic;
    std::string operands;  // everything after the mnemonic's tab
};

VornLine split_line(const std::string& line) {
    VornLine v;
    if (line.rfind("prefix ", 0) == 0 && line.find('\t') == std::string::npos) {
        v.pseudo = true;
        return v;
    }
    std::string rest = line;
    std::size_t tab = rest.find('\t');
    const std::string first = rest.substr(0, tab);
    if ((first == "rep" || first == "repnz") && tab != std::string::npos) {
        v.repeat = first;
        rest = rest.substr(tab + 1);
        tab = rest.find('\t');
    }
    v.mnemonic = rest.substr(0, tab);
    if (tab != std::string::npos) v.operands = rest.substr(tab + 1);
    return v;
}

// vorn's mnemonic as Capstone spells it. The names that differ differ in spelling only.
std::string capstone_name(const VornLine& v, const Encoding& e) {
    static const std::map<std::string, std::string> kNames = {
        {"retn", "ret"},
        {"jz", "je"},
        {"jnz", "jne"},
        {"jnb", "jae"},
        {"setpe", "setp"},
        {"setpo", "setnp"},
        {"setnb", "setae"},
        {"loopnz", "loopne"},
        {"loopz", "loope"},
        {"pushad", "pushal"},
        {"popad", "popal"},
        {"pushfw", "pushf"},
        {"popfw", "popf"},
        {"iretw", "iret"},
        {"xlat", "xlatb"},
    };
    // E3 tests ecx, or cx under a 67 prefix; vorn always says jcxz.
    if (v.mnemonic == "jcxz") return e.address16 ? "jcxz" : "jecxz";
    // The far forms (9A, EA, FF /3, FF /5) say "far" in their operand.
    if (v.operands.rfind("far ", 0) == 0) {
        if (v.mnemonic == "call") return "lcall";
        if (v.mnemonic == "jmp") return "ljmp";
    }
    const auto it = kNames.find(v.mnemonic);
    return it != kNames.end() ? it->second : v.mnemonic;
}

// The target of a relative branch, as vorn prints it ("short 401007" or "401007").
bool vorn_target(const VornLine& v, const Encoding& e, uint32_t& target) {
    const uint8_t op = e.op[0];
    const bool relative = (op >= 0x70 && op <= 0x7F) || (op >= 0xE0 && op <= 0xE3) || op == 0xE8 ||
                          op == 0xE9 || op == 0xEB ||
                          (op == 0x0F && e.op[1] >= 0x80 && e.op[1] <= 0x8F);
    if (!relative) return false;
    std::string text = v.operands;
    if (text.rfind("short ", 0) == 0) text = text.substr(6);
    target = static_cast<uint32_t>(std::stoul(text, nullptr, 16));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Operand texts. Both sides become lists of operands, each a list of tokens: registers, size
// words and punctuation as text, numbers as values (vorn writes upper-case hexadecimal without
// prefix, Capstone "0x" hexadecimal or small decimals); spaces go. Spelling differences are
// evened out: vorn's "short" and "far" words, a zero displacement that Capstone leaves out,
// the size word that Capstone leaves out for lea and the far pointers, and Capstone's minus
// sign on an immediate whose bytes vorn shows.
struct Token {
    std::string text;  // empty for a number
    uint64_t value = 0;
    bool minus = false;  // Capstone's "-0x10"
    bool number() const { return text.empty(); }
    bool operator==(const Token&) const = default;
};
using Operand = std::vector<Token>;

std::vector<Operand> parse_operands(const std::string& s, bool vorn_side) {
    std::vector<Operand> out(1);
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ') {
            ++i;
        } else if (c == ',') {
            out.emplace_back();
            ++i;
        } else if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            std::size_t j = i;
            while (j < s.size() && std::isalnum(static_cast<unsigned char>(s[j])) != 0) ++j;
            const std::string w = s.substr(i, j - i);
            Token t;
            if (vorn_side && w.find_first_not_of("0123456789ABCDEF") == std::string::npos) {
                t.value = std::stoull(w, nullptr, 16);
            } else if (!vorn_side && w.size() > 2 && w.rfind("0x", 0) == 0) {
                t.value = std::stoull(w.substr(2), nullptr, 16);
            } else if (!vorn_side && w.find_first_not_of("0123456789") == std::string::npos) {
                t.value = std::stoull(w, nullptr, 10);
            } else {
                t.text = w;
            }
            // A minus right before a number that opens an operand is its sign.
            Operand& o = out.back();
            if (t.number() && o.size() == 1 && o[0].text == "-" && s[i - 1] == '-') {
                o.pop_back();
                t.minus = true;
            }
            o.push_back(t);
            i = j;
        } else {
            out.back().push_back(Token{std::string(1, c)});
            ++i;
        }
    }
    if (out.size() == 1 && out[0].empty()) out.clear();
    return out;
}

bool is_word(const Operand& o, std::size_t k, const char* w) {
    return k < o.size() && o[k].text == w;
}

void even_out(Operand& v, Operand& c) {
    while (is_word(v, 0, "short") || is_word(v, 0, "far")) v.erase(v.begin());
    for (std::size_t k = 0; k + 2 < v.size(); ++k)
        if (v[k].text == "+" && v[k + 1].number() && v[k + 1].value == 0 && v[k + 2].text == "]")
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(k),
                    v.begin() + static_cast<std::ptrdiff_t>(k + 2));
    const bool memory = std::find(c.begin(), c.end(), Token{"["}) != c.end();
    const bool cs_sized = c.size() > 1 && c[1].text == "ptr";
    if (memory && !cs_sized) {
        if (is_word(c, 0, "ptr")) c.erase(c.begin());  // "ptr [esi]" of les, lds, lss
        if (is_word(v, 1, "ptr")) v.erase(v.begin(), v.begin() + 2);
    }
}

// How one of vorn's numbers may stand for one of Capstone's.
enum class Numbers {
    kExact,       // the same value; a Capstone minus stands for the byte, word or dword
    kUnsigned32,  // also "+ N" for Capstone's "- M" when N = 2^32 - M
    kLow16,       // also the same low 16 bits
};

bool same_number(const Token& v, const Token& c, Numbers rule) {
    if (!c.minus)
        return v.value == c.value || (rule == Numbers::kLow16 && v.value == (c.value & 0xFFFF));
    for (unsigned bits : {8u, 16u, 32u})
        if (v.value == ((0 - c.value) & ((uint64_t{1} << bits) - 1))) return true;
    return false;
}

bool same_operand(const Operand& v, const Operand& c, Numbers rule) {
    if (v.size() != c.size()) return false;
    for (std::size_t k = 0; k < v.size(); ++k) {
        if (v[k].number() != c[k].number()) return false;
        if (v[k].number()) {
            if (!same_number(v[k], c[k], rule)) return false;
            continue;
        }
        if (v[k].text == c[k].text) continue;
        const bool sign_pair = rule == Numbers::kUnsigned32 && k + 1 < v.size() &&
                               v[k].text == "+" && c[k].text == "-" && v[k + 1].number() &&
                               c[k + 1].number() &&
                               v[k + 1].value == (uint64_t{1} << 32) - c[k + 1].value;
        if (!sign_pair) return false;
        ++k;
    }
    return true;
}

bool same_operands(std::vector<Operand> v, std::vector<Operand> c, Numbers rule) {
    if (v.size() != c.size()) return false;
    for (std::size_t k = 0; k < v.size(); ++k) {
        even_out(v[k], c[k]);
        if (!same_operand(v[k], c[k], rule)) return false;
    }
    return true;
}

// Capstone's 32-bit register names cut to the 16-bit ones: eax to ax.
std::vector<Operand> registers16(std::vector<Operand> c) {
    for (Operand& o : c)
        for (Token& t : o)
            if (t.text.size() == 3 && t.text[0] == 'e') t.text.erase(0, 1);
    return c;
}

unsigned rule_bit(int entry) { return 1u << (entry - kOperandFirst); }

// Whether the operand texts agree. `rules` gets the by-design operand entries that the
// agreement needed, a bit each (rule_bit), none when the texts agree as they stand. A rule
// applies to its own encodings only, and the fewest rules that make the texts agree count.
bool compare_operands(const std::string& vorn_text, const std::string& cs_text, const Encoding& e,
                      unsigned& rules) {
    const std::vector<Operand> v = parse_operands(vorn_text, true);
    const std::vector<Operand> c = parse_operands(cs_text, false);
    const uint8_t op = e.op[0];
    const bool xchg = (op == 0x86 || op == 0x87 || (op >= 0x91 && op <= 0x97)) && v.size() == 2;
    const bool segment_move = (op == 0x8C || op == 0x8E) && mod_of(modrm_of(e)) == 3;
    constexpr unsigned kSwap = 1, kRegisters16 = 2, kUnsigned = 4, kLow16 = 8;
    for (unsigned mask = 0; mask < 16; ++mask) {
        if ((mask & kSwap) != 0 && !xchg) continue;
        if ((mask & kRegisters16) != 0 && !segment_move) continue;
        if ((mask & kLow16) != 0 && ((mask & kUnsigned) != 0 || !e.address16)) continue;
        const std::vector<Operand> vv = (mask & kSwap) != 0 ? std::vector<Operand>{v[1], v[0]} : v;
        const std::vector<Operand> cc = (mask & kRegisters16) != 0 ? registers16(c) : c;
        const Numbers numbers = (mask & kUnsigned) != 0 ? Numbers::kUnsigned32
                                : (mask & kLow16) != 0  ? Numbers::kLow16
                                                        : Numbers::kExact;
        if (!same_operands(vv, cc, numbers)) continue;
        rules = 0;
        if ((mask & kSwap) != 0) rules |= rule_bit(kOperandXchgOrder);
        if ((mask & kRegisters16) != 0) rules |= rule_bit(kOperandSegmentMove16);
        if ((mask & kUnsigned) != 0) rules |= rule_bit(kOperandUnsignedDisplacement);
        if ((mask & kLow16) != 0) rules |= rule_bit(kOperandAbsolute16);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Tallies of one source: printed as a summary line and checked by the tests.
struct Tally {
    std::size_t instructions = 0;  // lines of the walk
    std::size_t compared = 0;      // agreed with Capstone as they stand (operand rules aside)
    std::size_t twins = 0;         // by-design encodings that agreed through their twin
    std::size_t unknown = 0;       // "???" lines
    std::size_t by_design[kByDesignCount] = {};
    std::size_t disagreements = 0;
    std::map<std::string, std::size_t> kinds;  // disagreements by kind and opcode
    std::vector<std::string> examples;         // the first few, for the failure message
};

std::string hex_of(const uint8_t* p, std::size_t n) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", p[i]);
        s += b;
    }
    return s;
}

std::string visible_tabs(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\t' ? std::string("\\t") : std::string(1, c);
    return out;
}

#if VORN_HAVE_CAPSTONE

class Capstone {
public:
    static constexpr const char* kMissing = "Capstone cannot open a 32-bit x86 handle";

    Capstone() {
        if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle_) != CS_ERR_OK) return;
        cs_option(handle_, CS_OPT_SYNTAX, CS_OPT_SYNTAX_INTEL);
        insn_ = cs_malloc(handle_);
    }
    ~Capstone() {
        if (insn_ != nullptr) cs_free(insn_, 1);
        if (handle_ != 0) cs_close(&handle_);
    }
    Capstone(const Capstone&) = delete;
    Capstone& operator=(const Capstone&) = delete;

    bool ready() const { return insn_ != nullptr; }

    // One instruction from at most 16 bytes; false when Capstone rejects them.
    bool decode(const uint8_t* p, std::size_t available, uint32_t address) {
        const uint8_t* code = p;
        std::size_t size = std::min<std::size_t>(available, 16);
        uint64_t at = address;
        return cs_disasm_iter(handle_, &code, &size, &at, insn_);
    }
    std::size_t length() const { return insn_->size; }
    std::string mnemonic() const { return insn_->mnemonic; }
    std::string operands() const { return insn_->op_str; }

private:
    csh handle_ = 0;
    cs_insn* insn_ = nullptr;
};

#else

// Stands in when the build found no Capstone: every cross-check then skips, and the rest of
// this file compiles as it does with Capstone.
class Capstone {
public:
    static constexpr const char* kMissing =
        "Capstone was not found when the build was configured (install libcapstone-dev and "
        "configure again)";
    bool ready() const { return false; }
    bool decode(const uint8_t*, std::size_t, uint32_t) { return false; }
    std::size_t length() const { return 0; }
    std::string mnemonic() const { return {}; }
    std::string operands() const { return {}; }
};

#endif  // VORN_HAVE_CAPSTONE

// Capstone puts its prefixes into the mnemonic: "rep movsb", "lock add", "bnd jmp".
void split_capstone(const std::string& text, std::string& prefixes, std::string& name) {
    const std::size_t space = text.rfind(' ');
    prefixes = space == std::string::npos ? std::string() : text.substr(0, space);
    name = space == std::string::npos ? text : text.substr(space + 1);
}

// vorn's repeat word ("rep" for F3, "repnz" for F2) against Capstone's prefixes.
bool same_repeat(const std::string& vorn, const std::string& prefixes) {
    const bool repnz = prefixes.find("repne") != std::string::npos;
    const bool rep = !repnz && prefixes.find("rep") != std::string::npos;
    if (vorn == "rep") return rep;
    if (vorn == "repnz") return repnz;
    return !rep && !repnz;
}

// What differs between vorn's decode of `bytes` and Capstone's; `why` is empty when nothing.
struct Verdict {
    std::string why;
    bool target16 = false;       // only a near jcc target that vorn wraps at 16 bits
    bool target67 = false;       // only a rel32 target after 67
    unsigned operand_rules = 0;  // the operand entries the agreement needed
    std::string capstone = "(rejected)";
};

Verdict compare(Capstone& cs, const uint8_t* bytes, std::size_t available, uint32_t address,
                std::size_t length, const VornLine& v, const Encoding& e) {
    Verdict r;
    if (!cs.decode(bytes, available, address)) {
        r.why = "Capstone rejects it";
        return r;
    }
    std::string prefixes, name;
    split_capstone(cs.mnemonic(), prefixes, name);
    r.capstone = std::to_string(cs.length()) + " \"" + cs.mnemonic() + " " + cs.operands() + "\"";
    uint32_t target = 0;
    if (cs.length() != length) {
        r.why = "length";
    } else if (capstone_name(v, e) != name) {
        r.why = "mnemonic";
    } else if (is_string_op(e)) {
        if (!same_repeat(v.repeat, prefixes)) r.why = "repeat prefix";
        r.operand_rules = rule_bit(kOperandImplicitString);
    } else if (vorn_target(v, e, target)) {
        // Capstone writes the target as one "0x" number.
        const std::string text = cs.operands();
        char* end = nullptr;
        const uint32_t cs_target = static_cast<uint32_t>(std::strtoul(text.c_str(), &end, 16));
        if (text.empty() || *end != '\0') {
            r.why = "branch target";
        } else if (cs_target != target) {
            r.why = "branch target";
            r.target16 = e.op[0] == 0x0F && e.operand16 && cs_target % 0x10000 == target;
            r.target67 = e.address16 && (e.op[0] == 0xE8 || e.op[0] == 0xE9 || e.op[0] == 0x0F);
        }
    } else if (e.op[0] == 0xD7) {
        r.operand_rules = rule_bit(kOperandImplicitXlat);
    } else if (!compare_operands(v.operands, cs.operands(), e, r.operand_rules)) {
        r.why = "operands";
    }
    return r;
}

// Whether Capstone agrees when it is shown the same prefixes in some other order.
bool agrees_reordered(Capstone& cs, const uint8_t* start, std::size_t available, uint32_t address,
                      std::size_t length, const VornLine& v, const Encoding& e) {
    if (e.prefixes < 2) return false;
    uint8_t bytes[16] = {};
    const std::size_t n = std::min<std::size_t>(available, sizeof bytes);
    std::memcpy(bytes, start, n);
    std::sort(bytes, bytes + e.prefixes);
    do {
        if (compare(cs, bytes, n, address, length, v, scan(bytes)).why.empty()) return true;
    } while (std::next_permutation(bytes, bytes + e.prefixes));
    return false;
}

// The outcome of one instruction: agreement, a by-design entry, or a disagreement.
struct Outcome {
    bool agree = false;
    bool twin = false;  // a by-design encoding that agreed through its twin
    int entry = -1;
    Verdict verdict;
};

// Compares with Capstone, then tells Capstone's known faults from disagreements.
Outcome judge(Capstone& cs, const uint8_t* bytes, std::size_t available, uint32_t address,
              std::size_t length, const VornLine& v, const Encoding& e) {
    Outcome o;
    o.verdict = compare(cs, bytes, available, address, length, v, e);
    if (o.verdict.why.empty()) {
        o.agree = true;
    } else if (o.verdict.target16) {
        o.entry = kNearJumpTarget16;
    } else if (o.verdict.target67) {
        o.entry = kCapstoneTarget67;
    } else if (e.op[0] == 0x9B && e.op[1] >= 0xD8 && e.op[1] <= 0xDF &&
               (o.verdict.why == "length" || o.verdict.why == "mnemonic")) {
        o.entry = kWaitBeforeX87;
    } else if (o.verdict.why == "repeat prefix" && e.op[0] == 0xA5 && e.repnz) {
        o.entry = kCapstoneRepneMovsd;
    } else if (agrees_reordered(cs, bytes, available, address, length, v, e)) {
        o.entry = kCapstonePrefixOrder;
    }
    return o;
}

// The twin of a by-design encoding: the same instruction in a form Capstone decodes, so that
// length, name and operands are still compared. A reg field that vorn does not look at becomes
// the one whose name vorn shows (C6/C7 and 8F: 0; FE: 1, dec; 0F BA /0-/3: plus 4), and a
// prefix that vorn consumes without effect (a lock it cannot apply, rep before bsf/bsr) is left
// out: the twin then starts one byte later (`shift` 1) and ends where the instruction ends.
bool make_twin(const uint8_t* start, std::size_t available, const Encoding& e, int entry,
               uint8_t (&twin)[16], int& shift) {
    std::memset(twin, 0, sizeof twin);
    const std::size_t n = std::min<std::size_t>(available, sizeof twin);
    shift = 0;
    switch (entry) {
        case kMoveImmediateAnyReg:
        case kPopAnyReg:
        case kDecrementByteAnyReg:
        case kBitTestImmLowReg: {
            std::memcpy(twin, start, n);
            const std::size_t at = e.prefixes + (entry == kBitTestImmLowReg ? 2 : 1);
            const unsigned reg = entry == kDecrementByteAnyReg ? 1
                                 : entry == kBitTestImmLowReg  ? reg_of(twin[at]) + 4
                                                               : 0;
            twin[at] = static_cast<uint8_t>((twin[at] & 0xC7) | reg << 3);
            return true;
        }
        case kLockNotLockable:
        case kRepBeforeBitScan: {
            const uint8_t drop = entry == kLockNotLockable ? 0xF0 : 0xF3;
            std::size_t k = 0;
            for (std::size_t i = 0; i < n; ++i)
                if (i >= e.prefixes || start[i] != drop) twin[k++] = start[i];
            shift = 1;
            // What is left may be by design in its own right (a lock before FE /3).
            return named_entry(scan(twin)) < 0;
        }
        default: return false;
    }
}

Outcome check_instruction(Capstone& cs, const uint8_t* start, std::size_t available,
                          uint32_t address, std::size_t length, const char* text) {
    const VornLine v = split_line(text);
    const Encoding e = scan(start);
    Outcome o;
    if (v.pseudo) {
        o.entry = kRepeatedPrefixClass;
        return o;
    }
    if (v.mnemonic == "???") {
        o.entry = unknown_entry(e);
        if (o.entry < 0) o.verdict.why = "\"???\" that no by-design rule explains";
        return o;
    }
    o.entry = named_entry(e);
    if (o.entry < 0) return judge(cs, start, available, address, length, v, e);
    uint8_t twin[16];
    int shift = 0;
    if (!make_twin(start, available, e, o.entry, twin, shift)) return o;
    const std::size_t twin_length = length - static_cast<std::size_t>(shift);
    const Outcome t = judge(
        cs, twin, sizeof twin, address + static_cast<uint32_t>(shift), twin_length, v, scan(twin));
    if (t.agree || t.entry >= 0) {
        o.twin = true;
        return o;
    }
    o.entry = -1;
    o.verdict = t.verdict;
    o.verdict.why += ", through the twin " + hex_of(twin, twin_length);
    return o;
}

// Walks `code` as the listing does, from offset 0 while below `limit` (the bytes from `limit`
// on are the zero padding), and checks every instruction against Capstone.
Tally cross_check(Capstone& cs, const std::vector<uint8_t>& code, std::size_t limit,
                  uint32_t base) {
    Tally t;
    InstructionInfo info;
    char text[kLineCapacity];
    std::size_t offset = 0;
    while (offset < limit) {
        const uint8_t* start = code.data() + offset;
        const uint32_t address = base + static_cast<uint32_t>(offset);
        const std::size_t length =
            static_cast<std::size_t>(decode_instruction(address, start, info, text) - start);
        const std::size_t available = code.size() - offset;
        ++t.instructions;
        offset += length;
        if (std::strncmp(text, "???", 3) == 0) ++t.unknown;

        const Outcome o = check_instruction(cs, start, available, address, length, text);
        if (o.agree) {
            ++t.compared;
            for (int k = kOperandFirst; k < kByDesignCount; ++k)
                if ((o.verdict.operand_rules & rule_bit(k)) != 0) ++t.by_design[k];
            continue;
        }
        if (o.entry >= 0) {
            ++t.by_design[o.entry];
            if (o.twin) ++t.twins;
            continue;
        }
        ++t.disagreements;
        const Encoding e = scan(start);
        ++t.kinds[o.verdict.why + " at " + hex_of(e.op, e.op[0] == 0x0F ? 2 : 1)];
        if (t.examples.size() < 40) {
            char at[16];
            std::snprintf(at, sizeof at, "%X", address);
            const std::size_t shown =
                std::min<std::size_t>(std::max<std::size_t>(length, 6), available);
            t.examples.push_back(hex_of(start, shown) + " at " + at + ": vorn " +
                                 std::to_string(length) + " \"" + visible_tabs(text) +
                                 "\", Capstone " + o.verdict.capstone + " (" + o.verdict.why + ")");
        }
    }
    return t;
}

// ---------------------------------------------------------------------------------------------
// Sources. The code of an image is the raw data of its first ".text" section, as much of it as
// the listing shows (the smaller of VirtualSize and what the file holds), then zero padding.
struct ImageCode {
    bool found = false;
    std::vector<uint8_t> code;
    std::size_t limit = 0;
    uint32_t base = 0;
};

uint32_t u32_at(const std::vector<uint8_t>& f, std::size_t at) {
    uint32_t v = 0;
    for (std::size_t i = 4; i-- > 0;) v = v << 8 | (at + i < f.size() ? f[at + i] : 0u);
    return v;
}

ImageCode read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
    ImageCode image;
    const std::size_t nt = u32_at(file, 0x3C);
    const unsigned sections = u32_at(file, nt + 6) & 0xFFFF;
    const std::size_t table = nt + 24 + (u32_at(file, nt + 20) & 0xFFFF);
    const uint32_t image_base = u32_at(file, nt + 24 + 28);
    for (unsigned i = 0; i < sections; ++i) {
        const std::size_t h = table + 40 * i;
        if (h + 40 > file.size()) break;
        if (std::memcmp(file.data() + h, ".text\0\0\0", 8) != 0) continue;
        const uint32_t virtual_size = u32_at(file, h + 8);
        const uint32_t raw_size = u32_at(file, h + 16);
        const std::size_t raw_offset = std::min<std::size_t>(u32_at(file, h + 20), file.size());
        const std::size_t have = std::min<std::size_t>(raw_size, file.size() - raw_offset);
        const auto from = file.begin() + static_cast<std::ptrdiff_t>(raw_offset);
        image.found = true;
        image.code.assign(from, from + static_cast<std::ptrdiff_t>(have));
        image.code.resize(have + kCodePadding, 0);
        image.limit = std::min<std::size_t>(virtual_size, have);
        image.base = image_base + u32_at(file, h + 12);
        break;
    }
    return image;
}

// Every compiled image of the repository, as paths relative to its root.
std::vector<std::string> image_names() {
    std::vector<std::string> names;
    const fs::path root = VORN_SOURCE_DIR;
    for (const char* folder : {"tests/images", "examples"}) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root / folder, ec);
             !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const std::string ext = it->path().extension().string();
            if (it->is_regular_file() && (ext == ".exe" || ext == ".dll"))
                names.push_back(fs::relative(it->path(), root).generic_string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Random streams, each decoded as one block of code at kRandomBase. std::mt19937 is the same
// generator everywhere, so a seed names the same bytes on every machine.
constexpr uint32_t kRandomBase = 0x401000;
constexpr std::size_t kRandomBytes = 1 << 20;

std::vector<uint8_t> random_bytes(uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> code(kRandomBytes + kCodePadding, 0);
    for (std::size_t i = 0; i < kRandomBytes; ++i) code[i] = static_cast<uint8_t>(rng());
    return code;
}

// Instruction-shaped bytes: each prefix class present with chance 1/4 (lock/rep, segment, 66,
// 67), then an opcode byte, or with chance 1/3 a 0F pair from 80-CF, then ten random bytes.
// Dense where plain random bytes are thin: the two-byte map and the prefixed forms.
std::vector<uint8_t> shaped_bytes(uint32_t seed) {
    static constexpr uint8_t kRepLock[] = {0xF0, 0xF2, 0xF3};
    static constexpr uint8_t kSegments[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65};
    std::mt19937 rng(seed);
    std::vector<uint8_t> code;
    code.reserve(kRandomBytes + 32);
    while (code.size() < kRandomBytes) {
        if (rng() % 4 == 0) code.push_back(kRepLock[rng() % std::size(kRepLock)]);
        if (rng() % 4 == 0) code.push_back(kSegments[rng() % std::size(kSegments)]);
        if (rng() % 4 == 0) code.push_back(0x66);
        if (rng() % 4 == 0) code.push_back(0x67);
        if (rng() % 3 == 0) {
            code.push_back(0x0F);
            code.push_back(static_cast<uint8_t>(0x80 + rng() % 0x50));
        } else {
            code.push_back(static_cast<uint8_t>(rng()));
        }
        for (int i = 0; i < 10; ++i) code.push_back(static_cast<uint8_t>(rng()));
    }
    code.resize(kRandomBytes);
    code.resize(kRandomBytes + kCodePadding, 0);
    return code;
}

std::string summary(const std::string& source, const Tally& t) {
    std::ostringstream s;
    s << source << ": " << t.instructions << " instructions, " << t.compared
      << " agree with Capstone, " << t.twins << " by-design ones agree through a twin, "
      << t.unknown << " \"???\", " << t.disagreements << " disagreements; by design:";
    for (int i = 0; i < kByDesignCount; ++i)
        if (t.by_design[i] != 0) s << " [" << kByDesign[i].name << "] " << t.by_design[i];
    return s.str();
}

void expect_agreement(const std::string& source, const Tally& t) {
    std::printf("%s\n", summary(source, t).c_str());
    EXPECT_GT(t.compared, 0u) << source;
    if (t.disagreements == 0) return;
    std::ostringstream s;
    for (const auto& [kind, n] : t.kinds) s << "\n  " << n << " x " << kind;
    for (const std::string& e : t.examples) s << "\n  " << e;
    ADD_FAILURE() << source << ": " << t.disagreements << " disagreements with Capstone" << s.str();
}

// ---------------------------------------------------------------------------------------------
// The comparison itself, without Capstone: spellings that must agree and differences that must
// not, so that the cross-check can neither pass vacuously nor over-forgive.
struct OperandRow {
    const char* bytes;     // the instruction, for the encoding-bound rules
    const char* vorn;      // vorn's operand text
    const char* capstone;  // Capstone's op_str
    bool agree;
    int rule;  // the operand entry the agreement needs, or -1
};

TEST(CrosscheckHarness, OperandComparison) {
    const OperandRow rows[] = {
        // Spellings that agree as they stand.
        {"8B 45 F8", "eax, dword ptr [ebp - 08]", "eax, dword ptr [ebp - 8]", true, -1},
        {"8B 04 88", "eax, dword ptr [eax + ecx * 4]", "eax, dword ptr [eax + ecx*4]", true, -1},
        {"83 C0 F0", "eax, FFFFFFF0", "eax, 0xfffffff0", true, -1},
        {"83 C4 10", "esp, 010", "esp, 0x10", true, -1},
        {"6A FF", "FF", "-1", true, -1},
        {"6B C0 F0", "eax, eax, F0", "eax, eax, -0x10", true, -1},
        {"8D 45 F8", "eax, dword ptr [ebp - 08]", "eax, [ebp - 8]", true, -1},
        {"C4 06", "eax, fword ptr [esi]", "eax, ptr [esi]", true, -1},
        {"FF 1D 00 20 40 00", "far fword ptr [402000]", "[0x402000]", true, -1},
        {"9A 78 56 34 12 08 00", "far 0008 : 12345678", "8:0x12345678", true, -1},
        {"67 00 46 00", "byte ptr [bp + 00], al", "byte ptr [bp], al", true, -1},
        {"67 00 00", "byte ptr [bx+si], al", "byte ptr [bx + si], al", true, -1},
        {"64 A1 00 00 00 00", "eax, dword ptr fs:[0]", "eax, dword ptr fs:[0]", true, -1},
        {"C8 10 00 00", "0010, 00", "0x10, 0", true, -1},
        // Spellings that agree under an operand rule of the list.
        {"91", "ecx, eax", "eax, ecx", true, kOperandXchgOrder},
        {"87 0B", "ecx, dword ptr [ebx]", "dword ptr [ebx], ecx", true, kOperandXchgOrder},
        {"8C D8", "ax, ds", "eax, ds", true, kOperandSegmentMove16},
        {"11 34 0D BD F2 63 C0",
         "dword ptr [ecx + C063F2BD], esi",
         "dword ptr [ecx - 0x3f9c0d43], esi",
         true,
         kOperandUnsignedDisplacement},
        {"67 08 0E 9B 8D",
         "byte ptr [8D9B], cl",
         "byte ptr [0xffff8d9b], cl",
         true,
         kOperandAbsolute16},
        // Differences that must be caught.
        {"01 C8", "eax, ecx", "ecx, eax", false, -1},  // operands swapped (no xchg)
        {"01 C8", "eax, ecx", "eax, edx", false, -1},  // another register
        {"8B 00", "eax, byte ptr [eax]", "eax, dword ptr [eax]", false, -1},  // size word
        {"8B 40 08", "eax, dword ptr [eax + 08]", "eax, dword ptr [eax - 8]", false, -1},
        {"8B 40 08", "eax, dword ptr [eax + 10]", "eax, dword ptr [eax + 8]", false, -1},
        {"8B 00", "eax, dword ptr [eax]", "eax, dword ptr es:[eax]", false, -1},  // segment
        {"05 10 00 00 00", "eax", "eax, 0x10", false, -1},  // an operand missing
        {"8B 04 88", "eax, dword ptr [eax + ecx * 2]", "eax, dword ptr [eax + ecx*4]", false, -1},
        {"8C D8", "ax, es", "eax, ds", false, -1},  // the 16-bit rule keeps the name
        {"8B 05 00 30 40 00", "eax, dword ptr [3000]", "eax, dword ptr [0x403000]", false, -1},
        {"6A 10", "10", "-0x10", false, -1},
    };
    for (const OperandRow& row : rows) {
        Bytes code = hex_bytes(row.bytes);
        code.resize(code.size() + 16, 0);
        unsigned rules = 0;
        const bool agree = compare_operands(row.vorn, row.capstone, scan(code.data()), rules);
        EXPECT_EQ(agree, row.agree)
            << row.bytes << ": \"" << row.vorn << "\" against \"" << row.capstone << "\"";
        if (agree && row.agree) {
            EXPECT_EQ(rules, row.rule < 0 ? 0u : rule_bit(row.rule)) << row.bytes;
        }
    }
}

// Each by-design rule names exactly its encodings.
TEST(CrosscheckHarness, ByDesignEncodings) {
    struct Row {
        const char* bytes;
        int entry;  // -1: compared with Capstone
    };
    const Row rows[] = {
        {"0F BA E0 05", -1},
        {"0F BA C0 05", kBitTestImmLowReg},
        {"0F BA 08 05", kBitTestImmLowReg},
        {"8C D8", -1},
        {"8C F0", kSegmentMoveReg67},
        {"8E F8", kSegmentMoveReg67},
        {"C6 00 01", -1},
        {"C6 08 01", kMoveImmediateAnyReg},
        {"C7 F8 00 00 00 00", kMoveImmediateAnyReg},
        {"8F 00", -1},
        {"8F 08", kPopAnyReg},
        {"FE C8", -1},
        {"FE D0", kDecrementByteAnyReg},
        {"8D 00", -1},
        {"8D C0", kMemoryFormOnRegister},
        {"C4 C0", kMemoryFormOnRegister},
        {"62 C0", kMemoryFormOnRegister},
        {"0F B2 C0", kMemoryFormOnRegister},
        {"FF D8", kMemoryFormOnRegister},
        {"FF D0", -1},
        {"F0 01 08", -1},
        {"F0 01 C8", kLockNotLockable},
        {"F0 39 08", kLockNotLockable},
        {"F0 0F B1 0A", -1},
        {"F0 88 00", kLockNotLockable},
        {"F3 0F BC C0", kRepBeforeBitScan},
        {"0F BC C0", -1},
        {"F2 0F BC C0", -1},
    };
    for (const Row& row : rows) {
        Bytes code = hex_bytes(row.bytes);
        code.resize(code.size() + 16, 0);
        EXPECT_EQ(named_entry(scan(code.data())), row.entry) << row.bytes;
    }
}

// ---------------------------------------------------------------------------------------------
#define REQUIRE_CAPSTONE(cs) \
    Capstone cs;             \
    if (!cs.ready()) GTEST_SKIP() << Capstone::kMissing

class CapstoneImage : public ::testing::TestWithParam<std::string> {};

TEST_P(CapstoneImage, TextAgrees) {
    REQUIRE_CAPSTONE(cs);
    const ImageCode image = read_text(fs::path(VORN_SOURCE_DIR) / GetParam());
    if (!image.found) GTEST_SKIP() << GetParam() << " has no .text section";
    const Tally t = cross_check(cs, image.code, image.limit, image.base);
    expect_agreement(GetParam(), t);
    RecordProperty("instructions", static_cast<int>(t.instructions));
}

std::string image_test_name(const ::testing::TestParamInfo<std::string>& info) {
    std::string name;
    for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Images, CapstoneImage, ::testing::ValuesIn(image_names()),
                         image_test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CapstoneImage);

// Four plain and four shaped streams of 1 MiB, over three million instructions in all; each
// stream alone holds well over 300000.
struct RandomStream {
    bool shaped;
    uint32_t seed;
};

void PrintTo(const RandomStream& s, std::ostream* os) {
    *os << (s.shaped ? "shaped" : "plain") << " stream, seed " << s.seed;
}

class CapstoneRandom : public ::testing::TestWithParam<RandomStream> {};

TEST_P(CapstoneRandom, StreamAgrees) {
    REQUIRE_CAPSTONE(cs);
    const RandomStream s = GetParam();
    const std::vector<uint8_t> code = s.shaped ? shaped_bytes(s.seed) : random_bytes(s.seed);
    const Tally t = cross_check(cs, code, kRandomBytes, kRandomBase);
    expect_agreement(std::string(s.shaped ? "shaped" : "plain") + " random bytes, seed " +
                         std::to_string(s.seed),
                     t);
    EXPECT_GT(t.instructions, 300000u);
    RecordProperty("instructions", static_cast<int>(t.instructions));
}

INSTANTIATE_TEST_SUITE_P(Streams, CapstoneRandom,
                         ::testing::Values(RandomStream{false, 1}, RandomStream{false, 2},
                                           RandomStream{false, 3}, RandomStream{false, 4},
                                           RandomStream{true, 1}, RandomStream{true, 2},
                                           RandomStream{true, 3}, RandomStream{true, 4}),
                         [](const ::testing::TestParamInfo<RandomStream>& stream) {
                             return std::string(stream.param.shaped ? "Shaped" : "Plain") +
                                    std::to_string(stream.param.seed);
                         });

}  // namespace
}  // namespace vorn::test
