/*
 * Escapes bytes for the inside of a JSON string in one pass, collecting unchanged bytes into runs
 * and writing an escape between them. Both public forms share encode, which looks up each byte in
 * a table built at compile time. Each byte is escaped without regard to its neighbours, so the
 * stream form can pass windows or pieces cut anywhere.
 */
#include "utils/streams/json_encode.h"

namespace {

// What a byte becomes: 0 unchanged, otherwise the letter after the backslash ('u' for the
// six-character form). Quotes are decided per call.
struct EscapeTable {
    unsigned char letter[256];
    constexpr EscapeTable() : letter() {
        // This must come first: the assignments below replace 'u' for the five control bytes that
        // have a short form.
        for (int b = 0; b < 0x20; ++b) letter[b] = 'u';
        letter[0x08] = 'b';
        letter[0x09] = 't';
        letter[0x0A] = 'n';
        letter[0x0C] = 'f';
        letter[0x0D] = 'r';
        letter['\\'] = '\\';
        letter['"'] = '"';
        letter['\''] = '\'';
    }
};
constexpr EscapeTable kEscape;

// Escapes n bytes; false when the output stopped. *written grows by what the output took.
bool encode(const unsigned char* p, uint64_t n, UTOStream& out, bool dquote, bool apos, uint64_t* written) {
    static const char hex[] = "0123456789ABCDEF";
    const unsigned char* run = p;
    const unsigned char* stop = p + n;
    for (; p < stop; ++p) {
        unsigned char b = *p;
        unsigned char letter = kEscape.letter[b];
        // A quote that was not asked for stays in the current run, although the table holds a
        // letter for it.
        if (!letter || (b == '"' && !dquote) || (b == '\'' && !apos)) continue;
        if (p > run) {
            uint64_t len = static_cast<uint64_t>(p - run);
            uint64_t took = out.put_all(run, len);
            *written += took;
            if (took != len) return false;
        }
        run = p + 1;
        char seq[6] = {'\\', static_cast<char>(letter), '0', '0', hex[b >> 4], hex[b & 15]};
        uint64_t len = letter == 'u' ? 6 : 2;
        uint64_t took = out.put_all(seq, len);
        *written += took;
        if (took != len) return false;
    }
    if (stop > run) {
        uint64_t len = static_cast<uint64_t>(stop - run);
        uint64_t took = out.put_all(run, len);
        *written += took;
        if (took != len) return false;
    }
    return true;
}

}  // namespace

uint64_t json_encode(const void* bytes, uint64_t n, UTOStream& out) {
    uint64_t written = 0;
    encode(static_cast<const unsigned char*>(bytes), n, out, true, false, &written);
    return written;
}

uint64_t json_encode(UTIStream& in, UTOStream& out, char quote) {
    bool dquote = quote == '"' || quote == 0;
    bool apos = quote == '\'' || quote == 0;
    uint64_t written = 0;
    if (in.buffered) {
        // Escape straight out of the window.
        auto& b = static_cast<UTBufferedIStream&>(in);
        while (!out.eof) {
            if (b.cursor == b.end) {
                if (b.eof) break;
                b.refill();
                continue;
            }
            const unsigned char* p = b.cursor;
            uint64_t n = b.available();
            // The window is marked as consumed before encoding, so it counts as read even if the
            // output stops partway through it.
            b.cursor = b.end;
            if (!encode(p, n, out, dquote, apos, &written)) break;
        }
        return written;
    }
    unsigned char piece[4096];
    while (!in.eof && !out.eof) {
        uint64_t n = in.get(piece, sizeof piece);
        // An empty get ends the loop even when eof is not set, which avoids spinning on an input
        // that delivers nothing.
        if (n == 0) break;
        if (!encode(piece, n, out, dquote, apos, &written)) break;
    }
    return written;
}
