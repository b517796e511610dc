// The chunks of a synchronization server's answers as they lie in a byte stream, found without the
// client's reader: u16 length (of what follows it), u16 handle, u8 flags (bit 0 first chunk), then
// a u16 response id (first chunk) or a u32 sequence number, then the body. A length shorter than
// its own header ends the framing: nothing after it can be placed.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace fuzzframe {

struct Chunk {
    size_t start;  // the length field
    size_t body;   // first body byte
    size_t end;    // one past the last body byte (cut at the end of the stream)
    uint16_t handle;
    uint32_t sequence;  // 0 for a response's first chunk
    bool first;
    uint16_t id;  // a first chunk's response id
};

constexpr uint16_t kLastCommandHandle = 65519;

inline std::vector<Chunk> chunks(const uint8_t* p, size_t n) {
    std::vector<Chunk> out;
    size_t at = 0;
    while (at + 5 <= n) {
        const size_t length = size_t(p[at] | p[at + 1] << 8);
        const uint16_t handle = uint16_t(p[at + 2] | p[at + 3] << 8);
        const size_t header = (p[at + 4] & 1) ? 5 : 7;
        if (length < header) break;
        const uint32_t sequence =
            header == 5 || at + 9 > n
                ? 0
                : uint32_t(p[at + 5] | p[at + 6] << 8 | p[at + 7] << 16 | p[at + 8] << 24);
        const uint16_t id = header == 5 && at + 7 <= n ? uint16_t(p[at + 5] | p[at + 6] << 8) : 0;
        out.push_back(
            Chunk{at, at + 2 + header, std::min(n, at + 2 + length), handle, sequence, header == 5, id});
        at += 2 + length;
    }
    return out;
}

// Whether got[0, n) is what a reader may hand out while the stream moved from `from` to `to`: the
// body bytes of the chunks there, in order, of which the answers to keep-alive commands (handles
// above the command handles) may be left out whole. With `cut` (the stream failed during the read,
// and bytes it took in may be lost with it) a beginning of those bytes.
inline bool delivered(const std::vector<Chunk>& framing, const uint8_t* wire, size_t from, size_t to,
                      const uint8_t* got, size_t n, bool cut = false) {
    std::set<size_t> reach = {0};  // how much of got the chunks so far can account for
    if (cut && n == 0) return true;
    for (const Chunk& c : framing) {
        const size_t a = std::max(c.body, from), b = std::min(c.end, to);
        if (a >= b) continue;
        const size_t len = b - a;
        std::set<size_t> next;
        for (size_t k : reach) {
            if (k + len <= n && std::memcmp(got + k, wire + a, len) == 0) next.insert(k + len);
            if (cut && k + len > n && std::memcmp(got + k, wire + a, n - k) == 0) return true;
            if (c.handle > kLastCommandHandle) next.insert(k);
        }
        reach.swap(next);
        if (reach.empty()) return false;
    }
    return reach.count(n) != 0;
}

}  // namespace fuzzframe
