// What the server reads from its catalogue: single values, properties, validation.
#pragma once
#include <sqlite3.h>

#include <string>
#include <vector>

#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/runtime/values.h"

namespace esqlrt {

// The first column of the first row of a query over the catalogue, with one text argument.
bool query_value(sqlite3* db, const char* sql, const std::string* arg, Value* out);
// Properties of the database, the connection and the server, by name; null when unknown.
Value database_property(Connection& conn, const std::string& name);
Value connection_property(Connection& conn, const std::string& name);
Value server_property(Connection& conn, const std::string& name);
// VALIDATE DATABASE, CHECKSUM, TABLE or INDEX.
Outcome validate_statement(Connection& conn, const std::vector<std::string>& args);

}  // namespace esqlrt
