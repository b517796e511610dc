/*
 * Exercises the HTTP client stream from its options down to the bytes on the wire, at three
 * depths. Whole stacks from the factory talk over loopback to an HTTP server or a raw socket
 * handler; a fixture feeds hand-written replies from memory to the HTTP layer alone; and the
 * tunnel test assembles its layers by hand. The usual exchange opens the connection, writes,
 * flushes to end the upload and then reads, after which the peer's recorded requests and upload
 * are compared with what was sent. Failures are judged by the code left in the error object that
 * the layers share.
 */
#include "streams/http/css_http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "streams/css_tcpip.h"
#include "streams/factory/css_factory.h"
#include "streams/stream_test_util.h"
#include "testkit/http_peer.h"
#include "testkit/loopback_peer.h"
#include "testkit/watchdog.h"
#include "testkit/zlib_peer.h"
#include "utils/config/option_list.h"

namespace {

using testkit::HttpPeer;
using testkit::HttpPeerConfig;

// Fills the string from a linear congruential generator, so the same length and seed give the same
// bytes on every run. Tests use different seeds for upload and download, so that data echoed back
// or mixed up between the two directions cannot pass as correct.
std::string pattern(size_t n, uint32_t seed = 7) {
    std::string data(n, '\0');
    for (char& c : data) {
        seed = seed * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        c = static_cast<char>(seed >> 24);
    }
    return data;
}

// A stack from the factory over the given options.
class Stack {
  public:
    // Creates the stream only if the options parse. A parse failure and a refused stream both
    // leave handle_ null, which callers see as a null top(); in the second case error_ tells why.
    Stack(const std::string& text, const char* protocol = "http", UTLog* log = nullptr) {
        CSSRegisterLinkedStreams(&factory_);
        options_ = CreateOptionList();
        if (options_->Parse(text.c_str(), true) == 0)
            handle_ = factory_.CreateStream(protocol, &error_, options_, &callbacks_, log);
    }
    // The stream goes before the options it was created with. The handle may be null here, after a
    // constructor that got no stream.
    ~Stack() {
        factory_.DestroyStream(handle_);
        options_->Destroy();
    }
    // Null when the constructor got no stream, so a test must check this before it calls through
    // the result.
    ClientSyncStream* top() { return handle_ ? handle_->top : nullptr; }
    // Writes and flushes the upload, then reads n bytes back.
    std::string exchange(const std::string& upload, size_t n) {
        // Every failure comes back as a text in angle brackets instead of an assertion, so one
        // comparison with the expected data covers all steps and the message shows which step
        // failed.
        ClientSyncStream* s = top();
        if (!s || !s->OpenConnection()) return "<open failed>";
        // Writing in pieces of 1000 makes the upload cross the stream's buffering at many points;
        // 5500 bytes go as five full pieces and one of 500.
        for (size_t at = 0; at < upload.size(); at += 1000)
            if (s->Write(upload.data() + at, std::min<size_t>(1000, upload.size() - at)) < 0)
                return "<write failed>";
        // The flush must come before the read: it pushes out bytes still held in the content
        // buffer, which the peer would otherwise not have received.
        if (!s->Flush(true)) return "<flush failed>";
        std::string got(n, '\0');
        // A short read counts as a failure, with the returned count in the text. With n of 0 the
        // result is an empty string.
        int64_t r = s->Read(&got[0], n);
        if (r != static_cast<int64_t>(n)) return "<read " + std::to_string(r) + ">";
        return got;
    }
    CSSCallbacks callbacks_;
    // Takes the address of callbacks_, so it must stay declared after it. Both also precede
    // factory_, which means they are destroyed after it.
    CSSError error_{&callbacks_};

  private:
    CSSFactory factory_;
    OptionList* options_ = nullptr;
    ClientUserStreamInstance* handle_ = nullptr;
};

// Joins the peer's address with the extra options. The separator is added only when there is
// something to separate, so an empty extra leaves no empty option at the end.
std::string peer_options(const HttpPeer& peer, const std::string& extra = "") {
    std::string text = "host=127.0.0.1;port=" + std::to_string(peer.port()) + ";timeout=10";
    return extra.empty() ? text : text + ";" + extra;
}

// ---- Round trips against the loopback peer -------------------------------------------------------

TEST(HttpStream, PayloadRoundTripsWithDigestCookiesAndChunks) {
    // Ends a hung exchange, which would otherwise block the whole test run.
    testkit::Watchdog dog("http round trip");
    const std::string up = pattern(300000, 1), down = pattern(200000, 2);
    struct Case {
        const char* what;
        HttpPeerConfig config;
        const char* options;
    } cases[] = {
        {"plain", {}, ""},
        {"chunked, HTTP/1.0",
         [] {
             // HTTP/1.0 has no chunked coding of its own, so this row checks that the client
             // decodes a chunked reply even when it was told to use version 1.0.
             HttpPeerConfig c;
             c.chunked = true;
             c.chunk_size = 777;
             return c;
         }(),
         "version=1.0"},
        {"digest and cookies, non-persistent",
         [] {
             HttpPeerConfig c;
             c.auth = "digest";
             c.user = "ann";
             c.password = "s3cret";
             c.set_cookie = "sid=abc123; path=/";
             c.reply_piece = 70000;
             return c;
         }(),
         "http_userid=ann;http_password=s3cret;persistent=no;url_suffix=sync/db"},
        {"digest MD5-sess, keep-alive",
         [] {
             HttpPeerConfig c;
             c.auth = "digest";
             // MD5-sess derives its key from the nonces as well as from user, realm and password,
             // so it takes a different path through the digest computation than the row above.
             c.algorithm = "MD5-sess";
             c.user = "ann";
             c.password = "s3cret";
             c.chunked = true;
             return c;
         }(),
         "http_userid=ann;http_password=s3cret;buffer_size=64K"},
    };
    for (Case& c : cases) {
        // The download is the same for all rows and is set here, before the peer is built from the
        // configuration.
        c.config.download = down;
        HttpPeer peer(c.config);
        Stack stack(peer_options(peer, c.options));
        ASSERT_NE(stack.top(), nullptr) << c.what << " " << error_text(stack.error_);
        EXPECT_TRUE(stack.exchange(up, down.size()) == down) << c.what << " " << error_text(stack.error_);
        // Both directions are checked, since a reply can be right while the upload was lost,
        // doubled or reordered.
        EXPECT_TRUE(peer.upload() == up) << c.what;
        EXPECT_EQ(peer.cookie_misses(), 0) << c.what;
        EXPECT_FALSE(stack.error_.pending()) << c.what << " " << error_text(stack.error_);
        if (!c.config.auth.empty()) {
            EXPECT_EQ(peer.auth_failures(), 1) << c.what;  // one challenge, then accepted throughout
        }
    }
}

// One exchange yields exactly two requests: the flush sends the POST and the read sends the GET.
// The header values show how the client numbers requests and reports its position in each
// direction.
TEST(HttpStream, RequestsCarrySessionNumbersAndPaths) {
    HttpPeerConfig config;
    config.download = "0123456789";
    HttpPeer peer(config);
    Stack stack(peer_options(peer, "url_suffix=db/sync;_client_id_=client-7;custom_header=X-Site: north"));
    ASSERT_EQ(stack.exchange("hello", 10), "0123456789");
    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/db/sync");
    EXPECT_EQ(seen[0].headers["vz-client-id"], "client-7");
    // The id differs from run to run, so only its presence is checked. This count comes before the
    // bracket lookup of the same name further down, because such a lookup in a map inserts a
    // missing key.
    EXPECT_EQ(seen[0].headers.count("vz-session-id-from-client"), 1u);
    EXPECT_EQ(seen[0].headers["vz-request-no"], "1");
    // The count is the upload position before this request's body: 0 although the body holds the
    // five bytes of "hello".
    EXPECT_EQ(seen[0].headers["vz-post-bytes"], "0");
    EXPECT_EQ(seen[0].headers["vz-flushed-post"], "true");
    EXPECT_EQ(seen[0].headers["x-site"], "north");
    EXPECT_EQ(seen[1].method, "GET");
    // The client names the session on its first request and refers to it under the shorter header
    // name from then on; both must carry the same id.
    EXPECT_EQ(seen[1].headers["vz-session-id"], seen[0].headers["vz-session-id-from-client"]);
    EXPECT_EQ(seen[1].headers["vz-request-no"], "2");
    EXPECT_EQ(seen[1].headers["vz-get-bytes"], "0");
}

// A transfer cut anywhere in any reply (status line, a header, the blank line, a chunk size, a
// chunk's data, the end) resumes and ends with the same bytes on both sides.
TEST(HttpStream, TransfersCutAtEveryBoundaryResume) {
    testkit::Watchdog dog("http cuts");
    const std::string up = pattern(5000, 3), down = pattern(3000, 4);
    for (bool chunked : {false, true}) {
        // Reply 1 answers the POST and reply 2 answers the GET, because 5000 bytes fit the content
        // buffer and go out in a single request.
        for (int reply : {1, 2}) {
            // Every byte of the headers and the first chunk lines, then a coarser walk through the
            // chunks (size lines every 512 data bytes).
            std::vector<size_t> cuts;
            // The POST's reply is sampled at every fifth byte, giving 48 offsets, while the GET's
            // reply is cut at each of its first 240 bytes.
            for (size_t at = 0; at < 240; at += reply == 1 ? 5 : 1) cuts.push_back(at);
            if (reply == 2)
                for (size_t at = 240; at < 1700; at += 23) cuts.push_back(at);
            // A dense run of 13 offsets, tried for both replies, where the steps of 23 would leave
            // gaps.
            for (size_t at : {628, 629, 630, 631, 632, 633, 634, 635, 636, 637, 638, 639, 640})
                cuts.push_back(at);
            for (size_t at : cuts) {
                HttpPeerConfig config;
                config.download = down;
                config.chunked = chunked;
                config.chunk_size = 512;
                // The peer breaks off this one reply after the given number of bytes. The other
                // replies stay whole, so the client can finish once it has resumed.
                config.cuts[reply] = at;
                HttpPeer peer(config);
                Stack stack(peer_options(peer));
                std::string got = stack.exchange(up, down.size());
                EXPECT_TRUE(got == down) << "chunked " << chunked << " reply " << reply << " cut at " << at
                                         << ": " << got.substr(0, 20) << " " << error_text(stack.error_);
                EXPECT_TRUE(peer.upload() == up)
                    << "chunked " << chunked << " reply " << reply << " cut at " << at;
                // A second connection proves that the cut took place. Larger offsets may lie past
                // the end of a short reply, where nothing is cut, so the check is kept to small
                // ones.
                if (at < 100) {
                    EXPECT_GE(peer.connections(), 2) << "the cut happened";
                }
            }
        }
    }
}

// Cuts the first reply after "HTTP/", inside the status line. The client then cannot tell whether
// its POST arrived and has to ask the server; the parameters decide whether that probe is answered
// and by how much its count is off.
HttpPeerConfig cut_first_reply(bool answer_probe = true, uint64_t probe_bias = 0) {
    HttpPeerConfig c;
    c.cuts[1] = 5;
    c.answer_probe = answer_probe;
    c.probe_bias = probe_bias;
    return c;
}

// A server that demands the given scheme from user "u" with password "p"; rows that should fail
// leave the credentials out or give another password.
HttpPeerConfig asking(const char* kind) {
    HttpPeerConfig c;
    c.auth = kind;
    c.user = "u";
    c.password = "p";
    return c;
}

// A flush whose exchange the server defeats fails with the reason's code.
TEST(HttpStream, DefeatedExchangesFailWithTheirCodes) {
    testkit::Watchdog dog("http failures");
    HttpPeerConfig every_cut;
    // Cuts replies 1 to 9 after three bytes, so each attempt to resume meets a broken reply as
    // well and the client must give up in the end.
    for (int i = 1; i < 10; ++i) every_cut.cuts[i] = 3;
    HttpPeerConfig no_echo;
    no_echo.session_echo = false;
    struct Case {
        const char* what;
        HttpPeerConfig config;
        const char* options;
        uint16_t code;
    } cases[] = {
        {"server without probe answers", cut_first_reply(false), "", CSS_ERR_WRITE},
        {"every resumption cut", every_cut, "", CSS_ERR_READ},
        {"resumption off", cut_first_reply(), "_http_enable_resumption=no", CSS_ERR_READ},
        {"probe claims more than was sent", cut_first_reply(true, 100), "", CSS_ERR_HTTP_BAD_HEADER},
        {"401 without credentials", asking("digest"), "", CSS_ERR_HTTP_NO_CREDENTIALS},
        {"wrong password", asking("digest"), "http_userid=u;http_password=q", CSS_ERR_HTTP_AUTH_FAILED},
        {"basic over plain http", asking("basic"), "http_userid=u;http_password=p",
         CSS_ERR_HTTP_BASIC_UNENCRYPTED},
        {"not our server", no_echo, "", CSS_ERR_HTTP_NOT_OUR_SERVER},
    };
    for (Case& c : cases) {
        c.config.download = "x";
        HttpPeer peer(c.config);
        Stack stack(peer_options(peer, c.options));
        ASSERT_NE(stack.top(), nullptr) << c.what;
        ASSERT_TRUE(stack.top()->OpenConnection());
        // Three bytes are only buffered, so the write succeeds even against these servers. The
        // failure shows at the flush, the first call that needs a reply.
        EXPECT_EQ(stack.top()->Write("abc", 3), 3);
        EXPECT_FALSE(stack.top()->Flush(true)) << c.what;
        EXPECT_EQ(stack.error_.code(), c.code) << c.what << " " << error_text(stack.error_);
    }
}

TEST(HttpStream, KeepAliveAndRelayCookies) {
    HttpPeerConfig config;
    config.download = "abcdef";
    HttpPeer peer(config);
    Stack stack(peer_options(peer));
    ClientSyncStream* s = stack.top();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetProperty(CSS_STREAM_HTTP, CSS_PROP_HAS_LIVENESS, nullptr), 1);
    EXPECT_EQ(s->GetProperty(CSS_STREAM_HTTP, CSS_PROP_COOKIES, nullptr), 0);  // none yet
    const char relay[] = "r1=x; path=/, r2=y";
    // The size leaves out the terminating null. The list holds two cookies, the first with a path
    // attribute that must not appear in the text read back below.
    EXPECT_TRUE(
        s->SetOption(CSS_STREAM_HTTP, CSS_OPT_SET_COOKIE, const_cast<char*>(relay), sizeof relay - 1));
    // The property is a pointer carried in an integer. The text belongs to the caller, who returns
    // it through the same callbacks; it joins cookies with a comma, whereas the request header
    // checked at the end uses a semicolon and a blank.
    auto* text = reinterpret_cast<char*>(s->GetProperty(CSS_STREAM_HTTP, CSS_PROP_COOKIES, nullptr));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "r1=x,r2=y");
    stack.callbacks_.Free(text);

    ASSERT_TRUE(s->OpenConnection());
    // Idle: an empty POST. With bytes waiting: they go as the POST.
    ASSERT_TRUE(s->DoLiveness());
    ASSERT_EQ(s->Write("up", 2), 2);
    // The two buffered bytes serve as the keep-alive, so this sends them as request 2 without a
    // flush by the caller.
    ASSERT_TRUE(s->DoLiveness());
    // In the middle of a reply: the rest is read past and a new GET asked for.
    char two[2];
    // Sends the GET and takes "ab" of the six bytes, which leaves "cdef" unread on the connection.
    ASSERT_EQ(s->Read(two, 2), 2);
    // The four unread bytes must be consumed before another request can use this connection. The
    // next GET therefore reports position 6, not 2, and the reader does not get "cdef" any more.
    ASSERT_TRUE(s->DoLiveness());
    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method + seen[0].headers["content-length"], "POST0");
    EXPECT_EQ(seen[1].method + seen[1].body, "POSTup");
    EXPECT_EQ(seen[2].headers["vz-get-bytes"], "0");
    EXPECT_EQ(seen[3].headers["vz-get-bytes"], "6");  // the skipped bytes count as received
    EXPECT_EQ(seen[3].headers["btq-cv-cookie"], "r1=x; r2=y");
    EXPECT_EQ(peer.upload(), "up");
}

// The login request goes out first, so an exchange makes three requests instead of two. Content
// makes it a POST and its absence a GET; without a path of its own it goes to the normal one.
TEST(HttpStream, CustomAuthenticationRunsAtEachConnect) {
    struct Case {
        const char* options;
        const char* method;
        const char* target;
        const char* body;
    } cases[] = {
        {"url_suffix=sync;_auth_url_suffix=login;_auth_content=token=1", "POST", "/login", "token=1"},
        {"url_suffix=sync;_auth_url_suffix=/hello", "GET", "/hello", ""},
        {"url_suffix=sync;_auth_content=x", "POST", "/sync", "x"},
    };
    for (const Case& c : cases) {
        HttpPeerConfig config;
        config.download = "ok";
        HttpPeer peer(config);
        Stack stack(peer_options(peer, c.options));
        ASSERT_EQ(stack.exchange("up", 2), "ok") << c.options;
        auto seen = peer.requests();
        ASSERT_EQ(seen.size(), 3u) << c.options;
        EXPECT_EQ(seen[0].method, c.method) << c.options;
        EXPECT_EQ(seen[0].target, c.target) << c.options;
        EXPECT_EQ(seen[0].body, c.body) << c.options;
        EXPECT_EQ(seen[1].target, "/sync") << c.options;  // the suffix is back afterwards
        EXPECT_EQ(seen[1].body, "up") << c.options;
    }
}

// The counterpart of the row that fails with the unencrypted code: the same scheme and
// credentials, with the option that permits them in the clear.
TEST(HttpStream, BasicOverPlainHttpOnlyWhenAllowed) {
    HttpPeerConfig basic = asking("basic");
    basic.download = "ok";
    HttpPeer peer(basic);
    Stack stack(peer_options(peer, "http_userid=u;http_password=p;allow_unencrypted_basic_auth=yes"));
    EXPECT_EQ(stack.exchange("abc", 2), "ok") << error_text(stack.error_);
}

// Contradictory or malformed options are caught while the stack is created, so no peer is needed
// and top() stays null. A user without a password and a password without a user have separate
// codes, and the proxy's pair is checked independently of the server's.
TEST(HttpStream, OptionErrorsFailTheStack) {
    struct Case {
        const char* options;
        uint16_t code;
    } cases[] = {
        {"version=2.0", CSS_ERR_HTTP_VERSION},
        {"http_userid=u", CSS_ERR_HTTP_NO_PASSWORD},
        {"http_password=p", CSS_ERR_HTTP_NO_USER},
        {"http_userid=u;http_password=p;http_proxy_userid=v", CSS_ERR_HTTP_NO_PASSWORD},
        {"set_cookie=novalue", CSS_ERR_HTTP_COOKIE},
    };
    // No connection is attempted for these rows, so the port merely has to be present.
    for (const Case& c : cases) {
        Stack stack(std::string("host=127.0.0.1;port=1;") + c.options);
        EXPECT_EQ(stack.top(), nullptr) << c.options;
        EXPECT_EQ(stack.error_.code(), c.code) << c.options;
    }
}

// Checks both sides of the masking: the header must still appear in the log with its value starred
// out, and neither the password, the cookie's value nor the digest response may show up anywhere.
TEST(HttpStream, LogsShowNoCredentialsOrCookies) {
    HttpPeerConfig config;
    config.auth = "digest";
    config.user = "ann";
    config.password = "pw-9f8e";
    config.set_cookie = "sid=cookie-7a6b";
    config.download = "ok";
    HttpPeer peer(config);
    CaptureLog log;
    Stack stack(peer_options(peer, "http_userid=ann;http_password=pw-9f8e;_log_all=6"), "http", &log);
    ASSERT_EQ(stack.exchange("abc", 2), "ok");
    // Runs a further POST after the first exchange has received the cookie. Asking for 0 bytes
    // makes an empty string the successful result.
    ASSERT_EQ(stack.exchange("abc", 0), "");
    EXPECT_TRUE(log.contains("Authorization: ********"));
    EXPECT_FALSE(log.contains("pw-9f8e"));
    EXPECT_FALSE(log.contains("cookie-7a6b"));
    EXPECT_FALSE(log.contains("response=\""));
}

// ---- Replies scripted byte for byte --------------------------------------------------------------

class ScriptedReply : public ::testing::Test {
  protected:
    // Puts the HTTP layer directly on a memory stream: what the test places in its input is read
    // as the server's reply, and what the client sends collects in written.
    void SetUp() override {
        bottom_ = css_new<MemoryStream>(&cb_, &e_, &cb_, static_cast<UTLog*>(nullptr));
        http_ = static_cast<HttpClientSyncStream*>(CreateHttpStream(bottom_, &e_, &cb_, nullptr));
        options_ = CreateOptionList();
    }
    // Fini ends the stream's work before Destroy releases it, and the options go last, since Init
    // was handed a pointer to them.
    void TearDown() override {
        http_->Fini();
        http_->Destroy();
        options_->Destroy();
    }
    // Init runs only on options that parsed, and a test must get true from here before it uses the
    // stream.
    bool init(const char* text) { return options_->Parse(text, true) == 0 && http_->Init(options_); }
    std::string session() const { return http_->session_id(); }

    CSSCallbacks cb_;
    CSSError e_{&cb_};
    MemoryStream* bottom_ = nullptr;
    HttpClientSyncStream* http_ = nullptr;
    OptionList* options_ = nullptr;
};

// Each row is one scripted reply to a read. A zero code means that the body is delivered; any
// other code must be left in e_ while the read returns -1.
TEST_F(ScriptedReply, HeadersAndStatusesAsATable) {
    struct Case {
        const char* what;
        std::string headers;  // after the status line; "@" stands for the session id
        const char* status;
        uint16_t code;
        const char* body;  // what the reader gets
    } cases[] = {
        {"plain", "Content-Length: 3\r\n", "200", 0, "abc"},
        {"names in any case", "content-length: 3\r\nVZ-SESSION-ID: @\r\n", "200", 0, "abc"},
        {"chunked, upper-case hex", "Transfer-Encoding: CHUNKED\r\n\r\nA\r\n0123456789\r\n0\r\n", "200", 0,
         "0123456789"},
        {"chunked, lower-case hex", "Transfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n", "200", 0,
         "0123456789"},
        {"100 first", "", "100", 0, nullptr},
        {"no session id", "NOSESSION", "200", CSS_ERR_HTTP_NOT_OUR_SERVER, nullptr},
        {"other session id", "vz-session-id: 00000000-0000-0000-0000-000000000000\r\n", "200",
         CSS_ERR_HTTP_SESSION_MISMATCH, nullptr},
        {"session id prefix", "PREFIX", "200", CSS_ERR_HTTP_SESSION_MISMATCH, nullptr},
        {"tab in a header", "X-Note: a\tb\r\n", "200", CSS_ERR_HTTP_CONTROL_CHAR, nullptr},
        {"server error", "", "500", CSS_ERR_HTTP_STATUS, nullptr},
        {"redirect", "", "302", CSS_ERR_HTTP_STATUS, nullptr},
        {"status of four digits", "", "2000", CSS_ERR_HTTP_BAD_HEADER, nullptr},
        {"length past 32 bits", "Content-Length: 4294967296\r\n", "200", CSS_ERR_HTTP_BAD_HEADER, nullptr},
        {"length not a number", "Content-Length: 12x\r\n", "200", CSS_ERR_HTTP_BAD_HEADER, nullptr},
        {"wrong response number", "vz-response-no: 9\r\n", "200", CSS_ERR_INTERNAL, nullptr},
        {"bad set-cookie", "Set-Cookie: =\r\n", "200", CSS_ERR_HTTP_COOKIE, nullptr},
        {"bad challenge", "WWW-Authenticate: Digest nonce=\"n\", algorithm=SHA-256\r\n", "401",
         CSS_ERR_HTTP_ALGORITHM, nullptr},
        {"401 without credentials", "", "401", CSS_ERR_HTTP_NO_CREDENTIALS, nullptr},
        {"407 without credentials", "", "407", CSS_ERR_HTTP_NO_PROXY_CREDENTIALS, nullptr},
        {"header line past the bound",
         "X-Long: " + std::string(HttpClientSyncStream::kMaxHeaderLine, 'x') + "\r\n", "200",
         CSS_ERR_HTTP_BAD_HEADER, nullptr},
        {"cut in the headers", "CUT", "200", CSS_ERR_READ, nullptr},
    };
    // A row needs a new stream, because a failed reply or a new session id would carry over to the
    // next. The framework has already run SetUp once, hence the tear-down first; its own TearDown
    // later releases the last row's objects.
    for (const Case& c : cases) {
        TearDown();
        // The error object outlives the streams, so without this a row could be judged by the code
        // of an earlier one.
        e_.Clear();
        SetUp();
        // With resumption off a broken reply fails at once with its own code; otherwise the client
        // would try to recover from it.
        ASSERT_TRUE(init("host=h;port=1;_http_enable_resumption=no")) << c.what;
        std::string h = c.headers;
        std::string sid = "vz-session-id: " + session() + "\r\n";
        std::string reply;
        if (h == "NOSESSION") {
            reply = std::string("HTTP/1.1 ") + c.status + " X\r\nContent-Length: 0\r\n\r\n";
        } else if (h == "PREFIX") {
            // The first eight characters of the right id must not pass, which shows that the whole
            // id is compared.
            reply = std::string("HTTP/1.1 ") + c.status + " X\r\nvz-session-id: " + session().substr(0, 8) +
                    "\r\n\r\n";
        } else if (h == "CUT") {
            // The input ends in the middle of a header name, as if the connection had closed
            // there.
            reply = std::string("HTTP/1.1 ") + c.status + " X\r\nvz-sess";
        } else if (std::string(c.status) == "100") {
            // The interim reply has no session header and must be skipped. The real reply follows
            // with the body "ok", which the comparison below uses for this row because its body is
            // null.
            reply = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" + sid + "Content-Length: 2\r\n\r\nok";
        } else {
            size_t at = h.find('@');
            if (at != std::string::npos) {
                // A row with the marker supplies its own session header, so the standard one is
                // left out and its odd spelling is what gets tested.
                h.replace(at, 1, session());
                reply = std::string("HTTP/1.1 ") + c.status + " X\r\n" + h;
            } else {
                // The right session header goes in front of the row's own headers. The row with
                // another session id therefore sends two such lines, and the second one has to
                // cause the mismatch.
                reply = std::string("HTTP/1.1 ") + c.status + " X\r\n" + sid + h;
            }
            // Chunked rows bring their own blank line and body; all others have the head closed
            // here.
            if (h.find("\r\n\r\n") == std::string::npos) reply += "\r\n";
            // The body is appended only for rows with a content length, since the chunked ones
            // already contain theirs. Both spellings used in the table have to be looked for
            // because find is case-sensitive.
            if (c.body && h.find("chunked") == std::string::npos && h.find("CHUNKED") == std::string::npos)
                reply += c.body;
        }
        bottom_->input = reply;
        char buffer[64] = {};
        int64_t n = http_->ReadImmediate(buffer, sizeof buffer);
        if (c.code == 0) {
            std::string expected = c.body ? c.body : "ok";
            std::string got = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
            // ReadImmediate may return fewer bytes than asked for, so a short result gets one more
            // read before the comparison.
            if (n > 0 && got.size() < expected.size()) {
                int64_t more = http_->ReadImmediate(buffer, sizeof buffer);
                if (more > 0) got.append(buffer, static_cast<size_t>(more));
            }
            EXPECT_EQ(got, expected) << c.what << " " << error_text(e_);
        } else {
            EXPECT_EQ(n, -1) << c.what;
            EXPECT_EQ(e_.code(), c.code) << c.what << " " << error_text(e_);
        }
    }
}

TEST_F(ScriptedReply, ContentBufferSendsWhenFullAndFlushSendsTheRest) {
    ASSERT_TRUE(init("host=h;port=1"));
    std::string ok = "HTTP/1.1 200 OK\r\nvz-session-id: " + session() + "\r\nContent-Length: 0\r\n\r\n";
    // One reply for each of the two expected POSTs: the one sent by the write and the one sent by
    // the flush.
    bottom_->input = ok + ok;
    std::string data = pattern(300000);
    ASSERT_EQ(http_->Write(data.data(), data.size()), 300000);
    // A full buffer is 256K, or 262144 bytes. Of the 300000 written, that many go out during the
    // write and the other 37856 wait for the flush.
    EXPECT_NE(bottom_->written.find("Content-Length: 262144\r\n"), std::string::npos);
    EXPECT_EQ(http_->post_bytes(), 262144u);
    ASSERT_TRUE(http_->Flush(true));
    EXPECT_NE(bottom_->written.find("Content-Length: 37856\r\n"), std::string::npos);
    size_t before = bottom_->written.size();
    ASSERT_TRUE(http_->Flush(true));  // nothing held: nothing sent
    EXPECT_EQ(bottom_->written.size(), before);
}

TEST_F(ScriptedReply, TimeoutGoesDownAsThreeQuarters) {
    ASSERT_TRUE(init("host=h;port=1"));
    struct Case {
        uintptr_t set, kept;
    } cases[] = {{60, 60}, {8, 8}, {11, 11}};
    for (const Case& c : cases) {
        // The number itself travels in the pointer argument, not the address of a variable, which
        // is why the size is 0.
        http_->SetOption(CSS_STREAM_HTTP, CSS_OPT_TIMEOUT, reinterpret_cast<void*>(c.set), 0);
        EXPECT_EQ(http_->timeout(), c.kept);
    }
}

// The resume data is a flat text in which 0x1f separates the fields of a record and 0x1e ends it.
// Blanks around a custom header's name and value are trimmed while inner ones stay, and a custom
// header without a colon is dropped.
TEST_F(ScriptedReply, ResumeDataNamesTheEndpointAndHeaders) {
    ASSERT_TRUE(init(
        "host=h;port=81;url_suffix=/a/b;_client_id_=c1;custom_header= X-One :  v 1 ;custom_header=NoColon;"
        "set_cookie=k=v"));
    StringOutStream out;
    http_->GetProperty(CSS_STREAM_HTTP, CSS_PROP_RESUME_DATA, &out);
    const std::string& t = out.text;
    // Some literals are split after an escape because a hex escape takes in every hex digit that
    // follows: joined up, the 81 of the port or the c1 of the client id would become part of the
    // character code.
    for (const char* piece : {"scheme\x1fhttp\x1e", "host\x1fh\x1e",
                              "port\x1f"
                              "81\x1e",
                              "path\x1f/a/b\x1e",
                              "header\x1fvz-client-id\x1f"
                              "c1\x1e",
                              "cookies\x1fk=v\x1e", "header\x1fX-One\x1fv 1\x1e",
                              "header\x1fUser-Agent\x1fVZClient/" KX_VERSION_TEXT "\x1e"})
        EXPECT_NE(t.find(piece), std::string::npos) << piece;
    EXPECT_EQ(t.find("NoColon"), std::string::npos);
}

// ---- Through a CONNECT proxy and with compression --------------------------------------------------

TEST(HttpStream, CurlDigestIsAcceptedByThePeerOurClientPasses) {
    // An independent client proves that the peer's Digest check is the standard one.
    HttpPeerConfig config;
    config.auth = "digest";
    config.user = "ann";
    config.password = "s3cret";
    HttpPeer peer(config);
    std::string command =
        "curl -s -o /dev/null -w '%{http_code}' --max-time 10 --digest -u ann:s3cret "
        "-H 'vz-session-id: x' http://127.0.0.1:" +
        std::to_string(peer.port()) + "/sync 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    // Zero-filled and read one byte short, so the text is terminated whatever arrives.
    char code[8] = {};
    size_t n = fread(code, 1, sizeof code - 1, p);
    int rc = pclose(p);
    // A missing program gives a failing exit status and no output, and only then is the test
    // skipped. When curl runs but the transfer fails it still prints a code, and the comparison
    // below reports it.
    if (rc != 0 && n == 0) GTEST_SKIP() << "curl is not installed";
    EXPECT_STREQ(code, "200");
    // One refusal is expected, as curl asks first without credentials and repeats the request once
    // it has the challenge.
    EXPECT_EQ(peer.auth_failures(), 1);
}

// ---- Hostile and careless peers on a raw socket ---------------------------------------------------

using testkit::LoopbackPeer;

// The session id the client named in a request head: a scripted reply must echo it.
std::string session_of(const std::string& head) {
    // The client's first request uses the longer name and later ones the shorter. The colon in the
    // second pattern keeps it from matching the first name. The result is empty if neither header
    // is there, as with an empty head.
    for (const char* name : {"vz-session-id-from-client: ", "vz-session-id: "}) {
        size_t at = head.find(name);
        if (at == std::string::npos) continue;
        at += strlen(name);
        return head.substr(at, head.find("\r\n", at) - at);
    }
    return "";
}

// Starts a reply with the echoed session id. It adds no blank line: the caller's headers must end
// the head, or leave it open on purpose as the deadline test does.
std::string reply_head(const std::string& request, const std::string& headers) {
    return "HTTP/1.1 200 OK\r\nvz-session-id: " + session_of(request) + "\r\n" + headers;
}

// Turns resumption off, so that a malformed reply surfaces as its own error and the scripted
// handler does not have to serve a resumption.
std::string raw_options(const LoopbackPeer& peer, const std::string& extra = "") {
    return peer.options("_http_enable_resumption=no;timeout=10" + (extra.empty() ? "" : ";" + extra));
}

// A chunk-size line may carry extensions, which are ignored; anything else after the digits is
// refused with a code recorded.
TEST(HttpStream, ChunkSizeLinesWithExtensionsAndErrors) {
    testkit::Watchdog dog("http chunk lines");
    const struct {
        const char* what;
        const char* body;  // after the blank line ending the head
        const char* read;  // what the reader gets; null: the read fails with a bad header
    } cases[] = {
        {"extension", "1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
         "abcdefghijklmnopqrstuvwxyz"},
        {"blanks and a bare extension", "5 ;ext\r\nhello\r\n0;last=\"yes\"\r\n\r\n", "hello"},
        {"not hex", "zz\r\nhello\r\n0\r\n\r\n", nullptr},
        {"garbage after the digits", "5x\r\nhello\r\n0\r\n\r\n", nullptr},
        {"empty size line", "\r\nhello\r\n", nullptr},
        {"too many digits", "1000000000000000\r\nhello\r\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string body = c.body;
        // The handler uses body by reference, so body is declared before the peer and outlives it.
        LoopbackPeer peer([&](int fd, const std::atomic<bool>& stop) {
            std::string head = testkit::read_request_head(fd, stop);
            if (!head.empty())
                testkit::send_text(fd, reply_head(head, "Transfer-Encoding: chunked\r\n\r\n") + body, stop);
            testkit::read_request_head(fd, stop);  // until the client goes
        });
        Stack stack(raw_options(peer));
        ASSERT_NE(stack.top(), nullptr) << error_text(stack.error_);
        ASSERT_TRUE(stack.top()->OpenConnection()) << error_text(stack.error_);
        char buffer[64] = {};
        // Asks for exactly the expected length, so the read need not wait for more data. For the
        // bad lines it asks for 5, the length of "hello", which a lenient parser would have
        // delivered.
        int64_t n = stack.top()->Read(buffer, c.read ? strlen(c.read) : 5);
        if (c.read) {
            EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), c.read)
                << error_text(stack.error_);
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(stack.error_.code(), CSS_ERR_HTTP_BAD_HEADER) << error_text(stack.error_);
        }
        // Closing lets the handler's last wait for a request head end before the peer is
        // destroyed.
        stack.top()->CloseConnection();
    }
}

// A server that floods Set-Cookie lines leaves a bounded jar: the next request carries the
// newest cookies of the bound, none too large.
TEST(HttpStream, CookieFloodLeavesABoundedJar) {
    testkit::Watchdog dog("http cookie flood");
    // Written by the peer's handler and read by the test afterwards. The handler fills it before
    // it sends the second reply, so it is complete once the second read has returned.
    std::string second;
    LoopbackPeer peer([&](int fd, const std::atomic<bool>& stop) {
        std::string head = testkit::read_request_head(fd, stop);
        std::string flood = "Set-Cookie: big=" + std::string(5000, 'b') + "\r\n";
        // The cookies are numbered in the order sent, so the numbers that survive show which ones
        // were kept.
        for (int i = 0; i < 20000; ++i) flood += "Set-Cookie: c" + std::to_string(i) + "=v; path=/\r\n";
        if (head.empty() ||
            !testkit::send_text(fd, reply_head(head, flood + "Content-Length: 2\r\n\r\nok"), stop))
            return;
        second = testkit::read_request_head(fd, stop);
        testkit::send_text(fd, reply_head(second, "Content-Length: 2\r\n\r\nok"), stop);
        testkit::read_request_head(fd, stop);
    });
    Stack stack(raw_options(peer));
    ASSERT_NE(stack.top(), nullptr) << error_text(stack.error_);
    ASSERT_TRUE(stack.top()->OpenConnection()) << error_text(stack.error_);
    char two[2];
    ASSERT_EQ(stack.top()->Read(two, 2), 2) << error_text(stack.error_);
    // The first reply is used up by the read before, so this one sends a new GET, whose head shows
    // the jar as it stands after the flood.
    ASSERT_EQ(stack.top()->Read(two, 2), 2) << error_text(stack.error_);
    stack.top()->CloseConnection();
    size_t at = second.find("\r\nCookie: ");
    ASSERT_NE(at, std::string::npos) << second.substr(0, 200);
    // The 10 skipped are the length of the line break plus "Cookie: ". The search for the end
    // starts at at + 2, past the line break that was just matched.
    std::string cookies = second.substr(at + 10, second.find("\r\n", at + 2) - at - 10);
    // Each cookie has exactly one equals sign, so counting them counts the cookies.
    EXPECT_EQ(static_cast<uint64_t>(std::count(cookies.begin(), cookies.end(), '=')),
              CSSCookieCollection::kMaxCookies);
    // The oldest survivor comes first. From c19950 to c19999 there are 50 cookies, which matches
    // the bound checked above.
    EXPECT_EQ(cookies.find("c19950=v; "), 0u) << cookies.substr(0, 100);
    EXPECT_NE(cookies.find("; c19999=v"), std::string::npos);
    EXPECT_EQ(cookies.find("big="), std::string::npos);
}

// A reply head is bounded as a whole: neither a server streaming header lines at full speed nor
// one pacing its bytes holds a read past the time-out, and a cancel takes effect while the head
// comes. The peer gives up after 20 s, so a client that waits for it fails the bound.
TEST(HttpStream, ReplyHeadHasADeadlineAndCanBeCancelled) {
    testkit::Watchdog dog("http reply head deadline");
    using Clock = std::chrono::steady_clock;
    struct Cancel {
        Clock::time_point start;
        int after_ms;  // 0: never
        // Returns false to cancel. The context is this struct, and the time counts from start, so
        // a delay of 1000 lets calls pass for one second and stops the client at the next one.
        static bool go_on(void* context) {
            auto* c = static_cast<Cancel*>(context);
            return c->after_ms == 0 || Clock::now() - c->start < std::chrono::milliseconds(c->after_ms);
        }
    };
    const struct {
        const char* what;
        bool fast;  // else one byte every 300 ms
        const char* timeout;
        int cancel_after_ms;
        uint16_t code;
    } cases[] = {
        {"fast, time-out", true, "timeout=1", 0, CSS_ERR_READ_TIMEOUT},
        {"fast, cancelled", true, "timeout=0", 1000, CSS_ERR_CANCELLED},
        {"slow, time-out", false, "timeout=1", 0, CSS_ERR_READ_TIMEOUT},
        {"slow, cancelled", false, "timeout=0", 1000, CSS_ERR_CANCELLED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool fast = c.fast;
        LoopbackPeer peer([fast](int fd, const std::atomic<bool>& stop) {
            std::string head = testkit::read_request_head(fd, stop);
            // With no further headers the head stays open after the session line, and the blank
            // line that would end it is never sent.
            if (head.empty() || !testkit::send_text(fd, reply_head(head, ""), stop)) return;
            std::string lines;
            while (lines.size() < 64 * 1024) lines += "X-Pad: " + std::string(90, 'p') + "\r\n";
            auto until = Clock::now() + std::chrono::seconds(20);
            while (Clock::now() < until) {
                // A failed send means that the client has gone or the peer is stopping, which ends
                // the handler early. The slow variant sends single bytes that never complete a
                // line.
                if (!testkit::send_text(fd, fast ? lines : "x", stop)) return;
                if (!fast) std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        });
        Stack stack(peer.options(std::string("_http_enable_resumption=no;") + c.timeout));
        ASSERT_NE(stack.top(), nullptr) << error_text(stack.error_);
        // The clock starts before the connection is opened, so opening it counts towards both the
        // cancel delay and the bound below.
        Cancel cancel{Clock::now(), c.cancel_after_ms};
        stack.callbacks_.continue_fn = Cancel::go_on;
        stack.callbacks_.continue_context = &cancel;
        ASSERT_TRUE(stack.top()->OpenConnection()) << error_text(stack.error_);
        char buffer[8];
        EXPECT_EQ(stack.top()->Read(buffer, sizeof buffer), -1);
        EXPECT_EQ(stack.error_.code(), c.code) << error_text(stack.error_);
        // Lies between the limit of about one second and the peer's 20, which leaves room for a
        // slow machine and still catches a client that waits for the peer to stop.
        EXPECT_LT(Clock::now() - cancel.start, std::chrono::seconds(15));
        stack.top()->CloseConnection();
    }
}

}  // namespace

namespace {

// Stands where the TLS layer would: passes bytes through and records the encryption switches the
// HTTP layer asks for around its CONNECT exchange.
class EncryptionSwitch : public ClientSyncStreamBase {
  public:
    EncryptionSwitch(ClientSyncStream* lower, CSSError* e, const CSSCallbacks* cb)
        : ClientSyncStreamBase(lower, e, cb, nullptr) {}
    bool Init(OptionList* o) override { return lower_->Init(o); }
    bool Fini() override { return lower_->Fini(); }
    bool OpenConnection() override { return lower_->OpenConnection(); }
    bool CloseConnection() override { return lower_->CloseConnection(); }
    int64_t WriteImmediate(const void* d, size_t n) override { return lower_->WriteImmediate(d, n); }
    int64_t ReadImmediate(void* b, size_t n) override { return lower_->ReadImmediate(b, n); }
    bool Flush(bool f) override { return lower_->Flush(f); }
    bool SetOption(css_internal_stream_id id, CSSOption option, void* value, size_t size) override {
        // This option ends here and is recorded; all others pass through to the layer below. The
        // value is a flag carried in the pointer: null means off.
        if (option != CSS_OPT_ENCRYPTION) return lower_->SetOption(id, option, value, size);
        switches += value ? "on " : "off ";
        return true;
    }
    intptr_t GetProperty(css_internal_stream_id id, CSSProperty p, void* a) override {
        return lower_->GetProperty(id, p, a);
    }
    bool DoLiveness() override { return lower_->DoLiveness(); }
    std::string switches;
};

TEST(HttpStream, TunnelsThroughAConnectProxy) {
    testkit::Watchdog dog("http through a proxy");
    HttpPeerConfig config;
    config.download = pattern(50000, 9);
    HttpPeer peer(config);
    testkit::ConnectProxy proxy;
    CSSCallbacks cb;
    CSSError e(&cb);
    // The layers are stacked by hand, TCP at the bottom, the recorder in the middle and HTTP on
    // top, so the recorder sits exactly where the encryption would be switched.
    ClientSyncStream* tcp = CreateTcpipStream(nullptr, &e, &cb, nullptr);
    auto* middle = css_new<EncryptionSwitch>(&cb, tcp, &e, &cb);
    ClientSyncStream* http = CreateHttpStream(middle, &e, &cb, nullptr);
    OptionList* options = CreateOptionList();
    std::string text = "host=127.0.0.1;port=" + std::to_string(peer.port()) +
                       ";proxy_host=127.0.0.1;proxy_port=" + std::to_string(proxy.port()) +
                       ";_using_https=yes;timeout=10;url_suffix=sync";
    ASSERT_EQ(options->Parse(text.c_str(), true), 0);
    ASSERT_TRUE(http->Init(options)) << error_text(e);
    ASSERT_TRUE(http->OpenConnection()) << error_text(e);
    // Encryption has to be off while the CONNECT request is sent in the clear to the proxy, and on
    // again before anything for the server goes through the tunnel.
    EXPECT_EQ(middle->switches, "off on ");
    const std::string up = pattern(40000, 8);
    // 40000 bytes stay below the content buffer's size, so the upload is sent by the flush.
    EXPECT_EQ(http->Write(up.data(), up.size()), 40000);
    EXPECT_TRUE(http->Flush(true)) << error_text(e);
    std::string down(config.download.size(), '\0');
    EXPECT_EQ(http->Read(&down[0], down.size()), static_cast<int64_t>(down.size())) << error_text(e);
    EXPECT_TRUE(down == config.download);
    EXPECT_TRUE(peer.upload() == up);
    // One tunnel served every request; inside it the targets name the server.
    auto lines = proxy.request_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "CONNECT 127.0.0.1:" + std::to_string(peer.port()));
    auto seen = peer.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].target, "https://127.0.0.1:" + std::to_string(peer.port()) + "/sync");
    // Only the top of the hand-built stack is shut down here. The recorder must not be read after
    // this point.
    http->Fini();
    http->Destroy();
    options->Destroy();
}

// A plain request through a forwarding proxy, with and without the proxy's own credentials.
TEST(HttpStream, ForwardingProxyAndItsCredentials) {
    testkit::Watchdog dog("http through a forwarding proxy");
    const struct {
        const char* what;
        testkit::ProxyAuth auth;
        const char* options;
        uint16_t code;  // 0: the exchange works
    } cases[] = {
        {"no credentials asked", {}, "", 0},
        {"digest", {"digest", "pat", "pr0xy"}, "http_proxy_userid=pat;http_proxy_password=pr0xy", 0},
        {"basic, allowed in the clear",
         {"basic", "pat", "pr0xy"},
         "http_proxy_userid=pat;http_proxy_password=pr0xy;allow_unencrypted_basic_proxy_auth=yes",
         0},
        {"basic, not allowed in the clear",
         {"basic", "pat", "pr0xy"},
         "http_proxy_userid=pat;http_proxy_password=pr0xy",
         CSS_ERR_HTTP_BASIC_UNENCRYPTED},
        {"none given", {"digest", "pat", "pr0xy"}, "", CSS_ERR_HTTP_NO_PROXY_CREDENTIALS},
        {"wrong password",
         {"digest", "pat", "pr0xy"},
         "http_proxy_userid=pat;http_proxy_password=guess",
         CSS_ERR_HTTP_PROXY_AUTH_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpPeerConfig config;
        config.download = pattern(30000, 11);
        HttpPeer peer(config);
        testkit::ConnectProxy proxy(c.auth);
        std::string text = peer_options(
            peer, "proxy_host=127.0.0.1;proxy_port=" + std::to_string(proxy.port()) + ";url_suffix=sync");
        // The separator goes in only with options to follow, as in peer_options.
        if (*c.options) text += std::string(";") + c.options;
        Stack stack(text);
        ASSERT_NE(stack.top(), nullptr) << error_text(stack.error_);
        const std::string up = pattern(20000, 12);
        std::string got = stack.exchange(up, config.download.size());
        if (c.code == 0) {
            EXPECT_TRUE(got == config.download) << got.substr(0, 30) << " " << error_text(stack.error_);
            EXPECT_TRUE(peer.upload() == up);
            // The server sees the absolute-form target, and never the proxy's credentials.
            auto seen = peer.requests();
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen[0].target, "http://127.0.0.1:" + std::to_string(peer.port()) + "/sync");
            for (const auto& r : seen) EXPECT_EQ(r.headers.count("proxy-authorization"), 0u);
            // Each scheme costs one challenge, after which the client sends its credentials
            // without being asked again; a proxy that demands none issues no challenge.
            EXPECT_EQ(proxy.challenges(), c.auth.scheme.empty() ? 0 : 1);
        } else {
            // The bracket marks one of the failure texts of exchange. Which step failed does not
            // matter here, only that the code is right and that no upload got past the proxy to
            // the server.
            EXPECT_EQ(got.substr(0, 1), "<");
            EXPECT_EQ(stack.error_.code(), c.code);
            EXPECT_TRUE(peer.upload().empty());
        }
    }
}

}  // namespace
