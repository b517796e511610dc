#include "platform/esqlrt/unload/unload_scripts.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/catalogue/owners.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/procedures/registry.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/runtime/values.h"
#include "platform/esqlrt/sql/parts.h"
#include "platform/esqlrt/sql/printer.h"
#include "platform/esqlrt/sql/tokens.h"
#include "platform/esqlrt/unload/reload_side.h"

namespace esqlrt {
namespace {

Outcome fail(int32_t code, std::string text) {
    Outcome o;
    o.sqlcode = code;
    o.text = std::move(text);
    return o;
}

// The lists the tool fills and reads, one set per connection (the engine's temporary schema).
const char kLists[] =
    "CREATE TEMP TABLE IF NOT EXISTS ty_unload_listed_users (user_name TEXT PRIMARY KEY);"
    "CREATE TEMP TABLE IF NOT EXISTS ty_unload_listed_table (user_name TEXT, table_name TEXT,"
    " PRIMARY KEY (user_name, table_name));"
    "CREATE TEMP TABLE IF NOT EXISTS kx_unload_listed_table_data (user_name TEXT, table_name TEXT,"
    " where_clause TEXT, PRIMARY KEY (user_name, table_name));"
    "CREATE TEMP TABLE IF NOT EXISTS ty_unload_data_with_mat (table_id INTEGER PRIMARY KEY,"
    " table_name TEXT, user_name TEXT, sqlz_table INTEGER);"
    "CREATE TEMP TABLE IF NOT EXISTS kx_extract_defn (line INTEGER PRIMARY KEY, txt TEXT);"
    "CREATE TEMP TABLE IF NOT EXISTS ty_unload_table_used_java (table_id INTEGER);"
    "CREATE TEMP TABLE IF NOT EXISTS ty_unload_proc_used_java (proc_id INTEGER);"
    "CREATE TEMP TABLE IF NOT EXISTS ty_extract_columns (table_id INTEGER, column_id INTEGER,"
    " column_name TEXT, PRIMARY KEY (table_id, column_id));"
    "CREATE TEMP TABLE IF NOT EXISTS kx_unload_dbspace_mappings (file_id INTEGER PRIMARY KEY,"
    " is_raw INTEGER);"
    "CREATE TEMP TABLE IF NOT EXISTS kx_unload_output_msgs (line INTEGER PRIMARY KEY, msg_id INTEGER,"
    " arg1 TEXT, arg2 TEXT, arg3 TEXT, arg4 TEXT, arg5 TEXT, arg6 TEXT, arg7 TEXT, arg8 TEXT, arg9 TEXT,"
    " arg10 TEXT, to_client TEXT, stops TEXT);"
    "CREATE TEMP TABLE IF NOT EXISTS kx_unload_scripts (kind TEXT PRIMARY KEY, txt TEXT);"
    "CREATE TEMP TABLE IF NOT EXISTS ty_unload_data (table_id INTEGER PRIMARY KEY, user_name TEXT,"
    " table_name TEXT);";

const char kClearLists[] =
    "DELETE FROM temp.ty_unload_listed_users; DELETE FROM temp.ty_unload_listed_table;"
    " DELETE FROM temp.kx_unload_listed_table_data; DELETE FROM temp.ty_unload_data_with_mat;"
    " DELETE FROM temp.kx_extract_defn; DELETE FROM temp.ty_unload_table_used_java;"
    " DELETE FROM temp.ty_extract_columns;"
    " DELETE FROM temp.ty_unload_proc_used_java; DELETE FROM temp.kx_unload_output_msgs;"
    " DELETE FROM temp.kx_unload_dbspace_mappings; DELETE FROM temp.kx_unload_scripts;"
    " DELETE FROM temp.ty_unload_data;";

// The variables that steer the build, each set by the tool with "set @name = '...'".
const char* const kTextVariables[] = {"@kx_verbose",
                                      "@kx_system_main_path",
                                      "@kx_system_main_size",
                                      "@kx_system_reserve",
                                      "@kx_system_main_raw",
                                      "@extracting",
                                      "@subscriber_username",
                                      "@subscriber",
                                      "@sitename",
                                      "@exclude_procedures",
                                      "@exclude_views",
                                      "@exclude_foreign_keys",
                                      "@exclude_triggers",
                                      "@data_only",
                                      "@no_data",
                                      "@full_script",
                                      "@name_order",
                                      "@unload_pwd_hashes",
                                      "@reloading",
                                      "@reloading_current_user",
                                      "@reloading_method",
                                      "@random_dba_password",
                                      "@internal_unload",
                                      "@internal_reload",
                                      "@preserve_ids",
                                      "@escape_char",
                                      "@table_list_provided",
                                      "@exclude_tables",
                                      "@force_data_format",
                                      "@table_list_data_provided",
                                      "@null_string",
                                      "@user_list_provided",
                                      "@include_where_subscribe",
                                      "@recompute_values",
                                      "@dbdiff_annotations",
                                      "@online_rebuild",
                                      "@make_auxiliary",
                                      "@profiling_uses_single_dbspace",
                                      "@remove_encryption_from_tables",
                                      "@refresh_mat_views",
                                      "@exclude_statistics",
                                      "@encrypted_output",
                                      "@show_index_progress",
                                      "@use_parallel_work_stmt",
                                      "@kx_new_msg_file",
                                      "@kxunload_reloading_mpx",
                                      "@kx_extract_is_big_endian",
                                      "@kx_extract_where_clause",
                                      "@global_db_id"};

void define_variable(Connection& conn, const std::string& name, Value::Kind kind, Value value) {
    Variable& v = conn.variables[upper(name)];
    v.kind = kind;
    v.value = std::move(value);
}

std::string variable_text(Connection& conn, const char* name) {
    Value v;
    if (!variable_value(conn, name, &v) || v.kind == Value::Null) return std::string();
    return v.as_text();
}

bool variable_on(Connection& conn, const char* name) {
    return variable_text(conn, name) == "1";
}

// Rows of a catalogue query, each as texts (null as the empty text, flagged in nulls).
struct Rows {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::vector<bool>> nulls;
};

Outcome select_rows(sqlite3* db, const std::string& sql, const std::vector<std::string>& args, Rows* out) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return engine_outcome(db, rc);
    for (size_t i = 0; i < args.size(); ++i)
        sqlite3_bind_text(stmt, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()),
                          SQLITE_TRANSIENT);
    const int n = sqlite3_column_count(stmt);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::vector<std::string> row;
        std::vector<bool> isnull;
        for (int c = 0; c < n; ++c) {
            const unsigned char* t = sqlite3_column_text(stmt, c);
            isnull.push_back(t == nullptr);
            row.emplace_back(t ? reinterpret_cast<const char*>(t) : "",
                             t ? static_cast<size_t>(sqlite3_column_bytes(stmt, c)) : 0);
        }
        out->rows.push_back(std::move(row));
        out->nulls.push_back(std::move(isnull));
    }
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? Outcome() : engine_outcome(db, rc);
}

std::string ident(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

// A value in the definitions: the dialect reads them back, so its own literal rule writes them.
std::string literal(const std::string& value) {
    return sql::dialect_literal(value);
}

std::string qualified(const std::string& owner, const std::string& table) {
    return ident(owner) + "." + ident(table);
}

// One statement of a script: its text and the line that ends it.
void statement(std::string* script, const std::string& text) {
    *script += text;
    *script += "\ngo\n\n";
}

// The four scripts; the preload of a rebuild holds the logins' password hashes.
struct Definitions {
    std::string preload, data, indexes, postload;
    ~Definitions() {
        for (std::string* t : {&preload, &data, &indexes, &postload}) explicit_bzero(t->data(), t->size());
    }
};

struct TableInfo {
    std::string id, name, owner;
};

// The user tables of the catalogue, by id.
Outcome user_tables(sqlite3* db, std::vector<TableInfo>* out) {
    Rows r;
    Outcome o =
        select_rows(db,
                    "SELECT t.table_id, t.table_name, u.user_name FROM SYS.SYSTABLE t JOIN SYS.SYSUSERPERM u"
                    " ON u.user_id = t.creator WHERE t.table_type = 'BASE' AND t.creator <> 0"
                    " ORDER BY t.table_id",
                    {}, &r);
    for (auto& row : r.rows) out->push_back({row[0], row[1], row[2]});
    return o;
}

// The columns an extraction takes of the table: those its articles list, all when one lists none.
// An empty list: every column.
Outcome extracted_columns(sqlite3* db, const TableInfo& t, std::vector<std::string>* out) {
    Rows cols;
    Outcome o =
        select_rows(db, "SELECT column_name FROM temp.ty_extract_columns WHERE table_id = ?1", {t.id}, &cols);
    for (auto& c : cols.rows) out->push_back(c[0]);
    return o;
}

bool among(const std::vector<std::string>& names, const std::string& name) {
    for (const std::string& n : names)
        if (iequals(n, name)) return true;
    return false;
}

// A column's default as the catalogue gives it (the engine's text of it) in the dialect: a text
// value written by the dialect's literal rule (the engine's doubles its quotes only, the dialect
// also reads backslashes); any other default (a number, a function's call) as it stands.
std::string dialect_default(const std::string& engine_text) {
    if (engine_text.size() < 2 || engine_text.front() != '\'' || engine_text.back() != '\'')
        return engine_text;
    std::string value;
    for (size_t i = 1; i + 1 < engine_text.size(); ++i) {
        value += engine_text[i];
        if (engine_text[i] != '\'') continue;
        // A quote inside is doubled; one alone would end the literal before its end.
        if (engine_text[i + 1] != '\'' || i + 2 >= engine_text.size()) return engine_text;
        ++i;
    }
    return literal(value);
}

// only: the columns to define (empty: all); extracted: the ids of the tables that come along (empty:
// all), whose foreign keys alone are kept.
Outcome table_definition(sqlite3* db, const TableInfo& t, std::string* out,
                         const std::vector<std::string>& only = {},
                         const std::vector<std::string>& extracted = {}) {
    Rows cols;
    Outcome o = select_rows(db,
                            "SELECT column_name, base_type_str, nulls, \"default\", pkey FROM SYS.SYSCOLUMN"
                            " WHERE table_id = ?1 ORDER BY column_id",
                            {t.id}, &cols);
    if (o.sqlcode) return o;
    if (!only.empty()) {
        Rows kept;
        for (size_t i = 0; i < cols.rows.size(); ++i)
            if (among(only, cols.rows[i][0])) {
                kept.rows.push_back(cols.rows[i]);
                kept.nulls.push_back(cols.nulls[i]);
            }
        cols = std::move(kept);
    }
    std::string sql = "CREATE TABLE " + qualified(t.owner, t.name) + " (\n";
    std::string keys;
    for (size_t i = 0; i < cols.rows.size(); ++i) {
        const auto& c = cols.rows[i];
        sql += "    " + ident(c[0]);
        if (!c[1].empty()) sql += " " + c[1];
        if (c[2] == "N") sql += " NOT NULL";
        if (!cols.nulls[i][3]) sql += " DEFAULT " + dialect_default(c[3]);
        sql += ",\n";
        if (c[4] == "Y") keys += (keys.empty() ? "" : ", ") + ident(c[0]);
    }
    // The foreign keys, each with its columns in order and the columns they refer to.
    Rows fks;
    o = select_rows(db,
                    "SELECT f.foreign_index_id, p.table_name, u.user_name, p.table_id FROM SYS.SYSFKEY f "
                    "JOIN SYS.SYSTABLE p"
                    " ON p.table_id = f.primary_table_id JOIN SYS.SYSUSERPERM u ON u.user_id = p.creator"
                    " WHERE f.foreign_table_id = ?1 ORDER BY f.foreign_index_id",
                    {t.id}, &fks);
    if (o.sqlcode) return o;
    for (const auto& fk : fks.rows) {
        Rows pairs;
        o = select_rows(
            db,
            "SELECT c.column_name, pc.column_name FROM SYS.SYSIDXCOL x JOIN SYS.SYSCOLUMN c ON"
            " c.table_id = x.table_id AND c.column_id = x.column_id JOIN SYS.SYSFKEY f ON"
            " f.foreign_table_id = x.table_id AND f.foreign_index_id = x.index_id JOIN SYS.SYSCOLUMN pc"
            " ON pc.table_id = f.primary_table_id AND pc.column_id = x.primary_column_id"
            " WHERE x.table_id = ?1 AND x.index_id = ?2 ORDER BY x.sequence",
            {t.id, fk[0]}, &pairs);
        if (o.sqlcode) return o;
        std::string from, to;
        bool whole = extracted.empty() || among(extracted, fk[3]);
        for (const auto& p : pairs.rows) {
            from += (from.empty() ? "" : ", ") + ident(p[0]);
            to += (to.empty() ? "" : ", ") + ident(p[1]);
            whole = whole && (only.empty() || among(only, p[0]));
        }
        // A key to a table or column the extraction leaves behind has nothing to refer to.
        if (!whole) continue;
        if (!from.empty())
            sql +=
                "    FOREIGN KEY (" + from + ") REFERENCES " + qualified(fk[2], fk[1]) + " (" + to + "),\n";
    }
    if (!keys.empty())
        sql += "    PRIMARY KEY (" + keys + ")\n";
    else
        sql.erase(sql.size() - 2, 1);  // the last comma
    sql += ")";
    statement(out, sql);
    return Outcome();
}

Outcome index_definitions(sqlite3* db, const TableInfo& t, std::string* out) {
    // Indexes of the table's own (category 3), not those its keys bring.
    Rows idx;
    Outcome o = select_rows(db,
                            "SELECT index_id, index_name, \"unique\" FROM SYS.SYSIDX WHERE table_id = ?1 AND"
                            " index_category = 3 AND \"unique\" <> 2 ORDER BY index_id",
                            {t.id}, &idx);
    if (o.sqlcode) return o;
    for (const auto& i : idx.rows) {
        Rows cols;
        o = select_rows(
            db,
            "SELECT c.column_name, x.\"order\" FROM SYS.SYSIDXCOL x JOIN SYS.SYSCOLUMN c ON c.table_id"
            " = x.table_id AND c.column_id = x.column_id WHERE x.table_id = ?1 AND x.index_id = ?2"
            " ORDER BY x.sequence",
            {t.id, i[0]}, &cols);
        if (o.sqlcode) return o;
        std::string list;
        for (const auto& c : cols.rows)
            list += (list.empty() ? "" : ", ") + ident(c[0]) + (c[1] == "D" ? " DESC" : " ASC");
        statement(out, std::string("CREATE ") + (i[2] == "3" ? "UNIQUE " : "") + "INDEX " + ident(i[1]) +
                           " ON " + qualified(t.owner, t.name) + " (" + list + ")");
    }
    return Outcome();
}

Outcome view_definitions(sqlite3* db, std::string* out) {
    Rows views;
    Outcome o =
        select_rows(db,
                    "SELECT t.table_name, u.user_name, t.view_def FROM SYS.SYSTABLE t JOIN SYS.SYSUSERPERM u"
                    " ON u.user_id = t.creator WHERE t.table_type = 'VIEW' AND t.creator <> 0"
                    " ORDER BY t.table_id",
                    {}, &views);
    if (o.sqlcode) return o;
    for (const auto& v : views.rows) {
        // The definition as kept: a view's text starts at its query.
        const std::string& def = v[2];
        size_t as = std::string::npos;
        for (size_t i = 0; i + 4 <= def.size(); ++i)
            if ((def[i] == ' ' || def[i] == '\n' || def[i] == '\t') &&
                (def[i + 1] == 'A' || def[i + 1] == 'a') && (def[i + 2] == 'S' || def[i + 2] == 's') &&
                (def[i + 3] == ' ' || def[i + 3] == '\n')) {
                as = i + 4;
                break;
            }
        if (as == std::string::npos) continue;
        statement(out, "CREATE VIEW " + qualified(v[1], v[0]) + " AS " + def.substr(as));
    }
    return Outcome();
}

Outcome procedure_definitions(sqlite3* db, std::string* out) {
    Rows procs;
    Outcome o = select_rows(
        db, "SELECT proc_defn FROM SYS.SYSPROCDEFS WHERE creator NOT IN ('dbo', 'SYS') ORDER BY proc_id", {},
        &procs);
    // The server's own procedures (dbo's) come with every database. A database where no procedure was
    // ever made has no procedure catalogue.
    if (o.sqlcode == SQLE_TABLE_NOT_FOUND) return Outcome();
    if (o.sqlcode) return o;
    for (const auto& p : procs.rows) statement(out, p[0]);
    return Outcome();
}

// The triggers as they were made, their tables named by owner and name as they stand now (the
// table may have been renamed since), after the procedures their bodies may call.
Outcome trigger_definitions(sqlite3* db, std::string* out) {
    Rows triggers;
    Outcome o = select_rows(db,
                            "SELECT g.trigger_defn, t.table_name, u.user_name FROM SYS.SYSTRIGGER g JOIN"
                            " SYS.SYSTABLE t ON t.table_id = g.table_id JOIN SYS.SYSUSERPERM u ON u.user_id ="
                            " t.creator ORDER BY g.trigger_id",
                            {}, &triggers);
    // A database where no trigger was ever made has no catalogue of them.
    if (o.sqlcode == SQLE_TABLE_NOT_FOUND) return Outcome();
    if (o.sqlcode) return o;
    for (const auto& t : triggers.rows) {
        std::shared_ptr<const sql::Tree> tree = sql::parse_cached(t[0]);
        if (!tree->root || tree->root->kind != sql::Kind::CreateTrigger)
            return fail(SQLE_ERROR, "A trigger's definition cannot be read: " + t[0].substr(0, 80));
        const sql::Node& table = *sql::CreateTriggerNode(tree->root).table();
        size_t begin = table.begin;
        for (const sql::Node* q : table.kids) begin = std::min<size_t>(begin, q->begin);
        statement(out, t[0].substr(0, begin) + qualified(t[2], t[1]) + t[0].substr(table.end));
    }
    return Outcome();
}

// The hashes travel only to a user who may read them.
Outcome may_have_hashes(Connection& conn) {
    if (may_read_password_hashes(conn)) return Outcome();
    return fail(SQLE_PERMISSION_DENIED,
                "Permission denied: the password hashes need DBA authority or the role ACCESS USER PASSWORD");
}

// The logins with their password hashes, for a rebuild or when the tool asks for the hashes: the
// new database's users are the old ones, its DBA's password the old one.
Outcome login_definitions(Connection& conn, std::string* out) {
    Outcome o = may_have_hashes(conn);
    if (o.sqlcode) return o;
    Rows logins;
    o = select_rows(conn.db, "SELECT user_id, user_name, password_hash FROM SYS.SYSLOGIN ORDER BY user_id",
                    {}, &logins);
    if (o.sqlcode == SQLE_TABLE_NOT_FOUND) return Outcome();
    if (o.sqlcode) return o;
    for (const auto& l : logins.rows)
        statement(out, "CALL dbo.sp_reload_login( " + std::to_string(atoll(l[0].c_str())) + ", " +
                           literal(l[1]) + ", " + literal(l[2]) + " )");
    return Outcome();
}

// The users with their logins, before anything they own. The first user is the new database's
// creator and comes with it. Passwords travel only as their stored hashes, and only when asked for
// by a user who may read them; without, a user arrives without a login.
Outcome user_definitions(Connection& conn, std::string* out) {
    const bool hashes = variable_on(conn, "@unload_pwd_hashes");
    if (hashes) {
        Outcome o = may_have_hashes(conn);
        if (o.sqlcode) return o;
    }
    std::string sql = "SELECT user_name, password_hash FROM SYS.SYSLOGIN WHERE user_id <> 1";
    if (variable_on(conn, "@user_list_provided"))
        sql += " AND user_name IN (SELECT user_name FROM temp.ty_unload_listed_users)";
    Rows users;
    Outcome o = select_rows(conn.db, sql + " ORDER BY user_id", {}, &users);
    // A database of one user has no logins table.
    if (o.sqlcode == SQLE_TABLE_NOT_FOUND) return Outcome();
    if (o.sqlcode) return o;
    for (size_t i = 0; i < users.rows.size(); ++i) {
        const auto& u = users.rows[i];
        std::string text = "GRANT CONNECT TO " + ident(u[0]);
        if (hashes && !users.nulls[i][1]) text += " IDENTIFIED BY ENCRYPTED " + literal(u[1]);
        statement(out, text);
    }
    return Outcome();
}

// Table rights by the engine's name of each table (another owner's is "owner.name"), and the
// EXECUTE rights on procedures.
Outcome permission_definitions(Connection& conn, std::string* out) {
    sqlite3* db = conn.db;
    Rows perms;
    Outcome o = select_rows(db,
                            "SELECT grantee, table_name, selectauth, insertauth, updateauth, deleteauth,"
                            " alterauth, referenceauth FROM SYS.SYSTABLEPERM ORDER BY 2, 1",
                            {}, &perms);
    if (o.sqlcode && o.sqlcode != SQLE_TABLE_NOT_FOUND) return o;
    static const char* const kWords[] = {"SELECT", "INSERT", "UPDATE", "DELETE", "ALTER", "REFERENCES"};
    for (const auto& p : perms.rows) {
        // 'G': held WITH GRANT OPTION.
        for (const char* held : {"Y", "G"}) {
            std::string rights;
            for (int k = 0; k < 6; ++k)
                if (p[2 + k] == held) rights += (rights.empty() ? "" : ", ") + std::string(kWords[k]);
            if (rights.empty()) continue;
            std::string owner, table;
            split_stored_table(conn, p[1], &owner, &table);
            statement(out, "GRANT " + rights + " ON " + qualified(owner, table) + " TO " + ident(p[0]) +
                               (*held == 'G' ? " WITH GRANT OPTION" : ""));
        }
    }
    Rows execs;
    o = select_rows(db,
                    "SELECT x.grantee, p.creator, p.proc_name FROM SYS.SYSPROCPERM x JOIN SYS.SYSPROCDEFS p"
                    " ON p.proc_id = x.proc_id WHERE p.creator NOT IN ('dbo', 'SYS') ORDER BY p.proc_id,"
                    " x.grantee",
                    {}, &execs);
    if (o.sqlcode && o.sqlcode != SQLE_TABLE_NOT_FOUND) return o;
    for (const auto& e : execs.rows)
        statement(out, "GRANT EXECUTE ON " + qualified(e[1], e[2]) + " TO " + ident(e[0]));
    Rows roles;
    o = select_rows(db, "SELECT grantee, role_name, grant_type FROM SYS.SYSROLEGRANT ORDER BY 2, 1", {},
                    &roles);
    if (o.sqlcode && o.sqlcode != SQLE_TABLE_NOT_FOUND) return o;
    for (const auto& r : roles.rows)
        statement(out, "GRANT ROLE " + ident(r[1]) + " TO " + ident(r[0]) +
                           (r[2] == "WITH ADMIN"   ? " WITH ADMIN OPTION"
                            : r[2] == "ADMIN ONLY" ? " WITH ADMIN ONLY OPTION"
                                                   : ""));
    return Outcome();
}

// An extracted database is the remote user's site: the user publishes there; the publisher here is
// its consolidated database, at the address this database keeps for the user's message type and
// with the user's send frequency; and it subscribes to the publications the user subscribes to,
// with the same values, started at once since the rows came with the script.
Outcome remote_setup_definitions(Connection& conn, std::string* out) {
    sqlite3* db = conn.db;
    const std::string id = variable_text(conn, "@subscriber");
    Rows remote, publisher;
    Outcome o =
        select_rows(db,
                    "SELECT t.type_name, r.address, t.publisher_address, r.frequency, r.send_time FROM"
                    " SYS.SYSREMOTEUSER r JOIN SYS.SYSREMOTETYPE t ON t.type_id = r.type_id WHERE"
                    " r.user_id = ?1",
                    {id}, &remote);
    if (o.sqlcode == 0)
        o = select_rows(db, "SELECT user_name FROM SYS.SYSUSERPERM WHERE publishauth = 'Y' ORDER BY user_id",
                        {}, &publisher);
    if (o.sqlcode) return o;
    // The driver has refused a user without these.
    if (remote.rows.empty() || publisher.rows.empty()) return Outcome();
    const std::vector<std::string>& r = remote.rows[0];
    const std::string consolidated = ident(publisher.rows[0][0]);
    statement(out, "GRANT PUBLISH TO " + ident(variable_text(conn, "@subscriber_username")));
    statement(out, "CREATE REMOTE MESSAGE TYPE " + ident(r[0]) + " ADDRESS " + literal(r[1]));
    std::string consolidate =
        "GRANT CONSOLIDATE TO " + consolidated + " TYPE " + ident(r[0]) + " ADDRESS " + literal(r[2]);
    if (!remote.nulls[0][4] && (r[3] == "P" || r[3] == "D"))
        consolidate += (r[3] == "P" ? " SEND EVERY " : " SEND AT ") + literal(r[4]);
    statement(out, consolidate);
    Rows pubs;
    o = select_rows(
        db,
        "SELECT DISTINCT p.publication_id, u.user_name, p.publication_name FROM SYS.SYSSUBSCRIPTION s"
        " JOIN SYS.SYSPUBLICATION p ON p.publication_id = s.publication_id JOIN SYS.SYSUSERPERM u"
        " ON u.user_id = p.creator WHERE s.user_id = ?1 ORDER BY p.publication_id",
        {id}, &pubs);
    if (o.sqlcode) return o;
    for (const auto& p : pubs.rows) {
        Rows articles;
        o = select_rows(
            db,
            "SELECT a.table_id, u.user_name, t.table_name, a.where_expr, a.subscribe_by_expr FROM"
            " SYS.SYSARTICLE a JOIN SYS.SYSTABLE t ON t.table_id = a.table_id JOIN SYS.SYSUSERPERM u"
            " ON u.user_id = t.creator WHERE a.publication_id = ?1 ORDER BY a.table_id",
            {p[0]}, &articles);
        if (o.sqlcode) return o;
        std::string text = "CREATE PUBLICATION " + qualified(p[1], p[2]) + " (";
        for (size_t i = 0; i < articles.rows.size(); ++i) {
            const auto& a = articles.rows[i];
            Rows columns;
            o = select_rows(
                db,
                "SELECT c.column_name FROM SYS.SYSARTICLECOL ac JOIN SYS.SYSCOLUMN c ON c.table_id ="
                " ac.table_id AND c.column_id = ac.column_id WHERE ac.publication_id = ?1 AND"
                " ac.table_id = ?2 ORDER BY c.column_id",
                {p[0], a[0]}, &columns);
            if (o.sqlcode) return o;
            text += std::string(i ? ", " : "") + "TABLE " + qualified(a[1], a[2]);
            for (size_t k = 0; k < columns.rows.size(); ++k)
                text += (k ? ", " : " (") + ident(columns.rows[k][0]);
            if (!columns.rows.empty()) text += ")";
            // The expressions are kept as they were written.
            if (!articles.nulls[i][3] && !a[3].empty()) text += " WHERE " + a[3];
            if (!articles.nulls[i][4] && !a[4].empty()) text += " SUBSCRIBE BY " + a[4];
        }
        statement(out, text + ")");
        Rows values;
        o = select_rows(
            db,
            "SELECT subscribe_by FROM SYS.SYSSUBSCRIPTION WHERE publication_id = ?1 AND user_id = ?2"
            " ORDER BY subscribe_by",
            {p[0], id}, &values);
        if (o.sqlcode) return o;
        for (const auto& v : values.rows) {
            const std::string to = " SUBSCRIPTION TO " + qualified(p[1], p[2]) +
                                   (v[0].empty() ? std::string() : " (" + literal(v[0]) + ")") + " FOR " +
                                   consolidated;
            statement(out, "CREATE" + to);
            statement(out, "START" + to);
        }
    }
    return Outcome();
}

// The LOAD TABLE of one table's data file, in the format the tool writes.
Outcome load_statement(Connection& conn, const TableInfo& t, const std::string& dir, std::string* out) {
    std::string file = dir + t.id + ".dat";
    std::string sql = "LOAD TABLE " + qualified(t.owner, t.name) + " \n\tFROM " + literal(file) +
                      "\n\tFORMAT 'TEXT' QUOTES ON\n\tORDER OFF ESCAPES ON\n";
    const std::string escape = variable_text(conn, "@escape_char");
    if (!escape.empty()) sql += "\tESCAPE CHARACTER " + literal(escape) + "\n";
    sql += "\tCHECK CONSTRAINTS OFF COMPUTES OFF\n\tSTRIP OFF DELIMITED BY ','";
    // The set the tool writes the table's file in, whatever set the database reloaded is of: UTF-8
    // for a table with a national column (whose values the database's set may not hold), else the
    // database's.
    Rows national;
    Outcome o =
        select_rows(conn.db,
                    "SELECT 1 FROM SYS.SYSCOLUMN c JOIN SYS.SYSDOMAIN d ON d.domain_id = c.domain_id"
                    " WHERE c.table_id = ?1 AND d.domain_name IN ('nchar', 'nvarchar', 'long nvarchar')",
                    {t.id}, &national);
    if (o.sqlcode) return o;
    const Value charset = national.rows.empty() ? database_property(conn, "Charset") : Value::text("UTF-8");
    if (charset.kind != Value::Null) sql += "\n\tENCODING " + literal(charset.as_text());
    // A script over encrypted files takes the key as its parameter.
    if (variable_on(conn, "@encrypted_output")) sql += "\n\tENCRYPTED KEY '{encryption_key}'";
    *out = std::move(sql);
    return Outcome();
}

// The data files' folder the tool gave the last build, which the scripts name; the scripts themselves
// are built again for each request, by the rights the connection holds then.
Outcome keep_directory(sqlite3* db, const std::string& dir) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(
        db, "INSERT OR REPLACE INTO temp.kx_unload_scripts (kind, txt) VALUES ('directory', ?1)", -1, &stmt,
        nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, dir.data(), static_cast<int>(dir.size()), SQLITE_STATIC);
        rc = sqlite3_step(stmt);
        sqlite3_finalize(stmt);
    }
    return rc == SQLITE_DONE ? Outcome() : engine_outcome(db, rc);
}

// Whether the tool's table list keeps the table; an extraction keeps the articles of what the
// subscriber subscribes to.
bool listed(sqlite3* db, Connection& conn, const TableInfo& t) {
    if (variable_on(conn, "@extracting")) {
        Rows r;
        select_rows(db,
                    "SELECT 1 FROM SYS.SYSARTICLE a JOIN SYS.SYSSUBSCRIPTION s ON s.publication_id ="
                    " a.publication_id WHERE a.table_id = ?1 AND s.user_id = ?2",
                    {t.id, variable_text(conn, "@subscriber")}, &r);
        if (r.rows.empty()) return false;
    }
    if (!variable_on(conn, "@table_list_provided")) return true;
    Rows r;
    select_rows(
        db,
        "SELECT 1 FROM temp.ty_unload_listed_table WHERE user_name = ?1 COLLATE NOCASE AND table_name = ?2"
        " COLLATE NOCASE",
        {t.owner, t.name}, &r);
    const bool in_list = !r.rows.empty();
    return variable_on(conn, "@exclude_tables") ? !in_list : in_list;
}

Outcome build_scripts(Connection& conn, const std::string& dir, Definitions& d) {
    sqlite3* db = conn.db;
    std::vector<TableInfo> tables;
    Outcome o = user_tables(db, &tables);
    if (o.sqlcode) return o;
    o = exec_plain(db, "DELETE FROM temp.ty_unload_data_with_mat; DELETE FROM temp.ty_unload_data;");
    if (o.sqlcode) return o;
    const bool no_data = variable_on(conn, "@no_data");
    const bool data_only = variable_on(conn, "@data_only");
    if (!data_only && !variable_on(conn, "@table_list_provided") &&
        (variable_on(conn, "@reloading") ? (o = login_definitions(conn, &d.preload)).sqlcode
                                         : (o = user_definitions(conn, &d.preload)).sqlcode))
        return o;
    const bool extracting = variable_on(conn, "@extracting");
    std::vector<std::string> extracted;
    if (extracting) {
        for (const TableInfo& t : tables)
            if (listed(db, conn, t)) extracted.push_back(t.id);
        // The columns of the articles that list theirs, unless another article takes the whole table.
        o = exec_plain(db, "DELETE FROM temp.ty_extract_columns");
        if (o.sqlcode) return o;
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(
            db,
            "INSERT OR IGNORE INTO temp.ty_extract_columns (table_id, column_id, column_name) SELECT"
            " c.table_id, c.column_id, c.column_name FROM SYS.SYSARTICLECOL ac JOIN SYS.SYSSUBSCRIPTION s"
            " ON s.publication_id = ac.publication_id JOIN SYS.SYSCOLUMN c ON c.table_id = ac.table_id AND"
            " c.column_id = ac.column_id WHERE s.user_id = ?1 AND NOT EXISTS (SELECT 1 FROM SYS.SYSARTICLE a"
            " JOIN SYS.SYSSUBSCRIPTION s2 ON s2.publication_id = a.publication_id WHERE s2.user_id = ?1 AND"
            " a.table_id = ac.table_id AND NOT EXISTS (SELECT 1 FROM SYS.SYSARTICLECOL x WHERE"
            " x.publication_id = a.publication_id AND x.table_id = a.table_id))",
            -1, &stmt, nullptr);
        if (rc == SQLITE_OK) {
            const std::string subscriber = variable_text(conn, "@subscriber");
            sqlite3_bind_text(stmt, 1, subscriber.c_str(), -1, SQLITE_TRANSIENT);
            rc = sqlite3_step(stmt);
            sqlite3_finalize(stmt);
        }
        if (rc != SQLITE_DONE) return engine_outcome(db, rc);
    }
    for (const TableInfo& t : tables) {
        if (!listed(db, conn, t)) continue;
        if (!data_only) {
            std::vector<std::string> only;
            if (extracting && (o = extracted_columns(db, t, &only)).sqlcode) return o;
            if ((o = table_definition(db, t, &d.preload, only, extracted)).sqlcode) return o;
            if ((o = index_definitions(db, t, &d.indexes)).sqlcode) return o;
        }
        if (no_data) continue;
        std::string load;
        if ((o = load_statement(conn, t, dir, &load)).sqlcode) return o;
        statement(&d.data, load);
        sqlite3_stmt* stmt = nullptr;
        int rc =
            sqlite3_prepare_v2(db,
                               "INSERT INTO temp.ty_unload_data_with_mat (table_id, table_name, user_name,"
                               " sqlz_table) VALUES (?1, ?2, ?3, 1)",
                               -1, &stmt, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, t.id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 2, t.name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 3, t.owner.c_str(), -1, SQLITE_TRANSIENT);
            rc = sqlite3_step(stmt);
            sqlite3_finalize(stmt);
        }
        if (rc != SQLITE_DONE) return engine_outcome(db, rc);
        // The tables a rebuild moves from the old database to the new one.
        rc = sqlite3_prepare_v2(
            db, "INSERT INTO temp.ty_unload_data (table_id, user_name, table_name) VALUES (?1, ?2, ?3)", -1,
            &stmt, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, t.id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 2, t.owner.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 3, t.name.c_str(), -1, SQLITE_TRANSIENT);
            rc = sqlite3_step(stmt);
            sqlite3_finalize(stmt);
        }
        if (rc != SQLITE_DONE) return engine_outcome(db, rc);
    }
    if (!data_only && !variable_on(conn, "@table_list_provided")) {
        if (!(variable_on(conn, "@extracting") && variable_on(conn, "@exclude_views")) &&
            (o = view_definitions(db, &d.postload)).sqlcode)
            return o;
        if (!(variable_on(conn, "@extracting") && variable_on(conn, "@exclude_procedures")) &&
            (o = procedure_definitions(db, &d.postload)).sqlcode)
            return o;
        if (!(variable_on(conn, "@extracting") && variable_on(conn, "@exclude_triggers")) &&
            (o = trigger_definitions(db, &d.postload)).sqlcode)
            return o;
        if ((o = permission_definitions(conn, &d.postload)).sqlcode) return o;
    }
    if (extracting && !data_only && (o = remote_setup_definitions(conn, &d.postload)).sqlcode) return o;
    // The extracted database's own global id, as the tool (or its hook) chose it.
    const std::string global_id = variable_text(conn, "@global_db_id");
    if (extracting && !data_only && !global_id.empty())
        statement(&d.postload, "SET OPTION PUBLIC.global_database_id = " + literal(global_id));
    return Outcome();
}

Outcome build_definitions(ServerCall& call) {
    const std::string dir = call.in[0].kind == Value::Null ? std::string() : call.in[0].as_text();
    Definitions d;
    Outcome o = build_scripts(call.conn, dir, d);
    return o.sqlcode ? o : keep_directory(call.conn.db, dir);
}

Outcome load_unload_scripts(Connection& conn);

Outcome exec_script(ServerCall& call) {
    const std::string name = call.in[0].kind == Value::Null ? std::string() : call.in[0].as_text();
    if (name == "kx_verify_reload.sql") return load_verify_script(call);
    if (name != "unload.sql") return fail(-602, "Cannot access file '" + name + "'");
    return load_unload_scripts(call.conn);
}

Outcome load_unload_scripts(Connection& conn) {
    // An unload only reads: a database without a procedure catalogue is read as having none, never
    // given one.
    Outcome o = exec_plain(conn.db, kLists);
    if (o.sqlcode) return o;
    for (const char* v : kTextVariables)
        if (!conn.variables.count(upper(v))) define_variable(conn, v, Value::Text, Value());
    auto number = [](int n) {
        Value v;
        v.kind = Value::Integer;
        v.i = n;
        return v;
    };
    define_variable(conn, "@kx_script_version_major", Value::Integer, number(kUnloadScriptsMajor));
    define_variable(conn, "@kx_script_version_minor", Value::Integer, number(kUnloadScriptsMinor));
    define_variable(conn, "@kx_script_version_patch", Value::Integer, number(kUnloadScriptsPatch));
    return Outcome();
}

Outcome initialize(ServerCall& call) {
    return exec_plain(call.conn.db, kClearLists);
}

// The directory of the data files as the server sees it: made when missing.
Outcome check_dir(ServerCall& call) {
    const std::string dir = call.in[0].kind == Value::Null ? std::string() : call.in[0].as_text();
    if (dir.empty()) return Outcome();
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Outcome();
        return fail(SQLE_DEVICE_ERROR, "'" + dir + "' is not a directory");
    }
    if (mkdir(dir.c_str(), 0700) != 0)
        return fail(SQLE_DEVICE_ERROR, "Cannot make the directory '" + dir + "'");
    return Outcome();
}

// The reload's check: this server can always take back what it unloads.
Outcome check_reload_possible(ServerCall&) {
    return Outcome();
}

void varexists_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* conn = static_cast<Connection*>(sqlite3_user_data(ctx));
    const unsigned char* name = argc == 1 ? sqlite3_value_text(argv[0]) : nullptr;
    sqlite3_result_int(ctx,
                       name && conn->variables.count(upper(reinterpret_cast<const char*>(name))) ? 1 : 0);
}

void unload_script_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* conn = static_cast<Connection*>(sqlite3_user_data(ctx));
    const unsigned char* kind = argc == 1 ? sqlite3_value_text(argv[0]) : nullptr;
    if (!kind) return sqlite3_result_null(ctx);
    try {
        std::string text;
        Outcome o = unload_script(*conn, reinterpret_cast<const char*>(kind), &text);
        if (o.sqlcode) {
            sqlite3_result_error(ctx, o.text.c_str(), -1);
            // A refusal stays a refusal for the statement that asked.
            if (o.sqlcode == SQLE_PERMISSION_DENIED) sqlite3_result_error_code(ctx, SQLITE_AUTH);
            return;
        }
        sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        // The scripts of a rebuild hold the logins' password hashes.
        explicit_bzero(text.data(), text.size());
    } catch (...) {
        sqlite3_result_error_nomem(ctx);
    }
}

}  // namespace

Outcome unload_script(Connection& conn, const std::string& kind, std::string* out) {
    out->clear();
    // A rebuild that takes the definitions straight from the server never loaded the scripts on
    // this connection: they are built with the data files in the current directory.
    Rows loaded;
    Outcome o = select_rows(conn.db, "SELECT 1 FROM temp.sqlite_master WHERE name = 'kx_unload_scripts'", {},
                            &loaded);
    if (o.sqlcode) return o;
    std::string dir;
    if (loaded.rows.empty()) {
        if ((o = load_unload_scripts(conn)).sqlcode) return o;
        define_variable(conn, "@reloading", Value::Text, Value::text("1"));
    } else {
        Rows given;
        if ((o = select_rows(conn.db, "SELECT txt FROM temp.kx_unload_scripts WHERE kind = 'directory'", {},
                             &given))
                .sqlcode)
            return o;
        if (!given.rows.empty()) dir = given.rows[0][0];
    }
    // Built for each request: what it holds follows the rights of the moment, and a refusal stays one.
    Definitions d;
    if ((o = build_scripts(conn, dir, d)).sqlcode) return o;
    for (auto& [k, text] : {std::pair<const char*, const std::string*>{"preload", &d.preload},
                            {"data", &d.data},
                            {"indexes", &d.indexes},
                            {"postload", &d.postload}})
        if (iequals(kind, "all") || iequals(kind, k)) *out += *text;
    return Outcome();
}

int register_unload_functions(Connection& conn) {
    int rc = sqlite3_create_function(conn.db, "varexists", 1, SQLITE_UTF8, &conn, varexists_function, nullptr,
                                     nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(conn.db, "f_unload_script", 1, SQLITE_UTF8, &conn,
                                     unload_script_function, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = register_reload_functions(conn);
    return rc;
}

const std::vector<ServerProcedure>& unload_script_procedures() {
    using sql::ParamMode::In;
    static const std::vector<ServerProcedure> procedures = {
        {"ty_exec_script", {{In, "filename CHAR(128)"}}, "", exec_script, false},
        {"ty_unload_initialize", {}, "", initialize, false},
        {"kx_check_dir", {{In, "dir LONG VARCHAR"}}, "", check_dir, false, CallRight::WriteFile},
        {"ty_unload_build_definitions", {{In, "dir LONG VARCHAR"}}, "", build_definitions, false},
        {"kx_unload_check_schema_reload_possible", {}, "", check_reload_possible, false},
    };
    return procedures;
}

}  // namespace esqlrt
