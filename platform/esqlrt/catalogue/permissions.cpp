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
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/sql/printer.h"
#include "platform/esqlrt/sql/sql_text.h"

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

// The rights the user holds on each table, by their own grants and PUBLIC's.
Outcome read_rights(Connection& conn) {
    conn.rights.clear();
    Value exists;
    const std::string name = "SYSTABLEPERM";
    if (!query_value(conn.db, "SELECT 1 FROM SYS.sqlite_schema WHERE type = 'table' AND name = ?1", &name,
                     &exists))
        return Outcome();
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(
        conn.db,
        "SELECT lower(table_name), selectauth, insertauth, updateauth, deleteauth, alterauth,"
        " referenceauth FROM SYS.SYSTABLEPERM WHERE grantee IN (?1, 'PUBLIC')",
        -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return engine_outcome(conn.db, rc);
    sqlite3_bind_text(stmt, 1, conn.user.data(), static_cast<int>(conn.user.size()), SQLITE_TRANSIENT);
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

bool named(const Connection& conn, const char* table) {
    for (const std::string& n : conn.named)
        if (iequals(n, table)) return true;
    return false;
}

bool holds(const Connection& conn, const char* table, unsigned right) {
    auto it = conn.rights.find(lower(table));
    return it != conn.rights.end() && (it->second & right) == right;
}

int refuse(Connection& conn, const char* what, const char* table) {
    conn.refusal = std::string("Permission denied: you do not have permission to ") + what + " \"" +
                   (table ? table : "") + "\"";
    return SQLITE_DENY;
}

}  // namespace

// Statement texts reach no file but the database's own (no attaching, which VACUUM INTO does too);
// a statement of a user without DBA authority reaches only what the user's permissions allow.
int authorize(void* p, int action, const char* a1, const char* a2, const char* database, const char* view) {
    if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
    auto* conn = static_cast<Connection*>(p);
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
                    if (strcmp(a1, "SYSUSER") == 0 && a2 && strcmp(a2, "password_hash") == 0)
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
    conn.dba =
        query_value(conn.db, "SELECT dbaauth FROM SYS.SYSUSERPERM WHERE user_name = ?1", &conn.user, &v) &&
        v.as_text() == "Y";
    return Outcome();
}

Outcome prepare_checked(Connection& conn, const std::string& sql, unsigned flags, sqlite3_stmt** stmt,
                        const char** tail) {
    if (!conn.dba) {
        Outcome read = read_rights(conn);
        if (read.sqlcode) return read;
    }
    conn.refusal.clear();
    conn.checking = true;
    const int rc =
        sqlite3_prepare_v3(conn.db, sql.c_str(), static_cast<int>(sql.size()) + 1, flags, stmt, tail);
    conn.checking = false;
    if (rc == SQLITE_OK) return Outcome();
    Outcome o = engine_outcome(conn.db, rc);
    if ((rc & 0xff) == SQLITE_AUTH && !conn.refusal.empty()) o.text = conn.refusal;
    return o;
}

Outcome grant_statement(Connection& conn, const std::vector<std::string>& args) {
    const bool revoke = args[0] == "1";
    const std::string& table = args[1];
    if (!conn.dba)
        return failure(SQLE_PERMISSION_DENIED, "Permission denied: only a DBA may grant or revoke");
    Value found;
    if (!query_value(conn.db,
                     "SELECT name FROM SYS.sqlite_schema WHERE type IN ('table', 'view') AND name = ?1",
                     &table, &found))
        return failure(SQLE_TABLE_NOT_FOUND, "Table '" + table + "' not found");
    std::string set;
    for (const RightName& r : kRights)
        if (args[2] == "ALL" ||
            (',' + args[2] + ',').find(std::string(",") + r.word + ",") != std::string::npos)
            set += std::string(set.empty() ? "" : ", ") + r.column + (revoke ? " = 'N'" : " = 'Y'");
    for (size_t i = 3; i < args.size(); ++i) {
        Value user;
        if (!iequals(args[i], "PUBLIC") &&
            !query_value(conn.db, "SELECT user_name FROM SYS.SYSUSERPERM WHERE user_name = ?1 COLLATE NOCASE",
                         &args[i], &user))
            return failure(SQLE_UNKNOWN_USER, "User ID '" + args[i] + "' does not exist");
    }
    // Kept at once, as definitions are: what came before is committed first.
    if (!sqlite3_get_autocommit(conn.db)) {
        Outcome c = exec_plain(conn.db, "COMMIT");
        if (c.sqlcode) return c;
    }
    Outcome o = exec_plain(conn.db, "BEGIN IMMEDIATE");
    if (o.sqlcode == 0) o = exec_plain(conn.db, kPermissionTable);
    const std::string update =
        "UPDATE SYS.SYSTABLEPERM SET " + set + " WHERE grantee = ?1 AND table_name = ?2";
    for (size_t i = 3; o.sqlcode == 0 && i < args.size(); ++i) {
        const std::string grantee = iequals(args[i], "PUBLIC") ? std::string("PUBLIC") : args[i];
        for (const char* sql :
             {"INSERT OR IGNORE INTO SYS.SYSTABLEPERM (grantee, table_name) VALUES (?1, ?2)",
              update.c_str()}) {
            sqlite3_stmt* stmt = nullptr;
            int rc = sqlite3_prepare_v2(conn.db, sql, -1, &stmt, nullptr);
            if (rc == SQLITE_OK) {
                sqlite3_bind_text(stmt, 1, grantee.data(), static_cast<int>(grantee.size()),
                                  SQLITE_TRANSIENT);
                const std::string spelled = found.as_text();
                sqlite3_bind_text(stmt, 2, spelled.data(), static_cast<int>(spelled.size()),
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
    if (o.sqlcode == 0) return exec_plain(conn.db, "COMMIT");
    if (!sqlite3_get_autocommit(conn.db)) exec_plain(conn.db, "ROLLBACK");
    return o;
}

}  // namespace esqlrt
