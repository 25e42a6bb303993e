/*
 * Provides the test-side system calls through the Win32 API and the Microsoft C runtime.
 * GuardedPages reserves and commits one block of pages, then changes the protection of single
 * pages inside it. The pipe helper creates the pipe before starting its writer thread, so the path
 * exists by the time the callback runs. The thread owns the pipe handle from then on and closes
 * it, and the helper joins it before returning.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <thread>

#include "os.hpp"

namespace vorn::test {

GuardedPages::GuardedPages(std::size_t count) : count_(count) {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    page_size_ = info.dwPageSize;
    base_ = static_cast<uint8_t*>(
        ::VirtualAlloc(nullptr, count_ * page_size_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

GuardedPages::~GuardedPages() {
    // MEM_RELEASE requires a size of 0 and frees the whole reservation, guarded pages included.
    if (base_ != nullptr) ::VirtualFree(base_, 0, MEM_RELEASE);
}

bool GuardedPages::guard(std::size_t index) {
    // VirtualProtect fails without a place to store the old protection, even though it is not used
    // here.
    DWORD old = 0;
    return ::VirtualProtect(page(index), page_size_, PAGE_NOACCESS, &old) != 0;
}

bool with_fed_pipe(const std::string& name, const std::vector<uint8_t>& bytes,
                   const std::function<void(const std::string& path)>& use) {
    const std::string path =
        "\\\\.\\pipe\\vorn_tests_" + std::to_string(::GetCurrentProcessId()) + "_" + name;
    const HANDLE pipe = ::CreateNamedPipeA(path.c_str(),
                                           PIPE_ACCESS_OUTBOUND,
                                           PIPE_TYPE_BYTE | PIPE_WAIT,
                                           1,
                                           65536,
                                           65536,
                                           0,
                                           nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return false;
    std::thread writer([&] {
        // A reader may connect between the pipe's creation and this call. ConnectNamedPipe then
        // returns zero with ERROR_PIPE_CONNECTED, which still means a usable connection.
        if (::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED) {
            const uint8_t* data = bytes.data();
            std::size_t left = bytes.size();
            while (left > 0) {
                DWORD wrote = 0;
                // Writes are capped at 65536 bytes: 150000 bytes go out as 65536, 65536 and 18928
                // when each write is complete. A failed write, as when the reader closes early,
                // ends the loop.
                const DWORD ask = static_cast<DWORD>(left < 65536 ? left : 65536);
                if (!::WriteFile(pipe, data, ask, &wrote, nullptr) || wrote == 0) break;
                data += wrote;
                left -= wrote;
            }
            // Until the reader has taken everything or closed its end; then closing this end
            // is the end of the pipe for the reader.
            ::FlushFileBuffers(pipe);
        }
        ::CloseHandle(pipe);
    });
    use(path);
    // A run that never opened the pipe would leave the writer waiting: connect once.
    const HANDLE probe =
        ::CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe != INVALID_HANDLE_VALUE) ::CloseHandle(probe);
    writer.join();
    return true;
}

std::string make_dangling_link(const std::string&) {
    return "symbolic links need a privilege on Windows and the C++ library makes none";
}

// The Microsoft gmtime_s takes the result first and returns 0 on success.
bool utc_fields(std::time_t seconds, std::tm& fields) { return ::gmtime_s(&fields, &seconds) == 0; }

bool local_fields(std::time_t seconds, std::tm& fields) {
    return ::localtime_s(&fields, &seconds) == 0;
}

void set_time_zone(const char* zone) {
    ::_putenv_s("TZ", zone != nullptr ? zone : "");
    ::_tzset();
}

}  // namespace vorn::test
