// The in-process server's own part: catalogue name, properties, options, the statement table of
// texts it answers in C++, descriptions of results, server messages.
#include <errno.h>
#include <iconv.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <string.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dbstore.h"
#include "kxversion.h"
#include "language.h"
#include "procedures.h"
#include "runtime.h"
#include "sql/printer.h"
#include "sql/tree.h"
#include "sql_text.h"

namespace esqlrt {
namespace {

// Keys of conn.temporary_options and declared column types pass through here. set_option and
// get_option must fold an option's name the same way, or a temporary setting would not be found
// again.
std::string lower(std::string_view s) {
    std::string out;
    for (char c : s) out.push_back(ascii_lower(c));
    return out;
}

// ---- Reading the catalogue ------------------------------------------------------------------

// The first column of the first row of a query over the catalogue, with one text argument.
bool query_value(sqlite3* db, const char* sql, const std::string* arg, Value* out) {
    sqlite3_stmt* stmt = nullptr;
    // A statement that cannot be prepared and a query without rows both give false and leave *out
    // as it was. Callers use this to treat a missing catalogue table like an empty one.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return false;
    if (arg) sqlite3_bind_text(stmt, 1, arg->data(), static_cast<int>(arg->size()), SQLITE_TRANSIENT);
    bool found = sqlite3_step(stmt) == SQLITE_ROW;
    // The value is copied out before the statement is finalized, because the engine frees the
    // column's memory with it.
    if (found) *out = Value::from_column(stmt, 0);
    sqlite3_finalize(stmt);
    return found;
}

// The column name is pasted in because an identifier cannot be bound as a parameter; callers pass
// literals. With double-quoted strings turned off in prepare_server, an unknown column fails to
// prepare, so the result is Null and not the column's own name as text.
Value info_column(sqlite3* db, const char* column) {
    std::string sql = std::string("SELECT \"") + column + "\" FROM SYS.SYSINFO";
    Value v;
    query_value(db, sql.c_str(), nullptr, &v);
    return v;
}

// Only the first letter decides: "Y" and "yes" give On, while "N", "1" and an empty text give Off.
// Null stays Null, so an unknown flag does not read as Off.
Value on_off(const Value& flag) {
    if (flag.kind == Value::Null) return flag;
    std::string t = flag.as_text();
    char c = t.empty() ? 'N' : ascii_upper(t[0]);
    return Value::text(c == 'Y' ? "On" : "Off");
}

// The name is cut at its first dot, not its last: "/data/sales.v2.db" gives "sales". A path
// without a slash is taken whole.
Value file_stem(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.find('.');
    return Value::text(dot == std::string::npos ? name : name.substr(0, dot));
}

// ---- Properties ---------------------------------------------------------------------------------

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
    // This setting has three states, so on_off does not serve here: Y is On, F is French, and
    // other letters or an empty text are Off.
    if (iequals(name, "AccentSensitive")) {
        Value v = info_column(db, "accent_sensitivity");
        if (v.kind == Value::Null) return v;
        std::string t = v.as_text();
        char c = t.empty() ? 'N' : ascii_upper(t[0]);
        return Value::text(c == 'Y' ? "On" : c == 'F' ? "French" : "Off");
    }
    if (iequals(name, "Encryption")) return info_column(db, "encryption");
    if (iequals(name, "File")) return Value::text(conn.file);
    // Files written by the server itself record their log names and checksum choice; others name
    // their log in the definition page.
    if (iequals(name, "LogName") || iequals(name, "LogMirrorName") || iequals(name, "Checksum")) {
        Value v;
        const char* sql = iequals(name, "LogName")         ? "SELECT log_name FROM SYS.SYSLOGFILES"
                          : iequals(name, "LogMirrorName") ? "SELECT mirror_name FROM SYS.SYSLOGFILES"
                                                           : "SELECT checksum FROM SYS.SYSLOGFILES";
        // A row wins even when its column is null; the fallbacks below are reached when there is
        // no row or no such table. Then the log name is worked out from the file's path, the
        // mirror is empty and the checksum choice is unknown, hence Null.
        if (query_value(db, sql, nullptr, &v)) return iequals(name, "Checksum") ? on_off(v) : v;
        if (iequals(name, "LogName")) return Value::text(store_log_path(conn.file));
        if (iequals(name, "LogMirrorName")) return Value::text("");
        return Value();
    }
    if (iequals(name, "EncryptionScope")) {
        Value v = info_column(db, "encryption");
        if (v.kind == Value::Null) return v;
        // Any recorded encryption other than the exact text "None" counts as covering the whole
        // database.
        return Value::text(v.as_text() == "None" ? "None" : "Database");
    }
    // The engine answers -1 for a schema name it does not know, so the test is for exactly 1. The
    // name SYS works here because prepare_server renames the main schema to it.
    if (iequals(name, "ReadOnly")) return Value::text(sqlite3_db_readonly(db, "SYS") == 1 ? "On" : "Off");
    // The in-process server keeps no separate column store and checks foreign keys in place.
    if (iequals(name, "KXStore")) return Value::text("Off");
    if (iequals(name, "SeparateForeignKeys")) return Value::text("Off");
    if (iequals(name, "Name"))
        return conn.database.empty() ? file_stem(conn.file) : Value::text(conn.database);
    // An unknown property is Null, which property_function hands to the statement as an SQL null
    // and not as an error.
    return Value();
}

// What the connection itself asked for comes before the database's default, for both character
// sets. client_charset also reads its answer from here.
Value connection_property(Connection& conn, const std::string& name) {
    if (iequals(name, "charset")) {
        if (!conn.charset.empty()) return Value::text(conn.charset);
        return info_column(conn.db, "default_char_set");
    }
    if (iequals(name, "NcharCharset")) {
        if (!conn.nchar_charset.empty()) return Value::text(conn.nchar_charset);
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
    return Value();
}

Value server_property(Connection& conn, const std::string& name) {
    if (iequals(name, "Name")) return Value::text(conn.server.empty() ? "kxsrv" : conn.server);
    if (iequals(name, "ProductVersion")) return Value::text(KX_VERSION_TEXT);
    return Value();
}

// Texts and blobs are handed over as SQLITE_TRANSIENT, so the engine copies them before v goes
// away; callers often pass a temporary. An empty blob stays an empty blob and does not turn into
// null, since a string's data pointer is not null.
void result(sqlite3_context* ctx, const Value& v) {
    switch (v.kind) {
        case Value::Null:
            sqlite3_result_null(ctx);
            break;
        case Value::Integer:
            sqlite3_result_int64(ctx, v.i);
            break;
        case Value::Real:
            sqlite3_result_double(ctx, v.d);
            break;
        case Value::Text:
            sqlite3_result_text64(ctx, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        case Value::Blob:
            sqlite3_result_blob64(ctx, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
            break;
    }
}

std::string arg_text(sqlite3_value* v) {
    // The text is asked for before its length: reading it may convert the value, and
    // sqlite3_value_bytes then counts the converted form. A null value gives an empty string, so
    // callers that must tell the two apart test the type first.
    const unsigned char* t = sqlite3_value_text(v);
    return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_value_bytes(v)) : std::string();
}

// F is a template argument, so each property source gets its own plain function of the shape the
// engine expects, while the null test and the catching of exceptions are written once. The
// connection comes from the pointer given at registration.
template <Value (*F)(Connection&, const std::string&)>
void property_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* conn = static_cast<Connection*>(sqlite3_user_data(ctx));
    if (argc < 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    try {
        result(ctx, F(*conn, arg_text(argv[0])));
    } catch (...) {
        sqlite3_result_error_nomem(ctx);  // nothing may unwind through the engine
    }
}

// db_extended_property( name, argument ): the file of a backup slot (13: the transaction log, the
// names page followed); every other property as db_property gives it.
void extended_property_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* conn = static_cast<Connection*>(sqlite3_user_data(ctx));
    if (argc < 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    try {
        const std::string name = arg_text(argv[0]);
        uint32_t page_size = 0;
        std::string log;
        // The slot is compared as text, so the integer 13 and the text '13' both match, while 13.0
        // reads as "13.0" and does not. Another slot, or a null one, falls through to
        // database_property, which answers File with the database's own file.
        if (iequals(name, "File") && sqlite3_value_type(argv[1]) != SQLITE_NULL &&
            arg_text(argv[1]) == "13") {
            if (database_log(*conn, &page_size, &log) && !log.empty())
                result(ctx, Value::text(log));
            else
                sqlite3_result_null(ctx);
            return;
        }
        result(ctx, database_property(*conn, name));
    } catch (...) {
        sqlite3_result_error_nomem(ctx);
    }
}

// The value of a connection variable, for references written out by engine_statement.
void variable_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* conn = static_cast<Connection*>(sqlite3_user_data(ctx));
    try {
        // engine_statement writes a variable as kx_variable('NAME'), and the value is looked up
        // when the statement runs. A variable dropped since then gives null.
        Value v;
        if (argc == 1 && variable_value(*conn, arg_text(argv[0]), &v))
            result(ctx, v);
        else
            sqlite3_result_null(ctx);
    } catch (...) {
        sqlite3_result_error_nomem(ctx);
    }
}

// The dialect's "||", over a flat chain of operands: a null operand counts as empty unless all
// are null; binary operands (and nulls) alone give a binary value.
void concat_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    // Both flags start true and each operand can only clear them. 'a' || NULL || 'b' gives the
    // text 'ab', x'01' || NULL gives the blob x'01', and x'41' || 'b' gives the text 'Ab' because
    // one operand is not binary. The kind must be known before any bytes are joined, hence the
    // separate pass.
    bool all_null = true, binary = true;
    for (int i = 0; i < argc; ++i) {
        int t = sqlite3_value_type(argv[i]);
        all_null = all_null && t == SQLITE_NULL;
        binary = binary && (t == SQLITE_BLOB || t == SQLITE_NULL);
    }
    if (all_null) return sqlite3_result_null(ctx);
    try {
        std::string out;
        for (int i = 0; i < argc; ++i) {
            sqlite3_value* v = argv[i];
            if (sqlite3_value_type(v) == SQLITE_NULL) continue;
            // The pointer is fetched before the length, since reading a number as text converts it
            // and the length must be that of the converted form.
            const void* p = binary ? sqlite3_value_blob(v) : static_cast<const void*>(sqlite3_value_text(v));
            int n = sqlite3_value_bytes(v);
            if (p && n > 0) out.append(static_cast<const char*>(p), size_t(n));
        }
        if (binary)
            sqlite3_result_blob64(ctx, out.data(), out.size(), SQLITE_TRANSIENT);
        else
            sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } catch (...) {
        sqlite3_result_error_nomem(ctx);
    }
}

// left(text, n): the first n characters.
void left_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL)
        return sqlite3_result_null(ctx);
    const unsigned char* t = sqlite3_value_text(argv[0]);
    int n = sqlite3_value_bytes(argv[0]);
    sqlite3_int64 want = sqlite3_value_int64(argv[1]);
    // A zero or negative count gives an empty text, not null. The literal lives as long as the
    // program, so the engine need not copy it.
    if (!t || want <= 0) return sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
    // Count characters, not bytes: a UTF-8 lead byte starts each.
    int end = 0;
    // The count grows only at lead bytes, and the loop stops at the lead byte of the first
    // character not wanted. For "añb" (4 bytes) and n = 2 it passes a, both bytes of ñ, and stops
    // at b with end = 3. When the text has n characters or fewer, end reaches its full length.
    for (sqlite3_int64 chars = 0; end < n; ++end) {
        if ((t[end] & 0xC0) != 0x80 && chars++ == want) break;
    }
    sqlite3_result_text(ctx, reinterpret_cast<const char*>(t), end, SQLITE_TRANSIENT);
}

// locate(text, find [, start]): the 1-based character position of find at or after start, 0
// when it is not there.
void locate_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    for (int i = 0; i < argc; ++i)
        if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    std::string hay = arg_text(argv[0]), needle = arg_text(argv[1]);
    // Positions are in characters while the search below works on bytes, so start is turned into a
    // byte offset first and the find is turned back into a character number last.
    sqlite3_int64 start = argc > 2 ? sqlite3_value_int64(argv[2]) : 1;
    auto lead = [&](size_t i) { return (static_cast<unsigned char>(hay[i]) & 0xC0) != 0x80; };
    // The byte where character number start begins.
    size_t from = 0;
    // For "aéb" and start 3, the lead bytes lie at 0, 1 and 3, so from becomes 3. A start past the
    // last character leaves from at the end, where only an empty needle can be found.
    for (sqlite3_int64 chars = 0; from < hay.size(); ++from)
        if (lead(from) && ++chars == start) break;
    // A start below 1 is never met by the count, which would leave from at the end; such a call
    // searches from the beginning.
    if (start < 1) from = 0;
    size_t at = hay.find(needle, from);
    if (at == std::string::npos) return sqlite3_result_int64(ctx, 0);
    // Counting the lead bytes before the match gives its position: "b" in "aéb" is at byte 3, with
    // two lead bytes before it, so the result is 3.
    sqlite3_int64 pos = 1;
    for (size_t i = 0; i < at; ++i) pos += lead(i) ? 1 : 0;
    sqlite3_result_int64(ctx, pos);
}

// CSCONVERT(value, target character set, source character set): the bytes converted, as binary.
void csconvert_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    // Only a null value gives null; a character set the converter does not know is an error of the
    // statement.
    if (argc != 3 || sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    try {
        std::string to = arg_text(argv[1]), from = arg_text(argv[2]);
        // The value is taken as raw bytes, since it may be in a set other than the engine's UTF-8.
        // The pointer is null for an empty blob, which is why a literal stands in for it below.
        const char* in = static_cast<const char*>(sqlite3_value_blob(argv[0]));
        size_t in_left = static_cast<size_t>(sqlite3_value_bytes(argv[0]));
        // iconv_open takes the target set first and the source second, in the order of the SQL
        // function's arguments.
        iconv_t cd = iconv_open(to.c_str(), from.c_str());
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            std::string msg = "Unknown character set: " + from + " or " + to;
            return sqlite3_result_error(ctx, msg.c_str(), -1);
        }
        // Four bytes are allowed for each input byte, with 16 more for shift sequences or a mark
        // at the start. Should that not be enough, iconv fails and the statement gets the error
        // text without its second half.
        std::string out(in_left * 4 + 16, '\0');
        char* src = const_cast<char*>(in ? in : "");
        char* dst = out.data();
        size_t out_left = out.size();
        size_t rc = iconv(cd, &src, &in_left, &dst, &out_left);
        // The call without input writes what a stateful set needs to return to its initial state.
        // It is made only after a full conversion, and its own failure counts as one too.
        if (rc != static_cast<size_t>(-1)) rc = iconv(cd, nullptr, nullptr, &dst, &out_left);
        // errno is kept at once because iconv_close may change it before the message is chosen.
        int err = errno;
        iconv_close(cd);
        if (rc == static_cast<size_t>(-1)) {
            std::string msg = std::string("Cannot convert the value from ") + from + " to " + to +
                              (err == EILSEQ || err == EINVAL ? ": a character has no form there" : "");
            return sqlite3_result_error(ctx, msg.c_str(), -1);
        }
        // out_left is the room not used: 3 input bytes give a buffer of 28, and if 26 are left
        // over the result is 2 bytes long.
        out.resize(out.size() - out_left);
        sqlite3_result_blob64(ctx, out.data(), out.size(), SQLITE_TRANSIENT);
    } catch (...) {
        sqlite3_result_error_nomem(ctx);
    }
}

// The engine calls this while a statement runs, and a result other than 0 interrupts that
// statement. cancel is read through load() so that it can be set while the statement is still
// busy.
int progress(void* p) {
    return static_cast<Connection*>(p)->cancel.load() ? 1 : 0;
}

// Statement texts reach no file but the database's own: no attaching (which VACUUM INTO does too).
int authorize(void*, int action, const char*, const char*, const char*, const char*) {
    return action == SQLITE_ATTACH || action == SQLITE_DETACH ? SQLITE_DENY : SQLITE_OK;
}

// ---- Options ------------------------------------------------------------------------------------

// The option's name as the database spells it; false when PUBLIC has no setting of it.
bool option_exists(Connection& conn, const std::string& name, std::string* spelled) {
    // The PUBLIC row is what makes an option exist, whatever other users have set. A failing query
    // also gives false, so set_option and get_option then report an invalid option. Later
    // statements compare the option's name exactly and need the spelling returned here.
    Value v;
    if (!query_value(conn.db,
                     "SELECT \"option\" FROM SYS.SYSOPTIONS WHERE user_name = 'PUBLIC' AND "
                     "lower(\"option\") = lower(?1)",
                     &name, &v))
        return false;
    *spelled = v.as_text();
    return true;
}

Outcome invalid_option(const std::string& name) {
    Outcome o;
    o.sqlcode = SQLE_INVALID_OPTION;
    o.text = "Invalid option '" + name + "'";
    return o;
}

Outcome run_write(sqlite3* db, const char* sql, const std::vector<std::string>& args) {
    // Settings are kept at once, as definitions are: earlier work is committed first.
    Outcome out;
    // Autocommit is off while a transaction is open. Once that is committed, the statement below
    // is a transaction of its own and is kept as soon as it has run. If the commit fails, the
    // setting is not written.
    if (!sqlite3_get_autocommit(db)) {
        int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return engine_outcome(db, rc);
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return engine_outcome(db, rc);
    // Parameters count from 1 and args from 0, so args[0] is ?1. The order of args must follow the
    // numbers in the statement.
    for (size_t i = 0; i < args.size(); ++i)
        sqlite3_bind_text(stmt, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()),
                          SQLITE_TRANSIENT);
    rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) out = engine_outcome(db, rc);
    sqlite3_finalize(stmt);
    return out;
}

// ---- Statement table ----------------------------------------------------------------------------

// SET [TEMPORARY] OPTION [user.]name = [value]
Outcome set_option_statement(Connection& conn, const std::vector<std::string>& args) {
    // The arguments are in the order own_action lays down: temporary flag, user, option, value. An
    // empty user becomes null, for which set_option takes the connection's own user.
    return set_option(conn, args[0] == "1", args[1].empty() ? nullptr : args[1].c_str(), args[2], args[3]);
}

// MESSAGE text [TYPE kind] TO CLIENT
Outcome message_statement(Connection& conn, const std::vector<std::string>& args) {
    // A message without a type, or with one not listed here, goes out as information.
    unsigned char type = MESSAGE_TYPE_INFO;
    if (args.size() > 1) {
        if (iequals(args[1], "WARNING")) type = MESSAGE_TYPE_WARNING;
        if (iequals(args[1], "ACTION")) type = MESSAGE_TYPE_ACTION;
        if (iequals(args[1], "STATUS")) type = MESSAGE_TYPE_STATUS;
    }
    send_message(conn, type, 0, args[0]);
    return Outcome();
}

// conn.variables is keyed by upper-cased names. Code that receives a name as the statement spells
// it must fold it here first, while assign_variable and append_variable expect the finished key.
std::string upper(std::string_view s) {
    std::string out;
    for (char c : s) out.push_back(ascii_upper(c));
    return out;
}

Outcome variable_error(int32_t code, const std::string& name) {
    Outcome o;
    o.sqlcode = code;
    o.text =
        std::string(code == SQLE_VARIABLE_EXISTS ? "Variable already exists: " : "Variable not found: ") +
        name;
    return o;
}

// How a column is described to the host: type is without the nullable bit, which describe_output
// adds. len is a length for most types; for a decimal it packs the precision in the low byte and
// the scale in the next one.
struct Described {
    int type;
    int len;
};

Described describe_decl(const char* decl_in, bool long_types);

Outcome create_variable(Connection& conn, const std::vector<std::string>& args) {
    std::string name = upper(args[0]);
    if (conn.variables.count(name)) return variable_error(SQLE_VARIABLE_EXISTS, args[0]);
    Variable v;
    // The kind is settled once from the declared type; assign_variable converts later values
    // towards it.
    v.kind = kind_of_type(args[1]);
    conn.variables[name] = std::move(v);
    return Outcome();
}

Outcome drop_variable(Connection& conn, const std::vector<std::string>& args) {
    // The erase stands first in the condition, so it happens whatever the flag says. The flag "1"
    // only silences the error for a variable that is not there.
    if (conn.variables.erase(upper(args[0])) == 0 && args[1] != "1")
        return variable_error(SQLE_VARIABLE_NOT_FOUND, args[0]);
    return Outcome();
}

// ALTER DATABASE UPGRADE with its clauses: the in-process server's system objects are always at
// its own level, so there is nothing to change.
Outcome upgrade_statement(Connection&, const std::vector<std::string>&) {
    return Outcome();
}

Outcome drop_connection_statement(Connection& conn, const std::vector<std::string>& args) {
    int id = 0;
    for (char c : args[0]) {
        // The bound is tested before the next digit is added, so id cannot overflow an int: the
        // largest value let through is 100000000, which grows to 1000000009 at most, and a digit
        // after that is refused.
        if (c < '0' || c > '9' || id > 100000000) {
            Outcome o;
            o.sqlcode = SQLE_SYNTAX_ERROR;
            o.text = "DROP CONNECTION takes a connection number";
            return o;
        }
        id = id * 10 + (c - '0');
    }
    return drop_connection(conn, id);
}

// ---- Validation ---------------------------------------------------------------------------------

// The engine's own check over the file, or over one table; the first problem is the error text.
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
    Outcome out;
    // One step is enough: the engine gives a single row "ok" when it finds nothing wrong, and
    // otherwise rows that each tell of a problem, the first of which is reported.
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(stmt, 0);
        std::string first = t ? reinterpret_cast<const char*>(t) : "";
        if (first != "ok") {
            out.sqlcode = SQLE_DATABASE_CORRUPT;
            out.text = "Validation failed: " + first;
        }
    } else if (rc != SQLITE_DONE) {
        out = engine_outcome(db, rc);
    }
    sqlite3_finalize(stmt);
    return out;
}

// Reads the names of the schema again when it has changed since they were read.
Outcome refresh_schema_names(Connection& conn) {
    // The names are kept per connection with the schema version they were read at. read_at is set
    // only after a complete read and is -1 while there is none, so a failure on the way makes the
    // next call read again.
    SchemaNames& names = conn.schema_names;
    int rc = SQLITE_OK;
    // The version statement is prepared once and kept in the connection, since it runs for each
    // validation of a table or index. It has to be finalized before the connection can fully
    // close.
    if (!names.version)
        rc = sqlite3_prepare_v3(conn.db, "PRAGMA SYS.schema_version", -1, SQLITE_PREPARE_PERSISTENT,
                                &names.version, nullptr);
    if (rc != SQLITE_OK) return engine_outcome(conn.db, rc);
    rc = sqlite3_step(names.version);
    const int64_t version = rc == SQLITE_ROW ? sqlite3_column_int64(names.version, 0) : -1;
    // The reset comes after the column is read and before any return: a statement left on its row
    // would keep a read of the database open.
    sqlite3_reset(names.version);
    if (rc != SQLITE_ROW) return engine_outcome(conn.db, rc);
    if (version == names.read_at) return Outcome();
    // From here until the end the cache counts as unread, because the maps are emptied before they
    // are filled.
    names.read_at = -1;
    names.tables.clear();
    names.indexes.clear();
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(
        conn.db, "SELECT type, name, tbl_name FROM SYS.sqlite_schema WHERE type IN ('table', 'index')", -1,
        &stmt, nullptr);
    if (rc != SQLITE_OK) return engine_outcome(conn.db, rc);
    auto text = [stmt](int column) {
        const unsigned char* t = sqlite3_column_text(stmt, column);
        return std::string(t ? reinterpret_cast<const char*>(t) : "");
    };
    // A table maps to its own name as the schema spells it, an index to the name of the table it
    // belongs to. validate_statement can thus hand the found value to the table check in both
    // cases.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (text(0) == "table")
            names.tables.emplace(text(1), text(1));
        else
            names.indexes.emplace(text(1), text(2));
    }
    sqlite3_finalize(stmt);
    // A loop ended by an error has read only some of the names; they are dropped, so that an
    // existing table is not reported as missing.
    if (rc != SQLITE_DONE) {
        names.tables.clear();
        names.indexes.clear();
        return engine_outcome(conn.db, rc);
    }
    names.read_at = version;
    return Outcome();
}

Outcome validate_statement(Connection& conn, const std::vector<std::string>& args) {
    // args holds the kind and, for a table or index, the parts of the name with the object last,
    // as own_action pushes them. DATABASE and CHECKSUM return before args.back() is read, since
    // for them it could be the kind itself.
    const std::string& kind = args[0];
    if (kind == "DATABASE") return integrity(conn.db, "integrity_check", nullptr);
    // quick_check leaves out the comparison of index entries with their tables, which makes it
    // faster than integrity_check.
    if (kind == "CHECKSUM") return integrity(conn.db, "quick_check", nullptr);
    // The last part names the object (as the schema spells it); an owner before it is the creator
    // the catalogue shows. The names are read once per version of the schema, not per statement.
    const std::string& name = args.back();
    Outcome read = refresh_schema_names(conn);
    if (read.sqlcode) return read;
    const auto& names = kind == "TABLE" ? conn.schema_names.tables : conn.schema_names.indexes;
    auto found = names.find(name);
    if (found == names.end()) {
        Outcome o;
        o.sqlcode = SQLE_TABLE_NOT_FOUND;
        o.text = (kind == "TABLE" ? "Table '" : "Index '") + name + "' not found";
        return o;
    }
    const std::string table = found->second;
    // An index is validated through its table, so the check covers that table and its other
    // indexes as well.
    return integrity(conn.db, "integrity_check", &table);
}

// ---- Texts the engine reads in its own words ---------------------------------------------------

struct Rewrite {
    const char* pattern;  // a template (sql_text.h)
    const char* sql;
};

// The first matching pattern wins. A replacement must give the same columns in the same order as
// its pattern, because the host reads them by position. In the first one GLOB is case-sensitive:
// SYSUSER is shown as owned by SYS, sysuser and SYS_1 by DBA. The '!' escape makes the underscore
// literal, which hides the engine's own sqlite_ tables.
const Rewrite kRewrites[] = {
    // The catalogue's base tables with their creators.
    {"SELECT table_name, user_name FROM SYS.SYSUSERPERMS KEY JOIN SYS.SYSTABLE WHERE table_type in ('BASE', "
     "'MAT VIEW') AND server_type = 'TY' ORDER BY user_name, table_name",
     "SELECT name AS table_name, CASE WHEN name GLOB 'SYS[A-Z]*' THEN 'SYS' ELSE 'DBA' END AS user_name "
     "FROM SYS.sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite!_%' ESCAPE '!' "
     "ORDER BY user_name, table_name"},
    // Whether the catalogue has the collation table.
    {"SELECT table_id FROM SYS.SYSTABLE WHERE table_name = 'SYSCOLLATION'",
     "SELECT rowid AS table_id FROM SYS.sqlite_schema WHERE type = 'table' AND name = 'SYSCOLLATION'"},
    // The hook probe: owners of user type 5, 12, 13 or 14 holding the replication role.
    {"SELECT sh.user_name, sh.proc_name FROM tmpSyncHooks sh WHERE 1 = ( IF sh.user_type in (5,12,13,14) "
     "THEN "
     "IF EXISTS( SELECT * FROM sp_displayroles( sh.user_name, 'expand_down') WHERE role_name = 'MANAGE "
     "REPLICATION' AND grant_type != 'ADMIN ONLY') THEN 1 ENDIF ENDIF);",
     "SELECT sh.user_name, sh.proc_name FROM tmpSyncHooks sh WHERE sh.user_type IN (5, 12, 13, 14) AND "
     "kx_has_role(sh.user_name, 'MANAGE REPLICATION') = 1"},
};

Outcome create_database(Connection& conn, const std::vector<std::string>& args) {
    // Both arms of the conditional must be lvalues of the same type for it to yield a reference; a
    // temporary empty string here would make it copy args[0].
    static const std::string none;
    return create_database_statement(args.empty() ? none : args[0], conn.file);  // no copy of the key
}

// Either pattern or match decides, and match is called only when pattern is null, so one of them
// must be set. Both fill args for the action.
struct Rule {
    const char* pattern;  // a template (sql_text.h), or null when match decides
    bool (*match)(const std::string& text, std::vector<std::string>* args);
    an_action action;
};

// find_action tries these in order and before the grammar, so a statement listed here need not be
// one the parser can read.
const Rule kRules[] = {
    {nullptr, match_hook_probe, hook_probe},
    {nullptr, match_create_database, create_database},
    {nullptr, match_backup_statement, backup_statement},
};

// ---- Descriptions -------------------------------------------------------------------------------

// The host type that describes a declared column type.
Described describe_decl(const char* decl_in, bool long_types) {
    // The engine has no declared type for an expression, only for a column taken straight from a
    // table; text of the greatest length serves for the rest.
    if (!decl_in) return {ESQL_TYPE_VARCHAR, 32767};
    std::string decl = lower(decl_in);
    // n stays -1 when the type has no parentheses, which is kept apart from a written 0; m is the
    // scale.
    int n = -1, m = 0;
    size_t paren = decl.find('(');
    if (paren != std::string::npos) {
        n = 0;
        size_t i = paren + 1;
        while (i < decl.size() && decl[i] == ' ') ++i;
        // The bound on n keeps a long row of digits from overflowing: it stops at six digits, and
        // sized then lowers the value to 32767.
        while (i < decl.size() && decl[i] >= '0' && decl[i] <= '9' && n < 100000)
            n = n * 10 + (decl[i++] - '0');
        size_t comma = decl.find(',', paren);
        if (comma != std::string::npos)
            for (size_t j = comma + 1; j < decl.size() && decl[j] >= '0' && decl[j] <= '9' && m < 1000; ++j)
                m = m * 10 + (decl[j] - '0');
        // From here decl is the bare type name, so "numeric(12,4)" is compared as "numeric".
        decl.resize(paren);
    }
    while (!decl.empty() && decl.back() == ' ') decl.pop_back();
    // The length goes into a 16-bit sqllen, hence the cap of 32767, which also stands for a type
    // declared without a length.
    auto sized = [&](int type) { return Described{type, n < 0 ? 32767 : (n > 32767 ? 32767 : n)}; };
    auto has = [&](const char* w) { return decl.find(w) != std::string::npos; };
    // The tests look for words inside the name, so their order matters: a longer name goes before
    // one it contains. "nvarchar" contains "varchar", which contains "char", and "unsigned bigint"
    // contains "bigint", which contains "int". A new type has to be placed by the same rule.
    if (has("uniqueidentifier")) return {ESQL_TYPE_BINARY, 16};
    if (has("long nvarchar"))
        return long_types ? Described{ESQL_TYPE_LONGNVARCHAR, 0} : Described{ESQL_TYPE_NVARCHAR, 32767};
    if (has("long varchar") || decl == "text" || decl == "clob" || decl == "xml")
        return long_types ? Described{ESQL_TYPE_LONGVARCHAR, 0} : Described{ESQL_TYPE_VARCHAR, 32767};
    if (has("long binary") || decl == "blob" || decl == "image" || decl == "long varbit")
        return long_types ? Described{ESQL_TYPE_LONGBINARY, 0} : Described{ESQL_TYPE_BINARY, 32767};
    if (has("nvarchar")) return sized(ESQL_TYPE_NVARCHAR);
    if (has("nchar")) return sized(ESQL_TYPE_NFIXCHAR);
    if (has("varchar")) return sized(ESQL_TYPE_VARCHAR);
    if (has("char")) return sized(ESQL_TYPE_FIXCHAR);
    if (has("binary")) return sized(ESQL_TYPE_BINARY);
    if (has("unsigned bigint")) return {ESQL_TYPE_UNSBIGINT, 8};
    if (has("unsigned smallint")) return {ESQL_TYPE_UNSSMALLINT, 2};
    if (has("unsigned int")) return {ESQL_TYPE_UNSINT, 4};
    if (has("bigint")) return {ESQL_TYPE_BIGINT, 8};
    if (has("smallint")) return {ESQL_TYPE_SMALLINT, 2};
    if (has("tinyint")) return {ESQL_TYPE_TINYINT, 1};
    // Compared whole, because "bit" is also part of names such as "varbit".
    if (decl == "bit") return {ESQL_TYPE_BIT, 1};
    if (has("int")) return {ESQL_TYPE_INT, 4};
    // "float" is described as an 8-byte double and "real" as the 4-byte float, so the host type's
    // name does not follow the declared one.
    if (has("double") || has("float")) return {ESQL_TYPE_DOUBLE, 8};
    if (has("real")) return {ESQL_TYPE_FLOAT, 4};
    if (has("decimal") || has("numeric")) {
        // Without parentheses a decimal counts as (30,6). The two numbers share the length field:
        // decimal(12,4) gives 12 + 4 * 256 = 1036.
        int p = n < 0 ? 30 : n, s = n < 0 ? 6 : m;
        return {ESQL_TYPE_DECIMAL, (p & 0xff) | ((s & 0xff) << 8)};
    }
    // Timestamp and datetime come first because "datetime" contains both "date" and "time", and
    // "timestamp" contains "time".
    if (has("timestamp") || has("datetime")) return {ESQL_TYPE_TIMESTAMP, 26};
    if (has("date")) return {ESQL_TYPE_DATE, 10};
    if (has("time")) return {ESQL_TYPE_TIME, 15};
    return sized(ESQL_TYPE_VARCHAR);
}

void set_name(a_sqlvar& v, const char* name) {
    // The whole name is cleared first, so no bytes of an earlier description remain behind a
    // shorter name. A name too long is cut to the field; it then has no ending zero, and length
    // tells where it stops.
    memset(&v.sqlname, 0, sizeof v.sqlname);
    if (!name) return;
    size_t n = strlen(name);
    if (n > sizeof v.sqlname.data) n = sizeof v.sqlname.data;
    memcpy(v.sqlname.data, name, n);
    v.sqlname.length = static_cast<int16_t>(n);
}

bool column_not_null(sqlite3* db, sqlite3_stmt* stmt, int i) {
    const char* schema = sqlite3_column_database_name(stmt, i);
    const char* table = sqlite3_column_table_name(stmt, i);
    const char* column = sqlite3_column_origin_name(stmt, i);
    // An expression has no table or column of origin. It is reported as not "not null", so
    // describe_output calls it nullable and the host knows to provide an indicator.
    if (!table || !column) return false;
    int not_null = 0, primary = 0;
    if (sqlite3_table_column_metadata(db, schema, table, column, nullptr, nullptr, &not_null, &primary,
                                      nullptr) != SQLITE_OK)
        return false;
    return not_null != 0;
}

// ---- Users ----------------------------------------------------------------------------------

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool from_hex(std::string_view hex, std::vector<unsigned char>* out) {
    // An odd number of digits cannot form whole bytes. On false, out may already hold the bytes
    // read before the bad digit, so callers must not use it then.
    if (hex.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return true;
}

// Stored form: "pbkdf2-sha256$<iterations>$<salt in hex>$<32-byte key in hex>".
bool password_matches(const std::string& stored, const std::string& password) {
    std::vector<std::string_view> parts;
    std::string_view rest = stored;
    // Each round cuts off the part before the next '$', and what remains after the last one is
    // added below: "a$b$c$d" gives four parts. The parts are views into stored and copy nothing.
    for (size_t at; (at = rest.find('$')) != std::string_view::npos; rest.remove_prefix(at + 1))
        parts.push_back(rest.substr(0, at));
    parts.push_back(rest);
    if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
    long iterations = 0;
    // The limit is tested before each digit is added, so the number cannot overflow; the exact
    // range is checked after the loop. An empty count stays 0 and is refused there.
    for (char c : parts[1]) {
        if (c < '0' || c > '9' || iterations > 10000000) return false;
        iterations = iterations * 10 + (c - '0');
    }
    std::vector<unsigned char> salt, key;
    if (iterations < 1 || iterations > 10000000 || !from_hex(parts[2], &salt) || !from_hex(parts[3], &key) ||
        key.size() != 32)
        return false;
    // The key is derived again from the given password with the stored salt and count, then
    // compared in a time that does not depend on where the bytes differ. The comparison runs only
    // if the derivation succeeded, as derived would otherwise hold undefined bytes.
    unsigned char derived[32];
    bool ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                                sizeof derived, derived) == 1 &&
              CRYPTO_memcmp(derived, key.data(), sizeof derived) == 0;
    // OPENSSL_cleanse is used because a plain memset of an array that is not read again may be
    // left out by the compiler.
    OPENSSL_cleanse(derived, sizeof derived);
    return ok;
}

}  // namespace

Outcome check_login(Connection& conn, const std::string& user, const std::string& password) {
    // One answer for every refusal: which part was wrong is not told.
    Outcome refused;
    refused.sqlcode = SQLE_INVALID_LOGON;
    refused.text = code_text(SQLE_INVALID_LOGON);
    if (user.empty()) return refused;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(
        conn.db, "SELECT user_name, password_hash FROM SYS.SYSUSER WHERE user_name = ?1 COLLATE NOCASE", -1,
        &stmt, nullptr);
    if (rc != SQLITE_OK) {
        Outcome o = engine_outcome(conn.db, rc);
        // A catalogue without the users' table or its password column can confirm nobody, so it
        // answers with the common refusal; other engine errors are passed on as they are.
        return o.sqlcode == SQLE_TABLE_NOT_FOUND || o.sqlcode == SQLE_COLUMN_NOT_FOUND ? refused : o;
    }
    sqlite3_bind_text(stmt, 1, user.data(), static_cast<int>(user.size()), SQLITE_TRANSIENT);
    // The result starts as the refusal and is replaced only by a matching password or an engine
    // error. An unknown user, or one whose hash is null, therefore needs no branch.
    Outcome out = refused;
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        Value name = Value::from_column(stmt, 0);
        Value hash = Value::from_column(stmt, 1);
        if (hash.kind == Value::Text && password_matches(hash.bytes, password)) {
            out = Outcome();
            // The name is taken as the catalogue spells it, since the search ignores case: a login
            // as "dba" may set "DBA". get_option later compares conn.user with the stored names
            // exactly.
            conn.user = name.as_text();
        }
    } else if (rc != SQLITE_DONE) {
        out = engine_outcome(conn.db, rc);
    }
    sqlite3_finalize(stmt);
    return out;
}

// Sets up an opened connection before any statement runs on it. The progress handler and several
// functions keep a pointer to conn, so it must stay at the same address for as long as the
// database is open. The engine keeps the pointer to the name SYS without copying it, which a
// literal allows.
Outcome prepare_server(Connection& conn) {
    sqlite3* db = conn.db;
    // The catalogue lives beside the data in the one file; the dialect names it SYS.
    sqlite3_db_config(db, SQLITE_DBCONFIG_MAINDBNAME, "SYS");
    // The engine asks about cancelling after about every 1000 steps of its virtual machine: a
    // smaller number reacts sooner but slows long statements.
    sqlite3_progress_handler(db, 1000, progress, &conn);
    sqlite3_set_authorizer(db, authorize, nullptr);
    // No statement may write the engine's own schema records around it.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    // Double quotes name things, never hold text: a misspelt column is an error, not a string.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    int rc = sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    // The registrations form a chain on rc: after the first failure the rest are passed over, and
    // that failure becomes the outcome.
    const int flags = SQLITE_UTF8;
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(db, "db_property", 1, flags, &conn, property_function<database_property>,
                                     nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(db, "db_extended_property", 2, flags, &conn, extended_property_function,
                                     nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(db, "connection_property", 1, flags, &conn,
                                     property_function<connection_property>, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(db, "property", 1, flags, &conn, property_function<server_property>,
                                     nullptr, nullptr);
    // Not marked deterministic, as the functions below are: the same name gives another value
    // after the variable is set.
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(db, "kx_variable", 1, flags, &conn, variable_function, nullptr, nullptr);
    // An argument count of -1 lets one call take a whole chain of operands. The function needs no
    // connection, so its user data is null.
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(db, "kx_concat", -1, flags | SQLITE_DETERMINISTIC, nullptr,
                                     concat_function, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(db, "left", 2, flags | SQLITE_DETERMINISTIC, nullptr, left_function,
                                     nullptr, nullptr);
    // The engine tells functions apart by name and argument count, so the form with a start
    // position is registered on its own.
    for (int n : {2, 3})
        if (rc == SQLITE_OK)
            rc = sqlite3_create_function(db, "locate", n, flags | SQLITE_DETERMINISTIC, nullptr,
                                         locate_function, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(db, "csconvert", 3, flags | SQLITE_DETERMINISTIC, nullptr,
                                     csconvert_function, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = register_server_functions(db);
    return rc == SQLITE_OK ? Outcome() : engine_outcome(db, rc);
}

// On false *sql is left alone and the caller goes on with the statement as written.
bool rewrite_statement(const std::string& text, std::string* sql) {
    for (const Rewrite& r : kRewrites)
        if (match_template(r.pattern, text, nullptr)) {
            *sql = r.sql;
            return true;
        }
    return false;
}

// The server's own statements that the grammar reads: their action by the statement's node.
an_action own_action(const sql::Node& n, std::vector<std::string>* args) {
    auto flag = [](bool f) { return std::string(f ? "1" : "0"); };
    switch (n.kind) {
        case sql::Kind::SetOption: {
            // The option's node carries its name as value and, when one was written, the user as
            // its first kid. An empty n.value later means that the setting is to be removed.
            const sql::Node& option = *n.kids[0];
            *args = {flag(n.flag), option.kids.empty() ? std::string() : option.kids[0]->value, option.value,
                     n.value};
            return set_option_statement;
        }
        case sql::Kind::Message: {
            const sql::Node& e = *n.kids[0];
            // Only a literal text can be sent without evaluating anything; a message built from an
            // expression is not taken here.
            if (e.kind != sql::Kind::Literal) return nullptr;
            *args = {e.value};
            if (!n.value.empty()) args->push_back(n.value);
            return message_statement;
        }
        case sql::Kind::CreateVariable:
            *args = {n.kids[0]->value, n.kids[1]->value};
            return create_variable;
        case sql::Kind::DropVariable:
            *args = {n.kids[0]->value, flag(n.flag)};
            return drop_variable;
        case sql::Kind::DropConnection:
            *args = {n.value};
            return drop_connection_statement;
        case sql::Kind::Validate:
            *args = {n.value};
            if (!n.kids.empty()) {
                // The owner parts go first and the object's name last, because validate_statement
                // takes the last argument as the name.
                for (const sql::Node* q : n.kids[0]->kids) args->push_back(q->value);
                args->push_back(n.kids[0]->value);
            }
            return validate_statement;
        case sql::Kind::Upgrade:
            args->clear();
            return upgrade_statement;
        default:
            return nullptr;
    }
}

an_action find_action(const std::string& text, std::vector<std::string>* args) {
    for (const Rule& r : kRules) {
        // The text rules run before parsing, and the first that matches decides.
        bool hit = r.pattern ? match_template(r.pattern, text, args) : r.match(text, args);
        if (hit) return r.action;
    }
    std::shared_ptr<const sql::Tree> tree = sql::parse_cached(text);
    // A text the grammar cannot read has no action. engine_statement parses the same text and
    // reports the error with its position.
    if (!tree->root) return nullptr;
    if (is_language_statement(*tree->root)) {
        *args = {text};
        return language_statement;
    }
    return own_action(*tree->root, args);
}

Outcome set_option(Connection& conn, bool temporary, const char* user, const std::string& name,
                   const std::string& value) {
    std::string spelled;
    // Asked for temporary settings as well, so a misspelt name is refused and not kept unnoticed
    // in the connection.
    if (!option_exists(conn, name, &spelled)) return invalid_option(name);
    if (temporary) {
        // An empty value removes the temporary setting, after which get_option finds the stored
        // one again. The user is not looked at here, since the setting belongs to this connection
        // alone.
        if (value.empty())
            conn.temporary_options.erase(lower(name));
        else
            conn.temporary_options[lower(name)] = value;
        return Outcome();
    }
    // A null or empty user means the user who is logged in.
    std::string who = user && *user ? user : conn.user;
    if (value.empty()) {
        // The PUBLIC row is what option_exists looks for; without it the option itself would be
        // unknown to every user.
        if (iequals(who, "PUBLIC")) {
            Outcome o;
            o.sqlcode = SQLE_INVALID_OPTION_VALUE;
            o.text = "The PUBLIC setting of '" + spelled + "' cannot be removed";
            return o;
        }
        return run_write(conn.db, "DELETE FROM SYS.SYSOPTIONS WHERE user_name = ?1 AND \"option\" = ?2",
                         {who, spelled});
    }
    // PUBLIC is stored in capitals however the statement wrote it, because the queries compare the
    // user name with 'PUBLIC' exactly.
    return run_write(
        conn.db, "INSERT OR REPLACE INTO SYS.SYSOPTIONS (user_name, \"option\", setting) VALUES (?1, ?2, ?3)",
        {iequals(who, "PUBLIC") ? std::string("PUBLIC") : who, spelled, value});
}

Outcome get_option(Connection& conn, const std::string& name, std::string* value) {
    // A temporary setting is answered without asking the catalogue; set_option checked the name
    // when it was stored.
    auto it = conn.temporary_options.find(lower(name));
    if (it != conn.temporary_options.end()) {
        *value = it->second;
        return Outcome();
    }
    std::string spelled;
    if (!option_exists(conn, name, &spelled)) return invalid_option(name);
    // The user's own setting, else PUBLIC's.
    sqlite3_stmt* stmt = nullptr;
    // The comparison in ORDER BY is 0 for the user's own row and 1 for PUBLIC's, so the own
    // setting comes first, and only the first row is read.
    const char* sql =
        "SELECT setting FROM SYS.SYSOPTIONS WHERE \"option\" = ?1 AND user_name IN (?2, 'PUBLIC') "
        "ORDER BY user_name = 'PUBLIC'";
    int rc = sqlite3_prepare_v2(conn.db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return engine_outcome(conn.db, rc);
    sqlite3_bind_text(stmt, 1, spelled.data(), static_cast<int>(spelled.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, conn.user.data(), static_cast<int>(conn.user.size()), SQLITE_TRANSIENT);
    Outcome out;
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW)
        *value = Value::from_column(stmt, 0).as_text();
    else if (rc == SQLITE_DONE)
        out = invalid_option(name);
    else
        out = engine_outcome(conn.db, rc);
    sqlite3_finalize(stmt);
    return out;
}

std::string client_charset(Connection& conn) {
    return connection_property(conn, "charset").as_text();
}

void send_message(Connection& conn, unsigned char type, int32_t code, const std::string& text) {
    Area* area = conn.area;
    // Without a callback in the area the message is dropped; nothing is queued for later.
    if (!area || !area->message_callback) return;
    // The callback takes the length as an unsigned short, so it is capped: a text of 65536 bytes
    // would otherwise be announced as 0.
    size_t n = text.size() > 65535 ? 65535 : text.size();
    area->message_callback(area->ca, type, code, static_cast<unsigned short>(n), text.c_str());
}

Outcome engine_statement(Connection& conn, const std::string& text, std::string* sql,
                         std::string* assign_to) {
    // assign_to tells the caller what to do with the result: empty for an ordinary statement,
    // "NAME" when the value goes to assign_variable, "+NAME" when it is a piece for
    // append_variable.
    assign_to->clear();
    std::shared_ptr<const sql::Tree> tree = sql::parse_cached(text);
    if (!tree->root) {
        Outcome o;
        o.sqlcode = SQLE_SYNTAX_ERROR;
        o.text = tree->error;
        o.error_offset = tree->error_offset;
        return o;
    }
    const sql::Node& root = *tree->root;
    if (root.kind == sql::Kind::SetVariable) {
        // SET name = expression, for a connection variable.
        std::string name = upper(root.value);
        if (!conn.variables.count(name)) return variable_error(SQLE_VARIABLE_NOT_FOUND, root.value);
        *assign_to = name;
        // SET v = v || :piece appends in place: a long value sent in pieces costs its length once.
        const sql::Node& e = *root.kids[0];
        // This holds only for exactly two operands, the target itself without a qualifier and then
        // a host value. "SET v = v || :piece" gives the statement "SELECT :piece" and assign_to
        // "+V". Other forms, such as v || 'x', are printed in full below and read the old value
        // through kx_variable.
        if (e.kind == sql::Kind::Concat && e.kids.size() == 2 && e.kids[0]->kind == sql::Kind::Name &&
            e.kids[0]->kids.empty() && upper(e.kids[0]->value) == name &&
            e.kids[1]->kind == sql::Kind::HostValue) {
            *sql = "SELECT " + (e.kids[1]->value == ":?" ? std::string("?") : e.kids[1]->value);
            *assign_to = "+" + name;
            return Outcome();
        }
    }
    // While printing, a name that belongs to a connection variable becomes kx_variable('NAME'),
    // and false leaves other names as they are. A variable therefore takes the place of a column
    // with the same name.
    sql::PrintContext context;
    if (!conn.variables.empty())
        context.name_term = [&conn](const std::string& name, std::string* term) {
            std::string key = upper(name);
            if (!conn.variables.count(key)) return false;
            *term = "kx_variable(" + sql::text_literal(key) + ")";
            return true;
        };
    // Without variables the printed text depends on the tree alone and print_once is enough. With
    // them it depends on which variables this connection has, so it is printed with the context.
    sql::PrintError error;
    const bool printed =
        conn.variables.empty() ? sql::print_once(*tree, sql, &error) : sql::print(root, context, sql, &error);
    if (!printed) {
        Outcome o;
        o.sqlcode = SQLE_NOT_SUPPORTED;
        o.text = error.text;
        o.error_offset = error.offset;
        return o;
    }
    return Outcome();
}

// name is the key as the map holds it, upper-cased and without the "+" of engine_statement.
Outcome append_variable(Connection& conn, const std::string& name, const Value& piece) {
    auto it = conn.variables.find(name);
    if (it == conn.variables.end()) return variable_error(SQLE_VARIABLE_NOT_FOUND, name);
    // A reference, so the appends below change the stored value itself and its buffer grows in
    // place.
    Value& v = it->second.value;
    const bool bytes_kind = it->second.kind == Value::Text || it->second.kind == Value::Blob;
    if (!bytes_kind || v.kind == Value::Null) {
        // Null || piece is the piece, as the dialect's concatenation has it.
        if (piece.kind == Value::Null) return Outcome();
        return assign_variable(conn, name, piece);
    }
    // A null piece counts as empty, as in concat_function, and leaves the value unchanged. A
    // number is added in its text form: 'ab' with the integer 7 becomes 'ab7'.
    if (piece.kind == Value::Null) return Outcome();
    if (piece.kind == Value::Text || piece.kind == Value::Blob)
        v.bytes.append(piece.bytes);
    else
        v.bytes.append(piece.as_text());
    return Outcome();
}

Value::Kind kind_of_type(const std::string& type) {
    // The type's name is read by describe_decl, so variables and columns understand the same
    // declarations. "numeric(10,2)" gives Real, "uniqueidentifier" gives Blob, and dates and times
    // fall to Text.
    switch (describe_decl(type.c_str(), true).type) {
        case ESQL_TYPE_BINARY:
        case ESQL_TYPE_LONGBINARY:
            return Value::Blob;
        case ESQL_TYPE_INT:
        case ESQL_TYPE_SMALLINT:
        case ESQL_TYPE_TINYINT:
        case ESQL_TYPE_BIGINT:
        case ESQL_TYPE_UNSINT:
        case ESQL_TYPE_UNSSMALLINT:
        case ESQL_TYPE_UNSBIGINT:
        case ESQL_TYPE_BIT:
            return Value::Integer;
        case ESQL_TYPE_DOUBLE:
        case ESQL_TYPE_FLOAT:
        case ESQL_TYPE_DECIMAL:
            return Value::Real;
        default:
            return Value::Text;
    }
}

Outcome convert_value(Value::Kind kind, const std::string& name, Value* v) {
    // Null fits a variable of any kind, and a variable of kind Null takes any value unchanged.
    if (v->kind == Value::Null || kind == Value::Null || v->kind == kind) return Outcome();
    switch (kind) {
        case Value::Text:
        case Value::Blob:
            // The bytes are made before the kind is changed, because as_text goes by the kind the
            // value still has; the other way round a number would be lost.
            v->bytes = v->as_text();
            v->kind = kind;
            return Outcome();
        default:
            // Numbers keep what the engine computed; a text that is no number cannot be kept.
            if (v->kind == Value::Text || v->kind == Value::Blob) {
                Outcome o;
                o.sqlcode = SQLE_CONVERSION_ERROR;
                o.text = "Cannot convert the value for variable " + name;
                return o;
            }
            // Integer and Real are not turned into each other: 2.5 given to an integer variable
            // stays the Real 2.5.
            return Outcome();
    }
}

Outcome assign_variable(Connection& conn, const std::string& name, const Value& value) {
    auto it = conn.variables.find(name);
    if (it == conn.variables.end()) return variable_error(SQLE_VARIABLE_NOT_FOUND, name);
    // The conversion works on a copy, so a value that cannot be converted leaves the variable with
    // its old one.
    Value v = value;
    Outcome o = convert_value(it->second.kind, name, &v);
    if (o.sqlcode == 0) it->second.value = std::move(v);
    return o;
}

bool variable_value(Connection& conn, const std::string& name, Value* value) {
    // Unlike assign_variable, this folds the name itself, because it also serves kx_variable,
    // which a statement may call with a name in any case.
    auto it = conn.variables.find(upper(name));
    if (it == conn.variables.end()) return false;
    *value = it->second.value;
    return true;
}

void describe_output(Statement& st, sqlda* d, unsigned int options) {
    int n = st.stmt ? sqlite3_column_count(st.stmt) : 0;
    // sqld gives the full number of columns even when the area has fewer places. Only sqln of them
    // are filled, and a host that sees sqld above sqln can allocate more and describe again.
    d->sqld = static_cast<int16_t>(n > 32767 ? 32767 : n);
    sqlite3* db = st.stmt ? sqlite3_db_handle(st.stmt) : nullptr;
    for (int i = 0; i < n && i < d->sqln; ++i) {
        a_sqlvar& v = d->sqlvar[i];
        // Null for an expression, which describe_decl answers with a general text type.
        const char* decl = sqlite3_column_decltype(st.stmt, i);
        Described t = describe_decl(decl, (options & DB_DESCRIBE_LONG) != 0);
        bool nullable = !column_not_null(db, st.stmt, i);
        // The lowest bit of sqltype marks a column that may be null; the remaining bits are the
        // host type.
        v.sqltype = static_cast<int16_t>(t.type | (nullable ? 1 : 0));
        v.sqllen = static_cast<int16_t>(t.len);
        // Describing provides no buffers: the pointers are cleared and the host sets its own
        // before fetching.
        v.sqldata = nullptr;
        v.sqlind = nullptr;
        // With this option sqlname carries the declared type in place of the column's name.
        if (options & DB_DESCRIBE_USER_TYPES)
            set_name(v, decl ? decl : "");
        else
            set_name(v, sqlite3_column_name(st.stmt, i));
    }
}

void describe_input(Statement& st, sqlda* d) {
    int n = st.stmt ? sqlite3_bind_parameter_count(st.stmt) : 0;
    // As in describe_output, the full count is given even when not all of it fits the area.
    d->sqld = static_cast<int16_t>(n > 32767 ? 32767 : n);
    for (int i = 0; i < n && i < d->sqln; ++i) {
        a_sqlvar& v = d->sqlvar[i];
        // The engine does not type its host values: text serves for every one.
        v.sqltype = ESQL_TYPE_VARCHAR | 1;
        v.sqllen = 32767;
        v.sqldata = nullptr;
        v.sqlind = nullptr;
        // Parameters count from 1. The engine returns the name with its leading mark, which is
        // skipped: ":id" gives "id". A bare "?" has no name and gives an empty one.
        const char* name = sqlite3_bind_parameter_name(st.stmt, i + 1);
        set_name(v, name ? name + 1 : "");
    }
}

}  // namespace esqlrt

// ---- Utility servers ----------------------------------------------------------------------------

namespace esqlrt {

namespace {

// Guards the map below, which the connections of the whole process share. Hold it for each access.
std::mutex g_utility_lock;
// Engine name (upper-cased) -> the utility password its start line gave.
std::map<std::string, std::string>& utility_servers() {
    // A static inside the function is built at its first use, so the map is ready whatever order
    // the program's other static objects are built in.
    static std::map<std::string, std::string> servers;
    return servers;
}

// Blanks separate and quotes mean nothing, so an argument cannot contain a blank. Runs of blanks
// give no empty arguments.
std::vector<std::string> split_blanks(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!cur.empty()) out.push_back(std::move(cur));
            // After the move the string's content is unspecified; clearing it makes it a proper
            // empty start for the next word.
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// The server's arguments with every @file replaced by the arguments the file holds.
bool expand_arguments(const std::string& line, std::vector<std::string>* out, std::string* error) {
    for (std::string& a : split_blanks(line)) {
        // A lone "@" is kept as an ordinary argument. Words read from a file are not expanded
        // again, so a file cannot name a further one or itself.
        if (a.size() > 1 && a[0] == '@') {
            // The "e" closes the file in programs the process may start while it is being read.
            FILE* f = fopen(a.c_str() + 1, "re");
            if (!f) {
                *error = "cannot read the argument file " + a.substr(1);
                return false;
            }
            std::string text;
            char buf[512];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
            fclose(f);
            for (std::string& b : split_blanks(text)) out->push_back(std::move(b));
            // The file may hold the password, so its text is wiped once it has been split;
            // explicit_bzero is not removed by the compiler as a memset could be.
            explicit_bzero(text.data(), text.size());
        } else {
            out->push_back(std::move(a));
        }
    }
    return true;
}

}  // namespace

// Whole words are compared without regard to case, so a switch that is only the beginning of a
// longer word is not found.
bool has_switch(const std::string& switches, const char* which) {
    for (const std::string& s : split_blanks(switches))
        if (iequals(s, which)) return true;
    return false;
}

// A start line brings the password and records it under the engine's name; a connection without
// one must name an engine recorded earlier in this process. On success *db is the caller's to
// close, and on failure it is null.
Outcome open_utility_database(const ConnectParms& parms, sqlite3** db) {
    *db = nullptr;
    Outcome out;
    // The key is upper-cased, so the engine is found again however the host spells it. The default
    // name is the one server_property reports.
    const std::string engine = upper(parms.server.empty() ? "kxsrv" : parms.server);
    std::string password;
    if (!parms.start.empty()) {
        std::vector<std::string> args;
        std::string error;
        if (!expand_arguments(parms.start, &args, &error)) {
            out.sqlcode = SQLE_ERROR;
            out.text = error;
            return out;
        }
        // The bound leaves a word after "-su" to read; a "-su" at the very end is passed over and
        // leads to the missing password error. When it is given more than once, the last one
        // counts.
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "-su") password = args[i + 1];
        // The password has been copied out by now, so the arguments that held it are wiped before
        // any of the returns below.
        for (std::string& a : args) explicit_bzero(a.data(), a.size());
        if (password.empty()) {
            out.sqlcode = SQLE_ERROR;
            out.text = "the utility database needs a password (-su)";
            return out;
        }
        std::lock_guard<std::mutex> guard(g_utility_lock);
        utility_servers()[engine] = password;
    } else {
        std::lock_guard<std::mutex> guard(g_utility_lock);
        auto it = utility_servers().find(engine);
        if (it == utility_servers().end()) {
            out.sqlcode = -100;
            out.text = "database server not found";
            return out;
        }
        password = it->second;
    }
    // The user name is compared without regard to case, the password exactly. The answer is kept
    // in ok so that the local copy can be wiped before either outcome returns.
    const bool ok = iequals(parms.user, "DBA") && parms.password == password;
    explicit_bzero(password.data(), password.size());
    if (!ok) {
        out.sqlcode = SQLE_INVALID_LOGON;
        out.text = "invalid user ID or password";
        return out;
    }
    // The utility database is an empty one in memory that goes away when it is closed. NOMUTEX
    // leaves out the engine's lock on the connection, so two threads must not use it at the same
    // time.
    int rc = sqlite3_open_v2(":memory:", db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // The engine usually gives a handle even when opening fails. The error is read from it
        // first, then it is closed, and the caller gets null.
        out = engine_outcome(*db, rc);
        sqlite3_close_v2(*db);
        *db = nullptr;
    }
    return out;
}

}  // namespace esqlrt
