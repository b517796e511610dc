// Base64 and hexadecimal decoding of arbitrary text: the result stays inside the room the
// header promises, and what decodes encodes back to text that decodes to the same bytes.
//
// Input: a control byte (alphabet, strictness, capability bit), then the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils/codec/base64.h"
#include "utils/codec/base64_stream.h"
#include "utils/codec/hex.h"
#include "utils/streams/ut_memstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    const bool url = control & 1;
    const bool strict = control & 2;
    std::vector<char> text(data + 1, data + size);  // exactly the text: reads past it are caught
    const unsigned long n = text.size();

    // Every group of four (the last one completed) gives at most three bytes.
    const size_t room = (n + 3) / 4 * 3;
    std::vector<unsigned char> out(room + 1, 0xEE);
    long got = base64_decode(out.data(), text.data(), n, url, strict);
    if (got > static_cast<long>(room) || out[room] != 0xEE) std::abort();
    if (got > 0) {
        std::vector<char> again(base64_encoded_length(got, 76, true));
        long chars = base64_encode(again.data(), out.data(), got, 76, url, true);
        if (chars < 0 || static_cast<size_t>(chars) > again.size()) std::abort();
        std::vector<unsigned char> back(static_cast<size_t>(got) + 3);
        if (base64_decode(back.data(), again.data(), chars, url, true) != got ||
            std::memcmp(back.data(), out.data(), got) != 0)
            std::abort();
    }

    // The stream form reads up to the first short group and stops.
    std::vector<unsigned char> sink(room + 1);
    UTBufIStream in(text.data(), text.size());
    UTBufOStream to(sink.data(), sink.size());
    unsigned long count = 0;
    base64_decode(to, in, &count, url, strict);
    if (count > room) std::abort();

    if (n >= 4) {
        unsigned char group[3];
        int k = base64_decode_group(group, text.data(), url);
        if (k > 3) std::abort();
    }

    std::vector<unsigned char> bytes(n / 2 + 1, 0xEE);
    hextobinary(text.data(), bytes.data(), n);
    if (bytes[n / 2] != 0xEE) std::abort();
    std::string terminated(text.data(), text.size());
    ishexstring(terminated.c_str());
    for (int bit : {0, 1, 7, 8, control >> 2, 4095, 4096, -1}) IsCapabilityBitSet(text.data(), n, bit);
    return 0;
}
