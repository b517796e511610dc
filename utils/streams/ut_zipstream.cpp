#include "utils/streams/ut_zipstream.h"

#include <cstring>

#include "utils/ut_alloc.h"

namespace {

voidpf zip_alloc(voidpf, uInt items, uInt size) {
    // zlib's counts are 32-bit; their product is taken in 64 bits so that it cannot wrap
    // into a smaller block than zlib goes on to use.
    uint64_t bytes;
    if (__builtin_mul_overflow(static_cast<uint64_t>(items), static_cast<uint64_t>(size), &bytes))
        return Z_NULL;
    return ut_alloc(bytes);
}

void zip_free(voidpf, voidpf block) {
    ut_free(block);
}

// zlib counts in 32 bits; longer transfers go round the loops in chunks.
inline uInt clamp32(uint64_t n) {
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uInt>(n);
}

// Both directions, when zlib could make no progress: finishing inside a compressed stream means
// the data was cut short, and a stall with input and room left means it is corrupt.
bool no_progress(ZStrm& z, bool finish) {
    if ((finish && z.in_member) || (z.zs.avail_in && z.zs.avail_out)) {
        z.status = Z_DATA_ERROR;
        return false;
    }
    z.status = Z_OK;
    return !finish;
}

}  // namespace

// ---- ZStrm ----

ZStrm::ZStrm(UTZipAlgorithm algorithm, int level, int window_bits, int mem_level, int strategy) {
    std::memset(&zs, 0, sizeof zs);
    zs.zalloc = zip_alloc;
    zs.zfree = zip_free;
    zs.opaque = Z_NULL;
    compressing = algorithm == UT_ZIP_COMPRESS_ZLIB || algorithm == UT_ZIP_COMPRESS_GZIP;
    in_member = 0;
    member_ended = 0;
    switch (algorithm) {
        case UT_ZIP_COMPRESS_ZLIB:
        case UT_ZIP_COMPRESS_GZIP:
            status = deflateInit2_(&zs, level, Z_DEFLATED,
                                   algorithm == UT_ZIP_COMPRESS_GZIP ? window_bits + 16 : window_bits,
                                   mem_level, strategy, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
            break;
        case UT_ZIP_DECOMPRESS_ZLIB:
            status = inflateInit2_(&zs, window_bits, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
            break;
        case UT_ZIP_DECOMPRESS_GZIP:
            status = inflateInit2_(&zs, window_bits + 16, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
            break;
        case UT_ZIP_DECOMPRESS_ANY:
            status = inflateInit2_(&zs, window_bits + 32, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
            break;
        default:
            status = Z_STREAM_ERROR;
            break;
    }
    initialised = status == Z_OK;
}

ZStrm::~ZStrm() {
    if (!initialised) return;
    if (compressing)
        deflateEnd(&zs);
    else
        inflateEnd(&zs);
}

bool ZStrm::Deflate(bool finish) {
    if (!initialised) return false;
    // A stream that never received a byte produces nothing, not even an empty zlib stream.
    if (finish && zs.avail_in == 0 && zs.total_in == 0) return false;
    if (zs.avail_in) in_member = 1;
    status = deflate(&zs, finish ? Z_FINISH : Z_NO_FLUSH);
    switch (status) {
        case Z_OK:
            return true;
        case Z_STREAM_END:
            in_member = 0;
            if (zs.avail_out == 0) {
                status = Z_OK;
                return true;
            }
            if (zs.avail_in) {
                status = Z_DATA_ERROR;
                return false;
            }
            status = Z_OK;
            return !finish;
        case Z_BUF_ERROR:
            return no_progress(*this, finish);
        default:
            return false;
    }
}

bool ZStrm::Reset() {
    if (!initialised) return false;
    status = compressing ? deflateReset(&zs) : inflateReset(&zs);
    in_member = 0;
    member_ended = 0;
    return status == Z_OK;
}

bool ZStrm::DeflateAll(const void* in, uint64_t length, void* out, uint64_t* n) {
    return initialised && compressing && Whole(in, length, out, n);
}

bool ZStrm::InflateAll(const void* in, uint64_t length, void* out, uint64_t* n) {
    return initialised && !compressing && Whole(in, length, out, n);
}

bool ZStrm::Whole(const void* in, uint64_t length, void* out, uint64_t* n) {
    const auto* from = static_cast<const unsigned char*>(in);
    auto* to = static_cast<unsigned char*>(out);
    uint64_t read = 0, written = 0;
    // zlib counts in 32 bits: both areas are handed over in slices it can count.
    for (;;) {
        zs.next_in = const_cast<Bytef*>(from + read);
        zs.avail_in = clamp32(length - read);
        zs.next_out = to + written;
        zs.avail_out = clamp32(*n - written);
        const uInt in_before = zs.avail_in, out_before = zs.avail_out;
        if (compressing) {
            status = deflate(&zs, zs.avail_in == length - read ? Z_FINISH : Z_NO_FLUSH);
        } else {
            status = inflate(&zs, Z_NO_FLUSH);
            if (status == Z_NEED_DICT) status = Z_DATA_ERROR;
        }
        read += in_before - zs.avail_in;
        written += out_before - zs.avail_out;
        if (status == Z_STREAM_END) {
            status = Z_OK;
            *n = written;
            return true;
        }
        if (status != Z_OK && status != Z_BUF_ERROR) return false;
        // A full area ends a deflate; an inflate may still find its end with no room left.
        if ((compressing && written == *n) || (in_before == zs.avail_in && out_before == zs.avail_out)) {
            status = Z_BUF_ERROR;  // cut short, or no room for the rest
            return false;
        }
    }
}

uint32_t ZipAdler32(uint32_t adler, const void* bytes, uint64_t length) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    uLong a = adler;
    do {
        const uInt slice = clamp32(length);
        a = adler32(a, p, slice);
        p += slice;
        length -= slice;
    } while (length);
    return static_cast<uint32_t>(a);
}

uint64_t ZipCompressBound(uint64_t length) {
    return compressBound(static_cast<uLong>(length));
}

bool ZStrm::Inflate(bool finish) {
    if (!initialised) return false;
    for (;;) {
        if (zs.avail_in) {
            in_member = 1;
            if (member_ended) {
                // The next compressed stream follows the one just decoded.
                int r = inflateReset(&zs);
                if (r != Z_OK) {
                    status = r;
                    return false;
                }
                member_ended = 0;
            }
        }
        status = inflate(&zs, Z_NO_FLUSH);
        switch (status) {
            case Z_OK:
                if (zs.avail_out == 0 || zs.avail_in == 0) return true;
                status = Z_DATA_ERROR;
                return false;
            case Z_STREAM_END:
                status = Z_OK;
                in_member = 0;
                member_ended = 1;
                if (zs.avail_out == 0) return true;
                if (zs.avail_in) continue;
                return !finish;
            case Z_BUF_ERROR:
                return no_progress(*this, finish);
            default:
                return false;
        }
    }
}

// ---- UTZipIStream ----

UTZipIStream::UTZipIStream(UTIStream* source_, UTZipAlgorithm algorithm, int level, int window_bits,
                           int mem_level, int strategy)
    : ZStrm(algorithm, level, window_bits, mem_level, strategy), source(source_), held(0) {}

UTZipIStream::~UTZipIStream() {}

uint64_t UTZipIStream::do_get(unsigned char* buffer, uint64_t n) {
    if (eof) return 0;
    uint64_t produced = 0;
    while (produced < n) {
        bool finish;
        UTBufferedIStream* window = source->buffered ? static_cast<UTBufferedIStream*>(source) : nullptr;
        if (window) {
            if (window->cursor == window->end && !window->eof) window->refill();
            zs.next_in = const_cast<Bytef*>(window->cursor);
            zs.avail_in = clamp32(window->available());
            finish = window->eof || window->available() == 0;
        } else {
            if (held < sizeof input && !source->eof) held += source->get(input + held, sizeof input - held);
            zs.next_in = input;
            zs.avail_in = static_cast<uInt>(held);
            // Nothing held after a read means the source delivered nothing: its end, even from
            // a source that failed to say so, rather than a loop that waits for more.
            finish = source->eof || held == 0;
        }
        zs.next_out = buffer + produced;
        zs.avail_out = clamp32(n - produced);
        const uInt room = zs.avail_out;
        const bool go = compressing ? Deflate(finish) : Inflate(finish);
        produced += room - zs.avail_out;
        if (window) {
            if (window->cursor) window->cursor = zs.next_in;
        } else {
            held = zs.avail_in;
            if (held && zs.next_in != input) std::memmove(input, zs.next_in, held);
        }
        if (!go) {
            set_eof();
            break;
        }
    }
    return produced;
}

// ---- UTZipOStream ----

UTZipOStream::UTZipOStream(UTOStream* target_, UTZipAlgorithm algorithm, int level, int window_bits,
                           int mem_level, int strategy)
    : ZStrm(algorithm, level, window_bits, mem_level, strategy), target(target_) {}

UTZipOStream::~UTZipOStream() {
    if (!eof) _internal_put(nullptr, 0, true);
}

uint64_t UTZipOStream::do_put(const unsigned char* bytes, uint64_t n) {
    return _internal_put(bytes, n, false);
}

uint64_t UTZipOStream::_internal_put(const unsigned char* bytes, uint64_t n, bool finish) {
    if (eof) return 0;
    unsigned char local[4096];
    uint64_t consumed = 0;
    for (;;) {
        UTBufferedOStream* window = target->buffered ? static_cast<UTBufferedOStream*>(target) : nullptr;
        if (window && window->cursor == window->end && !window->eof) window->make_room();
        // Output that cannot be handed on would be lost without a trace: a compressed file on a
        // full disk must not end up silently cut.
        if (target->eof || (window && window->cursor == window->end)) break;
        if (window) {
            zs.next_out = window->cursor;
            zs.avail_out = clamp32(window->room());
        } else {
            zs.next_out = local;
            zs.avail_out = sizeof local;
        }
        const uInt chunk = clamp32(n - consumed);
        zs.next_in = chunk ? const_cast<Bytef*>(bytes + consumed) : Z_NULL;
        zs.avail_in = chunk;
        const uInt room = zs.avail_out;
        const bool go = compressing ? Deflate(finish) : Inflate(finish);
        consumed += chunk - zs.avail_in;
        const uInt made = room - zs.avail_out;
        if (window)
            window->cursor += made;
        else if (made && target->put_all(local, made) != made)
            break;
        if (!go) {
            set_eof();
            return consumed;
        }
        // Finishing goes on until zlib stops, so that data cut short is always noticed.
        if (consumed < n || zs.avail_out == 0 || finish) continue;
        return consumed;
    }
    status = Z_ERRNO;
    set_eof();
    return 0;
}

bool UTZipOStream::finish() {
    _internal_put(nullptr, 0, true);
    if (status == Z_OK && !target->flush()) status = Z_ERRNO;
    return status == Z_OK;
}

bool UTZipOStream::flush() {
    if (eof) return false;
    if (!target->flush()) {
        status = Z_ERRNO;
        set_eof();
        return false;
    }
    return true;
}
