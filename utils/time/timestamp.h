// Timestamps: a jdate and the part of the minute in microseconds, with conversions,
// the present time, local and universal time, comparison and DATEADD/DATEDIFF/DATEPART
// arithmetic.
// The sub-minute field holds seconds x 1000000 + microseconds; with its top bit set, the low
// 31 bits hold seconds x 10000000 + units of 100 ns (a 7-digit fraction). Only the
// conversions and the comparisons read that form; the arithmetic takes microseconds.
#pragma once
#include <cstdint>

#include "utils/time/jdate.h"

struct a_timestamp {
    uint32_t minutes;  // a jdate
    uint32_t subminute;
};
static_assert(sizeof(a_timestamp) == 8, "a_timestamp is a stored layout");

// A timestamp followed by the local offset in minutes.
struct a_ztimestamp {
    a_timestamp ts;
    int16_t offset;
};

constexpr uint32_t TIMESTAMP_FRACTION7 = 0x80000000u;

// Units of the arithmetic.
enum : int {
    TS_YEAR = 1,
    TS_MONTH = 2,
    TS_DAY = 3,
    TS_HOUR = 4,
    TS_MINUTE = 5,
    TS_SECOND = 6,
    TS_WEEKDAY = 7,
    TS_QUARTER = 8,
    TS_WEEK = 9,
    TS_DAYOFYEAR = 10,
    TS_MILLISECOND = 11,
    TS_MICROSECOND = 12,
    TS_ISOWEEK = 13,
    TS_ISOYEAR = 14,
    TS_ISOWEEKDAY = 15,
};

void timetotimestamp(const datetime* dt, a_timestamp* ts);
void timestamptotime(const a_timestamp* ts, datetime* dt);
void timestampnow(a_timestamp* ts);
void timestampnow_truncated(a_timestamp* ts);
void truncate_timestamp(a_timestamp* ts);
void timestamp_utc_now(a_timestamp* ts);
void ztimestampnow(a_ztimestamp* value);
// Local and universal time. The offset applied is the one in force at the moment converted.
// The zero timestamp and dates without time are left as they are.
void timestamp_local_to_utc(const a_timestamp* in, a_timestamp* out);
void timestamp_utc_to_local(const a_timestamp* in, a_timestamp* out);
void mergedatetime(a_jdate date, const a_timestamp* time, a_timestamp* out);

bool timestamp_is_zero(const a_timestamp* ts);
void timestamp_set_empty(a_timestamp* ts);

// 1 a later, 2 a earlier, 0 equal.
int timestamp_CMP(const a_timestamp* a, const a_timestamp* b);
// 0 equal; 1/2 later/earlier by more than the tolerance; 3/4 later/earlier within it.
int timestamp_TOLERABLE_CMP(const a_timestamp* a, const a_timestamp* b, uint32_t tolerance);

void timestamp_DATEADD(int unit, int32_t n, a_timestamp* ts);
void timestamp_ADDYEARS(a_timestamp* ts, int32_t n);
void timestamp_ADDMONTHS(a_timestamp* ts, int32_t n);
void timestamp_ADDDAYS(a_timestamp* ts, int32_t n);
void timestamp_ADDWEEKS(a_timestamp* ts, int32_t n);
void timestamp_ADDHOURS(a_timestamp* ts, int32_t n);
void timestamp_ADDMINUTES(a_timestamp* ts, int64_t n);
void timestamp_ADDSECONDS(a_timestamp* ts, int32_t n);
void timestamp_ADDMICROSECONDS(a_timestamp* ts, int64_t n);
void timestamp_add_to_base(a_timestamp* out, const a_timestamp* base, int64_t microseconds);

int64_t timestamp_DATEDIFF(int unit, const a_timestamp* a, const a_timestamp* b);  // b - a
uint32_t timestamp_DATEPART(int unit, const a_timestamp* ts);
uint32_t timestamp_WEEK(const a_timestamp* ts);
int64_t timestamp_SECONDS(const a_timestamp* a, const a_timestamp* b);
int64_t timestamp_MINUTES(const a_timestamp* a, const a_timestamp* b);
int64_t timestamp_HOURS(const a_timestamp* a, const a_timestamp* b);
int64_t timestamp_DAYS(const a_timestamp* a, const a_timestamp* b);
int64_t timestamp_WEEKS(const a_timestamp* a, const a_timestamp* b);
int64_t timestamp_MONTHS(const a_timestamp* a, const a_timestamp* b);
int64_t timestamp_YEARS(const a_timestamp* a, const a_timestamp* b);
