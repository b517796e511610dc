// The library's module version record: zero-terminated KEY=value entries after the marker,
// closed by an empty entry and followed by the extension data. Readers find it in the file
// by its marker; it is kept in the library even though nothing in it refers to it.
#pragma once
#include <cstddef>

// Entry `number`, counted from 1 (the first holds the marker and the module name); null past
// the last.
const char* ToolsVersionEntry(unsigned number);
// The whole record, closing empty entry and extension data included.
const char* ToolsVersionRecord(size_t* size);
