// Fuzz targets of the runtime stand-in: a database image made once, from which every run starts again.
#pragma once
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

}  // namespace fuzzfile
