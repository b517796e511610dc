// SQL text the tools build: names and values quoted by one routine each, and the echo of a
// statement with its secrets masked. Thread-safe (no state).
#pragma once
#include <string>

// A name in double quotes, an embedded double quote doubled.
std::string SqlQuotedName(const char* name);
// A string literal of the dialect: single quotes, an embedded quote doubled, a backslash doubled
// (the dialect treats it as an escape), control bytes as \xHH.
std::string SqlQuotedLiteral(const char* text);
// The same literal appended to out. Text that holds a secret is built in a string reserved for
// the worst case (SqlLiteralRoom), so that no growth leaves a copy of it in freed memory.
void SqlAppendQuotedLiteral(std::string* out, const char* text);
// The most bytes the literal of text can take.
size_t SqlLiteralRoom(const char* text);
// The text as the tools echo it: every secret (utils/text/secret_text.h, read as a statement)
// written as "***".
std::string SqlEchoText(const char* sql);
