/*
 * Works out a character set and a language from the environment, reading it anew on each call.
 * Both functions try their override variable first and the Unix locale name second. An override
 * that is set but unknown leads straight to the default and does not fall back to the locale name.
 */
#include "utils/locale/locale_access.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "utils/locale/catalogue.h"
#include "utils/ut_str.h"

namespace {

const char* unix_locale() {
    static const char* const kVars[] = {"LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANG"};
    for (const char* v : kVars) {
        const char* value = getenv(v);
        if (value) return value;  // an empty value counts as set
    }
    return nullptr;
}

const CharsetInfo* latin1() { return UTLocale::GetCharsetInfoFromLabel("ISO_8859-1:1987", CSLABEL_ANY); }

const LanguageInfo* english() { return UTLocale::GetLanguageInfoFromLabel("english"); }

}  // namespace

const CharsetInfo* locale_os_charset() {
    char text[150];
    if (const char* env = getenv("KXCHARSET")) {
        ut_strcpy(text, sizeof text, env);
        const CharsetInfo* cs = UTLocale::GetCharsetInfoFromLabel(text, CSLABEL_ANY);
        return cs ? cs : latin1();
    }
    const char* name = unix_locale();
    const char* dot = name ? strchr(name, '.') : nullptr;
    if (!dot) return latin1();
    ut_strcpy(text, sizeof text, dot + 1);
    // Cuts a modifier off the copy, so "de_DE.UTF-8@euro" gives "UTF-8".
    if (char* at = strchr(text, '@')) *at = '\0';
    const CharsetInfo* cs = UTLocale::GetCharsetInfoFromLabel(text, CSLABEL_ANY);
    return cs ? cs : latin1();
}

const LanguageInfo* locale_os_language() {
    if (const char* env = getenv("KXLANG")) {
        const LanguageInfo* lang = UTLocale::GetLanguageInfoFromLabel(env);
        return lang ? lang : english();
    }
    const char* name = unix_locale();
    if (!name) return english();
    char label[3] = {0, 0, 0};
    if (strncasecmp(name, "zh", 2) == 0) {
        size_t n = strlen(name);
        // Five characters are needed so that two letters follow the separator. "zh_TW" and "zh_HK"
        // give "tw", and other Chinese names give "zh".
        bool tw = n >= 5 && (strncasecmp(name + 3, "tw", 2) == 0 || strncasecmp(name + 3, "hk", 2) == 0);
        memcpy(label, tw ? "tw" : "zh", 2);
    } else if (strcasecmp(name, "C") == 0) {
        memcpy(label, "en", 2);
    } else {
        ut_strncpy(label, sizeof label, name, 2);
    }
    const LanguageInfo* lang = UTLocale::GetLanguageInfoFromLabel(label);
    return lang ? lang : english();
}

UTLocale& locale_object() {
    // Built on the first call and shared by later ones.
    static UTLocale locale;
    return locale;
}

void locale_init_os_char_table() {}
