/*
 * Gives converters their tables by asking a locale object, with the global Locale standing in for
 * a null pointer. It also derives the upper 128 entries of byte maps and Unicode maps from the
 * catalogue's own data, returning false without touching the output when the sets do not allow it.
 */
#include "utils/locale/conv/charset_tables.h"

#include <cstring>

#include "utils/locale/catalogue/catalogue.h"

namespace {

UTLocale& locale_or_global(UTLocale* locale) {
    return locale != nullptr ? *locale : Locale;
}

}  // namespace

const unsigned char* locale_conversion_table(UTLocale* locale, const CharsetInfo* target,
                                             const CharsetInfo* source, unsigned use_file, unsigned use_os) {
    return locale_or_global(locale).GetConversionTable(target, source, use_file, use_os);
}

const uint16_t* locale_sbcs_to_utf16(UTLocale* locale, const CharsetInfo* cs) {
    return locale_or_global(locale).FindOrLoadSBCSToUTF16(cs);
}

const unsigned char* locale_utf16_to_sbcs(UTLocale* locale, const CharsetInfo* cs) {
    return locale_or_global(locale).FindOrLoadUTF16ToSBCS(cs);
}

bool builtin_upper128(UTLocale& locale, unsigned char* upper, const CharsetInfo* target,
                      const CharsetInfo* source) {
    if (upper == nullptr || target == nullptr || source == nullptr || !target->is_single_byte() ||
        !source->is_single_byte() || source->_to_utf16_upper128 == nullptr)
        return false;
    const unsigned char* reverse = locale.FindOrLoadUTF16ToSBCS(target);
    if (reverse == nullptr) return false;
    const unsigned char subst = target->_subst_length == 1 ? target->_subst[0] : '?';
    for (unsigned i = 0; i < 128; ++i) {
        // Byte 128 + i goes to Unicode, then back through the target's two-level table: reverse[u
        // >> 8] is a page number, 0 for none, and the page starts at 256 times it. U+20AC thus
        // reads entry 0x20, then offset 0xAC.
        const unsigned u = source->_to_utf16_upper128[i];
        unsigned char b = 0;
        if (u < 0x80) {
            b = static_cast<unsigned char>(u);
        } else if (unsigned page = reverse[u >> 8]; page != 0) {
            b = reverse[256 * page + (u & 0xFF)];
        }
        // A looked-up 0 means unmapped, except for U+0000 itself.
        upper[i] = (b != 0 || u == 0) ? b : subst;
    }
    return true;
}

bool builtin_unicode_upper128(UTLocale&, uint16_t* upper, const CharsetInfo* cs) {
    if (upper == nullptr || cs == nullptr || !cs->is_single_byte() || cs->_to_utf16_upper128 == nullptr)
        return false;
    std::memcpy(upper, cs->_to_utf16_upper128, 128 * sizeof(uint16_t));
    return true;
}
