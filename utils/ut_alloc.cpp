/*
 * Wraps the platform heap so that allocation failures are handled in one place. Requests for new
 * blocks meet in try_malloc, which fails silently and leaves it to its caller whether to write a
 * fatal line; ut_realloc repeats the same retry scheme for an existing block. The ui functions
 * pass their work on to the ut ones. The two function pointers are the only shared state.
 */
#include "utils/ut_alloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "utils/ut_exit.h"

namespace {
// Atomic, so a swap by ut_set_heap_functions does not race with threads that are allocating.
std::atomic<void* (*)(size_t)> g_malloc{&std::malloc};
std::atomic<void* (*)(void*, size_t)> g_realloc{&std::realloc};

// size_t is 64-bit on the only platform we run on; refuse sizes that would not fit anyway.
inline bool fits(uint64_t size) {
    return size <= SIZE_MAX;
}

void* try_malloc(uint64_t size) {
    if (!fits(size)) return nullptr;
    void* p = g_malloc.load(std::memory_order_relaxed)(static_cast<size_t>(size));
    // A non-zero answer from the hook earns one more attempt, whose result is final.
    if (p == nullptr && ut_out_of_memory() != 0) p = g_malloc.load(std::memory_order_relaxed)(size);
    return p;
}
}  // namespace

// Each null member falls back on its own. ut_free calls std::free whatever is set here, so
// replacements must hand out blocks that std::free accepts.
void ut_set_heap_functions(const UTHeapFunctions* fns) {
    g_malloc.store(fns && fns->malloc_fn ? fns->malloc_fn : &std::malloc);
    g_realloc.store(fns && fns->realloc_fn ? fns->realloc_fn : &std::realloc);
}

extern "C" {

void* ut_alloc(uint64_t size) {
    if (size == 0) return nullptr;
    void* p = try_malloc(size);
    // Null is still returned after the fatal line, so callers must check.
    if (p == nullptr) ut_fatal("Out of memory (ut_alloc)");
    return p;
}

void* ut_malloc(uint64_t size) {
    if (size == 0) return nullptr;
    return try_malloc(size);
}

void* ut_calloc(uint64_t size) {
    if (size == 0) return nullptr;
    void* p = try_malloc(size);
    if (p != nullptr) std::memset(p, 0, size);
    return p;
}

// On failure the old block stays valid and belongs to the caller; overwriting the only pointer to
// it with the result would leak it.
void* ut_realloc(void* block, uint64_t size) {
    if (block == nullptr) return ut_malloc(size);
    if (size == 0) {
        ut_free(block);
        return nullptr;
    }
    void* p = nullptr;
    if (fits(size)) {
        auto re = g_realloc.load(std::memory_order_relaxed);
        p = re(block, static_cast<size_t>(size));
        if (p == nullptr && ut_out_of_memory() != 0) p = re(block, static_cast<size_t>(size));
    }
    if (p == nullptr) ut_fatal("Out of memory");
    return p;
}

void* ut_memdup(const void* source, uint64_t size) {
    if (source == nullptr || size == 0) return nullptr;
    void* p = try_malloc(size);
    if (p != nullptr) std::memcpy(p, source, size);
    return p;
}

void ut_free(void* block) {
    if (block != nullptr) std::free(block);
}

void* uimalloc(uint64_t size) {
    return ut_malloc(size);
}
void* uicalloc(uint64_t count, uint64_t elsize) {
    uint64_t total;
    if (__builtin_mul_overflow(count, elsize, &total))
        return nullptr;  // a wrapped product would under-allocate
    return ut_calloc(total);
}
void* uirealloc(void* block, uint64_t size) {
    return ut_realloc(block, size);
}
void uifree(void* block) {
    ut_free(block);
}

// Tracking keeps no state: the answer is 0 whatever was started or stopped.
int ut_trackmem(void) {
    return 0;
}
void ut_start_trackmem(void) {}
void ut_stop_trackmem(void) {}
void utmem_abort(void) {}
}
