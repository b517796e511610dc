// DBMsgDmp as a front end calls it, over messages written into a file link's inbox from the format
// description.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kxtool.h"
#include "testkit/conn_fixture.h"
#include "testkit/files.h"
#include "testkit/product_library.h"
#include "testkit/product_session.h"
#include "testkit/repl_message.h"
#include "testkit/resfile_writer.h"

using testkit::Captured;

namespace {

using Ops = std::vector<std::pair<char, std::string>>;

class MsgDump : public testkit::ProductSession {
  protected:
    void SetUp() override {
        ProductSession::SetUp();
        if (HasFatalFailure()) return;
        dump_ = entry<int (*)(a_msg_dump_parms*)>("DBMsgDmp");
        ASSERT_TRUE(dump_);
        inbox_ = dir_.file("inbox");
        ASSERT_EQ(mkdir(inbox_.c_str(), 0700), 0);
        out_ = dir_.file("out");
        ASSERT_EQ(mkdir(out_.c_str(), 0700), 0);
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        ASSERT_EQ(chdir(out_.c_str()), 0);
        Captured::clear();
    }
    void TearDown() override {
        if (cwd_[0]) {
            EXPECT_EQ(chdir(cwd_), 0);
        }
        ProductSession::TearDown();
    }
    int run(unsigned version = 1) {
        a_msg_dump_parms p = {version, Captured::on_message, inbox_.c_str()};
        return dump_(&p);
    }
    // Inbox files sort by name in the order they arrived.
    void put(const std::string& name, const std::string& bytes) {
        testkit::write_file(inbox_ + "/" + name, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    std::string dumped(int n) {
        std::ifstream f(out_ + "/" + std::to_string(n) + ".dmp", std::ios::binary);
        if (!f) return "<none>";
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    testkit::ScopedEnv path_{"LD_LIBRARY_PATH", message_plugin_path().c_str()};
    testkit::ScopedEnv binary_{"KX_FILE_ACCEPTS_BINARY", "yes"};
    int (*dump_)(a_msg_dump_parms*) = nullptr;
    std::string inbox_, out_;
    char cwd_[PATH_MAX] = {};
};

const char kHeaderPart[] =
    "MSG HEADER\n==========\nrevision: 10\nmsg type: MSG_OPERATIONS_WITH_COMMIT\nresend val: 7\n"
    "confirm val: 0000000016\nprev val: 0000000032\nlast val: 0000000256\nserial val: 1\nEND "
    "HEADER\n==========\n";

TEST_F(MsgDump, EveryWaitingMessageIsDumpedAndKept) {
    testkit::ReplHeader h;
    h.confirm = 16;
    h.prev = 32;
    h.last = 256;
    h.serial = 1;
    h.resend = 7;
    const Ops ops = {{'U', "pub"},
                     {'S', "insert into t values ( '?' )"},
                     {'O', "select a, b from t"},
                     {'V', "1"},
                     {'E', "a??b"},
                     {'N', ""},
                     {'P', "piece"},
                     {'D', ""},
                     {'C', ""},
                     {'T', "000000020000000000000200"},
                     {'R', "0000000000000100"},
                     {'M', ""},
                     {'X', ""}};
    put("1", testkit::repl_zip(testkit::repl_header(h), testkit::repl_ops(ops)));
    testkit::ReplHeader oob;
    oob.type = 3;
    const std::string entries = std::string("A00000009home/site?") + "Z00000001z?" + "L00000003err?";
    put("2", testkit::repl_zip(testkit::repl_header(oob), entries));
    // The third message ends inside its last operation.
    put("3", testkit::repl_zip(testkit::repl_header(h), "Upub?Sselect 1"));
    put("4", "damaged");
    // The fourth message cannot be read: it is named, and no dump is left to stand in the way of the
    // next run (a dump that is not whole would look like one).
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(Captured::has(Captured::messages(), "#29965|" + inbox_ + "/4"))
        << testing::PrintToString(Captured::messages());
    EXPECT_TRUE(Captured::has(Captured::messages(), "#29966|1|4"));
    EXPECT_TRUE(testkit::entries(out_).empty()) << testing::PrintToString(testkit::entries(out_));
    ASSERT_EQ(unlink((inbox_ + "/4").c_str()), 0);
    struct Case {
        unsigned version;
        const char* notice;
    } cases[] = {{1, nullptr},
                 {0, "dbtools is too new for you msgdmp exe"},
                 {2, "dbtools is too old for you msgdmp exe"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        Captured::clear();
        EXPECT_EQ(run(c.version), 0);
        EXPECT_EQ(Captured::has(Captured::messages(), "dbtools is too"), c.notice != nullptr);
        if (c.notice) {
            EXPECT_EQ(Captured::messages().front(), c.notice);
        }
        EXPECT_EQ(dumped(0), std::string(kHeaderPart) +
                                 "***OP_CODE_USER\n===============\npub\n"
                                 "***OP_CODE_SQL\n==============\ninsert into t values ( '?' )\n"
                                 "***OP_CODE_OPEN\n===============\nselect a, b from t\n"
                                 "***OP_CODE_VALUE\n================\n1\n"
                                 "***OP_CODE_VALUE\n================\na?b\n"
                                 "***OP_CODE_VALUE\n================\n\n"
                                 "***OP_CODE_ESCAPED_PIECE\n========================\npiece\n"
                                 "***OP_CODE_BLOB_DONE\n====================\n"
                                 "***OP_CODE_CLOSE\n================\n"
                                 "***OP_CODE_RESEND\n=================\ncount: 2\noffset: 0000000512\n"
                                 "***OP_CODE_RECEIVED\n===================\n0000000256\n"
                                 "***OP_CODE_COMMIT\n=================\n"
                                 "***OP_CODE_UNKNOWN\n==================\n");
        EXPECT_EQ(dumped(1),
                  "MSG HEADER\n==========\nrevision: 10\nmsg type: MSG_OOB_MSG\nresend val: 0\n"
                  "confirm val: 0000000000\nprev val: 0000000000\nlast val: 0000000000\nserial val: 0\n"
                  "END HEADER\n==========\n"
                  "***OP_CODE_USER_PATH\n====================\n00000009home/site\n"
                  "***OP_CODE_ERR_LOG\n==================\n00000003err\n");
        EXPECT_EQ(dumped(2), std::string(kHeaderPart) + "***OP_CODE_USER\n===============\npub\n");
        EXPECT_TRUE(Captured::has(Captured::messages(), "#6653"));
        EXPECT_EQ(testkit::entries(inbox_).size(), 3u);
        EXPECT_EQ(dumped(3), "<none>");
    }
}

// A link that does not start dumps nothing and fails, saying why: a relative address without the
// link's folder, an address that is a file. An empty inbox is a dump of nothing, not a failure.
TEST_F(MsgDump, ALinkThatDoesNotStartFails) {
    const std::string file = dir_.file("a-file");
    testkit::write_file(file, {'x'});
    const struct {
        const char* what;
        std::string address;
        int result;
        const char* said;  // the start of the link's reason
    } cases[] = {{"a relative address", "inbox", 1, "The file link has no folder"},
                 {"an address that is a file", file, 1, "The file link cannot use the folder"},
                 {"an empty inbox", inbox_, 0, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Captured::clear();
        a_msg_dump_parms p = {1, Captured::on_message, c.address.c_str()};
        EXPECT_EQ(dump_(&p), c.result);
        if (c.said) {
            EXPECT_TRUE(Captured::has(Captured::messages(), c.said))
                << testing::PrintToString(Captured::messages());
        }
        EXPECT_TRUE(testkit::entries(out_).empty());
    }
}

// A dump that cannot be written whole (the disk fills) says so, fails, and leaves the earlier dump of
// that number as it was, with no temporary beside it; with room it takes the name.
TEST_F(MsgDump, AFailedWriteKeepsTheEarlierDump) {
    testkit::ReplHeader h;
    put("1",
        testkit::repl_zip(testkit::repl_header(h), testkit::repl_ops({{'U', "pub"}, {'S', "select 1"}})));
    { std::ofstream(out_ + "/0.dmp") << "earlier"; }
    // The product library has its own file layer: the process's file-size limit stands for the disk.
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit small = before;
    small.rlim_cur = 100;
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int rc = run();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(Captured::has(Captured::messages(), "#5526|0.dmp|"))
        << testing::PrintToString(Captured::messages());
    EXPECT_EQ(dumped(0), "earlier");
    EXPECT_EQ(testkit::entries(out_), std::vector<std::string>{"0.dmp"});
    Captured::clear();
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(dumped(0).compare(0, 10, "MSG HEADER"), 0) << dumped(0);
    EXPECT_EQ(testkit::entries(out_), std::vector<std::string>{"0.dmp"});
}

}  // namespace
