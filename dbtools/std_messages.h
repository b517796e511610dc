// Messages many tools share, beyond those beside the delivery itself: the explicit-source form
// of MessageByID, directories, and the texts of database-file open errors.
#pragma once
#include <cstddef>

#include "dbtools/messages.h"

class UTLangStringBase;

// Looks message `id` up in `strings` (at most 255 bytes) and delivers it formatted with the
// arguments. A number the source lacks reaches the callback as a null text.
short MessageByID(UTLangStringBase& strings, a_message_callback cb, unsigned int id, ...);

// 5381: the directory could not be made (name, text of errno).
short CantMakeDirectory(const char* dir, a_message_callback cb);
// 5506: the name is not a directory.
short NotADirectory(const char* dir, a_message_callback cb);

// Message number of a database-file open error, or of the system error `code` when the code
// has no message of its own.
unsigned int MapADBInitError(a_db_init_error code);
// The message of the code formatted with the two arguments into buffer[size]; returns buffer.
// A code without a message of its own gives the text of the system error, with its number.
char* MapADBInitErrorToString(UTLangStringBase& strings, a_db_init_error code, char* buffer, unsigned int size,
                              const char* arg1, const char* arg2);
