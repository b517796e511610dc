/*
 * Checks the option list through its public calls: parsing, look-ups with marks, prefixes, typed
 * values, edits, writing back, sublists and running out of memory. Most tests parse a short text
 * into a List holder and compare the nodes rendered as strings, so one comparison covers names,
 * values, quotes and order. Expected results are bare numbers equal to the result codes: 0
 * success, 1 no memory, 2 bad form, 3 not found, 4 no value, 5 unclosed. Lists and nodes are local
 * to each test, so the tests can run in any order.
 */
#include "utils/config/option_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testkit/heap_fault.h"

namespace {

// Owns one list and releases it with Destroy on scope exit, also when an ASSERT leaves the test
// early. Do not copy a List: both objects would hold the same pointer and Destroy would run twice
// on it.
struct List {
    OptionList* l = CreateOptionList();
    ~List() {
        if (l) l->Destroy();
    }
    OptionList* operator->() { return l; }
    // name=value per node; enclosed values show their quote.
    std::vector<std::string> nodes() const {
        std::vector<std::string> out;
        for (const OptionListNode* n = l->first(); n; n = n->next()) {
            // The quote is kept in the node's enclosing mark and not in the value, so it is put
            // back here. That makes x= and y="" compare differently although both values are
            // empty.
            std::string q = (n->flags() & OPTION_ENCLOSED) ? std::string(1, n->enclosing()) : "";
            out.push_back(std::string(n->name()) + "=" + q + n->value() + q);
        }
        return out;
    }
};
using Nodes = std::vector<std::string>;

// Pairs before a bad one stay in the list, and the error location is the start of the failing
// pair: in "a=1; b=(x" that is offset 5, after the space. Parsing stops there, so in "a=1;b;c=2"
// the pair c=2 never becomes a node.
TEST(OptionList, Parse) {
    const struct {
        const char* text;
        int result;
        Nodes nodes;
        int error_at;  // offset of the error location, -1: none
    } cases[] = {
        {"a=1; b = 'x;y' ;c=(p;q)", 0, {"a=1", "b='x;y'", "c=(p;q)"}, -1},
        {"", 0, {}, -1},
        {" ;; \n;", 0, {}, -1},
        // The name rules know no brackets: the "=" inside ends the name.
        {"host=h;tls(cert=x.pem)", 0, {"host=h", "tls(cert=x.pem)"}, -1},
        {"a=1;b", 4, {"a=1"}, 4},
        {"a=1;b;c=2", 4, {"a=1"}, 4},
        {"a='x", 5, {}, 0},
        {"a=1; b=(x", 5, {"a=1"}, 5},
        {"x=;y=\"\"", 0, {"x=", "y=\"\""}, -1},
        {"k#v", 0, {"k=v"}, -1},
        {"=5", 4, {}, 0},
        {"a=1;=5", 4, {"a=1"}, 4},
        {"t=tls{a=1;b=2} ; u = \"q\"", 0, {"t=tls{a=1;b=2}", "u=\"q\""}, -1},
        {"a='x'y;b=2", 0, {"a='x'y", "b=2"}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        for (bool copy : {false, true}) {
            List l;
            // The in-place parse cuts its text, which a string literal does not allow, so each
            // round gets its own writable copy. c.text stays whole for the comparisons below.
            std::string text = c.text;
            EXPECT_EQ(l->Parse(text.data(), copy), c.result);
            EXPECT_EQ(l.nodes(), c.nodes);
            const char* at = l->GetParseErrorLocation();
            if (c.error_at < 0) {
                EXPECT_EQ(at, nullptr);
            } else if (at) {
                // In place the location points into our text; copied, into the list's copy.
                EXPECT_STREQ(at, c.text + c.error_at);
                if (!copy) {
                    EXPECT_EQ(at, text.data() + c.error_at);
                }
            } else {
                ADD_FAILURE() << "no error location";
            }
            EXPECT_EQ(l->count(), c.nodes.size());
            // Validation agrees and reports positions in the caller's text.
            const char* where = nullptr;
            EXPECT_EQ(OptionList::Validate(c.text, &where), c.result);
            EXPECT_EQ(where, c.error_at < 0 ? nullptr : c.text + c.error_at);
            where = nullptr;
            EXPECT_EQ(OptionList::Validate(c.text, std::strlen(c.text), &where), c.result);
            EXPECT_EQ(where, c.error_at < 0 ? nullptr : c.text + c.error_at);
        }
    }
}

TEST(OptionList, ParseWithLengthReadsOnlyThatMuch) {
    List l;
    const char text[] = "a=1;b=2;c=3";
    // The first 7 characters are "a=1;b=2". The UL suffix selects the length overload; a plain int
    // would be ambiguous between that one and the bool one.
    EXPECT_EQ(l->Parse(text, 7UL), 0);
    EXPECT_EQ(l.nodes(), (Nodes{"a=1", "b=2"}));
    // A length of zero and a null text both count as empty input: they succeed and add no nodes.
    EXPECT_EQ(l->Parse(text + 8, 0UL), 0);
    EXPECT_EQ(l->Parse(nullptr, true), 0);
    // A second copying parse appends and keeps the first copy alive.
    EXPECT_EQ(l->Parse("d=4", true), 0);
    EXPECT_EQ(l.nodes(), (Nodes{"a=1", "b=2", "d=4"}));
    EXPECT_STREQ(text, "a=1;b=2;c=3");
}

TEST(OptionList, LaterNodesTakePrecedence) {
    List l;
    ASSERT_EQ(l->Parse("port=1;Port=2;other=x", true), 0);
    const char* value = nullptr;
    // Names compare without regard to case, so "PORT" matches both port=1 and Port=2, and the
    // later one supplies the value.
    EXPECT_EQ(l->GetValue(&value, "PORT", OPTION_MARK_USED | OPTION_MARK_SUPERSEDED), 0);
    EXPECT_STREQ(value, "2");
    const OptionListNode* first = l->first();
    EXPECT_TRUE(first->flags() & OPTION_SUPERSEDED);
    EXPECT_FALSE(first->next()->flags() & OPTION_SUPERSEDED);
    // Both were looked at; "other" was not.
    EXPECT_EQ(l->FindFirst(OPTION_UNUSED), first->next()->next());
    EXPECT_EQ(l->FindNext(OPTION_UNUSED, first->next()->next()), nullptr);
    EXPECT_EQ(l->GetValue(&value, "missing", 0), 3);

    // Without the mark bits nothing changes.
    List m;
    ASSERT_EQ(m->Parse("p=1;p=2", true), 0);
    EXPECT_EQ(m->GetValue(&value, "p", 0), 0);
    // The whole flag word is compared, so a stray used or superseded mark from the look-up above
    // would show.
    EXPECT_EQ(m->first()->flags(), OPTION_UNUSED);

    // FindNext walks the matches and marks each previous one superseded.
    OptionListNode* n = m->FindFirst("p", 0);
    ASSERT_NE(n, nullptr);
    OptionListNode* next = m->FindNext("p", n, OPTION_MARK_SUPERSEDED);
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(next->value(), "2");
    EXPECT_TRUE(n->flags() & OPTION_SUPERSEDED);
    EXPECT_EQ(m->FindNext("p", next, 0), nullptr);
}

TEST(OptionList, Prefixes) {
    List l;
    // The indices into flags below follow the order of these pairs: 0 is tls_port, 1 is port, 4 is
    // http_port and 5 is tls.
    ASSERT_EQ(l->Parse("tls_port=5;port=7;tls:host=h;tlsport=9;http_port=8;tls=x", true), 0);
    const char* prefixes[] = {"tls", "!http"};
    const char* names[] = {"tls"};
    EXPECT_EQ(l->ProcessPrefixes(prefixes, 2, names, 1), 0);
    const char* value = nullptr;
    // http_port=8 comes later still, so getting 5 also shows that the node with the negated prefix
    // is passed over.
    EXPECT_EQ(l->GetValue(&value, "port", OPTION_MARK_SUPERSEDED), 0);
    EXPECT_STREQ(value, "5");  // the prefixed node wins over a later plain one
    EXPECT_EQ(l->GetValue(&value, "host", 0), 0);
    EXPECT_STREQ(value, "h");
    EXPECT_EQ(l->GetValue(&value, "tlsport", 0), 0);  // no separator: no prefix
    EXPECT_EQ(l->GetValue(&value, "tls", 0), 0);      // a name equal to the prefix stays itself
    EXPECT_STREQ(value, "x");
    // The negated prefix hides its node from FindLast.
    uint16_t flags[6];
    int i = 0;
    // The loop has no bound of its own: another pair in the text above needs a larger flags array.
    for (const OptionListNode* n = l->first(); n; n = n->next()) flags[i++] = n->flags();
    EXPECT_TRUE(flags[0] & OPTION_PREFIXED);
    EXPECT_TRUE(flags[1] & OPTION_SUPERSEDED);  // port=7 lost to tls_port
    EXPECT_TRUE(flags[4] & OPTION_NEGATED);
    EXPECT_FALSE(flags[5] & OPTION_PREFIXED);
}

// Each value is read four ways: as a number with units allowed, as a plain number, as a flag and
// as a range. A number too large for 32 bits is held at 4294967295, as 5000000g shows, and a
// leading 0 means octal, so 010 is 8. A single number read as a range gives 0 up to that number.
TEST(OptionList, TypedValues) {
    const struct {
        const char* value;
        int number_units, number_plain;
        unsigned number;
        int flag;
        bool yes;
        int range;
        unsigned low, high;
    } cases[] = {
        {"4k", 0, 2, 4096, 2, false, 2, 0, 0},
        {"0x10", 0, 0, 16, 2, false, 0, 16, 0},
        {"010", 0, 0, 8, 2, false, 0, 8, 0},
        {"5000000g", 0, 2, 4294967295u, 2, false, 2, 0, 0},
        {"99999999999", 0, 0, 4294967295u, 2, false, 2, 0, 0},  // a range is refused, not cut
        {"x", 2, 2, 0, 2, false, 2, 0, 0},
        {"4kb", 2, 2, 0, 2, false, 2, 0, 0},
        {"1", 0, 0, 1, 0, true, 0, 1, 0},
        {"Off", 2, 2, 0, 0, false, 2, 0, 0},
        {"TRUE", 2, 2, 0, 0, true, 2, 0, 0},
        {"1000-2000", 2, 2, 0, 2, false, 0, 1000, 2000},
        {"1000-", 2, 2, 0, 2, false, 2, 0, 0},
        {"1-2-3", 2, 2, 0, 2, false, 2, 0, 0},
        {"", 2, 2, 0, 2, false, 2, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        List l;
        ASSERT_EQ(l->Append("v", c.value, true), 0);
        // No expected number in the table is 7, so a call that reports success without storing a
        // result is caught.
        unsigned number = 7, low = 7, high = 7;
        bool flag = false;
        EXPECT_EQ(l->GetValue(&number, "v", true, 0), c.number_units);
        if (c.number_units == 0) {
            EXPECT_EQ(number, c.number);
        }
        // Only the result code is checked here; the number itself is compared for the reading with
        // units.
        EXPECT_EQ(l->GetValue(&number, "v", false, 0), c.number_plain);
        EXPECT_EQ(l->GetValue(&flag, "v", 0), c.flag);
        if (c.flag == 0) {
            EXPECT_EQ(flag, c.yes);
        }
        EXPECT_EQ(l->GetValue(&low, &high, "v", 0), c.range);
        if (c.range == 0) {
            EXPECT_EQ(low, c.low);
            EXPECT_EQ(high, c.high);
        }
    }
}

TEST(OptionList, UnderscoreNamesStartUsed) {
    List l;
    ASSERT_EQ(l->Parse("_hidden=1;shown=2", true), 0);
    OptionListNode* unused = l->FindFirst(OPTION_UNUSED);
    ASSERT_NE(unused, nullptr);
    EXPECT_STREQ(unused->name(), "shown");
}

TEST(OptionList, EditingTheList) {
    List l;
    ASSERT_EQ(l->Parse("a=1;b=2;c=3", true), 0);
    OptionListNode* b = l->FindFirst("b", 0);
    ASSERT_EQ(l->Insert("x", "9", b, true), 0);
    EXPECT_EQ(l.nodes(), (Nodes{"a=1", "x=9", "b=2", "c=3"}));
    // A position that is null or not a node of this list gives 3 and inserts nothing.
    EXPECT_EQ(l->Insert("y", "8", nullptr, true), 3);
    OptionListNode stranger;
    EXPECT_EQ(l->Insert("y", "8", &stranger, true), 3);
    EXPECT_EQ(l->Insert(b, l->first()), 0);  // a copy of b before a
    EXPECT_EQ(l.nodes(), (Nodes{"b=2", "a=1", "x=9", "b=2", "c=3"}));
    const char* names[] = {"b", "zzz"};
    // One matching name is enough for success: both b nodes go, and the absent "zzz" does not turn
    // the result into 3.
    EXPECT_EQ(l->Delete(names, 2), 0);
    EXPECT_EQ(l.nodes(), (Nodes{"a=1", "x=9", "c=3"}));
    EXPECT_EQ(l->Delete("b"), 3);
    EXPECT_EQ(l->Delete(&stranger), 3);
    // The cast picks the node overload; a bare nullptr would fit the name overload equally well.
    EXPECT_EQ(l->Delete(static_cast<OptionListNode*>(nullptr)), 3);
    // c is the last node, so this removal has to move the list's tail back to x.
    EXPECT_EQ(l->Delete("c"), 0);
    ASSERT_EQ(l->Append("d", "4", false), 0);  // the tail pointer followed the delete
    EXPECT_EQ(l.nodes(), (Nodes{"a=1", "x=9", "d=4"}));
    EXPECT_EQ(l->count(), 3u);

    // Bit 64 lies outside the OPTION_ flags, so it cannot be confused with a mark set by the list.
    // The result is 1 with one node named a, not the 0 that means success elsewhere.
    EXPECT_EQ(l->SetFlags("a", 64), 1);
    EXPECT_TRUE(l->first()->flags() & 64);
    EXPECT_EQ(l->UnsetFlags("a", 64 | OPTION_UNUSED), 1);
    EXPECT_EQ(l->first()->flags(), 0);

    // A copied node keeps its enclosing quote.
    List q;
    ASSERT_EQ(q->Parse("s='v'", true), 0);
    ASSERT_EQ(l->Append(q.l->first()), 0);
    EXPECT_EQ(l.nodes().back(), "s='v'");
}

TEST(OptionList, WriteToBuffer) {
    List l;
    ASSERT_EQ(l->Append("a", "1", true), 0);
    List q;
    ASSERT_EQ(q->Parse("b=\"x\"", true), 0);
    ASSERT_EQ(l->Append(q.l->first()), 0);
    // "a=1;" takes 4 characters and b="x"; takes 6; the terminator makes 11.
    EXPECT_EQ(l->WriteToBuffer(nullptr, 0, ';'), 11u);
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(l->WriteToBuffer(buffer, sizeof buffer, ';'), 11u);
    EXPECT_STREQ(buffer, "a=1;b=\"x\";");
    std::memset(buffer, '#', sizeof buffer);
    // Size 6 leaves room for 5 characters and the terminator. The '#' fill shows that the byte
    // after them is not written, while the result is still the full 11.
    EXPECT_EQ(l->WriteToBuffer(buffer, 6, ','), 11u);
    EXPECT_STREQ(buffer, "a=1,b");  // cut, terminated within the size
    EXPECT_EQ(buffer[6], '#');
    // With size 0 not even a terminator is written, so the 'a' of the previous call remains.
    EXPECT_EQ(l->WriteToBuffer(buffer, 0, ','), 11u);
    EXPECT_EQ(buffer[0], 'a');
}

TEST(OptionList, SubLists) {
    List l;
    ASSERT_EQ(l->Parse("t=tls(trusted_certificates=x.pem);p=plain", true), 0);
    const char *name = nullptr, *sub = nullptr;
    OptionListNode* t = l->FindFirst("t", 0);
    ASSERT_EQ(t->DetachSubList(&name, &sub), 0);
    EXPECT_STREQ(name, "tls");
    EXPECT_STREQ(sub, "trusted_certificates=x.pem");
    const char *again_name = nullptr, *again_sub = nullptr;
    ASSERT_EQ(t->DetachSubList(&again_name, &again_sub), 0);
    // Pointers are compared, not text: a second split must return the node's kept copies, or
    // pointers handed out earlier could go stale.
    EXPECT_EQ(again_name, name);  // the same copies
    EXPECT_EQ(l->FindFirst("p", 0)->DetachSubList(&name, &sub), 3);
    // Parsing would refuse the open bracket with 5, so the value is put in through Append, which
    // stores it unchecked.
    ASSERT_EQ(l->Append("u", "tls(open", true), 0);
    EXPECT_EQ(l->FindFirst("u", 0)->DetachSubList(&name, &sub), 4);
}

TEST(OptionList, SettingANodeDropsWhatBelongedToTheOldText) {
    OptionListNode n;
    ASSERT_EQ(n.Set("tls_port", "5", true), 0);
    ASSERT_TRUE(n.ApplyPrefix("tls"));
    EXPECT_TRUE(n.NameMatches("port"));
    // "ab" is shorter than the old prefix, so a prefix length left from tls_port would make name
    // comparison start beyond the end of the new text.
    ASSERT_EQ(n.Set("ab", "1", true), 0);
    EXPECT_EQ(n.prefix_length(), 0);
    EXPECT_TRUE(n.NameMatches("ab"));
    // A name equal to the prefix has no separator and nothing after it, so no prefix is applied.
    EXPECT_FALSE(n.ApplyPrefix("ab"));
}

TEST(OptionList, OutOfMemory) {
    testkit::FatalCapture quiet;
    {
        testkit::HeapFault fault;
        EXPECT_EQ(CreateOptionList(), nullptr);
    }
    // Tries the failure at eight successive positions. Some may lie beyond the last allocation of
    // the parse, so success is accepted as well as 1.
    for (int64_t skip = 0; skip < 8; ++skip) {
        SCOPED_TRACE(skip);
        // The list is created before the fault begins and destroyed after it ends, so the fault
        // can only strike during Parse.
        List l;
        int result;
        {
            testkit::HeapFault fault(skip, 1);
            result = l->Parse("a=1;b=2;c=3", true);
        }
        EXPECT_TRUE(result == 0 || result == 1);
        if (result == 1) {
            // Nodes linked before the failure may remain, but the full three would mean that
            // nothing was lost.
            EXPECT_LT(l->count(), 3u);
        }
    }
}

}  // namespace
