// Memory layer: every heap block of the library comes from here.
// Zero-byte requests yield null without touching the heap; a failed request asks
// ut_out_of_memory() once whether a retry is worth it; only ut_alloc and ut_realloc
// of an existing block write a fatal line. Nothing here throws or ends the process.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {
void* ut_alloc(uint64_t size);
void* ut_malloc(uint64_t size);
void* ut_calloc(uint64_t size);  // one byte count, zero-filled
void* ut_realloc(void* block, uint64_t size);
void* ut_memdup(const void* source, uint64_t size);
void ut_free(void* block);

void* uimalloc(uint64_t size);
void* uicalloc(uint64_t count, uint64_t elsize);
void* uirealloc(void* block, uint64_t size);
void uifree(void* block);

int ut_trackmem(void);
void ut_start_trackmem(void);
void ut_stop_trackmem(void);
void utmem_abort(void);
}

// Test seam: the heap functions below the layer. Tests swap them to inject failures;
// null restores the platform heap.
struct UTHeapFunctions {
    void* (*malloc_fn)(size_t);
    void* (*realloc_fn)(void*, size_t);
};
void ut_set_heap_functions(const UTHeapFunctions* fns);
