// The rows of a table into its data file: the text format (nulls, quotes, escapes, binary, cut
// multibyte characters, long values), compressed and encrypted files behind their header, and
// the failures that must end the run.
#include "dbtools/unload/data_unload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbtools/unload/ext_unload_hdr.h"
#include "dbtools/unload/unload_test_util.h"
#include "security/crypt_stream.h"
#include "security/tyci_env.h"
#include "security/tyci_error.h"
#include "testkit/esql_client.h"
#include "testkit/files.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/streams/ut_memstream.h"
#include "utils/ut_exit.h"

using testkit::Captured;

namespace {

// Undoes the zlib format of a whole body, 4096 output bytes at a time. The loop goes on only while
// inflate reports Z_OK, so a body cut short ends it with another code and fails the Z_STREAM_END
// expectation instead of looping.
std::string inflate_all(const std::string& data) {
    std::string out;
    z_stream zs{};
    EXPECT_EQ(inflateInit(&zs), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    char buffer[4096];
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        rc = inflate(&zs, Z_NO_FLUSH);
        // avail_out is what inflate left unused, so the difference is the number of bytes produced
        // in this round; the last piece is usually shorter than the buffer.
        out.append(buffer, sizeof buffer - zs.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&zs);
    return out;
}

// The status callback has no context argument, so its texts go into this one list, shared by the
// tests; SetUp empties it.
std::vector<std::string>& statuses() {
    static std::vector<std::string> s;
    return s;
}
short on_status(const char* text) {
    // A std::string cannot be built from a null pointer, so a null text is kept as "(null)", which
    // the progress test looks for.
    statuses().push_back(text ? text : "(null)");
    return 0;
}

// print_ascii_string's output gathered into a text.
void gather(const char* bytes, size_t n, void* context) {
    // Appends by count, not up to a terminator, so zero bytes in a piece survive.
    static_cast<std::string*>(context)->append(bytes, n);
}

// A table of inputs with the exact bytes expected. Inputs are std::string, so they can hold a zero
// byte and their real length is passed on.
TEST(PrintAsciiString, EscapesWhatCannotStandInAQuotedValue) {
    const CharsetInfo* utf8 = UTLocale::GetCharsetInfoFromLabel("UTF-8", CSLABEL_ANY);
    ASSERT_TRUE(utf8);
    struct Case {
        std::string in;
        char escape;
        int enclose;
        std::string out;
    } cases[] = {
        {"it's", '\\', 0, "it''s"},
        {"a\\b\tc\nd", '\\', 0, "a\\\\b\\x09c\\x0Ad"},
        {"a\\b\tc\nd", '~', 0, "a\\b~x09c~x0Ad"},
        {"a~b", '~', 0, "a~~b"},
        {"", '\\', 1, "''"},
        {"x'", '\\', 1, "'x'''"},
        // A whole three-byte character stays; one cut by the end of the value escapes its lead byte.
        {"\xE2\x82\xAC!", '\\', 0, "\xE2\x82\xAC!"},
        {"ab\xE2\x82", '\\', 0, "ab\\xE2\x82"},
        // A character holding a control byte is written byte by byte.
        {"\xE2\x0A\xAC", '\\', 0, "\\xE2\\x0A\\xAC"},
        {std::string("\0z", 2), '\\', 0, "\\x00z"},
        // Long runs are scanned in blocks: what needs a change is found wherever it lies in them.
        {std::string(37, 'a') + "'" + std::string(20, 'b') + "\t", '\\', 0,
         std::string(37, 'a') + "''" + std::string(20, 'b') + "\\x09"},
        {std::string(17, 'a') + "\xE2\x82\xAC" + std::string(30, 'c') + "\xE2\x82", '\\', 0,
         std::string(17, 'a') + "\xE2\x82\xAC" + std::string(30, 'c') + "\\xE2\x82"},
        {std::string(40, 'a') + "\xA7" + std::string(9, 'z'), '\xA7', 0,
         std::string(40, 'a') + "\xA7\xA7" + std::string(9, 'z')},
    };
    for (const Case& c : cases) {
        std::string out;
        // The quote is a single character with doubling on, so for "x'" with enclose the output is
        // the opening quote, x, two quotes and the closing quote: 'x'''. The charset decides which
        // bytes belong together, as in the three-byte E2 82 AC.
        print_ascii_string(c.in.data(), c.in.size(), "'", c.escape, c.enclose, 1, gather, &out, utf8);
        EXPECT_EQ(out, c.out) << c.in;
    }
    // Without doubling a quote passes as it is.
    std::string out;
    print_ascii_string("it's", 4, "'", '\\', 0, 0, gather, &out, utf8);
    EXPECT_EQ(out, "it's");
}

// Fixture for unloads against a real connection: each test creates its tables with sql(), calls
// connect() and then unload(), and reads the finished file from data_dir_.
class DataUnload : public unload_test::RunSession {
  protected:
    void SetUp() override {
        // Texts in UTF-8: its multibyte characters are what the escaping must keep whole.
        spec_.char_set = "UTF-8";
        RunSession::SetUp();
        // An ASSERT that fails in the base set-up only leaves that function, so the failure has to
        // be asked for here before going on.
        if (HasFatalFailure()) return;
        data_dir_ = dir_.file("data");
        ASSERT_EQ(mkdir(data_dir_.c_str(), 0700), 0);
        // The run borrows the buffer of data_dir_, so the string must stay unchanged until
        // TearDown detaches it.
        run_.data_directory = const_cast<char*>(data_dir_.c_str());
        statuses().clear();
    }
    void TearDown() override {
        // The directory text belongs to data_dir_ and must not be freed through the run, so the
        // pointer is cleared before the base class tears down.
        run_.data_directory = nullptr;
        // The key is a strdup copy that a test may have left behind; free accepts null when there
        // is none.
        free(db_.encryption_key);
        db_.encryption_key = nullptr;
        RunSession::TearDown();
    }

    // Runs UnloadData for the table under an exit point: its code.
    // Skips the test while the stand-in cannot read the first user's tables by owner.
    bool owners_missing(const char* table) { return !unload_test::owners_resolved(connect_string(), table); }
    // Gives back what spawnp returned: 0 when UnloadData came to its end, otherwise the code that
    // ended the run. The order text stands for the primary key list that the driver builds, such
    // as "id" in double quotes.
    int unload(const char* table, const char* order = "") {
        // spawnp takes a plain function and one pointer, so the lambda can capture nothing and
        // everything it needs travels in this struct.
        struct Args {
            an_unload_info* run;
            const char* table;
            std::string id;
            a_dynb order;
        } args{&run_, table, table_id(table), {}};
        dynb_appstr(&args.order, order);
        int rc = spawnp(
            [](void* p) {
                auto* a = static_cast<Args*>(p);
                UnloadData(a->run, "DBA", a->table, a->id.c_str(), &a->order);
                return 0;
            },
            &args);
        // args lives outside the exit point, so the buffer is released here whether UnloadData
        // returned or ended the run.
        dynb_fini(&args.order);
        // The files take their names when the run completes, as with the script.
        if (rc == 0) {
            EXPECT_TRUE(CommitDataFiles(&run_));
        }
        // Runs after success and failure alike, so one call's list of pending files never reaches
        // the next.
        DiscardDataFiles(&run_);
        return rc;
    }
    // Asks the server for the table's id over the run's own connection, so connect() must have
    // been called. An unknown table gives an empty text.
    std::string table_id(const char* table) {
        std::string id;
        a_cursor_state* s = run_.old_conn;
        std::string q = std::string("SELECT table_id FROM SYS.SYSTABLE WHERE table_name = '") + table + "'";
        OpenCursor(s, CURSOR_TEMP, q.c_str(), 0);
        if (NextRow(s, CURSOR_TEMP)) id = Field(s, CURSOR_TEMP, 0);
        CloseCursor(s, CURSOR_TEMP);
        return id;
    }
    // Data files are named by table id, so a table with id 42 has its rows in data_dir_/42.dat.
    std::string data_file(const char* table) { return data_dir_ + "/" + table_id(table) + ".dat"; }

    // The three rows cover null beside empty values, a doubled quote, a backslash, tab and
    // newline, a whole three-byte character (8364 is E2 82 AC in UTF-8) and one cut after its
    // second byte.
    void make_mixed_table() {
        sql("CREATE TABLE mixed (id INTEGER PRIMARY KEY, a VARCHAR(40), b VARCHAR(40), c BINARY(10))");
        sql("INSERT INTO mixed VALUES (1, NULL, 'it''s', x'00FF')");
        sql("INSERT INTO mixed VALUES (2, 'back\\slash' || char(9) || 'tab' || char(10), '', x'')");
        sql("INSERT INTO mixed VALUES (3, 'euro ' || char(8364), 'cut ' || CAST(x'E282' AS TEXT), NULL)");
    }

    std::string data_dir_;
};

// Null is nothing between the commas, while an empty text or an empty binary is ''. Other binary
// values are 0x and hex digits without quotes. In the cut character only the lead byte E2 is
// escaped; the byte 82 after it stays raw.
const char kMixedLines[] =
    "'1',,'it''s',0x00FF\n"
    "'2','back\\\\slash\\x09tab\\x0A','',''\n"
    "'3','euro \xE2\x82\xAC','cut \\xE2\x82',\n";

TEST_F(DataUnload, RowsBecomeTheirLines) {
    make_mixed_table();
    ASSERT_FALSE(owners_missing("mixed")) << "the stand-in resolves no owner-qualified names";
    connect();
    // Ordering by the key fixes the sequence of the rows, which lets the whole file be compared
    // with one text.
    ASSERT_EQ(unload("mixed", "\"id\""), 0) << ::testing::PrintToString(Captured::errors());
    EXPECT_EQ(testkit::read_text(data_file("mixed")), kMixedLines);
    EXPECT_TRUE(Captured::errors().empty()) << ::testing::PrintToString(Captured::errors());
    struct stat st;
    ASSERT_EQ(stat(data_file("mixed").c_str(), &st), 0);
    // Only the owner may read or write the file, since it holds the table's rows in plain text.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DataUnload, AnotherEscapeCharacter) {
    sql("CREATE TABLE t (id INTEGER PRIMARY KEY, a VARCHAR(40))");
    sql("INSERT INTO t VALUES (1, 'a\\b' || char(9) || '~')");
    ASSERT_FALSE(owners_missing("t")) << "the stand-in resolves no owner-qualified names";
    connect();
    // With ~ as the escape character the backslash is an ordinary byte: a\b, tab, ~ becomes
    // a\b~x09~~.
    run_.escape = '~';
    ASSERT_EQ(unload("t"), 0);
    EXPECT_EQ(testkit::read_text(data_file("t")), "'1','a\\b~x09~~'\n");
}

TEST_F(DataUnload, LongValuesArriveWhole) {
    sql("CREATE TABLE big (id INTEGER PRIMARY KEY, t LONG VARCHAR, b LONG BINARY)");
    // hex() of 50000 zero bytes is 100000 digits, and replacing each 00 by ab keeps that length.
    // The 70000-byte binary becomes 140000 hex digits in the file.
    sql("INSERT INTO big VALUES (1, replace(hex(zeroblob(50000)), '00', 'ab'), zeroblob(70000))");
    ASSERT_FALSE(owners_missing("big")) << "the stand-in resolves no owner-qualified names";
    connect();
    ASSERT_EQ(unload("big"), 0) << ::testing::PrintToString(Captured::errors());
    std::string expected = "'1','" + std::string(100000, 'a') + "',0x" + std::string(140000, '0') + "\n";
    // The value starts at index 5, after '1',' in the line, so every second character from index 6
    // to 100004 becomes b.
    for (size_t i = 5; i < 5 + 100000; i += 2) expected[i + 1] = 'b';
    EXPECT_EQ(testkit::read_text(data_file("big")), expected);
}

TEST_F(DataUnload, CompressedAndEncryptedFilesHoldThePlainText) {
    make_mixed_table();
    ASSERT_FALSE(owners_missing("mixed")) << "the stand-in resolves no owner-qualified names";
    connect();
    struct Case {
        const char* name;
        bool compress;
        const char* key;
    } cases[] = {
        {"compressed", true, nullptr},
        {"encrypted", false, "data key"},
        {"both", true, "data key"},
    };
    db_.replace_script_without_asking = 1;  // each case writes the file of the one before again
    for (const Case& c : cases) {
        db_.compress_data = c.compress;
        // The key of the case before is freed before it is replaced; a case without a key leaves
        // null, which means no encryption.
        free(db_.encryption_key);
        db_.encryption_key = c.key ? strdup(c.key) : nullptr;
        ASSERT_EQ(unload("mixed", "\"id\""), 0) << c.name << ::testing::PrintToString(Captured::errors());
        std::string file = testkit::read_text(data_file("mixed"));
        // The body is cut off at offset 37 below, so a shorter file has to stop the test here.
        ASSERT_GE(file.size(), 37u) << c.name;
        an_ext_unload_hdr h;
        // Copied rather than cast, because bytes inside a string carry no promise of alignment for
        // the struct.
        memcpy(&h, file.data(), sizeof h);
        ExtUnloadHdr header(&h);
        EXPECT_TRUE(header.isValid()) << c.name;
        EXPECT_EQ(h.compressed, c.compress ? 1 : 0) << c.name;
        EXPECT_EQ(h.compression_kind, c.compress ? 2 : 0) << c.name;
        EXPECT_EQ(header.isEncrypted(), c.key != nullptr) << c.name;
        std::string body = file.substr(37);
        if (c.key) {
            DBTYCIError error;
            EXPECT_TRUE(header.verifyEncryptionKey(reinterpret_cast<const uint8_t*>(c.key), strlen(c.key),
                                                   &TYCIEnv, &error))
                << c.name;
            // The wrong key has the same eight-byte length and differs in its last letter only, so
            // the check has to depend on the key's content.
            EXPECT_FALSE(
                header.verifyEncryptionKey(reinterpret_cast<const uint8_t*>("data kez"), 8, &TYCIEnv, &error))
                << c.name;
            EXPECT_NE(h.page_size, 0) << c.name;
            // Algorithm, seed and page size all come from the header just read; the key is the one
            // thing the reader must bring.
            UTBufIStream source(body.data(), body.size());
            DecryptIStream decrypt(source, TYCIEnv, h.algorithm_id, c.key, strlen(c.key), h.seed,
                                   h.page_size);
            ASSERT_EQ(decrypt.Init(&error), 1) << c.name;
            std::string plain;
            unsigned char buffer[1024];
            uint64_t got;
            while ((got = decrypt.get(buffer, sizeof buffer)) > 0)
                plain.append(reinterpret_cast<char*>(buffer), got);
            // A get() of 0 ends the loop at the end of the data and could also follow an error, so
            // the failure state is asked for separately.
            EXPECT_FALSE(decrypt.failed()) << c.name;
            body = plain;
        }
        // Decryption comes first and inflating second, because the rows were compressed before
        // they were encrypted.
        EXPECT_EQ(c.compress ? inflate_all(body) : body, kMixedLines) << c.name;

        // The server reads the file back with the key: one format for both sides.
        _sqlca ca;
        db_init(&ca);
        ASSERT_EQ(db_string_connect(&ca, connect_string().c_str()), 1) << c.name;
        testkit::esql_exec(&ca,
                           "CREATE TABLE IF NOT EXISTS copy (id INTEGER PRIMARY KEY, a VARCHAR(40), b "
                           "VARCHAR(40), c BINARY(10))");
        dbpp_execute_imm(&ca, "DELETE FROM copy", 0);  // none the first time
        std::string load = "LOAD TABLE copy FROM '" + data_file("mixed") + "'";
        if (c.key) load += std::string(" ENCRYPTED KEY '") + c.key + "'";
        dbpp_execute_imm(&ca, load.c_str(), 0);
        EXPECT_EQ(ca.sqlcode, 0) << c.name << testkit::esql_message(&ca);
        const char* rows =
            "SELECT group_concat(id || ':' || coalesce(hex(a), 'n') || ':' || coalesce(hex(b), 'n') "
            "|| ':' || coalesce(hex(c), 'n'), ' ') FROM ";
        // Values are compared as hex with n for null: a null and an empty text stay distinct, and
        // bytes that do not print still count.
        EXPECT_EQ(testkit::esql_text(&ca, (std::string(rows) + "copy").c_str()),
                  testkit::esql_text(&ca, (std::string(rows) + "mixed").c_str()))
            << c.name;
        db_fini(&ca);
    }
}

// Each case breaks one setting, expects code 1 with its own message first, and is undone before
// the next.
TEST_F(DataUnload, FilesThatCannotBeMadeEndTheRun) {
    sql("CREATE TABLE t (id INTEGER PRIMARY KEY)");
    sql("INSERT INTO t VALUES (1)");
    connect();
    struct Case {
        const char* name;
        void (*set)(an_unload_info*, const std::string& dir);
        const char* error;
    } cases[] = {
        {"no such directory",
         [](an_unload_info* r, const std::string&) { r->data_directory = const_cast<char*>("/no/such/dir"); },
         "#5382|/no/such/dir/"},
        {"unknown algorithm",
         [](an_unload_info* r, const std::string&) {
             r->db->encryption_key = strdup("k");
             r->db->encryption_algorithm = const_cast<char*>("NO SUCH CIPHER");
         },
         "#29622|"},
    };
    for (const Case& c : cases) {
        Captured::clear();
        // The code of the case before would otherwise satisfy the expectation below without a new
        // failure.
        run_.code = 0;
        c.set(&run_, data_dir_);
        EXPECT_EQ(unload("t"), 1) << c.name;
        EXPECT_EQ(run_.code, 1) << c.name;
        ASSERT_FALSE(Captured::errors().empty()) << c.name;
        // Only the start of the first message is compared, so the text after it may vary.
        EXPECT_EQ(Captured::errors()[0].substr(0, strlen(c.error)), c.error) << c.name;
        run_.data_directory = const_cast<char*>(data_dir_.c_str());
        free(db_.encryption_key);
        db_.encryption_key = nullptr;
        // The algorithm name is a literal and is just dropped, while the key was made with strdup
        // and had to be freed.
        db_.encryption_algorithm = nullptr;
    }
    // Nothing half made stays behind.
    EXPECT_NE(access(data_file("t").c_str(), F_OK), 0);
}

TEST_F(DataUnload, ProgressAndSchemaOnlyRuns) {
    sql("CREATE TABLE many (id INTEGER PRIMARY KEY)");
    // The recursive query counts from 1 to 2500, enough rows for two progress reports and a
    // remainder.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) INSERT INTO many "
        "SELECT i FROM n");
    ASSERT_FALSE(owners_missing("many")) << "the stand-in resolves no owner-qualified names";
    connect();
    db_.verbosity = 2;
    db_.status_callback = on_status;
    ASSERT_EQ(unload("many"), 0);
    ASSERT_EQ(statuses().size(), 3u);
    // Twelve characters reach just past the table name to the first digit of the row count, so the
    // rest of the number is left open.
    EXPECT_EQ(statuses()[0].substr(0, 12), "#5446|many|1");
    EXPECT_EQ(statuses()[1].substr(0, 12), "#5446|many|2");
    EXPECT_EQ(statuses()[2], "(null)");
    EXPECT_TRUE(Captured::has(Captured::messages(), "#5550|2500"));

    // The file of the first unload must go, or its presence would hide whether the schema-only run
    // wrote one.
    unlink(data_file("many").c_str());
    db_.unload_kind = UNLOAD_KIND_SCHEMA;
    ASSERT_EQ(unload("many"), 0);
    EXPECT_NE(access(data_file("many").c_str(), F_OK), 0);
}

}  // namespace
