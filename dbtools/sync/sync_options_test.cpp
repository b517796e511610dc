/*
 * Checks the path from option texts to settings, mostly with tables of cases, and the overlay of
 * one command on another. Merging and verbosity are compared directly, while the larger table runs
 * ParseDbsyncOptions and then SetDbsyncOptions as a synchronization would, looking at return
 * values, settings and reported errors. Reported texts collect in a shared list, which the table
 * clears before each case. Settings must be examined before the parsed options and the command are
 * freed, because the passwords point into them.
 */
#include "dbtools/sync/sync_options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "dbtools/sync/sync_test_util.h"
#include "utils/config/conn_tables.h"
#include "utils/config/connect_string.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

namespace {

using synctest::ClientFixture;

// The second case gives the address level 2 and the type level 1, so ADR precedes the
// publication's text and CTP comes only after the user's, directly before the subscription's. SV
// appears twice in the result: merging keeps duplicates and leaves the choice to the parser.
TEST(SyncOptionsMerge, SourcesInRisingPrecedence) {
    struct Case {
        const char* name;
        // Filled by position in the cases below, so adding or moving a field of
        // DbsyncOptionSources shifts their values.
        DbsyncOptionSources s;
        const char* merged;
    } cases[] = {
        {"nothing", {}, ""},
        {"every source in order",
         {"FT=no",
          "pub",
          "V=yes",
          "usr",
          "SV=s1;",
          "sub",
          {"host:1", 2, "http", 1},
          "LT=ex",
          "INC=1k",
          "SV=s2"},
         "ADR='host:1';FT=no;V=yes;CTP='http';SV=s1;LT=ex;INC=1k;SV=s2"},
        {"one semicolon after a text ending with one",
         {nullptr, nullptr, nullptr, nullptr, "DBG=yes;", nullptr, {}, nullptr, nullptr, nullptr},
         "DBG=yes"},
        {"user-level items",
         {nullptr,
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          {"a'b", 3, nullptr, 0},
          nullptr,
          nullptr,
          nullptr},
         "ADR='a''b'"},
    };
    for (const Case& c : cases) EXPECT_EQ(MergeDbsyncOptionTexts(c.s), c.merged) << c.name;
}

TEST(SyncOptionsVerbosity, FromTheCommand) {
    DbsyncSyncCmd all{};
    all.verbose_all = 1;
    all.verbose_server = 1;
    // 0x7F is bits 0 to 6, which verbose_all stands for; the server bit is there only because it
    // was set separately.
    EXPECT_EQ(ComputeVerbosity(&all), 0x7F | VERB_SERVER);
    DbsyncSyncCmd some{};
    some.verbose_hooks = some.verbose_msgid = 1;
    // No VERB_BASIC is expected, since hooks imply it only later, in SetDbsyncOptions.
    EXPECT_EQ(ComputeVerbosity(&some), VERB_HOOKS | VERB_MSGID);
}

// Used where messages are read back or the string translator is needed; the plain tests above do
// neither.
class SyncOptions : public ClientFixture {};

// Each case merges its sources, parses and applies them over a command.
TEST_F(SyncOptions, SourcesToSettings) {
    struct Case {
        const char* name;
        const char* pub;
        const char* sync_text;
        // May be null, which leaves the command zeroed.
        std::function<void(DbsyncSyncCmd&)> cmd;
        // With 0 here the options are never applied, so the applied and check entries of that case
        // have no effect.
        int parse;    // ParseDbsyncOptions
        int applied;  // SetDbsyncOptions
        // Also runs after a refusal, to show how far the settings got: LT=maybe stops before INC=5
        // is read, while SN=x still lets TOR=t through.
        std::function<void(const DbsyncOptionSettings&)> check;
        // Counts errors only. The note about a cut read size is an ordinary message, so that case
        // expects 0.
        unsigned error;  // the one error reported, or 0
    } cases[] = {
        {"no source: every default", nullptr, nullptr, nullptr, 1, 0,
         [](const DbsyncOptionSettings& s) {
             // Each value equals its member initializer in DbsyncOptionSettings, so a changed
             // default has to be changed there, in SetDbsyncOptions and here.
             EXPECT_EQ(s.fire_triggers, 1u);
             EXPECT_EQ(s.lock_mode, 3);
             EXPECT_EQ(s.conflict_retries, -1);
             EXPECT_EQ(s.error_log_send_limit, 32768u);
             EXPECT_EQ(s.hover_rescan_threshold, 1048576u);
             EXPECT_EQ(s.download_read_size, 32767u);
             EXPECT_EQ(s.buffer_download, 1u);
             EXPECT_EQ(s.table_order_checking, 1u);
             EXPECT_FALSE(s.script_version_given);
             EXPECT_EQ(s.password, nullptr);
         },
         0},
        {"the command line's value wins over the publication's", "SV=pub;LT=no", "SV=cmd", nullptr, 1, 0,
         [](const DbsyncOptionSettings& s) {
             // The merged text is SV=pub;LT=no;SV=cmd: the later SV wins, and LT, given once,
             // keeps the publication's value.
             EXPECT_EQ(s.script_version, "cmd");
             EXPECT_EQ(s.lock_mode, 0);
         },
         0},
        {"sizes, words and texts", nullptr,
         "INC=2k;EL=1m;HRT=10;FT=no;ST=yes;DBG=yes;TOR=a,b;TOC=no;BD=no;CTP=tcpip;ADR=host=h;LT=EX;CR=3",
         nullptr, 1, 0,
         [](const DbsyncOptionSettings& s) {
             // The suffix k multiplies by 1024 and m by 1048576, so 2k is 2048; HRT=10 has no
             // suffix and stays 10.
             EXPECT_EQ(s.increment, 2048u);
             EXPECT_EQ(s.error_log_send_limit, 1048576u);
             EXPECT_EQ(s.hover_rescan_threshold, 10u);
             EXPECT_EQ(s.fire_triggers, 0u);
             EXPECT_EQ(s.send_triggers, 1u);
             EXPECT_EQ(s.scan_debug, 1u);
             // The comma is part of the value; the semicolon is what ends an item.
             EXPECT_EQ(s.table_order, "a,b");
             EXPECT_EQ(s.table_order_checking, 0u);
             EXPECT_EQ(s.buffer_download, 0u);
             EXPECT_EQ(s.communication_type, "tcpip");
             EXPECT_EQ(s.lock_mode, 2);
             EXPECT_EQ(s.conflict_retries, 3);
         },
         0},
        {"download read size of 64k is cut", nullptr, "DRS=64k", nullptr, 1, 0,
         [](const DbsyncOptionSettings& s) { EXPECT_EQ(s.download_read_size, 32767u); }, 0},
        {"the switch's read size wins", nullptr, "DRS=100",
         [](DbsyncSyncCmd& c) { c.download_read_size = 200; }, 1, 0,
         [](const DbsyncOptionSettings& s) { EXPECT_EQ(s.download_read_size, 200u); }, 0},
        {"a word that is no lock mode stops the rows after it", nullptr, "LT=maybe;INC=5", nullptr, 1, 1,
         [](const DbsyncOptionSettings& s) { EXPECT_EQ(s.increment, 0u); }, 13742},
        {"Memory is refused", nullptr, "MEM=1m", nullptr, 1, 1, nullptr, 18431},
        {"SiteScriptName is refused, the rest applied", nullptr, "SN=x;TOR=t", nullptr, 1, 1,
         [](const DbsyncOptionSettings& s) { EXPECT_EQ(s.table_order, "t"); }, 11344},
        {"DownloadBufferSize is refused", nullptr, "DBS=1", nullptr, 1, 1, nullptr, 18685},
        {"continue with upload only", nullptr, "CD=yes;UO=yes", nullptr, 1, 1, nullptr, 13849},
        {"continue with an acknowledgement", nullptr, "CD=yes;SA=yes", nullptr, 1, 1, nullptr, 14132},
        {"a yes/no row given another word", nullptr, "FT=perhaps", nullptr, 0, 0, nullptr, 25735},
        {"a size that is none is refused with its value", nullptr, "INC=lots", nullptr, 1, 1, nullptr, 25735},
        {"a count that is none is refused with its value", nullptr, "CR=many", nullptr, 1, 1, nullptr, 25735},
        {"an unknown key", nullptr, "Nonsense=1", nullptr, 0, 0, nullptr, 8977},
        {"verbosity widened by the options", nullptr, "VR=yes;VD=yes", nullptr, 1, 0,
         [](const DbsyncOptionSettings& s) {
             // VR=yes sets the row values bit, which brings in the basic bit; VD=yes adds the
             // download bit.
             EXPECT_EQ(s.verbosity, VERB_BASIC | VERB_ROW_VALUES | VERB_DOWNLOAD);
         },
         0},
        {"Verbose sets bits 1 to 6, VerboseMin bit 0", nullptr, "V=yes", nullptr, 1, 0,
         [](const DbsyncOptionSettings& s) { EXPECT_EQ(s.verbosity, 0x7F); }, 0},
        {"passwords: the command's first, else the options'", nullptr, "MP=opt;MN=newopt",
         [](DbsyncSyncCmd& c) { c.password.os = ut_strdup("cmdpw"); }, 1, 0,
         [](const DbsyncOptionSettings& s) {
             // Only the operating system half was set on the command, so a match here also shows
             // that the database half was completed from it.
             EXPECT_STREQ(s.password, "cmdpw");
             EXPECT_STREQ(s.new_password, "newopt");
         },
         0},
        {"upload only from the switch", nullptr, "UO=no", [](DbsyncSyncCmd& c) { c.upload_only = 1; }, 1, 0,
         [](const DbsyncOptionSettings& s) { EXPECT_EQ(s.upload_only, 1u); }, 0},
    };
    for (const Case& c : cases) {
        // Without this, errors from earlier cases would be counted again.
        synctest::g_texts.clear();
        DbsyncSyncCmd cmd{};
        if (c.cmd) c.cmd(cmd);
        DbsyncOptionSources src;
        src.publication_options = c.pub;
        src.publication_name = "pub";
        src.sync_text = c.sync_text;
        a_string_parms ext{};
        EXPECT_EQ(ParseDbsyncOptions(src, 0, &ext), c.parse) << c.name;
        if (c.parse) {
            DbsyncOptionSettings settings;
            EXPECT_EQ(SetDbsyncOptions(&ext, &cmd, nullptr, &settings), c.applied) << c.name;
            // Has to run before the two frees at the end of the loop, as the password pointers
            // refer to ext and cmd.
            if (c.check) c.check(settings);
        }
        const std::vector<std::string> errs = errors();
        if (c.error) {
            // Together the two checks demand exactly one error with the expected number, so a
            // second report of any kind fails the case.
            EXPECT_EQ(errs.size(), 1u) << c.name;
            EXPECT_EQ(count(errs, c.error), 1u) << c.name;
        } else {
            EXPECT_TRUE(errs.empty()) << c.name << ": " << (errs.empty() ? "" : errs[0]);
        }
        // Done after a failed parse as well, because out may still hold what the error report was
        // made from.
        FreeStringParms(&ext);
        FreeSyncCmd(&cmd);
    }
}

TEST_F(SyncOptions, MetadataTextsAreShownWithoutTheirPasswords) {
    DbsyncOptionSources src;
    src.publication_options = "MP=topsecret;SV=v1";
    src.publication_name = "pub1";
    // Three characters plus 300 make 303, enough for a full piece of 247 and a second of 56. The
    // string must stay alive through the parse, since src keeps only a pointer to it.
    const std::string sub = std::string("SV=") + std::string(300, 'y');
    src.subscription_options = sub.c_str();
    src.subscription_name = "sub1";
    a_string_parms ext{};
    ASSERT_EQ(ParseDbsyncOptions(src, VERB_OPTIONS, &ext), 1);
    FreeStringParms(&ext);
    const std::vector<std::string> shown = messages();
    // The remote user has no options, so no heading for it is among the five.
    ASSERT_EQ(shown.size(), 5u);  // heading + 1 piece, heading + 2 pieces
    EXPECT_EQ(shown[0], "#9849|pub1");
    EXPECT_EQ(shown[1].find("topsecret"), std::string::npos) << shown[1];
    // rfind from position 0 tests for a prefix: the message number followed by the eight spaces.
    EXPECT_EQ(shown[1].rfind("#25720|        ", 0), 0u);
    EXPECT_EQ(shown[2], "#19887|sub1");
    EXPECT_EQ(shown[3].size(), std::string("#25720|").size() + 8 + 247);
}

// The base starts with values that must be replaced, kept or dropped, and the other command sets
// only some fields, so each rule of the overlay shows in at least one check.
TEST(SyncOverride, LaysOneCommandOverAnother) {
    DbsyncSyncCmd base{};
    base.password.os = ut_strdup("old");
    base.password.db = ut_strdup("old-db");
    base.download_only = 1;
    base.verbose = base.verbose_hooks = base.verbose_row_cnt = 1;
    base.background_retry = 7;

    DbsyncSyncCmd other{};
    other.password.os = ut_strdup("new");
    other.extended_options.db = ut_strdup("SV=x");
    // One flag is enough to replace the whole verbosity group, which is why the three set on the
    // base are expected to end at zero.
    other.verbose_download = 1;
    other.background_retry = 9;
    other.upload_row_cnt = 3;
    other.upload_defs = static_cast<DbsyncUploadDef*>(ut_calloc(sizeof(DbsyncUploadDef) * 2));
    other.upload_def_count = 2;
    // The definitions are both an array and a linked list, so a copy has to rebuild the links as
    // well as the elements.
    other.upload_defs[0].next = &other.upload_defs[1];
    other.upload_defs[0].publication.os = ut_strdup("p1");
    other.upload_defs[1].subscription.db = ut_strdup("s2");

    ASSERT_TRUE(OverrideOpts(&base, &other));
    EXPECT_STREQ(base.password.os, "new");
    // A leftover "old-db" would otherwise win later, because ReadVZPasswordOptions prefers the
    // database half.
    EXPECT_EQ(base.password.db, nullptr);  // both halves replaced
    EXPECT_STREQ(base.extended_options.db, "SV=x");
    EXPECT_EQ(base.download_only, 1u);     // a zero clears nothing
    EXPECT_EQ(base.background_retry, 7u);  // never laid over
    EXPECT_EQ(base.upload_row_cnt, 3u);
    EXPECT_EQ(base.verbose_download, 1u);  // the verbosity group moves as one
    EXPECT_EQ(base.verbose + base.verbose_hooks + base.verbose_row_cnt, 0u);
    ASSERT_EQ(base.upload_def_count, 2u);
    // The link must lead into the base's own array; one into the other command's array would
    // dangle once that is freed.
    EXPECT_EQ(base.upload_defs[0].next, &base.upload_defs[1]);
    EXPECT_EQ(base.upload_defs[1].next, nullptr);
    EXPECT_STREQ(base.upload_defs[0].publication.os, "p1");
    EXPECT_STREQ(base.upload_defs[1].subscription.db, "s2");
    // Separate strings let each command be freed on its own below.
    EXPECT_NE(base.upload_defs[0].publication.os, other.upload_defs[0].publication.os);  // copies
    FreeSyncCmd(&other);
    FreeSyncCmd(&base);
}

}  // namespace
