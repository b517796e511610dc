// The runtime's calls on cursors: declaring, opening, fetching, putting, updating, closing.
#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/log/log_writer.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/runtime/call.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/sql/parts.h"

namespace esqlrt {
namespace {

// Moves the cursor to row target (from 1); false past either end.
bool move_to(Call& call, Connection& conn, Statement& st, Cursor& cur, int64_t target) {
    if (target == cur.position && cur.has_row) return true;
    // Off its row from here on: a call made meanwhile (a message's callback) finds nothing to keep.
    cur.has_row = false;
    if (conn.row_in_engine == &cur) conn.row_in_engine = nullptr;
    if (target < 1) {
        sqlite3_reset(st.stmt);
        cur.position = 0;
        cur.at_end = false;
        return false;
    }
    if (target < cur.position || (cur.at_end && target >= cur.position)) {
        if (cur.at_end && target >= cur.position) return false;
        sqlite3_reset(st.stmt);
        cur.position = 0;
        cur.at_end = false;
    }
    Request request(conn);
    // A statement checked for its user starts from its first row under what it was checked against:
    // checked again here, where its run begins (the rights or a schema may have moved since it was
    // opened), the file's read lock held from the check to the step.
    std::optional<HeldRead> held;
    if (cur.position == 0 && !st.action && !conn.first_user) {
        held.emplace(conn);
        Outcome allowed = check_again(conn, st);
        if (allowed.sqlcode) {
            call.set(allowed);
            cur.open = false;
            return false;
        }
    }
    while (cur.position < target) {
        int rc = sqlite3_step(st.stmt);
        if (rc == SQLITE_ROW) {
            ++cur.position;
            continue;
        }
        if (rc == SQLITE_DONE) {
            ++cur.position;
            cur.at_end = true;
            return false;
        }
        call.set(engine_outcome(conn.db, rc));
        cur.open = false;
        return false;
    }
    // The row stays in the engine, stored from there; a later call that needs it (a fetch of the
    // same row after other calls, the pieces of long values, a positioned update) has it copied
    // first (call.h).
    cur.has_row = true;
    cur.row_kept = false;
    conn.row_in_engine = &cur;
    return true;
}

// Stores the cursor's current row into output variables first..first+count-1.
void store_current(Call& call, Statement& st, Cursor& cur, sqlda* output, int first, int count,
                   bool* truncated) {
    if (cur.row_kept)
        store_row(call, st, nullptr, &cur.row, output, first, count, truncated);
    else
        store_row(call, st, st.stmt, nullptr, output, first, count, truncated);
}

// A fetch leaves only its own cursor's row in the engine: another cursor's, perhaps over the same
// statement, is copied before this one moves.
void keep_other_row(Connection& conn, const Cursor& cur) {
    if (conn.row_in_engine && conn.row_in_engine != &cur) keep_engine_row(conn);
}

// The engine's functions and the server's that only compute a value.
bool counts_safely(const std::string& function) {
    static const char* const kPure[] = {
        "abs",           "avg",
        "cast",          "char",
        "coalesce",      "count",
        "group_concat",  "hex",
        "ifnull",        "iif",
        "instr",         "kx_concat",
        "kx_domain_id",  "kx_type_scale",
        "kx_type_width", "kx_variable",
        "left",          "length",
        "like",          "glob",
        "locate",        "lower",
        "ltrim",         "max",
        "min",           "nullif",
        "printf",        "format",
        "replace",       "round",
        "rtrim",         "substr",
        "substring",     "sum",
        "total",         "trim",
        "typeof",        "upper",
        "db_property",   "connection_property",
        "property",      "db_extended_property",
        "strftime",      "datetime",
        "date",          "time",
        "julianday",     "unicode",
        "quote",         "zeroblob",
        "unhex",         "sign",
        "concat",        "concat_ws",
    };
    for (const char* p : kPure)
        if (iequals(function, p)) return true;
    return false;
}

// Rows the cursor's query gives, counted by the server; 0 when it cannot tell.
int32_t count_rows(Connection& conn, Statement& st, const sqlda* input) {
    if (!sqlite3_stmt_readonly(st.stmt) || sqlite3_column_count(st.stmt) == 0) return 0;
    const char* sql = sqlite3_sql(st.stmt);
    if (!sql) return 0;
    std::string first = first_word(sql);
    if (first != "SELECT" && first != "WITH" && first != "VALUES") return 0;
    std::string text = std::string("SELECT count(*) FROM (") + sql + "\n)";
    sqlite3_stmt* stmt = nullptr;
    // Counting runs the query once more: only a query of functions without effects is counted (one
    // that deletes a file or runs a procedure would do it twice).
    // It reads what the query reads: with the rights of the query's user.
    std::vector<std::string> functions;
    conn.noting_functions = &functions;
    bool prepared = false;
    if (conn.dba) {
        prepared = sqlite3_prepare_v2(conn.db, text.c_str(), -1, &stmt, nullptr) == SQLITE_OK;
    } else if (st.tree && st.tree->root) {
        prepared = prepare_checked(conn, text, 0, &stmt, nullptr).sqlcode == 0;
    }
    conn.noting_functions = nullptr;
    if (!prepared) {
        sqlite3_finalize(stmt);
        return 0;
    }
    for (const std::string& f : functions)
        if (!counts_safely(f)) {
            sqlite3_finalize(stmt);
            return 0;
        }
    int32_t n = 0;
    a_variable_lookup lookup = variables_of(conn);
    if (bind_values(stmt, input, 0, input ? input->sqld : 0, &lookup, false, &st.lifted, nullptr, nullptr,
                    conn.host_texts(), &st.param_sets) == 0 &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        int64_t c = sqlite3_column_int64(stmt, 0);
        n = c > INT32_MAX ? INT32_MAX : static_cast<int32_t>(c);
    }
    sqlite3_finalize(stmt);
    return n;
}

int64_t target_of(Call& call, Connection& conn, Statement& st, Cursor& cur, unsigned int position,
                  int offset) {
    if (position == DB_FETCH_ABSOLUTE) {
        if (offset >= 0) return offset;
        // From the end: the server counts the rows first.
        while (move_to(call, conn, st, cur, cur.position + 1)) {
        }
        return cur.position + offset;
    }
    return cur.position + offset;
}

}  // namespace
}  // namespace esqlrt

using namespace esqlrt;

ESQLRT_API void dbpp_declare(_sqlca* ca, const char* cursor, const char*, unsigned short* statement,
                             unsigned int) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_declare", cursor ? cursor : "");
        if (!call.ok()) return;
        Statement* st = find_statement(call, statement);
        if (!st) return;
        if (!cursor || !*cursor) {
            call.fail(SQLE_CURSOR_NOT_DECLARED, "no cursor name");
            return;
        }
        Cursor c;
        c.statement = st->number;
        call.conn().cursors[upper(cursor)] = std::move(c);
    });
}

ESQLRT_API void dbpp_open(_sqlca* ca, const char* cursor, sqlda* input, unsigned short,
                          unsigned int options) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_open", cursor ? cursor : "");
        if (!call.ok()) return;
        Cursor* cur = find_cursor(call, cursor, false);
        if (!cur) return;
        Connection& conn = call.conn();
        auto it = conn.statements.find(cur->statement);
        if (it == conn.statements.end()) {
            call.fail(SQLE_INVALID_STATEMENT);
            return;
        }
        Statement& st = *it->second;
        uint16_t number = cur->statement;
        *cur = Cursor();
        cur->statement = number;
        if (script_fails(call, st)) return;
        if (st.action) {
            // A procedure runs when opened; the cursor reads its first result set, if it has one.
            run_once(call, st, input, 0, input ? input->sqld : 0, nullptr);
            if (call.out().sqlcode == SQLE_NOTFOUND) call.fail(0);
            st.pending_sets = std::move(conn.results);
            conn.results.clear();
            if (!call.ok() || st.pending_sets.empty()) {
                st.pending_sets.clear();
                return;
            }
            Outcome o = next_result_set(conn, st);
            if (o.sqlcode) {
                call.set(o);
                return;
            }
            cur->open = true;
            return;
        }
        Outcome allowed = check_again(conn, st);
        if (allowed.sqlcode) {
            call.set(allowed);
            return;
        }
        sqlite3_reset(st.stmt);
        cur->open = true;
        // An insert cursor takes its host values with each put; the values lifted out of its text
        // are its own (a fetch runs it with them).
        if (sqlite3_column_count(st.stmt) == 0 && !st.lifted.empty()) {
            sqlite3_clear_bindings(st.stmt);
            int32_t rc = bind_values(st.stmt, nullptr, 0, 0, nullptr, false, &st.lifted);
            if (rc) {
                cur->open = false;
                call.fail(rc, rc == SQLE_BAD_DESCRIPTOR ? "host values do not match the statement" : "");
                return;
            }
        }
        if (sqlite3_column_count(st.stmt) > 0) {
            sqlite3_clear_bindings(st.stmt);
            a_variable_lookup lookup = variables_of(conn);
            int32_t rc = bind_values(st.stmt, input, 0, input ? input->sqld : 0, &lookup, false, &st.lifted,
                                     nullptr, nullptr, conn.host_texts(), &st.param_sets);
            if (rc) {
                cur->open = false;
                call.fail(rc, rc == SQLE_BAD_DESCRIPTOR ? "host values do not match the statement" : "");
                return;
            }
            Request request(conn);
            Outcome held = wait_for_table_locks(conn, st.tables);
            if (held.sqlcode) {
                cur->open = false;
                call.set(held);
                return;
            }
            if (options & DB_OPEN_COUNT) call.ca()->sqlerrd[SQLCA_ROW_COUNT] = count_rows(conn, st, input);
            if (conn.cancel.load()) {
                cur->open = false;
                call.fail(SQLE_INTERRUPTED);
            }
        }
        script_warns(call, st);
    });
}

ESQLRT_API void dbpp_fetch(_sqlca* ca, const char* cursor, unsigned int position, int offset, sqlda* output,
                           unsigned short, unsigned int) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_fetch", cursor ? cursor : "", true, EngineRow::LeaveToFetch);
        if (!call.ok()) return;
        Cursor* cur = find_cursor(call, cursor, true);
        if (!cur) return;
        Connection& conn = call.conn();
        keep_other_row(conn, *cur);
        Statement& st = *conn.statements[cur->statement];
        if (!st.stmt) {
            call.fail(SQLE_NOTFOUND);
            return;
        }
        int64_t target = target_of(call, conn, st, *cur, position, offset);
        if (!call.ok()) return;
        if (!move_to(call, conn, st, *cur, target)) {
            if (call.ok()) call.fail(SQLE_NOTFOUND);
            return;
        }
        if (output) {
            bool truncated = false;
            store_current(call, st, *cur, output, 0, output->sqld, &truncated);
            if (call.ok() && truncated) call.fail(SQLE_TRUNCATED);
        }
    });
}

ESQLRT_API void dbpp_fetch_array(_sqlca* ca, const char* cursor, unsigned int position, int offset,
                                 sqlda* output, unsigned short rows, unsigned int) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_fetch_array", cursor ? cursor : "", true, EngineRow::LeaveToFetch);
        if (!call.ok()) return;
        Cursor* cur = find_cursor(call, cursor, true);
        if (!cur) return;
        keep_other_row(call.conn(), *cur);
        int per = rows_per_block(output, rows);
        if (per < 0) {
            call.fail(SQLE_BAD_DESCRIPTOR);
            return;
        }
        Connection& conn = call.conn();
        Statement& st = *conn.statements[cur->statement];
        if (!st.stmt) {
            call.fail(SQLE_NOTFOUND);
            return;
        }
        int64_t target = target_of(call, conn, st, *cur, position, offset);
        bool truncated = false;
        int done = 0;
        while (call.ok() && done < rows) {
            if (!move_to(call, conn, st, *cur, target)) break;
            store_current(call, st, *cur, output, done * per, per, &truncated);
            if (!call.ok()) break;
            ++done;
            target = cur->position + 1;
        }
        call.ca()->sqlerrd[SQLCA_ROW_COUNT] = done;
        if (!call.ok()) return;
        if (done == 0)
            call.fail(SQLE_NOTFOUND);
        else if (truncated)
            call.fail(SQLE_TRUNCATED);
    });
}

ESQLRT_API void dbpp_get_data(_sqlca* ca, const char* cursor, unsigned short column, unsigned long offset,
                              sqlda* output, unsigned int) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_get_data", cursor ? cursor : "");
        if (!call.ok()) return;
        Cursor* cur = find_cursor(call, cursor, true);
        if (!cur) return;
        if (!cur->has_row) {
            call.fail(SQLE_NOTFOUND, "no current row");
            return;
        }
        if (!output || output->sqld < 1 || column < 1 || column > cur->row.size()) {
            call.fail(SQLE_BAD_DESCRIPTOR);
            return;
        }
        const Value* at = &cur->row[column - 1];
        a_sqlvar* var = &output->sqlvar[0];
        Statement& st = *call.conn().statements[cur->statement];
        // Pieces are taken from the text as the client reads it.
        Value converted;
        if (const HostTexts* texts = call.conn().host_texts(); texts && at->kind == Value::Text) {
            ValueView view = view_of(*at);
            std::string scratch;
            text_to_client(texts, var->sqltype, national_column(st, column - 1), &view, &scratch);
            if (view.bytes.data() == scratch.data()) {
                converted = Value::text(std::move(scratch));
                at = &converted;
            }
        }
        const Value& v = *at;
        bool uuid = column <= st.uuid_columns.size() && st.uuid_columns[column - 1];
        size_t total = v.kind == Value::Null                            ? 0
                       : v.kind == Value::Text || v.kind == Value::Blob ? v.bytes.size()
                                                                        : v.as_text().size();
        if (uuid && v.kind == Value::Blob && v.bytes.size() == 16 &&
            ESQL_TYPE_BASE(var->sqltype) != ESQL_TYPE_BINARY)
            total = 36;
        if (v.kind == Value::Null || offset >= total) {
            Value empty = v.kind == Value::Null ? Value() : Value::text(std::string());
            bool t = false;
            int32_t rc = store_value(empty, var, 0, false, &t);
            call.fail(rc ? rc : SQLE_NOTFOUND);
            return;
        }
        bool truncated = false;
        int32_t rc = store_value(v, var, offset, uuid, &truncated);
        if (rc)
            call.fail(rc);
        else if (truncated)
            call.fail(SQLE_TRUNCATED);
    });
}

namespace {

std::string quote_name(const char* name) {
    std::string out = "\"";
    for (const char* p = name; *p; ++p) {
        out.push_back(*p);
        if (*p == '"') out.push_back('"');
    }
    out.push_back('"');
    return out;
}

// The one table a cursor's columns come from, and each column's name there; false with a reason
// when they do not all come from one table named once.
bool cursor_table(Statement& st, std::string* schema, std::string* table, std::vector<std::string>* origin,
                  std::string* why) {
    int n = sqlite3_column_count(st.stmt);
    const char* s = nullptr;
    const char* t = nullptr;
    origin->assign(size_t(n), std::string());
    for (int i = 0; i < n; ++i) {
        const char* ti = sqlite3_column_table_name(st.stmt, i);
        const char* c = sqlite3_column_origin_name(st.stmt, i);
        const char* d = sqlite3_column_database_name(st.stmt, i);
        if (!ti || !c || !d || (t && (strcmp(ti, t) != 0 || strcmp(d, s) != 0))) {
            *why = "cursor columns do not all come from one table";
            return false;
        }
        t = ti;
        s = d;
        (*origin)[size_t(i)] = c;
    }
    if (!t) {
        *why = "cursor has no columns of a table";
        return false;
    }
    // A table named more than once (a join with itself, a subquery) or not at all (a view) leaves the
    // row's origin open.
    const char* sql_text = sqlite3_sql(st.stmt);
    if (name_mentions(sql_text ? sql_text : "", t) != 1) {
        *why = "cursor's table is not named exactly once";
        return false;
    }
    *schema = s;
    *table = t;
    return true;
}

// A put into a cursor over one table's columns inserts a row of those columns into the table, as
// the server's cursors do; the INSERT runs with the user's own rights.
void put_through_query(Call& call, Statement& st, sqlda* input, int per, unsigned short rows) {
    Connection& conn = call.conn();
    std::string schema, table, why;
    std::vector<std::string> origin;
    if (!cursor_table(st, &schema, &table, &origin, &why)) {
        call.fail(SQLE_NOT_SUPPORTED, why);
        return;
    }
    if (per > int(origin.size())) {
        call.fail(SQLE_BAD_DESCRIPTOR, "more host variables than cursor columns");
        return;
    }
    std::string sql = "INSERT INTO " + quote_name(schema.c_str()) + "." + quote_name(table.c_str()) + " (";
    std::string values;
    for (int i = 0; i < per; ++i) {
        sql += (i ? ", " : "") + quote_name(origin[size_t(i)].c_str());
        values += i ? ", ?" : "?";
    }
    sql += ") VALUES (" + values + ")";
    Request request(conn);
    Statement insert;
    insert.is_dml = true;
    Outcome prepared = prepare_checked(conn, sql, 0, &insert.stmt, nullptr, &insert.tables);
    if (prepared.sqlcode) {
        call.set(prepared);
        return;
    }
    int done = 0;
    for (int r = 0; r < rows && call.ok(); ++r) {
        run_once(call, insert, input, r * per, per, nullptr);
        if (call.ok()) ++done;
    }
    call.ca()->sqlerrd[SQLCA_ROW_COUNT] = done;
}

// An insert the engine runs as it was prepared: no procedure, no scripted answer, no variables
// assigned, no definition.
bool plain_insert(const Statement& st) {
    return st.stmt && !st.action && !st.has_script && st.assign_to.empty() && st.is_dml && !st.is_ddl &&
           !st.is_own_table && sqlite3_column_count(st.stmt) == 0;
}

// Rows of a put per statement of several rows at most, and values (the statement's program grows
// with both); fewer rows than kFewestRows go one by one.
constexpr int kMostRows = 512;
constexpr int kMostValues = 4096;
constexpr int kFewestRows = 8;

std::string dialect_name(const sql::Node* name) {
    std::string text;
    for (const sql::Node* part : name->kids) text += quote_name(part->value.c_str()) + ".";
    return text + quote_name(name->value.c_str());
}

// The dialect's text of st's insert for rows rows; empty unless st inserts one row of host values,
// each a plain marker, into a named table (the text of several rows then means the same).
std::string rows_insert_text(const Statement& st, int per, int rows) {
    if (!st.tree || !st.tree->root || !st.lifted.empty() || st.tree->secret) return std::string();
    const sql::Node* root = st.tree->root;
    if (root->kind != sql::Kind::Insert) return std::string();
    const sql::InsertNode insert(root);
    const sql::Node* table = insert.table();
    const sql::Node* source = insert.source();
    const sql::Node* columns = insert.columns();
    if (insert.existing() != sql::Existing::None || insert.with() || !table ||
        table->kind != sql::Kind::Name || !source || source->kind != sql::Kind::Values ||
        source->kids.size() != 1)
        return std::string();
    const sql::Node* row = source->kids[0];
    if (!row || row->kind != sql::Kind::List || row->kids.size() != size_t(per)) return std::string();
    for (const sql::Node* v : row->kids)
        if (!v || v->kind != sql::Kind::HostValue || v->value != "?") return std::string();
    std::string text = "INSERT INTO " + dialect_name(table);
    if (columns) {
        if (columns->kind != sql::Kind::List) return std::string();
        text += " (";
        for (size_t i = 0; i < columns->kids.size(); ++i) {
            const sql::Node* c = columns->kids[i];
            if (!c || c->kind != sql::Kind::Name || !c->kids.empty()) return std::string();
            text += (i ? ", " : "") + quote_name(c->value.c_str());
        }
        text += ")";
    }
    return text + host_value_rows(per, rows);
}

// Whether the one table st writes has a foreign key to itself (or cannot be told). The engine
// checks a statement's foreign keys when it ends: in a statement of several rows a row could find
// its parent in a later row, where alone it fails.
bool refers_to_itself(Connection& conn, const Statement& st) {
    const std::string* table = nullptr;
    for (const auto& use : st.tables) {
        if (!use.second) continue;
        if (table) return true;
        table = &use.first;
    }
    if (!table) return true;
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(
            conn.db, "SELECT count(*) FROM pragma_foreign_key_list(?1) WHERE \"table\" = ?1 COLLATE NOCASE",
            -1, &q, nullptr) != SQLITE_OK) {
        sqlite3_finalize(q);
        return true;
    }
    sqlite3_bind_text(q, 1, table->c_str(), -1, SQLITE_TRANSIENT);
    const bool itself = sqlite3_step(q) != SQLITE_ROW || sqlite3_column_int(q, 0) != 0;
    sqlite3_finalize(q);
    return itself;
}

// The statement of st's insert for several rows, made when first wanted and again when the rights
// or the schema it was made under have changed; null when st has none or it cannot be made (the
// rows then go one by one, which reports whatever is wrong).
sqlite3_stmt* rows_insert(Connection& conn, Statement& st, int per, int rows) {
    Statement::RowsInsert& r = st.rows_insert;
    const int64_t schema = schema_version(conn);
    // Decided already, without a statement when st has none; a put shorter than the statement (a
    // table's last) goes one by one.
    if (r.beside == st.stmt && r.rights == st.rights_checked && r.schema == schema)
        return r.stmt && r.rows <= rows ? r.stmt : nullptr;
    sqlite3_finalize(r.stmt);
    r = Statement::RowsInsert();
    r.beside = st.stmt;
    r.rights = st.rights_checked;
    r.schema = schema;
    const std::string text = rows_insert_text(st, per, rows);
    if (text.empty() || refers_to_itself(conn, st)) return nullptr;
    std::string sql;
    std::vector<std::string> assign;
    sqlite3_stmt* made = nullptr;
    if (engine_statement(conn, text, &sql, &assign).sqlcode ||
        prepare_checked(conn, sql, SQLITE_PREPARE_PERSISTENT, &made, nullptr).sqlcode || !assign.empty()) {
        sqlite3_finalize(made);
        return nullptr;
    }
    r.stmt = made;
    r.rows = rows;
    return made;
}

// Several rows through one prepared insert: a wide put is one request, so its rights, the table
// locks and the transaction are seen to once. Whole groups of rows go in as one statement of
// several rows, the rest one row at a time; a group that fails is undone alone by the engine and
// its rows are put again one at a time, so a fault stops the put at its row with the error that row
// gives alone, the rows before it put and counted.
void put_many(Call& call, Statement& st, sqlda* input, int per, unsigned short rows) {
    Connection& conn = call.conn();
    Request request(conn);
    // The check holds until the rows are in: for a user whose rights are checked the transaction
    // opens first (the schema and the rights cannot move under it).
    const bool was_open = !sqlite3_get_autocommit(conn.db);
    bool begun = false;
    if (!conn.first_user) {
        Outcome pre = before_step(conn, st);
        if (pre.sqlcode) {
            call.set(pre);
            return;
        }
        begun = true;
    }
    Outcome allowed = check_again(conn, st);
    if (allowed.sqlcode) {
        if (begun) abandon_statement(conn, st.is_ddl, was_open);
        call.set(allowed);
        return;
    }
    a_variable_lookup lookup = variables_of(conn);
    const int group = std::min({int(rows), kMostRows, kMostValues / std::max(per, 1)});
    sqlite3_stmt* several = group >= kFewestRows ? rows_insert(conn, st, per, group) : nullptr;
    const int in_group = several ? st.rows_insert.rows : 0;
    // The values are bound where they are; unbound before the call ends.
    struct Unbind {
        sqlite3_stmt* one;
        sqlite3_stmt* several;
        ~Unbind() {
            sqlite3_clear_bindings(one);
            if (several) sqlite3_clear_bindings(several);
        }
    } unbind{st.stmt, several};
    sqlite3_reset(st.stmt);
    // The transaction stays open from the first statement on; should it have ended, the next
    // statement opens it as one of its own would.
    auto start = [&](bool first) {
        if ((first && !begun) || sqlite3_get_autocommit(conn.db)) {
            Outcome pre = before_step(conn, st);
            if (pre.sqlcode) {
                call.set(pre);
                return false;
            }
        } else {
            log_statement_start(conn);
        }
        return true;
    };
    int done = 0;
    // One row at a time from row to end; false when a row failed.
    auto one_by_one = [&](int end) {
        for (; done < end; ++done) {
            int32_t rc = bind_values(st.stmt, input, done * per, per, &lookup, true, &st.lifted, nullptr,
                                     nullptr, conn.host_texts(), &st.param_sets);
            if (rc) {
                call.fail(rc, rc == SQLE_BAD_DESCRIPTOR ? "host values do not match the statement" : "");
                return false;
            }
            if (!start(done == 0)) return false;
            const int step = sqlite3_step(st.stmt);
            if (step != SQLITE_DONE) {
                call.set(engine_outcome(conn.db, step));
                log_statement_failed(conn);
                sqlite3_reset(st.stmt);
                return false;
            }
            sqlite3_reset(st.stmt);
        }
        return true;
    };
    // Each row's values are taken in the sets the statement of one row takes them in.
    std::vector<sql::HostSet> group_sets;
    if (!st.param_sets.empty())
        for (int k = 0; k < in_group * per; ++k)
            group_sets.push_back(size_t(k % per) < st.param_sets.size() ? st.param_sets[size_t(k % per)]
                                                                        : sql::HostSet::AsSent);
    while (in_group && rows - done >= in_group) {
        int32_t rc = bind_values(several, input, done * per, in_group * per, &lookup, true, nullptr, nullptr,
                                 nullptr, conn.host_texts(), &group_sets);
        if (rc) {
            call.fail(rc, rc == SQLE_BAD_DESCRIPTOR ? "host values do not match the statement" : "");
            break;
        }
        if (!start(done == 0)) break;
        const int step = sqlite3_step(several);
        if (step == SQLITE_DONE) {
            sqlite3_reset(several);
            done += in_group;
            continue;
        }
        Outcome failed = engine_outcome(conn.db, step);
        log_statement_failed(conn);
        sqlite3_reset(several);
        // Undone alone, the transaction still open: the group's rows one by one find the row.
        if (sqlite3_get_autocommit(conn.db)) {
            call.set(failed);
            break;
        }
        if (!one_by_one(done + in_group)) break;
    }
    if (call.ok()) one_by_one(rows);
    // A transaction opened for rows none of which went in ends with the put.
    if (!call.ok() && done == 0 && begun) abandon_statement(conn, st.is_ddl, was_open);
    call.ca()->sqlerrd[SQLCA_ROW_COUNT] = done;
}

void put_rows(Call& call, const char* cursor, sqlda* input, unsigned short rows) {
    Cursor* cur = find_cursor(call, cursor, true);
    if (!cur) return;
    Statement& st = *call.conn().statements[cur->statement];
    int per = rows_per_block(input, rows);
    if (rows == 0) return;
    if (per < 0) {
        call.fail(SQLE_BAD_DESCRIPTOR);
        return;
    }
    if (st.stmt && sqlite3_column_count(st.stmt) > 0) {
        put_through_query(call, st, input, per, rows);
        return;
    }
    if (rows > 1 && plain_insert(st)) {
        put_many(call, st, input, per, rows);
        return;
    }
    int done = 0;
    for (int r = 0; r < rows && call.ok(); ++r) {
        run_once(call, st, input, r * per, per, nullptr);
        if (call.out().sqlcode == SQLE_NOTFOUND) call.fail(0);
        if (call.ok()) ++done;
    }
    call.ca()->sqlerrd[SQLCA_ROW_COUNT] = done;
}
}  // namespace

ESQLRT_API void dbpp_put_into(_sqlca* ca, const char* cursor, sqlda* input, sqlda*) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_put_into", cursor ? cursor : "");
        if (!call.ok()) return;
        put_rows(call, cursor, input, 1);
    });
}

ESQLRT_API void dbpp_put_array(_sqlca* ca, const char* cursor, sqlda* input, unsigned short rows) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_put_array", cursor ? cursor : "");
        if (!call.ok()) return;
        put_rows(call, cursor, input, rows);
    });
}

namespace {

// The UPDATE that changes the current row of a cursor over st; empty with a reason when the
// cursor's columns cannot name one row of one table, and its SQLCODE (a device error when the
// engine had no descriptor left to read the table's definition).
std::string positioned_update(Connection& conn, Statement& st, int columns, std::vector<int>* key_columns,
                              std::string* why, int32_t* sqlcode) {
    *sqlcode = SQLE_NOT_SUPPORTED;
    int n = sqlite3_column_count(st.stmt);
    if (columns < 1 || columns > n) {
        *why = "descriptor does not fit the cursor";
        return std::string();
    }
    std::string schema_name, table_name;
    std::vector<std::string> origin;
    if (!cursor_table(st, &schema_name, &table_name, &origin, why)) return std::string();
    const char* schema = schema_name.c_str();
    const char* table = table_name.c_str();
    // The row is named by the primary key, or by every column of a table without one.
    std::string info = "SELECT name, pk FROM pragma_table_info(?1, ?2)";
    sqlite3_stmt* q = nullptr;
    if (const int rc = sqlite3_prepare_v2(conn.db, info.c_str(), -1, &q, nullptr); rc != SQLITE_OK) {
        *why = engine_text(conn.db, rc);
        if (engine_shortage(conn.db, rc)) *sqlcode = SQLE_DEVICE_ERROR;
        return std::string();
    }
    sqlite3_bind_text(q, 1, table, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(q, 2, schema, -1, SQLITE_TRANSIENT);
    std::vector<std::string> all, keys;
    while (sqlite3_step(q) == SQLITE_ROW) {
        std::string name = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
        all.push_back(name);
        if (sqlite3_column_int(q, 1) > 0) keys.push_back(name);
    }
    sqlite3_finalize(q);
    const std::vector<std::string>& needed = keys.empty() ? all : keys;
    key_columns->clear();
    for (const std::string& k : needed) {
        int found = -1;
        for (int i = 0; i < n && found < 0; ++i)
            if (iequals(origin[i], k)) found = i;
        if (found < 0) {
            *why = "cursor does not hold the columns that name its row";
            return std::string();
        }
        key_columns->push_back(found);
    }
    std::string target = quote_name(schema) + "." + quote_name(table);
    std::string sql = "UPDATE " + target + " SET ";
    for (int i = 0; i < columns; ++i) sql += (i ? ", " : "") + quote_name(origin[i].c_str()) + " = ?";
    std::string where;
    for (size_t k = 0; k < key_columns->size(); ++k)
        where += (k ? " AND " : "") + quote_name(origin[(*key_columns)[k]].c_str()) + " IS ?";
    if (keys.empty())
        sql += " WHERE rowid = (SELECT rowid FROM " + target + " WHERE " + where + " LIMIT 1)";
    else
        sql += " WHERE " + where;
    return sql;
}

}  // namespace

ESQLRT_API void dbpp_update(_sqlca* ca, const char* cursor, sqlda* input) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_update", cursor ? cursor : "");
        if (!call.ok()) return;
        Cursor* cur = find_cursor(call, cursor, true);
        if (!cur) return;
        Connection& conn = call.conn();
        Statement& st = *conn.statements[cur->statement];
        if (!cur->has_row) {
            call.fail(SQLE_NOTFOUND, "no current row");
            return;
        }
        if (!st.stmt || !input) {
            call.fail(SQLE_BAD_DESCRIPTOR);
            return;
        }
        std::vector<int> keys;
        std::string why;
        int32_t refused = 0;
        std::string sql = positioned_update(conn, st, input->sqld, &keys, &why, &refused);
        if (sql.empty()) {
            call.fail(refused, why);
            return;
        }
        std::vector<Value> fresh(input->sqld);
        for (int i = 0; i < input->sqld; ++i) {
            const a_sqlvar& var = input->sqlvar[i];
            int32_t rc = ESQL_TYPE_BASE(var.sqltype) == ESQL_TYPE_VARIABLE ? SQLE_NOT_SUPPORTED
                                                                           : load_value(&var, &fresh[i]);
            if (rc) {
                call.fail(rc);
                return;
            }
            text_to_database(conn.host_texts(), var.sqltype, &fresh[i]);
        }
        Request request(conn);
        Statement update;
        update.is_dml = true;
        Outcome prepared = prepare_checked(conn, sql, 0, &update.stmt, nullptr);
        if (prepared.sqlcode) {
            call.set(prepared);
            return;
        }
        int index = 1;
        for (const Value& v : fresh) bind_value(update.stmt, index++, v);
        for (int k : keys) bind_value(update.stmt, index++, cur->row[k]);
        Outcome pre = before_step(conn, update);
        if (pre.sqlcode) {
            call.set(pre);
            return;
        }
        const int rc = sqlite3_step(update.stmt);
        if (rc != SQLITE_DONE) {
            call.set(engine_outcome(conn.db, rc));
            log_statement_failed(conn);
            return;
        }
        if (sqlite3_changes(conn.db) == 0) {
            call.fail(SQLE_NOTFOUND, "the cursor's row is gone");
            return;
        }
        call.ca()->sqlerrd[SQLCA_ROW_COUNT] = 1;
        for (size_t i = 0; i < fresh.size(); ++i) cur->row[i] = fresh[i];
    });
}

ESQLRT_API void dbpp_resume(_sqlca* ca, const char* cursor) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_resume", cursor ? cursor : "");
        if (!call.ok()) return;
        Cursor* cur = find_cursor(call, cursor, true);
        if (!cur) return;
        Connection& conn = call.conn();
        Statement& st = *conn.statements[cur->statement];
        if (!st.action || st.pending_sets.empty()) {
            call.fail(SQLE_PROCEDURE_COMPLETE, "Procedure has completed");
            return;
        }
        uint16_t number = cur->statement;
        *cur = Cursor();
        cur->statement = number;
        Outcome o = next_result_set(conn, st);
        if (o.sqlcode) {
            call.set(o);
            return;
        }
        cur->open = true;
    });
}

ESQLRT_API void dbpp_close(_sqlca* ca, const char* cursor) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_close", cursor ? cursor : "");
        if (!call.ok()) return;
        Cursor* cur = find_cursor(call, cursor, true);
        if (!cur) return;
        auto it = call.conn().statements.find(cur->statement);
        if (it != call.conn().statements.end() && it->second->stmt) sqlite3_reset(it->second->stmt);
        uint16_t number = cur->statement;
        *cur = Cursor();
        cur->statement = number;
    });
}

namespace esqlrt {

std::string host_value_rows(int columns, int rows) {
    std::string text = " VALUES ";
    text.reserve(text.size() + static_cast<size_t>(rows) * (static_cast<size_t>(columns) * 3 + 3));
    for (int r = 0; r < rows; ++r) {
        text += r ? ", (" : "(";
        for (int c = 0; c < columns; ++c) text += c ? ", ?" : "?";
        text += ")";
    }
    return text;
}

}  // namespace esqlrt
