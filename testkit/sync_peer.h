// A synchronization server for tests, on 127.0.0.1 at a port of the system's choosing, speaking
// "tcpip" (and, behind `TlsRelay`, "tls"; behind `HttpPeer`, "http" and "https"): it takes chunks
// (with NOOP commands between the chunks of another command), records every command it receives
// decoded field by field with its own codec, and answers each one.
// Two ways to answer:
// - a script of typed answers, one per command in order (OK when the script has run out);
// - as a server does (`PeerSetup`): SERV_INFO2 to HELLO3, TIMEOUT to SET_TIMEOUT, AUTH2 to
//   START_ACTIONS after checking the user and password of USER_INFO, UPLOAD, RECONNECT_ID,
//   ROWPACK_DOWNLOAD and DOWNLOAD_FILE_INFO to their commands, SUB_MISMATCH to CHECK_SUB_OFFSETS
//   when the progress claimed is not where the last upload applied ended, OK to the rest, with `Rule`s that
//   turn chosen answers into warnings, errors, wrong handles, refused logins, subscription
//   mismatches, missing schemas, slow answers or silence.
// A download may be cut (`SyncPeer::CutNextDownload`): its answer stops after a chosen byte, the
// peer sends nothing more on that connection (what the client still sends is recorded and its
// answers held back), and a RESTART_CONNECTION with the peer's reconnect id on a later connection
// gets RESTART, the rest of the download from the chunk it names, then the held-back answers.
// NOOPs are answered OK at once and counted; ABORT gets no answer and ends the connection;
// GOODBYE gets its answer and then ends it. A START_COMPRESS before the first command switches
// the connection to zlib both ways. One thread, every wait bounded, stopped when the object goes.
// The recorded commands may be read from any thread.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/sync_peer_codec.h"
#include "testkit/sync_peer_rows.h"

namespace testkit::sync {

struct Answer {
    uint16_t response_id = kRespOk;
    std::string body;         // the typed fields, built with put_u16 and the like
    size_t per_chunk = 4096;  // data bytes per chunk
    bool keepalive = false;   // NOOP answers between its chunks
    int handle = -1;          // -1: the handle of the command answered
    std::string raw;          // when not empty: sent as it is instead
    bool close_after = false;
};

// What a rule does to the answer of its command.
enum class Twist {
    Warning,      // a WARNING (code, text) goes first, then the usual answer
    Error,        // ERROR (code, text) instead of the answer
    WrongHandle,  // the usual answer under another command's handle
    AuthFailure,  // START_ACTIONS: AUTH2 with status `code` (4 when 0)
    SubMismatch,  // SUB_MISMATCH with `progress` for every subscription
    NoSchema,     // NO_SCHEMA instead of the answer
    Slow,         // the usual answer after `delay_ms`; NOOPs meanwhile are answered at once
    Silent,       // no answer, to this command or any later one (NOOPs included)
    Hangup,       // no answer: the peer ends its side of the connection (what follows is recorded)
};

struct Rule {
    uint16_t command = 0;
    Twist twist = Twist::Error;
    int occurrence = 0;  // which time the command comes (from 1); 0: every time
    int32_t code = 0;
    std::string text;
    int delay_ms = 0;
    uint64_t progress = ~0ull;
};

struct PeerSetup {
    uint32_t password_key = 0;
    uint16_t port = 0;  // 0: one of the system's choosing
    // USER_INFO must name this user and password; an empty user lets anyone in.
    std::string user, password;
    uint64_t server_bits = 0;  // 0: the bits the client's HELLO3 asks for
    uint64_t required_bits = 0;
    std::string reconnect_id = "peer-rid";
    // The last upload time UPLOAD carries: minutes of the calendar whose day 1 is 1 March of year
    // 0, and microseconds of the minute (2026-12-16 12:00:00.250000).
    uint32_t upload_minutes = 1065992400, upload_micro = 250000;
    std::string download;          // what ROWPACK_DOWNLOAD carries after its header (SetDownload changes it)
    size_t download_chunk = 4096;  // data bytes per chunk of ROWPACK_DOWNLOAD
    // When set: ROWPACK_TABLE_DATA is applied to these rows (a refused upload is answered ERROR and
    // recorded as a problem) and ROWPACK_DOWNLOAD carries the download built from them for the
    // remote named by USER_INFO, instead of `download`. The remote is taken to hold a download's rows
    // once it has them: its next EXPLICIT_SUBS_LDT presents the time that download carried, or it
    // sends ACK_DOWNLOAD; until then each download is built against what it held before.
    PeerRows* rows = nullptr;
    std::vector<Rule> rules;
    // Off: the commands are answered but not kept (a peer that serves for long keeps no history).
    bool record = true;
    // A peer that learns its tables from the client, as a server does: a schema digest `known`
    // gives no rows for is answered NO_SCHEMA, and so is the rest of that try (its table data kept)
    // up to the TABLES the client then sends; `learn` takes those tables (key columns first) with
    // the digest and gives the rows that keep them, or null with why (the TABLES answered ERROR).
    // CACHED_TABLE_DATA applies the table data kept. Unset: `rows` as it is.
    std::function<PeerRows*(const std::string& digest)> known;
    std::function<PeerRows*(const std::string& digest, const std::vector<Table>& tables, std::string* why)>
        learn;  // Runs on the peer's thread before each ROWPACK_DOWNLOAD answer is made, while the client
                // waits
    // for it: a test's second writer commits there.
    std::function<void()> before_download;
    // Each client's database character set, as its HELLO3 names it.
    std::function<void(const std::string& charset)> client_charset;
};

struct Received {
    uint16_t handle = 0;
    uint16_t id = 0;
    std::string body;
    std::vector<Field> fields;
    bool decoded = false;
    std::vector<size_t> chunk_data;  // data bytes of each chunk
    int noops_between = 0;           // NOOP commands that arrived between its chunks
};

class SyncPeer;

// One connection's side of the exchange: bytes in, answers out. The socket server runs one per
// accepted connection; `HttpPeer` runs one per session.
class Conversation {
  public:
    explicit Conversation(SyncPeer* peer);
    ~Conversation();
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    // Takes what the client sent and gives what is to be sent back now.
    std::string take(const std::string& bytes);
    // Slow answers whose time has come.
    std::string due();
    // After ABORT, GOODBYE or an answer that closes: nothing more is taken.
    bool ended() const { return ended_; }
    // A download was cut on this connection: the peer's side of it is to be closed.
    bool cut() const { return cut_; }
    // Slow answers (and those queued behind them) not yet given out.
    bool waiting() const { return !later_.empty(); }
    bool silent() const { return silent_; }

  private:
    struct Zlib;
    void take_plain(const std::string& bytes, std::string* out);
    void complete(Received* r, std::string* out);
    std::string scripted(const Received& r);
    std::string answer(const Received& r);
    std::string outgoing(const std::string& plain);
    void problem(const std::string& text);
    // The download time the client presented, now that the rows and the remote are known.
    void settle_presented();
    // The progress where the last upload the peer applied for this remote and subscriptions ended.
    bool applied_progress(uint64_t* progress);

    SyncPeer* peer_;
    std::string in_;
    std::map<uint16_t, Received> partial_;  // commands whose last chunk has not come yet
    size_t subscriptions_ = 0, check_subscriptions_ = 0;
    bool progress_known_ = false, user_ok_ = false, first_ = true;
    bool ended_ = false, silent_ = false, cut_ = false, holding_ = false;
    std::string remote_;            // the user USER_INFO named
    uint64_t presented_ = 0;        // the download the client holds last (by its time; 0: none of ours)
    bool presented_given_ = false;  // not yet told to the rows
    std::string upload_refused_;    // why the last ROWPACK_TABLE_DATA was not applied
    PeerRows* rows_ = nullptr;      // where uploads go and downloads come from
    bool awaiting_tables_ = false;  // a digest was not known: NO_SCHEMA until TABLES
    std::string digest_;            // the last schema digest
    std::string cached_upload_;     // table data of a try answered NO_SCHEMA
    std::string tables_refused_;    // why the last TABLES was not taken
    std::map<uint16_t, int> seen_;  // times each command came
    // As a server keeps the progress of the uploads it applied (with `rows` set): what SUBS named,
    // the progress SUBS_PROGRESS claims for the uploaded subscriptions, and where the upload ends
    // (END_TRANSACTION).
    std::string subs_;
    std::vector<uint64_t> claimed_;
    uint64_t upload_end_ = 0;
    bool upload_end_given_ = false;
    bool upload_turned_down_ = false;  // an answer of this connection refused or questioned the upload
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> later_;
    std::unique_ptr<Zlib> zlib_;
};

class SyncPeer {
  public:
    SyncPeer(std::vector<Answer> script, uint32_t password_key);
    explicit SyncPeer(PeerSetup setup);
    ~SyncPeer();
    SyncPeer(const SyncPeer&) = delete;
    SyncPeer& operator=(const SyncPeer&) = delete;

    uint16_t port() const { return port_; }
    std::string options(const std::string& extra = "") const;
    // Waits (at most ms) until n commands were recorded.
    bool wait_for(size_t n, int ms);
    // Waits (at most ms) until n connections have ended: everything their clients sent is recorded.
    bool wait_for_ended(int n, int ms);
    std::vector<Received> received();
    // The same, handed over and forgotten (a peer that serves for long).
    std::vector<Received> take_received();
    // Framing faults the peer met (a chunk out of sequence, a bad length ...).
    std::vector<std::string> problems();
    // The same, handed over and forgotten (a peer that serves for long).
    std::vector<std::string> take_problems();
    int keepalives() const { return keepalives_.load(); }
    int connections() const { return connections_.load(); }
    bool compressed() const { return compressed_.load(); }
    // The next ROWPACK_DOWNLOAD answer stops after `at` of its bytes (framing included); an answer
    // no longer than that goes out whole. While a cut download is held, the rest sent to a restart
    // is cut instead (`at` counted from the chunk the restart names).
    void CutNextDownload(size_t at);
    void SetDownload(const std::string& download);
    // The rules of the connections from now on.
    void SetRules(std::vector<Rule> rules);
    // The last ROWPACK_DOWNLOAD answer as framed (whole, also when it was cut).
    std::string LastDownloadAnswer();
    // RESTART_CONNECTION requests answered with the rest of a cut download.
    int restarts() const { return restarts_.load(); }

  private:
    friend class Conversation;
    void start();
    void run();
    void serve(int fd);
    bool send_all(int fd, const std::string& bytes);

    bool scripted_;
    std::vector<Answer> script_;
    size_t next_answer_ = 0;
    PeerSetup setup_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> keepalives_{0}, connections_{0};
    std::atomic<bool> compressed_{false};
    std::atomic<int> restarts_{0};
    // Under mutex_: the cut still to come, the last download answer, and what a restart gets.
    size_t cut_at_ = std::string::npos;
    std::string last_download_;
    std::string held_download_, held_after_;
    uint16_t held_download_handle_ = 0, held_last_handle_ = 0;
    size_t held_sent_ = 0;  // bytes of the held download the client was sent
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> received_;
    int connections_ended_ = 0;
    std::vector<std::string> problems_;
    // Under mutex_: the progress of the last upload applied, by remote and subscriptions.
    std::map<std::string, uint64_t> applied_progress_;
    std::thread thread_;
};

}  // namespace testkit::sync
