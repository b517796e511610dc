/* Administration commands: create, created-version, info, validate, erase, upgrade, collation,
 * collations, file-info and the demo. */
#include "front.h"

/* ---- Commands ------------------------------------------------------------------------------------- */

typedef int (*a_create_fn)(a_create_parms*);
typedef int (*a_created_version_fn)(a_created_version_parms*);
typedef int (*a_validate_fn)(a_validate_parms*);
typedef int (*an_erase_fn)(an_erase_parms*);
typedef int (*an_info_fn)(a_db_info*);
typedef int (*an_upgrade_fn)(an_upgrade_parms*);
typedef int (*a_collate_fn)(a_collate_parms*);

/* Each row is name, value placeholder and help text. A NULL placeholder marks an option that takes
   no value, and the all-NULL row ends the table, so new rows go above it. */
const an_option create_options[] = {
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

/* What check_create settles and do_create uses. The strings are borrowed from the arguments or
   from the caller, except own_log, which the caller frees. log is null, the text of --log, or the
   same pointer as own_log, so it must not be freed itself. */
typedef struct a_create_choice {
    const char* file;
    const char* log; /* null: none */
    char* own_log;   /* the default name, made here */
    long page_size;
    const char* user;
    int encrypt;
    /* Where to read the secrets from, not the secrets themselves; do_create fetches those, so a
       usage error is found before a password is asked for. */
    a_secret_source password, key;
} a_create_choice;

/* Everything create needs, checked before anything is made. 0 or a usage error. */
static int check_create(const an_args* a, const char* file, a_create_choice* c) {
    /* Clearing first keeps own_log null on the early usage returns, so callers can free it
       whatever the result. */
    memset(c, 0, sizeof *c);
    c->file = file;
    c->page_size = 4096;
    /* Of the numbers from 2048 to 32768 only powers of two pass. 4096 & 4095 is 0 and is taken;
       6144 & 6143 is 4096, not 0, so 6144 is refused. */
    if (opt(a, "page-size") && (!parse_number(opt(a, "page-size"), 2048, 32768, &c->page_size) ||
                                (c->page_size & (c->page_size - 1)) != 0))
        return usage("%s: --page-size: 2048, 4096, 8192, 16384 or 32768, not \"%s\"", a->command,
                     opt(a, "page-size"));
    if (opt(a, "log") && opt(a, "no-log")) return usage("%s: --log or --no-log, not both", a->command);
    if (one_source(a, a->command, "password", 0) || one_source(a, a->command, "key", 0)) return EXIT_USAGE;
    c->encrypt = opt(a, "encrypt") != NULL;
    /* A key given without --encrypt is refused rather than ignored, since the user would otherwise
       believe the database to be encrypted. */
    if (!c->encrypt && (opt(a, "key-file") || opt(a, "key-env")))
        return usage("%s: a key without --encrypt", a->command);
    if (!*file) return usage("%s: an empty file name", a->command);
    if (opt(a, "no-log")) {
        c->log = NULL;
    } else if (opt(a, "log")) {
        if (!*opt(a, "log")) return usage("%s: an empty --log name", a->command);
        c->log = opt(a, "log");
    } else {
        /* This allocation can precede a usage error, such as an empty --user below, so the caller
           must free own_log after a failure as well. */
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
    /* Looked up before any secret is read, so that a missing entry point ends the command without
       a password prompt. */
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
    /* 32768, the largest size check_create lets through, fits an unsigned short but not a signed
       16-bit one. */
    parms.page_size = (unsigned short)c->page_size;
    parms.collation = opt(a, "collation");
    parms.dba_user = c->user;
    parms.dba_password = password;
    /* Checksums are on by default. This is a plain assignment, so the encryption flag has to be
       added after it. */
    parms.flags = opt(a, "no-checksum") ? 0 : CREATE_FLAG_CHECKSUM;
    if (key) {
        parms.flags |= CREATE_FLAG_ENCRYPTED;
        parms.encryption_key = key;
    }
    parms.min_password_length = CREATE_MIN_PASSWORD_NOT_GIVEN;
    step("create %s", c->file);
    result = create(&parms);
    /* The key is wiped as soon as create has returned, whatever the result. Without encryption it
       is still null here. */
    wipe_free(key);
    /* On success the password passes to a caller that asked for it, who must wipe it; run_demo
       does this because it connects with it next. On failure *password_out is left untouched and
       the password is wiped here. */
    if (password_out && result == 0)
        *password_out = password;
    else
        wipe_free(password);
    return result;
}

int run_create(const an_args* a) {
    a_create_choice c;
    int result = check_create(a, a->positional[0], &c);
    /* NULL for password_out: nothing needs the password after creation, so do_create wipes it. */
    if (result == 0) result = do_create(a, &c, NULL);
    free(c.own_log);
    return result;
}

/* Asks for the release by file name alone, without a connect string, and prints the bare number on
   standard output so that scripts can read it. */
int run_created_version(const an_args* a) {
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

const an_option info_options[] = {{"page-usage", NULL, "also the page usage of every table"},
                                  {NULL, NULL, NULL}};

/* Collects the information, prints it and releases it, for run_info and for the demo. The demo
   passes a null a, which means no options and no on_answer callback. connect stays the caller's. */
static int info_with(const an_args* a, const char* connect) {
    an_info_fn info, dump, release;
    a_db_info parms;
    enum { NAME_SIZE = 4096 };
    char* names;
    int result;
    /* All three entry points are needed before the first call: information that was fetched must
       also be dumped and released. */
    if (!ENTRY("DBInfo", info) || !ENTRY("DBInfoDump", dump) || !ENTRY("DBInfoFree", release))
        return own(EXIT_FRONT);
    /* One zeroed block of 7 * 4096 = 28672 bytes is cut into seven name buffers. The collation
       name, for instance, begins at byte 12288. Another buffer needs a higher count here, its own
       offset and its length set below. */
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
    /* Each length is that of one slice, not of the whole block, so that no name is given room
       reaching into the next. */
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
    /* Called after a failed info as well, and before names is freed, because parms still points
       into that block. */
    release(&parms);
    free(names);
    return result;
}

int run_info(const an_args* a) {
    char* connect = connect_string(a);
    int result;
    /* The connect string may already exist when begin_answer fails, so it is wiped on this path;
       on the other path it goes to keep_connect. */
    if (!connect || !begin_answer()) {
        wipe_free(connect);
        return own(EXIT_FRONT);
    }
    result = info_with(a, connect);
    /* After keep_connect the string is not freed here. The other commands that connect hand theirs
       over in the same way. */
    keep_connect(connect);
    return result;
}

const an_option validate_options[] = {
    {"type", "KIND", "complete (the database, then every table), database, normal, express or checksum"},
    {"table", "NAME", "validate this table only (repeatable)"},
    {NULL, NULL, NULL}};

/* Maps the words of --type to the library's codes. The search takes its length from the table, but
   the usage text in run_validate and the option's help list the words by hand, so a new row needs
   both changed. */
static const struct {
    const char* name;
    unsigned char type;
} validate_types[] = {{"complete", VALIDATE_COMPLETE},
                      {"database", VALIDATE_DATABASE},
                      {"normal", VALIDATE_NORMAL},
                      {"express", VALIDATE_EXPRESS},
                      {"checksum", VALIDATE_CHECKSUM}};

/* Returns 1 and sets *out on an exact, case-sensitive match. Otherwise returns 0 and leaves *out
   alone, which lets run_validate keep its default. */
static int validate_type(const char* name, unsigned char* out) {
    size_t i;
    for (i = 0; i < sizeof validate_types / sizeof validate_types[0]; ++i)
        if (strcmp(name, validate_types[i].name) == 0) {
            *out = validate_types[i].type;
            return 1;
        }
    return 0;
}

/* next is read before the node is freed. Each node holds its text inside its own block, so one
   free per node is enough, and a null list is fine. */
void free_names(p_name list) {
    while (list) {
        p_name next = list->next;
        free(list);
        list = next;
    }
}

/* The values of a repeatable option as a name list, in order; *failed set when out of memory. */
p_name name_list(const an_args* a, const char* option, int* failed) {
    /* tail points at the link to fill next: first list itself, then the next field of the last
       node. Appending this way keeps the command-line order without a special case for the first
       name. */
    p_name list = NULL, *tail = &list;
    int i;
    *failed = 0;
    /* With a null a the loop does not run and the result is an empty list with *failed 0, which is
       what the demo needs. */
    for (i = 0; a && i < a->options; ++i) {
        size_t n;
        p_name node;
        if (strcmp(a->names[i], option) != 0) continue;
        n = strlen(a->values[i]);
        /* n leaves out the terminating zero, while the copy below takes n + 1 bytes to include it. */
        node = malloc(sizeof(a_name) + n);
        if (!node) {
            say("kxfront: out of memory\n");
            /* The names gathered so far are released, so the caller has nothing to free when
               *failed is set. */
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

/* Validates over a given connect string, for run_validate and the demo, and returns the library's
   result unchanged. The table list lives only for the length of the call. */
static int validate_with(const an_args* a, const char* connect, unsigned char type) {
    a_validate_fn validate;
    a_validate_parms parms;
    p_name tables;
    int failed, result;
    if (!ENTRY("DBValidate", validate)) return own(EXIT_FRONT);
    tables = name_list(a, "table", &failed);
    /* A null list alone does not tell an error from a command without --table, so failed has to be
       tested. */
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

int run_validate(const an_args* a) {
    /* Stays in force when --type is absent. */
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

const an_option erase_options[] = {
    {"key-file", "PATH", "the encryption key: the first line of this file"},
    {"key-env", "NAME", "the encryption key: the value of this environment variable"},
    {"ask-key", NULL, "ask for the encryption key on the terminal"},
    {"yes", NULL, "erase without asking"},
    {NULL, NULL, NULL}};

/* Erases through the library and returns its result. With ask set the flags stay 0 and on_confirm
   can be asked; without it the no-confirm flag is passed. key may be null, as in the demo. */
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

int run_erase(const an_args* a) {
    char* key = NULL;
    int result;
    if (one_source(a, "erase", "key", 1)) return EXIT_USAGE;
    if (!*a->positional[0]) return usage("erase: an empty file name");
    if (key_given(a)) {
        a_secret_source ks = key_source(a);
        key = get_secret(&ks, "Encryption key", 0);
        if (!key) return own(EXIT_FRONT);
    }
    /* Shared state, set before erase_file runs. The same value decides whether a terminal is
       needed and whether the library is told to skip confirmation. */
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
    /* A stop at a question answers no to it and to every one after it. */
    if (g_stop_answered)
        say("kxfront: stopped by %s at its question: %s\n", stop_name(),
            g_answered_yes ? "only the files answered yes above were erased" : "nothing was erased");
    return result;
}

/* The library does the whole upgrade in one call. Its result becomes the command's, and the
   connect string is handed to keep_connect on success and failure alike. */
int run_upgrade(const an_args* a) {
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

const an_option collation_options[] = {
    {"empty-positions", NULL, "also write sort positions that no byte has"},
    {"hex-high", NULL, "write bytes from 0x80 up in hexadecimal"},
    {"yes", NULL, "replace OUTPUT without asking"},
    {NULL, NULL, NULL}};

/* Writes a database's collation to a file. OUTPUT is the last positional argument, so it is found
   from the end, whether or not others come before it; there must be at least one. */
int run_collation(const an_args* a) {
    a_collate_fn collate;
    a_collate_parms parms;
    char* connect;
    int result;
    if (!*a->positional[a->positionals - 1]) return usage("collation: an empty OUTPUT name");
    if (!ENTRY("DBCollate", collate)) return own(EXIT_FRONT);
    connect = connect_string(a);
    if (!connect) return own(EXIT_FRONT);
    /* Besides the flag passed to the library below, the global is set too, and it is reset to 0
       when --yes is missing. */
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

const an_option demo_options[] = {
    {"password-file", "PATH", "the demo database's password: the first line of this file"},
    {"password-env", "NAME", "the password: the value of this environment variable"},
    {NULL, NULL, NULL}};

/* The library's main job: create, read, validate, back up, erase the copy. */
int run_demo(const an_args* a) {
    const char* directory = a->positional[0];
    const char* name = a->positionals > 1 ? a->positional[1] : "demo.db";
    a_create_choice c;
    a_created_version_fn created;
    a_created_version_parms version;
    a_backup_choice b;
    char *file = NULL, *copy_dir = NULL, *copy = NULL, *password = NULL, *connect = NULL;
    int result, made = 0;
    if (!*directory || !*name) return usage("demo: an empty DIRECTORY or NAME");
    /* The same name is joined to two folders. With directory d and name demo.db, file is d/demo.db
       and copy is d/backup/demo.db; a slash in the name would lead elsewhere. */
    if (strchr(name, '/')) return usage("demo: NAME is a file name in DIRECTORY, without a \"/\"");
    file = concat(directory, "/", name);
    copy_dir = concat(directory, "/", "backup");
    copy = copy_dir ? concat(copy_dir, "/", name) : NULL;
    result = file && copy ? check_create(a, file, &c) : EXIT_FRONT;
    /* DIRECTORY is made when it is not there (its folder must be), and taken away again when the
     * demo fails before anything is in it. */
    if (result == 0) {
        /* mkdir makes just the last part of the path. A folder that is already there is accepted,
           but made stays 0, so the demo will not remove a folder it did not make. */
        if (mkdir(directory, 0700) == 0) {
            made = 1;
            say("The folder %s was made.\n", directory);
        } else if (errno != EEXIST) {
            say("kxfront: the folder %s cannot be made: %s\n", directory, strerror(errno));
            result = own(EXIT_FAILED);
        }
    }
    /* The entry point for the next step is looked up before creation, so that its absence does not
       leave a new database behind. */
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
        /* Uses the password do_create handed over, with the user name check_create chose. */
        connect = build_connect(c.user, password, file, NULL);
        /* The null a means no page usage here and no --table filter in the validation that
           follows. */
        result = connect ? info_with(NULL, connect) : EXIT_FRONT;
    }
    if (result == 0) result = validate_with(NULL, connect, VALIDATE_COMPLETE);
    if (result == 0) {
        memset(&b, 0, sizeof b);
        b.chkpt = BACKUP_CHKPT_LOG_DEFAULT;
        b.flags = BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG | BACKUP_FLAG_NO_CONFIRM;
        result = backup_with(connect, copy_dir, &b);
    }
    /* Only the backup copy is erased, without a question; the demo database itself stays in the
       directory. */
    if (result == 0) result = erase_file(copy, NULL, 0);
    /* rmdir succeeds only on an empty folder, so one that already holds a database or a backup is
       kept, and the message appears only when the folder is really gone. */
    if (result != 0 && made && rmdir(directory) == 0) say("The folder %s was taken away again.\n", directory);
    wipe_free(connect);
    wipe_free(password);
    free(c.own_log);
    free(file);
    free(copy_dir);
    free(copy);
    return result;
}

/* What a file's header says: a database or a transaction log, and its log offsets. */
int run_file_info(const an_args* a) {
    int (*is_log)(const char*, a_message_callback);
    int (*offsets)(const char*, a_db_offset_info*, a_message_callback);
    a_db_offset_info info;
    const char* file = a->positional[0];
    int log;
    if (!*file) return usage("file-info: an empty file name");
    if (!ENTRY("IsDBLogFile", is_log) || !ENTRY("GetDBOffsetInfo", offsets)) return own(EXIT_FRONT);
    step("header of %s", file);
    memset(&info, 0, sizeof info);
    /* The offsets call doubles as the test of whether the file is a database or a log: zero means
       failure, and the code below then works out which message fits. */
    if (!offsets(file, &info, on_message)) {
        /* Asked first, so that a file that exists but cannot be read is not reported as being of
           the wrong kind. The message uses errno as this call leaves it, so nothing may come
           between them. */
        if (unreadable(file)) {
            say("kxfront: \"%s\" cannot be read: %s\n", file, strerror(errno));
            return EXIT_FAILED;
        }
        if (access(file, F_OK) != 0 && errno == ENOENT)
            say("\"%s\" does not exist.\n", file);
        else
            say("\"%s\" is no database or transaction log of this system.\n", file);
        /* A missing file and a file of another kind differ in their message but share this exit
           code. */
        return EXIT_NOT_FOUND;
    }
    /* 3 is the one answer taken as a transaction log; everything else is printed as a database,
       since the offsets call has already accepted the file. */
    log = is_log(file, on_quiet) == 3;
    printf("kind: %s\nlog start offset: %llu\n", log ? "transaction log" : "database", info.log_start_offset);
    fflush(stdout);
    return 0;
}

/* ---- Collations a database knows ---------------------------------------------------------------- */

int run_collations(const an_args* a) {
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
    int result, damaged;
    if (!ENTRY("StartDatabaseWithCA", start) || !ENTRY("SetupReadCollationNamesWithCA", setup) ||
        !ENTRY("ReadCollationNameWithCA", read) || !ENTRY("FiniReadCollationNamesWithCA", finish) ||
        !ENTRY("StopDatabase", stop))
        return own(EXIT_FRONT);
    connect = connect_string(a);
    if (!connect) return own(EXIT_FRONT);
    /* Handed over before its use, unlike in the other commands, so none of the many returns below
       has to deal with it. start_database still reads the string afterwards. */
    keep_connect(connect);
    memset(&parms, 0, sizeof parms);
    memset(&ca, 0, sizeof ca);
    parms.version = DB_TOOLS_VERSION_NUMBER;
    step("collations");
    result = start_database(start, &parms, &ca, connect);
    /* Nothing has been started on this path, so there is no stop. Every return after this point
       calls stop first. */
    if (result != 0) return result;
    /* Gathered first: standard output holds the list only once it is whole. */
    text = open_memstream(&list, &length);
    if (!text || setup(&parms, &ca, on_error) != 0) {
        /* A page that fails its check was said; a database without the list says nothing. */
        damaged = ca.sqlcode == SQL_CORRUPT;
        if (text) fclose(text);
        free(list);
        stop(&parms);
        if (damaged) return own(EXIT_DAMAGED);
        say("kxfront: the database has no list of collations\n");
        return EXIT_FAILED;
    }
    /* Any nonzero result ends the loop, the end of the list as well as an error; the sqlcode read
       afterwards tells corruption apart. A missing label or name becomes an empty field, so every
       line keeps its tab. */
    while (read(&parms, &ca, on_error) == 0)
        fprintf(text, "%s\t%s\n", parms.collation_label ? parms.collation_label : "",
                parms.collation_name ? parms.collation_name : "");
    /* Read before finish, which is given the same ca and could change it. */
    damaged = ca.sqlcode == SQL_CORRUPT;
    result = finish(&parms, &ca, on_error);
    stop(&parms);
    /* Closing the stream is what makes list and length final, so it has to come before list is
       printed. The buffer outlives the stream and is freed separately. */
    fclose(text);
    if (damaged) {
        free(list);
        return own(EXIT_DAMAGED);
    }
    /* If finish fails the gathered list is dropped, so a partial list does not reach standard
       output. */
    if (result == 0) {
        fputs(list, stdout);
        fflush(stdout);
    }
    free(list);
    return result;
}
