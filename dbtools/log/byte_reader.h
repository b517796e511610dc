// The log byte reader: turns the page source's pages into a byte stream with log offsets and
// reads the items of log entries from it (integers, dates, identifiers, long strings, bit
// strings, values, rows, changed columns, articles, table and procedure definitions). It keeps
// the definitions later entries refer to and the user filter, positions a scan by the
// checkpoint chain, and answers position questions. Every length read from the log is checked
// against the data that remains before anything is allocated or copied.
//
// Damage leaves through the scanner's exit point (_log_suicide) with the codes of scan_log.h,
// after the messages of dbtools/log/log_messages.h; callers run it under spawnp.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dbtools/log/readlog.h"
#include "kxtool.h"
#include "utils/containers/bitset.h"

// An identifier: bits 0-6 of the length byte the length (0: 128), bit 7 needs quotes.
struct Log_ident {
    uint8_t length_byte;
    char text[129];
    unsigned length() const { return (length_byte & 0x7F) ? (length_byte & 0x7F) : 128; }
    bool needs_quotes() const { return (length_byte & 0x80) != 0; }
};

// A long string from the operation arena: its length, the bytes and a zero.
struct a_log_string {
    uint32_t length;
    char bytes[1];
};

// What reading a row needs comes first, in one cache line; the name last.
struct TableColumn {
    TableColumn* next;
    uint32_t domain;
    uint16_t width;  // or precision (low byte) and scale for domains 3 and 27
    uint8_t flags;   // 0x1 nullable, 0x2 identifies the row, 0x4 listed, 0x8 second value set
    uint32_t column_number;
    uint32_t max_length;
    Log_ident name;
};

struct TableArticle {
    TableArticle* next;
    uint32_t publication_id;
    uint8_t state;
    a_log_string* where_text;
    a_log_string* subscribe_by;
    a_set* columns;  // null: every column
    a_log_string* new_value;
    a_log_string* old_value;
};

enum : uint32_t { TABLE_REPLICATED = 0x1, TABLE_WHOLE_ROW = 0x2 };
struct TableDef {
    TableDef* next;
    uint32_t table_id;
    Log_ident owner;
    Log_ident name;
    TableColumn* columns;
    TableColumn** key;  // key columns in key order; null without a key
    uint32_t key_count;
    uint32_t column_count;
    uint32_t owner_index;
    uint32_t nullable_count;
    uint32_t flags;
    TableArticle* articles;
};

struct ProcDef {
    ProcDef* next;
    uint32_t proc_id;
    Log_ident name;
    uint32_t owner_index;
    uint32_t parm_count;
    Log_ident* parm_names;
    uint16_t* parm_types;
};

union an_expr_value {
    uint64_t integer;
    uint32_t date;
    uint8_t bytes[10];
    a_log_string* string;
};

// IDVAL_SKIM: the value is read and checked but not kept (its bytes are passed over).
enum : uint32_t { IDVAL_NULL = 0x1, IDVAL_IN_VARIABLE = 0x4, IDVAL_SKIM = 0x8 };
struct id_value {
    uint32_t column_number;
    TableDef* table;
    TableColumn* column;
    uint32_t flags;
    uint32_t image;
    int32_t variable_number;
    uint32_t bit_count;
    id_value* next;
    an_expr_value value;
};

struct a_log_cursor {
    TableDef* table;
    id_value* identity;
    id_value* values;
    id_value* verify;
    uint32_t image;
    uint32_t long_columns;
    // Rows read for a handler that takes no values: each is read and checked, none is kept.
    uint32_t skim;
};

// Positioning and pages.
int RL_Init(a_readlog_info* info);
int RL_Fini(a_readlog_info* info);
void RL_MoveToStart(a_readlog_info* info);
int RL_SetRedoPosition(a_readlog_info* info, uint64_t offset);
void RL_GetCurrentRedoPos(a_readlog_info* info, uint64_t* out);
void RL_GetRelevantOffset(a_readlog_info* info, uint64_t* out);
// Where the bytes of the log ended when a read met its end (the offset said as the end).
uint64_t RL_EndMet(a_readlog_info* info);
void RL_SetRelevantOffset(a_readlog_info* info, uint64_t offset);
uint64_t RL_GetLogEndPos(a_readlog_info* info);
uint64_t RL_GetSafeDestinationPos(a_readlog_info* info, uint64_t stop);
void RL_GetGeneration(a_readlog_info* info, uint16_t* out);
int RL_SetStartPosition(a_readlog_info* info, uint64_t* start);
int RL_EndOfRedo(a_readlog_info* info);
uint64_t RL_EndOfData(a_readlog_info* info);
// The date of the checkpoint where positioning stopped (999218880 when none).
uint32_t RL_StartDate(a_readlog_info* info);
// The live log moved away (code -102 or -103) as the reader asked for a page. Standing at the start
// of the page after a partly filled one, the reader goes back to where that page's bytes end, the
// next log's start; after a rename or truncation that page is read again once into page (1: read
// on), as it may have grown before the move. Otherwise it leaves with the code.
int RL_LiveLogMoved(a_readlog_info* info, int code, void* page);
// Forget a partly read last page, which may have grown since it was read.
void RL_ResetPageValid(a_readlog_info* info);
// 1 when pages were skipped as damaged since the flag was last cleared.
int RL_PagesSkipped(a_readlog_info* info);
void RL_ClearPagesSkipped(a_readlog_info* info);
// Long values may be staged as blobs of the scan's temporary store from now on (with the
// request's stage-long-values, once the store exists).
void RL_AllowStaging(a_readlog_info* info);
// The blobs staged for the operation in hand are destroyed (it has been handed on).
void RL_FiniCursor(a_readlog_info* info);
// Where a recovery probe at pos may start: pos, or the first data byte after a page head, a
// page trailer, or a page that failed its checks.
uint64_t RL_NextProbe(a_readlog_info* info, uint64_t pos);
// Table definitions added since the count was last cleared (the newest come first).
uint32_t RL_NewTables(a_readlog_info* info);
void RL_ClearNewTables(a_readlog_info* info);
// 1 when n more bytes remain in the log; else damage is reported (exit code 2).
int RL_CheckLength(a_readlog_info* info, uint64_t n);

// Reading.
// n bytes of the log into out (null: passed over).
int RL_Read(a_readlog_info* info, void* out, uint64_t n);
int RL_Skip(a_readlog_info* info, uint64_t n);
uint8_t RL_ReadChar(a_readlog_info* info);
uint16_t RL_ReadShort(a_readlog_info* info);
uint32_t RL_ReadLong(a_readlog_info* info);
uint64_t RL_ReadSignedBig(a_readlog_info* info);
uint32_t RL_ReadSysNum(a_readlog_info* info);
uint32_t RL_ReadShortOrLong(a_readlog_info* info);
uint32_t RL_ReadProcIDShortOrLong(a_readlog_info* info);
uint64_t RL_ReadTimestamp(a_readlog_info* info);
uint32_t RL_ReadDate(a_readlog_info* info);
int RL_ReadID(a_readlog_info* info, Log_ident* out);
int RL_ReadLString(a_readlog_info* info, a_log_string** out, id_value* value);
int RL_ReadBitString(a_readlog_info* info, a_log_string** out, id_value* value);
int RL_ReadExpr(a_readlog_info* info, uint32_t domain, an_expr_value* out, id_value* value);
// A packed decimal value as read (its length byte's count plus one bytes) in the decimal form:
// NUMERIC(P, S) of its column, or for a value without one (a procedure parameter, whose type
// carries no scale) the whole number of as many digits as the bytes hold. 0 when the bytes are
// no value of that precision and scale; out then holds the invalid value.
int RL_DecimalValue(const a_log_string* packed, const TableColumn* column, unsigned char* out);
int RL_ReadRow(a_readlog_info* info, a_log_cursor* cursor);
int RL_ReadIdentity(a_readlog_info* info, a_log_cursor* cursor, uint32_t whole_row);
int RL_ReadModCols(a_readlog_info* info, uint32_t wide, a_log_cursor* cursor);
int RL_ReadArticles(a_readlog_info* info, TableDef* table);
TableDef* RL_ReadTableDefinition(a_readlog_info* info, uint32_t table_id);
ProcDef* RL_ReadProcedureDefinition(a_readlog_info* info);
// The entry header: 1 with the operation, its table id and connection id; 0 when the reader has
// no position or the first byte cannot be read.
int RL_ProcessLogEntry(a_readlog_info* info, uint32_t* op);
// Row entries read in place for a handler that takes none of their values (the commit scan): a
// run of them in a page is passed over without their handlers. The operations read so.
enum : uint32_t { LOG_OP_INSERT = 1, LOG_OP_UPDATE = 2, LOG_OP_DELETE = 3 };
struct a_log_table;
struct a_row_skim {
    uint64_t ops;    // a mask of the operation codes the run may pass over (inserts, updates, deletes)
    uint64_t limit;  // an entry that starts here or later is left to the entry-by-entry reading
    // Kept for the run, which reads no page and sees no definition change: the last entry's table
    // and where the log's data ends. Cleared as a run starts.
    uint32_t table_id;
    TableDef* table;
    a_log_table* op_table;
    uint64_t data_end;
    uint32_t data_end_known;
};
struct a_row_entry {
    uint64_t start;
    uint32_t op;
    a_log_table* table;
};
// The entry at the read position when it is an insert, update or delete of run's operations, before its
// limit, on a connection and a defined table without articles, lying whole in the page in hand with
// every value plain (none staged, dropped, damaged or a bit string): read in place and checked as
// RL_ProcessLogEntry and the row readers would, the reader past it with its table and connection
// the entry's ones; 1 and the entry. 0, with nothing read, leaves the entry to those readers.
int RL_SkimRowEntry(a_readlog_info* info, a_row_skim* run, a_row_entry* out);
uint32_t RL_EntryTable(a_readlog_info* info);
void RL_SetEntryTable(a_readlog_info* info, uint32_t table);
uint64_t RL_EntryStart(a_readlog_info* info);

// Lookup and the user filter.
TableDef* RL_FindTable(a_readlog_info* info, uint32_t id, uint32_t must);
ProcDef* RL_FindProc(a_readlog_info* info, uint32_t id);
TableColumn* RL_ColDef(TableDef* table, uint32_t column);
a_log_cursor* RL_MakeCursor(a_readlog_info* info, TableDef* table);
void RL_FreeSomeTables(a_readlog_info* info, uint32_t n);
void RL_SetUserList(a_readlog_info* info, uint32_t include, a_name* list);
int RL_AddUser(a_readlog_info* info, const char* name);
void RL_DropUser(a_readlog_info* info);
int RL_UserSelected(a_readlog_info* info, uint16_t connection);
uint32_t find_user(a_readlog_info* info, const Log_ident* name);
const char* RL_UserName(a_readlog_info* info, uint32_t index);
