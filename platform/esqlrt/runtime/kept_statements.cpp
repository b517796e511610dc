// Engine statements kept by their text after the statement that prepared them is dropped, so that
// a statement printed to the same text (one shape's texts, a text sent again) is not prepared anew.
#include "platform/esqlrt/runtime/kept_statements.h"

namespace esqlrt {
namespace {

// Enough for the statements a tool repeats; each holds the engine's compiled program.
constexpr size_t kKept = 64;

}  // namespace

bool take_kept_statement(Connection& conn, const std::string& sql, Statement* st) {
    auto it = conn.kept.find(sql);
    if (it == conn.kept.end()) return false;
    KeptStatement k = std::move(it->second);
    conn.kept.erase(it);
    // Rights are checked and tables noted as the engine prepares a statement: a change of either
    // since means preparing it again (st holds what it is checked against now: stamp_statement).
    if (k.rights != st->rights_checked || k.schema != st->prepared_schema || k.temp != st->checked_temp ||
        k.user != conn.rights_user()) {
        sqlite3_finalize(k.stmt);
        return false;
    }
    st->stmt = k.stmt;
    st->tables = std::move(k.tables);
    return true;
}

void keep_statement(Connection& conn, Statement* st) {
    if (!st->keep || !st->stmt || st->prepared_schema < 0) return;
    sqlite3_reset(st->stmt);
    sqlite3_clear_bindings(st->stmt);
    const char* text = sqlite3_sql(st->stmt);
    if (!text) return;
    auto [it, added] = conn.kept.try_emplace(text);
    // One kept statement per text: another open statement of the same text is finalized as before.
    if (!added) return;
    KeptStatement& k = it->second;
    k.stmt = st->stmt;
    st->stmt = nullptr;
    k.tables = std::move(st->tables);
    k.rights = st->rights_checked;
    k.schema = st->prepared_schema;
    k.temp = st->checked_temp;
    k.user = conn.rights_user();
    k.used = ++conn.kept_clock;
    if (conn.kept.size() <= kKept) return;
    auto oldest = conn.kept.begin();
    for (auto i = conn.kept.begin(); i != conn.kept.end(); ++i)
        if (i->second.used < oldest->second.used) oldest = i;
    sqlite3_finalize(oldest->second.stmt);
    conn.kept.erase(oldest);
}

void forget_kept_statements(Connection& conn) {
    for (auto& k : conn.kept) sqlite3_finalize(k.second.stmt);
    conn.kept.clear();
}

}  // namespace esqlrt
