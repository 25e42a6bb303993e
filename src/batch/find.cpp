#include "batch/find.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "batch/messages.hpp"
#include "batch/sys.hpp"

namespace vorn::batch {
namespace {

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

class Walk {
public:
    Walk(dev_t skip_dev, ino_t skip_ino) : skip_dev_(skip_dev), skip_ino_(skip_ino) {}

    void folder(int fd, const std::string& prefix) {
        std::vector<std::string> names;
        std::vector<unsigned char> types;
        if (const int error = sys::list_folder(fd, names, &types)) {
            cannot_read(prefix.empty() ? "FOLDER" : prefix, error, {});
            if (names.empty()) return;
        }
        // In name order, so that a batch is handed out the same way every time.
        std::vector<std::size_t> order(names.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return names[a] < names[b];
        });
        for (const std::size_t i : order) entry(fd, prefix + names[i], names[i], types[i]);
    }

    // One name in the folder `parent`, at `path` under FOLDER; `type` as the listing gave it.
    void entry(int parent, const std::string& path, const std::string& name,
               unsigned char type = DT_UNKNOWN) {
        struct stat st {};
        if (type == DT_UNKNOWN) {
            if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                cannot_read(path, errno, {});
                return;
            }
            type = S_ISLNK(st.st_mode)   ? DT_LNK
                   : S_ISDIR(st.st_mode) ? DT_DIR
                   : S_ISREG(st.st_mode) ? DT_REG
                                         : DT_FIFO;
        }
        if (type == DT_LNK) {
            ++found.links;
            return;
        }
        if (type == DT_DIR) {
            int error = 0;
            const sys::Fd fd =
                sys::open_at(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, error);
            if (!fd.ok()) {
                cannot_read(path, error, {});
                return;
            }
            struct stat dir {};
            if (fstat(fd.get(), &dir) == 0 && dir.st_dev == skip_dev_ && dir.st_ino == skip_ino_) {
                return;
            }
            folder(fd.get(), path + "/");
            return;
        }
        if (type != DT_REG) return;  // a FIFO, a device, a socket: never opened
        // No link followed, no wait for a FIFO that took the name since the listing.
        int error = 0;
        const sys::Fd fd = sys::open_at(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, error);
        if (!fd.ok()) {
            if (error == ELOOP) {
                ++found.links;
            } else {
                // The file is there, if not readable: its identity tells when it changes.
                const bool known = fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
                cannot_read(path, error, known ? identity_of(st) : Identity{});
            }
            return;
        }
        char magic[2] = {};
        if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        const ssize_t got = pread(fd.get(), magic, 2, 0);
        if (got < 0) {
            cannot_read(path, errno, identity_of(st));
        } else if (got == 2 && magic[0] == 'M' && magic[1] == 'Z') {
            found.images.push_back({path, identity_of(st)});
        }
    }

    void cannot_read(const std::string& path, int error, const Identity& id) {
        say("cannot read " + escaped(path) + ": " + reason(error));
        found.unreadable.push_back({path, "cannot read: " + reason(error), id});
    }

    Found found;

private:
    dev_t skip_dev_;
    ino_t skip_ino_;
};

}  // namespace

Found find_images(int folder_fd, dev_t skip_dev, ino_t skip_ino,
                  const std::vector<std::string>* paths) {
    Walk walk(skip_dev, skip_ino);
    if (paths == nullptr) {
        walk.folder(folder_fd, "");
        return std::move(walk.found);
    }
    for (const std::string& path : *paths) {
        const std::size_t slash = path.rfind('/');
        int error = 0;
        std::string where;
        const sys::Fd parent = sys::open_folder_beneath(
            folder_fd,
            slash == std::string::npos ? std::string_view()
                                       : std::string_view(path).substr(0, slash),
            false,
            error,
            where);
        if (!parent.ok() && error == ELOOP) {
            ++walk.found.links;  // a link on the way, as the walk of FOLDER would not follow it
        } else if (!parent.ok()) {
            walk.cannot_read(path, error, {});
        } else {
            walk.entry(
                parent.get(), path, slash == std::string::npos ? path : path.substr(slash + 1));
        }
    }
    // A folder listed beside its own images, or an image listed twice, counts once.
    auto& images = walk.found.images;
    std::sort(images.begin(), images.end(), [](const Image& a, const Image& b) {
        return a.path < b.path;
    });
    images.erase(std::unique(images.begin(),
                             images.end(),
                             [](const Image& a, const Image& b) { return a.path == b.path; }),
                 images.end());
    return std::move(walk.found);
}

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
        ++entry;
        std::string plain;
        std::size_t p = 0;
        bool outside = !raw.empty() && raw[0] == '/';
        while (p < raw.size()) {
            std::size_t q = raw.find('/', p);
            if (q == std::string::npos) q = raw.size();
            const std::string part = raw.substr(p, q - p);
            p = q + 1;
            if (part.empty() || part == ".") continue;
            if (part == "..") outside = true;
            plain += (plain.empty() ? "" : "/") + part;
        }
        if (outside) {
            why = ':';  // appended, not prefixed: g++ 12 warns of a false overlap in ":" + ...
            why += std::to_string(entry) + ": not a path under FOLDER: '" + escaped(raw) + "'";
            return false;
        }
        if (!plain.empty()) paths.push_back(plain);
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return true;
}

}  // namespace vorn::batch
