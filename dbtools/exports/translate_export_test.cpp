// DBTranslateLog as a front end calls it: the requests it refuses before reading a log.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "kxtool.h"
#include "testkit/conn_fixture.h"
#include "testkit/product_session.h"

using testkit::Captured;

namespace {

class TranslateExport : public testkit::ProductSession {
  protected:
    void SetUp() override {
        ProductSession::SetUp();
        if (HasFatalFailure()) return;
        translate_ = entry<int (*)(a_translate_log_parms*)>("DBTranslateLog");
        ASSERT_TRUE(translate_);
        out_ = dir_.file("out.sql");
        log_ = dir_.file("x.log");
        Captured::clear();
    }
    void TearDown() override { ProductSession::TearDown(); }
    a_translate_log_parms parms() {
        a_translate_log_parms p = {};
        p.version = DB_TOOLS_VERSION_NUMBER;
        p.errorrtn = Captured::on_error;
        p.msgrtn = Captured::on_message;
        p.sqlname = &out_[0];
        p.logname = &log_[0];
        p.options[0] = TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE;
        return p;
    }
    bool output_exists() const {
        struct stat st;
        return lstat(out_.c_str(), &st) == 0;
    }
    int (*translate_)(a_translate_log_parms*) = nullptr;
    std::string out_, log_;
};

TEST_F(TranslateExport, RefusedRequestsNameTheirReasonAndLeaveNoScript) {
    const std::string connect = connect_string();
    struct Case {
        const char* what;
        void (*change)(a_translate_log_parms*, const std::string&);
        int rc;
        const char* error;
    } cases[] = {
        {"old record", [](a_translate_log_parms* p, const std::string&) { p->version = 15000; }, 1, "#5521"},
        {"bad sources",
         [](a_translate_log_parms* p, const std::string&) {
             p->options[2] = TRANSLATE_OPT3_SOURCE_SELECTION;
             p->sources = const_cast<char*>("local(3)");
         },
         255, "#8055|local(3)"},
        {"single stream without comments",
         [](a_translate_log_parms* p, const std::string&) {
             p->options[1] = TRANSLATE_OPT2_NO_COMMENTS;
             p->options[2] = TRANSLATE_OPT3_SINGLE_STREAM;
         },
         1, "#8284"},
    };
    for (const Case& c : cases) {
        Captured::clear();
        a_translate_log_parms p = parms();
        c.change(&p, connect);
        EXPECT_EQ(translate_(&p), c.rc) << c.what;
        EXPECT_EQ(Captured::errors(), std::vector<std::string>{c.error}) << c.what;
        EXPECT_FALSE(output_exists()) << c.what;
    }
}

}  // namespace
