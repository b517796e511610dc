// A run state over a connection to a fresh stand-in database, for the unload's tests.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include "dbtools/support/cursor_state.h"
#include "dbtools/unload/names.h"
#include "dbtools/unload/unload_info.h"
#include "testkit/conn_fixture.h"
#include "testkit/esql_client.h"
#include "utils/ut_alloc.h"

namespace unload_test {

// Whether the stand-in reads the statement on the database (as DBA): what its engine does not
// offer yet (owner-qualified names, procedures as row sources) skips the tests that need it.
inline bool server_reads(const std::string& connect, const char* sql) {
    _sqlca ca;
    if (!db_init(&ca)) return false;
    bool ok = false;
    if (db_string_connect(&ca, connect.c_str())) ok = testkit::esql_text(&ca, sql)[0] != '#';
    db_string_disconnect(&ca, "");
    db_fini(&ca);
    return ok;
}
// An owner-qualified name of one of the first user's tables.
inline bool owners_resolved(const std::string& connect, const std::string& table) {
    return server_reads(connect, ("SELECT count(*) FROM \"DBA\".\"" + table + "\"").c_str());
}

class RunSession : public testkit::ConnSession {
  protected:
    void SetUp() override {
        ConnSession::SetUp();
        if (HasFatalFailure()) return;
        db_.version = DB_TOOLS_VERSION_NUMBER;
        db_.error_callback = testkit::Captured::on_error;
        db_.message_callback = testkit::Captured::on_message;
        run_.db = &db_;
        run_.escape = '\\';
    }
    void TearDown() override {
        if (cwd_[0]) {
            EXPECT_EQ(chdir(cwd_), 0);
        }
        delete run_.names;
        if (run_.output) fclose(run_.output);
        free(run_.output_name);
        if (run_.old_conn) FiniCursorState(run_.old_conn);
        ut_free(run_.unload_charset);
        dynb_fini(&run_.scratch);
        ConnSession::TearDown();
    }
    void connect() {
        run_.old_conn = InitCursorState(&db_, nullptr, connect_string().c_str(), 0);
        ASSERT_TRUE(run_.old_conn);
    }

    // The files the tool makes in the working directory go to the test's directory.
    void work_in_test_dir() {
        if (!cwd_[0]) {
            ASSERT_TRUE(getcwd(cwd_, sizeof cwd_));
        }
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }

    an_unload_db db_{};
    an_unload_info run_{};
    char cwd_[4096] = {};
};

}  // namespace unload_test
