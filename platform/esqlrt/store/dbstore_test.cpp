// The server's database files: made by CREATE DATABASE, filled through SQL, read by the offline
// tools page by page, and opened again by the runtime.
#include "platform/esqlrt/store/dbstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbfile/dbfile_access.h"
#include "dbfile/dbfile_layout.h"
#include "esqlrt.h"
#include "testkit/descriptors.h"
#include "testkit/esql_client.h"
#include "testkit/esql_db.h"
#include "testkit/files.h"
#include "testkit/openssl_block_cipher.h"
#include "testkit/resfile_writer.h"
#include "testkit/stepped_child.h"
#include "utils/codec/hex.h"

using testkit::read_file;

namespace {

struct Form {
    const char* name;
    const char* clauses;
    const char* key;  // DBKEY
    const char* mirror;
};

const Form kForms[] = {
    {"plain", "CHECKSUM OFF ENCRYPTED OFF", nullptr, ""},
    {"checksummed", "CHECKSUM ON", nullptr, ""},
    // With a mirror, the log names move to a page of their own after the definition page.
    {"encrypted",
     "ENCRYPTED ON KEY 'it''s secret' ALGORITHM 'AES256' KEY DERIVATION ITERATIONS 2000 MIRROR "
     "'enc.mlg'",
     "it's secret", "enc.mlg"},
};

class Store : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(dir_.file("utility.db"), testkit::EsqlDbSpec{}, &error))
            << error;
        ASSERT_NE(db_init(&ca_), 0);
    }
    void TearDown() override { db_fini(&ca_); }

    std::string message() {
        char buf[256];
        return sqlerror_message(&ca_, buf, sizeof buf);
    }
    int32_t connect(const std::string& file, const char* key, const char* password = "pw") {
        std::string text = "UID=DBA;PWD=" + std::string(password) + ";DBF=" + file;
        if (key) text += std::string(";DBKEY='") + (strchr(key, '\'') ? "it''s secret" : key) + "'";
        db_string_connect(&ca_, text.c_str());
        return ca_.sqlcode;
    }
    void disconnect() { db_string_disconnect(&ca_, ""); }
    void exec(const std::string& sql) {
        dbpp_execute_imm(&ca_, sql.c_str(), 0);
        ASSERT_EQ(ca_.sqlcode, 0) << sql << ": " << message();
    }
    // One text row of a query, or the SQLCODE after "#".
    std::string value(const char* sql) {
        sqlda* d = alloc_sqlda(1);
        d->sqld = 1;
        std::vector<char> buf(300);
        d->sqlvar[0].sqltype = ESQL_TYPE_VARCHAR;
        d->sqlvar[0].sqllen = 256;
        d->sqlvar[0].sqldata = buf.data();
        dbpp_prepare_exec_drop(&ca_, sql, nullptr, d);
        free_sqlda(d);
        if (ca_.sqlcode) return "#" + std::to_string(ca_.sqlcode);
        uint16_t n;
        memcpy(&n, buf.data(), 2);
        return std::string(buf.data() + 2, n);
    }
    // Creates the database through a connection to the utility database.
    void create(const Form& f, const std::string& file, const std::string& log) {
        ASSERT_EQ(connect(dir_.file("utility.db"), nullptr, "sql"), 0) << message();
        exec("CREATE DATABASE '" + file + "' \n\tLOG ON '" + log + "' \n\tPAGE SIZE 4096 \n\t" + f.clauses +
             " \n\tDBA USER 'DBA' \n\tDBA PASSWORD 'pw' \n");
        disconnect();
    }

    // A database of the form (none: a plain SQLite file) for the tests that run over each, made,
    // connected to and given the table t of the definition.
    void make_connected(const Form* f, const std::string& file, const std::string& table) {
        if (f) {
            const std::string name = file.substr(file.rfind('/') + 1);
            ASSERT_NO_FATAL_FAILURE(create(*f, file, name.substr(0, name.size() - 3) + ".log"));
        } else {
            std::string error;
            ASSERT_TRUE(testkit::make_esql_database(file, testkit::EsqlDbSpec{}, &error)) << error;
        }
        ASSERT_EQ(connect(file, f ? f->key : nullptr, f ? "pw" : "sql"), 0) << message();
        ASSERT_NO_FATAL_FAILURE(exec("CREATE TABLE t (" + table + ")"));
    }

    // As make_connected, with 800 rows named prefix and their number committed, then disconnected.
    void make_filled(const Form* f, const std::string& file, const std::string& prefix) {
        ASSERT_NO_FATAL_FAILURE(make_connected(f, file, "id INTEGER PRIMARY KEY, name VARCHAR(3300)"));
        ASSERT_NO_FATAL_FAILURE(
            exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 800)"
                 " INSERT INTO t SELECT i, '" +
                 prefix + "' || i FROM n"));
        ASSERT_NO_FATAL_FAILURE(exec("COMMIT"));
        disconnect();
    }

    testkit::TempDir dir_;
    testkit::ScopedBlockCipherProvider crypto_;
    _sqlca ca_;
};

const char kRows[] =
    "SELECT count(*) || ':' || sum(id) || ':' || sum(length(name)) || ':' || max(name) FROM t";

TEST_F(Store, CreatedFilledReadOfflineAndReopened) {
    for (const Form& f : kForms) {
        SCOPED_TRACE(f.name);
        std::string file = dir_.file(std::string(f.name) + ".db"), log = std::string(f.name) + ".log";
        create(f, file, log);
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        ASSERT_EQ(connect(file, f.key), 0) << message();
        exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(60))");
        exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
            " INSERT INTO t SELECT i, 'row number ' || i || ' of the test table' FROM n");
        exec("DELETE FROM t WHERE id % 7 = 0");
        std::string rows = value(kRows);
        ASSERT_EQ(rows.substr(0, 5), "2572:");
        exec("COMMIT");
        disconnect();

        // Offline: every page read, checked and decrypted; SQLite's page 1 follows the definition page.
        std::vector<uint8_t> bytes = read_file(file);
        ASSERT_EQ(bytes.size() % 4096, 0u);
        size_t pages = bytes.size() / 4096;
        ASSERT_GT(pages, 20u);
        a_dbtools_vars vars;
        std::vector<uint8_t> header(4096), page(4096);
        UTErrorCode err;
        ASSERT_EQ(1, OpenDB(file.c_str(), f.key, 0, header.data(), &err, &vars, nullptr, true, O_RDONLY, 0))
            << err.code;
        for (uint32_t n = 1; n < pages; ++n) {
            int32_t code = 0;
            ASSERT_EQ(1, ReadDBPage(&vars, page.data(), n, nullptr, true, &code)) << n << " " << code;
            if (n == 1 && *f.mirror) continue;  // the names page
            EXPECT_EQ(dbpage::get32(page.data(), dbpage::PAGE_NO), n);
            EXPECT_NE(page[dbpage::PAGE_TYPE], dbpage::TYPE_TABLE);
            if (n == (*f.mirror ? 2u : 1u)) {
                EXPECT_EQ(0, memcmp(page.data() + dbpage::HEAD_SIZE, "SQLite format 3", 16));
            }
        }
        CloseDB(&vars);
        // Encrypted pages show nothing of the rows.
        std::string all(bytes.begin(), bytes.end());
        EXPECT_EQ(all.find("of the test table") == std::string::npos, f.key != nullptr);

        std::string log_path = dir_.file(log);
        EXPECT_EQ(-1, DBIsDBLogFileImpl(file.c_str(), nullptr));
        EXPECT_EQ(3, DBIsDBLogFileImpl(log_path.c_str(), nullptr));
        a_db_offset_info info;
        EXPECT_EQ(1, DBGetDBOffsetInfoImpl(file.c_str(), &info, nullptr));
        EXPECT_EQ(1, DBGetDBOffsetInfoImpl(log_path.c_str(), &info, nullptr));
        char log_name[300], mirror[300];
        std::vector<char> name(file.begin(), file.end());
        name.push_back(0);
        uint32_t rollback = 0;
        ASSERT_EQ(1, GetLogFilenames(log_name, sizeof log_name, mirror, sizeof mirror, name.data(), f.key,
                                     &vars, nullptr, false, 8, &rollback));
        EXPECT_STREQ(log_name, log_path.c_str());
        // A relative name stands beside the database file, as the log's does.
        EXPECT_EQ(std::string(mirror), *f.mirror ? dir_.file(f.mirror) : std::string());
        CloseDB(&vars);

        ASSERT_EQ(connect(file, f.key), 0) << message();
        EXPECT_EQ(value(kRows), rows);
        disconnect();

        // A copy of the file is the same database.
        std::string copy = dir_.file(std::string(f.name) + "-copy.db");
        {
            std::ofstream out(copy, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        }
        ASSERT_EQ(connect(copy, f.key), 0) << message();
        EXPECT_EQ(value(kRows), rows);
        disconnect();
    }
}

TEST_F(Store, KeysThatDoNotOpenTheFileFailToConnect) {
    const Form& f = kForms[2];
    std::string file = dir_.file("enc.db");
    create(f, file, "enc.log");
    EXPECT_EQ(connect(file, nullptr), SQLE_BAD_ENCRYPTION_KEY);
    EXPECT_EQ(connect(file, "wrong"), SQLE_BAD_ENCRYPTION_KEY);
    ASSERT_EQ(connect(file, f.key), 0) << message();
    disconnect();
}

TEST_F(Store, AFlippedByteIsDamageOnBothPaths) {
    for (const Form& f : {kForms[1], kForms[2]}) {
        SCOPED_TRACE(f.name);
        std::string file = dir_.file(std::string("d") + f.name + ".db");
        create(f, file, std::string("d") + f.name + ".log");
        ASSERT_EQ(connect(file, f.key), 0) << message();
        exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(60))");
        exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
            " INSERT INTO t SELECT i, 'row number ' || i FROM n");
        exec("COMMIT");
        disconnect();
        std::vector<uint8_t> bytes = read_file(file);
        uint32_t last = static_cast<uint32_t>(bytes.size() / 4096 - 1);
        bytes[last * 4096 + 1000] ^= 0x08;
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        }

        a_dbtools_vars vars;
        std::vector<uint8_t> header(4096), page(4096);
        UTErrorCode err;
        ASSERT_EQ(1, OpenDB(file.c_str(), f.key, 0, header.data(), &err, &vars, nullptr, true, O_RDONLY, 0));
        int32_t code = 0;
        EXPECT_EQ(0, ReadDBPage(&vars, page.data(), last, nullptr, true, &code));
        EXPECT_EQ(DBERR_CHECKSUM, code);
        CloseDB(&vars);

        ASSERT_EQ(connect(file, f.key), 0) << message();
        EXPECT_EQ(value("SELECT max(length(name)) FROM t"), "#" + std::to_string(SQLE_DATABASE_CORRUPT));
        EXPECT_NE(message().find("damaged"), std::string::npos) << message();
        disconnect();
    }
}

// A file that holds no database says so, rather than failing the login as if it were one.
TEST_F(Store, FilesThatHoldNoDatabaseSaySo) {
    create(kForms[0], dir_.file("whole.db"), "whole.log");
    const std::vector<uint8_t> whole = read_file(dir_.file("whole.db"));
    ASSERT_GT(whole.size(), 4096u);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty.db", {}},
        {"header.db", std::vector<uint8_t>(whole.begin(), whole.begin() + 4096)},
        {"text.db", std::vector<uint8_t>(5000, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::write_file(dir_.file(c.name), c.bytes);
        EXPECT_EQ(connect(dir_.file(c.name), nullptr), SQLE_DATABASE_NOT_FOUND);
        EXPECT_NE(message().find("not a database"), std::string::npos) << message();
    }
}

// A process killed (SIGKILL) in the middle of a transaction whose pages already reached the file,
// after five commits of its own: every commit it reported is there, the open transaction is undone
// from its journal (encrypted with the database), and no journal is left to undo anything again.
// Over a plain SQLite file and the store without and with a key (the checksums do not touch the
// journal). About 2 s a form under the sanitizers: the open transaction must outgrow the page cache.
TEST_F(Store, AKilledProcessKeepsItsCommitsAndLosesItsOpenTransaction) {
    constexpr int kCommits = 5;
    for (const Form* f : {static_cast<const Form*>(nullptr), &kForms[0], &kForms[2]}) {
        SCOPED_TRACE(f ? f->name : "plain SQLite file");
        const std::string file = dir_.file(std::string(f ? f->name : "sqlite") + "-killed.db");
        const char* key = f ? f->key : nullptr;
        const char* password = f ? "pw" : "sql";
        ASSERT_NO_FATAL_FAILURE(make_filled(f, file, "original row "));
        // The journal stays a side file of this connection's making, and temporary data in memory. The
        // dialect has no PRAGMA statement, so this asks the store's own connection.
        if (f) {
            sqlite3* db = nullptr;
            ASSERT_EQ(esqlrt::open_store(file, key ? key : "", &db).sqlcode, 0);
            for (const char* pragma :
                 {"PRAGMA journal_mode = WAL", "PRAGMA journal_mode = DELETE", "PRAGMA temp_store = FILE"})
                EXPECT_NE(sqlite3_exec(db, pragma, nullptr, nullptr, nullptr), SQLITE_OK) << pragma;
            sqlite3_close_v2(db);
        }

        int report[2];
        ASSERT_EQ(pipe(report), 0);
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(report[0]);
            if (connect(file, key, password) != 0) _exit(1);
            for (int32_t i = 1; i <= kCommits; ++i) {
                const std::string id = std::to_string(3000 + i);
                dbpp_execute_imm(&ca_, ("INSERT INTO t VALUES (" + id + ", 'committed " + id + "')").c_str(),
                                 0);
                if (ca_.sqlcode != 0) _exit(2);
                dbpp_execute_imm(&ca_, "COMMIT", 0);
                if (ca_.sqlcode != 0 || write(report[1], &i, sizeof i) != sizeof i) _exit(3);
            }
            // More changed than the page cache holds, so that pages reach the file before a commit.
            dbpp_execute_imm(&ca_, "UPDATE t SET name = 'changed secret ' || id || printf('%.3200c', 'x')",
                             0);
            const int32_t open_work = ca_.sqlcode == 0 ? 0 : -1;
            if (write(report[1], &open_work, sizeof open_work) != sizeof open_work) _exit(4);
            for (;;) pause();
        }
        close(report[1]);
        std::vector<int32_t> reported;
        int32_t n = 0;
        while (reported.size() < kCommits + 1 && read(report[0], &n, sizeof n) == sizeof n)
            reported.push_back(n);
        close(report[0]);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        ASSERT_EQ(reported, (std::vector<int32_t>{1, 2, 3, 4, 5, 0}));

        const std::vector<uint8_t> journal = read_file(file + "-journal");
        ASSERT_GT(journal.size(), 4096u);
        if (key) {
            const std::string text(journal.begin(), journal.end());
            EXPECT_EQ(text.find("original row"), std::string::npos);
        }
        ASSERT_EQ(connect(file, key, password), 0) << message();
        EXPECT_EQ(value("SELECT count(*) || ':' || sum(name LIKE 'original row %') FROM t"), "805:800");
        EXPECT_EQ(
            value("SELECT count(*) || ':' || min(id) || ':' || max(id) FROM t WHERE name LIKE 'committed %'"),
            "5:3001:3005");
        disconnect();
        struct stat st;
        EXPECT_TRUE(stat((file + "-journal").c_str(), &st) != 0 || st.st_size == 0);
    }
}

// Two processes commit into one file at the same time and are killed right after each has seen
// some of its commits return: every commit either reported is there, each transaction whole (both
// of its rows or neither), one writer's commits in the order made; the file reads clean.
TEST_F(Store, TwoProcessesCommittingTogetherBothKeepTheirCommitsWhenKilled) {
    constexpr int32_t kSeen = 6;    // commits each writer reports before both are killed
    constexpr int32_t kMost = 400;  // a writer stops there (never reached while both run)
    for (const Form* f : {static_cast<const Form*>(nullptr), &kForms[0], &kForms[2]}) {
        SCOPED_TRACE(f ? f->name : "plain SQLite file");
        const std::string file = dir_.file(std::string(f ? f->name : "sqlite") + "-two.db");
        const char* key = f ? f->key : nullptr;
        const char* password = f ? "pw" : "sql";
        ASSERT_NO_FATAL_FAILURE(make_connected(f, file, "id INTEGER PRIMARY KEY, name VARCHAR(3300)"));
        ASSERT_NO_FATAL_FAILURE(exec("COMMIT"));
        disconnect();

        int go[2];
        ASSERT_EQ(pipe(go), 0);
        int report[2][2];
        pid_t child[2];
        fflush(nullptr);
        for (int w = 0; w < 2; ++w) {
            ASSERT_EQ(pipe(report[w]), 0);
            child[w] = fork();
            ASSERT_GE(child[w], 0);
            if (child[w] != 0) {
                close(report[w][1]);
                continue;
            }
            close(go[1]);
            close(report[w][0]);
            if (connect(file, key, password) != 0) _exit(1);
            char start = 0;
            if (read(go[0], &start, 1) != 1) _exit(2);
            for (int32_t i = 1; i <= kMost; ++i) {
                // Two rows a transaction, the second long enough to span pages.
                const std::string id = std::to_string((w + 1) * 100000 + i * 2);
                const std::string id2 = std::to_string((w + 1) * 100000 + i * 2 + 1);
                dbpp_execute_imm(
                    &ca_, ("INSERT INTO t VALUES (" + id + ", 'w" + std::to_string(w) + " first')").c_str(),
                    0);
                if (ca_.sqlcode != 0) _exit(3);
                dbpp_execute_imm(&ca_,
                                 ("INSERT INTO t VALUES (" + id2 + ", 'w" + std::to_string(w) +
                                  " second ' || printf('%.3000c', 'x'))")
                                     .c_str(),
                                 0);
                if (ca_.sqlcode != 0) _exit(4);
                dbpp_execute_imm(&ca_, "COMMIT", 0);
                if (ca_.sqlcode != 0 || write(report[w][1], &i, sizeof i) != sizeof i) _exit(5);
            }
            for (;;) pause();
        }
        close(go[0]);
        // Both start together: one byte each.
        ASSERT_EQ(write(go[1], "gg", 2), 2);
        int32_t seen[2] = {0, 0};
        for (int w = 0; w < 2; ++w) {
            int32_t n = 0;
            while (seen[w] < kSeen && read(report[w][0], &n, sizeof n) == sizeof n) seen[w] = n;
        }
        for (pid_t c : child) kill(c, SIGKILL);
        for (int w = 0; w < 2; ++w) {
            int status = 0;
            ASSERT_EQ(waitpid(child[w], &status, 0), child[w]);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << w << ": " << status;
            // Every commit reported before the kill counts.
            int32_t n = 0;
            while (read(report[w][0], &n, sizeof n) == sizeof n) seen[w] = n;
            close(report[w][0]);
        }
        close(go[1]);
        ASSERT_GE(seen[0], kSeen);
        ASSERT_GE(seen[1], kSeen);

        ASSERT_EQ(connect(file, key, password), 0) << message();
        for (int w = 0; w < 2; ++w) {
            SCOPED_TRACE(w);
            const std::string base = std::to_string((w + 1) * 100000);
            const std::string mine = " FROM t WHERE id BETWEEN " + base + " AND " + base + " + 99999";
            // Whole transactions, numbered 1..n with none missing, n at least the reported ones.
            const std::string got = value(("SELECT count(*) || ':' || coalesce(max(id), 0) || ':' || "
                                           "sum(name LIKE 'w" +
                                           std::to_string(w) + " second x%' AND length(name) = 3010)" + mine)
                                              .c_str());
            const size_t colon = got.find(':');
            ASSERT_NE(colon, std::string::npos) << got;
            const int32_t rows = std::stoi(got.substr(0, colon));
            const int32_t commits = rows / 2;
            EXPECT_GE(commits, seen[w]) << got;
            EXPECT_EQ(got, std::to_string(commits * 2) + ":" +
                               std::to_string((w + 1) * 100000 + commits * 2 + 1) + ":" +
                               std::to_string(commits));
        }
        disconnect();
        // The engine finds the file sound page by page.
        sqlite3* db = nullptr;
        if (f)
            ASSERT_EQ(esqlrt::open_store(file, key ? key : "", &db).sqlcode, 0);
        else
            ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_stmt* check = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
        sqlite3_finalize(check);
        sqlite3_close_v2(db);
    }
}

// Short connections come and go beside one that stays, from one thread and from several at once,
// each writing a row: the descriptors of the file, its log and its mirror are shared and given back,
// and the process holds as many after them as before.
TEST_F(Store, ShortConnectionsBesideALongOneLeaveNoDescriptorsOpen) {
    for (const Form* f : {&kForms[0], &kForms[2]}) {
        SCOPED_TRACE(f->name);
        const std::string file = dir_.file(std::string(f->name) + "-short.db");
        ASSERT_NO_FATAL_FAILURE(make_connected(f, file, "id INTEGER PRIMARY KEY"));
        ASSERT_NO_FATAL_FAILURE(exec("COMMIT"));
        const std::string text = "UID=DBA;PWD=pw;DBF=" + file + (f->key ? ";DBKEY='it''s secret'" : "");
        std::atomic<int> rows{0};
        auto short_ones = [&](int count, std::string* error) {
            for (int i = 0; i < count && error->empty(); ++i) {
                testkit::EsqlConnection c;
                if (c.connect(text) != 0 ||
                    c.run("INSERT INTO t VALUES (" + std::to_string(++rows) + ")") != 0 ||
                    c.run("COMMIT") != 0)
                    *error = testkit::esql_message(&c.ca);
            }
        };
        std::string error;
        short_ones(1, &error);
        ASSERT_EQ(error, "");
        const size_t before = testkit::open_descriptors();
        short_ones(60, &error);
        ASSERT_EQ(error, "");
        EXPECT_EQ(testkit::open_descriptors(), before);
        std::vector<std::string> errors(4);
        std::vector<std::thread> threads;
        for (std::string& e : errors) threads.emplace_back(short_ones, 15, &e);
        for (std::thread& t : threads) t.join();
        for (const std::string& e : errors) EXPECT_EQ(e, "");
        EXPECT_EQ(testkit::open_descriptors(), before);
        EXPECT_EQ(value("SELECT count(*) FROM t"), std::to_string(rows.load()));
        disconnect();
    }
}

// A writer's process dies in its commit, its first page written only in part (a power cut in the
// write): the page fails its check, and the journal holds it whole. A connection made next puts
// the page back from the journal and reads the rows committed before; it does not take the file
// for damaged at its first look at the header, made before any lock, as it would not one that
// another connection is writing at that moment.
TEST_F(Store, APageCutOffInItsWriteIsPutBackFromTheJournal) {
    for (const Form* f : {&kForms[1], &kForms[2]}) {
        SCOPED_TRACE(f->name);
        const std::string file = dir_.file(std::string(f->name) + "-torn.db");
        const std::string key = f->key ? f->key : "";
        ASSERT_NO_FATAL_FAILURE(make_filled(f, file, "kept "));
        const std::vector<uint8_t> before = read_file(file);
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The commit dies at its first write past the file's end, the first page written.
            sqlite3* db = nullptr;
            if (esqlrt::open_store(file, key, &db).sqlcode != 0) _exit(1);
            if (sqlite3_exec(db,
                             "BEGIN; CREATE TABLE lost (v BLOB);"
                             " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)"
                             " INSERT INTO lost SELECT randomblob(3000) FROM n",
                             nullptr, nullptr, nullptr) != SQLITE_OK)
                _exit(2);
            signal(SIGXFSZ, SIG_DFL);
            const struct rlimit limit = {before.size(), before.size()};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
        std::vector<uint8_t> torn = read_file(file);
        ASSERT_EQ(torn.size(), before.size());
        // The first page the commit wrote, the engine's first (pages of 4096 bytes).
        size_t first = 0;
        while (first < torn.size() &&
               std::equal(torn.begin() + first, torn.begin() + first + 4096, before.begin() + first))
            first += 4096;
        ASSERT_LT(first, torn.size());
        // The second half of the page as it was.
        std::copy(before.begin() + first + 2048, before.begin() + first + 4096, torn.begin() + first + 2048);
        testkit::write_file(file, torn);

        ASSERT_EQ(connect(file, f->key), 0) << message();
        EXPECT_EQ(value("SELECT count(*) || ':' || min(name) FROM t"), "800:kept 1");
        EXPECT_EQ(value("SELECT count(*) FROM lost"), "#" + std::to_string(SQLE_TABLE_NOT_FOUND));
        disconnect();
    }
}

// A process out of descriptors: the work that needs a file opened fails saying so, not that the
// database is missing, damaged or read-only, and goes on once descriptors are free again. Run in a
// child whose descriptor limit is lowered and filled, with none free and then with one more free at
// each step, so that each of the opens a commit or a connection makes is the one that fails in turn:
// a commit on the open connection, a connection that writes while the first one reads, and one that
// writes to a database without a log.
TEST_F(Store, WithoutDescriptorsTheErrorSaysSo) {
    const std::string file = dir_.file("limited.db");
    ASSERT_NO_FATAL_FAILURE(make_connected(&kForms[2], file, "id INTEGER PRIMARY KEY"));
    ASSERT_NO_FATAL_FAILURE(exec("COMMIT"));
    const std::string text = "UID=DBA;PWD=pw;DBF=" + file + ";DBKEY='it''s secret'";
    // A database without a log: a connection to it opens its file and journal, no log.
    const std::string unlogged = "UID=DBA;PWD=pw;DBF=" + dir_.file("unlogged.db");
    {
        testkit::EsqlConnection utility, c;
        ASSERT_EQ(utility.connect("UID=DBA;PWD=sql;DBF=" + dir_.file("utility.db")), 0);
        ASSERT_EQ(utility.run("CREATE DATABASE '" + dir_.file("unlogged.db") + "' LOG OFF DBA PASSWORD 'pw'"),
                  0)
            << testkit::esql_message(&utility.ca);
        ASSERT_EQ(c.connect(unlogged), 0) << testkit::esql_message(&c.ca);
        ASSERT_EQ(c.run("CREATE TABLE t (id INTEGER PRIMARY KEY)"), 0);
        ASSERT_EQ(c.run("COMMIT"), 0);
    }
    testkit::SteppedChild child;
    ASSERT_TRUE(child.start([&](int report, int) {
        int next = 0;
        std::string out;
        auto note = [&](const std::string& what, int32_t code, const std::string& error) {
            out += what + "|" + std::to_string(code) + "|" + error + "\n";
        };
        const struct Case {
            const char* what;
            std::function<std::pair<int32_t, std::string>()> run;
        } cases[] = {
            {"commit",
             [&] {
                 dbpp_execute_imm(&ca_, ("INSERT INTO t VALUES (" + std::to_string(++next) + ")").c_str(), 0);
                 if (ca_.sqlcode == 0) dbpp_execute_imm(&ca_, "COMMIT", 0);
                 const auto r = std::make_pair(ca_.sqlcode, message());
                 if (r.first) dbpp_execute_imm(&ca_, "ROLLBACK", 0);
                 return r;
             }},
            {"connection",
             [&] {
                 const std::string read = value("SELECT count(*) FROM t");
                 testkit::EsqlConnection c;
                 if (c.connect(text) == 0) c.run("INSERT INTO t VALUES (0)");
                 const auto r = std::make_pair(c.ca.sqlcode, testkit::esql_message(&c.ca));
                 c.run("ROLLBACK");
                 dbpp_execute_imm(&ca_, "COMMIT", 0);
                 return read[0] == '#' ? std::make_pair(-1, "the read failed: " + read) : r;
             }},
            {"connection without a log",
             [&] {
                 testkit::EsqlConnection c;
                 if (c.connect(unlogged) == 0) c.run("INSERT INTO t VALUES (1)");
                 const auto r = std::make_pair(c.ca.sqlcode, testkit::esql_message(&c.ca));
                 c.run("ROLLBACK");
                 return r;
             }},
        };
        // Each once with descriptors to spare: the sanitizer build's check of objects' types
        // needs two to look at a type the first time it meets it.
        for (const Case& c : cases) c.run();
        struct rlimit lim;
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = testkit::open_descriptors() + 32;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 1;
        for (int free = 0; free <= 8; ++free) {
            std::vector<int> taken;
            if (!testkit::leave_free(size_t(free), &taken)) return 2;
            for (const Case& c : cases) {
                const auto r = c.run();
                note(std::string(c.what) + " with " + std::to_string(free) + " free", r.first, r.second);
            }
            for (int fd : taken) close(fd);
        }
        for (const Case& c : cases) {
            const auto r = c.run();
            note(std::string(c.what) + " at last", r.first, r.second);
        }
        note("rows", 0, value("SELECT count(*) || ':' || max(id) FROM t"));
        return write(report, out.data(), out.size()) == ssize_t(out.size()) ? 0 : 3;
    }));
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(child.report, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << got;
    // Each line: what, its SQLCODE, its text.
    std::istringstream lines(got);
    int failed = 0, commits = 0;
    for (std::string line; std::getline(lines, line);) {
        SCOPED_TRACE(line);
        const size_t bar = line.find('|'), second = line.find('|', bar + 1);
        ASSERT_NE(second, std::string::npos);
        const std::string what = line.substr(0, bar), code = line.substr(bar + 1, second - bar - 1);
        if (what == "rows") {
            // Every commit that succeeded is there (the first one's too), and none that failed.
            EXPECT_EQ(line.substr(second + 1),
                      std::to_string(commits + 1) + ":" + std::to_string(commits + failed + 1));
            continue;
        }
        const bool commit = what.rfind("commit", 0) == 0;
        if (code == "0") {
            commits += commit;
            continue;
        }
        failed += commit;
        EXPECT_EQ(what.find("at last"), std::string::npos);
        EXPECT_EQ(code, "-305");
        EXPECT_NE(line.find("too many open files"), std::string::npos);
    }
    EXPECT_GT(failed, 0);
}

// A statement prepared outside a transaction reads the catalogue under one read lock of the file,
// let go when the preparation ends, failed or not: a writer that does not wait commits right
// after each one, and the statements then run on what it wrote.
TEST_F(Store, APreparationOutsideATransactionLeavesTheFileFreeForWriters) {
    const std::string file = dir_.file("prepared.db");
    ASSERT_NO_FATAL_FAILURE(make_connected(nullptr, file, "id INTEGER PRIMARY KEY, name VARCHAR(40)"));
    ASSERT_NO_FATAL_FAILURE(exec("COMMIT"));
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(writer, 0);
    struct Case {
        const char* sql;
        bool prepares;
    };
    const Case kCases[] = {
        {"SELECT count(*) FROM t", true},
        {"INSERT INTO t VALUES (100, 'prepared')", true},
        {"UPDATE t SET name = 'updated' WHERE id = 1", true},
        {"DELETE FROM t WHERE id = 2", true},
        {"SELECT * FROM no_such_table", false},
        {"INSERT INTO t (no_such_column) VALUES (1)", false},
    };
    std::vector<unsigned short> prepared;
    int written = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.sql);
        unsigned short number = 0;
        dbpp_prepare_describe_16(&ca_, nullptr, &number, c.sql, nullptr, nullptr, 0);
        EXPECT_EQ(ca_.sqlcode == 0, c.prepares) << message();
        if (ca_.sqlcode == 0) prepared.push_back(number);
        ++written;
        const std::string insert = "INSERT INTO t VALUES (" + std::to_string(written) + ", 'by the writer')";
        EXPECT_EQ(sqlite3_exec(writer, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(writer);
    }
    sqlite3_close_v2(writer);
    for (unsigned short number : prepared) {
        dbpp_execute_into(&ca_, nullptr, &number, nullptr, nullptr);
        EXPECT_TRUE(ca_.sqlcode == 0 || ca_.sqlcode == SQLE_NOTFOUND) << message();
        dbpp_dropstmt(&ca_, nullptr, &number);
    }
    ASSERT_NO_FATAL_FAILURE(exec("COMMIT"));
    EXPECT_EQ(value("SELECT count(*) || ':' || sum(id) FROM t"), "6:119");
    EXPECT_EQ(value("SELECT name FROM t WHERE id = 1"), "updated");
    EXPECT_EQ(value("SELECT name FROM t WHERE id = 100"), "prepared");
}

// Another process holds the file's exclusive lock, as a commit does while it writes: a connection
// made meanwhile waits for the commit (the engine's busy time-out) from its very first statement,
// not "database is locked" at once. Over a plain SQLite file and the store without and with a key.
TEST_F(Store, AConnectionMadeDuringAnotherProcesssCommitWaitsForIt) {
    for (const Form* f : {static_cast<const Form*>(nullptr), &kForms[0], &kForms[2]}) {
        SCOPED_TRACE(f ? f->name : "plain SQLite file");
        const std::string file = dir_.file(std::string(f ? f->name : "sqlite") + "-busy.db");
        const char* key = f ? f->key : nullptr;
        const char* password = f ? "pw" : "sql";
        ASSERT_NO_FATAL_FAILURE(make_connected(f, file, "id INTEGER PRIMARY KEY"));
        ASSERT_NO_FATAL_FAILURE(exec("COMMIT"));
        disconnect();

        int locked[2];
        ASSERT_EQ(pipe(locked), 0);
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(locked[0]);
            sqlite3* db = nullptr;
            const bool opened =
                f ? esqlrt::open_store(file, key ? key : "", &db).sqlcode == 0
                  : sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
            if (!opened || sqlite3_exec(db, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)", nullptr, nullptr,
                                        nullptr) != SQLITE_OK)
                _exit(1);
            const char one = 1;
            if (write(locked[1], &one, 1) != 1) _exit(2);
            // Held well past the moment the parent starts to connect.
            usleep(400000);
            _exit(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 3);
        }
        close(locked[1]);
        char got = 0;
        ASSERT_EQ(read(locked[0], &got, 1), 1);
        close(locked[0]);
        EXPECT_EQ(connect(file, key, password), 0) << message();
        if (ca_.sqlcode == 0) {
            EXPECT_EQ(value("SELECT count(*) FROM t"), "1");
            disconnect();
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// The journal is kept between transactions: while one is open its start holds the transaction's
// header (an encrypted journal's a nonce of its own, never the last one's), and once it commits the
// start is zeros on disk, which every reader takes for an ended transaction. A close removes it.
TEST_F(Store, AKeptJournalStartsEachTransactionAfreshAndReadsAsEndedAfterIt) {
    for (const Form* f : {static_cast<const Form*>(nullptr), &kForms[0], &kForms[2]}) {
        SCOPED_TRACE(f ? f->name : "plain SQLite file");
        const std::string file = dir_.file(std::string(f ? f->name : "sqlite") + "-kept.db");
        const std::string journal = file + "-journal";
        const char* key = f ? f->key : nullptr;
        ASSERT_NO_FATAL_FAILURE(make_connected(f, file, "id INTEGER PRIMARY KEY, name VARCHAR(40)"));
        ASSERT_NO_FATAL_FAILURE(exec("COMMIT"));
        const std::vector<uint8_t> zeros(44, 0);
        std::vector<std::vector<uint8_t>> starts;
        for (int i = 1; i <= 3; ++i) {
            ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO t VALUES (" + std::to_string(i) + ", 'secret row')"));
            std::vector<uint8_t> open_start = read_file(journal);
            ASSERT_GE(open_start.size(), 44u);
            open_start.resize(key ? 16 : 28);
            EXPECT_NE(open_start, std::vector<uint8_t>(open_start.size(), 0));
            starts.push_back(open_start);
            ASSERT_NO_FATAL_FAILURE(exec("COMMIT"));
            std::vector<uint8_t> ended = read_file(journal);
            ASSERT_GE(ended.size(), 44u);
            ended.resize(44);
            EXPECT_EQ(ended, zeros);
        }
        // Each transaction's nonce is its own (a header's random checksum seed differs too).
        EXPECT_NE(starts[0], starts[1]);
        EXPECT_NE(starts[1], starts[2]);
        EXPECT_NE(starts[0], starts[2]);
        // Another connection finds nothing to undo; the journal goes with the last close.
        _sqlca other{};
        ASSERT_NE(db_init(&other), 0);
        std::swap(ca_, other);
        EXPECT_EQ(connect(file, key, f ? "pw" : "sql"), 0) << message();
        EXPECT_EQ(value("SELECT count(*) FROM t WHERE name = 'secret row'"), "3");
        disconnect();
        std::swap(ca_, other);
        db_fini(&other);
        disconnect();
        struct stat st;
        EXPECT_NE(stat(journal.c_str(), &st), 0);
    }
}

// A journal holds a transaction whose writer is alive in another process, or one whose writer was
// killed inside it: before its journal was flushed (no page changed, the engine undoes nothing and
// leaves the journal), or after pages reached the file (the engine plays the journal back). A
// connection opening the file tells them apart: only a dead writer's transaction is reported, with
// where the database recorded its log's end, and the live one's writer commits unharmed.
TEST_F(Store, AJournalLeftByADeadWriterIsToldFromALiveOne) {
    struct Case {
        const char* name;
        bool killed;
        bool pages_written;   // the writer changed more than its page cache holds
        bool undone_at_open;  // the engine of the opening connection undoes it
        bool found_reading;   // found in the journal under a read
        bool found_writing;   // found when the connection starts to write
    } cases[] = {
        {"alive", false, false, false, false, false},
        {"killed_before_flush", true, false, false, true, true},
        {"killed_with_pages_written", true, true, true, false, false},
    };
    for (const Form* f : {&kForms[0], &kForms[2]}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f->name) + " " + c.name);
            // A folder each: the mirror's name is the form's.
            const std::string folder = dir_.file(std::string(f->name) + "-" + c.name);
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            const std::string file = folder + "/journal.db";
            ASSERT_NO_FATAL_FAILURE(make_filled(f, file, "row "));

            testkit::SteppedChild child;
            ASSERT_TRUE(child.start([&](int report, int go) {
                if (connect(file, f->key) != 0) return 1;
                dbpp_execute_imm(&ca_,
                                 c.pages_written
                                     ? "UPDATE t SET name = 'changed ' || id || printf('%.3200c', 'x')"
                                     : "INSERT INTO t VALUES (5000, 'open')",
                                 0);
                char byte = 0;
                if (ca_.sqlcode != 0 || write(report, "r", 1) != 1 || read(go, &byte, 1) != 1) return 2;
                dbpp_execute_imm(&ca_, "COMMIT", 0);
                return ca_.sqlcode == 0 ? 0 : 3;
            }));
            char byte = 0;
            ASSERT_EQ(read(child.report, &byte, 1), 1);
            if (c.killed) {
                kill(child.pid, SIGKILL);
                int status = 0;
                ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
            }

            sqlite3* db = nullptr;
            ASSERT_EQ(esqlrt::open_store(file, f->key ? f->key : "", &db).sqlcode, 0);
            const std::vector<uint8_t> def = read_file(file);
            ASSERT_GE(def.size(), 4096u);
            const uint64_t recorded = uint64_t(dbpage::get32(def.data(), dbpage::LOG_PAGE))
                                          << dbpage::get16(def.data(), dbpage::PAGE_SIZE_EXP) |
                                      dbpage::get16(def.data(), dbpage::LOG_OFFSET);
            uint64_t at = 0;
            EXPECT_EQ(esqlrt::take_rolled_back(db, &at), c.undone_at_open);
            EXPECT_EQ(at, c.undone_at_open ? recorded : 0u);
            // Asked under a read, and asked twice: the second asking finds the journal as it is.
            sqlite3_stmt* read = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &read, nullptr),
                      SQLITE_OK);
            ASSERT_EQ(sqlite3_step(read), SQLITE_ROW);
            at = 0;
            EXPECT_EQ(esqlrt::take_cut_off_journal(db, &at), c.found_reading);
            EXPECT_EQ(at, c.found_reading ? recorded : 0u);
            sqlite3_finalize(read);
            // Without a read, it is not asked.
            EXPECT_FALSE(esqlrt::take_cut_off_journal(db, &at));
            if (!c.killed) {
                ASSERT_EQ(write(child.go, "g", 1), 1);
                int status = 0;
                ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            }
            ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
                << sqlite3_errmsg(db);
            at = 0;
            EXPECT_EQ(esqlrt::take_rolled_back(db, &at), c.found_writing);
            EXPECT_EQ(at, c.found_writing ? recorded : 0u);
            EXPECT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close_v2(db);

            ASSERT_EQ(connect(file, f->key), 0) << message();
            EXPECT_EQ(value("SELECT count(*) || ':' || sum(name LIKE 'row %') FROM t"),
                      c.killed ? "800:800" : "801:800");
            disconnect();
            // The last close removes an ended journal, and keeps one a dead writer left, for the
            // next connection with the log to find.
            std::vector<uint8_t> journal = read_file(file + "-journal");
            journal.resize(std::min<size_t>(journal.size(), 44));
            EXPECT_EQ(journal != std::vector<uint8_t>(journal.size(), 0), c.found_reading);
        }
    }
}

TEST_F(Store, StatementsThatCannotMakeTheFile) {
    ASSERT_EQ(connect(dir_.file("utility.db"), nullptr, "sql"), 0) << message();
    struct Case {
        std::string sql;
        int32_t code;
    } cases[] = {
        {"CREATE DATABASE 'a.db' DBA PASSWORD 'pw' PAGE SIZE 3000", SQLE_ERROR},
        {"CREATE DATABASE 'a.db' DBA PASSWORD 'pw' ENCRYPTED ON", SQLE_ERROR},
        {"CREATE DATABASE 'a.db'", SQLE_ERROR},
        {"CREATE DATABASE 'a.db DBA PASSWORD 'pw'", SQLE_SYNTAX_ERROR},
        {"CREATE DATABASE 'utility.db' DBA PASSWORD 'pw'", SQLE_ERROR},
        {"CREATE DATABASE 'a.db' DBA PASSWORD 'pw' ENCRYPTED ON KEY 'k' ALGORITHM 'ROT13'",
         SQLE_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        dbpp_execute_imm(&ca_, c.sql.c_str(), 0);
        EXPECT_EQ(ca_.sqlcode, c.code) << c.sql;
    }
    EXPECT_NE(access(dir_.file("a.db").c_str(), F_OK), 0);
    // A relative name lands beside the database the statement was sent to, its log too.
    exec("CREATE DATABASE 'b.db' DBA PASSWORD 'pw' PAGE SIZE 1024");
    EXPECT_EQ(access(dir_.file("b.db").c_str(), F_OK), 0);
    EXPECT_EQ(access(dir_.file("b.log").c_str(), F_OK), 0);
    disconnect();
    ASSERT_EQ(connect(dir_.file("b.db"), nullptr), 0) << message();
    EXPECT_EQ(value("SELECT db_property('PageSize')"), "1024");
    disconnect();
}

// A database put back from a backup beside the side copy of a later definition page: the page the
// backup holds is read, not the copy (which the server retires once the page is on the disk).
TEST_F(Store, AFileRestoredBesideALaterSideCopyIsReadAsItIs) {
    for (const Form& f : kForms) {
        SCOPED_TRACE(f.name);
        const std::string file = dir_.file(std::string("restored_") + f.name + ".db");
        ASSERT_NO_FATAL_FAILURE(make_filled(&f, file, "kept"));
        const std::vector<uint8_t> backup = read_file(file);
        // One more definition page, as the server writes each.
        sqlite3* db = nullptr;
        ASSERT_EQ(esqlrt::open_store(file, f.key ? f.key : "", &db).sqlcode, 0);
        std::vector<uint8_t> page;
        ASSERT_TRUE(esqlrt::read_definition_page(db, &page));
        ASSERT_TRUE(std::equal(page.begin(), page.end(), backup.begin()));
        dbpage::put16(page.data(), dbpage::WORD_B, uint16_t(dbpage::get16(page.data(), dbpage::WORD_B) + 1));
        ASSERT_TRUE(esqlrt::write_definition_page(db, &page));
        esqlrt::close_store(db);
        testkit::write_file(file, backup);
        ASSERT_EQ(esqlrt::open_store(file, f.key ? f.key : "", &db).sqlcode, 0);
        std::vector<uint8_t> read;
        EXPECT_TRUE(esqlrt::read_definition_page(db, &read));
        esqlrt::close_store(db);
        EXPECT_TRUE(std::equal(read.begin(), read.end(), backup.begin()))
            << "generation " << dbpage::get16(read.data(), dbpage::WORD_B);
        EXPECT_TRUE(read_file(file) == backup);
    }
}

// db_property('Capabilities'): the file's capability bits and the server's own (70, 82), as
// hexadecimal text that the clients' checks read.
TEST_F(Store, CapabilitiesAreTheFilesAndTheServers) {
    struct Case {
        const char* form;  // null: the utility database, a file without a definition page
        const char* text;
    } cases[] = {
        {nullptr, "00000000000400400000000000000000"},
        {"plain", "00000004004400410000010000010000"},
        {"checksummed", "00000004004400410000010000010002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form ? c.form : "utility");
        std::string file = dir_.file("utility.db");
        if (c.form) {
            const Form* f = nullptr;
            for (const Form& k : kForms)
                if (strcmp(k.name, c.form) == 0) f = &k;
            ASSERT_TRUE(f);
            file = dir_.file(std::string("caps_") + c.form + ".db");
            create(*f, file, std::string("caps_") + c.form + ".log");
        }
        ASSERT_EQ(connect(file, nullptr, c.form ? "pw" : "sql"), 0) << message();
        std::string text = value("SELECT db_property( 'Capabilities' ) ");
        EXPECT_EQ(text, c.text);
        // The replication agent's publisher option; the store generation the synchronization client
        // checks for.
        EXPECT_TRUE(IsCapabilityBitSet(text.data(), text.size(), 82));
        EXPECT_TRUE(IsCapabilityBitSet(text.data(), text.size(), 70));
        disconnect();
    }
}

}  // namespace
