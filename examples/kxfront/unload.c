/* Unload and reload: unload and reload. */
#include "front.h"

typedef int (*an_unload_fn)(an_unload_db*);

const an_option unload_options[] = {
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
int run_unload(const an_args* a) {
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

/* ---- Reload: running a reload script ---------------------------------------------------------- */

const an_option reload_options[] = {
    {"data-key-file", "PATH",
     "the data files' key (the script's parameter encryption_key): first line of this file"},
    {"data-key-env", "NAME", "the data files' key: the value of this environment variable"},
    {NULL, NULL, NULL}};

typedef void (*an_execute_fn)(struct a_sqlca*, const char*, unsigned int);
typedef void (*an_end_fn)(struct a_sqlca*, unsigned int);
typedef char* (*an_error_text_fn)(const struct a_sqlca*, char*, int);

typedef void (*a_prepare_fn)(struct a_sqlca*, const char*, unsigned short*, const char*, void*, void*,
                             unsigned int);
typedef void (*a_drop_fn)(struct a_sqlca*, const char*, unsigned short*);
typedef int (*a_cancel_fn)(struct a_sqlca*);
typedef unsigned short (*a_charset_fn)(struct a_sqlca*, const char*);

/* The runtime's whole text of the area's last outcome (a path in it is never cut), to be freed;
 * NULL without memory. The runtime says no length: a text that fills the room may be cut, so the
 * room grows. */
static char* whole_error_text(an_error_text_fn error_text, const struct a_sqlca* ca) {
    size_t size = 512;
    for (;;) {
        char* text = malloc(size);
        if (!text) return NULL;
        error_text(ca, text, (int)size);
        if (strlen(text) + 1 < size || size >= ((size_t)1 << 24)) return text;
        free(text);
        size *= 4;
    }
}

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

/* Each statement is committed as it ends: a ROLLBACK would take back nothing, and the changes a script
 * meant to undo would stay. The server reads each statement whole before any runs (a ROLLBACK in a
 * batch or a block as well as one standing alone), and refuses one that holds a ROLLBACK as it is
 * prepared while the option allow_rollback is Off; the option stays set for the run, so that one
 * reached only as the script runs (in a procedure it calls) is refused too. 0 when none holds one,
 * else the status, said. */
static int refuse_rollbacks(const char* script, const a_script* sc, struct a_sqlca* ca,
                            an_execute_fn execute) {
    a_prepare_fn prepare;
    a_drop_fn drop;
    int i;
    if (!ENTRY("dbpp_prepare_describe_16", prepare) || !ENTRY("dbpp_dropstmt", drop)) return own(EXIT_FRONT);
    execute(ca, "SET TEMPORARY OPTION allow_rollback = 'Off'", 0);
    if (ca->sqlcode < 0) {
        say("kxfront: %s: the server cannot refuse a ROLLBACK, which would take back nothing in a reload; "
            "nothing was run\n",
            script);
        return own(EXIT_FAILED);
    }
    for (i = 0; i < sc->count; ++i) {
        unsigned short number = 0;
        int line = sc->lines[i];
        prepare(ca, "reload", &number, sc->statements[i], NULL, NULL, 0);
        if (ca->sqlcode == SQL_ROLLBACK_REFUSED) {
            /* The line of the ROLLBACK itself: the server says where in the statement it stands. */
            const char* p = sc->statements[i];
            const char* at =
                p + (ca->sqlerrd[1] > 0 && (size_t)ca->sqlerrd[1] <= strlen(p) ? ca->sqlerrd[1] : 0);
            for (; p < at; ++p) line += *p == '\n';
            say("kxfront: %s, line %d: a ROLLBACK takes back nothing in a reload, where each statement is "
                "committed as it ends; nothing was run\n",
                script, line);
            return own(EXIT_FAILED);
        }
        if (ca->sqlcode >= 0) drop(ca, "reload", &number);
    }
    return 0;
}

/* A statement of the script as the library gives it: kept (a script's parameters apart). */
static int take_statement(void* context, const char* statement, unsigned long line) {
    return script_add((a_script*)context, statement, line > INT_MAX ? INT_MAX : (int)line) ? 0 : 1;
}

/* Runs each statement of SCRIPT in order, each committed; the first that fails stops the run (it
 * is rolled back, and the statements before it stay). */
int run_reload(const an_args* a) {
    a_start_fn start;
    a_stop_fn stop;
    an_execute_fn execute;
    an_end_fn commit, rollback;
    an_error_text_fn error_text;
    a_cancel_fn cancel;
    a_charset_fn speak;
    a_start_db_parms parms;
    struct a_sqlca ca;
    a_reload_watch watch;
    pthread_t watcher;
    int watching;
    a_script sc;
    a_script_statements read;
    int (*statements)(a_script_statements*);
    char *connect, *key = NULL;
    const char* script = a->positional[a->positionals - 1];
    int i, result = 0;
    if (!*script) return usage("reload: an empty SCRIPT name");
    if (one_source(a, "reload", "data-key", 0)) return EXIT_USAGE;
    if (!ENTRY("StartDatabaseWithCA", start) || !ENTRY("StopDatabase", stop) ||
        !ENTRY("dbpp_execute_imm", execute) || !ENTRY("dbpp_commit", commit) ||
        !ENTRY("dbpp_rollback", rollback) || !ENTRY("sqlerror_message", error_text) ||
        !ENTRY("db_cancel_request", cancel) || !ENTRY("db_change_char_charset", speak) ||
        !ENTRY("DBReloadScriptStatements", statements))
        return own(EXIT_FRONT);
    memset(&watch, 0, sizeof watch);
    atomic_init(&watch.done, 0);
    /* The library reads and cuts the script as its own reload does: in the set the script states
     * (else the terminal's, which the library was given), a "go" inside a quoted text ending
     * nothing. Nothing runs before the whole script has been read. */
    memset(&sc, 0, sizeof sc);
    memset(&read, 0, sizeof read);
    read.version = DB_TOOLS_VERSION_NUMBER;
    read.errorrtn = on_error;
    read.script_file = script;
    read.statement = take_statement;
    read.context = &sc;
    result = statements(&read);
    if (result != 0) {
        if (result == 2) say("kxfront: out of memory\n");
        script_free(&sc);
        return own(EXIT_FAILED);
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
    result = start_database(start, &parms, &ca, connect);
    if (result != 0) {
        script_free(&sc);
        return result;
    }
    if (!speak(&ca, "UTF-8")) {
        char* text = whole_error_text(error_text, &ca);
        say("kxfront: %s: the statements cannot be sent in UTF-8: %s; nothing was run\n", script,
            text ? text : "out of memory");
        free(text);
        stop(&parms);
        script_free(&sc);
        return own(EXIT_FAILED);
    }
    result = refuse_rollbacks(script, &sc, &ca, execute);
    if (result != 0) {
        stop(&parms);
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
            char* text;
            char* shown;
            const int32_t code = ca.sqlcode;
            text = whole_error_text(error_text, &ca);
            rollback(&ca, 0);
            on_status(NULL);
            if (g_stop) {
                free(text);
                break;
            }
            /* The server speaks UTF-8 on this connection; the terminal its own set. */
            shown = text ? utf8_for_terminal(text) : NULL;
            say("error: %s, line %d: %s\n", script, sc.lines[i],
                shown  ? shown
                : text ? text
                       : "out of memory");
            free(shown);
            free(text);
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
