// UNLOAD TABLE and LOAD TABLE: a table's rows written to and read from a data file (or a named
// pipe) in the text format of the unload: one line per row, columns separated by commas, texts in
// single quotes with escapes, binary as 0x and hexadecimal digits, NULL as nothing. A compressed
// file starts with the 37-byte data-file header and holds a zlib stream. Each statement commits
// what came before and itself, as a definition does.
#pragma once
#include <string>
#include <vector>

#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/sql/tree.h"

namespace esqlrt {

// The action of an UNLOAD TABLE or LOAD TABLE node, with its arguments; null for other nodes.
an_action transfer_action(const sql::Node& n, std::vector<std::string>* args);

}  // namespace esqlrt
