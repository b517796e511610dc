#include "utils/config/cs_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/heap_fault.h"
#include "utils/text/ut_mbcs.h"
#include "utils/ut_alloc.h"

namespace {

struct List {
    a_cs_list_element_list list;
    ~List() { ClearCSList(&list); }
    // name or name{value} per element.
    std::vector<std::string> items() const {
        std::vector<std::string> out;
        for (const a_cs_list_element* e = list.first(); e; e = list.next(e))
            out.push_back(std::string(e->name()) + (e->value() ? "{" + std::string(e->value()) + "}" : ""));
        return out;
    }
    std::string built() const {
        char* text = BuildCSListString(&list);
        std::string out = text ? text : "<null>";
        ut_free(text);
        return out;
    }
};

using Items = std::vector<std::string>;

TEST(CSList, Parse) {
    const struct {
        const char* text;
        int result;
        Items items;  // what the list holds afterwards (also after an error)
    } cases[] = {
        {"tls{a=b},simple", 0, {"tls{a=b}", "simple"}},
        {"tls(identity=a;identity_password=b),simple", 0, {"tls{identity=a;identity_password=b}", "simple"}},
        {"  none  ", 0, {"none"}},
        {"a(b(c)", 0, {"a{b(c)}"}},        // brackets open at the end: the value runs to the end
        {"a(x,y),b", 0, {"a{x,y}", "b"}},  // commas inside brackets belong to the value
        {"a( {b} ) ,c", 0, {"a{ {b} }", "c"}},
        {"a,,b", 0, {"a", "", "b"}},
        {"a, ", 0, {"a"}},
        {"", 0, {}},
        {"x(y) z", 4, {}},
        {"ok,x(y) z", 4, {"ok"}},  // elements before the error stay
        {"x),y", 6, {}},
        {"x(a{b)c}", 6, {}},
        {"x(abc", 6, {}},  // no closing bracket of its kind anywhere
        {"x{a)", 6, {}},
        {"}", 6, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        List l;
        EXPECT_EQ(ParseCSListString(c.text, &l.list, nullptr), c.result);
        EXPECT_EQ(l.items(), c.items);
    }
}

TEST(CSList, AppendsToExistingElementsAndLeavesTextAlone) {
    List l;
    char text[] = "a(1),b";
    ASSERT_EQ(ParseCSListString(text, &l.list, nullptr), 0);
    ASSERT_EQ(ParseCSListString("c", &l.list, nullptr), 0);
    EXPECT_EQ(l.items(), (Items{"a{1}", "b", "c"}));
    EXPECT_STREQ(text, "a(1),b");
    EXPECT_EQ(ParseCSListString(nullptr, &l.list, nullptr), 0);
    EXPECT_EQ(l.items().size(), 3u);
}

TEST(CSList, BuildWritesValuesInBraces) {
    const struct {
        const char* text;
        const char* built;
    } cases[] = {
        {"tls(a=1;b=2) , none", "tls{a=1;b=2},none"},
        {"tls{a=1}", "tls{a=1}"},
        {"a(),b", "a{},b"},
        {"a,,b", "a,,b"},
        {",b", ",b"},  // an empty first name still takes its separator
        {"", "<null>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        List l;
        ASSERT_EQ(ParseCSListString(c.text, &l.list, nullptr), 0);
        EXPECT_EQ(l.built(), c.built);
        // The built text reads back as the same list.
        if (l.list.first()) {
            List again;
            ASSERT_EQ(ParseCSListString(l.built().c_str(), &again.list, nullptr), 0);
            EXPECT_EQ(again.items(), l.items());
        }
    }
}

// Lead bytes 0x81-0x9F start two-byte characters whose second byte may be any byte.
bool dbcs_multibyte() {
    return true;
}
unsigned dbcs_len(unsigned char lead) {
    return lead >= 0x81 && lead <= 0x9F ? 2 : 1;
}
bool dbcs_locale(UTLocale&, unsigned char*) {
    return false;
}
const UTMbcsFunctions kDbcs = {dbcs_multibyte, dbcs_len, dbcs_locale};

struct DbcsScope {
    DbcsScope() { ut_mbcs_set(&kDbcs); }
    ~DbcsScope() { ut_mbcs_set(nullptr); }
};

TEST(CSList, BracketWalkStepsOverTrailBytes) {
    DbcsScope dbcs;
    // The trail byte of \x81) is no closing bracket, and \x81 followed by a blank is not
    // trimmed as a blank.
    List l;
    EXPECT_EQ(ParseCSListString("n\x81 (v\x81)w),x", &l.list, nullptr), 0);
    EXPECT_EQ(l.items(), (Items{"n\x81 {v\x81)w}", "x"}));
}

TEST(CSList, OutOfMemory) {
    for (int64_t skip = 0; skip < 6; ++skip) {
        SCOPED_TRACE(skip);
        List l;
        int result;
        {
            testkit::FatalCapture quiet;
            testkit::HeapFault fault(skip, 1);
            result = ParseCSListString("a(1),b(2),c", &l.list, nullptr);
        }
        if (result == 0) {
            EXPECT_EQ(l.items(), (Items{"a{1}", "b{2}", "c"}));
        } else {
            EXPECT_EQ(result, 1);
        }
    }
    List l;
    ASSERT_EQ(ParseCSListString("a", &l.list, nullptr), 0);
    testkit::FatalCapture quiet;
    testkit::HeapFault fault;
    EXPECT_EQ(BuildCSListString(&l.list), nullptr);
}

}  // namespace
