// The server's audit trail: ty_audit_string writes one row of SYS.SYSAUDITING (time, user, text)
// and keeps it at once, whatever becomes of the caller's transaction, as a trail must. A database
// without the table cannot record, and the call fails.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "runtime.h"
#include "sql_text.h"

namespace esqlrt {

// CALL ty_audit_string( :host ) or CALL ty_audit_string( 'text' ).
bool match_audit_string(const std::string& text, std::vector<std::string>* args) {
    std::vector<Token> t = tokenize(text);
    if (t.size() != 5 && !(t.size() == 6 && t[5].text == ";")) return false;
    if (!iequals(t[0].text, "CALL") || !iequals(t[1].text, "ty_audit_string") || t[2].text != "(" ||
        t[4].text != ")")
        return false;
    args->clear();
    if (t[3].kind == TokenKind::HostValue) {
        args->push_back("host");
    } else if (t[3].kind == TokenKind::String) {
        args->push_back("text");
        args->push_back(token_value(t[3]));
    } else {
        return false;
    }
    return true;
}

Outcome audit_string_procedure(Connection& conn, const std::vector<std::string>& args) {
    std::string text;
    if (args[0] == "host") {
        if (conn.action_input.size() != 1) {
            Outcome o;
            o.sqlcode = SQLE_BAD_DESCRIPTOR;
            o.text = "ty_audit_string takes one value";
            return o;
        }
        text = conn.action_input[0].as_text();
    } else {
        text = args[1];
    }
    sqlite3* db = conn.db;
    if (!sqlite3_get_autocommit(db)) {
        int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return engine_outcome(db, rc);
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db,
                                "INSERT INTO SYS.SYSAUDITING (audit_time, user_name, audit_text)"
                                " VALUES (strftime('%Y-%m-%d %H:%M:%f', 'now'), ?1, ?2)",
                                -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return engine_outcome(db, rc);
    sqlite3_bind_text(stmt, 1, conn.user.data(), static_cast<int>(conn.user.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(stmt);
    Outcome out;
    if (rc != SQLITE_DONE) out = engine_outcome(db, rc);
    sqlite3_finalize(stmt);
    return out;
}

}  // namespace esqlrt
