// Where ICU joins the converters: the converters to and from UTF-16 over ICU, tried after the
// built-in ones, and the generators of single-byte tables for sets the catalogue does not
// cover. The ICU layer provides them; without it there is no ICU, nothing is built and
// nothing generated, and the choice moves on to the last-resort converters.
#pragma once
#include <cstdint>

#include "utils/locale/catalogue.h"

// Builds an ICU converter from source into UTF-16LE (target) in storage (kConverterStageStorage
// bytes, 16-aligned). True when one stands valid; false leaves the storage empty.
bool build_icu_to_utf16_converter(UTLocale* locale, void* storage, const CharsetInfo* target,
                                  const CharsetInfo* source);
// The same from UTF-16LE (source) into target.
bool build_icu_from_utf16_converter(UTLocale* locale, void* storage, const CharsetInfo* target,
                                    const CharsetInfo* source);
// out[i]: the target byte of source byte 0x80 + i; true only when both sets map their upper
// halves one to one.
bool icu_generate_upper128(UTLocale* locale, unsigned char* out, const CharsetInfo* target,
                           const CharsetInfo* source);
// out[i]: the UTF-16 unit of byte 0x80 + i.
bool icu_generate_unicode_map_upper128(UTLocale* locale, uint16_t* out, const CharsetInfo* cs);
