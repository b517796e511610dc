// DBCollate and the collation-name readers as a front end calls them, on stand-in databases made by
// the test: the file DBCollate writes is read back into the collation the database holds.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "kxtool.h"
#include "testkit/collation_compare.h"
#include "testkit/conn_fixture.h"
#include "testkit/esql_control.h"
#include "testkit/files.h"
#include "testkit/product_session.h"
#include "utils/etc/collation_file.h"

using testkit::Captured;

namespace {

// What the confirm callback was asked, and the answer it gives. They are globals because the
// callback is a plain function pointer with no argument for state.
std::vector<std::string> g_asked;
short g_answer = 0;
// A null text is stored as a marker, since a std::string cannot be built from a null pointer.
short confirm(const char* text) {
    g_asked.push_back(text ? text : "(null)");
    return g_answer;
}

// Writes bytes as an SQL binary literal, two digits each: 0x41 0x07 becomes x'4107', and no bytes
// at all become x''.
std::string hex(const std::vector<unsigned char>& bytes) {
    static const char d[] = "0123456789abcdef";
    std::string out = "x'";
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out + "'";
}

using StartFn = int (*)(a_start_db_parms*, a_sqlca*, const char*, a_message_callback);
using ReaderFn = int (*)(a_start_db_parms*, a_sqlca*, a_message_callback);

// Fixture for DBCollate and the readers of collation names. SetUp describes the database through
// spec_, lets the base class do its work, then looks up the entry points and fills p_ with the
// usual call. The tests change p_, the stored order or g_answer and call collate_ again, so flags
// and captured messages carry over within a test unless they are reset.
class Collate : public testkit::ProductSession {
  protected:
    void SetUp() override {
        // A database of a legacy collation, whose definition the tool writes out.
        spec_.collation_label = "1252LATIN1";
        // spec_ is filled before the base SetUp, which runs with these values in place.
        spec_.collation_name = "Code Page 1252, Western European";
        spec_.char_set = "windows-1252";
        ProductSession::SetUp();
        // A fatal assertion in the base SetUp returns from that method alone; without this check
        // the lookups below would go on after a failed start.
        if (HasFatalFailure()) return;
        collate_ = entry<int (*)(a_collate_parms*)>("DBCollate");
        start_ = entry<StartFn>("StartDatabaseWithCA");
        stop_ = entry<void (*)(a_start_db_parms*)>("StopDatabase");
        setup_ = entry<ReaderFn>("SetupReadCollationNamesWithCA");
        read_ = entry<ReaderFn>("ReadCollationNameWithCA");
        end_ = entry<ReaderFn>("FiniReadCollationNamesWithCA");
        ASSERT_TRUE(collate_ && start_ && stop_ && setup_ && read_ && end_);
        out_ = dir_.file("collation.txt");
        // p_ holds pointers to the text of out_ and connect_, so both are members and must not be
        // reassigned while p_ refers to them.
        connect_ = connect_string();
        p_ = {};
        p_.version = DB_TOOLS_VERSION_NUMBER;
        p_.connectparms = connect_.c_str();
        p_.output_file = out_.c_str();
        p_.confirmrtn = confirm;
        p_.errorrtn = Captured::on_error;
        p_.msgrtn = Captured::on_message;
        // The globals and the captured messages survive from one test to the next, so each test
        // starts by emptying them.
        g_asked.clear();
        g_answer = 0;
        Captured::clear();
    }
    void TearDown() override { ProductSession::TearDown(); }
    // There is no WHERE, so each row of SYSCOLLATION receives the same order.
    void store_order(const std::vector<unsigned char>& order) {
        sql("UPDATE SYSCOLLATION SET collation_order = " + hex(order));
    }
    // The written file read back; false (with a failure) when it does not read.
    bool read_back(a_packed_collation_order* out, std::string* label = nullptr) {
        std::string text = testkit::read_text(out_);
        char l[64];
        a_collation_file_error e = {};
        bool ok = ReadCollationDefinition(text.data(), text.size(), out, l, sizeof l, &e);
        // A fatal assertion cannot be used in a function that returns a value. The failure is
        // noted here with line, reason and text, and callers assert on the result.
        EXPECT_TRUE(ok) << e.line << ": " << e.reason << "\n" << text;
        if (label) *label = l;
        return ok;
    }

    int (*collate_)(a_collate_parms*) = nullptr;
    StartFn start_ = nullptr;
    void (*stop_)(a_start_db_parms*) = nullptr;
    ReaderFn setup_ = nullptr, read_ = nullptr, end_ = nullptr;
    std::string out_, connect_;
    a_collate_parms p_;
};

// The database's stored order, whole or in part, comes back from the file as the collation it is.
TEST_F(Collate, TheFileReadsBackAsTheDatabasesCollation) {
    const CollationInfo* row = UTLocale::GetCollationInfoFromLabel("1252LATIN1");
    ASSERT_NE(row, nullptr);
    a_packed_collation_order stored;
    ASSERT_TRUE(CollationInfo::dbinit__get_packed_legacy_collation("1252LATIN1", &stored));
    // The tables of the packed order are used as one run of bytes from weight_case on: 1280 bytes
    // are five tables of 256, 1024 leave out the last, and 256 are the first alone.
    const unsigned char* bytes = stored.weight_case;
    for (size_t length : {1280, 1024, 256}) {
        SCOPED_TRACE(length);
        store_order(std::vector<unsigned char>(bytes, bytes + length));
        a_packed_collation_order want;
        std::memcpy(&want, bytes, length);
        // An order too short to hold the case tables is expected to come back with plain ASCII
        // folding: 'A' (65) has 'a' (97) as its lower form, and bytes outside the letters map to
        // themselves.
        if (length < 1024)
            for (unsigned b = 0; b < 256; ++b) {
                want.lower[b] = static_cast<unsigned char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
                want.upper[b] = static_cast<unsigned char>(b >= 'a' && b <= 'z' ? b - 32 : b);
            }
        if (length < 1280)
            for (unsigned b = 0; b < 256; ++b) {
                // Setting bit 32 folds upper case onto lower, so one range test covers both: 'A'
                // 0x41 becomes 0x61. The expected classes are thus 0x20 for 'G', 0x40 for '7',
                // 0x80 for a tab and 0 for '['.
                bool letter = (b | 32) >= 'a' && (b | 32) <= 'z';
                bool space = (b >= 9 && b <= 13) || b == ' ';
                want.char_class[b] = letter ? 0x20 : (b >= '0' && b <= '9') ? 0x40 : space ? 0x80 : 0;
            }
        // Removes the file of the pass before; with it in place the tool would ask before
        // replacing it, and the check on g_asked would fail.
        unlink(out_.c_str());
        Captured::clear();
        ASSERT_EQ(collate_(&p_), 0) << testing::PrintToString(Captured::errors());
        EXPECT_TRUE(g_asked.empty());
        EXPECT_EQ(Captured::messages(),
                  std::vector<std::string>{"#5396|1252LATIN1|Code Page 1252, Western European"});
        a_packed_collation_order back;
        std::string label;
        ASSERT_TRUE(read_back(&back, &label));
        EXPECT_EQ(label, "1252LATIN1");
        EXPECT_EQ(std::memcmp(back.weight_case, want.weight_case, 256), 0);
        EXPECT_EQ(testkit::compare_collations_by_frame(row, want, back), "");
        struct stat st;
        ASSERT_EQ(stat(out_.c_str(), &st), 0);
        // The file is plain text and must not be executable by anyone.
        EXPECT_EQ(st.st_mode & 0111, 0u);
    }
}

TEST_F(Collate, SharedPositionsAndTheDefaultOrder) {
    std::vector<unsigned char> order(256);
    // Starts with each byte at its own position, then moves two of them: 'a' joins 'A' at 65 and
    // '@' joins '?' at 63, which leaves 97 and 64 without a byte.
    for (unsigned b = 0; b < 256; ++b) order[b] = static_cast<unsigned char>(b);
    order['a'] = 'A';
    order['@'] = '?';
    store_order(order);
    p_.flags = COLLATE_FLAG_QUIET;
    ASSERT_EQ(collate_(&p_), 0) << testing::PrintToString(Captured::errors());
    // With the quiet flag, not even the message naming the collation may appear.
    EXPECT_TRUE(Captured::messages().empty());
    std::string text = testkit::read_text(out_);
    // Position 65 is written as one line with both of its bytes, 'A' first and then 'a'.
    EXPECT_NE(text.find("\n\\d065: A a A, a a A\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nEncodings:\n    [\\x00-\\xff]\n\nProperties:\n"), std::string::npos) << text;

    // No stored order, or an empty one: the default order.
    sql("CREATE TABLE c2 AS SELECT collation_id, collation_label, collation_name FROM SYSCOLLATION;"
        "DROP TABLE SYSCOLLATION;"
        "CREATE TABLE SYSCOLLATION (collation_id INTEGER PRIMARY KEY, collation_label VARCHAR(128),"
        " collation_name VARCHAR(128), collation_order BINARY(1280));"
        "INSERT INTO SYSCOLLATION SELECT collation_id, collation_label, collation_name, NULL FROM c2;");
    // The table was rebuilt with a collation_order column that accepts NULL, so that a missing
    // order and an empty one can be tried in turn.
    for (const char* value : {"NULL", "x''"}) {
        sql(std::string("UPDATE SYSCOLLATION SET collation_order = ") + value);
        // The run above left its file in place, so confirmation is switched off here to let it be
        // replaced.
        p_.flags = COLLATE_FLAG_NO_CONFIRM | COLLATE_FLAG_QUIET | COLLATE_FLAG_HEX_HIGH;
        ASSERT_EQ(collate_(&p_), 0) << value << testing::PrintToString(Captured::errors());
        a_packed_collation_order back;
        ASSERT_TRUE(read_back(&back));
        EXPECT_EQ(back.weight_case[0x80], 0x43);
        EXPECT_EQ(back.weight_case[0xE0], 0x4F);
        EXPECT_EQ(testkit::read_text(out_).find("\xE0"), std::string::npos);  // high bytes in hexadecimal
    }
}

// A label the catalogue does not know takes its title from the database's mappings.
TEST_F(Collate, AnUnknownLabelIsTitledFromTheMappings) {
    sql("UPDATE SYSCOLLATION SET collation_label = 'MINE', collation_name = 'my own';"
        "INSERT INTO SYSCOLLATIONMAPPINGS VALUES ('MINE', 'my own', 'cs''x', 'cased', 'caseless', 'jdk');");
    ASSERT_EQ(collate_(&p_), 0) << testing::PrintToString(Captured::errors());
    std::string text = testkit::read_text(out_);
    // The title is the first line of the file. The doubled quote in the SQL text stands for one,
    // so cs''x is expected as cs'x.
    EXPECT_EQ(text.substr(0, text.find('\n')), "Collation MINE (my own) (cs'x) (cased) (caseless) (jdk)");
    sql("DELETE FROM SYSCOLLATIONMAPPINGS");
    // The second run meets the file of the first, and g_answer would decline; the flag skips the
    // question.
    p_.flags = COLLATE_FLAG_NO_CONFIRM;
    ASSERT_EQ(collate_(&p_), 0) << testing::PrintToString(Captured::errors());
    text = testkit::read_text(out_);
    // With no mapping row the four pairs of parentheses stay, with nothing in them.
    EXPECT_EQ(text.substr(0, text.find('\n')), "Collation MINE (my own) () () () ()");
}

TEST_F(Collate, AnExistingFileIsReplacedOnlyWhenAllowed) {
    { std::ofstream(out_) << "keep me"; }
    g_answer = 0;
    // Declining counts as a failure for the caller: the result is 1 and the old text remains.
    EXPECT_EQ(collate_(&p_), 1);
    EXPECT_EQ(g_asked, std::vector<std::string>{"#5533|" + out_});
    EXPECT_EQ(testkit::read_text(out_), "keep me");
    g_answer = 1;
    EXPECT_EQ(collate_(&p_), 0);
    // 20 is the length of "Collation 1252LATIN1", so just the start of the title is compared.
    EXPECT_EQ(testkit::read_text(out_).compare(0, 20, "Collation 1252LATIN1"), 0);
    g_asked.clear();
    { std::ofstream(out_) << "keep me"; }
    p_.flags = COLLATE_FLAG_NO_CONFIRM;
    EXPECT_EQ(collate_(&p_), 0);
    // g_answer is still 1 here, so a question would not change the result; the empty list is what
    // proves that none was asked.
    EXPECT_TRUE(g_asked.empty());
    EXPECT_EQ(testkit::read_text(out_).compare(0, 20, "Collation 1252LATIN1"), 0);
}

TEST_F(Collate, FailuresEndWithTheirMessages) {
    // An order of a length no table set has: nothing is written, an existing file is kept.
    store_order(std::vector<unsigned char>(300, 7));
    { std::ofstream(out_) << "keep me"; }
    // Without a question to decline, the kept file shows that the length is checked before the
    // output is replaced.
    p_.flags = COLLATE_FLAG_NO_CONFIRM;
    EXPECT_EQ(collate_(&p_), 1);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#5393|300"));
    EXPECT_EQ(testkit::read_text(out_), "keep me");
    // One longer than the buffer is told by its whole length.
    store_order(std::vector<unsigned char>(2000, 7));
    // Messages add up from call to call; the exact comparison below needs a list with this call's
    // message alone.
    Captured::clear();
    EXPECT_EQ(collate_(&p_), 1);
    EXPECT_EQ(Captured::errors(), std::vector<std::string>{"#5393|2000"});

    // No collation row.
    sql("DELETE FROM SYSCOLLATION");
    Captured::clear();
    EXPECT_EQ(collate_(&p_), 1);
    // An empty table has a message of its own, unlike the missing table below, which is reported
    // as a failed statement.
    EXPECT_EQ(Captured::errors(), std::vector<std::string>{"#5395"});

    // A failed query.
    sql("DROP TABLE SYSCOLLATION");
    Captured::clear();
    EXPECT_EQ(collate_(&p_), 1);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#5451|"));

    // A refused version, and a failed connection (its code as the start gives it).
    for (unsigned short version : {15999, 17009}) {
        Captured::clear();
        p_.version = version;
        EXPECT_EQ(collate_(&p_), 1);
        EXPECT_EQ(Captured::errors(), std::vector<std::string>{"#5521"});
    }
    // 16000 is accepted where 15999 was refused, so the call now gets as far as the connection.
    p_.version = 16000;
    std::string wrong = "UID=DBA;PWD=wrong;DBF=" + path_;
    p_.connectparms = wrong.c_str();
    Captured::clear();
    // A failed connection returns 9, not the 1 of the other failures here.
    EXPECT_EQ(collate_(&p_), 9);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#5451|"));
}

TEST_F(Collate, OutputThatCannotBeOpenedOrWritten) {
    std::string missing = dir_.file("no/such/dir.txt");
    p_.output_file = missing.c_str();
    EXPECT_EQ(collate_(&p_), 1);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#5565|" + missing + "|"));
    // On Linux this device opens normally and then refuses each write for lack of space. That
    // reaches the write message #5453 rather than #5565 for a failed open. Where the device is
    // absent the step is skipped.
    if (access("/dev/full", W_OK) == 0) {
        p_.output_file = "/dev/full";
        p_.flags = COLLATE_FLAG_NO_CONFIRM;
        Captured::clear();
        EXPECT_EQ(collate_(&p_), 1);
        EXPECT_TRUE(Captured::has(Captured::errors(), "#5453|/dev/full|"));
    }
    // A link at the name is asked about as a file is; declined, its target stays as it was.
    std::string link = dir_.file("planted.txt");
    std::string target = dir_.file("target.txt");
    { std::ofstream(target) << "keep me"; }
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    p_.output_file = link.c_str();
    // Brings the question back after the step above switched it off.
    p_.flags = 0;
    g_answer = 0;
    Captured::clear();
    EXPECT_EQ(collate_(&p_), 1);
    EXPECT_EQ(g_asked, std::vector<std::string>{"#5533|" + link});
    EXPECT_EQ(testkit::read_text(target), "keep me");
    // Accepted, the file the link leads to is replaced whole and the link stays a link.
    g_answer = 1;
    Captured::clear();
    EXPECT_EQ(collate_(&p_), 0) << testing::PrintToString(Captured::errors());
    EXPECT_EQ(testkit::read_text(target).compare(0, 20, "Collation 1252LATIN1"), 0);
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report on the target.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A dangling link: the file it names is made where it leads, the link kept. One into a folder
    // that is not there is refused and makes nothing.
    ASSERT_EQ(unlink(target.c_str()), 0);
    // g_answer is still 1 from the step before, so a question here would be accepted.
    Captured::clear();
    EXPECT_EQ(collate_(&p_), 0) << testing::PrintToString(Captured::errors());
    EXPECT_EQ(testkit::read_text(target).compare(0, 20, "Collation 1252LATIN1"), 0);
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    const std::string nowhere = dir_.file("nowhere");
    // The link itself can be made although its folder is missing, as symlink does not look at the
    // target.
    ASSERT_EQ(symlink(dir_.file("missing/collation.txt").c_str(), nowhere.c_str()), 0);
    p_.output_file = nowhere.c_str();
    Captured::clear();
    EXPECT_EQ(collate_(&p_), 1);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#5565|" + nowhere + "|"));
    // The refusal must not leave behind a folder created on the way.
    EXPECT_FALSE(testkit::present(dir_.file("missing")));
}

// A run that cannot write its whole file (the disk fills) leaves the earlier file as it was and no
// temporary beside it.
TEST_F(Collate, AFailedWriteLeavesTheEarlierFile) {
    { std::ofstream(out_) << "keep me"; }
    p_.flags = COLLATE_FLAG_NO_CONFIRM;
    // The product library has its own file layer: the process's file-size limit stands for the disk,
    // set once the database is open (by the message that the file is being written).
    static struct rlimit before;
    // The limit in force is kept so that it can be put back; it is static because the callback
    // below cannot capture.
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // A write beyond the limit raises this signal, which would end the process by default.
    // Ignored, it lets the write fail with an error that the tool can report.
    signal(SIGXFSZ, SIG_IGN);
    p_.msgrtn = [](const char* text) -> short {
        struct rlimit small = before;
        // Just the soft limit is lowered, since an unprivileged process could not raise the hard
        // one again. At 1000 bytes the write is meant to break off partway through the file.
        small.rlim_cur = 1000;
        setrlimit(RLIMIT_FSIZE, &small);
        return Captured::on_message(text);
    };
    const int rc = collate_(&p_);
    // The limit holds for the whole process, so it is restored before anything is checked; an
    // assertion that returned earlier would leave it in force.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#5453|" + out_ + "|"))
        << testing::PrintToString(Captured::errors());
    EXPECT_EQ(testkit::read_text(out_), "keep me");
    // Looks through the folder for a leftover .part file, whatever the rest of its name is.
    for (const std::string& f : testkit::entries(dir_.path()))
        EXPECT_EQ(f.find(".part"), std::string::npos) << f;
}

// ---- Collation names ---------------------------------------------------------------------------

TEST_F(Collate, NamesComeInIdOrderIntoTheRecordsOwnBuffers) {
    // Added with id 9 before id 3, so the order expected below cannot come from the order of
    // insertion.
    sql("INSERT INTO SYSCOLLATION VALUES (9, 'UCA', 'Unicode', x'00'), (3, 'MINE', 'my own', x'00')");
    a_sqlca ca;
    std::memset(&ca, 0, sizeof ca);
    a_start_db_parms s;
    std::memset(&s, 0, sizeof s);
    s.version = DB_TOOLS_VERSION_NUMBER;
    ASSERT_EQ(start_(&s, &ca, connect_.c_str(), Captured::on_error), 0);
    ASSERT_EQ(setup_(&s, &ca, Captured::on_error), 0);
    EXPECT_EQ(s.collation_cursor_open, 1u);
    std::vector<std::string> got;
    // Each read returns 0 while there is a row and leaves label and name in the record. They are
    // copied into strings at once, because the next read fills the same record.
    while (read_(&s, &ca, Captured::on_error) == 0)
        got.push_back(std::string(s.collation_label) + "|" + s.collation_name);
    EXPECT_EQ(got, (std::vector<std::string>{"1252LATIN1|Code Page 1252, Western European", "MINE|my own",
                                             "UCA|Unicode"}));
    // Reading again past the last row still gives 1, and that end is not reported as an error.
    EXPECT_EQ(read_(&s, &ca, Captured::on_error), 1);
    EXPECT_TRUE(Captured::errors().empty()) << testing::PrintToString(Captured::errors());

    // A second record on a second area has buffers of its own.
    a_sqlca ca2;
    std::memset(&ca2, 0, sizeof ca2);
    a_start_db_parms s2;
    std::memset(&s2, 0, sizeof s2);
    s2.version = 16000;
    ASSERT_EQ(start_(&s2, &ca2, connect_.c_str(), Captured::on_error), 0);
    ASSERT_EQ(setup_(&s2, &ca2, Captured::on_error), 0);
    ASSERT_EQ(read_(&s2, &ca2, Captured::on_error), 0);
    EXPECT_STREQ(s2.collation_label, "1252LATIN1");
    // The first record still holds its last row, although its own reads ran past the end and the
    // second record has read since.
    EXPECT_STREQ(s.collation_label, "UCA");
    EXPECT_NE(s.collation_label, s2.collation_label);

    EXPECT_EQ(end_(&s, &ca, Captured::on_error), 0);
    EXPECT_EQ(s.collation_cursor_open, 0u);
    // Ending frees the buffers and clears the pointer, so a label needed later has to be copied
    // before this call.
    EXPECT_EQ(s.collation_label, nullptr);
    EXPECT_EQ(s.state & 1, 0);  // disconnected
    stop_(&s);
    // Stopping frees the buffers too.
    stop_(&s2);
    EXPECT_EQ(s2.collation_label, nullptr);
    EXPECT_TRUE(Captured::errors().empty()) << testing::PrintToString(Captured::errors());
}

TEST_F(Collate, NameReadersRefuseAndEndCleanly) {
    a_sqlca ca;
    std::memset(&ca, 0, sizeof ca);
    a_start_db_parms s;
    std::memset(&s, 0, sizeof s);
    s.version = DB_TOOLS_VERSION_NUMBER;
    ASSERT_EQ(start_(&s, &ca, connect_.c_str(), Captured::on_error), 0);

    // The end without a setup disconnects and succeeds.
    EXPECT_EQ(end_(&s, &ca, Captured::on_error), 0);
    EXPECT_EQ(s.state & 1, 0);
    stop_(&s);

    s = {};
    s.version = DB_TOOLS_VERSION_NUMBER;
    ASSERT_EQ(start_(&s, &ca, connect_.c_str(), Captured::on_error), 0);
    // Changed after a successful start, so the refusal can come from setup alone.
    s.version = 17009;
    // Passes a different callback than start did. The message then lands in the other list, which
    // shows that setup uses the one it is given and, as checked below, stores it in the record.
    EXPECT_EQ(setup_(&s, &ca, Captured::on_message), 1);
    EXPECT_EQ(Captured::messages(), std::vector<std::string>{"#5521"});
    EXPECT_EQ(s.msgrtn, Captured::on_message);
    s.version = DB_TOOLS_VERSION_NUMBER;

    // A failing statement is reported.
    testkit::esql_script_error("SELECT collation_label, collation_name FROM SYS.SYSCOLLATION*", 1, -141,
                               "Table 'SYSCOLLATION' not found", ESQLRT_AT_PREPARE);
    Captured::clear();
    EXPECT_EQ(setup_(&s, &ca, Captured::on_error), 1);
    EXPECT_EQ(Captured::errors(), std::vector<std::string>{"#5451|Table 'SYSCOLLATION' not found"});
    // A failed setup leaves no cursor marked as open, and the end that follows still succeeds.
    EXPECT_EQ(s.collation_cursor_open, 0u);
    EXPECT_EQ(end_(&s, &ca, Captured::on_error), 0);
    stop_(&s);

    // Without a collation table: 1 and no message.
    sql("DROP TABLE SYSCOLLATION");
    // The stopped record is cleared before it is used again, so nothing of the earlier session is
    // carried into the new start.
    s = {};
    s.version = DB_TOOLS_VERSION_NUMBER;
    ASSERT_EQ(start_(&s, &ca, connect_.c_str(), Captured::on_error), 0);
    Captured::clear();
    // The same result as for the failing statement above; the empty error list is what tells a
    // database without the table apart.
    EXPECT_EQ(setup_(&s, &ca, Captured::on_error), 1);
    EXPECT_TRUE(Captured::errors().empty()) << testing::PrintToString(Captured::errors());
    EXPECT_EQ(end_(&s, &ca, Captured::on_error), 0);
    stop_(&s);
}

}  // namespace
