// No ICU yet: every answer is the one for a missing ICU library.
#include "utils/locale/conv/icu_converters.h"

bool build_icu_to_utf16_converter(UTLocale*, void*, const CharsetInfo*, const CharsetInfo*) {
    return false;
}

bool build_icu_from_utf16_converter(UTLocale*, void*, const CharsetInfo*, const CharsetInfo*) {
    return false;
}
