/*
 * Keeps procedure and function definitions as source text in SYS.SYSPROCDEFS and reads them back
 * as parsed trees. Creating one checks the owner, the name and the parameters, makes the table and
 * the server's own rows, and then writes the statement's text; dropping one deletes its row. The
 * functions that describe a procedure go through definition_of, which takes the generated text of
 * a registry entry or the stored text of a user's procedure, so both are read from the same kind
 * of tree. The parameter texts of the registry are built once and shared by the whole process.
 */
#include <string.h>

#include <mutex>
#include <string_view>

#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/catalogue/owners.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/procedures/language.h"
#include "platform/esqlrt/procedures/language_internal.h"
#include "platform/esqlrt/procedures/registry.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/sql/parts.h"
#include "platform/esqlrt/sql/tokens.h"

namespace esqlrt {
namespace language {

using sql::Kind;
using sql::Node;

Outcome failure(int32_t code, std::string text, std::string state) {
    Outcome o;
    o.sqlcode = code;
    o.text = std::move(text);
    o.sqlstate = std::move(state);
    return o;
}

// The unique pair of creator and name is what the ON CONFLICT clauses below rely on. Its NOCASE
// columns make Joe.Proc and joe.PROC the same procedure.
const char kProcedureTable[] =
    "CREATE TABLE IF NOT EXISTS SYS.SYSPROCDEFS (proc_id INTEGER PRIMARY KEY,"
    " creator VARCHAR(128) NOT NULL COLLATE NOCASE, proc_name VARCHAR(128) NOT NULL COLLATE NOCASE,"
    " proc_defn LONG VARCHAR NOT NULL, UNIQUE (creator, proc_name))";

// The spelling of a user the catalogue knows; false when it knows none of that name.
bool known_user(sqlite3* db, const std::string& name, std::string* spelled) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT user_name FROM SYS.SYSUSER WHERE user_name = ?1 COLLATE NOCASE", -1,
                           &stmt, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    bool found = sqlite3_step(stmt) == SQLITE_ROW;
    // The name is copied out while the statement still stands on its row, since finalizing it ends
    // the column's memory.
    if (found) *spelled = Value::from_column(stmt, 0).as_text();
    sqlite3_finalize(stmt);
    return found;
}

// The stored definition of the procedure a call names (see resolve_procedure) and its owner.
// False without an error when there is none.
bool find_definition(Connection& conn, const std::string& owner, const std::string& name, std::string* defn,
                     Outcome* error, std::string* creator) {
    ProcedureRef ref;
    bool found = false;
    Outcome o = resolve_procedure(conn, owner, name, &ref, &found);
    // The error is written only when the lookup failed, so the caller passes a fresh Outcome and
    // reads false with code 0 as "no such procedure".
    if (o.sqlcode) *error = o;
    if (!found) return false;
    *defn = std::move(ref.definition);
    if (creator) *creator = std::move(ref.creator);
    return true;
}

// ---- The server's own procedures: see registry.h ----------------------------------------------

// The default of a server procedure's parameter ("name TYPE DEFAULT literal"): false when it has
// none. The registry writes NULL, a string or a number.
bool server_default(const char* param, Value* value) {
    const char* d = strstr(param, " DEFAULT ");
    if (!d) return false;
    // The keyword with its two spaces is 9 characters long, so the literal starts at d + 9: "n
    // INTEGER DEFAULT 5" leaves "5", which becomes the Integer 5.
    const std::string literal = d + 9;
    if (literal.empty() || iequals(literal, "NULL")) {
        *value = Value();
    } else if (literal[0] == '\'') {
        const size_t end = sql::skip_quoted(literal, 0, '\'');
        *value = Value::text(sql::string_value(std::string_view(literal).substr(0, end)));
    } else {
        value->kind = Value::Integer;
        value->i = strtoll(literal.c_str(), nullptr, 10);
    }
    return true;
}

const ServerProcedure* server_procedure(const std::string& owner, const std::string& name) {
    // A call written with another owner can't mean a server procedure, and the null result sends
    // the caller on to the stored definitions.
    if (!owner.empty() && !iequals(owner, "dbo") && !iequals(owner, "SYS")) return nullptr;
    for (const ServerProcedure& p : registry())
        if (iequals(p.name, name)) return &p;
    return nullptr;
}

// ---- Definitions --------------------------------------------------------------------------------

// The catalogue of procedures, made with the first definition: the server's own are rows of it
// too (owned by dbo, their definitions naming their parameters), as a client reading it expects.
Outcome procedure_catalogue(Connection& conn) {
    Outcome o = definition_write(conn, kProcedureTable, {}, nullptr);
    // A file made by an older server gets the registry's parameters as they are now.
    for (const ServerProcedureInfo& p : server_procedures()) {
        // The first failure ends the loop and is what the caller gets; when the table itself could
        // not be made, no row is tried.
        if (o.sqlcode) break;
        // The last WHERE leaves a row alone when its text is already the registry's, so repeating
        // this for a current catalogue changes no rows.
        o = definition_write(
            conn,
            "INSERT INTO SYS.SYSPROCDEFS (creator, proc_name, proc_defn) VALUES ('dbo', ?1, ?2)"
            " ON CONFLICT (creator, proc_name) DO UPDATE SET proc_defn = excluded.proc_defn"
            " WHERE proc_defn <> excluded.proc_defn",
            {p.name, server_procedure_definition(p)}, nullptr);
    }
    return o;
}

// Everything that can be refused from the statement alone is checked before the first write. The
// tree must be the one the node was parsed from, because the stored text is cut from it by the
// node's offsets.
Outcome create_definition(Connection& conn, const Node& n, const sql::Tree& tree) {
    const sql::CreateProcedureNode create(n);
    const Node& name = *create.name();
    const std::string owner_written = sql::NameNode(name).owner();
    std::string owner;
    const std::string& wanted = owner_written.empty() ? conn.rights_user() : owner_written;
    // The owner is stored as the catalogue spells it, not as the statement does. Without a written
    // owner it is the user whose rights are in force, which inside a procedure's body is the
    // body's owner.
    if (!known_user(conn.db, wanted, &owner)) return failure(SQLE_ERROR, "User '" + wanted + "' not found");
    // The empty owner makes this match whatever owner the statement wrote, so a user can't define
    // a procedure under a server procedure's name.
    if (server_procedure("", name.value))
        return failure(SQLE_ERROR, "Procedure '" + name.value + "' is one of the server's own");
    // Parameters named twice would leave one of them unreachable.
    const Node& params = *create.parameters();
    // Each parameter is compared with those before it, without regard to case. For (a, b, A) the
    // match is found at i = 2, j = 0, and the error points at the later one, A.
    for (size_t i = 0; i < params.kids.size(); ++i)
        for (size_t j = 0; j < i; ++j) {
            const std::string& param = sql::ParamNode(params.kids[i]).name()->value;
            if (iequals(param, sql::ParamNode(params.kids[j]).name()->value)) {
                Outcome o = failure(SQLE_SYNTAX_ERROR, "Parameter '" + param + "' is named twice");
                o.error_offset = static_cast<int32_t>(params.kids[i]->begin);
                return o;
            }
        }
    if (create.function())
        for (const Node* p : params.kids)
            if (sql::ParamNode(p).mode() != sql::ParamMode::In)
                return failure(SQLE_SYNTAX_ERROR, "A function takes IN parameters only");
    Outcome o = procedure_catalogue(conn);
    if (o.sqlcode) return o;
    // Only this statement's characters are kept, so a definition made inside a longer batch is
    // stored without its neighbours and can be parsed on its own later.
    std::string text = tree.text.substr(n.begin, n.end - n.begin);
    const char* sql = create.or_replace()
                          ? "INSERT INTO SYS.SYSPROCDEFS (creator, proc_name, proc_defn) VALUES (?1, ?2, ?3)"
                            " ON CONFLICT (creator, proc_name) DO UPDATE SET proc_defn = excluded.proc_defn"
                          : "INSERT INTO SYS.SYSPROCDEFS (creator, proc_name, proc_defn) VALUES (?1, ?2, ?3)";
    o = definition_write(conn, sql, {owner, name.value, text}, nullptr);
    // Without OR REPLACE a second definition breaks the unique pair of creator and name, and that
    // error is reworded here for the user.
    if (o.sqlcode == SQLE_INDEX_NOT_UNIQUE)
        return failure(SQLE_ERROR, "Procedure '" + name.value + "' already exists");
    if (o.sqlcode == 0 && create.function()) define_missing_function_named(conn, name.value);
    return o;
}

// An unqualified name means a procedure of the user whose rights are in force, the same rule as in
// create_definition.
Outcome drop_definition(Connection& conn, const Node& n) {
    const sql::DropNode drop(n);
    const Node& name = *drop.name();
    std::string owner = sql::NameNode(name).qualified() ? sql::NameNode(name).owner() : conn.rights_user();
    int changes = 0;
    Outcome o = definition_write(conn, "DELETE FROM SYS.SYSPROCDEFS WHERE creator = ?1 AND proc_name = ?2",
                                 {owner, name.value}, &changes);
    // The table is made with the first definition, so its absence means there was nothing to
    // delete. The count stays 0 and IF EXISTS decides below whether that is an error.
    if (o.sqlcode == SQLE_TABLE_NOT_FOUND) o = Outcome();
    if (o.sqlcode) return o;
    if (changes == 0 && !drop.if_exists())
        return failure(SQLE_PROCEDURE_NOT_FOUND, "Procedure '" + name.value + "' not found");
    return Outcome();
}

}  // namespace language

using namespace language;

Outcome ensure_procedure_catalogue(Connection& conn) {
    return procedure_catalogue(conn);
}

// Puts a registry entry into the form of a user's definition. A name p with parameters (IN a
// INTEGER) and an empty result gives "CREATE PROCEDURE dbo.p(IN a INTEGER) BEGIN END"; the empty
// body is there so that the parser accepts it.
std::string server_procedure_definition(const ServerProcedureInfo& p) {
    return std::string("CREATE PROCEDURE dbo.") + p.name + p.parameters +
           (*p.result ? std::string(" ") + p.result : std::string()) + " BEGIN END";
}

namespace {

// The definition of the procedure a call names, read: the server's own as the catalogue lists it.
Outcome definition_of(Connection& conn, const std::string& owner, const std::string& name,
                      std::shared_ptr<const sql::Tree>* tree) {
    std::string text;
    if (server_procedure(owner, name)) {
        for (const ServerProcedureInfo& p : server_procedures())
            if (iequals(p.name, name)) text = server_procedure_definition(p);
    } else {
        Outcome err;
        if (!find_definition(conn, owner, name, &text, &err))
            return err.sqlcode ? err
                               : failure(SQLE_PROCEDURE_NOT_FOUND, "Procedure '" + name + "' not found");
    }
    *tree = sql::parse_cached(text);
    // Functions are CreateProcedure nodes too, so they pass this test. The callers below use the
    // root without checking it again.
    if (!(*tree)->root || (*tree)->root->kind != Kind::CreateProcedure)
        return failure(SQLE_ERROR, "The definition of '" + name + "' cannot be read");
    return Outcome();
}

}  // namespace

Outcome procedure_shape(Connection& conn, const std::string& owner, const std::string& name,
                        std::vector<std::string>* params,
                        std::vector<std::pair<std::string, std::string>>* columns) {
    params->clear();
    columns->clear();
    std::shared_ptr<const sql::Tree> tree;
    Outcome o = definition_of(conn, owner, name, &tree);
    if (o.sqlcode) return o;
    const sql::CreateProcedureNode def(tree->root);
    for (const Node* p : def.parameters()->kids) params->push_back(sql::ParamNode(p).name()->value);
    // Reading a procedure as a table needs its columns before it runs, so a missing or empty
    // RESULT clause is an error here, while procedure_result_columns answers it with an empty
    // list. The parameter names are already filled in at this point.
    if (!def.result() || def.result()->kids.empty())
        return failure(SQLE_ERROR, "Procedure '" + name + "' has no RESULT clause to read it as a table");
    for (const Node* k : def.result()->kids) {
        const sql::ColumnDefNode c(k);
        columns->push_back({c.name()->value, c.type() ? c.type()->value : std::string()});
    }
    return Outcome();
}

Outcome procedure_parameters(Connection& conn, const std::string& owner, const std::string& name,
                             std::vector<ProcedureParameter>* params) {
    params->clear();
    std::shared_ptr<const sql::Tree> tree;
    Outcome o = definition_of(conn, owner, name, &tree);
    if (o.sqlcode) return o;
    for (const Node* k : sql::CreateProcedureNode(tree->root).parameters()->kids) {
        const sql::ParamNode p(k);
        params->push_back({p.mode(), p.name()->value, p.type() ? p.type()->value : std::string()});
    }
    return Outcome();
}

Outcome procedure_result_columns(Connection& conn, const std::string& owner, const std::string& name,
                                 std::vector<ProcedureParameter>* columns) {
    columns->clear();
    std::shared_ptr<const sql::Tree> tree;
    Outcome o = definition_of(conn, owner, name, &tree);
    if (o.sqlcode) return o;
    const Node* result = sql::CreateProcedureNode(tree->root).result();
    if (!result) return Outcome();
    for (const Node* k : result->kids) {
        const sql::ColumnDefNode c(k);
        // A result column is reported in the shape of a parameter, with mode Out; a column without
        // a type gets an empty type name.
        columns->push_back(
            {sql::ParamMode::Out, c.name()->value, c.type() ? c.type()->value : std::string()});
    }
    return Outcome();
}

Outcome call_for_rows(Connection& conn, const std::string& owner, const std::string& name,
                      const std::vector<Value>& args, ResultSet* rows) {
    std::vector<ResultSet> sets;
    // Only the first result set reaches the caller and later ones are dropped; a procedure that
    // returns none gives an empty set. On an error the caller's rows are left as they were.
    Outcome o = run_routine(conn, owner, name, args, false, &sets, nullptr);
    if (o.sqlcode) return o;
    *rows = sets.empty() ? ResultSet() : std::move(sets.front());
    return Outcome();
}

std::vector<ServerProcedureInfo> server_procedures() {
    std::vector<ServerProcedureInfo> out;
    // The entries returned hold bare pointers into these strings, so the vector is filled once,
    // never changed afterwards and never freed.
    static std::vector<std::string>* texts = new std::vector<std::string>;
    static std::once_flag once;
    std::call_once(once, [] {
        for (const ServerProcedure& p : registry()) {
            std::string t = "(";
            // Parameters In "a INTEGER" and Out "b INTEGER" give "(IN a INTEGER, OUT b INTEGER)";
            // a procedure without parameters gives "()".
            for (size_t i = 0; i < p.params.size(); ++i) {
                if (i) t += ", ";
                t += p.params[i].first == sql::ParamMode::In    ? "IN "
                     : p.params[i].first == sql::ParamMode::Out ? "OUT "
                                                                : "INOUT ";
                t += p.params[i].second;
            }
            texts->push_back(t + ")");
        }
    });
    // Text i belongs to registry entry i, which holds as long as the registry keeps its order.
    for (size_t i = 0; i < registry().size(); ++i)
        out.push_back({registry()[i].name, (*texts)[i].c_str(), registry()[i].result});
    return out;
}

}  // namespace esqlrt
