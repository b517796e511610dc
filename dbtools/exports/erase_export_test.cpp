// DBErase as a front end calls it, over a database, log and mirror written from the format
// description: what is erased, what is left, what is asked and reported.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "kxtool.h"
#include "testkit/conn_fixture.h"
#include "testkit/dbfile_writer.h"
#include "testkit/descriptors.h"
#include "testkit/esql_client.h"
#include "testkit/files.h"
#include "testkit/product_session.h"

using testkit::Captured;

namespace {

std::deque<short> g_answers;
std::vector<std::string> g_questions;
short answer_confirm(const char* text) {
    g_questions.push_back(text ? text : "(null)");
    if (g_answers.empty()) return 1;
    short a = g_answers.front();
    g_answers.pop_front();
    return a;
}

using testkit::present;

class Erase : public testkit::ProductSession {
  protected:
    void SetUp() override {
        ProductSession::SetUp();
        if (HasFatalFailure()) return;
        erase_ = entry<int (*)(an_erase_parms*)>("DBErase");
        ASSERT_TRUE(erase_);
        db_ = dir_.file("erase.db");
        log_ = dir_.file("erase.log");
        mirror_ = dir_.file("erase.mlg");
        g_answers.clear();
        g_questions.clear();
        Captured::clear();
    }
    void TearDown() override { ProductSession::TearDown(); }
    // A file of database `stamp`: the database (naming log and mirror by their plain names) or a log.
    static void write_file(const std::string& path, uint32_t stamp, bool log,
                           const std::string& log_name = "erase.log",
                           const std::string& mirror_name = "erase.mlg") {
        testkit::DbFileSpec spec;
        spec.db_stamp = stamp;
        if (log) {
            spec.file_no = 13;
        } else {
            spec.log_name = log_name;
            spec.mirror_name = mirror_name;
            // The header holds a log name of at most 40 bytes; a longer one needs the names page.
            if (!mirror_name.empty() || log_name.size() > 40) spec.names_page = 1;
        }
        testkit::DbFileWriter w(spec);
        if (spec.names_page) w.add_page(w.names_page());
        ASSERT_TRUE(w.write(path)) << path;
    }
    void write_set(uint32_t log_stamp = 7, uint32_t mirror_stamp = 7) {
        write_file(db_, 7, false);
        write_file(log_, log_stamp, true);
        write_file(mirror_, mirror_stamp, true);
    }
    int run(const std::string& name, unsigned char flags, unsigned short version = DB_TOOLS_VERSION_NUMBER) {
        an_erase_parms p = {};
        p.version = version;
        p.confirmrtn = answer_confirm;
        p.errorrtn = Captured::on_error;
        p.msgrtn = Captured::on_message;
        p.dbname = name.c_str();
        p.flags = flags;
        return erase_(&p);
    }
    int (*erase_)(an_erase_parms*) = nullptr;
    std::string db_, log_, mirror_;
};

// A copy of a database names the original's log: by its absolute path, or by a plain name when
// the copy lies beside the original. While a server runs the original, erasing the copy leaves
// that log and says so. Once it is stopped the log is still the original's: erasing the copy leaves
// it and says which file names it too; erasing the original then takes it.
TEST_F(Erase, FilesARunningServerHoldsStay) {
    struct Case {
        const char* name;
        std::string db, log, copy;
    } cases[] = {
        {"absolute log", dir_.file("abs.db"), dir_.file("abs.log"), dir_.file("copy-abs.db")},
        {"copy beside", dir_.file("near.db"), "near.log", dir_.file("copy-near.db")},
    };
    _sqlca ca{};
    ASSERT_NE(db_init(&ca), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db_string_connect(&ca, connect_string().c_str());
        testkit::esql_exec(&ca, "CREATE DATABASE '" + c.db + "' LOG ON '" + c.log + "' DBA PASSWORD 'pw'");
        db_string_disconnect(&ca, "");
        const std::string log = c.log[0] == '/' ? c.log : dir_.file(c.log);
        const std::vector<uint8_t> bytes = testkit::read_file(c.db);
        testkit::write_file(c.copy, bytes);
        db_string_connect(&ca, ("UID=DBA;PWD=pw;DBF=" + c.db).c_str());
        ASSERT_EQ(ca.sqlcode, 0);
        Captured::clear();
        EXPECT_EQ(run(c.copy, ERASE_FLAG_QUIET | ERASE_FLAG_NO_CONFIRM), 1);
        EXPECT_TRUE(present(log));
        EXPECT_TRUE(present(c.db));
        EXPECT_EQ(Captured::errors(), std::vector<std::string>{"#29933|" + log});
        db_string_disconnect(&ca, "");
        testkit::write_file(c.copy, bytes);
        Captured::clear();
        EXPECT_EQ(run(c.copy, ERASE_FLAG_NO_CONFIRM), 0);
        EXPECT_FALSE(present(c.copy));
        EXPECT_TRUE(present(log));
        EXPECT_TRUE(Captured::has(Captured::messages(), "#29671|" + log + "|" + c.db))
            << testing::PrintToString(Captured::messages());
        EXPECT_FALSE(Captured::has(Captured::messages(), "#5435"));
        EXPECT_TRUE(Captured::errors().empty()) << testing::PrintToString(Captured::errors());
        EXPECT_EQ(run(c.db, ERASE_FLAG_QUIET | ERASE_FLAG_NO_CONFIRM), 0);
        EXPECT_FALSE(present(log));
        EXPECT_FALSE(present(c.db + "-def"));
    }
    db_fini(&ca);
}

TEST_F(Erase, QuietWithoutAskingErasesTheSetAndCallsNoCallback) {
    write_set();
    EXPECT_EQ(run(db_, ERASE_FLAG_QUIET | ERASE_FLAG_NO_CONFIRM), 0);
    EXPECT_FALSE(present(db_));
    EXPECT_FALSE(present(log_));
    EXPECT_FALSE(present(mirror_));
    EXPECT_TRUE(g_questions.empty());
    EXPECT_TRUE(Captured::messages().empty());
    EXPECT_TRUE(Captured::errors().empty());
}

TEST_F(Erase, AsksForEachFileAndReportsEachStep) {
    write_set();
    g_answers = {0, 1, 1};  // keep the database, erase log and mirror
    EXPECT_EQ(run(db_, 0), 0);
    EXPECT_TRUE(present(db_));
    EXPECT_FALSE(present(log_));
    EXPECT_FALSE(present(mirror_));
    ASSERT_EQ(g_questions.size(), 3u);
    EXPECT_EQ(g_questions[0], "#5403|" + db_);
    EXPECT_EQ(g_questions[1], "#5402|" + log_);
    EXPECT_EQ(g_questions[2], "#5405|" + mirror_);
    EXPECT_EQ(Captured::messages(),
              (std::vector<std::string>{"#5507|" + db_, "#5435|" + log_, "#5436|" + mirror_}));
}

TEST_F(Erase, NamingTheLogErasesOnlyTheLog) {
    write_set();
    EXPECT_EQ(run(log_, 0), 0);
    EXPECT_TRUE(present(db_));
    EXPECT_FALSE(present(log_));
    EXPECT_TRUE(present(mirror_));
    EXPECT_EQ(g_questions, std::vector<std::string>{"#5402|" + log_});
}

// Files whose headers name another database, or that are no transaction log, are never erased,
// and each refusal is reported.
TEST_F(Erase, LogsOfAnotherDatabaseAreLeft) {
    struct Case {
        uint32_t log_stamp, mirror_stamp;
        bool log_left, mirror_left;
    } cases[] = {{8, 7, true, true}, {7, 8, false, true}};
    for (const Case& c : cases) {
        write_set(c.log_stamp, c.mirror_stamp);
        Captured::clear();
        EXPECT_EQ(run(db_, ERASE_FLAG_NO_CONFIRM), 1);
        EXPECT_FALSE(present(db_));
        EXPECT_EQ(present(log_), c.log_left);
        EXPECT_EQ(present(mirror_), c.mirror_left);
        EXPECT_TRUE(Captured::has(Captured::errors(), "#29934|" + (c.log_left ? log_ : mirror_)));
        unlink(log_.c_str());
        unlink(mirror_.c_str());
    }
    // A plain file in the log's place.
    write_file(db_, 7, false, "erase.log", "");
    std::ofstream(log_) << std::string(4096, 'q');
    EXPECT_EQ(run(db_, ERASE_FLAG_NO_CONFIRM), 1);
    EXPECT_TRUE(present(log_));
    EXPECT_TRUE(Captured::has(Captured::errors(), "#29934|" + log_));
}

TEST_F(Erase, LogsOutsideTheDatabasesFolderAreErasedOnlyWhenTheyNameIt) {
    std::string other = dir_.file("elsewhere");
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    std::string outside_log = other + "/victim.log";
    write_file(db_, 7, false, outside_log, "");
    write_file(outside_log, 9, true);
    EXPECT_EQ(run(db_, ERASE_FLAG_NO_CONFIRM), 1);
    EXPECT_TRUE(present(outside_log));
}

TEST_F(Erase, SymbolicLinksAreNeitherFollowedNorErased) {
    std::string other = dir_.file("target");
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    std::string target_log = other + "/real.log";
    // The log named by the database is a link to a log of the same database.
    write_file(db_, 7, false, "erase.log", "");
    write_file(target_log, 7, true);
    ASSERT_EQ(chmod(target_log.c_str(), 0444), 0);
    ASSERT_EQ(symlink(target_log.c_str(), log_.c_str()), 0);
    EXPECT_EQ(run(db_, ERASE_FLAG_NO_CONFIRM), 1);
    EXPECT_TRUE(present(log_));
    EXPECT_TRUE(present(target_log));
    struct stat st;
    ASSERT_EQ(stat(target_log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);  // not even its mode changed through the link
    EXPECT_TRUE(Captured::has(Captured::errors(), "#29931|" + log_ + "|" + target_log));

    // The database named is a link: nothing is erased.
    std::string real_db = other + "/real.db";
    write_file(real_db, 7, false, "", "");
    std::string link_db = dir_.file("link.db");
    ASSERT_EQ(symlink(real_db.c_str(), link_db.c_str()), 0);
    Captured::clear();
    EXPECT_EQ(run(link_db, ERASE_FLAG_NO_CONFIRM), 1);
    EXPECT_TRUE(present(link_db));
    EXPECT_TRUE(present(real_db));
    EXPECT_TRUE(Captured::has(Captured::errors(), "#29931|" + link_db + "|" + real_db));
}

// A database named that is no plain file is left, with the reason that fits it.
TEST_F(Erase, WhatIsNoPlainFileIsLeftWithItsKind) {
    const std::string folder = dir_.file("folder.db"), fifo = dir_.file("fifo.db");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string name, error;
    } cases[] = {{folder, "#29930|" + folder}, {fifo, "#29932|" + fifo}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Captured::clear();
        EXPECT_EQ(run(c.name, ERASE_FLAG_NO_CONFIRM), 1);
        EXPECT_TRUE(present(c.name));
        EXPECT_EQ(Captured::errors(), std::vector<std::string>{c.error});
    }
}

// A database a server runs is left, said to be in use (not that it could not be removed).
TEST_F(Erase, ADatabaseInUseIsSaidToBe) {
    const std::string db = dir_.file("used.db");
    _sqlca ca{};
    ASSERT_NE(db_init(&ca), 0);
    db_string_connect(&ca, connect_string().c_str());
    testkit::esql_exec(&ca, "CREATE DATABASE '" + db + "' DBA PASSWORD 'pw'");
    db_string_disconnect(&ca, "");
    db_string_connect(&ca, ("UID=DBA;PWD=pw;DBF=" + db).c_str());
    ASSERT_EQ(ca.sqlcode, 0);
    Captured::clear();
    EXPECT_EQ(run(db, ERASE_FLAG_QUIET | ERASE_FLAG_NO_CONFIRM), 1);
    EXPECT_TRUE(present(db));
    EXPECT_EQ(Captured::errors(), std::vector<std::string>{"#29731|" + db});
    db_string_disconnect(&ca, "");
    db_fini(&ca);
}

// A connection made while the process is short of descriptors either holds its database and its
// log, as every connection does, or is refused saying why: never a connection whose log looks free
// to the offline tools (or one that writes without a log).
TEST_F(Erase, AConnectionShortOfDescriptorsHoldsItsLogOrIsRefused) {
    const std::string db = dir_.file("short.db"), log = dir_.file("short.log");
    _sqlca ca{};
    ASSERT_NE(db_init(&ca), 0);
    db_string_connect(&ca, connect_string().c_str());
    testkit::esql_exec(&ca,
                       "CREATE DATABASE '" + db + "' TRANSACTION LOG ON '" + log + "' DBA PASSWORD 'pw'");
    db_string_disconnect(&ca, "");
    ASSERT_TRUE(present(log));
    const std::string text = "UID=DBA;PWD=pw;DBF=" + db;
    bool refused = false, held = false;
    for (size_t spare = 0; spare <= 12; ++spare) {
        SCOPED_TRACE(spare);
        std::vector<int> taken;
        // Once with descriptors to spare first, so that everything the connection sets up once is.
        const bool short_of_files = spare > 0 && testkit::leave_free(spare - 1, &taken);
        db_string_connect(&ca, text.c_str());
        const int32_t code = ca.sqlcode;
        char why[512];
        sqlerror_message(&ca, why, sizeof why);
        for (int fd : taken) close(fd);
        if (spare > 0 && !short_of_files) continue;
        if (code < 0) {
            refused = true;
            EXPECT_NE(std::string(why).find("too many open files"), std::string::npos) << why;
            continue;
        }
        held = held || short_of_files;
        Captured::clear();
        EXPECT_EQ(run(log, ERASE_FLAG_QUIET | ERASE_FLAG_NO_CONFIRM), 1);
        EXPECT_EQ(Captured::errors(), std::vector<std::string>{"#29933|" + log});
        db_string_disconnect(&ca, "");
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(held);
    EXPECT_TRUE(present(db));
    EXPECT_TRUE(present(log));
    db_fini(&ca);
}

TEST_F(Erase, RefusalsAndUnreadableFiles) {
    write_set();
    EXPECT_EQ(run(db_, ERASE_FLAG_NO_CONFIRM, 17009), 1);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#5521"));
    EXPECT_TRUE(present(db_));
    std::string junk = dir_.file("junk.db");
    std::ofstream(junk) << std::string(4096, 'j');
    EXPECT_EQ(run(junk, ERASE_FLAG_NO_CONFIRM), 3);
    EXPECT_TRUE(present(junk));
    EXPECT_EQ(run(dir_.file("missing.db"), ERASE_FLAG_NO_CONFIRM), 3);
}

}  // namespace
