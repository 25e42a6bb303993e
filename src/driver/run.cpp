#include "run.hpp"

#include <cstring>
#include <new>
#include <vector>

#include "readers.hpp"
#include "report.hpp"
#include "rva.hpp"

namespace vorn {
namespace {

constexpr const char* kSeparator =
    "=========================================================================\n";

bool is_text_section(const IMAGE_SECTION_HEADER& section) {
    // The name within its 8 bytes, up to the first NUL: ".textbss" and ".TEXT" do not match.
    return std::strcmp(section_name(section).data(), ".text") == 0;
}

}  // namespace

int run_image(const ImageFile& image, Output& out, Output& err) {
    try {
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

        // The section table stands right behind a 224-byte optional header, whatever
        // SizeOfOptionalHeader says.
        std::vector<IMAGE_SECTION_HEADER> headers(nt_headers.FileHeader.NumberOfSections);
        read_section_table(
            image, headers, uint64_t{dos_header.e_lfanew} + sizeof(IMAGE_NT_HEADERS32));
        const SectionTable table(headers);
        print_section_table(out, table);

        const IMAGE_OPTIONAL_HEADER32& optional = nt_headers.OptionalHeader;
        print_imports(out, image, optional.DataDirectory[1].VirtualAddress, table);
        IMAGE_EXPORT_DIRECTORY export_directory{};
        print_exports(
            out, image, optional.DataDirectory[0].VirtualAddress, table, export_directory);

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
    } catch (const RunExit& exit) {
        out.flush();
        err.flush();
        return exit.code;
    } catch (const std::bad_alloc&) {
        // Only the section table can get here (at most 65535 headers); the directory readers
        // report their own. Ended like the other memory failures rather than by std::terminate.
        out.write_text("Memory Error!\n");
        out.flush();
        err.flush();
        return 1;
    }
    out.flush();
    err.flush();
    return 0;
}

int run(int argc, const char* const* argv, Output& out, Output& err) {
    if (argc != 2) {
        out.write_text("Usage: vorn.exe PEFile\n");
        out.flush();
        return 0;
    }
    std::unique_ptr<ImageFile> image = ImageFile::open(argv[1]);
    if (!image) {
        out.write_text("Can not open pe file!\n");
        out.flush();
        return 1;
    }
    return run_image(*image, out, err);
}

}  // namespace vorn
