/*
 * Checks the page source against log files that testkit writes to temporary directories: which
 * headers are accepted, whether pages match the bytes on disk, and how a directory of old logs is
 * ordered, joined and read. LogWriter builds a log from a DbFileSpec, LogScan opens it as a scan
 * and collects the messages, and read_all gathers the entry values across file switches. Most
 * entries carry a single byte that counts up, so a lost, repeated or misplaced entry shows in the
 * list of values.
 */
#include "dbtools/log/page_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dbfile/dbfile_layout.h"
#include "dbtools/log/log_messages.h"
#include "dbtools/log/offline_log.h"
#include "testkit/files.h"
#include "testkit/log_append.h"
#include "testkit/log_scan.h"
#include "testkit/resfile_writer.h"

namespace {

using testkit::LogScan;
using testkit::LogWriter;

// file_no 13 makes the file a log; HeaderChecks sets it to 0 to get a database file. The default
// start is 1048576, so positions in the files differ from 0, which asks for the first file.
testkit::DbFileSpec log_spec(uint64_t start = 1 << 20) {
    testkit::DbFileSpec s;
    s.file_no = 13;
    s.page_size = 1024;
    s.log_start = start;
    return s;
}

class PageSourceTest : public ::testing::Test {
  protected:
    testkit::LogMessages texts_;
    testkit::TempDir dir_;
};

TEST_F(PageSourceTest, HeaderChecks) {
    struct Case {
        const char* name;
        std::function<void(testkit::DbFileSpec&)> make;
        bool kx_check;
        unsigned message;  // 0: opens
        const char* text;
    } cases[] = {
        {"current format", [](testkit::DbFileSpec&) {}, false, 0, nullptr},
        {"known capabilities 0 and 124", [](testkit::DbFileSpec& s) { s.caps = {0, 1, 16, 64, 98, 124}; },
         false, 0, nullptr},
        {"unknown capability 5",
         [](testkit::DbFileSpec& s) {
             // 5 is the one capability in this list that the tools don't know; the expected
             // message names it after the bar.
             s.caps = {1, 5, 16, 64, 98};
         },
         false, kMsgLogCapability, "#9722|5"},
        {"KX store with the check", [](testkit::DbFileSpec& s) { s.log_flags = 0x100; }, true, kMsgLogKxStore,
         "#5638"},
        {"KX store without the check", [](testkit::DbFileSpec& s) { s.log_flags = 0x100; }, false, 0,
         nullptr},
        {"a database file", [](testkit::DbFileSpec& s) { s.file_no = 0; }, false, kMsgLogNotLog, nullptr},
    };
    for (const Case& c : cases) {
        testkit::DbFileSpec spec = log_spec();
        LogWriter w(spec);
        w.autocommit_ddl(1);
        // Applied to the writer's own copy of the spec, after the entry was added and before the
        // file is written.
        c.make(w.spec);
        std::string path = dir_.file("a.log");
        // File number 0 needs the plain database writer, since this case wants a file that isn't a
        // log.
        if (w.spec.file_no == 0) {
            testkit::DbFileWriter db(w.spec);
            ASSERT_TRUE(db.write(path));
        } else {
            ASSERT_TRUE(w.write(path)) << c.name;
        }
        LogScan scan(path);
        scan.request.kx_store_check = c.kx_check;
        int code = scan.open();
        if (c.message == 0) {
            EXPECT_EQ(0, code) << c.name;
            EXPECT_TRUE(scan.saw(kMsgLogOpened)) << c.name;
        } else {
            // A refusal has to show twice: as a code from open and as the message that gives the
            // reason.
            EXPECT_NE(0, code) << c.name;
            EXPECT_TRUE(scan.saw(c.message)) << c.name;
            if (c.text) {
                EXPECT_EQ(c.text, scan.text(c.message)) << c.name;
            }
        }
    }
}

// A log file's pages come as the file holds them, read ahead in large reads: in order, out of
// order, a page asked for again after it changed on disk, and none past the file's last page.
TEST_F(PageSourceTest, PagesComeAsTheFileHoldsThem) {
    const std::string path = dir_.file("pages.log");
    testkit::DbFileSpec spec = log_spec();
    LogWriter w(spec);
    w.connect(3, "joe", 224472120);
    // This many entries make a file of more than 300 pages, so that reading it takes more than one
    // read-ahead.
    for (int i = 0; i < 15000; ++i) w.text(3, "joe", "select " + std::to_string(i));
    ASSERT_TRUE(w.write(path));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const uint32_t pages = static_cast<uint32_t>(st.st_size / spec.page_size);
    ASSERT_GT(pages, 300u);  // more than one read-ahead
    LogScan scan(path);
    ASSERT_EQ(scan.open(), 0);
    // A second handle on the file, open while the scan reads it; it supplies the expected bytes
    // and later makes the change.
    FILE* f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    auto on_disk = [&](uint32_t page) {
        std::vector<uint8_t> b(spec.page_size);
        EXPECT_EQ(fseek(f, long(page) * spec.page_size, SEEK_SET), 0);
        EXPECT_EQ(fread(b.data(), 1, b.size(), f), b.size());
        return b;
    };
    // An empty vector stands for a page that RP_ReadPage did not give.
    auto read = [&](uint32_t page) {
        std::vector<uint8_t> b(spec.page_size);
        return RP_ReadPage(&scan.info, b.data(), a_page_id{page, dbpage::FILE_LOG}) ? b
                                                                                    : std::vector<uint8_t>{};
    };
    for (uint32_t page = 1; page < pages; ++page) ASSERT_EQ(read(page), on_disk(page)) << page;
    // Jumps backward, to the last page, and far forward, so that pages outside the part read ahead
    // last have to be fetched again.
    for (uint32_t page : {5u, 3u, pages - 1, 1u, 290u, 4u}) ASSERT_EQ(read(page), on_disk(page)) << page;
    // Changed on disk after it was read: asked for again, it is read again.
    ASSERT_EQ(read(7), on_disk(7));
    // One flipped byte is enough to tell the new page from the old. The flush brings it to the
    // file before the scan asks again.
    std::vector<uint8_t> changed = on_disk(7);
    changed[100] ^= 0xFF;
    ASSERT_EQ(fseek(f, 7L * spec.page_size, SEEK_SET), 0);
    ASSERT_EQ(fwrite(changed.data(), 1, changed.size(), f), changed.size());
    ASSERT_EQ(fflush(f), 0);
    EXPECT_EQ(read(7), changed);
    EXPECT_EQ(read(8), on_disk(8));
    // Pages count from 0, so this number is one past the last page.
    EXPECT_TRUE(read(pages).empty());
    fclose(f);
}

// Without capability words the version alone decides. The table takes 10, 41 and 1007 as accepted,
// and their neighbours 9, 42, 1006 and 1008 as refused, so a range that is off by one is noticed.
// The header goes straight to CheckLogHeader, with no file or scan.
TEST_F(PageSourceTest, VersionsWithoutCapabilityWords) {
    struct Case {
        uint16_t version;
        bool accepted;
    } cases[] = {{10, true}, {41, true}, {1007, true}, {9, false}, {42, false}, {1006, false}, {1008, false}};
    for (const Case& c : cases) {
        testkit::DbFileSpec spec = log_spec();
        spec.caps_present = false;
        spec.log_version = c.version;
        testkit::DbFileWriter w(spec);
        std::vector<uint8_t> page = w.header_page();
        a_log_header h;
        ReadLogHeader(page.data(), &h);
        unsigned bit = 0;
        EXPECT_EQ(c.accepted ? 0u : unsigned(kMsgLogVersion), CheckLogHeader(h, false, &bit)) << c.version;
    }
}

// Reads Autocommit_DDL entries (one value byte each) from the start to the end of the log.
struct Entries {
    // The values in the order read, and the code with which the last run ended.
    std::vector<int> values;
    int code = 0;
};
// A run that ends with LOG_EXIT_SWITCHED has moved on to another file, so the scan is run again;
// another code ends the loop. The guard of 100 runs keeps a scan that switches without end from
// hanging the test.
Entries read_all(LogScan& scan) {
    Entries e;
    bool started = false;
    for (int guard = 0; guard < 100; ++guard) {
        e.code = scan.run([&] {
            // The start is set in the first run only; setting it again after a switch would send
            // the scan back to the oldest file.
            if (!started) {
                started = true;
                uint64_t zero = 0;
                scan.info.requested_start = 0;
                if (!RL_SetStartPosition(&scan.info, &zero)) return;
            }
            for (;;) {
                uint32_t op;
                // Each entry has to be begun before its value byte can be read; a false result
                // ends this run.
                if (!RL_ProcessLogEntry(&scan.info, &op)) return;
                e.values.push_back(RL_ReadChar(&scan.info));
            }
        });
        if (e.code != LOG_EXIT_SWITCHED) break;
    }
    return e;
}

// Values are cut to one byte, so a log that starts at 700 begins with 188 (700 - 512). The
// expected lists mask with 0xFF to match.
LogWriter values_log(const testkit::DbFileSpec& spec, int from, int n) {
    LogWriter w(spec);
    for (int i = 0; i < n; ++i) w.autocommit_ddl(static_cast<uint8_t>(from + i));
    return w;
}

// Reads two files of 700 and 50 entries from one directory, placed end to end, with a gap, or
// overlapping.
TEST_F(PageSourceTest, DirectoryOfOldLogs) {
    struct Case {
        const char* name;
        // Negative for an overlap. An entry takes 2 bytes here, so -100 lets the second file begin
        // 50 entries early and 650 are read from the first. -99 begins one byte inside the entry
        // after those 650, which is therefore cut.
        int64_t gap;           // of the second file after the first's end
        size_t first, second;  // entries read from each file
        int code;
        unsigned message;
    } cases[] = {
        {"joined files read as one", 0, 700, 50, LOG_EXIT_NO_MORE, 0},
        // The scan does not end as if the log were whole: the second file holds log it did not read.
        {"a gap between files", 4096, 700, 0, LOG_EXIT_FAILURE, kMsgLogBetween},
        // The first file is read up to where the second starts.
        {"files overlapping by whole entries", -100, 650, 50, LOG_EXIT_NO_MORE, 0},
        {"the second file starts inside an entry, which is cut", -99, 650, 0, LOG_EXIT_CORRUPT, 0},
    };
    for (Case& c : cases) {
        testkit::TempDir dir;
        LogWriter a = values_log(log_spec(), 0, 700);
        LogWriter b = values_log(testkit::next_log_spec(a, c.gap), 700, 50);
        ASSERT_TRUE(a.write(dir.file("0001.log")));
        ASSERT_TRUE(b.write(dir.file("0002.log")));
        ASSERT_EQ(0, ::mkfifo(dir.file("pipe").c_str(), 0600));  // must not hang the listing
        LogScan scan("", dir.path(), 0);
        ASSERT_EQ(0, scan.open()) << c.name;
        Entries e = read_all(scan);
        EXPECT_EQ(c.code, e.code) << c.name;
        // Built from the two counts alone, so the values also prove that no entry of an overlap is
        // read twice.
        std::vector<int> want;
        for (size_t i = 0; i < c.first; ++i) want.push_back(int(i & 0xFF));
        for (size_t i = 0; i < c.second; ++i) want.push_back(int((700 + i) & 0xFF));
        EXPECT_EQ(want, e.values) << c.name;
        // Only the gap has a message to check; the cut entry is told by its code.
        if (c.message) {
            EXPECT_TRUE(scan.saw(c.message)) << c.name;
        }
    }
}

// The same log under two names gives two files with one start, so the chain has no single order
// and open must fail.
TEST_F(PageSourceTest, DuplicateStartStopsTheListing) {
    LogWriter a = values_log(log_spec(), 0, 3);
    ASSERT_TRUE(a.write(dir_.file("a.log")));
    ASSERT_TRUE(a.write(dir_.file("b.log")));
    LogScan scan("", dir_.path(), 0);
    EXPECT_NE(0, scan.open());
    EXPECT_TRUE(scan.saw(kMsgLogDuplicate));
}

// Only the first byte of each id is set, so id 3 appears as 03000000-0000-0000-0000-000000000000.
// Capability 40 goes with the timeline fields. A parent of 0 created at 0 marks a timeline without
// a parent.
void set_timeline(testkit::DbFileSpec& s, uint8_t id, uint32_t minutes, uint8_t parent,
                  uint32_t parent_minutes, uint64_t branch) {
    s.caps = {1, 16, 40, 64, 98};
    std::memset(s.timeline_id, 0, 16);
    s.timeline_id[0] = id;
    s.timeline_created[0] = minutes;
    std::memset(s.parent_id, 0, 16);
    s.parent_id[0] = parent;
    s.parent_created[0] = parent_minutes;
    s.branch_offset = branch;
}

// Five files form three timelines. Each case asks for one of them and checks the chain that
// results, the number of abandoned timelines, and the two reports.
TEST_F(PageSourceTest, TimelinesChainTheWantedHistory) {
    // Timeline 1: files A, B, C. Timeline 2 branches from 1 inside B; timeline 3 branches from 1
    // inside C and is older than 2, so 2 is the newest.
    const uint32_t t1 = 1000000000, t2 = t1 + 20, t3 = t1 + 10;
    testkit::DbFileSpec sa = log_spec();
    set_timeline(sa, 1, t1, 0, 0, 0);
    LogWriter a = values_log(sa, 0, 10);
    testkit::DbFileSpec sb = testkit::next_log_spec(a);
    LogWriter b = values_log(sb, 10, 10);
    LogWriter c = values_log(testkit::next_log_spec(b), 20, 10);
    // The new timeline's file starts exactly where it branches off, inside b.log. Its chain is
    // then a, b, d, and c.log, which begins after the branch, is left out.
    const uint64_t branch2 = b.offset_of(6);
    testkit::DbFileSpec s2 = log_spec(branch2);
    set_timeline(s2, 2, t2, 1, t1, branch2);
    LogWriter d = values_log(s2, 100, 10);
    // This branch lies inside c.log, so timeline 3 needs all three files of timeline 1 before its
    // own.
    const uint64_t branch3 = c.offset_of(4);
    testkit::DbFileSpec s3 = log_spec(branch3);
    set_timeline(s3, 3, t3, 1, t1, branch3);
    LogWriter e = values_log(s3, 200, 10);
    for (auto& [w, name] : std::vector<std::pair<LogWriter*, const char*>>{
             {&a, "a.log"}, {&b, "b.log"}, {&c, "c.log"}, {&d, "d.log"}, {&e, "e.log"}})
        ASSERT_TRUE(w->write(dir_.file(name)));

    struct Case {
        const char* name;
        const char* timeline;  // null: the newest
        std::vector<std::string> chain;
        unsigned abandoned;  // timelines named as abandoned
    } cases[] = {
        {"newest timeline", nullptr, {"a.log", "b.log", "d.log"}, 1},
        {"named timeline", "03000000-0000-0000-0000-000000000000", {"a.log", "b.log", "c.log", "e.log"}, 1},
        {"unknown name follows the newest",
         "09000000-0000-0000-0000-000000000000",
         {"a.log", "b.log", "d.log"},
         1},
    };
    for (const Case& k : cases) {
        LogScan scan("", dir_.path(), 0);
        // The request takes a plain char pointer, hence the cast; null leaves the choice to the
        // scan.
        scan.request.timeline_id_text = const_cast<char*>(k.timeline);
        testkit::TempDir out;
        std::string json = out.file("report.json"), text = out.file("report.txt");
        scan.request.timeline_json_file = &json[0];
        scan.request.timeline_text_file = &text[0];
        ASSERT_EQ(0, scan.open()) << k.name;
        std::vector<std::string> chain;
        // Cuts off the directory and the slash after it, so that bare file names are compared.
        for (logfile_entry* f = scan.info.rp->chain; f; f = f->next)
            chain.push_back(std::string(f->name).substr(dir_.path().size() + 1));
        EXPECT_EQ(k.chain, chain) << k.name;
        unsigned abandoned = 0;
        for (unsigned id : scan.ids()) abandoned += id == kMsgLogAbandoned;
        EXPECT_EQ(k.abandoned, abandoned) << k.name;

        struct stat st;
        ASSERT_EQ(0, ::stat(json.c_str(), &st));
        // Others get no access to the report, and the group may only read it.
        EXPECT_EQ(0640u, st.st_mode & 0777);
        std::string js = testkit::read_text(json), tx = testkit::read_text(text);
        // The root of the tree comes first: timeline 1, which the others branch from.
        EXPECT_EQ(0u, js.find("[\n\t{ \n\t\t\"timeline id\" : \"01000000-0000-0000-0000-000000000000\",\n"))
            << js;
        EXPECT_NE(std::string::npos, js.find("\"children\" : [\n")) << js;
        EXPECT_NE(std::string::npos, js.find("\"filename\" :  \"" + dir_.file("d.log") + "\"")) << js;
        // The report ends with a line break and the closing bracket, with nothing after it.
        EXPECT_EQ('\n', js[js.size() - 2]);
        EXPECT_EQ(']', js.back());
        EXPECT_EQ(
            0u, tx.find("[" + std::to_string(a.spec.log_start) + "] 01000000-0000-0000-0000-000000000000 ("))
            << tx;
        // The tab shows timeline 2 one level below its parent, with its branch position in the
        // brackets.
        EXPECT_NE(std::string::npos, tx.find("\n\t[" + std::to_string(branch2) + "] 02000000")) << tx;
        EXPECT_NE(std::string::npos, tx.find("\\_ [" + std::to_string(branch3) + "] " + dir_.file("e.log")))
            << tx;
    }
}

// The link points to a file that doesn't exist, so writing through it would create that file. The
// scan still opens: a report that can't be written doesn't stop the reading.
TEST_F(PageSourceTest, ReportsAreNotWrittenThroughLinks) {
    LogWriter a = values_log(log_spec(), 0, 3);
    ASSERT_TRUE(a.write(dir_.file("a.log")));
    testkit::TempDir out;
    std::string target = out.file("elsewhere"), link = out.file("report.json");
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    LogScan scan("", dir_.path(), 0);
    scan.request.timeline_json_file = &link[0];
    ASSERT_EQ(0, scan.open());
    EXPECT_NE(0, ::access(target.c_str(), F_OK));
}

// Opening fails because there is no log to read, yet the report must be there by then and hold a
// valid empty array.
TEST_F(PageSourceTest, EmptyListingReportsAnEmptyArray) {
    testkit::TempDir empty, out;
    std::string json = out.file("r.json");
    LogScan scan("", empty.path(), 0);
    scan.request.timeline_json_file = &json[0];
    EXPECT_NE(0, scan.open());  // nothing to read
    EXPECT_EQ("[\n\n]", testkit::read_text(json));
}

TEST_F(PageSourceTest, TheTranslatorListsSeveralDirectories) {
    testkit::TempDir second;
    LogWriter a = values_log(log_spec(), 0, 3);
    LogWriter b = values_log(testkit::next_log_spec(a), 3, 3);
    ASSERT_TRUE(a.write(dir_.file("a.log")));
    ASSERT_TRUE(b.write(second.file("b.log")));
    // Directories are separated by semicolons. The first one doesn't exist, to show that it
    // doesn't keep the other two from being listed.
    std::string dirs = "/nonexistent-log-dir;" + dir_.path() + ";" + second.path();
    LogScan scan("", dirs, LOG_CLIENT_TRANSLATOR);
    ASSERT_EQ(0, scan.open());
    EXPECT_FALSE(scan.saw(kMsgLogDirBad));  // a missing directory is passed over silently
    unsigned listed = 0;
    for (unsigned id : scan.ids()) listed += id == kMsgLogListing;
    // The missing directory is announced as well, which makes three listings for two that hold
    // logs.
    EXPECT_EQ(3u, listed);
    Entries e = read_all(scan);
    // b.log continues a.log from another directory, so the values run on from 2 to 3 only if both
    // directories feed one chain.
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), e.values);
}

}  // namespace
