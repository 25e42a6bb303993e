/*
 * Gathers output in one buffer and hands it to the sink when room runs out or a flush is asked
 * for. Formatted and plain text both go through write, while the listing loop fills the buffer
 * directly after make_room. Every path to the sink passes send, which remembers the first
 * WriteError.
 */
#include "output/output.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace vorn {

Output::Output(Sink& sink, std::size_t capacity)
    : sink_(sink), owned_(new char[capacity]), buffer_(owned_.get()), capacity_(capacity) {}

Output::Output(Sink& sink, std::span<char> buffer)
    : sink_(sink),
      buffer_(buffer.data()),
      capacity_(buffer.size()),
      grow_(buffer.size() < kGrownCapacity) {}

Output::~Output() {
    // A run flushes before it ends and reports a failure there; this one only catches what a
    // caller left in the buffer.
    try {
        flush();
    } catch (const WriteError&) {
    }
}

void Output::send(const char* data, std::size_t size) {
    if (failed_) return;
    try {
        sink_.write(data, size);
    } catch (const WriteError&) {
        // Set before rethrowing: the first failure reaches the caller, and later sends return
        // quietly.
        failed_ = true;
        throw;
    }
}

void Output::flush() {
    const std::size_t used = used_;
    // Emptied before sending, so bytes whose write throws are not sent again by a later flush.
    used_ = 0;
    sent_ += used;
    if (used > 0) send(buffer_, used);
}

void Output::make_room(std::size_t size) {
    // With the buffer emptied first, it can be replaced below without copying anything across.
    flush();
    if (size > capacity_) {
        owned_.reset(new char[size]);
        buffer_ = owned_.get();
        capacity_ = size;
    } else if (grow_ && sent_ >= kGrowAfter) {
        // Cleared before the attempt, so a failed allocation is not tried again.
        grow_ = false;
        if (char* grown = new (std::nothrow) char[kGrownCapacity]) {
            owned_.reset(grown);
            buffer_ = grown;
            capacity_ = kGrownCapacity;
        }
    }
}

void Output::write(const char* data, std::size_t size) {
    // Written as a subtraction because used_ + size could wrap.
    if (size > capacity_ - used_) {
        flush();
        if (size > capacity_) {
            // The flush above keeps the order; data larger than the whole buffer then skips it.
            send(data, size);
            return;
        }
    }
    std::memcpy(buffer_ + used_, data, size);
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
    // This call uses up args, hence the copy for a second pass. A result of 511 characters fits
    // with its NUL, 512 takes the heap path, and a negative result writes nothing.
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
    // The message may only be buffered when RunExit is thrown, so it goes out with a later flush
    // or the destructor's.
    stream.write_text(message);
    throw RunExit{code};
}

}  // namespace vorn
