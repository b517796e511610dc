/*
 * Compresses written data with zlib and decompresses read data, on top of a lower stream that does
 * the transport. Init reads the window sizes and sets up one zlib state and one buffer for each
 * compressed direction. The first write on a connection sends the START COMPRESS command and the
 * first read takes its answer, before any payload passes. Written bytes gather in the zlib state
 * and the output buffer until the buffer fills or Flush pushes them down, while reads refill the
 * input buffer as it runs empty. CloseConnection resets only the handshake, and Fini or a failed
 * Init frees the rest.
 */
#include "streams/zlib/css_zlib.h"

#include <cstring>

#include "utils/config/option_list.h"

namespace {

// Writes the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
void put16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint16_t get16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// zlib takes the window as a power of two, from 9 (512 bytes) to 15 (32 KB). 0 is this layer's own
// mark for a direction without compression.
bool window_ok(uint32_t bits) {
    return bits == 0 || (bits >= 9 && bits <= 15);
}

// Percentage saved against the uncompressed size: 1000 bytes sent as 250 give 75.0, and 100 sent
// as 110 give -10.0. The values become doubles before the subtraction because uLong is unsigned
// and would wrap when the data grew.
double ratio(uLong reference, uLong other) {
    if (reference == 0) return 0.0;
    return 100.0 * (static_cast<double>(reference) - static_cast<double>(other)) /
           static_cast<double>(reference);
}

}  // namespace

// The layout is length (2 bytes), handle (2), a fixed 3, command (2), then for each direction a
// 2-byte method and the 4-byte window bits. With upload 15 and download 0, the upload part is 02
// 00 0F 00 00 00 and the download part is 01 00 00 00 00 00.
void CSSBuildStartCompress(unsigned char out[kStartCompressSize], uint32_t upload_bits,
                           uint32_t download_bits) {
    // The length does not count its own two bytes, so 17 is written for the 19-byte command.
    put16(out, kStartCompressSize - 2);
    put16(out + 2, kStartCompressHandle);
    out[4] = 3;
    put16(out + 5, kStartCompressCommand);
    put16(out + 7, upload_bits ? 2 : 1);
    put32(out + 9, upload_bits);
    put16(out + 13, download_bits ? 2 : 1);
    put32(out + 15, download_bits);
}

ZlibClientSyncStream::ZlibClientSyncStream(ClientSyncStream* lower, CSSError* error,
                                           const CSSCallbacks* callbacks, UTLog* log)
    : ClientSyncStreamBase(lower, error, callbacks, log) {}

// zlib's allocation hook; the context is the stream that Init stored in opaque. A null result
// makes the zlib call fail, and the cause is already recorded by then.
voidpf ZlibClientSyncStream::allocCB(voidpf context, uInt items, uInt size) {
    auto* self = static_cast<ZlibClientSyncStream*>(context);
    // Widened before multiplying, so that on 64-bit hosts the product of two 32-bit counts cannot
    // overflow.
    size_t total = static_cast<size_t>(items) * size;
    self->WriteLine(CSS_LOG_NOT_FOUND, "allocCB: %ld bytes (items=%ld, size=%ld)", static_cast<long>(total),
                    static_cast<long>(items), static_cast<long>(size));
    void* memory = self->callbacks_->Alloc(total);
    if (!memory) {
        self->WriteLine(CSS_LOG_ERROR, "allocCB: allocation failure");
        self->error_->Set(CSS_ERR_NO_MEMORY, 0);
    }
    return memory;
}

void ZlibClientSyncStream::freeCB(voidpf context, voidpf memory) {
    static_cast<ZlibClientSyncStream*>(context)->callbacks_->Free(memory);
}

// Each value is checked before it is stored, so a window size out of range leaves the member as it
// was and fails Init with the option's name.
bool ZlibClientSyncStream::getOptions(OptionList* options) {
    getLoggingOption(options, "_log_zlib", "zlib");
    struct {
        const char* name;
        uint32_t* bits;
    } windows[] = {{"zlib_upload_window_size", &upload_bits_},
                   {"zlib_download_window_size", &download_bits_}};
    for (auto& w : windows) {
        uint32_t value = 0;
        // An option that yields no value keeps the default of 15, so compression is on unless it
        // is turned off with 0.
        if (getValue(options, &value, w.name, false) != OPTION_OK) continue;
        if (!window_ok(value)) {
            WriteLine(CSS_LOG_ERROR, "getOptions: %s is out of range: %ld", w.name, static_cast<long>(value));
            error_->Set(CSS_ERR_OPTION_RANGE, 0, w.name);
            return false;
        }
        *w.bits = value;
    }
    return !option_error_;
}

// Also cleans up after an Init that stopped halfway: the live flags tell which zlib states exist.
// The End calls must come before the memset, because they need the state pointer and the free hook
// stored in the struct.
void ZlibClientSyncStream::release() {
    if (deflate_live_) deflateEnd(&deflate_);
    if (inflate_live_) inflateEnd(&inflate_);
    deflate_live_ = inflate_live_ = false;
    memset(&deflate_, 0, sizeof deflate_);
    memset(&inflate_, 0, sizeof inflate_);
    callbacks_->Free(output_);
    callbacks_->Free(input_);
    output_ = input_ = nullptr;
}

// The lower stream is initialised first, then the upload side, then the download side. Whatever
// fails after that goes through release(), so no buffer or zlib state of this layer is left
// behind.
bool ZlibClientSyncStream::Init(OptionList* options) {
    if (error_->pending()) return false;
    if (!getOptions(options)) return false;
    WriteLine(CSS_LOG_DETAIL, "Init");
    if (!lower_->Init(options)) return false;
    bool ok = true;
    if (upload_bits_) {
        output_ = static_cast<unsigned char*>(callbacks_->Alloc(kOutputSize));
        if (!output_) {
            ok = false;
        } else {
            deflate_.zalloc = allocCB;
            deflate_.zfree = freeCB;
            deflate_.opaque = this;
            // The memory level follows the window: 15 bits give level 8, zlib's default, and 9
            // bits give level 2. The allowed window range thus keeps the level inside zlib's
            // limits of 1 to 9.
            int rc =
                deflateInit2(&deflate_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, static_cast<int>(upload_bits_),
                             static_cast<int>(upload_bits_) - 7, Z_DEFAULT_STRATEGY);
            if (rc != Z_OK) {
                WriteLine(CSS_LOG_ERROR, "Init: deflateInit2 returned %ld", static_cast<long>(rc));
                error_->Set(CSS_ERR_INTERNAL, 0, static_cast<int64_t>(CSS_ZLIB_DEFLATE_INIT));
                release();
                return false;
            }
            // Set only after deflateInit2 succeeded, so that release() does not end a state that
            // was never set up.
            deflate_live_ = true;
            deflate_.next_out = output_;
            deflate_.avail_out = kOutputSize;
        }
    }
    if (ok && download_bits_) {
        input_ = static_cast<unsigned char*>(callbacks_->Alloc(kInputSize));
        if (!input_) {
            ok = false;
        } else {
            inflate_.zalloc = allocCB;
            inflate_.zfree = freeCB;
            inflate_.opaque = this;
            inflate_.next_in = input_;
            // Zero input makes the first ReadImmediate fetch from the lower stream.
            inflate_.avail_in = 0;
            int rc = inflateInit2(&inflate_, static_cast<int>(download_bits_));
            if (rc != Z_OK) {
                WriteLine(CSS_LOG_ERROR, "Init: inflateInit2 returned %ld", static_cast<long>(rc));
                error_->Set(CSS_ERR_INTERNAL, 0, static_cast<int64_t>(CSS_ZLIB_INFLATE_INIT));
                release();
                return false;
            }
            inflate_live_ = true;
        }
    }
    if (!ok) {
        WriteLine(CSS_LOG_ERROR, "Init: memory allocation failure");
        error_->Set(CSS_ERR_NO_MEMORY, 0);
        release();
        return false;
    }
    return true;
}

// Sends nothing that is still held in the deflate state, so Flush has to come earlier.
bool ZlibClientSyncStream::Fini() {
    bool result = lower_->Fini();
    // Must run before release(), which zeroes the totals. Both ratios take the uncompressed side
    // as reference: what went into deflate and what came out of inflate.
    WriteLine(CSS_LOG_PROGRESS, "up ratio: %2.1f, down ratio: %2.1f",
              ratio(deflate_.total_in, deflate_.total_out), ratio(inflate_.total_out, inflate_.total_in));
    release();
    return result;
}

// The compress command is not sent here; it waits for the first write on the connection.
bool ZlibClientSyncStream::OpenConnection() {
    WriteLine(CSS_LOG_DETAIL, "OpenConnection");
    return lower_->OpenConnection();
}

bool ZlibClientSyncStream::CloseConnection() {
    WriteLine(CSS_LOG_DETAIL, "CloseConnection");
    bool ok = lower_->CloseConnection();
    // After a clean close the next connection does the handshake anew. The zlib states are left
    // alone, so their history continues across connections.
    if (ok && !error_->pending()) command_sent_ = answer_read_ = false;
    return ok;
}

bool ZlibClientSyncStream::writeCommand() {
    WriteLine(CSS_LOG_DETAIL, "WriteImmediate: writing START COMPRESS command");
    unsigned char command[kStartCompressSize];
    CSSBuildStartCompress(command, upload_bits_, download_bits_);
    // Marks the time spent in the lower stream. command_sent_ is still false here, so without this
    // mark a nested WriteImmediate would start a second command.
    in_lower_write_ = true;
    int64_t n = lower_->Write(command, sizeof command);
    in_lower_write_ = false;
    if (n != static_cast<int64_t>(sizeof command)) {
        WriteLine(CSS_LOG_ERROR, "writeCommand: write error");
        // An error the lower stream has already recorded is kept, since it is closer to the cause.
        if (!error_->pending()) error_->Set(CSS_ERR_WRITE, 0);
        return false;
    }
    WriteLine(CSS_LOG_PROGRESS,
              "wrote compress command (upload window size = %ld, download window size = %ld)",
              static_cast<long>(upload_bits_), static_cast<long>(download_bits_));
    command_sent_ = true;
    return true;
}

// Reads exactly the seven bytes common to both answers: the handle at offset 2 and the code at
// offset 5. Code 2 accepts and code 1 refuses with further data. Reading no further matters,
// because the bytes after an acceptance are already payload for ReadImmediate.
bool ZlibClientSyncStream::readResponse() {
    WriteLine(CSS_LOG_DETAIL, "ReadImmediate: reading response to START COMPRESS command");
    unsigned char answer[7];
    in_lower_read_ = true;
    int64_t n = lower_->Read(answer, sizeof answer);
    in_lower_read_ = false;
    if (n != static_cast<int64_t>(sizeof answer)) {
        WriteLine(CSS_LOG_ERROR, "readResponse: read error");
        if (!error_->pending()) error_->Set(CSS_ERR_READ, 0);
        return false;
    }
    uint16_t handle = get16(answer + 2);
    if (handle != kStartCompressHandle) {
        WriteLine(CSS_LOG_ERROR, "readResponse: incorrect handle: %ld", static_cast<long>(handle));
        error_->Set(CSS_ERR_BAD_ANSWER, 0);
        return false;
    }
    uint16_t code = get16(answer + 5);
    if (code == 2) {
        answer_read_ = true;
        return true;
    }
    if (code == 1) {
        unsigned char tail[6];
        in_lower_read_ = true;
        int64_t got = lower_->Read(tail, sizeof tail);
        // Stays 0 when the rest of the refusal cannot be read in full; the refusal is reported all
        // the same.
        uint32_t server_code = 0;
        if (got == static_cast<int64_t>(sizeof tail)) {
            // The server's code is little-endian: 2C 01 00 00 gives 300. The top byte is shifted
            // as unsigned, because a value of 128 or more would not fit a signed int.
            server_code = static_cast<uint32_t>(tail[0] | (tail[1] << 8) | (tail[2] << 16)) |
                          (static_cast<uint32_t>(tail[3]) << 24);
            // The explanation is dropped one byte at a time; a short read ends it.
            for (uint16_t left = get16(tail + 4); left > 0; --left) {
                unsigned char drop;
                if (lower_->Read(&drop, 1) != 1) break;
            }
        }
        in_lower_read_ = false;
        WriteLine(CSS_LOG_ERROR, "readResponse: server returned an error (code=%ld)",
                  static_cast<long>(server_code));
        error_->Clear();  // the refusal names the cause, not a short read on the way
        error_->Set(CSS_ERR_SERVER_REFUSED, 0, static_cast<int64_t>(server_code));
        return false;
    }
    WriteLine(CSS_LOG_ERROR, "readResponse: unexpected response code: %ld", static_cast<long>(code));
    error_->Set(CSS_ERR_BAD_ANSWER, 0);
    return false;
}

// Hands down the filled part of the buffer: with avail_out at 4000, that is 4096 - 4000 = 96
// bytes. An empty buffer causes no write. A short write counts as failure, and the buffer is then
// not reset.
bool ZlibClientSyncStream::flushWriteBuffer() {
    size_t n = kOutputSize - deflate_.avail_out;
    if (n > 0) {
        in_lower_write_ = true;
        int64_t written = lower_->Write(output_, n);
        in_lower_write_ = false;
        if (written != static_cast<int64_t>(n)) {
            WriteLine(CSS_LOG_ERROR, "flushBuffer: write failed");
            if (!error_->pending()) error_->Set(CSS_ERR_WRITE, 0);
            return false;
        }
    }
    deflate_.next_out = output_;
    deflate_.avail_out = kOutputSize;
    return true;
}

// Returns 0 if an error is already pending, -1 on a new failure, and otherwise the full
// uncompressed length. When compressing, success means that deflate took the bytes, not that they
// were sent: a small write may stay here until Flush.
int64_t ZlibClientSyncStream::WriteImmediate(const void* data, size_t length) {
    if (error_->pending()) return 0;
    if (in_lower_write_)
        return Reentered("WriteImmediate: internal error - stream reentered while doing network write");
    // A write of length 0 still gets this far, so it announces compression without sending
    // payload.
    if (!command_sent_ && !writeCommand()) return -1;
    long n = static_cast<long>(length);
    if (!upload_bits_) {
        WriteLine(CSS_LOG_DETAIL, "WriteImmediate: writing %ld (0x%lx) %s without compressing", n,
                  static_cast<unsigned long>(n), css_bytes(n));
        WriteDump(data, n);
        int64_t written = lower_->WriteImmediate(data, length);
        WriteLine(CSS_LOG_DETAIL, "WriteImmediate: wrote %ld (0x%lx) %s without compressing",
                  static_cast<long>(written), static_cast<unsigned long>(written), css_bytes(written));
        return written;
    }
    WriteLine(CSS_LOG_DETAIL, "WriteImmediate: compressing %ld (0x%lx) %s", n, static_cast<unsigned long>(n),
              css_bytes(n));
    WriteDump(data, n);
    const unsigned char* next = static_cast<const unsigned char*>(data);
    size_t left = length;
    while (left > 0) {
        // zlib counts in 32 bits: a very large write goes in slices.
        uInt slice = left > 0x40000000u ? 0x40000000u : static_cast<uInt>(left);
        // The cast is needed where zlib declares next_in without const; deflate only reads from
        // it.
        deflate_.next_in = const_cast<Bytef*>(next);
        deflate_.avail_in = slice;
        // deflate stops when the input is used up or the output is full. Emptying a full buffer at
        // once means that each call starts with room, without which deflate would return
        // Z_BUF_ERROR and the write would fail.
        while (deflate_.avail_in > 0) {
            int rc = deflate(&deflate_, Z_NO_FLUSH);
            if (rc != Z_OK) {
                WriteLine(CSS_LOG_ERROR, "WriteImmediate: deflate failed (%ld)", static_cast<long>(rc));
                error_->Set(CSS_ERR_INTERNAL, 0, static_cast<int64_t>(CSS_ZLIB_DEFLATE));
                return -1;
            }
            if (deflate_.avail_out == 0 && !flushWriteBuffer()) return -1;
        }
        next += slice;
        left -= slice;
    }
    WriteLine(CSS_LOG_DETAIL, "WriteImmediate: compressed %ld (0x%lx) %s", n, static_cast<unsigned long>(n),
              css_bytes(n));
    return static_cast<int64_t>(length);
}

// May return fewer bytes than asked, as soon as inflate has produced something. 0 means that an
// error was pending, the length was 0 or the lower stream gave no data; -1 means a failed
// handshake or a failed inflate.
int64_t ZlibClientSyncStream::ReadImmediate(void* buffer, size_t length) {
    if (error_->pending()) return 0;
    if (in_lower_read_)
        return Reentered("ReadImmediate: internal error - stream reentered while doing network read");
    // The answer belongs to the command, so the first write on a connection has to come before the
    // first read.
    if (!answer_read_ && !readResponse()) return -1;
    if (!download_bits_) {
        int64_t n = lower_->ReadImmediate(buffer, length);
        WriteLine(CSS_LOG_DETAIL, "ReadImmediate: read %ld (0x%lx) uncompressed %s (of %ld)",
                  static_cast<long>(n), static_cast<unsigned long>(n), css_bytes(n),
                  static_cast<long>(length));
        return n;
    }
    // Without room for output inflate could never produce a byte, and the loop below returns data
    // only when it does.
    if (length == 0) return 0;
    // avail_out is a 32-bit count, so a larger request is cut to 1 GB and the caller gets a
    // partial read.
    uInt want = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
    for (;;) {
        inflate_.next_out = static_cast<Bytef*>(buffer);
        inflate_.avail_out = want;
        // Compressed bytes left from an earlier call are used first; refilling sooner would
        // overwrite them.
        if (inflate_.avail_in == 0) {
            int64_t got = lower_->ReadImmediate(input_, kInputSize);
            if (got == -1) WriteLine(CSS_LOG_ERROR, "fillReadBuffer: read error");
            inflate_.next_in = input_;
            inflate_.avail_in = got > 0 ? static_cast<uInt>(got) : 0;
            if (inflate_.avail_in == 0) return 0;
        }
        int rc = inflate(&inflate_, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            WriteLine(CSS_LOG_ERROR, "ReadImmediate: inflate returned %ld", static_cast<long>(rc));
            error_->Set(CSS_ERR_INTERNAL, 0, static_cast<int64_t>(CSS_ZLIB_INFLATE));
            return -1;
        }
        // With 100 bytes wanted and avail_out down to 40, 60 bytes were produced.
        int64_t produced = static_cast<int64_t>(want - inflate_.avail_out);
        if (produced == 0) {
            // After the end of the compressed data nothing more can come out: bytes past it are
            // not ours to drop silently.
            if (rc == Z_STREAM_END && inflate_.avail_in > 0) {
                WriteLine(CSS_LOG_ERROR, "ReadImmediate: inflate returned %ld", static_cast<long>(rc));
                error_->Set(CSS_ERR_INTERNAL, 0, static_cast<int64_t>(CSS_ZLIB_INFLATE));
                return -1;
            }
            WriteLine(CSS_LOG_DETAIL,
                      "ReadImmediate: didn't decompress any bytes, so refill the buffer and try again");
            // The input may have held only a header or part of a block. Starting again at the
            // front of the caller's buffer loses nothing, since nothing was written to it.
            continue;
        }
        WriteLine(CSS_LOG_DETAIL, "ReadImmediate: read %ld (0x%lx) decompressed %s (of %ld)",
                  static_cast<long>(produced), static_cast<unsigned long>(produced), css_bytes(produced),
                  static_cast<long>(length));
        return produced;
    }
}

// Pushes out everything deflate still holds, then flushes the lower stream. The order matters:
// flushed first, the lower stream would not yet have the last compressed bytes.
bool ZlibClientSyncStream::Flush(bool final) {
    if (error_->pending()) return false;
    WriteLine(CSS_LOG_DETAIL, "Flush");
    if (upload_bits_ && deflate_live_) {
        deflate_.next_in = nullptr;
        deflate_.avail_in = 0;
        bool first = true;
        for (;;) {
            // A full flush ends on a byte boundary, so the receiver can decode all data up to
            // here. It also resets the compression history, which costs some ratio.
            int rc = deflate(&deflate_, Z_FULL_FLUSH);
            // zlib answers this way when there is nothing new to flush, for instance on a second
            // Flush without a write between, so it ends the loop and is no error.
            if (rc == Z_BUF_ERROR) {
                if (first) WriteLine(CSS_LOG_DETAIL, "Flush: already flushed");
                break;
            }
            if (rc != Z_OK && rc != Z_STREAM_END) {
                WriteLine(CSS_LOG_ERROR, "Flush: deflate failed (%ld)", static_cast<long>(rc));
                error_->Set(CSS_ERR_INTERNAL, 0, static_cast<int64_t>(CSS_ZLIB_DEFLATE));
                return false;
            }
            first = false;
            // Must be read before flushWriteBuffer, which sets avail_out back to 4096. A
            // completely filled buffer means that deflate may hold more, so the loop goes round
            // again.
            bool full = deflate_.avail_out == 0;
            if (!flushWriteBuffer()) return false;
            if (!full) break;
        }
    }
    return lower_->Flush(final);
}

bool ZlibClientSyncStream::SetOption(css_internal_stream_id id, CSSOption option, void* value, size_t size) {
    return lower_->SetOption(id, option, value, size);
}

// Adds this layer's records for resuming and then still asks the lower stream, so that it can
// answer for the same property. A plain download adds no records.
intptr_t ZlibClientSyncStream::GetProperty(css_internal_stream_id id, CSSProperty property, void* argument) {
    if (property == CSS_PROP_RESUME_DATA && download_bits_ && argument) {
        auto* out = static_cast<ol_outstream*>(argument);
        CSSOutRecord(out, "header", "vz-download-compression", "zlib");
        CSSOutRecord(out, "header", "vz-download-compression-size", download_bits_);
    }
    return lower_->GetProperty(id, property, argument);
}

bool ZlibClientSyncStream::DoLiveness() {
    return lower_->DoLiveness();
}

ClientSyncStream* CreateZlibCompressionStream(ClientSyncStream* lower, CSSError* error,
                                              const CSSCallbacks* callbacks, UTLog* log) {
    return css_new<ZlibClientSyncStream>(callbacks, lower, error, callbacks, log);
}
