// Benchmarks come in pairs: "<work>/ours" and "<work>/ref" (the reference library doing the
// same work on the same data). After the run each pair's time ratio is printed.
#pragma once
#include <benchmark/benchmark.h>
