// Procedures named in FROM: a procedure with a RESULT clause read as a table whose rows are the
// first result set of a call with the arguments written after its name.
#pragma once
#include <string>

#include "platform/esqlrt/runtime/runtime.h"

namespace esqlrt {

// The engine's table function that calls the procedure (owner as written, or ""): its name, made
// known to the connection's engine when first asked for. -265 when there is no such procedure.
Outcome procedure_row_source(Connection& conn, const std::string& owner, const std::string& name,
                             std::string* function);

}  // namespace esqlrt
