// The test peer over every transport the client reaches it by: commands written by the client's
// writer are decoded by the peer, its answers (the protocol's, or the failures a rule asks for)
// are read back by the client's reader, and keep-alives are counted on the peer's side.
#include "testkit/sync_peer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbtools/sync/protocol/protocol_test_util.h"
#include "dbtools/sync/wire/command_writer.h"
#include "dbtools/sync/wire/response_reader.h"
#include "streams/stream_test_util.h"
#include "testkit/crypto_root.h"
#include "testkit/http_peer.h"
#include "testkit/stream_stack.h"
#include "testkit/tls_peer.h"
#include "testkit/watchdog.h"

namespace sp = testkit::sync;

namespace {

// Shared by both ends: the tests give it to the peer as password_key and to the client through
// VZSetPasswordKey, so that the peer can turn the password field of USER_INFO back into the text
// the client was given.
constexpr uint32_t kKey = 0x13572468;

// A client of the peer: the stream stack of one transport with the writer and reader over it.
class PeerClient {
  public:
    // When the stack has no top stream, access_ and reader_ stay null and ready() is false. A test
    // must check ready() before send(), next() or read(), because those dereference the pointers
    // without looking.
    PeerClient(const std::string& options, const char* protocol, DBTYCIEnvironment* crypto = nullptr)
        : stack_(options, protocol, true, crypto) {
        if (stack_.top()) {
            access_ = std::make_unique<VZPlainStreamAccess>(stack_.top());
            reader_ = std::make_unique<VZResponseReader>(access_.get(), &run);
        }
    }
    bool ready() const { return access_ != nullptr; }
    // Sends a command and gives its handle (0 when it could not be sent).
    uint16_t send(uint32_t id, const std::function<bool(VZProtocolCommand&)>& fields = {}) {
        // An empty fields function means a command without a body. If a field fails, the chain
        // stops before Send(), and Flush() runs after a successful Send(). The failure result is
        // 0, so callers treat 0 as no valid handle.
        VZProtocolCommand cmd(access_.get(), &run, -1, false);
        cmd.SetCmd(id, id == VZCMD_NOOP);
        if ((fields && !fields(cmd)) || !cmd.Send() || !stack_.top()->Flush(false)) return 0;
        return cmd.GetCmdHdl();
    }
    // Reads the next answer (NOOP answers skipped unless asked for); false when none came.
    bool next(uint16_t* handle, uint32_t* id, bool skip_noops = true) {
        // Reads just far enough to learn the handle and the response id. The body stays in the
        // reader, and the caller takes its fields through read() in the order the answer carries
        // them.
        if (!reader_->ReadResponse(skip_noops)) return false;
        reader_->GetCmdHdl(handle);
        reader_->GetResponseId(id);
        return true;
    }
    VZResponseReader& read() { return *reader_; }
    ClientSyncStream* stream() { return stack_.top(); }
    uint16_t stream_error() { return stack_.error().code(); }
    // Reads a text with a 16-bit length in front. A failure comes back as a marker text instead of
    // a flag, so a comparison with the expected text fails and shows which of the two reads went
    // wrong. A length of 0 is a valid empty text and skips ReadData.
    std::string text16() {
        uint16_t n = 0;
        std::string s;
        if (!reader_->ReadSmallStrLen(&n)) return "<unreadable>";
        s.resize(n);
        return n == 0 || reader_->ReadData(s.data(), n) == int64_t(n) ? s : "<cut>";
    }

    // The reader and the commands are given its address, so it is declared ahead of the private
    // members and destroyed after them. Tests look into it for the errors reported, and clear
    // those they provoked.
    RecordingRun run;

  private:
    StreamMessages messages_;
    // The order of these members matters: access_ is built on the stack's top stream and reader_
    // on access_. Destruction runs in reverse, so the reader goes first and the stack after both.
    testkit::StreamStack stack_;
    std::unique_ptr<VZPlainStreamAccess> access_;
    std::unique_ptr<VZResponseReader> reader_;
};

// The transport test looks for 0x35 again in two places, as the first field of SERV_INFO2 and as
// the first field the peer recorded, so changing it here breaks both checks.
bool hello(VZProtocolCommand& c) {
    return c.WriteUint64(0x35) && c.WriteUint8(2) && c.WriteUint8(17) && c.WriteUint8(1) && c.WriteUint8(0) &&
           c.WriteUint16(2061) && c.WriteVSmallStr("UTF-8") && c.WriteUint32(0x11) && c.WriteFlags8(1);
}

// The lambda copies the two pointers, not the characters, so the texts must live until the command
// is sent. The password is the fourth field, which is why the peer's record of it is looked up as
// fields[3].
std::function<bool(VZProtocolCommand&)> user_info(const char* user, const char* password) {
    return [=](VZProtocolCommand& c) {
        return c.WriteSmallStr(user) && c.WriteSmallStr("v1") && c.WriteSmallStr("rid-7") &&
               c.WritePassword(password);
    };
}

// Two uploaded subscriptions and one to check, with progress known.
bool subs(VZProtocolCommand& c) {
    // The count of 2 covers pub_a and pub_b alone. The third pair, 40 and "checked", follows
    // outside that count.
    return c.WriteUint16(2) && c.WriteUint32(11) && c.WriteSmallStr("pub_a") && c.WriteUint32(12) &&
           c.WriteSmallStr("pub_b") && c.WriteUint32(40) && c.WriteSmallStr("checked");
}
// One value for each subscription that subs() wrote: 100, 200 and 300 after the flags byte. The
// mismatch case relies on this when it expects three values in the answer.
bool subs_progress(VZProtocolCommand& c) {
    return c.WriteFlags8(1) && c.WriteUint64(100) && c.WriteUint64(200) && c.WriteUint64(300);
}

// The defaults let a case state what its twist needs and no more. Arguments are positional,
// though: the mismatch case passes 0, "" and 0 merely to reach progress 5000, and the slow one
// passes 0 and "" to reach a delay of 1000.
sp::Rule rule(uint16_t command, sp::Twist twist, int32_t code = 0, const char* text = "", int delay_ms = 0,
              uint64_t progress = ~0ull) {
    sp::Rule r;
    r.command = command;
    r.twist = twist;
    r.code = code;
    r.text = text;
    r.delay_ms = delay_ms;
    r.progress = progress;
    return r;
}

// The transports, each with what it needs in front of the peer.
struct Transport {
    // Also serves as the suffix of the generated test's name, so it must be unique and hold just
    // letters, digits and underscores.
    const char* name;
    const char* protocol;
    // Appended to the connection options as it stands. The test also searches it for "compression"
    // to decide whether the peer should report a compressed conversation.
    const char* extra;
    bool tls, http;
    // Must go together with http: the test reads the front's counters whenever this is set, and
    // the front exists just for the HTTP transports.
    bool guarded = false;  // HTTP digest login and replies cut (resumed by the stream)
};

class SyncPeerTransports : public ::testing::TestWithParam<Transport> {
  protected:
    void SetUp() override {
        if (!GetParam().tls) return;
        root_.install_provider();
        certs_ = std::make_unique<testkit::TlsCertificates>(root_.dir().path());
        testkit::TlsSubject subject;
        subject.common_name = "localhost";
        subject.dns_names = {"localhost"};
        subject.addresses = {"127.0.0.1"};
        identity_ = certs_->issue("peer", subject);
    }

    testkit::CryptoRoot root_;
    std::unique_ptr<testkit::TlsCertificates> certs_;
    std::string identity_;
};

TEST_P(SyncPeerTransports, HandshakeAuthenticationAndDownloadComeBackReadable) {
    const Transport& t = GetParam();
    testkit::Watchdog dog(t.name);
    sp::PeerSetup setup;
    setup.password_key = kKey;
    setup.user = "rem1";
    setup.password = "open sesame";
    setup.download = std::string(70000, 'd') + "end";  // several chunks, and several GETs over HTTP
    sp::SyncPeer peer(setup);
    ASSERT_NE(peer.port(), 0);

    // Keeps the address of the peer through config.sync, so it is declared after the peer and
    // destroyed before it.
    std::unique_ptr<testkit::HttpPeer> http;
    uint16_t port = peer.port();
    if (t.http) {
        testkit::HttpPeerConfig config;
        config.sync = &peer;
        config.reply_piece = 30000;
        if (t.guarded) {
            config.auth = "digest";
            config.user = "ann";
            config.password = "s3cret";
            config.cuts = {{3, 60}, {13, 2000}};  // a POST reply inside its headers, a GET reply in its body
        }
        http = std::make_unique<testkit::HttpPeer>(config);
        port = http->port();
    }
    std::unique_ptr<testkit::TlsRelay> relay;
    // The parts are chained through port: each one put in front is given the current port and
    // replaces it with its own. For https the client therefore reaches the relay, the relay the
    // HTTP front, and the front the peer. Swapping these two blocks would break that chain.
    if (t.tls) {
        relay = std::make_unique<testkit::TlsRelay>(identity_, port);
        port = relay->port();
    }
    std::string options = "host=127.0.0.1;port=" + std::to_string(port) + ";timeout=20";
    if (t.tls) options += ";trusted_certificates=" + certs_->ca_file();
    if (*t.extra) options += std::string(";") + t.extra;
    // Has to be in force when USER_INFO is written below. The key is set outside the client
    // object, so it goes back to the default as soon as the commands are sent.
    VZSetPasswordKey(kKey);
    PeerClient client(options, t.protocol, t.tls ? &root_.env() : nullptr);
    ASSERT_TRUE(client.ready());

    // A braced list is evaluated from left to right, so the commands go out in this order and
    // handles[k] belongs to the k-th of them. All eight are sent before an answer is read. next()
    // skips the answers to the NOOPs at 4 and 6, so the checks below go from handles[3] to
    // handles[5] and then to handles[7].
    std::vector<uint16_t> handles = {
        client.send(VZCMD_HELLO3, hello),
        client.send(VZCMD_SET_TIMEOUT, [](VZProtocolCommand& c) { return c.WriteUint16(45); }),
        client.send(VZCMD_USER_INFO, user_info("rem1", "open sesame")),
        client.send(VZCMD_SUBS, subs),
        client.send(VZCMD_NOOP),
        client.send(VZCMD_START_ACTIONS),
        client.send(VZCMD_NOOP),
        client.send(VZCMD_DO_GENERATE_DOWNLOAD, [](VZProtocolCommand& c) { return c.WriteUint8(1); }),
    };
    VZSetPasswordKey(VZ_DEFAULT_PASSWORD_KEY);
    for (uint16_t h : handles) ASSERT_NE(h, 0);

    uint16_t handle;
    uint32_t id;
    ASSERT_TRUE(client.next(&handle, &id));
    EXPECT_EQ(handle, handles[0]);
    ASSERT_EQ(id, uint32_t(VZRESP_SERV_INFO2));
    // required starts at 1 so that the later check for 0 passes only if the field was really read.
    uint64_t bits = 0, required = 1;
    uint8_t major = 0, minor, patch;
    uint16_t build = 0;
    uint32_t unused;
    ASSERT_TRUE(client.read().ReadUint64(&bits) && client.read().ReadUint64(&required) &&
                client.read().ReadUint8(&major) && client.read().ReadUint8(&minor) &&
                client.read().ReadUint8(&patch) && client.read().ReadUint16(&build) &&
                client.read().ReadUint32(&unused));
    EXPECT_EQ(bits, 0x35u);  // what the client asked for
    EXPECT_EQ(required, 0u);
    EXPECT_EQ(major, 17);
    EXPECT_EQ(build, 2061);

    ASSERT_TRUE(client.next(&handle, &id));
    EXPECT_EQ(handle, handles[1]);
    ASSERT_EQ(id, uint32_t(VZRESP_TIMEOUT));
    uint16_t seconds = 0;
    ASSERT_TRUE(client.read().ReadUint16(&seconds));
    EXPECT_EQ(seconds, 45);

    // USER_INFO and SUBS get a plain OK. The verdict on the login comes with the answer to
    // START_ACTIONS.
    for (size_t k : {2, 3}) {
        ASSERT_TRUE(client.next(&handle, &id));
        EXPECT_EQ(handle, handles[k]);
        EXPECT_EQ(id, uint32_t(VZRESP_OK));
    }
    ASSERT_TRUE(client.next(&handle, &id));
    EXPECT_EQ(handle, handles[5]);
    ASSERT_EQ(id, uint32_t(VZRESP_AUTH2));
    uint16_t status = 0;
    uint32_t value, info_length = 9;
    ASSERT_TRUE(client.read().ReadUint16(&status) && client.read().ReadUint32(&value) &&
                client.read().ReadStringLen(&info_length));
    // Status 1 is the accepted login. The failure cases below expect 4 for a wrong password and 3
    // for an expired one.
    EXPECT_EQ(status, 1);
    EXPECT_EQ(info_length, 0u);

    ASSERT_TRUE(client.next(&handle, &id));
    EXPECT_EQ(handle, handles[7]);
    ASSERT_EQ(id, uint32_t(VZRESP_ROWPACK_DOWNLOAD));
    uint32_t ldt_minutes, ldt_micro, unused32;
    uint64_t unused64;
    // These four fields, 20 bytes in all, stand before the download's own bytes and must be read
    // first, or ReadData would start inside them.
    ASSERT_TRUE(client.read().ReadUint32(&ldt_minutes) && client.read().ReadUint32(&ldt_micro) &&
                client.read().ReadUint32(&unused32) && client.read().ReadUint64(&unused64));
    std::string download(setup.download.size(), '\0');
    ASSERT_EQ(client.read().ReadData(download.data(), uint32_t(download.size())), int64_t(download.size()));
    // Compared as a bool so that a mismatch does not print two texts of 70003 characters.
    EXPECT_TRUE(download == setup.download);

    // The stack's own keep-alive: over HTTP an empty POST the front counts.
    if (t.http) {
        // Compared with the count just before, since the front may have counted others already.
        // The peer's own count stays at the two NOOPs, as the check of peer.keepalives() shows.
        int before = http->keepalives();
        ASSERT_TRUE(client.stream()->DoLiveness());
        EXPECT_EQ(http->keepalives(), before + 1);
    }
    ASSERT_NE(client.send(VZCMD_GOODBYE), 0);
    ASSERT_TRUE(client.next(&handle, &id));
    EXPECT_EQ(id, uint32_t(VZRESP_OK));

    // Nine is the eight commands of the list and GOODBYE, with the NOOPs included. The peer's
    // record follows the sending order, so got[0] is HELLO3 and got[2] is USER_INFO.
    ASSERT_TRUE(peer.wait_for(9, 10000));
    std::vector<sp::Received> got = peer.received();
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[0].fields[0], sp::num("u64", 0x35));
    EXPECT_EQ(got[2].fields[3], sp::text("password", "open sesame"));
    EXPECT_EQ(peer.keepalives(), 2);
    // The text after << is evaluated only when the check fails, so problems()[0] is not touched
    // while the list is empty.
    EXPECT_TRUE(peer.problems().empty()) << peer.problems()[0];
    EXPECT_EQ(peer.compressed(), std::string(t.extra).find("compression") != std::string::npos);
    if (relay) {
        EXPECT_GE(relay->handshakes(), 1);
    }
    // Two cuts mean at least three connections: the first one and another after each cut. The
    // checks are lower bounds because the stream may open more.
    if (t.guarded) {
        EXPECT_GE(http->auth_failures(), 1);  // the challenge before the login
        EXPECT_GE(http->connections(), 3);    // each cut ends its connection
    }

    // The next connection after GOODBYE starts afresh.
    PeerClient again(options, t.protocol, t.tls ? &root_.env() : nullptr);
    ASSERT_TRUE(again.ready());
    uint16_t second = again.send(VZCMD_HELLO3, hello);
    ASSERT_TRUE(again.next(&handle, &id));
    EXPECT_EQ(handle, second);
    EXPECT_EQ(id, uint32_t(VZRESP_SERV_INFO2));
    // Counts conversations, not sockets: it is 2 for the guarded transport as well, where the HTTP
    // front saw three connections or more.
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_TRUE(client.run.errors.empty()) << client.run.errors[0];
}

INSTANTIATE_TEST_SUITE_P(Each, SyncPeerTransports,
                         ::testing::Values(Transport{"tcpip", "tcpip", "", false, false},
                                           Transport{"tcpip_zlib", "tcpip", "compression=zlib", false, false},
                                           Transport{"tls", "tls", "", true, false},
                                           Transport{"http", "http", "", false, true},
                                           Transport{"https", "https", "", true, true},
                                           Transport{"https_zlib", "https", "compression=zlib", true, true},
                                           Transport{"http_guarded", "http",
                                                     "http_userid=ann;http_password=s3cret", false, true,
                                                     true}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return info.param.name; });

// Every scripted failure, seen by the client's reader as the answer to the command it names.
TEST(SyncPeerFailures, EachRuleShowsInTheAnswerToItsCommand) {
    testkit::Watchdog dog("scripted failures");
    struct Case {
        const char* name;
        sp::Rule rule;
        const char* password;  // the one the client sends; the peer wants "right"
        // Called when the answers before the target's have been consumed, so its first next()
        // meets the answer to the rule's command. target is the handle that answer should carry.
        std::function<void(PeerClient&, uint16_t target)> check;
    };
    // An ASSERT in these lambdas returns from the lambda alone, which is why they return void. The
    // calling check goes on after a failure, so one fault may show as several.
    auto expect_id = [](PeerClient& c, uint16_t target, uint32_t want) {
        uint16_t h;
        uint32_t id;
        ASSERT_TRUE(c.next(&h, &id));
        EXPECT_EQ(h, target);
        EXPECT_EQ(id, want);
    };
    // A warning or an error: its code and text.
    auto expect_coded = [](PeerClient& c, uint16_t target, uint32_t want, int32_t want_code,
                           const char* want_text) {
        uint16_t h;
        uint32_t id;
        int32_t code = 0;
        ASSERT_TRUE(c.next(&h, &id));
        EXPECT_EQ(h, target);
        ASSERT_EQ(id, want);
        ASSERT_TRUE(c.read().ReadInt32(&code));
        EXPECT_EQ(code, want_code);
        EXPECT_EQ(c.text16(), want_text);
    };
    auto expect_auth = [](PeerClient& c, uint16_t target, uint16_t want) {
        uint16_t h, status = 0;
        uint32_t id;
        ASSERT_TRUE(c.next(&h, &id));
        EXPECT_EQ(h, target);
        ASSERT_EQ(id, uint32_t(VZRESP_AUTH2));
        ASSERT_TRUE(c.read().ReadUint16(&status));
        EXPECT_EQ(status, want);
    };
    std::vector<Case> cases = {
        {"warning first", rule(VZCMD_SUBS, sp::Twist::Warning, 77, "mind the gap"), "right",
         [&](PeerClient& c, uint16_t target) {
             // Two answers carry the same handle here: the warning comes first, and the command's
             // real answer, OK, still follows it.
             expect_coded(c, target, VZRESP_WARNING, 77, "mind the gap");
             expect_id(c, target, VZRESP_OK);
         }},
        {"error", rule(VZCMD_START_TRANSACTION, sp::Twist::Error, -193, "no such table"), "right",
         [&](PeerClient& c, uint16_t target) {
             expect_coded(c, target, VZRESP_ERROR, -193, "no such table");
         }},
        {"wrong handle", rule(VZCMD_SUBS, sp::Twist::WrongHandle), "right",
         [&](PeerClient& c, uint16_t target) {
             uint16_t h;
             uint32_t id;
             ASSERT_TRUE(c.next(&h, &id));
             // The answer itself is an ordinary OK; the handle is the one thing that gives the
             // fault away.
             EXPECT_NE(h, target);
             EXPECT_EQ(id, uint32_t(VZRESP_OK));
         }},
        {"wrong password", rule(0, sp::Twist::Error), "wrong",
         [&](PeerClient& c, uint16_t target) { expect_auth(c, target, 4); }},
        {"password expired", rule(VZCMD_START_ACTIONS, sp::Twist::AuthFailure, 3), "right",
         [&](PeerClient& c, uint16_t target) { expect_auth(c, target, 3); }},
        {"subscription mismatch", rule(VZCMD_START_ACTIONS, sp::Twist::SubMismatch, 0, "", 0, 5000), "right",
         [&](PeerClient& c, uint16_t target) {
             uint16_t h;
             uint32_t id;
             ASSERT_TRUE(c.next(&h, &id));
             EXPECT_EQ(h, target);
             ASSERT_EQ(id, uint32_t(VZRESP_SUB_MISMATCH));
             // Two uploaded subscriptions (progress is known) and one to check.
             for (int k = 0; k < 3; ++k) {
                 uint64_t p = 0;
                 ASSERT_TRUE(c.read().ReadUint64(&p)) << k;
                 EXPECT_EQ(p, 5000u);
             }
             // After three values the body must be used up, so reading one more byte has to fail.
             uint8_t more;
             EXPECT_FALSE(c.read().ReadUint8(&more));
         }},
        {"missing schema", rule(VZCMD_SCHEMA_DIGEST, sp::Twist::NoSchema), "right",
         [&](PeerClient& c, uint16_t target) { expect_id(c, target, VZRESP_NO_SCHEMA); }},
        {"slow answer", rule(VZCMD_START_ACTIONS, sp::Twist::Slow, 0, "", 1000), "right",
         [&](PeerClient& c, uint16_t target) {
             // A keep-alive sent while the peer thinks is answered before the late answer; a
             // GOODBYE that comes meanwhile waits its turn and does not drop it.
             uint16_t noop = c.send(VZCMD_NOOP);
             uint16_t h;
             uint32_t id;
             // false asks for NOOP answers too. With the default, next() would skip this one and
             // wait for the late answer to START_ACTIONS.
             ASSERT_TRUE(c.next(&h, &id, false));
             EXPECT_EQ(h, noop);
             uint16_t goodbye = c.send(VZCMD_GOODBYE);
             expect_auth(c, target, 1);
             expect_id(c, goodbye, VZRESP_OK);
         }},
        {"hang-up", rule(VZCMD_START_ACTIONS, sp::Twist::Hangup), "right",
         [&](PeerClient& c, uint16_t) {
             uint16_t h;
             uint32_t id;
             EXPECT_FALSE(c.next(&h, &id));
             EXPECT_NE(c.stream_error(), CSS_ERR_READ_TIMEOUT) << "the stream ended, no wait";
             // The failed read is what this case wants. The errors it reported are dropped because
             // the end of the loop demands an empty list.
             c.run.errors.clear();
         }},
        {"time-out", rule(VZCMD_START_ACTIONS, sp::Twist::Silent), "right",
         [&](PeerClient& c, uint16_t) {
             uint16_t h;
             uint32_t id;
             EXPECT_FALSE(c.next(&h, &id));
             // This time-out is the opposite of the hang-up case: the connection stays open and
             // the client gives up by itself, after the 1 second the loop sets for Silent, with
             // exactly one I/O error reported.
             EXPECT_EQ(c.stream_error(), CSS_ERR_READ_TIMEOUT);
             EXPECT_EQ(c.run.io_errors, 1);
             c.run.errors.clear();
         }},
    };
    // Over HTTP the answers wait for the GET that fetches them: slow and missing ones too.
    for (const char* protocol : {"tcpip", "http"})
        for (const Case& k : cases) {
            // The HTTP front answers every request: only a socket of its own can be hung up.
            if (k.rule.twist == sp::Twist::Hangup && std::string(protocol) == "http") continue;
            SCOPED_TRACE(std::string(protocol) + ": " + k.name);
            sp::PeerSetup setup;
            setup.password_key = kKey;
            setup.user = "rem1";
            setup.password = "right";
            setup.rules = {k.rule};
            // Made anew for each case and protocol, so that neither a rule nor the state of a
            // broken conversation carries over to the next.
            sp::SyncPeer peer(setup);
            std::unique_ptr<testkit::HttpPeer> http;
            uint16_t port = peer.port();
            if (std::string(protocol) == "http") {
                testkit::HttpPeerConfig config;
                config.sync = &peer;
                http = std::make_unique<testkit::HttpPeer>(config);
                port = http->port();
            }
            VZSetPasswordKey(kKey);
            // A short time-out where the peer keeps silent; ample time for the slow answer.
            std::string timeout = k.rule.twist == sp::Twist::Silent ? "1" : "20";
            PeerClient client("host=127.0.0.1;timeout=" + timeout + ";port=" + std::to_string(port),
                              protocol);
            ASSERT_TRUE(client.ready());
            // The handshake, then the commands the rules aim at; the target is the rule's command, or
            // START_ACTIONS (where the login is judged).
            std::vector<std::pair<uint32_t, uint16_t>> sent = {
                {VZCMD_HELLO3, client.send(VZCMD_HELLO3, hello)},
                {VZCMD_USER_INFO, client.send(VZCMD_USER_INFO, user_info("rem1", k.password))},
                {VZCMD_SUBS, client.send(VZCMD_SUBS, subs)},
                {VZCMD_SUBS_PROGRESS, client.send(VZCMD_SUBS_PROGRESS, subs_progress)},
                {VZCMD_SCHEMA_DIGEST,
                 client.send(VZCMD_SCHEMA_DIGEST,
                             [](VZProtocolCommand& c) { return c.WriteRawData("0123456789abcdef", 16); })},
                {VZCMD_START_TRANSACTION, client.send(VZCMD_START_TRANSACTION)},
                {VZCMD_START_ACTIONS, client.send(VZCMD_START_ACTIONS)},
            };
            // All seven commands are written by now, before any answer is read, so the key is no
            // longer needed.
            VZSetPasswordKey(VZ_DEFAULT_PASSWORD_KEY);
            // The wrong-password case has command 0, since its failure comes from the login and
            // not from a rule. It is therefore checked at START_ACTIONS.
            uint32_t target = k.rule.command ? k.rule.command : uint32_t(VZCMD_START_ACTIONS);
            // Walks the answers in sending order up to the target. For a rule on SUBS, the answers
            // to HELLO3 and USER_INFO are read past, the third goes to the check, and the loop
            // ends with the other four unread.
            for (const auto& [id, handle] : sent) {
                ASSERT_NE(handle, 0);
                if (id == target) {
                    k.check(client, handle);
                    break;
                }
                uint16_t h;
                uint32_t got;
                ASSERT_TRUE(client.next(&h, &got)) << id;
                // next() leaves the body unread, so it is skipped here to bring the reader to the
                // start of the following answer.
                ASSERT_TRUE(client.read().ReadPastResponse()) << id;
            }
            EXPECT_TRUE(client.run.errors.empty()) << client.run.errors[0];
            EXPECT_TRUE(peer.problems().empty());
        }
}

}  // namespace
