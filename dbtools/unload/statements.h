// The SQL texts that move one table's rows: the data SELECT, the server-side UNLOAD and the LOAD
// TABLE that reads a data file back. All agree on one text format (comma-delimited, quoted,
// escaped, ordered by primary key unless asked otherwise). Names and values are quoted by the
// tools' quoting routines; file names arrive as they are (not escaped). Thread-compatible.
#pragma once
#include "dbtools/unload/unload_info.h"

// A new SELECT text (ut_free) and the number of columns selected; null when memory runs out.
char* BuildSelect(an_unload_info* run, const char* owner, const char* table, const char* table_id,
                  a_dynb* order, unsigned int* columns, unsigned int for_update);
// Replaces out's contents with an UNLOAD statement; select (an extraction's) or null.
void MakeUnloadStatement(an_unload_info* run, a_dynb* out, const char* owner, const char* table,
                         const char* file, const char* select);
// Replaces out's contents with a LOAD TABLE statement.
void MakeLoadTable(an_unload_info* run, a_dynb* out, const char* owner, const char* table,
                   const char* table_id, const char* file, const char* extra, unsigned int checkpoint_off);
// Whether c may stand as the data files' escape character (not a quote, not a control byte).
bool EscapeCharacterAllowed(char c);
