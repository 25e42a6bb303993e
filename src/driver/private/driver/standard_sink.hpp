// The sink of the standard streams, over the platform layer; only the program's main makes one.
#pragma once

#include <cstddef>

#include "output/output.hpp"
#include "platform/platform.hpp"

namespace vorn {

// Writes to standard output or standard error, byte for byte on every system.
class StandardSink final : public Sink {
public:
    explicit StandardSink(platform::StandardStream stream) : stream_(stream) {}
    void write(const char* data, std::size_t size) override {
        // A full disk, a closed stream, a reader that has gone: the report is not whole.
        if (const char* reason = platform::write_all(stream_, data, size)) throw WriteError{reason};
    }

private:
    platform::StandardStream stream_;
};

}  // namespace vorn
