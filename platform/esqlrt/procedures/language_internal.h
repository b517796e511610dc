// What the language's files share: the procedure catalogue's reads and writes, table locks and
// the run of one routine.
#pragma once
#include <sqlite3.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "platform/esqlrt/procedures/registry.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/sql/tree.h"

namespace esqlrt {
namespace language {

Outcome failure(int32_t code, std::string text, std::string state = std::string());

// ---- The catalogue of procedures (definitions.cpp) ----

extern const char kProcedureTable[];

// The spelling of a user the catalogue knows; false when it knows none of that name.
bool known_user(sqlite3* db, const std::string& name, std::string* spelled);

// The stored definition of the procedure a call names (see resolve_procedure) and its owner.
// False without an error when there is none.
bool find_definition(Connection& conn, const std::string& owner, const std::string& name, std::string* defn,
                     Outcome* error, std::string* creator = nullptr);

// The default of a server procedure's parameter ("name TYPE DEFAULT literal"): false when it has
// none. The registry writes NULL, a string or a number.
bool server_default(const char* param, Value* value);

const ServerProcedure* server_procedure(const std::string& owner, const std::string& name);

Outcome create_definition(Connection& conn, const sql::Node& n, const sql::Tree& tree);
Outcome drop_definition(Connection& conn, const sql::Node& n);

// ---- Table locks (table_locks.cpp) ----

Outcome lock_tables(Connection& conn, const sql::Node& n);

// ---- The engine's functions (function_bridge.cpp) ----

void define_missing_function_named(Connection& conn, const std::string& name);

// ---- The interpreter (interpreter.cpp) ----

// Runs a procedure (or a function) of the database or of the server with its arguments by
// position, inside any run of this thread: its result sets to results (may be null), a function's
// value to *returned.
Outcome run_routine(Connection& conn, const std::string& owner, const std::string& name,
                    std::vector<Value> args, bool function, std::vector<ResultSet>* results, Value* returned);

// Runs a trigger's body (tree: its definition) for one row with the rights of owner (the table's):
// row holds the row's values by "name.column", name one the trigger's row goes by. Nothing runs
// when its WHEN condition does not hold.
Outcome run_trigger(Connection& conn, const sql::Tree& tree, const std::string& owner,
                    const std::vector<std::pair<std::string, Value>>& row);

// ---- Triggers (triggers.cpp) ----

Outcome create_trigger(Connection& conn, const sql::Node& n, const sql::Tree& tree);
Outcome drop_trigger(Connection& conn, const sql::Node& n);

}  // namespace language
}  // namespace esqlrt
