#include "image/image_file.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "platform/platform.hpp"

namespace vorn {

static_assert(std::is_same_v<platform::FileHandle, std::intptr_t> && platform::kNoFile == -1,
              "ImageFile holds the handle as an intptr_t, -1 for none");

std::unique_ptr<ImageFile> ImageFile::open(const char* path) {
    const platform::FileHandle file = platform::open_for_reading(path);
    if (file == platform::kNoFile) return nullptr;
    return adopt(file);
}

std::unique_ptr<ImageFile> ImageFile::adopt(std::intptr_t file) {
    std::unique_ptr<ImageFile> image(new ImageFile());
    image->file_ = file;
    const platform::FileInfo info = platform::file_info(file);
    if (info.kind == platform::FileKind::regular) {
        image->size_ = info.size;
    } else {
        // A directory reads as nothing; a pipe or device is taken in order as far as asked.
        image->stream_ = true;
        image->stream_ended_ = info.kind == platform::FileKind::directory;
    }
    return image;
}

std::unique_ptr<ImageFile> ImageFile::from_memory(std::span<const uint8_t> bytes) {
    std::unique_ptr<ImageFile> image(new ImageFile());
    image->memory_ = bytes.data();
    image->size_ = bytes.size();
    return image;
}

ImageFile::~ImageFile() { platform::close(file_); }

void ImageFile::load_stream(uint64_t want) const {
    // Read straight into the buffer: a chunk on the stack would be touched page by page at
    // every call, by the stack-clash probes, whether the image is a stream or not.
    constexpr std::size_t kChunk = 65536;
    while (!stream_ended_ && stream_bytes_.size() < want) {
        const std::size_t have = stream_bytes_.size();
        const std::size_t ask = static_cast<std::size_t>(std::min<uint64_t>(kChunk, want - have));
        stream_bytes_.resize(have + ask);
        const std::size_t got = platform::read_next(file_, stream_bytes_.data() + have, ask);
        stream_bytes_.resize(have + got);
        if (got == 0) stream_ended_ = true;
    }
}

std::size_t ImageFile::fill(uint64_t offset, void* dest, std::size_t size) const {
    if (stream_) {
        load_stream(offset + size);
        if (offset >= stream_bytes_.size()) return 0;
        const std::size_t n =
            static_cast<std::size_t>(std::min<uint64_t>(size, stream_bytes_.size() - offset));
        std::memcpy(dest, stream_bytes_.data() + offset, n);
        return n;
    }
    if (offset >= size_) return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(size, size_ - offset));
    if (memory_ != nullptr) {
        std::memcpy(dest, memory_ + offset, n);
        return n;
    }
    return platform::read_at(file_, offset, dest, n);
}

std::size_t ImageFile::read_at(uint64_t offset, void* dest, std::size_t size) const {
    if (size == 0) return 0;  // an empty vector's data() may be null
    // Only what the file does not supply is cleared: a section's raw data is written once.
    const std::size_t got = fill(offset, dest, size);
    std::memset(static_cast<uint8_t*>(dest) + got, 0, size - got);
    return got;
}

void ImageFile::read_line_at(uint64_t offset, char (&line)[80]) const {
    read_at(offset, line, 79);
    // A line ends after a line feed; what follows it is not part of this read.
    if (void* lf = std::memchr(line, '\n', 79)) {
        char* end = static_cast<char*>(lf) + 1;
        std::memset(end, 0, static_cast<std::size_t>(line + 80 - end));
    }
    line[79] = '\0';
}

uint64_t ImageFile::available(uint64_t offset, uint64_t limit) const {
    if (stream_) {
        // Grow the stream buffer only as far as the file really goes.
        load_stream(offset + limit);
        if (offset >= stream_bytes_.size()) return 0;
        return std::min<uint64_t>(limit, stream_bytes_.size() - offset);
    }
    if (offset >= size_) return 0;
    return std::min(limit, size_ - offset);
}

}  // namespace vorn
