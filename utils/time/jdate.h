// The calendar: a date and minute of the day in one unsigned 32-bit minute count (the
// jdate), the broken-down `datetime`, conversions between them and the present local time,
// the transaction log's stored date values, and synchronization schedules.
// Proleptic Gregorian throughout. Day number 1 is 1 March of year 0.
// A jdate below JDATE_DATE_ONLY is day number x 1440 + minute of the day (years up to 7910);
// at or above it, the low 27 bits are a day number without time (years above 7910).
#pragma once
#include <cstdint>
#include <ctime>

class UTDateCharRules;
struct a_jdate_name_sets;

typedef uint32_t a_jdate;

constexpr a_jdate JDATE_DATE_ONLY = 0xF8000000u;
constexpr a_jdate JDATE_DAY_MASK = 0x07FFFFFFu;
constexpr a_jdate JDATE_EMPTY = 0xFC000000u;
// The last day held as a minute count: 31 December 7910. Later days are date-only.
constexpr int64_t JDATE_LAST_MINUTE_DAY = 2889373;

// Broken-down date and time (16 bytes, a stored layout).
struct datetime {
    uint16_t year;    // 1..9999 (0 in the empty value)
    uint8_t month;    // 0 = January
    uint8_t weekday;  // 0 = Sunday
    uint16_t yday;    // 0 = 1 January
    uint8_t day;      // 1..31
    uint8_t hour;     // 0..23; 128 marks the empty value
    uint8_t minute;
    uint8_t second;
    uint8_t reserved[2];
    int32_t fraction;  // microseconds; top bit set: low 31 bits in units of 100 ns
};
static_assert(sizeof(datetime) == 16, "datetime is a stored layout");

constexpr int32_t DATETIME_FRACTION7 = INT32_MIN;  // the top bit of fraction

// Day number of a date (month 1-12); no check of the fields. Year 0 gives 0.
int64_t jdate_day_number(int year, int month, int day);
// Builds a jdate from a day number and minute of the day (date-only past 7910).
a_jdate jdate_make(int64_t day_number, int minute_of_day);
bool jdate_is_leap_year(int year);
int jdate_month_days(int year, int month0);  // month 0..11

a_jdate jday(int month, int day, int year);
int32_t jday_since_1900(int month, int day, int year);
a_jdate jymd(int16_t year, int16_t month, int16_t day);
a_jdate timetojdate(const datetime* dt);
a_jdate jnow();
void timenow(datetime* dt);
void timetoday(datetime* dt);
a_jdate jtoday();
uint32_t jdate_date_component(a_jdate j);
uint32_t jdate_time_component(a_jdate j);
a_jdate jdate_DATE(a_jdate j);
void jdatetotime(a_jdate j, datetime* dt);
a_jdate date_local_to_utc(a_jdate j);
a_jdate date_utc_to_local(a_jdate j);
a_jdate jdate_from_db(int32_t stored);
int32_t jdate_to_db(a_jdate j);
int validDatetime(const datetime* dt, int allow_empty);
// Offset of local time from universal time at that local moment, seconds east.
int32_t UTCoffset(const datetime* local);
// Offset of local time from universal time at that universal moment, seconds east.
int32_t UTCoffset_at_utc(const datetime* utc);

// Fields of a broken-down system time (weekday and day of year included) with a fraction.
void datetime_from_tm(const struct tm* tm, int32_t fraction, datetime* dt);

// The empty value: all zero, hour 128.
void datetime_set_empty(datetime* dt);
bool datetime_is_empty(const datetime* dt);

// Schedules: "EVERY:h:mm", "INFINITE", or comma-separated items "<day part>@<window>",
// day part EVERYDAY, WEEKDAY, a day of the month (0 = its last day) or a weekday name.
// start and end are minutes from now until the chosen window opens (0 when open now) and
// closes. names and rules may be null (process-wide names, ASCII rules).
int parseSchedule(const a_jdate_name_sets* names, const UTDateCharRules* rules, const char* text, a_jdate now,
                  uint32_t* every, uint32_t* start, uint32_t* end);
