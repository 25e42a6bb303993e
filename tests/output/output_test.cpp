// The buffered writer: what reaches the sink, in which writes, for texts larger than its buffer
// or than printf's local room.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "output/output.hpp"

namespace vorn::test {
namespace {

// Keeps each write the Output makes as a piece of its own.
class PieceSink final : public Sink {
public:
    void write(const char* data, std::size_t size) override { pieces.emplace_back(data, size); }
    std::vector<std::string> pieces;
};

TEST(Output, WriteLargerThanTheBufferGoesStraightToTheSinkAfterWhatWasBuffered) {
    PieceSink sink;
    char buffer[16];
    Output out(sink, buffer);
    const std::string large(40, 'L');
    out.write_text("head");
    out.write(large.data(), large.size());
    // The buffered text first, then the large one whole, without passing through the buffer.
    ASSERT_EQ(sink.pieces, (std::vector<std::string>{"head", large}));
    out.write_text("tail");
    out.flush();
    EXPECT_EQ(sink.pieces, (std::vector<std::string>{"head", large, "tail"}));
}

TEST(Output, PrintfTextsBeyondTheLocalRoomArriveWhole) {
    // The local room is 512 bytes, NUL included: 511 characters fit, 512 take the heap copy.
    for (const std::size_t length : {std::size_t{510},
                                     std::size_t{511},
                                     std::size_t{512},
                                     std::size_t{513},
                                     std::size_t{5000}}) {
        const std::string name(length - 3, 'n');
        StringSink sink;
        {
            Output out(sink);
            out.printf("<%s%c>", name.c_str(), '!');
        }
        std::string expected = "<";
        expected.append(name).append("!>");
        EXPECT_EQ(sink.text, expected) << length;
    }
}

}  // namespace
}  // namespace vorn::test
