/* A small front end: loads the tools library as any program would, starts it, says which
 * version it is, and stops it. Messages of the library are printed as they arrive.
 *
 *     kxfront [path of libkxtool17_r.so]
 *
 * Without a path the system's library search finds the library. The exit status is the start-up
 * result (0 when the library started). */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "kxtool.h"

typedef int (*an_init_fn)(a_tools_init_parms*);
typedef unsigned short (*a_version_fn)(void);

static short print_message(const char* text) {
    printf("%s\n", text ? text : "(a message this installation lacks)");
    return 0;
}

/* ISO C has no conversion from object to function pointers: copy the bits. */
static void* entry(void* library, const char* name) {
    void* symbol = dlsym(library, name);
    if (!symbol) fprintf(stderr, "kxfront: %s\n", dlerror());
    return symbol;
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "libkxtool17_r.so";
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "kxfront: %s\n", dlerror());
        return 1;
    }
    an_init_fn init = NULL;
    an_init_fn fini = NULL;
    a_version_fn version = NULL;
    void* found;
    int result = 1;
    if ((found = entry(library, "DBToolsInit")) != NULL) memcpy(&init, &found, sizeof init);
    if ((found = entry(library, "DBToolsFini")) != NULL) memcpy(&fini, &found, sizeof fini);
    if ((found = entry(library, "DBToolsVersion")) != NULL) memcpy(&version, &found, sizeof version);
    if (init && fini && version) {
        a_tools_init_parms parms;
        parms.errorrtn = print_message;
        result = init(&parms);
        if (result == 0) {
            printf("Database tools library %s: parameter records up to version %u\n", path, (unsigned)version());
            fini(&parms);
        } else {
            fprintf(stderr, "kxfront: the tools library did not start (result %d)\n", result);
        }
    }
    dlclose(library);
    return result;
}
