/*
 * Runs the timestamp functions over tables of inputs and expected results: conversion, the present
 * time, zones, arithmetic, comparison and merging. Inputs in microseconds are mostly built by ts,
 * and results are often compared as text from show, so that a mismatch reads as a date. Because
 * show itself goes through timestamptotime, the round-trip test underlies the ones that use it.
 * Where the stored form matters, as with 7-digit fractions, the raw minutes and sub-minute fields
 * are compared instead. The tests that depend on the present time or the zone fix them with
 * FakeClock and ScopedTZ before calling anything.
 */
#include "utils/time/timestamp.h"

#include <gtest/gtest.h>

#include <string>

#include "testkit/fake_clock.h"
#include "utils/time/ut_clock.h"

namespace {

using testkit::FakeClock;
using testkit::ScopedTZ;
using testkit::utc_us;

using testkit::kNewYork;

// Takes year, month, day, while jday takes month, day, year. The time of day is added to the
// minutes of midnight and the seconds are folded into the microseconds: 14:07:09.25 becomes
// midnight + 847 and 9250000. It builds the microsecond form; rows with a 7-digit fraction are
// written out by hand.
a_timestamp ts(int y, int m, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
    return {jday(m, d, y) + static_cast<a_jdate>(h * 60 + mi), static_cast<uint32_t>(s * 1000000 + us)};
}

// Suits the microsecond form: a 7-digit fraction keeps its top bit in dt.fraction and would print
// as a negative number. The suffix tells a date without time from midnight of a day that has one.
std::string show(const a_timestamp& t) {
    datetime dt;
    timestamptotime(&t, &dt);
    char buf[64];
    // The month in datetime counts from 0, hence the + 1.
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d%s", dt.year, dt.month + 1, dt.day, dt.hour,
             dt.minute, dt.second, dt.fraction, t.minutes >= JDATE_DATE_ONLY ? " (date)" : "");
    return buf;
}

TEST(TimestampConversion, RoundTripsBothFractionForms) {
    struct Case {
        datetime dt;
        uint32_t subminute;
    };
    // 5 March 2024, 14:07:09.25: month 2 counts from 0, the next 2 is Tuesday with Sunday as 0,
    // and 64 is the day of the year from 0 (31 + 29 + 5 - 1). These derived fields must be right
    // because the way back is compared byte by byte.
    datetime micro = {2024, 2, 2, 64, 5, 14, 7, 9, {0, 0}, 250000};
    datetime seven = micro;
    // The same moment with a fraction of 0.2500001 s. The flag bit moves from the fraction to the
    // sub-minute field, whose low bits become 9 x 10000000 + 2500001 = 92500001.
    seven.fraction = static_cast<int32_t>(TIMESTAMP_FRACTION7 | 2500001u);
    const Case cases[] = {
        {micro, 9250000u},
        {seven, TIMESTAMP_FRACTION7 | (9 * 10000000u + 2500001u)},
    };
    for (const Case& c : cases) {
        a_timestamp t;
        timetotimestamp(&c.dt, &t);
        EXPECT_EQ(t.minutes, jday(3, 5, 2024) + 14 * 60 + 7);
        EXPECT_EQ(t.subminute, c.subminute);
        datetime back;
        timestamptotime(&t, &back);
        // Compares the whole struct, so timestamptotime has to write every byte of it, including
        // the two zeros before the fraction.
        EXPECT_EQ(memcmp(&back, &c.dt, sizeof back), 0) << show(t);
    }
    // Empty must survive both directions: it maps to JDATE_EMPTY with a zero sub-minute, and that
    // pair maps back to an empty datetime.
    datetime empty;
    datetime_set_empty(&empty);
    a_timestamp t;
    timetotimestamp(&empty, &t);
    EXPECT_EQ(t.minutes, JDATE_EMPTY);
    EXPECT_EQ(t.subminute, 0u);
    datetime back;
    timestamptotime(&t, &back);
    EXPECT_TRUE(datetime_is_empty(&back));
}

TEST(TimestampNow, LocalUniversalAndZoned) {
    ScopedTZ tz(kNewYork);
    // One summer and one winter moment, at -240 and -300 minutes. In the second, 02:00 universal
    // time on 1 January is 21:00 on 31 December, so the local result also changes day, month and
    // year.
    struct Case {
        int64_t now;
        a_timestamp local, utc;
        int16_t offset;
    } const cases[] = {
        {utc_us(2024, 7, 4, 16, 30, 15, 123456), ts(2024, 7, 4, 12, 30, 15, 123456),
         ts(2024, 7, 4, 16, 30, 15, 123456), -240},
        {utc_us(2025, 1, 1, 2, 0, 1, 5), ts(2024, 12, 31, 21, 0, 1, 5), ts(2025, 1, 1, 2, 0, 1, 5), -300},
    };
    for (const Case& c : cases) {
        FakeClock clock(c.now);
        a_timestamp t;
        timestampnow(&t);
        EXPECT_EQ(show(t), show(c.local));
        timestampnow_truncated(&t);
        a_timestamp whole = c.local;
        // Drops the part below a second and keeps the seconds: 15123456 becomes 15000000.
        whole.subminute -= whole.subminute % 1000000;
        EXPECT_EQ(show(t), show(whole));
        timestamp_utc_now(&t);
        EXPECT_EQ(show(t), show(c.utc));
        a_ztimestamp z;
        // The zoned form carries the universal time with the local offset beside it, not the local
        // time.
        ztimestampnow(&z);
        EXPECT_EQ(z.offset, c.offset);
        EXPECT_EQ(show(z.ts), show(c.utc));
    }
}

TEST(TimestampZones, ConvertWithTheOffsetOfTheMomentConverted) {
    ScopedTZ tz(kNewYork);
    // A July row converted with the offset of this moment, -300, would give 17:00 instead of
    // 16:00, so the table fails if the present offset is used. The row of 10 March lies just after
    // the clocks jump from 02:00 to 03:00 and already needs -240.
    FakeClock clock(utc_us(2024, 1, 15));  // winter now
    struct Case {
        a_timestamp local, utc;
    } const cases[] = {
        {ts(2024, 7, 4, 12, 0, 5, 7), ts(2024, 7, 4, 16, 0, 5, 7)},
        {ts(2024, 1, 4, 12, 0, 5, 7), ts(2024, 1, 4, 17, 0, 5, 7)},
        {ts(2024, 3, 10, 3, 30), ts(2024, 3, 10, 7, 30)},
        {ts(2024, 12, 31, 20, 0), ts(2025, 1, 1, 1, 0)},
    };
    for (const Case& c : cases) {
        a_timestamp out;
        timestamp_local_to_utc(&c.local, &out);
        EXPECT_EQ(show(out), show(c.utc));
        timestamp_utc_to_local(&c.utc, &out);
        EXPECT_EQ(show(out), show(c.local));
    }
    // Three values that carry no moment to shift: zero, empty, and a date in the years held
    // without a time. Both directions must leave their minutes untouched.
    const a_timestamp unchanged[] = {{0, 0}, {JDATE_EMPTY, 0}, {jday(1, 1, 8000), 0}};
    for (const a_timestamp& t : unchanged) {
        a_timestamp out;
        timestamp_local_to_utc(&t, &out);
        EXPECT_EQ(out.minutes, t.minutes);
        timestamp_utc_to_local(&t, &out);
        EXPECT_EQ(out.minutes, t.minutes);
    }
}

// Month arithmetic clamps to the last day of the target month, so 31 January 2023 + 1 month is 28
// February; a quarter is three months. Seconds keep the microseconds, but milliseconds drop them
// first: 59.999500 s is cut to 59.999, and 1 ms more carries into the next minute as exactly 0.
TEST(TimestampArithmetic, DateAdd) {
    const a_timestamp last_minute_day = ts(7910, 12, 31, 12, 0);
    const a_timestamp first_date_only = {jday(1, 1, 7911), 0};
    struct Case {
        const char* what;
        a_timestamp start;
        int unit;
        int32_t n;
        a_timestamp expect;
    } const cases[] = {
        {"leap day + 1 year", ts(2024, 2, 29, 10, 0, 1), TS_YEAR, 1, ts(2025, 2, 28, 10, 0, 1)},
        {"leap day + 4 years", ts(2024, 2, 29), TS_YEAR, 4, ts(2028, 2, 29)},
        {"- 2023 years", ts(2024, 6, 1), TS_YEAR, -2023, ts(1, 6, 1)},
        {"31 Jan + 1 month", ts(2023, 1, 31, 8, 0), TS_MONTH, 1, ts(2023, 2, 28, 8, 0)},
        {"31 Mar - 1 month", ts(2024, 3, 31), TS_MONTH, -1, ts(2024, 2, 29)},
        {"15 Jan - 13 months", ts(2024, 1, 15), TS_MONTH, -13, ts(2022, 12, 15)},
        {"31 Dec + 2 months", ts(2023, 12, 31), TS_MONTH, 2, ts(2024, 2, 29)},
        {"30 Nov + 1 quarter", ts(2023, 11, 30), TS_QUARTER, 1, ts(2024, 2, 29)},
        {"28 Feb + 1 day", ts(2023, 2, 28, 23, 59), TS_DAY, 1, ts(2023, 3, 1, 23, 59)},
        {"weekday unit adds days", ts(2024, 3, 1), TS_WEEKDAY, 3, ts(2024, 3, 4)},
        {"day-of-year unit adds days", ts(2024, 12, 31), TS_DAYOFYEAR, 1, ts(2025, 1, 1)},
        {"2 weeks", ts(2024, 2, 20), TS_WEEK, 2, ts(2024, 3, 5)},
        {"00:30 - 1 hour", ts(2024, 3, 1, 0, 30), TS_HOUR, -1, ts(2024, 2, 29, 23, 30)},
        {"+ 49 hours", ts(2024, 12, 31, 23, 30), TS_HOUR, 49, ts(2025, 1, 3, 0, 30)},
        {"- 1441 minutes", ts(2024, 1, 1, 0, 0), TS_MINUTE, -1441, ts(2023, 12, 30, 23, 59)},
        {"+ 45 s across the year", ts(2024, 12, 31, 23, 59, 30), TS_SECOND, 45, ts(2025, 1, 1, 0, 0, 15)},
        {"- 45 s back", ts(2025, 1, 1, 0, 0, 15), TS_SECOND, -45, ts(2024, 12, 31, 23, 59, 30)},
        {"- 1 s", ts(2024, 1, 1, 0, 0, 0, 5), TS_SECOND, -1, ts(2023, 12, 31, 23, 59, 59, 5)},
        {"+ 1 ms drops microseconds", ts(2024, 1, 1, 10, 0, 59, 999500), TS_MILLISECOND, 1,
         ts(2024, 1, 1, 10, 1)},
        {"- 1 ms", ts(2024, 1, 1, 0, 0, 0, 0), TS_MILLISECOND, -1, ts(2023, 12, 31, 23, 59, 59, 999000)},
        {"+ 1 us at midnight", ts(2024, 2, 29, 23, 59, 59, 999999), TS_MICROSECOND, 1, ts(2024, 3, 1)},
        {"- 1 us", ts(2024, 3, 1), TS_MICROSECOND, -1, ts(2024, 2, 29, 23, 59, 59, 999999)},
        {"unknown unit 0", ts(2024, 3, 1, 1, 2, 3), 0, 5, ts(2024, 3, 1, 1, 2, 3)},
        {"parts-only unit 13", ts(2024, 3, 1, 1, 2, 3), TS_ISOWEEK, 5, ts(2024, 3, 1, 1, 2, 3)},
        // The last day held with a time, and the dates without one after it.
        {"into 7911 loses the time", last_minute_day, TS_DAY, 1, first_date_only},
        {"hours into 7911", ts(7910, 12, 31, 23, 0), TS_HOUR, 2, first_date_only},
        {"back from 7911 gains midnight", first_date_only, TS_DAY, -1, ts(7910, 12, 31)},
        {"back from 7911 by hours", first_date_only, TS_HOUR, -1, ts(7910, 12, 31, 23, 0)},
        {"within 7911 by hours", {jday(3, 1, 7911), 0}, TS_HOUR, 5, {jday(3, 1, 7911), 0}},
        {"months in 7911", {jday(1, 31, 7911), 0}, TS_MONTH, 1, {jday(2, 28, 7911), 0}},
        {"years to 7911", ts(7910, 6, 1, 10, 0), TS_YEAR, 1, {jday(6, 1, 7911), 0}},
    };
    for (const Case& c : cases) {
        a_timestamp t = c.start;
        timestamp_DATEADD(c.unit, c.n, &t);
        EXPECT_EQ(show(t), show(c.expect)) << c.what;
        // The raw minutes are checked as well as the text, so stray minutes left on a date without
        // time fail here whatever show prints.
        EXPECT_EQ(t.minutes, c.expect.minutes) << c.what;
    }
}

// Nothing is compared here: the calls only have to return, with counts and operands at the ends of
// their ranges.
TEST(TimestampArithmetic, ExtremeCountsStayDefined) {
    // Out-of-range in, out-of-range out: but no overflow on the way.
    const int units[] = {TS_YEAR,   TS_MONTH,   TS_DAY,  TS_HOUR,        TS_MINUTE,
                         TS_SECOND, TS_QUARTER, TS_WEEK, TS_MILLISECOND, TS_MICROSECOND};
    for (int unit : units)
        for (int32_t n : {INT32_MIN, INT32_MAX}) {
            // Both a normal and an empty timestamp take the extreme count, since the empty one
            // starts from a special minute value.
            a_timestamp t = ts(2024, 1, 1, 12, 0, 30);
            timestamp_DATEADD(unit, n, &t);
            a_timestamp e = {JDATE_EMPTY, 0};
            timestamp_DATEADD(unit, n, &e);
        }
    // In order: zero, all bits set (which also sets the 7-digit flag over a fraction far beyond a
    // minute), the last microsecond that still has a time, and empty.
    const a_timestamp hostile[] = {
        {0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {JDATE_DATE_ONLY - 1, 59999999u}, {JDATE_EMPTY, 0}};
    // Goes one past each end of the unit numbers 1 to 15, so the unknown units meet the same
    // operands.
    for (int unit = -1; unit <= 16; ++unit)
        for (const a_timestamp& x : hostile)
            for (const a_timestamp& y : hostile) {
                timestamp_DATEDIFF(unit, &x, &y);
                timestamp_DATEPART(unit, &x);
                a_timestamp z = x;
                timestamp_DATEADD(unit, 1, &z);
            }
    a_timestamp t = ts(2024, 1, 1);
    // INT64_MIN has no positive counterpart, so an implementation that negates the count would
    // overflow. The second call starts from whatever the first one left in t.
    timestamp_ADDMICROSECONDS(&t, INT64_MIN);
    timestamp_ADDMICROSECONDS(&t, INT64_MAX);
    a_timestamp out;
    timestamp_add_to_base(&out, &t, INT64_MIN);
}

TEST(TimestampArithmetic, AddToBaseCarriesBothWays) {
    const a_timestamp base = ts(2024, 3, 5, 14, 7, 9, 250000);
    struct Case {
        int64_t us;
        a_timestamp expect;
    } const cases[] = {
        {0, base},
        {90500000, ts(2024, 3, 5, 14, 8, 39, 750000)},
        {-9250001, ts(2024, 3, 5, 14, 6, 59, 999999)},
        {int64_t{86400} * 1000000, ts(2024, 3, 6, 14, 7, 9, 250000)},
    };
    for (const Case& c : cases) {
        a_timestamp out;
        timestamp_add_to_base(&out, &base, c.us);
        EXPECT_EQ(show(out), show(c.expect)) << c.us;
    }
    // A sub-minute of 7 fraction digits (units of 100 ns) keeps its form and its last digit.
    const a_timestamp b7 = {base.minutes, TIMESTAMP_FRACTION7 | 92500005u};  // 9.2500005 s
    // One microsecond is 10 of these units. 92500005 + 905000000 = 997500005, less a minute of
    // 600000000 leaves 397500005; 92500005 - 92500010 = -5, which borrows a minute and gives
    // 599999995. The final 5 shows that nothing was rounded to microseconds.
    const struct {
        int64_t us;
        a_timestamp expect;
    } sevens[] = {
        {0, b7},
        {90500000, {base.minutes + 1, TIMESTAMP_FRACTION7 | 397500005u}},
        {-9250001, {base.minutes - 1, TIMESTAMP_FRACTION7 | 599999995u}},
    };
    for (const auto& c : sevens) {
        a_timestamp out;
        timestamp_add_to_base(&out, &b7, c.us);
        EXPECT_EQ(out.minutes, c.expect.minutes) << c.us;
        EXPECT_EQ(out.subminute, c.expect.subminute) << c.us;
        // The in-place form must agree with timestamp_add_to_base on the same input.
        a_timestamp moved = b7;
        timestamp_ADDMICROSECONDS(&moved, c.us);
        EXPECT_EQ(moved.subminute, c.expect.subminute) << c.us;
    }
}

// Years, quarters, months, days and weeks count boundaries crossed, so 31 December to 1 January is
// one year, and a week starts on Sunday. Hours and seconds truncate the elapsed span toward zero:
// 10:59 to 12:58 is 1 hour. Milliseconds cut each side first: 59999 and 60001 differ by 2, though
// only 1001 microseconds lie between them. The weekday and ISO week units give 0 however far apart
// the operands are.
TEST(TimestampArithmetic, DateDiff) {
    struct Case {
        const char* what;
        int unit;
        a_timestamp a, b;
        int64_t expect;
    } const cases[] = {
        {"years over new year", TS_YEAR, ts(2023, 12, 31), ts(2024, 1, 1), 1},
        {"years reversed", TS_YEAR, ts(2024, 1, 1), ts(2023, 12, 31), -1},
        {"months", TS_MONTH, ts(2024, 1, 31), ts(2024, 3, 1), 2},
        {"months over years", TS_MONTH, ts(2024, 11, 1), ts(2022, 2, 1), -33},
        {"days", TS_DAY, ts(2024, 2, 28, 23, 59), ts(2024, 3, 1, 0, 0), 2},
        {"hours truncate", TS_HOUR, ts(2024, 3, 1, 10, 59), ts(2024, 3, 1, 12, 58), 1},
        {"hours negative truncate", TS_HOUR, ts(2024, 3, 1, 12, 58), ts(2024, 3, 1, 10, 59), -1},
        {"hours into 7911", TS_HOUR, ts(7910, 12, 31, 22, 0), {jday(1, 2, 7911), 0}, 26},
        {"minutes", TS_MINUTE, ts(2024, 3, 1, 0, 0), ts(2024, 2, 29, 23, 0), -60},
        {"minutes between dates without time", TS_MINUTE, {jday(1, 1, 8000), 0}, {jday(1, 2, 8000), 0}, 1440},
        {"seconds truncate", TS_SECOND, ts(2024, 1, 1, 10, 0, 0, 900000), ts(2024, 1, 1, 10, 0, 2, 100000),
         1},
        {"quarter", TS_QUARTER, ts(2023, 12, 31), ts(2024, 4, 1), 2},
        {"weeks Saturday to Sunday", TS_WEEK, ts(2024, 3, 2), ts(2024, 3, 3), 1},
        {"weeks Sunday to Saturday", TS_WEEK, ts(2024, 3, 3), ts(2024, 3, 9), 0},
        {"weeks back", TS_WEEK, ts(2024, 3, 3), ts(2024, 3, 2), -1},
        {"day of year ignores years", TS_DAYOFYEAR, ts(2023, 12, 31), ts(2024, 1, 1), -364},
        {"milliseconds", TS_MILLISECOND, ts(2024, 1, 1, 10, 0, 59, 999999), ts(2024, 1, 1, 10, 1, 0, 1000),
         2},
        {"microseconds over a day", TS_MICROSECOND, ts(2024, 1, 1), ts(2024, 1, 2, 0, 0, 0, 1), 86400000001},
        {"weekday unit", TS_WEEKDAY, ts(2024, 1, 1), ts(2024, 1, 9), 0},
        {"parts-only unit", TS_ISOWEEK, ts(2024, 1, 1), ts(2025, 1, 9), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(timestamp_DATEDIFF(c.unit, &c.a, &c.b), c.expect) << c.what;
    a_timestamp a = ts(2024, 1, 1), b = ts(2024, 1, 20);
    // The 19 days hold two full weeks and also cross two Sundays, the 7th and the 14th, so both
    // ways of counting give 2.
    EXPECT_EQ(timestamp_WEEKS(&a, &b), 2);
}

// In TS_WEEK, 1 January is in week 1 whatever its weekday, and each Sunday starts a new week. An
// ISO week belongs to the year of its Thursday: 29 December 2025 is a Monday whose Thursday is 1
// January 2026, so it is week 1 of 2026, while 1 January 2021 falls in week 53 of 2020.
// Milliseconds and microseconds are parts of the second, so 7.123456 s gives 123 and 123456.
// Unknown units give 0.
TEST(TimestampArithmetic, DatePart) {
    struct Case {
        const char* what;
        int unit;
        a_timestamp t;
        uint32_t expect;
    } const cases[] = {
        {"year", TS_YEAR, ts(2024, 3, 5), 2024},
        {"month", TS_MONTH, ts(2024, 12, 5), 12},
        {"day", TS_DAY, ts(2024, 3, 31), 31},
        {"hour", TS_HOUR, ts(2024, 3, 5, 23, 59), 23},
        {"minute", TS_MINUTE, ts(2024, 3, 5, 23, 59), 59},
        {"second", TS_SECOND, ts(2024, 3, 5, 23, 59, 58, 999999), 58},
        {"weekday Sunday", TS_WEEKDAY, ts(2024, 3, 3), 1},
        {"weekday Saturday", TS_WEEKDAY, ts(2024, 3, 2), 7},
        {"quarter", TS_QUARTER, ts(2024, 10, 1), 4},
        {"week of 1 January", TS_WEEK, ts(2022, 1, 1), 1},
        {"week after the first Sunday", TS_WEEK, ts(2022, 1, 2), 2},
        {"last week", TS_WEEK, ts(2024, 12, 31), 53},
        {"day of year", TS_DAYOFYEAR, ts(2024, 12, 31), 366},
        {"millisecond", TS_MILLISECOND, ts(2024, 1, 1, 0, 0, 7, 123456), 123},
        {"microsecond", TS_MICROSECOND, ts(2024, 1, 1, 0, 0, 7, 123456), 123456},
        {"ISO week of 29 Dec 2025", TS_ISOWEEK, ts(2025, 12, 29), 1},
        {"ISO year of 29 Dec 2025", TS_ISOYEAR, ts(2025, 12, 29), 2026},
        {"ISO week of 1 Jan 2021", TS_ISOWEEK, ts(2021, 1, 1), 53},
        {"ISO year of 1 Jan 2021", TS_ISOYEAR, ts(2021, 1, 1), 2020},
        {"ISO week of 4 Jan", TS_ISOWEEK, ts(2024, 1, 4), 1},
        {"ISO weekday Sunday", TS_ISOWEEKDAY, ts(2024, 3, 3), 7},
        {"ISO weekday Monday", TS_ISOWEEKDAY, ts(2024, 3, 4), 1},
        {"unit 16", 16, ts(2024, 3, 4), 0},
        {"unit 0", 0, ts(2024, 3, 4), 0},
        {"year of a date without time", TS_YEAR, {jday(7, 4, 8000), 0}, 8000},
    };
    for (const Case& c : cases) EXPECT_EQ(timestamp_DATEPART(c.unit, &c.t), c.expect) << c.what;
    // Unlike the TS_WEEK part, timestamp_WEEK does not restart each year: it follows the running
    // day number, as (day number + 2) / 7, and is 0 at this early date.
    a_timestamp first = {jday(3, 1, 0) + 1440 * 0, 0};
    EXPECT_EQ(timestamp_WEEK(&first), 0u);
    a_timestamp t = ts(2024, 3, 5);
    EXPECT_EQ(timestamp_WEEK(&t), (jdate_day_number(2024, 3, 5) + 2) / 7);
}

TEST(TimestampCompare, ExactAndTolerant) {
    // These two lie 200000 microseconds apart on either side of a minute boundary, so the tolerant
    // comparison has to join the minutes before it measures the gap: 60000000 + 100000 - 59900000.
    const a_timestamp a = ts(2024, 1, 1, 10, 0, 59, 900000);
    const a_timestamp b = ts(2024, 1, 1, 10, 1, 0, 100000);
    // The tolerance includes its own limit: a gap of 1000000 is within 1000000 but not within
    // 999999. The last row differs by one unit of 100 ns, which is later for the exact comparison
    // yet within a tolerance of 1 microsecond.
    struct Case {
        a_timestamp a, b;
        uint32_t tolerance;
        int cmp, tolerant;
    } const cases[] = {
        {a, b, 300000, 2, 4},
        {b, a, 300000, 1, 3},
        {a, b, 100000, 2, 2},
        {b, a, 100000, 1, 1},
        {a, a, 0, 0, 0},
        {ts(2024, 1, 1, 10, 0), ts(2024, 1, 1, 10, 2), 120000000, 2, 2},  // minutes apart: no tolerance
        {ts(2024, 1, 1, 10, 0, 1), ts(2024, 1, 1, 10, 0, 2), 1000000, 2, 4},
        {ts(2024, 1, 1, 10, 0, 2), ts(2024, 1, 1, 10, 0, 1), 999999, 1, 1},
        // 7-digit form against microseconds: 0.5 s against 0.4 s.
        {{a.minutes, TIMESTAMP_FRACTION7 | 5000000u}, {a.minutes, 400000u}, 50000, 1, 1},
        {{a.minutes, TIMESTAMP_FRACTION7 | 5000000u}, {a.minutes, 500000u}, 0, 0, 0},
        {{a.minutes, TIMESTAMP_FRACTION7 | 5000001u}, {a.minutes, TIMESTAMP_FRACTION7 | 5000000u}, 1, 1, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(timestamp_CMP(&c.a, &c.b), c.cmp) << show(c.a) << " vs " << show(c.b);
        EXPECT_EQ(timestamp_TOLERABLE_CMP(&c.a, &c.b, c.tolerance), c.tolerant)
            << show(c.a) << " vs " << show(c.b);
    }
}

TEST(TimestampMerge, DateOfOneTimeOfTheOther) {
    a_timestamp time = ts(1999, 1, 1, 14, 7, 9, 5);
    a_timestamp out;
    // The 600 minutes put 10:00 on the date argument; the result must take its time wholly from
    // the other operand, and nothing of that operand's 1999 date.
    mergedatetime(jday(2, 29, 2024) + 600, &time, &out);
    EXPECT_EQ(show(out), show(ts(2024, 2, 29, 14, 7, 9, 5)));
    // A date in the years held without a time cannot take one, so its minutes stay as they were.
    mergedatetime(jday(1, 1, 8000), &time, &out);
    EXPECT_EQ(out.minutes, jday(1, 1, 8000));
}

}  // namespace
