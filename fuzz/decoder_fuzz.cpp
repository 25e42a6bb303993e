// libFuzzer harness: raw bytes through the decoder, walked as the listing walks .text.
#include <cstdio>
#include <cstdlib>

#include "fuzz_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const vorn::fuzz::WalkFault fault = vorn::fuzz::walk_decoder({data, size});
    if (fault.what != nullptr) {
        std::fprintf(stderr, "decoder_fuzz: %s, at offset %zu\n", fault.what, fault.offset);
        std::abort();
    }
    return 0;
}
