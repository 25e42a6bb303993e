/*
 * Turns jobs and results into tagged byte records appended to a string, and reads them back from a
 * descriptor through one buffer. A record starts with a one-letter tag; its fields follow without
 * names or padding, so the put functions and the Reader methods must keep the same order and
 * widths. Numbers are little-endian, and texts carry a 32-bit length first. A Reader method that
 * returns false may have consumed part of a record, which leaves no known place to go on from.
 */
#include "batch/codec.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include "batch/sys.hpp"
#include "report/facts.hpp"

namespace vorn::batch::codec {
namespace {

constexpr std::size_t kBuffer = 1 << 16;

// Little-endian whatever the host, in one append.
void put32(std::string& out, uint32_t value) {
    char bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    out.append(bytes, 4);
}
void put64(std::string& out, uint64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    out.append(bytes, 8);
}
void put_double(std::string& out, double value) { put64(out, std::bit_cast<uint64_t>(value)); }
// The texts of the pivots, in the order of the record; `P` is Pivots or const Pivots.
template <typename P>
auto pivot_texts(P& p) {
    // Both put_result() and Reader::pivots() loop over this array, so the order of these texts is
    // set in this one place. The pointers are to const strings when writing and to mutable ones
    // when reading.
    return std::array{&p.md5,
                      &p.sha1,
                      &p.authentihash,
                      &p.ssdeep,
                      &p.tlsh,
                      &p.rich_header_hash,
                      &p.debug_path,
                      &p.debug_guid};
}
// Starts from the last byte, the most significant: the bytes 34 12 00 00 give 0x1234. More than 8
// bytes would not fit the value.
uint64_t get(const unsigned char* p, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

}  // namespace

Result no_report(std::string why, int error) {
    Result result;
    result.message = std::move(why);
    result.error = error;
    return result;
}

// Length and bytes are cut at the same kMaxText, so an overlong text arrives shortened but the
// reader still finds the next field.
void put_text(std::string& out, std::string_view text) {
    put32(out, static_cast<uint32_t>(std::min<std::size_t>(text.size(), kMaxText)));
    out.append(text.substr(0, kMaxText));
}

void put_job(std::string& out, std::string_view image, std::string_view report) {
    out += 'J';
    put_text(out, image);
    put_text(out, report);
}

namespace {

// The six numbers are written even when the identity is not known, which keeps the record at a
// fixed 49 bytes: one flag and six times eight.
void put_identity(std::string& out, const Identity& id) {
    out += id.known ? '\1' : '\0';
    put64(out, id.size);
    put64(out, static_cast<uint64_t>(id.mtime_sec));
    put64(out, static_cast<uint64_t>(id.mtime_nsec));
    put64(out, static_cast<uint64_t>(id.ctime_sec));
    put64(out, static_cast<uint64_t>(id.ctime_nsec));
    put64(out, id.inode);
}

}  // namespace

void put_publish_job(std::string& out, std::string_view image, const Expect& expect) {
    out += 'P';
    put_text(out, image);
    // Bit 0 says that an identity and a report size follow, bit 1 is other_form; both set give 3.
    // Without bit 0 the record ends here, and Reader::job() stops at the same place.
    out += static_cast<char>((expect.known ? 1 : 0) | (expect.other_form ? 2 : 0));
    if (!expect.known) return;
    put_identity(out, expect.identity);
    put64(out, expect.report_size);
}

void put_result(std::string& out, const Result& result) {
    // A left result keeps nothing but whether it was an image. This test comes before the switch
    // because the tag replaces the one the kind would choose.
    if (result.left) {
        out += 'Q';
        out += result.kind == Kind::image ? '\1' : '\0';
        return;
    }
    switch (result.kind) {
        case Kind::not_image: out += 'S'; return;
        case Kind::link: out += 'L'; return;
        case Kind::kept: out += 'K'; return;
        case Kind::unreadable:
            out += 'U';
            put32(out, static_cast<uint32_t>(result.error));
            put_identity(out, result.identity);
            return;
        case Kind::image: break;
    }
    // R and N share the message and identity further down; an N record ends after them, while an R
    // record goes on with hashes, facts and pivots.
    if (result.made) {
        out += 'R';
        put32(out, static_cast<uint32_t>(result.code));
        put64(out, result.size);
        put64(out, result.compressed);
    } else {
        out += 'N';
        put32(out, static_cast<uint32_t>(result.error));
    }
    put_text(out, result.message);
    put_identity(out, result.identity);
    if (!result.made) return;
    // Reader::result() and Reader::pivots() accept less than kMaxText for these texts, for example
    // 64 bytes here, and refuse the whole record when one is longer.
    put_text(out, result.sha256);
    put_text(out, result.imphash);
    put_text(out, result.facts);
    const Pivots& p = result.pivots;
    for (const std::string* text : pivot_texts(p)) {
        put_text(out, *text);
    }
    out += static_cast<char>((p.has_debug_age ? 1 : 0) | (p.has_overlay ? 2 : 0));
    put32(out, p.debug_age);
    put64(out, p.overlay_offset);
    put64(out, p.overlay_size);
    put_double(out, p.entropy);
    // The reader refuses a count above 65535, and with it the whole result.
    put32(out, static_cast<uint32_t>(p.sections.size()));
    for (const SectionPivots& s : p.sections) {
        out += s.has ? '\1' : '\0';
        put_text(out, s.md5);
        put_double(out, s.entropy);
    }
}

// Z and A stand alone without fields. Reader::job() and Reader::result() return false on them, so
// a caller has to look with peek() first.
void put_stop(std::string& out) { out += 'Z'; }
void put_working(std::string& out) { out += 'A'; }

Reader::Reader(int fd) : fd_(fd), buffer_(new char[kBuffer]) {}

// Delivers exactly `size` bytes, over as many refills as it takes, or returns false. error_ then
// tells the two cases apart: 0 for the end of the input, a positive errno for a failed read.
bool Reader::read(void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        if (pos_ == end_) {
            const ssize_t n = sys::read_some(fd_, buffer_.get(), kBuffer);
            if (n <= 0) {
                error_ = n < 0 ? static_cast<int>(-n) : 0;
                return false;
            }
            pos_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const std::size_t take = std::min(size, end_ - pos_);
        std::memcpy(p, buffer_.get() + pos_, take);
        pos_ += take;
        p += take;
        size -= take;
    }
    return true;
}

bool Reader::u8(unsigned char& value) { return read(&value, 1); }

// Returns the next byte as 0 to 255 without consuming it, or -1 at the end or on an error.
// Stepping back is possible because read() refills only an empty buffer and then moves pos_ past
// the byte.
int Reader::peek() {
    unsigned char tag = 0;
    if (!read(&tag, 1)) return -1;
    --pos_;  // the byte just read is still in the buffer
    return tag;
}

bool Reader::u32(uint32_t& value) {
    unsigned char b[4];
    if (!read(b, 4)) return false;
    value = static_cast<uint32_t>(get(b, 4));
    return true;
}

bool Reader::f64(double& value) {
    uint64_t bits = 0;
    if (!u64(bits)) return false;
    value = std::bit_cast<double>(bits);
    return true;
}

bool Reader::u64(uint64_t& value) {
    unsigned char b[8];
    if (!read(b, 8)) return false;
    value = get(b, 8);
    return true;
}

// The length is checked before the resize, so a damaged one cannot ask for a huge allocation.
bool Reader::text(std::string& value, uint32_t limit) {
    uint32_t n = 0;
    if (!u32(n) || n > limit) return false;
    value.resize(n);
    return read(value.data(), n);
}

// Takes `size` bytes off the stream even when they cannot be written: with a negative `out` or an
// error already in out_error they are read and dropped, so the next record is still found. False
// means that the input ended or failed; a failed write shows only in out_error.
bool Reader::copy(int out, uint64_t size, int& out_error) {
    // What is buffered first; then, from a file to a file, the kernel copies the rest without
    // bringing it through this process (a report is megabytes of text).
    if (out >= 0 && out_error == 0 && size > end_ - pos_) {
        // The buffered bytes must go first, since the file offset of fd_ already lies past them.
        // Of 100000 bytes with 4000 buffered, 4000 are written here and 96000 are left for the
        // kernel.
        const std::size_t buffered = end_ - pos_;
        out_error = sys::write_all(out, buffer_.get() + pos_, buffered);
        pos_ = end_;
        size -= buffered;
#ifdef __linux__
        while (size > 0 && out_error == 0) {
            // The null offsets make the call use and advance the descriptors' own positions, so
            // the loop below can carry on after a partial copy.
            const ssize_t n =
                copy_file_range(fd_, nullptr, out, nullptr, static_cast<std::size_t>(size), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // a pipe, another file system, the end: read below
            size -= static_cast<uint64_t>(n);
        }
#endif
    }
    char piece[1 << 16];
    while (size > 0) {
        const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(size, sizeof piece));
        if (!read(piece, take)) return false;
        if (out >= 0 && out_error == 0) out_error = sys::write_all(out, piece, take);
        size -= take;
    }
    return true;
}

// `id` is assigned only after all the fields were read, so a cut record leaves it as it was.
bool Reader::identity(Identity& id) {
    unsigned char known = 0;
    uint64_t v[6];
    if (!u8(known)) return false;
    for (uint64_t& x : v) {
        if (!u64(x)) return false;
    }
    id.known = known == 1;
    id.size = v[0];
    id.mtime_sec = static_cast<int64_t>(v[1]);
    id.mtime_nsec = static_cast<int64_t>(v[2]);
    id.ctime_sec = static_cast<int64_t>(v[3]);
    id.ctime_nsec = static_cast<int64_t>(v[4]);
    id.inode = v[5];
    return true;
}

// Report and expectation are reset first, so variables reused from one job to the next carry
// nothing over. `publish` is set before the tag is checked and means something only when true is
// returned.
bool Reader::job(bool& publish, std::string& image, std::string& report, Expect& expect) {
    unsigned char tag = 0;
    if (!u8(tag)) return false;
    publish = tag == 'P';
    report.clear();
    expect = Expect{};
    if (!publish) return tag == 'J' && text(image) && text(report);
    unsigned char flags = 0;
    if (!text(image) || !u8(flags)) return false;
    expect.known = (flags & 1) != 0;
    expect.other_form = (flags & 2) != 0;
    return !expect.known || (identity(expect.identity) && u64(expect.report_size));
}

bool Reader::result(Result& result) {
    unsigned char tag = 0;
    if (!u8(tag)) return false;
    result = Result{};
    if (tag == 'R') {
        uint32_t code = 0;
        if (!u32(code) || !u64(result.size) || !u64(result.compressed)) return false;
        result.made = true;
        // The code travels as its 32-bit pattern: -1 is sent as 0xffffffff and becomes -1 again
        // here.
        result.code = static_cast<int>(code);
    } else if (tag == 'N') {
        uint32_t error = 0;
        if (!u32(error)) return false;
        result.error = static_cast<int>(error);
    } else if (tag == 'Q') {
        unsigned char image = 0;
        result.left = true;
        if (!u8(image)) return false;
        result.kind = image == 1 ? Kind::image : Kind::not_image;
        return true;
    } else if (tag == 'S' || tag == 'L' || tag == 'K') {
        result.kind = tag == 'S' ? Kind::not_image : tag == 'L' ? Kind::link : Kind::kept;
        return true;
    } else if (tag == 'U') {
        uint32_t error = 0;
        result.kind = Kind::unreadable;
        if (!u32(error)) return false;
        result.error = static_cast<int>(error);
        return identity(result.identity);
    } else {
        return false;
    }
    if (!text(result.message) || !identity(result.identity)) return false;
    if (!result.made) return true;
    if (!text(result.sha256, 64) || !text(result.imphash, 32)) return false;
    if (!text(result.facts, static_cast<uint32_t>(ReportFacts::kMaxBytes))) return false;
    return pivots(result.pivots);
}

// Mirrors the tail of put_result(). The section count is bounded before the resize, so a damaged
// count costs at most 65535 entries.
bool Reader::pivots(Pivots& p) {
    for (std::string* value : pivot_texts(p)) {
        if (!text(*value, 1024)) return false;
    }
    unsigned char flags = 0;
    uint32_t sections = 0;
    if (!u8(flags) || !u32(p.debug_age) || !u64(p.overlay_offset) || !u64(p.overlay_size) ||
        !f64(p.entropy) || !u32(sections) || sections > 65535) {
        return false;
    }
    p.has_debug_age = (flags & 1) != 0;
    p.has_overlay = (flags & 2) != 0;
    p.sections.resize(sections);
    for (SectionPivots& s : p.sections) {
        unsigned char has = 0;
        if (!u8(has) || !text(s.md5, 32) || !f64(s.entropy)) return false;
        s.has = has == 1;
    }
    return true;
}

}  // namespace vorn::batch::codec
