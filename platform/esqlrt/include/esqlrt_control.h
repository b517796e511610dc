/* Controls of the runtime stand-in, for tests only: scripted answers, a record of every call,
 * injected server messages. Not part of the runtime's interface; the library never calls them.
 * All are thread-safe. */
#ifndef ESQLRT_CONTROL_H
#define ESQLRT_CONTROL_H

#include "esqlrt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* When a scripted answer applies: where the statement is prepared (or run at once), or at its first
 * execution (an open, execute, put, or the run of a one-shot statement). */
enum { ESQLRT_AT_PREPARE = 0, ESQLRT_AT_EXECUTE = 1 };

/* Answers the nth statement (from 1; 0: every one) whose text matches pattern (white space runs
 * count as one blank, letters ignore case, '*' takes any text). replacement, when given, is run in
 * place of the statement (its rows are the answer). sqlcode: 0 leaves the outcome to the statement;
 * negative fails it with message as its text; positive is a warning given when the statement itself
 * succeeded. Returns the rule's id (> 0), or 0 when memory is short. */
int esqlrt_control_script(const char* pattern, unsigned int nth, int phase, int32_t sqlcode,
                          const char* message, const char* replacement);
/* How many statements the rule has matched so far. */
unsigned int esqlrt_control_script_hits(int rule);
/* Forgets every rule and every queued message. */
void esqlrt_control_reset(void);

/* Queues a server message for the area (null: any area), given through its message callback at the
 * start of its next request. */
int esqlrt_control_inject_message(const _sqlca* area, unsigned char type, int32_t code, const char* text);

/* The backup capability the server reports as property -98 (a decimal number): "9" and below
 * page by page only, above 9 also block reads for the parallel backup, 21 and above also the wait
 * after the end. Null restores the default, "20"; so does esqlrt_control_reset. */
int esqlrt_control_backup_capability(const char* value);

/* The most statements and loop turns one request may run in procedures (0: the default, ten
 * million); a run past it ends with an error. esqlrt_control_reset restores the default. */
void esqlrt_control_procedure_steps(unsigned long steps);

/* Whether statements that differ only in their values share one tree, one printed text and one
 * prepared engine statement (on unless turned off; esqlrt_control_reset turns it on), and how many
 * engine statements the runtime's statements have been prepared as so far (a kept one taken again
 * counts nothing). Tests compare the results of both ways and count what was shared. */
void esqlrt_control_plan_cache(int enabled);
unsigned long esqlrt_control_engine_prepares(void);
/* Every call is reported twice, as it starts (phase 0, sqlcode 0) and as it ends (phase 1, with its
 * SQLCODE). text: the statement text, the cursor name, or the connect string with its passwords
 * written as "***". A null function stops the record. */
typedef void (*esqlrt_trace_fn)(void* context, int phase, const char* call, const _sqlca* area,
                                const char* text, int32_t sqlcode);
void esqlrt_control_trace(esqlrt_trace_fn function, void* context);

/* The server's own writes of a file's page 0 (the database's definition page, a log's header),
 * of their side copies, of a new log file and of a log's pages (and its mirror's) go through
 * function, as pwrite would (a short count or -1 with errno fails the write): tests cut them off
 * or fail them. The definition page itself is written through the engine's file handle, whose
 * system calls the engine's own "unix" VFS lets a test replace. Null restores the system's
 * pwrite. */
typedef long (*esqlrt_write_fn)(int fd, const void* data, size_t size, int64_t offset);
void esqlrt_control_file_writes(esqlrt_write_fn function);
/* The server's flushes of those writes (the side copies, a log's header and pages, a new log file)
 * go through function, as fdatasync would (-1 with errno fails the flush): tests keep what a power
 * cut would keep. Null restores the system's call. */
typedef int (*esqlrt_flush_fn)(int fd);
void esqlrt_control_file_flushes(esqlrt_flush_fn function);

#ifdef __cplusplus
}
#endif
#endif
