#include "output/output.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vorn {

Output::Output(Sink& sink, std::size_t capacity)
    : sink_(sink), buffer_(new char[capacity]), capacity_(capacity) {}

Output::~Output() { flush(); }

void Output::flush() {
    if (used_ > 0) sink_.write(buffer_.get(), used_);
    used_ = 0;
}

void Output::make_room(std::size_t size) {
    flush();
    if (size > capacity_) {
        buffer_.reset(new char[size]);
        capacity_ = size;
    }
}

void Output::write(const char* data, std::size_t size) {
    if (size > capacity_ - used_) {
        flush();
        if (size > capacity_) {
            sink_.write(data, size);
            return;
        }
    }
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
}

void Output::write_text(const char* s) { write(s, std::strlen(s)); }

void Output::printf(const char* format, ...) {
    // Every format of the reports fits easily; a longer result goes through a heap copy.
    char local[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(local, sizeof local, format, args);
    va_end(args);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof local) {
        write(local, static_cast<std::size_t>(n));
    } else if (n >= 0) {
        std::unique_ptr<char[]> big(new char[static_cast<std::size_t>(n) + 1]);
        std::vsnprintf(big.get(), static_cast<std::size_t>(n) + 1, format, again);
        write(big.get(), static_cast<std::size_t>(n));
    }
    va_end(again);
}

void fatal(Output& stream, const char* message, int code) {
    stream.write_text(message);
    throw RunExit{code};
}

}  // namespace vorn
