/* Backup commands: backup and truncate-log. */
#include "front.h"

/* Turns the command lines of backup and truncate-log into one library call each. For a backup,
   run_backup has check_backup settle the options into an a_backup_choice, makes the directory
   absolute, gets the connection string and hands all three to backup_with, which makes the folder
   if needed and runs the library. A usage error therefore ends the command before any folder is
   made or connection string asked for. Both commands lend g_cancel the address of a field in their
   local parameter record, only for the length of the library call. */
typedef int (*a_backup_fn)(a_backup_parms*);

const an_option backup_options[] = {
    {"mode", "MODE",
     "client (the pages copied here), server (the server writes the copy; a relative DIRECTORY is taken from "
     "the current folder, as in every mode) or live"},
    {"live-log", "NAME", "live mode: the name of the log's copy in DIRECTORY (required there)"},
    {"only", "WHAT", "database or log: copy one of them only"},
    {"block-pages", "N", "client mode: pages per read (128)"},
    {"checkpoint-log", "HOW", "server mode: copy, nocopy, recover or auto"},
    {"truncate-log", NULL, "truncate the log after it is copied"},
    {"rename-log", NULL, "rename the log after it is copied and start a new one"},
    {"yes", NULL, "replace existing copies without asking"},
    {NULL, NULL, NULL}};

/* The position in this table is the value stored in chkpt: "recover" is stored as 2. Reordering
   the names would change what is asked of the library, and the search in check_backup counts on
   four of them. */
static const char* const checkpoint_names[] = {"copy", "nocopy", "recover", "auto"};

/* Returns 0 with the whole choice filled in, or the result of usage, which run_backup passes on;
   the choice is then only partly set and must not be used. */
static int check_backup(const an_args* a, a_backup_choice* c) {
    const char* mode = opt(a, "mode") ? opt(a, "mode") : "client";
    const char* only = opt(a, "only");
    /* After the clearing, a null live_log means any mode but live, and block_pages 0 means the
       option was not given. backup_with relies on the first to tell a live backup. */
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
    /* live_log is set only in the live branch above, so the option given with live_log still null
       means another mode was chosen. */
    if (opt(a, "live-log") && !c->live_log) return usage("backup: --live-log belongs to --mode=live");
    /* Both parts start selected and --only takes the other one away: "log" clears the database bit
       and leaves the log bit. */
    if (only) {
        if (strcmp(only, "database") == 0)
            c->flags &= (unsigned char)~BACKUP_FLAG_LOG;
        else if (strcmp(only, "log") == 0)
            c->flags &= (unsigned char)~BACKUP_FLAG_DATABASE;
        else
            return usage("backup: --only: database or log, not \"%s\"", only);
    }
    /* The upper bound, 1048576, also keeps the later cast to int in backup_with within range. */
    if (opt(a, "block-pages") && !parse_number(opt(a, "block-pages"), 1, 1 << 20, &c->block_pages))
        return usage("backup: --block-pages: a whole number from 1, not \"%s\"", opt(a, "block-pages"));
    if (opt(a, "checkpoint-log")) {
        size_t i;
        /* The body is empty because the condition does the search: i stops at the match ("auto"
           gives 3) or at 4 for an unknown word. The bound is tested first, so the table is not
           read past its end. */
        for (i = 0; i < 4 && strcmp(opt(a, "checkpoint-log"), checkpoint_names[i]) != 0; ++i) {
        }
        if (i == 4) return usage("backup: --checkpoint-log: copy, nocopy, recover or auto");
        if (!(c->flags & BACKUP_FLAG_SERVER_SIDE))
            return usage("backup: --checkpoint-log belongs to --mode=server");
        c->chkpt = (unsigned char)i;
    }
    if (opt(a, "truncate-log") && opt(a, "rename-log"))
        return usage("backup: --truncate-log or --rename-log, not both");
    /* The library refuses both (a client-side renaming reads the log to its end, a truncation needs
     * the log copied): a usage error here, before a password is asked or the database opened. */
    if (only && strcmp(only, "database") == 0 && opt(a, "truncate-log"))
        return usage("backup: --truncate-log needs the log copied too, not --only=database");
    if (only && strcmp(only, "database") == 0 && opt(a, "rename-log") &&
        !(c->flags & BACKUP_FLAG_SERVER_SIDE))
        return usage("backup: --rename-log with --only=database needs --mode=server");
    if (opt(a, "truncate-log")) c->flags |= BACKUP_FLAG_TRUNCATE_LOG;
    if (opt(a, "rename-log")) c->flags |= BACKUP_FLAG_RENAME_LOG;
    if (opt(a, "yes")) c->flags |= BACKUP_FLAG_NO_CONFIRM;
    return 0;
}

/* Both strings stay the caller's and are not freed here. The library entry is looked up before the
   folder is made, so a failed lookup leaves no folder behind. */
int backup_with(const char* connect, const char* directory, const a_backup_choice* c) {
    a_backup_fn backup;
    a_backup_parms parms;
    int result, made = 0;
    if (!ENTRY("DBBackup", backup)) return own(EXIT_FRONT);
    /* The folder named for the copies is made as it would be when asked for (the owner's alone);
     * a failed run takes it away again when it left nothing there. */
    if (!(c->flags & BACKUP_FLAG_SERVER_SIDE) || c->live_log) {
        /* Only the last part of the path is made; a missing parent is an error. A name that
           already exists leaves made at 0, so the cleanup below cannot remove a folder this run
           did not make. */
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
    /* For a live backup a stop is the normal way to end; for the other modes it cuts the work
       short. */
    g_stop_ends = c->live_log != NULL;
    /* A stop that came before g_cancel was set is known only from g_stop, so it is carried into
       the record here. Testing it before setting the pointer would leave a gap in which a stop
       could be lost. */
    if (g_stop) parms.backup_interrupted = 1;
    result = backup(&parms);
    /* The record lives on this function's stack: the pointer has to be cleared before the return. */
    g_cancel = NULL;
    on_status(NULL);
    /* rmdir refuses a folder that is not empty, so whatever a failed run did copy is kept. */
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
    /* Copied even when already absolute, so that the caller can free the result in either case. */
    if (directory[0] == '/') return strdup(directory);
    here = getcwd(NULL, 0);
    if (!here) {
        say("kxfront: the current folder cannot be found: %s\n", strerror(errno));
        return NULL;
    }
    /* The 2 is for the slash and the closing zero: "/home/u" and "bk" need 7 + 2 + 2 = 11 bytes. */
    out = malloc(strlen(here) + strlen(directory) + 2);
    if (out) sprintf(out, "%s/%s", here, directory);
    free(here);
    if (!out) say("kxfront: out of memory\n");
    return out;
}

int run_backup(const an_args* a) {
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
    /* The connection string goes to keep_connect and is not freed here, unlike the directory,
       which this function owns to the end. */
    keep_connect(connect);
    free(directory);
    return result;
}

/* ---- The log tools ------------------------------------------------------------------------------ */

const an_option truncate_options[] = {
    {"mode", "MODE", "client (the log is renamed and restarted here) or server (by the server itself)"},
    {NULL, NULL, NULL}};

int run_truncate_log(const an_args* a) {
    /* Inside this function the pointer hides the POSIX function of the same name. */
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
    /* Client mode adds no bit. The |= reads the field first, so START_RECORD has to come before
       it. */
    if (strcmp(mode, "server") == 0) parms.flags |= TRUNCATE_LOG_FLAG_SERVER_SIDE;
    step("truncate the transaction log");
    /* Same order as in backup_with: the pointer first, then the test for a stop that came earlier,
       and the pointer cleared before the record goes out of scope. */
    g_cancel = &parms.truncate_interrupted;
    if (g_stop) parms.truncate_interrupted = 1;
    result = truncate(&parms);
    g_cancel = NULL;
    return result;
}
