// The message encoder's decoder over arbitrary text from a link: every input ends with a code,
// never a write past the buffer, and whatever decodes is encoded again and decodes the same.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "msglink.h"

extern "C" {
void* EncodeInit(size_t max_length, size_t* max_plain, a_message_callback cb, const char* publisher);
void EncodeFini(void* handle);
int EncodeMessage(void* handle, const char* user, const void* data, size_t length, void* out, size_t size,
                  size_t* out_length);
int DecodeMessage(void* handle, const void* data, size_t length, void* out, size_t size, size_t* out_length);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the room the decoder gets, so that full buffers are reached too.
    if (size == 0) return 0;
    size_t room = size_t(data[0]) * 4;
    size_t plain = 0;
    void* codec = EncodeInit(1 << 16, &plain, nullptr, "pub");
    if (codec == nullptr) return 0;
    std::vector<uint8_t> out(room + 1, 0xAB);
    size_t n = 0;
    if (DecodeMessage(codec, data + 1, size - 1, out.data(), room, &n) == 0) {
        if (n > room || out[room] != 0xAB) abort();
        std::vector<uint8_t> coded(n * 2 + 8), back(n + 1);
        size_t c = 0, m = 0;
        if (EncodeMessage(codec, "u", out.data(), n, coded.data(), coded.size(), &c) != 0) abort();
        if (DecodeMessage(codec, coded.data(), c, back.data(), back.size(), &m) != 0 || m != n) abort();
        for (size_t i = 0; i < n; ++i)
            if (back[i] != out[i]) abort();
    }
    EncodeFini(codec);
    return 0;
}
