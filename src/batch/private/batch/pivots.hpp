// The facts analysts key and cluster samples by, beyond what the report prints: the digests of
// the whole image (MD5, SHA-1, SHA-256, Authenticode's SHA-256, ssdeep, TLSH), its entropy, its
// rich header's hash, its CodeView debug entry, its overlay, and each section's MD5 and entropy.
// All digests share one pass over the image's bytes; the tables they need are read within the
// file, with the bounds of vorn's own readers. A table that cannot be trusted leaves its facts
// out (empty, or `has_...` false): NULL in the database, never a guess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "image/image_file.hpp"

namespace vorn::batch {

struct SectionPivots {
    bool has = false;  // its raw data lies in the file
    std::string md5;   // of its raw data, hexadecimal
    double entropy = 0;
};

struct Pivots {
    std::string md5, sha1, sha256;  // of the whole file, lower-case hexadecimal
    std::string authentihash;       // SHA-256 as Authenticode hashes the image; empty: none
    std::string ssdeep;             // libfuzzy's digest; empty: none
    std::string tlsh;               // libtlsh's hash, as its tlsh tool prints it; empty: none
    std::string rich_header_hash;   // as pefile's get_rich_header_hash(); empty: none
    std::string debug_path;         // of the CodeView (RSDS) debug entry; empty: none
    std::string debug_guid;         // its GUID; empty: none
    bool has_debug_age = false;
    uint32_t debug_age = 0;
    bool has_overlay = false;  // bytes after the last section's raw data
    uint64_t overlay_offset = 0;
    uint64_t overlay_size = 0;
    double entropy = 0;  // of the whole file, Shannon, bits per byte
    // One per section row of the report (the 'S' records of its facts), in their order.
    std::vector<SectionPivots> sections;
};

// The pivots of `image`, whose report left `facts` (report/facts.hpp): the sections are those
// the report listed. Reads the whole file once.
Pivots compute_pivots(const ImageFile& image, std::string_view facts);

// The image's SHA-256 alone (index.tsv without the database), read as compute_pivots reads it.
std::string image_sha256(const ImageFile& image);

// Feeds `feed` the first `file_size` bytes of `image` in pieces of up to 1 MiB, in order, asking
// no more than the file has; returns the bytes fed (fewer where the file shrank).
uint64_t read_pieces(
    const ImageFile& image, uint64_t file_size,
    const std::function<void(uint64_t at, const unsigned char* piece, std::size_t size)>& feed);

}  // namespace vorn::batch
