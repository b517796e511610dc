/* Reload scripts as the unload writes them, held as the library cuts them: the statements, and the
 * names a PARAMETERS line gives of the values the script takes, which stand in its statements as
 * {name}. */
#ifndef KX_RELOAD_SCRIPT_H
#define KX_RELOAD_SCRIPT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct a_script {
    char** statements; /* each ends at its last line's end */
    int* lines;        /* the line each statement starts on */
    int count;
    char** parameters; /* the names of PARAMETERS lines */
    int parameter_count;
} a_script;

/* Adds a statement of the script (as the library gives them, DBReloadScriptStatements) with the line
 * it starts on; a statement of one line "PARAMETERS a, b;" adds the names instead. 0 when memory is
 * short. */
int script_add(a_script* script, const char* statement, int line);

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
