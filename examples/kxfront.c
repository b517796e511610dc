/* A small front end: loads the tools library as any program would, starts it and says which
 * version it is. Given a directory, it then runs the library's main job on a database of its
 * own there: it creates the database with a transaction log, reads which release created it
 * and what the database says of itself, validates it, backs it up into a folder "backup" beside
 * it and erases the copy. Messages of the library are printed as they arrive.
 *
 *     kxfront [path of libkxtool17_r.so [directory [database file name]]]
 *
 * Without a path the system's library search finds the library. The database file must not
 * exist yet; it is named "demo.db" unless a name is given. The exit status is 0 when every
 * step succeeded, else the failing step's result. */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kxtool.h"

typedef int (*an_init_fn)(a_tools_init_parms*);
typedef unsigned short (*a_version_fn)(void);
typedef int (*a_create_fn)(a_create_parms*);
typedef int (*a_created_version_fn)(a_created_version_parms*);
typedef int (*a_validate_fn)(a_validate_parms*);
typedef int (*an_erase_fn)(an_erase_parms*);
typedef int (*an_info_fn)(a_db_info*);
typedef int (*a_backup_fn)(a_backup_parms*);

static short print_message(const char* text) {
    printf("%s\n", text ? text : "(a message this installation lacks)");
    fflush(stdout);
    return 0;
}

static short print_error(const char* text) {
    fprintf(stderr, "%s\n", text ? text : "(a message this installation lacks)");
    return 0;
}

/* ISO C has no conversion from object to function pointers: copy the bits. */
static int entry(void* library, const char* name, void* out, size_t size) {
    void* symbol = dlsym(library, name);
    if (!symbol) {
        fprintf(stderr, "kxfront: %s\n", dlerror());
        return 0;
    }
    memcpy(out, &symbol, size);
    return 1;
}

/* A password for the demo database's administrator, from the system's random source. */
static int make_password(char* out, size_t size) {
    static const char letters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    unsigned char bytes[20];
    size_t i;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    if (read(fd, bytes, sizeof bytes) != (ssize_t)sizeof bytes || size < sizeof bytes + 1) {
        close(fd);
        return 0;
    }
    close(fd);
    for (i = 0; i < sizeof bytes; ++i) out[i] = letters[bytes[i] % (sizeof letters - 1)];
    out[sizeof bytes] = 0;
    return 1;
}

static int main_job(void* library, const char* directory, const char* name) {
    a_create_fn create;
    a_created_version_fn created;
    a_validate_fn validate;
    an_erase_fn erase;
    an_info_fn info, info_dump, info_free;
    a_backup_fn backup;
    char copy_dir[1024], copy[1100];
    char file[1024], log[1024], password[32], connect[1200];
    int result;
    if (!entry(library, "DBCreate", &create, sizeof create) ||
        !entry(library, "DBCreatedVersion", &created, sizeof created) ||
        !entry(library, "DBValidate", &validate, sizeof validate) ||
        !entry(library, "DBErase", &erase, sizeof erase) || !entry(library, "DBInfo", &info, sizeof info) ||
        !entry(library, "DBInfoDump", &info_dump, sizeof info_dump) ||
        !entry(library, "DBInfoFree", &info_free, sizeof info_free) ||
        !entry(library, "DBBackup", &backup, sizeof backup))
        return 1;
    if ((size_t)snprintf(file, sizeof file, "%s/%s", directory, name) >= sizeof file) return 1;
    if ((size_t)snprintf(log, sizeof log, "%.*s.log",
                         (int)(strrchr(name, '.') && strrchr(name, '.') != name ? strrchr(name, '.') - name
                                                                                : (long)strlen(name)),
                         name) >= sizeof log)
        return 1;
    if (!make_password(password, sizeof password)) {
        fprintf(stderr, "kxfront: no random numbers for a password\n");
        return 1;
    }

    {
        a_create_kx_parms kx;
        a_create_parms parms;
        memset(&kx, 0, sizeof kx);
        memset(&parms, 0, sizeof parms);
        parms.version = DB_TOOLS_VERSION_NUMBER;
        parms.errorrtn = print_error;
        parms.msgrtn = print_message;
        parms.dbname = file;
        parms.logname = log;
        parms.kx = &kx;
        parms.page_size = 4096;
        parms.dba_user = "DBA";
        parms.dba_password = password;
        parms.flags = CREATE_FLAG_CHECKSUM;
        parms.min_password_length = CREATE_MIN_PASSWORD_NOT_GIVEN;
        printf("== create %s\n", file);
        result = create(&parms);
        if (result != 0) return result;
    }
    {
        a_created_version_parms parms;
        memset(&parms, 0, sizeof parms);
        parms.version = DB_TOOLS_VERSION_NUMBER;
        parms.errorrtn = print_error;
        parms.dbname = file;
        printf("== information\n");
        result = created(&parms);
        if (result != 0) return result;
        printf("Created by release %u\n", (unsigned)parms.created_version);
    }
    if ((size_t)snprintf(connect, sizeof connect, "UID=DBA;PWD=%s;DBF=%s", password, file) >= sizeof connect)
        return 1;
    {
        a_db_info parms;
        char names[7][260];
        memset(&parms, 0, sizeof parms);
        memset(names, 0, sizeof names);
        parms.version = DB_TOOLS_VERSION_NUMBER;
        parms.errorrtn = print_error;
        parms.msgrtn = print_message;
        parms.connectparms = connect;
        parms.dbbufptr = names[0];
        parms.logbufptr = names[1];
        parms.mirrorbufptr = names[2];
        parms.collationnamebufptr = names[3];
        parms.charsetnamebufptr = names[4];
        parms.ncharcollationnamebufptr = names[5];
        parms.ncharcharsetnamebufptr = names[6];
        parms.dbnamelen = parms.lognamelen = parms.mirrornamelen = parms.collationnamelen = sizeof names[0];
        parms.charsetnamelen = parms.ncharcollationnamelen = parms.ncharcharsetnamelen = sizeof names[0];
        result = info(&parms);
        if (result != 0) return result;
        info_dump(&parms);
        info_free(&parms);
    }
    {
        a_validate_parms parms;
        memset(&parms, 0, sizeof parms);
        parms.version = DB_TOOLS_VERSION_NUMBER;
        parms.errorrtn = print_error;
        parms.msgrtn = print_message;
        parms.connectparms = connect;
        parms.type = VALIDATE_COMPLETE;
        printf("== validate\n");
        result = validate(&parms);
        if (result != 0) return result;
    }
    {
        a_backup_parms parms;
        memset(&parms, 0, sizeof parms);
        if ((size_t)snprintf(copy_dir, sizeof copy_dir, "%s/backup", directory) >= sizeof copy_dir) return 1;
        if ((size_t)snprintf(copy, sizeof copy, "%s/%s", copy_dir, name) >= sizeof copy) return 1;
        if (mkdir(copy_dir, 0700) != 0) {
            perror("kxfront: backup directory");
            return 1;
        }
        parms.version = DB_TOOLS_VERSION_NUMBER;
        parms.errorrtn = print_error;
        parms.msgrtn = print_message;
        parms.output_dir = copy_dir;
        parms.connectparms = connect;
        parms.chkpt_log_type = BACKUP_CHKPT_LOG_DEFAULT;
        parms.flags = BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG | BACKUP_FLAG_NO_CONFIRM;
        printf("== backup into %s\n", copy_dir);
        result = backup(&parms);
        if (result != 0) return result;
    }
    memset(connect, 0, sizeof connect);
    {
        an_erase_parms parms;
        memset(&parms, 0, sizeof parms);
        parms.version = DB_TOOLS_VERSION_NUMBER;
        parms.errorrtn = print_error;
        parms.msgrtn = print_message;
        parms.dbname = copy;
        parms.flags = ERASE_FLAG_NO_CONFIRM;
        printf("== erase the copy\n");
        result = erase(&parms);
    }
    memset(password, 0, sizeof password);
    return result;
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "libkxtool17_r.so";
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    an_init_fn init = NULL;
    an_init_fn fini = NULL;
    a_version_fn version = NULL;
    int result = 1;
    if (!library) {
        fprintf(stderr, "kxfront: %s\n", dlerror());
        return 1;
    }
    if (entry(library, "DBToolsInit", &init, sizeof init) &&
        entry(library, "DBToolsFini", &fini, sizeof fini) &&
        entry(library, "DBToolsVersion", &version, sizeof version)) {
        a_tools_init_parms parms;
        parms.errorrtn = print_message;
        result = init(&parms);
        if (result == 0) {
            printf("Database tools library %s: parameter records up to version %u\n", path,
                   (unsigned)version());
            if (argc > 2) {
                result = main_job(library, argv[2], argc > 3 ? argv[3] : "demo.db");
                printf(result == 0 ? "== done\n" : "== failed (result %d)\n", result);
            }
            fini(&parms);
        } else {
            fprintf(stderr, "kxfront: the tools library did not start (result %d)\n", result);
        }
    }
    dlclose(library);
    return result;
}
