// Where ICU joins the converters: the converters to and from UTF-16 over ICU, tried after the
// built-in ones. The ICU layer provides them; without it nothing is built and the choice moves
// on to the last-resort converters. (ICU's table generators plug into the locale object through
// UTLocaleSources, utils/locale/locale.h.)
#pragma once

#include "utils/locale/catalogue.h"

// Builds an ICU converter from source into UTF-16LE (target) in storage (kConverterStageStorage
// bytes, 16-aligned). True when one stands valid; false leaves the storage empty.
bool build_icu_to_utf16_converter(UTLocale* locale, void* storage, const CharsetInfo* target,
                                  const CharsetInfo* source);
// The same from UTF-16LE (source) into target.
bool build_icu_from_utf16_converter(UTLocale* locale, void* storage, const CharsetInfo* target,
                                    const CharsetInfo* source);
