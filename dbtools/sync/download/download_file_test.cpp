#include "dbtools/sync/download/download_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "dbtools/sync/download/download_test_util.h"
#include "dbtools/sync/download/file_test_util.h"
#include "dbtools/sync/hook_object.h"
#include "dbtools/sync/table_sorter.h"
#include "utils/locale/catalogue/catalogue.h"

namespace {

using namespace dnldfile;
using namespace dlfiletest;

// Temporaries of output files left in a folder.
std::vector<std::string> leftovers(const std::string& folder) {
    std::vector<std::string> out;
    DIR* d = opendir(folder.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
        if (strstr(e->d_name, ".part")) out.push_back(e->d_name);
    if (d) closedir(d);
    return out;
}

// Where the fields of a written header lie (walked from the bytes, as a reader would).
struct Layout {
    size_t flags, charset, precision, tables, extra, end;
    // Per table: the name's offset and the column count's; per column its kind byte's.
    std::vector<size_t> names, column_counts;
    std::vector<std::vector<size_t>> kinds;
};

Layout layout_of(const std::string& b, size_t publications) {
    Layout l{};
    l.flags = 10 + le32(b, 6);
    l.charset = l.flags + 4;
    l.precision = l.charset + 4;
    l.tables = l.precision + 2;
    size_t at = l.tables + 2;
    for (uint16_t t = 0; t < le16(b, l.tables); ++t) {
        l.names.push_back(at);
        at += 2 + le16(b, at);
        l.column_counts.push_back(at);
        const uint16_t columns = le16(b, at);
        at += 2;
        l.kinds.emplace_back();
        for (uint16_t c = 0; c < columns; ++c) {
            l.kinds.back().push_back(at);
            const uint8_t d = uint8_t(b[at]) & 0x3F;
            at += 1 + (d == 3 || d == 27 ? 2
                       : (d == 7 || d == 8 || d == 9 || d == 11 || d == 28 || d == 30 || d == 33 || d == 34 ||
                          d == 35)
                           ? 2
                           : 0);
        }
    }
    l.extra = at;
    l.end = at + 2 + le16(b, at) + 4 * publications + 3 * 8;
    return l;
}

class DownloadFileTest : public dltest::DownloadFixture {
  protected:
    void SetUp() override {
        DownloadFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(load(dltest::published(
            {"CREATE TABLE DBA.parent (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(20) NULL, "
             "amount NUMERIC(10,2) NOT NULL)",
             "CREATE TABLE DBA.child (id INTEGER NOT NULL, parent INTEGER NOT NULL REFERENCES "
             "DBA.parent(id), "
             "code CHAR(4) NOT NULL, picture LONG BINARY NULL, PRIMARY KEY (id, parent))"},
            "TABLE DBA.parent, TABLE DBA.child")));
        FillRunView(info_.get(), &run_);
        run_.remote_user = "rem1";
        run_.verbosity = 0xFFFF;
        for (size_t i = 0; i < info_->subscription_count(); ++i)
            run_.subscriptions.push_back(info_->subscription_at(i));
        ASSERT_EQ(run_.subscriptions.size(), 1u);
        sub()->last_download_time = "2026-12-16 10:00:00.000000";
        sub()->last_upload_time = "2026-12-16 09:00:00.000000";
        sub()->progress = sub()->effective_log_sent = 1000;
        sub()->generation_number = 7;
        header_.last_download_time = dltest::stamp(2026, 12, 16, 9, 30, 0, 0);
        header_.next_last_download_time = dltest::stamp(2026, 12, 16, 11, 0, 0, 0);
        header_.creation_time = dltest::stamp(2026, 12, 16, 11, 0, 5, 250000);
        header_.generation_numbers = {7};
        path_ = dir_.file("offline.dat");
    }
    SyssyncRow* sub() { return run_.subscriptions[0]; }
    // The run's table order, as the metadata fills an orderer.
    template <class Sorter>
    std::unique_ptr<Sorter> order() {
        auto s = std::make_unique<Sorter>(1, 16);
        EXPECT_EQ(info_->FillTableSorter(s.get(), sub(), 0), 1);
        return s;
    }
    // A download file of the database, the stream's bytes behind its header.
    std::string write_file(const char* user_data = "batch 7", const std::string& stream = "\x01\x02stream") {
        DownloadFile f;
        const int fd = f.Create(path_);
        EXPECT_GE(fd, 0);
        auto tables = order<TableSorter>();
        EXPECT_EQ(tables->Sort(info_.get()), 0u);
        EXPECT_EQ(f.WriteHeader(fd, run_, tables.get(), user_data, header_), 0);
        EXPECT_EQ(write(fd, stream.data(), stream.size()), ssize_t(stream.size()));
        EXPECT_EQ(f.Commit(), 0);
        return slurp(path_);
    }
    // Reads and checks the file: the result of the first step that refused it, else 0.
    int read_file(DownloadFile* f, TableSortDummy* tables) {
        if (f->ReadPubs(path_.c_str(), run_.verbosity)) return 1;
        return f->VerifyHeader(run_, tables);
    }
    std::string first_error() {
        const auto e = errors();
        return e.empty() ? "" : e.front().substr(0, e.front().find('|'));
    }

    RunView run_;
    DnldFileInfo header_;
    std::string path_;
};

// A download file is created 0600 under a temporary name that is gone once it is in place; read
// back, its header gives the times, user data and generation numbers written, puts the tables in
// the file's order, and leaves the file at the first byte of the stream.
TEST_F(DownloadFileTest, AWrittenHeaderReadsBackAndLeavesTheFileAtTheStream) {
    const std::string bytes = write_file();
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(leftovers(dir_.path()).empty()) << testing::PrintToString(leftovers(dir_.path()));
    EXPECT_EQ(le32(bytes, 0), kMagic);
    EXPECT_EQ(le16(bytes, 4), 1);
    EXPECT_EQ(bytes.substr(10, le32(bytes, 6)), "p");

    DownloadFile f;
    auto tables = order<TableSortDummy>();
    ASSERT_EQ(read_file(&f, tables.get()), 0) << testing::PrintToString(errors());
    EXPECT_EQ(f.info().publications, "p");
    EXPECT_EQ(f.info().user_data, "batch 7");
    EXPECT_EQ(f.info().generation_numbers, std::vector<int32_t>{7});
    EXPECT_EQ(f.info().sets_generation_numbers, 0u);
    EXPECT_EQ(TimeText(f.info().creation_time), "2026-12-16 11:00:05.25");
    EXPECT_EQ(TimeText(f.info().last_download_time), "2026-12-16 09:30:00.0");
    EXPECT_EQ(TimeText(f.info().next_last_download_time), "2026-12-16 11:00:00.0");
    std::vector<std::string> names;
    for (TableSort_Table* t = tables->GetFirstTable(); t; t = tables->GetNextTable())
        names.push_back(t->name());
    EXPECT_EQ(names, (std::vector<std::string>{"parent", "child"}));
    char rest[32] = {};
    EXPECT_EQ(read(f.fd(), rest, sizeof rest), 8);
    EXPECT_EQ(std::string(rest, 8), "\x01\x02stream");
    EXPECT_TRUE(errors().empty()) << testing::PrintToString(errors());
    EXPECT_EQ(count(messages(), 11312), 1u);
    EXPECT_EQ(count(messages(), 11314), 2u);

    // Without publications or user data the lists are empty and still read back.
    run_.subscriptions.clear();
    header_.generation_numbers.clear();
    const std::string empty = write_file(nullptr);
    EXPECT_EQ(le32(empty, 6), 0u);
    DownloadFile g;
    ASSERT_EQ(g.ReadPubs(path_.c_str()), 0);
    EXPECT_EQ(g.info().publications, "");
}

// The name is an output like any other: a link leads to the file it names, which the finished file
// replaces while the link stays; a dangling link or a folder is refused with the reason. A file that is
// abandoned (its synchronization failed), finished or not, leaves the earlier file as it was.
TEST_F(DownloadFileTest, TheNameIsAnOutputAndAnAbandonedFileLeavesTheEarlierOne) {
    const std::string target = dir_.file("elsewhere");
    spill(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    DownloadFile f;
    int fd = f.Create(path_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "new", 3), 3);
    ASSERT_EQ(f.Commit(), 0) << testing::PrintToString(errors());
    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(slurp(target), "new");
    ASSERT_EQ(unlink(path_.c_str()), 0);

    ASSERT_EQ(symlink(dir_.file("nowhere/x").c_str(), path_.c_str()), 0);
    for (const std::string& refused : {path_, dir_.path()}) EXPECT_EQ(f.Create(refused), -1) << refused;
    EXPECT_EQ(count(errors(), 29926), 2u) << testing::PrintToString(errors());
    ASSERT_EQ(unlink(path_.c_str()), 0);

    for (const bool finished : {false, true}) {
        spill(path_, "old file");
        fd = f.Create(path_);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "partial", 7), 7);
        if (finished) {
            EXPECT_EQ(f.Finish(), 0);
        }
        f.Abandon();
        EXPECT_EQ(slurp(path_), "old file") << finished;
        EXPECT_TRUE(leftovers(dir_.path()).empty()) << testing::PrintToString(leftovers(dir_.path()));
    }
}

// Every way a header can disagree with the database, each refused with its message before the
// download is read; and a header cut at any byte is a failed read, never a shorter header.
TEST_F(DownloadFileTest, AHeaderThatDisagreesWithTheDatabaseIsRefused) {
    const std::string good = write_file();
    const Layout l = layout_of(good, 1);
    const auto kind = [&](size_t table, size_t column) { return l.kinds[table][column]; };
    // parent: id (key), name (nullable varchar 20), amount numeric(10,2); child: id, parent (key),
    // code char(4), picture.
    struct Case {
        const char* what;
        std::function<void(std::string*)> change;
        const char* error;
    } cases[] = {
        {"magic", [](std::string* b) { put32(b, 0, 0xBA0ADCA6); }, "#11292"},
        {"newer version", [](std::string* b) { put16(b, 4, 2); }, "#11326"},
        {"publication list length", [](std::string* b) { put32(b, 6, 0xFFFFFFFF); }, "#11292"},
        {"flag bit 0", [&](std::string* b) { put32(b, l.flags, 3); }, "#11328"},
        {"character set", [&](std::string* b) { put32(b, l.charset, le32(good, l.charset) + 1); }, "#11329"},
        {"timestamp precision", [&](std::string* b) { put16(b, l.precision, 3); }, "#11330"},
        {"table count", [&](std::string* b) { put16(b, l.tables, 3); }, "#11331"},
        {"unknown table", [&](std::string* b) { (*b)[l.names[0] + 2] = 'q'; }, "#11283"},
        {"table twice", [&](std::string* b) { b->replace(l.names[1] + 2, 5, "paren"); }, "#11283"},
        {"column count", [&](std::string* b) { put16(b, l.column_counts[0], 4); }, "#11334"},
        {"nullable in the database only", [&](std::string* b) { (*b)[kind(0, 1)] &= 0x7F; }, "#11301"},
        {"nullable in the file only", [&](std::string* b) { (*b)[kind(0, 2)] |= 0x80; }, "#11333"},
        {"key in the database only", [&](std::string* b) { (*b)[kind(1, 1)] &= ~0x40; }, "#11303"},
        {"key in the file only", [&](std::string* b) { (*b)[kind(0, 2)] |= 0x40; }, "#11302"},
        {"domain", [&](std::string* b) { (*b)[kind(1, 3)] = char((uint8_t((*b)[kind(1, 3)]) & 0xC0) | 10); },
         "#11304"},
        {"precision", [&](std::string* b) { (*b)[kind(0, 2) + 1] = 11; }, "#11306"},
        {"scale", [&](std::string* b) { (*b)[kind(0, 2) + 2] = 3; }, "#11306"},
        {"width", [&](std::string* b) { put16(b, kind(0, 1) + 1, 21); }, "#11316"},
        {"cut in the user data", [&](std::string* b) { b->resize(l.extra + 4); }, "#11291"},
    };
    for (const Case& c : cases) {
        std::string bytes = good;
        c.change(&bytes);
        spill(path_, bytes);
        synctest::g_texts.clear();
        DownloadFile f;
        auto tables = order<TableSortDummy>();
        EXPECT_EQ(read_file(&f, tables.get()), 1) << c.what;
        EXPECT_EQ(first_error(), c.error) << c.what << ": " << testing::PrintToString(errors());
    }
    for (size_t cut = 0; cut < l.end; ++cut) {
        spill(path_, good.substr(0, cut));
        synctest::g_texts.clear();
        DownloadFile f;
        auto tables = order<TableSortDummy>();
        EXPECT_EQ(read_file(&f, tables.get()), 1) << cut;
        EXPECT_EQ(errors(), std::vector<std::string>{"#11291"}) << cut;
    }
}

// Whether the subscription may take the file: its last download time between the file's two
// times (both included), its upload confirmed and older than the file, the generation numbers
// alike unless the file sets them or the hook says not to check, and the hook's consent.
TEST_F(DownloadFileTest, ASubscriptionTakesOnlyAFileThatContinuesItsData) {
    write_file();
    struct Case {
        const char* what;
        const char* last_download;
        const char* last_upload;
        uint64_t log_sent;
        int32_t generation;
        bool file_sets_generations;
        const char* hook;   // body of the validate hook; null: none
        const char* error;  // the first error; null: taken
    } cases[] = {
        {"inside", "2026-12-16 10:00:00.000000", "2026-12-16 09:00:00", 1000, 7, false, nullptr, nullptr},
        {"at the file's last download", "2026-12-16 09:30:00.000000", "2026-12-16 09:00:00", 1000, 7, false,
         nullptr, nullptr},
        {"at the file's next last download", "2026-12-16 11:00:00.000000", "2026-12-16 09:00:00", 1000, 7,
         false, nullptr, nullptr},
        {"a second after the file", "2026-12-16 11:00:01.000000", "2026-12-16 09:00:00", 1000, 7, false,
         nullptr, "#19894"},
        {"before the file", "2026-12-16 09:29:59.000000", "2026-12-16 09:00:00", 1000, 7, false, nullptr,
         "#11317"},
        {"upload unconfirmed", "2026-12-16 10:00:00.000000", "2026-12-16 09:00:00", 900, 7, false, nullptr,
         "#19900"},
        {"uploaded after the file was made", "2026-12-16 10:00:00.000000", "2026-12-16 11:00:06", 1000, 7,
         false, nullptr, "#19896"},
        {"other generation", "2026-12-16 10:00:00.000000", "2026-12-16 09:00:00", 1000, 8, false, nullptr,
         "#11322"},
        {"other generation, the file sets them", "2026-12-16 10:00:00.000000", "2026-12-16 09:00:00", 1000, 8,
         true, nullptr, nullptr},
        {"other generation, the hook does not check", "2026-12-16 10:00:00.000000", "2026-12-16 09:00:00",
         1000, 8, false, "UPDATE #hook_dict SET value = 'FALSE' WHERE name = 'check generation number';",
         nullptr},
        {"the hook declines", "2026-12-16 10:00:00.000000", "2026-12-16 09:00:00", 1000, 7, false,
         "UPDATE #hook_dict SET value = 'FALSE' WHERE name = 'apply file';", "#11282"},
    };
    for (const Case& c : cases) {
        admin_.run("DROP PROCEDURE DBA.sp_hook_dbvzsync_validate_download_file");
        if (c.hook) {
            ASSERT_EQ(
                admin_.run(
                    std::string("CREATE PROCEDURE DBA.sp_hook_dbvzsync_validate_download_file() BEGIN ") +
                    c.hook + " END"),
                0)
                << testkit::esql_message(&admin_.ca);
        }
        admin_.run("COMMIT");
        HookObject hooks(info_.get(), &verbosity_);
        ASSERT_EQ(hooks.InitHooks(), 1);
        run_.hooks = &hooks;
        sub()->last_download_time = c.last_download;
        sub()->last_upload_time = c.last_upload;
        sub()->effective_log_sent = c.log_sent;
        sub()->generation_number = c.generation;
        synctest::g_texts.clear();
        DownloadFile f;
        auto tables = order<TableSortDummy>();
        ASSERT_EQ(read_file(&f, tables.get()), 0) << c.what << testing::PrintToString(errors());
        f.info().sets_generation_numbers = c.file_sets_generations;
        EXPECT_EQ(f.IsOkToApply(run_), c.error ? 1 : 0) << c.what;
        EXPECT_EQ(first_error(), c.error ? c.error : "")
            << c.what << ": " << testing::PrintToString(errors());
        run_.hooks = nullptr;
    }
}

// The log scan confirms its progress with the server first only when a subscription of the user
// has a progress below what was confirmed sent, and never while applying a file or rescanning.
TEST_F(DownloadFileTest, TheLastStatusIsCheckedOnlyForAProgressBehindTheLogSent) {
    sub()->progress = 900;
    sub()->effective_log_sent = 1000;
    EXPECT_EQ(NeedCheckLastStatus(info_.get(), "REM1", false, false, false), 1);
    EXPECT_EQ(NeedCheckLastStatus(info_.get(), "rem1", true, false, false), 0);
    EXPECT_EQ(NeedCheckLastStatus(info_.get(), "rem1", false, true, false), 0);
    EXPECT_EQ(NeedCheckLastStatus(info_.get(), "rem1", false, false, true), 0);
    EXPECT_EQ(NeedCheckLastStatus(info_.get(), "other", false, false, false), 0);
    sub()->progress = 1000;
    EXPECT_EQ(NeedCheckLastStatus(info_.get(), "rem1", false, false, false), 0);
}

}  // namespace
