// Plain statement helpers over a caller's communication area: each makes one or two runtime calls
// and answers whether SQLCODE is 0 afterwards (1) or not (0). None reports or exits: the caller
// reads SQLCODE and the runtime's text and decides. Every statement is prepared under the runtime
// name "cursor" and told apart by its number. Thread-compatible (one area per thread).
#pragma once
#include <cstddef>
#include <string>

#include "esqlrt.h"

struct a_string_parms;

unsigned short simpleConnect(_sqlca* ca, const char* connect);
// Connects; with flagger, a PUBLIC "sql_flagger_error_level" setting is made temporary "w" for
// this connection. 1 when connected.
unsigned int tools_string_connect(_sqlca* ca, const char* connect, unsigned int flagger);
// A tool that only reads opens the database read-only, so that opening it writes nothing (not even
// a pending side copy of page 0 back in place), unless the caller gave database switches of its own.
// False when memory ran out.
bool SetReadingSwitches(a_string_parms* parsed);
// The caller's connect string so opened, in the character set charset where that is not null. Null
// when the text does not parse (why tells the reason) or memory ran out (why says so); freed with
// FreeConnectString.
char* ReadingConnectString(const char* connect, const char* charset, char* why, size_t why_size);
unsigned int prepareStatement(_sqlca* ca, const char* sql, unsigned short* statement,
                              unsigned int long_describe);
// A descriptor of the statement's result columns: room for 25, re-described into exactly as many
// as the statement has when it has more. Null when the runtime cannot allocate it.
a_sql_descriptor_handle describeStatement(_sqlca* ca, unsigned short statement);
unsigned int dropDescriptor(_sqlca* ca, a_sql_descriptor_handle descriptor);
unsigned int executeStatement(_sqlca* ca, unsigned short statement, sqlda* values, unsigned short rows);
unsigned int executeImmediate(_sqlca* ca, const char* sql);
unsigned int dropStatement(_sqlca* ca, unsigned short statement);
unsigned int openCursor(_sqlca* ca, const char* cursor, unsigned short statement, sqlda* values);
unsigned int fetchNextNoData(_sqlca* ca, const char* cursor);
unsigned int updateCursor(_sqlca* ca, const char* cursor, sqlda* values);
unsigned int putCursor(_sqlca* ca, const char* cursor, sqlda* values, unsigned short rows);
unsigned int closeCursor(_sqlca* ca, const char* cursor);
unsigned int commitWork(_sqlca* ca);
unsigned int rollbackWork(_sqlca* ca);
// The value travels as one string host value of up to 32767 bytes (a longer one is refused:
// SQLCODE -201, never cut).
unsigned int setOption(_sqlca* ca, const char* user, const char* name, const char* value,
                       unsigned int temporary);
void dropConnection(_sqlca* ca, int connection_id);
// A text of the connection whose character set is labelled charset, in the operating system's set
// (the one the messages are in) into out[size], or the other way. False, out untouched, when either
// set is unknown or the conversion fails: the text then stands as it is.
bool TextToOSCharset(const char* charset, const char* text, char* out, size_t size);
bool TextFromOSCharset(const char* charset, const char* text, char* out, size_t size);
// The text in the operating system's set, whole; as it stands where it cannot be converted.
std::string TextToOSCharset(const char* charset, const std::string& text);
// The text read strictly in the set `from` (a catalogue label), in UTF-8 into *out: false for an
// unknown set, a byte that is no text of it or a character cut at the end. UTF-8 is checked, not
// copied.
bool TextToUTF8(const char* from, const char* text, size_t length, std::string* out);
