// libFuzzer harness: the whole run (reports and listing) on an in-memory image, within its
// exit codes and its bound on output.
#include <cstdio>
#include <cstdlib>

#include "fuzz_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const vorn::fuzz::RunOutcome run = vorn::fuzz::run_in_memory({data, size});
    if (!vorn::fuzz::is_run_exit_code(run.code)) {
        std::fprintf(stderr, "run_fuzz: exit code %d is none of 0, 1, -1\n", run.code);
        std::abort();
    }
    if (run.output_bytes > vorn::fuzz::output_bound(size)) {
        std::fprintf(stderr,
                     "run_fuzz: %llu bytes of output for %zu bytes of input\n",
                     static_cast<unsigned long long>(run.output_bytes),
                     size);
        std::abort();
    }
    return 0;
}
