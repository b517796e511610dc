// Compression streams against zlib called directly, on the same 64 MiB of mixed text, with the
// same level (zlib's default), window (15 bits), memory level and strategy. What is measured is
// the streams' own cost around deflate and inflate.
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "utils/streams/ut_memstream.h"
#include "utils/streams/ut_zipstream.h"

namespace {

// Runs the stream classes and bare zlib over two shared buffers, each made once on first use:
// plain() feeds the deflate pair, and packed(), derived from it, feeds the inflate pair. Each
// iteration sets up its stream or z_stream anew, so that cost is timed on both sides, while the
// input and output buffers are made before the loop. Every side checks its result, so a short or
// failed run is not reported as a fast one.
constexpr size_t kBytes = size_t{64} << 20;

// Words, numbers, punctuation and a little noise: compresses about as well as a data file.
const std::vector<unsigned char>& plain() {
    static const std::vector<unsigned char> data = [] {
        static const char* const words[] = {"select", "from",   "where",  "table",    "row",
                                            "log",    "commit", "insert", "update",   "value",
                                            "null",   "index",  "page",   "customer", "order",
                                            "amount", "date",   "name",   "city",     "status"};
        // A fixed seed, and a generator whose output the C++ standard defines, give the same text
        // on every run.
        std::mt19937 gen(7);
        std::vector<unsigned char> v;
        // The last pass can overshoot by a few bytes; the spare room avoids a reallocation of the
        // whole buffer for them.
        v.reserve(kBytes + 32);
        // One number picks both the token and its separator. 45 gives "log" and a newline (45 % 16
        // is 13, 45 % 20 is 5, 45 % 9 is 0); 35 gives "35" and a comma (35 % 16 is 3, 35 % 5 is
        // 0).
        while (v.size() < kBytes) {
            uint32_t r = gen();
            if (r % 16 == 0) {
                for (int k = 0; k < 4; ++k) v.push_back(static_cast<unsigned char>(gen()));
            } else if (r % 16 < 5) {
                for (char c : std::to_string(r % 1000000)) v.push_back(static_cast<unsigned char>(c));
            } else {
                for (const char* w = words[r % 20]; *w; ++w) v.push_back(static_cast<unsigned char>(*w));
            }
            v.push_back(r % 9 == 0 ? '\n' : (r % 5 == 0 ? ',' : ' '));
        }
        // Cuts off the overshoot, so the size is exactly kBytes, which the casts to uInt and the
        // inflate checks rely on.
        v.resize(kBytes);
        return v;
    }();
    return data;
}

// zlib's own compression of the text, the input of the inflate pair.
const std::vector<unsigned char>& packed() {
    static const std::vector<unsigned char> data = [] {
        z_stream z{};
        deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
        // Asked after deflateInit2 because the bound depends on the chosen parameters; with this
        // much room a single Z_FINISH call completes the stream.
        std::vector<unsigned char> out(deflateBound(&z, kBytes));
        z.next_in = const_cast<Bytef*>(plain().data());
        z.avail_in = static_cast<uInt>(kBytes);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        deflateEnd(&z);
        return out;
    }();
    return data;
}

// Counts uncompressed bytes in both directions, so deflate and inflate rates can be set side by
// side.
void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void Deflate_ours(benchmark::State& state) {
    const auto& in = plain();
    std::vector<unsigned char> out(compressBound(kBytes));
    for (auto _ : state) {
        // Declared before z, which writes into it, and so destroyed after it.
        UTBufOStream target(out.data(), out.size());
        UTZipOStream z(&target, UT_ZIP_COMPRESS_ZLIB, Z_DEFAULT_COMPRESSION, 15, 8, Z_DEFAULT_STRATEGY);
        z.put(in.data(), in.size());
        // Deflate holds data back until it is told to end, so the output is complete only after
        // finish().
        if (!z.finish()) state.SkipWithError("compression failed");
        benchmark::DoNotOptimize(target.count());
    }
    set_bytes(state);
}

void Deflate_ref(benchmark::State& state) {
    const auto& in = plain();
    std::vector<unsigned char> out(compressBound(kBytes));
    for (auto _ : state) {
        z_stream z{};
        deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
        z.next_in = const_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        // Z_OK would mean that output was still waiting for room; only Z_STREAM_END shows that all
        // of it was written.
        if (deflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("compression failed");
        benchmark::DoNotOptimize(z.total_out);
        deflateEnd(&z);
    }
    set_bytes(state);
}

void Inflate_ours(benchmark::State& state) {
    const auto& in = packed();
    std::vector<unsigned char> out(kBytes);
    for (auto _ : state) {
        UTBufIStream source(in.data(), in.size());
        UTZipIStream z(&source, UT_ZIP_DECOMPRESS_ZLIB, Z_DEFAULT_COMPRESSION, 15, 8, Z_DEFAULT_STRATEGY);
        // The whole text is asked for in one call, so any smaller count means the data ended early
        // or failed to decode.
        if (z.get(out.data(), out.size()) != kBytes) state.SkipWithError("decompression failed");
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state);
}

void Inflate_ref(benchmark::State& state) {
    const auto& in = packed();
    std::vector<unsigned char> out(kBytes);
    for (auto _ : state) {
        z_stream z{};
        // The window must be at least as large as the 15 bits packed() was compressed with.
        inflateInit2(&z, 15);
        z.next_in = const_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        // One call is enough, as all the input and room for all the output are at hand.
        // Z_STREAM_END also means that the checksum at the end of the data matched.
        if (inflate(&z, Z_NO_FLUSH) != Z_STREAM_END) state.SkipWithError("decompression failed");
        benchmark::DoNotOptimize(out.data());
        inflateEnd(&z);
    }
    set_bytes(state);
}

}  // namespace

BENCHMARK(Deflate_ours)->Name("deflate/ours")->Unit(benchmark::kMillisecond)->MinTime(10);
BENCHMARK(Deflate_ref)->Name("deflate/ref")->Unit(benchmark::kMillisecond)->MinTime(10);
BENCHMARK(Inflate_ours)->Name("inflate/ours")->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(Inflate_ref)->Name("inflate/ref")->Unit(benchmark::kMillisecond)->MinTime(5);
