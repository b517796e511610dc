// The memory layer adds a branch over the platform heap; this keeps it honest.
#include <cstdlib>

#include "bench_ratio.h"
#include "utils/ut_alloc.h"

static void Alloc_ours(benchmark::State& state) {
    for (auto _ : state) {
        void* p = ut_alloc(static_cast<uint64_t>(state.range(0)));
        benchmark::DoNotOptimize(p);
        ut_free(p);
    }
}
static void Alloc_ref(benchmark::State& state) {
    for (auto _ : state) {
        void* p = std::malloc(static_cast<size_t>(state.range(0)));
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(Alloc_ours)->Name("alloc/ours")->Arg(64)->Arg(4096);
BENCHMARK(Alloc_ref)->Name("alloc/ref")->Arg(64)->Arg(4096);
