// Converters to and from UTF-16 over ICU converters the shim opens (tried after the built-in
// ones), and ICU's table generators of the locale object. Without the shim nothing opens: the
// choice moves on to the last-resort converters and the generators have nothing.
#pragma once
#include <cstdint>

#include "utils/locale/catalogue.h"
#include "utils/locale/conv/converter_bases.h"
#include "utils/locale/icu_shim.h"

// Builds an ICU converter from source into UTF-16LE (target) in storage (kConverterStageStorage
// bytes, 16-aligned). True when one stands valid; false leaves the storage empty.
bool build_icu_to_utf16_converter(UTLocale* locale, void* storage, const CharsetInfo* target,
                                  const CharsetInfo* source);
// The same from UTF-16LE (source) into target.
bool build_icu_from_utf16_converter(UTLocale* locale, void* storage, const CharsetInfo* target,
                                    const CharsetInfo* source);

// out[i]: the target byte of source byte 0x80 + i, when both sets map their upper halves one to
// one through ICU (fallbacks allowed).
bool icu_generate_upper128(const UTICU* icu, unsigned char* out, const CharsetInfo* target,
                           const CharsetInfo* source);
// out[i]: the UTF-16 unit of byte 0x80 + i of a set ICU converts byte by byte.
bool icu_generate_unicode_map_upper128(const UTICU* icu, uint16_t* out, const CharsetInfo* cs);

// The ICU name of a set: its preferred label of kind 128, or null.
const char* icu_charset_name(const CharsetInfo* cs);

class ToUTF16ICUCharsetConverter : public ToUTF16CharsetConverterBase {
  public:
    ToUTF16ICUCharsetConverter(UTLocale* locale, const CharsetInfo* target, const CharsetInfo* source);
    ~ToUTF16ICUCharsetConverter() override;
    void Reset() override;
    unsigned support_reporting() const override { return 1; }
    void close() override;
    int to_utf16_aligned(unsigned char** out, const unsigned char* out_end, const unsigned char** in,
                         const unsigned char* in_end, unsigned flags) override;

    kxicu::UConverter* _cnv = nullptr;
    const UTICU* _icu = nullptr;
    kxicu::UConverterToUCallback _old_action = nullptr;
    const void* _old_context = nullptr;
};

class FromUTF16ICUCharsetConverter : public FromUTF16CharsetConverterBase {
  public:
    FromUTF16ICUCharsetConverter(UTLocale* locale, const CharsetInfo* target, const CharsetInfo* source);
    ~FromUTF16ICUCharsetConverter() override;
    void Reset() override;
    unsigned support_reporting() const override { return 1; }
    void close() override;
    int from_utf16_aligned(unsigned char** out, const unsigned char* out_end, const unsigned char** in,
                           const unsigned char* in_end, unsigned flags) override;

    kxicu::UConverter* _cnv = nullptr;
    const UTICU* _icu = nullptr;
    kxicu::UConverterFromUCallback _old_action = nullptr;
    const void* _old_context = nullptr;
};
