/*
 * Converts between calendar dates, the packed minute count and the log's stored values, and shifts
 * dates between local and universal time. Dates pass through a day number: raw_day_number makes
 * one, jdate_make packs it with the minute of the day, and jdatetotime takes both apart again.
 * Values at or above JDATE_DATE_ONLY hold no time, so the component, shift and zone functions test
 * for them first. Zone offsets come from the C library, with years outside 1970-2038 swapped for a
 * matching one inside.
 */
#include "utils/time/jdate.h"

#include <cstring>
#include <mutex>

#include "utils/time/ut_clock.h"

namespace {

// Offset between the jdate and the log's stored minute count (0 at 29 February 1600 00:00),
// and the base of the stored dates without time.
constexpr int64_t kDbMinuteBase = 841518720;
constexpr int64_t kDbDateOnlyBase = 975736449;

// b > 0
int64_t floor_div(int64_t a, int64_t b) {
    // C++ division rounds toward zero, so a negative remainder means one less: -1 / 1440 gives 0,
    // the floor is -1.
    return a / b - (a % b < 0 ? 1 : 0);
}

// The day-number formula without the year-0 rule.
int64_t raw_day_number(int64_t y, int64_t m, int64_t d) {
    int64_t M, Y;
    // Years are counted from March, which puts the leap day last: January and February become
    // months 10 and 11 of the year before.
    if (m > 2) {
        M = m - 3;
        Y = y;
    } else {
        M = m + 9;
        Y = y - 1;
    }
    int64_t C = Y / 100, A = Y % 100;
    // 146097 days make 400 years and 1461 make four; (M * 153 + 2) / 5 is the days before month M,
    // 31 for April (M = 1). 1 January 1970 gives 25202 + 306 + 1 + 693960 = 719469.
    return (A * 1461) / 4 + (M * 153 + 2) / 5 + d + (C * 146097) / 4;
}

const int64_t kEpochDay = raw_day_number(1970, 1, 1);

int weekday_of_jan1(int64_t year) {
    // Adding 2 makes 0 a Sunday: 719469 + 2 leaves 4, Thursday, for 1970.
    int64_t w = (raw_day_number(year, 1, 1) + 2) % 7;
    return static_cast<int>(w < 0 ? w + 7 : w);
}

// Years the system's conversions handle without surprises: a year outside 1970-2038 is
// replaced by the first one inside with the same weekday on 1 January and the same leap
// status, so weekday-based daylight-saving rules fall on the same dates.
int substitute_year(int year) {
    if (year >= 1970 && year <= 2038) return year;
    int w = weekday_of_jan1(year);
    bool leap = jdate_is_leap_year(year);
    // There are 14 calendars, seven weekdays with or without a leap day, and the range holds them
    // all. 2100 starts on a Friday and has no leap day, so 1971 stands in.
    for (int y = 1970; y <= 2038; ++y)
        if (weekday_of_jan1(y) == w && jdate_is_leap_year(y) == leap) return y;
    return 2039;
}

// Moves a jdate by whole minutes; dates without time stay put.
a_jdate shift_minutes(a_jdate j, int64_t minutes) {
    if (j >= JDATE_DATE_ONLY) return j;
    int64_t total = static_cast<int64_t>(j) + minutes;
    return jdate_make(floor_div(total, 1440), static_cast<int>(total - floor_div(total, 1440) * 1440));
}

}  // namespace

bool jdate_is_leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int jdate_month_days(int year, int month0) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month0 < 0 || month0 > 11) return 0;
    return month0 == 1 && jdate_is_leap_year(year) ? 29 : days[month0];
}

int64_t jdate_day_number(int year, int month, int day) {
    if (year == 0) return 0;
    return raw_day_number(year, month, day);
}

a_jdate jdate_make(int64_t day_number, int minute_of_day) {
    // Past this day the minute of the day is dropped, and only the day number is kept under the
    // date-only bits.
    if (day_number > JDATE_LAST_MINUTE_DAY)
        return static_cast<a_jdate>((static_cast<uint64_t>(day_number) & JDATE_DAY_MASK) | JDATE_DATE_ONLY);
    return static_cast<a_jdate>(static_cast<uint64_t>(day_number * 1440 + minute_of_day));
}

a_jdate jday(int month, int day, int year) {
    if (year == 0) return 0;
    return jdate_make(jdate_day_number(year, month, day), 0);
}

int32_t jday_since_1900(int month, int day, int year) {
    // Day components rather than minute counts: the date-only form past 7910 holds no minutes.
    int64_t d = static_cast<int64_t>(jdate_date_component(jday(month, day, year))) -
                static_cast<int64_t>(jdate_date_component(jday(1, 1, 1900)));
    return static_cast<int32_t>(d);
}

a_jdate jymd(int16_t year, int16_t month, int16_t day) {
    // Months outside 1-12 fold into years, month 0 being December of the year before. Division
    // rounds toward zero, so the step below borrows a year: month -1 of 2020 leaves m = -1, then
    // 11 of 2019.
    int y = year + month / 12;
    int m = month % 12;
    if (m <= 0) {
        m += 12;
        y -= 1;
    }
    return jday(m, day, y);
}

a_jdate timetojdate(const datetime* dt) {
    if (datetime_is_empty(dt)) return JDATE_EMPTY;
    int64_t n = jdate_day_number(dt->year, dt->month + 1, dt->day);
    return jdate_make(n, dt->hour * 60 + dt->minute);
}

void datetime_from_tm(const struct tm* tm, int32_t fraction, datetime* dt) {
    memset(dt, 0, sizeof *dt);
    dt->year = static_cast<uint16_t>(tm->tm_year + 1900);
    dt->month = static_cast<uint8_t>(tm->tm_mon);
    dt->weekday = static_cast<uint8_t>(tm->tm_wday);
    dt->yday = static_cast<uint16_t>(tm->tm_yday);
    dt->day = static_cast<uint8_t>(tm->tm_mday);
    dt->hour = static_cast<uint8_t>(tm->tm_hour);
    dt->minute = static_cast<uint8_t>(tm->tm_min);
    dt->second = static_cast<uint8_t>(tm->tm_sec > 59 ? 59 : tm->tm_sec);  // a leap second
    dt->fraction = fraction;
}

void timenow(datetime* dt) {
    int64_t us = ut_time_of_day_us();
    // Rounding down keeps the fraction from going negative before 1970: -1 microsecond is second
    // -1 plus 999999.
    time_t secs = static_cast<time_t>(floor_div(us, 1000000));
    struct tm tm;
    if (!localtime_r(&secs, &tm)) memset(&tm, 0, sizeof tm);
    datetime_from_tm(&tm, static_cast<int32_t>(us - static_cast<int64_t>(secs) * 1000000), dt);
}

void timetoday(datetime* dt) {
    timenow(dt);
    dt->hour = dt->minute = dt->second = 0;
    dt->fraction = 0;
}

a_jdate jnow() {
    datetime dt;
    timenow(&dt);
    return timetojdate(&dt);
}

a_jdate jtoday() {
    datetime dt;
    timetoday(&dt);
    return timetojdate(&dt);
}

uint32_t jdate_date_component(a_jdate j) {
    return j >= JDATE_DATE_ONLY ? (j & JDATE_DAY_MASK) : j / 1440;
}

uint32_t jdate_time_component(a_jdate j) {
    return j >= JDATE_DATE_ONLY ? 0 : j % 1440;
}

a_jdate jdate_DATE(a_jdate j) {
    return j >= JDATE_DATE_ONLY ? j : j - j % 1440;
}

void datetime_set_empty(datetime* dt) {
    memset(dt, 0, sizeof *dt);
    dt->hour = 128;
}

bool datetime_is_empty(const datetime* dt) {
    return dt->hour == 128 && dt->year == 0 && dt->month == 0 && dt->day == 0 && dt->minute == 0 &&
           dt->second == 0 && dt->fraction == 0;
}

void jdatetotime(a_jdate j, datetime* dt) {
    // Must come first: the empty value lies in the date-only range and would otherwise be read as
    // a day number.
    if (j == JDATE_EMPTY) {
        datetime_set_empty(dt);
        return;
    }
    memset(dt, 0, sizeof *dt);
    int64_t n = jdate_date_component(j);
    uint32_t mod = jdate_time_component(j);
    dt->hour = static_cast<uint8_t>(mod / 60);
    dt->minute = static_cast<uint8_t>(mod % 60);
    dt->weekday = static_cast<uint8_t>((n + 2) % 7);
    if (n == 0) return;
    // Undoes raw_day_number: century, year in the century, then days since 1 March. 29 February
    // 2000 is day 730485: q = 19, q2 = 99, D = 365, M = 11, R = 144, so day 29 of month index 1 in
    // year 1999 + 1.
    int64_t q = (4 * n - 1) / 146097, r = (4 * n - 1) % 146097;
    int64_t q2 = (r | 3) / 1461, r2 = (r | 3) % 1461;
    int64_t Y = 100 * q + q2;
    int64_t D = r2 / 4;
    int64_t M = (5 * D + 2) / 153, R = (5 * D + 2) % 153;
    dt->day = static_cast<uint8_t>(R / 5 + 1);
    if (M >= 10) {
        dt->year = static_cast<uint16_t>(Y + 1);
        dt->month = static_cast<uint8_t>(M - 10);
        dt->yday = static_cast<uint16_t>(D - 306);
    } else {
        dt->year = static_cast<uint16_t>(Y);
        dt->month = static_cast<uint8_t>(M + 2);
        dt->yday = static_cast<uint16_t>(D + (jdate_is_leap_year(static_cast<int>(Y)) ? 60 : 59));
    }
}

int32_t UTCoffset(const datetime* local) {
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = substitute_year(local->year) - 1900;
    t.tm_mon = local->month;
    t.tm_mday = local->day;
    t.tm_hour = local->hour;
    t.tm_min = local->minute;
    t.tm_sec = local->second;
    // Lets mktime decide whether daylight saving holds at that moment.
    t.tm_isdst = -1;
    time_t secs;
    {
        // mktime re-reads TZ on every call, freeing and copying the zone's name; glibc locks that
        // inside, where a race detector cannot see it: one lock of our own makes the order plain.
        static std::mutex zone_lock;
        std::lock_guard<std::mutex> guard(zone_lock);
        secs = mktime(&t);
    }
    struct tm u;
    if (!gmtime_r(&secs, &u)) return 0;
    int32_t offset =
        (t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec) - (u.tm_hour * 3600 + u.tm_min * 60 + u.tm_sec);
    // The times of day alone miss a change of date. 31 December 23:00 in New York is 04:00
    // universal on 1 January: 82800 - 14400 = 68400, less 86400 is -18000. Years are compared
    // first because the day of the year restarts.
    if (u.tm_year > t.tm_year || (u.tm_year == t.tm_year && u.tm_yday > t.tm_yday))
        offset -= 86400;
    else if (u.tm_year < t.tm_year || (u.tm_year == t.tm_year && u.tm_yday < t.tm_yday))
        offset += 86400;
    return offset;
}

int32_t UTCoffset_at_utc(const datetime* utc) {
    int64_t days = raw_day_number(substitute_year(utc->year), utc->month + 1, utc->day) - kEpochDay;
    time_t secs = static_cast<time_t>(days * 86400 + utc->hour * 3600 + utc->minute * 60 + utc->second);
    struct tm t;
    if (!localtime_r(&secs, &t)) return 0;
    return static_cast<int32_t>(t.tm_gmtoff);
}

a_jdate date_local_to_utc(a_jdate j) {
    if (j == 0 || j >= JDATE_DATE_ONLY) return j;
    datetime dt;
    jdatetotime(j, &dt);
    // Local is universal plus offset, so the offset is taken away: 12:00 at -14400 seconds moves
    // 240 minutes on, to 16:00.
    return shift_minutes(j, -(UTCoffset(&dt) / 60));
}

a_jdate date_utc_to_local(a_jdate j) {
    if (j == 0 || j >= JDATE_DATE_ONLY) return j;
    datetime dt;
    jdatetotime(j, &dt);
    return shift_minutes(j, UTCoffset_at_utc(&dt) / 60);
}

a_jdate jdate_from_db(int32_t stored) {
    // Stored values in this band are days, the others minutes. The top one, -841518721, gives
    // 2^27, a bit the marker already has, so it reads as day 0.
    if (stored >= -975736448 && stored <= -841518721)
        return static_cast<a_jdate>((static_cast<int64_t>(stored) + kDbDateOnlyBase)) | JDATE_DATE_ONLY;
    return static_cast<a_jdate>(static_cast<uint32_t>(stored) + static_cast<uint32_t>(kDbMinuteBase));
}

int32_t jdate_to_db(a_jdate j) {
    // The stored range holds 2^27 dates; its top value reads back as day 0, so day 0 goes there.
    if (j >= JDATE_DATE_ONLY)
        return static_cast<int32_t>(static_cast<int64_t>(((j - 1) & JDATE_DAY_MASK) + 1) - kDbDateOnlyBase);
    return static_cast<int32_t>(j - static_cast<uint32_t>(kDbMinuteBase));
}

int validDatetime(const datetime* dt, int allow_empty) {
    // Empty here means hour 0 too. The hour-128 value of datetime_set_empty is refused either way,
    // its year being 0.
    if (allow_empty && dt->year == 0 && dt->month == 0 && dt->day == 0 && dt->hour == 0 && dt->minute == 0 &&
        dt->second == 0)
        return 1;
    if (dt->year < 1 || dt->year > 9999 || dt->month > 11) return 0;
    if (dt->day < 1 || dt->day > jdate_month_days(dt->year, dt->month)) return 0;
    return dt->hour <= 23 && dt->minute < 60 && dt->second < 60;
}
