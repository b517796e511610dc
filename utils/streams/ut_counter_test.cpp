/*
 * Tests the streams that count the bytes passing to or from a partner stream. put_chunks and
 * get_chunks move seeded random data through a counter in uneven pieces, and the tests compare
 * count, bytes and eof with what the partner saw. Buffered counters share the partner's window, so
 * their tests also watch when bytes change hands: at a full window, a flush, a suspension or
 * destruction. The last tests cover registration in a list and failed allocations.
 */
#include "utils/streams/ut_counter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "testkit/failing_stream.h"
#include "testkit/heap_fault.h"

using namespace testkit;  // the stream doubles by their short names

namespace {

// Puts data in random chunks; the count taken.
uint64_t put_chunks(UTOStream& s, const std::string& data, uint32_t seed) {
    // The fixed seed repeats the same pieces on each run. A piece is 1 to 300 bytes, cut to what
    // is left; a short count from put_all ends the loop and is still included in the result.
    std::mt19937 gen(seed);
    uint64_t pos = 0;
    while (pos < data.size()) {
        uint64_t k = std::min<uint64_t>(1 + gen() % 300, data.size() - pos);
        uint64_t took = s.put_all(data.data() + pos, k);
        pos += took;
        if (took < k) break;
    }
    return pos;
}

// Reads until the stream sets eof or limit bytes have come. Each request is cut to limit -
// out.size(), so nothing beyond the limit is taken from s, and a limit of 0 makes no request at
// all.
std::string get_chunks(UTIStream& s, uint32_t seed, uint64_t limit = kNoLimit) {
    std::mt19937 gen(seed);
    std::string out;
    char chunk[300];
    while (!s.eof && out.size() < limit) {
        uint64_t k = std::min<uint64_t>(1 + gen() % sizeof chunk, limit - out.size());
        out.append(chunk, s.get(chunk, k));
    }
    return out;
}

TEST(StreamCounter, UnbufferedCountersForwardAndCount) {
    const std::string data = random_bytes(20000, 1);
    // Limit 0 refuses from the first byte and 777 stops inside the data; the count must be what
    // the target took, not what was offered.
    for (uint64_t limit : {kNoLimit, uint64_t{0}, uint64_t{777}}) {
        FailingOStream target(limit, StepSizes(50, 3));
        UTOStreamCounter counter(&target);
        uint64_t taken = put_chunks(counter, data, 4);
        EXPECT_EQ(counter.count, target.data().size());
        EXPECT_EQ(taken, target.data().size());
        EXPECT_EQ(target.data(), data.substr(0, target.data().size()));
        // The counter stops with its target.
        EXPECT_EQ(counter.eof != 0, limit != kNoLimit);
        EXPECT_EQ(counter.flush(), limit == kNoLimit);
    }
    for (uint64_t fail_after : {kNoLimit, uint64_t{0}, uint64_t{5000}}) {
        ChunkedIStream source(data, StepSizes(64, 5), fail_after);
        UTIStreamCounter counter(&source);
        std::string got = get_chunks(counter, 6);
        EXPECT_EQ(counter.count, got.size());
        EXPECT_EQ(got, data.substr(0, std::min<uint64_t>(fail_after, data.size())));
        EXPECT_TRUE(counter.eof);
        EXPECT_EQ(counter.get(&got[0], 1), 0u);
    }
}

TEST(StreamCounter, BufferedOutputSharesTheWindowAndCountsAtHandOvers) {
    FailingBufferedOStream target(kNoLimit, 10);
    {
        UTBufferedOStreamCounter counter(&target);
        const std::string bytes = "abcdefghijklmnopqrstuvwxy";  // 25
        // put reports all 25 bytes, but the last 5 still sit in the shared 10-byte window, and
        // count does not include them yet.
        EXPECT_EQ(counter.put(bytes.data(), bytes.size()), 25u);
        EXPECT_EQ(counter.count, 20u);  // two full windows passed on
        EXPECT_EQ(target.data(), bytes.substr(0, 20));
        EXPECT_EQ(target.hand_overs(), 2u);
    }
    // Destroying the counter hands its last 5 bytes to the target, which keeps them once.
    EXPECT_EQ(target.data(), "abcdefghijklmnopqrst");
    target.flush();
    EXPECT_EQ(target.data(), "abcdefghijklmnopqrstuvwxy");

    const std::string data = random_bytes(50000, 2);
    // A window of 7 leaves 6 of the 50000 bytes over and one of 4096 leaves 848, so the count is
    // compared only after flush has passed on the remainder.
    for (uint64_t window : {uint64_t{1}, uint64_t{7}, uint64_t{4096}}) {
        FailingBufferedOStream t(kNoLimit, window);
        UTBufferedOStreamCounter counter(&t);
        EXPECT_EQ(put_chunks(counter, data, uint32_t(window)), data.size());
        EXPECT_TRUE(counter.flush());
        EXPECT_EQ(counter.count, data.size());
        EXPECT_EQ(t.data(), data);
    }
    // A target that refuses stops the counter, which keeps count of what it took.
    FailingBufferedOStream full(1000, 64);
    UTBufferedOStreamCounter counter(&full);
    uint64_t taken = put_chunks(counter, data, 9);
    EXPECT_TRUE(counter.eof);
    // Bytes can be accepted into the window and refused by the target later, so taken is only
    // bounded here. The target's data is checked exactly: 1000 bytes, a limit that falls 40 bytes
    // into the sixteenth 64-byte window.
    EXPECT_LT(taken, data.size());
    EXPECT_FALSE(counter.flush());
    EXPECT_EQ(full.data(), data.substr(0, 1000));
}

TEST(StreamCounter, BufferedInputSharesTheWindowAndHandsBackTheRest) {
    const std::string data = random_bytes(30000, 3);
    for (uint64_t step : {uint64_t{1}, uint64_t{13}, uint64_t{5000}}) {
        ChunkedBufferedIStream source(data, StepSizes(step, 4));
        UTBufferedIStreamCounter counter(&source);
        EXPECT_EQ(get_chunks(counter, 5), data);
        EXPECT_EQ(counter.count, data.size());
        EXPECT_TRUE(counter.eof);
    }
    // What the counter did not read stays for the next reader of its source.
    for (uint64_t read : {uint64_t{0}, uint64_t{1}, uint64_t{99}, uint64_t{12345}}) {
        ChunkedBufferedIStream source(data, StepSizes(1000, 6));
        {
            // The inner block destroys the counter before source is read again, and that is when
            // the unread part of the window goes back.
            UTBufferedIStreamCounter counter(&source);
            EXPECT_EQ(get_chunks(counter, 7, read), data.substr(0, read));
        }
        EXPECT_EQ(get_chunks(source, 8), data.substr(read));
    }
}

TEST(StreamCounter, SuspensionLetsOthersUseThePartner) {
    {
        FailingBufferedOStream target(kNoLimit, 100);
        UTBufferedOStreamCounter counter(&target);
        counter.put("abc", 3);
        // suspend gives the window back with abc already in it, so XYZ lands behind it. Nine bytes
        // do not fill the 100-byte window, so the order depends on suspend and resume alone.
        counter.suspend();
        target.put("XYZ", 3);
        counter.resume();
        counter.put("def", 3);
        EXPECT_TRUE(counter.flush());
        EXPECT_EQ(target.data(), "abcXYZdef");
        EXPECT_EQ(counter.count, 6u);
    }
    {
        // A stack of two counters: suspending the top suspends the one below, resuming the
        // top resumes it.
        FailingBufferedOStream target(kNoLimit, 100);
        UTBufferedOStreamCounter lower(&target);
        UTBufferedOStreamCounter upper(&lower);
        upper.put("abc", 3);
        upper.suspend();
        EXPECT_TRUE(lower.suspended);
        target.put("XYZ", 3);
        upper.resume();
        EXPECT_FALSE(lower.suspended);
        upper.put("def", 3);
        EXPECT_TRUE(upper.flush());
        EXPECT_EQ(target.data(), "abcXYZdef");
        EXPECT_EQ(upper.count, 6u);
        EXPECT_EQ(lower.count, 6u);
    }
    {
        ChunkedBufferedIStream source("abcdefghij", StepSizes(100));
        UTBufferedIStreamCounter counter(&source);
        char buf[8];
        ASSERT_EQ(counter.get(buf, 3), 3u);
        counter.suspend();
        counter.suspend();  // once is enough
        ASSERT_EQ(source.get(buf, 2), 2u);
        EXPECT_EQ(std::string(buf, 2), "de");
        counter.resume();
        EXPECT_EQ(get_chunks(counter, 1), "fghij");
        // 3 bytes before the suspension and 5 after it; the two read straight from source are not
        // counted.
        EXPECT_EQ(counter.count, 8u);
    }
}

TEST(StreamCounter, RegisterLinksOnce) {
    c_utils_list_base owner;
    FailingBufferedOStream t1, t2;
    {
        UTBufferedOStreamCounter a(&t1, &owner);
        UTBufferedOStreamCounter b(&t2, &owner);
        // The list is checked against addresses of the UTSuspendable part, which need not equal
        // the address of the whole counter.
        UTSuspendable& sa = a;
        UTSuspendable& sb = b;
        sa.Deregister();  // not registered: nothing
        EXPECT_TRUE(owner.empty());
        sa.Register();
        sa.Register();
        sb.Register();
        EXPECT_EQ(owner.first(), &sb);  // linked at the front
        EXPECT_EQ(owner.next(&sb), &sa);
        EXPECT_EQ(owner.next(&sa), nullptr);
        sb.Deregister();
        EXPECT_EQ(owner.first(), &sa);
        EXPECT_EQ(owner.last(), &sa);
        EXPECT_FALSE(sb.registered);
    }
    EXPECT_TRUE(owner.empty());  // a destroyed counter leaves the list
    UTBufferedOStreamCounter loose(&t1);
    loose.Register();  // no registry: nothing
    EXPECT_FALSE(loose.registered);
}

TEST(StreamCounter, BufferedCountersComeFromTheMemoryLayer) {
    FailingBufferedOStream t;
    ChunkedBufferedIStream s("abc");
    {
        testkit::FatalCapture fatal;
        testkit::HeapFault fault;
        // A new expression yields null when the class's operator new reports failure by returning
        // null instead of throwing; the constructor is then skipped, so t and s stay as they were.
        EXPECT_EQ(new UTBufferedOStreamCounter(&t), nullptr);
        EXPECT_EQ(new UTBufferedIStreamCounter(&s), nullptr);
        EXPECT_EQ(fault.failures(), 2);
    }
    auto* c = new UTBufferedOStreamCounter(&t);
    ASSERT_NE(c, nullptr);
    c->put("xy", 2);
    delete c;
    EXPECT_TRUE(t.flush());
    EXPECT_EQ(t.data(), "xy");
}

}  // namespace
