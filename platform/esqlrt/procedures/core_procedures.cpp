// The server's own procedures every database has: the audit trail, roles.
#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "platform/esqlrt/procedures/language.h"
#include "platform/esqlrt/procedures/registry.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/runtime/values.h"
#include "platform/esqlrt/sql/tree.h"
#include "platform/esqlrt/store/dbstore.h"

namespace esqlrt {
namespace {

Outcome audit_string(ServerCall& args) {
    return write_audit_string(args.conn,
                              args.in[0].kind == Value::Null ? std::string() : args.in[0].as_text());
}

// Who holds which role, as grants (grantee, role_name, grant_type): the grants the catalogue
// keeps, membership of PUBLIC, and DBA authority as the role SYS_AUTH_DBA_ROLE, which holds every
// system role and may grant it.
std::string role_edges(sqlite3* db) {
    std::string edges =
        "SELECT u.user_name AS grantee, 'PUBLIC' AS role_name, 'NO ADMIN' AS grant_type FROM SYS.SYSGROUP g "
        "JOIN SYS.SYSUSER u ON u.user_id = g.group_member WHERE g.group_id = 2 UNION ALL SELECT user_name, "
        "'SYS_AUTH_DBA_ROLE', 'NO ADMIN' FROM SYS.SYSUSERPERM WHERE dbaauth = 'Y' AND user_id <> 0";
    for (const char* role : system_roles())
        edges += std::string(" UNION ALL SELECT 'SYS_AUTH_DBA_ROLE', '") + role + "', 'WITH ADMIN'";
    if (sqlite3_table_column_metadata(db, "SYS", "SYSROLEGRANT", "grant_type", nullptr, nullptr, nullptr,
                                      nullptr, nullptr) == SQLITE_OK)
        edges += " UNION ALL SELECT grantee, role_name, grant_type FROM SYS.SYSROLEGRANT";
    return edges;
}

// The roles of a user or role, as rows (role_name, parent_role_name, grant_type, role_level):
// 'no_expand' those granted to it; 'expand_down' also the roles those hold, level by level;
// 'expand_up' the users and roles it is granted to, and theirs, at negative levels. A grant that
// is ADMIN ONLY passes on nothing. The third argument keeps 'all' grants, the 'no_admin' ones that
// let the role be used, or the 'admin' ones that let it be granted. No name: the connection's user.
Outcome display_roles(ServerCall& args) {
    const std::string who = args.in[0].kind == Value::Null ? args.conn.user : args.in[0].as_text();
    const std::string mode = args.in[1].kind == Value::Null ? "no_expand" : lower(args.in[1].as_text());
    const std::string kept = args.in[2].kind == Value::Null ? "all" : lower(args.in[2].as_text());
    const char* filter = kept == "all"        ? "1"
                         : kept == "no_admin" ? "grant_type <> 'ADMIN ONLY'"
                         : kept == "admin"    ? "grant_type <> 'NO ADMIN'"
                                              : nullptr;
    if (!filter || (mode != "no_expand" && mode != "expand_down" && mode != "expand_up")) {
        Outcome o;
        o.sqlcode = SQLE_ERROR;
        o.text = "Invalid argument '" + (filter ? mode : kept) + "' for sp_displayroles";
        return o;
    }
    // Levels are bounded so that grants in a cycle end; each row is kept at its nearest level.
    const bool up = mode == "expand_up";
    const std::string deeper = mode == "no_expand" ? " AND 0" : " AND abs(h.role_level) < 64";
    const std::string sql =
        "WITH RECURSIVE edges(grantee, role_name, grant_type) AS (" + role_edges(args.conn.db) +
        "), held(role_name, parent_role_name, grant_type, role_level) AS (" +
        (up ? "SELECT grantee, role_name, grant_type, -1 FROM edges WHERE role_name = ?1 COLLATE NOCASE"
              " UNION SELECT e.grantee, e.role_name, e.grant_type, h.role_level - 1 FROM edges e JOIN held h"
              " ON e.role_name = h.role_name COLLATE NOCASE WHERE h.grant_type <> 'ADMIN ONLY'"
            : "SELECT role_name, grantee, grant_type, 1 FROM edges WHERE grantee = ?1 COLLATE NOCASE"
              " UNION SELECT e.role_name, e.grantee, e.grant_type, h.role_level + 1 FROM edges e JOIN held h"
              " ON e.grantee = h.role_name COLLATE NOCASE WHERE h.grant_type <> 'ADMIN ONLY'") +
        deeper + ") SELECT role_name, parent_role_name, grant_type, " + (up ? "max" : "min") +
        "(role_level) AS role_level FROM held WHERE " + filter +
        " GROUP BY role_name, parent_role_name, grant_type ORDER BY abs(role_level), role_name, "
        "parent_role_name";
    ResultSet set;
    set.names = {"role_name", "parent_role_name", "grant_type", "role_level"};
    set.types = {"VARCHAR(128)", "VARCHAR(128)", "VARCHAR(10)", "SMALLINT"};
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(args.conn.db, sql.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return engine_outcome(args.conn.db, rc);
    sqlite3_bind_text(stmt, 1, who.data(), static_cast<int>(who.size()), SQLITE_TRANSIENT);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        set.rows.push_back({Value::from_column(stmt, 0), Value::from_column(stmt, 1),
                            Value::from_column(stmt, 2), Value::from_column(stmt, 3)});
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return engine_outcome(args.conn.db, rc);
    args.add_result(std::move(set));
    return Outcome();
}

int64_t number(const Value& v) {
    return v.kind == Value::Integer ? v.i
           : v.kind == Value::Real  ? static_cast<int64_t>(v.d)
           : v.kind == Value::Text  ? strtoll(v.bytes.c_str(), nullptr, 10)
                                    : 0;
}

// The table locks held on the connection's database, as rows of eleven columns (the second the
// holder's number): of one connection (0: of all), one owner and one table (null: any).
Outcome list_locks(ServerCall& args) {
    const int64_t only = number(args.in[0]);
    auto matches = [](const Value& wanted, const std::string& name) {
        return wanted.kind == Value::Null || iequals(wanted.as_text(), name);
    };
    ResultSet set;
    set.names = {"conn_name", "conn_id",    "user_id",       "table_type", "creator",       "table_name",
                 "index_id",  "lock_class", "lock_duration", "lock_type",  "row_identifier"};
    set.types = {"VARCHAR(128)", "INTEGER", "VARCHAR(128)", "CHAR(6)", "VARCHAR(128)",   "VARCHAR(128)",
                 "INTEGER",      "CHAR(8)", "CHAR(11)",     "CHAR(9)", "UNSIGNED BIGINT"};
    std::vector<TableLockInfo> locks = table_locks(args.conn.file_id);
    const int64_t most = args.in[3].kind == Value::Null ? 1000 : number(args.in[3]);
    for (const TableLockInfo& l : locks) {
        if ((only != 0 && l.conn_id != only) || !matches(args.in[1], l.owner) ||
            !matches(args.in[2], l.table))
            continue;
        if (most > 0 && static_cast<int64_t>(set.rows.size()) >= most) break;
        Value id;
        id.kind = Value::Integer;
        id.i = l.conn_id;
        set.rows.push_back({Value::text(l.conn_name), id, Value::text(l.user), Value::text("BASE"),
                            Value::text(l.owner), Value::text(l.table), Value(), Value::text("Table"),
                            Value::text("Transaction"), Value::text(l.exclusive ? "Exclusive" : "Shared"),
                            Value()});
    }
    args.add_result(std::move(set));
    return Outcome();
}

// The pages of the database file as they are: each table's pages and those of its indexes (the
// engine's b-trees, read page by page), the free pages, the engine's pointer-map pages, and the
// rest (the fixed pages of our format and the engine's own schema). One row per table, in id
// order, then the totals as rows named "Total pages", "Free pages", "Bit map pages" and "Other
// pages" whose count is in the table-pages column.
Outcome table_page_usage(ServerCall& args) {
    sqlite3* db = args.conn.db;
    struct Tree {
        int64_t pages = 0, used = 0, size = 0;
    };
    std::map<std::string, Tree> trees;
    auto run = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) -> int {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            row(stmt);
            rc = SQLITE_OK;
        }
        sqlite3_finalize(stmt);
        return rc == SQLITE_DONE || rc == SQLITE_OK ? SQLITE_OK : rc;
    };
    auto text = [](sqlite3_stmt* stmt, int column) {
        const unsigned char* t = sqlite3_column_text(stmt, column);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    int rc = run("SELECT name, count(*), sum(pgsize - unused), sum(pgsize) FROM dbstat('SYS') GROUP BY name",
                 [&](sqlite3_stmt* stmt) {
                     Tree& t = trees[text(stmt, 0)];
                     t.pages = sqlite3_column_int64(stmt, 1);
                     t.used = sqlite3_column_int64(stmt, 2);
                     t.size = sqlite3_column_int64(stmt, 3);
                 });
    // Each table's own tree and the trees of its indexes, by the table's id.
    struct Usage {
        std::string name;
        Tree table, index;
    };
    std::map<int64_t, Usage> tables;
    std::map<std::string, int64_t> id_of;  // the engine's name of each table
    if (rc == SQLITE_OK)
        rc = run(
            "SELECT rowid, name FROM SYS.sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
            "ESCAPE '\\'",
            [&](sqlite3_stmt* stmt) {
                const int64_t id = sqlite3_column_int64(stmt, 0);
                id_of[text(stmt, 1)] = id;
                tables[id].table = trees[text(stmt, 1)];
            });
    if (rc == SQLITE_OK)
        rc =
            run("SELECT name, tbl_name FROM SYS.sqlite_schema WHERE type = 'index'", [&](sqlite3_stmt* stmt) {
                auto owner = id_of.find(text(stmt, 1));
                if (owner == id_of.end()) return;
                const Tree& t = trees[text(stmt, 0)];
                Tree& sum = tables[owner->second].index;
                sum.pages += t.pages;
                sum.used += t.used;
                sum.size += t.size;
            });
    // The dialect's names (without the owner), as the catalogue gives them.
    if (rc == SQLITE_OK)
        rc = run("SELECT table_id, table_name FROM SYS.SYSTAB", [&](sqlite3_stmt* stmt) {
            auto t = tables.find(sqlite3_column_int64(stmt, 0));
            if (t != tables.end()) t->second.name = text(stmt, 1);
        });
    int64_t engine_pages = 0, free_pages = 0;
    if (rc == SQLITE_OK)
        rc = run("PRAGMA SYS.page_count",
                 [&](sqlite3_stmt* stmt) { engine_pages = sqlite3_column_int64(stmt, 0); });
    if (rc == SQLITE_OK)
        rc = run("PRAGMA SYS.freelist_count",
                 [&](sqlite3_stmt* stmt) { free_pages = sqlite3_column_int64(stmt, 0); });
    if (rc != SQLITE_OK) return engine_outcome(db, rc);

    int64_t in_trees = 0, in_tables = 0;
    for (const auto& t : trees) in_trees += t.second.pages;
    for (const auto& t : tables) in_tables += t.second.table.pages + t.second.index.pages;
    const int64_t fixed = store_fixed_pages(db);
    const int64_t total = fixed + engine_pages;
    // Pages no tree and no free list holds are the engine's pointer maps.
    const int64_t maps = std::max<int64_t>(0, engine_pages - in_trees - free_pages);
    const int64_t other = fixed + (in_trees - in_tables);
    auto percent = [](int64_t part, int64_t whole) { return whole > 0 ? part * 100 / whole : 0; };
    ResultSet set;
    set.names = {"table_id",       "table_pages", "table_pct_used", "index_pages",
                 "index_pct_used", "pct_of_file", "table_name"};
    set.types = {"UNSIGNED INT", "UNSIGNED INT", "UNSIGNED INT", "UNSIGNED INT",
                 "UNSIGNED INT", "UNSIGNED INT", "VARCHAR(128)"};
    for (const auto& [id, u] : tables)
        set.rows.push_back(
            {Value::integer(id), Value::integer(u.table.pages),
             Value::integer(percent(u.table.used, u.table.size)), Value::integer(u.index.pages),
             Value::integer(percent(u.index.used, u.index.size)),
             Value::integer(percent(u.table.pages + u.index.pages, total)), Value::text(u.name)});
    for (const auto& [name, count] : std::vector<std::pair<const char*, int64_t>>{{"Total pages", total},
                                                                                  {"Free pages", free_pages},
                                                                                  {"Bit map pages", maps},
                                                                                  {"Other pages", other}})
        set.rows.push_back({Value::integer(0), Value::integer(count), Value::integer(0), Value::integer(0),
                            Value::integer(0), Value::integer(percent(count, total)), Value::text(name)});
    args.add_result(std::move(set));
    return Outcome();
}

}  // namespace

const std::vector<const char*>& system_roles() {
    // RESOURCE lets a user make procedures and functions of its own; READ FILE and WRITE FILE let
    // LOAD, UNLOAD and the unload's folder reach the server's files.
    static const std::vector<const char*> roles = {
        "ACCESS USER PASSWORD", "BACKUP DATABASE", "EXECUTE ANY PROCEDURE",
        "MANAGE REPLICATION",   "READ FILE",       "RESOURCE",
        "SELECT ANY TABLE",     "SERVER OPERATOR", "WRITE FILE"};
    return roles;
}

int user_has_role(sqlite3* db, const Value& user, const Value& role) {
    sqlite3_stmt* stmt = nullptr;
    // Roles held by roles count; a cycle of grants ends because UNION keeps each role once.
    int rc = sqlite3_prepare_v2(
        db,
        "WITH RECURSIVE held(name) AS (SELECT role_name FROM SYS.SYSROLEGRANT WHERE grantee = ?1 AND "
        "grant_type <> 'ADMIN ONLY' UNION SELECT g.role_name FROM SYS.SYSROLEGRANT g JOIN held ON g.grantee "
        "= held.name WHERE g.grant_type <> 'ADMIN ONLY') SELECT 1 FROM held WHERE name = ?2 COLLATE NOCASE",
        -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return 0;
    bind_value(stmt, 1, user);
    bind_value(stmt, 2, role);
    rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : -1;
}

namespace {

Outcome has_role(ServerCall& args) {
    Value v;
    v.kind = Value::Integer;
    v.i = user_has_role(args.conn.db, args.in[0], args.in[1]);
    if (v.i < 0) return engine_outcome(args.conn.db, sqlite3_extended_errcode(args.conn.db));
    args.out[0] = v;
    return Outcome();
}

}  // namespace

const std::vector<ServerProcedure>& core_procedures() {
    using sql::ParamMode::In;
    using sql::ParamMode::Out;
    static const std::vector<ServerProcedure> procedures = {
        {"ty_audit_string", {{In, "text LONG VARCHAR"}}, "", audit_string, false},
        {"sp_displayroles",
         {{In, "user_role_name VARCHAR(128) DEFAULT NULL"},
          {In, "display_mode VARCHAR(20) DEFAULT 'no_expand'"},
          {In, "grant_type VARCHAR(10) DEFAULT 'all'"}},
         "RESULT (role_name VARCHAR(128), parent_role_name VARCHAR(128), grant_type VARCHAR(10), role_level "
         "SMALLINT)",
         display_roles,
         false},
        {"ty_locks",
         {{In, "connection INTEGER DEFAULT 0"},
          {In, "creator VARCHAR(128) DEFAULT NULL"},
          {In, "table_name VARCHAR(128) DEFAULT NULL"},
          {In, "max_locks INTEGER DEFAULT 1000"}},
         "RESULT (conn_name VARCHAR(128), conn_id INTEGER, user_id VARCHAR(128), table_type CHAR(6), creator "
         "VARCHAR(128), table_name VARCHAR(128), index_id INTEGER, lock_class CHAR(8), lock_duration "
         "CHAR(11), "
         "lock_type CHAR(9), row_identifier UNSIGNED BIGINT)",
         list_locks,
         false},
        {"ty_table_page_usage",
         {},
         "RESULT (table_id UNSIGNED INT, table_pages UNSIGNED INT, table_pct_used UNSIGNED INT, index_pages "
         "UNSIGNED INT, index_pct_used UNSIGNED INT, pct_of_file UNSIGNED INT, table_name VARCHAR(128))",
         table_page_usage,
         false},
        {"kx_has_role",
         {{In, "user_name VARCHAR(128)"}, {In, "role_name VARCHAR(128)"}, {Out, "held INTEGER"}},
         "",
         has_role,
         true},
    };
    return procedures;
}

namespace {

void has_role_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL)
        return sqlite3_result_int(ctx, 0);
    Value user = Value::text(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])));
    Value role = Value::text(reinterpret_cast<const char*>(sqlite3_value_text(argv[1])));
    sqlite3* db = sqlite3_context_db_handle(ctx);
    int held = user_has_role(db, user, role);
    if (held < 0) return engine_error(ctx, db, sqlite3_extended_errcode(db));
    sqlite3_result_int(ctx, held);
}

}  // namespace

int register_server_functions(sqlite3* db) {
    return sqlite3_create_function(db, "kx_has_role", 2, SQLITE_UTF8, nullptr, has_role_function, nullptr,
                                   nullptr);
}

}  // namespace esqlrt
