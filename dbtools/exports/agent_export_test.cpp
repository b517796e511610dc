// DBQuillanSQL as a front end calls it, through the library opened with dlopen.
#include <gtest/gtest.h>

#include <string>

#include "kxtool.h"
#include "testkit/product_session.h"

using testkit::Captured;

namespace {

class Agent : public testkit::ProductSession {
  protected:
    void SetUp() override {
        ProductSession::SetUp();
        if (HasFatalFailure()) return;
        run_ = entry<int (*)(a_quillan_sql*)>("DBQuillanSQL");
        ASSERT_TRUE(run_);
        Captured::clear();
    }
    a_quillan_sql record(unsigned char flags, short (*wait)(int), const std::string& connect) {
        a_quillan_sql r{};
        r.version = 17008;
        r.errorrtn = Captured::on_error;
        r.msgrtn = Captured::on_message;
        r.waitrtn = wait;
        connect_ = connect;
        r.connectparms = connect_.c_str();
        r.flags = flags;
        r.memory_limit = 1 << 20;
        return r;
    }

    int (*run_)(a_quillan_sql*) = nullptr;
    std::string connect_;
};

short keep_going(int) {
    return 1;
}

// The agent refuses a record version it does not know and a database it cannot reach, each with
// result 1, and gives the caller's record back as it was.
TEST_F(Agent, RefusesWhatItCannotRun) {
    struct Case {
        const char* what;
        unsigned short version;
        std::string connect;
        const char* error;
    } cases[] = {
        {"a version it does not know", 15000, connect_string(), "#5521"},
        {"no database", 17008, "UID=DBA;PWD=sql;DBF=" + connect_string().substr(20) + ".none", "#6667"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Captured::clear();
        a_quillan_sql r = record(QUILLAN_FLAG_ONCE, keep_going, c.connect);
        r.version = c.version;
        EXPECT_EQ(run_(&r), 1);
        EXPECT_TRUE(Captured::has(Captured::errors(), c.error)) << testing::PrintToString(Captured::errors());
        EXPECT_EQ(r.errorrtn, &Captured::on_error);
    }
}

}  // namespace
