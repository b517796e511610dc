// A synchronizing site for the upload's tests: a stand-in database with its live log, the client's
// public options, and one remote user rem1 subscribed to a publication of the tables the test
// makes. Also the row layout the peer reads (key columns first) and long test values.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_test_util.h"
#include "testkit/esql_client.h"
#include "testkit/esql_db.h"
#include "testkit/files.h"
#include "testkit/sync_peer_codec.h"

namespace upload_test {

class SiteFixture : public synctest::ClientFixture {
  protected:
    // The tables and the publication p (for rem1) the site starts with.
    void makeSite(const std::vector<std::string>& tables, const std::string& publication) {
        const std::string utility = dir_.file("utility.db");
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(utility, testkit::EsqlDbSpec{}, &error)) << error;
        file_ = dir_.file("site.db");
        log_ = dir_.file("site.log");
        testkit::EsqlConnection u;
        ASSERT_EQ(u.connect("UID=DBA;PWD=sql;DBF=" + utility), 0);
        ASSERT_EQ(u.run("CREATE DATABASE '" + file_ + "' LOG ON '" + log_ + "' DBA PASSWORD 'sql'"), 0)
            << testkit::esql_message(&u.ca);
        ASSERT_EQ(c_->connect(connect()), 0) << testkit::esql_message(&c_->ca);
        run({"GRANT ROLE \"MANAGE REPLICATION\" TO DBA"});
        for (const auto& option : synctest::client_database_spec().public_options)
            if (!option.second.empty())
                run({"SET OPTION PUBLIC." + option.first + " = '" + option.second + "'"});
        run(tables);
        run({"CREATE PUBLICATION DBA.p (" + publication + ")", "CREATE SYNCHRONIZATION USER rem1",
             "CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.p FOR rem1 TYPE tcpip ADDRESS 'host=h1'", "COMMIT"});
    }
    void TearDown() override {
        c_.reset();
        ClientFixture::TearDown();
    }
    std::string connect() const { return "UID=DBA;PWD=sql;DBF=" + file_; }
    void run(const std::vector<std::string>& statements) {
        for (const std::string& sql : statements)
            ASSERT_EQ(c_->run(sql), 0) << sql << ": " << testkit::esql_message(&c_->ca);
    }
    // Statements of a connection that applies a download: its rows go back to no one.
    void runAsDownload(const std::vector<std::string>& statements) {
        testkit::EsqlConnection download;
        ASSERT_EQ(download.connect(connect()), 0) << testkit::esql_message(&download.ca);
        std::vector<std::string> all = {
            "CALL dbo.ty_app_register(NULL, 'dbsync', 'info', 17, 'Y', 'N', 'Main')",
            "CALL dbo.ty_conn_set_status(16777219, 'Y')"};
        all.insert(all.end(), statements.begin(), statements.end());
        for (const std::string& sql : all)
            ASSERT_EQ(download.run(sql), 0) << sql << ": " << testkit::esql_message(&download.ca);
    }

    testkit::TempDir dir_;
    std::string file_, log_;
    std::unique_ptr<testkit::EsqlConnection> c_ = std::make_unique<testkit::EsqlConnection>();
    VerbosityInfo verbosity_ = 0;
};

// The peer's columns in the order of the pack (key columns first), as the metadata has them.
inline std::vector<testkit::sync::Column> packColumns(const Article& a) {
    std::vector<testkit::sync::Column> out;
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t i = 0; i < a.column_count; ++i) {
            const Column& c = a.columns[i];
            if (((c.flags & Column::PRIMARY_KEY) != 0) != (pass == 0)) continue;
            out.push_back({c.name, uint8_t(c.domain),
                           uint8_t((c.flags & Column::NULLABLE ? 0x80 : 0) |
                                   (c.flags & Column::PRIMARY_KEY ? 0x40 : 0)),
                           0});
        }
    return out;
}

// n characters c with a digit every 97 bytes, so that a shifted or cut value shows.
inline std::string blobText(size_t n, char c) {
    std::string s(n, c);
    for (size_t i = 0; i < n; i += 97) s[i] = char('0' + i % 10);
    return s;
}

}  // namespace upload_test
