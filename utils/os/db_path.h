// Names of the files that belong to a database (logs, mirrors) beside its database file.
#pragma once
#include <cstddef>

// Full file name: 0 for a null or empty name; a name without a directory takes that of base;
// the extension is appended when the name has none (a null extension appends nothing). 1, or 0
// when the result does not fit output[size].
int MakeDBFullPath(char* output, size_t size, const char* name, const char* base, const char* extension);
