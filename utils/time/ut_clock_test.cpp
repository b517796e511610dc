/*
 * Checks the wall-clock, time-zone, tick and stopwatch functions against a fake clock source, so
 * that each expected value can be worked out by hand. A test picks a moment in microseconds since
 * 1970 UTC, moves the wall clock or the process ticks by a known amount and compares the reading.
 * The two are moved separately, which is how drift arises. The first reading of the millisecond
 * clock sets its base, so the expected values rely on no earlier reading being remembered. Tests
 * that need local time put the zone in place before the clock.
 */
#include "utils/time/ut_clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testkit/fake_clock.h"
#include "utils/time/timestamp.h"

namespace {

using testkit::FakeClock;
using testkit::ScopedTZ;
using testkit::utc_us;

using testkit::kNewYork;

// The base is fixed by the first reading and survives the clamp at zero. Going back 1800 s and
// then 7200 s leaves the wall clock 9000 s before the base, which is more than the starting hour,
// so the result is 0; adding the 9000 s again gives exactly 3600000.
TEST(UnixClock, StartsAtOneHourAndNeverGoesNegative) {
    FakeClock clock(utc_us(2024, 3, 5, 12, 0, 0));
    EXPECT_EQ(unix_clock(), 3600000);
    EXPECT_EQ(kx::clock(), int64_t{3600000} * 1000);
    clock.advance_us(1500999);
    EXPECT_EQ(unix_clock(), 3601500);                      // sub-millisecond part truncated
    clock.advance_us(-1500999 - int64_t{1800} * 1000000);  // set back half an hour
    EXPECT_EQ(unix_clock(), 1800000);
    clock.advance_us(-int64_t{7200} * 1000000);  // set back past the base
    EXPECT_EQ(unix_clock(), 0);
    clock.advance_us(int64_t{9000} * 1000000);
    EXPECT_EQ(unix_clock(), 3600000);
}

// The steps add up to 63 days, or 5443200000 ms, which with the starting hour is 5446800000. That
// is past 2^32 (4294967296), so a 31-bit clock has wrapped twice by the end. The longest step, 12
// days, is 1036800000 ms and stays below 2^30 (1073741824).
TEST(FastTod, KeepsRisingAcrossTheWrapOfTheMillisecondClock) {
    FakeClock clock(utc_us(2024, 1, 1));
    const int64_t day = int64_t{86400} * 1000000;
    a_fast_tod prev = current_fast_tod();
    EXPECT_EQ(prev, 3600000u);
    // Steps of under 2^30 ms; the 31-bit clock wraps after about 24.8 days.
    const int64_t steps[] = {day, 10 * day, 10 * day, 5 * day, 12 * day, 12 * day, 12 * day, day};
    for (int64_t step : steps) {
        clock.advance_us(step);
        a_fast_tod now = current_fast_tod();
        EXPECT_EQ(now, static_cast<a_fast_tod>(unix_clock())) << "after " << step / day << " days";
        EXPECT_EQ(fast_tod_diff_ms(now, prev), step / 1000);
        EXPECT_EQ(fast_tod_diff_ts(now, prev), step);
        prev = now;
    }
    EXPECT_GT(prev, a_fast_tod{1} << 32);  // wrapped more than once
}

// Both values are converted after the clock has moved on to the later moment, so a conversion has
// to use the value it is given and not the present time. 14:07:09.25 plus 90.5 s is 14:08:39.75.
TEST(FastTod, ConvertsToTheTimestampOfItsMoment) {
    ScopedTZ tz(kNewYork);
    FakeClock clock;
    clock.set_local(2024, 3, 5, 14, 7, 9);
    clock.advance_us(250000);
    a_fast_tod first = current_fast_tod();
    clock.advance_us(int64_t{90} * 1000000 + 500000);  // 90.5 s later
    a_fast_tod later = current_fast_tod();

    struct Case {
        a_fast_tod tod;
        uint32_t hour, minute, second, micro;
    } const cases[] = {{first, 14, 7, 9, 250000}, {later, 14, 8, 39, 750000}};
    for (const Case& c : cases) {
        datetime dt;
        fast_tod_to_datetime(c.tod, &dt);
        EXPECT_EQ(dt.year, 2024);
        // Months in datetime count from 0, so March is 2 here although set_local takes it as 3.
        EXPECT_EQ(dt.month, 2);
        EXPECT_EQ(dt.day, 5);
        EXPECT_EQ(dt.hour, c.hour);
        EXPECT_EQ(dt.minute, c.minute);
        EXPECT_EQ(dt.second, c.second);
        EXPECT_EQ(static_cast<uint32_t>(dt.fraction), c.micro);
    }
    // Starts from non-zero fields, so the zeros below prove that a zero time of day is written out
    // as the zero timestamp.
    a_timestamp ts = {1, 1};
    fast_tod_to_timestamp(0, &ts);
    EXPECT_EQ(ts.minutes, 0u);
    EXPECT_EQ(ts.subminute, 0u);
}

// One zone at one moment. The offset is in seconds east, while a POSIX zone string counts west as
// positive: "IST-5:30" is therefore +19800 and "<-03>3" is -10800.
struct ZoneCase {
    const char* tz;
    int64_t when_utc;
    int32_t offset;
};

TEST(TimeZoneAdjustment, IsTheOffsetInForceNow) {
    const ZoneCase cases[] = {
        {"UTC0", utc_us(2024, 7, 1), 0},
        {kNewYork, utc_us(2024, 1, 15, 12), -5 * 3600},
        {kNewYork, utc_us(2024, 7, 15, 12), -4 * 3600},
        // The change: 2 a.m. local on 10 March 2024 is 07:00 universal.
        {kNewYork, utc_us(2024, 3, 10, 6, 59, 59), -5 * 3600},
        {kNewYork, utc_us(2024, 3, 10, 7, 0, 0), -4 * 3600},
        {"IST-5:30", utc_us(2024, 7, 1), 5 * 3600 + 1800},
        {"<-03>3", utc_us(2024, 7, 1), -3 * 3600},
        // Daylight saving of half an hour: the zone's own offset, not one hour more.
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", utc_us(2024, 1, 15), 11 * 3600},
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", utc_us(2024, 7, 15), 10 * 3600 + 1800},
    };
    // The zone and the clock are set anew in each round, so the cached value must also follow the
    // new zone; an offset kept from the previous case would show up here.
    for (const ZoneCase& c : cases) {
        ScopedTZ tz(c.tz);
        FakeClock clock(c.when_utc);
        EXPECT_EQ(GetCurrentTimeZoneAdjustment(), c.offset) << c.tz;
        EXPECT_EQ(GetCurrentTimeZoneAdjustmentCachedValue(), c.offset) << c.tz;
    }
}

// New York is at -5 h in January and -4 h in July. Moving the clock across the change leaves the
// cached offset at -5 h until the refresh, which both returns and stores the new one.
TEST(TimeZoneAdjustment, CacheHoldsUntilRefreshed) {
    ScopedTZ tz(kNewYork);
    FakeClock clock(utc_us(2024, 1, 15));
    EXPECT_EQ(GetCurrentTimeZoneAdjustmentCachedValue(), -5 * 3600);  // computed on first use
    clock.set_us(utc_us(2024, 7, 15));
    EXPECT_EQ(GetCurrentTimeZoneAdjustmentCachedValue(), -5 * 3600);
    EXPECT_EQ(RefreshCurrentTimeZoneAdjustmentCachedValue(), -4 * 3600);
    EXPECT_EQ(GetCurrentTimeZoneAdjustmentCachedValue(), -4 * 3600);
}

// 23:30 universal on 31 December is 18:30 in New York on the same day. tm_year counts from 1900,
// so 2024 reads 124. The 77 put into the third structure shows that mode 2 writes nothing.
TEST(FindCurrentTime, BreaksDownLocalOrUniversalAndIgnoresOtherModes) {
    ScopedTZ tz(kNewYork);
    FakeClock clock(utc_us(2024, 12, 31, 23, 30));
    struct tm local = {}, utc = {}, other = {};
    other.tm_year = 77;
    FindCurrentTime(&local, 0);
    FindCurrentTime(&utc, 1);
    FindCurrentTime(&other, 2);
    EXPECT_EQ(local.tm_hour, 18);
    EXPECT_EQ(local.tm_mday, 31);
    EXPECT_EQ(utc.tm_hour, 23);
    EXPECT_EQ(utc.tm_year, 124);
    EXPECT_EQ(other.tm_year, 77);
    EXPECT_EQ(other.tm_hour, 0);
}

// The larger units are truncated, not rounded: 250 ticks at 100 per second are 2500 ms but 2 whole
// seconds. The last row is 9000001 ticks, 25 hours and 10 ms. The same timer is sampled each time,
// so a sample must replace the tick count and not add to it.
TEST(TickClocks, ConvertTicksByTheirRate) {
    a_timer_tick timer;  // 100 per second
    struct Case {
        uint64_t ticks;
        uint64_t us, ms, s, min, h;
    } const cases[] = {
        {0, 0, 0, 0, 0, 0},
        {250, 2500000, 2500, 2, 0, 0},
        {100 * 3600 * 25 + 1, 90000010000, 90000010, 90000, 1500, 25},
    };
    FakeClock clock(utc_us(2024, 1, 1));
    for (const Case& c : cases) {
        clock.set_ticks(static_cast<int64_t>(c.ticks));
        timer.sample();
        EXPECT_EQ(timer.microSeconds(), c.us);
        EXPECT_EQ(timer.milliSeconds(), c.ms);
        EXPECT_EQ(timer.seconds(), c.s);
        EXPECT_EQ(timer.minutes(), c.min);
        EXPECT_EQ(timer.hours(), c.h);
    }
    // A time of day in microseconds is far past what ticks x 10^6 could hold.
    clock.set_us(utc_us(2100, 1, 1));
    // The start of 2100 is about 4.1 x 10^15 microseconds; a further factor of 10^6 gives 4.1 x
    // 10^21, while 64 bits end near 1.8 x 10^19.
    a_tod_tick tod;
    tod.sample();
    EXPECT_EQ(tod.microSeconds(), static_cast<uint64_t>(utc_us(2100, 1, 1)));
    EXPECT_EQ(tod.milliSeconds(), static_cast<uint64_t>(utc_us(2100, 1, 1) / 1000));
    EXPECT_EQ(tod.hours(), static_cast<uint64_t>(utc_us(2100, 1, 1) / 3600000000));
}

TEST(TickClocks, TimeOfDayOfATimerSampleFollowsTheWallClockDrift) {
    FakeClock clock(utc_us(2024, 5, 1, 8));
    clock.set_ticks(1000);
    timelib_init();
    EXPECT_EQ(a_timer_tick::TicksPerSecond, 100u);

    // 3 s of ticks, wall clock 3 s on: no new measurement yet, no drift.
    clock.set_ticks(1300);
    clock.advance_us(3000000);
    a_timer_tick t1;
    t1.sample();
    EXPECT_EQ(t1.drift(), 0);
    EXPECT_EQ(a_tod_tick(t1).microSeconds(), static_cast<uint64_t>(clock.now_us()));

    // 10 s of ticks while the wall clock ran 10.25 s: measured, 250 ms of drift.
    clock.set_ticks(2000);
    clock.advance_us(7250000);
    a_timer_tick t2;
    t2.sample();
    EXPECT_EQ(t2.drift(), 250000);
    // 8:00:00 plus 10 s of ticks plus 0.25 s of drift is the wall clock's 8:00:10.25.
    EXPECT_EQ(a_tod_tick(t2).microSeconds(), static_cast<uint64_t>(clock.now_us()));

    // Within five seconds of the measurement the shared drift is reused.
    clock.set_ticks(2100);
    clock.advance_us(2000000);
    // A new object still reports 250000, so the drift is not kept per timer. A fresh measurement
    // would have given 1250000, as 12.25 s of wall clock now stand against 11 s of ticks.
    a_timer_tick t3;
    t3.sample();
    EXPECT_EQ(t3.drift(), 250000);
}

// The tick count starts at a large arbitrary number, so the time of day comes out right only if
// the first sample ties that count to the wall clock.
TEST(TickClocks, TimerSampledWithoutInitStillGivesTheTimeOfDay) {
    FakeClock clock(utc_us(2024, 5, 1, 8));
    clock.set_ticks(123456789);
    a_timer_tick t;
    t.sample();
    EXPECT_EQ(a_tod_tick(t).microSeconds(), static_cast<uint64_t>(clock.now_us()));
}

// July is daylight saving time in New York, four hours behind, so 16:30:15 universal reads
// 12:30:15 local; minutes, seconds and fraction are the same in both modes.
TEST(TickClocks, TodTickToTimestampLocalOrUniversal) {
    ScopedTZ tz(kNewYork);
    FakeClock clock(utc_us(2024, 7, 4, 16, 30, 15, 123456));
    a_tod_tick tod;
    tod.sample();
    struct Case {
        int universal;
        uint32_t hour;
    } const cases[] = {{1, 16}, {0, 12}};
    for (const Case& c : cases) {
        a_timestamp ts;
        tod.to_timestamp(&ts, c.universal);
        datetime dt;
        timestamptotime(&ts, &dt);
        EXPECT_EQ(dt.hour, c.hour);
        EXPECT_EQ(dt.minute, 30);
        EXPECT_EQ(dt.second, 15);
        EXPECT_EQ(dt.fraction, 123456);
    }
    // A tick never sampled holds 0 and must give the zero timestamp even in local mode, not 1970
    // shifted by the zone.
    a_tod_tick zero;
    a_timestamp ts = {5, 5};
    zero.to_timestamp(&ts, 0);
    EXPECT_TRUE(timestamp_is_zero(&ts));
}

// The fake clock moves in microseconds and the stopwatch counts nanoseconds, so 1500 becomes
// 1500000. A split is the stored total plus the running interval (1500000 + 2000000000), whereas
// the cumulative count leaves the running interval out until stop_timing adds it. stop_timing
// itself returns just the latest interval.
TEST(Stopwatch, AccumulatesIntervalsAndSplitsWithoutChangingThem) {
    FakeClock clock(utc_us(2024, 1, 1));
    a_high_frequency_timer sw;
    sw.reset();
    sw.start_timing();
    clock.advance_us(1500);
    EXPECT_EQ(sw.get_split_ticks(), 1500000u);
    EXPECT_EQ(sw.stop_timing(), 1500000u);
    clock.advance_us(10000000);  // not timed
    sw.start_timing();
    clock.advance_us(2000000);
    EXPECT_EQ(sw.get_split_ticks(), 2001500000u);
    EXPECT_EQ(sw.get_cumulative_ticks(), 1500000u);
    EXPECT_EQ(sw.stop_timing(), 2000000000u);
    EXPECT_EQ(sw.get_cumulative_ticks(), 2001500000u);
    EXPECT_DOUBLE_EQ(sw.get_cumulative_seconds(), 2.0015);
    EXPECT_EQ(a_high_frequency_timer::get_timer_frequency(), 1000000000u);
    sw.reset();
    EXPECT_EQ(sw.get_cumulative_ticks(), 0u);
}

}  // namespace
