/*
 * Exercises the hook list, the calls it hands out and the translator used for text. The hook tests
 * add probed names to a list, obtain a HookCall for one of them, fill its dictionary and compare
 * the generated SQL and the values read back. Reports arrive in the shared Captured store, so a
 * test that compares a whole message list clears that store first. The last test installs a
 * process-wide translator and has to remove it again.
 */
#include "dbtools/hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbtools/sync/string_translator.h"
#include "testkit/conn_fixture.h"

using testkit::Captured;

namespace {

class Hooks : public testkit::ConnSession {
  protected:
    // Wires the list to the Captured callbacks, and the caller owns the result. A test that
    // expects the probe's messages passes verbose 1.
    std::unique_ptr<ToolHookList> list(unsigned verbose = 0, const char* tool = "dbvzsync") {
        auto l = std::make_unique<ToolHookList>(Captured::on_error, Captured::on_message, verbose, 1, tool);
        return l;
    }
};

TEST(HookTable, RowsAndEntries) {
    int rows = 0;
    // The table ends at a row whose tool is null, so a new row must go before that one.
    for (const a_tool_hook* h = tool_hooks; h->tool; ++h) {
        ++rows;
        // rfind with position 0 can match only at the start, which makes this a prefix check.
        EXPECT_EQ(std::string(h->proc).rfind(std::string("sp_hook_") + h->tool + "_", 0), 0u) << h->proc;
    }
    EXPECT_EQ(rows, 39);
}

TEST_F(Hooks, ProbeRecordsKnownHooksIgnoringCase) {
    auto l = list(1);
    EXPECT_NE(std::string(l->initHookProbeSql()).find("LIKE 'sp_hook_dbvzsync%'; "), std::string::npos);
    EXPECT_EQ(l->addProbedHook("DBA", "SP_HOOK_DBVZSYNC_BEGIN"), 1u);
    // An unknown name also returns 1. The difference shows in the #9181 message and in the count,
    // which stays at 1.
    EXPECT_EQ(l->addProbedHook("DBA", "sp_hook_dbvzsync_unknown"), 1u);
    EXPECT_TRUE(Captured::has(Captured::messages(), "#9181|sp_hook_dbvzsync_unknown"));
    EXPECT_EQ(l->hookCount(), 1u);
    EXPECT_EQ(l->hookExists("sp_hook_dbvzsync_begin"), 1u);
    // This hook is a known one but was not added by the probe, so it does not exist here and
    // yields no call.
    EXPECT_EQ(l->hookExists("sp_hook_dbvzsync_end"), 0u);
    EXPECT_EQ(l->initHookCall("sp_hook_dbvzsync_end"), nullptr);
    // Drops the #9181 message so that the next comparison sees just what finiHookProbe reports.
    Captured::clear();
    l->finiHookProbe();
    EXPECT_EQ(Captured::messages(), (std::vector<std::string>{"#9182", "sp_hook_dbvzsync_begin"}));
}

TEST_F(Hooks, DictionaryFamiliesAndResults) {
    auto l = list();
    l->addProbedHook("o\"wner", "sp_hook_dbvzsync_begin");
    std::unique_ptr<HookCall> call(l->initHookCall("sp_hook_dbvzsync_begin"));
    ASSERT_NE(call, nullptr);
    // A double quote inside the owner is doubled within the quoted identifier: o"wner becomes
    // "o""wner".
    EXPECT_STREQ(call->getCallSql(), "execute \"o\"\"wner\".sp_hook_dbvzsync_begin");
    // Only non-null entries, and the two members after the row's entries.
    EXPECT_EQ(call->setInputDictEntry("publication_0", "pub'a"), 1u);
    EXPECT_EQ(call->setInputDictEntry("publication_1", "pubB"), 1u);
    EXPECT_EQ(call->setInputDictEntry("Ferrant user", "me"), 1u);
    EXPECT_EQ(call->setInputDictEntry("no such", "x"), 0u);
    EXPECT_STREQ(call->getFillDictEntrySql(),
                 "INSERT INTO #hook_dict VALUES( 'Ferrant user', 'me' ); "
                 "INSERT INTO #hook_dict VALUES( 'publication_0', 'pub''a' ); "
                 "INSERT INTO #hook_dict VALUES( 'publication_1', 'pubB' ); ");
    std::vector<std::string> pairs;
    const char *n, *v;
    unsigned pos;
    // The position filled in by the first call is handed to each following one. Values come back
    // raw here: pub'a has its quote doubled only in the SQL text.
    for (unsigned ok = call->getFirstNameValuePair(&n, &v, &pos); ok;
         ok = call->getNextNameValuePair(&n, &v, &pos))
        pairs.push_back(std::string(n) + "=" + v);
    EXPECT_EQ(pairs,
              (std::vector<std::string>{"Ferrant user=me", "publication_0=pub'a", "publication_1=pubB"}));
    // Results: a template match is no entry; a change without leave is kept but reported.
    EXPECT_EQ(call->setResultDictEntry("publication_9", "x"), 0u);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#9179|publication_9"));
    EXPECT_EQ(call->setResultDictEntry("Ferrant user", "other"), 1u);
    EXPECT_TRUE(Captured::has(Captured::messages(), "#9180|Ferrant user"));
    EXPECT_STREQ(call->getResultDictEntry("Ferrant user"), "other");
    EXPECT_STREQ(call->getResultDictEntry("script version"), "");
    EXPECT_STREQ(call->getResultDictEntry("publication"), "");  // the template itself, null
    // Null means that no such entry exists, unlike a known entry without a value, which gives a
    // string.
    EXPECT_EQ(call->getResultDictEntry("publication_7"), nullptr);
}

TEST_F(Hooks, ValuesAreKeptToTheirLimitAndNullsStayOut) {
    auto l = list();
    l->addProbedHook("DBA", "sp_hook_dbvzsync_all_error");
    l->addProbedHook("DBA", "sp_hook_dbvzsync_upload_begin");
    std::unique_ptr<HookCall> call(l->initHookCall("sp_hook_dbvzsync_upload_begin"));
    ASSERT_NE(call, nullptr);
    // The same entry is overwritten on each pass. Lengths up to 10240 come back whole, and 20000
    // is cut to 10240.
    for (size_t len : {255u, 256u, 10240u, 20000u}) {
        std::string value(len, 'v');
        call->setInputDictEntry("error message", value.c_str());  // not an entry of this hook
        ASSERT_EQ(call->setInputDictEntry("Ferrant user", value.c_str()), 1u);
        EXPECT_EQ(strlen(call->getResultDictEntry("Ferrant user")), len > 10240 ? 10240u : len);
    }
    // Every entry null with flag 8 or a template: nothing to insert.
    std::unique_ptr<HookCall> begin(new HookCall(nullptr, nullptr, 0, 0, ProcInDB{&tool_hooks[12], "DBA"}));
    // Row 12 is picked by position, so this stops the test if rows are added or moved ahead of it.
    ASSERT_STREQ(begin->getHookName(), "sp_hook_dbvzsync_begin");
    std::string text = begin->getFillDictEntrySql();
    EXPECT_EQ(text, "INSERT INTO #hook_dict VALUES( 'Ferrant user', '' ); ");
    std::unique_ptr<HookCall> err(l->initHookCall("sp_hook_dbvzsync_all_error"));
    std::string fill = err->getFillDictEntrySql();
    EXPECT_NE(fill.find("'Ferrant user', ''"), std::string::npos);  // flag 8 with an empty default
    EXPECT_EQ(fill.find("publication"), std::string::npos);
}

TEST(StringTranslator, IdentityUntilOneIsInstalled) {
    struct Upper : SyncStringTranslator {
        unsigned int NeedsTranslation() const override { return 1; }
        char* DBToOSCharsetAlloc(const char* text, unsigned int flags) override {
            // The base class makes the copy, which may then be changed in place.
            char* c = SyncStringTranslator::DBToOSCharsetAlloc(text, flags);
            for (char* p = c; *p; ++p)
                if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 32);
            return c;
        }
    } upper;
    EXPECT_EQ(SyncStringTranslator::GetTranslator()->NeedsTranslation(), 0u);
    EXPECT_STREQ(TransString("abc", true).str(), "abc");
    SyncStringTranslator::SetTranslator(&upper);
    EXPECT_STREQ(TransString("abc", true).str(), "ABC");
    // With false the text passes unchanged even while a translator is installed.
    EXPECT_STREQ(TransString("abc", false).str(), "abc");
    // The installed pointer refers to a local object, so it must be withdrawn before the test
    // returns.
    SyncStringTranslator::SetTranslator(nullptr);
}

}  // namespace
