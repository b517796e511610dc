// Synchronization in the catalogue: synchronization users and subscriptions (rows of SYSSYNC),
// profiles and certificates; the connection's START and STOP SYNCHRONIZATION DELETE, which its
// transactions carry into the log; a change of the synchronized schema under way; the feature
// locks; STRING(). Who may run each statement is authorize's to say (catalogue.h).
#include <sqlite3.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/log/log_writer.h"
#include "platform/esqlrt/replication/replication.h"
#include "platform/esqlrt/replication/replication_internal.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/sql/parts.h"

namespace esqlrt {
namespace {

using repl::failure;
using repl::number;
using repl::run;
using repl::text;

// ---- Feature locks and schema changes -----------------------------------------------------------

// By database file (its identity, whatever path reached it): the holder of each feature lock (by
// lower-cased name), and the connections that have a change of the synchronized schema under way.
struct Features {
    std::mutex m;
    std::condition_variable freed;
    std::map<std::pair<std::string, std::string>, const Connection*> locks;
    std::map<std::string, std::set<const Connection*>> schema_changes;
};

Features& features() {
    static Features* f = new Features;  // connections may outlive static destruction
    return *f;
}

Outcome lock_feature(Connection& conn, const std::string& name, bool on) {
    Features& f = features();
    const auto key = std::make_pair(conn.file_id, lower(name));
    std::unique_lock<std::mutex> guard(f.m);
    if (!on) {
        auto it = f.locks.find(key);
        if (it != f.locks.end() && it->second == &conn) {
            f.locks.erase(it);
            f.freed.notify_all();
        }
        return Outcome();
    }
    bool blocking = true;
    long timeout_ms = 0;
    guard.unlock();
    blocking_options(conn, &blocking, &timeout_ms);
    guard.lock();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto it = f.locks.find(key);
        if (it == f.locks.end() || it->second == &conn) break;
        const Outcome held =
            failure(SQLE_LOCKED, "The feature '" + name + "' is locked by another connection");
        if (!blocking) return held;
        if (conn.cancel.load()) return failure(SQLE_INTERRUPTED, "Statement interrupted by user");
        const auto now = std::chrono::steady_clock::now();
        if (timeout_ms > 0 && now >= deadline) return held;
        // A bounded wait, so that a cancel is seen without a time-out too.
        auto until = now + std::chrono::milliseconds(50);
        if (timeout_ms > 0 && deadline < until) until = deadline;
        f.freed.wait_until(guard, until);
    }
    f.locks[key] = &conn;
    return Outcome();
}

Outcome schema_change(Connection& conn, bool start) {
    Features& f = features();
    std::lock_guard<std::mutex> guard(f.m);
    std::set<const Connection*>& changing = f.schema_changes[conn.file_id];
    if (start)
        changing.insert(&conn);
    else
        changing.erase(&conn);
    return Outcome();
}

// ---- Users, subscriptions, profiles, certificates -----------------------------------------------

// Values that may carry a password (an address, the options, a profile's text): wiped when they go.
// They are bound from here as they are, so that no copy is made on the way to the engine.
struct SecretValues {
    std::vector<Value> values;
    SecretValues() = default;
    SecretValues(const SecretValues&) = delete;
    SecretValues& operator=(const SecretValues&) = delete;
    ~SecretValues() {
        for (Value& v : values) explicit_bzero(v.bytes.data(), v.bytes.size());
    }
};

// The clauses of a user or a subscription: TYPE, ADDRESS, and the options as "name=value;...";
// the option ScriptVersion (sv) is the subscription's script version too.
struct Clauses {
    Value type, address, options, script_version;
};

void read_clauses(const sql::Node* list, Clauses* c) {
    // The options' text is made in one buffer: one that grew would leave pieces of a password in
    // the buffers it left.
    size_t length = 0;
    for (size_t i = 0; list && i + 1 < list->kids.size(); i += 2)
        length += list->kids[i]->value.size() + list->kids[i + 1]->value.size() + 1;
    std::string& options = c->options.bytes;
    options.reserve(length);
    for (size_t i = 0; list && i + 1 < list->kids.size(); i += 2) {
        const std::string& word = list->kids[i]->value;
        const std::string& value = list->kids[i + 1]->value;
        if (word == "TYPE") {
            c->type = text(value);
        } else if (word == "ADDRESS") {
            c->address = text(value);
        } else {
            if (!options.empty()) options += ';';
            options.append(word, 1, std::string::npos);
            options += '=';
            options += value;
        }
        if (iequals(word, ".sv") || iequals(word, ".ScriptVersion")) c->script_version = text(value);
    }
    if (!options.empty()) c->options.kind = Value::Text;
}

template <class F>
Outcome definition(Connection& conn, F change) {
    return server_work(conn, Work::Definition, change);
}

// The synchronization user's row: publication_id NULL, its name the site name.
Outcome find_sync_user(Connection& conn, const std::string& name, bool* there) {
    *there = false;
    return run(conn.db,
               "SELECT 1 FROM SYS.SYSSYNC WHERE publication_id IS NULL AND site_name = ?1 COLLATE NOCASE",
               {text(name)}, [&](sqlite3_stmt*) { *there = true; });
}

Outcome create_user(Connection& conn, const sql::SynchronizationNode& s) {
    const std::string& name = s.name()->value;
    SecretValues v;
    v.values.resize(4);
    v.values[0] = text(name);
    Clauses c;
    read_clauses(s.clauses(), &c);
    v.values[1] = std::move(c.type);
    v.values[2] = std::move(c.address);
    v.values[3] = std::move(c.options);
    return definition(conn, [&]() -> Outcome {
        bool there = false;
        Outcome o = find_sync_user(conn, name, &there);
        if (o.sqlcode) return o;
        if (there) return failure(SQLE_ERROR, "Synchronization user '" + name + "' already exists");
        return run(conn.db,
                   "INSERT INTO SYS.SYSSYNC (type, site_name, server_conn_type, server_connect, \"option\")"
                   " VALUES ('D', ?1, ?2, ?3, ?4)",
                   v.values);
    });
}

Outcome drop_user(Connection& conn, const sql::SynchronizationNode& s) {
    const std::string& name = s.name()->value;
    return definition(conn, [&]() -> Outcome {
        bool there = false;
        Outcome o = find_sync_user(conn, name, &there);
        if (o.sqlcode) return o;
        if (!there) return failure(SQLE_ERROR, "Synchronization user '" + name + "' not found");
        // Its subscriptions go with it.
        return run(conn.db, "DELETE FROM SYS.SYSSYNC WHERE site_name = ?1 COLLATE NOCASE", {text(name)});
    });
}

Outcome create_subscription(Connection& conn, const sql::SynchronizationNode& s) {
    const Value name = s.name() ? text(s.name()->value) : Value();
    const Value user = s.user() ? text(s.user()->value) : Value();
    // ?1 the publication and ?7 the position, set below.
    SecretValues v;
    v.values.resize(8);
    v.values[1] = user;
    v.values[2] = name;
    Clauses c;
    read_clauses(s.clauses(), &c);
    v.values[3] = std::move(c.type);
    v.values[4] = std::move(c.address);
    v.values[5] = std::move(c.options);
    v.values[7] = std::move(c.script_version);
    return definition(conn, [&]() -> Outcome {
        int64_t publication = 0;
        Outcome o = repl::find_publication(conn, *s.publication(), &publication);
        if (o.sqlcode) return o;
        if (s.user()) {
            bool there = false;
            if ((o = find_sync_user(conn, s.user()->value, &there)).sqlcode) return o;
            if (!there)
                return failure(SQLE_ERROR, "Synchronization user '" + s.user()->value + "' not found");
        }
        bool taken = false;
        o = run(conn.db,
                "SELECT 1 FROM SYS.SYSSYNC WHERE (publication_id = ?1 AND site_name IS ?2 COLLATE NOCASE)"
                " OR (?3 IS NOT NULL AND subscription_name = ?3 COLLATE NOCASE)",
                {number(publication), user, name}, [&](sqlite3_stmt*) { taken = true; });
        if (o.sqlcode) return o;
        if (taken) return failure(SQLE_ERROR, "The synchronization subscription exists already");
        // A subscription uploads what the log holds from where it stands now (0 without a log).
        const Value at = current_redo_pos(conn);
        v.values[0] = number(publication);
        v.values[6] = at.kind == Value::Integer ? at : number(0);
        return run(
            conn.db,
            "INSERT INTO SYS.SYSSYNC (type, publication_id, site_name, subscription_name,"
            " server_conn_type, server_connect, \"option\", progress, created, log_sent, script_version)"
            " VALUES ('D', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?7, ?8)",
            v.values);
    });
}

Outcome drop_subscription(Connection& conn, const sql::SynchronizationNode& s) {
    return definition(conn, [&]() -> Outcome {
        int changes = 0;
        Outcome o;
        if (s.name()) {
            o = run(conn.db, "DELETE FROM SYS.SYSSYNC WHERE subscription_name = ?1 COLLATE NOCASE",
                    {text(s.name()->value)}, nullptr, &changes);
        } else {
            int64_t publication = 0;
            if ((o = repl::find_publication(conn, *s.publication(), &publication)).sqlcode) return o;
            o = run(conn.db,
                    "DELETE FROM SYS.SYSSYNC WHERE publication_id = ?1 AND site_name IS ?2 COLLATE NOCASE",
                    {number(publication), s.user() ? text(s.user()->value) : Value()}, nullptr, &changes);
        }
        if (o.sqlcode == 0 && changes == 0)
            return failure(SQLE_ERROR, "No such synchronization subscription");
        return o;
    });
}

// A profile's text, or a certificate's bytes, by name; DROP of one that is not there fails.
Outcome named_value(Connection& conn, const sql::SynchronizationNode& s, bool certificate, bool drop) {
    const char* what = certificate ? "Certificate '" : "Synchronization profile '";
    const std::string& name = s.name()->value;
    return definition(conn, [&]() -> Outcome {
        int changes = 0;
        Outcome o;
        if (drop) {
            o = run(conn.db,
                    certificate ? "DELETE FROM SYS.SYSCERTIFICATE WHERE cert_name = ?1"
                                : "DELETE FROM SYS.SYSSYNCPROFILE WHERE profile_name = ?1",
                    {text(name)}, nullptr, &changes);
            if (o.sqlcode == 0 && changes == 0) return failure(SQLE_ERROR, what + name + "' not found");
            return o;
        }
        SecretValues v;
        v.values.resize(2);
        v.values[0] = text(name);
        v.values[1] = text(s.text()->value);
        if (certificate) v.values[1].kind = Value::Blob;
        o = run(conn.db,
                certificate
                    ? "INSERT OR IGNORE INTO SYS.SYSCERTIFICATE (cert_name, contents) VALUES (?1, ?2)"
                    : "INSERT OR IGNORE INTO SYS.SYSSYNCPROFILE (profile_name, profile_defn) VALUES (?1, ?2)",
                v.values, nullptr, &changes);
        if (o.sqlcode == 0 && changes == 0) return failure(SQLE_ERROR, what + name + "' already exists");
        return o;
    });
}

// ---- STRING() -----------------------------------------------------------------------------------

// STRING(a, ...): the arguments' texts joined; a null adds nothing.
void string_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    std::string joined;
    for (int i = 0; i < argc; ++i) {
        const unsigned char* t = sqlite3_value_text(argv[i]);
        if (t) joined.append(reinterpret_cast<const char*>(t), size_t(sqlite3_value_bytes(argv[i])));
    }
    sqlite3_result_text64(ctx, joined.data(), joined.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

namespace repl {

Outcome sync_statement(Connection& conn, const sql::Node& n) {
    const sql::SynchronizationNode s(n);
    switch (s.op()) {
        case sql::SyncOp::CreateUser:
            return create_user(conn, s);
        case sql::SyncOp::DropUser:
            return drop_user(conn, s);
        case sql::SyncOp::CreateSubscription:
            return create_subscription(conn, s);
        case sql::SyncOp::DropSubscription:
            return drop_subscription(conn, s);
        case sql::SyncOp::CreateProfile:
        case sql::SyncOp::DropProfile:
            return named_value(conn, s, false, s.op() == sql::SyncOp::DropProfile);
        case sql::SyncOp::CreateCertificate:
        case sql::SyncOp::DropCertificate:
            return named_value(conn, s, true, s.op() == sql::SyncOp::DropCertificate);
        case sql::SyncOp::StartDelete:
        case sql::SyncOp::StopDelete: {
            // The connection's transaction carries it, before the deletes it concerns.
            Outcome o = server_work(conn, Work::Transaction);
            if (o.sqlcode == 0) log_synchronize_deletes(conn, s.op() == sql::SyncOp::StartDelete);
            return o;
        }
        case sql::SyncOp::StartSchemaChange:
        case sql::SyncOp::StopSchemaChange:
            return schema_change(conn, s.op() == sql::SyncOp::StartSchemaChange);
        case sql::SyncOp::LockFeatureOn:
        case sql::SyncOp::LockFeatureOff:
            return lock_feature(conn, s.text()->value, s.op() == sql::SyncOp::LockFeatureOn);
        default:
            return failure(SQLE_SYNTAX_ERROR, "not a synchronization statement");
    }
}

int register_sync_functions(sqlite3* db) {
    return sqlite3_create_function(db, "string", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                   string_function, nullptr, nullptr);
}

}  // namespace repl

bool synchronization_schema_changing(const Connection& conn) {
    Features& f = features();
    std::lock_guard<std::mutex> guard(f.m);
    auto it = f.schema_changes.find(conn.file_id);
    return it != f.schema_changes.end() && !it->second.empty();
}

void synchronization_forget(const Connection& conn) {
    Features& f = features();
    std::lock_guard<std::mutex> guard(f.m);
    bool freed = false;
    for (auto it = f.locks.begin(); it != f.locks.end();)
        if (it->second == &conn) {
            it = f.locks.erase(it);
            freed = true;
        } else {
            ++it;
        }
    for (auto& s : f.schema_changes) s.second.erase(&conn);
    if (freed) f.freed.notify_all();
}

}  // namespace esqlrt
