// What the server commits and when.
#include <sqlite3.h>

#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/log/log_writer.h"
#include "platform/esqlrt/procedures/language.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/sql/printer.h"

namespace esqlrt {

Outcome exec_plain(sqlite3* db, const char* sql) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? Outcome() : engine_outcome(db, rc);
}

// The server runs every connection in a transaction that a commit or rollback ends: work that
// writes opens one when none is open. Definitions commit what came before and themselves.
Outcome before_step(Connection& conn, Statement& st) {
    if (!st.stmt) return Outcome();
    Outcome o = wait_for_table_locks(conn, st.tables);
    if (o.sqlcode) return o;
    if (st.is_ddl) {
        if (!sqlite3_get_autocommit(conn.db)) o = exec_plain(conn.db, "COMMIT");
    } else if (!sqlite3_stmt_readonly(st.stmt) && sqlite3_get_autocommit(conn.db)) {
        o = exec_plain(conn.db, "BEGIN IMMEDIATE");
    }
    if (o.sqlcode == 0) log_statement_start(conn);
    return o;
}

Outcome savepoint(Connection& conn, int op, const std::string& name) {
    Outcome o;
    if (name.find('\0') != std::string::npos) {
        o.sqlcode = SQLE_SYNTAX_ERROR;
        o.text = "A savepoint's name cannot hold a NUL byte";
        return o;
    }
    std::string sql = op == sql::End::Savepoint             ? "SAVEPOINT "
                      : op == sql::End::RollbackToSavepoint ? "ROLLBACK TO SAVEPOINT "
                                                            : "RELEASE SAVEPOINT ";
    sql::append_quoted(&sql, name);
    // Savepoints live inside the connection's transaction: the engine's own outer one would
    // commit at its release.
    if (op == sql::End::Savepoint && sqlite3_get_autocommit(conn.db))
        o = exec_plain(conn.db, "BEGIN IMMEDIATE");
    if (o.sqlcode == 0) o = exec_plain(conn.db, sql.c_str());
    if (o.sqlcode) return o;
    if (op == sql::End::Savepoint)
        log_savepoint(conn, name);
    else if (op == sql::End::RollbackToSavepoint)
        log_rollback_to_savepoint(conn, name);
    else
        log_release_savepoint(conn, name);
    return o;
}

Outcome end_transaction(Connection& conn, bool commit) {
    if (sqlite3_get_autocommit(conn.db)) return Outcome();
    return exec_plain(conn.db, commit ? "COMMIT" : "ROLLBACK");
}

Outcome transaction(Connection& conn, int op, const std::string& name) {
    switch (op) {
        case sql::End::Commit:
        case sql::End::Rollback:
            return end_transaction(conn, op == sql::End::Commit);
        case sql::End::Begin:
            return sqlite3_get_autocommit(conn.db) ? exec_plain(conn.db, "BEGIN IMMEDIATE") : Outcome();
        default:
            return savepoint(conn, op, name);
    }
}

Outcome transaction_statement(Connection& conn, const std::vector<std::string>& args) {
    return transaction(conn, std::stoi(args[0]), args[1]);
}

}  // namespace esqlrt
