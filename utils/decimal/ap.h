// Exact decimal numbers (NUMERIC/DECIMAL column values) in the compact form `ap`:
//   byte 0      n, the count of base-100 digits that follow (0 for zero)
//   byte 1      bit 7 set for a non-negative value; bits 0-6 the exponent e, base 100, biased by 64
//   byte 2..    the digits 0-99, least significant first; the digit at byte 2 weighs 100^(e-64)
// Exponent 0 is the invalid value (overflow, division by zero, bad operand); the operations
// produce it as {0, 0x80}. Zero is {0, 0x81}. Every result is normalised: no zero digit at
// either end.
//
// Every operation producing an `ap` keeps at most p base-100 digits (the rest is truncated, not
// rounded); its twin with a leading underscore takes d decimal digits and keeps d/2 + 1. A
// result buffer for limit p holds 2 + p bytes; p is taken between 0 and 255. Inputs and output
// may share a buffer. Nothing here allocates or reports through messages: failures are the
// invalid value and the return codes documented per call.
#pragma once
#include <cstddef>
#include <cstdint>

typedef unsigned char ap;

enum : int {
    AP_MAX_DIGITS = 255,               // the length byte's limit
    AP_MAX_BYTES = 2 + AP_MAX_DIGITS,  // a buffer that holds any result
    AP_INVALID_EXP = 0,
    AP_EXP_BIAS = 64,
};

// Representation and text.
void do_normalize(ap* out, const ap* in, int exponent, int p);
void _do_normalize(ap* out, const ap* in, int exponent, int d);
int cmpnum(const ap* a, const ap* b);  // only the sign counts
void negnum(ap* out, const ap* in);
// Parses length bytes of text (no terminator needed); *consumed (when not null) receives the
// offset of the first byte not taken. Returns 1 for a valid result, 0 when out is invalid.
int s_to_num(const char* text, size_t length, ap* out, int p, size_t* consumed);
int _s_to_num(const char* text, size_t length, ap* out, int d, size_t* consumed);
// Writes at most width characters and a terminator (buffer of width + 1 bytes); returns the
// count written, or 0 (nothing written) when the value cannot be shown in the width.
int numtos2(const ap* value, char* buffer, int width, int scale);
int numtos(const ap* value, char* buffer, int width);

// Arithmetic: exact up to the digit limit, then truncated.
void add_num(ap* out, const ap* a, const ap* b, int p);
void sub_num(ap* out, const ap* a, const ap* b, int p);
void mul_num(ap* out, const ap* a, const ap* b, int p);
void div_num(ap* out, const ap* a, const ap* b, int p);
void _add_num(ap* out, const ap* a, const ap* b, int d);
void _sub_num(ap* out, const ap* a, const ap* b, int d);
void _mul_num(ap* out, const ap* a, const ap* b, int d);
void _div_num(ap* out, const ap* a, const ap* b, int d);

// In place, against a declared NUMERIC(P, S): chop truncates to S places, round rounds half
// away from zero; both make the value invalid when its integer part exceeds P - S digits.
void chop_num(ap* value, int P, int S, int p);
void round_num(ap* value, int P, int S, int p);
void _chop_num(ap* value, int P, int S, int d);
void _round_num(ap* value, int P, int S, int d);
int precscale(const ap* value, int* scale);  // precision in decimal digits
int ilenscale(const ap* value, int* scale);  // decimal digits before the point
// 1 when text is a number, blanks around it only, that fits NUMERIC(P, S) after rounding to S
// places (the rounded value is left in out); M is the working limit in decimal digits.
int stonum(const char* text, size_t length, ap* out, int P, int S, int M);

// Integers ("long" is 32 bits, "long long" 64).
void ultonum(uint32_t value, ap* out, int p);
void ltonum(int32_t value, ap* out, int p);
void ulltonum(uint64_t value, ap* out, int p);
void lltonum(int64_t value, ap* out, int p);
void _ultonum(uint32_t value, ap* out, int d);
void _ltonum(int32_t value, ap* out, int d);
void _ulltonum(uint64_t value, ap* out, int d);
void _lltonum(int64_t value, ap* out, int d);
// Truncate toward zero. A value that fits neither the signed nor the unsigned integer of that
// width gives 0; one that fits only the unsigned one gives its bit pattern.
int32_t numtol(const ap* value);
int64_t numtoll(const ap* value);
int numisl(const ap* value);
int numisul(const ap* value);
int numisll(const ap* value);
int numisull(const ap* value);
extern const ap MaxLong[];
extern const ap MinLong[];
extern const ap MaxULong[];
extern const ap MaxLLong[];
extern const ap MinLLong[];
extern const ap MaxULLong[];

// Packed decimal NUMERIC(P, S): P/2 + 1 bytes, digits rising toward the first byte, sign nibble
// last (0xC/0xF non-negative, 0xD negative). pack_to_num returns 0 (out invalid) for a bad sign,
// a non-zero spare digit, a digit nibble above 9, a precision beyond what an `ap` holds or a
// value above its range.
// numtopack writes every byte and returns 0 when the integer part did not fit.
int pack_to_num(const uint8_t* packed, int P, int S, ap* out, int p);
int _pack_to_num(const uint8_t* packed, int P, int S, ap* out, int d);
int numtopack(const ap* value, uint8_t* packed, int P, int S);

// Doubles: about 15 significant digits are kept (16 for a non-negative value below 2^53
// scaled by 1); 1 when the result is valid. numtod of the invalid value is a NaN.
int dtonum(ap* out, int p, double value);
int _dtonum(ap* out, int d, double value);
double numtod(const ap* value);
// Normalised (top bit set, truncated) 64-bit mantissa of 100^k, -255 <= k <= 255.
uint64_t getpow100_mantissa(int k);
