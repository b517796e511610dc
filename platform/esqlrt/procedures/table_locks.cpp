#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/catalogue/owners.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/log/log_writer.h"
#include "platform/esqlrt/procedures/language.h"
#include "platform/esqlrt/procedures/language_internal.h"
#include "platform/esqlrt/replication/replication.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/sql/parts.h"

namespace esqlrt {

using language::failure;
using sql::Node;

namespace {

// Locks by database file and table, shared by every connection of the process. A holder's number,
// name and user are copied when it locks: another thread lists them.
struct LockHolder {
    int mode = 0;       // its strongest
    bool hold = false;  // WITH HOLD: until the connection ends, not the transaction
    int id = 0;
    std::string name;
    std::string user;
};
struct TableLock {
    std::string owner, table;  // as the catalogue spells them
    std::map<Connection*, LockHolder> holders;
};
struct LockTableRegistry {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::pair<std::string, std::string>, TableLock> tables;
};
LockTableRegistry& lock_registry() {
    static LockTableRegistry* r = new LockTableRegistry;  // connections may outlive static destruction
    return *r;
}
// A table's entry: its database file (by its identity, whatever path reached it) and its engine
// name, whatever the case it is written in.
std::pair<std::string, std::string> lock_key(const Connection& conn, const std::string& table) {
    return {conn.file_id, upper(table)};
}

// Tables locked in the process: statements look at the registry only when there are some.
std::atomic<int> g_locked_tables{0};

// Whether another connection holds the table in a mode that keeps out a lock of this mode, or a
// plain statement (Share: a write; Exclusive: a read).
bool lock_conflicts(const TableLock& t, Connection* self, int mode) {
    for (const auto& h : t.holders)
        if (h.first != self &&
            (mode == sql::LockMode::Exclusive || h.second.mode == sql::LockMode::Exclusive))
            return true;
    return false;
}

// Takes the connection out of the registry's holders (with held: also where it locked WITH HOLD);
// true when it held anything it let go. *kept: whether it still holds some.
bool forget_holder(LockTableRegistry& r, Connection* conn, bool held = true, bool* kept = nullptr) {
    bool any = false;
    for (auto it = r.tables.begin(); it != r.tables.end();) {
        auto h = it->second.holders.find(conn);
        if (h != it->second.holders.end() && !held && h->second.hold) {
            if (kept) *kept = true;
        } else if (h != it->second.holders.end()) {
            it->second.holders.erase(h);
            any = true;
        }
        if (it->second.holders.empty()) {
            it = r.tables.erase(it);
            --g_locked_tables;
        } else {
            ++it;
        }
    }
    return any;
}

// What a statement or a lock waits for: a table, and the mode the waiter needs of it.
struct Blocked {
    const TableLock* table = nullptr;
    int mode = 0;
};

// The server ends a holder that has kept `waiter` out longer than the holder's blocking_others_timeout
// allows: its table and synchronization locks go at once (it may be idle in its client), its
// further calls get -1344 and its work is rolled back at the first of them. The registry's lock is
// held. True when some holder was ended.
bool interrupt_blockers(LockTableRegistry& r, const Blocked& b, Connection* waiter,
                        std::chrono::steady_clock::duration waited) {
    std::vector<Connection*> ended;
    for (const auto& h : b.table->holders) {
        Connection* holder = h.first;
        const long allowed = holder->blocking_others_ms.load();
        if (holder == waiter || allowed <= 0 || waited < std::chrono::milliseconds(allowed)) continue;
        if (b.mode != sql::LockMode::Exclusive && h.second.mode != sql::LockMode::Exclusive) continue;
        ended.push_back(holder);
    }
    for (Connection* holder : ended) {
        holder->interrupted.store(true);
        holder->rollback_due.store(true);
        holder->dropped.store(true);
        holder->cancel.store(true);
        forget_holder(r, holder);
        synchronization_forget(*holder);
    }
    if (ended.empty()) return false;
    log_wake_followers();
    r.changed.notify_all();
    return true;
}

// Waits while busy() names a table another connection holds: up to the blocking time-out, not at
// all with blocking off (-210 then), ended by a cancel. The guard holds the registry's lock.
template <class Busy>
Outcome wait_for_locks(Connection& conn, std::unique_lock<std::mutex>& guard, bool blocking, long timeout_ms,
                       Busy busy) {
    LockTableRegistry& r = lock_registry();
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const Blocked b = busy();
        const TableLock* held = b.table;
        if (!held) return Outcome();
        const std::string text = "Table '" + held->table + "' is locked by another connection";
        if (!blocking) return failure(SQLE_LOCKED, text);
        if (interrupt_blockers(r, b, &conn, std::chrono::steady_clock::now() - start)) continue;
        if (conn.cancel.load()) return failure(SQLE_INTERRUPTED, "Statement interrupted by user");
        if (timeout_ms > 0 && std::chrono::steady_clock::now() >= deadline) return failure(SQLE_LOCKED, text);
        // A bounded wait, so that a cancel is seen even without a time-out.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        if (timeout_ms > 0 && deadline < until) until = deadline;
        r.changed.wait_until(guard, until);
    }
}

}  // namespace

namespace language {

Outcome lock_tables(Connection& conn, const Node& n) {
    const sql::LockTableNode lock(n);
    const int mode = lock.mode();
    struct Wanted {
        std::pair<std::string, std::string> key;
        std::string owner, table;
    };
    std::vector<Wanted> wanted;
    for (const Node* t : lock.tables()->kids) {
        // The table must exist: a lock on nothing is an error.
        std::string stored;
        Outcome o = resolve_table(conn, sql::NameNode(t).owner(), t->value, false, &stored);
        if (o.sqlcode) return o;
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(conn.db,
                                    "SELECT name FROM SYS.sqlite_schema WHERE type = 'table' AND name = ?1 "
                                    "COLLATE NOCASE",
                                    -1, &stmt, nullptr);
        if (rc != SQLITE_OK) return engine_outcome(conn.db, rc);
        sqlite3_bind_text(stmt, 1, stored.data(), static_cast<int>(stored.size()), SQLITE_TRANSIENT);
        bool found = sqlite3_step(stmt) == SQLITE_ROW;
        if (found) stored = Value::from_column(stmt, 0).as_text();
        sqlite3_finalize(stmt);
        if (!found) return failure(SQLE_TABLE_NOT_FOUND, "Table '" + t->value + "' not found");
        Wanted w;
        w.key = lock_key(conn, stored);
        split_stored_table(conn, stored, &w.owner, &w.table);
        wanted.push_back(std::move(w));
    }
    bool blocking = true;
    long timeout_ms = 0;
    blocking_options(conn, &blocking, &timeout_ms);
    // The lock belongs to a transaction: one is opened when none is.
    Outcome b = server_work(conn, Work::Lock);
    if (b.sqlcode) return b;
    LockTableRegistry& r = lock_registry();
    std::unique_lock<std::mutex> guard(r.lock);
    Outcome o = wait_for_locks(conn, guard, blocking, timeout_ms, [&]() -> Blocked {
        for (const Wanted& w : wanted) {
            auto it = r.tables.find(w.key);
            if (it != r.tables.end() && lock_conflicts(it->second, &conn, mode)) return {&it->second, mode};
        }
        return {};
    });
    if (o.sqlcode) return o;
    for (const Wanted& w : wanted) {
        auto found = r.tables.find(w.key);
        if (found == r.tables.end()) {
            found = r.tables.emplace(w.key, TableLock()).first;
            found->second.owner = w.owner;
            found->second.table = w.table;
            ++g_locked_tables;
        }
        LockHolder& h = found->second.holders[&conn];
        if (h.mode < mode) h.mode = mode;
        h.hold = h.hold || lock.with_hold();
        h.id = conn.id;
        h.name = conn.name;
        h.user = conn.user;
    }
    conn.holds_table_locks = true;
    return Outcome();
}

}  // namespace language

void release_table_locks(Connection& conn) {
    if (!conn.holds_table_locks) return;
    LockTableRegistry& r = lock_registry();
    bool kept = false;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        forget_holder(r, &conn, false, &kept);
    }
    conn.holds_table_locks = kept;
    r.changed.notify_all();
}

void drop_table_locks(Connection* conn) {
    LockTableRegistry& r = lock_registry();
    bool any;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        any = forget_holder(r, conn);
    }
    if (any) r.changed.notify_all();
}

bool tables_locked() {
    return g_locked_tables.load() != 0;
}

Outcome wait_for_table_locks(Connection& conn, const TableUses& uses) {
    if (uses.empty() || g_locked_tables.load() == 0) return Outcome();
    bool blocking = true;
    long timeout_ms = 0;
    blocking_options(conn, &blocking, &timeout_ms);
    LockTableRegistry& r = lock_registry();
    std::unique_lock<std::mutex> guard(r.lock);
    return wait_for_locks(conn, guard, blocking, timeout_ms, [&]() -> Blocked {
        for (const auto& u : uses) {
            auto it = r.tables.find(lock_key(conn, u.first));
            const int mode = u.second ? sql::LockMode::Exclusive : sql::LockMode::Share;
            if (it != r.tables.end() && lock_conflicts(it->second, &conn, mode)) return {&it->second, mode};
        }
        return {};
    });
}

std::vector<TableLockInfo> table_locks(const std::string& file_id) {
    std::vector<TableLockInfo> out;
    LockTableRegistry& r = lock_registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (const auto& t : r.tables) {
        if (t.first.first != file_id) continue;
        for (const auto& h : t.second.holders)
            out.push_back({h.second.id, h.second.name, h.second.user, t.second.owner, t.second.table,
                           h.second.mode == sql::LockMode::Exclusive});
    }
    return out;
}

}  // namespace esqlrt
