// The message encoder: base64 in lines of 76 characters. Decoding skips line breaks and blanks a
// carrier may add and refuses any other character, a misplaced pad, or bits left over, so that a
// damaged text is an error and never a different message.
#include <cstdint>
#include <cstring>
#include <new>

#include "msglink.h"

namespace {

// Turns message bytes into printable text and back through four exported functions. EncodeInit
// tells the caller how many plain bytes fit a given text length, using the same size formula that
// EncodeMessage checks before it writes. Both directions work only on the buffers passed to each
// call, so no state carries over from one message to the next.
enum { kOk = 0, kTooLong = 1, kDamaged = 2 };
constexpr size_t kLine = 76;
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct Codec {
    size_t max_length;
};

// Counts the line break after each full line, even when the text ends there: 57 bytes give 76
// characters plus one break, 77 in all.
size_t encoded_size(size_t n) {
    size_t chars = (n + 2) / 3 * 4;
    return chars + chars / kLine;
}

// Gives -1 for pads and blanks too, so DecodeMessage must deal with those first.
int value_of(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* EncodeInit(size_t max_length, size_t* max_plain,
                                                        a_message_callback, const char*) {
    auto* c = new (std::nothrow) Codec{max_length};
    if (c == nullptr) return nullptr;
    // The first guess counts whole blocks of four lines, 308 characters for 228 bytes, so the loop
    // only has to fill the remainder. With 100 it climbs from 0 to 72 (97 characters), as 73 would
    // need 101.
    if (max_plain != nullptr) {
        // The most that still encodes into max_length characters.
        size_t n = max_length / (4 * kLine + 4) * (3 * kLine);
        while (encoded_size(n + 1) <= max_length) ++n;
        *max_plain = n;
    }
    return c;
}

__attribute__((visibility("default"))) void EncodeFini(void* handle) {
    delete static_cast<Codec*>(handle);
}

__attribute__((visibility("default"))) int EncodeMessage(void*, const char*, const void* data, size_t length,
                                                         void* out, size_t size, size_t* out_length) {
    if ((data == nullptr && length != 0) || out == nullptr || out_length == nullptr) return kDamaged;
    // Checking the whole size here lets the loop below write without bounds checks.
    if (encoded_size(length) > size) return kTooLong;
    const auto* in = static_cast<const unsigned char*>(data);
    char* o = static_cast<char*>(out);
    size_t column = 0;
    for (size_t i = 0; i < length; i += 3) {
        // Missing bytes stay zero: a lone 0x41 becomes "QQ==".
        uint32_t v = uint32_t(in[i]) << 16;
        if (i + 1 < length) v |= uint32_t(in[i + 1]) << 8;
        if (i + 2 < length) v |= in[i + 2];
        char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63],
                        i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=',
                        i + 2 < length ? kAlphabet[v & 63] : '='};
        for (char q : quad) {
            *o++ = q;
            if (++column == kLine) {
                *o++ = '\n';
                column = 0;
            }
        }
    }
    *out_length = size_t(o - static_cast<char*>(out));
    return kOk;
}

__attribute__((visibility("default"))) int DecodeMessage(void*, const void* data, size_t length, void* out,
                                                         size_t size, size_t* out_length) {
    if ((data == nullptr && length != 0) || out == nullptr || out_length == nullptr) return kDamaged;
    const auto* in = static_cast<const unsigned char*>(data);
    auto* o = static_cast<unsigned char*>(out);
    size_t n = 0;
    uint32_t acc = 0;
    int bits = 0, pads = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = in[i];
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        if (c == '=') {
            ++pads;
            continue;
        }
        int v = value_of(c);
        // Once a pad was seen, only pads and blanks may follow.
        if (v < 0 || pads > 0) return kDamaged;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Tested only when a byte is ready, so output that fills the buffer exactly still
            // succeeds.
            if (n == size) return kTooLong;
            o[n++] = static_cast<unsigned char>(acc >> bits);
            // Keeps just the unused low bits, which the final check needs to find zero.
            acc &= (1u << bits) - 1;
        }
    }
    // What stands after the last whole byte must be zero bits made up by the pads.
    if (acc != 0 || pads > 2 || (bits == 0 && pads != 0) || (bits == 4 && pads != 2) ||
        (bits == 2 && pads != 1) || bits == 6)
        return kDamaged;
    *out_length = n;
    return kOk;
}

}  // extern "C"
