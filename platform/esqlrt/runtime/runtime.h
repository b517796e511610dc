// Inside of the runtime stand-in: areas, connections to the in-process server, statements, cursors.
// An area and its connections belong to one thread; the registry of areas and a connection's cancel
// flag are shared (see runtime/call.h).
#pragma once
#include <sqlite3.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "esqlrt.h"
#include "platform/esqlrt/runtime/charsets.h"
#include "platform/esqlrt/runtime/connect_parms.h"
#include "platform/esqlrt/runtime/values.h"

namespace esqlrt {

class TextOrder;  // exec/text_rules.h

namespace sql {
struct Tree;
struct PrintedHosts;
}  // namespace sql

// A deadlock, as the tools take it: waiting cannot help, only a rollback lets the other go on.
constexpr int32_t SQLE_DEADLOCK = -306;
// SELECT ... INTO: the query gives more than one row.
constexpr int32_t SQLE_TOO_MANY_ROWS = -185;

struct Connection;

// An outcome on its way to the caller's area.
struct Outcome {
    int32_t sqlcode = 0;
    std::string text;
    int32_t error_offset = -1;
    bool has_counts = false;  // counts go to sqlerrd[1..3] (backup operations)
    int32_t counts[3] = {0, 0, 0};
    std::string sqlstate;  // "" for the code's own
};

// The SQLSTATE of an SQLCODE.
const char* sqlstate_of(int32_t sqlcode);

// A result set of a procedure, read whole: the columns' names and declared types, the rows.
struct ResultSet {
    std::vector<std::string> names;
    std::vector<std::string> types;
    std::vector<bool> not_null;  // by column; a column past its end may hold nulls
    std::vector<std::vector<Value>> rows;
};

// A server-side statement handled in C++ (options, messages, procedures).
typedef Outcome (*an_action)(Connection& conn, const std::vector<std::string>& args);

// A scripted answer bound to one statement (see esqlrt_control.h).
struct ScriptAnswer {
    int phase = 0;
    int32_t sqlcode = 0;
    std::string message;
    bool used = false;
};

// The tables a statement reads and writes, by the engine's names (LOCK TABLE of other connections
// holds it back).
typedef std::vector<std::pair<std::string, bool>> TableUses;  // name, written

// What a definition does to a table or view of the database (catalogue/owners.h): made (its engine
// name, owner and name), renamed (its engine name before and after, its new name) or dropped. The
// catalogue's record of owners and the table's grants follow it in its own transaction.
struct TableDefinition {
    enum Kind : unsigned char { None, Made, Renamed, Dropped } kind = None;
    std::string stored, renamed, name;
    int64_t owner = -1;
    bool existed = false;   // made: the engine name was there before (IF NOT EXISTS), nothing to record
    std::string temporary;  // the connection's own table the statement drops or alters, when it names one
};

// An engine statement printed without the fitting of its host values to their columns: it runs in
// place of the statement's own when the runtime finds each such value fits as it is.
struct UnfittedForm {
    std::string sql;
    std::vector<HostCheck> checks;   // by host value
    std::vector<std::string> names;  // the parameters' names as printed ("" for "?")
    sqlite3_stmt* stmt = nullptr;    // prepared when the statement runs a second time
    unsigned runs = 0;
    bool refused = false;  // the engine numbers its parameters otherwise, or it cannot be prepared
    UnfittedForm() = default;
    UnfittedForm(const UnfittedForm&) = delete;
    UnfittedForm& operator=(const UnfittedForm&) = delete;
    ~UnfittedForm() { sqlite3_finalize(stmt); }
};

struct Statement {
    uint16_t number = 0;
    std::string text;  // as the caller gave it
    sqlite3_stmt* stmt = nullptr;
    an_action action = nullptr;
    std::vector<std::string> args;
    std::vector<bool> uuid_columns;
    // The sets the statement takes its host values in (by parameter), and which of its result
    // columns give national values, as resolution found them.
    std::vector<sql::HostSet> param_sets;
    std::vector<bool> national_results;
    // The conversion of each column into the host type it was last fetched as.
    struct ColumnStore {
        int16_t sqltype = 0;
        bool uuid = false;
        bool national = false;             // a national character column's
        const HostTexts* texts = nullptr;  // its texts convert on their way out
        a_store_function store = nullptr;
    };
    std::vector<ColumnStore> stores;
    std::string converted;  // a text converted on its way out, while it is stored
    bool has_script = false;
    ScriptAnswer script;
    bool is_dml = false;         // INSERT, UPDATE, DELETE: no changes means SQLCODE 100
    bool is_ddl = false;         // definitions and file work: commit before and after, as the server does
    bool is_own_table = false;   // makes or drops a table of the connection's own: no commit
    TableDefinition definition;  // a definition's: what it does to the tables' owners
    // SET of a connection variable, SELECT ... INTO variables: the row's columns go there in order
    // (one name with "+" before it: the value is appended).
    std::vector<std::string> assign_to;
    std::vector<ResultSet> pending_sets;  // a CALL's result sets after the one its cursor reads
    TableUses tables;
    // The statement as read, and the rights generation and (for a user's statement the engine
    // checked) the schema's version it was last checked under: checked again before it runs when
    // either has moved since (runtime/call.h, check_again).
    std::shared_ptr<const sql::Tree> tree;
    uint64_t rights_checked = 0;
    int64_t checked_schema = -1;
    int64_t checked_temp = -1;
    // A shaped statement's values (sql/shapes.h), bound after its host values each time it runs.
    std::vector<Value> lifted;
    // The engine's statement goes back to the connection's kept statements when this one is dropped,
    // and the rights generation and schema version it was prepared under.
    bool keep = false;
    uint64_t prepared_rights = 0;
    int64_t prepared_schema = -1;
    // An insert's rows several at a time, for the puts of a cursor over it (cursors.cpp): the
    // statement, its rows, and the engine statement, rights check and schema it was made under.
    struct RowsInsert {
        sqlite3_stmt* stmt = nullptr;
        int rows = 0;
        const sqlite3_stmt* beside = nullptr;
        uint64_t rights = 0;
        int64_t schema = -1;
    } rows_insert;
    std::unique_ptr<UnfittedForm> unfitted;

    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // A statement's text and arguments may carry a key or a password (CREATE DATABASE, GRANT).
    ~Statement() {
        sqlite3_finalize(stmt);
        sqlite3_finalize(rows_insert.stmt);
        explicit_bzero(text.data(), text.size());
        for (std::string& a : args) explicit_bzero(a.data(), a.size());
    }
};

struct Cursor {
    uint16_t statement = 0;
    bool open = false;
    int64_t position = 0;  // current row number from 1; 0 before the first
    bool at_end = false;   // stepped past the last row (position is then last + 1)
    bool has_row = false;
    // Where the current row is: copied into row, or else still the statement's current row in the
    // engine (the connection's row_in_engine), stored from there and copied only when a later call
    // needs it (call.h, keep_engine_row).
    bool row_kept = false;
    std::vector<Value> row;
};

struct Area;

// An engine statement of a dropped statement, kept by its text for the next one that prints the
// same: valid while the rights, the schema and the user it was prepared under stand.
struct KeptStatement {
    sqlite3_stmt* stmt = nullptr;
    TableUses tables;
    std::vector<bool> uuid_columns;
    uint64_t rights = 0;
    int64_t schema = -1;
    int64_t temp = -1;  // the connection's own tables' schema, when the engine checked it for its user
    std::string user;
    uint64_t used = 0;  // when last taken, for choosing which one goes
};

// The names of a schema's tables, views and indexes as its rows give them; never changed once
// made, so connections whose schemas have the same rows share one.
struct SchemaObjects {
    std::string rows;                                      // each row's type, name and table
    std::unordered_map<std::string, std::string> tables;   // by name: the name
    std::unordered_map<std::string, std::string> indexes;  // by name: its table
    // Tables and views by lower-cased engine name, for finding a table by owner and name.
    std::unordered_map<std::string, std::string> stored;
    // The catalogue's record of owners (SYS.SYSTABLEOWNER) by lower-cased engine name: the owner's
    // user id and the table's name (catalogue/owners.h).
    struct Recorded {
        int64_t owner = 0;
        std::string name;
    };
    std::unordered_map<std::string, Recorded> recorded;
    // By lower-cased engine name: the tables a foreign key links each table to (either way), which the
    // engine reads for itself as it writes the table; each view's definition, lower-cased.
    std::unordered_map<std::string, std::vector<std::string>> linked;
    std::unordered_map<std::string, std::string> views;
};

// The names of the database's tables and indexes, for statements that name one: read again when
// the schema has changed since.
struct SchemaNames {
    sqlite3_stmt* version = nullptr;  // the schema's version
    int64_t read_at = -1;             // the version the names are of
    std::shared_ptr<const SchemaObjects> objects = no_objects();
    static const std::shared_ptr<const SchemaObjects>& no_objects() {
        static const std::shared_ptr<const SchemaObjects> none = std::make_shared<const SchemaObjects>();
        return none;
    }
    const std::unordered_map<std::string, std::string>& tables() const { return objects->tables; }
    const std::unordered_map<std::string, std::string>& indexes() const { return objects->indexes; }
    const std::unordered_map<std::string, std::string>& stored() const { return objects->stored; }
    // For finding a table by owner and name (catalogue/owners.h): the logins by lower-cased name
    // (id, spelling), the database's first user, and the groups the connection's user belongs to.
    struct User {
        int64_t id = 0;
        std::string name;
    };
    std::unordered_map<std::string, User> users;
    std::string first_user;
    std::vector<std::string> groups;
    // The columns of SYS's tables that INSERT or UPDATE named, by engine name: each with whether it
    // is part of the primary key and an exact column's precision and scale (0 for other columns).
    struct Column {
        std::string name;
        bool key = false;
        int precision = 0, scale = 0;
        unsigned char form = 0;  // sql::TableColumn::Form
        int64_t lowest = 0, highest = 0;
        bool needs_value = false;
        std::string default_value = std::string();
        bool national = false;
        bool character = false;
    };
    std::unordered_map<std::string, std::vector<Column>> columns;
    // Role grants change without the schema: the groups are read again when the data may have.
    sqlite3_stmt* data_version = nullptr;
    sqlite3_stmt* held = nullptr;          // holds the file's read lock across a preparation (HeldRead)
    sqlite3_stmt* stamps = nullptr;        // the rights generation and the schema's version (read_stamps)
    sqlite3_stmt* temp_version = nullptr;  // the version of the connection's own tables' schema
    int64_t groups_read_at[2] = {-1, -1};  // the data's version and the connection's changes
    // Set for good once the connection prepares a statement that writes the logins or the role
    // grants (in its triggers too): its own changes may then have made users or groups. Until then
    // they cannot, and the names stand until another connection commits.
    bool writes_users = false;
    SchemaNames() = default;
    SchemaNames(const SchemaNames&) = delete;
    SchemaNames& operator=(const SchemaNames&) = delete;
    ~SchemaNames() {
        sqlite3_finalize(version);
        sqlite3_finalize(data_version);
        sqlite3_finalize(held);
        sqlite3_finalize(stamps);
        sqlite3_finalize(temp_version);
    }
};

// Orders cursor names without regard to ASCII case, so that a name is found as the caller spells it.
struct NameOrder {
    using is_transparent = void;
    static unsigned char fold(char c) {
        return static_cast<unsigned char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
    }
    bool operator()(std::string_view a, std::string_view b) const {
        const size_t n = a.size() < b.size() ? a.size() : b.size();
        for (size_t i = 0; i < n; ++i) {
            if (a[i] == b[i]) continue;
            const unsigned char x = fold(a[i]), y = fold(b[i]);
            if (x != y) return x < y;
        }
        return a.size() < b.size();
    }
};

// A connection variable (CREATE VARIABLE): its declared kind decides what a SET keeps.
struct Variable {
    Value::Kind kind = Value::Text;
    Value value;
};

// An audit row waiting for a transaction to end (its connection's, or another's that writes the file).
struct PendingAudit {
    std::string time;
    std::string user;
    std::string text;
};

struct Connection {
    Area* area = nullptr;
    std::string name;
    int id = 0;
    sqlite3* db = nullptr;
    std::string file;
    // The file's identity (catalogue/file_identity.h): what the process keeps per database file
    // (table and feature locks, registrations) is kept by it, not by the path's spelling.
    std::string file_id;
    std::string user;
    // While a procedure's body runs: its owner, whose rights it runs with; "" otherwise.
    std::string acting;
    const std::string& rights_user() const { return acting.empty() ? user : acting; }
    // The character sets the client named (CS, db_change_char_charset; "" none), and the sets of
    // texts on either side (runtime/charsets.h): character values of the client and the database,
    // national character values of the client and the database. Texts convert at the connection's
    // edge only where the two differ (host_texts); a database of a set the server does not know
    // keeps its texts as they come.
    std::string charset;
    std::string nchar_charset;
    HostTexts texts;
    bool converts = false;
    // The set the database stores its texts in, as the engine's functions read them (UTF-8 when the
    // database names none the server knows).
    const Charset* db_set = nullptr;
    const HostTexts* host_texts() const { return converts ? &texts : nullptr; }
    std::string server;
    std::string database;
    std::map<uint16_t, std::unique_ptr<Statement>> statements;
    uint16_t next_number = 1;
    std::unordered_map<std::string, KeptStatement> kept;  // runtime/kept_statements.cpp
    uint64_t kept_clock = 0;
    std::map<std::string, Cursor, NameOrder> cursors;  // by upper-cased name; never erased
    // The cursor last found and its name as the caller spelt it, compared byte for byte.
    Cursor* last_cursor = nullptr;
    std::string last_cursor_name;
    // The one cursor whose current row is only in the engine (Cursor::row_kept).
    Cursor* row_in_engine = nullptr;
    std::map<std::string, std::string> temporary_options;  // by lower-cased name
    std::map<std::string, Variable> variables;             // by upper-cased name
    SchemaNames schema_names;
    std::set<std::string> row_sources;  // procedures made known to the engine as tables (FROM)
    std::vector<Value> action_input;    // host values of the statement a C++ action is running
    std::vector<PendingAudit> pending_audit;
    // Server messages that arose while it connected (type, text), said to its first request: the
    // caller's message callback is set once the connection is made.
    std::vector<std::pair<unsigned char, std::string>> notices;
    // What the last CALL gave back: OUT values by the position of the host value they were passed in,
    // and the result sets not yet read (the first is read through the cursor that ran the call).
    std::vector<std::pair<int, Value>> call_outputs;
    std::vector<ResultSet> results;
    bool holds_table_locks = false;  // LOCK TABLE until the transaction ends
    std::atomic<bool> busy{false};
    std::atomic<bool> cancel{false};
    std::atomic<bool> dropped{false};  // by DROP CONNECTION from another connection
    // Ended by the server because it blocked another connection longer than its option
    // blocking_others_timeout allows (milliseconds, 0: never): its calls get -1344, its work is rolled
    // back at the first of them.
    std::atomic<bool> interrupted{false};
    std::atomic<bool> rollback_due{false};
    std::atomic<long> blocking_others_ms{0};
    std::vector<int> held;  // the database's files, held open while connected
    // Permissions (catalogue/permissions.cpp): whether the user holds DBA authority; the rights of
    // the user and PUBLIC by lower-cased table name, read before a statement of the user is prepared
    // (checking is set meanwhile, with what is checked of the text prepared); why the last statement
    // was refused.
    bool dba = false;
    bool first_user = true;  // the database's creator: its names need no owner's look-up
    struct Checked {
        const std::string* text = nullptr;
        std::vector<std::string> writing;
        std::vector<std::string> common_tables;  // the names of its common table expressions
    } checked;
    bool checking = false;
    std::map<std::string, unsigned> rights;
    std::string refusal;
    TableUses* noting = nullptr;  // while a statement is prepared: the tables it reaches go here
    std::vector<std::string>* noting_functions = nullptr;  // and the functions it calls
    // Replication (replication/): the remote user whose messages the connection applies (REMOTE
    // USER), and the message store's user and last error of the store's own.
    std::string remote_user;
    std::string store_mailbox;
    std::string store_error;
    // Set by an UPDATE ... VERIFY while it computes a row whose values differ from those the sender
    // saw; the log writer takes it with the row's change (a conflict, resolved by the update).
    bool verify_conflict = false;
    // How long the engine waits for another connection's hold on the file (the Blocking options:
    // off, or a limit in milliseconds) and when the present wait began.
    bool blocking = true;
    long blocking_ms = 10000;
    // The option wait_for_commit: foreign keys are checked when the transaction commits.
    bool wait_for_commit = false;
    // The option string_rtruncation Off: a text longer than its column is cut, not refused.
    bool cut_long_texts = false;
    // The option allow_rollback Off: a ROLLBACK statement is refused (the runtime's call is not).
    bool rollback_refused = false;
    // The database's case rule as the printer takes it (sql::PrintContext::Case; 0 until read).
    unsigned char text_case = 0;
    bool blank_padding = false;  // read with text_case
    // The order of the database's collation, as its collations compare (exec/text_rules.h).
    std::shared_ptr<const TextOrder> text_order;
    std::chrono::steady_clock::time_point busy_since;

    ~Connection();
};

struct Area {
    _sqlca* ca = nullptr;
    std::vector<std::unique_ptr<Connection>> connections;  // the last is the current one
    a_db_message_callback message_callback = nullptr;
    long client_id = 0;
    std::string last_text;
    Connection* current() { return connections.empty() ? nullptr : connections.back().get(); }
};

// The one place where database files are opened (a later file format plugs in here).
Outcome open_database(const std::string& path, const std::string& key, sqlite3** db, bool read_only = false);
// The utility database of a server: started by a START line whose -su (directly or in an @file of
// arguments) gives its password, or reached again by its ENG name; only DBA with that password
// connects. An empty database in memory.
Outcome open_utility_database(const ConnectParms& parms, sqlite3** db);
// True when the blank-separated switches hold the switch.
bool has_switch(const std::string& switches, const char* which);
// The database file a START line names (its @files read): the one DBN names (by its -n, else by
// its file name), else the first; its key (-ek after it, else DBKEY) and -r. False with the error
// when the line names none. Copies of the line's words are wiped.
bool start_line_database(const ConnectParms& parms, std::string* file, std::string* key, bool* read_only,
                         Outcome* error);

// Backup operations (backup/backup.cpp): op, file number, page, the page buffer; counts for sqlerrd[1..3].
Outcome backup_operation(Connection& conn, int op, int arg, uint32_t page, sqlda* data, int32_t counts[3]);
void backup_forget(const Connection& conn);
// The live backup of the log (backup/backup_live.cpp): operations 51 start, 53 read a page, 54 end.
Outcome live_backup_operation(Connection& conn, int op, int arg, uint32_t page, sqlda* data,
                              int32_t counts[3]);
void live_backup_forget(const Connection& conn);
// Online access to the live log (backup/backup_online.cpp): 100 offsets, 101 a page, 105 a page and
// the rename after the last one, 103 end; 102, 112, 113 truncation offsets, 114 the sent position.
Outcome online_log_operation(Connection& conn, int op, int arg, uint32_t page, sqlda* data,
                             int32_t counts[3]);
void online_log_forget(const Connection& conn);
// db_property('CurrentRedoPos'): the end of the database's live log (null without a log).
Value current_redo_pos(Connection& conn);
// Ends the live backups of a database (db_stop_database): they answer 100 once the log is copied.
void stop_live_backups(const std::string& file, const std::string& name);
// The page size and transaction log of the connection's database file ("" when it has none),
// the names page followed.
bool database_log(const Connection& conn, uint32_t* page_size, std::string* log,
                  std::string* mirror = nullptr, bool* checksums = nullptr);
// Renames the log to the first free YYMMDD plus two letters ".log" beside it and starts the next log
// in sequence in its place (and the mirror's again); db: a connection to the log's database.
Outcome rename_server_log(sqlite3* db, const std::string& log, const std::string& mirror,
                          std::string* renamed);
// BACKUP DATABASE DIRECTORY ... (backup/backup_statement.cpp): the copy made by the server itself;
// args are the statement's clauses, each 'w' and an upper-cased word, 's' and a string or 'n' and a
// number.
Outcome backup_statement(Connection& conn, const std::vector<std::string>& args);
// Writes one row of the audit trail now, or when the connection's open transaction ends.
Outcome write_audit_string(Connection& conn, const std::string& text);
// Writes the audit rows that waited for the connection's transaction to end, and those that waited
// for another connection of the process to stop writing the file; nothing while a transaction is open.
void flush_pending_audit(Connection& conn);
// Whether rows wait for a writer of the process to end (any file).
bool audit_rows_waiting();

// Server side (exec/, catalogue/): the character sets, functions and statement table of a new
// connection.
Outcome prepare_server(Connection& conn);
// Checks the user and password against the database's users.
Outcome check_login(Connection& conn, const std::string& user, const std::string& password);
// The statement table: an action for the text (with its arguments), or null for the engine.
an_action find_action(const std::string& text, std::vector<std::string>* args);
// The text the engine runs for a statement of the dialect: read once into a tree (cached by text)
// and printed from it, connection variables written as their values; a SET of a variable becomes
// a one-column query whose value *assign_to receives, and SELECT ... INTO variables the query whose
// row they receive. A text the dialect does not read is a syntax error with its position; an
// unknown variable is an error too.
Outcome engine_statement(Connection& conn, const std::string& text, std::string* sql,
                         std::vector<std::string>* assign_to);
// " VALUES (?, ?), (?, ?)": rows rows of columns host markers each.
std::string host_value_rows(int columns, int rows);
// As engine_statement, for a statement read already (a shaped one prints its lifted values as
// parameters); hosts, when given, receives where the text holds its host values.
Outcome engine_statement(Connection& conn, const sql::Tree& statement, std::string* sql,
                         std::vector<std::string>* assign_to, sql::PrintedHosts* hosts = nullptr);
// The kind of value a declared type keeps.
Value::Kind kind_of_type(const std::string& type);
// A value as a variable of that kind keeps it (Null: any kind); name is for the error.
Outcome convert_value(Value::Kind kind, const std::string& name, Value* value);
// SET CONNECTION: the client's connection of that name becomes its current one.
Outcome make_current_connection(Connection& conn, const std::string& name);
// Stores a value into a variable, as its kind keeps it.
Outcome assign_variable(Connection& conn, const std::string& name, const Value& value);
// Appends a piece to a variable's value (a null value takes the piece).
Outcome append_variable(Connection& conn, const std::string& name, const Value& piece);
// The value of a variable named by a host variable of type 600.
bool variable_value(Connection& conn, const std::string& name, Value* value);
// Database options.
Outcome set_option(Connection& conn, bool temporary, const char* user, const std::string& name,
                   const std::string& value);
Outcome get_option(Connection& conn, const std::string& name, std::string* value);
// The Blocking options: blocking on or off, and the time-out in milliseconds (0: no end).
void blocking_options(Connection& conn, bool* blocking, long* timeout_ms);
// The engine waits for another connection's hold on the file as the Blocking options say (ten
// seconds without a time-out), ended by a cancel; read at connect and when the options change.
void follow_blocking_options(Connection& conn);
// The options that decide how a value is fitted to its column (string_rtruncation); read at connect
// and when they change.
void follow_value_options(Connection& conn);
// set_option, then the connection follows a changed blocking or wait_for_commit option at once
// (whether set by statement or through the runtime's own call).
Outcome set_option_and_follow(Connection& conn, bool temporary, const char* user, const std::string& name,
                              const std::string& value);
// DROP CONNECTION: ends the request of the connection numbered id and refuses its further calls.
Outcome drop_connection(Connection& self, int id);
// A connection the server interrupted (table locks): its work is rolled back at its owner's first
// call afterwards, the owner's thread being the one that may touch its transaction.
void roll_back_interrupted(Connection& conn);
// The character set of the client's texts: CS of the connect string (or a later change), else the
// database's.
std::string client_charset(Connection& conn);
// The connection's sets from the database's and the client's labels (at connect and when the client
// names another): an error for a label the server knows no usable set by.
Outcome settle_charsets(Connection& conn);
// Gives a server message to the connection's area callback.
void send_message(Connection& conn, unsigned char type, int32_t code, const std::string& text);
// Sends the connection's notices, once.
void deliver_notices(Connection& conn);

// Control side (control/).
bool control_match(const std::string& text, std::string* replacement, ScriptAnswer* answer);
void control_deliver_messages(Connection& conn);
void control_trace(int phase, const char* call, const _sqlca* area, const std::string& text, int32_t sqlcode);
bool control_tracing();
// Whether shapes and kept statements serve (on unless a test turns them off); counts the engine
// statements prepared for the runtime's statements.
bool control_plan_cache();
void control_count_prepare();
// The backup capability the server reports (property -98).
std::string control_backup_capability();

// Entry points keep exceptions (memory running out inside a container) from reaching their C caller:
// the call ends with SQLE_NO_MEMORY and the fallback result.
inline void no_memory(_sqlca* ca) {
    if (!ca) return;
    ca->sqlcode = SQLE_NO_MEMORY;
    __builtin_memcpy(ca->sqlstate, "HY001", 6);
}
inline void no_memory(const _sqlca*) {}
inline void no_memory(decltype(nullptr)) {}
template <class Area, class F>
void guarded(Area ca, F f) {
    try {
        f();
    } catch (...) {
        no_memory(ca);
    }
}
template <class Area, class R, class F>
R guarded(Area ca, R fallback, F f) {
    try {
        return f();
    } catch (...) {
        no_memory(ca);
        return fallback;
    }
}

// Outcome of an engine result code.
Outcome engine_outcome(sqlite3* db, int rc);
// Why a file could not be opened when the process or the system has no descriptor left for it
// ("too many open files"), for an errno; null for any other.
const char* descriptor_shortage(int err);
// That reason when the engine's result rc came of such a failure to open a file.
const char* engine_shortage(sqlite3* db, int rc);
// Thrown by a property that could not read the database file for want of descriptors (text: the
// reason): the function that asked for it fails with the device error, never answers null.
struct DescriptorShortage {
    std::string text;
};
// Sets a function's error to such a shortage.
void shortage_error(sqlite3_context* ctx, const DescriptorShortage& shortage);
// The engine's text of its failed result rc, with that reason when it is the cause (said once,
// however many steps carry the text up); without rc, the connection's last result.
std::string engine_text(sqlite3* db, int rc);
std::string engine_text(sqlite3* db);
// Sets a function's or a step's error to the engine's failure: its text and its code, so that the
// statement that called it fails as the engine's own step would.
void engine_error(sqlite3_context* ctx, sqlite3* db, int rc);
// The code a function of ours gives the engine for a number out of range (an overflow, -158); a
// value that is no number of the kind asked for gives SQLITE_MISMATCH (-157).
constexpr int kEngineOverflow = 20 /* SQLITE_MISMATCH */ | (0x40 << 8);
// A text cut where the string_rtruncation option makes it an error (-638), a division by zero (-628).
constexpr int kEngineTruncation = 20 /* SQLITE_MISMATCH */ | (0x41 << 8);
constexpr int kEngineDivision = 20 /* SQLITE_MISMATCH */ | (0x42 << 8);
// The engine's code for one of the SQLCODEs above (-157 for any other).
constexpr int engine_code(int32_t sqlcode) {
    return sqlcode == SQLE_OVERFLOW_ERROR     ? kEngineOverflow
           : sqlcode == SQLE_RIGHT_TRUNCATION ? kEngineTruncation
           : sqlcode == SQLE_DIVISION_BY_ZERO ? kEngineDivision
                                              : 20 /* SQLITE_MISMATCH */;
}

// Whether the engine wipes the memory it frees (set up as the library loads; false when the
// engine was started before).
bool engine_memory_wiped();
const char* code_text(int32_t sqlcode);

}  // namespace esqlrt
