/*
 * Encodes rows as a peer would, feeds the bytes through a download stream, and checks what the
 * mappers read, what reaches the database and how the stream ends. The tests built on the fixture
 * share two published tables: values listed in key-first order become bytes, the operation byte is
 * read first, and the rest is decoded into a row operator set to the same order. Some tests damage
 * or cut those bytes, others drive the mappers directly or watch and script the server calls
 * through the runtime's control hooks. A test that reads the stream itself first calls Init and
 * then Reinit with the table's bitmap size. The UTF-8 check is tested on its own, without a
 * database.
 */
#include "dbtools/sync/download/domain_mappers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "dbtools/sync/download/download_test_util.h"
#include "esqlrt_control.h"

namespace {

using namespace dltest;

// The key is the first column, so the table's order and the key-first order agree here: an index
// into good() names the same column as an index into small_->columns (1 is s, 2 is n, 6 is l).
const char* const kSmall =
    "CREATE TABLE DBA.small (id INTEGER NOT NULL PRIMARY KEY, s VARCHAR(4) NULL, n NUMERIC(5,2) NULL,"
    " t TIMESTAMP NULL, b BINARY(2) NULL, u UNIQUEIDENTIFIER NULL, l LONG BINARY NULL)";
// A key of two columns, one of them long, so that refills fall inside keys.
const char* const kKeyed =
    "CREATE TABLE DBA.keyed (v VARCHAR(10) NULL, k1 VARCHAR(300) NOT NULL, k2 INTEGER NOT NULL,"
    " PRIMARY KEY (k1, k2))";

// good(), row() and small_ are public because the case lambdas reach them through a plain
// DecodeTest pointer. Each test body belongs to a derived class, and C++ does not let that use
// protected members of its base through a pointer to the base.
class DecodeTest : public DownloadFixture {
  protected:
    // load() sits in ASSERT_NO_FATAL_FAILURE because a fatal failure inside a helper only leaves
    // the helper; without the wrapper the setup would go on. small_ is checked before the peer's
    // column list is derived from it.
    void SetUp() override {
        DownloadFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(load(published({kSmall, kKeyed}, "TABLE DBA.small, TABLE DBA.keyed")));
        small_ = article("small");
        ASSERT_NE(small_, nullptr);
        columns_ = peer_columns(small_, false);
    }

  public:
    // A row that fits every column.
    std::vector<sp::Value> good(int id) const {
        // Several values sit exactly at their column's limit: four letters in VARCHAR(4), -999.99
        // in NUMERIC(5,2), two bytes in BINARY(2). The 40000 bytes of the long value are more than
        // one piece of 32767, so a default row exercises two appends.
        return {number(id),
                bytes("abcd"),
                decimal("-999.99"),
                time_value(stamp(2026, 1, 2, 3, 4, 5, 6)),
                bytes("xy"),
                bytes("0123456789abcdef"),
                bytes(std::string(40000, 'z'))};
    }
    // Gives the operation byte 1, the null bitmap, then the values. `chunk` bounds the chunks a
    // long value is cut into: with the default the 40000 bytes of good() travel as one, with 30000
    // as two (30000 and 10000).
    std::string row(const std::vector<sp::Value>& values, size_t chunk = 65535) const {
        return sp::encode_download_row(1, columns_, values, small_->bitmap_bytes, chunk);
    }

    Article* small_ = nullptr;

  protected:
    std::vector<sp::Column> columns_;
};

// Replaces the first occurrence of `what` in `in`.
std::string patched(std::string in, const std::string& what, const std::string& with) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a string. When the text is missing the test is marked failed and the
    // input comes back unchanged.
    const size_t at = in.find(what);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) in.replace(at, what.size(), with);
    return in;
}

// Each case puts a good row before the bad one in the same stream and decodes both into the same
// operator. The good row must be stored and the bad one refused, so the table ends with exactly
// one row.
TEST_F(DecodeTest, AValueItsColumnCannotTakeIsDamageAndNothingIsWritten) {
    struct Case {
        const char* name;
        std::function<std::string(DecodeTest*)> bad_row;  // the row after a good one, then the end
    };
    const Case cases[] = {
        // Longer than the bytes bound for it (its width counts characters here, each of up to four).
        {"a string longer than its column",
         [](DecodeTest* t) {
             // One byte more than the bound buffer. Five letters would not do: they are too many
             // for VARCHAR(4) but still fit a buffer sized for four characters of up to four bytes
             // each.
             auto v = t->good(2);
             v[1] = bytes(std::string(t->small_->columns[1].width + 1, 'a'));
             return t->row(v);
         }},
        {"a binary longer than its column",
         [](DecodeTest* t) {
             auto v = t->good(2);
             v[4] = bytes("xyz");
             return t->row(v);
         }},
        {"a length of more than five bytes",
         [](DecodeTest* t) {
             // QZ serves as a marker: together with its length byte 2 it is easy to find in the
             // encoded row. Six bytes replace it, the first five with the high bit set, so the
             // length runs on past its fifth byte.
             auto v = t->good(2);
             v[1] = bytes("QZ");
             return patched(t->row(v), "\x02QZ", std::string("\x80\x80\x80\x80\x80\x01", 6));
         }},
        {"a length past what a row can hold",
         [](DecodeTest* t) {
             auto v = t->good(2);
             v[1] = bytes("QZ");
             return patched(t->row(v), "\x02QZ", "\xFF\xFF\x07QZ");
         }},
        {"a decimal wider than its column",
         [](DecodeTest* t) {
             // NUMERIC(5,2) leaves 5 - 2 = 3 digits before the point; 1000 needs four.
             auto v = t->good(2);
             v[2] = decimal("1000");
             return t->row(v);
         }},
        {"a decimal record that is no number",
         [](DecodeTest* t) {
             // The explicit size keeps both zero bytes; built from the literal alone, the string
             // would be empty.
             auto v = t->good(2);
             v[2] = bytes(std::string("\x00\x00", 2));
             return t->row(v);
         }},
        {"a time past the end of its minute",
         [](DecodeTest* t) {
             // 60 seconds of 1,000,000 microseconds: the first value outside the minute,
             // 59,999,999 being the last inside it.
             auto v = t->good(2);
             v[3].micro = 60000000;
             return t->row(v);
         }},
        {"a row cut inside a value",
         [](DecodeTest* t) {
             // Keeps the x and drops the y, so one of the two bytes of b arrives.
             std::string r = t->row(t->good(2));
             return r.substr(0, r.find("xy") + 1);
         }},
        {"a row cut inside its bitmap", [](DecodeTest*) { return std::string("\x01", 1); }},
        {"a uniqueidentifier cut short",
         [](DecodeTest* t) {
             std::string r = t->row(t->good(2));
             return r.substr(0, r.find("0123456789") + 10);
         }},
        {"a long value cut inside a chunk",
         [](DecodeTest* t) {
             // The value comes as chunks of 30000 and 10000 bytes and a two-byte end mark.
             // Dropping 100 bytes takes the mark and the last 98 bytes of the second chunk, so the
             // cut comes after one chunk was read whole.
             std::string r = t->row(t->good(2), 30000);
             return r.substr(0, r.size() - 100);
         }},
        {"a long value without its end",
         [](DecodeTest* t) {
             // All 40000 bytes arrive and only the two-byte end mark is gone: a complete-looking
             // value still counts as damaged until its end is read.
             std::string r = t->row(t->good(2));
             return r.substr(0, r.size() - 2);
         }},
        {"a long value whose chunk is longer than what follows",
         [](DecodeTest* t) {
             // The end mark is replaced by the length of another chunk, 65535, with three bytes
             // behind it. The literals stay apart because a, b and c are hexadecimal digits and
             // would be taken into the \xFF escape.
             std::string r = t->row(t->good(2));
             return r.substr(0, r.size() - 2) + "\xFF\xFF" + "abc";
         }},
    };
    // Made once and executed at the end of each round. `removed` is expected to be 1 every time,
    // so it has to hold the count of the last execution, not a running sum.
    unsigned removed = 0;
    std::unique_ptr<RowOperator> wipe(DeleteAllRowOperator(db(), small_, 0, &removed));
    ASSERT_NE(wipe, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<RowOperator> insert(InsertRowOperator(db(), small_, 1, 0));
        ASSERT_NE(insert, nullptr);
        insert->setInputColumnOrdering(ORDER_KEY_THEN_OTHERS);
        DownloadBytes stream(row(good(1)) + c.bad_row(this));
        ASSERT_EQ(stream.Init(), 0);
        ASSERT_TRUE(stream.Reinit(small_->bitmap_bytes));
        uint8_t op = 0;
        // The operation byte is taken by the caller; decode() starts at what follows it. The same
        // holds for the second row below.
        ASSERT_EQ(stream.ReadByte(&op), 1);
        ASSERT_TRUE(decode(&stream, insert.get(), db()));
        ASSERT_TRUE(insert->execute()) << testing::PrintToString(errors());
        ASSERT_EQ(stream.ReadByte(&op), 1);
        EXPECT_FALSE(decode(&stream, insert.get(), db()));
        EXPECT_TRUE(stream.damaged());
        EXPECT_TRUE(stream.failed());
        // Nothing more is read once the stream is damaged.
        EXPECT_EQ(stream.ReadByte(&op), 0);
        EXPECT_EQ(stream.Read2Bytes(), 0);
        // The operator is finished before the commit, and then the good row is read back: the
        // failed decode that followed it must have neither removed nor altered it.
        ASSERT_TRUE(insert->fini());
        ASSERT_EQ(db()->Commit(), 1);
        EXPECT_EQ(text("select count(*) from DBA.small"), "1");
        EXPECT_EQ(text("select s || '/' || string(n) from DBA.small where id = 1"), "abcd/-999.99");
        // Empties the table for the next case, which inserts id 1 again and expects a count of 1.
        ASSERT_TRUE(wipe->execute());
        EXPECT_EQ(removed, 1u);
        ASSERT_EQ(db()->Commit(), 1);
    }
    // Damage shows in the stream's state and the mapper's result; no error is reported by the
    // database for any of the cases.
    EXPECT_TRUE(errors().empty()) << testing::PrintToString(errors());
}

// A key that a refill splits reaches the pending-upload check whole, as it lies in the row.
TEST_F(DecodeTest, TheKeyOfEveryRowReachesThePendingUploadCheckWhole) {
    // Copies each key, since the pointer is only used during the call, and answers yes to every
    // seventh. With 2000 rows these are calls 7, 14, up to 1995, which makes the 285 conflicts
    // expected below.
    struct Recorder : PendingUploadRows {
        std::vector<std::string> keys;
        bool RowExists(const DnLdPKInfo*, const uint8_t* key, uint32_t length) override {
            keys.emplace_back(reinterpret_cast<const char*>(key), length);
            return keys.size() % 7 == 0;
        }
    } pending;
    Article* keyed = article("keyed");
    ASSERT_NE(keyed, nullptr);
    const std::vector<sp::Column> all = peer_columns(keyed, false), keys = peer_columns(keyed, true);
    ASSERT_EQ(all.size(), 3u);
    const size_t bitmap = keyed->bitmap_bytes;
    // Rows of varying size; the download starts after some skipped operations, so that across the
    // runs the buffer's refills fall at every point of the keys.
    std::string rows;
    std::vector<std::string> expected;
    const int count = 2000;
    for (int i = 0; i < count; ++i) {
        // The values are in key-first order, k1, k2, v, although the table declares v first. k1
        // has 150 to 299 bytes (row 1: 150 + 37 = 187), within its 300. k2 differs in each row,
        // and v is null in every third, which varies the bitmap.
        std::vector<sp::Value> v{bytes(std::string(size_t(150 + i * 37 % 150), char('a' + i % 26))),
                                 number(-i * 7919), i % 3 ? bytes("v") : null_value()};
        const std::string r = sp::encode_download_row(1, all, v, bitmap);
        rows += r;
        const std::string key_image = sp::encode_download_row(1, keys, {v[0], v[1]}, bitmap);
        // The expected key is the row's own bitmap followed by the key values. The values come
        // from a key-only encoding, whose operation byte and bitmap are cut off.
        expected.push_back(r.substr(1, bitmap) + key_image.substr(1 + bitmap));
    }
    DnLdPKInfo info;
    createDnLdPkInfo(keyed, &info);
    EXPECT_EQ(info.key_columns, 2u);
    EXPECT_EQ(info.bitmap_bytes, bitmap);
    std::unique_ptr<RowOperator> insert(InsertRowOperator(db(), keyed, 10, 1));
    ASSERT_NE(insert, nullptr);
    insert->setInputColumnOrdering(ORDER_KEY_THEN_OTHERS);
    // Each skipped operation is five bytes long, so the rows start 0, 5, 10 and so on up to 115
    // bytes into the download, and the same keys meet the buffer's edge at other places.
    for (int skipped = 0; skipped < 24; ++skipped) {
        SCOPED_TRACE(skipped);
        pending.keys.clear();
        std::string download;
        for (int k = 0; k < skipped; ++k) download += std::string("\x04\xFF\x00\x01\x0A", 5);
        DownloadBytes stream(download + rows);
        ASSERT_EQ(stream.Init(), 0);
        ASSERT_TRUE(stream.Reinit(keyed->bitmap_bytes));
        int conflicts = 0;
        // `i` counts rows, not operations, so it is advanced only after a row was read; a skipped
        // operation goes round again without it.
        for (int i = 0; i < count;) {
            uint8_t op = 0;
            ASSERT_EQ(stream.ReadByte(&op), 1) << i;
            if (op == 4) {
                ASSERT_EQ(stream.ReadChunk(nullptr, 4), 4);
                continue;
            }
            ASSERT_EQ(op, 1);
            ASSERT_EQ(stream.ReadRowHeader(1), 1);
            // A new mapper for each row starts with conflict() at 0, so adding it up counts the
            // conflicting rows. The row header is read before populate() and the row closed after
            // it.
            RPDomainMapper values(insert->inputColumns(), &stream);
            values.SetConflictCheck(&info, &pending);
            ASSERT_EQ(values.populate(), 1) << i;
            conflicts += values.conflict();
            EXPECT_EQ(values.long_columns(), 0u);
            stream.EndRow();
            ++i;
        }
        ASSERT_EQ(pending.keys.size(), expected.size());
        for (int i = 0; i < count; ++i) ASSERT_EQ(pending.keys[i], expected[i]) << i;
        EXPECT_EQ(conflicts, count / 7);
        uint8_t op = 0;
        // The download ends where an operation would start: nothing is read, yet the stream has
        // not failed.
        EXPECT_EQ(stream.ReadByte(&op), 0);
        EXPECT_FALSE(stream.failed());
    }
}

// Global because the log callback is a plain function and gets no context to store into.
std::vector<std::string> g_log;
short keep_log(const char* t) {
    g_log.push_back(t ? t : "");
    return 1;
}

// Row-value verbosity: one line per column in the key-first order, texts with their zero bytes
// shown, bytes in hexadecimal lines of 16, long values by their length and first bytes.
TEST_F(DecodeTest, APrintedRowShowsEveryColumnAsItArrived) {
    SyncOutput::AllocOutputObj(synctest::keep_error, synctest::keep_warning, keep_log, synctest::keep_message,
                               nullptr, nullptr, nullptr, 0);
    g_log.clear();
    std::unique_ptr<RowOperator> insert(InsertRowOperator(db(), small_, 1, 1));
    ASSERT_NE(insert, nullptr);
    insert->setInputColumnOrdering(ORDER_KEY_THEN_OTHERS);
    // The three-byte text has a zero in its middle, which the printer must show and not stop at.
    // The long value has 40 bytes but the print info keeps the first 32, so two lines of 16 are
    // expected and the last 8 bytes are not shown.
    auto v = good(-7);
    v[1] = bytes(std::string("a\0b", 3));
    v[6] = bytes(std::string(40, '\x5A'));
    DownloadBytes stream(row(v));
    ASSERT_EQ(stream.Init(), 0);
    ASSERT_TRUE(stream.Reinit(small_->bitmap_bytes));
    uint8_t op;
    ASSERT_EQ(stream.ReadByte(&op), 1);
    ASSERT_TRUE(stream.ReadRowHeader(0));
    // The order matters: the short values lie in the row and are read first, then the row is
    // closed, and only then can the long values behind it be read. The printer runs last, since it
    // needs the length and first bytes that the blob mapper puts into `print`, one entry for the
    // single long column.
    RPDomainMapper values(insert->inputColumns(), &stream);
    ASSERT_TRUE(values.populate());
    stream.EndRow();
    BlobPrintInfo print[1];
    BlobDomainMapper blobs(insert->inputColumns(), &stream, db(), print);
    ASSERT_TRUE(blobs.populate()) << testing::PrintToString(errors());
    EXPECT_EQ(print[0].length, 40u);
    PrintDomainMapper printer(insert->inputColumns(), info_.get(), small_, print);
    ASSERT_TRUE(printer.populate());
    const std::vector<std::string> expected = {
        "#25713|id|-7",
        "#25713|s|a\\x00b",
        "#25713|n|-999.99",
        "#25713|t|2026-01-02 03:04:05.000006",
        "#25715|b|7879",
        "#25713|u|30313233-3435-3637-3839-616263646566",
        "#14168|l|40",
        "#25714|5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A",
        "#25716|5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A",
    };
    EXPECT_EQ(g_log, expected);
}

// A piece of a long value that the server refuses fails the row: the value is never stored with a
// hole in it.
TEST_F(DecodeTest, ALongValuePieceTheServerRefusesFailsTheRow) {
    std::unique_ptr<RowOperator> insert(InsertRowOperator(db(), small_, 1, 0));
    ASSERT_NE(insert, nullptr);
    insert->setInputColumnOrdering(ORDER_KEY_THEN_OTHERS);
    auto v = good(1);
    v[6] = bytes(std::string(70000, 'p'));  // three pieces
    // Makes an append statement fail with -300 when it is executed. Of the 70000 bytes the pieces
    // would be 32767, 32767 and 4466; the single hit and the single error below show that the row
    // is given up at the refusal.
    const int rule = esqlrt_control_script("set * = * || ?", 1, ESQLRT_AT_EXECUTE, -300, "no room", nullptr);
    ASSERT_GT(rule, 0);
    DownloadBytes stream(row(v) + row(good(2)));
    ASSERT_EQ(stream.Init(), 0);
    ASSERT_TRUE(stream.Reinit(small_->bitmap_bytes));
    uint8_t op;
    ASSERT_EQ(stream.ReadByte(&op), 1);
    EXPECT_FALSE(decode(&stream, insert.get(), db()));
    EXPECT_EQ(esqlrt_control_script_hits(rule), 1u);
    EXPECT_EQ(count(errors(), 8888), 1u) << testing::PrintToString(errors());
    // The script is not tied to one connection object, so it is cleared here and cannot reach the
    // statements of later tests.
    esqlrt_control_reset();
}

// A download cut anywhere ends the table as a cut download: at an operation's start as a download
// that ended early, inside an operation as damage; nothing of the row in hand is executed.
TEST_F(DecodeTest, ADownloadCutAtAnyByteEndsCleanly) {
    auto first = good(1), second = good(2);
    first[6] = bytes(std::string(70, 'L'));
    second[1] = null_value();
    second[6] = null_value();
    const std::vector<sp::Column> keys = peer_columns(small_, true);
    // One whole table: a row with a long value, a skipped operation, a row with nulls, an
    // operation 2 that carries only the key, and the closing byte. `starts` collects the offset of
    // each part, the only cuts that count as an early end.
    const std::vector<std::string> parts = {
        row(first), std::string("\x04\x01\x02\x03\x04", 5), row(second, 30),
        sp::encode_download_row(2, keys, {number(1)}, small_->bitmap_bytes), std::string("\x0A", 1)};
    std::string download;
    std::vector<size_t> starts;
    for (const std::string& p : parts) {
        starts.push_back(download.size());
        download += p;
    }
    // Closes the transaction left from the setup, so that the rollback after each cut undoes that
    // cut's work and nothing before it.
    ASSERT_EQ(db()->Commit(), 1);
    // Stops one short of the full size, so at least the closing byte is missing in every round.
    // Cut 0, an empty download, is an operation's start too.
    for (size_t cut = 0; cut < download.size(); ++cut) {
        SCOPED_TRACE(cut);
        DownloadBytes stream(download.substr(0, cut));
        ASSERT_EQ(stream.Init(), 0);
        const std::string result = apply_table(&stream, small_);
        const bool at_start = std::find(starts.begin(), starts.end(), cut) != starts.end();
        EXPECT_EQ(result == "ended early", at_start) << result;
        EXPECT_EQ(stream.damaged(), !at_start) << result;
        // The rows wait in their batch for the table's end, which a cut download never reaches.
        EXPECT_EQ(testkit::esql_text(db()->ca(), "select count(*) from DBA.small"), "0");
        ASSERT_EQ(db()->Rollback(), 1);
    }
    EXPECT_EQ(count(errors(), 8888), 0u) << testing::PrintToString(errors());
}

// Appends of a long value to its variable, as the server saw them run: the executions of a
// statement prepared as "... || ?".
struct Appends {
    std::vector<std::string> texts;
    bool appending = false;
    // Remembers whether the latest prepared statement was an append and records the executions
    // that follow while it is. Looking at one phase only keeps a call from being counted more than
    // once.
    static void trace(void* context, int phase, const char* call, const _sqlca*, const char* text, int32_t) {
        auto* self = static_cast<Appends*>(context);
        const std::string name = call ? call : "";
        if (phase != 1) return;
        if (name.find("prepare") != std::string::npos)
            self->appending = text && std::string(text).find("|| ?") != std::string::npos;
        else if (name == "dbpp_execute_into" && self->appending)
            self->texts.push_back(name);
    }
};

// A long value is sent in pieces of 32767 bytes, whatever the chunks it came in, and arrives whole.
TEST_F(DecodeTest, LongValuesGoToTheServerInPiecesOf32767Bytes) {
    std::unique_ptr<RowOperator> insert(InsertRowOperator(db(), small_, 1, 0));
    ASSERT_NE(insert, nullptr);
    insert->setInputColumnOrdering(ORDER_KEY_THEN_OTHERS);
    struct Case {
        size_t length, chunk;
        size_t pieces;
    };
    // The pieces are the length divided by 32767, rounded up: 65535 = 2 * 32767 + 1 gives 3. Small
    // chunks change nothing, as they are gathered until a piece is full. An empty value needs no
    // append but must still be stored with length 0, not as null.
    const Case cases[] = {{0, 65535, 0},    {1, 65535, 1},     {32767, 65535, 1}, {32768, 65535, 2},
                          {32768, 1000, 2}, {65534, 65535, 2}, {65535, 7, 3},     {100000, 65535, 4}};
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        auto v = good(++id);
        std::string value(c.length, '\0');
        // 32767 is no multiple of 251, so the pattern stands at another point at each piece's
        // edge, and a byte lost or repeated there shifts the end of the value.
        for (size_t i = 0; i < c.length; ++i) value[i] = char(i % 251);
        v[6] = bytes(value);
        DownloadBytes stream(row(v, c.chunk));
        ASSERT_EQ(stream.Init(), 0);
        ASSERT_TRUE(stream.Reinit(small_->bitmap_bytes));
        uint8_t op;
        ASSERT_EQ(stream.ReadByte(&op), 1);
        Appends appends;
        esqlrt_control_trace(&Appends::trace, &appends);
        ASSERT_TRUE(decode(&stream, insert.get(), db()));
        // Tracing ends before the insert is executed and before `appends`, a local of this round,
        // goes away.
        esqlrt_control_trace(nullptr, nullptr);
        EXPECT_EQ(appends.texts.size(), c.pieces);
        ASSERT_TRUE(insert->execute()) << testing::PrintToString(errors());
        const std::string where = " from DBA.small where id = " + std::to_string(id);
        EXPECT_EQ(testkit::esql_text(db()->ca(), ("select length(l)" + where).c_str()),
                  std::to_string(c.length));
        // The last bytes too: nothing was lost or repeated at a piece's edge.
        if (c.length >= 3) {
            // For 32768 bytes the last three are 32765 to 32767 modulo 251, that is 135, 136 and
            // 137, so the text expected is 878889.
            static const char digits[] = "0123456789ABCDEF";
            std::string tail;
            for (size_t k = c.length - 3; k < c.length; ++k)
                tail += {digits[uint8_t(value[k]) >> 4], digits[uint8_t(value[k]) & 15]};
            EXPECT_EQ(
                testkit::esql_text(db()->ca(), ("select hex(substr(l, length(l) - 2, 3))" + where).c_str()),
                tail);
        }
    }
    EXPECT_TRUE(errors().empty()) << testing::PrintToString(errors());
}

// National values are checked as they come, a long one in pieces: a text cut in two anywhere gets
// the verdict it gets whole.
TEST(Utf8Check, ATextCutAnywhereIsJudgedAsItIsWhole) {
    struct Case {
        const char* what;
        std::string text;
        bool utf8;
    } cases[] = {
        {"ASCII", "plain text", true},
        {"two, three and four bytes", "\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"the highest character", "\xF4\x8F\xBF\xBF", true},
        {"windows-1252", "\xDCn\xEF\x80", false},
        {"a character cut at the end", "ab\xE6\x97", false},
        {"a lone trail byte",
         "a\x80"
         "b",
         false},
        {"an overlong form", "\xC0\xAF", false},
        {"an overlong three-byte form", "\xE0\x80\xAF", false},
        {"a surrogate", "\xED\xA0\x80", false},
        {"past the highest character", "\xF4\x90\x80\x80", false},
        {"a lead byte before ASCII", "\xE2\x82x", false},
    };
    // The overlong forms spell the slash, U+002F, in two and three bytes; the surrogate is U+D800
    // and the value past the end U+110000. The lone trail byte is written as two literals because
    // b would otherwise join the hexadecimal escape.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.text.data());
        // Both ends are included, so an empty first or second piece must be accepted as well. The
        // check is made anew for each cut, since it holds the bytes of an unfinished character.
        for (size_t cut = 0; cut <= c.text.size(); ++cut) {
            Utf8Check check;
            // complete() decides the text that stops inside a character: each of its bytes may
            // belong to valid UTF-8, so add() alone does not refuse it.
            const bool taken =
                check.add(bytes, cut) && check.add(bytes + cut, c.text.size() - cut) && check.complete();
            EXPECT_EQ(taken, c.utf8) << "cut at " << cut;
        }
    }
}

}  // namespace
