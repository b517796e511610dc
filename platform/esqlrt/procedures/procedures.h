// Stored procedures of the in-process server, kept as their SQL text in SYS.SYSPROCEDURE, and the
// statements around them: texts of several statements, CREATE/DROP PROCEDURE, CALL and EXECUTE,
// RAISERROR, and the hook probe's catalogue query. A procedure body is a sequence of plain
// statements run through the same statement table, its parameters bound as values.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/esqlrt/runtime/runtime.h"

namespace esqlrt {

// A text of two or more statements, none a query: args are the statements, run in order up to the
// first error.
bool match_batch(const std::string& text, std::vector<std::string>* args);
Outcome run_batch(Connection& conn, const std::vector<std::string>& args);

// CREATE [OR REPLACE] PROCEDURE [owner.]name [(params)] BEGIN ... END: args is the text.
bool match_create_procedure(const std::string& text, std::vector<std::string>* args);
Outcome create_procedure(Connection& conn, const std::vector<std::string>& args);

// DROP PROCEDURE [IF EXISTS] [owner.]name: args are the flag, the owner ("" for none), the name.
bool match_drop_procedure(const std::string& text, std::vector<std::string>* args);
Outcome drop_procedure(Connection& conn, const std::vector<std::string>& args);

// CALL [owner.]name [(args)] and EXEC[UTE] [owner.]name [args]: args is the text.
bool match_call(const std::string& text, std::vector<std::string>* args);
Outcome call_procedure(Connection& conn, const std::vector<std::string>& args);

// RAISERROR number [[,] 'text']: args are the number and the text.
bool match_raiserror(const std::string& text, std::vector<std::string>* args);
Outcome raiserror_statement(Connection& conn, const std::vector<std::string>& args);

// The hook probe's insert from SYS.SYSPROCEDURE and SYS.SYSUSER: args is the LIKE pattern.
bool match_hook_probe(const std::string& text, std::vector<std::string>* args);
Outcome hook_probe(Connection& conn, const std::vector<std::string>& args);

// kx_has_role(user, role): 1 when the user holds the role, directly or through roles it holds,
// other than as administrator only.
int register_procedure_functions(sqlite3* db);

// Pieces of a procedure definition (also for tests of the parser through fuzzing).
struct ProcedureDefinition {
    std::string owner;  // "" when not written
    std::string name;
    bool or_replace = false;
    std::vector<std::string> params;      // names, in order
    std::vector<std::string> statements;  // the body's statements
};
// False with a reason (and the SQLCODE it gives) when the text is no definition the server runs.
bool parse_procedure(std::string_view text, ProcedureDefinition* def, Outcome* error);

}  // namespace esqlrt
