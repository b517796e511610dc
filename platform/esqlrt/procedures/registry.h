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

// Who may call a server procedure or function. authorize (catalogue.h) checks it before the body
// runs, however the call comes (CALL, an expression, FROM, another procedure's body); no body
// checks its caller itself.
enum class CallRight : unsigned char {
    Anyone,
    Dba,          // reads or changes what the database's DBA keeps, or the server's files
    Replication,  // DBA authority or the role MANAGE REPLICATION (the agents' registrations)
    WriteFile,    // DBA authority or the role WRITE FILE, as UNLOAD has: makes the server's folders
};

struct ServerProcedure {
    const char* name;
    std::vector<std::pair<int, const char*>> params;  // sql::ParamMode, "name TYPE"
    const char* result;                               // "RESULT (...)" or ""
    a_server_procedure run;
    bool function;  // also callable in expressions
    CallRight right = CallRight::Anyone;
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

// The server's own rights that are granted as roles, as the server spells them; DBA authority
// holds each of them. Any other role is a user's name.
const std::vector<const char*>& system_roles();

}  // namespace esqlrt
