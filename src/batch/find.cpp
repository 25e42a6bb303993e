// The walk of FOLDER: images by their content, whatever their names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "batch/batch.hpp"

namespace vorn::batch {
namespace {

// Depth-first walk that collects into found. The device and inode pair names one folder to leave
// out, compared on the opened descriptor, so the spelling of its path does not matter.
class Walk {
public:
    Walk(dev_t skip_dev, ino_t skip_ino) : skip_dev_(skip_dev), skip_ino_(skip_ino) {}

    // Takes over fd: closedir closes it at the end, and the failure branch closes it by hand.
    // Descriptors stay open down the recursion, one for each level.
    void folder(int fd, const std::string& prefix) {
        DIR* dir = fdopendir(fd);
        if (dir == nullptr) {
            say("cannot read the folder " + shown(prefix) + ": " + reason(errno));
            close(fd);
            ++found.unreadable;
            return;
        }
        rewinddir(dir);  // a duplicate of FOLDER's descriptor may have been listed before
        // In name order, so that a batch is handed out the same way every time.
        std::vector<std::pair<std::string, unsigned char>> entries;
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // The entries read before an error are still walked.
        errno = 0;
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") entries.emplace_back(name, entry->d_type);
        }
        if (errno != 0)
            say("cannot read all of the folder " + shown(prefix) + ": " + reason(errno));
        std::sort(entries.begin(), entries.end());
        for (const auto& [name, type] : entries) entry(dirfd(dir), prefix + name, name, type);
        closedir(dir);
    }

    Found found;

private:
    static std::string shown(const std::string& path) {
        return path.empty() ? "FOLDER" : escaped(path);
    }

    void entry(int parent, const std::string& path, const std::string& name, unsigned char type) {
        // Some file systems give no type in the listing. DT_FIFO stands for everything else here,
        // since entry skips whatever is not a link, a folder or a regular file.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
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
            const int fd =
                openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                say("cannot read the folder " + escaped(path) + ": " + reason(errno));
                ++found.unreadable;
                return;
            }
            struct stat st {};
            if (fstat(fd, &st) == 0 && st.st_dev == skip_dev_ && st.st_ino == skip_ino_) {
                close(fd);
                return;
            }
            folder(fd, path + "/");
            return;
        }
        if (type != DT_REG) return;  // a FIFO, a device, a socket: never opened
        // No link followed, no wait for a FIFO that took the name since the listing.
        const int fd =
            openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            // With O_NOFOLLOW, ELOOP means a link now has this name, so it counts as a link and
            // not as unreadable.
            if (errno == ELOOP) {
                ++found.links;
            } else {
                say("cannot read " + escaped(path) + ": " + reason(errno));
                ++found.unreadable;
            }
            return;
        }
        struct stat st {};
        char magic[2] = {};
        // Checked again on the open descriptor, because the name may have changed hands since the
        // listing. A file shorter than two bytes is passed over without a message.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            const ssize_t got = pread(fd, magic, 2, 0);
            if (got < 0) {
                say("cannot read " + escaped(path) + ": " + reason(errno));
                ++found.unreadable;
            } else if (got == 2 && magic[0] == 'M' && magic[1] == 'Z') {
                // Size and time come from the descriptor whose first bytes were tested, so they
                // belong to the same file.
                found.images.push_back({path,
                                        static_cast<uint64_t>(st.st_size),
                                        int64_t{st.st_mtim.tv_sec},
                                        int64_t{st.st_mtim.tv_nsec}});
            }
        }
        close(fd);
    }

    dev_t skip_dev_;
    ino_t skip_ino_;
};

}  // namespace

Found find_images(int folder_fd, dev_t skip_dev, ino_t skip_ino) {
    Walk walk(skip_dev, skip_ino);
    // folder closes what it is given, so the walk gets a duplicate and the caller keeps folder_fd.
    // If dup fails, the result is empty.
    const int fd = dup(folder_fd);
    if (fd >= 0) walk.folder(fd, "");
    return std::move(walk.found);
}

}  // namespace vorn::batch
