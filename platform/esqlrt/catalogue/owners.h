// Owners of tables. A table of the database's first user (its creator, id 1) or of SYS is kept in
// the engine under its own name; a table of any other owner as "owner.name", the owner spelt as the
// logins table has it (dbo, the server's own user without a login, as "dbo"). So two owners may each have a
// table of one name, and files written before owners of their own existed read as the first user's.
#pragma once
#include <sqlite3.h>

#include <string>

#include "platform/esqlrt/runtime/runtime.h"

namespace esqlrt {

// The server's own user (id 3): its procedures are the server's; it may own tables too.
constexpr char kDbo[] = "dbo";

// The engine's name of a table a statement names. With an owner: that owner's table (SYS's and the
// first user's keep their names). Without: the connection's user's own, else a group's of the user,
// else the first user's; a temporary table of the connection comes first. creating: the table the
// statement makes (no owner: the user's). Fails only when the schema cannot be read, or when a
// table is made for a user that does not exist (-140).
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
// owner's user id: 0 SYS (the catalogue's tables), 1 the first user (a name no owner's prefix
// claims), 3 dbo. Owners are compared by this id, never by how a name begins.
int64_t owner_of_stored(const SchemaNames& names, const std::string& stored, std::string* owner,
                        std::string* name);
// The id of a user by name (SYS 0, dbo 3); -1 for none.
int64_t user_id_of(const SchemaNames& names, const std::string& user);
// A new user's name may not begin a table's engine name followed by a dot: the table would read as
// the new user's.
Outcome check_new_user(Connection& conn, const std::string& user);

}  // namespace esqlrt
