/*
 * Runs procedures, functions, triggers and client batches by walking their parsed trees. A Run
 * holds what one request shares: the stack of frames, the prepared statements keyed by tree node,
 * the step count and the pending error. Statements return a Flow that tells the enclosing block or
 * loop whether to go on, leave, repeat, return or look for a handler. Simple expressions are
 * computed here, while queries and the rest are printed as SQL and stepped by SQLite with
 * variables bound as parameters. Calls push a new frame and switch to the owner's rights, and a
 * run started by the engine inside another continues its steps and depth.
 */
#include <string.h>

#include <atomic>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/catalogue/owners.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/log/log_writer.h"
#include "platform/esqlrt/procedures/language.h"
#include "platform/esqlrt/procedures/language_internal.h"
#include "platform/esqlrt/procedures/registry.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/sql/operators.h"
#include "platform/esqlrt/sql/parts.h"
#include "platform/esqlrt/sql/printer.h"
#include "platform/esqlrt/sql/tokens.h"
#include "utils/wipe.h"

namespace esqlrt {

using namespace language;
using sql::Kind;
using sql::Node;

namespace {

// Atomic because a limit set on one thread is read by runs on others.
std::atomic<unsigned long> g_step_limit{10000000};

// NULL counts as false, so an unknown condition takes no branch and ends a loop. Text counts by
// the number it begins with: '1abc' is true, while 'yes' reads as 0 and is false.
bool truth(const Value& v) {
    switch (v.kind) {
        case Value::Integer:
            return v.i != 0;
        case Value::Real:
            return v.d != 0;
        case Value::Text:
            return strtod(v.bytes.c_str(), nullptr) != 0;
        default:
            return false;
    }
}

Outcome set_connection(Connection& conn, const std::string& name) {
    return make_current_connection(conn, name);
}

}  // namespace

void set_procedure_step_limit(unsigned long steps) {
    // Zero doesn't mean unlimited: it puts the default of 10000000 back.
    g_step_limit.store(steps ? steps : 10000000);
}

namespace {

struct Run;

// A procedure or function being run: its variables, exceptions and cursors, scope by scope.
struct Frame {
    struct Var {
        std::string name;  // upper-cased
        Value value;
        Value::Kind kind = Value::Null;  // Null: takes any kind
    };
    // The state is the SQLSTATE the name stands for. A handler that names the exception catches an
    // error by comparing this state, so errors of the engine can be caught by name as well as
    // signaled ones.
    struct Exception {
        std::string name;
        std::string state;
    };
    struct Cursor {
        std::string name;
        const Node* query = nullptr;
        sqlite3_stmt* stmt = nullptr;  // while open (owned by the run's cache)
        bool open = false;
    };
    // Used as a stack: a procedure's parameters come first, in order, and each block adds its own
    // after them. Positions of outer variables therefore don't move while an inner block runs.
    std::vector<Var> vars;
    std::vector<Exception> exceptions;
    std::vector<Cursor> cursors;
    // SQLCODE and SQLSTATE are read from here too, and FETCH sets it to tell whether there was a
    // row.
    Outcome handling;  // the error a handler runs for
    Value returned;
    const Node* result_columns = nullptr;
    const sql::Tree* tree = nullptr;  // the text the frame's statements were read from
    size_t scope_start = 0;           // the first variable of the innermost block

    // By name as written (names are kept upper-cased), the innermost first.
    Var* var(std::string_view name) {
        // Counting down finds the innermost declaration first, so a variable of an inner block
        // hides an outer one of the same name.
        for (size_t i = vars.size(); i-- > 0;)
            if (iequals(vars[i].name, name)) return &vars[i];
        return nullptr;
    }
};

// Leave and Iterate travel outwards until a statement carries the label in Run::leave_label; Error
// travels until a handler matches Run::error.
enum class Flow { Next, Leave, Iterate, Return, Error };

// A statement printed for the engine, prepared once per run: the variables bound to its parameters.
struct Prepared {
    sqlite3_stmt* stmt = nullptr;
    // The name at index k is the value for parameter ?k+1.
    std::vector<std::string> binds;
    bool ddl = false;
    bool own_table = false;  // a table of the connection's own: made or dropped without a commit
    TableUses tables;
    TableDefinition definition;  // a definition's: what it does to the tables' owners
    // Checked by the engine for its user as it was prepared, under these: prepared again when they
    // have moved (the engine would prepare it again by itself without asking the user's rights).
    bool checked = false;
    Stamps stamps;
};

// A procedure's body runs with its owner's rights: the names it holds are found as the owner's,
// its statements and the calls it makes are checked against the owner's permissions. The
// connection's user stays the one who connected (CURRENT USER, the audit trail, the log).
class ActingAs {
  public:
    ActingAs(Connection& conn, const std::string& owner) : conn_(conn) {
        // Nothing is switched when the body's owner already has the rights in force, and then the
        // destructor has nothing to put back.
        if (owner.empty() || iequals(owner, conn.rights_user())) return;
        switched_ = true;
        // The caller's state is saved before any of it is replaced, since the reads below
        // overwrite the same fields of the connection.
        acting_ = conn.acting;
        dba_ = conn.dba;
        first_user_ = conn.first_user;
        groups_ = conn.schema_names.groups;
        // An empty acting name stands for the connected user, so a body owned by that user needs
        // no name here. It must be set before the authority and groups are read, which are those
        // of the acting user.
        conn.acting = iequals(owner, conn.user) ? std::string() : owner;
        read_authority(conn);
        if (refresh_schema_names(conn).sqlcode == 0) read_groups(conn);
    }
    ~ActingAs() {
        if (!switched_) return;
        conn_.acting = std::move(acting_);
        conn_.dba = dba_;
        conn_.first_user = first_user_;
        conn_.schema_names.groups = std::move(groups_);
        // Grants may have changed meanwhile: the next statement reads them again.
        conn_.schema_names.groups_read_at[0] = -1;
    }
    ActingAs(const ActingAs&) = delete;
    ActingAs& operator=(const ActingAs&) = delete;

  private:
    Connection& conn_;
    bool switched_ = false;
    std::string acting_;
    bool dba_ = false;
    bool first_user_ = false;
    std::vector<std::string> groups_;
};

Value::Kind kind_of(const Node* type) {
    // An untyped variable gets the kind Null, which lets it take a value of any kind.
    return type ? kind_of_type(type->value) : Value::Null;
}

// An argument: its value, and where an OUT value goes back.
struct Argument {
    // Stays null for arguments handed over by run_routine, which have no variable to write an OUT
    // value to.
    const Node* expr = nullptr;
    int host = -1;         // the host value's position
    bool missing = false;  // a host value the caller did not give
    Value value;
};

struct Run {
    Connection& conn;
    unsigned long steps = 0;
    int depth = 0;
    // The frames live on the C++ stack of invoke, run_trigger and language_statement; this holds
    // only pointers, popped before a callee's frame goes away.
    std::vector<Frame*> frames;
    // Keyed by the node's address, so a tree must outlive the run that has used it. Pointers to
    // the entries stay valid while nested calls add more, as an unordered_map doesn't move its
    // elements.
    std::unordered_map<const Node*, Prepared> cache;
    std::vector<std::shared_ptr<const sql::Tree>> trees;  // the definitions called, alive for the run
    Outcome error;
    std::string leave_label;
    // Null when nobody wants result sets, as for triggers and functions; queries are then stepped
    // without collecting their rows.
    std::vector<ResultSet>* results;
    Value returned;                // by the function called last
    std::vector<Value> last_outs;  // by parameter, of the procedure called last
    // The client's own request (CALL, a batch), not a body run inside an engine statement (a trigger,
    // a function): its statements step as the client's do, where commit recording finds conflicts.
    bool own_request = false;

    Run(Connection& c, std::vector<ResultSet>* r) : conn(c), results(r) {}
    ~Run() {
        // Cursors share these statements, so this is the one place where they are finalized.
        for (auto& p : cache) sqlite3_finalize(p.second.stmt);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    Frame& frame() { return *frames.back(); }

    Flow fail(Outcome o) {
        error = std::move(o);
        // Handlers match on the SQLSTATE, so an error that came with a code alone gets its state
        // here.
        if (error.sqlstate.empty()) error.sqlstate = sqlstate_of(error.sqlcode);
        return Flow::Error;
    }
    Flow fail(int32_t code, std::string text) { return fail(failure(code, std::move(text))); }

    // Every statement and every turn of a loop is a step: a run that takes too many ends.
    bool step() {
        // Checked at each step, so a cancel from elsewhere also ends a loop that never reaches the
        // engine.
        if (conn.cancel.load()) {
            fail(SQLE_INTERRUPTED, "Statement interrupted by user");
            return false;
        }
        // With a limit of 3 the first three steps pass and the fourth ends the run.
        if (++steps > g_step_limit.load()) {
            fail(SQLE_ERROR, "Procedure stopped: more than " + std::to_string(g_step_limit.load()) +
                                 " statements run in one request");
            return false;
        }
        return true;
    }

    // ---- Statements for the engine ----

    bool prepare(const Node& n, Prepared** out) {
        // A node is printed and prepared once per run, however often a loop reaches it. On a
        // failure the error is already set, and the caller only has to return Flow::Error.
        auto it = cache.find(&n);
        if (it != cache.end()) {
            Prepared& p = it->second;
            if (p.checked && !conn.first_user) {
                Stamps now;
                Outcome o = read_stamps(conn, &now);
                // A change of rights or schema since the last check means the old permission may
                // no longer hold, so the statement is checked again before it is reused. The new
                // stamps are kept only when that succeeds.
                if (o.sqlcode == 0 && (now.rights != p.stamps.rights || now.schema != p.stamps.schema ||
                                       now.temp != p.stamps.temp)) {
                    o = prepare_checked_again(conn, &p.stmt, &p.tables);
                    if (o.sqlcode == 0) p.stamps = now;
                }
                if (o.sqlcode) {
                    fail(o);
                    return false;
                }
            }
            *out = &p;
            return true;
        }
        Prepared p;
        sql::PrintContext context;
        context.select_into = true;
        context.table = table_resolver(conn);
        context.table_call = row_source_resolver(conn);
        context.table_columns = table_columns_resolver(conn);
        context.text_case = text_case(conn);
        context.blank_padding = conn.blank_padding;
        context.national_apart = national_apart(conn);
        Frame* f = frames.empty() ? nullptr : frames.back();
        context.name_term = [&](const std::string& name, std::string* term) {
            // Variables of the frame become bound parameters, and a variable of the connection
            // becomes a function call with its name. The false result leaves the name as an
            // ordinary SQL name. Frame variables are tried first, so they hide the connection's.
            std::string key = upper(name);
            if ((f && f->var(key)) || key == "SQLCODE" || key == "SQLSTATE") {
                size_t k = 0;
                while (k < p.binds.size() && p.binds[k] != key) ++k;
                if (k == p.binds.size()) p.binds.push_back(key);
                *term = "?" + std::to_string(k + 1);
                return true;
            }
            if (!conn.variables.count(key)) return false;
            *term = "kx_variable(" + sql::text_literal(key) + ")";
            return true;
        };
        std::string text;
        sql::PrintError perr;
        // An expression alone is read as the one column of a query.
        Node holder;
        const Node* printed = &n;
        if (n.kind != Kind::Query && n.kind != Kind::Insert && n.kind != Kind::Update &&
            n.kind != Kind::Delete && n.kind != Kind::CreateTable && n.kind != Kind::CreateIndex &&
            n.kind != Kind::CreateView && n.kind != Kind::Drop && n.kind != Kind::AlterTable) {
            // The holder only lives for the printing; the cache is keyed by the expression's own
            // node.
            holder.kind = Kind::SetVariable;
            holder.kids = {const_cast<Node*>(&n)};
            printed = &holder;
        }
        if (!sql::print(*printed, context, &text, &perr)) {
            // A name the server could not look up (a file it could not open) keeps its own code.
            fail(failure(perr.code ? perr.code : SQLE_NOT_SUPPORTED, perr.text));
            error.error_offset = perr.offset;
            return false;
        }
        // A block the client sent runs with the client's rights; a procedure's body with its owner's.
        const bool checked = !conn.dba;
        p.checked = checked;
        if (checked) {
            // Read before the statement is prepared, so a change that comes in between leaves
            // these stamps outdated and the next use checks again.
            Outcome o = read_stamps(conn, &p.stamps);
            if (o.sqlcode) {
                fail(o);
                return false;
            }
        }
        for (int attempt = 0;; ++attempt) {
            Outcome o;
            if (checked) {
                o = prepare_checked(conn, text, SQLITE_PREPARE_PERSISTENT, &p.stmt, nullptr, &p.tables);
                if (o.sqlcode == 0) break;
            } else {
                int rc = prepare_noting(conn, text, SQLITE_PREPARE_PERSISTENT, &p.stmt, nullptr, &p.tables);
                if (rc == SQLITE_OK) break;
                o = engine_outcome(conn.db, rc);
            }
            // Each pass can define one function the engine didn't know and then tries again. The
            // bound of 16 keeps a statement whose functions keep going missing from looping for
            // ever.
            if (attempt < 16 && define_missing_function(conn)) continue;
            fail(o);
            return false;
        }
        p.own_table = own_table_definition(&n);
        // Definitions need the surrounding work of before_statement and after_statement. Temporary
        // ones of the connection itself are left out, because they are made without a commit.
        p.ddl = !p.own_table &&
                (n.kind == Kind::CreateTable || n.kind == Kind::CreateIndex || n.kind == Kind::CreateView ||
                 n.kind == Kind::Drop || n.kind == Kind::AlterTable);
        if (p.ddl) {
            Outcome o = table_definition(conn, n, &p.definition);
            if (o.sqlcode) {
                // The statement isn't in the cache yet, so the destructor of the run would not
                // finalize it.
                sqlite3_finalize(p.stmt);
                fail(o);
                return false;
            }
        }
        *out = &(cache[&n] = p);
        return true;
    }

    // A variable's value for a statement: without a copy when the variable holds it.
    const Value& bound(const std::string& key) {
        if (Frame::Var* v = frame().var(key)) return v->value;
        // The reference returned may point at this one shared slot, so it is good only until the
        // next call.
        special_ = lookup(key);
        return special_;
    }
    Value special_;  // SQLCODE or SQLSTATE as bound last

    // A declared variable named SQLCODE or SQLSTATE hides the special one, and a name that is
    // neither gives NULL.
    Value lookup(const std::string& key) {
        Frame& f = frame();
        if (Frame::Var* v = f.var(key)) return v->value;
        if (key == "SQLCODE") {
            Value v;
            v.kind = Value::Integer;
            v.i = f.handling.sqlcode;
            return v;
        }
        // Outside a handler, and after a FETCH that found a row, the code is 0 and the state reads
        // 00000.
        if (key == "SQLSTATE") return Value::text(f.handling.sqlcode ? f.handling.sqlstate : "00000");
        return Value();
    }

    bool bind(Prepared& p) {
        // SQLite refuses new values for a statement that is still being stepped, so it is reset
        // first. This also makes a cached statement begin again at its first row.
        sqlite3_reset(p.stmt);
        for (size_t i = 0; i < p.binds.size(); ++i)
            if (bind_value(p.stmt, static_cast<int>(i + 1), bound(p.binds[i])) != SQLITE_OK) {
                fail(engine_outcome(conn.db, SQLITE_ERROR));
                return false;
            }
        return true;
    }

    // Runs a statement for the engine: rows of a query become a result set, or go INTO variables.
    Flow engine(const Node& n) {
        // The order matters: locks are waited for before the statement begins, the begin step
        // comes before the first row, and the end step runs only after the engine has finished
        // without an error. A result set is handed over last, so a failed statement leaves none.
        Prepared* p = nullptr;
        if (!prepare(n, &p) || !bind(*p)) return Flow::Error;
        Outcome held = wait_for_table_locks(conn, p->tables);
        if (held.sqlcode) return fail(held);
        Outcome began = p->own_table ? make_counters(conn, p->stmt)
                                     : before_statement(conn, p->stmt, p->ddl, &p->tables, &p->definition);
        if (began.sqlcode) return fail(began);
        const Node* into = nullptr;
        if (n.kind == Kind::Query && sql::QueryNode(n).body()->kind == Kind::Select)
            into = sql::SelectNode(sql::QueryNode(n).body()).into();
        const int columns = sqlite3_column_count(p->stmt);
        ResultSet set;
        // Rows are kept for a plain query only; with INTO they go to variables, and without a list
        // of results there is nowhere to put them.
        const bool collect = n.kind == Kind::Query && !into && results;
        if (collect) describe_set(p->stmt, &set);
        // A statement that fails is undone by the engine while the procedure may go on.
        const size_t mark = log_mark(conn);
        Outcome conflict;
        // Only the first step goes through the commit log; the loop below steps the engine
        // directly.
        int rc = own_request ? log_step(conn, p->stmt, &conflict, false) : sqlite3_step(p->stmt);
        if (conflict.sqlcode) {
            log_undo_to(conn, mark);
            return fail(conflict);
        }
        bool first = true;
        for (; rc == SQLITE_ROW; rc = sqlite3_step(p->stmt)) {
            // INTO takes exactly one row. The second row is noticed after the first was stored, so
            // the targets have already changed when this error is raised.
            if (into && !first) {
                sqlite3_reset(p->stmt);
                return fail(SQLE_TOO_MANY_ROWS, "SELECT returns more than one row");
            }
            if (into && first) {
                // Counted on the first row, before anything is assigned, so a wrong number of
                // targets changes no variable.
                if (static_cast<int>(into->kids.size()) != columns) {
                    sqlite3_reset(p->stmt);
                    return fail(SQLE_BAD_DESCRIPTOR, "SELECT ... INTO names " +
                                                         std::to_string(into->kids.size()) + " targets for " +
                                                         std::to_string(columns) + " columns");
                }
                for (int i = 0; i < columns; ++i)
                    if (!assign(*into->kids[i], Value::from_column(p->stmt, i))) {
                        sqlite3_reset(p->stmt);
                        return Flow::Error;
                    }
            }
            if (collect) {
                set.rows.emplace_back(size_t(columns));
                for (int i = 0; i < columns; ++i) set.rows.back()[size_t(i)].read_column(p->stmt, i);
                // Each row collected counts as a step, so a huge result can be cancelled or
                // stopped by the limit like a loop.
                if (!step()) {
                    sqlite3_reset(p->stmt);
                    return Flow::Error;
                }
            }
            first = false;
        }
        // The engine's error is turned into an Outcome before the reset, which may change what the
        // connection reports.
        Outcome done = rc == SQLITE_DONE ? Outcome() : engine_outcome(conn.db, rc);
        sqlite3_reset(p->stmt);
        if (done.sqlcode) {
            log_undo_to(conn, mark);
            if (p->ddl) abandon_statement(conn, true, true);
            return fail(done);
        }
        // No row at all is an error for SELECT INTO, and the targets keep their old values. A
        // plain query without rows is a valid empty set.
        if (into && first) return fail(SQLE_NOTFOUND, "Row not found");
        Outcome ended = after_statement(conn, p->ddl, &p->definition);
        if (ended.sqlcode) return fail(ended);
        if (collect) add_result(std::move(set));
        return Flow::Next;
    }

    void describe_set(sqlite3_stmt* stmt, ResultSet* set) {
        const int columns = sqlite3_column_count(stmt);
        for (int i = 0; i < columns; ++i) {
            // SQLite gives no declared type for a column that is an expression, so a null becomes
            // an empty string and the three lists keep one entry per column.
            const char* name = sqlite3_column_name(stmt, i);
            const char* decl = sqlite3_column_decltype(stmt, i);
            set->names.push_back(name ? name : "");
            set->types.push_back(decl ? decl : "");
            set->not_null.push_back(column_not_null(conn.db, stmt, i));
        }
    }

    // A procedure's RESULT clause names and types its result sets.
    void add_result(ResultSet set) {
        const Node* declared = frames.empty() ? nullptr : frame().result_columns;
        // The clause is applied only when it has as many columns as the query returned; otherwise
        // the set keeps the engine's names and types.
        if (declared && declared->kids.size() == set.names.size()) {
            for (size_t i = 0; i < set.names.size(); ++i) {
                const sql::ColumnDefNode column(declared->kids[i]);
                set.names[i] = column.name()->value;
                set.types[i] = column.type()->value;
            }
        }
        results->push_back(std::move(set));
    }

    // ---- Values ----

    // The simple forms a procedure computes most (counters, comparisons, flags) without the engine;
    // false hands the expression to the engine.
    bool quick(const Node& e, Value* out) {
        // A false result isn't an error: eval then prints the same expression for the engine.
        // Nothing here changes a variable, so computing it a second time does no harm.
        switch (e.kind) {
            case Kind::Literal:
                if (sql::LiteralNode(e).type() == sql::LiteralType::Null) {
                    *out = Value();
                    return true;
                }
                if (sql::LiteralNode(e).type() == sql::LiteralType::Integer) {
                    errno = 0;
                    char* end = nullptr;
                    long long v = strtoll(e.value.c_str(), &end, 10);
                    // A literal too large for 64 bits sets errno, and the engine decides what it
                    // is worth.
                    if (errno || *end) return false;
                    out->kind = Value::Integer;
                    out->i = v;
                    return true;
                }
                if (sql::LiteralNode(e).type() == sql::LiteralType::Text) {
                    *out = Value::text(e.value);
                    return true;
                }
                return false;
            case Kind::Name: {
                if (sql::NameNode(e).qualified()) return false;
                const Frame::Var* v = frame().var(e.value);
                // A name that isn't a variable of the frame may still be SQLCODE or a variable of
                // the connection, which prepare resolves.
                if (!v) return false;
                *out = v->value;
                return true;
            }
            case Kind::Paren:
                return quick(*sql::ParenNode(e).expression(), out);
            case Kind::Binary: {
                const sql::BinaryNode binary(e);
                const auto& operands = binary.operands();
                if (operands.size() != 2) return false;
                const sql::Operator op = sql::binary_operator(binary.op());
                Value a, b;
                // One operand that isn't simple sends the whole expression to the engine, so the
                // two ways of computing are never mixed within it.
                if (!quick(*operands[0], &a) || !quick(*operands[1], &b)) return false;
                if (a.kind != Value::Integer || b.kind != Value::Integer) {
                    if (a.kind == Value::Null || b.kind == Value::Null) {
                        // AND and OR can have a result despite a NULL, as 0 AND NULL is 0, so they
                        // are left to the engine. The other operators that come here with a NULL
                        // operand give NULL.
                        if (op == sql::Operator::And || op == sql::Operator::Or) return false;
                        *out = Value();
                        return true;
                    }
                    // Only integer pairs are computed here. Text and real numbers have the
                    // engine's own rules for comparing and converting.
                    return false;
                }
                long long r = 0;
                switch (op) {
                    case sql::Operator::Plus:
                        // 9223372036854775807 + 1 doesn't fit 64 bits; the builtin reports it and
                        // the engine computes the sum by its own rules.
                        if (__builtin_add_overflow(a.i, b.i, &r)) return false;
                        break;
                    case sql::Operator::Minus:
                        if (__builtin_sub_overflow(a.i, b.i, &r)) return false;
                        break;
                    case sql::Operator::Times:
                        if (__builtin_mul_overflow(a.i, b.i, &r)) return false;
                        break;
                    case sql::Operator::Lt:
                        // Comparisons give 1 or 0 as integers, which truth and further arithmetic
                        // can use directly.
                        r = a.i < b.i;
                        break;
                    case sql::Operator::Le:
                        r = a.i <= b.i;
                        break;
                    case sql::Operator::Gt:
                        r = a.i > b.i;
                        break;
                    case sql::Operator::Ge:
                        r = a.i >= b.i;
                        break;
                    case sql::Operator::Eq:
                        r = a.i == b.i;
                        break;
                    case sql::Operator::Ne:
                        r = a.i != b.i;
                        break;
                    default:
                        // Division, AND, OR and the remaining operators go to the engine even for
                        // two integers.
                        return false;
                }
                out->kind = Value::Integer;
                out->i = r;
                return true;
            }
            default:
                return false;
        }
    }

    bool eval(const Node& e, Value* out) {
        // The quick forms look up variables in the current frame, so they can't be tried when
        // there is none.
        if (!frames.empty() && quick(e, out)) return true;
        Prepared* p = nullptr;
        if (!prepare(e, &p) || !bind(*p)) return false;
        int rc = sqlite3_step(p->stmt);
        if (rc == SQLITE_ROW) {
            *out = Value::from_column(p->stmt, 0);
            // The second step lets the statement run to its end, and an error that appears only
            // there is still reported. Without any row the caller's value stays as it was.
            rc = sqlite3_step(p->stmt);
        }
        Outcome o = rc == SQLITE_DONE ? Outcome() : engine_outcome(conn.db, rc);
        sqlite3_reset(p->stmt);
        if (o.sqlcode) {
            fail(o);
            return false;
        }
        return true;
    }

    // A value into a variable of the procedure, else of the connection.
    bool assign(const Node& target, const Value& value) {
        if (target.kind != Kind::Name || sql::NameNode(target).qualified()) {
            fail(SQLE_NOT_SUPPORTED, "A value can only be stored into a variable here");
            return false;
        }
        return assign(target.value, value);
    }
    bool assign(const std::string& name, const Value& value) {
        if (!frames.empty())
            if (Frame::Var* v = frame().var(name)) {
                // The conversion works on a copy, so a value that can't be converted leaves the
                // variable unchanged.
                Value converted = value;
                Outcome o = convert_value(v->kind, name, &converted);
                if (o.sqlcode) {
                    fail(o);
                    return false;
                }
                v->value = std::move(converted);
                return true;
            }
        // A name the frame doesn't know is set on the connection, under its upper-case key as
        // prepare looks it up.
        Outcome o = assign_variable(conn, upper(name), value);
        if (o.sqlcode) {
            fail(o);
            return false;
        }
        return true;
    }

    // ---- Control ----

    Flow list(const Node* statements) {
        // An absent list, such as a missing ELSE, counts as an empty one.
        if (!statements) return Flow::Next;
        for (const Node* s : statements->kids) {
            Flow f = run(*s);
            // Anything but Next skips the remaining statements and is passed up for the enclosing
            // statement to interpret.
            if (f != Flow::Next) return f;
        }
        return Flow::Next;
    }

    struct Scope {
        Frame& f;
        size_t vars, exceptions, cursors, outer_start;
        explicit Scope(Frame& fr)
            : f(fr),
              vars(fr.vars.size()),
              exceptions(fr.exceptions.size()),
              cursors(fr.cursors.size()),
              outer_start(fr.scope_start) {
            // Marks where the new block's variables begin, which is what declare uses to find
            // duplicates.
            fr.scope_start = vars;
        }
        ~Scope() {
            // The lists are cut back to their length on entry, whichever way the block ends.
            // Entered with 3 variables and having declared 2, it leaves 3 again.
            f.vars.resize(vars);
            f.exceptions.resize(exceptions);
            f.cursors.resize(cursors);
            f.scope_start = outer_start;
        }
    };

    Flow block(const Node& n) {
        const sql::BlockNode b(n);
        // The scope covers the handlers as well, so they can still read and set the variables of
        // the block that failed.
        Scope scope(frame());
        Flow f = list(b.statements());
        // LEAVE with the block's own label ends it normally. ITERATE is passed on, since a block
        // can't repeat.
        if (f == Flow::Leave && !n.value.empty() && iequals(leave_label, n.value)) return Flow::Next;
        if (f != Flow::Error || !b.handlers()) return f;
        // The first handler that names the error's exception, or OTHERS.
        for (const Node* k : b.handlers()->kids) {
            const sql::HandlerNode h(k);
            bool match = false;
            for (const Node* name : h.exceptions()->kids) {
                if (iequals(name->value, "OTHERS")) match = true;
                // The whole frame's exceptions are searched, so a handler may name one declared in
                // an outer block.
                for (const Frame::Exception& x : frame().exceptions)
                    if (iequals(x.name, name->value) && x.state == error.sqlstate) match = true;
            }
            if (!match) continue;
            // Handlers can nest, so the outer error is kept and put back afterwards. While the
            // statements run, RESIGNAL and SQLSTATE see the error being handled.
            Outcome saved = frame().handling;
            frame().handling = error;
            // Cleared so that the error counts as dealt with. A new error from the handler's own
            // statements goes to the outer block, not to the other handlers of this one.
            error = Outcome();
            Flow hf = list(h.statements());
            frame().handling = saved;
            return hf;
        }
        return f;
    }

    Flow loop(const Node& n) {
        const sql::LoopNode loop(n);
        for (;;) {
            // Counted even for an empty body, so an endless loop with nothing in it still reaches
            // the limit or a cancel.
            if (!step()) return Flow::Error;
            // The condition is tested before each turn, so the body may not run at all. Without
            // one, the loop ends only through its body or through step.
            if (loop.condition()) {
                Value c;
                if (!eval(*loop.condition(), &c)) return Flow::Error;
                if (!truth(c)) return Flow::Next;
            }
            Flow f = list(loop.statements());
            // Only a label that matches is handled here. LEAVE outer inside an inner loop ends the
            // inner one by returning the flow, and the loop labelled outer then recognises it.
            if ((f == Flow::Leave || f == Flow::Iterate) && !n.value.empty() &&
                iequals(leave_label, n.value)) {
                if (f == Flow::Leave) return Flow::Next;
                continue;
            }
            if (f != Flow::Next) return f;
        }
    }

    // FOR name AS query DO: each row's columns are variables of the body.
    Flow for_loop(const Node& n) {
        Prepared* p = nullptr;
        if (!prepare(*sql::ForLoopNode(n).query(), &p) || !bind(*p)) return Flow::Error;
        // The loop's own statement: the body may run the same query again.
        sqlite3_stmt* stmt = nullptr;
        // The text comes from the cached statement, which has already been printed and checked for
        // the user's rights.
        const char* sql = sqlite3_sql(p->stmt);
        if (sqlite3_prepare_v2(conn.db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            return fail(engine_outcome(conn.db, SQLITE_ERROR));
        // Bound once before the first row, so changing a variable in the body doesn't change which
        // rows the loop visits.
        for (size_t i = 0; i < p->binds.size(); ++i)
            bind_value(stmt, static_cast<int>(i + 1), lookup(p->binds[i]));
        struct Finalize {
            sqlite3_stmt* s;
            ~Finalize() { sqlite3_finalize(s); }
        } finalize{stmt};
        Scope scope(frame());
        const int columns = sqlite3_column_count(stmt);
        const size_t first = frame().vars.size();
        // One variable per column, named by it and without a kind, so it takes each row's value as
        // it is.
        for (int i = 0; i < columns; ++i) {
            Frame::Var v;
            v.name = upper(sqlite3_column_name(stmt, i));
            frame().vars.push_back(std::move(v));
        }
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            if (!step()) return Flow::Error;
            // The columns are found by position, which stays right because blocks in the body
            // remove their own variables. A value the body stores into one lasts only until the
            // next row.
            for (int i = 0; i < columns; ++i)
                frame().vars[first + size_t(i)].value = Value::from_column(stmt, i);
            Flow f = list(sql::ForLoopNode(n).statements());
            if ((f == Flow::Leave || f == Flow::Iterate) && !n.value.empty() &&
                iequals(leave_label, n.value)) {
                if (f == Flow::Leave) return Flow::Next;
                continue;
            }
            if (f != Flow::Next) return f;
        }
        if (rc != SQLITE_DONE) return fail(engine_outcome(conn.db, rc));
        return Flow::Next;
    }

    Flow if_statement(const Node& n) {
        const sql::IfStatementNode s(n);
        for (size_t i = 0; i < s.branches(); ++i) {
            Value c;
            // Conditions are evaluated in order and only until one is true, so an error in a later
            // one doesn't show when an earlier branch is taken.
            if (!eval(*s.condition(i), &c)) return Flow::Error;
            if (truth(c)) return list(s.statements(i));
        }
        return list(s.otherwise());
    }

    Flow case_statement(const Node& n) {
        const sql::CaseNode s(n);
        Value operand;
        // The operand is evaluated once, before the WHEN values, and kept for all the comparisons.
        if (s.operand() && !eval(*s.operand(), &operand)) return Flow::Error;
        for (size_t i = 0; i < s.whens(); ++i) {
            Value w;
            if (!eval(*s.when(i), &w)) return Flow::Error;
            bool hit;
            // With an operand the two sides are compared as text, and a NULL on either side
            // matches nothing, not even another NULL. Without one, each WHEN is a condition of its
            // own.
            if (s.operand())
                hit =
                    operand.kind != Value::Null && w.kind != Value::Null && operand.as_text() == w.as_text();
            else
                hit = truth(w);
            if (hit) return list(s.then(i));
        }
        return list(s.otherwise());
    }

    Flow declare(const Node& n) {
        const sql::DeclareNode d(n);
        const std::string& name = d.name()->value;
        Frame& f = frame();
        std::string key = upper(name);
        switch (d.what()) {
            case sql::DeclareKind::Variable: {
                // Only variables from scope_start on clash. With scope_start 2, an x at position 0
                // is merely hidden, while an x at position 3 is an error. Parameters lie before
                // the body's block, so the body may hide them.
                for (size_t i = f.vars.size(); i-- > 0;)
                    if (f.vars[i].name == key && i >= f.scope_start)
                        return fail(SQLE_VARIABLE_EXISTS, "Variable already exists: " + name);
                Frame::Var v;
                v.name = key;
                v.kind = kind_of(d.detail());
                if (d.default_value()) {
                    Value init;
                    // Evaluated before the new variable is added, so a default that uses the same
                    // name reads the outer variable.
                    if (!eval(*d.default_value(), &init)) return Flow::Error;
                    Outcome o = convert_value(v.kind, name, &init);
                    if (o.sqlcode) return fail(o);
                    v.value = std::move(init);
                }
                f.vars.push_back(std::move(v));
                return Flow::Next;
            }
            case sql::DeclareKind::Exception:
                f.exceptions.push_back({name, d.detail()->value});
                return Flow::Next;
            default:
                // Declaring a cursor only remembers its query; it is prepared and bound when it is
                // opened.
                f.cursors.push_back({name, d.detail(), nullptr, false});
                return Flow::Next;
        }
    }

    Frame::Cursor* cursor(const std::string& name) {
        for (size_t i = frame().cursors.size(); i-- > 0;)
            if (iequals(frame().cursors[i].name, name)) return &frame().cursors[i];
        return nullptr;
    }

    Flow cursor_statement(const Node& n) {
        Frame::Cursor* c = cursor(n.value);
        if (!c) return fail(SQLE_CURSOR_NOT_DECLARED, "Cursor '" + n.value + "' not declared");
        const sql::CursorStatementNode s(n);
        switch (s.what()) {
            case sql::CursorOp::Open: {
                Prepared* p = nullptr;
                // The variables in the query are read at OPEN, and the reset in bind makes a
                // reopened cursor start at its first row.
                if (!prepare(*c->query, &p) || !bind(*p)) return Flow::Error;
                c->stmt = p->stmt;
                c->open = true;
                return Flow::Next;
            }
            case sql::CursorOp::Close:
                if (!c->open) return fail(SQLE_CURSOR_NOT_OPEN, "Cursor '" + n.value + "' not open");
                // A reset is enough here, since the statement itself stays in the cache for the
                // next OPEN.
                sqlite3_reset(c->stmt);
                c->open = false;
                return Flow::Next;
            default: {
                if (!c->open) return fail(SQLE_CURSOR_NOT_OPEN, "Cursor '" + n.value + "' not open");
                int rc = sqlite3_step(c->stmt);
                if (rc == SQLITE_DONE) {
                    // No more rows: SQLSTATE 02000, a warning the procedure tests with SQLSTATE.
                    frame().handling = failure(SQLE_NOTFOUND, "Row not found", "02000");
                    return Flow::Next;
                }
                if (rc != SQLITE_ROW) return fail(engine_outcome(conn.db, rc));
                // Clears the 02000 of an earlier FETCH, so a loop testing SQLSTATE goes on while
                // there are rows.
                frame().handling = Outcome();
                const Node& targets = *s.targets();
                if (static_cast<int>(targets.kids.size()) != sqlite3_column_count(c->stmt))
                    return fail(SQLE_BAD_DESCRIPTOR, "FETCH names another number of targets than columns");
                for (size_t i = 0; i < targets.kids.size(); ++i)
                    if (!assign(*targets.kids[i], Value::from_column(c->stmt, static_cast<int>(i))))
                        return Flow::Error;
                return Flow::Next;
            }
        }
    }

    Flow raiserror(const Node& n) {
        const sql::RaiserrorNode r(n);
        Value number;
        if (r.number()->kind == Kind::HostValue)
            return fail(SQLE_NOT_SUPPORTED, "RAISERROR takes a number here");
        // The number only appears in the substitute text below; the error raised always has the
        // code SQLE_RAISERROR.
        if (!eval(*r.number(), &number)) return Flow::Error;
        std::string text;
        if (r.message()) {
            // The message, its %1! ... arguments in order.
            std::vector<Value> parts;
            for (const Node* k : r.message()->kids) {
                Value v;
                if (!eval(*k, &v)) return Flow::Error;
                parts.push_back(std::move(v));
            }
            text = parts.empty() ? std::string() : parts[0].as_text();
            // Part 0 is the message and part i replaces the first %i! in it. 'Order %1! of %2!'
            // with 7 and NULL becomes "Order 7 of ", and an argument without a mark is ignored.
            for (size_t i = 1; i < parts.size(); ++i) {
                std::string mark = "%" + std::to_string(i) + "!";
                size_t at = text.find(mark);
                if (at == std::string::npos) continue;
                text.replace(at, mark.size(),
                             parts[i].kind == Value::Null ? std::string() : parts[i].as_text());
            }
        }
        if (text.empty()) text = "RAISERROR " + number.as_text();
        Outcome o = failure(SQLE_RAISERROR, text);
        return fail(o);
    }

    Flow signal(const Node& n) {
        // An empty name is RESIGNAL, which raises the handled error once more with its code, text
        // and state, for an outer block to catch.
        if (n.value.empty()) {
            if (frame().handling.sqlcode == 0)
                return fail(SQLE_ERROR, "RESIGNAL outside an exception handler");
            return fail(frame().handling);
        }
        // Searched from the innermost declaration outwards. The exception's state goes with the
        // error, and that is what handlers compare.
        for (size_t i = frame().exceptions.size(); i-- > 0;)
            if (iequals(frame().exceptions[i].name, n.value))
                return fail(failure(SQLE_USER_EXCEPTION, "User-defined exception signaled",
                                    frame().exceptions[i].state));
        return fail(SQLE_ERROR, "Exception '" + n.value + "' not declared");
    }

    Flow message(const Node& n) {
        const sql::MessageNode m(n);
        Value v;
        // Evaluated even when the message isn't meant for the client, so an error in the
        // expression is still raised.
        if (!eval(*m.expression(), &v)) return Flow::Error;
        if (!m.to_client()) return Flow::Next;
        unsigned char type = MESSAGE_TYPE_INFO;
        // Any other word, or none, leaves the type at INFO.
        if (iequals(n.value, "WARNING")) type = MESSAGE_TYPE_WARNING;
        if (iequals(n.value, "ACTION")) type = MESSAGE_TYPE_ACTION;
        if (iequals(n.value, "STATUS")) type = MESSAGE_TYPE_STATUS;
        send_message(conn, type, 0, v.kind == Value::Null ? std::string() : v.as_text());
        return Flow::Next;
    }

    Flow set_variable(const Node& n) {
        Value v;
        if (!eval(*sql::SetVariableNode(n).expression(), &v)) return Flow::Error;
        return assign(n.value, v) ? Flow::Next : Flow::Error;
    }

    // A statement the server answers itself (options, variables of the connection, ...), from its text.
    // EXECUTE IMMEDIATE: the statement the text holds, run as one of this block's, with its rights.
    Flow execute_immediate(const Node& n) {
        Value text;
        if (!eval(*sql::ExecuteImmediateNode(n).text(), &text)) return Flow::Error;
        if (text.kind == Value::Null) return fail(SQLE_SYNTAX_ERROR, "EXECUTE IMMEDIATE has no statement");
        // The text may itself contain EXECUTE IMMEDIATE, so it counts towards the same depth as
        // calls.
        if (depth >= kMaxCallDepth)
            return fail(SQLE_ERROR,
                        "EXECUTE IMMEDIATE nested more than " + std::to_string(kMaxCallDepth) + " deep");
        std::shared_ptr<const sql::Tree> tree = sql::parse_cached(text.as_text());
        if (!tree->root) {
            Outcome o = failure(SQLE_SYNTAX_ERROR, tree->error);
            o.error_offset = tree->error_offset;
            return fail(o);
        }
        // Its statements stay prepared for the run, as those of a definition called do.
        trees.push_back(tree);
        Frame& f = frame();
        struct Restore {
            Run& r;
            Frame& f;
            const sql::Tree* tree;
            ~Restore() {
                f.tree = tree;
                --r.depth;
            }
        } restore{*this, f, f.tree};
        // A node's offsets refer to the text it was parsed from, so own and the CREATE statements
        // need this tree while the statement runs. The frame stays the same, which lets the
        // statement use the caller's variables; Restore puts the old tree back on every way out.
        f.tree = tree.get();
        ++depth;
        return run(*tree->root);
    }

    Flow own(const Node& n) {
        const sql::Tree& tree = *frame().tree;
        std::string text = tree.text.substr(n.begin, n.end - n.begin);
        std::vector<std::string> args;
        an_action action = find_action(text, &args);
        if (!action) return fail(SQLE_NOT_SUPPORTED, "Statement not supported in a procedure: " + text);
        Outcome o = action(conn, args);
        // Only negative codes are errors; a positive one is let through as a warning and the
        // procedure goes on.
        if (o.sqlcode < 0) return fail(o);
        return Flow::Next;
    }

    Flow run(const Node& n);
    Flow call(const Node& n, const std::vector<Value>* host, size_t* host_used);
    Flow invoke(const std::string& owner, const std::string& proc, std::vector<Argument>& positional,
                std::vector<std::pair<std::string, Argument>>& named, bool function);
};

// ---- Calls --------------------------------------------------------------------------------------

Flow Run::call(const Node& n, const std::vector<Value>* host, size_t* host_used) {
    const sql::CallProcedureNode c(n);
    const Node& name = *c.procedure();
    const std::string owner = sql::NameNode(name).owner();
    if (!step()) return Flow::Error;

    // The arguments: by position, then by name (name = value).
    std::vector<Argument> positional;
    std::vector<std::pair<std::string, Argument>> named;
    for (const Node* a : c.arguments()->kids) {
        Argument arg;
        const Node* e = a;
        std::string by_name;
        // Name = value at the top of an argument names a parameter: p(x = 5) sets x to 5. To pass
        // the result of a comparison it has to be in parentheses, p((x = 5)), because a Paren node
        // isn't matched here.
        const auto& operands = sql::BinaryNode(a).operands();
        if (a->kind == Kind::Binary && sql::binary_operator(sql::BinaryNode(a).op()) == sql::Operator::Eq &&
            operands.size() == 2 && operands[0]->kind == Kind::Name &&
            !sql::NameNode(operands[0]).qualified()) {
            by_name = operands[0]->value;
            e = operands[1];
        }
        arg.expr = e;
        if (e->kind == Kind::HostValue) {
            // A host value only written (OUT) needs no value going in.
            arg.host = static_cast<int>((*host_used)++);
            arg.missing = !host || size_t(arg.host) >= host->size();
            if (!arg.missing) arg.value = (*host)[size_t(arg.host)];
        } else if (!eval(*e, &arg.value)) {
            return Flow::Error;
        }
        if (by_name.empty()) {
            // After the first argument by name the position no longer tells which parameter is
            // meant.
            if (!named.empty()) return fail(SQLE_SYNTAX_ERROR, "An argument by position follows one by name");
            positional.push_back(std::move(arg));
        } else {
            named.push_back({by_name, std::move(arg)});
        }
    }

    return invoke(owner, name.value, positional, named, false);
}

Flow Run::invoke(const std::string& owner, const std::string& proc, std::vector<Argument>& positional,
                 std::vector<std::pair<std::string, Argument>>& named, bool function) {
    if (depth >= kMaxCallDepth)
        return fail(SQLE_ERROR,
                    "Procedure calls nested more than " + std::to_string(kMaxCallDepth) + " deep");
    // Arguments that may be a password or a hash leave no copy behind, however the call ends.
    struct WipeArguments {
        bool on;
        std::vector<Argument>& positional;
        std::vector<std::pair<std::string, Argument>>& named;
        ~WipeArguments() {
            if (!on) return;
            for (Argument& a : positional) cfg_wipe(&a.value.bytes);
            for (auto& nv : named) cfg_wipe(&nv.second.value.bytes);
        }
    } wipe_arguments{sql::is_secret_procedure(proc), positional, named};
    // The parameters: the registry's, else the definition's.
    const ServerProcedure* own_proc = server_procedure(owner, proc);
    std::shared_ptr<const sql::Tree> tree;
    const Node* def = nullptr;
    std::vector<std::pair<int, std::string>> params;  // mode, name
    std::string creator;
    if (own_proc) {
        for (const auto& p : own_proc->params) {
            std::string pname(p.second);
            // Registry parameters are written as name, type and default in one string: "a INTEGER
            // DEFAULT 5" gives the name a.
            params.push_back({p.first, pname.substr(0, pname.find(' '))});
        }
    } else {
        // A call is checked against whoever makes it: the client, or the owner of the calling body.
        Outcome allowed = check_execute(conn, owner, proc);
        if (allowed.sqlcode) return fail(allowed);
        std::string text;
        Outcome err;
        if (!find_definition(conn, owner, proc, &text, &err, &creator)) {
            if (err.sqlcode) return fail(err);
            return fail(SQLE_PROCEDURE_NOT_FOUND, "Procedure '" + proc + "' not found");
        }
        tree = sql::parse_cached(text);
        // A definition stored as a function can't be called as a procedure, nor the other way
        // round.
        if (!tree->root || tree->root->kind != Kind::CreateProcedure ||
            sql::CreateProcedureNode(tree->root).function() != function)
            return fail(SQLE_ERROR, "The definition of '" + proc + "' cannot be read: " + tree->error);
        def = tree->root;
        // The cache of statements holds addresses of nodes in this tree, so the run keeps it after
        // the call has ended.
        trees.push_back(tree);
        for (const Node* k : sql::CreateProcedureNode(def).parameters()->kids) {
            const sql::ParamNode p(k);
            params.push_back({p.mode(), p.name()->value});
        }
    }
    if (positional.size() + named.size() > params.size())
        return fail(SQLE_ERROR, "Wrong number of arguments for procedure '" + proc + "'");
    std::vector<Argument*> bound(params.size(), nullptr);
    for (size_t i = 0; i < positional.size(); ++i) bound[i] = &positional[i];
    for (auto& nv : named) {
        // For parameters (a, b) the call p(1, b = 2) fills both. The call p(1, a = 2) fails, as a
        // is already taken by position, and so does a name that isn't there.
        size_t k = 0;
        while (k < params.size() && !iequals(params[k].second, nv.first)) ++k;
        if (k == params.size() || bound[k])
            return fail(SQLE_ERROR, "Procedure '" + proc + "' has no parameter '" + nv.first + "' to set");
        bound[k] = &nv.second;
    }
    // A missing host value is accepted for an OUT parameter, because nothing is read from it.
    for (size_t i = 0; i < params.size(); ++i)
        if (bound[i] && bound[i]->missing && params[i].first != sql::ParamMode::Out)
            return fail(SQLE_BAD_DESCRIPTOR, "More host values in the call than given");

    Flow flow = Flow::Next;
    std::vector<Value> outs(params.size());
    if (own_proc) {
        // Whoever calls it, and however (CALL, an expression, FROM): the right its entry names.
        Outcome allowed = authorize(conn, *own_proc);
        if (allowed.sqlcode) return fail(allowed);
        ServerCall args{conn, results};
        struct WipeIn {
            bool on;
            std::vector<Value>& in;
            ~WipeIn() {
                if (on)
                    for (Value& v : in) cfg_wipe(&v.bytes);
            }
        } wipe_in{wipe_arguments.on, args.in};
        args.out.resize(params.size());
        for (size_t i = 0; i < params.size(); ++i) {
            // A given value comes first. An omitted OUT parameter stays NULL, an omitted other one
            // takes its default, and without a default the call fails.
            Value given;
            if (bound[i])
                given = bound[i]->value;
            else if (params[i].first != sql::ParamMode::Out &&
                     !server_default(own_proc->params[i].second, &given))
                return fail(SQLE_ERROR, "Wrong number of arguments for procedure '" + proc + "'");
            // One entry per parameter, given or not, so the procedure finds each by its position.
            args.in.push_back(std::move(given));
        }
        Outcome o = own_proc->run(args);
        if (o.sqlcode < 0) return fail(o);
        outs = args.out;
        // A server function's value is its last OUT parameter.
        if (function && !outs.empty()) returned = outs.back();
    } else {
        Frame callee;
        const sql::CreateProcedureNode definition(def);
        callee.result_columns = definition.result();
        callee.tree = tree.get();
        frames.push_back(&callee);
        ++depth;
        // Declared before the rights are switched, so on return the caller's rights come back
        // first and the frame is popped after that.
        struct Leave {
            Run& r;
            ~Leave() {
                r.frames.pop_back();
                --r.depth;
            }
        } leave{*this};
        ActingAs acting(conn, creator);
        for (size_t i = 0; i < params.size(); ++i) {
            const sql::ParamNode p(definition.parameters()->kids[i]);
            Frame::Var v;
            v.name = upper(params[i].second);
            v.kind = kind_of(p.type());
            if (bound[i] && p.mode() != sql::ParamMode::Out) {
                v.value = bound[i]->value;
            } else if (!bound[i] && p.default_value()) {
                // Evaluated in the new frame with the owner's rights, so a default may use the
                // parameters before it.
                if (!eval(*p.default_value(), &v.value)) return Flow::Error;
            } else if (!bound[i] && p.mode() != sql::ParamMode::Out) {
                return fail(SQLE_ERROR, "Wrong number of arguments for procedure '" + proc + "'");
            }
            Outcome o = convert_value(v.kind, p.name()->value, &v.value);
            if (o.sqlcode) return fail(o);
            callee.vars.push_back(std::move(v));
        }
        flow = block(*definition.body());
        if (flow == Flow::Error) return flow;
        // Labels don't reach across a call: LEAVE can't end a loop of the caller.
        if (flow == Flow::Leave || flow == Flow::Iterate)
            return fail(SQLE_ERROR, "LEAVE names no enclosing statement: " + leave_label);
        // The body's block has removed its own variables by now, so the first entries are the
        // parameters in their order.
        for (size_t i = 0; i < params.size(); ++i) outs[i] = callee.vars[i].value;
        returned = callee.returned;
    }
    // OUT and INOUT values go back to the variables and host values that were passed.
    for (size_t i = 0; i < params.size(); ++i) {
        // The callee's frame is already gone here, so assign finds the caller's variables. A
        // failed call has returned earlier and writes nothing back.
        if (params[i].first == sql::ParamMode::In || !bound[i]) continue;
        Argument& a = *bound[i];
        if (a.host >= 0) {
            // Outputs for the client are recorded with the position of the host value, as only
            // some of them may belong to OUT parameters.
            conn.call_outputs.push_back({a.host, outs[i]});
        } else if (a.expr && a.expr->kind == Kind::Name && !sql::NameNode(a.expr).qualified()) {
            if (!assign(*a.expr, outs[i])) return Flow::Error;
        }
    }
    last_outs = std::move(outs);
    return Flow::Next;
}

Flow Run::run(const Node& n) {
    if (!step()) return Flow::Error;
    // Each statement of a block or a body, with the rights it runs with (the owner's in a body).
    Outcome allowed = authorize(conn, n);
    if (allowed.sqlcode) return fail(allowed);
    switch (n.kind) {
        case Kind::Block:
            return block(n);
        case Kind::Batch:
            // A batch opens no scope, so what it declares stays visible to the rest of the frame.
            return list(&n);
        case Kind::Declare:
            return declare(n);
        case Kind::IfStatement:
            return if_statement(n);
        case Kind::CaseStatement:
            return case_statement(n);
        case Kind::Loop:
            return loop(n);
        case Kind::ForLoop:
            return for_loop(n);
        case Kind::Leave:
            // The label is kept in the run because Flow itself can't carry it.
            leave_label = n.value;
            return sql::LeaveNode(n).iterate() ? Flow::Iterate : Flow::Leave;
        case Kind::Return:
            // The value is stored in the frame; invoke takes it from there once the body has
            // ended.
            if (sql::ReturnNode(n).value() && !eval(*sql::ReturnNode(n).value(), &frame().returned))
                return Flow::Error;
            return Flow::Return;
        case Kind::Raiserror:
            return raiserror(n);
        case Kind::Signal:
            return signal(n);
        case Kind::CursorStatement:
            return cursor_statement(n);
        case Kind::Message:
            return message(n);
        case Kind::SetVariable:
            return set_variable(n);
        case Kind::CallProcedure: {
            size_t used = 0;
            // Inside a body there are no host values to give, so a host marker counts as missing
            // and can only stand for an OUT parameter.
            return call(n, nullptr, &used);
        }
        case Kind::Transaction: {
            Outcome o = transaction(conn, sql::TransactionNode(n).end(), sql::TransactionNode(n).savepoint());
            return o.sqlcode ? fail(o) : Flow::Next;
        }
        case Kind::CreateProcedure: {
            Outcome o = create_definition(conn, n, *frame().tree);
            return o.sqlcode ? fail(o) : Flow::Next;
        }
        case Kind::CreateTrigger: {
            Outcome o = create_trigger(conn, n, *frame().tree);
            return o.sqlcode ? fail(o) : Flow::Next;
        }
        case Kind::Drop:
            if (sql::DropNode(n).what() == sql::What::Procedure) {
                Outcome o = drop_definition(conn, n);
                return o.sqlcode ? fail(o) : Flow::Next;
            }
            if (sql::DropNode(n).what() == sql::What::Trigger) {
                Outcome o = drop_trigger(conn, n);
                return o.sqlcode ? fail(o) : Flow::Next;
            }
            // Tables, views and the like are dropped by the engine; only procedures and triggers
            // have their own functions.
            return engine(n);
        case Kind::LockTable: {
            Outcome o = lock_tables(conn, n);
            return o.sqlcode ? fail(o) : Flow::Next;
        }
        case Kind::ExecuteImmediate:
            return execute_immediate(n);
        case Kind::SetConnection:
            return fail(SQLE_NOT_SUPPORTED,
                        "SET CONNECTION is a statement of the client, not of a procedure");
        case Kind::Query:
        case Kind::Insert:
        case Kind::Update:
        case Kind::Delete:
        case Kind::CreateTable:
        case Kind::CreateIndex:
        case Kind::CreateView:
        case Kind::AlterTable:
            return engine(n);
        default:
            return own(n);
    }
}

Outcome finish(Run& run, Flow f) {
    // A Return falls through to success, just like reaching the end.
    if (f == Flow::Error) return run.error;
    if (f == Flow::Leave || f == Flow::Iterate)
        return failure(SQLE_ERROR, "LEAVE names no enclosing statement: " + run.leave_label);
    return Outcome();
}

// The nesting of runs of one thread: functions called by the engine run inside a statement of a
// procedure, and count towards its depth and its steps.
thread_local Run* t_active = nullptr;

// A run of this thread inside another: it goes on counting the outer one's steps and depth.
class Active {
  public:
    explicit Active(Run& run) : run_(run), outer_(t_active) {
        if (outer_) {
            // The inner run starts from the outer counts, so neither limit can be avoided by going
            // through an engine statement.
            run_.steps = outer_->steps;
            run_.depth = outer_->depth;
        }
        t_active = &run_;
    }
    ~Active() {
        t_active = outer_;
        // Only the steps go back: with 100 before and 20 taken inside, the outer run continues at
        // 120. The depth needs no return, since the inner calls have ended.
        if (outer_) outer_->steps = run_.steps;
    }
    Active(const Active&) = delete;
    Active& operator=(const Active&) = delete;

  private:
    Run& run_;
    Run* outer_;
};

}  // namespace

bool is_language_statement(const Node& root) {
    switch (root.kind) {
        case Kind::CreateProcedure:
        case Kind::CreateTrigger:
        case Kind::Batch:
        case Kind::Block:
        case Kind::IfStatement:
        case Kind::CaseStatement:
        case Kind::Loop:
        case Kind::ForLoop:
        case Kind::Leave:
        case Kind::Return:
        case Kind::Raiserror:
        case Kind::Signal:
        case Kind::CursorStatement:
        case Kind::CallProcedure:
        case Kind::LockTable:
        case Kind::SetConnection:
        case Kind::ExecuteImmediate:
            return true;
        case Kind::Declare:
            // DECLARE of a cursor is left to the caller's other handling; variables and exceptions
            // are taken here.
            return sql::DeclareNode(root).what() != sql::DeclareKind::Cursor;
        case Kind::Drop:
            return sql::DropNode(root).what() == sql::What::Procedure ||
                   sql::DropNode(root).what() == sql::What::Trigger;
        default:
            return false;
    }
}

Outcome language_statement(Connection& conn, const std::vector<std::string>& args) {
    std::shared_ptr<const sql::Tree> tree = sql::parse_cached(args[0]);
    if (!tree->root) {
        Outcome o = failure(SQLE_SYNTAX_ERROR, tree->error);
        o.error_offset = tree->error_offset;
        return o;
    }
    const Node& root = *tree->root;
    // Outputs and results of the previous request are dropped before anything new can fail or be
    // added.
    conn.call_outputs.clear();
    conn.results.clear();
    // These statements need no frame or variables, so they are answered without starting a run.
    switch (root.kind) {
        case Kind::CreateProcedure:
            return create_definition(conn, root, *tree);
        case Kind::CreateTrigger:
            return create_trigger(conn, root, *tree);
        case Kind::Drop:
            return sql::DropNode(root).what() == sql::What::Trigger ? drop_trigger(conn, root)
                                                                    : drop_definition(conn, root);
        case Kind::LockTable:
            return lock_tables(conn, root);
        case Kind::SetConnection:
            return set_connection(conn, root.value);
        default:
            break;
    }
    Run run(conn, &conn.results);
    run.own_request = true;
    Active active(run);
    Frame top;
    top.tree = tree.get();
    run.frames.push_back(&top);
    Flow f;
    // A CALL from the client goes directly to call, because run would pass it no host values.
    if (root.kind == Kind::CallProcedure) {
        size_t used = 0;
        f = run.call(root, &conn.action_input, &used);
    } else {
        f = run.run(root);
    }
    Outcome o = finish(run, f);
    // A request that fails part of the way gives the client neither the sets nor the outputs
    // gathered so far.
    if (o.sqlcode) {
        conn.call_outputs.clear();
        conn.results.clear();
    }
    return o;
}

Outcome language::run_trigger(Connection& conn, const sql::Tree& tree, const std::string& owner,
                              const std::vector<std::pair<std::string, Value>>& row) {
    // There is no list of results, so a query in a trigger's body sends nothing to the client.
    Run run(conn, nullptr);
    Active active(run);
    // A trigger whose body changes its own table fires again: the nesting ends it.
    if (run.depth >= kMaxCallDepth)
        return failure(SQLE_ERROR,
                       "Triggers and calls nested more than " + std::to_string(kMaxCallDepth) + " deep");
    ++run.depth;
    Frame top;
    top.tree = &tree;
    // The row's values become the first variables of the frame, so the condition and the body read
    // them like any other variable.
    for (const auto& [name, value] : row) {
        Frame::Var v;
        v.name = name;
        v.value = value;
        top.vars.push_back(std::move(v));
    }
    run.frames.push_back(&top);
    // Comes before the condition, which is therefore evaluated with the owner's rights as well.
    ActingAs acting(conn, owner);
    const sql::CreateTriggerNode def(tree.root);
    if (def.condition()) {
        Value holds;
        if (!run.eval(*def.condition(), &holds)) return run.error;
        // A false or NULL condition means the trigger doesn't fire, and that is a success.
        if (!truth(holds)) return Outcome();
    }
    log_trigger_enter(conn);
    // Nothing returns between the two log calls, so an error in the body still leaves the
    // trigger's part of the log.
    const Flow f = run.block(*def.body());
    log_trigger_leave(conn);
    return finish(run, f);
}

Outcome language::run_routine(Connection& conn, const std::string& owner, const std::string& name,
                              std::vector<Value> args, bool function, std::vector<ResultSet>* results,
                              Value* returned) {
    Run run(conn, results);
    Active active(run);
    // The arguments have no expression and no host position, so OUT values aren't written back; a
    // caller gets result sets and the returned value.
    std::vector<Argument> positional(args.size());
    for (size_t i = 0; i < args.size(); ++i) positional[i].value = std::move(args[i]);
    std::vector<std::pair<std::string, Argument>> named;
    Outcome o = finish(run, run.invoke(owner, name, positional, named, function));
    // On an error the caller's value is left untouched.
    if (o.sqlcode == 0 && returned) *returned = std::move(run.returned);
    return o;
}

}  // namespace esqlrt
