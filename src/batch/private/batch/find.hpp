// The images of a batch: found under FOLDER by their content, or named by a list.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::batch {

// What tells a file from the file that replaced it: a copy with its time kept (cp -p, tar x,
// rsync -a) has another inode or status-change time, whatever its size and modification time.
struct Identity {
    bool known = false;
    uint64_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
    int64_t ctime_sec = 0;
    int64_t ctime_nsec = 0;
    uint64_t inode = 0;

    bool operator==(const Identity&) const = default;
};

// An image: a regular file whose first two bytes are MZ.
struct Image {
    std::string path;  // under FOLDER, the bytes of its name as they are
    Identity identity;
};

// A file that could not be read, or a listed path that is not there.
struct Unreadable {
    std::string path;
    std::string why;
    Identity identity;
};

struct Found {
    std::vector<Image> images;  // in the byte order of their paths, each once
    std::vector<Unreadable> unreadable;
    uint64_t links = 0;  // symbolic links, never followed
};

// The walk of FOLDER (`paths` empty) or of the listed paths below it. Only regular files are
// opened, without following a link, and without waiting on anything (O_NONBLOCK); nothing is
// read beyond the first two bytes. The folder (device, inode) `skip` is not entered: REPORTS
// inside FOLDER.
Found find_images(int folder_fd, dev_t skip_dev, ino_t skip_ino,
                  const std::vector<std::string>* paths = nullptr);

// Reads a --files-from list: one path a line, or NUL-separated. Each path is made plain ("./a//b"
// is "a/b"); false for an absolute path or one with "..", or a list that cannot be read, with
// what follows the list's name in the message in `why` (":ENTRY: ..." or ": REASON").
bool read_list(int fd, bool null_separated, std::vector<std::string>& paths, std::string& why);

}  // namespace vorn::batch
