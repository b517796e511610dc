// The server's catalogue as the server reads it: single values, properties, validation.
#include "platform/esqlrt/catalogue/catalogue.h"

#include <errno.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "dbfile/dbfile_layout.h"
#include "kxversion.h"
#include "platform/esqlrt/catalogue/catalogue_tables.h"
#include "platform/esqlrt/catalogue/owners.h"
#include "platform/esqlrt/replication/replication.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/store/dbstore.h"

namespace esqlrt {

bool query_value(sqlite3* db, const char* sql, const std::string* arg, Value* out) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return false;
    if (arg) sqlite3_bind_text(stmt, 1, arg->data(), static_cast<int>(arg->size()), SQLITE_TRANSIENT);
    bool found = sqlite3_step(stmt) == SQLITE_ROW;
    if (found) *out = Value::from_column(stmt, 0);
    sqlite3_finalize(stmt);
    return found;
}

bool has_table(sqlite3* db, const char* name) {
    return sqlite3_table_column_metadata(db, "SYS", name, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr) == SQLITE_OK;
}

namespace {

Value info_column(sqlite3* db, const char* column) {
    std::string sql = std::string("SELECT \"") + column + "\" FROM SYS.SYSINFO";
    Value v;
    query_value(db, sql.c_str(), nullptr, &v);
    return v;
}

Value on_off(const Value& flag) {
    if (flag.kind == Value::Null) return flag;
    std::string t = flag.as_text();
    char c = t.empty() ? 'N' : ascii_upper(t[0]);
    return Value::text(c == 'Y' ? "On" : "Off");
}

Value file_stem(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.find('.');
    return Value::text(dot == std::string::npos ? name : name.substr(0, dot));
}

}  // namespace

// ---- Properties ---------------------------------------------------------------------------------

namespace {

// Capabilities every database of this server has, whatever its file records: 70, the generation
// of the store that clients check for, and 82, the publisher kept as PUBLIC's db_publisher option.
constexpr unsigned kServerCapabilities[] = {70, 82};

// The database's capability bits as 32 hexadecimal digits, the highest first: bit n is bit n mod 4
// of the digit n / 4 places before the last. The file's own (its definition page) and the server's.
Value capabilities(Connection& conn) {
    uint32_t words[4] = {0, 0, 0, 0};
    std::vector<uint8_t> page;
    if (read_definition_page(conn.db, &page) && page.size() >= dbpage::CAPS + 16)
        for (unsigned i = 0; i < 4; ++i) words[i] = dbpage::get32(page.data(), dbpage::CAPS + 4 * i);
    for (unsigned bit : kServerCapabilities) words[bit / 32] |= 1u << (bit % 32);
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 3; i >= 0; --i)
        for (int shift = 28; shift >= 0; shift -= 4) text += kDigits[(words[i] >> shift) & 0xF];
    return Value::text(text);
}

}  // namespace

Value database_property(Connection& conn, const std::string& name) {
    sqlite3* db = conn.db;
    if (iequals(name, "PageSize")) {
        Value v;
        query_value(db, "PRAGMA SYS.page_size", nullptr, &v);
        return v;
    }
    if (iequals(name, "Charset")) return info_column(db, "default_char_set");
    if (iequals(name, "NcharCharset")) return info_column(db, "default_nchar_set");
    if (iequals(name, "Collation")) return info_column(db, "default_collation");
    if (iequals(name, "CaseSensitive")) return on_off(info_column(db, "case_sensitivity"));
    if (iequals(name, "BlankPadding")) return on_off(info_column(db, "blank_padding"));
    if (iequals(name, "AccentSensitive")) {
        Value v = info_column(db, "accent_sensitivity");
        if (v.kind == Value::Null) return v;
        std::string t = v.as_text();
        char c = t.empty() ? 'N' : ascii_upper(t[0]);
        return Value::text(c == 'Y' ? "On" : c == 'F' ? "French" : "Off");
    }
    if (iequals(name, "Encryption")) return info_column(db, "encryption");
    if (iequals(name, "File")) return Value::text(conn.file);
    if (iequals(name, "CurrentRedoPos")) return current_redo_pos(conn);
    // The log names are the database file's own record, which the offline tools change too; the
    // checksum choice is the catalogue's.
    if (iequals(name, "LogName") || iequals(name, "LogMirrorName")) {
        uint32_t page_size = 0;
        std::string log, mirror;
        // None: null, as the catalogue has always answered; a file that could not be opened for
        // want of descriptors says nothing of its log.
        if (!database_log(conn, &page_size, &log, &mirror)) {
            if (const char* why = descriptor_shortage(errno))
                throw DescriptorShortage{"the database file " + conn.file + " cannot be read: " + why};
            return Value();
        }
        std::string named = iequals(name, "LogName") ? log : mirror;
        if (named.empty()) return Value();
        // A server names its files in full: a client looks for old logs in the folder of this name,
        // and a database opened by a relative name would leave it none.
        if (named[0] != '/') {
            char here[4096];
            if (getcwd(here, sizeof here)) named = std::string(here) + "/" + named;
        }
        return Value::text(named);
    }
    if (iequals(name, "Checksum")) {
        Value v;
        if (query_value(db, "SELECT checksum FROM SYS.SYSLOGFILES", nullptr, &v)) return on_off(v);
        return Value();
    }
    if (iequals(name, "EncryptionScope")) {
        Value v = info_column(db, "encryption");
        if (v.kind == Value::Null) return v;
        return Value::text(v.as_text() == "None" ? "None" : "Database");
    }
    if (iequals(name, "ReadOnly")) return Value::text(sqlite3_db_readonly(db, "SYS") == 1 ? "On" : "Off");
    // The in-process server keeps no separate column store and checks foreign keys in place.
    if (iequals(name, "KXStore")) return Value::text("Off");
    if (iequals(name, "Capabilities")) return capabilities(conn);
    if (iequals(name, "SeparateForeignKeys")) return Value::text("Off");
    if (iequals(name, "Name"))
        return conn.database.empty() ? file_stem(conn.file) : Value::text(conn.database);
    if (iequals(name, "SynchronizationSchemaChangeActive"))
        return Value::text(synchronization_schema_changing(conn) ? "On" : "Off");
    return Value();
}

Value connection_property(Connection& conn, const std::string& name) {
    // The set the client named; one that names none takes the database's, and a client that named
    // nothing speaks its machine's (national values: the database's).
    if (iequals(name, "charset")) {
        if (conn.charset.empty()) return Value::text(machine_charset_label());
        if (!names_no_charset(conn.charset)) return Value::text(conn.charset);
        return info_column(conn.db, "default_char_set");
    }
    if (iequals(name, "NcharCharset")) {
        if (!conn.nchar_charset.empty() && !names_no_charset(conn.nchar_charset))
            return Value::text(conn.nchar_charset);
        return info_column(conn.db, "default_nchar_set");
    }
    if (iequals(name, "Number")) {
        Value v;
        v.kind = Value::Integer;
        v.i = conn.id;
        return v;
    }
    if (iequals(name, "Userid")) return Value::text(conn.user);
    if (iequals(name, "Name")) return Value::text(conn.name);
    // The server runs in the client's process: every connection is local.
    if (iequals(name, "CommLink")) return Value::text("local");
    // An option in force for the connection: its temporary setting, the user's, or PUBLIC's.
    std::string setting;
    if (get_option(conn, name, &setting).sqlcode == 0) return Value::text(setting);
    return Value();
}

Value global_variable(Connection&, const std::string& name) {
    // Product, version and platform, each after a "/", as tools split it.
    if (iequals(name, "version")) return Value::text("kxsrv/" KX_VERSION_TEXT "/Linux x64");
    return Value();
}

Value server_property(Connection& conn, const std::string& name) {
    if (iequals(name, "Name")) return Value::text(conn.server.empty() ? "kxsrv" : conn.server);
    if (iequals(name, "ProductVersion")) return Value::text(KX_VERSION_TEXT);
    return Value();
}

std::string client_charset(Connection& conn) {
    return connection_property(conn, "charset").as_text();
}

namespace {

// ---- Validation ---------------------------------------------------------------------------------

// The engine's own check over the file, or over one table; its problems are the error text.
Outcome integrity(sqlite3* db, const char* pragma, const std::string* table) {
    std::string sql = std::string("PRAGMA SYS.") + pragma;
    if (table) {
        std::string quoted = "\"";
        for (char c : *table) {
            if (c == '"') quoted += '"';
            quoted += c;
        }
        sql += "(" + quoted + "\")";
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return engine_outcome(db, rc);
    // Each problem on a line of its own that names it whole, so that a caller meeting the same
    // damage through another check (the database's, then a table's) knows it again. The engine
    // heads its report with the name it knows the file by ("*** in database SYS ***"), which means
    // nothing to the database's user: the problems follow it.
    std::string found;
    bool damaged = false;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(stmt, 0);
        const std::string row = t ? reinterpret_cast<const char*>(t) : "";
        if (row == "ok") continue;
        damaged = true;
        for (size_t at = 0; at <= row.size();) {
            size_t end = row.find('\n', at);
            if (end == std::string::npos) end = row.size();
            const std::string line = row.substr(at, end - at);
            at = end + 1;
            if (line.empty() || line.compare(0, 4, "*** ") == 0) continue;
            found += (found.empty() ? "" : "\n") + std::string("Validation failed: ") + line;
        }
    }
    // The engine may give up after what it reported (a page it cannot read): that report stands.
    Outcome out;
    if (damaged) {
        out.sqlcode = SQLE_DATABASE_CORRUPT;
        out.text = found.empty() ? "Validation failed: the file's structure is damaged" : found;
    } else if (rc != SQLITE_DONE) {
        out = engine_outcome(db, rc);
    }
    sqlite3_finalize(stmt);
    return out;
}

}  // namespace

namespace {

// The value of a pragma of the database (prepared once into *stmt); false with rc when it fails.
bool pragma_value(sqlite3* db, const char* pragma, sqlite3_stmt** stmt, int64_t* value, int* rc) {
    *rc = SQLITE_OK;
    if (!*stmt) *rc = sqlite3_prepare_v3(db, pragma, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr);
    if (*rc != SQLITE_OK) return false;
    *rc = sqlite3_step(*stmt);
    *value = *rc == SQLITE_ROW ? sqlite3_column_int64(*stmt, 0) : -1;
    sqlite3_reset(*stmt);
    return *rc == SQLITE_ROW;
}

}  // namespace

// Reads the names of the schema again when it has changed since they were read.
namespace {

// The logins by lower-cased name, and the database's first user; an engine code.
int read_users(Connection& conn) {
    SchemaNames& names = conn.schema_names;
    names.users.clear();
    names.first_user.clear();
    if (!names.tables().count("SYSLOGIN")) return SQLITE_DONE;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn.db, "SELECT user_id, user_name FROM SYS.SYSLOGIN", -1, &stmt, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        rc = SQLITE_OK;
        SchemaNames::User u;
        u.id = sqlite3_column_int64(stmt, 0);
        const unsigned char* t = sqlite3_column_text(stmt, 1);
        u.name = t ? reinterpret_cast<const char*>(t) : "";
        if (u.id == 1) names.first_user = u.name;
        names.users.emplace(lower(u.name), std::move(u));
    }
    sqlite3_finalize(stmt);
    return rc;
}

// The names of the schemas read last, by file: a connection whose schema has the same rows takes
// them as they are. Only the rows decide, so a schema of the connection's own making, one taken
// back, or another file under the same name can never be given another schema's names.
std::mutex g_objects_mutex;
auto* const g_objects = new std::unordered_map<std::string, std::shared_ptr<const SchemaObjects>>;
constexpr size_t kKeptSchemas = 16;

void append_row_part(std::string* rows, const unsigned char* text) {
    const char* t = text ? reinterpret_cast<const char*>(text) : "";
    const uint32_t n = static_cast<uint32_t>(strlen(t));
    rows->append(reinterpret_cast<const char*>(&n), sizeof n);
    rows->append(t, n);
}

std::string row_part(const std::string& rows, size_t* at) {
    uint32_t n = 0;
    memcpy(&n, rows.data() + *at, sizeof n);
    std::string part = rows.substr(*at + sizeof n, n);
    *at += sizeof n + n;
    return part;
}

std::shared_ptr<const SchemaObjects> objects_of_rows(std::string rows) {
    auto made = std::make_shared<SchemaObjects>();
    for (size_t at = 0; at < rows.size();) {
        const char type = rows[at++];
        std::string name = row_part(rows, &at);
        std::string table = row_part(rows, &at);
        if (type == 'o') {
            // A row of the record of owners: the engine name, the owner's id, the table's name.
            SchemaObjects::Recorded r;
            r.owner = strtoll(table.c_str(), nullptr, 10);
            r.name = row_part(rows, &at);
            made->recorded[lower(name)] = std::move(r);
            continue;
        }
        if (type == 'i') {
            made->indexes.emplace(std::move(name), std::move(table));
            continue;
        }
        if (type == 'f') {
            // A foreign key of the table `name` that refers to `table`: the engine reads each from the
            // other's writes.
            made->linked[lower(name)].push_back(lower(table));
            made->linked[lower(table)].push_back(lower(name));
            continue;
        }
        if (type == 'v') made->views.emplace(lower(name), lower(row_part(rows, &at)));
        if (type == 't') made->tables.emplace(name, name);
        made->stored.emplace(lower(name), std::move(name));
    }
    made->rows = std::move(rows);
    return made;
}

// The names of the schema the connection sees now; an engine code (SQLITE_DONE when read).
int read_objects(Connection& conn, std::shared_ptr<const SchemaObjects>* out) {
    std::shared_ptr<const SchemaObjects> last;
    {
        std::lock_guard<std::mutex> lock(g_objects_mutex);
        auto it = g_objects->find(conn.file);
        if (it != g_objects->end()) last = it->second;
    }
    sqlite3_stmt* stmt = nullptr;
    int rc =
        sqlite3_prepare_v2(conn.db,
                           "SELECT type, name, tbl_name, sql FROM SYS.sqlite_schema WHERE type IN ('table', "
                           "'index', 'view')",
                           -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return rc;
    std::string rows;
    if (last) rows.reserve(last->rows.size());
    bool owners_recorded = false;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const char* type = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        char kind = 'v';
        if (type && strcmp(type, "index") == 0) kind = 'i';
        if (type && strcmp(type, "table") == 0) kind = 't';
        rows += kind;
        const unsigned char* name = sqlite3_column_text(stmt, 1);
        owners_recorded =
            owners_recorded ||
            (kind == 't' && name && sqlite3_stricmp(reinterpret_cast<const char*>(name), kOwnersTable) == 0);
        append_row_part(&rows, name);
        append_row_part(&rows, sqlite3_column_text(stmt, 2));
        if (kind == 'v') append_row_part(&rows, sqlite3_column_text(stmt, 3));
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return rc;
    rc = sqlite3_prepare_v2(conn.db,
                            "SELECT m.name, f.\"table\" FROM SYS.sqlite_schema m JOIN"
                            " pragma_foreign_key_list(m.name, 'SYS') f WHERE m.type = 'table'",
                            -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        rows += 'f';
        append_row_part(&rows, sqlite3_column_text(stmt, 0));
        append_row_part(&rows, sqlite3_column_text(stmt, 1));
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return rc;
    // The record of owners is part of what the names are: it changes only with the schema (in a
    // definition's transaction), and rows of two files that differ in it are two schemas.
    if (owners_recorded) {
        rc = sqlite3_prepare_v2(conn.db, "SELECT stored, creator, table_name FROM SYS.SYSTABLEOWNER", -1,
                                &stmt, nullptr);
        if (rc != SQLITE_OK) return rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            rows += 'o';
            append_row_part(&rows, sqlite3_column_text(stmt, 0));
            append_row_part(&rows, sqlite3_column_text(stmt, 1));
            append_row_part(&rows, sqlite3_column_text(stmt, 2));
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) return rc;
    }
    if (last && last->rows == rows) {
        *out = std::move(last);
        return rc;
    }
    std::shared_ptr<const SchemaObjects> made = objects_of_rows(std::move(rows));
    *out = made;
    std::lock_guard<std::mutex> lock(g_objects_mutex);
    if (g_objects->size() >= kKeptSchemas && !g_objects->count(conn.file)) g_objects->clear();
    (*g_objects)[conn.file] = std::move(made);
    return rc;
}

}  // namespace

int64_t schema_version(Connection& conn) {
    int rc = SQLITE_OK;
    int64_t version = -1;
    if (!pragma_value(conn.db, "PRAGMA SYS.schema_version", &conn.schema_names.version, &version, &rc))
        return -1;
    return version;
}

HeldRead::HeldRead(Connection& conn) {
    if (!conn.db || !sqlite3_get_autocommit(conn.db)) return;
    sqlite3_stmt*& stmt = conn.schema_names.held;
    if (!stmt && sqlite3_prepare_v3(conn.db, "PRAGMA SYS.schema_version", -1, SQLITE_PREPARE_PERSISTENT,
                                    &stmt, nullptr) != SQLITE_OK)
        return;
    // Paused on its row, the statement keeps its read transaction open.
    if (sqlite3_step(stmt) == SQLITE_ROW)
        held_ = stmt;
    else
        sqlite3_reset(stmt);
}

HeldRead::~HeldRead() {
    if (held_) sqlite3_reset(held_);
}

Outcome refresh_schema_names(Connection& conn) {
    SchemaNames& names = conn.schema_names;
    int rc = SQLITE_OK;
    int64_t version = -1;
    if (!pragma_value(conn.db, "PRAGMA SYS.schema_version", &names.version, &version, &rc))
        return engine_outcome(conn.db, rc);
    if (version == names.read_at) {
        // A grant, a user made since (by another connection, or by a row written into the
        // catalogue) are seen by the next statement, though the schema has not changed.
        int64_t data = -1;
        if (!pragma_value(conn.db, "PRAGMA SYS.data_version", &names.data_version, &data, &rc))
            return engine_outcome(conn.db, rc);
        if (data == names.groups_read_at[0] &&
            (!names.writes_users || sqlite3_total_changes64(conn.db) == names.groups_read_at[1]))
            return Outcome();
        rc = read_users(conn);
        if (rc != SQLITE_DONE && rc != SQLITE_OK) return engine_outcome(conn.db, rc);
        return read_groups(conn);
    }
    names.read_at = -1;
    names.users.clear();
    names.groups.clear();
    names.first_user.clear();
    names.columns.clear();
    rc = read_objects(conn, &names.objects);
    // Users and groups are read with the names, and again when the data changed (read_groups).
    if (rc == SQLITE_DONE) rc = read_users(conn);
    if (rc != SQLITE_DONE && rc != SQLITE_OK) {
        names.objects = SchemaNames::no_objects();
        return engine_outcome(conn.db, rc);
    }
    names.read_at = version;
    names.groups_read_at[0] = names.groups_read_at[1] = -1;
    return read_groups(conn);
}

Outcome read_groups(Connection& conn) {
    SchemaNames& names = conn.schema_names;
    names.groups.clear();
    // The stamp of what the groups (and users) are read from: commits of other connections and
    // changes of this one.
    int rc = SQLITE_OK;
    int64_t data = -1;
    if (!pragma_value(conn.db, "PRAGMA SYS.data_version", &names.data_version, &data, &rc))
        return engine_outcome(conn.db, rc);
    names.groups_read_at[0] = data;
    names.groups_read_at[1] = sqlite3_total_changes64(conn.db);
    if (!names.tables().count("SYSROLEGRANT")) return Outcome();
    // A group is a user whose name is granted to others as a role.
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(conn.db,
                            "SELECT role_name FROM SYS.SYSROLEGRANT WHERE grantee = ?1 COLLATE NOCASE"
                            " ORDER BY role_name",
                            -1, &stmt, nullptr);
    const std::string& user = conn.rights_user();
    if (rc == SQLITE_OK)
        sqlite3_bind_text(stmt, 1, user.data(), static_cast<int>(user.size()), SQLITE_TRANSIENT);
    while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        rc = SQLITE_OK;
        const unsigned char* t = sqlite3_column_text(stmt, 0);
        const std::string group = t ? reinterpret_cast<const char*>(t) : "";
        if (names.users.count(lower(group))) names.groups.push_back(group);
    }
    sqlite3_finalize(stmt);
    if (rc == SQLITE_DONE || rc == SQLITE_OK) return Outcome();
    names.groups.clear();
    names.groups_read_at[0] = -1;
    return engine_outcome(conn.db, rc);
}

Outcome validate_statement(Connection& conn, const std::vector<std::string>& args) {
    const std::string& kind = args[0];
    if (kind == "DATABASE") return integrity(conn.db, "integrity_check", nullptr);
    if (kind == "CHECKSUM") return integrity(conn.db, "quick_check", nullptr);
    // The last part names the object (as the schema spells it), the part before a table's owner.
    // The names are read once per version of the schema, not per statement.
    std::string name = args.back();
    Outcome read = refresh_schema_names(conn);
    if (read.sqlcode) return read;
    if (kind == "TABLE") {
        read = resolve_table(conn, args.size() > 2 ? args[args.size() - 2] : std::string(), args.back(),
                             false, &name);
        if (read.sqlcode) return read;
    }
    const auto& names = kind == "TABLE" ? conn.schema_names.tables() : conn.schema_names.indexes();
    auto found = names.find(name);
    // A table computed from the schema keeps nothing that could be damaged.
    if (found == names.end() && kind == "TABLE" && computed_catalogue_table(name)) return Outcome();
    if (found == names.end()) {
        Outcome o;
        o.sqlcode = SQLE_TABLE_NOT_FOUND;
        o.text = (kind == "TABLE" ? "Table '" : "Index '") + args.back() + "' not found";
        return o;
    }
    const std::string table = found->second;
    return integrity(conn.db, "integrity_check", &table);
}

}  // namespace esqlrt
