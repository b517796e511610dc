// Finding a help file in the operating system's language.
#pragma once
#include <cstddef>

// patterns: null-terminated list of file-name templates holding "%1", replaced by the two-letter
// label of the operating system's language; each result is looked for as an ini/help file
// (product file search, kind 64). The first hit's length, or 0 with out emptied.
size_t LS_FindHelpFile(const char* const* patterns, char* out, size_t size);
