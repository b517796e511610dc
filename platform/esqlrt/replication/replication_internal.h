// What the replication side's files share: statements over the catalogue with bound values, user
// and publisher lookups.
#pragma once
#include <sqlite3.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/runtime/values.h"
#include "platform/esqlrt/sql/tree.h"

namespace esqlrt {
namespace repl {

Outcome failure(int32_t code, std::string text);

// Runs sql with the values bound to ?1, ?2, ...; each row goes to on_row; *changes the rows changed.
Outcome run(sqlite3* db, const char* sql, const std::vector<Value>& values,
            const std::function<void(sqlite3_stmt*)>& on_row = nullptr, int* changes = nullptr);

inline Value text(const std::string& s) {
    return Value::text(s);
}
inline Value number(int64_t i) {
    return Value::integer(i);
}

// As run, with the statement prepared once for the connection and kept until it ends (forget_kept):
// for the statements run with every message an agent sends or applies.
Outcome run_kept(Connection& conn, const std::string& sql, const std::vector<Value>& values,
                 const std::function<void(sqlite3_stmt*)>& on_row = nullptr, int* changes = nullptr);
void forget_kept(const Connection& conn);

// A user of the database (not the groups SYS and PUBLIC) by name: its id and spelling. -140 when none.
Outcome find_user(sqlite3* db, const std::string& name, int64_t* id, std::string* spelled = nullptr);
// The same through the connection's kept statements.
Outcome find_user(Connection& conn, const std::string& name, int64_t* id, std::string* spelled = nullptr);

// The synchronization statements (sync_statements.cpp), and the dialect's STRING() for a connection.
Outcome sync_statement(Connection& conn, const sql::Node& n);
int register_sync_functions(sqlite3* db);

// A publication by its name as written (owner.name, or the user's own first): -1 when none.
Outcome find_publication(Connection& conn, const sql::Node& name, int64_t* id);

}  // namespace repl
}  // namespace esqlrt
