// The images of a batch: found under FOLDER by their content, or named by a list.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "batch/codec.hpp"
#include "batch/sys.hpp"

namespace vorn::batch {

using codec::Identity;
using codec::Kind;

// An image: a regular file whose first two bytes are MZ.
struct Image {
    std::string path;  // under FOLDER, the bytes of its name as they are
    Identity identity;
    bool reported_before = false;  // index.tsv holds a report of it
    int code_before = 0;           // and vorn's exit status for it
    bool probed = false;           // opened by the controller, and an image
    bool other_form = false;       // its report on record is of the other form (plain, zstd)
};

// A regular file found by the walk, or a file or folder that could not be read.
struct Item {
    std::string path;  // under FOLDER, the bytes of its name as they are
    std::string key;   // escaped(path): index.tsv's key, in whose byte order the walk goes
    int error = 0;     // why it could not be read, or 0
    Identity identity;
};

// What the file `path` below `folder_fd` is, opened as images are opened: regular files only, no
// link followed anywhere on its path, no wait on a FIFO that took the name, nothing read past
// the first two bytes. An image stays open in `fd`; the identity of an opened file, and the
// error of a file that cannot be read, are given back.
Kind probe(int folder_fd, const std::string& path, sys::Fd& fd, Identity& identity, int& error);
Identity identity_of(const struct stat& st);

// The walk of FOLDER, or of the listed paths below it, one file at a time: folder by folder,
// each in the order of its escaped names (a folder's name with its "/"), which is the byte order
// of the escaped paths, so that index.tsv can be read beside it. Symbolic links are counted and
// never followed. The folder (device, inode) `skip` is not entered: REPORTS inside FOLDER. A
// listed folder is walked as FOLDER is; the listed files are sorted and each taken once.
class Walk {
public:
    Walk(int folder_fd, dev_t skip_dev, ino_t skip_ino,
         const std::vector<std::string>* paths = nullptr);
    ~Walk();
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    bool next(Item& item);  // false at the end
    uint64_t links() const { return links_; }
    void count_link() { ++links_; }

private:
    struct Name {
        std::string name;
        std::string key;  // escaped, with a "/" for a folder
        unsigned char type;
    };
    struct Level {
        sys::Fd fd;
        std::string prefix;      // of the paths in it, with its "/"
        std::string key_prefix;  // the same, escaped
        std::vector<Name> names;
        std::size_t next = 0;
        int error = 0;  // of its listing, said first
    };
    void enter(sys::Fd fd, std::string prefix, std::string key_prefix);
    bool from_folders(Item& item);
    bool from_list(Item& item);
    void list(int folder_fd, const std::vector<std::string>& paths);

    dev_t skip_dev_;
    ino_t skip_ino_;
    uint64_t links_ = 0;
    std::vector<Level> levels_;
    bool listed_ = false;  // --files-from: the items below, not the folders
    std::vector<Item> items_;
    std::size_t next_item_ = 0;
};

// Reads a --files-from list: one path a line, or NUL-separated. Each path is made plain ("./a//b"
// is "a/b"); false for an absolute path or one with "..", or a list that cannot be read, with
// what follows the list's name in the message in `why` (":ENTRY: ..." or ": REASON").
bool read_list(int fd, bool null_separated, std::vector<std::string>& paths, std::string& why);

}  // namespace vorn::batch
