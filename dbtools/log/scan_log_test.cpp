/*
 * Checks that the allocation routines and _log_suicide leave through an exit point only when they
 * should. The calls run under spawnp, whose result tells a normal return (0) from an exit code.
 */
#include "dbtools/log/scan_log.h"

#include <gtest/gtest.h>

#include "dbtools/log/readlog.h"
#include "testkit/msg_capture.h"
#include "utils/ut_exit.h"

namespace {

TEST(ScanLogTest, AllocationsOfNothingReportAndStay) {
    testkit::MessageCapture cap;
    a_readlog_info info{};
    info.errorrtn = testkit::MessageCapture::callback();
    struct Case {
        const char* name;
        void* (*call)(a_readlog_info*);
    } cases[] = {
        {"_log_alloc of 0 bytes", [](a_readlog_info* i) { return _log_alloc(i, 0); }},
        {"_log_calloc of 0 elements", [](a_readlog_info* i) { return _log_calloc(i, 0, 16); }},
    };
    for (const Case& c : cases) {
        cap.clear();
        struct Arg {
            const Case* c;
            a_readlog_info* info;
            // The result starts as a non-null pointer, so finding null afterwards proves that the
            // call ran to its end and returned null.
            void* result;
        } arg{&c, &info, reinterpret_cast<void*>(1)};
        int code = spawnp(
            [](void* p) -> int {
                Arg* a = static_cast<Arg*>(p);
                a->result = a->c->call(a->info);
                return 0;
            },
            &arg);
        EXPECT_EQ(0, code) << c.name;  // no exit
        EXPECT_EQ(nullptr, arg.result) << c.name;
        // The out-of-memory message of size 0 delivers nothing.
        EXPECT_TRUE(cap.messages().empty()) << c.name;
    }
}

TEST(ScanLogTest, SuicideOutsideAnExitPointReturns) {
    _log_suicide(LOG_EXIT_CORRUPT);  // no exit point: the caller goes on
    // The body returns 0 if _log_suicide comes back, so receiving 2 shows that it left through the
    // exit point spawnp registered.
    EXPECT_EQ(LOG_EXIT_CORRUPT, spawnp(
                                    [](void*) -> int {
                                        _log_suicide(LOG_EXIT_CORRUPT);
                                        return 0;
                                    },
                                    nullptr));
}

}  // namespace
