#include "dbtools/agent/msg_layer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "testkit/files.h"
#include "testkit/msg_capture.h"
#include "testkit/numbered_messages.h"
#include "testkit/product_library.h"
#include "testkit/repl_message.h"
#include "testkit/resfile_writer.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/langstring.h"

namespace {

using Ops = std::vector<std::pair<char, std::string>>;
constexpr size_t kMaxMessage = 200000;

struct Layer {
    RegistrySettingsFactory factory;
    a_message_layer* layer = nullptr;
    ~Layer() { MessageFini(layer); }
};

class MessageLayerTest : public ::testing::Test {
  protected:
    // A layer with one file link whose own address is `address` under the test's root.
    a_message_layer* start(Layer* l, const char* address, int compression, const char* binary = "no",
                           const char* encoder = nullptr, MsgFail* fail = nullptr) {
        l->factory.writeGlobalOverlaySetting("directory", dir_.path().c_str());
        l->factory.writeGlobalOverlaySetting("accepts_binary", binary);
        if (encoder != nullptr) l->factory.writeGlobalOverlaySetting("encode_dll", encoder);
        a_link_init init = {"file", "", address};
        l->layer =
            MessageInit(testkit::MessageCapture::callback(), testkit::MessageCapture::callback(), &l->factory,
                        &init, 1, fail, kMaxMessage, 1 << 20, "pub", compression, 0, 0, nullptr);
        return l->layer;
    }
    // Builds and sends one message; the layer's code.
    unsigned short send(a_message_layer* layer, const Ops& ops, const char* address, uint64_t last = 0x100,
                        const char* type = "file") {
        a_send_message* m = nullptr;
        EXPECT_EQ(MessageNew(layer, -1, &m), kMsgOk);
        for (const auto& [letter, text] : ops)
            EXPECT_EQ(MessageAppend(layer, &m, letter, text.data(), text.size(), letter == 'M'), kMsgOk);
        a_msg_header h;
        h.revision = 10;
        h.type = 1;
        h.last = last;
        unsigned short rc = MessageSend(layer, "user", type, address, h, m, 1);
        MessageFree(layer, m);
        return rc;
    }
    // The next message at the layer and its content, which it keeps locked.
    void next_content(a_message_layer* layer, a_receive_message** r, std::string* content) {
        const char* data = nullptr;
        size_t length = 0;
        ASSERT_EQ(MessageReceive(layer, r), kMsgOk);
        ASSERT_EQ(MessageContent(layer, *r, &data, &length), kMsgOk);
        content->assign(data, length);
    }
    std::vector<std::string> inbox(const char* address) {
        std::vector<std::string> names;
        for (const std::string& n : testkit::entries(dir_.file(address)))
            if (n[0] != '.') names.push_back(n);
        return names;
    }

    testkit::ScopedEnv path_{"LD_LIBRARY_PATH", message_plugin_path().c_str()};
    testkit::TempDir dir_;
    testkit::MessageCapture cap_;
};

const Ops kOps = {{'U', "pub"},  {'S', "insert into t values ( 'a?b' )"},
                  {'E', "x??y"}, {'P', std::string("\0\x01\xff binary", 10)},
                  {'D', ""},     {'R', "0000000000000100"},
                  {'M', ""}};

// Every coding over a link that takes bytes and over one that takes text (through the encoder)
// arrives as it was built; the receiver reads either coding whatever it sends itself.
TEST_F(MessageLayerTest, RoundTripInBothCodingsOverBothKindsOfLink) {
    struct Case {
        int compression;
        const char* binary;
        unsigned revision;
    } cases[] = {{-1, "no", 4}, {-1, "yes", 4}, {0, "no", 10}, {6, "no", 10}, {9, "yes", 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compression);
        SCOPED_TRACE(c.binary);
        Layer a, b;
        ASSERT_TRUE(start(&a, "a", c.compression, c.binary));
        ASSERT_TRUE(start(&b, "b", c.compression < 0 ? 6 : -1, c.binary));
        ASSERT_EQ(send(a.layer, kOps, "b"), kMsgOk);
        std::vector<std::string> files = inbox("b");
        ASSERT_EQ(files.size(), 1u);
        std::vector<uint8_t> raw = testkit::read_file(dir_.file("b/" + files[0]));
        if (strcmp(c.binary, "no") == 0) {
            for (uint8_t ch : raw) ASSERT_TRUE(ch == '\n' || (ch >= 0x21 && ch <= 0x7E)) << int(ch);
        }
        a_receive_message* r = nullptr;
        std::string content;
        ASSERT_NO_FATAL_FAILURE(next_content(b.layer, &r, &content));
        testkit::ReplHeader h;
        h.revision = c.revision;
        h.last = 0x100;
        EXPECT_EQ(content, testkit::repl_header(h) + testkit::repl_ops(kOps));
        EXPECT_EQ(MessageDelete(b.layer, r), kMsgOk);
        EXPECT_TRUE(inbox("b").empty());
        a_receive_message* none = nullptr;
        EXPECT_EQ(MessageReceive(b.layer, &none), kMsgNoMessage);
    }
    struct stat st;
    ASSERT_EQ(stat(dir_.file("b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A statement ending in a line comment is sent with the line ended, in both codings: the operations
// after it arrive as they were built.
TEST_F(MessageLayerTest, StatementEndingInACommentKeepsItsTerminator) {
    for (int compression : {-1, 6}) {
        SCOPED_TRACE(compression);
        Layer a, b;
        ASSERT_TRUE(start(&a, "a", compression));
        ASSERT_TRUE(start(&b, "b", 6));
        ASSERT_EQ(send(a.layer, {{'S', "DELETE FROM t -- gone?"}, {'S', "COMMIT"}, {'M', ""}}, "b"), kMsgOk);
        a_receive_message* r = nullptr;
        std::string content;
        ASSERT_NO_FATAL_FAILURE(next_content(b.layer, &r, &content));
        testkit::ReplHeader h;
        h.revision = compression < 0 ? 2 : 10;
        h.last = 0x100;
        EXPECT_EQ(content,
                  testkit::repl_header(h) +
                      testkit::repl_ops({{'S', "DELETE FROM t -- gone?\n"}, {'S', "COMMIT"}, {'M', ""}}));
        EXPECT_EQ(MessageDelete(b.layer, r), kMsgOk);
    }
}

// Messages come in the order they were sent, each once per layer; one that is only unlocked stays
// at its link for the next run.
TEST_F(MessageLayerTest, InboxOrderIsStableAndUnlockKeepsMessages) {
    Layer a;
    ASSERT_TRUE(start(&a, "a", 6));
    for (uint64_t i = 1; i <= 3; ++i) ASSERT_EQ(send(a.layer, {{'U', "pub"}}, "b", i), kMsgOk);
    for (int run = 0; run < 2; ++run) {
        Layer b;
        ASSERT_TRUE(start(&b, "b", 6));
        for (uint64_t i = 1; i <= 3; ++i) {
            a_receive_message* r = nullptr;
            std::string content;
            ASSERT_NO_FATAL_FAILURE(next_content(b.layer, &r, &content));
            a_msg_header h;
            ASSERT_TRUE(parse_header(content.data(), content.size(), &h));
            EXPECT_EQ(h.last, i);
            MessageUnlock(b.layer, r);
        }
        a_receive_message* r = nullptr;
        EXPECT_EQ(MessageReceive(b.layer, &r), kMsgNoMessage);
    }
    EXPECT_EQ(inbox("b").size(), 3u);
}

// The file link tells whether a message it has not handed out waits: one sent, one moved in whole,
// none once each is handed out (also when it is only unlocked and stays), none after a delete.
TEST_F(MessageLayerTest, PendingMessagesAreTold) {
    Layer a, b;
    ASSERT_TRUE(start(&a, "a", 6));
    ASSERT_TRUE(start(&b, "b", 6));
    EXPECT_EQ(MessagePending(b.layer), 0);
    EXPECT_EQ(MessagePending(b.layer), 0);
    ASSERT_EQ(send(a.layer, {{'U', "pub"}}, "b", 1), kMsgOk);
    EXPECT_EQ(MessagePending(b.layer), 1);
    EXPECT_EQ(MessagePending(b.layer), 1);  // until it is handed out
    a_receive_message* r = nullptr;
    std::string content;
    ASSERT_NO_FATAL_FAILURE(next_content(b.layer, &r, &content));
    MessageUnlock(b.layer, r);
    EXPECT_EQ(MessagePending(b.layer), 0);
    // A message moved into the inbox from elsewhere.
    const std::string held = dir_.file("held");
    testkit::write_text(held, "x");
    ASSERT_EQ(rename(held.c_str(), (dir_.file("b") + "/0000000000000001-x").c_str()), 0);
    EXPECT_EQ(MessagePending(b.layer), 1);
    ASSERT_EQ(MessageReceive(b.layer, &r), kMsgOk);
    EXPECT_EQ(MessageDelete(b.layer, r), kMsgOk);
    EXPECT_EQ(MessagePending(b.layer), 0);
}

// Damaged messages at a link are refused with code 8 and mark a receive-side link failure; the next
// message is still read.
TEST_F(MessageLayerTest, CorruptMessagesRefused) {
    Layer a;
    ASSERT_TRUE(start(&a, "a", 6, "yes"));
    ASSERT_EQ(send(a.layer, kOps, "b"), kMsgOk);
    std::vector<uint8_t> good = testkit::read_file(dir_.file("b/" + inbox("b")[0]));
    std::vector<uint8_t> flipped = good, cut = good;
    flipped[10] ^= 1;
    cut.resize(72);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {{"0-empty", {}},
                 {"1-cut", cut},
                 {"2-flipped", flipped},
                 {"3-text", {'n', 'o', 't', ' ', 'a', ' ', 'm', 's', 'g'}}};
    for (const Case& c : cases) testkit::write_file(dir_.file(std::string("b/") + c.name), c.bytes);
    for (const bool binary : {true, false}) {
        MsgFail fail(nullptr);
        Layer b;
        ASSERT_TRUE(start(&b, "b", 6, binary ? "yes" : "no", nullptr, &fail));
        size_t good_seen = 0;
        for (size_t i = 0; i < 5; ++i) {
            a_receive_message* r = nullptr;
            ASSERT_EQ(MessageReceive(b.layer, &r), kMsgOk);
            const char* data = nullptr;
            size_t length = 0;
            unsigned short rc = MessageContent(b.layer, r, &data, &length);
            if (rc == kMsgOk) {
                ++good_seen;
                EXPECT_EQ(std::string(data, length).substr(kMsgHeaderLength), testkit::repl_ops(kOps));
            } else {
                EXPECT_EQ(rc, kMsgCorrupt) << i;
            }
            MessageUnlock(b.layer, r);
        }
        // A text link decodes through its encoder: bytes sent over a binary link are not its own.
        EXPECT_EQ(good_seen, binary ? 1u : 0u);
        // The link failure makes a failed pass a pause, not an end, once retries are configured.
        fail.SetRetries(1);
        fail.ReceiveAttempted();
        fail.set_sleep([](uint32_t) {});
        uint32_t s = 0, r = 0;
        EXPECT_EQ(fail.PauseCheck(0, &s, &r), 1);
    }
}

// Refusals at the start name what failed, and leave nothing loaded.
TEST_F(MessageLayerTest, StartRefusals) {
    struct Case {
        const char* type;
        const char* address;
        int compression;
        const char* encoder;
        unsigned message;
    } cases[] = {
        {"file", "a", 10, nullptr, 6731},
        {"../file", "a", 6, nullptr, 6658},
        {"fi le", "a", 6, nullptr, 6658},
        {"nosuch", "a", 6, nullptr, 6658},
        {"file", "a", 6, "/tmp/libmsgcodec17_r.so", 6658},
        {"file", "a", 6, "libmsgcodec.so", 6658},
        {"file", "a", 6, "libnosuch17_r.so", 6658},
        {"file", "../up", 6, nullptr, 6660},
        {"file", "", 6, nullptr, 6660},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        SCOPED_TRACE(c.address);
        cap_.clear();
        RegistrySettingsFactory factory;
        factory.writeGlobalOverlaySetting("directory", dir_.path().c_str());
        if (c.encoder) factory.writeGlobalOverlaySetting("encode_dll", c.encoder);
        a_link_init init = {};
        snprintf(init.type, sizeof init.type, "%s", c.type);
        init.address = c.address;
        a_message_layer* layer =
            MessageInit(testkit::MessageCapture::callback(), testkit::MessageCapture::callback(), &factory,
                        &init, 1, nullptr, kMaxMessage, 0, "pub", c.compression, 0, 0, nullptr);
        EXPECT_EQ(layer, nullptr);
        MessageFini(layer);
        ASSERT_FALSE(cap_.messages().empty());
        EXPECT_EQ(cap_.messages().back().id, c.message);
    }
}

// A user whose link type has no link gets nothing, and the send is not reported as done; a link
// that refuses the address marks a send-side failure, which the link's settings turn into pauses.
TEST_F(MessageLayerTest, SendFailures) {
    MsgFail fail(nullptr);
    fail.set_sleep([](uint32_t) {});
    testkit::ScopedEnv retries("max_retries", "2");
    testkit::ScopedEnv pause("pause_after_failure", "0");
    Layer a;
    ASSERT_TRUE(start(&a, "a", 6, "no", nullptr, &fail));
    EXPECT_EQ(send(a.layer, kOps, "b", 1, "smtp"), kMsgNothing);
    EXPECT_TRUE(inbox("b").empty());
    fail.SendAttempted();
    EXPECT_NE(send(a.layer, kOps, "../b"), kMsgOk);
    uint32_t s = 0, r = 0;
    EXPECT_EQ(fail.PauseCheck(0, &s, &r), 1);
    EXPECT_EQ(fail.pauses(), 1u);
}

// A message fills up to its limit and no further; the memory counter follows what messages hold.
TEST_F(MessageLayerTest, FullMessagesAndMemory) {
    for (int compression : {-1, 6}) {
        Layer a;
        ASSERT_TRUE(start(&a, "a", compression, "yes"));
        a_send_message* m = nullptr;
        ASSERT_EQ(MessageNew(a.layer, -1, &m), kMsgOk);
        std::string chunk;
        for (int i = 0; i < 1000; ++i) chunk.push_back(char('a' + i % 26));
        unsigned short rc = kMsgOk;
        int n = 0;
        while ((rc = MessageAppend(a.layer, &m, 'S', chunk.data(), chunk.size(), true)) == kMsgOk) ++n;
        EXPECT_EQ(rc, kMsgFull);
        EXPECT_GT(n, 150);
        EXPECT_LT(n, 200);
        EXPECT_GE(MessageMemory(a.layer), size_t(n) * 1000);
        a_send_message* copy = nullptr;
        ASSERT_EQ(MessageDuplicate(a.layer, m, &copy), kMsgOk);
        MessageFree(a.layer, copy);
        MessageFree(a.layer, m);
        EXPECT_EQ(MessageMemory(a.layer), 0u);
    }
}

// Codes 2 to 9 add their own text; 0 and 1 have none; a code above 9 prints nothing.
TEST(MessageErrString, AppendsTheCodesText) {
    testkit::ScopedResources res(
        testkit::numbered_messages({{6660, ""}, {6654, ""}, {6653, ""}, {6647, ""}}));
    OSLangString.Fini();
    ASSERT_EQ(OSLangString.Init("en", UTLocale::GetCharsetInfoFromID(CSID_UTF8), 0), LS_INIT_SUCCESS);
    testkit::MessageCapture cap;
    struct Case {
        unsigned number, code;
        const char* text;
    } cases[] = {{6660, 9, "#6660 - #6654"}, {6660, 8, "#6660 - #6653"}, {6660, 2, "#6660 - #6647"},
                 {6654, 1, "#6654"},         {6654, 0, "#6654"},         {6654, 12, nullptr}};
    for (const Case& c : cases) {
        cap.clear();
        MessageErrString(testkit::MessageCapture::callback(), c.number, c.code);
        if (c.text == nullptr) {
            EXPECT_TRUE(cap.messages().empty());
        } else {
            ASSERT_EQ(cap.messages().size(), 1u);
            EXPECT_EQ(cap.messages()[0].text, c.text);
        }
    }
    OSLangString.Fini();
}

}  // namespace
