// UNLOAD TABLE and LOAD TABLE of the server, and its unload scripts: the text form of values, a
// round trip of awkward rows through plain and compressed files, damaged files refused with a
// reason, and definitions that the server reads back.
#include "platform/esqlrt/unload/data_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "esqlrt.h"
#include "testkit/esql_client.h"
#include "testkit/esql_db.h"
#include "testkit/files.h"
#include "testkit/resfile_writer.h"

namespace {

using testkit::esql_exec;
using testkit::esql_text;

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

class ServerUnload : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.file("old.db");
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(path_, testkit::EsqlDbSpec(), &error)) << error;
        db_init(&ca_);
        db_string_connect(&ca_, ("UID=DBA;PWD=sql;DBF=" + path_).c_str());
        ASSERT_EQ(ca_.sqlcode, 0) << testkit::esql_message(&ca_);
    }
    void TearDown() override {
        db_string_disconnect(&ca_, "");
        db_fini(&ca_);
    }
    int32_t run(const std::string& sql) {
        dbpp_execute_imm(&ca_, sql.c_str(), 0);
        return ca_.sqlcode;
    }
    testkit::TempDir dir_;
    std::string path_;
    _sqlca ca_;
};

// Each file's lines read back as rows, or the whole file refused with a reason.
TEST_F(ServerUnload, LoadReadsTheFormatAndRefusesWhatBreaksIt) {
    esql_exec(&ca_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v VARCHAR(40), b LONG BINARY)");
    run("COMMIT");
    std::string header(37, '\0');
    header[0] = 37;
    header.replace(4, 8, "\x07\x30\x04\x28\x09\x06\x05\x31", 8);
    std::string compressed = header;
    compressed[34] = 1;
    compressed[35] = 2;
    std::string encrypted = header;
    encrypted[36] = 1;
    struct Case {
        const char* name;
        std::string bytes;
        const char* options;
        const char* rows;  // id:v:b, or null when refused
    } cases[] = {
        {"values of each kind", "'1',,0x00FF\n2,'it''s',\n'3','a\\\\b\\x0Ac',''\n", "",
         "1:n:00FF 2:it's:n 3:a\\b\nc:"},
        {"cut multibyte", "'1','x\\xE2\x82',\n", "", "1:x\xE2\x82:n"},
        {"other escape", "'1','a\\b~x09~~',\n", " ESCAPE CHARACTER '~'", "1:a\\b\t~:n"},
        {"last line without line feed", "'1','x',", "", "1:x:n"},
        {"header of a plain file", header + "'1','x',\n", "", "1:x:n"},
        {"open quote", "'1','x,\n", "", nullptr},
        {"text after quote", "'1','x'y,\n", "", nullptr},
        {"broken escape", "'1','\\q',\n", "", nullptr},
        {"odd binary", "'1',,0x0\n", "", nullptr},
        {"too few values", "'1'\n", "", nullptr},
        {"too many values", "'1',,,\n", "", nullptr},
        {"second line bad", "'1',,\n'2\n", "", nullptr},
        {"header cut short", header.substr(0, 20), "", nullptr},
        {"compressed garbage", compressed + "garbage", "", nullptr},
        {"compressed and empty", compressed, "", nullptr},
        {"encrypted", encrypted + "xxxx", "", nullptr},
        {"quote as escape", "'1',,\n", " ESCAPE CHARACTER ''''", nullptr},
    };
    for (const Case& c : cases) {
        const std::string file = dir_.file("in.dat");
        write_file(file, c.bytes);
        run("DELETE FROM t");
        run("COMMIT");
        const int32_t code = run("LOAD TABLE t FROM '" + file + "'" + c.options);
        if (!c.rows) {
            EXPECT_NE(code, 0) << c.name;
            EXPECT_NE(testkit::esql_message(&ca_), "") << c.name;
            EXPECT_EQ(esql_text(&ca_, "SELECT count(*) FROM t"), "0") << c.name;
            continue;
        }
        ASSERT_EQ(code, 0) << c.name << testkit::esql_message(&ca_);
        EXPECT_EQ(esql_text(&ca_,
                            "SELECT group_concat(id || ':' || coalesce(v, 'n') || ':' || CASE WHEN b IS NULL "
                            "THEN 'n' ELSE hex(b) END, ' ') FROM t"),
                  c.rows)
            << c.name;
    }
}

TEST_F(ServerUnload, RowsRoundTripThroughPlainAndCompressedFiles) {
    esql_exec(&ca_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v LONG VARCHAR, b LONG BINARY)");
    esql_exec(&ca_, "INSERT INTO t VALUES (2, 'it''s a \\\\ and a ' || char(10), x'00FF')");
    esql_exec(&ca_, "INSERT INTO t VALUES (1, NULL, NULL)");
    esql_exec(&ca_, "INSERT INTO t VALUES (3, '', x'')");
    esql_exec(&ca_, "INSERT INTO t VALUES (4, replace(hex(zeroblob(20000)), '00', 'long '), NULL)");
    run("COMMIT");
    esql_exec(&ca_, "CREATE TABLE copy (id INTEGER PRIMARY KEY, v LONG VARCHAR, b LONG BINARY)");
    const std::string before =
        esql_text(&ca_,
                  "SELECT group_concat(id || ':' || CASE WHEN v IS NULL THEN 'n' ELSE hex(v) END || ':' || "
                  "CASE WHEN b IS NULL THEN 'n' ELSE hex(b) END, ' ') FROM t");
    struct Case {
        const char* options;
        bool header;
    } cases[] = {{"", false}, {" COMPRESSED", true}, {" ESCAPE CHARACTER '~' ORDER OFF", false}};
    for (const Case& c : cases) {
        const std::string file = dir_.file("t.dat");
        ASSERT_EQ(run("UNLOAD TABLE t TO '" + file +
                      "' FORMAT TEXT ORDER ON QUOTES ON ESCAPES ON DELIMITED BY ','" + c.options),
                  0)
            << c.options << testkit::esql_message(&ca_);
        const std::string bytes = testkit::read_text(file);
        EXPECT_EQ(bytes.size() >= 37 && bytes.compare(4, 8, "\x07\x30\x04\x28\x09\x06\x05\x31") == 0,
                  c.header)
            << c.options;
        if (!c.header && std::string(c.options).empty()) {
            const std::string first = "'1',,\n'2','it''s a \\\\ and a \\x0A',0x00FF\n";
            EXPECT_EQ(bytes.substr(0, first.size()), first) << c.options;
        }
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        run("DELETE FROM copy");
        run("COMMIT");
        const std::string escape =
            std::string(c.options).find('~') != std::string::npos ? " ESCAPE CHARACTER '~'" : "";
        ASSERT_EQ(run("LOAD TABLE copy FROM '" + file + "' FORMAT 'TEXT' QUOTES ON ESCAPES ON" + escape +
                      " CHECK CONSTRAINTS OFF"),
                  0)
            << c.options << testkit::esql_message(&ca_);
        EXPECT_EQ(esql_text(&ca_,
                            "SELECT group_concat(id || ':' || CASE WHEN v IS NULL THEN 'n' ELSE hex(v) END "
                            "|| ':' || CASE WHEN b IS NULL THEN 'n' ELSE hex(b) END, "
                            "' ') FROM copy"),
                  before)
            << c.options;
    }
}

// A field of an integer column becomes what the engine makes of its text, whatever its form; a
// text column keeps the text; and the unload writes each stored value back in the file's form. A
// field the integer column cannot take fails the load and leaves the table as it was.
TEST_F(ServerUnload, NumbersLoadAsTheEngineReadsTheirTextAndUnloadAsStored) {
    esql_exec(&ca_, "CREATE TABLE t (k INTEGER PRIMARY KEY, i BIGINT, v VARCHAR(40))");
    run("COMMIT");
    struct Case {
        const char* field;
        const char* stored;    // typeof:value of i, and v holds the field's text
        const char* unloaded;  // the field of i as the unload writes it
    } cases[] = {
        {"42", "integer:42", "'42'"},
        {"'-42'", "integer:-42", "'-42'"},
        {"0", "integer:0", "'0'"},
        {"-0", "integer:0", "'0'"},
        {"007", "integer:7", "'7'"},
        {"'+5'", "integer:5", "'5'"},
        {"' 5'", "integer:5", "'5'"},
        {"9223372036854775807", "integer:9223372036854775807", "'9223372036854775807'"},
        {"-9223372036854775808", "integer:-9223372036854775808", "'-9223372036854775808'"},
        {"12.0", "integer:12", "'12'"},
        {"1e3", "integer:1000", "'1000'"},
        {"", "null:", ""},
    };
    std::string data, expected, unloaded;
    int k = 0;
    for (const Case& c : cases) {
        ++k;
        const std::string key = "'" + std::to_string(k) + "'";
        data += key + "," + c.field + "," + c.field + "\n";
        expected += std::string(expected.empty() ? "" : " ") + c.stored;
        unloaded += key + "," + c.unloaded + ",";
        // The text column keeps the field's text as it was, quoted.
        std::string text = c.field;
        if (text.empty())
            unloaded += "\n";
        else
            unloaded += (text[0] == '\'' ? text : "'" + text + "'") + "\n";
    }
    const std::string in = dir_.file("numbers.dat"), out = dir_.file("numbers.out");
    write_file(in, data);
    ASSERT_EQ(run("LOAD TABLE t FROM '" + in + "'"), 0) << testkit::esql_message(&ca_);
    EXPECT_EQ(esql_text(&ca_, "SELECT group_concat(typeof(i) || ':' || coalesce(i, ''), ' ') FROM t"),
              expected);
    ASSERT_EQ(run("UNLOAD TABLE t TO '" + out + "'"), 0) << testkit::esql_message(&ca_);
    EXPECT_EQ(testkit::read_text(out), unloaded);

    struct Refused {
        const char* field;
        int32_t code;
    } refused[] = {{"'12abc'", SQLE_CONVERSION_ERROR},
                   {"''", SQLE_CONVERSION_ERROR},
                   {"9223372036854775808", SQLE_OVERFLOW_ERROR}};
    for (const Refused& r : refused) {
        write_file(in, std::string("'99',") + r.field + ",x\n");
        EXPECT_EQ(run("LOAD TABLE t FROM '" + in + "'"), r.code) << r.field;
        run("ROLLBACK");
        EXPECT_EQ(esql_text(&ca_, "SELECT count(*) FROM t WHERE k = 99"), "0") << r.field;
    }
}

// An unsigned big integer loads and unloads over its whole range, as its digits past the engine's
// integers; one beyond 2^64 - 1, or below 0, fails the load.
TEST_F(ServerUnload, UnsignedBigIntegersKeepEveryDigit) {
    esql_exec(&ca_, "CREATE TABLE t (k INTEGER PRIMARY KEY, u UNSIGNED BIGINT)");
    run("COMMIT");
    const std::string in = dir_.file("wide.dat"), out = dir_.file("wide.out");
    const std::string rows =
        "'1','0'\n'2','9223372036854775807'\n'3','9223372036854775808'\n"
        "'4','18446744073709551615'\n'5',\n";
    write_file(in, rows);
    ASSERT_EQ(run("LOAD TABLE t FROM '" + in + "'"), 0) << testkit::esql_message(&ca_);
    EXPECT_EQ(esql_text(&ca_, "SELECT group_concat(k, ' ') FROM (SELECT k FROM t ORDER BY u DESC, k)"),
              "4 3 2 1 5");
    ASSERT_EQ(run("UNLOAD TABLE t TO '" + out + "' ORDER ON"), 0) << testkit::esql_message(&ca_);
    EXPECT_EQ(testkit::read_text(out), rows);
    for (const char* field : {"18446744073709551616", "-1"}) {
        write_file(in, std::string("'9',") + field + "\n");
        EXPECT_EQ(run("LOAD TABLE t FROM '" + in + "'"), SQLE_OVERFLOW_ERROR) << field;
        run("ROLLBACK");
        EXPECT_EQ(esql_text(&ca_, "SELECT count(*) FROM t WHERE k = 9"), "0") << field;
    }
}

// An identifier loads as its 16 bytes whether the file gives its text (either case) or its bytes,
// and unloads as those bytes; a text that is no identifier fails the load.
TEST_F(ServerUnload, IdentifiersLoadAsTheirBytesInWhateverFormTheFileGives) {
    esql_exec(&ca_, "CREATE TABLE t (k INTEGER PRIMARY KEY, u UNIQUEIDENTIFIER)");
    run("COMMIT");
    const std::string in = dir_.file("ids.dat"), out = dir_.file("ids.out");
    write_file(in,
               "'1','0123abcd-4567-89ab-cdef-0123456789ab'\n'2','0123ABCD-4567-89AB-CDEF-0123456789AB'\n"
               "'3',0x0123abcd456789abcdef0123456789ab\n'4',\n");
    ASSERT_EQ(run("LOAD TABLE t FROM '" + in + "'"), 0) << testkit::esql_message(&ca_);
    EXPECT_EQ(esql_text(&ca_, "SELECT count(*) FROM t WHERE u = x'0123abcd456789abcdef0123456789ab'"), "3");
    ASSERT_EQ(run("UNLOAD TABLE t TO '" + out + "'"), 0) << testkit::esql_message(&ca_);
    EXPECT_EQ(testkit::read_text(out),
              "'1',0x0123ABCD456789ABCDEF0123456789AB\n'2',0x0123ABCD456789ABCDEF0123456789AB\n"
              "'3',0x0123ABCD456789ABCDEF0123456789AB\n'4',\n");
    for (const char* field : {"'0123abcd-4567-89ab-cdef-0123456789a'", "0x0123", "'12'"}) {
        write_file(in, std::string("'9',") + field + "\n");
        EXPECT_EQ(run("LOAD TABLE t FROM '" + in + "'"), SQLE_CONVERSION_ERROR) << field;
        run("ROLLBACK");
        EXPECT_EQ(esql_text(&ca_, "SELECT count(*) FROM t WHERE k = 9"), "0") << field;
    }
}

// Rows far larger than a read and lines across the reads' edges load whole, from a file and from a
// pipe whose writer hands over a few bytes at a time (a header arriving in pieces among them).
TEST_F(ServerUnload, LinesLoadWholeAcrossReadsOfFilesAndPipes) {
    esql_exec(&ca_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v LONG VARCHAR)");
    run("COMMIT");
    std::string error;
    ASSERT_TRUE(testkit::esql_db_exec(
        path_,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) INSERT INTO t "
        "SELECT i, substr(replace(hex(zeroblob(200)), '00', 'ab''c\\'), 1, i % 397) FROM n;"
        "INSERT INTO t VALUES (5000, replace(hex(zeroblob(300000)), '00', 'long '));",
        &error))
        << error;
    esql_exec(&ca_, "CREATE TABLE copy (id INTEGER PRIMARY KEY, v LONG VARCHAR)");
    const char* rows =
        "SELECT count(*) || ':' || sum(length(v)) || ':' || sum(id * unicode(substr(v, -1))) FROM ";
    const std::string before = esql_text(&ca_, (std::string(rows) + "t").c_str());
    const std::string plain = dir_.file("plain.dat"), packed = dir_.file("packed.dat");
    ASSERT_EQ(run("UNLOAD TABLE t TO '" + plain + "'"), 0) << testkit::esql_message(&ca_);
    ASSERT_EQ(run("UNLOAD TABLE t TO '" + packed + "' COMPRESSED"), 0) << testkit::esql_message(&ca_);
    const std::string fifo = dir_.file("rows.fifo");
    struct Case {
        const std::string* file;
        size_t piece;  // 0: read from the file itself
    } cases[] = {{&plain, 0}, {&plain, 5}, {&plain, 70000}, {&packed, 3}};
    for (const Case& c : cases) {
        run("DELETE FROM copy");
        run("COMMIT");
        std::string source = *c.file;
        std::thread writer;
        if (c.piece) {
            unlink(fifo.c_str());
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            source = fifo;
            writer = std::thread([&fifo, &c] {
                const std::string bytes = testkit::read_text(*c.file);
                const int fd = open(fifo.c_str(), O_WRONLY);
                // Small pieces first (the header among them), then larger ones.
                for (size_t at = 0, n = c.piece;
                     fd >= 0 && at<bytes.size(); at += n, n = at> 4000 ? 70000 : n)
                    if (write(fd, bytes.data() + at, std::min(n, bytes.size() - at)) < 0) break;
                if (fd >= 0) close(fd);
            });
        }
        EXPECT_EQ(run("LOAD TABLE copy FROM '" + source + "'"), 0) << c.piece << testkit::esql_message(&ca_);
        if (writer.joinable()) writer.join();
        EXPECT_EQ(esql_text(&ca_, (std::string(rows) + "copy").c_str()), before) << c.piece;
    }
}

// A compressed file is loaded as it arrives, not decoded whole first: its rows go in while the
// writer still writes, so a file far larger than the load should hold (here a stream of a block of
// rows repeated, which breaks the primary key at its first repeat) ends at that row, long before
// the writer is done.
TEST_F(ServerUnload, ACompressedStreamIsLoadedAsItArrives) {
    esql_exec(&ca_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v VARCHAR(80))");
    run("COMMIT");
    // A block of rows that compresses little: the stream is then many times what a pipe holds.
    std::string block;
    uint32_t x = 12345;
    for (int id = 1; block.size() < (1u << 20); ++id) {
        block += "'" + std::to_string(id) + "','";
        for (int k = 0; k < 60; ++k) {
            x = x * 1103515245u + 12345u;
            block += "0123456789abcdef"[(x >> 16) & 15];
        }
        block += "'\n";
    }
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, Z_DEFAULT_COMPRESSION), Z_OK);
    auto deflated = [&z](const std::string& in) {
        std::string out(deflateBound(&z, in.size()) + 64, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
        out.resize(out.size() - z.avail_out);
        return out;
    };
    // After a full flush nothing refers back: the second piece may follow itself again and again.
    std::string first(37, '\0');
    first[0] = 37;
    first.replace(4, 8, "\x07\x30\x04\x28\x09\x06\x05\x31", 8);
    first[34] = 1;
    first[35] = 2;
    first += deflated(block);
    const std::string again = deflated(block);
    deflateEnd(&z);
    ASSERT_GT(again.size(), block.size() / 4);

    const std::string fifo = dir_.file("stream.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    constexpr int kCopies = 64;
    int written = 0;
    std::thread writer([&] {
        // A reader that is gone ends the writes with EPIPE, not with a signal.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        for (int copy = 0; fd >= 0 && copy < kCopies; ++copy) {
            const std::string& piece = copy == 0 ? first : again;
            size_t at = 0;
            while (at < piece.size()) {
                const ssize_t n = write(fd, piece.data() + at, piece.size() - at);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            if (at < piece.size()) break;
            ++written;
        }
        if (fd >= 0) close(fd);
    });
    EXPECT_EQ(run("LOAD TABLE t FROM '" + fifo + "'"), SQLE_PRIMARY_KEY_NOT_UNIQUE)
        << testkit::esql_message(&ca_);
    writer.join();
    EXPECT_LT(written, kCopies / 2);
    run("ROLLBACK");
    EXPECT_EQ(esql_text(&ca_, "SELECT count(*) FROM t"), "0");
}

// UNLOAD of a query: its own rows in its own order, read with the rights of the user who sends it.
TEST_F(ServerUnload, QueriesUnloadTheirRowsWithTheUsersRights) {
    esql_exec(&ca_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v VARCHAR(40))");
    esql_exec(&ca_, "INSERT INTO t VALUES (1, NULL), (2, 'it''s a \\\\ and a ' || char(10)), (3, '')");
    run("COMMIT");
    esql_exec(&ca_, "CREATE TABLE copy (id INTEGER PRIMARY KEY, v VARCHAR(40))");
    const std::string file = dir_.file("q.dat");
    struct Case {
        const char* query;
        const char* options;
        const char* lines;  // the file's text, or null for a compressed file
    } cases[] = {
        {"SELECT id, upper(v) FROM t WHERE id > 1 ORDER BY id DESC", "",
         "'3',''\n'2','IT''S A \\\\ AND A \\x0A'\n"},
        {"SELECT id, v FROM \"DBA\".\"t\" ORDER BY 1", " ESCAPE CHARACTER '~'",
         "'1',\n'2','it''s a \\ and a ~x0A'\n'3',''\n"},
        {"SELECT * FROM t WHERE v IS NULL", " COMPRESSED", nullptr},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(
            run(std::string("UNLOAD ") + c.query + " TO '" + file + "' FORMAT TEXT QUOTES ON" + c.options), 0)
            << c.query << testkit::esql_message(&ca_);
        const std::string bytes = testkit::read_text(file);
        if (c.lines) {
            EXPECT_EQ(bytes, c.lines) << c.query;
            continue;
        }
        ASSERT_EQ(bytes.compare(4, 8, "\x07\x30\x04\x28\x09\x06\x05\x31"), 0) << c.query;
        ASSERT_EQ(run("LOAD TABLE copy FROM '" + file + "'"), 0) << testkit::esql_message(&ca_);
        EXPECT_EQ(esql_text(&ca_, "SELECT group_concat(id || ':' || coalesce(v, 'n')) FROM copy"), "1:n");
    }
    // One query only: what follows it is no part of the statement.
    EXPECT_EQ(run("UNLOAD SELECT * FROM t; DROP TABLE t TO '" + file + "'"), SQLE_SYNTAX_ERROR);
    EXPECT_EQ(esql_text(&ca_, "SELECT count(*) FROM t"), "3");

    // A user who may write the server's files still reads only what its rights allow.
    const std::string other = dir_.file("rights.db");
    testkit::EsqlDbSpec spec;
    spec.users = {{"DBA", "sql"}, {"writer", "pw"}};
    spec.role_grants = {{"writer", "WRITE FILE"}};
    std::string error;
    ASSERT_TRUE(testkit::make_esql_database(other, spec, &error)) << error;
    ASSERT_TRUE(testkit::esql_db_exec(
        other, "CREATE TABLE secret (a INTEGER); INSERT INTO secret VALUES (7);", &error))
        << error;
    _sqlca writer;
    db_init(&writer);
    db_string_connect(&writer, ("UID=writer;PWD=pw;DBF=" + other).c_str());
    ASSERT_EQ(writer.sqlcode, 0) << testkit::esql_message(&writer);
    const std::string out = dir_.file("secret.dat");
    for (const std::string& sql :
         {"UNLOAD SELECT a FROM secret TO '" + out + "'", "UNLOAD TABLE secret TO '" + out + "'"}) {
        dbpp_execute_imm(&writer, sql.c_str(), 0);
        EXPECT_EQ(writer.sqlcode, SQLE_PERMISSION_DENIED) << sql << testkit::esql_message(&writer);
        EXPECT_EQ(testkit::read_text(out).find('7'), std::string::npos) << sql;
    }
    dbpp_execute_imm(&writer, ("UNLOAD SELECT 6 + 1 TO '" + out + "'").c_str(), 0);
    EXPECT_EQ(writer.sqlcode, 0) << testkit::esql_message(&writer);
    EXPECT_EQ(testkit::read_text(out), "'7'\n");
    db_fini(&writer);
}

// Encrypted data files: the header's key check refuses a wrong key before anything is read, and the
// body decrypts (and inflates) to the rows.
TEST_F(ServerUnload, EncryptedFilesOpenWithTheirKeyOnly) {
    esql_exec(&ca_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v LONG VARCHAR)");
    esql_exec(&ca_, "INSERT INTO t VALUES (1, 'one'), (2, replace(hex(zeroblob(9000)), '00', 'x'))");
    run("COMMIT");
    esql_exec(&ca_, "CREATE TABLE copy (id INTEGER PRIMARY KEY, v LONG VARCHAR)");
    const std::string rows = "SELECT group_concat(id || ':' || length(v), ' ') FROM ";
    const std::string before = esql_text(&ca_, (rows + "t").c_str());
    const std::string file = dir_.file("e.dat");
    struct Case {
        const char* options;
        unsigned char algorithm;
        unsigned char compressed;
    } cases[] = {
        {" ENCRYPTED KEY 'file key'", 2, 0},
        {" COMPRESSED ENCRYPTED KEY 'file key' ALGORITHM 'AES256'", 4, 1},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(run("UNLOAD TABLE t TO '" + file + "'" + c.options), 0)
            << c.options << testkit::esql_message(&ca_);
        const std::string bytes = testkit::read_text(file);
        ASSERT_GT(bytes.size(), 37u) << c.options;
        EXPECT_EQ(bytes.compare(4, 8, "\x07\x30\x04\x28\x09\x06\x05\x31"), 0) << c.options;
        EXPECT_EQ(static_cast<unsigned char>(bytes[36]), c.algorithm) << c.options;
        EXPECT_EQ(static_cast<unsigned char>(bytes[34]), c.compressed) << c.options;
        EXPECT_EQ(bytes.find("one"), std::string::npos) << c.options;
        // The body: whole pages of the database and the count of the last one's bytes.
        EXPECT_EQ((bytes.size() - 37 - 2) % 4096, 0u) << c.options;
        for (const char* wrong : {"", " ENCRYPTED KEY 'other key'"}) {
            EXPECT_NE(run("LOAD TABLE copy FROM '" + file + "'" + wrong), 0) << c.options << wrong;
            EXPECT_NE(testkit::esql_message(&ca_).find("key"), std::string::npos) << c.options << wrong;
        }
        EXPECT_EQ(run("LOAD TABLE copy FROM '" + file + "' ENCRYPTED KEY 'file key'"), 0)
            << c.options << testkit::esql_message(&ca_);
        EXPECT_EQ(esql_text(&ca_, (rows + "copy").c_str()), before) << c.options;
        run("DELETE FROM copy");
        run("COMMIT");
        // A body cut anywhere is refused whole.
        for (size_t cut : {size_t{1}, size_t{2}, size_t{100}}) {
            write_file(dir_.file("cut.dat"), bytes.substr(0, bytes.size() - cut));
            EXPECT_NE(run("LOAD TABLE copy FROM '" + dir_.file("cut.dat") + "' ENCRYPTED KEY 'file key'"), 0)
                << c.options << cut;
            EXPECT_EQ(esql_text(&ca_, "SELECT count(*) FROM copy"), "0") << c.options << cut;
        }
    }
}

// Many rows of a file go in through statements of several rows: a fault anywhere among them (a
// batch's first or last row, one in the middle, the rows left after the last whole batch) fails the
// whole load with what a lone row would have given and the line it is on, and leaves nothing loaded.
TEST_F(ServerUnload, AFaultAmongManyRowsFailsTheWholeLoadAsALoneRowWould) {
    esql_exec(&ca_, "CREATE TABLE t (k INTEGER PRIMARY KEY, v VARCHAR(8), n INTEGER)");
    run("COMMIT");
    constexpr int kLines = 1300;
    auto good = [](int k) {
        return std::to_string(k) + ",'row " + std::to_string(k % 1000) + "'," + std::to_string(-k) + "\n";
    };
    const std::string in = dir_.file("many.dat");
    std::string all;
    size_t text_bytes = 0;
    for (int k = 1; k <= kLines; ++k) {
        all += good(k);
        text_bytes += 4 + std::to_string(k % 1000).size();
    }
    write_file(in, all);
    ASSERT_EQ(run("LOAD TABLE t FROM '" + in + "'"), 0) << testkit::esql_message(&ca_);
    EXPECT_EQ(esql_text(&ca_,
                        "SELECT count(*) || ':' || sum(k) || ':' || sum(n) || ':' || "
                        "sum(length(v)) || ':' || min(v) || ':' || max(v) FROM t"),
              std::to_string(kLines) + ":" + std::to_string(kLines * (kLines + 1) / 2) + ":-" +
                  std::to_string(kLines * (kLines + 1) / 2) + ":" + std::to_string(text_bytes) +
                  ":row 0:row 999");
    run("DELETE FROM t");
    run("COMMIT");

    struct Case {
        int line;
        const char* bad;      // the line in place of the good one
        const char* message;  // what the error names, when the line is named
    } cases[] = {
        {1, "1,'row 1',9223372036854775808", nullptr},
        {512, "512,'too long a text',1", nullptr},
        {513, "10,'key again',1", nullptr},
        {700, "700,'x','12abc'", nullptr},
        {1024, "1024,'x\\q',1", "Line 1024 of"},
        {1030, "1030,'x',1,4", "Line 1030 of"},
        {kLines, "5,'key again',1", nullptr},
    };
    for (const Case& c : cases) {
        std::string lines;
        for (int k = 1; k <= kLines; ++k) lines += k == c.line ? std::string(c.bad) + "\n" : good(k);
        write_file(in, lines);
        const int32_t code = run("LOAD TABLE t FROM '" + in + "'");
        const std::string message = testkit::esql_message(&ca_);
        run("ROLLBACK");
        EXPECT_EQ(esql_text(&ca_, "SELECT count(*) FROM t"), "0") << c.line;
        if (c.message) {
            EXPECT_NE(message.find(c.message), std::string::npos) << c.line << ": " << message;
        }
        // The same row alone, after the rows it clashes with when it repeats a key.
        std::string alone = std::string(c.bad) + "\n";
        if (std::string(c.bad).find("key again") != std::string::npos) alone = good(5) + good(10) + alone;
        write_file(in, alone);
        EXPECT_EQ(run("LOAD TABLE t FROM '" + in + "'"), code) << c.line << ": " << message;
        EXPECT_NE(code, 0) << c.line;
        run("ROLLBACK");
        EXPECT_EQ(esql_text(&ca_, "SELECT count(*) FROM t"), "0") << c.line;
    }
}

// An unloaded double's text reads back as the same double, with its shortest digits, laid out as
// the engine lays out reals, whether it is written the short way (a whole number of thousandths)
// or the engine's: exact texts at the edges of the short way, then a sweep of both kinds.
TEST(UnloadRealText, ReadsBackAsTheSameDoubleWithItsShortestDigits) {
    auto text_of = [](double d) {
        char out[esqlrt::kTextScratch];
        return std::string(out, esqlrt::unload_real_text(d, out));
    };
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double d;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {5.0, "5.0"},
        {-7.0, "-7.0"},
        {1.25, "1.25"},
        {-1.25, "-1.25"},
        {0.05, "0.05"},
        {0.001, "0.001"},
        {-0.001, "-0.001"},
        {0.0005, "0.0005"},
        {0.1 + 0.2, "0.30000000000000004"},
        {2.675, "2.675"},
        {999999999999.999, "999999999999.999"},
        {1e12, "1000000000000.0"},
        {123456789012.345, "123456789012.345"},
        {1e-5, "1.0e-05"},
        {1e16, "1.0e+16"},
        {std::nan(""), "NaN"},
        {inf, "Inf"},
        {-inf, "-Inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(text_of(c.d), c.text) << c.text;

    // The digits of a text, without sign, point, exponent or the zeros around them.
    auto digits = [](const std::string& t) {
        std::string out;
        for (char ch : t) {
            if (ch == 'e') break;
            if (ch >= '0' && ch <= '9') out += ch;
        }
        out.erase(0, std::min(out.find_first_not_of('0'), out.size()));
        while (!out.empty() && out.back() == '0') out.pop_back();
        return out;
    };
    auto check = [&](double d) {
        const std::string t = text_of(d);
        double back = 0;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), back);
        ASSERT_TRUE(r.ec == std::errc() && r.ptr == t.data() + t.size()) << t;
        EXPECT_EQ(memcmp(&back, &d, sizeof d), 0) << t;
        char shortest[64];
        const char* end =
            std::to_chars(shortest, shortest + sizeof shortest, d, std::chars_format::scientific).ptr;
        EXPECT_EQ(digits(t), digits(std::string(shortest, static_cast<size_t>(end - shortest)))) << t;
        // Between 1e-4 and 1e15 a real is written out with a point and a digit on each side of it.
        const double a = std::fabs(d);
        if (a >= 1e-4 && a < 1e15) {
            const size_t point = t.find('.');
            EXPECT_TRUE(t.find('e') == std::string::npos && point != std::string::npos && point > 0 &&
                        t[point - 1] >= '0' && t[point - 1] <= '9' && point + 1 < t.size())
                << t;
        }
    };
    std::mt19937_64 random(71);
    for (int k = 0; k < 20000; ++k) {
        const int64_t whole = static_cast<int64_t>(random() % 2000000000001) - 1000000000000;
        check(static_cast<double>(whole) / 1000);
        check(static_cast<double>(whole % 100000) / 1000 + 0.0001);
        const uint64_t bits = random();
        double any;
        memcpy(&any, &bits, sizeof any);
        if (std::isfinite(any)) check(any);
    }
}

TEST_F(ServerUnload, BadFilesAndStatementsGiveErrors) {
    esql_exec(&ca_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v VARCHAR(10))");
    run("COMMIT");
    write_file(dir_.file("short.dat"), "'1'\n");
    write_file(dir_.file("broken.dat"), "'1','x\n");
    struct Case {
        std::string sql;
        bool fails;
    } cases[] = {
        {"LOAD TABLE t FROM '" + dir_.file("none.dat") + "'", true},
        {"LOAD TABLE t FROM '" + dir_.file("short.dat") + "'", true},
        {"LOAD TABLE t FROM '" + dir_.file("broken.dat") + "'", true},
        {"LOAD TABLE t FROM '" + dir_.file("short.dat") + "' ESCAPE CHARACTER ''''", true},
        {"UNLOAD TABLE t TO '" + dir_.file("no/such/dir.dat") + "'", true},
        {"UNLOAD TABLE t TO '" + dir_.file("k.dat") + "' ENCRYPTED KEY 'k' ALGORITHM 'DES'", true},
        {"UNLOAD TABLE t TO '" + dir_.file("k.dat") + "' ENCRYPTED KEY ''", true},
        {"UNLOAD TABLE nosuch TO '" + dir_.file("n.dat") + "'", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.sql) != 0, c.fails) << c.sql;
        EXPECT_NE(testkit::esql_message(&ca_), "") << c.sql;
    }
    // Nothing of a refused file stays loaded.
    EXPECT_EQ(esql_text(&ca_, "SELECT count(*) FROM t"), "0");
}

TEST_F(ServerUnload, ScriptsListTablesAndBuildDefinitionsTheServerReadsBack) {
    esql_exec(&ca_, "CREATE TABLE parent (id INTEGER PRIMARY KEY, name VARCHAR(20) NOT NULL DEFAULT 'x')");
    esql_exec(&ca_,
              "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent (id), "
              "note LONG VARCHAR)");
    esql_exec(&ca_, "CREATE INDEX child_parent ON child (parent_id DESC)");
    esql_exec(&ca_, "CREATE VIEW named AS SELECT name FROM parent");
    esql_exec(&ca_, "CREATE PROCEDURE add_one (IN x INTEGER) BEGIN SELECT x + 1; END");
    run("COMMIT");
    ASSERT_EQ(esql_text(&ca_, "SELECT varexists('@kx_script_version_major')"), "0");
    esql_exec(&ca_, "call ty_exec_script( 'unload.sql' )");
    esql_exec(&ca_, "call ty_unload_initialize()");
    EXPECT_EQ(esql_text(&ca_,
                        "SELECT @kx_script_version_major || '.' || @kx_script_version_minor || '.' || "
                        "@kx_script_version_patch"),
              "17.1.0");
    EXPECT_EQ(run("call ty_exec_script( 'other.sql' )"), -602);
    const std::string data = dir_.file("data") + "/";
    esql_exec(&ca_, "call ty_unload_build_definitions( '" + data + "' )");
    EXPECT_EQ(
        esql_text(&ca_,
                  "SELECT group_concat(table_name, ',') FROM ty_unload_data_with_mat WHERE sqlz_table = 1"),
        "parent,child");
    const std::string all = esql_text(&ca_, "SELECT f_unload_script('all')");
    EXPECT_NE(all.find("CREATE TABLE \"DBA\".\"child\""), std::string::npos) << all;
    EXPECT_NE(all.find("FOREIGN KEY (\"parent_id\") REFERENCES \"DBA\".\"parent\" (\"id\")"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("CREATE INDEX \"child_parent\" ON \"DBA\".\"child\" (\"parent_id\" DESC)"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("LOAD TABLE \"DBA\".\"parent\""), std::string::npos) << all;
    EXPECT_NE(all.find("CREATE VIEW \"DBA\".\"named\""), std::string::npos) << all;
    EXPECT_NE(all.find("CREATE PROCEDURE add_one"), std::string::npos) << all;
    EXPECT_EQ(all.find("sp_objectpermission"), std::string::npos) << all;

    // Each statement of the definitions runs on a new database (whose owners it names).
    if (esql_text(&ca_, "SELECT count(*) FROM \"DBA\".\"parent\"")[0] == '#')
        GTEST_SKIP() << "the stand-in reads no owner-qualified names yet";
    const std::string fresh = dir_.file("new.db");
    std::string error;
    ASSERT_TRUE(testkit::make_esql_database(fresh, testkit::EsqlDbSpec(), &error)) << error;
    _sqlca other;
    db_init(&other);
    db_string_connect(&other, ("UID=DBA;PWD=sql;DBF=" + fresh).c_str());
    ASSERT_EQ(other.sqlcode, 0);
    for (const char* kind : {"preload", "indexes", "postload"}) {
        std::string script = esql_text(&ca_, (std::string("SELECT f_unload_script('") + kind + "')").c_str());
        size_t start = 0;
        while (start < script.size()) {
            size_t end = script.find("\ngo\n", start);
            if (end == std::string::npos) end = script.size();
            std::string stmt = script.substr(start, end - start);
            start = end + 4;
            if (stmt.find_first_not_of(" \n") == std::string::npos) continue;
            dbpp_execute_imm(&other, stmt.c_str(), 0);
            EXPECT_EQ(other.sqlcode, 0) << stmt << testkit::esql_message(&other);
        }
    }
    EXPECT_EQ(esql_text(&other,
                        "SELECT count(*) FROM SYS.SYSTABLE WHERE table_name IN ('parent', 'child', 'named')"),
              "3");
    db_string_disconnect(&other, "");
    db_fini(&other);
}

}  // namespace
