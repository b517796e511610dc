// The liveness stream against the test peer: keep-alives the peer counts on an idle connection and
// while the peer is slow to answer the worker (the access lock handed over from the worker's
// blocked read), the stack's own keep-alive over HTTP, and closing at any moment of the thread.
#include "dbtools/sync/wire/liveness_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "dbtools/sync/protocol/protocol_test_util.h"
#include "dbtools/sync/wire/command_writer.h"
#include "dbtools/sync/wire/response_reader.h"
#include "streams/stream_test_util.h"
#include "testkit/http_peer.h"
#include "testkit/stream_stack.h"
#include "testkit/sync_peer.h"
#include "testkit/watchdog.h"

namespace liveness_test {

namespace sp = testkit::sync;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr uint32_t kKey = 0x13572468;

template <typename F>
bool wait_until(F done, int ms) {
    const auto end = steady_clock::now() + milliseconds(ms);
    while (!done()) {
        if (steady_clock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

bool hand_off(void* stream) {
    return static_cast<LivenessSyncStream*>(stream)->HandOff();
}

// A stack to the peer under a liveness stream whose blocking callback hands the lock over, as the
// driver's does.
class LiveClient {
  public:
    LiveClient(uint16_t port, const char* protocol, uint16_t timeout_seconds, int tick_ms,
               const std::string& extra = "")
        : stack_("host=127.0.0.1;port=" + std::to_string(port) + ";timeout=20" + extra, protocol, false) {
        timeout_ = timeout_seconds;
        if (!stack_.top()) return;
        stream_ = std::make_unique<LivenessSyncStream>(
            stack_.top(), [this] { return timeout_.load(); }, tick_ms);
        stack_.callbacks().continue_fn = hand_off;
        stack_.callbacks().continue_context = stream_.get();
        opened_ = stream_->OpenConnection();
        reader_ = std::make_unique<VZResponseReader>(stream_.get(), &run);
    }
    ~LiveClient() {
        if (opened_) stream_->CloseConnection();
    }
    bool ready() const { return opened_ && stream_->thread_started(); }
    LivenessSyncStream& stream() { return *stream_; }
    uint16_t send(uint32_t id) {
        VZProtocolCommand cmd(stream_.get(), &run, -1, false);
        cmd.SetCmd(id);
        if (id == VZCMD_HELLO3 &&
            !(cmd.WriteUint64(0x35) && cmd.WriteUint8(2) && cmd.WriteUint8(17) && cmd.WriteUint8(1) &&
              cmd.WriteUint8(0) && cmd.WriteUint16(2061) && cmd.WriteVSmallStr("UTF-8") &&
              cmd.WriteUint32(0x11) && cmd.WriteFlags8(1)))
            return 0;
        if (!cmd.Send() || !stream_->Flush(false)) return 0;
        return cmd.GetCmdHdl();
    }
    // The next answer's handle and id, NOOP answers skipped; false when none came.
    bool next(uint16_t* handle, uint32_t* id) {
        if (!reader_->ReadResponse(true)) return false;
        reader_->GetCmdHdl(handle);
        reader_->GetResponseId(id);
        return reader_->ReadPastResponse() != 0;
    }
    // Sends the command and reads its answer: the answer's id, 0 when none came under its handle.
    uint32_t ask(uint32_t command) {
        const uint16_t handle = send(command);
        uint16_t got = 0;
        uint32_t id = 0;
        return handle && next(&got, &id) && got == handle ? id : 0;
    }
    // Closes and tells how long it took.
    milliseconds close() {
        const auto start = steady_clock::now();
        stream_->CloseConnection();
        opened_ = false;
        return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    }

    RecordingRun run;

  private:
    std::atomic<uint16_t> timeout_{120};
    testkit::StreamStack stack_;
    std::unique_ptr<LivenessSyncStream> stream_;
    std::unique_ptr<VZResponseReader> reader_;
    bool opened_ = false;
};

// An idle connection gets a NOOP every half time-out; whether the worker still reads answers
// decides who reads the NOOPs' answers, and either way the next command's answer comes through.
TEST(LivenessStream, AnIdleConnectionGetsKeepAlivesThePeerCounts) {
    testkit::Watchdog dog("idle keep-alives");
    for (bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "answers read by the liveness thread" : "answers left to the worker");
        sp::SyncPeer peer(std::vector<sp::Answer>{}, kKey);
        LiveClient client(peer.port(), "tcpip", 1, 20);
        ASSERT_TRUE(client.ready());
        EXPECT_FALSE(client.stream().self_liveness());
        client.stream().SetPending(pending);
        ASSERT_TRUE(wait_until([&] { return peer.keepalives() >= 2; }, 5000)) << peer.keepalives();
        // The client counts a keep-alive once its answer is read (when it reads them), which may
        // come after the peer counted it.
        EXPECT_TRUE(wait_until([&] { return client.stream().keepalives() >= 2; }, 5000))
            << client.stream().keepalives();
        EXPECT_TRUE(client.stream().alive());

        client.stream().SetPending(false);
        EXPECT_EQ(client.ask(VZCMD_HELLO3), uint32_t(VZRESP_OK));
        EXPECT_TRUE(peer.problems().empty()) << peer.problems()[0];
        EXPECT_TRUE(client.run.errors.empty()) << client.run.errors[0];
    }
}

// While the worker waits for a slow answer, its blocked read hands the access lock to the liveness
// thread, whose NOOPs the peer answers at once; the worker's reader passes over their answers.
// Takes about two seconds: the transport asks its blocking callback once a second.
TEST(LivenessStream, KeepAlivesGoOutWhileTheWorkerWaitsForASlowAnswer) {
    testkit::Watchdog dog("hand-off to the liveness thread");
    sp::PeerSetup setup;
    setup.password_key = kKey;
    sp::Rule slow;
    slow.command = VZCMD_HELLO3;
    slow.twist = sp::Twist::Slow;
    slow.delay_ms = 2300;
    setup.rules = {slow};
    sp::SyncPeer peer(setup);
    LiveClient client(peer.port(), "tcpip", 1, 20);
    ASSERT_TRUE(client.ready());
    EXPECT_EQ(client.ask(VZCMD_HELLO3), uint32_t(VZRESP_SERV_INFO2));
    EXPECT_GE(peer.keepalives(), 1);
    EXPECT_TRUE(client.stream().alive());
    EXPECT_TRUE(peer.problems().empty()) << peer.problems()[0];
}

// A stack that keeps itself alive (HTTP) gets its own keep-alive, never a NOOP.
TEST(LivenessStream, AStackThatKeepsItselfAliveGetsNoNoop) {
    testkit::Watchdog dog("self liveness");
    sp::SyncPeer peer(std::vector<sp::Answer>{}, kKey);
    testkit::HttpPeerConfig config;
    config.sync = &peer;
    testkit::HttpPeer http(config);
    LiveClient client(http.port(), "http", 1, 20);
    ASSERT_TRUE(client.ready());
    EXPECT_TRUE(client.stream().self_liveness());
    ASSERT_TRUE(wait_until([&] { return http.keepalives() >= 2; }, 5000)) << http.keepalives();
    EXPECT_EQ(peer.keepalives(), 0);
    EXPECT_TRUE(client.stream().alive());
}

// Close comes back promptly whatever the thread is doing, and never loses the thread's end.
TEST(LivenessStream, CloseEndsTheThreadAtAnyMoment) {
    testkit::Watchdog dog("close");
    struct Case {
        const char* what;
        int tick_ms;
        uint16_t timeout;
        bool ending, peer_gone;
    } cases[] = {
        {"asleep between its looks", LivenessSyncStream::kTickMs, 120, false, false},
        {"after GOODBYE was sent", 20, 1, true, false},
        {"already ended by a failed keep-alive", 20, 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto peer = std::make_unique<sp::SyncPeer>(std::vector<sp::Answer>{}, kKey);
        LiveClient client(peer->port(), "tcpip", c.timeout, c.tick_ms);
        ASSERT_TRUE(client.ready());
        if (c.ending) {
            client.stream().SetEnding();
            std::this_thread::sleep_for(milliseconds(600));  // past a half time-out
            EXPECT_EQ(peer->keepalives(), 0);
        }
        if (c.peer_gone) {
            client.stream().SetPending(true);  // the thread reads the NOOP's answer: none comes
            peer.reset();
            ASSERT_TRUE(wait_until([&] { return !client.stream().alive(); }, 5000));
        }
        EXPECT_LT(client.close().count(), 500);
    }
}

// The OK answering the thread's NOOP carries a body: the thread reads it whole, so the worker's next
// answer is read from its head.
TEST(LivenessStream, TheThreadReadsItsNoopAnswerWhole) {
    testkit::Watchdog dog("a NOOP answer with a body");
    CSSCallbacks callbacks;
    CSSError error(&callbacks);
    MemoryStream* memory = css_new<MemoryStream>(&callbacks, &error, &callbacks, nullptr, nullptr);
    memory->input = sp::frame_message(VZProtocolCommand::PeekNextNoopHdl(), VZRESP_OK, "xyz", 100) +
                    sp::frame_message(7, VZRESP_SERV_INFO2, "", 100);
    {
        // One keep-alive, once the answers are the thread's to read.
        std::atomic<bool> armed{false};
        LivenessSyncStream stream(
            memory, [&armed] { return uint16_t(armed.exchange(false) ? 0 : 65535); }, 20);
        ASSERT_TRUE(stream.OpenConnection());
        stream.SetPending(true);
        armed = true;
        ASSERT_TRUE(wait_until([&] { return stream.keepalives() >= 1; }, 5000));
        stream.SetPending(false);
        RecordingRun run;
        VZResponseReader reader(&stream, &run);
        ASSERT_TRUE(reader.ReadResponse(true));
        uint16_t handle = 0;
        reader.GetCmdHdl(&handle);
        EXPECT_EQ(handle, 7);
        EXPECT_TRUE(run.errors.empty()) << run.errors[0];
        stream.CloseConnection();
    }
    memory->Destroy();
}

}  // namespace liveness_test
