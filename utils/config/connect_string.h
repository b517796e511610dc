// Connect strings: keyword=value pairs separated by semicolons, parsed against a table of
// connection parameters into an a_string_parms record and built back into text.
//
// Parsers stop at their first error and return its code; values stored before it stay, and
// the record's error text holds the offending text. The caller frees the record in all
// cases. Values that may hold secrets are wiped before they are freed: record values,
// private copies of parsed texts, built texts (FreeConnectString).
#pragma once
#include <cstddef>
#include <cstdint>

// Parse result codes, shared by the connect-string, table and data-source parsers.
enum {
    PARSE_OK = 0,
    PARSE_NO_MEMORY = 1,
    PARSE_NO_EQUALS = 2,           // a keyword without "=" or "#"
    PARSE_UNCLOSED_QUOTE = 3,      // a quoted value without its closing quote
    PARSE_TEXT_AFTER_BRACKET = 4,  // text after the closing bracket of an Encryption element
    PARSE_UNKNOWN_KEYWORD = 5,
    PARSE_UNBALANCED = 6,  // unbalanced brackets (or quotes in a server command line)
    PARSE_BAD_VALUE = 7,   // text after a closing quote, a rejected value, a fifth field
    PARSE_DSN_FILE_NOT_FOUND = 8,
    PARSE_DSN_FILE_NOT_OPENED = 9,
    PARSE_DSN_NOT_FOUND = 10,
    PARSE_TEXT_AFTER_HEADER = 11,
};

// Size of the error text buffer held in slot `count` of a record.
constexpr size_t STRING_PARMS_ERROR_SIZE = 256;
// Bit of a_string_parms::flags: filled from the positional form.
constexpr uint8_t STRING_PARMS_POSITIONAL = 1;

struct a_string_parms {
    uint16_t count;  // value slots, one per table row
    char** values;   // count values (null: not given), then the error text buffer
    uint8_t flags;
};

// A value post-processor: the text to store (the value itself or a fixed text), or null to
// reject the value.
typedef const char* (*a_value_post_processor)(const char* value);

// One row of a connection-parameter table; a row whose long name is null ends the table.
// The row index is the slot index of the parsed record.
struct a_key_value_map {
    const char* long_name;
    const char* short_name;
    const char* const* further_names;  // null-terminated, or null
    a_value_post_processor post_process;
    bool raw;     // the value may hold semicolons inside parentheses or braces
    bool secret;  // the value is hidden when a record is built for display
};

// ---- Records ------------------------------------------------------------------------------

// n slots (taken as 16 bits) plus the empty error buffer. 1, or 0 when memory is short
// (nothing allocated, values null).
int InitSizedStringParms(a_string_parms* parms, unsigned n);
// Wipes and frees every value, the error text and the array; the count stays.
void FreeStringParms(a_string_parms* parms);
// The record's error text ("" when none).
const char* StringParmsErrorText(const a_string_parms* parms);

// ---- Parsing --------------------------------------------------------------------------------

// The engine of every table parser. parms has one slot per table row (or more). engine: the
// main connect-string mode (StartLine takes a server command line; ServerName is cut to 250
// characters). keep: a slot already filled stays. ignore: unknown keywords are skipped. order:
// null, or room for one index per row plus one: receives the row of every stored value in
// text order, then -1.
int ParseKeyValueString(const char* text, a_string_parms* parms, const a_key_value_map* table, bool engine,
                        bool keep, bool ignore, int32_t* order);
// The next keyword, terminated in place; null at the end of the text (result 0). 2 when no
// "=" or "#" follows (cursor unchanged).
int ParseKeyValueNextKey(char** cursor, char** key);
// The next value, terminated in place. 0, 1, 3, 6 or 7.
int ParseKeyValueNextValue(char** cursor, char** value, bool raw, bool switches);
// Splits name(pairs) or name{pairs}: header is the name (null for a plain key=value list or
// a blank text) and the cursor is left on the pairs. 0, 6 or 11.
int ParseKeyValueHeader(char** cursor, char** header);

// Engine on, keep off, ignore off, no order.
int ParseConnectString(const char* text, a_string_parms* parms, const a_key_value_map* table);
// Initializes 50 slots and parses against the main table.
int ParseEngString(const char* text, a_string_parms* parms);
// Parses into a filled record; later values replace earlier ones.
int ParseEngStringAppend(const char* text, a_string_parms* parms);
// The positional form user,password,file,connection, or ParseEngString when the text holds
// "=" or "#" (or is null).
int ParseStringParmsStringOnly(const char* text, a_string_parms* parms);
// The database name of a file path: after the last "/", "\", ":" or "@", up to the first
// ".". At most size - 1 bytes; returns out, or null for a null path.
char* ParseDBName(const char* path, char* out, size_t size);
// Checks an Encryption value; *normalized (when given) receives the list written with its
// values in braces (null for an empty value); it may hold a password: release it with
// FreeConnectString. 0 or the list's code.
int ParseEncryptionString(const char* value, char** normalized);

// ---- Messages ---------------------------------------------------------------------------------

class UTLangStringBase;
// Formats message `number` with one text argument into buffer[size]. Installed by the message
// layer; until then GetParseErrorInfo writes "[number] argument".
typedef void (*a_misc_message_formatter)(UTLangStringBase* messages, uint32_t number, const char* argument,
                                         char* buffer, size_t size);
void SetParseErrorMessageFormatter(a_misc_message_formatter formatter);
// Message number used for a parse result code (0 for code 0).
uint32_t ParseErrorMessageNumber(int code);
// Formats the message of a parse result; code 0 writes nothing.
void GetParseErrorInfo(int code, const a_string_parms* parms, UTLangStringBase* messages, char* buffer,
                       size_t size);

// ---- Building ---------------------------------------------------------------------------------

// Adds to *total (starting at 1 for the terminator) the size of one key=value item.
void BuildConnectStringCalcLen(size_t* total, const char* key, const char* value, const char* separator);
// Appends the value, quoted when needed; returns text.
char* BuildConnectStringAppendValue(char* text, const char* value);
// Appends [separator] key=value; nothing for a null key or value. Returns text.
char* BuildConnectStringAppend(char* text, const char* key, const char* value, const char* separator);
// A new text from a record of the main table; hide writes every secret as "********" (also
// the identity password inside Encryption). Null for a null record, no values or no memory.
char* BuildConnectString(const a_string_parms* parms, bool hide);
// The same for any table and separator.
char* build_connect_string(const a_string_parms* parms, const a_key_value_map* table, const char* separator,
                           bool hide);
// Wipes and frees a built text; null is ignored.
void FreeConnectString(char* text);
// Unscrambles an EncodedPassword value (ut_free; null when it cannot be read).
char* DecryptENP(const char* text);

// The text written in place of a hidden value.
constexpr const char* HIDDEN_VALUE = "********";
