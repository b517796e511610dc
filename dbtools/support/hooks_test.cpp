/*
 * Exercises the hook list and its calls in two ways: with probe rows fed by hand, where only
 * texts, values and messages are compared, and against a real database, where the same texts are
 * executed. Both follow one path: a list is made for a tool, owner and procedure pairs are added
 * to it, and a call taken from it is filled, asked for its SQL and given results. Notices arrive
 * in Captured, which the tests search, and clear where they need an exact match.
 */
#include "dbtools/support/hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbtools/support/sqlhelpers.h"
#include "esqlrt.h"
#include "testkit/conn_fixture.h"

using testkit::Captured;

namespace {

// Fixture for the tests that hand probe rows to the list themselves and compare the texts without
// running them.
class Hooks : public testkit::ConnSession {
  protected:
    // The translate flag is 1 here, yet names are expected unchanged, which holds only while no
    // text converter is installed.
    std::unique_ptr<ToolHookList> list(unsigned verbose = 0, const char* tool = "dbvzsync") {
        auto l = std::make_unique<ToolHookList>(Captured::on_message, verbose, 1, tool);
        return l;
    }
};

TEST(HookTable, RowsAndEntries) {
    int rows = 0;
    // The row without a tool name ends the walk, so the table needs no separate length.
    for (const a_tool_hook* h = tool_hooks; h->tool; ++h) {
        ++rows;
        // rfind from position 0 can match only at the start, so 0 means the name begins with the
        // prefix, such as sp_hook_dbvzsync_ for dbvzsync.
        EXPECT_EQ(std::string(h->proc).rfind(std::string("sp_hook_") + h->tool + "_", 0), 0u) << h->proc;
    }
    // Adding or removing a table row must change this number too.
    EXPECT_EQ(rows, 39);
}

TEST_F(Hooks, ProbeRecordsKnownHooksIgnoringCase) {
    auto l = list(1);
    // In LIKE an underscore stands for any one character and % for any tail, so the probe may
    // return names that are no known hook; addProbedHook sorts those out.
    EXPECT_NE(std::string(l->initHookProbeSql()).find("LIKE 'sp_hook_dbvzsync%'; "), std::string::npos);
    EXPECT_EQ(l->addProbedHook("DBA", "SP_HOOK_DBVZSYNC_BEGIN"), 1u);
    // An unknown name also returns 1: it is reported and left out of the count, but does not count
    // as a failure.
    EXPECT_EQ(l->addProbedHook("DBA", "sp_hook_dbvzsync_unknown"), 1u);
    EXPECT_TRUE(Captured::has(Captured::messages(), "#9181|sp_hook_dbvzsync_unknown"));
    EXPECT_EQ(l->hookCount(), 1u);
    EXPECT_EQ(l->hookExists("sp_hook_dbvzsync_begin"), 1u);
    EXPECT_EQ(l->hookExists("sp_hook_dbvzsync_end"), 0u);
    // The table knows this hook, but no probe row named it, so there is no call to make.
    EXPECT_EQ(l->initHookCall("sp_hook_dbvzsync_end"), nullptr);
    // Clearing drops the notice about the unknown name, so the exact comparison below sees only
    // what finiHookProbe says. The hook added in capitals is listed there in lower case.
    Captured::clear();
    l->finiHookProbe();
    EXPECT_EQ(Captured::messages(), (std::vector<std::string>{"#9182", "sp_hook_dbvzsync_begin"}));
}

TEST_F(Hooks, DictionaryFamiliesAndResults) {
    auto l = list();
    l->addProbedHook("o\"wner", "sp_hook_dbvzsync_begin");
    std::unique_ptr<HookCall> call(l->initHookCall("sp_hook_dbvzsync_begin"));
    ASSERT_NE(call, nullptr);
    // The owner is written as a quoted identifier with its inner quote doubled: o"wner becomes
    // "o""wner".
    EXPECT_STREQ(call->getCallSql(), "execute \"o\"\"wner\".sp_hook_dbvzsync_begin");
    // Only non-null entries, and the two members after the row's entries.
    EXPECT_EQ(call->setInputDictEntry("publication_0", "pub'a"), 1u);
    // Each longer name that starts with the template publication becomes an entry of its own, so
    // this does not replace publication_0.
    EXPECT_EQ(call->setInputDictEntry("publication_1", "pubB"), 1u);
    EXPECT_EQ(call->setInputDictEntry("Ferrant user", "me"), 1u);
    EXPECT_EQ(call->setInputDictEntry("no such", "x"), 0u);
    // Ferrant user was set last but comes first, because members follow the row's own entries. The
    // quote in pub'a is doubled to stay inside its literal.
    EXPECT_STREQ(call->getFillDictEntrySql(),
                 "INSERT INTO #hook_dict VALUES( 'Ferrant user', 'me' ); "
                 "INSERT INTO #hook_dict VALUES( 'publication_0', 'pub''a' ); "
                 "INSERT INTO #hook_dict VALUES( 'publication_1', 'pubB' ); ");
    std::vector<std::string> pairs;
    const char *n, *v;
    unsigned pos;
    // pos carries the place between the two methods; the first call sets it, so it needs no
    // starting value here.
    for (unsigned ok = call->getFirstNameValuePair(&n, &v, &pos); ok;
         ok = call->getNextNameValuePair(&n, &v, &pos))
        pairs.push_back(std::string(n) + "=" + v);
    // The walk passes over the same entries as the fill text but gives plain values: pub'a has its
    // single quote again.
    EXPECT_EQ(pairs,
              (std::vector<std::string>{"Ferrant user=me", "publication_0=pub'a", "publication_1=pubB"}));
    // Results: a template match is no entry (passed over with a notice); a change without leave is
    // kept but reported.
    EXPECT_EQ(call->setResultDictEntry("publication_9", "x"), 0u);
    EXPECT_TRUE(Captured::has(Captured::messages(), "#9179|publication_9"));
    EXPECT_TRUE(Captured::errors().empty());
    // The return value is 1 although the entry is read-only, so only the notice tells the tool
    // that the hook changed it.
    EXPECT_EQ(call->setResultDictEntry("Ferrant user", "other"), 1u);
    EXPECT_TRUE(Captured::has(Captured::messages(), "#9180|Ferrant user"));
    EXPECT_STREQ(call->getResultDictEntry("Ferrant user"), "other");
    EXPECT_STREQ(call->getResultDictEntry("script version"), "");
    EXPECT_STREQ(call->getResultDictEntry("publication"), "");  // the template itself, null
    // publication_7 was never set, so only the template matches it and the answer is null. A
    // caller must tell this apart from the empty text that a known entry without a value gives.
    EXPECT_EQ(call->getResultDictEntry("publication_7"), nullptr);
}

TEST_F(Hooks, ValuesAreKeptToTheirLimitAndNullsStayOut) {
    auto l = list();
    l->addProbedHook("DBA", "sp_hook_dbvzsync_all_error");
    l->addProbedHook("DBA", "sp_hook_dbvzsync_upload_begin");
    std::unique_ptr<HookCall> call(l->initHookCall("sp_hook_dbvzsync_upload_begin"));
    ASSERT_NE(call, nullptr);
    // The last two lengths sit at the limit and beyond it: 10240 characters stay whole, 20000 are
    // cut to 10240. One call serves all rounds, so each value also has to replace the one before.
    for (size_t len : {255u, 256u, 10240u, 20000u}) {
        std::string value(len, 'v');
        call->setInputDictEntry("error message", value.c_str());  // not an entry of this hook
        ASSERT_EQ(call->setInputDictEntry("Ferrant user", value.c_str()), 1u);
        EXPECT_EQ(strlen(call->getResultDictEntry("Ferrant user")), len > 10240 ? 10240u : len);
    }
    // Every entry null with flag 8 or a template: nothing to insert.
    std::unique_ptr<HookCall> begin(new HookCall(nullptr, 0, 0, ProcInDB{&tool_hooks[12], "DBA"}));
    // The row was picked by its index, 12 counted from 0. This stops the test if rows were moved
    // and another hook stands there.
    ASSERT_STREQ(begin->getHookName(), "sp_hook_dbvzsync_begin");
    // Building a string needs a non-null text, and the fill text is null when no entry is written;
    // the entry Ferrant user prevents that here.
    std::string text = begin->getFillDictEntrySql();
    EXPECT_EQ(text, "INSERT INTO #hook_dict VALUES( 'Ferrant user', '' ); ");
    std::unique_ptr<HookCall> err(l->initHookCall("sp_hook_dbvzsync_all_error"));
    std::string fill = err->getFillDictEntrySql();
    EXPECT_NE(fill.find("'Ferrant user', ''"), std::string::npos);  // flag 8 with an empty default
    EXPECT_EQ(fill.find("publication"), std::string::npos);
}

// Hooks in a real database, probed and called as the tools run the texts: the owner DBA holds the
// replication role, "other" does not.
class HookDatabase : public testkit::ConnSession {
  protected:
    void SetUp() override {
        // The extra user and the grants are put into spec_ before the base SetUp runs.
        spec_.users.push_back({"other", "pw"});
        spec_.role_grants = {{"DBA", "MANAGE REPLICATION", "NO ADMIN"},
                             {"other", "MANAGE REPLICATION", "ADMIN ONLY"}};
        ConnSession::SetUp();
        // The delay hook copies its dictionary into this table, which lets the test see what the
        // procedure received after #hook_dict is gone.
        sql("CREATE TABLE hook_seen (name VARCHAR(128), value LONG VARCHAR);");
        ASSERT_NE(db_init(&ca_), 0);
        ASSERT_EQ(tools_string_connect(&ca_, connect_string().c_str(), 0), 1u) << text();
    }
    void TearDown() override {
        db_fini(&ca_);
        ConnSession::TearDown();
    }
    std::string text() {
        char buf[256];
        return sqlerror_message(&ca_, buf, sizeof buf);
    }
    void exec(const char* sql) { ASSERT_EQ(executeImmediate(&ca_, sql), 1u) << sql << ": " << text(); }
    // Rows of two text columns.
    std::vector<std::pair<std::string, std::string>> rows(const char* sql) {
        // The query is prepared to get a statement number, a cursor is opened on it, and each
        // fetch writes one row into the two buffers that the descriptor points to.
        std::vector<std::pair<std::string, std::string>> out;
        unsigned short n = 0;
        EXPECT_EQ(prepareStatement(&ca_, sql, &n, 0), 1u) << sql << ": " << text();
        EXPECT_EQ(openCursor(&ca_, "hooks", n, nullptr), 1u) << sql << ": " << text();
        // A VARCHAR host value starts with a two-byte length, which sqllen does not count: hence 2
        // + 32767 bytes for at most 32767 of text.
        std::vector<char> a(2 + 32767), b(2 + 32767);
        int16_t ind[2] = {0, 0};
        sqlda* d = alloc_sqlda(2);
        d->sqld = 2;
        std::vector<char>* bufs[2] = {&a, &b};
        for (int i = 0; i < 2; ++i) {
            // The low bit of the type tells the runtime that an indicator variable is supplied.
            d->sqlvar[i].sqltype = ESQL_TYPE_VARCHAR | 1;
            d->sqlvar[i].sqllen = 32767;
            d->sqlvar[i].sqldata = bufs[i]->data();
            d->sqlvar[i].sqlind = &ind[i];
        }
        auto value = [&](int i) {
            uint16_t len;
            // For a value of 5 bytes the length reads 5 and the text is taken from offsets 2 to 6,
            // so zero bytes inside it would survive.
            memcpy(&len, bufs[i]->data(), 2);
            return std::string(bufs[i]->data() + 2, len);
        };
        for (dbpp_fetch(&ca_, "hooks", DB_FETCH_RELATIVE, 1, d, 0, 0); ca_.sqlcode == 0;
             dbpp_fetch(&ca_, "hooks", DB_FETCH_RELATIVE, 1, d, 0, 0))
            out.push_back({value(0), value(1)});
        // The loop stops at any nonzero code; this check tells the normal end of the rows from an
        // error.
        EXPECT_EQ(ca_.sqlcode, SQLE_NOTFOUND) << text();
        // The cursor name is fixed, so it has to be closed before rows can open it again.
        closeCursor(&ca_, "hooks");
        dropStatement(&ca_, n);
        free_sqlda(d);
        return out;
    }
    // The probe as the tools run it.
    std::unique_ptr<ToolHookList> probe() {
        // The order matters: the temporary table is made, filled, read into the list and only then
        // removed. Each text is run before the next is asked for, as the list has a single text
        // buffer.
        auto l = std::make_unique<ToolHookList>(Captured::on_message, 0, 0, "dbvzsync");
        exec(l->initHookProbeSqlTmpTable());
        exec(l->initHookProbeSql());
        for (const auto& r : rows(l->getHookProbeSql())) l->addProbedHook(r.first.c_str(), r.second.c_str());
        l->finiHookProbe();
        exec(l->finiHookProbeSql());
        return l;
    }
    // One call as the tools run it; the SQLCODE of the call statement (its text in call_text_).
    int32_t call(HookCall& c) {
        // The value column is as wide as kMaxValue, so a value cut to that limit still fits. The
        // table is local to the connection, so fill, call and read must share ca_.
        exec("CREATE TABLE #hook_dict( name VARCHAR(128) NOT NULL UNIQUE, value VARCHAR(10240) NOT NULL )");
        if (const char* fill = c.getFillDictEntrySql()) exec(fill);
        unsigned ok = executeImmediate(&ca_, c.getCallSql());
        // Code and text are saved at once, because the statements that follow overwrite ca_.
        int32_t code = ca_.sqlcode;
        call_text_ = text();
        // Results are read only after a successful call; otherwise the entries keep the values
        // they had before it.
        if (ok)
            for (const auto& r : rows("SELECT name, value FROM #hook_dict"))
                c.setResultDictEntry(r.first.c_str(), r.second.c_str());
        c.doneResults();
        // The table is dropped after a failed call too, so that the next call can create it again.
        exec("DROP TABLE #hook_dict");
        return code;
    }

    _sqlca ca_{};
    std::string call_text_;
};

TEST_F(HookDatabase, ProbedCalledAndReadBack) {
    // The copy into hook_seen comes before the updates, so it holds the values as sent and not as
    // changed.
    exec(
        "CREATE PROCEDURE DBA.sp_hook_dbvzsync_delay() BEGIN\n"
        "  INSERT INTO hook_seen SELECT name, value FROM #hook_dict;\n"
        "  UPDATE #hook_dict SET value = '30' WHERE name = 'delay duration';\n"
        "  UPDATE #hook_dict SET value = 'changed' WHERE name = 'Ferrant user';\n"
        "END");
    // The name is in capitals, so the probe and the lookup below must both ignore case.
    exec("CREATE PROCEDURE DBA.SP_HOOK_DBVZSYNC_ABORT() BEGIN RAISERROR 17000 'abort refused'; END");
    exec("CREATE PROCEDURE DBA.sp_hook_dbvzsync_unknown() BEGIN DELETE FROM hook_seen; END");
    // An owner who holds the role only to administer it has no hooks.
    exec("CREATE PROCEDURE other.sp_hook_dbvzsync_end() BEGIN DELETE FROM hook_seen; END");
    ASSERT_EQ(commitWork(&ca_), 1u);

    std::unique_ptr<ToolHookList> l = probe();
    // Four procedures exist but two count: one name is not in the table, and the other owner may
    // only administer the role.
    EXPECT_EQ(l->hookCount(), 2u);
    EXPECT_EQ(l->hookExists("sp_hook_dbvzsync_delay"), 1u);
    EXPECT_EQ(l->hookExists("sp_hook_dbvzsync_abort"), 1u);
    EXPECT_EQ(l->hookExists("sp_hook_dbvzsync_end"), 0u);
    EXPECT_TRUE(Captured::has(Captured::messages(), "#9181|sp_hook_dbvzsync_unknown"));

    // Values with quotes, backslashes, line ends and control bytes reach the hook unchanged, and
    // none of them adds SQL.
    const std::string hostile = "o'k\\'); DELETE FROM hook_seen; --\n\x01\\x41 \"q\"";
    std::unique_ptr<HookCall> c(l->initHookCall("sp_hook_dbvzsync_delay"));
    ASSERT_NE(c, nullptr);
    c->setInputDictEntry("publication_0", "pub\\1");
    c->setInputDictEntry("Ferrant user", hostile.c_str());
    ASSERT_EQ(call(*c), 0) << call_text_;
    // The two delay entries were never set by the test, so their rows show that defaults are
    // written along with the set values.
    EXPECT_EQ(rows("SELECT name, value FROM hook_seen ORDER BY name"),
              (std::vector<std::pair<std::string, std::string>>{{"Ferrant user", hostile},
                                                                {"delay duration", "0"},
                                                                {"maximum accumulated delay", "4294967296"},
                                                                {"publication_0", "pub\\1"}}));
    EXPECT_STREQ(c->getResultDictEntry("delay duration"), "30");
    // A value the hook may not change is kept but reported.
    EXPECT_STREQ(c->getResultDictEntry("Ferrant user"), "changed");
    EXPECT_TRUE(Captured::has(Captured::messages(), "#9180|Ferrant user"));

    // A hook that raises an error fails the call with its text.
    std::unique_ptr<HookCall> abort(l->initHookCall("sp_hook_dbvzsync_abort"));
    ASSERT_NE(abort, nullptr);
    EXPECT_EQ(call(*abort), SQLE_RAISERROR);
    EXPECT_EQ(call_text_, "abort refused");
    // The call failed, so nothing was read back and the entry still has its earlier value.
    EXPECT_STREQ(abort->getResultDictEntry("abort synchronization"), "FALSE");
}

// With nothing to find, the probe texts must still run without error and the list must stay
// silent.
TEST_F(HookDatabase, NoProceduresNoHooks) {
    std::unique_ptr<ToolHookList> l = probe();
    EXPECT_EQ(l->hookCount(), 0u);
    EXPECT_TRUE(Captured::messages().empty());
}

// The translate flag asks for the installed conversion; a list without it, or no conversion
// installed, shows the database's text as it is.
TEST_F(Hooks, TheTranslateFlagShowsTextsThroughTheInstalledConversion) {
    struct Case {
        unsigned translate;
        a_hook_text_converter converter;
        const char* shown;
    } cases[] = {
        {1, nullptr, "#9181|sp_hook_dbvzsync_unknown"},
        {1, [](const char* t) { return "os:" + std::string(t); }, "#9181|os:sp_hook_dbvzsync_unknown"},
        {0, [](const char* t) { return "os:" + std::string(t); }, "#9181|sp_hook_dbvzsync_unknown"},
    };
    for (const Case& c : cases) {
        Captured::clear();
        // The converter is shared by all lists, as the setter takes no list; the flag of each list
        // decides whether it is used.
        SetHookTextConverter(c.converter);
        ToolHookList l(Captured::on_message, 0, c.translate, "dbvzsync");
        EXPECT_EQ(l.addProbedHook("DBA", "sp_hook_dbvzsync_unknown"), 1u);
        EXPECT_TRUE(Captured::has(Captured::messages(), c.shown)) << c.shown;
    }
    // Removing the converter keeps it from changing the names that other tests expect.
    SetHookTextConverter(nullptr);
}

}  // namespace
