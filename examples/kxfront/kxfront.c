/* kxfront: the database tools from the command line. It loads the tools library as any program
 * would (dlopen), fills one parameter record per command and calls the tool's entry point;
 * `kxfront --help` lists the commands and `kxfront COMMAND --help` explains one.
 *
 * Everything the library says (messages, errors, progress) and the front end's own steps go to
 * standard error, unbuffered and in the order they happen; answers (a release number, a list) go to
 * standard output, and only once the command has succeeded. Every command ends with one exit status
 * of the table below (README, "Exit status"): the tool's own result is said on standard error. */
#include "front.h"

#ifndef KX_LIBRARY_NAME
#define KX_LIBRARY_NAME "libkxtool17_r.so"
#endif

static const struct {
    int code;
    const char* meaning;
} exit_table[] = {{EXIT_OK, "success"},
                  {EXIT_FAILED, "failed (the reason is said)"},
                  {EXIT_DAMAGED, "a database or log is damaged"},
                  {EXIT_NOT_FOUND,
                   "not found: the file is missing, a named table or collation does not exist, or no "
                   "database or log of this system"},
                  {EXIT_LOGIN, "wrong user, password or encryption key"},
                  {EXIT_INTERRUPTED, "interrupted (Ctrl-C) before the end"},
                  {EXIT_USAGE, "usage: the command line was refused, nothing was done"},
                  {EXIT_FRONT, "the front end could not do its own part (read a password, load the library)"},
                  {EXIT_START, "the library did not start (its resources are missing)"}};

static const char* exit_meaning(int code) {
    size_t i;
    for (i = 0; i < sizeof exit_table / sizeof exit_table[0]; ++i)
        if (exit_table[i].code == code) return exit_table[i].meaning;
    return "failed";
}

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

#define CONNECT_HELP                                                                                    \
    "The database is a FILE (its user and password from the options; without a password option it is "  \
    "asked for on the terminal) or a whole --connect string, such as \"UID=DBA;PWD=...;DBF=demo.db\". " \
    "Names are quoted into the connect string as the library reads them."

static const an_option no_options[] = {{NULL, NULL, NULL}};

static const char* translate_file(const an_args* a) {
    return opt(a, "log-dir") ? NULL : a->positional[0];
}

static const char* transfer_file(const an_args* a) {
    return opt(a, "log");
}

/* The tools' results that mean more than a failure (see a_result). */
static const a_result collation_results[] = {{2, EXIT_DAMAGED}, {0, 0}};
static const a_result create_results[] = {{3, EXIT_FAILED}, {DB_TOOLS_NOT_FOUND, EXIT_NOT_FOUND}, {0, 0}};
static const a_result validate_results[] = {{1, EXIT_DAMAGED},
                                            {2, LOOK_CONNECT},
                                            {5, EXIT_INTERRUPTED},
                                            {DB_TOOLS_NOT_FOUND, EXIT_NOT_FOUND},
                                            {0, 0}};
static const a_result backup_results[] = {
    {2, EXIT_DAMAGED}, {3, EXIT_FAILED}, {5, EXIT_INTERRUPTED}, {255, EXIT_USAGE}, {0, 0}};
static const a_result truncate_results[] = {{3, EXIT_FAILED}, {5, EXIT_INTERRUPTED}, {0, 0}};
static const a_result erase_results[] = {{4, EXIT_FAILED}, {0, 0}};
static const a_result created_version_results[] = {{2, EXIT_NOT_FOUND}, {4, EXIT_FAILED}, {0, 0}};
static const a_result log_info_results[] = {{3, EXIT_NOT_FOUND}, {4, EXIT_LOGIN}, {0, 0}};
static const a_result log_name_results[] = {{2, EXIT_NOT_FOUND}, {4, EXIT_FAILED}, {15, EXIT_FAILED}, {0, 0}};
/* A scan's results: 2 a damaged log, -101 cancelled (also as its 16 bits), 247 a position not
 * found, a table named that the log does not have; translate's 3 an output it cannot make, 255 a
 * source list or range it refused. */
static const a_result translate_results[] = {{2, EXIT_DAMAGED},
                                             {3, EXIT_FAILED},
                                             {4, EXIT_FAILED},
                                             {DB_TOOLS_NOT_FOUND, EXIT_NOT_FOUND},
                                             {247, EXIT_FAILED},
                                             {255, EXIT_USAGE},
                                             {-101, EXIT_INTERRUPTED},
                                             {65435, EXIT_INTERRUPTED},
                                             {0, 0}};
static const a_result transfer_results[] = {{2, EXIT_DAMAGED},         {4, EXIT_FAILED},
                                            {255, EXIT_USAGE},         {-101, EXIT_INTERRUPTED},
                                            {65435, EXIT_INTERRUPTED}, {0, 0}};
static const a_result unload_results[] = {{2, EXIT_DAMAGED},     {3, EXIT_FAILED},
                                          {5, EXIT_INTERRUPTED}, {DB_TOOLS_NOT_FOUND, EXIT_NOT_FOUND},
                                          {255, EXIT_FAILED},    {0, 0}};
/* The synchronization client: 248 a refused login (the run's detail tells) or refused options. */
static const a_result sync_results[] = {{3, EXIT_FAILED},  {4, EXIT_FAILED},  {5, EXIT_INTERRUPTED},
                                        {19, EXIT_FAILED}, {248, LOOK_LOGIN}, {0, 0}};

static const a_command commands[] = {
    {"create", "create FILE [options]",
     "Creates a database file (with a transaction log beside it unless --no-log). The administrator's "
     "password is yours: asked twice on the terminal, or from --password-file or --password-env. "
     "kxfront collations lists the collations (their labels) that --collation takes.",
     create_options, 0, 1, 1, run_create, 0, create_results, EXIT_FAILED, NULL},
    {"info", "info FILE|--connect=STRING [options]",
     "Shows what a database says of itself: its files, page size, character set and collation, its "
     "options and properties (and with --page-usage the pages each table takes). A database that is not "
     "running is started for the command and stopped after it. " CONNECT_HELP,
     info_options, 1, 0, 0, run_info, 0, NULL, LOOK_CONNECT, NULL},
    {"validate", "validate FILE|--connect=STRING [options]",
     "Validates a database: its pages and every table (or those named). A check that fails gives the exit "
     "status of damage. Ctrl-C stops a run, the check running cancelled. " CONNECT_HELP,
     validate_options, 1, 0, 0, run_validate, 0, validate_results, LOOK_CONNECT, NULL},
    {"backup", "backup FILE|--connect=STRING DIRECTORY [options]",
     "Backs up a database and its log into DIRECTORY (made when missing, the owner's alone); a copy already "
     "there is asked for before it is replaced, unless --yes. "
     "Ctrl-C or TERM stops a run (status 5; the copies already there stay as they were). A live backup "
     "(--mode=live) keeps copying the log as the server writes it and never ends by itself: Ctrl-C or TERM "
     "ends it, with its copy whole up to the stop (status 0). " CONNECT_HELP,
     backup_options, 1, 1, 1, run_backup, 0, backup_results, LOOK_CONNECT, NULL},
    {"truncate-log", "truncate-log FILE|--connect=STRING [options]",
     "Truncates a database's transaction log: the server ends the log, starts a new, empty one "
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
     "the database must not be running); --show only shows them, in the forms the options take: an "
     "offset in decimal digits, a timeline as a UUID, one blank, and a date and time "
     "\"YYYY-MM-DD HH:NN[:SS[.SSSSSS]][+HH:NN]\" (the zone also -HH:NN).",
     log_name_options, 0, 1, 1, run_log_name, 0, log_name_results, LOOK_FILE, NULL},
    {"upgrade", "upgrade FILE|--connect=STRING [options]",
     "Upgrades a database's system objects to this release. " CONNECT_HELP, no_options, 1, 0, 0, run_upgrade,
     0, NULL, LOOK_CONNECT, NULL},
    {"collation", "collation FILE|--connect=STRING OUTPUT [options]",
     "Writes the database's collation into the definition file OUTPUT. " CONNECT_HELP, collation_options, 1,
     1, 1, run_collation, 0, collation_results, LOOK_CONNECT, NULL},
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
     "is). The log file of an encrypted database takes its key (--key-file, --key-env or "
     "--ask-key). " CONNECT_HELP,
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
     "The library's main job in DIRECTORY (made when it is not there): creates the database NAME (demo.db) "
     "with a log, reads which "
     "release created it and what it says of itself, validates it, backs it up into DIRECTORY/backup and "
     "erases the copy. The password is asked as for create.",
     demo_options, 0, 1, 2, run_demo, 0, NULL, LOOK_CONNECT, NULL},
    {"agent", "agent FILE|--connect=STRING [options]",
     "Runs the message-replication agent of a database: sends its changes to its remote users and applies "
     "the messages they sent, until Ctrl-C or a TERM signal (or one pass with --once). " CONNECT_HELP,
     agent_options, 1, 0, 0, run_agent, 0, NULL, LOOK_CONNECT, NULL},
    {"msg-dump", "msg-dump ADDRESS [options]",
     "Writes each replication message waiting at a file link's ADDRESS into \"<n>.dmp\" (numbered from 0) "
     "and deletes none, and says how many it wrote (none when nothing waits). A folder that already holds "
     "dumps (\"<n>.dmp\" of an earlier run) is refused, so that nothing is overwritten: dump into an "
     "empty folder (--into), or move the earlier dumps away. The link's folder comes from KX_FILE_DIRECTORY, "
     "else ADDRESS is an absolute path. An "
     "address whose folder is not there, or no folder, fails; so does a dump that cannot be written, and one "
     "with a message that cannot be read, which is named: then no dump is left.",
     msg_dump_options, 0, 1, 1, run_msg_dump, 0, NULL, EXIT_FAILED, NULL},
    {"sync", "sync FILE|--connect=STRING [options]",
     "Synchronizes a database with its synchronization server: sends the changes of its subscriptions "
     "(those of each --publication and --subscription, else every one of the remote user), applies the "
     "server's in one transaction and records how far it got; the server's address and protocol are the "
     "remote user's. The server's password comes from a file or a variable; without them it is asked on the "
     "terminal (an empty answer: none) when standard input is one and the run talks to the server. Progress "
     "shows the phase and how long the server has been waited for; Ctrl-C stops a run. "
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

/* The width help is wrapped at: COLUMNS, else the terminal's on standard output, else 80. */
static int help_width(void) {
    struct winsize size;
    long columns;
    if (getenv("COLUMNS") && parse_number(getenv("COLUMNS"), 20, 1000, &columns)) return (int)columns;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
    return 80;
}

/* The columns a text takes: a UTF-8 character is one, whatever its bytes. */
static int columns_of(const char* text, size_t length) {
    int n = 0;
    size_t i;
    for (i = 0; i < length; ++i)
        if (((unsigned char)text[i] & 0xC0) != 0x80) ++n;
    return n;
}

/* Prints text in lines broken at blanks: the first goes on from column `at` (what is already on the
 * line), the others start at column `indent`. A word longer than a line gets a line of its own. */
static void print_wrapped(const char* text, int at, int indent) {
    const int width = help_width();
    int column = at, first = 1;
    while (*text) {
        size_t word = strcspn(text, " ");
        int cols = columns_of(text, word);
        if (!first && column + 1 + cols > width) {
            printf("\n%*s", indent, "");
            column = indent;
        } else if (!first) {
            putchar(' ');
            ++column;
        }
        fwrite(text, 1, word, stdout);
        column += cols;
        first = 0;
        text += word;
        while (*text == ' ') ++text;
    }
    putchar('\n');
}

static void print_help(void) {
    size_t i;
    printf("Usage: kxfront ");
    print_wrapped("[--library=PATH] [--quiet] COMMAND [options] [--] [arguments]", 15, 15);
    printf("       kxfront COMMAND --help\n\n");
    print_wrapped(
        "kxfront is the command line of the database tools: it creates, inspects, validates, backs up, "
        "upgrades and erases databases, unloads and reloads them, reads, translates and transfers their "
        "transaction logs, and runs their replication agent and synchronization client. It loads the "
        "tools library and runs each command through the library's entry point for it.",
        0, 0);
    printf("\nCommands (kxfront COMMAND --help explains one):\n");
    for (i = 0; i < COMMANDS; ++i) {
        printf("  ");
        print_wrapped(commands[i].synopsis, 2, 6);
    }
    printf("\nGeneral options:\n");
    {
        char library[160];
        const an_option general[] = {
            {"library", "PATH", library},
            {"quiet", NULL, "no progress (also after the command)"},
            {"help", NULL, "this text; after a command (or -h there), that command's"},
            {"version", NULL, "the release of the tools library and the version of its parameter records"},
            {"", NULL, "the end of the options: what follows is an argument, even when it starts with -"},
            {NULL, NULL, NULL}};
        snprintf(library, sizeof library,
                 "the tools library to load (default: %s, found beside this program)", KX_LIBRARY_NAME);
        print_options(general);
    }
    printf("\n");
    print_wrapped(
        "Messages, errors and progress go to standard error; answers to standard output, once the command "
        "succeeded. Exit status, the same for every command:",
        0, 0);
    for (i = 0; i < sizeof exit_table / sizeof exit_table[0]; ++i) {
        printf("  %2d  ", exit_table[i].code);
        print_wrapped(exit_table[i].meaning, 6, 6);
    }
}

/* Each option on its own line, its text in a column of its own beside it, or below it when the
 * option is too long for the column. */
void print_options(const an_option* o) {
    enum { TEXT_AT = 28 };
    for (; o->name; ++o) {
        char left[64];
        int n =
            snprintf(left, sizeof left, "--%s%s%s", o->name, o->value ? "=" : "", o->value ? o->value : "");
        /* The text starts at its column: on the option's line, or below a long option. */
        if (2 + n + 2 > TEXT_AT)
            printf("  %s\n%*s", left, TEXT_AT, "");
        else
            printf("  %s%*s", left, TEXT_AT - 2 - n, "");
        print_wrapped(o->help, TEXT_AT, TEXT_AT);
    }
}

static void print_command_help(const a_command* c) {
    printf("Usage: kxfront ");
    print_wrapped(c->synopsis, 15, 15);
    putchar('\n');
    print_wrapped(c->description, 0, 0);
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

const an_option* find_in(const an_option* o, const char* name, size_t length) {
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
        /* -h as well, as before a command; the client's own switches keep theirs. */
        if (!options_end && (strcmp(arg, "--help") == 0 || (!c->raw_arguments && strcmp(arg, "-h") == 0))) {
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
    /* Whatever failed after a stop failed because of it, and a question the stop answered no left
     * the work undone: the run ended before its end. */
    if (g_stop && !g_stop_between && (g_own || result != 0 || g_stop_answered)) return EXIT_INTERRUPTED;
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
        const char* (*release)(void);
        if (!ENTRY("DBToolsRelease", release)) {
            fini(&parms);
            dlclose(g_library);
            free(path);
            return own(EXIT_FRONT);
        }
        printf("Database tools library %s, release %s (parameter records up to version %u)\n", path,
               release(), (unsigned)version());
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
        else if (g_stop_between)
            say("== stopped by %s; its last synchronization failed (exit status %d%s)\n", stop_name(), result,
                tool_result);
        else if (result == EXIT_OK && g_stop)
            say("== done (%s came when the work could no longer be stopped)\n", stop_name());
        else if (result == EXIT_OK)
            say("== done\n");
        else if (result == EXIT_INTERRUPTED)
            /* A stop before the first step (at a password) has no step to name. */
            say("== stopped by %s%s%s%s%s%s before the end (exit status %d%s)\n", stop_name(),
                g_step_text[0] ? " during \"" : "", g_step_text, g_step_text[0] ? "\"" : "",
                g_progress[0] ? ", at " : "", g_progress, result, tool_result);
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
    /* Before the library loads: it reads the system's set once, for every text it makes. */
    setenv("KXCHARSET", g_charset, 1);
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
