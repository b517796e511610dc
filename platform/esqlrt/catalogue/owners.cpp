// Finding a table by its owner and name.
#include "platform/esqlrt/catalogue/owners.h"

#include <sqlite3.h>

#include <string>
#include <vector>

#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/catalogue/catalogue_tables.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/sql/parts.h"
#include "platform/esqlrt/sql/printer.h"

namespace esqlrt {
namespace {

// The engine's name of a user's table: the first user's keeps its name, so does one of a file
// without logins (whose one user is the first).
std::string owned_by(const SchemaNames& names, const std::string& user, const std::string& name) {
    if (iequals(user, kDbo)) return std::string(kDbo) + "." + name;
    if (names.users.empty() || iequals(user, names.first_user)) return name;
    auto u = names.users.find(lower(user));
    if (u == names.users.end()) return user + "." + name;  // no such user: a name no table has
    return u->second.id == 1 ? name : u->second.name + "." + name;
}

bool temporary_table(sqlite3* db, const std::string& name) {
    return sqlite3_table_column_metadata(db, "temp", name.c_str(), nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr) == SQLITE_OK;
}

Outcome failure(int32_t code, std::string text) {
    Outcome o;
    o.sqlcode = code;
    o.text = std::move(text);
    return o;
}

// A table made under stored is found by its engine name: never one of the catalogue's. Its owner
// is the record's (record_definition), whatever the name reads as.
Outcome check_new_table(const std::string& stored, const std::string& name) {
    if (catalogue_table(stored))
        return failure(SQLE_PERMISSION_DENIED,
                       "Permission denied: the name '" + name + "' is one of the catalogue's tables");
    return Outcome();
}

// The owner the engine name of a table the record does not hold reads as: the longest owner whose
// name and a dot begin it (making a table or a user checked that no shorter one could claim it
// too: check_new_user), else the first user.
int64_t owner_by_name(const SchemaNames& names, const std::string& stored, std::string* owner,
                      std::string* name) {
    const SchemaNames::User* best = nullptr;
    SchemaNames::User dbo;
    dbo.id = 3;
    dbo.name = kDbo;
    auto consider = [&](const SchemaNames::User& u) {
        const std::string& n = u.name;
        if (u.id != 1 && stored.size() > n.size() + 1 && stored[n.size()] == '.' &&
            iequals(std::string_view(stored).substr(0, n.size()), n) &&
            (!best || n.size() > best->name.size()))
            best = &u;
    };
    consider(dbo);
    for (const auto& u : names.users) consider(u.second);
    if (best) {
        *owner = best->name;
        *name = stored.substr(best->name.size() + 1);
        return best->id;
    }
    *owner = names.first_user.empty() ? "DBA" : names.first_user;
    *name = stored;
    return 1;
}

// The name of a user by id, as the logins spell it ("" for none).
std::string user_name_of(const SchemaNames& names, int64_t id) {
    if (id == 0) return "SYS";
    if (id == 3) return kDbo;
    if (id == 1 && names.users.empty()) return "DBA";
    for (const auto& u : names.users)
        if (u.second.id == id) return u.second.name;
    return std::string();
}

}  // namespace

int64_t user_id_of(const SchemaNames& names, const std::string& user) {
    if (iequals(user, kDbo)) return 3;
    if (iequals(user, "SYS")) return 0;
    if (names.users.empty()) return iequals(user, "DBA") ? 1 : -1;
    auto u = names.users.find(lower(user));
    return u == names.users.end() ? -1 : u->second.id;
}

int64_t owner_of_stored(const SchemaNames& names, const std::string& stored, std::string* owner,
                        std::string* name) {
    if (catalogue_table(stored)) {
        *owner = "SYS";
        *name = stored;
        return 0;
    }
    const auto& recorded = names.objects->recorded;
    if (!recorded.empty()) {
        auto it = recorded.find(lower(stored));
        if (it != recorded.end()) {
            *owner = user_name_of(names, it->second.owner);
            *name = it->second.name;
            return it->second.owner;
        }
    }
    return owner_by_name(names, stored, owner, name);
}

Outcome check_new_user(Connection& conn, const std::string& user) {
    Outcome read = refresh_schema_names(conn);
    if (read.sqlcode) return read;
    const auto& recorded = conn.schema_names.objects->recorded;
    for (const auto& t : conn.schema_names.stored()) {
        const std::string& stored = t.second;
        if (recorded.count(t.first)) continue;
        if (stored.size() > user.size() + 1 && stored[user.size()] == '.' &&
            iequals(std::string_view(stored).substr(0, user.size()), user))
            return failure(SQLE_ERROR,
                           "User ID '" + user + "' cannot be told apart from the table '" + stored + "'");
    }
    return Outcome();
}

Outcome resolve_table(Connection& conn, const std::string& owner, const std::string& name, bool creating,
                      std::string* stored) {
    Outcome read = refresh_schema_names(conn);
    if (read.sqlcode) return read;
    const SchemaNames& names = conn.schema_names;
    if (!owner.empty()) {
        if (iequals(owner, "SYS")) {
            *stored = name;
            return creating ? check_new_table(*stored, name) : Outcome();
        }
        if (creating && !names.users.empty() && !names.users.count(lower(owner)) && !iequals(owner, kDbo)) {
            Outcome o;
            o.sqlcode = SQLE_UNKNOWN_USER;
            o.text = "User ID '" + owner + "' does not exist";
            return o;
        }
        *stored = owned_by(names, owner, name);
        if (creating) return check_new_table(*stored, name);
        // The engine name a table of this owner would have may be another owner's table (one
        // renamed to it): that is not this owner's table.
        if (names.stored().count(lower(*stored))) {
            std::string found_owner, found_name;
            const int64_t id = owner_of_stored(names, *stored, &found_owner, &found_name);
            if (id != user_id_of(names, owner) || !iequals(found_name, name))
                return failure(SQLE_TABLE_NOT_FOUND, "Table '" + name + "' not found");
        }
        return Outcome();
    }
    if (creating) {
        *stored = owned_by(names, conn.rights_user(), name);
        return check_new_table(*stored, name);
    }
    if (temporary_table(conn.db, name)) {
        *stored = name;
        return Outcome();
    }
    // A table of the user's own, or of a group's: one there under the engine name and owned by them
    // (the name may be another owner's renamed table).
    auto owns = [&](const std::string& user, std::string* n) {
        *n = owned_by(names, user, name);
        if (!names.stored().count(lower(*n))) return false;
        std::string found_owner, found_name;
        return owner_of_stored(names, *n, &found_owner, &found_name) == user_id_of(names, user) &&
               iequals(found_name, name);
    };
    if (owns(conn.rights_user(), stored)) return Outcome();
    for (const std::string& group : names.groups)
        if (owns(group, stored)) return Outcome();
    // The first user's, or none: the engine then says the table is not found.
    *stored = name;
    return Outcome();
}

Outcome resolve_procedure(Connection& conn, const std::string& owner, const std::string& name,
                          ProcedureRef* ref, bool* found) {
    *found = false;
    std::vector<std::string> owners;
    if (!owner.empty()) {
        owners.push_back(owner);
    } else {
        Outcome read = refresh_schema_names(conn);
        if (read.sqlcode) return read;
        if (!conn.schema_names.tables().count("SYSPROCDEFS")) return Outcome();
        owners.push_back(conn.rights_user());
        owners.insert(owners.end(), conn.schema_names.groups.begin(), conn.schema_names.groups.end());
        owners.push_back("dbo");
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn.db,
                                "SELECT proc_id, creator, proc_defn FROM SYS.SYSPROCDEFS WHERE creator = ?1 "
                                "COLLATE NOCASE AND proc_name = ?2 COLLATE NOCASE",
                                -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        Outcome o = engine_outcome(conn.db, rc);
        return o.sqlcode == SQLE_TABLE_NOT_FOUND ? Outcome() : o;  // a catalogue without procedures
    }
    sqlite3_bind_text(stmt, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    for (const std::string& who : owners) {
        sqlite3_reset(stmt);
        sqlite3_bind_text(stmt, 1, who.data(), static_cast<int>(who.size()), SQLITE_TRANSIENT);
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            ref->id = Value::from_column(stmt, 0).as_text();
            ref->creator = Value::from_column(stmt, 1).as_text();
            ref->definition = Value::from_column(stmt, 2).as_text();
            *found = true;
            break;
        }
        if (rc != SQLITE_DONE) break;
    }
    Outcome o = rc == SQLITE_ROW || rc == SQLITE_DONE ? Outcome() : engine_outcome(conn.db, rc);
    sqlite3_finalize(stmt);
    return o;
}

void split_stored_table(Connection& conn, const std::string& stored, std::string* owner, std::string* name) {
    // Names that cannot be read again are split with what was read last.
    refresh_schema_names(conn);
    owner_of_stored(conn.schema_names, stored, owner, name);
}

// ---- Definitions and the record of owners -------------------------------------------------------

namespace {

// Runs one statement of the server's own with text values bound as ?1, ?2, ...
Outcome run_texts(sqlite3* db, const char* sql, std::initializer_list<const std::string*> values) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    int i = 0;
    for (const std::string* v : values)
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_text(stmt, ++i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    Outcome out = rc == SQLITE_DONE || rc == SQLITE_ROW ? Outcome() : engine_outcome(db, rc);
    sqlite3_finalize(stmt);
    return out;
}

}  // namespace

Outcome table_definition(Connection& conn, const sql::Node& n, TableDefinition* out) {
    *out = TableDefinition();
    const sql::Node* name = nullptr;
    switch (n.kind) {
        case sql::Kind::CreateTable:
            // The connection's own tables (temporary, global temporary, "#" names) are no one else's.
            if (sql::CreateTableNode(n).temporary() || own_table_definition(&n)) return Outcome();
            name = sql::CreateTableNode(n).table();
            out->kind = TableDefinition::Made;
            break;
        case sql::Kind::CreateView:
            name = sql::CreateViewNode(n).view();
            out->kind = TableDefinition::Made;
            break;
        case sql::Kind::Drop:
            if (sql::DropNode(n).what() != sql::What::Table && sql::DropNode(n).what() != sql::What::View)
                return Outcome();
            name = sql::DropNode(n).name();
            out->kind = TableDefinition::Dropped;
            break;
        case sql::Kind::AlterTable:
            if (sql::AlterTableNode(n).how() != sql::Alter::RenameTable) return Outcome();
            name = sql::AlterTableNode(n).table();
            out->kind = TableDefinition::Renamed;
            break;
        default:
            return Outcome();
    }
    const std::string owner = sql::NameNode(*name).qualifier();
    const bool creating = out->kind == TableDefinition::Made;
    if (!creating && owner.empty() && temporary_table(conn.db, name->value)) {
        *out = TableDefinition();
        out->temporary = name->value;
        return Outcome();
    }
    Outcome o = resolve_table(conn, owner, name->value, creating, &out->stored);
    if (o.sqlcode) {
        *out = TableDefinition();
        // A table that is not there is the statement's to report (or, with IF EXISTS, not to).
        return o.sqlcode == SQLE_TABLE_NOT_FOUND ? Outcome() : o;
    }
    if (creating) {
        out->name = name->value;
        out->owner = user_id_of(conn.schema_names, owner.empty() ? conn.rights_user() : owner);
        // SYS's name for a table is no owner of it: such a table is read as its name says.
        if (out->owner <= 0) *out = TableDefinition();
    } else if (out->kind == TableDefinition::Renamed) {
        out->name = sql::AlterTableNode(n).subject()->value;
        out->renamed = sql::renamed_table(out->stored, name->value, out->name);
    }
    return Outcome();
}

bool defines_own_table(Connection& conn, const TableDefinition& def) {
    return !def.temporary.empty() && temporary_table(conn.db, def.temporary);
}

Outcome before_definition(Connection& conn, TableDefinition* def) {
    if (def->kind == TableDefinition::None) return Outcome();
    Outcome o = refresh_schema_names(conn);
    if (o.sqlcode) return o;
    def->existed = conn.schema_names.stored().count(lower(def->stored)) != 0;
    if (def->kind == TableDefinition::Renamed && def->existed) {
        std::string owner, name;
        def->owner = owner_of_stored(conn.schema_names, def->stored, &owner, &name);
    }
    return Outcome();
}

Outcome record_definition(Connection& conn, const TableDefinition& def) {
    if (def.kind == TableDefinition::None || def.existed != (def.kind != TableDefinition::Made))
        return Outcome();
    sqlite3* db = conn.db;
    const bool grants = has_table(db, "SYSTABLEPERM");
    Outcome o;
    if (def.kind == TableDefinition::Dropped) {
        if (has_table(db, kOwnersTable))
            o = run_texts(db, "DELETE FROM SYS.SYSTABLEOWNER WHERE stored = ?1", {&def.stored});
        // The grants go with the table: a later table of the name starts without them.
        if (o.sqlcode == 0 && grants)
            o = run_texts(db, "DELETE FROM SYS.SYSTABLEPERM WHERE table_name = ?1", {&def.stored});
        return o.sqlcode ? o : raise_rights_generation(conn);
    }
    const bool made = def.kind == TableDefinition::Made;
    const std::string& stored = made ? def.stored : def.renamed;
    const std::string owner = std::to_string(def.owner);
    // The record is made with the first definition that needs it.
    o = exec_plain(db, catalogue_definition(kOwnersTable));
    if (o.sqlcode == 0 && !made)
        o = run_texts(db, "DELETE FROM SYS.SYSTABLEOWNER WHERE stored = ?1", {&def.stored});
    if (o.sqlcode == 0)
        o = run_texts(
            db, "INSERT OR REPLACE INTO SYS.SYSTABLEOWNER (stored, creator, table_name) VALUES (?1, ?2, ?3)",
            {&stored, &owner, &def.name});
    if (o.sqlcode || !grants) return o;
    // Grants a file kept for a table of the name gone before (an older server left them) are not
    // the new table's.
    if (made) return run_texts(db, "DELETE FROM SYS.SYSTABLEPERM WHERE table_name = ?1", {&stored});
    // The grants follow the table to its new name, where none another server left may stand.
    o = run_texts(db, "DELETE FROM SYS.SYSTABLEPERM WHERE table_name = ?1", {&stored});
    if (o.sqlcode == 0)
        o = run_texts(db, "UPDATE SYS.SYSTABLEPERM SET table_name = ?2 WHERE table_name = ?1",
                      {&def.stored, &stored});
    return o.sqlcode ? o : raise_rights_generation(conn);
}

}  // namespace esqlrt
