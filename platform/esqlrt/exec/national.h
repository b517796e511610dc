// National character values in a database that keeps them in another set than its character values
// (UTF-8 beside a set of one byte a character). The engine holds both as text: a value known to be
// national carries the engine's subtype kNationalSubtype (kx_national), and what reads texts
// (kx_nchar, kx_chars, LENGTH, LIKE) reads a marked value as UTF-8, any other as the database's set.
#pragma once
#include <sqlite3.h>

#include "platform/esqlrt/runtime/runtime.h"

namespace esqlrt {

constexpr unsigned kNationalSubtype = 'N';

inline bool national_text(sqlite3_value* v) {
    return sqlite3_value_type(v) == SQLITE_TEXT && sqlite3_value_subtype(v) == kNationalSubtype;
}

// kx_national(value): the value marked national; kx_nchar(value, length): a national column's value,
// in UTF-8 and marked, at most length characters (0: any), as kx_chars cuts or refuses a longer one;
// with length 0 a value that is no text stays as it is.
int register_national(Connection& conn);

}  // namespace esqlrt
