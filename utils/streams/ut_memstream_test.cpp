/*
 * Tests the memory, string and chaining streams by moving data through them in awkward request
 * sizes and comparing what arrives. request_sizes builds the sizes; write_in_pieces and
 * read_in_pieces cycle through them and use the single-byte calls for a size of 1. The chaining
 * tests run the output layers over buffered and unbuffered targets, first with room for
 * everything, then with a limit, where flush and failed() must report the loss.
 */
#include "utils/streams/ut_memstream.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testkit/failing_stream.h"
#include "testkit/heap_fault.h"
#include "utils/text/ut_string.h"

using namespace testkit;  // the stream doubles by their short names

namespace {

// Request sizes: 0, tiny, around the given buffer size, and random.
std::vector<uint64_t> request_sizes(uint64_t buffer, uint64_t seed, size_t count) {
    // With buffer 64 the fixed part is 0, 1, 63, 64, 65, 0, 131, and it is kept whole even for a
    // count below 7. buffer must be at least 1, or buffer - 1 wraps round to a huge size.
    std::vector<uint64_t> out = {0, 1, buffer - 1, buffer, buffer + 1, 0, 2 * buffer + 3};
    // The xorshift step below would stay at 0 for ever from a state of 0, so the lowest bit is
    // set.
    uint64_t s = seed | 1;
    while (out.size() < count) {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        out.push_back(s % (3 * buffer + 2));
    }
    return out;
}

// Writes data to out in the given request sizes (cycled); returns what put reported.
uint64_t write_in_pieces(UTOStream& out, const std::string& data, const std::vector<uint64_t>& sizes) {
    // pos follows what was offered, reported what put accepted. sizes needs a non-zero entry,
    // since requests of 0 do not move pos and the loop would not end.
    uint64_t pos = 0, reported = 0;
    for (size_t i = 0; pos < data.size(); ++i) {
        uint64_t n = std::min<uint64_t>(sizes[i % sizes.size()], data.size() - pos);
        if (n == 1) {
            reported += out.put(static_cast<unsigned char>(data[pos])) ? 1 : 0;
        } else {
            reported += out.put(data.data() + pos, n);
        }
        pos += n;
        if (out.eof) break;
    }
    return reported;
}

// Reads everything from in in the given request sizes (cycled).
std::string read_in_pieces(UTIStream& in, const std::vector<uint64_t>& sizes) {
    std::string got;
    // The cap on requests ends the loop for a stream that does not set eof, so a test fails on its
    // checks instead of hanging.
    for (size_t i = 0; !in.eof && i < 1000000; ++i) {
        uint64_t n = sizes[i % sizes.size()];
        if (n == 1) {
            unsigned char b;
            if (in.get(b)) got.push_back(static_cast<char>(b));
            continue;
        }
        std::string buf(n, '\0');
        uint64_t k = in.get(buf.data(), n);
        got.append(buf.data(), k);
    }
    return got;
}

// Sizes just below, at and just above 64, used for the request sizes, and 1024, the window of
// UTStringOStream, plus some that span several windows.
const uint64_t kDataSizes[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2500, 10000};

TEST(MemoryStreams, BlockStreamsRoundTripAndStopAtTheBlockEnd) {
    for (uint64_t size : kDataSizes) {
        std::string data = random_bytes(size, size + 1);
        std::string block(size, '\0');
        {
            UTBufOStream out(block.data(), block.size());
            EXPECT_EQ(write_in_pieces(out, data, request_sizes(64, size, 40)), size);
            EXPECT_EQ(out.count(), size);
            // Filling the block to its last byte does not stop the stream; the next byte that
            // finds no room does, through make_room.
            EXPECT_FALSE(out.eof);
            EXPECT_EQ(out.put("x", 1), 0u);  // no room beyond the block
            EXPECT_TRUE(out.eof);
            EXPECT_EQ(out.count(), size);  // still known after the stream stopped
            EXPECT_FALSE(out.flush());
        }
        EXPECT_EQ(block, data);
        UTBufIStream in(block.data(), block.size());
        EXPECT_EQ(read_in_pieces(in, request_sizes(64, size + 9, 40)), data);
        EXPECT_TRUE(in.eof);
    }
    // A put that runs past the block keeps what fits.
    char small[4];
    UTBufOStream out(small, sizeof small);
    EXPECT_EQ(out.put("abcdef", 6), 4u);
    EXPECT_TRUE(out.eof);
    EXPECT_EQ(out.count(), 4u);
    EXPECT_EQ(std::string(small, 4), "abcd");

    UTBufIStream three("xyz", 3);
    unsigned char buf[8];
    EXPECT_EQ(three.get(buf, 3), 3u);
    EXPECT_EQ(three.get(buf, 1), 0u);
    EXPECT_TRUE(three.eof);
}

TEST(MemoryStreams, StrOStreamAlwaysHoldsATerminatedText) {
    // A row gives the buffer size, the writes in order and the text expected afterwards. cut means
    // the writes exceed size - 1 bytes: size 4 holds abc whole, while a fourth byte sets eof. The
    // row of 2000 keeps 1500 + 499 = 1999 characters.
    struct Case {
        uint64_t size;
        std::vector<std::string> writes;
        bool destroy_first;  // check after destruction instead of after flush
        std::string text;
        bool cut;
    };
    const Case cases[] = {
        {4, {"abcdef"}, false, "abc", true},
        {4, {"ab"}, true, "ab", false},
        {4, {"ab"}, false, "ab", false},
        {4, {"abc"}, false, "abc", false},
        {4, {"a", "b", "c", "d"}, false, "abc", true},
        {1, {"a"}, false, "", true},
        {1, {}, true, "", false},
        {2000,
         {std::string(1500, 'q'), std::string(600, 'r')},
         false,
         std::string(1500, 'q') + std::string(499, 'r'),
         true},
    };
    for (const auto& c : cases) {
        std::string buffer(c.size + 1, '#');  // one guard byte after the caller's buffer
        bool flushed = true;
        {
            UTStrOStream out(buffer.data(), c.size);
            for (const auto& w : c.writes) write_in_pieces(out, w, {w.size() == 1 ? 1u : w.size()});
            EXPECT_EQ(out.eof != 0, c.cut) << c.text;
            // Rows checked after destruction skip flush, so their terminator can only come from
            // the destructor.
            if (!c.destroy_first) flushed = out.flush();
            EXPECT_EQ(out.length(), c.text.size());
        }
        if (!c.destroy_first) {
            EXPECT_EQ(flushed, !c.cut);
        }
        EXPECT_STREQ(buffer.c_str(), c.text.c_str());
        EXPECT_EQ(buffer[c.size], '#') << "wrote past the buffer";
    }
    // Size 0 accepts nothing and writes nothing.
    char guard = '#';
    {
        // The stream gets the address of one character but is told it has 0 bytes, so even a
        // terminator would be one byte too many.
        UTStrOStream out(&guard, 0);
        EXPECT_TRUE(out.eof);
        EXPECT_EQ(out.put("abc", 3), 0u);
        EXPECT_FALSE(out.put('a'));
        out.set_eof();
    }
    EXPECT_EQ(guard, '#');
}

TEST(MemoryStreams, StringOStreamHandsOverInWindowsAndAtTheEnd) {
    UTString s;
    {
        UTStringOStream out(s);
        std::string data(2500, 'x');
        EXPECT_EQ(out.put(data.data(), data.size()), 2500u);
        // The other 452 bytes do not fill a third window and wait there until out is destroyed.
        EXPECT_EQ(s.length(), 2048u);  // two full windows
    }
    EXPECT_EQ(s.length(), 2500u);  // the rest at destruction

    for (uint64_t size : kDataSizes) {
        std::string data = random_bytes(size, size * 7);
        UTString text;
        {
            UTStringOStream out(text);
            EXPECT_EQ(write_in_pieces(out, data, request_sizes(1024, size, 50)), size);
            EXPECT_TRUE(out.flush());
            EXPECT_EQ(text.length(), size);
            out << 12;  // more after a flush
        }
        ASSERT_EQ(text.length(), size + 2);
        // Random data can hold zero bytes, so it is compared by length; the 12 behind it is read
        // up to the string's terminator.
        EXPECT_EQ(std::string(text.text(), size), data);
        EXPECT_EQ(std::string(text.text() + size), "12");
    }
}

TEST(MemoryStreams, StringOStreamReportsAStringThatCannotGrow) {
    std::string data = random_bytes(5000, 3);
    // Let the first few allocations succeed, then refuse every one.
    for (int64_t allowed = 0; allowed < 6; ++allowed) {
        UTString text;
        bool flushed;
        bool failed;
        uint64_t reported;
        {
            testkit::FatalCapture quiet;  // the memory layer's out-of-memory lines
            testkit::HeapFault fault(allowed);
            UTStringOStream out(text);
            reported = write_in_pieces(out, data, {700});
            flushed = out.flush();
            failed = out.failed();
            EXPECT_EQ(out.eof != 0, !flushed);
        }
        // However many allocations succeeded, the string must hold an unbroken beginning of the
        // data. A null text() is replaced because std::string cannot be built from null.
        ASSERT_EQ(std::string(text.text() ? text.text() : "", text.length()), data.substr(0, text.length()));
        if (text.length() < data.size()) {
            EXPECT_FALSE(flushed) << "allowed " << allowed << ": lost bytes without a report";
            EXPECT_TRUE(failed);
        } else {
            EXPECT_TRUE(flushed);
        }
        // put also counts bytes that only got as far as the window, so reported may exceed what
        // the string finally holds.
        EXPECT_GE(reported, text.length());
    }
    // Stopping the stream on purpose hands the window over first.
    UTString text;
    UTStringOStream out(text);
    out.put("abc", 3);
    out.set_eof();
    EXPECT_EQ(text, "abc");
    EXPECT_FALSE(out.failed());
}

TEST(ChainingStreams, InputBufferRoundTripsOverEverySource) {
    const uint64_t buffers[] = {1, 7, 64, 4096};
    for (uint64_t size : kDataSizes)
        for (uint64_t bsize : buffers)
            for (int kind = 0; kind < 3; ++kind) {
                std::string data = random_bytes(size, size + bsize);
                // src and buffer are declared before in, which keeps pointers to both, so they
                // outlive it.
                std::unique_ptr<UTIStream> src;
                if (kind == 0) src = std::make_unique<ChunkedIStream>(data, StepSizes(bsize + 5, size + 1));
                if (kind == 1) src = std::make_unique<ChunkedBufferedIStream>(data, StepSizes(13, bsize));
                if (kind == 2) src = std::make_unique<UTBufIStream>(data.data(), data.size());
                std::vector<unsigned char> buffer(bsize);
                UTIStreamBuffer in(src.get(), buffer.data(), bsize);
                EXPECT_EQ(read_in_pieces(in, request_sizes(bsize + 1, size, 30)), data)
                    << "size " << size << " buffer " << bsize << " kind " << kind;
                EXPECT_TRUE(in.eof);
            }
    // A source that fails ends the buffer after exactly what it delivered.
    std::string data = random_bytes(5000, 12);
    // The failure points lie before the first byte, right after it, at and just past the 64-byte
    // buffer size, and one byte before the end of the data.
    for (uint64_t fail_after : {uint64_t{0}, uint64_t{1}, uint64_t{64}, uint64_t{65}, uint64_t{4999}}) {
        ChunkedIStream src(data, StepSizes(50, fail_after + 1), fail_after);
        unsigned char buffer[64];
        UTIStreamBuffer in(&src, buffer, sizeof buffer);
        EXPECT_EQ(read_in_pieces(in, request_sizes(64, fail_after, 20)), data.substr(0, fail_after));
        EXPECT_TRUE(src.failed());
    }
    // A buffer of no bytes ends at once instead of spinning.
    UTBufIStream src("abc", 3);
    // With size 0 refill ends the stream without asking the source, and the null buffer is not
    // touched.
    UTIStreamBuffer in(&src, nullptr, 0);
    unsigned char b;
    EXPECT_FALSE(in.get(b));
    EXPECT_TRUE(in.eof);
}

// Two output buffers stacked; the inner one is built first and destroyed last.
struct InnerBuffer {
    // bytes must stay ahead of stream: members are destroyed in reverse order, so stream can still
    // pass on its last bytes from this buffer in its destructor.
    std::vector<unsigned char> bytes;
    UTOStreamBuffer stream;
    InnerBuffer(UTOStream* target, uint64_t n) : bytes(n), stream(target, bytes.data(), n) {}
};
struct TwoBuffers : InnerBuffer, UTOStreamBuffer {
    // InnerBuffer is the first base, so stream exists when its address is handed to the outer
    // buffer. On destruction the outer buffer empties itself into stream, and stream then empties
    // itself into target.
    TwoBuffers(UTOStream* target, unsigned char* b, uint64_t n, uint64_t inner_n)
        : InnerBuffer(target, inner_n), UTOStreamBuffer(&stream, b, n) {}
};

// The output layers under test, each over a given target.
struct Layer {
    const char* name;
    // The caller owns target and buffer, and both must outlive the stream, whose destructor still
    // reads the one and writes to the other.
    std::function<std::unique_ptr<UTOStream>(UTOStream* target, std::vector<unsigned char>& buffer)> make;
};

std::vector<Layer> output_layers(uint64_t bsize) {
    return {
        {"buffer",
         [bsize](UTOStream* t, std::vector<unsigned char>& b) {
             b.resize(bsize);
             return std::make_unique<UTOStreamBuffer>(t, b.data(), bsize);
         }},
        {"buffer over buffer",
         [bsize](UTOStream* t, std::vector<unsigned char>& b) {
             // The inner buffer is 3 bytes larger, 67 for 64, so the two windows fill at different
             // moments.
             b.resize(bsize);
             return std::make_unique<TwoBuffers>(t, b.data(), bsize, bsize + 3);
         }},
    };
}

TEST(ChainingStreams, OutputBufferRoundTripsOverEveryTarget) {
    const uint64_t buffers[] = {1, 7, 64, 4096};
    for (uint64_t size : kDataSizes)
        for (uint64_t bsize : buffers)
            for (const auto& layer : output_layers(bsize))
                for (int buffered_target = 0; buffered_target < 2; ++buffered_target) {
                    SCOPED_TRACE(std::string(layer.name) + " size " + std::to_string(size) + " buffer " +
                                 std::to_string(bsize) + (buffered_target ? " buffered" : " unbuffered"));
                    std::string data = random_bytes(size, size ^ bsize);
                    std::unique_ptr<UTOStream> target;
                    if (buffered_target)
                        target = std::make_unique<FailingBufferedOStream>(kNoLimit, 10);
                    else
                        target = std::make_unique<FailingOStream>(kNoLimit, StepSizes(bsize + 2, size + 1));
                    std::vector<unsigned char> buffer;
                    auto out = layer.make(target.get(), buffer);
                    EXPECT_EQ(write_in_pieces(*out, data, request_sizes(bsize, size + 5, 30)), size);
                    EXPECT_TRUE(out->flush());
                    std::string arrived = buffered_target
                                              ? static_cast<FailingBufferedOStream&>(*target).data()
                                              : static_cast<FailingOStream&>(*target).data();
                    EXPECT_EQ(arrived, data);
                    out->put("tail", 4);
                    out.reset();  // the rest goes out at destruction
                    // Destroying the layer delivers its bytes but does not flush the target, so a
                    // buffered target may still hold part of the tail until it is flushed here.
                    arrived = buffered_target
                                  ? (target->flush(), static_cast<FailingBufferedOStream&>(*target).data())
                                  : static_cast<FailingOStream&>(*target).data();
                    EXPECT_EQ(arrived, data + "tail");
                }
}

TEST(ChainingStreams, OutputBufferReportsATargetThatStops) {
    std::string data = random_bytes(6000, 77);
    // Each limit is below the 6000 bytes offered, so some are lost in every run. At 5999 it is
    // only the last byte, which may still wait in a window when the writes are over.
    const uint64_t limits[] = {0, 1, 63, 64, 65, 1000, 4096, 5999};
    for (uint64_t limit : limits)
        for (uint64_t bsize : {uint64_t{1}, uint64_t{64}, uint64_t{4096}})
            for (const auto& layer : output_layers(bsize))
                for (int buffered_target = 0; buffered_target < 2; ++buffered_target) {
                    SCOPED_TRACE(std::string(layer.name) + " limit " + std::to_string(limit) + " buffer " +
                                 std::to_string(bsize) + (buffered_target ? " buffered" : " unbuffered"));
                    std::unique_ptr<UTOStream> target;
                    if (buffered_target)
                        target = std::make_unique<FailingBufferedOStream>(limit, 10);
                    else
                        target = std::make_unique<FailingOStream>(limit, StepSizes(100, limit + 3));
                    std::vector<unsigned char> buffer;
                    auto out = layer.make(target.get(), buffer);
                    // The result is ignored: bytes accepted into a window count as written even if
                    // the target refuses them later.
                    write_in_pieces(*out, data, request_sizes(bsize, limit, 20));
                    EXPECT_FALSE(out->flush()) << "bytes were lost without a report";
                    EXPECT_TRUE(out->eof);
                    EXPECT_FALSE(out->flush());
                    EXPECT_EQ(out->put("more", 4), 0u);
                    // The outer object is a UTOStreamBuffer in both layers. It must also report a
                    // refusal met further down, which the inner buffer passes up as a short count
                    // or a false flush.
                    EXPECT_TRUE(static_cast<UTOStreamBuffer*>(out.get())->failed());
                    out.reset();
                    // A stopped layer delivers nothing on destruction, so the target holds its
                    // first limit bytes and no repeats.
                    std::string arrived = buffered_target
                                              ? static_cast<FailingBufferedOStream&>(*target).data()
                                              : static_cast<FailingOStream&>(*target).data();
                    EXPECT_EQ(arrived, data.substr(0, limit));
                }
}

TEST(ChainingStreams, OutputBufferEdges) {
    {
        // Stopping on purpose passes the window on first.
        FailingOStream target;
        unsigned char buf[16];
        UTOStreamBuffer out(&target, buf, sizeof buf);
        // Three bytes do not fill the 16-byte window, so only set_eof can have moved them.
        out.put("abc", 3);
        out.set_eof();
        EXPECT_EQ(target.data(), "abc");
        EXPECT_FALSE(out.failed());
    }
    {
        // flush reaches the whole stack.
        FailingOStream target;
        unsigned char buf[16];
        UTOStreamBuffer out(&target, buf, sizeof buf);
        EXPECT_TRUE(out.flush());
        EXPECT_EQ(target.flushes(), 1u);
    }
    {
        // A buffer of no bytes cannot hold anything: the stream starts stopped.
        FailingOStream target;
        UTOStreamBuffer out(&target, nullptr, 0);
        EXPECT_TRUE(out.eof);
        EXPECT_EQ(out.put("abc", 3), 0u);
        EXPECT_EQ(target.data(), "");
    }
}

}  // namespace
