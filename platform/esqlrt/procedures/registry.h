// The server's own procedures and functions: one registry, filled by domain. Each domain keeps its
// entries in a file of its own (core_procedures.cpp, log_procedures.cpp, unload_procedures.cpp,
// replication_procedures.cpp); the language finds them by name, the catalogue lists them as dbo's.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "platform/esqlrt/runtime/runtime.h"

namespace esqlrt {

// One call of a server procedure: the values of its parameters and where its answers go.
struct ServerCall {
    Connection& conn;
    std::vector<ResultSet>* results;  // null when the caller reads no result set
    std::vector<Value> in;            // by parameter (OUT ones null)
    std::vector<Value> out;           // by parameter, for OUT and INOUT ones

    ServerCall(Connection& c, std::vector<ResultSet>* r) : conn(c), results(r) {}
    void add_result(ResultSet set) {
        if (results) results->push_back(std::move(set));
    }
};

typedef Outcome (*a_server_procedure)(ServerCall& call);

struct ServerProcedure {
    const char* name;
    std::vector<std::pair<int, const char*>> params;  // sql::ParamMode, "name TYPE"
    const char* result;                               // "RESULT (...)" or ""
    a_server_procedure run;
    bool function;          // also callable in expressions
    bool dba_only = false;  // changes what the database's DBA keeps: a DBA's to call (authorize)
};

// Each domain's entries.
const std::vector<ServerProcedure>& core_procedures();
const std::vector<ServerProcedure>& log_procedures();
const std::vector<ServerProcedure>& unload_procedures();
const std::vector<ServerProcedure>& replication_procedures();
const std::vector<ServerProcedure>& sync_procedures();

// All of them, in that order.
const std::vector<ServerProcedure>& registry();

// 1 when the user holds the role, directly or through roles it holds, other than as administrator
// only; 0 when not (also in a catalogue without role grants); -1 on an engine error.
int user_has_role(sqlite3* db, const Value& user, const Value& role);

}  // namespace esqlrt
