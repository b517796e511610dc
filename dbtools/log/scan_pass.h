// Pieces of a scan pass that show what the scan sees: the names of the log operations, the
// listing line of one entry, and positions shown inside a message.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dbtools/log/readlog.h"

// The names of the 62 log operations, by operation number (listings and messages).
extern const char* const Operation_Array[62];

// The listing line of one entry: its start offset in the scan's position form, the operation's
// name, separators that keep the columns aligned, then length, connection and table. At most
// 199 bytes and a terminator; the line's length.
size_t LogListingLine(const a_readlog_info* info, uint64_t start, uint32_t op, uint32_t length,
                      int32_t connection, uint32_t table, char* line, size_t size);

// Message `message` with the texts of b and a (a alone when b is ~0; ~0 shows as the text of
// message 6185), recorded as the last message number and shown through the error callback, or
// when not to_error through the message callback unless the scan is quiet.
void log_show_pos(a_readlog_info* info, uint32_t to_error, uint32_t message, uint64_t a, uint64_t b);

// The captured bytes of an entry as the listing shows them: "Hex:  " and each byte as two
// hexadecimal digits and a blank, or "Char: " and each letter between blanks (" . " for any
// other byte); " ..." when the entry was at least dump_length bytes long. Shown through the
// message callback unless quiet; nothing when no byte was captured.
void log_dump_bytes(a_readlog_info* info, const uint8_t* bytes, uint32_t count, uint32_t dump_length,
                    uint64_t entry_length, uint32_t hex);
