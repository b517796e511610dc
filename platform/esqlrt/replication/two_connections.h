// Tests of the server through the runtime: one database file, the DBA's connection and another.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "esqlrt.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/resfile_writer.h"

namespace esqlrt_test {

using Rows = std::vector<std::string>;

// Gives a test two communication areas over one database file. A test connects either or both,
// sends SQL through run or rows with the area it means, ca_ being the default, and reads the
// outcome as a code or text. TearDown ends both areas and with them their connections.
class TwoConnections : public ::testing::Test {
  protected:
    // db_fini takes an area that was never started and answers 1, so a test may leave other_
    // unused.
    void TearDown() override {
        db_fini(&ca_);
        db_fini(&other_);
    }
    void connect(_sqlca* ca, const char* user, const char* pwd) {
        ASSERT_NE(db_init(ca), 0);
        const std::string text = std::string("UID=") + user + ";PWD=" + pwd + ";DBF=" + path_;
        ASSERT_EQ(db_string_connect(ca, text.c_str()), 1) << message(ca);
    }
    std::string message(const _sqlca* ca = nullptr) {
        char buf[256];
        return sqlerror_message(ca ? ca : &ca_, buf, sizeof buf);
    }
    int32_t run(const std::string& sql, _sqlca* ca = nullptr) {
        ca = ca ? ca : &ca_;
        dbpp_execute_imm(ca, sql.c_str(), 0);
        return ca->sqlcode;
    }
    // Every row, its columns as text joined by '|' (NULL as "-").
    Rows rows(const std::string& sql, _sqlca* ca = nullptr) {
        ca = ca ? ca : &ca_;
        int32_t code = 0;
        Rows out = testkit::esql_rows(ca, sql, &code);
        EXPECT_EQ(code, 0) << sql << ": " << message(ca);
        return out;
    }

    testkit::TempDir dir_;
    testkit::EsqlControlScope control_;
    // Must be filled before connect, which puts it into the DBF parameter.
    std::string path_;
    _sqlca ca_{}, other_{};
};

}  // namespace esqlrt_test
