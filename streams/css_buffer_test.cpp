/*
 * Exercises the write and read buffers alone against scripted callbacks, then the buffer layer
 * stacked on an in-memory lower stream. The buffer tests pass a Sink or a Source as the callback
 * context and compare what it recorded with what the buffer reported. The stack tests give options
 * as text, run Init on the top stream, and check the bytes that arrive below and the code left in
 * the CSSError both streams share. Destroying the top stream destroys the lower one with it, so
 * the tests destroy just the top.
 */
#include "streams/css_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streams/stream_test_util.h"
#include "utils/config/option_list.h"

namespace {

// A hand-over target that takes at most `take` bytes a call, or answers from a script.
struct Sink {
    std::vector<std::string> calls;
    std::string taken;
    // The largest size_t means no limit: min(length, take) is then the whole length.
    size_t take = static_cast<size_t>(-1);
    // Results are used up one a call, in order; once the script is empty the sink goes back to the
    // take limit.
    std::vector<int64_t> script;

    static int64_t cb(void* context, const void* data, size_t length) {
        auto* s = static_cast<Sink*>(context);
        s->calls.emplace_back(static_cast<const char*>(data), length);
        if (!s->script.empty()) {
            int64_t r = s->script.front();
            s->script.erase(s->script.begin());
            // The scripted result is returned as it stands, but the copy is capped at length, so a
            // claim of 99 for 4 bytes does not read past the data offered.
            if (r > 0)
                s->taken.append(static_cast<const char*>(data), std::min(length, static_cast<size_t>(r)));
            return r;
        }
        size_t n = std::min(length, s->take);
        s->taken.append(static_cast<const char*>(data), n);
        return static_cast<int64_t>(n);
    }
};

TEST(CSSWriteBuffer, HandsOverWhenFullAndOnFlush) {
    CSSCallbacks cb;
    Sink sink;
    CSSWriteBuffer b;
    ASSERT_TRUE(b.Init(4, &sink, Sink::cb, &cb));
    // Ten bytes through a 4-byte buffer make two full hand-overs during the write and leave "89"
    // for the flush, which is the third and last call.
    EXPECT_TRUE(b.Write("0123456789", 10));
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"0123", "4567"}));
    EXPECT_EQ(b.held(), 2u);
    EXPECT_TRUE(b.Flush());
    EXPECT_EQ(sink.taken, "0123456789");
    EXPECT_TRUE(b.Flush());  // nothing held: no call
    EXPECT_EQ(sink.calls.size(), 3u);
}

TEST(CSSWriteBuffer, PartialTakesKeepTheRestInFront) {
    CSSCallbacks cb;
    Sink sink;
    // The first hand-over takes 3 bytes of "abcd", so "d" moves to the front. "ef" fits behind it
    // without another call, and the flush offers "def".
    sink.script = {3};
    CSSWriteBuffer b;
    ASSERT_TRUE(b.Init(4, &sink, Sink::cb, &cb));
    EXPECT_TRUE(b.Write("abcd", 4));
    EXPECT_EQ(b.held(), 1u);
    EXPECT_TRUE(b.Write("ef", 2));
    EXPECT_TRUE(b.Flush());
    EXPECT_EQ(sink.calls.back(), "def");
    EXPECT_EQ(sink.taken, "abcdef");
}

TEST(CSSWriteBuffer, FailuresAndIdleCallbacksEnd) {
    CSSCallbacks cb;
    const struct {
        const char* what;
        std::vector<int64_t> script;
        size_t take;
    } cases[] = {
        {"callback fails", {-1}, 100},
        {"callback takes nothing", {}, 0},
        {"callback claims more than offered", {99}, 100},
    };
    for (const auto& c : cases) {
        Sink sink;
        sink.script = c.script;
        sink.take = c.take;
        CSSWriteBuffer b;
        ASSERT_TRUE(b.Init(4, &sink, Sink::cb, &cb));
        EXPECT_FALSE(b.Write("0123456789", 10)) << c.what;
        EXPECT_TRUE(b.failed()) << c.what;
        // An upper bound serves all three cases, since the callback that takes nothing is offered
        // the data several times before the buffer gives up.
        EXPECT_LE(sink.calls.size(), static_cast<size_t>(CSSWriteBuffer::kMaxIdleHandOvers)) << c.what;
        EXPECT_FALSE(b.Write("x", 1)) << c.what;  // stays failed
        EXPECT_FALSE(b.Flush()) << c.what;
        // The sink is made willing again along with the Reset, so the writes below show whether
        // the buffer itself has left its failed state.
        b.Reset();
        sink.script.clear();
        sink.take = 100;
        EXPECT_TRUE(b.Write("ok", 2)) << c.what;
        EXPECT_TRUE(b.Flush()) << c.what;
    }
    // A flush whose callback takes nothing ends too.
    Sink idle;
    idle.take = 0;
    CSSWriteBuffer b;
    ASSERT_TRUE(b.Init(8, &idle, Sink::cb, &cb));
    // Three bytes do not fill the 8-byte buffer, so no call happens here and the count below
    // belongs to the flush alone.
    EXPECT_TRUE(b.Write("abc", 3));
    EXPECT_FALSE(b.Flush());
    EXPECT_EQ(idle.calls.size(), static_cast<size_t>(CSSWriteBuffer::kMaxIdleHandOvers));
}

TEST(CSSReadBuffer, ServesFromWhatItHolds) {
    CSSCallbacks cb;
    struct Source {
        std::vector<std::string> chunks;
        std::vector<int64_t> results;
        size_t asked = 0;
        static int64_t cb(void* context, void* buffer, size_t size) {
            auto* s = static_cast<Source*>(context);
            s->asked = size;
            // Scripted results come before chunks and leave the buffer untouched, so they suit 0
            // and -1 and not positive counts.
            if (!s->results.empty()) {
                int64_t r = s->results.front();
                s->results.erase(s->results.begin());
                return r;
            }
            if (s->chunks.empty()) return 0;
            std::string c = s->chunks.front();
            s->chunks.erase(s->chunks.begin());
            c.copy(static_cast<char*>(buffer), std::min(size, c.size()));
            return static_cast<int64_t>(std::min(size, c.size()));
        }
    };
    Source source{{"abcd"}, {}};
    CSSReadBuffer b;
    ASSERT_TRUE(b.Init(8, &source, Source::cb, &cb));
    char out[10];
    // Read goes on after the first four bytes, gets 0 from the empty source and returns the short
    // count instead of an error.
    EXPECT_EQ(b.Read(out, 10), 4);
    EXPECT_EQ(source.asked, 8u);  // a refill asks for the full size
    EXPECT_EQ(std::string(out, 4), "abcd");

    Source failing{{"ab"}, {}};
    CSSReadBuffer f;
    ASSERT_TRUE(f.Init(8, &failing, Source::cb, &cb));
    failing.results = {};
    // The refill brings "ab". One byte is served and "b" is kept for the next call.
    EXPECT_EQ(f.ReadImmediate(out, 1), 1);
    EXPECT_EQ(f.ReadImmediate(out, 5), 1);  // what is left, no refill yet
    failing.results = {-1};
    EXPECT_EQ(f.Read(out, 5), -1);
    EXPECT_EQ(f.Read(out, 0), 0);
}

class BufferStack : public ::testing::Test {
  protected:
    void SetUp() override {
        // The stream is allocated through the same callbacks that Destroy later uses to free it.
        bottom_ = css_new<MemoryStream>(&cb_, &e_, &cb_, static_cast<UTLog*>(nullptr));
        top_ = static_cast<BufferClientSyncStream*>(CreateBufferStream(bottom_, &e_, &cb_, nullptr));
        options_ = CreateOptionList();
    }
    void TearDown() override {
        top_->Destroy();
        options_->Destroy();
    }
    // Parse returns 0 on success; with text that does not parse, the stack is never initialised.
    bool init(const char* text) { return options_->Parse(text, true) == 0 && top_->Init(options_); }

    // cb_ must stay declared before e_: the error object is built with its address and frees its
    // parameters through it when destroyed.
    CSSCallbacks cb_;
    CSSError e_{&cb_};
    MemoryStream* bottom_ = nullptr;
    BufferClientSyncStream* top_ = nullptr;
    OptionList* options_ = nullptr;
};

TEST_F(BufferStack, SmallWritesReachTheLowerStreamInPieces) {
    ASSERT_TRUE(init("_write_buffer_size=8;_read_buffer_size=16"));
    // Fifteen bytes pass an 8-byte buffer: one piece of 8 goes down and 7 bytes wait for the
    // flush.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(top_->Write("abc", 3), 3);
    EXPECT_EQ(bottom_->written, "abcabcab");
    EXPECT_TRUE(top_->Flush(true));
    EXPECT_EQ(bottom_->written, "abcabcabcabcabc");
    EXPECT_EQ(bottom_->flushes, 1);

    // The one refill can fetch all ten bytes, as the read buffer holds 16; the two reads use eight
    // of them.
    bottom_->input = "0123456789";
    char out[4];
    EXPECT_EQ(top_->Read(out, 4), 4);
    EXPECT_EQ(top_->Read(out, 4), 4);
    EXPECT_EQ(bottom_->read_calls, 1);  // one refill served both
}

TEST_F(BufferStack, FiniWithoutFlushSendsNothing) {
    ASSERT_TRUE(init("_write_buffer_size=64"));
    EXPECT_EQ(top_->Write("pending", 7), 7);
    EXPECT_TRUE(top_->Fini());
    EXPECT_EQ(bottom_->written, "");
    EXPECT_EQ(bottom_->finis, 1);
}

TEST_F(BufferStack, AFailingLowerWriteIsNotAQuietFlush) {
    ASSERT_TRUE(init("_write_buffer_size=64"));
    EXPECT_EQ(top_->Write("data", 4), 4);
    // Sixty-four zeros outlast the 16 offers a flush makes, so the script cannot run out before
    // the flush gives up.
    bottom_->write_results.assign(64, 0);  // the layer below takes nothing and says nothing
    EXPECT_FALSE(top_->Flush(true));
    EXPECT_EQ(e_.code(), CSS_ERR_WRITE);
    EXPECT_EQ(top_->WriteImmediate("x", 1), 0);  // an error is pending
}

TEST_F(BufferStack, UnbufferedDirectionsPassThrough) {
    ASSERT_TRUE(init(""));
    // With neither size option given, both directions go straight down, and the short counts of
    // the lower stream (2 of 4, 2 of 3) come back unchanged.
    bottom_->step = 2;
    EXPECT_EQ(top_->WriteImmediate("abcd", 4), 2);
    bottom_->input = "xyz";
    char out[3];
    EXPECT_EQ(top_->ReadImmediate(out, 3), 2);
}

TEST_F(BufferStack, BadOptionsFailInit) {
    EXPECT_FALSE(init("_write_buffer_size=big"));
    EXPECT_EQ(e_.code(), CSS_ERR_NOT_A_NUMBER);
    // The bad option is found before the lower stream's Init is called.
    EXPECT_EQ(bottom_->inits, 0);
}

// A lower stream that writes into the buffer layer above it while its own write runs, as a
// keep-alive on another path could.
class ReenteringStream : public MemoryStream {
  public:
    using MemoryStream::MemoryStream;
    int64_t WriteImmediate(const void* data, size_t length) override {
        if (above) {
            reentry_result = above->WriteImmediate("k", 1);
            read_reentry_result = above->ReadImmediate(nullptr, 0);
        }
        return MemoryStream::WriteImmediate(data, length);
    }
    // While this is null the override acts as a plain MemoryStream; the test sets it once the
    // stack is initialised.
    ClientSyncStream* above = nullptr;
    int64_t reentry_result = 0, read_reentry_result = 0;
};

TEST(BufferStream, ReentryFromBelowFails) {
    CSSCallbacks cb;
    CSSError e(&cb);
    auto* bottom = css_new<ReenteringStream>(&cb, &e, &cb, static_cast<UTLog*>(nullptr));
    ClientSyncStream* top = CreateBufferStream(bottom, &e, &cb, nullptr);
    OptionList* options = CreateOptionList();
    ASSERT_EQ(options->Parse("_write_buffer_size=4", true), 0);
    ASSERT_TRUE(top->Init(options));
    bottom->above = top;
    // Four bytes fill the buffer, so this write itself runs the lower write, and the re-entry
    // happens inside it.
    top->Write("abcd", 4);
    EXPECT_EQ(bottom->reentry_result, -1);
    EXPECT_EQ(e.code(), CSS_ERR_INTERNAL);
    EXPECT_STREQ(e.parm(0), "1003");
    top->Destroy();
    options->Destroy();
}

}  // namespace
