// Message delivery: every text the library shows goes to one of the caller's message callbacks
// through one process-wide path, with one lock and one growable buffer.
//
// The callback runs while the message lock is held, so callbacks of different threads never
// overlap. The lock is not re-entrant (a callback must not deliver a message) until re-entrant
// mode is switched on; then the holder may deliver from inside its callback: the nested delivery
// formats into a buffer of its own and gives the outer callback its message number back. A
// callback may fork (the child carries on in the callback). A null callback is never called.
// The last message number is set from just before a numbered delivery until its callback has
// returned, for the callback to ask.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "kxtool.h"

// Formats the template (numbered placeholders) with the arguments and delivers it; the
// callback's answer (0 for a null callback). A null template reaches the callback as null.
// When the buffer cannot grow, the callback receives the unformatted template and the result is 0.
short Message(a_message_callback cb, const char* format, ...);
short MessageArgList(a_message_callback cb, const char* format,
                     va_list args);  // clears the last number first
// As MessageArgList, with `id` as the last message number while the callback runs.
short MessageArgListId(a_message_callback cb, unsigned int id, const char* format, va_list args);

// Room for a message that names two paths of PATH_MAX and their reasons whole.
constexpr size_t kMessageTextBytes = 2 * 4096 + 512;

// Formats message `id` of the process-wide message source into at most kMessageTextBytes - 1 bytes
// (cut at a character boundary of the client's character set) and delivers it as it stands. A number the
// resource file lacks is delivered as an empty text.
short MessageByID(a_message_callback cb, unsigned int id, ...);

unsigned int GetLastMessageId();
void SetLastMessageId(unsigned int id);
// Switches re-entrant mode on (it stays on) or off.
void SetAllowRecursiveMessages(unsigned int on);
// Frees the buffer; the next delivery allocates it again. Inside a callback it does nothing.
void FreeMessageMem();
