// Keeping files and directories in order: moving a file aside under a numbered or dated name,
// copying it under a dated name, rotating numbered trace files, creating a directory with its
// missing parents, emptying a directory tree, and the space of a file system.
// Names are built in 4096-byte areas; a name that does not fit fails before anything changes.
// No rename or copy here ever replaces an existing file (a name taken meanwhile by another
// process is skipped), and a deletion that fails makes the operation fail. No state is shared:
// all functions may run in any thread. Failures leave errno as the failing call set it.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

class UTCollation;

// name + "." + n; false when it does not fit.
bool MakeVersionedName(char* buf, size_t size, const char* name, unsigned n);
// max < 0: path becomes path.old (an old one deleted first). Else the first free path.N up to
// max (1000 for 0); with all taken and max > 0 the numbers rotate down (path.1 deleted) and
// path becomes path.max, the newest.
int RenameVersionedFile(const char* path, int max);
// path renamed in its directory to [prefix "-"] YYMMDDNN + ext, the first free counter NN.
int RenameFileUsingDate(const char* path, const char* ext);
int RenameFileUsingDateWithPrefix(const char* path, const char* ext, const char* prefix);
// Copies path to the first free dated name (written to out); a failed copy removes its partial target.
int CopyFileUsingDate(const char* path, const char* ext, char* out, size_t out_size);
// name_fn(buffer, 4096, context, index) names trace file index (0 the current one, 1 the
// oldest). Afterwards at most keep numbered files exist, the highest the newest.
typedef void (*a_trace_name_fn)(char* buffer, size_t size, void* context, int index);
bool RenameAndRotateOstraTraceFiles(a_trace_name_fn name_fn, void* context, int keep);

// Creates path and its missing parents with mode; 1 also when it exists as a directory, 0 with
// ENOTDIR for an existing file.
int CreateDirectoryTree(const char* path, mode_t mode, const UTCollation* coll);
// Deletes the tree's entries (hidden ones stay, and with them their directories) and then the
// directory. 1 for a path that is no directory; 0 when a deletion fails.
int CleanupDirectory(const char* path);

// Free (for this user; all of it for root) and total bytes of the file system of path.
int DiskFreeSpace(const char* path, uint64_t* free_bytes, uint64_t* total_bytes, unsigned flags);
int GetPhysicalDrive(const char* path);
