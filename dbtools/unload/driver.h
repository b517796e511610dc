// The unload's sequence: the server builds the definitions (its unload scripts, loaded into the
// old database and steered by connection variables), the tool unloads each table's rows and
// joins the definitions into the reload script. Runs in the caller's thread. Thread-compatible.
#pragma once
#include "dbtools/unload/unload_info.h"

// Whether the run makes a new database file (a new one, or in place).
bool creating(const an_unload_db* db);
// The body of a run (under the exit point); its result is the run state's code.
int UnloadMain(void* run);
// Talks to the server: scripts, variables, lists, definitions, the rows of every table.
int DoUnload(void* run);
// The data directory: 0 ready (or not needed), 3 not usable, 255 needed and not given.
int MakeDirectory(an_unload_db* db);
// Marks the old database's main and temporary store files that are raw devices in the server's
// list of dbspaces; false when the server refused the mark.
bool MarkRawDevices(an_unload_info* run);
// "set name = 'value'" on the old connection, the value quoted.
void SetUnloadVariable(an_unload_info* run, const char* name, const char* value);
