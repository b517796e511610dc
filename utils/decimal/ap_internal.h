// Shared by the decimal sources only.
#pragma once
#include <cstdint>

#include "utils/decimal/ap.h"

namespace apx {

constexpr ap kSignBit = 0x80;
constexpr int kMinExp = 1;
constexpr int kMaxExp = 127;
// Scratch sizes: the widest intermediate is a shifted dividend (255 + 126 digits) or a product
// (2 x 255 digits).
constexpr int kScratchDigits = 2 * AP_MAX_DIGITS + 8;

inline int len(const ap* v) {
    return v[0];
}
inline int expo(const ap* v) {
    return v[1] & 0x7F;
}
inline bool negative(const ap* v) {
    return (v[1] & kSignBit) == 0;
}
inline bool invalid(const ap* v) {
    return expo(v) == AP_INVALID_EXP;
}
inline bool zero(const ap* v) {
    return v[0] == 0 && !invalid(v);
}
inline const ap* digits(const ap* v) {
    return v + 2;
}

inline void set_invalid(ap* out) {
    out[0] = 0;
    out[1] = kSignBit;
}
inline void set_zero(ap* out) {
    out[0] = 0;
    out[1] = kSignBit | kMinExp;
}

inline int clamp_p(int p) {
    return p < 0 ? 0 : (p > AP_MAX_DIGITS ? AP_MAX_DIGITS : p);
}
inline int pairs_for_digits(int d) {
    return d / 2 + 1;
}

// The normalisation of the form over a raw digit string (least significant first, any zeros at
// either end): keep at most p digits by dropping the lowest, strip zeros, and give zero on
// underflow, invalid on overflow. digits may overlap out + 2.
void store(ap* out, const uint8_t* digits, int n, int exponent, bool negative, int p);

// floor(k * log2(100)) for |k| <= 255: the binary exponent that getpow100_mantissa stands for.
inline int pow100_binexp(int k) {
    return static_cast<int>((static_cast<int64_t>(k) * 13933176) >> 21);
}

}  // namespace apx
