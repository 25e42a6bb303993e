// Every allocation of a run fails in turn, on the sample, an image with imports and exports, and
// a large listing. Each run must still end as specified: exit 0 with the whole report, or
// "Memory Error!" (exit 1) after a prefix of the report, or "Memory allocation error !" on
// standard error (exit -1) after a prefix of it. Never a crash, never an escaped exception.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/run.hpp"
#include "failing_allocator.hpp"
#include "output/output.hpp"
#include "support/image_params.hpp"

namespace vorn::test {
namespace {

// Keeps what is written in a block allocated before the run, so that the sink itself
// allocates nothing while allocations are counted.
class FixedSink final : public Sink {
public:
    explicit FixedSink(std::size_t capacity) : bytes_(new char[capacity]), capacity_(capacity) {}
    void write(const char* data, std::size_t size) override {
        if (size > capacity_ - used_) {
            overflow = true;
            size = capacity_ - used_;
        }
        std::memcpy(bytes_.get() + used_, data, size);
        used_ += size;
    }
    std::string text() const { return {bytes_.get(), used_}; }
    bool overflow = false;

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t capacity_;
    std::size_t used_ = 0;
};

struct Outcome {
    int code = 0;
    std::string out;
    std::string err;
    uint64_t allocations = 0;
};

char out_buffer[1 << 16];
char err_buffer[1 << 12];

// The run as main makes it: the reserve, fixed output buffers, then run() on the path.
int run_as_main(const std::string& path, Sink& out_sink, Sink& err_sink) {
    const MemoryReserve reserve;
    if (!reserve.held()) {
        out_sink.write("Memory Error!\n", 14);
        return 1;
    }
    Output out(out_sink, out_buffer);
    Output err(err_sink, err_buffer);
    const char* argv[] = {"vorn", path.c_str(), nullptr};
    return run(2, argv, out, err);
}

Outcome run_failing(const std::string& path, uint64_t fail_at, std::size_t room) {
    FixedSink out_sink(room), err_sink(4096);
    Outcome o;
    allocation::arm(fail_at);
    o.code = run_as_main(path, out_sink, err_sink);
    o.allocations = allocation::disarm();
    EXPECT_FALSE(out_sink.overflow || err_sink.overflow) << "more output than the whole report";
    o.out = out_sink.text();
    o.err = err_sink.text();
    return o;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Empty when `o` is one of the outcomes allowed after a failed allocation, else what is wrong.
std::string judge(const Outcome& o, const Outcome& whole) {
    if (o.code == whole.code && o.out == whole.out && o.err == whole.err) return {};
    const std::string memory_error = "Memory Error!\n";
    if (o.code == 1 && o.err.empty() && o.out.size() >= memory_error.size() &&
        o.out.compare(o.out.size() - memory_error.size(), memory_error.size(), memory_error) == 0 &&
        starts_with(whole.out, o.out.substr(0, o.out.size() - memory_error.size()))) {
        return {};
    }
    if (o.code == -1 && o.err == "Memory allocation error !\n" && starts_with(whole.out, o.out)) {
        return {};
    }
    return "exit " + std::to_string(o.code) + ", " + std::to_string(o.out.size()) +
           " bytes out (ending \"" + o.out.substr(o.out.size() < 40 ? 0 : o.out.size() - 40) +
           "\"), standard error \"" + o.err + "\"";
}

class AllocationFailure : public ::testing::TestWithParam<const char*> {};

TEST_P(AllocationFailure, EveryAllocationOfARunFailsInTurn) {
    const std::string path = std::string(VORN_SOURCE_DIR) + "/" + GetParam();
    const Outcome whole = run_failing(path, 0, std::size_t{64} << 20);
    ASSERT_EQ(whole.code, 0);
    ASSERT_GT(whole.allocations, 0u);
    const std::size_t room = whole.out.size() + 4096;
    std::vector<std::string> outcomes;  // one per allocation, for the record below
    for (uint64_t n = 1; n <= whole.allocations; ++n) {
        const Outcome o = run_failing(path, n, room);
        const std::string wrong = judge(o, whole);
        EXPECT_EQ(wrong, "") << "allocation " << n << " of " << whole.allocations << " failing";
        outcomes.push_back(o.code == 0 ? std::string("complete")
                                       : (o.code == 1 ? "Memory Error! after " : "-1 after ") +
                                             std::to_string(o.out.size() - (o.code == 1 ? 14 : 0)));
    }
    std::string summary;
    for (const std::string& o : outcomes) summary += "\n  " + o;
    RecordProperty("allocations", static_cast<int>(whole.allocations));
    std::printf("%s: %llu allocations (%s), outcomes:%s\n",
                GetParam(),
                static_cast<unsigned long long>(whole.allocations),
                allocation::counts_malloc() ? "operator new and malloc" : "operator new",
                summary.c_str());
}

INSTANTIATE_TEST_SUITE_P(Images, AllocationFailure, kRunImages, image_param_name);

}  // namespace
}  // namespace vorn::test
