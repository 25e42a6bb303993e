// The import hash from a report's facts, against pefile's get_imphash(). Each hash below is the
// MD5 of the string beside it, and pefile 2023.2.7 gave the same for a PE32 image with the same
// import table (one section, lookup lists and hint/name records in it). An empty hash is a case
// where the facts cannot tell what pefile reads, or where pefile gives none.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch/imphash.hpp"
#include "report/facts.hpp"

namespace vorn::batch {
namespace {

constexpr uint32_t kOrdinal = 0x80000000;
// One section, its raw data the whole of it.
constexpr uint32_t kSectionStart = 0x1000;
constexpr uint32_t kSectionEnd = 0x101000;
constexpr uint32_t kList = 0x1010;  // the lookup list of every module unless a case sets one

struct Entry {
    uint32_t entry;    // 0: a name import, its record at the next free RVA
    std::string name;  // as the report read it (for an ordinal, whatever the entry pointed at)
};

struct Module {
    std::string name;
    std::vector<Entry> entries;
    uint32_t lookup_list = kList;
};

// The facts the report notes for an image of these imports: the headers, the section, the
// modules and their entries, then `end` ('F' the report ended whole, 'C' cut, 0 it stopped).
std::string facts_of(const std::vector<Module>& modules, char end = 'F', uint16_t magic = 0x10b) {
    ReportFacts facts;
    IMAGE_NT_HEADERS32 nt{};
    nt.OptionalHeader.Magic = magic;
    nt.OptionalHeader.SizeOfImage = kSectionEnd;
    facts.headers(nt);
    IMAGE_SECTION_HEADER section{};
    section.Misc.VirtualSize = kSectionEnd - kSectionStart;
    section.VirtualAddress = kSectionStart;
    section.SizeOfRawData = kSectionEnd - kSectionStart;
    section.PointerToRawData = 0x400;
    facts.section(section);
    uint32_t free_rva = 0x1200;
    for (const Module& m : modules) {
        IMAGE_IMPORT_DESCRIPTOR d{};
        d.OriginalFirstThunk = m.lookup_list;
        d.FirstThunk = 0x1100;
        facts.module(d, m.name.c_str());
        for (const Entry& e : m.entries) {
            uint32_t entry = e.entry;
            if (entry == 0) {
                entry = free_rva;
                free_rva += static_cast<uint32_t>(2 + e.name.size() + 1 + 1) & ~1u;
            }
            facts.import(0, entry, e.name.c_str());
        }
    }
    if (end == 'F') facts.imports_done();
    std::string bytes = facts.take();
    if (end == 'C') bytes += 'C';
    return bytes;
}

TEST(ImportHash, AsPefileGivesIt) {
    const std::string long_name(79, 'F');  // the report's longest: the file may hold more
    struct Case {
        const char* what;
        std::vector<Module> modules;
        const char* hash;
        char end = 'F';
        uint16_t magic = 0x10b;
    };
    const Case cases[] = {
        // "kernel32.exitprocess,kernel32.getprocaddress,user32.messageboxa"
        {"names",
         {{"KERNEL32.dll", {{0, "ExitProcess"}, {0, "GetProcAddress"}}},
          {"USER32.DLL", {{0, "MessageBoxA"}}}},
         "56f3c475ff77d7015b2825c8af009c24"},
        // "oleaut32.sysallocstring,oleaut32.ord1,wsock32.closesocket,mylib.ord7,ws2_32.ord1":
        // pefile names ordinals by the whole module name; ordinal 0 it drops.
        {"ordinals",
         {{"OLEAUT32.dll", {{kOrdinal | 2, "MZ"}, {kOrdinal | 1, ""}, {kOrdinal | 0, "x"}}},
          {"WSOCK32.DLL", {{kOrdinal | 3, "?"}}},
          {"mylib.dll", {{kOrdinal | 7, ""}}},
          {"WS2_32", {{kOrdinal | 1, ""}}}},
         "bb75e52f75cdfb4c2fea42465dd247d5"},
        // "helper.drv.fn,x.fn,drv.fn,a.dll.fn,.fn,foo..fn"
        {"extensions",
         {{"helper.drv", {{0, "Fn"}}},
          {"x.OCX", {{0, "Fn"}}},
          {"drv.SYS", {{0, "Fn"}}},
          {"a.dll.dll", {{0, "Fn"}}},
          {".dll", {{0, "Fn"}}},
          {"foo.", {{0, "Fn"}}}},
         "93a434a6948363daa18793da7276195f"},
        // "k.b": pefile leaves out a module of an empty name and an import of an empty name.
        {"empty names",
         {{"", {{0, "A"}}}, {"k.dll", {{0, ""}, {0, "B"}}}},
         "8defa61d2e0c9bb6d7f7a057c8709717"},
        // "api-ms-win-crt-runtime-l1-1-0._initterm,msvcp60.??2@yapaxi@z,msvcp60.$x(y)<z>."
        {"bytes pefile takes",
         {{"api-ms-win-crt-runtime-l1-1-0.dll", {{0, "_initterm"}}},
          {"MSVCP60.dll", {{0, "??2@YAPAXI@Z"}, {0, "$x(y)<z>."}}}},
         "819a95ac762d0f9ac012634d24b20238"},

        {"the report stopped", {{"k.dll", {{0, "A"}}}}, "", 0},
        {"the facts were cut", {{"k.dll", {{0, "A"}}}}, "", 'C'},
        {"PE32+: pefile reads another layout", {{"k.dll", {{0, "A"}}}}, "", 'F', 0x20b},
        {"no module", {}, ""},
        {"nothing left to hash", {{"k.dll", {{kOrdinal | 0, ""}}}}, ""},
        {"OriginalFirstThunk 0", {{"k.dll", {{0, "A"}}, 0}}, ""},
        {"lookup list in the headers", {{"k.dll", {{0, "A"}}, 0x200}}, ""},
        {"lookup list past the section", {{"k.dll", {{0, "A"}}, kSectionEnd - 4}}, ""},
        {"empty lookup list: pefile reads FirstThunk", {{"k.dll", {}}, {"u.dll", {{0, "A"}}}}, ""},
        {"a function name pefile drops", {{"k.dll", {{0, "Get-X"}, {0, "A"}}}}, ""},
        {"a module name pefile calls *invalid*", {{"a b.dll", {{0, "A"}}}}, ""},
        {"a name the report may have cut", {{"k.dll", {{0, long_name}}}}, ""},
        {"a module name the report may have cut", {{long_name, {{0, "A"}}}}, ""},
        {"ordinal with bits 16 to 30: pefile's damaged list", {{"k.dll", {{0x80010002, ""}}}}, ""},
        {"hint/name in the headers", {{"k.dll", {{0x10, "MZ"}}}}, ""},
        {"hint/name past the section's raw data", {{"k.dll", {{kSectionEnd - 6, "Name"}}}}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(import_hash(facts_of(c.modules, c.end, c.magic)), c.hash) << c.what;
    }
}

// pefile counts every module's lookup list and address list, each with its terminator, and
// reads no entry after the count passes 8192. Hashes of "m0.f0,...": pefile cut the last entry
// of {4095, 2}.
TEST(ImportHash, PefileCountOfEntries) {
    struct Case {
        std::vector<int> sizes;
        const char* hash;
    };
    const Case cases[] = {
        {{8193}, "595256f46ce57ba1070b7a5266700705"},
        {{4095, 1}, "87a4ec63426c11682477f7a97f23df3d"},
        {{4095, 2}, ""},
    };
    const auto numbered = [](const char* prefix, std::size_t n, const char* suffix) {
        std::string text = prefix;
        text += std::to_string(n);
        return text += suffix;
    };
    for (const Case& c : cases) {
        std::vector<Module> modules;
        for (const int size : c.sizes) {
            Module& m = modules.emplace_back(Module{numbered("m", modules.size(), ".dll"), {}});
            for (int f = 0; f < size; ++f) {
                m.entries.push_back({0, numbered("f", static_cast<std::size_t>(f), "")});
            }
        }
        EXPECT_EQ(import_hash(facts_of(modules)), c.hash) << c.sizes.size() << " modules";
    }
}

TEST(OrdinalName, KnownOnlyForTheWholeName) {
    EXPECT_EQ(ordinal_name("oleaut32.dll", 2), "SysAllocString");
    EXPECT_EQ(ordinal_name("ws2_32.dll", 23), "socket");
    EXPECT_EQ(ordinal_name("wsock32.dll", 1), "accept");
    EXPECT_EQ(ordinal_name("oleaut32.dll", 1), "");
    EXPECT_EQ(ordinal_name("ws2_32", 23), "");
    EXPECT_EQ(ordinal_name("kernel32.dll", 1), "");
}

}  // namespace
}  // namespace vorn::batch
