// The built-in provider's primitives against OpenSSL (AES, SHA) and zlib (CRC-32), on the same
// data: AES over 4 KiB pages (a call per page, as page encryption does), hashes over 256 MiB.
// Each work runs twice: with the processor's extensions (where present) and on the portable code.
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench_ratio.h"
#include "security/aes.h"
#include "security/crypto_cpu.h"
#include "security/sha.h"
#include "utils/os/sysinfo.h"

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kPages = 256;  // 1 MiB per iteration
constexpr size_t kHashBytes = size_t{256} << 20;

// The generator's seed is fixed, so each call with the same size returns the same bytes and both
// sides of a comparison work on equal input.
std::vector<uint8_t> make_data(size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937_64 gen(42);
    for (size_t i = 0; i < n; i += 8) {
        uint64_t r = gen();
        // One 64-bit draw fills eight bytes, lowest byte first, which makes the data independent
        // of the machine's byte order. The second bound covers a size that is no multiple of 8:
        // with n = 10 the second draw fills only v[8] and v[9].
        for (size_t k = 0; k < 8 && i + k < n; ++k) v[i + k] = static_cast<uint8_t>(r >> (8 * k));
    }
    return v;
}

// The 256 MiB buffer is built on the first call and then shared. The benchmarks fetch it before
// their loops, so generating it is not timed.
const std::vector<uint8_t>& hash_data() {
    static const std::vector<uint8_t> data = make_data(kHashBytes);
    return data;
}

// The 128-bit runs use the first 16 bytes as their key, the 256-bit runs all 32.
const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kIV[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// The values are passed as the benchmarks' second argument and show up as 0 to 3 in the result
// names, so reordering them changes what those names mean.
enum Mode { kEcbEnc, kEcbDec, kCbcEnc, kCbcDec };

// args: key bits, mode, extensions (1) or portable (0).
void Aes_ours(benchmark::State& state) {
    unsigned bits = static_cast<unsigned>(state.range(0));
    auto mode = static_cast<Mode>(state.range(1));
    OrvixAESState st{};
    // Argument 1 takes effect only where IsAESNISupported agrees; on other processors use_ni is
    // false for both argument values.
    st.use_ni = state.range(2) && IsAESNISupported();
    OrvixAES_KeyInit(&st, kKey, bits);
    auto pages = make_data(kPage * kPages);
    for (auto _ : state) {
        for (size_t p = 0; p < kPages; ++p) {
            uint8_t* page = pages.data() + p * kPage;
            switch (mode) {
                case kEcbEnc:
                    // Pages are transformed in place, so from the second iteration on the input is
                    // the previous iteration's output. Only the speed matters here; the result is
                    // not compared with anything.
                    OrvixAES_EncryptECB(&st, page, page, kPage);
                    break;
                case kEcbDec:
                    OrvixAES_DecryptECB(&st, page, page, kPage);
                    break;
                case kCbcEnc:
                    // Each page starts its chain from kIV again, which Aes_ref matches by setting
                    // its IV before each page.
                    OrvixAES_EncryptCBC(&st, kIV, page, kPage);
                    break;
                case kCbcDec:
                    OrvixAES_DecryptCBC(&st, kIV, page, kPage);
                    break;
            }
        }
        benchmark::DoNotOptimize(pages.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPage * kPages));
}

void Aes_ref(benchmark::State& state) {
    unsigned bits = static_cast<unsigned>(state.range(0));
    auto mode = static_cast<Mode>(state.range(1));
    bool cbc = mode == kCbcEnc || mode == kCbcDec;
    bool enc = mode == kEcbEnc || mode == kCbcEnc;
    // Any key size other than 128 selects the 256-bit cipher; aes_args passes only 128 and 256.
    const EVP_CIPHER* cipher = bits == 128 ? (cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb())
                                           : (cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The key is expanded once, outside the timed loop, as OrvixAES_KeyInit does for the other
    // side. ECB makes no use of the IV passed here.
    EVP_CipherInit_ex(ctx, cipher, nullptr, kKey, kIV, enc ? 1 : 0);
    // With padding on, decryption would hold back the last block of an update. A page is 4096 / 16
    // = 256 whole blocks, so without padding each update returns the full page and no final call
    // is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    auto pages = make_data(kPage * kPages);
    int n = 0;
    for (auto _ : state) {
        for (size_t p = 0; p < kPages; ++p) {
            uint8_t* page = pages.data() + p * kPage;
            // The null cipher and key keep the expanded key, and -1 keeps the direction, so this
            // call replaces just the IV.
            if (cbc) EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, kIV, -1);  // each page its own IV
            EVP_CipherUpdate(ctx, page, &n, page, int(kPage));
        }
        benchmark::DoNotOptimize(pages.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPage * kPages));
}

// Portable paths are measured against the same reference.
struct Portable {
    // The guard must stay alive for the whole timed loop. Its destructor always switches forcing
    // off rather than restoring an earlier setting, so guards must not be nested: the inner one
    // would end the outer one's effect.
    explicit Portable(bool on) { TYCI_ForcePortable(on); }
    ~Portable() { TYCI_ForcePortable(false); }
};

void Sha256_ours(benchmark::State& state) {
    Portable p(state.range(0) == 0);
    const auto& d = hash_data();
    uint8_t out[32];
    for (auto _ : state) {
        UT_SHA256_Hash(out, d.data(), d.size());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

void Sha1_ours(benchmark::State& state) {
    Portable p(state.range(0) == 0);
    const auto& d = hash_data();
    // The digest comes back as five 32-bit words, 160 bits in all.
    uint32_t out[5];
    for (auto _ : state) {
        SHABlock(d.data(), d.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

// The benchmark argument is not read here: the rows for 1 and 0 run the same OpenSSL code, and the
// argument only gives each row of ours a reference with a matching name.
void Digest_ref(benchmark::State& state, const EVP_MD* md) {
    const auto& d = hash_data();
    // 64 bytes hold the longest digest EVP produces, so the buffer fits both SHA-1 (20 bytes) and
    // SHA-256 (32 bytes).
    uint8_t out[64];
    unsigned len = 0;
    for (auto _ : state) {
        EVP_Digest(d.data(), d.size(), out, &len, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
void Sha256_ref(benchmark::State& state) {
    Digest_ref(state, EVP_sha256());
}
void Sha1_ref(benchmark::State& state) {
    Digest_ref(state, EVP_sha1());
}

void Crc32_ours(benchmark::State& state) {
    Portable p(state.range(0) == 0);
    const auto& d = hash_data();
    // The CRC register goes in as all ones and the result is inverted here, at the call. zlib's
    // crc32_z does both steps itself, which is why the reference starts from 0.
    for (auto _ : state) benchmark::DoNotOptimize(~ECrc32Block(0xFFFFFFFFu, d.data(), d.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
void Crc32_ref(benchmark::State& state) {
    const auto& d = hash_data();
    for (auto _ : state) benchmark::DoNotOptimize(crc32_z(0, d.data(), d.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

// Registers 2 key sizes times 4 modes, eight rows for each value of ext. The order of the three
// values must match the range(0), range(1) and range(2) that Aes_ours reads.
void aes_args(benchmark::internal::Benchmark* b, int ext) {
    for (int bits : {128, 256})
        for (int mode : {kEcbEnc, kEcbDec, kCbcEnc, kCbcDec}) b->Args({bits, mode, ext});
}
// Aes_ref never reads the third argument, so ext changes the row's name and not the work.
void aes_ref_args(benchmark::internal::Benchmark* b, int ext) {
    aes_args(b, ext);  // the same names, so each pair lines up
}

}  // namespace

// Arguments: key bits, mode (0 ECB encrypt, 1 ECB decrypt, 2 CBC encrypt, 3 CBC decrypt), path.
BENCHMARK(Aes_ours)->Name("aes/ours")->Apply([](auto* b) {
                                         aes_args(b, 1);
                                     }) -> Unit(benchmark::kMicrosecond);
BENCHMARK(Aes_ref)->Name("aes/ref")->Apply([](auto* b) { aes_ref_args(b, 1); })
    -> Unit(benchmark::kMicrosecond);
// The same function is registered a second time under the same name; the last argument, now 0,
// keeps the rows apart, as in aes/ours/128/0/0 beside aes/ours/128/0/1.
BENCHMARK(Aes_ours)->Name("aes/ours")->Apply([](auto* b) {
                                         aes_args(b, 0);
                                     }) -> Unit(benchmark::kMicrosecond);
BENCHMARK(Aes_ref)->Name("aes/ref")->Apply([](auto* b) { aes_ref_args(b, 0); })
    -> Unit(benchmark::kMicrosecond);
// Argument: 1 extensions, 0 portable.
BENCHMARK(Sha256_ours)->Name("sha256/ours")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(Sha256_ref)->Name("sha256/ref")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(Sha1_ours)->Name("sha1/ours")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(Sha1_ref)->Name("sha1/ref")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(Crc32_ours)->Name("crc32_table/ours")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(Crc32_ref)->Name("crc32_table/ref")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
