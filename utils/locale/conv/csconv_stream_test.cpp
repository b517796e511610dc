#include "utils/locale/conv/csconv_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "testkit/failing_stream.h"
#include "utils/locale/conv/conv_test_util.h"

using namespace convtest;

namespace {

std::string str(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

struct StreamPair {
    const char* source;
    const char* target;
    Enc enc;  // how random text is written in the source (single-byte sets: their own bytes)
    bool single_byte_source;
};

// A map, a pivot, a Unicode step, a single-byte set from UTF-16 and a fallback.
const StreamPair kStreamPairs[] = {
    {"UTF-8", "UTF-16LE", Enc::kUTF8, false},
    {"UTF-16LE", "UTF-8", Enc::kUTF16LE, false},
    {"UTF-16LE", "windows-1252", Enc::kUTF16LE, false},
    {"UTF-8", "KOI8-R", Enc::kUTF8, false},
    {"windows-1252", "UTF-8", Enc::kUTF8, true},
    {"KOI8-R", "UTF-16LE", Enc::kUTF8, true},
    {"UTF-8", "EUC-JP", Enc::kUTF8, false},
};

Bytes random_input(const StreamPair& p, std::mt19937& rng, int round) {
    Bytes in;
    if (p.single_byte_source) {
        const size_t n = rng() % 600;
        for (size_t k = 0; k < n; ++k) in.push_back(static_cast<unsigned char>(rng()));
    } else {
        in = encode(p.enc, random_text(rng, rng() % 400));
        if (round % 2 == 1) in = damage(rng, in, 1 + rng() % 3);
    }
    return in;
}

// Calls check with random texts of every pair, each with what one-shot conversion makes of it.
template <class Check>
void for_each_random_text(unsigned seed, Check check) {
    std::mt19937 rng(seed);
    for (const StreamPair& p : kStreamPairs) {
        SCOPED_TRACE(std::string(p.source) + " -> " + p.target);
        CharsetConverter conv(nullptr, cs(p.target), cs(p.source));
        for (int round = 0; round < 24; ++round) {
            const Bytes in = random_input(p, rng, round);
            const Bytes whole = one_shot(conv, in).out;
            check(conv, in, whole, rng);
        }
    }
}

// Random pieces written to a converting stream over unbuffered and buffered sinks of several
// window sizes give what one-shot conversion gives.
TEST(CSConvOStream, RandomPiecesEqualOneShot) {
    for_each_random_text(
        7319, [](CharsetConverter& conv, const Bytes& in, const Bytes& whole, std::mt19937& rng) {
            for (int sink_kind = 0; sink_kind < 3; ++sink_kind) {
                SCOPED_TRACE(sink_kind);
                testkit::FailingOStream plain(testkit::kNoLimit, testkit::StepSizes(7, rng() | 1));
                testkit::FailingBufferedOStream windowed(testkit::kNoLimit, sink_kind == 1 ? 3 : 64);
                UTOStream& sink = sink_kind == 0 ? static_cast<UTOStream&>(plain) : windowed;
                conv.Reset();
                {
                    CSConvOStream out(conv, sink);
                    size_t pos = 0;
                    while (pos < in.size()) {
                        const size_t piece = std::min<size_t>(in.size() - pos, rng() % 9);
                        ASSERT_EQ(out.put_all(in.data() + pos, piece), piece);
                        pos += piece;
                        if (rng() % 16 == 0) {
                            ASSERT_TRUE(out.flush());  // keeps split characters whole
                        }
                    }
                    EXPECT_EQ(out.accepted(), in.size());
                }  // the destructor ends the text
                windowed.flush();
                const std::string got = sink_kind == 0 ? plain.data() : windowed.data();
                ASSERT_EQ(to_hex(bytes(got)), to_hex(whole)) << to_hex(in);
            }
        });
}

// A sink that refuses bytes after N: the conversion reports it and the sink holds exactly the
// first N bytes of the text, whatever N and whether the sink is buffered.
TEST(CSConvOStream, RefusedWriteIsReported) {
    std::mt19937 rng(99);
    const Bytes in = encode(Enc::kUTF8, random_text(rng, 700));
    CharsetConverter conv(nullptr, cs(CSID_UTF16LE), cs(CSID_UTF8));
    const Bytes whole = one_shot(conv, in).out;
    ASSERT_GT(whole.size(), 1100u);
    const uint64_t limits[] = {
        0, 1, 2, 3, 511, 512, 513, 1000, whole.size() - 1, whole.size(), whole.size() + 5};
    for (uint64_t limit : limits) {
        for (int buffered = 0; buffered < 2; ++buffered) {
            SCOPED_TRACE(std::to_string(limit) + (buffered ? " buffered" : ""));
            testkit::FailingOStream plain(limit, testkit::StepSizes(100, 5));
            testkit::FailingBufferedOStream windowed(limit, 48);
            UTOStream& sink = buffered ? static_cast<UTOStream&>(windowed) : plain;
            testkit::ChunkedIStream source(str(in), testkit::StepSizes(37, 11));
            size_t written = 12345;
            const int r = conv.Convert(sink, &written, source, in.size());
            const std::string got = buffered ? windowed.data() : plain.data();
            if (limit >= whole.size()) {
                EXPECT_EQ(r, CONV_DONE);
                EXPECT_EQ(written, whole.size());
                EXPECT_EQ(to_hex(bytes(got)), to_hex(whole));
            } else {
                EXPECT_EQ(r, CONV_WRITE_FAILED);
                EXPECT_EQ(to_hex(bytes(got)), to_hex(Bytes(whole.begin(), whole.begin() + limit)));
                if (!buffered) {
                    EXPECT_EQ(written, limit);
                }
            }
        }
    }
}

// After a refusal the stream takes nothing more and flush reports the failure.
TEST(CSConvOStream, StopsAfterRefusal) {
    CharsetConverter conv(nullptr, cs(CSID_UTF16LE), cs(CSID_UTF8));
    testkit::FailingOStream sink(3);
    CSConvOStream out(conv, sink);
    EXPECT_EQ(out.put_all("ABCD", 4), 0u);  // none of it arrived whole
    EXPECT_NE(out.eof, 0u);
    EXPECT_EQ(out.error(), CONV_WRITE_FAILED);
    EXPECT_EQ(out.put("E", 1), 0u);
    EXPECT_FALSE(out.flush());
    EXPECT_EQ(to_hex(bytes(sink.data())), "41 00 42");
}

// Characters split between writes, and an incomplete one at the end.
TEST(CSConvOStream, SplitAndIncompleteCharacters) {
    const struct {
        const char* source;
        const char* target;
        const char* in;
        const char* out;
    } cases[] = {
        {"UTF-8", "UTF-16LE", "41 E2 82 AC 42", "41 00 AC 20 42 00"},
        {"UTF-8", "UTF-16LE", "41 C3", "41 00 FD FF"},        // substitute written at the end
        {"UTF-16LE", "UTF-8", "3D D8 00 DE", "F0 9F 98 80"},  // a pair split between writes
        {"UTF-16LE", "windows-1252", "41 00 3D", "41 1A"},    // half a unit at the end
        {"windows-1252", "UTF-8", "80", "E2 82 AC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.target + ": " + c.in);
        CharsetConverter conv(nullptr, cs(c.target), cs(c.source));
        const Bytes in = hex(c.in);
        for (int buffered = 0; buffered < 2; ++buffered) {
            testkit::FailingOStream plain;
            testkit::FailingBufferedOStream windowed(testkit::kNoLimit, 3);
            UTOStream& sink = buffered ? static_cast<UTOStream&>(windowed) : plain;
            conv.Reset();
            {
                CSConvOStream out(conv, sink);
                for (unsigned char b : in) {
                    ASSERT_EQ(out.put(b), true);
                    ASSERT_TRUE(out.flush());
                }
            }
            EXPECT_EQ(to_hex(bytes(buffered ? windowed.data() : plain.data())), to_hex(hex(c.out)));
        }
    }
}

// A reported event ends the stream with its code.
TEST(CSConvOStream, ReportedEventEndsTheStream) {
    CharsetConverter conv(nullptr, cs(CSID_WINDOWS_1252), cs(CSID_UTF16LE));
    conv.converter()->set_report_mask(CONV_EVENT_UNMAPPABLE);
    testkit::ChunkedIStream source(str(hex("41 00 00 4E 42 00")));
    testkit::FailingOStream sink;
    size_t written = 0;
    EXPECT_EQ(conv.Convert(sink, &written, source, 6), CONV_UNMAPPABLE);
    EXPECT_EQ(to_hex(bytes(sink.data())), "41");
    EXPECT_EQ(written, 1u);
}

// Stream to stream converts at most length bytes of the input.
TEST(CSConvOStream, ConvertStopsAtLength) {
    CharsetConverter conv(nullptr, cs(CSID_UTF8), cs(CSID_WINDOWS_1252));
    testkit::ChunkedIStream source(str(hex("41 E9 80 42")));
    testkit::FailingOStream sink;
    size_t written = 0;
    EXPECT_EQ(conv.Convert(sink, &written, source, 3), CONV_DONE);
    EXPECT_EQ(to_hex(bytes(sink.data())), "41 C3 A9 E2 82 AC");
    EXPECT_EQ(written, 6u);
}

// Reading through a converting stream, from buffered and unbuffered sources in random pieces
// and into random buffer sizes, gives what one-shot conversion gives, then end of data.
TEST(CSConvIStream, RandomReadsEqualOneShot) {
    for_each_random_text(
        4242, [](CharsetConverter& conv, const Bytes& in, const Bytes& whole, std::mt19937& rng) {
            for (int buffered = 0; buffered < 2; ++buffered) {
                SCOPED_TRACE(buffered);
                std::unique_ptr<UTIStream> source;
                if (buffered) {
                    source = std::make_unique<testkit::ChunkedBufferedIStream>(
                        str(in), testkit::StepSizes(13, rng() | 1));
                } else {
                    source =
                        std::make_unique<testkit::ChunkedIStream>(str(in), testkit::StepSizes(13, rng() | 1));
                }
                conv.Reset();
                CSConvIStream stream(conv, *source);
                Bytes got;
                unsigned guard = 0;
                while (stream.eof == 0) {
                    unsigned char buf[16];
                    const size_t want = 1 + rng() % sizeof buf;
                    const uint64_t n = stream.get(buf, want);
                    got.insert(got.end(), buf, buf + n);
                    ASSERT_LT(++guard, 100000u);
                }
                EXPECT_EQ(stream.error(), 0);
                EXPECT_EQ(stream.consumed(), in.size());
                EXPECT_EQ(stream.produced(), whole.size());
                ASSERT_EQ(to_hex(got), to_hex(whole)) << to_hex(in);
                unsigned char more[4];
                EXPECT_EQ(stream.get(more, sizeof more), 0u);
            }
        });
}

// A source that ends inside a character: its substitute is the last unit, then end of data,
// also when it is read one byte at a time.
TEST(CSConvIStream, SourceEndingInsideCharacter) {
    CharsetConverter conv(nullptr, cs(CSID_UTF16LE), cs(CSID_UTF8));
    for (size_t want : {1, 2, 64}) {
        SCOPED_TRACE(want);
        conv.Reset();
        testkit::ChunkedIStream source(str(hex("41 E2 82")));
        CSConvIStream stream(conv, source);
        Bytes got;
        while (stream.eof == 0) {
            unsigned char buf[64];
            const uint64_t n = stream.get(buf, want);
            got.insert(got.end(), buf, buf + n);
        }
        EXPECT_EQ(to_hex(got), "41 00 FD FF");
    }
}

// A reported event ends the input stream: what came before it is delivered, then nothing.
TEST(CSConvIStream, ReportedEventEndsTheStream) {
    CharsetConverter conv(nullptr, cs(CSID_UTF16LE), cs(CSID_UTF8));
    conv.converter()->set_report_mask(CONV_EVENT_TRUNCATED);
    testkit::ChunkedIStream source(str(hex("41 42 E2 82")));
    CSConvIStream stream(conv, source);
    unsigned char buf[32];
    const uint64_t n = stream.get(buf, sizeof buf);
    EXPECT_EQ(to_hex(Bytes(buf, buf + n)), "41 00 42 00");
    EXPECT_NE(stream.eof, 0u);
    EXPECT_EQ(stream.error(), CONV_TRUNCATED);
    EXPECT_EQ(stream.get(buf, sizeof buf), 0u);
}

}  // namespace
