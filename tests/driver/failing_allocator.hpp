// The allocator of the allocation-failure test: operator new, and on glibc malloc and its
// kin, replaced in that one test program so that the Nth allocation of a run fails. vorn itself
// keeps the standard ones.
#pragma once

#include <cstdint>

namespace vorn::test::allocation {

// Starts counting allocations; the one numbered `fail_at` (from 1) fails, 0 fails none.
void arm(uint64_t fail_at);
// Stops counting; returns the number of allocations made since arm().
uint64_t disarm();
// Whether malloc, calloc and realloc are counted too, not only operator new. They are not under
// AddressSanitizer, which owns malloc, nor where the C library offers no way to reach its own
// allocator from a replacement (anything but glibc).
bool counts_malloc();

}  // namespace vorn::test::allocation
