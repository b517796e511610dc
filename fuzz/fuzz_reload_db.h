// The databases of fuzz_reload, also made by the seed maker so that its scripts are the unload's
// own of the same database: an old one with two tables, an index and a view, and an empty one.
#pragma once
#include <cstdlib>
#include <string>

#include "esqlrt.h"
#include "fuzz_sqlite.h"

namespace fuzzreload {

// The old database's rows, one text each.
constexpr const char kRows[] =
    "SELECT 't:' || id || ':' || name FROM t UNION ALL SELECT 'u:' || k FROM u ORDER BY 1";

inline bool exec(_sqlca* ca, const std::string& sql) {
    dbpp_execute_imm(ca, sql.c_str(), 0);
    return ca->sqlcode >= 0;
}

// Makes dir/old.db and dir/new.db (and dir/utility.db, which CREATE DATABASE runs on).
inline void make_databases(const std::string& dir) {
    const std::string utility = dir + "/utility.db";
    fuzzfile::utility_database(utility);
    _sqlca ca;
    if (!db_init(&ca)) std::abort();
    for (const char* name : {"/old.db", "/new.db"}) {
        if (!db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + utility).c_str()) ||
            !exec(&ca, "CREATE DATABASE '" + dir + name + "' LOG OFF PAGE SIZE 1024 DBA PASSWORD 'sql'"))
            std::abort();
        db_string_disconnect(&ca, "");
    }
    if (!db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + dir + "/old.db").c_str()) ||
        !exec(&ca, "CREATE TABLE t (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(40))") ||
        !exec(&ca, "CREATE TABLE u (k VARCHAR(10) NOT NULL PRIMARY KEY)") ||
        !exec(&ca, "CREATE INDEX t_name ON t (name)") ||
        !exec(&ca, "CREATE VIEW v AS SELECT id, name FROM t") ||
        !exec(&ca, "INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, NULL)") ||
        !exec(&ca, "INSERT INTO u VALUES ('a'), ('b')") || !exec(&ca, "COMMIT"))
        std::abort();
    db_string_disconnect(&ca, "");
    db_fini(&ca);
}

}  // namespace fuzzreload
