// Collation descriptions come from the language resources, so they live beside the message
// source rather than with the catalogue's tables.
#include <cstring>

#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/langstring.h"
#include "utils/text/ut_str.h"

size_t CollationInfo::get_description(UTLangStringBase& strings, char* buffer, size_t size) const {
    if (_custom && _description_number == 0) {
        if (!buffer || size == 0) return 0;
        ut_strcpy(buffer, size, _custom_description ? _custom_description : "");
        return strlen(buffer);
    }
    return strings.GetString(_description_number, buffer, size);
}
