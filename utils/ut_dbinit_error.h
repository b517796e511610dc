// The database-file open error codes (kind UT_ERROR_KIND_DBINIT of utils/ut_errorcode.h): the
// message, SQLSTATE number and parameter type of each. A constant table: thread-safe.
#pragma once
#include <cstdint>

typedef int32_t a_db_init_error;

// Message number of a database-file open error code: 1 with `id` set, or 0 with `id` 0 when the
// code has no message of its own.
int MapADBInitError(a_db_init_error code, unsigned int& id);
// SQLSTATE number and parameter type of the code (1569 and 12 when the code is not listed).
int DBInitErrorSQLSTATE(a_db_init_error code);
int DBInitErrorParmType(a_db_init_error code);
