/* kxfront: the database tools from the command line. It loads the tools library as any program
 * would (dlopen), fills one parameter record per command and calls the tool's entry point;
 * `kxfront --help` lists the commands and `kxfront COMMAND --help` explains one.
 *
 * Everything the library says (messages, errors, progress) and the front end's own steps go to
 * standard error, unbuffered and in the order they happen; answers (a release number) go to
 * standard output. Exit status: 0 success; 64 a usage error (nothing was done); 65 the front end
 * could not do its own part (load the library, read a password); 66 the library did not start;
 * otherwise the result of the tool's entry point, as its record's comment in kxtool.h says. */
#define _GNU_SOURCE /* dlinfo, explicit_bzero, sigaction, strdup */
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "kxtool.h"

#ifndef KX_LIBRARY_NAME
#define KX_LIBRARY_NAME "libkxtool17_r.so"
#endif

enum { EXIT_USAGE = 64, EXIT_FRONT = 65, EXIT_START = 66 };

/* ---- Output: one ordered stream, a progress bar on a terminal ------------------------------ */

static int g_tty;          /* standard error is a terminal: progress is redrawn in place */
static int g_bar_shown;    /* a progress line is on the screen and must be cleared first */
static int g_last_percent; /* without a terminal: the last tenth of progress printed */
static struct timespec g_last_draw;

static void clear_bar(void) {
    if (g_bar_shown) fputs("\r\033[K", stderr);
    g_bar_shown = 0;
}

static void say(const char* format, ...) {
    va_list args;
    clear_bar();
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

static const char* text_or_missing(const char* text) {
    return text ? text : "(a message this installation lacks)";
}

static short on_message(const char* text) {
    say("%s\n", text_or_missing(text));
    return 0;
}

static short on_error(const char* text) {
    say("error: %s\n", text_or_missing(text));
    return 0;
}

static double seconds_since(const struct timespec* then) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - then->tv_sec) + (double)(now.tv_nsec - then->tv_nsec) / 1e9;
}

/* Progress and the server's messages during a run; a null text ends the run's progress. Texts of
 * the form "N of M pages (P percent)" draw the bar; others are plain messages. */
static short on_status(const char* text) {
    int done, total, percent;
    if (!text) {
        if (g_bar_shown) fputs("\n", stderr);
        g_bar_shown = 0;
        g_last_percent = -1;
        return 0;
    }
    if (sscanf(text, "%d of %d pages (%d percent)", &done, &total, &percent) != 3 || percent < 0 ||
        percent > 100) {
        say("%s\n", text);
        return 0;
    }
    if (g_tty) {
        /* A few redraws a second are enough to see it move; the last one always shows. */
        if (g_bar_shown && percent < 100 && seconds_since(&g_last_draw) < 0.2) return 0;
        {
            char bar[31];
            int filled = percent * 30 / 100, i;
            for (i = 0; i < 30; ++i) bar[i] = i < filled ? '#' : '.';
            bar[30] = 0;
            fprintf(stderr, "\r[%s] %s\033[K", bar, text);
        }
        clock_gettime(CLOCK_MONOTONIC, &g_last_draw);
        g_bar_shown = 1;
    } else if (percent / 10 != g_last_percent / 10 || g_last_percent < 0) {
        g_last_percent = percent;
        fprintf(stderr, "%s\n", text);
    }
    return 0;
}

static void step(const char* format, ...) {
    va_list args;
    clear_bar();
    fputs("== ", stderr);
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputs("\n", stderr);
}

/* ---- Questions and secrets -------------------------------------------------------------------- */

static int g_yes; /* --yes: every question of the library is answered yes */
static volatile sig_atomic_t g_prompt_interrupted;

static void on_prompt_interrupt(int sig) {
    (void)sig;
    g_prompt_interrupted = 1;
}

/* Reads one line from the terminal, without echo when asked; null without a terminal or after
 * Ctrl-C (g_prompt_interrupted set), the terminal's echo given back either way. */
static char* read_terminal_line(const char* prompt, int echo) {
    FILE* tty = fopen("/dev/tty", "r+e");
    struct termios saved, quiet;
    struct sigaction action, saved_action;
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
            say("kxfront: interrupted\n");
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

/* UID, PWD, DBF and, with a key, DBKEY: each value quoted as the connect-string layer reads it. */
static char* build_connect(const char* user, const char* password, const char* file, const char* key) {
    size_t size = 64 + quoted_length(user) + quoted_length(password) + quoted_length(file) +
                  (key ? quoted_length(key) : 0);
    char* out = calloc(1, size);
    if (!out) return NULL;
    append_item(out, "UID", user);
    append_item(out, "PWD", password);
    append_item(out, "DBF", file);
    if (key) append_item(out, "DBKEY", key);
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

static const char* opt(const an_args* a, const char* name) {
    int i;
    const char* found = NULL;
    for (i = 0; i < a->options; ++i)
        if (strcmp(a->names[i], name) == 0) found = a->values[i] ? a->values[i] : "";
    return found;
}

typedef struct a_command {
    const char* name;
    const char* synopsis;
    const char* description;
    const an_option* options;
    int connects; /* takes the database's FILE or --connect, with connect_options */
    int min_positional, max_positional;
    int (*run)(const an_args*);
    int raw_arguments; /* every argument is the tool's own, handed on as given */
} a_command;

static int usage(const char* format, ...) {
    va_list args;
    clear_bar();
    fputs("kxfront: ", stderr);
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputs(" (kxfront --help)\n", stderr);
    return EXIT_USAGE;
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
    if (opt(a, "password-file") && opt(a, "password-env"))
        return usage("%s: one of --password-file and --password-env", cmd);
    if ((opt(a, "key-file") != NULL) + (opt(a, "key-env") != NULL) + (opt(a, "ask-key") != NULL) > 1)
        return usage("%s: one of --key-file, --key-env and --ask-key", cmd);
    if (opt(a, "connect") &&
        (opt(a, "user") || opt(a, "password-file") || opt(a, "password-env") || key_given(a)))
        return usage("%s: with --connect, the user, password and key belong in the connect string", cmd);
    return 0;
}

/* The connect string of the database named; null with the reason said. */
static char* connect_string(const an_args* a) {
    a_secret_source pw;
    char *password, *key = NULL, *text;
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
    wipe_free(key);
    if (!text) say("kxfront: out of memory\n");
    return text;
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
    if (opt(a, "password-file") && opt(a, "password-env"))
        return usage("%s: one of --password-file and --password-env", a->command);
    if (opt(a, "key-file") && opt(a, "key-env"))
        return usage("%s: one of --key-file and --key-env", a->command);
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
    if (!ENTRY("DBCreate", create)) return EXIT_FRONT;
    password = get_secret(&c->password, "Password of the new database's administrator", 1);
    if (!password) return EXIT_FRONT;
    if (c->encrypt) {
        key = get_secret(&c->key, "Encryption key of the new database", 1);
        if (!key) {
            wipe_free(password);
            return EXIT_FRONT;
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
    if (!ENTRY("DBCreatedVersion", created)) return EXIT_FRONT;
    memset(&parms, 0, sizeof parms);
    parms.version = DB_TOOLS_VERSION_NUMBER;
    parms.errorrtn = on_error;
    parms.dbname = a->positional[0];
    step("created version of %s", a->positional[0]);
    result = created(&parms);
    if (result == 0 || result == 2) printf("%u\n", (unsigned)parms.created_version);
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
        return EXIT_FRONT;
    names = calloc(7, NAME_SIZE);
    if (!names) return EXIT_FRONT;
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
    if (result == 0) dump(&parms);
    release(&parms);
    free(names);
    return result;
}

static int run_info(const an_args* a) {
    char* connect = connect_string(a);
    int result;
    if (!connect) return EXIT_FRONT;
    result = info_with(a, connect);
    wipe_free(connect);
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

static int validate_with(const an_args* a, const char* connect, unsigned char type) {
    a_validate_fn validate;
    a_validate_parms parms;
    p_name tables = NULL, *tail = &tables;
    int i, result;
    if (!ENTRY("DBValidate", validate)) return EXIT_FRONT;
    for (i = 0; a && i < a->options; ++i) {
        size_t n;
        p_name node;
        if (strcmp(a->names[i], "table") != 0) continue;
        n = strlen(a->values[i]);
        node = malloc(sizeof(a_name) + n);
        if (!node) {
            free_names(tables);
            return EXIT_FRONT;
        }
        node->next = NULL;
        memcpy(node->name, a->values[i], n + 1);
        *tail = node;
        tail = &node->next;
    }
    START_RECORD(parms);
    parms.statusrtn = on_status;
    parms.connectparms = connect;
    parms.tables = tables;
    parms.type = type;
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
    if (!connect) return EXIT_FRONT;
    result = validate_with(a, connect, type);
    wipe_free(connect);
    return result;
}

/* Ctrl-C during a backup sets the record's cancel byte; the library ends the run and returns 5.
 * A second Ctrl-C ends the program at once (the handler gives the signal back to the system). */
static volatile unsigned char* volatile g_cancel;

static void on_interrupt(int sig) {
    if (g_cancel) *g_cancel = 1;
    signal(sig, SIG_DFL);
}

static const an_option backup_options[] = {
    {"mode", "MODE", "client (the pages copied here), server (the server writes the copy) or live"},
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
    struct sigaction action, saved;
    int result;
    if (!ENTRY("DBBackup", backup)) return EXIT_FRONT;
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
    memset(&action, 0, sizeof action);
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    g_cancel = &parms.backup_interrupted;
    sigaction(SIGINT, &action, &saved);
    if (c->live_log)
        step("live backup into %s: it follows the log until you stop it with Ctrl-C", directory);
    else
        step("backup into %s (Ctrl-C stops it)", directory);
    result = backup(&parms);
    sigaction(SIGINT, &saved, NULL);
    g_cancel = NULL;
    on_status(NULL);
    if (result == 5) say("The backup was stopped.\n");
    return result;
}

static int run_backup(const an_args* a) {
    a_backup_choice c;
    char* connect;
    int result = check_backup(a, &c);
    if (result) return result;
    /* The directory is the last argument, after the database's FILE when there is one. */
    if (!*a->positional[a->positionals - 1]) return usage("backup: an empty DIRECTORY");
    if (c.flags & BACKUP_FLAG_NO_CONFIRM) g_yes = 1;
    connect = connect_string(a);
    if (!connect) return EXIT_FRONT;
    result = backup_with(connect, a->positional[a->positionals - 1], &c);
    wipe_free(connect);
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
    if (!ENTRY("DBErase", erase)) return EXIT_FRONT;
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
    if ((opt(a, "key-file") != NULL) + (opt(a, "key-env") != NULL) + (opt(a, "ask-key") != NULL) > 1)
        return usage("erase: one of --key-file, --key-env and --ask-key");
    if (!*a->positional[0]) return usage("erase: an empty file name");
    if (key_given(a)) {
        a_secret_source ks = key_source(a);
        key = get_secret(&ks, "Encryption key", 0);
        if (!key) return EXIT_FRONT;
    }
    g_yes = opt(a, "yes") != NULL;
    result = erase_file(a->positional[0], key, !g_yes);
    wipe_free(key);
    return result;
}

static int run_upgrade(const an_args* a) {
    an_upgrade_fn upgrade;
    an_upgrade_parms parms;
    char* connect;
    int result;
    if (!ENTRY("DBUpgrade", upgrade)) return EXIT_FRONT;
    connect = connect_string(a);
    if (!connect) return EXIT_FRONT;
    START_RECORD(parms);
    parms.statusrtn = on_status;
    parms.connectparms = connect;
    step("upgrade");
    result = upgrade(&parms);
    wipe_free(connect);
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
    if (!ENTRY("DBCollate", collate)) return EXIT_FRONT;
    connect = connect_string(a);
    if (!connect) return EXIT_FRONT;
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
    wipe_free(connect);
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
    {NULL, NULL, NULL}};

static int run_translate(const an_args* a) {
    a_translate_fn translate;
    a_translate_log_parms parms;
    const char* dir = opt(a, "log-dir");
    int expected = dir ? 1 : 2;
    if (a->positionals != expected)
        return usage(dir ? "translate: with --log-dir, only OUTPUT" : "translate: LOG and OUTPUT are needed");
    if (!*a->positional[a->positionals - 1]) return usage("translate: an empty OUTPUT name");
    if (!ENTRY("DBTranslateLog", translate)) return EXIT_FRONT;
    g_yes = opt(a, "yes") != NULL;
    START_RECORD(parms);
    parms.confirmrtn = on_confirm;
    parms.statusrtn = on_message;
    parms.logrtn = on_message;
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
    step("translation of %s into %s", dir ? dir : parms.logname, parms.sqlname);
    return translate(&parms);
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

/* Ctrl-C asks the agent to stop: its wait callback answers 0 at the next second. */
static volatile sig_atomic_t g_agent_stop;

static void on_agent_interrupt(int sig) {
    g_agent_stop = 1;
    signal(sig, SIG_DFL);
}

static short agent_wait(int milliseconds) {
    struct timespec t;
    t.tv_sec = milliseconds / 1000;
    t.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    if (!g_agent_stop) nanosleep(&t, NULL);
    return g_agent_stop ? 0 : 1;
}

static const an_option agent_options[] = {
    {"once", NULL, "one receive and one send pass, then end (else it runs until Ctrl-C)"},
    {"send-only", NULL, "only send the database's changes to its remote users"},
    {"receive-only", NULL, "only receive and apply the messages of its remote users"},
    {"log-dir", "DIRECTORY", "older transaction logs the send side may have to read"},
    {"delete", NULL, "delete received messages once applied"},
    {"verbose", NULL, "show the operations sent and applied"},
    {"output-log", "FILE", "the agent's output log, sent to the consolidated database when asked"},
    {"oob-file", "FILE", "where the output logs of remote sites are written"},
    {NULL, NULL, NULL}};

static int run_agent(const an_args* a) {
    an_agent_fn agent;
    a_quillan_sql parms;
    struct sigaction action, saved;
    char* connect;
    int result;
    if (opt(a, "send-only") && opt(a, "receive-only"))
        return usage("agent: --send-only or --receive-only, not both");
    if (!ENTRY("DBQuillanSQL", agent)) return EXIT_FRONT;
    connect = connect_string(a);
    if (!connect) return EXIT_FRONT;
    START_RECORD(parms);
    parms.connectparms = connect;
    parms.waitrtn = agent_wait;
    parms.logrtn = on_message;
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
    memset(&action, 0, sizeof action);
    action.sa_handler = on_agent_interrupt;
    sigemptyset(&action.sa_mask);
    g_agent_stop = 0;
    sigaction(SIGINT, &action, &saved);
    step(opt(a, "once") ? "replication agent, one pass" : "replication agent (Ctrl-C stops it)");
    result = agent(&parms);
    sigaction(SIGINT, &saved, NULL);
    wipe_free(connect);
    return result;
}

/* Ctrl-C asks the synchronization client to stop: its message-queue routine answers 0. */
static volatile sig_atomic_t g_sync_stop;

static void on_sync_interrupt(int sig) {
    g_sync_stop = 1;
    signal(sig, SIG_DFL);
}

static unsigned short sync_queue(unsigned int milliseconds) {
    struct timespec t;
    t.tv_sec = milliseconds / 1000;
    t.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    if (!g_sync_stop) nanosleep(&t, NULL);
    return g_sync_stop ? 0 : 1;
}

static short on_progress_numbers(unsigned int percent, unsigned int maximum) {
    (void)percent;
    (void)maximum;
    return 1;
}

typedef int (*a_sync_fn)(a_sync_db*);
typedef int (*a_sync_init_fn)(a_sync_db*);
typedef int (*a_sync_parse_fn)(a_sync_db*, char**, unsigned int*, DbsyncParseCmdlineInfo*);
typedef void (*a_sync_free_fn)(a_sync_db*);

static int run_sync(const an_args* a) {
    a_sync_fn sync;
    a_sync_init_fn init_cmd;
    a_sync_parse_fn parse;
    a_sync_free_fn free_cmd;
    a_sync_db record;
    DbsyncParseCmdlineInfo info;
    char* argv[MAX_ARGS + 2];
    unsigned int bad = 0;
    struct sigaction action, saved;
    int i, result;
    if (!ENTRY("DBSynchronizeLog", sync) || !ENTRY("DbvzsyncInitCmdObj", init_cmd) ||
        !ENTRY("DbvzsyncParseCmdline", parse) || !ENTRY("DbvzsyncFreeCmdMem", free_cmd))
        return EXIT_FRONT;
    /* The library never changes the strings it is given; it points into them. */
    argv[0] = (char*)"sync";
    for (i = 0; i < a->positionals; ++i) argv[i + 1] = (char*)a->positional[i];
    argv[a->positionals + 1] = NULL;
    init_cmd(&record);
    result = parse(&record, argv, &bad, &info);
    if (result == 6) {
        free_cmd(&record);
        printf(
            "The synchronization client's switches: -c CONNECT, -n PUBLICATION, -s SUBSCRIPTION, -u USER, "
            "-mp PASSWORD, -e OPTIONS, -v[+cdeinoprsux], -x [SIZE], -pp TIME, ... (see the documentation)\n");
        return 0;
    }
    if (result != 1) {
        free_cmd(&record);
        return usage("sync: the argument \"%s\" is not accepted",
                     bad > 0 && bad <= (unsigned)a->positionals ? a->positional[bad - 1] : "");
    }
    record.version = DB_TOOLS_VERSION_NUMBER;
    record.errorrtn = on_error;
    record.msgrtn = on_message;
    record.warningrtn = on_message;
    record.logrtn = on_message;
    record.progress_index_rtn = on_progress_numbers;
    record.msgqueuertn = sync_queue;
    record.argv = argv;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_sync_interrupt;
    sigemptyset(&action.sa_mask);
    g_sync_stop = 0;
    sigaction(SIGINT, &action, &saved);
    step("synchronization client (Ctrl-C stops it)");
    result = sync(&record);
    sigaction(SIGINT, &saved, NULL);
    free_cmd(&record);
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
    {"verbose", NULL, "report each table and its rows"},
    {NULL, NULL, NULL}};

/* Unloads a database into the reload script SCRIPT and data files in DIRECTORY. */
static int run_unload(const an_args* a) {
    an_unload_fn unload;
    an_unload_db parms;
    p_name tables = NULL, *tail = &tables;
    char* connect;
    int i, result;
    const char* directory = a->positional[a->positionals - 2];
    const char* script = a->positional[a->positionals - 1];
    if (!*directory || !*script) return usage("unload: an empty DIRECTORY or SCRIPT name");
    if (opt(a, "schema-only") && opt(a, "data-only"))
        return usage("unload: --schema-only or --data-only, not both");
    if (opt(a, "data-key-file") && opt(a, "data-key-env"))
        return usage("unload: one of --data-key-file and --data-key-env");
    if (!ENTRY("DBUnload", unload)) return EXIT_FRONT;
    for (i = 0; i < a->options; ++i) {
        size_t n;
        p_name node;
        if (strcmp(a->names[i], "table") != 0) continue;
        n = strlen(a->values[i]);
        node = malloc(sizeof *node + n);
        if (!node) {
            free_names(tables);
            say("kxfront: out of memory\n");
            return EXIT_FRONT;
        }
        node->next = NULL;
        memcpy(node->name, a->values[i], n + 1);
        *tail = node;
        tail = &node->next;
    }
    connect = connect_string(a);
    if (!connect) {
        free_names(tables);
        return EXIT_FRONT;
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
    parms.verbosity = opt(a, "verbose") ? 2 : 1;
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
            wipe_free(connect);
            free_names(tables);
            return EXIT_FRONT;
        }
    }
    g_cancel = &parms.cancel_requested;
    signal(SIGINT, on_interrupt);
    step("unload into %s and %s", directory, script);
    result = unload(&parms);
    signal(SIGINT, SIG_DFL);
    g_cancel = NULL;
    wipe_free(connect);
    free_names(tables);
    return result;
}

static const a_command commands[] = {
    {"create", "create FILE [options]",
     "Creates a database file (with a transaction log beside it unless --no-log). The administrator's "
     "password is yours: asked twice on the terminal, or from --password-file or --password-env.",
     create_options, 0, 1, 1, run_create, 0},
    {"info", "info FILE|--connect=STRING [options]",
     "Shows what a running database says of itself. " CONNECT_HELP, info_options, 1, 0, 0, run_info, 0},
    {"validate", "validate FILE|--connect=STRING [options]",
     "Validates a database: its pages and every table (or those named). " CONNECT_HELP, validate_options, 1,
     0, 0, run_validate, 0},
    {"backup", "backup FILE|--connect=STRING DIRECTORY [options]",
     "Backs up a running database and its log into DIRECTORY. Ctrl-C stops a run (the result is then 5). A "
     "live backup (--mode=live) keeps copying the log as the server writes it and never ends by itself: it "
     "ends when you stop it with Ctrl-C. " CONNECT_HELP,
     backup_options, 1, 1, 1, run_backup, 0},
    {"erase", "erase FILE [options]",
     "Erases a database file with its transaction log and mirror (a log or mirror only when its header "
     "names the database). Each file is asked for on the terminal unless --yes.",
     erase_options, 0, 1, 1, run_erase, 0},
    {"created-version", "created-version FILE",
     "Prints the major release that created a database file (read offline) on standard output.", no_options,
     0, 1, 1, run_created_version, 0},
    {"upgrade", "upgrade FILE|--connect=STRING [options]",
     "Upgrades a database's system objects to this release. " CONNECT_HELP, no_options, 1, 0, 0, run_upgrade,
     0},
    {"collation", "collation FILE|--connect=STRING OUTPUT [options]",
     "Writes the database's collation into the definition file OUTPUT. " CONNECT_HELP, collation_options, 1,
     1, 1, run_collation, 0},
    {"translate", "translate LOG OUTPUT | --log-dir=DIRECTORY OUTPUT [options]",
     "Translates a transaction log (or every log of a directory) into the SQL script OUTPUT, which "
     "replays its changes when applied to the database as it was. Existing OUTPUT is asked for unless --yes.",
     translate_options, 0, 1, 2, run_translate, 0},
    {"unload", "unload FILE|--connect=STRING DIRECTORY SCRIPT [options]",
     "Unloads a database: its definitions into the reload script SCRIPT and each table's rows into a data "
     "file in DIRECTORY, which SCRIPT loads back. An existing SCRIPT is asked for unless --yes. Ctrl-C stops "
     "a "
     "run (the result is then 5). " CONNECT_HELP,
     unload_options, 1, 2, 2, run_unload, 0},
    {"demo", "demo DIRECTORY [NAME] [options]",
     "The library's main job in DIRECTORY: creates the database NAME (demo.db) with a log, reads which "
     "release created it and what it says of itself, validates it, backs it up into DIRECTORY/backup and "
     "erases the copy. The password is asked as for create.",
     demo_options, 0, 1, 2, run_demo, 0},
    {"agent", "agent FILE|--connect=STRING [options]",
     "Runs the message-replication agent of a database: sends its changes to its remote users and applies "
     "the messages they sent, until Ctrl-C (or one pass with --once). " CONNECT_HELP,
     agent_options, 1, 0, 0, run_agent, 0},
    {"sync", "sync [CLIENT SWITCHES...]",
     "Runs the synchronization client with its own switches (-c CONNECT, -n PUBLICATION, -v, -l lists "
     "them). Ctrl-C stops a run.",
     no_options, 0, 0, MAX_ARGS, run_sync, 1},
};

#define COMMANDS (sizeof commands / sizeof commands[0])

static void print_help(void) {
    size_t i;
    printf(
        "Usage: kxfront [--library=PATH] COMMAND [options] [arguments]\n"
        "       kxfront COMMAND --help\n\n"
        "The database tools of the tools library. Commands:\n");
    for (i = 0; i < COMMANDS; ++i) printf("  %s\n", commands[i].synopsis);
    printf(
        "\nGeneral options:\n"
        "  --library=PATH  the tools library to load (default: %s, found beside this program)\n"
        "  --help          this text; after a command, that command's\n"
        "  --version       the version of the library's parameter records\n\n"
        "Messages, errors and progress go to standard error. Exit status: 0 success; %d a usage error "
        "(nothing was done); %d the front end could not do its part (load the library, read a "
        "password); %d the library did not start; otherwise the tool's own result.\n",
        KX_LIBRARY_NAME, EXIT_USAGE, EXIT_FRONT, EXIT_START);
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
    if (c->connects) return check_database_naming(a, c->min_positional);
    if (a->positionals < c->min_positional) return usage("%s: too few arguments", c->name);
    if (a->positionals > c->max_positional) return usage("%s: too many arguments", c->name);
    return 0;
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
    if (!path) return EXIT_FRONT;
    g_library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!g_library) {
        say("kxfront: %s\n", dlerror());
        free(path);
        return EXIT_FRONT;
    }
    if (!ENTRY("DBToolsInit", init) || !ENTRY("DBToolsFini", fini) || !ENTRY("DBToolsVersion", version)) {
        dlclose(g_library);
        free(path);
        return EXIT_FRONT;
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
        result = c->run(a);
        if (result == 0)
            step("done");
        else
            step("failed (result %d)", result);
    }
    fini(&parms);
    dlclose(g_library);
    free(path);
    return result;
}

int main(int argc, char** argv) {
    const char* library = KX_LIBRARY_NAME;
    const a_command* command = NULL;
    an_args args;
    int i = 1, result;
    setvbuf(stderr, NULL, _IONBF, 0);
    g_tty = isatty(STDERR_FILENO);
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
        } else {
            return usage("unknown option \"%s\"", argv[i]);
        }
    }
    if (i == argc) return usage("which command?");
    command = find_command(argv[i]);
    if (!command) return usage("unknown command \"%s\"", argv[i]);
    result = parse_command(command, argc - i - 1, argv + i + 1, &args);
    if (result < 0) return 0;
    if (result == 0) result = check_counts(command, &args);
    if (result) return result;
    return start_and_run(library, command, &args);
}
