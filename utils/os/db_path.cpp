/*
 * Builds a path in the caller's buffer by appending directory, name and extension in turn, each
 * append moving the write position on and shrinking the room left, and empties the buffer when a
 * piece does not fit.
 */
#include "utils/os/db_path.h"

#include <cstring>

#include "utils/text/ut_str.h"

int MakeDBFullPath(char* output, size_t size, const char* name, const char* base, const char* extension) {
    if (!name || !*name) return 0;
    if (!output || size == 0) return 0;
    char* end = output;
    size_t room = size;
    output[0] = '\0';
    bool fits = true;
    const char* base_slash = base ? strrchr(base, '/') : nullptr;
    if (!strchr(name, '/') && base_slash) {
        // The + 1 keeps the slash: base "/data/db/demo.db" contributes "/data/db/".
        fits = ut_strncpy(end, room, base, static_cast<size_t>(base_slash - base) + 1, &end, &room);
    }
    if (fits) fits = ut_strcat(end, room, name, &end, &room);
    const char* last = strrchr(output, '/');
    last = last ? last + 1 : output;
    if (fits && extension && !strchr(last, '.')) fits = ut_strcat(end, room, extension, &end, &room);
    if (!fits) {
        // A cut name would name another file.
        output[0] = '\0';
        return 0;
    }
    return 1;
}
