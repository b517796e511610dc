// The server's own statements, answered in C++ by their node, and the SQL the engine runs for every
// other statement, printed from its tree; connection variables and server messages.
#include <errno.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/catalogue/owners.h"
#include "platform/esqlrt/catalogue/users.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/log/log_writer.h"
#include "platform/esqlrt/procedures/language.h"
#include "platform/esqlrt/procedures/row_sources.h"
#include "platform/esqlrt/replication/replication.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/sql/parts.h"
#include "platform/esqlrt/sql/printer.h"
#include "platform/esqlrt/sql/tokens.h"
#include "platform/esqlrt/store/dbstore.h"
#include "platform/esqlrt/store/header_copy.h"
#include "platform/esqlrt/unload/data_files.h"

namespace esqlrt {
namespace {

// MESSAGE text [TYPE kind] TO CLIENT
Outcome message_statement(Connection& conn, const std::vector<std::string>& args) {
    unsigned char type = MESSAGE_TYPE_INFO;
    if (args.size() > 1) {
        if (iequals(args[1], "WARNING")) type = MESSAGE_TYPE_WARNING;
        if (iequals(args[1], "ACTION")) type = MESSAGE_TYPE_ACTION;
        if (iequals(args[1], "STATUS")) type = MESSAGE_TYPE_STATUS;
    }
    send_message(conn, type, 0, args[0]);
    return Outcome();
}

Outcome variable_error(int32_t code, const std::string& name) {
    Outcome o;
    o.sqlcode = code;
    o.text =
        std::string(code == SQLE_VARIABLE_EXISTS ? "Variable already exists: " : "Variable not found: ") +
        name;
    return o;
}

Outcome create_variable(Connection& conn, const std::vector<std::string>& args) {
    std::string name = upper(args[0]);
    if (conn.variables.count(name)) return variable_error(SQLE_VARIABLE_EXISTS, args[0]);
    Variable v;
    v.kind = kind_of_type(args[1]);
    conn.variables[name] = std::move(v);
    return Outcome();
}

Outcome drop_variable(Connection& conn, const std::vector<std::string>& args) {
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

// The database's check covers its files: the transaction log's pages and entries too, which the tools
// that read the log (and a restart) depend on. Each problem on a line of its own, as the engine's.
Outcome validate_files(Connection& conn, const std::vector<std::string>& args) {
    Outcome o = validate_statement(conn, args);
    if ((args[0] != "DATABASE" && args[0] != "CHECKSUM") || (o.sqlcode && o.sqlcode != SQLE_DATABASE_CORRUPT))
        return o;
    uint32_t page_size = 0;
    std::string log, mirror;
    errno = 0;
    if (!database_log(conn, &page_size, &log, &mirror)) {
        // Only a read that failed says why: a file of another format names no log to check.
        if (errno) {
            o.sqlcode = SQLE_DATABASE_CORRUPT;
            o.text += (o.text.empty() ? "" : "\n") + std::string("Validation failed: the logs of ") +
                      conn.file + " cannot be checked: " + write_error_text(errno);
        }
        return o;
    }
    for (const std::string& file : {log, mirror}) {
        if (file.empty()) continue;
        const std::string damage = log_damage(conn.db, file, true, log);
        for (size_t at = 0; at < damage.size();) {
            size_t end = damage.find('\n', at);
            if (end == std::string::npos) end = damage.size();
            o.sqlcode = SQLE_DATABASE_CORRUPT;
            o.text += (o.text.empty() ? "" : "\n") + std::string("Validation failed: ") +
                      damage.substr(at, end - at);
            at = end + 1;
        }
    }
    return o;
}

Outcome create_database(Connection& conn, const std::vector<std::string>& args) {
    return create_database_statement(args, conn.file);
}

// The clauses of a statement the grammar keeps as words and values: 'w' and the word, 's' and a
// string, 'n' and a number.
void clause_items(const sql::Node& list, std::vector<std::string>* out) {
    out->reserve(out->size() + list.kids.size());  // a list that grew would leave copies of a key behind
    for (const sql::Node* k : list.kids)
        out->push_back((k->kind == sql::Kind::Name                                ? "w"
                        : sql::LiteralNode(k).type() == sql::LiteralType::Integer ? "n"
                                                                                  : "s") +
                       k->value);
}

}  // namespace

namespace {

// Calls f(token text) for every token of the text that is not white space or a comment, until f
// says no more. What the dialect does not read (the engine's own operators) comes as a token too.
template <class F>
void each_token(std::string_view text, F f) {
    size_t at = 0;
    while (at < text.size()) {
        sql::Tok tok;
        bool skip = false;
        const int code = sql::next_token(text, at, &tok, &skip);
        if (code == 0 && !skip) return;
        const size_t len = tok.len ? tok.len : 1;
        if (!skip && !f(text.substr(tok.pos, len))) return;
        at = tok.pos + len;
    }
}

}  // namespace

bool only_statement_end(std::string_view text) {
    int ends = 0;
    bool other = false;
    each_token(text, [&](std::string_view t) {
        if (t == ";" && ends == 0) {
            ++ends;
            return true;
        }
        other = true;
        return false;
    });
    return !other;
}

int name_mentions(std::string_view text, std::string_view name) {
    int n = 0;
    each_token(text, [&](std::string_view t) {
        if ((t[0] == '"' || t[0] == '[' || t[0] == '`') ? iequals(sql::name_value(t), name)
                                                        : sql::is_word_start(t[0]) && iequals(t, name))
            ++n;
        return true;
    });
    return n;
}

std::string first_word(std::string_view text) {
    std::string word;
    each_token(text, [&](std::string_view t) {
        if (sql::is_word_start(t[0])) word = upper(t);
        return false;
    });
    return word;
}

std::vector<std::string> common_table_names(std::string_view text) {
    std::vector<std::string> names;
    // The last name seen, and where the pattern after it stands: 1 the name, 2 inside its columns,
    // 3 after them, 4 after AS.
    std::string last;
    int state = 0, depth = 0;
    each_token(text, [&](std::string_view t) {
        const bool quoted = t[0] == '"' || t[0] == '[' || t[0] == '`';
        if (state == 2) {
            depth += t == "(" ? 1 : t == ")" ? -1 : 0;
            if (depth == 0) state = 3;
            return true;
        }
        if ((state == 1 || state == 3) && iequals(t, "AS")) {
            state = 4;
            return true;
        }
        if (state == 1 && t == "(") {
            state = 2;
            depth = 1;
            return true;
        }
        if (state == 4 && t == "(") names.push_back(last);
        state = 0;
        if (quoted || sql::is_word_start(t[0])) {
            last = quoted ? sql::name_value(t) : std::string(t);
            state = 1;
        }
        return true;
    });
    return names;
}

// The server's own statements that the grammar reads: their action by the statement's node. Who may
// run them is authorize's (catalogue.h) to say, before the action runs.
an_action own_action(const sql::Node& n, std::vector<std::string>* args) {
    auto flag = [](bool f) { return std::string(f ? "1" : "0"); };
    switch (n.kind) {
        case sql::Kind::SetOption: {
            const sql::SetOptionNode set(n);
            const sql::Node& option = *set.option();
            *args = {flag(set.temporary()), sql::NameNode(option).owner(), option.value, n.value};
            return set_option_statement;
        }
        case sql::Kind::Message: {
            const sql::Node& e = *sql::MessageNode(n).expression();
            if (e.kind != sql::Kind::Literal) return nullptr;
            *args = {e.value};
            if (!n.value.empty()) args->push_back(n.value);
            return message_statement;
        }
        case sql::Kind::CreateVariable:
            *args = {sql::CreateVariableNode(n).name()->value, sql::CreateVariableNode(n).type()->value};
            return create_variable;
        case sql::Kind::DropVariable:
            *args = {sql::DropVariableNode(n).name()->value, flag(sql::DropVariableNode(n).if_exists())};
            return drop_variable;
        case sql::Kind::DropConnection:
            *args = {n.value};
            return drop_connection_statement;
        case sql::Kind::Validate:
            *args = {n.value};
            if (const sql::Node* name = sql::ValidateNode(n).name()) {
                for (const sql::Node* q : name->kids) args->push_back(q->value);
                args->push_back(name->value);
            }
            return validate_files;
        case sql::Kind::Grant: {
            const sql::GrantNode grant(n);
            std::string privileges = grant.privileges()->value;
            for (const sql::Node* p : grant.privileges()->kids)
                privileges += (privileges.empty() ? "" : ",") + p->value;
            const sql::Node& table = *grant.object();
            *args = {grant.revoke()         ? "1"
                     : grant.grant_option() ? "G"
                                            : "0",
                     sql::NameNode(table).qualifier(), table.value, privileges};
            for (const sql::Node* u : grant.users()->kids) args->push_back(u->value);
            return grant.execute() ? grant_execute_statement : grant_statement;
        }
        case sql::Kind::Upgrade:
            args->clear();
            return upgrade_statement;
        case sql::Kind::BackupDatabase:
            args->clear();
            clause_items(*sql::DatabaseNode(n).clauses(), args);
            return backup_statement;
        case sql::Kind::CreateDatabase:
            args->clear();
            args->reserve(1 + sql::DatabaseNode(n).clauses()->kids.size());
            args->push_back("s" + n.value);
            clause_items(*sql::DatabaseNode(n).clauses(), args);
            return create_database;
        case sql::Kind::UnloadTable:
        case sql::Kind::LoadTable:
        case sql::Kind::UnloadSelect:
            return transfer_action(n, args);
        case sql::Kind::GrantConnect: {
            const sql::GrantConnectNode grant(n);
            const sql::Node* password = grant.password();
            *args = {password ? flag(grant.encrypted()) : std::string(),
                     password ? password->value : std::string()};
            for (const sql::Node* u : grant.users()->kids) args->push_back(u->value);
            return grant_connect_statement;
        }
        case sql::Kind::GrantRole:
            *args = {flag(sql::GrantRoleNode(n).revoke()), n.value,
                     std::string(1, static_cast<char>(sql::GrantRoleNode(n).admin()))};
            for (const sql::Node* u : sql::GrantRoleNode(n).users()->kids) args->push_back(u->value);
            return grant_role_statement;
        case sql::Kind::Transaction:
            *args = {std::to_string(sql::TransactionNode(n).end()), n.value};
            return transaction_statement;
        default:
            return nullptr;
    }
}

an_action find_action(const std::string& text, std::vector<std::string>* args) {
    std::shared_ptr<const sql::Tree> tree = sql::parse_cached(text);
    if (!tree->root) return nullptr;
    // The text goes as it is, with no copy on the way: it may hold a password (wiped with the
    // statement's arguments).
    if (is_language_statement(*tree->root)) {
        args->assign(1, text);
        return language_statement;
    }
    if (is_replication_statement(*tree->root)) {
        args->assign(1, text);
        return replication_statement;
    }
    return own_action(*tree->root, args);
}

std::function<bool(const std::string&, const std::string&, bool, std::string*, int32_t*, std::string*)>
table_resolver(Connection& conn) {
    return [&conn](const std::string& owner, const std::string& name, bool creating, std::string* stored,
                   int32_t* code, std::string* why) {
        Outcome o = resolve_table(conn, owner, name, creating, stored);
        if (o.sqlcode == 0) return true;
        *code = o.sqlcode;
        *why = o.text;
        return false;
    };
}

namespace {

// An integer column's range, a character column's declared length (none given: any length).
void fit_form(const char* type, const Described& d, sql::TableColumn* c) {
    if (sql::integer_range(type ? type : "", &c->lowest, &c->highest)) {
        c->form = sql::TableColumn::Integer;
        return;
    }
    const DeclaredType declared = read_declared_type(type);
    c->national =
        d.type == ESQL_TYPE_NVARCHAR || d.type == ESQL_TYPE_NFIXCHAR || d.type == ESQL_TYPE_LONGNVARCHAR;
    c->character = c->national || d.type == ESQL_TYPE_VARCHAR || d.type == ESQL_TYPE_FIXCHAR ||
                   d.type == ESQL_TYPE_LONGVARCHAR;
    // A string of bits is the text of its bits, however it is given (bytes are 8 bits each).
    if (declared.name == "varbit" || declared.name == "long varbit") {
        c->form = sql::TableColumn::Bits;
        c->highest = declared.length > 0 ? declared.length : 0;
        return;
    }
    if (d.type == ESQL_TYPE_VARCHAR || d.type == ESQL_TYPE_FIXCHAR || d.type == ESQL_TYPE_NVARCHAR ||
        d.type == ESQL_TYPE_NFIXCHAR) {
        if (declared.length <= 0) return;
        c->form = sql::TableColumn::Chars;
        c->highest = declared.length;
    }
}

}  // namespace

bool national_apart(const Connection& conn) {
    return conn.db_set && conn.db_set->single_byte();
}

sql::PrintContext::Case text_case(Connection& conn) {
    using Case = sql::PrintContext::Case;
    if (Case(conn.text_case) == Case::Unknown) {
        const Value v = database_property(conn, "CaseSensitive");
        if (v.kind != Value::Null) {
            conn.blank_padding = iequals(database_property(conn, "BlankPadding").as_text(), "On");
            conn.text_case =
                static_cast<unsigned char>(iequals(v.as_text(), "On") ? Case::Sensitive : Case::Insensitive);
        }
    }
    return Case(conn.text_case);
}

std::function<bool(const std::string&, bool, std::vector<sql::TableColumn>*, int32_t*, std::string*)>
table_columns_resolver(Connection& conn) {
    return [&conn](const std::string& stored, bool in_schema, std::vector<sql::TableColumn>* columns,
                   int32_t* code, std::string* why) {
        // SYS's tables are read once for each version of the schema; a temporary table each time.
        Outcome fresh = refresh_schema_names(conn);
        const bool keep =
            fresh.sqlcode == 0 &&
            (in_schema || sqlite3_table_column_metadata(conn.db, "temp", stored.c_str(), nullptr, nullptr,
                                                        nullptr, nullptr, nullptr, nullptr) != SQLITE_OK);
        std::vector<SchemaNames::Column>* kept = keep ? &conn.schema_names.columns[stored] : nullptr;
        if (kept && !kept->empty()) {
            for (const auto& c : *kept)
                columns->push_back({c.name, c.key, c.precision, c.scale, sql::TableColumn::Form(c.form),
                                    c.lowest, c.highest, c.needs_value, c.default_value, c.national,
                                    c.character});
        } else {
            // Unless SYS's is named, the engine finds a temporary table first, as the statement will.
            const char* sql =
                in_schema ? "SELECT name, pk, type, dflt_value FROM pragma_table_info(?1, 'SYS') ORDER BY cid"
                          : "SELECT name, pk, type, dflt_value FROM pragma_table_info(?1) ORDER BY cid";
            sqlite3_stmt* stmt = nullptr;
            int rc = sqlite3_prepare_v2(conn.db, sql, -1, &stmt, nullptr);
            if (rc == SQLITE_OK) {
                sqlite3_bind_text(stmt, 1, stored.data(), static_cast<int>(stored.size()), SQLITE_TRANSIENT);
                while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
                    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
                    sql::TableColumn c;
                    c.name = name ? name : "";
                    c.key = sqlite3_column_int(stmt, 1) > 0;
                    const char* type = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
                    // Only a column the engine keeps as text holds exact values (files made
                    // before hold numbers, and go on holding them).
                    const Described d = describe_decl(type, true);
                    if (type && strstr(type, sql::kExactTypeWord) && d.type == ESQL_TYPE_DECIMAL) {
                        c.precision = d.len & 0xff;
                        c.scale = d.len >> 8 & 0xff;
                    }
                    if (d.type == ESQL_TYPE_FLOAT) c.form = sql::TableColumn::Single;
                    if (d.type == ESQL_TYPE_TIMESTAMP || d.type == ESQL_TYPE_TIME)
                        c.form = sql::TableColumn::Moment;
                    if (uuid_type(type)) c.form = sql::TableColumn::Uuid;
                    fit_form(type, d, &c);
                    // A key the engine would number when given a null: none may be. Not given, it
                    // takes its own default where the engine would number it instead.
                    int numbered = 0;
                    if (c.key && c.form == sql::TableColumn::Integer &&
                        sqlite3_table_column_metadata(conn.db, in_schema ? "SYS" : nullptr, stored.c_str(),
                                                      c.name.c_str(), nullptr, nullptr, nullptr, nullptr,
                                                      &numbered) == SQLITE_OK)
                        c.needs_value = numbered == 0;
                    if (sqlite3_column_type(stmt, 3) != SQLITE_NULL) {
                        const unsigned char* dflt = sqlite3_column_text(stmt, 3);
                        c.default_value.assign(reinterpret_cast<const char*>(dflt),
                                               size_t(sqlite3_column_bytes(stmt, 3)));
                        c.needs_value = c.needs_value && type && sqlite3_stricmp(type, "INTEGER") == 0;
                    }
                    if (!c.needs_value) c.default_value.clear();
                    columns->push_back(c);
                }
            }
            sqlite3_finalize(stmt);
            if (rc != SQLITE_DONE) {
                Outcome o = engine_outcome(conn.db, rc);
                *code = o.sqlcode;
                *why = o.text;
                return false;
            }
            // Only a key of one INTEGER column is the engine's row number.
            size_t keys = 0;
            for (const sql::TableColumn& k : *columns) keys += k.key;
            if (keys > 1)
                for (sql::TableColumn& k : *columns)
                    if (!k.default_value.empty()) k.needs_value = false, k.default_value.clear();
            if (columns->empty()) {
                *code = SQLE_TABLE_NOT_FOUND;
                *why = "Table '" + stored + "' not found";
                return false;
            }
            if (kept)
                for (const sql::TableColumn& k : *columns)
                    kept->push_back({k.name, k.key, k.precision, k.scale, k.form, k.lowest, k.highest,
                                     k.needs_value, k.default_value, k.national, k.character});
        }
        for (const sql::TableColumn& c : *columns)
            if (c.key) return true;
        *code = SQLE_NO_PRIMARY_KEY;
        *why = "Table '" + stored + "' has no primary key";
        return false;
    };
}

std::function<bool(const std::string&, const std::string&, std::string*, int32_t*, std::string*)>
row_source_resolver(Connection& conn) {
    return [&conn](const std::string& owner, const std::string& name, std::string* function, int32_t* code,
                   std::string* why) {
        Outcome o = procedure_row_source(conn, owner, name, function);
        if (o.sqlcode == 0) return true;
        *code = o.sqlcode;
        *why = o.text;
        return false;
    };
}

void send_message(Connection& conn, unsigned char type, int32_t code, const std::string& text) {
    Area* area = conn.area;
    if (!area || !area->message_callback) return;
    std::string converted;
    // Either string's own text, so terminated where the view ends.
    const std::string_view sent = server_text_to_client(conn.texts, text, &converted);
    size_t n = sent.size() > 65535 ? 65535 : sent.size();
    area->message_callback(area->ca, type, code, static_cast<unsigned short>(n), sent.data());
}

void deliver_notices(Connection& conn) {
    if (conn.notices.empty()) return;
    std::vector<std::pair<unsigned char, std::string>> due;
    due.swap(conn.notices);
    for (const auto& n : due) send_message(conn, n.first, 0, n.second);
}

Outcome engine_statement(Connection& conn, const std::string& text, std::string* sql,
                         std::vector<std::string>* assign_to) {
    return engine_statement(conn, *sql::parse_cached(text), sql, assign_to);
}

Outcome engine_statement(Connection& conn, const sql::Tree& statement, std::string* sql,
                         std::vector<std::string>* assign_to, sql::PrintedHosts* hosts) {
    assign_to->clear();
    if (hosts) *hosts = sql::PrintedHosts();
    const sql::Tree* tree = &statement;
    if (!tree->root) {
        Outcome o;
        o.sqlcode = SQLE_SYNTAX_ERROR;
        o.text = tree->error;
        o.error_offset = tree->error_offset;
        return o;
    }
    const sql::Node& root = *tree->root;
    // The names a statement of a user without DBA authority holds: the tables it may reach.
    if (root.kind == sql::Kind::SetVariable) {
        // SET name = expression, for a connection variable.
        std::string name = upper(root.value);
        if (!conn.variables.count(name)) return variable_error(SQLE_VARIABLE_NOT_FOUND, root.value);
        *assign_to = {name};
        // SET v = v || :piece appends in place: a long value sent in pieces costs its length once.
        const sql::Node& e = *sql::SetVariableNode(root).expression();
        const auto& operands = sql::BinaryNode(e).operands();
        if (e.kind == sql::Kind::Concat && operands.size() == 2 && operands[0]->kind == sql::Kind::Name &&
            !sql::NameNode(operands[0]).qualified() && upper(operands[0]->value) == name &&
            operands[1]->kind == sql::Kind::HostValue) {
            *sql = "SELECT " + (operands[1]->value == ":?" ? std::string("?") : operands[1]->value);
            *assign_to = {"+" + name};
            return Outcome();
        }
    }
    // SELECT ... INTO: connection variables receive the row; host values take it as any query's.
    const sql::Node* into =
        root.kind == sql::Kind::Query && sql::QueryNode(root).body()->kind == sql::Kind::Select
            ? sql::SelectNode(sql::QueryNode(root).body()).into()
            : nullptr;
    if (into) {
        size_t hosts = 0;
        for (const sql::Node* t : into->kids) {
            if (t->kind == sql::Kind::HostValue) {
                ++hosts;
                continue;
            }
            const std::string name = upper(t->value);
            if (sql::NameNode(t).qualified() || !conn.variables.count(name))
                return variable_error(SQLE_VARIABLE_NOT_FOUND, t->value);
            assign_to->push_back(name);
        }
        if (hosts && !assign_to->empty()) {
            Outcome o;
            o.sqlcode = SQLE_NOT_SUPPORTED;
            o.text = "SELECT ... INTO names host values and variables together";
            o.error_offset = static_cast<int>(into->begin);
            return o;
        }
    }
    // Printed once for every connection, unless the text depends on the connection's variables, its
    // user (the tables its names find) or on the schema (a KEY JOIN, a table named with its owner).
    sql::PrintError error;
    // National values apart from character values depend on the schema (national_apart).
    const bool plain = conn.variables.empty() && conn.first_user && !into && !national_apart(conn);
    bool printed = plain && sql::print_once(*tree, sql, &error);
    if (!printed && (!plain || error.needs_schema)) {
        sql::PrintContext context;
        context.select_into = into != nullptr;
        if (!conn.variables.empty())
            context.name_term = [&conn](const std::string& name, std::string* term) {
                std::string key = upper(name);
                if (!conn.variables.count(key)) return false;
                *term = "kx_variable(" + sql::text_literal(key) + ")";
                return true;
            };
        context.key_join = [&conn](const std::vector<sql::TableName>& left,
                                   const std::vector<sql::TableName>& right, std::string* on, int32_t* code,
                                   std::string* why) {
            return key_join_condition(conn.db, left, right, on, code, why);
        };
        context.table = table_resolver(conn);
        context.table_call = row_source_resolver(conn);
        context.table_columns = table_columns_resolver(conn);
        context.text_case = text_case(conn);
        context.blank_padding = conn.blank_padding;
        context.national_apart = national_apart(conn);
        context.hosts = hosts;
        error = sql::PrintError();
        printed = sql::print_cached(*tree, context, sql, &error);
    }
    if (!printed) {
        Outcome o;
        o.sqlcode = error.code ? error.code : SQLE_NOT_SUPPORTED;
        o.text = error.text;
        o.error_offset = error.offset;
        return o;
    }
    return Outcome();
}

Outcome append_variable(Connection& conn, const std::string& name, const Value& piece) {
    auto it = conn.variables.find(name);
    if (it == conn.variables.end()) return variable_error(SQLE_VARIABLE_NOT_FOUND, name);
    Value& v = it->second.value;
    const bool bytes_kind = it->second.kind == Value::Text || it->second.kind == Value::Blob;
    if (!bytes_kind || v.kind == Value::Null) {
        // Null || piece is the piece, as the dialect's concatenation has it.
        if (piece.kind == Value::Null) return Outcome();
        return assign_variable(conn, name, piece);
    }
    if (piece.kind == Value::Null) return Outcome();
    if (piece.kind == Value::Text || piece.kind == Value::Blob)
        v.bytes.append(piece.bytes);
    else
        v.bytes.append(piece.as_text());
    return Outcome();
}

Value::Kind kind_of_type(const std::string& type) {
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
    if (v->kind == Value::Null || kind == Value::Null || v->kind == kind) return Outcome();
    switch (kind) {
        case Value::Text:
        case Value::Blob:
            v->bytes = v->as_text();
            v->kind = kind;
            return Outcome();
        default: {
            // Numbers keep what the engine computed; a text must spell a number (an exact value of
            // more than 15 digits comes as its text, and stays one).
            if (v->kind != Value::Text && v->kind != Value::Blob) return Outcome();
            Value number;
            Outcome o;
            o.sqlcode = number_value(v->as_text(), kind == Value::Integer, &number);
            if (o.sqlcode == 0) {
                *v = std::move(number);
                return o;
            }
            o.text = "Cannot convert the value for variable " + name;
            return o;
        }
    }
}

Outcome assign_variable(Connection& conn, const std::string& name, const Value& value) {
    auto it = conn.variables.find(name);
    if (it == conn.variables.end()) return variable_error(SQLE_VARIABLE_NOT_FOUND, name);
    Value v = value;
    Outcome o = convert_value(it->second.kind, name, &v);
    if (o.sqlcode == 0) it->second.value = std::move(v);
    return o;
}

bool variable_value(Connection& conn, const std::string& name, Value* value) {
    auto it = conn.variables.find(upper(name));
    if (it == conn.variables.end()) return false;
    *value = it->second.value;
    return true;
}

}  // namespace esqlrt
