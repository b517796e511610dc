// The compression layer of a stream stack against zlib called directly, on the same 16 MiB of
// mixed text written in 4 KiB pieces and flushed once at the end (level, window, memory level
// and strategy alike); then the same data read back. The ratio each side reached is a counter.
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>

#include "bench_ratio.h"
#include "streams/zlib/css_zlib.h"
#include "utils/config/option_list.h"

namespace {

// Runs a zlib stream layer on top of Memory, which stands in for the network: compressed output
// gathers in its out string and input is served from its in string. The reference side feeds zlib
// in pieces of the same size. zlib_compress() has two roles, as the timed work of Compress_ref and
// as the source of the data both decompression benchmarks read. Each iteration builds its stack or
// z_stream anew, so set-up is part of the time.
constexpr size_t kBytes = size_t{16} << 20;
constexpr size_t kPiece = 4096;

const std::string& plain() {
    static const std::string data = [] {
        static const char* const words[] = {"select", "from",     "where",  "table", "row",
                                            "commit", "insert",   "update", "value", "null",
                                            "index",  "customer", "order",  "amount"};
        std::mt19937 gen(7);
        std::string s;
        // Each pass adds a word, then a number or a space. 12800 gives "row3": 12800 % 14 is 4,
        // 12800 >> 8 is 50, a multiple of 5, and 12800 >> 12 is 3. 257 gives "commit" and a space.
        while (s.size() < kBytes) {
            uint32_t r = gen();
            s += words[r % 14];
            s += (r >> 8) % 5 == 0 ? std::to_string(r >> 12) : " ";
        }
        // The last pass may run over, so the text is cut to exactly kBytes, the total the
        // decompression checks expect.
        s.resize(kBytes);
        return s;
    }();
    return data;
}

// The bottom of the stack: keeps what is written, serves what it holds.
class Memory : public ClientSyncStreamBase {
  public:
    // The first argument is null because no stream lies below this one.
    Memory(CSSError* e, const CSSCallbacks* cb) : ClientSyncStreamBase(nullptr, e, cb, nullptr) {}
    bool Init(OptionList*) override { return true; }
    bool Fini() override { return true; }
    bool OpenConnection() override { return true; }
    bool CloseConnection() override { return true; }
    // Takes all n bytes at once, so the layer above never meets a short write.
    int64_t WriteImmediate(const void* d, size_t n) override {
        out.append(static_cast<const char*>(d), n);
        return static_cast<int64_t>(n);
    }
    int64_t ReadImmediate(void* b, size_t n) override {
        // at never passes in.size(), so the subtraction cannot wrap. With 1000 bytes held and at
        // at 900, a request for 512 returns 100 and the next one returns 0, the end of the data.
        size_t k = std::min(n, in.size() - at);
        memcpy(b, in.data() + at, k);
        at += k;
        return static_cast<int64_t>(k);
    }
    bool Flush(bool) override { return true; }
    bool SetOption(css_internal_stream_id, CSSOption, void*, size_t) override { return true; }
    intptr_t GetProperty(css_internal_stream_id, CSSProperty, void*) override { return 0; }
    bool DoLiveness() override { return true; }
    std::string out, in;
    size_t at = 0;
};

// The data ends with a full flush and not with Z_FINISH, so it has no end marker. Its readers
// therefore judge success by the byte count and not by Z_STREAM_END.
std::string zlib_compress() {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    std::string out;
    unsigned char buffer[4096];
    const std::string& p = plain();
    for (size_t at = 0; at < p.size(); at += kPiece) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data() + at));
        z.avail_in = static_cast<uInt>(std::min(kPiece, p.size() - at));
        // True once, for the piece at 16773120, where adding 4096 reaches the full 16777216 bytes.
        bool last = at + kPiece >= p.size();
        do {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            deflate(&z, last ? Z_FULL_FLUSH : Z_NO_FLUSH);
            out.append(reinterpret_cast<char*>(buffer), sizeof buffer - z.avail_out);
        } while (z.avail_in > 0 || (last && z.avail_out == 0));
    }
    deflateEnd(&z);
    return out;
}

void Compress_ours(benchmark::State& state) {
    plain();  // made before the clock runs
    size_t out = 0;
    for (auto _ : state) {
        CSSCallbacks cb;
        CSSError e(&cb);
        auto* bottom = css_new<Memory>(&cb, &e, &cb);
        auto* z = CreateZlibCompressionStream(bottom, &e, &cb, nullptr);
        OptionList* o = CreateOptionList();
        const std::string& p = plain();
        // ok carries the first failure through the steps that follow: the write loop stops and the
        // flush is skipped, but the stack is still taken down before the error is reported.
        bool ok = z->Init(o);
        for (size_t at = 0; ok && at < p.size(); at += kPiece)
            ok = z->WriteImmediate(p.data() + at, std::min(kPiece, p.size() - at)) > 0;
        // Without the flush, text still held inside the compressor would be missing from
        // bottom->out and from the ratio.
        ok = ok && z->Flush(false);
        // Read while the stack still exists. kStartCompressSize is taken off so that the ratio
        // compares compressed data with compressed data.
        out = bottom->out.size() - kStartCompressSize;
        z->Fini();
        z->Destroy();
        o->Destroy();
        if (!ok) return state.SkipWithError("compression failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes));
    // The share saved, not the share left: 4 MiB out of 16 MiB would show as 75.
    state.counters["ratio%"] = 100.0 * (1.0 - static_cast<double>(out) / kBytes);
}

void Compress_ref(benchmark::State& state) {
    plain();
    size_t out = 0;
    for (auto _ : state) out = zlib_compress().size();
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes));
    state.counters["ratio%"] = 100.0 * (1.0 - static_cast<double>(out) / kBytes);
}

void Decompress_ours(benchmark::State& state) {
    static const std::string compressed = zlib_compress();
    // The length is given because the bytes include zeros; without it the string would stop after
    // the first byte.
    std::string answer("\x05\x00\x64\x00\x03\x02\x00", 7);
    std::string buffer(kPiece, '\0');
    for (auto _ : state) {
        CSSCallbacks cb;
        CSSError e(&cb);
        auto* bottom = css_new<Memory>(&cb, &e, &cb);
        // Filled before the layer is created, so that the seven bytes are the first thing it can
        // read, with the compressed data right behind them.
        bottom->in = answer + compressed;
        auto* z = CreateZlibCompressionStream(bottom, &e, &cb, nullptr);
        OptionList* o = CreateOptionList();
        size_t total = 0;
        if (z->Init(o))
            for (int64_t n; (n = z->ReadImmediate(&buffer[0], buffer.size())) > 0;)
                total += static_cast<size_t>(n);
        z->Fini();
        z->Destroy();
        o->Destroy();
        if (total != kBytes) return state.SkipWithError("decompression failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes));
}

void Decompress_ref(benchmark::State& state) {
    static const std::string compressed = zlib_compress();
    std::string buffer(kPiece, '\0');
    for (auto _ : state) {
        z_stream z{};
        inflateInit2(&z, 15);
        size_t total = 0;
        // The same 512-byte input pieces the layer reads from below.
        for (size_t at = 0; at < compressed.size();) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + at));
            z.avail_in = static_cast<uInt>(std::min<size_t>(512, compressed.size() - at));
            at += z.avail_in;
            // A 512-byte piece can expand to more than one 4 KiB buffer, so inflate is called
            // until the piece is used up. Each call overwrites the buffer, since only the byte
            // count is kept.
            while (z.avail_in > 0) {
                z.next_out = reinterpret_cast<Bytef*>(&buffer[0]);
                z.avail_out = static_cast<uInt>(buffer.size());
                if (inflate(&z, Z_NO_FLUSH) < 0) break;
                total += buffer.size() - z.avail_out;
            }
        }
        inflateEnd(&z);
        if (total != kBytes) return state.SkipWithError("decompression failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes));
}

}  // namespace

// All four report wall time, so each pair is compared on the same clock.
BENCHMARK(Compress_ours)->Name("zlib_compress/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Compress_ref)->Name("zlib_compress/ref")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Decompress_ours)->Name("zlib_decompress/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Decompress_ref)->Name("zlib_decompress/ref")->Unit(benchmark::kMillisecond)->UseRealTime();
