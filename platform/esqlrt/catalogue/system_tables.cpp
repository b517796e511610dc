// The catalogue's tables that describe the schema and the users. They are tables of the engine
// that hold no rows of their own: their rows are computed from the schema as it stands, so the
// catalogue can never differ from it, also inside a transaction that changes both. Those that
// follow from the schema and the logins alone are computed once per committed schema and shared
// by the connections to the file (Kept below); a join looks them up by key.
#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "esqlrt.h"
#include "platform/esqlrt/backup/backup_state.h"
#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/catalogue/catalogue_tables.h"
#include "platform/esqlrt/catalogue/domains.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/procedures/language.h"
#include "platform/esqlrt/procedures/registry.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/sql/parts.h"
#include "platform/esqlrt/sql/printer.h"

namespace esqlrt {
namespace {

// ---- Users --------------------------------------------------------------------------------------

// SYS (0), PUBLIC (2) and dbo (3, the owner of the server's own procedures) are the catalogue's own;
// the logins follow with their ids, the first user (the database's creator) 1. A file without
// logins has one user, DBA (1). user_type bits: 1 a group, 4 may connect, 8 has a password. dba
// is null where the role grants decide.
std::string users_base(sqlite3* db) {
    const std::string people = has_table(db, "SYSLOGIN")
                                   ? "SELECT user_id AS id, user_name AS name, iif(user_id = 1, 1, NULL)"
                                     " AS dba, iif(password_hash IS NULL, 0, 12) AS type FROM SYS.SYSLOGIN"
                                   : "SELECT 1 AS id, 'DBA' AS name, 1 AS dba, 12 AS type";
    return "SELECT 0 AS id, 'SYS' AS name, 1 AS dba, 1 AS type UNION ALL SELECT 2, 'PUBLIC', 0, 1"
           " UNION ALL SELECT 3, 'dbo', 0, 0 UNION ALL " +
           people;
}

std::string users_query(sqlite3* db) {
    const std::string publisher = has_table(db, "SYSOPTIONS")
                                      ? "(SELECT setting FROM SYS.SYSOPTIONS WHERE user_name = 'PUBLIC' AND "
                                        "lower(\"option\") = 'db_publisher')"
                                      : "NULL";
    // A null authority is asked of the role grants only for the rows a query reads (see column()).
    return "SELECT id, name, iif(dba IS NULL, NULL, iif(dba, 'Y', 'N')), iif(dba IS NULL, NULL, iif(dba,"
           " 'Y', 'N')), 'N', iif(type & 1, 'Y', 'N'), "
           "iif(CAST(id AS TEXT) = " +
           publisher + ", 'Y', 'N'), 'N', NULL FROM (" + users_base(db) + ")";
}
const char kUserColumns[] =
    "user_id UNSIGNED INT, user_name CHAR(128), resourceauth CHAR(1), dbaauth CHAR(1), scheduleauth CHAR(1),"
    " user_group CHAR(1), publishauth CHAR(1), remotedbaauth CHAR(1), remarks LONG VARCHAR";

// The users as the tools read them by id; the password stays with the logins.
std::string sysuser_query(sqlite3* db) {
    return "SELECT id, id, name, type FROM (" + users_base(db) + ")";
}
const char kSysuserColumns[] =
    "user_id UNSIGNED INT, object_id UNSIGNED BIGINT, user_name CHAR(128), user_type SMALLINT";

// Membership of groups: every user belongs to PUBLIC, and to each user whose name it was granted as
// a role (not one it may only administer).
std::string groups_query(sqlite3* db) {
    const std::string users = "(" + users_base(db) + ")";
    std::string sql = "SELECT 2, id FROM " + users + " WHERE id NOT IN (0, 2)";
    if (has_table(db, "SYSROLEGRANT"))
        sql += " UNION SELECT g.id, m.id FROM SYS.SYSROLEGRANT r JOIN " + users +
               " g ON g.name = r.role_name COLLATE NOCASE JOIN " + users +
               " m ON m.name = r.grantee COLLATE NOCASE WHERE r.grant_type <> 'ADMIN ONLY' AND g.id NOT IN"
               " (0, 2)";
    return sql;
}
const char kGroupColumns[] = "group_id UNSIGNED INT, group_member UNSIGNED INT";

// ---- Tables and columns -------------------------------------------------------------------------

// The catalogue's computed tables, as rows of (their id, their name): kComputedBase plus their place
// in the list, above any schema record's number.
std::string computed_tables();
constexpr int64_t kComputedBase = 1000000000;

// The schema's tables and views with their ids (the schema record's number), names and creators:
// the catalogue's own tables (kept and computed) belong to SYS; every other table's owner and name
// are the record of owners' (catalogue/owners.h), or for a table it does not hold, as the engine's
// name reads: "owner.name" for an owner other than the first user, else the first user's.
std::string schema_tables(sqlite3* db, bool views) {
    const std::string kinds = views ? "('table', 'view')" : "('table')";
    // The owners whose tables carry their names: the logins but the first user, and dbo.
    const std::string owners =
        has_table(db, "SYSLOGIN")
            ? "(SELECT user_id, user_name FROM SYS.SYSLOGIN WHERE user_id <> 1 UNION ALL SELECT 3, 'dbo')"
            : "(SELECT 3 AS user_id, 'dbo' AS user_name)";
    // Only a name with a dot can carry an owner: the others are not matched against every login.
    const std::string owner =
        "iif(instr(m.name, '.') = 0, NULL, (SELECT u.user_id FROM " + owners +
        " u WHERE substr(m.name, 1, length(u.user_name) + 1) = u.user_name || '.' COLLATE NOCASE"
        " ORDER BY length(u.user_name) DESC LIMIT 1))";
    const std::string name = "iif(owner_id IS NULL, stored, substr(stored, length((SELECT user_name FROM " +
                             owners + " WHERE user_id = owner_id)) + 2))";
    const bool recorded = has_table(db, kOwnersTable);
    const std::string record = recorded ? ", o.creator AS recorded_owner, o.table_name AS recorded_name"
                                        : ", NULL AS recorded_owner, NULL AS recorded_name";
    const std::string joined = recorded ? " LEFT JOIN SYS.SYSTABLEOWNER o ON o.stored = m.name" : "";
    return "SELECT table_id, coalesce(recorded_name, " + name +
           ") AS table_name, stored, kind, sql, iif(kx_catalogue_table(stored), 0, coalesce(recorded_owner,"
           " owner_id, 1)) AS creator FROM (SELECT m.rowid AS table_id, m.name AS stored, m.type AS kind,"
           " m.sql AS sql, " +
           owner + " AS owner_id" + record + " FROM SYS.sqlite_schema m" + joined + " WHERE m.type IN " +
           kinds +
           " AND m.name NOT GLOB 'sqlite_*' UNION ALL SELECT column1, column2, 'table', NULL, NULL, NULL, "
           "NULL FROM"
           " (" +
           computed_tables() + "))";
}

// The count column holds the table's engine name: the rows are counted only when the column is read.
std::string systable_query(sqlite3* db) {
    return "SELECT table_id, 0, iif(kind = 'table', stored, NULL), creator, table_name,"
           " iif(kind = 'view', 'VIEW', 'BASE'), iif(kind = 'view', sql, NULL), NULL, 'TY' FROM (" +
           schema_tables(db, true) + ")";
}
const char kSystableColumns[] =
    "table_id UNSIGNED INT, file_id SMALLINT, count UNSIGNED BIGINT, creator UNSIGNED INT,"
    " table_name CHAR(128), table_type CHAR(10), view_def LONG VARCHAR, remarks LONG VARCHAR, server_type "
    "CHAR(4)";

std::string systab_query(sqlite3* db) {
    return "SELECT table_id, 0, iif(kind = 'table', stored, NULL), creator, table_name,"
           " iif(kind = 'view', 21, 1), iif(kind = 'view', 'VIEW', 'BASE'), table_id, 1, NULL FROM (" +
           schema_tables(db, true) + ")";
}
const char kSystabColumns[] =
    "table_id UNSIGNED INT, file_id SMALLINT, count UNSIGNED BIGINT, creator UNSIGNED INT,"
    " table_name CHAR(128), table_type TINYINT, table_type_str CHAR(10), object_id UNSIGNED BIGINT,"
    " server_type TINYINT, remarks LONG VARCHAR";

const char kSchemaColumns[] =
    "SELECT t.table_id, c.cid + 1 AS column_id, kx_domain_id(c.type) AS domain_id,"
    " iif(c.\"notnull\" OR c.pk, 'N', 'Y') AS nulls, kx_type_width(c.type) AS width,"
    " kx_type_scale(c.type) AS scale, c.name AS column_name,"
    // A column the server numbers has the dialect's default.
    " iif(c.dflt_value GLOB 'kx_autoincrement(*', 'autoincrement', c.dflt_value) AS dflt,"
    // The engine's word for an exact type is no part of the type (sql::kExactTypeWord).
    " replace(c.type, ' KX_TEXT', '') AS type,"
    " iif(c.pk, 'Y', 'N') AS pkey FROM (";

std::string systabcol_query(sqlite3* db) {
    return std::string(
               "SELECT table_id, column_id, domain_id, nulls, width, scale, 1000000 * table_id +"
               " column_id, column_name, dflt, type FROM (") +
           kSchemaColumns + schema_tables(db, true) + ") t JOIN pragma_table_info(t.stored, 'SYS') c)";
}
const char kSystabcolColumns[] =
    "table_id UNSIGNED INT, column_id UNSIGNED INT, domain_id SMALLINT, nulls CHAR(1), width UNSIGNED INT,"
    " scale SMALLINT, object_id UNSIGNED BIGINT, column_name CHAR(128), \"default\" LONG VARCHAR,"
    " base_type_str VARCHAR(128)";

std::string syscolumn_query(sqlite3* db) {
    return std::string(
               "SELECT table_id, column_id, pkey, domain_id, nulls, width, scale, column_name, 'R',"
               " dflt, type FROM (") +
           kSchemaColumns + schema_tables(db, true) + ") t JOIN pragma_table_info(t.stored, 'SYS') c)";
}
const char kSyscolumnColumns[] =
    "table_id UNSIGNED INT, column_id UNSIGNED INT, pkey CHAR(1), domain_id SMALLINT, nulls CHAR(1),"
    " width UNSIGNED INT, scale SMALLINT, column_name CHAR(128), column_type CHAR(1), \"default\" LONG "
    "VARCHAR,"
    " base_type_str VARCHAR(128)";

// ---- Indexes and foreign keys -------------------------------------------------------------------

// Index ids within a table: 0 the primary key, an index its schema record's number, a foreign key
// 1000000 + the engine's number of the key.
// The schema's tables and its indexes by name, each read once for a query that joins them more than
// once (not once per row).
std::string with_tables_and_indexes(sqlite3* db) {
    return "WITH t AS MATERIALIZED (" + schema_tables(db, false) +
           "), x AS MATERIALIZED (SELECT rowid AS id, name FROM SYS.sqlite_schema WHERE type = 'index') ";
}

// A foreign key's role (its index's name): its CONSTRAINT name, else the table it refers to.
constexpr char kFkeyRole[] = "kx_fkey_role(t.sql, f.id, f.\"table\")";

std::string sysidx_query(sqlite3* db) {
    return with_tables_and_indexes(db) +
           "SELECT table_id, 0, 1000000 * table_id, 0, 0, 1, 1, table_name FROM t"
           " WHERE EXISTS (SELECT 1 FROM pragma_table_info(t.stored, 'SYS') WHERE pk > 0)"
           " UNION ALL SELECT t.table_id, x.id, 1000000 * t.table_id + x.id, x.id, 0, 3,"
           " iif(l.origin = 'u', 2, iif(l.\"unique\", 3, 4)), l.name FROM t"
           " JOIN pragma_index_list(t.stored, 'SYS') l JOIN x ON x.name = l.name WHERE l.origin <> 'pk'"
           " UNION ALL SELECT DISTINCT t.table_id, 1000000 + f.id, 1000000 * t.table_id + 1000000 + f.id, 0,"
           " 0, 2, 4, " +
           kFkeyRole + " FROM t JOIN pragma_foreign_key_list(t.stored, 'SYS') f";
}
const char kSysidxColumns[] =
    "table_id UNSIGNED INT, index_id UNSIGNED INT, object_id UNSIGNED BIGINT, phys_index_id UNSIGNED INT,"
    " file_id SMALLINT, index_category TINYINT, \"unique\" TINYINT, index_name CHAR(128)";

std::string sysidxcol_query(sqlite3* db) {
    return with_tables_and_indexes(db) +
           "SELECT t.table_id, 0, c.pk - 1, c.cid + 1, 'A', NULL FROM t"
           " JOIN pragma_table_info(t.stored, 'SYS') c WHERE c.pk > 0"
           " UNION ALL SELECT t.table_id, x.id, i.seqno, i.cid + 1, iif(i.\"desc\", 'D', 'A'), NULL FROM t"
           " JOIN pragma_index_list(t.stored, 'SYS') l JOIN x ON x.name = l.name"
           " JOIN pragma_index_xinfo(l.name, 'SYS') i WHERE l.origin <> 'pk' AND i.key AND i.cid >= 0"
           " UNION ALL SELECT t.table_id, 1000000 + f.id, f.seq, (SELECT cid + 1 FROM"
           " pragma_table_info(t.stored, 'SYS') WHERE name = f.\"from\" COLLATE NOCASE), 'A', (SELECT cid + 1"
           " FROM pragma_table_info(f.\"table\", 'SYS') WHERE iif(f.\"to\" IS NULL, pk = f.seq + 1,"
           " name = f.\"to\" COLLATE NOCASE)) FROM t JOIN pragma_foreign_key_list(t.stored, 'SYS') f";
}
const char kSysidxcolColumns[] =
    "table_id UNSIGNED INT, index_id UNSIGNED INT, sequence SMALLINT, column_id UNSIGNED INT, \"order\" "
    "CHAR(1),"
    " primary_column_id UNSIGNED INT";

// The table a key refers to is found by a join on its name (the names compared as NOCASE does, by
// their ASCII letters' case), not by a scan of the schema per key.
std::string sysfkey_query(sqlite3* db) {
    return "WITH t AS MATERIALIZED (" + schema_tables(db, false) +
           "), p AS MATERIALIZED (SELECT rowid AS id, lower(name) AS lname FROM SYS.sqlite_schema WHERE type "
           "="
           " 'table') SELECT DISTINCT t.table_id, 1000000 + f.id, p.id, 0, 0, 'N', 'Y', " +
           kFkeyRole +
           " FROM t"
           " JOIN pragma_foreign_key_list(t.stored, 'SYS') f LEFT JOIN p ON p.lname = lower(f.\"table\")";
}
const char kSysfkeyColumns[] =
    "foreign_table_id UNSIGNED INT, foreign_index_id UNSIGNED INT, primary_table_id UNSIGNED INT,"
    " primary_index_id UNSIGNED INT, match_type TINYINT, check_on_commit CHAR(1), nulls CHAR(1), role "
    "CHAR(128)";

// The tables and views with their owners' names, and the catalogue's computed tables as SYS's.
std::string syscatalog_query(sqlite3* db) {
    return "SELECT coalesce((SELECT u.name FROM (" + users_base(db) +
           ") u WHERE u.id = t.creator), 'DBA'), t.table_name, iif(t.kind = 'view', 'VIEW', 'TABLE'),"
           " (SELECT count(*) FROM pragma_table_info(t.stored, 'SYS')) FROM (" +
           schema_tables(db, true) + ") t";
}
const char kSyscatalogColumns[] = "creator CHAR(128), tname CHAR(128), tabletype CHAR(10), ncols INTEGER";

// The domains of the dialect's types, by the ids the column catalogue gives.
std::string domains_query(sqlite3*) {
    return "SELECT column1, column2, column1, column3 FROM (" + domain_values() + ")";
}
const char kDomainColumns[] =
    "domain_id SMALLINT, domain_name CHAR(128), type_id SMALLINT, \"precision\" SMALLINT";

// The server runs no Java: its catalogue of Java classes is there and holds none.
std::string java_classes_query(sqlite3*) {
    return "SELECT 0, '', 0 WHERE 0";
}
const char kJavaClassColumns[] = "class_id UNSIGNED INT, class_name LONG VARCHAR, creator UNSIGNED INT";

// The parameters of the database's procedures and of the server's own, read from their definitions.
std::string sysprocparm_query(sqlite3* db);
const char kSysprocparmColumns[] =
    "proc_id UNSIGNED INT, parm_id SMALLINT, parm_type SMALLINT, parm_mode_in CHAR(1), parm_mode_out CHAR(1),"
    " domain_id SMALLINT, width UNSIGNED INT, scale SMALLINT, user_type SMALLINT, parm_name CHAR(128),"
    " \"default\" LONG VARCHAR, remarks LONG VARCHAR, base_type_str VARCHAR(128)";

// The procedures with their owners' ids. A database where none was ever made has the server's own,
// owned by dbo, as the definitions kept once the first one is made list them.
std::string sysprocedure_query(sqlite3* db) {
    const std::string columns = "proc_id, creator, proc_id, proc_name, proc_defn, NULL, 'N'";
    if (has_table(db, "SYSPROCDEFS"))
        return "SELECT " + columns + " FROM (SELECT p.proc_id, (SELECT u.id FROM (" + users_base(db) +
               ") u WHERE u.name = p.creator COLLATE NOCASE) AS creator, p.proc_name, p.proc_defn FROM"
               " SYS.SYSPROCDEFS p)";
    std::string rows;
    int id = 0;
    for (const ServerProcedureInfo& p : server_procedures())
        rows += (rows.empty() ? " VALUES (" : ", (") + std::to_string(++id) + ", 3, " +
                sql::text_literal(p.name) + ", " + sql::text_literal(server_procedure_definition(p)) + ")";
    if (rows.empty()) return "SELECT 0, 0, 0, '', '', NULL, 'N' WHERE 0";
    return "SELECT column1, column2, column1, column3, column4, NULL, 'N' FROM (" + rows + ")";
}
const char kSysprocedureColumns[] =
    "proc_id UNSIGNED INT, creator UNSIGNED INT, object_id UNSIGNED BIGINT, proc_name CHAR(128),"
    " proc_defn LONG VARCHAR, remarks LONG VARCHAR, replicate CHAR(1)";

// ---- The database's files ----------------------------------------------------------------------

// The files of the database as they are named now (the offline tools may have renamed the log):
// the database file (Main, 0), its message file beside it, under its base name with the extension
// "kxmsg" (Msg, 1), and its transaction log when it has one (Log, 2). All are the server's own:
// server_name is empty. The server keeps temporary tables in memory, so no Temp file is listed.
std::string syskxfile_query(sqlite3* db) {
    const char* name = sqlite3_db_filename(db, "SYS");
    const std::string file = name ? name : "";
    if (file.empty()) return "SELECT 0, '', '', '' WHERE 0";
    const size_t slash = file.rfind('/');
    const size_t dot = file.rfind('.');
    const std::string base =
        dot == std::string::npos || (slash != std::string::npos && dot < slash) ? file : file.substr(0, dot);
    std::string rows = "VALUES (0, " + sql::text_literal(file) + ", 'Main', ''), (1, " +
                       sql::text_literal(base + ".kxmsg") + ", 'Msg', '')";
    std::string log, mirror;
    if (store_log_names(file, db, &log, &mirror) && !log.empty())
        rows += ", (2, " + sql::text_literal(log) + ", 'Log', '')";
    return "SELECT column1, column2, column3, column4 FROM (" + rows + ")";
}
const char kSyskxfileColumns[] =
    "file_id UNSIGNED INT, file_name LONG VARCHAR, segment_type VARCHAR(8), server_name VARCHAR(128)";

// ---- The tables ---------------------------------------------------------------------------------

constexpr int kMaxKeys = 3;

struct SystemTable {
    const char* name;
    const char* columns;
    std::string (*query)(sqlite3* db);
    int count_column;  // the column that counts the rows of the table it names, or -1
    // Rows that follow from the schema and the logins alone are kept while both stay as they were
    // (see RowSet); a join looks them up by the first keys of key_columns.
    bool kept = false;
    int keys = 0;
    int key_columns[kMaxKeys] = {};
    // About how many rows a lookup of its first k+1 keys finds in a schema (the planner's guess).
    int key_rows[kMaxKeys] = {1, 1, 1};
};

const SystemTable kTables[] = {
    {"SYSUSER", kSysuserColumns, sysuser_query, -1, true, 1, {0}},
    {"SYSUSERPERM", kUserColumns, users_query, -1},
    {"SYSUSERPERMS", kUserColumns, users_query, -1},
    {"SYSGROUP", kGroupColumns, groups_query, -1},
    {"SYSTABLE", kSystableColumns, systable_query, 2, true, 1, {0}},
    {"SYSTAB", kSystabColumns, systab_query, 2, true, 1, {0}},
    {"ISYSTAB", kSystabColumns, systab_query, 2, true, 1, {0}},  // the current catalogue's name of SYSTAB
    {"SYSJAVACLASS", kJavaClassColumns, java_classes_query, -1},
    {"SYSDOMAIN", kDomainColumns, domains_query, -1},
    {"SYSTABCOL", kSystabcolColumns, systabcol_query, -1, true, 2, {0, 1}, {10, 1}},
    {"SYSCOLUMN", kSyscolumnColumns, syscolumn_query, -1, true, 2, {0, 1}, {10, 1}},
    {"SYSIDX", kSysidxColumns, sysidx_query, -1, true, 2, {0, 1}, {3, 1}},
    {"SYSIDXCOL", kSysidxcolColumns, sysidxcol_query, -1, true, 3, {0, 1, 3}, {10, 3, 1}},
    {"SYSFKEY", kSysfkeyColumns, sysfkey_query, -1, true, 2, {0, 1}, {1, 1}},
    {"SYSPROCPARM", kSysprocparmColumns, sysprocparm_query, -1},
    {"SYSPROCEDURE", kSysprocedureColumns, sysprocedure_query, -1},
    {"SYSCATALOG", kSyscatalogColumns, syscatalog_query, -1, true},
    {"SYSKXFILE", kSyskxfileColumns, syskxfile_query, -1},
};

std::string computed_tables() {
    std::string rows;
    int64_t id = kComputedBase;
    for (const SystemTable& t : kTables)
        rows += (rows.empty() ? "VALUES (" : ", (") + std::to_string(id++) + ", '" + t.name + "')";
    return rows;
}

// ---- Kept rows ----------------------------------------------------------------------------------

// A key value as an equality with a key column (of integer affinity) sees it: text that reads as a
// number is that number, as the engine's comparison applies numeric affinity to it.
enum class KeyKind {
    whole,  // a whole number of 64 bits (an integer, or a real without a fraction in range)
    null,   // equals nothing
    other,  // a real with a fraction or past 64 bits, text that is no number, a blob
};

KeyKind whole_double(double d, int64_t* out) {
    // Every double below 2^63 that has no fraction fits 64 bits; 2^63 itself does not.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return KeyKind::other;
    const int64_t i = static_cast<int64_t>(d);
    if (static_cast<double>(i) != d) return KeyKind::other;
    *out = i;
    return KeyKind::whole;
}

// The kind of key value v is; *out the whole number. Asked for them, the type after numeric affinity
// (what an other is compared as), the real, and the text's or blob's bytes.
KeyKind key_kind(sqlite3_value* v, int64_t* out, int* type = nullptr, double* real = nullptr,
                 std::string* bytes = nullptr) {
    int t = sqlite3_value_type(v);
    if (t == SQLITE_TEXT) {
        // The engine's own numeric affinity, on a copy: the caller's value stays as it is.
        sqlite3_value* copy = sqlite3_value_dup(v);
        if (!copy) throw std::bad_alloc();
        t = sqlite3_value_numeric_type(copy);
        KeyKind kind = KeyKind::other;
        if (t == SQLITE_INTEGER) {
            *out = sqlite3_value_int64(copy);
            kind = KeyKind::whole;
        } else if (t == SQLITE_FLOAT) {
            if (real) *real = sqlite3_value_double(copy);
            kind = whole_double(sqlite3_value_double(copy), out);
        } else if (bytes) {
            const unsigned char* p = sqlite3_value_text(copy);
            bytes->assign(p ? reinterpret_cast<const char*>(p) : "",
                          static_cast<size_t>(sqlite3_value_bytes(copy)));
        }
        sqlite3_value_free(copy);
        if (type) *type = t;
        return kind;
    }
    if (type) *type = t;
    switch (t) {
        case SQLITE_INTEGER:
            *out = sqlite3_value_int64(v);
            return KeyKind::whole;
        case SQLITE_FLOAT:
            if (real) *real = sqlite3_value_double(v);
            return whole_double(sqlite3_value_double(v), out);
        case SQLITE_NULL:
            return KeyKind::null;
        default:
            if (bytes) {
                const void* p = sqlite3_value_blob(v);
                bytes->assign(p ? static_cast<const char*>(p) : "",
                              static_cast<size_t>(sqlite3_value_bytes(v)));
            }
            return KeyKind::other;
    }
}

// A key value compared as the engine compares it (after numeric affinity, BINARY for text).
struct KeyForm {
    int type = SQLITE_NULL;  // SQLITE_INTEGER for every whole number
    int64_t integer = 0;
    double real = 0;
    std::string bytes;
    bool operator==(const KeyForm& o) const {
        if (type == SQLITE_NULL || type != o.type) return false;
        switch (type) {
            case SQLITE_INTEGER:
                return integer == o.integer;
            case SQLITE_FLOAT:
                return real == o.real;
            default:
                return bytes == o.bytes;
        }
    }
};

KeyForm key_form(sqlite3_value* v) {
    KeyForm f;
    const KeyKind kind = key_kind(v, &f.integer, &f.type, &f.real, &f.bytes);
    if (kind == KeyKind::whole) f.type = SQLITE_INTEGER;
    if (kind == KeyKind::null) f.type = SQLITE_NULL;
    return f;
}

// The values of a row's first keys (the others 0).
using KeyValues = std::array<int64_t, kMaxKeys>;
// The rows of each key value: the distinct keys in order over the rows grouped by key, in the
// rows' order. A join looks keys up in the order of its outer side, mostly ascending: a lookup
// starts where the cursor's last one ended and gallops forward, touching memory next to the last
// (a hash of the keys sent each lookup to a far place of a large schema's rows).
class KeyIndex {
  public:
    void add(const KeyValues& key, uint32_t row) { pending_.push_back({key, row}); }
    // Builds the index from the rows added.
    void build() {
        std::sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
            return a.key != b.key ? a.key < b.key : a.row < b.row;
        });
        keys_.clear();
        starts_.clear();
        rows_.clear();
        rows_.reserve(pending_.size());
        for (size_t i = 0; i < pending_.size(); ++i) {
            if (i == 0 || pending_[i].key != pending_[i - 1].key) {
                keys_.push_back(pending_[i].key);
                starts_.push_back(static_cast<uint32_t>(i));
            }
            rows_.push_back(pending_[i].row);
        }
        starts_.push_back(static_cast<uint32_t>(rows_.size()));
        std::vector<Pending>().swap(pending_);
    }
    // The rows of the key: *n of them from the result (none: *n is 0). *hint is where the caller's
    // last lookup ended; it is moved to where this one ends.
    const uint32_t* find(const KeyValues& key, size_t* hint, size_t* n) const {
        *n = 0;
        const size_t count = keys_.size();
        if (count == 0) return nullptr;
        const size_t h = *hint < count ? *hint : 0;
        size_t lo = 0, end = h;
        if (keys_[h] < key) {
            // Every key in [h, lo) is smaller; keys_[hi] is the next one tried.
            lo = h + 1;
            size_t hi = lo, step = 1;
            while (hi < count && keys_[hi] < key) {
                lo = hi + 1;
                hi = lo + step;
                step *= 2;
            }
            end = hi < count ? hi : count;
        } else if (!(key < keys_[h])) {
            lo = end = h;
        }
        const size_t at =
            static_cast<size_t>(std::lower_bound(keys_.begin() + static_cast<std::ptrdiff_t>(lo),
                                                 keys_.begin() + static_cast<std::ptrdiff_t>(end), key) -
                                keys_.begin());
        *hint = at < count ? at : count - 1;
        if (at >= count || keys_[at] != key) return nullptr;
        *n = starts_[at + 1] - starts_[at];
        return rows_.data() + starts_[at];
    }

  private:
    struct Pending {
        KeyValues key;
        uint32_t row;
    };
    std::vector<KeyValues> keys_;
    std::vector<uint32_t> starts_;  // of each key's rows in rows_, and the end
    std::vector<uint32_t> rows_;
    std::vector<Pending> pending_;
};

// The rows a kept table's query gave, in its order, with the rows of each value of its first
// key, of its first two keys, ...
// Values are kept in one block of bytes, not one allocation each: a large schema has many.
struct RowSet {
    struct Cell {
        int type = SQLITE_NULL;
        int64_t integer = 0;
        double real = 0;
        size_t at = 0, size = 0;  // a text's or blob's bytes in bytes
    };
    int columns = 0;
    std::vector<Cell> cells;  // row after row
    std::string bytes;
    KeyIndex by_key[kMaxKeys];
    // Whether some row's k-th key is an other (KeyKind): a lookup of that key then compares the
    // rows' keys as the engine does (forms: each row's keys, kept only then), since the index holds
    // whole numbers alone.
    bool other_keys[kMaxKeys] = {};
    int keys = 0;
    std::vector<KeyForm> forms;
    size_t rows() const { return columns > 0 ? cells.size() / static_cast<size_t>(columns) : 0; }
    void add(sqlite3_value* v) {
        Cell c;
        c.type = sqlite3_value_type(v);
        if (c.type == SQLITE_INTEGER) c.integer = sqlite3_value_int64(v);
        if (c.type == SQLITE_FLOAT) c.real = sqlite3_value_double(v);
        if (c.type == SQLITE_TEXT || c.type == SQLITE_BLOB) {
            const void* p = c.type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(v))
                                                  : sqlite3_value_blob(v);
            c.at = bytes.size();
            c.size = static_cast<size_t>(sqlite3_value_bytes(v));
            if (p) bytes.append(static_cast<const char*>(p), c.size);
        }
        cells.push_back(c);
    }
    void result(sqlite3_context* ctx, const Cell& c, sqlite3_destructor_type keep) const {
        const char* p = bytes.data() + c.at;
        const int n = static_cast<int>(c.size);
        switch (c.type) {
            case SQLITE_INTEGER:
                return sqlite3_result_int64(ctx, c.integer);
            case SQLITE_FLOAT:
                return sqlite3_result_double(ctx, c.real);
            case SQLITE_TEXT:
                return sqlite3_result_text(ctx, p, n, keep);
            case SQLITE_BLOB:
                return sqlite3_result_blob(ctx, p, n, keep);
            default:
                return sqlite3_result_null(ctx);
        }
    }
};

int read_rows(sqlite3* db, const SystemTable* def, std::shared_ptr<const RowSet>* out) {
    auto set = std::make_shared<RowSet>();
    const std::string sql = def->query(db);
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return rc;
    set->columns = sqlite3_column_count(stmt);
    try {
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const uint32_t row = static_cast<uint32_t>(set->rows());
            for (int i = 0; i < set->columns; ++i) set->add(sqlite3_column_value(stmt, i));
            // A row is indexed under its first k+1 keys while they are whole numbers.
            KeyValues key{};
            bool indexed = true;
            for (int k = 0; k < def->keys; ++k) {
                set->forms.push_back(key_form(sqlite3_column_value(stmt, def->key_columns[k])));
                const KeyForm& f = set->forms.back();
                if (f.type != SQLITE_INTEGER && f.type != SQLITE_NULL) set->other_keys[k] = true;
                indexed = indexed && f.type == SQLITE_INTEGER;
                if (!indexed) continue;
                key[static_cast<size_t>(k)] = f.integer;
                set->by_key[k].add(key, row);
            }
        }
        if (rc == SQLITE_DONE) {
            for (int k = 0; k < def->keys; ++k) set->by_key[k].build();
            set->keys = def->keys;
            if (std::none_of(std::begin(set->other_keys), std::end(set->other_keys),
                             [](bool b) { return b; }))
                std::vector<KeyForm>().swap(set->forms);
        }
    } catch (const std::bad_alloc&) {
        rc = SQLITE_NOMEM;
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return rc;
    *out = std::move(set);
    return SQLITE_OK;
}

// The logins as the kept tables read them (names, ids, whether a password is set): "" without.
int logins_text(sqlite3* db, std::string* out) {
    out->clear();
    if (!has_table(db, "SYSLOGIN")) return SQLITE_OK;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db,
                                "SELECT user_id, user_name, password_hash IS NULL FROM SYS.SYSLOGIN"
                                " ORDER BY user_id",
                                -1, &stmt, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        rc = SQLITE_OK;
        const unsigned char* name = sqlite3_column_text(stmt, 1);
        *out += std::to_string(sqlite3_column_int64(stmt, 0)) + '\t' +
                (name ? reinterpret_cast<const char*>(name) : "") + '\t' +
                (sqlite3_column_int(stmt, 2) ? '1' : '0') + '\n';
    }
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int schema_version(sqlite3* db, int64_t* out) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA SYS.schema_version", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) *out = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// The committed schema a connection sees. The schema's version names a committed schema: every
// commit that changes the schema raises it, and no rollback lowers it. A connection that has not
// written sees a committed schema. One that has written sees the committed schema it saw last
// while its version is the same: its transaction began at that version or a later one, and its
// own definitions (kept or taken back) would have raised it.
struct Watch {
    int tables = 0;  // the connection's catalogue tables in use
    std::string file;
    int64_t committed = -1;
    // The committed schema's text as this connection read it, and that schema's version.
    std::shared_ptr<const std::string> schema;
    int64_t schema_at = -1;
};
std::mutex g_watch_mutex;
std::unordered_map<sqlite3*, Watch>* const g_watches = new std::unordered_map<sqlite3*, Watch>;

void watch_table(sqlite3* db, int change) {
    std::lock_guard<std::mutex> lock(g_watch_mutex);
    Watch& w = (*g_watches)[db];
    w.tables += change;
    if (w.tables <= 0) g_watches->erase(db);
}

// The version of the committed schema the connection sees, or -1 when it may see one of its own.
int committed_version(sqlite3* db, const std::string& file, int64_t* version) {
    *version = -1;
    int64_t now = -1;
    int rc = schema_version(db, &now);
    if (rc != SQLITE_OK) return rc;
    const bool wrote = sqlite3_txn_state(db, "SYS") == SQLITE_TXN_WRITE;
    std::lock_guard<std::mutex> lock(g_watch_mutex);
    Watch& w = (*g_watches)[db];
    if (!wrote) {
        w.file = file;
        w.committed = now;
    }
    if (w.file == file && w.committed == now) *version = now;
    return SQLITE_OK;
}

// The committed schema's own text: every table, index, view and trigger with its id, as the
// connection reads it. With the logins it is all that kept rows follow from, so rows kept for the
// same text and logins are the rows of this schema, whatever file or inode they were read from.
int schema_text(sqlite3* db, std::string* out) {
    out->clear();
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(
        db, "SELECT rowid, type, name, tbl_name, sql FROM SYS.sqlite_schema ORDER BY rowid", -1, &stmt,
        nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        rc = SQLITE_OK;
        *out += std::to_string(sqlite3_column_int64(stmt, 0));
        for (int i = 1; i < 5; ++i) {
            // Each text with its length: no text can pass for the end of another.
            const int n = sqlite3_column_bytes(stmt, i);
            const unsigned char* t = sqlite3_column_text(stmt, i);
            *out += '\t' + std::to_string(n) + ':';
            if (t) out->append(reinterpret_cast<const char*>(t), static_cast<size_t>(n));
        }
        *out += '\n';
    }
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The text of the committed schema of that version, read once per connection and version.
int connection_schema(sqlite3* db, int64_t version, std::shared_ptr<const std::string>* out) {
    {
        std::lock_guard<std::mutex> lock(g_watch_mutex);
        const auto it = g_watches->find(db);
        if (it != g_watches->end() && it->second.schema && it->second.schema_at == version) {
            *out = it->second.schema;
            return SQLITE_OK;
        }
    }
    auto text = std::make_shared<std::string>();
    int64_t after = -1;
    int rc = schema_text(db, text.get());
    if (rc == SQLITE_OK) rc = schema_version(db, &after);
    if (rc != SQLITE_OK) return rc;
    // The text is that version's only when no commit came meanwhile.
    if (after == version) {
        std::lock_guard<std::mutex> lock(g_watch_mutex);
        Watch& w = (*g_watches)[db];
        w.schema = text;
        w.schema_at = version;
    }
    *out = std::move(text);
    return SQLITE_OK;
}

// The connection's text of the schema of that version replaced by an equal one.
void share_schema(sqlite3* db, int64_t version, const std::shared_ptr<const std::string>& own,
                  const std::shared_ptr<const std::string>& equal) {
    std::lock_guard<std::mutex> lock(g_watch_mutex);
    const auto it = g_watches->find(db);
    if (it != g_watches->end() && it->second.schema == own && it->second.schema_at == version)
        it->second.schema = equal;
}

// Kept rows of committed schemas, shared by the connections to a file (and kept after the last one
// closes), by the schema's version and text and the logins.
struct Kept {
    int64_t version = -1;
    std::shared_ptr<const std::string> schema;
    std::string logins;
    std::shared_ptr<const RowSet> rows;
};
std::mutex g_kept_mutex;
using KeptMap = std::map<std::pair<std::string, const SystemTable*>, Kept>;
KeptMap* const g_kept = new KeptMap;  // never destroyed: connections may close during exit
// Files a process has used are few; past this the rows are let go.
constexpr size_t kKeptTables = 256;

bool same_schema(const std::shared_ptr<const std::string>& a, const std::shared_ptr<const std::string>& b) {
    return a && b && (a == b || *a == *b);
}

// The rows of a kept table as the connection sees them now.
int kept_rows(sqlite3* db, const SystemTable* def, std::shared_ptr<const RowSet>* out) {
    const char* name = sqlite3_db_filename(db, "SYS");
    const std::string file = name ? name : "";
    Kept seen;
    int rc = committed_version(db, file, &seen.version);
    if (rc != SQLITE_OK) return rc;
    const bool shared = seen.version >= 0 && !file.empty();
    if (shared) {
        rc = logins_text(db, &seen.logins);
        if (rc == SQLITE_OK) rc = connection_schema(db, seen.version, &seen.schema);
        if (rc != SQLITE_OK) return rc;
        std::shared_ptr<const std::string> equal;
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(g_kept_mutex);
            auto it = g_kept->find({file, def});
            if (it != g_kept->end() && it->second.version == seen.version &&
                it->second.logins == seen.logins && same_schema(it->second.schema, seen.schema)) {
                *out = it->second.rows;
                found = true;
                if (it->second.schema != seen.schema) equal = it->second.schema;
            }
        }
        // The connection holds the kept text from now on: its next tables compare pointers, not the
        // whole schema again.
        if (equal) share_schema(db, seen.version, seen.schema, equal);
        if (found) return SQLITE_OK;
    }
    rc = read_rows(db, def, out);
    if (rc != SQLITE_OK || !shared) return rc;
    // Kept only when no commit came between the version read and the rows (and the schema's text).
    int64_t after = -1;
    if (committed_version(db, file, &after) != SQLITE_OK || after != seen.version) return SQLITE_OK;
    seen.rows = *out;
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    if (g_kept->size() >= kKeptTables) g_kept->clear();
    (*g_kept)[{file, def}] = std::move(seen);
    return SQLITE_OK;
}

// ---- The module ---------------------------------------------------------------------------------

// The rows a table's cursors hand over without a copy: a statement that used the table holds it
// (and so these rows) until the statement is finalized, so a value SQLite keeps past the cursor
// (an aggregate's, a result's) stays valid. Few: past them the values are copied.
constexpr size_t kHeldRowSets = 4;

struct Table : sqlite3_vtab {
    const SystemTable* def = nullptr;
    sqlite3* db = nullptr;
    std::vector<std::shared_ptr<const RowSet>> held;
    // Whether rows are held (now or from now on) for statements that use the table.
    bool hold(const std::shared_ptr<const RowSet>& rows) {
        for (const auto& h : held)
            if (h == rows) return true;
        if (held.size() >= kHeldRowSets) return false;
        held.push_back(rows);
        return true;
    }
};

struct Scan : sqlite3_vtab_cursor {
    sqlite3_stmt* rows = nullptr;  // a table computed by each scan
    // A kept table: its rows (read once per cursor: the schema stays as it is while the statement
    // that opened it runs), and the rows of the key asked for, or null for every row.
    std::shared_ptr<const RowSet> kept;
    bool held = false;               // kept is held by the table: values go to SQLite without a copy
    std::vector<uint32_t> compared;  // the rows of a key found by comparing every row's
    const uint32_t* pick = nullptr;
    size_t picked = 0;
    bool by_key = false;
    size_t hint[kMaxKeys] = {};  // where the last lookup of each key count ended
    size_t at = 0;
    bool at_end = true;
    sqlite3_int64 number = 0;
    size_t row() const { return by_key ? pick[at] : at; }
    size_t end() const { return by_key ? picked : kept->rows(); }
    const RowSet::Cell& cell(int i) const {
        return kept->cells[row() * static_cast<size_t>(kept->columns) + static_cast<size_t>(i)];
    }
};

thread_local bool g_declaring = false;

int connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char**) {
    const auto* def = static_cast<const SystemTable*>(aux);
    const std::string declared = std::string("CREATE TABLE x(") + def->columns + ")";
    g_declaring = true;
    int rc = sqlite3_declare_vtab(db, declared.c_str());
    g_declaring = false;
    if (rc != SQLITE_OK) return rc;
    auto* t = new (std::nothrow) Table;
    if (!t) return SQLITE_NOMEM;
    t->def = def;
    t->db = db;
    if (def->kept) watch_table(db, 1);
    *out = t;
    return SQLITE_OK;
}

int disconnect(sqlite3_vtab* v) {
    auto* t = static_cast<Table*>(v);
    if (t->def->kept) watch_table(t->db, -1);
    delete t;
    return SQLITE_OK;
}

// idxNum: the count of keys looked up, with this bit when SQLite checks the equalities itself.
constexpr int kRechecked = 8;

// A kept table is looked up by its first keys: a join reaches the rows of one table (one column),
// not all of them. The lookup gives exactly the rows whose keys equal the values as the engine
// compares them (numeric affinity; text by its bytes), so SQLite need not check the equalities
// again; under another collation it does (text keys compare by it).
// Costs: a scan reads every row of a table of some thousands in a large schema; a lookup of every
// key reaches about one row, of the first keys a few. A join that reaches a kept table by its keys
// so costs less than one that scans it and indexes its other side.
int best_index(sqlite3_vtab* v, sqlite3_index_info* info) {
    const SystemTable* def = static_cast<Table*>(v)->def;
    info->estimatedCost = 1000;
    info->estimatedRows = 100;
    if (!def->kept) return SQLITE_OK;
    info->estimatedCost = 5000;
    info->estimatedRows = 5000;
    int found = 0;
    int used[kMaxKeys];
    bool binary = true;
    for (; found < def->keys; ++found) {
        int use = -1;
        for (int i = 0; i < info->nConstraint && use < 0; ++i) {
            const auto& c = info->aConstraint[i];
            if (c.usable && c.iColumn == def->key_columns[found] && c.op == SQLITE_INDEX_CONSTRAINT_EQ)
                use = i;
        }
        if (use < 0) break;
        used[found] = use;
        info->aConstraintUsage[use].argvIndex = found + 1;
        const char* collation = sqlite3_vtab_collation(info, use);
        binary = binary && collation && sqlite3_stricmp(collation, "BINARY") == 0;
    }
    if (found == 0) return SQLITE_OK;
    for (int k = 0; k < found && binary; ++k) info->aConstraintUsage[used[k]].omit = 1;
    info->idxNum = found | (binary ? 0 : kRechecked);
    const int rows = def->key_rows[found - 1];
    info->estimatedCost = 1 + rows;
    info->estimatedRows = rows;
    return SQLITE_OK;
}

int open_scan(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
    auto* s = new (std::nothrow) Scan;
    if (!s) return SQLITE_NOMEM;
    *out = s;
    return SQLITE_OK;
}

int close_scan(sqlite3_vtab_cursor* c) {
    auto* s = static_cast<Scan*>(c);
    sqlite3_finalize(s->rows);
    delete s;
    return SQLITE_OK;
}

int step(Scan* s) {
    if (s->kept) {
        if (s->number > 0) ++s->at;
        s->at_end = s->at >= s->end();
        if (!s->at_end) ++s->number;
        return SQLITE_OK;
    }
    int rc = sqlite3_step(s->rows);
    if (rc == SQLITE_ROW) {
        ++s->number;
        return SQLITE_OK;
    }
    s->at_end = true;
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int fail(sqlite3_vtab* v, sqlite3* db, int rc) {
    sqlite3_free(v->zErrMsg);
    v->zErrMsg = sqlite3_mprintf("%s", engine_text(db, rc).c_str());
    return rc;
}

// Picks the rows whose first n keys equal the values asked for, as the engine compares them.
// Where SQLite checks them again (rechecked), rows whose keys may equal by another collation stay.
void pick_key_rows(Scan* s, int n, sqlite3_value** values, bool rechecked) {
    const RowSet& set = *s->kept;
    const bool others = std::any_of(set.other_keys, set.other_keys + n, [](bool b) { return b; });
    s->by_key = !(others && rechecked);
    s->picked = 0;
    if (!s->by_key) return;
    if (!others) {
        // Every row's keys are whole numbers or null: only whole numbers equal any.
        KeyValues key{};
        for (int i = 0; i < n; ++i) {
            int64_t& k = key[static_cast<size_t>(i)];
            if (sqlite3_value_type(values[i]) == SQLITE_INTEGER)
                k = sqlite3_value_int64(values[i]);  // the common case, without the general one's cost
            else if (key_kind(values[i], &k) != KeyKind::whole)
                return;
        }
        s->pick = set.by_key[n - 1].find(key, &s->hint[n - 1], &s->picked);
        return;
    }
    KeyForm asked[kMaxKeys];
    for (int i = 0; i < n; ++i) asked[i] = key_form(values[i]);
    s->compared.clear();
    const size_t keys = static_cast<size_t>(set.keys);
    for (size_t row = 0; row < set.rows(); ++row) {
        bool equal = true;
        for (int i = 0; i < n && equal; ++i)
            equal = set.forms[row * keys + static_cast<size_t>(i)] == asked[i];
        if (equal) s->compared.push_back(static_cast<uint32_t>(row));
    }
    s->pick = s->compared.data();
    s->picked = s->compared.size();
}

// A computed table is read afresh by each cursor: the tables a query joins may have changed since
// the last statement. A cursor scanned again (the inner side of a join) runs its query again.
int filter(sqlite3_vtab_cursor* c, int idx, const char*, int argc, sqlite3_value** argv) {
    auto* s = static_cast<Scan*>(c);
    auto* t = static_cast<Table*>(c->pVtab);
    s->number = 0;
    s->at = 0;
    s->by_key = false;
    s->at_end = false;
    try {
        if (t->def->kept) {
            if (!s->kept) {
                int rc = kept_rows(t->db, t->def, &s->kept);
                if (rc != SQLITE_OK) return fail(t, t->db, rc);
                s->held = t->hold(s->kept);
            }
            const int n = idx & ~kRechecked;
            if (n > 0 && n <= t->def->keys && argc == n) pick_key_rows(s, n, argv, (idx & kRechecked) != 0);
        } else if (s->rows) {
            sqlite3_reset(s->rows);
        } else {
            const std::string sql = t->def->query(t->db);
            int rc = sqlite3_prepare_v2(t->db, sql.c_str(), -1, &s->rows, nullptr);
            if (rc != SQLITE_OK) return fail(t, t->db, rc);
        }
    } catch (...) {
        return SQLITE_NOMEM;
    }
    int rc = step(s);
    return rc == SQLITE_OK ? rc : fail(t, t->db, rc);
}

int next(sqlite3_vtab_cursor* c) {
    auto* s = static_cast<Scan*>(c);
    int rc = step(s);
    return rc == SQLITE_OK ? rc : fail(c->pVtab, static_cast<Table*>(c->pVtab)->db, rc);
}

int eof(sqlite3_vtab_cursor* c) {
    return static_cast<Scan*>(c)->at_end ? 1 : 0;
}

// The users' RESOURCE and DBA authority columns, null until a query reads them: one role lookup per
// user read, not per user listed.
bool authority_column(const SystemTable* def, int i) {
    return def->query == users_query && (i == 2 || i == 3);
}

// The count column: the rows of the table of that engine name, counted when the column is read.
int count_rows(sqlite3* db, sqlite3_context* ctx, const std::string& stored) {
    try {
        std::string sql = "SELECT count(*) FROM \"SYS\".";
        sql::append_quoted(&sql, stored);
        sqlite3_stmt* count = nullptr;
        int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &count, nullptr);
        if (rc == SQLITE_OK && (rc = sqlite3_step(count)) == SQLITE_ROW)
            sqlite3_result_int64(ctx, sqlite3_column_int64(count, 0));
        else
            engine_error(ctx, db, rc);
        sqlite3_finalize(count);
    } catch (...) {
        sqlite3_result_error_nomem(ctx);
    }
    return SQLITE_OK;
}

int column(sqlite3_vtab_cursor* c, sqlite3_context* ctx, int i) {
    auto* s = static_cast<Scan*>(c);
    auto* t = static_cast<Table*>(c->pVtab);
    if (s->kept) {
        const RowSet::Cell& cell = s->cell(i);
        if (i != t->def->count_column || cell.type != SQLITE_TEXT) {
            s->kept->result(ctx, cell, s->held ? SQLITE_STATIC : SQLITE_TRANSIENT);
            return SQLITE_OK;
        }
        return count_rows(t->db, ctx, s->kept->bytes.substr(cell.at, cell.size));
    }
    if (authority_column(t->def, i) && sqlite3_column_type(s->rows, i) == SQLITE_NULL) {
        const char* name = reinterpret_cast<const char*>(sqlite3_column_text(s->rows, 1));
        int held = name ? user_has_role(t->db, Value::text(name), Value::text("DBA")) : 0;
        // RESOURCE authority: granted, or held with DBA authority.
        if (i == 2 && held == 0 && name)
            held = user_has_role(t->db, Value::text(name), Value::text("RESOURCE"));
        if (held < 0) {
            engine_error(ctx, t->db, sqlite3_extended_errcode(t->db));
        } else {
            sqlite3_result_text(ctx, held ? "Y" : "N", 1, SQLITE_STATIC);
        }
        return SQLITE_OK;
    }
    if (i != t->def->count_column || sqlite3_column_type(s->rows, i) == SQLITE_NULL) {
        sqlite3_result_value(ctx, sqlite3_column_value(s->rows, i));
        return SQLITE_OK;
    }
    return count_rows(t->db, ctx, reinterpret_cast<const char*>(sqlite3_column_text(s->rows, i)));
}

int rowid(sqlite3_vtab_cursor* c, sqlite3_int64* out) {
    *out = static_cast<Scan*>(c)->number;
    return SQLITE_OK;
}

sqlite3_module make_module() {
    sqlite3_module m;
    memset(&m, 0, sizeof m);
    // No xCreate: the tables exist in every database without a definition of their own.
    m.xConnect = connect;
    m.xBestIndex = best_index;
    m.xDisconnect = disconnect;
    m.xOpen = open_scan;
    m.xClose = close_scan;
    m.xFilter = filter;
    m.xNext = next;
    m.xEof = eof;
    m.xColumn = column;
    m.xRowid = rowid;
    return m;
}
const sqlite3_module kModule = make_module();

// ---- Parameters of procedures -------------------------------------------------------------------

// parm_type: 0 a parameter, 1 a column of the result set, 4 a function's value.
void add_parameter(std::string* rows, int64_t proc, int id, int type, int mode, const sql::Node* type_node,
                   const std::string& name, const std::string& dflt) {
    const std::string declared = type_node ? type_node->value : std::string("LONG VARCHAR");
    // Domain, width and scale as the connection's columns have them (their width may count
    // characters in the database's set).
    const std::string type_text = sql::text_literal(declared);
    *rows += rows->empty() ? " VALUES (" : ", (";
    *rows += std::to_string(proc) + ", " + std::to_string(id) + ", " + std::to_string(type) + ", " +
             (mode != sql::ParamMode::Out && type == 0 ? "'Y'" : "'N'") + ", " +
             (mode != sql::ParamMode::In || type != 0 ? "'Y'" : "'N'") + ", kx_domain_id(" + type_text +
             "), kx_type_width(" + type_text + "), kx_type_scale(" + type_text + "), NULL, " +
             sql::text_literal(name) + ", " + (dflt.empty() ? std::string("NULL") : sql::text_literal(dflt)) +
             ", NULL, " + type_text + ")";
}

std::string sysprocparm_query(sqlite3* db) {
    std::string rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT proc_id, creator, proc_name, proc_defn FROM SYS.SYSPROCEDURE", -1,
                           &stmt, nullptr) == SQLITE_OK) {
        const std::vector<ServerProcedureInfo> own = server_procedures();
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const int64_t proc = sqlite3_column_int64(stmt, 0);
            const int64_t creator = sqlite3_column_int64(stmt, 1);
            const std::string name = Value::from_column(stmt, 2).as_text();
            std::string defn = Value::from_column(stmt, 3).as_text();
            // The server's own (dbo's) are described as the registry has them now.
            if (creator == 3)
                for (const ServerProcedureInfo& p : own)
                    if (iequals(p.name, name)) defn = server_procedure_definition(p);
            std::shared_ptr<const sql::Tree> tree = sql::parse_cached(defn);
            if (!tree->root || tree->root->kind != sql::Kind::CreateProcedure) continue;
            const sql::CreateProcedureNode def(tree->root);
            int id = 0;
            for (const sql::Node* k : def.parameters()->kids) {
                const sql::ParamNode p(k);
                const sql::Node* d = p.default_value();
                add_parameter(&rows, proc, ++id, 0, p.mode(), p.type(), p.name()->value,
                              d ? tree->text.substr(d->begin, d->end - d->begin) : std::string());
            }
            if (def.result())
                for (const sql::Node* k : def.result()->kids) {
                    const sql::ColumnDefNode c(k);
                    add_parameter(&rows, proc, ++id, 1, sql::ParamMode::Out, c.type(), c.name()->value,
                                  std::string());
                }
            if (def.function())
                add_parameter(&rows, proc, ++id, 4, sql::ParamMode::Out, def.returns(), name, std::string());
        }
    }
    sqlite3_finalize(stmt);
    if (rows.empty()) return "SELECT 0, 0, 0, 'N', 'N', 0, 0, 0, NULL, '', NULL, NULL, '' WHERE 0";
    return "SELECT * FROM (" + rows + ")";
}

// The domain of a column's declared type, as the column catalogue asks it three times per column:
// a schema's columns share few declared types, each read once. The function's data says whether
// the connection's database has a set of more than one byte a character.
ColumnDomain column_type_domain(sqlite3_context* ctx, sqlite3_value* declared) {
    const bool multibyte = sqlite3_user_data(ctx) != nullptr;
    const char* text = reinterpret_cast<const char*>(sqlite3_value_text(declared));
    if (!text) return column_domain(text, multibyte);
    thread_local std::unordered_map<std::string, ColumnDomain> seen[2];
    auto& known = seen[multibyte ? 1 : 0];
    auto it = known.find(text);
    if (it != known.end()) return it->second;
    const ColumnDomain d = column_domain(text, multibyte);
    if (known.size() >= 1024) known.clear();
    known.emplace(text, d);
    return d;
}

// kx_domain_id, kx_type_width, kx_type_scale (type text).
template <int64_t (*F)(const ColumnDomain&)>
void domain_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    try {
        sqlite3_result_int64(ctx, F(column_type_domain(ctx, argv[0])));
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    }
}
int64_t domain_id(const ColumnDomain& d) {
    return d.domain;
}
int64_t domain_width(const ColumnDomain& d) {
    return d.width;
}
int64_t domain_scale(const ColumnDomain& d) {
    return d.scale;
}

void catalogue_table_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const unsigned char* name = sqlite3_value_text(argv[0]);
    sqlite3_result_int(ctx, name && catalogue_table(reinterpret_cast<const char*>(name)) ? 1 : 0);
}

// kx_fkey_role(table text, key number, default): a foreign key's role, the CONSTRAINT name its
// table's text gives it (the engine numbers the keys from the last written), else the default.
void fkey_role_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    try {
        const char* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
        const int64_t id = sqlite3_value_int64(argv[1]);
        if (text) {
            const std::vector<std::string> names = sql::foreign_key_names(text);
            const int64_t n = static_cast<int64_t>(names.size());
            if (id >= 0 && id < n && !names[static_cast<size_t>(n - 1 - id)].empty()) {
                const std::string& role = names[static_cast<size_t>(n - 1 - id)];
                sqlite3_result_text(ctx, role.data(), static_cast<int>(role.size()), SQLITE_TRANSIENT);
                return;
            }
        }
        sqlite3_result_value(ctx, argv[2]);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    }
}

// ---- KEY JOIN -----------------------------------------------------------------------------------

// The keys between the catalogue's own tables: (table, column) refers to (table, column).
struct CatalogueKey {
    const char* table;
    const char* column;
    const char* primary;
    const char* primary_column;
};
const CatalogueKey kCatalogueKeys[] = {
    {"SYSTABLE", "creator", "SYSUSER", "user_id"},
    {"SYSTAB", "creator", "SYSUSER", "user_id"},
    {"SYSGROUP", "group_member", "SYSUSER", "user_id"},
    {"SYSTABLE", "creator", "SYSUSERPERM", "user_id"},
    {"SYSTABLE", "creator", "SYSUSERPERMS", "user_id"},
    {"SYSTAB", "creator", "SYSUSERPERM", "user_id"},
    {"SYSTAB", "creator", "SYSUSERPERMS", "user_id"},
    {"SYSCOLUMN", "table_id", "SYSTABLE", "table_id"},
    {"SYSTABCOL", "table_id", "SYSTAB", "table_id"},
    {"SYSIDX", "table_id", "SYSTAB", "table_id"},
    {"SYSIDX", "table_id", "SYSTABLE", "table_id"},
    {"SYSGROUP", "group_member", "SYSUSERPERM", "user_id"},
    {"SYSGROUP", "group_member", "SYSUSERPERMS", "user_id"},
    {"SYSPROCEDURE", "creator", "SYSUSER", "user_id"},
    {"SYSPROCEDURE", "creator", "SYSUSERPERM", "user_id"},
    {"SYSPROCEDURE", "creator", "SYSUSERPERMS", "user_id"},
    {"SYSPROCPARM", "proc_id", "SYSPROCEDURE", "proc_id"},
    // The replication catalogue's remote users.
    {"SYSREMOTEUSER", "user_id", "SYSUSERPERM", "user_id"},
    {"SYSREMOTEUSER", "user_id", "SYSUSERPERMS", "user_id"},
    {"SYSREMOTEUSER", "type_id", "SYSREMOTETYPE", "type_id"},
    // A synchronization site's publication.
    {"SYSSYNC", "publication_id", "SYSPUBLICATION", "publication_id"},
};

bool is_catalogue(const sql::TableName& t) {
    return t.owner.empty() || iequals(t.owner, "SYS");
}

// The column pairs by which table a refers to table b (foreign key of a to the primary key of b).
std::vector<std::vector<std::pair<std::string, std::string>>> keys_between(sqlite3* db,
                                                                           const sql::TableName& a,
                                                                           const sql::TableName& b) {
    std::vector<std::vector<std::pair<std::string, std::string>>> found;
    if (is_catalogue(a) && is_catalogue(b))
        for (const CatalogueKey& k : kCatalogueKeys)
            if (iequals(a.name, k.table) && iequals(b.name, k.primary))
                found.push_back({{k.column, k.primary_column}});
    if (!found.empty()) return found;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(
            db,
            "SELECT id, \"from\", \"to\", \"table\" FROM pragma_foreign_key_list(?1, 'SYS') ORDER BY "
            "id, seq",
            -1, &stmt, nullptr) != SQLITE_OK)
        return found;
    sqlite3_bind_text(stmt, 1, a.stored.data(), static_cast<int>(a.stored.size()), SQLITE_TRANSIENT);
    int last = -1;
    bool wanted = false;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const int id = sqlite3_column_int(stmt, 0);
        auto text = [stmt](int i) {
            const unsigned char* t = sqlite3_column_text(stmt, i);
            return std::string(t ? reinterpret_cast<const char*>(t) : "");
        };
        if (id != last) {
            last = id;
            wanted = iequals(text(3), b.stored);
            if (wanted) found.emplace_back();
        }
        if (!wanted) continue;
        std::string to = text(2);
        if (to.empty()) {
            // A key that names no columns refers to the primary key: its column of the same place.
            const std::string table = text(3);
            const int place = static_cast<int>(found.back().size()) + 1;
            sqlite3_stmt* pk = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info(?1, 'SYS') WHERE pk = ?2", -1, &pk,
                                   nullptr) == SQLITE_OK) {
                sqlite3_bind_text(pk, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int(pk, 2, place);
                if (sqlite3_step(pk) == SQLITE_ROW)
                    to = reinterpret_cast<const char*>(sqlite3_column_text(pk, 0));
            }
            sqlite3_finalize(pk);
        }
        found.back().emplace_back(text(1), to);
    }
    sqlite3_finalize(stmt);
    return found;
}

std::string column_of(const sql::TableName& t, const std::string& column) {
    std::string out;
    sql::append_quoted(&out, t.correlation);
    out += '.';
    sql::append_quoted(&out, column);
    return out;
}

}  // namespace

bool computed_catalogue_table(std::string_view name) {
    for (const SystemTable& t : kTables)
        if (iequals(name, t.name)) return true;
    return false;
}

bool declaring_catalogue_table() {
    return g_declaring;
}

int register_catalogue(sqlite3* db, bool multibyte) {
    int rc = SQLITE_OK;
    for (const SystemTable& t : kTables)
        if (rc == SQLITE_OK)
            rc = sqlite3_create_module_v2(db, t.name, &kModule, const_cast<SystemTable*>(&t), nullptr);
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    // Only whether it is null counts (column_type_domain).
    static char multibyte_mark;
    void* set = multibyte ? &multibyte_mark : nullptr;
    static const struct {
        const char* name;
        void (*fn)(sqlite3_context*, int, sqlite3_value**);
    } kDomainFunctions[] = {{"kx_domain_id", domain_function<domain_id>},
                            {"kx_type_width", domain_function<domain_width>},
                            {"kx_type_scale", domain_function<domain_scale>}};
    for (const auto& f : kDomainFunctions)
        if (rc == SQLITE_OK) rc = sqlite3_create_function(db, f.name, 1, flags, set, f.fn, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(db, "kx_catalogue_table", 1, flags, nullptr, catalogue_table_function,
                                     nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(db, "kx_fkey_role", 3, flags, nullptr, fkey_role_function, nullptr,
                                     nullptr);
    return rc;
}

bool key_join_condition(sqlite3* db, const std::vector<sql::TableName>& left,
                        const std::vector<sql::TableName>& right, std::string* on, int32_t* code,
                        std::string* why) {
    std::vector<std::string> ways;
    for (const sql::TableName& r : right)
        for (const sql::TableName& l : left)
            for (int direction = 0; direction < 2; ++direction) {
                const sql::TableName& from = direction ? r : l;
                const sql::TableName& to = direction ? l : r;
                for (const auto& key : keys_between(db, from, to)) {
                    std::string condition;
                    for (const auto& pair : key) {
                        if (!condition.empty()) condition += " AND ";
                        condition += column_of(from, pair.first) + " = " + column_of(to, pair.second);
                    }
                    ways.push_back(std::move(condition));
                }
            }
    if (ways.size() == 1) {
        *on = ways[0];
        return true;
    }
    const std::string names = (left.empty() ? std::string() : left.back().correlation) + "' and '" +
                              (right.empty() ? std::string() : right.front().correlation);
    *code = ways.empty() ? SQLE_NO_JOIN : SQLE_AMBIGUOUS_JOIN;
    *why =
        (ways.empty() ? "There is no way to join '" : "There is more than one way to join '") + names + "'";
    return false;
}

}  // namespace esqlrt
