// One call of the runtime from start to end, and what the calls share.
//
// Areas are found through a process-wide registry under one mutex. Every other piece of state
// belongs to the area's thread; db_cancel_request alone comes from elsewhere, and touches only the
// connection's atomic flags while it holds the registry lock, which connections are ended under.
#pragma once
#include <sqlite3.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "esqlrt.h"
#include "platform/esqlrt/procedures/language.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/runtime/values.h"

#define ESQLRT_API extern "C" __attribute__((visibility("default")))

// What a handle of alloc_descriptor holds.
struct a_sql_descriptor {
    sqlda* area;
    unsigned int described;
};

namespace esqlrt {

extern std::mutex g_registry_lock;
extern std::unordered_map<const _sqlca*, Area*> g_areas;
extern std::atomic<uint64_t> g_registry_changes;  // counts every change of g_areas, made under the lock
extern std::atomic<int> g_connection_ids;

Area* find_area(const _sqlca* ca);
// The area of a call: an area belongs to one thread, which finds it again without the lock
// until the registry changes.
Area* area_of_call(const _sqlca* ca);
// Writes an outcome into the caller's area (and the area's full text).
void put_outcome(_sqlca* ca, Area* area, const Outcome& out);

// Copies the current row of the connection's cursor whose row is still in the engine into the
// cursor, before a call that may move the statement.
void keep_engine_row(Connection& conn);

// What a call does with a cursor's row still in the engine: a fetch moves its own cursor and keeps
// any other's row itself; every other call has it copied first, since it may move the statement.
enum class EngineRow { Keep, LeaveToFetch };

// One call from start to end: finds the area and its connection, clears the outcome, records the
// call, and on leaving writes the outcome and records it.
class Call {
  public:
    // text: the call's argument for the record, kept by the caller for the call.
    Call(_sqlca* ca, const char* name, const char* text = "", bool needs_connection = true,
         EngineRow engine_row = EngineRow::Keep)
        : ca_(ca), name_(name), text_(text) {
        start(needs_connection);
        if (conn_ && conn_->row_in_engine && engine_row == EngineRow::Keep) keep_engine_row(*conn_);
    }
    Call(_sqlca* ca, const char* name, std::string text, bool needs_connection = true)
        : ca_(ca), name_(name), owned_text_(std::move(text)) {
        text_ = owned_text_.c_str();
        start(needs_connection);
        if (conn_ && conn_->row_in_engine) keep_engine_row(*conn_);
    }
    ~Call() {
        try {
            // Asked again: the call may have ended its connection.
            if (Connection* c = area_ ? area_->current() : nullptr) {
                if (!c->pending_audit.empty() || audit_rows_waiting()) flush_pending_audit(*c);
                // A table lock lasts as long as the transaction that took it.
                if (c->holds_table_locks && c->db && sqlite3_get_autocommit(c->db)) release_table_locks(*c);
            }
            if (ca_) put_outcome(ca_, area_, out_);
            if (control_tracing())
                control_trace(1, name_, ca_, text_, ca_ ? out_.sqlcode : SQLE_NOT_INITIALIZED);
        } catch (...) {
            no_memory(ca_);
        }
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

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
        if (control_tracing()) control_trace(0, name_, ca_, text_, 0);
        if (!ca_) return;
        area_ = area_of_call(ca_);
        for (int i = 0; i < 6; ++i) ca_->sqlerrd[i] = 0;
        if (!area_) {
            out_.sqlcode = SQLE_NOT_INITIALIZED;
            return;
        }
        conn_ = area_->current();
        if (needs_connection && !conn_) out_.sqlcode = SQLE_NOT_CONNECTED;
        if (needs_connection && conn_ && conn_->dropped.load()) {
            if (conn_->interrupted.load()) {
                roll_back_interrupted(*conn_);
                out_.sqlcode = SQLE_CONNECTION_INTERRUPTED;
                out_.text = "The connection was interrupted: it blocked another one too long";
            } else {
                out_.sqlcode = SQLE_NOT_CONNECTED;
                out_.text = "The connection was dropped";
            }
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
        conn_.cancel.store(conn_.dropped.load());
        conn_.busy.store(true);
        deliver_notices(conn_);
        control_deliver_messages(conn_);
    }
    ~Request() { conn_.busy.store(false); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

  private:
    Connection& conn_;
};

Statement* find_statement(Call& call, const unsigned short* number);
Cursor* find_cursor(Call& call, const char* name, bool must_be_open);
// The connection's variables, as host values of type 600 name them.
a_variable_lookup variables_of(Connection& conn);

// Whether a column of the statement holds national character values, by its declared type.
bool national_column(Statement& st, int column);
// Prepares a text as a statement of the connection; the statement table and the scripts come first.
Statement* prepare(Call& call, const char* text_in);
void drop_statement(Connection& conn, uint16_t number);
// A scripted error or warning due at the statement's first execution.
bool script_fails(Call& call, Statement& st);
void script_warns(Call& call, Statement& st);
// Stores a row into output variables first..first+count-1: kept, a copy of it; else the current
// row of engine (st's statement or a form of it).
void store_row(Call& call, Statement& st, sqlite3_stmt* engine, const std::vector<Value>* kept, sqlda* output,
               int first, int count, bool* truncated);
// The statement's current row into row, whose buffers serve again.
void read_row(sqlite3_stmt* stmt, std::vector<Value>* row);
// The statement's next result set (of a CALL) into its table and the statement reading it.
Outcome next_result_set(Connection& conn, Statement& st);
// What a statement is checked against as it is prepared (catalogue.h, Stamps): the rights
// generation, and for one the engine checks for its user the schemas.
Outcome stamp_statement(Connection& conn, Statement* st);
// A statement for the engine checked under other rights or (the engine checking it for its user)
// another schema than the database's now is checked and prepared again, its host values kept; its
// outcome.
Outcome check_again(Connection& conn, Statement& st);
// Runs a prepared statement to its first row; the row (if any) goes to output.
void run_once(Call& call, Statement& st, const sqlda* input, int first, int count, sqlda* output);
// Rows in each block of an array of host values; -1 when the descriptor does not divide into them.
int rows_per_block(const sqlda* d, unsigned short rows);

}  // namespace esqlrt
