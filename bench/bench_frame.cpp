// Delivering a three-argument message through the frame's one delivery path to a callback,
// against formatting the same text with snprintf into a stack buffer and calling the callback
// directly (ref), and against the bare call (ref_call). From 1 and from 16 threads: the frame
// serialises callbacks on purpose, the references do not. The "allocs" counter must be 0: the
// buffer is kept between deliveries.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_ratio.h"
#include "frame/messages.h"
#include "utils/ut_alloc.h"

namespace {

const char kFormat[] = "Cannot open the database file \"%1\" on %2: error %3!d!";
const char kPrintf[] = "Cannot open the database file \"%s\" on %s: error %d";
const char kFile[] = "/data/db/demo.db";
const char kServer[] = "server-01";

std::atomic<uint64_t> allocations{0};
void* counting_malloc(size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return malloc(n);
}
void* counting_realloc(void* p, size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return realloc(p, n);
}
const UTHeapFunctions kCounting = {counting_malloc, counting_realloc};

short sink(const char* text) {
    size_t n = strlen(text);
    benchmark::DoNotOptimize(n);
    return static_cast<short>(n);
}

void Deliver3_ours(benchmark::State& state) {
    if (state.thread_index() == 0) {
        Message(sink, kFormat, kFile, kServer, -30000);  // the buffer exists from here on
        ut_set_heap_functions(&kCounting);
        allocations.store(0);
    }
    for (auto _ : state) {
        short r = Message(sink, kFormat, kFile, kServer, -30000);
        benchmark::DoNotOptimize(r);
    }
    if (state.thread_index() == 0) {
        state.counters["allocs"] = static_cast<double>(allocations.load());
        ut_set_heap_functions(nullptr);
    }
}

void Deliver3_ref(benchmark::State& state) {
    for (auto _ : state) {
        char buf[256];
        snprintf(buf, sizeof buf, kPrintf, kFile, kServer, -30000);
        short r = sink(buf);
        benchmark::DoNotOptimize(r);
    }
}

void Deliver3_ref_call(benchmark::State& state) {
    static const char text[] =
        "Cannot open the database file \"/data/db/demo.db\" on server-01: error -30000";
    for (auto _ : state) {
        const char* p = text;
        benchmark::DoNotOptimize(p);  // no hoisting the callback's work out of the loop
        short r = sink(p);
        benchmark::DoNotOptimize(r);
    }
}

}  // namespace

BENCHMARK(Deliver3_ours)->Name("deliver3/ours")->UseRealTime();
BENCHMARK(Deliver3_ref)->Name("deliver3/ref")->UseRealTime();
BENCHMARK(Deliver3_ref_call)->Name("deliver3/ref_call")->UseRealTime();
BENCHMARK(Deliver3_ours)->Name("deliver3/ours")->Threads(16)->UseRealTime();
BENCHMARK(Deliver3_ref)->Name("deliver3/ref")->Threads(16)->UseRealTime();
BENCHMARK(Deliver3_ref_call)->Name("deliver3/ref_call")->Threads(16)->UseRealTime();
