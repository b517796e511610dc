// The runtime's calls on connections and databases: connecting, disconnecting, starting and
// stopping, properties, character sets, backup operations.
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "esqlrt.h"
#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/catalogue/file_identity.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/exec/text_rules.h"
#include "platform/esqlrt/log/log_writer.h"
#include "platform/esqlrt/replication/replication.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/runtime/call.h"
#include "platform/esqlrt/runtime/kept_statements.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/store/dbstore.h"
#include "utils/wipe.h"

namespace esqlrt {
namespace {

void end_connection(Area* area, Connection* conn) {
    std::lock_guard<std::mutex> guard(g_registry_lock);
    for (auto it = area->connections.begin(); it != area->connections.end(); ++it) {
        if (it->get() == conn) {
            area->connections.erase(it);
            return;
        }
    }
}

Connection* connection_named(Area* area, const std::string& name) {
    for (auto& c : area->connections)
        if (iequals(c->name, name)) return c.get();
    return nullptr;
}

void disconnect_named(Call& call, const std::string& name, bool named) {
    Area* area = call.area();
    if (named && iequals(name, "ALL")) {
        while (!area->connections.empty()) end_connection(area, area->connections.back().get());
        return;
    }
    Connection* conn = named && !name.empty() ? connection_named(area, name) : area->current();
    if (!conn) {
        call.fail(SQLE_NOT_CONNECTED);
        return;
    }
    end_connection(area, conn);
}

}  // namespace

Outcome settle_charsets(Connection& conn) {
    auto stored = [&conn](const char* property) -> const Charset* {
        const Value label = database_property(conn, property);
        if (label.kind == Value::Null) return nullptr;
        const Charset* cs = find_charset(label.as_text());
        return cs && cs->for_databases() ? cs : nullptr;
    };
    // What the client named (none: the database's own), else what it takes when it names nothing.
    Outcome o;
    auto named = [&o](const std::string& label, const Charset* own, const Charset* given,
                      const Charset** out) {
        *out = label.empty() ? given : names_no_charset(label) ? own : find_charset(label);
        if (label.empty() || names_no_charset(label) || *out) return true;
        o.sqlcode = SQLE_NOT_SUPPORTED;
        o.text = "The character set '" + label + "' is not supported";
        return false;
    };
    HostTexts t;
    const Charset* db = stored("Charset");
    // National values are UTF-8 in every database the server makes.
    t.nchar_db = stored("NcharCharset");
    if (!t.nchar_db) t.nchar_db = &utf8_charset();
    if (!named(conn.charset, db, &machine_charset(), &t.client) ||
        !named(conn.nchar_charset, t.nchar_db, t.nchar_db, &t.nchar_client))
        return o;
    // A database of a set the server does not know keeps its texts as they come: a client's set is
    // its own, and the engine reads them as UTF-8.
    if (!t.client) t.client = &utf8_charset();
    t.db = db ? db : t.client;
    conn.db_set = db ? db : &utf8_charset();
    conn.texts = t;
    // A national column's value read into a character variable crosses the sets too.
    conn.converts = t.client != t.db || t.nchar_client != t.nchar_db || t.client != t.nchar_db;
    // Texts already on their way out were chosen for the sets before.
    for (auto& st : conn.statements) st.second->stores.clear();
    return o;
}

Outcome make_current_connection(Connection& self, const std::string& name) {
    Area* area = self.area;
    std::lock_guard<std::mutex> guard(g_registry_lock);
    for (size_t i = 0; area && i < area->connections.size(); ++i) {
        if (!iequals(area->connections[i]->name, name)) continue;
        std::unique_ptr<Connection> c = std::move(area->connections[i]);
        area->connections.erase(area->connections.begin() + static_cast<long>(i));
        area->connections.push_back(std::move(c));
        return Outcome();
    }
    Outcome o;
    o.sqlcode = SQLE_NOT_CONNECTED;
    o.text = "Connection '" + name + "' not found";
    return o;
}

Connection::~Connection() {
    backup_forget(*this);
    replication_forget(*this);
    release_store_files(&held);
    statements.clear();
    forget_kept_statements(*this);
    sqlite3_finalize(schema_names.version);
    schema_names.version = nullptr;
    sqlite3_finalize(schema_names.data_version);
    schema_names.data_version = nullptr;
    sqlite3_finalize(schema_names.held);
    schema_names.held = nullptr;
    if (db) {
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        log_detach(*this);
        flush_pending_audit(*this);
        drop_table_locks(this);
        close_store(db);
    }
    explicit_bzero(user.data(), user.size());
}

// A connection that is not there: -108, which the synchronization client counts as dropped.
constexpr int32_t kNoSuchConnection = -108;

void roll_back_interrupted(Connection& conn) {
    if (conn.rollback_due.exchange(false)) end_transaction(conn, false);
}

Outcome drop_connection(Connection& self, int id) {
    Outcome out;
    if (id == self.id) {
        out.sqlcode = SQLE_ERROR;
        out.text = "A connection cannot drop itself";
        return out;
    }
    std::lock_guard<std::mutex> guard(g_registry_lock);
    for (auto& entry : g_areas) {
        for (auto& conn : entry.second->connections) {
            if (conn->id != id) continue;
            conn->dropped.store(true);
            conn->cancel.store(true);
            log_wake_followers();
            drop_table_locks(conn.get());
            synchronization_forget(*conn);
            return out;
        }
    }
    out.sqlcode = kNoSuchConnection;
    out.text = "No connection numbered " + std::to_string(id);
    return out;
}

Outcome open_database(const std::string& path, const std::string& key, sqlite3** db, bool read_only) {
    *db = nullptr;
    Outcome out;
    // A name too long to open is said as that, not as a file that is not there.
    const std::string too_long = path_refusal(path);
    if (!too_long.empty()) {
        out.sqlcode = SQLE_DEVICE_ERROR;
        out.text = "cannot read the database file " + path + ": " + too_long;
        return out;
    }
    // Only a file that is not there is not found: a folder on the way that cannot be searched
    // is a file that cannot be read.
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        out.sqlcode = SQLE_DATABASE_NOT_FOUND;
        out.text = "database file not found: " + path;
        return out;
    }
    // A directory, a pipe or a device is no database (and a pipe would hold the open).
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        out.sqlcode = SQLE_DATABASE_NOT_FOUND;
        out.text =
            (S_ISDIR(st.st_mode) ? "a directory, not a database file: " : "not a database file: ") + path;
        return out;
    }
    // A file that is there but cannot be read is not said to be missing.
    if (access(path.c_str(), R_OK) != 0) {
        out.sqlcode = SQLE_DEVICE_ERROR;
        out.text = "cannot read the database file " + path + ": " + strerror(errno);
        return out;
    }
    // Files in our format open through the storage VFS; plain SQLite files as they are.
    int open_error = 0;
    bool store = is_store_file(path, &open_error);
    auto short_of_descriptors = [&](int error) {
        const char* why = descriptor_shortage(error);
        if (why) {
            out.sqlcode = SQLE_DEVICE_ERROR;
            out.text = "cannot open the database file " + path + ": " + why;
        }
        return why != nullptr;
    };
    if (short_of_descriptors(open_error)) return out;
    int rc = SQLITE_OK;
    if (store) {
        out = open_store(path, key, db, read_only);
        if (out.sqlcode) return out;
    } else {
        errno = 0;
        rc = open_plain(path, db, read_only);
        if (rc != SQLITE_OK && !*db && short_of_descriptors(errno)) return out;
    }
    if (rc == SQLITE_NOTADB) {
        out.sqlcode = SQLE_DATABASE_NOT_FOUND;
        out.text = "not a database file: " + path;
        return out;
    }
    if (rc != SQLITE_OK) {
        out = engine_outcome(*db, rc);
        if (out.sqlcode == SQLE_ERROR || out.sqlcode == SQLE_DATABASE_CORRUPT)
            out.sqlcode = SQLE_DATABASE_NOT_FOUND;
        close_store(*db);
        *db = nullptr;
        return out;
    }
    sqlite3_extended_result_codes(*db, 1);
    // Another connection may be committing: wait for its lock rather than refuse the connection.
    sqlite3_busy_timeout(*db, kStoreLockWaitMs);
    // The file must be a database, not just any file: an empty file or one with no tables (a
    // header alone) is no database either, rather than a login that fails.
    int tables = 0;
    rc = sqlite3_exec(
        *db, "SELECT count(*) FROM sqlite_schema",
        [](void* n, int, char** v, char**) {
            *static_cast<int*>(n) = v[0] ? atoi(v[0]) : 0;
            return 0;
        },
        &tables, nullptr);
    if (rc == SQLITE_OK && tables == 0) {
        out.sqlcode = SQLE_DATABASE_NOT_FOUND;
        out.text = "not a database file: " + path;
        close_store(*db);
        *db = nullptr;
    } else if (rc != SQLITE_OK) {
        out = engine_outcome(*db, rc);
        if (out.sqlcode != SQLE_LOCKED && !(store && out.sqlcode == SQLE_DATABASE_CORRUPT) &&
            !engine_shortage(*db, rc)) {
            out.sqlcode = SQLE_DATABASE_NOT_FOUND;
            out.text = "not a database file: " + path;
        }
        close_store(*db);
        *db = nullptr;
    }
    return out;
}

// A database that a writer which died left inside a transaction is read only once that transaction
// is undone, as the first open that may write would undo it: by a connection of its own, whose
// engine plays the journal back and whose log drops that transaction's part (a log that may not be
// started anew leaves the database undone all the same). What it says goes to notices. The same
// connection starts a log that went missing for a read-only one, as the first open that may write would.
Outcome recover_for_reading(Area* area, const std::string& file, const std::string& key,
                            std::vector<std::pair<unsigned char, std::string>>* notices) {
    Connection w;
    w.area = area;
    w.file = file;
    Outcome o = open_database(file, key, &w.db, false);
    if (o.sqlcode) return o;
    o = prepare_server(w);
    uint32_t page_size = 0;
    std::string log, mirror;
    if (o.sqlcode == 0 && database_log(w, &page_size, &log, &mirror)) log_attach(w, log, mirror, false);
    notices->insert(notices->end(), w.notices.begin(), w.notices.end());
    return o;
}

}  // namespace esqlrt

using namespace esqlrt;

// ---- Connections -------------------------------------------------------------------------------

ESQLRT_API unsigned short db_string_connect(_sqlca* ca, const char* text) {
    return guarded(ca, static_cast<unsigned short>(0), [&]() -> unsigned short {
        Call call(ca, "db_string_connect", hide_connect_secrets(text), false);
        if (!call.ok()) return 0;
        ConnectParms parms;
        std::string error;
        if (!parse_connect_parms(text, &parms, &error)) {
            call.fail(SQLE_CONNECT_STRING, error);
            return 0;
        }
        const bool utility = (!parms.has_file || parms.file.empty()) && iequals(parms.database, "utility_db");
        bool read_only = has_switch(parms.switches, "-r");
        if ((!parms.has_file || parms.file.empty()) && !utility) {
            // A START line serves the database it names.
            Outcome started;
            bool line_read_only = false;
            if (parms.start.empty())
                started.sqlcode = SQLE_NO_DATABASE_FILE;
            else
                start_line_database(parms, &parms.file, &parms.key, &line_read_only, &started);
            if (started.sqlcode) {
                call.set(started);
                return 0;
            }
            read_only = read_only || line_read_only;
        }
        auto conn = std::make_unique<Connection>();
        conn->area = call.area();
        conn->file = parms.file;
        conn->user = parms.user;
        conn->name = parms.connection;
        conn->charset = parms.charset;
        conn->server = parms.server;
        conn->database = parms.database;
        conn->id = ++g_connection_ids;
        Outcome o;
        if (!utility && read_only && store_journal_left(parms.file))
            o = recover_for_reading(call.area(), parms.file, parms.key, &conn->notices);
        if (o.sqlcode == 0)
            o = utility ? open_utility_database(parms, &conn->db)
                        : open_database(parms.file, parms.key, &conn->db, read_only);
        if (o.sqlcode) {
            call.set(o);
            return 0;
        }
        conn->file_id = file_identity(conn->file);
        o = prepare_server(*conn);
        // The login's names are the database's texts.
        std::string user = parms.user, password = parms.password;
        if (o.sqlcode == 0) {
            text_to_database(conn->host_texts(), ESQL_TYPE_STRING, &user);
            text_to_database(conn->host_texts(), ESQL_TYPE_STRING, &password);
            conn->user = user;
        }
        if (o.sqlcode == 0 && !utility) o = prepare_replication(*conn, read_only);
        if (o.sqlcode == 0 && !utility) o = check_login(*conn, user, password);
        cfg_wipe(&password);
        if (o.sqlcode == 0 && !utility) o = read_authority(*conn);
        if (o.sqlcode == 0 && !utility) o = settle_text_rules(*conn, read_only);
        if (o.sqlcode == 0) follow_blocking_options(*conn);
        if (o.sqlcode == 0) follow_value_options(*conn);
        // The utility database's only user is DBA.
        conn->dba = conn->dba || utility;
        if (o.sqlcode) {
            call.set(o);
            return 0;
        }
        if (!utility) {
            uint32_t page_size = 0;
            std::string log, mirror;
            const bool read = database_log(*conn, &page_size, &log, &mirror);
            // Without its log's name a connection would write what no log records.
            if (!read) {
                if (const char* why = descriptor_shortage(errno)) {
                    call.fail(SQLE_DEVICE_ERROR,
                              "the database file " + conn->file + " cannot be read: " + why);
                    return 0;
                }
            }
            if (read) {
                // A read-only connection writes no log: one that went missing is started anew, as
                // the first connection that may write starts it, by a connection of its own.
                const bool reading = has_switch(parms.switches, "-r");
                if (reading && !log.empty() && access(log.c_str(), F_OK) != 0 && errno == ENOENT)
                    (void)recover_for_reading(call.area(), conn->file, parms.key, &conn->notices);
                // A server serves a database only with a log it can read: a header that is damaged
                // (with no whole side copy) refuses the database, for reading too, rather than let a
                // tool that relies on the log go on as if it were sound.
                if (!log.empty()) {
                    const std::string damage = log_damage(conn->db, log, false);
                    if (!damage.empty()) {
                        call.fail(SQLE_DATABASE_CORRUPT, damage + ".");
                        return 0;
                    }
                }
                // Attached first: a missing log is created there, and then held with the others.
                o = log_attach(*conn, log, mirror, reading);
                if (o.sqlcode) {
                    call.set(o);
                    return 0;
                }
                std::string unheld;
                conn->held = hold_store_files({conn->file, log, mirror}, &unheld);
                if (!unheld.empty()) {
                    const int err = errno;
                    const char* why = descriptor_shortage(err);
                    call.fail(SQLE_DEVICE_ERROR,
                              "cannot hold " + unheld + ": " + (why ? std::string(why) : strerror(err)));
                    return 0;
                }
            }
        }
        std::lock_guard<std::mutex> guard(g_registry_lock);
        call.area()->connections.push_back(std::move(conn));
        return 1;
    });
}

ESQLRT_API unsigned short db_string_disconnect(_sqlca* ca, const char* text) {
    return guarded(ca, static_cast<unsigned short>(0), [&]() -> unsigned short {
        Call call(ca, "db_string_disconnect", hide_connect_secrets(text), false);
        if (!call.ok()) return 0;
        ConnectParms parms;
        std::string error;
        if (!parse_connect_parms(text, &parms, &error)) {
            call.fail(SQLE_CONNECT_STRING, error);
            return 0;
        }
        disconnect_named(call, parms.connection, parms.has_connection);
        return call.ok() ? 1 : 0;
    });
}

ESQLRT_API void dbpp_disconnect(_sqlca* ca, const char* name) {
    guarded(ca, [&] {
        Call call(ca, "dbpp_disconnect", name ? name : "", false);
        if (!call.ok()) return;
        disconnect_named(call, name ? name : "", name && *name);
    });
}

ESQLRT_API unsigned int db_start_database(_sqlca* ca, const char* parms_text) {
    return guarded(ca, static_cast<unsigned int>(0), [&]() -> unsigned int {
        Call call(ca, "db_start_database", hide_connect_secrets(parms_text), false);
        if (!call.ok()) return 0;
        ConnectParms parms;
        std::string error;
        if (!parse_connect_parms(parms_text, &parms, &error)) {
            call.fail(SQLE_CONNECT_STRING, error);
            return 0;
        }
        if (parms.file.empty()) {
            Outcome started;
            bool read_only = false;
            if (parms.start.empty())
                started.sqlcode = SQLE_NO_DATABASE_FILE;
            else
                start_line_database(parms, &parms.file, &parms.key, &read_only, &started);
            if (started.sqlcode) {
                call.set(started);
                return 0;
            }
        }
        sqlite3* db = nullptr;
        Outcome o = open_database(parms.file, parms.key, &db);
        if (db) close_store(db);
        call.set(o);
        return o.sqlcode == 0 ? 1 : 0;
    });
}

ESQLRT_API unsigned int db_stop_database(_sqlca* ca, const char* parms) {
    return guarded(ca, static_cast<unsigned int>(0), [&]() -> unsigned int {
        Call call(ca, "db_stop_database", hide_connect_secrets(parms), false);
        if (!call.ok()) return 0;
        // Nothing runs apart from the connections; a live backup of the database comes to its end.
        ConnectParms named;
        std::string error;
        if (parms && parse_connect_parms(parms, &named, &error))
            stop_live_backups(named.file, named.database);
        return 1;
    });
}

ESQLRT_API unsigned int db_stop_engine(_sqlca* ca, const char* parms) {
    return guarded(ca, static_cast<unsigned int>(0), [&]() -> unsigned int {
        Call call(ca, "db_stop_engine", hide_connect_secrets(parms), false);
        return call.ok() ? 1 : 0;
    });
}

ESQLRT_API unsigned int db_delete_file(_sqlca* ca, const char* file_name) {
    return guarded(ca, static_cast<unsigned int>(0), [&]() -> unsigned int {
        Call call(ca, "db_delete_file", file_name ? file_name : "", false);
        if (!call.ok()) return 0;
        if (!file_name || unlink(file_name) != 0) {
            call.fail(SQLE_DEVICE_ERROR, std::string("cannot delete ") + (file_name ? file_name : "(none)") +
                                             ": " + strerror(errno));
            return 0;
        }
        return 1;
    });
}

ESQLRT_API unsigned short db_get_property(_sqlca* ca, unsigned int property, char* buffer, int size) {
    return guarded(ca, static_cast<unsigned short>(0), [&]() -> unsigned short {
        Call call(ca, "db_get_property", std::to_string(property));
        if (!call.ok() || !buffer || size <= 0) return 0;
        Connection& conn = call.conn();
        std::string value;
        switch (property) {
            case DB_PROP_SERVER_NAME:
                value = conn.server;
                break;
            case DB_PROP_CLIENT_CHARSET:
                value = client_charset(conn);
                break;
            case DB_PROP_DATABASE_FILE:
                value = conn.file;
                break;
            case DB_PROP_CONNECTION_NAME:
                value = conn.name;
                break;
            case DB_PROP_BACKUP_CAPABILITY:
                value = control_backup_capability();
                break;
            default:
                buffer[0] = 0;
                return 0;
        }
        size_t n = value.size() < size_t(size) - 1 ? value.size() : size_t(size) - 1;
        memcpy(buffer, value.data(), n);
        buffer[n] = 0;
        return 1;
    });
}

// Both character sets are changed the same way; only the connection's field differs.
static unsigned short change_charset(_sqlca* ca, const char* call_name, const char* charset,
                                     std::string Connection::*field) {
    return guarded(ca, static_cast<unsigned short>(0), [&]() -> unsigned short {
        Call call(ca, call_name, charset ? charset : "");
        if (!call.ok()) return 0;
        if (!charset || !*charset) {
            call.fail(SQLE_ERROR, "no character set named");
            return 0;
        }
        std::string before = charset;
        std::swap(call.conn().*field, before);
        Outcome o = settle_charsets(call.conn());
        if (o.sqlcode) {
            call.conn().*field = before;
            settle_charsets(call.conn());
            call.set(o);
            return 0;
        }
        return 1;
    });
}

ESQLRT_API unsigned short db_change_char_charset(_sqlca* ca, const char* charset) {
    return change_charset(ca, "db_change_char_charset", charset, &Connection::charset);
}

ESQLRT_API unsigned short db_change_nchar_charset(_sqlca* ca, const char* charset) {
    return change_charset(ca, "db_change_nchar_charset", charset, &Connection::nchar_charset);
}

ESQLRT_API void db_backup(_sqlca* ca, int operation, ...) {
    va_list ap;
    va_start(ap, operation);
    const int arg = va_arg(ap, int);
    const unsigned page = va_arg(ap, unsigned);
    sqlda* data = va_arg(ap, sqlda*);
    va_end(ap);
    guarded(ca, [&] {
        const std::string text =
            std::to_string(operation) + " " + std::to_string(arg) + " " + std::to_string(page);
        Call call(ca, "db_backup", text);
        if (!call.ok()) return;
        Request request(call.conn());
        std::string replacement;
        ScriptAnswer answer;
        if (control_match("db_backup " + text, &replacement, &answer) && answer.sqlcode) {
            call.fail(answer.sqlcode, answer.message);
            return;
        }
        Outcome o;
        int32_t counts[3];
        o = backup_operation(call.conn(), operation, arg, page, data, counts);
        o.has_counts = true;
        for (int i = 0; i < 3; ++i) o.counts[i] = counts[i];
        call.set(o);
    });
}
