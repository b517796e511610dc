// Statements that differ only in their values share one tree: the literals of a query, an INSERT,
// an UPDATE or a DELETE are lifted out as the engine's parameters ?1..?n when the text is read, so
// that one printed text and one prepared engine statement serve every text of the same shape, the
// values bound.
//
// A shape is the statement's tokens with each literal replaced by its type (and whether it is a
// number too long for the engine's own, which the printer writes as text). A literal whose value
// decides more than a value is not lifted and belongs to the shape as written: result columns (they
// are named by their text), ORDER BY and GROUP BY (a number there names a column), TOP, FIRST and
// LIMIT counts, the operand of a minus the printer folds into one text. A statement that holds host
// values, a word that introduces a secret, or is of another kind has no shape and is read as before.
// Thread-safe.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tree.h"

namespace esqlrt {
namespace sql {

// A lifted value as the engine takes it for its parameter.
struct LiftedValue {
    enum Form : unsigned char { Integer, Text, Blob } form = Text;
    int64_t integer = 0;
    std::string bytes;  // Text and Blob
};

struct Shaped {
    std::shared_ptr<const Tree> tree;  // the shape's tree, shared; its lifted literals print as parameters
    std::vector<LiftedValue> values;   // for ?1..?n
};

// The text's shape through a cache of recent shapes shared by all connections: true with the shared
// tree and this text's values; false when the text has no shape (read it with parse_cached).
bool shape_cached(std::string_view text, Shaped* out);

// The entries the shape cache holds (for tests).
size_t shape_cache_entries();

}  // namespace sql
}  // namespace esqlrt
