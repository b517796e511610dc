/* The public header as a C program sees it: compiled as C11 with -pedantic-errors, linked to the
 * shipped library. The records' sizes and field offsets (kxtool_layout.inc) are asserted here as C
 * sees them; the C++ test of the entry points asserts the same list as the library sees it. */
#include <stddef.h>
#include <stdio.h>

#include "kxtool.h"

#define KX_RECORD_SIZE(type, size) _Static_assert(sizeof(type) == (size), #type " size")
#define KX_FIELD_AT(type, field, offset) \
    _Static_assert(offsetof(type, field) == (offset), #type "." #field " offset")

_Static_assert(sizeof(a_message_callback) == sizeof(void (*)(void)), "a callback is one code pointer");

KX_RECORD_SIZE(a_tools_init_parms, sizeof(void*));
KX_FIELD_AT(a_tools_init_parms, errorrtn, 0);

#include "kxtool_layout.inc"

static short on_message(const char* text) {
    return text != NULL;
}

int main(void) {
    a_message_callback cb = on_message;
    unsigned short version = DBToolsVersion();
    char* argv[] = {"sync", "-c", "UID=DBA;pwd#x", NULL};
    if (version == 0 || cb("x") != 1) {
        fprintf(stderr, "version %u\n", version);
        return 1;
    }
    if (DBToolsSecretArgument(argv) != 2) {
        fprintf(stderr, "the secret of a command line not found\n");
        return 1;
    }
    printf("C front end: version %u\n", version);
    return 0;
}
