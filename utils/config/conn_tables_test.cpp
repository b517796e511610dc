/*
 * Checks the keyword tables, the row look-ups and the per-table parsers and builders against fixed
 * row numbers and texts. Several tests parse a short text into a fresh record, look at slots by
 * row index, and then build the text again to see which order and spelling the builder chooses.
 * Row numbers are written out here, so moving or inserting a table row shows up as a failure.
 */
#include "utils/config/conn_tables.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <string>

#include "utils/config/connect_test_util.h"

namespace {

using conntest::Parms;
using conntest::take;

TEST(ConnTables, RowCountsAndNamesAreUnique) {
    const struct {
        const a_key_value_map* table;
        unsigned rows;
    } tables[] = {
        {MapEsqlRtOptionTable, ESQLRT_ROWS},
        {MapODBCOptionTable, ODBC_ROWS},
        {MapOracleOptionTable, ORACLE_ROWS},
        {MapVornOptionTable, VORN_ROWS},
        {MapDBTOptionTable, DBT_ROWS},
        {MapAppInfoOptionTable, APPINFO_ROWS},
        {MapTLSOptionTable, TLS_ROWS},
        {MapTCPIPOptionTable, TCPIP_ROWS},
        {MapCPoolOptionTable, CPOOL_ROWS},
        {MapDBLsnOptionTable, DBLSN_ROWS},
        {ConnOpt_CombinedTable(), COMBINED_ROWS},
    };
    for (const auto& t : tables) {
        SCOPED_TRACE(t.table[0].long_name);
        // Fatal on a mismatch, since the loop below indexes up to t.rows and would run past a
        // shorter table.
        ASSERT_EQ(ConnOpt_TableRows(t.table), t.rows);
        // Every name of every row finds its own row: no earlier row shadows it.
        for (unsigned i = 0; i < t.rows; ++i) {
            const a_key_value_map& row = t.table[i];
            uint32_t index = 0;
            EXPECT_TRUE(ConnOpt_GetMappingIndex(t.table, row.long_name, &index));
            EXPECT_EQ(index, i) << row.long_name;
            // For the combined table the long names alone are checked, so a short name may occur
            // in both its main and its ODBC half without failing here.
            if (row.short_name && t.table != ConnOpt_CombinedTable()) {
                EXPECT_TRUE(ConnOpt_GetMappingIndex(t.table, row.short_name, &index));
                EXPECT_EQ(index, i) << row.short_name;
            }
        }
    }
}

TEST(ConnTables, Lookups) {
    uint32_t index = 0;
    EXPECT_TRUE(ConnOpt_GetMappingIndex(MapEsqlRtOptionTable, "dbf", &index));
    EXPECT_EQ(index, 3u);
    EXPECT_FALSE(ConnOpt_GetMappingIndex(MapEsqlRtOptionTable, "nosuch", &index));
    // A failed look-up overwrites the index with 2^32 - 1, so the 3 left by the look-up before
    // cannot pass for a result.
    EXPECT_EQ(index, 4294967295u);
    EXPECT_EQ(ConnOpt_GetMappingEntry(MapEsqlRtOptionTable, "data source"), &MapEsqlRtOptionTable[10]);
    EXPECT_EQ(ConnOpt_GetMappingEntry(MapTLSOptionTable, "CERTS"), &MapTLSOptionTable[0]);

    const char *long_name = nullptr, *short_name = nullptr;
    const char* const* further = nullptr;
    // Row 50 is the first ODBC row, as the main table fills rows 0 to 49; 76 is the last one and
    // 77 the first index refused.
    EXPECT_TRUE(ConnOpt_EsqlRtOption_Strs(50, &long_name, &short_name, &further));
    EXPECT_STREQ(long_name, "Description");
    EXPECT_TRUE(ConnOpt_EsqlRtOption_Strs(5, &long_name, &short_name, &further));
    EXPECT_STREQ(long_name, "ServerName");
    EXPECT_EQ(short_name, nullptr);
    ASSERT_NE(further, nullptr);
    EXPECT_STREQ(further[1], "ENG");
    EXPECT_TRUE(ConnOpt_EsqlRtOption_Strs(76, &long_name, nullptr, nullptr));
    EXPECT_STREQ(long_name, "SkipRetryWithSingleRowMode");
    EXPECT_FALSE(ConnOpt_EsqlRtOption_Strs(77, &long_name, &short_name, &further));
    EXPECT_TRUE(ConnOpt_OracleOption_Strs(11, &long_name, &short_name, &further));
    EXPECT_STREQ(short_name, "FSIZE");
    EXPECT_FALSE(ConnOpt_OracleOption_Strs(12, &long_name, &short_name, &further));
}

TEST(ConnTables, PostProcessors) {
    // Each text goes through the post-processor of its row. An accepted count is stored as
    // written, so 4k stays "4k" and is not turned into 4096, while yes/no words are replaced by
    // "YES" or "NO". In the last case 17179869184 is 2^34, and with g as 2^30 the count would be
    // 2^64, one more than 64 bits can hold.
    const struct {
        const char* text;  // parsed against the main table
        int result;
        unsigned slot;
        const char* value;  // stored value, or the error text on failure
    } cases[] = {
        {"ASTOP=on", 0, 9, "YES"},
        {"ASTOP=F", 0, 9, "NO"},
        {"ASTOP=maybe", 7, 9, "maybe"},
        {"ASTOP=yess", 7, 9, "yess"},
        {"LCLOSE=auto", 0, 33, "AUTO"},
        {"LCLOSE=1", 0, 33, "YES"},
        {"LCLOSE=automatic", 7, 33, "automatic"},
        {"CBSIZE=4k", 0, 14, "4k"},
        {"CBSIZE= 0x10", 0, 14, "0x10"},
        {"CBSIZE=-1", 7, 14, "-1"},
        {"CBSIZE=x", 7, 14, "x"},
        {"CBSIZE=5%", 7, 14, "5%"},
        {"CBSIZE=4k2", 7, 14, "4k2"},
        {"CBSIZE=99999999999999999999", 7, 14, "99999999999999999999"},  // too large: rejected
        {"IDLE=17179869184g", 7, 31, "17179869184g"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // ParseEngString sets up the slots itself and does not free earlier ones, so each case
        // needs a new record.
        Parms p;
        EXPECT_EQ(ParseEngString(c.text, &p.p), c.result);
        if (c.result == 0) {
            ASSERT_NE(p.at(c.slot), nullptr);
            EXPECT_STREQ(p.at(c.slot), c.value);
        } else {
            EXPECT_EQ(p.at(c.slot), nullptr);
            EXPECT_EQ(p.error(), c.value);
        }
    }
    EXPECT_EQ(post_process_nonneg_int(nullptr), nullptr);
    EXPECT_EQ(post_process_yesno(nullptr), nullptr);
}

TEST(ConnTables, KeywordAliasesFillOneSlot) {
    const struct {
        const char* text;
        unsigned slot;
    } cases[] = {
        {"ENG=x", 5},  {"EngineName=x", 5},   {"Server=x", 5},          {"servername=x", 5},
        {"DSN=x", 10}, {"Data Source=x", 10}, {"DataSourceName=x", 10}, {"EncryptedPassword=x", 13},
        {"ENP=x", 13}, {"uid=x", 0},          {"RetryConnTO=1", 36},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Parms p;
        ASSERT_EQ(ParseEngString(c.text, &p.p), 0);
        ASSERT_NE(p.at(c.slot), nullptr);
    }
}

TEST(ConnTables, PerTableParsersAndBuilders) {
    {
        Parms p;
        ASSERT_EQ(ParseDBTStringParms("MEM=2m,ST=yes", &p.p), 0);
        EXPECT_EQ(p.p.count, 41);
        EXPECT_STREQ(p.at(0), "2m,ST=yes");  // pairs are separated by ";" only
    }
    {
        Parms p;
        ASSERT_EQ(ParseDBTStringParms("MEM=2m;FT=on;MP=secret", &p.p), 0);
        // The comma is a matter for the builder alone: the text it gives would not parse back into
        // three slots, as the case above shows.
        EXPECT_EQ(take(BuildDBTString(&p.p)), "MEM=2m,FT=YES,MP=secret");
    }
    {
        Parms p;
        ASSERT_EQ(ParseTLSStringParms("certs=a.pem;name=n;identity_password=pw", &p.p, false), 0);
        // Aliases are not remembered: "certs" fills row 0, and the builder writes that row's long
        // name because it has no short one.
        EXPECT_EQ(take(BuildTLSString(&p.p)), "trusted_certificates=a.pem;name=n;identity_password=pw");
        EXPECT_EQ(take(build_connect_string(&p.p, MapTLSOptionTable, ";", true)),
                  "trusted_certificates=a.pem;name=n;identity_password=********");
    }
    {
        Parms p;
        EXPECT_EQ(ParseTLSStringParms("identity=a;other=1", &p.p, false), 5);
        EXPECT_EQ(p.error(), "other");
        Parms q;
        EXPECT_EQ(ParseTLSStringParms("identity=a;other=1;fips=y", &q.p, true), 0);
        EXPECT_STREQ(q.at(7), "YES");
    }
    {
        Parms p;
        ASSERT_EQ(ParseAppInfoStringParms("IP=1.2.3.4;FOO=bar;HOST=h", &p.p), 0);  // unknown keys skipped
        EXPECT_EQ(take(BuildAppInfoString(&p.p)), "IP=1.2.3.4;HOST=h");
    }
    {
        Parms p;
        ASSERT_EQ(ParseTCPIPStringParms("host=h;ServerPort=2638;v6=yes", &p.p, false), 0);
        EXPECT_EQ(take(BuildTCPIPString(&p.p)), "IP=h;ServerPort=2638;v6=yes");
    }
    {
        Parms p;
        ASSERT_EQ(ParseODBCStringParms("Driver=d;MSApp=no;InitString=set(a;b)", &p.p), 0);
        // InitString is read raw, so the semicolon inside the brackets does not end it; a plain
        // value would stop at "set(a". The builder then quotes it for its brackets and semicolon.
        // Driver comes second because items follow row order, not the order of the input.
        EXPECT_EQ(take(BuildODBCString(&p.p)), "MSApplications=NO;Driver=d;InitString='set(a;b)'");
    }
    {
        Parms p;
        ASSERT_EQ(ParseOracleStringParms("DSN=o;PWD=x;SID=s", &p.p), 0);
        EXPECT_EQ(take(BuildOracleString(&p.p)), "DSN=o;PWD=x;SID=s");
    }
    {
        Parms p;
        ASSERT_EQ(ParseVornStringParms("HOST=h;SNR=00", &p.p), 0);
        EXPECT_STREQ(p.at(1), "00");
        Parms c;
        EXPECT_EQ(ParseCPoolStringParms("TO=5;MaxCached=x", &c.p), 7);
        Parms l;
        ASSERT_EQ(ParseDBLsnStringParms("poll_every=10;continue=no", &l.p), 0);
        EXPECT_STREQ(l.at(8), "NO");
    }
}

TEST(ConnTables, CombinedTable) {
    Parms p;
    int32_t order[COMBINED_ROWS + 1];
    ASSERT_EQ(ParseODBCAndEsqlRtString("Driver=d;UID=u;Foo=1;Description=x", &p.p, true, order), 0);
    EXPECT_EQ(p.p.count, 77);
    EXPECT_STREQ(p.at(0), "u");
    EXPECT_STREQ(p.at(56), "d");
    // The list follows the text: Driver is ODBC row 6, so 50 + 6 = 56. Foo has no row and leaves
    // no entry.
    EXPECT_EQ(order[0], 56);
    EXPECT_EQ(order[1], 0);
    EXPECT_EQ(order[2], 50);
    EXPECT_EQ(order[3], -1);
    // The built text follows row order (0, 50, 56), so it differs from the input order recorded
    // above.
    EXPECT_EQ(take(BuildODBCAndEsqlRtString(&p.p)), "UID=u;Description=x;Driver=d");
    Parms strict;
    // With the flag off an unknown keyword stops the parse, and a null order list is accepted.
    EXPECT_EQ(ParseODBCAndEsqlRtString("Foo=1", &strict.p, false, nullptr), 5);
}

}  // namespace
