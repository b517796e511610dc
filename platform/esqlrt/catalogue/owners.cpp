// Finding a table by its owner and name.
#include "platform/esqlrt/catalogue/owners.h"

#include <sqlite3.h>

#include <string>
#include <vector>

#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/catalogue/catalogue_tables.h"
#include "platform/esqlrt/runtime/ascii.h"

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

// A table made under stored for the user (by id) must be found as that user's again: not one of
// the catalogue's, nor a name another owner's prefix would claim.
Outcome check_new_table(const SchemaNames& names, const std::string& stored, int64_t user,
                        const std::string& name) {
    if (catalogue_table(stored))
        return failure(SQLE_PERMISSION_DENIED,
                       "Permission denied: the name '" + name + "' is one of the catalogue's tables");
    std::string owner, table;
    if (owner_of_stored(names, stored, &owner, &table) != user)
        return failure(SQLE_ERROR,
                       "The table name '" + name + "' cannot be told apart from a table of '" + owner + "'");
    return Outcome();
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
    // The longest owner whose name and a dot begin the engine name: making a table or a user checks
    // that no shorter one could claim it too (check_new_table, check_new_user).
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

Outcome check_new_user(Connection& conn, const std::string& user) {
    Outcome read = refresh_schema_names(conn);
    if (read.sqlcode) return read;
    for (const auto& t : conn.schema_names.stored()) {
        const std::string& stored = t.second;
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
            return creating ? check_new_table(names, *stored, 0, name) : Outcome();
        }
        if (creating && !names.users.empty() && !names.users.count(lower(owner)) && !iequals(owner, kDbo)) {
            Outcome o;
            o.sqlcode = SQLE_UNKNOWN_USER;
            o.text = "User ID '" + owner + "' does not exist";
            return o;
        }
        *stored = owned_by(names, owner, name);
        return creating ? check_new_table(names, *stored, user_id_of(names, owner), name) : Outcome();
    }
    if (creating) {
        *stored = owned_by(names, conn.rights_user(), name);
        return check_new_table(names, *stored, user_id_of(names, conn.rights_user()), name);
    }
    if (temporary_table(conn.db, name)) {
        *stored = name;
        return Outcome();
    }
    auto exists = [&names](const std::string& n) { return names.stored().count(lower(n)) != 0; };
    *stored = owned_by(names, conn.rights_user(), name);
    if (exists(*stored)) return Outcome();
    for (const std::string& group : names.groups) {
        *stored = owned_by(names, group, name);
        if (exists(*stored)) return Outcome();
    }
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

}  // namespace esqlrt
