/*
 * Runs the buffer codec over streams with fixed-size stack buffers. Encoding reads chunks of whole
 * groups, and of whole lines when breaks are wanted, so that each chunk can be encoded
 * independently. Decoding collects four characters at a time, skipping CR and LF, and passes the
 * bytes on when its buffer fills or the loop ends. The string overloads wrap both strings in
 * streams and call the stream versions.
 */
#include "utils/codec/base64_stream.h"

#include "utils/codec/base64.h"
#include "utils/streams/ut_memstream.h"
#include "utils/text/ut_string.h"

bool base64_encode(UTOStream& out, UTIStream& in, unsigned short line, unsigned int breaks, bool url,
                   bool pad) {
    if (line % 4 != 0) return false;
    const unsigned long length = line >= 1 && line <= 76 ? line : 76;
    // Whole lines per chunk, so that the buffer encoder's breaks fall where one long run's
    // would; without breaks any multiple of 3 will do.
    const unsigned long per_line = length / 4 * 3;
    // For lines of 76, per_line is 57 and the chunk 53 * 57 = 3021 bytes.
    const uint64_t chunk = breaks ? 3072 / per_line * per_line : 3072;
    unsigned char bytes[3072];
    char chars[3072 / 3 * 4 + 3072 / 3 * 2];  // every group may end a line of 4
    for (;;) {
        uint64_t got = in.get_all(bytes, chunk);
        if (got == 0) break;
        long n = base64_encode(chars, bytes, got, breaks ? length : 0, url, pad);
        if (out.put_all(chars, static_cast<uint64_t>(n)) != static_cast<uint64_t>(n)) return false;
        // A short chunk is taken as the end of input; only such a chunk can hold a partial group,
        // so padding appears only at the end.
        if (got < chunk) break;
    }
    return true;
}

bool base64_decode(UTOStream& out, UTIStream& in, unsigned long* count, bool url, bool strict) {
    unsigned char bytes[3072];
    uint64_t held = 0;
    unsigned long written = 0;
    bool ok = true;
    char group[4];
    int k = 0;
    for (;;) {
        unsigned char c;
        const bool more = in.get(c);
        if (more) {
            if (c == '\r' || c == '\n') continue;
            group[k++] = static_cast<char>(c);
            if (k < 4) continue;
        } else {
            if (k == 0) break;
            if (strict) {
                ok = false;
                break;
            }
            while (k < 4) group[k++] = '=';
        }
        k = 0;
        int got = base64_decode_group(bytes + held, group, url);
        if (got < 0) {
            ok = false;
            break;
        }
        held += static_cast<uint64_t>(got);
        if (got < 3 || !more) break;
        // Keeps room for the next group's three bytes; held grows by 3 here, so this fires at
        // 3072.
        if (held > sizeof bytes - 3) {
            uint64_t took = out.put_all(bytes, held);
            written += took;
            const bool refused = took < held;
            // Cleared even on refusal, or the final write below would send the same bytes again.
            held = 0;
            if (refused) {
                ok = false;
                break;
            }
        }
    }
    // Also reached after a decoding error, so bytes decoded before the fault are still written and
    // counted.
    if (held) {
        uint64_t took = out.put_all(bytes, held);
        written += took;
        if (took < held) ok = false;
    }
    if (count) *count = written;
    return ok;
}

bool base64_encode(UTString& out, UTString const& in, unsigned short line, unsigned int breaks, bool url,
                   bool pad) {
    out.clear();
    UTBufIStream source(in.text(), in.length());
    UTStringOStream target(out);
    bool ok = base64_encode(target, source, line, breaks, url, pad);
    // The string stream's failures (a string that could not grow) show at its flush.
    return target.flush() && ok;
}

bool base64_decode(UTString& out, UTString const& in, unsigned long* count, bool url, bool strict) {
    out.clear();
    UTBufIStream source(in.text(), in.length());
    UTStringOStream target(out);
    bool ok = base64_decode(target, source, count, url, strict);
    // flush stands first so that it runs even when decoding failed.
    return target.flush() && ok;
}
