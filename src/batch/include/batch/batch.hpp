// vorn-batch: vorn's report of every PE image under a folder, many images to a process, on this
// machine or on ssh hosts through GNU parallel. POSIX only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "output/output.hpp"

namespace vorn::batch {

inline constexpr const char* kName = "vorn-batch";

// Writes a report to an open file. write() throws WriteError when the bytes cannot all be
// written, and keeps the system's error number for the caller.
class FileSink : public Sink {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    void write(const char* data, std::size_t size) override;
    uint64_t written() const { return written_; }
    int error() const { return error_; }  // 0 while every write went through

protected:
    void fail(int error);  // records `error` and throws

private:
    int fd_;
    uint64_t written_ = 0;
    int error_ = 0;
};

// Makes the sink of one report; tests replace it to fail at a chosen byte.
using SinkFactory = std::function<std::unique_ptr<FileSink>(int fd)>;

struct Options {
    unsigned jobs = 0;  // 0: the processors of the affinity mask
    std::string hosts;  // a GNU parallel --sshloginfile; empty: this machine
    bool redo = false;
    std::string folder;
    std::string reports;
    SinkFactory make_sink;                      // empty: a FileSink
    int summary_fd = 1;                         // the summary line
    int message_fd = 2;                         // messages and the progress line
    std::size_t chunk_images = 256;             // a host's job: at most this many images...
    uint64_t chunk_bytes = uint64_t{64} << 20;  // ...and this many bytes (or one image)
};

// An image found under FOLDER: a regular file whose first two bytes are MZ.
struct Image {
    std::string path;  // under FOLDER, the bytes of its name as they are
    uint64_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
};

struct Found {
    std::vector<Image> images;
    uint64_t links = 0;       // symbolic links, never followed
    uint64_t unreadable = 0;  // files whose first bytes could not be read
};

// The walk of FOLDER. Only regular files are opened, without following a link, and without
// waiting on anything (O_NONBLOCK); nothing is read beyond the first two bytes. The folder
// (device, inode) `skip` is not entered: REPORTS inside FOLDER.
Found find_images(int folder_fd, dev_t skip_dev, ino_t skip_ino);

// A path or message made fit for one field of a line: backslash, tab, newline, carriage return
// and the other control bytes as \\, \t, \n, \r and \xHH; every other byte as it is.
std::string escaped(std::string_view text);

// One line "vorn-batch: TEXT" on the message stream, over the progress line if one is shown.
void say(const std::string& text);
void set_message_fd(int fd);
// The progress line, when the message stream is a terminal: at most ten redraws a second.
void show_progress(const std::string& text, bool force = false);
void clear_progress();

// Writes all of `data` to `fd`; false with errno set when it cannot.
bool write_fully(int fd, const void* data, std::size_t size);
// Reads exactly `size` bytes; false at the end of the stream or on an error (errno 0 at the end).
bool read_fully(int fd, void* data, std::size_t size);
// The system's text for an error number.
std::string reason(int error);

// Makes every folder of `path` below `root_fd` up to its last slash; false with errno set.
bool make_parents(int root_fd, const std::string& path);
// Makes the folder `path` and its parents, as mkdir -p.
bool make_folder(const std::string& path);

// The count of processors this process may run on.
unsigned affinity_count();

// The modes of the program; each returns the exit status.
int run_local(const Options& options);
int run_hosts(const Options& options_given);
// The host's side of a chunk: the chunk on standard input, the reports on standard output.
int serve_chunk();

}  // namespace vorn::batch
