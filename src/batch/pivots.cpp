#include "batch/pivots.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "batch/digest.hpp"
#include "batch/fuzzy.hpp"
#include "image/readers.hpp"
#include "image/rva.hpp"
#include "report/facts.hpp"

namespace vorn::batch {
namespace {

// The pass reads the file in pieces of this size: large enough that a read costs nothing
// beside the digests, small enough to stay in the cache between them.
constexpr std::size_t kPiece = std::size_t{1} << 20;

// Bounds on what a hostile section table can make the pass do. Sections overlap in no real
// image, so their raw data add up to the file at most: the distinct ranges get digests while
// they add up to no more than 4 times the file and kSectionSlack, and the rest none.
// kMaxOpenSections bounds the ranges that hold one point of the file at once: each holds an MD5
// state and a kilobyte of counts until it ends.
constexpr uint64_t kSectionSlack = uint64_t{1} << 30;
constexpr std::size_t kMaxOpenSections = 4096;

// The rich header lies between the DOS header's 64 bytes plus a 64-byte stub and e_lfanew:
// "DanS" xored with the key, three words of the key, the (id, count) entries xored with it,
// then "Rich" and the key in the clear. Real headers hold a few dozen entries.
constexpr uint32_t kRichStart = 0x80;
constexpr std::size_t kRichMaxBytes = std::size_t{64} << 10;
constexpr uint32_t kDanS = 0x536E6144;  // "DanS" read as a little-endian word

// IMAGE_DEBUG_DIRECTORY, 28 bytes; CodeView's RSDS record: "RSDS", the GUID (16 bytes), the age
// (u32), then the PDB path with its NUL.
constexpr uint32_t kDebugEntrySize = 28;
constexpr uint32_t kMaxDebugEntries = 1024;
constexpr uint32_t kDebugTypeCodeView = 2;
constexpr uint32_t kRsdsHeader = 24;
constexpr std::size_t kMaxPdbPath = std::size_t{32} << 10;

constexpr uint32_t kDirectoryCertificates = 4;
constexpr uint32_t kDirectoryDebug = 6;
constexpr uint16_t kMagicPe32Plus = 0x20B;

uint32_t u32_at(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t u16_at(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Shannon entropy in bits per byte of `size` bytes whose values occur `counts` times.
template <typename Count>
double entropy_of(const Count* counts, uint64_t size) {
    if (size == 0) return 0;
    double entropy = 0;
    const double total = static_cast<double>(size);
    for (int i = 0; i < 256; ++i) {
        if (counts[i] == 0) continue;
        const double p = static_cast<double>(counts[i]) / total;
        entropy -= p * std::log2(p);
    }
    return entropy;
}

// Adds the byte values of `data` to `counts`. Four tables in turn, so that a run of one value
// (the zeros between sections) does not wait on the same counter at every byte.
void count_bytes(uint64_t* counts, const unsigned char* data, std::size_t size) {
    if (size < 4096) {
        for (std::size_t i = 0; i < size; ++i) ++counts[data[i]];
        return;
    }
    uint32_t part[4][256] = {};
    while (size >= 4) {
        const std::size_t n = std::min<std::size_t>(size & ~std::size_t{3}, std::size_t{1} << 30);
        for (std::size_t i = 0; i < n; i += 4) {
            ++part[0][data[i]];
            ++part[1][data[i + 1]];
            ++part[2][data[i + 2]];
            ++part[3][data[i + 3]];
        }
        for (int v = 0; v < 256; ++v) {
            counts[v] += uint64_t{part[0][v]} + part[1][v] + part[2][v] + part[3][v];
            part[0][v] = part[1][v] = part[2][v] = part[3][v] = 0;
        }
        data += n;
        size -= n;
    }
    for (std::size_t i = 0; i < size; ++i) ++counts[data[i]];
}

std::string_view chars(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Where the headers put what the pivots read: the layouts differ after the optional header's
// fixed fields. vorn reads every image as PE32, section table included; a PE32+ image's
// directories and section table are read where that format has them, so that its
// Authenticode hash and debug entry are its own and not the bytes at the PE32 positions.
struct Layout {
    uint64_t e_lfanew = 0;
    uint64_t checksum = 0;     // the optional header's CheckSum
    uint64_t directories = 0;  // DataDirectory[0]
    uint64_t section_table = 0;
    uint16_t number_of_sections = 0;
    uint32_t file_alignment = 0;
};

Layout layout_of(const IMAGE_DOS_HEADER& dos, const IMAGE_NT_HEADERS32& nt) {
    Layout l;
    l.e_lfanew = dos.e_lfanew;
    const uint64_t optional = l.e_lfanew + offsetof(IMAGE_NT_HEADERS32, OptionalHeader);
    l.checksum = optional + offsetof(IMAGE_OPTIONAL_HEADER32, CheckSum);
    const bool plus = nt.OptionalHeader.Magic == kMagicPe32Plus;
    // PE32+ widens ImageBase and the four stack and heap sizes and drops BaseOfData: 16 more.
    l.directories = optional + offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory) + (plus ? 16 : 0);
    l.section_table = optional + sizeof(IMAGE_OPTIONAL_HEADER32) + (plus ? 16 : 0);
    l.number_of_sections = nt.FileHeader.NumberOfSections;
    l.file_alignment = nt.OptionalHeader.FileAlignment;
    return l;
}

IMAGE_DATA_DIRECTORY directory(const ImageFile& image, const Layout& l, uint32_t index) {
    unsigned char bytes[sizeof(IMAGE_DATA_DIRECTORY)];
    image.read_at(l.directories + uint64_t{index} * sizeof bytes, bytes, sizeof bytes);
    return {u32_at(bytes), u32_at(bytes + 4)};
}

// As pefile's get_rich_header_hash(): the MD5 of the header decoded with the key that follows
// "Rich", from "DanS" up to "Rich". The first "Rich" after the stub decides, as it does for
// pefile; the check of the start is against the three key words there.
std::string rich_header_hash(const ImageFile& image, const Layout& l, uint64_t file_size) {
    const uint64_t end = std::min({l.e_lfanew, file_size, uint64_t{kRichStart} + kRichMaxBytes});
    if (end < uint64_t{kRichStart} + 24) return "";
    std::vector<unsigned char> bytes(static_cast<std::size_t>(end - kRichStart));
    image.read_at(kRichStart, bytes.data(), bytes.size());
    static constexpr unsigned char kRich[] = {'R', 'i', 'c', 'h'};
    const auto found = std::search(bytes.begin(), bytes.end(), std::begin(kRich), std::end(kRich));
    const auto at = static_cast<std::size_t>(found - bytes.begin());
    // The key must follow within the stub too, and the words up to "Rich" be whole.
    if (found == bytes.end() || at % 4 != 0 || at < 16 || at + 8 > bytes.size()) return "";
    const unsigned char* w = bytes.data();
    const uint32_t pad = u32_at(w + 4);
    if ((u32_at(w) ^ pad) != kDanS || u32_at(w + 8) != pad || u32_at(w + 12) != pad) return "";
    const uint32_t key = u32_at(w + at + 4);
    for (std::size_t i = 0; i < at; i += 4) {
        const uint32_t clear = u32_at(w + i) ^ key;
        for (std::size_t b = 0; b < 4; ++b)
            bytes[i + b] = static_cast<unsigned char>(clear >> (8 * b));
    }
    Md5 md5;
    md5.update(chars(bytes.data(), at));
    return hex(md5.finish());
}

// The first CodeView entry of the debug directory whose data start with "RSDS". A directory or
// a record that the file does not hold, or a record without its path's NUL, gives none.
void read_debug_entry(const ImageFile& image, const Layout& l, const SectionTable& table,
                      uint64_t file_size, Pivots& p) {
    const IMAGE_DATA_DIRECTORY debug = directory(image, l, kDirectoryDebug);
    if (debug.VirtualAddress == 0 || debug.Size == 0) return;
    const uint64_t offset = rva_to_offset(debug.VirtualAddress, table);
    if (offset == 0 || offset + debug.Size > file_size) return;
    const uint32_t entries = std::min(debug.Size / kDebugEntrySize, kMaxDebugEntries);
    for (uint32_t i = 0; i < entries; ++i) {
        unsigned char entry[kDebugEntrySize];
        image.read_at(offset + uint64_t{i} * kDebugEntrySize, entry, sizeof entry);
        const uint32_t type = u32_at(entry + 12);
        const uint32_t size = u32_at(entry + 16);
        const uint32_t pointer = u32_at(entry + 24);  // PointerToRawData: the file's copy
        unsigned char signature[4];
        if (type != kDebugTypeCodeView || size < sizeof signature ||
            uint64_t{pointer} + sizeof signature > file_size) {
            continue;
        }
        image.read_at(pointer, signature, sizeof signature);
        if (std::memcmp(signature, "RSDS", 4) != 0) continue;
        if (size <= kRsdsHeader || uint64_t{pointer} + size > file_size) return;
        std::vector<unsigned char> record(std::min<std::size_t>(size, kRsdsHeader + kMaxPdbPath));
        image.read_at(pointer, record.data(), record.size());
        const unsigned char* path = record.data() + kRsdsHeader;
        const auto* nul =
            static_cast<const unsigned char*>(std::memchr(path, 0, record.size() - kRsdsHeader));
        if (nul == nullptr) return;
        const unsigned char* g = record.data() + 4;
        // The GUID as the registry writes it, in lower case as VirusTotal and Python's uuid do:
        // Data1, Data2 and Data3 little-endian numbers, Data4 its bytes in order.
        char guid[37];
        std::snprintf(guid,
                      sizeof guid,
                      "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                      static_cast<unsigned>(u32_at(g)),
                      static_cast<unsigned>(u16_at(g + 4)),
                      static_cast<unsigned>(u16_at(g + 6)),
                      g[8],
                      g[9],
                      g[10],
                      g[11],
                      g[12],
                      g[13],
                      g[14],
                      g[15]);
        p.debug_guid = guid;
        p.debug_age = u32_at(record.data() + 20);
        p.has_debug_age = true;
        p.debug_path.assign(reinterpret_cast<const char*>(path),
                            static_cast<std::size_t>(nul - path));
        return;
    }
}

// The bytes after the last section's raw data: the end furthest into the file of the sections
// whose raw data the file holds whole.
void find_overlay(const std::vector<IMAGE_SECTION_HEADER>& sections, uint64_t file_size,
                  Pivots& p) {
    uint64_t end = 0;
    bool any = false;
    for (const IMAGE_SECTION_HEADER& s : sections) {
        const uint64_t last = uint64_t{s.PointerToRawData} + s.SizeOfRawData;
        if (s.SizeOfRawData == 0 || last > file_size) continue;
        end = std::max(end, last);
        any = true;
    }
    if (!any || end >= file_size) return;
    p.has_overlay = true;
    p.overlay_offset = end;
    p.overlay_size = file_size - end;
}

// The ranges of the file that Authenticode hashes: all but the CheckSum, the certificate table's
// directory entry, and the certificate table, which must lie whole in the file after the
// section table. As osslsigncode, nothing after the table is hashed; an unsigned image is hashed
// to its end, without the padding to 8 bytes that a signer would add.
struct Span {
    uint64_t begin = 0, end = 0;
};

bool authenticode_spans(const ImageFile& image, const Layout& l, uint64_t file_size,
                        std::array<Span, 3>& spans) {
    const uint64_t entry = l.directories + uint64_t{kDirectoryCertificates} * 8;
    if (entry + 8 > file_size) return false;
    const IMAGE_DATA_DIRECTORY table = directory(image, l, kDirectoryCertificates);
    uint64_t end = file_size;
    if (table.Size != 0) {
        const uint64_t headers_end = l.section_table + uint64_t{l.number_of_sections} * 40;
        const uint64_t last = uint64_t{table.VirtualAddress} + table.Size;  // a file offset
        if (table.VirtualAddress < headers_end || last > file_size) return false;
        end = table.VirtualAddress;
    }
    spans = {Span{0, l.checksum}, Span{l.checksum + 4, entry}, Span{entry + 8, end}};
    return true;
}

// One section's raw data, as pefile reads it for get_hash_md5() and get_entropy(): from
// PointerToRawData, rounded down to 512 when FileAlignment is at least 512, SizeOfRawData bytes.
// The file holds it whole or the section gets no digest (pefile would hash what is left).
struct Range {
    uint64_t begin = 0, end = 0;
    bool admitted = false;  // within the budget
    bool done = false;
    uint32_t open = kClosed;  // its index in `open` while the pass is inside it
    std::string md5;
    double entropy = 0;
    static constexpr uint32_t kClosed = std::numeric_limits<uint32_t>::max();
};

// What a section holds while the pass is inside its range: its MD5 so far, and the byte
// counts of the whole file where it began (mod 2^32: a range is shorter than 4 GB, so the
// difference at its end is exact).
struct OpenRange {
    uint32_t range = 0;
    Md5 md5;
    std::array<uint32_t, 256> start_counts{};
};

class SectionSweep {
public:
    explicit SectionSweep(std::vector<Range> ranges) : ranges_(std::move(ranges)) {
        for (uint32_t i = 0; i < ranges_.size(); ++i) {
            if (ranges_[i].admitted) by_begin_.push_back(i);
        }
        by_end_ = by_begin_;
        std::sort(by_begin_.begin(), by_begin_.end(), [&](uint32_t a, uint32_t b) {
            return std::pair(ranges_[a].begin, a) < std::pair(ranges_[b].begin, b);
        });
        std::sort(by_end_.begin(), by_end_.end(), [&](uint32_t a, uint32_t b) {
            return std::pair(ranges_[a].end, a) < std::pair(ranges_[b].end, b);
        });
    }

    // The piece of the file [at, at + size): counts its bytes into `counts`, stopping at each
    // range's start and end, and feeds each range that holds part of it that part.
    void feed(uint64_t at, const unsigned char* piece, std::size_t size, uint64_t* counts) {
        const uint64_t stop = at + size;
        uint64_t here = at;
        for (;;) {
            uint64_t next = stop;
            if (begin_ < by_begin_.size()) next = std::min(next, ranges_[by_begin_[begin_]].begin);
            if (end_ < by_end_.size()) next = std::min(next, ranges_[by_end_[end_]].end);
            count_bytes(counts, piece + (here - at), static_cast<std::size_t>(next - here));
            here = next;
            for (; end_ < by_end_.size() && ranges_[by_end_[end_]].end == here; ++end_) {
                close(by_end_[end_], at, piece, counts);
            }
            for (; begin_ < by_begin_.size() && ranges_[by_begin_[begin_]].begin == here;
                 ++begin_) {
                start(by_begin_[begin_], counts);
            }
            if (here == stop) break;
        }
        for (const std::unique_ptr<OpenRange>& o : open_) {
            const uint64_t from = std::max(ranges_[o->range].begin, at);
            o->md5.update(chars(piece + (from - at), static_cast<std::size_t>(stop - from)));
        }
    }

    const std::vector<Range>& ranges() const { return ranges_; }

private:
    void start(uint32_t index, const uint64_t* counts) {
        if (open_.size() >= kMaxOpenSections) return;  // left without a digest
        std::unique_ptr<OpenRange> o;
        if (!spare_.empty()) {
            o = std::move(spare_.back());
            spare_.pop_back();
        } else {
            o = std::make_unique<OpenRange>();
        }
        o->range = index;
        for (std::size_t v = 0; v < 256; ++v) o->start_counts[v] = static_cast<uint32_t>(counts[v]);
        ranges_[index].open = static_cast<uint32_t>(open_.size());
        open_.push_back(std::move(o));
    }

    void close(uint32_t index, uint64_t at, const unsigned char* piece, const uint64_t* counts) {
        Range& r = ranges_[index];
        if (r.open == Range::kClosed) return;
        std::unique_ptr<OpenRange> o = std::move(open_[r.open]);
        if (r.open + 1 != open_.size()) {
            open_[r.open] = std::move(open_.back());
            ranges_[open_[r.open]->range].open = r.open;
        }
        open_.pop_back();
        r.open = Range::kClosed;
        const uint64_t from = std::max(r.begin, at);
        o->md5.update(chars(piece + (from - at), static_cast<std::size_t>(r.end - from)));
        r.md5 = hex(o->md5.finish());
        uint32_t range_counts[256];
        for (std::size_t v = 0; v < 256; ++v) {
            range_counts[v] = static_cast<uint32_t>(counts[v]) - o->start_counts[v];
        }
        r.entropy = entropy_of(range_counts, r.end - r.begin);
        r.done = true;
        spare_.push_back(std::move(o));
    }

    std::vector<Range> ranges_;
    std::vector<uint32_t> by_begin_, by_end_;
    std::size_t begin_ = 0, end_ = 0;  // the next start and end to meet
    std::vector<std::unique_ptr<OpenRange>> open_;
    std::vector<std::unique_ptr<OpenRange>> spare_;
};

// The distinct ranges of the sections' raw data that the file holds whole, each section's
// index into them in `of_section` (kEmpty: no raw data, kNone: none to be had).
constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kNone = kEmpty - 1;

struct SectionRow {
    uint32_t raw_size = 0, raw_pointer = 0;
};

std::vector<Range> section_ranges(const std::vector<SectionRow>& rows, uint32_t file_alignment,
                                  uint64_t file_size, std::vector<uint32_t>& of_section) {
    struct Key {
        uint64_t begin, end;
        uint32_t section;
    };
    std::vector<Key> keys;
    of_section.assign(rows.size(), kNone);
    for (uint32_t i = 0; i < rows.size(); ++i) {
        const SectionRow& s = rows[i];
        if (s.raw_size == 0) {
            of_section[i] = kEmpty;
            continue;
        }
        const uint64_t begin =
            file_alignment >= 0x200 ? s.raw_pointer & ~uint64_t{0x1FF} : s.raw_pointer;
        if (begin + s.raw_size <= file_size) keys.push_back({begin, begin + s.raw_size, i});
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        return std::tie(a.begin, a.end, a.section) < std::tie(b.begin, b.end, b.section);
    });
    std::vector<Range> ranges;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (k == 0 || keys[k].begin != keys[k - 1].begin || keys[k].end != keys[k - 1].end) {
            Range r;
            r.begin = keys[k].begin;
            r.end = keys[k].end;
            ranges.push_back(r);
        }
        of_section[keys[k].section] = static_cast<uint32_t>(ranges.size() - 1);
    }
    // The budget goes to the sections in the order of the table.
    uint64_t budget = 4 * file_size + kSectionSlack;
    for (uint32_t& index : of_section) {
        if (index == kEmpty || index == kNone) continue;
        Range& r = ranges[index];
        if (!r.admitted) {
            if (r.end - r.begin > budget) {
                index = kNone;
                continue;
            }
            budget -= r.end - r.begin;
            r.admitted = true;
        }
    }
    return ranges;
}

}  // namespace

uint64_t read_pieces(const ImageFile& image, uint64_t file_size,
                     const std::function<void(uint64_t, const unsigned char*, std::size_t)>& feed) {
    const auto piece_size = static_cast<std::size_t>(std::min<uint64_t>(kPiece, file_size));
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(piece_size);
    uint64_t at = 0;
    while (at < file_size) {
        // No more than the file has: a read clears what it does not fill.
        const auto want = static_cast<std::size_t>(
            image.available(at, std::min<uint64_t>(piece_size, file_size - at)));
        const std::size_t got = want == 0 ? 0 : image.read_at(at, buffer.get(), want);
        if (got == 0) break;
        feed(at, buffer.get(), got);
        at += got;
    }
    return at;
}

std::string image_sha256(const ImageFile& image) {
    Sha256 hash;
    read_pieces(
        image,
        image.available(0, std::numeric_limits<uint64_t>::max()),
        [&](uint64_t, const unsigned char* piece, std::size_t got) { hash.update(piece, got); });
    return hex(hash.finish());
}

Pivots compute_pivots(const ImageFile& image, std::string_view facts) {
    Pivots p;
    const uint64_t file_size = image.available(0, std::numeric_limits<uint64_t>::max());

    bool headers = false;
    std::vector<SectionRow> rows;
    FactsReader reader(facts);
    for (FactRecord record; reader.next(record);) {
        if (record.tag == 'H') headers = true;
        if (record.tag == 'S') rows.push_back({record.values[2], record.values[3]});
    }
    if (!headers) rows.clear();

    // The headers as the report read them; the tables the pivots need, read apart and bounded.
    IMAGE_DOS_HEADER dos{};
    IMAGE_NT_HEADERS32 nt{};
    Layout layout;
    std::array<Span, 3> kept{};
    bool authenticode = false;
    if (headers && read_dos_header(image, dos)) {
        read_nt_headers(image, nt, dos.e_lfanew);
        layout = layout_of(dos, nt);
        std::vector<IMAGE_SECTION_HEADER> table_headers(layout.number_of_sections);
        read_section_table(image, table_headers, layout.section_table);
        const SectionTable table(table_headers);
        p.rich_header_hash = rich_header_hash(image, layout, file_size);
        read_debug_entry(image, layout, table, file_size, p);
        find_overlay(table_headers, file_size, p);
        authenticode = authenticode_spans(image, layout, file_size, kept);
    }

    std::vector<uint32_t> of_section;
    SectionSweep sweep(section_ranges(rows, layout.file_alignment, file_size, of_section));

    Md5 md5;
    Sha1 sha1;
    Sha256 sha256, authentihash;
    Ssdeep ssdeep;
    Tlsh tlsh;
    uint64_t counts[256] = {};
    const uint64_t at = read_pieces(
        image, file_size, [&](uint64_t from, const unsigned char* piece, std::size_t got) {
            const uint64_t stop = from + got;
            md5.update(chars(piece, got));
            sha1.update(piece, got);
            sha256.update(piece, got);
            ssdeep.update(piece, got);
            tlsh.update(piece, got);
            if (authenticode) {
                for (const Span& s : kept) {
                    const uint64_t begin = std::max(s.begin, from), end = std::min(s.end, stop);
                    if (begin < end) {
                        authentihash.update(piece + (begin - from),
                                            static_cast<std::size_t>(end - begin));
                    }
                }
            }
            sweep.feed(from, piece, got, counts);
        });

    p.md5 = hex(md5.finish());
    p.sha1 = hex(sha1.finish());
    p.sha256 = hex(sha256.finish());
    p.ssdeep = ssdeep.finish();
    p.tlsh = tlsh.finish();
    p.entropy = entropy_of(counts, at);
    const bool whole = at == file_size;  // else the file shrank under the pass
    if (authenticode && whole) p.authentihash = hex(authentihash.finish());
    if (!whole) {
        p.has_overlay = false;
        p.overlay_offset = p.overlay_size = 0;
    }

    const std::string empty_md5 = hex(Md5().finish());
    p.sections.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SectionPivots& s = p.sections[i];
        if (of_section[i] == kEmpty) {
            s.has = true;
            s.md5 = empty_md5;
        } else if (of_section[i] != kNone && sweep.ranges()[of_section[i]].done) {
            const Range& r = sweep.ranges()[of_section[i]];
            s.has = true;
            s.md5 = r.md5;
            s.entropy = r.entropy;
        }
    }
    return p;
}

}  // namespace vorn::batch
