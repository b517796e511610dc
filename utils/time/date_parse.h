// Reading dates and times from text into a `datetime`: by a format of the formatter's letters,
// or free-form (numeric dates in three orders, compact ISO 8601 forms, week and ordinal dates,
// month and weekday names of every name set, morning/afternoon markers, fractions, zones).
// names null: the process-wide list; rules null: ASCII with case ignored. Every failure
// returns 0 and may leave the datetime partly filled. Fields the text leaves open come from
// today's local date.
#pragma once
#include <cstddef>
#include <cstdint>

#include "utils/time/date_names.h"
#include "utils/time/jdate.h"

// Tries the null-terminated list of names against the start of text (length bytes): a name
// matches when at least two bytes agree up to the first difference and the text ends there or
// goes on with a character that is not alphabetic (so Mo and Mon match Monday, Monx nothing).
// 1 with the bytes matched and the name's index, else 0.
int nicontains(const char* const* names, const char* text, size_t length, size_t* matched, int* index,
               const UTDateCharRules* rules);

// Weekday 0 (Sunday) to 6 named at the start of text, from the first set that names one; -1.
int strtoweekday_ex(const char* text, const UTDateCharRules* rules, const a_jdate_name_sets* names);

// cutoff: a two-digit year below it is in the 2000s, at or above it in the 1900s.
int strtotimefmt_with_century_ex(const char* text, datetime* dt, const char* format,
                                 const UTDateCharRules* rules, int cutoff, const a_jdate_name_sets* names);

// order: 0 day-month-year, 1 year-month-day, 2 month-day-year, for numbers whose place the text
// does not fix. zone (may be null): minutes east, 65535 when the text names none.
// allow_empty: accept the all-zero date.
int strtotime_with_century_ex(const char* text, datetime* dt, int order, const UTDateCharRules* rules,
                              int cutoff, const a_jdate_name_sets* names, uint16_t* zone, int allow_empty);

constexpr uint16_t DATE_ZONE_NONE = 65535;
