/* kxfront: the database tools from the command line. It loads the tools library as any program
 * would (dlopen), fills one parameter record per command and calls the tool's entry point;
 * `kxfront --help` lists the commands and `kxfront COMMAND --help` explains one.
 *
 * Everything the library says (messages, errors, progress) and the front end's own steps go to
 * standard error, unbuffered and in the order they happen; answers (a release number, a list) go to
 * standard output, and only once the command has succeeded. Every command ends with one exit status
 * of the table below (README, "Exit status"): the tool's own result is said on standard error. */
#define _GNU_SOURCE /* dlinfo, explicit_bzero, sigaction, strdup */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <limits.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "kxtool.h"
#include "reload_script.h"

#ifndef KX_LIBRARY_NAME
#define KX_LIBRARY_NAME "libkxtool17_r.so"
#endif

/* Exit status: one meaning per number for every command. */
enum {
    EXIT_OK = 0,
    EXIT_FAILED = 1,       /* the work failed; the reason was said */
    EXIT_DAMAGED = 2,      /* a database or log was found damaged */
    EXIT_NOT_DATABASE = 3, /* the file is missing, or no database (or log) of this system */
    EXIT_LOGIN = 4,        /* the user, password or encryption key was refused */
    EXIT_INTERRUPTED = 5,  /* stopped (Ctrl-C) before the end */
    EXIT_USAGE = 64,       /* the command line was refused: nothing was done */
    EXIT_FRONT = 65,       /* the front end could not do its own part (a password, the library) */
    EXIT_START = 66        /* the library did not start */
};

static const struct {
    int code;
    const char* meaning;
} exit_table[] = {
    {EXIT_OK, "success"},
    {EXIT_FAILED, "failed (the reason is said)"},
    {EXIT_DAMAGED, "a database or log is damaged"},
    {EXIT_NOT_DATABASE, "not a database: the file is missing or no database or log of this system"},
    {EXIT_LOGIN, "wrong user, password or encryption key"},
    {EXIT_INTERRUPTED, "interrupted (Ctrl-C) before the end"},
    {EXIT_USAGE, "usage: the command line was refused, nothing was done"},
    {EXIT_FRONT, "the front end could not do its own part (read a password, load the library)"},
    {EXIT_START, "the library did not start (its resources are missing)"}};

/* A status the front end decided itself (a refused command line, a password it could not read, a
 * script it could not run): it stands whatever the tool's result. */
static int g_own;

static int own(int status) {
    g_own = status;
    return status;
}

static const char* exit_meaning(int code) {
    size_t i;
    for (i = 0; i < sizeof exit_table / sizeof exit_table[0]; ++i)
        if (exit_table[i].code == code) return exit_table[i].meaning;
    return "failed";
}

/* ---- Output: one ordered stream, progress as one line on a terminal --------------------------- */

/* Ctrl-C and TERM: the signal that asked the command to stop (0: none yet). The first one asks
 * the running tool to end through its own cancel; a second one ends the program at once. */
static atomic_int g_stop; /* set in the handler, read by the tools' threads */
_Static_assert(ATOMIC_INT_LOCK_FREE == 2, "the stop flag is set in a signal handler");
/* The running tool's cancel byte, set by the first stop. */
static volatile unsigned char* volatile g_cancel;
/* Written on a stop: wakes a thread that cancels on the command's behalf (reload). */
static int g_wake[2] = {-1, -1};
/* The command runs until it is stopped (an agent without --once, a live backup): a stop is its end. */
static int g_stop_ends;

static int g_tty;            /* standard error is a terminal: progress rewrites one line */
static int g_quiet;          /* --quiet: no progress at all */
static int g_bar_shown;      /* a progress line is on the screen and must be cleared first */
static int g_last_percent;   /* without a terminal: the last tenth of progress printed */
static char g_progress[256]; /* the last progress text, said when a run is stopped */
static struct timespec g_last_draw, g_progress_start;
static double g_progress_first; /* the count at the run's first progress text */

/* One writer at a time: the tools' threads (the synchronization client's worker) and the caller's
 * (its progress of a wait) both write to standard error. */
static pthread_mutex_t g_out_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

static void clear_bar(void) {
    if (g_bar_shown) fputs("\r\033[K", stderr);
    g_bar_shown = 0;
}

static void say(const char* format, ...) {
    va_list args;
    pthread_mutex_lock(&g_out_lock);
    clear_bar();
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    pthread_mutex_unlock(&g_out_lock);
}

static const char* text_or_missing(const char* text) {
    return text ? text : "(a message this installation lacks)";
}

/* --output-log: every message of the run is also appended to this file, as it comes. */
static FILE* g_output_log;

static void output_log(const char* prefix, const char* text) {
    if (g_output_log) fprintf(g_output_log, "%s%s\n", prefix, text_or_missing(text));
}

static int progress_percent(const char* text);

/* A message of the library, on standard error and in the output log in the same order: a run of
 * the synchronization client reports from several of its threads. */
static void say_logged(const char* prefix, const char* text) {
    pthread_mutex_lock(&g_out_lock);
    say("%s%s\n", prefix, text_or_missing(text));
    output_log(prefix, text);
    pthread_mutex_unlock(&g_out_lock);
}

static short on_message(const char* text) {
    /* A tool that says its last progress as a message: progress all the same. */
    if (g_quiet && text && progress_percent(text) >= 0) return 0;
    say_logged("", text);
    return 0;
}

static short on_error(const char* text) {
    say_logged("error: ", text);
    return 0;
}

static short on_warning(const char* text) {
    say_logged("warning: ", text);
    return 0;
}

/* The command's answer (what information shows, the names a file records), gathered while the tool
 * runs and put on standard output once the command has succeeded. */
static FILE* g_answer;
static char* g_answer_text;
static size_t g_answer_length;

static short on_answer(const char* text) {
    if (!g_answer) return on_message(text);
    fprintf(g_answer, "%s\n", text ? text : "");
    return 0;
}

static int begin_answer(void) {
    g_answer = open_memstream(&g_answer_text, &g_answer_length);
    if (!g_answer) say("kxfront: out of memory\n");
    return g_answer != NULL;
}

static void end_answer(int succeeded) {
    if (g_answer) fclose(g_answer);
    g_answer = NULL;
    if (succeeded && g_answer_text) {
        fputs(g_answer_text, stdout);
        fflush(stdout);
    }
    free(g_answer_text);
    g_answer_text = NULL;
}

static short on_quiet(const char* text) {
    (void)text;
    return 0;
}

static double seconds_since(const struct timespec* then) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - then->tv_sec) + (double)(now.tv_nsec - then->tv_nsec) / 1e9;
}

/* The percent a progress text gives: "... (P percent)" or "P% ..."; -1 for any other text. */
static int progress_percent(const char* text) {
    const char* p = strstr(text, " percent)");
    int percent = -1;
    if (p) {
        const char* open = p;
        while (open > text && open[-1] != '(') --open;
        if (open == text || sscanf(open, "%d", &percent) != 1) percent = -1;
    } else {
        int end = 0;
        if (sscanf(text, "%d%%%n", &percent, &end) != 1 || end == 0) percent = -1;
    }
    return percent >= 0 && percent <= 100 ? percent : -1;
}

/* "N of M UNIT": the count done and the unit's word, for the rate. */
static int progress_count(const char* text, double* done, char* unit, size_t unit_size) {
    const char* p;
    for (p = strstr(text, " of "); p; p = strstr(p + 1, " of ")) {
        const char* start = p;
        unsigned long n, m;
        char word[24];
        while (start > text && start[-1] >= '0' && start[-1] <= '9') --start;
        if (start == p || sscanf(start, "%lu of %lu %23[a-z]", &n, &m, word) != 3) continue;
        *done = (double)n;
        snprintf(unit, unit_size, "%s", word);
        return 1;
    }
    return 0;
}

/* Progress and the server's messages during a run; a null text ends the run's progress. A text
 * with a percent rewrites the progress line on a terminal (with the rate), is a plain line at each
 * tenth otherwise, and is left out with --quiet; other texts are plain messages. */
static short show_status(const char* text);

static short on_status(const char* text) {
    short answer;
    pthread_mutex_lock(&g_out_lock);
    answer = show_status(text);
    pthread_mutex_unlock(&g_out_lock);
    return answer;
}

static short show_status(const char* text) {
    int percent;
    double done = 0, elapsed;
    char unit[24], rate[64];
    if (!text) {
        if (g_bar_shown) fputs("\n", stderr);
        g_bar_shown = 0;
        g_last_percent = -1;
        return 0;
    }
    /* An empty text asks whether to go on: the stop of Ctrl-C or TERM. */
    if (!*text) return g_stop != 0;
    percent = progress_percent(text);
    if (percent < 0) {
        say_logged("", text);
        return 0;
    }
    snprintf(g_progress, sizeof g_progress, "%s", text);
    if (g_quiet) return 0;
    if (g_last_percent < 0 && !g_bar_shown) {
        clock_gettime(CLOCK_MONOTONIC, &g_progress_start);
        g_progress_first = progress_count(text, &done, unit, sizeof unit) ? done : 0;
    }
    elapsed = seconds_since(&g_progress_start);
    rate[0] = 0;
    /* A rate over a few milliseconds says little, but the last line of a short run still has one. */
    if (progress_count(text, &done, unit, sizeof unit) && (elapsed > 0.05 || (percent >= 100 && elapsed > 0)))
        snprintf(rate, sizeof rate, ", %.0f %s/s", (done - g_progress_first) / elapsed, unit);
    else if (elapsed > 0.05)
        snprintf(rate, sizeof rate, ", %.1f s", elapsed);
    if (g_tty) {
        /* A few redraws a second are enough to see it move; the last one always shows. */
        if (g_bar_shown && percent < 100 && seconds_since(&g_last_draw) < 0.2) return 0;
        fprintf(stderr, "\r%3d%% %s%s\033[K", percent, text, rate);
        clock_gettime(CLOCK_MONOTONIC, &g_last_draw);
        g_bar_shown = 1;
        g_last_percent = percent;
    } else if (g_last_percent < 0 || percent / 10 != g_last_percent / 10) {
        g_last_percent = percent;
        fprintf(stderr, "%s%s\n", text, rate);
    }
    return 0;
}

static char g_step_text[200]; /* the step running, for the line that ends a stopped run */

static void step(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(g_step_text, sizeof g_step_text, format, args);
    va_end(args);
    say("== %s\n", g_step_text);
}

/* ---- Stopping: Ctrl-C and TERM ------------------------------------------------------------------ */

static void on_stop(int sig) {
    int saved = errno;
    if (g_stop) {
        /* The second: at once, as the signal would have ended the program. */
        signal(sig, SIG_DFL);
        raise(sig);
    }
    g_stop = sig;
    if (g_cancel) *g_cancel = 1;
    if (g_wake[1] >= 0 && write(g_wake[1], "", 1) < 0) {
        /* nothing more can be done in a handler */
    }
    errno = saved;
}

/* From here on Ctrl-C and TERM ask the command to stop; interrupted calls go on (the library's
 * own reads are not cut short), and a tool is told through its cancel. */
static void catch_stops(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
}

/* Which signal stopped the run, for the line that says so. */
static const char* stop_name(void) {
    return g_stop == SIGTERM ? "TERM" : "Ctrl-C";
}

/* ---- Questions and secrets -------------------------------------------------------------------- */

static int g_yes; /* --yes: every question of the library is answered yes */
static volatile sig_atomic_t g_prompt_interrupted;

static void on_prompt_interrupt(int sig) {
    g_prompt_interrupted = 1;
    g_stop = sig;
}

/* Reads one line from the terminal, without echo when asked; null without a terminal or after
 * Ctrl-C (g_prompt_interrupted set), the terminal's echo given back either way. */
static char* read_terminal_line(const char* prompt, int echo) {
    FILE* tty = fopen("/dev/tty", "r+e");
    struct termios saved, quiet;
    struct sigaction action, saved_action, saved_term;
    /* Room for any usual secret up front: a buffer grown by getline would leave copies behind. */
    size_t size = 1024;
    char* line = malloc(size);
    ssize_t n;
    int restore = 0;
    if (!tty) {
        free(line);
        return NULL;
    }
    setvbuf(tty, NULL, _IONBF, 0); /* no copy in a stream buffer freed unwiped */
    clear_bar();
    fputs(prompt, stderr);
    /* Without SA_RESTART, Ctrl-C ends the read so that the echo is switched back on. */
    memset(&action, 0, sizeof action);
    action.sa_handler = on_prompt_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &saved_action);
    sigaction(SIGTERM, &action, &saved_term);
    if (!echo && tcgetattr(fileno(tty), &saved) == 0) {
        quiet = saved;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        restore = tcsetattr(fileno(tty), TCSAFLUSH, &quiet) == 0;
    }
    n = g_prompt_interrupted ? -1 : getline(&line, &size, tty);
    if (restore) {
        tcsetattr(fileno(tty), TCSAFLUSH, &saved);
        fputs("\n", stderr);
    }
    sigaction(SIGINT, &saved_action, NULL);
    sigaction(SIGTERM, &saved_term, NULL);
    fclose(tty);
    if (n < 0 || g_prompt_interrupted) {
        if (line) explicit_bzero(line, size);
        free(line);
        return NULL;
    }
    if (n > 0 && line[n - 1] == '\n') line[--n] = 0;
    return line;
}

static short on_confirm(const char* text) {
    char* answer;
    short yes;
    say("%s\n", text_or_missing(text));
    if (g_yes) return 1;
    answer = read_terminal_line("[y/N] ", 1);
    if (!answer) {
        if (g_prompt_interrupted)
            say("(stopped by %s: taken as no)\n", stop_name());
        else
            say("(no terminal to answer on: taken as no; --yes answers yes)\n");
        return 0;
    }
    yes = (short)(answer[0] == 'y' || answer[0] == 'Y');
    free(answer);
    return yes;
}

static void wipe_free(char* secret) {
    if (!secret) return;
    explicit_bzero(secret, strlen(secret));
    free(secret);
}

/* The first line of a file, without its line end. */
static char* read_secret_file(const char* path) {
    FILE* file = fopen(path, "re");
    /* Room for any usual secret up front: a buffer grown by getline would leave copies behind. */
    size_t size = 1024;
    char* line;
    ssize_t n;
    if (!file) {
        say("kxfront: %s: %s\n", path, strerror(errno));
        return NULL;
    }
    setvbuf(file, NULL, _IONBF, 0); /* no copy in a stream buffer freed unwiped */
    line = malloc(size);
    n = getline(&line, &size, file);
    fclose(file);
    if (n < 0) {
        free(line);
        say("kxfront: %s: the file is empty\n", path);
        return NULL;
    }
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    return line;
}

/* Where a secret comes from: a file, an environment variable, else the terminal. */
typedef struct a_secret_source {
    const char* file;
    const char* env;
} a_secret_source;

/* The secret from its source, or from the terminal (twice when it sets a new secret). Null with
 * the reason said when there is none. */
static char* get_secret(const a_secret_source* source, const char* what, int is_new) {
    char prompt[96];
    char* first;
    char* again;
    if (source->file) return read_secret_file(source->file);
    if (source->env) {
        const char* value = getenv(source->env);
        if (!value) {
            say("kxfront: the environment variable %s is not set\n", source->env);
            return NULL;
        }
        return strdup(value);
    }
    snprintf(prompt, sizeof prompt, "%s: ", what);
    first = read_terminal_line(prompt, 0);
    if (!first) {
        if (g_prompt_interrupted)
            say("kxfront: stopped by %s at the question for the %s\n", stop_name(), what);
        else
            say("kxfront: no terminal to ask for the %s on: give it with a file or an environment variable "
                "(see --help)\n",
                what);
        return NULL;
    }
    if (!is_new) return first;
    snprintf(prompt, sizeof prompt, "%s again: ", what);
    again = read_terminal_line(prompt, 0);
    if (!again || strcmp(first, again) != 0) {
        say("kxfront: the two entries of the %s differ\n", what);
        wipe_free(first);
        wipe_free(again);
        return NULL;
    }
    wipe_free(again);
    return first;
}

/* ---- Text helpers: no fixed buffers ----------------------------------------------------------- */

/* ASCII case only: the locale the front end set never changes how a word compares. */
static int strncasecmp_ascii(const char* a, const char* b, size_t n) {
    for (; n > 0; --n, ++a, ++b) {
        int x = *a >= 'A' && *a <= 'Z' ? *a + 32 : *a, y = *b >= 'A' && *b <= 'Z' ? *b + 32 : *b;
        if (x != y || !x) return x - y;
    }
    return 0;
}

static int strcasecmp_ascii(const char* a, const char* b) {
    return strncasecmp_ascii(a, b, (size_t)-1);
}

static char* concat(const char* a, const char* b, const char* c) {
    size_t la = strlen(a), lb = strlen(b), lc = strlen(c);
    char* out = malloc(la + lb + lc + 1);
    if (!out) return NULL;
    memcpy(out, a, la);
    memcpy(out + la, b, lb);
    memcpy(out + la + lb, c, lc + 1);
    return out;
}

/* The connect-string layer's rules: a value holding a separator, a blank, a quote or a bracket is
 * written in apostrophes, with each apostrophe doubled; it then reads back as itself. */
static int needs_quotes(const char* value) {
    return value[strcspn(value, "'\";,= \f\n\r\t\v(){}")] != 0;
}

static size_t quoted_length(const char* value) {
    size_t n = strlen(value);
    const char* p;
    if (!needs_quotes(value)) return n;
    for (p = value; *p; ++p)
        if (*p == '\'') ++n;
    return n + 2;
}

/* Appends ";key=value" (without the separator at the start); out has room (see connect_length). */
static char* append_item(char* out, const char* key, const char* value) {
    const char* p;
    if (*out) strcat(out, ";");
    out += strlen(out);
    out += sprintf(out, "%s=", key);
    if (!needs_quotes(value)) {
        strcpy(out, value);
        return out + strlen(out);
    }
    *out++ = '\'';
    for (p = value; *p; ++p) {
        if (*p == '\'') *out++ = '\'';
        *out++ = *p;
    }
    *out++ = '\'';
    *out = 0;
    return out;
}

/* The terminal's character set (the locale's), told to the server as the client's so that names
 * come back in it; null for plain ASCII (the C locale), where the server's own set is kept. */
static const char* g_charset;

/* The locale's character set; a locale this system lacks is read from its name ("de_DE.UTF-8"). */
static const char* terminal_charset(void) {
    static char named[64];
    static const char* const variables[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    const char* codeset = NULL;
    size_t i;
    if (setlocale(LC_CTYPE, "")) {
        codeset = nl_langinfo(CODESET);
        return codeset && *codeset && strcmp(codeset, "ANSI_X3.4-1968") != 0 ? codeset : NULL;
    }
    for (i = 0; i < sizeof variables / sizeof variables[0] && !codeset; ++i) {
        const char* value = getenv(variables[i]);
        if (value && *value) codeset = value;
    }
    codeset = codeset ? strchr(codeset, '.') : NULL;
    if (!codeset || !codeset[1]) return NULL;
    snprintf(named, sizeof named, "%.*s", (int)strcspn(codeset + 1, "@"), codeset + 1);
    return named;
}

/* UID, PWD, DBF, with a key DBKEY, and the client's CharSet: each value quoted as the
 * connect-string layer reads it. */
static char* build_connect(const char* user, const char* password, const char* file, const char* key) {
    size_t size = 64 + quoted_length(user) + quoted_length(password) + quoted_length(file) +
                  (key ? quoted_length(key) : 0) + (g_charset ? quoted_length(g_charset) : 0);
    char* out = calloc(1, size);
    if (!out) return NULL;
    append_item(out, "UID", user);
    append_item(out, "PWD", password);
    append_item(out, "DBF", file);
    if (key) append_item(out, "DBKEY", key);
    if (g_charset) append_item(out, "CharSet", g_charset);
    return out;
}

/* ---- The library -------------------------------------------------------------------------------- */

static void* g_library;

/* ISO C has no conversion from object to function pointers: copy the bits. */
static int entry(const char* name, void* out, size_t size) {
    void* symbol = dlsym(g_library, name);
    if (!symbol) {
        say("kxfront: %s\n", dlerror());
        return 0;
    }
    memcpy(out, &symbol, size);
    return 1;
}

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
    SQL_CORRUPT = -1306
};

static void wipe_free(char* secret);

/* The command's connect string and key, kept (and wiped at the end) to tell why a failed command
 * failed. */
static char* g_connect;
static char* g_key;
/* The synchronization server refused the user or password (the run's detail). */
static int g_login_refused;

static void keep_connect(char* connect) {
    if (g_connect != connect) wipe_free(g_connect);
    g_connect = connect;
}

static void keep_key(char* key) {
    if (g_key != key) wipe_free(g_key);
    g_key = key;
}

/* Why the database cannot be connected to, as an exit status; EXIT_OK when it can. */
static int diagnose_connect(const char* connect) {
    a_start_fn start;
    a_stop_fn stop;
    a_start_db_parms parms;
    struct a_sqlca ca;
    int result;
    if (!ENTRY("StartDatabaseWithCA", start) || !ENTRY("StopDatabase", stop)) return EXIT_FAILED;
    memset(&parms, 0, sizeof parms);
    memset(&ca, 0, sizeof ca);
    parms.version = DB_TOOLS_VERSION_NUMBER;
    result = start(&parms, &ca, connect, on_quiet);
    stop(&parms);
    if (result == 0) return EXIT_OK;
    switch (ca.sqlcode) {
        case SQL_INVALID_LOGON:
        case SQL_BAD_KEY:
            return EXIT_LOGIN;
        case SQL_NO_DBF:
        case SQL_NOT_FOUND:
            return EXIT_NOT_DATABASE;
        case SQL_CORRUPT:
            return EXIT_DAMAGED;
        default:
            return EXIT_FAILED;
    }
}

/* A file that is there (or may be) but cannot be opened: its header says nothing, the reason is
 * the system's. Only a file that is not there is missing. */
static int unreadable(const char* file) {
    int fd = open(file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    return errno != ENOENT;
}

/* What the header of a file says of a failure, read offline with the command's key: the file is
 * missing or no database or log of this system (EXIT_NOT_DATABASE), it is encrypted and the key
 * is missing or wrong (EXIT_LOGIN); EXIT_OK when the header says nothing against it. */
static int diagnose_file(const char* file, const char* key) {
    int (*offsets)(const char*, a_db_offset_info*, a_message_callback);
    int (*names)(a_log_file_info_parms*);
    a_db_offset_info info;
    a_log_file_info_parms parms;
    char log[8], mirror[8];
    int result;
    if (!file || !ENTRY("GetDBOffsetInfo", offsets) || !ENTRY("DBLogFileInfo", names)) return EXIT_OK;
    if (!offsets(file, &info, on_quiet)) return unreadable(file) ? EXIT_FAILED : EXIT_NOT_DATABASE;
    memset(&parms, 0, sizeof parms);
    parms.version = DB_TOOLS_VERSION_NUMBER;
    parms.errorrtn = on_quiet;
    parms.dbname = file;
    parms.encryption_key = key;
    /* Buffers too small for a name are enough: only the result is wanted. */
    parms.logname = log;
    parms.logname_size = sizeof log;
    parms.mirrorname = mirror;
    parms.mirrorname_size = sizeof mirror;
    result = names(&parms);
    return result == 4 ? EXIT_LOGIN : result == 3 ? EXIT_NOT_DATABASE : EXIT_OK;
}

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

static int file_key(const an_args* a, char** key);

static const an_option* find_in(const an_option* o, const char* name, size_t length);
static void print_options(const an_option* o);

static const char* opt(const an_args* a, const char* name) {
    int i;
    const char* found = NULL;
    for (i = 0; i < a->options; ++i)
        if (strcmp(a->names[i], name) == 0) found = a->values[i] ? a->values[i] : "";
    return found;
}

/* A tool's result and the exit status it means. A status below 0 says how the failure is looked
 * into: LOOK_CONNECT by connecting to the database again (its SQLCODE), LOOK_FILE by the header of
 * the file the command names (read by the library), LOOK_LOGIN by the detail of the run (the
 * synchronization server refused the user or password). A table ends with a row of status 0. */
typedef struct a_result {
    int result, status;
} a_result;

enum { LOOK_CONNECT = -1, LOOK_FILE = -2, LOOK_LOGIN = -3 };

typedef struct a_command {
    const char* name;
    const char* synopsis;
    const char* description;
    const an_option* options;
    int connects; /* takes the database's FILE or --connect, with connect_options */
    int min_positional, max_positional;
    int (*run)(const an_args*);
    int raw_arguments;                      /* every argument is the tool's own, handed on as given */
    const a_result* results;                /* the tool's results that mean more than a failure */
    int otherwise;                          /* the status of any other failed result */
    const char* (*file_of)(const an_args*); /* LOOK_FILE: the file looked at (null: the first) */
} a_command;

static int usage(const char* format, ...) {
    va_list args;
    clear_bar();
    fputs("kxfront: ", stderr);
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputs(" (kxfront --help)\n", stderr);
    return own(EXIT_USAGE);
}

/* At most one source of a secret: --KIND-file, --KIND-env and, where the command asks for it,
 * --ask-KIND. 0, or the usage error. */
static int one_source(const an_args* a, const char* cmd, const char* kind, int can_ask) {
    char file[64], env[64], ask[64];
    snprintf(file, sizeof file, "%s-file", kind);
    snprintf(env, sizeof env, "%s-env", kind);
    snprintf(ask, sizeof ask, "ask-%s", kind);
    if ((opt(a, file) != NULL) + (opt(a, env) != NULL) + (can_ask && opt(a, ask) != NULL) <= 1) return 0;
    if (can_ask) return usage("%s: one of --%s, --%s and --%s", cmd, file, env, ask);
    return usage("%s: one of --%s and --%s", cmd, file, env);
}

/* A whole decimal number in [low, high]. */
static int parse_number(const char* text, long low, long high, long* out) {
    char* end;
    long value;
    if (!text || !*text) return 0;
    errno = 0;
    value = strtol(text, &end, 10);
    if (errno || *end || value < low || value > high) return 0;
    *out = value;
    return 1;
}

/* ---- Naming a database -------------------------------------------------------------------------- */

/* Options of every command that connects to a database. */
static const an_option connect_options[] = {
    {"connect", "STRING",
     "a connect string naming the database, instead of FILE (a password in it shows in the process list)"},
    {"user", "NAME", "the user to connect as (DBA)"},
    {"password-file", "PATH", "the password: the first line of this file"},
    {"password-env", "NAME", "the password: the value of this environment variable"},
    {"key-file", "PATH", "the database's encryption key: the first line of this file"},
    {"key-env", "NAME", "the encryption key: the value of this environment variable"},
    {"ask-key", NULL, "ask for the encryption key on the terminal"},
    {NULL, NULL, NULL}};

#define CONNECT_HELP                                                                                    \
    "The database is a FILE (its user and password from the options; without a password option it is "  \
    "asked for on the terminal) or a whole --connect string, such as \"UID=DBA;PWD=...;DBF=demo.db\". " \
    "Names are quoted into the connect string as the library reads them."

static int key_given(const an_args* a) {
    return opt(a, "key-file") || opt(a, "key-env") || opt(a, "ask-key");
}

static a_secret_source key_source(const an_args* a) {
    a_secret_source s;
    s.file = opt(a, "key-file");
    s.env = opt(a, "key-env");
    return s;
}

/* Checks how the database is named: a FILE before the command's own `fixed` arguments, or a
 * connect string that carries the user, password and key itself. 0 or a usage error. */
static int check_database_naming(const an_args* a, int fixed) {
    const char* cmd = a->command;
    int by_file = a->positionals > fixed;
    if (a->positionals > fixed + 1) return usage("%s: too many arguments", cmd);
    if (!opt(a, "connect") && a->positionals == 0)
        return usage("%s: which database? give a FILE or --connect", cmd);
    if (a->positionals < fixed + !opt(a, "connect")) return usage("%s: too few arguments", cmd);
    if (opt(a, "connect") && by_file) return usage("%s: give a FILE or --connect, not both", cmd);
    if (one_source(a, cmd, "password", 0) || one_source(a, cmd, "key", 1)) return EXIT_USAGE;
    if (opt(a, "connect") &&
        (opt(a, "user") || opt(a, "password-file") || opt(a, "password-env") || key_given(a)))
        return usage("%s: with --connect, the user, password and key belong in the connect string", cmd);
    return 0;
}

/* The connect string of the database named, and its encryption key when key_out is given (wiped
 * and freed by the caller); null with the reason said. */
static char* connect_string_and_key(const an_args* a, char** key_out) {
    a_secret_source pw;
    char *password, *key = NULL, *text;
    if (key_out) *key_out = NULL;
    if (opt(a, "connect")) return strdup(opt(a, "connect"));
    pw.file = opt(a, "password-file");
    pw.env = opt(a, "password-env");
    password = get_secret(&pw, "Password", 0);
    if (!password) return NULL;
    if (key_given(a)) {
        a_secret_source ks = key_source(a);
        key = get_secret(&ks, "Encryption key", 0);
        if (!key) {
            wipe_free(password);
            return NULL;
        }
    }
    text = build_connect(opt(a, "user") ? opt(a, "user") : "DBA", password, a->positional[0], key);
    wipe_free(password);
    if (text && key_out)
        *key_out = key;
    else
        wipe_free(key);
    if (!text) say("kxfront: out of memory\n");
    return text;
}

static char* connect_string(const an_args* a) {
    return connect_string_and_key(a, NULL);
}

/* Every tool's record starts zeroed, at this header's version, reporting through our callbacks. */
#define START_RECORD(parms)                        \
    do {                                           \
        memset(&(parms), 0, sizeof(parms));        \
        (parms).version = DB_TOOLS_VERSION_NUMBER; \
        (parms).errorrtn = on_error;               \
        (parms).msgrtn = on_message;               \
    } while (0)

/* ---- Commands ------------------------------------------------------------------------------------- */

typedef int (*a_create_fn)(a_create_parms*);
typedef int (*a_created_version_fn)(a_created_version_parms*);
typedef int (*a_validate_fn)(a_validate_parms*);
typedef int (*an_erase_fn)(an_erase_parms*);
typedef int (*an_info_fn)(a_db_info*);
typedef int (*a_backup_fn)(a_backup_parms*);
typedef int (*an_upgrade_fn)(an_upgrade_parms*);
typedef int (*a_collate_fn)(a_collate_parms*);
typedef int (*a_translate_fn)(a_translate_log_parms*);
typedef int (*an_agent_fn)(a_quillan_sql*);

/* The log's default name: the database file's own name with ".log" for its extension. */
static char* default_log_name(const char* file) {
    const char* base = strrchr(file, '/');
    const char* dot;
    char* name;
    size_t n;
    base = base ? base + 1 : file;
    dot = strrchr(base, '.');
    n = dot && dot != base ? (size_t)(dot - base) : strlen(base);
    name = malloc(n + 5);
    if (!name) return NULL;
    memcpy(name, base, n);
    memcpy(name + n, ".log", 5);
    return name;
}

static const an_option create_options[] = {
    {"log", "NAME", "the transaction log's name (default: the file's name with .log)"},
    {"no-log", NULL, "create the database without a transaction log"},
    {"page-size", "BYTES", "page size: 2048, 4096, 8192, 16384 or 32768 (4096)"},
    {"collation", "LABEL", "the database's collation"},
    {"user", "NAME", "the administrator's user name (DBA)"},
    {"password-file", "PATH", "the administrator's password: the first line of this file"},
    {"password-env", "NAME", "the administrator's password: the value of this environment variable"},
    {"encrypt", NULL, "encrypt the database (the key from --key-file, --key-env, or asked)"},
    {"key-file", "PATH", "the encryption key: the first line of this file"},
    {"key-env", "NAME", "the encryption key: the value of this environment variable"},
    {"no-checksum", NULL, "no page checksums"},
    {NULL, NULL, NULL}};

typedef struct a_create_choice {
    const char* file;
    const char* log; /* null: none */
    char* own_log;   /* the default name, made here */
    long page_size;
    const char* user;
    int encrypt;
    a_secret_source password, key;
} a_create_choice;

/* Everything create needs, checked before anything is made. 0 or a usage error. */
static int check_create(const an_args* a, const char* file, a_create_choice* c) {
    memset(c, 0, sizeof *c);
    c->file = file;
    c->page_size = 4096;
    if (opt(a, "page-size") && (!parse_number(opt(a, "page-size"), 2048, 32768, &c->page_size) ||
                                (c->page_size & (c->page_size - 1)) != 0))
        return usage("%s: --page-size: 2048, 4096, 8192, 16384 or 32768, not \"%s\"", a->command,
                     opt(a, "page-size"));
    if (opt(a, "log") && opt(a, "no-log")) return usage("%s: --log or --no-log, not both", a->command);
    if (one_source(a, a->command, "password", 0) || one_source(a, a->command, "key", 0)) return EXIT_USAGE;
    c->encrypt = opt(a, "encrypt") != NULL;
    if (!c->encrypt && (opt(a, "key-file") || opt(a, "key-env")))
        return usage("%s: a key without --encrypt", a->command);
    if (!*file) return usage("%s: an empty file name", a->command);
    if (opt(a, "no-log")) {
        c->log = NULL;
    } else if (opt(a, "log")) {
        if (!*opt(a, "log")) return usage("%s: an empty --log name", a->command);
        c->log = opt(a, "log");
    } else {
        c->own_log = default_log_name(file);
        c->log = c->own_log;
    }
    c->user = opt(a, "user") ? opt(a, "user") : "DBA";
    if (!*c->user) return usage("%s: an empty --user", a->command);
    c->password.file = opt(a, "password-file");
    c->password.env = opt(a, "password-env");
    c->key.file = opt(a, "key-file");
    c->key.env = opt(a, "key-env");
    return 0;
}

/* Creates the database; the password (and key) are read here and wiped before returning. */
static int do_create(const an_args* a, const a_create_choice* c, char** password_out) {
    a_create_fn create;
    a_create_kx_parms kx;
    a_create_parms parms;
    char *password, *key = NULL;
    int result;
    if (!ENTRY("DBCreate", create)) return own(EXIT_FRONT);
    password = get_secret(&c->password, "Password of the new database's administrator", 1);
    if (!password) return own(EXIT_FRONT);
    if (c->encrypt) {
        key = get_secret(&c->key, "Encryption key of the new database", 1);
        if (!key) {
            wipe_free(password);
            return own(EXIT_FRONT);
        }
    }
    memset(&kx, 0, sizeof kx);
    START_RECORD(parms);
    parms.dbname = c->file;
    parms.logname = c->log;
    parms.kx = &kx;
    parms.page_size = (unsigned short)c->page_size;
    parms.collation = opt(a, "collation");
    parms.dba_user = c->user;
    parms.dba_password = password;
    parms.flags = opt(a, "no-checksum") ? 0 : CREATE_FLAG_CHECKSUM;
    if (key) {
        parms.flags |= CREATE_FLAG_ENCRYPTED;
        parms.encryption_key = key;
    }
    parms.min_password_length = CREATE_MIN_PASSWORD_NOT_GIVEN;
    step("create %s", c->file);
    result = create(&parms);
    wipe_free(key);
    if (password_out && result == 0)
        *password_out = password;
    else
        wipe_free(password);
    return result;
}

static int run_create(const an_args* a) {
    a_create_choice c;
    int result = check_create(a, a->positional[0], &c);
    if (result == 0) result = do_create(a, &c, NULL);
    free(c.own_log);
    return result;
}

static int run_created_version(const an_args* a) {
    a_created_version_fn created;
    a_created_version_parms parms;
    int result;
    if (!ENTRY("DBCreatedVersion", created)) return own(EXIT_FRONT);
    memset(&parms, 0, sizeof parms);
    parms.version = DB_TOOLS_VERSION_NUMBER;
    parms.errorrtn = on_error;
    parms.dbname = a->positional[0];
    step("created version of %s", a->positional[0]);
    result = created(&parms);
    /* The answer only once it is one: a file no store could be attached to has no release. */
    if (result == 0) printf("%u\n", (unsigned)parms.created_version);
    fflush(stdout);
    return result;
}

static const an_option info_options[] = {{"page-usage", NULL, "also the page usage of every table"},
                                         {NULL, NULL, NULL}};

static int info_with(const an_args* a, const char* connect) {
    an_info_fn info, dump, release;
    a_db_info parms;
    enum { NAME_SIZE = 4096 };
    char* names;
    int result;
    if (!ENTRY("DBInfo", info) || !ENTRY("DBInfoDump", dump) || !ENTRY("DBInfoFree", release))
        return own(EXIT_FRONT);
    names = calloc(7, NAME_SIZE);
    if (!names) return own(EXIT_FRONT);
    START_RECORD(parms);
    parms.statusrtn = on_status;
    parms.connectparms = connect;
    parms.dbbufptr = names;
    parms.logbufptr = names + NAME_SIZE;
    parms.mirrorbufptr = names + 2 * NAME_SIZE;
    parms.collationnamebufptr = names + 3 * NAME_SIZE;
    parms.charsetnamebufptr = names + 4 * NAME_SIZE;
    parms.ncharcollationnamebufptr = names + 5 * NAME_SIZE;
    parms.ncharcharsetnamebufptr = names + 6 * NAME_SIZE;
    parms.dbnamelen = parms.lognamelen = parms.mirrornamelen = parms.collationnamelen = NAME_SIZE;
    parms.charsetnamelen = parms.ncharcollationnamelen = parms.ncharcharsetnamelen = NAME_SIZE;
    if (a && opt(a, "page-usage")) parms.flags |= DBINFO_FLAG_PAGE_USAGE;
    step("information");
    result = info(&parms);
    if (result == 0) {
        /* What the database says of itself is the command's answer (the main job shows it as it goes). */
        if (a) parms.msgrtn = on_answer;
        dump(&parms);
    }
    release(&parms);
    free(names);
    return result;
}

static int run_info(const an_args* a) {
    char* connect = connect_string(a);
    int result;
    if (!connect || !begin_answer()) {
        wipe_free(connect);
        return own(EXIT_FRONT);
    }
    result = info_with(a, connect);
    keep_connect(connect);
    return result;
}

static const an_option validate_options[] = {
    {"type", "KIND", "complete (the database, then every table), database, normal, express or checksum"},
    {"table", "NAME", "validate this table only (repeatable)"},
    {NULL, NULL, NULL}};

static const struct {
    const char* name;
    unsigned char type;
} validate_types[] = {{"complete", VALIDATE_COMPLETE},
                      {"database", VALIDATE_DATABASE},
                      {"normal", VALIDATE_NORMAL},
                      {"express", VALIDATE_EXPRESS},
                      {"checksum", VALIDATE_CHECKSUM}};

static int validate_type(const char* name, unsigned char* out) {
    size_t i;
    for (i = 0; i < sizeof validate_types / sizeof validate_types[0]; ++i)
        if (strcmp(name, validate_types[i].name) == 0) {
            *out = validate_types[i].type;
            return 1;
        }
    return 0;
}

static void free_names(p_name list) {
    while (list) {
        p_name next = list->next;
        free(list);
        list = next;
    }
}

/* The values of a repeatable option as a name list, in order; *failed set when out of memory. */
static p_name name_list(const an_args* a, const char* option, int* failed) {
    p_name list = NULL, *tail = &list;
    int i;
    *failed = 0;
    for (i = 0; a && i < a->options; ++i) {
        size_t n;
        p_name node;
        if (strcmp(a->names[i], option) != 0) continue;
        n = strlen(a->values[i]);
        node = malloc(sizeof(a_name) + n);
        if (!node) {
            say("kxfront: out of memory\n");
            free_names(list);
            *failed = 1;
            return NULL;
        }
        node->next = NULL;
        memcpy(node->name, a->values[i], n + 1);
        *tail = node;
        tail = &node->next;
    }
    return list;
}

static int validate_with(const an_args* a, const char* connect, unsigned char type) {
    a_validate_fn validate;
    a_validate_parms parms;
    p_name tables;
    int failed, result;
    if (!ENTRY("DBValidate", validate)) return own(EXIT_FRONT);
    tables = name_list(a, "table", &failed);
    if (failed) return own(EXIT_FRONT);
    START_RECORD(parms);
    parms.statusrtn = on_status;
    parms.connectparms = connect;
    parms.tables = tables;
    parms.type = type;
    parms.flags = VALIDATE_FLAG_POLL_STATUS;
    step("validate");
    result = validate(&parms);
    free_names(tables);
    return result;
}

static int run_validate(const an_args* a) {
    unsigned char type = VALIDATE_COMPLETE;
    char* connect;
    int result;
    if (opt(a, "type") && !validate_type(opt(a, "type"), &type))
        return usage("validate: --type: complete, database, normal, express or checksum, not \"%s\"",
                     opt(a, "type"));
    connect = connect_string(a);
    if (!connect) return own(EXIT_FRONT);
    result = validate_with(a, connect, type);
    keep_connect(connect);
    return result;
}

static const an_option backup_options[] = {
    {"mode", "MODE",
     "client (the pages copied here), server (the server writes the copy; a relative DIRECTORY is taken from "
     "the current folder, as in every mode) or live"},
    {"live-log", "NAME", "live mode: the name of the log's copy in DIRECTORY (required there)"},
    {"only", "WHAT", "database or log: copy one of them only"},
    {"block-pages", "N", "client mode: pages per read (128)"},
    {"checkpoint-log", "HOW", "server mode: copy, nocopy, recover or auto"},
    {"truncate-log", NULL, "truncate the log after it is copied"},
    {"rename-log", NULL, "rename the log after it is copied and start a new one"},
    {"yes", NULL, "replace existing copies and make DIRECTORY without asking"},
    {NULL, NULL, NULL}};

static const char* const checkpoint_names[] = {"copy", "nocopy", "recover", "auto"};

typedef struct a_backup_choice {
    unsigned char flags, chkpt;
    const char* live_log;
    long block_pages;
} a_backup_choice;

static int check_backup(const an_args* a, a_backup_choice* c) {
    const char* mode = opt(a, "mode") ? opt(a, "mode") : "client";
    const char* only = opt(a, "only");
    memset(c, 0, sizeof *c);
    c->chkpt = BACKUP_CHKPT_LOG_DEFAULT;
    c->flags = BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG;
    if (strcmp(mode, "server") == 0) {
        c->flags |= BACKUP_FLAG_SERVER_SIDE;
    } else if (strcmp(mode, "live") == 0) {
        c->live_log = opt(a, "live-log");
        if (!c->live_log || !*c->live_log) return usage("backup: --mode=live needs --live-log=NAME");
    } else if (strcmp(mode, "client") != 0) {
        return usage("backup: --mode: client, server or live, not \"%s\"", mode);
    }
    if (opt(a, "live-log") && !c->live_log) return usage("backup: --live-log belongs to --mode=live");
    if (only) {
        if (strcmp(only, "database") == 0)
            c->flags &= (unsigned char)~BACKUP_FLAG_LOG;
        else if (strcmp(only, "log") == 0)
            c->flags &= (unsigned char)~BACKUP_FLAG_DATABASE;
        else
            return usage("backup: --only: database or log, not \"%s\"", only);
    }
    if (opt(a, "block-pages") && !parse_number(opt(a, "block-pages"), 1, 1 << 20, &c->block_pages))
        return usage("backup: --block-pages: a whole number from 1, not \"%s\"", opt(a, "block-pages"));
    if (opt(a, "checkpoint-log")) {
        size_t i;
        for (i = 0; i < 4 && strcmp(opt(a, "checkpoint-log"), checkpoint_names[i]) != 0; ++i) {
        }
        if (i == 4) return usage("backup: --checkpoint-log: copy, nocopy, recover or auto");
        if (!(c->flags & BACKUP_FLAG_SERVER_SIDE))
            return usage("backup: --checkpoint-log belongs to --mode=server");
        c->chkpt = (unsigned char)i;
    }
    if (opt(a, "truncate-log") && opt(a, "rename-log"))
        return usage("backup: --truncate-log or --rename-log, not both");
    if (opt(a, "truncate-log")) c->flags |= BACKUP_FLAG_TRUNCATE_LOG;
    if (opt(a, "rename-log")) c->flags |= BACKUP_FLAG_RENAME_LOG;
    if (opt(a, "yes")) c->flags |= BACKUP_FLAG_NO_CONFIRM;
    return 0;
}

static int backup_with(const char* connect, const char* directory, const a_backup_choice* c) {
    a_backup_fn backup;
    a_backup_parms parms;
    int result, made = 0;
    if (!ENTRY("DBBackup", backup)) return own(EXIT_FRONT);
    /* The folder named for the copies is made as it would be when asked for (the owner's alone);
     * a failed run takes it away again when it left nothing there. */
    if (!(c->flags & BACKUP_FLAG_SERVER_SIDE) || c->live_log) {
        if (mkdir(directory, 0700) == 0) {
            made = 1;
            say("The folder %s was made.\n", directory);
        } else if (errno != EEXIST) {
            say("kxfront: %s: %s\n", directory, strerror(errno));
            return own(EXIT_FAILED);
        }
    }
    START_RECORD(parms);
    parms.confirmrtn = on_confirm;
    parms.statusrtn = on_status;
    parms.output_dir = directory;
    parms.connectparms = connect;
    parms.hotlog_filename = c->live_log;
    parms.page_blocksize = (int)c->block_pages;
    parms.chkpt_log_type = c->chkpt;
    parms.flags = c->flags;
    if (c->flags & BACKUP_FLAG_SERVER_SIDE) parms.flags2 = BACKUP_FLAG2_PROGRESS_MESSAGES;
    if (c->live_log)
        step("live backup into %s: it follows the log until you stop it with Ctrl-C", directory);
    else
        step("backup into %s (Ctrl-C stops it)", directory);
    g_cancel = &parms.backup_interrupted;
    g_stop_ends = c->live_log != NULL;
    if (g_stop) parms.backup_interrupted = 1;
    result = backup(&parms);
    g_cancel = NULL;
    on_status(NULL);
    if (result != 0 && made && rmdir(directory) == 0) say("The folder %s was taken away again.\n", directory);
    if (result == 0 && c->live_log && g_stop)
        /* A live backup ends only so: its copy holds the log up to the stop. */
        say("The live backup was stopped by %s; the copy in %s is complete up to the stop.\n", stop_name(),
            directory);
    return result;
}

/* DIRECTORY as the user typed it, from the current folder: the server takes a relative folder
 * from the database's own folder (it may run on another machine), which is not what was typed
 * here. Null (said) without memory or a current folder. */
static char* absolute_directory(const char* directory) {
    char* here;
    char* out;
    if (directory[0] == '/') return strdup(directory);
    here = getcwd(NULL, 0);
    if (!here) {
        say("kxfront: the current folder cannot be found: %s\n", strerror(errno));
        return NULL;
    }
    out = malloc(strlen(here) + strlen(directory) + 2);
    if (out) sprintf(out, "%s/%s", here, directory);
    free(here);
    if (!out) say("kxfront: out of memory\n");
    return out;
}

static int run_backup(const an_args* a) {
    a_backup_choice c;
    char* connect;
    char* directory;
    int result = check_backup(a, &c);
    if (result) return result;
    /* The directory is the last argument, after the database's FILE when there is one. */
    if (!*a->positional[a->positionals - 1]) return usage("backup: an empty DIRECTORY");
    if (c.flags & BACKUP_FLAG_NO_CONFIRM) g_yes = 1;
    directory = absolute_directory(a->positional[a->positionals - 1]);
    if (!directory) return EXIT_FRONT;
    connect = connect_string(a);
    if (!connect) {
        free(directory);
        return own(EXIT_FRONT);
    }
    result = backup_with(connect, directory, &c);
    keep_connect(connect);
    free(directory);
    return result;
}

static const an_option erase_options[] = {
    {"key-file", "PATH", "the encryption key: the first line of this file"},
    {"key-env", "NAME", "the encryption key: the value of this environment variable"},
    {"ask-key", NULL, "ask for the encryption key on the terminal"},
    {"yes", NULL, "erase without asking"},
    {NULL, NULL, NULL}};

static int erase_file(const char* file, const char* key, int ask) {
    an_erase_fn erase;
    an_erase_parms parms;
    if (!ENTRY("DBErase", erase)) return own(EXIT_FRONT);
    START_RECORD(parms);
    parms.confirmrtn = on_confirm;
    parms.dbname = file;
    parms.encryption_key = key;
    parms.flags = ask ? 0 : ERASE_FLAG_NO_CONFIRM;
    step("erase %s", file);
    return erase(&parms);
}

static int run_erase(const an_args* a) {
    char* key = NULL;
    int result;
    if (one_source(a, "erase", "key", 1)) return EXIT_USAGE;
    if (!*a->positional[0]) return usage("erase: an empty file name");
    if (key_given(a)) {
        a_secret_source ks = key_source(a);
        key = get_secret(&ks, "Encryption key", 0);
        if (!key) return own(EXIT_FRONT);
    }
    g_yes = opt(a, "yes") != NULL;
    if (!g_yes) {
        /* Each file is asked for: without a terminal nothing could be, and nothing would be erased. */
        FILE* tty = fopen("/dev/tty", "re");
        if (!tty) {
            wipe_free(key);
            return usage("erase: no terminal to ask on: --yes erases without asking");
        }
        fclose(tty);
    }
    result = erase_file(a->positional[0], key, !g_yes);
    keep_key(key);
    return result;
}

static int run_upgrade(const an_args* a) {
    an_upgrade_fn upgrade;
    an_upgrade_parms parms;
    char* connect;
    int result;
    if (!ENTRY("DBUpgrade", upgrade)) return own(EXIT_FRONT);
    connect = connect_string(a);
    if (!connect) return own(EXIT_FRONT);
    START_RECORD(parms);
    parms.statusrtn = on_status;
    parms.connectparms = connect;
    step("upgrade");
    result = upgrade(&parms);
    keep_connect(connect);
    return result;
}

static const an_option collation_options[] = {
    {"empty-positions", NULL, "also write sort positions that no byte has"},
    {"hex-high", NULL, "write bytes from 0x80 up in hexadecimal"},
    {"yes", NULL, "replace OUTPUT without asking"},
    {NULL, NULL, NULL}};

static int run_collation(const an_args* a) {
    a_collate_fn collate;
    a_collate_parms parms;
    char* connect;
    int result;
    if (!*a->positional[a->positionals - 1]) return usage("collation: an empty OUTPUT name");
    if (!ENTRY("DBCollate", collate)) return own(EXIT_FRONT);
    connect = connect_string(a);
    if (!connect) return own(EXIT_FRONT);
    g_yes = opt(a, "yes") != NULL;
    START_RECORD(parms);
    parms.connectparms = connect;
    parms.output_file = a->positional[a->positionals - 1];
    parms.confirmrtn = on_confirm;
    if (opt(a, "empty-positions")) parms.flags |= COLLATE_FLAG_EMPTY_POSITIONS;
    if (opt(a, "hex-high")) parms.flags |= COLLATE_FLAG_HEX_HIGH;
    if (g_yes) parms.flags |= COLLATE_FLAG_NO_CONFIRM;
    step("collation into %s", parms.output_file);
    result = collate(&parms);
    keep_connect(connect);
    return result;
}

static const an_option translate_options[] = {
    {"log-dir", "DIRECTORY", "translate every log in DIRECTORY (then OUTPUT is the only argument)"},
    {"range", "START,STOP", "translate only the operations between these log offsets"},
    {"sources", "LIST", "only the work of these sources: all, local, QN(ids), VZ(ids), CV"},
    {"tables", "LIST", "only these owner-qualified tables, separated by commas"},
    {"discard-rollbacks", NULL, "leave out work that was rolled back"},
    {"no-comments", NULL, "no comment lines, only statements"},
    {"single-stream", NULL, "all connections in one stream, in log order"},
    {"mark-triggers", NULL, "comment lines where triggers begin and end"},
    {"comment-triggers", NULL, "statements run by triggers as comments"},
    {"reverse", NULL, "the script that undoes the log, last transaction first"},
    {"inline", NULL, "long values inline instead of through SQL variables"},
    {"keep", NULL, "keep the partial script when the translation fails"},
    {"yes", NULL, "replace OUTPUT without asking"},
    {"key-file", "PATH", "the encryption key of the database whose log it is: the first line of this file"},
    {"key-env", "NAME", "that encryption key: the value of this environment variable"},
    {"ask-key", NULL, "ask for that encryption key on the terminal"},
    {NULL, NULL, NULL}};

static int run_translate(const an_args* a) {
    a_translate_fn translate;
    a_translate_log_parms parms;
    const char* dir = opt(a, "log-dir");
    char *key = NULL, *connect = NULL;
    int expected = dir ? 1 : 2, result;
    if (a->positionals != expected)
        return usage(dir ? "translate: with --log-dir, only OUTPUT" : "translate: LOG and OUTPUT are needed");
    if (!*a->positional[a->positionals - 1]) return usage("translate: an empty OUTPUT name");
    if (one_source(a, "translate", "key", 1)) return EXIT_USAGE;
    if (!ENTRY("DBTranslateLog", translate)) return own(EXIT_FRONT);
    /* The log of an encrypted database opens with its key, given as the connection's. */
    if (!file_key(a, &key)) return own(EXIT_FRONT);
    if (key) {
        connect = calloc(1, quoted_length(key) + 8);
        if (!connect) {
            wipe_free(key);
            return own(EXIT_FRONT);
        }
        append_item(connect, "DBKEY", key);
        keep_key(key);
    }
    g_yes = opt(a, "yes") != NULL;
    START_RECORD(parms);
    parms.confirmrtn = on_confirm;
    parms.statusrtn = on_status;
    parms.logrtn = on_message;
    parms.connectparms = connect;
    parms.logname = dir ? NULL : (char*)a->positional[0];
    parms.logdir = (char*)dir;
    parms.sqlname = (char*)a->positional[a->positionals - 1];
    parms.range = (char*)opt(a, "range");
    parms.tables = (char*)opt(a, "tables");
    if (opt(a, "sources")) {
        parms.sources = (char*)opt(a, "sources");
        parms.options[2] |= TRANSLATE_OPT3_SOURCE_SELECTION;
    }
    if (g_yes) parms.options[0] |= TRANSLATE_OPT1_OVERWRITE;
    if (opt(a, "discard-rollbacks")) parms.options[0] |= TRANSLATE_OPT1_DISCARD_ROLLBACKS;
    if (opt(a, "inline")) parms.options[0] |= TRANSLATE_OPT1_LARGE_VALUES_INLINE;
    if (opt(a, "mark-triggers")) parms.options[0] |= TRANSLATE_OPT1_MARK_TRIGGERS;
    if (opt(a, "comment-triggers")) parms.options[0] |= TRANSLATE_OPT1_COMMENT_TRIGGERS;
    if (opt(a, "keep")) parms.options[0] |= TRANSLATE_OPT1_KEEP_ON_FAILURE;
    if (opt(a, "no-comments")) parms.options[1] |= TRANSLATE_OPT2_NO_COMMENTS;
    if (opt(a, "single-stream")) parms.options[2] |= TRANSLATE_OPT3_SINGLE_STREAM;
    if (opt(a, "reverse")) parms.options[2] |= TRANSLATE_OPT3_REVERSE;
    parms.options[3] |= TRANSLATE_OPT4_POLL_STATUS;
    step("translation of %s into %s", dir ? dir : parms.logname, parms.sqlname);
    result = translate(&parms);
    on_status(NULL);
    wipe_free(connect);
    return result;
}

static const an_option demo_options[] = {
    {"password-file", "PATH", "the demo database's password: the first line of this file"},
    {"password-env", "NAME", "the password: the value of this environment variable"},
    {NULL, NULL, NULL}};

/* The library's main job: create, read, validate, back up, erase the copy. */
static int run_demo(const an_args* a) {
    const char* directory = a->positional[0];
    const char* name = a->positionals > 1 ? a->positional[1] : "demo.db";
    a_create_choice c;
    a_created_version_fn created;
    a_created_version_parms version;
    a_backup_choice b;
    char *file = NULL, *copy_dir = NULL, *copy = NULL, *password = NULL, *connect = NULL;
    int result;
    if (!*directory || !*name) return usage("demo: an empty DIRECTORY or NAME");
    if (strchr(name, '/')) return usage("demo: NAME is a file name in DIRECTORY, without a \"/\"");
    file = concat(directory, "/", name);
    copy_dir = concat(directory, "/", "backup");
    copy = copy_dir ? concat(copy_dir, "/", name) : NULL;
    result = file && copy ? check_create(a, file, &c) : EXIT_FRONT;
    if (result == 0) result = ENTRY("DBCreatedVersion", created) ? do_create(a, &c, &password) : EXIT_FRONT;
    if (result == 0) {
        memset(&version, 0, sizeof version);
        version.version = DB_TOOLS_VERSION_NUMBER;
        version.errorrtn = on_error;
        version.dbname = file;
        step("created version");
        result = created(&version);
        if (result == 0) say("Created by release %u\n", (unsigned)version.created_version);
    }
    if (result == 0) {
        connect = build_connect(c.user, password, file, NULL);
        result = connect ? info_with(NULL, connect) : EXIT_FRONT;
    }
    if (result == 0) result = validate_with(NULL, connect, VALIDATE_COMPLETE);
    if (result == 0) {
        memset(&b, 0, sizeof b);
        b.chkpt = BACKUP_CHKPT_LOG_DEFAULT;
        b.flags = BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG | BACKUP_FLAG_NO_CONFIRM;
        result = backup_with(connect, copy_dir, &b);
    }
    if (result == 0) result = erase_file(copy, NULL, 0);
    wipe_free(connect);
    wipe_free(password);
    free(c.own_log);
    free(file);
    free(copy_dir);
    free(copy);
    return result;
}

/* The agent's wait: a stop (Ctrl-C, TERM) answers 0 at the next call. */
static short agent_wait(int milliseconds) {
    struct timespec t;
    t.tv_sec = milliseconds / 1000;
    t.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    if (!g_stop) nanosleep(&t, NULL);
    return g_stop ? 0 : 1;
}

static const an_option agent_options[] = {
    {"once", NULL, "one receive and one send pass, then end (else it runs until Ctrl-C)"},
    {"every", "SECONDS",
     "between passes when the remote users send always and the library ends each pass itself (60)"},
    {"send-only", NULL, "only send the database's changes to its remote users"},
    {"receive-only", NULL, "only receive and apply the messages of its remote users"},
    {"log-dir", "DIRECTORY", "older transaction logs the send side may have to read"},
    {"delete", NULL, "delete received messages once applied"},
    {"verbose", NULL, "show the operations sent and applied"},
    {"output-log", "FILE", "the agent's output log, sent to the consolidated database when asked"},
    {"oob-file", "FILE", "where the output logs of remote sites are written"},
    {NULL, NULL, NULL}};

/* Waits the seconds between two passes; 0 when a stop came first. */
static int agent_pause(long seconds) {
    long i;
    for (i = 0; i < seconds * 10 && !g_stop; ++i) agent_wait(100);
    return !g_stop;
}

/* The agent's output log: the run's messages appended as they come (the agent sends it to the
 * consolidated database when asked). 0 with the reason said when it cannot be opened. */
static int open_output_log(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    g_output_log = fd >= 0 ? fdopen(fd, "a") : NULL;
    if (!g_output_log) {
        say("kxfront: %s: %s\n", path, strerror(errno));
        if (fd >= 0) close(fd);
        return 0;
    }
    setvbuf(g_output_log, NULL, _IOLBF, 0);
    return 1;
}

static void close_output_log(void) {
    if (g_output_log && fclose(g_output_log) != 0) say("kxfront: the output log: %s\n", strerror(errno));
    g_output_log = NULL;
}

static int run_agent(const an_args* a) {
    an_agent_fn agent;
    a_quillan_sql parms;
    char* connect;
    long every = 60;
    int result, pass = 0;
    if (opt(a, "send-only") && opt(a, "receive-only"))
        return usage("agent: --send-only or --receive-only, not both");
    if (opt(a, "every") && !parse_number(opt(a, "every"), 1, 86400, &every))
        return usage("agent: --every: a whole number of seconds from 1 to 86400, not \"%s\"",
                     opt(a, "every"));
    if (opt(a, "every") && opt(a, "once")) return usage("agent: --every or --once, not both");
    if (!ENTRY("DBQuillanSQL", agent)) return own(EXIT_FRONT);
    if (opt(a, "output-log") && !open_output_log(opt(a, "output-log"))) return own(EXIT_FAILED);
    connect = connect_string(a);
    if (!connect) {
        close_output_log();
        return own(EXIT_FRONT);
    }
    keep_connect(connect);
    g_stop_ends = !opt(a, "once");
    step(opt(a, "once") ? "replication agent, one pass" : "replication agent (Ctrl-C stops it)");
    for (;;) {
        START_RECORD(parms);
        parms.connectparms = connect;
        parms.waitrtn = agent_wait;
        parms.logrtn = on_message;
        parms.warningrtn = on_warning;
        parms.log_directory = opt(a, "log-dir");
        parms.flags = QUILLAN_FLAG_APPLY;
        if (opt(a, "once")) parms.flags |= QUILLAN_FLAG_ONCE;
        if (opt(a, "send-only")) parms.flags |= QUILLAN_FLAG_SEND;
        if (opt(a, "receive-only")) parms.flags |= QUILLAN_FLAG_RECEIVE;
        if (opt(a, "delete")) parms.flags |= QUILLAN_FLAG_DELETE_MESSAGES;
        if (opt(a, "verbose")) parms.flags |= QUILLAN_FLAG_VERBOSE;
        parms.output_log_file = opt(a, "output-log");
        parms.oob_file = opt(a, "oob-file");
        parms.memory_limit = 16u << 20;
        result = agent(&parms);
        ++pass;
        /* The library runs one pass by itself when a remote user sends always (no SEND EVERY or
         * SEND AT): the passes are then repeated here, until Ctrl-C. */
        if (result != 0 || opt(a, "once") || g_stop || !(parms.flags & QUILLAN_FLAG_ONCE)) break;
        if (pass == 1)
            say("A remote user of this database sends always, so each pass ends by itself: the next one "
                "starts %ld s after it (--every).\n",
                every);
        if (!agent_pause(every)) break;
    }
    close_output_log();
    if (g_stop && opt(a, "once")) {
        say("The pass was stopped by %s before its end.\n", stop_name());
        return own(EXIT_INTERRUPTED);
    }
    /* Without --once the agent runs until it is stopped: that is its end. */
    if (g_stop && result == 0) say("The agent was stopped by %s.\n", stop_name());
    return result;
}

/* The synchronization's progress: the phase the client is in (its progress texts and events),
 * its percent, and how long it has waited in the phase. A silent server is seen as a wait that
 * grows: a line that rewrites itself on a terminal, a plain line every ten seconds otherwise. */
static char g_phase[160];
static unsigned g_phase_percent;
static struct timespec g_phase_start, g_phase_shown;
static int g_phase_lines; /* without a terminal: the waiting lines said for this phase */

static void sync_phase(const char* text) {
    snprintf(g_phase, sizeof g_phase, "%s", text);
    g_phase_percent = 0;
    g_phase_lines = 0;
    clock_gettime(CLOCK_MONOTONIC, &g_phase_start);
    g_phase_shown = g_phase_start;
}

static void sync_show_wait_locked(void);

static void sync_show_wait(void) {
    pthread_mutex_lock(&g_out_lock);
    sync_show_wait_locked();
    pthread_mutex_unlock(&g_out_lock);
}

static void sync_show_wait_locked(void) {
    double waited = seconds_since(&g_phase_start);
    char line[256];
    if (g_quiet || !g_phase[0] || waited < 2) return;
    if (g_tty) {
        if (seconds_since(&g_phase_shown) < 0.5) return;
        snprintf(line, sizeof line, "%u%% %s (%.0f s)", g_phase_percent, g_phase, waited);
        fprintf(stderr, "\r%s\033[K", line);
        g_bar_shown = 1;
        clock_gettime(CLOCK_MONOTONIC, &g_phase_shown);
        snprintf(g_progress, sizeof g_progress, "%s", line);
    } else if (waited >= 5 && 1 + (int)((waited - 5) / 10) > g_phase_lines) {
        /* After 5 s, then every 10 s. */
        g_phase_lines = 1 + (int)((waited - 5) / 10);
        say("%s: still waiting after %.0f s\n", g_phase, waited);
        snprintf(g_progress, sizeof g_progress, "%s (%.0f s)", g_phase, waited);
    }
}

static short on_sync_text(const char* text) {
    if (!text || !*text) return 1;
    pthread_mutex_lock(&g_out_lock);
    sync_phase(text);
    if (!g_quiet && !g_tty) say("%s\n", text);
    snprintf(g_progress, sizeof g_progress, "%s", text);
    pthread_mutex_unlock(&g_out_lock);
    return 1;
}

static short on_progress_numbers(unsigned int percent, unsigned int maximum) {
    (void)maximum;
    pthread_mutex_lock(&g_out_lock);
    if (percent <= 100) g_phase_percent = percent;
    pthread_mutex_unlock(&g_out_lock);
    return 1;
}

/* Phases the client's events mark, in our words (the codes are the client's). */
static short on_sync_event(unsigned int code, void* data, unsigned int length) {
    static const struct {
        unsigned code;
        const char* phase;
    } phases[] = {{102, "scanning the transaction log for the upload"},
                  {104, "connecting to the synchronization server"},
                  {108, "waiting for the server's download"}};
    size_t i;
    (void)data;
    (void)length;
    for (i = 0; i < sizeof phases / sizeof phases[0]; ++i)
        if (phases[i].code == code) on_sync_text(phases[i].phase);
    return 1;
}

/* Polled by the client about every tenth of a second: 0 stops the run. */
static unsigned short sync_queue(unsigned int milliseconds) {
    struct timespec t;
    t.tv_sec = milliseconds / 1000;
    t.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    if (!g_stop) nanosleep(&t, NULL);
    sync_show_wait();
    return g_stop ? 0 : 1;
}

typedef int (*a_sync_fn)(a_sync_db*);
typedef int (*a_sync_init_fn)(a_sync_db*);
typedef int (*a_sync_parse_fn)(a_sync_db*, char**, unsigned int*, DbsyncParseCmdlineInfo*);
typedef void (*a_sync_free_fn)(a_sync_db*);

/* The command's own arguments as given, for the client's echo of its command line. */
static char** g_command_argv;

/* Reports through our callbacks; Ctrl-C and TERM stop it through its message-queue routine. */
static int sync_run(a_sync_fn sync, a_sync_db* record, char** argv) {
    int result;
    record->version = DB_TOOLS_VERSION_NUMBER;
    record->errorrtn = on_error;
    record->msgrtn = on_message;
    record->warningrtn = on_warning;
    record->logrtn = on_message;
    record->progress_msg_rtn = on_sync_text;
    record->progress_index_rtn = on_progress_numbers;
    record->eventrtn = on_sync_event;
    record->msgqueuertn = sync_queue;
    record->argv = argv;
    step("synchronization client (Ctrl-C stops it)");
    sync_phase("");
    result = sync(record);
    on_status(NULL);
    /* The server refused the user or its password: the run's detail says so. */
    g_login_refused = record->result_detail == 25206;
    return result;
}

/* Whether a connect string (or a list of options) names one of the keys, ignoring case; values in
 * quotes, parentheses or braces may hold ";" as the connect-string layer reads them. */
static int names_key(const char* text, const char* const* keys, int suffix) {
    const char* p = text;
    while (*p) {
        const char* start = p;
        const char* eq = NULL;
        char quote = 0;
        int depth = 0;
        for (; *p && (quote || depth || *p != ';'); ++p) {
            if (quote) {
                if (*p == quote) quote = 0;
            } else if (*p == '\'' || *p == '"') {
                quote = *p;
            } else if (*p == '(' || *p == '{') {
                ++depth;
            } else if ((*p == ')' || *p == '}') && depth) {
                --depth;
            } else if (*p == '=' && !eq) {
                eq = p;
            }
        }
        if (eq) {
            const char* a = start;
            const char* b = eq;
            size_t k;
            while (a < b && (*a == ' ' || *a == '\t')) ++a;
            while (b > a && (b[-1] == ' ' || b[-1] == '\t')) --b;
            for (k = 0; keys[k]; ++k) {
                size_t n = strlen(keys[k]), have = (size_t)(b - a);
                const char* from = suffix && have > n ? b - n : a;
                size_t i;
                if (suffix ? have < n : have != n) continue;
                for (i = 0; i < n && (from[i] | 0x20) == (keys[k][i] | 0x20); ++i) {
                }
                if (i == n) return 1;
            }
        }
        if (*p) ++p;
    }
    return 0;
}

/* The front end's own secret options, which may stand before the client's switches. */
static const an_option sync_secret_options[] = {
    {"password-file", "PATH", "the database's password: the first line of this file"},
    {"password-env", "NAME", "the database's password: the value of this environment variable"},
    {"key-file", "PATH", "the database's encryption key: the first line of this file"},
    {"key-env", "NAME", "the encryption key: the value of this environment variable"},
    {"ask-key", NULL, "ask for the encryption key on the terminal"},
    {"server-password-file", "PATH", "the synchronization user's password at the server: this file"},
    {"server-password-env", "NAME", "that password: the value of this environment variable"},
    {"ask-server-password", NULL, "ask for that password on the terminal"},
    {"new-server-password-file", "PATH", "change that password at the server to the first line of this file"},
    {"new-server-password-env", "NAME", "change it to the value of this environment variable"},
    {"ask-new-server-password", NULL, "ask for the new password on the terminal (twice)"},
    {NULL, NULL, NULL}};

/* The front end's secret options in front of the client's switches, taken into a: the index of the
 * first switch, or -1 after a usage error. */
static int sync_secrets_first(const an_args* raw, an_args* a) {
    int i = 0;
    memset(a, 0, sizeof *a);
    a->command = raw->command;
    for (; i < raw->positionals && strncmp(raw->positional[i], "--", 2) == 0; ++i) {
        const char* arg = raw->positional[i] + 2;
        const char* eq = strchr(arg, '=');
        size_t length = eq ? (size_t)(eq - arg) : strlen(arg);
        const an_option* o = find_in(sync_secret_options, arg, length);
        if (!o)
            return usage("sync: \"%s\" before the client's switches: only the secrets' options go there",
                         raw->positional[i]),
                   -1;
        a->names[a->options] = o->name;
        if (o->value && !eq) {
            if (i + 1 == raw->positionals)
                return usage("sync: --%s needs a value (%s)", o->name, o->value), -1;
            a->values[a->options] = raw->positional[++i];
        } else if (o->value) {
            a->values[a->options] = eq + 1;
        } else if (eq) {
            return usage("sync: --%s takes no value", o->name), -1;
        }
        ++a->options;
    }
    return i;
}

/* Secrets never come from the command line: the client's switches that carry one are refused, as
 * are a password or key inside -c and a password inside -e, and the verbosity that would show them. */
static int check_sync_switches(const an_args* raw) {
    /* Every secret keyword of a connect string, in each of its spellings. */
    static const char* const connect_secrets[] = {
        "PWD",    "Password",    "ENP",   "EncodedPassword", "EncryptedPassword",
        "NEWPWD", "NewPassword", "DBKEY", "DatabaseKey",     "SecurityToken",
        NULL};
    static const char* const option_secrets[] = {"password", NULL};
    an_args a;
    int i = sync_secrets_first(raw, &a), n;
    if (i < 0) return EXIT_USAGE;
    if (one_source(&a, "sync", "password", 0) || one_source(&a, "sync", "key", 1) ||
        one_source(&a, "sync", "server-password", 1))
        return EXIT_USAGE;
    if ((opt(&a, "new-server-password-file") != NULL) + (opt(&a, "new-server-password-env") != NULL) +
            (opt(&a, "ask-new-server-password") != NULL) >
        1)
        return usage(
            "sync: one of --new-server-password-file, --new-server-password-env and "
            "--ask-new-server-password");
    for (n = i; n < raw->positionals; ++n) {
        const char* arg = raw->positional[n];
        const char* value = n + 1 < raw->positionals ? raw->positional[n + 1] : "";
        if (arg[0] != '-') continue;
        if (strcasecmp_ascii(arg, "-mp") == 0 || strcasecmp_ascii(arg, "-mn") == 0)
            return usage(
                "sync: %s would put a password where every user sees it (the process list): give it "
                "with --%sserver-password-file, --%sserver-password-env or --ask-%sserver-password "
                "before the switches",
                arg, arg[2] == 'n' || arg[2] == 'N' ? "new-" : "",
                arg[2] == 'n' || arg[2] == 'N' ? "new-" : "", arg[2] == 'n' || arg[2] == 'N' ? "new-" : "");
        if (strcasecmp_ascii(arg, "-ek") == 0)
            return usage(
                "sync: -ek would put the encryption key where every user sees it (the process list): "
                "give it with --key-file, --key-env or --ask-key before the switches");
        if (strcasecmp_ascii(arg, "-c") == 0 && names_key(value, connect_secrets, 0))
            return usage(
                "sync: -c holds a password or key, where every user sees it (the process list): leave it "
                "out (it is asked for) or give it with --password-file, --password-env, --key-file or "
                "--key-env before the switches");
        if (strcasecmp_ascii(arg, "-e") == 0 && names_key(value, option_secrets, 1))
            return usage(
                "sync: -e holds a password, where every user sees it (the process list): keep it in the "
                "database's options instead");
        if (arg[1] == 'v' && (strchr(arg + 2, 'p') || strchr(arg + 2, 'c')))
            return usage(
                "sync: %s would show passwords or connect strings; the client's output never shows them",
                arg);
    }
    return 0;
}

/* The secret of one of the three kinds (the database's, the server's, the new server one) from its
 * file, variable or terminal; *got set when the options name it. 0 with the reason said. */
static int sync_secret(const an_args* a, const char* kind, const char* what, int is_new, char** out) {
    char file[64], env[64], ask[64];
    a_secret_source source;
    *out = NULL;
    snprintf(file, sizeof file, "%s-file", kind);
    snprintf(env, sizeof env, "%s-env", kind);
    snprintf(ask, sizeof ask, "ask-%s", kind);
    source.file = opt(a, file);
    source.env = opt(a, env);
    if (!source.file && !source.env && !opt(a, ask)) return 1;
    *out = get_secret(&source, what, is_new);
    return *out != NULL;
}

/* kxfront sync -l: the client's switches as they work through the front end. */
static void print_sync_switches(void) {
    printf(
        "Usage: kxfront sync [SECRET OPTIONS] -SWITCH [VALUE] ... [LOG DIRECTORY]\n\n"
        "The synchronization client's own switches, handed to it as given:\n"
        "  -c CONNECT        the database's connect string, without a password or key\n"
        "  -n PUBLICATION    synchronize the subscriptions to this publication (repeatable)\n"
        "  -s SUBSCRIPTION   synchronize this subscription (repeatable)\n"
        "  -u USER           the synchronization user the server knows the database by\n"
        "  -e OPTIONS        extended options, \"name=value;...\" (no password among them)\n"
        "  -ds | -uo | -pi   download only | upload only | only see that the server answers\n"
        "  -bc FILE          write the download into FILE; -ba FILE applies such a file; -be TEXT\n"
        "                    keeps a text in the file written\n"
        "  -x [SIZE]         rename the transaction log after the upload (at SIZE)\n"
        "  -v[+deinorsux]    report more (+: most of it; d download, e server, i message ids, n row\n"
        "                    counts, o options, r row values, s hooks, u upload, x protocol)\n"
        "  LOG DIRECTORY     older transaction logs the upload may have to read\n\n"
        "Secrets never come from the command line: -mp, -mn and -ek are refused, and so are a\n"
        "password or key inside -c. They come, before the switches, from:\n");
    print_options(sync_secret_options);
    printf(
        "\nWithout --password-file or --password-env the database's password is asked on the terminal.\n"
        "kxfront sync --help explains the front end's own form, kxfront sync FILE [options].\n");
}

/* The client's own switches, handed to its command-line parser as given; its secrets from the front
 * end's options (or asked), never from the command line. */
static int run_sync_switches(const an_args* raw) {
    a_sync_fn sync;
    a_sync_init_fn init_cmd;
    a_sync_parse_fn parse;
    a_sync_free_fn free_cmd;
    a_sync_db record;
    DbsyncParseCmdlineInfo info;
    an_args a;
    char* argv[MAX_ARGS + 2];
    char *connect = NULL, *given_connect, *password = NULL, *key = NULL;
    unsigned int bad = 0;
    int i, first = sync_secrets_first(raw, &a), result;
    if (first < 0) return own(EXIT_USAGE);
    if (!ENTRY("DBSynchronizeLog", sync) || !ENTRY("DbvzsyncInitCmdObj", init_cmd) ||
        !ENTRY("DbvzsyncParseCmdline", parse) || !ENTRY("DbvzsyncFreeCmdMem", free_cmd))
        return own(EXIT_FRONT);
    /* The library never changes the strings it is given; it points into them. */
    argv[0] = (char*)"sync";
    for (i = first; i < raw->positionals; ++i) argv[i - first + 1] = (char*)raw->positional[i];
    argv[raw->positionals - first + 1] = NULL;
    init_cmd(&record);
    result = parse(&record, argv, &bad, &info);
    if (result == 6) {
        free_cmd(&record);
        print_sync_switches();
        return 0;
    }
    if (result != 1) {
        free_cmd(&record);
        return usage(
            "sync: the argument \"%s\" is not accepted",
            bad > 0 && bad <= (unsigned)(raw->positionals - first) ? raw->positional[first + bad - 1] : "");
    }
    given_connect = record.connect_string;
    result = EXIT_OK;
    /* The database's password (and key) join the connect string, as the other commands build it. */
    if (given_connect) {
        a_secret_source pw;
        pw.file = opt(&a, "password-file");
        pw.env = opt(&a, "password-env");
        password = get_secret(&pw, "Password", 0);
        if (password && (opt(&a, "key-file") || opt(&a, "key-env") || opt(&a, "ask-key") || record.ep_flag)) {
            a_secret_source ks;
            ks.file = opt(&a, "key-file");
            ks.env = opt(&a, "key-env");
            key = get_secret(&ks, "Encryption key", 0);
        }
        if (!password ||
            ((opt(&a, "key-file") || opt(&a, "key-env") || opt(&a, "ask-key") || record.ep_flag) && !key)) {
            result = own(EXIT_FRONT);
        } else {
            size_t size =
                strlen(given_connect) + quoted_length(password) + (key ? quoted_length(key) : 0) + 32;
            connect = calloc(1, size);
            if (connect) {
                strcpy(connect, given_connect);
                append_item(connect, "PWD", password);
                if (key) append_item(connect, "DBKEY", key);
                keep_connect(connect);
                record.connect_string = connect;
            } else {
                say("kxfront: out of memory\n");
                result = own(EXIT_FRONT);
            }
        }
        wipe_free(password);
        wipe_free(key);
    }
    if (result == EXIT_OK &&
        (!sync_secret(&a, "server-password", "Password at the server", 0, &record.password) ||
         !sync_secret(&a, "new-server-password", "New password at the server", 1, &record.new_password)))
        result = own(EXIT_FRONT);
    if (record.new_password) record.new_password_given = 1;
    if (result == EXIT_OK) result = sync_run(sync, &record, argv);
    wipe_free(record.password);
    wipe_free(record.new_password);
    record.password = record.new_password = NULL;
    /* The parser's memory goes with the record as it made it. */
    record.connect_string = given_connect;
    free_cmd(&record);
    return result;
}

static const an_option sync_options[] = {
    {"publication", "NAME", "synchronize the subscriptions to this publication (repeatable)"},
    {"subscription", "NAME", "synchronize this subscription (repeatable)"},
    {"remote-user", "NAME",
     "the synchronization user the server knows the database by (else the database's)"},
    {"server-password-file", "PATH", "that user's password at the server: the first line of this file"},
    {"server-password-env", "NAME", "that user's password at the server: this environment variable"},
    {"ask-server-password", NULL, "ask for that user's password at the server on the terminal"},
    {"new-server-password-file", "PATH", "change that password at the server to the first line of this file"},
    {"new-server-password-env", "NAME", "change that password at the server to this environment variable"},
    {"ask-new-server-password", NULL, "ask for the new password at the server on the terminal (twice)"},
    {"download-only", NULL, "only take the server's changes (the database's own wait for a later run)"},
    {"upload-only", NULL, "only send the database's changes"},
    {"ping", NULL, "only see that the server answers and accepts the user"},
    {"extended-options", "TEXT", "the client's extended options (\"name=value;...\"), over the database's"},
    {"log-dir", "DIRECTORY", "older transaction logs the upload may have to read"},
    {"create-download-file", "FILE", "write the download into FILE for a later run, not into the database"},
    {"apply-download-file", "FILE", "apply a download file an earlier run wrote, without the server"},
    {"download-file-extra", "TEXT", "a text kept in the download file created"},
    {"upload-copy", "FILE", "also write a copy of the upload into FILE"},
    {"verbose", NULL, "report the client's steps"},
    {"verbosity", "WORDS",
     "more: a comma list of BASIC, HIGH, DOWNLOAD, SERVER, ROW_CNT, OPTIONS, ROW_DATA, HOOK, UPLOAD, "
     "PROTOCOL, MSGID"},
    {NULL, NULL, NULL}};

/* The client's verbosity words (a word matches a keyword it begins with, without case); 0 for a
 * word that is none of them. Connect strings and passwords are never shown: no word shows them. */
static int sync_verbosity(a_sync_db* r, const char* words) {
    static const char* const keywords[] = {"BASIC",    "HIGH", "DOWNLOAD", "SERVER",   "ROW_CNT", "OPTIONS",
                                           "ROW_DATA", "HOOK", "UPLOAD",   "PROTOCOL", "MSGID"};
    const char* p = words;
    r->verbose = 1;
    while (*p) {
        size_t length = strcspn(p, ","), k, found = sizeof keywords / sizeof keywords[0];
        for (k = 0; k < sizeof keywords / sizeof keywords[0] && found == sizeof keywords / sizeof keywords[0];
             ++k)
            if (length >= strlen(keywords[k]) && strncasecmp_ascii(p, keywords[k], strlen(keywords[k])) == 0)
                found = k;
        switch (found) {
            case 0:
                break;
            case 1:
                r->verbose_row_cnt = r->verbose_options = r->verbose_row_data = 1;
                r->verbose_hooks = r->verbose_upload = r->verbose_download = 1;
                break;
            case 2:
                r->verbose_download = 1;
                break;
            case 3:
                r->verbose_server = 1;
                break;
            case 4:
                r->verbose_row_cnt = 1;
                break;
            case 5:
                r->verbose_options = 1;
                break;
            case 6:
                r->verbose_row_data = 1;
                break;
            case 7:
                r->verbose_hooks = 1;
                break;
            case 8:
                r->verbose_upload = 1;
                break;
            case 9:
                r->verbose_protocol = 1;
                break;
            case 10:
                r->verbose_msgid = 1;
                break;
            default:
                return 0;
        }
        p += length;
        if (*p == ',') ++p;
    }
    return 1;
}

/* The options' combinations, before the library is loaded. */
static int check_sync(const an_args* a) {
    a_sync_db probe;
    if ((opt(a, "download-only") != NULL) + (opt(a, "upload-only") != NULL) + (opt(a, "ping") != NULL) > 1)
        return usage("sync: one of --download-only, --upload-only and --ping");
    if (one_source(a, "sync", "server-password", 1) || one_source(a, "sync", "new-server-password", 1))
        return EXIT_USAGE;
    memset(&probe, 0, sizeof probe);
    if (opt(a, "verbosity") && !sync_verbosity(&probe, opt(a, "verbosity")))
        return usage("sync: --verbosity: \"%s\" is not a list of the words --help gives",
                     opt(a, "verbosity"));
    return 0;
}

/* Appends an upload definition of a publication or a subscription; 0 without memory. */
static int sync_add_def(a_sync_db* r, const char* publication, const char* subscription) {
    a_sync_upload_def* def = calloc(1, sizeof *def);
    if (!def) return 0;
    def->publication = (char*)publication;
    def->subscription = (char*)subscription;
    if (r->upload_defs_last)
        r->upload_defs_last->next = def;
    else
        r->upload_defs = def;
    r->upload_defs_last = def;
    return 1;
}

/* The record filled from the options: the database's connect string, the secrets asked for, the
 * subscriptions in the order given. The secrets are wiped and every allocation freed after the run. */
static int run_sync(const an_args* a) {
    a_sync_fn sync;
    a_sync_init_fn init_cmd;
    a_sync_db record;
    char* connect;
    int i, result;
    memset(&record, 0, sizeof record);
    if (!ENTRY("DBSynchronizeLog", sync) || !ENTRY("DbvzsyncInitCmdObj", init_cmd)) return own(EXIT_FRONT);
    init_cmd(&record);
    connect = connect_string_and_key(a, &record.encryption_key);
    if (!connect) return own(EXIT_FRONT);
    keep_connect(connect);
    record.connect_string = connect;
    result = EXIT_OK;
    if (!sync_secret(a, "server-password", "Password at the server", 0, &record.password) ||
        !sync_secret(a, "new-server-password", "New password at the server", 1, &record.new_password))
        result = own(EXIT_FRONT);
    if (record.new_password) record.new_password_given = 1;
    for (i = 0; i < a->options && result == EXIT_OK; ++i) {
        const int publication = strcmp(a->names[i], "publication") == 0;
        if ((publication || strcmp(a->names[i], "subscription") == 0) &&
            !sync_add_def(&record, publication ? a->values[i] : NULL, publication ? NULL : a->values[i])) {
            say("kxfront: out of memory\n");
            result = EXIT_FRONT;
        }
    }
    if (result == EXIT_OK) {
        record.user_name = (char*)opt(a, "remote-user");
        record.download_only = opt(a, "download-only") != NULL;
        record.upload_only = opt(a, "upload-only") != NULL;
        record.ping = opt(a, "ping") != NULL;
        record.extended_options = (char*)opt(a, "extended-options");
        record.log_directory = (char*)opt(a, "log-dir");
        record.create_dnld_file = (char*)opt(a, "create-download-file");
        record.apply_dnld_file = (char*)opt(a, "apply-download-file");
        record.dnld_file_extra = (char*)opt(a, "download-file-extra");
        record.upload_output_file = (char*)opt(a, "upload-copy");
        record.upload_output = record.upload_output_file != NULL;
        if (opt(a, "verbose")) record.verbose = 1;
        if (opt(a, "verbosity")) sync_verbosity(&record, opt(a, "verbosity"));
        result = sync_run(sync, &record, g_command_argv);
    }
    while (record.upload_defs) {
        a_sync_upload_def* next = record.upload_defs->next;
        free(record.upload_defs);
        record.upload_defs = next;
    }
    wipe_free(record.password);
    wipe_free(record.new_password);
    wipe_free(record.encryption_key);
    return result;
}

static const an_option no_options[] = {{NULL, NULL, NULL}};

typedef int (*an_unload_fn)(an_unload_db*);

static const an_option unload_options[] = {
    {"schema-only", NULL, "the definitions only: no data files"},
    {"data-only", NULL, "the rows only: no definitions"},
    {"compress", NULL, "compress the data files"},
    {"data-key-file", "PATH", "encrypt the data files with the key in the first line of this file"},
    {"data-key-env", "NAME", "encrypt the data files with the key in this environment variable"},
    {"unordered", NULL, "leave the rows in the order the database keeps them"},
    {"table", "NAME", "unload this table only ([OWNER.]NAME, repeatable)"},
    {"yes", NULL, "replace an existing SCRIPT without asking"},
    {"verbose", NULL, "report each table and its rows (the default; --quiet for neither)"},
    {NULL, NULL, NULL}};

/* Unloads a database into the reload script SCRIPT and data files in DIRECTORY. */
static int run_unload(const an_args* a) {
    an_unload_fn unload;
    an_unload_db parms;
    p_name tables;
    char* connect;
    int failed, result;
    const char* directory = a->positional[a->positionals - 2];
    const char* script = a->positional[a->positionals - 1];
    if (!*directory || !*script) return usage("unload: an empty DIRECTORY or SCRIPT name");
    if (opt(a, "schema-only") && opt(a, "data-only"))
        return usage("unload: --schema-only or --data-only, not both");
    if (one_source(a, "unload", "data-key", 0)) return EXIT_USAGE;
    if (!ENTRY("DBUnload", unload)) return own(EXIT_FRONT);
    tables = name_list(a, "table", &failed);
    if (failed) return own(EXIT_FRONT);
    connect = connect_string(a);
    if (!connect) {
        free_names(tables);
        return own(EXIT_FRONT);
    }
    g_yes = opt(a, "yes") != NULL;
    memset(&parms, 0, sizeof parms);
    parms.version = DB_TOOLS_VERSION_NUMBER;
    parms.error_callback = on_error;
    parms.message_callback = on_message;
    parms.status_callback = on_status;
    parms.confirm_callback = on_confirm;
    parms.connect_string = connect;
    parms.data_directory = directory;
    parms.reload_script_file = script;
    parms.unload_kind = opt(a, "schema-only") ? UNLOAD_KIND_SCHEMA
                        : opt(a, "data-only") ? UNLOAD_KIND_DATA
                                              : 0;
    /* Each table's rows and their progress unless --quiet. */
    parms.verbosity = g_quiet ? 1 : 2;
    parms.compress_data = opt(a, "compress") != NULL;
    parms.unordered = opt(a, "unordered") != NULL;
    parms.replace_script_without_asking = g_yes;
    parms.table_list = tables;
    parms.table_list_given = tables != NULL;
    if (opt(a, "data-key-file") || opt(a, "data-key-env")) {
        a_secret_source ks;
        ks.file = opt(a, "data-key-file");
        ks.env = opt(a, "data-key-env");
        /* The library frees the key at the end (it is given to the record). */
        parms.encryption_key = get_secret(&ks, "Data file key", 0);
        if (!parms.encryption_key) {
            keep_connect(connect);
            free_names(tables);
            return own(EXIT_FRONT);
        }
    }
    step("unload into %s and %s", directory, script);
    g_cancel = &parms.cancel_requested;
    if (g_stop) parms.cancel_requested = 1;
    result = unload(&parms);
    g_cancel = NULL;
    on_status(NULL);
    keep_connect(connect);
    free_names(tables);
    return result;
}

/* ---- The log tools ------------------------------------------------------------------------------ */

static const an_option truncate_options[] = {
    {"mode", "MODE", "client (the log is renamed and restarted here) or server (by the server itself)"},
    {NULL, NULL, NULL}};

static int run_truncate_log(const an_args* a) {
    int (*truncate)(a_truncate_log_parms*);
    a_truncate_log_parms parms;
    char* connect;
    int result;
    const char* mode = opt(a, "mode") ? opt(a, "mode") : "client";
    if (strcmp(mode, "client") != 0 && strcmp(mode, "server") != 0)
        return usage("truncate-log: --mode: client or server, not \"%s\"", mode);
    if (!ENTRY("DBTruncateLog", truncate)) return own(EXIT_FRONT);
    connect = connect_string(a);
    if (!connect) return own(EXIT_FRONT);
    keep_connect(connect);
    START_RECORD(parms);
    parms.connectparms = connect;
    if (strcmp(mode, "server") == 0) parms.flags |= TRUNCATE_LOG_FLAG_SERVER_SIDE;
    step("truncate the transaction log");
    g_cancel = &parms.truncate_interrupted;
    if (g_stop) parms.truncate_interrupted = 1;
    result = truncate(&parms);
    g_cancel = NULL;
    return result;
}

static const an_option file_key_options[] = {
    {"key-file", "PATH", "the database's encryption key: the first line of this file"},
    {"key-env", "NAME", "the encryption key: the value of this environment variable"},
    {"ask-key", NULL, "ask for the encryption key on the terminal"},
    {NULL, NULL, NULL}};

/* The key of an encrypted file, when one is asked for; 0 with the reason said when it cannot be read. */
static int file_key(const an_args* a, char** key) {
    *key = NULL;
    if (!key_given(a)) return 1;
    {
        a_secret_source ks = key_source(a);
        *key = get_secret(&ks, "Encryption key", 0);
    }
    return *key != NULL;
}

static int check_one_key(const an_args* a) {
    if (one_source(a, a->command, "key", 1)) return EXIT_USAGE;
    if (!*a->positional[0]) return usage("%s: an empty file name", a->command);
    return 0;
}

/* The log and mirror names a database file records (read offline), printed once read whole. */
static int run_log_info(const an_args* a) {
    int (*info)(a_log_file_info_parms*);
    a_log_file_info_parms parms;
    a_log_file_extra_info extra;
    unsigned int capabilities[4];
    enum { NAME_SIZE = 4097 };
    char *names, *key;
    int result = check_one_key(a);
    if (result) return result;
    if (!ENTRY("DBLogFileInfo", info)) return own(EXIT_FRONT);
    if (!file_key(a, &key)) return own(EXIT_FRONT);
    names = calloc(2, NAME_SIZE);
    if (!names) {
        wipe_free(key);
        return own(EXIT_FRONT);
    }
    memset(&parms, 0, sizeof parms);
    memset(&extra, 0, sizeof extra);
    parms.version = DB_TOOLS_VERSION_NUMBER;
    parms.errorrtn = on_error;
    parms.dbname = a->positional[0];
    parms.encryption_key = key;
    parms.logname = names;
    parms.logname_size = NAME_SIZE;
    parms.mirrorname = names + NAME_SIZE;
    parms.mirrorname_size = NAME_SIZE;
    extra.marker = LOG_FILE_EXTRA_MARKER;
    extra.version = 2;
    extra.capabilities_size = sizeof capabilities;
    extra.capabilities = capabilities;
    parms.extra = &extra;
    step("log names of %s", a->positional[0]);
    result = info(&parms);
    if (result == 0) {
        printf("log: %s\nmirror: %s\nlog active: %s\npage size: %u\nformat: %u\n",
               names[0] ? names : "(none)", names[NAME_SIZE] ? names + NAME_SIZE : "(none)",
               extra.log_active ? "yes" : "no", extra.page_size, (unsigned)extra.format_level);
        fflush(stdout);
    }
    keep_key(key);
    free(names);
    return result;
}

static const an_option log_name_options[] = {
    {"log", "NAME", "the transaction log's new name"},
    {"no-log", NULL, "the database keeps no transaction log"},
    {"mirror", "NAME", "the mirror log's new name"},
    {"no-mirror", NULL, "the database keeps no mirror log"},
    {"start-offset", "OFFSET", "the offset the new log starts at"},
    {"current-position", "OFFSET", "the database's position in the log"},
    {"timeline", "TEXT", "the log's timeline: a UUID, a blank, a date and time"},
    {"generation", "N", "the log's generation number"},
    {"clear-replication", NULL, "forget how far replication has read the log"},
    {"clear-transfer", NULL, "forget how far log transfer has read the log"},
    {"clear-sync", NULL, "forget how far synchronization has read the log"},
    {"show", NULL, "only show the names and offsets, change nothing"},
    {"key-file", "PATH", "the database's encryption key: the first line of this file"},
    {"key-env", "NAME", "the encryption key: the value of this environment variable"},
    {"ask-key", NULL, "ask for the encryption key on the terminal"},
    {NULL, NULL, NULL}};

/* Changes (or shows) the log names and offsets a database file records, offline. */
static int run_log_name(const an_args* a) {
    int (*change)(a_change_log_parms*);
    a_change_log_parms parms;
    char* key;
    long generation = 0;
    int result = check_one_key(a), changes;
    if (result) return result;
    if (opt(a, "log") && opt(a, "no-log")) return usage("log-name: --log or --no-log, not both");
    if (opt(a, "mirror") && opt(a, "no-mirror")) return usage("log-name: --mirror or --no-mirror, not both");
    if (opt(a, "generation") && !parse_number(opt(a, "generation"), 0, 65534, &generation))
        return usage("log-name: --generation: a whole number from 0 to 65534, not \"%s\"",
                     opt(a, "generation"));
    changes = opt(a, "log") || opt(a, "no-log") || opt(a, "mirror") || opt(a, "no-mirror") ||
              opt(a, "start-offset") || opt(a, "current-position") || opt(a, "timeline") ||
              opt(a, "generation") || opt(a, "clear-replication") || opt(a, "clear-transfer") ||
              opt(a, "clear-sync");
    if (opt(a, "show") && changes) return usage("log-name: --show changes nothing: no other option with it");
    if (!opt(a, "show") && !changes) return usage("log-name: what to change? (or --show)");
    if (!ENTRY("DBChangeLogName", change)) return own(EXIT_FRONT);
    if (!file_key(a, &key)) return own(EXIT_FRONT);
    keep_key(key);
    START_RECORD(parms);
    parms.dbname = a->positional[0];
    parms.encryption_key = key;
    /* What --show shows is the command's answer. */
    if (opt(a, "show")) {
        if (!begin_answer()) return own(EXIT_FRONT);
        parms.msgrtn = on_answer;
        parms.flags |= CHANGE_LOG_SHOW_ONLY;
    }
    if (opt(a, "log") || opt(a, "no-log")) {
        parms.flags |= CHANGE_LOG_LOG;
        parms.logname = opt(a, "log") ? opt(a, "log") : "";
    }
    if (opt(a, "mirror") || opt(a, "no-mirror")) {
        parms.flags |= CHANGE_LOG_MIRROR;
        parms.mirrorname = opt(a, "mirror") ? opt(a, "mirror") : "";
    }
    parms.start_offset = opt(a, "start-offset");
    parms.current_position = opt(a, "current-position");
    parms.timeline = opt(a, "timeline");
    if (opt(a, "generation")) {
        parms.flags |= CHANGE_LOG_GENERATION;
        parms.generation = (unsigned short)generation;
    }
    if (opt(a, "clear-replication")) parms.flags |= CHANGE_LOG_CLEAR_REPLICATION;
    if (opt(a, "clear-transfer")) parms.flags |= CHANGE_LOG_CLEAR_LTM;
    if (opt(a, "clear-sync")) parms.flags |= CHANGE_LOG_CLEAR_SYNC;
    step(opt(a, "show") ? "log names of %s" : "change the log names of %s", a->positional[0]);
    result = change(&parms);
    return result;
}

/* What a file's header says: a database or a transaction log, and its log offsets. */
static int run_file_info(const an_args* a) {
    int (*is_log)(const char*, a_message_callback);
    int (*offsets)(const char*, a_db_offset_info*, a_message_callback);
    a_db_offset_info info;
    const char* file = a->positional[0];
    int log;
    if (!*file) return usage("file-info: an empty file name");
    if (!ENTRY("IsDBLogFile", is_log) || !ENTRY("GetDBOffsetInfo", offsets)) return own(EXIT_FRONT);
    step("header of %s", file);
    memset(&info, 0, sizeof info);
    if (!offsets(file, &info, on_message)) {
        if (unreadable(file)) {
            say("kxfront: \"%s\" cannot be read: %s\n", file, strerror(errno));
            return EXIT_FAILED;
        }
        say("\"%s\" is no database or transaction log of this system.\n", file);
        return EXIT_NOT_DATABASE;
    }
    log = is_log(file, on_quiet) == 3;
    printf("kind: %s\nlog start offset: %llu\n", log ? "transaction log" : "database", info.log_start_offset);
    fflush(stdout);
    return 0;
}

/* ---- Log transfer: the log's committed changes in the transfer language ---------------------- */

static const an_option transfer_options[] = {
    {"log", "FILE", "transfer this log file, read offline (instead of the running database's log)"},
    {"log-dir", "DIRECTORY", "older logs of the running database"},
    {"range", "START,STOP", "only the operations between these log offsets"},
    {"exclude-user", "NAME", "leave out this user's operations (repeatable)"},
    {"owner-qualified", NULL, "tables as owner.name"},
    {"yes", NULL, "replace OUTPUT without asking"},
    {NULL, NULL, NULL}};

typedef struct a_transfer_output {
    FILE* file;
    unsigned long commands;
    int failed;
} a_transfer_output;

/* Each command on its own, followed by a line end; 0 stops the scan when the file cannot take it. */
static int on_transfer_command(void* context, a_dxg_info* info, unsigned long long end) {
    a_transfer_output* out = (a_transfer_output*)context;
    size_t n = info->length > 0 ? info->length - 1 : 0;
    (void)end;
    if (fwrite(info->text, 1, n, out->file) != n || fputc('\n', out->file) == EOF) {
        out->failed = errno ? errno : EIO;
        return 0;
    }
    ++out->commands;
    return 1;
}

/* The scan asks before each operation whether to go on: a stop ends it. */
static unsigned int transfer_cancel(unsigned long long arg) {
    (void)arg;
    return g_stop != 0;
}

/* Where OUTPUT's bytes go: a regular file (the one a link leads to, for a link) is written under a
 * temporary name beside it and renamed into place once complete; a device or pipe is written where it
 * is. The descriptor, or -1 with errno; *target and *temp are the caller's to free either way. */
static int open_output(const char* name, char** target, char** temp) {
    struct stat st;
    *temp = NULL;
    *target = lstat(name, &st) != 0 ? (errno == ENOENT ? strdup(name) : NULL) : realpath(name, NULL);
    if (!*target) return -1;
    if (stat(*target, &st) == 0 && !S_ISREG(st.st_mode)) {
        if (!S_ISDIR(st.st_mode)) return open(*target, O_WRONLY | O_CLOEXEC | O_NOCTTY);
        errno = EISDIR;
        return -1;
    }
    *temp = concat(*target, ".part", "");
    return *temp ? open(*temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600) : -1;
}

/* Written under a temporary name beside OUTPUT, renamed into place once the scan is complete. */
static int run_transfer(const an_args* a) {
    int (*init)(void**, a_dxk_parms*);
    int (*process)(void*, char*, unsigned int);
    void (*fini)(void*);
    a_dxk_parms parms;
    a_transfer_output out;
    void* handle = NULL;
    p_name excluded;
    char *connect = NULL, *temp, *target;
    const char* output = a->positional[a->positionals - 1];
    int result, failed = 0, fd;
    struct stat st;
    if (!*output) return usage("transfer: an empty OUTPUT name");
    if (opt(a, "log") && (opt(a, "connect") || a->positionals > 1))
        return usage("transfer: --log reads a log file offline: no database with it");
    if (!opt(a, "log") && !opt(a, "connect") && a->positionals < 2)
        return usage("transfer: which log? give a FILE, --connect or --log");
    if (!opt(a, "yes") && stat(output, &st) == 0)
        return usage("transfer: \"%s\" exists: --yes replaces it", output);
    if (!ENTRY("DBTDXKInit", init) || !ENTRY("DBTDXKProcessLog", process) || !ENTRY("DBTDXKFini", fini))
        return own(EXIT_FRONT);
    excluded = name_list(a, "exclude-user", &failed);
    if (failed) return own(EXIT_FRONT);
    if (!opt(a, "log")) {
        connect = connect_string(a);
        if (!connect) {
            free_names(excluded);
            return own(EXIT_FRONT);
        }
        keep_connect(connect);
    }
    fd = open_output(output, &target, &temp);
    memset(&out, 0, sizeof out);
    out.file = fd >= 0 ? fdopen(fd, "w") : NULL;
    if (!out.file) {
        say("kxfront: %s: %s\n", temp ? temp : output, strerror(errno));
        if (fd >= 0) close(fd);
        if (temp && fd >= 0) unlink(temp);
        free(temp);
        free(target);
        free_names(excluded);
        return EXIT_FAILED;
    }
    memset(&parms, 0, sizeof parms);
    parms.errorrtn = on_error;
    parms.msgrtn = on_message;
    parms.warningrtn = on_message;
    parms.options = DXK_OPT_VERSION;
    parms.version = DXK_VERSION;
    parms.connectparms = connect ? connect : (char*)"";
    parms.logname = (char*)opt(a, "log");
    parms.logdir = (char*)opt(a, "log-dir");
    parms.range = (char*)opt(a, "range");
    parms.excluded_users = excluded;
    parms.owner_qualified = opt(a, "owner-qualified") ? 1 : 0;
    parms.dxgrtn = on_transfer_command;
    parms.dxg_context = &out;
    parms.cancelrtn = transfer_cancel;
    step("log transfer into %s", output);
    result = init(&handle, &parms);
    if (result == 0) {
        result = process(handle, NULL, 0);
        /* The scan's ends: at the end of the log, or at the end of the range. */
        if (result == -100 || result == 253) result = 0;
        fini(handle);
    }
    if (fflush(out.file) != 0 || (temp && fsync(fileno(out.file)) != 0)) out.failed = errno ? errno : EIO;
    if (fclose(out.file) != 0 && !out.failed) out.failed = errno ? errno : EIO;
    if (out.failed) {
        say("kxfront: %s: %s\n", temp ? temp : output, strerror(out.failed));
        if (result == 0) result = EXIT_FAILED;
    }
    if (result == 0 && temp && rename(temp, target) != 0) {
        say("kxfront: %s: %s\n", output, strerror(errno));
        result = EXIT_FAILED;
    }
    if (result == 0) /* Only what a replication server is sent: the work on tables of a publication. */
        say("%lu command%s written to %s (only the changes of published tables are transferred).\n",
            out.commands, out.commands == 1 ? "" : "s", output);
    else if (temp)
        unlink(temp);
    free(temp);
    free(target);
    free_names(excluded);
    return result;
}

/* ---- Replication messages ----------------------------------------------------------------------- */

static const an_option msg_dump_options[] = {
    {"into", "DIRECTORY", "write the dumps there (default: the current directory)"}, {NULL, NULL, NULL}};

/* Dumps the messages waiting at a file link's address, each into "<n>.dmp"; nothing is deleted. */
static int run_msg_dump(const an_args* a) {
    int (*dump)(a_msg_dump_parms*);
    a_msg_dump_parms parms;
    const char* address = a->positional[0];
    const char* root = getenv("KX_FILE_DIRECTORY");
    char* folder;
    struct stat st;
    int result;
    if (!*address) return usage("msg-dump: an empty ADDRESS");
    if (root && !*root) root = NULL;
    if (!root && address[0] != '/')
        return usage(
            "msg-dump: the address \"%s\" is a relative path: give the link's folder as an absolute "
            "path, or set KX_FILE_DIRECTORY to the folder it lies in",
            address);
    if (!ENTRY("DBMsgDmp", dump)) return own(EXIT_FRONT);
    /* A dump only reads: an address whose folder is not there has had no message, and nothing is
     * made for it. */
    folder = root && address[0] != '/' ? concat(root, "/", address) : strdup(address);
    if (!folder) return own(EXIT_FRONT);
    if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
        say(stat(folder, &st) != 0 ? "kxfront: no message has reached the address %s: %s: %s\n"
                                   : "kxfront: the address %s is no folder of the file link: %s: %s\n",
            address, folder, stat(folder, &st) != 0 ? strerror(errno) : "not a directory");
        free(folder);
        return own(EXIT_FAILED);
    }
    free(folder);
    if (opt(a, "into") && chdir(opt(a, "into")) != 0) {
        say("kxfront: %s: %s\n", opt(a, "into"), strerror(errno));
        return own(EXIT_FAILED);
    }
    memset(&parms, 0, sizeof parms);
    parms.version = 1;
    parms.msgrtn = on_message;
    parms.address = address;
    step("messages waiting at %s, dumped into %s", address, opt(a, "into") ? opt(a, "into") : ".");
    result = dump(&parms);
    return result;
}

/* ---- Collations a database knows ---------------------------------------------------------------- */

static int run_collations(const an_args* a) {
    a_start_fn start;
    int (*setup)(a_start_db_parms*, struct a_sqlca*, a_message_callback);
    int (*read)(a_start_db_parms*, struct a_sqlca*, a_message_callback);
    int (*finish)(a_start_db_parms*, struct a_sqlca*, a_message_callback);
    a_stop_fn stop;
    a_start_db_parms parms;
    struct a_sqlca ca;
    char* connect;
    char* list = NULL;
    size_t length = 0;
    FILE* text;
    int result;
    if (!ENTRY("StartDatabaseWithCA", start) || !ENTRY("SetupReadCollationNamesWithCA", setup) ||
        !ENTRY("ReadCollationNameWithCA", read) || !ENTRY("FiniReadCollationNamesWithCA", finish) ||
        !ENTRY("StopDatabase", stop))
        return own(EXIT_FRONT);
    connect = connect_string(a);
    if (!connect) return own(EXIT_FRONT);
    keep_connect(connect);
    memset(&parms, 0, sizeof parms);
    memset(&ca, 0, sizeof ca);
    parms.version = DB_TOOLS_VERSION_NUMBER;
    step("collations");
    result = start(&parms, &ca, connect, on_error);
    if (result != 0) return result;
    /* Gathered first: standard output holds the list only once it is whole. */
    text = open_memstream(&list, &length);
    if (!text || setup(&parms, &ca, on_error) != 0) {
        if (text) fclose(text);
        free(list);
        stop(&parms);
        say("kxfront: the database has no list of collations\n");
        return EXIT_FAILED;
    }
    while (read(&parms, &ca, on_error) == 0)
        fprintf(text, "%s\t%s\n", parms.collation_label ? parms.collation_label : "",
                parms.collation_name ? parms.collation_name : "");
    result = finish(&parms, &ca, on_error);
    stop(&parms);
    fclose(text);
    if (result == 0) {
        fputs(list, stdout);
        fflush(stdout);
    }
    free(list);
    return result;
}

/* ---- Reload: running a reload script ---------------------------------------------------------- */

static const an_option reload_options[] = {
    {"data-key-file", "PATH",
     "the data files' key (the script's parameter encryption_key): first line of this file"},
    {"data-key-env", "NAME", "the data files' key: the value of this environment variable"},
    {NULL, NULL, NULL}};

typedef void (*an_execute_fn)(struct a_sqlca*, const char*, unsigned int);
typedef void (*an_end_fn)(struct a_sqlca*, unsigned int);
typedef char* (*an_error_text_fn)(const struct a_sqlca*, char*, int);

typedef int (*a_cancel_fn)(struct a_sqlca*);

/* Cancels the running statement of a reload on a stop, and again every tenth of a second until the
 * run ends (a statement may start just after a cancel found none running). */
typedef struct a_reload_watch {
    a_cancel_fn cancel;
    struct a_sqlca* ca;
    atomic_int done;
} a_reload_watch;

static void* reload_watch(void* arg) {
    a_reload_watch* w = (a_reload_watch*)arg;
    char byte;
    while (read(g_wake[0], &byte, 1) < 0 && errno == EINTR) {
    }
    while (g_stop && !atomic_load(&w->done)) {
        struct timespec t = {0, 100000000L};
        w->cancel(w->ca);
        nanosleep(&t, NULL);
    }
    return NULL;
}

/* The key of the data files is checked before any statement runs: a statement commits as it runs, and
 * the definitions before a load refused its key would stand in the way of the retry. */
static int check_data_key(const char* script, const char* statement, int line, const char* key) {
    int (*check)(const char*, const char*);
    char file[4096];
    int verdict;
    if (!script_load_file(statement, file, sizeof file)) return 0;
    if (!ENTRY("DBCheckDataFileKey", check)) return own(EXIT_FRONT);
    verdict = check(file, key);
    if (verdict == 0) return 0;
    if (verdict == 1)
        say("kxfront: %s, line %d: the data key does not open %s; nothing was run\n", script, line, file);
    else
        say("kxfront: %s, line %d: %s: %s; nothing was run\n", script, line, file, strerror(errno));
    return own(verdict == 1 ? EXIT_LOGIN : EXIT_FAILED);
}

/* Runs each statement of SCRIPT in order, each committed; the first that fails stops the run (it
 * is rolled back, and the statements before it stay). */
static int run_reload(const an_args* a) {
    a_start_fn start;
    a_stop_fn stop;
    an_execute_fn execute;
    an_end_fn commit, rollback;
    an_error_text_fn error_text;
    a_cancel_fn cancel;
    a_start_db_parms parms;
    struct a_sqlca ca;
    a_reload_watch watch;
    pthread_t watcher;
    int watching;
    a_script sc;
    char *connect, *key = NULL;
    const char* script = a->positional[a->positionals - 1];
    int i, result = 0;
    if (!*script) return usage("reload: an empty SCRIPT name");
    if (one_source(a, "reload", "data-key", 0)) return EXIT_USAGE;
    if (!ENTRY("StartDatabaseWithCA", start) || !ENTRY("StopDatabase", stop) ||
        !ENTRY("dbpp_execute_imm", execute) || !ENTRY("dbpp_commit", commit) ||
        !ENTRY("dbpp_rollback", rollback) || !ENTRY("sqlerror_message", error_text) ||
        !ENTRY("db_cancel_request", cancel))
        return own(EXIT_FRONT);
    memset(&watch, 0, sizeof watch);
    atomic_init(&watch.done, 0);
    {
        char why[256];
        FILE* file = fopen(script, "re");
        if (!file) {
            say("kxfront: %s: %s\n", script, strerror(errno));
            return EXIT_FAILED;
        }
        if (!script_read(file, &sc, why, sizeof why)) {
            fclose(file);
            say("kxfront: %s: %s\n", script, why);
            return EXIT_FAILED;
        }
        fclose(file);
    }
    for (i = 0; i < sc.parameter_count; ++i) {
        if (strcmp(sc.parameters[i], "encryption_key") != 0) {
            say("kxfront: %s takes the parameter %s, which reload cannot give\n", script, sc.parameters[i]);
            script_free(&sc);
            return EXIT_FAILED;
        }
        if (!opt(a, "data-key-file") && !opt(a, "data-key-env")) {
            script_free(&sc);
            return usage(
                "reload: %s loads encrypted data files: give their key with --data-key-file or "
                "--data-key-env",
                script);
        }
    }
    if (sc.parameter_count > 0) {
        a_secret_source ks;
        ks.file = opt(a, "data-key-file");
        ks.env = opt(a, "data-key-env");
        key = get_secret(&ks, "Data file key", 0);
        if (!key) {
            script_free(&sc);
            return own(EXIT_FRONT);
        }
        for (i = 0; i < sc.count && result == 0; ++i) {
            char why[256];
            const int loads = strstr(sc.statements[i], "{encryption_key}") != NULL;
            if (!script_substitute(&sc.statements[i], "encryption_key", key, why, sizeof why)) {
                say("kxfront: %s, line %d: %s\n", script, sc.lines[i], why);
                result = EXIT_FAILED;
            } else if (loads) {
                result = check_data_key(script, sc.statements[i], sc.lines[i], key);
            }
        }
        wipe_free(key);
        if (result) {
            script_free(&sc);
            return result;
        }
    }
    connect = connect_string(a);
    if (!connect) {
        script_free(&sc);
        return own(EXIT_FRONT);
    }
    keep_connect(connect);
    memset(&parms, 0, sizeof parms);
    memset(&ca, 0, sizeof ca);
    parms.version = DB_TOOLS_VERSION_NUMBER;
    step("reload %s (%d statements)", script, sc.count);
    result = start(&parms, &ca, connect, on_error);
    if (result != 0) {
        script_free(&sc);
        return result;
    }
    /* A stop cancels the statement running (from a thread of ours: the call does not return until
     * it ends) and no further one starts. */
    watch.cancel = cancel;
    watch.ca = &ca;
    watching =
        cancel && pipe2(g_wake, O_CLOEXEC) == 0 && pthread_create(&watcher, NULL, reload_watch, &watch) == 0;
    for (i = 0; i < sc.count; ++i) {
        char progress[96];
        if (g_stop) break;
        execute(&ca, sc.statements[i], 0);
        if (ca.sqlcode >= 0) commit(&ca, 0);
        if (ca.sqlcode < 0) {
            char text[512];
            const int32_t code = ca.sqlcode;
            error_text(&ca, text, sizeof text);
            rollback(&ca, 0);
            on_status(NULL);
            if (g_stop) break;
            say("error: %s, line %d: %s\n", script, sc.lines[i], text);
            say("The statements before line %d were run; this one and the rest were not.\n", sc.lines[i]);
            /* What the statement's SQLCODE says: a damaged page, or a failure. */
            result = own(code == SQL_CORRUPT ? EXIT_DAMAGED : code == SQL_BAD_KEY ? EXIT_LOGIN : EXIT_FAILED);
            break;
        }
        snprintf(progress, sizeof progress, "%d of %d statements (%d percent)", i + 1, sc.count,
                 (i + 1) * 100 / sc.count);
        on_status(progress);
    }
    on_status(NULL);
    if (watching) {
        atomic_store(&watch.done, 1);
        if (write(g_wake[1], "", 1) < 0) {
            /* the watcher ends at its next look anyway */
        }
        pthread_join(watcher, NULL);
    }
    if (g_wake[0] >= 0) {
        close(g_wake[0]);
        close(g_wake[1]);
        g_wake[0] = g_wake[1] = -1;
    }
    if (g_stop && i < sc.count) {
        say("Stopped by %s at line %d (statement %d of %d): the statements before it were run; this one and "
            "the rest were not.\n",
            stop_name(), sc.lines[i], i + 1, sc.count);
        result = own(EXIT_INTERRUPTED);
    }
    stop(&parms);
    if (result == 0) say("%d statements run.\n", sc.count);
    script_free(&sc);
    return result;
}

static const char* translate_file(const an_args* a) {
    return opt(a, "log-dir") ? NULL : a->positional[0];
}

static const char* transfer_file(const an_args* a) {
    return opt(a, "log");
}

/* The tools' results that mean more than a failure (see a_result). */
static const a_result create_results[] = {{3, EXIT_FAILED}, {0, 0}};
static const a_result validate_results[] = {
    {1, EXIT_DAMAGED}, {2, LOOK_CONNECT}, {5, EXIT_INTERRUPTED}, {0, 0}};
static const a_result backup_results[] = {
    {2, EXIT_DAMAGED}, {3, EXIT_FAILED}, {5, EXIT_INTERRUPTED}, {255, EXIT_USAGE}, {0, 0}};
static const a_result truncate_results[] = {{3, EXIT_FAILED}, {5, EXIT_INTERRUPTED}, {0, 0}};
static const a_result erase_results[] = {{4, EXIT_FAILED}, {0, 0}};
static const a_result created_version_results[] = {{2, EXIT_NOT_DATABASE}, {4, EXIT_FAILED}, {0, 0}};
static const a_result log_info_results[] = {{3, EXIT_NOT_DATABASE}, {4, EXIT_LOGIN}, {0, 0}};
static const a_result log_name_results[] = {
    {2, EXIT_NOT_DATABASE}, {4, EXIT_FAILED}, {15, EXIT_FAILED}, {0, 0}};
/* A scan's results: 2 a damaged log, -101 cancelled (also as its 16 bits), 247 a position not
 * found; translate's 3 an output it cannot make, 255 a source list or range it refused. */
static const a_result translate_results[] = {
    {2, EXIT_DAMAGED}, {3, EXIT_FAILED},         {4, EXIT_FAILED},          {247, EXIT_FAILED},
    {255, EXIT_USAGE}, {-101, EXIT_INTERRUPTED}, {65435, EXIT_INTERRUPTED}, {0, 0}};
static const a_result transfer_results[] = {
    {2, EXIT_DAMAGED}, {4, EXIT_FAILED}, {-101, EXIT_INTERRUPTED}, {65435, EXIT_INTERRUPTED}, {0, 0}};
static const a_result unload_results[] = {
    {2, EXIT_DAMAGED}, {3, EXIT_FAILED}, {5, EXIT_INTERRUPTED}, {255, EXIT_FAILED}, {0, 0}};
/* The synchronization client: 248 a refused login (the run's detail tells) or refused options. */
static const a_result sync_results[] = {{3, EXIT_FAILED},  {4, EXIT_FAILED},  {5, EXIT_INTERRUPTED},
                                        {19, EXIT_FAILED}, {248, LOOK_LOGIN}, {0, 0}};

static const a_command commands[] = {
    {"create", "create FILE [options]",
     "Creates a database file (with a transaction log beside it unless --no-log). The administrator's "
     "password is yours: asked twice on the terminal, or from --password-file or --password-env.",
     create_options, 0, 1, 1, run_create, 0, create_results, EXIT_FAILED, NULL},
    {"info", "info FILE|--connect=STRING [options]",
     "Shows what a running database says of itself. " CONNECT_HELP, info_options, 1, 0, 0, run_info, 0, NULL,
     LOOK_CONNECT, NULL},
    {"validate", "validate FILE|--connect=STRING [options]",
     "Validates a database: its pages and every table (or those named). A check that fails gives the exit "
     "status of damage. Ctrl-C stops a run, the check running cancelled. " CONNECT_HELP,
     validate_options, 1, 0, 0, run_validate, 0, validate_results, LOOK_CONNECT, NULL},
    {"backup", "backup FILE|--connect=STRING DIRECTORY [options]",
     "Backs up a running database and its log into DIRECTORY (made when missing, the owner's alone). "
     "Ctrl-C or TERM stops a run (status 5; the copies already there stay as they were). A live backup "
     "(--mode=live) keeps copying the log as the server writes it and never ends by itself: Ctrl-C or TERM "
     "ends it, with its copy whole up to the stop (status 0). " CONNECT_HELP,
     backup_options, 1, 1, 1, run_backup, 0, backup_results, LOOK_CONNECT, NULL},
    {"truncate-log", "truncate-log FILE|--connect=STRING [options]",
     "Truncates a running database's transaction log: the server ends the log, starts a new, empty one "
     "under the same name and deletes the old one; an old log that the replication agent still needs is "
     "kept under a new name instead (the server says which). Ctrl-C stops a run. " CONNECT_HELP,
     truncate_options, 1, 0, 0, run_truncate_log, 0, truncate_results, LOOK_CONNECT, NULL},
    {"erase", "erase FILE [options]",
     "Erases a database file with its transaction log and mirror (a log or mirror only when its header "
     "names the database). Each file is asked for on the terminal; without a terminal, --yes is needed.",
     erase_options, 0, 1, 1, run_erase, 0, erase_results, LOOK_FILE, NULL},
    {"created-version", "created-version FILE",
     "Prints the major release that created a database file (read offline) on standard output.", no_options,
     0, 1, 1, run_created_version, 0, created_version_results, LOOK_FILE, NULL},
    {"file-info", "file-info FILE",
     "Prints what a file's header says (read offline): a database or a transaction log, and the offset its "
     "log starts at.",
     no_options, 0, 1, 1, run_file_info, 0, NULL, LOOK_FILE, NULL},
    {"log-info", "log-info FILE [options]",
     "Prints the transaction log and mirror names a database file records, with its page size and format "
     "(read offline).",
     file_key_options, 0, 1, 1, run_log_info, 0, log_info_results, LOOK_FILE, NULL},
    {"log-name", "log-name FILE [options]",
     "Changes the transaction log and mirror names, and the log offsets, a database file records (offline: "
     "the database must not be running); --show only shows them.",
     log_name_options, 0, 1, 1, run_log_name, 0, log_name_results, LOOK_FILE, NULL},
    {"upgrade", "upgrade FILE|--connect=STRING [options]",
     "Upgrades a database's system objects to this release. " CONNECT_HELP, no_options, 1, 0, 0, run_upgrade,
     0, NULL, LOOK_CONNECT, NULL},
    {"collation", "collation FILE|--connect=STRING OUTPUT [options]",
     "Writes the database's collation into the definition file OUTPUT. " CONNECT_HELP, collation_options, 1,
     1, 1, run_collation, 0, NULL, LOOK_CONNECT, NULL},
    {"collations", "collations FILE|--connect=STRING [options]",
     "Lists the collations a database knows, one a line: the label, a tab, the name. " CONNECT_HELP,
     no_options, 1, 0, 0, run_collations, 0, NULL, LOOK_CONNECT, NULL},
    {"translate", "translate LOG OUTPUT | --log-dir=DIRECTORY OUTPUT [options]",
     "Translates a transaction log (or every log of a directory) into the SQL script OUTPUT, which "
     "replays its changes when applied to the database as it was. Existing OUTPUT is asked for unless --yes. "
     "The log of an encrypted database takes its key (--key-file, --key-env or --ask-key). Ctrl-C stops a "
     "run "
     "and leaves OUTPUT as it was.",
     translate_options, 0, 1, 2, run_translate, 0, translate_results, LOOK_FILE, translate_file},
    {"transfer", "transfer FILE|--connect=STRING OUTPUT | --log=LOG OUTPUT [options]",
     "Log transfer: writes the committed changes of a database's log (or of a log file, read offline) as "
     "commands of the transfer language into OUTPUT, one command a line, for a replication server. "
     "OUTPUT is written whole under a temporary name first (a device or pipe is written as it "
     "is). " CONNECT_HELP,
     transfer_options, 1, 1, 1, run_transfer, 0, transfer_results, LOOK_FILE, transfer_file},
    {"unload", "unload FILE|--connect=STRING DIRECTORY SCRIPT [options]",
     "Unloads a database: its definitions into the reload script SCRIPT and each table's rows into a data "
     "file in DIRECTORY, which SCRIPT loads back (kxfront reload). An existing SCRIPT is asked for unless "
     "--yes. Ctrl-C stops a run. " CONNECT_HELP,
     unload_options, 1, 2, 2, run_unload, 0, unload_results, LOOK_CONNECT, NULL},
    {"reload", "reload FILE|--connect=STRING SCRIPT [options]",
     "Runs a reload script against a database: the script unload writes, or one of your own in the same "
     "form (statements separated by lines that hold only \"go\"). Each statement is committed in turn; the "
     "first that fails stops the run and says its line; so does Ctrl-C, the statement running cancelled. A "
     "script over encrypted data files takes their key (--data-key-file or --data-key-env). " CONNECT_HELP,
     reload_options, 1, 1, 1, run_reload, 0, NULL, LOOK_CONNECT, NULL},
    {"demo", "demo DIRECTORY [NAME] [options]",
     "The library's main job in DIRECTORY: creates the database NAME (demo.db) with a log, reads which "
     "release created it and what it says of itself, validates it, backs it up into DIRECTORY/backup and "
     "erases the copy. The password is asked as for create.",
     demo_options, 0, 1, 2, run_demo, 0, NULL, LOOK_CONNECT, NULL},
    {"agent", "agent FILE|--connect=STRING [options]",
     "Runs the message-replication agent of a database: sends its changes to its remote users and applies "
     "the messages they sent, until Ctrl-C or a TERM signal (or one pass with --once). " CONNECT_HELP,
     agent_options, 1, 0, 0, run_agent, 0, NULL, LOOK_CONNECT, NULL},
    {"msg-dump", "msg-dump ADDRESS [options]",
     "Writes each replication message waiting at a file link's ADDRESS into \"<n>.dmp\" (numbered from 0) "
     "and deletes none. The link's folder comes from KX_FILE_DIRECTORY, else ADDRESS is an absolute path. An "
     "address whose folder is not there, or no folder, fails; so does a dump that cannot be written.",
     msg_dump_options, 0, 1, 1, run_msg_dump, 0, NULL, EXIT_FAILED, NULL},
    {"sync", "sync FILE|--connect=STRING [options]",
     "Synchronizes a database with its synchronization server: sends the changes of its subscriptions "
     "(those of each --publication and --subscription, else every one of the remote user), applies the "
     "server's in one transaction and records how far it got; the server's address and protocol are the "
     "remote user's. The server's password, when it asks for one, comes from a file, a variable or the "
     "terminal. Progress shows the phase and how long the server has been waited for; Ctrl-C stops a run. "
     "The client's own switches are taken instead when the first argument is one (kxfront sync -c CONNECT "
     "-n PUBLICATION ...; kxfront sync -l lists them), its secrets from the options above before "
     "them. " CONNECT_HELP,
     sync_options, 1, 0, 0, run_sync, 0, sync_results, LOOK_CONNECT, NULL},
};

/* "sync" whose first argument is one of the client's own switches ("-c", not "--connect"). */
static const a_command sync_switches_command = {"sync",
                                                "sync -SWITCH [CLIENT SWITCHES...]",
                                                "Runs the synchronization client with its own switches.",
                                                no_options,
                                                0,
                                                0,
                                                MAX_ARGS,
                                                run_sync_switches,
                                                1,
                                                sync_results,
                                                LOOK_CONNECT,
                                                NULL};

#define COMMANDS (sizeof commands / sizeof commands[0])

static void print_help(void) {
    size_t i;
    printf(
        "Usage: kxfront [--library=PATH] [--quiet] COMMAND [options] [--] [arguments]\n"
        "       kxfront COMMAND --help\n\n"
        "The database tools of the tools library. Commands:\n");
    for (i = 0; i < COMMANDS; ++i) printf("  %s\n", commands[i].synopsis);
    printf(
        "\nGeneral options:\n"
        "  --library=PATH  the tools library to load (default: %s, found beside this program)\n"
        "  --quiet         no progress (also after the command)\n"
        "  --help          this text; after a command, that command's\n"
        "  --version       the version of the library's parameter records\n"
        "  --              the end of the options: what follows is an argument, even when it starts with "
        "-\n\n"
        "Messages, errors and progress go to standard error; answers to standard output, once the command "
        "succeeded. Exit status, the same for every command:\n",
        KX_LIBRARY_NAME);
    for (i = 0; i < sizeof exit_table / sizeof exit_table[0]; ++i)
        printf("  %2d  %s\n", exit_table[i].code, exit_table[i].meaning);
}

static void print_options(const an_option* o) {
    for (; o->name; ++o) {
        char left[64];
        snprintf(left, sizeof left, "--%s%s%s", o->name, o->value ? "=" : "", o->value ? o->value : "");
        printf("  %-24s %s\n", left, o->help);
    }
}

static void print_command_help(const a_command* c) {
    printf("Usage: kxfront %s\n\n%s\n", c->synopsis, c->description);
    if (c->connects || c->options[0].name) printf("\nOptions:\n");
    if (c->connects) print_options(connect_options);
    print_options(c->options);
}

static const a_command* find_command(const char* name) {
    size_t i;
    for (i = 0; i < COMMANDS; ++i)
        if (strcmp(commands[i].name, name) == 0) return &commands[i];
    return NULL;
}

static const an_option* find_in(const an_option* o, const char* name, size_t length) {
    for (; o->name; ++o)
        if (strlen(o->name) == length && strncmp(o->name, name, length) == 0) return o;
    return NULL;
}

static const an_option* find_option(const a_command* c, const char* name, size_t length) {
    const an_option* o = c->connects ? find_in(connect_options, name, length) : NULL;
    return o ? o : find_in(c->options, name, length);
}

/* Reads a command's arguments; 0, a usage error, or -1 after a help text. */
static int parse_command(const a_command* c, int argc, char** argv, an_args* a) {
    int i, options_end = 0;
    memset(a, 0, sizeof *a);
    a->command = c->name;
    for (i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        if (!options_end && strcmp(arg, "--help") == 0) {
            print_command_help(c);
            return -1;
        }
        if (!options_end && !c->raw_arguments && strcmp(arg, "--quiet") == 0) {
            g_quiet = 1;
            continue;
        }
        if (c->raw_arguments) {
            if (a->positionals == MAX_ARGS) return usage("%s: too many arguments", c->name);
            a->positional[a->positionals++] = arg;
        } else if (!options_end && strcmp(arg, "--") == 0) {
            options_end = 1;
        } else if (!options_end && arg[0] == '-' && arg[1]) {
            const char* eq = strchr(arg, '=');
            size_t length = eq ? (size_t)(eq - arg - 2) : strlen(arg + 2);
            const an_option* o = arg[1] == '-' ? find_option(c, arg + 2, length) : NULL;
            if (!o) return usage("%s: unknown option \"%s\"", c->name, arg);
            if (a->options == MAX_ARGS) return usage("%s: too many options", c->name);
            a->names[a->options] = o->name;
            if (o->value) {
                if (eq) {
                    a->values[a->options] = eq + 1;
                } else if (i + 1 < argc) {
                    a->values[a->options] = argv[++i];
                } else {
                    return usage("%s: --%s needs a value (%s)", c->name, o->name, o->value);
                }
            } else if (eq) {
                return usage("%s: --%s takes no value", c->name, o->name);
            }
            ++a->options;
        } else {
            if (a->positionals == MAX_ARGS) return usage("%s: too many arguments", c->name);
            a->positional[a->positionals++] = arg;
        }
    }
    return 0;
}

/* Checks the number of arguments; a command that connects counts the database's FILE apart. */
static int check_counts(const a_command* c, an_args* a) {
    /* A transfer from a log file read offline names no database. */
    int offline = c->run == run_transfer && opt(a, "log");
    if (c->run == run_sync_switches) return check_sync_switches(a);
    if (c->run == run_sync) {
        int refused = check_sync(a);
        if (refused) return refused;
    }
    if (c->connects && !offline) return check_database_naming(a, c->min_positional);
    if (a->positionals < c->min_positional) return usage("%s: too few arguments", c->name);
    if (a->positionals > c->max_positional) return usage("%s: too many arguments", c->name);
    return 0;
}

/* The one mapping from a command's outcome to the exit status table: the front end's own verdict
 * as it stands; success; a stop (Ctrl-C, TERM) as interrupted; else the tool's result by the
 * command's table, and where the result alone does not tell, what connecting again (the SQLCODE)
 * or the file's header says. Never the text of a message. */
static int exit_status(const a_command* c, const an_args* a, int result) {
    const a_result* r;
    int status = c->otherwise, why = EXIT_OK;
    const char* file;
    /* Whatever failed after a stop failed because of it: the run ended before its end. */
    if (g_stop && (g_own || result != 0)) return EXIT_INTERRUPTED;
    if (g_own) return g_own;
    if (result == 0) return EXIT_OK;
    for (r = c->results; r && r->status; ++r)
        if (r->result == result) {
            status = r->status;
            break;
        }
    switch (status) {
        case LOOK_CONNECT:
            why = g_connect ? diagnose_connect(g_connect) : EXIT_OK;
            break;
        case LOOK_FILE:
            /* A command that read the running database instead (transfer without --log) asks it. */
            file = c->file_of ? c->file_of(a) : a->positionals ? a->positional[0] : NULL;
            why = file ? diagnose_file(file, g_key) : g_connect ? diagnose_connect(g_connect) : EXIT_OK;
            break;
        case LOOK_LOGIN:
            why = g_login_refused ? EXIT_LOGIN : EXIT_OK;
            break;
        default:
            return status;
    }
    return why != EXIT_OK ? why : EXIT_FAILED;
}

/* The library by absolute path: a bare name is looked for along this program's own library search
 * (its run path, which points at the library folder of an installation), as the system's loader
 * would look for a library linked to it. A sanitizer's dlopen would search as its own caller. */
static char* find_library(const char* name) {
    void* self;
    Dl_serinfo size;
    Dl_serinfo* info;
    char* found = NULL;
    unsigned i;
    if (strchr(name, '/')) {
        /* Absolute, so that the library knows its own folder (its plug-ins and resources are there). */
        found = realpath(name, NULL);
        return found ? found : strdup(name);
    }
    self = dlopen(NULL, RTLD_NOW);
    if (!self || dlinfo(self, RTLD_DI_SERINFOSIZE, &size) != 0 || !(info = malloc(size.dls_size)))
        return strdup(name);
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, info) == 0 && dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
        for (i = 0; i < info->dls_cnt && !found; ++i) {
            found = concat(info->dls_serpath[i].dls_name, "/", name);
            if (found && access(found, F_OK) != 0) {
                free(found);
                found = NULL;
            }
        }
    }
    free(info);
    return found ? found : strdup(name);
}

static int start_and_run(const char* name, const a_command* c, const an_args* a) {
    int (*init)(a_tools_init_parms*);
    int (*fini)(a_tools_init_parms*);
    unsigned short (*version)(void);
    a_tools_init_parms parms;
    int result;
    char* path = find_library(name);
    if (!path) return own(EXIT_FRONT);
    g_library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!g_library) {
        say("kxfront: %s\n", dlerror());
        free(path);
        return own(EXIT_FRONT);
    }
    if (!ENTRY("DBToolsInit", init) || !ENTRY("DBToolsFini", fini) || !ENTRY("DBToolsVersion", version)) {
        dlclose(g_library);
        free(path);
        return own(EXIT_FRONT);
    }
    parms.errorrtn = on_error;
    result = init(&parms);
    if (result != 0) {
        say("kxfront: the tools library did not start (result %d)\n", result);
        dlclose(g_library);
        free(path);
        return EXIT_START;
    }
    if (!c) {
        printf("Database tools library %s: parameter records up to version %u\n", path, (unsigned)version());
        fflush(stdout);
        result = 0;
    } else {
        int tool;
        char tool_result[48] = "";
        catch_stops();
        tool = c->run(a);
        result = exit_status(c, a, tool);
        end_answer(result == EXIT_OK);
        /* An answer that did not reach standard output whole (a full disk) is no success. */
        if (result == EXIT_OK && (fflush(stdout) != 0 || ferror(stdout))) {
            say("kxfront: the answer could not be written to standard output: %s\n", strerror(errno));
            result = EXIT_FAILED;
        }
        if (tool != result && tool != 0)
            snprintf(tool_result, sizeof tool_result, "; the tool's result %d", tool);
        if (result == EXIT_OK && g_stop && g_stop_ends)
            /* A command that runs until it is stopped (an agent, a live backup) ended so. */
            say("== stopped by %s (exit status 0)\n", stop_name());
        else if (result == EXIT_OK && g_stop)
            say("== done (%s came when the work could no longer be stopped)\n", stop_name());
        else if (result == EXIT_OK)
            say("== done\n");
        else if (result == EXIT_INTERRUPTED)
            say("== stopped by %s during \"%s\"%s%s before the end (exit status %d%s)\n", stop_name(),
                g_step_text, g_progress[0] ? ", at " : "", g_progress, result, tool_result);
        else if (result == EXIT_FAILED)
            say("== failed (exit status %d%s)\n", result, tool_result);
        else
            say("== failed: %s (exit status %d%s)\n", exit_meaning(result), result, tool_result);
    }
    keep_connect(NULL);
    keep_key(NULL);
    fini(&parms);
    dlclose(g_library);
    free(path);
    return result;
}

/* "sync" whose first argument, after the secrets' options the front end takes there, is one of the
 * client's own switches ("-c", not "--connect"). */
static int sync_switch_form(int argc, char** argv) {
    int i;
    for (i = 0; i < argc && strncmp(argv[i], "--", 2) == 0 && argv[i][2]; ++i) {
        const char* eq = strchr(argv[i] + 2, '=');
        const an_option* o =
            find_in(sync_secret_options, argv[i] + 2, eq ? (size_t)(eq - argv[i] - 2) : strlen(argv[i] + 2));
        if (!o) return 0;
        if (o->value && !eq) ++i;
    }
    return i < argc && argv[i][0] == '-' && argv[i][1] && argv[i][1] != '-';
}

int main(int argc, char** argv) {
    const char* library = KX_LIBRARY_NAME;
    const a_command* command = NULL;
    an_args args;
    int i = 1, result;
    setvbuf(stderr, NULL, _IONBF, 0);
    /* A file past the file-size limit (ulimit -f) is a failed write with its message (EFBIG), not
     * the end of the process without a word. */
    signal(SIGXFSZ, SIG_IGN);
    g_tty = isatty(STDERR_FILENO);
    g_charset = terminal_charset();
    g_last_percent = -1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            print_help();
            return 0;
        } else if (strncmp(argv[i], "--library=", 10) == 0 && argv[i][10]) {
            library = argv[i] + 10;
        } else if (strcmp(argv[i], "--library") == 0 && i + 1 < argc) {
            library = argv[++i];
        } else if (strcmp(argv[i], "--version") == 0) {
            return start_and_run(library, NULL, NULL);
        } else if (strcmp(argv[i], "--quiet") == 0) {
            g_quiet = 1;
        } else if (strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        } else {
            return usage("unknown option \"%s\"", argv[i]);
        }
    }
    if (i == argc) return usage("which command?");
    command = find_command(argv[i]);
    if (!command) return usage("unknown command \"%s\"", argv[i]);
    if (command->run == run_sync && sync_switch_form(argc - i - 1, argv + i + 1))
        command = &sync_switches_command;
    g_command_argv = argv + i;
    result = parse_command(command, argc - i - 1, argv + i + 1, &args);
    if (result < 0) return 0;
    if (result == 0) result = check_counts(command, &args);
    if (result) return result;
    return start_and_run(library, command, &args);
}
