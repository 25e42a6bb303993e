// The sink of one report in a worker: the report file, or a zstd frame into it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "output/output.hpp"

namespace vorn::batch {

// write() throws WriteError when the bytes cannot all be written, and keeps the system's error
// number for the caller.
class FileSink : public Sink {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    void write(const char* data, std::size_t size) override;
    uint64_t written() const { return written_; }
    int error() const { return error_; }  // 0 while every write went through

protected:
    void fail(int error);  // records `error` and throws

private:
    int fd_;
    uint64_t written_ = 0;
    int error_ = 0;
};

// One zstd frame of the report, into `out`: `zstd -dc` gives the bytes written here. Throws
// WriteError as `out` does; error() is ENOMEM when zstd itself fails (its memory).
class ZstdSink : public Sink {
public:
    ZstdSink(FileSink& out, int level);
    void write(const char* data, std::size_t size) override;
    void finish();                                 // the frame's end
    uint64_t written() const { return written_; }  // before compression
    int error() const { return error_; }

private:
    void pump(const char* data, std::size_t size, bool end);

    FileSink& out_;
    uint64_t written_ = 0;
    int error_ = 0;
};

}  // namespace vorn::batch
