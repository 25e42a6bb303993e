// Readers of the fixed headers at the front of a PE image, and of names as the tables hold
// them. All reads follow the reading rule of ImageFile: a missing part reads as zero and is
// caught by later tests. None prints.
#pragma once

#include <cstdint>
#include <vector>

#include "image/image_file.hpp"
#include "image/pe_records.hpp"

namespace vorn {

// Fills `dos_header` from offset 0. False when the file supplies fewer than 64 bytes (or cannot
// be read): the caller ends the run, without looking at the content.
[[nodiscard]] bool read_dos_header(const ImageFile& image, IMAGE_DOS_HEADER& dos_header);

void read_nt_headers(const ImageFile& image, IMAGE_NT_HEADERS32& nt_headers, uint64_t offset);
void read_file_header(const ImageFile& image, IMAGE_FILE_HEADER& header, uint64_t offset);
void read_optional_header(const ImageFile& image, IMAGE_OPTIONAL_HEADER32& header, uint64_t offset);

// Reads `table.size()` consecutive section headers at `offset`.
void read_section_table(const ImageFile& image, std::vector<IMAGE_SECTION_HEADER>& table,
                        uint64_t offset);

// A name as the tables hold it, read as a line (ImageFile::read_line_at): the text up to its
// first NUL, at most 79 bytes. Held for one report line, then dropped.
struct NameLine {
    char text[80];
};
NameLine read_name_line(const ImageFile& image, uint64_t offset);

}  // namespace vorn
