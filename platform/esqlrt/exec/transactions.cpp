// What the server commits and when.
#include <sqlite3.h>

#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/log/log_writer.h"
#include "platform/esqlrt/runtime/runtime.h"

namespace esqlrt {

Outcome exec_plain(sqlite3* db, const char* sql) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? Outcome() : engine_outcome(db, rc);
}

// The server runs every connection in a transaction that a commit or rollback ends: work that
// writes opens one when none is open. Definitions commit what came before and themselves.
Outcome before_step(Connection& conn, Statement& st) {
    if (!st.stmt) return Outcome();
    Outcome o;
    if (st.is_ddl) {
        if (!sqlite3_get_autocommit(conn.db)) o = exec_plain(conn.db, "COMMIT");
    } else if (!sqlite3_stmt_readonly(st.stmt) && sqlite3_get_autocommit(conn.db)) {
        o = exec_plain(conn.db, "BEGIN IMMEDIATE");
    }
    if (o.sqlcode == 0) log_statement_start(conn);
    return o;
}

}  // namespace esqlrt
