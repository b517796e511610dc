// The server's procedure language, run over the parsed tree: procedures and functions of the
// database (kept as their definitions in SYS.SYSPROCDEFS), the server's own procedures (a registry
// implemented here in C++), batches and control statements sent by a client, CALL with host values,
// OUT parameters and result sets.
#pragma once
#include <string>
#include <vector>

#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/sql/tree.h"

namespace esqlrt {

// Whether a statement's root is run by the language (a procedure statement, a batch, CALL, a
// definition of a procedure, LOCK TABLE, SET CONNECTION).
bool is_language_statement(const sql::Node& root);

// The action for such a statement: args[0] is its text. Host values of the call are in
// conn.action_input; OUT values for host values go to conn.call_outputs, result sets to
// conn.results.
Outcome language_statement(Connection& conn, const std::vector<std::string>& args);

// After the engine refused a statement for a function it does not know: true when the database
// defines a function of that name, now known to the engine (the statement may be prepared again).
bool define_missing_function(Connection& conn);

// The catalogue of procedures (with the server's own as dbo's rows), made when it is not there yet.
Outcome ensure_procedure_catalogue(Connection& conn);

// The most steps (statements, loop turns) one request may run in procedures before it ends with an
// error, and the deepest nesting of calls.
void set_procedure_step_limit(unsigned long steps);
constexpr int kMaxCallDepth = 16;

// Table locks (LOCK TABLE) the connection holds: released when its transaction has ended, but for
// those taken WITH HOLD, which last until the connection ends (drop_table_locks).
void release_table_locks(Connection& conn);
// DROP CONNECTION: the dropped connection's table locks end at once (it may be idle in its client).
void drop_table_locks(Connection* conn);
// Before a statement runs: waits while another connection's lock keeps out what it reads (an
// exclusive lock) or writes (any lock), as the blocking options say; -210 when the wait ends so.
Outcome wait_for_table_locks(Connection& conn, const TableUses& uses);
// Whether any connection of the process holds a table lock (else no statement waits for one).
bool tables_locked();
// The table locks held on a database file (by its identity, Connection::file_id), one entry per
// holder and table.
struct TableLockInfo {
    int conn_id;
    std::string conn_name;
    std::string user;
    std::string owner;
    std::string table;
    bool exclusive;
};
std::vector<TableLockInfo> table_locks(const std::string& file_id);

// The server's own procedures and functions, by name: their parameters as a definition would
// list them (for the catalogue).
struct ServerProcedureInfo {
    const char* name;
    const char* parameters;  // "(IN text LONG VARCHAR)"
    const char* result;      // "RESULT (...)" or ""
};
std::vector<ServerProcedureInfo> server_procedures();
// Its definition as the catalogue of procedures keeps it (a body that does nothing).
std::string server_procedure_definition(const ServerProcedureInfo& p);

// A procedure named in FROM: its parameters' names and its result columns (name, declared type),
// from the registry or its definition (owner as written, else the user's, else dbo's). -265 when
// there is none, an error when it has no RESULT clause.
Outcome procedure_shape(Connection& conn, const std::string& owner, const std::string& name,
                        std::vector<std::string>* params,
                        std::vector<std::pair<std::string, std::string>>* columns);
// The parameters of the procedure or function a call names (the registry's, else its definition's):
// mode (sql::ParamMode), name and declared type as written. -265 when there is none.
struct ProcedureParameter {
    int mode;
    std::string name;
    std::string type;
};
Outcome procedure_parameters(Connection& conn, const std::string& owner, const std::string& name,
                             std::vector<ProcedureParameter>* params);
// The columns its RESULT clause declares (mode Out, name, declared type); none without the clause.
Outcome procedure_result_columns(Connection& conn, const std::string& owner, const std::string& name,
                                 std::vector<ProcedureParameter>* columns);
// Calls it with the arguments by position: its first result set (none: no rows).
Outcome call_for_rows(Connection& conn, const std::string& owner, const std::string& name,
                      const std::vector<Value>& args, ResultSet* rows);

// The trigger a DROP TRIGGER names ([[owner.]table.]name): its id and its table's engine name;
// -268 when there is none.
Outcome find_trigger(Connection& conn, const sql::Node& name, std::string* id, std::string* stored);

// After a definition: the engine's triggers of the database's triggers follow their tables (the
// columns they hand over), and a dropped table's triggers leave the catalogue.
Outcome follow_trigger_tables(Connection& conn);

// The names of the engine's triggers that fire the database's triggers start so.
constexpr char kFiringTriggerPrefix[] = "kx_trigger_";

// kx_fire_trigger, which the engine's triggers call to run the database's triggers, for a new
// connection (procedures/triggers.cpp).
int register_trigger_function(Connection& conn);

// kx_has_role and the other functions of the registry, for a new connection.
int register_server_functions(sqlite3* db);

}  // namespace esqlrt
