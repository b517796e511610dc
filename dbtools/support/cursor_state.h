// One connection to a database server through the embedded-SQL runtime, with eleven named cursors
// whose fetch buffers it owns, the connection's character set, and the forwarding of server
// messages to the owner's message callback. An SQL error on a cursor or statement operation is
// reported (message 5451) and ends the tool through suicide(1); the state stays as it is and the
// tool's exit path frees it. A state belongs to one thread; its server messages reach only its own
// callback, under the message lock.
#pragma once
#include <cstdint>
#include <string>

#include "esqlrt.h"
#include "kxtool.h"

struct an_unload_info;
struct a_string_parms;
struct CharsetInfo;

enum a_cursor_id {
    CURSOR_TEMP = 0,
    CURSOR_TABLELIST,
    CURSOR_TABLES,
    CURSOR_TABLEDATA,
    CURSOR_DBSPACES,
    CURSOR_PAGECOUNTS,
    CURSOR_COLLATION,
    CURSOR_COLLATIONMAPPINGS,
    CURSOR_LONGDEFN,
    CURSOR_COLUMNS,
    CURSOR_REMOTE,
    CURSOR_COUNT
};
extern const char* const CursorNames[CURSOR_COUNT];

enum a_property_id {
    PROPERTY_SERVER = 0,
    PROPERTY_DB = 1,
    PROPERTY_DB_EXTENDED = 2,
    PROPERTY_CONNECTION = 3
};

enum : uint8_t {
    SYSINFO_VALID = 1,
    SYSINFO_BLANK_PADDING = 2,
    SYSINFO_CASE_SENSITIVE = 4,
    SYSINFO_ENCRYPTED = 8
};

struct a_cursor_state;

// ---- Life of a connection ----
a_cursor_state* InitCursorState(an_unload_db* parms, a_string_parms* parsed, const char* connect,
                                unsigned int fini_on_fail, int* sqlcode_out, unsigned int flagger);
a_cursor_state* InitCursorState(an_unload_db* parms, a_string_parms* parsed, const char* connect,
                                unsigned int flagger);
unsigned int ChangeConnection(a_cursor_state* state, const char* connect, unsigned int flagger);
void FiniCursorState(a_cursor_state* state);
void FiniErrorCursorState(a_cursor_state* state, unsigned int report);
const char* GetDBConnectString(a_cursor_state* state);
unsigned int DBStartDatabase(a_cursor_state* state, const char* parms);
unsigned int DBStopDatabase(a_cursor_state* state, const char* parms);
unsigned int DBStopEngine(a_cursor_state* state, const char* parms);
int CancelDBRequest(a_cursor_state* state);
unsigned short SetNCharCharset(a_cursor_state* state, const char* charset);
void SetCursorQuiet(a_cursor_state* state);
void ResetCursorQuiet(a_cursor_state* state);
_sqlca* GetCursorSQLCA(a_cursor_state* state);

// ---- Cursors ----
// prepare_flag: OPEN_CURSOR_COUNT_ROWS asks the server for the result's row count (NBRows), which
// costs it a second run of the query; any other bit describes long columns as long.
constexpr unsigned int OPEN_CURSOR_COUNT_ROWS = 0x100;
void OpenCursor(a_cursor_state* state, a_cursor_id id, const char* sql, unsigned int prepare_flag);
unsigned int NextRow(a_cursor_state* state, a_cursor_id id);
int WideFetch(a_cursor_state* state, a_cursor_id id, unsigned int rebuild, int rows);
unsigned int Refetch(a_cursor_state* state, a_cursor_id id, int offset);
unsigned int GetData(a_cursor_state* state, a_cursor_id id, unsigned int column, unsigned int offset,
                     void* buffer, int length);
unsigned int GetBinData(a_cursor_state* state, a_cursor_id id, unsigned int column, unsigned int offset,
                        void* buffer, int length);
void CloseCursor(a_cursor_state* state, a_cursor_id id);
unsigned int NBFields(a_cursor_state* state, a_cursor_id id);
int NBRows(a_cursor_state* state, a_cursor_id id);
unsigned int RowSize(a_cursor_state* state, a_cursor_id id, unsigned int use_current);
bool IsNullField(a_cursor_state* state, a_cursor_id id, unsigned int column);
bool IsTruncField(a_cursor_state* state, a_cursor_id id, unsigned int column);
bool IsBinField(a_cursor_state* state, a_cursor_id id, unsigned int column);
// The buffer: a 16-bit length, then the bytes.
void* VCField(a_cursor_state* state, a_cursor_id id, unsigned int column);
void* BinField(a_cursor_state* state, a_cursor_id id, unsigned int column);
// The text after the length (terminated by NextRow, except in TABLEDATA); NullField is null for null.
char* Field(a_cursor_state* state, a_cursor_id id, unsigned int column);
char* NullField(a_cursor_state* state, a_cursor_id id, unsigned int column);
// The wide-fetch descriptor of a slot (row r, column c at r * columns + c).
sqlda* CursorDescriptor(a_cursor_state* state, a_cursor_id id);
unsigned int WidePut(a_cursor_state* dst, a_cursor_state* src, a_cursor_id id, unsigned int rebuild,
                     int columns, int rows, int count);

// ---- Statements ----
unsigned int ExecImmediate(a_cursor_state* state, const char* sql);
unsigned int ExecImmediateNoSuicide(a_cursor_state* state, const char* sql, unsigned int report);
unsigned int DisplayIfSQLError(a_cursor_state* state, unsigned int clear);
void DoCommit(a_cursor_state* state);
unsigned int SetCursorIsolationLevel(a_cursor_state* state, unsigned short level);
unsigned int setOption(a_cursor_state* state, const char* user, const char* name, const char* value,
                       unsigned int temporary);
unsigned int SetDataWhereClause(_sqlca* ca, const char* clause);
void ReportPermissionError(a_cursor_state* state);
unsigned int TableHasNCharColumns(a_cursor_state* state, const char* owner, const char* table);
void GetTableCharset(a_cursor_state* state, char* out, unsigned long size, const char* owner,
                     const char* table, const char* authority);
// A new block (DBAlloc) with the text converted, terminated; null when memory is short or the
// server could not convert it (then reported: an unconverted text is never passed on as converted).
char* CharSetConvert(a_cursor_state* state, const char* text, int length, const char* dest_charset,
                     const char* source_charset);
unsigned int GetDBInfo(a_cursor_state* state, a_sysinfo* info);
// A text from DBAlloc (the caller frees it with DBFree), null for a null value or an unknown kind.
char* GetDBProperty(a_cursor_state* state, a_property_id kind, const char* name, const CharsetInfo* charset,
                    const char* ext_parm);
unsigned int GetConnCharset(a_cursor_state* state, char* out, unsigned long size);
unsigned int GetDBCharset(a_cursor_state* state, char* out, unsigned long size);
unsigned int ChangeCharset(a_cursor_state* state, const char* charset, char* old, unsigned long old_size);
std::string GetFormattedSQLError(a_cursor_state* state);
int GetSQLState(a_cursor_state* state);
