// libFuzzer harness: the whole run (reports and listing) on an in-memory image, within its
// exit codes and its bound on output; then again with standard output failing at a byte that
// the input's last four bytes choose, which must end the run as a failed write does.
#include <cstdio>
#include <cstdlib>

#include "fuzz_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const vorn::fuzz::Captured whole = vorn::fuzz::capture_in_memory({data, size});
    if (!vorn::fuzz::is_run_exit_code(whole.code)) {
        std::fprintf(stderr, "run_fuzz: exit code %d is none of 0, 1, -1\n", whole.code);
        std::abort();
    }
    if (whole.output_bytes() > vorn::fuzz::output_bound(size)) {
        std::fprintf(stderr,
                     "run_fuzz: %llu bytes of output for %zu bytes of input\n",
                     static_cast<unsigned long long>(whole.output_bytes()),
                     size);
        std::abort();
    }

    uint32_t choice = 0;
    for (std::size_t i = size < 4 ? 0 : size - 4; i < size; ++i) choice = choice << 8 | data[i];
    const uint64_t fail_at = choice % (uint64_t{whole.out.size()} + 1);
    if (const char* broken = vorn::fuzz::check_failed_write({data, size}, whole, fail_at)) {
        std::fprintf(stderr,
                     "run_fuzz: output failing at byte %llu: %s\n",
                     static_cast<unsigned long long>(fail_at),
                     broken);
        std::abort();
    }
    return 0;
}
