// One run of the synchronization client through its entry point on the database of
// fuzz_client_db.h, served the way a real run is: over TCP, by a listener on 127.0.0.1 (a port of
// the system's choosing) in a thread of this process, which the run's address option names. The
// listener relays between each connection and a `Server` of the caller's: what the client sends is
// taken, what the server gives is sent. Command handles start at 1 in every run, so an answer
// recorded once fits the same run again.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dbfile/dbfile_access.h"
#include "dbtools/sync/driver/dbsync_main.h"
#include "dbtools/sync/driver/sync_entry.h"
#include "dbtools/sync/remote_id.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "dbtools/sync/wire/command_writer.h"
#include "fuzz_client_db.h"

namespace fuzzclient {

class Server {
  public:
    virtual ~Server() = default;
    virtual void take(const void* bytes, size_t n) = 0;
    // Up to n bytes of the answers; 0 when there are none now.
    virtual size_t give(void* buffer, size_t n) = 0;
    // No answer is to come any more: once all given is sent, the connection's sending side closes
    // (the client reads its end) and the connection ends when the client closes it.
    virtual bool done() = 0;
};

// The listener of one run; it stops (and drops a connection it still holds) when it goes.
class Relay {
  public:
    explicit Relay(Server* server) : server_(server) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            std::abort();
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Relay() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // The run's address option.
    std::string address() const { return "ADR='host=127.0.0.1;port=" + std::to_string(port_) + "'"; }

  private:
    // Short polls: the stop flag and a server's slow answers are looked at often.
    static constexpr int kPollMs = 10;

    void serve() {
        while (!stop_.load()) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, kPollMs) <= 0) continue;
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) continue;
            relay(fd);
            close(fd);
        }
    }

    // Both ways at once, so that neither side waits on the other to read.
    void relay(int fd) {
        std::string out;
        bool shut = false;
        std::vector<char> in(64 * 1024), given(64 * 1024);
        while (!stop_.load()) {
            if (out.empty() && !shut) {
                out.assign(given.data(), server_->give(given.data(), given.size()));
                if (out.empty() && server_->done()) {
                    shutdown(fd, SHUT_WR);
                    shut = true;
                }
            }
            pollfd p{fd, short(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
            const int rc = poll(&p, 1, kPollMs);
            if (rc < 0 && errno != EINTR) return;
            if (rc <= 0) continue;
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = recv(fd, in.data(), in.size(), 0);
                if (n > 0)
                    server_->take(in.data(), size_t(n));
                else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    return;  // the client closed the connection
            }
            if (!out.empty() && (p.revents & POLLOUT)) {
                const ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
                if (n > 0)
                    out.erase(0, size_t(n));
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    out.clear();  // the client reads no more; what it still sends is read
            }
        }
    }

    Server* server_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The next command a run sends gets handle 1.
inline void reset_handles() {
    VZProtocolCommand c(nullptr, nullptr, -1, false);
    while (VZProtocolCommand::PeekNextCmdHdl() != 1) c.SetCmd(VZCMD_HELLO3);
}

// How a run is asked for.
struct RunSpec {
    bool compress = false;
    bool keep_partial = false;
    bool continue_download = false;
    bool download_only = false;
    uint32_t dnld_fail_len = 0;
    uint32_t download_read_size = 0;
    std::string apply_file;
    std::string create_file;
    std::string extended_options;
};

// A short wait rather than none: the caller's loop would otherwise spin beside the run's worker and
// take the processor it needs. A wait between synchronizations still passes quickly (a second is
// eleven calls).
inline unsigned short keep_going(unsigned) {
    poll(nullptr, 0, 1);
    return 1;
}

// The run's exit code; its errors are counted in errors().
inline int& errors() {
    static int n = 0;
    return n;
}
// KX_FUZZ_SHOW_RUN=1 shows the run's texts on standard error (looking into a seed).
inline bool show_run() {
    static const bool show = getenv("KX_FUZZ_SHOW_RUN") != nullptr;
    return show;
}
inline short count_error(const char* text) {
    ++errors();
    if (show_run()) std::fprintf(stderr, "error: %s\n", text ? text : "");
    return 1;
}
inline short quiet_text(const char* text) {
    if (show_run()) std::fprintf(stderr, "%s\n", text ? text : "");
    return 1;
}

inline int run(const Site& site, const RunSpec& spec, Server* server) {
    reset_handles();
    errors() = 0;
    Relay relay(server);
    a_sync_db record;
    memset(&record, 0, sizeof record);
    record.version = 17008;
    record.errorrtn = count_error;
    record.warningrtn = quiet_text;
    record.msgrtn = quiet_text;
    record.logrtn = quiet_text;
    record.progress_msg_rtn = quiet_text;
    record.msgqueuertn = keep_going;
    std::string connect = site.connect;
    record.connect_string = connect.data();
    record.hide_connect_string = record.hide_passwords = 1;
    // A download file names its publications itself.
    char publication[] = "p";
    a_sync_upload_def def{};
    def.publication = publication;
    if (spec.apply_file.empty()) record.upload_defs = record.upload_defs_last = &def;
    record.no_stream_compress = spec.compress ? 0 : 1;
    record.keep_partial_download = spec.keep_partial ? 1 : 0;
    record.continue_download = spec.continue_download ? 1 : 0;
    record.download_only = spec.download_only ? 1 : 0;
    record.dnld_fail_len = spec.dnld_fail_len;
    record.download_read_size = spec.download_read_size;
    std::string apply = spec.apply_file, create = spec.create_file;
    std::string extended =
        relay.address() + (spec.extended_options.empty() ? "" : ";" + spec.extended_options);
    if (!apply.empty()) record.apply_dnld_file = apply.data();
    if (!create.empty()) record.create_dnld_file = create.data();
    record.extended_options = extended.data();
    return DBSynchronizeLogImpl(&record);
}

// The client's temporary folder, inside the site's (made on first use): restartable-download files
// go there.
inline std::string temp_folder() {
    static const std::string folder = [] {
        const std::string f = site().dir + "/temp";
        mkdir(f.c_str(), 0700);
        setenv("KXTMP17", f.c_str(), 1);
        return f;
    }();
    return folder;
}

// The end of the log, as the offline tools read it.
inline uint64_t log_end(const std::string& log) {
    a_dbtools_vars vars;
    std::vector<uint8_t> header(1024);
    UTErrorCode err;
    uint64_t end = 0;
    uint32_t count, last, free;
    if (!OpenDB(log.c_str(), nullptr, 0, header.data(), &err, &vars, nullptr, true, O_RDONLY, 0) ||
        !GetLogFileInfo(&vars, &end, &count, &last, &free))
        std::abort();
    CloseDB(&vars);
    return end;
}

// The database with the remote user's saved download named (the restartable-download file
// "VZSYRfuzz" of the client's temporary folder) and nothing left to upload (the subscriptions'
// progress at the end of the log), as a download may be continued only then.
inline const std::vector<char>& saved_download_image() {
    static const std::vector<char> image = [] {
        const Site& s = site();
        const std::string name = temp_folder() + "/VZSYRfuzz";
        reset(s);
        VerbosityInfo verbosity = 0;
        SyncOutput* out = SyncOutput::AllocOutputObj(quiet_text, quiet_text, quiet_text, quiet_text, nullptr,
                                                     nullptr, nullptr, 0);
        SyncError::GetSyncError();
        {
            SyncInfo info(&verbosity, SyncError::GetSyncError(), nullptr);
            if (!out || info.Initialize(s.connect.c_str()) != 1 || info.LoadSyncInfo() != 1) std::abort();
            const uint64_t end = log_end(s.log);
            for (size_t i = 0; i < info.subscription_count(); ++i)
                if (!info.UpdateProgress(info.subscription_at(i), end) ||
                    !info.UpdateLogSent(info.subscription_at(i), end))
                    std::abort();
            if (!info.Commit(false)) std::abort();
            info.SetRestartableDnldState("rem1", name.c_str());
            char path[4096];
            if (!info.GetRestartableDnldState("rem1", path, sizeof path) || name != path) std::abort();
            info.db()->Disconnect();
        }
        SyncError::FreeSyncError();
        SyncOutput::FreeOutputObj();
        return fuzzfile::slurp(s.db);
    }();
    return image;
}

// The restartable-download file the remote user's state names ("" when none), read from the file.
inline std::string saved_download_name(const std::string& db) {
    sqlite3* raw = open_file(db, true);
    std::string state;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT extended_state FROM SYSSYNC WHERE publication_id IS NULL", -1, &st,
                           nullptr) != SQLITE_OK)
        std::abort();
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
        state = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(raw);
    ExtendedStateParser parser;
    char* value = nullptr;
    if (!parser.SetParseStr(state.c_str()) || !parser.GetStrValue(EXTSTATE_DOWNLOAD_FILE, &value)) return "";
    const std::string name = value;
    ExtendedStateParser::FreeStrValue(value);
    return name;
}

}  // namespace fuzzclient
