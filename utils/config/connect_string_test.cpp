/*
 * Checks the connect-string functions from both ends: texts are parsed into records, records are
 * built back into text, and parse codes are turned into messages. Most tests walk a local table of
 * inputs and expected results, with a fresh record per case, so one case cannot leave values
 * behind for the next. Slots are often given as plain numbers, which are row indexes of the main
 * table, so reordering that table breaks the expectations here. The last two tests leave fixed
 * results behind: one makes single allocations fail at successive points, the other sends random
 * records through build and parse and compares every slot.
 */
#include "utils/config/connect_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testkit/heap_fault.h"
#include "testkit/host_locale.h"
#include "testkit/resfile_writer.h"
#include "utils/config/conn_tables.h"
#include "utils/config/connect_test_util.h"
#include "utils/config/ini_scramble.h"
#include "utils/locale/conv/locale.h"
#include "utils/locale/langres.h"
#include "utils/locale/langstring.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

// Under a test.locales run the whole folder runs under that host locale.
KX_HOST_LOCALE_ENVIRONMENT();

namespace {

using conntest::Parms;
using conntest::take;

// Pairs each malformed text with its code and with what the record's error text must name. For a
// badly formed value that is the keyword ("CON='abc' x" gives CON), while for a value rejected by
// its row's check it is the value itself ("ASTOP=maybe" gives maybe). An empty keyword, as in
// "=x", counts as unknown and leaves the error text empty.
TEST(ConnectString, ParseErrors) {
    const struct {
        const char* text;
        int result;
        const char* error;  // the record's error text
    } cases[] = {
        {"UID=dba;CON=\"abc", 3, "CON"},
        {"CON='abc' x", 7, "CON"},
        {"CON='abc';UID=x", 0, ""},
        {"uid=dba;dbf=x.db", 0, ""},  // keywords in any case, whatever the host locale
        {"FOO=1", 5, "FOO"},
        {"UID=a; FOO =1", 5, "FOO"},
        {"UID", 2, "UID"},
        {"UID=a;  PWD", 2, "PWD"},  // from where the keyword begins
        {"UID=a;b c ", 2, "b c"},   // trailing blanks of the text are dropped first
        {"a;b=c", 5, "a;b"},        // a keyword runs to the "="
        {"LINKS=tcpip(host=a;port=1", 6, "LINKS"},
        {"ENC=tls{a=1", 6, "ENC"},
        {"START=server -x tcpip(port=1; host=h)", 6, "START"},
        {"START=server -x tcpip(port=1", 6, "START"},
        {"START=server -x a)", 6, "START"},
        {"START=server -x tcpip(a}", 6, "START"},
        {"START=server -n \"a'b\"", 6, "START"},
        {"START=server -n \"open", 6, "START"},
        {"ASTOP=maybe", 7, "maybe"},
        {"=x", 5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Parms p;
        EXPECT_EQ(ParseEngString(c.text, &p.p), c.result);
        EXPECT_EQ(p.error(), c.error);
        if (c.result == 2) {
            // The error text is the tail of the text at the failing keyword.
            std::string text = c.text;
            // Containment is tested rather than a match at the end, because trailing blanks are
            // dropped before the error is recorded: "UID=a;b c " reports "b c", which is not a
            // suffix of the input.
            EXPECT_NE(text.find(c.error), std::string::npos);
        }
    }
}

// Covers how a value's end is found. A quoted value ends at its closing quote, a doubled quote
// stands for one, and blanks inside the quotes stay; an unquoted value ends at the semicolon and
// loses its outer blanks. In a raw row a semicolon inside brackets does not end the value, and in
// the START row this depends on the switch before the bracket: "-x (a;b)" stays whole, but "srv
// (a;UID=u" ends after "(a".
TEST(ConnectString, ValuesAndQuoting) {
    const struct {
        const char* text;
        unsigned slot;
        const char* value;  // null: not set
    } cases[] = {
        {"UID=dba;CON='it''s';ENG=demo", 8, "it's"},
        {"CON=\"say \"\"hi\"\"\"", 8, "say \"hi\""},
        {"CON=\"it's\"", 8, "it's"},
        {"CON = ' padded '  ;UID=u", 8, " padded "},
        {"CON=  plain value \t ;UID=u", 8, "plain value"},
        {"CON=a#b", 8, "a#b"},
        {"CON#x", 8, "x"},
        {"CON=;UID=u", 8, nullptr},  // empty values store nothing
        {"CON='';UID=u", 8, nullptr},
        {"LINKS=tcpip(host=a;port=1);UID=x", 20, "tcpip(host=a;port=1)"},
        {"LINKS=tcpip{host=a;port=(1;2)};UID=x", 20, "tcpip{host=a;port=(1;2)}"},
        {"LINKS=a(b{c;d)e};UID=x", 20, "a(b{c;d)e}"},   // each bracket kind balances on its own
        {"DBS=tcpip(host=a;UID=x", 4, "tcpip(host=a"},  // not a raw row: the value ends at ";"
        {"START=server -x tcpip(port=1;host=h) -n s;UID=u", 7, "server -x tcpip(port=1;host=h) -n s"},
        {"START=server -xs {a;b} -ec tls(x=1;y=2);UID=u", 7, "server -xs {a;b} -ec tls(x=1;y=2)"},
        {"START=srv -n 'a;b c';UID=u", 7, "srv -n 'a;b c'"},
        {"START=srv (a;UID=u", 7, "srv (a"},  // no group switch: brackets are ordinary
        {"START=srv -X  (a;b)", 7, "srv -X  (a;b)"},
        {"UID=a;UID=b", 0, "b"},  // the last value wins
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Parms p;
        ASSERT_EQ(ParseEngString(c.text, &p.p), 0) << p.error();
        // A null slot means "not given". "CON=" and "CON=''" both end up there, so an empty value
        // cannot be told from an absent keyword after parsing.
        if (c.value) {
            ASSERT_NE(p.at(c.slot), nullptr);
            EXPECT_STREQ(p.at(c.slot), c.value);
        } else {
            EXPECT_EQ(p.at(c.slot), nullptr);
        }
    }
}

// Parses the same 300-character name with the same table twice, so the engine flag is the only
// thing that can explain 250 characters in one record and 300 in the other.
TEST(ConnectString, ServerNameIsCutInEngineModeOnly) {
    std::string name(300, 'n');
    Parms p;
    ASSERT_EQ(ParseEngString(("ENG=" + name).c_str(), &p.p), 0);
    EXPECT_EQ(std::strlen(p.at(5)), 250u);
    Parms q;
    // ParseKeyValueString expects a record that already has its slots, unlike ParseEngString,
    // which sets them up itself.
    ASSERT_TRUE(InitSizedStringParms(&q.p, ESQLRT_ROWS));
    ASSERT_EQ(ParseKeyValueString(("ENG=" + name).c_str(), &q.p, MapEsqlRtOptionTable, false, false, false,
                                  nullptr),
              0);
    EXPECT_EQ(std::strlen(q.at(5)), 300u);
}

TEST(ConnectString, KeepIgnoreAndOrder) {
    Parms p;
    ASSERT_TRUE(InitSizedStringParms(&p.p, ESQLRT_ROWS));
    // One entry per row and one more for the closing -1, which is needed when every row receives a
    // value.
    int32_t order[ESQLRT_ROWS + 1];
    // Of the six pairs, four are stored. UID=b is refused because slot 0 is already filled, and it
    // adds no second entry to the order. Foo is unknown and skipped; its value "(x;y)" is read
    // whole because LINKS, a raw row, was matched just before. That leaves rows 0, 5, 20, 1 and
    // then -1.
    ASSERT_EQ(ParseKeyValueString("UID=a;ENG=e;UID=b;LINKS=l;Foo=(x;y);PWD=p", &p.p, MapEsqlRtOptionTable,
                                  true, true, true, order),
              0);
    EXPECT_STREQ(p.at(0), "a");  // keep: the first value stays
    EXPECT_STREQ(p.at(1), "p");
    EXPECT_EQ(order[0], 0);
    EXPECT_EQ(order[1], 5);
    EXPECT_EQ(order[2], 20);
    EXPECT_EQ(order[3], 1);
    EXPECT_EQ(order[4], -1);

    // Without keep, a keyword repeated more often than the table has rows still fits the
    // order array: a row is listed once.
    Parms q;
    ASSERT_TRUE(InitSizedStringParms(&q.p, CPOOL_ROWS));
    std::string many;
    // Produces "TO=0;" to "TO=19;". Each pair replaces the one before, so slot 0 ends as "19",
    // while the order array must list row 0 once instead of twenty times.
    for (int i = 0; i < 20; ++i) many += "TO=" + std::to_string(i) + ";";
    int32_t small[CPOOL_ROWS + 1];
    ASSERT_EQ(ParseKeyValueString(many.c_str(), &q.p, MapCPoolOptionTable, false, false, false, small), 0);
    EXPECT_STREQ(q.at(0), "19");
    EXPECT_EQ(small[0], 0);
    EXPECT_EQ(small[1], -1);

    // An unknown keyword's value is read by the rules of the row matched last.
    Parms r;
    ASSERT_TRUE(InitSizedStringParms(&r.p, ESQLRT_ROWS));
    // Foo takes "(a;b)" as one value here, so the next keyword found is UID and its "u" is stored.
    // The same Foo after a plain row, tested next, swallows the UID keyword instead.
    ASSERT_EQ(ParseKeyValueString("LINKS=x;Foo=(a;b);UID=u", &r.p, MapEsqlRtOptionTable, true, false, true,
                                  nullptr),
              0);
    EXPECT_STREQ(r.at(0), "u");
    Parms s;
    ASSERT_TRUE(InitSizedStringParms(&s.p, ESQLRT_ROWS));
    // After a plain row the value ends at the first ";", and "b);UID" is then an unknown
    // keyword whose value is dropped.
    EXPECT_EQ(
        ParseKeyValueString("UID=x;Foo=(a;b);UID=u", &s.p, MapEsqlRtOptionTable, true, false, true, nullptr),
        0);
    EXPECT_STREQ(s.at(0), "x");

    // The order array is ended after a failure too.
    Parms t;
    ASSERT_TRUE(InitSizedStringParms(&t.p, ESQLRT_ROWS));
    int32_t after[ESQLRT_ROWS + 1];
    // With ignore off, X stops the parse with code 5. Row 0 was stored before that, so the order
    // array must read 0, -1 and can be walked even after an error.
    EXPECT_EQ(ParseKeyValueString("UID=a;X=1", &t.p, MapEsqlRtOptionTable, true, false, false, after), 5);
    EXPECT_EQ(after[0], 0);
    EXPECT_EQ(after[1], -1);
    // A null text counts as a text without pairs: the result is 0, and the -1 overwrites the 0
    // that the previous call left in the first entry.
    EXPECT_EQ(ParseKeyValueString(nullptr, &t.p, MapEsqlRtOptionTable, true, false, false, after), 0);
    EXPECT_EQ(after[0], -1);
}

// The first call sets up the slots, and the append works on that same record: UID is replaced,
// while ENG, which the second text does not mention, must survive.
TEST(ConnectString, AppendReplacesEarlierValues) {
    Parms p;
    ASSERT_EQ(ParseEngString("UID=a;ENG=e", &p.p), 0);
    ASSERT_EQ(ParseEngStringAppend("UID=b", &p.p), 0);
    EXPECT_STREQ(p.at(0), "b");
    EXPECT_STREQ(p.at(5), "e");
}

// The four comma-separated fields go to slots 0, 1, 3 and 8, and slot 5 receives the database name
// taken from the file field, so "x:\dir\my.db.bak" yields "my". Empty fields stay null without
// shifting the later ones. A fifth field gives code 7 with the error text starting at its comma,
// and the fields already read remain in the record.
TEST(ConnectString, PositionalForm) {
    const struct {
        const char* text;
        int result;
        const char* uid;
        const char* pwd;
        const char* dbf;
        const char* con;
        const char* eng;
        const char* error;
    } cases[] = {
        {"dba,sql,/db/demo.db,c1", 0, "dba", "sql", "/db/demo.db", "c1", "demo", ""},
        {",pw", 0, nullptr, "pw", nullptr, nullptr, nullptr, ""},
        {"u", 0, "u", nullptr, nullptr, nullptr, nullptr, ""},
        {"u,,x:\\dir\\my.db.bak", 0, "u", nullptr, "x:\\dir\\my.db.bak", nullptr, "my", ""},
        {"a,b,c,d,e", 7, "a", "b", "c", "d", "c", ",e"},
        {"a,b,c,,e", 7, "a", "b", "c", nullptr, "c", ",e"},
        {"", 0, nullptr, nullptr, nullptr, nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Parms p;
        EXPECT_EQ(ParseStringParmsStringOnly(c.text, &p.p), c.result);
        const char* expected[] = {c.uid, c.pwd, c.dbf, c.con, c.eng};
        // Runs parallel to the expected array: the database name comes last there although its
        // slot, 5, lies before the connection's slot, 8.
        const unsigned slots[] = {0, 1, 3, 8, 5};
        for (int i = 0; i < 5; ++i) {
            if (expected[i]) {
                ASSERT_NE(p.at(slots[i]), nullptr) << slots[i];
                EXPECT_STREQ(p.at(slots[i]), expected[i]);
            } else {
                EXPECT_EQ(p.at(slots[i]), nullptr) << slots[i];
            }
        }
        EXPECT_EQ(p.error(), c.error);
        // The flag depends on the text not being empty, not on success: "a,b,c,d,e" fails and
        // still sets it, while the empty text succeeds without it.
        EXPECT_EQ((p.p.flags & STRING_PARMS_POSITIONAL) != 0, *c.text != '\0');
    }
    // The "=" sends this text to the keyword parser, so the comma is ordinary and stays in the
    // user value, and the positional flag is not set.
    Parms kv;
    ASSERT_EQ(ParseStringParmsStringOnly("UID=a,b", &kv.p), 0);
    EXPECT_STREQ(kv.at(0), "a,b");
    EXPECT_EQ(kv.p.flags & STRING_PARMS_POSITIONAL, 0);
    Parms none;
    ASSERT_EQ(ParseStringParmsStringOnly(nullptr, &none.p), 0);
    // A null text also takes the keyword path, which is visible in the 50 slots that
    // ParseEngString sets up.
    EXPECT_EQ(none.p.count, 50);
}

TEST(ConnectString, DatabaseNameOfPath) {
    const struct {
        const char* path;
        size_t size;
        const char* name;
    } cases[] = {
        {"x:\\dir\\my.db.bak", 255, "my"},
        {"/data/demo", 255, "demo"},
        {"host@srv.db", 255, "srv"},
        {"a/b:c@d.e", 255, "d"},
        {"/data/", 255, ""},
        {"longname.db", 5, "long"},
        {".hidden", 255, ""},
        {"", 255, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        char out[255];
        // Compares pointers: the function returns the caller's own buffer, so the result must not
        // be freed.
        EXPECT_EQ(ParseDBName(c.path, out, c.size), out);
        EXPECT_STREQ(out, c.name);
    }
    char out[4];
    // Null is the answer for a null path only; a path without a name, such as "/data/", gives an
    // empty string.
    EXPECT_EQ(ParseDBName(nullptr, out, sizeof out), nullptr);
}

TEST(ConnectString, Headers) {
    const struct {
        const char* text;
        int result;
        const char* header;  // null: none
        const char* rest;    // the cursor afterwards (on success)
    } cases[] = {
        {"tls(a=1;b=2)", 0, "tls", "a=1;b=2"},
        {"  tls { a=1 }  ", 0, "tls", " a=1 "},
        {"(a=1)", 0, "", "a=1"},
        {"a=1;b=2", 0, nullptr, "a=1;b=2"},
        {"name", 0, "name", ""},
        {"  ", 0, nullptr, ""},
        {"name x", 11, nullptr, nullptr},
        {"name(a=1", 6, nullptr, nullptr},
        {"name(a=1}", 6, nullptr, nullptr},
        {"name(", 6, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The parser writes terminators into the text, so it needs a writable copy. Header and
        // cursor point into this buffer afterwards and are valid only as long as it lives.
        std::string buffer = c.text;
        char* cursor = buffer.data();
        // An impossible pointer as the starting value shows that the parser itself stores null
        // when there is no header. Null and empty differ: "a=1;b=2" has no header, while "(a=1)"
        // has an empty one.
        char* header = reinterpret_cast<char*>(1);
        EXPECT_EQ(ParseKeyValueHeader(&cursor, &header), c.result);
        // Header and cursor are compared after success only; the nulls in the failing rows of the
        // table are fillers, not expectations.
        if (c.result != 0) continue;
        if (c.header) {
            ASSERT_NE(header, nullptr);
            EXPECT_STREQ(header, c.header);
        } else {
            EXPECT_EQ(header, nullptr);
        }
        EXPECT_STREQ(cursor, c.rest);
    }
}

// Normalizing turns parentheses into braces and drops the blanks around the comma between
// elements. Text after a closing bracket gives 4 and unbalanced brackets give 6.
TEST(ConnectString, EncryptionValues) {
    const struct {
        const char* value;
        int result;
        const char* normalized;  // null: none
    } cases[] = {
        {"tls(a=1)", 0, "tls{a=1}"},
        {"tls(identity=a;identity_password=b) , simple", 0, "tls{identity=a;identity_password=b},simple"},
        {"none", 0, "none"},
        {"", 0, nullptr},
        {"tls(a) x", 4, nullptr},
        {"tls(a", 6, nullptr},
        {"tls)", 6, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Starts as a non-null marker, because the function must set the output to null on failure
        // as well as for an empty value; a leftover marker would fail the check below.
        char* normalized = reinterpret_cast<char*>(1);
        EXPECT_EQ(ParseEncryptionString(c.value, &normalized), c.result);
        if (c.normalized) {
            ASSERT_NE(normalized, nullptr);
            EXPECT_STREQ(normalized, c.normalized);
        } else {
            EXPECT_EQ(normalized, nullptr);
        }
        ut_free(normalized);
        // Without an output pointer the call is a pure check and must return the same code.
        EXPECT_EQ(ParseEncryptionString(c.value, nullptr), c.result);
    }
}

// Items come out in table row order, not in the order of the text: "ENG=demo;UID=dba;PWD=sql" is
// built with UID first and the server name last. Values are put in single quotes only when they
// need it, and only single quotes inside are doubled. Hiding also rewrites Encryption in its brace
// form; without hiding, the value keeps the parentheses it was given.
TEST(ConnectString, Building) {
    const struct {
        const char* text;
        bool hide;
        const char* built;
    } cases[] = {
        {"CON='a;b'", false, "CON='a;b'"},
        {"CON='it''s'", false, "CON='it''s'"},
        {"CON=\"x=\"\"y\"", false, "CON='x=\"y'"},
        {"ENG=demo;UID=dba;PWD=sql", false, "UID=dba;PWD=sql;ServerName=demo"},
        {"ENG=demo;UID=dba;PWD=sql", true, "UID=dba;PWD=********;ServerName=demo"},
        {"ENP=abc;DBKEY=k;NEWPWD=n;SecurityToken=t;UID=u", true,
         "UID=u;ENP=********;DBKEY=********;NEWPWD=********;SecurityToken=********"},
        {"ENC=tls(identity=id.pem;identity_password=pw)", true,
         "ENC='tls{identity=id.pem;identity_password=********}'"},
        // Every element with options is hidden, also a second tls element.
        {"ENC=none,tls(identity_password=a),tls(identity_password=b)", true,
         "ENC='none,tls{identity_password=********},tls{identity_password=********}'"},
        // Options that cannot be read as TLS options may hide a password: hidden whole.
        {"ENC=tls(identity=x;pw=secret)", true, "ENC='tls{********}'"},
        {"ENC=simple", true, "ENC=simple"},
        {"ENC=tls(identity=id.pem)", false, "ENC='tls(identity=id.pem)'"},
        {"LINKS=tcpip(host=a)", false, "LINKS='tcpip(host=a)'"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Parms p;
        ASSERT_EQ(ParseEngString(c.text, &p.p), 0) << p.error();
        EXPECT_EQ(take(BuildConnectString(&p.p, c.hide)), c.built);
    }
    EXPECT_EQ(BuildConnectString(nullptr, false), nullptr);
    // A record whose values pointer is null builds nothing at all, unlike the empty text in the
    // table, whose record has slots but no values and builds "".
    a_string_parms empty{};
    EXPECT_EQ(BuildConnectString(&empty, false), nullptr);
}

TEST(ConnectString, EncodedPasswords) {
    for (unsigned mode : {0u, 1u, 7u}) {
        // The password contains a semicolon and a quote, which would need quoting as plain text.
        // The encoded form is put after "ENP=" without quotes, so the parser must hand it back
        // unchanged for decoding to succeed.
        char* encoded = IniEncryptBlock("s3cret;'x", mode);
        ASSERT_NE(encoded, nullptr);
        Parms p;
        ASSERT_EQ(ParseEngString((std::string("ENP=") + encoded).c_str(), &p.p), 0);
        char* plain = DecryptENP(p.at(ESQLRT_EncodedPassword));
        EXPECT_STREQ(plain, "s3cret;'x");
        ut_free(plain);
        ut_free(encoded);
    }
    EXPECT_EQ(DecryptENP("abc"), nullptr);
}

// The length function and the append function must agree, since a caller allocates by the first
// and writes with the second. The separator is counted from the second item on: 1 + 5 is 6 for
// "UID=a", then 1 + 4 + 7 makes 18. A null key or value adds nothing in either function.
TEST(ConnectString, BuildHelpers) {
    size_t total = 1;
    BuildConnectStringCalcLen(&total, "UID", "a", ";");
    EXPECT_EQ(total, 6u);  // "UID=a" and the terminator
    BuildConnectStringCalcLen(&total, "CON", "it's", ";");
    EXPECT_EQ(total, 18u);  // and ";CON='it''s'"
    BuildConnectStringCalcLen(&total, nullptr, "x", ";");
    BuildConnectStringCalcLen(&total, "X", nullptr, ";");
    EXPECT_EQ(total, 18u);
    // Zero-filled because each append continues at the end of the existing text, so the buffer
    // must start as an empty string. It has exactly the computed size, with no slack.
    std::vector<char> text(total, '\0');
    BuildConnectStringAppend(text.data(), "UID", "a", ";");
    BuildConnectStringAppend(text.data(), "CON", "it's", ";");
    BuildConnectStringAppend(text.data(), nullptr, "x", ";");
    EXPECT_STREQ(text.data(), "UID=a;CON='it''s'");
    EXPECT_EQ(std::strlen(text.data()) + 1, total);
}

// Fixture texts name their own number and argument, so the test sees which message was chosen
// and what it was given, whatever the real wording.
TEST(ConnectString, ParseErrorMessages) {
    // Codes 4, 7 and 11 share message 7946, and 99 stands for a code outside the enum, which must
    // fall back to the same message.
    const struct {
        int code;
        uint32_t number;
    } cases[] = {{1, 7941}, {2, 7942}, {3, 7943}, {4, 7946},  {5, 7944},  {6, 7945},
                 {7, 7946}, {8, 9371}, {9, 9372}, {10, 8340}, {11, 7946}, {99, 7946}};
    testkit::ResFileSpec spec;
    spec.texts[RESFILE_MSG_CHARSET] = testkit::charset_text("utf8", "en");
    for (const auto& c : cases) spec.texts[c.number] = "m" + std::to_string(c.number) + ":%1";
    testkit::TempDir dir;
    dir.write("dbrqen17.res", testkit::build_resfile(spec).bytes);
    // The variable has to point at the directory with the fixture before Init runs, since Init
    // loads the texts.
    testkit::ScopedEnv res("VORN_RES_DIR", dir.path().c_str());
    testkit::ScopedEnv root("KXDIR17", nullptr);
    UTLangString messages(Locale);
    ASSERT_EQ(messages.Init("en", UTLocale::GetCharsetInfoFromID(CSID_UTF8), 0), LS_INIT_SUCCESS);

    Parms p;
    ASSERT_EQ(ParseEngString("FOO=1", &p.p), 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        char buffer[64] = "";
        GetParseErrorInfo(c.code, &p.p, &messages, buffer, sizeof buffer);
        // All codes use the record that failed on FOO, so its error text is the argument, even for
        // code 10 because this record has no data source name. Code 1 passes an empty argument
        // instead.
        EXPECT_EQ(std::string(buffer), "m" + std::to_string(c.number) + ":" + (c.code == 1 ? "" : "FOO"));
    }
    // Code 10 names the data source when the record has one.
    Parms d;
    ASSERT_EQ(ParseEngString("DSN=mydsn", &d.p), 0);
    char buffer[64] = "unchanged";
    GetParseErrorInfo(10, &d.p, &messages, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "m8340:mydsn");
    std::strcpy(buffer, "unchanged");
    GetParseErrorInfo(0, &d.p, &messages, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "unchanged");
    // Without a message object the number and the argument are written in plain form.
    GetParseErrorInfo(5, &p.p, nullptr, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "[7944] FOO");
    messages.Fini();
}

TEST(ConnectString, RecordsAndMemory) {
    Parms p;
    // 65539 keeps its low 16 bits, which is 3. The error buffer therefore sits at index 3,
    // directly after the three value slots.
    ASSERT_EQ(InitSizedStringParms(&p.p, 65536 + 3), 1);  // taken as 16 bits
    EXPECT_EQ(p.p.count, 3);
    EXPECT_STREQ(p.p.values[3], "");
    FreeStringParms(&p.p);
    EXPECT_EQ(p.p.values, nullptr);
    EXPECT_EQ(p.p.count, 3);
    FreeStringParms(&p.p);  // twice is harmless

    testkit::FatalCapture quiet;
    {
        // Lets one allocation succeed and fails the next, so the function has to give back what it
        // already holds and leave values null.
        testkit::HeapFault fault(1, 1);
        a_string_parms q{};
        EXPECT_EQ(InitSizedStringParms(&q, 4), 0);
        EXPECT_EQ(q.values, nullptr);
    }
    // Every allocation of a parse may fail: the result is 1 (or success when the failed
    // allocation was not needed), never a crash or a leak.
    bool saw_failure = false;
    // Moves the failing allocation one step further each round. The text mixes plain values, a raw
    // row, a server command line and an Encryption list to reach the different parsing paths; in
    // rounds where the parse needs fewer allocations than are skipped, it simply succeeds.
    for (int64_t skip = 0; skip < 40; ++skip) {
        SCOPED_TRACE(skip);
        Parms r;
        int result;
        {
            testkit::HeapFault fault(skip, 1);
            result = ParseEngString("UID=a;PWD=b;LINKS=tcpip(x=1);START=s -x (a;b);ENC=tls(a=1)", &r.p);
        }
        EXPECT_TRUE(result == 0 || result == 1) << result;
        saw_failure |= result == 1;
        char* built;
        {
            testkit::HeapFault fault(skip, 1);
            // Builds from whatever the failed parse left, which may be a partly filled record or
            // one without values. Null is an accepted result here, and FreeConnectString ignores
            // it.
            built = BuildConnectString(&r.p, true);
        }
        FreeConnectString(built);
    }
    // Guards the loop above: if no failure ever reached the parser, every round would pass without
    // testing anything.
    EXPECT_TRUE(saw_failure);
}

// Random records built back into text and parsed again give the same record.
TEST(ConnectString, BuildThenParseGivesTheSameRecord) {
    // The fixed seed makes every run produce the same records, so a failing round can be repeated.
    std::mt19937 rng(20240611);
    const std::string alphabet = "abcXYZ019 ;,='\"#(){}\t\v-_./\\:@";
    auto random_text = [&](size_t max) {
        std::string s;
        // Lengths run from 1 to max. Zero is left out because an empty value stores nothing when
        // parsed and would come back as null.
        size_t n = 1 + rng() % max;
        for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
        return s;
    };
    const char* yes_no[] = {"YES", "NO"};
    const char* counts[] = {"0", "12", "4k", "0x10", "7M", "3g"};
    for (int round = 0; round < 2000; ++round) {
        Parms original;
        ASSERT_TRUE(InitSizedStringParms(&original.p, ESQLRT_ROWS));
        for (unsigned i = 0; i < ESQLRT_ROWS; ++i) {
            if (rng() % 3) continue;
            const a_key_value_map& row = MapEsqlRtOptionTable[i];
            std::string value;
            // Rows with a value check get only spellings the check accepts, since random text
            // would be rejected with code 7 and the parse would stop there.
            if (row.post_process == post_process_yesno)
                value = yes_no[rng() % 2];
            else if (row.post_process == post_process_yesnoauto)
                value = rng() % 3 ? yes_no[rng() % 2] : "AUTO";
            else if (row.post_process == post_process_nonneg_int)
                value = counts[rng() % 6];
            else
                value = random_text(i == ESQLRT_ServerName ? 300 : 20);
            // ParseEngString cuts this value to 250 characters, so a longer original could never
            // compare equal.
            if (i == ESQLRT_ServerName && value.size() > 250) value.resize(250);
            // The record frees its values, so each slot needs its own heap copy.
            original.p.values[i] = ut_strdup(value.c_str());
        }
        // Hiding must be off, or the secret values would come back as asterisks.
        char* text = BuildConnectString(&original.p, false);
        ASSERT_NE(text, nullptr);
        Parms again;
        int result = ParseEngString(text, &again.p);
        ASSERT_EQ(result, 0) << text << " -> " << again.error();
        for (unsigned i = 0; i < ESQLRT_ROWS; ++i) {
            SCOPED_TRACE(std::string(text) + " row " + MapEsqlRtOptionTable[i].long_name);
            if (original.at(i)) {
                ASSERT_NE(again.at(i), nullptr);
                EXPECT_STREQ(again.at(i), original.at(i));
            } else {
                EXPECT_EQ(again.at(i), nullptr);
            }
        }
        FreeConnectString(text);
        // The EXPECT checks do not leave the test, so this ends it after the first bad record
        // instead of repeating similar output for the remaining rounds.
        if (HasFailure()) break;
    }
}

}  // namespace
