// One round of a batch over hosts: the chunks sent, and the reply streams taken back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch/codec.hpp"
#include "batch/find.hpp"

namespace vorn::batch {

class Batch;

struct Chunk {
    std::vector<std::size_t> images;  // indexes into the batch's images
    uint64_t bytes = 0;
};

// The pending images in chunks of at most `images` images and `bytes` bytes (or one image).
std::vector<Chunk> make_chunks(const std::vector<std::size_t>& pending,
                               const std::vector<Image>& all, std::size_t images, uint64_t bytes);

// The feeder (a child process): every chunk of the round, each followed by the marker; the
// hosts compress the reports at zstd `level` (0: plain).
[[noreturn]] void feed(int out, int folder_fd, const std::vector<Chunk>& chunks,
                       const std::vector<Image>& images, const std::string& marker, unsigned level);

class Round {
public:
    Round(Batch& batch, const std::vector<Chunk>& chunks);
    // Puts in place every whole record of the reply file `name` in the folder `dir`. A record
    // cut short publishes nothing: its image stays missing, and goes out again.
    void take(int dir, const std::string& name);
    // The images of the round without an outcome, and which chunks missed some.
    std::vector<std::size_t> missing(std::vector<bool>& chunk_missed) const;
    uint64_t landed() const { return count_; }

private:
    void records(codec::Reader& in, uint32_t chunk);

    Batch& batch_;
    const std::vector<Chunk>& chunks_;
    std::vector<std::vector<bool>> landed_;
    uint64_t count_ = 0;
};

}  // namespace vorn::batch
