// Command-line expansion.
//
// An argument "@name" stands for the words of the environment variable `name` when it is
// set, else for the words of the file `name` (possibly scrambled, possibly holding
// #if/#elif/#else/#endif blocks that apply to certain tools). Words are expanded again, so
// references nest; a reference that leads back to itself, or nesting deeper than
// ARGV_EXPAND_MAX_DEPTH, fails the expansion with errno ELOOP.
//
// Vectors from FilenameExpand*/StringToArgvForTool own each text (FilenameContract frees
// them); make_argv/expand_argv point into the caller's line, which they cut in place
// (unmake_argv frees only the array).
#pragma once
#include <cstddef>

constexpr int ARGV_EXPAND_MAX_DEPTH = 16;

// 0 on failure (argv null, argc 0, errno ENOENT/EACCES from the file, EINVAL for a bad
// file or word split, ELOOP for a loop, ENOMEM); 1 on success; 2 when the last file read for
// an "@" argument of args itself was scrambled. last_name (when last_name_size is not 0)
// receives the last "@" reference met: a variable's value, or a file's name. A null tool is
// the empty name.
int FilenameExpandForTool(const char* const* args, int* argc, char*** argv, char* last_name,
                          size_t last_name_size, const char* tool);
int FilenameExpand(const char* const* args, int* argc, char*** argv, char* last_name, size_t last_name_size);
void FilenameContract(char** argv);

// [copy of program, words of text...]; 1 with argc = words + 1, or 0 (argc 0 when the split
// failed).
int StringToArgvForTool(const char* text, int* argc, char*** argv, const char* program);

// Copies text to out[out_size] line by line applying the tool blocks. 1 on success; 0 for a
// null argument, a directive error, an unterminated block, or output that does not fit (what
// fitted stays in out, terminated).
int tool_scan(char* out, size_t out_size, const char* text, const char* tool, int keep_newlines);

// Splits line in place; appends the word starts to *argv (which holds count entries and is
// grown with the memory layer, kept null-terminated). The new count, or 0 when the array
// cannot grow.
int expand_argv(char* line, char*** argv, int count);
// [program, words of line..., null]; the count (1 for a null or empty line), or 0 and no
// array when memory is short.
int make_argv(char* line, const char* program, char*** argv);
void unmake_argv(int argc, char** argv);
