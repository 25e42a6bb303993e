// Writes the collection that bench/million.sh runs vorn-batch over: COUNT small PE32 images of
// seven kinds made with the test image builder, in folders of 1,000 (FOLDER/d0000/...). Image I
// is of kind I % 7. Each kind is written once per copy and every other image of that kind is a
// hard link to the copy, so a million images cost a few seconds and a few dozen inodes; paths
// under FOLDER are 60 bytes on average, names ending in .exe, .dll or .sys. Prints one line per
// kind: its name, its number of images and vorn's exit code for it.
//
//   make_million COUNT FOLDER
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/pe_tables.hpp"

namespace {

using vorn::test::Bytes;
using vorn::test::ImageBuilder;
using vorn::test::SectionData;

constexpr uint32_t kImageBase = 0x00400000;
constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kStamp = 0x5E0BE100;  // a fixed link time, so every run writes the same bytes

// ext4 takes 65,000 links to one inode; a fresh copy every 50,000 leaves room for the links of
// million.sh's subset folder.
constexpr long kLinksPerCopy = 50000;
constexpr long kImagesPerFolder = 1000;

// Three functions as a compiler lays them out: a stdcall loop calling through the import address
// table, a strlen, and an entry that calls both and ExitProcess. The two indirect calls take
// the addresses of import slots, patched in by with_slots().
// clang-format off
const Bytes kCode = {
    // 401000: stdcall scan(items, bias, count)
    0x55,                                             // push ebp
    0x8B, 0xEC,                                       // mov ebp, esp
    0x83, 0xEC, 0x10,                                 // sub esp, 10h
    0x53,                                             // push ebx
    0x56,                                             // push esi
    0x57,                                             // push edi
    0x8B, 0x75, 0x08,                                 // mov esi, [ebp+8]
    0x8B, 0x7D, 0x0C,                                 // mov edi, [ebp+0Ch]
    0x33, 0xDB,                                       // xor ebx, ebx
    0x85, 0xF6,                                       // test esi, esi
    0x74, 0x1B,                                       // jz 401030
    0x8B, 0x06,                                       // mov eax, [esi]
    0x03, 0xC7,                                       // add eax, edi
    0x89, 0x45, 0xFC,                                 // mov [ebp-4], eax
    0x8D, 0x4D, 0xF0,                                 // lea ecx, [ebp-10h]
    0x51,                                             // push ecx
    0x50,                                             // push eax
    0xFF, 0x15, 0x00, 0x00, 0x00, 0x00,               // call [first slot]
    0x43,                                             // inc ebx
    0x83, 0xC6, 0x04,                                 // add esi, 4
    0x3B, 0x5D, 0x10,                                 // cmp ebx, [ebp+10h]
    0x7C, 0xE5,                                       // jl 401015
    0x8B, 0xC3,                                       // mov eax, ebx
    0x5F,                                             // pop edi
    0x5E,                                             // pop esi
    0x5B,                                             // pop ebx
    0x8B, 0xE5,                                       // mov esp, ebp
    0x5D,                                             // pop ebp
    0xC2, 0x0C, 0x00,                                 // retn 0Ch
    0xCC, 0xCC, 0xCC, 0xCC, 0xCC,                     // int3 up to the next 16 bytes
    // 401040: cdecl length(text)
    0x8B, 0x4C, 0x24, 0x04,                           // mov ecx, [esp+4]
    0x33, 0xC0,                                       // xor eax, eax
    0x80, 0x39, 0x00,                                 // cmp byte [ecx], 0
    0x74, 0x07,                                       // jz 401052
    0x40,                                             // inc eax
    0x80, 0x3C, 0x08, 0x00,                           // cmp byte [eax+ecx], 0
    0x75, 0xF9,                                       // jnz 40104B
    0xC3,                                             // retn
    0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,   // int3 up to the next 16 bytes
    0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
    // 401060: entry
    0x55,                                             // push ebp
    0x8B, 0xEC,                                       // mov ebp, esp
    0x83, 0xE4, 0xF8,                                 // and esp, -8
    0x81, 0xEC, 0x00, 0x01, 0x00, 0x00,               // sub esp, 100h
    0x68, 0x00, 0x30, 0x40, 0x00,                     // push 403000h
    0xE8, 0xCA, 0xFF, 0xFF, 0xFF,                     // call 401040
    0x83, 0xC4, 0x04,                                 // add esp, 4
    0x6A, 0x10,                                       // push 10h
    0x50,                                             // push eax
    0x68, 0x00, 0x30, 0x40, 0x00,                     // push 403000h
    0xE8, 0x7A, 0xFF, 0xFF, 0xFF,                     // call 401000
    0x0F, 0xB7, 0xC0,                                 // movzx eax, ax
    0x8D, 0x04, 0x80,                                 // lea eax, [eax+eax*4]
    0xC1, 0xE0, 0x02,                                 // shl eax, 2
    0x50,                                             // push eax
    0xFF, 0x15, 0x00, 0x00, 0x00, 0x00,               // call [second slot]
    0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,   // int3 up to the next 16 bytes
    0xCC, 0xCC,
};
// clang-format on
constexpr std::size_t kFirstSlotAt = 0x23, kSecondSlotAt = 0x92;

Bytes with_slots(uint32_t first_va, uint32_t second_va) {
    Bytes code = kCode;
    vorn::test::put_u32(code, kFirstSlotAt, first_va);
    vorn::test::put_u32(code, kSecondSlotAt, second_va);
    return code;
}

// Raw data as a linker writes it: zero up to the file alignment.
Bytes padded(Bytes data) {
    data.resize((data.size() + kFileAlignment - 1) / kFileAlignment * kFileAlignment);
    return data;
}

ImageBuilder base_builder() {
    ImageBuilder b;
    b.nt.FileHeader.TimeDateStamp = kStamp;
    vorn::IMAGE_OPTIONAL_HEADER32& o = b.optional();
    o.MajorLinkerVersion = 14;
    o.AddressOfEntryPoint = 0x1060;
    o.BaseOfCode = 0x1000;
    o.ImageBase = kImageBase;
    o.MajorOperatingSystemVersion = 6;
    o.MajorSubsystemVersion = 6;
    o.SizeOfHeaders = 0x200;
    o.SizeOfImage = 0x5000;
    o.SizeOfStackReserve = 0x100000;
    o.SizeOfStackCommit = 0x1000;
    o.SizeOfHeapReserve = 0x100000;
    o.SizeOfHeapCommit = 0x1000;
    return b;
}

void add(ImageBuilder& b, const std::string& name, uint32_t rva, uint32_t raw, const Bytes& data,
         uint32_t characteristics) {
    b.add_section(name, rva, raw, padded(data), static_cast<uint32_t>(data.size()))
        .Characteristics = characteristics;
}
// Code: execute and read; data: initialised, read, and write where kWritable is added.
constexpr uint32_t kCodeSection = 0x60000020, kDataSection = 0x40000040, kWritable = 0x80000000;

struct Imports {
    Bytes data;
    uint32_t table = 0, size = 0, first_slot_va = 0, second_slot_va = 0;
};

Imports imports_at(uint32_t rva, const std::vector<vorn::test::ImportModule>& modules) {
    SectionData data(rva);
    std::vector<vorn::IMAGE_IMPORT_DESCRIPTOR> descriptors;
    Imports imports;
    imports.table = vorn::test::lay_out_imports(data, modules, &descriptors);
    imports.size =
        static_cast<uint32_t>((modules.size() + 1) * sizeof(vorn::IMAGE_IMPORT_DESCRIPTOR));
    imports.first_slot_va = kImageBase + descriptors.front().FirstThunk;
    imports.second_slot_va = kImageBase + descriptors.front().FirstThunk + 4;
    imports.data = data.bytes();
    return imports;
}

// kCode calling through the first two slots of the first module.
Bytes code_calling(const Imports& imports) {
    return with_slots(imports.first_slot_va, imports.second_slot_va);
}

const std::vector<vorn::test::ImportModule> kKernel32 = {
    {"KERNEL32.dll",
     {{0x2B1, "GetModuleHandleA"}, {0x163, "ExitProcess"}, {0x2F5, "GetTickCount"}}}};

void point_imports(ImageBuilder& b, const Imports& imports) {
    b.optional().DataDirectory[1].VirtualAddress = imports.table;
    b.optional().DataDirectory[1].Size = imports.size;
}

struct Kind {
    const char* name;
    int exit_code;  // vorn's
    Bytes image;
};

// .text and a one-module import table: the whole report, listing included.
Bytes code_image() {
    ImageBuilder b = base_builder();
    const Imports imports = imports_at(0x2000, kKernel32);
    add(b, ".text", 0x1000, 0x200, code_calling(imports), kCodeSection);
    add(b, ".idata", 0x2000, 0x400, imports.data, kDataSection | kWritable);
    point_imports(b, imports);
    return b.build();
}

// Four modules, two imports by ordinal among them, in .rdata as the linker merges it.
Bytes imports_image() {
    ImageBuilder b = base_builder();
    const Imports imports = imports_at(
        0x2000,
        {{"KERNEL32.dll",
          {{0x163, "ExitProcess"},
           {0x2F5, "GetTickCount"},
           {0x1A4, "GetLastError"},
           {0x3C0, "HeapAlloc"},
           {0x3C7, "HeapFree"},
           {0x210, "GetProcessHeap"}}},
         {"USER32.dll", {{0x27B, "MessageBoxA"}, {0x1D0, "LoadStringA"}, {0x2E4, "wsprintfA"}}},
         {"ADVAPI32.dll", {{0x25E, "RegOpenKeyExA"}, {0x268, "RegQueryValueExA"}}},
         {"WS2_32.dll", {{0, "", 0x80000073}, {0, "", 0x80000017}}}});
    add(b, ".text", 0x1000, 0x200, code_calling(imports), kCodeSection);
    add(b, ".rdata", 0x2000, 0x400, imports.data, kDataSection);
    point_imports(b, imports);
    return b.build();
}

// An import directory at RVA 0: vorn ends at "No Import Table Found !", with exit 0.
Bytes no_imports_image() {
    ImageBuilder b = base_builder();
    add(b, ".text", 0x1000, 0x200, with_slots(0x402000, 0x402004), kCodeSection);
    add(b, ".data", 0x2000, 0x400, Bytes(0x40, 0), kDataSection | kWritable);
    return b.build();
}

// Code in a section named CODE, as some linkers name it: no .text to list.
Bytes no_text_image() {
    ImageBuilder b = base_builder();
    const Imports imports = imports_at(0x2000, kKernel32);
    add(b, "CODE", 0x1000, 0x200, code_calling(imports), kCodeSection);
    add(b, ".idata", 0x2000, 0x400, imports.data, kDataSection | kWritable);
    point_imports(b, imports);
    return b.build();
}

// e_lfanew leads to an NE signature, as in a 16-bit image: not PE, exit 1.
Bytes bad_signature_image() {
    ImageBuilder b = base_builder();
    b.nt.Signature = 0x454E;  // "NE"
    add(b, ".text", 0x1000, 0x200, kCode, kCodeSection);
    return b.build();
}

// .text last in the file and the file cut 0x50 bytes into it: the listing stops there.
Bytes truncated_image() {
    ImageBuilder b = base_builder();
    const Imports imports = imports_at(0x2000, kKernel32);
    add(b, ".text", 0x1000, 0x400, code_calling(imports), kCodeSection);
    add(b, ".idata", 0x2000, 0x200, imports.data, kDataSection | kWritable);
    point_imports(b, imports);
    Bytes image = b.build();
    image.resize(0x400 + 0x50);
    return image;
}

// A DLL exporting its three functions by name.
Bytes exports_image() {
    ImageBuilder b = base_builder();
    b.nt.FileHeader.Characteristics = 0x2102;  // DLL, 32-bit, executable
    const Imports imports = imports_at(0x2000, kKernel32);
    SectionData edata(0x3000);
    vorn::IMAGE_EXPORT_DIRECTORY directory =
        vorn::test::lay_out_exports(edata,
                                    {"sample.dll",
                                     {0x1000, 0x1040, 0x1060},
                                     {{"DllEntry", 2}, {"ScanItems", 0}, {"TextLength", 1}},
                                     1,
                                     0,
                                     kStamp});
    const uint32_t export_rva = edata.append_record(directory);
    add(b, ".text", 0x1000, 0x200, code_calling(imports), kCodeSection);
    add(b, ".idata", 0x2000, 0x400, imports.data, kDataSection | kWritable);
    add(b, ".edata", 0x3000, 0x600, edata.bytes(), kDataSection);
    point_imports(b, imports);
    b.optional().DataDirectory[0].VirtualAddress = export_rva;
    b.optional().DataDirectory[0].Size = static_cast<uint32_t>(edata.end_rva() - 0x3000);
    return b.build();
}

bool write_image(int root, const std::string& path, const Bytes& image) {
    const int fd = openat(root, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < image.size()) {
        const ssize_t n = write(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = errno;
            close(fd);
            errno = error;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return close(fd) == 0;
}

// Names such as d0123/sample-000123456-setup-wizard-resources-for-th.dll; the tail's length
// runs evenly over 20 to 46 bytes, so paths are 60 bytes on average.
const std::array<const char*, 4> kTails = {"setup-wizard-resources-for-the-installer-package",
                                           "kernel-mode-filter-driver-of-the-storage-stack",
                                           "shell-extension-handler-for-the-context-menu-of",
                                           "print-processor-and-port-monitor-of-the-spooler"};
const std::array<const char*, 3> kExtensions = {".exe", ".dll", ".sys"};

std::string image_path(long i) {
    char path[96];
    const int tail = 20 + static_cast<int>(i * 13 % 27);
    std::snprintf(path,
                  sizeof path,
                  "d%04ld/sample-%09ld-%.*s%s",
                  i / kImagesPerFolder,
                  i,
                  tail,
                  kTails[static_cast<std::size_t>(i / 3 % 4)],
                  kExtensions[static_cast<std::size_t>(i % 3)]);
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: make_million COUNT FOLDER\n", stderr);
        return 2;
    }
    char* end = nullptr;
    const long count = std::strtol(argv[1], &end, 10);
    if (*end != '\0' || count < 1) {
        std::fputs("make_million: COUNT must be a whole number, at least 1\n", stderr);
        return 2;
    }
    const std::string folder = argv[2];
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "make_million: %s: %s\n", folder.c_str(), std::strerror(errno));
        return 1;
    }
    const int root = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        std::fprintf(stderr, "make_million: %s: %s\n", folder.c_str(), std::strerror(errno));
        return 1;
    }

    const std::array<Kind, 7> kinds = {{{"code", 0, code_image()},
                                        {"imports", 0, imports_image()},
                                        {"no-imports", 0, no_imports_image()},
                                        {"no-text", 0, no_text_image()},
                                        {"bad-signature", 1, bad_signature_image()},
                                        {"truncated", 0, truncated_image()},
                                        {"exports", 0, exports_image()}}};
    struct Copy {
        std::string path;  // under FOLDER; empty before the first
        long links = 0;
    };
    std::array<Copy, kinds.size()> copies;
    std::array<long, kinds.size()> images{};

    for (long i = 0; i < count; ++i) {
        const std::string path = image_path(i);
        if (i % kImagesPerFolder == 0) {
            const std::string dir = path.substr(0, path.find('/'));
            if (mkdirat(root, dir.c_str(), 0755) != 0 && errno != EEXIST) {
                std::fprintf(stderr, "make_million: %s: %s\n", dir.c_str(), std::strerror(errno));
                return 1;
            }
        }
        const std::size_t k = static_cast<std::size_t>(i) % kinds.size();
        Copy& copy = copies[k];
        bool linked = false;
        if (!copy.path.empty() && copy.links < kLinksPerCopy) {
            linked = linkat(root, copy.path.c_str(), root, path.c_str(), 0) == 0;
            // A file system with fewer links to an inode gets more copies.
            if (!linked && errno != EMLINK) {
                std::fprintf(stderr, "make_million: %s: %s\n", path.c_str(), std::strerror(errno));
                return 1;
            }
        }
        if (linked) {
            ++copy.links;
        } else {
            if (!write_image(root, path, kinds[k].image)) {
                std::fprintf(stderr, "make_million: %s: %s\n", path.c_str(), std::strerror(errno));
                return 1;
            }
            copy = {path, 1};
        }
        ++images[k];
    }
    for (std::size_t k = 0; k < kinds.size(); ++k)
        std::printf("%s %ld %d\n", kinds[k].name, images[k], kinds[k].exit_code);
    return 0;
}
