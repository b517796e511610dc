// The five script streams of a run, each backed by a private temporary file while the run lasts,
// and their joining behind a short comment header into the reload script. Stream 1 has no file:
// it marks where a reload loads the data, and text written to it is dropped. Thread-compatible.
#pragma once
#include <string>
#include <vector>

#include "dbtools/unload/unload_info.h"

class UTOStream;

// Opens a temporary file for every stream but 1: 1, or 0 after reporting why.
int OpenFiles(an_unload_info* run);
int OpenOneFile(an_unload_info* run, a_file_num n, unsigned int exclusive);
void CloseOneFile(a_file_info* files, a_file_num n);
void CloseFiles(a_file_info* files);
// Closes every stream, deletes its temporary file and forgets its name.
void CleanUpFiles(a_file_info* files);
UTOStream* GetFileStream(a_file_info* files, a_file_num n);
void OutputStr(a_file_info* files, a_file_num n, const char* text);
void Output(a_file_info* files, a_file_num n, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Reopens a stream's file empty: 1, or 0 after reporting why.
int TruncateOneFile(an_unload_info* run, a_file_num n);
// Copies a stream's temporary file into out: 1, or 0 after reporting why.
int MergeOneFile(an_unload_info* run, a_file_num n, UTOStream* out);
// The files no output of the run may be: the database unloaded (its file, log, mirror and their side
// files, as its server names them) and a database the run rebuilds into, with its side files. False,
// said with output's name, when the server could not name its files.
bool UnloadInputs(an_unload_info* run, const char* output, std::vector<std::string>* inputs);
// Judges the reload script's destination before any row is unloaded: neither it nor the data folder
// may be a file of the database, an existing script is replaced only when the caller agrees, and a
// file's temporary is made beside it now. 1, or 0 after reporting why.
int PrepareScript(an_unload_info* run);
// Forgets the destination, removing what was made for it.
void DropScript(an_unload_info* run);
// Joins the streams into the reload script: 1 when it was written, else 0 (run->code 5 for a stop
// that came before it was put in place). The temporary files are gone afterwards in either case.
int MergeFiles(an_unload_info* run);
