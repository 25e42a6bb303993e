// The whole run as one function: arguments and output streams in, exit code out.
// main() only forwards to it, so tests and fuzzers run the tool in-process.
#pragma once

#include "image/image_file.hpp"
#include "image/pe_records.hpp"
#include "output/output.hpp"

namespace vorn {

int run(int argc, const char* const* argv, Output& out, Output& err);

// The reports and the listing on an image that is already open.
int run_image(const ImageFile& image, Output& out, Output& err);

// Lists `section` as x86 code, one line per instruction, from virtual address `base`.
void list_code(Output& out, Output& err, const ImageFile& image,
               const IMAGE_SECTION_HEADER& section, uint32_t base);

}  // namespace vorn
