// Messages many tools share (delivery itself is frame/messages.h): memory, reads, files that
// cannot be opened, the explicit-source form of MessageByID, directories, and the texts of
// database-file open errors.
#pragma once
#include <cstddef>
#include <string>

#include "frame/messages.h"
#include "utils/ut_dbinit_error.h"

class UTLangStringBase;
struct UTErrorCode;
struct a_sqlca;

// Out of memory (5524) with the size; a size of 0 delivers nothing.
short NoMemory(unsigned long size, a_message_callback cb);
short NotADatabase(const char* file, a_message_callback cb);  // 5449
// The runtime's text of the area's last outcome, whole (a path it names is never cut).
std::string RuntimeErrorText(const a_sqlca* ca);
// 5451 with that text.
short SQLErrorMessage(const a_sqlca* ca, a_message_callback cb);
// A failed read (negative result: 5438 with the text of errno) or a short one (5587).
short BadReadSize(int result, a_message_callback cb);
// A file that cannot be opened; the kind chooses the message: 1 database file (5412), 2 output
// file (5526), 3 temporary file (5377), 4 file for writing (5565), any other (5379). The second
// argument is the text of errno, or of the error code formatted with the file name.
short CantOpen(const char* file, int kind, a_message_callback cb, UTLangStringBase& strings);
short CantOpenUTError(const char* file, int kind, const UTErrorCode& error, a_message_callback cb,
                      UTLangStringBase& strings);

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
char* MapADBInitErrorToString(UTLangStringBase& strings, a_db_init_error code, char* buffer,
                              unsigned int size, const char* arg1, const char* arg2);
