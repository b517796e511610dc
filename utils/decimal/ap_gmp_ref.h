// Test-only reference for the decimal form: values as GMP scaled integers (v / 10^scale), and
// the form's digit layout rebuilt from them without the library's code.
#pragma once
#include <gmp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "utils/decimal/ap.h"

namespace apref {

struct Z {
    mpz_t z;
    Z() { mpz_init(z); }
    explicit Z(const char* text) { mpz_init_set_str(z, text, 10); }
    Z(const Z& o) { mpz_init_set(z, o.z); }
    Z& operator=(const Z& o) {
        mpz_set(z, o.z);
        return *this;
    }
    ~Z() { mpz_clear(z); }
    std::string str() const {
        std::vector<char> buf(mpz_sizeinbase(z, 10) + 2);
        mpz_get_str(buf.data(), 10, z);
        return buf.data();
    }
};

// A decimal value v / 10^scale, scale >= 0.
struct Scaled {
    Z v;
    long scale = 0;
};

inline void rescale(Scaled& s, long scale) {
    if (scale > s.scale) {
        Z t;
        mpz_ui_pow_ui(t.z, 10, static_cast<unsigned long>(scale - s.scale));
        mpz_mul(s.v.z, s.v.z, t.z);
        s.scale = scale;
    }
}

inline bool same_value(Scaled a, Scaled b) {
    const long s = a.scale > b.scale ? a.scale : b.scale;
    rescale(a, s);
    rescale(b, s);
    return mpz_cmp(a.v.z, b.v.z) == 0;
}

// Reads a valid `ap` by its documented layout.
inline Scaled from_ap(const ap* x) {
    Scaled r;
    const int n = x[0], e = x[1] & 0x7F;
    for (int i = n - 1; i >= 0; --i) {
        mpz_mul_ui(r.v.z, r.v.z, 100);
        mpz_add_ui(r.v.z, r.v.z, x[2 + i]);
    }
    if (e >= 64) {
        Z t;
        mpz_ui_pow_ui(t.z, 100, static_cast<unsigned long>(e - 64));
        mpz_mul(r.v.z, r.v.z, t.z);
    } else {
        r.scale = 2L * (64 - e);
    }
    if (!(x[1] & 0x80)) mpz_neg(r.v.z, r.v.z);
    return r;
}

// The form's digits of a magnitude and the biased exponent of the lowest one, before any limit.
struct Digits {
    std::vector<uint8_t> d;  // least significant first, no zero at either end
    long exponent = 64;
    bool negative = false;
};

inline Digits digits_of(Scaled s) {
    Digits r;
    r.negative = mpz_sgn(s.v.z) < 0;
    if (s.scale % 2 != 0) {
        mpz_mul_ui(s.v.z, s.v.z, 10);
        ++s.scale;
    }
    r.exponent = 64 - s.scale / 2;
    Z m;
    mpz_abs(m.z, s.v.z);
    while (mpz_sgn(m.z) != 0) {
        r.d.push_back(static_cast<uint8_t>(mpz_fdiv_q_ui(m.z, m.z, 100)));
    }
    size_t lo = 0;
    while (lo < r.d.size() && r.d[lo] == 0) ++lo;
    r.d.erase(r.d.begin(), r.d.begin() + static_cast<long>(lo));
    r.exponent += static_cast<long>(lo);
    return r;
}

// Expected bytes of a value kept to p digits and to weights of 100^-63 or more, by truncation:
// zero when nothing is left, invalid on overflow.
inline std::vector<uint8_t> expected_bytes(const Scaled& s, int p) {
    Digits g = digits_of(s);
    long drop = static_cast<long>(g.d.size()) - p;
    if (g.exponent + drop < 1) drop = 1 - g.exponent;  // nothing below 100^-63
    if (drop >= static_cast<long>(g.d.size())) return {0, 0x81};
    if (drop > 0) {
        g.d.erase(g.d.begin(), g.d.begin() + static_cast<long>(drop));
        g.exponent += static_cast<long>(drop);
        size_t lo = 0;
        while (lo < g.d.size() && g.d[lo] == 0) ++lo;
        g.d.erase(g.d.begin(), g.d.begin() + static_cast<long>(lo));
        g.exponent += static_cast<long>(lo);
    }
    if (g.d.empty() || g.exponent < 1) return {0, 0x81};
    if (g.exponent > 127) return {0, 0x80};
    std::vector<uint8_t> out{static_cast<uint8_t>(g.d.size()),
                             static_cast<uint8_t>((g.negative ? 0 : 0x80) | g.exponent)};
    out.insert(out.end(), g.d.begin(), g.d.end());
    return out;
}

inline std::vector<uint8_t> bytes_of(const ap* x) {
    return std::vector<uint8_t>(x, x + 2 + x[0]);
}

// Plain text of a scaled value: "-", integer digits (none when below 1), "." and exactly
// `frac` fraction digits (truncated or zero-filled) when frac > 0.
inline std::string plain_text(const Scaled& s, long frac) {
    Z m;
    mpz_abs(m.z, s.v.z);
    std::string digits = m.str();
    if (static_cast<long>(digits.size()) <= s.scale) {
        digits.insert(0, static_cast<size_t>(s.scale + 1 - static_cast<long>(digits.size())), '0');
    }
    std::string ip = digits.substr(0, digits.size() - static_cast<size_t>(s.scale));
    std::string fp = digits.substr(digits.size() - static_cast<size_t>(s.scale));
    size_t nz = ip.find_first_not_of('0');
    ip = nz == std::string::npos ? "" : ip.substr(nz);
    if (static_cast<long>(fp.size()) > frac) fp.resize(static_cast<size_t>(frac));
    while (static_cast<long>(fp.size()) < frac) fp += '0';
    std::string out = mpz_sgn(s.v.z) < 0 ? "-" : "";
    out += ip;
    if (frac > 0) out += "." + fp;
    return out;
}

// Random values of 1 to 38 significant digits, from ten places above the units digit to ten
// places below the last digit.
struct Source {
    std::mt19937_64 rng;
    explicit Source(uint64_t seed) : rng(seed) {}
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    std::string text(int max_digits = 38) {
        const int n = uniform(1, max_digits);
        const int places = uniform(-10, n + 10);  // digits after the point
        std::string digits;
        digits += static_cast<char>('1' + uniform(0, 8));
        for (int i = 1; i < n; ++i) digits += static_cast<char>('0' + uniform(0, 9));
        std::string t = uniform(0, 1) ? "-" : "";
        if (places <= 0) {
            t += digits + std::string(static_cast<size_t>(-places), '0');
        } else if (places < n) {
            t += digits.substr(0, static_cast<size_t>(n - places)) + "." +
                 digits.substr(static_cast<size_t>(n - places));
        } else {
            t += "0." + std::string(static_cast<size_t>(places - n), '0') + digits;
        }
        return t;
    }
};

inline Scaled parse_scaled(const std::string& text) {
    Scaled r;
    std::string digits;
    bool after_point = false;
    for (char c : text) {
        if (c == '.') {
            after_point = true;
        } else if (c >= '0' && c <= '9') {
            digits += c;
            if (after_point) ++r.scale;
        }
    }
    mpz_set_str(r.v.z, digits.c_str(), 10);
    if (!text.empty() && text[0] == '-') mpz_neg(r.v.z, r.v.z);
    return r;
}

}  // namespace apref
