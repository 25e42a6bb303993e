/*
 * Maps pages, feeds a FIFO, makes a link and converts times through POSIX calls. A GuardedPages
 * object owns one anonymous mapping, which guard() closes a page at a time and the destructor
 * unmaps whole. The pipe helper writes from a second thread while the callback reads on the
 * calling one.
 */
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "os.hpp"
#include "run_capture.hpp"

namespace vorn::test {

GuardedPages::GuardedPages(std::size_t count)
    : page_size_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))), count_(count) {
    void* m = mmap(
        nullptr, count_ * page_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // MAP_FAILED is not a null pointer, so base_ keeps its null on failure, which ready() and the
    // destructor test for.
    if (m != MAP_FAILED) base_ = static_cast<uint8_t*>(m);
}

GuardedPages::~GuardedPages() {
    if (base_ != nullptr) munmap(base_, count_ * page_size_);
}

bool GuardedPages::guard(std::size_t index) {
    return mprotect(page(index), page_size_, PROT_NONE) == 0;
}

bool with_fed_pipe(const std::string& name, const std::vector<uint8_t>& bytes,
                   const std::function<void(const std::string& path)>& use) {
    const std::string path =
        (std::filesystem::path(write_temp_file("probe", {})).parent_path() / name).string();
    // mkfifo fails when the path exists, so a leftover of the same name goes first.
    std::filesystem::remove(path);
    if (::mkfifo(path.c_str(), 0600) != 0) return false;
    std::thread writer([&] {
        // Opening a FIFO for writing blocks until a reader opens it, so `use` has to open the path
        // before the join can return.
        if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
    });
    use(path);
    writer.join();
    std::filesystem::remove(path);
    return true;
}

std::string make_dangling_link(const std::string& path) {
    std::filesystem::remove(path);
    std::filesystem::create_symlink("no-such-target", path);
    return "";
}

bool utc_fields(std::time_t seconds, std::tm& fields) {
    return gmtime_r(&seconds, &fields) != nullptr;
}

bool local_fields(std::time_t seconds, std::tm& fields) {
    return localtime_r(&seconds, &fields) != nullptr;
}

void set_time_zone(const char* zone) {
    if (zone != nullptr)
        setenv("TZ", zone, 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace vorn::test
