// Database options: PUBLIC's settings, a user's own, a connection's temporary ones.
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/runtime/runtime.h"

namespace esqlrt {
namespace {

// Options the server knows without a stored PUBLIC setting (the replication agent's: unset means
// its own default), so that a DBA can set them.
const char* const kUnstoredOptions[] = {
    "External_remote_options", "Save_remote_passwords", "Compression", "Verify_all_columns", "Send_5002",
    "Bouncing_deletes", "Bouncing_updates", "Qualify_owners", "Quote_all_identifiers", "Subscribe_by_remote",
    "Replication_error", "Replication_error_piece", "QN_time_format", "QN_date_format", "QN_timestamp_format",
    "QN_timestamp_with_time_zone_format",
    // Unset: a text longer than its column is an error.
    "String_rtruncation",
    // Unset: triggers fire (a file made before the server stored it).
    "Fire_triggers",
    // Unset: ROLLBACK statements run. Off (a reload whose statements are each committed): refused.
    "Allow_rollback"};

// The option's name as the database spells it; false when PUBLIC has no setting of it.
bool option_stored(Connection& conn, const std::string& name, std::string* spelled) {
    Value v;
    if (!query_value(conn.db,
                     "SELECT \"option\" FROM SYS.SYSOPTIONS WHERE user_name = 'PUBLIC' AND "
                     "lower(\"option\") = lower(?1)",
                     &name, &v))
        return false;
    *spelled = v.as_text();
    return true;
}

const char* unstored_option(const std::string& name) {
    for (const char* known : kUnstoredOptions)
        if (iequals(name, known)) return known;
    return nullptr;
}

// As option_stored, and also true for an option the server knows unset.
bool option_exists(Connection& conn, const std::string& name, std::string* spelled) {
    if (option_stored(conn, name, spelled)) return true;
    const char* known = unstored_option(name);
    if (known) *spelled = known;
    return known != nullptr;
}

Outcome invalid_option(const std::string& name) {
    Outcome o;
    o.sqlcode = SQLE_INVALID_OPTION;
    o.text = "Invalid option '" + name + "'";
    return o;
}

}  // namespace

// SET [TEMPORARY] OPTION [user.]name = [value]
Outcome set_option_statement(Connection& conn, const std::vector<std::string>& args) {
    return set_option_and_follow(conn, args[0] == "1", args[1].empty() ? nullptr : args[1].c_str(), args[2],
                                 args[3]);
}

Outcome set_option_and_follow(Connection& conn, bool temporary, const char* user, const std::string& name,
                              const std::string& value) {
    Outcome o = set_option(conn, temporary, user, name, value);
    if (o.sqlcode == 0 && (iequals(name, "blocking") || iequals(name, "blocking_timeout") ||
                           iequals(name, "wait_for_commit") || iequals(name, "blocking_others_timeout")))
        follow_blocking_options(conn);
    if (o.sqlcode == 0 && (iequals(name, "string_rtruncation") || iequals(name, "allow_rollback")))
        follow_value_options(conn);
    return o;
}

void follow_value_options(Connection& conn) {
    std::string v;
    conn.cut_long_texts =
        get_option(conn, "string_rtruncation", &v).sqlcode == 0 && (iequals(v, "off") || v == "0");
    conn.rollback_refused =
        get_option(conn, "allow_rollback", &v).sqlcode == 0 && (iequals(v, "off") || v == "0");
}

void blocking_options(Connection& conn, bool* blocking, long* timeout_ms) {
    std::string v;
    *blocking = true;
    *timeout_ms = 0;
    if (get_option(conn, "blocking", &v).sqlcode == 0) *blocking = !iequals(v, "off") && v != "0";
    if (get_option(conn, "blocking_timeout", &v).sqlcode == 0) *timeout_ms = strtol(v.c_str(), nullptr, 10);
}

namespace {

// SQLite calls it while another connection holds what a statement needs (count 0: a new wait).
int wait_while_busy(void* arg, int count) {
    auto& conn = *static_cast<Connection*>(arg);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) conn.busy_since = now;
    if (!conn.blocking || conn.cancel.load()) return 0;
    if (now - conn.busy_since >= std::chrono::milliseconds(conn.blocking_ms)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(count < 10 ? 1 + count : 10));
    return 1;
}

}  // namespace

void follow_blocking_options(Connection& conn) {
    long timeout_ms = 0;
    blocking_options(conn, &conn.blocking, &timeout_ms);
    conn.blocking_ms = timeout_ms > 0 ? timeout_ms : 10000;
    std::string others;
    conn.blocking_others_ms.store(get_option(conn, "blocking_others_timeout", &others).sqlcode == 0
                                      ? strtol(others.c_str(), nullptr, 10)
                                      : 0);
    sqlite3_busy_handler(conn.db, wait_while_busy, &conn);
    std::string v;
    conn.wait_for_commit = get_option(conn, "wait_for_commit", &v).sqlcode == 0 && iequals(v, "on");
    // A transaction already open follows the option from now on.
    if (!sqlite3_get_autocommit(conn.db))
        exec_plain(conn.db, conn.wait_for_commit ? "PRAGMA defer_foreign_keys = ON"
                                                 : "PRAGMA defer_foreign_keys = OFF");
}

Outcome set_option(Connection& conn, bool temporary, const char* user, const std::string& name,
                   const std::string& value) {
    std::string spelled;
    if (!option_exists(conn, name, &spelled)) return invalid_option(name);
    if (temporary) {
        if (value.empty())
            conn.temporary_options.erase(lower(name));
        else
            conn.temporary_options[lower(name)] = value;
        return Outcome();
    }
    std::string who = user && *user ? user : conn.user;
    // A user sets its own options; PUBLIC's and another user's are the DBA's to set.
    if (!conn.dba && !iequals(who, conn.user)) {
        Outcome o;
        o.sqlcode = SQLE_PERMISSION_DENIED;
        o.text = "Permission denied: the options of " + who + " are set by a DBA";
        return o;
    }
    if (value.empty()) {
        if (iequals(who, "PUBLIC") && !unstored_option(name)) {
            Outcome o;
            o.sqlcode = SQLE_INVALID_OPTION_VALUE;
            o.text = "The PUBLIC setting of '" + spelled + "' cannot be removed";
            return o;
        }
        return definition_write(conn, "DELETE FROM SYS.SYSOPTIONS WHERE user_name = ?1 AND \"option\" = ?2",
                                {who, spelled});
    }
    return definition_write(
        conn, "INSERT OR REPLACE INTO SYS.SYSOPTIONS (user_name, \"option\", setting) VALUES (?1, ?2, ?3)",
        {iequals(who, "PUBLIC") ? std::string("PUBLIC") : who, spelled, value});
}

Outcome get_option(Connection& conn, const std::string& name, std::string* value) {
    auto it = conn.temporary_options.find(lower(name));
    if (it != conn.temporary_options.end()) {
        *value = it->second;
        return Outcome();
    }
    std::string spelled;
    if (!option_exists(conn, name, &spelled)) return invalid_option(name);
    // The user's own setting, else PUBLIC's.
    sqlite3_stmt* stmt = nullptr;
    const char* sql =
        "SELECT setting FROM SYS.SYSOPTIONS WHERE \"option\" = ?1 AND user_name IN (?2, 'PUBLIC') "
        "ORDER BY user_name = 'PUBLIC'";
    int rc = sqlite3_prepare_v2(conn.db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return engine_outcome(conn.db, rc);
    sqlite3_bind_text(stmt, 1, spelled.data(), static_cast<int>(spelled.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, conn.user.data(), static_cast<int>(conn.user.size()), SQLITE_TRANSIENT);
    Outcome out;
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW)
        *value = Value::from_column(stmt, 0).as_text();
    else if (rc == SQLITE_DONE)
        out = invalid_option(name);
    else
        out = engine_outcome(conn.db, rc);
    sqlite3_finalize(stmt);
    return out;
}

}  // namespace esqlrt
