// The sink of the standard streams, over the platform layer; only the driver makes one.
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
        // A closed pipe or full disk: the rest of the output is lost.
        platform::write_all(stream_, data, size);
    }

private:
    platform::StandardStream stream_;
};

}  // namespace vorn
