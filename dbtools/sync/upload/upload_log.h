// The text forms of the upload's verbose row log: a column's value as the log shows it, a database
// text with its zero bytes made visible. Plain functions: thread-compatible.
#pragma once
#include <cstdint>
#include <string>

#include "dbtools/sync/upload/upload_row.h"

struct Column;

// Copies bytes, each zero byte as the four characters "\x00", until out holds out_size - 1
// bytes, the input ends or an expansion no longer fits; terminates out (out_size > 0). The input
// bytes taken go to *consumed.
void ExpandNullChars(char* out, const char* in, uint64_t out_size, uint64_t in_length, uint64_t* consumed);

// A database text in the operating system's character set with its zero bytes shown as "\x00".
std::string FormatDBStrForOutput(const uint8_t* bytes, uint64_t length);

// How a value of the domain is shown: one line (numbers, dates, "NULL", ...), a text or
// hexadecimal that may run over further lines, or a long value, which gets no value line.
enum class LoggedValue { kLine, kText, kHex, kLong };
// The value's text into *text; `scale` is the column's (decimals).
LoggedValue UploadValueText(unsigned domain, uint16_t scale, const PackValue& v, std::string* text);

// Splits a shown text into lines of at most `width` bytes, never inside a UTF-8 character.
// Each call gives the next line; false when none is left.
bool NextLogLine(const std::string& text, size_t width, size_t* at, std::string* line);
