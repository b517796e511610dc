// Connection-parameter tables: the keyword vocabulary of the library.
// Each table ends with a row whose long name is null; the row index is the slot index of a
// parsed record, so rows and their order are part of the interface. Keywords match the long
// name, the short name or a further name without regard to case; built text uses the short
// name, else the long name.
#pragma once
#include <cstdint>

#include "utils/config/connect_string.h"

extern const a_key_value_map MapEsqlRtOptionTable[];   // 50 rows
extern const a_key_value_map MapODBCOptionTable[];     // 27 rows
extern const a_key_value_map MapOracleOptionTable[];   // 12 rows
extern const a_key_value_map MapVornOptionTable[];     // 6 rows
extern const a_key_value_map MapDBTOptionTable[];      // 41 rows
extern const a_key_value_map MapAppInfoOptionTable[];  // 11 rows
extern const a_key_value_map MapTLSOptionTable[];      // 13 rows
extern const a_key_value_map MapTCPIPOptionTable[];    // 13 rows
extern const a_key_value_map MapCPoolOptionTable[];    // 3 rows
extern const a_key_value_map MapDBLsnOptionTable[];    // 20 rows

// Row counts and the rows callers read by index.
enum : unsigned {
    ESQLRT_ROWS = 50,
    ODBC_ROWS = 27,
    COMBINED_ROWS = 77,
    ORACLE_ROWS = 12,
    VORN_ROWS = 6,
    DBT_ROWS = 41,
    APPINFO_ROWS = 11,
    TLS_ROWS = 13,
    TCPIP_ROWS = 13,
    CPOOL_ROWS = 3,
    DBLSN_ROWS = 20,
};
enum : unsigned {
    ESQLRT_UserID = 0,
    ESQLRT_Password = 1,
    ESQLRT_DatabaseName = 2,
    ESQLRT_DatabaseFile = 3,
    ESQLRT_DatabaseSwitches = 4,
    ESQLRT_ServerName = 5,
    ESQLRT_StartLine = 7,
    ESQLRT_ConnectionName = 8,
    ESQLRT_DataSourceName = 10,
    ESQLRT_FileDataSourceName = 12,
    ESQLRT_EncodedPassword = 13,
    ESQLRT_Encryption = 16,
    ESQLRT_AutoStart = 21,
    ESQLRT_Charset = 22,
    ESQLRT_AppInfo = 25,
    ESQLRT_DatabaseKey = 28,
    ESQLRT_IgnoreSQLCONNECT = 34,
    ESQLRT_NewPassword = 40,
    ESQLRT_SecurityToken = 48,
    TLS_identity_password = 5,
};

// Rows of a table up to its end row.
unsigned ConnOpt_TableRows(const a_key_value_map* table);

// ---- Post-processors ----------------------------------------------------------------------
// A yes word gives "YES", a no word "NO" (whole-word match); else null.
const char* post_process_yesno(const char* value);
// As yes/no, and "AUTO" for auto in any case.
const char* post_process_yesnoauto(const char* value);
// A non-negative count with an optional k/m/g suffix: the value itself, else null.
const char* post_process_nonneg_int(const char* value);

// ---- Per-table parsers and builders ---------------------------------------------------------
// Parsers initialize the record with one slot per row; builders return a text freed with
// FreeConnectString (null when there is nothing or no memory).
int ParseODBCStringParms(const char* text, a_string_parms* parms);
char* BuildODBCString(const a_string_parms* parms);
// Main and ODBC rows together (77 slots); flag sets both keep and ignore.
int ParseODBCAndEsqlRtString(const char* text, a_string_parms* parms, bool flag, int32_t* order);
char* BuildODBCAndEsqlRtString(const a_string_parms* parms);
int ParseOracleStringParms(const char* text, a_string_parms* parms);
char* BuildOracleString(const a_string_parms* parms);
int ParseVornStringParms(const char* text, a_string_parms* parms);
int ParseDBTStringParms(const char* text, a_string_parms* parms);
char* BuildDBTString(const a_string_parms* parms);  // items separated by ","
int ParseAppInfoStringParms(const char* text, a_string_parms* parms);
char* BuildAppInfoString(const a_string_parms* parms);
int ParseTLSStringParms(const char* text, a_string_parms* parms, bool ignore);
char* BuildTLSString(const a_string_parms* parms);
int ParseTCPIPStringParms(const char* text, a_string_parms* parms, bool ignore);
char* BuildTCPIPString(const a_string_parms* parms);
int ParseCPoolStringParms(const char* text, a_string_parms* parms);
int ParseDBLsnStringParms(const char* text, a_string_parms* parms);

// ---- Row look-ups ---------------------------------------------------------------------------
const a_key_value_map* ConnOpt_GetMappingEntry(const a_key_value_map* table, const char* name);
// False (index 4294967295) when no row names it.
bool ConnOpt_GetMappingIndex(const a_key_value_map* table, const char* name, uint32_t* index);
// Names of row `index` of the combined table (0-49 main, 50-76 ODBC); false above 76.
bool ConnOpt_EsqlRtOption_Strs(uint32_t index, const char** long_name, const char** short_name,
                               const char* const** further_names);
// The same for the Oracle table; false above 11.
bool ConnOpt_OracleOption_Strs(uint32_t index, const char** long_name, const char** short_name,
                               const char* const** further_names);
// The combined table (main rows then ODBC rows), built once.
const a_key_value_map* ConnOpt_CombinedTable();
