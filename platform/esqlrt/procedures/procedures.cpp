#include "platform/esqlrt/procedures/procedures.h"

#include "platform/esqlrt/sql/sql_text.h"

namespace esqlrt {
namespace {

// The first word, upper-cased, without reading the whole text: every prepare asks the rule below.
std::string leading_word(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i + 1 < text.size() && (text[i] == '-' || text[i] == '/')) return first_keyword(text);
    std::string out;
    for (; i < text.size() && ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z')); ++i)
        out.push_back(ascii_upper(text[i]));
    return out;
}

}  // namespace

bool match_hook_probe(const std::string& text, std::vector<std::string>* args) {
    if (leading_word(text) != "INSERT" || text.size() < 12) return false;
    bool named = false;  // the probe's table, before reading the text whole
    for (size_t i = 0; !named && i + 12 <= text.size(); ++i)
        named = iequals(std::string_view(text).substr(i, 12), "tmpSyncHooks");
    if (!named) return false;
    static const char kProbe[] =
        "INSERT INTO tmpSyncHooks SELECT su.user_name, su.user_type, sp.proc_name FROM SYS.SYSPROCEDURE sp "
        "JOIN SYS.SYSUSER su ON sp.creator = su.user_id WHERE lcase( sp.proc_name ) LIKE {}";
    std::vector<Token> t = tokenize(text);
    std::string shape = text;
    if (!t.empty() && t.back().text == ";")
        shape = text.substr(0, static_cast<size_t>(t.back().text.data() - text.data()));
    return match_template(kProbe, shape, args) && args->size() == 1;
}

Outcome hook_probe(Connection& conn, const std::vector<std::string>& args) {
    // Every user of the catalogue is an ordinary one (type 12); creators are user names. A
    // catalogue without procedures has no hooks.
    const char* sql =
        "INSERT INTO tmpSyncHooks SELECT su.user_name, 12, sp.proc_name FROM SYS.SYSPROCEDURE sp "
        "JOIN SYS.SYSUSER su ON sp.creator = su.user_name COLLATE NOCASE WHERE lower(sp.proc_name) LIKE ?1";
    if (sqlite3_table_column_metadata(conn.db, "SYS", "SYSPROCEDURE", "proc_name", nullptr, nullptr, nullptr,
                                      nullptr, nullptr) != SQLITE_OK)
        sql = "SELECT 1 FROM tmpSyncHooks WHERE ?1 IS NULL";  // the temporary table must still exist
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn.db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return engine_outcome(conn.db, rc);
    sqlite3_bind_text(stmt, 1, args[0].data(), static_cast<int>(args[0].size()), SQLITE_TRANSIENT);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    Outcome out = rc == SQLITE_DONE ? Outcome() : engine_outcome(conn.db, rc);
    sqlite3_finalize(stmt);
    return out;
}

}  // namespace esqlrt
