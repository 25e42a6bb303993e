// vorn-batch's ssdeep and TLSH against the tools that analysts run on a file (Debian's ssdeep and
// tlsh-tools; a comparison skips where its tool is missing), and the same bytes streamed in
// pieces of odd sizes, through one object used again after each finish().
#include <stdio.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_output.hpp"

#include "batch/fuzzy.hpp"

namespace vorn::batch {
namespace {

namespace fs = std::filesystem;

struct Input {
    std::string name;
    std::string bytes;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The same bytes on every run and machine.
std::string pseudo_random(std::size_t size, uint64_t seed) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        c = static_cast<char>(seed >> 56);
    }
    return bytes;
}

// The committed images, then the edges: too short for TLSH (under 256 bytes), nothing at all,
// one byte value (TLSH's buckets too uniform), and one block over and over, whose ssdeep digest
// has long runs of one character (the tool keeps them) and a second part cut to 32.
std::vector<Input> inputs() {
    std::vector<Input> list;
    std::vector<fs::path> images;
    for (const auto& entry :
         fs::directory_iterator(fs::path(VORN_SOURCE_DIR) / "tests" / "images")) {
        if (entry.path().extension() == ".exe") images.push_back(entry.path());
    }
    std::sort(images.begin(), images.end());
    for (const fs::path& image : images)
        list.push_back({image.filename().string(), read_file(image)});
    list.push_back({"short", list.front().bytes.substr(0, 200)});
    list.push_back({"empty", ""});
    list.push_back({"uniform", std::string(5000, 'a')});
    std::string repeated;
    const std::string block = pseudo_random(300, 7);
    for (int i = 0; i < 200; ++i) repeated += block;
    list.push_back({"repeated", repeated});
    return list;
}

template <typename Hash>
std::string whole(const std::string& bytes) {
    Hash hash;
    hash.update(bytes.data(), bytes.size());
    return hash.finish();
}

bool has_run_of_four(const std::string& text) {
    for (std::size_t i = 0; i + 3 < text.size(); ++i) {
        if (text.compare(i + 1, 3, std::string(3, text[i])) == 0) return true;
    }
    return false;
}

bool have(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

using test::output_of;

class FuzzyTools : public testing::Test {
protected:
    void SetUp() override {
        std::string folder = (fs::temp_directory_path() / "vorn-fuzzy-XXXXXX").string();
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        work_ = folder;
        for (const Input& input : inputs()) {
            std::ofstream(work_ / input.name, std::ios::binary) << input.bytes;
        }
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(work_, ignored);
    }

    fs::path work_;
};

TEST_F(FuzzyTools, SsdeepIsTheHashColumnOfTheTool) {
    if (!have("ssdeep")) GTEST_SKIP() << "no ssdeep (Debian's ssdeep)";
    for (const Input& input : inputs()) {
        SCOPED_TRACE(input.name);
        // A header line, then HASH,"FILE"; under 4096 bytes a warning on standard error.
        const std::string out = output_of("ssdeep -s '" + (work_ / input.name).string() + "'");
        const std::size_t line = out.find('\n') + 1;
        const std::string tool = out.substr(line, out.find(",\"", line) - line);
        ASSERT_FALSE(tool.empty()) << out;
        EXPECT_EQ(whole<Ssdeep>(input.bytes), tool);
    }
}

TEST_F(FuzzyTools, TlshIsWhatTheToolPrintsForAFile) {
    if (!have("tlsh")) GTEST_SKIP() << "no tlsh (Debian's tlsh-tools)";
    for (const Input& input : inputs()) {
        SCOPED_TRACE(input.name);
        // HASH<tab>FILE, or nothing on standard output where TLSH gives no hash.
        const std::string out =
            output_of("tlsh -f '" + (work_ / input.name).string() + "' 2>/dev/null");
        EXPECT_EQ(whole<Tlsh>(input.bytes), out.substr(0, out.find('\t')));
    }
}

// What the tests above compare, where the tools are missing too.
TEST(Fuzzy, FormsAndNoHash) {
    for (const Input& input : inputs()) {
        SCOPED_TRACE(input.name);
        const std::string ssdeep = whole<Ssdeep>(input.bytes);
        const std::size_t first = ssdeep.find(':');
        const std::size_t second = ssdeep.find(':', first + 1);
        ASSERT_NE(second, std::string::npos) << ssdeep;
        EXPECT_LE(ssdeep.size() - second - 1, 32u) << ssdeep;
        const std::string tlsh = whole<Tlsh>(input.bytes);
        if (input.name == "short" || input.name == "empty" || input.name == "uniform") {
            EXPECT_EQ(tlsh, "");
        } else {
            EXPECT_EQ(tlsh.size(), 70u);
            EXPECT_EQ(tlsh.find_first_not_of("0123456789ABCDEF"), std::string::npos) << tlsh;
        }
    }
    EXPECT_EQ(whole<Ssdeep>(""), "3::");
    // The repeated block does give runs longer than three, which a digest could fold.
    const std::string runs = whole<Ssdeep>(inputs().back().bytes);
    EXPECT_TRUE(has_run_of_four(runs)) << runs;
}

TEST(Fuzzy, PiecesOfOddSizesGiveTheWholeDigest) {
    constexpr std::size_t kSizes[] = {1, 2, 3, 7, 63, 64, 65, 255, 4093, 65537};
    Ssdeep ssdeep;
    Tlsh tlsh;
    for (const Input& input : inputs()) {
        SCOPED_TRACE(input.name);
        for (std::size_t at = 0, i = 0; at < input.bytes.size(); ++i) {
            const std::size_t size =
                std::min(kSizes[i % std::size(kSizes)], input.bytes.size() - at);
            ssdeep.update(input.bytes.data() + at, size);
            tlsh.update(input.bytes.data() + at, size);
            ssdeep.update(input.bytes.data() + at + size, 0);
            at += size;
        }
        // The same objects for every input: each finish() leaves them as new.
        EXPECT_EQ(ssdeep.finish(), whole<Ssdeep>(input.bytes));
        EXPECT_EQ(tlsh.finish(), whole<Tlsh>(input.bytes));
    }
    EXPECT_EQ(ssdeep.finish(), "3::");
    EXPECT_EQ(tlsh.finish(), "");
}

}  // namespace
}  // namespace vorn::batch
