// The agent's hook procedures ("sp_hook_dbquillan_" + event): probed once when the agent starts,
// called at an event with the event's values through the temporary table "#hook_dict", whose
// changed values come back to the caller. Used by the thread of the main connection.
#pragma once
#include "dbtools/agent/agent_sql.h"
#include "dbtools/support/hooks.h"

// Kinds of an output: a flag (1 when the value is "TRUE", any case) or a copy of the text.
enum : int { kHookOutFlag = 0, kHookOutText = 1 };

// The agent's hook list, or null when the probe fails.
ToolHookList* InitDbquillanHookList(a_sql_connect* conn, const a_quillan_sql* record);
// After the hook name: input pairs (entry name, value text) ended by a null name, then output
// triples (entry name, kind, destination: uint32_t* or char*) ended by a null name. Nothing
// happens when the probe did not find the hook. A text destination receives the value and its
// terminating zero; text_size bounds it.
void CallDbquillanHook(a_sql_connect* conn, ToolHookList* hooks, const char* hook, size_t text_size, ...);
// One call through "#hook_dict".
void ExecAndFetchDictEntries(a_sql_connect* conn, HookCall* call);
