#include "osthreads.h"

#include <atomic>

namespace {
std::atomic<int> g_init_count{0};
}

extern "C" int OS_Init(void) {
    g_init_count.fetch_add(1);
    return 1;
}

extern "C" void OS_Fini(void) { g_init_count.fetch_sub(1); }
