// The text writer of the handler tables that produce text (a_log_bytes): names, values and
// statements written into the current entry of the owner's current VStore, with the quoting,
// escaping and hexadecimal forms of the generated text. It keeps no text of its own, only the
// count of bytes of a character cut at the end of a piece that the next piece must still
// write in hexadecimal.
//
// One writer per handler-table state; thread-compatible.
#pragma once
#include <cstdint>

#include "dbtools/log/log_operation.h"
#include "kxtool.h"

class VStore;
class UTCollation;

struct a_log_bytes {
    VStore** store;            // the owner's current-store variable
    uint32_t comment_newline;  // "--" after every newline
    uint32_t line_mode;        // newlines reset the line length; SQL text gets normalised line ends
    uint32_t escape;           // backslash forms in strings; otherwise only the quote is doubled
    uint8_t pending_hex;       // bytes of a cut character still to be written in hexadecimal
    UTCollation* collation;    // character lengths; null: the operating system's character set
    uint32_t national_as_hex;  // national values as plain hexadecimal instead of TO_NCHAR
    // Character length by first byte (0: not yet known), so that long texts cost one look-up per
    // byte instead of a call into the collation.
    uint8_t char_len[256];
    uint8_t plain[256];  // a whole character that stands for itself inside quotes
    // Bytes that may follow a lead byte in the character set: a lead byte followed by anything
    // else is no character and goes out in hexadecimal, so that a quote after it still counts.
    uint8_t trail[256];
    uint8_t char_len_ready;
    uint8_t ascii_plain;  // every printable ASCII byte but the quotes and backslash is plain
};

// A zeroed writer with these settings. Out of memory: the standard message for 40 bytes through
// cb, then exit code 4 through the scan's exit point; null when no exit point is registered.
a_log_bytes* LB_Init(a_message_callback cb, uint32_t line_mode, uint32_t comment_newline, uint32_t escape,
                     VStore** store, UTCollation* collation, uint32_t national_as_hex);
void LB_Fini(a_log_bytes* lb);
void LB_SetCommentNL(a_log_bytes* lb, uint32_t on);

void LB_LogNL(a_log_bytes* lb);
// What follows a line break the caller wrote itself: the line length reset, the comment's "--".
void LB_LineEnded(a_log_bytes* lb);
void LB_LogQuote(a_log_bytes* lb, uint32_t kind);  // 0 "'", otherwise "\""
// The inside of a quoted string (kind 0) or name (kind 1), escaped.
void LB_LogBuffer(a_log_bytes* lb, const char* bytes, uint64_t length, uint32_t kind);
// "0x" and two upper-case digits per byte; "''" for no bytes.
void LB_LogBinary(a_log_bytes* lb, const char* bytes, uint64_t length);
void LB_LogValueString(a_log_bytes* lb, const a_log_value* value);  // nothing for a null value
void LB_LogSQL(a_log_bytes* lb, const a_log_value* value);
void LB_LogValueNL(a_log_bytes* lb, const char* bytes, uint64_t length);
void LB_LogVar(a_log_bytes* lb, int32_t number, a_val_id image);
void LB_LogColValue(a_log_bytes* lb, const a_column_value* cv);

// Text from the log placed on a comment line: every byte below 0x20 (line breaks included) and
// 0x7F as \xHH and a backslash doubled, so that nothing in it ends the comment.
void LB_LogComment(a_log_bytes* lb, const char* bytes, uint64_t length);
