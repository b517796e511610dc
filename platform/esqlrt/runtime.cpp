// The runtime's entry points over the in-process server.
//
// Areas are found through a process-wide registry under one mutex. Every other piece of state
// belongs to the area's thread; db_cancel_request alone comes from elsewhere, and touches only the
// connection's atomic flags while it holds the registry lock, which connections are ended under.
#include "runtime.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <unordered_map>

#include "dbstore.h"
#include "esqlrt.h"
#include "esqlrt_control.h"
#include "log/log_writer.h"
#include "sql_text.h"

// Carries calls of a C client from its communication area to a SQLite connection and back. A
// typical call runs inside guarded and builds a Call, which finds the area and its current
// connection; the work leaves its result in the Call's Outcome, and the destructor writes that
// into the caller's area. The order is db_init, a connect, then a prepare, whose number the
// describe, execute and cursor calls name. SQL text goes through prepare and run_once, fetches
// through move_to and store_row. A write opens a transaction that lasts until a commit, a rollback
// or a definition.
#define ESQLRT_API extern "C" __attribute__((visibility("default")))

namespace esqlrt {
namespace {

// Guards g_areas and the connection lists inside the areas, because drop_connection and
// db_cancel_request reach connections of other threads. It is not recursive: code that runs while
// it is held, such as the Connection destructor under end_connection, must not take it again.
std::mutex g_registry_lock;
// Keyed by the address of the caller's structure, so a copy of that structure is another area. The
// map owns the areas through plain pointers; db_fini takes the entry out and then deletes the
// area.
std::unordered_map<const _sqlca*, Area*> g_areas;
std::atomic<uint64_t> g_registry_changes{0};  // counts every change of g_areas, made under the lock
// Raised before use, so the first connection gets 1. A connect that fails uses up its number too.
std::atomic<int> g_connection_ids{0};

Area* find_area(const _sqlca* ca) {
    std::lock_guard<std::mutex> guard(g_registry_lock);
    auto it = g_areas.find(ca);
    return it == g_areas.end() ? nullptr : it->second;
}

// The area of a call: an area belongs to one thread, which finds it again without the lock
// until the registry changes.
Area* area_of_call(const _sqlca* ca) {
    struct Last {
        const _sqlca* ca = nullptr;
        Area* area = nullptr;
        uint64_t changes = 0;
        bool valid = false;
    };
    // A failed lookup is remembered as well, as a null area. A thread that uses two areas in turn
    // misses this record at each switch and takes the lock.
    thread_local Last last;
    // Read before the lookup: if the registry changes in between, the record carries the older
    // number and the next call looks again. Read afterwards, it could mark a stale area as
    // current. An area ended and started again at one address moves the counter by two, say from 4
    // to 6, so its old pointer is not used.
    const uint64_t changes = g_registry_changes.load(std::memory_order_acquire);
    if (last.valid && last.ca == ca && last.changes == changes) return last.area;
    Area* area = find_area(ca);
    last = Last{ca, area, changes, true};
    return area;
}

// The named codes are tested before the general signs, so SQLE_NOTFOUND gives 02000 and 01000 is
// left for the other warnings.
void set_state(_sqlca* ca, int32_t code) {
    const char* state = "00000";
    if (code == SQLE_NOTFOUND)
        state = "02000";
    else if (code == SQLE_TRUNCATED)
        state = "01004";
    else if (code > 0)
        state = "01000";
    else if (code == SQLE_SYNTAX_ERROR)
        state = "42000";
    else if (code == SQLE_TABLE_NOT_FOUND)
        state = "42S02";
    else if (code == SQLE_COLUMN_NOT_FOUND)
        state = "42S22";
    else if (code >= SQLE_INDEX_NOT_UNIQUE && code <= SQLE_PRIMARY_KEY_NOT_UNIQUE)
        state = "23000";
    else if (code == SQLE_LOCKED)
        state = "40001";
    else if (code < 0)
        state = "HY000";
    memcpy(ca->sqlstate, state, 6);
}

// Writes an outcome into the caller's area (and the area's full text).
void put_outcome(_sqlca* ca, Area* area, const Outcome& out) {
    ca->sqlcode = out.sqlcode;
    // A code without a text gets the general text of that code, so callers may fail with a bare
    // code.
    const std::string_view text =
        out.text.empty() && out.sqlcode != 0 ? std::string_view(code_text(out.sqlcode)) : out.text;
    // The field is cut at its size and has no terminator when full, so sqlerrml carries the
    // length. The uncut text goes into last_text, which sqlerror_message reads.
    size_t n = text.size() < sizeof ca->sqlerrmc ? text.size() : sizeof ca->sqlerrmc;
    memset(ca->sqlerrmc, 0, sizeof ca->sqlerrmc);
    memcpy(ca->sqlerrmc, text.data(), n);
    ca->sqlerrml = static_cast<int16_t>(n);
    // An error without a place in the text has a negative offset, which the client sees as 0.
    // Counts, when present, are written over this slot, since they fill sqlerrd 1 to 3.
    ca->sqlerrd[1] = out.error_offset < 0 ? 0 : out.error_offset;
    if (out.has_counts)
        for (int i = 0; i < 3; ++i) ca->sqlerrd[1 + i] = out.counts[i];
    memset(ca->sqlwarn, 0, sizeof ca->sqlwarn);
    if (out.sqlcode > 0 && out.sqlcode != SQLE_NOTFOUND) ca->sqlwarn[0] = 'W';
    if (out.sqlcode == SQLE_TRUNCATED) ca->sqlwarn[1] = 'W';
    set_state(ca, out.sqlcode);
    if (area) {
        if (out.sqlcode == 0)
            area->last_text.clear();
        else
            area->last_text.assign(text);
    }
}

// One call from start to end: finds the area and its connection, clears the outcome, records the
// call, and on leaving writes the outcome and records it.
class Call {
  public:
    // text: the call's argument for the record, kept by the caller for the call.
    Call(_sqlca* ca, const char* name, const char* text = "", bool needs_connection = true)
        : ca_(ca), name_(name), text_(text) {
        start(needs_connection);
    }
    Call(_sqlca* ca, const char* name, std::string text, bool needs_connection = true)
        : ca_(ca), name_(name), owned_text_(std::move(text)) {
        // text_ points into the object's own string, which a copy of the Call would break.
        text_ = owned_text_.c_str();
        start(needs_connection);
    }
    // Runs on early returns too, so a call just sets out_ and leaves. An area that was never
    // started still gets its code written; a null ca is only traced.
    ~Call() {
        try {
            // Asked again: the call may have ended its connection.
            if (Connection* c = area_ ? area_->current() : nullptr) flush_pending_audit(*c);
            if (ca_) put_outcome(ca_, area_, out_);
            if (control_tracing())
                control_trace(1, name_, ca_, text_, ca_ ? out_.sqlcode : SQLE_NOT_INITIALIZED);
        } catch (...) {
            // An exception that left a destructor would end the process, so it is turned into an
            // outcome.
            no_memory(ca_);
        }
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // True at code 0 alone: a warning or not found counts as not ok, so callers that go on after
    // one first set the code back with fail(0).
    bool ok() const { return ca_ && out_.sqlcode == 0; }
    Area* area() { return area_; }
    Connection& conn() { return *conn_; }
    Outcome& out() { return out_; }
    _sqlca* ca() { return ca_; }
    void fail(int32_t code, std::string text = std::string()) {
        out_.sqlcode = code;
        out_.text = std::move(text);
    }
    void set(Outcome o) { out_ = std::move(o); }

  private:
    void start(bool needs_connection) {
        // Comes before the null test, so a call without an area is recorded too.
        if (control_tracing()) control_trace(0, name_, ca_, text_, 0);
        if (!ca_) return;
        area_ = area_of_call(ca_);
        // Cleared before the work, because run_once and the array calls write their row count into
        // sqlerrd directly and not through the outcome.
        for (int i = 0; i < 6; ++i) ca_->sqlerrd[i] = 0;
        if (!area_) {
            out_.sqlcode = SQLE_NOT_INITIALIZED;
            return;
        }
        // May be null when no connection is needed: a call that passes false must not use conn().
        conn_ = area_->current();
        if (needs_connection && !conn_) out_.sqlcode = SQLE_NOT_CONNECTED;
        // Another thread can set dropped at any time, and this is where the owner learns of it.
        // The connection stays in the area until a disconnect or db_fini ends it.
        if (needs_connection && conn_ && conn_->dropped.load()) {
            out_.sqlcode = SQLE_NOT_CONNECTED;
            out_.text = "The connection was dropped";
        }
    }

    _sqlca* ca_;
    const char* name_;
    const char* text_ = "";
    std::string owned_text_;
    Area* area_ = nullptr;
    Connection* conn_ = nullptr;
    Outcome out_;
};

// A request that runs on the server: it can be cancelled and it delivers queued messages.
class Request {
  public:
    explicit Request(Connection& conn) : conn_(conn) {
        // Clears a cancel left from an earlier request, except on a dropped connection, whose
        // requests start out cancelled. busy goes up only afterwards, so a db_cancel_request that
        // sees busy sets a flag which this constructor no longer clears.
        conn_.cancel.store(conn_.dropped.load());
        conn_.busy.store(true);
        control_deliver_messages(conn_);
    }
    // Requests on one connection must not nest: the inner one would lower busy while the outer
    // still runs. run_once and move_to make their own.
    ~Request() { conn_.busy.store(false); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

  private:
    Connection& conn_;
};

std::string upper(const char* s) {
    std::string out;
    for (; s && *s; ++s) out.push_back(ascii_upper(*s));
    return out;
}

// Returns null with the code already set, so callers just leave. A number is good until
// drop_statement removes it; later it may name a new statement, once the numbering has come round.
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
    // A null name is looked up as an empty one, which dbpp_declare refuses to store, so it ends as
    // not declared.
    auto it = call.conn().cursors.find(std::string_view(name ? name : ""));
    if (it == call.conn().cursors.end()) {
        call.fail(SQLE_CURSOR_NOT_DECLARED);
        return nullptr;
    }
    if (must_be_open && !it->second.open) {
        call.fail(SQLE_CURSOR_NOT_OPEN);
        return nullptr;
    }
    return &it->second;
}

// The connection's variables, as host values of type 600 name them.
a_variable_lookup variables_of(Connection& conn) {
    // The function holds the connection by reference, and the pointer it returns leads into the
    // variable map, so both are for use within the call.
    return [&conn](const std::string& name) -> const Value* {
        auto it = conn.variables.find(upper(name.c_str()));
        return it == conn.variables.end() ? nullptr : &it->second.value;
    };
}

// ---- Transactions ------------------------------------------------------------------------------

Outcome exec_plain(sqlite3* db, const char* sql) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? Outcome() : engine_outcome(db, rc);
}

// The server runs every connection in a transaction that a commit or rollback ends: work that
// writes opens one when none is open. Definitions commit what came before and themselves.
Outcome before_step(Connection& conn, Statement& st) {
    if (!st.stmt) return Outcome();
    Outcome o;
    // A definition ends the open transaction first, so a later rollback cannot undo what came
    // before it. run_once commits once more if a transaction is open after the definition.
    if (st.is_ddl) {
        if (!sqlite3_get_autocommit(conn.db)) o = exec_plain(conn.db, "COMMIT");
    } else if (!sqlite3_stmt_readonly(st.stmt) && sqlite3_get_autocommit(conn.db)) {
        // Takes the write lock at once; a plain BEGIN would put that off until the first write.
        // Reads open no transaction and join the one that is open, if there is one.
        o = exec_plain(conn.db, "BEGIN IMMEDIATE");
    }
    if (o.sqlcode == 0) log_statement_start(conn);
    return o;
}

// ---- Statements --------------------------------------------------------------------------------

bool is_uuid_decl(const char* decl) {
    // The engine gives no declared type for a column that is an expression, so such a column is
    // not treated as a unique identifier.
    if (!decl) return false;
    std::string d;
    for (const char* p = decl; *p; ++p) d.push_back(ascii_lower(*p));
    return d.find("uniqueidentifier") != std::string::npos;
}

// Prepares a text as a statement of the connection; the statement table and the scripts come first.
Statement* prepare(Call& call, const char* text_in) {
    Connection& conn = call.conn();
    std::string text = text_in ? text_in : "";
    auto st = std::make_unique<Statement>();
    st->text = text;
    std::string replacement;
    ScriptAnswer answer;
    std::string run = text;
    std::string rewritten_text;
    // The working copies of a statement may carry a key or a password: wiped when they go.
    struct Wipe {
        std::string* s[3];
        ~Wipe() {
            // capacity() rather than size(), so that bytes left behind a shorter later value are
            // wiped as well.
            for (std::string* w : s) explicit_bzero(w->data(), w->capacity());
        }
    } wipe{{&text, &run, &rewritten_text}};
    // A script may swap the text, order an outcome, or both. A negative code due at prepare ends
    // the call here; other codes are kept on the statement for script_fails and script_warns.
    if (control_match(text, &replacement, &answer)) {
        if (!replacement.empty()) run = replacement;
        if (answer.sqlcode != 0 || answer.phase == ESQLRT_AT_EXECUTE) {
            st->has_script = true;
            st->script = answer;
        }
        if (answer.sqlcode < 0 && answer.phase == ESQLRT_AT_PREPARE) {
            call.fail(answer.sqlcode, answer.message);
            return nullptr;
        }
    }
    // Works on the replaced text, and its result is what both find_action and the engine see, so
    // these steps must keep their order.
    if (rewrite_statement(run, &rewritten_text)) run = rewritten_text;
    // A text with an action is run by a function of the runtime and gets no engine statement, so
    // code that holds a Statement must test action or stmt before it calls the engine.
    st->action = find_action(run, &st->args);
    if (!st->action) {
        std::string sql;
        Outcome rewritten = engine_statement(conn, run, &sql, &st->assign_to);
        if (rewritten.sqlcode) {
            call.set(rewritten);
            return nullptr;
        }
        const char* tail = nullptr;
        // The length counts the closing zero, which lets SQLite read the text in place. The flag
        // says that the statement may be kept and used again.
        int rc = sqlite3_prepare_v3(conn.db, sql.c_str(), static_cast<int>(sql.size()) + 1,
                                    SQLITE_PREPARE_PERSISTENT, &st->stmt, &tail);
        if (rc != SQLITE_OK) {
            Outcome o = engine_outcome(conn.db, rc);
            call.set(o);
            return nullptr;
        }
        // SQLite accepts an empty text or a bare comment and gives no statement for it.
        if (!st->stmt) {
            call.fail(SQLE_SYNTAX_ERROR, "empty statement");
            return nullptr;
        }
        // SQLite compiles the first statement and leaves the rest in tail. For "DELETE FROM a;
        // DELETE FROM b" the rest holds tokens, and the call fails rather than drop the second
        // statement silently; a single further semicolon is let through.
        std::vector<Token> rest = tokenize(tail ? tail : "");
        if (!rest.empty() && !(rest.size() == 1 && rest[0].text == ";")) {
            call.fail(SQLE_SYNTAX_ERROR, "text after the end of the statement");
            return nullptr;
        }
        // is_dml makes run_once report the changed rows, and is_ddl makes before_step and run_once
        // commit.
        std::string kw = first_keyword(run);
        st->is_dml = kw == "INSERT" || kw == "UPDATE" || kw == "DELETE";
        st->is_ddl = kw == "CREATE" || kw == "DROP" || kw == "ALTER" || kw == "VACUUM" || kw == "PRAGMA";
        int n = sqlite3_column_count(st->stmt);
        st->uuid_columns.resize(n);
        for (int i = 0; i < n; ++i) st->uuid_columns[i] = is_uuid_decl(sqlite3_column_decltype(st->stmt, i));
    }
    // Numbers run round; a number still in use is skipped.
    for (int tries = 0; tries < 65536; ++tries) {
        uint16_t number = conn.next_number++;
        // 0 is never handed out: after 65535 the counter overflows to 0 and is set to 1. The 65536
        // tries meet each number from 1 to 65535, so running out of them means that all are in
        // use.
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

void drop_statement(Connection& conn, uint16_t number) {
    // Cursors over the statement are reset before it goes. The fetch, put and update calls rely on
    // this: they index the statement map for an open cursor without a check.
    for (auto& c : conn.cursors)
        if (c.second.statement == number) c.second = Cursor();
    conn.statements.erase(number);
}

// A scripted error or warning due at the statement's first execution.
bool script_fails(Call& call, Statement& st) {
    // A script entry counts once: used is set here or in script_warns, so a second run of the same
    // prepared statement goes through.
    if (!st.has_script || st.script.used || st.script.phase != ESQLRT_AT_EXECUTE) return false;
    if (st.script.sqlcode >= 0) return false;
    st.script.used = true;
    call.fail(st.script.sqlcode, st.script.message);
    return true;
}

void script_warns(Call& call, Statement& st) {
    // Called after the statement has run, so a warning does not keep it from taking effect. An
    // outcome that is already set wins, and the warning is used up all the same.
    if (!st.has_script || st.script.used || st.script.sqlcode <= 0) return;
    st.script.used = true;
    if (call.out().sqlcode == 0) call.fail(st.script.sqlcode, st.script.message);
}

// Stores the statement's current row into output variables first..first+columns-1.
void store_row(Call& call, Statement& st, const std::vector<Value>& row, sqlda* output, int first, int count,
               bool* truncated) {
    int n = static_cast<int>(row.size());
    // Fewer variables than columns are allowed, and the columns to the right are passed over. More
    // are an error, found before anything is stored.
    if (count > n) {
        call.fail(SQLE_BAD_DESCRIPTOR, "more host variables than columns");
        return;
    }
    // The conversion of each column is chosen when its host type is first seen, not per row.
    if (st.stores.size() < size_t(n)) st.stores.resize(size_t(n));
    for (int i = 0; i < count; ++i) {
        // first shifts the window for array fetches: with 3 columns to a row, the third row has
        // first 6 and goes to variables 6, 7 and 8.
        a_sqlvar& var = output->sqlvar[first + i];
        Statement::ColumnStore& to = st.stores[size_t(i)];
        if (!to.store || to.sqltype != var.sqltype) {
            to.sqltype = var.sqltype;
            to.store = store_function(var.sqltype);
            to.uuid = i < static_cast<int>(st.uuid_columns.size()) && st.uuid_columns[i];
        }
        bool t = false;
        int32_t rc = to.store(row[i], &var, 0, to.uuid, &t);
        if (rc) {
            call.fail(rc);
            return;
        }
        *truncated = *truncated || t;
    }
}

// The statement's current row into row, whose buffers serve again.
void read_row(sqlite3_stmt* stmt, std::vector<Value>* row) {
    const size_t n = size_t(sqlite3_column_count(stmt));
    if (row->size() != n) row->resize(n);
    for (size_t i = 0; i < n; ++i) (*row)[i].read_column(stmt, static_cast<int>(i));
}

// Runs a prepared statement to its first row; the row (if any) goes to output.
void run_once(Call& call, Statement& st, const sqlda* input, int first, int count, sqlda* output) {
    Connection& conn = call.conn();
    if (script_fails(call, st)) return;
    Request request(conn);
    if (st.action) {
        // An action takes only its arguments, so the host values reach it through the connection.
        // Clearing before the run matters because a failed load returns with some values left
        // behind.
        conn.action_input.clear();
        for (int i = 0; input && i < count; ++i) {
            Value v;
            int32_t rc = load_value(&input->sqlvar[first + i], &v);
            if (rc) {
                call.fail(rc, "host values do not match the statement");
                return;
            }
            conn.action_input.push_back(std::move(v));
        }
        call.set(st.action(conn, st.args));
        conn.action_input.clear();
        script_warns(call, st);
        return;
    }
    // SQLite refuses to bind values to a statement that has been stepped and not reset.
    sqlite3_reset(st.stmt);
    a_variable_lookup lookup = variables_of(conn);
    // The values are bound where they are: the statement runs within this call, and its bindings
    // are cleared before the call ends.
    struct Unbind {
        sqlite3_stmt* stmt;
        // Covers the early returns below too; otherwise the statement would keep pointers into the
        // client's buffers after the call.
        ~Unbind() { sqlite3_clear_bindings(stmt); }
    } unbind{st.stmt};
    int32_t rc = bind_values(st.stmt, input, first, count, &lookup, true);
    if (rc) {
        call.fail(rc, rc == SQLE_BAD_DESCRIPTOR ? "host values do not match the statement" : "");
        return;
    }
    // Comes after the binding, so a bad host value does not open a transaction.
    Outcome pre = before_step(conn, st);
    if (pre.sqlcode) {
        call.set(pre);
        return;
    }
    int step = sqlite3_step(st.stmt);
    // The first column goes to the variable and no output is filled. A leading plus sign means
    // append: "+v" adds to the variable v.
    if (step == SQLITE_ROW && !st.assign_to.empty()) {
        call.set(st.assign_to[0] == '+'
                     ? append_variable(conn, st.assign_to.substr(1), Value::from_column(st.stmt, 0))
                     : assign_variable(conn, st.assign_to, Value::from_column(st.stmt, 0)));
    } else if (step == SQLITE_ROW) {
        if (output) {
            bool truncated = false;
            std::vector<Value> row;
            read_row(st.stmt, &row);
            store_row(call, st, row, output, 0, output->sqld, &truncated);
            if (call.ok() && truncated) call.fail(SQLE_TRUNCATED);
        }
    } else if (step == SQLITE_DONE) {
        // Ending without a row means not found for a query, and so does a change that touched no
        // row. Other statements end with code 0.
        if (sqlite3_column_count(st.stmt) > 0) {
            call.fail(SQLE_NOTFOUND);
        } else if (st.is_dml) {
            int changes = sqlite3_changes(conn.db);
            call.ca()->sqlerrd[SQLCA_ROW_COUNT] = changes;
            if (changes == 0) call.fail(SQLE_NOTFOUND);
        }
    } else {
        call.set(engine_outcome(conn.db, step));
        log_statement_failed(conn);
    }
    // Comes before the commit below and keeps the statement from holding a read lock between
    // calls.
    sqlite3_reset(st.stmt);
    if (st.is_ddl && call.ok() && !sqlite3_get_autocommit(conn.db)) {
        Outcome c = exec_plain(conn.db, "COMMIT");
        if (c.sqlcode) call.set(c);
    }
    script_warns(call, st);
}

// ---- Cursors -----------------------------------------------------------------------------------

// Moves the cursor to row target (from 1); false past either end.
bool move_to(Call& call, Connection& conn, Statement& st, Cursor& cur, int64_t target) {
    // Position 0 stands before row 1, so a relative fetch of 1 from here gives the first row.
    if (target < 1) {
        sqlite3_reset(st.stmt);
        cur.position = 0;
        cur.at_end = false;
        cur.has_row = false;
        return false;
    }
    if (target == cur.position && cur.has_row) return true;
    // SQLite steps forward only. A target behind the cursor resets the statement and walks again
    // from the start: from row 7 back to row 5 takes five steps. The bindings live through the
    // reset.
    if (target < cur.position || (cur.at_end && target >= cur.position)) {
        // Needed because a step after the end would make SQLite run the query again from row 1.
        if (cur.at_end && target >= cur.position) return false;
        sqlite3_reset(st.stmt);
        cur.position = 0;
        cur.at_end = false;
    }
    Request request(conn);
    // Lowered before the walk, so that one that fails or ends leaves no stale row for
    // dbpp_get_data or dbpp_update.
    cur.has_row = false;
    while (cur.position < target) {
        int rc = sqlite3_step(st.stmt);
        if (rc == SQLITE_ROW) {
            ++cur.position;
            continue;
        }
        if (rc == SQLITE_DONE) {
            // The end stands one place behind the last row: after five rows the position is 6, and
            // an offset of -1 from there gives row 5.
            ++cur.position;
            cur.at_end = true;
            return false;
        }
        // An engine error closes the cursor. Callers tell it from a plain end by asking call.ok().
        call.set(engine_outcome(conn.db, rc));
        cur.open = false;
        return false;
    }
    // The row is kept whole: a fetch of the same row again and the pieces of long values read it.
    read_row(st.stmt, &cur.row);
    cur.has_row = true;
    return true;
}

// Rows the cursor's query gives, counted by the server; 0 when it cannot tell.
int32_t count_rows(Connection& conn, Statement& st, const sqlda* input) {
    // A statement that writes must not run a second time just to be counted.
    if (!sqlite3_stmt_readonly(st.stmt) || sqlite3_column_count(st.stmt) == 0) return 0;
    const char* sql = sqlite3_sql(st.stmt);
    if (!sql) return 0;
    std::string first = first_keyword(sql);
    if (first != "SELECT" && first != "WITH" && first != "VALUES") return 0;
    // The newline keeps a line comment at the end of the query from swallowing the closing
    // bracket.
    std::string text = std::string("SELECT count(*) FROM (") + sql + "\n)";
    // A statement of its own, so the cursor's stays unstepped. The query runs once for the count
    // and again for the rows, so outside a transaction the two can differ when another connection
    // writes in between.
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn.db, text.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return 0;
    int32_t n = 0;
    a_variable_lookup lookup = variables_of(conn);
    if (bind_values(stmt, input, 0, input ? input->sqld : 0, &lookup) == 0 &&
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
        // The walk leaves the position one past the last row. With five rows that is 6, so -1
        // gives row 5, -5 gives row 1, and -6 gives 0, which move_to answers as no row. A walk
        // that failed has set the call's code, which the caller must test.
        return cur.position + offset;
    }
    // Other positions count from the current row, so an offset of 0 fetches the same row again.
    return cur.position + offset;
}

int rows_per_block(const sqlda* d, unsigned short rows) {
    // 12 variables over 4 rows give 3 to a row; over 5 rows they give -1, as they do not divide
    // evenly. Zero rows also give -1, so callers that accept zero rows test for that themselves.
    if (!d || rows == 0 || d->sqld < 0) return -1;
    if (d->sqld % rows != 0) return -1;
    return d->sqld / rows;
}

// ---- Connections -------------------------------------------------------------------------------

void end_connection(Area* area, Connection* conn) {
    // erase destroys the connection under the lock, so a db_cancel_request at that moment finds it
    // whole or not at all. The pointer conn is dead afterwards.
    std::lock_guard<std::mutex> guard(g_registry_lock);
    for (auto it = area->connections.begin(); it != area->connections.end(); ++it) {
        if (it->get() == conn) {
            area->connections.erase(it);
            return;
        }
    }
}

Connection* connection_named(Area* area, const std::string& name) {
    for (auto& c : area->connections)
        if (iequals(c->name, name)) return c.get();
    return nullptr;
}

void disconnect_named(Call& call, const std::string& name, bool named) {
    Area* area = call.area();
    // ALL ends all connections of the area and is no error when there are none. A name left out or
    // empty means the current connection.
    if (named && iequals(name, "ALL")) {
        while (!area->connections.empty()) end_connection(area, area->connections.back().get());
        return;
    }
    Connection* conn = named && !name.empty() ? connection_named(area, name) : area->current();
    if (!conn) {
        call.fail(SQLE_NOT_CONNECTED);
        return;
    }
    end_connection(area, conn);
}

}  // namespace

Connection::~Connection() {
    // The order counts. Statements go before the close, since a handle given to sqlite3_close_v2
    // lives on while a prepared statement is left. Uncommitted work is rolled back while the log
    // is still attached, and pending audit records go out while db is still open.
    backup_forget(*this);
    release_store_files(&held);
    statements.clear();
    sqlite3_finalize(schema_names.version);
    schema_names.version = nullptr;
    if (db) {
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        log_detach(*this);
        flush_pending_audit(*this);
        sqlite3_close_v2(db);
    }
    explicit_bzero(user.data(), user.size());
}

Outcome drop_connection(Connection& self, int id) {
    Outcome out;
    if (id == self.id) {
        out.sqlcode = SQLE_ERROR;
        out.text = "A connection cannot drop itself";
        return out;
    }
    std::lock_guard<std::mutex> guard(g_registry_lock);
    for (auto& entry : g_areas) {
        for (auto& conn : entry.second->connections) {
            if (conn->id != id) continue;
            // Only flags are set, because the connection is in use by its own thread and must be
            // ended there. dropped goes first, so a request that starts between the two stores
            // still begins cancelled.
            conn->dropped.store(true);
            conn->cancel.store(true);
            return out;
        }
    }
    out.sqlcode = SQLE_ERROR;
    out.text = "No connection numbered " + std::to_string(id);
    return out;
}

Outcome open_database(const std::string& path, const std::string& key, sqlite3** db, bool read_only) {
    *db = nullptr;
    Outcome out;
    if (access(path.c_str(), F_OK) != 0) {
        out.sqlcode = SQLE_DATABASE_NOT_FOUND;
        out.text = "database file not found: " + path;
        return out;
    }
    // A file that is there but cannot be read is not said to be missing.
    if (access(path.c_str(), R_OK) != 0) {
        out.sqlcode = SQLE_DEVICE_ERROR;
        out.text = "cannot read the database file " + path + ": " + strerror(errno);
        return out;
    }
    // Files in our format open through the storage VFS; plain SQLite files as they are.
    bool store = is_store_file(path);
    int rc = SQLITE_OK;
    // The key is used only for files in the storage format; for a plain file it is passed over
    // without an error.
    if (store) {
        out = open_store(path, key, db, read_only);
        if (out.sqlcode) return out;
    } else {
        // NOMUTEX fits because a connection is used by one thread. Without the create flag, SQLite
        // makes no new file if the path has gone since the tests above.
        rc = sqlite3_open_v2(path.c_str(), db,
                             (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    }
    if (rc != SQLITE_OK) {
        // The outcome is taken before the close, since its text comes from the handle. SQLite can
        // hand out a handle even when an open fails, and it must be closed.
        out = engine_outcome(*db, rc);
        if (out.sqlcode == SQLE_ERROR || out.sqlcode == SQLE_DATABASE_CORRUPT)
            out.sqlcode = SQLE_DATABASE_NOT_FOUND;
        sqlite3_close_v2(*db);
        *db = nullptr;
        return out;
    }
    // engine_outcome needs the extended codes to tell a primary key from a unique index or a
    // foreign key.
    sqlite3_extended_result_codes(*db, 1);
    // Another connection may be committing: wait for its lock rather than refuse the connection.
    sqlite3_busy_timeout(*db, 10000);
    // The file must be a database, not just any file: an empty file or one with no tables (a
    // header alone) is no database either, rather than a login that fails.
    int tables = 0;
    // SQLite opens a file without judging its content, so this query is the first real test of it.
    // It counts the entries of the schema, indexes and views included.
    rc = sqlite3_exec(
        *db, "SELECT count(*) FROM sqlite_schema",
        [](void* n, int, char** v, char**) {
            *static_cast<int*>(n) = v[0] ? atoi(v[0]) : 0;
            return 0;
        },
        &tables, nullptr);
    if (rc == SQLITE_OK && tables == 0) {
        out.sqlcode = SQLE_DATABASE_NOT_FOUND;
        out.text = "not a database file: " + path;
        sqlite3_close_v2(*db);
        *db = nullptr;
    } else if (rc != SQLITE_OK) {
        out = engine_outcome(*db, rc);
        // Two outcomes keep their own code: a lock, since the file may well be a database, and
        // damage in a file of the storage format, which was recognised already.
        if (out.sqlcode != SQLE_LOCKED && !(store && out.sqlcode == SQLE_DATABASE_CORRUPT)) {
            out.sqlcode = SQLE_DATABASE_NOT_FOUND;
            out.text = "not a database file: " + path;
        }
        sqlite3_close_v2(*db);
        *db = nullptr;
    }
    return out;
}

Outcome engine_outcome(sqlite3* db, int rc) {
    Outcome out;
    if (rc == SQLITE_CONSTRAINT_COMMITHOOK) {
        // The transaction log refused the commit: its reason stands.
        out.text = log_failure(db, &out.sqlcode);
        if (out.sqlcode) return out;
    }
    // The message belongs to the latest engine call on db, so an error must be translated before
    // the handle is used again.
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    out.text = msg ? msg : "";
    if (db) out.error_offset = sqlite3_error_offset(db);
    // The low byte is the primary code: SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xff is 19,
    // SQLITE_CONSTRAINT. The constraint cases then compare the whole rc.
    switch (rc & 0xff) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            out.sqlcode = 0;
            break;
        case SQLITE_INTERRUPT:
            out.sqlcode = SQLE_INTERRUPTED;
            out.text = code_text(SQLE_INTERRUPTED);
            break;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            out.sqlcode = SQLE_LOCKED;
            break;
        case SQLITE_NOMEM:
            out.sqlcode = SQLE_NO_MEMORY;
            break;
        case SQLITE_READONLY:
            out.sqlcode = SQLE_READ_ONLY;
            break;
        case SQLITE_IOERR:
            // A page that fails its checksum or its decryption.
            out.sqlcode = rc == SQLITE_IOERR_DATA ? SQLE_DATABASE_CORRUPT : SQLE_DEVICE_ERROR;
            if (rc == SQLITE_IOERR_DATA) out.text = "The database is damaged: a page fails its check.";
            break;
        case SQLITE_CANTOPEN:
            out.sqlcode = SQLE_DEVICE_ERROR;
            break;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            out.sqlcode = SQLE_DATABASE_CORRUPT;
            break;
        case SQLITE_FULL:
            out.sqlcode = SQLE_DISK_FULL;
            break;
        case SQLITE_AUTH:
            out.sqlcode = SQLE_PERMISSION_DENIED;
            break;
        case SQLITE_MISMATCH:
        case SQLITE_RANGE:
            out.sqlcode = SQLE_CONVERSION_ERROR;
            break;
        case SQLITE_CONSTRAINT:
            switch (rc) {
                case SQLITE_CONSTRAINT_PRIMARYKEY:
                    out.sqlcode = SQLE_PRIMARY_KEY_NOT_UNIQUE;
                    break;
                case SQLITE_CONSTRAINT_UNIQUE:
                    out.sqlcode = SQLE_INDEX_NOT_UNIQUE;
                    break;
                case SQLITE_CONSTRAINT_NOTNULL:
                    out.sqlcode = SQLE_COLUMN_CANNOT_BE_NULL;
                    break;
                case SQLITE_CONSTRAINT_FOREIGNKEY:
                    out.sqlcode = SQLE_FOREIGN_KEY;
                    break;
                case SQLITE_CONSTRAINT_CHECK:
                    out.sqlcode = SQLE_CHECK_CONSTRAINT;
                    break;
                default:
                    out.sqlcode = SQLE_ERROR;
                    break;
            }
            break;
        default: {
            out.sqlcode = SQLE_ERROR;
            // SQLite has one general code for errors in a statement's text, so the wording of the
            // message decides. The words must stand at the start, except for a syntax error, where
            // the offending word comes first, as in near "FORM": syntax error.
            const std::string& t = out.text;
            if (t.rfind("no such table", 0) == 0)
                out.sqlcode = SQLE_TABLE_NOT_FOUND;
            else if (t.rfind("no such column", 0) == 0)
                out.sqlcode = SQLE_COLUMN_NOT_FOUND;
            else if (t.find("syntax error") != std::string::npos || t.rfind("incomplete input", 0) == 0 ||
                     t.rfind("unrecognized token", 0) == 0)
                out.sqlcode = SQLE_SYNTAX_ERROR;
            break;
        }
    }
    return out;
}

const char* code_text(int32_t sqlcode) {
    switch (sqlcode) {
        case SQLE_NOERROR:
            return "";
        case SQLE_NOTFOUND:
            return "Row not found";
        case SQLE_TRUNCATED:
            return "Value truncated";
        case SQLE_NOTHING_TO_DO:
            return "Nothing to do";
        case SQLE_CONNECT_STRING:
            return "Invalid connect string";
        case SQLE_DATABASE_NOT_FOUND:
            return "Specified database not found";
        case SQLE_NO_DATABASE_FILE:
            return "No database file named";
        case SQLE_NOT_INITIALIZED:
            return "Runtime not started for this communication area";
        case SQLE_NOT_CONNECTED:
            return "Not connected to a database";
        case SQLE_INVALID_LOGON:
            return "Invalid user ID or password";
        case SQLE_NO_MEMORY:
            return "Not enough memory";
        case SQLE_INVALID_STATEMENT:
            return "Invalid prepared statement";
        case SQLE_SYNTAX_ERROR:
            return "Syntax error";
        case SQLE_TABLE_NOT_FOUND:
            return "Table not found";
        case SQLE_COLUMN_NOT_FOUND:
            return "Column not found";
        case SQLE_CONVERSION_ERROR:
            return "Cannot convert the value to the host type";
        case SQLE_OVERFLOW_ERROR:
            return "Value out of range for the host type";
        case SQLE_CURSOR_NOT_DECLARED:
            return "Cursor not declared";
        case SQLE_CURSOR_NOT_OPEN:
            return "Cursor not open";
        case SQLE_NO_INDICATOR:
            return "No indicator variable for a NULL value";
        case SQLE_BAD_DESCRIPTOR:
            return "Descriptor does not fit the statement";
        case SQLE_PRIMARY_KEY_NOT_UNIQUE:
            return "Primary key not unique";
        case SQLE_FOREIGN_KEY:
            return "No primary key value for a foreign key";
        case SQLE_COLUMN_CANNOT_BE_NULL:
            return "Column cannot be NULL";
        case SQLE_INDEX_NOT_UNIQUE:
            return "Index not unique";
        case SQLE_INVALID_OPTION:
            return "Invalid option";
        case SQLE_INVALID_OPTION_VALUE:
            return "Invalid option value";
        case SQLE_CHECK_CONSTRAINT:
            return "Check constraint violated";
        case SQLE_LOCKED:
            return "Database or rows locked by another connection";
        case SQLE_INTERRUPTED:
            return "Statement interrupted by user";
        case SQLE_DEVICE_ERROR:
            return "Database file cannot be read or written";
        case SQLE_DATABASE_CORRUPT:
            return "Database file is damaged";
        case SQLE_READ_ONLY:
            return "Database is read-only";
        case SQLE_DISK_FULL:
            return "Disk full";
        case SQLE_NOT_SUPPORTED:
            return "Feature not supported";
        case SQLE_PERMISSION_DENIED:
            return "Permission denied";
        default:
            // An unlisted code still gets a text, chosen by its sign.
            return sqlcode > 0 ? "Warning" : "Run time SQL error";
    }
}

}  // namespace esqlrt

using namespace esqlrt;

// ---- Runtime and connections -------------------------------------------------------------------

ESQLRT_API unsigned short db_init(_sqlca* ca) {
    if (!ca) return 0;
    memset(ca, 0, sizeof *ca);
    memcpy(ca->sqlcaid, "SQLCA   ", 8);
    ca->sqlcabc = sizeof *ca;
    memcpy(ca->sqlstate, "00000", 6);
    std::lock_guard<std::mutex> guard(g_registry_lock);
    // A second start on the same area is no error: its connections stay, and only the caller's
    // structure above is fresh.
    if (g_areas.count(ca)) return 1;
    Area* area = new (std::nothrow) Area;
    if (!area) return 0;
    area->ca = ca;
    try {
        g_areas[ca] = area;
    } catch (...) {
        delete area;
        return 0;
    }
    // Raised once the map holds the area, so a thread that remembers a failed lookup for this
    // address asks again.
    g_registry_changes.fetch_add(1, std::memory_order_release);
    return 1;
}

ESQLRT_API unsigned short db_fini(_sqlca* ca) {
    Area* area = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_registry_lock);
        auto it = g_areas.find(ca);
        if (it == g_areas.end()) return 1;
        area = it->second;
        // Once it is out of the registry no other thread can find the area, so it is deleted
        // outside the lock, and the rollbacks and closes of its connections do not hold up other
        // threads.
        g_areas.erase(it);
        g_registry_changes.fetch_add(1, std::memory_order_release);
    }
    delete area;
    return 1;
}

ESQLRT_API unsigned short db_verify_version_17(void) {
    return 1;
}

ESQLRT_API void db_interface_option(_sqlca* ca, unsigned int option, long value) {
    guarded(ca, [&] {
        Call call(ca, "db_interface_option", std::to_string(option), false);
        if (!call.ok()) return;
        // Other options are accepted without effect and without an error.
        if (option == DB_OPTION_CLIENT_ID) call.area()->client_id = value;
    });
}

ESQLRT_API unsigned short db_string_connect(_sqlca* ca, const char* text) {
    return guarded(ca, static_cast<unsigned short>(0), [&]() -> unsigned short {
        Call call(ca, "db_string_connect", hide_connect_secrets(text), false);
        if (!call.ok()) return 0;
        ConnectParms parms;
        std::string error;
        if (!parse_connect_parms(text, &parms, &error)) {
            call.fail(SQLE_CONNECT_STRING, error);
            return 0;
        }
        // The name counts only when no file is given. Such a connection skips the login check and
        // the log further down.
        const bool utility = (!parms.has_file || parms.file.empty()) && iequals(parms.database, "utility_db");
        if ((!parms.has_file || parms.file.empty()) && !utility) {
            call.fail(SQLE_NO_DATABASE_FILE);
            return 0;
        }
        // Owned here until the end, so a return below ends what has been opened through the
        // destructor of Connection.
        auto conn = std::make_unique<Connection>();
        conn->area = call.area();
        conn->file = parms.file;
        conn->user = parms.user;
        conn->name = parms.connection;
        conn->charset = parms.charset;
        conn->server = parms.server;
        conn->database = parms.database;
        conn->id = ++g_connection_ids;
        Outcome o = utility
                        ? open_utility_database(parms, &conn->db)
                        : open_database(parms.file, parms.key, &conn->db, has_switch(parms.switches, "-r"));
        if (o.sqlcode) {
            call.set(o);
            return 0;
        }
        o = prepare_server(*conn);
        if (o.sqlcode == 0 && !utility) o = check_login(*conn, parms.user, parms.password);
        if (o.sqlcode) {
            call.set(o);
            return 0;
        }
        if (!utility) {
            uint32_t page_size = 0;
            std::string log, mirror;
            if (database_log(*conn, &page_size, &log, &mirror)) {
                conn->held = hold_store_files({conn->file, log, mirror});
                o = log_attach(*conn, log, mirror, has_switch(parms.switches, "-r"));
                if (o.sqlcode) {
                    call.set(o);
                    return 0;
                }
            }
        }
        // The last step: only now can other threads find the connection to drop or cancel it, and
        // they walk this list under the lock.
        std::lock_guard<std::mutex> guard(g_registry_lock);
        call.area()->connections.push_back(std::move(conn));
        return 1;
    });
}

ESQLRT_API unsigned short db_string_disconnect(_sqlca* ca, const char* text) {
    return guarded(ca, static_cast<unsigned short>(0), [&]() -> unsigned short {
        Call call(ca, "db_string_disconnect", hide_connect_secrets(text), false);
        if (!call.ok()) return 0;
        ConnectParms parms;
        std::string error;
        if (!parse_connect_parms(text, &parms, &error)) {
            call.fail(SQLE_CONNECT_STRING, error);
            return 0;
        }
        disconnect_named(call, parms.connection, parms.has_connection);
        return call.ok() ? 1 : 0;
    });
}

ESQLRT_API void dbpp_disconnect(_sqlca* ca, const char* name) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_disconnect", name ? name : "", false);
        if (!call.ok()) return;
        disconnect_named(call, name ? name : "", name && *name);
    });
}

ESQLRT_API unsigned int db_start_database(_sqlca* ca, const char* parms_text) {
    return guarded(ca, static_cast<unsigned int>(0), [&]() -> unsigned int {
        Call call(ca, "db_start_database", hide_connect_secrets(parms_text), false);
        if (!call.ok()) return 0;
        ConnectParms parms;
        std::string error;
        if (!parse_connect_parms(parms_text, &parms, &error)) {
            call.fail(SQLE_CONNECT_STRING, error);
            return 0;
        }
        if (parms.file.empty()) {
            call.fail(SQLE_NO_DATABASE_FILE);
            return 0;
        }
        sqlite3* db = nullptr;
        // Nothing stays running after this: the open tests the path and the key, and a later
        // connect opens the file anew.
        Outcome o = open_database(parms.file, parms.key, &db);
        if (db) sqlite3_close_v2(db);
        call.set(o);
        return o.sqlcode == 0 ? 1 : 0;
    });
}

ESQLRT_API unsigned int db_stop_database(_sqlca* ca, const char* parms) {
    return guarded(ca, static_cast<unsigned int>(0), [&]() -> unsigned int {
        Call call(ca, "db_stop_database", hide_connect_secrets(parms), false);
        if (!call.ok()) return 0;
        // Nothing runs apart from the connections; a live backup of the database comes to its end.
        ConnectParms named;
        std::string error;
        // A text that cannot be parsed is passed over, and the call still answers 1.
        if (parms && parse_connect_parms(parms, &named, &error))
            stop_live_backups(named.file, named.database);
        return 1;
    });
}

ESQLRT_API unsigned int db_stop_engine(_sqlca* ca, const char* parms) {
    return guarded(ca, static_cast<unsigned int>(0), [&]() -> unsigned int {
        Call call(ca, "db_stop_engine", hide_connect_secrets(parms), false);
        // The call is only recorded: the server lives in the client's process, and connections
        // stay as they are.
        return call.ok() ? 1 : 0;
    });
}

ESQLRT_API unsigned int db_delete_file(_sqlca* ca, const char* file_name) {
    return guarded(ca, static_cast<unsigned int>(0), [&]() -> unsigned int {
        Call call(ca, "db_delete_file", file_name ? file_name : "", false);
        if (!call.ok()) return 0;
        if (!file_name || unlink(file_name) != 0) {
            call.fail(SQLE_DEVICE_ERROR, std::string("cannot delete ") + (file_name ? file_name : "(none)") +
                                             ": " + strerror(errno));
            return 0;
        }
        return 1;
    });
}

ESQLRT_API int db_cancel_request(_sqlca* ca) {
    return guarded(ca, static_cast<int>(0), [&]() -> int {
        // Traced by hand instead of through a Call, whose constructor and destructor would write
        // into the structure that the running thread is using.
        if (control_tracing()) control_trace(0, "db_cancel_request", ca, "", 0);
        int cancelled = 0;
        {
            std::lock_guard<std::mutex> guard(g_registry_lock);
            auto it = g_areas.find(ca);
            if (it != g_areas.end()) {
                Connection* conn = it->second->current();
                // An idle connection gives 0 and its flag is left alone: the next request clears
                // the flag when it starts.
                if (conn && conn->busy.load()) {
                    conn->cancel.store(true);
                    cancelled = 1;
                }
            }
        }
        // The area belongs to the thread whose request is running: its outcome is not touched here.
        if (control_tracing())
            control_trace(1, "db_cancel_request", ca, "", cancelled ? 0 : SQLE_NOTHING_TO_DO);
        return cancelled;
    });
}

ESQLRT_API void db_register_a_callback(_sqlca* ca, int kind, a_db_callback callback) {
    guarded(ca, [&] {
        Call call(ca, "db_register_a_callback", std::to_string(kind), false);
        if (!call.ok()) return;
        if (kind == DB_CALLBACK_MESSAGE)
            call.area()->message_callback = reinterpret_cast<a_db_message_callback>(callback);
        else
            call.fail(SQLE_NOT_SUPPORTED);
    });
}

ESQLRT_API unsigned short db_get_property(_sqlca* ca, unsigned int property, char* buffer, int size) {
    return guarded(ca, static_cast<unsigned short>(0), [&]() -> unsigned short {
        Call call(ca, "db_get_property", std::to_string(property));
        if (!call.ok() || !buffer || size <= 0) return 0;
        Connection& conn = call.conn();
        std::string value;
        switch (property) {
            case DB_PROP_SERVER_NAME:
                value = conn.server;
                break;
            case DB_PROP_CLIENT_CHARSET:
                value = client_charset(conn);
                break;
            case DB_PROP_DATABASE_FILE:
                value = conn.file;
                break;
            case DB_PROP_CONNECTION_NAME:
                value = conn.name;
                break;
            case DB_PROP_BACKUP_CAPABILITY:
                value = control_backup_capability();
                break;
            default:
                buffer[0] = 0;
                return 0;
        }
        // Cut to leave room for the terminator: a size of 5 keeps four characters. The answer is 1
        // even when the value was cut.
        size_t n = value.size() < size_t(size) - 1 ? value.size() : size_t(size) - 1;
        memcpy(buffer, value.data(), n);
        buffer[n] = 0;
        return 1;
    });
}

// Both character sets are changed the same way; only the connection's field differs.
static unsigned short change_charset(_sqlca* ca, const char* call_name, const char* charset,
                                     std::string Connection::*field) {
    return guarded(ca, static_cast<unsigned short>(0), [&]() -> unsigned short {
        Call call(ca, call_name, charset ? charset : "");
        if (!call.ok()) return 0;
        if (!charset || !*charset) {
            call.fail(SQLE_ERROR, "no character set named");
            return 0;
        }
        call.conn().*field = charset;
        return 1;
    });
}

ESQLRT_API unsigned short db_change_char_charset(_sqlca* ca, const char* charset) {
    return change_charset(ca, "db_change_char_charset", charset, &Connection::charset);
}

ESQLRT_API unsigned short db_change_nchar_charset(_sqlca* ca, const char* charset) {
    return change_charset(ca, "db_change_nchar_charset", charset, &Connection::nchar_charset);
}

ESQLRT_API char* sqlerror_message(const _sqlca* ca, char* buffer, int size) {
    return guarded(ca, static_cast<char*>(nullptr), [&]() -> char* {
        // No Call is made here, so asking for the message does not wipe the outcome it explains. A
        // null ca gives an empty text.
        if (!buffer || size <= 0) return buffer;
        std::string text;
        if (ca) {
            std::lock_guard<std::mutex> guard(g_registry_lock);
            auto it = g_areas.find(ca);
            if (it != g_areas.end())
                text = it->second->last_text;
            else
                text = code_text(SQLE_NOT_INITIALIZED);
        }
        if (ca && text.empty() && ca->sqlcode != 0) text = code_text(ca->sqlcode);
        size_t n = text.size() < size_t(size) - 1 ? text.size() : size_t(size) - 1;
        memcpy(buffer, text.data(), n);
        buffer[n] = 0;
        return buffer;
    });
}

// ---- Descriptor areas --------------------------------------------------------------------------

struct a_sql_descriptor {
    sqlda* area;
    // The count at the last describe, kept apart from area->sqld, which the client may change.
    unsigned int described;
};

ESQLRT_API sqlda* alloc_sqlda(unsigned int count) {
    return guarded(nullptr, static_cast<sqlda*>(nullptr), [&]() -> sqlda* {
        // sqln is a signed 16-bit field, so 32767 is the most it can carry.
        if (count > 32767) return nullptr;
        // Space for one variable even at count 0, while sqldabc and sqln keep the count asked for.
        size_t size = SQLDA_HEADER_SIZE + SQLDA_VAR_SIZE * size_t(count ? count : 1);
        auto* d = static_cast<sqlda*>(calloc(1, size));
        if (!d) return nullptr;
        memcpy(d->sqldaid, "SQLDA   ", 8);
        d->sqldabc = static_cast<int32_t>(SQLDA_HEADER_SIZE + SQLDA_VAR_SIZE * size_t(count));
        d->sqln = static_cast<int16_t>(count);
        return d;
    });
}

ESQLRT_API void free_sqlda(sqlda* d) {
    // Frees the block alone; buffers attached by fill_sqlda need free_filled_sqlda.
    free(d);
}

namespace {
size_t buffer_size_for(a_sqlvar& v) {
    int type = ESQL_TYPE_BASE(v.sqltype);
    int len = v.sqllen < 0 ? 0 : v.sqllen;
    // Widens sqllen along with the buffer, within the range of its 16 bits. A length of 20 becomes
    // 22 for the types with a two-byte length in front and 21 for strings with a terminator.
    auto grow = [&](int extra) {
        int n = len + extra;
        if (n > 32767) n = 32767;
        v.sqllen = static_cast<int16_t>(n);
        return size_t(n);
    };
    switch (type) {
        case ESQL_TYPE_VARCHAR:
        case ESQL_TYPE_BINARY:
        case ESQL_TYPE_NVARCHAR:
            return grow(2);
        case ESQL_TYPE_STRING:
        case ESQL_TYPE_NSTRING:
            return grow(1);
        case ESQL_TYPE_DATE:
        case ESQL_TYPE_TIME:
        case ESQL_TYPE_TIMESTAMP:
        case ESQL_TYPE_DECIMAL: {
            // Fetched as text: room for the text form and its terminator.
            v.sqllen = static_cast<int16_t>(string_length_of(type, len) + 1);
            return size_t(v.sqllen);
        }
        case ESQL_TYPE_FIXCHAR:
        case ESQL_TYPE_NFIXCHAR:
            return size_t(len ? len : 1);
        case ESQL_TYPE_LONGVARCHAR:
        case ESQL_TYPE_LONGBINARY:
        case ESQL_TYPE_LONGNVARCHAR:
            // Without a described length the buffer has 32767 bytes behind the header. sqllen
            // stays as it is; fill_sqlda states the room in the header's array_len.
            return sizeof(a_long_value_header) + size_t(len ? len : 32767);
        case ESQL_TYPE_INT:
        case ESQL_TYPE_UNSINT:
        case ESQL_TYPE_FLOAT:
            return 4;
        case ESQL_TYPE_SMALLINT:
        case ESQL_TYPE_UNSSMALLINT:
            return 2;
        case ESQL_TYPE_TINYINT:
        case ESQL_TYPE_BIT:
            return 1;
        case ESQL_TYPE_BIGINT:
        case ESQL_TYPE_UNSBIGINT:
        case ESQL_TYPE_DOUBLE:
            return 8;
        default:
            return size_t(len ? len : 1);
    }
}
}  // namespace

ESQLRT_API sqlda* fill_sqlda(sqlda* d) {
    return guarded(nullptr, static_cast<sqlda*>(nullptr), [&]() -> sqlda* {
        if (!d) return nullptr;
        // Only variables that are both described and allocated get buffers: sqln 5 with sqld 8
        // gives five.
        int n = d->sqld < d->sqln ? d->sqld : d->sqln;
        for (int i = 0; i < n; ++i) {
            a_sqlvar& v = d->sqlvar[i];
            int type = ESQL_TYPE_BASE(v.sqltype);
            int len = v.sqllen;
            size_t size = buffer_size_for(v);
            void* data = calloc(1, size);
            auto* ind = static_cast<int16_t*>(calloc(1, sizeof(int16_t)));
            if (!data || !ind) {
                free(data);
                free(ind);
                for (int j = 0; j < i; ++j) {
                    free(d->sqlvar[j].sqldata);
                    free(d->sqlvar[j].sqlind);
                    d->sqlvar[j].sqldata = nullptr;
                    d->sqlvar[j].sqlind = nullptr;
                }
                v.sqllen = static_cast<int16_t>(len);
                return nullptr;
            }
            if (type == ESQL_TYPE_LONGVARCHAR || type == ESQL_TYPE_LONGBINARY ||
                type == ESQL_TYPE_LONGNVARCHAR)
                static_cast<a_long_value_header*>(data)->array_len =
                    static_cast<uint32_t>(size - sizeof(a_long_value_header));
            v.sqldata = data;
            v.sqlind = ind;
        }
        return d;
    });
}

ESQLRT_API void free_filled_sqlda(sqlda* d) {
    guarded(nullptr, [&] {
        if (!d) return;
        // The same bound as in fill_sqlda, so sqld must be unchanged since then or buffers are
        // missed.
        int n = d->sqld < d->sqln ? d->sqld : d->sqln;
        for (int i = 0; i < n; ++i) {
            free(d->sqlvar[i].sqldata);
            free(d->sqlvar[i].sqlind);
        }
        free(d);
    });
}

ESQLRT_API unsigned long sqlda_string_length(const sqlda* d, int varno) {
    return guarded(nullptr, static_cast<unsigned long>(0), [&]() -> unsigned long {
        if (!d || varno < 0 || varno >= d->sqln) return 0;
        return string_length_of(d->sqlvar[varno].sqltype, d->sqlvar[varno].sqllen);
    });
}

ESQLRT_API a_sql_descriptor_handle alloc_descriptor(_sqlca* ca, unsigned int count) {
    return guarded(ca, static_cast<a_sql_descriptor_handle>(nullptr), [&]() -> a_sql_descriptor_handle {
        Call call(ca, "alloc_descriptor", std::to_string(count), false);
        if (!call.ok()) return nullptr;
        auto* h = static_cast<a_sql_descriptor*>(calloc(1, sizeof(a_sql_descriptor)));
        if (h) h->area = alloc_sqlda(count);
        // The handle and its area are made together or not at all. A count above 32767 also ends
        // here, as lack of memory.
        if (!h || !h->area) {
            free(h);
            call.fail(SQLE_NO_MEMORY);
            return nullptr;
        }
        return h;
    });
}

ESQLRT_API unsigned int get_descriptor_count(_sqlca*, a_sql_descriptor_handle h) {
    return h ? h->described : 0;
}

ESQLRT_API sqlda* get_descriptor_sqlda(a_sql_descriptor_handle h) {
    return h ? h->area : nullptr;
}

ESQLRT_API void dealloc_descriptor(_sqlca*, a_sql_descriptor_handle h) {
    guarded(nullptr, [&] {
        if (!h) return;
        free_sqlda(h->area);
        free(h);
    });
}

// ---- Statements --------------------------------------------------------------------------------

namespace esqlrt {
void describe_output(Statement& st, sqlda* d, unsigned int options);
void describe_input(Statement& st, sqlda* d);
}  // namespace esqlrt

ESQLRT_API void dbpp_prepare_describe_16(_sqlca* ca, const char*, unsigned short* statement, const char* text,
                                         sqlda* output, sqlda* input, unsigned int options) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_prepare_describe", text ? text : "");
        if (!call.ok()) return;
        Statement* st = prepare(call, text);
        if (!st) return;
        // The number is the client's hold on the statement, which stays in the connection until it
        // is dropped or the connection ends.
        if (statement) *statement = st->number;
        if (output) describe_output(*st, output, options);
        if (input) describe_input(*st, input);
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
            describe_input(*st, d);
        else
            describe_output(*st, d, options);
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
            describe_input(*st, h->area);
        else
            describe_output(*st, h->area, options);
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
        // Dropped whatever code the run gave; the outcome set by run_once stays.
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
        // Zero rows is no error and runs nothing, so it is sorted out before per is judged.
        if (rows == 0) return;
        if (per < 0) {
            call.fail(SQLE_BAD_DESCRIPTOR);
            return;
        }
        int done = 0;
        for (int r = 0; r < rows && call.ok(); ++r) {
            // With 6 variables and 2 rows, per is 3 and row 1 takes variables 3 to 5.
            run_once(call, *st, input, r * per, per, nullptr);
            // A row that changes nothing does not end the block: fail(0) restores ok(), which the
            // loop needs, and the row still counts as done.
            if (call.out().sqlcode == SQLE_NOTFOUND) call.fail(0);
            if (call.ok()) ++done;
        }
        // Written over the per-row count from run_once. After a failure it tells how far the block
        // came; the earlier rows stay in the open transaction.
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

// ---- Cursors -----------------------------------------------------------------------------------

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

ESQLRT_API void dbpp_open(_sqlca* ca, const char* cursor, sqlda* input, unsigned short, unsigned int) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_open", cursor ? cursor : "");
        if (!call.ok()) return;
        Cursor* cur = find_cursor(call, cursor, false);
        if (!cur) return;
        Connection& conn = call.conn();
        // Looked up with a check, since drop_statement may have taken the statement after the
        // cursor was declared.
        auto it = conn.statements.find(cur->statement);
        if (it == conn.statements.end()) {
            call.fail(SQLE_INVALID_STATEMENT);
            return;
        }
        Statement& st = *it->second;
        // An opening starts fresh: everything but the statement number is reset, so nothing of an
        // earlier run's position or row remains.
        uint16_t number = cur->statement;
        *cur = Cursor();
        cur->statement = number;
        if (script_fails(call, st)) return;
        if (st.action) {
            // A procedure without a result: it runs when opened and gives no rows.
            run_once(call, st, input, 0, input ? input->sqld : 0, nullptr);
            if (call.out().sqlcode == SQLE_NOTFOUND) call.fail(0);
            return;
        }
        sqlite3_reset(st.stmt);
        cur->open = true;
        // An insert cursor takes its values with each put.
        if (sqlite3_column_count(st.stmt) > 0) {
            sqlite3_clear_bindings(st.stmt);
            a_variable_lookup lookup = variables_of(conn);
            // Unlike in run_once, the values must last beyond this call, because later fetches
            // step the statement; so the bindings are not cleared on leaving.
            int32_t rc = bind_values(st.stmt, input, 0, input ? input->sqld : 0, &lookup);
            if (rc) {
                cur->open = false;
                call.fail(rc, rc == SQLE_BAD_DESCRIPTOR ? "host values do not match the statement" : "");
                return;
            }
            Request request(conn);
            call.ca()->sqlerrd[SQLCA_ROW_COUNT] = count_rows(conn, st, input);
            // count_rows keeps its errors to itself, so an interrupt during it shows only in the
            // flag.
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
        Call call(ca, "dbpp_fetch", cursor ? cursor : "");
        if (!call.ok()) return;
        Cursor* cur = find_cursor(call, cursor, true);
        if (!cur) return;
        Connection& conn = call.conn();
        Statement& st = *conn.statements[cur->statement];
        if (!st.stmt) {
            call.fail(SQLE_NOTFOUND);
            return;
        }
        int64_t target = target_of(call, conn, st, *cur, position, offset);
        // A fetch from the end may have met an engine error on its walk; going on would hide it.
        if (!call.ok()) return;
        if (!move_to(call, conn, st, *cur, target)) {
            // move_to sets a code only for engine errors, so a plain end becomes not found here.
            if (call.ok()) call.fail(SQLE_NOTFOUND);
            return;
        }
        if (output) {
            bool truncated = false;
            store_row(call, st, cur->row, output, 0, output->sqld, &truncated);
            if (call.ok() && truncated) call.fail(SQLE_TRUNCATED);
        }
    });
}

ESQLRT_API void dbpp_fetch_array(_sqlca* ca, const char* cursor, unsigned int position, int offset,
                                 sqlda* output, unsigned short rows, unsigned int) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_fetch_array", cursor ? cursor : "");
        if (!call.ok()) return;
        Cursor* cur = find_cursor(call, cursor, true);
        if (!cur) return;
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
            store_row(call, st, cur->row, output, done * per, per, &truncated);
            if (!call.ok()) break;
            ++done;
            // Only the first row follows position and offset. With 7 rows and blocks of 5, a
            // second fetch of the next block stores 2 rows with code 0, and a third stores none
            // and gives not found.
            target = cur->position + 1;
        }
        // Set before the outcome is settled, so the client learns how many rows were stored even
        // after an error midway.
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
        // Reads the row kept by the last fetch, so a long value can be taken in pieces by calls
        // with a growing offset.
        if (!cur->has_row) {
            call.fail(SQLE_NOTFOUND, "no current row");
            return;
        }
        if (!output || output->sqld < 1 || column < 1 || column > cur->row.size()) {
            call.fail(SQLE_BAD_DESCRIPTOR);
            return;
        }
        const Value& v = cur->row[column - 1];
        a_sqlvar* var = &output->sqlvar[0];
        Statement& st = *call.conn().statements[cur->statement];
        bool uuid = column <= st.uuid_columns.size() && st.uuid_columns[column - 1];
        size_t total = v.kind == Value::Null                            ? 0
                       : v.kind == Value::Text || v.kind == Value::Blob ? v.bytes.size()
                                                                        : v.as_text().size();
        // A 16-byte identifier goes out as text unless the host type is binary, and that text has
        // 36 characters: 32 digits and 4 hyphens. Without this, an offset of 20 would count as
        // past the end.
        if (uuid && v.kind == Value::Blob && v.bytes.size() == 16 &&
            ESQL_TYPE_BASE(var->sqltype) != ESQL_TYPE_BINARY)
            total = 36;
        // Past the end the client gets an empty value and not found, which ends a loop over
        // pieces. A null or an empty text has length 0 and comes this way on the first call.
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
void put_rows(Call& call, const char* cursor, sqlda* input, unsigned short rows) {
    Cursor* cur = find_cursor(call, cursor, true);
    if (!cur) return;
    Statement& st = *call.conn().statements[cur->statement];
    // A statement that gives columns is a query and cannot take rows. One without an engine
    // statement goes on to run_once, which runs its action.
    if (st.stmt && sqlite3_column_count(st.stmt) > 0) {
        call.fail(SQLE_ERROR, "cursor is not an insert cursor");
        return;
    }
    int per = rows_per_block(input, rows);
    if (rows == 0) return;
    if (per < 0) {
        call.fail(SQLE_BAD_DESCRIPTOR);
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

std::string quote_name(const char* name) {
    std::string out = "\"";
    for (const char* p = name; *p; ++p) {
        out.push_back(*p);
        // A quote inside a name is doubled, so a"b becomes "a""b" and stays one name.
        if (*p == '"') out.push_back('"');
    }
    out.push_back('"');
    return out;
}

// The UPDATE that changes the current row of a cursor over st; empty with a reason when the
// cursor's columns cannot name one row of one table.
std::string positioned_update(Connection& conn, Statement& st, int columns, std::vector<int>* key_columns,
                              std::string* why) {
    int n = sqlite3_column_count(st.stmt);
    if (columns < 1 || columns > n) {
        *why = "descriptor does not fit the cursor";
        return std::string();
    }
    const char* schema = nullptr;
    const char* table = nullptr;
    std::vector<std::string> origin(n);
    for (int i = 0; i < n; ++i) {
        const char* t = sqlite3_column_table_name(st.stmt, i);
        const char* c = sqlite3_column_origin_name(st.stmt, i);
        const char* d = sqlite3_column_database_name(st.stmt, i);
        // An expression has no origin, so the names are null for it. The database is compared too,
        // since main and an attached one can each have a table of the same name.
        if (!t || !c || !d || (table && (strcmp(t, table) != 0 || strcmp(d, schema) != 0))) {
            *why = "cursor columns do not all come from one table";
            return std::string();
        }
        table = t;
        schema = d;
        origin[i] = c;
    }
    // A table named more than once (a join with itself, a subquery) or not at all (a view) leaves the
    // row's origin open.
    int mentions = 0;
    const char* sql_text = sqlite3_sql(st.stmt);
    // "SELECT a.x FROM t a JOIN t b" names t twice and is refused, since the origin names cannot
    // tell which of the two rows is meant.
    for (const Token& tok : tokenize(sql_text ? sql_text : ""))
        if ((tok.kind == TokenKind::Word || tok.kind == TokenKind::QuotedName) &&
            iequals(token_value(tok), table))
            ++mentions;
    if (mentions != 1) {
        *why = "cursor's table is not named exactly once";
        return std::string();
    }
    // The row is named by the primary key, or by every column of a table without one.
    std::string info = "SELECT name, pk FROM pragma_table_info(?1, ?2)";
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(conn.db, info.c_str(), -1, &q, nullptr) != SQLITE_OK) {
        *why = sqlite3_errmsg(conn.db);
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
    // Without a primary key the cursor must hold all columns of the table, as only together do
    // they describe the row.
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
        // Places in the cursor's row, not in the table, so that dbpp_update can take the old
        // values from cur->row.
        key_columns->push_back(found);
    }
    std::string target = quote_name(schema) + "." + quote_name(table);
    std::string sql = "UPDATE " + target + " SET ";
    // For table t in main with key id and a new name, the result is UPDATE "main"."t" SET "name" =
    // ? WHERE "id" IS ?. New values come first and old key values after them, and dbpp_update
    // binds in that order.
    for (int i = 0; i < columns; ++i) sql += (i ? ", " : "") + quote_name(origin[i].c_str()) + " = ?";
    std::string where;
    // IS instead of =, so that a null in the old row matches.
    for (size_t k = 0; k < key_columns->size(); ++k)
        where += (k ? " AND " : "") + quote_name(origin[(*key_columns)[k]].c_str()) + " IS ?";
    // Equal rows without a key cannot be told apart; the subquery picks one rowid, so one of them
    // changes and not all. A table without rowids must have a primary key and does not come here.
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
        std::string sql = positioned_update(conn, st, input->sqld, &keys, &why);
        if (sql.empty()) {
            call.fail(SQLE_NOT_SUPPORTED, why);
            return;
        }
        // All values are loaded before the update is prepared, so a bad host value opens no
        // transaction.
        std::vector<Value> fresh(input->sqld);
        for (int i = 0; i < input->sqld; ++i) {
            const a_sqlvar& var = input->sqlvar[i];
            int32_t rc = ESQL_TYPE_BASE(var.sqltype) == ESQL_TYPE_VARIABLE ? SQLE_NOT_SUPPORTED
                                                                           : load_value(&var, &fresh[i]);
            if (rc) {
                call.fail(rc);
                return;
            }
        }
        Request request(conn);
        // Used for this call alone: it takes no number and is not entered in the connection's
        // table, but has the form that before_step expects.
        Statement update;
        update.is_dml = true;
        int rc = sqlite3_prepare_v2(conn.db, sql.c_str(), -1, &update.stmt, nullptr);
        if (rc != SQLITE_OK) {
            call.set(engine_outcome(conn.db, rc));
            return;
        }
        int index = 1;
        for (const Value& v : fresh) bind_value(update.stmt, index++, v);
        // The old values come from the row as fetched. If its key has changed since then, no row
        // matches and the call gives not found.
        for (int k : keys) bind_value(update.stmt, index++, cur->row[k]);
        Outcome pre = before_step(conn, update);
        if (pre.sqlcode) {
            call.set(pre);
            return;
        }
        rc = sqlite3_step(update.stmt);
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
        // The kept row takes the new values, so a second update finds the row again: after id goes
        // from 3 to 4, the next WHERE looks for 4.
        for (size_t i = 0; i < fresh.size(); ++i) cur->row[i] = fresh[i];
    });
}

ESQLRT_API void dbpp_close(_sqlca* ca, const char* cursor) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_close", cursor ? cursor : "");
        if (!call.ok()) return;
        Cursor* cur = find_cursor(call, cursor, true);
        if (!cur) return;
        auto it = call.conn().statements.find(cur->statement);
        // Ends a half-read query, which would otherwise hold its read lock.
        if (it != call.conn().statements.end() && it->second->stmt) sqlite3_reset(it->second->stmt);
        uint16_t number = cur->statement;
        *cur = Cursor();
        // The number outlives the reset, so the cursor can be opened again without a new
        // declaration.
        cur->statement = number;
    });
}

ESQLRT_API void dbpp_commit(_sqlca* ca, unsigned int) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_commit");
        if (!call.ok()) return;
        Request request(call.conn());
        // Without an open transaction the code stays 0; SQLite itself would report an error for
        // the COMMIT.
        if (!sqlite3_get_autocommit(call.conn().db)) call.set(exec_plain(call.conn().db, "COMMIT"));
    });
}

ESQLRT_API void dbpp_rollback(_sqlca* ca, unsigned int) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_rollback");
        if (!call.ok()) return;
        Request request(call.conn());
        if (!sqlite3_get_autocommit(call.conn().db)) call.set(exec_plain(call.conn().db, "ROLLBACK"));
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
        // Only the first variable counts, and its value is passed on as text whatever its type.
        int32_t rc = load_value(&value->sqlvar[0], &v);
        if (rc) {
            call.fail(rc);
            return;
        }
        Request request(call.conn());
        call.set(set_option(call.conn(), temporary != 0, user, option, v.as_text()));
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
        int32_t rc = store_value(Value::text(text), &value->sqlvar[0], 0, false, &truncated);
        if (rc)
            call.fail(rc);
        else if (truncated)
            call.fail(SQLE_TRUNCATED);
    });
}

ESQLRT_API void db_backup(_sqlca* ca, int operation, ...) {
    va_list ap;
    va_start(ap, operation);
    // The three arguments are read for every operation, in this order and with these types, so a
    // caller must pass them all.
    const int arg = va_arg(ap, int);
    const unsigned page = va_arg(ap, unsigned);
    sqlda* data = va_arg(ap, sqlda*);
    va_end(ap);
    guarded(ca, [&] {
        const std::string text =
            std::to_string(operation) + " " + std::to_string(arg) + " " + std::to_string(page);
        Call call(ca, "db_backup", text);
        if (!call.ok()) return;
        Request request(call.conn());
        std::string replacement;
        ScriptAnswer answer;
        // A script can answer in place of the backup. For operation 1, argument 0 and page 5 it is
        // matched against the text db_backup 1 0 5.
        if (control_match("db_backup " + text, &replacement, &answer) && answer.sqlcode) {
            call.fail(answer.sqlcode, answer.message);
            return;
        }
        Outcome o;
        int32_t counts[3];
        o = backup_operation(call.conn(), operation, arg, page, data, counts);
        // Makes put_outcome copy the counts into sqlerrd 1 to 3, on success and failure alike.
        o.has_counts = true;
        for (int i = 0; i < 3; ++i) o.counts[i] = counts[i];
        call.set(o);
    });
}

// ---- Runtime memory ----------------------------------------------------------------------------

ESQLRT_API void* DBAlloc(size_t size) {
    // malloc may answer null for size 0, which a client would take for lack of memory.
    return malloc(size ? size : 1);
}
ESQLRT_API void* DBRealloc(void* block, size_t size) {
    // A size of 0 could make realloc free the block; with 1 the client keeps a block that it has
    // to free. If the answer is null, the old block is still good.
    return realloc(block, size ? size : 1);
}
ESQLRT_API void DBFree(void* block) {
    free(block);
}
