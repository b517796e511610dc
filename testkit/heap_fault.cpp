/*
 * Two scoped hooks into the library, one for its heap functions and one for its fatal messages.
 * The constructors reset the counters or text and install a callback, and the destructors
 * uninstall it with nullptr. The state is global to this file, so two objects of the same class
 * must not overlap.
 */
#include "testkit/heap_fault.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "utils/ut_alloc.h"
#include "utils/ut_exit.h"

namespace testkit {
namespace {
std::atomic<int64_t> g_skip{0}, g_fail{0}, g_attempts{0}, g_failures{0};

bool should_fail() {
    // With skip 2 and fail 1, attempts 1 and 2 succeed, 3 fails and 4 succeeds because g_fail has
    // reached 0. A negative g_fail is not counted down, so failures go on.
    g_attempts.fetch_add(1);
    if (g_skip.load() > 0) {
        g_skip.fetch_sub(1);
        return false;
    }
    int64_t f = g_fail.load();
    if (f == 0) return false;
    if (f > 0) g_fail.fetch_sub(1);
    g_failures.fetch_add(1);
    return true;
}
void* fault_malloc(size_t n) {
    return should_fail() ? nullptr : std::malloc(n);
}
// An injected failure leaves p allocated, as a real failed realloc does, so the caller still owns
// it.
void* fault_realloc(void* p, size_t n) {
    return should_fail() ? nullptr : std::realloc(p, n);
}

std::mutex g_fatal_mu;
int g_fatal_count = 0;
std::string g_fatal_last;
void capture(const char* text) {
    std::lock_guard<std::mutex> lock(g_fatal_mu);
    ++g_fatal_count;
    g_fatal_last = text;
}
}  // namespace

HeapFault::HeapFault(int64_t skip, int64_t fail) {
    g_skip = skip;
    g_fail = fail;
    g_attempts = 0;
    g_failures = 0;
    UTHeapFunctions fns{&fault_malloc, &fault_realloc};
    ut_set_heap_functions(&fns);
}
HeapFault::~HeapFault() {
    ut_set_heap_functions(nullptr);
}
int64_t HeapFault::attempts() const {
    return g_attempts.load();
}
int64_t HeapFault::failures() const {
    return g_failures.load();
}

FatalCapture::FatalCapture() {
    std::lock_guard<std::mutex> lock(g_fatal_mu);
    g_fatal_count = 0;
    g_fatal_last.clear();
    ut_set_fatal_sink(&capture);
}
FatalCapture::~FatalCapture() {
    ut_set_fatal_sink(nullptr);
}
int FatalCapture::count() const {
    std::lock_guard<std::mutex> lock(g_fatal_mu);
    return g_fatal_count;
}
const char* FatalCapture::last() const {
    std::lock_guard<std::mutex> lock(g_fatal_mu);
    return g_fatal_last.c_str();
}

}  // namespace testkit
