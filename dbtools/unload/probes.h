// What the unload learns from the catalogue of the database it unloads (system tables and
// columns, the server's version, the KX message file), the output file of the server-side
// scripts' messages, and the formatting of the tool's SQL text. Thread-compatible.
#pragma once
#include <cstdio>

#include "dbtools/unload/unload_info.h"

void GetDBVersion(an_unload_info* run);
// Major, minor and ESD number of the server (new[]), or null when they cannot be read.
int* GetEngineVersionInfo(a_cursor_state* state);
// Copies the message rows of query into the output file (and the message callback where a row
// asks): 0 no rows, 1 only lines that do not stop the run, 2 only stopping lines, 3 both (or a
// line while the output file cannot be created).
int OutputMsgs(an_unload_info* run, a_cursor_state* state, const char* query);
int GetNewMsgFileName(an_unload_info* run);
// The run's "kxunload_output.txt", beside its reload script (made 0600, never through a symbolic
// link), created anew on first use and kept open by the run until it is closed; null after message
// 18125. Each run has its own.
FILE* CreateOutputFile(an_unload_info* run);
// Its path, as the messages name it.
const char* OutputFileName(an_unload_info* run);
// Closes the run's output file (after a failed statement; the driver's end of the run).
void CloseOutputFile(an_unload_info* run);
int TableExists(an_unload_info* run, const char* owner, const char* table);
int TableCheck(an_unload_info* run, const char* query);
// Formats into the buffer (first capacity 2048, grown by 512 until the text fits) and returns it;
// null when memory runs out.
const char* StringFormat(a_dynb* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The name, in double quotes with embedded double quotes doubled when quote is set.
void AppendIdent(a_dynb* buffer, const char* name, unsigned int quote);
void ReportMissingKXScripts(an_unload_info* run);
void ReportInvalidKXScripts(an_unload_info* run, int major, int minor, int patch);
