/* A front end linked to the installed library (no dlopen): it starts the library and runs the
 * main job in the directory it is given: a database created, validated and erased. The password
 * is the caller's, from the environment variable named by the second argument.
 *
 *     linked_front DIRECTORY PASSWORD_VARIABLE */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kxtool.h"

static short print(const char* text) {
    fprintf(stderr, "%s\n", text ? text : "(a message this installation lacks)");
    return 0;
}

int main(int argc, char** argv) {
    a_tools_init_parms init;
    a_create_kx_parms kx;
    a_create_parms create;
    a_validate_parms validate;
    an_erase_parms erase;
    const char* password;
    char *file, *connect;
    size_t n;
    int result;
    if (argc != 3 || !(password = getenv(argv[2]))) {
        fprintf(stderr,
                "usage: linked_front DIRECTORY PASSWORD_VARIABLE (a password of letters and digits)\n");
        return 64;
    }
    n = strlen(argv[1]) + 16;
    file = malloc(n);
    connect = malloc(n + strlen(password) + 32);
    if (!file || !connect) return 65;
    snprintf(file, n, "%s/linked.db", argv[1]);
    /* The caller keeps to plain names: a front end with any names quotes them (see kxfront). */
    sprintf(connect, "UID=DBA;PWD=%s;DBF=%s", password, file);

    init.errorrtn = print;
    result = DBToolsInit(&init);
    if (result != 0) return 66;
    fprintf(stderr, "library started: parameter records up to version %u\n", (unsigned)DBToolsVersion());

    memset(&kx, 0, sizeof kx);
    memset(&create, 0, sizeof create);
    create.version = DB_TOOLS_VERSION_NUMBER;
    create.errorrtn = create.msgrtn = print;
    create.dbname = file;
    create.logname = "linked.log";
    create.kx = &kx;
    create.page_size = 4096;
    create.dba_user = "DBA";
    create.dba_password = password;
    create.flags = CREATE_FLAG_CHECKSUM;
    create.min_password_length = CREATE_MIN_PASSWORD_NOT_GIVEN;
    result = DBCreate(&create);

    if (result == 0) {
        memset(&validate, 0, sizeof validate);
        validate.version = DB_TOOLS_VERSION_NUMBER;
        validate.errorrtn = validate.msgrtn = print;
        validate.connectparms = connect;
        validate.type = VALIDATE_COMPLETE;
        result = DBValidate(&validate);
    }
    if (result == 0) {
        memset(&erase, 0, sizeof erase);
        erase.version = DB_TOOLS_VERSION_NUMBER;
        erase.errorrtn = erase.msgrtn = print;
        erase.dbname = file;
        erase.flags = ERASE_FLAG_NO_CONFIRM;
        result = DBErase(&erase);
    }
    DBToolsFini(&init);
    free(file);
    free(connect);
    fprintf(stderr, result == 0 ? "main job done\n" : "main job failed (result %d)\n", result);
    return result;
}
