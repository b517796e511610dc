// The server's procedures for the replication agent: application registration, which keeps agents
// of modes that exclude each other apart, and the message store the HTTP link keeps in the
// database (docs/formats.md, "The stand-in's replication catalogue").
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "platform/esqlrt/procedures/registry.h"
#include "platform/esqlrt/replication/replication.h"
#include "platform/esqlrt/replication/replication_internal.h"
#include "platform/esqlrt/runtime/values.h"
#include "platform/esqlrt/sql/tree.h"

namespace esqlrt {
namespace {

using repl::failure;
using repl::number;
using repl::run;
using repl::text;

// ---- Registration ------------------------------------------------------------------------------

// Registrations live as long as the connection that made them, per database file. Registering
// takes the file's registration lock until ty_app_registration_unlock, so that registering and
// asking for the others' status is one step for each agent.
struct Registrations {
    struct Entry {
        std::string file;
        std::string name;
        int conn;
        std::string info;
    };
    std::mutex m;
    std::condition_variable freed;
    std::vector<Entry> held;
    std::map<std::string, int> lock;  // file: the connection holding its registration lock
};

Registrations& registrations() {
    static Registrations* r = new Registrations;
    return *r;
}

// How long a registration waits for another connection's lock (an agent that never unlocks is
// released when its connection ends).
constexpr std::chrono::seconds kLockWait(10);

const std::string& file_key(const Connection& conn) {
    return conn.file_id;
}

Outcome app_register(ServerCall& call) {
    if (call.in[1].kind == Value::Null) return failure(SQLE_ERROR, "An application registers under a name");
    const std::string name = call.in[1].as_text();
    const std::string file = file_key(call.conn);
    Registrations& r = registrations();
    std::unique_lock<std::mutex> guard(r.m);
    const int self = call.conn.id;
    if (!r.freed.wait_for(guard, kLockWait, [&] {
            auto it = r.lock.find(file);
            return it == r.lock.end() || it->second == self;
        }))
        return failure(SQLE_LOCKED, "Another connection is registering an application");
    bool there = false;
    for (const Registrations::Entry& e : r.held)
        there = there || (e.conn == self && e.file == file && e.name == name);
    if (!there)
        r.held.push_back({file, name, self, call.in[2].kind == Value::Null ? "" : call.in[2].as_text()});
    // A shared registration keeps the lock until its caller asked for the others' status and
    // unlocked. An exclusive one (the synchronization client's) asks nothing further and never
    // unlocks: it is made in this one step, else every other agent of the file would wait for its
    // connection to end.
    const bool exclusive = call.in[4].kind != Value::Null && call.in[4].as_text() == "Y";
    if (exclusive) {
        auto it = r.lock.find(file);
        if (it != r.lock.end() && it->second == self) r.lock.erase(it);
        r.freed.notify_all();
    } else {
        r.lock[file] = self;
    }
    call.out[0] = number(0);
    return Outcome();
}

// The other connections' registrations of a name; status bit 0 set when there is none.
Outcome app_get_status(ServerCall& call) {
    const std::string name = call.in[0].kind == Value::Null ? std::string() : call.in[0].as_text();
    const std::string file = file_key(call.conn);
    Registrations& r = registrations();
    std::lock_guard<std::mutex> guard(r.m);
    int64_t others = 0;
    for (const Registrations::Entry& e : r.held)
        others += e.file == file && e.name == name && e.conn != call.conn.id;
    call.out[1] = number(others);
    call.out[2] = number(others == 0 ? 1 : 0);
    return Outcome();
}

Outcome app_registration_unlock(ServerCall& call) {
    const std::string file = file_key(call.conn);
    Registrations& r = registrations();
    std::lock_guard<std::mutex> guard(r.m);
    auto it = r.lock.find(file);
    if (it != r.lock.end() && it->second == call.conn.id) {
        r.lock.erase(it);
        r.freed.notify_all();
    }
    return Outcome();
}

// ---- Message store -----------------------------------------------------------------------------

// A failure of the store's own: SQLCODE -297, its text kept for qn_getlasterr.
Outcome store_failure(Connection& conn, const std::string& why) {
    conn.store_error = why;
    Outcome o = failure(SQLE_USER_EXCEPTION, why);
    o.sqlstate = "QN000";
    return o;
}

std::string text_in(const ServerCall& call, size_t i) {
    return call.in[i].kind == Value::Null ? std::string() : call.in[i].as_text();
}

// The store is used under a login of the database: its user is the mailbox read from.
Outcome store_connect(ServerCall& call) {
    Connection& conn = call.conn;
    const std::string user = text_in(call, 0);
    std::string password = text_in(call, 1);
    const std::string keep = conn.user;
    Outcome login = check_login(conn, user, password);
    std::string spelled = conn.user;
    conn.user = keep;
    explicit_bzero(password.data(), password.size());
    if (login.sqlcode == SQLE_INVALID_LOGON)
        return store_failure(conn, "The message store refused the login");
    if (login.sqlcode) return login;
    conn.store_mailbox = spelled;
    return Outcome();
}

Outcome store_disconnect(ServerCall& call) {
    call.conn.store_mailbox.clear();
    return Outcome();
}

bool connected(ServerCall& call, Outcome* o) {
    if (!call.conn.store_mailbox.empty()) return true;
    *o = store_failure(call.conn, "The message store is not connected");
    return false;
}

Outcome store_list(ServerCall& call) {
    Outcome o;
    if (!connected(call, &o)) return o;
    ResultSet set;
    set.names = {"name", "length", "sender", "stored"};
    set.types = {"VARCHAR(256)", "INTEGER", "VARCHAR(100)", "VARCHAR(100)"};
    o = run(call.conn.db,
            "SELECT name, length(data), sender, stored FROM SYS.SYSMESSAGESTORE WHERE mailbox = ?1 ORDER BY "
            "rowid",
            {text(call.conn.store_mailbox)}, [&](sqlite3_stmt* s) {
                set.rows.push_back({Value::from_column(s, 0), Value::from_column(s, 1),
                                    Value::from_column(s, 2), Value::from_column(s, 3)});
            });
    if (o.sqlcode) return o;
    call.add_result(std::move(set));
    return Outcome();
}

Outcome store_read(ServerCall& call) {
    Outcome o;
    if (!connected(call, &o)) return o;
    const std::string name = text_in(call, 0);
    bool found = false;
    o = run(call.conn.db, "SELECT data FROM SYS.SYSMESSAGESTORE WHERE mailbox = ?1 AND name = ?2",
            {text(call.conn.store_mailbox), text(name)}, [&](sqlite3_stmt* s) {
                found = true;
                Value v;
                v.kind = Value::Blob;
                v.bytes.assign(static_cast<const char*>(sqlite3_column_blob(s, 0)),
                               size_t(sqlite3_column_bytes(s, 0)));
                call.out[1] = std::move(v);
            });
    if (o.sqlcode) return o;
    return found ? Outcome() : store_failure(call.conn, "No message '" + name + "' in the store");
}

// A message for the recipient's mailbox, under its name; a message of that name waiting there
// already is replaced.
Outcome store_write(ServerCall& call) {
    Outcome o;
    if (!connected(call, &o)) return o;
    const std::string name = text_in(call, 0), to = text_in(call, 1);
    if (name.empty() || to.empty()) return store_failure(call.conn, "A message needs a name and a recipient");
    Value data = call.in[2];
    if (data.kind != Value::Blob) {
        data.bytes = data.kind == Value::Null ? std::string() : data.as_text();
        data.kind = Value::Blob;
    }
    return run(
        call.conn.db,
        "INSERT OR REPLACE INTO SYS.SYSMESSAGESTORE (mailbox, name, sender, data, stored) VALUES (?1, ?2, ?3,"
        " ?4, datetime('now'))",
        {text(to), text(name), text(call.conn.store_mailbox), data});
}

Outcome store_delete(ServerCall& call) {
    Outcome o;
    if (!connected(call, &o)) return o;
    const std::string name = text_in(call, 0);
    int changes = 0;
    o = run(call.conn.db, "DELETE FROM SYS.SYSMESSAGESTORE WHERE mailbox = ?1 AND name = ?2",
            {text(call.conn.store_mailbox), text(name)}, nullptr, &changes);
    if (o.sqlcode) return o;
    return changes ? Outcome() : store_failure(call.conn, "No message '" + name + "' in the store");
}

Outcome store_last_error(ServerCall& call) {
    call.out[0] = text("QN000");
    Value v;
    v.kind = Value::Blob;
    v.bytes = call.conn.store_error;
    call.out[1] = std::move(v);
    return Outcome();
}

}  // namespace

bool registered_application(const Connection& conn, std::string* name, std::string* info) {
    Registrations& r = registrations();
    std::lock_guard<std::mutex> guard(r.m);
    for (const Registrations::Entry& e : r.held)
        if (e.conn == conn.id) {
            *name = e.name;
            *info = e.info;
            return true;
        }
    return false;
}

void replication_forget(const Connection& conn) {
    repl::forget_kept(conn);
    synchronization_forget(conn);
    Registrations& r = registrations();
    std::lock_guard<std::mutex> guard(r.m);
    for (size_t i = r.held.size(); i-- > 0;)
        if (r.held[i].conn == conn.id) r.held.erase(r.held.begin() + long(i));
    bool freed = false;
    for (auto it = r.lock.begin(); it != r.lock.end();)
        if (it->second == conn.id) {
            it = r.lock.erase(it);
            freed = true;
        } else {
            ++it;
        }
    if (freed) r.freed.notify_all();
}

const std::vector<ServerProcedure>& replication_procedures() {
    using sql::ParamMode::In;
    using sql::ParamMode::InOut;
    using sql::ParamMode::Out;
    static const std::vector<ServerProcedure> procedures = {
        {"ty_app_register",
         {{InOut, "result INTEGER"},
          {In, "app_name VARCHAR(128)"},
          {In, "app_info VARCHAR(256)"},
          {In, "app_version INTEGER"},
          {In, "exclusive CHAR(1)"},
          {In, "shared CHAR(1)"},
          {In, "kind VARCHAR(20)"}},
         "",
         app_register,
         false,
         CallRight::Replication},
        {"ty_app_get_status",
         {{In, "app_name VARCHAR(128)"}, {Out, "registered INTEGER"}, {Out, "status INTEGER"}},
         "",
         app_get_status,
         false},
        {"ty_app_registration_unlock", {}, "", app_registration_unlock, false},
        {"qn_connect",
         {{In, "user_name VARCHAR(128)"},
          {In, "password VARCHAR(128)"},
          {In, "link_version INTEGER"},
          {In, "info1 VARCHAR(255)"},
          {In, "info2 VARCHAR(255)"},
          {In, "info3 VARCHAR(255)"}},
         "",
         store_connect,
         false},
        {"qn_disconnect", {}, "", store_disconnect, false},
        {"qn_readmsglist",
         {},
         "RESULT (name VARCHAR(256), length INTEGER, sender VARCHAR(100), stored VARCHAR(100))",
         store_list,
         false},
        {"qn_readmsg", {{In, "name VARCHAR(256)"}, {Out, "data LONG BINARY"}}, "", store_read, false},
        {"qn_writemsg",
         {{In, "name VARCHAR(256)"}, {In, "recipient VARCHAR(128)"}, {In, "data LONG BINARY"}},
         "",
         store_write,
         false},
        {"qn_deletemsg", {{In, "name VARCHAR(256)"}}, "", store_delete, false},
        {"qn_getlasterr",
         {{Out, "sqlstate VARCHAR(100)"}, {Out, "message LONG BINARY"}},
         "",
         store_last_error,
         false},
    };
    return procedures;
}

}  // namespace esqlrt
