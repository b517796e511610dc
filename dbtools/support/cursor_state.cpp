#include "dbtools/support/cursor_state.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dbtools/support/sql_text.h"
#include "dbtools/support/sqlhelpers.h"
#include "frame/connect.h"
#include "frame/frame.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "utils/config/conn_tables.h"
#include "utils/config/connect_string.h"
#include "utils/config/data_source.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/text/ut_str.h"
#include "utils/ut_exit.h"

const char* const CursorNames[CURSOR_COUNT] = {"TEMP",     "TABLELIST",  "TABLES",    "TABLEDATA",
                                               "DBSPACES", "PAGECOUNTS", "COLLATION", "COLLATIONMAPPINGS",
                                               "LONGDEFN", "COLUMNS",    "REMOTE"};

namespace {

constexpr int kFirstBuffer = 512;
constexpr int kMaxBuffer = 32767;
constexpr int kWideValue = 24576;
constexpr const char* kStatementName = "cursor";

// One cursor: its statement, its descriptor and the buffers this layer made for it.
struct a_cursor_slot {
    uint16_t statement = 0;
    sqlda* descriptor = nullptr;
    int32_t rows = 0;
    bool filled_by_runtime = false;  // buffers from fill_sqlda (wide fetches)
    std::vector<int16_t> indicators;
    std::vector<uint32_t> capacity;  // bytes allocated per column buffer
    bool outgrown = false;           // some buffer holds more than the first size
};

}  // namespace

struct a_cursor_state {
    char* connect = nullptr;
    a_message_callback errorrtn = nullptr;
    a_message_callback msgrtn = nullptr;
    _sqlca ca{};
    sqlda* onevar = nullptr;
    uint32_t block_fetch = 0;
    uint32_t echo = 0;
    uint32_t block_fetch_count = 0;
    a_cursor_slot cursors[CURSOR_COUNT];
    char charset[51] = {};
    bool runtime_started = false;
};

namespace {

a_cursor_state* state_of(_sqlca* area) {
    return reinterpret_cast<a_cursor_state*>(reinterpret_cast<char*>(area) - offsetof(a_cursor_state, ca));
}

void sqlmessage(a_cursor_state* s) {
    const std::string text = TextToOSCharset(s->charset, RuntimeErrorText(&s->ca));
    MessageByID(s->errorrtn, s->ca.sqlcode < 0 ? 5451u : 5452u, text.c_str());
}

[[noreturn]] void die(a_cursor_state* s) {
    sqlmessage(s);
    suicide(1);
}

void check(a_cursor_state* s) {
    if (s->ca.sqlcode < 0) die(s);
}

void echo(a_cursor_state* s, const char* sql) {
    if (!s->echo) return;
    std::string shown = SqlEchoText(sql);
    Message(s->msgrtn, "%1!s!", shown.c_str());
}

// Server messages of this connection go to this connection's owner only.
void server_message(_sqlca* area, unsigned char, int32_t, unsigned short length, const char* text) {
    a_cursor_state* s = state_of(area);
    if (!s->msgrtn || !text) return;
    std::string shown(text, length);
    char client[64] = {};
    if (db_get_property(area, DB_PROP_CLIENT_CHARSET, client, sizeof client))
        shown = TextToOSCharset(client, shown);
    Message(s->msgrtn, "%1!s!", shown.c_str());
}

void register_messages(a_cursor_state* s, bool on) {
    db_register_a_callback(&s->ca, DB_CALLBACK_MESSAGE,
                           on ? reinterpret_cast<a_db_callback>(server_message) : nullptr);
}

void free_slot(a_cursor_slot& slot) {
    sqlda* d = slot.descriptor;
    if (d) {
        if (slot.filled_by_runtime) {
            free_filled_sqlda(d);
        } else {
            for (int i = 0; i < d->sqld; ++i) DBFree(d->sqlvar[i].sqldata);
            free_sqlda(d);
        }
    }
    slot.descriptor = nullptr;
    slot.filled_by_runtime = false;
    slot.indicators.clear();
    slot.capacity.clear();
    slot.outgrown = false;
}

a_sqlvar* column_var(a_cursor_state* s, a_cursor_id id, unsigned int column) {
    sqlda* d = s->cursors[id].descriptor;
    if (!d || column >= static_cast<unsigned>(d->sqld)) return nullptr;
    return &d->sqlvar[column];
}

bool free_state(a_cursor_state* s) {
    for (auto& slot : s->cursors) free_slot(slot);
    if (s->onevar) free_filled_sqlda(s->onevar);
    if (s->connect) {
        explicit_bzero(s->connect, strlen(s->connect));
        delete[] s->connect;
    }
    delete s;
    return true;
}

// Runs a one-row query with text host values; the first column as text into out (size bytes).
// False on an SQL error (left in the area) or a null value (*is_null set).
bool query_text(a_cursor_state* s, const char* sql, std::initializer_list<const char*> args, char* out,
                size_t size, bool* is_null) {
    sqlda* in = args.size() ? alloc_sqlda(static_cast<unsigned>(args.size())) : nullptr;
    sqlda* res = alloc_sqlda(1);
    std::vector<char> buf(size + 2);
    int16_t ind = 0;
    if ((args.size() && !in) || !res) {
        if (in) free_sqlda(in);
        if (res) free_sqlda(res);
        s->ca.sqlcode = SQLE_NO_MEMORY;
        return false;
    }
    if (in) {
        int i = 0;
        for (const char* a : args) {
            a_sqlvar& v = in->sqlvar[i++];
            v.sqltype = ESQL_TYPE_STRING;
            v.sqllen = static_cast<int16_t>(strlen(a ? a : "") + 1);
            v.sqldata = const_cast<char*>(a ? a : "");
        }
        in->sqld = static_cast<int16_t>(args.size());
    }
    res->sqld = 1;
    res->sqlvar[0].sqltype = ESQL_TYPE_VARCHAR + 1;
    res->sqlvar[0].sqllen = static_cast<int16_t>(size + 2 > kMaxBuffer ? kMaxBuffer : size + 2);
    res->sqlvar[0].sqldata = buf.data();
    res->sqlvar[0].sqlind = &ind;
    echo(s, sql);
    dbpp_prepare_exec_drop(&s->ca, sql, in, res);
    if (in) free_sqlda(in);
    free_sqlda(res);
    *is_null = false;
    if (s->ca.sqlcode < 0) return false;
    if (s->ca.sqlcode == SQLE_NOTFOUND || ind < 0) {
        *is_null = true;
        out[0] = '\0';
        return true;
    }
    uint16_t n;
    memcpy(&n, buf.data(), 2);
    if (n >= size) n = static_cast<uint16_t>(size - 1);
    memcpy(out, buf.data() + 2, n);
    out[n] = '\0';
    return true;
}

}  // namespace

// ---- Life of a connection -------------------------------------------------------------------

a_cursor_state* InitCursorState(an_unload_db* parms, a_string_parms*, const char* connect,
                                unsigned int fini_on_fail, int* sqlcode_out, unsigned int flagger) {
    a_cursor_state* s = new (std::nothrow) a_cursor_state();
    if (!s) return nullptr;
    if (parms) {
        s->errorrtn = parms->error_callback;
        s->msgrtn = parms->message_callback;
        s->echo = parms->echo_sql ? 1 : 0;
    }
    if (!db_init(&s->ca)) {
        MessageByID(s->errorrtn, 6321);
        free_state(s);
        return nullptr;
    }
    s->runtime_started = true;
    db_interface_option(&s->ca, DB_OPTION_CLIENT_ID, dbtools_client_id.load());
    size_t n = connect ? strlen(connect) : 0;
    s->connect = new (std::nothrow) char[n + 1];
    if (!s->connect) {
        NoMemory(n + 1, s->errorrtn);
        db_fini(&s->ca);
        free_state(s);
        return nullptr;
    }
    memcpy(s->connect, connect ? connect : "", n + 1);
    if (tools_string_connect(&s->ca, s->connect, flagger)) {
        register_messages(s, true);
        if (s->ca.sqlcode < 0) {
            sqlmessage(s);
            FiniCursorState(s);
            return nullptr;
        }
        s->onevar = alloc_sqlda(1);
        if (s->onevar) {
            s->onevar->sqld = 1;
            s->onevar->sqlvar[0].sqltype = ESQL_TYPE_VARCHAR;
        }
        GetConnCharset(s, s->charset, sizeof s->charset);
        return s;
    }
    // Not connected: the character set named by the connect string translates the error text.
    a_string_parms parsed{};
    if (ParseEsqlRtStringParms(connect, &parsed) == PARSE_OK && parsed.values &&
        parsed.count > ESQLRT_Charset && parsed.values[ESQLRT_Charset])
        ut_strcpy(s->charset, sizeof s->charset, parsed.values[ESQLRT_Charset]);
    FreeStringParms(&parsed);
    if (sqlcode_out) *sqlcode_out = s->ca.sqlcode;
    if (fini_on_fail) {
        sqlmessage(s);
        db_fini(&s->ca);
        s->runtime_started = false;
        free_state(s);
        return nullptr;
    }
    return s;
}

a_cursor_state* InitCursorState(an_unload_db* parms, a_string_parms* parsed, const char* connect,
                                unsigned int flagger) {
    return InitCursorState(parms, parsed, connect, 1, nullptr, flagger);
}

unsigned int ChangeConnection(a_cursor_state* s, const char* connect, unsigned int flagger) {
    if (!tools_string_connect(&s->ca, connect, flagger)) {
        sqlmessage(s);
        return 0;
    }
    register_messages(s, true);
    if (s->charset[0]) ChangeCharset(s, s->charset, nullptr, 0);
    return 1;
}

void FiniCursorState(a_cursor_state* s) {
    if (!s) return;
    register_messages(s, false);
    ToolsStringDisconnect(&s->ca, s->connect);
    if (s->runtime_started) db_fini(&s->ca);
    free_state(s);
}

void FiniErrorCursorState(a_cursor_state* s, unsigned int report) {
    if (!s) return;
    if (report) sqlmessage(s);
    if (s->runtime_started) db_fini(&s->ca);
    free_state(s);
}

const char* GetDBConnectString(a_cursor_state* s) {
    return s->connect;
}
unsigned int DBStartDatabase(a_cursor_state* s, const char* parms) {
    return ToolsStartDatabase(&s->ca, parms);
}
unsigned int DBStopDatabase(a_cursor_state* s, const char* parms) {
    return ToolsStopDatabase(&s->ca, parms);
}
unsigned int DBStopEngine(a_cursor_state* s, const char* parms) {
    return ToolsStopEngine(&s->ca, parms);
}
int CancelDBRequest(a_cursor_state* s) {
    return db_cancel_request(&s->ca);
}
unsigned short SetNCharCharset(a_cursor_state* s, const char* charset) {
    return db_change_nchar_charset(&s->ca, charset);
}
void SetCursorQuiet(a_cursor_state* s) {
    register_messages(s, false);
}
void ResetCursorQuiet(a_cursor_state* s) {
    register_messages(s, true);
}
_sqlca* GetCursorSQLCA(a_cursor_state* s) {
    return &s->ca;
}

// ---- Cursors ----------------------------------------------------------------------------------

void OpenCursor(a_cursor_state* s, a_cursor_id id, const char* sql, unsigned int prepare_flag) {
    a_cursor_slot& slot = s->cursors[id];
    free_slot(slot);
    echo(s, sql);
    const unsigned int options =
        prepare_flag & ~OPEN_CURSOR_COUNT_ROWS ? DB_DESCRIBE_LONG : DB_DESCRIBE_OUTPUT;
    dbpp_prepare_describe_16(&s->ca, kStatementName, &slot.statement, sql, nullptr, nullptr, options);
    check(s);
    dbpp_declare(&s->ca, CursorNames[id], kStatementName, &slot.statement, 0);
    check(s);
    const unsigned int count = prepare_flag & OPEN_CURSOR_COUNT_ROWS ? unsigned{DB_OPEN_COUNT} : 0u;
    if (s->block_fetch)
        dbpp_open(&s->ca, CursorNames[id], nullptr, static_cast<unsigned short>(s->block_fetch_count),
                  DB_OPEN_BLOCK | count);
    else
        dbpp_open(&s->ca, CursorNames[id], nullptr, 0, count);
    check(s);
    const int32_t rows = s->ca.sqlerrd[SQLCA_ROW_COUNT];
    sqlda* probe = alloc_sqlda(0);
    if (!probe) {
        s->ca.sqlcode = SQLE_NO_MEMORY;
        die(s);
    }
    dbpp_describe(&s->ca, kStatementName, &slot.statement, probe, options);
    int n = probe->sqld;
    free_sqlda(probe);
    check(s);
    sqlda* d = alloc_sqlda(static_cast<unsigned>(n));
    if (!d) {
        s->ca.sqlcode = SQLE_NO_MEMORY;
        die(s);
    }
    dbpp_describe(&s->ca, kStatementName, &slot.statement, d, options);
    if (s->ca.sqlcode < 0) {
        free_sqlda(d);
        die(s);
    }
    sqlda* types = nullptr;
    if (id == CURSOR_TABLEDATA && n > 0) {
        types = alloc_sqlda(static_cast<unsigned>(n));
        if (!types) {
            free_sqlda(d);
            s->ca.sqlcode = SQLE_NO_MEMORY;
            die(s);
        }
        dbpp_describe(&s->ca, kStatementName, &slot.statement, types, options | DB_DESCRIBE_USER_TYPES);
        if (s->ca.sqlcode < 0) {
            free_sqlda(types);
            free_sqlda(d);
            die(s);
        }
    }
    slot.indicators.assign(static_cast<size_t>(n), 0);
    slot.capacity.assign(static_cast<size_t>(n), 0);
    bool failed = false;
    for (int i = 0; i < n && !failed; ++i) {
        a_sqlvar& v = d->sqlvar[i];
        const int base = ESQL_TYPE_BASE(v.sqltype);
        const int nullable = v.sqltype & 1;
        bool binary = base == ESQL_TYPE_BINARY || base == ESQL_TYPE_LONGBINARY;
        if (binary && types) {
            const a_sqlname& un = types->sqlvar[i].sqlname;
            std::string tname(un.data, un.length > 0 && un.length <= 30 ? static_cast<size_t>(un.length) : 0);
            if (ut_stricmp(tname.c_str(), "uniqueidentifier") == 0) binary = false;
        }
        // A uuid read as text takes its 36-character form.
        bool uuid_text = !binary && (base == ESQL_TYPE_BINARY || base == ESQL_TYPE_LONGBINARY);
        unsigned long text_length = uuid_text ? 36 : sqlda_string_length(d, i);
        unsigned long len =
            text_length + 2 > static_cast<unsigned long>(kFirstBuffer) ? kFirstBuffer : text_length + 2;
        v.sqltype = static_cast<int16_t>((binary ? ESQL_TYPE_BINARY : ESQL_TYPE_VARCHAR) | nullable);
        v.sqllen = static_cast<int16_t>(len);
        v.sqldata = DBAlloc(len);
        v.sqlind = &slot.indicators[static_cast<size_t>(i)];
        slot.capacity[static_cast<size_t>(i)] = static_cast<uint32_t>(len);
        if (!v.sqldata) failed = true;
    }
    if (types) free_sqlda(types);
    slot.descriptor = d;
    slot.rows = rows;
    if (failed) {
        for (int i = 0; i < n; ++i) {
            DBFree(d->sqlvar[i].sqldata);
            d->sqlvar[i].sqldata = nullptr;
        }
        MessageByID(s->errorrtn, 5408);
    }
}

unsigned int NextRow(a_cursor_state* s, a_cursor_id id) {
    a_cursor_slot& slot = s->cursors[id];
    sqlda* d = slot.descriptor;
    if (!slot.filled_by_runtime && d && slot.outgrown) {
        // A value that outgrew the first buffer took more only for its own row.
        slot.outgrown = false;
        for (int i = 0; i < d->sqld; ++i) {
            a_sqlvar& v = d->sqlvar[i];
            if (slot.capacity[static_cast<size_t>(i)] > static_cast<uint32_t>(kFirstBuffer)) {
                void* smaller = DBRealloc(v.sqldata, kFirstBuffer);
                if (smaller) v.sqldata = smaller;
                slot.capacity[static_cast<size_t>(i)] = kFirstBuffer;
                v.sqllen = kFirstBuffer;
            }
        }
    }
    dbpp_fetch(&s->ca, CursorNames[id], DB_FETCH_RELATIVE, 1, d, 0, 0);
    check(s);
    if (id != CURSOR_TABLEDATA && id != CURSOR_LONGDEFN && d && !slot.filled_by_runtime) {
        while (s->ca.sqlcode == SQLE_TRUNCATED) {
            bool grew = false;
            for (int i = 0; i < d->sqld; ++i) {
                a_sqlvar& v = d->sqlvar[i];
                int16_t ind = v.sqlind ? *v.sqlind : 0;
                if (ind <= 0 || v.sqllen == kMaxBuffer) continue;
                uint32_t want = ind == kMaxBuffer ? kMaxBuffer : static_cast<uint32_t>(ind) + 1;
                void* bigger = DBRealloc(v.sqldata, want);
                if (!bigger) {
                    NoMemory(want, s->errorrtn);
                    return 0;
                }
                v.sqldata = bigger;
                v.sqllen = ind;
                slot.capacity[static_cast<size_t>(i)] = want;
                slot.outgrown = true;
                grew = true;
            }
            if (!grew) break;
            dbpp_fetch(&s->ca, CursorNames[id], DB_FETCH_RELATIVE, 0, d, 0, 0);
            check(s);
        }
    }
    if (s->ca.sqlcode == SQLE_NOTFOUND) return 0;
    if (s->ca.sqlcode > 0 && s->ca.sqlcode != SQLE_TRUNCATED) sqlmessage(s);
    if (id != CURSOR_TABLEDATA && d && !slot.filled_by_runtime) {
        for (int i = 0; i < d->sqld; ++i) {
            a_sqlvar& v = d->sqlvar[i];
            if (ESQL_TYPE_BASE(v.sqltype) != ESQL_TYPE_VARCHAR || !v.sqldata) continue;
            if (v.sqlind && *v.sqlind < 0) continue;
            uint16_t n;
            memcpy(&n, v.sqldata, 2);
            uint32_t need = static_cast<uint32_t>(n) + 3;
            uint32_t& cap = slot.capacity[static_cast<size_t>(i)];
            if (need > cap) {
                void* bigger = DBRealloc(v.sqldata, need);
                if (!bigger) {
                    NoMemory(need, s->errorrtn);
                    return 0;
                }
                v.sqldata = bigger;
                cap = need;
                slot.outgrown = true;
                if (v.sqllen < kMaxBuffer) v.sqllen = static_cast<int16_t>(v.sqllen + 1);
            }
            static_cast<char*>(v.sqldata)[2 + n] = '\0';
        }
    }
    return 1;
}

namespace {

// The wide forms: text-like types as varying text, national ones as varying national text,
// every value at most 24576 bytes.
void map_wide_types(sqlda* d) {
    for (int i = 0; i < d->sqld; ++i) {
        a_sqlvar& v = d->sqlvar[i];
        switch (v.sqltype) {
            case 384:
            case 452:
            case 460:
                v.sqltype = 448;
                break;
            case 385:
            case 453:
            case 461:
                v.sqltype = 449;
                break;
            case 628:
            case 632:
                v.sqltype = 636;
                break;
            case 629:
            case 633:
                v.sqltype = 637;
                break;
            default:
                break;
        }
        if (v.sqllen > kWideValue) v.sqllen = kWideValue;
    }
}

// A descriptor of columns x rows variables, the described columns repeated per row, buffers from
// the runtime. Null when memory is short.
sqlda* build_wide(a_cursor_state* s, a_cursor_slot& slot, int columns, int rows, unsigned int options) {
    sqlda* d = alloc_sqlda(static_cast<unsigned>(columns * rows));
    if (!d) return nullptr;
    dbpp_describe(&s->ca, kStatementName, &slot.statement, d, options);
    if (s->ca.sqlcode < 0) {
        free_sqlda(d);
        die(s);
    }
    for (int r = 1; r < rows; ++r)
        for (int c = 0; c < columns; ++c) d->sqlvar[r * columns + c] = d->sqlvar[c];
    d->sqld = static_cast<int16_t>(columns * rows);
    map_wide_types(d);
    // Every variable gets an indicator: truncation and nulls are told through it.
    for (int i = 0; i < d->sqld; ++i) d->sqlvar[i].sqltype |= 1;
    if (!fill_sqlda(d)) {
        free_sqlda(d);
        return nullptr;
    }
    return d;
}

}  // namespace

int WideFetch(a_cursor_state* s, a_cursor_id id, unsigned int rebuild, int rows) {
    a_cursor_slot& slot = s->cursors[id];
    if (rows < 1) rows = 1;
    if (rebuild) {
        int columns = slot.descriptor ? slot.descriptor->sqld : 0;
        if (slot.filled_by_runtime && slot.descriptor) columns = static_cast<int>(NBFields(s, id));
        if (columns <= 0) return 0;
        sqlda* d = build_wide(s, slot, columns, rows, DB_DESCRIBE_OUTPUT);
        if (!d) {
            NoMemory(static_cast<unsigned long>(columns) * static_cast<unsigned long>(rows) * SQLDA_VAR_SIZE,
                     s->errorrtn);
            return 0;
        }
        free_slot(slot);
        slot.descriptor = d;
        slot.filled_by_runtime = true;
    }
    dbpp_fetch_array(&s->ca, CursorNames[id], DB_FETCH_RELATIVE, 1, slot.descriptor,
                     static_cast<unsigned short>(rows), 0);
    check(s);
    if (s->ca.sqlcode == 0) return s->ca.sqlerrd[SQLCA_ROW_COUNT];
    if (s->ca.sqlcode == SQLE_TRUNCATED) return -s->ca.sqlerrd[SQLCA_ROW_COUNT];
    return 0;
}

unsigned int Refetch(a_cursor_state* s, a_cursor_id id, int offset) {
    dbpp_fetch(&s->ca, CursorNames[id], DB_FETCH_RELATIVE, offset, nullptr, 0, 0);
    return s->ca.sqlcode == 0 || s->ca.sqlcode == SQLE_NOTFOUND ? 1 : 0;
}

static unsigned int get_piece(a_cursor_state* s, a_cursor_id id, unsigned int column, unsigned int offset,
                              void* buffer, int length, bool keep_type) {
    a_sqlvar* col = column_var(s, id, column - 1);
    if (!col || !s->onevar) return 0;
    a_sqlvar& v = s->onevar->sqlvar[0];
    int16_t ind = 0;
    if (!keep_type) v.sqltype = static_cast<int16_t>(ESQL_TYPE_BASE(col->sqltype) | 1);
    v.sqllen = static_cast<int16_t>(length > kMaxBuffer ? kMaxBuffer : length);
    v.sqldata = buffer;
    v.sqlind = &ind;
    dbpp_get_data(&s->ca, CursorNames[id], static_cast<unsigned short>(column), offset, s->onevar, 0);
    v.sqldata = nullptr;
    v.sqlind = nullptr;
    if (s->ca.sqlcode == SQLE_NOTFOUND) return 0;
    check(s);
    return 1;
}

unsigned int GetData(a_cursor_state* s, a_cursor_id id, unsigned int column, unsigned int offset,
                     void* buffer, int length) {
    return get_piece(s, id, column, offset, buffer, length, false);
}

unsigned int GetBinData(a_cursor_state* s, a_cursor_id id, unsigned int column, unsigned int offset,
                        void* buffer, int length) {
    return get_piece(s, id, column, offset, buffer, length, true);
}

void CloseCursor(a_cursor_state* s, a_cursor_id id) {
    a_cursor_slot& slot = s->cursors[id];
    dbpp_close(&s->ca, CursorNames[id]);
    dbpp_dropstmt(&s->ca, kStatementName, &slot.statement);
    free_slot(slot);
}

unsigned int NBFields(a_cursor_state* s, a_cursor_id id) {
    sqlda* d = s->cursors[id].descriptor;
    return d ? static_cast<unsigned>(d->sqld) : 0;
}

int NBRows(a_cursor_state* s, a_cursor_id id) {
    return s->cursors[id].rows;
}

unsigned int RowSize(a_cursor_state* s, a_cursor_id id, unsigned int use_current) {
    a_cursor_slot& slot = s->cursors[id];
    unsigned int total = 0;
    if (use_current) {
        if (!slot.descriptor) return 0;
        for (int i = 0; i < slot.descriptor->sqld; ++i)
            total += static_cast<uint16_t>(slot.descriptor->sqlvar[i].sqllen);
        return total;
    }
    sqlda* probe = alloc_sqlda(0);
    if (!probe) return 0;
    dbpp_describe(&s->ca, kStatementName, &slot.statement, probe, DB_DESCRIBE_OUTPUT);
    int n = probe->sqld;
    free_sqlda(probe);
    if (n <= 0) return 0;
    sqlda* d = alloc_sqlda(static_cast<unsigned>(n));
    if (!d) return 0;
    dbpp_describe(&s->ca, kStatementName, &slot.statement, d, DB_DESCRIBE_OUTPUT);
    for (int i = 0; i < d->sqld; ++i) total += static_cast<uint16_t>(d->sqlvar[i].sqllen);
    free_sqlda(d);
    return total;
}

bool IsNullField(a_cursor_state* s, a_cursor_id id, unsigned int column) {
    a_sqlvar* v = column_var(s, id, column);
    return v && v->sqlind && *v->sqlind < 0;
}
bool IsTruncField(a_cursor_state* s, a_cursor_id id, unsigned int column) {
    a_sqlvar* v = column_var(s, id, column);
    return v && v->sqlind && *v->sqlind > 0;
}
bool IsBinField(a_cursor_state* s, a_cursor_id id, unsigned int column) {
    a_sqlvar* v = column_var(s, id, column);
    return v && ESQL_TYPE_BASE(v->sqltype) == ESQL_TYPE_BINARY;
}
void* VCField(a_cursor_state* s, a_cursor_id id, unsigned int column) {
    a_sqlvar* v = column_var(s, id, column);
    return v ? v->sqldata : nullptr;
}
void* BinField(a_cursor_state* s, a_cursor_id id, unsigned int column) {
    return VCField(s, id, column);
}
char* Field(a_cursor_state* s, a_cursor_id id, unsigned int column) {
    char* p = static_cast<char*>(VCField(s, id, column));
    return p ? p + 2 : nullptr;
}
char* NullField(a_cursor_state* s, a_cursor_id id, unsigned int column) {
    return IsNullField(s, id, column) ? nullptr : Field(s, id, column);
}
sqlda* CursorDescriptor(a_cursor_state* s, a_cursor_id id) {
    return s->cursors[id].descriptor;
}

unsigned int WidePut(a_cursor_state* dst, a_cursor_state* src, a_cursor_id id, unsigned int rebuild,
                     int columns, int rows, int count) {
    if (count == 0) return 1;
    a_cursor_slot& from = src->cursors[id];
    sqlda* d = from.descriptor;
    if (!d) return 0;
    if (count >= 1) {
        if (rebuild) map_wide_types(d);
        if (count > rows) count = rows;
        int16_t used = d->sqld;
        d->sqld = static_cast<int16_t>(columns * count);
        dbpp_put_array(&dst->ca, CursorNames[id], d, static_cast<unsigned short>(count));
        d->sqld = used;
        check(dst);
        return 1;
    }
    // One row whose long values travel piece by piece through connection variables.
    struct Saved {
        int column;
        a_sqlvar var;
        char name[40];
    };
    std::vector<Saved> saved;
    // The descriptor points at each variable's name here: the names must not move as more come.
    saved.reserve(size_t(columns > 0 ? columns : 0));
    std::vector<char> piece(kWideValue + 2);
    for (int i = 0; i < columns && i < d->sqld; ++i) {
        a_sqlvar& v = d->sqlvar[i];
        if (!v.sqlind || *v.sqlind <= 0) continue;
        const int base = ESQL_TYPE_BASE(v.sqltype);
        const char* letter = base <= 459 ? "V" : base < 628 ? "B" : "N";
        const char* type = base <= 459 ? "LONG VARCHAR" : base < 628 ? "LONG BINARY" : "LONG NVARCHAR";
        Saved sv{i, v, {}};
        snprintf(sv.name, sizeof sv.name, "%s__%d", letter, i);
        char sql[96];
        snprintf(sql, sizeof sql, "CREATE VARIABLE %s %s", sv.name, type);
        echo(dst, sql);
        dbpp_execute_imm(&dst->ca, sql, 0);
        check(dst);
        saved.push_back(sv);
        snprintf(sql, sizeof sql, "SET %s = %s || :?", sv.name, sv.name);
        unsigned short stmt = 0;
        echo(dst, sql);
        dbpp_prepare_describe_16(&dst->ca, kStatementName, &stmt, sql, nullptr, nullptr, 0);
        check(dst);
        sqlda* in = dst->onevar;
        for (unsigned int offset = 0;;) {
            if (!GetData(src, CURSOR_TABLEDATA, static_cast<unsigned>(i + 1), offset, piece.data(),
                         static_cast<int>(piece.size())))
                break;
            uint16_t n;
            memcpy(&n, piece.data(), 2);
            if (n == 0) break;
            a_sqlvar& h = in->sqlvar[0];
            h.sqltype = static_cast<int16_t>(base == ESQL_TYPE_BINARY ? ESQL_TYPE_BINARY : ESQL_TYPE_VARCHAR);
            h.sqllen = static_cast<int16_t>(n + 2);
            h.sqldata = piece.data();
            h.sqlind = nullptr;
            dbpp_execute_into(&dst->ca, kStatementName, &stmt, in, nullptr);
            h.sqldata = nullptr;
            check(dst);
            offset += n;
        }
        dbpp_dropstmt(&dst->ca, kStatementName, &stmt);
        check(dst);
        v.sqltype = ESQL_TYPE_VARIABLE;
        v.sqldata = saved.back().name;
        v.sqlind = nullptr;
    }
    int16_t used = d->sqld;
    d->sqld = static_cast<int16_t>(columns);
    dbpp_put_into(&dst->ca, CursorNames[id], d, nullptr);
    d->sqld = used;
    const int32_t put_code = dst->ca.sqlcode;
    for (Saved& sv : saved) d->sqlvar[sv.column] = sv.var;
    if (put_code < 0) die(dst);
    for (Saved& sv : saved) {
        char sql[64];
        snprintf(sql, sizeof sql, "DROP VARIABLE %s", sv.name);
        echo(dst, sql);
        dbpp_execute_imm(&dst->ca, sql, 0);
        check(dst);
    }
    return 1;
}

// ---- Statements ----------------------------------------------------------------------------

unsigned int ExecImmediateNoSuicide(a_cursor_state* s, const char* sql, unsigned int report) {
    echo(s, sql);
    dbpp_execute_imm(&s->ca, sql, 0);
    const int32_t c = s->ca.sqlcode;
    if (c == 0) return 1;
    if (c == SQLE_NOTFOUND || c == SQLE_NOTHING_TO_DO) return 0;
    if (report) sqlmessage(s);
    return 0;
}

unsigned int ExecImmediate(a_cursor_state* s, const char* sql) {
    echo(s, sql);
    dbpp_execute_imm(&s->ca, sql, 0);
    const int32_t c = s->ca.sqlcode;
    if (c == 0) return 1;
    if (c < 0) die(s);
    if (c != SQLE_NOTFOUND && c != SQLE_NOTHING_TO_DO) sqlmessage(s);
    return 0;
}

unsigned int DisplayIfSQLError(a_cursor_state* s, unsigned int clear) {
    if (s->ca.sqlcode >= 0) return 0;
    sqlmessage(s);
    if (clear) s->ca.sqlcode = 0;
    return 1;
}

void DoCommit(a_cursor_state* s) {
    echo(s, "COMMIT");
    dbpp_commit(&s->ca, 0);
    check(s);
}

unsigned int SetCursorIsolationLevel(a_cursor_state* s, unsigned short level) {
    char text[8];
    snprintf(text, sizeof text, "%u", static_cast<unsigned>(level));
    return setOption(&s->ca, nullptr, "isolation_level", text, 1);
}

unsigned int setOption(a_cursor_state* s, const char* user, const char* name, const char* value,
                       unsigned int temporary) {
    return setOption(&s->ca, user, name, value, temporary);
}

unsigned int SetDataWhereClause(_sqlca* ca, const char* clause) {
    sqlda* in = alloc_sqlda(1);
    if (!in) {
        ca->sqlcode = SQLE_NO_MEMORY;
        return 0;
    }
    in->sqld = 1;
    in->sqlvar[0].sqltype = ESQL_TYPE_STRING;
    size_t n = clause ? strlen(clause) : 0;
    if (n > 32766) {
        free_sqlda(in);
        ca->sqlcode = SQLE_INVALID_OPTION_VALUE;
        return 0;
    }
    in->sqlvar[0].sqllen = static_cast<int16_t>(n + 1);
    in->sqlvar[0].sqldata = const_cast<char*>(clause ? clause : "");
    dbpp_prepare_exec_drop(ca, "SET @kx_extract_where_clause = :value", in, nullptr);
    free_sqlda(in);
    return ca->sqlcode == 0 ? 1 : 0;
}

void ReportPermissionError(a_cursor_state* s) {
    unsigned short stmt = 0;
    const char* sql = "SELECT user_name from SYS.SYSUSERPERM";
    echo(s, sql);
    dbpp_prepare_describe_16(&s->ca, kStatementName, &stmt, sql, nullptr, nullptr, DB_DESCRIBE_OUTPUT);
    if (s->ca.sqlcode < 0) {
        sqlmessage(s);
        return;
    }
    dbpp_declare(&s->ca, CursorNames[CURSOR_TEMP], kStatementName, &stmt, 0);
    if (s->ca.sqlcode < 0)
        sqlmessage(s);
    else {
        dbpp_open(&s->ca, CursorNames[CURSOR_TEMP], nullptr, 0, 0);
        if (s->ca.sqlcode < 0) sqlmessage(s);
        dbpp_close(&s->ca, CursorNames[CURSOR_TEMP]);
    }
    dbpp_dropstmt(&s->ca, kStatementName, &stmt);
    if (s->ca.sqlcode < 0) sqlmessage(s);
}

unsigned int TableHasNCharColumns(a_cursor_state* s, const char* owner, const char* table) {
    char out[16];
    bool is_null = false;
    const char* sql =
        "SELECT count(*) FROM SYS.SYSUSERPERM up, SYS.SYSTABLE t, SYS.SYSCOLUMN c, SYS.SYSDOMAIN d "
        "WHERE up.user_name = :owner AND t.creator = up.user_id AND t.table_name = :tab "
        "AND c.table_id = t.table_id AND d.domain_id = c.domain_id "
        "AND d.domain_name IN ('nchar', 'nvarchar', 'long nvarchar')";
    if (!query_text(s, sql, {owner, table}, out, sizeof out, &is_null)) {
        sqlmessage(s);
        return 0;
    }
    return !is_null && strcmp(out, "0") != 0 ? 1 : 0;
}

void GetTableCharset(a_cursor_state* s, char* out, unsigned long size, const char* owner, const char* table,
                     const char* authority) {
    if (!size) return;
    if (TableHasNCharColumns(s, owner, table)) {
        ut_strcpy(out, size, "UTF-8");
        return;
    }
    bool is_null = false;
    bool ok = authority ? query_text(s, "SELECT db_extended_property( 'Charset', :authority ) ", {authority},
                                     out, size, &is_null)
                        : query_text(s, "SELECT db_property( 'Charset' ) ", {}, out, size, &is_null);
    if (!ok) die(s);
}

char* CharSetConvert(a_cursor_state* s, const char* text, int length, const char* dest_charset,
                     const char* source_charset) {
    if (length < 0 || length > kMaxBuffer - 2) {
        s->ca.sqlcode = SQLE_OVERFLOW_ERROR;
        sqlmessage(s);
        return nullptr;
    }
    const char* sql = "SELECT CSCONVERT( :src, :destcs, :srccs )";
    unsigned short stmt = 0;
    echo(s, sql);
    dbpp_prepare_describe_16(&s->ca, kStatementName, &stmt, sql, nullptr, nullptr, DB_DESCRIBE_OUTPUT);
    check(s);
    std::vector<char> src(static_cast<size_t>(length) + 2);
    uint16_t n = static_cast<uint16_t>(length);
    memcpy(src.data(), &n, 2);
    memcpy(src.data() + 2, text, static_cast<size_t>(length));
    const size_t result_size = static_cast<size_t>(length) * 3 + 2;
    std::vector<char> res(result_size);
    sqlda* in = alloc_sqlda(3);
    sqlda* out = alloc_sqlda(1);
    char* converted = nullptr;
    int16_t ind = 0;
    if (in && out) {
        in->sqld = 3;
        in->sqlvar[0] = {ESQL_TYPE_BINARY, static_cast<int16_t>(length + 2), src.data(), nullptr, {}};
        in->sqlvar[1] = {ESQL_TYPE_STRING,
                         static_cast<int16_t>(strlen(dest_charset) + 1),
                         const_cast<char*>(dest_charset),
                         nullptr,
                         {}};
        in->sqlvar[2] = {ESQL_TYPE_STRING,
                         static_cast<int16_t>(strlen(source_charset) + 1),
                         const_cast<char*>(source_charset),
                         nullptr,
                         {}};
        out->sqld = 1;
        out->sqlvar[0] = {ESQL_TYPE_BINARY + 1,
                          static_cast<int16_t>(result_size > kMaxBuffer ? kMaxBuffer : result_size),
                          res.data(),
                          &ind,
                          {}};
        dbpp_execute_into(&s->ca, kStatementName, &stmt, in, out);
        if (s->ca.sqlcode == 0 && ind >= 0) {
            uint16_t m;
            memcpy(&m, res.data(), 2);
            converted = static_cast<char*>(DBAlloc(static_cast<size_t>(m) + 1));
            if (converted) {
                memcpy(converted, res.data() + 2, m);
                converted[m] = '\0';
            } else {
                NoMemory(static_cast<unsigned long>(m) + 1, s->errorrtn);
            }
        } else {
            // A text the server could not convert is reported, never passed on unconverted.
            if (s->ca.sqlcode == 0) s->ca.sqlcode = SQLE_CONVERSION_ERROR;
            sqlmessage(s);
        }
    } else {
        NoMemory(SQLDA_HEADER_SIZE + 3 * SQLDA_VAR_SIZE, s->errorrtn);
    }
    if (in) free_sqlda(in);
    if (out) free_sqlda(out);
    const int32_t code = s->ca.sqlcode;
    dbpp_dropstmt(&s->ca, kStatementName, &stmt);
    if (code) s->ca.sqlcode = code;
    return converted;
}

unsigned int GetDBInfo(a_cursor_state* s, a_sysinfo* info) {
    memset(info, 0, sizeof *info);
    struct {
        const char* name;
        char value[64];
        bool is_null;
    } props[] = {{"PageSize", {}, false},
                 {"Encryption", {}, false},
                 {"BlankPadding", {}, false},
                 {"CaseSensitive", {}, false},
                 {"Collation", {}, false}};
    for (auto& p : props)
        if (!query_text(s, "SELECT db_property( :property ) ", {p.name}, p.value, sizeof p.value, &p.is_null))
            die(s);
    info->page_size = static_cast<uint16_t>(strtoul(props[0].value, nullptr, 10));
    info->flags = SYSINFO_VALID;
    auto on = [](const char* v) { return ut_stricmp(v, "OFF") != 0; };
    if (!props[1].is_null && strcmp(props[1].value, "None") != 0) info->flags |= SYSINFO_ENCRYPTED;
    if (!props[2].is_null && on(props[2].value)) info->flags |= SYSINFO_BLANK_PADDING;
    if (!props[3].is_null && on(props[3].value)) info->flags |= SYSINFO_CASE_SENSITIVE;
    if (props[4].is_null || ut_stricmp(props[4].value, "internal") == 0) return 1;
    if (strlen(props[4].value) >= sizeof info->collation) return 0;
    ut_strcpy(info->collation, sizeof info->collation, props[4].value);
    return 1;
}

char* GetDBProperty(a_cursor_state* s, a_property_id kind, const char* name, const CharsetInfo* charset,
                    const char* ext_parm) {
    const char* sql;
    switch (kind) {
        case PROPERTY_SERVER:
            sql = "SELECT property( :property ) ";
            break;
        case PROPERTY_DB:
            sql = "SELECT db_property( :property ) ";
            break;
        case PROPERTY_DB_EXTENDED:
            sql = "SELECT db_extended_property( :property, :ext_parm ) ";
            break;
        case PROPERTY_CONNECTION:
            sql = "SELECT connection_property( :property ) ";
            break;
        default:
            return nullptr;
    }
    char old[51] = {};
    bool switched = false;
    if (charset) {
        const char* label = CharsetInfo::safe_label(charset, CSLABEL_IANA);
        switched = label && ChangeCharset(s, label, old, sizeof old);
    }
    char* value = static_cast<char*>(DBAlloc(4096));
    bool is_null = false;
    bool ok = value && (kind == PROPERTY_DB_EXTENDED
                            ? query_text(s, sql, {name, ext_parm ? ext_parm : ""}, value, 4096, &is_null)
                            : query_text(s, sql, {name}, value, 4096, &is_null));
    const int32_t code = s->ca.sqlcode;
    // Said before the set is switched back: that statement's success clears the engine's text.
    if (value && !ok) sqlmessage(s);
    if (switched) ChangeCharset(s, old, nullptr, 0);
    s->ca.sqlcode = code;
    if (!value) {
        NoMemory(4096, s->errorrtn);
        return nullptr;
    }
    if (!ok) {
        DBFree(value);
        suicide(1);
    }
    if (is_null) {
        DBFree(value);
        return nullptr;
    }
    return value;
}

static unsigned int property_into(a_cursor_state* s, const char* sql, char* out, unsigned long size) {
    char value[256];
    bool is_null = false;
    if (!query_text(s, sql, {"charset"}, value, sizeof value, &is_null) || is_null) return 0;
    if (strlen(value) >= size) return 0;
    ut_strcpy(out, size, value);
    return 1;
}

unsigned int GetConnCharset(a_cursor_state* s, char* out, unsigned long size) {
    return property_into(s, "SELECT connection_property( :property ) ", out, size);
}

unsigned int GetDBCharset(a_cursor_state* s, char* out, unsigned long size) {
    return property_into(s, "SELECT db_property( :property ) ", out, size);
}

unsigned int ChangeCharset(a_cursor_state* s, const char* charset, char* old, unsigned long old_size) {
    if (old && old_size) {
        old[0] = '\0';
        GetConnCharset(s, old, old_size);
    }
    if (!db_change_char_charset(&s->ca, charset)) return 0;
    GetConnCharset(s, s->charset, sizeof s->charset);
    return 1;
}

std::string GetFormattedSQLError(a_cursor_state* s) {
    return RuntimeErrorText(&s->ca);
}

int GetSQLState(a_cursor_state* s) {
    return s->ca.sqlcode;
}
