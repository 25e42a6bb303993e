#include "driver/run.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "image/readers.hpp"
#include "image/rva.hpp"
#include "report/report.hpp"

namespace vorn {
namespace {

// Larger than the allocator's small-block caches, so that once freed it is split for whatever
// the next request asks (an exception object is about 150 bytes).
constexpr std::size_t kReserveSize = std::size_t{16} << 10;
void* reserve_block = nullptr;

void give_back_reserve() {
    std::free(reserve_block);
    reserve_block = nullptr;
    throw std::bad_alloc();
}

constexpr const char* kSeparator =
    "=========================================================================\n";

bool is_text_section(const IMAGE_SECTION_HEADER& section) {
    // The name within its 8 bytes, up to the first NUL: ".textbss" and ".TEXT" do not match.
    return std::strcmp(section_name(section).data(), ".text") == 0;
}

// Runs `body` and ends the run: its exit code, or that of the fatal condition it met, after the
// buffered output has gone out. A report that could not be written ends the run with exit 1
// and one line on standard error, whatever the run had come to.
template <typename Body>
int finish(Output& out, Output& err, Body body) {
    int code = 0;
    try {
        try {
            code = body();
        } catch (const RunExit& exit) {
            code = exit.code;
        } catch (const std::bad_alloc&) {
            // The section table, the stream buffer of a pipe, the image record: allocations the
            // reports do not answer themselves end like the reports' memory failures.
            out.write_text("Memory Error!\n");
            code = 1;
        }
        out.flush();
    } catch (const WriteError& error) {
        // What the run meant to say on standard error gives way to the reason it failed.
        err.discard();
        err.write_text("vorn: cannot write the report: ");
        err.write_text(error.reason);
        err.write_text("\n");
        code = 1;
    }
    try {
        err.flush();
    } catch (const WriteError&) {
        // Standard error cannot be written either: the exit code is all that is left.
    }
    return code;
}

int list_image(const ImageFile& image, Output& out, Output& err, ReportFacts* facts) {
    out.write_text("DOS Header:\n");
    out.write_text(kSeparator);
    IMAGE_DOS_HEADER dos_header;
    if (!read_dos_header(image, dos_header)) {
        fatal(out, "Read PE File Error while Reading DOS Header!\n", 1);
    }
    print_dos_header(out, dos_header);

    out.write_text("\nPE Header: \n");
    out.write_text(kSeparator);
    IMAGE_NT_HEADERS32 nt_headers;
    read_nt_headers(image, nt_headers, dos_header.e_lfanew);
    print_nt_headers(out, nt_headers);
    if (facts != nullptr) facts->headers(nt_headers);

    // The section table stands right behind a 224-byte optional header, whatever
    // SizeOfOptionalHeader says.
    std::vector<IMAGE_SECTION_HEADER> headers(nt_headers.FileHeader.NumberOfSections);
    read_section_table(image, headers, uint64_t{dos_header.e_lfanew} + sizeof(IMAGE_NT_HEADERS32));
    const SectionTable table(headers);
    print_section_table(out, table);
    if (facts != nullptr) {
        for (const IMAGE_SECTION_HEADER& section : table) facts->section(section);
    }

    const IMAGE_OPTIONAL_HEADER32& optional = nt_headers.OptionalHeader;
    print_imports(out, image, optional.DataDirectory[1].VirtualAddress, table, facts);
    print_exports(out, image, optional.DataDirectory[0].VirtualAddress, table, facts);

    out.write_text(kSeparator);
    const IMAGE_SECTION_HEADER* text = nullptr;
    for (const IMAGE_SECTION_HEADER& section : table) {
        if (is_text_section(section)) {
            text = &section;
            break;
        }
    }
    if (text != nullptr) {
        list_code(out, err, image, *text, optional.ImageBase + text->VirtualAddress);
    } else {
        out.write_text("Can not find .text section!\n");
    }
    return 0;
}

}  // namespace

MemoryReserve::MemoryReserve() {
    if (reserve_block != nullptr) return;  // an outer reserve is held
    reserve_block = std::malloc(kReserveSize);
    held_ = reserve_block != nullptr;
    if (held_) previous_handler_ = std::set_new_handler(give_back_reserve);
}

MemoryReserve::~MemoryReserve() {
    if (!held_) return;
    std::set_new_handler(previous_handler_);
    std::free(reserve_block);
    reserve_block = nullptr;
}

int run_image(const ImageFile& image, Output& out, Output& err, ReportFacts* facts) {
    return finish(out, err, [&] { return list_image(image, out, err, facts); });
}

int run(int argc, const char* const* argv, Output& out, Output& err) {
    return finish(out, err, [&] {
        if (argc != 2) {
            out.write_text("Usage: vorn.exe PEFile\n");
            return 0;
        }
        const std::unique_ptr<ImageFile> image = ImageFile::open(argv[1]);
        if (!image) {
            out.write_text("Can not open pe file!\n");
            return 1;
        }
        return list_image(*image, out, err, nullptr);
    });
}

}  // namespace vorn
