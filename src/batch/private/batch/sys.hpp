// The system calls of vorn-batch in one place: an owning descriptor, whole reads and writes
// with one EINTR rule, folders walked by descriptor, and child processes that cannot be a -1.
// Every call that can fail gives its own error number back; none is read from errno later.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::batch::sys {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    // Closes now and says what close() said: on NFS a failed write-back shows only here.
    int close();

private:
    int fd_ = -1;
};

// Fault injection of a test build: the Nth fork, pipe, open, write or rename of this process
// tree fails (VORN_BATCH_FAULT=N, or VORN_BATCH_SERVE_FAULT=N for `--serve`). Elsewhere a no-op.
enum class Call { fork, pipe, open, write, rename };
int injected(Call call);  // the error to fail with, or 0
void arm_faults(const char* variable);

// All of `size` bytes; 0, or the error number (EIO for a write that takes nothing).
int write_all(int fd, const void* data, std::size_t size);
inline int write_all(int fd, std::string_view text) {
    return write_all(fd, text.data(), text.size());
}
// Up to `size` bytes; the count (0 at the end), or minus the error number.
ssize_t read_some(int fd, void* data, std::size_t size);
// Exactly `size` bytes: 0, kEnd when the stream ends first, or the error number.
inline constexpr int kEnd = -1;
int read_exact(int fd, void* data, std::size_t size);
// A whole small file below `dir`, at most `limit` bytes; 0 or the error number.
int read_file(int dir, const std::string& name, std::string& text, std::size_t limit);

Fd open_at(int dir, const std::string& path, int flags, int& error, mode_t mode = 0);
int make_pipe(Fd& read, Fd& write);                    // O_CLOEXEC both; 0 or the error
int make_folder_at(int dir, const std::string& name);  // 0, or the error (EEXIST included)
int rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to);
// A file without a name in the folder `dir` (O_TMPFILE), for writing; a crash leaves nothing.
Fd open_unnamed(int dir, int& error);
// Gives the unnamed file `fd` the name `to` in `to_dir`: 0, or the error (EEXIST when taken).
int link_at(int fd, int to_dir, const std::string& to);

// The names in a folder, "." and ".." left out, with their dirent types when `types` is given
// (DT_UNKNOWN where the file system does not say); 0 or the error number.
int list_folder(int dir, std::vector<std::string>& names,
                std::vector<unsigned char>* types = nullptr);
// Removes `name` below `dir` and everything in it, following no link.
void remove_tree(int dir, const std::string& name);
void empty_folder(int dir);  // everything in it, as remove_tree

// Opens the folder `path` (a relative path, "" for `root` itself) below `root`, following no
// symbolic link on the way; with `make`, makes the folders that are missing. On failure, the
// error and the path of the component that failed (`where`).
Fd open_folder_beneath(int root, std::string_view path, bool make, int& error, std::string& where);
// Opens the file `path` below `root` following no link anywhere on its path (O_NOFOLLOW itself
// guards only the last component): openat2's RESOLVE_NO_SYMLINKS, or a walk where it is missing.
Fd open_beneath(int root, const std::string& path, int flags, int& error);

// A private folder (mode 0700) under TMPDIR named PREFIX.XXXXXX, locked while this process
// lives, and removed with everything in it by its destructor. remove_dead() removes the folders
// of the same prefix whose owner died without removing them: their lock is free.
class PrivateFolder {
public:
    explicit PrivateFolder(const char* prefix);
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    bool ok() const { return fd_.ok(); }
    int error() const { return error_; }
    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    static void remove_dead(const char* prefix);

private:
    std::string parent_;
    std::string name_;
    std::string path_;
    Fd parent_fd_;
    Fd fd_;
    int error_ = 0;
};

std::string temporary_root();  // $TMPDIR, else /tmp

[[noreturn]] void exit_child(int status);  // _exit: a forked child runs no destructor

// A child process. It ends when this process dies (PR_SET_PDEATHSIG), with `death_signal`.
class Child {
public:
    Child() = default;
    ~Child();  // kills (SIGKILL) and reaps a child still running
    Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts `argv` with its standard streams on `in`, `out`, `err` (-1: /dev/null) and `keep`
    // open beside them; 0 or the error of fork, or of the exec (as the child's status 127).
    // In a process group of its own, it is spared the terminal's interrupt, which the parent
    // handles.
    int spawn(const std::vector<std::string>& argv, int in, int out, int err,
              const std::vector<std::string>& env = {}, int keep = -1, int death_signal = 15,
              bool own_group = false);
    // Forks and runs `body` in the child, which then _exits; 0 or fork's error.
    template <typename Body>
    int fork_to(Body&& body, int death_signal = 9) {
        const int error = fork_child(death_signal);
        if (error != 0) return error;
        if (pid_ == 0) {
            body();
            exit_child(0);
        }
        return 0;
    }
    bool running() const { return pid_ > 0; }
    void release() { pid_ = -1; }  // no longer this object's to kill or reap
    pid_t pid() const { return pid_; }
    void signal(int signo) const;  // to this child alone; nothing when there is none
    // Waits for its end: the wait status, or -1 when there is no child. With `timeout_ms` >= 0,
    // gives up after that long and returns -2.
    int wait(int timeout_ms = -1);

private:
    int fork_child(int death_signal);
    pid_t pid_ = -1;
};

// A program on PATH.
bool on_path(const char* name);

// `path` made absolute, links resolved; empty when it cannot be.
std::string absolute_path(const std::string& path);

// The count of processors this process may run on (its affinity mask).
unsigned processors();

// Monotonic milliseconds.
int64_t now_ms();

}  // namespace vorn::batch::sys
