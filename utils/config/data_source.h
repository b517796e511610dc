// Data sources: a connect string may name a section of the user's ODBC ini file (DSN) or a file
// data source of its own (FILEDSN, section "ODBC"); SQLCONNECT may add parameters to every
// connection. ParseEsqlRtStringParms merges the three into one record of the main table:
// the connect string wins over SQLCONNECT, which wins over the data source.
//
// The ODBC ini file is looked for in ODBCINI, ODBC_INI, ODBCHOME, HOME and the password
// database's home (utils/os/prodfile.h), never in the current directory or PATH. One ODBC ini
// object is kept for the whole process; it is used and replaced under a lock, so any number of
// threads may read data sources at once. Records hold secrets: release them with
// FreeStringParms (values are wiped).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/config/connect_string.h"

// The tools' entry point: text (positional or key=value) into a fresh record of 50 slots,
// merged with SQLCONNECT and the data source. A parse result code (8, 9, 10 for the data
// source, with its name as the error text).
int ParseEsqlRtStringParms(const char* text, a_string_parms* parms);
// The database key a connect string gives (with SQLCONNECT and its data source, as a connection
// would take it): empty when none or when the text does not parse. A secret: the caller wipes it.
std::string ConnectDatabaseKey(const char* text);
// What a runtime call is handed for a connect text: the text merged with SQLCONNECT and the data
// source it names, written again without the data-source names (their values are in it, and a
// runtime that read them again could find a file changed in between). *out stays null when the
// text goes to the runtime as it stands: it names no data source and SQLCONNECT is not set, or
// the text itself does not parse (the runtime's own reason is the one to give). Else a parse
// result code: 0 with *out set (release it with FreeConnectString), or the code of a merge that
// failed (a data source or SQLCONNECT that cannot be read) with its error text in parms, which
// the caller frees in every case.
int RuntimeConnectString(const char* text, char** out, a_string_parms* parms);
// Fills empty slots (of the first 50) from SQLCONNECT, and from the data source SQLCONNECT
// names when the record named none. 0 or a parse result code.
int AddSQLCONNECTDefaults(a_string_parms* parms, bool keep, int32_t* order);
// A data source into a fresh record of n slots of the main table (DataSourceName and
// FileDataSourceName are never taken from it). 0, 1, 8, 9 or 10.
int ReadProfile(const char* name, a_string_parms* parms, bool file_dsn, unsigned n);
// The same over the Oracle table (12 slots).
int ReadProfile_Oracle(const char* name, a_string_parms* parms, bool file_dsn);
// One value of a DSN section of the ODBC ini file; out is empty when there is none.
void GetODBCString(const char* dsn, const char* key, char* out, size_t size);
// Closes and deletes the process-wide ODBC ini object.
void ProfileFini();
