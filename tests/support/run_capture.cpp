/*
 * Runs the tool inside the test process, supplies temporary files and compares text with golden
 * files. Both run functions send output and errors to separate in-memory sinks and copy the text
 * out once the Output objects are gone. Temporary files share one per-process folder, created on
 * first use. Golden comparison splits both texts into lines only after they are found to differ.
 */
#include "run_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "driver/run.hpp"
#include "image/image_file.hpp"
#include "output/output.hpp"

namespace vorn::test {

// Splits on whitespace, so each byte needs its own token: "55 8B EC" gives three bytes, while
// "558B" would give only its low byte, 8B. A token that does not start as a hex number makes
// std::stoul throw.
Bytes hex_bytes(const std::string& hex) {
    Bytes out;
    std::istringstream in(hex);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

RunResult run_on_bytes(const Bytes& image) {
    StringSink out_sink, err_sink;
    RunResult r;
    {
        // The inner scope destroys both Outputs, and so flushes them, before the sinks are read
        // below.
        Output out(out_sink), err(err_sink);
        auto file = ImageFile::from_memory(image);
        r.code = run_image(*file, out, err);
    }
    r.out = out_sink.text;
    r.err = err_sink.text;
    return r;
}

RunResult run_with_args(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    // The pointers borrow from `args`, which must stay unchanged until run() returns.
    for (const std::string& a : args) argv.push_back(a.c_str());
    // Ends the array with a null as main's argv does; the count passed to run() leaves it out.
    argv.push_back(nullptr);
    StringSink out_sink, err_sink;
    RunResult r;
    {
        Output out(out_sink), err(err_sink);
        r.code = run(static_cast<int>(args.size()), argv.data(), out, err);
    }
    r.out = out_sink.text;
    r.err = err_sink.text;
    return r;
}

namespace {

// One folder per test process, removed when the process ends, so that no run leaves files in
// the temporary folder for a later one to find.
class TempFolder {
public:
    TempFolder()
        : path_(std::filesystem::temp_directory_path() /
                ("vorn_tests_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                 "_" + std::to_string(static_cast<long>(getpid())))) {
        // Process ids are reused, so a folder left by a process that ended abruptly could have the
        // same name.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace

std::string write_temp_file(const std::string& name, const Bytes& bytes) {
    // Built on the first call and destroyed at normal process exit, so returned paths stay usable
    // for the whole test run.
    static const TempFolder dir;
    const auto path = dir.path() / name;
    // Binary mode keeps Windows from expanding 0A bytes to 0D 0A. A second call with the same name
    // replaces the earlier contents.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

std::string from_line(const std::string& out, const std::string& marker) {
    std::size_t at = out.rfind("\n" + marker);
    if (out.compare(0, marker.size(), marker) == 0) return out;
    if (at == std::string::npos) return "<no line starting with " + marker + ">";
    return out.substr(at + 1);
}

std::string visible(const std::string& text) {
    std::string v;
    for (char c : text) {
        if (c == '\t')
            v += "\\t";
        else if (c == '\0')
            v += "\\0";
        else
            v += c;
    }
    return v;
}

namespace {

// Each line keeps its newline, so a missing final newline counts as a difference: "a\nb" gives
// "a\n" and "b". Empty text gives no lines.
std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t end = s.find('\n', start);
        if (end == std::string::npos) end = s.size() - 1;
        lines.push_back(s.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

}  // namespace

void expect_golden(const std::string& actual, const std::string& name) {
    const std::filesystem::path path =
        std::filesystem::path(VORN_SOURCE_DIR) / "tests" / "golden" / name;
    const char* update = std::getenv("VORN_UPDATE_GOLDEN");
    // Update mode returns before any comparison, so the test cannot fail here on differing output.
    if (update != nullptr && std::string(update) == "1") {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        ADD_FAILURE() << "missing golden file " << path
                      << " (run the tests with VORN_UPDATE_GOLDEN=1 to create it, then review it)";
        return;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string expected = ss.str();
    if (expected == actual) return;
    const auto want = split_lines(expected);
    const auto got = split_lines(actual);
    std::size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
    std::ostringstream msg;
    msg << "output differs from " << name << " at line " << (i + 1) << " (" << want.size()
        << " lines expected, " << got.size() << " got)\n";
    const std::size_t from = i >= 3 ? i - 3 : 0;
    for (std::size_t k = from; k < i; ++k) msg << "  " << visible(want[k]);
    for (std::size_t k = i; k < std::min(want.size(), i + 4); ++k) msg << "- " << visible(want[k]);
    for (std::size_t k = i; k < std::min(got.size(), i + 4); ++k) msg << "+ " << visible(got[k]);
    ADD_FAILURE() << msg.str();
}

}  // namespace vorn::test
