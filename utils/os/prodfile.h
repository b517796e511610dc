// Finding the product's companion files (plug-ins, language resources, ini and help files).
//
// One search, by kind: an absolute name is its own only candidate; otherwise the directory
// of the running executable, the installation root (KXDIR17) and those of its fixed
// subdirectories that the kind selects, and for most kinds the entries of PATH (shared
// libraries: LD_LIBRARY_PATH). A candidate must exist, must not be a directory and must be
// accepted by the caller's callback. Companion files are never looked for in the current
// directory: relative entries of the search lists are skipped as well.
#pragma once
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

// Path of the running executable; its invocation name when the system link cannot be read.
// Length, or 0 for a null buffer or size 0.
size_t LS_GetExecFileName(char* buffer, size_t size);

// KXDIR17 without trailing "/" into buffer (at least 4096 bytes). 0 with buffer emptied when
// unset, empty or only "/"; a value of 4096 bytes or more also gives 0, with errno ENAMETOOLONG.
size_t GetInstallationRoot(char* buffer);
