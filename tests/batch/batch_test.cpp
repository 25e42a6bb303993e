// vorn-batch on a full disk, in-process: the sink of each report fails with ENOSPC once the
// worker has written a given number of bytes. The batch must stop handing out images, say so
// once, name every image left without a report, and leave no cut or empty file under a final
// name, nor any temporary file. And index.sqlite on a full disk: SQLite's writes fail (through a
// file system of the test's own), the batch says so once, exits 1, the database stays as it was
// at its last commit, and the next run adds what it lacks.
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
#include <sqlite3.h>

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

// The batch's own files in REPORTS beside the reports: the index, the database and the lock.
bool own_file(const fs::path& path) {
    const fs::path name = path.filename();
    return name == "index.tsv" || name == "index.sqlite" || name == "index.sqlite-journal" ||
           name == ".vorn-batch-lock";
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

// SQLite's files, through the default file system, but a write fails as on a full disk once
// `writes_left` reaches 0 (-1: never).
int writes_left = -1;
sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs full_vfs;
sqlite3_io_methods full_methods;

struct FullFile {
    sqlite3_file base;
    sqlite3_file* real;
};
sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<FullFile*>(file)->real; }

int full_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* f = reinterpret_cast<FullFile*>(file);
    f->real = static_cast<sqlite3_file*>(sqlite3_malloc(real_vfs->szOsFile));
    const int code = real_vfs->xOpen(real_vfs, name, f->real, flags, out_flags);
    if (code != SQLITE_OK) {
        if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
        sqlite3_free(f->real);
        f->base.pMethods = nullptr;
        return code;
    }
    f->base.pMethods = &full_methods;
    return SQLITE_OK;
}

void install_full_vfs() {
    real_vfs = sqlite3_vfs_find(nullptr);
    full_vfs = *real_vfs;
    full_vfs.zName = "vorn-test-full";
    full_vfs.szOsFile = sizeof(FullFile);
    full_vfs.xOpen = full_open;
    full_methods = sqlite3_io_methods{};
    full_methods.iVersion = 1;
    full_methods.xClose = [](sqlite3_file* f) {
        const int code = real_of(f)->pMethods->xClose(real_of(f));
        sqlite3_free(real_of(f));
        return code;
    };
    full_methods.xRead = [](sqlite3_file* f, void* data, int size, sqlite3_int64 at) {
        return real_of(f)->pMethods->xRead(real_of(f), data, size, at);
    };
    full_methods.xWrite = [](sqlite3_file* f, const void* data, int size, sqlite3_int64 at) {
        if (writes_left == 0) return SQLITE_FULL;
        if (writes_left > 0) --writes_left;
        return real_of(f)->pMethods->xWrite(real_of(f), data, size, at);
    };
    full_methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
        return real_of(f)->pMethods->xTruncate(real_of(f), size);
    };
    full_methods.xSync = [](sqlite3_file* f, int flags) {
        return real_of(f)->pMethods->xSync(real_of(f), flags);
    };
    full_methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
        return real_of(f)->pMethods->xFileSize(real_of(f), size);
    };
    full_methods.xLock = [](sqlite3_file* f, int lock) {
        return real_of(f)->pMethods->xLock(real_of(f), lock);
    };
    full_methods.xUnlock = [](sqlite3_file* f, int lock) {
        return real_of(f)->pMethods->xUnlock(real_of(f), lock);
    };
    full_methods.xCheckReservedLock = [](sqlite3_file* f, int* out) {
        return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
    };
    full_methods.xFileControl = [](sqlite3_file* f, int op, void* arg) {
        return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
    };
    full_methods.xSectorSize = [](sqlite3_file* f) {
        return real_of(f)->pMethods->xSectorSize(real_of(f));
    };
    full_methods.xDeviceCharacteristics = [](sqlite3_file* f) {
        return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
    };
    sqlite3_vfs_register(&full_vfs, 1);
}

// The paths of the images with rows, and whether the database is whole.
std::vector<std::string> rows_of(const fs::path& database, std::string& integrity) {
    sqlite3* db = nullptr;
    std::vector<std::string> paths;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, real_vfs->zName) !=
        SQLITE_OK) {
        integrity = sqlite3_errmsg(db);
        sqlite3_close(db);
        return paths;
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW)
        integrity = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db, "SELECT path FROM images ORDER BY path", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
        paths.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return paths;
}

TEST_F(FullDisk, TheDatabaseFillsUp) {
    install_full_vfs();
    ASSERT_EQ(run_with_room(uint64_t{1} << 40), 0);
    // Six images more, and a disk that takes no more of the database's pages.
    fs::create_directories(work_ / "in" / "new");
    for (int i = 0; i < 6; ++i) {
        fs::copy_file(work_ / "in" / "sub" / "0.exe",
                      work_ / "in" / "new" / (std::to_string(i) + ".exe"));
    }
    writes_left = 0;
    EXPECT_EQ(run_with_room(uint64_t{1} << 40), 1);
    writes_left = -1;
    const std::string messages = read_file(work_ / "messages");
    EXPECT_EQ(messages,
              "vorn-batch: cannot write " + (work_ / "reports" / "index.sqlite").string() +
                  ": database or disk is full: it stays as it was at its last commit, and the "
                  "next run adds what it lacks\n");
    EXPECT_EQ(read_file(work_ / "summary").rfind("vorn-batch: 12 images, 12 reports, ", 0), 0u);
    std::string integrity;
    std::vector<std::string> rows = rows_of(work_ / "reports" / "index.sqlite", integrity);
    EXPECT_EQ(integrity, "ok");
    EXPECT_EQ(rows.size(), 6u);  // as at its last commit: the first run's

    // With room again, the images without rows are made again, for them.
    EXPECT_EQ(run_with_room(uint64_t{1} << 40), 0);
    EXPECT_EQ(read_file(work_ / "summary")
                  .rfind("vorn-batch: 12 images, 12 reports, 0 ended "
                         "with exit 1, 0 with exit 255, 6 skipped, ",
                         0),
              0u);
    rows = rows_of(work_ / "reports" / "index.sqlite", integrity);
    EXPECT_EQ(integrity, "ok");
    EXPECT_EQ(rows.size(), 12u);
    sqlite3_vfs_unregister(&full_vfs);
}

}  // namespace
}  // namespace vorn::batch
