/*
 * Fills each template with the label of the operating system's language and hands the resulting
 * name to the product file search, in list order, so an earlier template wins over a later one.
 */
#include "utils/locale/help_file.h"

#include <cstring>

#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/langstring.h"
#include "utils/os/prodfile.h"

size_t LS_FindHelpFile(const char* const* patterns, char* out, size_t size) {
    if (out && size) out[0] = '\0';
    if (!patterns || !out || !size) return 0;
    const char* label = LanguageInfo::safe_label(UTLocale::FindOSLanguage(1), 4);
    for (const char* const* p = patterns; *p; ++p) {
        char name[4097];
        UTLangStringBase::FormatMiscStr(name, sizeof name, *p, label);
        if (strstr(name, "%1")) {
            char again[4097];
            UTLangStringBase::FormatMiscStr(again, sizeof again, name, label);
            memcpy(name, again, sizeof name);
        }
        size_t n = LS_QualifySqlTessFile(LS_KIND_INI, name, out, size, defaultQualifyCB);
        if (n) return n;
    }
    // Emptied again because the searches above were given out to write to.
    out[0] = '\0';
    return 0;
}
