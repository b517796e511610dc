// The liveness thread over a connection whose server answers with the input's bytes: it sends NOOPs
// and, once the worker has read every answer it waits for (bit 0 of the first byte), reads their
// answers itself, skipping OKs of older NOOPs. With a worker (bit 2), the worker's side runs at the
// same time, as a synchronization uses the stream: rounds of a command sent and flushed, its answer
// read (keep-alive answers skipped), then the pending flag set for a while and cleared again.
// Checks: the thread ends (on its own after a failed keep-alive, or when the connection closes),
// never a hang; without the pending flag it reads nothing; each keep-alive it counts as working read
// an OK answer under the handle of the NOOP it sent, in the order sent (a framing found without the
// client's reader); nothing is read outside a buffer. With a worker: what went to the server is
// whole chunks, never one side's chunk inside the other's; the worker's commands in the order sent,
// under command handles, the thread's under keep-alive handles; an answer the worker read is never
// a keep-alive's.
//
// With bit 6, every receive first waits as a network connection does: it asks the stream's blocking
// callback whether to go on, which (as a synchronization's does) hands the access lock over from a
// worker blocked in a read to a liveness thread that waits for it, and on the liveness thread
// goes on until the close. The same checks hold, and a hand-off never leaves either side waiting.
//
// With bit 7, every other round of the worker goes through the stream's immediate calls, as a caller
// that frames its own chunks does: the command written in pieces of 1 to 3 bytes by WriteImmediate
// and one answer chunk read back by ReadImmediate, under the access lock as every chunk is. Checked
// besides: each immediate read hands over exactly the bytes the stack below gave that call; each
// immediate call leaves its activity mark (the read's where no hand-off can come between).
//
// Input: a byte (bit 0 the pending flag, bit 1 receives of at most 5 bytes, bit 2 a worker; with a
// worker, bits 3-5 its rounds less one; bit 6 waiting receives; bit 7 immediate rounds), then the
// server's bytes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbtools/sync/wire/command_writer.h"
#include "dbtools/sync/wire/liveness_stream.h"
#include "dbtools/sync/wire/response_reader.h"
#include "fuzz_framing.h"
#include "fuzz_wire.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The receive the stack below last served on this thread: where in the server's bytes, how many.
thread_local size_t t_read_from = 0;
thread_local int64_t t_read_count = 0;

// The server's side, shared by the liveness thread and the worker.
class Wire : public FuzzWireStream {
  public:
    using FuzzWireStream::FuzzWireStream;
    int64_t WriteImmediate(const void* bytes, size_t length) override {
        std::lock_guard<std::mutex> g(lock);
        sent.append(static_cast<const char*>(bytes), length);
        return int64_t(length);
    }
    int64_t ReadImmediate(void* buffer, size_t length) override {
        // A receive that waits asks the blocking callback first, outside the server's lock.
        const CSSCallbacks* c = waits ? callbacks : nullptr;
        if (c && c->continue_fn && c->continue_context && !c->continue_fn(c->continue_context)) {
            t_read_count = -1;
            return -1;
        }
        std::lock_guard<std::mutex> g(lock);
        t_read_from = position();
        const int64_t n = FuzzWireStream::ReadImmediate(buffer, length);
        t_read_count = n;
        read = position();
        return n;
    }
    std::mutex lock;
    std::string sent;
    size_t read = 0;
    const CSSCallbacks* callbacks = nullptr;
    bool waits = false;
};

// The blocking callback of a synchronization's connection: the liveness thread's own waits go on
// until the close; a worker's wait hands the access lock over.
bool go_on(void* context) {
    return static_cast<LivenessSyncStream*>(context)->HandOff();
}

// The worker's rounds; the handles of the commands it sent and of the answers it read.
struct WorkerLog {
    std::vector<uint16_t> sent, answered;
};

// Reads n bytes through ReadImmediate, each call's bytes checked against what the stack below gave
// it; false when the server's bytes ran out.
bool read_immediate(LivenessSyncStream* stream, const uint8_t* wire, bool marked, uint8_t* out, size_t n) {
    for (size_t got = 0; got < n;) {
        t_read_count = -2;
        const int64_t r = stream->ReadImmediate(out + got, n - got);
        if (r != t_read_count) fail("an immediate read's count is not the stack's");
        if (r <= 0) return false;
        if (std::memcmp(out + got, wire + t_read_from, size_t(r)) != 0)
            fail("an immediate read's bytes are not the server's");
        if (marked && stream->last_activity() != 1) fail("an immediate read left no read mark");
        got += size_t(r);
    }
    return true;
}

// A command chunk framed by the caller (a first chunk without body) written by WriteImmediate in
// pieces, then one answer chunk read by ReadImmediate; false when the stream failed.
bool immediate_round(LivenessSyncStream* stream, const uint8_t* wire, bool marked, uint16_t handle) {
    const uint8_t chunk[7] = {
        5, 0, uint8_t(handle), uint8_t(handle >> 8), 1, VZCMD_SUBS & 0xFF, (VZCMD_SUBS >> 8) & 0xFF};
    {
        VZAccessGuard g(stream);
        for (size_t at = 0, piece = 1; at < sizeof chunk; at += piece, piece = piece % 3 + 1) {
            const size_t n = std::min(piece, sizeof chunk - at);
            if (stream->WriteImmediate(chunk + at, n) != int64_t(n)) return false;
            if (stream->last_activity() != 2) fail("an immediate write left no write mark");
        }
    }
    if (!stream->Flush(false)) return false;
    // Under the access lock only, as the client's reader reads: the response lock guards the pending
    // flag, and a liveness thread handed the access lock takes it after that one.
    VZAccessGuard g(stream);
    uint8_t head[2];
    if (!read_immediate(stream, wire, marked, head, 2)) return false;
    std::vector<uint8_t> rest(size_t(head[0] | head[1] << 8));
    return read_immediate(stream, wire, marked, rest.data(), rest.size());
}

void work(LivenessSyncStream* stream, int rounds, bool immediate, const uint8_t* wire, bool marked,
          WorkerLog* log) {
    VZQuietRun quiet;
    for (int round = 0; round < rounds; ++round) {
        stream->ClearPendingAndCheckAlive();
        if (immediate && round % 2 == 1) {
            const uint16_t handle = uint16_t(40000 + round);
            log->sent.push_back(handle);
            if (!immediate_round(stream, wire, marked, handle)) return;
            stream->SetPending(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            continue;
        }
        VZProtocolCommand command(stream, &quiet, -1, false);
        command.SetCmd(VZCMD_SUBS);
        if (command.Send() == 0 || !stream->Flush(false)) return;
        log->sent.push_back(command.GetCmdHdl());
        VZResponseReader reader(stream, &quiet);
        if (!reader.ReadResponse(true)) return;
        uint16_t handle = 0;
        reader.GetCmdHdl(&handle);
        log->answered.push_back(handle);
        if (!reader.ReadPastResponse()) return;
        stream->SetPending(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool pending = data[0] & 1;
    const std::vector<uint8_t> wire(data + 1, data + size);
    CSSCallbacks callbacks;
    CSSError error(&callbacks);
    Wire server(&error, &callbacks, wire.data(), wire.size(), (data[0] & 2) ? 5 : 0);
    server.callbacks = &callbacks;
    server.waits = data[0] & 0x40;
    callbacks.continue_fn = go_on;
    {
        // No keep-alive before the pending flag is set; then a time-out of 0: one at every look,
        // every millisecond.
        std::atomic<uint16_t> timeout{65535};
        LivenessSyncStream stream(
            &server, [&timeout] { return timeout.load(); }, 1);
        callbacks.continue_context = &stream;
        if (!stream.OpenConnection()) std::abort();
        stream.SetPending(pending ? 1 : 0);
        timeout = 0;
        if (data[0] & 4) {
            WorkerLog log;
            work(&stream, 1 + ((data[0] >> 3) & 7), data[0] & 0x80, wire.data(), !server.waits, &log);
            stream.CloseConnection();
            if (getenv("KX_FUZZ_SHOW_RUN"))
                std::fprintf(stderr, "%zu commands, %zu answers, %d keep-alives\n", log.sent.size(),
                             log.answered.size(), stream.keepalives());
            const auto* sent = reinterpret_cast<const uint8_t*>(server.sent.data());
            const std::vector<fuzzframe::Chunk> framing = fuzzframe::chunks(sent, server.sent.size());
            std::vector<uint16_t> commands;
            for (const fuzzframe::Chunk& c : framing) {
                if (c.end != c.start + 2 + size_t(sent[c.start] | sent[c.start + 1] << 8)) {
                    std::fprintf(stderr, "a chunk sent cut short\n");
                    std::abort();
                }
                if (c.handle <= fuzzframe::kLastCommandHandle && c.first) commands.push_back(c.handle);
            }
            if (framing.empty() ? !server.sent.empty() : framing.back().end != server.sent.size()) {
                std::fprintf(stderr, "bytes sent outside whole chunks\n");
                std::abort();
            }
            if (commands != log.sent) {
                std::fprintf(stderr, "the worker's commands are not what went out\n");
                std::abort();
            }
            for (uint16_t h : log.answered)
                if (h > fuzzframe::kLastCommandHandle) {
                    std::fprintf(stderr, "the worker read a keep-alive's answer\n");
                    std::abort();
                }
            return 0;
        }
        // Until the thread stopped trying or the answers ran out; the close ends it either way.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        for (int quiet_looks = 0; std::chrono::steady_clock::now() < deadline && quiet_looks < 20;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard<std::mutex> g(server.lock);
            if (!stream.alive() || server.read == wire.size() || (!pending && stream.keepalives() > 3))
                ++quiet_looks;
        }
        stream.CloseConnection();
        const int kept = stream.keepalives();

        // The NOOPs sent, by their handles.
        std::vector<uint16_t> noops;
        const auto* sent = reinterpret_cast<const uint8_t*>(server.sent.data());
        for (const fuzzframe::Chunk& c : fuzzframe::chunks(sent, server.sent.size()))
            noops.push_back(c.handle);
        if (kept > int(noops.size())) std::abort();
        if (!pending) {
            if (server.read != 0) std::abort();
        } else {
            // Every working keep-alive found its own answer, later than the one before.
            std::vector<uint16_t> oks;
            for (const fuzzframe::Chunk& c : fuzzframe::chunks(wire.data(), server.read))
                if (c.first && c.id == 2 && c.body <= server.read) oks.push_back(c.handle);
            size_t at = 0;
            for (int k = 0; k < kept; ++k) {
                while (at < oks.size() && oks[at] != noops[size_t(k)]) ++at;
                if (at == oks.size()) {
                    fprintf(stderr, "keep-alive %d of %d counted without its own answer\n", k + 1, kept);
                    std::abort();
                }
                ++at;
            }
        }
    }
    return 0;
}
