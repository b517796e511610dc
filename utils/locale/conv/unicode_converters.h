// Built-in converters between UTF-16LE and the catalogue's other Unicode encodings: UTF-8,
// CESU-8 and UTF-16BE. They need no ICU and are tried before it.
//
// UTF-8 input is checked: overlong forms, encoded surrogates, values above 0x10FFFF and
// sequences cut short by a byte that is not a continuation byte each become one U+FFFD
// (event 1); the byte that cut a sequence short is read again as the start of the next
// character. Stray bytes 0x80-0xBF and 0xF5-0xFF pass as U+0080-U+00BF and U+00F5-U+00FF.
// CESU-8 input is checked the same way except that surrogates are its business.
#pragma once
#include "utils/locale/conv/converter_bases.h"

class UTF8ToUTF16CharsetConverter : public ToUTF16CharsetConverterBase {
  public:
    // Valid for UTF-8 to UTF-16LE.
    UTF8ToUTF16CharsetConverter(UTLocale* locale, const CharsetInfo* target, const CharsetInfo* source);
    unsigned support_reporting() const override { return 1; }
    void close() override { _valid = 0; }
    int to_utf16_aligned(unsigned char** out, const unsigned char* out_end, const unsigned char** in,
                         const unsigned char* in_end, unsigned flags) override;

    const CharsetInfo* _utf8;
};

class UTF16ToUTF8CharsetConverter : public FromUTF16CharsetConverterBase {
  public:
    // Valid for UTF-16LE to UTF-8.
    UTF16ToUTF8CharsetConverter(UTLocale* locale, const CharsetInfo* target, const CharsetInfo* source);
    unsigned support_reporting() const override { return 1; }
    void close() override { _valid = 0; }
    int from_utf16_aligned(unsigned char** out, const unsigned char* out_end, const unsigned char** in,
                           const unsigned char* in_end, unsigned flags) override;

    const CharsetInfo* _utf8;
};

class CESU8ToUTF16CharsetConverter : public ToUTF16CharsetConverterBase {
  public:
    // Valid for CESU-8 to UTF-16LE.
    CESU8ToUTF16CharsetConverter(UTLocale* locale, const CharsetInfo* target, const CharsetInfo* source);
    unsigned support_reporting() const override { return 1; }
    void close() override { _valid = 0; }
    int to_utf16_aligned(unsigned char** out, const unsigned char* out_end, const unsigned char** in,
                         const unsigned char* in_end, unsigned flags) override;

    const CharsetInfo* _cesu8;
};

// Every unit on its own, surrogates included: CESU-8 keeps even unpaired ones.
class UTF16ToCESU8CharsetConverter : public FromUTF16CharsetConverterBase {
  public:
    // Valid for UTF-16LE to CESU-8.
    UTF16ToCESU8CharsetConverter(UTLocale* locale, const CharsetInfo* target, const CharsetInfo* source);
    unsigned support_reporting() const override { return 1; }
    void close() override { _valid = 0; }
    int from_utf16_aligned(unsigned char** out, const unsigned char* out_end, const unsigned char** in,
                           const unsigned char* in_end, unsigned flags) override;

    const CharsetInfo* _cesu8;
};

// UTF-16BE to UTF-16LE and back: swaps the bytes of each unit. A lone final byte at the end of
// the input becomes the target's substitution character (event 4).
class UTF16SwapEndianCharsetConverter : public CharsetConverterBase {
  public:
    UTF16SwapEndianCharsetConverter(UTLocale* locale, const CharsetInfo* target, const CharsetInfo* source);
    void Reset() override;
    int ContinueConvert(PivotBuffer& pivot, void** out, const void* out_end, const void** in,
                        const void* in_end, unsigned flags) override;
    unsigned support_reporting() const override { return 0; }
    void close() override { _valid = 0; }

    uint32_t _held_in_count;  // 0 or 1
    unsigned char _held_in;
    uint32_t _held_out_count;
    unsigned char _held_out[16];
};
