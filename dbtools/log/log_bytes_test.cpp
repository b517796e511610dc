/*
 * Runs the text writer against a real VStore and compares the store's whole output with the exact
 * text expected. The fixture opens one entry in a fresh store; a test writes into it through the
 * LB_ calls, and text() reads the result back as one string. Tests that go through a table of
 * cases either reset the store and open a new entry for each case, or note the output's length
 * beforehand and compare only what was added. The character-set cases are shared by two tests, one
 * with a collation and one with the operating system's set, which runs in a child process.
 */
#include "dbtools/log/log_bytes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "dbtools/log/vstore.h"
#include "testkit/store_output.h"
#include "testkit/temp_store_env.h"
#include "utils/etc/collation.h"
#include "utils/locale/conv/locale.h"
#include "utils/locale/os_chartable.h"

namespace {

using namespace vstore_test;

// The writer holds the address of the fixture's store variable, not the store itself, so the store
// must be in place before a test writes and the fixture must outlive the writer.
class Writer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(admin.init(t.strings(), t.env.queue_cb, t.env.error_cb, t.env.info_cb, t.env.limit_cb,
                             t.env.fatal, nullptr, 0, 0, 0, 8192, nullptr),
                  1);
        // The store has to exist before LB_LogX calls are made, and opInit below has to open an
        // entry, because the writer adds to the store's current entry.
        store = admin.create(TC_PAGE_STORE);
        ASSERT_NE(store, nullptr);
        lb = LB_Init(nullptr, 1, 0, 1, &store, nullptr, 0);
        ASSERT_NE(lb, nullptr);
        store->opInit(2, 0, 0);
    }
    // Taken down in the reverse order of SetUp: the writer first, then the store, and last the
    // admin that created the store.
    void TearDown() override {
        LB_Fini(lb);
        admin.destroy(store);
        admin.fini();
    }
    // Joins the output pieces, so a test does not depend on where the store cuts its text. Reading
    // takes nothing out: a second call returns the earlier text together with what was written
    // since.
    std::string text() {
        Sink sink;
        store->outputStore(0, 0, collect, as_param(&sink), nullptr);
        std::string all;
        for (const std::string& s : texts(sink.pieces)) all += s;
        return all;
    }
    // The value points into the caller's string, so that string must outlive it. Fields not set
    // here are zero: no bit count and no national character set.
    static a_log_value value(const std::string& bytes, uint32_t flags) {
        a_log_value v = {};
        v.bytes = const_cast<char*>(bytes.data());
        v.length = bytes.size();
        v.flags = flags;
        return v;
    }

    testkit::TempStoreEnv t;
    VAdmin admin;
    VStore* store = nullptr;
    a_log_bytes* lb = nullptr;
};

TEST_F(Writer, ValuesTakeTheFormOfTheirKind) {
    // The zero byte is appended as a character, because a literal converted from a char pointer
    // would end there.
    const std::string odd = std::string("a'b\"c\\d\te") + '\0' + "f";
    struct Case {
        const char* what;
        uint32_t escape;
        std::string bytes;
        uint32_t flags;
        uint32_t bits;
        const char* charset;
        std::string expect;
    } cases[] = {
        {"string", 1, odd, LOGVAL_NEEDS_QUOTES, 0, nullptr, "'a''b\"c\\\\d\\x09e\\x00f'"},
        {"identifier", 1, odd, LOGVAL_NEEDS_QUOTES | LOGVAL_IDENTIFIER, 0, nullptr,
         "\"a'b\"\"c\\\\d\\x09e\\x00f\""},
        {"escape off", 0, "a'b\"c\\d", LOGVAL_NEEDS_QUOTES, 0, nullptr, "'a''b\"c\\d'"},
        {"escape off identifier", 0, "a'b\"c", LOGVAL_IDENTIFIER, 0, nullptr, "\"a'b\"\"c\""},
        {"number", 1, "-12.5", 0, 0, nullptr, "-12.5"},
        {"empty string", 1, "", LOGVAL_NEEDS_QUOTES, 0, nullptr, "''"},
        {"binary", 1, "\x01\xAB", LOGVAL_BINARY, 0, nullptr, "0x01AB"},
        {"empty binary", 1, "", LOGVAL_BINARY, 0, nullptr, "''"},
        {"bits", 1, "\xF0", 0, 5, nullptr, "BIT_SUBSTR(0xF0,1,5)"},
        {"national", 1, std::string("\x41\x00", 2), LOGVAL_NEEDS_QUOTES, 0, "utf-16le",
         "TO_NCHAR(0x4100,'utf-16le')"},
        {"null", 1, "x", LOGVAL_NULL, 0, nullptr, ""},
        // Runs longer than the writer's block go to the store in one piece.
        {"long runs", 1, std::string(700, 'n') + "'\n" + std::string(1500, 'm'), LOGVAL_NEEDS_QUOTES, 0,
         nullptr, "'" + std::string(700, 'n') + "''\\x0A" + std::string(1500, 'm') + "'"},
    };
    for (const Case& c : cases) {
        // A fresh entry for every case, so that text() returns this case's output alone.
        store->reset();
        store->opInit(2, 0, 0);
        // The flag is changed directly in the one writer, so each case sets it again, whatever the
        // case before left there.
        lb->escape = c.escape;
        a_log_value v = value(c.bytes, c.flags);
        v.bit_count = c.bits;
        v.national_charset = const_cast<char*>(c.charset);
        LB_LogValueString(lb, &v);
        EXPECT_EQ(text(), c.expect) << c.what;
    }
}

// Plain text is scanned in blocks: a byte that needs escaping is caught wherever it falls in a
// block, at its edges and in a short tail.
TEST_F(Writer, EveryByteThatNeedsEscapingIsFoundAtAnyPosition) {
    // The last two rows and the double quote are the counter-check: 0x7F, a space and a '"' inside
    // single quotes come out as they went in.
    const struct {
        char byte;
        const char* form;
    } specials[] = {{'\'', "''"},      {'"', "\""},     {'\\', "\\\\"},   {'\n', "\\x0A"},
                    {'\x1F', "\\x1F"}, {'\0', "\\x00"}, {'\x7F', "\x7F"}, {' ', " "}};
    for (const auto& sp : specials)
        for (size_t length : {15, 16, 17, 33, 48}) {
            // The lengths lie on and beside multiples of 16. With length 17, for example, position
            // 15 ends a run of 16 and position 16 is a tail of one byte.
            for (size_t at = 0; at < length; ++at) {
                std::string bytes(length, 'q');
                bytes[at] = sp.byte;
                std::string expect =
                    "'" + std::string(at, 'q') + sp.form + std::string(length - at - 1, 'q') + "'";
                store->reset();
                store->opInit(2, 0, 0);
                a_log_value v = value(bytes, LOGVAL_NEEDS_QUOTES);
                LB_LogValueString(lb, &v);
                ASSERT_EQ(text(), expect) << int(sp.byte) << " at " << at << " of " << length;
            }
        }
}

TEST_F(Writer, LineEndsOfSqlTextAreNormalisedAndCommentLinesFollowNewlinesWhenAsked) {
    // Holds the three kinds of line end. Each becomes a single newline: "\r\n" gives one, not two,
    // and a lone "\r" counts as a line end as well.
    const std::string text_bytes = "a\r\nb\rc\nd";
    a_log_value sql = value(text_bytes, 0);
    LB_LogSQL(lb, &sql);
    // Switched on only after the SQL text, so its own line breaks get no "--" and the break from
    // LB_LogNL does.
    LB_SetCommentNL(lb, 1);
    LB_LogNL(lb);
    LB_LogQuote(lb, 1);
    EXPECT_EQ(text(), "a\nb\nc\nd\n--\"");
    EXPECT_EQ(store->lineLength(), 3u);  // "--" and the quote since the newline
}

TEST_F(Writer, LogTextOnACommentLineCannotEndIt) {
    // 0x7F is written as \x7F here, though the quoted-string test expects the same byte unchanged:
    // the comment form is the stricter of the two.
    const std::string hostile = "x\nDROP TABLE t;\r\x1b\x7f\\";
    LB_LogComment(lb, hostile.data(), hostile.size());
    EXPECT_EQ(text(), "x\\x0ADROP TABLE t;\\x0D\\x1B\\x7F\\\\");
}

// With in_variable set the text is a letter for the image followed by the column number, so column
// 3 gives n3, o3 or v3. The value's bytes stay null, and the bit count and character set wrap the
// name instead of a literal.
TEST_F(Writer, HeldValuesAreNamedByImageAndColumn) {
    a_log_column col = {};
    col.column_number = 3;
    struct Case {
        a_val_id image;
        uint32_t bits;
        const char* charset;
        const char* expect;
    } cases[] = {
        {VAL_NEW, 0, nullptr, "n3"},
        {VAL_OLD, 0, nullptr, "o3"},
        {VAL_VERIFY, 12, nullptr, "BIT_SUBSTR(v3,1,12)"},
        {VAL_NEW, 0, "utf8", "TO_NCHAR(n3,'utf8')"},
    };
    for (const Case& c : cases) {
        store->reset();
        store->opInit(2, 0, 0);
        col.national_charset = const_cast<char*>(c.charset);
        a_column_value cv = {};
        cv.column = &col;
        cv.image = c.image;
        cv.in_variable = 1;
        cv.value.bit_count = c.bits;
        LB_LogColValue(lb, &cv);
        EXPECT_EQ(text(), c.expect);
    }
    store->reset();
    store->opInit(2, 0, 0);
    // A null column value is accepted and written as the word NULL, unlike a value flagged null in
    // LB_LogValueString, which writes nothing.
    LB_LogColValue(lb, nullptr);
    EXPECT_EQ(text(), "NULL");
}

// Under a double-byte character set a lead byte makes a character with the bytes after it only
// when they are trail bytes of that set: a reader taking the text a byte at a time must find the
// quote doubled and no backslash before it.
struct LeadCase {
    const char* charset;  // of the collation, or of the operating system
    std::string in, want;
};
// In the first row 0x81 is a lead byte, but the quote after it is no trail byte. So 0x81 goes out
// as \x81 and the quote is still doubled.
const LeadCase kLeadCases[] = {
    {"932JPN", "\x81'); DROP TABLE payroll; --", "\\x81''); DROP TABLE payroll; --"},
    {"932JPN", "\x82\xA0ok", "\x82\xA0ok"},  // a whole character stands as it is
    {"932JPN", "\x81\\'", "\\x81\\\\''"},    // a backslash is never a trail byte
    {"932JPN", "\x81\x1F", "\\x81\\x1F"},
    {"936ZHO", "\x81'x", "\\x81''x"},
    {"936ZHO", "\x81\x40\xFE\x80", "\x81\x40\xFE\x80"},
    {"936ZHO", "\xFE\"", "\\xFE\""},
};

TEST_F(Writer, ALeadByteWithoutATrailByteOfItsCollationsSetIsWrittenInHex) {
    for (const LeadCase& c : kLeadCases) {
        UTCollation coll;
        const CollationInfo* row = UTLocale::GetCollationInfoFromLabel(c.charset);
        ASSERT_NE(row, nullptr) << c.charset;
        a_packed_collation_order order;
        ASSERT_TRUE(CollationInfo::dbinit__get_packed_legacy_collation(c.charset, &order));
        ASSERT_EQ(coll.do_set_collation(1, nullptr, row, row->_charset, &order, UTCollationTailoring('n')),
                  1);
        a_log_bytes* w = LB_Init(nullptr, 1, 0, 1, &store, &coll, 0);
        // The entry is shared by all cases and keeps growing, so the length before the write marks
        // where this case's text begins.
        const size_t before = text().size();
        LB_LogBuffer(w, c.in.data(), c.in.size(), 0);
        EXPECT_EQ(text().substr(before), c.want) << c.charset << ": " << c.in;
        LB_Fini(w);
    }
}

TEST_F(Writer, ALeadByteWithoutATrailByteOfTheSystemsSetIsWrittenInHex) {
    for (const auto& [charset, label] : {std::pair<const char*, const char*>{"932JPN", "Shift_JIS"},
                                         std::pair<const char*, const char*>{"936ZHO", "GBK"}}) {
        // The operating system's table is filled once a process: a child has it to itself.
        EXPECT_EXIT(
            {
                setenv("KXCHARSET", label, 1);
                LSCharFunctions.built = 0;
                LSCharFunctions.init();
                int bad = 0;
                for (const LeadCase& c : kLeadCases) {
                    // The table holds rows for both character sets; a child checks only those of
                    // the set it was started for.
                    if (std::string(c.charset) != charset) continue;
                    // The null collation makes the writer use the operating system's character
                    // set, which the child has just rebuilt.
                    a_log_bytes* w = LB_Init(nullptr, 1, 0, 1, &store, nullptr, 0);
                    const size_t before = text().size();
                    LB_LogBuffer(w, c.in.data(), c.in.size(), 0);
                    if (text().substr(before) != c.want) {
                        // The difference is printed rather than asserted, since the parent judges
                        // the child by its exit code.
                        fprintf(stderr, "%s: %s\n", label, text().substr(before).c_str());
                        // The number of failed rows becomes the child's exit code, so only zero
                        // passes.
                        ++bad;
                    }
                    LB_Fini(w);
                }
                exit(bad);
            },
            ::testing::ExitedWithCode(0), "")
            << label;
    }
}

TEST_F(Writer, ACharacterCutBetweenPiecesIsWrittenInHexOnBothSides) {
    // Two-byte characters by the operating system's table are not available here: a pending
    // count left by a cut piece is what carries the form over.
    lb->pending_hex = 1;
    // With one byte pending, 0xA9 is written in hexadecimal whatever follows it, and the "z" after
    // it is treated as a new character.
    LB_LogBuffer(lb, "\xA9z", 2, 0);
    EXPECT_EQ(text(), "\\xA9z");
    EXPECT_EQ(lb->pending_hex, 0);
}

}  // namespace
