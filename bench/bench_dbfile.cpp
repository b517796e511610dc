// Offline page reads against OpenSSL and zlib doing the same work: every page of an AES-256
// encrypted database file (4 KiB pages, sector form, trailer layout) read from the file, its
// CRC-32 checked and its eight sectors decrypted. Ours goes through OpenDB/ReadDBPage and the
// crypto environment's own AES; "ours_openssl" binds OpenSSL's AES behind the same page code,
// which shows the page code's own cost; the reference calls pread, crc32 and EVP directly. The file is
// written once by the test kit's writer; its size is KX_BENCH_DBFILE_MIB (default 1024) MiB.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "dbfile/dbfile_access.h"
#include "security/tyci_env.h"
#include "testkit/aes_ref.h"
#include "testkit/dbfile_writer.h"
#include "testkit/openssl_block_cipher.h"

namespace {

constexpr uint32_t kPageSize = 4096;

// Owns the temporary database file and the key in both forms: the text that OpenDB takes and the
// raw bytes that the EVP reference takes.
struct Fixture {
    std::string path;
    std::string key_text;
    std::vector<uint8_t> db_key;
    uint32_t pages = 0;

    Fixture() {
        const char* mib = std::getenv("KX_BENCH_DBFILE_MIB");
        // The count includes header page 0. The default of 1024 MiB gives 1,073,741,824 / 4096 =
        // 262,144 pages.
        uint64_t bytes = (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
        pages = static_cast<uint32_t>(bytes / kPageSize);
        db_key.resize(32);
        for (int i = 0; i < 32; ++i) db_key[i] = static_cast<uint8_t>(i * 7 + 1);
        key_text = testkit::hex_key_text(db_key);
        testkit::DbFileSpec s;
        s.caps = {1, 16, 64, 89, 98};
        s.encryption = testkit::DbEncryption::root_key;
        s.root_key.assign(32, 0x33);
        s.database_key = db_key;
        testkit::DbFileWriter w(s);
        char name[] = "/tmp/kx_bench_dbfile_XXXXXX";
        int fd = mkstemp(name);
        // mkstemp replaces the X's inside name, so the path can be copied only after that call.
        path = name;
        FILE* f = fdopen(fd, "wb");
        // The header goes first as page 0, and the rest follow in order, so page p starts at byte
        // p * 4096. Read_ref relies on that offset.
        testkit::Page h = w.seal(w.header_page(), 0);
        std::fwrite(h.data(), 1, h.size(), f);
        std::vector<uint8_t> data(kPageSize - 40);
        for (uint32_t p = 1; p < pages; ++p) {
            // The fill varies with the page number: page 1 starts at 31, page 2 at 62, wrapping at
            // 256.
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(p * 31 + i);
            testkit::Page sealed = w.seal(w.log_page(p, data), p);
            std::fwrite(sealed.data(), 1, sealed.size(), f);
        }
        std::fclose(f);
    }
    ~Fixture() { unlink(path.c_str()); }
};

// The file is written on the first call, before any timed loop, and serves all the benchmarks. The
// static object's destructor removes it when the program exits.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// The caller must have set up the AES to be used before calling, since OpenDB and ReadDBPage run
// on whatever is bound at that moment.
void read_all(benchmark::State& state) {
    Fixture& f = fixture();
    a_dbtools_vars vars;
    std::vector<uint8_t> header(1024), page(kPageSize);
    UTErrorCode err;
    if (!OpenDB(f.path.c_str(), f.key_text.c_str(), 0, header.data(), &err, &vars, nullptr, true, O_RDONLY,
                0)) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state) {
        // Page 0 is left out here and in Read_ref, so both sides count pages - 1 pages as
        // processed.
        for (uint32_t p = 1; p < f.pages; ++p)
            if (!ReadDBPage(&vars, page.data(), p, nullptr, false)) state.SkipWithError("page refused");
        benchmark::DoNotOptimize(page.data());
    }
    CloseDB(&vars);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.pages - 1) * kPageSize);
}

void Read_ours(benchmark::State& state) {
    DBTYCIError error;
    if (TYCIEnv.Init(0, "bench", nullptr, &error) != 0) {
        state.SkipWithError("crypto environment");
        return;
    }
    read_all(state);
    // read_all returns normally even after it has marked the run as skipped, so Fini is reached
    // whenever Init succeeded.
    TYCIEnv.Fini();
}

void Read_ours_openssl(benchmark::State& state) {
    // A named local, so that the provider lives until read_all has returned.
    testkit::ScopedBlockCipherProvider crypto;
    read_all(state);
}

void Read_ref(benchmark::State& state) {
    Fixture& f = fixture();
    int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Cipher and key are set once; the IV stays open because each sector brings its own.
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, f.db_key.data(), nullptr);
    // The pieces decrypted are 512 or 496 bytes, both multiples of 16. Without padding each update
    // gives back its whole piece, and no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<uint8_t> page(kPageSize);
    for (auto _ : state) {
        for (uint32_t p = 1; p < f.pages; ++p) {
            // The cast comes before the multiplication: in 32 bits the offset would wrap at page
            // 1,048,576, which is 4 GiB.
            if (pread(fd, page.data(), kPageSize, int64_t(p) * kPageSize) != kPageSize)
                state.SkipWithError("read");
            // The checksum covers the first 4092 bytes as stored, still encrypted, so it must be
            // computed before the sectors are decrypted in place.
            uint32_t sum = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), page.data(), kPageSize - 4));
            uint32_t stored;
            std::memcpy(&stored, &page[kPageSize - 4], 4);
            if (sum != stored) state.SkipWithError("checksum");
            for (uint32_t i = 0; i < kPageSize / 512; ++i) {
                uint8_t iv[16];
                // The IV is derived from the page number plus the sector's index: page 3, sector 2
                // uses 5.
                testkit::sector_iv(p + i, iv);
                int out = 0;
                EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
                // The last sector is decrypted for 496 bytes only, ending at 7 * 512 + 496 = 4080.
                // The 16 bytes after that are the trailer, which is not encrypted and has the
                // checksum in its last four bytes.
                EVP_DecryptUpdate(ctx, &page[i * 512], &out, &page[i * 512],
                                  i + 1 == kPageSize / 512 ? 496 : 512);
            }
        }
        benchmark::DoNotOptimize(page.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.pages - 1) * kPageSize);
}

}  // namespace

BENCHMARK(Read_ours)->Name("dbfile_read_verify_decrypt/ours")->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(Read_ours_openssl)
    ->Name("dbfile_read_verify_decrypt_aes_openssl/ours")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);
BENCHMARK(Read_ref)->Name("dbfile_read_verify_decrypt/ref")->Unit(benchmark::kMillisecond)->MinTime(3);
// Read_ref is registered again under the second name, so that the OpenSSL-bound variant has a
// reference of its own to be compared with.
BENCHMARK(Read_ref)
    ->Name("dbfile_read_verify_decrypt_aes_openssl/ref")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);
