/*
 * Exercises the stream and string forms of the base64 encoder and decoder against the buffer
 * encoder, literal tables and round trips. In the stream tests, data runs from a source that hands
 * it out in random chunks, through the codec, into a target that takes it in chunks of its own.
 * Seeds are fixed numbers or counters, so a failing combination comes back on the next run. The
 * last two tests turn to targets that stop accepting bytes, to UTString arguments and to failing
 * allocations.
 */
#include "utils/codec/base64_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testkit/failing_stream.h"
#include "testkit/heap_fault.h"
#include "utils/codec/base64.h"
#include "utils/text/ut_string.h"

using namespace testkit;  // the stream doubles by their short names
using Bytes = std::string;

namespace {
std::string repeat(const std::string& s, int n) {
    std::string r;
    while (n-- > 0) r += s;
    return r;
}

// The buffer encoder, which the stream form must match.
std::string buffer_encode(const Bytes& in, unsigned long line, bool url, bool pad) {
    std::string out(base64_encoded_length(in.size(), line, pad), '\0');
    long n = base64_encode(out.data(), in.data(), in.size(), line, url, pad);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// Sources and targets that move bytes in random chunks of 1 to `chunk` bytes.
std::unique_ptr<UTIStream> source(const Bytes& data, bool buffered, size_t chunk, uint32_t seed) {
    if (buffered) return std::make_unique<ChunkedBufferedIStream>(data, StepSizes(chunk, seed));
    return std::make_unique<ChunkedIStream>(data, StepSizes(chunk, seed));
}

// Exactly one of the two pointers is set, and a non-null window marks the buffered kind for
// stream() and text().
struct Sink {
    Sink(bool buffered, size_t chunk, uint32_t seed, uint64_t limit = kNoLimit) {
        if (buffered)
            window = std::make_unique<FailingBufferedOStream>(limit, chunk);
        else
            chunks = std::make_unique<FailingOStream>(limit, StepSizes(chunk, seed));
    }
    // The cast gives both arms of the conditional the common type UTOStream&, which two different
    // derived classes would not find by themselves.
    UTOStream& stream() { return window ? static_cast<UTOStream&>(*window) : *chunks; }
    // Bytes can still sit in the window when the codec returns, so the buffered target is flushed
    // before its data is read.
    std::string text() {
        if (!window) return chunks->data();
        window->flush();
        return window->data();
    }
    std::unique_ptr<FailingBufferedOStream> window;
    std::unique_ptr<FailingOStream> chunks;
};

// What is left in a stream.
std::string rest(UTIStream& in) {
    std::string r;
    unsigned char c;
    while (in.get(c)) r += static_cast<char>(c);
    return r;
}

// The sizes sit on both sides of a full line and of a round number of groups: 57 bytes give 57 / 3
// * 4 = 76 characters, and 3072 bytes give 4096.
TEST(Base64Stream, EncodeMatchesTheBufferFormOverAnyPartners) {
    const unsigned short lines[] = {0, 4, 8, 64, 76, 80, 400};
    uint32_t seed = 1;
    for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{56}, size_t{57}, size_t{58},
                        size_t{3071}, size_t{3072}, size_t{3073}, size_t{20000}}) {
        const Bytes data = random_bytes(size, static_cast<uint32_t>(size));
        for (unsigned short line : lines) {
            for (int flags = 0; flags < 16; ++flags) {
                ++seed;
                // Each of the low four bits is one option, so flags 5 means breaks and padding
                // with the standard alphabet and an unbuffered source.
                const bool breaks = flags & 1, url = flags & 2, pad = flags & 4, buffered = flags & 8;
                // The length the stream form is expected to use: 4, 8, 64 and 76 stand, while 0,
                // 80 and 400 become 76.
                const unsigned long length = line >= 1 && line <= 76 ? line : 76;
                SCOPED_TRACE("size " + std::to_string(size) + " line " + std::to_string(line) + " flags " +
                             std::to_string(flags));
                auto in = source(data, buffered, 1 + seed % 5000, seed);
                // The target is of the other kind than the source; the round trip below pairs
                // equal kinds when encoding.
                Sink out(!buffered, 1 + seed % 3000, seed + 1);
                EXPECT_TRUE(base64_encode(out.stream(), *in, line, breaks, url, pad));
                EXPECT_EQ(out.text(), buffer_encode(data, breaks ? length : 0, url, pad));
            }
        }
    }
}

TEST(Base64Stream, EncodeCases) {
    struct Case {
        std::string in;
        unsigned short line;
        unsigned breaks;
        bool pad;
        bool ok;
        std::string out;
    };
    // A break follows only a full line. Sixty bytes make 80 characters, and a line of 80 is cut to
    // 76, so the break comes after 19 groups and the twentieth ends without one.
    const Case cases[] = {
        {"foobar", 0, 0, true, true, "Zm9vYmFy"},
        {"fo", 0, 0, true, true, "Zm8="},
        {"fo", 0, 0, false, true, "Zm8"},
        {"foobar", 4, 1, true, true, "Zm9v\r\nYmFy\r\n"},
        {"foobar", 4, 0, true, true, "Zm9vYmFy"},  // a line length without breaks changes nothing
        {"foob", 4, 1, false, true, "Zm9v\r\nYg"},
        {"foob", 8, 1, true, true, "Zm9vYg==\r\n"},
        {"foobar", 6, 1, true, false, ""},
        {"", 4, 1, true, true, ""},
        {std::string(57, 'a'), 0, 1, true, true, repeat("YWFh", 19) + "\r\n"},  // line 0 means 76
        {std::string(60, 'a'), 80, 1, true, true, repeat("YWFh", 19) + "\r\nYWFh"},
    };
    for (const auto& c : cases) {
        // Steps of at most 2 bytes in and 3 characters out are smaller than a group, so groups
        // have to be put together across reads and split across writes.
        ChunkedBufferedIStream in(c.in, StepSizes(2, 1));
        FailingOStream out(kNoLimit, StepSizes(3, 2));
        EXPECT_EQ(base64_encode(out, in, c.line, c.breaks, false, c.pad), c.ok) << c.in;
        EXPECT_EQ(out.data(), c.out) << c.in;
        // A refused line length reads nothing.
        if (!c.ok) {
            EXPECT_EQ(rest(in), c.in);
        }
    }
}

TEST(Base64Stream, DecodeCases) {
    struct Case {
        std::string in;
        bool strict;
        bool ok;
        std::string out;
        std::string unread;  // left in the source
    };
    // A group that fails is still consumed: "Zm9v!mFyZm9v" delivers "foo", drops "!mFy" and leaves
    // "Zm9v". Breaks after a full group are read too, but those behind a short group stay in the
    // source.
    const Case cases[] = {
        {"Zm9v\r\nYmFy", true, true, "foobar", ""},
        {"Zm9vYmFy\r\n", true, true, "foobar", ""},
        {"Zm8", true, false, "", ""},
        {"Zm8", false, true, "fo", ""},
        {"Zg==Zm8=", true, true, "f", "Zm8="},  // stops after the first short group
        {"Zm9vZm8=\r\nYmFy", false, true, "foofo", "\r\nYmFy"},
        {"Zm9v!mFy", false, false, "foo", ""},
        {"Zm9v!mFyZm9v", false, false, "foo", "Zm9v"},
        {"Z===", false, false, "", ""},
        {"Z", false, false, "", ""},
        {"Zm=v", false, false, "", ""},
        {"", true, true, "", ""},
        {"\r\n\r\n", true, true, "", ""},
    };
    for (const auto& c : cases) {
        for (bool buffered : {false, true}) {
            auto in = source(c.in, buffered, 3, 7);
            FailingOStream out(kNoLimit, StepSizes(2, 8));
            // A start value that no case expects shows that the count is set even on failure and
            // for empty output.
            unsigned long count = 99;
            EXPECT_EQ(base64_decode(out, *in, &count, false, c.strict), c.ok) << c.in;
            EXPECT_EQ(out.data(), c.out) << c.in;
            EXPECT_EQ(count, c.out.size()) << c.in;
            EXPECT_EQ(rest(*in), c.unread) << c.in;
        }
    }
}

TEST(Base64Stream, RoundTripsOverRandomChunks) {
    uint32_t seed = 100;
    for (size_t size : {size_t{1}, size_t{2}, size_t{5000}, size_t{100000}}) {
        const Bytes data = random_bytes(size, seed);
        // The seed advances with the flags, so the 32 combinations use 100 to 131 and each gets
        // its own chunk limits.
        for (int flags = 0; flags < 8; ++flags, ++seed) {
            const bool url = flags & 1, buffered = flags & 2, breaks = flags & 4;
            auto in = source(data, buffered, 1 + seed % 4000, seed);
            Sink encoded(buffered, 1 + seed % 700, seed);
            ASSERT_TRUE(base64_encode(encoded.stream(), *in, 64, breaks, url, true));
            const Bytes text = encoded.text();
            // Decoding swaps the kinds used for encoding. Strict mode can be asked for because the
            // text is always padded, and it has to pass over the breaks after every 64 characters
            // when they are on.
            auto in2 = source(text, !buffered, 1 + seed % 300, seed + 1);
            Sink decoded(!buffered, 1 + seed % 5000, seed + 2);
            unsigned long count = 0;
            EXPECT_TRUE(base64_decode(decoded.stream(), *in2, &count, url, true));
            EXPECT_EQ(count, size);
            EXPECT_EQ(decoded.text(), data) << "size " << size << " flags " << flags;
        }
    }
}

TEST(Base64Stream, RefusedOutputIsAFailure) {
    const Bytes data = random_bytes(10000, 9);
    const std::string text = buffer_encode(data, 0, false, true);
    // 10000 bytes encode to 3334 * 4 = 13336 characters, so each limit is too small for the text,
    // the last by a single character.
    for (size_t limit : {size_t{0}, size_t{1}, size_t{4095}, size_t{6000}, text.size() - 1}) {
        for (bool buffered : {false, true}) {
            SCOPED_TRACE("limit " + std::to_string(limit));
            ChunkedBufferedIStream in(data, StepSizes(500, 1));
            Sink out(buffered, 300, 2, limit);
            bool ok = base64_encode(out.stream(), in, 0, 0, false, true);
            // A windowed target reports at its next hand-over.
            EXPECT_FALSE(ok && out.stream().flush());
        }
        // The decoded data would fit within the last limit, 13335, so only the smaller ones can
        // make decoding fail.
        if (limit >= data.size()) continue;
        for (bool buffered : {false, true}) {
            ChunkedBufferedIStream in(text, StepSizes(500, 1));
            Sink out(buffered, 300, 2, limit);
            unsigned long count = 0;
            bool ok = base64_decode(out.stream(), in, &count, false, true);
            EXPECT_FALSE(ok && out.stream().flush());
            EXPECT_LE(count, data.size());
        }
    }
}

TEST(Base64Stream, StringForms) {
    struct Case {
        std::string in;
        unsigned short line;
        unsigned breaks;
        bool url;
        std::string out;
    };
    const Case cases[] = {
        {"foobar", 0, 0, false, "Zm9vYmFy"},
        {"foobar", 4, 1, false, "Zm9v\r\nYmFy\r\n"},
        {"\xfb\xff", 0, 0, true, "-_8="},
        {"\xfb\xff", 0, 0, false, "+/8="},
        {"", 0, 0, false, ""},
    };
    for (const auto& c : cases) {
        UTString in;
        in.append(c.in.data(), c.in.size());
        // The old content must be replaced, not appended to.
        UTString out("left over");
        EXPECT_TRUE(base64_encode(out, in, c.line, c.breaks, c.url, true));
        EXPECT_EQ(std::string(out.text() ? out.text() : "", out.length()), c.out);
        UTString back("left over");
        unsigned long count = 0;
        EXPECT_TRUE(base64_decode(back, out, &count, c.url, true));
        EXPECT_EQ(std::string(back.text() ? back.text() : "", back.length()), c.in);
        EXPECT_EQ(count, c.in.size());
    }
    // Long enough to pass the string stream's window several times, with zero bytes inside.
    Bytes data = random_bytes(5000, 3);
    data[10] = 0;
    UTString in;
    in.append(data.data(), data.size());
    UTString enc, dec;
    ASSERT_TRUE(base64_encode(enc, in, 76, 1, false, true));
    EXPECT_EQ(std::string(enc.text(), enc.length()), buffer_encode(data, 76, false, true));
    ASSERT_TRUE(base64_decode(dec, enc, nullptr, false, true));
    EXPECT_EQ(std::string(dec.text(), dec.length()), data);
    // Errors leave false; line lengths that are not a multiple of 4 are refused.
    UTString bad("Zm9v!mFy"), out;
    EXPECT_FALSE(base64_decode(out, bad, nullptr, false, false));
    EXPECT_FALSE(base64_encode(out, in, 6, 1, false, true));
    // The target is empty after both refusals, whereas the stream decoder passes on "foo" before
    // the same bad group.
    EXPECT_EQ(out.length(), 0u);
    // A string that cannot grow is a failure, not a shorter result.
    for (int64_t skip : {0, 1, 2}) {
        testkit::FatalCapture fatal;
        testkit::HeapFault fault(skip);
        UTString grown, back;
        EXPECT_FALSE(base64_encode(grown, in, 76, 1, false, true));
        EXPECT_FALSE(base64_decode(back, enc, nullptr, false, true));
    }
}

}  // namespace
