// The pivots of built images: each section's raw data as pefile reads them, in one pass over an
// image of more than one piece; the tables (rich header, debug directory, certificate table)
// whole and hostile, a hostile one leaving its facts out and nothing else; and the Authenticode
// hash against the ranges it keeps, and against osslsigncode where it is installed.
#include <stdio.h>
#include <stdlib.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_output.hpp"

#include "batch/digest.hpp"
#include "batch/pivots.hpp"
#include "driver/run.hpp"
#include "output/output.hpp"
#include "report/facts.hpp"
#include "support/image_builder.hpp"

namespace vorn::batch {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::ImageBuilder;

// The report's facts of `image`, then its pivots.
Pivots pivots_of(const ImageFile& image) {
    StringSink out_text, err_text;
    ReportFacts facts;
    {
        Output out(out_text), err(err_text);
        run_image(image, out, err, &facts);
    }
    return compute_pivots(image, facts.bytes());
}

Pivots pivots_of(const Bytes& file) { return pivots_of(*ImageFile::from_memory(file)); }

std::string md5_of(const uint8_t* data, std::size_t size) {
    Md5 md5;
    md5.update({reinterpret_cast<const char*>(data), size});
    return hex(md5.finish());
}

double entropy_of(const uint8_t* data, std::size_t size) {
    uint64_t counts[256] = {};
    for (std::size_t i = 0; i < size; ++i) ++counts[data[i]];
    double entropy = 0;
    for (const uint64_t n : counts) {
        if (n == 0) continue;
        const double p = static_cast<double>(n) / static_cast<double>(size);
        entropy -= p * std::log2(p);
    }
    return entropy;
}

// The same bytes on every run: runs of one value, all 256 values, noise, in turn.
void fill(Bytes& file, std::size_t from) {
    uint64_t seed = 7;
    for (std::size_t i = from; i < file.size(); ++i) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        const std::size_t block = (i >> 12) % 3;
        file[i] = block == 0   ? uint8_t{0}
                  : block == 1 ? static_cast<uint8_t>(i)
                               : static_cast<uint8_t>(seed >> 56);
    }
}

IMAGE_SECTION_HEADER section(uint32_t pointer, uint32_t size) {
    IMAGE_SECTION_HEADER s{};
    s.Misc.VirtualSize = size;
    s.VirtualAddress = 0x1000;
    s.SizeOfRawData = size;
    s.PointerToRawData = pointer;
    s.Characteristics = 0x60000020;
    return s;
}

TEST(Pivots, SectionsAsPefileReadsThem) {
    // Out of order, overlapping, sharing a range, across the pass's 1 MiB pieces. pefile takes
    // PointerToRawData down to a multiple of 512 when FileAlignment is 512 or more, and
    // SizeOfRawData bytes whatever VirtualSize says; a range that the file does not hold whole
    // gets no digest (pefile would hash the part it has).
    constexpr uint32_t kEnd = 0x101000;           // the furthest raw data
    constexpr uint32_t kFileSize = kEnd + 0x345;  // and an overlay after it
    constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
    struct Row {
        uint32_t pointer, size;
        uint32_t hashed_from;  // kNone: no digest
    } const rows[] = {
        {0x400, 0x1000, 0x400},
        {0xFFE00, 0x300, 0xFFE00},  // across the first piece's end
        {0x600, 0x800, 0x600},      // inside the first
        {0x401, 0x300, 0x400},      // rounded down
        {0x400, 0x1000, 0x400},     // the range of the first again
        {0x1000, 0x100000, 0x1000},
        {0, 0, 0},                          // no raw data: the MD5 of nothing
        {kFileSize - 0x100, 0x200, kNone},  // past the end of the file
        {0x7FFFFE00, 0x10, kNone},          // far beyond it
        {0x5FF, 0x1, 0x400},
    };
    ImageBuilder builder;
    for (const Row& r : rows) builder.sections.push_back(section(r.pointer, r.size));
    Bytes file = builder.build();
    const std::size_t headers = file.size();
    file.resize(kFileSize);
    fill(file, headers);

    const Pivots p = pivots_of(file);
    ASSERT_EQ(p.sections.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE("section " + std::to_string(i + 1));
        const Row& r = rows[i];
        if (r.hashed_from == kNone) {
            EXPECT_FALSE(p.sections[i].has);
            continue;
        }
        ASSERT_TRUE(p.sections[i].has);
        EXPECT_EQ(p.sections[i].md5, md5_of(file.data() + r.hashed_from, r.size));
        EXPECT_DOUBLE_EQ(p.sections[i].entropy, entropy_of(file.data() + r.hashed_from, r.size));
    }
    EXPECT_DOUBLE_EQ(p.entropy, entropy_of(file.data(), file.size()));
    EXPECT_EQ(p.md5, md5_of(file.data(), file.size()));
    Sha1 sha1;
    sha1.update(file.data(), file.size());
    EXPECT_EQ(p.sha1, hex(sha1.finish()));
    EXPECT_TRUE(p.has_overlay);
    EXPECT_EQ(p.overlay_offset, kEnd);
    EXPECT_EQ(p.overlay_size, kFileSize - kEnd);
}

TEST(Pivots, NoSectionsWithoutTheHeaders) {
    Bytes file(5000, 0x41);  // no MZ: the report stops before the PE signature
    const Pivots p = pivots_of(file);
    EXPECT_TRUE(p.sections.empty());
    EXPECT_EQ(p.md5, md5_of(file.data(), file.size()));
    EXPECT_DOUBLE_EQ(p.entropy, 0);
    EXPECT_EQ(p.authentihash, "");
    EXPECT_FALSE(p.has_overlay);
}

// An image with a rich header in its DOS stub, a CodeView entry in .rdata and a certificate
// table at its end, each of which a case may break.
constexpr uint32_t kRichKey = 0x9E3779B9;
constexpr uint32_t kDebugRva = 0x2000;
constexpr uint32_t kRdata = 0x600;  // .rdata's raw data, 0x400 bytes
constexpr uint32_t kCertificates = 0xA00;
const uint8_t kGuid[16] = {
    0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

struct Tables {
    bool rich_end = true;                 // "Rich" and the key after the entries
    uint32_t debug_size = 28;             // the directory's Size
    uint32_t debug_data = kRdata + 0x40;  // the entry's PointerToRawData
    uint32_t debug_data_size = 39;        // its SizeOfData: the record, path and NUL
    uint32_t certificate_offset = kCertificates;
    uint32_t certificate_size = 0x40;
};

// The rich header's words in the clear: "DanS", three zeros, (id, count) pairs.
std::vector<uint32_t> rich_words() { return {0x536E6144, 0, 0, 0, 0x0001005D, 3, 0x00E07809, 12}; }

Bytes tables_image(const Tables& t) {
    ImageBuilder builder;
    builder.dos.e_lfanew = 0x100;
    Bytes rich;
    for (const uint32_t w : rich_words()) test::put_u32(rich, rich.size(), w ^ kRichKey);
    if (t.rich_end) {
        test::put_bytes(rich, rich.size(), {'R', 'i', 'c', 'h'});
        test::put_u32(rich, rich.size(), kRichKey);
    }
    builder.place(0x80, rich);

    Bytes rdata(0x400, 0);
    Bytes record;
    test::put_bytes(record, 0, {'R', 'S', 'D', 'S'});
    test::put_bytes(record, 4, Bytes(std::begin(kGuid), std::end(kGuid)));
    test::put_u32(record, record.size(), 7);
    test::put_string(record, record.size(), "C:\\src\\app.pdb");
    IMAGE_DATA_DIRECTORY& debug = builder.optional().DataDirectory[6];
    debug = {kDebugRva, t.debug_size};
    test::put_u32(rdata, 12, 2);  // IMAGE_DEBUG_TYPE_CODEVIEW
    test::put_u32(rdata, 16, t.debug_data_size);
    test::put_u32(rdata, 20, kDebugRva + 0x40);
    test::put_u32(rdata, 24, t.debug_data);
    test::put_bytes(rdata, 0x40, record);
    builder.add_section(".text", 0x1000, 0x400, Bytes(0x200, 0xC3));
    builder.add_section(".rdata", kDebugRva, kRdata, rdata);
    builder.optional().CheckSum = 0x12345678;
    builder.optional().DataDirectory[4] = {t.certificate_offset, t.certificate_size};
    Bytes file = builder.build();
    file.resize(kCertificates + 0x40, 0x5A);  // the certificate table's bytes
    return file;
}

TEST(Pivots, TablesWholeOrHostile) {
    struct Case {
        const char* what;
        Tables tables;
        bool rich, debug, authentihash;
    } const cases[] = {
        {"every table whole", {}, true, true, true},
        {"a rich header without its end", {.rich_end = false}, false, true, true},
        {"a debug entry outside the file", {.debug_data = 0x100000}, true, false, true},
        {"a debug path without its NUL", {.debug_data_size = 38}, true, false, true},
        {"a debug directory of a huge Size", {.debug_size = 0xFFFFFFF0}, true, false, true},
        {"a certificate table larger than the file",
         {.certificate_size = 0x7FFFFFF0},
         true,
         true,
         false},
        {"a certificate table past the end",
         {.certificate_offset = kCertificates + 0x48, .certificate_size = 8},
         true,
         true,
         false},
        {"a certificate table over the headers", {.certificate_offset = 0x100}, true, true, false},
    };
    Md5 rich;
    for (const uint32_t w : rich_words()) {
        const char bytes[4] = {static_cast<char>(w),
                               static_cast<char>(w >> 8),
                               static_cast<char>(w >> 16),
                               static_cast<char>(w >> 24)};
        rich.update({bytes, 4});
    }
    const std::string rich_hash = hex(rich.finish());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = tables_image(c.tables);
        const Pivots p = pivots_of(file);
        EXPECT_EQ(p.rich_header_hash, c.rich ? rich_hash : "");
        EXPECT_EQ(p.debug_path, c.debug ? "C:\\src\\app.pdb" : "");
        EXPECT_EQ(p.debug_guid, c.debug ? "33221100-5544-7766-8899-aabbccddeeff" : "");
        EXPECT_EQ(p.has_debug_age, c.debug);
        EXPECT_EQ(p.debug_age, c.debug ? 7u : 0u);
        EXPECT_EQ(p.authentihash.empty(), !c.authentihash);
        // What no table decides stays.
        EXPECT_EQ(p.md5, md5_of(file.data(), file.size()));
        ASSERT_EQ(p.sections.size(), 2u);
        EXPECT_TRUE(p.sections[1].has);
    }
}

TEST(Pivots, AuthentihashLeavesOutTheChecksumTheEntryAndTheTable) {
    // Nothing after the table is hashed (osslsigncode takes no signature that is not at the
    // end); an unsigned image is hashed to its end, without the zeros to a multiple of 8 that
    // signing it would add.
    const Bytes signed_file = tables_image({});
    Bytes appended = signed_file;
    appended.resize(appended.size() + 13, 0x77);
    Tables none;
    none.certificate_offset = none.certificate_size = 0;
    Bytes unsigned_file = tables_image(none);
    unsigned_file.resize(kCertificates + 5);
    const struct Case {
        const char* what;
        const Bytes& file;
        std::size_t end;  // of what is hashed after the entry
    } cases[] = {
        {"the table at the end", signed_file, kCertificates},
        {"bytes after the table", appended, kCertificates},
        {"no table", unsigned_file, unsigned_file.size()},
    };
    const std::size_t checksum = 0x100 + 24 + 64, entry = 0x100 + 24 + 96 + 4 * 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sha256 kept;
        kept.update(c.file.data(), checksum);
        kept.update(c.file.data() + checksum + 4, entry - checksum - 4);
        kept.update(c.file.data() + entry + 8, c.end - entry - 8);
        EXPECT_EQ(pivots_of(c.file).authentihash, hex(kept.finish()));
    }
}

bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

using test::output_of;

void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Signed with a throwaway certificate, the image's hash is the one osslsigncode calculates for
// it; and, its size a multiple of 8 (so that signing pads nothing), the unsigned image hashes
// the same.
TEST(Pivots, AuthentihashIsOsslsigncodes) {
    if (!have("osslsigncode") || !have("openssl")) GTEST_SKIP() << "no osslsigncode or openssl";
    std::string folder = (fs::temp_directory_path() / "vorn-pivots-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const fs::path work = folder;
    Tables unsigned_image;
    unsigned_image.certificate_offset = unsigned_image.certificate_size = 0;
    Bytes file = tables_image(unsigned_image);
    file.resize(kCertificates);
    write_file(work / "in.exe", file);
    // The tools' state in the folder: HOME and the random seed file with it.
    const std::string at = "cd '" + work.string() + "' && HOME=. RANDFILE=./rnd ";
    const std::string made = output_of(
        at +
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
        "-subj /CN=vorn >/dev/null 2>&1 && " +
        at +
        "osslsigncode sign -certs cert.pem -key key.pem -in in.exe -out out.exe >/dev/null "
        "2>&1 && echo made");
    const std::string verified = output_of(at + "osslsigncode verify -in out.exe 2>/dev/null");
    const std::unique_ptr<ImageFile> signed_image = ImageFile::open((work / "out.exe").c_str());
    const Pivots p = signed_image ? pivots_of(*signed_image) : Pivots{};
    std::error_code ignored;
    fs::remove_all(work, ignored);

    ASSERT_EQ(made, "made\n");
    std::smatch digest;
    ASSERT_TRUE(std::regex_search(
        verified, digest, std::regex("Calculated message digest *: *([0-9A-Fa-f]{64})")))
        << verified;
    std::string expected = digest[1].str();
    for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(p.authentihash, expected);
    EXPECT_EQ(pivots_of(file).authentihash, expected);
}

}  // namespace
}  // namespace vorn::batch
