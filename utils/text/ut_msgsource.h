// How layers below the locale reach the message source. Dates and configuration sit below the
// language resources (utils/locale/langstring.h), so they ask a message source through this table
// instead of including it; the locale installs the table when the library starts. Until then a
// source has no texts (callers keep their built-in English).
#pragma once
#include <cstdarg>
#include <cstddef>

class UTLangStringBase;

struct UTMessageSourceFunctions {
    // Text of message `id` into buffer[size]; its length, 0 when the source lacks it.
    size_t (*get_string)(UTLangStringBase& source, unsigned id, char* buffer, size_t size);
    // Message `id` formatted with the arguments; as the source's VFormatMiscLangStr.
    size_t (*vformat)(UTLangStringBase& source, unsigned id, char* buffer, size_t size, va_list args);
};

// Installs a table (kept by pointer: it must outlive every use; every member set). Null restores
// the defaults.
void ut_msgsource_set(const UTMessageSourceFunctions* fns);
// The table in force.
const UTMessageSourceFunctions& ut_msgsource();
size_t ut_msgsource_format(UTLangStringBase& source, unsigned id, char* buffer, size_t size, ...);
