/*
 * Copies fixed-size header records and names out of an image at offsets the caller gives. The NT
 * headers are read in three separate pieces, each through the same record template. Only the DOS
 * header read reports a short file; the others leave zeros for the caller to judge.
 */
#include "image/readers.hpp"

#include <cstring>

namespace vorn {
namespace {

// Records are filled from a zero-cleared byte buffer, so missing bytes read as zero.
template <typename Record>
void read_record(const ImageFile& image, Record& record, uint64_t offset) {
    unsigned char bytes[sizeof(Record)];
    image.read_at(offset, bytes, sizeof bytes);
    std::memcpy(&record, bytes, sizeof bytes);
}

}  // namespace

bool read_dos_header(const ImageFile& image, IMAGE_DOS_HEADER& dos_header) {
    unsigned char bytes[sizeof(IMAGE_DOS_HEADER)];
    // The count is the only sign of a short file, since cleared bytes look like real zeros. The
    // header is filled even when the result is false.
    const bool whole = image.read_at(0, bytes, sizeof bytes) == sizeof bytes;
    std::memcpy(&dos_header, bytes, sizeof bytes);
    return whole;
}

void read_nt_headers(const ImageFile& image, IMAGE_NT_HEADERS32& nt_headers, uint64_t offset) {
    read_record(image, nt_headers.Signature, offset);
    read_file_header(image, nt_headers.FileHeader, offset + 4);
    read_optional_header(image, nt_headers.OptionalHeader, offset + 24);
}

void read_file_header(const ImageFile& image, IMAGE_FILE_HEADER& header, uint64_t offset) {
    read_record(image, header, offset);
}

void read_optional_header(const ImageFile& image, IMAGE_OPTIONAL_HEADER32& header,
                          uint64_t offset) {
    read_record(image, header, offset);
}

void read_section_table(const ImageFile& image, std::vector<IMAGE_SECTION_HEADER>& table,
                        uint64_t offset) {
    // The caller sizes the vector first, and that size decides how much is read. Headers past the
    // end of the file come back all zero.
    if (table.empty()) return;
    std::vector<unsigned char> bytes(table.size() * sizeof(IMAGE_SECTION_HEADER));
    image.read_at(offset, bytes.data(), bytes.size());
    std::memcpy(table.data(), bytes.data(), bytes.size());
}

NameLine read_name_line(const ImageFile& image, uint64_t offset) {
    NameLine name;
    image.read_line_at(offset, name.text);
    return name;
}

}  // namespace vorn
