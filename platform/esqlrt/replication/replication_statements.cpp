// The replication statements: what each changes in the catalogue (docs/formats.md, "The stand-in's
// replication catalogue"). Only a user with DBA authority runs them (authorize, catalogue.h). The REMOTE
// statements change a remote user's row inside the connection's transaction, so that what a message applied
// and where it ended commit together; the others are definitions and commit as one.
#include <sqlite3.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/log/log_writer.h"
#include "platform/esqlrt/replication/replication.h"
#include "platform/esqlrt/replication/replication_internal.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/sql/parts.h"

namespace esqlrt {
namespace repl {

// Parses a replication statement and turns it into changes of the SYS catalogue tables.
// replication_statement picks a handler by the tree's kind; handlers resolve names to ids, then
// change rows inside server_work callbacks that return the first failing Outcome. They use run for
// single statements and run_kept for those repeated with messages, whose prepared statements sit
// in one map shared by the connections under a mutex. What the agent must learn from the log is
// written after the row changes succeed, through log_remote_user, log_remote and log_subscription.
// forget_kept has to end a connection's statements before its handle closes.
Outcome failure(int32_t code, std::string text) {
    Outcome o;
    o.sqlcode = code;
    o.text = std::move(text);
    return o;
}

namespace {

// Binds the values, steps through the rows and takes the outcome; the statement is left as it ran.
Outcome run_statement(sqlite3* db, sqlite3_stmt* stmt, const std::vector<Value>& values,
                      const std::function<void(sqlite3_stmt*)>& on_row, int* changes) {
    int rc = SQLITE_OK;
    // Parameters count from 1, so values[0] goes to ?1: the vector's order has to match the
    // numbers in the text. The first value that cannot be bound stops the loop, and the statement
    // is not stepped.
    for (size_t i = 0; i < values.size() && rc == SQLITE_OK; ++i)
        rc = bind_value(stmt, int(i + 1), values[i]);
    if (rc == SQLITE_OK)
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
            if (on_row) on_row(stmt);
    // Reaching the end of the rows is the one success. The outcome is made before the caller
    // resets or finalizes the statement, while the handle still stands at this statement's error.
    Outcome o = rc == SQLITE_DONE ? Outcome() : engine_outcome(db, rc);
    // The engine's count covers the last INSERT, UPDATE or DELETE, without rows removed by a
    // cascade. After a SELECT it still shows the change before it, so callers ask for it only with
    // statements that write.
    if (changes) *changes = sqlite3_changes(db);
    return o;
}

// The kept statements of every connection, by connection and text. One in use is taken out, so a
// statement run again from inside its own rows prepares one of its own.
struct Kept {
    // Guards the maps, not the statements. A statement runs outside the lock, after it was taken
    // out of its map.
    std::mutex lock;
    // The outer key is an address. A connection's entry must be gone before that address is used
    // again, or a new connection would be handed statements of a closed handle.
    std::map<const Connection*, std::map<std::string, sqlite3_stmt*>> statements;
};

// The map is made on first use, and the language makes sure that threads arriving together get the
// same one.
Kept& kept() {
    static Kept* k = new Kept;  // never destroyed: connections may outlive static destruction
    return *k;
}

}  // namespace

// Prepares, runs and finalizes in one call. Only the first statement of the text is compiled, so
// sql must hold a single one. The statement given to on_row ends with the call: what a row holds
// has to be copied there.
Outcome run(sqlite3* db, const char* sql, const std::vector<Value>& values,
            const std::function<void(sqlite3_stmt*)>& on_row, int* changes) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return engine_outcome(db, rc);
    Outcome o = run_statement(db, stmt, values, on_row, changes);
    sqlite3_finalize(stmt);
    return o;
}

// Takes the statement for this text out of the map, or prepares one, runs it without the lock, and
// puts it back. The text is the key, so values belong in the parameters: a value written into the
// text would add one kept statement for each value.
Outcome run_kept(Connection& conn, const std::string& sql, const std::vector<Value>& values,
                 const std::function<void(sqlite3_stmt*)>& on_row, int* changes) {
    Kept& k = kept();
    sqlite3_stmt* stmt = nullptr;
    {
        std::lock_guard<std::mutex> guard(k.lock);
        auto own = k.statements.find(&conn);
        if (own != k.statements.end()) {
            auto it = own->second.find(sql);
            if (it != own->second.end()) {
                stmt = it->second;
                // Erasing the entry makes this call the sole owner. A nested run of the same text
                // from on_row finds nothing here, so it cannot reset the statement this call is
                // still stepping.
                own->second.erase(it);
            }
        }
    }
    if (stmt == nullptr) {
        // The flag tells the engine that the statement will live long, so that it does not tie up
        // the small memory pool meant for short-lived ones.
        int rc = sqlite3_prepare_v3(conn.db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) return engine_outcome(conn.db, rc);
    }
    Outcome o = run_statement(conn.db, stmt, values, on_row, changes);
    // A statement that stopped part way would keep its read or write open and stand in the way of
    // the commit. The outcome is already taken, so the reset loses nothing.
    sqlite3_reset(stmt);
    // Without this the kept statement would hold on to the last values until its next run.
    sqlite3_clear_bindings(stmt);
    try {
        std::lock_guard<std::mutex> guard(k.lock);
        // A nested run of the same text may have put its own statement back already. The emplace
        // then fails, stmt stays set, and it is finalized below. After a successful emplace stmt
        // is null, which sqlite3_finalize accepts and ignores.
        if (k.statements[&conn].emplace(sql, stmt).second) stmt = nullptr;
    } catch (const std::bad_alloc&) {
    }
    sqlite3_finalize(stmt);
    return o;
}

// Must run while the connection's handle is still open, since a handle with unfinalized statements
// does not close properly. A connection that kept nothing is left at once.
void forget_kept(const Connection& conn) {
    Kept& k = kept();
    std::map<std::string, sqlite3_stmt*> ended;
    {
        std::lock_guard<std::mutex> guard(k.lock);
        auto own = k.statements.find(&conn);
        if (own == k.statements.end()) return;
        // The statements move to a local map under the lock and are finalized after it, so other
        // connections do not wait for that work.
        ended.swap(own->second);
        k.statements.erase(own);
    }
    for (auto& e : ended) sqlite3_finalize(e.second);
}

namespace {

// A login (never a group) by the index of its name: the agent names a remote user with every
// message it sends, and SYSUSERPERM lists every user. The catalogue's own users and a file without
// logins are looked up there.
template <class Query>
Outcome find_user_by(const Query& query, const std::string& name, int64_t* id, std::string* spelled) {
    // Both queries share this flag and the same row callback. id and spelled are written only when
    // a row is found, so the caller's values survive a failed lookup.
    bool found = false;
    auto take = [&](sqlite3_stmt* s) {
        found = true;
        *id = sqlite3_column_int64(s, 0);
        // Names match without regard to case, so the stored spelling can differ from the one
        // written: a lookup of "BOB" may give back "bob".
        if (spelled) *spelled = Value::from_column(s, 1).as_text();
    };
    Outcome o = query("SELECT user_id, user_name FROM SYS.SYSLOGIN WHERE user_name = ?1 COLLATE NOCASE",
                      {text(name)}, take);
    // Only a hit ends the search here. An error in this query also goes on to the second one,
    // whose outcome then decides, so a file where the first query cannot run is still served.
    if (o.sqlcode == 0 && found) return o;
    o = query(
        "SELECT user_id, user_name FROM SYS.SYSUSERPERM WHERE user_name = ?1 COLLATE NOCASE"
        " AND user_group = 'N'",
        {text(name)}, take);
    if (o.sqlcode) return o;
    return found ? Outcome() : failure(SQLE_UNKNOWN_USER, "User '" + name + "' does not exist");
}

}  // namespace

// Prepares its queries anew at each call. The definitions use this form, as they run seldom and
// have the handle at hand.
Outcome find_user(sqlite3* db, const std::string& name, int64_t* id, std::string* spelled) {
    return find_user_by(
        [db](const char* sql, const std::vector<Value>& values,
             const std::function<void(sqlite3_stmt*)>& take) { return run(db, sql, values, take); },
        name, id, spelled);
}

// The name is a bound value and the two query texts are fixed, so this adds at most two kept
// statements to a connection, however many names it looks up.
Outcome find_user(Connection& conn, const std::string& name, int64_t* id, std::string* spelled) {
    return find_user_by(
        [&conn](const char* sql, const std::vector<Value>& values,
                const std::function<void(sqlite3_stmt*)>& take) { return run_kept(conn, sql, values, take); },
        name, id, spelled);
}

}  // namespace repl

namespace {

using repl::failure;
using repl::number;
using repl::run;
using repl::text;

// ---- Shared pieces ------------------------------------------------------------------------------

// A log offset as written in a statement: a whole number below 2^63.
Outcome offset_of(const sql::Node* literal, int64_t* out) {
    // An empty literal gives 0. A sign, a point or any other character that is no digit is refused
    // with the same error as a number too large.
    uint64_t v = 0;
    for (char c : literal->value) {
        // The limit is checked before the multiplication, so v never overflows. For
        // 9223372036854775807 the last step compares 922337203685477580 with (INT64_MAX - 7) / 10,
        // which is equal and passes; with a final 8 the bound is one lower and the number is
        // refused.
        if (c < '0' || c > '9' || v > (uint64_t(INT64_MAX) - uint64_t(c - '0')) / 10)
            return failure(SQLE_OVERFLOW_ERROR, "The log offset " + literal->value + " is out of range");
        v = v * 10 + uint64_t(c - '0');
    }
    *out = int64_t(v);
    return Outcome();
}

// The remote user's id; -140 when the name is no user, -300 when the user is not remote.
Outcome remote_user(Connection& conn, const std::string& name, int64_t* id, std::string* spelled = nullptr) {
    // Both lookups use kept statements, because the REMOTE statements come here with every
    // message. id is already set when the user exists but is not remote, so callers must go by the
    // outcome.
    Outcome o = repl::find_user(conn, name, id, spelled);
    if (o.sqlcode) return o;
    bool remote = false;
    o = repl::run_kept(conn, "SELECT 1 FROM SYS.SYSREMOTEUSER WHERE user_id = ?1", {number(*id)},
                       [&](sqlite3_stmt*) { remote = true; });
    if (o.sqlcode) return o;
    return remote ? Outcome() : failure(SQLE_ERROR, "User '" + name + "' is not a remote user");
}

// Needs no COLLATE in the query: the column is declared NOCASE, so "file" finds the type FILE.
Outcome type_id(sqlite3* db, const std::string& name, int64_t* id) {
    bool found = false;
    Outcome o = run(db, "SELECT type_id FROM SYS.SYSREMOTETYPE WHERE type_name = ?1", {text(name)},
                    [&](sqlite3_stmt* s) {
                        found = true;
                        *id = sqlite3_column_int64(s, 0);
                    });
    if (o.sqlcode) return o;
    return found ? Outcome() : failure(SQLE_ERROR, "Remote message type '" + name + "' not found");
}

// The user PUBLIC's DB_PUBLISHER setting names (0 when none).
Outcome publisher_id(sqlite3* db, int64_t* id) {
    *id = 0;
    // The setting holds a user id as text, as GRANT PUBLISH writes it, so ids are compared as
    // text. The '-1' that a revoke leaves matches no user, and the id stays 0.
    return run(db,
               "SELECT u.user_id FROM SYS.SYSOPTIONS o JOIN SYS.SYSUSERPERM u ON CAST(u.user_id AS TEXT) ="
               " o.setting WHERE o.user_name = 'PUBLIC' AND lower(o.\"option\") = 'db_publisher'",
               {}, [&](sqlite3_stmt* s) { *id = sqlite3_column_int64(s, 0); });
}

// A definition: the connection's open work is committed first, then the change commits as one.
template <class F>
Outcome definition(Connection& conn, F change) {
    return server_work(conn, Work::Definition, change);
}

// ---- REMOTE statements --------------------------------------------------------------------------

// The kind bytes of Remote records: a reset user (no offsets follow); a received position, with the
// bit of each offset that follows (the position received, the confirmation).
constexpr uint8_t kRemoteReset = 0x40;
// The bits are joined: a RECEIVED with both offsets has the kind 0x10 | 0x04 | 0x01 = 0x15, and
// one with only a confirmation has 0x11.
constexpr uint8_t kRemoteReceived = 0x10, kRemoteFirstOffset = 0x04, kRemoteSecondOffset = 0x01;

// Checks the offsets and the user first, then updates the user's one row in the connection's own
// transaction, and writes the log record last. A statement refused by a check has changed nothing.
Outcome remote_statement(Connection& conn, const sql::Node& n) {
    const std::string& word = n.value;
    const sql::RemoteNode remote(n);
    const std::string& name = remote.user()->value;
    int64_t at = 0, confirm = 0;
    const bool has_at = remote.offset() != nullptr, has_confirm = remote.confirmed() != nullptr;
    Outcome o;
    if (has_at && (o = offset_of(remote.offset(), &at)).sqlcode) return o;
    if (has_confirm && (o = offset_of(remote.confirmed(), &confirm)).sqlcode) return o;
    const bool takes_offset = word == "SENT" || word == "RECEIVED" || word == "RESEND";
    const bool takes_confirm = word == "SENT" || word == "RECEIVED";
    // Offsets are refused, not ignored, where the word has no place for them: RESEND takes a
    // position but no confirmation, and USER, RERECEIVE and RESET take neither.
    if ((has_at && !takes_offset) || (has_confirm && !takes_confirm))
        return failure(SQLE_SYNTAX_ERROR, "REMOTE " + word + " takes no offset here");
    int64_t id = 0;
    std::string spelled;
    if ((o = remote_user(conn, name, &id, &spelled)).sqlcode) return o;
    if (word == "USER") {
        // USER changes no row. It notes on the connection, and in the log, whose message is being
        // applied, in the spelling the catalogue has.
        conn.remote_user = spelled;
        log_remote_user(conn, static_cast<uint32_t>(id));
        return Outcome();
    }
    const char* sql = nullptr;
    // The id is ?1 in each of the statements below. The offsets follow as ?2 and ?3 where the text
    // uses them.
    std::vector<Value> values = {number(id)};
    if (word == "SENT" || word == "RECEIVED") {
        const bool sent = word == "SENT";
        // The text is put together from fixed pieces and depends only on the word and on which
        // offsets are given. That makes eight forms at most, so run_kept keeps a small number of
        // them.
        std::string s = "UPDATE SYS.SYSREMOTEUSER SET ";
        s += sent ? "time_sent" : "time_received";
        s += " = datetime('now')";
        // The message is counted only when an offset comes with it. A statement with just a
        // confirmation sets the time and the confirmed position and leaves the count alone.
        if (has_at) {
            s += sent ? ", log_sent = ?2, send_count = send_count + 1"
                      : ", log_received = ?2, receive_count = receive_count + 1";
            values.push_back(number(at));
        }
        // CONFIRM names an offset of the other site's log with SENT (what this site confirmed of it)
        // and of this log with RECEIVED (what the user confirmed of it): each goes with its own log.
        if (has_confirm) {
            s += sent ? ", confirm_received = ?3" : ", confirm_sent = ?3";
            // The confirmation is always ?3. Without an offset a null fills the place of ?2, which
            // the text does not mention; otherwise the confirmation would be bound to ?2 and ?3
            // would stay NULL.
            if (!has_at) values.push_back(Value());
            values.push_back(number(confirm));
        }
        s += " WHERE user_id = ?1";
        o = server_work(conn, Work::Transaction, [&] { return repl::run_kept(conn, s, values); });
        // The agent's send side confirms what it received from where the log records it.
        if (o.sqlcode == 0 && !sent) {
            uint8_t kind = kRemoteReceived;
            std::vector<uint64_t> offsets;
            // The order of the offsets in the record is fixed: the position received first, then
            // the confirmation. A reader can tell them apart only by the bits in the kind, so bit
            // and offset must be added together.
            if (has_at) {
                kind |= kRemoteFirstOffset;
                offsets.push_back(static_cast<uint64_t>(at));
            }
            if (has_confirm) {
                kind |= kRemoteSecondOffset;
                offsets.push_back(static_cast<uint64_t>(confirm));
            }
            log_remote(conn, static_cast<uint32_t>(id), kind, offsets);
        }
        return o;
    }
    // With an offset, log_sent is set to it, so sending resumes from there. Without one only the
    // count goes up.
    if (word == "RESEND") {
        sql = has_at ? "UPDATE SYS.SYSREMOTEUSER SET resend_count = resend_count + 1, log_sent = ?2 WHERE "
                       "user_id = ?1"
                     : "UPDATE SYS.SYSREMOTEUSER SET resend_count = resend_count + 1 WHERE user_id = ?1";
        // The value is added only when the text has a ?2. Binding a parameter that a statement
        // lacks is an error in the engine.
        if (has_at) values.push_back(number(at));
    } else if (word == "RERECEIVE") {
        // What the user confirmed of its own log no longer holds: the agent's next message to it
        // asks it to send again from what was applied.
        sql =
            "UPDATE SYS.SYSREMOTEUSER SET rereceive_count = rereceive_count + 1, confirm_received = NULL"
            " WHERE user_id = ?1";
    } else {  // RESET
        // Puts the offsets, times and counts back to the values of a fresh row. Type, address,
        // frequency and send time stay, so the user remains remote. Any word without a branch
        // above also lands here: a new REMOTE word needs its own branch first.
        sql =
            "UPDATE SYS.SYSREMOTEUSER SET log_send = 0, time_sent = NULL, log_sent = 0, confirm_sent = 0,"
            " send_count = 0, resend_count = 0, time_received = NULL, log_received = 0,"
            " confirm_received = NULL, receive_count = 0, rereceive_count = 0 WHERE user_id = ?1";
    }
    o = server_work(conn, Work::Transaction, [&] { return run(conn.db, sql, values); });
    // A reset user's subscriptions are read again by the agent from where the log records it.
    if (o.sqlcode == 0 && word == "RESET") log_remote(conn, static_cast<uint32_t>(id), kRemoteReset, {});
    return o;
}

// ---- Remote users, the publisher, message types, link options ----------------------------------

// "hh:mm[:ss]" as the time column keeps it.
bool send_time(const std::string& t, std::string* out) {
    int h = 0, m = 0, s = 0, n = 0;
    char tail = 0;
    // %n notes where the minutes ended and does not add to the count. "9:05" reads 2 fields with n
    // = 4, "09:05:30" reads 3, and "09:05:30x" fills tail and reads 4, which is refused.
    const int read = sscanf(t.c_str(), "%2d:%2d%n:%2d%c", &h, &m, &n, &s, &tail);
    if (read < 2 || read > 3 || h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return false;
    // Without seconds the text must end right after the minutes: "09:05x" and "09:05:" also read 2
    // fields, but n is 5 and the size 6.
    if (read == 2 && size_t(n) != t.size()) return false;
    char buf[16];
    // Writes two digits for each part, so "9:05" becomes "09:05:00" and the stored times sort as
    // text in the order of the day.
    snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, m, s);
    *out = buf;
    return true;
}

// Handles three pairs of statements: PUBLISH works on an option of PUBLIC, while REMOTE and
// CONSOLIDATE work on the same table and differ in its consolidate column. What can be checked
// without the catalogue is refused before the definition starts.
Outcome grant_remote(Connection& conn, const sql::Node& n) {
    const sql::RemoteGrantNode grant(n);
    const std::string& what = n.value;
    const sql::Node& users = *grant.users();
    if (what == "PUBLISH") {
        if (users.kids.size() != 1) return failure(SQLE_ERROR, "A database has one publisher");
        return definition(conn, [&]() {
            int64_t id = 0, current = 0;
            Outcome o = repl::find_user(conn.db, users.kids[0]->value, &id);
            if (o.sqlcode) return o;
            // Granting replaces whichever publisher was set before. The user's id is stored, not
            // the name.
            if (!grant.revoke())
                return run(conn.db,
                           "INSERT OR REPLACE INTO SYS.SYSOPTIONS (user_name, \"option\", setting) VALUES"
                           " ('PUBLIC', 'DB_PUBLISHER', ?1)",
                           {text(std::to_string(id))});
            if ((o = publisher_id(conn.db, &current)).sqlcode) return o;
            // A user can lose the role only while holding it. With no publisher set, current is 0,
            // so a revoke fails here as well.
            if (current != id)
                return failure(SQLE_ERROR, "User '" + users.kids[0]->value + "' is not the publisher");
            // No user has the id -1: the database has no publisher, and the option stays known.
            return run(conn.db,
                       "UPDATE SYS.SYSOPTIONS SET setting = '-1' WHERE user_name = 'PUBLIC' AND"
                       " lower(\"option\") = 'db_publisher'",
                       {});
        });
    }
    const bool consolidate = what == "CONSOLIDATE";
    if (grant.revoke())
        return definition(conn, [&]() {
            // The first name that fails ends the statement with its error. The users are handled
            // in one definition, so they are revoked together or not at all.
            for (const sql::Node* u : users.kids) {
                int64_t id = 0;
                Outcome o = repl::find_user(conn.db, u->value, &id);
                int changes = 0;
                // The consolidate column is part of the condition, so REVOKE REMOTE does not touch
                // a consolidated user, nor the other way round. Such a mismatch shows up as zero
                // changes, the same as a user without a row.
                if (o.sqlcode == 0)
                    o = run(conn.db, "DELETE FROM SYS.SYSREMOTEUSER WHERE user_id = ?1 AND consolidate = ?2",
                            {number(id), text(consolidate ? "Y" : "N")}, nullptr, &changes);
                if (o.sqlcode) return o;
                if (changes == 0)
                    return failure(SQLE_ERROR, "User '" + u->value + "' is not a " +
                                                   (consolidate ? "consolidated" : "remote") + " user");
            }
            return Outcome();
        });
    if (consolidate && users.kids.size() != 1)
        return failure(SQLE_ERROR, "A database has one consolidated database");
    std::string time;
    // A time that is given but not readable is an error. One that is left out keeps the string
    // empty, which is stored as NULL below.
    if (grant.send_time() && !send_time(grant.send_time()->value, &time))
        return failure(SQLE_CONVERSION_ERROR,
                       "'" + grant.send_time()->value + "' is not a time of day (hh:mm:ss)");
    return definition(conn, [&]() {
        int64_t type = 0;
        Outcome o = type_id(conn.db, grant.type()->value, &type);
        if (o.sqlcode) return o;
        for (const sql::Node* u : users.kids) {
            int64_t id = 0;
            if ((o = repl::find_user(conn.db, u->value, &id)).sqlcode) return o;
            if (consolidate) {
                // The user's own row is left out of the search, so granting CONSOLIDATE again to
                // the same user is allowed and just updates the type, address and times.
                bool other = false;
                o = run(conn.db, "SELECT 1 FROM SYS.SYSREMOTEUSER WHERE consolidate = 'Y' AND user_id <> ?1",
                        {number(id)}, [&](sqlite3_stmt*) { other = true; });
                if (o.sqlcode) return o;
                if (other) return failure(SQLE_ERROR, "The database has a consolidated database already");
            }
            // The conflict branch updates the row in place. INSERT OR REPLACE would delete it
            // first, which would lose the offsets and counts, and the subscriptions that are
            // declared to go with the user.
            o = run(
                conn.db,
                "INSERT INTO SYS.SYSREMOTEUSER (user_id, consolidate, type_id, address, frequency, send_time)"
                " VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (user_id) DO UPDATE SET consolidate ="
                " excluded.consolidate, type_id = excluded.type_id, address = excluded.address, frequency"
                " = excluded.frequency, send_time = excluded.send_time",
                {number(id), text(consolidate ? "Y" : "N"), number(type), text(grant.address()->value),
                 text(std::string(1, char(grant.frequency()))), time.empty() ? Value() : text(time)});
            if (o.sqlcode) return o;
        }
        return Outcome();
    });
}

// Creates, changes or drops a message type. A name that exists already keeps its type_id and gets
// the new address, so the remote users that refer to it are not disturbed. Leaving the address out
// stores an empty one.
Outcome message_type(Connection& conn, const sql::Node& n) {
    const sql::RemoteTypeNode type(n);
    const std::string& name = type.type()->value;
    return definition(conn, [&]() -> Outcome {
        if (!type.drop())
            return run(
                conn.db,
                "INSERT INTO SYS.SYSREMOTETYPE (type_name, publisher_address) VALUES (?1, ?2)"
                " ON CONFLICT (type_name) DO UPDATE SET publisher_address = excluded.publisher_address",
                {text(name), text(type.address() ? type.address()->value : std::string())});
        int64_t id = 0;
        Outcome o = type_id(conn.db, name, &id);
        bool used = false;
        // Looked up first so that the error can name the type. A type in use must stay, since each
        // row of SYSREMOTEUSER has to refer to one.
        if (o.sqlcode == 0)
            o = run(conn.db, "SELECT 1 FROM SYS.SYSREMOTEUSER WHERE type_id = ?1", {number(id)},
                    [&](sqlite3_stmt*) { used = true; });
        if (o.sqlcode) return o;
        if (used) return failure(SQLE_ERROR, "Remote message type '" + name + "' is in use by remote users");
        return run(conn.db, "DELETE FROM SYS.SYSREMOTETYPE WHERE type_id = ?1", {number(id)});
    });
}

// SET REMOTE type OPTION [user.]option = value: the user's setting (PUBLIC's for PUBLIC; the
// publisher's, else the connection's user's, when no user is named); an empty value removes it.
Outcome remote_option(Connection& conn, const sql::Node& n) {
    const sql::SetRemoteOptionNode set(n);
    const sql::Node& option = *set.option();
    const sql::Node& v = *set.value();
    // A list node as the value stands for no value and becomes the empty string, so it removes the
    // setting just as an empty text does.
    const std::string value = v.kind == sql::Kind::List ? std::string() : v.value;
    // The engine does not enforce the length declared for a VARCHAR column, so the limit has to be
    // kept here. It counts bytes, not characters.
    if (value.size() > 255) return failure(SQLE_ERROR, "A remote option's value holds at most 255 bytes");
    return definition(conn, [&]() {
        int64_t type = 0, user = 0;
        Outcome o = type_id(conn.db, set.type()->value, &type);
        if (o.sqlcode) return o;
        if (sql::NameNode(option).qualified()) {
            // PUBLIC is a group and find_user finds only users, so its id, 2, is used directly.
            if (iequals(sql::NameNode(option).owner(), "PUBLIC"))
                user = 2;
            else if ((o = repl::find_user(conn.db, sql::NameNode(option).owner(), &user)).sqlcode)
                return o;
        } else {
            // publisher_id gives 0 when there is no publisher, and only then is the connection's
            // own user looked up.
            if ((o = publisher_id(conn.db, &user)).sqlcode) return o;
            if (user == 0 && (o = repl::find_user(conn.db, conn.user, &user)).sqlcode) return o;
        }
        // The option's name needs a row before a setting can refer to its option_id. A name
        // already known for this type is left as it is.
        o = run(conn.db,
                "INSERT OR IGNORE INTO SYS.SYSREMOTEOPTIONTYPE (type_id, \"option\") VALUES (?1, ?2)",
                {number(type), text(option.value)});
        if (o.sqlcode) return o;
        // Both texts find option_id by type and name. Removing a setting that was never made
        // changes no row and still succeeds.
        const char* sql =
            value.empty() ? "DELETE FROM SYS.SYSREMOTEOPTION WHERE user_id = ?1 AND option_id = (SELECT"
                            " option_id FROM SYS.SYSREMOTEOPTIONTYPE WHERE type_id = ?2 AND \"option\" = ?3)"
                          : "INSERT OR REPLACE INTO SYS.SYSREMOTEOPTION (option_id, user_id, \"setting\")"
                            " SELECT option_id, ?1, ?4 FROM SYS.SYSREMOTEOPTIONTYPE WHERE type_id = ?2 AND"
                            " \"option\" = ?3";
        // The order is the user, the type and the option's name. The value is ?4 and occurs only
        // in the text that inserts, so it is added for that one alone.
        std::vector<Value> values = {number(user), number(type), text(option.value)};
        if (!value.empty()) values.push_back(text(value));
        return run(conn.db, sql, values);
    });
}

// ---- Publications -------------------------------------------------------------------------------

// The publication a (possibly owner-qualified) name denotes: the owner's, else the connection
// user's, else the one of that name.
}  // namespace

// An owner written in the name must exist and limits the search to that owner's publications.
// Without one, owner stays 0 and every creator matches. id is set only on success.
Outcome repl::find_publication(Connection& conn, const sql::Node& name, int64_t* id) {
    int64_t owner = 0;
    Outcome o;
    const sql::NameNode written(name);
    if (written.qualified() && (o = repl::find_user(conn.db, written.owner(), &owner)).sqlcode) return o;
    int64_t self = 0;
    // The outcome is not needed: if the connection's user is not found, self stays 0 and merely
    // prefers none of the publications.
    if (!written.qualified()) repl::find_user(conn.db, conn.user, &self);
    std::vector<int64_t> found;
    // "creator <> ?3" is 0 for the user's own publication and 1 for others, so the own one sorts
    // first. If users 3 and 7 both have "orders", user 7 gets the second one by that bare name.
    o = run(conn.db,
            "SELECT publication_id FROM SYS.SYSPUBLICATION WHERE publication_name = ?1 AND (?2 = 0 OR creator"
            " = ?2) ORDER BY creator <> ?3",
            {text(name.value), number(owner), number(self)},
            [&](sqlite3_stmt* s) { found.push_back(sqlite3_column_int64(s, 0)); });
    if (o.sqlcode) return o;
    if (found.empty()) return failure(SQLE_ERROR, "Publication '" + name.value + "' not found");
    *id = found[0];
    return Outcome();
}

namespace {

// Adds one table to a publication: the article's row, then its upload procedures, then its
// columns. It runs inside the caller's definition, so a failure at a late column takes back the
// earlier rows too.
Outcome add_article(Connection& conn, int64_t publication, const sql::Node& n) {
    const sql::ArticleNode a(n);
    const std::string& table = a.table()->value;
    // Stays -1 when the query finds no table, which is how "not found" is told below.
    int64_t table_id = -1;
    // The owner's table when the article names one, else the user's own before another's.
    const sql::NameNode written(*a.table());
    // Only base tables whose creator is not user 0 can be published. An empty ?2 lets every owner
    // match, and the sort puts the connection user's own table before others.
    Outcome o =
        run(conn.db,
            "SELECT t.table_id FROM SYS.SYSTABLE t JOIN SYS.SYSUSERPERM u ON u.user_id = t.creator"
            " WHERE t.table_name = ?1 COLLATE NOCASE AND t.table_type = 'BASE' AND t.creator <> 0"
            " AND (?2 = '' OR u.user_name = ?2 COLLATE NOCASE) ORDER BY u.user_name <> ?3 COLLATE NOCASE"
            " LIMIT 1",
            {text(table), text(written.qualified() ? written.owner() : std::string()), text(conn.user)},
            [&](sqlite3_stmt* s) { table_id = sqlite3_column_int64(s, 0); });
    if (o.sqlcode) return o;
    if (table_id < 0) return failure(SQLE_TABLE_NOT_FOUND, "Table '" + table + "' not found");
    // The primary key would refuse the second article as well, but only with the engine's own
    // message. This check can name the table.
    bool there = false;
    o = run(conn.db, "SELECT 1 FROM SYS.SYSARTICLE WHERE publication_id = ?1 AND table_id = ?2",
            {number(publication), number(table_id)}, [&](sqlite3_stmt*) { there = true; });
    if (o.sqlcode) return o;
    if (there) return failure(SQLE_ERROR, "Table '" + table + "' is in the publication already");
    // A missing expression is stored as NULL, which articles_covering reads back as an empty
    // string.
    auto expression = [](const sql::Node* e) { return e ? text(e->value) : Value(); };
    o = run(conn.db,
            "INSERT INTO SYS.SYSARTICLE (publication_id, table_id, where_expr, subscribe_by_expr) VALUES (?1,"
            " ?2, ?3, ?4)",
            {number(publication), number(table_id), expression(a.where()), expression(a.subscribe_by())});
    // A scripted upload's procedures for the table, by type.
    for (size_t i = 0; o.sqlcode == 0 && a.scripts() && i < a.scripts()->kids.size(); ++i) {
        const sql::Node* script = a.scripts()->kids[i];
        const sql::NameNode proc(*script);
        int changes = 0;
        // Lookup and insert are one statement: when no procedure fits, the SELECT yields no row
        // and the change count is 0. Among procedures of the same name, the connection user's own
        // comes first.
        o = run(
            conn.db,
            "INSERT OR REPLACE INTO SYS.SYSSYNCSCRIPT (pub_object_id, table_object_id, type, proc_object_id)"
            " SELECT ?1, ?2, ?3, p.object_id FROM SYS.SYSPROCEDURE p JOIN SYS.SYSUSER u ON u.user_id ="
            " p.creator WHERE p.proc_name = ?4 COLLATE NOCASE AND (?5 = '' OR u.user_name = ?5 COLLATE"
            " NOCASE) ORDER BY u.user_name <> ?6 COLLATE NOCASE LIMIT 1",
            {number(publication), number(table_id), number(script->op), text(script->value),
             text(proc.qualified() ? proc.owner() : std::string()), text(conn.user)},
            nullptr, &changes);
        if (o.sqlcode == 0 && changes == 0)
            return failure(SQLE_PROCEDURE_NOT_FOUND, "Procedure '" + script->value + "' not found");
    }
    // An article without a column list gets no rows in SYSARTICLECOL, and that absence means all
    // of the table's columns.
    if (o.sqlcode || !a.columns()) return o;
    for (const sql::Node* c : a.columns()->kids) {
        int changes = 0;
        o = run(conn.db,
                "INSERT OR IGNORE INTO SYS.SYSARTICLECOL (publication_id, table_id, column_id) SELECT ?1, ?2,"
                " column_id FROM SYS.SYSCOLUMN WHERE table_id = ?2 AND column_name = ?3 COLLATE NOCASE",
                {number(publication), number(table_id), text(c->value)}, nullptr, &changes);
        if (o.sqlcode) return o;
        // No change has two possible causes: the table lacks the column, or the column is in the
        // list already. For the list (a, A) the second name finds the same column_id, the insert
        // is ignored, and the query below reports that it is named twice.
        if (changes == 0) {
            bool listed = false;
            run(conn.db,
                "SELECT 1 FROM SYS.SYSARTICLECOL ac JOIN SYS.SYSCOLUMN c ON c.table_id = ac.table_id AND"
                " c.column_id = ac.column_id WHERE ac.publication_id = ?1 AND ac.table_id = ?2 AND"
                " c.column_name = ?3 COLLATE NOCASE",
                {number(publication), number(table_id), text(c->value)},
                [&](sqlite3_stmt*) { listed = true; });
            return failure(listed ? SQLE_ERROR : SQLE_COLUMN_NOT_FOUND,
                           "Column '" + c->value + "' " + (listed ? "is named twice" : "not found") +
                               " in table '" + table + "'");
        }
    }
    return Outcome();
}

// CREATE makes the publication and its articles in one definition. The other words first find an
// existing publication and then change it, so they share the lookup and its error.
Outcome publication(Connection& conn, const sql::Node& n) {
    const sql::PublicationNode pub(n);
    const sql::Node& name = *pub.name();
    return definition(conn, [&]() -> Outcome {
        Outcome o;
        if (n.value == "CREATE") {
            int64_t owner = 0;
            // The owner written with the name becomes the creator, else the connection's user. A
            // name is taken only within its creator's publications, so two users may each have one
            // called "orders".
            o = repl::find_user(
                conn.db, sql::NameNode(name).qualified() ? sql::NameNode(name).owner() : conn.user, &owner);
            bool there = false;
            if (o.sqlcode == 0)
                o = run(conn.db,
                        "SELECT 1 FROM SYS.SYSPUBLICATION WHERE creator = ?1 AND publication_name = ?2",
                        {number(owner), text(name.value)}, [&](sqlite3_stmt*) { there = true; });
            if (o.sqlcode) return o;
            if (there) return failure(SQLE_ERROR, "Publication '" + name.value + "' already exists");
            if ((o = run(
                     conn.db,
                     "INSERT INTO SYS.SYSPUBLICATION (creator, publication_name, sync_type) VALUES (?1, ?2,"
                     " ?3)",
                     {number(owner), text(name.value), number(n.op)}))
                    .sqlcode)
                return o;
            // Has to be read before the articles are added, since their inserts change the
            // handle's last row id. It equals publication_id because that column is the table's
            // integer primary key.
            const int64_t id = sqlite3_last_insert_rowid(conn.db);
            for (const sql::Node* a : pub.articles()->kids)
                if ((o = add_article(conn, id, *a)).sqlcode) return o;
            return Outcome();
        }
        int64_t id = 0;
        if ((o = repl::find_publication(conn, name, &id)).sqlcode) return o;
        // Articles, their columns, the upload procedures and the subscriptions are declared to be
        // deleted with the publication's row, so no statement of their own is needed.
        if (n.value == "DROP")
            return run(conn.db, "DELETE FROM SYS.SYSPUBLICATION WHERE publication_id = ?1", {number(id)});
        if (n.value == "ADD") return add_article(conn, id, *pub.articles()->kids[0]);
        if (n.value == "RENAME") {
            bool there = false;
            // The joined row q is any publication of the same creator. The publication itself is
            // left out, so a rename that only changes case, from "orders" to "Orders", does not
            // clash with itself.
            o = run(
                conn.db,
                "SELECT 1 FROM SYS.SYSPUBLICATION p JOIN SYS.SYSPUBLICATION q ON q.creator = p.creator WHERE"
                " p.publication_id = ?1 AND q.publication_name = ?2 AND q.publication_id <> ?1",
                {number(id), text(pub.articles()->value)}, [&](sqlite3_stmt*) { there = true; });
            if (o.sqlcode) return o;
            if (there)
                return failure(SQLE_ERROR, "Publication '" + pub.articles()->value + "' already exists");
            return run(conn.db,
                       "UPDATE SYS.SYSPUBLICATION SET publication_name = ?2 WHERE publication_id = ?1",
                       {number(id), text(pub.articles()->value)});
        }
        // DELETE TABLE
        const std::string& table = sql::ArticleNode(pub.articles()->kids[0]).table()->value;
        int changes = 0;
        // The table is looked for among the publication's own articles, so its owner need not be
        // named. The article's column rows are declared to go with it.
        o = run(conn.db,
                "DELETE FROM SYS.SYSARTICLE WHERE publication_id = ?1 AND table_id IN (SELECT table_id FROM"
                " SYS.SYSTABLE WHERE table_name = ?2 COLLATE NOCASE)",
                {number(id), text(table)}, nullptr, &changes);
        if (o.sqlcode) return o;
        return changes ? Outcome() : failure(SQLE_ERROR, "Table '" + table + "' is not in the publication");
    });
}

// ---- Subscriptions ------------------------------------------------------------------------------

Outcome subscription(Connection& conn, const sql::Node& n) {
    const sql::SubscriptionNode sub(n);
    const std::string value = sub.value() ? sub.value()->value : std::string();
    // Checked here because the engine does not enforce the column's declared length of 128.
    if (value.size() > 128) return failure(SQLE_ERROR, "A subscription's value holds at most 128 bytes");
    return definition(conn, [&]() -> Outcome {
        int64_t id = 0;
        Outcome o = repl::find_publication(conn, *sub.publication(), &id);
        if (o.sqlcode) return o;
        // Where the log stands as the statement runs (0 without a log): the agent sends a
        // subscription what the log holds beyond it.
        const Value at = current_redo_pos(conn);
        const Value position = number(at.kind == Value::Integer ? at.i : 0);
        // SYNCHRONIZE has the agent send the subscription's rows afresh: it starts the subscription
        // once they are sent, so that the rows written meanwhile are the copy's.
        const bool copy = n.value == "SYNCHRONIZE";
        // Gathers the ids for the log record, which is written once after the loop.
        std::vector<uint32_t> users;
        for (const sql::Node* u : sub.users()->kids) {
            int64_t user = 0;
            // The user must be a remote one, not just any user, since a subscription's row refers
            // to SYSREMOTEUSER.
            if ((o = remote_user(conn, u->value, &user)).sqlcode) return o;
            users.push_back(static_cast<uint32_t>(user));
            const std::vector<Value> key = {number(id), number(user), text(value)};
            // The same three key values with the log position as ?4. It is used by CREATE and
            // START, whose texts have a fourth parameter.
            const std::vector<Value> key_at = {key[0], key[1], key[2], position};
            int changes = 0;
            // A new subscription has no start offset and so is not started; that takes START. The
            // value belongs to the key, so a user may hold several subscriptions to one
            // publication with different values.
            if (n.value == "CREATE") {
                o = run(conn.db,
                        "INSERT OR IGNORE INTO SYS.SYSSUBSCRIPTION (publication_id, user_id, subscribe_by, "
                        "created)"
                        " VALUES (?1, ?2, ?3, ?4)",
                        key_at, nullptr, &changes);
                if (o.sqlcode == 0 && changes == 0)
                    return failure(SQLE_ERROR, "User '" + u->value + "' has that subscription already");
            } else {
                const char* sql =
                    n.value == "DROP"
                        ? "DELETE FROM SYS.SYSSUBSCRIPTION WHERE publication_id = ?1 AND user_id = ?2"
                          " AND subscribe_by = ?3"
                    : n.value == "STOP" || copy
                        ? "UPDATE SYS.SYSSUBSCRIPTION SET started = NULL WHERE publication_id = ?1"
                          " AND user_id = ?2 AND subscribe_by = ?3"
                        : "UPDATE SYS.SYSSUBSCRIPTION SET started = ?4 WHERE publication_id = ?1"
                          " AND user_id = ?2 AND subscribe_by = ?3";
                // The list has to match the text chosen above: binding a ?4 that DROP, STOP or
                // SYNCHRONIZE lacks would fail in the engine.
                o = run(conn.db, sql, n.value == "DROP" || n.value == "STOP" || copy ? key : key_at, nullptr,
                        &changes);
                // An UPDATE counts the rows it matches even when the value stays the same.
                // Stopping a subscription that is already stopped therefore succeeds, and 0 means
                // that there is no such row.
                if (o.sqlcode == 0 && changes == 0)
                    return failure(SQLE_ERROR, "User '" + u->value + "' has no such subscription");
            }
            if (o.sqlcode) return o;
        }
        // The agent reads the change where the log holds it: a copy as an unsubscribe (the rows the
        // users hold go) and a subscribe (the rows are sent); any other change only has it read the
        // subscriptions again, so that stopping or dropping one leaves the users' rows alone.
        log_subscription(conn, static_cast<uint32_t>(id), value, copy, copy, users);
        return Outcome();
    });
}

}  // namespace

// Goes by the kind of the root alone. replication_statement sends any kind without a case of its
// own to subscription, so a kind added here needs a case there too.
bool is_replication_statement(const sql::Node& root) {
    switch (root.kind) {
        case sql::Kind::Remote:
        case sql::Kind::RemoteGrant:
        case sql::Kind::RemoteType:
        case sql::Kind::SetRemoteOption:
        case sql::Kind::Publication:
        case sql::Kind::Subscription:
        case sql::Kind::Synchronization:
            return true;
        default:
            return false;
    }
}

Outcome replication_statement(Connection& conn, const std::vector<std::string>& args) {
    // The shared pointer keeps the tree alive for the whole call, even if the cache lets go of it,
    // so the handlers can use references into its nodes. An empty args makes at() throw.
    std::shared_ptr<const sql::Tree> tree = sql::parse_cached(args.at(0));
    // A tree without a root is a text that did not parse, and the parser's message is passed on. A
    // root of another kind gets a message of its own.
    if (!tree->root || !is_replication_statement(*tree->root))
        return failure(SQLE_SYNTAX_ERROR, tree->root ? "not a replication statement" : tree->error);
    const sql::Node& n = *tree->root;
    switch (n.kind) {
        case sql::Kind::Remote:
            return remote_statement(conn, n);
        case sql::Kind::RemoteGrant:
            return grant_remote(conn, n);
        case sql::Kind::RemoteType:
            return message_type(conn, n);
        case sql::Kind::SetRemoteOption:
            return remote_option(conn, n);
        case sql::Kind::Publication:
            return publication(conn, n);
        case sql::Kind::Synchronization:
            return repl::sync_statement(conn, n);
        // Only Subscription is left here, as the check above has turned away the kinds that are
        // not replication statements.
        default:
            return subscription(conn, n);
    }
}

}  // namespace esqlrt
