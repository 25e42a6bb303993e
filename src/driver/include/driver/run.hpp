// The whole run as one function: arguments and output streams in, exit code out.
// main() only forwards to it, so tests and fuzzers run the tool in-process.
#pragma once

#include "image/image_file.hpp"
#include "image/pe_records.hpp"
#include "output/output.hpp"

namespace vorn {

class ReportFacts;  // report/facts.hpp

// A block of memory held for the length of a run and given back the first time an allocation
// fails, before std::bad_alloc is thrown: the exception that ends the run, and the one of a
// failed write after it, are made on the heap too, and find room there even when nothing else
// does. held() is false when not even the block could be had, and the run must then end
// without throwing; a second reserve while one is held holds nothing itself.
class MemoryReserve {
public:
    MemoryReserve();
    ~MemoryReserve();
    MemoryReserve(const MemoryReserve&) = delete;
    MemoryReserve& operator=(const MemoryReserve&) = delete;
    bool held() const { return held_; }

private:
    bool held_ = false;
    void (*previous_handler_)() = nullptr;
};

int run(int argc, const char* const* argv, Output& out, Output& err);

// The reports and the listing on an image that is already open; with `facts`, what the reports
// print is noted there too.
int run_image(const ImageFile& image, Output& out, Output& err, ReportFacts* facts = nullptr);

// Lists `section` as x86 code, one line per instruction, from virtual address `base`.
void list_code(Output& out, Output& err, const ImageFile& image,
               const IMAGE_SECTION_HEADER& section, uint32_t base);

}  // namespace vorn
