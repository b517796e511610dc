/*
 * Drives the zlib compression stream over an in-memory lower stream and checks both directions
 * with the test kit's own zlib peer. A ZlibStack test first calls init with option text, then
 * writes and inspects the bytes collected in bottom_->written, or fills bottom_->input and reads
 * through top_. Table-driven tests rebuild the stack for each case. The last test instead sends
 * its payloads through a factory-built TCP stack to a loopback server.
 */
#include "streams/zlib/css_zlib.h"

#include <gtest/gtest.h>

#include <string>

#include "streams/factory/css_factory.h"
#include "streams/stream_test_util.h"
#include "testkit/watchdog.h"
#include "testkit/zlib_peer.h"
#include "utils/config/option_list.h"

namespace {

class ZlibStack : public ::testing::Test {
  protected:
    void SetUp() override {
        // The error object outlives the streams that a table-driven test rebuilds, so without this
        // an error from one case would still be set in the next.
        e_.Clear();
        bottom_ = css_new<MemoryStream>(&cb_, &e_, &cb_, static_cast<UTLog*>(nullptr));
        top_ = static_cast<ZlibClientSyncStream*>(CreateZlibCompressionStream(bottom_, &e_, &cb_, &log_));
        options_ = CreateOptionList();
    }
    // Google Test pairs one SetUp with one TearDown around the body. Loops that call TearDown and
    // then SetUp keep that pairing, so the last stack they build is released by the final
    // TearDown.
    void TearDown() override {
        top_->Fini();
        top_->Destroy();
        options_->Destroy();
    }
    bool init(const char* text) { return options_->Parse(text, true) == 0 && top_->Init(options_); }
    // Stops at the first read that gives 0 or less, so a failed download shows up as a short
    // string. The last read may overshoot max by up to 99 bytes, so surplus data can spoil the
    // caller's comparison too.
    std::string read_all(size_t max) {
        std::string out;
        char buffer[100];
        while (out.size() < max) {
            int64_t n = top_->ReadImmediate(buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

    CSSCallbacks cb_;
    CSSError e_{&cb_};
    CaptureLog log_;
    MemoryStream* bottom_ = nullptr;
    ZlibClientSyncStream* top_ = nullptr;
    OptionList* options_ = nullptr;
};

// Repeats a 9-character text, with each letter shifted by 0, 1 or 2 in turn for every 997 bytes.
// At i = 997 the index is 997 % 9 = 7, the letter 'w', and the shift is 1, giving 'x'. The result
// compresses well without being one endless repeat.
std::string payload(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>("sync row "[i % 9] + (i / 997) % 3);
    return s;
}

TEST_F(ZlibStack, RoundTripsEachWindowChoice) {
    struct Case {
        const char* options;
        uint32_t up, down;
    } cases[] = {
        {"", 15, 15},
        {"zlib_upload_window_size=0;zlib_download_window_size=0", 0, 0},
        {"zlib_upload_window_size=9;zlib_download_window_size=0", 9, 0},
        {"zlib_upload_window_size=0;zlib_download_window_size=12", 0, 12},
    };
    const std::string up = payload(20000), down = payload(30000);
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        ASSERT_TRUE(init(c.options)) << c.options;
        // Written in odd pieces: the compressed output crosses the 4096-byte buffer many times.
        for (size_t at = 0; at < up.size(); at += 777)
            ASSERT_EQ(top_->WriteImmediate(up.data() + at, std::min<size_t>(777, up.size() - at)),
                      static_cast<int64_t>(std::min<size_t>(777, up.size() - at)));
        // The compressor may hold output back, so the stream is flushed before the peer decodes
        // what reached the lower stream.
        ASSERT_TRUE(top_->Flush(false));
        testkit::ZlibUpload got = testkit::zlib_peer_read(bottom_->written);
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(got.handle, 100);
        EXPECT_EQ(got.command, 26);
        EXPECT_EQ(got.upload_bits, c.up);
        EXPECT_EQ(got.download_bits, c.down);
        EXPECT_EQ(got.upload_mode, c.up ? 2 : 1);
        EXPECT_EQ(got.download_mode, c.down ? 2 : 1);
        EXPECT_EQ(got.payload, up) << c.options;
        if (c.up) {
            EXPECT_LT(bottom_->written.size(), up.size() / 2);
        }

        bottom_->input = testkit::zlib_peer_accept(c.down, down);
        bottom_->step = 333;  // the download arrives in small pieces
        EXPECT_EQ(read_all(down.size()), down) << c.options;
    }
}

// The cases pin the edges of the accepted values: 0 and 9 to 15 pass, while 1, 8 and 16 are
// refused.
TEST_F(ZlibStack, WindowOptionsOutOfRangeAreRefused) {
    struct Case {
        const char* options;
        bool ok;
    } cases[] = {
        {"zlib_upload_window_size=8", false},   {"zlib_upload_window_size=16", false},
        {"zlib_download_window_size=1", false}, {"zlib_upload_window_size=9", true},
        {"zlib_download_window_size=15", true}, {"zlib_upload_window_size=0", true},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        EXPECT_EQ(init(c.options), c.ok) << c.options;
        if (!c.ok) {
            EXPECT_EQ(e_.code(), CSS_ERR_OPTION_RANGE);
            // The text before '=' is the option's name, which the error must carry as its first
            // parameter.
            std::string name(c.options, strchr(c.options, '=') - c.options);
            EXPECT_STREQ(e_.parm(0), name.c_str());
        }
    }
}

// The answer is examined by the first read, so init succeeds in every case. "NEXT" behind the
// refusal checks that exactly the refusal is consumed: 4 bytes stay unread. The three-byte answer
// needs its explicit length, because its second byte is zero and would end a C string.
TEST_F(ZlibStack, BadAnswersFailTheFirstRead) {
    struct Case {
        const char* what;
        std::string input;
        uint16_t code;
        const char* parm;
        size_t left;  // bytes the stream must not consume
    } cases[] = {
        {"wrong handle", testkit::zlib_peer_accept(0, "", 101), CSS_ERR_BAD_ANSWER, nullptr, 0},
        {"unknown answer", testkit::zlib_peer_accept(0, "", 100, 7), CSS_ERR_BAD_ANSWER, nullptr, 0},
        {"refusal", testkit::zlib_peer_refuse(4321, "abc") + "NEXT", CSS_ERR_SERVER_REFUSED, "4321", 4},
        {"refusal cut short", testkit::zlib_peer_refuse(4321, "").substr(0, 9), CSS_ERR_SERVER_REFUSED, "0",
         0},
        {"answer cut short", std::string("\x05\x00\x64", 3), CSS_ERR_READ, nullptr, 0},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        ASSERT_TRUE(init(""));
        bottom_->input = c.input;
        char buffer[16];
        EXPECT_EQ(top_->ReadImmediate(buffer, sizeof buffer), -1) << c.what;
        EXPECT_EQ(e_.code(), c.code) << c.what;
        if (c.parm) {
            EXPECT_STREQ(e_.parm(0), c.parm) << c.what;
        }
        EXPECT_EQ(bottom_->input.size() - bottom_->read_at, c.left) << c.what;
    }
}

TEST_F(ZlibStack, CorruptOrTrailingDownloadFailsWithoutHanging) {
    struct Case {
        const char* what;
        std::string body;
    } cases[] = {
        {"not zlib at all", std::string(64, '\xee')},
        // A finished zlib stream followed by more bytes: nothing can come out of them.
        {"bytes after the end", testkit::zlib_deflate("done") + "more"},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        ASSERT_TRUE(init(""));
        // The peer adds an empty payload here, and the case's body follows as raw bytes. The
        // default options ask for a compressed download, so the stream tries to inflate that body.
        bottom_->input = testkit::zlib_peer_accept(0, "") + c.body;
        std::string got;
        char buffer[64];
        int64_t n = 0;
        // A good prefix may be delivered before the error, so reading goes on until a result is
        // not positive. The limit of ten keeps a stream that goes on returning data from looping
        // forever.
        for (int i = 0; i < 10 && (n = top_->ReadImmediate(buffer, sizeof buffer)) > 0; ++i)
            got.append(buffer, n);
        EXPECT_EQ(n, -1) << c.what;
        EXPECT_EQ(e_.code(), CSS_ERR_INTERNAL) << c.what;
        EXPECT_STREQ(e_.parm(0), "2003") << c.what;
    }
}

TEST_F(ZlibStack, FlushTwiceSendsNothingMore) {
    ASSERT_TRUE(init("_log_zlib=6"));
    ASSERT_EQ(top_->WriteImmediate("hello", 5), 5);
    ASSERT_TRUE(top_->Flush(false));
    size_t after_first = bottom_->written.size();
    ASSERT_TRUE(top_->Flush(false));
    EXPECT_EQ(bottom_->written.size(), after_first);
    EXPECT_TRUE(log_.contains("Flush: already flushed"));
    EXPECT_EQ(testkit::zlib_peer_read(bottom_->written).payload, "hello");
}

TEST_F(ZlibStack, EachConnectionAnnouncesCompressionAgain) {
    ASSERT_TRUE(init("zlib_upload_window_size=0;zlib_download_window_size=0"));
    ASSERT_EQ(top_->WriteImmediate("ab", 2), 2);
    ASSERT_EQ(top_->WriteImmediate("cd", 2), 2);
    // Window size 0 both ways leaves the payload uncompressed, so sizes are exact: a 19-byte
    // command plus 4 bytes make 23. The second connection therefore starts at offset 23, and the
    // total becomes 38 + 6 = 44.
    EXPECT_EQ(bottom_->written.size(), 19u + 4u);  // one command per connection
    ASSERT_TRUE(top_->CloseConnection());
    ASSERT_TRUE(top_->OpenConnection());
    ASSERT_EQ(top_->WriteImmediate("ef", 2), 2);
    EXPECT_EQ(bottom_->written.size(), 2 * 19u + 6u);
    EXPECT_EQ(testkit::zlib_peer_read(bottom_->written.substr(23)).payload, "ef");
}

TEST_F(ZlibStack, LowerWriteFailureFailsTheWrite) {
    ASSERT_TRUE(init(""));
    bottom_->write_results = {-1};
    // No flush follows: the failure below must already surface in the write itself.
    EXPECT_EQ(top_->WriteImmediate("x", 1), -1);
    EXPECT_TRUE(e_.pending());
}

TEST_F(ZlibStack, ResumeDataNamesTheDownloadCompression) {
    ASSERT_TRUE(init("zlib_download_window_size=11"));
    StringOutStream out;
    top_->GetProperty(CSS_STREAM_ZLIB, CSS_PROP_RESUME_DATA, &out);
    EXPECT_NE(out.text.find("vz-download-compression\x1fzlib"), std::string::npos);
    // The literal is split because a hex escape takes in every hex digit that follows; "\x1f11"
    // would be read as one character.
    EXPECT_NE(out.text.find("vz-download-compression-size\x1f"
                            "11"),
              std::string::npos);
}

// The factory's "tcpip" stack with compression against a loopback server that decodes with zlib
// on its own.
TEST(ZlibOverTcp, PayloadRoundTripsThroughTheFactoryStack) {
    testkit::Watchdog dog("zlib over tcp");
    const std::string up = payload(100000), down = payload(120000);
    testkit::ZlibLoopbackPeer peer(up.size(), down);
    CSSCallbacks cb;
    CSSError e(&cb);
    CSSFactory factory;
    CSSRegisterLinkedStreams(&factory);
    OptionList* options = CreateOptionList();
    std::string text = "host=127.0.0.1;port=" + std::to_string(peer.port()) + ";compression=zlib;timeout=10";
    ASSERT_EQ(options->Parse(text.c_str(), true), 0);
    ClientUserStreamInstance* h = factory.CreateStream("tcpip", &e, options, &cb, nullptr);
    ASSERT_NE(h, nullptr);
    ClientSyncStream* s = h->top;
    ASSERT_TRUE(s->OpenConnection());
    EXPECT_EQ(s->Write(up.data(), up.size()), static_cast<int64_t>(up.size()));
    // Write may leave compressed bytes inside the stack; they are pushed out before the test turns
    // to reading.
    EXPECT_TRUE(s->Flush(true));
    std::string got(down.size(), '\0');
    EXPECT_EQ(s->Read(&got[0], got.size()), static_cast<int64_t>(down.size()));
    // Comparing to a bool keeps a mismatch from printing both large payloads.
    EXPECT_TRUE(got == down);
    EXPECT_TRUE(peer.received() == up);
    s->CloseConnection();
    factory.DestroyStream(h);
    options->Destroy();
}

}  // namespace
