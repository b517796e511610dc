/*
 * Moves rows between the database and the caller through one open stream per connection, kept in
 * conn->rows. SQL_Open opens and describes a statement and binds a buffer to each column; then
 * SQL_Fetch fills the buffers for SQL_GetValue, or SQL_SetValue fills them for SQL_Insert. Short
 * columns travel whole as text, long ones in pieces: read from the cursor, or appended to a
 * database variable from which the insert takes them. SQL_Close or SQL_ReleaseRows ends the
 * stream.
 */
#include "dbtools/agent/agent_rows.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dbtools/agent/msg_format.h"
#include "frame/messages.h"

namespace {

constexpr unsigned kFirstDescribe = 20;
// First room for a text, not a limit on its length: SQL_Fetch enlarges the buffer when a row needs
// more.
constexpr unsigned kTextLimit = 200;

struct a_column {
    bool is_long = false;
    std::vector<char> buffer;  // u16 length, then the bytes
    int16_t ind = 0;
    std::string variable;  // insert mode, long columns: "V" + index
    unsigned short set_null = 0, append = 0;
};

}  // namespace

struct a_row_stream {
    sqlda* da = nullptr;
    // Sized once, in set_up_columns: the descriptor holds the addresses of the indicators inside,
    // so the vector may not be resized afterwards.
    std::vector<a_column> columns;
    sqlda* piece = nullptr;
    char piece_buffer[2 + kPieceSize] = {};
    int16_t piece_ind = 0;
    bool insert = false;
    unsigned short statement = 0;  // dropped with the stream: the cursor lives on it
};

namespace {

int no_memory(a_sql_connect* conn) {
    MessageByID(conn->info->errorrtn, kMsgAgentOpNoMemory);
    return kSqlNoMemory;
}

// Statements of one long column in insert mode; the error path has their text.
int prepare(a_sql_connect* conn, const std::string& text, unsigned short* stmt) {
    dbpp_prepare_describe_16(&conn->ca, nullptr, stmt, text.c_str(), nullptr, nullptr, 0);
    return sqlcode_okay_call(conn, text.c_str());
}

// Frees what a stream holds. drop tells whether the variables of long columns are dropped in the
// database as well; the prepared statements are dropped either way.
void release(a_sql_connect* conn, a_row_stream* rs, bool drop) {
    if (rs->statement != 0) dbpp_dropstmt(&conn->ca, nullptr, &rs->statement);
    for (a_column& c : rs->columns) {
        if (!c.variable.empty() && drop) SQL_ExecuteImmediate(conn, ("DROP VARIABLE " + c.variable).c_str());
        if (c.set_null != 0) dbpp_dropstmt(&conn->ca, nullptr, &c.set_null);
        if (c.append != 0) dbpp_dropstmt(&conn->ca, nullptr, &c.append);
    }
    free_sqlda(rs->piece);
    free_sqlda(rs->da);
    delete rs;
}

// Binds a column as text with two bytes for the length before the room: 200 makes a buffer of 202.
// assign may move the buffer, so the descriptor's pointer and length are set again each time.
void set_text(a_column& c, a_sqlvar& v, size_t room) {
    c.buffer.assign(room + 2, 0);
    v.sqltype = int16_t(ESQL_TYPE_VARCHAR | (v.sqltype & 1) | 1);
    v.sqllen = int16_t(c.buffer.size());
    v.sqldata = c.buffer.data();
    v.sqlind = &c.ind;
}

int describe(a_sql_connect* conn, a_row_stream* rs, unsigned short* stmt, unsigned options) {
    for (unsigned n = kFirstDescribe;;) {
        sqlda* da = alloc_sqlda(n);
        if (da == nullptr) return no_memory(conn);
        dbpp_describe(&conn->ca, nullptr, stmt, da, options);
        if (conn->ca.sqlcode < 0) {
            free_sqlda(da);
            return sqlcode_okay_call(conn, nullptr);
        }
        // sqld is the number of columns found, sqln the number there was room for. With 35 columns
        // the first round has room for 20 and the second for 35, which is kept.
        if (da->sqld <= da->sqln) {
            rs->da = da;
            return kSqlOk;
        }
        // More columns than room: once more with exactly as many.
        n = unsigned(da->sqld);
        free_sqlda(da);
    }
}

int set_up_columns(a_sql_connect* conn, a_row_stream* rs) {
    sqlda* da = rs->da;
    rs->columns.resize(size_t(da->sqld));
    for (int i = 0; i < da->sqld; ++i) {
        a_sqlvar& v = da->sqlvar[i];
        a_column& c = rs->columns[size_t(i)];
        int base = ESQL_TYPE_BASE(v.sqltype);
        if (base == ESQL_TYPE_LONGBINARY || base == ESQL_TYPE_LONGVARCHAR || base == ESQL_TYPE_LONGNVARCHAR) {
            c.is_long = true;
            if (rs->piece == nullptr) {
                rs->piece = alloc_sqlda(1);
                if (rs->piece == nullptr) return no_memory(conn);
                rs->piece->sqld = 1;
                a_sqlvar& p = rs->piece->sqlvar[0];
                p.sqltype =
                    int16_t((base == ESQL_TYPE_LONGBINARY ? ESQL_TYPE_BINARY : ESQL_TYPE_VARCHAR) | 1);
                p.sqllen = int16_t(sizeof rs->piece_buffer);
                p.sqldata = rs->piece_buffer;
                p.sqlind = &rs->piece_ind;
            }
            if (rs->insert) {
                // Column 3 gets the variable V3. The descriptor is given the variable's name, not
                // a value, so the put takes what the pieces have built up in the database.
                c.variable = "V" + std::to_string(i);
                int rc =
                    SQL_ExecuteImmediate(conn, ("CREATE VARIABLE " + c.variable + " LONG BINARY").c_str());
                if (rc == kSqlOk) rc = prepare(conn, "SET " + c.variable + " = NULL", &c.set_null);
                if (rc == kSqlOk)
                    rc = prepare(conn, "SET " + c.variable + " = " + c.variable + " || ? ", &c.append);
                if (rc != kSqlOk) return rc;
                c.buffer.assign(c.variable.begin(), c.variable.end());
                c.buffer.push_back(0);
                v.sqldata = c.buffer.data();
                v.sqllen = int16_t(c.buffer.size());
                c.ind = 0;
                v.sqlind = &c.ind;
                v.sqltype = ESQL_TYPE_VARIABLE;
            } else {
                // Fetched as a header only, for its null flag: the bytes are read in pieces.
                c.buffer.assign(sizeof(a_long_value_header), 0);
                v.sqltype = int16_t(base | 1);
                v.sqldata = c.buffer.data();
                v.sqlind = &c.ind;
            }
        } else {
            // The other types are exchanged as text. A length of 12 gets room for 12, one of 1000
            // starts with 200.
            unsigned long n = sqlda_string_length(da, i);
            set_text(c, v, n < kTextLimit ? n : kTextLimit);
        }
    }
    return kSqlOk;
}

a_column* column_of(a_sql_connect* conn, unsigned column) {
    a_row_stream* rs = conn->rows;
    if (rs == nullptr || column >= rs->columns.size()) return nullptr;
    return &rs->columns[column];
}

}  // namespace

// The stream is left on conn->rows only when every step succeeded; after a failure the caller sees
// 0 columns.
int SQL_Open(a_sql_connect* conn, const char* cursor, const char* statement, unsigned* columns,
             unsigned for_update, unsigned insert_mode) {
    *columns = 0;
    if (conn->rows != nullptr) SQL_Close(conn, cursor);
    unsigned short stmt = 0;
    // Long columns are described as long in both modes: read as text they would be cut.
    unsigned options = insert_mode ? DB_DESCRIBE_LONG : DB_DESCRIBE_OUTPUT | DB_DESCRIBE_LONG;
    dbpp_prepare_describe_16(&conn->ca, nullptr, &stmt, statement, nullptr, nullptr, options);
    int rc = sqlcode_okay_call(conn, statement);
    if (rc != kSqlOk) return rc;
    dbpp_declare(&conn->ca, cursor, nullptr, &stmt, for_update ? 0 : 1);
    rc = sqlcode_okay_call(conn, statement);
    if (rc == kSqlOk) {
        dbpp_open(&conn->ca, cursor, nullptr, 0, 0);
        rc = sqlcode_okay_call(conn, statement);
    }
    a_row_stream* rs = nullptr;
    if (rc == kSqlOk) {
        rs = new (std::nothrow) a_row_stream;
        if (rs == nullptr) rc = no_memory(conn);
    }
    if (rc == kSqlOk) {
        rs->insert = insert_mode != 0;
        // From here the stream owns the statement and release drops it; without a stream the error
        // path has to drop it itself.
        rs->statement = stmt;
        try {
            rc = describe(conn, rs, &stmt, options);
            if (rc == kSqlOk) rc = set_up_columns(conn, rs);
        } catch (const std::bad_alloc&) {
            rc = no_memory(conn);
        }
    }
    if (rc != kSqlOk) {
        dbpp_close(&conn->ca, cursor);
        if (rs != nullptr)
            release(conn, rs, true);
        else
            dbpp_dropstmt(&conn->ca, nullptr, &stmt);
        return rc;
    }
    conn->rows = rs;
    *columns = unsigned(rs->columns.size());
    return kSqlOk;
}

// Lets the stream go without closing the cursor or dropping the variables of long columns.
void SQL_ReleaseRows(a_sql_connect* conn) {
    if (conn->rows != nullptr) release(conn, conn->rows, false);
    conn->rows = nullptr;
}

int SQL_Close(a_sql_connect* conn, const char* cursor) {
    dbpp_close(&conn->ca, cursor);
    // The result of the close is taken first, because release makes further calls on the same ca.
    int rc = sqlcode_okay_call(conn, nullptr);
    if (conn->rows != nullptr) release(conn, conn->rows, true);
    conn->rows = nullptr;
    return rc;
}

int SQL_Fetch(a_sql_connect* conn, const char* cursor) {
    a_row_stream* rs = conn->rows;
    if (rs == nullptr) return kSqlFailed;
    dbpp_fetch(&conn->ca, cursor, DB_FETCH_RELATIVE, 1, rs->da, 1, 0);
    if (conn->ca.sqlcode == SQLE_NOTFOUND) return kSqlNoRows;
    if (conn->ca.sqlcode == SQLE_TRUNCATED) {
        // A text longer than its buffer: the buffer grows to what the indicator asks, and the row
        // is read again. Long columns are read in pieces and always arrive cut.
        bool grew = false;
        try {
            for (size_t i = 0; i < rs->columns.size(); ++i) {
                a_column& c = rs->columns[i];
                // Null and whole values are passed over. An indicator of 500 against a buffer of
                // 202 asks for room 498, which with the two length bytes makes 500.
                if (c.is_long || c.ind <= 0 || size_t(c.ind) <= c.buffer.size()) continue;
                set_text(c, rs->da->sqlvar[i], size_t(c.ind) - 2);
                grew = true;
            }
        } catch (const std::bad_alloc&) {
            return no_memory(conn);
        }
        if (!grew) return kSqlOk;
        // Relative 0 reads the same row again; 1 would skip to the next.
        dbpp_fetch(&conn->ca, cursor, DB_FETCH_RELATIVE, 0, rs->da, 1, 0);
        if (conn->ca.sqlcode == SQLE_TRUNCATED) {
            // A text still cut after the second read is an error; a cut long column is not.
            for (const a_column& c : rs->columns)
                if (!c.is_long && c.ind > 0 && size_t(c.ind) > c.buffer.size()) {
                    MessageByID(conn->info->errorrtn, kMsgAgentSqlError, int(conn->ca.sqlcode), "");
                    return kSqlFailed;
                }
            return kSqlOk;
        }
    }
    return sqlcode_okay_call(conn, nullptr);
}

int SQL_Insert(a_sql_connect* conn, const char* cursor) {
    a_row_stream* rs = conn->rows;
    if (rs == nullptr) return kSqlFailed;
    dbpp_put_into(&conn->ca, cursor, rs->da, nullptr);
    int rc = sqlcode_okay_call(conn, nullptr);
    // The variables go back to NULL even when the put failed, or the next row's pieces would be
    // appended to this row's. The first failure is the one returned.
    for (a_column& c : rs->columns) {
        if (c.set_null == 0) continue;
        dbpp_execute_into(&conn->ca, nullptr, &c.set_null, nullptr, nullptr);
        int r = sqlcode_okay_call(conn, nullptr);
        if (rc == kSqlOk) rc = r;
    }
    return rc;
}

// Gives a pointer into the column's buffer, not a copy: the next fetch overwrites it and closing
// frees it. For a long column the code returned sends the caller to SQL_GetPiece.
int SQL_GetValue(a_sql_connect* conn, unsigned column, a_value* value) {
    a_column* c = column_of(conn, column);
    if (c == nullptr) return kSqlFailed;
    if (c->is_long) return kSqlLongColumn;
    if (c->ind < 0) {
        *value = {1, 0, nullptr};
        return kSqlOk;
    }
    uint16_t n;
    memcpy(&n, c->buffer.data(), 2);
    if (n > c->buffer.size() - 2) n = uint16_t(c->buffer.size() - 2);
    *value = {0, n, c->buffer.data() + 2};
    return kSqlOk;
}

int SQL_SetValue(a_sql_connect* conn, unsigned column, const a_value* value) {
    a_column* c = column_of(conn, column);
    if (c == nullptr) return kSqlFailed;
    if (value->is_null) {
        c->ind = -1;
        return kSqlOk;
    }
    // The length travels in 16 bits: a longer value would arrive cut.
    if (value->length > kMaxValueLength) {
        MessageByID(conn->info->errorrtn, kMsgAgentValueTooLong, unsigned(value->length));
        return kSqlFailed;
    }
    a_sqlvar& v = conn->rows->da->sqlvar[column];
    try {
        // The buffer only grows: a value of 300 bytes after a room of 200 makes it 302, and a
        // shorter one later reuses it.
        if (c->buffer.size() < value->length + 2) set_text(*c, v, value->length);
    } catch (const std::bad_alloc&) {
        return no_memory(conn);
    }
    uint16_t n = uint16_t(value->length);
    memcpy(c->buffer.data(), &n, 2);
    // An empty value may come with a null pointer, which memcpy must not be given.
    if (n != 0) memcpy(c->buffer.data() + 2, value->data, n);
    c->ind = 0;
    return kSqlOk;
}

// Reads up to kPieceSize bytes of a long column of the current row; the caller moves the offset
// forward. It uses the cursor named by conn->name, so the stream must have been opened under that
// name.
int SQL_GetPiece(a_sql_connect* conn, unsigned column, unsigned offset, a_value* value) {
    a_row_stream* rs = conn->rows;
    a_column* c = column_of(conn, column);
    if (c == nullptr || rs->piece == nullptr) return kSqlFailed;
    if (c->ind < 0) return kSqlNoRows;
    rs->piece->sqlvar[0].sqllen = int16_t(sizeof rs->piece_buffer);
    dbpp_get_data(&conn->ca, conn->name.c_str(), uint16_t(column + 1), offset, rs->piece, 0);
    // No bytes at this offset: a negative indicator means a null, otherwise the empty piece marks
    // the end of the value.
    if (conn->ca.sqlcode == SQLE_NOTFOUND) {
        *value = {0, 0, rs->piece_buffer + 2};
        return rs->piece_ind < 0 ? kSqlNoRows : kSqlOk;
    }
    // A truncated read is usual while more of the value follows the piece, so it is not treated as
    // an error.
    if (conn->ca.sqlcode != SQLE_TRUNCATED) {
        int rc = sqlcode_okay_call(conn, nullptr);
        if (rc != kSqlOk) return rc;
    }
    if (rs->piece_ind < 0) return kSqlNoRows;
    uint16_t n;
    memcpy(&n, rs->piece_buffer, 2);
    if (n > kPieceSize) n = kPieceSize;
    *value = {0, n, rs->piece_buffer + 2};
    return kSqlOk;
}

// Adds one piece to the end of the column's variable in the database. The pieces must come in
// order and before SQL_Insert, which puts the row and then clears the variable.
int SQL_SetPiece(a_sql_connect* conn, unsigned column, const a_value* value) {
    a_column* c = column_of(conn, column);
    a_row_stream* rs = conn->rows;
    if (c == nullptr || c->append == 0 || rs->piece == nullptr) return kSqlFailed;
    if (value->length > kPieceSize) {
        MessageByID(conn->info->errorrtn, kMsgAgentValueTooLong, unsigned(value->length));
        return kSqlFailed;
    }
    uint16_t n = uint16_t(value->length);
    memcpy(rs->piece_buffer, &n, 2);
    if (n != 0) memcpy(rs->piece_buffer + 2, value->data, n);
    rs->piece_ind = 0;
    dbpp_execute_into(&conn->ca, nullptr, &c->append, rs->piece, nullptr);
    return sqlcode_okay_call(conn, nullptr);
}
