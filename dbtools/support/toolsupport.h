// Small functions the tools share: removing database files, file names, SQL string literals,
// comma-separated name lists, file permissions, and the exported start and stop of a database
// for a caller that owns the communication area. Thread-safe unless noted (no shared state).
#pragma once
#include <cstddef>
#include <cstdint>

#include "kxtool.h"

struct a_dynb;

// ---- Removing files ----
// 1 when removed or absent; else 0 (message 5383 when report is 1).
int EraseFile(const char* file, a_message_callback cb, unsigned short report);
// A file the server may still hold: up to `tries` attempts, waiting (attempt - 1) seconds before
// each, making it owner read-write first. 1 when gone; the server's side files of it (the side copy
// of its page 0, its journal) go too.
int EraseDBFile(const char* file, a_message_callback cb, unsigned short tries);
// The wait between attempts (a test seam; milliseconds).
void SetEraseWaitFunction(void (*wait)(unsigned int milliseconds));
// Moves a database or log file as _posix_move does (exclusive: never over a file at to), and the
// server's side files of it after it, each that is there, over what stands at its new name (a side
// file left behind would be taken for that of the next file of the name). 0, or -1 with errno: when a
// side file cannot follow, what moved is moved back.
int MoveDBFile(const char* from, const char* to, int exclusive);

// ---- File names (results are terminated and at most size bytes) ----
int AddDefaultExtension(char* out, size_t size, const char* name, const char* ext);
char* ChangeExtension(char* out, size_t size, const char* name, const char* ext);
char* CopyFNameNewExt(char* out, size_t size, const char* path, const char* ext);
int MakeFNameExt(char* out, size_t size, const char* path, const char* ext);
int IsSameFilename(const char* a, const char* b);
int SameFilename(const char* a, const char* b, unsigned int message, a_message_callback cb);
int StripSamePath(char* path, const char* reference);
int StripCWD(char* path);
char* DupString(const char* text, a_message_callback cb);  // ut_free
char* CopyFName(const char* name, a_message_callback cb);
char* EscapeFileName(const char* name);  // backslashes and single quotes doubled; ut_free

// ---- SQL string literals ----
// Appends the text as a single-quoted literal of the dialect (the one quoting routine). There is
// no form for a bounded buffer: statements are built in growable text, never cut.
bool DynBAppStrSingleQuoted(a_dynb* buffer, const char* text);

// ---- Name lists ----
p_name ParseNameList(const char* text, a_message_callback cb);
p_name MergeNameList(p_name a, p_name b);
void FreeNameList(p_name list);

// ---- Files and directories ----
int GetFilePerms(const char* path, unsigned short* mode);
int RestoreFileReadPerms(const char* path, unsigned short mode);
int DirStatus(const char* path);  // 0 unknown, 1 directory, 2 anything else
int DBIsActive(const char* file, a_message_callback cb);

// ---- What the exported start and stop run ----
typedef struct a_sqlca _sqlca;
int StartDatabaseWithCAImpl(a_start_db_parms* parms, _sqlca* ca, const char* connect, a_message_callback cb);
// The same, what the server says to the connection (a notice, not a failure) going to notices.
int StartDatabaseWithCAImpl(a_start_db_parms* parms, _sqlca* ca, const char* connect, a_message_callback cb,
                            a_message_callback notices);
void StopDatabaseImpl(a_start_db_parms* parms);
void DisconnectFromDatabaseImpl(a_start_db_parms* parms);

// The collation-name readers' texts, owned by the record (its unused field holds them).
struct a_collation_name_buffers {
    char label[129];
    char name[129];
};
// The record's buffers, made (zeroed) when it has none and make is set; null without them or memory.
a_collation_name_buffers* CollationNameBuffers(a_start_db_parms* parms, bool make);
// Frees them and clears the label and name pointers that showed into them. StopDatabase does it too.
void FreeCollationNameBuffers(a_start_db_parms* parms);
