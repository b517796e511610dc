// Injects allocation failures below the memory layer.
#pragma once
#include <cstdint>

namespace testkit {

// While alive, the next `skip` allocations succeed and the following `fail` ones fail
// (fail < 0: every one after skip fails). Counts malloc and realloc alike.
class HeapFault {
  public:
    explicit HeapFault(int64_t skip = 0, int64_t fail = -1);
    ~HeapFault();
    HeapFault(const HeapFault&) = delete;
    HeapFault& operator=(const HeapFault&) = delete;
    // Allocation attempts seen and failures injected so far.
    int64_t attempts() const;
    int64_t failures() const;
};

// Captures the fatal lines of ut_fatal while alive.
class FatalCapture {
  public:
    FatalCapture();
    ~FatalCapture();
    int count() const;
    const char* last() const;
};

}  // namespace testkit
