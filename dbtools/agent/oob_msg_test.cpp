#include "dbtools/agent/oob_msg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "dbtools/agent/send_test_util.h"
#include "testkit/conn_fixture.h"
#include "testkit/disk_full.h"
#include "testkit/files.h"

using testkit::Captured;

namespace {

unsigned g_errors = 0;
unsigned take_errors() {
    unsigned n = g_errors;
    g_errors = 0;
    return n;
}

// A site's output log sent out of band through the file link to its consolidated database "cons",
// read there from the inbox and written to the receiver's file.
class OutOfBand : public testkit::ConnSession {
  protected:
    void SetUp() override {
        ConnSession::SetUp();
        g_errors = 0;
        log_ = dir_.file("agent.log");
        out_ = dir_.file("oob.txt");
    }
    void write_log(const std::string& text) { std::ofstream(log_, std::ios::binary) << text; }
    // Lines "line 00001\n" ... of 11 bytes each.
    static std::string lines(int count) {
        std::string t;
        char b[24];
        for (int i = 1; i <= count; ++i) {
            snprintf(b, sizeof b, "line %05d\n", i);
            t += b;
        }
        return t;
    }
    // Starts a sender of the site `publisher` (settings as given); null when refused.
    a_putoob_state* sender(FileLinks::Layer* l, const char* publisher,
                           std::vector<std::pair<const char*, const char*>> settings,
                           size_t max_length = 50000, int format = 6) {
        if (links_.open(l, publisher, 6, max_length) == nullptr) return nullptr;
        for (auto [name, value] : settings) factory_.writeGlobalOverlaySetting(name, value);
        a_putoob_state* s = nullptr;
        PutOOBInit(&s, Captured::on_error, Captured::on_message, l->layer, max_length, format, &factory_,
                   log_.c_str(), publisher, "cons", "file", "cons", take_errors);
        return s;
    }
    // The bodies waiting at the address, oldest first; they are deleted.
    std::vector<std::string> bodies(const char* address) {
        std::vector<std::string> out;
        FileLinks::Layer l;
        if (links_.open(&l, address) == nullptr) return out;
        a_receive_message* r = nullptr;
        while (MessageReceive(l.layer, &r) == kMsgOk) {
            const char* data = nullptr;
            size_t length = 0;
            EXPECT_EQ(MessageContent(l.layer, r, &data, &length), kMsgOk);
            a_msg_header h;
            EXPECT_TRUE(parse_header(data, length, &h));
            EXPECT_EQ(h.type, unsigned(kMsgOobMsg));
            EXPECT_EQ(std::string(data + 4, 60), std::string(60, '0'));
            out.emplace_back(data + kMsgHeaderLength, length - kMsgHeaderLength);
            MessageDelete(l.layer, r);
        }
        return out;
    }
    std::string received(const std::string& body, unsigned truncate = 1) {
        a_getoob_state* g = nullptr;
        EXPECT_EQ(GetOOBInit(&g, truncate, out_.c_str(), Captured::on_error, Captured::on_message), 1);
        EXPECT_EQ(GetOOBMsg(g, body.data(), body.size()), 1);
        GetOOBFini(g);
        return testkit::read_text(out_);
    }

    FileLinks links_;
    RegistrySettingsFactory factory_;
    std::string log_, out_;
};

// The tail of the log within the limit, from its first whole line, reaches the consolidated
// database's file under a heading naming the site; a short log goes whole. Only owner may read.
TEST_F(OutOfBand, LogTailSentWithinTheLimit) {
    const std::string big = lines(2000);  // 22000 bytes
    struct Case {
        const char* what;
        std::string log;
        const char* limit;
        std::string expected;
    } cases[] = {
        {"default limit", big, "", big.substr(big.size() - 5120 + 5)},
        {"10k", big, "10k", big.substr(big.size() - 10240 + 10)},
        {"short log, whole", "first\nsecond", "", "first\nsecond\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_log(c.log);
        FileLinks::Layer l;
        a_putoob_state* s =
            sender(&l, "east", {{"output_log_send_now", "YES"}, {"output_log_send_limit", c.limit}});
        ASSERT_NE(s, nullptr) << testing::PrintToString(Captured::errors());
        PutOOBFini(s);
        std::vector<std::string> got = bodies("cons");
        ASSERT_EQ(got.size(), 1u);
        char sender_name[129];
        OOBGetSender(got[0].data(), got[0].size(), sender_name, sizeof sender_name);
        EXPECT_STREQ(sender_name, "east");
        EXPECT_EQ(received(got[0]), "#10625|east\n" + c.expected);
        struct stat st;
        ASSERT_EQ(stat(out_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Nothing is due without the setting or an error.
    FileLinks::Layer l;
    a_putoob_state* s = sender(&l, "east", {{"output_log_send_now", "NO"}});
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(PutOOBPoll(s), 1);
    EXPECT_TRUE(bodies("cons").empty());
    PutOOBFini(s);
    // A limit below 50 bytes is refused.
    Captured::clear();
    FileLinks::Layer refused;
    EXPECT_EQ(sender(&refused, "east", {{"output_log_send_limit", "20"}}), nullptr);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#10618")) << testing::PrintToString(Captured::errors());
}

// After an error with send-on-error set, the log goes once; a successful send clears the setting.
TEST_F(OutOfBand, SentAfterErrors) {
    write_log(lines(10));
    FileLinks::Layer l;
    a_putoob_state* s =
        sender(&l, "east", {{"output_log_send_now", ""}, {"output_log_send_on_error", "yes"}});
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(Captured::has(Captured::messages(), "#10617"));
    EXPECT_TRUE(bodies("cons").empty());
    g_errors = 2;
    EXPECT_EQ(PutOOBPoll(s), 1);
    EXPECT_EQ(bodies("cons").size(), 1u);
    EXPECT_EQ(PutOOBPoll(s), 1);
    EXPECT_TRUE(bodies("cons").empty());
    PutOOBFini(s);
}

// A log that does not fit one message is cut from its front, 500 bytes and then to a line start at
// a time; a relaying site puts itself in front of the path and the receiver names the first sender.
TEST_F(OutOfBand, CutToFitAndRelayed) {
    const std::string log = lines(400);
    write_log(log);
    FileLinks::Layer l;
    a_putoob_state* s =
        sender(&l, "east", {{"output_log_send_now", "YES"}, {"output_log_send_limit", "4400"}}, 3000);
    ASSERT_NE(s, nullptr) << testing::PrintToString(Captured::errors());
    PutOOBFini(s);
    std::vector<std::string> got = bodies("cons");
    ASSERT_EQ(got.size(), 1u);
    std::string text = received(got[0]);
    const std::string head = "#10625|east\n";
    ASSERT_EQ(text.compare(0, head.size(), head), 0);
    text.erase(0, head.size());
    EXPECT_LT(text.size(), 3000u);
    EXPECT_GT(text.size(), 1000u);
    EXPECT_EQ(text, log.substr(log.size() - text.size()));
    EXPECT_EQ(text.compare(0, 5, "line "), 0);

    // Through "mid": its name first in the path, the first sender still "east".
    FileLinks::Layer m;
    a_putoob_state* relay = sender(&m, "mid", {{"output_log_send_now", "NO"}});
    ASSERT_NE(relay, nullptr);
    EXPECT_EQ(PutOOBRelayMsg(relay, got[0].data(), got[0].size()), 1);
    PutOOBFini(relay);
    std::vector<std::string> relayed = bodies("cons");
    ASSERT_EQ(relayed.size(), 1u);
    char first[129];
    OOBGetSender(relayed[0].data(), relayed[0].size(), first, sizeof first);
    EXPECT_STREQ(first, "east");
    EXPECT_NE(relayed[0].find("A0000000F0003mid0004east?"), std::string::npos);
    EXPECT_EQ(received(relayed[0], 0), head + text + head + text);
}

// Lengths from the other site are checked: a body whose entries claim more than it holds, or whose
// path does not add up, yields no sender and writes nothing of the damaged entry.
TEST_F(OutOfBand, DamagedBodiesRefused) {
    const std::string good =
        "A00000008"
        "0004east?"
        "L00000003"
        "ab\n?";
    char name[129];
    OOBGetSender(good.data(), good.size(), name, sizeof name);
    EXPECT_STREQ(name, "east");
    OOBGetSender(good.data(), good.size(), name, 3);
    EXPECT_STREQ(name, "ea");
    const std::string cases[] = {
        "A000000FF"
        "0004east?"
        "L00000003"
        "ab\n?",  // entry longer than the body
        "A00000008"
        "00FFeast?"
        "L000000FF"
        "ab\n?",  // name longer than the path, text than the body
        "A00000008"
        "000Zeast?"
        "L0000000Z"
        "ab\n?",   // not a digit
        "A00000",  // cut short
    };
    for (const std::string& c : cases) {
        SCOPED_TRACE(c);
        OOBGetSender(c.data(), c.size(), name, sizeof name);
        EXPECT_STREQ(name, "");
        std::string text = received(c);
        EXPECT_EQ(text.find("ab"), std::string::npos);
    }
    EXPECT_EQ(received(good), "#10625|east\nab\n");
}

// The receiver's file holds whole logs only: asked to start anew, it keeps the earlier file until
// a log has come (a run stopped before then leaves it); a log that cannot be written whole (the disk
// fills at any byte, or the file cannot be synced before it takes the name) leaves the file as it was
// and is reported.
TEST_F(OutOfBand, TheReceiversFileTakesWholeLogsOnly) {
    const std::string body = "A000000080004east?L0000000B" + lines(1) + "?";
    const std::string text = "#10625|east\nline 00001\n";
    for (unsigned truncate : {1u, 0u}) {
        for (long at : {0L, 1L, 12L, long(text.size()) - 1, -1L}) {  // -1: the file cannot be synced
            SCOPED_TRACE(std::to_string(truncate) + " at " + std::to_string(at));
            std::ofstream(out_, std::ios::binary | std::ios::trunc) << "earlier\n";
            Captured::clear();
            a_getoob_state* g = nullptr;
            ASSERT_EQ(GetOOBInit(&g, truncate, out_.c_str(), Captured::on_error, Captured::on_message), 1);
            EXPECT_EQ(testkit::read_text(out_), "earlier\n");
            if (at < 0) {
                testkit::SyncFails fails;
                EXPECT_EQ(GetOOBMsg(g, body.data(), body.size()), 0);
            } else {
                testkit::DiskFullAfter full(at);
                EXPECT_EQ(GetOOBMsg(g, body.data(), body.size()), 0);
            }
            EXPECT_EQ(testkit::read_text(out_), "earlier\n");
            EXPECT_TRUE(Captured::has(Captured::errors(), "#10623|" + out_));
            for (const std::string& f : testkit::entries(dir_.path()))
                EXPECT_EQ(f.find(".part"), std::string::npos);
            EXPECT_EQ(GetOOBMsg(g, body.data(), body.size()), 1);
            GetOOBFini(g);
            EXPECT_EQ(testkit::read_text(out_), truncate ? text : "earlier\n" + text);
        }
    }
    // Started anew with nothing received: emptied at the end of the run.
    a_getoob_state* g = nullptr;
    ASSERT_EQ(GetOOBInit(&g, 1, out_.c_str(), Captured::on_error, Captured::on_message), 1);
    GetOOBFini(g);
    EXPECT_EQ(testkit::read_text(out_), "");
}

}  // namespace
