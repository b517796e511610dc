/*
 * Moves bytes between streams on top of the two transfer hooks, do_get and do_put, and the two
 * window hooks, refill and make_room. Unbuffered streams are served through scratch arrays on the
 * stack, while buffered ones are read or written in their windows. The loops stop on an eof flag
 * or on a transfer of 0 bytes, so a source that delivers nothing cannot hold them forever. A
 * window hook is called only when the window is used up and the flag is clear.
 */
#include "utils/streams/ut_stream.h"

#include <algorithm>

#include "utils/text/numtext.h"

// ---- UTIStream ----

uint64_t UTIStream::skip(uint64_t n) {
    if (eof || n == 0) return 0;
    // An unbuffered stream has no window to step over, so skipped bytes are read into scratch
    // space.
    unsigned char piece[4096];
    uint64_t done = 0;
    while (done < n && !eof) {
        uint64_t got = get(piece, std::min<uint64_t>(n - done, sizeof piece));
        if (got == 0) break;
        done += got;
    }
    return done;
}

uint64_t UTIStream::get_all(void* buffer, uint64_t n) {
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    uint64_t got = 0;
    while (got < n && !eof) {
        uint64_t step = get(bytes + got, n - got);
        if (step == 0) break;
        got += step;
    }
    return got;
}

namespace {

// Copies up to n bytes from in to out through piece; returns the count out took. A source
// that delivers nothing has ended.
uint64_t pump(UTIStream& in, UTOStream& out, uint64_t n, unsigned char* piece, uint64_t size) {
    uint64_t taken = 0;
    while (taken < n && !in.eof && !out.eof) {
        uint64_t got = in.get(piece, std::min<uint64_t>(n - taken, size));
        if (got == 0) {
            in.set_eof();
            break;
        }
        // A short count without the flag is allowed: offer the rest again rather than drop it.
        uint64_t took = out.put_all(piece, got);
        taken += took;
        // The refused bytes have already left the source and are lost to it; the count leaves them
        // out.
        if (took < got) break;
    }
    return taken;
}

}  // namespace

uint64_t UTIStream::append_to(UTOStream& out, uint64_t n) {
    if (eof || n == 0) return 0;
    unsigned char piece[4096];
    return pump(*this, out, n, piece, sizeof piece);
}

uint64_t UTIStream::safe_append_to(UTOStream& out) {
    uint64_t taken = 0;
    if (out.buffered) {
        // Read straight into the target's window: no copy in between.
        auto& o = static_cast<UTBufferedOStream&>(out);
        // The static_cast above relies on buffered being set only by UTBufferedOStream's
        // constructor.
        while (!eof && !o.eof) {
            if (o.cursor == o.end) {
                o.make_room();
                // Going back to the loop test matters: make_room may have set eof and emptied the
                // window.
                continue;
            }
            uint64_t got = get(o.cursor, o.room());
            if (got == 0) {
                // A stream that delivers nothing without ending would keep this loop going.
                set_eof();
                break;
            }
            // The bytes count as taken once they are in the window, before the target has passed
            // them on. A later failure can therefore make the count larger than what arrived.
            o.cursor += got;
            taken += got;
        }
        return taken;
    }
    unsigned char piece[1024];
    return pump(*this, out, UINT64_MAX, piece, sizeof piece);
}

void UTIStream::set_eof() {
    eof = 1;
}

UTSeekable* UTIStream::get_seekable() {
    return nullptr;
}

UTSuspendable* UTIStream::get_suspendable() {
    return nullptr;
}

namespace {

int clamp_difference(int64_t d) {
    // A plain cast could change the answer: a difference of 2^32 would become 0 and read as equal.
    if (d > INT32_MAX) return INT32_MAX;
    if (d < INT32_MIN) return INT32_MIN;
    return static_cast<int>(d);
}

}  // namespace

int UTIStream::compare(UTIStream& other) {
    if (buffered && other.buffered)
        return static_cast<UTBufferedIStream&>(*this).compare(static_cast<UTBufferedIStream&>(other));
    unsigned char a[1024];
    unsigned char b[1024];
    uint64_t size = 16;
    for (;;) {
        // get_all is needed here, as a short count from plain get would look like the end of the
        // stream.
        uint64_t na = get_all(a, size);
        uint64_t nb = other.get_all(b, size);
        uint64_t common = std::min(na, nb);
        if (common) {
            int r = std::memcmp(a, b, common);
            if (r) return r;
        }
        // Both counts are at most 1024, so the subtraction fits an int. After an equal common
        // part, the shorter side has ended and compares lower.
        if (na != nb) return static_cast<int>(na) - static_cast<int>(nb);
        if (na == 0) return 0;
        // Pieces grow from 16 to 1024 bytes, so streams that differ early are settled after little
        // reading.
        size = std::min<uint64_t>(size * 2, sizeof a);
    }
}

// ---- UTBufferedIStream ----

void UTBufferedIStream::set_eof() {
    eof = 1;
    cursor = nullptr;
    end = nullptr;
}

uint64_t UTBufferedIStream::do_get(unsigned char* buffer, uint64_t n) {
    // The window is tested before eof, so bytes left in it can be taken even with the flag set.
    // When it holds too few and the flag is set, nothing is taken.
    if (available() >= n) {
        if (n) std::memcpy(buffer, cursor, n);
        cursor += n;
        return n;
    }
    if (eof) return 0;
    uint64_t done = 0;
    for (;;) {
        uint64_t step = std::min(available(), n - done);
        if (step) {
            std::memcpy(buffer + done, cursor, step);
            cursor += step;
            done += step;
        }
        if (done == n) return n;
        // Reached only with an empty window, since a step short of the request took all there was.
        // With 5 bytes ready and 8 wanted, 5 are copied, then refill runs, then 3 follow.
        refill();
        if (eof) return done;
    }
}

uint64_t UTBufferedIStream::skip(uint64_t n) {
    if (available() >= n) {
        cursor += n;
        return n;
    }
    if (eof) return 0;
    uint64_t done = 0;
    for (;;) {
        uint64_t step = std::min(available(), n - done);
        cursor += step;
        done += step;
        if (done == n) return n;
        refill();
        if (eof) return done;
    }
}

uint64_t UTBufferedIStream::append_to(UTOStream& out, uint64_t n) {
    uint64_t taken = 0;
    while (taken < n && !out.eof) {
        if (cursor == end) {
            if (eof) break;
            refill();
            if (eof) break;
            continue;
        }
        uint64_t step = std::min(available(), n - taken);
        uint64_t took = out.put_all(cursor, step);
        // Moves on only by what out accepted, so refused bytes stay readable in this stream,
        // unlike in pump.
        cursor += took;
        taken += took;
        if (took < step) break;
    }
    return taken;
}

int UTBufferedIStream::compare(UTBufferedIStream& other) {
    for (;;) {
        if (cursor == end && !eof) refill();
        if (other.cursor == other.end && !other.eof) other.refill();
        uint64_t la = available();
        uint64_t lb = other.available();
        if (la == 0 || lb == 0) {
            // One side has ended (an empty window after a refill means the flag is set).
            if (la == lb) return 0;
            // Only the sign carries meaning: the size is what happens to be in the longer stream's
            // window.
            return clamp_difference(static_cast<int64_t>(la) - static_cast<int64_t>(lb));
        }
        uint64_t m = std::min(la, lb);
        int r = std::memcmp(cursor, other.cursor, m);
        if (r) return r < 0 ? -1 : 1;
        // Windows may differ in length. With 7 and 5 bytes ready, 5 are compared, one side keeps 2
        // and only the other refills.
        cursor += m;
        other.cursor += m;
    }
}

// ---- UTOStream ----

void UTOStream::set_eof() {
    eof = 1;
}

UTSuspendable* UTOStream::get_suspendable() {
    return nullptr;
}

uint64_t UTOStream::put_all(const void* bytes, uint64_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    uint64_t done = put(p, n);
    while (done < n && !eof) {
        uint64_t step = put(p + done, n - done);
        if (step == 0) break;
        done += step;
    }
    return done;
}

UTOStream& UTOStream::operator<<(int v) {
    char text[40];
    i32toa(v, text, 10);
    put(text, std::strlen(text));
    return *this;
}

UTOStream& UTOStream::operator<<(unsigned int v) {
    char text[40];
    u32toa(v, text, 10);
    put(text, std::strlen(text));
    return *this;
}

UTOStream& UTOStream::operator<<(long long v) {
    char text[72];
    i64toa(v, text, 10);
    put(text, std::strlen(text));
    return *this;
}

UTOStream& UTOStream::operator<<(unsigned long long v) {
    char text[72];
    u64toa(v, text, 10);
    put(text, std::strlen(text));
    return *this;
}

UTOStream& UTOStream::operator<<(double v) {
    char text[40];
    // The array has one byte more than the limit of 39, and the returned length spares a strlen.
    size_t n = gfmt(text, 39, v);
    put(text, n);
    return *this;
}

// ---- UTBufferedOStream ----

void UTBufferedOStream::set_eof() {
    eof = 1;
    cursor = nullptr;
    end = nullptr;
}

uint64_t UTBufferedOStream::do_put(const unsigned char* bytes, uint64_t n) {
    // Accepts an exact fit, which put's own test (room() > n) sends here. The full window is not
    // handed over until another byte needs room.
    if (room() >= n) {
        if (n) std::memcpy(cursor, bytes, n);
        cursor += n;
        return n;
    }
    if (eof) return 0;
    uint64_t done = 0;
    for (;;) {
        uint64_t step = std::min(room(), n - done);
        if (step) {
            std::memcpy(cursor, bytes + done, step);
            cursor += step;
            done += step;
        }
        // Tested before make_room, so a request that just fills the window ends without a
        // hand-over.
        if (done == n) return n;
        make_room();
        if (eof) return done;
    }
}
