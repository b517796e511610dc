// Backups of replaced files and the files a rebuild creates: a failure at any rename of the
// replacement leaves the old files with their names and bytes, and nothing of the new database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dbtools/toolsupport.h"
#include "dbtools/unload/reload.h"
#include "dbtools/unload/unload_test_util.h"
#include "testkit/resfile_writer.h"
#include "utils/os/posix_io.h"

namespace {

int g_renames = 0;
int g_fail_at = 0;

int counting_rename(const char* from, const char* to, unsigned flags) {
    if (++g_renames == g_fail_at) {
        errno = EIO;
        return -1;
    }
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

class InPlace : public unload_test::RunSession {
  protected:
    void SetUp() override {
        RunSession::SetUp();
        SetEraseWaitFunction([](unsigned int) {});
    }
    void TearDown() override {
        posix_io_set_calls(nullptr);
        CleanupReloadFiles(&run_);
        SetEraseWaitFunction(nullptr);
        RunSession::TearDown();
    }
    void put(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string get(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return "(missing)";
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(InPlace, ABackupNeverReplacesAnEarlierOne) {
    const std::string db = dir_.file("db.db");
    put(db, "current");
    put(db + ".before_schema_reload", "earlier");
    ASSERT_EQ(backup_file(&run_, db.c_str()), 1);
    EXPECT_EQ(get(db + ".before_schema_reload"), "earlier");
    EXPECT_EQ(get(db + ".before_schema_reload.1"), "current");
    EXPECT_EQ(get(db), "(missing)");
    // A failed run puts it back.
    run_.code = 1;
    CleanupReloadFiles(&run_);
    EXPECT_EQ(get(db), "current");
    EXPECT_EQ(get(db + ".before_schema_reload"), "earlier");

    EXPECT_EQ(backup_file(&run_, dir_.file("absent.db").c_str()), 0);
    EXPECT_TRUE(testkit::Captured::has(testkit::Captured::errors(), "#18213|"));
}

TEST_F(InPlace, AFailureAtEveryRenameRestoresTheOldFiles) {
    // A database file and dbspaces, old bytes beside the new ones; binary bytes so that any
    // swap or truncation shows.
    const std::vector<std::string> names = {dir_.file("db.db"), dir_.file("space1.db"),
                                            dir_.file("space 2.db")};
    auto make = [&] {
        for (size_t i = 0; i < names.size(); ++i) {
            put(names[i], std::string("old\0\xff", 5) + std::to_string(i));
            put(names[i] + "R", std::string("new\0\x01", 5) + std::to_string(i));
        }
    };
    std::vector<const char*> list;
    for (const std::string& n : names) list.push_back(n.c_str());
    PosixIOCalls calls{};
    calls.rename_fn = counting_rename;
    // Each old file takes two renames (backup, new into place): fail each in turn, then none.
    for (int fail_at = 1; fail_at <= 2 * static_cast<int>(names.size()) + 1; ++fail_at) {
        make();
        run_.code = 0;
        for (const std::string& n : names) ASSERT_EQ(add_created_file(&run_, (n + "R").c_str()), 1);
        g_renames = 0;
        g_fail_at = fail_at;
        posix_io_set_calls(&calls);
        const int replaced = ReplaceFiles(&run_, list.data(), list.size());
        // A refused backup name is followed by the next one; a refused move fails the run.
        if (fail_at % 2 == 0 && fail_at <= 2 * static_cast<int>(names.size())) {
            EXPECT_EQ(replaced, 0) << fail_at;
        }
        if (fail_at > 2 * static_cast<int>(names.size())) {
            EXPECT_EQ(replaced, 1);
        }
        g_fail_at = 0;
        run_.code = 1;  // this or a later step of the run failed
        CleanupReloadFiles(&run_);
        posix_io_set_calls(nullptr);
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(get(names[i]), std::string("old\0\xff", 5) + std::to_string(i)) << fail_at << " " << i;
            EXPECT_EQ(get(names[i] + "R"), "(missing)") << fail_at;
            EXPECT_EQ(get(names[i] + ".before_schema_reload"), "(missing)") << fail_at;
        }
    }
}

TEST_F(InPlace, ASuccessfulRunKeepsTheBackupsAndTheNewFiles) {
    const std::string db = dir_.file("db.db");
    put(db, "old");
    put(db + "R", "new");
    ASSERT_EQ(add_created_file(&run_, (db + "R").c_str()), 1);
    const char* list[] = {db.c_str()};
    ASSERT_EQ(ReplaceFiles(&run_, list, 1), 1);
    run_.code = 0;
    CleanupReloadFiles(&run_);
    EXPECT_EQ(get(db), "new");
    EXPECT_EQ(get(db + ".before_schema_reload"), "old");
}

TEST_F(InPlace, CreatedFilesStayWhenAskedTo) {
    const std::string made = dir_.file("new.db");
    put(made, "x");
    ASSERT_EQ(add_created_file(&run_, made.c_str()), 1);
    testkit::ScopedEnv keep("kxunload_keep_gen", "1");
    run_.code = 1;
    CleanupReloadFiles(&run_);
    EXPECT_EQ(get(made), "x");
}

}  // namespace
