// The stand-in database of fuzz_esqllog_entries, made alike by the target and by the seed writer:
// "base.db" with its log "base.log" (1 KiB pages without checksums) in a folder, a table t keyed by id
// and a table w without a key, both published (w under a condition), changed each way and
// committed. The seeds name t by its id, which the making gives.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>

#include "esqlrt.h"
#include "fuzz_sqlite.h"

namespace fuzz_log_entries {

// Makes the database in dir; t's table id.
inline uint32_t make_database(const std::string& dir) {
    fuzzfile::create_logged_database(dir, "CHECKSUM OFF");
    const char* const work[] = {
        "CREATE TABLE t (id INTEGER PRIMARY KEY, s VARCHAR(20), n NUMERIC(8,2), d DATE, b LONG BINARY)",
        "CREATE TABLE w (a INTEGER, v VARCHAR(10))",
        "CREATE PUBLICATION pub (TABLE t, TABLE w WHERE a > 0)",
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)"
        " INSERT INTO t SELECT i, 'row ' || i, i / 4.0, '2020-01-01', randomblob(i * 10) FROM n",
        "INSERT INTO w VALUES (1, 'one'), (-2, 'two'), (NULL, NULL)",
        "COMMIT",
        "UPDATE t SET s = s || '.', n = NULL WHERE id % 3 = 0",
        "DELETE FROM w WHERE a < 0",
        "COMMIT",
    };
    _sqlca ca;
    if (!db_init(&ca) || !db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + dir + "/base.db").c_str()))
        std::abort();
    for (const char* sql : work) {
        dbpp_execute_imm(&ca, sql, 0);
        if (ca.sqlcode != 0) std::abort();
    }
    std::vector<std::string> id;
    if (!fuzzfile::column_of(&ca, "SELECT table_id FROM SYS.SYSTABLE WHERE table_name = 't'", &id) ||
        id.size() != 1)
        std::abort();
    db_string_disconnect(&ca, "");
    db_fini(&ca);
    return static_cast<uint32_t>(std::strtoul(id[0].c_str(), nullptr, 10));
}

}  // namespace fuzz_log_entries
