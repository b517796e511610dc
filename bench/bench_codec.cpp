// Encoders and hashes against the libraries everyone measures against, on the same data.
// The CRCs are different variants of the same work (one table or fold step per byte group).
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench_ratio.h"
#include "utils/codec/base64.h"
#include "utils/codec/crc32.h"
#include "utils/codec/md5.h"

namespace {

// Times the CRC-32, MD5 and Base64 routines of utils/codec next to zlib and OpenSSL. All bodies
// draw on one 256 MiB buffer, built once from a fixed seed, so both sides see the same bytes; the
// decoders share a text encoded from its first 12 MiB. Inputs are fetched before the timing loop,
// which keeps their making out of the result. A size passed as a benchmark argument must not
// exceed the buffer, since it goes to the routines as it is.
const std::vector<unsigned char>& random_data() {
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> v(size_t{256} << 20);
        std::mt19937_64 gen(42);
        // One 64-bit draw fills eight bytes, low byte first, and the size is a multiple of 8, so
        // v[i + k] stays inside the vector.
        for (size_t i = 0; i < v.size(); i += 8) {
            uint64_t r = gen();
            for (int k = 0; k < 8; ++k) v[i + k] = static_cast<unsigned char>(r >> (8 * k));
        }
        return v;
    }();
    return data;
}

void set_bytes(benchmark::State& state, size_t n) {
    // Both factors are widened before the product: eight iterations over 256 MiB already reach
    // 2^31, too much for a 32-bit int.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void Crc32_ours(benchmark::State& state) {
    const auto& d = random_data();
    unsigned n = static_cast<unsigned>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(CRC32(d.data(), n, InitCRC32()));
    set_bytes(state, n);
}
void Crc32Portable_ours(benchmark::State& state) {
    const auto& d = random_data();
    unsigned n = static_cast<unsigned>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(CRC32Portable(d.data(), n, InitCRC32()));
    set_bytes(state, n);
}
void Crc32_ref(benchmark::State& state) {
    const auto& d = random_data();
    unsigned n = static_cast<unsigned>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0, d.data(), n));
    set_bytes(state, n);
}

void Md5_ours(benchmark::State& state) {
    const auto& d = random_data();
    size_t n = static_cast<size_t>(state.range(0));
    unsigned char digest[16];
    for (auto _ : state) {
        // md5_append adds to the state, so each iteration needs a new one to hash the same n
        // bytes.
        md5_state_s st;
        md5_init(&st);
        md5_append(&st, d.data(), static_cast<int>(n));
        md5_finish(&st, digest);
        benchmark::DoNotOptimize(digest);
    }
    set_bytes(state, n);
}
void Md5_ref(benchmark::State& state) {
    const auto& d = random_data();
    size_t n = static_cast<size_t>(state.range(0));
    unsigned char digest[16];
    unsigned int len = 0;
    for (auto _ : state) {
        // This one call covers set-up, hashing and finishing, as the three md5_ calls do on the
        // other side.
        EVP_Digest(d.data(), n, digest, &len, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    set_bytes(state, n);
}

// Base64 without line breaks: the reference's block functions know none.
constexpr size_t kBase64Bytes = size_t{12} << 20;

// 12 MiB is a multiple of 3, so the 12,582,912 bytes become 16,777,216 characters without padding,
// a multiple of 4 as EVP_DecodeBlock requires.
const std::vector<char>& base64_text() {
    static const std::vector<char> text = [] {
        std::vector<char> t(base64_encoded_length(kBase64Bytes, 0, true));
        base64_encode(t.data(), random_data().data(), kBase64Bytes, 0, false, true);
        return t;
    }();
    return text;
}

void Base64Encode_ours(benchmark::State& state) {
    // Called for its side effect: the buffer is built here and not in the first timed iteration.
    random_data();
    std::vector<char> out(base64_encoded_length(kBase64Bytes, 0, true));
    for (auto _ : state)
        benchmark::DoNotOptimize(
            base64_encode(out.data(), random_data().data(), kBase64Bytes, 0, false, true));
    set_bytes(state, kBase64Bytes);
}
void Base64Encode_ref(benchmark::State& state) {
    random_data();
    // EVP_EncodeBlock ends its text with a NUL, hence the extra byte.
    std::vector<unsigned char> out(base64_encoded_length(kBase64Bytes, 0, true) + 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), random_data().data(), int(kBase64Bytes)));
    set_bytes(state, kBase64Bytes);
}
void Base64Decode_ours(benchmark::State& state) {
    const auto& text = base64_text();
    std::vector<unsigned char> out(kBase64Bytes + 3);
    for (auto _ : state)
        benchmark::DoNotOptimize(base64_decode(out.data(), text.data(), text.size(), false, true));
    // The rate counts decoded bytes, not characters read, so it can be set beside the encoding
    // rate.
    set_bytes(state, kBase64Bytes);
}
void Base64Decode_ref(benchmark::State& state) {
    const auto& text = base64_text();
    std::vector<unsigned char> out(kBase64Bytes + 3);
    for (auto _ : state)
        benchmark::DoNotOptimize(EVP_DecodeBlock(
            out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size())));
    set_bytes(state, kBase64Bytes);
}

}  // namespace

BENCHMARK(Crc32_ours)->Name("crc32/ours")->Arg(256 << 20)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(Crc32_ref)->Name("crc32/ref")->Arg(256 << 20)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(Crc32Portable_ours)
    ->Name("crc32_portable/ours")
    ->Arg(256 << 20)
    ->Arg(1024)
    ->Unit(benchmark::kMicrosecond);
// The zlib body is registered a second time so that the portable variant has a reference under its
// own name.
BENCHMARK(Crc32_ref)->Name("crc32_portable/ref")->Arg(256 << 20)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(Md5_ours)->Name("md5/ours")->Arg(64 << 20)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(Md5_ref)->Name("md5/ref")->Arg(64 << 20)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(Base64Encode_ours)->Name("base64_encode/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(Base64Encode_ref)->Name("base64_encode/ref")->Unit(benchmark::kMicrosecond);
BENCHMARK(Base64Decode_ours)->Name("base64_decode/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(Base64Decode_ref)->Name("base64_decode/ref")->Unit(benchmark::kMicrosecond);
