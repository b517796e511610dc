/*
 * Delivers random bytes from a device file or, when that does not open, from an MT19937 generator.
 * The stream's constructor chooses once, and do_get follows the choice by testing whether
 * generator is null. The seedings end in reload, rand_int hands out the words one at a time, and
 * reload runs again when none are left. The device path and the fallback seed counter are atomics
 * shared by the whole process.
 */
#include "utils/streams/ut_randstream.h"

#include <cstdio>

#include "utils/os/posix_io.h"
#include "utils/time/ut_clock.h"
#include "utils/ut_alloc.h"

namespace {

constexpr int kN = MTRand::kWords;
constexpr int kM = 397;
constexpr uint32_t kMatrixA = 0x9908b0dfu;
constexpr uint32_t kUpper = 0x80000000u;
constexpr uint32_t kLower = 0x7fffffffu;

std::atomic<const char*> g_device{nullptr};

const char* device_path() {
    const char* p = g_device.load(std::memory_order_relaxed);
    return p ? p : "/dev/urandom";
}

inline uint32_t twist(uint32_t a, uint32_t b, uint32_t m) {
    uint32_t y = (a & kUpper) | (b & kLower);
    return m ^ (y >> 1) ^ ((y & 1u) ? kMatrixA : 0u);
}

// h = h * 257 + byte over the 8 bytes of v, lowest first.
uint32_t fold(uint64_t v) {
    uint32_t h = 0;
    for (int i = 0; i < 8; ++i) h = h * 257u + static_cast<uint32_t>((v >> (8 * i)) & 0xff);
    return h;
}

}  // namespace

void crypto_rand_set_device(const char* path) {
    // Only the pointer is kept, so the text must stay alive while a stream or generator may still
    // read it.
    g_device.store(path, std::memory_order_relaxed);
}

// ---- MTRand ----

std::atomic<uint32_t> MTRand::differ_{0};

void* MTRand::operator new(size_t size) noexcept {
    return ut_alloc(size);
}

void MTRand::operator delete(void* block) noexcept {
    ut_free(block);
}

void MTRand::init(uint32_t s) {
    state_[0] = s;
    for (int i = 1; i < kN; ++i)
        state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<uint32_t>(i);
}

void MTRand::reload() {
    int k = 0;
    for (; k < kN - kM; ++k) state_[k] = twist(state_[k], state_[k + 1], state_[k + kM]);
    // From word 227 on the partner is word k - 227, which must already hold its new value, so the
    // loops cannot be swapped or run backwards.
    for (; k < kN - 1; ++k) state_[k] = twist(state_[k], state_[k + 1], state_[k + kM - kN]);
    state_[kN - 1] = twist(state_[kN - 1], state_[0], state_[kM - 1]);
    next_ = 0;
    left_ = kN;
}

void MTRand::seed(uint32_t s) {
    init(s);
    reload();
}

void MTRand::seed(const uint32_t* key, int length) {
    init(19650218u);
    int i = 1;
    int j = 0;
    // Takes the longer of 624 and length so that the whole key is used. length must be at least 1,
    // as key[0] is read before j is checked.
    for (int k = kN > length ? kN : length; k; --k) {
        state_[i] = (state_[i] ^ ((state_[i - 1] ^ (state_[i - 1] >> 30)) * 1664525u)) + key[j] +
                    static_cast<uint32_t>(j);
        ++i;
        ++j;
        if (i >= kN) {
            // Word 0 takes the value of word 623, so the chain through state_[i - 1] goes on at i
            // = 1.
            state_[0] = state_[kN - 1];
            i = 1;
        }
        if (j >= length) j = 0;
    }
    for (int k = kN - 1; k; --k) {
        state_[i] =
            (state_[i] ^ ((state_[i - 1] ^ (state_[i - 1] >> 30)) * 1566083941u)) - static_cast<uint32_t>(i);
        ++i;
        if (i >= kN) {
            state_[0] = state_[kN - 1];
            i = 1;
        }
    }
    state_[0] = 0x80000000u;  // a non-zero initial state
    reload();
}

void MTRand::seed() {
    uint32_t key[kN];
    size_t got = 0;
    if (FILE* f = _posix_fopen(device_path(), "rb")) {
        got = std::fread(key, sizeof key[0], kN, f);
        _posix_fclose(f);
    }
    // A partly filled key is not used: 2495 bytes make only 623 whole words, and the clocks take
    // over.
    if (got == static_cast<size_t>(kN)) {
        seed(key, kN);
        return;
    }
    const uint32_t h1 = fold(static_cast<uint64_t>(ut_time_of_day_us() / 1000000));
    const uint32_t h2 = fold(static_cast<uint64_t>(kx::clock()));
    // fetch_add returns the old count, so two seedings with equal h1 and h2 still get different
    // sums.
    seed((h1 + differ_.fetch_add(1, std::memory_order_relaxed)) ^ h2);
}

// ---- CryptoRandIStream ----

CryptoRandIStream::CryptoRandIStream() {
    // Because operator new is noexcept, a failed allocation skips the constructor and leaves
    // generator null; do_get then turns to the unopened device.
    if (!device.open(device_path(), 0, 0)) generator = new MTRand;
}

CryptoRandIStream::~CryptoRandIStream() {
    delete generator;
    device.close();
}

uint64_t CryptoRandIStream::do_get(unsigned char* buffer, uint64_t n) {
    if (eof) return 0;
    if (!generator) {
        uint64_t got = device.get(buffer, n);
        if (device.eof) set_eof();
        return got;
    }
    uint64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t r = generator->rand_int();
        buffer[i] = static_cast<unsigned char>(r);
        buffer[i + 1] = static_cast<unsigned char>(r >> 8);
        buffer[i + 2] = static_cast<unsigned char>(r >> 16);
        buffer[i + 3] = static_cast<unsigned char>(r >> 24);
    }
    // For n = 6 the loop wrote 4 bytes and this output gives the last 2; its upper half is
    // dropped, not kept for the next call.
    if (i < n) {
        uint32_t r = generator->rand_int();
        for (; i < n; ++i, r >>= 8) buffer[i] = static_cast<unsigned char>(r);
    }
    return n;
}
