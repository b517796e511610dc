// The single-byte map converter (any single-byte set to UTF-16LE, one lookup per byte) and the
// last-resort converters that keep ASCII and substitute everything else when nothing better
// converts a pair.
#pragma once
#include "utils/locale/conv/converter_bases.h"

class SBCSToUTF16MapCharsetConverter : public CharsetConverterBase {
  public:
    // Valid when the source is single-byte, the target has two-byte units and the locale has a
    // map for the source.
    SBCSToUTF16MapCharsetConverter(UTLocale* locale, const CharsetInfo* target, const CharsetInfo* source);
    void Reset() override;
    int ContinueConvert(PivotBuffer& pivot, void** out, const void* out_end, const void** in,
                        const void* in_end, unsigned flags) override;
    unsigned support_reporting() const override { return 0; }
    void close() override;

    const uint16_t* _map;  // 256 units, owned by the locale's cache
    uint32_t _held;        // 1: _held_byte is the high byte of a unit that did not fit
    unsigned char _held_byte;
};

// UTF-16LE to a single-byte set through the inverse of the set's map (the locale's cache): one
// lookup per unit. A character the set lacks becomes its substitution byte (event 2); an
// unpaired surrogate sets event 1 as well.
class UTF16ToSBCSMapCharsetConverter : public FromUTF16CharsetConverterBase {
  public:
    // Valid when the source is UTF-16LE, the target single-byte and the locale has its inverse map.
    UTF16ToSBCSMapCharsetConverter(UTLocale* locale, const CharsetInfo* target, const CharsetInfo* source);
    unsigned support_reporting() const override { return 1; }
    void close() override;
    int from_utf16_aligned(unsigned char** out, const unsigned char* out_end, const unsigned char** in,
                           const unsigned char* in_end, unsigned flags) override;

    const unsigned char* _reverse;  // owned by the locale's cache
};

// Never valid: a choice that ends here reports failure while still converting. A byte of 0x80
// or more starts a character whose length comes from the source row's class table; the whole
// character becomes one U+FFFD (event 2).
class ToUTF16LastResortCharsetConverter : public ToUTF16CharsetConverterBase {
  public:
    ToUTF16LastResortCharsetConverter(UTLocale* locale, const CharsetInfo* target, const CharsetInfo* source);
    unsigned support_reporting() const override { return 1; }
    void close() override { _valid = 0; }
    int to_utf16_aligned(unsigned char** out, const unsigned char* out_end, const unsigned char** in,
                         const unsigned char* in_end, unsigned flags) override;
};

// Never valid. Units below 0x80 pass; every other character (a surrogate pair counts as one)
// becomes the target's substitution bytes (event 2).
class FromUTF16LastResortCharsetConverter : public FromUTF16CharsetConverterBase {
  public:
    FromUTF16LastResortCharsetConverter(UTLocale* locale, const CharsetInfo* target,
                                        const CharsetInfo* source);
    unsigned support_reporting() const override { return 1; }
    void close() override { _valid = 0; }
    int from_utf16_aligned(unsigned char** out, const unsigned char* out_end, const unsigned char** in,
                           const unsigned char* in_end, unsigned flags) override;
};
