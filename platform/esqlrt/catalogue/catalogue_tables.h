// Which tables are the catalogue's: one list, shared by the permissions, the owners of tables, the
// catalogue's own views and the log writer. A table the list does not name is a user's, whatever
// its name looks like: it is checked, owned and logged as any other.
#pragma once
#include <string>
#include <string_view>

namespace esqlrt {

// The catalogue's record of the owners of tables (catalogue/owners.h): the engine's name of each
// table and view, its owner's user id and its name.
constexpr char kOwnersTable[] = "SYSTABLEOWNER";

// Whether the engine name is one of the catalogue's tables (kept or computed) or the engine's own
// (sqlite_...). ASCII case is ignored: the engine finds its tables so.
bool catalogue_table(std::string_view stored);

// The definition (CREATE TABLE IF NOT EXISTS SYS.name ...) of a catalogue table the server makes
// when it is first needed; null for one made with the file or computed.
const char* catalogue_definition(std::string_view name);

}  // namespace esqlrt
