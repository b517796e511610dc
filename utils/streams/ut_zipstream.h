// Compression streams over zlib.
//
// ZStrm holds one zlib stream and reduces zlib's results to go on (true) or stop (false),
// with the reason in status: 0 a clean end, Z_DATA_ERROR (-3) for corrupt or truncated data,
// Z_ERRNO (-1) when the stream below refused bytes, otherwise the zlib code (the set-up
// result when initialisation failed). zlib allocates through the memory layer.
//
// UTZipIStream runs zlib over what it reads from a source; UTZipOStream over what is written
// to it, handing the result to a target. The algorithm picks the direction, so either can
// compress or decompress. Decompression decodes compressed streams written back to back as
// one sequence; data that ends inside a compressed stream stops with status -3.
// With a buffered partner the streams work in its window; otherwise through a 1024-byte input
// or 4096-byte output buffer of their own. One thread per stream.
#pragma once
#include <zlib.h>

#include <cstdint>

#include "utils/streams/ut_stream.h"

enum UTZipAlgorithm : int32_t {
    UT_ZIP_COMPRESS_ZLIB = 0,
    UT_ZIP_COMPRESS_GZIP = 1,
    UT_ZIP_DECOMPRESS_ZLIB = 2,
    UT_ZIP_DECOMPRESS_GZIP = 3,
    UT_ZIP_DECOMPRESS_ANY = 4,  // zlib or gzip, told apart by the data
};

class ZStrm {
  public:
    ZStrm(UTZipAlgorithm algorithm, int level, int window_bits, int mem_level, int strategy);
    ~ZStrm();
    ZStrm(const ZStrm&) = delete;
    ZStrm& operator=(const ZStrm&) = delete;

    // One run of zlib over the record's current input and output areas.
    bool Deflate(bool finish);
    bool Inflate(bool finish);
    // Starts a new stream with the same settings, keeping zlib's allocations; false when zlib
    // refused (status holds its result).
    bool Reset();
    // Compresses in[0..length) whole into out[0..*n) (*n its room on entry, the bytes written on
    // return); false when it did not fit or zlib failed. A compressing stream only.
    bool DeflateAll(const void* in, uint64_t length, void* out, uint64_t* n);
    // Decodes one compressed stream from in[0..length) into out[0..*n) (*n as above); bytes after
    // its end are left. False when it does not fit, is cut short or damaged (status Z_BUF_ERROR,
    // Z_DATA_ERROR) or memory ran out (Z_MEM_ERROR). A decompressing stream only.
    bool InflateAll(const void* in, uint64_t length, void* out, uint64_t* n);
    // The loop of both, in the stream's direction.
    bool Whole(const void* in, uint64_t length, void* out, uint64_t* n);

    z_stream zs;
    uint8_t compressing;
    int32_t status;
    uint8_t in_member;     // input given to zlib for the current compressed stream
    uint8_t member_ended;  // a compressed stream was decoded to its end
    uint8_t initialised;   // zlib accepted the set-up; nothing is run otherwise
};

// zlib's Adler-32 of bytes of any length, continuing a sum (1 to start).
uint32_t ZipAdler32(uint32_t adler, const void* bytes, uint64_t length);
// The most bytes DeflateAll makes of length bytes at the default settings.
uint64_t ZipCompressBound(uint64_t length);

class UTZipIStream : public UTIStream, public ZStrm {
  public:
    UTZipIStream(UTIStream* source, UTZipAlgorithm algorithm, int level = Z_DEFAULT_COMPRESSION,
                 int window_bits = 15, int mem_level = 8, int strategy = Z_DEFAULT_STRATEGY);
    // Input not yet read from the source stays unread.
    ~UTZipIStream() override;

    uint64_t do_get(unsigned char* buffer, uint64_t n) override;

    UTIStream* source;
    uint64_t held;  // bytes waiting in input (unbuffered source only)
    unsigned char input[1024];
};

class UTZipOStream : public UTOStream, public ZStrm {
  public:
    UTZipOStream(UTOStream* target, UTZipAlgorithm algorithm, int level = Z_DEFAULT_COMPRESSION,
                 int window_bits = 15, int mem_level = 8, int strategy = Z_DEFAULT_STRATEGY);
    // Finishes the data (see finish) when that has not been done.
    ~UTZipOStream() override;

    uint64_t do_put(const unsigned char* bytes, uint64_t n) override;
    // Runs zlib over n bytes and writes all output to the target; returns the count consumed.
    // With finish, zlib is told that no more input follows and the stream stops afterwards.
    // A target that refuses bytes stops the stream with status Z_ERRNO and a result of 0.
    uint64_t _internal_put(const unsigned char* bytes, uint64_t n, bool finish);
    // Ends the data: the rest of the compressed data (or decoded bytes) goes to the target.
    // True when the data ended cleanly and the target took everything (status 0).
    bool finish();
    // Sound so far and the target's flush succeeded. zlib's pending bytes stay in zlib (forcing
    // them out would change the compressed data); finish writes them.
    bool flush() override;

    UTOStream* target;
};

class UTZipCompressOStream : public UTZipOStream {
  public:
    explicit UTZipCompressOStream(UTOStream* target) : UTZipOStream(target, UT_ZIP_COMPRESS_ZLIB) {}
};

class UTZipDecompressOStream : public UTZipOStream {
  public:
    explicit UTZipDecompressOStream(UTOStream* target) : UTZipOStream(target, UT_ZIP_DECOMPRESS_ANY) {}
};

class UTZipDecompressIStream : public UTZipIStream {
  public:
    explicit UTZipDecompressIStream(UTIStream* source) : UTZipIStream(source, UT_ZIP_DECOMPRESS_ANY) {}
};
