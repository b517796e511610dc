/*
 * Builds replication messages as byte strings: a header of fixed-width hex fields, a list of
 * operations, and a frame that holds a compressed body.
 */
#include "testkit/repl_message.h"

#include <zlib.h>

#include <cstdio>

namespace testkit {

namespace {
// Writes the low `digits` hex digits, highest first and zero-filled: 10 in 2 digits gives "0A".
// Higher bits are dropped.
void hex(std::string* out, uint64_t v, int digits) {
    static const char d[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i) out->push_back(d[(v >> (4 * i)) & 0xF]);
}
void le32(std::string* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
}  // namespace

// The field widths add up to the header's size: 2 + 2 + 3 * 16 + 4 + 8 = 64.
std::string repl_header(const ReplHeader& h) {
    std::string s;
    hex(&s, h.revision, 2);
    hex(&s, h.type, 2);
    hex(&s, h.confirm, 16);
    hex(&s, h.prev, 16);
    hex(&s, h.last, 16);
    hex(&s, h.serial, 4);
    hex(&s, h.resend, 8);
    return s;
}

std::string repl_ops(const std::vector<std::pair<char, std::string>>& ops) {
    std::string s;
    for (const auto& [letter, text] : ops) {
        s.push_back(letter);
        s += text;
        s.push_back('?');
    }
    return s;
}

std::string repl_zip(const std::string& header, const std::string& body, int level, uint32_t stored_length) {
    std::string s = header;
    s.resize(64, '0');
    le32(&s, stored_length != ~uint32_t(0) ? stored_length : uint32_t(64 + body.size()));
    // The checksum covers the 64 header bytes and the 4 length bytes, so it matches even when the
    // stored length is false. It fills bytes 68 to 71, and the packed body starts at 72.
    le32(&s, uint32_t(adler32(1, reinterpret_cast<const Bytef*>(s.data()), 68)));
    uLongf room = compressBound(uLong(body.size()));
    std::string packed(room, '\0');
    compress2(reinterpret_cast<Bytef*>(&packed[0]), &room, reinterpret_cast<const Bytef*>(body.data()),
              uLong(body.size()), level);
    // compress2 has changed room from the buffer's size to the bytes it wrote.
    packed.resize(room);
    return s + packed;
}

}  // namespace testkit
