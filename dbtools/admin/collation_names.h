// Listing the collations of a database, one label and name per call, over a communication area
// the caller connected with StartDatabaseWithCA. Thread-compatible: one record per thread.
#pragma once
#include "esqlrt.h"
#include "kxtool.h"

// 0 with the list open; 1 on a refused version, a runtime that cannot start, a database without
// a collation table (no message) or a failed statement.
int SetupReadCollationNames(a_start_db_parms* parms, _sqlca* ca, a_message_callback cb);
// 0 with the record's label and name set to the next collation's; 1 at the end (no message) or
// on an error.
int ReadCollationName(a_start_db_parms* parms, _sqlca* ca, a_message_callback cb);
// Closes the list (1 when that fails, the connection kept), disconnects and ends the runtime.
int FiniReadCollationNames(a_start_db_parms* parms, _sqlca* ca, a_message_callback cb);
