// The runtime's calls on statements: preparing, describing, executing, dropping; commit, rollback
// and options.
#include <string.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "esqlrt_control.h"
#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/catalogue/owners.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/log/log_writer.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/runtime/call.h"
#include "platform/esqlrt/runtime/charsets.h"
#include "platform/esqlrt/runtime/kept_statements.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/sql/parts.h"
#include "platform/esqlrt/sql/printer.h"
#include "platform/esqlrt/sql/shapes.h"
#include "platform/esqlrt/sql/tokens.h"
#include "utils/wipe.h"

namespace esqlrt {

Statement* find_statement(Call& call, const unsigned short* number) {
    if (!number) {
        call.fail(SQLE_INVALID_STATEMENT);
        return nullptr;
    }
    auto it = call.conn().statements.find(*number);
    if (it == call.conn().statements.end()) {
        call.fail(SQLE_INVALID_STATEMENT);
        return nullptr;
    }
    return it->second.get();
}

Cursor* find_cursor(Call& call, const char* name, bool must_be_open) {
    Connection& conn = call.conn();
    const std::string_view spelt(name ? name : "");
    // A caller fetching row after row names the same cursor each time: the name is compared byte
    // for byte with the last one found (cursors are never erased, so the entry stands).
    Cursor* cur = conn.last_cursor;
    if (!cur || conn.last_cursor_name != spelt) {
        auto it = conn.cursors.find(spelt);
        if (it == conn.cursors.end()) {
            call.fail(SQLE_CURSOR_NOT_DECLARED);
            return nullptr;
        }
        cur = &it->second;
        conn.last_cursor = cur;
        conn.last_cursor_name.assign(spelt);
    }
    if (must_be_open && !cur->open) {
        call.fail(SQLE_CURSOR_NOT_OPEN);
        return nullptr;
    }
    return cur;
}

void keep_engine_row(Connection& conn) {
    Cursor* cur = conn.row_in_engine;
    conn.row_in_engine = nullptr;
    // Off the row until it is copied whole.
    cur->has_row = false;
    cur->row_kept = false;
    auto it = conn.statements.find(cur->statement);
    if (it != conn.statements.end() && it->second->stmt && sqlite3_stmt_busy(it->second->stmt)) {
        read_row(it->second->stmt, &cur->row);
        cur->row_kept = true;
        cur->has_row = true;
    } else {
        // Cannot happen while every call that moves a statement starts by keeping the row.
        cur->row.clear();
    }
}

// The connection's variables, as host values of type 600 name them.
a_variable_lookup variables_of(Connection& conn) {
    return [&conn](const std::string& name) -> const Value* {
        auto it = conn.variables.find(upper(name.c_str()));
        return it == conn.variables.end() ? nullptr : &it->second.value;
    };
}

bool national_column(Statement& st, int column) {
    if (column >= 0 && size_t(column) < st.national_results.size() && st.national_results[size_t(column)])
        return true;
    const char* decl = st.stmt ? sqlite3_column_decltype(st.stmt, column) : nullptr;
    if (!decl) return false;
    const std::string d = lower(decl);
    return d.find("nchar") != std::string::npos || d.find("nvarchar") != std::string::npos;
}

namespace {

// A value lifted out of a statement's text as the runtime binds it.
Value lifted_value(sql::LiftedValue* v) {
    Value out;
    switch (v->form) {
        case sql::LiftedValue::Integer:
            out.kind = Value::Integer;
            out.i = v->integer;
            break;
        case sql::LiftedValue::Blob:
            out.kind = Value::Blob;
            out.bytes = std::move(v->bytes);
            break;
        default:
            out.kind = Value::Text;
            out.bytes = std::move(v->bytes);
            break;
    }
    return out;
}

// A scripted answer that says the connection is gone makes it so, as the server's end of a lost
// connection does: its work is rolled back, which frees what it held for the other connections, and
// its later calls are refused until its owner disconnects it.
void script_ends_connection(Call& call, int32_t sqlcode) {
    constexpr int32_t kEndedByServer = -308;
    if (sqlcode != SQLE_NOT_CONNECTED && sqlcode != kEndedByServer) return;
    end_transaction(call.conn(), false);
    call.conn().dropped.store(true);
}

// The statement's second form, when its text gives host values straight to integer or character
// columns: the text without their fitting, and what each host value must be to go as it is.
void note_unfitted(Statement* st, const std::string& sql, const sql::PrintedHosts& hosts) {
    sql::UnfittedText text;
    if (!sql::unfitted_text(sql, hosts, &text)) return;
    auto u = std::make_unique<UnfittedForm>();
    u->sql = std::move(text.sql);
    u->names = std::move(text.names);
    u->checks.resize(text.fits.size());
    for (size_t i = 0; i < text.fits.size(); ++i) {
        const sql::HostFit& f = text.fits[i];
        HostCheck& c = u->checks[i];
        c.form = f.form == sql::TableColumn::Integer ? HostCheck::Integer
                 : f.form == sql::TableColumn::Chars ? HostCheck::Chars
                                                     : HostCheck::Any;
        c.null_ok = !f.needs_value;
        c.lowest = f.lowest;
        c.highest = f.highest;
    }
    st->unfitted = std::move(u);
}

// The statement's unfitted form, prepared when the statement runs a second time (a statement run
// once is not prepared twice); null while there is none. It is given up for good when the engine
// numbers its parameters otherwise than the printer did, or it reaches other tables.
sqlite3_stmt* unfitted_statement(Connection& conn, Statement& st) {
    UnfittedForm& u = *st.unfitted;
    if (u.stmt || u.refused || ++u.runs < 2) return u.stmt;
    u.refused = true;
    TableUses uses;
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    Outcome o;
    // One an earlier statement of the same text left behind serves as the fitted form's does.
    Statement kept;
    kept.prepared_schema = st.prepared_schema;
    kept.rights_checked = st.rights_checked;
    kept.checked_temp = st.checked_temp;
    if (st.keep && take_kept_statement(conn, u.sql, &kept)) {
        std::swap(stmt, kept.stmt);
        uses = std::move(kept.tables);
    } else {
        control_count_prepare();
        o = prepare_checked(conn, u.sql, SQLITE_PREPARE_PERSISTENT, &stmt, &tail, &uses);
    }
    const int n = stmt ? sqlite3_bind_parameter_count(stmt) : -1;
    bool same = o.sqlcode == 0 && stmt && only_statement_end(tail ? tail : "") && uses == st.tables &&
                n == sqlite3_bind_parameter_count(st.stmt) && size_t(n) == u.names.size() &&
                u.checks.size() == u.names.size();
    for (int i = 1; same && i <= n; ++i) {
        const char* a = sqlite3_bind_parameter_name(stmt, i);
        const char* b = sqlite3_bind_parameter_name(st.stmt, i);
        same = u.names[size_t(i) - 1] == (a ? a : "") && u.names[size_t(i) - 1] == (b ? b : "");
    }
    if (!same) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    u.refused = false;
    u.stmt = stmt;
    return stmt;
}

// A statement's text of the client's set in the database's, but for the text of each national
// literal (N'...'), which goes to the national set: it may hold characters the database's set lacks.
void statement_to_database(const HostTexts& t, std::string_view text, std::string* out) {
    auto append = [out](const Charset& from, const Charset& to, std::string_view piece) {
        if (&from == &to || !beyond_ascii(piece))
            out->append(piece);
        else
            convert_text(from, to, piece, out);
    };
    size_t from = 0;
    for (const sql::Tok& literal : sql::national_texts(text)) {
        append(*t.client, *t.db, text.substr(from, literal.pos - from));
        append(*t.client, *t.nchar_db, text.substr(literal.pos, literal.len));
        from = size_t(literal.pos) + literal.len;
    }
    append(*t.client, *t.db, text.substr(from));
}

}  // namespace

// Prepares a text as a statement of the connection; the statement table and the scripts come first.
Statement* prepare(Call& call, const char* text_in) {
    Connection& conn = call.conn();
    std::string text = text_in ? text_in : "";
    auto st = std::make_unique<Statement>();
    st->text = text;
    std::string replacement;
    ScriptAnswer answer;
    std::string run = text;
    std::string sql;  // as the engine reads it
    // The working copies of a statement may carry a key or a password: wiped when they go.
    WipeOnExit wipe(&text, &run, &sql);
    if (control_match(text, &replacement, &answer)) {
        if (!replacement.empty()) run = replacement;
        if (answer.sqlcode != 0 || answer.phase == ESQLRT_AT_EXECUTE) {
            st->has_script = true;
            st->script = answer;
        }
        if (answer.sqlcode < 0 && answer.phase == ESQLRT_AT_PREPARE) {
            call.fail(answer.sqlcode, answer.message);
            script_ends_connection(call, answer.sqlcode);
            return nullptr;
        }
    }
    // The server reads the text in the database's character set: its names and texts are stored so.
    if (conn.converts && (conn.texts.client != conn.texts.db || conn.texts.client != conn.texts.nchar_db) &&
        beyond_ascii(run)) {
        statement_to_database(conn.texts, run, &sql);
        run.swap(sql);
        cfg_wipe(&sql);
        sql.clear();
    }
    // A text of a shape read before takes the shape's tree, its values lifted out to be bound.
    const bool sharing = control_plan_cache();
    sql::Shaped shaped;
    if (sharing && sql::shape_cached(run, &shaped)) {
        st->tree = std::move(shaped.tree);
        st->lifted.reserve(shaped.values.size());
        for (sql::LiftedValue& v : shaped.values) st->lifted.push_back(lifted_value(&v));
    } else {
        st->action = find_action(run, &st->args);
        st->tree = sql::parse_cached(run);
    }
    Outcome refused = refuse_rollback(conn, st->tree->root);
    if (refused.sqlcode) {
        call.set(refused);
        return nullptr;
    }
    if (!st->action) {
        // Rows' statements only read the catalogue as they are prepared.
        const sql::Node* top = st->tree->root;
        std::optional<HeldRead> held;
        if (top && (top->kind == sql::Kind::Query || top->kind == sql::Kind::Insert ||
                    top->kind == sql::Kind::Update || top->kind == sql::Kind::Delete))
            held.emplace(conn);
        // What the check below is made against, read before the rights are: a grant of meanwhile
        // has the statement checked again, never missed.
        Outcome stamped = stamp_statement(conn, st.get());
        if (stamped.sqlcode) {
            call.set(stamped);
            return nullptr;
        }
        if (st->tree->root) {
            Outcome allowed = authorize(conn, *st->tree->root);
            if (allowed.sqlcode) {
                call.set(allowed);
                return nullptr;
            }
        }
        // Host values straight into columns may go without their fitting where the runtime checks them.
        sql::PrintedHosts hosts;
        const bool fitted = st->lifted.empty() && !st->tree->secret && top &&
                            (top->kind == sql::Kind::Insert || top->kind == sql::Kind::Update);
        Outcome rewritten = engine_statement(conn, *st->tree, &sql, &st->assign_to, &hosts);
        if (rewritten.sqlcode && !st->lifted.empty()) {
            // Told of where the text itself goes wrong, not where the shape's first text did.
            st->lifted.clear();
            st->tree = sql::parse_cached(run);
            rewritten = engine_statement(conn, *st->tree, &sql, &st->assign_to, &hosts);
        }
        if (rewritten.sqlcode) {
            call.set(rewritten);
            return nullptr;
        }
        const char* tail = nullptr;
        // Queries and changes of rows are kept for the next statement printed the same; a
        // secret's statement never is.
        const sql::Node* read = st->tree->root;
        st->keep = sharing && read && !st->tree->secret &&
                   (read->kind == sql::Kind::Query || read->kind == sql::Kind::Insert ||
                    read->kind == sql::Kind::Update || read->kind == sql::Kind::Delete);
        if (st->keep) {
            st->prepared_schema = schema_version(conn);
            st->keep = st->prepared_schema >= 0;
        }
        Outcome prepared;
        if (!st->keep || !take_kept_statement(conn, sql, st.get())) {
            control_count_prepare();
            prepared = prepare_checked(conn, sql, SQLITE_PREPARE_PERSISTENT, &st->stmt, &tail, &st->tables);
            // A function the database defines becomes known to the engine when first named.
            for (int known = 0; prepared.sqlcode && known < 16 && define_missing_function(conn); ++known)
                prepared =
                    prepare_checked(conn, sql, SQLITE_PREPARE_PERSISTENT, &st->stmt, &tail, &st->tables);
        }
        if (prepared.sqlcode) {
            call.set(prepared);
            return nullptr;
        }
        if (!st->stmt) {
            call.fail(SQLE_SYNTAX_ERROR, "empty statement");
            return nullptr;
        }
        if (!only_statement_end(tail ? tail : "")) {
            call.fail(SQLE_SYNTAX_ERROR, "text after the end of the statement");
            return nullptr;
        }
        if (fitted && !hosts.fitted.empty()) note_unfitted(st.get(), sql, hosts);
        st->param_sets = sql::parameter_sets(sql, hosts);
        st->national_results = hosts.national_columns;
        const sql::Node* root = st->tree->root;
        const sql::Kind kind = root ? root->kind : sql::Kind::Query;
        // An INSERT ... SELECT that finds no rows has done what it was asked (the tools' probes
        // count on it); an UPDATE, a DELETE or an INSERT of values that changes nothing has not.
        st->is_dml = kind == sql::Kind::Update || kind == sql::Kind::Delete ||
                     (kind == sql::Kind::Insert && sql::InsertNode(root).source() &&
                      sql::InsertNode(root).source()->kind == sql::Kind::Values);
        st->is_own_table = own_table_definition(root);
        st->is_ddl = !st->is_own_table && (kind == sql::Kind::CreateTable || kind == sql::Kind::CreateIndex ||
                                           kind == sql::Kind::CreateView || kind == sql::Kind::Drop ||
                                           kind == sql::Kind::AlterTable);
        if (st->is_ddl && root) {
            Outcome defined = table_definition(conn, *root, &st->definition);
            if (defined.sqlcode) {
                call.set(defined);
                return nullptr;
            }
        }
        int n = sqlite3_column_count(st->stmt);
        st->uuid_columns.resize(n);
        for (int i = 0; i < n; ++i) st->uuid_columns[i] = uuid_type(sqlite3_column_decltype(st->stmt, i));
    }
    // Numbers run round; a number still in use is skipped.
    for (int tries = 0; tries < 65536; ++tries) {
        uint16_t number = conn.next_number++;
        if (conn.next_number == 0) conn.next_number = 1;
        if (number == 0 || conn.statements.count(number)) continue;
        st->number = number;
        Statement* raw = st.get();
        conn.statements[number] = std::move(st);
        return raw;
    }
    call.fail(SQLE_ERROR, "too many prepared statements");
    return nullptr;
}

// The table that holds the result set a cursor over a CALL reads.
std::string result_table(uint16_t number) {
    return "temp.\"kx_result_" + std::to_string(number) + "\"";
}

void drop_statement(Connection& conn, uint16_t number) {
    for (auto& c : conn.cursors)
        if (c.second.statement == number) c.second = Cursor();
    auto it = conn.statements.find(number);
    const bool had_results = it != conn.statements.end() && it->second->action && it->second->stmt;
    if (it != conn.statements.end()) {
        Statement& st = *it->second;
        // The unfitted form is kept by its own text beside the statement's.
        if (st.unfitted && st.unfitted->stmt) {
            Statement unfitted;
            std::swap(unfitted.stmt, st.unfitted->stmt);
            unfitted.keep = st.keep;
            unfitted.tables = st.tables;
            unfitted.rights_checked = st.rights_checked;
            unfitted.prepared_schema = st.prepared_schema;
            unfitted.checked_temp = st.checked_temp;
            keep_statement(conn, &unfitted);
        }
        keep_statement(conn, &st);
    }
    conn.statements.erase(number);
    if (had_results)
        sqlite3_exec(conn.db, ("DROP TABLE IF EXISTS " + result_table(number)).c_str(), nullptr, nullptr,
                     nullptr);
}

// The statement's next result set into its table, the statement reading it; false with the reason.
Outcome next_result_set(Connection& conn, Statement& st) {
    sqlite3_finalize(st.stmt);
    st.stmt = nullptr;
    st.stores.clear();
    if (st.pending_sets.empty()) return Outcome();
    ResultSet set = std::move(st.pending_sets.front());
    st.pending_sets.erase(st.pending_sets.begin());
    const std::string table = result_table(st.number);
    std::string create = "CREATE TABLE " + table + " (";
    std::string select = "SELECT ";
    std::string insert = "INSERT INTO " + table + " VALUES (";
    for (size_t i = 0; i < set.names.size(); ++i) {
        std::string type = set.types[i];
        // A computed column is typed by the values it holds.
        for (size_t r = 0; type.empty() && r < set.rows.size(); ++r) {
            switch (set.rows[r][i].kind) {
                case Value::Integer:
                    type = "BIGINT";
                    break;
                case Value::Real:
                    type = "DOUBLE";
                    break;
                case Value::Text:
                    type = "LONG VARCHAR";
                    break;
                case Value::Blob:
                    type = "LONG BINARY";
                    break;
                default:
                    break;
            }
        }
        if (type.empty()) type = "LONG VARCHAR";
        std::string column = "\"c" + std::to_string(i + 1) + "\"";
        create += (i ? ", " : "") + column + " " + type;
        if (i < set.not_null.size() && set.not_null[i]) create += " NOT NULL";
        select += (i ? ", " : "") + column + " AS ";
        sql::append_quoted(&select, set.names[i]);
        insert += (i ? ", ?" : "?");
    }
    create += ")";
    select += " FROM " + table + " ORDER BY rowid";
    insert += ")";
    Outcome o = exec_plain(conn.db, ("DROP TABLE IF EXISTS " + table).c_str());
    if (o.sqlcode == 0) o = exec_plain(conn.db, create.c_str());
    if (o.sqlcode) return o;
    sqlite3_stmt* ins = nullptr;
    int rc = sqlite3_prepare_v2(conn.db, insert.c_str(), -1, &ins, nullptr);
    for (size_t r = 0; rc == SQLITE_OK && r < set.rows.size(); ++r) {
        sqlite3_reset(ins);
        for (size_t i = 0; i < set.rows[r].size(); ++i)
            bind_value(ins, static_cast<int>(i + 1), set.rows[r][i]);
        rc = sqlite3_step(ins);
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    sqlite3_finalize(ins);
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(conn.db, select.c_str(), -1, &st.stmt, nullptr);
    if (rc != SQLITE_OK) return engine_outcome(conn.db, rc);
    st.uuid_columns.assign(set.names.size(), false);
    for (size_t i = 0; i < set.types.size(); ++i) st.uuid_columns[i] = uuid_type(set.types[i].c_str());
    return Outcome();
}

// A scripted error or warning due at the statement's first execution.
bool script_fails(Call& call, Statement& st) {
    if (!st.has_script || st.script.used || st.script.phase != ESQLRT_AT_EXECUTE) return false;
    if (st.script.sqlcode >= 0) return false;
    st.script.used = true;
    call.fail(st.script.sqlcode, st.script.message);
    script_ends_connection(call, st.script.sqlcode);
    return true;
}

void script_warns(Call& call, Statement& st) {
    if (!st.has_script || st.script.used || st.script.sqlcode <= 0) return;
    st.script.used = true;
    if (call.out().sqlcode == 0) call.fail(st.script.sqlcode, st.script.message);
}

namespace {

// store_row for one place of the row: view_at(i) is column i's value there.
template <class ViewAt>
void store_columns(Call& call, Statement& st, int n, sqlda* output, int first, int count, bool* truncated,
                   ViewAt view_at) {
    if (count > n) {
        call.fail(SQLE_BAD_DESCRIPTOR, "more host variables than columns");
        return;
    }
    // The conversion of each column is chosen when its host type is first seen, not per row.
    if (st.stores.size() < size_t(n)) st.stores.resize(size_t(n));
    bool cut = false;
    for (int i = 0; i < count; ++i) {
        a_sqlvar& var = output->sqlvar[first + i];
        Statement::ColumnStore& to = st.stores[size_t(i)];
        if (!to.store || to.sqltype != var.sqltype) {
            to.sqltype = var.sqltype;
            to.store = store_function(var.sqltype);
            to.uuid = i < static_cast<int>(st.uuid_columns.size()) && st.uuid_columns[i];
            to.texts = call.conn().host_texts();
            to.national = to.texts && national_column(st, i);
        }
        bool t = false;
        int32_t rc;
        if (to.texts) {
            ValueView v = view_at(i);
            text_to_client(to.texts, var.sqltype, to.national, &v, &st.converted);
            rc = to.store(v, &var, 0, to.uuid, &t);
        } else {
            rc = to.store(view_at(i), &var, 0, to.uuid, &t);
        }
        if (rc) {
            call.fail(rc);
            break;
        }
        cut |= t;
    }
    *truncated = *truncated || cut;
}

}  // namespace

void store_row(Call& call, Statement& st, sqlite3_stmt* engine, const std::vector<Value>* kept, sqlda* output,
               int first, int count, bool* truncated) {
    if (kept)
        store_columns(call, st, static_cast<int>(kept->size()), output, first, count, truncated,
                      [kept](int i) { return view_of((*kept)[size_t(i)]); });
    else
        store_columns(call, st, sqlite3_column_count(engine), output, first, count, truncated,
                      [engine](int i) { return column_view(engine, i); });
}

// The statement's current row into row, whose buffers serve again.
void read_row(sqlite3_stmt* stmt, std::vector<Value>* row) {
    const size_t n = size_t(sqlite3_column_count(stmt));
    if (row->size() != n) row->resize(n);
    for (size_t i = 0; i < n; ++i) (*row)[i].read_column(stmt, static_cast<int>(i));
}

// Runs a prepared statement to its first row; the row (if any) goes to output.
namespace {

// OUT values of a call: into the variables of output in order when it has any, else back into the
// host variables that were passed for them.
void store_call_outputs(Call& call, const sqlda* input, int first, int count, sqlda* output) {
    Connection& conn = call.conn();
    int next = 0;
    for (const auto& out : conn.call_outputs) {
        a_sqlvar* var = nullptr;
        if (output && output->sqld > 0) {
            if (next < output->sqld) var = &output->sqlvar[next++];
        } else if (input && out.first < count) {
            var = const_cast<a_sqlvar*>(&input->sqlvar[first + out.first]);
        }
        if (!var) continue;
        bool truncated = false;
        ValueView v = view_of(out.second);
        std::string converted;
        text_to_client(conn.host_texts(), var->sqltype, false, &v, &converted);
        int32_t rc = store_function(var->sqltype)(v, var, 0, false, &truncated);
        if (rc) {
            call.fail(rc);
            return;
        }
        if (truncated) call.fail(SQLE_TRUNCATED);
    }
}

}  // namespace

Outcome stamp_statement(Connection& conn, Statement* st) {
    Stamps now;
    // The database's first user holds every right for good: nothing to check again.
    if (!conn.first_user) {
        Outcome o = read_stamps(conn, &now);
        if (o.sqlcode) return o;
    }
    st->rights_checked = now.rights;
    // The schemas count for a statement the engine checks for its user: the engine prepares it
    // again by itself when either changed, and would not ask the user's rights then.
    st->checked_schema = conn.dba ? -1 : now.schema;
    st->checked_temp = conn.dba ? -1 : now.temp;
    return Outcome();
}

Outcome check_again(Connection& conn, Statement& st) {
    if (conn.first_user || !st.tree || !st.tree->root) return Outcome();
    Stamps now;
    Outcome o = read_stamps(conn, &now);
    if (o.sqlcode) return o;
    if (st.rights_checked == now.rights &&
        (st.checked_schema < 0 || (st.checked_schema == now.schema && st.checked_temp == now.temp)))
        return Outcome();
    // The user's authority may have changed with the rights.
    o = read_authority(conn);
    if (o.sqlcode == 0) o = authorize(conn, *st.tree->root);
    if (o.sqlcode == 0 && st.stmt && !conn.dba) {
        // The engine's checks are made as a statement is prepared: it is prepared again.
        o = prepare_checked_again(conn, &st.stmt, &st.tables);
        if (o.sqlcode == 0) {
            st.stores.clear();
            // The second form is prepared again under the new rights when next wanted.
            if (UnfittedForm* u = st.unfitted.get()) {
                sqlite3_finalize(u->stmt);
                u->stmt = nullptr;
                u->runs = 0;
            }
        }
    }
    if (o.sqlcode == 0) {
        st.rights_checked = now.rights;
        st.checked_schema = conn.dba ? -1 : now.schema;
        st.checked_temp = conn.dba ? -1 : now.temp;
    }
    return o;
}

void run_once(Call& call, Statement& st, const sqlda* input, int first, int count, sqlda* output) {
    Connection& conn = call.conn();
    if (st.has_script && script_fails(call, st)) return;
    Request request(conn);
    // A server statement is checked as it runs; a statement for the engine as it was prepared, and
    // again when the rights or the schemas have moved since. What that check reads then holds still
    // until the statement has run: a read keeps the file's read lock from the check on, a write
    // opens its transaction before the check.
    std::optional<HeldRead> held;
    bool begun = false;
    const bool was_open = conn.db && !sqlite3_get_autocommit(conn.db);
    if (st.action) {
        if (st.tree && st.tree->root) {
            Outcome allowed = authorize(conn, *st.tree->root);
            if (allowed.sqlcode) {
                call.set(std::move(allowed));
                return;
            }
        }
    } else if (!conn.first_user) {
        if (st.stmt && !sqlite3_stmt_readonly(st.stmt)) {
            Outcome pre = before_step(conn, st);
            if (pre.sqlcode) {
                call.set(std::move(pre));
                return;
            }
            begun = true;
        } else {
            held.emplace(conn);
        }
        Outcome allowed = check_again(conn, st);
        if (allowed.sqlcode) {
            if (begun) abandon_statement(conn, st.is_ddl, was_open);
            call.set(std::move(allowed));
            return;
        }
    }
    if (st.action) {
        conn.action_input.clear();
        for (int i = 0; input && i < count; ++i) {
            Value v;
            int32_t rc = load_value(&input->sqlvar[first + i], &v);
            if (rc) {
                call.fail(rc, "host values do not match the statement");
                return;
            }
            text_to_database(conn.host_texts(), input->sqlvar[first + i].sqltype, &v);
            conn.action_input.push_back(std::move(v));
        }
        conn.call_outputs.clear();
        call.set(st.action(conn, st.args));
        conn.action_input.clear();
        if (call.ok()) store_call_outputs(call, input, first, count, output);
        conn.call_outputs.clear();
        script_warns(call, st);
        return;
    }
    // Connection variables are looked up only where there are some to find.
    a_variable_lookup lookup;
    if (!conn.variables.empty()) lookup = variables_of(conn);
    const a_variable_lookup* variables = conn.variables.empty() ? nullptr : &lookup;
    // The values are bound where they are: the statement runs within this call, and its bindings
    // are cleared before the call ends.
    struct Unbind {
        sqlite3_stmt* stmt;
        ~Unbind() { sqlite3_clear_bindings(stmt); }
    } unbind{st.stmt};
    // The form without the fitting runs when every host value it gives a column as it is fits there;
    // any other value goes through the statement's own form, which fits or refuses it.
    sqlite3_stmt* stmt = st.stmt;
    if (st.unfitted && input && count == int(st.unfitted->checks.size())) {
        if (sqlite3_stmt* u = unfitted_statement(conn, st)) {
            bool fits = false;
            unbind.stmt = u;
            // Every run ends with its statement reset. One that was not (a run cut short) refuses
            // the values: it is reset, and they go to the statement's own form.
            if (bind_values(u, input, first, count, variables, true, nullptr, st.unfitted->checks.data(),
                            &fits, conn.host_texts(), &st.param_sets) == 0 &&
                fits) {
                stmt = u;
            } else {
                sqlite3_reset(u);
                sqlite3_clear_bindings(u);
                unbind.stmt = st.stmt;
            }
        }
    }
    int32_t rc = 0;
    if (stmt == st.stmt) {
        sqlite3_reset(st.stmt);
        rc = bind_values(st.stmt, input, first, count, variables, true, &st.lifted, nullptr, nullptr,
                         conn.host_texts(), &st.param_sets);
    }
    if (rc) {
        // What was begun for the statement ends with it.
        if (begun) abandon_statement(conn, st.is_ddl, was_open);
        call.fail(rc, rc == SQLE_BAD_DESCRIPTOR ? "host values do not match the statement" : "");
        return;
    }
    if (!begun) {
        Outcome pre = before_step(conn, st);
        if (pre.sqlcode) {
            call.set(std::move(pre));
            return;
        }
    }
    if (!st.assign_to.empty() && static_cast<int>(st.assign_to.size()) != sqlite3_column_count(stmt)) {
        call.fail(SQLE_BAD_DESCRIPTOR, "SELECT ... INTO names " + std::to_string(st.assign_to.size()) +
                                           " variables for " + std::to_string(sqlite3_column_count(stmt)) +
                                           " columns");
        return;
    }
    Outcome conflict;  // a row committed by another connection while this one records commits
    int step = log_step(conn, stmt, &conflict);
    if (conflict.sqlcode) {
        call.set(std::move(conflict));
    } else if (step == SQLITE_ROW && !st.assign_to.empty()) {
        const std::string& first = st.assign_to[0];
        if (first[0] == '+') {
            call.set(append_variable(conn, first.substr(1), Value::from_column(stmt, 0)));
        } else {
            // The variables change only when the query gives exactly one row they all take.
            std::vector<Value> row;
            for (size_t i = 0; i < st.assign_to.size(); ++i) row.push_back(Value::from_column(stmt, int(i)));
            step = sqlite3_step(stmt);
            if (step == SQLITE_ROW) {
                call.fail(SQLE_TOO_MANY_ROWS, "SELECT returns more than one row");
            } else if (step != SQLITE_DONE) {
                call.set(engine_outcome(conn.db, step));
            } else {
                for (size_t i = 0; call.ok() && i < row.size(); ++i) {
                    auto v = conn.variables.find(st.assign_to[i]);
                    if (v != conn.variables.end())
                        call.set(convert_value(v->second.kind, st.assign_to[i], &row[i]));
                }
                for (size_t i = 0; call.ok() && i < row.size(); ++i)
                    call.set(assign_variable(conn, st.assign_to[i], row[i]));
            }
        }
    } else if (step == SQLITE_ROW) {
        if (output) {
            bool truncated = false;
            store_row(call, st, stmt, nullptr, output, 0, output->sqld, &truncated);
            if (call.ok() && truncated) call.fail(SQLE_TRUNCATED);
        }
    } else if (step == SQLITE_DONE) {
        if (sqlite3_column_count(stmt) > 0) {
            call.fail(SQLE_NOTFOUND);
        } else if (st.is_dml) {
            int changes = sqlite3_changes(conn.db);
            call.ca()->sqlerrd[SQLCA_ROW_COUNT] = changes;
            if (changes == 0) call.fail(SQLE_NOTFOUND);
        }
    } else {
        call.set(engine_outcome(conn.db, step));
        if (st.is_ddl)
            abandon_statement(conn, true, true);
        else
            log_statement_failed(conn);
    }
    sqlite3_reset(stmt);
    if (call.ok() && st.is_ddl) {
        Outcome c = after_statement(conn, st.is_ddl, &st.definition);
        if (c.sqlcode) call.set(std::move(c));
    }
    if (st.has_script) script_warns(call, st);
}

int rows_per_block(const sqlda* d, unsigned short rows) {
    if (!d || rows == 0 || d->sqld < 0) return -1;
    if (d->sqld % rows != 0) return -1;
    return d->sqld / rows;
}

}  // namespace esqlrt

using namespace esqlrt;

// ---- Statements --------------------------------------------------------------------------------

ESQLRT_API void dbpp_prepare_describe_16(_sqlca* ca, const char*, unsigned short* statement, const char* text,
                                         sqlda* output, sqlda* input, unsigned int options) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_prepare_describe", text ? text : "");
        if (!call.ok()) return;
        Statement* st = prepare(call, text);
        if (!st) return;
        if (statement) *statement = st->number;
        if (output) describe_output(call.conn(), *st, output, options);
        if (input) describe_input(call.conn(), *st, input);
    });
}

ESQLRT_API void dbpp_describe(_sqlca* ca, const char*, unsigned short* statement, sqlda* d,
                              unsigned int options) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_describe");
        if (!call.ok()) return;
        Statement* st = find_statement(call, statement);
        if (!st || !d) {
            if (st) call.fail(SQLE_BAD_DESCRIPTOR);
            return;
        }
        if (options & DB_DESCRIBE_INPUT)
            describe_input(call.conn(), *st, d);
        else
            describe_output(call.conn(), *st, d, options);
    });
}

ESQLRT_API void dbpp_describe_descriptor(_sqlca* ca, const char*, unsigned short* statement,
                                         a_sql_descriptor_handle h, unsigned int options) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_describe_descriptor");
        if (!call.ok()) return;
        Statement* st = find_statement(call, statement);
        if (!st) return;
        if (!h) {
            call.fail(SQLE_BAD_DESCRIPTOR);
            return;
        }
        if (options & DB_DESCRIBE_INPUT)
            describe_input(call.conn(), *st, h->area);
        else
            describe_output(call.conn(), *st, h->area, options);
        h->described = static_cast<unsigned int>(h->area->sqld);
    });
}

ESQLRT_API void dbpp_prepare_exec_drop(_sqlca* ca, const char* text, sqlda* input, sqlda* output) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_prepare_exec_drop", text ? text : "");
        if (!call.ok()) return;
        Statement* st = prepare(call, text);
        if (!st) return;
        uint16_t number = st->number;
        run_once(call, *st, input, 0, input ? input->sqld : 0, output);
        drop_statement(call.conn(), number);
    });
}

ESQLRT_API void dbpp_execute_imm(_sqlca* ca, const char* text, unsigned int) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_execute_imm", text ? text : "");
        if (!call.ok()) return;
        Statement* st = prepare(call, text);
        if (!st) return;
        uint16_t number = st->number;
        run_once(call, *st, nullptr, 0, 0, nullptr);
        drop_statement(call.conn(), number);
    });
}

ESQLRT_API void dbpp_execute_into(_sqlca* ca, const char*, unsigned short* statement, sqlda* input,
                                  sqlda* output) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_execute_into");
        if (!call.ok()) return;
        Statement* st = find_statement(call, statement);
        if (!st) return;
        run_once(call, *st, input, 0, input ? input->sqld : 0, output);
    });
}

ESQLRT_API void dbpp_execute_array(_sqlca* ca, const char*, unsigned short* statement, sqlda* input,
                                   unsigned short rows) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_execute_array");
        if (!call.ok()) return;
        Statement* st = find_statement(call, statement);
        if (!st) return;
        int per = rows_per_block(input, rows);
        if (rows == 0) return;
        if (per < 0) {
            call.fail(SQLE_BAD_DESCRIPTOR);
            return;
        }
        int done = 0;
        for (int r = 0; r < rows && call.ok(); ++r) {
            run_once(call, *st, input, r * per, per, nullptr);
            if (call.out().sqlcode == SQLE_NOTFOUND) call.fail(0);
            if (call.ok()) ++done;
        }
        call.ca()->sqlerrd[SQLCA_ROW_COUNT] = done;
    });
}

ESQLRT_API void dbpp_dropstmt(_sqlca* ca, const char*, unsigned short* statement) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_dropstmt");
        if (!call.ok()) return;
        Statement* st = find_statement(call, statement);
        if (st) drop_statement(call.conn(), st->number);
    });
}

// ---- Transactions and options ------------------------------------------------------------------

ESQLRT_API void dbpp_commit(_sqlca* ca, unsigned int) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_commit");
        if (!call.ok()) return;
        Request request(call.conn());
        call.set(end_transaction(call.conn(), true));
    });
}

ESQLRT_API void dbpp_rollback(_sqlca* ca, unsigned int) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_rollback");
        if (!call.ok()) return;
        Request request(call.conn());
        call.set(end_transaction(call.conn(), false));
    });
}

ESQLRT_API void dbpp_setoption(_sqlca* ca, unsigned int temporary, const char* user, const char* option,
                               sqlda* value) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_setoption", option ? option : "");
        if (!call.ok()) return;
        if (!option || !value || value->sqld < 1) {
            call.fail(SQLE_BAD_DESCRIPTOR);
            return;
        }
        Value v;
        int32_t rc = load_value(&value->sqlvar[0], &v);
        if (rc) {
            call.fail(rc);
            return;
        }
        text_to_database(call.conn().host_texts(), value->sqlvar[0].sqltype, &v);
        Request request(call.conn());
        call.set(set_option_and_follow(call.conn(), temporary != 0, user, option, v.as_text()));
    });
}

ESQLRT_API void dbpp_getoption(_sqlca* ca, const char* option, sqlda* value) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_getoption", option ? option : "");
        if (!call.ok()) return;
        if (!option || !value || value->sqld < 1) {
            call.fail(SQLE_BAD_DESCRIPTOR);
            return;
        }
        Request request(call.conn());
        std::string text;
        Outcome o = get_option(call.conn(), option, &text);
        if (o.sqlcode) {
            call.set(o);
            return;
        }
        bool truncated = false;
        ValueView v;
        v.kind = Value::Text;
        v.bytes = text;
        std::string converted;
        text_to_client(call.conn().host_texts(), value->sqlvar[0].sqltype, false, &v, &converted);
        int32_t rc = store_function(value->sqlvar[0].sqltype)(v, &value->sqlvar[0], 0, false, &truncated);
        if (rc)
            call.fail(rc);
        else if (truncated)
            call.fail(SQLE_TRUNCATED);
    });
}
