// Converting streams: a CharsetConverter inside the byte-stream framework.
//
// CSConvOStream converts what is written to it and passes the result to its sink; CSConvIStream
// reads from its source and hands out converted bytes. Both are unbuffered and own neither the
// converter nor the partner stream; Reset the converter before a stream starts on a new text.
// When the partner is buffered the conversion runs straight into (or from) its window.
//
// A converter result other than 0 and 1, and a sink that refuses bytes (CONV_WRITE_FAILED), end
// the stream: error() keeps the largest such code and eof is set, so later calls move nothing.
#pragma once
#include <cstddef>
#include <cstdint>

#include "utils/locale/conv/charset_converter.h"
#include "utils/streams/ut_stream.h"

class CSConvOStream : public UTOStream {
  public:
    CSConvOStream(CharsetConverter& converter, UTOStream& sink);
    ~CSConvOStream() override;  // flush(1)

    // One ContinueConvert with the stream's pivot; stores both counts and adds them up.
    int convert(unsigned char* out, const unsigned char* out_end, size_t* written, const unsigned char* in,
                const unsigned char* in_end, size_t* consumed, unsigned flags);
    uint64_t do_put(const unsigned char* data, uint64_t n) override;
    // Ends the text: what the converter holds (an incomplete character as its substitute) goes to
    // the sink, and the sink is flushed. With final the stream also ends.
    void flush(unsigned final);
    // Passes on converted output the converter still holds and flushes the sink, without ending
    // the text (a character split between writes stays whole). False once the stream stopped.
    bool flush() override;

    int error() const { return _error; }
    uint64_t accepted() const { return _accepted; }  // bytes taken from the writer
    uint64_t produced() const { return _produced; }  // bytes the sink took

  private:
    void fail(int code);
    // Converts [*p, end) with flags into the sink until the converter has nothing more for it.
    void pump(const unsigned char** p, const unsigned char* end, unsigned flags);

    int32_t _error = 0;
    uint64_t _accepted = 0;
    uint64_t _produced = 0;
    CharsetConverter& _converter;
    UTOStream& _sink;
    PivotBuffer _pivot;
};

class CSConvIStream : public UTIStream {
  public:
    CSConvIStream(CharsetConverter& converter, UTIStream& source);

    int convert(unsigned char* out, const unsigned char* out_end, size_t* written, const unsigned char* in,
                const unsigned char* in_end, size_t* consumed, unsigned flags);
    uint64_t do_get(unsigned char* buffer, uint64_t n) override;

    int error() const { return _error; }
    uint64_t consumed() const { return _consumed; }  // bytes taken from the source
    uint64_t produced() const { return _produced; }  // bytes handed out

  private:
    int32_t _error = 0;
    uint64_t _consumed = 0;
    uint64_t _produced = 0;
    CharsetConverter& _converter;
    UTIStream& _source;
    PivotBuffer _pivot;
    uint64_t _staged = 0;
    unsigned char _staging[512];
};
