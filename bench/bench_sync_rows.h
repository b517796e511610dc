// How many rows the synchronization benchmarks move: a million, or KX_BENCH_SYNC_ROWS for quick runs.
#pragma once
#include <cstdlib>

namespace benchsync {

inline int Rows() {
    static const int n = [] {
        const char* v = getenv("KX_BENCH_SYNC_ROWS");
        const int r = v ? atoi(v) : 0;
        return r > 0 ? r : 1000000;
    }();
    return n;
}

}  // namespace benchsync
