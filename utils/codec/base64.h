// Base64 over buffers, in the standard and URL-safe alphabets of RFC 4648 (url selects the
// second). The pad character is '=', line breaks are CR LF.
#pragma once
#include <cstdint>

// Encodes n bytes into out, no terminator; returns the characters written (breaks included),
// 0 for n == 0, -1 when line is not a multiple of 4. With line != 0, CR LF follows every line
// characters, also after the last group when it completes a line. Without pad the last group
// is 2 or 3 characters. out needs base64_encoded_length(n, line, pad) bytes.
long base64_encode(char* out, void const* in, unsigned long n, unsigned long line, bool url, bool pad);
unsigned long base64_encoded_length(unsigned long n, unsigned long line, bool pad);

// Decodes n characters into out; returns the bytes written or -1. CR and LF are skipped
// anywhere; every other character belongs to a group of 4, and groups with padding may be
// followed by more groups. Input ending inside a group is an error when strict, otherwise the
// group is completed with '='. out needs 3 bytes for each (possibly completed) group.
long base64_decode(void* out, char const* in, unsigned long n, bool url, bool strict);

// One group, for code that works a group at a time (streams). Encoding takes 1 to 3 bytes and
// returns the characters written (4, or 2 or 3 without pad). Decoding returns 1, 2 or 3
// bytes, or -1: the first two characters must be in the alphabet; "==" at the end gives one
// byte, a final "=" two; unused low bits are not checked.
int base64_encode_group(char out[4], unsigned char const* in, int n, bool url, bool pad);
int base64_decode_group(unsigned char out[3], char const in[4], bool url);
