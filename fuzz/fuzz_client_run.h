// One run of the synchronization client through its entry point on the database of
// fuzz_client_db.h, its connection to the server served in this process: the client's "tcpip"
// layer is replaced (through the synchronization step, the one seam the driver offers for work of
// its own) by a stream whose other end is a `Server` of the caller's, which takes what the client
// writes and gives what the server answers. Command handles start at 1 in every run, so an answer
// recorded once fits the same run again.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbfile/dbfile_access.h"
#include "dbtools/sync/dbsync_main.h"
#include "dbtools/sync/protocol/command_writer.h"
#include "dbtools/sync/remote_id.h"
#include "dbtools/sync/sync_entry.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "fuzz_client_db.h"
#include "streams/css_factory.h"
#include "streams/css_stream.h"

namespace fuzzclient {

class Server {
  public:
    virtual ~Server() = default;
    virtual void take(const void* bytes, size_t n) = 0;
    // Up to n bytes of the answers; 0 when there are none (the connection ends).
    virtual size_t give(void* buffer, size_t n) = 0;
};

inline Server*& current_server() {
    static Server* server = nullptr;
    return server;
}

class ServerStream : public ClientSyncStreamBase {
  public:
    ServerStream(ClientSyncStream* lower, CSSError* error, const CSSCallbacks* callbacks, UTLog* log)
        : ClientSyncStreamBase(lower, error, callbacks, log) {}
    // The address's host and port are this layer's, as they are the network layer's.
    bool Init(OptionList* options) override {
        const char* value = nullptr;
        uint32_t port = 0;
        if (options) {
            getValue(options, &value, "host");
            getValue(options, &port, "port", false);
        }
        return true;
    }
    bool Fini() override { return true; }
    bool OpenConnection() override { return current_server() != nullptr; }
    bool CloseConnection() override { return true; }
    int64_t WriteImmediate(const void* bytes, size_t length) override {
        if (current_server()) current_server()->take(bytes, length);
        return int64_t(length);
    }
    int64_t ReadImmediate(void* buffer, size_t length) override {
        const size_t n = current_server() ? current_server()->give(buffer, length) : 0;
        if (n == 0) {
            error_->Set(CSS_ERR_READ, 0);
            return -1;
        }
        return int64_t(n);
    }
    bool Flush(bool) override { return true; }
    bool SetOption(css_internal_stream_id, CSSOption, void*, size_t) override { return true; }
    intptr_t GetProperty(css_internal_stream_id, CSSProperty, void*) override { return 0; }
    bool DoLiveness() override { return false; }
};

inline ClientSyncStream* create_server_stream(ClientSyncStream* lower, CSSError* error,
                                              const CSSCallbacks* callbacks, UTLog* log) {
    return css_new<ServerStream>(callbacks, lower, error, callbacks, log);
}

// The library's steps, but every connection to the server reaches the current Server.
inline void install_server() {
    static const bool installed = [] {
        DbsyncSteps steps = DefaultDbsyncSteps();
        auto synchronize = steps.synchronize;
        auto continue_download = steps.continue_download;
        steps.synchronize = [synchronize](DbsyncMain& m, ScheduledUpload* item, DbsyncSyncCmd* cmd) {
            m.streamFactory().SetInternalStreamCreateFunc(CSS_STREAM_TCPIP, create_server_stream);
            return synchronize(m, item, cmd);
        };
        steps.continue_download = [continue_download](DbsyncMain& m, DbsyncSyncCmd* cmd) {
            m.streamFactory().SetInternalStreamCreateFunc(CSS_STREAM_TCPIP, create_server_stream);
            return continue_download(m, cmd);
        };
        SetDefaultDbsyncSteps(steps);
        return true;
    }();
    (void)installed;
}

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

inline unsigned short keep_going(unsigned) {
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
    install_server();
    reset_handles();
    current_server() = server;
    errors() = 0;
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
    std::string apply = spec.apply_file, create = spec.create_file, extended = spec.extended_options;
    if (!apply.empty()) record.apply_dnld_file = apply.data();
    if (!create.empty()) record.create_dnld_file = create.data();
    if (!extended.empty()) record.extended_options = extended.data();
    const int code = DBSynchronizeLogImpl(&record);
    current_server() = nullptr;
    return code;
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
