// Authorities and table permissions, enforced on what each statement of a user reads and changes.
//
// The engine asks the authorizer about every table and column a statement touches while it is
// prepared; the authorizer may not run statements itself, so the user's rights are read just before.
#include <sqlite3.h>
#include <string.h>

#include <string>
#include <vector>

#include "esqlrt.h"
#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/catalogue/owners.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/sql/printer.h"

namespace esqlrt {
namespace {

enum Right : unsigned { kSelect = 1, kInsert = 2, kUpdate = 4, kDelete = 8, kAlter = 16, kReferences = 32 };

struct RightName {
    const char* word;
    const char* column;
    Right right;
};
const RightName kRights[] = {
    {"SELECT", "selectauth", kSelect}, {"INSERT", "insertauth", kInsert},
    {"UPDATE", "updateauth", kUpdate}, {"DELETE", "deleteauth", kDelete},
    {"ALTER", "alterauth", kAlter},    {"REFERENCES", "referenceauth", kReferences},
};

const char kPermissionTable[] =
    "CREATE TABLE IF NOT EXISTS SYS.SYSTABLEPERM (grantee VARCHAR(128) NOT NULL COLLATE NOCASE,"
    " table_name VARCHAR(128) NOT NULL COLLATE NOCASE, selectauth CHAR(1) NOT NULL DEFAULT 'N',"
    " insertauth CHAR(1) NOT NULL DEFAULT 'N', updateauth CHAR(1) NOT NULL DEFAULT 'N',"
    " deleteauth CHAR(1) NOT NULL DEFAULT 'N', alterauth CHAR(1) NOT NULL DEFAULT 'N',"
    " referenceauth CHAR(1) NOT NULL DEFAULT 'N', PRIMARY KEY (grantee, table_name))";

bool is_catalogue_name(const char* table) {
    return strncmp(table, "sqlite_", 7) == 0 ||
           (strncmp(table, "SYS", 3) == 0 && table[3] >= 'A' && table[3] <= 'Z');
}

Outcome failure(int32_t code, std::string text) {
    Outcome o;
    o.sqlcode = code;
    o.text = std::move(text);
    return o;
}

// The rights the user holds on each table, by their own grants, their groups' and PUBLIC's.
Outcome read_rights(Connection& conn) {
    conn.rights.clear();
    Outcome read = refresh_schema_names(conn);
    if (read.sqlcode) return read;
    if (!conn.schema_names.tables.count("SYSTABLEPERM")) return Outcome();
    std::vector<std::string> grantees = conn.schema_names.groups;
    grantees.push_back(conn.rights_user());
    std::string sql =
        "SELECT lower(table_name), selectauth, insertauth, updateauth, deleteauth, alterauth,"
        " referenceauth FROM SYS.SYSTABLEPERM WHERE grantee IN ('PUBLIC'";
    for (size_t i = 0; i < grantees.size(); ++i) sql += ", ?" + std::to_string(i + 1);
    sql += ")";
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn.db, sql.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return engine_outcome(conn.db, rc);
    for (size_t i = 0; i < grantees.size(); ++i)
        sqlite3_bind_text(stmt, static_cast<int>(i + 1), grantees[i].data(),
                          static_cast<int>(grantees[i].size()), SQLITE_TRANSIENT);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        unsigned held = 0;
        for (int i = 0; i < 6; ++i) {
            const unsigned char* flag = sqlite3_column_text(stmt, i + 1);
            if (flag && flag[0] == 'Y') held |= kRights[i].right;
        }
        conn.rights[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] |= held;
    }
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? Outcome() : engine_outcome(conn.db, rc);
}

// Whether the statement names the table; another owner's is kept as "owner.name" (owners.h).
bool named(const Connection& conn, const char* table) {
    const std::string_view t = table;
    for (const std::string& n : conn.named)
        if (iequals(n, t) || (t.size() > n.size() + 1 && t[t.size() - n.size() - 1] == '.' &&
                              iequals(t.substr(t.size() - n.size()), n)))
            return true;
    return false;
}

// The user's own tables are kept as "user.name" (owners.h): their owner holds every right on them.
bool owns(const Connection& conn, const char* table) {
    const std::string_view t = table;
    const std::string& user = conn.rights_user();
    return t.size() > user.size() + 1 && t[user.size()] == '.' && iequals(t.substr(0, user.size()), user);
}

bool holds(const Connection& conn, const char* table, unsigned right) {
    if (owns(conn, table)) return true;
    auto it = conn.rights.find(lower(table));
    return it != conn.rights.end() && (it->second & right) == right;
}

int refuse(Connection& conn, const char* what, const char* table) {
    conn.refusal = std::string("Permission denied: you do not have permission to ") + what + " \"" +
                   (table ? table : "") + "\"";
    return SQLITE_DENY;
}

}  // namespace

int prepare_noting(Connection& conn, const std::string& sql, unsigned flags, sqlite3_stmt** stmt,
                   const char** tail, TableUses* uses) {
    if (uses) uses->clear();
    conn.noting = uses;
    const int rc =
        sqlite3_prepare_v3(conn.db, sql.c_str(), static_cast<int>(sql.size()) + 1, flags, stmt, tail);
    conn.noting = nullptr;
    return rc;
}

// Statement texts reach no file but the database's own (no attaching, which VACUUM INTO does too);
// a statement of a user without DBA authority reaches only what the user's permissions allow.
int authorize(void* p, int action, const char* a1, const char* a2, const char* database, const char* view) {
    if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
    auto* conn = static_cast<Connection*>(p);
    if (action == SQLITE_FUNCTION && conn && conn->noting_functions && a2) {
        try {
            conn->noting_functions->emplace_back(a2);
        } catch (...) {
            return SQLITE_DENY;
        }
    }
    if (conn && conn->noting && a1 && !(database && strcmp(database, "temp") == 0) &&
        !is_catalogue_name(a1) &&
        (action == SQLITE_READ || action == SQLITE_INSERT || action == SQLITE_UPDATE ||
         action == SQLITE_DELETE)) {
        try {
            const bool write = action != SQLITE_READ;
            bool known = false;
            for (auto& u : *conn->noting)
                if (u.first == a1) {
                    u.second = u.second || write;
                    known = true;
                }
            if (!known) conn->noting->emplace_back(a1, write);
        } catch (...) {
            return SQLITE_DENY;
        }
    }
    if (!conn || !conn->checking || conn->dba || declaring_catalogue_table()) return SQLITE_OK;
    const bool temporary = database && strcmp(database, "temp") == 0;
    try {
        switch (action) {
            case SQLITE_READ:
                if (temporary) return SQLITE_OK;
                // A table the statement does not name is read by the engine for itself (the rows a
                // foreign key refers to); a view's tables come with the view's name.
                if (!view && !named(*conn, a1)) return SQLITE_OK;
                if (is_catalogue_name(a1)) {
                    // The password hashes are the DBA's alone.
                    if (strcmp(a1, "SYSLOGIN") == 0 && a2 && strcmp(a2, "password_hash") == 0)
                        return refuse(*conn, "read the password of users in", a1);
                    return SQLITE_OK;
                }
                // A view's rows are read with the view's permission; a catalogue view's are the
                // catalogue's (the engine's lists it reads for itself).
                if (view && (is_catalogue_name(view) || holds(*conn, view, kSelect))) return SQLITE_OK;
                return holds(*conn, a1, kSelect) ? SQLITE_OK : refuse(*conn, "select from", a1);
            case SQLITE_INSERT:
            case SQLITE_UPDATE:
            case SQLITE_DELETE: {
                // The engine's own records (the schema a definition changes, AUTOINCREMENT's counters).
                if (temporary || strncmp(a1, "sqlite_", 7) == 0) return SQLITE_OK;
                const char* verb = action == SQLITE_INSERT   ? "insert into"
                                   : action == SQLITE_UPDATE ? "update"
                                                             : "delete from";
                if (is_catalogue_name(a1)) return refuse(*conn, verb, a1);
                const unsigned right = action == SQLITE_INSERT   ? kInsert
                                       : action == SQLITE_UPDATE ? kUpdate
                                                                 : kDelete;
                return holds(*conn, a1, right) ? SQLITE_OK : refuse(*conn, verb, a1);
            }
            case SQLITE_ALTER_TABLE:
                // a1 is the schema, a2 the table.
                return holds(*conn, a2, kAlter) && !is_catalogue_name(a2) ? SQLITE_OK
                                                                          : refuse(*conn, "alter", a2);
            case SQLITE_CREATE_TABLE:
            case SQLITE_CREATE_VIEW:
            case SQLITE_CREATE_INDEX:
            case SQLITE_CREATE_TRIGGER:
            case SQLITE_DROP_TABLE:
            case SQLITE_DROP_VIEW:
            case SQLITE_DROP_INDEX:
            case SQLITE_DROP_TRIGGER:
            case SQLITE_CREATE_VTABLE:
            case SQLITE_DROP_VTABLE:
                return refuse(*conn, "create or drop", a1);
            default:
                return SQLITE_OK;
        }
    } catch (...) {
        return SQLITE_DENY;
    }
}

Outcome read_authority(Connection& conn) {
    Value v;
    const std::string user = conn.rights_user();
    conn.dba = query_value(conn.db, "SELECT dbaauth FROM SYS.SYSUSERPERM WHERE user_name = ?1", &user, &v) &&
               v.as_text() == "Y";
    Value id;
    conn.first_user =
        query_value(conn.db, "SELECT user_id FROM SYS.SYSUSER WHERE user_name = ?1 COLLATE NOCASE", &user,
                    &id) &&
        id.kind == Value::Integer && id.i == 1;
    return Outcome();
}

Outcome prepare_checked(Connection& conn, const std::string& sql, unsigned flags, sqlite3_stmt** stmt,
                        const char** tail, TableUses* uses) {
    if (!conn.dba) {
        Outcome read = read_rights(conn);
        if (read.sqlcode) return read;
    }
    conn.refusal.clear();
    conn.checking = true;
    const int rc = prepare_noting(conn, sql, flags, stmt, tail, uses);
    conn.checking = false;
    if (rc == SQLITE_OK) return Outcome();
    Outcome o = engine_outcome(conn.db, rc);
    if ((rc & 0xff) == SQLITE_AUTH && !conn.refusal.empty()) o.text = conn.refusal;
    return o;
}

namespace {

const char kProcedurePermissionTable[] =
    "CREATE TABLE IF NOT EXISTS SYS.SYSPROCPERM (proc_id INTEGER NOT NULL, grantee VARCHAR(128) NOT NULL"
    " COLLATE NOCASE, PRIMARY KEY (proc_id, grantee))";

// The users a grant names (from args[first] on) exist, or are PUBLIC.
Outcome check_grantees(Connection& conn, const std::vector<std::string>& args, size_t first) {
    for (size_t i = first; i < args.size(); ++i) {
        Value user;
        if (!iequals(args[i], "PUBLIC") &&
            !query_value(conn.db, "SELECT user_name FROM SYS.SYSUSERPERM WHERE user_name = ?1 COLLATE NOCASE",
                         &args[i], &user))
            return failure(SQLE_UNKNOWN_USER, "User ID '" + args[i] + "' does not exist");
    }
    return Outcome();
}

// Runs each statement (?1 the grantee, ?2 the object) for each user from args[first] on, in a
// transaction of its own that the permissions' table is made in: kept at once, as definitions
// are, what came before committed first.
Outcome keep_grants(Connection& conn, const char* table, const std::vector<std::string>& statements,
                    const std::string& object, const std::vector<std::string>& args, size_t first) {
    return server_work(conn, Work::Definition, [&] {
        Outcome o = exec_plain(conn.db, table);
        for (size_t i = first; o.sqlcode == 0 && i < args.size(); ++i) {
            const std::string grantee = iequals(args[i], "PUBLIC") ? std::string("PUBLIC") : args[i];
            for (const std::string& sql : statements) {
                sqlite3_stmt* stmt = nullptr;
                int rc = sqlite3_prepare_v2(conn.db, sql.c_str(), -1, &stmt, nullptr);
                if (rc == SQLITE_OK) {
                    sqlite3_bind_text(stmt, 1, grantee.data(), static_cast<int>(grantee.size()),
                                      SQLITE_TRANSIENT);
                    sqlite3_bind_text(stmt, 2, object.data(), static_cast<int>(object.size()),
                                      SQLITE_TRANSIENT);
                    rc = sqlite3_step(stmt) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(conn.db);
                }
                sqlite3_finalize(stmt);
                if (rc != SQLITE_OK) {
                    o = engine_outcome(conn.db, rc);
                    break;
                }
            }
        }
        return o;
    });
}

// The id and owner of the procedure a call finds; false when the database has none of that name.
bool find_procedure(Connection& conn, const std::string& owner, const std::string& name, std::string* id,
                    std::string* creator) {
    ProcedureRef ref;
    bool found = false;
    if (resolve_procedure(conn, owner, name, &ref, &found).sqlcode || !found) return false;
    *id = ref.id;
    *creator = ref.creator;
    return true;
}

}  // namespace

Outcome grant_statement(Connection& conn, const std::vector<std::string>& args) {
    // args: revoke, owner, table, privileges, the users.
    const bool revoke = args[0] == "1";
    if (!conn.dba)
        return failure(SQLE_PERMISSION_DENIED, "Permission denied: only a DBA may grant or revoke");
    std::string table;
    Outcome resolved = resolve_table(conn, args[1], args[2], false, &table);
    if (resolved.sqlcode) return resolved;
    Value found;
    if (!query_value(conn.db,
                     "SELECT name FROM SYS.sqlite_schema WHERE type IN ('table', 'view') AND name = ?1",
                     &table, &found))
        return failure(SQLE_TABLE_NOT_FOUND, "Table '" + args[2] + "' not found");
    std::string set;
    for (const RightName& r : kRights)
        if (args[3] == "ALL" ||
            (',' + args[3] + ',').find(std::string(",") + r.word + ",") != std::string::npos)
            set += std::string(set.empty() ? "" : ", ") + r.column + (revoke ? " = 'N'" : " = 'Y'");
    Outcome o = check_grantees(conn, args, 4);
    if (o.sqlcode) return o;
    return keep_grants(conn, kPermissionTable,
                       {"INSERT OR IGNORE INTO SYS.SYSTABLEPERM (grantee, table_name) VALUES (?1, ?2)",
                        "UPDATE SYS.SYSTABLEPERM SET " + set + " WHERE grantee = ?1 AND table_name = ?2"},
                       found.as_text(), args, 4);
}

Outcome grant_execute_statement(Connection& conn, const std::vector<std::string>& args) {
    // args: revoke, owner, procedure, "", the users.
    if (!conn.dba)
        return failure(SQLE_PERMISSION_DENIED, "Permission denied: only a DBA may grant or revoke");
    std::string id, creator;
    if (!find_procedure(conn, args[1], args[2], &id, &creator))
        return failure(SQLE_PROCEDURE_NOT_FOUND, "Procedure '" + args[2] + "' not found");
    Outcome o = check_grantees(conn, args, 4);
    if (o.sqlcode) return o;
    const char* sql = args[0] == "1"
                          ? "DELETE FROM SYS.SYSPROCPERM WHERE grantee = ?1 AND proc_id = ?2"
                          : "INSERT OR IGNORE INTO SYS.SYSPROCPERM (grantee, proc_id) VALUES (?1, ?2)";
    return keep_grants(conn, kProcedurePermissionTable, {sql}, id, args, 4);
}

namespace {

const char kRoleGrantTable[] =
    "CREATE TABLE IF NOT EXISTS SYS.SYSROLEGRANT (grantee VARCHAR(128) NOT NULL COLLATE NOCASE, role_name"
    " VARCHAR(128) NOT NULL COLLATE NOCASE, grant_type VARCHAR(20) NOT NULL, PRIMARY KEY (grantee,"
    " role_name))";

// The server's own rights that are granted as roles; any other role is a user's name.
const char* const kSystemRoles[] = {"ACCESS USER PASSWORD", "BACKUP DATABASE",  "EXECUTE ANY PROCEDURE",
                                    "MANAGE REPLICATION",   "SELECT ANY TABLE", "SERVER OPERATOR"};

}  // namespace

Outcome grant_role_statement(Connection& conn, const std::vector<std::string>& args) {
    std::string role;
    for (const char* r : kSystemRoles)
        if (iequals(args[1], r)) role = r;
    Value found;
    if (role.empty() &&
        query_value(conn.db, "SELECT user_name FROM SYS.SYSUSERPERM WHERE user_name = ?1 COLLATE NOCASE",
                    &args[1], &found))
        role = found.as_text();
    if (role.empty()) return failure(SQLE_UNKNOWN_USER, "Role '" + args[1] + "' does not exist");
    if (!conn.dba) {
        const std::vector<std::string> held = {conn.rights_user(), role};
        sqlite3_stmt* stmt = nullptr;
        bool admin = false;
        if (sqlite3_prepare_v2(conn.db,
                               "SELECT 1 FROM SYS.SYSROLEGRANT WHERE grantee = ?1 AND role_name = ?2 AND"
                               " grant_type <> 'NO ADMIN'",
                               -1, &stmt, nullptr) == SQLITE_OK) {
            for (int i = 0; i < 2; ++i)
                sqlite3_bind_text(stmt, i + 1, held[i].data(), static_cast<int>(held[i].size()),
                                  SQLITE_TRANSIENT);
            admin = sqlite3_step(stmt) == SQLITE_ROW;
        }
        sqlite3_finalize(stmt);
        if (!admin)
            return failure(SQLE_PERMISSION_DENIED,
                           "Permission denied: you may not grant or revoke the role '" + role + "'");
    }
    Outcome o = check_grantees(conn, args, 3);
    if (o.sqlcode) return o;
    for (size_t i = 3; i < args.size(); ++i)
        if (iequals(args[i], role)) return failure(SQLE_ERROR, "A role cannot be granted to itself");
    const char* type = args[2] == "W" ? "WITH ADMIN" : args[2] == "A" ? "ADMIN ONLY" : "NO ADMIN";
    const std::string sql = args[0] == "1"
                                ? "DELETE FROM SYS.SYSROLEGRANT WHERE grantee = ?1 AND role_name = ?2"
                                : std::string(
                                      "INSERT OR REPLACE INTO SYS.SYSROLEGRANT (grantee,"
                                      " role_name, grant_type) VALUES (?1, ?2, '") +
                                      type + "')";
    return keep_grants(conn, kRoleGrantTable, {sql}, role, args, 3);
}

Outcome check_execute(Connection& conn, const std::string& owner, const std::string& name) {
    std::string id, creator;
    if (conn.dba || !find_procedure(conn, owner, name, &id, &creator) || iequals(creator, conn.rights_user()))
        return Outcome();
    Outcome read = refresh_schema_names(conn);
    if (read.sqlcode) return read;
    if (conn.schema_names.tables.count("SYSPROCPERM")) {
        std::vector<std::string> grantees = conn.schema_names.groups;
        grantees.push_back(conn.rights_user());
        grantees.push_back("PUBLIC");
        for (const std::string& g : grantees) {
            sqlite3_stmt* stmt = nullptr;
            int rc = sqlite3_prepare_v2(conn.db,
                                        "SELECT 1 FROM SYS.SYSPROCPERM WHERE proc_id = ?1 AND grantee = ?2",
                                        -1, &stmt, nullptr);
            if (rc != SQLITE_OK) return engine_outcome(conn.db, rc);
            sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 2, g.data(), static_cast<int>(g.size()), SQLITE_TRANSIENT);
            const bool granted = sqlite3_step(stmt) == SQLITE_ROW;
            sqlite3_finalize(stmt);
            if (granted) return Outcome();
        }
    }
    return failure(SQLE_PERMISSION_DENIED,
                   "Permission denied: you do not have permission to execute the procedure \"" + name + "\"");
}

}  // namespace esqlrt
