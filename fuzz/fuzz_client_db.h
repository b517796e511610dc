// A synchronization client's database on the runtime stand-in for the fuzz targets (and their seed
// writer), made once per process by the stand-in's own statements in a folder of its own: two
// published tables (DBA.parent: id INTEGER key, name VARCHAR(20) NULL, unique; DBA.child: id INTEGER
// key, parent_id INTEGER NULL referring to parent, note LONG VARCHAR NULL) with a few rows, the
// publication DBA.p, the synchronization user rem1 and its subscription, and a transaction log that
// holds inserts, updates (one of them a trigger's), a delete and a rolled-back insert.
// Every run starts again from the bytes the database and its log had when they were made. The file
// is read and changed beside the engine through the stand-in's own file layer (its pages carry
// heads and checksums around SQLite's), not through the engine's statements.
#pragma once
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "frame/frame.h"
#include "fuzz_sqlite.h"
#include "platform/esqlrt/store/dbstore.h"

namespace fuzzclient {

struct Site {
    std::string dir, db, log, connect;
    std::vector<char> db_bytes, log_bytes;
};

// The texts of the statements that made it, for the seed writer's tables.
inline const std::vector<std::string>& schema() {
    static const std::vector<std::string> statements = {
        "GRANT ROLE \"MANAGE REPLICATION\" TO DBA",
        "SET OPTION PUBLIC.chained = 'On'",
        "SET OPTION PUBLIC.blocking_others_timeout = '0'",
        "SET OPTION PUBLIC.Wait_for_commit = 'Off'",
        "SET OPTION PUBLIC.Fire_triggers = 'On'",
        "SET OPTION PUBLIC.st_geometry_on_invalid = 'Error'",
        "SET OPTION PUBLIC.st_geometry_asbinary_format = 'WKB'",
        "SET OPTION PUBLIC.timestamp_with_time_zone_format = 'YYYY-MM-DD HH:NN:SS.SSS+HH:NN'",
        "SET OPTION PUBLIC.truncate_timestamp_values = 'Off'",
        "SET OPTION PUBLIC.default_timestamp_increment = '1'",
        "SET OPTION PUBLIC.vz_remote_id = 'remote-1'",
        "CREATE TABLE DBA.parent (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(20) NULL)",
        "CREATE TABLE DBA.child (id INTEGER NOT NULL PRIMARY KEY, parent_id INTEGER NULL REFERENCES "
        "DBA.parent "
        "(id), note LONG VARCHAR NULL)",
        "CREATE UNIQUE INDEX parent_name ON DBA.parent (name)",
        "CREATE PUBLICATION DBA.p (TABLE DBA.parent, TABLE DBA.child)",
        "CREATE SYNCHRONIZATION USER rem1",
        "CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.p FOR rem1 TYPE tcpip ADDRESS 'host=h1'",
        "INSERT INTO DBA.parent VALUES (1, 'first'), (2, 'second')",
        "INSERT INTO DBA.child VALUES (10, 1, 'ten'), (11, NULL, NULL)",
        "COMMIT",
        // An update, a delete, a trigger's update and a rolled-back insert for the upload's scan.
        "CREATE TRIGGER child_touch AFTER UPDATE ON DBA.child FOR EACH ROW BEGIN UPDATE DBA.parent SET name "
        "= 'touched' WHERE id = 2; END",
        "COMMIT",
        "UPDATE DBA.parent SET name = 'uno' WHERE id = 1",
        "DELETE FROM DBA.child WHERE id = 11",
        "UPDATE DBA.child SET note = 'tenth' WHERE id = 10",
        "COMMIT",
        "INSERT INTO DBA.child VALUES (12, 2, 'undone')",
        "ROLLBACK",
    };
    return statements;
}

inline void run_or_die(_sqlca* ca, const std::string& sql) {
    dbpp_execute_imm(ca, sql.c_str(), 0);
    if (ca->sqlcode < 0) {
        char text[256];
        sqlerror_message(ca, text, sizeof text);
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), text);
        std::abort();
    }
}

// The database file as SQLite sees it inside its pages.
inline sqlite3* open_file(const std::string& path, bool read_only) {
    sqlite3* db = nullptr;
    const esqlrt::Outcome o = esqlrt::open_store(path, "", &db, read_only);
    if (o.sqlcode != 0 || !db) {
        std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), o.text.c_str());
        std::abort();
    }
    return db;
}

inline void connect_or_die(_sqlca* ca, const std::string& connect) {
    if (db_string_connect(ca, connect.c_str())) return;
    char text[256];
    sqlerror_message(ca, text, sizeof text);
    std::fprintf(stderr, "cannot connect to %s: %s\n", connect.c_str(), text);
    std::abort();
}

// A database made by the statements given (after the stand-in's DATABASE statement and the cheap
// password).
inline Site make_site(const std::vector<std::string>& statements) {
    Site s;
    s.dir = fuzzfile::make_memory_folder("client");
    s.db = s.dir + "/client.db";
    s.log = s.dir + "/client.log";
    s.connect = "UID=DBA;PWD=sql;DBF=" + s.db;
    const std::string utility = s.dir + "/utility.db";
    fuzzfile::utility_database(utility);
    _sqlca ca;
    if (!db_init(&ca)) std::abort();
    connect_or_die(&ca, "UID=DBA;PWD=sql;DBF=" + utility);
    run_or_die(&ca, "CREATE DATABASE '" + s.db + "' LOG ON '" + s.log + "' DBA PASSWORD 'sql'");
    db_string_disconnect(&ca, "");
    unlink(utility.c_str());
    // One PBKDF2 round for the password "sql": a connect per run stays cheap.
    sqlite3* raw = open_file(s.db, false);
    if (sqlite3_exec(raw,
                     "UPDATE SYSLOGIN SET password_hash = 'pbkdf2-sha256$1$000102030405060708090a0b0c0d0e0f$"
                     "654c1e05719f5bd574e2296223cd9b137e4dc1cd41de6f247297da61c6a7d7cd' WHERE user_id = 1",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_close(raw);
    connect_or_die(&ca, s.connect);
    for (const std::string& sql : statements) run_or_die(&ca, sql);
    db_string_disconnect(&ca, "");
    db_fini(&ca);
    s.db_bytes = fuzzfile::slurp(s.db);
    s.log_bytes = fuzzfile::slurp(s.log);
    return s;
}

// The folder of a site goes when the process ends (kept apart from the site, which may be gone then).
using fuzzfile::remove_at_exit;

inline const Site& site() {
    static const Site s = [] {
        Site made = make_site(schema());
        remove_at_exit(made.dir);
        return made;
    }();
    return s;
}

// The tools started and the site made: the targets' LLVMFuzzerInitialize.
inline int start() {
    a_tools_init_parms init = {nullptr};
    ToolsInit(&init);
    site();
    return 0;
}

// The database and its log as they were made; nothing else of an earlier run is left.
inline void reset(const Site& s) {
    fuzzfile::write(s.db, s.db_bytes.data(), s.db_bytes.size());
    fuzzfile::write(s.log, s.log_bytes.data(), s.log_bytes.size());
    // The side copies of the files' page 0 (written in place) and the rollback journal go too.
    for (const char* suffix : {"-journal", "-def"}) {
        unlink((s.db + suffix).c_str());
        unlink((s.log + suffix).c_str());
    }
}

// Every row of each table named, read from the file by SQLite itself (not through the engine),
// in an order of their own: what a committed or a rolled-back transaction leaves.
inline std::vector<std::string> dump(const std::string& path, const std::vector<std::string>& tables) {
    sqlite3* db = open_file(path, true);
    std::vector<std::string> out;
    for (const std::string& t : tables) {
        sqlite3_stmt* st = nullptr;
        const std::string sql = "SELECT * FROM \"" + t + "\"";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            out.push_back("(none)");
            continue;
        }
        std::vector<std::string> rows;
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                if (sqlite3_column_type(st, c) == SQLITE_NULL) {
                    row += "|-";
                    continue;
                }
                const void* bytes = sqlite3_column_blob(st, c);
                row += "|" + std::to_string(sqlite3_column_type(st, c)) + ":" +
                       std::string(static_cast<const char*>(bytes), size_t(sqlite3_column_bytes(st, c)));
            }
            rows.push_back(row);
        }
        sqlite3_finalize(st);
        std::sort(rows.begin(), rows.end());
        std::string text;
        for (const std::string& r : rows) text += r + "\n";
        out.push_back(text);
    }
    sqlite3_close(db);
    return out;
}

// The names of every table of the file.
inline std::vector<std::string> tables(const std::string& path) {
    sqlite3* db = open_file(path, true);
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", -1, &st,
                           nullptr) != SQLITE_OK)
        std::abort();
    while (sqlite3_step(st) == SQLITE_ROW)
        out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

}  // namespace fuzzclient
