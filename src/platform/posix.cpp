// POSIX: descriptors, pread for the image, write(2) for the standard streams.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.hpp"

namespace vorn::platform {

FileHandle open_for_reading(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    return fd < 0 ? kNoFile : FileHandle{fd};
}

FileInfo file_info(FileHandle file) {
    struct stat st {};
    if (::fstat(static_cast<int>(file), &st) != 0) return {};
    if (S_ISREG(st.st_mode)) return {FileKind::regular, static_cast<uint64_t>(st.st_size)};
    if (S_ISDIR(st.st_mode)) return {FileKind::directory, 0};
    return {};
}

std::size_t read_at(FileHandle file, uint64_t offset, void* dest, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(static_cast<int>(file),
                                    static_cast<char*>(dest) + done,
                                    size - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

std::size_t read_next(FileHandle file, void* dest, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(file), dest, size);
        if (got < 0 && errno == EINTR) continue;
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
}

void close(FileHandle file) {
    if (file != kNoFile) ::close(static_cast<int>(file));
}

const char* write_all(StandardStream stream, const char* data, std::size_t size) {
    const int fd = stream == StandardStream::output ? STDOUT_FILENO : STDERR_FILENO;
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // SIGPIPE keeps its default action, so EPIPE is seen only where it is ignored.
        if (n < 0) return std::strerror(errno);
        // write(2) of at least one byte does not return 0; if it ever did, nothing would move.
        if (n == 0) return std::strerror(EIO);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return nullptr;
}

Arguments::Arguments(int argc, char** argv) : count_(argc), values_(argv) {}

}  // namespace vorn::platform
