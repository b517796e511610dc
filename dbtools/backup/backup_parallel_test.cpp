// The parallel backup's start and its faults below the library: the ring's size under a short
// heap, a disk that fills or will not sync in the middle of the copy.
#include "dbtools/backup/backup_parallel.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dbtools/backup/backup.h"
#include "frame/messages.h"
#include "testkit/conn_fixture.h"
#include "testkit/esql_control.h"
#include "testkit/files.h"
#include "testkit/heap_fault.h"
#include "testkit/watchdog.h"
#include "utils/os/posix_io.h"

using testkit::Captured;
using testkit::entries;

namespace {

// Counts the recorded calls of operation 8, the block reads. The space in the prefix ends the
// operation number, so a number that merely starts with 8 is not counted.
size_t block_reads(const testkit::EsqlRecorder& rec) {
    const std::vector<std::string> ops = rec.texts("db_backup");
    return static_cast<size_t>(
        std::count_if(ops.begin(), ops.end(), [](const std::string& s) { return s.rfind("8 ", 0) == 0; }));
}

class BackupParallel : public testkit::ConnSession {
  protected:
    void SetUp() override {
        ConnSession::SetUp();
        ASSERT_NE(db_init(&ca_), 0);
        // Some 700 pages of 4096 bytes.
        db_string_connect(&ca_, connect_string().c_str());
        file_ = dir_.file("big.db");
        exec("CREATE DATABASE '" + file_ + "' LOG ON 'big.log' PAGE SIZE 4096 DBA PASSWORD 'pw'");
        db_string_disconnect(&ca_, "");
        connect_ = "UID=DBA;PWD=pw;DBF=" + file_;
        db_string_connect(&ca_, connect_.c_str());
        exec("CREATE TABLE t (id INTEGER PRIMARY KEY, b LONG BINARY)");
        exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)"
            " INSERT INTO t SELECT i, randomblob(3000) FROM n");
        exec("COMMIT");
        db_string_disconnect(&ca_, "");
    }
    void TearDown() override {
        // An exception out of a backup would skip the test's own reset, and replaced calls would
        // then reach the next test.
        posix_io_set_calls(nullptr);
        db_fini(&ca_);
        ConnSession::TearDown();
    }
    // A failed ASSERT returns from this helper only, so the caller goes on to its next statement
    // after a failure.
    void exec(const std::string& sql) {
        dbpp_execute_imm(&ca_, sql.c_str(), 0);
        char buf[256];
        ASSERT_EQ(ca_.sqlcode, 0) << sql << ": " << sqlerror_message(&ca_, buf, sizeof buf);
    }
    // The record points into out_ and connect_, so the fixture must outlive it. A second call
    // rewrites out_, so only the latest record may be used.
    a_backup_parms parms(const std::string& out) {
        a_backup_parms p{};
        p.version = DB_TOOLS_VERSION_NUMBER;
        p.errorrtn = Captured::on_error;
        p.msgrtn = p.statusrtn = Captured::on_message;
        p.confirmrtn = [](const char*) -> short { return 1; };
        out_ = out;
        p.output_dir = out_.c_str();
        p.connectparms = connect_.c_str();
        // About 700 pages at 8 a block make some 87 reads, enough for the disk test to tell an
        // early stop from a full run.
        p.page_blocksize = 8;
        p.chkpt_log_type = BACKUP_CHKPT_LOG_DEFAULT;
        p.flags = BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG | BACKUP_FLAG_NO_CONFIRM;
        return p;
    }

    _sqlca ca_{};
    std::string file_, connect_, out_;
};

TEST_F(BackupParallel, RingShrinksWhileMemoryIsShortAndBlockCountsStayInRange) {
    struct Case {
        int asked;
        int64_t failures;   // allocations refused before one succeeds (-1: all)
        const char* start;  // the start's text, "" when it must not start
    };
    // Zero and negative counts become 128, and 100000 is cut to 4096. Two refused rings take 128
    // through 64 to 32. A block of one page is the smallest that can still start.
    const Case cases[] = {
        {0, 0, "7 0 128"},  {-7, 0, "7 0 128"}, {100000, 0, "7 0 4096"},
        {128, 2, "7 0 32"}, {1, 0, "7 0 1"},    {16, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        db_string_connect(&ca_, connect_.c_str());
        ASSERT_EQ(ca_.sqlcode, 0);
        a_backup_parms p = parms(dir_.file("unused"));
        p.page_blocksize = c.asked;
        // The message's text is read once before the heap refuses: whether an earlier test left the
        // language resources started is an accident of the order the tests run in.
        MessageByID(Captured::on_error, 5503, 8192);
        Captured::clear();
        testkit::EsqlRecorder rec;
        int32_t page_size = 0;
        // Declared outside the inner block so that the ring outlives the fault; the checks below
        // then allocate from a working heap.
        BoundedBufferPtr ring;
        {
            testkit::HeapFault fault(0, c.failures);
            ring = start_parallel_backup(&ca_, &p, 4096, false, &page_size);
        }
        const std::vector<std::string> ops = rec.texts("db_backup");
        if (*c.start) {
            ASSERT_TRUE(ring) << testing::PrintToString(Captured::errors());
            EXPECT_EQ(page_size, 4096);
            ASSERT_GE(ops.size(), 2u);
            EXPECT_EQ(ops[0], c.start);
            // The default log choice is sent as 0, and with flags2 zero the second option is not
            // sent at all.
            EXPECT_EQ(ops[1], "9 1 0");
        } else {
            EXPECT_FALSE(ring);
            // The ring is allocated before the server is asked, so a start that fails for memory
            // sends no operation.
            EXPECT_TRUE(ops.empty());
            // The message carries twice the page size: 2 * 4096 = 8192.
            EXPECT_TRUE(Captured::has(Captured::errors(), "#5503|8192"));
        }
        // Sent after the recorded texts were taken, so it does not show in the checks above. It
        // goes out in the refused case too, and its result is not examined.
        db_backup(&ca_, 5, 0, 0u, static_cast<sqlda*>(nullptr));
        db_string_disconnect(&ca_, "");
    }
}

// The disk fills after a few blocks, or the copy cannot be synced: no copy is left, and the
// reader stops reading soon after the failure.
TEST_F(BackupParallel, FullOrFailingDiskLeavesNoCopy) {
    // The undisturbed run sets the measure against which the full disk's reads are compared.
    size_t full_reads = 0;
    {
        testkit::EsqlRecorder rec;
        a_backup_parms p = parms(dir_.file("good"));
        ASSERT_EQ(BackupDatabase(&p), 0) << testing::PrintToString(Captured::errors());
        full_reads = block_reads(rec);
        ASSERT_GT(full_reads, 40u);
    }
    // Static because a lambda turned into a plain function pointer cannot capture; each case sets
    // it back to zero.
    static unsigned writes;
    struct Case {
        const char* name;
        PosixIOCalls calls;
        const char* error;
    };
    PosixIOCalls full{}, unsynced{};
    // Five writes reach the disk, and the sixth and all later ones fail with ENOSPC.
    full.pwrite_fn = [](int fd, const void* buf, size_t n, off_t off) -> ssize_t {
        if (++writes > 5) {
            errno = ENOSPC;
            return -1;
        }
        return pwrite(fd, buf, n, off);
    };
    unsynced.fsync_fn = [](int) -> int {
        errno = EIO;
        return -1;
    };
    const Case cases[] = {{"full", full, "#5372|"}, {"unsynced", unsynced, "#5372|"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A reader left waiting for a slot would keep the join from returning, so a broken
        // hand-over shows as a hang and not as a failed check.
        testkit::Watchdog watch(c.name);
        writes = 0;
        Captured::clear();
        testkit::EsqlRecorder rec;
        a_backup_parms p = parms(dir_.file(c.name));
        posix_io_set_calls(&c.calls);
        const int rc = BackupDatabase(&p);
        posix_io_set_calls(nullptr);
        EXPECT_EQ(rc, 1);
        EXPECT_TRUE(Captured::has(Captured::errors(), c.error)) << testing::PrintToString(Captured::errors());
        EXPECT_TRUE(Captured::has(Captured::messages(), "#8598"));
        EXPECT_TRUE(entries(out_).empty());
        if (c.calls.pwrite_fn) {
            // With two slots the reader is at most a block or two ahead when the write fails, and
            // it then sees the stop flag. The sync case is left out, as a failing fsync need not
            // cut the reading short.
            EXPECT_LT(block_reads(rec), full_reads / 2);
        }
    }
}

}  // namespace
