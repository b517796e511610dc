// Staging a transaction's operations in the temporary operation store and reading them back,
// against writing and reading the same bytes through a plain temporary file (the limit). Each
// run also reports how far the process's resident memory grew while it staged: it should stay
// near the cache size whatever the transaction's size.
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_ratio.h"
#include "dbtools/log/vstore.h"

namespace {

constexpr size_t kOperation = 200;  // bytes of one operation's text
constexpr unsigned kCache = 524288;

short quiet(const char*) {
    return 0;
}
void no_exit(int) {}

struct Totals {
    uint64_t bytes = 0;
};

// The opaque parameter is really the Totals that Stage_ours hands to outputStore, so the casts at
// both ends must change together.
int take(a_output_param* param, a_output_share*, void* record) {
    auto* r = static_cast<a_output_data*>(record);
    reinterpret_cast<Totals*>(param)->bytes += r->length;
    return int(r->length);
}

std::vector<char> operation_text() {
    std::vector<char> text(kOperation);
    for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
    return text;
}

using Peak = BenchPeak;

void Stage_ours(benchmark::State& state) {
    const uint64_t total = uint64_t(state.range(0));
    const std::vector<char> text = operation_text();
    // The baseline is taken after the text is built but before the store is set up, so the store's
    // own setup counts as growth.
    Peak peak;
    VEnvironment env = {quiet, quiet, quiet, quiet, no_exit, 0, nullptr};
    VAdmin admin;
    if (!admin.init(&env, nullptr, 0, 0, nullptr)) {
        state.SkipWithError("no store");
        return;
    }
    VStore* store = admin.create(TC_PAGE_STORE);
    for (auto _ : state) {
        // The total need not be a multiple of 200: 10 MiB takes 52429 operations, 40 bytes more
        // than asked. At 1 GiB n reaches about 5.4 million, well within the 32 bits passed to
        // opInit.
        for (uint64_t done = 0, n = 0; done < total; done += kOperation, ++n) {
            store->mark |= V_MARK_UNDO_UNIT;
            store->opInit(1, uint32_t(n), 0);
            store->write(text.data(), int(text.size()));
            // Sampling once in 4096 operations, about every 800 KB, starting with the first, keeps
            // the cost of the memory query out of the result.
            if ((n & 4095) == 0) peak.sample();
        }
        Totals totals;
        store->outputStore(0, 0, take, reinterpret_cast<a_output_param*>(&totals), nullptr);
        // Sampled again after reading back, so memory taken by the output pass is seen too.
        peak.sample();
        benchmark::DoNotOptimize(totals.bytes);
        // Empties the store for the next iteration, which numbers its operations from 0 again.
        store->reset();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * total));
    peak.report(state);
    // The store came from admin and goes back to it before admin itself is shut down.
    admin.destroy(store);
    admin.fini();
}

void Stage_ref(benchmark::State& state) {
    const uint64_t total = uint64_t(state.range(0));
    const std::vector<char> text = operation_text();
    std::vector<char> back(kOperation);
    Peak peak;
    for (auto _ : state) {
        FILE* f = tmpfile();
        if (f == nullptr) {
            state.SkipWithError("no temporary file");
            return;
        }
        for (uint64_t done = 0, n = 0; done < total; done += kOperation, ++n) {
            fwrite(text.data(), 1, text.size(), f);
            if ((n & 4095) == 0) peak.sample();
        }
        // Switching a stream from writing to reading needs a reposition; rewind also writes out
        // what stdio still buffers.
        rewind(f);
        uint64_t read = 0;
        size_t got;
        while ((got = fread(back.data(), 1, back.size(), f)) > 0) read += got;
        peak.sample();
        benchmark::DoNotOptimize(read);
        fclose(f);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * total));
    peak.report(state);
}

}  // namespace

// A fixed single pass stops the library from repeating the 1 GiB case to fill its minimum time.
BENCHMARK(Stage_ours)
    ->Name("stage/ours")
    ->Arg(10 << 20)
    ->Arg(100 << 20)
    ->Arg(1 << 30)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(Stage_ref)
    ->Name("stage/ref")
    ->Arg(10 << 20)
    ->Arg(100 << 20)
    ->Arg(1 << 30)
    ->Iterations(1)
    ->UseRealTime();
