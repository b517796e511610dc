// A small tokenizer driven by a description of skip, trim, terminator, quote and bracket
// characters. Tokens are not copied: start and length point into the caller's text, which
// is never modified. The terminator that ends a token is not consumed; the caller steps
// over it.
#pragma once
#include <cstddef>
#include <cstdint>

// Bit of str_parse_info::flags: keep the quotes of a quoted token.
constexpr uint32_t STR_PARSE_KEEP_QUOTES = 1;

struct str_parse_info {
    const char* skip;         // skipped before a token
    const char* trim;         // cut from the end of a plain token, skipped after a closing quote
    const char* terminators;  // end a token
    const char* open_quotes;  // open_quotes[i] is closed by close_quotes[i]
    const char* close_quotes;
    const char* open_brackets;  // likewise for brackets
    const char* close_brackets;
    uint32_t flags;
    char last_quote;    // opening quote of the last token, 0 when it was not quoted
    char last_bracket;  // most recent opening bracket met in the last token, 0 when none
};

// Results of the tokenizer.
enum {
    STR_PARSE_MORE = 0,      // token found, text follows
    STR_PARSE_UNCLOSED = 1,  // an opened quote or bracket was not closed
    STR_PARSE_END = 2,       // token found, the text ended
    STR_PARSE_NO_VALUE = 3,  // name/value pair: no name terminator after the name
};

// Null character sets count as empty. The sets are borrowed and must outlive the info.
void StrParseInitInfo(str_parse_info* info, const char* skip, const char* trim, const char* terminators,
                      const char* open_quotes, const char* close_quotes, const char* open_brackets,
                      const char* close_brackets, uint32_t flags);

// The rules of an option text ("name=value;name#value;name=(sub list)"): names end at "=" or "#"
// and blanks around them (line breaks among them) are dropped; a value ends at ";" unless quoted or
// inside brackets. The option parser and the masker of secrets read texts with these same rules.
void StrParseOptionInfo(str_parse_info* name_info, str_parse_info* value_info);

// Reads the next token from *cursor; the cursor is left on the stopping terminator (or the
// end). On STR_PARSE_UNCLOSED the start is null.
int StrParseGetNextToken(const char** cursor, const char** start, size_t* length, str_parse_info* info);

// Reads name, a name terminator, then a value. The name is read with ninfo's terminators
// followed by vinfo's; when it ends at one of vinfo's the result is STR_PARSE_NO_VALUE.
int StrParseGetNameValuePair(const char** cursor, const char** name, size_t* name_length, const char** value,
                             size_t* value_length, str_parse_info* ninfo, str_parse_info* vinfo);

// Splits name(sublist): 0 on success (no bracket: the whole text is the name, sublist null);
// 1 when the opening bracket is not closed (all outputs null/0). Text after the matching
// close is ignored.
int StrParseDetachSubList(const char* text, const char** name, size_t* name_length, const char** sublist,
                          size_t* sublist_length, const char* open_brackets, const char* close_brackets);
