/*
 * Checks the compression streams against zlib itself: what they pack must decode with plain zlib
 * calls, and what plain zlib packs must come back through them unchanged. Seeded generators make
 * the data, put_chunks and get_all move it in uneven pieces, and through_ostream and
 * through_istream run a stream over a buffered or unbuffered partner and hand back output and
 * status together. Further tests cut or damage the input, let the target, the heap or the disk run
 * out, and expect the reason in status. The last test drives ZStrm without a stream around it, on
 * whole buffers. Random choices come from fixed seeds, so a failing round can be repeated.
 */
#include "utils/streams/ut_zipstream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "testkit/failing_stream.h"
#include "testkit/heap_fault.h"
#include "utils/os/posix_io.h"
#include "utils/streams/posix_stream.h"
#include "utils/streams/ut_memstream.h"

using namespace testkit;  // the stream doubles by their short names
using Bytes = std::string;

namespace {

// Text-like bytes that compress: words from a small vocabulary, numbers, some noise.
Bytes mixed_text(size_t n, uint32_t seed) {
    // The pick below is r % 13, so the table must keep 13 entries or that number must change with
    // it.
    static const char* const words[] = {"select", "from",   "where", "table", "row",   "log", "commit",
                                        "insert", "update", "value", "null",  "index", "page"};
    // The standard fixes what mt19937 yields for a seed, so the same n and seed give the same
    // bytes on any platform.
    std::mt19937 gen(seed);
    Bytes v;
    while (v.size() < n) {
        // One draw settles the kind of token, its value and the separator after it. For example r
        // = 21 has r % 10 = 1, so it adds the number "21", and r % 7 = 0, so a newline follows.
        uint32_t r = gen();
        if (r % 10 == 0) {
            for (int k = 0; k < 6; ++k) v += static_cast<char>(gen());
        } else if (r % 10 < 3) {
            v += std::to_string(r % 100000);
        } else {
            v += words[r % 13];
        }
        v += r % 7 == 0 ? '\n' : ' ';
    }
    // The loop stops at or past n, since a token is added whole; the cut makes the length exact
    // and may split the last word.
    v.resize(n);
    return v;
}

// Random sizes 1..max_chunk.
class Chunks {
  public:
    // The lower bound of 1 keeps the modulo in next() from dividing by zero.
    Chunks(size_t max_chunk, uint32_t seed) : max_(std::max<size_t>(max_chunk, 1)), gen_(seed) {}
    // The result is never 0, so a writer that steps by it moves forward with each chunk.
    size_t next() { return 1 + gen_() % max_; }

  private:
    size_t max_;
    std::mt19937 gen_;
};

// zlib's next_in is not const in its usual declaration, hence the cast; it only reads there. The
// same helper serves for next_out, where the string passed must be one that may be written to.
Bytef* zbytes(const Bytes& s) {
    return reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
}

// zlib itself, for checking that our output is the standard format and for making inputs.
Bytes ref_deflate(const Bytes& in, bool gzip) {
    z_stream z{};
    // 15 asks for a 32 KB window with a zlib wrapper; adding 16, which makes 31, asks for a gzip
    // wrapper instead.
    EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    // deflateBound needs the initialised stream, as the bound depends on its settings. With that
    // much room one Z_FINISH call can complete the data, which the check below relies on.
    Bytes out(deflateBound(&z, in.size()) + 32, '\0');
    z.next_in = zbytes(in);
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = zbytes(out);
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Decodes one member; false when zlib does not see one complete, valid member using all input.
bool ref_inflate(const Bytes& in, Bytes& out) {
    z_stream z{};
    // 47 is 15 + 32: the largest window, with zlib or gzip recognised from the header.
    if (inflateInit2(&z, 47) != Z_OK) return false;
    out.clear();
    unsigned char chunk[4096];
    z.next_in = zbytes(in);
    z.avail_in = static_cast<uInt>(in.size());
    int r;
    // Goes on while zlib reports Z_OK, taking up to 4096 bytes a pass. Truncated input ends the
    // loop too: with nothing left to read zlib makes no progress and returns Z_BUF_ERROR.
    do {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        r = inflate(&z, Z_NO_FLUSH);
        out.append(reinterpret_cast<char*>(chunk), sizeof chunk - z.avail_out);
    } while (r == Z_OK);
    // Reaching the end is not enough: bytes left over would mean a second member or junk after the
    // first, which the compressing streams must not write.
    bool whole = r == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole;
}

Bytes concat(const Bytes& a, const Bytes& b) {
    return a + b;
}

// Writes data to s in random chunks; the count taken.
size_t put_chunks(UTOStream& s, const Bytes& data, size_t max_chunk, uint32_t seed) {
    Chunks p(max_chunk, seed);
    size_t pos = 0;
    while (pos < data.size()) {
        size_t k = std::min(p.next(), data.size() - pos);
        size_t took = s.put(data.data() + pos, k);
        pos += took;
        // A short count means the stream has stopped, so offering the rest would be pointless. The
        // caller sees it as a result below data.size().
        if (took < k) break;
    }
    return pos;
}

// Reads s to its end with gets of random size.
Bytes get_all(UTIStream& s, size_t max_chunk, uint32_t seed) {
    Chunks p(max_chunk, seed);
    Bytes out;
    Bytes chunk(max_chunk, '\0');
    // The end is told by eof and not by a count of 0, so the last, possibly short, piece is still
    // appended before the loop ends.
    while (!s.eof) {
        size_t got = s.get(chunk.data(), p.next());
        out.append(chunk.data(), got);
    }
    return out;
}

// Runs data through an output stream of the algorithm into a buffered or unbuffered sink.
struct OResult {
    Bytes out;
    // Input bytes accepted by the puts, before finish; less than the input when the stream stopped
    // early.
    size_t taken;
    // Read after finish, so it also covers errors that show only when the data is ended.
    int status;
    bool finished;
};
OResult through_ostream(const Bytes& data, UTZipAlgorithm alg, bool buffered_sink, size_t chunk,
                        uint32_t seed) {
    OResult r;
    std::unique_ptr<UTOStream> sink;
    if (buffered_sink)
        sink = std::make_unique<FailingBufferedOStream>(kNoLimit, chunk);
    else
        sink = std::make_unique<FailingOStream>(kNoLimit, StepSizes(chunk, seed + 1));
    {
        // The inner scope destroys the stream before the sink's data is read. The destructor adds
        // nothing here, because finish has already set eof.
        UTZipOStream z(sink.get(), alg);
        r.taken = put_chunks(z, data, chunk, seed);
        r.finished = z.finish();
        r.status = z.status;
        // finish runs zlib until it stops or the sink refuses, and both paths set eof, so this
        // holds for failed runs as well.
        EXPECT_TRUE(z.eof);
    }
    if (buffered_sink)
        r.out = static_cast<FailingBufferedOStream*>(sink.get())->data();
    else
        r.out = static_cast<FailingOStream*>(sink.get())->data();
    return r;
}

struct IResult {
    Bytes out;
    int status;
};
IResult through_istream(const Bytes& data, UTZipAlgorithm alg, bool buffered_source, size_t chunk,
                        uint32_t seed) {
    std::unique_ptr<UTIStream> source;
    if (buffered_source)
        source = std::make_unique<ChunkedBufferedIStream>(data, StepSizes(chunk, seed + 2));
    else
        source = std::make_unique<ChunkedIStream>(data, StepSizes(chunk, seed + 2));
    // Declared after source and so destroyed before it; the stream keeps only a plain pointer to
    // its source.
    UTZipIStream z(source.get(), alg);
    IResult r;
    r.out = get_all(z, chunk, seed + 3);
    // get_all returns only at eof, so this is the final status and not one from the middle of the
    // data.
    r.status = z.status;
    // Asking for nothing after the end must be harmless and give 0.
    EXPECT_EQ(z.get(r.out.data(), 0), 0u);
    return r;
}

// Variant 0 leaves the format to be detected from the data; any other variant names the decoder
// that matches the compressor.
UTZipAlgorithm decompressor_for(UTZipAlgorithm compress, int variant) {
    if (variant == 0) return UT_ZIP_DECOMPRESS_ANY;
    return compress == UT_ZIP_COMPRESS_GZIP ? UT_ZIP_DECOMPRESS_GZIP : UT_ZIP_DECOMPRESS_ZLIB;
}

TEST(ZipStream, RoundTripsEveryDirectionAndPartnerWithRandomChunks) {
    struct Case {
        size_t size;
        bool text;
        size_t chunk;
    };
    // Sizes and chunks are mixed to cross the streams' own 1024-byte input and 4096-byte output
    // buffers, and to cover single-byte steps. The random data hardly compresses, so its output is
    // about as long as its input.
    const Case cases[] = {{1, true, 1},          {3, true, 7},        {1000, true, 13},
                          {70000, true, 5000},   {70000, false, 900}, {300000, true, 70000},
                          {200000, false, 4096}, {5000, true, 1}};
    uint32_t seed = 1;
    for (const auto& c : cases) {
        Bytes data = c.text ? mixed_text(c.size, seed) : random_bytes(c.size, seed);
        for (UTZipAlgorithm alg : {UT_ZIP_COMPRESS_ZLIB, UT_ZIP_COMPRESS_GZIP}) {
            // Two bits in one number: bit 0 picks a buffered partner, bit 1 picks both the
            // compressing side and the decoder. Partner 3, for instance, compresses through an
            // input stream over a buffered source and then decodes with the decoder for that one
            // format.
            for (int partner = 0; partner < 4; ++partner) {
                // A new seed per round changes the chunk sizes, while data stays as it was made
                // for the case.
                ++seed;
                SCOPED_TRACE("size " + std::to_string(c.size) + " alg " + std::to_string(alg) + " partner " +
                             std::to_string(partner));
                bool buffered = partner & 1;
                UTZipAlgorithm dec = decompressor_for(alg, partner >> 1);
                // Compress on the output side or the input side; either way zlib must read it.
                Bytes packed;
                if (partner < 2) {
                    OResult o = through_ostream(data, alg, buffered, c.chunk, seed);
                    EXPECT_TRUE(o.finished);
                    EXPECT_EQ(o.taken, data.size());
                    packed = o.out;
                } else {
                    IResult i = through_istream(data, alg, buffered, c.chunk, seed);
                    EXPECT_EQ(i.status, Z_OK);
                    packed = i.out;
                }
                Bytes check;
                // An assertion that ends the test, since decoding below would say nothing about
                // the decompressor if the packed bytes were already wrong.
                ASSERT_TRUE(ref_inflate(packed, check));
                ASSERT_EQ(check, data);
                // Decompress both ways.
                OResult o = through_ostream(packed, dec, !buffered, c.chunk, seed + 7);
                EXPECT_TRUE(o.finished);
                EXPECT_EQ(o.taken, packed.size());
                EXPECT_EQ(o.status, Z_OK);
                EXPECT_EQ(o.out, data);
                // The output stream above got !buffered and this one gets buffered, so one round
                // decodes with both kinds of partner.
                IResult i = through_istream(packed, dec, buffered, c.chunk, seed + 9);
                EXPECT_EQ(i.status, Z_OK);
                EXPECT_EQ(i.out, data);
            }
        }
    }
}

TEST(ZipStream, NothingInNothingOut) {
    // A compressor that never received a byte writes nothing at all.
    for (bool buffered : {false, true}) {
        // With no input there is no put, and finish alone reaches Deflate. That stops before
        // calling zlib because total_in is 0, so status keeps the Z_OK of the set-up and finish
        // reports success.
        OResult o = through_ostream({}, UT_ZIP_COMPRESS_ZLIB, buffered, 64, 5);
        EXPECT_TRUE(o.finished);
        EXPECT_TRUE(o.out.empty());
    }
    {
        FailingOStream sink;
        { UTZipCompressOStream z(&sink); }
        EXPECT_TRUE(sink.data().empty());
        // Here only the destructor ends the data. No bytes were made, so it never calls the sink,
        // and the eof it sets is its own and not the sink's.
        EXPECT_EQ(sink.calls(), 0u);
        EXPECT_FALSE(sink.eof);
    }
    // An input stream over an empty source delivers nothing and ends cleanly.
    for (UTZipAlgorithm alg : {UT_ZIP_COMPRESS_ZLIB, UT_ZIP_COMPRESS_GZIP, UT_ZIP_DECOMPRESS_ANY}) {
        // A decoder also ends cleanly: zlib can make no progress, but in_member is still 0, so
        // no_progress takes the end of input as a proper end and not as a cut.
        for (bool buffered : {false, true}) {
            Bytes empty;
            IResult i = through_istream(empty, alg, buffered, 16, 3);
            EXPECT_TRUE(i.out.empty());
            EXPECT_EQ(i.status, Z_OK);
        }
    }
}

TEST(ZipStream, SmallTextRoundTrips) {
    const Bytes abc = {'a', 'b', 'c'};
    for (UTZipAlgorithm alg : {UT_ZIP_COMPRESS_ZLIB, UT_ZIP_COMPRESS_GZIP}) {
        FailingOStream packed;
        {
            // finish is not called on purpose: the closing brace must write what zlib still holds,
            // or packed would lack its end and the decoding below would fail.
            UTZipOStream z(&packed, alg);
            EXPECT_EQ(z.put(abc.data(), 3), 3u);
        }
        // gzip members start with 1f 8b, zlib streams with 78.
        ASSERT_GE(packed.data().size(), 2u);
        // 0x78 follows from the defaults: the low four bits, 8, stand for deflate, and the high
        // four, 7, for a window of 2^(7+8) = 32768 bytes, which is window_bits 15.
        EXPECT_EQ(static_cast<unsigned char>(packed.data()[0]), alg == UT_ZIP_COMPRESS_GZIP ? 0x1f : 0x78);
        FailingOStream plain;
        {
            UTZipDecompressOStream z(&plain);
            EXPECT_EQ(z.put(packed.data().data(), packed.data().size()), packed.data().size());
            EXPECT_TRUE(z.finish());
        }
        EXPECT_EQ(plain.data(), abc);
    }
}

TEST(ZipStream, ConcatenatedMembersDecodeAsOneSequence) {
    const Bytes a = mixed_text(30000, 11);
    const Bytes b = random_bytes(5000, 12);
    const Bytes c = mixed_text(10, 13);
    struct Case {
        const char* name;
        Bytes packed;
        Bytes plain;
    };
    const Case cases[] = {
        {"zlib zlib", concat(ref_deflate(a, false), ref_deflate(b, false)), concat(a, b)},
        {"gzip gzip gzip", concat(concat(ref_deflate(a, true), ref_deflate(b, true)), ref_deflate(c, true)),
         concat(concat(a, b), c)},
        {"gzip zlib", concat(ref_deflate(c, true), ref_deflate(a, false)), concat(c, a)},
        {"empty members",
         concat(concat(ref_deflate({}, false), ref_deflate(c, false)), ref_deflate({}, true)), c},
    };
    for (const auto& k : cases) {
        // With steps of 1 a member's last byte ends a put, so Inflate must remember member_ended
        // until the next byte comes. Large steps can put a boundary inside one call, where Inflate
        // resets zlib and loops.
        for (size_t chunk : {size_t{1}, size_t{17}, size_t{1000}, size_t{100000}}) {
            SCOPED_TRACE(std::string(k.name) + " chunk " + std::to_string(chunk));
            for (bool buffered : {false, true}) {
                OResult o = through_ostream(k.packed, UT_ZIP_DECOMPRESS_ANY, buffered, chunk, 21);
                EXPECT_TRUE(o.finished);
                EXPECT_EQ(o.status, Z_OK);
                EXPECT_EQ(o.out, k.plain);
                IResult i = through_istream(k.packed, UT_ZIP_DECOMPRESS_ANY, buffered, chunk, 22);
                EXPECT_EQ(i.status, Z_OK);
                EXPECT_EQ(i.out, k.plain);
            }
        }
    }
    // Members of one format only: a gzip decoder refuses a zlib member that follows.
    Bytes mixed = concat(ref_deflate(c, true), ref_deflate(c, false));
    // The first member's bytes must arrive although the put that meets the second header fails:
    // _internal_put passes on what was made before it looks at Inflate's result.
    OResult o = through_ostream(mixed, UT_ZIP_DECOMPRESS_GZIP, false, 100, 1);
    EXPECT_FALSE(o.finished);
    EXPECT_EQ(o.status, Z_DATA_ERROR);
    EXPECT_EQ(o.out, c);
}

TEST(ZipStream, TruncatedDataStopsWithDataError) {
    const Bytes plain = mixed_text(20000, 31);
    for (bool gzip : {false, true}) {
        const Bytes packed = ref_deflate(plain, gzip);
        // Every cut of the header and trailer, and a spread of cuts inside the data.
        std::vector<size_t> cuts;
        // Starts at 1, because a cut at 0 is empty input, which ends cleanly. Up to 19 covers the
        // 2-byte zlib and the 10-byte gzip header.
        for (size_t k = 1; k < 20; ++k) cuts.push_back(k);
        // The last 11 bytes take in the whole trailer, 4 bytes for zlib and 8 for gzip. Cut there,
        // all the text may already be out and the status still has to be an error.
        for (size_t k = 1; k < 12; ++k) cuts.push_back(packed.size() - k);
        for (size_t k = 20; k < packed.size() - 12; k += 397) cuts.push_back(k);
        for (size_t cut : cuts) {
            SCOPED_TRACE(std::string(gzip ? "gzip" : "zlib") + " cut " + std::to_string(cut));
            Bytes part(packed.begin(), packed.begin() + static_cast<long>(cut));
            for (bool buffered : {false, true}) {
                OResult o = through_ostream(part, UT_ZIP_DECOMPRESS_ANY, buffered, 300, uint32_t(cut));
                EXPECT_FALSE(o.finished);
                EXPECT_EQ(o.status, Z_DATA_ERROR);
                EXPECT_LE(o.out.size(), plain.size());
                // What was decoded before the cut is delivered and has to be a true beginning of
                // the text.
                EXPECT_TRUE(std::equal(o.out.begin(), o.out.end(), plain.begin()));
                IResult i = through_istream(part, UT_ZIP_DECOMPRESS_ANY, buffered, 300, uint32_t(cut));
                EXPECT_EQ(i.status, Z_DATA_ERROR);
                EXPECT_TRUE(std::equal(i.out.begin(), i.out.end(), plain.begin()));
            }
        }
        // A second member cut short after a whole first one.
        Bytes two = concat(packed, Bytes(packed.begin(), packed.begin() + 40));
        OResult o = through_ostream(two, UT_ZIP_DECOMPRESS_ANY, false, 512, 3);
        // The first bytes of the second member set in_member again, so the clean end of the first
        // one does not hide the cut.
        EXPECT_EQ(o.status, Z_DATA_ERROR);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), o.out.begin()));
    }
}

TEST(ZipStream, CorruptInputGivesAnErrorNeverACrash) {
    const Bytes plain = mixed_text(8000, 41);
    std::mt19937 gen(42);
    for (bool gzip : {false, true}) {
        const Bytes packed = ref_deflate(plain, gzip);
        for (int round = 0; round < 300; ++round) {
            Bytes bad = packed;
            int flips = 1 + round % 4;
            // The mask runs from 1 to 255 and is never 0, so one flip changes its byte. Two flips
            // may hit the same byte and cancel out, one reason why Z_OK is accepted below when the
            // text is intact.
            for (int f = 0; f < flips; ++f) bad[gen() % bad.size()] ^= static_cast<char>(1 + gen() % 255);
            for (bool out_side : {false, true}) {
                int status;
                Bytes out;
                if (out_side) {
                    OResult o = through_ostream(bad, UT_ZIP_DECOMPRESS_ANY, round & 1, 700, round);
                    status = o.status;
                    out = o.out;
                } else {
                    IResult i = through_istream(bad, UT_ZIP_DECOMPRESS_ANY, round & 1, 700, round);
                    status = i.status;
                    out = i.out;
                }
                // A change the checksums cannot see must still decode to the original.
                if (status == Z_OK) {
                    EXPECT_EQ(out, plain) << "round " << round;
                }
            }
        }
    }
    // Input that was never compressed, and data after a valid member.
    for (const Bytes& junk :
         {random_bytes(5000, 1), mixed_text(5000, 2), concat(ref_deflate(plain, false), Bytes(9, 0))}) {
        // Zero bytes after a valid member are not skipped as padding: Inflate takes them for the
        // start of another compressed stream, and zlib refuses that header.
        OResult o = through_ostream(junk, UT_ZIP_DECOMPRESS_ANY, false, 200, 7);
        EXPECT_FALSE(o.finished);
        EXPECT_NE(o.status, Z_OK);
        IResult i = through_istream(junk, UT_ZIP_DECOMPRESS_ANY, true, 200, 7);
        EXPECT_NE(i.status, Z_OK);
    }
}

TEST(ZipStream, RefusedWriteBelowStopsTheStream) {
    const Bytes text = mixed_text(200000, 51);
    const Bytes noise = random_bytes(60000, 52);
    const Bytes packed = ref_deflate(text, true);
    struct Case {
        const char* name;
        UTZipAlgorithm alg;
        const Bytes* in;
    };
    const Case cases[] = {{"compress text", UT_ZIP_COMPRESS_ZLIB, &text},
                          {"compress noise", UT_ZIP_COMPRESS_GZIP, &noise},
                          {"decompress", UT_ZIP_DECOMPRESS_ANY, &packed}};
    for (const auto& c : cases) {
        // What the whole output would be, to place limits before, inside and at its end.
        OResult whole = through_ostream(*c.in, c.alg, false, 5000, 1);
        ASSERT_TRUE(whole.finished);
        const size_t total = whole.out.size();
        // 4095 to 4097 lie around the 4096-byte buffer used for an unbuffered target, so the
        // refusal falls just before, at and after the end of a full buffer. With total - 1 only
        // the last byte is refused.
        for (size_t limit : {size_t{0}, size_t{1}, size_t{100}, size_t{4095}, size_t{4096}, size_t{4097},
                             total / 2, total - 1}) {
            for (bool buffered : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(limit) +
                             (buffered ? " window" : ""));
                std::unique_ptr<UTOStream> sink;
                if (buffered)
                    sink = std::make_unique<FailingBufferedOStream>(limit, 1000);
                else
                    sink = std::make_unique<FailingOStream>(limit, StepSizes(1000, 3));
                // Declared after sink and so destroyed first, while its target still exists.
                UTZipOStream z(sink.get(), c.alg);
                size_t pos = 0;
                bool refused = false;
                while (pos < c.in->size()) {
                    size_t k = std::min<size_t>(7000, c.in->size() - pos);
                    size_t took = z.put(c.in->data() + pos, k);
                    if (took < k) {
                        refused = true;
                        // A refused put reports 0 even if zlib had already consumed part of the
                        // bytes, so the count does not tell how far the data got.
                        EXPECT_EQ(took, 0u);
                        break;
                    }
                    pos += k;
                }
                // The failure shows at the put that met it, or at the end for output zlib still
                // held; never not at all.
                if (limit <= total / 2) {
                    EXPECT_TRUE(refused);
                }
                // After a refused put, finish does no more work and Z_ERRNO stands. Otherwise the
                // refusal turns up in finish's own writes or in the target's flush.
                EXPECT_FALSE(z.finish());
                EXPECT_TRUE(z.eof);
                EXPECT_EQ(z.status, Z_ERRNO);
                if (refused) {
                    EXPECT_EQ(z.put(c.in->data(), 1), 0u);
                }
                EXPECT_FALSE(z.flush());
            }
        }
    }
}

TEST(ZipStream, OutOfMemoryInsideZlibStopsTheStream) {
    const Bytes plain = mixed_text(50000, 61);
    const Bytes packed = ref_deflate(plain, false);
    {
        // The set-up itself fails.
        testkit::FatalCapture fatal;
        testkit::HeapFault fault;
        FailingOStream sink;
        UTZipOStream z(&sink, UT_ZIP_COMPRESS_ZLIB);
        // zip_alloc hands zlib a null block, and zlib's set-up answers Z_MEM_ERROR. The stream
        // then counts as not initialised: the put below ends it without running zlib, and this
        // status is kept.
        EXPECT_EQ(z.status, Z_MEM_ERROR);
        EXPECT_EQ(z.put(plain.data(), 10), 0u);
        EXPECT_TRUE(z.eof);
        EXPECT_FALSE(z.finish());
        EXPECT_GT(fault.failures(), 0);
    }
    {
        // The decoder's window is allocated on first output: the failure comes mid-stream.
        testkit::FatalCapture fatal;
        // One allocation is let through, enough for the decoder's state, so the set-up below still
        // reports Z_OK; the window that follows is refused.
        testkit::HeapFault fault(1);
        ChunkedBufferedIStream source(packed, StepSizes(500, 2));
        UTZipDecompressIStream z(&source);
        EXPECT_EQ(z.status, Z_OK);
        Bytes out = get_all(z, 1000, 3);
        EXPECT_TRUE(z.eof);
        EXPECT_EQ(z.status, Z_MEM_ERROR);
        EXPECT_GT(fault.failures(), 0);
        EXPECT_GE(fatal.count(), 1);
    }
    {
        // zlib's blocks come from the memory layer.
        testkit::HeapFault count(INT64_MAX, 0);
        // A null source will do because the constructor only stores it and nothing is read here.
        // The limit is too high to be reached, so the fault object merely counts.
        UTZipIStream z(nullptr, UT_ZIP_COMPRESS_GZIP);
        EXPECT_GT(count.attempts(), 0);
    }
}

TEST(ZipStream, BadSetUpAndSilentSourcesEnd) {
    // An unknown algorithm or a window size zlib refuses stops at the first transfer.
    struct Case {
        int alg;
        int window;
        int status;
    };
    // 7 is no listed algorithm and ends in the constructor's default branch; the enum's fixed
    // int32_t type makes the cast well defined. Windows of 3 and 99 are outside what zlib accepts
    // for deflate and inflate.
    const Case cases[] = {{7, 15, Z_STREAM_ERROR}, {0, 3, Z_STREAM_ERROR}, {2, 99, Z_STREAM_ERROR}};
    for (const auto& c : cases) {
        FailingOStream sink;
        Bytes data = mixed_text(100, 1);
        {
            UTZipOStream z(&sink, static_cast<UTZipAlgorithm>(c.alg), -1, c.window);
            EXPECT_EQ(z.status, c.status);
            EXPECT_EQ(z.put(data.data(), data.size()), 0u);
            EXPECT_FALSE(z.finish());
        }
        ChunkedBufferedIStream source(data, StepSizes(10, 1));
        UTZipIStream zi(&source, static_cast<UTZipAlgorithm>(c.alg), -1, c.window);
        unsigned char buf[64];
        EXPECT_EQ(zi.get(buf, sizeof buf), 0u);
        EXPECT_TRUE(zi.eof);
        // Deflate and Inflate return before they write status when the set-up failed, so the first
        // cause is still there after the transfer.
        EXPECT_EQ(zi.status, c.status);
    }
    // A source that delivers nothing without ever setting its flag must not hold the reader
    // in a loop.
    struct Silent : UTIStream {
        uint64_t do_get(unsigned char*, uint64_t) override { return 0; }
    };
    for (UTZipAlgorithm alg : {UT_ZIP_COMPRESS_ZLIB, UT_ZIP_DECOMPRESS_ANY}) {
        Silent s;
        UTZipIStream z(&s, alg);
        unsigned char buf[16];
        // held stays 0 after the read, which do_get takes as the end of the source. Neither
        // direction has begun a compressed stream, so both stop without output.
        EXPECT_EQ(z.get(buf, sizeof buf), 0u);
        EXPECT_TRUE(z.eof);
    }
}

// A disk that fills up after a number of bytes.
std::atomic<size_t> g_disk_room{SIZE_MAX};
// Acts like a disk that is nearly full: a write that fits in part returns a short count, and only
// the next one fails. With room for 4096, a write of 5000 gives 4096, then -1 with ENOSPC.
ssize_t full_disk_write(int fd, const void* buf, size_t n) {
    size_t room = g_disk_room.load();
    if (room == 0) {
        errno = ENOSPC;
        return -1;
    }
    size_t k = std::min(n, room);
    ssize_t r = ::write(fd, buf, k);
    // Only bytes really written are charged, so the room used up equals the length of the file;
    // the test below depends on that.
    if (r > 0) g_disk_room -= static_cast<size_t>(r);
    return r;
}

TEST(ZipStream, CompressedFileOnAFullDiskIsAFailedWrite) {
    const Bytes text = mixed_text(300000, 71);
    // The process id keeps test runs going on at the same time from sharing a file.
    const std::string path = ::testing::TempDir() + "kx_zip_" + std::to_string(getpid());
    PosixIOCalls calls{};
    calls.write_fn = full_disk_write;
    posix_io_set_calls(&calls);
    size_t whole = 0;
    // The unlimited round has to come first, as it measures whole. The 1 at the end is only a
    // marker, replaced by whole - 1 once that is known.
    for (size_t room : {SIZE_MAX, size_t{0}, size_t{4096}, size_t{20000}, size_t{1}}) {
        if (room == 1) room = whole - 1;  // only the very last byte does not fit
        SCOPED_TRACE("room " + std::to_string(room));
        g_disk_room = room;
        PosixOStream file;
        ASSERT_TRUE(file.open(path.c_str(), POSIX_OSTREAM_FLAGS, 0600));
        unsigned char window[4096];
        // Compressed bytes collect in this window before they reach the file, so a full disk may
        // be noticed only when finish flushes it.
        UTOStreamBuffer buffered(&file, window, sizeof window);
        UTZipCompressOStream z(&buffered);
        // The count is checked only without a limit: on a full disk the failure may come at a put
        // or not before finish.
        const size_t taken = put_chunks(z, text, 10000, 5);
        if (room == SIZE_MAX) {
            EXPECT_EQ(taken, text.size());
        }
        const bool ok = z.finish();
        EXPECT_EQ(ok, room == SIZE_MAX);
        if (ok) {
            // Taken after finish, which has flushed the window, so it is the length of the
            // complete file.
            whole = SIZE_MAX - g_disk_room.load();
            continue;
        }
        EXPECT_EQ(z.status, Z_ERRNO);
        // The compressing stream says only that the target refused; the system's reason is kept by
        // the file stream.
        EXPECT_EQ(file.error.code, ENOSPC);
    }
    posix_io_set_calls(nullptr);
    // The complete file reads back through a decompressing input stream.
    g_disk_room = SIZE_MAX;
    {
        // The file is written anew, because the last round above left it incomplete.
        PosixOStream file;
        ASSERT_TRUE(file.open(path.c_str(), POSIX_OSTREAM_FLAGS, 0600));
        UTZipCompressOStream z(&file);
        ASSERT_EQ(z.put(text.data(), text.size()), text.size());
        ASSERT_TRUE(z.finish());
    }
    PosixIStream file;
    ASSERT_TRUE(file.open(path.c_str(), O_RDONLY, 0));
    UTZipDecompressIStream z(&file);
    EXPECT_EQ(get_all(z, 5000, 1), text);
    EXPECT_EQ(z.status, Z_OK);
    std::remove(path.c_str());
}

}  // namespace

// Whole buffers packed and unpacked by one stream used again: the bytes are those of zlib's one-shot
// compress at the same level; a body that does not fit, one cut short, one damaged and one of
// another stream kind are refused with the reason in status.
TEST(ZipStream, WholeBuffersAndTheirChecksums) {
    std::string text;
    // 7919 and 1000 share no factor, so the numbers pass through 0 to 999 in scrambled order (0,
    // 919, 838, ...) and repeat after 1000 rows, which gives the compressor long matches.
    for (int i = 0; i < 5000; ++i) text += "row " + std::to_string(i * 7919 % 1000) + "\n";
    uLongf one_shot_n = compressBound(text.size());
    std::string one_shot(one_shot_n, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(one_shot.data()), &one_shot_n,
                        reinterpret_cast<const Bytef*>(text.data()), text.size(), 6),
              Z_OK);
    // compress2 has replaced the bound in one_shot_n with the real length, and the spare zero
    // bytes must go before the comparison.
    one_shot.resize(one_shot_n);

    // Equal bytes need equal settings: compress2 also uses a 15-bit window, memory level 8 and the
    // default strategy, with the level 6 passed above.
    ZStrm packer(UT_ZIP_COMPRESS_ZLIB, 6, 15, 8, Z_DEFAULT_STRATEGY);
    std::string packed;
    for (int round = 0; round < 2; ++round) {  // the second after a reset
        // A finished stream takes no more input until it is reset. The first round skips the
        // reset, so both a fresh and a reused stream are compared.
        ASSERT_TRUE(round == 0 || packer.Reset());
        packed.assign(ZipCompressBound(text.size()), '\0');
        uint64_t n = packed.size();
        ASSERT_TRUE(packer.DeflateAll(text.data(), text.size(), packed.data(), &n));
        packed.resize(n);
        EXPECT_EQ(packed, one_shot) << round;
    }
    uint64_t tight = packed.size() / 2;
    std::string small(tight, '\0');
    ASSERT_TRUE(packer.Reset());
    EXPECT_FALSE(packer.DeflateAll(text.data(), text.size(), small.data(), &tight));
    // With the output area full and the end not reached, Whole reports missing room, not damaged
    // data.
    EXPECT_EQ(packer.status, Z_BUF_ERROR);

    std::string damaged = packed;
    // The mask is not 0, so the byte is sure to change.
    damaged[damaged.size() / 2] ^= 0x55;
    // The first case has room for exactly the text, yet zlib must still read the trailer with no
    // room left, so Whole does not stop an inflate at a full area. A cut gives Z_BUF_ERROR here,
    // where the streams report Z_DATA_ERROR. Plain text fails at once: its first byte, 'r' or
    // 0x72, has 2 in the low four bits where deflate needs 8.
    struct Case {
        const char* what;
        std::string in;
        uint64_t room;
        int status;  // 0: the text comes back
    } cases[] = {
        {"whole", packed, text.size(), 0},
        {"with bytes after it", packed + "more", text.size(), 0},
        {"too little room", packed, text.size() - 1, Z_BUF_ERROR},
        {"cut short", packed.substr(0, packed.size() - 5), text.size(), Z_BUF_ERROR},
        {"damaged", damaged, text.size(), Z_DATA_ERROR},
        {"not compressed", text, text.size(), Z_DATA_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new stream per case keeps a failure from affecting the next one. Level, memory level
        // and strategy are not used when decompressing.
        ZStrm unpacker(UT_ZIP_DECOMPRESS_ZLIB, 0, 15, 8, Z_DEFAULT_STRATEGY);
        std::string out(c.room, '\0');
        uint64_t n = out.size();
        const bool ok = unpacker.InflateAll(c.in.data(), c.in.size(), out.data(), &n);
        EXPECT_EQ(ok, c.status == 0);
        if (ok) {
            EXPECT_EQ(out.substr(0, n), text);
        } else {
            EXPECT_EQ(unpacker.status, c.status);
        }
    }
    // A stream of one direction does not serve the other.
    uint64_t n = 0;
    // Refused by the direction check before any zlib call, so the small buffer and the room of 0
    // play no part.
    EXPECT_FALSE(packer.InflateAll(packed.data(), packed.size(), small.data(), &n));

    // Length 0 must give back the starting sum of 1: the loop in ZipAdler32 runs once with an
    // empty slice. zlib's own starting value is fetched in the comparison by passing it a null
    // buffer.
    for (size_t length : {size_t{0}, size_t{1}, size_t{68}, text.size()}) {
        EXPECT_EQ(ZipAdler32(1, text.data(), length),
                  adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(text.data()), uInt(length)));
    }
    // Continued over two pieces as over one.
    EXPECT_EQ(ZipAdler32(ZipAdler32(1, text.data(), 100), text.data() + 100, 50),
              ZipAdler32(1, text.data(), 150));
}
