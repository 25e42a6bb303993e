// The import hash of pefile's get_imphash(), from what the import report read. pefile reads the
// import table on its own: where the facts show that it may read other bytes than the report did,
// or that it replaces a name, there is no hash, since a wrong one would tie an image to others
// that share nothing with it.
#include "batch/imphash.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <iterator>
#include <vector>

#include "batch/digest.hpp"
#include "report/facts.hpp"

namespace vorn::batch {
namespace {

// The report reads a name up to 79 bytes: a name that long may go on in the file, as pefile
// reads it.
constexpr std::size_t kNameCut = 79;

// pefile counts the entries it reads, every module's lookup list and address list each with its
// zero terminator, and reads none after the one that takes the count past 8192. The address
// lists are taken as long as the lookup lists, as linkers write them.
constexpr uint64_t kMaxCounted = 8192;

constexpr uint16_t kMagicPe32Plus = 0x20b;
constexpr uint32_t kOrdinalFlag = 0x80000000;

using ByteSet = std::array<bool, 256>;

constexpr ByteSet byte_set(std::string_view others) {
    ByteSet set{};
    for (int c = '0'; c <= '9'; ++c) set[static_cast<unsigned char>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) set[static_cast<unsigned char>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c) set[static_cast<unsigned char>(c)] = true;
    for (const char c : others) set[static_cast<unsigned char>(c)] = true;
    return set;
}

// What pefile takes as a function name; it drops an import whose name has any other byte.
constexpr ByteSet kFunctionBytes = byte_set("$().<>?@_");
// What pefile takes as a module name (a DOS file name); it names a module with any other byte
// "*invalid*". Both sets are printable ASCII, so lower case is ASCII's.
constexpr ByteSet kModuleBytes = byte_set("!#$%&'()+,-./;=@[\\]^_`{}~");

bool only(std::string_view name, const ByteSet& set) {
    for (const char c : name) {
        if (!set[static_cast<unsigned char>(c)]) return false;
    }
    return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where the report and pefile read the same bytes for an RVA. The report maps an RVA through the
// last section starting at or below it, however far beyond its data; pefile through the section
// whose bounds hold it, and reads zeros past its raw data. Both read the file at the same place
// where the bytes lie in a section's raw data and within its VirtualSize, in a table of
// ascending sections that do not overlap.
class Sections {
public:
    void add(uint32_t virtual_size, uint32_t start, uint32_t raw_size) {
        if (!sections_.empty() && start < reach_) plain_ = false;
        reach_ = std::max(reach_, uint64_t{start} + std::max(virtual_size, raw_size));
        // With VirtualSize 0 nothing is common: pefile's bounds then hang on the size of the
        // file, which the facts do not hold.
        sections_.push_back({start, uint64_t{start} + std::min(virtual_size, raw_size)});
    }

    bool both_read(uint32_t rva, uint64_t size) const {
        if (!plain_) return false;
        const auto above = std::upper_bound(
            sections_.begin(), sections_.end(), rva, [](uint32_t r, const Section& s) {
                return r < s.start;
            });
        if (above == sections_.begin()) return false;  // the report reads the headers' offset 0
        return rva + size <= std::prev(above)->common_end;
    }

private:
    struct Section {
        uint32_t start;
        uint64_t common_end;
    };
    std::vector<Section> sections_;
    uint64_t reach_ = 0;  // the furthest end of the sections so far
    bool plain_ = true;
};

// The length of the name less its last extension, where that is one pefile takes off.
std::size_t stem_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return name.size();
    const std::string_view extension = name.substr(dot + 1);
    return extension == "dll" || extension == "ocx" || extension == "sys" ? dot : name.size();
}

// The module whose entries follow.
struct Module {
    char name[kNameCut] = {};  // in lower case
    std::size_t size = 0;
    std::size_t stem = 0;   // the part that goes into the hash: less .dll, .ocx or .sys
    bool left_out = false;  // an empty name: pefile leaves the module out
    uint32_t lookup_list = 0;
    uint64_t entries = 0;

    std::string_view whole() const { return {name, size}; }
};

}  // namespace

std::string import_hash(std::string_view facts) {
    FactsReader reader(facts);
    FactRecord record;
    std::string joined;
    Sections sections;
    Module module;
    bool in_module = false;
    bool ended = false;
    uint64_t counted = 0;  // what pefile counts for the modules before

    // The module read so far is whole. False when pefile reads what the report did not.
    const auto close = [&] {
        if (!in_module) return true;
        in_module = false;
        // An empty lookup list sends pefile to the address list, which the report does not read.
        if (module.entries == 0 && !module.left_out) return false;
        counted += 2 * module.entries + 2;
        return sections.both_read(module.lookup_list, 4 * (module.entries + 1));
    };

    while (reader.next(record)) {
        if (record.tag == 'C') return "";
        if (ended) continue;
        switch (record.tag) {
            case 'H':
                // pefile reads the optional header of PE32+, which moves the import directory.
                if (record.values[4] == kMagicPe32Plus) return "";
                break;
            case 'S': sections.add(record.values[0], record.values[1], record.values[2]); break;
            case 'M': {
                if (!close()) return "";
                const std::string_view name = record.name;
                // Where OriginalFirstThunk is 0, the report read its list at file offset 0, and
                // pefile follows FirstThunk.
                if (record.values[1] == 0) return "";
                if (name.size() >= kNameCut || !only(name, kModuleBytes)) return "";
                module = Module{};
                in_module = true;
                for (const char c : name) module.name[module.size++] = lower(c);
                module.stem = stem_of(module.whole());
                module.left_out = name.empty();
                module.lookup_list = record.values[1];
                break;
            }
            case 'I': {
                if (!in_module) return "";
                ++module.entries;
                if (counted + module.entries - 1 > kMaxCounted) return "";
                if (module.left_out) break;
                const uint32_t entry = record.values[1];
                std::string_view function = record.name;
                char made_up[sizeof "ord65535"] = "ord";
                if (entry & kOrdinalFlag) {
                    // Bits 16 to 30 set: pefile takes the list as damaged, and reads the address
                    // list instead or leaves the module out.
                    if (entry & 0x7fff0000) return "";
                    const auto ordinal = static_cast<uint16_t>(entry);
                    if (ordinal == 0) break;  // pefile drops it
                    function = ordinal_name(module.whole(), ordinal);
                    if (function.empty()) {
                        const auto end = std::to_chars(made_up + 3, std::end(made_up), ordinal).ptr;
                        function = {made_up, static_cast<std::size_t>(end - made_up)};
                    }
                } else {
                    // The hint, the name and its NUL.
                    if (!sections.both_read(entry, 2 + function.size() + 1)) return "";
                    if (function.empty()) break;  // pefile drops it
                    if (function.size() >= kNameCut || !only(function, kFunctionBytes)) return "";
                }
                if (!joined.empty()) joined += ',';
                joined.append(module.name, module.stem);
                joined += '.';
                for (const char c : function) joined += lower(c);
                break;
            }
            case 'F':
                if (!close()) return "";
                ended = true;
                break;
            default: break;
        }
    }
    // No entry at all: pefile has no import table to hash.
    if (!ended || joined.empty()) return "";
    Md5 md5;
    md5.update(joined);
    return hex(md5.finish());
}

}  // namespace vorn::batch
