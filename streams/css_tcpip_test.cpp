/*
 * Runs the TCP layer through stacks built by the factory, mostly against loopback peers, and
 * checks return values, error codes and error parameters. A test stack parses an option text,
 * creates the layers and hands out the top one; its callbacks stay reachable, so a test can plant
 * a cancel routine after the stack is built. Faults that a real network does not give on demand
 * come from a table of replacement system calls, installed for the life of a guard object. The
 * replacements take their script from static members that outlast a test, so tests set or clear
 * what they rely on. Watchdogs stand over the tests that could hang.
 */
#include "streams/css_tcpip.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "streams/factory/css_factory.h"
#include "streams/stream_test_util.h"
#include "testkit/files.h"
#include "testkit/loopback_peer.h"
#include "testkit/watchdog.h"
#include "utils/config/option_list.h"
#include "utils/streams/ut_randstream.h"

using testkit::LoopbackPeer;

namespace {

// One "tcpip" stack from the factory over the given options.
class TcpStack {
  public:
    // When the text does not parse or the factory refuses it, handle_ stays null and top() gives
    // null; the reason for a refusal is then in error_.
    explicit TcpStack(const std::string& text, const char* protocol = "tcpip") {
        CSSRegisterLinkedStreams(&factory_);
        options_ = CreateOptionList();
        if (options_->Parse(text.c_str(), true) == 0)
            handle_ = factory_.CreateStream(protocol, &error_, options_, &callbacks_, nullptr);
    }
    // The stack goes first: it was initialised from these options, and its layers were made by
    // creators that factory_ holds. The factory itself is destroyed after this body, as a member.
    ~TcpStack() {
        factory_.DestroyStream(handle_);
        options_->Destroy();
    }
    ClientSyncStream* top() { return handle_ ? handle_->top : nullptr; }
    // The cast is unchecked. It holds for the plain "tcpip" stack, where the TCP layer is both
    // bottom and top; a buffer size option would put a buffer layer on top, and the cast would
    // then be wrong.
    TcpipClientSyncStream* tcp() {
        ClientSyncStream* s = top();
        return static_cast<TcpipClientSyncStream*>(s);
    }
    // Declared ahead of error_, whose initialiser takes its address. The factory and the layers
    // get pointers to both, so a continue_fn set later still takes effect.
    CSSCallbacks callbacks_;
    CSSError error_{&callbacks_};

  private:
    CSSFactory factory_;
    OptionList* options_ = nullptr;
    ClientUserStreamInstance* handle_ = nullptr;
};

// A fixed-seed linear congruential generator, so a failure repeats with the same bytes. The top
// byte is used because the low bits of such a generator repeat after short periods. The first step
// gives 0xd3; unsigned arithmetic makes the wrap at 32 bits well defined.
std::string pattern(size_t n) {
    std::string data(n, '\0');
    uint32_t x = 12345;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

// The first pass uses the bare TCP layer, the second puts a buffer layer with 4096-byte buffers
// above it. The 1 MiB goes out in sixteen writes of 64 KiB.
TEST(TcpipStream, OneMebibyteComesBackByteIdentical) {
    testkit::Watchdog dog("echo of 1 MiB");
    StreamMessages messages;
    LoopbackPeer peer(LoopbackPeer::echo);
    for (const char* extra : {"", "_write_buffer_size=4096;_read_buffer_size=4096"}) {
        TcpStack stack(peer.options(extra));
        ASSERT_NE(stack.top(), nullptr) << error_text(stack.error_);
        ASSERT_TRUE(stack.top()->OpenConnection()) << error_text(stack.error_);
        std::string data = pattern(1 << 20), back(data.size(), '\0');
        // The peer echoes while we write: read in between so neither side's buffers fill up.
        size_t sent = 0, got = 0;
        // The loop runs on the bytes received, not sent: after the last write it goes on reading
        // until the whole echo is back.
        while (got < data.size()) {
            if (sent < data.size()) {
                size_t n = std::min<size_t>(64 * 1024, data.size() - sent);
                ASSERT_EQ(stack.top()->Write(data.data() + sent, n), static_cast<int64_t>(n));
                // A buffer layer may still hold the end of the write. Without the flush the peer
                // could have nothing left to echo, and the read below would wait for it.
                ASSERT_TRUE(stack.top()->Flush(false));
                sent += n;
            }
            // One read may bring fewer bytes than asked for, so the next one starts at got and
            // asks for what is left.
            int64_t n = stack.top()->ReadImmediate(&back[got], data.size() - got);
            ASSERT_GT(n, 0) << error_text(stack.error_);
            got += static_cast<size_t>(n);
        }
        EXPECT_TRUE(back == data) << extra;
        EXPECT_NE(stack.top()->GetProperty(CSS_STREAM_TCPIP, CSS_PROP_LAST_ACTIVITY, nullptr), 0);
        EXPECT_TRUE(stack.top()->CloseConnection());
    }
}

TEST(TcpipStream, FailuresEndWithTheirNumberedMessage) {
    testkit::Watchdog dog("tcpip failures");
    StreamMessages messages;
    ASSERT_TRUE(messages.ok());
    {
        // Nothing listens on this port, so the system refuses the connect at once and the 5 second
        // limit plays no part. The refusal must arrive both as the error's system code and inside
        // its text.
        TcpStack closed("host=127.0.0.1;timeout=5;port=" + std::to_string(testkit::closed_loopback_port()));
        ASSERT_NE(closed.top(), nullptr);
        EXPECT_FALSE(closed.top()->OpenConnection());
        EXPECT_EQ(closed.error_.code(), CSS_ERR_CONNECT);
        EXPECT_EQ(closed.error_.system(), ECONNREFUSED);
        EXPECT_EQ(error_text(closed.error_), "#4065#29925|" + std::to_string(ECONNREFUSED) + "|#29922");
    }
    {
        LoopbackPeer silent(LoopbackPeer::silent);
        TcpStack stack(silent.options("timeout=1"));
        ASSERT_TRUE(stack.top()->OpenConnection());
        char buffer[16];
        auto start = std::chrono::steady_clock::now();
        // The peer accepts but sends nothing, so the one-second limit has to end the read. The
        // bound of 5 seconds leaves room for a slow machine, and the 16 in the expected text is
        // the buffer length asked for.
        EXPECT_EQ(stack.top()->Read(buffer, sizeof buffer), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(error_text(stack.error_), "#4091|16");
    }
    {
        LoopbackPeer closing(LoopbackPeer::closing);
        TcpStack stack(closing.options("timeout=5"));
        ASSERT_TRUE(stack.top()->OpenConnection());
        char buffer[16];
        // A close by the peer gives 0 rather than -1, yet it is still recorded as a read error,
        // with the 0 as its first parameter.
        EXPECT_EQ(stack.top()->ReadImmediate(buffer, sizeof buffer), 0);
        EXPECT_EQ(stack.error_.code(), CSS_ERR_READ);
        EXPECT_STREQ(stack.error_.parm(0), "0");
    }
}

TEST(TcpipStream, ACancelFromAnotherThreadEndsABlockedRead) {
    testkit::Watchdog dog("cancelled read");
    StreamMessages messages;
    LoopbackPeer silent(LoopbackPeer::silent);
    // Static, so that the two lambdas below can use it without a capture. It is set in a separate
    // statement because a static is initialised once, and a repeated run of the test would
    // otherwise start with the false left by the last one.
    static std::atomic<bool> go_on;
    go_on = true;
    // A time-out of 0 sets no limit, so that the cancel is the one thing here that can end the
    // read.
    TcpStack stack(silent.options("timeout=0"));
    stack.callbacks_.continue_fn = [](void*) { return go_on.load(); };
    ASSERT_TRUE(stack.top()->OpenConnection());
    // The flag falls after 300 ms, in the middle of a one-second pass, so the read should return
    // after about 1 second. The thread starts after the last ASSERT: an early return with an
    // unjoined thread would terminate the program.
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        go_on = false;
    });
    char buffer[8];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stack.top()->Read(buffer, sizeof buffer), -1);
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_LT(took, std::chrono::seconds(3));  // within about one pass of the wait
    EXPECT_EQ(error_text(stack.error_), "#4108");
}

TEST(TcpipStream, AddressOptions) {
    // A code of 0 marks a text that must be accepted. A lone low client port opens a range
    // reaching 100 ports higher, cut at the last valid port: 4000 gives 4000 to 4100, but 65500
    // gives 65500 to 65535. A high end below the low one shrinks the range to the low port. Port 0
    // counts as not given, so the factory's default 2439 applies.
    const struct {
        const char* options;
        uint16_t code;
        const char* parm;
        uint16_t port, low, high;
    } cases[] = {
        {"port=70000", CSS_ERR_PORT_RANGE, "70000", 0, 0, 0},
        {"port=abc", CSS_ERR_NOT_A_NUMBER, "abc", 0, 0, 0},
        {"client_port=4000", 0, nullptr, 2439, 4000, 4100},
        {"client_port=4000-3000", 0, nullptr, 2439, 4000, 4000},
        {"client_port=65500", 0, nullptr, 2439, 65500, 65535},
        {"client_port=1-70000", CSS_ERR_PORT_RANGE, "70000", 0, 0, 0},
        {"host=a;port=1;proxy_host=b;proxy_port=3128", 0, nullptr, 3128, 0, 0},
        {"port=0", 0, nullptr, 2439, 0, 0},
    };
    for (const auto& c : cases) {
        TcpStack stack(c.options);
        EXPECT_EQ(stack.error_.code(), c.code) << c.options;
        if (c.code) {
            EXPECT_EQ(stack.top(), nullptr) << c.options;
            EXPECT_STREQ(stack.error_.parm(0), c.parm) << c.options;
            // A refused text leaves no stack, and the checks below would go through a null
            // pointer.
            continue;
        }
        ASSERT_NE(stack.top(), nullptr) << c.options;
        EXPECT_EQ(stack.tcp()->port(), c.port) << c.options;
        EXPECT_EQ(stack.tcp()->low_client_port(), c.low) << c.options;
        EXPECT_EQ(stack.tcp()->high_client_port(), c.high) << c.options;
    }
    // The scheme in front of the proxy's name is dropped, so the bare name is what gets resolved.
    TcpStack proxied("host=a;port=1;proxy_host=https://b");
    EXPECT_STREQ(proxied.tcp()->host(), "b");
}

TEST(TcpipStream, AProxyIsWhereTheConnectionGoes) {
    LoopbackPeer peer(LoopbackPeer::echo);
    // The host lies in a block reserved for documentation, where no server answers. An echo can
    // therefore come only by way of the proxy address.
    TcpStack stack("host=192.0.2.1;port=9;proxy_host=127.0.0.1;proxy_port=" + std::to_string(peer.port()));
    ASSERT_TRUE(stack.top()->OpenConnection());
    EXPECT_EQ(stack.top()->Write("x", 1), 1);
    char c = 0;
    EXPECT_EQ(stack.top()->Read(&c, 1), 1);
    EXPECT_EQ(c, 'x');
}

TEST(TcpipStream, ReopeningUsesTheCachedAddressAndSetOptionTakesOnlyTheTimeOut) {
    LoopbackPeer peer(LoopbackPeer::echo);
    TcpStack stack("host=localhost;port=" + std::to_string(peer.port()));
    ASSERT_TRUE(stack.top()->OpenConnection()) << stack.error_.code();
    EXPECT_GT(stack.tcp()->socket_library().cache().length, 0);
    EXPECT_TRUE(stack.top()->CloseConnection());
    ASSERT_TRUE(stack.top()->OpenConnection());
    char c = 0;
    EXPECT_EQ(stack.top()->Write("y", 1), 1);
    EXPECT_EQ(stack.top()->Read(&c, 1), 1);  // the peer serves one connection after the other
    // Two accepted connections show that the second open really connected again instead of using
    // the old socket.
    EXPECT_EQ(peer.accepted(), 2);
    // The time-out travels in the pointer argument itself, as the number 7 cast to a pointer, not
    // as an address of a number. That is why the size is 0.
    EXPECT_TRUE(
        stack.top()->SetOption(CSS_STREAM_TCPIP, CSS_OPT_TIMEOUT, reinterpret_cast<void*>(uintptr_t{7}), 0));
    EXPECT_EQ(stack.tcp()->timeout(), 7u);
    // An option meant for another layer is answered with false, as there is no layer below to pass
    // it to.
    EXPECT_FALSE(stack.top()->SetOption(CSS_STREAM_TCPIP, CSS_OPT_SET_COOKIE, nullptr, 0));
    EXPECT_EQ(stack.top()->GetProperty(CSS_STREAM_TCPIP, CSS_PROP_HAS_LIVENESS, nullptr), 0);
    EXPECT_FALSE(stack.top()->DoLiveness());
}

// ---- Faults below the layer, through the socket seam ------------------------------------------------

struct Seam {
    // These members are static because the table holds plain function pointers, which carry no
    // object to keep state in.
    static std::vector<uint16_t> bound_ports;
    static int bind_errno;
    // Used up from the front, one entry for each send. A result of 0 or more is reported without
    // sending a byte; once the list is empty, sends go to the system.
    static std::vector<ssize_t> send_results;  // -errno for a failure
    // The most that one real send may pass on, which forces short sends.
    static size_t send_max;
    // Refuses each bind with the chosen error and notes the port in host byte order. It reads the
    // address as IPv4.
    static int bind(int, const sockaddr* a, socklen_t) {
        bound_ports.push_back(ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port));
        errno = bind_errno;
        return -1;
    }
    static ssize_t send(int fd, const void* d, size_t n, int flags) {
        if (!send_results.empty()) {
            ssize_t r = send_results.front();
            send_results.erase(send_results.begin());
            if (r < 0) {
                errno = static_cast<int>(-r);
                return -1;
            }
            return r;
        }
        return ::send(fd, d, std::min(n, send_max), flags);
    }
};
std::vector<uint16_t> Seam::bound_ports;
int Seam::bind_errno = EADDRINUSE;
std::vector<ssize_t> Seam::send_results;
// The largest size_t, which means no cut: the smaller of n and this value is n.
size_t Seam::send_max = static_cast<size_t>(-1);

class SeamGuard {
  public:
    // Declare the table before the guard and the stack after it. The stack is then closed while
    // the replacements are still installed, and the table is still alive when the guard takes it
    // out.
    explicit SeamGuard(const CSockCalls* calls) { CSockLib_set_calls(calls); }
    ~SeamGuard() { CSockLib_set_calls(nullptr); }
};

TEST(TcpipStream, ABusyClientPortRangeTriesEveryPortOnce) {
    testkit::Watchdog dog("busy client ports");
    LoopbackPeer peer(LoopbackPeer::echo);
    const struct {
        const char* range;
        int err;
        uint16_t low, high;
    } cases[] = {
        {"client_port=4000", EADDRINUSE, 4000, 4100},
        {"client_port=4000", EADDRNOTAVAIL, 4000, 4100},
        {"client_port=5000-4000", EADDRINUSE, 5000, 5000},  // a high end below the low: the low only
    };
    for (const auto& c : cases) {
        CSockCalls calls{};
        calls.bind_fn = Seam::bind;
        SeamGuard guard(&calls);
        Seam::bound_ports.clear();
        Seam::bind_errno = c.err;
        TcpStack stack(peer.options(c.range));
        EXPECT_FALSE(stack.top()->OpenConnection());
        EXPECT_EQ(stack.error_.code(), CSS_ERR_NO_CLIENT_PORT) << c.range;
        std::set<uint16_t> tried(Seam::bound_ports.begin(), Seam::bound_ports.end());
        // Ports 4000 to 4100 make 101. As many binds as ports, with as many different numbers and
        // the right two ends, show that each port was tried once, whatever port came first.
        const size_t span = c.high - c.low + 1u;
        EXPECT_EQ(Seam::bound_ports.size(), span) << c.range;
        EXPECT_EQ(tried.size(), span) << c.range;
        EXPECT_EQ(*tried.begin(), c.low) << c.range;
        EXPECT_EQ(*tried.rbegin(), c.high) << c.range;
    }
}

// The first client port of a range is drawn from the random byte stream: from the random device
// (its first four bytes, low byte first, modulo the range's size) and, without one, from the
// stream's generator; no crypto provider is needed.
TEST(TcpipStream, AClientPortRangeStartsAtARandomPort) {
    testkit::Watchdog dog("random client ports");
    LoopbackPeer peer(LoopbackPeer::echo);
    testkit::TempDir dir;
    CSockCalls calls{};
    calls.bind_fn = Seam::bind;
    SeamGuard guard(&calls);
    Seam::bind_errno = EADDRINUSE;
    // Each draw needs a new stack, whose failed open leaves the port order in bound_ports. With no
    // bind at all it returns 0, which matches no expected port and avoids front() on an empty
    // vector.
    auto first_port = [&] {
        Seam::bound_ports.clear();
        TcpStack stack(peer.options("client_port=4000-4100"));
        EXPECT_FALSE(stack.top()->OpenConnection());
        return Seam::bound_ports.empty() ? uint16_t{0} : Seam::bound_ports.front();
    };
    // The bytes 4, 3, 2, 1 form 0x01020304, which leaves 44 when divided by 101, so the first port
    // is 4044. Four bytes of 0xff leave 67 and give 4067.
    const struct {
        std::vector<uint8_t> device;
        uint16_t first;
    } cases[] = {
        {{4, 3, 2, 1}, 4000 + 0x01020304 % 101},
        {{0xff, 0xff, 0xff, 0xff}, 4000 + 0xffffffffu % 101},
        {{}, 4000},  // a device that gives nothing: the lowest port first
    };
    const std::string device = dir.file("device");
    for (const auto& c : cases) {
        testkit::write_file(device, c.device);
        crypto_rand_set_device(device.c_str());
        EXPECT_EQ(first_port(), c.first);
    }
    const std::string absent = dir.file("no-device");
    crypto_rand_set_device(absent.c_str());
    std::set<uint16_t> firsts;
    // Eight equal draws from 101 evenly spread ports would come up about once in 10^14 runs, so
    // the last check does not fail by bad luck.
    for (int i = 0; i < 8; ++i) firsts.insert(first_port());
    crypto_rand_set_device(nullptr);
    EXPECT_GE(*firsts.begin(), 4000);
    EXPECT_LE(*firsts.rbegin(), 4100);
    EXPECT_GT(firsts.size(), 1u);  // eight draws from 101 ports all alike: the generator is not asked
}

TEST(TcpipStream, ShortZeroAndFailingSends) {
    testkit::Watchdog dog("faulty sends");
    LoopbackPeer peer(LoopbackPeer::echo);
    CSockCalls calls{};
    calls.send_fn = Seam::send;
    SeamGuard guard(&calls);
    {
        Seam::send_results.clear();
        // One byte per send: Write has to go round six times to pass on "abcdef".
        Seam::send_max = 1;
        TcpStack stack(peer.options("timeout=5"));
        ASSERT_TRUE(stack.top()->OpenConnection());
        EXPECT_EQ(stack.top()->Write("abcdef", 6), 6);
        char back[6];
        EXPECT_EQ(stack.top()->Read(back, 6), 6);
        EXPECT_EQ(std::string(back, 6), "abcdef");
        // The limit is shared state; left at 1 it would cut the four-byte send expected in the
        // last case below.
        Seam::send_max = static_cast<size_t>(-1);
    }
    // A send that reports 0 counts as a write error without a system code. An interrupted or
    // not-ready send is tried again: the two scripted failures use up the list, and the third
    // attempt sends all 4 bytes for real.
    const struct {
        const char* what;
        std::vector<ssize_t> results;
        int64_t immediate;
        int system;
    } cases[] = {
        {"zero", {0}, 0, 0},
        {"broken pipe", {-EPIPE}, -1, EPIPE},
        {"interrupted, then through", {-EINTR, -EAGAIN}, 4, 0},
    };
    for (const auto& c : cases) {
        TcpStack stack(peer.options("timeout=5"));
        ASSERT_TRUE(stack.top()->OpenConnection());
        Seam::send_results = c.results;
        EXPECT_EQ(stack.top()->WriteImmediate("data", 4), c.immediate) << c.what;
        if (c.immediate != 4) {
            EXPECT_EQ(stack.error_.code(), CSS_ERR_WRITE) << c.what;
            EXPECT_EQ(stack.error_.system(), c.system) << c.what;
            EXPECT_STREQ(stack.error_.parm(0), "4") << c.what;
            // The script is used up by now, so a real send would go through; the -1 comes from the
            // error still pending.
            EXPECT_EQ(stack.top()->WriteImmediate("x", 1), -1) << c.what;  // error pending
        }
        Seam::send_results.clear();
    }
}

// A handshake that never completes: the connect ends by the time-out or by a cancel.
TEST(TcpipStream, AHangingConnectEnds) {
    testkit::Watchdog dog("hanging connect");
    CSockCalls calls{};
    calls.connect_fn = [](int, const sockaddr*, socklen_t) {
        errno = EINPROGRESS;
        return -1;
    };
    // Reports nothing ready, whatever is asked. It sleeps at most 50 ms of the wait, which keeps a
    // cancel quick, and a negative wait returns at once.
    calls.poll_fn = [](pollfd*, nfds_t, int ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 50)));
        return 0;
    };
    SeamGuard guard(&calls);
    {
        TcpStack stack("host=127.0.0.1;port=9;timeout=1");
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(stack.top()->OpenConnection());
        EXPECT_EQ(stack.error_.code(), CSS_ERR_CONNECT_TIMEOUT);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    {
        // Without a time limit the continue routine alone can end this connect; it says no from
        // the first time it is asked.
        TcpStack stack("host=127.0.0.1;port=9;timeout=0");
        stack.callbacks_.continue_fn = [](void*) { return false; };
        EXPECT_FALSE(stack.top()->OpenConnection());
        EXPECT_EQ(stack.error_.code(), CSS_ERR_CANCELLED);
    }
}

TEST(TcpipStream, UnresolvableHost) {
    // The .invalid domain is reserved and must not resolve. Both stacks are created without
    // trouble, because names are looked up when the connection opens; the error carries the name
    // that failed, be it the server's or the client's own address.
    TcpStack stack("host=name.invalid;port=1;timeout=5");
    EXPECT_FALSE(stack.top()->OpenConnection());
    EXPECT_EQ(stack.error_.code(), CSS_ERR_RESOLVE);
    EXPECT_STREQ(stack.error_.parm(0), "name.invalid");
    TcpStack client("client_ip_addr=bad.invalid;port=1");
    EXPECT_FALSE(client.top()->OpenConnection());
    EXPECT_EQ(client.error_.code(), CSS_ERR_RESOLVE);
    EXPECT_STREQ(client.error_.parm(0), "bad.invalid");
}

}  // namespace
