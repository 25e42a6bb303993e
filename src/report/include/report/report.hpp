// The reports: DOS header, NT headers (file and optional header), section table, imports
// and exports. Each writes to the run's standard output and reads through the image readers.
#pragma once

#include <cstdint>

#include "image/image_file.hpp"
#include "image/pe_records.hpp"
#include "image/rva.hpp"
#include "output/output.hpp"
#include "report/facts.hpp"

namespace vorn {

// Ends the run ("Unkown DOS Stub!", exit 1) when the MZ magic is missing.
void print_dos_header(Output& out, const IMAGE_DOS_HEADER& dos_header);

// Ends the run ("File is not a valid PE File!", exit 1) when the PE signature is missing.
void print_nt_headers(Output& out, const IMAGE_NT_HEADERS32& nt_headers);
void print_file_header(Output& out, const IMAGE_FILE_HEADER& header);
void print_optional_header(Output& out, const IMAGE_OPTIONAL_HEADER32& header);

void print_section_table(Output& out, const SectionTable& table);

// May end the run: without an import table (exit 0), or when it cannot be mapped (exit 1).
// Both note in `facts`, when given, what they print.
void print_imports(Output& out, const ImageFile& image, uint32_t import_rva,
                   const SectionTable& table, ReportFacts* facts = nullptr);

void print_exports(Output& out, const ImageFile& image, uint32_t export_rva,
                   const SectionTable& table, ReportFacts* facts = nullptr);

}  // namespace vorn
