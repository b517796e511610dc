// Resolution: between the parse and the print, the statement's names bound to the tables and
// columns they mean (through the printer's context, as the schema stands) and each expression given
// the set of its texts where national values are apart (PrintContext::national_apart): a national
// literal, a national column, what a query, a concatenation or a CASE gives of them, a host value
// by where it stands. The printer prints from the tree and what was found here, so that a national
// value meets a character value, a character column or a set operation converted (the tree itself
// is shared and never changed). Thread-compatible: one per print.
#pragma once
#include <unordered_map>
#include <vector>

#include "printer.h"
#include "tree.h"

namespace esqlrt {
namespace sql {

// The set of an expression's texts. Unknown: neither is known (a number, a host value nothing
// types, what the stage does not follow); a text of it is in the database's set.
enum class TextSet : unsigned char { Unknown, Character, National };

class Resolution {
  public:
    TextSet set_of(const Node& expression) const {
        const auto it = sets_.find(&expression);
        return it == sets_.end() ? TextSet::Unknown : it->second;
    }
    // The sets of the result columns of a Query node (or a Select), in order; those after a column
    // the stage cannot count (the star of an unknown table) are left out.
    const std::vector<TextSet>& columns_of(const Node& query) const {
        static const std::vector<TextSet> none;
        const auto it = columns_.find(&query);
        return it == columns_.end() ? none : it->second;
    }
    // Whether the k-th result column of a Select is to be given as a national value: a branch of a
    // set operation beside a national one, a subquery whose rows an IN compares with one.
    bool made_national(const Node& select, size_t k) const {
        const auto it = made_national_.find(&select);
        return it != made_national_.end() && k < it->second.size() && it->second[k];
    }

  private:
    friend class Resolver;
    std::unordered_map<const Node*, TextSet> sets_;
    std::unordered_map<const Node*, std::vector<TextSet>> columns_;
    std::unordered_map<const Node*, std::vector<bool>> made_national_;
};

// Resolves a statement with what the context says of the schema. Without national_apart nothing is
// asked and every set is Unknown (the two sets are one).
void resolve(const Node& statement, const PrintContext& context, Resolution* out);

// The engine's name of a table a statement names (creating: the statement makes it) and whether the
// engine's schema must name it; false with the context's code and reason, or with needs_schema when
// the context cannot say.
bool engine_table_name(const PrintContext& context, const Node& table, bool creating, std::string* stored,
                       bool* in_schema, int32_t* code, std::string* why, bool* needs_schema);

// A function whose result is one of its arguments' values or made of them (COALESCE, MAX, LIST,
// REPLACE, ...): of the set of them all.
bool value_function(const std::string& function);

// Which of a function's texts it reads character by character as it runs, where a national value's
// characters are not the database's: its first (a length, a piece, the other case: LENGTH, SUBSTR,
// LEFT, UPPER, ...), its first two (one looked for in the other: LOCATE, INSTR), or none.
enum class CharacterReading { None, First, FirstTwo };
CharacterReading character_reading(const std::string& function, size_t arguments);

// Two names the dialect takes as one: equal but for the case of ASCII letters.
bool same_name(const std::string& a, const std::string& b);

// A connection's own temporary table: its name starts with "#".
inline bool temporary_name(const Node& table) {
    return !table.value.empty() && table.value[0] == '#';
}

}  // namespace sql
}  // namespace esqlrt
