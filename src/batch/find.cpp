/*
 * Finds the files under a folder, either by walking it or from a list of paths, and gives them one
 * at a time through Walk::next. A walk keeps a stack of open folders and goes depth first; a list
 * is worked out whole in the constructor, with listed folders walked by a Walk of their own. Links
 * are counted, not followed, and a path that cannot be looked at comes out as an item with its
 * error. read_list turns raw text into the paths for a list, and probe opens one path and tells
 * whether it starts as an image does.
 */
#include "batch/find.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "batch/messages.hpp"
#include "batch/sys.hpp"

namespace vorn::batch {

Identity identity_of(const struct stat& st) {
    Identity id;
    id.known = true;
    id.size = static_cast<uint64_t>(st.st_size);
    id.mtime_sec = st.st_mtim.tv_sec;
    id.mtime_nsec = st.st_mtim.tv_nsec;
    id.ctime_sec = st.st_ctim.tv_sec;
    id.ctime_nsec = st.st_ctim.tv_nsec;
    id.inode = static_cast<uint64_t>(st.st_ino);
    return id;
}

namespace {

// Anything that is not a link, folder or regular file becomes DT_FIFO, which here stands for every
// kind that the walk passes over.
unsigned char type_of(const struct stat& st) {
    return S_ISLNK(st.st_mode)   ? DT_LNK
           : S_ISDIR(st.st_mode) ? DT_DIR
           : S_ISREG(st.st_mode) ? DT_REG
                                 : DT_FIFO;
}

}  // namespace

// On Kind::image fd stays open for the caller; on the other results it holds no open file.
// identity is filled for any regular file, image or not. error is 0 for a file that is merely no
// image, one shorter than two bytes included.
Kind probe(int folder_fd, const std::string& path, sys::Fd& fd, Identity& identity, int& error) {
    error = 0;
    // What the path names is known only after the open, and without O_NONBLOCK the open of a FIFO
    // that has no writer would hang.
    fd = sys::open_beneath(folder_fd, path, O_RDONLY | O_NONBLOCK, error);
    if (!fd.ok()) return error == ELOOP ? Kind::link : Kind::unreadable;
    struct stat st {};
    char magic[2] = {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fd.reset();
        return Kind::not_image;
    }
    identity = identity_of(st);
    // pread leaves the file offset at 0, so a later read through fd starts at the first byte.
    const ssize_t got = pread(fd.get(), magic, 2, 0);
    if (got == 2 && magic[0] == 'M' && magic[1] == 'Z') return Kind::image;
    // errno is taken before the reset, as closing the file may change it.
    error = got < 0 ? errno : 0;
    fd.reset();
    return got < 0 ? Kind::unreadable : Kind::not_image;
}

Walk::Walk(int folder_fd, dev_t skip_dev, ino_t skip_ino, const std::vector<std::string>* paths)
    : skip_dev_(skip_dev), skip_ino_(skip_ino) {
    if (paths != nullptr) {
        listed_ = true;
        list(folder_fd, *paths);
        return;
    }
    // The level owns its descriptor, so it gets a duplicate and the caller's folder_fd stays open.
    enter(sys::Fd(fcntl(folder_fd, F_DUPFD_CLOEXEC, 0)), "", "");
}

Walk::~Walk() = default;

void Walk::enter(sys::Fd fd, std::string prefix, std::string key_prefix) {
    Level level;
    std::vector<std::string> names;
    std::vector<unsigned char> types;
    level.error = fd.ok() ? sys::list_folder(fd.get(), names, &types) : errno;
    level.names.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        unsigned char type = types[i];
        struct stat st {};
        if (type == DT_UNKNOWN) {
            // The file system does not say: a look of its own, an error said as the file's.
            type = fstatat(fd.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                       ? type_of(st)
                       : static_cast<unsigned char>(DT_UNKNOWN);
        }
        // The slash makes a folder sort where its contents belong among full paths: a.txt comes
        // before a/, as '.' is below '/', just as a.txt comes before a/x. The key is made before
        // the name is moved away below.
        std::string key = escaped(names[i]);
        if (type == DT_DIR) key += '/';
        level.names.push_back({std::move(names[i]), std::move(key), type});
    }
    std::sort(level.names.begin(), level.names.end(), [](const Name& a, const Name& b) {
        return a.key < b.key;
    });
    level.fd = std::move(fd);
    level.prefix = std::move(prefix);
    level.key_prefix = std::move(key_prefix);
    levels_.push_back(std::move(level));
}

bool Walk::next(Item& item) {
    item.error = 0;
    item.identity = {};
    return listed_ ? from_list(item) : from_folders(item);
}

// Each turn takes the next name of the deepest level; a folder pushes a new level, and a finished
// level is popped, which brings the walk back to its parent. The position lives in levels_, so a
// call goes on where the last one returned.
bool Walk::from_folders(Item& item) {
    while (!levels_.empty()) {
        Level& level = levels_.back();
        if (level.error != 0) {
            // A folder that cannot be listed, or only in part: named before what it gave.
            item.path = level.prefix.empty() ? "FOLDER" : level.prefix;
            item.key = escaped(item.path);
            // The error is cleared as it is given, so the next call goes on with the names the
            // folder did yield.
            item.error = std::exchange(level.error, 0);
            return true;
        }
        if (level.next == level.names.size()) {
            levels_.pop_back();
            continue;
        }
        const Name& name = level.names[level.next++];
        item.path.assign(level.prefix);
        item.path += name.name;
        if (name.type == DT_LNK) {
            ++links_;
            continue;
        }
        if (name.type == DT_DIR) {
            int error = 0;
            // Opened from the parent's descriptor with O_NOFOLLOW, so a folder replaced by a link
            // since the listing gives an error and is not followed.
            sys::Fd fd =
                sys::open_at(level.fd.get(), name.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, error);
            struct stat dir {};
            if (!fd.ok()) {
                item.key = escaped(item.path);
                item.error = error;
                return true;
            }
            // Compared by device and inode, so the folder to skip is known under any path.
            if (fstat(fd.get(), &dir) == 0 && dir.st_dev == skip_dev_ && dir.st_ino == skip_ino_) {
                continue;
            }
            std::string prefix = item.path + "/";
            // enter adds to levels_, which may move its elements, so level and name must not be
            // used after this call; the loop fetches the new top level itself.
            enter(std::move(fd), std::move(prefix), level.key_prefix + name.key);
            continue;
        }
        if (name.type == DT_UNKNOWN) {
            // The look at its type failed: the file went, or cannot be looked at.
            struct stat st {};
            if (fstatat(level.fd.get(), name.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                item.key = escaped(item.path);
                item.error = errno;
                return true;
            }
            continue;
        }
        if (name.type != DT_REG) continue;  // a FIFO, a device, a socket: never opened
        item.key.assign(level.key_prefix);
        item.key += name.key;
        return true;
    }
    return false;
}

// Looks at each path through its parent folder: a/b/c.exe opens a/b and looks at c.exe, and a path
// without a slash is looked at in FOLDER itself. Files and errors go to items_, while links only
// add to links_.
void Walk::list(int folder_fd, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        const std::size_t slash = path.rfind('/');
        int error = 0;
        std::string where;
        sys::Fd parent = sys::open_folder_beneath(folder_fd,
                                                  slash == std::string::npos
                                                      ? std::string_view()
                                                      : std::string_view(path).substr(0, slash),
                                                  false,
                                                  error,
                                                  where);
        Item item;
        item.path = path;
        item.key = escaped(path);
        if (!parent.ok()) {
            // A link on the way counts as the walk of FOLDER would count it.
            if (error == ELOOP) {
                ++links_;
            } else {
                item.error = error;
                items_.push_back(std::move(item));
            }
            continue;
        }
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        struct stat st {};
        if (fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            item.error = errno;
            items_.push_back(std::move(item));
        } else if (S_ISLNK(st.st_mode)) {
            ++links_;
        } else if (S_ISREG(st.st_mode)) {
            items_.push_back(std::move(item));
        } else if (S_ISDIR(st.st_mode)) {
            // A listed folder: walked, and its files taken into the list.
            const std::vector<std::string> none;
            // The empty list keeps the constructor from starting a walk at FOLDER; listed_ is then
            // set to false, so that next reads the level that enter adds below.
            Walk below(folder_fd, skip_dev_, skip_ino_, &none);
            below.listed_ = false;
            int open_error = 0;
            sys::Fd fd =
                sys::open_at(parent.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, open_error);
            struct stat dir {};
            if (!fd.ok()) {
                item.error = open_error;
                items_.push_back(std::move(item));
                continue;
            }
            if (fstat(fd.get(), &dir) == 0 && dir.st_dev == skip_dev_ && dir.st_ino == skip_ino_) {
                continue;
            }
            below.enter(std::move(fd), path + "/", escaped(path) + "/");
            Item found;
            while (below.next(found)) {
                items_.push_back(found);
            }
            links_ += below.links_;
        }
    }
    // A folder listed beside its own images, or an image listed twice, counts once.
    std::stable_sort(
        items_.begin(), items_.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
    // std::unique drops only neighbours with equal keys, which is why the sort has to come first.
    items_.erase(std::unique(items_.begin(),
                             items_.end(),
                             [](const Item& a, const Item& b) { return a.key == b.key; }),
                 items_.end());
}

bool Walk::from_list(Item& item) {
    if (next_item_ == items_.size()) return false;
    item = std::move(items_[next_item_++]);
    return true;
}

// Splits the text into entries and brings each to a plain relative path. On false, why starts with
// a colon, as in ":3: not a path under FOLDER: '../x'", and paths may already hold earlier
// entries.
bool read_list(int fd, bool null_separated, std::vector<std::string>& paths, std::string& why) {
    std::string text;
    char piece[1 << 16];
    for (;;) {
        const ssize_t n = sys::read_some(fd, piece, sizeof piece);
        if (n < 0) {
            why = ": " + reason(static_cast<int>(-n));
            return false;
        }
        if (n == 0) break;
        text.append(piece, static_cast<std::size_t>(n));
    }
    const char separator = null_separated ? '\0' : '\n';
    std::size_t start = 0;
    uint64_t entry = 0;
    while (start < text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        const std::string raw = text.substr(start, end - start);
        start = end + 1;
        // Empty entries are counted too, so with newlines the number in the message is the line
        // number.
        ++entry;
        std::string plain;
        std::size_t p = 0;
        bool outside = !raw.empty() && raw[0] == '/';
        while (p < raw.size()) {
            std::size_t q = raw.find('/', p);
            if (q == std::string::npos) q = raw.size();
            const std::string part = raw.substr(p, q - p);
            p = q + 1;
            // Empty and "." parts are dropped, so ./a//b/ becomes a/b. A ".." is refused wherever
            // it stands, even in a/../b, which would stay inside.
            if (part.empty() || part == ".") continue;
            if (part == "..") outside = true;
            plain += (plain.empty() ? "" : "/") + part;
        }
        if (outside) {
            why = ':';  // appended, not prefixed: g++ 12 warns of a false overlap in ":" + ...
            why += std::to_string(entry) + ": not a path under FOLDER: '" + escaped(raw) + "'";
            return false;
        }
        // A blank entry, or one of "." alone, comes out empty and adds nothing.
        if (!plain.empty()) paths.push_back(plain);
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return true;
}

}  // namespace vorn::batch
