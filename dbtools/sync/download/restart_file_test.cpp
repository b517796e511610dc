#include "dbtools/sync/download/restart_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "dbtools/sync/download/download_file.h"
#include "dbtools/sync/download/download_stream.h"
#include "dbtools/sync/download/download_test_util.h"
#include "dbtools/sync/download/file_test_util.h"
#include "dbtools/sync/table_sorter.h"

namespace {

using namespace dnldfile;
using namespace dlfiletest;

class RestartFileTest : public dltest::DownloadFixture {
  protected:
    void SetUp() override {
        DownloadFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(load(dltest::published(
            {"CREATE TABLE DBA.t (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(20) NULL)"}, "TABLE DBA.t")));
        temp_ = std::make_unique<testkit::ScopedEnv>("KXTMP17", dir_.path().c_str());
        header_.publications = "p";
        header_.script_version = "v2";
        header_.reconnect_id = "0123456789abcdef";
        header_.next_last_download_time = dltest::stamp(2026, 12, 16, 11, 0, 0, 0);
        header_.entries = {{5, 21, 1, 3, 0, 0}, {6, 24, 0, 8, 0, 0}, {7, 13, 1, 0, 0, 0}};
    }
    std::unique_ptr<TableSortDummy> order() {
        auto s = std::make_unique<TableSortDummy>(1, 16);
        EXPECT_EQ(info_->FillTableSorter(s.get(), info_->subscription_at(0), 0), 1);
        return s;
    }
    // A new file holding saved, its answer resuming at chunk 9, offset 300.
    std::string save(const std::string& saved) {
        RestartFile f;
        std::string path;
        EXPECT_GE(f.Create(&path), 0);
        auto tables = order();
        EXPECT_EQ(f.WriteHeader(header_, tables.get()), 0);
        dltest::DownloadBytes stream(saved);
        EXPECT_EQ(stream.Init(), 0);
        EXPECT_EQ(f.Update(&stream, 9, 300), 1);
        return path;
    }
    // Checks and reads the file's header: the verdict, then whether the rest was read.
    std::pair<int, int> check(RestartFile* f, const std::string& path, RestartHeader* got,
                              uint64_t* length = nullptr) {
        const int verdict = f->Verify(path.c_str(), "rem1", "p", "v2", length);
        if (verdict != RestartFile::kAccepted) return {verdict, 0};
        auto tables = order();
        return {verdict, f->ReadRest(path.c_str(), "rem1", tables.get(), 0, got)};
    }
    std::string first_error() {
        const auto e = errors();
        return e.empty() ? "" : e.front().substr(0, e.front().find('|'));
    }
    std::unique_ptr<testkit::ScopedEnv> temp_;
    RestartHeader header_;
};

// A saved download reads back whole: the header's length is the offset of the first saved byte,
// the queued commands come back with the resume position on the download's entry only, and a
// second interruption appends the new bytes, moves the resume position and clears the flag.
TEST_F(RestartFileTest, ASavedDownloadReadsBackAndGrowsOnASecondInterruption) {
    const std::string path = save("first part|");
    EXPECT_EQ(path.rfind(dir_.path() + "/VZSYR", 0), 0u) << path;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    RestartFile f;
    RestartHeader got;
    uint64_t length = 0;
    ASSERT_EQ(check(&f, path, &got, &length), std::make_pair(0, 1)) << testing::PrintToString(errors());
    EXPECT_EQ(slurp(path).substr(length), "first part|");
    EXPECT_EQ(got.reconnect_id, header_.reconnect_id);
    EXPECT_EQ(timestamp_CMP(&got.next_last_download_time, &header_.next_last_download_time), 0);
    ASSERT_EQ(got.entries.size(), 3u);
    EXPECT_EQ(got.entries[0].command, 21);
    EXPECT_EQ(got.entries[0].sequence, 9u);
    EXPECT_EQ(got.entries[0].offset, 300);
    EXPECT_EQ(got.entries[1].handler, 8);
    EXPECT_EQ(got.entries[2].call_always, 1);
    char first[4] = {};
    ASSERT_EQ(read(f.fd(), first, 4), 4);
    EXPECT_EQ(std::string(first, 4), "firs");

    // The resumed download is cut again: the bytes received since are appended.
    ASSERT_EQ(f.BeginAppend(), 1);
    EXPECT_EQ(slurp(path)[f.flag_position()], 1);
    dltest::DownloadBytes more("second part");
    ASSERT_EQ(more.Init(), 0);
    ASSERT_EQ(f.Update(&more, 12, 40), 1);
    f.Close();
    RestartFile g;
    ASSERT_EQ(check(&g, path, &got, &length), std::make_pair(0, 1)) << testing::PrintToString(errors());
    EXPECT_EQ(slurp(path).substr(length), "first part|second part");
    EXPECT_EQ(got.entries[0].sequence, 12u);
    EXPECT_EQ(got.entries[0].offset, 40);
}

// A download kept in a new file as it arrived is sealed where it lies: read back like one saved
// after the cut, with the saved size the end hook is told. A new file never sealed is removed.
TEST_F(RestartFileTest, ADownloadKeptAsItArrivedIsSealedInPlace) {
    const std::string body(70000, 'k');
    std::string path;
    {
        RestartFile f;
        ASSERT_GE(f.Create(&path), 0);
        auto tables = order();
        ASSERT_EQ(f.WriteHeader(header_, tables.get()), 0);
        dltest::Response r(body, 30000);
        BufferedSyncStream s(&r.reader, nullptr, 32767, 0, nullptr);
        s.KeepInFile(f.fd(), f.header_length(), path);
        ASSERT_EQ(s.Init(), 0);
        ASSERT_TRUE(s.incomplete());
        ASSERT_GT(s.GetStreamLen(), 0u);
        ASSERT_EQ(f.Seal(9, 300), 1);
        f.Close();
    }
    RestartFile g;
    RestartHeader got;
    uint64_t length = 0;
    ASSERT_EQ(check(&g, path, &got, &length), std::make_pair(0, 1)) << testing::PrintToString(errors());
    const std::string saved = slurp(path).substr(length);
    EXPECT_GT(saved.size(), 20000u);
    EXPECT_EQ(saved, body.substr(0, saved.size()));
    EXPECT_EQ(got.entries[0].sequence, 9u);
    EXPECT_EQ(got.entries[0].offset, 300);
    EXPECT_EQ(RestartFile::SavedSize(path.c_str()), saved.size());
    g.Close();

    std::string unsealed;
    {
        RestartFile f;
        ASSERT_GE(f.Create(&unsealed), 0);
        auto tables = order();
        ASSERT_EQ(f.WriteHeader(header_, tables.get()), 0);
    }
    EXPECT_NE(access(unsealed.c_str(), F_OK), 0) << unsealed;
    EXPECT_EQ(RestartFile::SavedSize(unsealed.c_str()), 0u);
}

// Files the client must not take: refused (to be deleted, the state cleared), or, when the header
// cannot be read, a failure that keeps the state. Never accepted in either case.
TEST_F(RestartFileTest, AFileThatIsNotTheOneSavedIsNeverTaken) {
    const std::string path = save("saved");
    const std::string good = slurp(path);
    const size_t list = 15, script = list + 4 + 1, after_script = script + 2 + 2;
    struct Case {
        const char* what;
        std::function<void(std::string*)> change;
        int verdict, rest;
        const char* error;
    } cases[] = {
        {"version 2 is read as 3", [](std::string* b) { put16(b, 4, 2); }, 0, 1, ""},
        {"newer version", [](std::string* b) { put16(b, 4, 4); }, 1, 0, "#13834"},
        {"magic", [](std::string* b) { put32(b, 0, 1); }, 1, 0, "#13833"},
        {"update flag set", [](std::string* b) { (*b)[10] = 1; }, 1, 0, "#15040"},
        {"header never completed", [](std::string* b) { put32(b, 11, 0); }, 1, 0, "#29111"},
        {"publication list length", [&](std::string* b) { put32(b, list, 0xFFFFFFFF); }, 1, 0, "#29111"},
        {"other publication", [&](std::string* b) { (*b)[list + 4] = 'q'; }, 1, 0, "#13837"},
        {"other script version", [&](std::string* b) { (*b)[script + 3] = '3'; }, 1, 0, "#13836"},
        {"header length elsewhere", [](std::string* b) { put32(b, 11, le32(*b, 11) + 1); }, 0, 0, "#29111"},
        {"table count", [&](std::string* b) { put16(b, after_script, 2); }, 0, 0, "#11331"},
        {"reconnect id of 17 bytes", [&](std::string* b) { put16(b, le32(*b, 11) - 51, 17); }, 0, 0,
         "#29111"},
        {"more entries than the queue holds", [&](std::string* b) { (*b)[le32(*b, 11) - 25] = 33; }, 0, 0,
         "#29111"},
        {"unknown handler", [&](std::string* b) { (*b)[le32(*b, 11) - 1] = 9; }, 0, 0, "#29111"},
        {"cut in the header", [&](std::string* b) { b->resize(after_script + 5); }, 0, 0, "#11291"},
        {"cut before the script version", [&](std::string* b) { b->resize(script + 3); }, 2, 0, "#11291"},
    };
    for (const Case& c : cases) {
        std::string bytes = good;
        c.change(&bytes);
        spill(path, bytes);
        synctest::g_texts.clear();
        RestartFile f;
        RestartHeader got;
        EXPECT_EQ(check(&f, path, &got), std::make_pair(c.verdict, c.rest)) << c.what;
        EXPECT_EQ(first_error(), c.error) << c.what << ": " << testing::PrintToString(errors());
        if (!c.rest) {
            EXPECT_EQ(f.fd(), -1) << c.what;
        }
    }
    synctest::g_texts.clear();
    RestartFile f;
    EXPECT_EQ(f.Verify(dir_.file("gone").c_str(), "rem1", "p", "v2", nullptr), RestartFile::kRejected);
    EXPECT_EQ(first_error(), "#13832");

    // However the header is cut, it is never accepted whole.
    const uint64_t length = le32(good, 11);
    for (size_t cut = 0; cut < length; ++cut) {
        spill(path, good.substr(0, cut));
        RestartFile h;
        RestartHeader got;
        const auto r = check(&h, path, &got);
        EXPECT_FALSE(r.first == 0 && r.second == 1) << cut;
    }
}

// The saved state names the file; removing it deletes the file and forgets the name.
TEST_F(RestartFileTest, RemovingTheStateDeletesTheFile) {
    const std::string path = save("saved");
    info_->SetRestartableDnldState("rem1", path.c_str());
    char named[4096];
    ASSERT_EQ(info_->GetRestartableDnldState("rem1", named, sizeof named), 1);
    EXPECT_EQ(std::string(named), path);
    EXPECT_EQ(RemoveRestartState(info_.get(), "rem1", 1), 1);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(info_->GetRestartableDnldState("rem1", named, sizeof named), 0);
    EXPECT_EQ(count(messages(), 13830), 1u);
    EXPECT_EQ(RemoveRestartState(info_.get(), "rem1", 1), 0);
}

}  // namespace
