/* The front end's shared part: exit statuses, the records every command fills, and what the
 * command files call of each other. */
#ifndef KXFRONT_FRONT_H
#define KXFRONT_FRONT_H

#define _GNU_SOURCE /* dlinfo, explicit_bzero, sigaction, strdup */
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <limits.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "kxtool.h"
#include "reload_script.h"

/* Exit status: one meaning per number for every command. */
enum {
    EXIT_OK = 0,
    EXIT_FAILED = 1,      /* the work failed; the reason was said */
    EXIT_DAMAGED = 2,     /* a database or log was found damaged */
    EXIT_NOT_FOUND = 3,   /* not found: the file is missing, a named table or collation does not
                             exist, or no database (or log) of this system */
    EXIT_LOGIN = 4,       /* the user, password or encryption key was refused */
    EXIT_INTERRUPTED = 5, /* stopped (Ctrl-C) before the end */
    EXIT_USAGE = 64,      /* the command line was refused: nothing was done */
    EXIT_FRONT = 65,      /* the front end could not do its own part (a password, the library) */
    EXIT_START = 66       /* the library did not start */
};

/* Where a secret comes from: a file, an environment variable, else the terminal. */
typedef struct a_secret_source {
    const char* file;
    const char* env;
} a_secret_source;

#define ENTRY(name, var) entry(name, &(var), sizeof(var))

/* The embedded-SQL runtime's communication area, as the runtime's interface lays it out: the
 * front end reads the outcome of a connection and runs the statements of a script through it. */
struct a_sqlca {
    char sqlcaid[8];
    int32_t sqlcabc;
    int32_t sqlcode;
    int16_t sqlerrml;
    char sqlerrmc[70];
    char sqlerrp[8];
    int32_t sqlerrd[6];
    char sqlwarn[8];
    char sqlstate[6];
};

typedef int (*a_start_fn)(a_start_db_parms*, struct a_sqlca*, const char*, a_message_callback);
typedef void (*a_stop_fn)(a_start_db_parms*);

/* The runtime's SQLCODEs that tell why a connection was refused. */
enum {
    SQL_INVALID_LOGON = -103,
    SQL_BAD_KEY = -840,
    SQL_NO_DBF = -82,
    SQL_NOT_FOUND = -83,
    SQL_CORRUPT = -1306,
    SQL_ROLLBACK_REFUSED = -267 /* a ROLLBACK statement where the option allow_rollback is Off */
};

/* ---- Arguments ------------------------------------------------------------------------------------ */

typedef struct an_option {
    const char* name;  /* without the leading "--" */
    const char* value; /* name of its value in the help; null: a switch */
    const char* help;
} an_option;

#define MAX_ARGS 64

typedef struct an_args {
    const char* command;
    const char* positional[MAX_ARGS];
    int positionals;
    const char* names[MAX_ARGS]; /* options as given, in order (repeatable) */
    const char* values[MAX_ARGS];
    int options;
} an_args;

/* A tool's result and the exit status it means. A status below 0 says how the failure is looked
 * into: LOOK_CONNECT by connecting to the database again (its SQLCODE), LOOK_FILE by the header of
 * the file the command names (read by the library), LOOK_LOGIN by the detail of the run (the
 * synchronization server refused the user or password). A table ends with a row of status 0. */
typedef struct a_result {
    int result, status;
} a_result;

/* Every tool's record starts zeroed, at this header's version, reporting through our callbacks. */
#define START_RECORD(parms)                        \
    do {                                           \
        memset(&(parms), 0, sizeof(parms));        \
        (parms).version = DB_TOOLS_VERSION_NUMBER; \
        (parms).errorrtn = on_error;               \
        (parms).msgrtn = on_message;               \
    } while (0)

typedef struct a_backup_choice {
    unsigned char flags, chkpt;
    const char* live_log;
    long block_pages;
} a_backup_choice;

/* The command's state, shared by the output, the stops, the secrets and the commands. */
extern int g_own;
extern atomic_int g_stop;
extern volatile unsigned char* volatile g_cancel;
extern int g_wake[2];
extern int g_stop_ends;
extern int g_stop_between;
extern int g_tty;
extern int g_quiet;
extern int g_bar_shown;
extern int g_last_percent;
extern char g_progress[256];
extern pthread_mutex_t g_out_lock;
extern FILE* g_output_log;
extern const char* g_output_log_name;
extern int g_output_log_error;
extern char g_step_text[200];
extern int g_yes;
extern int g_answered_yes;
extern int g_stop_answered;
extern const char* g_charset;
extern void* g_library;
extern char* g_connect;
extern char* g_key;
extern int g_login_refused;
extern const an_option connect_options[];
extern const an_option create_options[];
extern const an_option info_options[];
extern const an_option validate_options[];
extern const an_option backup_options[];
extern const an_option erase_options[];
extern const an_option collation_options[];
extern const an_option translate_options[];
extern const an_option demo_options[];
extern const an_option agent_options[];
extern char** g_command_argv;
extern const an_option sync_secret_options[];
extern const an_option sync_options[];
extern const an_option unload_options[];
extern const an_option truncate_options[];
extern const an_option file_key_options[];
extern const an_option log_name_options[];
extern const an_option transfer_options[];
extern const an_option msg_dump_options[];
extern const an_option reload_options[];

/* Output, stops, secrets, connect strings and arguments (front.c); each command's run, in the
 * file of its tool family; the options' help (kxfront.c). */
int own(int status);
void say(const char* format, ...);
short on_message(const char* text);
short on_error(const char* text);
short on_warning(const char* text);
int start_database(a_start_fn start, a_start_db_parms* parms, struct a_sqlca* ca, const char* connect);
short on_answer(const char* text);
int begin_answer(void);
void end_answer(int succeeded);
short on_quiet(const char* text);
double seconds_since(const struct timespec* then);
short on_status(const char* text);
void step(const char* format, ...);
void catch_stops(void);
int open_output_file(const char* path, int flags, mode_t mode);
const char* stop_name(void);
short on_confirm(const char* text);
void wipe_free(char* secret);
char* get_secret(const a_secret_source* source, const char* what, int is_new);
int strncasecmp_ascii(const char* a, const char* b, size_t n);
int strcasecmp_ascii(const char* a, const char* b);
char* concat(const char* a, const char* b, const char* c);
size_t quoted_length(const char* value);
char* append_item(char* out, const char* key, const char* value);
const char* terminal_charset(void);
char* utf8_for_terminal(const char* text);
char* build_connect(const char* user, const char* password, const char* file, const char* key);
int entry(const char* name, void* out, size_t size);
void keep_connect(char* connect);
void keep_key(char* key);
int diagnose_connect(const char* connect);
int unreadable(const char* file);
int diagnose_file(const char* file, const char* key);
const char* opt(const an_args* a, const char* name);
int usage(const char* format, ...);
int one_source(const an_args* a, const char* cmd, const char* kind, int can_ask);
int parse_digits(const char* text, unsigned long long* out);
int parse_number(const char* text, long low, long high, long* out);
int key_given(const an_args* a);
a_secret_source key_source(const an_args* a);
int check_database_naming(const an_args* a, int fixed);
char* connect_string_and_key(const an_args* a, char** key_out);
char* connect_string(const an_args* a);
char* default_log_name(const char* file);
int run_create(const an_args* a);
int run_created_version(const an_args* a);
int run_info(const an_args* a);
void free_names(p_name list);
p_name name_list(const an_args* a, const char* option, int* failed);
int run_validate(const an_args* a);
int backup_with(const char* connect, const char* directory, const a_backup_choice* c);
int run_backup(const an_args* a);
int run_erase(const an_args* a);
int run_upgrade(const an_args* a);
int run_collation(const an_args* a);
int run_translate(const an_args* a);
int run_demo(const an_args* a);
int run_agent(const an_args* a);
int check_sync_switches(const an_args* raw);
int run_sync_switches(const an_args* raw);
int check_sync(const an_args* a);
int run_sync(const an_args* a);
int run_unload(const an_args* a);
int run_truncate_log(const an_args* a);
int run_log_info(const an_args* a);
int run_log_name(const an_args* a);
int run_file_info(const an_args* a);
int run_transfer(const an_args* a);
int run_msg_dump(const an_args* a);
int run_collations(const an_args* a);
int run_reload(const an_args* a);
void print_options(const an_option* o);
const an_option* find_in(const an_option* o, const char* name, size_t length);

#endif
