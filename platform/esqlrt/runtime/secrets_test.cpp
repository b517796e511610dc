// Secrets sent in statements leave no copy in the process: after each kind of statement that
// carries a password or a key, and after the runtime is finished, the process's writable memory
// holds the secret nowhere. The statements are formatted into a stack buffer of the test that is
// wiped at once, so that every copy found is one the runtime kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "esqlrt.h"
#include "testkit/esql_client.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"

namespace {

// Written only here, in read-only data: a copy in writable memory is one someone made.
#define SECRET "Vq8Zr2SecretWordKx41"

// Copies of SECRET in the process's writable mappings (heap, anonymous mappings, data of the
// loaded libraries), read through /proc/self/mem so that freed memory is read as well. The
// stack of this thread is left out (it holds the test's own frames) and so are the sanitizer's
// huge shadow reservations.
size_t copies_in_memory() {
    const char* needle = SECRET;
    const size_t n = strlen(needle);
    std::string maps;
    {
        int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return ~size_t{0};
        char buf[4096];
        ssize_t r;
        while ((r = read(fd, buf, sizeof buf)) > 0) maps.append(buf, static_cast<size_t>(r));
        close(fd);
    }
    const size_t kChunk = 1 << 20;
    void* mapped = mmap(nullptr, kChunk + 64, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return ~size_t{0};
    uint8_t* buf = static_cast<uint8_t*>(mapped);
    const uintptr_t own = reinterpret_cast<uintptr_t>(mapped);
    int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    size_t found = 0;
    size_t line_at = 0;
    while (mem >= 0 && line_at < maps.size()) {
        size_t end = maps.find('\n', line_at);
        if (end == std::string::npos) end = maps.size();
        const std::string line = maps.substr(line_at, end - line_at);
        line_at = end + 1;
        unsigned long lo = 0, hi = 0;
        char perms[5] = {};
        int path_at = 0;
        if (sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &lo, &hi, perms, &path_at) < 3) continue;
        const std::string path = path_at > 0 ? line.substr(static_cast<size_t>(path_at)) : std::string();
        if (perms[0] != 'r' || perms[1] != 'w' || hi - lo > (1ul << 30) || lo == own) continue;
        if (path == "[stack]" || path == "[vvar]" || path == "[vsyscall]") continue;
        for (unsigned long at = lo; at < hi; at += kChunk) {
            const size_t want = std::min<unsigned long>(kChunk + n - 1, hi - at);
            const ssize_t got = pread(mem, buf, want, static_cast<off_t>(at));
            if (got < static_cast<ssize_t>(n)) continue;
            for (const uint8_t* p = buf; (p = static_cast<const uint8_t*>(
                                              memmem(p, static_cast<size_t>(got) - (p - buf), needle, n)));) {
                // A match starting in the overlap is the next chunk's.
                if (static_cast<size_t>(p - buf) < kChunk) ++found;
                ++p;
            }
        }
    }
    if (mem >= 0) close(mem);
    explicit_bzero(buf, kChunk + 64);
    munmap(mapped, kChunk + 64);
    return found;
}

class Secrets : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.file("secrets.db");
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(path_, testkit::EsqlDbSpec{}, &error)) << error;
        ASSERT_NE(db_init(&ca_), 0);
        ASSERT_EQ(db_string_connect(&ca_, ("UID=DBA;PWD=sql;DBF=" + path_).c_str()), 1);
        testkit::esql_exec(&ca_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v VARCHAR(20))");
        testkit::esql_exec(&ca_, "INSERT INTO t VALUES (1, 'one')");
        testkit::esql_exec(&ca_, "CREATE TABLE copy (id INTEGER PRIMARY KEY, v VARCHAR(20))");
        testkit::esql_exec(&ca_, "COMMIT");
    }
    void TearDown() override {
        if (!finished_) db_fini(&ca_);
    }

    // Sends the statement in text[size] (at once, or prepared, executed and dropped: a statement kept
    // for reuse holds its text until dropped), wiping text as soon as it is handed over. The SQLCODE.
    int32_t send(char* text, size_t size, bool prepared) {
        int32_t code;
        if (prepared) {
            unsigned short number = 0;
            dbpp_prepare_describe_16(&ca_, nullptr, &number, text, nullptr, nullptr, 0);
            explicit_bzero(text, size);
            if (ca_.sqlcode == 0) dbpp_execute_into(&ca_, nullptr, &number, nullptr, nullptr);
            code = ca_.sqlcode;
            dbpp_dropstmt(&ca_, nullptr, &number);
        } else {
            dbpp_execute_imm(&ca_, text, 0);
            explicit_bzero(text, size);
            code = ca_.sqlcode;
        }
        return code;
    }

    testkit::TempDir dir_;
    std::string path_;
    _sqlca ca_{};
    bool finished_ = false;
};

TEST_F(Secrets, NoStatementKindLeavesACopyOfItsSecret) {
    ASSERT_EQ(copies_in_memory(), 0u) << "the test itself holds the secret";
    const std::string data = dir_.file("t.dat");
    const std::string other = dir_.file("other.db");
    // %s: a file of the test's directory. How each statement is sent: at once, or prepared,
    // executed and dropped (a statement kept for reuse holds its text until dropped).
    struct Case {
        const char* format;
        const char* file;
        bool prepared;
        bool succeeds;
    } cases[] = {
        {"GRANT CONNECT TO spy IDENTIFIED BY '" SECRET "'", "", false, true},
        {"GRANT CONNECT TO spy IDENTIFIED BY '" SECRET "'", "", true, true},
        {"GRANT CONNECT TO \"second spy\", spy IDENTIFIED BY '" SECRET "'", "", false, true},
        {"UNLOAD TABLE t TO '%s' ENCRYPTED KEY '" SECRET "'", data.c_str(), false, true},
        {"UNLOAD TABLE t TO '%s' COMPRESSED ENCRYPTED KEY '" SECRET "' ALGORITHM 'AES256'", data.c_str(),
         true, true},
        {"LOAD TABLE copy FROM '%s' ENCRYPTED KEY '" SECRET "'", data.c_str(), false, true},
        {"CREATE DATABASE '%s' DBA PASSWORD '" SECRET "' ENCRYPTED ON KEY '" SECRET "'", other.c_str(), false,
         true},
        // Written wrong: refused, and still no copy kept.
        {"GRANT CONNECT TO spy IDENTIFIED BY '" SECRET "' AND MORE", "", false, false},
        {"GRANT CONNECT TOO spy IDENTIFIED BY '" SECRET "'", "", false, false},
        {"LOAD TABLE nowhere FROM '%s' ENCRYPTED KEY '" SECRET "'", data.c_str(), false, false},
        {"SELECT 1 FROM t WHERE 'x' = '" SECRET "' AND password = 1", "", false, false},
    };
    for (const Case& c : cases) {
        char text[1024];
        snprintf(text, sizeof text, c.format, c.file);
        EXPECT_EQ(send(text, sizeof text, c.prepared) == 0, c.succeeds) << "case " << (&c - cases);
        dbpp_commit(&ca_, 0);
        EXPECT_EQ(copies_in_memory(), 0u) << "case " << (&c - cases);
    }
    // The user logs in with the password; the data file opens with its key.
    {
        char connect[512];
        snprintf(connect, sizeof connect, "UID=spy;PWD=" SECRET ";DBF=%s", path_.c_str());
        _sqlca spy{};
        db_init(&spy);
        EXPECT_EQ(db_string_connect(&spy, connect), 1) << testkit::esql_message(&spy);
        explicit_bzero(connect, sizeof connect);
        db_string_disconnect(&spy, "");
        db_fini(&spy);
    }
    EXPECT_EQ(testkit::esql_text(&ca_, "SELECT count(*) FROM copy"), "1");
    db_fini(&ca_);
    finished_ = true;
    EXPECT_EQ(copies_in_memory(), 0u) << "after db_fini";
}

// A server procedure's argument may be a password (the message store's login) or a login's
// password hash (the reload's logins): no word of the statement says so, its parse does. Such a
// call is kept by no cache and its text wiped; the stored hash lives only while the connection
// lasts.
TEST_F(Secrets, CallsCarryingAPasswordOrAHashLeaveNoCopy) {
    ASSERT_EQ(copies_in_memory(), 0u) << "the test itself holds the secret";
    struct Case {
        const char* text;
        bool prepared;
        bool succeeds;
        bool stored;  // the catalogue keeps it: copies may live until the connection ends
    } cases[] = {
        {"GRANT CONNECT TO spy IDENTIFIED BY '" SECRET "'", false, true, false},
        {"CALL qn_connect('spy', '" SECRET "', 1, '', '', '')", false, true, false},
        {"call dbo.QN_CONNECT('spy', '" SECRET "', 1, '', '', '')", true, true, false},
        {"CALL qn_connect('nobody', '" SECRET "', 1, '', '', '')", false, false, false},
        // Written wrong: refused, and still no copy kept.
        {"CALL qn_connect('spy', '" SECRET "', 1, '', '', '') AND MORE", false, false, false},
        {"CALL qn_connect('spy' '" SECRET "')", false, false, false},
        {"CALL dbo.sp_reload_login(900, 'clerk', '" SECRET "')", false, true, true},
        {"CALL dbo.sp_reload_login(901, 'clerk2', '" SECRET "')", true, true, true},
    };
    for (const Case& c : cases) {
        char text[512];
        snprintf(text, sizeof text, "%s", c.text);
        EXPECT_EQ(send(text, sizeof text, c.prepared) == 0, c.succeeds) << "case " << (&c - cases);
        EXPECT_EQ(testkit::esql_message(&ca_).find("Vq8"), std::string::npos) << "case " << (&c - cases);
        dbpp_commit(&ca_, 0);
        if (!c.stored) {
            EXPECT_EQ(copies_in_memory(), 0u) << "case " << (&c - cases);
        }
    }
    EXPECT_EQ(
        testkit::esql_text(&ca_, "SELECT count(*) FROM SYS.SYSLOGIN WHERE instr(password_hash, 'Vq8') > 0"),
        "2");
    ASSERT_EQ(db_string_disconnect(&ca_, ""), 1);
    EXPECT_EQ(copies_in_memory(), 0u) << "after the disconnect";
    db_fini(&ca_);
    finished_ = true;
    EXPECT_EQ(copies_in_memory(), 0u) << "after db_fini";
}

// The synchronization statements carry their passwords inside texts and options ("http_password=",
// "mp=", "FerrantPwd="): the catalogue keeps them, so copies live while the database is open; once
// the connection is gone and the runtime finished, none is left. A query that carries a connection
// text with a password is kept by no cache either.
TEST_F(Secrets, SynchronizationFormsLeaveNoCopyOnceDisconnected) {
    ASSERT_EQ(copies_in_memory(), 0u) << "the test itself holds the secret";
    testkit::esql_exec(&ca_, "CREATE PUBLICATION pub (TABLE t)");
    struct Case {
        const char* text;
        bool prepared;
        bool stored;  // the catalogue keeps it: copies may live until the connection ends
    } cases[] = {
        {"SELECT count(*) FROM t WHERE v <> 'UID=a;PWD=" SECRET ";DBF=x.db'", true, false},
        {"SELECT count(*) FROM t WHERE v <> 'DBKEY=" SECRET "'", false, false},
        // Written wrong: refused, and still no copy kept.
        {"CREATE SYNCHRONIZATION USER su4 OPTION mp = '" SECRET "' AND MORE", false, false},
        {"CREATE SYNCHRONIZATION USER su1 ADDRESS 'host=h;http_password=" SECRET "'", false, true},
        {"CREATE SYNCHRONIZATION USER su2 OPTION mp='" SECRET "'", true, true},
        {"CREATE SYNCHRONIZATION USER su3 TYPE http OPTION FerrantPwd=" SECRET ", sv='v1'", false, true},
        {"CREATE SYNCHRONIZATION SUBSCRIPTION s1 TO pub FOR su1 OPTION mp = '" SECRET "'", true, true},
        {"CREATE SYNCHRONIZATION PROFILE p1 'mp=" SECRET ";u=site'", false, true},
        {"CREATE SYNCHRONIZATION PROFILE p2 'FerrantPwd=" SECRET "'", true, true},
        {"CREATE SYNCHRONIZATION PROFILE p3 'NewFerrantPwd = " SECRET "'", false, true},
    };
    for (const Case& c : cases) {
        char text[512];
        snprintf(text, sizeof text, "%s", c.text);
        send(text, sizeof text, c.prepared);
        dbpp_commit(&ca_, 0);
        if (!c.stored) {
            EXPECT_EQ(copies_in_memory(), 0u) << "case " << (&c - cases);
        }
    }
    // Each is kept as given (the secret's place found without naming it here).
    EXPECT_EQ(testkit::esql_text(
                  &ca_,
                  "SELECT count(*) FROM SYS.SYSSYNC WHERE instr(server_connect, 'http_password=Vq8')"
                  " > 0 OR instr(\"option\", 'mp=Vq8') > 0 OR instr(\"option\", 'FerrantPwd=Vq8') > 0"),
              "4");
    EXPECT_EQ(testkit::esql_text(
                  &ca_, "SELECT count(*) FROM SYS.SYSSYNCPROFILE WHERE instr(profile_defn, 'Vq8') > 0"),
              "3");
    ASSERT_EQ(db_string_disconnect(&ca_, ""), 1);
    EXPECT_EQ(copies_in_memory(), 0u) << "after the disconnect";
    db_fini(&ca_);
    finished_ = true;
    EXPECT_EQ(copies_in_memory(), 0u) << "after db_fini";
}

}  // namespace
