// The parallel backup as a front end calls it: the product library loaded with dlopen, a server
// that reads blocks for it, databases of the stand-in in our file format; copies compared byte by
// byte and opened again, offline and through the runtime; scripted failures and cancels.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kxtool.h"
#include "testkit/conn_fixture.h"
#include "testkit/esql_client.h"
#include "testkit/files.h"
#include "testkit/openssl_block_cipher.h"
#include "testkit/product_library.h"
#include "testkit/watchdog.h"

using testkit::Captured;

using testkit::entries;
using testkit::read_file;
namespace {

// Searching with rfind from position 0 can match at the start of the string alone, so "8 " does
// not count a text with "8 " further along.
size_t count_prefix(const std::vector<std::string>& list, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(list.begin(), list.end(),
                                             [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

// Folds the table into one string for comparison. With ids 1 to 3000 it starts "3000:4501500:",
// the sum being 3000 * 3001 / 2; max(name) compares text, not numbers.
const char kRows[] = "SELECT count(*) || ':' || sum(id) || ':' || max(name) FROM t";

// The cancel byte, set as a front end on another thread would.
std::atomic<unsigned char*> g_cancel{nullptr};
// Number of the status call that sets the cancel byte. The counter is raised before the comparison
// and so starts at 1, which makes 0 mean no cancel.
unsigned g_cancel_at = 0;
unsigned g_status_calls = 0;
// Does nothing until run() has published the address of a record's cancel byte. The store is
// atomic because it may come from another thread than the one in the backup.
void cancel_now() {
    if (unsigned char* c = g_cancel.load()) std::atomic_ref<unsigned char>(*c).store(1);
}
// Counts the calls of one run and cancels at the chosen one; the text is recorded either way, so
// the messages can still be checked.
short counting_status(const char* text) {
    if (++g_status_calls == g_cancel_at) cancel_now();
    return Captured::on_message(text);
}
// Cancels as soon as message #5600, the announcement of the wait for open transactions, arrives. A
// null text is passed on without being examined.
short cancel_on_wait(const char* text) {
    if (text && strncmp(text, "#5600", 5) == 0) cancel_now();
    return Captured::on_message(text);
}
std::thread::id g_caller;
bool g_other_thread_called = false;
// Notes a call from a thread other than g_caller. The flag is only raised here, so one stray call
// among many is still seen at the end.
short status_on_caller(const char* text) {
    if (std::this_thread::get_id() != g_caller) g_other_thread_called = true;
    return Captured::on_message(text);
}

// Fixture for the parallel backup. make() builds a source database and leaves its paths and
// connection string in file_, log_ and connect_; parms() fills a record that points at those
// strings; run() makes the call with fresh counters and the cancel byte published; rows_of() reads
// the table back from the source or from a copy.
class ParallelBackup : public testkit::ConnSession {
  protected:
    void SetUp() override {
        ConnSession::SetUp();
        handle_ = dlopen(product_library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        init_ = reinterpret_cast<decltype(init_)>(dlsym(handle_, "DBToolsInit"));
        fini_ = reinterpret_cast<decltype(fini_)>(dlsym(handle_, "DBToolsFini"));
        backup_ = reinterpret_cast<decltype(backup_)>(dlsym(handle_, "DBBackup"));
        ASSERT_TRUE(init_ && fini_ && backup_);
        a_tools_init_parms init = {Captured::on_error};
        ASSERT_EQ(init_(&init), 0);
        ASSERT_NE(db_init(&ca_), 0);
        // These globals outlive a test, and the pointer would otherwise still lead to a record on
        // the stack of the test before.
        g_cancel = nullptr;
        g_cancel_at = g_status_calls = 0;
    }
    void TearDown() override {
        db_fini(&ca_);
        if (fini_) fini_(nullptr);
        if (handle_) dlclose(handle_);
        ConnSession::TearDown();
    }
    std::string message() { return testkit::esql_message(&ca_); }
    // A null key leaves DBKEY out altogether. The default password is the one make() gives its
    // databases; the fixture's own database is reached with another.
    std::string connect_to(const std::string& file, const char* key, const char* password = "pw") const {
        std::string text = "UID=DBA;PWD=" + std::string(password) + ";DBF=" + file;
        if (key) text += std::string(";DBKEY=") + key;
        return text;
    }
    void exec(const std::string& sql) { testkit::esql_exec(&ca_, sql); }
    // Returns the kRows text, or "connect: ..." or "#<sqlcode>" on failure. Neither of those can
    // equal a proper result, so a plain comparison fails and shows the reason.
    std::string rows_of(const std::string& file, const char* key) {
        db_string_connect(&ca_, connect_to(file, key).c_str());
        if (ca_.sqlcode) return "connect: " + message();
        sqlda* d = alloc_sqlda(1);
        d->sqld = 1;
        std::vector<char> buf(300);
        d->sqlvar[0].sqltype = ESQL_TYPE_VARCHAR;
        d->sqlvar[0].sqllen = 256;
        d->sqlvar[0].sqldata = buf.data();
        dbpp_prepare_exec_drop(&ca_, kRows, nullptr, d);
        free_sqlda(d);
        std::string v = "#" + std::to_string(ca_.sqlcode);
        if (ca_.sqlcode == 0) {
            uint16_t n;
            // The VARCHAR value arrives as a two-byte length followed by its characters without a
            // terminator. memcpy reads the length because a char buffer promises no alignment for
            // uint16_t.
            memcpy(&n, buf.data(), 2);
            v.assign(buf.data() + 2, n);
        }
        db_string_disconnect(&ca_, "");
        return v;
    }
    // A database with a log and rows; its rows.
    std::string make(const char* name, const char* clauses, const char* key) {
        // First connects to the fixture's own database, just to issue CREATE DATABASE; the table
        // is then made over a second connection to the new file.
        db_string_connect(&ca_, connect_to(path_, nullptr, "sql").c_str());
        EXPECT_EQ(ca_.sqlcode, 0) << message();
        // The result is ignored because a test may call make() several times, and from the second
        // call on the folder is already there.
        mkdir(dir_.file("src").c_str(), 0700);
        file_ = dir_.file(std::string("src/") + name + ".db");
        log_ = dir_.file(std::string("src/") + name + ".log");
        // The log is given by bare name, and log_ expects it in the folder of the database.
        exec("CREATE DATABASE '" + file_ + "' LOG ON '" + name + ".log' PAGE SIZE 4096 " + clauses +
             " DBA USER 'DBA' DBA PASSWORD 'pw'");
        db_string_disconnect(&ca_, "");
        db_string_connect(&ca_, connect_to(file_, key).c_str());
        EXPECT_EQ(ca_.sqlcode, 0) << message();
        // The table and its rows are committed together below, before the disconnect, so rows_of()
        // finds them over a new connection.
        exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(60))");
        exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
            " INSERT INTO t SELECT i, 'row number ' || i || ' of the parallel backup' FROM n");
        exec("COMMIT");
        db_string_disconnect(&ca_, "");
        // Kept in a member because parms() hands out a pointer to its text.
        connect_ = connect_to(file_, key);
        return rows_of(file_, key);
    }
    // The record points into out_ and connect_. Assign out_ before calling this, or set output_dir
    // again afterwards, since an assignment can move the string's storage.
    a_backup_parms parms(unsigned char flags, int block = 4) {
        a_backup_parms p{};
        p.version = DB_TOOLS_VERSION_NUMBER;
        p.errorrtn = Captured::on_error;
        p.msgrtn = Captured::on_message;
        p.confirmrtn = [](const char*) -> short { return 1; };
        p.statusrtn = counting_status;
        p.output_dir = out_.c_str();
        p.connectparms = connect_.c_str();
        p.page_blocksize = block;
        p.chkpt_log_type = BACKUP_CHKPT_LOG_DEFAULT;
        p.flags = flags | BACKUP_FLAG_NO_CONFIRM;
        return p;
    }
    // Resets what the last run left in the captured messages and the status counter, so that
    // g_cancel_at counts from the start of this call. g_cancel_at itself is left alone, as the
    // caller sets it beforehand. The record must live for as long as a cancel can still arrive.
    int run(a_backup_parms* p) {
        testkit::Watchdog watch("parallel backup");
        Captured::clear();
        g_status_calls = 0;
        g_cancel = const_cast<unsigned char*>(&p->backup_interrupted);
        return backup_(p);
    }

    void* handle_ = nullptr;
    int (*init_)(a_tools_init_parms*) = nullptr;
    int (*fini_)(a_tools_init_parms*) = nullptr;
    int (*backup_)(a_backup_parms*) = nullptr;
    _sqlca ca_{};
    testkit::ScopedBlockCipherProvider crypto_;
    std::string file_, log_, connect_;
    std::string out_ = dir_.file("backup");
};

TEST_F(ParallelBackup, CopiesAreTheFilesByteForByteAndOpen) {
    struct Form {
        const char* name;
        const char* clauses;
        const char* key;
        int block;
    };
    const Form forms[] = {
        {"plain", "CHECKSUM ON", nullptr, 0},
        {"odd", "CHECKSUM ON", nullptr, 3},
        {"encrypted", "ENCRYPTED ON KEY 'k3y' ALGORITHM 'AES256' KEY DERIVATION ITERATIONS 1000", "k3y", 16},
    };
    // Each form has its own source name and output folder, so no pass meets the files of another.
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        const std::string rows = make(f.name, f.clauses, f.key);
        // Checks that the source really holds 3000 rows; otherwise equal results from source and
        // copy could both be empty.
        ASSERT_EQ(rows.substr(0, 5), "3000:");
        // Taken before the backup and after make() has disconnected, these bytes are what the
        // copies must equal.
        const std::vector<uint8_t> db = read_file(file_), log = read_file(log_);
        out_ = dir_.file(std::string("backup-") + f.name);
        // A recorder for each form keeps the requests of the earlier ones out of the counts below.
        testkit::EsqlRecorder rec;
        a_backup_parms p = parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG, f.block);
        ASSERT_EQ(run(&p), 0) << testing::PrintToString(Captured::errors());
        // Blocks of the asked size, never a page at a time.
        const std::vector<std::string> ops = rec.texts("db_backup");
        ASSERT_FALSE(ops.empty());
        // The first request carries the block size in pages. A size of 0 is sent as 128, so the
        // plain form gives "7 0 128" and the odd one "7 0 3".
        EXPECT_EQ(ops.front(), "7 0 " + std::to_string(f.block ? f.block : 128));
        EXPECT_EQ(count_prefix(ops, "3 "), 0u);
        const size_t pages = db.size() / 4096 + log.size() / 4096;
        const size_t block = f.block ? f.block : 128;
        // A lower bound, as the division rounds down: 10 pages in blocks of 3 give 3, though
        // reading them takes 4 requests. Database and log are also read separately, which can add
        // a short block for each.
        EXPECT_GE(count_prefix(ops, "8 "), pages / block);
        // The last progress message has to show the page total of both files as done and as
        // expected, at 100 percent.
        EXPECT_TRUE(Captured::has(Captured::messages(),
                                  "#5618|" + std::to_string(pages) + "|" + std::to_string(pages) + "|100"));
        EXPECT_TRUE(Captured::has(Captured::messages(), "#8599"));

        const std::string copy = out_ + "/" + f.name + ".db";
        struct stat st;
        ASSERT_EQ(stat(copy.c_str(), &st), 0);
        // The copy may be read and written by its owner and by nobody else.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_TRUE(read_file(copy) == db);
        EXPECT_TRUE(read_file(out_ + "/" + f.name + ".log") == log);
        EXPECT_EQ(rows_of(copy, f.key), rows);
        EXPECT_EQ(testkit::unreadable_page(copy, f.key, db.size()), "");
    }
}

TEST_F(ParallelBackup, RenamedLogWaitsOutOpenTransactions) {
    make("renamed", "", nullptr);
    // Read before the backup, because the rename leaves a new log under this name.
    const std::vector<uint8_t> log = read_file(log_);
    // A server that waits after the end; open transactions hold the end back twice.
    esqlrt_control_backup_capability("21");
    testkit::esql_script_error("db_backup 8 *", 1, -242, "open transactions");
    testkit::esql_script_error("db_backup 8 *", 2, -242, "open transactions");
    a_backup_parms p = parms(BACKUP_FLAG_LOG | BACKUP_FLAG_RENAME_LOG | BACKUP_FLAG_RENAME_LOCAL_LOG);
    // This flag shows up as the request "9 2 0" looked for below.
    p.flags2 = BACKUP_FLAG2_WAIT_AFTER_END;
    testkit::EsqlRecorder rec;
    ASSERT_EQ(run(&p), 0) << testing::PrintToString(Captured::errors());
    const std::vector<std::string> ops = rec.texts("db_backup");
    EXPECT_NE(std::find(ops.begin(), ops.end(), "9 2 0"), ops.end());
    // Two reads were turned away, yet the caller hears of the wait once: the message belongs to
    // the wait, not to each retry.
    EXPECT_EQ(count_prefix(Captured::messages(), "#5600"), 1u);
    EXPECT_TRUE(Captured::has(Captured::messages(), "#5572|"));
    // The server's old log has a dated name beside the new one; the local copy took that name.
    const std::vector<std::string> server = entries(dir_.file("src")), local = entries(out_);
    // The database, the new log and the renamed old one. The local folder holds a single file
    // because the database was not asked for.
    ASSERT_EQ(server.size(), 3u) << testing::PrintToString(server);
    ASSERT_EQ(local.size(), 1u);
    EXPECT_NE(std::find(server.begin(), server.end(), local[0]), server.end());
    EXPECT_TRUE(read_file(out_ + "/" + local[0]) == log);
    EXPECT_EQ(rows_of(file_, nullptr).substr(0, 5), "3000:");
}

TEST_F(ParallelBackup, ServerMessagesReachTheCallerOnItsThread) {
    make("messages", "", nullptr);
    g_caller = std::this_thread::get_id();
    g_other_thread_called = false;
    // Queued as the second block read starts: the server gives it on the reader's thread.
    static std::atomic<int> reads;
    // A static outlives the test body and has to be reset. It is static because a lambda handed
    // over as a plain function pointer cannot capture.
    reads = 0;
    esqlrt_control_trace(
        [](void*, int phase, const char* call, const _sqlca*, const char* text, int32_t) {
            // The increment stands last in the chain, so only the start of a block read is
            // counted, and the comparison with 2 holds for one read alone.
            if (phase == 0 && strcmp(call, "db_backup") == 0 && strncmp(text, "8 ", 2) == 0 && ++reads == 2)
                esqlrt_control_inject_message(nullptr, 0, 0, "queued while reading");
        },
        nullptr);
    a_backup_parms p = parms(BACKUP_FLAG_DATABASE);
    // All three callbacks go through the thread check, whichever of them the message is sent to.
    p.statusrtn = p.msgrtn = p.errorrtn = status_on_caller;
    const int rc = run(&p);
    // The trace is taken off before the first fatal assertion, which could otherwise leave it
    // installed for later tests.
    esqlrt_control_trace(nullptr, nullptr);
    ASSERT_EQ(rc, 0) << testing::PrintToString(Captured::errors());
    // More than two reads means that the copy went on after the one that queued the message.
    EXPECT_GT(reads.load(), 2);
    EXPECT_TRUE(Captured::has(Captured::messages(), "queued while reading"));
    EXPECT_FALSE(g_other_thread_called);
    // Without its log, the copy is compared with what database_alone makes of the source bytes,
    // not with the raw file.
    EXPECT_TRUE(read_file(out_ + "/messages.db") == testkit::database_alone(read_file(file_)));
}

TEST_F(ParallelBackup, FailuresAndCancelsLeaveNoCopy) {
    make("faults", "CHECKSUM ON", nullptr);
    const unsigned char both = BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG;
    {
        // A full run comes first, to learn how many status calls a backup of this database makes;
        // the last cancel case is placed by that number.
        a_backup_parms p = parms(both);
        out_ = dir_.file("full");
        // out_ was assigned after parms() had taken its pointer, so the record has to be pointed
        // at the new text.
        p.output_dir = out_.c_str();
        ASSERT_EQ(run(&p), 0);
    }
    const unsigned status_calls = g_status_calls;
    // Keeps the cancel points apart: with at least 11 calls, the one before the last is the 10th
    // or later, well after the 5th.
    ASSERT_GT(status_calls, 10u);
    struct Case {
        const char* name;
        const char* pattern;  // a scripted failure of the server ("" none)
        unsigned nth;
        unsigned cancel_at;  // status call that sets the cancel byte (0 never)
        int rc;
        const char* error;  // expected among the errors
    };
    // Each row is either a scripted failure, which must end with 1, or a cancel at a given status
    // call, which must end with 5. The failures run from the first request through opening and
    // reading to the close, so that cleaning up is tried with different amounts already written.
    const Case cases[] = {
        {"start refused", "db_backup 7 *", 1, 0, 1, "no backups today"},
        {"option refused", "db_backup 9 1 *", 1, 0, 1, "no backups today"},
        {"first file", "db_backup 2 0 *", 1, 0, 1, "#19694"},
        {"log missing", "db_backup 2 -2 *", 1, 0, 1, "no backups today"},
        {"first block", "db_backup 8 *", 1, 0, 1, "no backups today"},
        {"middle block", "db_backup 8 *", 9, 0, 1, "no backups today"},
        {"close", "db_backup 4 -2 *", 1, 0, 1, "no backups today"},
        {"cancel while opening", "", 0, 1, 5, nullptr},
        {"cancel in the copy", "", 0, 5, 5, nullptr},
        {"cancel at the end", "", 0, status_calls - 1, 5, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so that its lifetime is that of one case.
        testkit::EsqlControlScope scope;
        if (*c.pattern) testkit::esql_script_error(c.pattern, c.nth, SQLE_DEVICE_ERROR, "no backups today");
        // c is a reference into the array, so the subtraction gives its index and the folders are
        // case-0 to case-9. A folder of its own keeps the check for emptiness from seeing another
        // case's files.
        out_ = dir_.file(std::string("case-") + std::to_string(&c - cases));
        a_backup_parms p = parms(both);
        g_cancel_at = c.cancel_at;
        EXPECT_EQ(run(&p), c.rc) << testing::PrintToString(Captured::errors());
        // Cleared at once, so that no later run in this process inherits the cancel point.
        g_cancel_at = 0;
        if (c.error) {
            EXPECT_TRUE(Captured::has(Captured::errors(), c.error))
                << testing::PrintToString(Captured::errors());
        }
        // A cancel and a failure each have their own closing message; the successful runs above
        // end with #8599.
        EXPECT_TRUE(Captured::has(Captured::messages(), c.rc == 5 ? "#5414" : "#8598"));
        EXPECT_TRUE(entries(out_).empty()) << testing::PrintToString(entries(out_));
    }
    // The server keeps the rows and runs on.
    EXPECT_EQ(rows_of(file_, nullptr).substr(0, 5), "3000:");
}

// Reads are refused for as long as the backup asks, so the run can end with 5 only through the
// cancel. It is tried once from the caller's own callback and once from another thread.
TEST_F(ParallelBackup, CancelEndsTheWaitForOpenTransactions) {
    make("waiting", "", nullptr);
    for (bool announced : {true, false}) {
        SCOPED_TRACE(announced);
        testkit::EsqlControlScope scope;
        testkit::esql_script_error("db_backup 8 *", 0, -242, "open transactions");
        // Set before parms() takes its pointer; the two ways use different folders, so each check
        // for emptiness stands alone.
        out_ = dir_.file(announced ? "announced" : "silent");
        a_backup_parms p = parms(BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG);
        std::thread canceller;
        testkit::EsqlRecorder rec;
        if (announced) {
            // The wait is announced to the caller, whose callback cancels.
            esqlrt_control_backup_capability("21");
            p.flags2 = BACKUP_FLAG2_WAIT_AFTER_END;
            p.msgrtn = cancel_on_wait;
        } else {
            // Cancelled from another thread once the reader has asked a few times: start, option,
            // the opens of files 0 to 12 and the log, then three reads.
            canceller = std::thread([&] {
                // The 16 is 1 start, 1 option, 13 files (0 to 12) and 1 log; with three reads it
                // makes 19 requests. Waiting for them also ensures that run() has already
                // published the cancel byte.
                rec.wait_started("db_backup", 16 + 3);
                cancel_now();
            });
        }
        EXPECT_EQ(run(&p), 5);
        // The thread uses rec by reference, so it has to be finished before this pass ends and rec
        // is destroyed. The announced pass starts no thread, hence the check.
        if (canceller.joinable()) canceller.join();
        EXPECT_TRUE(Captured::has(Captured::messages(), "#5414"));
        EXPECT_TRUE(entries(out_).empty());
    }
}

}  // namespace
