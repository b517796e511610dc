/*
 * Exercises the cursor layer against a real database file: opening, fetching, piecewise reads,
 * wide puts, statement outcomes, connects, properties and charsets, plus the text helpers that
 * mask and quote SQL. A fixture creates the tables and points the callbacks at Captured, so a test
 * acts on a state and then reads the errors and messages it left there. Captured is shared by the
 * whole program, which is why tests clear it before the step they check. Calls expected to end the
 * tool run inside exits(), which turns the exit into a code to compare. States are freed with
 * FiniCursorState at the end of a test, whether or not an operation on them failed.
 */
#include "dbtools/support/cursor_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbtools/support/sql_text.h"
#include "kxtool.h"
#include "testkit/conn_fixture.h"
#include "testkit/descriptors.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/ut_exit.h"

using testkit::Captured;

namespace {

// Fixture whose tests start with table t filled and with parms_ ready for InitCursorState.
// connect() hands over a state that the test itself must free; TearDown is not overridden here to
// do it.
class CursorState : public testkit::ConnSession {
  protected:
    void SetUp() override {
        ConnSession::SetUp();
        // The three rows are chosen for their sizes. In row 1 each value fits its first buffer;
        // row 2 has a name of 3000 characters, notes of 100000 and a pic of 70000 bytes; row 3 is
        // null except for the key. Tests refer to these numbers, so changing a row means changing
        // them too. The literal is broken before the "e" because a hex escape takes every hex
        // digit that follows it, and \x9fe would be read as one escape.
        sql("CREATE TABLE t (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(600), b BINARY(16), "
            "u UNIQUEIDENTIFIER, n NVARCHAR(100), notes LONG VARCHAR, pic LONG BINARY);"
            "INSERT INTO t VALUES (1, 'short', x'00112233445566778899aabbccddeeff', "
            "x'00112233445566778899aabbccddeeff', 'Gr\xc3\xbc\xc3\x9f"
            "e \xe2\x9c\x93', 'n1', x'01');"
            "INSERT INTO t VALUES (2, printf('%.3000c', 'x'), NULL, NULL, NULL, printf('%.100000c', 'y'), "
            "zeroblob(70000));"
            "INSERT INTO t VALUES (3, NULL, NULL, NULL, NULL, NULL, NULL);"
            "CREATE TABLE copy (id INTEGER NOT NULL PRIMARY KEY, notes LONG VARCHAR);");
        parms_.error_callback = Captured::on_error;
        parms_.message_callback = Captured::on_message;
    }
    // Sets echo_sql on each call, so a value left in parms_ by an earlier connect does not carry
    // over. Uses the overload without an sqlcode, so a caller learns of a failure from the
    // returned pointer and from Captured.
    a_cursor_state* connect(unsigned verbose = 0) {
        parms_.echo_sql = verbose ? 1 : 0;
        return InitCursorState(&parms_, nullptr, connect_string().c_str(), 0);
    }
    // The column counts from 0. Since slots are laid out row by row, this index is the column's
    // slot in the first row.
    static int16_t length_of(a_cursor_state* s, a_cursor_id id, unsigned col) {
        return CursorDescriptor(s, id)->sqlvar[col].sqllen;
    }
    // Takes the size from the 16-bit length in front of the bytes, as NextRow does not terminate
    // text in TABLEDATA and Field could not be compared as a C string there. memcpy reads the
    // length without assuming the buffer is aligned for it.
    static std::string vc(a_cursor_state* s, a_cursor_id id, unsigned col) {
        const char* p = static_cast<const char*>(VCField(s, id, col));
        uint16_t n;
        memcpy(&n, p, 2);
        return std::string(p + 2, n);
    }
    // Value-initialised, so the settings that no test touches are zero or null.
    an_unload_db parms_{};
};

// Runs fn under an exit point; its suicide code, or 0 when it returned.
template <class F>
int exits(F fn) {
    // spawnp passes its function a single void*, so the callable travels behind a pointer. It
    // lives in this frame, which outlasts the call.
    struct Ctx {
        F* f;
    } ctx{&fn};
    // A failed ASSERT inside fn only returns from fn, so the result is then 0 as if all went well;
    // gtest still records the failure, but the test goes on after exits().
    return spawnp(
        [](void* p) -> int {
            (*static_cast<Ctx*>(p)->f)();
            return 0;
        },
        &ctx);
}

TEST_F(CursorState, ValueOutgrowingTheFirstBufferIsFetchedAgainAndTheNextRowShrinks) {
    a_cursor_state* s = connect();
    ASSERT_NE(s, nullptr) << (Captured::errors().empty() ? "" : Captured::errors()[0]);
    // The server counts the rows only when asked: counting runs the query again.
    OpenCursor(s, CURSOR_TEMP, "SELECT id, name, b, u, n FROM t ORDER BY id", 0);
    EXPECT_EQ(NBRows(s, CURSOR_TEMP), 0);
    // Opens the same cursor id again with no CloseCursor between, so OpenCursor has to cope with a
    // slot that is still in use.
    OpenCursor(s, CURSOR_TEMP, "SELECT id, name, b, u, n FROM t ORDER BY id", OPEN_CURSOR_COUNT_ROWS);
    ASSERT_EQ(NBFields(s, CURSOR_TEMP), 5u);
    EXPECT_EQ(NBRows(s, CURSOR_TEMP), 3);
    EXPECT_EQ(length_of(s, CURSOR_TEMP, 1), 512);  // declared 600, capped

    ASSERT_EQ(NextRow(s, CURSOR_TEMP), 1u);
    EXPECT_STREQ(Field(s, CURSOR_TEMP, 1), "short");
    EXPECT_TRUE(IsBinField(s, CURSOR_TEMP, 2));
    EXPECT_TRUE(IsBinField(s, CURSOR_TEMP, 3));  // a uuid is binary outside TABLEDATA
    // Split before the "e" for the same reason as in SetUp: the hex escape would swallow it.
    EXPECT_STREQ(Field(s, CURSOR_TEMP, 4),
                 "Gr\xc3\xbc\xc3\x9f"
                 "e \xe2\x9c\x93");

    // 3000 bytes do not fit the 512 of the first buffer, so the row is fetched again into a larger
    // one. The caller sees the whole value and no truncation flag.
    ASSERT_EQ(NextRow(s, CURSOR_TEMP), 1u);
    EXPECT_EQ(std::string(Field(s, CURSOR_TEMP, 1)), std::string(3000, 'x'));
    EXPECT_GT(length_of(s, CURSOR_TEMP, 1), 3000);
    EXPECT_FALSE(IsTruncField(s, CURSOR_TEMP, 1));

    // The enlarged buffer serves one row only: the length is back at 512 for row 3. A null name is
    // told from an empty one by IsNullField or by the null pointer of NullField.
    ASSERT_EQ(NextRow(s, CURSOR_TEMP), 1u);
    EXPECT_EQ(length_of(s, CURSOR_TEMP, 1), 512);
    EXPECT_TRUE(IsNullField(s, CURSOR_TEMP, 1));
    EXPECT_EQ(NullField(s, CURSOR_TEMP, 1), nullptr);
    // The end of the result is a plain 0 and not an error, as the empty error list below confirms.
    EXPECT_EQ(NextRow(s, CURSOR_TEMP), 0u);
    CloseCursor(s, CURSOR_TEMP);
    EXPECT_TRUE(Captured::errors().empty());
    FiniCursorState(s);
}

// TABLEDATA differs from the other cursors: a value that is too long stays cut and flagged, and
// the caller reads the rest with GetData.
TEST_F(CursorState, TableDataKeepsTruncatedRowsAndReadsLongValuesInPieces) {
    a_cursor_state* s = connect();
    ASSERT_NE(s, nullptr);
    OpenCursor(s, CURSOR_TABLEDATA, "SELECT id, notes, u, pic FROM t ORDER BY id", 0);
    ASSERT_EQ(NextRow(s, CURSOR_TABLEDATA), 1u);
    EXPECT_FALSE(IsBinField(s, CURSOR_TABLEDATA, 2));  // uniqueidentifier read as text here
    EXPECT_EQ(vc(s, CURSOR_TABLEDATA, 2), "00112233-4455-6677-8899-aabbccddeeff");
    ASSERT_EQ(NextRow(s, CURSOR_TABLEDATA), 1u);
    EXPECT_TRUE(IsTruncField(s, CURSOR_TABLEDATA, 1));
    // 510 bytes of text and the 2 of the length fill a buffer of 512.
    EXPECT_EQ(vc(s, CURSOR_TABLEDATA, 1).size(), 510u);

    // GetData counts columns from 1, unlike IsTruncField and VCField: notes is 2 here but 1 above,
    // and pic is 4. Both totals exceed 65535, so neither value could be described by one 16-bit
    // length. 32767 is the largest piece a signed 16-bit length can express.
    struct {
        unsigned column;
        size_t total;
        int piece;
    } cases[] = {{2, 100000, 1000}, {2, 100000, 32767}, {4, 70000, 4096}};
    for (const auto& c : cases) {
        std::string whole;
        std::vector<char> buf(static_cast<size_t>(c.piece));
        // The piece size includes the 2-byte length, so a piece of 1000 brings at most 998 bytes
        // and 100000 bytes take at least 101 calls. The offset therefore advances by the length
        // received; advancing by the piece size would skip bytes. A length of 0 marks the end of
        // the value even when the call itself succeeds.
        for (unsigned off = 0; GetData(s, CURSOR_TABLEDATA, c.column, off, buf.data(), c.piece);) {
            uint16_t n;
            memcpy(&n, buf.data(), 2);
            if (n == 0) break;
            whole.append(buf.data() + 2, n);
            off += n;
        }
        EXPECT_EQ(whole.size(), c.total) << c.column << " in pieces of " << c.piece;
        // Only notes has a known text to compare; for pic the size alone is checked.
        if (c.column == 2) {
            EXPECT_EQ(whole, std::string(c.total, 'y'));
        }
    }
    ASSERT_EQ(NextRow(s, CURSOR_TABLEDATA), 1u);
    EXPECT_TRUE(IsNullField(s, CURSOR_TABLEDATA, 1));
    // The flag belongs to the current row: the cut value of row 2 must not leave it set for a
    // null.
    EXPECT_FALSE(IsTruncField(s, CURSOR_TABLEDATA, 1));
    CloseCursor(s, CURSOR_TABLEDATA);
    FiniCursorState(s);
}

TEST_F(CursorState, WideFetchCountsRowsAndNegatesForTruncation) {
    // 120 rows are no multiple of the 50 asked for, so the fetches below give 50, 50, a short 20
    // and then 0.
    sql("CREATE TABLE many (k INTEGER, v VARCHAR(40), d DATE);"
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 120)"
        " INSERT INTO many SELECT i, 'v' || i, '2024-01-02' FROM c;");
    a_cursor_state* s = connect();
    ASSERT_NE(s, nullptr);
    OpenCursor(s, CURSOR_TABLEDATA, "SELECT k, v, d FROM many ORDER BY k", 0);
    // The first fetch passes rebuild as 1 to lay out the descriptor for 50 rows; the later ones
    // pass 0 and reuse it, which needs the same row count.
    EXPECT_EQ(WideFetch(s, CURSOR_TABLEDATA, 1, 50), 50);
    sqlda* d = CursorDescriptor(s, CURSOR_TABLEDATA);
    // 50 rows of 3 columns make 150 slots. Slot 2 is the date of the first row, and the date of
    // the second would be slot 5.
    ASSERT_EQ(d->sqld, 150);
    EXPECT_EQ(ESQL_TYPE_BASE(d->sqlvar[2].sqltype), ESQL_TYPE_VARCHAR);  // a date travels as text
    EXPECT_EQ(WideFetch(s, CURSOR_TABLEDATA, 0, 50), 50);
    EXPECT_EQ(WideFetch(s, CURSOR_TABLEDATA, 0, 50), 20);
    EXPECT_EQ(WideFetch(s, CURSOR_TABLEDATA, 0, 50), 0);
    CloseCursor(s, CURSOR_TABLEDATA);

    OpenCursor(s, CURSOR_TABLEDATA, "SELECT id, notes FROM t ORDER BY id", 0);
    // The size of the result is still the number of rows fetched; the minus sign says that a value
    // among them was cut. One long value, here in row 2, is enough to turn the sign for the whole
    // batch, so callers must test for 0 and not for a positive count.
    EXPECT_EQ(WideFetch(s, CURSOR_TABLEDATA, 1, 3), -3);  // 100000 bytes pass the 24576 cap
    CloseCursor(s, CURSOR_TABLEDATA);
    FiniCursorState(s);
}

TEST_F(CursorState, WidePutSendsLongValuesThroughConnectionVariables) {
    // Rows travel from one database to another, as a reload does.
    std::string other = dir_.file("other.db"), error;
    ASSERT_TRUE(testkit::make_esql_database(other, spec_, &error)) << error;
    ASSERT_TRUE(testkit::esql_db_exec(
        other, "CREATE TABLE copy (id INTEGER NOT NULL PRIMARY KEY, notes LONG VARCHAR)", &error));
    a_cursor_state* src = connect();
    // Switched on before the target connects, so that the variable statements it issues arrive in
    // Captured::messages() and can be looked for.
    parms_.echo_sql = 1;
    a_cursor_state* dst = InitCursorState(&parms_, nullptr, ("UID=DBA;PWD=sql;DBF=" + other).c_str(), 0);
    ASSERT_TRUE(src && dst);
    int code = exits([&] {
        OpenCursor(src, CURSOR_TABLEDATA, "SELECT id, notes FROM t WHERE id = 2", 0);
        ASSERT_EQ(NextRow(src, CURSOR_TABLEDATA), 1u);
        // WidePut takes one cursor id for both states, so source and target must each have this
        // slot open: the source on its current row, the target on the insert.
        OpenCursor(dst, CURSOR_TABLEDATA, "INSERT INTO copy (id, notes) VALUES (?, ?)", 0);
        EXPECT_EQ(WidePut(dst, src, CURSOR_TABLEDATA, 0, 2, 1, 0), 1u);  // count 0: nothing
        // A negative count has the meaning WideFetch gives it: one row, with a cut value that must
        // be read in full from the source. The put with count 0 before it must really send
        // nothing, or this one would hit the primary key with a second id 2.
        EXPECT_EQ(WidePut(dst, src, CURSOR_TABLEDATA, 0, 2, 1, -1), 1u);
        CloseCursor(dst, CURSOR_TABLEDATA);
        DoCommit(dst);
        EXPECT_TRUE(Captured::has(Captured::messages(), "CREATE VARIABLE V__1 LONG VARCHAR"));
        EXPECT_TRUE(Captured::has(Captured::messages(), "DROP VARIABLE V__1"));
        // The server compares the text itself, so the 100000 characters need not be fetched back.
        // Both results are read as text, though they are numbers.
        OpenCursor(dst, CURSOR_TEMP, "SELECT length(notes), notes = printf('%.100000c', 'y') FROM copy", 0);
        ASSERT_EQ(NextRow(dst, CURSOR_TEMP), 1u);
        EXPECT_STREQ(Field(dst, CURSOR_TEMP, 0), "100000");
        EXPECT_STREQ(Field(dst, CURSOR_TEMP, 1), "1");
        CloseCursor(dst, CURSOR_TEMP);
    });
    EXPECT_EQ(code, 0) << (Captured::errors().empty() ? "" : Captured::errors()[0]);
    FiniCursorState(dst);
    FiniCursorState(src);
}

// Pins how an sqlcode becomes a result: 0 gives 1; no rows and nothing to do give a silent 0;
// another positive code gives 0 and message 5452; the remaining negative codes are reported as
// 5451 and end the tool with code 1.
TEST_F(CursorState, StatementOutcomesFollowTheirSqlcodes) {
    a_cursor_state* s = connect();
    ASSERT_NE(s, nullptr);
    struct {
        const char* what;
        int32_t code;
        unsigned result;
        int exit;
        const char* error;  // prefix of the one error reported, or null
    } cases[] = {
        {"no rows", SQLE_NOTFOUND, 0, 0, nullptr},    {"nothing to do", SQLE_NOTHING_TO_DO, 0, 0, nullptr},
        {"a warning", 200, 0, 0, "#5452|"},           {"not supported", SQLE_NOT_SUPPORTED, 0, 1, "#5451|"},
        {"server error", SQLE_ERROR, 0, 1, "#5451|"}, {"in use", -720, 0, 1, "#5451|"},
        {"no such procedure", -265, 0, 1, "#5451|"},  {"fine", 0, 1, 0, nullptr},
    };
    for (const auto& c : cases) {
        Captured::clear();
        testkit::EsqlControlScope scope;
        if (c.code) testkit::esql_script_error("UPDATE t SET name = name WHERE id = 1", 1, c.code, c.what);
        // 9 is a value no case expects, so it shows whether the assignment took place. When the
        // tool exits, ExecImmediate does not return and result keeps the 9, hence the check below
        // only for cases without an exit.
        unsigned result = 9;
        int code = exits([&] { result = ExecImmediate(s, "UPDATE t SET name = name WHERE id = 1"); });
        EXPECT_EQ(code, c.exit) << c.what;
        if (!c.exit) {
            EXPECT_EQ(result, c.result) << c.what;
        }
        if (c.error) {
            ASSERT_EQ(Captured::errors().size(), 1u) << c.what;
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(Captured::errors()[0].rfind(c.error, 0), 0u) << Captured::errors()[0];
        } else {
            EXPECT_TRUE(Captured::errors().empty()) << c.what;
        }
        // The same outcomes without the exit.
        Captured::clear();
        // Scripted anew for the second run. With report 0 the result is the same as before, but
        // even errors and warnings stay unreported and no exit point is needed.
        if (c.code) testkit::esql_script_error("UPDATE t SET name = name WHERE id = 1", 1, c.code, c.what);
        EXPECT_EQ(ExecImmediateNoSuicide(s, "UPDATE t SET name = name WHERE id = 1", 0), c.result) << c.what;
        EXPECT_TRUE(Captured::errors().empty()) << c.what;
    }
    // A failing open ends the tool with the server's text.
    Captured::clear();
    EXPECT_EQ(exits([&] { OpenCursor(s, CURSOR_TEMP, "SELECT nothing FROM nowhere", 0); }), 1);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#5451|"));
    // The state outlives the exit with its error still in place. The first call finds it and, with
    // clear set, removes it; only then is the SQL state 0 and the second call without a finding.
    // The order of these three checks matters.
    EXPECT_EQ(DisplayIfSQLError(s, 1), 1u);
    EXPECT_EQ(GetSQLState(s), 0);
    EXPECT_EQ(DisplayIfSQLError(s, 1), 0u);
    FiniCursorState(s);
}

TEST_F(CursorState, ConnectFailuresReportAndReturnTheSqlcode) {
    struct {
        std::string connect;
        int32_t code;
    } cases[] = {
        {"UID=DBA;PWD=wrong;DBF=" + path_, SQLE_INVALID_LOGON},
        {"UID=DBA;PWD=sql;DBF=" + dir_.file("none.db"), SQLE_DATABASE_NOT_FOUND},
        {"UID=DBA;PWD=sql", SQLE_NO_DATABASE_FILE},
        {"UID=DBA;PWD=sql;NOSUCH=1;DBF=" + path_, SQLE_CONNECT_STRING},
    };
    for (const auto& c : cases) {
        Captured::clear();
        int code = 0;
        // With fini_on_fail set, a failed connect reports the error and returns null, so there is
        // no state left to free. The sqlcode still comes back through the out parameter.
        EXPECT_EQ(InitCursorState(&parms_, nullptr, c.connect.c_str(), 1, &code, 0), nullptr);
        EXPECT_EQ(code, c.code) << c.connect;
        EXPECT_TRUE(Captured::has(Captured::errors(), "#5451|")) << c.connect;
    }
    // Without fini_on_fail the unconnected state is kept for a later connect.
    Captured::clear();
    int code = 0;
    std::string bad = "UID=DBA;PWD=wrong;CS=windows-1252;DBF=" + path_;
    a_cursor_state* s = InitCursorState(&parms_, nullptr, bad.c_str(), 0, &code, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(code, SQLE_INVALID_LOGON);
    // Nothing is reported in this mode: the sqlcode is how the caller learns that the state it
    // received has no connection.
    EXPECT_TRUE(Captured::errors().empty());
    EXPECT_EQ(ChangeConnection(s, connect_string().c_str(), 0), 1u);
    char cs[51];
    EXPECT_EQ(GetConnCharset(s, cs, sizeof cs), 1u);
    FiniCursorState(s);
}

TEST_F(CursorState, ServerMessagesReachOnlyTheirOwnConnection) {
    a_cursor_state* a = connect();
    an_unload_db other = parms_;
    // Static because the callback is a plain function pointer: its lambda cannot capture, so it
    // can reach only variables of static storage. It is cleared next because it would keep its
    // contents if the test ran again in the same process.
    static std::vector<std::string> second;
    second.clear();
    other.message_callback = [](const char* t) -> short {
        second.push_back(t);
        return 0;
    };
    a_cursor_state* b = InitCursorState(&other, nullptr, connect_string().c_str(), 0);
    ASSERT_TRUE(a && b);
    // Drops whatever the connects produced, as the comparisons below are for the complete list.
    Captured::clear();
    ExecImmediate(a, "MESSAGE 'to a' TO CLIENT");
    ExecImmediate(b, "MESSAGE 'to b' TO CLIENT");
    EXPECT_EQ(Captured::messages(), std::vector<std::string>{"to a"});
    EXPECT_EQ(second, std::vector<std::string>{"to b"});
    SetCursorQuiet(a);
    ExecImmediate(a, "MESSAGE 'quiet' TO CLIENT");
    ResetCursorQuiet(a);
    // Still the one message from before: the text sent while the cursor was quiet is dropped and
    // not kept for delivery after the reset.
    EXPECT_EQ(Captured::messages().size(), 1u);
    FiniCursorState(b);
    FiniCursorState(a);
}

// A property read in another set that fails (here the log's name, read from the database file with
// no descriptor left) says the engine's reason: the switch back to the connection's set, a statement
// of its own, once wiped it and left only the code's text.
TEST_F(CursorState, AFailedPropertyInAnotherSetSaysWhy) {
    a_cursor_state* s = connect();
    ASSERT_NE(s, nullptr);
    const CharsetInfo* os = UTLocale::FindOSCharset(1);
    ASSERT_NE(os, nullptr);
    // Once with descriptors to spare: what the read sets up once is.
    char* name = GetDBProperty(s, PROPERTY_DB, "LogName", os, nullptr);
    DBFree(name);
    // The warm-up read must leave no trace, since exactly one error is expected later.
    Captured::clear();
    std::vector<int> taken;
    const int code = exits([&] {
        if (testkit::leave_free(0, &taken)) DBFree(GetDBProperty(s, PROPERTY_DB, "LogName", os, nullptr));
    });
    // Released before the assertions: a failing ASSERT returns at once and would leave the process
    // with no descriptors for the tests that follow.
    for (int fd : taken) close(fd);
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(code, 1);
    ASSERT_EQ(Captured::errors().size(), 1u) << ::testing::PrintToString(Captured::errors());
    EXPECT_NE(Captured::errors()[0].find("too many open files"), std::string::npos) << Captured::errors()[0];
    FiniCursorState(s);
}

TEST_F(CursorState, PropertiesCharsetsAndConversion) {
    a_cursor_state* s = connect();
    ASSERT_NE(s, nullptr);
    a_sysinfo info;
    EXPECT_EQ(GetDBInfo(s, &info), 1u);
    EXPECT_EQ(info.page_size, 4096);
    EXPECT_STREQ(info.collation, "UCA");
    // Equality, not a bit test: the database must also be free of blank padding, case sensitivity
    // and encryption.
    EXPECT_EQ(info.flags, SYSINFO_VALID);
    // 4 is one past PROPERTY_CONNECTION, the last kind. An unknown kind and an unknown property
    // name both give null, and neither ends the tool: these calls run outside exits().
    EXPECT_EQ(GetDBProperty(s, static_cast<a_property_id>(4), "PageSize", nullptr, nullptr), nullptr);
    char* page = GetDBProperty(s, PROPERTY_DB, "PageSize", nullptr, nullptr);
    ASSERT_NE(page, nullptr);
    EXPECT_STREQ(page, "4096");
    DBFree(page);
    EXPECT_EQ(GetDBProperty(s, PROPERTY_DB, "NoSuchProperty", nullptr, nullptr), nullptr);
    char cs[51];
    ASSERT_EQ(GetDBCharset(s, cs, sizeof cs), 1u);
    EXPECT_STREQ(cs, "UTF-8");
    // "UTF-8" needs 6 bytes with its terminator. A buffer of 3 makes the call fail; a shortened
    // name would be mistaken for another set.
    EXPECT_EQ(GetDBCharset(s, cs, 3), 0u);  // does not fit
    // The connection speaks the machine's set until it names another.
    char old[51];
    EXPECT_EQ(ChangeCharset(s, "windows-1252", old, sizeof old), 1u);
    EXPECT_EQ(old, testkit::machine_charset_label());
    ASSERT_EQ(GetConnCharset(s, cs, sizeof cs), 1u);
    EXPECT_STREQ(cs, "windows-1252");

    // The length counts bytes, not characters: the five letters take 7 bytes in UTF-8, two each
    // for the third and fourth, and 5 in windows-1252. The result is a block of its own, to be
    // freed with DBFree.
    char* conv = CharSetConvert(s,
                                "Gr\xc3\xbc\xc3\x9f"
                                "e",
                                7, "windows-1252", "UTF-8");
    ASSERT_NE(conv, nullptr);
    EXPECT_STREQ(conv,
                 "Gr\xfc\xdf"
                 "e");
    DBFree(conv);
    Captured::clear();
    EXPECT_EQ(CharSetConvert(s, "abc", 3, "no-such-set", "UTF-8"), nullptr);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#5451|"));
    char tcs[51];
    // The table has an NVARCHAR column: its rows travel in UTF-8.
    Captured::clear();
    GetTableCharset(s, tcs, sizeof tcs, "DBA", "t", nullptr);
    EXPECT_STREQ(tcs, "UTF-8");
    EXPECT_TRUE(Captured::errors().empty()) << ::testing::PrintToString(Captured::errors());
    FiniCursorState(s);
}

TEST_F(CursorState, EchoedStatementsHideSecrets) {
    a_cursor_state* s = connect(1);
    ASSERT_NE(s, nullptr);
    // Connecting with echo on may already have produced messages; without this the statement would
    // not be sure to be the first.
    Captured::clear();
    // Only the echoed text matters here, so the outcome of the statement is neither reported nor
    // checked.
    ExecImmediateNoSuicide(s, "GRANT CONNECT TO joe IDENTIFIED BY 'hunter2'", 0);
    ASSERT_FALSE(Captured::messages().empty());
    EXPECT_EQ(Captured::messages()[0], "GRANT CONNECT TO joe IDENTIFIED BY ***");
    FiniCursorState(s);
}

// Pairs of a statement and its echo. A masked value becomes three asterisks together with its
// quotes, so its length does not show, while the text around it stays as written. Doubled and
// backslash-escaped quotes do not end a value. ENCRYPTED depends on what follows: before a literal
// it is a keyword and stays, alone it is the password, and before a bare word both are masked. A
// switch counts only within a start line, so the subtraction in "a-su b" is left alone.
TEST(SqlEchoText, MasksPasswordsAndKeys) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"SELECT 1", "SELECT 1"},
        {"CREATE USER u IDENTIFIED BY secret", "CREATE USER u IDENTIFIED BY ***"},
        {"CREATE USER u IDENTIFIED BY \"se;cret\"", "CREATE USER u IDENTIFIED BY ***"},
        {"START DATABASE 'a.db' KEY 'k''ey' AS x", "START DATABASE 'a.db' KEY *** AS x"},
        {"CONNECT USING 'UID=dba;PWD=sql;DBF=a.db'", "CONNECT USING 'UID=dba;PWD=***;DBF=a.db'"},
        {"SET OPTION x = 'pwd=abc'", "SET OPTION x = 'pwd=***'"},
        {"ALTER DATABASE dbkey 'a\\'b' RENAME", "ALTER DATABASE dbkey *** RENAME"},
        {"UID=DBA;PWD=a-b;ENG=x", "UID=DBA;PWD=***;ENG=x"},
        {"START='kxsrv17 -gp 4096 -su s3cr3t -x none'", "START='kxsrv17 -gp 4096 -su *** -x none'"},
        {"START=kxsrv17 -ek k3y a.db;UID=u", "START=kxsrv17 -ek *** a.db;UID=u"},
        {"SELECT a-su b", "SELECT a-su b"},
        // A quoted option name is a name.
        {"CREATE SYNCHRONIZATION USER u1 OPTION \"FerrantPwd\"='abc'",
         "CREATE SYNCHRONIZATION USER u1 OPTION \"FerrantPwd\"=***"},
        {"ALTER SYNCHRONIZATION USER u1 OPTION \"pwd\"=\"abc\", sv = 'v1'",
         "ALTER SYNCHRONIZATION USER u1 OPTION \"pwd\"=***, sv = 'v1'"},
        {"SET OPTION x = '\"mp\" = abc;y=1'", "SET OPTION x = '\"mp\" = ***;y=1'"},
        // Every password of a list; a stored hash as much as a password.
        {"GRANT CONNECT TO u1,u2 IDENTIFIED BY p1,p2", "GRANT CONNECT TO u1,u2 IDENTIFIED BY ***,***"},
        {"GRANT CONNECT TO u1, u2 IDENTIFIED BY 'p1' , \"p2\";",
         "GRANT CONNECT TO u1, u2 IDENTIFIED BY *** , ***;"},
        {"GRANT CONNECT TO \"u\" IDENTIFIED BY ENCRYPTED 'pbkdf2-sha256$1000$c2FsdA$aGFzaA'",
         "GRANT CONNECT TO \"u\" IDENTIFIED BY ENCRYPTED ***"},
        {"GRANT CONNECT TO u IDENTIFIED BY encrypted", "GRANT CONNECT TO u IDENTIFIED BY ***"},
        {"GRANT CONNECT TO u IDENTIFIED BY ENCRYPTED x2 LOGIN",
         "GRANT CONNECT TO u IDENTIFIED BY *** *** LOGIN"},
        // A switch starting a later line of a start line; a bracket before an option's name.
        {"START='kxsrv17 -x tcpip\n-su secret1 a.db'", "START='kxsrv17 -x tcpip\n-su *** a.db'"},
        {"SET OPTION x = '(pwd=ab)Secret9'", "SET OPTION x = '(pwd=***'"},
        // Comments, names in brackets and national literals read as the engine reads them; a
        // switch's value runs to a blank, as a command line is split.
        {"GRANT CONNECT TO u IDENTIFIED /* a */ BY -- b\n N'p w'",
         "GRANT CONNECT TO u IDENTIFIED /* a */ BY -- b\n ***"},
        {"CREATE SYNCHRONIZATION USER u OPTION mp // c\n = 'x', [FerrantPwd] = `y z`",
         "CREATE SYNCHRONIZATION USER u OPTION mp // c\n = ***, [FerrantPwd] = ***"},
        {"START='kxsrv17 -su a,b)c d.db'", "START='kxsrv17 -su *** d.db'"},
    };
    // The input is streamed into the failure message, since one loop runs the whole table and the
    // line number would not tell which entry failed.
    for (const auto& c : cases) EXPECT_EQ(SqlEchoText(c.in), c.out) << c.in;
}

// Names double an inner double quote and keep a dot as an ordinary character, so a"b.c stays one
// name and is not split into owner and table. Literals double both the single quote and the
// backslash, and write a newline as the four characters \x0A, which keeps the statement on one
// line.
TEST(SqlQuoting, NamesAndLiterals) {
    EXPECT_EQ(SqlQuotedName("a\"b.c"), "\"a\"\"b.c\"");
    EXPECT_EQ(SqlQuotedName(""), "\"\"");
    EXPECT_EQ(SqlQuotedLiteral("it's a \\ test\n"), "'it''s a \\\\ test\\x0A'");
}

}  // namespace
