// Windows: wide-character paths and command line, HANDLEs read with ReadFile at 64-bit
// offsets, the standard streams written with WriteFile so that no CR is ever added.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <limits>
#include <new>
#include <string>

#include "platform/platform.hpp"

namespace vorn::platform {
namespace {

HANDLE to_handle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

// ReadFile and WriteFile count in DWORDs; larger requests go in pieces.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

DWORD piece(std::size_t size) { return static_cast<DWORD>(size < kMaxPiece ? size : kMaxPiece); }

std::wstring widen(const char* utf8) {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide.data(), n);
    wide.resize(static_cast<std::size_t>(n - 1));  // without the NUL
    return wide;
}

std::string narrow(const wchar_t* wide) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string utf8(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), n, nullptr, nullptr);
    utf8.resize(static_cast<std::size_t>(n - 1));
    return utf8;
}

// The system's message for `error`, without its line break and final period, in a static
// buffer (one thread; the text is written at once). FormatMessage fills the buffer given.
const char* system_text(DWORD error) {
    static char text[256];
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr,
                               error,
                               0,
                               text,
                               sizeof text,
                               nullptr);
    while (n > 0 &&
           (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.'))
        --n;
    if (n == 0) {
        std::snprintf(text, sizeof text, "Windows error %lu", static_cast<unsigned long>(error));
    } else {
        text[n] = '\0';
    }
    return text;
}

}  // namespace

FileHandle open_for_reading(const char* path) {
    const std::wstring wide = widen(path);
    if (wide.empty()) return kNoFile;
    // Backup semantics let a directory open, as it does on POSIX; it then reads as nothing.
    const HANDLE h = ::CreateFileW(wide.c_str(),
                                   GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr,
                                   OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS,
                                   nullptr);
    return reinterpret_cast<FileHandle>(h);  // INVALID_HANDLE_VALUE is kNoFile
}

FileInfo file_info(FileHandle file) {
    const HANDLE h = to_handle(file);
    if (::GetFileType(h) != FILE_TYPE_DISK) return {};  // a pipe or a character device
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return {};
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {FileKind::directory, 0};
    return {FileKind::regular, (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow};
}

std::size_t read_at(FileHandle file, uint64_t offset, void* dest, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const uint64_t at = offset + done;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD got = 0;
        if (!::ReadFile(to_handle(file),
                        static_cast<char*>(dest) + done,
                        piece(size - done),
                        &got,
                        &where) ||
            got == 0)
            break;
        done += got;
    }
    return done;
}

std::size_t read_next(FileHandle file, void* dest, std::size_t size) {
    DWORD got = 0;
    // A pipe whose writer has gone fails with ERROR_BROKEN_PIPE: that is its end.
    if (!::ReadFile(to_handle(file), dest, piece(size), &got, nullptr)) return 0;
    return got;
}

void close(FileHandle file) {
    if (file != kNoFile) ::CloseHandle(to_handle(file));
}

const char* write_all(StandardStream stream, const char* data, std::size_t size) {
    const HANDLE h =
        ::GetStdHandle(stream == StandardStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    // A process started without the stream (closed, or never given one) has no handle for it.
    if (h == nullptr || reinterpret_cast<FileHandle>(h) == kNoFile) {
        return system_text(ERROR_INVALID_HANDLE);
    }
    while (size > 0) {
        DWORD wrote = 0;
        if (!::WriteFile(h, data, piece(size), &wrote, nullptr))
            return system_text(::GetLastError());
        if (wrote == 0) return system_text(ERROR_WRITE_FAULT);
        data += wrote;
        size -= wrote;
    }
    return nullptr;
}

Arguments::Arguments(int argc, char** argv) {
    // Anything written through the C runtime stays byte for byte as well.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    // main's argv is in the ANSI code page, which cannot hold every file name.
    count_ = argc;
    values_ = argv;
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return;
    try {
        for (int i = 0; i < count; ++i) strings_.push_back(narrow(wide[i]));
        for (const std::string& s : strings_) pointers_.push_back(s.c_str());
        pointers_.push_back(nullptr);
        count_ = count;
        values_ = pointers_.data();
    } catch (const std::bad_alloc&) {
        // No room for the UTF-8 copies: main's own argv, in the ANSI code page, still names
        // every file whose name that code page can hold.
        strings_.clear();
        pointers_.clear();
    }
    ::LocalFree(wide);
}

}  // namespace vorn::platform
