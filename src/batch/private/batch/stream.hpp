// The chunk stream between vorn-batch and `vorn-batch --serve` on a host, in both directions:
// a magic, the chunk's number, then records, then 'E'. Numbers are little-endian.
//   to the host:   'I' u32 index, u64 size, the image's bytes
//                  'X' u32 index, u32 length, why the image could not be sent
//   from the host: 'R' u32 index, u32 exit status, u64 size, the report, u32 length, its stderr
//                  'N' u32 index, u32 length, why there is no report
// Images go by their index in the chunk, never by name: a host sees no name of the folder.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::batch::stream {

inline constexpr char kRequestMagic[8] = {'V', 'O', 'R', 'N', 'B', 'A', 'T', '1'};
inline constexpr char kReplyMagic[8] = {'V', 'O', 'R', 'N', 'R', 'E', 'P', '1'};
inline constexpr uint64_t kMaxImage = uint64_t{1} << 40;

inline void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
inline void put64(std::string& s, uint64_t v) {
    for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
inline uint64_t get(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace vorn::batch::stream
