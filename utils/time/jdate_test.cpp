/*
 * Checks the calendar code against an independent day count, landmark dates and chosen edge cases.
 * It walks each day from year 1 to 9999, crosses the limit after 7910 where a jdate stops holding
 * minutes, and runs stored values both ways over the borders of their ranges. The zone tests use
 * New York time with the fake clock in winter, so an offset taken from the present instead of the
 * date converted would fail on the summer cases.
 */
#include "utils/time/jdate.h"

#include <gtest/gtest.h>

#include "testkit/fake_clock.h"

namespace {

using testkit::FakeClock;
using testkit::ScopedTZ;
using testkit::utc_us;

using testkit::kNewYork;

// Days since 1970-01-01 by an independent civil-date algorithm.
int64_t civil_days(int y, int m, int d) {
    // Microseconds to seconds to days; the division is exact before 1970 too, since midnight is a
    // whole number of days away.
    return utc_us(y, m, d) / 1000000 / 86400;
}

// Takes months from 1 and stores them from 0; weekday and yday stay zero. Fields are not checked,
// so bad dates can be built for validDatetime.
datetime make_dt(int y, int m, int d, int h = 0, int mi = 0, int s = 0) {
    datetime dt = {};
    dt.year = static_cast<uint16_t>(y);
    dt.month = static_cast<uint8_t>(m - 1);
    dt.day = static_cast<uint8_t>(d);
    dt.hour = static_cast<uint8_t>(h);
    dt.minute = static_cast<uint8_t>(mi);
    dt.second = static_cast<uint8_t>(s);
    return dt;
}

TEST(Calendar, EveryDayOfTheRangeRoundTripsAndAgreesWithTheCivilCalendar) {
    const int64_t day0 = jdate_day_number(1970, 1, 1);
    const int64_t first = jdate_day_number(1, 1, 1), last = jdate_day_number(9999, 12, 31);
    int year = 1, month = 1, day = 1, yday = 0;
    for (int64_t n = first; n <= last; ++n) {
        // The minute changes with the day, so times are tested along with dates.
        a_jdate j = jdate_make(n, n % 1440);
        datetime dt;
        jdatetotime(j, &dt);
        ASSERT_EQ(dt.year, year) << n;
        ASSERT_EQ(dt.month + 1, month) << n;
        ASSERT_EQ(dt.day, day) << n;
        ASSERT_EQ(dt.yday, yday) << n;
        // 1970-01-01 was a Thursday.
        ASSERT_EQ(dt.weekday, (((n - day0) % 7 + 7 + 4) % 7)) << n;
        ASSERT_EQ(timetojdate(&dt), j) << n;
        if (n <= JDATE_LAST_MINUTE_DAY) {
            ASSERT_EQ(dt.hour * 60 + dt.minute, n % 1440);
            ASSERT_LT(j, JDATE_DATE_ONLY);
        } else {
            // Date-only values have dropped the minute given to jdate_make.
            ASSERT_EQ(dt.hour + dt.minute, 0);
            ASSERT_GE(j, JDATE_DATE_ONLY);
        }
        // Both counters step, but only the day is compared. At a year's end yday goes back to 0
        // together with the month.
        if (++yday, ++day > jdate_month_days(year, month - 1)) {
            day = 1;
            if (++month > 12) month = 1, ++year, yday = 0;
        }
    }
    EXPECT_EQ(year, 10000);
    EXPECT_EQ(jdate_day_number(1970, 1, 1) - jdate_day_number(2024, 3, 5), -civil_days(2024, 3, 5));
}

TEST(Calendar, LandmarkDays) {
    EXPECT_EQ(jday(1, 1, 1900),
              static_cast<a_jdate>((civil_days(1900, 1, 1) + jdate_day_number(1970, 1, 1)) * 1440));
    EXPECT_EQ(JDATE_LAST_MINUTE_DAY, jdate_day_number(7910, 12, 31));
    // 1439 is the last minute of the day, so this is the highest minute count a date can have.
    EXPECT_LT(jday(12, 31, 7910) + 1439, JDATE_DATE_ONLY);
    EXPECT_EQ(jday(1, 1, 7911), static_cast<a_jdate>(jdate_day_number(7911, 1, 1)) | JDATE_DATE_ONLY);
    EXPECT_EQ(jday(6, 1, 0), 0u);
    EXPECT_EQ(jday_since_1900(1, 1, 1900), 0);
    EXPECT_EQ(jday_since_1900(1, 1, 1901), 365);
    EXPECT_EQ(jday_since_1900(3, 1, 1900), 59);  // 1900 was no leap year
    // Past 7910 the count still comes out in days.
    EXPECT_EQ(jday_since_1900(1, 1, 8000), civil_days(8000, 1, 1) - civil_days(1900, 1, 1));

    datetime dt;
    jdatetotime(0, &dt);
    EXPECT_EQ(dt.year, 0);
    EXPECT_EQ(dt.day, 0);
    jdatetotime(jday(2, 29, 2000), &dt);
    EXPECT_EQ(dt.year, 2000);
    EXPECT_EQ(dt.month, 1);
    EXPECT_EQ(dt.day, 29);
    EXPECT_EQ(dt.yday, 59);
    EXPECT_EQ(dt.weekday, 2);
}

TEST(Calendar, EmptyValueRoundTrips) {
    datetime dt;
    jdatetotime(JDATE_EMPTY, &dt);
    EXPECT_EQ(dt.hour, 128);
    EXPECT_EQ(dt.year + dt.month + dt.day + dt.minute + dt.second + dt.fraction, 0);
    EXPECT_TRUE(datetime_is_empty(&dt));
    EXPECT_EQ(timetojdate(&dt), JDATE_EMPTY);
    // A time of day without a date keeps its time.
    datetime t = make_dt(0, 1, 0, 10, 30);
    // Year 0 gives day number 0, leaving 10 * 60 + 30 = 630.
    EXPECT_EQ(timetojdate(&t), 630u);
}

TEST(Calendar, MonthsFoldIntoYears) {
    struct Case {
        int16_t y, m, d;
        int ey, em, ed;
    } const cases[] = {
        {2020, 0, 15, 2019, 12, 15}, {2020, 14, 1, 2021, 2, 1},   {2020, 12, 1, 2020, 12, 1},
        {2020, -1, 3, 2019, 11, 3},  {2020, -12, 9, 2018, 12, 9}, {2020, 25, 1, 2022, 1, 1},
        {2020, 1, 31, 2020, 1, 31},
    };
    // Month 12 is the delicate case: 12 / 12 adds a year that must be taken back, because 12 % 12
    // is 0.
    for (const Case& c : cases) EXPECT_EQ(jymd(c.y, c.m, c.d), jday(c.em, c.ed, c.ey)) << c.y << "/" << c.m;
}

TEST(Calendar, Components) {
    a_jdate j = jday(3, 5, 2024) + 14 * 60 + 7;
    EXPECT_EQ(jdate_date_component(j), jdate_day_number(2024, 3, 5));
    EXPECT_EQ(jdate_time_component(j), 847u);
    EXPECT_EQ(jdate_DATE(j), jday(3, 5, 2024));
    a_jdate d = jday(3, 5, 8000);
    EXPECT_EQ(jdate_date_component(d), jdate_day_number(8000, 3, 5));
    EXPECT_EQ(jdate_time_component(d), 0u);
    EXPECT_EQ(jdate_DATE(d), d);
}

TEST(StoredDates, ConvertBothWaysOverTheWholeRange) {
    datetime dt;
    jdatetotime(jdate_from_db(0), &dt);
    EXPECT_EQ(dt.year, 1600);
    EXPECT_EQ(dt.month, 1);
    EXPECT_EQ(dt.day, 29);
    EXPECT_EQ(dt.hour + dt.minute, 0);
    // Day 1 takes the lowest value of the date-only band, and the first value above the band is
    // minute count 0.
    EXPECT_EQ(jdate_to_db(JDATE_DATE_ONLY | 1), -975736448);
    EXPECT_EQ(jdate_from_db(-975736448), JDATE_DATE_ONLY | 1);
    EXPECT_EQ(jdate_from_db(-841518720), 0u);
    EXPECT_EQ(jdate_to_db(jday(1, 1, 2000)), static_cast<int32_t>(jday(1, 1, 2000) - 841518720u));

    const int32_t stored[] = {INT32_MIN,  INT32_MIN + 1, -975736449, -975736448, -900000000,
                              -841518721, -841518720,    -1,         0,          1,
                              12345678,   INT32_MAX};
    // The values sit on both sides of each border, -975736449 / -975736448 and -841518721 /
    // -841518720, where the reading switches between minutes and days.
    for (int32_t v : stored) EXPECT_EQ(jdate_to_db(jdate_from_db(v)), v) << v;
    const a_jdate jdates[] = {0,
                              1,
                              jday(1, 1, 1),
                              jday(12, 31, 7910) + 1439,
                              jday(1, 1, 7911),
                              jday(12, 31, 9999),
                              JDATE_EMPTY,
                              JDATE_DATE_ONLY};
    // JDATE_DATE_ONLY is day 0 in date-only form; it must not come back as plain 0.
    for (a_jdate j : jdates) EXPECT_EQ(jdate_from_db(jdate_to_db(j)), j) << j;
}

// make_dt(0, 1, 0) is all zero, valid only when empty is allowed; adding hour 1 makes it an
// ordinary bad date. The leap cases follow the century rule: 1900 has no 29 February, 2000 has.
TEST(Calendar, ValidDatetime) {
    struct Case {
        datetime dt;
        int allow_empty;
        int valid;
    } const cases[] = {
        {make_dt(2024, 2, 29), 0, 1},
        {make_dt(2023, 2, 29), 0, 0},
        {make_dt(1900, 2, 29), 0, 0},
        {make_dt(2000, 2, 29), 0, 1},
        {make_dt(2024, 4, 31), 0, 0},
        {make_dt(2024, 12, 31, 23, 59, 59), 0, 1},
        {make_dt(2024, 1, 1, 24), 0, 0},
        {make_dt(2024, 1, 1, 0, 60), 0, 0},
        {make_dt(2024, 1, 1, 0, 0, 60), 0, 0},
        {make_dt(2024, 13, 1), 0, 0},
        {make_dt(2024, 1, 0), 0, 0},
        {make_dt(1, 1, 1), 0, 1},
        {make_dt(9999, 12, 31), 0, 1},
        {make_dt(10000, 1, 1), 0, 0},
        {make_dt(0, 1, 0), 0, 0},
        {make_dt(0, 1, 0), 1, 1},
        {make_dt(0, 1, 0, 1), 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validDatetime(&c.dt, c.allow_empty), c.valid)
            << c.dt.year << "-" << c.dt.month + 1 << "-" << int(c.dt.day) << " " << int(c.dt.hour);
}

TEST(PresentTime, ComesFromTheClockInLocalTime) {
    ScopedTZ tz(kNewYork);
    FakeClock clock(utc_us(2024, 3, 1, 4, 30, 15, 654321));  // 29 February, 23:30 local
    datetime dt;
    timenow(&dt);
    EXPECT_EQ(dt.year, 2024);
    EXPECT_EQ(dt.month, 1);
    EXPECT_EQ(dt.day, 29);
    EXPECT_EQ(dt.hour, 23);
    EXPECT_EQ(dt.minute, 30);
    EXPECT_EQ(dt.second, 15);
    EXPECT_EQ(dt.fraction, 654321);
    EXPECT_EQ(dt.weekday, 4);
    EXPECT_EQ(dt.yday, 59);
    // jnow keeps whole minutes; the 15 seconds and the fraction are gone.
    EXPECT_EQ(jnow(), jday(2, 29, 2024) + 23 * 60 + 30);
    EXPECT_EQ(jtoday(), jday(2, 29, 2024));
    timetoday(&dt);
    EXPECT_EQ(dt.hour + dt.minute + dt.second + dt.fraction, 0);
    EXPECT_EQ(dt.day, 29);
}

TEST(UtcOffset, IsTheOffsetAtTheLocalMoment) {
    ScopedTZ tz(kNewYork);
    FakeClock clock(utc_us(2024, 1, 15));  // winter now: must not matter
    struct Case {
        datetime local;
        int32_t offset;
    } const cases[] = {
        {make_dt(2024, 1, 15, 12), -18000},
        {make_dt(2024, 7, 15, 12), -14400},
        {make_dt(2024, 3, 10, 1, 59), -18000},
        {make_dt(2024, 3, 10, 3, 0), -14400},
        {make_dt(2024, 11, 3, 3, 0), -18000},
        {make_dt(2024, 12, 31, 23, 0), -18000},  // universal date is the next day
        {make_dt(2100, 7, 1, 12), -14400},       // outside the system's range: same-calendar year
        {make_dt(1600, 1, 1, 12), -18000},
        {make_dt(9999, 12, 31, 23, 59), -18000},
    };
    // In New York 02:00 to 02:59 on 10 March 2024 does not exist, so 01:59 and 03:00 are
    // neighbours with different offsets.
    for (const Case& c : cases)
        EXPECT_EQ(UTCoffset(&c.local), c.offset) << c.local.year << "/" << c.local.month + 1;
    // POSIX zone strings count hours west of Greenwich, so JST-9 is nine hours east. 03:00 there
    // is 18:00 universal the day before.
    ScopedTZ east("JST-9");
    datetime d = make_dt(2024, 1, 1, 3);  // universal date is the day before
    EXPECT_EQ(UTCoffset(&d), 9 * 3600);
}

TEST(UtcConversion, UsesTheOffsetOfTheDateConverted) {
    ScopedTZ tz(kNewYork);
    FakeClock clock(utc_us(2024, 1, 15));  // winter now, summer dates
    struct Case {
        a_jdate local, utc;
    } const cases[] = {
        {jday(7, 4, 2024) + 12 * 60, jday(7, 4, 2024) + 16 * 60},
        {jday(1, 4, 2024) + 12 * 60, jday(1, 4, 2024) + 17 * 60},
        {jday(12, 31, 2024) + 22 * 60, jday(1, 1, 2025) + 3 * 60},
        {jday(3, 10, 2024) + 1 * 60 + 59, jday(3, 10, 2024) + 6 * 60 + 59},
        {jday(3, 10, 2024) + 3 * 60, jday(3, 10, 2024) + 7 * 60},
        {jday(7, 4, 2200) + 12 * 60, jday(7, 4, 2200) + 16 * 60},
    };
    // 31 December 22:00 plus five hours is 03:00 on 1 January 2025, so the shift must carry across
    // the year.
    for (const Case& c : cases) {
        EXPECT_EQ(date_local_to_utc(c.local), c.utc) << c.local;
        EXPECT_EQ(date_utc_to_local(c.utc), c.local) << c.utc;
    }
    // Every universal minute around both changes comes back to itself, except the local hour
    // that the autumn change shows twice.
    for (a_jdate day : {jday(3, 10, 2024), jday(11, 3, 2024)})
        for (a_jdate u = day + 4 * 60; u < day + 9 * 60; ++u) {
            // 04:00 to 09:00 universal spans both changes, at 07:00 in March and 06:00 in
            // November.
            a_jdate back = date_local_to_utc(date_utc_to_local(u));
            // 05:00 to 06:59 universal shows 01:00 to 01:59 local two times: an hour at -4, then
            // one at -5.
            bool twice = day == jday(11, 3, 2024) && u >= day + 5 * 60 && u < day + 7 * 60;
            // The way back may pick either showing, so it can be an hour off in either direction.
            if (twice)
                ASSERT_TRUE(back == u || back == u + 60 || back == u - 60) << u;
            else
                ASSERT_EQ(back, u) << u;
        }
    // The second 01:30 of the autumn change reads as the first.
    EXPECT_EQ(date_utc_to_local(jday(11, 3, 2024) + 6 * 60 + 30), jday(11, 3, 2024) + 90);
    // 05:30 less four hours and 06:30 less five both give minute 90.
    EXPECT_EQ(date_utc_to_local(jday(11, 3, 2024) + 5 * 60 + 30), jday(11, 3, 2024) + 90);

    // Nothing here is shifted: the zero value, a date past 7910 and the empty value.
    const a_jdate unchanged[] = {0, jday(1, 1, 8000), JDATE_EMPTY};
    for (a_jdate j : unchanged) {
        EXPECT_EQ(date_local_to_utc(j), j);
        EXPECT_EQ(date_utc_to_local(j), j);
    }
}

}  // namespace
