// Integer and double text conversion.
//
// Integers: radix 2 to 36, digits above 9 are lower-case letters, no prefix, no leading zeros.
// The buffer must hold the longest text and its terminator: 33 bytes for 32-bit values, 65 for
// 64-bit values, one more for the signed forms. A radix outside 2..36 writes the empty text.
// The signed forms write "-" only in radix 10; other radixes show the two's-complement pattern.
//
// Parsers: one leading "+" is skipped (the signed forms also take one "-"); no blanks. Radix 0
// picks by prefix: "0x"/"0X" hexadecimal, another leading "0" octal, else decimal. A bad radix
// sets errno EINVAL, gives 0 and end = text. A value too large for the type sets errno ERANGE and
// gives the type's limit, with end left at the digit that overflowed. errno is untouched
// otherwise. end (may be null) receives the position after the last digit taken.
//
// gfmt writes a double in general notation in at most `width` characters, unterminated, and
// returns the count (0: nothing fits, infinite or not a number). Fixed form drops the leading
// zero (".05"); exponent form is d.dddE[-]x.
#pragma once
#include <cstddef>
#include <cstdint>

char* u32toa(uint32_t value, char* buffer, int radix);
char* i32toa(int32_t value, char* buffer, int radix);
char* u64toa(uint64_t value, char* buffer, int radix);
char* i64toa(int64_t value, char* buffer, int radix);

uint32_t strtou32(const char* text, char** end, int radix);
int32_t strtoi32(const char* text, char** end, int radix);
uint64_t strtou64(const char* text, char** end, int radix);
int64_t strtoi64(const char* text, char** end, int radix);

size_t gfmt(char* buffer, size_t width, double value);
