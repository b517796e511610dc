// Escaping of bytes for the inside of a JSON string, written to any output stream.
//
// The quote becomes \" and the backslash \\; 0x08, 0x09, 0x0A, 0x0C and 0x0D become \b, \t,
// \n, \f and \r; every other byte below 0x20 becomes \u00XX (upper-case hexadecimal). Every
// other byte, 0x80 and above included, passes unchanged: the text is taken to be UTF-8 already.
// Runs of unchanged bytes go out in one put. The result is the count of bytes the output took;
// a short count means the output stopped (look at its eof flag).
#pragma once
#include <cstdint>

#include "utils/streams/ut_stream.h"

uint64_t json_encode(const void* bytes, uint64_t n, UTOStream& out);

// Reads in to its end and writes it escaped as above, except that the double quote is escaped
// only when quote is '"' or 0, and the apostrophe (as \') only when quote is '\'' or 0.
uint64_t json_encode(UTIStream& in, UTOStream& out, char quote);
