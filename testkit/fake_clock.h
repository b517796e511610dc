// Sets "now" and the time zone for tests of date and time code.
#pragma once
#include <cstdint>
#include <string>

namespace testkit {

// While alive, every clock of the library reads the time set here (microseconds since
// 1970-01-01 UTC) and process ticks at 100 per second; first-call bases and caches are
// forgotten on entry and on exit.
class FakeClock {
  public:
    explicit FakeClock(int64_t now_us = 0);
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;
    void set_us(int64_t now_us);
    void advance_us(int64_t delta_us);
    // Local wall-clock time in the current zone (as mktime reads it).
    void set_local(int year, int month, int day, int hour, int minute, int second = 0);
    void set_ticks(int64_t ticks);
    int64_t now_us() const;
};

// Universal time in microseconds since 1970 for a calendar date.
int64_t utc_us(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int micro = 0);

// New York's rules: five hours behind, daylight saving from March to November.
inline constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

// Sets TZ (a POSIX rule string such as "EST5EDT,M3.2.0,M11.1.0") and restores the previous
// value (or its absence) on exit; tzset runs both times.
class ScopedTZ {
  public:
    explicit ScopedTZ(const char* tz);
    ~ScopedTZ();
    ScopedTZ(const ScopedTZ&) = delete;
    ScopedTZ& operator=(const ScopedTZ&) = delete;

  private:
    bool _had;
    std::string _old;
};

}  // namespace testkit
