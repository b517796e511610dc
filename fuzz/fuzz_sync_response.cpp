// Answers of a synchronization server: chunk headers, continuations, NOOP answers and resumption,
// read by the response reader under a program of reads taken from the front of the input, plainly
// or through the compression layer (its START COMPRESS answer, then zlib).
// Checks: every read lands in a buffer of exactly its size (the sanitizers see an over-long write);
// what a read hands out is the body of the chunks the stream moved over, in order, less whole
// keep-alive answers (a framing found without the reader); once a failure was reported the reader
// hands out nothing and moves the stream no more; every failure (a read cut, a refused answer) ends
// in a report; the compression layer hands out a prefix of what zlib itself inflates.
//
// Input: a byte (bits 0-4 the program's length, bit 5 the compression layer, bit 6 the protocol
// trace, bit 7 receives of at most 7 bytes), the program (one byte a read), then what the server
// sends.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbtools/sync/wire/response_reader.h"
#include "fuzz_framing.h"
#include "fuzz_wire.h"
#include "streams/zlib/css_zlib.h"
#include "utils/config/option_list.h"

namespace {

class CountingRun : public VZProtocolRun {
  public:
    bool TraceProtocol() override { return trace; }
    void TraceLine(const char*) override {}
    void ReportUploadCommError() override {}
    void LogIOError() override { ++reports; }
    void ProtocolError(unsigned, unsigned, std::initializer_list<int64_t>) override { ++reports; }
    bool trace = false;
    int reports = 0;
};

// The plain bytes the reader was given, above the stream that gives them.
class Recorder : public ClientSyncStreamBase {
  public:
    Recorder(ClientSyncStream* lower, CSSError* error, const CSSCallbacks* callbacks)
        : ClientSyncStreamBase(lower, error, callbacks, nullptr) {}
    bool Init(OptionList*) override { return true; }
    bool Fini() override { return true; }
    bool OpenConnection() override { return true; }
    bool CloseConnection() override { return true; }
    int64_t WriteImmediate(const void*, size_t length) override { return int64_t(length); }
    int64_t ReadImmediate(void* buffer, size_t length) override {
        const int64_t n = lower_->ReadImmediate(buffer, length);
        if (n > 0) plain.append(static_cast<const char*>(buffer), size_t(n));
        return n;
    }
    bool Flush(bool) override { return true; }
    bool SetOption(css_internal_stream_id, CSSOption, void*, size_t) override { return true; }
    intptr_t GetProperty(css_internal_stream_id, CSSProperty, void*) override { return 0; }
    bool DoLiveness() override { return false; }
    std::string plain;
};

// What zlib itself makes of the bytes after the 7-byte answer: the output up to the first error.
std::string inflated(const uint8_t* data, size_t size) {
    std::string out;
    if (size <= 7) return out;
    z_stream z{};
    if (inflateInit2(&z, 15) != Z_OK) std::abort();
    z.next_in = const_cast<Bytef*>(data + 7);
    z.avail_in = uInt(size - 7);
    uint8_t block[4096];
    for (;;) {
        z.next_out = block;
        z.avail_out = sizeof block;
        const int rc = inflate(&z, Z_NO_FLUSH);
        out.append(reinterpret_cast<char*>(block), sizeof block - z.avail_out);
        if (rc != Z_OK) break;
    }
    inflateEnd(&z);
    return out;
}

struct Reading {
    VZResponseReader* reader;
    Recorder* plain;
    CountingRun* run;
    size_t position() const { return plain->plain.size(); }

    // One read into a buffer of exactly n bytes, checked against the framing.
    void data(uint32_t n) {
        const size_t before = position();
        const int reports_before = run->reports;
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[n ? n : 1]);
        int error = 0;
        const int64_t got = reader->ReadData(buffer.get(), n, &error);
        if (got < 0 || got > int64_t(n)) std::abort();
        if (reports_before && (got != 0 || position() != before)) std::abort();
        if (error && run->reports == 0) std::abort();
        const auto& wire = plain->plain;
        const auto framing = fuzzframe::chunks(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
        if (!fuzzframe::delivered(framing, reinterpret_cast<const uint8_t*>(wire.data()), before, position(),
                                  buffer.get(), size_t(got), error != 0))
            std::abort();
    }
    // A failed step said why.
    void step(int ok) {
        if (!ok && run->reports == 0) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t program = std::min<size_t>(data[0] % 32, size - 1);
    const bool compressed = data[0] & 0x20;
    std::vector<uint8_t> ops(data + 1, data + 1 + program);
    // The server's bytes alone on the heap, so that a read past them shows.
    std::vector<uint8_t> wire(data + 1 + program, data + size);
    CSSCallbacks callbacks;
    CSSError error(&callbacks);
    // The stack is destroyed from its top, as the factory does.
    ClientSyncStream* below = css_new<FuzzWireStream>(&callbacks, &error, &callbacks, wire.data(),
                                                      wire.size(), size_t((data[0] & 0x80) ? 7 : 0));
    if (!below) return 0;
    ZlibClientSyncStream* zlib = nullptr;
    OptionList* options = nullptr;
    if (compressed) {
        options = CreateOptionList();
        zlib =
            options ? css_new<ZlibClientSyncStream>(&callbacks, below, &error, &callbacks, nullptr) : nullptr;
        if (!zlib || !zlib->Init(options)) std::abort();
        below = zlib;
    }
    Recorder plain(below, &error, &callbacks);
    VZPlainStreamAccess access(&plain);
    CountingRun run;
    run.trace = data[0] & 0x40;
    VZResponseReader reader(&access, &run);
    Reading r{&reader, &plain, &run};
    for (uint8_t op : ops) {
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        uint64_t u64;
        switch (op % 11) {
            case 0:
                r.step(reader.ReadResponse(true));
                break;
            case 1:
                r.step(reader.ReadResponse(false));
                break;
            case 2:
                reader.ReadUint8(&u8);
                break;
            case 3:
                reader.ReadUint16(&u16);
                break;
            case 4:
                reader.ReadUint32(&u32);
                break;
            case 5:
                reader.ReadUint64(&u64);
                break;
            case 6:
                r.data(uint32_t(op) * 271u);
                break;
            case 7:
                if (reader.ReadSmallStrLen(&u16)) {
                    std::unique_ptr<uint8_t[]> small(new uint8_t[64]);
                    reader.ReadSmallStr(small.get(), u16, 64);
                }
                break;
            case 8:
                if (reader.ReadStringLen(&u32)) {
                    const uint32_t n = std::min<uint32_t>(u32, 4096);
                    std::unique_ptr<uint8_t[]> piece(new uint8_t[n ? n : 1]);
                    const uint32_t left = reader.StringRemaining();
                    if (reader.ReadStringPiece(piece.get(), n) && reader.StringRemaining() != left - n)
                        std::abort();
                }
                break;
            case 9:
                r.step(reader.ReadPastResponse());
                break;
            case 10:
                r.step(reader.RestartResponse(uint16_t(op * 7), VZRESP_ROWPACK_DOWNLOAD, op % 3,
                                              uint16_t(op * 3)));
                break;
        }
    }
    if (compressed) {
        // What the layer handed out is what zlib makes of the bytes, as far as it went.
        const std::string reference = inflated(wire.data(), wire.size());
        if (plain.plain.size() > reference.size() ||
            reference.compare(0, plain.plain.size(), plain.plain) != 0)
            std::abort();
        zlib->Fini();
        options->Destroy();
    }
    below->Destroy();
    return 0;
}
