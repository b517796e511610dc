#include "dbtools/sync/sync_db.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbtools/sync/sync_test_util.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"

namespace {

class SyncDBTest : public synctest::ClientFixture {
  protected:
    void SetUp() override {
        ClientFixture::SetUp();
        path_ = dir_.file("sync.db");
        testkit::EsqlDbSpec spec;
        spec.users = {{"DBA", "sql"}};
        for (const char* option : {"chained", "blocking_others_timeout", "Wait_for_commit", "Fire_triggers",
                                   "st_geometry_on_invalid", "st_geometry_asbinary_format",
                                   "timestamp_with_time_zone_format", "truncate_timestamp_values",
                                   "default_timestamp_increment"})
            spec.public_options.emplace_back(option, "");
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(path_, spec, &error)) << error;
    }
    std::string connect_string() const { return "UID=DBA;PWD=sql;DBF=" + path_; }
    testkit::TempDir dir_;
    std::string path_;
    VerbosityInfo verbosity_ = VERB_BASIC;
};

TEST_F(SyncDBTest, ConnectsAndDisconnects) {
    SyncDB db(&verbosity_, SyncError::GetSyncError(), nullptr);
    ASSERT_EQ(db.Initialize(connect_string().c_str()), 1);
    EXPECT_EQ(db.Connect(), 1);
    for (const std::string& e : errors()) ADD_FAILURE() << e;
    EXPECT_EQ(db.Disconnect(), 1);
}

}  // namespace
