// Texts through the server in the character sets of the database and of its clients: a database
// holds its texts in its own set (in its file, its log and its unload files), each client writes and
// reads its own, and the dialect means the same whatever set the database has.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "dbfile/dbfile_access.h"
#include "dbfile/dbfile_layout.h"
#include "esqlrt.h"
#include "platform/esqlrt/log/translate_script.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "testkit/files.h"
#include "testkit/log_recorder.h"

namespace {

using testkit::esql_exec;
using testkit::esql_message;
using testkit::esql_text;
using Session = testkit::EsqlConnection;

// café €Ω in UTF-8; windows-1252 has é and € but no Ω, which becomes its substitute, 0x1A.
const std::string kText = "caf\xc3\xa9 \xe2\x82\xac\xce\xa9";
const std::string kIn1252 = "caf\xe9 \x80\x1a";
const std::string kBackIn8 = "caf\xc3\xa9 \xe2\x82\xac\x1a";

// A database of each set, with what it stores of kText written by a client of UTF-8, what clients
// of UTF-8 and of windows-1252 read back, and its é.
struct Database {
    const char* encoding;
    std::string stored, utf8_reads, w1252_reads, e_acute;
};
const Database kDatabases[] = {
    {"windows-1252", kIn1252, kBackIn8, kIn1252, "\xe9"},
    {"UTF-8", kText, kText, kIn1252, "\xc3\xa9"},
};

// One host variable of a character type, laid out as the client lays it out.
class HostText {
  public:
    explicit HostText(int type = ESQL_TYPE_VARCHAR, int room = 1000)
        : d_(alloc_sqlda(1)), buf_(size_t(room) + 16, '\0') {
        d_->sqld = 1;
        a_sqlvar& v = d_->sqlvar[0];
        v.sqltype = static_cast<int16_t>(type | 1);
        v.sqllen = static_cast<int16_t>(room);
        v.sqldata = buf_.data();
        v.sqlind = &ind_;
    }
    ~HostText() { free_sqlda(d_); }
    HostText(const HostText&) = delete;
    HostText& operator=(const HostText&) = delete;
    sqlda* get() { return d_; }
    void set(const std::string& s) {
        const uint16_t n = static_cast<uint16_t>(s.size());
        memcpy(buf_.data(), &n, 2);
        memcpy(buf_.data() + 2, s.data(), s.size());
        ind_ = 0;
    }
    std::string text() const {
        if (ESQL_TYPE_BASE(d_->sqlvar[0].sqltype) == ESQL_TYPE_FIXCHAR)
            return std::string(buf_.data(), size_t(d_->sqlvar[0].sqllen));
        uint16_t n;
        memcpy(&n, buf_.data(), 2);
        return std::string(buf_.data() + 2, n);
    }
    int length() const { return d_->sqlvar[0].sqllen; }

  private:
    sqlda* d_;
    std::vector<char> buf_;
    short ind_ = 0;
};

bool holds(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// The engine's bytes of a database file as the offline reader gives them: each page after the
// definition page checked and in clear, one after the other.
std::string stored_bytes(const std::string& file) {
    a_dbtools_vars vars;
    std::vector<uint8_t> header(4096), page(4096);
    UTErrorCode err;
    std::string out;
    if (OpenDB(file.c_str(), nullptr, 0, header.data(), &err, &vars, nullptr, true, O_RDONLY, 0) != 1) {
        ADD_FAILURE() << "cannot open " << file << ": " << err.code;
        return out;
    }
    const size_t pages = testkit::read_file(file).size() / page.size();
    for (uint32_t n = 1; n < pages; ++n) {
        int32_t code = 0;
        if (ReadDBPage(&vars, page.data(), n, nullptr, true, &code) != 1) {
            ADD_FAILURE() << "page " << n << " of " << file << ": " << code;
            break;
        }
        out.append(reinterpret_cast<const char*>(page.data()) + dbpage::HEAD_SIZE,
                   page.size() - dbpage::HEAD_SIZE - dbpage::CHECKSUM_SIZE);
    }
    CloseDB(&vars);
    return out;
}

class Charsets : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        const std::string home = dir_.file("home.db");
        ASSERT_TRUE(testkit::make_esql_database(home, testkit::EsqlDbSpec{}, &error)) << error;
        ASSERT_EQ(home_.connect("UID=DBA;PWD=sql;DBF=" + home), 0) << esql_message(&home_.ca);
    }
    std::string file_of(const Database& db) const { return dir_.file(std::string(db.encoding) + ".db"); }
    std::string log_of(const Database& db) const { return dir_.file(std::string(db.encoding) + ".log"); }
    // Makes the database of the set with a table of texts.
    void make(const Database& db) {
        esql_exec(&home_.ca, "CREATE DATABASE '" + file_of(db) + "' LOG ON '" + log_of(db) + "' ENCODING '" +
                                 db.encoding + "' DBA PASSWORD 'pw'");
        auto s = client(db, "UTF-8");
        esql_exec(&s->ca, "CREATE TABLE words (id INTEGER PRIMARY KEY, t VARCHAR(40), n NVARCHAR(40))");
        esql_exec(&s->ca, "COMMIT");
    }
    // A client of the set (none named: "") on the database.
    std::unique_ptr<Session> client(const Database& db, const std::string& charset) {
        auto s = std::make_unique<Session>();
        const std::string cs = charset.empty() ? std::string() : ";CS=" + charset;
        EXPECT_EQ(s->connect("UID=DBA;PWD=pw;DBF=" + file_of(db) + cs), 0) << esql_message(&s->ca);
        return s;
    }
    std::string text_of(Session& s, const std::string& sql) { return esql_text(&s.ca, sql.c_str()); }

    testkit::TempDir dir_;
    testkit::EsqlControlScope control_;
    Session home_;
};

// What a client of UTF-8 writes, in the statement's text and in a host variable, the database holds
// in its own set: its file, its log and what clients of each set read back show it.
TEST_F(Charsets, ADatabaseHoldsItsTextsInItsOwnSet) {
    for (const Database& db : kDatabases) {
        SCOPED_TRACE(db.encoding);
        ASSERT_NO_FATAL_FAILURE(make(db));
        {
            auto s = client(db, "UTF-8");
            esql_exec(&s->ca, "INSERT INTO words (id, t) VALUES (1, '" + kText + "')");
            HostText value;
            value.set(kText);
            dbpp_prepare_exec_drop(&s->ca, "INSERT INTO words (id, t) VALUES (2, ?)", value.get(), nullptr);
            ASSERT_EQ(s->ca.sqlcode, 0) << esql_message(&s->ca);
            esql_exec(&s->ca, "COMMIT");
            EXPECT_EQ(text_of(*s, "SELECT db_property('Charset')"), db.encoding);
        }
        const struct {
            const char* charset;
            std::string reads, e_acute;
        } clients[] = {{"UTF-8", db.utf8_reads, "\xc3\xa9"},
                       {"windows-1252", db.w1252_reads, "\xe9"},
                       {"NONE", db.stored, db.e_acute}};
        for (const auto& c : clients) {
            SCOPED_TRACE(c.charset);
            auto s = client(db, c.charset);
            for (const char* id : {"1", "2"})
                EXPECT_EQ(text_of(*s, std::string("SELECT t FROM words WHERE id = ") + id), c.reads) << id;
            // A statement's text is read in the client's set too.
            EXPECT_EQ(text_of(*s, "SELECT count(*) FROM words WHERE t LIKE 'caf" + c.e_acute + " %'"), "2");
        }
        const std::string file = stored_bytes(file_of(db));
        EXPECT_TRUE(holds(file, db.stored));
        // The log holds the database's bytes: the scan reads them, the translation writes them.
        std::vector<std::string> inserts;
        for (const std::string& line : testkit::trace_whole_log(log_of(db)))
            if (line.rfind("Insert ", 0) == 0) inserts.push_back(line);
        ASSERT_EQ(inserts.size(), 2u);
        for (const std::string& line : inserts) EXPECT_TRUE(holds(line, "'" + db.stored + "'")) << line;
        const std::string script =
            translate_to_script(log_of(db), dir_.file(std::string(db.encoding) + ".sql"));
        EXPECT_TRUE(holds(script, "(1,'caf" + db.e_acute)) << script;
        EXPECT_TRUE(holds(script, "(2,'caf" + db.e_acute)) << script;
        if (db.stored != kText) {
            EXPECT_FALSE(holds(file, "caf\xc3\xa9"));
            EXPECT_FALSE(holds(script, "caf\xc3\xa9"));
        }
    }
}

// Texts a client reads in pieces, into a fixed-length variable, and the lengths a description
// gives are those of the client's set.
TEST_F(Charsets, PiecesAndLengthsAreTheClients) {
    const Database& db = kDatabases[0];
    ASSERT_NO_FATAL_FAILURE(make(db));
    auto s = client(db, "UTF-8");
    const std::string e8 = "\xc3\xa9";
    esql_exec(&s->ca, "CREATE TABLE long_texts (id INTEGER PRIMARY KEY, v LONG VARCHAR, c CHAR(4))");
    std::string many;
    for (int i = 0; i < 600; ++i) many += e8;
    esql_exec(&s->ca, "INSERT INTO long_texts VALUES (1, '" + many + "', '" + e8 + e8 + "ab')");
    // The database holds one byte a character: 600 bytes.
    EXPECT_EQ(text_of(*s, "SELECT byte_length(v) FROM long_texts"), "600");
    unsigned short st = 0;
    dbpp_prepare_describe_16(&s->ca, nullptr, &st, "SELECT v, c FROM long_texts", nullptr, nullptr, 0);
    ASSERT_EQ(s->ca.sqlcode, 0) << esql_message(&s->ca);
    sqlda* out = alloc_sqlda(2);
    dbpp_describe(&s->ca, nullptr, &st, out, DB_DESCRIBE_OUTPUT);
    ASSERT_EQ(s->ca.sqlcode, 0) << esql_message(&s->ca);
    // A CHAR(4) of windows-1252 may take 3 bytes a character in UTF-8.
    EXPECT_EQ(out->sqlvar[1].sqllen, 12);
    free_sqlda(out);
    dbpp_declare(&s->ca, "c", nullptr, &st, 0);
    dbpp_open(&s->ca, "c", nullptr, 0, 0);
    HostText first(ESQL_TYPE_VARCHAR, 100), fixed(ESQL_TYPE_FIXCHAR, 12);
    sqlda* row = alloc_sqlda(2);
    row->sqld = 2;
    row->sqlvar[0] = first.get()->sqlvar[0];
    row->sqlvar[1] = fixed.get()->sqlvar[0];
    dbpp_fetch(&s->ca, "c", DB_FETCH_RELATIVE, 1, row, 1, 0);
    free_sqlda(row);
    EXPECT_EQ(s->ca.sqlcode, SQLE_TRUNCATED) << esql_message(&s->ca);
    EXPECT_EQ(fixed.text(), e8 + e8 + "ab" + std::string(6, ' '));
    std::string whole;
    for (;;) {
        HostText piece(ESQL_TYPE_VARCHAR, 100);
        dbpp_get_data(&s->ca, "c", 1, whole.size(), piece.get(), 0);
        if (s->ca.sqlcode == SQLE_NOTFOUND) break;
        ASSERT_TRUE(s->ca.sqlcode == 0 || s->ca.sqlcode == SQLE_TRUNCATED) << esql_message(&s->ca);
        whole += piece.text();
    }
    EXPECT_EQ(whole, many);
    dbpp_close(&s->ca, "c");
    dbpp_dropstmt(&s->ca, nullptr, &st);
}

// The dialect's functions, comparisons and orders give the same through a client of UTF-8 whether
// the database holds UTF-8 or windows-1252.
TEST_F(Charsets, TheDialectMeansTheSameInEitherSet) {
    const struct {
        const char* sql;
        const char* gives;
    } cases[] = {
        {"SELECT length('caf\xc3\xa9')", "4"},
        // In windows-1252 the euro sign's byte, 0x80, is one that continues a character of UTF-8.
        {"SELECT length('\xc3\xa9\xe2\x82\xacx')", "3"},
        {"SELECT substr('\xc3\xa9\xe2\x82\xacx', 2, 1)", "\xe2\x82\xac"},
        {"SELECT left('\xc3\xa9\xe2\x82\xacx', 2)", "\xc3\xa9\xe2\x82\xac"},
        {"SELECT locate('\xc3\xa9\xe2\x82\xacx', 'x')", "3"},
        {"SELECT substr('xcaf\xc3\xa9!', 4, 2)", "f\xc3\xa9"},
        {"SELECT substr('xcaf\xc3\xa9!', -2)", "\xc3\xa9!"},
        {"SELECT left('\xc3\xa9\xc3\xa8\xc3\xaa', 2)", "\xc3\xa9\xc3\xa8"},
        {"SELECT locate('ab\xc3\xa9"
         "cd', 'c')",
         "4"},
        {"SELECT instr('caf\xc3\xa9\xe2\x82\xac', '\xe2\x82\xac')", "5"},
        {"SELECT count(*) FROM texts WHERE t LIKE '\xc3\xa9_'", "2"},
        {"SELECT count(*) FROM texts WHERE t LIKE '_b'", "1"},
        {"SELECT count(*) FROM texts WHERE t LIKE 'E%'", "2"},
        {"SELECT count(*) FROM texts WHERE t LIKE '%b' ESCAPE '\xc3\xa9'", "1"},
        {"SELECT count(*) FROM texts WHERE t = '\xc3\x89"
         "B'",
         "1"},
        {"SELECT list(t) FROM (SELECT t FROM texts ORDER BY t) x",
         "dd,\xc3\xa9"
         "b,ec,fa"},
        {"SELECT count(*) FROM fixed", "1"},
        {"SELECT unicode('\xc3\xa9')", "233"},
        {"SELECT unicode('\xe2\x82\xac')", "8364"},
        {"SELECT char(233, 8364)", "\xc3\xa9\xe2\x82\xac"},
    };
    for (const Database& db : kDatabases) {
        SCOPED_TRACE(db.encoding);
        ASSERT_NO_FATAL_FAILURE(make(db));
        auto s = client(db, "UTF-8");
        esql_exec(&s->ca, "CREATE TABLE texts (t VARCHAR(10))");
        esql_exec(&s->ca,
                  "INSERT INTO texts VALUES ('fa'), ('\xc3\xa9"
                  "b'), ('ec'), ('dd')");
        // A column of four characters holds four characters of any size, and no fifth.
        esql_exec(&s->ca, "CREATE TABLE fixed (v CHAR(4))");
        const std::string e_euro = "\xc3\xa9\xe2\x82\xac";
        esql_exec(&s->ca, "INSERT INTO fixed VALUES ('" + e_euro + e_euro + "')");
        EXPECT_EQ(s->run("INSERT INTO fixed VALUES ('" + e_euro + e_euro + "\xc3\xa9')"),
                  SQLE_RIGHT_TRUNCATION);
        for (const auto& c : cases) EXPECT_EQ(text_of(*s, c.sql), c.gives) << c.sql;
    }
}

// A client names its set when it connects or later; a set the server does not know is refused and
// the client keeps the one it had. The server's messages reach each client in its set.
TEST_F(Charsets, ClientsNameTheirSets) {
    const Database& db = kDatabases[0];
    ASSERT_NO_FATAL_FAILURE(make(db));
    const struct {
        const char* named;
        std::string property;
    } cases[] = {
        {"", testkit::machine_charset_label()},
        {"UTF-8", "UTF-8"},
        {"cp1252", "cp1252"},
        {"none", db.encoding},
    };
    for (const auto& c : cases) {
        auto s = client(db, c.named);
        EXPECT_EQ(text_of(*s, "SELECT connection_property('charset')"), c.property) << c.named;
    }
    Session refused;
    EXPECT_EQ(refused.connect("UID=DBA;PWD=pw;CS=no-such-set;DBF=" + file_of(db)), SQLE_NOT_SUPPORTED);
    auto s = client(db, "UTF-8");
    EXPECT_EQ(db_change_char_charset(&s->ca, "no-such-set"), 0);
    EXPECT_EQ(s->ca.sqlcode, SQLE_NOT_SUPPORTED);
    EXPECT_EQ(text_of(*s, "SELECT 'caf\xc3\xa9'"), "caf\xc3\xa9");
    // A set that changes ASCII cannot carry the dialect's words.
    EXPECT_EQ(db_change_char_charset(&s->ca, "UTF-16"), 0);
    EXPECT_EQ(s->run("SELECT * FROM \"caf\xc3\xa9\""), SQLE_TABLE_NOT_FOUND);
    EXPECT_TRUE(holds(esql_message(&s->ca), "caf\xc3\xa9")) << esql_message(&s->ca);
    ASSERT_EQ(db_change_char_charset(&s->ca, "windows-1252"), 1);
    EXPECT_EQ(s->run("SELECT * FROM \"caf\xe9\""), SQLE_TABLE_NOT_FOUND);
    EXPECT_TRUE(holds(esql_message(&s->ca), "caf\xe9")) << esql_message(&s->ca);
    EXPECT_EQ(text_of(*s, "SELECT 'caf\xe9 \x80'"), "caf\xe9 \x80");
}

// Values of national character columns are UTF-8 in a database of any set: a national host
// variable keeps every character.
TEST_F(Charsets, NationalValuesKeepUTF8) {
    const Database& db = kDatabases[0];
    ASSERT_NO_FATAL_FAILURE(make(db));
    {
        auto s = client(db, "UTF-8");
        HostText value(ESQL_TYPE_NVARCHAR);
        value.set(kText);
        dbpp_prepare_exec_drop(&s->ca, "INSERT INTO words (id, n) VALUES (1, ?)", value.get(), nullptr);
        ASSERT_EQ(s->ca.sqlcode, 0) << esql_message(&s->ca);
        esql_exec(&s->ca, "COMMIT");
        EXPECT_EQ(text_of(*s, "SELECT n FROM words"), kText);
        auto w = client(db, "windows-1252");
        EXPECT_EQ(text_of(*w, "SELECT n FROM words"), kIn1252);
    }
    EXPECT_TRUE(holds(stored_bytes(file_of(db)), kText));
}

// Where national values are of another set than character values, one meets the other converted:
// every column domain given é by each kind of value stores it in its own set (a national value's
// character the database's set lacks becomes its substitute), and every form of comparison finds a
// column's é whichever set the other side is in. A database of UTF-8, whose two sets are one, gives
// the same answers.
TEST_F(Charsets, NationalAndCharacterValuesMeetConverted) {
    const std::string e8 = "\xc3\xa9", omega8 = "\xce\xa9";
    const struct {
        const char* column;
        bool national;
    } kDomains[] = {{"c", false}, {"vc", false}, {"l", false}, {"nc", true}, {"nv", true}, {"nl", true}};
    // How a value reaches the column ("{}"); the row it lands in; a host value's type.
    const struct {
        const char* kind;
        std::string sql;
        int row;
        int host_type;
        bool omega;  // the value is Ω, which windows-1252 lacks
    } kSources[] = {
        {"literal", "UPDATE v SET {} = '" + e8 + "' WHERE id = 1", 1, 0, false},
        {"national literal", "UPDATE v SET {} = N'" + e8 + "' WHERE id = 1", 1, 0, false},
        {"host value", "UPDATE v SET {} = ? WHERE id = 1", 1, ESQL_TYPE_VARCHAR, false},
        {"national host value", "UPDATE v SET {} = ? WHERE id = 1", 1, ESQL_TYPE_NVARCHAR, false},
        {"character column", "UPDATE v SET {} = (SELECT c FROM src)", 1, 0, false},
        {"national column", "UPDATE v SET {} = src.n FROM src WHERE v.id = 1", 1, 0, false},
        {"character column's rows", "INSERT INTO v (id, {}) SELECT 2, c FROM src", 2, 0, false},
        {"national column's rows", "INSERT INTO v (id, {}) SELECT 2, n FROM src", 2, 0, false},
        {"national literal of another set", "UPDATE v SET {} = N'" + omega8 + "' WHERE id = 1", 1, 0, true},
        {"national host value of another set", "UPDATE v SET {} = ? WHERE id = 1", 1, ESQL_TYPE_NVARCHAR,
         true},
    };
    // Each form finds the row whose column holds é, or none.
    const struct {
        std::string sql;
        const char* finds;
    } kForms[] = {
        {"SELECT count(*) FROM v, src WHERE v.{} = src.c", "1"},
        {"SELECT count(*) FROM v, src WHERE src.n = v.{}", "1"},
        {"SELECT count(*) FROM v, src WHERE v.{} <> src.n OR v.{} < src.c", "0"},
        {"SELECT count(*) FROM v, src WHERE src.n >= v.{} AND v.{} <= src.c", "1"},
        {"SELECT count(*) FROM v WHERE {} = '" + e8 + "'", "1"},
        {"SELECT count(*) FROM v WHERE {} = N'" + e8 + "'", "1"},
        {"SELECT count(*) FROM v WHERE {} IN ('x', '" + e8 + "')", "1"},
        {"SELECT count(*) FROM v WHERE {} IN (N'x', N'" + e8 + "')", "1"},
        {"SELECT count(*) FROM v WHERE {} IN (SELECT c FROM src)", "1"},
        {"SELECT count(*) FROM v WHERE {} NOT IN (SELECT n FROM src)", "0"},
        {"SELECT count(*) FROM v WHERE {} BETWEEN '" + e8 + "' AND N'" + e8 + "'", "1"},
        {"SELECT count(*) FROM v WHERE EXISTS (SELECT 1 FROM src WHERE src.n = v.{})", "1"},
        {"SELECT count(*) FROM v WHERE EXISTS (SELECT 1 FROM src WHERE v.{} = src.c)", "1"},
        {"SELECT count(*) FROM v JOIN src ON src.c = v.{}", "1"},
        {"SELECT count(*) FROM v JOIN src ON v.{} = src.n", "1"},
        {"SELECT count(*) FROM (SELECT {} FROM v UNION SELECT n FROM src UNION SELECT c FROM src) AS u", "1"},
        {"SELECT count(*) FROM (SELECT {} FROM v INTERSECT SELECT n FROM src) AS u", "1"},
        {"SELECT count(*) FROM (SELECT c FROM src INTERSECT SELECT {} FROM v) AS u", "1"},
        {"SELECT count(*) FROM (SELECT {} FROM v EXCEPT SELECT c FROM src) AS u", "0"},
        {"SELECT count(*) FROM v WHERE CASE {} WHEN N'" + e8 + "' THEN 1 END = 1", "1"},
    };
    auto with = [](std::string sql, const char* column) {
        for (size_t at; (at = sql.find("{}")) != std::string::npos;) sql.replace(at, 2, column);
        return sql;
    };
    auto hex = [](const std::string& bytes) {
        static const char kDigits[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char b : bytes) out += std::string{kDigits[b >> 4], kDigits[b & 15]};
        return out;
    };
    for (const Database& db : kDatabases) {
        SCOPED_TRACE(db.encoding);
        ASSERT_NO_FATAL_FAILURE(make(db));
        auto s = client(db, "UTF-8");
        // One character wide (the log counts a character column's width in bytes of UTF-8).
        const bool one_byte = std::string(db.encoding) != "UTF-8";
        const std::string w = one_byte ? "(1)" : "(2)";
        esql_exec(&s->ca, "CREATE TABLE v (id INTEGER PRIMARY KEY, c CHAR" + w + ", vc VARCHAR" + w +
                              ", l LONG VARCHAR, nc NCHAR(1), nv NVARCHAR(1), nl LONG NVARCHAR)");
        esql_exec(&s->ca, "CREATE TABLE src (c VARCHAR" + w + ", n NVARCHAR(1))");
        esql_exec(&s->ca, "INSERT INTO src VALUES ('" + e8 + "', N'" + e8 + "')");
        esql_exec(&s->ca, "CREATE TABLE hits (id INTEGER)");
        for (const auto& d : kDomains) {
            SCOPED_TRACE(d.column);
            for (const auto& source : kSources) {
                SCOPED_TRACE(source.kind);
                s->run("DELETE FROM v");
                esql_exec(&s->ca, "INSERT INTO v (id) VALUES (1)");
                const std::string sql = with(source.sql, d.column);
                const std::string value = source.omega ? omega8 : e8;
                if (source.host_type) {
                    HostText host(source.host_type);
                    host.set(value);
                    dbpp_prepare_exec_drop(&s->ca, sql.c_str(), host.get(), nullptr);
                    ASSERT_EQ(s->ca.sqlcode, 0) << esql_message(&s->ca);
                } else {
                    esql_exec(&s->ca, sql);
                }
                const std::string stored = d.national || !one_byte ? value
                                           : source.omega          ? std::string("\x1a")
                                                                   : db.e_acute;
                EXPECT_EQ(text_of(*s, with("SELECT hex({}) FROM v WHERE id = " + std::to_string(source.row),
                                           d.column)),
                          hex(stored));
            }
            s->run("DELETE FROM v");
            esql_exec(&s->ca, with("INSERT INTO v (id, {}) VALUES (1, N'" + e8 + "')", d.column));
            for (const auto& form : kForms)
                EXPECT_EQ(text_of(*s, with(form.sql, d.column)), form.finds) << form.sql;
            // A host value of either type compared with the column.
            for (const int type : {ESQL_TYPE_VARCHAR, ESQL_TYPE_NVARCHAR}) {
                HostText host(type);
                host.set(e8);
                s->run("DELETE FROM hits");
                dbpp_prepare_exec_drop(
                    &s->ca, with("INSERT INTO hits SELECT id FROM v WHERE {} = ?", d.column).c_str(),
                    host.get(), nullptr);
                EXPECT_EQ(s->ca.sqlcode, 0) << esql_message(&s->ca);
                EXPECT_EQ(text_of(*s, "SELECT count(*) FROM hits"), "1") << type;
            }
        }
    }
}

// A new database takes the set its statement names, or the one its collation implies, with that
// set's own collation; sets of more than one byte a character but UTF-8 cannot hold a database.
TEST_F(Charsets, NewDatabasesTakeTheSetTheyAreGiven) {
    const struct {
        const char* clauses;
        const char* charset;
        const char* collation;
        int32_t sqlcode;
    } cases[] = {
        {"ENCODING 'windows-1252'", "windows-1252", "1252LATIN1", 0},
        {"COLLATION '1252LATIN1'", "windows-1252", "1252LATIN1", 0},
        {"COLLATION '1251CYR'", "windows-1251", "1251CYR", 0},
        {"ENCODING 'ISO-8859-1'", "ISO-8859-1", "ISO1LATIN1", 0},
        {"ENCODING 'UTF-8'", "UTF-8", "UCA", 0},
        {"COLLATION 'UTF8BIN'", "UTF-8", "UTF8BIN", 0},
        {"ENCODING 'UTF-8' COLLATION '1252LATIN1'", "UTF-8", "1252LATIN1", 0},
        {"ENCODING 'Shift_JIS'", nullptr, nullptr, SQLE_NOT_SUPPORTED},
        {"ENCODING 'no-such-set'", nullptr, nullptr, SQLE_NOT_SUPPORTED},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clauses);
        const std::string file = dir_.file("new" + std::to_string(++n) + ".db");
        EXPECT_EQ(home_.run("CREATE DATABASE '" + file + "' LOG OFF " + c.clauses + " DBA PASSWORD 'pw'"),
                  c.sqlcode)
            << esql_message(&home_.ca);
        if (c.sqlcode) {
            EXPECT_NE(access(file.c_str(), F_OK), 0);
            continue;
        }
        Session s;
        ASSERT_EQ(s.connect("UID=DBA;PWD=pw;DBF=" + file), 0) << esql_message(&s.ca);
        EXPECT_EQ(text_of(s, "SELECT db_property('Charset')"), c.charset);
        EXPECT_EQ(text_of(s, "SELECT db_property('Collation')"), c.collation);
    }
}

// Without an encoding or a collation of its own, a new database takes the machine's set (its
// locale's, UTF-8 when it names none), and so does a client that names no set: the two then meet
// without conversion. Each locale runs in a process of its own.
TEST(CharsetsOfTheMachine, ANewDatabaseAndAClientTakeTheMachinesSet) {
    if (const char* expect = getenv("KX_CHARSET_CHILD")) {
        testkit::TempDir dir;
        std::string error;
        const std::string home = dir.file("home.db"), file = dir.file("new.db");
        ASSERT_TRUE(testkit::make_esql_database(home, testkit::EsqlDbSpec{}, &error)) << error;
        Session s;
        ASSERT_EQ(s.connect("UID=DBA;PWD=sql;DBF=" + home), 0) << esql_message(&s.ca);
        esql_exec(&s.ca, "CREATE DATABASE '" + file + "' LOG OFF DBA PASSWORD 'pw'");
        Session n;
        ASSERT_EQ(n.connect("UID=DBA;PWD=pw;DBF=" + file), 0) << esql_message(&n.ca);
        const std::string want(expect);
        EXPECT_EQ(esql_text(&n.ca,
                            "SELECT db_property('Charset') || '/' || db_property('Collation') || '/' || "
                            "connection_property('charset')"),
                  want);
        // Latin-9's byte of the euro sign goes in and comes out as it is.
        if (want.rfind("ISO-8859-15", 0) == 0) {
            esql_exec(&n.ca, "CREATE TABLE t (v VARCHAR(4))");
            esql_exec(&n.ca, "INSERT INTO t VALUES ('\xa4')");
            EXPECT_EQ(esql_text(&n.ca, "SELECT v || byte_length(v) FROM t"),
                      "\xa4"
                      "1");
        }
        return;
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    const struct {
        const char* env;
        const char* gives;
    } cases[] = {
        {"LC_ALL= LC_CTYPE= LANG=C.UTF-8", "UTF-8/UCA/UTF-8"},
        {"LC_ALL= LC_CTYPE= LANG=C", "UTF-8/UCA/UTF-8"},
        {"LC_ALL=de_DE.ISO-8859-15@euro LANG=C.UTF-8", "ISO-8859-15/ISO9LATIN1/ISO-8859-15"},
        {"LC_ALL= LC_CTYPE=en_US.windows-1252 LANG=C.UTF-8", "windows-1252/1252LATIN1/windows-1252"},
        // A set that cannot hold a database: the database takes UTF-8, the client keeps its own.
        {"LC_ALL= LC_CTYPE= LANG=ja_JP.Shift_JIS", "UTF-8/UCA/Shift_JIS"},
    };
    testkit::TempDir dir;
    for (const auto& c : cases) {
        const std::string log = dir.file("child.out");
        const std::string command = std::string("env -u GTEST_SHARD_INDEX -u GTEST_TOTAL_SHARDS ") + c.env +
                                    " KX_CHARSET_CHILD='" + c.gives + "' '" + self +
                                    "' --gtest_filter=CharsetsOfTheMachine.* >'" + log + "' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << c.env << "\n" << testkit::read_text(log);
    }
}

// A data file holds its encoding's texts: the database's set unless the statement names another,
// read back into a database of either set.
TEST_F(Charsets, DataFilesHoldTheirEncoding) {
    for (const Database& db : kDatabases) ASSERT_NO_FATAL_FAILURE(make(db));
    auto w = client(kDatabases[0], "UTF-8");
    auto u = client(kDatabases[1], "UTF-8");
    esql_exec(&w->ca, "INSERT INTO words (id, t) VALUES (1, '" + kText + "')");
    esql_exec(&w->ca, "COMMIT");
    const std::string own = dir_.file("own.dat"), utf8 = dir_.file("utf8.dat");
    esql_exec(&w->ca, "UNLOAD TABLE words TO '" + own + "'");
    esql_exec(&w->ca, "UNLOAD TABLE words TO '" + utf8 + "' ENCODING 'UTF-8'");
    EXPECT_EQ(testkit::read_text(own), "'1','" + kIn1252.substr(0, 6) + "\\x1A',\n");
    EXPECT_EQ(testkit::read_text(utf8), "'1','" + kBackIn8.substr(0, 9) + "\\x1A',\n");
    EXPECT_EQ(w->run("UNLOAD TABLE words TO '" + dir_.file("no.dat") + "' ENCODING 'no-such-set'"),
              SQLE_NOT_SUPPORTED);
    const struct {
        std::string file;
        const char* encoding;
    } loads[] = {{own, "windows-1252"}, {utf8, "UTF-8"}};
    for (const auto& l : loads) {
        SCOPED_TRACE(l.encoding);
        u->run("DELETE FROM words");
        esql_exec(&u->ca, "LOAD TABLE words FROM '" + l.file + "' ENCODING '" + l.encoding + "'");
        EXPECT_EQ(text_of(*u, "SELECT t FROM words"), kBackIn8);
    }
}

}  // namespace
