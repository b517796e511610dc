// Sending over loopback through a "tcpip" stack made by the stream factory against a raw
// connected socket doing the same sends, for 4 KiB and 256 KiB writes. Besides the time, each
// side reports its system calls per MiB: ours counted in the socket layer's own seam, the raw
// side counted around its own calls. A sink thread reads and drops everything.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "bench_sink.h"
#include "streams/css_tcpip.h"
#include "streams/factory/css_factory.h"
#include "testkit/stream_stack.h"
#include "utils/config/option_list.h"

namespace {

// One iteration sends 16 MiB: 4096 writes of 4 KiB or 64 of 256 KiB. Both sizes divide it exactly,
// so the bytes reported equal the bytes sent.
constexpr int64_t kPerIteration = 16 << 20;

std::atomic<uint64_t> g_calls{0};

int count_socket(int d, int t, int p) {
    ++g_calls;
    return ::socket(d, t, p);
}
int count_connect(int fd, const sockaddr* a, socklen_t n) {
    ++g_calls;
    return ::connect(fd, a, n);
}
ssize_t count_send(int fd, const void* d, size_t n, int f) {
    ++g_calls;
    return ::send(fd, d, n, f);
}
ssize_t count_recv(int fd, void* b, size_t n, int f) {
    ++g_calls;
    return ::recv(fd, b, n, f);
}
int count_poll(pollfd* p, nfds_t n, int ms) {
    ++g_calls;
    return ::poll(p, n, ms);
}
// The initialisers are positional and must follow the member order of CSockCalls.
const CSockCalls kCounting{count_socket, nullptr, count_connect, count_send, count_recv, count_poll};

// One call per 4 KiB write gives 256 calls per MiB, one per 256 KiB write gives 4; a higher figure
// means writes were split or other calls were made around them.
void report(benchmark::State& state, uint64_t calls) {
    state.SetBytesProcessed(state.iterations() * kPerIteration);
    state.counters["calls_per_MiB"] =
        static_cast<double>(calls) / (static_cast<double>(state.iterations() * kPerIteration) / (1 << 20));
}

void Send_ours(benchmark::State& state) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    std::vector<char> data(chunk, 'x');
    // The table has to be in place before the stack connects, and each way out of this function
    // puts null back so that later benchmarks are not counted.
    CSockLib_set_calls(&kCounting);
    {
        testkit::StreamStack stack(sink_options());
        if (!stack.top()) {
            CSockLib_set_calls(nullptr);
            return state.SkipWithError("no connection");
        }
        // Connecting has already gone through the counting functions; starting from zero here
        // leaves only the calls of the sending loop.
        g_calls = 0;
        for (auto _ : state) {
            // A short count from Write is treated as a failure, not continued as in the raw loop
            // of Send_ref.
            for (int64_t sent = 0; sent < kPerIteration; sent += static_cast<int64_t>(chunk))
                if (stack.top()->Write(data.data(), chunk) != static_cast<int64_t>(chunk)) {
                    CSockLib_set_calls(nullptr);
                    return state.SkipWithError("write");
                }
        }
        report(state, g_calls);
    }
    CSockLib_set_calls(nullptr);
}

void Send_ref(benchmark::State& state) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    std::vector<char> data(chunk, 'x');
    int fd = sink_connect();
    if (fd < 0) return state.SkipWithError("no connection");
    uint64_t calls = 0;
    for (auto _ : state) {
        for (int64_t sent = 0; sent < kPerIteration; sent += static_cast<int64_t>(chunk)) {
            // send may accept only part of the chunk, so the rest is offered again and each
            // attempt counts as a call. MSG_NOSIGNAL turns a closed peer into an error return
            // instead of a SIGPIPE that would end the process.
            for (size_t done = 0; done < chunk;) {
                ++calls;
                ssize_t n = ::send(fd, data.data() + done, chunk - done, MSG_NOSIGNAL);
                if (n <= 0) return state.SkipWithError("send");
                done += static_cast<size_t>(n);
            }
        }
    }
    report(state, calls);
    ::close(fd);
}

}  // namespace

// Wall time is used because a sender blocked on a full socket buffer uses no CPU.
BENCHMARK(Send_ours)->Name("tcpip_send/ours")->Arg(4096)->Arg(256 * 1024)->UseRealTime()->MinTime(2);
BENCHMARK(Send_ref)->Name("tcpip_send/ref")->Arg(4096)->Arg(256 * 1024)->UseRealTime()->MinTime(2);
