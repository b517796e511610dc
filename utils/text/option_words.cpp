/*
 * Turns option words into small integers and builds a date-time format in a newly allocated
 * buffer, with fixed fallbacks for absent input.
 */
#include "utils/text/option_words.h"

#include <cstring>

#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

a_table_lock_mode ParseLockTableMode(const char* word) {
    if (word == nullptr) return 3;
    static const struct {
        const char* word;
        a_table_lock_mode mode;
    } words[] = {{"yes", 1},   {"on", 1}, {"1", 1},     {"true", 1}, {"no", 0}, {"off", 0},       {"0", 0},
                 {"false", 0}, {"sh", 1}, {"share", 1}, {"s", 1},    {"ex", 2}, {"exclusive", 2}, {"e", 2}};
    for (const auto& w : words)
        if (ut_stricmp(word, w.word) == 0) return w.mode;
    return 3;
}

int CompareLockTableModes(a_table_lock_mode a, a_table_lock_mode b) {
    // Modes run from 0 to 3, so the difference cannot overflow; a rejected word sorts above
    // exclusive.
    return a - b;
}

char* SetDateTimeFormat(const char* full, const char* date, const char* time) {
    static const char kDefault[] = "yyyy-mm-dd hh:nn:ss.Sss";
    // The length must follow the same choice as the copying below: "dd/mm" and "hh" need 5 + 1 + 2
    // = 8, plus the terminator. A time without a date is ignored.
    size_t n = full   ? std::strlen(full)
               : date ? std::strlen(date) + (time ? 1 + std::strlen(time) : 0)
                      : sizeof kDefault - 1;
    char* out = static_cast<char*>(ut_calloc(n + 1));
    if (out == nullptr) return nullptr;
    if (full) {
        ut_strcpy(out, n + 1, full);
    } else if (date) {
        ut_strcpy(out, n + 1, date);
        if (time) {
            ut_strcat(out, n + 1, " ");
            ut_strcat(out, n + 1, time);
        }
    } else {
        ut_strcpy(out, n + 1, kDefault);
    }
    return out;
}

int ProcessYesOrNo(const char* text) {
    // The null test must come first, as strcmp needs a valid string.
    return text != nullptr && std::strcmp(text, "YES") == 0 ? 1 : 0;
}
