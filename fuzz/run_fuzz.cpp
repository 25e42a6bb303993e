// libFuzzer harness: the whole run (reports and listing) on an in-memory image.
#include <cstdio>
#include <cstdlib>

#include "fuzz_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const int code = vorn::fuzz::run_in_memory({data, size});
    if (!vorn::fuzz::is_run_exit_code(code)) {
        std::fprintf(stderr, "run_fuzz: exit code %d is none of 0, 1, -1\n", code);
        std::abort();
    }
    return 0;
}
