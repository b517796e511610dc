/*
 * Sends numbered messages whose text comes from a given string source, reports directory failures,
 * and turns database open errors into a message number or text. Errors without a table message
 * fall back to the system-error strings.
 */
#include "dbtools/std_messages.h"

#include <cerrno>
#include <cstdarg>

#include "utils/locale/langstring.h"

// Only the unexpanded text must fit the 256 bytes; arguments are expanded later in the shared
// buffer. If the lookup yields nothing, the callback receives null.
short MessageByID(UTLangStringBase& strings, a_message_callback cb, unsigned int id, ...) {
    if (!cb) return 0;
    char text[256];
    if (strings.GetString(id, text, sizeof text) == 0) return Message(cb, nullptr);
    va_list args;
    va_start(args, id);
    short r = MessageArgListId(cb, id, text, args);
    va_end(args);
    return r;
}

short CantMakeDirectory(const char* dir, a_message_callback cb) {
    // Saved before later calls can change it.
    int err = errno;
    char text[256];
    OSLangString.Strerror(err, text, sizeof text);
    return MessageByID(cb, 5381, dir, text);
}

short NotADirectory(const char* dir, a_message_callback cb) { return MessageByID(cb, 5506, dir); }

unsigned int MapADBInitError(a_db_init_error code) {
    unsigned int id = 0;
    if (MapADBInitError(code, id)) return id;
    return UTLangStringBase::GetStrerrorStringID(code);
}

char* MapADBInitErrorToString(UTLangStringBase& strings, a_db_init_error code, char* buffer, unsigned int size,
                              const char* arg1, const char* arg2) {
    if (!buffer || size == 0) return buffer;
    unsigned int id = 0;
    // The system-error texts take the error number, not the two texts.
    if (!MapADBInitError(code, id)) return strings.Strerror(code, buffer, size);
    strings.FormatMiscLangStr(id, buffer, size, arg1, arg2);
    return buffer;
}
