// Engine statements kept by their text when the runtime's statement that prepared them is dropped,
// for the next statement printed to the same text. Each connection keeps its own (a prepared engine
// statement belongs to one engine connection); thread-compatible, as the connection is.
#pragma once
#include <string>

#include "platform/esqlrt/runtime/runtime.h"

namespace esqlrt {

// The kept engine statement of that text into st (its stmt and tables), when it was prepared under
// the connection's present user, rights generation and st->prepared_schema; one kept under anything
// else is finalized. False when there is none to take.
bool take_kept_statement(Connection& conn, const std::string& sql, Statement* st);

// A dropped statement's engine statement, reset and its values unbound, kept when st->keep says so
// (the oldest kept one goes when there are too many).
void keep_statement(Connection& conn, Statement* st);

// Finalizes every kept statement (before the engine connection closes).
void forget_kept_statements(Connection& conn);

}  // namespace esqlrt
