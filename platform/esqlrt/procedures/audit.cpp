// The server's audit trail: ty_audit_string writes one row of SYS.SYSAUDITING (time, user, text)
// and keeps it whatever becomes of the caller's transaction, as a trail must. Inside an open
// transaction the row waits for that transaction's end (commit or rollback) and is then written on
// its own: the call never commits the caller's work. While another connection of the process
// writes the file, the row waits for that writer's transaction to end, never for its lock: the
// writer may be kept open by the very thread that calls (a tool's second connection), which would
// wait out the lock's time and lose the row. A database without the table cannot record, and the
// call fails at once.
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/store/dbstore.h"

namespace esqlrt {

namespace {

const char kAuditInsert[] =
    "INSERT INTO SYS.SYSAUDITING (audit_time, user_name, audit_text) VALUES (?1, ?2, ?3)";

// Rows that wait for a writer of the process to end its transaction, by the file's identity; the
// next connection of the file to end a call outside a transaction, with no writer of the process
// left, writes them. Thread-safe.
std::mutex g_waiting_lock;
std::map<std::string, std::vector<PendingAudit>> g_waiting_rows;
std::atomic<size_t> g_waiting{0};

void keep_waiting(const std::string& file, std::vector<PendingAudit> rows) {
    if (rows.empty()) return;
    std::lock_guard<std::mutex> guard(g_waiting_lock);
    std::vector<PendingAudit>& kept = g_waiting_rows[file];
    kept.insert(kept.end(), rows.begin(), rows.end());
    g_waiting += rows.size();
}

void take_waiting(const std::string& file, std::vector<PendingAudit>* out) {
    std::lock_guard<std::mutex> guard(g_waiting_lock);
    const auto it = g_waiting_rows.find(file);
    if (it == g_waiting_rows.end()) return;
    g_waiting -= it->second.size();
    out->insert(out->begin(), it->second.begin(), it->second.end());
    g_waiting_rows.erase(it);
}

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
Outcome write_audit_row(sqlite3* db, sqlite3_stmt* stmt, const PendingAudit& row) {
    sqlite3_bind_text(stmt, 1, row.time.data(), static_cast<int>(row.time.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, row.user.data(), static_cast<int>(row.user.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, row.text.data(), static_cast<int>(row.text.size()), SQLITE_TRANSIENT);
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
    const PendingAudit row{now_text(db), conn.user, text};
    if (!sqlite3_get_autocommit(db)) {
        sqlite3_finalize(stmt);
        conn.pending_audit.push_back(row);
        return Outcome();
    }
    if (store_written_elsewhere(db)) {
        sqlite3_finalize(stmt);
        keep_waiting(conn.file_id, {row});
        return Outcome();
    }
    return write_audit_row(db, stmt, row);
}

bool audit_rows_waiting() {
    return g_waiting.load() != 0;
}

void flush_pending_audit(Connection& conn) {
    if (!conn.db || !sqlite3_get_autocommit(conn.db)) return;
    std::vector<PendingAudit> rows;
    rows.swap(conn.pending_audit);
    const bool elsewhere = store_written_elsewhere(conn.db);
    if (g_waiting.load() && !elsewhere) take_waiting(conn.file_id, &rows);
    if (elsewhere) return keep_waiting(conn.file_id, std::move(rows));
    for (auto row = rows.begin(); row != rows.end(); ++row) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(conn.db, kAuditInsert, -1, &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            continue;
        }
        // A writer of another process that outlasted the wait: the rows wait for the next end.
        const Outcome o = write_audit_row(conn.db, stmt, *row);
        if (o.sqlcode == SQLE_LOCKED || o.sqlcode == SQLE_DEADLOCK)
            return keep_waiting(conn.file_id, std::vector<PendingAudit>(row, rows.end()));
    }
}

}  // namespace esqlrt
