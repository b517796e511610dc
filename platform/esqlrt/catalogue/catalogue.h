// What the server reads from its catalogue: single values, properties, validation.
#pragma once
#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/runtime/values.h"
#include "platform/esqlrt/sql/printer.h"
#include "platform/esqlrt/sql/tree.h"

namespace esqlrt {

// Whether SYS holds the table: the engine's own look-up (a view is no table to it), not a scan of
// the schema's records.
bool has_table(sqlite3* db, const char* name);
// The first column of the first row of a query over the catalogue, with one text argument.
bool query_value(sqlite3* db, const char* sql, const std::string* arg, Value* out);
// Properties of the database, the connection and the server, by name; null when unknown.
Value database_property(Connection& conn, const std::string& name);
Value connection_property(Connection& conn, const std::string& name);
Value server_property(Connection& conn, const std::string& name);
// The value of the global variable @@name; null when there is no such variable.
Value global_variable(Connection& conn, const std::string& name);
// The catalogue's tables that describe the schema and the users, for a new connection; multibyte:
// its database's set is not one of a byte a character (a character column's width counts
// characters).
int register_catalogue(sqlite3* db, bool multibyte);
// KEY JOIN: the condition joining one of the right's tables to one of the left's by a foreign key
// (the catalogue's own keys between its tables, the schema's between the database's); false with
// the code and text when there is none or more than one.
bool key_join_condition(sqlite3* db, const std::vector<sql::TableName>& left,
                        const std::vector<sql::TableName>& right, std::string* on, int32_t* code,
                        std::string* why);
// The engine's authorizer (its argument the connection): no attaching, and a statement of a user
// without DBA authority reaches only the tables the user's permissions allow.
int authorize(void* conn, int action, const char* a1, const char* a2, const char* database, const char* view);
// Whether the name is one of the catalogue's tables computed from the schema (nothing stored).
bool computed_catalogue_table(std::string_view name);
// True while the engine learns the columns of one of the catalogue's tables (no user's doing).
bool declaring_catalogue_table();
// Whether the connection's user holds DBA authority, as the catalogue says.
Outcome read_authority(Connection& conn);
// Prepares a statement of the connection's user, checked against the user's permissions (-121 with
// what was refused); the tables it reads and writes go to uses, when given.
Outcome prepare_checked(Connection& conn, const std::string& sql, unsigned flags, sqlite3_stmt** stmt,
                        const char** tail, TableUses* uses = nullptr);
// The engine's prepare of a statement, noting the tables it reads and writes in uses (when given).
int prepare_noting(Connection& conn, const std::string& sql, unsigned flags, sqlite3_stmt** stmt,
                   const char** tail, TableUses* uses);
// The one check before a statement of the connection runs, whatever its kind: the server's own by
// their node (DBA authority, the owner of what they change, the rights they pass on), those the
// engine runs for what the engine's authorizer cannot see. -121 with what was refused. Called when a
// statement is prepared, again before it runs when the rights have changed since (Stamps), and for
// every statement of a procedure or block as it runs.
Outcome authorize(Connection& conn, const sql::Node& statement);
// Whether the connection may call one of the server's own procedures or functions (the right its
// registry entry names): asked before the body runs, however the call comes. -121 when not.
struct ServerProcedure;
Outcome authorize(Connection& conn, const ServerProcedure& p);
// Whether the connection's user may read the logins' password hashes: DBA authority or the role
// ACCESS USER PASSWORD.
bool may_read_password_hashes(Connection& conn);
// What a statement checked for a user was checked against: the database's rights generation and
// its schema's version, as the file holds them (a GRANT or REVOKE of any process, a definition of
// any connection, moves them). Read at once, in one read of the file.
struct Stamps {
    uint32_t rights = 0;
    int64_t schema = -1;  // SYS's
    int64_t temp = -1;    // the connection's own tables': the engine finds a name there first
};
Outcome read_stamps(Connection& conn, Stamps* out);
// A statement the engine checked for a user, prepared again under the rights and the schema of now
// (its text as it was), its host values kept; its tables go to uses. The statement stays as it was
// when this fails.
Outcome prepare_checked_again(Connection& conn, sqlite3_stmt** stmt, TableUses* uses);
// Raises the file's rights generation, inside the transaction that changes the rights: every
// statement checked before is checked again before it next runs, in every process.
Outcome raise_rights_generation(Connection& conn);
// GRANT and REVOKE of table privileges: revoke ("1", "0", or "G" a grant WITH GRANT OPTION), owner,
// table, privileges ("ALL" or a comma list), the users. Who may: authorize.
Outcome grant_statement(Connection& conn, const std::vector<std::string>& args);
// Reads the schema's names, its users and the groups of the connection's user again when the schema
// has changed since they were read.
Outcome refresh_schema_names(Connection& conn);
// The version of the database's schema (SYS's), -1 when it cannot be read.
int64_t schema_version(Connection& conn);
// Outside a transaction every read takes the file's read lock and lets it go, and each taking
// looks for a journal to undo (a stat, an open and a read of the kept journal): while one of these
// lives, the connection's reads share one read lock. A write still takes its own lock; a failure
// to hold leaves each read to itself, as without.
class HeldRead {
  public:
    explicit HeldRead(Connection& conn);
    ~HeldRead();
    HeldRead(const HeldRead&) = delete;
    HeldRead& operator=(const HeldRead&) = delete;

  private:
    sqlite3_stmt* held_ = nullptr;
};
// Reads the groups of the user whose rights the connection holds (catalogue/owners.h finds names
// through them).
Outcome read_groups(Connection& conn);
// GRANT and REVOKE EXECUTE on a procedure: revoke ("1"/"0"), owner, procedure, "", the users.
Outcome grant_execute_statement(Connection& conn, const std::vector<std::string>& args);
// GRANT ROLE / REVOKE ROLE; args: revoke ("1"), the role, the grant type ('N' NO ADMIN, 'W' WITH
// ADMIN, 'A' ADMIN ONLY), the users. A role is one of the server's rights or a user's name; the
// DBA grants any, others those they were granted with the right to administer (authorize).
Outcome grant_role_statement(Connection& conn, const std::vector<std::string>& args);
// Whether the connection's user may call a procedure of the database (owner as written, or "" for
// the user's own, else dbo's): DBA authority, the procedure's owner, or EXECUTE granted to the
// user, a group of the user or PUBLIC. -121 when not; none when there is no such procedure.
Outcome check_execute(Connection& conn, const std::string& owner, const std::string& name);
// VALIDATE DATABASE, CHECKSUM, TABLE or INDEX.
Outcome validate_statement(Connection& conn, const std::vector<std::string>& args);

}  // namespace esqlrt
