// Decimal arithmetic and text on random 30-digit operands (NUMERIC(30, 10)), against GMP
// integers scaled by 10^10 holding the same values.
#include <gmp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "utils/decimal/ap.h"

namespace {

// Must stay a power of two: the loops step with (i + 1) & (kCount - 1), which takes 1023 back to
// 0.
constexpr int kCount = 1024;
constexpr int kScale = 10;
// The product of two 30-digit operands has at most 60 digits, which is 30 pairs.
constexpr int kWide = 40;      // pairs: every sum and product stays exact
constexpr int kQuotient = 20;  // pairs kept by a quotient: 38 to 40 digits
constexpr int kRefQuotientScale = 38;

// A vector cannot hold bare arrays as elements, so the struct wraps one number's full-size buffer.
struct Slot {
    ap v[AP_MAX_BYTES];
};

// Holds each operand twice, as a decimal and as a GMP integer, with the same index in both forms.
struct Data {
    std::vector<Slot> a, b;
    mpz_t za[kCount], zb[kCount], pow_q;

    Data() : a(kCount), b(kCount) {
        std::mt19937_64 rng(30);
        auto make = [&](ap* out, mpz_t z) {
            std::string digits(30, '0');
            // A first digit of 1 to 9 gives every operand exactly 30 significant digits and rules
            // out a zero divisor in the division benchmarks.
            digits[0] = static_cast<char>('1' + rng() % 9);
            for (int i = 1; i < 30; ++i) digits[static_cast<size_t>(i)] = static_cast<char>('0' + rng() % 10);
            const bool neg = rng() & 1;
            std::string text;
            if (neg) text += '-';
            // The point goes after the first 20 digits, leaving 10 decimal places.
            text.append(digits, 0, 30 - kScale).append(1, '.').append(digits, 30 - kScale);
            s_to_num(text.data(), text.size(), out, kWide, nullptr);
            // GMP gets the digits without the point, which is the value times 10^10: 12.5 would be
            // held as 125000000000. The sign is applied afterwards because digits never contains
            // it.
            mpz_init_set_str(z, digits.c_str(), 10);
            if (neg) mpz_neg(z, z);
        };
        for (int i = 0; i < kCount; ++i) {
            make(a[static_cast<size_t>(i)].v, za[i]);
            make(b[static_cast<size_t>(i)].v, zb[i]);
        }
        mpz_init(pow_q);
        mpz_ui_pow_ui(pow_q, 10, kRefQuotientScale);
    }
};

// The operands are built on the first call. Each benchmark takes the reference before its loop, so
// that work is not timed.
Data& data() {
    static Data d;
    return d;
}

void Add_ours(benchmark::State& state) {
    Data& d = data();
    ap out[AP_MAX_BYTES];
    int i = 0;
    for (auto _ : state) {
        add_num(out, d.a[static_cast<size_t>(i)].v, d.b[static_cast<size_t>(i)].v, kWide);
        benchmark::DoNotOptimize(out);
        i = (i + 1) & (kCount - 1);
    }
}
void Add_ref(benchmark::State& state) {
    Data& d = data();
    mpz_t r;
    mpz_init2(r, 256);
    int i = 0;
    for (auto _ : state) {
        mpz_add(r, d.za[i], d.zb[i]);  // same scale: a plain sum
        benchmark::DoNotOptimize(r);
        i = (i + 1) & (kCount - 1);
    }
    mpz_clear(r);
}

void Mul_ours(benchmark::State& state) {
    Data& d = data();
    ap out[AP_MAX_BYTES];
    int i = 0;
    for (auto _ : state) {
        mul_num(out, d.a[static_cast<size_t>(i)].v, d.b[static_cast<size_t>(i)].v, kWide);
        benchmark::DoNotOptimize(out);
        i = (i + 1) & (kCount - 1);
    }
}
void Mul_ref(benchmark::State& state) {
    Data& d = data();
    mpz_t r;
    // A product stays below 10^60, about 200 bits, so 256 bits reserved up front spare the timed
    // loop a reallocation.
    mpz_init2(r, 256);
    int i = 0;
    for (auto _ : state) {
        mpz_mul(r, d.za[i], d.zb[i]);
        benchmark::DoNotOptimize(r);
        i = (i + 1) & (kCount - 1);
    }
    mpz_clear(r);
}

void Div_ours(benchmark::State& state) {
    Data& d = data();
    ap out[AP_MAX_BYTES];
    int i = 0;
    for (auto _ : state) {
        // The quotient is limited by digits kept rather than by decimal places, which is why the
        // reference needs its own scale, kRefQuotientScale, for work of similar length.
        div_num(out, d.a[static_cast<size_t>(i)].v, d.b[static_cast<size_t>(i)].v, kQuotient);
        benchmark::DoNotOptimize(out);
        i = (i + 1) & (kCount - 1);
    }
}
void Div_ref(benchmark::State& state) {
    Data& d = data();
    mpz_t t, r;
    // The scaled dividend stays below 10^68, about 226 bits, and so fits without growing.
    mpz_init2(t, 512);
    mpz_init2(r, 256);
    int i = 0;
    for (auto _ : state) {
        // (a / 10^10) / (b / 10^10) with 38 places: a * 10^38 / b.
        mpz_mul(t, d.za[i], d.pow_q);
        // Both operands carry the factor 10^10, so it cancels: for 7 / 2 this computes 7 * 10^48 /
        // (2 * 10^10), which is 3.5 * 10^38. The remainder is dropped, rounding toward zero.
        mpz_tdiv_q(r, t, d.zb[i]);
        benchmark::DoNotOptimize(r);
        i = (i + 1) & (kCount - 1);
    }
    mpz_clear(t);
    mpz_clear(r);
}

// Value to text and back.
void Text_ours(benchmark::State& state) {
    Data& d = data();
    ap out[AP_MAX_BYTES];
    char buf[64];
    int i = 0;
    for (auto _ : state) {
        // The longest text is a sign, 20 digits, the point and 10 digits, 32 characters, within
        // the limit of 60. The returned length is what s_to_num then parses.
        const int n = numtos2(d.a[static_cast<size_t>(i)].v, buf, 60, kScale);
        s_to_num(buf, static_cast<size_t>(n), out, kWide, nullptr);
        benchmark::DoNotOptimize(out);
        i = (i + 1) & (kCount - 1);
    }
}
void Text_ref(benchmark::State& state) {
    Data& d = data();
    mpz_t r;
    mpz_init2(r, 256);
    char buf[64];
    int i = 0;
    for (auto _ : state) {
        // The reference writes the scaled integer, so its text has no decimal point: at most 31
        // characters and the terminator.
        mpz_get_str(buf, 10, d.za[i]);
        mpz_set_str(r, buf, 10);
        benchmark::DoNotOptimize(r);
        i = (i + 1) & (kCount - 1);
    }
    mpz_clear(r);
}

}  // namespace

BENCHMARK(Add_ours)->Name("add/ours");
BENCHMARK(Add_ref)->Name("add/ref");
BENCHMARK(Mul_ours)->Name("mul/ours");
BENCHMARK(Mul_ref)->Name("mul/ref");
BENCHMARK(Div_ours)->Name("div/ours");
BENCHMARK(Div_ref)->Name("div/ref");
BENCHMARK(Text_ours)->Name("text/ours");
BENCHMARK(Text_ref)->Name("text/ref");
