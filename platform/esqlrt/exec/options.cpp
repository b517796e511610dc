// Database options: PUBLIC's settings, a user's own, a connection's temporary ones.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/sql/sql_text.h"

namespace esqlrt {
namespace {

// The option's name as the database spells it; false when PUBLIC has no setting of it.
bool option_exists(Connection& conn, const std::string& name, std::string* spelled) {
    Value v;
    if (!query_value(conn.db,
                     "SELECT \"option\" FROM SYS.SYSOPTIONS WHERE user_name = 'PUBLIC' AND "
                     "lower(\"option\") = lower(?1)",
                     &name, &v))
        return false;
    *spelled = v.as_text();
    return true;
}

Outcome invalid_option(const std::string& name) {
    Outcome o;
    o.sqlcode = SQLE_INVALID_OPTION;
    o.text = "Invalid option '" + name + "'";
    return o;
}

Outcome run_write(sqlite3* db, const char* sql, const std::vector<std::string>& args) {
    // Settings are kept at once, as definitions are: earlier work is committed first.
    Outcome out;
    if (!sqlite3_get_autocommit(db)) {
        int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return engine_outcome(db, rc);
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return engine_outcome(db, rc);
    for (size_t i = 0; i < args.size(); ++i)
        sqlite3_bind_text(stmt, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()),
                          SQLITE_TRANSIENT);
    rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) out = engine_outcome(db, rc);
    sqlite3_finalize(stmt);
    return out;
}

}  // namespace

// SET [TEMPORARY] OPTION [user.]name = [value]
Outcome set_option_statement(Connection& conn, const std::vector<std::string>& args) {
    return set_option(conn, args[0] == "1", args[1].empty() ? nullptr : args[1].c_str(), args[2], args[3]);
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
        if (iequals(who, "PUBLIC")) {
            Outcome o;
            o.sqlcode = SQLE_INVALID_OPTION_VALUE;
            o.text = "The PUBLIC setting of '" + spelled + "' cannot be removed";
            return o;
        }
        return run_write(conn.db, "DELETE FROM SYS.SYSOPTIONS WHERE user_name = ?1 AND \"option\" = ?2",
                         {who, spelled});
    }
    return run_write(
        conn.db, "INSERT OR REPLACE INTO SYS.SYSOPTIONS (user_name, \"option\", setting) VALUES (?1, ?2, ?3)",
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
