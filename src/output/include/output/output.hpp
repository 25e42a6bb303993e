// The one buffered writer of a run, and the unwinding of fatal conditions: every stage that
// prints takes an Output. The sink of the standard streams is the driver's
// (driver/standard_sink.hpp), so that output/ and the reports see no system call.
// Output bytes equal those of the printf formats they stand for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vorn {

// Thrown by a sink whose bytes cannot all be written; `reason` is the system's text.
struct WriteError {
    const char* reason;
};

class Sink {
public:
    virtual ~Sink() = default;
    // Writes all the bytes, or throws WriteError.
    virtual void write(const char* data, std::size_t size) = 0;
};

// Collects everything in memory (tests, fuzzers).
class StringSink final : public Sink {
public:
    void write(const char* data, std::size_t size) override { text.append(data, size); }
    std::string text;
};

// After a sink has thrown WriteError once, an Output drops everything: no byte follows the
// failure, and the destructor's flush is silent.
class Output {
public:
    explicit Output(Sink& sink, std::size_t capacity = 1 << 20);
    // Buffers in `buffer`, which must outlive the Output: nothing to allocate, nothing to fail,
    // as long as it holds what the listing reserves at once (its longest line). Once more than
    // kGrowAfter bytes have gone out, the listing's reserve moves the Output to a buffer of
    // kGrownCapacity of its own, if that can be had: a large output goes out in fewer writes
    // (each write to a file costs the file system a fixed amount), and a small one touches no
    // memory beyond `buffer`. Without the memory it stays in `buffer`.
    Output(Sink& sink, std::span<char> buffer);
    static constexpr std::size_t kGrowAfter = std::size_t{1} << 20;
    static constexpr std::size_t kGrownCapacity = std::size_t{512} << 10;
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void write(const char* data, std::size_t size);
    void write_text(const char* s);  // the text up to its NUL; no newline is added
    void put(char c) {
        if (used_ == capacity_) flush();
        buffer_[used_++] = c;
    }
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Direct access for the listing loop: room for `size` bytes at least, up to limit(), then
    // commit what was written.
    char* reserve(std::size_t size) {
        if (capacity_ - used_ < size) make_room(size);
        return buffer_ + used_;
    }
    const char* limit() const { return buffer_ + capacity_; }
    void commit(const char* end) { used_ = static_cast<std::size_t>(end - buffer_); }

    // Passes the buffered bytes to the sink; throws WriteError when they cannot be written.
    void flush();
    // Forgets the buffered bytes unwritten.
    void discard() { used_ = 0; }

private:
    // Flushes; grows the buffer if `size` exceeds it, or as the fixed buffer's constructor says.
    void make_room(std::size_t size);
    void send(const char* data, std::size_t size);

    Sink& sink_;
    std::unique_ptr<char[]> owned_;
    char* buffer_;
    std::size_t capacity_;
    std::size_t used_ = 0;
    uint64_t sent_ = 0;  // bytes flushed so far
    bool grow_ = false;
    bool failed_ = false;
};

// Thrown by fatal(); the run function catches it and returns the code as the exit code.
struct RunExit {
    int code;
};

// Writes `message` to `stream` and ends the run with `code`.
[[noreturn]] void fatal(Output& stream, const char* message, int code);

}  // namespace vorn
