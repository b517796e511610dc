// Database information: a summary of a running database's properties into the caller's buffers,
// optionally the page usage of every table, shown on request and freed by the caller.
#pragma once
#include "kxtool.h"

int GetDBInfo(a_db_info* info);
int DumpDBInfo(a_db_info* info);
int FreeDBInfo(a_db_info* info);
