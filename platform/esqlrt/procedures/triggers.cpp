// Row triggers: the dialect's definition is kept in SYS.SYSTRIGGER; the engine fires it through a
// trigger of its own per event, whose body hands the row to kx_fire_trigger, which runs the
// definition's body with the language (and the log marks what it changes, log/log_writer.h).
#include <sqlite3.h>

#include <string>
#include <vector>

#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/catalogue/catalogue_tables.h"
#include "platform/esqlrt/catalogue/owners.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/procedures/language.h"
#include "platform/esqlrt/procedures/language_internal.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/sql/parts.h"
#include "platform/esqlrt/sql/tokens.h"

namespace esqlrt {

using sql::Kind;
using sql::Node;

namespace {

// Wraps a name as an SQL identifier, doubling each quote inside it, so a"b becomes "a""b". The
// trigger, table and column names that firing_triggers puts into SQL text pass through here, since
// identifiers cannot be bound as arguments.
std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

// Rows of a query of the catalogue with text arguments, each column as text.
Outcome rows_of(sqlite3* db, const char* sql, const std::vector<std::string>& args,
                std::vector<std::vector<std::string>>* out) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return engine_outcome(db, rc);
    // SQLite numbers its parameters from 1, so args[0] fills ?1.
    for (size_t i = 0; i < args.size(); ++i)
        sqlite3_bind_text(stmt, int(i + 1), args[i].data(), int(args[i].size()), SQLITE_TRANSIENT);
    const int n = sqlite3_column_count(stmt);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < n; ++c) {
            // A NULL column comes out as an empty string, so callers cannot tell the two apart.
            const unsigned char* t = sqlite3_column_text(stmt, c);
            row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
        }
        // Rows are appended to what out already holds, and those read before a failing step stay
        // in it.
        out->push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    // Only SQLITE_DONE means the query ran to its end; another code that ended the loop is an
    // engine error.
    return rc == SQLITE_DONE ? Outcome() : engine_outcome(db, rc);
}

// For statements run for their effect: arguments are bound as text, as in rows_of, and rows that
// come back are thrown away.
Outcome run_plain(sqlite3* db, const std::string& sql, const std::vector<std::string>& args) {
    std::vector<std::vector<std::string>> none;
    return rows_of(db, sql.c_str(), args, &none);
}

// The queries on SYS.SYSTRIGGER would fail to prepare in a database without that table, so
// follow_trigger_tables and find_trigger ask here first. A failure of this query counts as no
// triggers.
bool has_triggers(sqlite3* db) {
    std::vector<std::vector<std::string>> r;
    return rows_of(db, "SELECT 1 FROM SYS.sqlite_schema WHERE type = 'table' AND name = 'SYSTRIGGER'", {}, &r)
                   .sqlcode == 0 &&
           !r.empty();
}

// The columns of a table of the file, in order.
Outcome table_columns(sqlite3* db, const std::string& stored, std::vector<std::string>* out) {
    // The order by cid matters: firing_triggers writes the row's values in this order and fire
    // pairs them with names by position. A table that does not exist gives an empty list, not an
    // error.
    std::vector<std::vector<std::string>> r;
    Outcome o = rows_of(db, "SELECT name FROM pragma_table_info(?1, 'SYS') ORDER BY cid", {stored}, &r);
    for (auto& row : r) out->push_back(row[0]);
    return o;
}

// The engine's name of the trigger that fires a trigger of the catalogue for one event.
std::string engine_trigger(const std::string& id, char event) {
    // For id 7 and event U this is the prefix followed by 7_U. The name is derived from the
    // catalogue row alone, so drop_by_id and follow_trigger_tables find the engine's triggers
    // without storing their names.
    return kFiringTriggerPrefix + id + "_" + event;
}

// The definition as the engine keeps it: without the schema before the name.
const char kSchemaPrefix[] = "CREATE TRIGGER SYS.";

// The catalogue's event letter: one event (I, U, D; C for UPDATE OF columns), or the events
// together (A insert and delete, B insert and update, E delete and update, M all three).
char event_letter(bool insert, bool update, bool remove, bool columns) {
    if (insert && update && remove) return 'M';
    if (insert && update) return 'B';
    if (insert && remove) return 'A';
    if (update && remove) return 'E';
    if (insert) return 'I';
    if (remove) return 'D';
    return columns ? 'C' : 'U';
}

// Drops a trigger of the catalogue and the engine's triggers that fire it.
Outcome drop_by_id(Connection& conn, const std::string& id) {
    // Tries the three events whatever the definition names; IF EXISTS passes over those that were
    // not made, so the definition need not be read.
    for (char e : {'I', 'U', 'D'}) {
        Outcome o =
            exec_plain(conn.db, ("DROP TRIGGER IF EXISTS SYS." + quoted(engine_trigger(id, e))).c_str());
        if (o.sqlcode) return o;
    }
    // The catalogue's row goes last, once the engine's triggers that look it up by this id are
    // gone.
    return run_plain(conn.db, "DELETE FROM SYS.SYSTRIGGER WHERE trigger_id = ?1", {id});
}

// The engine's triggers that fire trigger id (its definition create) on the table stored: the name
// and the text of each. The engine hands the rows over in column order: the old one, then the new.
Outcome firing_triggers(sqlite3* db, const std::string& id, const sql::CreateTriggerNode& create,
                        const std::string& stored, std::vector<std::pair<std::string, std::string>>* out) {
    std::vector<std::string> columns;
    Outcome o = table_columns(db, stored, &columns);
    if (o.sqlcode) return o;
    // Stays empty without a column list, and then the engine fires on an update of whichever
    // column.
    std::string update_of;
    if (create.columns())
        for (const Node* c : create.columns()->kids) {
            // Matched without regard to case, but written as the table spells it: UPDATE OF B, a
            // on a table (a, b) gives OF "b", "a".
            size_t k = 0;
            while (k < columns.size() && !iequals(columns[k], c->value)) ++k;
            if (k == columns.size())
                return language::failure(SQLE_COLUMN_NOT_FOUND, "Column '" + c->value + "' not found");
            update_of += (update_of.empty() ? " OF " : ", ") + quoted(columns[k]);
        }
    for (const Node* event : create.events()->kids) {
        // The first letter of INSERT, UPDATE or DELETE serves as the event in the engine trigger's
        // name and in the call.
        const char e = event->value[0];
        // For id 7, AFTER UPDATE on t (a, b), the call in the body is kx_fire_trigger(7, 'U',
        // OLD."a", OLD."b", NEW."a", NEW."b"). The text must start with kSchemaPrefix, because
        // follow_trigger_tables cuts that many characters off to compare it with the engine's
        // copy.
        std::string sql = kSchemaPrefix + quoted(engine_trigger(id, e)) +
                          (create.time() == sql::TriggerTime::Before ? " BEFORE " : " AFTER ") +
                          (e == 'I'   ? "INSERT"
                           : e == 'U' ? "UPDATE" + update_of
                                      : "DELETE") +
                          " ON " + quoted(stored) + " FOR EACH ROW BEGIN SELECT kx_fire_trigger(" + id +
                          ", '" + e + "'";
        for (const char* row : {"OLD", "NEW"}) {
            // SQLite has no OLD row in an insert trigger and no NEW row in a delete trigger;
            // naming one would make the CREATE fail.
            if ((e == 'I' && row[0] == 'O') || (e == 'D' && row[0] == 'N')) continue;
            for (const std::string& c : columns) sql += std::string(", ") + row + "." + quoted(c);
        }
        out->push_back({engine_trigger(id, e), sql + "); END"});
    }
    return Outcome();
}

}  // namespace

// Brings the engine's triggers back in line with their tables. Their text names every column, so a
// table whose columns or name changed needs them made again; the expected text is built anew and
// compared with what the engine keeps.
Outcome follow_trigger_tables(Connection& conn) {
    if (!has_triggers(conn.db)) return Outcome();
    std::vector<std::vector<std::string>> triggers;
    // table_id is the table's rowid in sqlite_schema, so the join yields the name the table has
    // now.
    Outcome o =
        rows_of(conn.db,
                "SELECT t.trigger_id, t.trigger_defn, s.name FROM SYS.SYSTRIGGER t JOIN SYS.sqlite_schema s"
                " ON s.rowid = t.table_id AND s.type = 'table'",
                {}, &triggers);
    for (size_t i = 0; o.sqlcode == 0 && i < triggers.size(); ++i) {
        std::shared_ptr<const sql::Tree> tree = sql::parse_cached(triggers[i][1]);
        // A definition that does not parse as a trigger is passed over, and its engine triggers
        // stay as they are.
        if (!tree->root || tree->root->kind != Kind::CreateTrigger) continue;
        std::vector<std::pair<std::string, std::string>> firing;
        // This fails, for one, when UPDATE OF names a column the table no longer has; the loop
        // ends there and that failure is returned.
        if ((o = firing_triggers(conn.db, triggers[i][0], sql::CreateTriggerNode(tree->root), triggers[i][2],
                                 &firing))
                .sqlcode)
            break;
        for (const auto& [name, text] : firing) {
            std::vector<std::vector<std::string>> kept;
            o = rows_of(conn.db, "SELECT sql FROM SYS.sqlite_schema WHERE type = 'trigger' AND name = ?1",
                        {name}, &kept);
            // SQLite keeps CREATE TRIGGER followed by the text from the name on. sizeof counts the
            // closing NUL, so 20 - 1 = 19 characters, the whole of kSchemaPrefix, are cut before
            // comparing. An equal text needs no rebuilding.
            if (o.sqlcode ||
                (!kept.empty() && kept[0][0] == "CREATE TRIGGER " + text.substr(sizeof kSchemaPrefix - 1)))
                continue;
            // The name may be taken by the outdated trigger or free, hence IF EXISTS; creating
            // over an existing one would fail.
            o = exec_plain(conn.db, ("DROP TRIGGER IF EXISTS SYS." + quoted(name)).c_str());
            if (o.sqlcode == 0) o = exec_plain(conn.db, text.c_str());
        }
    }
    // A dropped table's triggers went with it.
    if (o.sqlcode == 0)
        o = exec_plain(
            conn.db,
            "DELETE FROM SYS.SYSTRIGGER WHERE table_id NOT IN (SELECT rowid FROM SYS.sqlite_schema WHERE"
            " type = 'table')");
    return o;
}

// Sets id and stored only on success. A name with its table is looked up on that table; a bare
// name must lead to exactly one trigger.
Outcome find_trigger(Connection& conn, const Node& name, std::string* id, std::string* stored) {
    const Outcome not_found =
        language::failure(SQLE_TRIGGER_NOT_FOUND, "Trigger '" + name.value + "' not found");
    if (!has_triggers(conn.db)) return not_found;
    // [[owner.]table.]name: without the table, the trigger of that name on a table the user reaches by
    // its name alone.
    std::vector<std::vector<std::string>> found;
    Outcome o;
    // The parts before the name are its kids: o.t.x has the kids o and t and the value x, while
    // t.x has only t and leaves the owner empty.
    if (!name.kids.empty()) {
        const std::string owner = name.kids.size() > 1 ? name.kids[0]->value : std::string();
        std::string table;
        o = resolve_table(conn, owner, name.kids.back()->value, false, &table);
        // A missing table is reported as a missing trigger, so that DROP TRIGGER IF EXISTS passes
        // over it too.
        if (o.sqlcode == SQLE_TABLE_NOT_FOUND) return not_found;
        if (o.sqlcode == 0)
            o = rows_of(
                conn.db,
                "SELECT t.trigger_id, s.name FROM SYS.SYSTRIGGER t JOIN SYS.sqlite_schema s ON s.rowid ="
                " t.table_id WHERE s.name = ?1 AND t.trigger_name = ?2",
                {table, name.value}, &found);
    } else {
        std::vector<std::vector<std::string>> named;
        o = rows_of(conn.db,
                    "SELECT t.trigger_id, s.name FROM SYS.SYSTRIGGER t JOIN SYS.sqlite_schema s ON s.rowid ="
                    " t.table_id WHERE t.trigger_name = ?1",
                    {name.value}, &named);
        // owner_of_stored reads conn.schema_names, so the names are refreshed first, but only when
        // there is a candidate to check.
        if (o.sqlcode == 0 && !named.empty()) o = refresh_schema_names(conn);
        for (size_t i = 0; o.sqlcode == 0 && i < named.size(); ++i) {
            std::string owner, table, reached;
            owner_of_stored(conn.schema_names, named[i][1], &owner, &table);
            // The table's name without its owner must resolve back to the same stored table. If it
            // resolves to another one, or to none, the trigger needs its table named and is not a
            // match.
            if (resolve_table(conn, "", table, false, &reached).sqlcode == 0 && reached == named[i][1])
                found.push_back(named[i]);
        }
        if (found.size() > 1)
            return language::failure(
                SQLE_ERROR, "Trigger '" + name.value + "' is on more than one table: name its table");
    }
    if (o.sqlcode) return o;
    if (found.empty()) return not_found;
    *id = found[0][0];
    *stored = found[0][1];
    return Outcome();
}

namespace language {

// Checks the table, the events and the body before any change is made, then writes the catalogue's
// row and the engine's triggers within one server_work call.
Outcome create_trigger(Connection& conn, const Node& n, const sql::Tree& tree) {
    const sql::CreateTriggerNode create(n);
    const Node& table = *create.table();
    std::string stored;
    Outcome o = resolve_table(conn, sql::NameNode(table).owner(), table.value, false, &stored);
    if (o.sqlcode) return o;
    std::vector<std::vector<std::string>> found;
    // The rowid read here becomes table_id, by which the other queries join a trigger to its
    // table.
    o = rows_of(conn.db,
                "SELECT rowid, type FROM SYS.sqlite_schema WHERE name = ?1 AND type IN ('table', 'view')",
                {stored}, &found);
    if (o.sqlcode) return o;
    if (found.empty())
        return language::failure(SQLE_TABLE_NOT_FOUND, "Table '" + table.value + "' not found");
    if (found[0][1] != "table")
        return language::failure(SQLE_NOT_SUPPORTED,
                                 "A trigger of a view is not supported: '" + table.value + "'");
    if (catalogue_table(stored))
        return language::failure(SQLE_PERMISSION_DENIED, "Permission denied: the catalogue's table \"" +
                                                             table.value + "\" has no triggers");
    const std::string table_id = found[0][0];
    bool insert = false, update = false, remove = false;
    for (const Node* e : create.events()->kids) {
        // Picks the flag of this event by reference; a value other than INSERT or UPDATE counts as
        // a delete. A flag already set means the event was listed before, as in INSERT, INSERT.
        bool& seen = e->value == "INSERT" ? insert : e->value == "UPDATE" ? update : remove;
        if (seen) return language::failure(SQLE_SYNTAX_ERROR, "The event " + e->value + " is named twice");
        seen = true;
    }
    // A body's statements that would end the transaction of the statement that fires it.
    if (const Node* t = transaction_statement_in(create.body(), false)) {
        Outcome refused =
            language::failure(SQLE_SYNTAX_ERROR, "A trigger's body does not end the transaction");
        // Points the error at the offending statement within the source text, not at the start of
        // the trigger.
        refused.error_offset = int32_t(t->begin);
        return refused;
    }
    const std::string name = create.name()->value;
    // Only this statement's slice of the source is kept, as it was written. fire and
    // follow_trigger_tables parse it again, so it must stand on its own as a CREATE TRIGGER.
    const std::string text = tree.text.substr(n.begin, n.end - n.begin);
    const std::string time = create.time() == sql::TriggerTime::Before ? "B" : "A";
    return server_work(conn, Work::Definition, [&]() -> Outcome {
        // Comes before the lookup below, which cannot be prepared without the table.
        Outcome w = exec_plain(conn.db, catalogue_definition("SYSTRIGGER"));
        if (w.sqlcode) return w;
        std::vector<std::vector<std::string>> same;
        w = rows_of(conn.db,
                    "SELECT trigger_id FROM SYS.SYSTRIGGER WHERE table_id = ?1 AND trigger_name = ?2",
                    {table_id, name}, &same);
        if (w.sqlcode) return w;
        // A name has to be unique per table only; the same name on another table is no clash.
        // Replacing drops the old trigger first, and the new one gets a row of its own.
        if (!same.empty()) {
            if (!create.or_replace())
                return language::failure(SQLE_TRIGGER_EXISTS,
                                         "Trigger '" + name + "' already exists on '" + table.value + "'");
            if ((w = drop_by_id(conn, same[0][0])).sqlcode) return w;
        }
        // An order left empty is stored as NULL, and the same text goes into both trigger_defn and
        // source.
        w = run_plain(
            conn.db,
            "INSERT INTO SYS.SYSTRIGGER (table_id, event, trigger_time, trigger_order, trigger_name,"
            " trigger_defn, source) VALUES (?1, ?2, ?3, NULLIF(?4, ''), ?5, ?6, ?6)",
            {table_id, std::string(1, event_letter(insert, update, remove, create.columns())), time,
             create.order(), name, text});
        if (w.sqlcode) return w;
        // Read straight after the insert, since a later insert on this connection would change it.
        // The engine triggers' names and calls carry this id, so they can only be built now.
        const std::string id = std::to_string(sqlite3_last_insert_rowid(conn.db));
        std::vector<std::pair<std::string, std::string>> firing;
        if ((w = firing_triggers(conn.db, id, create, stored, &firing)).sqlcode) return w;
        for (const auto& f : firing)
            if ((w = exec_plain(conn.db, f.second.c_str())).sqlcode) return w;
        return Outcome();
    });
}

Outcome drop_trigger(Connection& conn, const Node& n) {
    const sql::DropNode drop(n);
    std::string id, stored;
    Outcome o = find_trigger(conn, *drop.name(), &id, &stored);
    // Only a missing trigger is forgiven by IF EXISTS; a bare name found on more than one table is
    // still an error.
    if (o.sqlcode == SQLE_TRIGGER_NOT_FOUND && drop.if_exists()) return Outcome();
    if (o.sqlcode) return o;
    return server_work(conn, Work::Definition, [&] { return drop_by_id(conn, id); });
}

}  // namespace language

namespace {

// The table's owner and the trigger's definition and names, for one firing.
Outcome fire(Connection& conn, const std::string& id, char event, int argc, sqlite3_value** argv) {
    // With the option Off the firing succeeds without doing anything, and the statement's own
    // change goes ahead. If the option cannot be read, the trigger fires.
    std::string fire_triggers;
    if (get_option(conn, "Fire_triggers", &fire_triggers).sqlcode == 0 && iequals(fire_triggers, "Off"))
        return Outcome();
    std::vector<std::vector<std::string>> found;
    Outcome o = rows_of(conn.db,
                        "SELECT t.trigger_defn, s.name FROM SYS.SYSTRIGGER t JOIN SYS.sqlite_schema s"
                        " ON s.rowid = t.table_id WHERE t.trigger_id = ?1",
                        {id}, &found);
    if (o.sqlcode) return o;
    if (found.empty()) return language::failure(SQLE_TRIGGER_NOT_FOUND, "Trigger " + id + " not found");
    std::shared_ptr<const sql::Tree> tree = sql::parse_cached(found[0][0]);
    if (!tree->root || tree->root->kind != Kind::CreateTrigger)
        return language::failure(SQLE_ERROR, "The definition of trigger " + id + " cannot be read");
    const std::string& stored = found[0][1];
    std::vector<std::string> columns;
    if ((o = table_columns(conn.db, stored, &columns)).sqlcode) return o;
    const bool old_row = event != 'I', new_row = event != 'D';
    // A table of 3 columns must hand over 3 values for an insert or a delete and 6 for an update.
    // The loop below indexes argv by the table's columns as they are now, so a mismatch would pair
    // values with wrong names or read past the end.
    if (size_t(argc) != columns.size() * ((old_row ? 1 : 0) + (new_row ? 1 : 0)))
        return language::failure(SQLE_ERROR, "The table of trigger '" +
                                                 sql::CreateTriggerNode(tree->root).name()->value +
                                                 "' has other columns than when it was made: make it again");
    // The prefixes the body uses for the two rows, unless REFERENCING gives its own.
    std::string old_name = "old", new_name = "new";
    if (const Node* r = sql::CreateTriggerNode(tree->root).referencing())
        for (const Node* k : r->kids) (k->op == 'O' ? old_name : new_name) = k->value;
    std::vector<std::pair<std::string, Value>> row;
    int arg = 0;
    // Old row first, then new, as firing_triggers wrote them; arg runs on through both passes. An
    // update of t (a, b) gives old.a, old.b, new.a, new.b from argv 0 to 3.
    for (int pass = 0; pass < 2; ++pass) {
        if ((pass == 0 && !old_row) || (pass == 1 && !new_row)) continue;
        const std::string& prefix = pass == 0 ? old_name : new_name;
        for (const std::string& c : columns)
            row.push_back({prefix + "." + c, Value::from_engine(argv[arg++])});
    }
    // Needed before owner_of_stored, which takes the table's owner from these names; the body is
    // run with that owner.
    if ((o = refresh_schema_names(conn)).sqlcode) return o;
    std::string owner, table;
    owner_of_stored(conn.schema_names, stored, &owner, &table);
    return language::run_trigger(conn, *tree, owner, row);
}

// kx_fire_trigger(id, event, old row..., new row...), the body of the engine's triggers.
void fire_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* conn = static_cast<Connection*>(sqlite3_user_data(ctx));
    // SQLite calls this from C code, which an exception must not cross. Whatever is thrown is
    // reported as out of memory.
    try {
        const unsigned char* event = argc >= 2 ? sqlite3_value_text(argv[1]) : nullptr;
        if (!event) return sqlite3_result_error(ctx, "kx_fire_trigger: no event", -1);
        const std::string id = std::to_string(sqlite3_value_int64(argv[0]));
        // The first two arguments are the id and the event; fire sees only the row's values,
        // counted from 0.
        Outcome o = fire(*conn, id, char(event[0]), argc - 2, argv + 2);
        if (o.sqlcode) {
            // An error here makes the statement that fired the trigger fail. The order matters:
            // sqlite3_result_error sets the code to SQLITE_ERROR, so SQLITE_AUTH has to be set
            // after it, and the text is kept.
            sqlite3_result_error(ctx, o.text.c_str(), -1);
            if (o.sqlcode == SQLE_PERMISSION_DENIED) sqlite3_result_error_code(ctx, SQLITE_AUTH);
            return;
        }
        sqlite3_result_null(ctx);
    } catch (...) {
        sqlite3_result_error_nomem(ctx);
    }
}

}  // namespace

// The -1 allows a varying number of arguments, as tables differ in width. SQLite keeps the address
// of conn and hands it to fire_function, so the connection object must stay in place as long as
// the function can be called. Returns SQLite's own result code, not an Outcome.
int register_trigger_function(Connection& conn) {
    return sqlite3_create_function(conn.db, "kx_fire_trigger", -1, SQLITE_UTF8, &conn, fire_function, nullptr,
                                   nullptr);
}

}  // namespace esqlrt
