// Log file information and log renaming on database files the stand-in server made, plain and
// encrypted: the names read back, the renaming seen by the next reader, refusals that change
// nothing, and a failure at each write leaving the files (and their permissions) as they were.
#include "dbtools/logtools/log_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dbfile/dbfile_layout.h"
#include "dbfile/header_copy.h"
#include "esqlrt.h"
#include "frame/frame.h"
#include "testkit/dbfile_writer.h"
#include "testkit/esql_client.h"
#include "testkit/esql_db.h"
#include "testkit/files.h"
#include "testkit/numbered_messages.h"
#include "testkit/resfile_writer.h"
#include "utils/os/posix_io.h"

namespace {

using testkit::esql_exec;
using testkit::esql_message;

std::vector<std::string> g_errors, g_messages;
short on_error(const char* t) {
    g_errors.push_back(t ? t : "");
    return 0;
}
short on_message(const char* t) {
    g_messages.push_back(t ? t : "");
    return 0;
}
bool saw(const std::vector<std::string>& list, const std::string& prefix) {
    for (const std::string& s : list)
        if (s.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

// The texts of the tools' messages as "#<number>|<arg>|...", and the library started.
class Texts {
  public:
    Texts() {
        static const std::vector<testkit::NumberedText> kTexts = {
            {5312, "|%1"},
            {5404, ""},
            {9722, "|%1"},
            {8551, "|%1"},
            {8552, "|%1!d!"},
            {8553, "|%1"},
            {8554, "|%1"},
            {8555, "|%1!u!|%2!u!"},
            {8580, "|%1|%2|%3|%4"},
            {8581, "|%1"},
            {29781, "|%1|%2"},
            {29963, "|%1"},
            {29964, "|%1"},
            {5476, ""},
            {5474, "|%1|%2"},
            {5475, "|%1"},
            {5484, "|%1"},
            {5468, "|%1|%2"},
            {5469, "|%1"},
            {14126, "|%1"},
            {14127, "|%1"},
            {11260, ""},
            {11120, ""},
            {5478, "|%1|%2"},
            {5479, "|%1"},
            {5570, ""},
            {5486, ""},
            {5470, "|%1|%2"},
            {5471, "|%1"},
            {5566, ""},
            {10014, "|%1"},
            {5477, ""},
            {5485, ""},
            {5472, "|%1|%2"},
            {5473, "|%1"},
            {5466, "|%1|%2"},
            {5467, "|%1"},
            {5581, "|%1"},
            {5578, "|%1!u!"},
            {5579, "|%1"},
            {10259, "|%1"},
            {5580, "|%1"},
            {5583, "|%1"},
            {5582, "|%1"},
            {29606, ""},
            {5369, ""},
            {5449, "|%1"},
            {5521, "|%1!d!"},
            {29273, "|%1"},
            {29274, "|%1"},
            {29275, "|%1"},
            {29281, "|%1"},
            {29282, "|%1"},
        };
        res_ = std::make_unique<testkit::ScopedResources>(testkit::numbered_messages(kTexts));
        a_tools_init_parms init = {nullptr};
        ToolsInit(&init);
    }
    ~Texts() {
        while (ToolsStartCount() > 0) ToolsFini(nullptr);
    }

  private:
    std::unique_ptr<testkit::ScopedResources> res_;
};

struct Db {
    const char* name;
    const char* clauses;
    const char* key;  // null: none
};

class LogNames : public ::testing::TestWithParam<Db> {
  protected:
    void SetUp() override {
        g_errors.clear();
        g_messages.clear();
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(dir_.file("utility.db"), testkit::EsqlDbSpec{}, &error))
            << error;
        file_ = dir_.file("names.db");
        log_ = dir_.file("names.log");
        mirror_ = dir_.file("names.mlg");
        _sqlca ca;
        db_init(&ca);
        db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + dir_.file("utility.db")).c_str());
        ASSERT_EQ(ca.sqlcode, 0) << esql_message(&ca);
        esql_exec(&ca, "CREATE DATABASE '" + file_ + "' LOG ON '" + log_ + "' MIRROR '" + mirror_ +
                           "' DBA PASSWORD 'pw' " + GetParam().clauses);
        db_string_disconnect(&ca, "");
        db_fini(&ca);
    }
    const char* key() const { return GetParam().key; }

    int info(const std::string& file, std::string* log, std::string* mirror,
             a_log_file_extra_info* extra = nullptr) {
        char l[4096] = "untouched", m[4096] = "untouched";
        a_log_file_info_parms p{};
        p.version = 17008;
        p.errorrtn = on_error;
        p.dbname = file.c_str();
        p.encryption_key = key();
        p.logname = l;
        p.logname_size = sizeof l;
        p.mirrorname = m;
        p.mirrorname_size = sizeof m;
        p.extra = extra;
        int rc = LogFileInfo(&p);
        *log = l;
        *mirror = m;
        return rc;
    }
    a_change_log_parms change(unsigned char flags) {
        a_change_log_parms p{};
        p.version = 17008;
        p.errorrtn = on_error;
        p.msgrtn = on_message;
        p.dbname = file_.c_str();
        p.encryption_key = key();
        p.flags = flags;
        return p;
    }

    Texts texts_;
    testkit::TempDir dir_;
    std::string file_, log_, mirror_;
};

TEST_P(LogNames, InformationOfTheDatabaseAndOfItsLog) {
    std::string log, mirror;
    uint32_t caps[4] = {};
    a_log_file_extra_info extra{};
    extra.marker = LOG_FILE_EXTRA_MARKER;
    extra.version = 2;
    extra.capabilities = caps;
    extra.capabilities_size = sizeof caps;
    ASSERT_EQ(info(file_, &log, &mirror, &extra), 0) << (g_errors.empty() ? "" : g_errors[0]);
    EXPECT_EQ(log, log_);
    EXPECT_EQ(mirror, mirror_);
    EXPECT_EQ(extra.page_size, 4096u);
    EXPECT_EQ(extra.format_level, 11);  // the stand-in's files carry capability 64
    EXPECT_NE(caps[2] & 1u, 0u);

    // A log file names itself; the mirror buffer and the caller's name stay as they were.
    const std::string given = log_;
    ASSERT_EQ(info(given, &log, &mirror), 0);
    EXPECT_EQ(log, log_);
    EXPECT_EQ(mirror, "untouched");
    EXPECT_EQ(given, log_);

    // An extra record of a later version is not touched.
    a_log_file_extra_info later{};
    later.marker = LOG_FILE_EXTRA_MARKER;
    later.version = 3;
    ASSERT_EQ(info(file_, &log, &mirror, &later), 0);
    EXPECT_EQ(later.page_size, 0u);

    // A missing file is told apart (3), as is a key that is missing or wrong (4).
    EXPECT_EQ(info(dir_.file("missing.db"), &log, &mirror), 3);
    EXPECT_FALSE(g_errors.empty());
}

TEST_P(LogNames, RenamingIsReadBackAndKeepsThePermissions) {
    ASSERT_EQ(chmod(file_.c_str(), 0640), 0);
    const std::string new_log = dir_.file("renamed.log");
    a_change_log_parms p = change(CHANGE_LOG_LOG | CHANGE_LOG_QUIET);
    p.logname = new_log.c_str();
    ASSERT_EQ(ChangeLogName(&p), 0) << (g_errors.empty() ? "" : g_errors[0]);
    std::string log, mirror;
    ASSERT_EQ(info(file_, &log, &mirror), 0);
    EXPECT_EQ(log, new_log);
    EXPECT_EQ(mirror, mirror_);
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // The same name again (in other case) changes nothing and says so.
    g_messages.clear();
    std::string upper = new_log;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    a_change_log_parms same = change(CHANGE_LOG_LOG);
    same.logname = upper.c_str();
    const std::vector<uint8_t> before = testkit::read_file(file_);
    ASSERT_EQ(ChangeLogName(&same), 0);
    EXPECT_TRUE(saw(g_messages, "#5570"));
    EXPECT_EQ(testkit::read_file(file_), before);

    // Show only: the offsets, the outputs.
    a_change_log_parms show = change(CHANGE_LOG_SHOW_ONLY);
    g_messages.clear();
    ASSERT_EQ(ChangeLogName(&show), 0);
    EXPECT_TRUE(saw(g_messages, "#5581"));
    EXPECT_TRUE(saw(g_messages, "#5474|" + file_ + "|" + new_log));
}

TEST_P(LogNames, RefusalsChangeNothing) {
    // A name can only be one this database's log can have: none of its own files, nothing there
    // already but a log of its own.
    ASSERT_EQ(mkdir(dir_.file("folder").c_str(), 0700), 0);
    testkit::write_text(dir_.file("notes.txt"), "notes\n");
    const std::string db = file_, def = dbpage::header_copy_path(file_), log = log_;
    struct Case {
        const char* name;
        unsigned char flags;
        unsigned short generation;
        const char* logname;
        const char* mirrorname;
        int want;
        std::string message;
    } cases[] = {
        {"generation 65535", CHANGE_LOG_GENERATION, 0xFFFF, nullptr, nullptr, 1, "#29606"},
        {"log named as the database", CHANGE_LOG_LOG, 0, "names.db", nullptr, 1, "#29781|" + db + "|" + db},
        {"log named as the database's side file", CHANGE_LOG_LOG, 0, "names.db-def", nullptr, 1,
         "#29781|" + def + "|" + def},
        {"log named as another database", CHANGE_LOG_LOG, 0, "utility.db", nullptr, 1, "#29963|"},
        {"log named as a folder", CHANGE_LOG_LOG, 0, "folder", nullptr, 1, "#29963|"},
        {"log named as a file of text", CHANGE_LOG_LOG, 0, "notes.txt", nullptr, 1, "#29963|"},
        {"mirror named as the log", CHANGE_LOG_MIRROR, 0, nullptr, "names.log", 1,
         "#29781|" + log + "|" + log},
        {"mirror named as the new log", CHANGE_LOG_LOG | CHANGE_LOG_MIRROR, 0, "new.log", "new.log", 1,
         "#29781|"},
    };
    for (const Case& c : cases) {
        g_errors.clear();
        const std::vector<uint8_t> before = testkit::read_file(file_);
        a_change_log_parms p = change(c.flags | CHANGE_LOG_QUIET);
        p.generation = c.generation;
        const std::string name = c.logname ? dir_.file(c.logname) : std::string();
        const std::string mirror = c.mirrorname ? dir_.file(c.mirrorname) : std::string();
        p.logname = c.logname ? name.c_str() : nullptr;
        p.mirrorname = c.mirrorname ? mirror.c_str() : nullptr;
        EXPECT_EQ(ChangeLogName(&p), c.want) << c.name;
        EXPECT_TRUE(saw(g_errors, c.message)) << c.name << ": " << ::testing::PrintToString(g_errors);
        EXPECT_EQ(testkit::read_file(file_), before) << c.name;
    }
    // A log file is shown, never changed.
    a_change_log_parms p = change(CHANGE_LOG_LOG);
    p.dbname = log_.c_str();
    g_errors.clear();
    EXPECT_EQ(ChangeLogName(&p), 1);
    EXPECT_TRUE(saw(g_errors, "#8581"));
    a_change_log_parms show = change(CHANGE_LOG_SHOW_ONLY);
    show.dbname = log_.c_str();
    g_messages.clear();
    EXPECT_EQ(ChangeLogName(&show), 0);
    EXPECT_TRUE(saw(g_messages, "#8580"));
    EXPECT_NE(show.log_end_out, 0u);
}

TEST_P(LogNames, TruncationOffsetKeepsTheLog) {
    // The synchronization client recorded how far it read: removing the log needs its option.
    {
        _sqlca ca;
        db_init(&ca);
        std::string connect = "UID=DBA;PWD=pw;DBF=" + file_ + (key() ? std::string(";DBKEY=") + key() : "");
        db_string_connect(&ca, connect.c_str());
        ASSERT_EQ(ca.sqlcode, 0) << esql_message(&ca);
        db_backup(&ca, 113, 0, 4096u, static_cast<sqlda*>(nullptr));
        ASSERT_EQ(ca.sqlcode, 0) << esql_message(&ca);
        db_string_disconnect(&ca, "");
        db_fini(&ca);
    }
    const std::vector<uint8_t> before = testkit::read_file(file_);
    a_change_log_parms p = change(CHANGE_LOG_LOG | CHANGE_LOG_QUIET);
    p.logname = "";
    EXPECT_EQ(ChangeLogName(&p), 15);
    EXPECT_TRUE(saw(g_errors, "#14127|-is"));
    EXPECT_EQ(testkit::read_file(file_), before);
    // With it, the log goes (and its mirror with it).
    a_change_log_parms go = change(CHANGE_LOG_LOG | CHANGE_LOG_CLEAR_SYNC | CHANGE_LOG_QUIET);
    go.logname = "";
    ASSERT_EQ(ChangeLogName(&go), 0) << (g_errors.empty() ? "" : g_errors.back());
    std::string log, mirror;
    ASSERT_EQ(info(file_, &log, &mirror), 0);
    EXPECT_EQ(log, "");
    EXPECT_EQ(mirror, "");
}

// A log moved by hand is taken under its new name, which a server then opens; a relative name is the
// server's, beside the database file.
TEST_P(LogNames, ALogMovedByHandIsTakenUnderItsNewName) {
    ASSERT_EQ(rename(log_.c_str(), dir_.file("moved.log").c_str()), 0);
    a_change_log_parms p = change(CHANGE_LOG_LOG | CHANGE_LOG_QUIET);
    p.logname = "moved.log";
    ASSERT_EQ(ChangeLogName(&p), 0) << ::testing::PrintToString(g_errors);
    _sqlca ca;
    db_init(&ca);
    db_string_connect(
        &ca, ("UID=DBA;PWD=pw;DBF=" + file_ + (key() ? std::string(";DBKEY=") + key() : "")).c_str());
    EXPECT_EQ(ca.sqlcode, 0) << esql_message(&ca);
    db_string_disconnect(&ca, "");
    db_fini(&ca);
    EXPECT_FALSE(testkit::present(log_));
}

// A database whose header keeps its log's name has no room for a mirror's: the mirror is refused,
// never said to be set.
TEST_P(LogNames, AMirrorWithoutANamesPageIsRefused) {
    const std::string file = dir_.file("plain.db");
    _sqlca ca;
    db_init(&ca);
    db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + dir_.file("utility.db")).c_str());
    ASSERT_EQ(ca.sqlcode, 0) << esql_message(&ca);
    esql_exec(&ca,
              "CREATE DATABASE '" + file + "' LOG ON 'plain.log' DBA PASSWORD 'pw' " + GetParam().clauses);
    db_string_disconnect(&ca, "");
    db_fini(&ca);
    const std::vector<uint8_t> before = testkit::read_file(file);
    a_change_log_parms p = change(CHANGE_LOG_MIRROR);
    p.dbname = file.c_str();
    p.mirrorname = "plain.mlg";
    EXPECT_EQ(ChangeLogName(&p), 1);
    EXPECT_TRUE(saw(g_errors, "#29964|" + file)) << ::testing::PrintToString(g_errors);
    EXPECT_FALSE(saw(g_messages, "#5466"));
    EXPECT_EQ(testkit::read_file(file), before);
}

// The n-th call of a kind fails; the others are the system's.
int g_fail_at = 0, g_calls = 0;
ssize_t failing_pwrite(int fd, const void* b, size_t n, off_t at) {
    if (++g_calls == g_fail_at) {
        errno = EIO;
        return -1;
    }
    return ::pwrite(fd, b, n, at);
}
int failing_open(const char* path, int flags, mode_t mode) {
    if ((flags & O_ACCMODE) != O_RDONLY && ++g_calls == g_fail_at) {
        errno = EACCES;
        return -1;
    }
    return ::open(path, flags, mode);
}

TEST_P(LogNames, AFailureAtEachStepLeavesTheFilesAsTheyWere) {
    ASSERT_EQ(chmod(file_.c_str(), 0444), 0);
    const std::string new_log = dir_.file("other.log"), new_mirror = dir_.file("other.mlg");
    struct Step {
        const char* name;
        PosixIOCalls calls;
        int fail_at;
    } steps[] = {
        {"opening for writing",
         {failing_open, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
         1},
        {"writing the names",
         {nullptr, nullptr, nullptr, nullptr, failing_pwrite, nullptr, nullptr, nullptr, nullptr},
         1},
        {"writing the header's side copy",
         {nullptr, nullptr, nullptr, nullptr, failing_pwrite, nullptr, nullptr, nullptr, nullptr},
         2},
        {"writing the header in place",
         {nullptr, nullptr, nullptr, nullptr, failing_pwrite, nullptr, nullptr, nullptr, nullptr},
         3},
    };
    for (const Step& s : steps) {
        const std::vector<uint8_t> before = testkit::read_file(file_);
        a_change_log_parms p =
            change(CHANGE_LOG_LOG | CHANGE_LOG_MIRROR | CHANGE_LOG_GENERATION | CHANGE_LOG_QUIET);
        p.logname = new_log.c_str();
        p.mirrorname = new_mirror.c_str();
        p.generation = 7;
        g_calls = 0;
        g_fail_at = s.fail_at;
        posix_io_set_calls(&s.calls);
        const int rc = ChangeLogName(&p);
        posix_io_set_calls(nullptr);
        EXPECT_EQ(rc, 3) << s.name;
        EXPECT_EQ(testkit::read_file(file_), before) << s.name;
        // Nor does the server read another header (it takes a newer one from the side copy).
        std::vector<uint8_t> page;
        const int fd = open(file_.c_str(), O_RDONLY);
        ASSERT_TRUE(dbpage::read_header(
            file_, 4096, [fd](uint8_t* b, size_t n) { return pread(fd, b, n, 0) == ssize_t(n); }, &page));
        close(fd);
        EXPECT_TRUE(std::equal(page.begin(), page.end(), before.begin())) << s.name;
        struct stat st;
        ASSERT_EQ(stat(file_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0444u) << s.name;
    }
    // And without a failure the change is made, the permissions kept.
    a_change_log_parms p =
        change(CHANGE_LOG_LOG | CHANGE_LOG_MIRROR | CHANGE_LOG_GENERATION | CHANGE_LOG_QUIET);
    p.logname = new_log.c_str();
    p.mirrorname = new_mirror.c_str();
    p.generation = 7;
    ASSERT_EQ(ChangeLogName(&p), 0) << (g_errors.empty() ? "" : g_errors.back());
    std::string log, mirror;
    ASSERT_EQ(info(file_, &log, &mirror), 0);
    EXPECT_EQ(log, new_log);
    EXPECT_EQ(mirror, new_mirror);
    EXPECT_EQ(dbpage::get16(testkit::read_file(file_).data(), dbpage::WORD_B), 7);
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// A power cut at any byte of any write of an offline change of the header: the disk keeps what was
// flushed and, of the write it cut, its first bytes. The header the server reads then is the one
// before the change or the one after it, never another (a side copy the server wrote earlier), and
// never none. The disk is seen through the file layer's seam.
struct PowerCut {
    std::set<std::string> paths;                          // the files watched
    std::map<std::string, std::vector<uint8_t>> flushed;  // what the disk holds of each
    int writes = 0, cut_at = 0;
    size_t keep = 0;
    bool cut = false;
    std::map<std::string, std::vector<uint8_t>> after;  // the disk once the power is back
} g_power;

std::string path_of(int fd) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

ssize_t cut_pwrite(int fd, const void* b, size_t n, off_t at) {
    const std::string path = path_of(fd);
    if (!g_power.paths.count(path) || g_power.cut || ++g_power.writes != g_power.cut_at)
        return ::pwrite(fd, b, n, at);
    g_power.cut = true;
    g_power.after = g_power.flushed;
    std::vector<uint8_t>& file = g_power.after[path];
    const size_t keep = std::min(g_power.keep, n);
    if (file.size() < size_t(at) + keep) file.resize(size_t(at) + keep);
    std::memcpy(file.data() + at, b, keep);
    errno = EIO;
    return -1;
}

int flush(int fd) {
    const std::string path = path_of(fd);
    const int rc = ::fsync(fd);
    if (rc == 0 && g_power.paths.count(path)) g_power.flushed[path] = testkit::read_file(path);
    return rc;
}

TEST_P(LogNames, APowerCutInAnyWriteOfTheHeaderLeavesOneTheServerReads) {
    const std::string def = dbpage::header_copy_path(file_);
    // The server has written the header (its side copy beside it); an offline change follows.
    {
        testkit::EsqlConnection s;
        ASSERT_EQ(s.connect("UID=DBA;PWD=pw;DBF=" + file_ + (key() ? std::string(";DBKEY=") + key() : "")), 0)
            << esql_message(&s.ca);
        esql_exec(&s.ca, "CREATE TABLE t (id INT PRIMARY KEY)");
    }
    a_change_log_parms first = change(CHANGE_LOG_GENERATION | CHANGE_LOG_QUIET);
    first.generation = 5;
    ASSERT_EQ(ChangeLogName(&first), 0) << (g_errors.empty() ? "" : g_errors.back());
    const std::vector<uint8_t> db = testkit::read_file(file_);
    const bool had_copy = access(def.c_str(), F_OK) == 0;
    const std::vector<uint8_t> copy = had_copy ? testkit::read_file(def) : std::vector<uint8_t>();
    const std::vector<uint8_t> old_page(db.begin(), db.begin() + 4096);
    auto server_reads = [&](std::vector<uint8_t>* page) {
        const int fd = open(file_.c_str(), O_RDONLY);
        const bool ok = dbpage::read_header(
            file_, 4096, [fd](uint8_t* b, size_t n) { return pread(fd, b, n, 0) == ssize_t(n); }, page);
        close(fd);
        return ok;
    };
    auto put_back = [&](const std::map<std::string, std::vector<uint8_t>>& files) {
        unlink(def.c_str());
        for (const auto& f : files)
            if (!f.second.empty() || f.first == file_) testkit::write_file(f.first, f.second);
    };
    auto change_generation = [&] {
        a_change_log_parms p = change(CHANGE_LOG_GENERATION | CHANGE_LOG_QUIET);
        p.generation = 9;
        return ChangeLogName(&p);
    };
    // The change made whole, for the header it writes and the writes it makes.
    PosixIOCalls calls{};
    calls.pwrite_fn = cut_pwrite;
    calls.fsync_fn = flush;
    g_power = PowerCut();
    g_power.paths = {file_, def};
    posix_io_set_calls(&calls);
    ASSERT_EQ(change_generation(), 0);
    posix_io_set_calls(nullptr);
    const int writes = g_power.writes;
    std::vector<uint8_t> new_page;
    ASSERT_TRUE(server_reads(&new_page));
    ASSERT_EQ(dbpage::get16(new_page.data(), dbpage::WORD_B), 9);
    ASSERT_GE(writes, 1);
    for (int cut_at = 1; cut_at <= writes; ++cut_at) {
        for (const size_t keep : {size_t{0}, size_t{37}, size_t{2048}, size_t{4092}}) {
            SCOPED_TRACE("write " + std::to_string(cut_at) + " of " + std::to_string(writes) + ", " +
                         std::to_string(keep) + " bytes");
            std::map<std::string, std::vector<uint8_t>> start = {{file_, db}};
            if (had_copy) start[def] = copy;
            put_back(start);
            g_power = PowerCut();
            g_power.paths = {file_, def};
            g_power.flushed = start;
            g_power.cut_at = cut_at;
            g_power.keep = keep;
            posix_io_set_calls(&calls);
            change_generation();
            posix_io_set_calls(nullptr);
            ASSERT_TRUE(g_power.cut);
            put_back(g_power.after);
            std::vector<uint8_t> page;
            ASSERT_TRUE(server_reads(&page)) << "no whole header";
            EXPECT_TRUE(page == old_page || page == new_page)
                << "generation " << dbpage::get16(page.data(), dbpage::WORD_B);
        }
    }
}

// The timeline the database began with, on the database and on its log as the server writes them:
// the log's id in both, and after the server renames the log, the next log's id with the
// previous one's beside it.
TEST_P(LogNames, TheTimelineOfTheDatabaseAndOfItsLog) {
    // The timeline messages shown for a file, by number.
    auto timeline = [&](const std::string& file) {
        a_change_log_parms p = change(CHANGE_LOG_SHOW_ONLY);
        p.dbname = file.c_str();
        g_messages.clear();
        EXPECT_EQ(ChangeLogName(&p), 0) << (g_errors.empty() ? "" : g_errors[0]);
        std::map<std::string, std::string> shown;
        for (const std::string& m : g_messages)
            if (m.compare(0, 4, "#292") == 0) shown[m.substr(1, 5)] = m.substr(7);
        return shown;
    };
    const auto db = timeline(file_);
    ASSERT_EQ(db.count("29273"), 1u);
    ASSERT_EQ(db.count("29281"), 1u);
    EXPECT_EQ(db.at("29273").size(), 36u);
    EXPECT_EQ(db.count("29274"), 1u);
    EXPECT_EQ(db.count("29275"), 0u);  // no parent: the first timeline
    EXPECT_EQ(db.count("29282"), 0u);  // no log before it
    EXPECT_EQ(timeline(log_), db);

    {
        testkit::EsqlConnection s;
        ASSERT_EQ(s.connect("UID=DBA;PWD=pw;DBF=" + file_ + (key() ? std::string(";DBKEY=") + key() : "")), 0)
            << esql_message(&s.ca);
        esql_exec(&s.ca, "CREATE TABLE t (id INT PRIMARY KEY)");
        esql_exec(&s.ca, "BACKUP DATABASE DIRECTORY '" + dir_.file("backups") +
                             "' TRANSACTION LOG ONLY TRANSACTION LOG RENAME");
        ASSERT_EQ(s.ca.sqlcode, 0) << esql_message(&s.ca);
    }
    const auto renamed = timeline(file_);
    EXPECT_EQ(renamed.at("29273"), db.at("29273"));
    EXPECT_EQ(renamed.at("29274"), db.at("29274"));
    EXPECT_NE(renamed.at("29281"), db.at("29281"));
    ASSERT_EQ(renamed.count("29282"), 1u);
    EXPECT_EQ(renamed.at("29282"), db.at("29281"));
    EXPECT_EQ(timeline(log_), renamed);
}

// The timeline text of a log, as the in-place rebuild carries it to the new database's log: it reads
// back as the log's timeline, or there is none when the creation time is no date (a zero field),
// rather than a text the renaming refuses after the log was set aside.
TEST(LogTimeline, ATimelineTextReadsBackOrThereIsNone) {
    Texts texts;
    testkit::TempDir dir;
    const std::string path = dir.file("t.log");
    const struct {
        const char* what;
        uint32_t minutes;
        bool shown;
    } cases[] = {{"a creation time", 1065000000u, true}, {"no creation time", 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::DbFileSpec spec;
        spec.file_no = 13;
        spec.page_size = 1024;
        spec.log_start = 1 << 20;
        spec.caps = {1, 16, 40, 64, 98};
        for (uint8_t i = 0; i < 16; ++i) spec.timeline_id[i] = uint8_t(0xA0 + i);
        spec.timeline_created[0] = c.minutes;
        testkit::DbFileWriter w(spec);
        w.add_page(w.empty_page(1, 13, 0));
        testkit::write_file(path, w.file_bytes());
        const std::string text = LogTimelineText(path.c_str(), nullptr);
        uint8_t id[16];
        a_timestamp created;
        EXPECT_EQ(ParseLogTimeline(text.c_str(), id, &created), c.shown) << text;
        if (c.shown) {
            EXPECT_EQ(std::memcmp(id, spec.timeline_id, 16), 0);
        } else {
            EXPECT_EQ(text, "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, LogNames,
                         ::testing::Values(Db{"plain", "", nullptr},
                                           Db{"encrypted", "ENCRYPTED ON KEY 'k3y!'", "k3y!"}),
                         [](const ::testing::TestParamInfo<Db>& i) { return std::string(i.param.name); });

}  // namespace
