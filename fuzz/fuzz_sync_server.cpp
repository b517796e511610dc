// Server mode's control channel on loopback, a control client sending the input's bytes in pieces of
// a chosen size: the channel's reader takes the commands (greeting, credentials, requests, cancels,
// properties, shutdown); then each request it queued becomes a synchronization's options as the
// schedule makes them, the files it names confined to the folder the setting names.
// Checks: the channel answers and closes the connection (never a hang); a request is accepted only
// after an accepted login on that connection, and the queue holds what was accepted and not
// cancelled; a request's options carry no extended options, and every file it names is a plain name
// inside the folder.
//
// Input: a byte (1 + byte % 64: the bytes per send), then what the client sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbtools/sync/server/server_comm.h"
#include "dbtools/sync/server_schedule.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_output.h"

namespace {

short quiet(const char*) {
    return 1;
}

const std::string& files_folder() {
    static const std::string folder = [] {
        char pattern[] = "/tmp/kx_fuzz_server_files_XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        setenv("KX_SYNC_SERVER_FILES", pattern, 1);
        return std::string(pattern);
    }();
    return folder;
}

// Everything the channel sends until it closes the connection; aborts after 30 s of silence. A
// signal (the fuzzer's own timer) may cut a wait short: it is taken up again.
std::string answers(int fd) {
    std::string out;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready;
        do ready = poll(&p, 1, 30000);
        while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            std::fprintf(stderr, "the channel neither answered nor closed (%d, errno %d)\n", ready, errno);
            std::abort();
        }
        char block[4096];
        ssize_t n;
        do n = recv(fd, block, sizeof block, 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0) return out;
        out.append(block, size_t(n));
    }
}

// A file option confined: empty, or the folder, a slash and a plain name, in both halves.
void check_confined(const DbsyncTextPair& p) {
    const char* db = p.db ? p.db : p.os;
    if (!db || !*db) return;
    const std::string prefix = files_folder() + "/";
    const std::string path = db;
    if (path.compare(0, prefix.size(), prefix) != 0) std::abort();
    const std::string name = path.substr(prefix.size());
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) std::abort();
    if (!p.os || !p.db || strcmp(p.os, p.db) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    files_folder();
    SyncServerComm::SetAuthBackoffBaseMs(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = 1 + data[0] % 64;
    SyncOutput* out = SyncOutput::AllocOutputObj(quiet, quiet, quiet, quiet, nullptr, nullptr, nullptr, 0);
    if (!out) return 0;
    SyncError::GetSyncError();
    {
        std::atomic<uint32_t> stop{0}, shutdown_asked{0}, cancel{0}, startup_failed{0};
        SyncServerHost host;
        host.stop = &stop;
        host.shutdown_requested = &shutdown_asked;
        host.cancel = &cancel;
        host.startup_failed = &startup_failed;
        host.authenticate = [](const char* user, const char* password) {
            return strcmp(user, "DBA") == 0 && strcmp(password, "sql") == 0 ? 1 : 0;
        };
        host.output = out;
        SyncServerQueue queue;
        SyncServerComm channel(&queue, 0, 0, host);
        if (channel.Init() != 0) std::abort();
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(channel.bound_port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0) std::abort();
        // A connect cut short by a signal goes on: it is done when connect says it is connected.
        while (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EISCONN) {
            if (errno != EINTR && errno != EALREADY) std::abort();
            pollfd w{fd, POLLOUT, 0};
            poll(&w, 1, 100);
        }
        for (size_t at = 1; at < size; at += piece) {
            const size_t n = std::min(piece, size - at);
            // The channel may close first (a refused command): what it did not read is not sent.
            ssize_t sent;
            do sent = send(fd, data + at, n, MSG_NOSIGNAL);
            while (sent < 0 && errno == EINTR);
            if (sent != ssize_t(n)) break;
        }
        shutdown(fd, SHUT_WR);
        const std::string said = answers(fd);
        if (getenv("KX_FUZZ_SHOW_RUN")) std::fprintf(stderr, "%s\n", said.c_str());
        close(fd);
        channel.Shutdown();

        // The answers, in order: two letters, a tag of four, then a line for those that carry one.
        size_t accepted = 0;
        bool logged_in = false;
        for (size_t at = 0; at + 6 <= said.size();) {
            const std::string code = said.substr(at, 2);
            at += 6;
            std::string text;
            if (code != "PR" && code != "ZZ") {
                const size_t end = said.find("\r\n", at);
                if (end == std::string::npos) std::abort();
                text = said.substr(at, end - at);
                at = end + 2;
            }
            if (code == "AR" && text == "0") logged_in = true;
            if (code == "SA" && text.empty()) {
                if (!logged_in) std::abort();
                ++accepted;
            }
            if (code == "CS" && text == "0") --accepted;  // a queued request cancelled
        }
        if (queue.size() < accepted) std::abort();

        // The requests as the schedule makes them into options.
        SyncServerSchedule schedule;
        while (SyncServerRequest* r = queue.TakeFirst(0)) {
            if (r->shutdown_marker) break;
            if (r->options) {
                ParseData parse;
                DbsyncSyncCmd cmd{};
                if (schedule.parseSyncCmd(r->options->c_str(), &parse, &cmd, true) == 0 &&
                    ConfineServerRequestOptions(&cmd, parse.list) == 0) {
                    if ((cmd.extended_options.db && *cmd.extended_options.db) ||
                        (cmd.extended_options.os && *cmd.extended_options.os) || cmd.upload_defs)
                        std::abort();
                    check_confined(cmd.apply_dnld_file);
                    check_confined(cmd.create_dnld_file);
                    check_confined(cmd.upload_output_file);
                }
                FreeSyncCmd(&cmd);
            }
            queue.FinishFirst();
        }
    }
    SyncError::FreeSyncError();
    SyncOutput::FreeOutputObj();
    return 0;
}
