/*
 * Converts, shifts, compares and takes apart timestamps made of a jdate in minutes and a
 * sub-minute number. The sub-minute counts microseconds, or units of 100 ns when
 * TIMESTAMP_FRACTION7 is set in it. Days and clock units are added on a day and minute count,
 * while years and months pass through datetime and then have their day corrected. Differences are
 * taken as b minus a. timestamp_DATEADD, timestamp_DATEDIFF and timestamp_DATEPART choose the work
 * by a unit code.
 */
#include "utils/time/timestamp.h"

#include "utils/time/ut_clock.h"

namespace {

constexpr int64_t kMinuteUs = 60000000;

// b > 0
int64_t floor_div(int64_t a, int64_t b) {
    // Rounds toward minus infinity, unlike plain division, so that going back one minute from
    // midnight reaches the previous day: floor_div(-1, 1440) is -1.
    return a / b - (a % b < 0 ? 1 : 0);
}
// The partner of floor_div, with a result from 0 to b - 1: floor_mod(-1, 1440) is 1439. Quotient
// times b plus this result gives a back.
int64_t floor_mod(int64_t a, int64_t b) {
    return a % b < 0 ? a % b + b : a % b;
}

// The wide signed result lets callers subtract two days, or add a negative count, without
// wrapping.
int64_t day_of(const a_timestamp* ts) {
    return jdate_date_component(ts->minutes);
}
int64_t minute_of_day(const a_timestamp* ts) {
    return jdate_time_component(ts->minutes);
}
// Minutes since the start of the day count; a date without time counts from its midnight.
int64_t linear_minutes(const a_timestamp* ts) {
    return day_of(ts) * 1440 + minute_of_day(ts);
}

void set_linear_minutes(a_timestamp* ts, int64_t total) {
    ts->minutes = jdate_make(floor_div(total, 1440), static_cast<int>(floor_mod(total, 1440)));
}

// Sub-minute in units of 100 ns whatever its form.
uint64_t subminute_100ns(uint32_t sub) {
    // Clears the flag before using the number. 1.5 seconds is 1500000 in microseconds or 15000000
    // with the flag, and both come out as 15000000.
    return (sub & TIMESTAMP_FRACTION7) ? (sub & ~TIMESTAMP_FRACTION7) : static_cast<uint64_t>(sub) * 10;
}

void to_datetime(const a_timestamp* ts, datetime* dt) {
    jdatetotime(ts->minutes, dt);
}

int64_t subminute_ms(const a_timestamp* ts) {
    return ts->subminute / 1000;
}

}  // namespace

// Packs seconds and fraction into one number. With the flag, 12 seconds and 3456789 units add up
// to 123456789, and the flag bit travels along inside dt->fraction. That works because both flag
// constants name the same bit, which timestamptotime relies on as well.
void timetotimestamp(const datetime* dt, a_timestamp* ts) {
    ts->minutes = timetojdate(dt);
    if (dt->fraction & DATETIME_FRACTION7)
        ts->subminute = static_cast<uint32_t>(dt->second) * 10000000u + static_cast<uint32_t>(dt->fraction);
    else
        ts->subminute = static_cast<uint32_t>(dt->second) * 1000000u + static_cast<uint32_t>(dt->fraction);
}

void timestamptotime(const a_timestamp* ts, datetime* dt) {
    // Both fields must match what timestamp_set_empty writes; the marker with a nonzero sub-minute
    // goes through the normal conversion.
    if (ts->minutes == JDATE_EMPTY && ts->subminute == 0) {
        datetime_set_empty(dt);
        return;
    }
    // Has to run before the second and fraction are set, since the jdate holds whole minutes and
    // those two fields come from the sub-minute.
    jdatetotime(ts->minutes, dt);
    if (ts->subminute & TIMESTAMP_FRACTION7) {
        uint32_t v = ts->subminute & ~TIMESTAMP_FRACTION7;
        dt->second = static_cast<uint8_t>(v / 10000000u);
        dt->fraction = static_cast<int32_t>((v % 10000000u) | TIMESTAMP_FRACTION7);
    } else {
        dt->second = static_cast<uint8_t>(ts->subminute / 1000000u);
        dt->fraction = static_cast<int32_t>(ts->subminute % 1000000u);
    }
}

void timestampnow(a_timestamp* ts) {
    datetime dt;
    timenow(&dt);
    timetotimestamp(&dt, ts);
}

// Cuts to whole seconds by dividing and multiplying back, and keeps the form: a flagged 123456789
// becomes a flagged 120000000.
void truncate_timestamp(a_timestamp* ts) {
    if (ts->subminute & TIMESTAMP_FRACTION7)
        ts->subminute =
            TIMESTAMP_FRACTION7 | ((ts->subminute & ~TIMESTAMP_FRACTION7) / 10000000u * 10000000u);
    else
        ts->subminute = ts->subminute / 1000000u * 1000000u;
}

void timestampnow_truncated(a_timestamp* ts) {
    timestampnow(ts);
    truncate_timestamp(ts);
}

void timestamp_utc_now(a_timestamp* ts) {
    a_timestamp local;
    timestampnow(&local);
    timestamp_local_to_utc(&local, ts);
}

void ztimestampnow(a_ztimestamp* value) {
    // The adjustment is divided by 60 because the offset is held in minutes. Taking it off the
    // local time below leaves ts in UTC: local 14:00 with offset 120 is stored as 12:00 and 120.
    int32_t minutes = GetCurrentTimeZoneAdjustment() / 60;
    value->offset = static_cast<int16_t>(minutes);
    timestampnow(&value->ts);
    timestamp_ADDMINUTES(&value->ts, -minutes);
}

bool timestamp_is_zero(const a_timestamp* ts) {
    return ts->minutes == 0 && ts->subminute == 0;
}

void timestamp_set_empty(a_timestamp* ts) {
    ts->minutes = JDATE_EMPTY;
    ts->subminute = 0;
}

void timestamp_local_to_utc(const a_timestamp* in, a_timestamp* out) {
    *out = *in;
    // Zero and values from JDATE_DATE_ONLY up are passed on as copied, because shifting them by an
    // offset would turn them into something else.
    if (timestamp_is_zero(in) || in->minutes >= JDATE_DATE_ONLY) return;
    datetime dt;
    timestamptotime(in, &dt);
    timestamp_ADDMINUTES(out, -(UTCoffset(&dt) / 60));
}

void timestamp_utc_to_local(const a_timestamp* in, a_timestamp* out) {
    *out = *in;
    if (timestamp_is_zero(in) || in->minutes >= JDATE_DATE_ONLY) return;
    datetime dt;
    timestamptotime(in, &dt);
    // The datetime holds UTC here, so the offset is looked up by UTC time, while the opposite
    // direction looks it up by local time.
    timestamp_ADDMINUTES(out, UTCoffset_at_utc(&dt) / 60);
}

// Takes the day from date and the minute and sub-minute from time, so the time's own day is
// ignored and the form of its sub-minute is kept.
void mergedatetime(a_jdate date, const a_timestamp* time, a_timestamp* out) {
    int64_t day = jdate_date_component(date);
    out->minutes = jdate_make(day, static_cast<int>(minute_of_day(time)));
    out->subminute = time->subminute;
}

// Returns 0 for equal, 1 when a is later and 2 when b is later, so the result must not be tested
// for its sign.
int timestamp_CMP(const a_timestamp* a, const a_timestamp* b) {
    if (a->minutes != b->minutes) return a->minutes > b->minutes ? 1 : 2;
    uint64_t sa = a->subminute, sb = b->subminute;
    // The raw numbers can be compared when both have the same form, as the flag cancels out. In
    // mixed forms 5 microseconds and a flagged 50 must come out equal, which needs the common
    // scale.
    if ((a->subminute ^ b->subminute) & TIMESTAMP_FRACTION7) {  // mixed forms: one scale
        sa = subminute_100ns(a->subminute);
        sb = subminute_100ns(b->subminute);
    }
    return sa == sb ? 0 : (sa > sb ? 1 : 2);
}

// Returns 0 for equal, 1 or 2 when a or b is later by more than the tolerance, and 3 or 4 when a
// or b is later but within it. Minutes more than one apart return 1 or 2 whatever the tolerance.
int timestamp_TOLERABLE_CMP(const a_timestamp* a, const a_timestamp* b, uint32_t tolerance) {
    int64_t dm = static_cast<int64_t>(a->minutes) - static_cast<int64_t>(b->minutes);
    if (dm > 1) return 1;
    if (dm < -1) return 2;
    uint64_t sa = a->subminute, sb = b->subminute, tol = tolerance, minute = kMinuteUs;
    if ((a->subminute ^ b->subminute) & TIMESTAMP_FRACTION7) {
        sa = subminute_100ns(a->subminute);
        sb = subminute_100ns(b->subminute);
        tol *= 10;
        minute *= 10;
    } else if (a->subminute & TIMESTAMP_FRACTION7) {
        sa &= ~uint64_t{TIMESTAMP_FRACTION7};
        sb &= ~uint64_t{TIMESTAMP_FRACTION7};
        minute *= 10;
    }
    // Moves the later side up by a minute so both count from the same start. For 10:01:00.0
    // against 10:00:59.9 in microseconds, sa is 60000000 and sb 59900000, a gap of 100000.
    if (dm == 1) sa += minute;
    if (dm == -1) sb += minute;
    if (sa == sb) return 0;
    if (sa > sb) return sa - sb > tol ? 1 : 3;
    return sb - sa > tol ? 2 : 4;
}

// --- adding ---

void timestamp_ADDYEARS(a_timestamp* ts, int32_t n) {
    datetime dt;
    to_datetime(ts, &dt);
    uint8_t day = dt.day;
    dt.year = static_cast<uint16_t>(int64_t{dt.year} + n);
    a_jdate j = timetojdate(&dt);
    datetime back;
    jdatetotime(j, &back);
    // The day changes when 29 February meets a year without one and rolls on to 1 March. One day
    // back gives 28 February, and no other date needs this.
    if (back.day != day)
        j = jdate_make(static_cast<int64_t>(jdate_date_component(j)) - 1, jdate_time_component(j));
    ts->minutes = j;
}

// Months count from 0, so January minus one month is -1, which the floors split into one year back
// and month 11. The wide n leaves room for quarters multiplied by 3.
static void add_months(a_timestamp* ts, int64_t n) {
    datetime dt;
    to_datetime(ts, &dt);
    uint8_t day = dt.day;
    int64_t months = static_cast<int64_t>(dt.month) + n;
    dt.year = static_cast<uint16_t>(dt.year + floor_div(months, 12));
    dt.month = static_cast<uint8_t>(floor_mod(months, 12));
    a_jdate j = timetojdate(&dt);
    datetime back;
    jdatetotime(j, &back);
    // 31 January + 1 month overflows into March: step back to the last day of February.
    if (back.day != day)
        j = jdate_make(static_cast<int64_t>(jdate_date_component(j)) - back.day, jdate_time_component(j));
    ts->minutes = j;
}

void timestamp_ADDMONTHS(a_timestamp* ts, int32_t n) {
    add_months(ts, n);
}

static void add_days(a_timestamp* ts, int64_t n) {
    ts->minutes = jdate_make(day_of(ts) + n, static_cast<int>(minute_of_day(ts)));
}

void timestamp_ADDDAYS(a_timestamp* ts, int32_t n) {
    add_days(ts, n);
}

void timestamp_ADDWEEKS(a_timestamp* ts, int32_t n) {
    // Widened before multiplying, since 7 times a large n does not fit in 32 bits.
    add_days(ts, int64_t{n} * 7);
}

void timestamp_ADDHOURS(a_timestamp* ts, int32_t n) {
    timestamp_ADDMINUTES(ts, int64_t{n} * 60);
}

void timestamp_ADDMINUTES(a_timestamp* ts, int64_t n) {
    set_linear_minutes(ts, linear_minutes(ts) + n);
}

void timestamp_ADDSECONDS(a_timestamp* ts, int32_t n) {
    // Negative seconds become whole minutes back plus 0 to 59 seconds forward: -1 is minute -1 and
    // 59 seconds. From a microsecond sub-minute of 30 seconds that sums to 89, so the carry below
    // restores the minute and leaves 29.
    int64_t minutes = floor_div(n, 60);
    int64_t sub = static_cast<int64_t>(ts->subminute) + floor_mod(n, 60) * 1000000;
    if (sub > kMinuteUs - 1) {
        sub -= kMinuteUs;
        minutes += 1;
    }
    ts->subminute = static_cast<uint32_t>(sub);
    timestamp_ADDMINUTES(ts, minutes);
}

void timestamp_ADDMICROSECONDS(a_timestamp* ts, int64_t n) {
    // n is at most 2^63: split before adding so that nothing overflows. The sum is made in 100 ns
    // and kept in the form the sub-minute had (a 7-digit fraction stays one).
    constexpr int64_t kMinute100ns = kMinuteUs * 10;
    const bool fraction7 = (ts->subminute & TIMESTAMP_FRACTION7) != 0;
    // For n = -1 at sub-minute 0, minutes is -1 and the remainder 59999999 microseconds, the last
    // one of the minute before. The second floor_div below carries a sum that reaches a full
    // minute.
    int64_t minutes = floor_div(n, kMinuteUs);
    int64_t sub = static_cast<int64_t>(subminute_100ns(ts->subminute)) + floor_mod(n, kMinuteUs) * 10;
    minutes += floor_div(sub, kMinute100ns);
    sub = floor_mod(sub, kMinute100ns);
    ts->subminute =
        fraction7 ? static_cast<uint32_t>(sub) | TIMESTAMP_FRACTION7 : static_cast<uint32_t>(sub / 10);
    timestamp_ADDMINUTES(ts, minutes);
}

static void add_milliseconds(a_timestamp* ts, int32_t n) {
    // Works on whole milliseconds, so finer digits of a microsecond sub-minute are dropped. Adding
    // -1 at 0 gives 59999 ms in the minute before.
    int64_t ms = subminute_ms(ts) + n;
    ts->subminute = static_cast<uint32_t>(floor_mod(ms, 60000) * 1000);
    timestamp_ADDMINUTES(ts, floor_div(ms, 60000));
}

// Weekday and day of year add plain days, and a quarter is three months. A unit without a case
// leaves ts as it was.
void timestamp_DATEADD(int unit, int32_t n, a_timestamp* ts) {
    switch (unit) {
        case TS_YEAR:
            timestamp_ADDYEARS(ts, n);
            break;
        case TS_MONTH:
            timestamp_ADDMONTHS(ts, n);
            break;
        case TS_QUARTER:
            add_months(ts, int64_t{n} * 3);
            break;
        case TS_DAY:
        case TS_WEEKDAY:
        case TS_DAYOFYEAR:
            timestamp_ADDDAYS(ts, n);
            break;
        case TS_WEEK:
            timestamp_ADDWEEKS(ts, n);
            break;
        case TS_HOUR:
            timestamp_ADDHOURS(ts, n);
            break;
        case TS_MINUTE:
            timestamp_ADDMINUTES(ts, n);
            break;
        case TS_SECOND:
            timestamp_ADDSECONDS(ts, n);
            break;
        case TS_MILLISECOND:
            add_milliseconds(ts, n);
            break;
        case TS_MICROSECOND:
            timestamp_ADDMICROSECONDS(ts, n);
            break;
        default:
            break;
    }
}

void timestamp_add_to_base(a_timestamp* out, const a_timestamp* base, int64_t microseconds) {
    *out = *base;
    timestamp_ADDMICROSECONDS(out, microseconds);
}

// --- differences ---

int64_t timestamp_YEARS(const a_timestamp* a, const a_timestamp* b) {
    datetime da, db;
    to_datetime(a, &da);
    to_datetime(b, &db);
    return static_cast<int64_t>(db.year) - da.year;
}

int64_t timestamp_MONTHS(const a_timestamp* a, const a_timestamp* b) {
    datetime da, db;
    to_datetime(a, &da);
    to_datetime(b, &db);
    return (static_cast<int64_t>(db.year) - da.year) * 12 + (static_cast<int64_t>(db.month) - da.month);
}

int64_t timestamp_DAYS(const a_timestamp* a, const a_timestamp* b) {
    return day_of(b) - day_of(a);
}

// Counts full spans of seven days, cut toward zero. TS_WEEK in timestamp_DATEDIFF counts Sundays
// instead: from a Saturday to the next day this gives 0 and that gives 1.
int64_t timestamp_WEEKS(const a_timestamp* a, const a_timestamp* b) {
    return timestamp_DAYS(a, b) / 7;
}

int64_t timestamp_HOURS(const a_timestamp* a, const a_timestamp* b) {
    // Two values with a time give full hours elapsed, so 10:59 to 11:01 is 0. If either is from
    // JDATE_DATE_ONLY up, both are cut to the hour first and the hour changes are counted.
    if (a->minutes < JDATE_DATE_ONLY && b->minutes < JDATE_DATE_ONLY)
        return (static_cast<int64_t>(b->minutes) - static_cast<int64_t>(a->minutes)) / 60;
    return floor_div(linear_minutes(b), 60) - floor_div(linear_minutes(a), 60);
}

int64_t timestamp_MINUTES(const a_timestamp* a, const a_timestamp* b) {
    return linear_minutes(b) - linear_minutes(a);
}

static int64_t linear_ms(const a_timestamp* ts) {
    return linear_minutes(ts) * 60000 + subminute_ms(ts);
}

// Full seconds elapsed, cut toward zero after subtracting milliseconds. With microsecond
// sub-minutes, 0.9 to 1.1 seconds is 200 ms and gives 0.
int64_t timestamp_SECONDS(const a_timestamp* a, const a_timestamp* b) {
    return (linear_ms(b) - linear_ms(a)) / 1000;
}

// Positive when b is the later one. A unit without a case gives 0, which looks the same as no
// difference.
int64_t timestamp_DATEDIFF(int unit, const a_timestamp* a, const a_timestamp* b) {
    switch (unit) {
        case TS_YEAR:
            return timestamp_YEARS(a, b);
        case TS_MONTH:
            return timestamp_MONTHS(a, b);
        case TS_DAY:
            return timestamp_DAYS(a, b);
        case TS_HOUR:
            return timestamp_HOURS(a, b);
        case TS_MINUTE:
            return timestamp_MINUTES(a, b);
        case TS_SECOND:
            return timestamp_SECONDS(a, b);
        case TS_QUARTER: {
            datetime da, db;
            to_datetime(a, &da);
            to_datetime(b, &db);
            // Numbers the quarters in one row across years: December 2023 is 2023 * 4 + 3 = 8095
            // and January 2024 is 8096, a difference of 1.
            return (int64_t{db.year} * 4 + db.month / 3) - (int64_t{da.year} * 4 + da.month / 3);
        }
        case TS_WEEK: {
            // Each side from the Sunday of its week.
            int64_t sa = day_of(a) - (day_of(a) + 2) % 7;
            int64_t sb = day_of(b) - (day_of(b) + 2) % 7;
            return (sb - sa) / 7;
        }
        case TS_DAYOFYEAR: {
            datetime da, db;
            to_datetime(a, &da);
            to_datetime(b, &db);
            return static_cast<int64_t>(db.yday) - da.yday;
        }
        case TS_MILLISECOND:
            return linear_ms(b) - linear_ms(a);
        case TS_MICROSECOND: {
            // Wraps rather than overflows for day numbers far past year 9999.
            uint64_t ub = static_cast<uint64_t>(linear_minutes(b)) * kMinuteUs + b->subminute;
            uint64_t ua = static_cast<uint64_t>(linear_minutes(a)) * kMinuteUs + a->subminute;
            return static_cast<int64_t>(ub - ua);
        }
        default:
            return 0;
    }
}

// --- parts ---

namespace {

// ISO 8601: the week belongs to the year of its Thursday.
void iso_week(int64_t day, uint32_t* week, uint32_t* year, uint32_t* weekday) {
    int64_t wd = (day + 2) % 7;         // 0 = Sunday
    int64_t iso_wd = wd == 0 ? 7 : wd;  // Monday 1 .. Sunday 7
    int64_t thursday = day - iso_wd + 4;
    datetime dt;
    jdatetotime(jdate_make(thursday, 0), &dt);
    *week = static_cast<uint32_t>(dt.yday / 7 + 1);
    *year = dt.year;
    *weekday = static_cast<uint32_t>(iso_wd);
}

}  // namespace

uint32_t timestamp_DATEPART(int unit, const a_timestamp* ts) {
    // These three units need no calendar and return before the conversion. Microseconds include
    // the milliseconds: a microsecond sub-minute of 12345678 gives 12, 345 and 345678.
    switch (unit) {
        case TS_SECOND:
            return ts->subminute / 1000000u;
        case TS_MILLISECOND:
            return (ts->subminute % 1000000u) / 1000u;
        case TS_MICROSECOND:
            return ts->subminute % 1000000u;
        default:
            break;
    }
    // Relies on the unit codes lying between these two. A unit inside the range without its own
    // case reaches the default below and gets the ISO weekday, so a new unit needs a case.
    if (unit < TS_YEAR || unit > TS_ISOWEEKDAY) return 0;
    datetime dt;
    to_datetime(ts, &dt);
    switch (unit) {
        case TS_YEAR:
            return dt.year;
        case TS_MONTH:
            return dt.month + 1u;
        case TS_DAY:
            return dt.day;
        case TS_HOUR:
            return dt.hour;
        case TS_MINUTE:
            return dt.minute;
        case TS_WEEKDAY:
            return dt.weekday + 1u;
        case TS_QUARTER:
            return dt.month / 3u + 1u;
        case TS_WEEK: {
            // Finds the weekday of 1 January, with 0 for Sunday. Week 1 holds 1 January and a new
            // week starts on Sunday: in 2024 it is 1, so 6 January gives (1 + 5) / 7 + 1 = 1 and 7
            // January gives 2.
            int jan1 = static_cast<int>((static_cast<int64_t>(day_of(ts)) - dt.yday + 2) % 7);
            return static_cast<uint32_t>((jan1 + dt.yday) / 7 + 1);
        }
        case TS_DAYOFYEAR:
            return dt.yday + 1u;
        default: {
            uint32_t week, year, weekday;
            iso_week(day_of(ts), &week, &year, &weekday);
            return unit == TS_ISOWEEK ? week : unit == TS_ISOYEAR ? year : weekday;
        }
    }
}

// Numbers weeks from the start of the day count without restarting at the new year. Adding 2 makes
// the number change on Sundays, so days from one Sunday to the following Saturday share it.
uint32_t timestamp_WEEK(const a_timestamp* ts) {
    return static_cast<uint32_t>((day_of(ts) + 2) / 7);
}
