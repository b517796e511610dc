/*
 * Runs the option parsers over tables of command lines and profile texts and compares the return
 * code, the reported offender and the filled record. Each case gets a fresh Record, which frees
 * its memory on scope exit even when an assertion stops the test early. Further tests cover
 * default values, subscriptions, failing allocation, message names and lookups. The inputs are
 * also compared afterwards, because the parsers must leave the caller's strings unchanged.
 */
#include "dbtools/sync/sync_cmdline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kxtool.h"
#include "testkit/heap_fault.h"
#include "utils/config/option_list.h"

namespace {

// An argv built from literals in writable storage; the test checks it is never changed.
struct Args {
    // The expected texts, which unchanged() compares with the writable copies in store.
    std::vector<std::string> texts;
    std::vector<std::vector<char>> store;
    // Points into store and ends with a null, as the parser expects. It is filled only after store
    // is complete.
    std::vector<char*> argv;
    explicit Args(std::vector<std::string> a) : texts(std::move(a)) {
        // The program name takes index 0, so the first argument of a case has index 1 in the
        // expected positions.
        texts.insert(texts.begin(), "dbsync");
        for (const std::string& t : texts) store.emplace_back(t.c_str(), t.c_str() + t.size() + 1);
        for (auto& s : store) argv.push_back(s.data());
        argv.push_back(nullptr);
    }
    bool unchanged() const {
        for (size_t i = 0; i < texts.size(); ++i)
            if (texts[i] != store[i].data()) return false;
        return true;
    }
};

// Ties a record to its initialization and release, so a test cannot forget either.
struct Record {
    a_sync_db r;
    Record() { DbvzsyncInitCmdObjImpl(&r); }
    ~Record() { DbvzsyncFreeCmdMemImpl(&r); }
};

std::string str(const char* s) {
    return s ? s : "(null)";
}

// One command line with its expected result. bad is compared only when code is not 1, so the 0 in
// accepted cases is just a filler. check may be empty, and it also runs for rejected lines, as
// with "12abc", which leaves 12 behind.
struct CmdCase {
    std::vector<std::string> args;
    int code;
    unsigned bad;
    std::function<void(const a_sync_db&)> check;
};

TEST(SyncCmdline, CommandLinesFillTheRecordOrNameTheOffendingArgument) {
    const std::vector<CmdCase> cases = {
        {{"-c", "(uid=dba;pwd=sql)", "-n", "pub1", "-eu", "extra", "logs"},
         1,
         0,
         [](const a_sync_db& r) {
             EXPECT_EQ(str(r.connect_string), "uid=dba;pwd=sql");
             ASSERT_NE(r.upload_defs, nullptr);
             EXPECT_EQ(str(r.upload_defs->publication), "pub1");
             EXPECT_EQ(str(r.upload_defs->extra), "extra");
             EXPECT_EQ(str(r.log_directory), "logs");
             // -c comes first but is a start-up option, so -n is the first sync option.
             EXPECT_EQ(str(r.first_sync_option), "-n");
         }},
        {{"-e", "{sv=x;http_password=p}"},
         1,
         0,
         [](const a_sync_db& r) { EXPECT_EQ(str(r.extended_options), "sv=x;http_password=p"); }},
        {{"-v+"},
         1,
         0,
         [](const a_sync_db& r) {
             EXPECT_TRUE(r.verbose && r.verbose_row_cnt && r.verbose_options && r.verbose_row_data &&
                         r.verbose_hooks && r.verbose_upload && r.verbose_download);
             // HIGH does not include the protocol flag.
             EXPECT_FALSE(r.verbose_protocol);
         }},
        {{"-vcp"},
         1,
         0,
         [](const a_sync_db& r) {
             EXPECT_FALSE(r.hide_connect_string);
             EXPECT_FALSE(r.hide_passwords);
         }},
        {{"-vq"}, 2, 1, nullptr},
        {{"-x"},
         1,
         0,
         [](const a_sync_db& r) {
             EXPECT_TRUE(r.log_rename);
             // Without a value -x stores "0", which still turns renaming on.
             EXPECT_EQ(r.log_rename_size, 0u);
         }},
        {{"-x", "-n", "p"},
         1,
         0,
         [](const a_sync_db& r) {
             EXPECT_TRUE(r.log_rename);
             ASSERT_NE(r.upload_defs, nullptr);
             // -x must leave -n alone because it starts with a dash; otherwise the publication
             // would be missing.
             EXPECT_EQ(str(r.upload_defs->publication), "p");
         }},
        {{"-x", "2k"}, 1, 0, [](const a_sync_db& r) { EXPECT_EQ(r.log_rename_size, 2048u); }},
        {{"-ci", "10M", "-cl", "50P", "-cm", "4k"},
         1,
         0,
         [](const a_sync_db& r) {
             // 10M is 10 * 1024 * 1024 = 10485760 bytes. The percentage next to it stays 50 with
             // its own unit.
             EXPECT_EQ(r.cache_init, 10485760u);
             EXPECT_EQ(r.cache_init_unit, 'B');
             EXPECT_EQ(r.cache_min, 50u);
             EXPECT_EQ(r.cache_min_unit, 'P');
             EXPECT_EQ(r.cache_max, 4096u);
         }},
        {{"-cm", "5Q"}, 2, 2, nullptr},
        {{"-n", "p", "-c"}, 2, 3, nullptr},
        {{"-urc", "12abc"}, 2, 2, [](const a_sync_db& r) { EXPECT_EQ(r.upload_row_cnt, 12u); }},
        {{"-urc", "0x10", "-drs", "010"},
         1,
         0,
         [](const a_sync_db& r) {
             // The prefix picks the base: 0x10 is 16 and 010 is octal 8.
             EXPECT_EQ(r.upload_row_cnt, 16u);
             EXPECT_EQ(r.download_read_size, 8u);
         }},
        {{"dir1", "dir2"}, 2, 2, nullptr},
        {{"-zz"}, 2, 1, nullptr},
        {{"-n", "p", "-l", "-zz"}, 6, ~0u, nullptr},
        {{"-eu", "x"}, 2, 2, nullptr},
        {{"-s", "sub", "-eu", ""}, 2, 4, nullptr},
        {{"-mn", "", "-mp", "secret"},
         1,
         0,
         [](const a_sync_db& r) {
             EXPECT_EQ(r.new_password, nullptr);
             // Tells an empty new password from one that was never given, since the pointer is
             // null in both cases.
             EXPECT_TRUE(r.new_password_given);
             EXPECT_EQ(str(r.password), "secret");
         }},
        {{"-pp", "0", "-po", "5000", "-sm", "-pc-"},
         1,
         0,
         [](const a_sync_db& r) {
             // A period of 0 is raised to 60.
             EXPECT_EQ(r.polling_period, 60u);
             EXPECT_EQ(r.server_port, 5000u);
             EXPECT_TRUE(r.server_mode);
             EXPECT_FALSE(r.persistent_connection);
             // The four switches here are all start-up options, so no sync option is recorded.
             EXPECT_EQ(r.first_sync_option, nullptr);
         }},
        {{"-pp", "2h"}, 1, 0, [](const a_sync_db& r) { EXPECT_EQ(r.polling_period, 7200u); }},
        {{"-hj", "-hob", "up.dat"},
         1,
         0,
         [](const a_sync_db& r) {
             EXPECT_TRUE(r.scan_debug && r.scan_flag_a && r.scan_flag_x && r.scan_flag_r);
             EXPECT_TRUE(r.upload_output);
             EXPECT_EQ(str(r.upload_output_file), "up.dat");
         }},
        {{"-a"}, 1, 0, [](const a_sync_db& r) { EXPECT_FALSE(r.no_a); }},
    };
    for (const CmdCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Record rec;
        Args a(c.args);
        // No case expects this start value, so a rejected line that left the index unwritten would
        // fail the comparison.
        unsigned bad = 12345;
        DbsyncParseCmdlineInfo info{};
        EXPECT_EQ(DbvzsyncParseCmdlineImpl(&rec.r, a.argv.data(), &bad, &info), c.code);
        if (c.code != 1) {
            EXPECT_EQ(bad, c.bad);
        }
        // Checked for rejected lines too, since a failure must not leave the caller's strings
        // altered.
        EXPECT_TRUE(a.unchanged());
        if (c.check) c.check(rec.r);
    }
}

TEST(SyncCmdline, DefaultsAndSubscriptionsAreFreedWithTheRecord) {
    Record rec;
    EXPECT_TRUE(rec.r.hide_connect_string && rec.r.hide_passwords);
    EXPECT_EQ(rec.r.upload_row_cnt, 10003u);
    EXPECT_EQ(DbvzsyncStoreSubImpl(&rec.r, "s1"), 1);
    EXPECT_EQ(DbvzsyncStoreSubImpl(&rec.r, "s2"), 1);
    ASSERT_NE(rec.r.upload_defs_last, nullptr);
    EXPECT_EQ(str(rec.r.upload_defs_last->subscription), "s2");
    // The destructor of rec frees once more at the end, which relies on this call resetting both
    // list pointers.
    DbvzsyncFreeUploadDefsImpl(&rec.r);
    EXPECT_EQ(rec.r.upload_defs, nullptr);
    EXPECT_EQ(rec.r.upload_defs_last, nullptr);
}

// The copy of the unbracketed "-c" value cannot be made, so parsing stops at that value, index 2,
// before -n is reached.
TEST(SyncCmdline, OutOfMemoryRejectsTheOptionWithoutLeaking) {
    Record rec;
    Args a({"-c", "(uid=dba)", "-n", "pub"});
    unsigned bad = 0;
    DbsyncParseCmdlineInfo info{};
    {
        // The record and the arguments are built before this block, so their own allocations are
        // not disturbed. The block ends before the remaining checks run.
        testkit::FatalCapture quiet;
        testkit::HeapFault fault(0, -1);
        EXPECT_EQ(DbvzsyncParseCmdlineImpl(&rec.r, a.argv.data(), &bad, &info), 2);
    }
    EXPECT_EQ(bad, 2u);
    EXPECT_TRUE(a.unchanged());
}

struct ProfileCase {
    const char* text;
    int code;
    const char* bad;  // "<all>" for the whole text
    std::function<void(const a_sync_db&)> check;
};

TEST(SyncCmdline, ProfileTextsFillTheRecordOrNameTheOffendingEntry) {
    // The rejected entries cover different causes: "sm" matches only a switch without a long name,
    // CacheMin belongs to the start-up options, and an open quote makes the whole text the
    // offender.
    const std::vector<ProfileCase> cases = {
        {"Publications=pub1;FerrantUID=rem;FerrantPwd='se;cret'", 1, nullptr,
         [](const a_sync_db& r) {
             ASSERT_NE(r.upload_defs, nullptr);
             EXPECT_EQ(str(r.upload_defs->publication), "pub1");
             EXPECT_EQ(str(r.user_name), "rem");
             // The quotes keep the semicolon inside the value instead of ending the entry.
             EXPECT_EQ(str(r.password), "se;cret");
             // The name is reported as the profile wrote it, not as the table spells it.
             EXPECT_EQ(str(r.first_sync_option), "Publications");
         }},
        {"Verbosity=high,protocolX;DownloadOnly=yes", 1, nullptr,
         [](const a_sync_db& r) {
             // "protocolX" still counts, because a keyword only has to match the start of a word.
             EXPECT_TRUE(r.verbose && r.verbose_hooks && r.verbose_protocol && r.download_only);
         }},
        {"Verbosity=", 1, nullptr, [](const a_sync_db& r) { EXPECT_FALSE(r.verbose); }},
        {"Verbosity=loud", 2, "Verbosity", nullptr},
        {"sm=1", 2, "sm", nullptr},
        {"CacheMin=10", 2, "CacheMin", nullptr},
        {"NoSuchOption=1", 2, "NoSuchOption", nullptr},
        {"Ping=maybe", 2, "Ping", nullptr},
        {"ExtOpt=(sv=a);Verbosity=MSGID", 1, nullptr,
         [](const a_sync_db& r) {
             EXPECT_EQ(str(r.extended_options), "sv=a");
             EXPECT_TRUE(r.verbose_msgid);
         }},
        {"Ping='open", 2, "<all>", nullptr},
    };
    for (const ProfileCase& c : cases) {
        SCOPED_TRACE(c.text);
        Record rec;
        OptionList* list = CreateOptionList();
        ASSERT_NE(list, nullptr);
        std::string text = c.text;
        char* bad = nullptr;
        DbsyncParseCmdlineInfo info{};
        EXPECT_EQ(ParseSyncProfile(&rec.r, list, text.data(), &bad, &info), c.code);
        // The parser receives writable text, so this shows that it did not split it in place.
        EXPECT_EQ(text, c.text);
        if (c.bad) {
            EXPECT_EQ(str(bad), strcmp(c.bad, "<all>") == 0 ? std::string(c.text) : std::string(c.bad));
        }
        if (c.check) c.check(rec.r);
        // Released while the list still exists, because the record points at values inside it. The
        // destructor's later call finds nothing left to free.
        DbvzsyncFreeCmdMemImpl(&rec.r);
        list->Destroy();
    }
}

TEST(SyncCmdline, OptionNamesForMessagesAndLookups) {
    char buf[64];
    EXPECT_STREQ(FormatOptionForMsg(buf, sizeof buf, 10), "CacheMin/cl");
    EXPECT_STREQ(FormatOptionForMsg(buf, sizeof buf, 8), "-c");
    EXPECT_STREQ(FormatOptionForMsg(buf, sizeof buf, OPTID_VERBOSITY), "Verbosity");
    // An extra spelling that leads to the VZUser row.
    EXPECT_EQ(FindDbsyncOption("ferrantuid", false), 80);
    EXPECT_EQ(FindDbsyncOption("cacheMIN", false), 10);
    EXPECT_EQ(FindDbsyncOption("x", false), 92);  // falls back to the switch
    // Switches are case sensitive: Q and q are separate rows, and "CL" does not find "cl".
    EXPECT_EQ(FindDbsyncOption("Q", true), 67);
    EXPECT_EQ(FindDbsyncOption("q", true), 68);
    EXPECT_EQ(FindDbsyncOption("CL", true), -1);
    unsigned bad = 0;
    EXPECT_EQ(parseBool("yEs", &bad), 1u);
    EXPECT_EQ(parseBool("off", &bad), 0u);
    // Accepted words must leave bad alone, which is why one variable can serve both calls above.
    EXPECT_EQ(bad, 0u);
    // Only the listed words count, so a number other than 0 or 1 is refused.
    parseBool("2", &bad);
    EXPECT_EQ(bad, 1u);
}

}  // namespace
