// The server writes its transaction log as transactions commit (docs/formats.md, "The stand-in's
// transaction log"): the engine's pre-update hook turns each row change of a connection into a
// log operation kept with the connection; its commit hook writes them, after the definitions and
// the connect they need, with the commit, flushed before the commit is reported done (a write
// that fails fails the commit); its rollback hook drops them. One writer per log file serves
// every connection of the process; the engine's write lock keeps processes apart.
#pragma once
#include <sqlite3.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace esqlrt {

struct Connection;
struct Outcome;

// Starts writing the connection's work to the log (and mirror) the database names; nothing for a
// database without a log or a read-only connection. A log that cannot be opened or read fails.
Outcome log_attach(Connection& conn, const std::string& log, const std::string& mirror, bool read_only);
// Stops it: the last connection of a log ends it with a checkpoint.
void log_detach(Connection& conn);

// What a server checks of a database's log before it serves the database, writing nothing: its header
// (page 0, or the side copy that replaces it) is whole and a log's of the database's page size; with
// every_page, each page after it opens too (its checksum, its key, its own number, a length a page
// holds) and its entries read whole, while no transaction is being written to it (a mirror's writer
// is its log's: writer_log names that log). One line per problem, each naming the log and the page
// or the entry; empty when sound or not there.
std::string log_damage(sqlite3* db, const std::string& log, bool every_page,
                       const std::string& writer_log = "");

// Around each statement: its start (the definitions of the tables read again when the schema
// changed; where the statement's changes start), and its failure (the changes it made are undone
// by the engine, so they leave the transaction's operations).
void log_statement_start(Connection& conn);
void log_statement_failed(Connection& conn);

// Where the connection's changes stand (the definitions read again when the schema changed), and
// the way back to it: a statement inside a procedure that fails is undone by the engine while the
// procedure goes on, so its changes leave the transaction's operations.
size_t log_mark(Connection& conn);
void log_undo_to(Connection& conn, size_t mark);

// A trigger's body runs between enter and leave (nested ones inside it): the changes it makes are
// written between a Trigger_Begin and a Trigger_End, one pair around the outermost body, none when
// it changed nothing.
void log_trigger_enter(Connection& conn);
void log_trigger_leave(Connection& conn);

// Savepoints, as the engine keeps them (names ignoring case, the latest of a name first): a
// rollback to one drops the changes made since it was set, a release forgets it and those set
// after it.
void log_savepoint(Connection& conn, const std::string& name);
void log_rollback_to_savepoint(Connection& conn, const std::string& name);
void log_release_savepoint(Connection& conn, const std::string& name);

// Why the log failed the connection's last commit (empty when it did not), with the SQLCODE.
std::string log_failure(sqlite3* db, int32_t* sqlcode);

// Ends the log file in use and starts the next one in sequence: the log moves to renamed, a new
// log with a fresh header (its start the old log's end) takes its place, and the mirror starts
// again with it. db: a connection to the log's database (its pages' transformation).
Outcome log_rename(sqlite3* db, const std::string& log, const std::string& mirror,
                   const std::string& renamed);
// The same, decided in the moment the log moves: ready runs while no transaction is being written
// and nothing is renamed when it answers false (the outcome then succeeds).
Outcome log_rename(sqlite3* db, const std::string& log, const std::string& mirror, const std::string& renamed,
                   const std::function<bool()>& ready);

// Runs fn while no transaction of this process is being written to the log, so that a reader of
// the file sees whole commits only.
void log_quiet(const std::string& log, const std::function<void()>& fn);
// The end of the log as this process's writer of it knows it; false when none writes it here.
bool log_current_end(const std::string& log, uint64_t* end);

// The remote user whose messages the connection applies (REMOTE USER; none: 0xFFFFFFFF): each
// transaction the connection writes then names that user first (Filter_User), so that what the
// user sent is never sent back to it.
void log_remote_user(Connection& conn, uint32_t user);

// Replication events, written with the connection's transaction: a subscription operation of
// the publication and value for those remote users (neither flag: the subscriptions changed), and a
// remote user's record (its kind byte, then the offsets the kind carries; a received position is
// preceded by the user's name, Filter_User). Nothing without a log.
void log_subscription(Connection& conn, uint32_t publication, const std::string& value, bool unsubscribe,
                      bool subscribe, const std::vector<uint32_t>& users);
void log_remote(Connection& conn, uint32_t user, uint8_t kind, const std::vector<uint64_t>& offsets);

// Synchronization state of a connection, which its transactions carry into the log: its status
// word with the application it registered as (a generic connection operation: application name,
// information, the connection's name, the word; the filtering bits keep its rows out of an upload), and
// whether its deletes are uploaded (START / STOP SYNCHRONIZATION DELETE). A state whose entry a
// rollback dropped is stated again with the next transaction. Nothing without a log.
void log_connection_status(Connection& conn, uint32_t status, const std::string& application,
                           const std::string& information);
void log_synchronize_deletes(Connection& conn, bool start);

// Commit recording (the synchronization client's, from its upload's end to the end of its download):
// from the offset given, the connection keeps the rows of published tables (table and key) that
// other connections commit to the same log: those of the process as they commit, those of other
// processes read back from the log as the connection takes the write lock. A statement of the connection that
// changes such a row fails with SQLE_DOWNLOAD_CONFLICT and is undone: the row holds a change the
// upload did not carry. Starting again starts afresh; an end of the connection stops it. A database
// without a log records nothing (-300).
Outcome log_start_recording(Connection& conn, uint64_t* offset);
void log_stop_recording(Connection& conn);
// Steps an engine statement; one that writes on a recording connection runs inside a savepoint, and
// when it changed a recorded row it is rolled back to it (the outcome then says which row). Its log
// entries go with it, unless the caller undoes them itself (own_entries false: a procedure's body,
// whose statement is not the client's).
int log_step(Connection& conn, sqlite3_stmt* stmt, Outcome* conflict, bool own_entries = true);

// Followers of a log (log_follow.cpp): the key of a log (its real path; taken while the file
// is there), the count of the changes this process wrote to it (commits, checkpoints, renames),
// and a wait of up to ms milliseconds for the count to move past seen, ended early by cancel
// (false when the count did not move). A cancel is set before log_wake_followers is called.
std::string log_follow_key(const std::string& log);
uint64_t log_changes(const std::string& key);
bool log_wait_change(const std::string& key, uint64_t seen, int ms, const std::atomic<bool>& cancel);
void log_wake_followers();
void log_changed_at(const std::string& key);

}  // namespace esqlrt
