// A connection of the benchmarks to fresh stand-in databases, each made by CREATE DATABASE through a
// utility database, as a user of the server makes one.
#pragma once
#include <string>

#include "esqlrt.h"
#include "testkit/esql_client.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"  // TempDir

struct EsqlSession {
    testkit::TempDir dir;
    testkit::EsqlConnection conn;
    _sqlca& ca = conn.ca;
    int serial = 0;
    std::string file;  // the current database's file
    std::string name;  // its name without ".db"

    std::string message() { return testkit::esql_message(&ca); }
    bool exec(const char* sql) { return conn.run(sql) == 0; }
    // Names the next database (file, name); create() makes it.
    void next() {
        name = "db" + std::to_string(++serial);
        file = dir.file(name + ".db");
    }
    // The named database made with "CREATE DATABASE '<file>' <clauses>", connected with the extra connect
    // text (";DBKEY=..." for an encrypted one) and holding the table the statement makes.
    bool create(const std::string& clauses, const std::string& connect_extra, const char* table) {
        std::string error;
        const std::string utility = dir.file(name + "u.db");
        if (!testkit::make_esql_database(utility, testkit::EsqlDbSpec{}, &error)) return false;
        if (!db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + utility).c_str())) return false;
        const bool ok = exec(("CREATE DATABASE '" + file + "' " + clauses).c_str());
        db_string_disconnect(&ca, "");
        return ok && connect(connect_extra) && exec(table);
    }
    bool connect(const std::string& connect_extra = "") {
        return db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + file + connect_extra).c_str());
    }
};
