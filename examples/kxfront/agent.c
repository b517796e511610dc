/* The replication agent and the dump of its messages: agent and msg-dump. */
#include "front.h"

typedef int (*an_agent_fn)(a_quillan_sql*);

/* The agent's wait: a stop (Ctrl-C, TERM) answers 0 at the next call. */
static short agent_wait(int milliseconds) {
    struct timespec t;
    t.tv_sec = milliseconds / 1000;
    t.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    if (!g_stop) nanosleep(&t, NULL);
    return g_stop ? 0 : 1;
}

const an_option agent_options[] = {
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
 * consolidated database when asked). Judged by the library's rule first: never a file of the database;
 * a link to be trusted leads to its file, a device or pipe is written where it is. 0 with the reason
 * said when it cannot be opened. */
static int open_output_log(const char* path, const char* connect) {
    int (*check)(an_output_check*);
    an_output_check c;
    char target[PATH_MAX];
    int fd;
    if (!ENTRY("DBCheckOutput", check)) return 0;
    memset(&c, 0, sizeof c);
    c.version = DB_TOOLS_VERSION_NUMBER;
    c.errorrtn = on_error;
    c.warningrtn = on_warning;
    c.output = path;
    c.connectparms = connect;
    c.target = target;
    c.target_size = sizeof target;
    if (check(&c) != 0) return 0;
    fd = open_output_file(target, O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    g_output_log = fd >= 0 ? fdopen(fd, "a") : NULL;
    if (!g_output_log) {
        say("kxfront: %s: %s\n", path, strerror(errno));
        if (fd >= 0) close(fd);
        return 0;
    }
    setvbuf(g_output_log, NULL, _IOLBF, 0);
    return 1;
}

/* 0 when a line of the output log did not reach it whole (a full disk): said, and the run failed. */
static int close_output_log(void) {
    int err = g_output_log_error;
    if (!g_output_log) return 1;
    errno = 0;
    if (fclose(g_output_log) != 0 && !err) {
        err = errno ? errno : EIO;
        say("kxfront: the output log %s could not be written whole: %s\n", g_output_log_name, strerror(err));
    }
    g_output_log = NULL;
    return err == 0;
}

int run_agent(const an_args* a) {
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
    connect = connect_string(a);
    if (!connect) return own(EXIT_FRONT);
    keep_connect(connect);
    g_output_log_name = opt(a, "output-log");
    if (opt(a, "output-log") && !open_output_log(opt(a, "output-log"), connect)) return own(EXIT_FAILED);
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
    /* A log that lost lines fails the run, stopped or not. */
    if (!close_output_log()) return own(EXIT_FAILED);
    if (g_stop && opt(a, "once")) {
        say("The pass was stopped by %s before its end.\n", stop_name());
        return own(EXIT_INTERRUPTED);
    }
    /* Without --once the agent runs until it is stopped: that is its end. */
    if (g_stop && result == 0) say("The agent was stopped by %s.\n", stop_name());
    return result;
}

/* ---- Replication messages ----------------------------------------------------------------------- */

const an_option msg_dump_options[] = {
    {"into", "DIRECTORY", "write the dumps there (default: the current directory)"}, {NULL, NULL, NULL}};

/* Whether the name is that of a dump, "<n>.dmp". */
static int is_dump_name(const char* name) {
    const char* p = name;
    while (*p >= '0' && *p <= '9') ++p;
    return p != name && strcmp(p, ".dmp") == 0;
}

/* The first dump an earlier run left in the current folder, into name[size]; 0 when there is none
 * (or the folder cannot be listed: writing into it then fails with its reason). */
static int earlier_dump(char* name, size_t size) {
    DIR* dir = opendir(".");
    struct dirent* entry;
    int found = 0;
    if (!dir) return 0;
    while (!found && (entry = readdir(dir)) != NULL)
        if (is_dump_name(entry->d_name)) {
            snprintf(name, size, "%s", entry->d_name);
            found = 1;
        }
    closedir(dir);
    return found;
}

/* Dumps the messages waiting at a file link's address, each into "<n>.dmp"; nothing is deleted, and
 * no earlier dump is overwritten: a folder that holds one is refused. */
int run_msg_dump(const an_args* a) {
    int (*dump)(a_msg_dump_parms*);
    a_msg_dump_parms parms;
    const char* address = a->positional[0];
    const char* root = getenv("KX_FILE_DIRECTORY");
    const char* into = opt(a, "into") ? opt(a, "into") : ".";
    char* folder;
    char earlier[sizeof(((struct dirent*)0)->d_name)];
    struct stat st;
    int result, count;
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
    if (earlier_dump(earlier, sizeof earlier))
        return usage(
            "msg-dump: %s already holds %s of an earlier dump, which would be overwritten: dump into an "
            "empty folder (--into), or move the earlier dumps away",
            into, earlier);
    memset(&parms, 0, sizeof parms);
    parms.version = 1;
    parms.msgrtn = on_message;
    parms.address = address;
    step("messages waiting at %s, dumped into %s", address, into);
    result = dump(&parms);
    if (result == 0) {
        /* The folder held no dump before: each one there now is this run's, numbered from 0. */
        for (count = 0;; ++count) {
            snprintf(earlier, sizeof earlier, "%d.dmp", count);
            if (stat(earlier, &st) != 0) break;
        }
        if (count == 0)
            say("No message is waiting at %s: nothing was dumped.\n", address);
        else if (count == 1)
            say("1 message dumped into %s (0.dmp).\n", into);
        else
            say("%d messages dumped into %s (0.dmp to %d.dmp).\n", count, into, count - 1);
    }
    return result;
}
