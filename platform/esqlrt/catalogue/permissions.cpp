// Authorities and table permissions, enforced on what each statement of a user reads and changes.
//
// The engine asks the authorizer about every table and column a statement touches while it is
// prepared; the authorizer may not run statements itself, so the user's rights are read just before.
#include <sqlite3.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/catalogue/catalogue_tables.h"
#include "platform/esqlrt/catalogue/owners.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/procedures/language.h"
#include "platform/esqlrt/procedures/registry.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/sql/parts.h"
#include "platform/esqlrt/sql/printer.h"
#include "platform/esqlrt/sql/tree.h"

namespace esqlrt {
namespace {

enum Right : unsigned { kSelect = 1, kInsert = 2, kUpdate = 4, kDelete = 8, kAlter = 16, kReferences = 32 };
// A right held WITH GRANT OPTION also sets its bit shifted by this much.
constexpr unsigned kGrantable = 8;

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

bool is_catalogue_name(const char* table) {
    return catalogue_table(table);
}

// The catalogue's columns that hold secrets (password hashes, connection texts and link options
// with their passwords) or other users' rows (their messages, the audit trail): the DBA's alone,
// whoever else may read the rest of the catalogue. "*": every column of the table.
struct DbaColumn {
    const char* table;
    const char* column;
};
const DbaColumn kDbaColumns[] = {
    {"SYSLOGIN", "password_hash"},      {"SYSUSERPASSWORD", "*"},
    {"SYSSYNC", "server_connect"},      {"SYSSYNC", "option"},
    {"SYSSYNCPROFILE", "profile_defn"}, {"SYSREMOTEOPTION", "setting"},
    {"SYSMESSAGESTORE", "*"},           {"SYSAUDITING", "*"},
};

bool dba_column(const char* table, const char* column) {
    for (const DbaColumn& d : kDbaColumns)
        if (sqlite3_stricmp(table, d.table) == 0 &&
            (d.column[0] == '*' || (column && sqlite3_stricmp(column, d.column) == 0)))
            return true;
    return false;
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
    if (!conn.schema_names.tables().count("SYSTABLEPERM")) return Outcome();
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
            if (flag && (flag[0] == 'Y' || flag[0] == 'G')) held |= kRights[i].right;
            if (flag && flag[0] == 'G') held |= kRights[i].right << kGrantable;
        }
        conn.rights[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] |= held;
    }
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? Outcome() : engine_outcome(conn.db, rc);
}

// Whether the engine reads the table for itself: a table a foreign key links to one the statement
// writes (the rows referred to, or that refer), which the statement does not name itself.
bool read_for_a_write(const Connection& conn, const char* table) {
    if (conn.checked.writing.empty() || !conn.checked.text) return false;
    const auto& linked = conn.schema_names.objects->linked;
    auto it = linked.find(lower(table));
    if (it == linked.end()) return false;
    for (const std::string& w : conn.checked.writing)
        for (const std::string& l : it->second)
            if (l == w) return name_mentions(*conn.checked.text, table) == 0;
    return false;
}

// Whether the engine reads the table for a view of the database that names it (the catalogue's views
// name what they read), not for a common table expression of the statement, which the engine names
// as it would a view.
bool read_for_a_view(const Connection& conn, const char* view, const char* table) {
    if (!conn.checked.text) return false;
    for (const std::string& c : conn.checked.common_tables)
        if (iequals(c, view)) return false;
    if (is_catalogue_name(view)) return true;
    const auto& views = conn.schema_names.objects->views;
    auto it = views.find(lower(view));
    return it != views.end() && name_mentions(it->second, table) > 0;
}

// A table's owner holds every right on it; owners are compared by id (owners.h).
bool owns(const Connection& conn, const char* table) {
    std::string owner, name;
    const int64_t id = owner_of_stored(conn.schema_names, table, &owner, &name);
    return id > 0 && id == user_id_of(conn.schema_names, conn.rights_user());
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
    // The users and groups a connection keeps are read from these two (catalogue.cpp).
    if (conn && a1 && (action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE) &&
        (sqlite3_stricmp(a1, "SYSLOGIN") == 0 || sqlite3_stricmp(a1, "SYSROLEGRANT") == 0))
        conn->schema_names.writes_users = true;
    if (action == SQLITE_FUNCTION && conn && conn->noting_functions && a2) {
        try {
            conn->noting_functions->emplace_back(a2);
        } catch (...) {
            return SQLITE_DENY;
        }
    }
    // A catalogue table's write is noted too: the statement then writes the file (before_statement).
    if (conn && conn->noting && a1 && !(database && strcmp(database, "temp") == 0) &&
        (action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE ||
         (action == SQLITE_READ && !is_catalogue_name(a1)))) {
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
    // The record of owners follows the definitions alone (catalogue/owners.h): no statement writes
    // it, a DBA's neither.
    if (conn && conn->checking && a1 &&
        (action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE) &&
        sqlite3_stricmp(a1, kOwnersTable) == 0)
        return refuse(*conn, "change", a1);
    if (!conn || !conn->checking || conn->dba || declaring_catalogue_table()) return SQLITE_OK;
    // The engine's trigger of a database trigger reads the changed row to hand it over; the body
    // it runs is checked statement by statement with the table owner's rights.
    if (view && strncmp(view, kFiringTriggerPrefix, sizeof kFiringTriggerPrefix - 1) == 0) return SQLITE_OK;
    const bool temporary = database && strcmp(database, "temp") == 0;
    try {
        switch (action) {
            case SQLITE_READ:
                if (temporary) return SQLITE_OK;
                if (is_catalogue_name(a1))
                    return dba_column(a1, a2) ? refuse(*conn, "read the DBA's column of", a1) : SQLITE_OK;
                // A procedure's rows: its call checks the EXECUTE right and runs with its owner's.
                if (conn->row_sources.count(a1)) return SQLITE_OK;
                // A view's rows are read with the view's permission; a catalogue view's are the
                // catalogue's (the engine's lists it reads for itself).
                if (view && read_for_a_view(*conn, view, a1) &&
                    (is_catalogue_name(view) || holds(*conn, view, kSelect)))
                    return SQLITE_OK;
                if (!view && read_for_a_write(*conn, a1)) return SQLITE_OK;
                // Any other read, however the statement reaches the table, is the user's.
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
                std::vector<std::string>& writing = conn->checked.writing;
                if (writing.empty() || !iequals(writing.back(), a1)) writing.push_back(lower(a1));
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
    conn.checked.text = &sql;
    conn.checked.writing.clear();
    if (!conn.dba) conn.checked.common_tables = common_table_names(sql);
    conn.checking = true;
    const int rc = prepare_noting(conn, sql, flags, stmt, tail, uses);
    conn.checking = false;
    conn.checked.text = nullptr;
    if (rc == SQLITE_OK) return Outcome();
    Outcome o = engine_outcome(conn.db, rc);
    if ((rc & 0xff) == SQLITE_AUTH && !conn.refusal.empty()) o.text = conn.refusal;
    return o;
}

namespace {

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
        // Statements prepared before are checked again before they run.
        return o.sqlcode ? o : raise_rights_generation(conn);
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

namespace {

// The role a grant names, spelt as the server or the logins spell it; "" when there is none.
std::string known_role(Connection& conn, const std::string& name) {
    for (const char* r : system_roles())
        if (iequals(name, r)) return r;
    Value found;
    if (query_value(conn.db, "SELECT user_name FROM SYS.SYSUSERPERM WHERE user_name = ?1 COLLATE NOCASE",
                    &name, &found))
        return found.as_text();
    return std::string();
}

// The engine's name of the table a GRANT names, as the schema spells it; false when there is none.
bool granted_table(Connection& conn, const std::string& owner, const std::string& name, std::string* stored,
                   Outcome* error) {
    Outcome resolved = resolve_table(conn, owner, name, false, stored);
    if (resolved.sqlcode) {
        *error = resolved;
        return false;
    }
    Value found;
    if (!query_value(conn.db,
                     "SELECT name FROM SYS.sqlite_schema WHERE type IN ('table', 'view') AND name = ?1",
                     stored, &found))
        return false;
    *stored = found.as_text();
    return true;
}

// The rights a GRANT names ("ALL" or a comma list).
unsigned named_rights(const std::string& privileges) {
    unsigned set = 0;
    for (const RightName& r : kRights)
        if (privileges == "ALL" ||
            (',' + privileges + ',').find(std::string(",") + r.word + ",") != std::string::npos)
            set |= r.right;
    return set;
}

}  // namespace

Outcome grant_statement(Connection& conn, const std::vector<std::string>& args) {
    // args: revoke ("1"; "G" a grant WITH GRANT OPTION), owner, table, privileges, the users.
    const bool revoke = args[0] == "1";
    std::string table;
    Outcome error;
    if (!granted_table(conn, args[1], args[2], &table, &error))
        return error.sqlcode ? error : failure(SQLE_TABLE_NOT_FOUND, "Table '" + args[2] + "' not found");
    // 'G': held with the right to grant it on; a plain grant leaves that right as it was.
    const unsigned wanted = named_rights(args[3]);
    std::string set;
    for (const RightName& r : kRights) {
        if (!(wanted & r.right)) continue;
        const std::string column = r.column;
        set += (set.empty() ? "" : ", ") + column +
               (revoke           ? std::string(" = 'N'")
                : args[0] == "G" ? std::string(" = 'G'")
                                 : " = iif(" + column + " = 'G', 'G', 'Y')");
    }
    Outcome o = check_grantees(conn, args, 4);
    if (o.sqlcode) return o;
    return keep_grants(conn, catalogue_definition("SYSTABLEPERM"),
                       {"INSERT OR IGNORE INTO SYS.SYSTABLEPERM (grantee, table_name) VALUES (?1, ?2)",
                        "UPDATE SYS.SYSTABLEPERM SET " + set + " WHERE grantee = ?1 AND table_name = ?2"},
                       table, args, 4);
}

Outcome grant_execute_statement(Connection& conn, const std::vector<std::string>& args) {
    // args: revoke, owner, procedure, "", the users.
    std::string id, creator;
    if (!find_procedure(conn, args[1], args[2], &id, &creator))
        return failure(SQLE_PROCEDURE_NOT_FOUND, "Procedure '" + args[2] + "' not found");
    Outcome o = check_grantees(conn, args, 4);
    if (o.sqlcode) return o;
    const char* sql = args[0] == "1"
                          ? "DELETE FROM SYS.SYSPROCPERM WHERE grantee = ?1 AND proc_id = ?2"
                          : "INSERT OR IGNORE INTO SYS.SYSPROCPERM (grantee, proc_id) VALUES (?1, ?2)";
    return keep_grants(conn, catalogue_definition("SYSPROCPERM"), {sql}, id, args, 4);
}

Outcome grant_role_statement(Connection& conn, const std::vector<std::string>& args) {
    const std::string role = known_role(conn, args[1]);
    if (role.empty()) return failure(SQLE_UNKNOWN_USER, "Role '" + args[1] + "' does not exist");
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
    return keep_grants(conn, catalogue_definition("SYSROLEGRANT"), {sql}, role, args, 3);
}

Outcome check_execute(Connection& conn, const std::string& owner, const std::string& name) {
    std::string id, creator;
    if (conn.dba || !find_procedure(conn, owner, name, &id, &creator) || iequals(creator, conn.rights_user()))
        return Outcome();
    Outcome read = refresh_schema_names(conn);
    if (read.sqlcode) return read;
    if (conn.schema_names.tables().count("SYSPROCPERM")) {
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

// ---- One check before every statement ------------------------------------------------------------

namespace {

Outcome refused(const std::string& why) {
    return failure(SQLE_PERMISSION_DENIED, "Permission denied: " + why);
}

// The owner a name is written with, or "".
std::string owner_written(const sql::Node& name) {
    return sql::NameNode(name).qualifier();
}

Outcome needs_dba(const Connection& conn) {
    return conn.dba ? Outcome() : refused("the statement needs DBA authority");
}

// DBA authority, or the role (a system right) granted to the user whose rights the connection holds.
Outcome needs_role(Connection& conn, const char* role, const std::string& what) {
    if (conn.dba || user_has_role(conn.db, Value::text(conn.rights_user()), Value::text(role)) == 1)
        return Outcome();
    return refused(what + " needs DBA authority or the role " + role);
}

// ALTER TABLE: a table of the catalogue keeps its name, and no table takes one of the catalogue's
// (the engine would then find it as the catalogue's). The owner stays (owners.h).
Outcome may_alter(Connection& conn, const sql::Node& n) {
    const sql::AlterTableNode alter(n);
    if (alter.how() != sql::Alter::RenameTable) return Outcome();
    const sql::Node& target = *alter.table();
    std::string stored;
    Outcome o = resolve_table(conn, owner_written(target), target.value, false, &stored);
    if (o.sqlcode) return o;
    if (catalogue_table(stored))
        return refused("the catalogue's table \"" + target.value + "\" keeps its name");
    const std::string renamed = sql::renamed_table(stored, target.value, alter.subject()->value);
    if (catalogue_table(renamed))
        return refused("the name '" + alter.subject()->value + "' is one of the catalogue's tables");
    return Outcome();
}

// DROP TABLE leaves the record of owners where it is: without it, the tables renamed since would read
// as their names say.
Outcome may_drop(Connection& conn, const sql::Node& n) {
    const sql::DropNode drop(n);
    if (drop.what() != sql::What::Table && drop.what() != sql::What::View) return Outcome();
    const sql::Node& target = *drop.name();
    std::string stored;
    Outcome o = resolve_table(conn, owner_written(target), target.value, false, &stored);
    if (o.sqlcode) return drop.if_exists() && o.sqlcode == SQLE_TABLE_NOT_FOUND ? Outcome() : o;
    if (sqlite3_stricmp(stored.c_str(), kOwnersTable) == 0)
        return refused("the catalogue's table \"" + target.value + "\" stays");
    return Outcome();
}

// Procedures and functions are made and dropped by their owner or a DBA; making one also needs
// RESOURCE authority (DBA authority holds it).
Outcome may_define(Connection& conn, const sql::Node& name, bool making) {
    if (conn.dba) return Outcome();
    const std::string owner = owner_written(name);
    if (!owner.empty() && !iequals(owner, conn.rights_user()))
        return refused("only " + owner + " or a DBA may define or drop the procedures of " + owner);
    if (making && user_has_role(conn.db, Value::text(conn.rights_user()), Value::text("RESOURCE")) != 1)
        return refused("making a procedure needs RESOURCE authority");
    return Outcome();
}

// LOCK TABLE: SHARE keeps others from writing and needs SELECT; EXCLUSIVE keeps them from reading
// too and needs SELECT and a right to change the table.
Outcome may_lock(Connection& conn, const sql::Node& n) {
    if (conn.dba) return Outcome();
    Outcome read = read_rights(conn);
    if (read.sqlcode) return read;
    for (const sql::Node* t : sql::LockTableNode(n).tables()->kids) {
        std::string stored;
        Outcome o = resolve_table(conn, owner_written(*t), t->value, false, &stored);
        if (o.sqlcode) return o;
        if (catalogue_table(stored)) return refused("you may not lock \"" + t->value + "\"");
        const bool select = holds(conn, stored.c_str(), kSelect);
        const bool change = holds(conn, stored.c_str(), kInsert) || holds(conn, stored.c_str(), kUpdate) ||
                            holds(conn, stored.c_str(), kDelete) || holds(conn, stored.c_str(), kAlter);
        if (!select || (sql::LockTableNode(n).mode() == sql::LockMode::Exclusive && !change))
            return refused("you do not have permission to lock \"" + t->value + "\"");
    }
    return Outcome();
}

// A trigger is made and dropped by its table's owner, a DBA, or a user holding ALTER on the table.
Outcome may_define_trigger(Connection& conn, const std::string& stored, const std::string& table) {
    if (conn.dba) return Outcome();
    Outcome read = read_rights(conn);
    if (read.sqlcode) return read;
    if (!catalogue_table(stored) && holds(conn, stored.c_str(), kAlter)) return Outcome();
    return refused("you may not make or drop triggers of \"" + table + "\"");
}

Outcome may_create_trigger(Connection& conn, const sql::Node& n) {
    const sql::Node& table = *sql::CreateTriggerNode(n).table();
    std::string stored;
    Outcome o = resolve_table(conn, owner_written(table), table.value, false, &stored);
    return o.sqlcode ? o : may_define_trigger(conn, stored, table.value);
}

Outcome may_drop_trigger(Connection& conn, const sql::Node& n) {
    std::string id, stored;
    Outcome o = find_trigger(conn, *sql::DropNode(n).name(), &id, &stored);
    // One that is not there is the statement's to report (or to pass over: IF EXISTS).
    if (o.sqlcode == SQLE_TRIGGER_NOT_FOUND) return Outcome();
    return o.sqlcode ? o : may_define_trigger(conn, stored, sql::DropNode(n).name()->value);
}

// GRANT and REVOKE on a table: its owner, a DBA, or a user holding each right named WITH GRANT
// OPTION.
Outcome may_grant_table(Connection& conn, const sql::Node& n) {
    if (conn.dba) return Outcome();
    const sql::GrantNode grant(n);
    const sql::Node& table = *grant.object();
    std::string stored;
    Outcome error;
    // A table that is not there is the statement's to report.
    if (!granted_table(conn, owner_written(table), table.value, &stored, &error)) return error;
    Outcome read = read_rights(conn);
    if (read.sqlcode) return read;
    if (owns(conn, stored.c_str())) return Outcome();
    std::string privileges = grant.privileges()->value;
    for (const sql::Node* p : grant.privileges()->kids)
        privileges += (privileges.empty() ? "" : ",") + p->value;
    const unsigned wanted = named_rights(privileges);
    auto it = conn.rights.find(lower(stored));
    const unsigned grantable = it == conn.rights.end() ? 0 : it->second >> kGrantable;
    if ((grantable & wanted) == wanted) return Outcome();
    return refused("you may not grant or revoke rights on \"" + table.value + "\"");
}

// GRANT and REVOKE EXECUTE: the procedure's owner or a DBA.
Outcome may_grant_execute(Connection& conn, const sql::Node& n) {
    if (conn.dba) return Outcome();
    std::string id, creator;
    const sql::Node& procedure = *sql::GrantNode(n).object();
    if (!find_procedure(conn, owner_written(procedure), procedure.value, &id, &creator)) return Outcome();
    if (iequals(creator, conn.rights_user())) return Outcome();
    return refused("you may not grant or revoke EXECUTE on \"" + procedure.value + "\"");
}

// GRANT ROLE and REVOKE ROLE: a DBA, or a user granted the role with the right to administer it.
Outcome may_grant_role(Connection& conn, const sql::Node& n) {
    if (conn.dba) return Outcome();
    const std::string role = known_role(conn, n.value);
    if (role.empty()) return Outcome();  // the statement reports it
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
    return admin ? Outcome() : refused("you may not grant or revoke the role '" + role + "'");
}

// SET OPTION: a user sets its own options; PUBLIC's and another user's are the DBA's to set.
Outcome may_set_option(Connection& conn, const sql::Node& n) {
    const sql::SetOptionNode set(n);
    if (set.temporary() || conn.dba) return Outcome();
    const sql::NameNode option(*set.option());
    const std::string who = option.qualified() ? option.owner() : conn.user;
    if (iequals(who, conn.user)) return Outcome();
    return refused("the options of " + who + " are set by a DBA");
}

}  // namespace

Outcome authorize(Connection& conn, const sql::Node& n) {
    using sql::Kind;
    switch (n.kind) {
        case Kind::CreateTable:
        case Kind::CreateView: {
            // A name the catalogue's list holds, or one another owner's would claim, is nobody's to
            // take (owners.h); the right to make tables is the engine's authorizer's to check.
            // A local temporary table is the connection's own; a global one is a definition of the
            // database, made with RESOURCE authority.
            if (n.kind == Kind::CreateTable && sql::CreateTableNode(n).temporary()) {
                if (!sql::CreateTableNode(n).global_temporary() || conn.dba) return Outcome();
                if (user_has_role(conn.db, Value::text(conn.rights_user()), Value::text("RESOURCE")) != 1)
                    return refused("making a global temporary table needs RESOURCE authority");
            }
            const sql::Node& name = n.kind == Kind::CreateTable ? *sql::CreateTableNode(n).table()
                                                                : *sql::CreateViewNode(n).view();
            std::string stored;
            return resolve_table(conn, owner_written(name), name.value, true, &stored);
        }
        case Kind::CreateProcedure:
            return may_define(conn, *sql::CreateProcedureNode(n).name(), true);
        case Kind::CreateTrigger:
            return may_create_trigger(conn, n);
        case Kind::Drop:
            if (sql::DropNode(n).what() == sql::What::Trigger) return may_drop_trigger(conn, n);
            return sql::DropNode(n).what() == sql::What::Procedure
                       ? may_define(conn, *sql::DropNode(n).name(), false)
                       : may_drop(conn, n);
        case Kind::AlterTable:
            return may_alter(conn, n);
        case Kind::LockTable:
            return may_lock(conn, n);
        case Kind::Grant:
            return sql::GrantNode(n).execute() ? may_grant_execute(conn, n) : may_grant_table(conn, n);
        case Kind::GrantRole:
            return may_grant_role(conn, n);
        case Kind::SetOption:
            return may_set_option(conn, n);
        // The server's own procedures by their right in the registry (checked again as the call
        // runs, whoever makes it); any other by its EXECUTE right (check_execute).
        case Kind::CallProcedure: {
            const sql::NameNode name(*sql::CallProcedureNode(n).procedure());
            const std::string owner = name.owner();
            if (owner.empty() || iequals(owner, "dbo") || iequals(owner, "SYS"))
                for (const ServerProcedure& p : registry())
                    if (iequals(p.name, name->value)) return authorize(conn, p);
            return Outcome();
        }
        // Synchronization users, subscriptions, profiles, certificates and schema changes are the
        // database's; which deletes a connection uploads is its own. A feature lock keeps every other
        // connection out of the database's synchronization: the synchronizing agent's, or a DBA's.
        case Kind::Synchronization:
            switch (sql::SynchronizationNode(n).op()) {
                case sql::SyncOp::StartDelete:
                case sql::SyncOp::StopDelete:
                    return Outcome();
                case sql::SyncOp::LockFeatureOn:
                case sql::SyncOp::LockFeatureOff:
                    return needs_role(conn, "MANAGE REPLICATION", "a feature lock");
                default:
                    return needs_dba(conn);
            }
        // The database as a whole, its files, its users, other connections, and what the
        // replication and synchronization of the database send and apply.
        case Kind::GrantConnect:
        case Kind::DropConnection:
        case Kind::Validate:
        case Kind::Upgrade:
        case Kind::BackupDatabase:
        case Kind::CreateDatabase:
        case Kind::Remote:
        case Kind::RemoteGrant:
        case Kind::RemoteType:
        case Kind::SetRemoteOption:
        case Kind::Publication:
        case Kind::Subscription:
            return needs_dba(conn);
        // A data file is the server's: the files' role (the table's right is the engine's to check
        // as the statement that reads or writes its rows is prepared).
        case Kind::UnloadTable:
        case Kind::UnloadSelect:
            return needs_role(conn, "WRITE FILE", "writing the server's files");
        case Kind::LoadTable:
            return needs_role(conn, "READ FILE", "reading the server's files");
        // What the engine runs is checked table by table as it is prepared (authorize above), a
        // text run as a statement when it is one; the procedure language's own statements and
        // those that touch only the connection's own state need no right.
        case Kind::Query:
        case Kind::Compound:
        case Kind::Select:
        case Kind::Insert:
        case Kind::Update:
        case Kind::Delete:
        case Kind::CreateIndex:
        case Kind::ExecuteImmediate:
        case Kind::Transaction:
        case Kind::SetVariable:
        case Kind::Message:
        case Kind::CreateVariable:
        case Kind::DropVariable:
        case Kind::SetConnection:
        case Kind::Batch:
        case Kind::Block:
        case Kind::Declare:
        case Kind::IfStatement:
        case Kind::CaseStatement:
        case Kind::Loop:
        case Kind::ForLoop:
        case Kind::Leave:
        case Kind::Return:
        case Kind::Raiserror:
        case Kind::Signal:
        case Kind::CursorStatement:
            return Outcome();
        // A statement this check does not know is nobody's to run until it says who may.
        default:
            return conn.dba ? Outcome() : refused("no right is known for this statement");
    }
}

Outcome authorize(Connection& conn, const ServerProcedure& p) {
    switch (p.right) {
        case CallRight::Anyone:
            return Outcome();
        case CallRight::Dba:
            return conn.dba ? Outcome() : refused(std::string(p.name) + " needs DBA authority");
        case CallRight::Replication:
            return needs_role(conn, "MANAGE REPLICATION", p.name);
        case CallRight::WriteFile:
            return needs_role(conn, "WRITE FILE", p.name);
    }
    return refused(p.name);
}

bool may_read_password_hashes(Connection& conn) {
    return conn.dba ||
           user_has_role(conn.db, Value::text(conn.rights_user()), Value::text("ACCESS USER PASSWORD")) == 1;
}

// The rights generation is the engine's application number in the file's header: written in the
// transaction of the grant, read with the schema's version in one statement. The connection's own
// tables have a schema of their own (whose version no table function reads).
Outcome read_stamps(Connection& conn, Stamps* out) {
    SchemaNames& names = conn.schema_names;
    int rc = SQLITE_OK;
    if (!names.stamps)
        rc = sqlite3_prepare_v3(conn.db,
                                "SELECT s.schema_version, a.application_id FROM SYS.pragma_schema_version s,"
                                " SYS.pragma_application_id a",
                                -1, SQLITE_PREPARE_PERSISTENT, &names.stamps, nullptr);
    if (rc == SQLITE_OK && !names.temp_version)
        rc = sqlite3_prepare_v3(conn.db, "PRAGMA temp.schema_version", -1, SQLITE_PREPARE_PERSISTENT,
                                &names.temp_version, nullptr);
    if (rc == SQLITE_OK && (rc = sqlite3_step(names.stamps)) == SQLITE_ROW) {
        out->schema = sqlite3_column_int64(names.stamps, 0);
        out->rights = static_cast<uint32_t>(sqlite3_column_int64(names.stamps, 1));
        rc = sqlite3_step(names.temp_version);
        if (rc == SQLITE_ROW) {
            out->temp = sqlite3_column_int64(names.temp_version, 0);
            rc = SQLITE_OK;
        }
    }
    Outcome o = rc == SQLITE_OK ? Outcome() : engine_outcome(conn.db, rc);
    if (names.stamps) sqlite3_reset(names.stamps);
    if (names.temp_version) sqlite3_reset(names.temp_version);
    return o;
}

Outcome prepare_checked_again(Connection& conn, sqlite3_stmt** stmt, TableUses* uses) {
    const char* text = sqlite3_sql(*stmt);
    if (!text) return failure(SQLE_ERROR, "The statement cannot be prepared again");
    const std::string sql = text;
    sqlite3_stmt* again = nullptr;
    TableUses reached;
    Outcome o = prepare_checked(conn, sql, SQLITE_PREPARE_PERSISTENT, &again, nullptr, &reached);
    if (o.sqlcode == 0 && sqlite3_transfer_bindings(*stmt, again) != SQLITE_OK)
        o = failure(SQLE_ERROR, "The statement's host values cannot be kept");
    if (o.sqlcode) {
        sqlite3_finalize(again);
        return o;
    }
    sqlite3_finalize(*stmt);
    *stmt = again;
    if (uses) *uses = std::move(reached);
    return o;
}

Outcome raise_rights_generation(Connection& conn) {
    Value now;
    if (!query_value(conn.db, "PRAGMA SYS.application_id", nullptr, &now))
        return engine_outcome(conn.db, sqlite3_errcode(conn.db));
    const uint32_t next = static_cast<uint32_t>(now.kind == Value::Integer ? now.i : 0) + 1;
    const std::string sql = "PRAGMA SYS.application_id = " + std::to_string(static_cast<int32_t>(next));
    return exec_plain(conn.db, sql.c_str());
}

}  // namespace esqlrt
