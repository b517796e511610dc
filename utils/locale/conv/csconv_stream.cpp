/*
 * Puts a charset converter between byte streams: the output stream converts what is put into it
 * and passes it to a sink, while the input stream pulls bytes from a source and returns them
 * converted. Both keep one pivot buffer and one converter for their whole life, so characters may
 * be split anywhere between calls. The end of the text must be announced by a call with the flag
 * set, which flush(final) does for output and do_get does once its source has ended. After a
 * failure the stream is at its end and keeps the highest error code.
 */
#include "utils/locale/conv/csconv_stream.h"

#include <cstring>

namespace {

// Input of a call that only drains the converter.
const unsigned char kNoInput[1] = {0};

// Turns the advancing pointers of ContinueConvert into counts, which are valid for every result
// code, errors included.
int convert_step(CharsetConverter& converter, PivotBuffer& pivot, unsigned char* out,
                 const unsigned char* out_end, size_t* written, const unsigned char* in,
                 const unsigned char* in_end, size_t* consumed, unsigned flags) {
    void* o = out;
    const void* i = in;
    int r = converter.ContinueConvert(pivot, &o, out_end, &i, in_end, flags);
    *written = static_cast<size_t>(static_cast<unsigned char*>(o) - out);
    *consumed = static_cast<size_t>(static_cast<const unsigned char*>(i) - in);
    return r;
}

}  // namespace

// ---- Output ---------------------------------------------------------------------------------

CSConvOStream::CSConvOStream(CharsetConverter& converter, UTOStream& sink)
    : _converter(converter), _sink(sink) {}

// Finishes the text if nobody has, so the converter and the sink, both held by reference, must
// outlive this stream. After an earlier final flush or a failure nothing more is written.
CSConvOStream::~CSConvOStream() {
    flush(1);
}

int CSConvOStream::convert(unsigned char* out, const unsigned char* out_end, size_t* written,
                           const unsigned char* in, const unsigned char* in_end, size_t* consumed,
                           unsigned flags) {
    int r = convert_step(_converter, _pivot, out, out_end, written, in, in_end, consumed, flags);
    // Counts bytes the converter has taken, including those it merely holds as part of an
    // unfinished character.
    _accepted += *consumed;
    return r;
}

void CSConvOStream::fail(int code) {
    if (code > _error) _error = code;
    set_eof();
}

// Converts until the input is used up and the converter has nothing left to give, or until a
// failure sets eof. On return *pp points behind the input that was accepted.
void CSConvOStream::pump(const unsigned char** pp, const unsigned char* end, unsigned flags) {
    const unsigned char* p = *pp;
    unsigned char local[512];
    while (eof == 0) {
        size_t written = 0, consumed = 0;
        int r;
        if (_sink.buffered) {
            auto& s = static_cast<UTBufferedOStream&>(_sink);
            // A buffered sink is written in place, without a copy; a sink still full after
            // make_room() counts as failed, as the converter would have no room to move.
            if (s.cursor == s.end) {
                if (s.eof == 0) s.make_room();
                if (s.eof != 0 || s.cursor == s.end) {
                    fail(CONV_WRITE_FAILED);
                    break;
                }
            }
            r = convert(s.cursor, s.end, &written, p, end, &consumed, flags);
            s.cursor += written;
            _produced += written;
            p += consumed;
        } else {
            r = convert(local, local + sizeof local, &written, p, end, &consumed, flags);
            p += consumed;
            if (written > 0) {
                // A short count with the flag clear is offered again; anything less is a refusal.
                const uint64_t took = _sink.put_all(local, written);
                _produced += took;
                // For example, 100 input bytes become 200 and the sink takes 150: _produced grows
                // by 150, but all 100 input bytes are given back, because the converter cannot
                // tell which of them the 150 came from.
                if (took < written) {
                    // Input whose text did not all arrive is not counted as taken.
                    p -= consumed;
                    _accepted -= consumed;
                    fail(CONV_WRITE_FAILED);
                    break;
                }
            }
        }
        if (r == CONV_DONE) {
            // CONV_DONE ends the loop only when nothing was written.
            if (written == 0) break;
            continue;  // once more: output may still wait behind what was written
        }
        if (r == CONV_MORE) {
            if (written == 0 && consumed == 0) {  // a converter that cannot move would spin here
                fail(CONV_STEP_FAILED);
                break;
            }
            continue;
        }
        // A reported event ends the stream, but the text converted before it has already gone to
        // the sink.
        fail(r);
    }
    *pp = p;
}

// The flag stays 0, since the next put may complete a character cut off at the end of this one.
// The returned count includes such held bytes, so the caller must not offer them again.
uint64_t CSConvOStream::do_put(const unsigned char* data, uint64_t n) {
    if (eof != 0 || n == 0) return 0;
    const unsigned char* p = data;
    pump(&p, data + n, 0);
    return static_cast<uint64_t>(p - data);
}

// Ends the text in the converter whatever the value of final: an unfinished character is treated
// as truncated. The argument decides only whether the stream closes afterwards.
void CSConvOStream::flush(unsigned final) {
    if (eof == 0) {
        const unsigned char* p = kNoInput;
        pump(&p, kNoInput, 1);
        // What a buffered sink holds is part of the text: its failure is this stream's.
        if (eof == 0 && !_sink.flush()) fail(CONV_WRITE_FAILED);
    }
    if (final) set_eof();
}

// Unlike flush(final), this leaves an unfinished character held, so it can be used in mid-text. It
// returns false once the stream has ended, even if it ended normally.
bool CSConvOStream::flush() {
    if (eof == 0) {
        const unsigned char* p = kNoInput;
        pump(&p, kNoInput, 0);
        if (eof == 0 && !_sink.flush()) fail(CONV_WRITE_FAILED);
    }
    return eof == 0;
}

// ---- Input ----------------------------------------------------------------------------------

CSConvIStream::CSConvIStream(CharsetConverter& converter, UTIStream& source)
    : _converter(converter), _source(source) {}

int CSConvIStream::convert(unsigned char* out, const unsigned char* out_end, size_t* written,
                           const unsigned char* in, const unsigned char* in_end, size_t* consumed,
                           unsigned flags) {
    int r = convert_step(_converter, _pivot, out, out_end, written, in, in_end, consumed, flags);
    _consumed += *consumed;
    _produced += *written;
    return r;
}

// Fills the buffer as far as the source allows; a short count alone does not mean the end. Errors
// surface through _error and eof, after the text converted before them has been returned.
uint64_t CSConvIStream::do_get(unsigned char* buffer, uint64_t n) {
    if (eof != 0 || n == 0) return 0;
    unsigned char* o = buffer;
    unsigned char* const out_end = buffer + n;
    int failure = 0;
    bool ended;
    if (_source.buffered) {
        auto& s = static_cast<UTBufferedIStream&>(_source);
        while (o < out_end) {
            if (s.cursor == s.end) {
                if (s.eof != 0) break;
                s.refill();
                // A refill that brings nothing ends this call, but the stream stays open unless
                // the source has also reached its end.
                if (s.cursor == s.end) break;
            }
            size_t written = 0, consumed = 0;
            int r = convert(o, out_end, &written, s.cursor, s.end, &consumed, 0);
            s.cursor += consumed;
            o += written;
            // CONV_DONE means the converter took all the input at hand, so the loop fetches more;
            // CONV_MORE means the room is used up.
            if (r == CONV_DONE) continue;
            if (r != CONV_MORE) failure = r;
            break;
        }
        ended = s.eof != 0 && s.cursor == s.end;
    } else {
        while (o < out_end) {
            // Tops up behind the bytes left from the last round, which were moved to the front; an
            // unbuffered source has no buffer to convert from directly.
            if (_staged < sizeof _staging && _source.eof == 0)
                _staged += _source.get(_staging + _staged, sizeof _staging - _staged);
            if (_staged == 0) break;
            size_t written = 0, consumed = 0;
            int r = convert(o, out_end, &written, _staging, _staging + _staged, &consumed, 0);
            _staged -= consumed;
            if (_staged > 0 && consumed > 0) std::memmove(_staging, _staging + consumed, _staged);
            o += written;
            if (r == CONV_DONE) continue;
            if (r != CONV_MORE) failure = r;
            break;
        }
        ended = _source.eof != 0 && _staged == 0;
    }
    // The converted part is still returned; eof makes the next call return 0.
    if (failure != 0) {
        if (failure > _error) _error = failure;
        set_eof();
        return static_cast<uint64_t>(o - buffer);
    }
    // With no room left the ending is put off: the next call finds the source ended again and
    // comes back to this point.
    if (!ended || o == out_end) return static_cast<uint64_t>(o - buffer);

    // The source has ended: the end of the text goes through the converter. Output it still
    // holds when the room runs out comes with the next call; only then does this stream end.
    int r = CONV_DONE;
    while (o < out_end) {
        size_t written = 0, consumed = 0;
        r = convert(o, out_end, &written, kNoInput, kNoInput, &consumed, 1);
        o += written;
        if (r != CONV_DONE && r != CONV_MORE) {
            if (r > _error) _error = r;
            break;
        }
        // Only a call that writes nothing proves the converter empty, so CONV_DONE after some
        // output leads to one more round.
        if (written == 0) break;
    }
    // CONV_MORE with some output keeps the stream open for the remainder. If not a single byte
    // came out, it closes regardless, so a reading loop cannot go on forever.
    if (r != CONV_MORE || o == buffer) set_eof();
    return static_cast<uint64_t>(o - buffer);
}

// ---- Stream to stream -----------------------------------------------------------------------

int CharsetConverter::Convert(UTOStream& out, size_t* written, UTIStream& in, size_t length) {
    Reset();
    CSConvOStream conv(*this, out);
    in.append_to(conv, length);
    // Must come before produced() and error() are read, as the end of the text can still add
    // output or fail. The destructor then finds the stream ended and writes nothing.
    conv.flush(1);
    if (written != nullptr) *written = conv.produced();
    return conv.error();
}
