// A procedure read as a table: one of the engine's virtual tables per procedure and shape, its
// result columns first, then one hidden column per parameter that takes the arguments.
#include "platform/esqlrt/procedures/row_sources.h"

#include <sqlite3.h>
#include <string.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/esqlrt/procedures/language.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/sql/printer.h"

namespace esqlrt {
namespace {

// What one module knows of its procedure, set before registration and only read by the callbacks.
// conn is borrowed, not owned.
struct Shape {
    Connection* conn;
    std::string owner, name;
    std::vector<std::string> params;
    std::vector<std::pair<std::string, std::string>> columns;
};

// The engine holds it by its base pointer. The shape belongs to the module, so disconnect leaves
// it alone.
struct Source : sqlite3_vtab {
    const Shape* shape = nullptr;
};

// One scan: the whole result set, fetched by filter, and the arguments behind it, which column
// gives back for the hidden columns.
struct Rows : sqlite3_vtab_cursor {
    ResultSet set;
    std::vector<Value> args;
    size_t at = 0;
};

// Declares the table the engine sees. One result column id and two parameters give id, kx_arg1,
// kx_arg2; best_index and column rely on this order.
int connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char**) {
    const auto* shape = static_cast<const Shape*>(aux);
    std::string declared = "CREATE TABLE x(";
    for (size_t i = 0; i < shape->columns.size(); ++i) {
        if (i) declared += ", ";
        sql::append_quoted(&declared, shape->columns[i].first);
        declared += " " + shape->columns[i].second;
    }
    for (size_t i = 0; i < shape->params.size(); ++i)
        declared += ", \"kx_arg" + std::to_string(i + 1) + "\" HIDDEN";
    declared += ")";
    int rc = sqlite3_declare_vtab(db, declared.c_str());
    if (rc != SQLITE_OK) return rc;
    // The parentheses zero the SQLite base too, so zErrMsg is null when filter first frees it.
    auto* s = new (std::nothrow) Source();
    if (!s) return SQLITE_NOMEM;
    s->shape = shape;
    *out = s;
    return SQLITE_OK;
}

int disconnect(sqlite3_vtab* v) {
    delete static_cast<Source*>(v);
    return SQLITE_OK;
}

// The arguments are the hidden columns' equalities: idxNum says which parameters have one, in
// order of the parameters.
int best_index(sqlite3_vtab* v, sqlite3_index_info* info) {
    const Shape& shape = *static_cast<Source*>(v)->shape;
    const int first = static_cast<int>(shape.columns.size());
    std::vector<int> by_param(shape.params.size(), -1);
    for (int i = 0; i < info->nConstraint; ++i) {
        const auto& c = info->aConstraint[i];
        // Conditions on result columns, the rowid (-1) and other comparisons stay with the engine,
        // which tests them on the rows.
        if (c.iColumn < first || c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
        if (!c.usable) return SQLITE_CONSTRAINT;  // wait for the value the argument is
        // Of two equalities on one parameter the later becomes the argument; the engine still
        // checks the earlier one against the hidden column.
        by_param[size_t(c.iColumn - first)] = i;
    }
    int next = 1, mask = 0;
    // argvIndex counts from 1 without gaps, while the mask keeps positions: arguments for the
    // first and third parameters get argvIndex 1 and 2 and mask 1 + 4 = 5.
    for (size_t p = 0; p < by_param.size() && p < 30; ++p) {
        if (by_param[p] < 0) continue;
        info->aConstraintUsage[by_param[p]].argvIndex = next++;
        info->aConstraintUsage[by_param[p]].omit = 1;
        mask |= 1 << p;
    }
    info->idxNum = mask;
    info->estimatedCost = 100;
    info->estimatedRows = 10;
    return SQLITE_OK;
}

int open_rows(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
    auto* r = new (std::nothrow) Rows();
    if (!r) return SQLITE_NOMEM;
    *out = r;
    return SQLITE_OK;
}

int close_rows(sqlite3_vtab_cursor* c) {
    delete static_cast<Rows*>(c);
    return SQLITE_OK;
}

// Each scan calls the procedure with the arguments it is given; parameters given none take null.
int filter(sqlite3_vtab_cursor* c, int mask, const char*, int argc, sqlite3_value** argv) {
    auto* r = static_cast<Rows*>(c);
    auto* source = static_cast<Source*>(c->pVtab);
    const Shape& shape = *source->shape;
    // No exception may pass through SQLite's C code, so whatever is thrown here is reported as out
    // of memory.
    try {
        r->args.assign(shape.params.size(), Value());
        size_t last = 0;
        int k = 0;
        // Must walk in the same order and to the same bound as best_index, or arguments would land
        // on the wrong parameters.
        for (size_t p = 0; p < shape.params.size() && p < 30 && k < argc; ++p)
            if (mask & (1 << p)) {
                r->args[p] = Value::from_engine(argv[k++]);
                last = p + 1;
            }
        // Trailing parameters without an argument are left off, gaps stay null: of three
        // parameters, mask 5 passes (a, null, c) and mask 1 just (a).
        std::vector<Value> given(r->args.begin(), r->args.begin() + static_cast<long>(last));
        r->at = 0;
        Outcome o = call_for_rows(*shape.conn, shape.owner, shape.name, given, &r->set);
        if (o.sqlcode) {
            // SQLite frees zErrMsg with sqlite3_free, so the text must come from sqlite3_mprintf.
            sqlite3_free(source->zErrMsg);
            source->zErrMsg = sqlite3_mprintf("%s", o.text.c_str());
            return o.sqlcode == SQLE_PERMISSION_DENIED ? SQLITE_AUTH : SQLITE_ERROR;
        }
    } catch (...) {
        return SQLITE_NOMEM;
    }
    return SQLITE_OK;
}

int next(sqlite3_vtab_cursor* c) {
    ++static_cast<Rows*>(c)->at;
    return SQLITE_OK;
}

// filter starts at row 0, so an empty result set is at its end at once.
int eof(sqlite3_vtab_cursor* c) {
    auto* r = static_cast<Rows*>(c);
    return r->at >= r->set.rows.size() ? 1 : 0;
}

int column(sqlite3_vtab_cursor* c, sqlite3_context* ctx, int i) {
    auto* r = static_cast<Rows*>(c);
    const Shape& shape = *static_cast<Source*>(c->pVtab)->shape;
    const size_t n = shape.columns.size();
    // With n = 2, column 3 is the second parameter's argument.
    if (size_t(i) >= n) {
        result_value(ctx, r->args[size_t(i) - n]);
        return SQLITE_OK;
    }
    const std::vector<Value>& row = r->set.rows[r->at];
    result_value(ctx, size_t(i) < row.size() ? row[size_t(i)] : Value());
    return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor* c, sqlite3_int64* out) {
    *out = static_cast<sqlite3_int64>(static_cast<Rows*>(c)->at) + 1;
    return SQLITE_OK;
}

sqlite3_module make_module() {
    sqlite3_module m;
    memset(&m, 0, sizeof m);
    m.xConnect = connect;  // no xCreate: eponymous only
    m.xBestIndex = best_index;
    m.xDisconnect = disconnect;
    m.xOpen = open_rows;
    m.xClose = close_rows;
    m.xFilter = filter;
    m.xNext = next;
    m.xEof = eof;
    m.xColumn = column;
    m.xRowid = rowid;
    return m;
}
// SQLite keeps the pointer, not a copy, so this must outlive the connections using it.
const sqlite3_module kModule = make_module();

}  // namespace

Outcome procedure_row_source(Connection& conn, const std::string& owner, const std::string& name,
                             std::string* function) {
    auto shape = std::make_unique<Shape>();
    shape->conn = &conn;
    shape->owner = owner;
    shape->name = name;
    Outcome o = procedure_shape(conn, owner, name, &shape->params, &shape->columns);
    if (o.sqlcode) return o;
    // One function per procedure and shape: a procedure defined again with other columns gets a new
    // one, and one the engine may still be using is never replaced.
    std::string signature;
    // Parameters count by number alone, since the hidden columns are numbered, not named after
    // them.
    for (const auto& c : shape->columns) signature += c.first + " " + c.second + ",";
    signature += std::to_string(shape->params.size());
    *function = "kx_rows " + lower(owner) + "." + lower(name) + " " +
                std::to_string(std::hash<std::string>()(signature) % 1000000007u);
    // Already registered on this connection: the new shape is dropped and the registered one keeps
    // serving.
    if (conn.row_sources.count(*function)) return Outcome();
    // The engine owns the shape from here. It runs the destructor even when registration fails, so
    // deleting raw on the error path would free it twice.
    Shape* raw = shape.release();
    int rc = sqlite3_create_module_v2(conn.db, function->c_str(), &kModule, raw,
                                      [](void* p) { delete static_cast<Shape*>(p); });
    if (rc != SQLITE_OK) return engine_outcome(conn.db, rc);
    // Recorded only on success, so a failed registration is tried again at the next use.
    conn.row_sources.insert(*function);
    return Outcome();
}

}  // namespace esqlrt
