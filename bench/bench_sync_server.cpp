// Events of a server-mode synchronization delivered to a control client: the event writer (one
// event per text, written whole under its socket's write lock, line breaks neutralised) against a
// raw connected socket sending the same bytes, one send per event. A reader thread on the client's
// side counts the bytes; an iteration ends when all its events have arrived.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "bench_ratio.h"
#include "dbtools/sync/driver/server_listener.h"
#include "dbtools/sync/driver/server_schedule.h"
#include "dbtools/sync/server/server_comm.h"

namespace {

constexpr int kEvents = 20000;

// A connected loopback pair: the writer's end and a reader that counts what arrives.
struct Pair {
    int writer = -1;
    int reader = -1;
    std::atomic<uint64_t> received{0};
    std::thread drain;
    Pair() {
        int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &n);
        ::listen(l, 1);
        writer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(writer, reinterpret_cast<sockaddr*>(&a), sizeof a);
        reader = ::accept(l, nullptr, nullptr);
        ::close(l);
        drain = std::thread([this] {
            char b[65536];
            for (;;) {
                ssize_t r = ::recv(reader, b, sizeof b, 0);
                if (r <= 0) return;
                received += static_cast<uint64_t>(r);
            }
        });
    }
    ~Pair() {
        if (writer >= 0) ::shutdown(writer, SHUT_RDWR);
        drain.join();
        if (writer >= 0) ::close(writer);
        ::close(reader);
    }
    void wait_for(uint64_t total) {
        while (received.load() < total) std::this_thread::yield();
    }
};

std::string text_of(int i) {
    return "Table DBA.t" + std::to_string(i % 50) + ": " + std::to_string(i) + " rows uploaded";
}

void Events_ours(benchmark::State& state) {
    Pair pair;
    SyncServerSocket* socket = SyncServerSocket::AllocSocket();
    socket->init(pair.writer, Socket::SOCKET_TCP, false);
    SyncServerRequest request;
    memcpy(request.tag, "r001", 5);
    request.socket = socket;
    request.event_mask = 0xFF;
    ServerListener listener(nullptr);
    listener.Prepare(&request);
    uint64_t total = 0;
    for (auto _ : state) {
        for (int i = 0; i < kEvents; ++i) {
            const std::string t = text_of(i);
            listener.HandleMsg(t.c_str(), 1000, 0);
            total += 6 + t.size() + 2 + 4 + 2;
        }
        pair.wait_for(total);
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
    pair.writer = -1;  // the socket object owns the descriptor now
    socket->ShutAndClose();
    socket->ReleaseRef();
}

void Events_ref(benchmark::State& state) {
    Pair pair;
    uint64_t total = 0;
    for (auto _ : state) {
        for (int i = 0; i < kEvents; ++i) {
            const std::string line = "MGr001" + text_of(i) + "\r\n1000\r\n";
            for (size_t done = 0; done < line.size();) {
                ssize_t n = ::send(pair.writer, line.data() + done, line.size() - done, MSG_NOSIGNAL);
                if (n <= 0) return state.SkipWithError("send");
                done += static_cast<size_t>(n);
            }
            total += line.size();
        }
        pair.wait_for(total);
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

}  // namespace

BENCHMARK(Events_ours)->Name("server_events/ours")->UseRealTime()->MinTime(2);
BENCHMARK(Events_ref)->Name("server_events/ref")->UseRealTime()->MinTime(2);
