// The one reader every stage goes through. Reading rule: a read at an absolute offset copies
// whatever the file supplies there and clears the rest of its destination, so bytes past the
// end of the file (or out of reach) read as zero. Offsets are 64-bit, so offset + size never
// wraps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vorn {

class ImageFile {
public:
    // Opens `path` for reading; nullptr when it cannot be opened. A path that opens but
    // cannot be read (a directory) gives an image that supplies no bytes.
    static std::unique_ptr<ImageFile> open(const char* path);
    // Takes over a file that is already open for reading (a platform::FileHandle): the image
    // closes it.
    static std::unique_ptr<ImageFile> adopt(std::intptr_t file);
    // An image held in memory (tests, fuzzers); the bytes must outlive the image.
    static std::unique_ptr<ImageFile> from_memory(std::span<const uint8_t> bytes);

    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    // Copies what the file has at `offset` into `dest` and clears the rest of the `size` bytes;
    // returns the count copied.
    std::size_t read_at(uint64_t offset, void* dest, std::size_t size) const;

    // Reads a name as a line: at most 79 bytes, or up to and including a line feed, or to the
    // end of the file, into the cleared 80-byte `line`. The name is the text up to its first NUL.
    void read_line_at(uint64_t offset, char (&line)[80]) const;

    // How many bytes the file can supply from `offset`, capped at `limit`.
    uint64_t available(uint64_t offset, uint64_t limit) const;

    // Whether the whole file is at least `bytes` long: the room rule of the import and export
    // tables, under which a table larger than the file is room that cannot be had.
    bool holds(uint64_t bytes) const { return available(0, bytes) >= bytes; }

private:
    ImageFile() = default;
    std::size_t fill(uint64_t offset, void* dest, std::size_t size) const;
    // Reads a stream on until it holds `want` bytes or has ended.
    void load_stream(uint64_t want) const;

    // A regular file, read at offsets: a platform::FileHandle, held as its integer type because
    // this header cannot include platform.hpp: the platform layer is private to the image
    // reader's sources, and the layers that include this header do not see it.
    std::intptr_t file_ = -1;
    uint64_t size_ = 0;  // its size, or the size of the memory image
    const uint8_t* memory_ = nullptr;
    // Anything else (a pipe, a device) is read on demand, in order, into this buffer.
    bool stream_ = false;
    mutable bool stream_ended_ = false;
    mutable std::vector<uint8_t> stream_bytes_;
};

}  // namespace vorn
