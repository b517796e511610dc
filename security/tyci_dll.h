// Opening crypto provider libraries: the one place where this folder binds outside code.
#pragma once

// Opens the library at an absolute path with immediate binding (a relative path is refused: no
// library is looked for in the current directory). With owner_check the file must also be a
// regular file owned by the effective user or by root and writable by no one else. Null when
// refused or when the library does not open. Libraries stay open for the life of the process.
void* tyci_open_library(const char* path, bool owner_check);
// An entry point of an opened library, or null.
void* tyci_library_symbol(void* handle, const char* name);
