// Owners of tables. A table's owner (and its name) is a fact of the catalogue: the table
// SYS.SYSTABLEOWNER records it for every table and view a definition of this server made or
// renamed, in the definition's own transaction, by the owner's user id. The engine's name of a
// table made for the database's first user (its creator, id 1) or SYS is its name; for any other
// owner "owner.name", the owner spelt as the logins table has it (dbo, the server's own user
// without a login, as "dbo"), so that two owners may each have a table of one name. A rename keeps
// that part of the engine's name, and the record keeps the owner, whatever the new name looks
// like. A table the record does not hold (one of a file written before it existed) is read as its
// engine name says: the owner whose name and a dot begin it, else the first user.
#pragma once
#include <sqlite3.h>

#include <string>

#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/sql/tree.h"

namespace esqlrt {

// The server's own user (id 3): its procedures are the server's; it may own tables too.
constexpr char kDbo[] = "dbo";

// The engine's name of a table a statement names. With an owner: that owner's table (SYS's and the
// first user's keep their names; -141 when the name another owner's table has is all there is).
// Without: the connection's user's own, else a group's of the user, else the first user's; a
// temporary table of the connection comes first. creating: the table the statement makes (no
// owner: the user's). Fails when the schema cannot be read, when a table is made for a user that
// does not exist (-140) or under one of the catalogue's names (-121).
Outcome resolve_table(Connection& conn, const std::string& owner, const std::string& name, bool creating,
                      std::string* stored);

// A procedure or function of the database (SYS.SYSPROCDEFS) a call names.
struct ProcedureRef {
    std::string id;
    std::string creator;  // the owner, as the catalogue spells it
    std::string definition;
};
// With an owner: that owner's. Without: the connection's user's own, else a group's of the user
// (groups in name order), else dbo's. *found false when there is none (also before the first
// definition); an error only when the catalogue cannot be read.
Outcome resolve_procedure(Connection& conn, const std::string& owner, const std::string& name,
                          ProcedureRef* ref, bool* found);

// The owner and name of a table the engine keeps under stored (for the log and the catalogue).
void split_stored_table(Connection& conn, const std::string& stored, std::string* owner, std::string* name);
// The same from names already read (the engine's authorizer may not run statements), with the
// owner's user id: 0 SYS (the catalogue's tables), 1 the first user, 3 dbo; the record's owner, else
// (a table it does not hold) as the engine's name reads. Owners are compared by this id.
int64_t owner_of_stored(const SchemaNames& names, const std::string& stored, std::string* owner,
                        std::string* name);
// The id of a user by name (SYS 0, dbo 3); -1 for none.
int64_t user_id_of(const SchemaNames& names, const std::string& user);
// A new user's name may not begin the engine name of a table the record does not hold, followed by
// a dot: the table would read as the new user's.
Outcome check_new_user(Connection& conn, const std::string& user);

// What a definition (CREATE TABLE or VIEW, DROP TABLE or VIEW, ALTER TABLE ... RENAME) does to
// the database's tables, read from its node as it is printed (the names found then); None for any
// other statement and for the connection's own tables.
Outcome table_definition(Connection& conn, const sql::Node& statement, TableDefinition* out);
// In the definition's transaction, before it runs: whether a table it makes is there already, and
// the owner of one it renames.
Outcome before_definition(Connection& conn, TableDefinition* def);

// The definition drops or alters a table of the connection's own, still there: the file is not
// written, so it takes no lock of it.
bool defines_own_table(Connection& conn, const TableDefinition& def);
// In the definition's transaction, after it ran: the record of owners and the table's grants follow
// it (a renamed table keeps its owner and grants, a dropped one leaves none behind for a later table
// of the name).
Outcome record_definition(Connection& conn, const TableDefinition& def);

}  // namespace esqlrt
