// The server's procedures for the synchronization client: a subscription's state in SYSSYNC, commit
// recording, the connection's status word (its filtering bits go to the log), the foreign-key check
// before a commit, and progress values for timestamps.
#include <errno.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "esqlrt.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/log/log_writer.h"
#include "platform/esqlrt/procedures/registry.h"
#include "platform/esqlrt/replication/replication.h"
#include "platform/esqlrt/replication/replication_internal.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/runtime/values.h"
#include "platform/esqlrt/sql/tree.h"

namespace esqlrt {
namespace {

using repl::failure;
using repl::number;
using repl::run;
using repl::text;

// A whole number in a value given as a number or as its text; false for anything else.
bool whole_number(const Value& v, int64_t* out) {
    if (v.kind == Value::Integer) {
        *out = v.i;
        return true;
    }
    if (v.kind == Value::Null) return false;
    const std::string t = v.as_text();
    if (t.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = strtoull(t.c_str(), &end, 10);
    if (errno || *end || t[0] == '-') return false;
    *out = static_cast<int64_t>(n);  // 64-bit words keep their bits
    return true;
}

// ty_sync_sub(publication, site, 'SET what', value): one column of the subscription's row (the
// user's row without a publication), in the connection's transaction.
Outcome sync_sub(ServerCall& call) {
    struct Setting {
        const char* word;
        const char* column;
        bool number;
    };
    static const Setting kSettings[] = {
        {"SET PROGRESS", "progress", true},
        {"SET LOG_SENT", "log_sent", true},
        {"SET LASTDOWNLOADTIME", "last_download_time", false},
        {"SET LASTUPLOADTIME", "last_upload_time", false},
        {"SET GENERATION_NUMBER", "generation_number", true},
        {"SET EXTENDED_STATE", "extended_state", false},
        {"SET SERVER_PROTOCOL", "server_protocol", true},
    };
    const std::string what = call.in[2].kind == Value::Null ? std::string() : call.in[2].as_text();
    const Setting* setting = nullptr;
    for (const Setting& s : kSettings)
        if (iequals(what, s.word)) setting = &s;
    if (!setting) return failure(SQLE_ERROR, "ty_sync_sub cannot '" + what + "'");
    if (call.in[1].kind == Value::Null) return failure(SQLE_ERROR, "ty_sync_sub needs a site name");
    Value value = call.in[3];
    if (setting->number && value.kind != Value::Null) {
        int64_t n = 0;
        if (!whole_number(value, &n))
            return failure(SQLE_CONVERSION_ERROR, "'" + value.as_text() + "' is no whole number");
        value = number(n);
    }
    Value publication;
    if (call.in[0].kind != Value::Null) {
        int64_t id = 0;
        if (!whole_number(call.in[0], &id))
            return failure(SQLE_CONVERSION_ERROR, "A publication id is a number");
        publication = number(id);
    }
    const std::string sql = std::string("UPDATE SYS.SYSSYNC SET ") + setting->column +
                            " = ?3 WHERE publication_id IS ?1 AND site_name = ?2 COLLATE NOCASE";
    int changes = 0;
    Outcome o = server_work(call.conn, Work::Transaction, [&] {
        return run(call.conn.db, sql.c_str(), {publication, call.in[1], value}, nullptr, &changes);
    });
    if (o.sqlcode == 0 && changes == 0)
        return failure(
            SQLE_ERROR,
            "No synchronization subscription of '" + call.in[1].as_text() + "'" +
                (publication.kind == Value::Null ? "" : " to publication " + call.in[0].as_text()));
    return o;
}

// Commit recording: from where the log ends as it starts (an offset the log holds, the next entry's),
// the rows of published tables other connections commit, which this connection's changes of them
// then meet as conflicts.
Outcome start_recording_commits(ServerCall& call) {
    uint64_t at = 0;
    Outcome o = log_start_recording(call.conn, &at);
    if (o.sqlcode == 0) call.out[0] = Value::text(std::to_string(at));
    return o;
}

Outcome stop_recording_commits(ServerCall& call) {
    log_stop_recording(call.conn);
    return Outcome();
}

// dbo.ty_conn_set_status(status, 'Y'): the connection's status word, carried into the log with its
// transaction.
Outcome conn_set_status(ServerCall& call) {
    int64_t status = 0;
    if (!whole_number(call.in[0], &status) || status < 0 || status > 0xFFFFFFFFll)
        return failure(SQLE_CONVERSION_ERROR, "A connection status is an unsigned 32-bit number");
    std::string application, information;
    registered_application(call.conn, &application, &information);
    Outcome o = server_work(call.conn, Work::Transaction);
    if (o.sqlcode == 0)
        log_connection_status(call.conn, static_cast<uint32_t>(status), application, information);
    return o;
}

// ty_check_commit(table OUT, role OUT): the first foreign key that committing now would violate, by
// its (child) table's name and its role; both empty when there is none.
Outcome check_commit(ServerCall& call) {
    call.out[0] = Value::text("");
    call.out[1] = Value::text("");
    int pending = 0, highest = 0;
    sqlite3_db_status(call.conn.db, SQLITE_DBSTATUS_DEFERRED_FKS, &pending, &highest, 0);
    if (pending == 0) return Outcome();
    std::string stored;
    int64_t key = -1;
    Outcome o = run(call.conn.db, "SELECT \"table\", fkid FROM pragma_foreign_key_check(NULL, 'SYS') LIMIT 1",
                    {}, [&](sqlite3_stmt* s) {
                        stored = Value::from_column(s, 0).as_text();
                        key = sqlite3_column_int64(s, 1);
                    });
    if (o.sqlcode || key < 0) return o;
    return run(
        call.conn.db,
        "SELECT t.table_name, i.index_name FROM SYS.SYSTAB t JOIN SYS.SYSIDX i ON i.table_id = t.table_id"
        " WHERE t.table_id = (SELECT rowid FROM SYS.sqlite_schema WHERE type = 'table' AND name = ?1)"
        " AND i.index_id = 1000000 + ?2",
        {text(stored), number(key)}, [&](sqlite3_stmt* s) {
            call.out[0] = Value::from_column(s, 0);
            call.out[1] = Value::from_column(s, 1);
        });
}

// Progress values for timestamps: microseconds since 1900-01-01 00:00:00, so that later times
// have greater values.
constexpr int64_t kDaysFrom1900To1970 = 25567;

Outcome timestamp_to_progress(ServerCall& call) {
    if (call.in[0].kind == Value::Null) return Outcome();
    const std::string moment = call.in[0].as_text();
    Value seconds;
    Outcome o = run(call.conn.db, "SELECT CAST(strftime('%s', ?1) AS INTEGER)", {text(moment)},
                    [&](sqlite3_stmt* s) { seconds = Value::from_column(s, 0); });
    if (o.sqlcode) return o;
    const int64_t since_1900 = seconds.i + kDaysFrom1900To1970 * 86400;
    if (seconds.kind != Value::Integer || since_1900 < 0)
        return failure(SQLE_CONVERSION_ERROR, "'" + moment + "' is no timestamp after 1900");
    // The fraction as written, to the microsecond (the engine's own reading stops at milliseconds).
    int64_t fraction = 0;
    const size_t colon = moment.rfind(':'), dot = moment.find('.', colon == std::string::npos ? 0 : colon);
    for (size_t i = 1, scale = 100000; dot != std::string::npos && scale > 0; ++i, scale /= 10) {
        if (dot + i >= moment.size() || moment[dot + i] < '0' || moment[dot + i] > '9') break;
        fraction += (moment[dot + i] - '0') * int64_t(scale);
    }
    call.out[1] = number(since_1900 * 1000000 + fraction);
    return Outcome();
}

Outcome progress_to_timestamp(ServerCall& call) {
    if (call.in[0].kind == Value::Null) return Outcome();
    int64_t micros = 0;
    if (!whole_number(call.in[0], &micros) || micros < 0)
        return failure(SQLE_CONVERSION_ERROR, "'" + call.in[0].as_text() + "' is no progress value");
    const int64_t seconds = micros / 1000000 - kDaysFrom1900To1970 * 86400;
    char fraction[24];
    snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros % 1000000));
    Value moment;
    Outcome o =
        run(call.conn.db, "SELECT strftime('%Y-%m-%d %H:%M:%S', ?1, 'unixepoch') || ?2",
            {number(seconds), text(fraction)}, [&](sqlite3_stmt* s) { moment = Value::from_column(s, 0); });
    if (o.sqlcode) return o;
    call.out[1] = moment;
    return Outcome();
}

}  // namespace

const std::vector<ServerProcedure>& sync_procedures() {
    using sql::ParamMode::In;
    using sql::ParamMode::Out;
    static const std::vector<ServerProcedure> procedures = {
        {"ty_sync_sub",
         {{In, "publication_id UNSIGNED INT"},
          {In, "site_name VARCHAR(128)"},
          {In, "setting VARCHAR(128)"},
          {In, "setting_value LONG VARCHAR"}},
         "",
         sync_sub,
         false,
         CallRight::Dba},
        {"ty_start_recording_commits",
         {{Out, "log_offset VARCHAR(128)"}},
         "",
         start_recording_commits,
         false,
         CallRight::Dba},
        {"ty_stop_recording_commits", {}, "", stop_recording_commits, false, CallRight::Dba},
        {"ty_conn_set_status",
         {{In, "status UNSIGNED INT"}, {In, "log_it CHAR(1) DEFAULT 'Y'"}},
         "",
         conn_set_status,
         false,
         CallRight::Dba},
        {"ty_check_commit",
         {{Out, "table_name VARCHAR(128)"}, {Out, "role_name VARCHAR(128)"}},
         "",
         check_commit,
         false},
        {"ty_convert_timestamp_to_vz_progress",
         {{In, "moment TIMESTAMP"}, {Out, "progress UNSIGNED BIGINT"}},
         "",
         timestamp_to_progress,
         true},
        {"ty_convert_vz_progress_to_timestamp",
         {{In, "progress UNSIGNED BIGINT"}, {Out, "moment TIMESTAMP"}},
         "",
         progress_to_timestamp,
         true},
    };
    return procedures;
}

}  // namespace esqlrt
