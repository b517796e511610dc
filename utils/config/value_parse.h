// Parsers of configuration values: flags, byte counts, durations, percentages.
// Each returns nonzero on success and 0 on failure, prints nothing and allocates nothing.
// Words compare without regard to ASCII case. A number too large for its type is rejected,
// never wrapped. On failure the out value may hold a partial result; use it only on success.
#pragma once
#include <cstdint>

// Yes words "yes","on","1","true","y","t"; no words "no","off","0","false","n","f". With
// whole set the whole text must be a word, else the text need only begin with one (yes words
// first, in order). Sets *flag to 1 or 0; unchanged on failure.
int ParseYesNo(const char* text, uint32_t* flag, unsigned whole);

// "yes", "on", "true", or a decimal integer above 0.
int IsOstraOptionValueTrue(const char* text);

// Decimal or "0x" hexadecimal number after white space, with an optional suffix k/m/g (when
// suffixes) or a percentage of base (p, P or %, when base is not 0; at most 100). Null text:
// success with 0. With strict, any other character after the digits fails. *end (may be
// null) receives where reading stopped.
int knumber(const char* text, uint64_t* value, uint64_t base, int suffixes, int strict, const char** end);

// A decimal count of bytes with an optional unit k, m or g directly after it.
int ParseMemoryValue(const char* text, uint32_t* bytes);
int ParseBigMemoryValue(const char* text, uint64_t* bytes);

// A number and one unit s, m, h or d (no unit: minutes).
int ParseTimeValue(const char* text, uint32_t* seconds);
// Groups such as 1d2h30m10s; a trailing bare number counts as minutes.
int ParseTimeValue_MultiFormat(const char* text, uint32_t* seconds);

// A number followed by exactly "p" (either case).
int ParsePercentValue(const char* text, uint32_t* value);
