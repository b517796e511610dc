// Formatting a `datetime` by a format of letters:
//   Y year (1-2 letters: two digits), M month (3: short name, 4+: name; after ":" the minute),
//   D weekday number (1), day (2) or weekday name (3+), H hour, N minute, S second and, from the
//   second S item on, the fraction, I milliseconds, U microseconds, J day of the year,
//   A morning/afternoon marker, P afternoon marker, "+" the zone sign (then H/N are the zone's).
// A doubled letter of the same case pads numbers with zeros (Mmm, Sss do not); names follow the
// case of their letters. Any A or P in the format switches hours to the 12-hour clock.
#pragma once
#include <cstddef>
#include <cstdint>

#include "utils/time/date_names.h"
#include "utils/time/jdate.h"

// Writes at most size bytes (no terminator) and returns the number written. names null: the
// process-wide first set; rules null: single bytes, ASCII case. zone: minutes east, for "+".
size_t timetostring_ex(const datetime* dt, char* buffer, size_t size, const char* format,
                       const a_jdate_langstrings* names, const UTDateCharRules* rules, int16_t zone);
// The same, walking the format afresh (timetostring_ex keeps each thread's last format
// compiled); for tests.
size_t timetostring_walk(const datetime* dt, char* buffer, size_t size, const char* format,
                         const a_jdate_langstrings* names, const UTDateCharRules* rules, int16_t zone);
// Terminated text of at most size - 1 bytes, zone 0; its length (0 for size 0).
size_t timetostring_nullterm_ex(const datetime* dt, char* buffer, size_t size, const char* format,
                                const a_jdate_langstrings* names, const UTDateCharRules* rules);

// Formats of the SQL CONVERT styles; null for a style not known, "" for a date-only style's time.
const char* tsql_timestamp_format(int style);
const char* tsql_time_format(int style);
