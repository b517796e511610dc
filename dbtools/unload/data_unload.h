// The rows of one table into one data file: fetched by the tool (optionally compressed and/or
// encrypted behind the data-file header) or written by the server through UNLOAD. Runs in the
// unload's thread on its connection to the old database. Thread-compatible.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "dbtools/unload/stream_holder.h"
#include "dbtools/unload/unload_info.h"

class ExtUnloadHdr;
struct CharsetInfo;

// Unloads one table. Schema-only runs write nothing. A data file that cannot be created or
// written, and a key the crypto environment refuses, are reported and end the run (code 1).
void UnloadData(an_unload_info* run, const char* owner, const char* table, const char* table_id,
                a_dynb* primary_key);
void CursorUnloadData(an_unload_info* run, const char* owner, const char* table, const char* table_id,
                      a_dynb* primary_key);
void InternalUnloadData(an_unload_info* run, const char* owner, const char* table, const char* table_id,
                        a_dynb* primary_key);
void InternalUnloadCursor(an_unload_info* run, const char* owner, const char* table, const char* table_id,
                          a_dynb* primary_key);

// Before any table's rows are fetched: the data file of each table (by its id) is judged by the
// outputs' rule, none may be a file of the database unloaded or made. False after reporting a refusal.
bool DataFilesMayBeWritten(an_unload_info* run, const std::vector<std::string>& table_ids);

// Data files are written under temporary names beside their own and take their names together with
// the script, once the whole unload has completed (CommitDataFiles: each synced, then renamed, then
// their folders synced, all before the script takes its name; false after reporting a step that
// failed); DiscardDataFiles removes what a failed or cancelled run wrote and frees the list.
// A data file of an earlier unload is replaced only with replace_script_without_asking or when the
// confirm callback agrees (29661); otherwise the run ends (29662) before anything of it is written.
bool CommitDataFiles(an_unload_info* run);
void DiscardDataFiles(an_unload_info* run);

// Builds the stack over an open file stream (which the holder takes) and fills the header: the
// stream to write into, or null after reporting why.
UTOStream* CreateOutputStream(an_unload_info* run, PosixOStream* file, StreamHolder* holder,
                              ExtUnloadHdr* header);

typedef void (*a_string_output)(const char* bytes, size_t count, void* context);

// The escaping writer of the data files: runs of bytes that need no change go to out in one piece.
// With enclose, quote is written before and after; with double_quote and a one-character quote
// that character is doubled; the escape character is doubled; control bytes and multibyte
// characters cut or holding such bytes are written as escape, 'x' and two upper-case hex digits.
void print_ascii_string(const char* text, size_t length, const char* quote, char escape, int enclose,
                        int double_quote, a_string_output out, void* context, const CharsetInfo* charset);
// Puts the piece into the stream (a UTOStream*); a null stream drops it.
void OutputStringCallback(const char* bytes, size_t count, void* stream);
// Writes column `column` of the current row of the data cursor.
void unload_field(an_unload_info* run, UTOStream* out, unsigned int column, char escape,
                  const CharsetInfo* charset);
