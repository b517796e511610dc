// Decompression of arbitrary bytes: every input ends with a status (never a crash or a hang),
// and where zlib sees one complete, valid stream using all the input, the reader gives the same
// bytes with a clean end. The same bytes also go through the writing side, into a target that
// may run out of room.
//
// Input: a control byte (algorithm, source kind, read and chunk sizes), then the data.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils/streams/ut_memstream.h"
#include "utils/streams/ut_zipstream.h"

namespace {

// Hands out the data a few bytes at a time, without a window.
class Trickle : public UTIStream {
  public:
    Trickle(const uint8_t* data, size_t size, size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
    uint64_t do_get(unsigned char* buffer, uint64_t n) override {
        if (eof) return 0;
        if (pos_ == size_) {
            set_eof();
            return 0;
        }
        size_t k = size_ - pos_;
        if (k > chunk_) k = chunk_;
        if (k > n) k = n;
        std::memcpy(buffer, data_ + pos_, k);
        pos_ += k;
        return k;
    }

  private:
    const uint8_t* data_;
    size_t size_, chunk_;
    size_t pos_ = 0;
};

constexpr size_t kCap = 1 << 22;  // stop reading a bomb here

// zlib's own reading of one member (any header); false unless it is complete and uses all input.
bool reference(const uint8_t* data, size_t size, std::string& out) {
    z_stream z{};
    if (inflateInit2(&z, 47) != Z_OK) return false;
    unsigned char chunk[4096];
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    int r;
    do {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        r = inflate(&z, Z_NO_FLUSH);
        out.append(reinterpret_cast<char*>(chunk), sizeof chunk - z.avail_out);
    } while (r == Z_OK && out.size() <= kCap);
    bool whole = r == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    const UTZipAlgorithm algorithm = static_cast<UTZipAlgorithm>(UT_ZIP_DECOMPRESS_ZLIB + control % 3);
    const bool trickle = control & 4;
    const size_t read_size = 1 + (control >> 3) * 37;
    ++data;
    --size;

    std::string got;
    int32_t status;
    {
        UTBufIStream window(data, size);
        Trickle slow(data, size, 1 + (control >> 5));
        UTIStream* source = trickle ? static_cast<UTIStream*>(&slow) : &window;
        UTZipIStream zip(source, algorithm);
        std::vector<unsigned char> buffer(read_size);
        while (got.size() <= kCap) {
            uint64_t n = zip.get(buffer.data(), buffer.size());
            if (n > buffer.size()) std::abort();
            got.append(reinterpret_cast<char*>(buffer.data()), n);
            if (n == 0) {
                if (!zip.eof) std::abort();  // nothing delivered must mean the end
                break;
            }
        }
        status = zip.status;
        if (zip.get(buffer.data(), buffer.size()) != 0 && got.size() <= kCap) std::abort();
    }
    if (algorithm == UT_ZIP_DECOMPRESS_ANY) {
        std::string want;
        if (reference(data, size, want) && want.size() <= kCap) {
            if (status != 0 || got != want) std::abort();
        }
    }

    // The writing side, into a block that may be too small.
    std::vector<unsigned char> block(1 + (control >> 2) * 64);
    UTBufOStream target(block.data(), block.size());
    UTZipOStream writer(&target, algorithm);
    size_t step = 1 + control % 97;
    for (size_t at = 0; at < size; at += step) {
        size_t k = size - at < step ? size - at : step;
        writer.put(data + at, k);
        if (writer.eof) break;
    }
    writer.finish();
    return 0;
}
