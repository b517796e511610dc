/*
 * Carries out GRANT CONNECT by writing rows of SYS.SYSLOGIN. The arguments are first reduced to a
 * single hash string, either a checked stored hash or one made from the password, and an empty
 * string means that no password was given. The names are then checked, and only after that does a
 * definition work item update or insert each user in turn. A failed user ends the loop, and its
 * outcome becomes the statement's result.
 */
#include "platform/esqlrt/catalogue/users.h"

#include <sqlite3.h>
#include <string.h>

#include <string>
#include <vector>

#include "esqlrt.h"
#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/catalogue/owners.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/store/dbstore.h"

namespace esqlrt {
namespace {

Outcome failure(int32_t code, std::string text) {
    Outcome o;
    o.sqlcode = code;
    o.text = std::move(text);
    return o;
}

bool all_hex(const std::string& s, size_t from, size_t to) {
    // An empty range is refused, which is how stored_password_hash rejects an empty salt: zero
    // digits would pass its even-length test.
    if (from >= to) return false;
    for (size_t i = from; i < to; ++i) {
        const char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Runs sql with ?1 the user and ?2 the hash (null when empty); the rows it changed, or -1.
int run_login(sqlite3* db, const char* sql, const std::string& user, const std::string& hash) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return -1;
    sqlite3_bind_text(stmt, 1, user.data(), static_cast<int>(user.size()), SQLITE_TRANSIENT);
    if (hash.empty())
        sqlite3_bind_null(stmt, 2);
    else
        sqlite3_bind_text(stmt, 2, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
    // An UPDATE that matches no row also ends in SQLITE_DONE, with a change count of 0. The caller
    // relies on telling that apart from -1, since 0 leads on to the insert.
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? sqlite3_changes(db) : -1;
}

}  // namespace

bool stored_password_hash(const std::string& text) {
    static const char kPrefix[] = "pbkdf2-sha256$";
    const size_t prefix = sizeof kPrefix - 1;
    if (text.compare(0, prefix, kPrefix) != 0) return false;
    const size_t salt = text.find('$', prefix);
    // Needs one to eight digits between the prefix and the next '$', so the count is at most
    // 99999999 and fits in 32 bits.
    if (salt == std::string::npos || salt == prefix || salt - prefix > 8) return false;
    for (size_t i = prefix; i < salt; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    const size_t key = text.find('$', salt + 1);
    // Salt and key are hex, two digits to a byte: the salt needs an even number of digits, the key
    // exactly 64, or 32 bytes. "pbkdf2-sha256$1$00$00" passes up to the key, which has only 2
    // digits.
    return key != std::string::npos && (key - salt - 1) % 2 == 0 && all_hex(text, salt + 1, key) &&
           text.size() - key - 1 == 64 && all_hex(text, key + 1, text.size());
}

Outcome grant_connect_statement(Connection& conn, const std::vector<std::string>& args) {
    Value logins;
    const std::string table = "SYSLOGIN";
    if (!query_value(conn.db, "SELECT 1 FROM SYS.sqlite_schema WHERE type = 'table' AND name = ?1", &table,
                     &logins))
        return failure(SQLE_NOT_SUPPORTED, "This database has no users of its own");
    std::string hash;
    // Reads args[0] and args[1] unchecked, so the caller must pass both even when there is no
    // password.
    if (args[0] == "1") {
        if (!stored_password_hash(args[1]))
            return failure(SQLE_SYNTAX_ERROR, "The encrypted password is not a stored password");
        hash = args[1];
    } else if (args[0] == "0") {
        if (args[1].empty()) return failure(SQLE_SYNTAX_ERROR, "A password may not be empty");
        if (!password_hash(args[1], &hash)) return failure(SQLE_ERROR, "No random numbers for the password");
    }
    // All names are checked before the first write, so one bad name refuses the whole list.
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& u = args[i];
        // The server's own users are no logins.
        if (iequals(u, "SYS") || iequals(u, "PUBLIC") || iequals(u, "dbo") || u.empty() || u.size() > 128)
            return failure(SQLE_ERROR, "User ID '" + u + "' cannot be given a login");
    }
    Outcome o = server_work(conn, Work::Definition, [&] {
        Outcome done;
        // A name listed twice is harmless: the second pass finds the row made by the first and
        // sets the same hash again, or skips it.
        for (size_t i = 2; done.sqlcode == 0 && i < args.size(); ++i) {
            const std::string& u = args[i];
            // An existing user keeps its login unless a password is given.
            int changed =
                hash.empty()
                    ? 0
                    : run_login(conn.db, "UPDATE SYS.SYSLOGIN SET password_hash = ?2 WHERE user_name = ?1", u,
                                hash);
            // Zero means either that no password was given or that the update matched nobody; the
            // lookup below tells an existing user from a new one.
            if (changed == 0) {
                Value found;
                if (query_value(conn.db, "SELECT 1 FROM SYS.SYSLOGIN WHERE user_name = ?1", &u, &found))
                    continue;
                done = check_new_user(conn, u);
                if (done.sqlcode) break;
                // New users are numbered after the others, from 101 on, as the database's writers do.
                changed = run_login(conn.db,
                                    "INSERT INTO SYS.SYSLOGIN (user_id, user_name, password_hash) SELECT"
                                    " max(coalesce(max(user_id), 100), 100) + 1, ?1, ?2 FROM SYS.SYSLOGIN",
                                    u, hash);
            }
            if (changed < 0) done = engine_outcome(conn.db, sqlite3_errcode(conn.db));
        }
        return done;
    });
    explicit_bzero(hash.data(), hash.size());
    if (o.sqlcode) return o;
    // The users own tables from now on: the names are read again.
    conn.schema_names.read_at = -1;
    return o;
}

}  // namespace esqlrt
