// Log range texts ("START,STOP", either part left out): any text ends in a result, an accepted range
// holds at least one offset (its start before its stop) and a refused one leaves both ends unset.
//
// Input: the range text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dbtools/log/scan_range.h"

namespace {

short quiet(const char*) {
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    uint64_t start = 1, stop = 1;
    const int rc = DBSetScanRange(quiet, text.c_str(), &start, &stop);
    constexpr uint64_t kNone = ~0ull;
    if (rc == 0) {
        if (start == kNone || start >= stop) std::abort();
        // A start given is the start read, never taken for one left out (0, the whole log).
        uint64_t given = 0;
        size_t digits = 0;
        for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits)
            given = given * 10 + uint64_t(text[digits] - '0');
        if (digits != 0 && start != given) std::abort();
    } else if (rc != 1 || start != kNone || stop != kNone) {
        std::abort();
    }
    return 0;
}
