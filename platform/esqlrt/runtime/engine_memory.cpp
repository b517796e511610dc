// The engine's memory is wiped before it is freed: a statement's text and the literals of its
// program may hold a password or a key, and the engine frees them as they are. Set up when the
// library is loaded, before anything starts the engine (the setting is refused once it runs).
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>

#include "platform/esqlrt/runtime/runtime.h"

namespace esqlrt {
namespace {

void* m_malloc(int n) {
    return malloc(static_cast<size_t>(n));
}

// The whole usable size: the engine may fill a block up to the size m_size tells it.
inline void wipe_and_free(void* p, size_t have) {
    explicit_bzero(p, have);
    free(p);
}

void m_free(void* p) {
    if (p) wipe_and_free(p, malloc_usable_size(p));
}

// Never moved by the system's realloc, which would free the old block as it is.
void* m_realloc(void* p, int n) {
    const size_t have = malloc_usable_size(p);
    if (static_cast<size_t>(n) <= have) return p;
    void* q = malloc(static_cast<size_t>(n));
    if (!q) return nullptr;
    memcpy(q, p, have);
    wipe_and_free(p, have);
    return q;
}

int m_size(void* p) {
    return p ? static_cast<int>(malloc_usable_size(p)) : 0;
}

int m_roundup(int n) {
    return (n + 7) & ~7;
}

int m_init(void*) {
    return SQLITE_OK;
}

void m_shutdown(void*) {}

const sqlite3_mem_methods kMethods = {m_malloc,  m_free, m_realloc,  m_size,
                                      m_roundup, m_init, m_shutdown, nullptr};

const bool g_wiped = sqlite3_config(SQLITE_CONFIG_MALLOC, &kMethods) == SQLITE_OK;
// No allocation counts: nothing asks for them, and keeping them takes one lock shared by every
// connection at each allocation.
[[maybe_unused]] const bool g_uncounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;

}  // namespace

bool engine_memory_wiped() {
    return g_wiped;
}

}  // namespace esqlrt
