#include "platform/esqlrt/unload/reload_side.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/procedures/language.h"
#include "platform/esqlrt/procedures/registry.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/runtime/values.h"
#include "platform/esqlrt/sql/tokens.h"
#include "platform/esqlrt/sql/tree.h"
#include "utils/wipe.h"

namespace esqlrt {
namespace {

Outcome fail(int32_t code, std::string text) {
    Outcome o;
    o.sqlcode = code;
    o.text = std::move(text);
    return o;
}

// The variables of a rebuild the tool sets on the old and the new connection.
const char* const kReloadVariables[] = {
    "@db_name",          "@log_name",          "@mlog_name",          "@page_size",      "@char_coll_name",
    "@char_coll_defn",   "@encrypted_tables",  "@encryption_alg",     "@encryption_key", "@key_iterations",
    "@kx_striping_flag", "@kx_stripe_size_kb", "@kx_system_main_size"};
const char* const kVerifyVariables[] = {
    "@kx_old_striping_flag", "@kx_old_stripe_size_kb", "@kx_new_msg_file",
    "@kx_old_msg_file",      "@kx_system_main_path",   "@kx_system_main_size",
    "@kx_system_reserve",    "@kx_system_main_raw",    "@kxunload_reloading_mpx"};

void define_missing(Connection& conn, const char* name) {
    const std::string key = upper(name);
    if (conn.variables.count(key)) return;
    Variable& v = conn.variables[key];
    v.kind = Value::Text;
    v.value = Value();
}

std::string text_of(Connection& conn, const char* name) {
    Value v;
    if (!variable_value(conn, name, &v) || v.kind == Value::Null) return std::string();
    return v.as_text();
}

void set_text(Connection& conn, const char* name, const std::string& value) {
    Variable& v = conn.variables[upper(name)];
    v.kind = Value::Text;
    v.value = Value::text(value);
}

std::string arg_text(const Value& v) {
    return v.kind == Value::Null ? std::string() : v.as_text();
}

// ---- The new database ----------------------------------------------------------------------------

// The statement that makes the new database as the tool's variables describe it, with the old
// database's case and blank rules; the tool runs it as a statement of the dialect, whose literal
// rule writes its values (a key comes back as it was given).
Outcome create_database_text(Connection& conn, const std::string& password, std::string* out) {
    const std::string file = text_of(conn, "@db_name");
    if (file.empty()) return fail(SQLE_ERROR, "f_unload_create_database: @db_name is not set");
    const std::string log = text_of(conn, "@log_name"), mirror = text_of(conn, "@mlog_name");
    std::string sql = "CREATE DATABASE " + sql::dialect_literal(file);
    if (log.empty()) {
        sql += " LOG OFF";
    } else {
        sql += " LOG ON " + sql::dialect_literal(log);
        if (!mirror.empty()) sql += " MIRROR " + sql::dialect_literal(mirror);
    }
    const std::string page = text_of(conn, "@page_size");
    if (!page.empty()) sql += " PAGE SIZE " + std::to_string(atoi(page.c_str()));
    const std::string key = text_of(conn, "@encryption_key");
    if (!key.empty()) {
        std::string alg = text_of(conn, "@encryption_alg");
        for (char& c : alg) c = ascii_upper(c);
        sql += " ENCRYPTED ON KEY " + sql::dialect_literal(key);
        if (!alg.empty()) sql += " ALGORITHM " + sql::dialect_literal(alg);
        const std::string iterations = text_of(conn, "@key_iterations");
        if (!iterations.empty())
            sql += " KEY DERIVATION ITERATIONS " + std::to_string(strtoul(iterations.c_str(), nullptr, 10));
    }
    const Value cs = database_property(conn, "CaseSensitive"), bp = database_property(conn, "BlankPadding");
    if (cs.kind != Value::Null) sql += cs.as_text() == "On" ? " CASE RESPECT" : " CASE IGNORE";
    if (bp.kind != Value::Null) sql += bp.as_text() == "On" ? " BLANK PADDING ON" : " BLANK PADDING OFF";
    const std::string collation = text_of(conn, "@char_coll_name");
    if (!collation.empty()) sql += " COLLATION " + sql::dialect_literal(collation);
    // The texts are reloaded as the old database holds them: the new one keeps its character set.
    const Value charset = database_property(conn, "Charset");
    if (charset.kind != Value::Null && !charset.as_text().empty())
        sql += " ENCODING " + sql::dialect_literal(charset.as_text());
    sql += " DBA USER 'DBA' DBA PASSWORD " + sql::dialect_literal(password);
    *out = std::move(sql);
    return Outcome();
}

// One comment line that names the old database for the unprocessed-statements file.
std::string database_info(Connection& conn) {
    auto prop = [&conn](const char* name) {
        const Value v = database_property(conn, name);
        return v.kind == Value::Null ? std::string("?") : v.as_text();
    };
    return "-- Database " + conn.file + ": page size " + prop("PageSize") + ", character set " +
           prop("Charset") + ", collation " + prop("Collation");
}

// f_unload_create_database(owner, a, b, c, dba password) and f_unload_database_info(kind).
void create_database_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* conn = static_cast<Connection*>(sqlite3_user_data(ctx));
    const unsigned char* password = argc == 5 ? sqlite3_value_text(argv[4]) : nullptr;
    if (!password) return sqlite3_result_null(ctx);
    try {
        std::string sql;
        Outcome o = create_database_text(*conn, reinterpret_cast<const char*>(password), &sql);
        if (o.sqlcode) return sqlite3_result_error(ctx, o.text.c_str(), -1);
        sqlite3_result_text64(ctx, sql.data(), sql.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        explicit_bzero(sql.data(), sql.size());
    } catch (...) {
        sqlite3_result_error_nomem(ctx);
    }
}

void database_info_function(sqlite3_context* ctx, int, sqlite3_value**) {
    auto* conn = static_cast<Connection*>(sqlite3_user_data(ctx));
    try {
        const std::string info = database_info(*conn);
        sqlite3_result_text64(ctx, info.data(), info.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } catch (...) {
        sqlite3_result_error_nomem(ctx);
    }
}

// The options a rebuild sets; the in-process server has no other clients to hold off.
// A rebuild reads the server's own procedures from the catalogue, which a database otherwise gets
// with its first procedure; a database connected to only to be read keeps the catalogue it has
// (its readers take a missing one for the server's own procedures).
Outcome server_option(ServerCall& call) {
    const std::string name = arg_text(call.in[0]);
    static const char* const kKnown[] = {"ConnsDisabled", "ConnsDisabledForDB", "DisableConnections"};
    for (const char* k : kKnown)
        if (iequals(name, k))
            return sqlite3_db_readonly(call.conn.db, "main") == 1 ? Outcome()
                                                                  : ensure_procedure_catalogue(call.conn);
    return fail(SQLE_ERROR, "Unknown server option '" + name + "'");
}

// This server runs outside any multiplex: no row.
Outcome multiplex_version(ServerCall& call) {
    ResultSet set;
    set.names = {"ServerType", "VersionInfo"};
    set.types = {"CHAR(1)", "VARCHAR(128)"};
    call.add_result(std::move(set));
    return Outcome();
}

// ---- Verification ----------------------------------------------------------------------------------

// One field of a row line: tab, line feed and backslash escaped, so a line is one row.
void append_field(std::string* line, const unsigned char* text, int length) {
    if (!text) {
        *line += "\\N";
        return;
    }
    for (int i = 0; i < length; ++i) {
        const char c = static_cast<char>(text[i]);
        if (c == '\\')
            *line += "\\\\";
        else if (c == '\t')
            *line += "\\t";
        else if (c == '\n')
            *line += "\\n";
        else if (c == '\r')
            *line += "\\r";
        else
            *line += c;
    }
}

// The catalogue that must come through a reload unchanged, one query per verification file; the
// files of the column store, its dbspace mappings and the multiplex are empty on this server.
struct VerifyFile {
    const char* file;
    const char* query;  // null: nothing to compare
    const char* what;
};
const VerifyFile kVerifyFiles[] = {
    {"old_SYSKXTABLE.dat", nullptr, nullptr},
    {"old_SYSTABLE.dat",
     "SELECT u.user_name, t.table_name, t.table_type FROM SYS.SYSTABLE t JOIN SYS.SYSUSERPERM u ON u.user_id"
     " = t.creator WHERE t.creator <> 0 ORDER BY 1, 2",
     "table"},
    {"old_SYSUSERPERM.dat", "SELECT user_name FROM SYS.SYSUSERPERM ORDER BY 1", "user"},
    {"old_SYSKXCOLUMN.dat", nullptr, nullptr},
    {"old_SYSKXINDEX.dat", nullptr, nullptr},
    {"old_SYSINDEX.dat",
     "SELECT u.user_name, t.table_name, i.index_name, i.\"unique\" FROM SYS.SYSIDX i JOIN SYS.SYSTABLE t ON"
     " t.table_id = i.table_id JOIN SYS.SYSUSERPERM u ON u.user_id = t.creator WHERE t.creator <> 0 AND"
     " i.index_category = 3 ORDER BY 1, 2, 3",
     "index"},
    {"old_SYSIXCOL.dat",
     "SELECT u.user_name, t.table_name, i.index_name, x.sequence, c.column_name, x.\"order\" FROM"
     " SYS.SYSIDXCOL x JOIN SYS.SYSIDX i ON i.table_id = x.table_id AND i.index_id = x.index_id JOIN"
     " SYS.SYSTABLE t ON t.table_id = x.table_id JOIN SYS.SYSCOLUMN c ON c.table_id = x.table_id AND"
     " c.column_id = x.column_id JOIN SYS.SYSUSERPERM u ON u.user_id = t.creator WHERE t.creator <> 0 AND"
     " i.index_category = 3 ORDER BY 1, 2, 3, 4",
     "index column"},
    {"old_SYSCOLUMN.dat",
     "SELECT u.user_name, t.table_name, c.column_id, c.column_name, c.base_type_str, c.nulls, c.pkey,"
     " c.\"default\" FROM SYS.SYSCOLUMN c JOIN SYS.SYSTABLE t ON t.table_id = c.table_id JOIN"
     " SYS.SYSUSERPERM u ON u.user_id = t.creator WHERE t.creator <> 0 ORDER BY 1, 2, 3",
     "column"},
    {"old_SYSKXFILE.dat", nullptr, nullptr},
    {"old_SYSKXINFO.dat", nullptr, nullptr},
    {"old_dbspaces.dat",
     "SELECT dbspace_name FROM SYS.SYSFILE WHERE file_id > 0 AND dbspace_name <> 'temporary' ORDER BY 1",
     "dbspace"},
    {"old_dbspace_mappings.dat", nullptr, nullptr},
    {"old_KX_MPX_INFO.dat", nullptr, nullptr},
};

// The rows of a verification query as lines; a catalogue table the database lacks gives none.
Outcome catalogue_lines(sqlite3* db, const char* query, std::vector<std::string>* out) {
    if (!query) return Outcome();
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, query, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        Outcome o = engine_outcome(db, rc);
        return o.sqlcode == SQLE_TABLE_NOT_FOUND ? Outcome() : o;
    }
    const int n = sqlite3_column_count(stmt);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::string line;
        for (int c = 0; c < n; ++c) {
            if (c) line += '\t';
            append_field(&line, sqlite3_column_text(stmt, c), sqlite3_column_bytes(stmt, c));
        }
        out->push_back(std::move(line));
    }
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? Outcome() : engine_outcome(db, rc);
}

std::string in_dir(const std::string& dir, const char* file) {
    if (dir.empty()) return file;
    return dir.back() == '/' ? dir + file : dir + "/" + file;
}

// The old database's catalogue into the verification files of dir (private to the server's user),
// and what the striping and the main store were.
Outcome dump_verify_tables(ServerCall& call) {
    Outcome o;
    Connection& conn = call.conn;
    const std::string dir = arg_text(call.in[0]);
    for (const VerifyFile& f : kVerifyFiles) {
        std::vector<std::string> lines;
        if ((o = catalogue_lines(conn.db, f.query, &lines)).sqlcode) return o;
        const std::string path = in_dir(dir, f.file);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        FILE* out = fd < 0 ? nullptr : fdopen(fd, "wb");
        if (!out) {
            if (fd >= 0) close(fd);
            return fail(SQLE_DEVICE_ERROR, "Cannot write the file '" + path + "'");
        }
        bool ok = true;
        for (const std::string& l : lines) ok = ok && fprintf(out, "%s\n", l.c_str()) >= 0;
        if (fclose(out) != 0 || !ok) return fail(SQLE_DEVICE_ERROR, "Cannot write the file '" + path + "'");
    }
    // No column store: nothing striped, no main store of its own.
    set_text(conn, "@kx_striping_flag", "OFF");
    set_text(conn, "@kx_stripe_size_kb", "0");
    if (text_of(conn, "@kx_system_main_size").empty()) set_text(conn, "@kx_system_main_size", "0");
    return Outcome();
}

const char kVerifyLists[] =
    "CREATE TEMP TABLE IF NOT EXISTS kx_verify_reload_output_msgs (line INTEGER PRIMARY KEY, msg_id INTEGER,"
    " arg1 TEXT, arg2 TEXT, arg3 TEXT, arg4 TEXT, arg5 TEXT, arg6 TEXT, arg7 TEXT, arg8 TEXT, arg9 TEXT,"
    " arg10 TEXT, to_client TEXT, stops TEXT);"
    "CREATE TEMP TABLE IF NOT EXISTS kx_verify_old (file TEXT, line INTEGER, row TEXT,"
    " PRIMARY KEY (file, line));";

Outcome run_with(sqlite3* db, const char* sql, const std::vector<std::string>& args) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return engine_outcome(db, rc);
    for (size_t i = 0; i < args.size(); ++i)
        sqlite3_bind_text(stmt, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()),
                          SQLITE_TRANSIENT);
    rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? Outcome() : engine_outcome(db, rc);
}

// The old catalogue's files back into the verification list, a line a row.
Outcome load_verify_tables(ServerCall& call) {
    sqlite3* db = call.conn.db;
    Outcome o = exec_plain(db, kVerifyLists);
    if (o.sqlcode) return o;
    if ((o = exec_plain(db, "DELETE FROM temp.kx_verify_old")).sqlcode) return o;
    const std::string dir = arg_text(call.in[0]);
    for (const VerifyFile& f : kVerifyFiles) {
        const std::string path = in_dir(dir, f.file);
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        FILE* in = fd < 0 ? nullptr : fdopen(fd, "rb");
        if (!in) {
            if (fd >= 0) close(fd);
            return fail(SQLE_DEVICE_ERROR, "Cannot read the file '" + path + "'");
        }
        std::string line;
        int number = 0, c;
        while ((c = fgetc(in)) != EOF) {
            if (c != '\n') {
                line += static_cast<char>(c);
                continue;
            }
            o = run_with(db, "INSERT INTO temp.kx_verify_old (file, line, row) VALUES (?1, ?2, ?3)",
                         {f.file, std::to_string(++number), line});
            line.clear();
            if (o.sqlcode) break;
        }
        const bool broken = ferror(in) != 0 || !line.empty();
        fclose(in);
        if (o.sqlcode) return o;
        // Every row the server writes ends with a line feed.
        if (broken) return fail(SQLE_DEVICE_ERROR, "The file '" + path + "' is cut short");
    }
    return Outcome();
}

Outcome add_message(sqlite3* db, const std::string& text) {
    return run_with(db,
                    "INSERT INTO temp.kx_verify_reload_output_msgs (line, arg1, to_client, stops) VALUES"
                    " ((SELECT coalesce(max(line), 0) + 1 FROM temp.kx_verify_reload_output_msgs), ?1, '1',"
                    " '1')",
                    {text});
}

// The new database's catalogue against the old one's, file by file: each row only one of them has
// is a line of the output that stops the rebuild.
Outcome do_verification(ServerCall& call) {
    sqlite3* db = call.conn.db;
    Outcome o = exec_plain(db, kVerifyLists);
    if (o.sqlcode) return o;
    constexpr size_t kMostPerFile = 20;
    for (const VerifyFile& f : kVerifyFiles) {
        if (!f.query) continue;
        std::vector<std::string> fresh, old;
        if ((o = catalogue_lines(db, f.query, &fresh)).sqlcode) return o;
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(db, "SELECT row FROM temp.kx_verify_old WHERE file = ?1 ORDER BY line",
                                    -1, &stmt, nullptr);
        if (rc != SQLITE_OK) return engine_outcome(db, rc);
        sqlite3_bind_text(stmt, 1, f.file, -1, SQLITE_STATIC);
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(stmt, 0);
            old.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) return engine_outcome(db, rc);
        std::sort(fresh.begin(), fresh.end());
        std::sort(old.begin(), old.end());
        std::vector<std::string> only_old, only_new;
        std::set_difference(old.begin(), old.end(), fresh.begin(), fresh.end(), std::back_inserter(only_old));
        std::set_difference(fresh.begin(), fresh.end(), old.begin(), old.end(), std::back_inserter(only_new));
        size_t told = 0;
        for (const auto* list : {&only_old, &only_new})
            for (const std::string& row : *list) {
                if (told++ == kMostPerFile) break;
                std::string shown = row;
                std::replace(shown.begin(), shown.end(), '\t', ' ');
                const char* side = list == &only_old ? "the old database only" : "the new database only";
                if ((o = add_message(db,
                                     std::string("Verification: ") + f.what + " in " + side + ": " + shown))
                        .sqlcode)
                    return o;
            }
    }
    return Outcome();
}

// A login of the old database in the new one: its id, name and password hash as they were (the
// hash, never the password, passes through the script).
Outcome reload_login(ServerCall& call) {
    if (call.in[0].kind == Value::Null || call.in[1].kind == Value::Null || call.in[2].kind == Value::Null)
        return fail(SQLE_ERROR, "sp_reload_login: a login needs an id, a name and a password hash");
    sqlite3* db = call.conn.db;
    // Id, name and hash; the copy of the hash is wiped however the call ends.
    std::vector<std::string> args;
    args.reserve(3);
    for (int i = 0; i < 3; ++i) args.push_back(call.in[size_t(i)].as_text());
    WipeOnExit wipe_hash(&args[2]);
    // The new database's own DBA keeps its id; others keep theirs.
    Outcome o =
        run_with(db, "UPDATE SYS.SYSLOGIN SET password_hash = ?3 WHERE user_name = ?2 COLLATE NOCASE", args);
    if (o.sqlcode || sqlite3_changes(db) > 0) return o;
    return run_with(db, "INSERT INTO SYS.SYSLOGIN (user_id, user_name, password_hash) VALUES (?1, ?2, ?3)",
                    args);
}

// The message store is named after the database file here, so it follows the file's rename on
// its own: nothing to do but refuse those without the right to ask (the registry's).
Outcome rename_msg_dbspace(ServerCall&) {
    return Outcome();
}

Outcome verify_initialize(ServerCall& call) {
    Outcome o = exec_plain(call.conn.db, kVerifyLists);
    if (o.sqlcode) return o;
    return exec_plain(call.conn.db,
                      "DELETE FROM temp.kx_verify_reload_output_msgs; DELETE FROM temp.kx_verify_old;");
}

}  // namespace

int register_reload_functions(Connection& conn) {
    for (const char* v : kReloadVariables) define_missing(conn, v);
    int rc = sqlite3_create_function(conn.db, "f_unload_create_database", 5, SQLITE_UTF8, &conn,
                                     create_database_function, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(conn.db, "f_unload_database_info", 1, SQLITE_UTF8, &conn,
                                     database_info_function, nullptr, nullptr);
    return rc;
}

Outcome load_verify_script(ServerCall& call) {
    for (const char* v : kVerifyVariables) define_missing(call.conn, v);
    return exec_plain(call.conn.db, kVerifyLists);
}

const std::vector<ServerProcedure>& reload_side_procedures() {
    using sql::ParamMode::In;
    static const std::vector<ServerProcedure> procedures = {
        {"ty_server_option",
         {{In, "name VARCHAR(128)"}, {In, "value VARCHAR(128)"}},
         "",
         server_option,
         false},
        {"sp_kxmpxversioninfo",
         {},
         "RESULT (ServerType CHAR(1), VersionInfo VARCHAR(128))",
         multiplex_version,
         false},
        {"sp_reload_login",
         {{In, "user_id INTEGER"}, {In, "user_name VARCHAR(128)"}, {In, "password_hash LONG VARCHAR"}},
         "",
         reload_login,
         false,
         CallRight::Dba},
        {"kx_verify_reload_initialize", {}, "", verify_initialize, false},
        {"kx_reload_rename_kx_sys_msg_dbspace", {}, "", rename_msg_dbspace, false, CallRight::Dba},
        {"kx_unload_dump_verify_tables",
         {{In, "dir LONG VARCHAR"}},
         "",
         dump_verify_tables,
         false,
         CallRight::Dba},
        {"kx_verify_reload_load_verify_tables",
         {{In, "dir LONG VARCHAR"}},
         "",
         load_verify_tables,
         false,
         CallRight::Dba},
        {"kx_verify_reload_do_verification", {}, "", do_verification, false},
    };
    return procedures;
}

}  // namespace esqlrt
