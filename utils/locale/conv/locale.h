// Locale detection and the process-wide locale object.
//
// The operating system's character set, language and collation are read from the environment:
// KXCHARSET and KXLANG override; otherwise the first of LC_ALL, LC_MESSAGES, LC_CTYPE and LANG
// that is set (an empty value counts as set) names the locale, through a table of locale
// aliases. Detection never fails: every path ends in ISO_8859-1:1987, English and 1252LATIN1.
//
// `Locale` (declared with its class) is built when the library loads and lives until it unloads; the rows it
// found then never change (a changed environment is seen by the static detection functions only).
#pragma once
#include <cstdint>

#include "utils/locale/catalogue/catalogue.h"

// The locale named by the environment, or null when none of the variables is set.
const char* get_unix_locale();
// The canonical name of a locale alias: the first pair whose alias or canonical name equals the
// name exactly, else the first equal ignoring ASCII case; otherwise the name itself. Null for null.
const char* get_alias(const char* name);
// True for a name whose canonical form is "en_" + two characters + ".ISO8859-1" (case ignored).
bool is_locale_supported(const char* name);

// Where upper halves of conversion tables and single-byte maps come from besides the catalogue
// rows: the conversion-table file and the ICU shim. A null member is a source that has nothing
// (and no ICU loader). The table must outlive its use; the ICU loader is created by init(), so a
// table meant to supply it is installed before the locale object is (re)built.
//
// Installed from the start (and again for a null table): the conversion-table file, the
// catalogue's upper halves (utils/locale/conv/charset_tables.h) and after them ICU's generators,
// and the ICU shim's loader (utils/locale/conv/icu_shim.h).
struct UTLocaleSources {
    // 128 target bytes for source bytes 0x80..0xFF, from the conversion-table file.
    bool (*read_cvf)(UTLocale& locale, unsigned char* upper, const CharsetInfo* target,
                     const CharsetInfo* source);
    // The same, generated through ICU.
    bool (*icu_upper128)(UTLocale& locale, unsigned char* upper, const CharsetInfo* target,
                         const CharsetInfo* source);
    // 128 UTF-16 units for bytes 0x80..0xFF of a single-byte set, through ICU.
    bool (*icu_unicode_upper128)(UTLocale& locale, uint16_t* upper, const CharsetInfo* cs);
    UTICU* (*icu_create)();
    void (*icu_destroy)(UTICU* icu);
    bool (*icu_version_mismatch)(const UTICU* icu);
    int (*icu_dataset)(const UTICU* icu);  // the shim's data-set answer
};
void ut_locale_set_sources(const UTLocaleSources* sources);
