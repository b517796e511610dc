// Byte-stream framework: UTIStream for input, UTOStream for output.
//
// Streams stack: most streams read from or write to another stream. One flag per stream, eof,
// signals both the end of data and every error; it only ever goes from clear to set. A
// transfer that comes up short returns the shorter count and the caller looks at the flag.
// Error details, where a stream keeps any, live in the derived stream.
//
// Unbuffered streams implement the transfer (do_get / do_put). Buffered streams
// (UTBufferedIStream / UTBufferedOStream) expose a window [cursor, end) — bytes ready to read,
// or free space to write — that callers and partner streams may use directly. Their one hook
// (refill / make_room) runs only when the window is used up and eof is clear, and must either
// set a new non-empty window or call set_eof; the loops below would call it forever otherwise.
// A buffered output stream's hook also passes on the bytes written since its window began.
//
// get and put are inline: on the hot path they test only the buffered flag and the window.
// A stream belongs to one thread at a time.
#pragma once
#include <cstdint>
#include <cstring>

class UTOStream;
class UTSeekable;
class UTSuspendable;
struct an_mbcs_character;

class UTIStream {
  public:
    UTIStream() = default;
    UTIStream(const UTIStream&) = delete;
    UTIStream& operator=(const UTIStream&) = delete;
    virtual ~UTIStream() {}

    // Reads and discards up to n bytes; returns the count skipped (less only when the stream
    // ended).
    virtual uint64_t skip(uint64_t n);
    // Copies up to n bytes to out; returns the count out took. Stops early at either stream's
    // eof flag.
    virtual uint64_t append_to(UTOStream& out, uint64_t n);
    // Copies everything until this stream or out stops; returns the count out took.
    virtual uint64_t safe_append_to(UTOStream& out);
    virtual void set_eof();
    virtual UTSeekable* get_seekable();  // no stream of this library seeks: null
    virtual UTSuspendable* get_suspendable();
    // Unbuffered streams: deliver up to n bytes and return the count. When nothing more can
    // come, call set_eof and return 0; once eof is set, return 0 without reading.
    virtual uint64_t do_get(unsigned char* buffer, uint64_t n) = 0;

    // Up to n bytes into buffer; the count delivered.
    inline uint64_t get(void* buffer, uint64_t n);
    // One byte; false when none came.
    inline bool get(unsigned char& byte);
    // As get, but goes on after a short count until n bytes came or the stream ended: a short
    // count alone does not mean the end.
    uint64_t get_all(void* buffer, uint64_t n);

    // Compares the remaining contents of two streams, consuming what it compares: negative,
    // 0 or positive like memcmp; a stream that ends first compares lower.
    int compare(UTIStream& other);

    // Reads one character of a multi-byte character set into the record; defined beside the
    // collations, which own the record and its lead-byte tables.
    void do_get_mbcs(an_mbcs_character& ch);

    uint32_t eof = 0;
    uint32_t buffered = 0;  // set exactly when this is a UTBufferedIStream
};

class UTBufferedIStream : public UTIStream {
  public:
    UTBufferedIStream() { buffered = 1; }
    UTBufferedIStream(const void* first, uint64_t length) : UTBufferedIStream() {
        cursor = static_cast<const unsigned char*>(first);
        end = cursor + length;
    }

    uint64_t skip(uint64_t n) override;
    uint64_t append_to(UTOStream& out, uint64_t n) override;
    void set_eof() override;  // also empties the window
    // Called directly by get, never through the table; derived streams do not override it.
    uint64_t do_get(unsigned char* buffer, uint64_t n) override;
    // Called only with an empty window and eof clear: set a new non-empty window or set_eof.
    virtual void refill() = 0;

    using UTIStream::compare;
    int compare(UTBufferedIStream& other);

    uint64_t available() const { return static_cast<uint64_t>(end - cursor); }

    const unsigned char* cursor = nullptr;  // next byte to read; null when there is no window
    const unsigned char* end = nullptr;     // just past the last readable byte
};

class UTOStream {
  public:
    UTOStream() = default;
    UTOStream(const UTOStream&) = delete;
    UTOStream& operator=(const UTOStream&) = delete;
    virtual ~UTOStream() {}

    virtual void set_eof();
    virtual UTSuspendable* get_suspendable();
    // Unbuffered streams: take up to n bytes and return the count taken. When no more can be
    // taken, call set_eof and return 0; once eof is set, take nothing and return 0.
    virtual uint64_t do_put(const unsigned char* bytes, uint64_t n) = 0;
    // Passes on what this stream still holds, down the whole stack below it, and reports
    // whether the stream is still sound: false once it has stopped (a refused byte, a failed
    // write below). Streams that hold nothing keep this default.
    virtual bool flush() { return eof == 0; }

    // Up to n bytes from bytes; the count taken.
    inline uint64_t put(const void* bytes, uint64_t n);
    // One byte; false when it was not taken.
    inline bool put(unsigned char byte);
    // As put, but goes on after a short count until all n are taken or the stream stops:
    // less than n means the stream refused the rest.
    uint64_t put_all(const void* bytes, uint64_t n);

    // Decimal text of integers; general notation (at most 39 characters) of doubles.
    UTOStream& operator<<(int v);
    UTOStream& operator<<(short v) { return *this << static_cast<int>(v); }
    UTOStream& operator<<(unsigned int v);
    UTOStream& operator<<(unsigned short v) { return *this << static_cast<unsigned int>(v); }
    UTOStream& operator<<(long v) { return *this << static_cast<long long>(v); }
    UTOStream& operator<<(unsigned long v) { return *this << static_cast<unsigned long long>(v); }
    UTOStream& operator<<(long long v);
    UTOStream& operator<<(unsigned long long v);
    UTOStream& operator<<(double v);

    uint32_t eof = 0;
    uint32_t buffered = 0;  // set exactly when this is a UTBufferedOStream
};

class UTBufferedOStream : public UTOStream {
  public:
    UTBufferedOStream() { buffered = 1; }
    UTBufferedOStream(void* first, uint64_t size) : UTBufferedOStream() {
        cursor = static_cast<unsigned char*>(first);
        end = cursor + size;
    }

    void set_eof() override;  // also empties the window
    // Called directly by put, never through the table; derived streams do not override it.
    uint64_t do_put(const unsigned char* bytes, uint64_t n) override;
    // Called only with a full window (cursor == end) and eof clear: pass on the bytes written
    // since the window began and set a new non-empty window, or set_eof.
    virtual void make_room() = 0;

    uint64_t room() const { return static_cast<uint64_t>(end - cursor); }

    unsigned char* cursor = nullptr;  // next free byte; null when there is no window
    unsigned char* end = nullptr;     // just past the last free byte
};

inline uint64_t UTIStream::get(void* buffer, uint64_t n) {
    if (buffered) {
        auto* self = static_cast<UTBufferedIStream*>(this);
        if (self->available() >= n) {
            if (n) std::memcpy(buffer, self->cursor, n);
            self->cursor += n;
            return n;
        }
        return self->UTBufferedIStream::do_get(static_cast<unsigned char*>(buffer), n);
    }
    return do_get(static_cast<unsigned char*>(buffer), n);
}

inline bool UTIStream::get(unsigned char& byte) {
    if (buffered) {
        auto* self = static_cast<UTBufferedIStream*>(this);
        if (self->cursor != self->end) {
            byte = *self->cursor++;
            return true;
        }
    }
    return get(&byte, 1) == 1;
}

inline uint64_t UTOStream::put(const void* bytes, uint64_t n) {
    if (buffered) {
        auto* self = static_cast<UTBufferedOStream*>(this);
        if (self->room() > n) {
            if (n) std::memcpy(self->cursor, bytes, n);
            self->cursor += n;
            return n;
        }
        return self->UTBufferedOStream::do_put(static_cast<const unsigned char*>(bytes), n);
    }
    return do_put(static_cast<const unsigned char*>(bytes), n);
}

inline bool UTOStream::put(unsigned char byte) {
    if (buffered) {
        auto* self = static_cast<UTBufferedOStream*>(this);
        if (self->cursor != self->end) {
            *self->cursor++ = byte;
            return true;
        }
    }
    return put(&byte, 1) == 1;
}
