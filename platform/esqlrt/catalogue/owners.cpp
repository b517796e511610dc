// Finding a table by its owner and name.
#include "platform/esqlrt/catalogue/owners.h"

#include <sqlite3.h>

#include <string>
#include <vector>

#include "platform/esqlrt/catalogue/catalogue.h"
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

}  // namespace

Outcome resolve_table(Connection& conn, const std::string& owner, const std::string& name, bool creating,
                      std::string* stored) {
    Outcome read = refresh_schema_names(conn);
    if (read.sqlcode) return read;
    const SchemaNames& names = conn.schema_names;
    if (!owner.empty()) {
        if (iequals(owner, "SYS")) {
            *stored = name;
            return Outcome();
        }
        if (creating && !names.users.empty() && !names.users.count(lower(owner)) && !iequals(owner, kDbo)) {
            Outcome o;
            o.sqlcode = SQLE_UNKNOWN_USER;
            o.text = "User ID '" + owner + "' does not exist";
            return o;
        }
        *stored = owned_by(names, owner, name);
        return Outcome();
    }
    if (creating) {
        *stored = owned_by(names, conn.rights_user(), name);
        return Outcome();
    }
    if (temporary_table(conn.db, name)) {
        *stored = name;
        return Outcome();
    }
    auto exists = [&names](const std::string& n) { return names.stored.count(lower(n)) != 0; };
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
        if (!conn.schema_names.tables.count("SYSPROCDEFS")) return Outcome();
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
    const SchemaNames& names = conn.schema_names;
    if (refresh_schema_names(conn).sqlcode == 0) {
        const SchemaNames::User* best = nullptr;
        for (const auto& u : names.users) {
            const std::string& n = u.second.name;
            if (u.second.id != 1 && stored.size() > n.size() && stored.compare(0, n.size(), n) == 0 &&
                stored[n.size()] == '.' && (!best || n.size() > best->name.size()))
                best = &u.second;
        }
        if (best) {
            *owner = best->name;
            *name = stored.substr(best->name.size() + 1);
            return;
        }
    }
    const size_t dbo = sizeof kDbo - 1;
    if (stored.size() > dbo + 1 && stored.compare(0, dbo, kDbo) == 0 && stored[dbo] == '.') {
        *owner = kDbo;
        *name = stored.substr(dbo + 1);
        return;
    }
    const bool catalogue =
        stored.size() > 3 && stored.compare(0, 3, "SYS") == 0 && stored[3] >= 'A' && stored[3] <= 'Z';
    *owner = catalogue ? "SYS" : names.first_user.empty() ? "DBA" : names.first_user;
    *name = stored;
}

}  // namespace esqlrt
