// Clocks other than the calendar: a millisecond clock that starts at one hour, the fast
// time of day built on it, the local time-zone offset with its cache, tick clocks sampled
// from the process clock with drift correction, and a nanosecond stopwatch.
// Every reading of the wall clock or the process clock goes through the clock source below,
// which tests replace to set "now".
#pragma once
#include <cstdint>
#include <ctime>

struct a_timestamp;
struct datetime;

// --- the clock source (test seam) ---
struct UTClockSource {
    int64_t (*time_of_day_us)();    // microseconds since 1970-01-01 00:00 UTC
    int64_t (*process_ticks)();     // the process clock, as times() returns it
    int64_t (*ticks_per_second)();  // sysconf(_SC_CLK_TCK)
};
// Null restores the system's clocks.
void ut_set_clock_source(const UTClockSource* source);
// Forgets every first-call base and cache (unix_clock, fast time of day, time-zone offset,
// tick clock bases): the process then behaves as if no clock had been read yet.
void ut_clock_reset_state();
// The wall clock through the source.
int64_t ut_time_of_day_us();

// --- millisecond and microsecond clocks ---
// Milliseconds; the first call returns 3600000; a wall clock set back past the base gives 0.
int64_t unix_clock();
namespace kx {
// unix_clock() in microseconds. Lives in a namespace so that it cannot be mistaken for,
// or interpose, the C library's clock().
int64_t clock();
}  // namespace kx

// --- time-zone offset (seconds east of universal time, now) ---
int32_t GetCurrentTimeZoneAdjustment();
int32_t RefreshCurrentTimeZoneAdjustmentCachedValue();
int32_t GetCurrentTimeZoneAdjustmentCachedValue();

// The present moment broken down: mode 0 local, 1 universal; other modes leave tm untouched.
void FindCurrentTime(struct tm* tm, int mode);

// --- fast time of day: milliseconds, extended past the 31 bits of the base clock ---
typedef uint64_t a_fast_tod;
void fast_tod(a_fast_tod* out);
a_fast_tod current_fast_tod();
void fast_timer(a_fast_tod* out);
a_fast_tod current_fast_timer();
int64_t fast_tod_diff_ms(a_fast_tod a, a_fast_tod b);  // a - b
int64_t fast_tod_diff_ts(a_fast_tod a, a_fast_tod b);  // a - b in microseconds
void fast_tod_to_timestamp(a_fast_tod tod, a_timestamp* out);
void fast_tod_to_datetime(a_fast_tod tod, datetime* out);

// --- tick clocks ---
int timelib_init();
void timelib_fini();

class a_tick {
  public:
    explicit a_tick(uint64_t ticks = 0) : _ticks(ticks) {}
    virtual ~a_tick() = default;
    virtual uint32_t ticks_per_second() const = 0;

    uint64_t ticks() const { return _ticks; }
    uint64_t microSeconds() const;
    uint64_t milliSeconds() const;
    uint64_t seconds() const { return _ticks / ticks_per_second(); }
    uint64_t minutes() const { return seconds() / 60; }
    uint64_t hours() const { return minutes() / 60; }

  protected:
    uint64_t _ticks;
};

class a_timer_tick : public a_tick {
  public:
    a_timer_tick() = default;
    uint32_t ticks_per_second() const override { return TicksPerSecond; }
    // Reads the process clock; re-measures the drift against the time of day at most
    // once per five seconds of ticks.
    void sample();
    int32_t drift() const { return _drift; }

    static uint32_t TicksPerSecond;

  private:
    int32_t _drift = 0;
};

class a_tod_tick : public a_tick {
  public:
    a_tod_tick() = default;
    explicit a_tod_tick(const a_timer_tick& timer);
    uint32_t ticks_per_second() const override { return 1000000; }
    void sample();  // the time of day in microseconds
    void to_timestamp(a_timestamp* out, int universal) const;
};

// --- stopwatch ---
class a_high_frequency_timer {
  public:
    void start_timing();
    uint64_t stop_timing();  // adds the interval since the start and returns it (ns)
    uint64_t get_split_ticks() const;
    uint64_t get_cumulative_ticks() const { return _accumulated; }
    static uint64_t get_timer_frequency() { return 1000000000u; }
    void reset();
    static double convert_ticks_to_seconds(uint64_t ticks) {
        return static_cast<double>(ticks) / static_cast<double>(get_timer_frequency());
    }
    double get_cumulative_seconds() const { return convert_ticks_to_seconds(get_cumulative_ticks()); }
    double get_split() const { return convert_ticks_to_seconds(get_split_ticks()); }

  private:
    uint64_t since_start_ns() const;
    uint64_t _accumulated = 0;
    uint64_t _start_seconds = 0;
    uint64_t _start_microseconds = 0;
};
