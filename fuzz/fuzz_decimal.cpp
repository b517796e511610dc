// Decimal text and packed decimal: any text parses to a value or the invalid value, a valid value
// printed wide enough reads back as itself, and any packed bytes read to a value or a refusal.
//
// Input: digit limit, print width, P, S, M (one byte each), then the text (also taken as packed
// bytes).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "utils/decimal/ap.h"

namespace {

bool same(const ap* a, const ap* b) {
    return a[0] == b[0] && std::memcmp(a, b, 2u + a[0]) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const int p = data[0];
    const int width = data[1];
    const int P = data[2];
    const int S = data[3] % 64;
    const int M = data[4];
    // The text in a buffer of its own size, so a read past its end is caught.
    std::vector<char> text(data + 5, data + size);
    const char* t = text.empty() ? nullptr : text.data();
    static const char kEmpty[1] = {0};
    if (!t) t = kEmpty;

    ap value[AP_MAX_BYTES];
    size_t consumed = 0;
    int ok = s_to_num(t, text.size(), value, p, &consumed);
    if (consumed > text.size()) std::abort();
    if (ok) {
        if (value[0] > (p < AP_MAX_DIGITS ? p : AP_MAX_DIGITS)) std::abort();
        // Wide enough for every digit and the point: the text reads back as the same value.
        char wide[2 * AP_MAX_DIGITS + 300];
        int n = numtos2(value, wide, static_cast<int>(sizeof wide) - 1, 0);
        if (n <= 0 || n >= static_cast<int>(sizeof wide) || wide[n] != '\0') std::abort();
        ap again[AP_MAX_BYTES];
        size_t used = 0;
        if (!s_to_num(wide, static_cast<size_t>(n), again, AP_MAX_DIGITS, &used) ||
            used != static_cast<size_t>(n))
            std::abort();
        if (!same(value, again)) std::abort();
    }
    // Any width and scale: inside width + 1 bytes.
    std::vector<char> narrow(static_cast<size_t>(width) + 1, '\x5A');
    int n = numtos2(value, narrow.data(), width, data[3]);
    if (n < 0 || n > width || (n > 0 && narrow[n] != '\0')) std::abort();

    ap fitted[AP_MAX_BYTES];
    stonum(t, text.size(), fitted, P, S, M);

    // The text's bytes as packed decimal of precision P (only when enough bytes are there).
    if (static_cast<size_t>(P / 2 + 1) <= text.size()) {
        std::vector<uint8_t> packed(data + 5, data + 5 + P / 2 + 1);
        ap unpacked[AP_MAX_BYTES];
        if (pack_to_num(packed.data(), P, S, unpacked, AP_MAX_DIGITS)) {
            std::vector<uint8_t> back(packed.size());
            if (!numtopack(unpacked, back.data(), P, S)) std::abort();
            ap again[AP_MAX_BYTES];
            if (!pack_to_num(back.data(), P, S, again, AP_MAX_DIGITS) || !same(unpacked, again)) std::abort();
        }
    }
    return 0;
}
