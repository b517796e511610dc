/*
 * Runs the framework's operations over many pairings of sources and targets, so that the buffered
 * and unbuffered paths must agree. Factories build a fresh stream for each case, since reading and
 * comparing use streams up. The expected result comes from plain strings held beside the streams.
 * Separate tests cover the window's edges, ordering, copying, targets and sources that fail, and
 * number text. Buffered targets have to be flushed before their data is looked at.
 */
#include "utils/streams/ut_stream.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testkit/failing_stream.h"
#include "utils/streams/ut_memstream.h"

using namespace testkit;  // the stream doubles by their short names

namespace {

// The kinds of source a framework operation meets: buffered over one block, buffered with
// short windows, unbuffered with fixed and random short counts.
struct SourceKind {
    // Shown in failure messages to tell which kind of source was in use.
    const char* name;
    // Callers keep the string alive as long as the stream, because the block kind is given a
    // pointer into it.
    std::function<std::unique_ptr<UTIStream>(const std::string&)> make;
};

std::vector<SourceKind> source_kinds() {
    return {
        {"block", [](const std::string& s) { return std::make_unique<UTBufIStream>(s.data(), s.size()); }},
        {"windows of 7",
         [](const std::string& s) { return std::make_unique<ChunkedBufferedIStream>(s, StepSizes(7)); }},
        {"random windows",
         [](const std::string& s) {
             return std::make_unique<ChunkedBufferedIStream>(s, StepSizes(5000, 3));
         }},
        {"unbuffered whole", [](const std::string& s) { return std::make_unique<ChunkedIStream>(s); }},
        {"unbuffered steps of 1",
         [](const std::string& s) { return std::make_unique<ChunkedIStream>(s, StepSizes(1)); }},
        {"unbuffered random steps",
         [](const std::string& s) { return std::make_unique<ChunkedIStream>(s, StepSizes(3000, 11)); }},
    };
}

// Sizes that matter around the framework's 1024- and 4096-byte pieces and the windows above.
const uint64_t kSizes[] = {0, 1, 6, 7, 8, 1023, 1024, 1025, 4095, 4096, 4097, 20000};

// A request size sequence: 0, small, around window and piece sizes, and random.
uint64_t request_size(uint64_t& state, unsigned i) {
    static const uint64_t fixed[] = {0, 1, 6, 7, 8, 1023, 1024, 1025, 4095, 4096, 4097};
    // Even turns walk through the fixed sizes: i = 0 gives 0, i = 4 gives 6, and i = 22 starts
    // over.
    if (i % 2 == 0) return fixed[(i / 2) % (sizeof fixed / sizeof fixed[0])];
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Uses the high bits, because the low bits of such a generator repeat with short periods. The
    // result lies in 0 to 8999, and the same starting state always gives the same sequence.
    return (state >> 33) % 9000;
}

TEST(StreamWindow, EdgesOfTheBufferedFastPath) {
    {
        // get of exactly what the window holds copies without refilling.
        ChunkedBufferedIStream in("abcdefghij", StepSizes(5));
        unsigned char buf[16];
        EXPECT_EQ(in.get(buf, 0), 0u);  // the first window is empty: one refill
        // If the window is empty, it is filled by this call: a request for 0 bytes passes get's
        // window test at once and never reaches refill.
        ASSERT_EQ(in.get(buf, 5), 5u);
        uint64_t refills = in.refills();
        EXPECT_EQ(in.available(), 0u);
        // The window was used to its last byte, so these 5 bytes cost exactly one refill.
        ASSERT_EQ(in.get(buf, 5), 5u);
        EXPECT_EQ(in.refills(), refills + 1);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "fghij");
    }
    {
        // With the flag set and too little in the window, do_get gives 0 and leaves the window.
        UTBufIStream in("abc", 3);
        // Sets the bare flag instead of calling set_eof, which would also empty the window.
        in.eof = 1;
        unsigned char buf[16];
        EXPECT_EQ(in.get(buf, 16), 0u);
        EXPECT_EQ(in.available(), 3u);
        EXPECT_EQ(in.get(buf, 2), 2u);  // what the window holds can still be taken
    }
    {
        UTBufIStream in("0123456789", 10);
        unsigned char buf[16];
        // The 10 bytes come first, then the refill finds nothing more and sets the flag; the call
        // still returns its short count.
        EXPECT_EQ(in.get(buf, 16), 10u);
        EXPECT_EQ(in.get(buf, 16), 0u);
        EXPECT_TRUE(in.eof);
    }
    {
        // put of exactly the window's free room goes through do_put without make_room.
        FailingBufferedOStream out(kNoLimit, 5);
        EXPECT_EQ(out.put("abcde", 5), 5u);
        EXPECT_EQ(out.hand_overs(), 0u);
        EXPECT_EQ(out.room(), 0u);
        // The window is full, so this byte takes the slow path, where make_room hands over the
        // first 5 bytes.
        EXPECT_TRUE(out.put('f'));
        EXPECT_EQ(out.hand_overs(), 1u);
        // The last byte is still in the window, and only flush passes it on.
        EXPECT_TRUE(out.flush());
        EXPECT_EQ(out.data(), "abcdef");
    }
    {
        // set_eof on a buffered stream empties the window.
        UTBufIStream in("abc", 3);
        // Here the 3 unread bytes are given up, in contrast to the bare flag above.
        in.set_eof();
        unsigned char b = 0;
        EXPECT_FALSE(in.get(b));
        EXPECT_EQ(in.get(&b, 1), 0u);
        EXPECT_EQ(in.available(), 0u);
        EXPECT_EQ(in.cursor, nullptr);
    }
}

TEST(StreamCompare, OrdersByContentsAcrossStreamKinds) {
    struct Case {
        std::string a, b;
        int sign;
    };
    std::string big = random_bytes(5000, 1);
    std::string big_late = big;
    // Adding 1 can wrap 255 to 0, so the case below works out its expected sign from the bytes as
    // unsigned values. The position lies deep in the data, past many windows and pieces.
    big_late[4321] = static_cast<char>(big_late[4321] + 1);
    std::string big_early = big;
    // Byte 17 falls in the second piece of the unbuffered comparison, which covers bytes 16 to 47.
    big_early[17] = static_cast<char>(big_early[17] - 1);
    const Case cases[] = {
        {"abc", "abd", -1},
        {"abd", "abc", 1},
        {"abc", "ab", 1},
        {"ab", "abc", -1},
        {"", "", 0},
        {"", "a", -1},
        {"abc", "abc", 0},
        {big, big, 0},
        {big, big_late, (unsigned char)big[4321] < (unsigned char)big_late[4321] ? -1 : 1},
        {big_early, big, -1},
        {big, big.substr(0, 4999), 1},
        {big.substr(0, 1024), big, -1},
    };
    for (const auto& ka : source_kinds())
        for (const auto& kb : source_kinds())
            for (const auto& c : cases) {
                // Both streams are made anew for each case, as compare consumes what it reads.
                auto a = ka.make(c.a);
                auto b = kb.make(c.b);
                int r = a->compare(*b);
                // Reduces the result to -1, 0 or 1, because the size of a non-zero result depends
                // on the path taken.
                int sign = (r > 0) - (r < 0);
                EXPECT_EQ(sign, c.sign)
                    << ka.name << " vs " << kb.name << " sizes " << c.a.size() << "/" << c.b.size();
            }
    // The exact values the two paths give.
    UTBufIStream a1("abc", 3), b1("ab", 2);
    // The common 2 bytes match, then one window holds 1 byte and the other none: 1 - 0 = 1.
    EXPECT_EQ(a1.compare(b1), 1);
    ChunkedIStream a2("abc"), b2("ab");
    // The unbuffered path subtracts the two counts read, 3 - 2 = 1.
    EXPECT_EQ(a2.compare(b2), 1);
}

TEST(StreamTransfer, GetAndSkipRoundTripInRandomRequests) {
    for (uint64_t size : kSizes)
        for (const auto& kind : source_kinds())
            for (int skipping = 0; skipping < 2; ++skipping) {
                std::string data = random_bytes(size, size + 7);
                auto in = kind.make(data);
                std::string got;
                uint64_t pos = 0;
                uint64_t state = size;
                // The bound on i ends the loop if a stream stops delivering. The position check
                // after the loop then reports it.
                for (unsigned i = 0; pos < size && i < 100000; ++i) {
                    uint64_t n = request_size(state, i);
                    // Every third turn skips. These turns fall on odd and even i alike, so both
                    // random and fixed sizes are skipped.
                    if (skipping && i % 3 == 1) {
                        uint64_t skipped = in->skip(n);
                        // skip must give the full amount unless the data ends, while get below may
                        // fall short at any time.
                        ASSERT_EQ(skipped, std::min(n, size - pos)) << kind.name << " size " << size;
                        pos += skipped;
                        continue;
                    }
                    std::string buf(n, '\0');
                    uint64_t k = in->get(buf.data(), n);
                    ASSERT_LE(k, n);
                    ASSERT_EQ(buf.substr(0, k), data.substr(pos, k)) << kind.name << " size " << size;
                    pos += k;
                }
                EXPECT_EQ(pos, size) << kind.name;
                unsigned char b;
                // Taking the last byte need not set the flag, as a stream may notice its end only
                // when asked again. For size 0 this is the first read of all.
                EXPECT_FALSE(in->get(b));
                EXPECT_EQ(in->get(&b, 1), 0u);
                EXPECT_TRUE(in->eof) << kind.name << " size " << size;
                EXPECT_EQ(in->skip(10), 0u);
            }
}

TEST(StreamTransfer, AppendToCopiesEveryByteOnce) {
    struct Target {
        const char* name;
        std::function<std::unique_ptr<UTOStream>()> make;
        // Reads back what arrived; the buffered targets flush first, or the bytes still in their
        // window would be missing.
        std::function<std::string(UTOStream&)> data;
    };
    const Target targets[] = {
        {"unbuffered", [] { return std::make_unique<FailingOStream>(); },
         [](UTOStream& o) { return static_cast<FailingOStream&>(o).data(); }},
        {"unbuffered short counts",
         [] { return std::make_unique<FailingOStream>(kNoLimit, StepSizes(700, 5)); },
         [](UTOStream& o) { return static_cast<FailingOStream&>(o).data(); }},
        {"window of 1", [] { return std::make_unique<FailingBufferedOStream>(kNoLimit, 1); },
         [](UTOStream& o) {
             o.flush();
             return static_cast<FailingBufferedOStream&>(o).data();
         }},
        {"window of 4096", [] { return std::make_unique<FailingBufferedOStream>(kNoLimit, 4096); },
         [](UTOStream& o) {
             o.flush();
             return static_cast<FailingBufferedOStream&>(o).data();
         }},
    };
    for (uint64_t size : kSizes)
        for (const auto& kind : source_kinds())
            for (const auto& t : targets) {
                std::string data = random_bytes(size, size * 3 + 1);
                SCOPED_TRACE(std::string(kind.name) + " -> " + t.name + " size " + std::to_string(size));
                {
                    // In pieces with append_to.
                    auto in = kind.make(data);
                    auto out = t.make();
                    uint64_t state = size + 1, total = 0;
                    for (unsigned i = 0; total < size && i < 100000; ++i) {
                        uint64_t n = request_size(state, i);
                        uint64_t copied = in->append_to(*out, n);
                        // Exact even for sources and targets with short counts, since append_to
                        // keeps going until n bytes are copied or a stream stops.
                        ASSERT_EQ(copied, std::min(n, size - total));
                        total += copied;
                    }
                    EXPECT_EQ(in->append_to(*out, 100), 0u);
                    EXPECT_EQ(t.data(*out), data);
                }
                {
                    // A new pair is needed, as the first source is used up and its target already
                    // holds the data.
                    auto in = kind.make(data);
                    auto out = t.make();
                    EXPECT_EQ(in->safe_append_to(*out), size);
                    EXPECT_TRUE(in->eof);
                    // The end of the source must not stop the target, which may have more to
                    // receive from elsewhere.
                    EXPECT_FALSE(out->eof);
                    EXPECT_EQ(t.data(*out), data);
                }
            }
}

TEST(StreamTransfer, CopyIntoAFailingTargetReportsWhatArrived) {
    std::string data = random_bytes(9000, 5);
    // All limits are below the 9000 bytes offered, so the target must fail in each run. Several
    // sit at or beside the 1024- and 4096-byte pieces.
    const uint64_t limits[] = {0, 1, 1023, 1024, 1025, 4096, 4097, 8999};
    for (uint64_t limit : limits)
        for (const auto& kind : source_kinds())
            for (int buffered_target = 0; buffered_target < 2; ++buffered_target)
                for (int whole = 0; whole < 2; ++whole) {
                    SCOPED_TRACE(std::string(kind.name) + " limit " + std::to_string(limit) +
                                 (buffered_target ? " buffered" : " unbuffered") +
                                 (whole ? " safe_append_to" : " append_to"));
                    auto in = kind.make(data);
                    std::unique_ptr<UTOStream> out;
                    if (buffered_target)
                        out = std::make_unique<FailingBufferedOStream>(limit, 64);
                    else
                        out = std::make_unique<FailingOStream>(limit, StepSizes(500, limit + 1));
                    // append_to is offered the exact size and safe_append_to has no limit, so both
                    // try to move all the data.
                    uint64_t copied = whole ? in->safe_append_to(*out) : in->append_to(*out, data.size());
                    EXPECT_FALSE(out->flush());  // a buffered target may learn of it only now
                    EXPECT_TRUE(out->eof);
                    std::string arrived = buffered_target ? static_cast<FailingBufferedOStream&>(*out).data()
                                                          : static_cast<FailingOStream&>(*out).data();
                    // What arrived must be an unbroken prefix: nothing lost, repeated or reordered
                    // before the failure. With a limit of 1 and a window of 64, the copy may count
                    // 64 bytes while 1 arrived.
                    EXPECT_EQ(arrived, data.substr(0, limit));
                    // A buffered target's window takes bytes before they are known to be lost, so
                    // its count may run ahead of the target; an unbuffered one's never does.
                    if (buffered_target)
                        EXPECT_GE(copied, limit);
                    else
                        EXPECT_EQ(copied, limit);
                }
}

TEST(StreamTransfer, SourceThatStopsOnAnErrorEndsTheCopy) {
    std::string data = random_bytes(5000, 9);
    // Stops before any data, after one byte, at exactly one 1024-byte piece, and one byte past the
    // fourth piece.
    for (uint64_t fail_after : {uint64_t{0}, uint64_t{1}, uint64_t{1024}, uint64_t{4097}}) {
        ChunkedIStream in(data, StepSizes(300, 2), fail_after);
        FailingOStream out;
        // Bytes read before the error must all reach the target and be counted.
        EXPECT_EQ(in.safe_append_to(out), fail_after);
        // eof alone cannot tell an error from a normal end, so the source is asked directly.
        EXPECT_TRUE(in.failed());
        EXPECT_EQ(out.data(), data.substr(0, fail_after));
    }
}

TEST(StreamText, NumbersAreWrittenAsDecimalText) {
    struct Case {
        std::function<void(UTOStream&)> write;
        const char* text;
    };
    // INT_MIN and LLONG_MIN have no positive counterpart of the same type, which makes them the
    // hard cases for sign handling. In the last case ',' is promoted to int and written as 44, so
    // the text is 1, 44, 2 run together.
    const Case cases[] = {
        {[](UTOStream& o) { o << static_cast<short>(-5); }, "-5"},
        {[](UTOStream& o) { o << static_cast<unsigned short>(65535); }, "65535"},
        {[](UTOStream& o) { o << INT_MIN; }, "-2147483648"},
        {[](UTOStream& o) { o << 4294967295u; }, "4294967295"},
        {[](UTOStream& o) { o << LLONG_MIN; }, "-9223372036854775808"},
        {[](UTOStream& o) { o << ULLONG_MAX; }, "18446744073709551615"},
        {[](UTOStream& o) { o << int64_t{-42}; }, "-42"},
        {[](UTOStream& o) { o << uint64_t{42}; }, "42"},
        {[](UTOStream& o) { o << 0; }, "0"},
        {[](UTOStream& o) { o << 0.05; }, ".05"},
        {[](UTOStream& o) { o << 1 << ',' << 2u; }, "1442"},  // a char is a number here
    };
    for (const auto& c : cases) {
        for (int buffered = 0; buffered < 2; ++buffered) {
            std::string got;
            if (buffered) {
                // A window of 3 splits the longer texts: the 11 characters of -2147483648 go in as
                // 3, 3, 3 and 2.
                FailingBufferedOStream out(kNoLimit, 3);
                c.write(out);
                // Without this the last characters would stay in the window and be missing from
                // the text compared.
                out.flush();
                got = out.data();
            } else {
                FailingOStream out;
                c.write(out);
                got = out.data();
            }
            EXPECT_EQ(got, c.text);
        }
    }
}

}  // namespace
