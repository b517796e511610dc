// The control protocol and channel on their own: the command parser over every way bytes can be
// split, the credentials codec, and a channel on loopback whose user check is the test's, driven
// by a control client command by command.
#include "dbtools/sync/server/server_comm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dbtools/sync/driver/server_listener.h"
#include "dbtools/sync/driver/server_schedule.h"
#include "dbtools/sync/server/server_test_util.h"
#include "dbtools/sync/sync_test_util.h"
#include "testkit/crypto_root.h"
#include "testkit/tls_peer.h"
#include "testkit/watchdog.h"

namespace {

using servertest::auth;
using servertest::cmd;
using servertest::ControlClient;
using servertest::Message;

// ---- The parser ------------------------------------------------------------------------------------

struct Parsed {
    // A SYNCOP_ value. Letters that name no command still give a result, SYNCOP_INVALID with the
    // four bytes after them as the tag, so the table can expect it like a real command.
    uint32_t op;
    std::string tag;
    std::vector<std::string> lines;
    // Lets EXPECT_EQ compare whole vectors of commands; the printer below it makes a mismatch
    // readable in the failure text.
    bool operator==(const Parsed& o) const { return op == o.op && tag == o.tag && lines == o.lines; }
};
std::ostream& operator<<(std::ostream& os, const Parsed& p) {
    os << SyncOpName(p.op) << " " << p.tag;
    for (const std::string& l : p.lines) os << " [" << l << "]";
    return os;
}

// Feeds the bytes as a reader receives them, `piece` bytes per receive, into a 2048-byte buffer.
std::vector<Parsed> parse_in_pieces(const std::string& bytes, size_t piece, bool* too_long) {
    // The command under way lives in `op` across receives, while `buffer` keeps only the bytes the
    // parser has not consumed yet. The two together have to carry a command over any split.
    std::vector<Parsed> out;
    std::string buffer;
    OpData op;
    *too_long = false;
    for (size_t at = 0; at < bytes.size() && !*too_long;) {
        // The room left shrinks by whatever the parser did not consume. Progress rests on the
        // parser taking what it is given, except for a trailing CR: a full buffer with nothing
        // consumed would make `n` 0 and the loop would not advance.
        const size_t room = 2048 - buffer.size();
        size_t n = std::min({piece, room, bytes.size() - at});
        buffer.append(bytes, at, n);
        at += n;
        size_t used_total = 0;
        // One receive can complete several commands, so parsing goes on from `used_total` until
        // the parser asks for more. With "PIt001SYt002..." in one piece, the first pass yields the
        // ping and the second starts at offset 6.
        for (;;) {
            size_t used = 0;
            ServerParseResult r =
                ServerParseCommand(&op, buffer.data() + used_total, buffer.size() - used_total, &used);
            // Added before the result is looked at, since an incomplete command consumes bytes
            // too; they are already stored in `op` and must not be fed again.
            used_total += used;
            if (r == PARSE_LINE_TOO_LONG) {
                *too_long = true;
                break;
            }
            if (r != PARSE_COMPLETE) break;
            // The tag and lines are copied out here because the Reset below clears `op` for the
            // next command.
            Parsed p{op.op, op.tag, {}};
            for (uint32_t i = 0; i < op.lines_read; ++i) p.lines.push_back(op.lines[i]);
            out.push_back(p);
            op.Reset();
        }
        // Whatever the parser left, such as a CR whose partner has not arrived, moves to the front
        // and is offered again together with the next piece.
        buffer.erase(0, used_total);
    }
    return out;
}

// A command is two letters, a four-byte tag and then as many CR LF ended lines as that command
// takes: none for PI, one for SU, two for SY. Nothing marks its end, so the count of lines has to
// come from the letters; the cases cover empty lines, lone CRs and CR LF bytes inside a tag.
TEST(ServerProtocol, CommandsAreTheSameHoweverTheirBytesArrive) {
    // Longer than the 2048-byte buffer, so the line can only come out whole if it is gathered in
    // `op` over several receives. In the largest pieces the first receive holds the 6 bytes of
    // "SUt005" and 2042 of the 3000 x's.
    const std::string long_line(3000, 'x');
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<Parsed> expected;
    } cases[] = {
        {"greeting", "HEabcd2\r\n", {{SYNCOP_HELLO, "abcd", {"2"}}}},
        {"two commands back to back",
         "PIt001SYt002prof\r\nUploadOnly=yes\r\n",
         {{SYNCOP_PING, "t001", {}}, {SYNCOP_SYNC, "t002", {"prof", "UploadOnly=yes"}}}},
        {"empty lines", "SYt003\r\n\r\n", {{SYNCOP_SYNC, "t003", {"", ""}}}},
        {"a CR before another byte stays in the line",
         "SUt004a\rb\r\n",
         {{SYNCOP_NO_PROFILE_SYNC, "t004", {"a\rb"}}}},
        {"CR LF inside the tag is the tag", "BY\r\n\r\n", {{SYNCOP_BYE, "\r\n\r\n", {}}}},
        {"unknown letters", "xyz123", {{SYNCOP_INVALID, "z123", {}}}},
        {"case matters", "he0001", {{SYNCOP_INVALID, "0001", {}}}},
        {"a line longer than the receive buffer",
         "SUt005" + long_line + "\r\nPIt006",
         {{SYNCOP_NO_PROFILE_SYNC, "t005", {long_line}}, {SYNCOP_PING, "t006", {}}}},
        {"every command",
         "CSa001t009\r\n1\r\nSVa002101\r\nSDa003empty\r\nACa004AAAA\r\n1\r\nRPa005SPa006connection "
         "id\r\n7\r\n",
         {{SYNCOP_CANCEL_SYNC, "a001", {"t009", "1"}},
          {SYNCOP_SET_VERBOSITY, "a002", {"101"}},
          {SYNCOP_SHUTDOWN, "a003", {"empty"}},
          {SYNCOP_AUTH, "a004", {"AAAA", "1"}},
          {SYNCOP_GETPID, "a005", {}},
          {SYNCOP_PROPERTY, "a006", {"connection id", "7"}}}},
    };
    for (const Case& c : cases) {
        // Pieces of 1, 2, 3 and 7 put the splits inside letters, tags and CR LF pairs. A piece of
        // 4096 is cut to the room in the buffer, which stands for a receive that fills it.
        for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            bool too_long = false;
            EXPECT_EQ(parse_in_pieces(c.bytes, piece, &too_long), c.expected);
            EXPECT_FALSE(too_long);
        }
    }
    // A CR at the end of one receive pairs with the LF at the start of the next.
    OpData op;
    size_t used = 0;
    EXPECT_EQ(ServerParseCommand(&op, "SUt007abc\r", 10, &used), PARSE_NEED_MORE);
    // Of the 10 bytes given, 9 are consumed: the letters, the tag and "abc". The CR stays with the
    // caller, who must pass it again in front of the next bytes, as the call below does.
    EXPECT_EQ(used, 9u);
    EXPECT_EQ(ServerParseCommand(&op, "\r\n", 2, &used), PARSE_COMPLETE);
    EXPECT_EQ(op.lines[0], "abc");
}

TEST(ServerProtocol, ALineBeyondTheLimitStopsTheCommand) {
    // With 1000 the limit is passed over many partly filled receives, with 2048 over full buffers;
    // the limit has to count the line's total, not the bytes of one receive.
    for (size_t piece : {size_t{1000}, size_t{2048}}) {
        bool too_long = false;
        std::string bytes = "SUt001" + std::string(kServerMaxLine + 1, 'y') + "\r\n";
        parse_in_pieces(bytes, piece, &too_long);
        EXPECT_TRUE(too_long) << piece;
        // A line of exactly the limit is still accepted. The CR LF after it does not count towards
        // the length.
        bytes = "SUt001" + std::string(kServerMaxLine, 'y') + "\r\n";
        EXPECT_EQ(parse_in_pieces(bytes, piece, &too_long).size(), 1u);
        EXPECT_FALSE(too_long);
    }
}

TEST(ServerProtocol, CredentialsComeBackAsTheyWentAndDamageIsRefused) {
    struct Case {
        std::string user, password;
    } cases[] = {{"DBA", "sql"}, {"u", ""}, {"long user name", std::string(700, 'p')}, {"x", "a;b"}};
    for (const Case& c : cases) {
        const std::string text = SyncServerEncodeCredentials(c.user, c.password);
        // The encoded text comes in groups of four characters, which is why the decoder can turn
        // down a length such as 3 before it looks at the characters.
        EXPECT_EQ(text.size() % 4, 0u);
        // Searching for an empty string finds it at position 0, which would fail the check for the
        // user with no password. A byte that the encoded text does not hold takes its place.
        EXPECT_EQ(text.find(c.password.empty() ? "\x01" : c.password), std::string::npos);
        std::string u, p;
        ASSERT_TRUE(SyncServerDecodeCredentials(text.data(), text.size(), &u, &p));
        EXPECT_EQ(u, c.user);
        EXPECT_EQ(p, c.password);
    }
    std::string u, p;
    EXPECT_FALSE(SyncServerDecodeCredentials("abc", 3, &u, &p));   // no multiple of 4
    EXPECT_FALSE(SyncServerDecodeCredentials("ab!d", 4, &u, &p));  // outside the alphabet
    EXPECT_TRUE(SyncServerDecodeCredentials("", 0, &u, &p));       // nothing: empty texts
    EXPECT_EQ(u, "");
    // Another key reads other bytes: the key is a setting both sides share.
    const std::string text = SyncServerEncodeCredentials("DBA", "sql");
    // The key is one setting for the whole process, so the value in force is kept here and put
    // back below; otherwise every later test that encodes credentials would work with the changed
    // key.
    const uint32_t key = SyncServerCredentialKey();
    // An exclusive-or with a nonzero number gives a different key whatever the current one is.
    SyncServerSetCredentialKey(key ^ 0x1234);
    // The decoder returns true under the other key as well: its result speaks for the form of the
    // text only, and the difference shows in the user and password it gives back.
    ASSERT_TRUE(SyncServerDecodeCredentials(text.data(), text.size(), &u, &p));
    EXPECT_NE(u + "/" + p, "DBA/sql");
    SyncServerSetCredentialKey(key);
    // `may_be_empty` decides about the empty text alone: "" passes with it and fails without it.
    // The item separator and control bytes are refused either way, while quotes, spaces and '='
    // are allowed.
    struct Plain {
        const char* text;
        bool may_be_empty, plain;
    } plains[] = {{"DBA", false, true}, {"", false, false},    {"", true, true},
                  {"a;b", true, false}, {"a\nb", true, false}, {"it's \"quoted\"", true, true},
                  {"a b=c", true, true}};
    for (const Plain& x : plains)
        EXPECT_EQ(SyncServerCredentialIsPlain(x.text, x.may_be_empty), x.plain) << x.text;
}

TEST(ServerProtocol, EveryCodeHasItsNumberAndName) {
    struct Case {
        const char* code;
        uint32_t number;
        const char* name;
    } cases[] = {{"ER", 1, "DBSC_EVENTTYPE_ERROR_MSG"},
                 {"PT", 6, "DBSC_EVENTTYPE_PROGRESS_TEXT"},
                 {"SD", 9, "DBSC_EVENTTYPE_SYNC_DONE"},
                 {"DS", 15, "DBSC_EVENTTYPE_DOWNLOAD_START"},
                 {"ZZ", 1008, "DBSC_EVENTTYPE_SHUTTING_DOWN"},
                 {"ID", 1009, "DBSC_EVENTTYPE_PID"},
                 {"XY", 1001, nullptr},
                 {"er", 1001, nullptr}};
    for (const Case& c : cases) {
        // Starts as something other than null, so that the check for unknown letters proves the
        // function wrote null and did not just leave the variable alone.
        const char* name = "unset";
        EXPECT_EQ(CharToOpcode(c.code[0], c.code[1], &name), c.number) << c.code;
        if (c.name)
            EXPECT_STREQ(name, c.name);
        else
            EXPECT_EQ(name, nullptr);
        // The name is optional: a caller that wants the number alone passes null and gets the same
        // number.
        EXPECT_EQ(CharToOpcode(c.code[0], c.code[1], nullptr), c.number);
    }
}

// ---- The channel ---------------------------------------------------------------------------------

std::vector<testkit::NumberedText> channel_texts() {
    // The client's messages plus those the channel uses. A text comes out as '#', its number and
    // the inserts after bars, so 17871 with code 6 reads "#17871|6" and 17955, which has no
    // inserts, reads "#17955". The tests compare these strings, so an insert added or dropped here
    // changes what they must expect.
    std::vector<testkit::NumberedText> t = synctest::client_texts();
    for (testkit::NumberedText x : std::vector<testkit::NumberedText>{
             {17818, ""},       {17819, ""},       {18290, ""},       {17820, "|%1!u!"},
             {17848, ""},       {17845, ""},       {17846, ""},       {17822, ""},
             {17823, ""},       {17824, "|%1!u!"}, {17849, "|%1!u!"}, {17847, "|%1!u!"},
             {17869, "|%1!u!"}, {17825, "|%1!u!"}, {17871, "|%1!u!"}, {17954, "|%1!u!|%2!u!"},
             {18023, "|%1!u!"}, {18024, "|%1!u!"}, {17955, ""},       {25770, ""},
             {25771, "|%1"},    {25772, "|%1!u!"}})
        t.push_back(x);
    return t;
}

// A server identity for remote control, issued by a test CA whose file control programs trust,
// with the crypto provider installed.
struct TlsIdentity {
    // `certificates` is built from the path of `dir`, and members are constructed in the order
    // they are declared, so `dir` has to stay declared before it.
    TlsIdentity() : certificates(dir.path()) {
        root.install_provider();
        testkit::TlsSubject subject;
        // The certificate carries both the name and the address of the loopback host, the two ways
        // a client on this machine can refer to the server.
        subject.common_name = "localhost";
        subject.dns_names = {"localhost"};
        subject.addresses = {"127.0.0.1"};
        identity = certificates.issue("server", subject);
    }
    testkit::CryptoRoot root;
    testkit::TempDir dir;
    testkit::TlsCertificates certificates;
    std::string identity;
};

// Runs a real channel inside the test process. The run it would serve is replaced by the fixture's
// own flags, queue and user check, so a test can act as the worker by taking requests from
// `queue_` itself. SetUp only prepares `host_`; a test calls start() when its settings are in
// place.
class ServerChannel : public synctest::ClientFixture {
  protected:
    void SetUp() override {
        res_ = std::make_unique<testkit::ScopedResources>(testkit::numbered_messages(channel_texts()));
        a_tools_init_parms init = {nullptr};
        ToolsInit(&init);
        synctest::g_texts.clear();
        // The callbacks keep each error, warning and message in the shared text list that errors()
        // and messages() read, so tests can count reports by number.
        out_ = SyncOutput::AllocOutputObj(synctest::keep_error, synctest::keep_warning, nullptr,
                                          synctest::keep_message, nullptr, nullptr, nullptr, 0);
        ASSERT_NE(out_, nullptr);
        SyncError::GetSyncError();
        // Short turns, so that tests with wrong passwords do not spend their time waiting. A test
        // that measures the delay sets its own base before it starts the channel.
        SyncServerComm::SetAuthBackoffBaseMs(20);
        host_.stop = &stop_;
        host_.shutdown_requested = &shutdown_requested_;
        host_.cancel = &cancel_;
        host_.startup_failed = &startup_failed_;
        // Stands in for the database and runs on the channel's threads, hence the atomic counter.
        // It captures the fixture, which therefore has to outlive those threads; TearDown shuts
        // the channel down for that reason too.
        host_.authenticate = [this](const char* user, const char* password) {
            ++checks_;
            return std::string(user) == "ctl" && std::string(password) == "pw" ? 1 : 0;
        };
        host_.output = out_;
    }
    void TearDown() override {
        // Some tests have shut the channel down already, so a second Shutdown has to be harmless.
        // The order after it matters: the channel holds a plain pointer to the queue and must be
        // gone before the queue is.
        if (comm_) comm_->Shutdown();
        comm_.reset();
        queue_.reset();
        // Both limits are static and shared by all channels of the process. Without this, a
        // shortened value would carry over into the next test.
        SyncServerComm::SetAuthBackoffBaseMs(250);
        SyncServerComm::SetPeerLimitMs(30000);
        synctest::ClientFixture::TearDown();
    }
    // The assertion in here returns from this helper only, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well. Before a second call the earlier channel must be
    // shut down, since its queue is replaced first.
    void start(uint32_t remote = 0) {
        queue_ = std::make_unique<SyncServerQueue>();
        comm_ = std::make_unique<SyncServerComm>(queue_.get(), servertest::free_port(), remote, host_);
        ASSERT_EQ(comm_->Init(), 0) << ::testing::PrintToString(errors());
    }
    // A connection that greeted and authenticated.
    void open(ControlClient* c) {
        ASSERT_TRUE(c->connect(comm_->bound_port()));
        // Both commands go out in one send; the answers still come one by one in the order of the
        // commands. An answer is its two letters, the tag of the command and, after a bar, the
        // text: "ARa001|0" accepts the login with tag a001.
        c->send(cmd("HE", "h001", {"2"}) + auth("a001", "ctl", "pw"));
        Message m;
        ASSERT_TRUE(c->read(&m));
        EXPECT_EQ(m.text(), "HRh001|0");
        ASSERT_TRUE(c->read(&m));
        EXPECT_EQ(m.text(), "ARa001|0");
    }

    // A connection over TLS that greeted and authenticated, and sent more.
    void open_tls(TlsIdentity& tls, ControlClient* c, const std::string& more = "") {
        ASSERT_TRUE(c->connect(comm_->bound_port()));
        ASSERT_TRUE(c->start_tls(tls.root.env(), tls.certificates.ca_file()));
        // `more` travels in the same send as the login, so its commands may already be waiting
        // when the login is accepted. Their answers stay unread for the caller, as reading stops
        // at the AR answer.
        c->send(cmd("HE", "h001", {"2"}) + auth("a001", "ctl", "pw") + more);
        Message m;
        ASSERT_TRUE(c->read_until("AR", "a001", &m));
        ASSERT_EQ(m.text(), "ARa001|0");
    }

    // The channel's threads write these through the pointers in `host_` while the test reads them,
    // hence the atomics. They are declared before `comm_`, so they are destroyed after it.
    std::atomic<uint32_t> stop_{0}, shutdown_requested_{0}, cancel_{0}, startup_failed_{0};
    std::atomic<int> checks_{0};
    SyncServerHost host_;
    std::unique_ptr<SyncServerQueue> queue_;
    std::unique_ptr<SyncServerComm> comm_;
};

// One channel serves the whole table, each case on a connection of its own, so a case must not
// depend on what an earlier connection set. A failed login does reach later cases: the next
// attempt waits for its turn.
TEST_F(ServerChannel, EveryCommandGetsItsResponseOrClosesTheConnection) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string hello = cmd("HE", "h001", {"2"});
    const std::string login = hello + auth("a001", "ctl", "pw");
    struct Case {
        const char* what;
        std::string bytes;
        // The exact answers in order. Commands that succeed silently, SV and SP, show no entry, so
        // their cases add a ping whose PR proves that the connection still works.
        std::vector<std::string> responses;
        // A closed connection does not imply a refusal code: a wrong password and a version above
        // 2 get their answer and are then closed with none, and BY closes with neither. The
        // version "2x" gets both, the greeting's answer 0 and then refusal 3.
        bool closed;
        int refusal;  // code of 17871, 0 none
    } cases[] = {
        {"first command not HE", "PIp001", {}, true, 1},
        {"greeting", hello, {"HRh001|0"}, false, 0},
        {"version above 2", cmd("HE", "h002", {"3"}), {"HRh002|#17955"}, true, 0},
        {"version with trailing text", cmd("HE", "h003", {"2x"}), {"HRh003|0"}, true, 3},
        {"ping before AC", hello + "PIp001", {"HRh001|0"}, true, 7},
        {"pid before AC", hello + "RPr001", {"HRh001|0", "IDr001|"}, false, 0},
        {"credentials of 10 characters",
         hello + cmd("AC", "a002", {"abcdefghij", "0"}),
         {"HRh001|0"},
         true,
         8},
        {"wrong password", hello + auth("a003", "ctl", "nope"), {"HRh001|0", "ARa003|1"}, true, 0},
        {"a separator in the password",
         hello + auth("a004", "ctl", "pw;UID=DBA"),
         {"HRh001|0", "ARa004|1"},
         true,
         0},
        {"AC line 2 of two characters", hello + auth("a005", "ctl", "pw", "11"), {"HRh001|0"}, true, 11},
        {"ping", login + "PIp002", {"HRh001|0", "ARa001|0", "PRp002"}, false, 0},
        {"empty request",
         login + cmd("SY", "s001", {"", ""}) + "PIp003",
         {"HRh001|0", "ARa001|0", "SAs001|Sync request is empty.", "PRp003"},
         false,
         0},
        {"request by options",
         login + cmd("SU", "s002", {"publication=p1"}),
         {"HRh001|0", "ARa001|0", "SAs002|"},
         false,
         0},
        {"event bits",
         login + cmd("SV", "v001", {"10000001"}) + "PIp004",
         {"HRh001|0", "ARa001|0", "PRp004"},
         false,
         0},
        {"event bits: 9 characters",
         login + cmd("SV", "v002", {"100000011"}),
         {"HRh001|0", "ARa001|0"},
         true,
         4},
        {"event bits: not 0 or 1", login + cmd("SV", "v003", {"1x"}), {"HRh001|0", "ARa001|0"}, true, 5},
        {"property",
         login + cmd("SP", "p001", {"connection id", "7"}) + "PIp005",
         {"HRh001|0", "ARa001|0", "PRp005"},
         false,
         0},
        {"unknown property", login + cmd("SP", "p002", {"colour", "7"}), {"HRh001|0", "ARa001|0"}, true, 9},
        {"property with trailing text",
         login + cmd("SP", "p003", {"connection id", "7x"}),
         {"HRh001|0", "ARa001|0"},
         true,
         3},
        {"unknown command", login + "XXx001", {"HRh001|0", "ARa001|0"}, true, 6},
        {"bye", login + "BYb001", {"HRh001|0", "ARa001|0"}, true, 0},
        {"a line beyond the limit",
         hello + "SUs003" + std::string(kServerMaxLine + 10, 'z'),
         {"HRh001|0"},
         true,
         13},
    };
    for (const Case& c : cases) {
        for (bool bytewise : {false, true}) {
            // Inputs above 4096 bytes are sent in one go only; a send for each of their bytes
            // would cost much time.
            if (bytewise && c.bytes.size() > 4096) continue;
            SCOPED_TRACE(std::string(c.what) + (bytewise ? ", a byte at a time" : ""));
            // The count of 17871 below must concern this connection alone.
            synctest::g_texts.clear();
            ControlClient client;
            ASSERT_TRUE(client.connect(comm_->bound_port()));
            client.send(c.bytes, bytewise);
            for (const std::string& expected : c.responses) {
                Message m;
                ASSERT_TRUE(client.read(&m));
                EXPECT_EQ(m.text(), expected);
            }
            if (c.closed)
                EXPECT_TRUE(client.closed_by_peer());
            else
                EXPECT_EQ(client.pending(50), "");
            client.close_now();
            if (c.refusal) {
                // The refusal is reported before the reader ends.
                for (int i = 0; i < 200 && count(errors(), 17871) == 0; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                EXPECT_EQ(count(errors(), 17871), 1u) << ::testing::PrintToString(errors());
                // The refusal must also be the first error of the connection, with its code as the
                // insert; for an unknown command that is "#17871|6".
                EXPECT_EQ(errors().empty() ? "" : errors()[0], "#17871|" + std::to_string(c.refusal));
            }
        }
    }
    // Requests kept what their connection set: the queued SU requests had no event bits.
    EXPECT_EQ(queue_->size(), 2u);
    // Nothing the channel reported shows a credential.
    for (const std::string& m : messages()) EXPECT_EQ(m.find("pw"), std::string::npos) << m;
}

TEST_F(ServerChannel, RequestsCarryTheirConnectionsSettingsAndCancelOnlyTheirOwn) {
    ASSERT_NO_FATAL_FAILURE(start());
    ControlClient a, b;
    ASSERT_NO_FATAL_FAILURE(open(&a));
    ASSERT_NO_FATAL_FAILURE(open(&b));
    // Settings apply to requests sent after them on the same connection, so SV and SP come first.
    // Neither is answered, and the first message to read is the SA of r001.
    a.send(cmd("SV", "v001", {"10000001"}) + cmd("SP", "p001", {"connection id", "7"}) +
           cmd("SY", "r001", {"prof", ""}) + cmd("SY", "r002", {"", "publication=p1"}) +
           cmd("SY", "r003", {"prof", "UploadOnly=yes"}));
    Message m;
    for (const char* tag : {"r001", "r002", "r003"}) {
        ASSERT_TRUE(a.read(&m));
        EXPECT_EQ(m.text(), std::string("SA") + tag + "|");
    }
    // Taking the first request marks it as running but leaves it in the queue until FinishFirst.
    // The cancel cases below rely on r001 being in that state while r002 and r003 wait.
    SyncServerRequest* head = queue_->TakeFirst(0);
    ASSERT_NE(head, nullptr);
    // The SV digits are read as a binary number: 10000001 is 0x81, or 129.
    EXPECT_EQ(head->event_mask, 0x81u);
    EXPECT_EQ(head->db_connection_id, 7u);
    ASSERT_NE(head->profile_name, nullptr);
    EXPECT_EQ(*head->profile_name, "prof");
    // An empty line of the SY command becomes a null pointer, not an empty string, so code that
    // reads a request has to test for null.
    EXPECT_EQ(head->options, nullptr);
    // The order of the cases matters, as each changes the queue for the next. r002 survives the
    // attempt from the other connection, is then removed by its own, and the same command once
    // more finds nothing and gets 1.
    struct Case {
        ControlClient* client;
        std::string tag, force, answer;
    } cases[] = {
        {&b, "r002", "1", "1"},  // another connection's request
        {&a, "r002", "1", "0"},  // queued: removed
        {&a, "r002", "1", "1"},  // gone
        {&a, "r001", "0", "3"},  // running, not forced
        {&a, "r001", "1", "2"},  // running, forced
    };
    for (const Case& c : cases) {
        c.client->send(cmd("CS", "c001", {c.tag, c.force}));
        ASSERT_TRUE(c.client->read(&m));
        EXPECT_EQ(m.text(), "CSc001|" + c.answer) << c.tag << " " << c.force;
    }
    // The forced cancel of a running request raises the run's flag and does not remove the
    // request; that is why the size below still counts r001.
    EXPECT_EQ(cancel_.load(), 1u);
    EXPECT_EQ(queue_->size(), 2u);  // r001 running and r003
    queue_->FinishFirst();
    // r002 was removed by its cancel, so the request after r001 is r003.
    head = queue_->TakeFirst(0);
    ASSERT_NE(head, nullptr);
    EXPECT_STREQ(head->tag, "r003");
    ASSERT_NE(head->options, nullptr);
    EXPECT_EQ(*head->options, "UploadOnly=yes");
}

TEST_F(ServerChannel, FailedAuthenticationsDelayTheNextAttempt) {
    // Replaces the 20 ms of SetUp with turns long enough to measure: the three failures ask for
    // 50, 100 and 200 ms.
    SyncServerComm::SetAuthBackoffBaseMs(50);
    ASSERT_NO_FATAL_FAILURE(start());
    // 50 ms, then 100, 200 after the failure before: each attempt after a failure waits for its turn.
    using Ms = std::chrono::duration<double, std::milli>;
    std::vector<double> waited;
    auto last_answer = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
        // A failed login ends its connection, so each attempt needs a new one. The delay has to
        // follow the channel, not the connection, or reconnecting would clear it.
        ControlClient c;
        ASSERT_TRUE(c.connect(comm_->bound_port()));
        c.send(cmd("HE", "h001", {"2"}));
        Message m;
        ASSERT_TRUE(c.read(&m));
        c.send(auth("a001", "ctl", i < 3 ? "bad" : "pw"));
        ASSERT_TRUE(c.read(&m));
        const auto now = std::chrono::steady_clock::now();
        // Measured from answer to answer. The first entry has no failure before it and is not
        // checked.
        waited.push_back(Ms(now - last_answer).count());
        last_answer = now;
        EXPECT_EQ(m.text(), i < 3 ? "ARa001|1" : "ARa001|0");
    }
    // Measured from the answer before, which reaches us some time after the server noted its failure
    // (under load, tens of milliseconds): half of each turn is what is certain to show, and it grows.
    EXPECT_GE(waited[1], 25);
    EXPECT_GE(waited[2], 50);
    EXPECT_GE(waited[3], 100);
    // A waiting attempt is delayed, not turned away: all four reached the user check.
    EXPECT_EQ(checks_.load(), 4);
    ControlClient after;
    ASSERT_TRUE(after.connect(comm_->bound_port()));
    const auto t0 = std::chrono::steady_clock::now();
    after.send(cmd("HE", "h001", {"2"}) + auth("a001", "ctl", "pw"));
    Message m;
    ASSERT_TRUE(after.read(&m));
    ASSERT_TRUE(after.read(&m));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 1000);
    // One report for each of the three wrong passwords, and one for each of the two accepted
    // logins in the line below.
    EXPECT_EQ(count(messages(), 18024), 3u);
    EXPECT_EQ(count(messages(), 18023), 2u);
}

TEST_F(ServerChannel, ShutdownAnswersOnlyTheConnectionsThatAskedForIt) {
    ASSERT_NO_FATAL_FAILURE(start());
    ControlClient asker, other;
    ASSERT_NO_FATAL_FAILURE(open(&asker));
    ASSERT_NO_FATAL_FAILURE(open(&other));
    // "empty" lets the queue run out: a marker is queued behind the waiting requests, and the run
    // ends when the worker reaches it. The connection stays open and its tag is kept for the final
    // ZZ.
    asker.send(cmd("SD", "d001", {"empty"}));
    Message m;
    ASSERT_TRUE(asker.read(&m));
    EXPECT_EQ(m.text(), "ZAd001|");
    // Read right after the answer arrived, so the server has to raise the flag before it sends ZA.
    EXPECT_EQ(shutdown_requested_.load(), 1u);
    other.send(cmd("SU", "s001", {"publication=p1"}));
    ASSERT_TRUE(other.read(&m));
    // Once a shutdown has been asked for, new requests from any connection are answered with a
    // reason in place of the empty text that means queued.
    EXPECT_EQ(m.text(), "SAs001|Server shutting down.");
    SyncServerRequest* marker = queue_->TakeFirst(0);
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker->shutdown_marker, 1u);
    // The ZZ with the tag of the SD command goes out during this call, before the connections
    // close. The other client sent no SD and sees just the close.
    comm_->Shutdown();
    ASSERT_TRUE(asker.read(&m));
    EXPECT_EQ(m.text(), "ZZd001");
    EXPECT_TRUE(asker.closed_by_peer());
    EXPECT_TRUE(other.closed_by_peer());
    EXPECT_EQ(other.pending(0), "");
}

TEST_F(ServerChannel, StopNowAndTheFailedStartUpRaiseTheRunsStop) {
    ASSERT_NO_FATAL_FAILURE(start());
    ControlClient c;
    ASSERT_NO_FATAL_FAILURE(open(&c));
    // "cln" stops at once: it raises the run's stop flag and, unlike "empty", leaves no marker in
    // the queue.
    c.send(cmd("SD", "d001", {"cln"}));
    Message m;
    ASSERT_TRUE(c.read(&m));
    EXPECT_EQ(m.text(), "ZAd001|");
    EXPECT_EQ(stop_.load(), 1u);
    EXPECT_EQ(queue_->size(), 0u);
    // Cleared so that the check at the end can only pass if the second channel raises the flag
    // itself.
    stop_ = 0;
    comm_->Shutdown();
    start();
    // Set after the channel is listening; the channel reads it through the pointer in its host, so
    // the next greeting sees the new value and is answered 1 instead of 0.
    startup_failed_ = 1;
    ControlClient late;
    ASSERT_TRUE(late.connect(comm_->bound_port()));
    late.send(cmd("HE", "h001", {"1"}) + cmd("RP", "r001"));
    ASSERT_TRUE(late.read(&m));
    EXPECT_EQ(m.text(), "HRh001|1");
    EXPECT_EQ(stop_.load(), 1u);
}

TEST_F(ServerChannel, ConnectionsBeyondTheBoundAreClosedAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<std::unique_ptr<ControlClient>> clients;
    // Reading each greeting's answer makes sure that the connection has been accepted and counted
    // before the next one starts, so the extra one below is certain to exceed the bound.
    for (uint32_t i = 0; i < SyncServerComm::kMaxConnections; ++i) {
        clients.push_back(std::make_unique<ControlClient>());
        ASSERT_TRUE(clients.back()->connect(comm_->bound_port()));
        clients.back()->send(cmd("HE", "h001", {"2"}));
        Message m;
        ASSERT_TRUE(clients.back()->read(&m)) << i;
    }
    ControlClient extra;
    // Connecting still succeeds, because the system completes it on behalf of the listening
    // socket. The bound shows as a close without an answer.
    ASSERT_TRUE(extra.connect(comm_->bound_port()));
    extra.send(cmd("HE", "h001", {"2"}));
    EXPECT_TRUE(extra.closed_by_peer());
    EXPECT_EQ(count(messages(), 25772), 1u);
    // A place that frees up is taken again.
    clients.front()->send("BYb001");
    EXPECT_TRUE(clients.front()->closed_by_peer());
    // The client can see the close before the server has given the place back, so a refusal at
    // this point is no error yet. The test tries again until a greeting is answered.
    for (int i = 0; i < 100; ++i) {
        ControlClient again;
        ASSERT_TRUE(again.connect(comm_->bound_port()));
        again.send(cmd("HE", "h001", {"2"}));
        Message m;
        if (again.read(&m, 2000)) {
            EXPECT_EQ(m.text(), "HRh001|0");
            return;
        }
    }
    ADD_FAILURE() << "no connection was served after one ended";
}

TEST_F(ServerChannel, RemoteControlSpeaksTLSOnly) {
    TlsIdentity tls;
    testkit::CryptoRoot& root = tls.root;
    testkit::TlsCertificates& certificates = tls.certificates;
    const std::string& identity = tls.identity;
    {
        // No identity: remote control does not start at all.
        testkit::ScopedEnv none("KX_SYNC_SERVER_IDENTITY", nullptr);
        queue_ = std::make_unique<SyncServerQueue>();
        // Allowing remote control without an identity must make Init fail and report 25770, not
        // fall back to a plain channel.
        SyncServerComm refused(queue_.get(), servertest::free_port(), 1, host_);
        EXPECT_EQ(refused.Init(), 1);
        EXPECT_EQ(count(errors(), 25770), 1u);
    }
    // Has to be in place before start(), because Init needs the identity to succeed.
    testkit::ScopedEnv setting("KX_SYNC_SERVER_IDENTITY", identity.c_str());
    ASSERT_NO_FATAL_FAILURE(start(1));
    ControlClient secure;
    ASSERT_TRUE(secure.connect(comm_->bound_port()));
    ASSERT_TRUE(secure.start_tls(root.env(), certificates.ca_file()));
    secure.send(cmd("HE", "h001", {"2"}) + auth("a001", "ctl", "pw") + "PIp001", true);
    Message m;
    ASSERT_TRUE(secure.read(&m));
    EXPECT_EQ(m.text(), "HRh001|0");
    ASSERT_TRUE(secure.read(&m));
    EXPECT_EQ(m.text(), "ARa001|0");
    ASSERT_TRUE(secure.read(&m));
    EXPECT_EQ(m.text(), "PRp001");
    // A plain client gets no answer: its bytes are no TLS.
    ControlClient plain;
    ASSERT_TRUE(plain.connect(comm_->bound_port()));
    plain.send(cmd("HE", "h001", {"2"}) + auth("a001", "ctl", "pw"));
    // The server may send TLS bytes of its own, such as an alert, before it closes. The test
    // therefore looks for the absence of an HR answer, not for silence.
    std::string got = plain.pending(200);
    EXPECT_EQ(got.find("HR"), std::string::npos);
    // Only the TLS client's login counts: the plain client's credentials never reached the user
    // check.
    EXPECT_EQ(checks_.load(), 1);
}

// The bytes of a connection, as they come, until the other side closes it (or nothing comes in time).
std::string raw_until_closed(int fd, bool* closed) {
    std::string got;
    *closed = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Each wait has its own limit of 10 s; running into it returns what has come so far with
        // `closed` still false.
        if (poll(&p, 1, 10000) <= 0) return got;
        char b[4096];
        // Reads the descriptor directly, past the client's TLS, since the caller wants to see the
        // records themselves.
        const ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) {
            *closed = n == 0;
            return got;
        }
        got.append(b, size_t(n));
    }
}

// Whole TLS records, one after another (content type, version, length, body).
bool whole_records(const std::string& bytes) {
    size_t at = 0;
    // Each step skips the 5-byte header and the body, whose length stands in bytes 3 and 4, high
    // byte first: 00 13 means 19 bytes, so the next record starts 24 further on.
    while (at + 5 <= bytes.size()) {
        const uint8_t type = uint8_t(bytes[at]);
        // The content types run from 20 to 23. An alert has type 21, but TLS 1.3 sends encrypted
        // ones as type 23, so the close cannot be told by one type alone.
        if (type < 20 || type > 23 || bytes[at + 1] != 3) return false;
        at += 5 + (size_t(uint8_t(bytes[at + 3])) << 8 | uint8_t(bytes[at + 4]));
    }
    // A body cut short leaves `at` beyond the end, and a cut header leaves it before the end; both
    // fail here. An empty string passes, which is why the caller checks for that separately.
    return at == bytes.size();
}

// A TLS control connection that ends is told so (the TLS close) before its socket closes, also while
// a request it queued still holds the socket; once that request is done, nothing of the old
// connection reaches the next one, which may have the same descriptor number.
TEST_F(ServerChannel, ATlsConnectionIsClosedAfterItsCloseNeverBefore) {
    testkit::Watchdog dog("TLS close");
    TlsIdentity tls;
    testkit::ScopedEnv setting("KX_SYNC_SERVER_IDENTITY", tls.identity.c_str());
    ASSERT_NO_FATAL_FAILURE(start(1));
    struct Case {
        const char* what;
        bool queued;  // a request of the connection is still queued when it ends
    } cases[] = {{"nothing queued", false}, {"a request queued", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ControlClient ending;
        ASSERT_NO_FATAL_FAILURE(
            open_tls(tls, &ending, c.queued ? cmd("SU", "r001", {"x=1"}) : cmd("PI", "p001")));
        Message m;
        ASSERT_TRUE(c.queued ? ending.read_until("SA", "r001", &m) : ending.read_until("PR", "p001", &m));
        // Sent once the last answer has been read, so what follows on the descriptor belongs to
        // the end of the connection.
        ending.send(cmd("BY", "b001"));
        bool closed = false;
        const std::string tail = raw_until_closed(ending.fd(), &closed);
        EXPECT_TRUE(closed);
        EXPECT_FALSE(tail.empty()) << "the connection was closed without its TLS close";
        EXPECT_TRUE(whole_records(tail)) << tail.size() << " bytes";
        // The next connection, then the request done: its socket goes, and with it nothing is sent.
        ControlClient next;
        // Opened while the queued request still holds the old socket. If dropping that last
        // reference wrote to or closed the old descriptor number, this connection would be hit,
        // and the ping below would fail.
        ASSERT_NO_FATAL_FAILURE(open_tls(tls, &next, ""));
        if (c.queued) {
            SyncServerRequest* r = queue_->TakeFirst(0);
            ASSERT_NE(r, nullptr);
            queue_->FinishFirst();
        }
        next.send(cmd("PI", "p002"));
        ASSERT_TRUE(next.read_until("PR", "p002", &m)) << "the next connection was disturbed";
    }
}

// Remote control over TLS, with the peer limit shortened: one control program starts a TLS record
// and stops in the middle of it, and reads nothing more. Its reader waits for the rest without
// holding the connection: the events of its request are written meanwhile, until a send that cannot
// move fails at the limit (17954); another control program is served all along; and the unfinished
// record ends its connection at the limit.
TEST_F(ServerChannel, ATlsPeerThatStopsMidRecordHoldsNothingUp) {
    testkit::Watchdog dog("a TLS peer stopped mid-record", std::chrono::seconds(240));
    TlsIdentity tls;
    testkit::ScopedEnv setting("KX_SYNC_SERVER_IDENTITY", tls.identity.c_str());
    // Governs both limits the test runs into: a send that does not move and a record left
    // unfinished. It is set before the channel starts, so every connection here gets it.
    SyncServerComm::SetPeerLimitMs(3000);
    ASSERT_NO_FATAL_FAILURE(start(1));
    ControlClient stalled, idle;
    ASSERT_NO_FATAL_FAILURE(
        open_tls(tls, &stalled, cmd("SV", "v001", {"11111111"}) + cmd("SU", "r001", {"x=1"})));
    Message m;
    ASSERT_TRUE(stalled.read_until("SA", "r001", &m));
    ASSERT_NO_FATAL_FAILURE(open_tls(tls, &idle, ""));
    // A record's header and a few bytes of its body, straight onto the connection; then nothing.
    const unsigned char partial[] = {0x17, 0x03, 0x03, 0x00, 0x40, 1, 2, 3};
    // The header announces 0x0040, or 64, body bytes and 3 follow, so the server's reader is left
    // waiting for 61 more. Sending on the descriptor bypasses the client's TLS, which would only
    // produce whole records.
    ASSERT_EQ(::send(stalled.fd(), partial, sizeof partial, MSG_NOSIGNAL), ssize_t(sizeof partial));
    idle.send(cmd("PI", "p001"));
    ASSERT_TRUE(idle.read_until("PR", "p001", &m));

    SyncServerRequest* r = queue_->TakeFirst(0);
    ASSERT_NE(r, nullptr);
    // The test plays the run here: it took the request from the queue and writes its events as the
    // run's thread would.
    ServerListener listener(nullptr);
    listener.Prepare(r);
    std::atomic<int> written{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        // Reports go to the sink bound to the calling thread; without this the 17954 that ends the
        // loop would not reach the kept texts.
        SyncOutput::BindToThread(out_);
        const std::string text(1000, 'e');
        // Up to 200000 events of 1000 characters, about 200 MB, far more than the socket buffers
        // take from a peer that does not read. The loop normally ends much earlier, at the first
        // report of 17954.
        for (int i = 0; i < 200000 && count(errors(), 17954) == 0; ++i) {
            listener.HandleMsg(text.c_str(), 1000, 0);
            ++written;
        }
        SyncOutput::BindToThread(nullptr);
        done = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The ping counts only once events are going out, so that it shows the channel serving
        // another client during the writes.
        if (written == 0) continue;
        // The channel answers the other control program while the events go out.
        idle.send(cmd("PI", "p002"));
        ASSERT_TRUE(idle.read_until("PR", "p002", &m));
        break;
    }
    while (!done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(done) << "the events waited for the stalled peer's record; written " << written;
    if (!done) comm_->Shutdown();  // wakes the reader, which lets the worker go
    worker.join();
    // The call whose send failed is counted as well, so more than one shows that events moved
    // while the record was unfinished.
    EXPECT_GT(written.load(), 1);
    EXPECT_EQ(count(errors(), 17954), 1u) << testing::PrintToString(errors());
    // Done after the join, because the worker's listener was prepared with this request.
    queue_->FinishFirst();
    // The stalled peer's connection ended; the other one is still served.
    EXPECT_TRUE(stalled.closed_by_peer(30000));
    idle.send(cmd("PI", "p003"));
    ASSERT_TRUE(idle.read_until("PR", "p003", &m));

    // A record left unfinished ends its connection at the limit, events or none.
    ControlClient unfinished;
    ASSERT_NO_FATAL_FAILURE(open_tls(tls, &unfinished, ""));
    // Cleared after the login, so the single 17869 below belongs to the record left unfinished and
    // not to the stalled client before it.
    synctest::g_texts.clear();
    ASSERT_EQ(::send(unfinished.fd(), partial, sizeof partial, MSG_NOSIGNAL), ssize_t(sizeof partial));
    EXPECT_TRUE(unfinished.closed_by_peer(30000));
    EXPECT_EQ(count(errors(), 17869), 1u) << testing::PrintToString(errors());
    idle.send(cmd("PI", "p004"));
    ASSERT_TRUE(idle.read_until("PR", "p004", &m));
}

}  // namespace
