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

}  // namespace fuzzfile
