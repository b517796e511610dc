// Encrypted byte streams as they come from a file: the reader ends every input, cleanly or with
// its failed flag, never delivers more than a stored stream can hold, and data the writer
// encrypts reads back unchanged. The first byte picks the form: bit 0 chained, bit 1 padding by
// count, bit 2 a chunk of 32 bytes instead of 16.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_crypto.h"
#include "security/crypt_stream.h"
#include "security/tyci_env.h"
#include "utils/streams/ut_memstream.h"

namespace {

const char kKey[] = "fuzz key";
const uint8_t kIV[16] = {7, 6, 5, 4, 3, 2, 1, 0, 7, 6, 5, 4, 3, 2, 1, 0};

// Chunk (16 or 32) or chained (padding by count or zeros), from the selector byte.
struct Form {
    bool chained;
    CryptStream::_padType pad;
    uint16_t chunk;
};

class Collect : public UTOStream {
  public:
    uint64_t do_put(const unsigned char* bytes, uint64_t n) override {
        data.append(reinterpret_cast<const char*>(bytes), n);
        return n;
    }
    std::string data;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Form f{(data[0] & 1) != 0, (data[0] & 2) ? CryptStream::PAD_COUNT : CryptStream::PAD_ZERO,
           static_cast<uint16_t>((data[0] & 4) ? 32 : 16)};
    ++data;
    --size;
    DBTYCIEnvironment& env = fuzzcrypto::environment();
    auto reader = [&](UTIStream& in) -> DecryptIStream* {
        if (f.chained)
            return new DecryptIStream(in, env, 2, reinterpret_cast<const uint8_t*>(kKey), 8, kIV, 16, f.pad);
        return new DecryptIStream(in, env, 2, kKey, 8, 3, f.chunk);
    };

    // The input as a stored stream.
    {
        UTBufIStream in(data, size);
        DecryptIStream* r = reader(in);
        DBTYCIError error;
        if (r->Init(&error) != 1) std::abort();
        uint8_t buffer[61];
        uint64_t total = 0;
        while (uint64_t n = r->get(buffer, sizeof buffer)) total += n;
        if (total > size || !r->eof) std::abort();
        delete r;
    }

    // The input as data: written and read back.
    Collect out;
    {
        EncryptOStream* w = f.chained
                                ? new EncryptOStream(out, env, "AES", reinterpret_cast<const uint8_t*>(kKey),
                                                     8, kIV, 16, f.pad)
                                : new EncryptOStream(out, env, "AES", kKey, 8, 3, f.chunk);
        DBTYCIError error;
        if (w->Init(&error) != 1 || w->put_all(data, size) != size || !w->finish()) std::abort();
        delete w;
    }
    UTBufIStream in(out.data.data(), out.data.size());
    DecryptIStream* r = reader(in);
    DBTYCIError error;
    if (r->Init(&error) != 1) std::abort();
    std::string back;
    uint8_t buffer[61];
    while (uint64_t n = r->get(buffer, sizeof buffer)) back.append(reinterpret_cast<char*>(buffer), n);
    bool zero_padded = f.chained && f.pad != CryptStream::PAD_COUNT;
    if (r->failed() || back.compare(0, size, reinterpret_cast<const char*>(data), size) != 0 ||
        (!zero_padded && back.size() != size))
        std::abort();
    delete r;
    return 0;
}
