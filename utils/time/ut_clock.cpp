/*
 * Supplies wall-clock time, millisecond counters, tick clocks and a stopwatch, reading time
 * through one replaceable source. unix_clock turns the wall clock into milliseconds from a base
 * fixed at its first call, and fast_tod extends the low 31 bits of that into a longer count, which
 * converts back to a timestamp through a second base. The tick clocks combine process ticks with a
 * measured drift from the wall clock, using bases that timelib_init sets and that
 * a_timer_tick::sample sets itself if needed. The bases and caches are shared by the whole
 * process, and ut_clock_reset_state clears them.
 */
#include "utils/time/ut_clock.h"

#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "utils/time/timestamp.h"

namespace {

int64_t system_time_of_day_us() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}
// Uses the return value of times, which is elapsed real time in ticks, and ignores the processor
// times it fills in.
int64_t system_process_ticks() {
    struct tms t;
    return static_cast<int64_t>(times(&t));
}
int64_t system_ticks_per_second() {
    // sysconf gives -1 on failure; the fallback keeps the rate positive, as it is later used as a
    // divisor.
    long r = sysconf(_SC_CLK_TCK);
    return r > 0 ? r : 100;
}

const UTClockSource system_source = {system_time_of_day_us, system_process_ticks, system_ticks_per_second};
std::atomic<const UTClockSource*> g_source{&system_source};

constexpr int64_t kUnset = INT64_MIN;
// Lies below kZoneCacheFloor, so the cached getter takes it for a miss, while a real offset such
// as -18000 seconds passes.
constexpr int32_t kZoneNotComputed = -99999;
constexpr int32_t kZoneCacheFloor = -88888;

// unix_clock's base: the time of day of the first call less one hour.
std::atomic<int64_t> g_unix_base_us{kUnset};

std::atomic<int32_t> g_zone_cache{kZoneNotComputed};

// Fast time of day: the last value and the base fixed by the first call.
std::atomic<uint64_t> g_fast_last{0};
// Set last, with release order, to publish the two plain variables below; a reader must see it set
// with acquire order before using them.
std::atomic<bool> g_fast_base_set{false};
std::mutex g_fast_base_mutex;
a_fast_tod g_fast_base = 0;
a_timestamp g_fast_base_ts = {0, 0};

// Tick clocks' shared state.
std::atomic<bool> g_ticks_started{false};
std::atomic<int64_t> g_base_tod_us{0};
std::atomic<int64_t> g_base_tick{0};
std::atomic<int64_t> g_last_tick{0};
std::atomic<int64_t> g_last_measure_tick{0};
std::atomic<int32_t> g_last_drift{0};

// b > 0
int64_t floor_div(int64_t a, int64_t b) {
    // Division truncates toward zero, so a negative remainder takes one more off: -1 / 1000000
    // gives -1, not 0. This keeps moments before 1970 in the right second.
    return a / b - (a % b < 0 ? 1 : 0);
}

int32_t compute_zone_offset() {
    time_t now = static_cast<time_t>(floor_div(ut_time_of_day_us(), 1000000));
    struct tm local;
    if (!localtime_r(&now, &local)) return 0;
    // The zone's own offset for the moment: correct also where daylight saving is not
    // exactly one hour.
    return static_cast<int32_t>(local.tm_gmtoff);
}

// The first caller fixes the pair of counter value and timestamp for the same moment. The second
// test, under the lock, stops a thread that waited from replacing a pair already in use.
void fast_base_ensure(a_fast_tod value) {
    if (g_fast_base_set.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(g_fast_base_mutex);
    if (g_fast_base_set.load(std::memory_order_relaxed)) return;
    g_fast_base = value;
    timestampnow(&g_fast_base_ts);
    g_fast_base_set.store(true, std::memory_order_release);
}

}  // namespace

// Null restores the system source. The pointer is kept, not the struct copied, so the source must
// outlive its use. Bases taken from the earlier source remain until ut_clock_reset_state.
void ut_set_clock_source(const UTClockSource* source) {
    g_source.store(source ? source : &system_source);
}

void ut_clock_reset_state() {
    g_unix_base_us.store(kUnset);
    g_zone_cache.store(kZoneNotComputed);
    {
        std::lock_guard<std::mutex> lock(g_fast_base_mutex);
        g_fast_last.store(0);
        g_fast_base = 0;
        g_fast_base_ts = {0, 0};
        g_fast_base_set.store(false);
    }
    g_ticks_started.store(false);
    g_base_tod_us.store(0);
    g_base_tick.store(0);
    g_last_tick.store(0);
    g_last_measure_tick.store(0);
    g_last_drift.store(0);
    a_timer_tick::TicksPerSecond = 100;
}

int64_t ut_time_of_day_us() {
    return g_source.load(std::memory_order_acquire)->time_of_day_us();
}

// The first call returns 3600000, since the base lies an hour back. That leaves room for the wall
// clock to be set back by up to an hour before the result is held at 0.
int64_t unix_clock() {
    int64_t now = ut_time_of_day_us();
    int64_t base = g_unix_base_us.load(std::memory_order_acquire);
    if (base == kUnset) {
        int64_t mine = now - 3600 * int64_t{1000000};
        // A racing first call may have set it already: keep whichever came first.
        if (g_unix_base_us.compare_exchange_strong(base, mine)) base = mine;
    }
    int64_t ms = (now - base) / 1000;
    return ms < 0 ? 0 : ms;
}

namespace kx {
int64_t clock() {
    return static_cast<int64_t>(1000000.0 * static_cast<double>(unix_clock()) / 1000.0);
}
}  // namespace kx

int32_t GetCurrentTimeZoneAdjustment() {
    int32_t offset = compute_zone_offset();
    g_zone_cache.store(offset);
    return offset;
}

int32_t RefreshCurrentTimeZoneAdjustmentCachedValue() {
    return GetCurrentTimeZoneAdjustment();
}

// The cached value is not renewed when daylight saving changes; that takes a call to one of the
// two functions above.
int32_t GetCurrentTimeZoneAdjustmentCachedValue() {
    int32_t cached = g_zone_cache.load();
    return cached >= kZoneCacheFloor ? cached : GetCurrentTimeZoneAdjustment();
}

void FindCurrentTime(struct tm* tm, int mode) {
    if (mode != 0 && mode != 1) return;
    time_t now = static_cast<time_t>(floor_div(ut_time_of_day_us(), 1000000));
    if (mode == 0)
        localtime_r(&now, tm);
    else
        gmtime_r(&now, tm);
}

// --- fast time of day ---

void fast_tod(a_fast_tod* out) {
    const uint64_t low_mask = 0x7FFFFFFFu;
    uint64_t low = static_cast<uint64_t>(unix_clock()) & low_mask;
    uint64_t last = g_fast_last.load(std::memory_order_relaxed);
    uint64_t value = (last & ~low_mask) | low;
    // With last at 0x7FFFFFF0 and low at 5, the value falls more than 2^30 behind and becomes
    // 0x80000005. A smaller step back is taken as the clock being set back and is passed on. To
    // detect a wrap, calls must be less than 2^30 ms apart, about 12 days.
    if (value + (uint64_t{1} << 30) < last) value += uint64_t{1} << 31;  // the 31-bit clock wrapped
    g_fast_last.store(value, std::memory_order_relaxed);
    fast_base_ensure(value);
    *out = value;
}

a_fast_tod current_fast_tod() {
    a_fast_tod v;
    fast_tod(&v);
    return v;
}

void fast_timer(a_fast_tod* out) {
    fast_tod(out);
}
a_fast_tod current_fast_timer() {
    return current_fast_tod();
}

int64_t fast_tod_diff_ms(a_fast_tod a, a_fast_tod b) {
    return static_cast<int64_t>(a - b);
}
int64_t fast_tod_diff_ts(a_fast_tod a, a_fast_tod b) {
    return static_cast<int64_t>(a - b) * 1000;
}

void fast_tod_to_timestamp(a_fast_tod tod, a_timestamp* out) {
    if (tod == 0) {
        *out = {0, 0};
        return;
    }
    // The reading is discarded; the call is made because it fixes the base.
    if (!g_fast_base_set.load(std::memory_order_acquire)) current_fast_tod();
    // The fast time of day counts milliseconds; the base takes microseconds.
    timestamp_add_to_base(out, &g_fast_base_ts, static_cast<int64_t>(tod - g_fast_base) * 1000);
}

void fast_tod_to_datetime(a_fast_tod tod, datetime* out) {
    a_timestamp ts;
    fast_tod_to_timestamp(tod, &ts);
    timestamptotime(&ts, out);
}

// --- tick clocks ---

uint32_t a_timer_tick::TicksPerSecond = 100;

int timelib_init() {
    const UTClockSource* src = g_source.load(std::memory_order_acquire);
    int64_t rate = src->ticks_per_second();
    a_timer_tick::TicksPerSecond = static_cast<uint32_t>(rate > 0 ? rate : 100);
    int64_t now_tick = src->process_ticks();
    g_base_tick.store(now_tick);
    g_last_tick.store(now_tick);
    g_last_measure_tick.store(now_tick);
    g_last_drift.store(0);
    g_base_tod_us.store(src->time_of_day_us());
    // Stored last, so that a sampler which sees it also sees the bases and the rate.
    g_ticks_started.store(true, std::memory_order_release);
    return 1;
}

void timelib_fini() {}

uint64_t a_tick::microSeconds() const {
    uint32_t rate = ticks_per_second();
    if (rate == 1000000) return _ticks;
    // Whole seconds and the rest are scaled apart so that a large tick count does not overflow. At
    // 100 ticks a second, 12345 ticks give 123 x 1000000 + 45 x 1000000 / 100 = 123450000.
    return (_ticks / rate) * 1000000 + (_ticks % rate) * 1000000 / rate;
}

uint64_t a_tick::milliSeconds() const {
    uint32_t rate = ticks_per_second();
    return (_ticks / rate) * 1000 + (_ticks % rate) * 1000 / rate;
}

void a_timer_tick::sample() {
    // Without bases the drift would measure the time since 1970 against the ticks since boot.
    if (!g_ticks_started.load(std::memory_order_acquire)) timelib_init();
    const UTClockSource* src = g_source.load(std::memory_order_acquire);
    int64_t now_tick = src->process_ticks();
    _ticks = static_cast<uint64_t>(now_tick);
    g_last_tick.store(now_tick);
    int64_t rate = TicksPerSecond;
    // Drift is measured again only after more than five seconds of ticks; in between, the last
    // result is reused. If 1000 ticks at 100 a second pass while the wall clock moves 10.002 s,
    // the drift is 2000 microseconds.
    if (now_tick - g_last_measure_tick.load() > 5 * rate) {
        int64_t elapsed_us = src->time_of_day_us() - g_base_tod_us.load();
        int64_t ticked_us = (now_tick - g_base_tick.load()) * 1000000 / rate;
        _drift = static_cast<int32_t>(elapsed_us - ticked_us);
        g_last_drift.store(_drift);
        g_last_measure_tick.store(now_tick);
    } else {
        _drift = g_last_drift.load();
    }
}

a_tod_tick::a_tod_tick(const a_timer_tick& timer) {
    int64_t rate = timer.ticks_per_second();
    // Start time plus ticks elapsed plus drift, which brings the tick count back in line with the
    // wall clock as last measured.
    int64_t us = g_base_tod_us.load() + timer.drift() +
                 (static_cast<int64_t>(timer.ticks()) - g_base_tick.load()) * 1000000 / rate;
    _ticks = static_cast<uint64_t>(us);
}

void a_tod_tick::sample() {
    _ticks = static_cast<uint64_t>(ut_time_of_day_us());
}

// The count is microseconds since 1970. Zero, or a moment the C library cannot convert, gives the
// zero timestamp.
void a_tod_tick::to_timestamp(a_timestamp* out, int universal) const {
    if (_ticks == 0) {
        *out = {0, 0};
        return;
    }
    time_t secs = static_cast<time_t>(_ticks / 1000000);
    struct tm tm;
    if (!(universal ? gmtime_r(&secs, &tm) : localtime_r(&secs, &tm))) {
        *out = {0, 0};
        return;
    }
    datetime dt;
    datetime_from_tm(&tm, static_cast<int32_t>(_ticks % 1000000), &dt);
    timetotimestamp(&dt, out);
}

// --- stopwatch ---

uint64_t a_high_frequency_timer::since_start_ns() const {
    int64_t start =
        static_cast<int64_t>(_start_seconds) * 1000000 + static_cast<int64_t>(_start_microseconds);
    int64_t d = ut_time_of_day_us() - start;
    // A wall clock set back during the timing gives 0 rather than a huge unsigned value.
    return d > 0 ? static_cast<uint64_t>(d) * 1000 : 0;
}

void a_high_frequency_timer::start_timing() {
    int64_t now = ut_time_of_day_us();
    // Rounding down keeps the microseconds between 0 and 999999 even before 1970; since_start_ns
    // joins the parts again as signed numbers.
    _start_seconds = static_cast<uint64_t>(floor_div(now, 1000000));
    _start_microseconds = static_cast<uint64_t>(now - floor_div(now, 1000000) * 1000000);
}

// The start is left in place, so call start_timing before the next stop, or the earlier span is
// added again.
uint64_t a_high_frequency_timer::stop_timing() {
    uint64_t d = since_start_ns();
    _accumulated += d;
    return d;
}

uint64_t a_high_frequency_timer::get_split_ticks() const {
    return _accumulated + since_start_ns();
}

void a_high_frequency_timer::reset() {
    // With the start at zero, spans are measured from 1970 until start_timing runs again.
    _accumulated = 0;
    _start_seconds = 0;
    _start_microseconds = 0;
}
