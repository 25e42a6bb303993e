/*
 * Wraps the system calls that the batch needs for files, folders, pipes, child processes and time.
 * Errors come back as errno values, returned or put in an error argument, and Fd closes its
 * descriptor when replaced. PrivateFolder builds a locked temporary folder on these helpers, and
 * Child forks, starts and reaps one process at a time. With VORN_BATCH_FAULTS defined, the
 * wrappers that open, write, rename, fork or make pipes first ask injected(), which can make one
 * chosen call fail.
 */
#include "batch/sys.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <ctime>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vorn::batch::sys {

#ifdef VORN_BATCH_FAULTS
namespace {
// Shared with every forked child, so that the Nth call of the whole tree fails, once.
struct FaultCounter {
    std::atomic<long> calls{0};
    // Calls count from 1, so 0, which strtol also gives for text that is no number, makes nothing
    // fail.
    long fail_at = 0;
};
FaultCounter* counter = nullptr;
}  // namespace

void arm_faults(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || counter != nullptr) return;
    // Mapped shared before the forks, so that children count in the same memory at the same
    // address. An ordinary global would be copied by each fork.
    void* shared = mmap(
        nullptr, sizeof(FaultCounter), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    counter = new (shared) FaultCounter;
    counter->fail_at = std::strtol(value, nullptr, 10);
    // Not passed on: a program this one starts counts from its own variable.
    unsetenv(variable);
}

// fetch_add gives each call in the process tree its own number: with fail_at 3 just the third one
// fails. A mkdir counts as an open, and a link as a rename.
int injected(Call call) {
    if (counter == nullptr || counter->calls.fetch_add(1) + 1 != counter->fail_at) return 0;
    static const char* const kNames[] = {"fork", "pipe", "open", "write", "rename"};
    const char* log = std::getenv("VORN_BATCH_FAULT_LOG");
    if (log != nullptr) {
        const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const std::string line = std::string(kNames[static_cast<int>(call)]) + "\n";
            if (::write(fd, line.data(), line.size()) < 0) {
            }
            ::close(fd);
        }
    }
    return call == Call::fork ? EAGAIN : call == Call::pipe ? EMFILE : EIO;
}
#else
void arm_faults(const char*) {}
int injected(Call) { return 0; }
#endif

// _exit runs no atexit handlers and flushes no stdio buffers, which in a forked child are copies
// of its parent's.
void exit_child(int status) { _exit(status); }

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// Reports the error that reset() drops. For a file just written, it can be the first sign that
// data was lost.
int Fd::close() {
    if (fd_ < 0) return 0;
    const int result = ::close(fd_);
    fd_ = -1;
    // EINTR after close: the descriptor is gone on Linux, and the data went or did not.
    return result == 0 || errno == EINTR ? 0 : errno;
}

// Goes on after a short write until all is written. A write that takes nothing becomes EIO, so
// that the loop cannot spin for ever.
int write_all(int fd, const void* data, std::size_t size) {
    if (const int error = injected(Call::write)) return error;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

ssize_t read_some(int fd, void* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n >= 0) return n;
        if (errno != EINTR) return -errno;
    }
}

// An end before size bytes gives kEnd, even if some bytes were read; spawn() relies on this.
int read_exact(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = read_some(fd, p, size);
        if (n < 0) return static_cast<int>(-n);
        if (n == 0) return kEnd;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// O_NONBLOCK keeps the open from waiting on a FIFO without a writer. A file of exactly limit bytes
// is accepted and one byte more gives EFBIG; text then keeps the pieces read so far.
int read_file(int dir, const std::string& name, std::string& text, std::size_t limit) {
    int error = 0;
    const Fd fd = open_at(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, error);
    text.clear();
    if (!fd.ok()) return error;
    char piece[1 << 16];
    for (;;) {
        const ssize_t n = read_some(fd.get(), piece, sizeof piece);
        if (n < 0) return static_cast<int>(-n);
        if (n == 0) return 0;
        if (text.size() + static_cast<std::size_t>(n) > limit) return EFBIG;
        text.append(piece, static_cast<std::size_t>(n));
    }
}

// Sets error to 0 on success and to an errno with an empty Fd otherwise. O_CLOEXEC is added each
// time, so a program started later inherits no descriptor unless spawn() is told to keep it.
Fd open_at(int dir, const std::string& path, int flags, int& error, mode_t mode) {
    error = injected(Call::open);
    if (error != 0) return Fd();
    for (;;) {
        const int fd = ::openat(dir, path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) break;
    }
    error = errno;
    return Fd();
}

int make_pipe(Fd& read, Fd& write) {
    if (const int error = injected(Call::pipe)) return error;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read.reset(fds[0]);
    write.reset(fds[1]);
    return 0;
}

int make_folder_at(int dir, const std::string& name) {
    if (const int error = injected(Call::open)) return error;
    return ::mkdirat(dir, name.c_str(), 0777) == 0 ? 0 : errno;
}

// The file has no name and vanishes with its last descriptor, unless link_at() names it first.
Fd open_unnamed(int dir, int& error) {
#ifdef O_TMPFILE
    return open_at(dir, ".", O_TMPFILE | O_WRONLY, error, 0644);
#else
    error = EOPNOTSUPP;
    return Fd();
#endif
}

// Unlike rename_at(), this does not replace a file: if the name is taken, the result is EEXIST.
int link_at(int fd, int to_dir, const std::string& to) {
    if (const int error = injected(Call::rename)) return error;
#ifdef __linux__
    if (::linkat(fd, "", to_dir, to.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    // AT_EMPTY_PATH wants CAP_DAC_READ_SEARCH on kernels before 6.10: the /proc name instead.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), to_dir, to.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
#else
    (void)fd;
    (void)to_dir;
    (void)to;
    return EOPNOTSUPP;
#endif
}

int rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    if (const int error = injected(Call::rename)) return error;
    return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

int list_folder(int dir, std::vector<std::string>& names, std::vector<unsigned char>* types) {
    names.clear();
    if (types != nullptr) types->clear();
    // A descriptor of its own: readdir keeps its offset in the open file, shared by duplicates.
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* folder = fdopendir(fd);
    if (folder == nullptr) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    while (const dirent* entry = readdir(folder)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
            names.emplace_back(name);
            if (types != nullptr) types->push_back(entry->d_type);
        }
        errno = 0;
    }
    const int error = errno;
    closedir(folder);
    return error;
}

// Tries a plain unlink first, and only a folder, refused with EISDIR or EPERM, is opened and
// emptied. O_NOFOLLOW keeps the descent from entering a link put there meanwhile. Errors are not
// reported; what cannot be removed stays.
void remove_tree(int dir, const std::string& name) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        empty_folder(fd);
        ::close(fd);
    }
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

// The names are listed in full before the first is removed, so the listing does not run over a
// folder that is changing.
void empty_folder(int dir) {
    std::vector<std::string> names;
    list_folder(dir, names);
    for (const std::string& name : names) remove_tree(dir, name);
}

// Opens path one name at a time, each relative to the folder before it and without following a
// symbolic link, and makes missing ones if make is set. On failure where holds the path up to the
// name that failed: if b is a link in a/b/c, where is a/b. An empty path gives a duplicate of
// root, so the caller's own descriptor is not closed.
Fd open_folder_beneath(int root, std::string_view path, bool make, int& error, std::string& where) {
    error = 0;
    Fd folder(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!folder.ok()) {
        error = errno;
        return Fd();
    }
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string name(path.substr(start, slash - start));
        const std::size_t end = slash;
        start = slash + 1;
        if (name.empty() || name == ".") continue;
        where = std::string(path.substr(0, end));
        if (make) {
            const int made = make_folder_at(folder.get(), name);
            if (made != 0 && made != EEXIST) {
                error = made;
                return Fd();
            }
        }
        Fd next = open_at(folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, error);
        // With O_DIRECTORY a link may be refused as ENOTDIR, like a plain file. The fstatat tells
        // the two apart, and a link becomes ELOOP, which Folders::why_not() looks for.
        if (!next.ok()) {
            struct stat st {};
            if ((error == ELOOP || error == ENOTDIR) &&
                ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode)) {
                error = ELOOP;
            }
            return Fd();
        }
        folder = std::move(next);
    }
    where.clear();
    return folder;
}

// Uses openat2 where it works, so that the kernel refuses links and ways out of root in one call.
// Once that gives ENOSYS or EPERM, this and later calls walk the folders with
// open_folder_beneath() and open the last name in the one reached.
Fd open_beneath(int root, const std::string& path, int flags, int& error) {
#if defined(__linux__) && defined(SYS_openat2)
    static bool have_openat2 = true;
    if (have_openat2) {
        error = injected(Call::open);
        if (error != 0) return Fd();
        open_how how{};
        how.flags = static_cast<unsigned>(flags | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        for (int tries = 0;; ++tries) {
            const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
            if (fd >= 0) return Fd(static_cast<int>(fd));
            // EAGAIN: a rename elsewhere raced the walk; a few more tries, then the error.
            if (errno == EINTR || (errno == EAGAIN && tries < 8)) continue;
            break;
        }
        error = errno;
        if (error != ENOSYS && error != EPERM) return Fd();
        have_openat2 = false;  // an older kernel, or a seccomp filter that refuses the call
    }
#endif
    const std::size_t slash = path.rfind('/');
    std::string where;
    const Fd folder = open_folder_beneath(
        root,
        slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash),
        false,
        error,
        where);
    if (!folder.ok()) return Fd();
    return open_at(folder.get(),
                   slash == std::string::npos ? path : path.substr(slash + 1),
                   flags | O_NOFOLLOW,
                   error);
}

std::string temporary_root() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// Makes and locks the folder, and sets error_ if a step fails. fd_ is set last, so the destructor
// touches nothing for a folder that was not finished. With prefix p, mkdtemp may give
// p-new.abcdef, which is then renamed to p.abcdef.
PrivateFolder::PrivateFolder(const char* prefix) {
    parent_ = temporary_root();
    remove_dead(prefix);
    // Made under a name that remove_dead() never takes, locked, then given its own: another
    // run's cleaning cannot take it between the mkdtemp and the lock.
    std::string pattern = parent_ + "/" + prefix + "-new.XXXXXX";
    if (const int error = injected(Call::open)) {
        error_ = error;
        return;
    }
    if (mkdtemp(pattern.data()) == nullptr) {
        error_ = errno;
        return;
    }
    Fd fd = open_at(AT_FDCWD, pattern, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, error_);
    if (!fd.ok() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (error_ == 0) error_ = errno;
        ::rmdir(pattern.c_str());
        return;
    }
    name_ = std::string(prefix) + "." + pattern.substr(pattern.size() - 6);
    path_ = parent_ + "/" + name_;
    if (::rename(pattern.c_str(), path_.c_str()) != 0) {
        error_ = errno;
        ::rmdir(pattern.c_str());
        return;
    }
    parent_fd_ = open_at(AT_FDCWD, parent_, O_RDONLY | O_DIRECTORY, error_);
    fd_ = std::move(fd);
}

PrivateFolder::~PrivateFolder() {
    if (!fd_.ok()) return;
    empty_folder(fd_.get());
    if (parent_fd_.ok()) {
        ::unlinkat(parent_fd_.get(), name_.c_str(), AT_REMOVEDIR);
    } else {
        ::rmdir(path_.c_str());
    }
}

// Removes folders left by runs that died. The flock belongs to the open folder, so it lasts while
// the owner, or a forked child that inherited the descriptor, still has it open; getting the lock
// shows that none does.
void PrivateFolder::remove_dead(const char* prefix) {
    int error = 0;
    const Fd parent = open_at(AT_FDCWD, temporary_root(), O_RDONLY | O_DIRECTORY, error);
    std::vector<std::string> names;
    if (!parent.ok() || list_folder(parent.get(), names) != 0) return;
    const std::string start = std::string(prefix) + ".";
    const uid_t me = ::geteuid();
    for (const std::string& name : names) {
        if (name.size() != start.size() + 6 || name.compare(0, start.size(), start) != 0) continue;
        const int fd =
            ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        // Only our own, and only when its owner's lock has gone with its owner.
        if (::fstat(fd, &st) == 0 && st.st_uid == me && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            remove_tree(parent.get(), name);
        }
        ::close(fd);
    }
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

// Returns 0 in both processes: pid_ is then the child's id in the parent and 0 in the child, where
// signal(), wait() and the destructor do nothing with it. On Linux the death signal follows the
// thread that forked.
int Child::fork_child(int death_signal) {
    if (pid_ > 0) return EBUSY;
    if (const int error = injected(Call::fork)) return error;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return errno;
    if (pid == 0) {
#ifdef __linux__
        ::prctl(PR_SET_PDEATHSIG, death_signal);
#endif
        if (::getppid() != parent) _exit(1);  // the parent died before the line above
    }
    pid_ = pid;
    return 0;
}

// Starts argv, which must hold at least the program, and returns 0 once the exec has worked, or
// else its errno. A negative in, out or err becomes /dev/null. The env strings are put into the
// child's environment only, and before execvp, so a PATH among them counts in the search.
int Child::spawn(const std::vector<std::string>& argv, int in, int out, int err,
                 const std::vector<std::string>& env, int keep, int death_signal, bool own_group) {
    // The exec's error comes back through a pipe that the exec closes.
    int report[2];
    if (const int error = injected(Call::pipe)) return error;
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    const int error = fork_child(death_signal);
    if (error != 0) {
        ::close(report[0]);
        ::close(report[1]);
        return error;
    }
    if (pid_ == 0) {
        if (own_group) ::setpgid(0, 0);
        const int null = ::open("/dev/null", O_RDWR);
        const int fds[3] = {in >= 0 ? in : null, out >= 0 ? out : null, err >= 0 ? err : null};
        // Above 2 first, so that one dup2 cannot close a descriptor another still needs.
        int high[3];
        for (int i = 0; i < 3; ++i) high[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        // dup2 clears close-on-exec on 0, 1 and 2, while the high copies keep it and go at the
        // exec. With in 1 and out 0, a direct dup2 onto 0 would destroy what out needs.
        for (int i = 0; i < 3; ++i) ::dup2(high[i], i);
        if (keep >= 0) ::fcntl(keep, F_SETFD, 0);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        const int failed = errno;
        if (::write(report[1], &failed, sizeof failed) < 0) {
        }
        _exit(127);
    }
    ::close(report[1]);
    int failed = 0;
    // Waits for the exec: if it works the pipe closes empty and this gives kEnd, if not the
    // child's errno arrives and the child is reaped. The parent must have closed its own write
    // end, or the read would not end.
    const int got = read_exact(report[0], &failed, sizeof failed);
    ::close(report[0]);
    if (got == 0) {
        wait();
        return failed;
    }
    return 0;
}

void Child::signal(int signo) const {
    // The test matters: kill with 0 would reach the caller's whole process group, and with -1
    // nearly every process it may signal.
    if (pid_ > 0) ::kill(pid_, signo);
}

// A negative timeout blocks, 0 looks once, and others look every 10 ms: 25 gives up after about
// 30. Returns the raw waitpid status, -1 without a child or on an error, or -2 if it still runs.
// After -2 pid_ is kept, so the caller can wait again or send a signal.
int Child::wait(int timeout_ms) {
    if (pid_ <= 0) return -1;
    const int64_t until = timeout_ms < 0 ? 0 : now_ms() + timeout_ms;
    int status = 0;
    for (;;) {
        const pid_t got = ::waitpid(pid_, &status, timeout_ms < 0 ? 0 : WNOHANG);
        if (got == pid_) break;
        if (got < 0 && errno != EINTR) {
            status = -1;
            break;
        }
        if (got == 0) {
            if (now_ms() >= until) return -2;
            ::poll(nullptr, 0, 10);
        }
    }
    pid_ = -1;
    return status;
}

// Links are resolved and the path must exist; otherwise the result is empty.
std::string absolute_path(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

bool on_path(const char* name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The test allows start to equal the size, so that an empty last entry counts too: /bin: means
    // /bin and then the current folder.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

unsigned processors() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask can hold fewer processors than are online, and only those in it can run
    // this process.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

// Monotonic, so that setting the clock does not stretch or cut a timeout; only differences between
// two results mean anything.
int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace vorn::batch::sys
