// What the server commits and when.
#include <sqlite3.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/esqlrt/catalogue/owners.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/log/log_writer.h"
#include "platform/esqlrt/procedures/language.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/sql/parts.h"
#include "platform/esqlrt/sql/printer.h"

namespace esqlrt {

Outcome exec_plain(sqlite3* db, const char* sql) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? Outcome() : engine_outcome(db, rc);
}

// The server runs every connection in a transaction that a commit or rollback ends: work that
// writes opens one when none is open. Definitions commit what came before and themselves.
namespace {

// The connection's transaction, opened when none is: for writing, so that a write cannot meet
// another connection's at its commit.
Outcome open_transaction(Connection& conn, bool writes = true) {
    if (!sqlite3_get_autocommit(conn.db)) return Outcome();
    Outcome o = exec_plain(conn.db, writes ? "BEGIN IMMEDIATE" : "BEGIN");
    // The engine forgets the deferral at every commit.
    if (o.sqlcode == 0 && conn.wait_for_commit) o = exec_plain(conn.db, "PRAGMA defer_foreign_keys = ON");
    return o;
}

Outcome commit_open(Connection& conn) {
    return sqlite3_get_autocommit(conn.db) ? Outcome() : exec_plain(conn.db, "COMMIT");
}

}  // namespace

Outcome server_work(Connection& conn, Work kind, const std::function<Outcome()>& work) {
    if (kind != Work::Definition) {
        Outcome o = open_transaction(conn, kind == Work::Transaction);
        if (o.sqlcode == 0 && work) o = work();
        return o;
    }
    Outcome o = commit_open(conn);
    if (o.sqlcode || !work) return o;
    if ((o = open_transaction(conn)).sqlcode) return o;
    o = work();
    if (o.sqlcode) {
        if (!sqlite3_get_autocommit(conn.db)) exec_plain(conn.db, "ROLLBACK");
        return o;
    }
    return commit_open(conn);
}

Outcome definition_write(Connection& conn, const char* sql, const std::vector<std::string>& values,
                         int* changes) {
    return server_work(conn, Work::Definition, [&] {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(conn.db, sql, -1, &stmt, nullptr);
        if (rc != SQLITE_OK) return engine_outcome(conn.db, rc);
        for (size_t i = 0; i < values.size(); ++i)
            sqlite3_bind_text(stmt, static_cast<int>(i + 1), values[i].data(),
                              static_cast<int>(values[i].size()), SQLITE_TRANSIENT);
        rc = sqlite3_step(stmt);
        Outcome out = rc == SQLITE_DONE ? Outcome() : engine_outcome(conn.db, rc);
        sqlite3_finalize(stmt);
        if (changes) *changes = sqlite3_changes(conn.db);
        return out;
    });
}

Outcome begin_snapshot(Connection& conn) {
    // A read transaction holds its state only once it has read.
    return exec_plain(conn.db, "BEGIN; SELECT count(*) FROM SYS.sqlite_schema");
}

// DEFAULT AUTOINCREMENT keeps its counters with the engine's own, in the table the engine makes
// with its first AUTOINCREMENT table: a definition that numbers a column has it made first.
namespace {

Outcome make_counters_for(Connection& conn, const char* sql) {
    if (!sql || !strstr(sql, "kx_autoincrement(")) return Outcome();
    const char* schema = strncmp(sql, "CREATE TEMP ", 12) == 0 ? "temp" : "SYS";
    const std::string probe = std::string("SELECT 1 FROM ") + schema +
                              ".sqlite_schema WHERE type = 'table' AND name = 'sqlite_sequence'";
    sqlite3_stmt* check = nullptr;
    int rc = sqlite3_prepare_v2(conn.db, probe.c_str(), -1, &check, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(check);
    sqlite3_finalize(check);
    if (rc == SQLITE_ROW) return Outcome();
    if (rc != SQLITE_DONE) return engine_outcome(conn.db, rc);
    const std::string make = std::string("CREATE TABLE ") + schema +
                             ".kx_counters (k INTEGER PRIMARY KEY AUTOINCREMENT); DROP TABLE " + schema +
                             ".kx_counters";
    return exec_plain(conn.db, make.c_str());
}

// The names a DEFAULT AUTOINCREMENT's call was printed with: schema, table, column.
bool numbering_names(const std::string& call, std::string names[3]) {
    static const char kHead[] = "kx_autoincrement(";
    if (call.compare(0, sizeof kHead - 1, kHead) != 0) return false;
    size_t at = sizeof kHead - 1;
    for (int i = 0; i < 3; ++i) {
        if (i && call.compare(at, 2, ", ") != 0) return false;
        if (i) at += 2;
        if (at >= call.size() || call[at] != '\'') return false;
        names[i].clear();
        for (++at;; ++at) {
            if (at >= call.size()) return false;
            if (call[at] != '\'') {
                names[i] += call[at];
            } else if (at + 1 < call.size() && call[at + 1] == '\'') {
                names[i] += call[++at];
            } else {
                break;
            }
        }
        ++at;
    }
    return call.compare(at, std::string::npos, ")") == 0;
}

// Runs sql with its texts bound as ?1, ?2, ...
Outcome run_bound(sqlite3* db, const std::string& sql, std::initializer_list<const std::string*> values) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    int i = 0;
    for (const std::string* v : values)
        if (rc == SQLITE_OK) rc = sqlite3_bind_text(stmt, ++i, v->data(), int(v->size()), SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    Outcome out = rc == SQLITE_DONE || rc == SQLITE_ROW ? Outcome() : engine_outcome(db, rc);
    sqlite3_finalize(stmt);
    return out;
}

// A renamed table or column keeps the names its DEFAULT AUTOINCREMENT was printed with (the engine
// renames no text): the call and its counter take the new names, keeping the number reached.
Outcome follow_renames(Connection& conn, const std::string& schema) {
    const std::string find = "SELECT t.name, t.sql, c.name, c.dflt_value FROM " + schema +
                             ".sqlite_schema t, pragma_table_info(t.name, '" + schema +
                             "') c WHERE t.type = 'table' AND t.sql GLOB '*kx_autoincrement(*' AND "
                             "c.dflt_value GLOB 'kx_autoincrement(*'";
    std::vector<std::pair<std::string, std::string>> tables, counters;  // name and text, old and new key
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn.db, find.c_str(), -1, &stmt, nullptr);
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        if ((rc = sqlite3_step(stmt)) != SQLITE_ROW) break;
        auto text = [stmt](int i) {
            const unsigned char* t = sqlite3_column_text(stmt, i);
            return std::string(t ? reinterpret_cast<const char*>(t) : "",
                               size_t(sqlite3_column_bytes(stmt, i)));
        };
        const std::string table = text(0), column = text(2), call = text(3);
        std::string names[3];
        if (!numbering_names(call, names) || (names[1] == table && names[2] == column)) continue;
        if (tables.empty() || tables.back().first != table) tables.emplace_back(table, text(1));
        std::string& sql = tables.back().second;
        const size_t at = sql.find(call);
        if (at == std::string::npos) continue;
        sql.replace(at, call.size(),
                    "kx_autoincrement(" + sql::text_literal(names[0]) + ", " + sql::text_literal(table) +
                        ", " + sql::text_literal(column) + ")");
        counters.emplace_back(names[1] + "." + names[2], table + "." + column);
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return engine_outcome(conn.db, rc);
    if (counters.empty()) return Outcome();
    // The engine changes no default in place: the table's record is rewritten, as the engine allows
    // for a default, and the schema's version moves on so that every connection reads it again.
    Outcome o = exec_plain(conn.db, "BEGIN");
    const bool checking = conn.checking;
    conn.checking = false;
    sqlite3_db_config(conn.db, SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
    int64_t version = 0;
    sqlite3_stmt* read = nullptr;
    if (o.sqlcode == 0 &&
        sqlite3_prepare_v2(conn.db, ("PRAGMA " + schema + ".schema_version").c_str(), -1, &read, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(read) == SQLITE_ROW)
        version = sqlite3_column_int64(read, 0);
    sqlite3_finalize(read);
    if (o.sqlcode == 0) o = exec_plain(conn.db, ("PRAGMA " + schema + ".writable_schema = ON").c_str());
    for (const auto& [table, sql] : tables)
        if (o.sqlcode == 0)
            o = run_bound(
                conn.db,
                "UPDATE " + schema + ".sqlite_schema SET sql = ?1 WHERE type = 'table' AND name = ?2",
                {&sql, &table});
    for (const auto& [from, to] : counters) {
        if (o.sqlcode == 0)
            o = run_bound(conn.db, "DELETE FROM " + schema + ".sqlite_sequence WHERE name = ?1", {&to});
        if (o.sqlcode == 0)
            o = run_bound(conn.db, "UPDATE " + schema + ".sqlite_sequence SET name = ?2 WHERE name = ?1",
                          {&from, &to});
    }
    if (o.sqlcode == 0)
        o = exec_plain(conn.db,
                       ("PRAGMA " + schema + ".schema_version = " + std::to_string(version + 1)).c_str());
    exec_plain(conn.db, ("PRAGMA " + schema + ".writable_schema = OFF").c_str());
    sqlite3_db_config(conn.db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    conn.checking = checking;
    if (o.sqlcode == 0) return exec_plain(conn.db, "COMMIT");
    if (!sqlite3_get_autocommit(conn.db)) exec_plain(conn.db, "ROLLBACK");
    return o;
}

// The connection's own tables stand outside its transactions: a rollback leaves the ones made in it
// and does not bring back the ones dropped in it (their rows follow the transaction).
struct OwnObject {
    std::string type, name, sql;
    bool operator==(const OwnObject& o) const { return type == o.type && name == o.name && sql == o.sql; }
};

bool read_own_objects(sqlite3* db, std::vector<OwnObject>* out) {
    // The engine's own work tables ("kx_") and SQLite's are not the connection's definitions.
    static const char kList[] =
        "SELECT type, name, sql FROM temp.sqlite_schema WHERE sql IS NOT NULL AND name NOT LIKE "
        "'sqlite\\_%' ESCAPE '\\' AND name NOT LIKE 'kx\\_%' ESCAPE '\\' ORDER BY rowid";
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, kList, -1, &stmt, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        auto text = [&](int i) {
            const unsigned char* t = sqlite3_column_text(stmt, i);
            return std::string(t ? reinterpret_cast<const char*>(t) : "");
        };
        out->push_back({text(0), text(1), text(2)});
        rc = SQLITE_OK;
    }
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE;
}

// The engine keeps a temporary definition without its TEMP word: put back so that it is made there.
std::string temporary_definition(const OwnObject& o) {
    const bool index = o.type == "index";
    const size_t word = o.sql.find(index ? " INDEX " : " ");
    if (word == std::string::npos) return std::string();
    return index ? o.sql.substr(0, word + 7) + "temp." + o.sql.substr(word + 7)
                 : o.sql.substr(0, word + 1) + "TEMP" + o.sql.substr(word);
}

Outcome rollback_keeping_own_tables(Connection& conn, const char* rollback) {
    std::vector<OwnObject> before, after;
    const bool known = read_own_objects(conn.db, &before);
    Outcome o = exec_plain(conn.db, rollback);
    if (o.sqlcode || !known || before.empty() || !read_own_objects(conn.db, &after)) return o;
    auto holds = [](const std::vector<OwnObject>& list, const OwnObject& x) {
        for (const OwnObject& y : list)
            if (y == x) return true;
        return false;
    };
    for (const OwnObject& x : after) {
        if (x.type != "table" || holds(before, x)) continue;
        std::string drop = "DROP TABLE temp.";
        sql::append_quoted(&drop, x.name);
        if ((o = exec_plain(conn.db, drop.c_str())).sqlcode) return o;
    }
    for (const OwnObject& x : before) {
        if (holds(after, x)) continue;
        const std::string make = temporary_definition(x);
        if (make.empty()) continue;
        if ((o = make_counters_for(conn, make.c_str())).sqlcode) return o;
        if ((o = exec_plain(conn.db, make.c_str())).sqlcode) return o;
    }
    return o;
}

}  // namespace

Outcome make_counters(Connection& conn, sqlite3_stmt* stmt) {
    return make_counters_for(conn, sqlite3_sql(stmt));
}

bool own_table_definition(const sql::Node* root) {
    if (!root || (root->kind != sql::Kind::CreateTable && root->kind != sql::Kind::Drop)) return false;
    const sql::Node* table = root->kids.empty() ? nullptr : root->kids[0];
    const bool hash_name = table && !table->value.empty() && table->value[0] == '#';
    // A global temporary table is defined for the database, as any table is: its definition commits.
    if (root->kind == sql::Kind::CreateTable) {
        const sql::CreateTableNode create(root);
        return (create.temporary() && !create.global_temporary()) || hash_name;
    }
    return hash_name;
}

Outcome before_statement(Connection& conn, sqlite3_stmt* stmt, bool ddl, const TableUses* uses,
                         TableDefinition* definition) {
    if (ddl) {
        // A definition commits what came before, then runs in a transaction of its own, with what
        // the catalogue records of it (the owners of tables, their grants).
        Outcome o = commit_open(conn);
        if (o.sqlcode == 0) o = make_counters(conn, stmt);
        // A tool's work table goes while another connection writes the file.
        if (o.sqlcode == 0 && definition && defines_own_table(conn, *definition)) return o;
        if (o.sqlcode == 0) o = open_transaction(conn);
        if (o.sqlcode == 0 && definition) o = before_definition(conn, definition);
        if (o.sqlcode && !sqlite3_get_autocommit(conn.db)) exec_plain(conn.db, "ROLLBACK");
        return o;
    }
    if (sqlite3_stmt_readonly(stmt)) return Outcome();
    // Temporary tables live outside the file: writing them needs no lock of it. A later write of the
    // file's tables in the same transaction takes the lock then, or fails with a deadlock when it
    // has read the file meanwhile and another connection writes it (SQLite cannot wait then).
    bool file_written = !uses;
    for (size_t i = 0; uses && i < uses->size() && !file_written; ++i) file_written = (*uses)[i].second;
    return open_transaction(conn, file_written);
}

Outcome after_statement(Connection& conn, bool ddl, const TableDefinition* definition) {
    if (!ddl) return Outcome();
    Outcome o = definition ? record_definition(conn, *definition) : Outcome();
    if (o.sqlcode == 0) o = follow_trigger_tables(conn);
    if (o.sqlcode) {
        if (!sqlite3_get_autocommit(conn.db)) exec_plain(conn.db, "ROLLBACK");
        return o;
    }
    o = commit_open(conn);
    for (const char* schema : {"SYS", "temp"})
        if (o.sqlcode == 0) o = follow_renames(conn, schema);
    return o;
}

void abandon_statement(Connection& conn, bool ddl, bool was_open) {
    log_statement_failed(conn);
    if ((ddl || !was_open) && !sqlite3_get_autocommit(conn.db)) rollback_keeping_own_tables(conn, "ROLLBACK");
}

Outcome before_step(Connection& conn, Statement& st) {
    Outcome o;  // the one outcome returned: no copy on the way out
    if (!st.stmt) return o;
    if (!st.tables.empty() && tables_locked() && (o = wait_for_table_locks(conn, st.tables)).sqlcode)
        return o;
    // Inside a transaction a statement that defines nothing opens nothing (before_statement).
    if (st.is_own_table)
        o = make_counters(conn, st.stmt);
    else if (st.is_ddl || sqlite3_get_autocommit(conn.db))
        o = before_statement(conn, st.stmt, st.is_ddl, &st.tables, &st.definition);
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
    if (op == sql::End::Savepoint) o = open_transaction(conn);
    if (o.sqlcode == 0)
        o = op == sql::End::RollbackToSavepoint ? rollback_keeping_own_tables(conn, sql.c_str())
                                                : exec_plain(conn.db, sql.c_str());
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
    return commit ? exec_plain(conn.db, "COMMIT") : rollback_keeping_own_tables(conn, "ROLLBACK");
}

namespace {

Outcome rollback_refused(int32_t at) {
    Outcome o;
    o.sqlcode = SQLE_ROLLBACK_REFUSED;
    o.text = "A ROLLBACK is refused here: the option allow_rollback is Off";
    o.error_offset = at;
    return o;
}

bool rolls_back(int op) {
    return op == sql::End::Rollback || op == sql::End::RollbackToSavepoint;
}

}  // namespace

const sql::Node* transaction_statement_in(const sql::Node* n, bool rollbacks_only) {
    if (!n || n->kind == sql::Kind::CreateProcedure || n->kind == sql::Kind::CreateTrigger) return nullptr;
    if (n->kind == sql::Kind::Transaction && (!rollbacks_only || rolls_back(n->op))) return n;
    for (const sql::Node* k : n->kids)
        if (const sql::Node* t = transaction_statement_in(k, rollbacks_only)) return t;
    return nullptr;
}

Outcome refuse_rollback(const Connection& conn, const sql::Node* root) {
    if (!conn.rollback_refused) return Outcome();
    const sql::Node* t = transaction_statement_in(root, true);
    return t ? rollback_refused(int32_t(t->begin)) : Outcome();
}

Outcome transaction(Connection& conn, int op, const std::string& name) {
    // What the runtime's own rollback call does is not refused: only the statement.
    if (conn.rollback_refused && rolls_back(op)) return rollback_refused(0);
    switch (op) {
        case sql::End::Commit:
        case sql::End::Rollback:
            return end_transaction(conn, op == sql::End::Commit);
        case sql::End::Begin:
            return open_transaction(conn);
        default:
            return savepoint(conn, op, name);
    }
}

Outcome transaction_statement(Connection& conn, const std::vector<std::string>& args) {
    return transaction(conn, std::stoi(args[0]), args[1]);
}

}  // namespace esqlrt
