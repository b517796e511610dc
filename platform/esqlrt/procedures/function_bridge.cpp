#include <string.h>

#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/catalogue/owners.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/procedures/language.h"
#include "platform/esqlrt/procedures/language_internal.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/sql/parts.h"

namespace esqlrt {

using namespace language;
using sql::Kind;

namespace {

struct FunctionRef {
    Connection* conn;
    std::string owner;  // as written in the call, or ""
    std::string name;
};

// Runs a function of the database for the engine: the arguments in, the RETURN value out.
void user_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    try {
        const FunctionRef& ref = *static_cast<const FunctionRef*>(sqlite3_user_data(ctx));
        std::vector<Value> args(static_cast<size_t>(argc));
        for (int i = 0; i < argc; ++i) args[size_t(i)] = Value::from_engine(argv[i]);
        Value returned;
        Outcome o = run_routine(*ref.conn, ref.owner, ref.name, std::move(args), true, nullptr, &returned);
        if (o.sqlcode) {
            sqlite3_result_error(ctx, o.text.c_str(), -1);
            // A refusal stays a refusal for the statement that called the function.
            if (o.sqlcode == SQLE_PERMISSION_DENIED) sqlite3_result_error_code(ctx, SQLITE_AUTH);
            return;
        }
        result_value(ctx, returned);
    } catch (...) {
        sqlite3_result_error_nomem(ctx);
    }
}

// engine_name: the name the printed statement calls it by ("owner.name" when written with an owner).
bool register_function(Connection& conn, const std::string& engine_name, const std::string& owner,
                       const std::string& name) {
    auto* ref = new FunctionRef{&conn, owner, name};
    int rc =
        sqlite3_create_function_v2(conn.db, engine_name.c_str(), -1, SQLITE_UTF8, ref, user_function, nullptr,
                                   nullptr, [](void* p) { delete static_cast<FunctionRef*>(p); });
    return rc == SQLITE_OK;
}

}  // namespace

void language::define_missing_function_named(Connection& conn, const std::string& name) {
    register_function(conn, name, "", name);
}

bool define_missing_function(Connection& conn) {
    static const char kPrefix[] = "no such function: ";
    const char* msg = sqlite3_errmsg(conn.db);
    if (!msg || strncmp(msg, kPrefix, sizeof kPrefix - 1) != 0) return false;
    const std::string engine_name = msg + sizeof kPrefix - 1;
    // A function written with its owner is printed as "owner.name" (the longest user name that
    // begins it, as for tables); dbo's and SYS's are printed by their names.
    std::string owner, name = engine_name;
    if (refresh_schema_names(conn).sqlcode == 0)
        for (const auto& u : conn.schema_names.users) {
            const std::string& n = u.second.name;
            if (engine_name.size() > n.size() + 1 && engine_name[n.size()] == '.' &&
                iequals(engine_name.substr(0, n.size()), n) && n.size() >= owner.size()) {
                owner = n;
                name = engine_name.substr(n.size() + 1);
            }
        }
    // The server's own functions (read_server_file, ...) are defined on first use as users' are,
    // named with their owner dbo or without.
    if (owner.empty() && engine_name.size() > 4 && iequals(engine_name.substr(0, 4), "dbo."))
        name = engine_name.substr(4);
    if (owner.empty())
        if (const ServerProcedure* own = server_procedure("", name))
            return own->function && register_function(conn, engine_name, "", name);
    std::string text;
    Outcome err;
    if (!find_definition(conn, owner, name, &text, &err)) return false;
    std::shared_ptr<const sql::Tree> tree = sql::parse_cached(text);
    if (!tree->root || tree->root->kind != Kind::CreateProcedure ||
        !sql::CreateProcedureNode(tree->root).function())
        return false;
    return register_function(conn, engine_name, owner, name);
}

}  // namespace esqlrt
