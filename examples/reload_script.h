/* Reload scripts as the unload writes them: statements separated by lines that hold only "go", and a
 * PARAMETERS line naming the values the script takes, which stand in its statements as {name}. */
#ifndef KX_RELOAD_SCRIPT_H
#define KX_RELOAD_SCRIPT_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct a_script {
    char** statements; /* each ends at its last line's end */
    int* lines;        /* the line each statement starts on */
    int count;
    char** parameters; /* the names of PARAMETERS lines */
    int parameter_count;
    char* charset; /* the set a "-- Character set: NAME" line of its opening comments names, or null */
} a_script;

/* Reads a whole script; blank and comment-only statements are left out. 0 with the reason in `why`
 * (the script then holds nothing). */
int script_read(FILE* file, a_script* script, char* why, size_t why_size);

/* Converts every statement from `charset` (the set the script states, or the reader's own) into
 * UTF-8. Bytes that are no text of that set are refused, never passed on: 0 with the line and the
 * bytes in `why` (the statements then stay as they were read); also for a set this system cannot
 * convert. */
int script_to_utf8(a_script* script, const char* charset, char* why, size_t why_size);

/* Puts `value` where the statement says {name}: only inside a quoted text, written as the text's own
 * characters (apostrophes and backslashes doubled), so that no value changes what the statement
 * does. 0 with the reason in `why` (the statement is then as it was or partly filled). */
int script_substitute(char** statement, const char* name, const char* value, char* why, size_t why_size);

/* The file a LOAD TABLE statement reads (its FROM text, escapes and doubled apostrophes undone) into
 * `file`: 1, or 0 when the statement is no LOAD TABLE with a FROM text or the name does not fit. */
int script_load_file(const char* statement, char* file, size_t file_size);

/* Frees the script; statements are wiped first (they may hold a key). */
void script_free(a_script* script);

#ifdef __cplusplus
}
#endif

#endif
