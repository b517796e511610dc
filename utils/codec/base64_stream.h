// Base64 over streams and UTStrings; the alphabets, padding and breaks of base64.h.
#pragma once
#include "utils/streams/ut_stream.h"

class UTString;

// Encodes everything in delivers. Lines are `line` characters (76 when line is 0 or above
// 76); with breaks != 0, CR LF follows each completed line. False when line is not a multiple
// of 4, or when out refused characters.
bool base64_encode(UTOStream& out, UTIStream& in, unsigned short line, unsigned int breaks, bool url,
                   bool pad);
// Decodes from in, a character at a time, skipping CR and LF, and stops after the first group
// that gives fewer than 3 bytes (padding, or the completed last group): what follows stays
// unread. Input ending inside a group is an error when strict, otherwise the group is
// completed with '='. count (may be null) receives the bytes written. False on a decoding error
// or when out refused bytes.
bool base64_decode(UTOStream& out, UTIStream& in, unsigned long* count, bool url, bool strict);

// The same with in's text as input; out is emptied first. False as above, and when out
// could not grow to hold the result.
bool base64_encode(UTString& out, UTString const& in, unsigned short line, unsigned int breaks, bool url,
                   bool pad);
bool base64_decode(UTString& out, UTString const& in, unsigned long* count, bool url, bool strict);
