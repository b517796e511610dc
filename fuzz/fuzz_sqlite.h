// Fuzz targets of the runtime stand-in: a database image made once, from which every run starts again.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "fuzz_file.h"

namespace fuzzfile {

// Runs the SQL on an emptied scratch file and returns the file's bytes.
inline std::vector<char> sqlite_image(const std::string& path, const char* sql) {
    write(path, "", 0);
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes of a file.
inline std::vector<char> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The database CREATE DATABASE is sent to, made at path: a user (DBA, password "sql" in one PBKDF2
// round) and the options table.
inline void utility_database(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(
            db,
            "CREATE TABLE SYSLOGIN (user_id INTEGER PRIMARY KEY, user_name VARCHAR(128) NOT NULL UNIQUE,"
            " password_hash VARCHAR(200));"
            "INSERT INTO SYSLOGIN VALUES (1, 'DBA', 'pbkdf2-sha256$1$000102030405060708090a0b0c0d0e0f$"
            "654c1e05719f5bd574e2296223cd9b137e4dc1cd41de6f247297da61c6a7d7cd');"
            "CREATE TABLE SYSOPTIONS (user_name VARCHAR(128), \"option\" VARCHAR(128), setting LONG "
            "VARCHAR, PRIMARY KEY (user_name, \"option\"));"
            "INSERT INTO SYSOPTIONS VALUES ('PUBLIC', 'isolation_level', '0');",
            nullptr, nullptr, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_close(db);
}

// A database without a log made at path by CREATE DATABASE (1 KiB pages, the DBA's password "sql")
// through the utility database given, which is made first.
inline void create_unlogged_database(const std::string& utility, const std::string& path) {
    utility_database(utility);
    _sqlca ca;
    if (!db_init(&ca)) std::abort();
    if (!db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + utility).c_str())) std::abort();
    dbpp_execute_imm(&ca,
                     ("CREATE DATABASE '" + path + "' LOG OFF PAGE SIZE 1024 DBA PASSWORD 'sql'").c_str(), 0);
    if (ca.sqlcode < 0) std::abort();
    db_string_disconnect(&ca, "");
    db_fini(&ca);
}

// The database "base.db" with its log "base.log" in the folder, of 1 KiB pages and the clauses given,
// made by CREATE DATABASE through a utility database beside it; the DBA's password is "sql".
inline void create_logged_database(const std::string& dir, const std::string& clauses = "") {
    const std::string utility = dir + "/utility.db";
    utility_database(utility);
    _sqlca ca;
    if (!db_init(&ca)) std::abort();
    const std::string create = "CREATE DATABASE '" + dir + "/base.db' LOG ON 'base.log' PAGE SIZE 1024 " +
                               clauses + " DBA PASSWORD 'sql'";
    if (!db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + utility).c_str())) std::abort();
    dbpp_execute_imm(&ca, create.c_str(), 0);
    if (ca.sqlcode != 0) std::abort();
    db_string_disconnect(&ca, "");
    db_fini(&ca);
}

// True when the text may make or copy a database file somewhere (CREATE DATABASE, BACKUP
// DATABASE, ...): it names DATABASE and a file name, which only a quoted text can give. The store's
// own target covers those statements on files of its choosing.
inline bool may_write_a_database_file(const std::string& text) {
    static const char word[] = "DATABASE";
    bool named = false;
    for (size_t i = 0; i + 8 <= text.size() && !named; ++i) {
        size_t j = 0;
        while (j < 8 && (text[i + j] == word[j] || text[i + j] == word[j] + 32)) ++j;
        named = j == 8;
    }
    return named && text.find_first_of("'\"`[") != std::string::npos;
}

// A statement run through the runtime: true on success; a refusal must have a negative SQLCODE and
// a message (a warning, a positive code, counts as success).
inline bool run_sql(_sqlca* ca, const std::string& sql) {
    dbpp_execute_imm(ca, sql.c_str(), 0);
    if (ca->sqlcode >= 0) return true;
    char text[256];
    sqlerror_message(ca, text, sizeof text);
    if (text[0] == 0) {
        std::fprintf(stderr, "a refusal (SQLCODE %d) without a message: %s\n", int(ca->sqlcode), sql.c_str());
        std::abort();
    }
    return false;
}

// The first column of every row of a query, as text ("-" for null); false when it was refused.
inline bool column_of(_sqlca* ca, const char* sql, std::vector<std::string>* out) {
    out->clear();
    unsigned short n = 0;
    sqlda* d = alloc_sqlda(1);
    if (d == nullptr) std::abort();
    char buf[520];
    int16_t ind = 0;
    dbpp_prepare_describe_16(ca, "q", &n, sql, d, nullptr, DB_DESCRIBE_OUTPUT);
    bool ok = ca->sqlcode >= 0;
    if (ok) {
        dbpp_declare(ca, "Q", "q", &n, 0);
        dbpp_open(ca, "Q", nullptr, 0, 0);
        ok = ca->sqlcode >= 0;
        d->sqld = 1;
        d->sqlvar[0].sqltype = ESQL_TYPE_STRING | 1;
        d->sqlvar[0].sqllen = 512;
        d->sqlvar[0].sqldata = buf;
        d->sqlvar[0].sqlind = &ind;
        while (ok) {
            dbpp_fetch(ca, "Q", DB_FETCH_RELATIVE, 1, d, 1, 0);
            if (ca->sqlcode == SQLE_NOTFOUND) break;
            ok = ca->sqlcode >= 0;
            if (ok) out->push_back(ind < 0 ? "-" : std::string(buf));
        }
        dbpp_close(ca, "Q");
        dbpp_dropstmt(ca, nullptr, &n);
    }
    free_sqlda(d);
    return ok;
}

}  // namespace fuzzfile
