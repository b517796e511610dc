// The single-byte tables converters need, taken from the locale object's caches, and the
// built-in sources of those tables.
//
// The built-in sources stand where ICU's table generators would: they compose the catalogue's
// upper halves (generated from ICU and committed), so a pair gets the table ICU would make,
// without fallback mappings. They are the locale's default sources (utils/locale/conv/locale.h).
#pragma once
#include <cstdint>

#include "utils/locale/catalogue/catalogue.h"

// The locale's cached tables; a null locale means the process-wide `Locale`.
const unsigned char* locale_conversion_table(UTLocale* locale, const CharsetInfo* target,
                                             const CharsetInfo* source, unsigned use_file, unsigned use_os);
const uint16_t* locale_sbcs_to_utf16(UTLocale* locale, const CharsetInfo* cs);
const unsigned char* locale_utf16_to_sbcs(UTLocale* locale, const CharsetInfo* cs);

// upper[i]: the target byte of source byte 0x80 + i, through UTF-16: a byte the source leaves
// unmapped, or whose character the target lacks, becomes the target's substitution byte. False
// unless both sets are single-byte with upper halves.
bool builtin_upper128(UTLocale& locale, unsigned char* upper, const CharsetInfo* target,
                      const CharsetInfo* source);
// upper[i]: the UTF-16 unit of byte 0x80 + i, from the row. False for sets without an upper half.
bool builtin_unicode_upper128(UTLocale& locale, uint16_t* upper, const CharsetInfo* cs);
