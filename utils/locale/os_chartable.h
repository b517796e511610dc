// Byte properties of the operating system's character set: upper- and lower-case forms and
// the length of the character each byte starts (the double-byte lead bytes of Shift_JIS,
// Windows-31J, GBK and GB18030). Code that walks operating-system text byte by byte steps over
// double-byte characters with it, without a converter.
//
// `LSCharFunctions` is empty when the library loads and is filled once by init() (the message
// source calls it while the library starts, before tools run threads); afterwards it is only
// read, directly. Filling the global table also installs it beneath the bounded string
// functions (utils/ut_mbcs.h), together with the character lengths of a locale's collation.
#pragma once
#include <cstdint>

class LS_CharFunctions {
  public:
    struct Entry {
        uint8_t upper;  // 0 for a byte that is no letter in the process's C locale
        uint8_t lower;
        uint8_t info;  // low three bits, signed: length of the character the byte starts
        uint8_t unused;
    };

    Entry entries[256];
    uint8_t built;
    uint8_t multibyte;  // the character set has lead bytes

    constexpr LS_CharFunctions() : entries{}, built(0), multibyte(0) {}

    // Fills the table for UTLocale::FindOSCharset(1); later calls return at once.
    void init();
    void fini() {}

    int char_len(unsigned char byte) const {
        int v = entries[byte].info & 7;
        return v >= 4 ? v - 8 : v;
    }
    // The start of the character before p in the text that begins at start (p itself at start).
    const unsigned char* prevChar(const unsigned char* start, const unsigned char* p) const;
};

extern constinit LS_CharFunctions LSCharFunctions;
