// The server's own procedures every database has: the audit trail, roles.
#include "platform/esqlrt/procedures/language.h"
#include "platform/esqlrt/procedures/registry.h"
#include "platform/esqlrt/runtime/values.h"
#include "platform/esqlrt/sql/sql_text.h"
#include "platform/esqlrt/sql/tree.h"

namespace esqlrt {
namespace {

Outcome audit_string(ServerCall& args) {
    return write_audit_string(args.conn,
                              args.in[0].kind == Value::Null ? std::string() : args.in[0].as_text());
}

// The roles a user holds, as rows (role_name, grant_type): with 'expand_down' also the roles those
// roles hold.
Outcome display_roles(ServerCall& args) {
    const std::string user = args.in[0].as_text();
    const bool expand = iequals(args.in[1].as_text(), "expand_down");
    const char* sql =
        expand
            ? "WITH RECURSIVE held(name, grant_type) AS (SELECT role_name, grant_type FROM SYS.SYSROLEGRANT "
              "WHERE grantee = ?1 COLLATE NOCASE UNION SELECT g.role_name, g.grant_type FROM "
              "SYS.SYSROLEGRANT "
              "g JOIN held ON g.grantee = held.name COLLATE NOCASE) SELECT name AS role_name, grant_type "
              "FROM "
              "held ORDER BY 1"
            : "SELECT role_name, grant_type FROM SYS.SYSROLEGRANT WHERE grantee = ?1 COLLATE NOCASE ORDER BY "
              "1";
    ResultSet set;
    set.names = {"role_name", "grant_type"};
    set.types = {"VARCHAR(128)", "VARCHAR(20)"};
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(args.conn.db, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, user.data(), static_cast<int>(user.size()), SQLITE_TRANSIENT);
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
            set.rows.push_back({Value::from_column(stmt, 0), Value::from_column(stmt, 1)});
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) return engine_outcome(args.conn.db, rc);
    }
    // A catalogue without role grants: the user holds none.
    args.add_result(std::move(set));
    return Outcome();
}

}  // namespace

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
    if (v.i < 0) return engine_outcome(args.conn.db, SQLITE_ERROR);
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
         {{In, "user_name VARCHAR(128)"}, {In, "mode VARCHAR(20)"}},
         "RESULT (role_name VARCHAR(128), grant_type VARCHAR(20))",
         display_roles,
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
    int held = user_has_role(sqlite3_context_db_handle(ctx), user, role);
    if (held < 0) return sqlite3_result_error(ctx, sqlite3_errmsg(sqlite3_context_db_handle(ctx)), -1);
    sqlite3_result_int(ctx, held);
}

}  // namespace

int register_server_functions(sqlite3* db) {
    return sqlite3_create_function(db, "kx_has_role", 2, SQLITE_UTF8, nullptr, has_role_function, nullptr,
                                   nullptr);
}

}  // namespace esqlrt
