// Bytes to hexadecimal text and back, and bit tests on capability masks written in hex.
#pragma once

// Two upper-case digits per byte, most significant first; no terminator.
void binarytohex(unsigned char const* in, char* out, unsigned long n);
// Converts `digits` characters (either case) into digits / 2 bytes. False at the first pair
// holding a non-digit, and for an odd count (the lone digit makes no byte); true for 0 digits.
bool hextobinary(char const* in, unsigned char* out, unsigned long digits);
// True when every character is a hexadecimal digit of either case (so for ""); false for null.
bool ishexstring(char const* text);
// text[0..length) is a hex number, most significant digit first, perhaps followed by blanks.
// Bit 0 is the lowest bit of the last byte (an odd digit count gives a one-digit first byte).
// Bytes from the first non-digit on count as 0, only the first 512 bytes are read, and a bit
// beyond the number (or of an empty text) is false.
bool IsCapabilityBitSet(char* text, unsigned long length, int bit);
