// The few test-side system calls that differ between POSIX and Windows; one source file per
// system (os_posix.cpp, os_windows.cpp), chosen by the build. No PE record in here: the
// Windows headers define macros of the same names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace vorn::test {

// A run of pages of which chosen ones can be made inaccessible, so that a read past the end
// of a window faults at once.
class GuardedPages {
public:
    explicit GuardedPages(std::size_t count);  // readable and writable
    ~GuardedPages();
    GuardedPages(const GuardedPages&) = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;

    bool ready() const { return base_ != nullptr; }
    uint8_t* page(std::size_t index) const { return base_ + index * page_size_; }
    bool guard(std::size_t index);  // makes the page inaccessible; false when refused

private:
    std::size_t page_size_ = 0;
    std::size_t count_ = 0;
    uint8_t* base_ = nullptr;
};

// Calls `use` with the path of a named pipe that yields `bytes` to its first reader and then
// ends; false when no pipe can be made.
bool with_fed_pipe(const std::string& name, const std::vector<uint8_t>& bytes,
                   const std::function<void(const std::string& path)>& use);

// Makes `path` a symbolic link to a target that does not exist. Returns why it cannot where
// the system or its user may not make links, else an empty string.
std::string make_dangling_link(const std::string& path);

// The C library's UTC conversion.
bool utc_fields(std::time_t seconds, std::tm& fields);

// The C library's local-time conversion of `seconds`, in the zone TZ names.
bool local_fields(std::time_t seconds, std::tm& fields);

// Sets the TZ variable (unsets it for nullptr) and lets the C library read it again.
void set_time_zone(const char* zone);

}  // namespace vorn::test
