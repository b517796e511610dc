/*
 * Drives the LogDXG handler table with hand-made operations and compares the commands it writes
 * with text spelled out by hand. A request with the capture callback opens an OpDriver; a begin,
 * row operations or calls, and a commit then go through the driver, and capture joins the output
 * pieces into finished commands. Tests build the expected text as clause() plus a body and pass
 * the real text through shown(), so that unfilled times and transaction ends compare as plain
 * letters. A test opens the driver before it defines tables, and asserts the number of commands
 * before it indexes them.
 */
#include "dbtools/logtools/transfer_language.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbtools/log/vstore.h"
#include "testkit/log_translate.h"
#include "utils/ut_exit.h"

namespace {

using testkit::ColumnSpec;
using testkit::OpDriver;
using testkit::Val;

using testkit::longv;
using testkit::null;
using testkit::num;
using testkit::str;

// One finished entry, with its filler bytes as the writer left them. The phase is copied from the
// output parameter when the last piece arrives, since it belongs to the transaction and not to the
// entry.
struct Command {
    std::string text;
    uint8_t type;
    uint32_t kind;
    uint32_t phase;
};

// Where the callback gathers output: open holds the pieces of an entry not yet finished and is
// empty between entries.
struct Capture {
    std::vector<Command> commands;
    std::string open;
};

int capture(a_output_param* param, a_output_share*, void* record) {
    // The writer does not pass the request's own parameter but an a_dxg_output wrapped around it,
    // so the Capture is reached in two steps: the wrapper first, then its param.
    auto* out = reinterpret_cast<a_dxg_output*>(param);
    auto* c = reinterpret_cast<Capture*>(out->param);
    auto* e = static_cast<a_output_data*>(record);
    // Appended by length and not as a C string, because values in UTF-16 or binary form may hold
    // zero bytes.
    c->open.append(static_cast<const char*>(e->data), e->length);
    // An entry may arrive in several pieces. It becomes a Command at the piece that nothing
    // follows, and the buffer is emptied so that the next entry starts clean.
    if (!e->continues_next) {
        c->commands.push_back({c->open, e->op_type, e->op_value, out->phase});
        c->open.clear();
    }
    return int(e->length);
}

// A global because the error callback receives nothing but the message, so it has no way to reach
// the fixture. The fixture's open() sets it back to zero.
int g_error_count = 0;
short count_error(const char*) {
    ++g_error_count;
    return 0;
}

// The clause of every command, fillers shown as T (time) and X (transaction).
std::string clause(uint64_t pos, const char* kind, const char* fields = "0000000000000000") {
    // Sixteen hex digits and the terminator. Position 0x1234 becomes 0000000000001234. The kind is
    // passed as two hex digits: 00 for a begin, 64 for an operation (100) and c8 for a commit
    // (200). The result has the same length for any position, which lets tests cut the clause off
    // by size.
    char p[17];
    snprintf(p, sizeof p, "%016llx", static_cast<unsigned long long>(pos));
    return std::string("distribute @origin_time='") + std::string(16, 'T') + "', @origin_qid=0x000000000100" +
           std::string(16, 'X') + p + fields + "00" + kind + ", @tran_id=0x" + std::string(16, 'X') +
           std::string(120, '0') + " ";
}

// Replaces filler bytes one for one, so offsets in the result hold for the raw text too. It does
// not stop at the end of the clause: a value that contains a filler byte is changed as well, and
// such a value has to be compared in the raw command.
std::string shown(std::string s) {
    for (char& c : s) {
        // Where char is signed, 0xB0 is a negative number and would never equal the constant
        // without the cast.
        if (static_cast<uint8_t>(c) == kDxgTimeFiller) c = 'T';
        if (static_cast<uint8_t>(c) == kDxgTransactionFiller) c = 'X';
    }
    return s;
}

// Fixture for one scan: the request, the captured output and the driver that stands in for the log
// reader.
class TransferWriter : public ::testing::Test {
  protected:
    // Call it before table() or begin(). The user name is stored as a bare address in the request,
    // so the string must live as long as the scan; the literals used here do.
    void open(uint8_t source_flags = 0, const char* for_user = nullptr, uint32_t level = 0) {
        g_error_count = 0;
        r.output_callback = capture;
        r.output_param = reinterpret_cast<a_output_param*>(&cap);
        r.errorrtn = count_error;
        r.source_flags = source_flags;
        r.language_level = level;
        if (for_user) {
            r.language3 = 1;
            r.language4 = reinterpret_cast<uintptr_t>(for_user);
        }
        ASSERT_TRUE(d.open(&LogDXG, &r));
    }
    a_log_table* table(const std::string& owner, const std::string& name, const std::vector<ColumnSpec>& cols,
                       bool replicated = true) {
        // A new id per call keeps two tables of one test apart. Whether the table is replicated is
        // set separately, after the definition.
        a_log_table* t = d.define(next_id++, owner, name, cols);
        LogOpSetTableInfo(d.op, t, replicated ? 1 : 0);
        return t;
    }
    void begin() { d.table->BeginTransaction(d.state, 0); }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const Command& c : cap.commands) out.push_back(shown(c.text));
        return out;
    }

    // The request and the capture are declared before the driver so that they outlive it: members
    // are destroyed in reverse order, the driver is opened with the address of r, and r holds the
    // address of cap.
    a_scan_log r = {};
    Capture cap;
    OpDriver d;
    uint32_t next_id = 1;
};

TEST_F(TransferWriter, RowCommandsWithEveryDelimiterAndQuoteInNamesAndValues) {
    // One row operation and the body expected for it. Values are paired with column indexes, so a
    // case can leave columns out: the update gives a new value for b alone, and the key a=1 is
    // taken over from the old values, giving "after @b='y',@a=1".
    struct Case {
        const char* what;
        uint8_t source_flags;
        std::string owner, name;
        std::vector<ColumnSpec> cols;
        int kind;  // 0 insert, 1 update, 2 delete
        std::vector<std::pair<uint32_t, Val>> new_values, old_values;
        std::string command;
    } cases[] = {
        {"plain insert",
         0,
         "DBA",
         "t",
         {{"a", true}, {"b"}},
         0,
         {{0, num("1")}, {1, str("x")}},
         {},
         "applied t.cv_insert yielding after @a=1,@b='x'\n"},
        {"quotes doubled in values",
         0,
         "DBA",
         "t",
         {{"a", true}, {"b"}},
         0,
         {{0, num("2")}, {1, str("it's \"both\"")}},
         {},
         "applied t.cv_insert yielding after @a=2,@b='it''s \"both\"'\n"},
        {"delimiters inside a value stay inside its quotes",
         0,
         "DBA",
         "t",
         {{"a", true}, {"b"}},
         0,
         {{0, num("3")}, {1, str("a,@b=c\n' yielding")}},
         {},
         "applied t.cv_insert yielding after @a=3,@b='a,@b=c\n'' yielding'\n"},
        {"a value not marked as text that is not a number is quoted",
         0,
         "DBA",
         "t",
         {{"a", true}, {"b"}},
         0,
         {{0, num("4,@a=5")}, {1, null()}},
         {},
         "applied t.cv_insert yielding after @a='4,@a=5',@b=NULL\n"},
        {"names that are not plain identifiers",
         0,
         "DBA",
         "my \"table\"",
         {{"a b", true}, {"c=d"}},
         0,
         {{0, num("1")}, {1, num("-2.5")}},
         {},
         "applied \"my \"\"table\"\"\".cv_insert yielding after @\"a b\"=1,@\"c=d\"=-2.5\n"},
        {"owner qualified",
         DXG_OWNER_QUALIFIED,
         "o'w\"n",
         "t",
         {{"a", true}},
         0,
         {{0, num("1")}},
         {},
         "applied \"o'w\"\"n.t\".cv_insert yielding after @a=1\n"},
        {"binary values",
         0,
         "DBA",
         "t",
         {{"a", true}, {"b", false, true}},
         0,
         {{0, num("1")}, {1, num(std::string("\x01\xAB", 2))}},
         {},
         "applied t.cv_insert yielding after @a=1,@b=0x01AB\n"},
        {"empty binary",
         0,
         "DBA",
         "t",
         {{"a", true}, {"b", false, true}},
         0,
         {{0, num("1")}, {1, num("")}},
         {},
         "applied t.cv_insert yielding after @a=1,@b=''\n"},
        {"delete",
         0,
         "DBA",
         "t",
         {{"a", true}, {"b"}},
         2,
         {},
         {{0, num("1")}, {1, str("x'")}},
         "applied t.cv_delete yielding before @a=1,@b='x'''\n"},
        {"update: the old values the new lack follow the new",
         0,
         "DBA",
         "t",
         {{"a", true}, {"b"}},
         1,
         {{1, str("y")}},
         {{0, num("1")}, {1, str("x")}},
         "applied t.cv_update yielding after @b='y',@a=1 before @a=1,@b='x'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cap = Capture{};
        // A driver per case, so the same table id 9 can be used again and no state passes from one
        // case to the next. The request is cleared for the same reason: the owner flag of one case
        // must not reach the following ones.
        OpDriver fresh;
        r = {};
        r.output_callback = capture;
        r.output_param = reinterpret_cast<a_output_param*>(&cap);
        r.source_flags = c.source_flags;
        ASSERT_TRUE(fresh.open(&LogDXG, &r));
        a_log_table* t = fresh.define(9, c.owner, c.name, c.cols);
        LogOpSetTableInfo(fresh.op, t, 1);
        // Three different positions show that a command carries the position of its own operation
        // in the queue id, not that of the transaction's begin.
        fresh.at(0x1234);
        fresh.table->BeginTransaction(fresh.state, 0);
        fresh.at(0x1300);
        if (c.kind == 0) fresh.insert(t, c.new_values);
        if (c.kind == 1) fresh.update(t, c.new_values, c.old_values);
        if (c.kind == 2) fresh.remove(t, c.old_values);
        fresh.at(0x1400);
        fresh.commit();
        std::vector<std::string> got;
        for (const Command& x : cap.commands) got.push_back(shown(x.text));
        // Exactly begin, row and commit: a stray extra command fails here, before the indexing
        // below.
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], clause(0x1234, "00") + "begin transaction\n");
        EXPECT_EQ(got[1], clause(0x1300, "64") + c.command);
        EXPECT_EQ(got[2], clause(0x1400, "c8") + "commit transaction \n");
        EXPECT_EQ(cap.commands[1].kind, DXG_OPERATION);
        EXPECT_EQ(cap.commands[2].type, 11);
        EXPECT_EQ(cap.commands[2].phase, DXG_PHASE_COMMITTED);
    }
}

TEST_F(TransferWriter, TransactionPhasesAndWhatIsNotSent) {
    open();
    a_log_table* t = table("DBA", "t", {{"a", true}});
    a_log_table* local = table("DBA", "local", {{"a", true}}, false);
    // Only a begin and a commit: committed without operations.
    begin();
    d.commit();
    ASSERT_EQ(cap.commands.size(), 2u);
    EXPECT_EQ(cap.commands[1].phase, DXG_PHASE_EMPTY_COMMIT);
    // A table that is not replicated leaves an undone entry only.
    cap = Capture{};
    begin();
    d.insert(local, {{0, num("1")}});
    d.commit();
    ASSERT_EQ(cap.commands.size(), 3u);
    EXPECT_EQ(cap.commands[1].type, 27);
    EXPECT_EQ(cap.commands[2].phase, DXG_PHASE_EMPTY_COMMIT);
    // An operation without a begin: reported, and a begin written before it.
    cap = Capture{};
    d.insert(t, {{0, num("1")}});
    d.commit();
    // The counter was last cleared by open(), so a value of one also shows that the two
    // transactions before this one reported nothing.
    EXPECT_EQ(g_error_count, 1);
    ASSERT_EQ(cap.commands.size(), 3u);
    EXPECT_EQ(cap.commands[0].kind, DXG_BEGIN);
    EXPECT_EQ(cap.commands[1].kind, DXG_OPERATION);
    EXPECT_EQ(cap.commands[2].phase, DXG_PHASE_COMMITTED);
}

TEST_F(TransferWriter, TheForClauseHoldsTheUserAndAnEmptyPlaceForThePassword) {
    open(0, "o'brien");
    begin();
    d.commit();
    ASSERT_EQ(cap.commands.size(), 2u);
    const std::string begin_text = shown(cap.commands[0].text);
    EXPECT_EQ(begin_text, clause(0, "00") + "begin transaction for 'o''brien'/''\n");
    // The offset is that of the closing quote, the point where a password would be inserted, so
    // one character back stands the opening quote. It has to count the name as written: o'brien
    // has 7 characters but takes 8 once its quote is doubled.
    EXPECT_EQ(begin_text.substr(DXGPasswordOffset("o'brien") - 1, 2), "''");
}

TEST_F(TransferWriter, LongValuesGoInWritetextPartsOfAtMost3072Bytes) {
    open();
    a_log_table* t = table("DBA", "t", {{"a", true}, {"c", false, false, 32767}});
    begin();
    std::string value(4000, 'v');
    // The two bytes either side of the cut are the awkward ones: a newline as the last byte of the
    // first part, and a transaction filler as the first byte of the second.
    value[3071] = '\n';
    value[3072] = char(kDxgTransactionFiller);
    d.at(0x40);
    d.insert(t, {{0, num("1")}, {1, longv({value})}});
    d.commit();
    std::vector<std::string> got = texts();
    // Begin, the row, two parts of 3072 and 928 bytes, and commit. The row holds a placeholder
    // where the long value would be.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1], clause(0x40, "64") + "applied t.cv_insert yielding after @a=1,@c=hastext always_rep\n");
    // Row and parts share position 0x40, so the fields after it keep their queue ids distinct. The
    // first eight digits are 2 for column index 1; the last eight start at 2 and grow by the bytes
    // already sent: 3072 is 0xc00, hence 00000c02 in the second part.
    const std::string head1 =
        clause(0x40, "64", "0000000200000002") +
        "applied 't'.cv_writetext append first changed with log textlen = 4000 @\"c\"=~.!Q!";
    EXPECT_EQ(got[2].substr(0, head1.size()), head1);
    // Taken from the raw command, as shown() would alter a filler byte in the value. A newline
    // closes the part even when its data already ends in one.
    EXPECT_EQ(cap.commands[2].text.substr(head1.size()), value.substr(0, 3072) + "\n");
    const std::string head2 =
        clause(0x40, "64", "0000000200000c02") + "applied 't'.cv_writetext append last changed @\"c\"=~.!/A";
    EXPECT_EQ(got[3].substr(0, head2.size()), head2);
    // The filler bytes of the value stay as they are: only the clause's own are filled in.
    EXPECT_EQ(cap.commands[3].text.substr(head2.size()), value.substr(3072) + "\n");
}

TEST_F(TransferWriter, AValueInSeveralPiecesStartsAndEndsOnce) {
    open();
    a_log_table* t = table("DBA", "t", {{"a", true}, {"c", false, true, 32767}});
    begin();
    // Five bytes would fit in one part, but the pieces are sent as they come. The total of 5 is
    // stated in the first part, before the second piece is written.
    d.insert(t, {{0, num("1")}, {1, longv({"abc", "de"})}});
    d.commit();
    std::vector<std::string> got = texts();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_NE(got[2].find("append first changed with log textlen = 5 @\"c\"=~/!!$abc\n"), std::string::npos);
    EXPECT_NE(got[3].find("append last changed @\"c\"=~/!!#de\n"), std::string::npos);
}

TEST_F(TransferWriter, CallsPendingFunctionsAndMarkers) {
    open();
    a_log_table* t = table("DBA", "t", {{"a", true}});
    // Declares a procedure owned by DBA with the single parameter @x. The three calls below differ
    // in name, in value (1 for the function) and in attribute (8 for the marker).
    auto proc = [&](uint32_t id, const char* name, uint32_t value, uint32_t attribute) {
        a_log_value n, o, pn;
        LogOpValueInitRef(&n, const_cast<char*>(name), strlen(name));
        LogOpValueInitRef(&o, const_cast<char*>("DBA"), 3);
        a_log_proc* p = LogOpAddProcedure(d.op, id, &n, &o, 1, value);
        LogOpValueInitRef(&pn, const_cast<char*>("@x"), 2);
        LogOpAddParm(d.op, p, 0, &pn, attribute);
        return p;
    };
    static char text_value[] = "it's";
    a_log_value v;
    LogOpValueInitRef(&v, text_value, 4);
    // With this flag the value is written as text, 'it''s', in the two execute commands. The
    // marker's command is the bare value, neither quoted nor doubled.
    v.flags |= LOGVAL_NEEDS_QUOTES;
    auto call = [&](a_log_proc* p) {
        LogOpAddParmValue(d.op, &d.op->parm_values, p, 0, &v);
        d.table->ReplicateCallBegin(d.state, p, 1, 0);
        // The list belongs to the operation and is filled again for the next call, so it is
        // emptied here; otherwise the earlier value would still be counted.
        d.op->parm_values.count = 0;
        d.op->parm_values.values = nullptr;
    };
    a_log_proc* pending = proc(1, "p", 0, 0);
    a_log_proc* function = proc(2, "f", 1, 0);
    a_log_proc* marker = proc(3, "cv_marker", 0, 8);
    begin();
    call(pending);  // a call whose rows come: they are sent as rows
    d.insert(t, {{0, num("1")}});
    d.table->ReplicateCallEnd(d.state);
    call(pending);  // a call without rows: sent as the call
    d.table->ReplicateCallEnd(d.state);
    call(function);
    d.insert(t, {{0, num("2")}});  // suppressed inside a replicated function
    d.table->ReplicateCallEnd(d.state);
    call(marker);
    d.table->ReplicateCallEnd(d.state);
    d.commit();
    std::vector<std::string> got;
    for (const Command& c : cap.commands)
        if (c.type != 27) got.push_back(shown(c.text).substr(clause(0, "00").size()));
    // A single "execute p" proves that the first call was dropped once its row arrived, while the
    // second was sent at its end. The row with @a=2 is absent because the function call replaces
    // it.
    EXPECT_EQ(got,
              (std::vector<std::string>{"begin transaction\n", "applied t.cv_insert yielding after @a=1\n",
                                        "execute p @x='it''s'\n", "execute repfunc f @x='it''s'\n", "it's\n",
                                        "commit transaction \n"}));
}

TEST_F(TransferWriter, NationalTextGoesOverInUtf16) {
    open();
    // National columns as the decoder gives them: carried as bytes (binary), with their set.
    a_log_table* t = table("DBA", "t", {{"a", true}, {"n", false, true}, {"c", false, true, 32767}});
    // Set after the definition and before the insert, which is when the value is converted.
    t->columns[1].national_charset = const_cast<char*>("UTF-8");
    t->columns[2].national_charset = const_cast<char*>("UTF-8");
    begin();
    // A character cut between the pieces of a long value is still one character.
    d.insert(t, {{0, num("1")}, {1, str("e\xC3\xA9")}, {2, longv({"x\xE2\x82", "\xAC"})}});
    d.commit();
    std::vector<std::string> got = texts();
    ASSERT_EQ(got.size(), 5u);
    // The two characters are U+0065 and U+00E9, written low byte first: 65 00 E9 00.
    EXPECT_EQ(got[1].substr(clause(0, "64").size()),
              "applied t.cv_insert yielding after @a=1,@n=0x6500E900,@c=hastext always_rep\n");
    // Offsets and the total length count UTF-16 bytes.
    EXPECT_EQ(got[2], clause(0, "64", "0000000300000002") +
                          "applied 't'.cv_writetext append first changed with log textlen = 8 @\"c\"=~.!!#" +
                          std::string("x\0\n", 3));
    // The first piece ends with two of the three bytes of U+20AC. They are held back, so the first
    // part carries just x, and the character goes out whole as AC 20 when its last byte comes. The
    // offset field moves from 2 to 4 for the two bytes sent before.
    EXPECT_EQ(got[3], clause(0, "64", "0000000300000004") +
                          "applied 't'.cv_writetext append last changed @\"c\"=~.!!#\xAC\x20\n");
    EXPECT_EQ(g_error_count, 0);
}

TEST_F(TransferWriter, NationalTextThatDoesNotConvertEndsTheScan) {
    struct Case {
        const char* what;
        const char* charset;
        std::string value;
    } cases[] = {
        {"unknown character set", "no-such-set", "abc"},
        {"ill-formed text", "UTF-8", "a\xC3("},
    };
    for (const Case& c : cases) {
        cap = Capture{};
        open();
        a_log_table* t = table("DBA", "t", {{"a", true}, {"n", false, true}});
        t->columns[1].national_charset = const_cast<char*>(c.charset);
        begin();
        // The body passed to spawnp is a lambda without captures, so what it needs travels through
        // this struct and the void pointer.
        struct Run {
            OpDriver* d;
            a_log_table* t;
            const Case* c;
        } run{&d, t, &c};
        const int code = spawnp(
            [](void* arg) {
                auto* r = static_cast<Run*>(arg);
                r->d->insert(r->t, {{0, num("1")}, {1, str(r->c->value)}});
                return 0;
            },
            &run);
        // A body that runs to its end returns 0, so 2 shows that the insert never came back. The
        // ill-formed case fails because C3 opens a two-byte character and "(" cannot continue it.
        EXPECT_EQ(code, 2) << c.what;
        EXPECT_EQ(g_error_count, 1) << c.what;
        // The transaction was left unfinished, so the driver is closed before the next case opens
        // it again.
        d.close();
    }
}

// Checks the offsets against the hand-built clause, without a driver; the tests above hold the
// same clause against real output. Counted from that text, the time starts at 25, the queue id at
// 58, its transaction filler 12 digits later at 70, the transaction id at 135, and the clause is
// 272 characters long with its closing space.
TEST(TransferLayout, TheFillersSitWhereTheLayoutSays) {
    const a_dxg_layout& at = DXGLayout();
    const std::string c = clause(0, "00");
    EXPECT_EQ(c.substr(at.time_at, 16), std::string(16, 'T'));
    EXPECT_EQ(c.substr(at.qid_transaction_at, 16), std::string(16, 'X'));
    EXPECT_EQ(c.substr(at.transaction_at, 16), std::string(16, 'X'));
    EXPECT_EQ(c.size(), at.clause_length);
    EXPECT_EQ(c.substr(at.qid_at, 12), "000000000100");
}

}  // namespace
