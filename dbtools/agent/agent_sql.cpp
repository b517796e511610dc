/*
 * Runs the agent's side of its database connections: opening and closing them, executing
 * statements, turning SQLCODEs into the agent's result codes and reading the database options that
 * steer the agent. SQL_Init makes one a_sql_info that the connections share; opening the main
 * connection fills it through get_options, and the accessors at the end read it back. Statements
 * end in sqlcode_okay_call, which reports a failure, rolls back after a lock conflict and records
 * the error over a second connection. SQL_Init comes first, then the main connection, and SQL_Fini
 * last, since a connection holds a bare pointer to the shared info.
 */
#include "dbtools/agent/agent_sql.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "dbtools/agent/agent_rows.h"
#include "dbtools/agent/msg_format.h"
#include "dbtools/log/redo_pos.h"
#include "dbtools/support/load_collation.h"
#include "frame/connect.h"
#include "frame/frame.h"
#include "frame/messages.h"
#include "frame/server_messages.h"
#include "frame/std_messages.h"
#include "utils/codec/hex.h"
#include "utils/config/connect_string.h"
#include "utils/config/data_source.h"
#include "utils/etc/collation.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/os/paths.h"
#include "utils/text/ut_str.h"

namespace {

constexpr int kSqlAlreadyDone = -288;  // passed over wherever it appears

// Changes ASCII letters alone, whatever the locale: 'a' (97) becomes 'A' (65), while bytes above
// 127 stay as they are.
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 32) : c;
}

// A text shorter than the prefix ends the loop in time, because its terminating zero differs from
// the prefix character at that place.
bool starts_with_nocase(const char* text, const char* prefix) {
    for (; *prefix; ++text, ++prefix)
        if (upper(*text) != upper(*prefix)) return false;
    return true;
}

// The sizes are compared first, so that one index is valid in both strings.
bool equal_nocase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// Tabs and line ends stay. A value made of nothing but blanks becomes empty, which read_options
// treats like an unset option.
void trim_trailing_blanks(std::string* s) {
    while (!s->empty() && s->back() == ' ') s->pop_back();
}

std::string error_text(const a_sql_connect* conn) {
    return RuntimeErrorText(&conn->ca);
}

// Takes code and text from conn->ca, so it has to run before another request on the same
// connection overwrites them.
void report_sql_error(a_sql_connect* conn) {
    MessageByID(conn->info->errorrtn, kMsgAgentSqlError, int(conn->ca.sqlcode), error_text(conn).c_str());
}

// Zeroes the bytes before clear(), which by itself just resets the length and leaves the text in
// memory. explicit_bzero is used because an ordinary memset before a release may be optimised
// away.
void wipe(std::string* s) {
    if (!s->empty()) explicit_bzero(&(*s)[0], s->size());
    s->clear();
}

// A one-variable descriptor over a text buffer.
struct TextVar {
    // Null when the descriptor could not be allocated; get_option tests this before it uses the
    // variable.
    sqlda* da = nullptr;
    // Null indicator, filled by the request: below 0 means NULL, and value() then gives an empty
    // text.
    int16_t ind = 0;
    std::vector<char> buf;
    // The two extra bytes hold the length in front of a VARCHAR's data, so a size of 1024 makes a
    // buffer of 1026. The descriptor points into this object's own buf and ind; a copied TextVar
    // would still point at the first one and free the same descriptor twice.
    explicit TextVar(size_t size) : buf(size + 2, 0) {
        da = alloc_sqlda(1);
        if (da == nullptr) return;
        da->sqld = 1;
        // The added 1 marks the type as one that has a null indicator.
        da->sqlvar[0].sqltype = ESQL_TYPE_VARCHAR + 1;
        da->sqlvar[0].sqllen = int16_t(buf.size());
        da->sqlvar[0].sqldata = buf.data();
        da->sqlvar[0].sqlind = &ind;
    }
    ~TextVar() { free_sqlda(da); }
    std::string value() const {
        if (ind < 0) return {};
        uint16_t n;
        // Copied rather than read through a cast pointer, as a char buffer promises no alignment
        // for a 16-bit number.
        memcpy(&n, buf.data(), 2);
        // The length is cut to the room behind the two length bytes, so the string is never built
        // from memory past the buffer.
        if (n > buf.size() - 2) n = uint16_t(buf.size() - 2);
        return std::string(buf.data() + 2, n);
    }
};

// A database option's value; false when it is unset (or the server knows no such option).
bool get_option(a_sql_connect* conn, const char* option, std::string* value, int* rc) {
    *rc = kSqlOk;
    value->clear();
    TextVar v(1024);
    if (v.da == nullptr) {
        *rc = kSqlNoMemory;
        return false;
    }
    dbpp_getoption(&conn->ca, option, v.da);
    int32_t code = conn->ca.sqlcode;
    // Here *rc stays kSqlOk, which lets callers tell an unset option (false and 0) from a failed
    // request (false and nonzero).
    if (code == SQLE_NOTFOUND || code == SQLE_INVALID_OPTION) return false;
    // SQLCODE -288 comes this way too, but sqlcode_okay_call turns it into kSqlOk, so the option
    // then looks unset.
    if (code < 0) {
        *rc = sqlcode_okay_call(conn, nullptr);
        return false;
    }
    *value = v.value();
    trim_trailing_blanks(value);
    return true;
}

// Whatever is not "ON" in some mix of cases counts as off, "1" and "YES" included.
bool on(const std::string& value) {
    return equal_nocase(value, "ON");
}

// Both texts go into the statement as they are, with no quotes doubled, so they have to be
// literals without quote characters, as they are with the callers here. A temporary option lasts
// no longer than the connection.
int set_temporary_option(a_sql_connect* conn, const char* option, const char* value) {
    std::string text = std::string("SET TEMPORARY OPTION \"") + option + "\" = '" + value + "'";
    return SQL_ExecuteImmediate(conn, text.c_str());
}

// Brings a new non-main connection to the session settings the agent works with. The first two
// options are set outright; the others are read first and changed just when they are OFF, so an
// unset option is left alone.
int user_connection_options(a_sql_connect* conn) {
    int rc;
    if ((rc = set_temporary_option(conn, "wait_for_commit", "on")) != 0) return rc;
    if ((rc = set_temporary_option(conn, "quoted_identifier", "on")) != 0) return rc;
    std::string value;
    // When the option is unset or not OFF, rc still holds the result of get_option, and the check
    // after this statement catches a read that failed.
    if (get_option(conn, "Chained", &value, &rc) && equal_nocase(value, "OFF") &&
        (rc = set_temporary_option(conn, "chained", "on")) != 0)
        return rc;
    if (rc != 0) return rc;
    if (get_option(conn, "Delayed_commits", &value, &rc) && equal_nocase(value, "OFF")) {
        if ((rc = set_temporary_option(conn, "delayed_commits", "on")) != 0) return rc;
        if ((rc = set_temporary_option(conn, "delayed_commit_timeout", "500")) != 0) return rc;
    }
    if (rc != 0) return rc;
    if (get_option(conn, "Tsql_hex_constant", &value, &rc) && equal_nocase(value, "OFF") &&
        (rc = set_temporary_option(conn, "tsql_hex_constant", "on")) != 0)
        return rc;
    return rc;
}

// One integer host variable.
struct IntVar {
    int32_t value = 0;
    int16_t ind = 0;
    // Hands out the addresses of this object's own fields, so the IntVar has to stay alive and in
    // place until the statement has run.
    void bind(a_sqlvar* v) {
        v->sqltype = ESQL_TYPE_INT + 1;
        v->sqllen = 4;
        v->sqldata = &value;
        v->sqlind = &ind;
    }
};

// The length includes the terminating zero: "ab" gives 3. Text and indicator are pointed at, not
// copied, and both have to outlive the execution.
void bind_string(a_sqlvar* v, const char* text, int16_t* ind) {
    v->sqltype = ESQL_TYPE_STRING + 1;
    v->sqllen = int16_t(strlen(text) + 1);
    v->sqldata = const_cast<char*>(text);
    *ind = 0;
    v->sqlind = ind;
}

// Status bit 0 of a registration name.
bool registered(a_sql_connect* conn, unsigned short* status_stmt, const char* name) {
    sqlda* in = alloc_sqlda(1);
    sqlda* out = alloc_sqlda(2);
    bool ok = false;
    // Both allocations are tested together, and the two descriptors are released on the one path
    // below whichever of them failed.
    if (in != nullptr && out != nullptr) {
        int16_t ind;
        IntVar a, b;
        in->sqld = 1;
        bind_string(&in->sqlvar[0], name, &ind);
        out->sqld = 2;
        a.bind(&out->sqlvar[0]);
        b.bind(&out->sqlvar[1]);
        dbpp_execute_into(&conn->ca, nullptr, status_stmt, in, out);
        // A call that fails gives false just as a clear bit does. The second output decides; the
        // first is bound because the procedure has two.
        ok = sqlcode_okay_call(conn, "CALL dbo.ty_app_get_status( ?, ?, ? )") == 0 && (b.value & 1) != 0;
    }
    free_sqlda(in);
    free_sqlda(out);
    return ok;
}

// Agents of modes that exclude each other do not run together.
bool register_agent(a_sql_connect* conn, const a_quillan_sql* record) {
    static const char kRegister[] = "CALL dbo.ty_app_register( ?, ?, ?, ?, 'N', 'Y', 'MAIN' )";
    static const char kStatus[] = "CALL dbo.ty_app_get_status( ?, ?, ? )";
    unsigned char f = record != nullptr ? record->flags : 0;
    bool receive = (f & QUILLAN_FLAG_RECEIVE) != 0, send = (f & QUILLAN_FLAG_SEND) != 0;
    // A record with neither flag, or no record, stands for both directions: flags of 0 lead to the
    // name ending in ".both".
    if (!receive && !send) receive = send = true;
    const char* name = receive && send ? "keltra.oty.dbquillan.both"
                       : send          ? "keltra.oty.dbquillan.send"
                                       : "keltra.oty.dbquillan.receive";
    // Zero marks a statement without a number; the cleanup at the end relies on this for status.
    unsigned short reg = 0, status = 0;
    dbpp_prepare_describe_16(&conn->ca, nullptr, &reg, kRegister, nullptr, nullptr, 0);
    if (sqlcode_okay_call(conn, kRegister) != 0) return false;
    dbpp_prepare_describe_16(&conn->ca, nullptr, &status, kStatus, nullptr, nullptr, 0);
    bool ok = sqlcode_okay_call(conn, kStatus) == 0;
    if (ok) {
        char uid[256];
        ut_snprintf(uid, sizeof uid, "uid=%s;", conn->info->userid.c_str());
        sqlda* in = alloc_sqlda(4);
        if (in == nullptr) {
            ok = false;
        } else {
            IntVar result, two;
            two.value = 2;
            int16_t i1, i2;
            in->sqld = 4;
            result.bind(&in->sqlvar[0]);
            bind_string(&in->sqlvar[1], name, &i1);
            bind_string(&in->sqlvar[2], uid, &i2);
            two.bind(&in->sqlvar[3]);
            dbpp_execute_into(&conn->ca, nullptr, &reg, in, nullptr);
            ok = sqlcode_okay_call(conn, kRegister) == 0;
            free_sqlda(in);
            explicit_bzero(uid, sizeof uid);
        }
    }
    if (ok) {
        // An agent for both directions asks about the two single names, and an agent for one
        // direction asks about the combined name.
        if (receive && send)
            ok = registered(conn, &status, "keltra.oty.dbquillan.send") &&
                 registered(conn, &status, "keltra.oty.dbquillan.receive");
        else
            ok = registered(conn, &status, "keltra.oty.dbquillan.both");
    }
    // Runs after success and failure alike, once the status calls are over. Its result is not
    // looked at, as ok is already settled.
    SQL_ExecuteImmediate(conn, "CALL dbo.ty_app_registration_unlock()");
    dbpp_dropstmt(&conn->ca, nullptr, &reg);
    if (status != 0) dbpp_dropstmt(&conn->ca, nullptr, &status);
    return ok;
}

// Order matters: the connect comes first, then the session settings, then the options, and the
// registration last. The results of creating the variables and setting the temporary options are
// not tested here; connecting, get_options and register_agent decide.
bool open_main(a_sql_connect* conn, const a_quillan_sql* record) {
    ToolsStringConnect(&conn->ca, conn->info->connect.c_str());
    if (conn->ca.sqlcode < 0) return false;
    // Set as soon as the session exists, so that SQL_Disconnect ends it when a later step fails.
    conn->connected = true;
    SQL_ExecuteImmediate(conn, "CREATE VARIABLE ResendRequestedTime TIMESTAMP");
    SQL_ExecuteImmediate(conn, "CREATE VARIABLE CurrentTime TIMESTAMP");
    std::string value;
    int rc;
    // The opposite of the user connections, which switch delayed commits on: with the option off,
    // a commit returns after its log records have been written.
    if (get_option(conn, "Delayed_commits", &value, &rc) && !equal_nocase(value, "OFF"))
        set_temporary_option(conn, "delayed_commits", "off");
    set_temporary_option(conn, "quoted_identifier", "on");
    if (get_options(conn) != 0) return false;
    conn->info->more_flags |= kMoreMainOpened;
    return register_agent(conn, record);
}

// Serves each kind other than the main one, the error connection included. The connection name is
// added to the shared connect string as its CON parameter.
bool open_user(a_sql_connect* conn) {
    const std::string& base = conn->info->connect;
    std::string text = base;
    if (!conn->name.empty()) {
        // Starts from the base text and its terminating zero; the next call adds the room for the
        // CON part. The buffer is zero-filled, so the copied base is already terminated when the
        // append looks for its end.
        size_t total = base.size() + 1;
        BuildConnectStringCalcLen(&total, "CON", conn->name.c_str(), ";");
        std::vector<char> buf(total + 1, 0);
        memcpy(buf.data(), base.data(), base.size());
        // With an empty base the separator is left out, so that the string does not begin with a
        // ";".
        BuildConnectStringAppend(buf.data(), "CON", conn->name.c_str(), base.empty() ? "" : ";");
        text.assign(buf.data());
        // The buffer and, after the connect, the text are zeroed, because both hold the whole
        // connect string.
        explicit_bzero(buf.data(), buf.size());
    }
    ToolsStringConnect(&conn->ca, text.c_str());
    wipe(&text);
    if (conn->ca.sqlcode < 0) return false;
    conn->connected = true;
    return user_connection_options(conn) == 0;
}

}  // namespace

// Gives null when the library does not start, memory runs out or the connect string does not
// parse; a null connect string counts as an empty one. The result belongs to the caller until
// SQL_Fini.
a_sql_info* SQL_Init(a_message_callback errorrtn, a_message_callback msgrtn, a_message_callback logrtn,
                     a_message_callback warningrtn, const char* connect) {
    // No connection exists yet, so the library calls here get an SQLCA of their own, finished
    // again before the function returns.
    _sqlca scratch{};
    if (!db_init(&scratch)) return nullptr;
    db_interface_option(&scratch, DB_OPTION_CLIENT_ID, dbtools_client_id.load());
    auto* info = new (std::nothrow) a_sql_info;
    a_string_parms parms{};
    bool ok =
        info != nullptr && ParseEsqlRtStringParms(connect != nullptr ? connect : "", &parms) == PARSE_OK;
    if (ok) {
        info->errorrtn = errorrtn;
        info->msgrtn = msgrtn;
        info->logrtn = logrtn;
        info->warningrtn = warningrtn;
        char* built = BuildConnectString(&parms, false);
        if (built != nullptr) {
            info->connect = built;
            // The built string carries the full connect parameters, so it is zeroed before its
            // memory goes back to the heap.
            explicit_bzero(built, strlen(built));
            free(built);
        }
        // Taken from the first parsed value; it stays empty when there is none.
        info->userid = parms.count > 0 && parms.values && parms.values[0] ? parms.values[0] : "";
    }
    // Runs on the failing path too. parms began zeroed, so this holds even if the parse was
    // skipped for want of memory.
    FreeStringParms(&parms);
    db_fini(&scratch);
    if (!ok) {
        delete info;
        return nullptr;
    }
    return info;
}

namespace {
// The collation has two origins: one made with new in read_options is deleted, one from
// ut_load_collation goes back through its own release function. Resetting both fields keeps a
// later call from releasing the same object again.
void free_collation(a_sql_info* info) {
    if (info->own_collation)
        delete info->collation;
    else
        ut_free_collation(info->collation);
    info->collation = nullptr;
    info->own_collation = false;
}
}  // namespace

// No connection may still be using info at this point: they hold plain pointers to it, and nothing
// here counts them.
int SQL_Fini(a_sql_info* info) {
    if (info == nullptr) return 0;
    free_collation(info);
    wipe(&info->connect);
    delete info;
    return 0;
}

// Gives an open connection or null. After db_init, a failure goes through SQL_Disconnect, which
// uses the connected flag to undo just what was done. The name matters to non-main connections,
// the record to the main one.
a_sql_connect* SQL_Connect(a_sql_info* info, a_connect_type kind, const char* name,
                           const a_quillan_sql* record) {
    auto* conn = new (std::nothrow) a_sql_connect;
    if (conn == nullptr) return nullptr;
    conn->ca = _sqlca{};
    conn->info = info;
    if (!db_init(&conn->ca)) {
        delete conn;
        return nullptr;
    }
    db_interface_option(&conn->ca, DB_OPTION_CLIENT_ID, dbtools_client_id.load());
    // What the server says to a first request (a log it had to start anew) is a warning.
    ForwardServerMessages(&conn->ca, info->warningrtn ? info->warningrtn : info->msgrtn);
    bool ok;
    try {
        if (name != nullptr) conn->name = name;
        ok = kind == kConnMain ? open_main(conn, record) : open_user(conn);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    // Even if the opening steps succeeded, an error SQLCODE left by the last request turns the
    // connection down.
    if (ok && sqlcode_okay_no_call(conn) == 0) return conn;
    // Reports here just when connecting itself failed. Once connected is set, failing statements
    // have gone through sqlcode_okay_call, which has already given the message.
    if (!ok && conn->ca.sqlcode < 0 && conn->ca.sqlcode != kSqlAlreadyDone && !conn->connected)
        report_sql_error(conn);
    SQL_Disconnect(conn);
    return nullptr;
}

// The order follows what each step needs: the rows are released while the connection still stands,
// and conn is deleted last because the earlier calls work on its SQLCA. Null is accepted and
// ignored.
int SQL_Disconnect(a_sql_connect* conn) {
    if (conn == nullptr) return 0;
    SQL_ReleaseRows(conn);
    if (conn->connected) dbpp_disconnect(&conn->ca, nullptr);
    StopServerMessages(&conn->ca);
    db_fini(&conn->ca);
    delete conn;
    return 0;
}

int SQL_Commit(a_sql_connect* conn) {
    dbpp_commit(&conn->ca, 0);
    return sqlcode_okay_call(conn, nullptr);
}

int SQL_Rollback(a_sql_connect* conn) {
    dbpp_rollback(&conn->ca, 0);
    return sqlcode_okay_call(conn, nullptr);
}

// The text is passed on as well, so that a failure can be recorded together with the statement
// that caused it.
int SQL_ExecuteImmediate(a_sql_connect* conn, const char* text) {
    dbpp_execute_imm(&conn->ca, text, 0);
    return sqlcode_okay_call(conn, text);
}

// The text has to end in a zero byte, as SQL_ExecuteOpText works on it as a C string.
int SQL_ExecuteOp(a_sql_connect* conn, an_op_info* op) {
    return SQL_ExecuteOpText(conn, op->text.data);
}

// A variable that a replicated statement creates twice (after a retry or a resend) is passed over.
// Only the name looked for is compared in upper case: the statement runs as it came.
int SQL_ExecuteOpText(a_sql_connect* conn, char* text) {
    // Cleared before each operation, so that a following SQL_Deadlock speaks of this one and not
    // of an earlier conflict.
    conn->deadlock = 0;
    try {
        if (starts_with_nocase(text, "CREATE VARIABLE")) {
            const char* p = text + strlen("CREATE VARIABLE");
            if (*p == ' ') ++p;
            // The name ends at the first white space: "CREATE VARIABLE x INT" gives "x".
            size_t n = strcspn(p, " \t\n\v\f\r");
            std::string name(p, n);
            // A name already in the list is answered with success without asking the server, which
            // would refuse the second creation.
            for (const std::string& v : conn->variables)
                if (equal_nocase(v, name)) return kSqlOk;
            conn->variables.push_back(name);
        } else if (starts_with_nocase(text, "DROP VARIABLE ")) {
            std::string name(text + strlen("DROP VARIABLE "));
            // Forgets the name, so that a later CREATE VARIABLE for it is sent to the server
            // again.
            for (size_t i = 0; i < conn->variables.size(); ++i)
                if (equal_nocase(conn->variables[i], name)) {
                    conn->variables.erase(conn->variables.begin() + long(i));
                    break;
                }
        }
    } catch (const std::bad_alloc&) {
        // Memory can run out here just in the bookkeeping, before the statement is sent, so
        // kSqlNoMemory means that it did not run.
        MessageByID(conn->info->errorrtn, kMsgAgentOpNoMemory);
        return kSqlNoMemory;
    }
    return SQL_ExecuteImmediate(conn, text);
}

// Reads the bit that sqlcode_okay_call sets on a lock conflict. It stays set until the next
// SQL_ExecuteOpText, so it can still be asked after other calls.
int SQL_Deadlock(a_sql_connect* conn) {
    return (conn->deadlock & 1) != 0;
}

int SQL_GetMaxThreads(const a_sql_info*) {
    return 50;
}

// Builds the keyword, the quoted name, then the offset and the CONFIRM offset, each of these two
// left out when its pointer is null.
int SQL_RemoteStatement(a_sql_connect* conn, const char* keyword, const char* name, const uint64_t* offset,
                        const uint64_t* confirm) {
    std::string text = std::string("REMOTE ") + keyword + " \"";
    for (const char* p = name; *p; ++p) {
        text.push_back(*p);
        // A quote inside the name is doubled so that it does not end the identifier: a"b with the
        // keyword USER becomes REMOTE USER "a""b".
        if (*p == '"') text.push_back('"');
    }
    text.push_back('"');
    char digits[23];
    if (offset != nullptr) {
        RedoPosToString(*offset, digits, sizeof digits);
        text += std::string(" ") + digits;
    }
    if (confirm != nullptr) {
        RedoPosToString(*confirm, digits, sizeof digits);
        text += std::string(" CONFIRM ") + digits;
    }
    // A name too long for the statement's 180 bytes is refused rather than cut to another user's.
    if (text.size() >= 180) {
        MessageByID(conn->info->errorrtn, kMsgAgentSqlError, int(SQLE_ERROR), text.c_str());
        return kSqlFailed;
    }
    return SQL_ExecuteImmediate(conn, text.c_str());
}

// Keeps the pointer and not a copy, so the name has to stay valid as long as the connection is
// used: sqlcode_okay_call reads it again when it records an error.
int SQL_RemoteUser(a_sql_connect* conn, const char* name) {
    conn->remote_user = name;
    return SQL_RemoteStatement(conn, "USER", name, nullptr, nullptr);
}

// The plain check: it reports and gives 1, without the rollback, the retry result or the recording
// of sqlcode_okay_call. SQL_Connect ends with it.
int sqlcode_okay_no_call(a_sql_connect* conn) {
    int32_t code = conn->ca.sqlcode;
    if (code >= 0 || code == kSqlAlreadyDone) return 0;
    report_sql_error(conn);
    return 1;
}

// Runs on the error connection. Its own failures are just reported, since sqlcode_okay_call would
// try to record them over yet another connection. With no procedure configured it does nothing and
// gives 0.
int call_error_procedures_with_str(a_sql_connect* conn, const char* text) {
    const a_sql_info* info = conn->info;
    // When both procedures are configured, the piece procedure is the one called.
    const std::string& call = !info->error_piece_call.empty() ? info->error_piece_call : info->error_call;
    if (call.empty()) return 0;
    unsigned short stmt = 0;
    dbpp_prepare_describe_16(&conn->ca, nullptr, &stmt, call.c_str(), nullptr, nullptr, 0);
    if (conn->ca.sqlcode < 0 && conn->ca.sqlcode != kSqlAlreadyDone) {
        report_sql_error(conn);
        return 1;
    }
    sqlda* in = alloc_sqlda(1);
    if (in == nullptr) {
        dbpp_dropstmt(&conn->ca, nullptr, &stmt);
        return 1;
    }
    in->sqld = 1;
    int16_t ind;
    int rc = 0;
    size_t length = strlen(text), at = 0;
    // The piece procedure takes the text 255 bytes at a time; the other takes it whole.
    bool pieces = !info->error_piece_call.empty();
    // The test stands at the end, so an empty text still makes one call.
    do {
        char piece[256];
        std::string whole;
        if (pieces) {
            // A text of 600 bytes goes out as 255, 255 and 90; the 256th byte of the buffer is for
            // the terminating zero.
            size_t n = length - at < 255 ? length - at : 255;
            memcpy(piece, text + at, n);
            piece[n] = 0;
            at += n;
            bind_string(&in->sqlvar[0], piece, &ind);
        } else {
            at = length;
            bind_string(&in->sqlvar[0], text, &ind);
        }
        dbpp_execute_into(&conn->ca, nullptr, &stmt, in, nullptr);
        if (conn->ca.sqlcode < 0 && conn->ca.sqlcode != kSqlAlreadyDone) {
            report_sql_error(conn);
            rc = 1;
            break;
        }
    } while (at < length);
    free_sqlda(in);
    dbpp_dropstmt(&conn->ca, nullptr, &stmt);
    return rc;
}

// Turns the last SQLCODE into a result: kSqlOk for codes from 0 up and for -288,
// kSqlConnectionLost, kSqlRetry after a lock conflict that was rolled back, kSqlProcFailed when
// the error procedure failed on the error text, otherwise kSqlFailed. A null statement means that
// just the error text is recorded. Apart from lock conflicts, rolling back is left to the caller.
int sqlcode_okay_call(a_sql_connect* conn, const char* statement) {
    int32_t code = conn->ca.sqlcode;
    if (code >= 0 || code == kSqlAlreadyDone) return kSqlOk;
    a_sql_info* info = conn->info;
    // Returns before the rollback and the recording, as this connection can no longer carry out
    // requests.
    if (code == SQLE_NOT_CONNECTED || code == -308) {
        report_sql_error(conn);
        return kSqlConnectionLost;
    }
    char text[1033];
    {
        // The text is taken now because the rollback below overwrites the SQLCA. Code -210 yields
        // the message followed by " (-210)".
        std::string e = error_text(conn);
        ut_snprintf(text, sizeof text, "%s (%d)", e.c_str(), int(code));
    }
    int result = kSqlFailed;
    report_sql_error(conn);
    // These three codes are handled as lock conflicts. The rollback gives up the locks but also
    // the work of the whole transaction, so a caller that gets kSqlRetry has to repeat the
    // transaction and not just the last statement.
    if (code == -210 || code == -306 || code == -307) {
        conn->deadlock |= 1;
        info->locks_met.fetch_add(1);
        MessageByID(info->errorrtn, kMsgAgentDeadlock);
        dbpp_rollback(&conn->ca, 0);
        if (conn->ca.sqlcode < 0) {
            if (conn->ca.sqlcode == kSqlAlreadyDone) return kSqlOk;
            report_sql_error(conn);
            return kSqlFailed;
        }
        result = kSqlRetry;
    }
    // Recording: on a connection of its own, as the remote user whose work failed.
    if (conn->remote_user == nullptr) {
        Message(info->errorrtn, "%1!s!", text);
        return result;
    }
    // The separate connection lets the record be committed independently of the transaction that
    // failed.
    a_sql_connect* err = SQL_Connect(info, kConnError, "ERROR", nullptr);
    if (err == nullptr) {
        MessageByID(info->errorrtn, kMsgAgentNoErrorConn);
        return kSqlFailed;
    }
    int rc = SQL_RemoteUser(err, conn->remote_user);
    // The error text goes first, the statement second. If the procedure fails on the text, the
    // statement is not sent and the result is kSqlProcFailed; if it fails on the statement, the
    // result is kSqlFailed.
    if (rc == 0 && call_error_procedures_with_str(err, text) != 0) result = kSqlProcFailed;
    if (rc == 0 && result != kSqlProcFailed && statement != nullptr) {
        MessageByID(info->errorrtn,
                    code == -210 || code == -306 || code == -307 ? kMsgAgentDeadlockStmt : kMsgAgentErrorStmt,
                    statement);
        if (call_error_procedures_with_str(err, statement) != 0) result = kSqlFailed;
    }
    if (rc == 0) rc = SQL_Commit(err);
    SQL_Disconnect(err);
    // When the error could not be recorded, even a lock conflict ends as kSqlFailed and not
    // kSqlRetry.
    if (rc != 0) return kSqlFailed;
    return result;
}

// ---- Options ------------------------------------------------------------------------------------

bool SQL_QueryTexts(a_sql_connect* conn, const char* query, const std::vector<std::string>& inputs,
                    std::vector<std::string>* out, size_t columns, bool* found, int* rc) {
    *found = false;
    *rc = kSqlOk;
    out->clear();
    // Without inputs there is no input descriptor, and null is passed to the request.
    sqlda* in = inputs.empty() ? nullptr : alloc_sqlda(unsigned(inputs.size()));
    sqlda* da = alloc_sqlda(unsigned(columns));
    // Each column has room for 4096 bytes behind its two length bytes.
    std::vector<std::vector<char>> bufs(columns, std::vector<char>(4096 + 2, 0));
    std::vector<int16_t> inds(columns, 0), in_inds(inputs.size(), 0);
    if (da == nullptr || (!inputs.empty() && in == nullptr)) {
        free_sqlda(in);
        free_sqlda(da);
        MessageByID(conn->info->errorrtn, kMsgAgentOpNoMemory);
        *rc = kSqlNoMemory;
        return false;
    }
    // The descriptors point into inputs, in_inds, bufs and inds, so none of these may be resized
    // before the request has run.
    for (size_t i = 0; i < inputs.size(); ++i) bind_string(&in->sqlvar[i], inputs[i].c_str(), &in_inds[i]);
    if (in != nullptr) in->sqld = int16_t(inputs.size());
    da->sqld = int16_t(columns);
    for (size_t i = 0; i < columns; ++i) {
        da->sqlvar[i].sqltype = ESQL_TYPE_VARCHAR + 1;
        da->sqlvar[i].sqllen = int16_t(bufs[i].size());
        da->sqlvar[i].sqldata = bufs[i].data();
        da->sqlvar[i].sqlind = &inds[i];
    }
    dbpp_prepare_exec_drop(&conn->ca, query, in, da);
    int32_t code = conn->ca.sqlcode;
    if (code == SQLE_NOTFOUND) {
        // no row
    } else if (code < 0) {
        *rc = sqlcode_okay_call(conn, query);
    } else {
        *found = true;
        for (size_t i = 0; i < columns; ++i) {
            std::string v;
            // A NULL column comes out as an empty string; callers cannot tell the two apart.
            if (inds[i] >= 0) {
                uint16_t n;
                memcpy(&n, bufs[i].data(), 2);
                if (n > bufs[i].size() - 2) n = uint16_t(bufs[i].size() - 2);
                v.assign(bufs[i].data() + 2, n);
                trim_trailing_blanks(&v);
            }
            // Each column adds one entry, null or not, so whenever found is true the result has
            // exactly columns entries.
            out->push_back(v);
        }
    }
    free_sqlda(in);
    free_sqlda(da);
    // False with *rc at kSqlOk means that there was no row or that the SQLCODE was -288; query()
    // looks at the SQLCODE to separate these.
    return *found;
}

namespace {

// One on/off database option and the flag bit it controls.
struct OnOff {
    const char* option;
    uint8_t bit;
    // True when the bit lies in more_flags, false when it lies in option_flags.
    bool more;
    // The flag's state when the option is unset or empty.
    bool unset_on;
};

// Walked by read_options, so another on/off option needs just a row here. Its bit must be free in
// its byte, which other flags share: kOptCaseSensitive in option_flags and kMoreMainOpened in
// more_flags.
const OnOff kFlags[] = {
    {"Verify_all_columns", kOptVerify, false, false},
    {"Send_5002", kOptSend5002, false, false},
    {"Bouncing_deletes", kOptBouncingDeletes, false, true},
    {"Bouncing_updates", kOptBouncingUpdates, false, false},
    {"Qualify_owners", kOptQualifyOwners, false, true},
    {"Quote_all_identifiers", kOptQuoteIdentifiers, false, false},
    {"Subscribe_by_remote", kOptSubscribeByRemote, false, false},
    {"External_remote_options", kMoreExternalRemoteOptions, true, true},
    {"Save_remote_passwords", kMoreSaveRemotePasswords, true, true},
};

// An identifier as a procedure name may be written: plain name parts separated by ".", each
// either letters, digits, "_", "@", "#", "$" or a quoted name without its own quote character.
bool procedure_name(const std::string& s) {
    // Each round takes one name part, then needs the end or a ".". So dba."log error" passes,
    // while 1abc, a..b and "a"b are refused, and so is a name ending in ".", since the next round
    // finds an empty part.
    size_t i = 0;
    if (s.empty()) return false;
    for (;;) {
        if (i < s.size() && (s[i] == '"' || s[i] == '[')) {
            char close = s[i] == '"' ? '"' : ']';
            size_t end = s.find(close, i + 1);
            // Refuses a quote that is not closed and a quoted name with nothing in it.
            if (end == std::string::npos || end == i + 1) return false;
            for (size_t k = i + 1; k < end; ++k)
                if (static_cast<unsigned char>(s[k]) < 0x20) return false;
            i = end + 1;
        } else {
            size_t start = i;
            while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z') ||
                                    (s[i] >= '0' && s[i] <= '9') || s[i] == '_' || s[i] == '@' ||
                                    s[i] == '#' || s[i] == '$' || static_cast<unsigned char>(s[i]) >= 0x80))
                ++i;
            // An unquoted part may be neither empty nor begin with a digit.
            if (i == start || (s[start] >= '0' && s[start] <= '9')) return false;
        }
        if (i == s.size()) return true;
        if (s[i] != '.') return false;
        ++i;
    }
}

// The statements of get_options stop with success at SQLCODE -288, the rest keeping their zeros.
enum { kGoOn = 0, kStopOk = 1, kStopFailed = 2 };

// Looks for -288 in the SQLCODE itself, because SQL_QueryTexts reports that code as success
// without a row. A query that just finds nothing gives kGoOn with found false.
int query(a_sql_connect* conn, const char* text, std::vector<std::string>* out, size_t columns, bool* found) {
    int rc;
    SQL_QueryTexts(conn, text, {}, out, columns, found, &rc);
    if (conn->ca.sqlcode == kSqlAlreadyDone) return kStopOk;
    return rc == kSqlOk ? kGoOn : kStopFailed;
}

// Fills the shared info step by step. A step that stops the reading leaves the fields stored
// before it in place and those after it untouched.
int read_options(a_sql_connect* conn) {
    a_sql_info* info = conn->info;
    std::vector<std::string> row;
    bool found;
    int st = query(conn, "SELECT db_property( 'Capabilities' ) ", &row, 1, &found);
    if (st != kGoOn) return st;
    if (found && !row[0].empty()) {
        std::vector<char> caps(row[0].begin(), row[0].end());
        // Adds a terminating zero that the length passed on does not count.
        caps.push_back(0);
        info->publisher_capability = IsCapabilityBitSet(caps.data(), caps.size() - 1, 82) ? 1 : 0;
    }
    std::string value;
    int rc;
    // -1 stays when the option is unset or its value cannot be used.
    info->compression = -1;
    if (get_option(conn, "Compression", &value, &rc) && !value.empty()) {
        // A leading digit or exactly "-1" is taken as a number: "6" gives 6. "-2" or "high" brings
        // a warning and leaves -1.
        if ((value[0] >= '0' && value[0] <= '9') || value == "-1") {
            info->compression = int(strtol(value.c_str(), nullptr, 10));
        } else {
            std::vector<std::string> user;
            st = query(conn, "SELECT CURRENT USER ", &user, 1, &found);
            if (st != kGoOn) return st;
            MessageByID(info->warningrtn, kMsgAgentBadOption, found ? user[0].c_str() : "", "Compression",
                        value.c_str(), -1);
        }
    }
    if (rc != 0) return kStopFailed;
    for (const OnOff& f : kFlags) {
        bool set = get_option(conn, f.option, &value, &rc);
        if (rc != 0) return conn->ca.sqlcode == kSqlAlreadyDone ? kStopOk : kStopFailed;
        // An unset Qualify_owners counts as on through unset_on, while a value of "Off" switches
        // it off. The bit is cleared as well as set, so reading the options again leaves nothing
        // old behind.
        bool flag = set && !value.empty() ? on(value) : f.unset_on;
        uint8_t& field = f.more ? info->more_flags : info->option_flags;
        if (flag)
            field |= f.bit;
        else
            field &= uint8_t(~f.bit);
    }
    // Switches the flag on despite the option when the table SYSREMOTEOPTION does not exist. min()
    // gives a row even without a match, and its NULL arrives as an empty text, hence the second
    // test below.
    if (!(info->more_flags & kMoreExternalRemoteOptions)) {
        st = query(conn, "SELECT min( table_id )\n FROM SYS.SYSTABLE\n WHERE table_name = 'SYSREMOTEOPTION'",
                   &row, 1, &found);
        if (st != kGoOn) return st;
        if (!found || row[0].empty()) info->more_flags |= kMoreExternalRemoteOptions;
    }
    // The error procedures are called by name: a name that is not one would put its text into the
    // statement.
    struct Proc {
        const char* option;
        std::string* call;
    } procs[] = {{"Replication_error", &info->error_call},
                 {"Replication_error_piece", &info->error_piece_call}};
    for (const Proc& p : procs) {
        // Emptied first, so an unset or refused name leaves no call, and
        // call_error_procedures_with_str then does nothing. A value of dba.log_error becomes "CALL
        // dba.log_error ( ? )".
        p.call->clear();
        if (get_option(conn, p.option, &value, &rc) && !value.empty()) {
            if (!procedure_name(value)) {
                MessageByID(info->warningrtn, kMsgAgentBadOption, info->userid.c_str(), p.option,
                            value.c_str(), 0);
                continue;
            }
            *p.call = "CALL " + value + " ( ? )";
        }
        if (rc != 0) return kStopFailed;
    }
    struct Format {
        const char* option;
        std::string* text;
    } formats[] = {{"QN_time_format", &info->time_format},
                   {"QN_date_format", &info->date_format},
                   {"QN_timestamp_format", &info->timestamp_format},
                   {"QN_timestamp_with_time_zone_format", &info->timestamp_tz_format}};
    for (const Format& f : formats) {
        // An empty text stands for an unset format, which the accessors hand out as null.
        f.text->clear();
        if (get_option(conn, f.option, &value, &rc) && !value.empty()) *f.text = value;
        if (rc != 0) return kStopFailed;
    }
    // A row comes back just when both conditions hold: some remote user is not the consolidated
    // one, and some user is of type HTTP. The agent then refuses to go on.
    st = query(
        conn,
        "select 1 where exists (select * from SYS.SYSREMOTEUSER where consolidate <> 'Y') and exists (select "
        "* from SYS.SYSREMOTEUSER u, SYS.SYSREMOTETYPE t where UCASE(t.type_name) = 'HTTP' and u.type_id = "
        "t.type_id )",
        &row, 1, &found);
    if (st != kGoOn) return st;
    if (found) {
        MessageByID(info->errorrtn, kMsgAgentHttpWithRemotes);
        return kStopFailed;
    }
    st = query(conn,
               "select user_name, type_name, address from SYS.SYSREMOTEUSER ru,  SYS.SYSREMOTETYPE rt,  "
               "SYS.SYSUSERPERM up where ru.consolidate = 'Y' AND rt.type_id = ru.type_id AND ru.user_id = "
               "up.user_id ",
               &row, 3, &found);
    if (st != kGoOn) return st;
    // Emptied before the row is looked at, so a database without a consolidated user does not keep
    // values from an earlier reading.
    info->consolidate_user[0] = info->consolidate_type[0] = 0;
    info->consolidate_address.clear();
    if (found) {
        ut_strcpy(info->consolidate_user, sizeof info->consolidate_user, row[0].c_str());
        ut_strcpy(info->consolidate_type, sizeof info->consolidate_type, row[1].c_str());
        info->consolidate_address = row[2].substr(0, 1024);
    }
    st = query(conn, "select if upper( db_property('CaseSensitive') ) = 'OFF' then 'N' else 'Y' endif", &row,
               1, &found);
    if (st != kGoOn) return st;
    // Has to come before the collation is set up, since the fallback below reads this flag.
    if (found && row[0] == "Y") info->option_flags |= kOptCaseSensitive;
    uint32_t case_sensitive = 0;
    // Gives back the collation of an earlier reading before the pointer is overwritten.
    free_collation(info);
    info->collation = ut_load_collation(&Locale, &conn->ca, &case_sensitive);
    if (info->collation == nullptr) {
        // Without a collation from the database, a C collation is made that follows the database's
        // case sensitivity. It is marked as owned so that free_collation deletes it.
        auto* c = new (std::nothrow) UTCollation(&Locale);
        if (c == nullptr) return kStopFailed;
        c->set_c_collation((info->option_flags & kOptCaseSensitive) ? 'y' : 'n');
        info->collation = c;
        info->own_collation = true;
    }
    st = query(conn, "SELECT db_property( 'LogMirrorName' )\n ", &row, 1, &found);
    if (st != kGoOn) return st;
    if (found && !row[0].empty()) {
        // RemoveFilename works in place and needs the collation, so this step comes after the one
        // that sets it. What is kept is the path without its file name.
        std::vector<char> path(row[0].begin(), row[0].end());
        path.push_back(0);
        RemoveFilename(info->collation, path.data());
        info->mirror_directory = path.data();
    }
    st = query(conn, "select db_name()", &row, 1, &found);
    if (st != kGoOn) return st;
    if (found && !row[0].empty()) info->database_name = row[0];
    return kGoOn;
}

}  // namespace

// Reduces the outcome to 0 or 1: a reading stopped early by -288 counts as success, and running
// out of memory is reported and counts as failure.
int get_options(a_sql_connect* main) {
    try {
        return read_options(main) == kStopFailed ? 1 : 0;
    } catch (const std::bad_alloc&) {
        MessageByID(main->info->errorrtn, kMsgAgentOpNoMemory);
        return 1;
    }
}

// This and the following accessors read the shared info, so they give the same answer on each
// connection made from it, and they mean something once the main connection has read the options.
bool SQL_GetVerify(const a_sql_connect* c) {
    return c->info->option_flags & kOptVerify;
}
bool SQL_GetSend5002(const a_sql_connect* c) {
    return c->info->option_flags & kOptSend5002;
}
bool SQL_GetBouncingDeletes(const a_sql_connect* c) {
    return c->info->option_flags & kOptBouncingDeletes;
}
bool SQL_GetBouncingUpdates(const a_sql_connect* c) {
    return c->info->option_flags & kOptBouncingUpdates;
}
bool SQL_GetQualifyOwners(const a_sql_connect* c) {
    return c->info->option_flags & kOptQualifyOwners;
}
bool SQL_GetQuoteIdentifiers(const a_sql_connect* c) {
    return c->info->option_flags & kOptQuoteIdentifiers;
}
bool SQL_GetSubscribeByRemote(const a_sql_connect* c) {
    return c->info->option_flags & kOptSubscribeByRemote;
}
int SQL_GetCompression(const a_sql_connect* c) {
    return c->info->compression;
}
bool SQL_GetExternalRemoteOptions(const a_sql_connect* c) {
    return c->info->more_flags & kMoreExternalRemoteOptions;
}
bool SQL_GetSaveRemotePasswords(const a_sql_connect* c) {
    return c->info->more_flags & kMoreSaveRemotePasswords;
}

namespace {
// The pointer leads into the string held by the shared info, so it holds until the options are
// read again or SQL_Fini runs.
const char* or_null(const std::string& s) {
    return s.empty() ? nullptr : s.c_str();
}
}  // namespace

const char* SQL_GetTimeFormat(const a_sql_connect* c) {
    return or_null(c->info->time_format);
}
const char* SQL_GetDateFormat(const a_sql_connect* c) {
    return or_null(c->info->date_format);
}
const char* SQL_GetTimestampFormat(const a_sql_connect* c) {
    return or_null(c->info->timestamp_format);
}
const char* SQL_GetTimestampWithTimeZoneFormat(const a_sql_connect* c) {
    return or_null(c->info->timestamp_tz_format);
}
const char* SQL_GetDatabaseName(const a_sql_connect* c) {
    return or_null(c->info->database_name);
}
const char* SQL_GetMirrorDirectoryName(const a_sql_connect* c) {
    return or_null(c->info->mirror_directory);
}
// Judged by the address and not by the user name: a consolidated user with an empty address counts
// as none.
bool SQL_HasConsolidate(const a_sql_connect* c) {
    return !c->info->consolidate_address.empty();
}
// Gives an empty text and not null when there is no consolidated user, unlike the format and name
// accessors above.
const char* SQL_GetConsolidateId(const a_sql_connect* c) {
    return c->info->consolidate_user;
}
const char* SQL_GetConsolidateLinkType(const a_sql_connect* c) {
    return c->info->consolidate_type;
}
const char* SQL_GetConsolidateAddr(const a_sql_connect* c) {
    return c->info->consolidate_address.c_str();
}
// Compares by the collation that read_options set up, so that has to have happened first.
int SQL_StringCompare(const a_sql_connect* c, const char* a, const char* b, size_t n) {
    return c->info->collation->impl()->tranncmp(a, b, n);
}
// A null text gives 0 and leaves out untouched.
size_t SQL_SortkeyPrefix(const a_sql_connect* c, void* out, size_t size, const char* text, size_t length) {
    if (text == nullptr) return 0;
    return c->info->collation->impl()->sortkey_prefix(out, size, text, length);
}
