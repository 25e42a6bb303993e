// vorn-batch on a full disk, in-process: the sink of each report fails with ENOSPC once the
// worker has written a given number of bytes. The batch must stop handing out images, say so
// once, name every image left without a report, and leave no cut or empty file under a final
// name, nor any temporary file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "batch/batch.hpp"
#include "batch/sink.hpp"
#include "support/run_capture.hpp"

namespace vorn::batch {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// index.tsv with each line cut to its first four fields: the identity of the image follows.
std::string index_heads(const fs::path& path) {
    std::istringstream in(read_file(path));
    std::string out;
    for (std::string line; std::getline(in, line);) {
        std::size_t cut = 0;  // at the fourth tab, after the message
        for (int field = 0; field < 4 && cut != std::string::npos; ++field)
            cut = line.find('\t', field == 0 ? 0 : cut + 1);
        out += line.substr(0, cut) + "\n";
    }
    return out;
}

// The batch's own files in REPORTS beside the reports: the index and the lock.
bool own_file(const fs::path& path) {
    return path.filename() == "index.tsv" || path.filename() == ".vorn-batch-lock";
}

// The disk of the worker process fills up after `room` bytes, in whichever report that is.
uint64_t room = 0;

class FullDiskSink final : public FileSink {
public:
    using FileSink::FileSink;
    void write(const char* data, std::size_t size) override {
        if (size > room) {
            FileSink::write(data, room);  // what fits goes in, as on a real disk
            room = 0;
            fail(ENOSPC);
        }
        room -= size;
        FileSink::write(data, size);
    }
};

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "vorn-batch-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        work_ = pattern;
        fs::create_directories(work_ / "in" / "sub");
        const fs::path images = fs::path(VORN_SOURCE_DIR) / "tests" / "images";
        for (int i = 0; i < 6; ++i) {
            fs::copy_file(images / "console_O2.exe",
                          work_ / "in" / "sub" / (std::to_string(i) + ".exe"));
        }
    }
    void TearDown() override { fs::remove_all(work_); }

    // Runs the batch with one worker whose disk takes `bytes`; returns its exit status.
    int run_with_room(uint64_t bytes) {
        room = bytes;
        Options options;
        options.jobs = 1;
        options.folder = (work_ / "in").string();
        options.reports = (work_ / "reports").string();
        options.make_sink = [](int fd) { return std::make_unique<FullDiskSink>(fd); };
        const int summary = open((work_ / "summary").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int messages = open((work_ / "messages").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        options.summary_fd = summary;
        options.message_fd = messages;
        const int status = run_local(options);
        close(summary);
        close(messages);
        return status;
    }

    fs::path work_;
};

TEST_F(FullDisk, StopsAndLeavesNoCutReport) {
    const test::RunResult direct =
        test::run_with_args({"vorn", (work_ / "in" / "sub" / "0.exe").string()});
    ASSERT_EQ(direct.code, 0);
    // Room for two reports and part of the third.
    EXPECT_EQ(run_with_room(2 * direct.out.size() + 1000), 1);

    const std::string messages = read_file(work_ / "messages");
    EXPECT_EQ(
        messages,
        "vorn-batch: no report for sub/2.exe: cannot write the report: No space left on device\n"
        "vorn-batch: " +
            (work_ / "reports").string() +
            ": No space left on device: no more images are handed out\n");
    EXPECT_EQ(read_file(work_ / "summary"),
              "vorn-batch: 6 images, 2 reports, 0 ended with exit 1, 0 with exit 255, 0 skipped, "
              "0 symbolic links not followed, 0 unreadable, 0 reports of images gone\n");
    int reports = 0;
    for (const auto& entry : fs::recursive_directory_iterator(work_ / "reports")) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        if (own_file(entry.path())) continue;
        EXPECT_EQ(name.find(".vorn-batch"), std::string::npos) << "left behind: " << name;
        EXPECT_EQ(read_file(entry.path()), direct.out) << name << " is not the whole report";
        ++reports;
    }
    EXPECT_EQ(reports, 2);
    EXPECT_EQ(index_heads(work_ / "reports" / "index.tsv"),
              "sub/0.exe\t0\t" + std::to_string(direct.out.size()) + "\t\n" + "sub/1.exe\t0\t" +
                  std::to_string(direct.out.size()) + "\t\n" +
                  "sub/2.exe\t-\t-\tno report: cannot write the report: No space left on device\n");

    // With room again, the batch goes on where it stopped.
    EXPECT_EQ(run_with_room(uint64_t{1} << 40), 0);
    EXPECT_EQ(read_file(work_ / "summary"),
              "vorn-batch: 6 images, 6 reports, 0 ended with exit 1, 0 with exit 255, 2 skipped, "
              "0 symbolic links not followed, 0 unreadable, 0 reports of images gone\n");
    EXPECT_EQ(read_file(work_ / "reports" / "sub" / "5.exe.txt"), direct.out);
}

TEST_F(FullDisk, NoRoomForTheFirstByte) {
    EXPECT_EQ(run_with_room(0), 1);
    EXPECT_EQ(read_file(work_ / "summary").rfind("vorn-batch: 6 images, 0 reports, ", 0), 0u);
    for (const auto& entry : fs::recursive_directory_iterator(work_ / "reports")) {
        if (entry.is_regular_file()) {
            EXPECT_TRUE(own_file(entry.path())) << "left behind: " << entry.path();
        }
    }
}

}  // namespace
}  // namespace vorn::batch
