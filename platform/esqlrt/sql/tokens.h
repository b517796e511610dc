// The dialect's tokens, as the grammar numbers them.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace esqlrt {
namespace sql {

struct Tok {
    uint32_t pos;
    uint32_t len;
};

// The token at text[at]: its grammar code (0 at the end of the text), its span in *tok, and
// whether it is white space or a comment to skip (*skip). A character the dialect has no use for,
// or a quote never closed, gives -1 with the span of what was read.
int next_token(std::string_view text, size_t at, Tok* tok, bool* skip);

// Whether a word is one of the dialect's keywords (a keyword may still stand as a name).
bool is_keyword(std::string_view word);

// A name's value: the quotes of "x", [x] or `x` removed and doubled quotes undone.
std::string name_value(std::string_view token);

// A string literal's value ('...', N'...'): '' is a quote, and \\, \', \n and \xHH the dialect's
// escapes (any other backslash stays).
std::string string_value(std::string_view token);

}  // namespace sql
}  // namespace esqlrt
