// Random bytes without end.
//
// CryptoRandIStream reads the system's random device. When the device cannot be opened it
// falls back to MTRand, the MT19937 generator (Matsumoto and Nishimura), seeded from the
// device if it can be read after all, else from the time of day and the library's clock,
// mixed with a process-wide counter so that generators made in the same clock tick differ.
// Good for names that must not collide; not for keys.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "utils/streams/posix_stream.h"
#include "utils/streams/ut_stream.h"

class MTRand {
  public:
    static constexpr int kWords = 624;

    // Seeded by seed().
    MTRand() { seed(); }
    // Seeded by MT19937's single-word seeding.
    explicit MTRand(uint32_t s) { seed(s); }

    // From 624 words of the random device, else from a hash of the time of day, the library's
    // clock and the process-wide seed differ (raised by one each time).
    void seed();
    // MT19937's published seedings: single word (init_genrand) and array (init_by_array).
    void seed(uint32_t s);
    void seed(const uint32_t* key, int length);

    // The next tempered output.
    uint32_t rand_int() {
        if (left_ == 0) reload();
        --left_;
        uint32_t y = state_[next_++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        return y ^ (y >> 18);
    }

    // Through the memory layer; null when memory is short.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;

  private:
    void reload();  // the twist, then start at word 0 with 624 left
    void init(uint32_t s);

    uint32_t state_[kWords];
    int next_;
    int left_;
    static std::atomic<uint32_t> differ_;
};

class CryptoRandIStream : public UTIStream {
  public:
    CryptoRandIStream();
    ~CryptoRandIStream() override;

    // From the device (its result, and eof when it has none), or n bytes from the generator:
    // one output per 4 bytes, low byte first.
    uint64_t do_get(unsigned char* buffer, uint64_t n) override;

    PosixIStream device;
    MTRand* generator = nullptr;  // null while the device is used
};

// Test seam: the random device's path (null: "/dev/urandom").
void crypto_rand_set_device(const char* path);
