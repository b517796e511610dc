// Server mode as a front end runs it: the client's entry point in server mode over a database of the
// stand-in (fuzz_client_db.h, with stored profiles that hold passwords and a remote user served by
// the test peer), and a control program on loopback that sends the input's bytes in pieces of a
// chosen size. The channel reads the commands; each request it queued runs as the schedule prepares
// it (its profile loaded, its options parsed and confined, the credentials handed over taken for
// the run's connection, what it asked for shown masked) and its synchronization's texts come back as
// events. Once the input is sent, a second control connection logs in and asks for the shutdown
// after the queue is empty.
// Checks: the run ends and the channel closes both connections (never a hang); a request is
// accepted only after an accepted login on its connection; no secret (a password handed over with
// credentials, a password option's value as the option parser reads it, a stored profile's
// passwords) appears in any text the run gives its caller or in any event: the masker against the
// parser, judged piece by piece (fuzz_secrets.h), so that a value masked only in part is caught.
//
// Input: a byte (1 + byte % 64: the bytes per send), then what the control program sends.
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
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbtools/sync/driver/sync_entry.h"
#include "dbtools/sync/server/server_comm.h"
#include "dbtools/sync/server/server_protocol.h"
#include "dbtools/sync/server/server_test_util.h"
#include "dbtools/sync/sync_cmdline.h"
#include "dbtools/sync/wire/command_writer.h"
#include "fuzz_client_db.h"
#include "fuzz_secrets.h"
#include "fuzz_server_site.h"
#include "utils/config/option_list.h"
#include "utils/text/ascii.h"

namespace {

// The stored profiles' passwords.
const char* const kProfileSecrets[] = {"Pr0fileSecret", "NewPr0fileSecret", "HttpPr0fileSecret"};

// The client database of the other targets, its remote user served by the peer, with profiles.
const fuzzclient::Site& site() {
    static const fuzzclient::Site s = [] {
        std::vector<std::string> statements = fuzzserver::peer_site_statements();
        // A user who may hand its credentials over for the run's connection.
        statements.push_back("GRANT CONNECT TO ctl IDENTIFIED BY 'CtlSecret1'");
        statements.push_back("GRANT ROLE DBA TO ctl");
        statements.push_back("CREATE SYNCHRONIZATION PROFILE p1 'publication=p'");
        statements.push_back(std::string("CREATE SYNCHRONIZATION PROFILE p2 'publication=p;FerrantPwd=") +
                             kProfileSecrets[0] + ";mn=" + kProfileSecrets[1] + "'");
        statements.push_back(
            std::string("CREATE SYNCHRONIZATION PROFILE p3 'publication=p;ExtOpt={http_password=") +
            kProfileSecrets[2] + "}'");
        // The event tables, as the database owner makes them.
        statements.push_back(
            "CREATE TABLE dbo.synchronize_results (conn_id UNSIGNED INTEGER, result_type VARCHAR(40), row_id "
            "BIGINT NOT NULL DEFAULT AUTOINCREMENT PRIMARY KEY)");
        statements.push_back(
            "CREATE TABLE dbo.synchronize_parameters (row_id BIGINT, parm_id UNSIGNED INTEGER, parm_message "
            "VARCHAR(200))");
        statements.push_back("COMMIT");
        fuzzclient::Site made = fuzzclient::make_site(statements);
        fuzzclient::remove_at_exit(made.dir);
        return made;
    }();
    return s;
}

// KX_FUZZ_SHOW_RUN=1 shows the run's texts on standard error (looking into a seed).
bool show_run() {
    static const bool show = getenv("KX_FUZZ_SHOW_RUN") != nullptr;
    return show;
}

// Every text the run gave its caller.
std::mutex g_lock;
std::vector<std::string> g_texts;
short keep_text(const char* text) {
    std::lock_guard<std::mutex> g(g_lock);
    g_texts.emplace_back(text ? text : "");
    if (show_run()) std::fprintf(stderr, "%s\n", text ? text : "");
    return 1;
}
unsigned short keep_going(unsigned) {
    poll(nullptr, 0, 1);
    return 1;
}

// A loopback connection to the channel, tried while the run may still open it.
int connect_to(uint16_t port, const std::atomic<bool>& run_ended) {
    for (int tries = 0; tries < 2000 && !run_ended.load(); ++tries) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) std::abort();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
        close(fd);
        poll(nullptr, 0, 5);
    }
    return -1;
}

void send_all(int fd, const uint8_t* data, size_t size, size_t piece) {
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        ssize_t sent;
        do sent = send(fd, data + at, n, MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        if (sent != ssize_t(n)) return;  // the channel closed first: what it did not read is not sent
    }
}

// What the channel sends on one connection, read until it closes the connection.
class Answers {
  public:
    explicit Answers(int fd) : thread_([this, fd] { read(fd); }) {}
    ~Answers() { thread_.join(); }
    // Waits until nothing came for a while or the connection ended.
    void wait_quiet() {
        size_t seen = SIZE_MAX;
        for (int quiet = 0; quiet < 4 && !ended_.load();) {
            poll(nullptr, 0, 20);
            std::lock_guard<std::mutex> g(lock_);
            quiet = said_.size() == seen ? quiet + 1 : 0;
            seen = said_.size();
        }
    }
    std::string all() {
        thread_.join();
        thread_ = std::thread([] {});
        return said_;
    }
    bool reset() const { return reset_; }

  private:
    // Aborts after 60 s of silence. A signal (the fuzzer's own timer) may cut a wait short.
    void read(int fd) {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            int ready;
            do ready = poll(&p, 1, 60000);
            while (ready < 0 && errno == EINTR);
            if (ready <= 0) {
                std::fprintf(stderr, "the channel neither answered nor closed (%d, errno %d)\n", ready,
                             errno);
                std::abort();
            }
            char block[4096];
            ssize_t n;
            do n = recv(fd, block, sizeof block, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0) {
                // A connection the channel closed with bytes of ours unread is reset, and what
                // it sent last may be lost with it.
                reset_ = n < 0 && errno == ECONNRESET;
                break;
            }
            std::lock_guard<std::mutex> g(lock_);
            said_.append(block, size_t(n));
        }
        ended_ = true;
    }

    std::mutex lock_;
    std::string said_;
    std::atomic<bool> ended_{false};
    bool reset_ = false;
    std::thread thread_;
};

// The secrets the control program's commands carry, read by the channel's own command parser.
std::vector<std::string> input_secrets(const uint8_t* data, size_t size) {
    std::vector<std::string> secrets;
    OpData op;
    const char* at = reinterpret_cast<const char*>(data);
    size_t left = size;
    while (left > 0) {
        size_t used = 0;
        const ServerParseResult r = ServerParseCommand(&op, at, left, &used);
        at += used;
        left -= used;
        if (r == PARSE_LINE_TOO_LONG) break;
        if (r == PARSE_NEED_MORE) {
            if (used == 0) break;
            continue;
        }
        if (op.op == SYNCOP_AUTH) {
            std::string user, password;
            if (SyncServerDecodeCredentials(op.lines[0].data(), op.lines[0].size(), &user, &password))
                secrets.push_back(password);
        } else if (op.op == SYNCOP_SYNC) {
            fuzzsecrets::option_secrets(op.lines[1], &secrets);
        } else if (op.op == SYNCOP_NO_PROFILE_SYNC) {
            fuzzsecrets::option_secrets(op.lines[0], &secrets);
        }
        op.Reset();
    }
    return secrets;
}

// What one run gave: its texts, the answers on the control program's connection and on the last
// word's.
struct RunResult {
    std::vector<std::string> texts;
    std::string said, said_last;
    bool reset = false;  // the control program's connection was reset
};

// A server-mode run that the control program sends these bytes to, in pieces of the size given.
RunResult run_server(const uint8_t* bytes, size_t size, size_t piece) {
    RunResult out;
    const fuzzclient::Site& s = site();
    fuzzclient::reset(s);
    g_texts.clear();

    a_sync_db record;
    memset(&record, 0, sizeof record);
    record.version = 17008;
    record.errorrtn = keep_text;
    record.warningrtn = keep_text;
    record.msgrtn = keep_text;
    record.logrtn = keep_text;
    record.titlertn = keep_text;
    record.progress_msg_rtn = keep_text;
    record.msgqueuertn = keep_going;
    std::string connect = s.connect;
    record.connect_string = connect.data();
    record.hide_connect_string = record.hide_passwords = 1;
    record.server_mode = 1;
    const uint16_t port = servertest::free_port();
    record.server_port = port;
    std::atomic<bool> ended{false};
    std::thread run([&record, &ended] {
        DBSynchronizeLogImpl(&record);
        ended = true;
    });

    const int fd = connect_to(port, ended);
    if (fd >= 0) {
        Answers input(fd);
        send_all(fd, bytes, size, piece);
        // The input's commands read before the last word comes on a connection of its own: a login
        // and a shutdown once the queue is empty.
        input.wait_quiet();
        const int last = connect_to(port, ended);
        if (last >= 0) {
            Answers bye_answers(last);
            const std::string bye = servertest::cmd("HE", "h999", {"2"}) +
                                    servertest::auth("a999", "DBA", "sql") +
                                    servertest::cmd("SD", "d999", {"empty"});
            send_all(last, reinterpret_cast<const uint8_t*>(bye.data()), bye.size(), bye.size());
            out.said_last = bye_answers.all();
            close(last);
        }
        out.said = input.all();
        out.reset = input.reset();
        close(fd);
    }
    run.join();
    if (show_run()) std::fprintf(stderr, "%s\n", out.said.c_str());
    out.texts = g_texts;
    return out;
}

// The texts of a run that served a plain request: what runs show of their own.
const std::vector<std::string>& plain_texts() {
    static const std::vector<std::string> texts = [] {
        const std::string plain = servertest::cmd("HE", "h001", {"2"}) +
                                  servertest::auth("a001", "DBA", "sql") +
                                  servertest::cmd("SU", "s001", {"publication=p"});
        RunResult r = run_server(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), plain.size());
        r.texts.push_back(r.said);
        return r.texts;
    }();
    return texts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzserver::use_built_resources();
    fuzzclient::start();
    site();
    SyncServerComm::SetAuthBackoffBaseMs(0);
    plain_texts();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = 1 + data[0] % 64;
    const RunResult run = run_server(data + 1, size - 1, piece);

    fuzzserver::check_answers(run.said, run.reset);
    std::vector<std::string> secrets = input_secrets(data + 1, size - 1);
    const std::vector<std::string> pieces = fuzzsecrets::pieces(
        secrets, std::string(reinterpret_cast<const char*>(data) + 1, size - 1), plain_texts(),
        std::vector<std::string>(std::begin(kProfileSecrets), std::end(kProfileSecrets)));
    std::vector<std::string> shown = run.texts;
    shown.push_back(run.said);
    shown.push_back(run.said_last);
    const std::string* secret = nullptr;
    if (const std::string* text = fuzzsecrets::shown(pieces, shown, &secret)) {
        std::fprintf(stderr, "a secret (\"%s\") is shown: %s\n", secret->c_str(), text->c_str());
        std::abort();
    }
    return 0;
}
