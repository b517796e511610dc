/*
 * Converts bytes to upper-case hex and back, checks text for hex digits, and reads single bits out
 * of a mask written in hex. Both directions look up tables filled at compile time, and a digit of
 * either case is accepted on input.
 */
#include "utils/codec/hex.h"

#include <cstring>

namespace {

constexpr unsigned char kNotHex = 0xff;

struct HexTables {
    unsigned char nibble[256];  // kNotHex for non-digits
    char digits[256][2];
};

constexpr HexTables make_tables() {
    HexTables t{};
    const char upper[] = "0123456789ABCDEF";
    for (int c = 0; c < 256; ++c) {
        t.nibble[c] = kNotHex;
        t.digits[c][0] = upper[c >> 4];
        t.digits[c][1] = upper[c & 15];
    }
    for (int v = 0; v < 10; ++v) t.nibble['0' + v] = static_cast<unsigned char>(v);
    for (int v = 0; v < 6; ++v) {
        t.nibble['a' + v] = static_cast<unsigned char>(10 + v);
        t.nibble['A' + v] = static_cast<unsigned char>(10 + v);
    }
    return t;
}

constexpr HexTables kHex = make_tables();

inline unsigned char nibble(char c) {
    // A plain char may be signed, and without the cast a byte such as 0xE9 would give a negative
    // index.
    return kHex.nibble[static_cast<unsigned char>(c)];
}

constexpr unsigned long kMaxCapabilityBytes = 512;

}  // namespace

// Writes 2 * n characters and no terminator.
void binarytohex(unsigned char const* in, char* out, unsigned long n) {
    for (unsigned long i = 0; i < n; ++i) std::memcpy(out + 2 * i, kHex.digits[in[i]], 2);
}

// An odd count is refused before out is touched, but a bad digit leaves the bytes before it
// already written.
bool hextobinary(char const* in, unsigned char* out, unsigned long digits) {
    if (digits % 2 != 0) return false;
    for (unsigned long i = 0; i < digits; i += 2) {
        unsigned char hi = nibble(in[i]), lo = nibble(in[i + 1]);
        if (hi == kNotHex || lo == kNotHex) return false;
        *out++ = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

// The empty string passes.
bool ishexstring(char const* text) {
    if (text == nullptr) return false;
    for (; *text != '\0'; ++text)
        if (nibble(*text) == kNotHex) return false;
    return true;
}

// Within the byte cap, bit 0 is the lowest bit of the last digit after trailing blanks are
// dropped.
bool IsCapabilityBitSet(char* text, unsigned long length, int bit) {
    if (text == nullptr || bit < 0) return false;
    while (length > 0 && text[length - 1] == ' ') --length;
    if (length == 0) return false;
    unsigned long bytes = (length + 1) / 2;
    if (bytes > kMaxCapabilityBytes) bytes = kMaxCapabilityBytes;
    unsigned long from_end = static_cast<unsigned long>(bit) / 8;
    if (from_end >= bytes) return false;
    unsigned long index = bytes - 1 - from_end;
    // Byte i is made of the digits up to end_digit(i); an odd count puts one digit in byte 0.
    unsigned long end_digit = 2 * index + 2 - length % 2;
    // For "123" and bit 8, index is 0 and end_digit is 1; subtracting 2 would wrap, so begin_digit
    // is 0 and value is 1.
    unsigned long begin_digit = end_digit >= 2 ? end_digit - 2 : 0;
    for (unsigned long i = 0; i < end_digit; ++i)
        if (nibble(text[i]) == kNotHex) return false;  // this byte lies after a non-digit
    unsigned value = 0;
    for (unsigned long i = begin_digit; i < end_digit; ++i) value = value << 4 | nibble(text[i]);
    return (value >> (bit % 8)) & 1;
}
