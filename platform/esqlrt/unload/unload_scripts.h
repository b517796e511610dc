// The server's unload scripts: what "call ty_exec_script( 'unload.sql' )" sets up on a connection
// (its lists as temporary tables, its steering variables), the procedures that fill the lists and
// build the definitions from the catalogue, and the functions that hand the definitions out. The
// definitions are statements of the server's own dialect, each ended by a line "go". Each
// connection has its own lists and definitions; nothing is shared between connections.
#pragma once
#include <string>
#include <vector>

#include "platform/esqlrt/runtime/runtime.h"

namespace esqlrt {

constexpr int kUnloadScriptsMajor = 17;
constexpr int kUnloadScriptsMinor = 1;
constexpr int kUnloadScriptsPatch = 0;

// The connection's functions of the scripts: varexists(name), f_unload_script(kind).
int register_unload_functions(Connection& conn);

// The definitions of the database for one section: "preload" (tables), "data" (LOAD TABLE of each
// unloaded table from dir), "indexes", "postload" (views, procedures, permissions), or "all" (the
// four in that order). Built by ty_unload_build_definitions, else here for a rebuild (the logins
// with their password hashes, for a user who may read them: -121 for another).
Outcome unload_script(Connection& conn, const std::string& kind, std::string* out);

// The scripts' procedures, rows of the server's registry.
struct ServerProcedure;
const std::vector<ServerProcedure>& unload_script_procedures();

}  // namespace esqlrt
