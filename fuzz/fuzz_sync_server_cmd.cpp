// The server mode's control commands: any bytes, split into receives of any size, assemble into
// the same commands as when they arrive whole; every credentials line decodes or is refused; no
// line grows beyond the limit.
//
// Input: one byte choosing the receive size (1 + byte % 64), then the bytes of the connection.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbtools/sync/server/server_protocol.h"

namespace {

struct Command {
    uint32_t op;
    std::string tag, a, b;
    bool operator!=(const Command& o) const { return op != o.op || tag != o.tag || a != o.a || b != o.b; }
};

// As a reader does: a 2048-byte buffer, filled `piece` bytes at a time, parsed after each receive.
std::vector<Command> parse(const uint8_t* data, size_t size, size_t piece, bool* too_long) {
    std::vector<Command> out;
    std::string buffer;
    OpData op;
    *too_long = false;
    size_t at = 0;
    while (at < size && !*too_long) {
        size_t n = 2048 - buffer.size();
        if (n > piece) n = piece;
        if (n > size - at) n = size - at;
        buffer.append(reinterpret_cast<const char*>(data) + at, n);
        at += n;
        size_t used_total = 0;
        for (;;) {
            size_t used = 0;
            const ServerParseResult r =
                ServerParseCommand(&op, buffer.data() + used_total, buffer.size() - used_total, &used);
            used_total += used;
            if (used_total > buffer.size()) std::abort();
            if (op.lines[0].size() > kServerMaxLine || op.lines[1].size() > kServerMaxLine) std::abort();
            if (r == PARSE_LINE_TOO_LONG) {
                *too_long = true;
                break;
            }
            if (r != PARSE_COMPLETE) break;
            out.push_back({op.op, op.tag, op.lines[0], op.lines[1]});
            if (op.op == SYNCOP_AUTH) {
                std::string user, password;
                const bool ok =
                    SyncServerDecodeCredentials(op.lines[0].data(), op.lines[0].size(), &user, &password);
                if (ok != (op.lines[0].size() % 4 == 0) &&
                    op.lines[0].find_first_not_of(
                        "k7Qz2RmT9xWb4HvLc1NpY8sJd0GfKe5UaX3rPh6ZtBgM_yVnCqEwS-jDuFiAoIlO") ==
                        std::string::npos)
                    std::abort();
                if (ok && SyncServerEncodeCredentials(user, password).size() > op.lines[0].size() + 8)
                    std::abort();
                SyncServerCredentialIsPlain(user, false);
            }
            SyncOpName(op.op);
            op.Reset();
        }
        buffer.erase(0, used_total);
        // A full buffer without a complete line part must still make progress (a line refused as
        // too long ends the reading instead).
        if (!*too_long && buffer.size() == 2048) std::abort();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = 1 + data[0] % 64;
    bool long_a = false, long_b = false;
    const std::vector<Command> whole = parse(data + 1, size - 1, 4096, &long_a);
    const std::vector<Command> pieces = parse(data + 1, size - 1, piece, &long_b);
    if (long_a != long_b || whole.size() != pieces.size()) std::abort();
    for (size_t i = 0; i < whole.size(); ++i)
        if (whole[i] != pieces[i]) std::abort();
    for (size_t i = 0; i + 1 < size; i += 2)
        CharToOpcode(static_cast<char>(data[i]), static_cast<char>(data[i + 1]), nullptr);
    return 0;
}
