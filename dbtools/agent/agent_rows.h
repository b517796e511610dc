// Row streams: one named cursor per connection through which the agent reads rows column by
// column (columns as text, long columns in pieces of 2000 bytes) or inserts them (long columns
// collected piece by piece in one connection variable per column, "V" + index). One stream per
// connection at a time; used by the connection's thread.
#pragma once
#include <cstdint>

#include "dbtools/agent/agent_sql.h"

constexpr uint32_t kPieceSize = 2000;
// The longest value a stream stores: its length travels in 16 bits. Longer ones are refused, never cut.
constexpr uint32_t kMaxValueLength = 65535;

struct a_value {
    uint32_t is_null;  // 1: null
    uint32_t length;
    const char* data;
};

int SQL_Open(a_sql_connect* conn, const char* cursor, const char* statement, unsigned* columns,
             unsigned for_update, unsigned insert_mode);
int SQL_Close(a_sql_connect* conn, const char* cursor);
// Frees a stream left open (the connection is going).
void SQL_ReleaseRows(a_sql_connect* conn);
// 0, 4 at the end, 5 no memory, or an error result.
int SQL_Fetch(a_sql_connect* conn, const char* cursor);
int SQL_Insert(a_sql_connect* conn, const char* cursor);
// 0 with the fetched text (valid until the next fetch), 6 for a long column (value untouched).
int SQL_GetValue(a_sql_connect* conn, unsigned column, a_value* value);
// 0; 5 after message 6661; 1 after message 6677 for a value over 65535 bytes.
int SQL_SetValue(a_sql_connect* conn, unsigned column, const a_value* value);
// Up to 2000 bytes of a long column of the current row from offset: 0, 4 when the column is null
// or the offset is at its end, or an error result.
int SQL_GetPiece(a_sql_connect* conn, unsigned column, unsigned offset, a_value* value);
// Appends a piece (at most 2000 bytes; more is refused with 1 after message 6677).
int SQL_SetPiece(a_sql_connect* conn, unsigned column, const a_value* value);

enum : unsigned { kMsgAgentValueTooLong = 6677 };  // (u) the value's length
