/*
 * Turns common failures into numbered messages: a helper picks the id, gathers the arguments and
 * leaves lookup and delivery to MessageByID. Helpers that report a system error read errno on
 * entry, so call them straight after the failed operation, with nothing between that could change
 * it. Database-open codes are mapped to an id or a text here, and the caller delivers it.
 */
#include "frame/std_messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "esqlrt.h"
#include "frame/connect.h"
#include "utils/locale/langstring.h"
#include "utils/ut_errorcode.h"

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
    // Saved first, since the calls below may change errno.
    int err = errno;
    char text[256];
    OSLangString.Strerror(err, text, sizeof text);
    return MessageByID(cb, 5381, dir, text);
}

short NotADirectory(const char* dir, a_message_callback cb) {
    return MessageByID(cb, 5506, dir);
}

unsigned int MapADBInitError(a_db_init_error code) {
    unsigned int id = 0;
    // The two-argument overload fills id and returns false for a code without its own message; the
    // code is then taken as a system error number.
    if (MapADBInitError(code, id)) return id;
    return UTLangStringBase::GetStrerrorStringID(code);
}

char* MapADBInitErrorToString(UTLangStringBase& strings, a_db_init_error code, char* buffer,
                              unsigned int size, const char* arg1, const char* arg2) {
    // With no room to write even a terminator, the buffer comes back untouched.
    if (!buffer || size == 0) return buffer;
    unsigned int id = 0;
    // The system-error texts take the error number, not the two texts.
    if (!MapADBInitError(code, id)) return strings.Strerror(code, buffer, size);
    strings.FormatMiscLangStr(id, buffer, size, arg1, arg2);
    return buffer;
}

namespace {

// Shared by CantOpen and CantOpenUTError, so a kind gives the same message whichever form the
// error has.
unsigned cant_open_message(int kind) {
    switch (kind) {
        case 1:
            return 5412;
        case 2:
            return 5526;
        case 3:
            return 5377;
        case 4:
            return 5565;
        default:
            return 5379;
    }
}

}  // namespace

short NoMemory(unsigned long size, a_message_callback cb) {
    if (size == 0) return 0;
    // Variadic arguments are not converted to the type the format expects, so the cast fixes the
    // width where unsigned long is narrower.
    return MessageByID(cb, 5524, static_cast<unsigned long long>(size));
}

short NotADatabase(const char* file, a_message_callback cb) {
    return MessageByID(cb, 5449, file);
}

std::string RuntimeErrorText(const a_sqlca* ca) {
    if (const char* refused = ConnectRefusal(ca)) return refused;
    // The runtime says no length: a text that fills the room may have been cut, so the room grows.
    std::string text(512, '\0');
    for (;;) {
        sqlerror_message(ca, &text[0], int(text.size()));
        const size_t n = strlen(text.c_str());
        // With 512 bytes, a text of 510 is taken as whole, while 511 fills the room and is fetched
        // again with 2048. Growth ends at 33554432, the first size tried that is not below 2^24;
        // that text is returned even if it fills the room.
        if (n + 1 < text.size() || text.size() >= size_t(1) << 24) {
            text.resize(n);
            return text;
        }
        text.resize(text.size() * 4);
    }
}

short SQLErrorMessage(const a_sqlca* ca, a_message_callback cb) {
    return MessageByID(cb, 5451, RuntimeErrorText(ca).c_str());
}

short BadReadSize(int result, a_message_callback cb) {
    // Only a negative result has an errno to explain it; a short read carries no system text.
    if (result < 0) {
        int err = errno;
        char text[256];
        OSLangString.Strerror(err, text, sizeof text);
        return MessageByID(cb, 5438, text);
    }
    return MessageByID(cb, 5587);
}

short CantOpen(const char* file, int kind, a_message_callback cb, UTLangStringBase& strings) {
    int err = errno;
    char text[256];
    strings.Strerror(err, text, sizeof text);
    return MessageByID(cb, cant_open_message(kind), file, text);
}

short CantOpenUTError(const char* file, int kind, const UTErrorCode& error, a_message_callback cb,
                      UTLangStringBase& strings) {
    char text[256];
    strings.FormatErrorMessage(error, text, sizeof text, file);
    return MessageByID(cb, cant_open_message(kind), file, text);
}
