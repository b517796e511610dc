/*
 * Tests the option-list parser, the provider mutex, the provider-side log and error helpers, and
 * DBTYCIError. The provider callbacks are small functions that forward to the ut_ allocator or
 * record their calls in a Calls object passed as context. The message tests write a resource file
 * whose texts repeat their own number and arguments, so the formatted result shows which message
 * and which argument GetString picked.
 */
#include "security/tyci_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/tyci_options.h"
#include "testkit/heap_fault.h"
#include "testkit/resfile_writer.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/langstring.h"
#include "utils/ut_alloc.h"

using testkit::ResFileSpec;
using testkit::ScopedEnv;
using testkit::TempDir;

namespace {

// Flattens a list to "name=value" strings in list order, so one comparison covers names, values
// and order. A null list gives an empty vector.
std::vector<std::string> names(_a_tyci_user_option* list) {
    std::vector<std::string> out;
    for (; list; list = list->next) out.push_back(std::string(list->name) + "=" + list->value);
    return out;
}

}  // namespace

// ---- Option lists ---------------------------------------------------------------------------------

TEST(TYCIOptions, ParsesPairsInOrder) {
    _a_tyci_user_option* list = nullptr;
    char* key = nullptr;
    ASSERT_EQ(ParseTYCIOptionString("tls_type=rsa;FIPS=yes", &list, &key), 0);
    EXPECT_EQ(names(list), (std::vector<std::string>{"tls_type=rsa", "FIPS=yes"}));
    EXPECT_EQ(key, nullptr);
    EXPECT_STREQ(_TYCI_getOption(list, "fips"), "yes");
    // A lookup marks the entry it finds as used. Only "fips" has been asked for so far, so the
    // first entry is still unmarked.
    EXPECT_EQ(list->used, 0);
    EXPECT_EQ(list->next->used, 1);
    // A null-terminated array of names to try: "missing" is not in the list, and "TLS_TYPE"
    // matches tls_type because case is ignored.
    const char* alternatives[] = {"missing", "TLS_TYPE", nullptr};
    EXPECT_STREQ(_TYCI_getOption(list, alternatives), "rsa");
    EXPECT_EQ(_TYCI_getOption(list, "absent"), nullptr);
    EXPECT_EQ(_TYCI_getOption(nullptr, "fips"), nullptr);
    FreeTYCIOptions(list);

    // Covers '#' as a separator in place of '=', blanks around names and values, a quoted value
    // that keeps its semicolon, and an empty value.
    ASSERT_EQ(ParseTYCIOptionString("a#1; b = 'x;y' ;c=", &list, &key), 0);
    EXPECT_EQ(names(list), (std::vector<std::string>{"a=1", "b=x;y", "c="}));
    FreeTYCIOptions(list);
}

// Syntax errors: the parser's code, an empty list, and the key accepted last before the fault.
TEST(TYCIOptions, SyntaxErrorsNameTheirKey) {
    // In "a=1;broken" the last accepted name is a. In "a=1;b='open" the name b was accepted before
    // its value failed, so b is reported.
    struct Case {
        const char* text;
        int code;
        const char* key;
    } cases[] = {
        {"", 0, nullptr},        {"novalue", 2, nullptr}, {"a=1;broken", 2, "a"},
        {"a=1;b='open", 3, "b"}, {"a='x' junk", 7, "a"},
    };
    for (const Case& c : cases) {
        // Both outputs start as the invalid pointer 1, so the null checks below pass only if the
        // parser writes them itself.
        _a_tyci_user_option* list = reinterpret_cast<_a_tyci_user_option*>(1);
        char* key = reinterpret_cast<char*>(1);
        EXPECT_EQ(ParseTYCIOptionString(c.text, &list, &key), c.code) << c.text;
        if (c.code) {
            EXPECT_EQ(list, nullptr) << c.text;
        }
        if (c.key)
            EXPECT_STREQ(key, c.key) << c.text;
        else
            EXPECT_EQ(key, nullptr) << c.text;
        // The reported key belongs to the caller, who frees it with ut_free.
        ut_free(key);
        FreeTYCIOptions(list);
    }
    _a_tyci_user_option* list = nullptr;
    // The key output is optional: a null pointer is accepted for it.
    EXPECT_EQ(ParseTYCIOptionString(nullptr, &list, nullptr), 0);
    EXPECT_EQ(list, nullptr);
}

TEST(TYCIOptions, NameLists) {
    const char* list[] = {"CRC32", "CRC", nullptr};
    const char* empty[] = {nullptr};
    EXPECT_EQ(_TYCI_IsNameInList("crc", list), 1);
    // "CRC3" is the start of "CRC32" but no match, as whole names are compared.
    EXPECT_EQ(_TYCI_IsNameInList("CRC3", list), 0);
    EXPECT_EQ(_TYCI_IsNameInList(nullptr, list), 0);
    EXPECT_EQ(_TYCI_IsNameInList("crc", empty), 0);
    EXPECT_EQ(_TYCI_IsNameInList("crc", nullptr), 0);
}

// ---- Lock objects and provider helpers ------------------------------------------------------------

namespace {

// Serves as the callbacks' context pointer; each mutex callback adds to its own counter.
struct Calls {
    int created = 0, destroyed = 0, got = 0, given = 0;
    std::vector<std::string> logged;
};

void* cb_alloc(void*, size_t n) {
    return ut_alloc(n);
}
void* cb_realloc(void*, void* p, size_t n) {
    return ut_realloc(p, n);
}
void cb_free(void*, void* p) {
    ut_free(p);
}
void cb_log(void* c, int level, const char* text, const void*, size_t length) {
    // The level is printed as unsigned so that a set top bit shows up as a large number. A null
    // text means a data record, which is logged by its length alone.
    static_cast<Calls*>(c)->logged.push_back(std::to_string(static_cast<unsigned>(level)) + ":" +
                                             (text ? text : "data" + std::to_string(length)));
}
void* cb_create(void* c) {
    ++static_cast<Calls*>(c)->created;
    // The context doubles as the mutex handle; what matters is that it is not null.
    return c;
}
void cb_destroy(void* c, void*) {
    ++static_cast<Calls*>(c)->destroyed;
}
void cb_get(void* c, void*) {
    ++static_cast<Calls*>(c)->got;
}
void cb_give(void* c, void*) {
    ++static_cast<Calls*>(c)->given;
}

const a_tyci_callbacks kWithMutex = {cb_alloc,  cb_realloc, cb_free, cb_log,  nullptr,
                                     cb_create, cb_destroy, cb_get,  cb_give, nullptr};
// Lacks the create callback but keeps destroy, get and give, so a call made without a handle would
// show up in the counters.
const a_tyci_callbacks kWithoutMutex = {cb_alloc, cb_realloc, cb_free, cb_log,  nullptr,
                                        nullptr,  cb_destroy, cb_get,  cb_give, nullptr};

}  // namespace

TEST(TYCIMutex, ForwardsOnlyWithAHandle) {
    Calls calls;
    {
        DBTYCIMutex m(&kWithMutex, &calls);
        m.get();
        m.give();
    }
    EXPECT_EQ(calls.created, 1);
    EXPECT_EQ(calls.got, 1);
    EXPECT_EQ(calls.given, 1);
    EXPECT_EQ(calls.destroyed, 1);
    Calls none;
    {
        DBTYCIMutex m(&kWithoutMutex, &none);
        m.get();
        m.give();
    }
    EXPECT_EQ(none.got + none.given + none.destroyed, 0);
}

TEST(TYCIProviderHelpers, LogAndErrorRecords) {
    Calls calls;
    TYCIEnvironment env{&kWithMutex, &calls};
    _TYCI_Log_Text(&env, 2, "n=%d", 5);
    // The Int variants set the top bit of the level: 1 becomes 2147483648 + 1 = 2147483649, and
    // level 4 for data becomes 2147483652.
    _TYCI_Int_Log_Text(&env, 1, "%s", std::string(5000, 'x').c_str());
    _TYCI_Log_Data(&env, "abc", 3);
    _TYCI_Int_Log_Data(&env, "ab", 2);
    ASSERT_EQ(calls.logged.size(), 4u);
    EXPECT_EQ(calls.logged[0], "2:n=5");
    EXPECT_EQ(calls.logged[1], "2147483649:" + std::string(4096, 'x'));  // cut to 4097 bytes
    EXPECT_EQ(calls.logged[2], "4:data3");
    EXPECT_EQ(calls.logged[3], "2147483652:data2");
    EXPECT_EQ(_TYCI_Strdup(&env, nullptr), nullptr);

    a_tyci_error err{};
    _TYCIError_SetErrorIfOK(&err, &env, 5, "first");
    _TYCIError_SetErrorIfOK(&err, &env, 6, 9, "second");  // the first error wins
    EXPECT_EQ(err.code, 5u);
    EXPECT_STREQ(err.parms[0], "first");
    // Has to start zeroed, because _TYCIError_Clone first frees whatever parms the target holds.
    a_tyci_error copy{};
    _TYCIError_Clone(&env, &copy, &err);
    EXPECT_EQ(copy.code, 5u);
    EXPECT_STREQ(copy.parms[0], "first");
    EXPECT_EQ(copy.parms[1], nullptr);
    // Unlike the IfOK form this replaces the error already there. The null text also frees
    // "first", so err owns nothing when it is cleared below.
    _TYCIError_SetError(&err, &env, 7, 3, nullptr);
    EXPECT_EQ(err.parms, nullptr);
    EXPECT_EQ(err.system_code, 3u);
    TYCIError_Destroy(&env, &copy);
    EXPECT_EQ(copy.parms, nullptr);
    EXPECT_EQ(_TYCIError_Clear(&err), 0);
    EXPECT_EQ(err.code, 0u);
}

// ---- DBTYCIError ----------------------------------------------------------------------------------

TEST(TYCIError, ParametersAndCopies) {
    DBTYCIError e;
    e.AddParm(nullptr);
    EXPECT_EQ(e.GetParm(0), nullptr);
    e.AddParm("one");
    EXPECT_STREQ(e.GetParm(0), "one");
    EXPECT_EQ(e.GetParm(1), nullptr);
    e.AddParm("two");
    EXPECT_STREQ(e.GetParm(1), "two");

    DBTYCIError other;
    other.CloneFrom(&e);
    EXPECT_STREQ(other.GetParm(1), "two");
    other.CloneFrom(&other);  // onto itself: nothing changes
    EXPECT_STREQ(other.GetParm(0), "one");
    other.CloneFrom(nullptr);
    EXPECT_EQ(other.code(), 58u);
    EXPECT_EQ(other.system_code(), 0u);
    EXPECT_EQ(other.GetParm(0), nullptr);

    // The source array lives on the stack and its texts are literals, so e must hold copies that
    // it can free itself.
    char* parms[] = {const_cast<char*>("p"), nullptr};
    a_tyci_error source{31, 4, parms, 0, 0};
    e._CloneFrom(&source, 1);
    EXPECT_EQ(e.code(), 31u);
    EXPECT_EQ(e.system_code(), 4u);
    EXPECT_STREQ(e.GetParm(0), "p");
    EXPECT_EQ(e.GetParm(1), nullptr);
    e._CloneFrom(nullptr, 0);
    EXPECT_EQ(e.code(), 58u);
    e.Clear();
    EXPECT_EQ(e.code(), 0u);
}

TEST(TYCIError, AllocationFailuresKeepTheRecordSound) {
    testkit::FatalCapture quiet;
    DBTYCIError e;
    e.AddParm("kept");
    {
        // The fault lasts until the end of the block, so the checks after it run with a working
        // heap.
        testkit::HeapFault fault;
        e.AddParm("lost");
    }
    EXPECT_STREQ(e.GetParm(0), "kept");
    EXPECT_EQ(e.GetParm(1), nullptr);
    char* parms[] = {const_cast<char*>("a"), const_cast<char*>("b"), nullptr};
    a_tyci_error source{9, 1, parms, 0, 0};
    {
        testkit::HeapFault fault;
        e._CloneFrom(&source, 1);
    }
    EXPECT_EQ(e.code(), 9u);  // code and system code are still set
    // The old text "kept" was freed before the copy was tried, so the list is empty and does not
    // fall back to it.
    EXPECT_EQ(e.GetParm(0), nullptr);
}

// Codes formatted through a resource file whose texts show their number and arguments.
class TYCIErrorText : public ::testing::Test {
  protected:
    void SetUp() override {
        ResFileSpec s;
        s.texts[RESFILE_MSG_CHARSET] = testkit::charset_text("utf8", "en");
        s.texts[RESFILE_MSG_VERSION] = "170";
        s.texts[29152] = "#29152|%1|%2";
        s.texts[17587] = "#17587|%1!d!";
        s.texts[13974] = "#13974|%1!d!";
        s.texts[13972] = "#13972|%1";
        s.texts[17440] = "#17440";
        dir_.write("dbrqen17.res", build_resfile(s).bytes);
        // These settings are locals of SetUp, so Init has to run before it returns.
        ScopedEnv res("VORN_RES_DIR", dir_.path().c_str());
        ScopedEnv root("KXDIR17", nullptr);
        // Closes whatever an earlier test may have left open in the global object before it is set
        // up again.
        OSLangString.Fini();
        ASSERT_EQ(OSLangString.Init("en", UTLocale::GetCharsetInfoFromID(CSID_UTF8), 0), LS_INIT_SUCCESS);
    }
    void TearDown() override { OSLangString.Fini(); }

    std::string text(DBTYCIError& e, const char* parameter = nullptr) {
        // The buffer starts filled, so an empty result for code 0 proves that GetString cleared
        // it.
        char buffer[256] = "junk";
        e.GetString(&OSLangString, buffer, sizeof buffer, parameter);
        return buffer;
    }

    TempDir dir_;
};

TEST_F(TYCIErrorText, MessagesByCode) {
    DBTYCIError e;
    EXPECT_EQ(text(e), "");  // code 0
    e.Set(41, "libvorncryptokernel.so");
    EXPECT_EQ(text(e), "#29152|libvorncryptokernel.so|LD_LIBRARY_PATH");
    e.Set(26, "libcryptrsa17_r.so");
    EXPECT_EQ(text(e), "#13972|libcryptrsa17_r.so");
    EXPECT_EQ(text(e, "given.so"), "#13972|given.so");  // an explicit parameter wins
    // Setting the code again without a parameter drops the earlier library name, and the
    // placeholder is filled with an empty string.
    e.Set(26);
    EXPECT_EQ(text(e), "#13972|");  // no parameter at all
    e.Set(58, nullptr, 12);
    EXPECT_EQ(text(e), "#17587|12");
    e.Set(3, nullptr, 5);
    EXPECT_EQ(text(e), "#13974|5");
    // Message 17440 takes no argument, so the stored parameter does not appear.
    e.Set(21, "ignored");
    EXPECT_EQ(text(e), "#17440");
    e.Set(999, nullptr, 5);
    EXPECT_EQ(text(e), "#17587|5");

    // Both calls return before the first byte is written: one for the zero size, the other for the
    // missing message source.
    char untouched[4] = "abc";
    e.GetString(&OSLangString, untouched, 0, nullptr);
    e.GetString(nullptr, untouched, sizeof untouched, nullptr);
    EXPECT_STREQ(untouched, "abc");
}

TEST(TYCIError, MessageTable) {
    // Covers each argument kind, then codes 11, 39, 43, 55, 58 and 59, which have no row and must
    // report the fallback with the system code.
    struct Case {
        unsigned code, message, parameter, system;
    } cases[] = {{1, 17590, 0, 0},  {32, 14909, 0, 0}, {54, 29496, 0, 0}, {2, 9845, 1, 0},
                 {41, 29152, 1, 0}, {57, 29695, 1, 0}, {3, 13974, 0, 1},  {10, 11237, 0, 1},
                 {24, 17591, 0, 1}, {11, 17587, 0, 1}, {39, 17587, 0, 1}, {43, 17587, 0, 1},
                 {55, 17587, 0, 1}, {58, 17587, 0, 1}, {59, 17587, 0, 1}};
    for (const Case& c : cases) {
        DBTYCIError e;
        e.Set(c.code);
        // The value 9 is neither 0 nor 1, so a flag left unwritten would fail the check.
        unsigned parameter = 9, system = 9;
        EXPECT_EQ(e._getTlsErrorId(&parameter, &system), c.message) << c.code;
        EXPECT_EQ(parameter, c.parameter) << c.code;
        EXPECT_EQ(system, c.system) << c.code;
    }
}
