// A statement's tree as SQL the engine reads: every name quoted, so that no name can change the
// printed statement's shape; the dialect's own forms written in the engine's.
#pragma once
#include <functional>
#include <string>

#include "tree.h"

namespace esqlrt {
namespace sql {

struct PrintContext {
    // For a name that stands alone in an expression: true, with the term to print instead, when it
    // is something other than a column (a connection variable, say).
    std::function<bool(const std::string& name, std::string* term)> name_term;
    // SELECT ... INTO is printed without its targets (a procedure stores the row itself).
    bool select_into = false;
};

struct PrintError {
    std::string text;
    int offset = -1;
};

// False with the reason when the tree holds something the engine cannot be told.
bool print(const Node& statement, const PrintContext& context, std::string* sql, PrintError* error);

// As print without a context, printed once per tree: a cached tree is printed once.
bool print_once(const Tree& tree, std::string* sql, PrintError* error);

// A name as the engine reads it whatever it holds: in double quotes, quotes doubled.
void append_quoted(std::string* out, const std::string& name);

// A value as a literal the engine reads back byte for byte.
std::string text_literal(const std::string& value);

}  // namespace sql
}  // namespace esqlrt
