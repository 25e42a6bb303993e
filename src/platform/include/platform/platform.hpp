// The few operating-system calls vorn makes: reading the image file and writing the standard
// streams. One implementation per system (posix.cpp, windows.cpp), chosen by the build; this
// header needs no system header. Paths and arguments are UTF-8 on every system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::platform {

// An open file: a descriptor on POSIX, a HANDLE on Windows.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

enum class FileKind { regular, directory, other };

struct FileInfo {
    FileKind kind = FileKind::other;
    uint64_t size = 0;  // of a regular file; 0 otherwise
};

// Opens the file at the UTF-8 `path` for reading; kNoFile when it cannot be opened. A directory
// opens (it then reads as nothing), as POSIX open() does.
FileHandle open_for_reading(const char* path);
FileInfo file_info(FileHandle file);
// Reads up to `size` bytes at `offset` from a regular file; returns the count read, which is
// short only at the end of the file or on an error.
std::size_t read_at(FileHandle file, uint64_t offset, void* dest, std::size_t size);
// Reads the next bytes of a pipe or device, at most `size`; 0 at its end or on an error.
std::size_t read_next(FileHandle file, void* dest, std::size_t size);
void close(FileHandle file);

enum class StandardStream { output, error };

// Writes all bytes unchanged (no CR before LF), retrying interrupted calls and continuing
// partial writes. Returns nullptr when every byte was written, else the system's reason for the
// failure (a full disk, a closed stream, a pipe whose reader has gone while SIGPIPE is ignored),
// as text without a trailing newline; after a failure the rest of the bytes are not written.
const char* write_all(StandardStream stream, const char* data, std::size_t size);

// The command line as UTF-8 strings, program name first. POSIX passes main's `argv` through and
// allocates nothing; Windows reads the wide command line and puts the standard streams into
// binary mode, and falls back to main's `argv` when the memory for the conversion cannot be had.
class Arguments {
public:
    Arguments(int argc, char** argv);
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;
    int count() const { return count_; }
    const char* const* values() const { return values_; }  // ends with nullptr

private:
    int count_ = 0;
    const char* const* values_ = nullptr;
    std::vector<std::string> strings_;
    std::vector<const char*> pointers_;
};

}  // namespace vorn::platform
