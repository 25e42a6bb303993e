// Replacement allocation functions that fail on request. The blocks themselves come from the C
// library: on glibc through its __libc_ entry points, so that malloc can be replaced as well.
#include "failing_allocator.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define VORN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_ASAN 1
#endif
#endif

#if defined(__GLIBC__) && !defined(VORN_ASAN)
#define VORN_REPLACE_MALLOC 1
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}
#endif

namespace vorn::test::allocation {
namespace {

// Plain variables with no synchronisation: an armed run must make its allocations from one thread,
// or the numbering is lost.
bool armed = false;
uint64_t counted = 0;
uint64_t failing = 0;

// Counts one allocation; true when it is the one to fail.
bool fails_now() {
    // Unarmed allocations, such as those the test makes between runs, take no number, so they
    // cannot shift which allocation of a run fails.
    if (!armed) return false;
    // The increment comes first, so numbers start at 1 and a `failing` of 0 matches none. Exactly
    // one allocation fails: with 3, the third returns true and the fourth, even if it retries the
    // third, goes through.
    return ++counted == failing;
}

void* raw_allocate(std::size_t size) {
#ifdef VORN_REPLACE_MALLOC
    // Calling the replaced malloc here would pass through fails_now() again and give one operator
    // new two numbers. A size of 0 asks for one byte, since operator new must return a non-null
    // pointer and allocate() takes null as failure.
    return __libc_malloc(size == 0 ? 1 : size);
#else
    return std::malloc(size == 0 ? 1 : size);
#endif
}

void raw_free(void* block) {
#ifdef VORN_REPLACE_MALLOC
    __libc_free(block);
#else
    std::free(block);
#endif
}

// operator new as the standard describes it: on failure the new-handler, if any, is called
// and the allocation tried again; without one, std::bad_alloc.
void* allocate(std::size_t size) {
    for (;;) {
        // Each pass takes a number of its own: if attempt 5 is made to fail and a handler is
        // installed, the retry is attempt 6 and reaches the C library.
        void* block = fails_now() ? nullptr : raw_allocate(size);
        if (block != nullptr) return block;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* allocate_nothrow(std::size_t size) noexcept {
    try {
        // The new-handler still runs for the nothrow forms. Only std::bad_alloc becomes null;
        // anything else a handler throws meets noexcept and terminates.
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

void arm(uint64_t fail_at) {
    counted = 0;
    failing = fail_at;
    armed = true;
}

uint64_t disarm() {
    armed = false;
    return counted;
}

bool counts_malloc() {
#ifdef VORN_REPLACE_MALLOC
    return true;
#else
    return false;
#endif
}

}  // namespace vorn::test::allocation

namespace alloc = vorn::test::allocation;

void* operator new(std::size_t size) { return alloc::allocate(size); }
void* operator new[](std::size_t size) { return alloc::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return alloc::allocate_nothrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return alloc::allocate_nothrow(size);
}
void operator delete(void* block) noexcept { alloc::raw_free(block); }
void operator delete[](void* block) noexcept { alloc::raw_free(block); }
void operator delete(void* block, std::size_t) noexcept { alloc::raw_free(block); }
void operator delete[](void* block, std::size_t) noexcept { alloc::raw_free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { alloc::raw_free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { alloc::raw_free(block); }

#ifdef VORN_REPLACE_MALLOC
extern "C" {
void* malloc(std::size_t size) noexcept {
    return alloc::fails_now() ? nullptr : __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    return alloc::fails_now() ? nullptr : __libc_calloc(count, size);
}
// A chosen failure returns before the block is touched, so the old block stays valid and still
// belongs to the caller, as realloc promises.
void* realloc(void* block, std::size_t size) noexcept {
    return alloc::fails_now() ? nullptr : __libc_realloc(block, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    return alloc::fails_now() ? nullptr : __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
    return alloc::fails_now() ? nullptr : __libc_memalign(alignment, size);
}
// The error is the return value, and `*out` is written only on success.
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    if (alloc::fails_now()) return 12;  // ENOMEM
    void* block = __libc_memalign(alignment, size);
    if (block == nullptr) return 12;
    *out = block;
    return 0;
}
// Releasing memory takes no number, so only allocations move the count.
void free(void* block) noexcept { __libc_free(block); }
}
#endif
