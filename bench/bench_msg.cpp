// Formatting a message with three arguments: our numbered placeholders against the platform's
// printf of the same text.
#include <cstdio>

#include "bench_ratio.h"
#include "utils/locale/langstring.h"

static void Format3_ours(benchmark::State& state) {
    char buf[256];
    for (auto _ : state) {
        // The placeholders go by argument position, and the third carries a printf conversion
        // between exclamation marks, so -30000 is passed as an integer while the first two are
        // strings.
        size_t n = UTLangStringBase::FormatMiscStr(buf, sizeof buf,
                                                   "Cannot open the database file \"%1\" on %2: error %3!d!",
                                                   "/data/db/demo.db", "server-01", -30000);
        // Both the length and the buffer are kept alive; otherwise the compiler could drop
        // formatting whose result nobody reads.
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
static void Format3_ref(benchmark::State& state) {
    char buf[256];
    for (auto _ : state) {
        int n = snprintf(buf, sizeof buf, "Cannot open the database file \"%s\" on %s: error %d",
                         "/data/db/demo.db", "server-01", -30000);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(Format3_ours)->Name("format3/ours");
BENCHMARK(Format3_ref)->Name("format3/ref");
