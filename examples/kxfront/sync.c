/* Synchronization: sync, with its own switches or the client's. */
#include "front.h"

static void sync_show_wait_locked(void);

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

/* A phase is shown only as the wait in it grows: the client says each step once in its messages, and
 * its phase texts say most of them again. */
static short on_sync_text(const char* text) {
    if (!text || !*text) return 1;
    pthread_mutex_lock(&g_out_lock);
    sync_phase(text);
    snprintf(g_progress, sizeof g_progress, "%s", text);
    pthread_mutex_unlock(&g_out_lock);
    return 1;
}

/* The client's log texts are the details of its steps (log offsets, commits, connections closed):
 * shown when its verbosity is asked for. */
static int g_sync_details;

static short on_sync_log(const char* text) {
    return g_sync_details ? on_message(text) : 0;
}

static short on_progress_numbers(unsigned int percent, unsigned int maximum) {
    (void)maximum;
    pthread_mutex_lock(&g_out_lock);
    if (percent <= 100) g_phase_percent = percent;
    pthread_mutex_unlock(&g_out_lock);
    return 1;
}

/* Phases the client's events mark, in our words (the codes are the client's). */
/* Where the run stands between its synchronizations (events 101: one starts, 112: one ended, with
 * its result); set by the client's worker. Where it stood when a stop was first seen (-1: none seen
 * yet): a synchronization that failed before it began (its outputs) ends with 112 too. */
static atomic_int g_syncs_ended, g_sync_running;
static int g_last_sync_result, g_stop_ended_at = -1, g_stop_in_sync;

static short on_sync_event(unsigned int code, void* data, unsigned int length) {
    static const struct {
        unsigned code;
        const char* phase;
    } phases[] = {{102, "scanning the transaction log for the upload"},
                  {104, "connecting to the synchronization server"},
                  {108, "waiting for the server's download"}};
    size_t i;
    if (code == 101) g_sync_running = 1;
    if (code == 112) {
        unsigned int result = 0;
        if (data && length >= sizeof result) memcpy(&result, data, sizeof result);
        g_sync_running = 0;
        g_last_sync_result = (int)result;
        ++g_syncs_ended;
    }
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
    if (g_stop && g_stop_ended_at < 0) {
        g_stop_in_sync = g_sync_running;
        g_stop_ended_at = g_syncs_ended;
    }
    return g_stop ? 0 : 1;
}

typedef int (*a_sync_fn)(a_sync_db*);
typedef int (*a_sync_init_fn)(a_sync_db*);
typedef int (*a_sync_parse_fn)(a_sync_db*, char**, unsigned int*, DbsyncParseCmdlineInfo*);
typedef void (*a_sync_free_fn)(a_sync_db*);

/* The command's own arguments as given, for the client's echo of its command line. */
char** g_command_argv;

/* Reports through our callbacks; Ctrl-C and TERM stop it through its message-queue routine. */
static int sync_run(a_sync_fn sync, a_sync_db* record, char** argv) {
    int result;
    record->version = DB_TOOLS_VERSION_NUMBER;
    record->errorrtn = on_error;
    record->msgrtn = on_message;
    record->warningrtn = on_warning;
    record->logrtn = on_sync_log;
    g_sync_details = record->verbose || record->verbose_all || record->verbose_row_cnt ||
                     record->verbose_options || record->verbose_row_data || record->verbose_hooks ||
                     record->verbose_upload || record->verbose_download || record->verbose_protocol ||
                     record->verbose_server;
    record->progress_msg_rtn = on_sync_text;
    record->progress_index_rtn = on_progress_numbers;
    record->eventrtn = on_sync_event;
    record->msgqueuertn = sync_queue;
    record->argv = argv;
    step("synchronization client (Ctrl-C stops it)");
    sync_phase("");
    result = sync(record);
    on_status(NULL);
    /* A run stopped after a synchronization ended, before the next began (a schedule's wait), or a
     * server-mode run stopped while it waited for a request: like the agent, such a run goes on until
     * it is stopped, so the stop is its end. Where it stood is read when the stop was first seen (a
     * stop while an output waits for its reader ends the run later). Each failure was said when it
     * came; the status says whether the last synchronization failed (the client's own code then,
     * which an exit-code hook may have chosen), not whether an earlier one did. */
    const int seen = g_stop_ended_at >= 0;
    const int ended = seen ? g_stop_ended_at : g_syncs_ended;
    const int in_sync = seen ? g_stop_in_sync : g_sync_running;
    if (g_stop && !in_sync && (ended > 0 || record->server_mode)) {
        g_stop_ends = 1;
        if (ended > 0) {
            g_stop_between = 1;
            if (g_last_sync_result == 0) result = 0;
        }
    }
    /* The server refused the user or its password: the run's detail says so. */
    g_login_refused = record->result_detail == 25206;
    return result;
}

/* The front end's own secret options, which may stand before the client's switches. */
const an_option sync_secret_options[] = {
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

/* The options of the secrets, and the verbosity that would show them: before the library is
 * loaded. Secrets on the command line itself are judged by the library (refuse_secret_switches). */
int check_sync_switches(const an_args* raw) {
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
        if (arg[0] == '-' && arg[1] == 'v' && (strchr(arg + 2, 'p') || strchr(arg + 2, 'c')))
            return usage(
                "sync: %s would show passwords or connect strings; the client's output never shows them",
                arg);
    }
    return 0;
}

/* Secrets never come from the command line, where every user sees them (the process list). The
 * library's one rule of secrets judges the arguments (a switch that takes one, a text that gives a
 * password or key a value, in any spelling its parsers read): the index of the first argument of
 * argv (from element 1) that is or holds one, 0 when none; -1 (said) without the library's judge. */
static int secret_argument(char* const* argv) {
    unsigned int (*judge)(char* const*);
    if (!ENTRY("DBToolsSecretArgument", judge)) return -1;
    return (int)judge(argv);
}

/* The refusal of a secret given as `what`, before any work; the secret itself is never said. */
static int refuse_secret(const char* what, const char* instead) {
    return usage("sync: %s is or holds a password or key, where every user sees it (the process list): %s",
                 what, instead ? instead : "keep it in the database's options instead");
}

/* The client's switches as given: the secret is named by the switch it follows. */
static int refuse_secret_switches(void) {
    static const struct {
        const char* name;
        const char* instead;
    } advice[] = {
        {"-mp",
         "give it with --server-password-file, --server-password-env or --ask-server-password before "
         "the switches"},
        {"-mn",
         "give it with --new-server-password-file, --new-server-password-env or "
         "--ask-new-server-password before the switches"},
        {"-ek", "give it with --key-file, --key-env or --ask-key before the switches"},
        {"-c",
         "leave it out (it is asked for) or give it with --password-file, --password-env, --key-file or "
         "--key-env before the switches"}};
    const char *before, *instead = NULL;
    char what[96];
    int at = secret_argument(g_command_argv);
    size_t k;
    if (at <= 0) return at < 0 ? own(EXIT_FRONT) : 0;
    before = g_command_argv[at - 1];
    if (at > 1 && before[0] == '-' && !strchr(before, '=')) {
        snprintf(what, sizeof what, "the value of %.64s", before);
        for (k = 0; k < sizeof advice / sizeof advice[0]; ++k)
            if (strcasecmp_ascii(before, advice[k].name) == 0) instead = advice[k].instead;
    } else {
        snprintf(what, sizeof what, "argument %d", at);
    }
    return refuse_secret(what, instead);
}

/* The front end's own options, each value judged apart; --connect, which every command takes,
 * carries its password as its help says. */
static int refuse_secret_options(const an_args* a) {
    char what[96];
    int i, at;
    for (i = 0; i < a->options; ++i) {
        char* one[3];
        if (!a->values[i] || strcmp(a->names[i], "connect") == 0) continue;
        one[0] = (char*)"sync";
        one[1] = (char*)a->values[i];
        one[2] = NULL;
        at = secret_argument(one);
        if (at < 0) return own(EXIT_FRONT);
        if (at == 0) continue;
        snprintf(what, sizeof what, "the value of --%.64s", a->names[i]);
        return refuse_secret(what, NULL);
    }
    return 0;
}

/* The secret of one of the three kinds (the database's, the server's, the new server one) from its
 * file, variable or terminal, into *out (null when the options name none and it is not asked).
 * Without an option it is asked when `ask_unnamed` says so, and an empty answer is none. 0 with the
 * reason said. */
static int sync_secret(const an_args* a, const char* kind, const char* what, int is_new, int ask_unnamed,
                       char** out) {
    char file[64], env[64], ask[64];
    a_secret_source source;
    int named;
    *out = NULL;
    snprintf(file, sizeof file, "%s-file", kind);
    snprintf(env, sizeof env, "%s-env", kind);
    snprintf(ask, sizeof ask, "ask-%s", kind);
    source.file = opt(a, file);
    source.env = opt(a, env);
    named = source.file || source.env || opt(a, ask);
    if (!named && !ask_unnamed) return 1;
    *out = get_secret(&source, what, is_new);
    if (!*out) return 0;
    if (!named && !**out) {
        wipe_free(*out);
        *out = NULL;
    }
    return 1;
}

/* The secrets at the server. The server's password is asked as the database's is when no option
 * gives it, standard input is a terminal and the run talks to the server (a download file applied
 * does not); an empty answer is none, for a server that takes none. 0 with the reason said. */
static int sync_server_secrets(const an_args* a, a_sync_db* record) {
    int ask = isatty(STDIN_FILENO) && !record->apply_dnld_file;
    if (!sync_secret(a, "server-password",
                     ask ? "Password at the server (empty: none)" : "Password at the server", 0, ask,
                     &record->password) ||
        !sync_secret(a, "new-server-password", "New password at the server", 1, 0, &record->new_password))
        return 0;
    if (record->new_password) record->new_password_given = 1;
    return 1;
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
        "Secrets never come from the command line: -mp, -mn, -ek and -ap are refused, and so is\n"
        "any argument that gives a password or key a value (in -c, -e, ...). They come, before the\n"
        "switches, from:\n");
    print_options(sync_secret_options);
    printf(
        "\nWithout --password-file or --password-env the database's password is asked on the terminal;\n"
        "so is the password at the server, when standard input is a terminal (empty: none).\n"
        "kxfront sync --help explains the front end's own form, kxfront sync FILE [options].\n");
}

/* The client's own switches, handed to its command-line parser as given; its secrets from the front
 * end's options (or asked), never from the command line. */
int run_sync_switches(const an_args* raw) {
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
    if ((result = refuse_secret_switches()) != 0) return result;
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
        password = get_secret(&pw, "Password of the connect string's user", 0);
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
    if (result == EXIT_OK && !sync_server_secrets(&a, &record)) result = own(EXIT_FRONT);
    if (result == EXIT_OK) result = sync_run(sync, &record, argv);
    wipe_free(record.password);
    wipe_free(record.new_password);
    record.password = record.new_password = NULL;
    /* The parser's memory goes with the record as it made it. */
    record.connect_string = given_connect;
    free_cmd(&record);
    return result;
}

const an_option sync_options[] = {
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
    {"yes", NULL, "replace an existing download file or upload copy without asking"},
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
int check_sync(const an_args* a) {
    a_sync_db probe;
    struct stat st;
    int i;
    if ((opt(a, "download-only") != NULL) + (opt(a, "upload-only") != NULL) + (opt(a, "ping") != NULL) > 1)
        return usage("sync: one of --download-only, --upload-only and --ping");
    if (one_source(a, "sync", "server-password", 1) || one_source(a, "sync", "new-server-password", 1))
        return EXIT_USAGE;
    for (i = 0; i < 2; ++i) {
        const char* name = opt(a, i ? "upload-copy" : "create-download-file");
        if (name && !*name)
            return usage("sync: an empty --%s name", i ? "upload-copy" : "create-download-file");
        /* A device or pipe is written as it is; a file would be replaced. */
        if (name && !opt(a, "yes") && stat(name, &st) == 0 && S_ISREG(st.st_mode))
            return usage("sync: \"%s\" exists: --yes replaces it", name);
    }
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
int run_sync(const an_args* a) {
    a_sync_fn sync;
    a_sync_init_fn init_cmd;
    a_sync_db record;
    char* connect;
    int i, result;
    memset(&record, 0, sizeof record);
    if ((result = refuse_secret_options(a)) != 0) return result;
    if (!ENTRY("DBSynchronizeLog", sync) || !ENTRY("DbvzsyncInitCmdObj", init_cmd)) return own(EXIT_FRONT);
    init_cmd(&record);
    connect = connect_string_and_key(a, &record.encryption_key);
    if (!connect) return own(EXIT_FRONT);
    keep_connect(connect);
    record.connect_string = connect;
    result = EXIT_OK;
    record.apply_dnld_file = (char*)opt(a, "apply-download-file");
    if (!sync_server_secrets(a, &record)) result = own(EXIT_FRONT);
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
