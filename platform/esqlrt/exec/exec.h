// The executor's parts the runtime's calls use: transactions, descriptions of results, the
// statements it answers itself.
#pragma once
#include <sqlite3.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/sql/printer.h"

namespace esqlrt {

// Runs a text of the server's own without results.
Outcome exec_plain(sqlite3* db, const char* sql);
// The server runs every connection in a transaction that a commit or rollback ends: work that
// writes opens one when none is open. Definitions commit what came before and themselves.
Outcome before_step(Connection& conn, Statement& st);
// The same for a statement a procedure's body runs (ddl: a definition); a definition commits itself
// with after_statement. uses: the file's tables the statement reaches, when known; a statement that
// writes none of them (only the connection's own tables) opens the transaction without the file's
// write lock, so that it can run beside another connection's uncommitted writes.
// A definition runs in a transaction of its own, which after_statement commits with what the
// catalogue records of it (definition, when given: catalogue/owners.h).
Outcome before_statement(Connection& conn, sqlite3_stmt* stmt, bool ddl, const TableUses* uses = nullptr,
                         TableDefinition* definition = nullptr);
Outcome after_statement(Connection& conn, bool ddl, const TableDefinition* definition = nullptr);
// A statement refused or failed after before_step or before_statement: the log's part of it is cut,
// and a definition's transaction, or one opened for the statement (was_open false), rolled back.
void abandon_statement(Connection& conn, bool ddl, bool was_open);
// A table of the connection's own (declared temporary, or a "#" name) is made or dropped without a
// commit and without opening a transaction; a rollback leaves such tables as they stand.
bool own_table_definition(const sql::Node* root);
// What such a definition needs first (the counters of DEFAULT AUTOINCREMENT).
Outcome make_counters(Connection& conn, sqlite3_stmt* stmt);
// The one place that decides what commits for the server's own work that writes (definitions,
// grants, logins, options, the catalogue, its own statements):
// - Work::Definition: what came before is committed; the work then runs in a transaction of its
//   own that commits when it succeeds and is rolled back when it fails;
// - Work::Transaction: the work is part of the connection's transaction, opened (for writing) when
//   none is open, and ended by the client's COMMIT or ROLLBACK;
// - Work::Lock: as Transaction, but the transaction opened only reads until the work writes (a
//   table lock taken in it).
// Without work, only what comes before it is done.
enum class Work { Definition, Transaction, Lock };
Outcome server_work(Connection& conn, Work kind, const std::function<Outcome()>& work = nullptr);
// One write of the catalogue with text values (?1, ?2, ...) as a definition: committed at once, with
// what came before; changes, when given, receives the rows it changed.
Outcome definition_write(Connection& conn, const char* sql, const std::vector<std::string>& values,
                         int* changes = nullptr);
// A transaction that reads one state of the file (a backup's copy) until end_transaction.
Outcome begin_snapshot(Connection& conn);
// Sets, rolls back to or releases a savepoint (op: sql::End) of the connection's transaction;
// setting one opens the transaction when none is open. The statement's action takes the op and the
// name as its arguments.
Outcome savepoint(Connection& conn, int op, const std::string& name);
// COMMIT and ROLLBACK end the connection's transaction (none open: nothing to do); BEGIN
// TRANSACTION opens one when none is open; the savepoints' ops as savepoint() has them. The one
// place a client's or a procedure's transaction statement is run.
Outcome end_transaction(Connection& conn, bool commit);
Outcome transaction(Connection& conn, int op, const std::string& name);
// The first statement of the tree that ends its transaction as the tree runs (at its top, in a
// batch or block, in any branch, loop or handler; never in the body of a procedure or trigger it
// creates); with rollbacks_only, the first ROLLBACK (to a savepoint too). Null when there is none.
const sql::Node* transaction_statement_in(const sql::Node* n, bool rollbacks_only);
// Where the option allow_rollback is Off, a statement that holds a ROLLBACK is refused as it is
// prepared, before anything of it runs (SQLE_ROLLBACK_REFUSED, its place in the text).
Outcome refuse_rollback(const Connection& conn, const sql::Node* root);
Outcome transaction_statement(Connection& conn, const std::vector<std::string>& args);

// Texts the engine prepared, read with the dialect's tokens (sql/tokens.h): whether nothing but
// white space, comments and one ';' is left; how often a word or quoted name has this value
// (ignoring ASCII case); the first word, upper-cased ("" when the text starts otherwise).
bool only_statement_end(std::string_view text);
int name_mentions(std::string_view text, std::string_view name);
std::string first_word(std::string_view text);

// The names of the common table expressions a text defines (a name, its columns if listed, AS and
// a parenthesis).
std::vector<std::string> common_table_names(std::string_view text);

// How a statement of the connection finds the tables it names (catalogue/owners.h), as the
// printer asks.
std::function<bool(const std::string& owner, const std::string& name, bool creating, std::string* stored,
                   int32_t* code, std::string* why)>
table_resolver(Connection& conn);

// The columns of a table and its primary key, for INSERT ... ON EXISTING, as the printer asks.
std::function<bool(const std::string& stored, bool in_schema, std::vector<sql::TableColumn>* columns,
                   int32_t* code, std::string* why)>
table_columns_resolver(Connection& conn);
// The database's case rule (SYSINFO), read once for the connection, with its blank padding
// (conn.blank_padding).
sql::PrintContext::Case text_case(Connection& conn);
// Whether the connection's database keeps national values in another set than its character values
// (a set of one byte a character beside UTF-8): sql::PrintContext::national_apart.
bool national_apart(const Connection& conn);

// How a statement of the connection reads a procedure named in FROM (procedures/row_sources.h).
std::function<bool(const std::string& owner, const std::string& name, std::string* function, int32_t* code,
                   std::string* why)>
row_source_resolver(Connection& conn);

// Whether a result column is one of a table's that never holds a null.
bool column_not_null(sqlite3* db, sqlite3_stmt* stmt, int i);

// A column's host type and length.
struct Described {
    int type;
    int len;
};
// A declared type taken apart: its name (lower case, without what the parentheses hold), its length
// or precision (-1 when none is given) and its scale.
struct DeclaredType {
    std::string name;
    int64_t length = -1;
    int scale = 0;
};
DeclaredType read_declared_type(const char* declared);
// A text that spells a number as a numeric variable keeps it (integer: the fraction cut): an
// integer, a double of at most 15 significant digits, else its exact text. 0, or the SQLCODE.
int32_t number_value(const std::string& text, bool integer, Value* out);
// The collation, the exact arithmetic and SUM of a new connection, and the fitting of values to
// their columns (by the connection's string_rtruncation option and the database's set).
int register_decimals(Connection& conn);
// A character with its case folded, as a case-insensitive database compares it.
uint32_t fold_text_char(uint32_t c);
// The host type that describes a declared column type.
Described describe_decl(const char* decl_in, bool long_types);
// A UNIQUEIDENTIFIER column's declared type (its values are stored as their 16 bytes).
bool uuid_type(const char* decl);
// Descriptions of a statement's result columns and of its host values.
void describe_output(Connection& conn, Statement& st, sqlda* d, unsigned int options);
void describe_input(Connection& conn, Statement& st, sqlda* d);

// SET [TEMPORARY] OPTION [user.]name = [value]
Outcome set_option_statement(Connection& conn, const std::vector<std::string>& args);

}  // namespace esqlrt
