// Finding the product's companion files (plug-ins, language resources, ini and help files),
// placing the files it writes, and the per-machine resource tree.
//
// One search, by kind: an absolute name is its own only candidate; otherwise the directory
// of the running executable, the installation root (KXDIR17) and those of its fixed
// subdirectories that the kind selects, the per-user directory for some kinds, and the entries
// of PATH (shared libraries: LD_LIBRARY_PATH). A candidate must exist, must not be a directory
// and must be accepted by the caller's callback. Companion files are never looked for in the
// current directory (relative entries of the search lists are skipped as well), and
// configuration files (kind 0x40) not in PATH either.
//
// Every function may run in any thread. The resource root and the resource-tree mask are
// computed once per process.
#pragma once
#include <sys/types.h>

#include <cstddef>

// Kinds (a bit mask; callers pass one of these).
enum : unsigned {
    LS_KIND_JAVA = 0x1,
    LS_KIND_LIBRARY = 0x2,
    LS_KIND_CLASS = 0x4,
    LS_KIND_RESOURCE = 0x8,
    LS_KIND_INI = 0x40,
};

// Nonzero takes the candidate.
typedef int (*a_qualify_cb)(unsigned kind, const char* path);

// Length of the full path written to out[size], or 0 when nothing is found or the path does
// not fit. out is emptied first whenever it is given and size is not 0.
size_t LS_QualifySqlTessFile(unsigned kind, const char* name, char* out, size_t size, a_qualify_cb accept);

// Shared libraries (kind 2): only a 64-bit ELF file. Every other kind: any file.
int defaultQualifyCB(unsigned kind, const char* path);

// The one search for every library loaded at run time (storage plug-in, crypto providers, ICU
// shim, secure store): the folder of this library itself first, where an installed copy keeps
// its plug-ins beside itself, then the product search for shared libraries. An absolute name is
// its own only candidate. The result is always an absolute path; never the current folder.
size_t QualifyPlugInLibrary(const char* name, char* out, size_t size, a_qualify_cb accept);
// Qualifies name with QualifyPlugInLibrary and loads it; null when not found or not loaded.
void* UTLoadQualifiedLibrary(const char* name);

// The product search, then the entries of CLASSPATH. 0 for no out, size 0 or no name.
size_t LS_QualifyJarFile(unsigned kind, const char* name, char* out, size_t size);
// The Java launcher: name qualified, or the first set Java home + "/bin/java", or "java".
size_t LS_QualifyJavaPath(unsigned kind, const char* name, char* out, size_t size);
// A ".class", ".cls", ".jar" or ".zip" name along the ":"-separated class path; without a class
// path the product search for kind 4.
size_t LS_QualifyFileWithClassPath(const char* name, const char* classpath, char* out, size_t size);

// Path of the running executable; its invocation name when the system link cannot be read.
// Length, or 0 for a null buffer or size 0.
size_t LS_GetExecFileName(char* buffer, size_t size);
// The folder of the file that holds this code (the library, or the program it is linked into),
// links resolved, without a trailing slash; 0 with an empty buffer when it is unknown, the file is
// known by a relative name only, or the folder does not fit.
size_t LS_GetLibraryDirectory(char* buffer, size_t size);

// home + "/.sqltessary17"; with create, made when missing (0777 less the umask). 0 when there
// is no home, it does not fit, creation fails or it is not a writable directory.
size_t LS_GetSqlTessUserAppDataPath(char* buf, size_t size, int create);
bool IsAbsolutePath(const char* path);

// Where a product file is written: ".odbc.ini" as the ODBC ini file, anything else in the
// per-user directory (created), else the bare name. Length, or 0 when it does not fit.
size_t LS_PlaceSqlTessFile(const char* name, char* out, size_t size);
// The per-user directory (created) + name; 0 when unavailable or too long. flags unused.
size_t LS_PlaceIniFile(const char* name, unsigned flags, char* out, size_t size);
// As LS_PlaceIniFile, only for an existing file that is not a directory.
size_t LS_QualifyIniFile(const char* name, unsigned flags, char* out, size_t size);
// In the first writable of KXLOGDIR17, the per-user directory (created) and ".".
size_t LS_PlaceBackupHistoryFile(const char* name, char* out, size_t size);
// KXDIAGDIR, the per-user "diagnostics" directory (created), ".", the temporary directory.
size_t LS_GetDiagnosticDir(char* out, size_t size);
size_t LS_PlaceDiagnosticFile(const char* name, char* out, size_t size);
size_t LS_GetLocationSpec(char* buf);    // empty, 0
size_t LS_GetLocationCESpec(char* buf);  // empty, 0

// KXDIR17 without trailing "/" into buffer (at least 4096 bytes). 0 with buffer emptied when
// unset, empty or only "/"; a value of 4096 bytes or more also gives 0, with errno ENAMETOOLONG.
size_t GetInstallationRoot(char* buffer);

// ---- The user's ODBC ini file ---------------------------------------------------------------

// ODBCINI, ODBC_INI (full paths), ODBCHOME/name, HOME/name, the password database's home/name:
// the first that exists (any, without must_exist). Never the current directory or PATH.
size_t LS_QualifyOdbcIniFile(const char* name, char* out, size_t size, int must_exist);
// Where the file is created: the first of the same places that is set.
size_t LS_PlaceOdbcIniFile(const char* name, char* out, size_t size);
// A file data source: a full path as it stands, else ODBCHOME/name, HOME/name or the password
// database's home/name; the first that exists. ODBCINI and ODBC_INI name the ini file itself,
// never a file data source.
size_t LS_QualifyFileDataSource(const char* name, char* out, size_t size);

// ---- Resource tree ---------------------------------------------------------------------------

// The temporary directory (UTGetTempDir) or "/tmp/.SQLTessary", one trailing "/" removed.
void GetUnixResourceRoot(char* buf, size_t size);
// root + "/" + name (or "__SQLTess__"); the engine temporary root adds "/tmp".
void GetEngineResourceRoot(char* buf, size_t size, const char* name);
void GetEngineTempRoot(char* buf, size_t size, const char* name);
// The engine resource root opens as a directory and the resource root passes the check below.
bool EngineResourceRootExist(const char* name);
// 1 when the root or its nearest existing ancestor is writable.
int CanCreateUnixResourceRoot();
// Creates the root and its missing parents with an explicit mode (sticky and world-writable
// like the system temporary directory when the mask is 0, else 0777 less the mask), set with
// chmod: the process umask is never changed. 1 when the root then passes the check below.
int CreateUnixResourceRoot();
// The root is a real directory (no link) owned by this user or root, and one that others may
// write to has the sticky bit.
int UnixResourceRootIsSafe();
// The mask the resource tree's files are made with: 0, or what the owner-only permissions of
// the KXTMP tree call for.
mode_t GetResourceTreeFileCreationMask();
mode_t CalculateUmaskFromPath(const char* path);

// Test seams: forget the cached resource root and mask; stand a path in for the running
// executable (null: the real one).
void ut_prodfile_reset_caches();
void ut_prodfile_set_exec_path(const char* path);
