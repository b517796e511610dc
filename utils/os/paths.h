// Path arithmetic: separators, file names and extensions; splitting, joining, normalising and
// checking paths; the temporary directory and unique temporary files.
// Paths are byte strings in the operating system's character set with "/" as separator. The
// functions that take a collation step by its characters (a trail byte is never taken for a
// separator or a dot); a null collation steps by the operating-system character table.
// Buffers are never written past the size given; no function keeps state or writes a message,
// so all may run in any thread.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "utils/os/temp_files.h"

class UTCollation;

// How a collation gives the byte length (1 to 4) of a character by its lead byte; installed
// by the collation code. False (or no function): step by the operating-system table.
typedef bool (*a_collation_lengths_fn)(const UTCollation* coll, unsigned char lengths[256]);
void ut_path_set_collation_lengths(a_collation_lengths_fn fn);

// Separator kinds: 0 and 1 "/" only; 2 any of "/", ":" and "\"; others find nothing.
char* FindLastPathSeparator(const UTCollation* coll, const char* path, int kind);
char* FindNextPathSeparator(const UTCollation* coll, const char* path, int kind);
char* FindNextUNCSeparator(const UTCollation* coll, const char* path);
// Just after the last separator, or the path itself.
char* FindFilename(const UTCollation* coll, const char* path, int kind);
// The last "." of the file name part (a leading dot counts), or null.
char* FindExtensionSeparator(const UTCollation* coll, const char* path);
char* GetFilename(const UTCollation* coll, const char* path, char* buf, size_t size);
char* GetFilenameNoExtension(const UTCollation* coll, const char* path, char* buf, size_t size);
// Cuts just after the last separator; with none the path becomes empty.
void RemoveFilename(const UTCollation* coll, char* path);
// Appends "/" unless the text ends with one; the new end, the room left in *remaining.
char* AppendPathSeparator(const UTCollation* coll, char* buf, size_t size, size_t* remaining);
// Unchanged for a null ext or a name that has an extension; else "." (unless ext has one) + ext.
char* AppendExtension(const UTCollation* coll, char* path, size_t size, const char* ext);
// Cuts at the extension separator, then appends ext as above when not null.
char* ReplaceExtension(const UTCollation* coll, char* path, size_t size, const char* ext);
// Removes a final "/" unless it is also the path's first separator ("/" and "a/" stay).
char* RemoveTrailingSlash(const UTCollation* coll, char* path);
// "\" is no separator here: the path stays; the last "/" is returned.
char* RemoveTrailingBackslash(const UTCollation* coll, char* path);
// 1 when the path never climbs above its start (allow_up nonzero) or has no step up at all.
int IsRelativeToParent(const UTCollation* coll, const char* path, int allow_up);

// realpath into path (bounded); null with path unchanged when resolution fails.
char* CanonicalizePath(char* path, size_t size);
void RemoveQuotes(char* text);      // every double quote, in place
bool FileExists(const char* path);  // readable; an unreadable file counts as absent
bool IsFullyQualifiedPathname(const char* path);
// Absolute, "."/".." resolved textually (relative paths from the working directory).
char* SanitizePath(char* out, size_t size, const char* path);
// 1 when path lies inside one of the ":"-separated directories of list. Both sides are
// normalised and their symbolic links resolved, so a link cannot lead out of a directory.
int CheckForFilePathAccessibility(const UTCollation* coll, const char* list, const char* path);
bool IsRawDevice(const char* path);             // character device or FIFO
int MakeDirectoryAccessible(const char* path);  // 1
int SetFileSecurityInfo(const char* path);      // 1

// Positions into path, no copies; the drive is always absent; absent pieces null with length 0.
void ut_splitpath2(const char* path, const char** drive, size_t* drive_length, const char** dir,
                   size_t* dir_length, const char** name, size_t* name_length, const char** ext,
                   size_t* ext_length);
// Bounded copies of the pieces (a null buffer is skipped); 0 as soon as one does not fit.
int ut_splitpath(const char* path, char* drive, size_t drive_size, char* dir, size_t dir_size, char* name,
                 size_t name_size, char* ext, size_t ext_size);
// dir, separator (the one given, else "/"), name, "." + ext; the drive is ignored. 0 when cut.
int ut_makepath(char* out, size_t size, const char* drive, const char* dir, const char* name, const char* ext,
                const char* separator);

// The first of KXTMP17, TMP, TMPDIR, TEMP that is set (an empty one ends the search); its length.
size_t UTGetTempDir(char* buf, size_t size);
size_t UTGetTempDirOrDefault(char* buf, size_t size);  // "/tmp" when none
// Temporary files of random names in that directory: utils/codec/temp_name.h.
// Output written whole or not at all. OpenTempBeside makes a new file beside name (CreateTempBeside,
// through the file-system call layer) and gives its descriptor, or -1 with errno. First it removes what
// killed runs left in that folder (RemoveStaleTemps), once per folder for a run that passes its
// TempSweep. Once the output is complete, CommitTempFile syncs it (fd, or the file itself when fd is -1),
// renames it over name and syncs the folder: 0, or -1 with errno and the temporary left to the caller.
// Until then name keeps what it had; a failed sync of the file leaves name as it was.
int OpenTempBeside(const std::string& name, std::string* temp, TempSweep* swept = nullptr);
int CommitTempFile(int fd, const std::string& temp, const std::string& name);
// Syncs the folder that holds path, so that a file made or renamed there lasts through a crash as
// its contents do: true, or false with errno.
bool SyncFolderOf(const std::string& path);
// Syncs a file written and closed before (by this process or another): true, or false with errno.
bool SyncFile(const std::string& path);
// The same as a stream ("wb"); null with errno, nothing left behind. A name that is there as anything
// but a regular file (a link, a folder) is refused, as an open without following links refuses it.
// CloseTempStream closes it and, with keep and everything written, renames it over name (true); otherwise
// removes the temporary. CloseStream only closes it (the temporary stays, for CommitTempFile): 0 when
// everything written reached it, else the reason it did not.
FILE* OpenTempStream(const std::string& name, std::string* temp);
bool CloseTempStream(FILE* f, const std::string& temp, const std::string& name, bool keep);
int CloseStream(FILE* f);
// Where output named by a user goes. 1: replace *target as a whole (name itself, or, for a link at
// name, the regular file it leads to when the link is to be trusted: owned by this user, or in a
// folder that is not shared (not sticky), or by the folder's owner, as the kernel's protected links
// rule; for a dangling link, the file it names, made in its folder, which must be there). 0: name is
// no regular file (a device, a pipe) and is written as it is. -1 with errno: refused (a folder, an
// untrusted link, a link that leads into a folder that is not there).
int OutputTarget(const std::string& name, std::string* target);
// A device or pipe output (OutputTarget's 0) opened for writing. A pipe without a reader is waited
// for: the open is tried again every tenth of a second, waiting(arg, target) told once as the wait
// begins, until a reader comes or stop(arg) answers true; a tool without a stop of its own (stop null)
// ends the wait on a signal its caller catches (Ctrl-C), as a call the system does not restart ends.
// The descriptor (blocking, as a plain open gives it), or -1 with errno (EINTR for a stopped wait).
struct OutputWait {
    bool (*stop)(void* arg) = nullptr;
    void (*waiting)(void* arg, const char* target) = nullptr;
    void* arg = nullptr;
};
int OpenOutputInPlace(const std::string& target, const OutputWait* wait);
// An output named by a user, opened by the rule above. A file to replace is written under a temporary
// beside it; a device or pipe is written where it is, as the output goes (no copy of it is staged
// anywhere), a pipe waited for as OpenOutputInPlace does. The descriptor, or -1 with errno (nothing
// left behind).
struct UserOutput {
    std::string target;  // the file replaced, or the device or pipe written
    std::string temp;    // what is written until complete; empty when written in place
};
int OpenUserOutput(const std::string& name, UserOutput* out, TempSweep* swept = nullptr,
                   const OutputWait* wait = nullptr);
// Puts a complete output in place as CommitTempFile does: the temporary synced (fd, or the file itself
// when fd is -1), renamed over target (with replace false an existing target is kept: EEXIST) and the
// folder synced; an output written in place needs nothing. 0, or -1 with errno and the temporary left
// to the caller.
int CommitUserOutput(int fd, UserOutput* out, bool replace = true);
// Removes what an output that is not to be committed left (its temporary).
void DropUserOutput(UserOutput* out);
// Appends text at offset pos (bounded); the new end offset, pos when nothing fits.
size_t AddCharsToBuffer(char* buf, size_t size, size_t pos, const char* text);
