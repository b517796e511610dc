// The server's audit trail: ty_audit_string writes one row of SYS.SYSAUDITING (time, user, text)
// and keeps it whatever becomes of the caller's transaction, as a trail must. Inside an open
// transaction the row waits for that transaction's end (commit or rollback) and is then written on
// its own: the call never commits the caller's work. A database without the table cannot record,
// and the call fails at once.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "platform/esqlrt/runtime/runtime.h"

namespace esqlrt {

namespace {

const char kAuditInsert[] =
    "INSERT INTO SYS.SYSAUDITING (audit_time, user_name, audit_text) VALUES (?1, ?2, ?3)";

// The time of the call, not of the transaction's end.
std::string now_text(sqlite3* db) {
    std::string out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT strftime('%Y-%m-%d %H:%M:%f', 'now')", -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
}

// Steps and finalizes stmt (kAuditInsert).
Outcome write_audit_row(sqlite3* db, sqlite3_stmt* stmt, const std::string& time, const std::string& user,
                        const std::string& text) {
    sqlite3_bind_text(stmt, 1, time.data(), static_cast<int>(time.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, user.data(), static_cast<int>(user.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    Outcome out;
    if (rc != SQLITE_DONE) out = engine_outcome(db, rc);
    sqlite3_finalize(stmt);
    return out;
}

}  // namespace

Outcome write_audit_string(Connection& conn, const std::string& text) {
    sqlite3* db = conn.db;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, kAuditInsert, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return engine_outcome(db, rc);
    Outcome out;
    if (!sqlite3_get_autocommit(db)) {
        sqlite3_finalize(stmt);
        conn.pending_audit.push_back({now_text(db), text});
        return out;
    }
    out = write_audit_row(db, stmt, now_text(db), conn.user, text);
    return out;
}

void flush_pending_audit(Connection& conn) {
    if (conn.pending_audit.empty() || !conn.db || !sqlite3_get_autocommit(conn.db)) return;
    std::vector<PendingAudit> rows;
    rows.swap(conn.pending_audit);
    for (const PendingAudit& row : rows) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(conn.db, kAuditInsert, -1, &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            continue;
        }
        write_audit_row(conn.db, stmt, row.time, conn.user, row.text);
    }
}

}  // namespace esqlrt
