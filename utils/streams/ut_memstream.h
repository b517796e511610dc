// Streams over memory and strings, and buffering adapters in front of another stream.
//
// - UTBufIStream / UTBufOStream: over a caller's block; reading ends, and writing is refused
//   (short count, eof), at the block's end.
// - UTStrOStream: into a caller's character buffer that always ends up terminated, the text cut
//   to size - 1 bytes.
// - UTStringOStream: appends to a UTString through a 1024-byte window.
// - UTIStreamBuffer / UTOStreamBuffer: a caller's buffer as the window in front of another
//   stream.
//
// Layers that pass bytes on (UTStringOStream, UTOStreamBuffer) never drop them silently: when
// the string cannot grow or the target takes less than it was given, the layer records the
// failure (failed()), stops (eof) and its flush() says false. Their destructors pass on what
// is left but cannot report; call flush() first where the outcome matters. set_eof on them
// passes on what the window holds before stopping.
#pragma once
#include <cstdint>

#include "utils/streams/ut_stream.h"

class UTString;

class UTBufIStream : public UTBufferedIStream {
  public:
    UTBufIStream(const void* bytes, uint64_t length) : UTBufferedIStream(bytes, length) {}
    void refill() override;
};

class UTBufOStream : public UTBufferedOStream {
  public:
    UTBufOStream(void* buffer, uint64_t size);
    void set_eof() override;
    void make_room() override;
    // Bytes written into the block (also after the stream has stopped).
    uint64_t count() const { return static_cast<uint64_t>((eof ? stop_ : cursor) - start_); }

  private:
    unsigned char* start_;
    unsigned char* stop_ = nullptr;  // where writing stopped, once eof is set
};

class UTStrOStream : public UTBufferedOStream {
  public:
    UTStrOStream(char* buffer, uint64_t size);
    ~UTStrOStream() override;
    void set_eof() override;  // terminates the text first
    void make_room() override;
    // Terminates the text held so far (more may follow); false once the text was cut.
    bool flush() override;
    uint64_t length() const { return static_cast<uint64_t>((eof ? stop_ : cursor) - start_); }

  private:
    unsigned char* start_;
    unsigned char* stop_ = nullptr;
};

class UTStringOStream : public UTBufferedOStream {
  public:
    explicit UTStringOStream(UTString& target);
    ~UTStringOStream() override;
    void set_eof() override;
    void make_room() override;
    bool flush() override;
    bool failed() const { return failed_; }  // the string could not take the bytes

  private:
    bool deliver();

    UTString* target_;
    bool failed_ = false;
    unsigned char window_[1024];
};

class UTIStreamBuffer : public UTBufferedIStream {
  public:
    // The window is the caller's buffer of size bytes, filled from source with its get.
    UTIStreamBuffer(UTIStream* source, void* buffer, uint64_t size);
    void refill() override;

  private:
    UTIStream* source_;
    unsigned char* buffer_;
    uint64_t size_;
};

class UTOStreamBuffer : public UTBufferedOStream {
  public:
    // The window is the caller's buffer of size bytes, written to target with its put. A
    // buffer of 0 bytes can hold nothing: the stream starts stopped.
    UTOStreamBuffer(UTOStream* target, void* buffer, uint64_t size);
    ~UTOStreamBuffer() override;
    void set_eof() override;
    void make_room() override;
    // Passes the window to the target, then flushes the target.
    bool flush() override;
    // The target took less than it was given, or its flush failed.
    bool failed() const { return failed_; }

  private:
    bool deliver();

    UTOStream* target_;
    unsigned char* buffer_;
    uint64_t size_;
    bool failed_ = false;
};
