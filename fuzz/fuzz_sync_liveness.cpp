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
// Input: a byte (bit 0 the pending flag, bit 1 receives of at most 5 bytes, bit 2 a worker; with a
// worker, bits 3-5 its rounds less one; bit 6 waiting receives), then the server's bytes.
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
        if (c && c->continue_fn && c->continue_context && !c->continue_fn(c->continue_context)) return -1;
        std::lock_guard<std::mutex> g(lock);
        const int64_t n = FuzzWireStream::ReadImmediate(buffer, length);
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

void work(LivenessSyncStream* stream, int rounds, WorkerLog* log) {
    VZQuietRun quiet;
    for (int round = 0; round < rounds; ++round) {
        stream->ClearPendingAndCheckAlive();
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
            work(&stream, 1 + ((data[0] >> 3) & 7), &log);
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
