// The replication catalogue: its tables, made in a database that lacks them, the dialect's time
// functions its queries use, and the reader of what covers a table.
#include <sqlite3.h>
#include <string.h>

#include <iterator>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/replication/replication.h"
#include "platform/esqlrt/replication/replication_internal.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/runtime/call.h"
#include "platform/esqlrt/runtime/runtime.h"

namespace esqlrt {
namespace {

// Names compare without regard to ASCII case, as the dialect's do. Offsets are the log's unsigned
// positions, kept below 2^63.
const char kTables[] =
    "CREATE TABLE IF NOT EXISTS SYS.SYSREMOTETYPE (type_id INTEGER PRIMARY KEY,"
    " type_name VARCHAR(128) NOT NULL UNIQUE COLLATE NOCASE, publisher_address VARCHAR(1024) NOT NULL"
    " DEFAULT '', remarks LONG VARCHAR);"
    "CREATE TABLE IF NOT EXISTS SYS.SYSREMOTEUSER (user_id UNSIGNED INT PRIMARY KEY,"
    " consolidate CHAR(1) NOT NULL DEFAULT 'N', type_id INTEGER NOT NULL REFERENCES SYSREMOTETYPE (type_id),"
    " address VARCHAR(1024) NOT NULL, frequency CHAR(1) NOT NULL DEFAULT 'A', send_time TIME,"
    " log_send UNSIGNED BIGINT NOT NULL DEFAULT 0, time_sent TIMESTAMP,"
    " log_sent UNSIGNED BIGINT NOT NULL DEFAULT 0, confirm_sent UNSIGNED BIGINT NOT NULL DEFAULT 0,"
    " send_count UNSIGNED INT NOT NULL DEFAULT 0, resend_count UNSIGNED INT NOT NULL DEFAULT 0,"
    " time_received TIMESTAMP, log_received UNSIGNED BIGINT NOT NULL DEFAULT 0,"
    " confirm_received UNSIGNED BIGINT, receive_count UNSIGNED INT NOT NULL DEFAULT 0,"
    " rereceive_count UNSIGNED INT NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS SYS.SYSREMOTEOPTIONTYPE (option_id INTEGER PRIMARY KEY,"
    " type_id INTEGER NOT NULL REFERENCES SYSREMOTETYPE (type_id) ON DELETE CASCADE,"
    " \"option\" VARCHAR(128) NOT NULL COLLATE NOCASE, UNIQUE (type_id, \"option\"));"
    "CREATE TABLE IF NOT EXISTS SYS.SYSREMOTEOPTION (option_id INTEGER NOT NULL"
    " REFERENCES SYSREMOTEOPTIONTYPE (option_id) ON DELETE CASCADE, user_id UNSIGNED INT NOT NULL,"
    " \"setting\" VARCHAR(255) NOT NULL, PRIMARY KEY (option_id, user_id));"
    "CREATE TABLE IF NOT EXISTS SYS.SYSPUBLICATION (publication_id INTEGER PRIMARY KEY,"
    " creator UNSIGNED INT NOT NULL, publication_name VARCHAR(128) NOT NULL COLLATE NOCASE,"
    " remarks LONG VARCHAR, type CHAR(10) NOT NULL DEFAULT 'LOG SCAN', sync_type SMALLINT NOT NULL DEFAULT 0,"
    " object_id UNSIGNED BIGINT GENERATED ALWAYS AS (publication_id) VIRTUAL,"
    " UNIQUE (creator, publication_name));"
    "CREATE TABLE IF NOT EXISTS SYS.SYSARTICLE (publication_id INTEGER NOT NULL"
    " REFERENCES SYSPUBLICATION (publication_id) ON DELETE CASCADE, table_id UNSIGNED INT NOT NULL,"
    " where_expr LONG VARCHAR, subscribe_by_expr LONG VARCHAR, query CHAR(1) NOT NULL DEFAULT 'N',"
    " alias VARCHAR(256), schema_change_active CHAR(1) NOT NULL DEFAULT 'N',"
    " PRIMARY KEY (publication_id, table_id));"
    "CREATE TABLE IF NOT EXISTS SYS.SYSARTICLECOL (publication_id INTEGER NOT NULL,"
    " table_id UNSIGNED INT NOT NULL, column_id UNSIGNED INT NOT NULL,"
    " PRIMARY KEY (publication_id, table_id, column_id), FOREIGN KEY (publication_id, table_id)"
    " REFERENCES SYSARTICLE (publication_id, table_id) ON DELETE CASCADE);"
    "CREATE TABLE IF NOT EXISTS SYS.SYSSUBSCRIPTION (publication_id INTEGER NOT NULL"
    " REFERENCES SYSPUBLICATION (publication_id) ON DELETE CASCADE, user_id UNSIGNED INT NOT NULL"
    " REFERENCES SYSREMOTEUSER (user_id) ON DELETE CASCADE, subscribe_by VARCHAR(128) NOT NULL DEFAULT '',"
    " created UNSIGNED BIGINT NOT NULL, started UNSIGNED BIGINT,"
    " PRIMARY KEY (publication_id, user_id, subscribe_by));"
    "CREATE TABLE IF NOT EXISTS SYS.SYSSYNC (sync_id INTEGER PRIMARY KEY, type CHAR(1) NOT NULL DEFAULT 'D',"
    " publication_id INTEGER, progress UNSIGNED BIGINT, site_name VARCHAR(128), \"option\" LONG VARCHAR,"
    " server_connect LONG VARCHAR, server_conn_type LONG VARCHAR, last_download_time TIMESTAMP,"
    " last_upload_time TIMESTAMP, created UNSIGNED BIGINT, log_sent UNSIGNED BIGINT,"
    " generation_number INTEGER NOT NULL DEFAULT 0, extended_state VARCHAR(1024),"
    " subscription_name VARCHAR(128) COLLATE NOCASE, script_version VARCHAR(128), server_protocol UNSIGNED "
    "BIGINT);"
    // Synchronization profiles, certificates, and the procedures of scripted uploads by publication,
    // table and type (0 insert, 1 delete, 2 update), each by its object id.
    "CREATE TABLE IF NOT EXISTS SYS.SYSSYNCPROFILE (profile_name VARCHAR(128) PRIMARY KEY COLLATE NOCASE,"
    " profile_defn LONG VARCHAR NOT NULL);"
    "CREATE TABLE IF NOT EXISTS SYS.SYSCERTIFICATE (cert_name VARCHAR(128) PRIMARY KEY COLLATE NOCASE,"
    " contents LONG BINARY NOT NULL);"
    "CREATE TABLE IF NOT EXISTS SYS.SYSSYNCSCRIPT (pub_object_id UNSIGNED BIGINT NOT NULL"
    " REFERENCES SYSPUBLICATION (publication_id) ON DELETE CASCADE, table_object_id UNSIGNED BIGINT NOT NULL,"
    " type SMALLINT NOT NULL, proc_object_id UNSIGNED BIGINT NOT NULL,"
    " PRIMARY KEY (pub_object_id, table_object_id, type));"
    // The objects synchronization leaves alone, by name and type ('u' a table, 'e' ...), which a
    // DBA lists.
    "CREATE TABLE IF NOT EXISTS SYS.excludeobject (name VARCHAR(128) NOT NULL COLLATE NOCASE,"
    " type CHAR(1) NOT NULL, PRIMARY KEY (name, type));"
    "CREATE TABLE IF NOT EXISTS SYS.SYSMESSAGESTORE (mailbox VARCHAR(128) NOT NULL COLLATE NOCASE,"
    " name VARCHAR(256) NOT NULL, sender VARCHAR(128) NOT NULL, data LONG BINARY NOT NULL,"
    " stored TIMESTAMP NOT NULL, PRIMARY KEY (mailbox, name));"
    // The message links a database knows from the start.
    "INSERT OR IGNORE INTO SYS.SYSREMOTETYPE (type_id, type_name) VALUES (1, 'FILE'), (2, 'FTP'),"
    " (3, 'SMTP'), (4, 'HTTP');";

// This list must name the tables that kTables creates: catalogue_complete compares the number
// found with its length. A name here that kTables does not make would leave the catalogue
// incomplete forever, and the script would run at each writable connect.
const char* const kTableNames[] = {
    "SYSREMOTETYPE",  "SYSREMOTEUSER",  "SYSREMOTEOPTIONTYPE", "SYSREMOTEOPTION", "SYSPUBLICATION",
    "SYSARTICLE",     "SYSARTICLECOL",  "SYSSUBSCRIPTION",     "SYSSYNC",         "SYSMESSAGESTORE",
    "SYSSYNCPROFILE", "SYSCERTIFICATE", "SYSSYNCSCRIPT",       "excludeobject"};

// A catalogue made before synchronization had its columns: they are added, and the publications'
// synchronization type becomes the number a log-scanned one has.
const char* const kLaterColumns[][2] = {
    {"SYSSYNC", "subscription_name VARCHAR(128) COLLATE NOCASE"},
    {"SYSSYNC", "script_version VARCHAR(128)"},
    {"SYSSYNC", "server_protocol UNSIGNED BIGINT"},
    {"SYSPUBLICATION", "sync_type SMALLINT NOT NULL DEFAULT 0"},
    {"SYSPUBLICATION", "object_id UNSIGNED BIGINT GENERATED ALWAYS AS (publication_id) VIRTUAL"},
};

// Goes through kLaterColumns in order and asks the schema about one column at a time, so running
// it again on a file that has the columns adds nothing. The first failing statement ends it, and
// its outcome goes back to the transaction in prepare_replication.
Outcome add_later_columns(sqlite3* db) {
    for (const auto& c : kLaterColumns) {
        // The column's name is the definition up to its first space: "script_version VARCHAR(128)"
        // gives "script_version". Each definition in the list therefore needs a space after the
        // name.
        const std::string column(c[1], strchr(c[1], ' '));
        sqlite3_stmt* stmt = nullptr;
        const std::string probe = std::string("SELECT 1 FROM pragma_table_xinfo('") + c[0] +
                                  "', 'SYS') WHERE name = '" + column + "'";
        int rc = sqlite3_prepare_v2(db, probe.c_str(), -1, &stmt, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
        sqlite3_finalize(stmt);
        // One step answers the question: a row means the column is there, and the end of the rows
        // means it is not. Any other code is an engine error.
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return engine_outcome(db, rc);
        // An absent column is added. A present sync_type may still hold the older 'N', which
        // becomes 0; rows with a number already do not match the WHERE. Any other present column
        // needs no statement, which the empty string stands for.
        const std::string sql =
            rc == SQLITE_DONE ? std::string("ALTER TABLE SYS.") + c[0] + " ADD COLUMN " + c[1]
            : column == "sync_type"
                ? std::string("UPDATE SYS.SYSPUBLICATION SET sync_type = 0 WHERE sync_type = 'N'")
                : std::string();
        if (sql.empty()) continue;
        Outcome o = exec_plain(db, sql.c_str());
        if (o.sqlcode) return o;
    }
    return Outcome();
}

// One pass over the schema's records for every name: a name per pass cost a scan each on a
// large schema, at every connect.
bool catalogue_complete(sqlite3* db) {
    // The text is built once per process, on first use, with one numbered parameter per name: "IN
    // (?1, ?2, ... ?14)". It follows the length of kTableNames by itself.
    static const std::string query = [] {
        std::string sql = "SELECT count(*) FROM SYS.sqlite_schema WHERE type = 'table' AND name IN (";
        for (size_t i = 0; i < std::size(kTableNames); ++i) sql += (i ? ", ?" : "?") + std::to_string(i + 1);
        return sql + ")";
    }();
    sqlite3_stmt* stmt = nullptr;
    // A query that cannot be prepared counts as an incomplete catalogue. For prepare_replication
    // that only means running statements that skip the tables already there.
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return false;
    for (size_t i = 0; i < std::size(kTableNames); ++i)
        sqlite3_bind_text(stmt, static_cast<int>(i + 1), kTableNames[i], -1, SQLITE_STATIC);
    // Names are unique in the schema: each found once makes the count.
    const bool all = sqlite3_step(stmt) == SQLITE_ROW &&
                     sqlite3_column_int64(stmt, 0) == static_cast<sqlite3_int64>(std::size(kTableNames));
    sqlite3_finalize(stmt);
    return all;
}

// ---- Dates and times ----------------------------------------------------------------------------

// A date, a time, or a timestamp in the engine's text form, as seconds from 1970 (a time alone on
// day 0). False for anything else.
bool read_moment(const unsigned char* text, int64_t* seconds, bool* has_date) {
    // The engine gives a null pointer for an SQL NULL, so NULL arguments end here and the date
    // functions answer NULL.
    if (!text) return false;
    const char* s = reinterpret_cast<const char*>(text);
    // Reads exactly n digits and moves s past them only when all are there. The terminating zero
    // is no digit, so a short text stops the loop before anything beyond its end is read.
    auto digits = [&s](int n, int* out) {
        int v = 0;
        for (int i = 0; i < n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            v = v * 10 + (s[i] - '0');
        }
        *out = v;
        s += n;
        return true;
    };
    int64_t days = 0;
    *has_date = false;
    int y, m, d;
    // A date and a time can both begin with digits, so the date is tried first and s goes back
    // here when it does not fit. Without that, a text whose first four characters are digits would
    // be read as a time from its middle.
    const char* start = s;
    if (digits(4, &y) && *s == '-' && (++s, digits(2, &m)) && *s == '-' && (++s, digits(2, &d))) {
        if (m < 1 || m > 12 || d < 1 || d > 31) return false;
        // Days from 1970-01-01 in the proleptic Gregorian calendar.
        const int yy = y - (m <= 2);
        // Years count from March, so that a leap day falls at the end of a year, and go in groups
        // of 400 (146097 days). The year before a negative one is rounded down, so yoe stays
        // within 0 to 399.
        const int era = (yy >= 0 ? yy : yy - 399) / 400;
        const int yoe = yy - era * 400;
        // The day's number within the year that starts in March: 1 March gives (153 * 0 + 2) / 5 +
        // 0 = 0, and 1 January gives (153 * 10 + 2) / 5 + 0 = 306.
        const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        // 719468 moves day 0 to 1970-01-01. For that date yy is 1969, era 4, yoe 369, doy 306 and
        // doe 135080, so 4 * 146097 + 135080 - 719468 = 0.
        days = int64_t(era) * 146097 + doe - 719468;
        *has_date = true;
        // A blank or a T may part the date from the time. When nothing follows, the moment is the
        // midnight that begins the date.
        if (*s == ' ' || *s == 'T') ++s;
        if (*s == 0) {
            *seconds = days * 86400;
            return true;
        }
    } else {
        s = start;
    }
    // The seconds may be left out and then count as 0, so "13:45" is 49500. Characters after the
    // seconds, such as a fraction, are not looked at: moments are whole seconds.
    int h, mi, sec = 0;
    if (!digits(2, &h) || *s != ':' || (++s, !digits(2, &mi))) return false;
    if (*s == ':' && (++s, !digits(2, &sec))) return false;
    if (h > 23 || mi > 59 || sec > 59) return false;
    *seconds = days * 86400 + h * 3600 + mi * 60 + sec;
    return true;
}

// One body for three SQL functions: Unit 0 is HOUR, 1 is MINUTE, and 2 is SECOND. A text that
// read_moment refuses gives NULL, not an error, so one odd row does not end a query.
template <int Unit>
void part_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    int64_t at;
    bool dated;
    if (!read_moment(sqlite3_value_text(argv[0]), &at, &dated)) return sqlite3_result_null(ctx);
    // The remainder of a negative number is negative in C++, so a day is added and the remainder
    // taken again. 23:00 on 1969-12-31 is -3600, which becomes 82800 and so hour 23.
    int64_t in_day = ((at % 86400) + 86400) % 86400;
    sqlite3_result_int64(ctx, Unit == 0 ? in_day / 3600 : Unit == 1 ? in_day / 60 % 60 : in_day % 60);
}

// SECONDS(from, to) and DAYS(from, to): whole seconds, and days between the dates, from the first
// moment to the second.
template <bool Days>
void between_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    int64_t a, b;
    bool da, db;
    if (!read_moment(sqlite3_value_text(argv[0]), &a, &da) ||
        !read_moment(sqlite3_value_text(argv[1]), &b, &db))
        return sqlite3_result_null(ctx);
    // Rounds down to the day, also before 1970, where plain division would round towards zero.
    // From 1969-12-31 23:00 to 1970-01-01 01:00 the days are -1 and 0: DAYS gives 1, while SECONDS
    // gives 7200.
    auto floor_day = [](int64_t s) { return (s >= 0 ? s : s - 86399) / 86400; };
    sqlite3_result_int64(ctx, Days ? floor_day(b) - floor_day(a) : b - a);
}

// ISNULL(a, b, ...): the first value that is not null.
void isnull_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    // The value is handed on as it is, with its own type. When every argument is NULL, or there is
    // none, the result is NULL.
    for (int i = 0; i < argc; ++i)
        if (sqlite3_value_type(argv[i]) != SQLITE_NULL) return sqlite3_result_value(ctx, argv[i]);
    sqlite3_result_null(ctx);
}

// Reads the name at each call from the connection given as user data. That pointer is kept by the
// engine, so the Connection must stay at its address for as long as its handle can run queries.
void db_name_function(sqlite3_context* ctx, int, sqlite3_value**) {
    // The engine calls this from C code, which a C++ exception must not pass through. Whatever is
    // thrown becomes the engine's out-of-memory error for the statement.
    try {
        Value v = database_property(*static_cast<Connection*>(sqlite3_user_data(ctx)), "Name");
        if (v.kind == Value::Null) return sqlite3_result_null(ctx);
        const std::string t = v.as_text();
        // The engine has to copy the text (SQLITE_TRANSIENT), since t is gone when this function
        // returns.
        sqlite3_result_text64(ctx, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } catch (...) {
        sqlite3_result_error_nomem(ctx);
    }
}

// kx_verified(same, value): the value an UPDATE ... VERIFY sets; a row that is not as the sender
// saw it is marked for the log (the conflict the update resolves).
void verified_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // An SQL NULL reads as 0 here, so a comparison that comes out NULL marks a conflict too. The
    // flag is only ever set in this function, and the new value is returned either way: the update
    // still takes place.
    if (sqlite3_value_int(argv[0]) == 0)
        static_cast<Connection*>(sqlite3_user_data(ctx))->verify_conflict = true;
    sqlite3_result_value(ctx, argv[1]);
}

// Functions belong to a database handle, not to the file, so they are registered for each
// connection. The first failure stops the rest, and its code is returned.
int register_functions(Connection& conn) {
    sqlite3* db = conn.db;
    // Deterministic functions give the same result for the same arguments, which lets the engine
    // compute constant calls once. db_name and kx_verified go without the flag: one depends on the
    // connection, the other has a side effect that must happen for each row.
    const int pure = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    struct Fn {
        const char* name;
        int args;
        void (*fn)(sqlite3_context*, int, sqlite3_value**);
    } const fns[] = {
        {"hour", 1, part_function<0>},       {"minute", 1, part_function<1>},
        {"second", 1, part_function<2>},     {"seconds", 2, between_function<false>},
        {"days", 2, between_function<true>}, {"isnull", -1, isnull_function},
    };
    int rc = SQLITE_OK;
    for (const Fn& f : fns)
        if (rc == SQLITE_OK)
            rc = sqlite3_create_function(db, f.name, f.args, pure, nullptr, f.fn, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc =
            sqlite3_create_function(db, "db_name", 0, SQLITE_UTF8, &conn, db_name_function, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function(db, "kx_verified", 2, SQLITE_UTF8, &conn, verified_function, nullptr,
                                     nullptr);
    return rc;
}

// A NULL column becomes the empty string. That is how an article without WHERE, or a creator whose
// user is not found, reaches the structs.
std::string column_text(sqlite3_stmt* stmt, int i) {
    // The text is fetched before its length: sqlite3_column_bytes then counts the bytes of this
    // UTF-8 form, and a zero byte inside the text does not cut it short.
    const unsigned char* t = sqlite3_column_text(stmt, i);
    return t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(stmt, i)))
             : std::string();
}

}  // namespace

// Registers the functions first and then looks at the tables, so a read-only connection, or one
// that finds the catalogue complete, still gets the functions.
Outcome prepare_replication(Connection& conn, bool read_only) {
    int rc = register_functions(conn);
    if (rc == SQLITE_OK) rc = repl::register_sync_functions(conn.db);
    if (rc != SQLITE_OK) return engine_outcome(conn.db, rc);
    // Completeness is judged by the tables alone. The later columns are therefore looked at only
    // in a file that lacks at least one of the tables.
    if (read_only || catalogue_complete(conn.db)) return Outcome();
    // Made once per file, in one transaction. A connection that finds another one writing leaves
    // the work to it: the catalogue is there when that one commits.
    bool began = false;
    Outcome o = server_work(conn, Work::Definition, [&] {
        began = true;
        Outcome made = exec_plain(conn.db, kTables);
        return made.sqlcode ? made : add_later_columns(conn.db);
    });
    // The flag tells a transaction that never started from one that failed inside. Only the former
    // is passed over as success; a lock met while the tables are being made is reported like any
    // other error.
    if (!began && (o.sqlcode == SQLE_LOCKED || o.sqlcode == SQLE_DEADLOCK || o.sqlcode == SQLE_READ_ONLY))
        return Outcome();
    return o;
}

// Works in two stages: one query collects the articles, then two queries for each article fill in
// its columns and subscriptions. After a failure the vector may hold articles that are only partly
// filled, so it is of use only when the result is true.
bool articles_covering(sqlite3* db, const std::string& table, std::vector<ArticleOf>* out,
                       std::string* error) {
    out->clear();
    if (!catalogue_complete(db)) return true;
    // The creator's name comes from a subquery, not a join, so that a publication whose creator
    // has no user row still appears, with an empty owner. Tables are matched by name whoever owns
    // them, and table_id tells such articles apart.
    Outcome o =
        repl::run(db,
                  "SELECT p.publication_id, (SELECT user_name FROM SYS.SYSUSERPERM u WHERE u.user_id ="
                  " p.creator), p.publication_name, a.table_id, a.where_expr, a.subscribe_by_expr"
                  " FROM SYS.SYSPUBLICATION p JOIN SYS.SYSARTICLE a ON a.publication_id ="
                  " p.publication_id JOIN SYS.SYSTABLE t ON t.table_id = a.table_id"
                  " WHERE t.table_name = ?1 COLLATE NOCASE ORDER BY p.publication_id",
                  {repl::text(table)}, [&](sqlite3_stmt* s) {
                      ArticleOf a;
                      a.publication_id = uint32_t(sqlite3_column_int64(s, 0));
                      a.owner = column_text(s, 1);
                      a.publication = column_text(s, 2);
                      a.table_id = uint32_t(sqlite3_column_int64(s, 3));
                      a.where = column_text(s, 4);
                      a.subscribe_by = column_text(s, 5);
                      out->push_back(std::move(a));
                  });
    // The vector no longer grows here, so the reference to its element stays valid while the row
    // callbacks append to that article.
    for (size_t i = 0; o.sqlcode == 0 && i < out->size(); ++i) {
        ArticleOf& a = (*out)[i];
        const std::vector<Value> key = {repl::number(a.publication_id), repl::number(a.table_id)};
        o = repl::run(
            db,
            "SELECT c.column_name FROM SYS.SYSARTICLECOL ac JOIN SYS.SYSCOLUMN c ON c.table_id ="
            " ac.table_id AND c.column_id = ac.column_id WHERE ac.publication_id = ?1 AND ac.table_id ="
            " ?2 ORDER BY c.column_id",
            key, [&](sqlite3_stmt* s) { a.columns.push_back(column_text(s, 0)); });
        if (o.sqlcode) break;
        o = repl::run(
            db,
            "SELECT s.user_id, (SELECT user_name FROM SYS.SYSUSERPERM u WHERE u.user_id = s.user_id),"
            " s.subscribe_by, s.created, s.started FROM SYS.SYSSUBSCRIPTION s WHERE s.publication_id ="
            " ?1 ORDER BY s.user_id, s.subscribe_by",
            {key[0]}, [&](sqlite3_stmt* s) {
                SubscriptionOf sub;
                sub.user_id = uint32_t(sqlite3_column_int64(s, 0));
                sub.user_name = column_text(s, 1);
                sub.value = column_text(s, 2);
                sub.created = uint64_t(sqlite3_column_int64(s, 3));
                // The flag comes from whether the column is NULL, not from the offset: a
                // subscription started without a log has offset 0, and a NULL read as an integer
                // is 0 as well.
                sub.started = sqlite3_column_type(s, 4) != SQLITE_NULL;
                sub.started_at = uint64_t(sqlite3_column_int64(s, 4));
                a.subscriptions.push_back(std::move(sub));
            });
    }
    if (o.sqlcode && error) *error = o.text.empty() ? engine_text(db) : o.text;
    return o.sqlcode == 0;
}

// Finds the calling area's current connection and hands over to the reader above. Exceptions end
// here as a false result, so the caller outside the runtime sees none.
bool articles_covering(const _sqlca* area, const std::string& table, std::vector<ArticleOf>* out,
                       std::string* error) {
    Area* a = find_area(area);
    Connection* conn = a ? a->current() : nullptr;
    if (!conn) {
        if (error) *error = "no connection";
        return false;
    }
    try {
        return articles_covering(conn->db, table, out, error);
    } catch (...) {
        if (error) *error = "no memory";
        return false;
    }
}

}  // namespace esqlrt
