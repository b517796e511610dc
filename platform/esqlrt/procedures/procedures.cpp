#include "platform/esqlrt/procedures/procedures.h"

#include <string.h>

#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/sql/sql_text.h"

namespace esqlrt {
namespace {

Outcome failure(int32_t code, std::string text) {
    Outcome o;
    o.sqlcode = code;
    o.text = std::move(text);
    return o;
}

bool is_word(const std::vector<Token>& t, size_t i, const char* w) {
    return i < t.size() && t[i].kind == TokenKind::Word && iequals(t[i].text, w);
}

// The first word, upper-cased, without reading the whole text: every prepare asks the rules below.
std::string leading_word(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i + 1 < text.size() && (text[i] == '-' || text[i] == '/')) return first_keyword(text);
    std::string out;
    for (; i < text.size() && ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z')); ++i)
        out.push_back(ascii_upper(text[i]));
    return out;
}

bool is_name(const std::vector<Token>& t, size_t i) {
    return i < t.size() && (t[i].kind == TokenKind::Word || t[i].kind == TokenKind::QuotedName);
}

// [owner.]name at token i; advances i.
bool read_name(const std::vector<Token>& t, size_t* i, std::string* owner, std::string* name) {
    if (!is_name(t, *i)) return false;
    *name = token_value(t[(*i)++]);
    owner->clear();
    if (*i < t.size() && t[*i].text == ".") {
        if (!is_name(t, *i + 1)) return false;
        *owner = *name;
        *name = token_value(t[*i + 1]);
        *i += 2;
    }
    return !name->empty() && name->size() <= 128 && owner->size() <= 128;
}

// The text from token a to token b (inclusive).
std::string_view span(std::string_view text, const std::vector<Token>& t, size_t a, size_t b) {
    size_t from = static_cast<size_t>(t[a].text.data() - text.data());
    size_t to = static_cast<size_t>(t[b].text.data() - text.data()) + t[b].text.size();
    return text.substr(from, to - from);
}

// Token ranges [first, last] of the comma-separated items between tokens a and b (exclusive).
std::vector<std::pair<size_t, size_t>> items(const std::vector<Token>& t, size_t a, size_t b) {
    std::vector<std::pair<size_t, size_t>> out;
    int depth = 0;
    size_t start = a;
    for (size_t i = a; i < b; ++i) {
        if (t[i].text == "(") ++depth;
        if (t[i].text == ")") --depth;
        if (t[i].text == "," && depth == 0) {
            out.push_back({start, i});
            start = i + 1;
        }
    }
    if (b > a) out.push_back({start, b});
    for (auto& r : out) r.second = r.second == 0 ? 0 : r.second - 1;  // last token, inclusive
    return out;
}

// Statements a body may hold: the plain ones. Control flow, local declarations and result sets
// are not run by this server.
bool runs_in_body(std::string_view statement) {
    static const char* const kWords[] = {"INSERT", "UPDATE",  "DELETE",  "SET",       "CALL",
                                         "EXEC",   "EXECUTE", "MESSAGE", "RAISERROR", "CREATE",
                                         "DROP",   "ALTER",   "COMMIT",  "ROLLBACK"};
    std::string kw = first_keyword(statement);
    for (const char* w : kWords)
        if (kw == w) return true;
    return false;
}

const char kParamPrefix[] = ":kxp";

// A parameter as a value of its own: every bare name of a parameter becomes a host-value marker
// that run_text binds. Names qualified by or qualifying another, and names of calls, stay.
std::string bind_parameter_names(std::string_view text, const std::vector<std::string>& params, bool* used) {
    std::vector<Token> t = tokenize(text);
    std::string out;
    size_t copied = 0;
    *used = false;
    for (size_t i = 0; i < t.size(); ++i) {
        if (!is_name(t, i)) continue;
        if (i > 0 && t[i - 1].text == ".") continue;
        if (i + 1 < t.size() && (t[i + 1].text == "." || t[i + 1].text == "(")) continue;
        std::string name = token_value(t[i]);
        size_t k = 0;
        while (k < params.size() && !iequals(params[k], name)) ++k;
        if (k == params.size()) continue;
        size_t at = static_cast<size_t>(t[i].text.data() - text.data());
        out.append(text.substr(copied, at - copied));
        out += kParamPrefix + std::to_string(k + 1);
        copied = at + t[i].text.size();
        *used = true;
    }
    out.append(text.substr(copied));
    return out;
}

Outcome exec_plain(sqlite3* db, const char* sql) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? Outcome() : engine_outcome(db, rc);
}

// Runs one statement on the server, as a prepared statement would run, with parameter values for
// the ":kxpN" markers; rows of a query are read and dropped. *value receives the first column of
// the first row when asked for.
Outcome run_text(Connection& conn, const std::string& text_in, const std::vector<Value>* params,
                 Value* value = nullptr) {
    std::string run = text_in;
    std::string rewritten;
    if (rewrite_statement(run, &rewritten)) run = rewritten;
    std::vector<std::string> args;
    if (an_action action = find_action(run, &args)) {
        if (params && run.find(kParamPrefix) != std::string::npos)
            return failure(SQLE_NOT_SUPPORTED, "Procedure parameters cannot be used in: " + text_in);
        return action(conn, args);
    }
    std::string kw = first_keyword(run);
    // A procedure's COMMIT with nothing to commit is no error.
    if ((kw == "COMMIT" || kw == "ROLLBACK") && sqlite3_get_autocommit(conn.db)) return Outcome();
    std::string sql, assign_to;
    Outcome o = engine_statement(conn, run, &sql, &assign_to);
    if (o.sqlcode) return o;
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    Outcome prepared = prepare_checked(conn, sql, 0, &stmt, &tail);
    if (prepared.sqlcode) return prepared;
    if (!stmt) return Outcome();
    std::vector<Token> rest = tokenize(tail ? tail : "");
    if (!rest.empty() && !(rest.size() == 1 && rest[0].text == ";")) {
        sqlite3_finalize(stmt);
        return failure(SQLE_SYNTAX_ERROR, "text after the end of the statement");
    }
    for (int i = 1; i <= sqlite3_bind_parameter_count(stmt); ++i) {
        const char* name = sqlite3_bind_parameter_name(stmt, i);
        size_t n = 0;
        if (name && params && strncmp(name, kParamPrefix, sizeof kParamPrefix - 1) == 0)
            for (const char* d = name + sizeof kParamPrefix - 1;
                 *d >= '0' && *d <= '9' && n <= params->size(); ++d)
                n = n * 10 + static_cast<size_t>(*d - '0');
        if (n == 0 || n > params->size()) {
            sqlite3_finalize(stmt);
            return failure(SQLE_NOT_SUPPORTED, "Host values cannot be used in: " + text_in);
        }
        bind_value(stmt, i, (*params)[n - 1]);
    }
    // Transactions as for any statement: definitions commit around themselves, writes open one.
    bool ddl = kw == "CREATE" || kw == "DROP" || kw == "ALTER";
    Outcome out;
    if (ddl && !sqlite3_get_autocommit(conn.db))
        out = exec_plain(conn.db, "COMMIT");
    else if (!ddl && !sqlite3_stmt_readonly(stmt) && sqlite3_get_autocommit(conn.db) && kw != "COMMIT" &&
             kw != "ROLLBACK")
        out = exec_plain(conn.db, "BEGIN IMMEDIATE");
    bool first = true;
    int rc = SQLITE_DONE;
    while (out.sqlcode == 0 && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (first && !assign_to.empty()) {
            Value v = Value::from_column(stmt, 0);
            out = assign_to[0] == '+' ? append_variable(conn, assign_to.substr(1), v)
                                      : assign_variable(conn, assign_to, v);
        }
        if (first && value) *value = Value::from_column(stmt, 0);
        first = false;
    }
    if (out.sqlcode == 0 && rc != SQLITE_DONE) out = engine_outcome(conn.db, rc);
    sqlite3_finalize(stmt);
    if (out.sqlcode == 0 && ddl && !sqlite3_get_autocommit(conn.db)) out = exec_plain(conn.db, "COMMIT");
    return out;
}

// Procedures call procedures; a definition that calls itself ends here, not in the stack.
thread_local int g_call_depth = 0;
const int kMaxCallDepth = 16;

// The spelling of a user the catalogue knows; false when it knows none of that name.
bool known_user(sqlite3* db, const std::string& name, std::string* spelled) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT user_name FROM SYS.SYSUSER WHERE user_name = ?1 COLLATE NOCASE", -1,
                           &stmt, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    bool found = sqlite3_step(stmt) == SQLITE_ROW;
    if (found) *spelled = Value::from_column(stmt, 0).as_text();
    sqlite3_finalize(stmt);
    return found;
}

const char kProcedureTable[] =
    "CREATE TABLE IF NOT EXISTS SYS.SYSPROCEDURE (proc_id INTEGER PRIMARY KEY,"
    " creator VARCHAR(128) NOT NULL COLLATE NOCASE, proc_name VARCHAR(128) NOT NULL COLLATE NOCASE,"
    " proc_defn LONG VARCHAR NOT NULL, UNIQUE (creator, proc_name))";

// Runs a write on the catalogue with text values; earlier work is committed first, as for any
// definition.
Outcome catalogue_write(sqlite3* db, const char* sql, const std::vector<std::string>& values, int* changes) {
    if (!sqlite3_get_autocommit(db)) {
        Outcome c = exec_plain(db, "COMMIT");
        if (c.sqlcode) return c;
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return engine_outcome(db, rc);
    for (size_t i = 0; i < values.size(); ++i)
        sqlite3_bind_text(stmt, static_cast<int>(i + 1), values[i].data(), static_cast<int>(values[i].size()),
                          SQLITE_TRANSIENT);
    rc = sqlite3_step(stmt);
    Outcome out = rc == SQLITE_DONE ? Outcome() : engine_outcome(db, rc);
    sqlite3_finalize(stmt);
    if (changes) *changes = sqlite3_changes(db);
    return out;
}

// The stored definition of owner.name (no owner: the user's own, else dbo's).
bool find_procedure(Connection& conn, const std::string& owner, const std::string& name, std::string* defn,
                    Outcome* error) {
    std::vector<std::string> owners;
    if (!owner.empty())
        owners = {owner};
    else
        owners = {conn.user, "dbo"};
    for (const std::string& who : owners) {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(
            conn.db, "SELECT proc_defn FROM SYS.SYSPROCEDURE WHERE creator = ?1 AND proc_name = ?2", -1,
            &stmt, nullptr);
        if (rc != SQLITE_OK) {
            Outcome o = engine_outcome(conn.db, rc);
            if (o.sqlcode != SQLE_TABLE_NOT_FOUND) {
                *error = o;
                return false;
            }
            break;  // a catalogue without procedures
        }
        sqlite3_bind_text(stmt, 1, who.data(), static_cast<int>(who.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) *defn = Value::from_column(stmt, 0).as_text();
        sqlite3_finalize(stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) {
            *error = engine_outcome(conn.db, rc);
            return false;
        }
    }
    *error = failure(SQLE_PROCEDURE_NOT_FOUND, "Procedure '" + name + "' not found");
    return false;
}

}  // namespace

bool parse_procedure(std::string_view text, ProcedureDefinition* def, Outcome* error) {
    std::vector<Token> t = tokenize(text);
    if (!t.empty() && t.back().text == ";") t.pop_back();
    auto syntax = [&](const std::string& why) {
        *error = failure(SQLE_SYNTAX_ERROR, "Procedure definition: " + why);
        return false;
    };
    size_t i = 0;
    if (!is_word(t, i++, "CREATE")) return syntax("CREATE expected");
    def->or_replace = is_word(t, i, "OR") && is_word(t, i + 1, "REPLACE");
    if (def->or_replace) i += 2;
    if (!is_word(t, i++, "PROCEDURE")) return syntax("PROCEDURE expected");
    if (!read_name(t, &i, &def->owner, &def->name)) return syntax("a name of up to 128 characters expected");
    def->params.clear();
    if (i < t.size() && t[i].text == "(") {
        int depth = 0;
        size_t close = i;
        for (; close < t.size(); ++close) {
            if (t[close].text == "(") ++depth;
            if (t[close].text == ")" && --depth == 0) break;
        }
        if (close == t.size()) return syntax("the parameter list is not closed");
        for (auto [a, b] : items(t, i + 1, close)) {
            if (is_word(t, a, "OUT") || is_word(t, a, "INOUT")) {
                *error =
                    failure(SQLE_NOT_SUPPORTED, "Procedure definition: only IN parameters are supported");
                return false;
            }
            if (is_word(t, a, "IN")) ++a;
            if (a >= b || !is_name(t, a)) return syntax("a parameter needs a name and a type");
            for (size_t k = a + 1; k <= b; ++k)
                if (is_word(t, k, "DEFAULT")) {
                    *error = failure(SQLE_NOT_SUPPORTED,
                                     "Procedure definition: parameter defaults are not supported");
                    return false;
                }
            std::string name = token_value(t[a]);
            for (const std::string& p : def->params)
                if (iequals(p, name)) return syntax("parameter " + name + " is named twice");
            def->params.push_back(name);
        }
        i = close + 1;
    }
    if (!is_word(t, i, "BEGIN")) {
        *error =
            failure(SQLE_NOT_SUPPORTED, "Procedure definition: the body must be one BEGIN ... END block");
        return false;
    }
    if (t.size() < i + 2 || !is_word(t, t.size() - 1, "END")) return syntax("the body must end with END");
    std::string_view body;
    if (t.size() > i + 2) body = span(text, t, i + 1, t.size() - 2);
    std::vector<std::string_view> pieces;
    std::string why;
    if (!split_statements(body, &pieces, &why)) return syntax(why);
    def->statements.clear();
    for (std::string_view s : pieces) {
        if (!runs_in_body(s)) {
            std::string kw = first_keyword(s);
            *error = failure(SQLE_NOT_SUPPORTED, "Procedure body: " + (kw.empty() ? std::string(s) : kw) +
                                                     " is not supported (plain statements only)");
            return false;
        }
        def->statements.emplace_back(s);
    }
    return true;
}

bool match_batch(const std::string& text, std::vector<std::string>* args) {
    if (text.find(';') == std::string::npos) return false;
    std::vector<std::string_view> pieces;
    std::string why;
    if (!split_statements(text, &pieces, &why) || pieces.size() < 2) return false;
    // Rows of a query would have nowhere to go.
    for (std::string_view p : pieces) {
        std::string kw = first_keyword(p);
        if (kw == "SELECT" || kw == "WITH" || kw == "VALUES" || kw == "PRAGMA") return false;
    }
    args->assign(pieces.begin(), pieces.end());
    return true;
}

Outcome run_batch(Connection& conn, const std::vector<std::string>& args) {
    Outcome last;
    for (const std::string& statement : args) {
        Outcome o = run_text(conn, statement, nullptr);
        if (o.sqlcode < 0) return o;
        if (o.sqlcode > 0) last = o;
    }
    return last;
}

bool match_create_procedure(const std::string& text, std::vector<std::string>* args) {
    if (leading_word(text) != "CREATE") return false;
    std::vector<Token> t = tokenize(text);
    size_t i = is_word(t, 1, "OR") && is_word(t, 2, "REPLACE") ? 3 : 1;
    if (!is_word(t, 0, "CREATE") || !is_word(t, i, "PROCEDURE")) return false;
    *args = {text};
    return true;
}

Outcome create_procedure(Connection& conn, const std::vector<std::string>& args) {
    ProcedureDefinition def;
    Outcome error;
    if (!parse_procedure(args[0], &def, &error)) return error;
    std::string owner;
    const std::string& wanted = def.owner.empty() ? conn.user : def.owner;
    if (!known_user(conn.db, wanted, &owner)) return failure(SQLE_ERROR, "User '" + wanted + "' not found");
    Outcome o = catalogue_write(conn.db, kProcedureTable, {}, nullptr);
    if (o.sqlcode) return o;
    std::string text = args[0];
    while (!text.empty() && (text.back() == ';' || text.back() == ' ' || text.back() == '\n' ||
                             text.back() == '\r' || text.back() == '\t'))
        text.pop_back();
    const char* sql =
        def.or_replace ? "INSERT INTO SYS.SYSPROCEDURE (creator, proc_name, proc_defn) VALUES (?1, ?2, ?3)"
                         " ON CONFLICT (creator, proc_name) DO UPDATE SET proc_defn = excluded.proc_defn"
                       : "INSERT INTO SYS.SYSPROCEDURE (creator, proc_name, proc_defn) VALUES (?1, ?2, ?3)";
    o = catalogue_write(conn.db, sql, {owner, def.name, text}, nullptr);
    if (o.sqlcode == SQLE_INDEX_NOT_UNIQUE)
        return failure(SQLE_ERROR, "Procedure '" + def.name + "' already exists");
    return o;
}

bool match_drop_procedure(const std::string& text, std::vector<std::string>* args) {
    if (leading_word(text) != "DROP") return false;
    std::vector<Token> t = tokenize(text);
    if (!t.empty() && t.back().text == ";") t.pop_back();
    if (!is_word(t, 0, "DROP") || !is_word(t, 1, "PROCEDURE")) return false;
    size_t i = 2;
    bool if_exists = is_word(t, 2, "IF") && is_word(t, 3, "EXISTS");
    if (if_exists) i = 4;
    std::string owner, name;
    if (!read_name(t, &i, &owner, &name) || i != t.size()) return false;
    *args = {if_exists ? "1" : "0", owner, name};
    return true;
}

Outcome drop_procedure(Connection& conn, const std::vector<std::string>& args) {
    std::string owner = args[1].empty() ? conn.user : args[1];
    int changes = 0;
    Outcome o = catalogue_write(conn.db, "DELETE FROM SYS.SYSPROCEDURE WHERE creator = ?1 AND proc_name = ?2",
                                {owner, args[2]}, &changes);
    if (o.sqlcode == SQLE_TABLE_NOT_FOUND) o = Outcome();
    if (o.sqlcode) return o;
    if (changes == 0 && args[0] != "1")
        return failure(SQLE_PROCEDURE_NOT_FOUND, "Procedure '" + args[2] + "' not found");
    return Outcome();
}

bool match_call(const std::string& text, std::vector<std::string>* args) {
    std::string first = leading_word(text);
    if (first != "CALL" && first != "EXEC" && first != "EXECUTE") return false;
    std::vector<Token> t = tokenize(text);
    bool call = is_word(t, 0, "CALL");
    bool exec =
        (is_word(t, 0, "EXEC") || is_word(t, 0, "EXECUTE")) && is_name(t, 1) && !is_word(t, 1, "IMMEDIATE");
    if (!call && !exec) return false;
    *args = {text};
    return true;
}

Outcome call_procedure(Connection& conn, const std::vector<std::string>& args) {
    const std::string& text = args[0];
    std::vector<Token> t = tokenize(text);
    if (!t.empty() && t.back().text == ";") t.pop_back();
    bool call = is_word(t, 0, "CALL");
    size_t i = 1;
    std::string owner, name;
    if (!read_name(t, &i, &owner, &name)) return failure(SQLE_SYNTAX_ERROR, "A procedure name is expected");
    // The arguments: CALL takes them in parentheses, EXECUTE without.
    size_t a = i, b = t.size();
    if (call && i < t.size()) {
        if (t[i].text != "(" || t.back().text != ")" || t.size() < i + 2)
            return failure(SQLE_SYNTAX_ERROR, "The arguments of CALL go in parentheses");
        a = i + 1;
        b = t.size() - 1;
    }
    for (size_t k = a; k < b; ++k)
        if (t[k].kind == TokenKind::HostValue)
            return failure(SQLE_NOT_SUPPORTED, "Host values cannot be passed to a procedure here");
    std::vector<std::pair<size_t, size_t>> ranges = items(t, a, b);
    for (auto [x, y] : ranges)
        if (y > x && t[x + 1].text == "=")
            return failure(SQLE_NOT_SUPPORTED, "Arguments by name are not supported");

    std::string defn;
    Outcome error;
    if (!find_procedure(conn, owner, name, &defn, &error)) return error;
    ProcedureDefinition def;
    if (!parse_procedure(defn, &def, &error)) return error;
    if (ranges.size() != def.params.size())
        return failure(SQLE_ERROR, "Wrong number of arguments for procedure '" + def.name + "'");
    if (g_call_depth >= kMaxCallDepth) return failure(SQLE_ERROR, "Procedure calls are nested too deeply");

    std::vector<Value> values;
    for (auto [x, y] : ranges) {
        if (y < x) return failure(SQLE_SYNTAX_ERROR, "An argument is empty");
        Value v;
        Outcome o = run_text(conn, "SELECT (" + std::string(span(text, t, x, y)) + ")", nullptr, &v);
        if (o.sqlcode < 0) return o;
        values.push_back(std::move(v));
    }
    struct Depth {
        Depth() { ++g_call_depth; }
        ~Depth() { --g_call_depth; }
    } depth;
    Outcome last;
    for (const std::string& statement : def.statements) {
        bool used = false;
        std::string bound = bind_parameter_names(statement, def.params, &used);
        Outcome o = run_text(conn, bound, &values);
        if (o.sqlcode < 0) return o;
        if (o.sqlcode > 0) last = o;
    }
    return last;
}

bool match_raiserror(const std::string& text, std::vector<std::string>* args) {
    if (leading_word(text) != "RAISERROR") return false;
    std::vector<Token> t = tokenize(text);
    if (!t.empty() && t.back().text == ";") t.pop_back();
    if (!is_word(t, 0, "RAISERROR")) return false;
    size_t i = 1, end = t.size();
    if (i < end && t[i].text == "(" && t.back().text == ")") {
        ++i;
        --end;
    }
    if (i >= end || t[i].kind != TokenKind::Number) return false;
    std::string number(t[i++].text);
    std::string message;
    if (i < end && t[i].text == ",") ++i;
    if (i < end) {
        if (t[i].kind != TokenKind::String) return false;
        message = token_value(t[i++]);
    }
    if (i != end) return false;
    *args = {number, message};
    return true;
}

Outcome raiserror_statement(Connection&, const std::vector<std::string>& args) {
    return failure(SQLE_RAISERROR, args[1].empty() ? "RAISERROR " + args[0] : args[1]);
}

bool match_hook_probe(const std::string& text, std::vector<std::string>* args) {
    if (leading_word(text) != "INSERT" || text.size() < 12) return false;
    bool named = false;  // the probe's table, before reading the text whole
    for (size_t i = 0; !named && i + 12 <= text.size(); ++i)
        named = iequals(std::string_view(text).substr(i, 12), "tmpSyncHooks");
    if (!named) return false;
    static const char kProbe[] =
        "INSERT INTO tmpSyncHooks SELECT su.user_name, su.user_type, sp.proc_name FROM SYS.SYSPROCEDURE sp "
        "JOIN SYS.SYSUSER su ON sp.creator = su.user_id WHERE lcase( sp.proc_name ) LIKE {}";
    std::vector<Token> t = tokenize(text);
    std::string shape = text;
    if (!t.empty() && t.back().text == ";")
        shape = text.substr(0, static_cast<size_t>(t.back().text.data() - text.data()));
    return match_template(kProbe, shape, args) && args->size() == 1;
}

Outcome hook_probe(Connection& conn, const std::vector<std::string>& args) {
    // Every user of the catalogue is an ordinary one (type 12); creators are user names. A
    // catalogue without procedures has no hooks.
    const char* sql =
        "INSERT INTO tmpSyncHooks SELECT su.user_name, 12, sp.proc_name FROM SYS.SYSPROCEDURE sp "
        "JOIN SYS.SYSUSER su ON sp.creator = su.user_name COLLATE NOCASE WHERE lower(sp.proc_name) LIKE ?1";
    if (sqlite3_table_column_metadata(conn.db, "SYS", "SYSPROCEDURE", "proc_name", nullptr, nullptr, nullptr,
                                      nullptr, nullptr) != SQLITE_OK)
        sql = "SELECT 1 FROM tmpSyncHooks WHERE ?1 IS NULL";  // the temporary table must still exist
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn.db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return engine_outcome(conn.db, rc);
    sqlite3_bind_text(stmt, 1, args[0].data(), static_cast<int>(args[0].size()), SQLITE_TRANSIENT);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    Outcome out = rc == SQLITE_DONE ? Outcome() : engine_outcome(conn.db, rc);
    sqlite3_finalize(stmt);
    return out;
}

namespace {

void has_role_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL)
        return sqlite3_result_int(ctx, 0);
    sqlite3* db = sqlite3_context_db_handle(ctx);
    sqlite3_stmt* stmt = nullptr;
    // Roles held by roles count; a cycle of grants ends because UNION keeps each role once.
    int rc = sqlite3_prepare_v2(
        db,
        "WITH RECURSIVE held(name) AS (SELECT role_name FROM SYS.SYSROLEGRANT WHERE grantee = ?1 AND "
        "grant_type <> 'ADMIN ONLY' UNION SELECT g.role_name FROM SYS.SYSROLEGRANT g JOIN held ON g.grantee "
        "= "
        "held.name WHERE g.grant_type <> 'ADMIN ONLY') SELECT 1 FROM held WHERE name = ?2 COLLATE NOCASE",
        -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return sqlite3_result_int(ctx, 0);  // a catalogue without role grants
    sqlite3_bind_value(stmt, 1, argv[0]);
    sqlite3_bind_value(stmt, 2, argv[1]);
    rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc == SQLITE_ROW) return sqlite3_result_int(ctx, 1);
    if (rc == SQLITE_DONE) return sqlite3_result_int(ctx, 0);
    sqlite3_result_error(ctx, sqlite3_errmsg(db), -1);
}

}  // namespace

int register_procedure_functions(sqlite3* db) {
    return sqlite3_create_function(db, "kx_has_role", 2, SQLITE_UTF8, nullptr, has_role_function, nullptr,
                                   nullptr);
}

}  // namespace esqlrt
