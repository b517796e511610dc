// The databases of the synchronization benchmarks: a stand-in database made as the client's test
// fixtures make theirs (the options the client sets), with the benchmark's statements run on it and
// committed, and a plain SQLite file set up for the reference side. A fixture that cannot be made
// ends the program with its reason: no figure is taken from half a fixture.
#pragma once
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbtools/sync/sync_db_test_util.h"
#include "testkit/esql_client.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"

namespace benchsync {

[[noreturn]] inline void fail(const std::string& why) {
    fprintf(stderr, "fixture: %s\n", why.c_str());
    std::abort();
}

// A new client database `name` in dir with the statements run and committed; its connect string.
inline std::string client_database(const testkit::TempDir& dir, const std::string& name,
                                   const std::vector<std::string>& statements) {
    const std::string file = dir.file(name);
    std::string error;
    if (!testkit::make_esql_database(file, synctest::client_database_spec(), &error)) fail(error);
    const std::string connect = "UID=DBA;PWD=sql;DBF=" + file;
    testkit::EsqlConnection c;
    if (c.connect(connect) != 0) fail(testkit::esql_message(&c.ca));
    for (const std::string& sql : statements)
        if (c.run(sql) != 0) fail(sql.substr(0, 200) + ": " + testkit::esql_message(&c.ca));
    if (c.run("COMMIT") != 0) fail(testkit::esql_message(&c.ca));
    return connect;
}

// As client_database, with a transaction log beside the database (the upload is scanned from it),
// made as the client's test fixtures make theirs: a utility database's CREATE DATABASE.
inline std::string logged_client_database(const testkit::TempDir& dir, const std::string& name,
                                          const std::vector<std::string>& statements) {
    const std::string utility = dir.file(name + ".utility"), file = dir.file(name);
    std::string error;
    if (!testkit::make_esql_database(utility, testkit::EsqlDbSpec{}, &error)) fail(error);
    testkit::EsqlConnection u;
    if (u.connect("UID=DBA;PWD=sql;DBF=" + utility) != 0 ||
        u.run("CREATE DATABASE '" + file + "' LOG ON '" + file + ".log' DBA PASSWORD 'sql'") != 0)
        fail(testkit::esql_message(&u.ca));
    std::vector<std::string> all = {"GRANT ROLE \"MANAGE REPLICATION\" TO DBA"};
    for (const auto& option : synctest::client_database_spec().public_options)
        if (!option.second.empty())
            all.push_back("SET OPTION PUBLIC." + option.first + " = '" + option.second + "'");
    all.insert(all.end(), statements.begin(), statements.end());
    const std::string connect = "UID=DBA;PWD=sql;DBF=" + file;
    testkit::EsqlConnection c;
    if (c.connect(connect) != 0) fail(testkit::esql_message(&c.ca));
    for (const std::string& sql : all)
        if (c.run(sql) != 0) fail(sql.substr(0, 200) + ": " + testkit::esql_message(&c.ca));
    if (c.run("COMMIT") != 0) fail(testkit::esql_message(&c.ca));
    return connect;
}

// A new SQLite file `name` in dir with the setup script run; its path.
inline std::string reference_database(const testkit::TempDir& dir, const std::string& name,
                                      const std::string& setup) {
    const std::string file = dir.file(name);
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) fail("cannot make " + file);
    if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
    sqlite3_close(db);
    return file;
}

}  // namespace benchsync
