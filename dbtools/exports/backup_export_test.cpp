// DBBackup and DBTruncateLog as a front end calls them: the product library loaded with dlopen,
// a database of the stand-in server in our file format, the copy opened again.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "kxtool.h"
#include "testkit/conn_fixture.h"
#include "testkit/descriptors.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/files.h"
#include "testkit/openssl_block_cipher.h"
#include "testkit/product_library.h"
#include "testkit/stepped_child.h"

using testkit::Captured;

using testkit::read_file;
namespace {

// The records' layout is what front ends compiled against the header rely on.
static_assert(offsetof(a_backup_parms, errorrtn) == 8, "a_backup_parms");
static_assert(offsetof(a_backup_parms, output_dir) == 40, "a_backup_parms");
static_assert(offsetof(a_backup_parms, page_blocksize) == 64, "a_backup_parms");
static_assert(offsetof(a_backup_parms, chkpt_log_type) == 68, "a_backup_parms");
static_assert(offsetof(a_backup_parms, backup_interrupted) == 69, "a_backup_parms");
static_assert(offsetof(a_backup_parms, flags2) == 71, "a_backup_parms");
static_assert(offsetof(a_backup_parms, comment) == 72, "a_backup_parms");
static_assert(offsetof(a_backup_parms, backup_history) == 81, "a_backup_parms");
static_assert(sizeof(a_backup_parms) == 88, "a_backup_parms");
static_assert(offsetof(a_truncate_log_parms, truncate_interrupted) == 32, "a_truncate_log_parms");
static_assert(sizeof(a_truncate_log_parms) == 40, "a_truncate_log_parms");

struct Product {
    void* handle = nullptr;
    int (*init)(a_tools_init_parms*) = nullptr;
    int (*fini)(a_tools_init_parms*) = nullptr;
    int (*backup)(a_backup_parms*) = nullptr;
    int (*truncate)(a_truncate_log_parms*) = nullptr;
    Product() {
        handle = dlopen(product_library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        init = reinterpret_cast<decltype(init)>(dlsym(handle, "DBToolsInit"));
        fini = reinterpret_cast<decltype(fini)>(dlsym(handle, "DBToolsFini"));
        backup = reinterpret_cast<decltype(backup)>(dlsym(handle, "DBBackup"));
        truncate = reinterpret_cast<decltype(truncate)>(dlsym(handle, "DBTruncateLog"));
    }
    ~Product() {
        if (handle) dlclose(handle);
    }
};

class BackupExport : public testkit::ConnSession {
  protected:
    void SetUp() override {
        ConnSession::SetUp();
        ASSERT_NE(lib_.handle, nullptr) << dlerror();
        ASSERT_TRUE(lib_.init && lib_.fini && lib_.backup && lib_.truncate);
        a_tools_init_parms init = {Captured::on_error};
        ASSERT_EQ(lib_.init(&init), 0);
        ASSERT_NE(db_init(&ca_), 0);
    }
    void TearDown() override {
        db_fini(&ca_);
        lib_.fini(nullptr);
        ConnSession::TearDown();
    }
    void exec(const std::string& sql) { testkit::esql_exec(&ca_, sql); }
    std::string rows(const std::string& connect) {
        db_string_connect(&ca_, connect.c_str());
        if (ca_.sqlcode) return "#" + std::to_string(ca_.sqlcode);
        sqlda* d = alloc_sqlda(1);
        d->sqld = 1;
        std::vector<char> buf(300);
        d->sqlvar[0].sqltype = ESQL_TYPE_VARCHAR;
        d->sqlvar[0].sqllen = 256;
        d->sqlvar[0].sqldata = buf.data();
        dbpp_prepare_exec_drop(&ca_, "SELECT count(*) || ':' || sum(id) FROM t", nullptr, d);
        free_sqlda(d);
        std::string v = "#" + std::to_string(ca_.sqlcode);
        if (ca_.sqlcode == 0) {
            uint16_t n;
            memcpy(&n, buf.data(), 2);
            v.assign(buf.data() + 2, n);
        }
        db_string_disconnect(&ca_, "");
        return v;
    }

    // A database of 500 rows with its log beside it, in our format; its connect string.
    std::string make(const std::string& file, const char* clauses = "") {
        db_string_connect(&ca_, ("UID=DBA;PWD=sql;DBF=" + path_).c_str());
        exec("CREATE DATABASE '" + file + "' LOG ON 'live.log' DBA PASSWORD 'pw' " + clauses);
        db_string_disconnect(&ca_, "");
        const std::string connect = "UID=DBA;PWD=pw;DBF=" + file;
        db_string_connect(&ca_, connect.c_str());
        exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v VARCHAR(40))");
        exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) INSERT INTO t "
            "SELECT i, 'value ' || i FROM n");
        exec("COMMIT");
        db_string_disconnect(&ca_, "");
        return connect;
    }
    static a_backup_parms copy_all(const std::string& out, const std::string& connect, unsigned char more) {
        a_backup_parms p{};
        p.version = DB_TOOLS_VERSION_NUMBER;
        p.errorrtn = Captured::on_error;
        p.msgrtn = p.statusrtn = Captured::on_message;
        p.output_dir = out.c_str();
        p.connectparms = connect.c_str();
        p.chkpt_log_type = BACKUP_CHKPT_LOG_DEFAULT;
        p.flags = BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG | BACKUP_FLAG_NO_CONFIRM | more;
        return p;
    }
    static bool mentions(const std::vector<std::string>& list, const std::string& text) {
        for (const std::string& s : list)
            if (s.find(text) != std::string::npos) return true;
        return false;
    }

    // The ways of backing up: page by page, in blocks, and the server's own statement.
    struct Mode {
        const char* name;
        const char* capability;
        unsigned char flags;
    };
    static constexpr Mode kModes[] = {
        {"pages", "9", 0}, {"blocks", "20", 0}, {"server", "20", BACKUP_FLAG_SERVER_SIDE}};

    Product lib_;
    _sqlca ca_{};
    testkit::ScopedBlockCipherProvider crypto_;
};

TEST_F(BackupExport, EncryptedDatabaseCopiedThenLogTruncated) {
    std::string file = dir_.file("live.db"), out = dir_.file("copies");
    db_string_connect(&ca_, ("UID=DBA;PWD=sql;DBF=" + path_).c_str());
    exec("CREATE DATABASE '" + file + "' LOG ON 'live.log' ENCRYPTED ON KEY 'sesame' DBA PASSWORD 'pw'");
    db_string_disconnect(&ca_, "");
    const std::string connect = "UID=DBA;PWD=pw;DBKEY=sesame;DBF=" + file;
    db_string_connect(&ca_, connect.c_str());
    exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v VARCHAR(40))");
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) INSERT INTO t SELECT "
        "i, "
        "'value ' || i FROM n");
    exec("COMMIT");
    db_string_disconnect(&ca_, "");
    const std::vector<uint8_t> db = read_file(file);

    a_backup_parms p{};
    p.version = DB_TOOLS_VERSION_NUMBER;
    p.errorrtn = Captured::on_error;
    p.msgrtn = p.statusrtn = Captured::on_message;
    p.output_dir = out.c_str();
    p.connectparms = connect.c_str();
    p.chkpt_log_type = BACKUP_CHKPT_LOG_DEFAULT;
    p.flags = BACKUP_FLAG_DATABASE | BACKUP_FLAG_LOG | BACKUP_FLAG_NO_CONFIRM | BACKUP_FLAG_TRUNCATE_LOG;
    ASSERT_EQ(lib_.backup(&p), 0) << testing::PrintToString(Captured::errors());
    EXPECT_TRUE(read_file(out + "/live.db") == db);
    EXPECT_EQ(rows("UID=DBA;PWD=pw;DBKEY=sesame;DBF=" + out + "/live.db"), "500:125250");
    // The old log is gone from the server; the database runs on with a fresh one.
    EXPECT_TRUE(Captured::has(Captured::messages(), "#5575"));
    EXPECT_EQ(rows(connect), "500:125250");

    a_truncate_log_parms t{};
    t.version = DB_TOOLS_VERSION_NUMBER;
    t.errorrtn = Captured::on_error;
    t.msgrtn = Captured::on_message;
    t.connectparms = connect.c_str();
    EXPECT_EQ(lib_.truncate(&t), 0) << testing::PrintToString(Captured::errors());
    struct stat st;
    EXPECT_EQ(stat(dir_.file("live.log").c_str(), &st), 0);
}

// A copy under the name of the server's own database or log would destroy them: refused on both
// sides, whatever name of the folder leads there, and the database runs on as it was.
TEST_F(BackupExport, NeverCopiesOverTheServersOwnFiles) {
    const std::string file = dir_.file("live.db"), log = dir_.file("live.log"), alias = dir_.file("alias");
    const std::string connect = make(file);
    ASSERT_EQ(symlink(dir_.path().c_str(), alias.c_str()), 0);
    const std::vector<uint8_t> db = read_file(file), log_bytes = read_file(log);
    for (const Mode& m : kModes) {
        for (const std::string& out : {dir_.path(), alias}) {
            SCOPED_TRACE(std::string(m.name) + " into " + out);
            Captured::clear();
            esqlrt_control_backup_capability(m.capability);
            a_backup_parms p = copy_all(out, connect, m.flags);
            EXPECT_NE(lib_.backup(&p), 0);
            // The client's refusal names the copy and the file it would replace.
            if (!m.flags) {
                EXPECT_TRUE(Captured::has(Captured::errors(), "#29781|" + out + "/live.db|" + file))
                    << testing::PrintToString(Captured::errors());
            }
            EXPECT_TRUE(mentions(Captured::errors(), "live.")) << testing::PrintToString(Captured::errors());
            EXPECT_TRUE(read_file(file) == db);
            EXPECT_TRUE(read_file(log) == log_bytes);
            EXPECT_EQ(rows(connect), "500:125250");
        }
    }
}

// A log the server had to start anew as the database opened is said to the caller's message
// callback, as a notice: never on the status callback, where a progress line passes it by, nor as an
// error of a backup that succeeds. Each way of backing up.
std::vector<std::string> g_statuses;
short keep_status(const char* text) {
    if (text) g_statuses.emplace_back(text);
    return 1;
}
TEST_F(BackupExport, ALogStartedAnewIsANoticeAmongTheMessages) {
    const std::string file = dir_.file("live.db"), log = dir_.file("live.log");
    const std::string connect = make(file);
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        const std::string out = dir_.file(std::string("copies-") + m.name);
        ASSERT_EQ(unlink(log.c_str()), 0);
        Captured::clear();
        g_statuses.clear();
        esqlrt_control_backup_capability(m.capability);
        a_backup_parms p = copy_all(out, connect, m.flags);
        p.statusrtn = keep_status;
        EXPECT_EQ(lib_.backup(&p), 0) << testing::PrintToString(Captured::errors());
        EXPECT_TRUE(Captured::errors().empty()) << testing::PrintToString(Captured::errors());
        EXPECT_TRUE(mentions(Captured::messages(), "live.log was missing: a new one was started"))
            << testing::PrintToString(Captured::messages());
        EXPECT_FALSE(mentions(g_statuses, "was missing")) << testing::PrintToString(g_statuses);
    }
}

// A damaged page of a checksummed database, or a log that is not one, fails every way of backing
// up with the result of damage (2), names what is damaged, and leaves the backup made before as it
// was.
TEST_F(BackupExport, DamagedFilesFailEveryBackup) {
    const std::string file = dir_.file("live.db"), log = dir_.file("live.log"), out = dir_.file("copies");
    const std::string connect = make(file, "CHECKSUM ON");
    a_backup_parms good = copy_all(out, connect, 0);
    ASSERT_EQ(lib_.backup(&good), 0) << testing::PrintToString(Captured::errors());
    const std::vector<uint8_t> db = read_file(file), log_bytes = read_file(log);
    const std::vector<uint8_t> copy = read_file(out + "/live.db"), log_copy = read_file(out + "/live.log");
    const auto put = testkit::write_file;
    std::vector<uint8_t> flipped = db;
    flipped[3 * 4096 + 100] ^= 0x40;
    const std::string short_file = dir_.file("short");
    put(short_file, {1, 2, 3});
    struct Damage {
        const char* name;
        std::function<void()> apply;
        const char* said;
    } damages[] = {
        {"flipped byte", [&] { put(file, flipped); }, "page 3 of "},
        {"garbage log", [&] { put(log, std::vector<uint8_t>(4096, 'x')); }, "is damaged: its header"},
        {"log linked to a short file",
         [&] {
             unlink(log.c_str());
             ASSERT_EQ(symlink(short_file.c_str(), log.c_str()), 0);
         },
         "is not a transaction log"},
    };
    for (const Damage& d : damages) {
        d.apply();
        for (const Mode& m : kModes) {
            SCOPED_TRACE(std::string(d.name) + ", " + m.name);
            Captured::clear();
            esqlrt_control_backup_capability(m.capability);
            a_backup_parms p = copy_all(out, connect, m.flags);
            EXPECT_EQ(lib_.backup(&p), 2);
            EXPECT_TRUE(mentions(Captured::errors(), d.said)) << testing::PrintToString(Captured::errors());
            EXPECT_TRUE(read_file(out + "/live.db") == copy);
            EXPECT_TRUE(read_file(out + "/live.log") == log_copy);
            EXPECT_EQ(testkit::entries(out).size(), 2u) << testing::PrintToString(testkit::entries(out));
        }
        put(file, db);
        put(log, log_bytes);
    }
}

// The output folder whose files vanish once the server's log is renamed, so that the local copy
// cannot follow it.
std::string g_emptied;
short empty_folder_on_rename(const char* text) {
    if (text && strncmp(text, "The transaction log was renamed", 31) == 0)
        if (DIR* d = opendir(g_emptied.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') unlink((g_emptied + "/" + e->d_name).c_str());
            closedir(d);
        }
    return Captured::on_message(text);
}

// In the built English texts, not numbered ones: a failed rename of the local copy is told as
// such, not with the text of a log that creation finds already there.
TEST_F(BackupExport, FailedRenameInTheCataloguesWords) {
    lib_.fini(nullptr);
    const char* build = getenv("KX_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    testkit::ScopedEnv texts("VORN_RES_DIR", (std::string(build) + "/res").c_str());
    a_tools_init_parms init = {Captured::on_error};
    ASSERT_EQ(lib_.init(&init), 0);

    std::string file = dir_.file("live.db"), out = dir_.file("copies");
    db_string_connect(&ca_, ("UID=DBA;PWD=sql;DBF=" + path_).c_str());
    exec("CREATE DATABASE '" + file + "' LOG ON 'live.log' DBA PASSWORD 'pw'");
    db_string_disconnect(&ca_, "");
    const std::string connect = "UID=DBA;PWD=pw;DBF=" + file;
    a_backup_parms p{};
    p.version = DB_TOOLS_VERSION_NUMBER;
    p.errorrtn = Captured::on_error;
    p.msgrtn = p.statusrtn = empty_folder_on_rename;
    p.output_dir = out.c_str();
    p.connectparms = connect.c_str();
    p.chkpt_log_type = BACKUP_CHKPT_LOG_DEFAULT;
    p.flags =
        BACKUP_FLAG_LOG | BACKUP_FLAG_RENAME_LOG | BACKUP_FLAG_RENAME_LOCAL_LOG | BACKUP_FLAG_NO_CONFIRM;
    g_emptied = out;
    EXPECT_EQ(lib_.backup(&p), 1);
    EXPECT_TRUE(Captured::has(Captured::messages(), "The file cannot be renamed to \"" + out + "/"))
        << testing::PrintToString(Captured::messages());
}

// A process out of descriptors at any step of a backup, on either side: every failure says so (the
// system's reason), never only that a copy or a file could not be made or opened, nor the engine's
// bare "disk I/O error" or "unable to open database file". In a child, its limit lowered, with 0 to
// 40 descriptors left free.
TEST_F(BackupExport, OutOfDescriptorsTheReasonIsSaid) {
    const std::string connect = make(dir_.file("live.db"));
    testkit::SteppedChild child;
    ASSERT_TRUE(child.start([&](int report, int) {
        std::string out;
        int run = 0;
        auto once = [&](const Mode& m) {
            Captured::clear();
            esqlrt_control_backup_capability(m.capability);
            const std::string folder = dir_.file("copy" + std::to_string(++run));
            a_backup_parms p = copy_all(folder, connect, m.flags);
            const int result = lib_.backup(&p);
            std::string errors;
            for (const std::string& e : Captured::errors()) errors += e + "\t";
            for (char& c : errors)
                if (c == '\n') c = ' ';
            return std::make_pair(result, errors);
        };
        // Each once with descriptors to spare: the sanitizer build's check of objects' types needs
        // a few the first time it meets a type.
        for (const Mode& m : kModes)
            if (once(m).first != 0) return 1;
        struct rlimit lim;
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = testkit::open_descriptors() + 64;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 2;
        for (int free = 0; free <= 40; ++free) {
            std::vector<int> taken;
            if (!testkit::leave_free(size_t(free), &taken)) return 3;
            for (const Mode& m : kModes) {
                const auto r = once(m);
                out += std::string(m.name) + " with " + std::to_string(free) + " free|" +
                       std::to_string(r.first) + "|" + r.second + "\n";
            }
            for (int fd : taken) close(fd);
        }
        return write(report, out.data(), out.size()) == ssize_t(out.size()) ? 0 : 4;
    }));
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(child.report, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << got;
    std::istringstream lines(got);
    int failed = 0, passed = 0;
    for (std::string line; std::getline(lines, line);) {
        const size_t bar = line.find('|'), second = line.find('|', bar + 1);
        ASSERT_NE(second, std::string::npos) << line;
        if (line.substr(bar + 1, second - bar - 1) == "0") {
            ++passed;
            continue;
        }
        ++failed;
        SCOPED_TRACE(line);
        const std::string errors = line.substr(second + 1);
        EXPECT_TRUE(errors.find("too many open files") != std::string::npos ||
                    errors.find("#5028") != std::string::npos);
        // Each error line that names a file it could not make or open gives the reason.
        std::istringstream each(errors);
        for (std::string e; std::getline(each, e, '\t');) {
            EXPECT_NE(e.rfind("#5375|", 0), 0u) << e;
            for (const char* bare : {"disk I/O error", "unable to open database file", "cannot open "})
                if (e.find(bare) != std::string::npos) {
                    EXPECT_TRUE(e.find("too many open files") != std::string::npos) << e;
                }
        }
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(passed, 0) << "no backup had descriptors enough";
}

}  // namespace
