/* Log commands: translate, log-info, log-name and transfer. */
#include "front.h"

static int file_key(const an_args* a, char** key);
static int key_connect(const an_args* a, char** connect);

typedef int (*a_translate_fn)(a_translate_log_parms*);

const an_option translate_options[] = {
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

int run_translate(const an_args* a) {
    a_translate_fn translate;
    a_translate_log_parms parms;
    const char* dir = opt(a, "log-dir");
    char* connect = NULL;
    int expected = dir ? 1 : 2, result;
    if (a->positionals != expected)
        return usage(dir ? "translate: with --log-dir, only OUTPUT" : "translate: LOG and OUTPUT are needed");
    if (!*a->positional[a->positionals - 1]) return usage("translate: an empty OUTPUT name");
    if (one_source(a, "translate", "key", 1)) return EXIT_USAGE;
    if (!ENTRY("DBTranslateLog", translate)) return own(EXIT_FRONT);
    if (!key_connect(a, &connect)) return own(EXIT_FRONT);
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

const an_option file_key_options[] = {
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

/* The log of an encrypted database opens with its key, given as the connection's (DBKEY): *connect
 * is that connect string, or null without a key; 0 with the reason said when the key cannot be had. */
static int key_connect(const an_args* a, char** connect) {
    char* key;
    *connect = NULL;
    if (!file_key(a, &key)) return 0;
    if (!key) return 1;
    *connect = calloc(1, quoted_length(key) + 8);
    if (*connect) append_item(*connect, "DBKEY", key);
    keep_key(key);
    return *connect != NULL;
}

static int check_one_key(const an_args* a) {
    if (one_source(a, a->command, "key", 1)) return EXIT_USAGE;
    if (!*a->positional[0]) return usage("%s: an empty file name", a->command);
    return 0;
}

/* The log and mirror names a database file records (read offline), printed once read whole. */
int run_log_info(const an_args* a) {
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

const an_option log_name_options[] = {
    {"log", "NAME", "the transaction log's new name"},
    {"no-log", NULL, "the database keeps no transaction log"},
    {"mirror", "NAME", "the mirror log's new name"},
    {"no-mirror", NULL, "the database keeps no mirror log"},
    {"start-offset", "OFFSET", "the offset the new log starts at, in decimal digits"},
    {"current-position", "OFFSET", "the database's position in the log, in decimal digits"},
    {"timeline", "TEXT", "the log's timeline: a UUID, one blank, a date and time (the form above)"},
    {"generation", "N", "the log's generation number"},
    {"clear-replication", NULL, "forget how far replication has read the log"},
    {"clear-transfer", NULL, "forget how far log transfer has read the log"},
    {"clear-sync", NULL, "forget how far synchronization has read the log"},
    {"show", NULL, "only show the names and offsets, change nothing"},
    {"key-file", "PATH", "the database's encryption key: the first line of this file"},
    {"key-env", "NAME", "the encryption key: the value of this environment variable"},
    {"ask-key", NULL, "ask for the encryption key on the terminal"},
    {NULL, NULL, NULL}};

/* The number of exactly `digits` digits at text, -1 when there are not as many or it passes high; the
 * text after it in *end. */
static int digits_value(const char* text, int digits, int high, const char** end) {
    int i, value = 0;
    for (i = 0; i < digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    *end = text + digits;
    return value <= high ? value : -1;
}

/* A timeline as log-name --show gives it: the 36 characters of a UUID, one blank, then a date and
 * time "YYYY-MM-DD HH:NN", optionally ":SS", a fraction of up to six digits and a zone "+HH:NN". */
static int timeline_text(const char* text) {
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const char* p;
    int i, year, month, day;
    for (i = 0; i < 36; ++i) {
        int dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = text[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return 0;
    }
    if (text[36] != ' ') return 0;
    p = text + 37;
    if ((year = digits_value(p, 4, 9999, &p)) < 1 || *p++ != '-' ||
        (month = digits_value(p, 2, 12, &p)) < 1 || *p++ != '-' ||
        (day = digits_value(p, 2, days[month - 1], &p)) < 1 ||
        (month == 2 && day == 29 && (year % 4 != 0 || (year % 100 == 0 && year % 400 != 0))))
        return 0;
    if (*p++ != ' ' || digits_value(p, 2, 23, &p) < 0 || *p++ != ':' || digits_value(p, 2, 59, &p) < 0)
        return 0;
    if (*p == ':' && digits_value(p + 1, 2, 59, &p) < 0) return 0;
    if (*p == '.') {
        for (i = 1; p[i] >= '0' && p[i] <= '9'; ++i) {
        }
        if (i == 1 || i > 7) return 0;
        p += i;
    }
    if ((*p == '+' || *p == '-') &&
        (digits_value(p + 1, 2, 14, &p) < 0 || *p++ != ':' || digits_value(p, 2, 59, &p) < 0))
        return 0;
    return *p == 0;
}

/* A log offset given on the command line: digits only, below the value that means none. */
static int offset_option(const an_args* a, const char* name) {
    unsigned long long value;
    const char* text = opt(a, name);
    if (!text || (parse_digits(text, &value) && value != ULLONG_MAX)) return 0;
    return usage("log-name: --%s: a log offset (decimal digits only, below %llu), not \"%s\"", name,
                 ULLONG_MAX, text);
}

/* Every value is checked whole before the library is called: nothing is written from a value that
 * only begins like one. */
static int check_log_name_values(const an_args* a, long* generation) {
    if (opt(a, "log") && opt(a, "no-log")) return usage("log-name: --log or --no-log, not both");
    if (opt(a, "mirror") && opt(a, "no-mirror")) return usage("log-name: --mirror or --no-mirror, not both");
    if (opt(a, "log") && !*opt(a, "log"))
        return usage("log-name: --log: an empty name (--no-log is how the log is removed)");
    if (opt(a, "mirror") && !*opt(a, "mirror"))
        return usage("log-name: --mirror: an empty name (--no-mirror is how the mirror is removed)");
    if (opt(a, "generation") && !parse_number(opt(a, "generation"), 0, 65534, generation))
        return usage("log-name: --generation: a whole number from 0 to 65534, not \"%s\"",
                     opt(a, "generation"));
    if (offset_option(a, "start-offset") || offset_option(a, "current-position")) return EXIT_USAGE;
    if (opt(a, "timeline") && !timeline_text(opt(a, "timeline")))
        return usage(
            "log-name: --timeline: a UUID, one blank, then a date and time \"YYYY-MM-DD HH:NN[:SS[.SSSSSS]]"
            "[+HH:NN]\" (as --show gives it), not \"%s\"",
            opt(a, "timeline"));
    return 0;
}

/* Changes (or shows) the log names and offsets a database file records, offline. */
int run_log_name(const an_args* a) {
    int (*change)(a_change_log_parms*);
    a_change_log_parms parms;
    char* key;
    long generation = 0;
    int result = check_one_key(a), changes;
    if (result) return result;
    if ((result = check_log_name_values(a, &generation)) != 0) return result;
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

/* ---- Log transfer: the log's committed changes in the transfer language ---------------------- */

const an_option transfer_options[] = {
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

/* Where OUTPUT's bytes go, by the library's rule (DBCheckOutput): never a file the transfer reads; a
 * regular file (the one a trusted link leads to) is written under a temporary name beside it and renamed
 * into place once complete; a device or pipe is written where it is. The descriptor, or -1 with the
 * reason said; *target and *temp are the caller's to free either way. */
static int open_output(const an_args* a, const char* connect, char** target, char** temp) {
    int (*check)(an_output_check*);
    an_output_check c;
    const char* inputs[2] = {opt(a, "log"), NULL};
    int fd;
    *temp = NULL;
    *target = calloc(1, PATH_MAX);
    if (!*target || !ENTRY("DBCheckOutput", check)) return -1;
    memset(&c, 0, sizeof c);
    c.version = DB_TOOLS_VERSION_NUMBER;
    c.errorrtn = on_error;
    c.warningrtn = on_warning;
    c.output = a->positional[a->positionals - 1];
    /* Offline the connect string carries only the log's key: the log itself is the input. */
    c.connectparms = opt(a, "log") ? NULL : connect;
    c.inputs = inputs;
    c.input_folder = opt(a, "log-dir");
    c.target = *target;
    c.target_size = PATH_MAX;
    if (check(&c) != 0) return -1;
    if (c.in_place) {
        fd = open_output_file(*target, O_CLOEXEC | O_NOCTTY, 0);
        if (fd < 0) say("kxfront: %s: %s\n", *target, strerror(errno));
        return fd;
    }
    /* A name of its own (made new, 0600): a file of the user's beside OUTPUT is never truncated or removed.
     */
    *temp = concat(*target, ".part.", "XXXXXX");
    fd = *temp ? mkostemp(*temp, O_CLOEXEC) : -1;
    if (fd < 0) say("kxfront: %s: %s\n", *temp ? *temp : *target, strerror(errno));
    return fd;
}

/* Written under a temporary name beside OUTPUT, renamed into place once the scan is complete. */
int run_transfer(const an_args* a) {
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
    if (opt(a, "log") && one_source(a, "transfer", "key", 1)) return EXIT_USAGE;
    if (!opt(a, "log") && !opt(a, "connect") && a->positionals < 2)
        return usage("transfer: which log? give a FILE, --connect or --log");
    if (!opt(a, "yes") && stat(output, &st) == 0)
        return usage("transfer: \"%s\" exists: --yes replaces it", output);
    if (!ENTRY("DBTDXKInit", init) || !ENTRY("DBTDXKProcessLog", process) || !ENTRY("DBTDXKFini", fini))
        return own(EXIT_FRONT);
    excluded = name_list(a, "exclude-user", &failed);
    if (failed) return own(EXIT_FRONT);
    /* Offline, only a key: the log file of an encrypted database opens with it. */
    if (opt(a, "log") ? !key_connect(a, &connect) : !(connect = connect_string(a))) {
        free_names(excluded);
        return own(EXIT_FRONT);
    }
    keep_connect(connect);
    fd = open_output(a, connect, &target, &temp);
    memset(&out, 0, sizeof out);
    out.file = fd >= 0 ? fdopen(fd, "w") : NULL;
    if (!out.file) {
        if (fd >= 0) say("kxfront: %s: %s\n", temp ? temp : output, strerror(errno));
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
