// Rebuilding a database from an unload: the start lines of the engines the tool lets the runtime
// start, the connections of the old and the new database, the reload of the script streams into
// the new database with its error file, the data load between them, and the list of created and
// backed-up files that a failed run removes and restores. Runs in the caller's thread, except the
// data load's one worker (see LoadData); only one data load runs in a process at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "dbtools/unload/unload_info.h"

// ---- Start lines and connections ----

// A value of a parsed connect string, null when not given; SetParmValue replaces it (the old
// value wiped; null removes it).
const char* ParmValue(const a_string_parms* parms, unsigned int slot);
void SetParmValue(a_string_parms* parms, unsigned int slot, const char* value);

// The new engine's start line into parms' StartLine: 0 when the connect string gave a StartLine
// (adjusted for the new engine), 1 when the tool made one.
int create_startline(an_unload_info* run, a_string_parms* parms);
// Rebuilds StartLine for program with tail: 1 when replaced, 0 when the caller's line stays (a
// refused switch or a bare value). The new engine's password never stands on the line: it goes
// into a private argument file the line names.
int modify_start_line(an_unload_info* run, a_string_parms* parms, const char* program, const char* tail,
                      unsigned int new_engine);
// After a connection failed with -1005: connects through the support engine; 1 when connected.
int start_old_engine(an_unload_info* run, a_string_parms* parms, unsigned int generated);
// Connections to the database being unloaded; with sqlcode, a failure returns the unconnected
// state and the code instead of reporting (the caller ends it with FiniErrorCursorState).
a_cursor_state* connect_unload_db(an_unload_info* run, const char* connect, int* sqlcode);
a_cursor_state* connect_unload_db(an_unload_info* run, a_string_parms* parms, int* sqlcode);
// The same with " -kxro 1" on the start line; the result becomes the run's old connection.
a_cursor_state* connect_unload_db_adjusted(an_unload_info* run, a_string_parms* parms, int* sqlcode);
// The connection to the new database, or null (reported).
a_cursor_state* connect_reload_db(an_unload_info* run, const char* connect);
void UnloadStopDatabase(a_cursor_state* connection);
// Takes the connection as the run's old one and reads its character set label; true when derived.
bool SafeGetUnloadCharset(a_cursor_state* connection, an_unload_info* run);
void report_database_start_failure(an_unload_info* run, unsigned int msg1, unsigned int msg2,
                                   const char* file, const char* line);
// The connection to the database being unloaded for a reload: through the new engine's start line
// (" -kxro 1" added), or, when that engine cannot serve it (-1005), through the support engine,
// with a second engine for the new database when the tool creates it (run->new_conn). 1 when
// connected; else 0 after the failure was reported.
int ConnectForReload(an_unload_info* run, a_string_parms* parms);
// The checks of a rebuild on the connected old database: the database to reload into (its
// connection becomes run->new_conn), an in-place rebuild's conditions, the engine's start line,
// the new KX main store and the multiplex role. 1 to go on; else 0 with the code set, reported.
int CheckReloadTargets(an_unload_info* run);
// Removes the private argument files the start lines named (end of every run).
void CleanupStartLineFiles(an_unload_info* run);

// ---- Reload into the new database ----

// Runs StaticDoReload; for spawnp. The script streams are read from run->reload_stream[0..4]
// (file names, null for a stream without a file), which the driver fills after closing them.
int DoReload(void* run);
// Result in run->code: 0 success, 1 failure, 5 cancelled.
void StaticDoReload(an_unload_info* run);
// The unprocessed-statements file: its header (once), then entries of a message and the pending
// server error. The message's arguments are texts (count of them given).
void InitErrorOutputFile(an_unload_info* run);
void WriteError(an_unload_info* run, unsigned int message, int count, ...);
// Formats message into out (size bytes, terminated); the arguments are texts.
void FormatLangString(char* out, unsigned long size, unsigned int message, int count, ...);
int PreGrowDBSpaces(an_unload_info* run, int file_id, const char* dbspace);
// The script streams (file names, null for none; stream 1 is the data load) run against the new
// connection: 1 when all went well, else 0 (failed statements in the unprocessed-statements file).
// `charset` names the set the stream files are written in, when it is not the connection's.
int RunReloadStreams(an_unload_info* run, const char* const streams[5], const char* charset = nullptr);

// How the reading of a script in UTF-8 ended: every line taken, refused (the reason said), or
// stopped by the taker.
enum class ScriptRead { ok, refused, stopped };
// Reads a reload script line by line in the set its opening comments state ("-- Character set:
// NAME", the words in any case), else the system's, and hands each line with its number to `take`
// as read and in UTF-8; the opening comments wait until the set is known, and a line for which
// `ends_opening` is true ends them as a statement would. A file that cannot be read, a set not
// known here, a byte that is no text of the set and a zero byte refuse the script (said, through
// the run's error callback); `take` returning false stops the reading.
ScriptRead ReadScriptUTF8(
    an_unload_info* run, const char* script,
    const std::function<bool(const char* line, size_t length)>& ends_opening,
    const std::function<bool(const char* line, size_t length, const std::string& utf8, int number)>& take);

// ---- Data load ----

// Moves every table of the server's list from the old connection to the new: 1 to go on with the
// reload, 0 to fail it. Pipe mode (server-side unload or in place) runs one worker thread.
int LoadData(an_unload_info* run);
// Rows per wide fetch for a row size and a column count.
int RowsPerFetch(unsigned int row_size, unsigned int columns);

// ---- Created files and backups ----

struct reload_backup_entry {
    reload_backup_entry* next;
    char* name;     // a backup: the file's former name; a created file: null
    char* second;   // the backup's name, or the created file
    uint8_t flags;  // bit 0: a backup
};

// Renames path to a backup name and lists it: 1, or 0 after message 18213.
int backup_file(an_unload_info* run, const char* path);
// Lists a file the run created (removed when the run fails): 1, or 0 (code 1) without memory.
int add_created_file(an_unload_info* run, const char* path);
// End of every run: a failed run removes the created files and puts the backups back.
void CleanupReloadFiles(an_unload_info* run);
void CleanupVerifyFiles(an_unload_info* run);
// Gives each new file (an old name followed by "R") the old name, the old file kept as a backup:
// 1, or 0 with the code set (the cleanup then undoes every step).
int ReplaceFiles(an_unload_info* run, const char* const* old_files, size_t count);
// The in-place replacement after a verified reload: 1, or 0 with the code set.
int ReplaceDatabaseFiles(an_unload_info* run);
