// The server's reload scripts: the CREATE DATABASE statement of a rebuild and the description of
// the database for the unprocessed-statements file, the server options a rebuild sets, and the
// verification of a reloaded database against the old one through files of the old catalogue
// written in a directory the tool names.
#pragma once
#include <string>
#include <vector>

#include "platform/esqlrt/runtime/runtime.h"

namespace esqlrt {

struct ServerProcedure;
struct ServerCall;

// The variables the reload steers by and its functions f_unload_create_database and
// f_unload_database_info, on every connection (the scripts are part of the server).
int register_reload_functions(Connection& conn);
// "call ty_exec_script( 'kx_verify_reload.sql' )": the verification's own variables and list.
Outcome load_verify_script(ServerCall& call);

const std::vector<ServerProcedure>& reload_side_procedures();

}  // namespace esqlrt
