/*
 * Checks the log reader against small logs built on the spot: a LogWriter puts chosen bytes and
 * entries into a temporary a.log, a LogScan opens it, and what the reader returns is compared with
 * expected values. Reader calls work on scan.info, so flags set there and the current position
 * carry over from one call to the next. A reader failure comes back as the code that scan.run
 * returns, while 0 means the calls finished. The order is write, open, position, then read.
 * Results live in variables outside the lambda so that they can be checked after run has ended.
 */
#include "dbtools/log/byte_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dbtools/log/log_messages.h"
#include "testkit/log_append.h"
#include "testkit/log_scan.h"
#include "testkit/openssl_block_cipher.h"
#include "testkit/resfile_writer.h"

namespace {

using testkit::LogScan;
using testkit::LogStream;
using testkit::LogWriter;

// Pages of 1024 bytes let a short log span several pages. The caps list is a parameter because
// some cases need another set, such as {16, 70}, which leaves out 1 and so gives narrow
// identifiers.
testkit::DbFileSpec small_pages(std::vector<unsigned> caps = {1, 16, 64, 98}) {
    testkit::DbFileSpec s;
    s.file_no = 13;
    s.page_size = 1024;
    s.caps = caps;
    s.log_start = 1 << 20;
    return s;
}

std::string hex(const void* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = static_cast<const uint8_t*>(p)[i];
        // The high half goes first and leading zeros stay, so a zero byte gives 00 and the text
        // has two digits per byte.
        out += d[b >> 4];
        out += d[b & 15];
    }
    return out;
}

// One item, written at every place around a page end and read back as text.
struct ItemCase {
    const char* name;
    std::function<void(LogStream&)> write;
    std::function<std::string(a_readlog_info*)> read;
    std::string want;
};

std::string str(const a_log_string* s) {
    return s ? std::string(s->bytes, s->length) : "<none>";
}

// Each item starts before_end bytes before the end of the second page's data. A distance of 1
// splits even a u32, one byte on one page and three on the next; 200 leaves the numbers whole but
// still breaks the 300-byte string.
TEST(ByteReaderTest, ItemsReadTheSameWhereverPagesEnd) {
    const std::string long_text(300, 'x');
    const std::string name128(128, 'n');
    ItemCase cases[] = {
        {"u32", [](LogStream& s) { s.u32(0xA1B2C3D4u); },
         [](a_readlog_info* i) { return std::to_string(RL_ReadLong(i)); }, std::to_string(0xA1B2C3D4u)},
        {"u64", [](LogStream& s) { s.u64(0x0102030405060708ull); },
         [](a_readlog_info* i) { return std::to_string(RL_ReadSignedBig(i)); },
         std::to_string(0x0102030405060708ull)},
        {"timestamp, low word first", [](LogStream& s) { s.u32(7), s.u32(9); },
         [](a_readlog_info* i) { return std::to_string(RL_ReadTimestamp(i)); },
         std::to_string((9ull << 32) | 7)},
        {"identifier of 128 needing quotes", [&](LogStream& s) { s.ident(name128, true); },
         [](a_readlog_info* i) {
             // The quoting flag becomes part of the compared text, so losing it fails the case
             // just as a wrong letter would.
             Log_ident id;
             RL_ReadID(i, &id);
             return std::string(id.text) + (id.needs_quotes() ? "+q" : "");
         },
         name128 + "+q"},
        {"long string with a 4-byte length", [&](LogStream& s) { s.lstring(long_text); },
         [](a_readlog_info* i) {
             // Without this flag a string of 300 bytes is replaced by the discard warning, as
             // ItemForms expects for the same length.
             i->keep_long_inline = 1;
             a_log_string* v;
             RL_ReadLString(i, &v, nullptr);
             return str(v);
         },
         long_text},
        {"bit string",
         [](LogStream& s) {
             // 40 bits fill five bytes: the first word gives four zero bytes and the second gives
             // its low byte ff, hence 00000000ff.
             s.bitstring(40, {0, 0x000000FFu});
         },
         [](a_readlog_info* i) {
             a_log_string* v;
             id_value val{};
             RL_ReadBitString(i, &v, &val);
             return std::to_string(val.bit_count) + ":" + hex(v->bytes, v->length);
         },
         "40:00000000ff"},
    };
    // A 1024-byte page carries 1000 bytes of data, because 20 bytes at its front and 4 at its end
    // are page structure.
    const uint32_t ds = 1024 - 24;
    for (const ItemCase& c : cases) {
        for (uint32_t before_end : {1u, 2u, 3u, 5u, 7u, 200u}) {
            testkit::TempDir dir;
            LogWriter w(small_pages());
            // Two pages hold 2000 data bytes, so with before_end 3 the filler is 1997 bytes and
            // the item's first three bytes close the second page.
            w.raw(std::vector<uint8_t>(2 * ds - before_end, 0xEE));
            const size_t at = w.size();
            c.write(w);
            // One more byte keeps the log from ending exactly where the item does.
            w.raw({0xEE});
            ASSERT_TRUE(w.write(dir.file("a.log")));
            LogScan scan(dir.file("a.log"));
            ASSERT_EQ(0, scan.open()) << c.name;
            std::string got;
            EXPECT_EQ(0, scan.run([&] {
                // offset_of turns an index among the written bytes into a log position, which also
                // counts page structure. The reader then starts right at the item and not in the
                // filler.
                RL_SetRedoPosition(&scan.info, w.offset_of(at));
                got = c.read(&scan.info);
            })) << c.name
                << " " << before_end;
            EXPECT_EQ(c.want, got) << c.name << " " << before_end;
        }
    }
}

// Items whose stored form decides their meaning.
TEST(ByteReaderTest, ItemForms) {
    struct Case {
        const char* name;
        std::vector<unsigned> caps;  // 1: wide identifiers
        std::function<void(LogStream&)> write;
        std::function<std::string(a_readlog_info*)> read;
        std::string want;
    } cases[] = {
        {"narrow table id 0xFFFF",
         {16, 70},
         [](LogStream& s) { s.u16(0xFFFF); },
         [](a_readlog_info* i) { return std::to_string(RL_ReadSysNum(i)); },
         "4294967295"},
        {"identifier length 0 is 128",
         {1, 16, 64},
         [](LogStream& s) {
             s.u8(0);
             s.raw(std::vector<uint8_t>(128, 'a'));
         },
         [](a_readlog_info* i) {
             Log_ident id;
             RL_ReadID(i, &id);
             // strlen also shows that the text is terminated right after the 128 letters; a result
             // of 0 would mean the length byte was taken literally.
             return std::to_string(std::strlen(id.text)) + (id.needs_quotes() ? "+q" : "");
         },
         "128"},
        {"long string past the inline limit is discarded",
         {1, 16, 64},
         [](LogStream& s) { s.lstring(std::string(300, 'y')); },
         [](a_readlog_info* i) {
             a_log_string* v;
             RL_ReadLString(i, &v, nullptr);
             return str(v);
         },
         "Warning: Blob data discarded"},
        {"staged long values leave an empty string",
         {1, 16, 64},
         [](LogStream& s) { s.lstring(std::string(300, 'y')); },
         [](a_readlog_info* i) {
             i->stage_long_values = 1;
             a_log_string* v;
             RL_ReadLString(i, &v, nullptr);
             return str(v);
         },
         ""},
        {"date without time",
         {1, 16, 64},
         [](LogStream& s) { s.date(-975736449 + 5); },
         [](a_readlog_info* i) { return std::to_string(RL_ReadDate(i)); },
         std::to_string(0xF8000000u | 5)},
    };
    for (const Case& c : cases) {
        testkit::TempDir dir;
        testkit::DbFileSpec spec = small_pages(c.caps);
        LogWriter w(spec);
        c.write(w);
        w.raw({0});
        ASSERT_TRUE(w.write(dir.file("a.log")));
        LogScan scan(dir.file("a.log"));
        scan.request.stage_long_values = 0;
        ASSERT_EQ(0, scan.open()) << c.name;
        std::string got;
        EXPECT_EQ(0, scan.run([&] {
            RL_MoveToStart(&scan.info);
            got = c.read(&scan.info);
        })) << c.name;
        EXPECT_EQ(c.want, got) << c.name;
    }
}

testkit::LogTable sample_table() {
    testkit::LogTable t;
    t.name = "orders";
    for (int i = 0; i < 10; ++i) {
        testkit::LogColumn c;
        c.name = "c" + std::to_string(i);
        c.domain = 2;
        // Column 0, the key, is the one column that cannot be null, which gives the nullable count
        // of 9 that the row test expects.
        c.nullable = i > 0;
        t.columns.push_back(c);
    }
    t.key = {0};
    return t;
}

TEST(ByteReaderTest, RowsAndChangedColumns) {
    testkit::TempDir dir;
    LogWriter w(small_pages());
    testkit::LogTable t = sample_table();
    w.define_table(7, t);
    std::vector<std::vector<uint8_t>> vals;
    for (int i = 0; i < 10; ++i) vals.push_back(testkit::log_int(100 + i, 4));
    // vals is complete before row takes addresses of its elements; a later push_back could move
    // them and leave these pointers dangling.
    std::vector<const std::vector<uint8_t>*> row;
    for (int i = 0; i < 10; ++i) row.push_back(i == 3 ? nullptr : &vals[i]);  // column 3 null
    w.insert(7, 1, {}, t, row);
    // The changed-column list has no entry header of its own, so its place is noted here and the
    // reader is moved there directly later on.
    const size_t mod_at = w.size();
    w.changed_columns({{2, false, testkit::log_int(55, 4)}, {5, true, {}}}, false);
    w.raw({0});
    ASSERT_TRUE(w.write(dir.file("a.log")));

    LogScan scan(dir.file("a.log"));
    ASSERT_EQ(0, scan.open());
    std::vector<std::string> got;
    EXPECT_EQ(0, scan.run([&] {
        RL_MoveToStart(&scan.info);
        uint32_t op;
        // A failed ASSERT in here leaves just the lambda, not the test. The comparison after run
        // still takes place, on whatever was gathered.
        ASSERT_TRUE(RL_ProcessLogEntry(&scan.info, &op));
        ASSERT_EQ(0u, op);
        // The definition has to be read before the insert, because the row is decoded through the
        // table that is looked up by its number and connection.
        TableDef* def = RL_ReadTableDefinition(&scan.info, RL_EntryTable(&scan.info));
        ASSERT_NE(nullptr, def);
        EXPECT_EQ(9u, def->nullable_count);
        ASSERT_TRUE(RL_ProcessLogEntry(&scan.info, &op));
        ASSERT_EQ(1u, op);
        EXPECT_EQ(1u, scan.info.entry_connection);
        a_log_cursor* cur = RL_MakeCursor(&scan.info, RL_FindTable(&scan.info, RL_EntryTable(&scan.info), 1));
        ASSERT_TRUE(RL_ReadRow(&scan.info, cur));
        // Values form a linked list in column order. A null is marked by its flag, so
        // value.integer is used just where that flag is clear.
        for (id_value* v = cur->values; v; v = v->next)
            got.push_back((v->flags & IDVAL_NULL) ? "null" : std::to_string(v->value.integer));
        RL_SetRedoPosition(&scan.info, w.offset_of(mod_at));
        a_log_cursor* mod = RL_MakeCursor(&scan.info, def);
        ASSERT_TRUE(RL_ReadModCols(&scan.info, 0, mod));
        for (id_value* v = mod->values; v; v = v->next)
            got.push_back(std::to_string(v->column_number) +
                          ((v->flags & IDVAL_NULL) ? "=null" : "=" + std::to_string(v->value.integer)));
    }));
    std::vector<std::string> want = {"100", "101", "102", "null", "104",  "105",
                                     "106", "107", "108", "109",  "2=55", "5=null"};
    EXPECT_EQ(want, got);
}

// Reads every entry: a one-byte Autocommit_DDL body each; the values read and the last code.
struct Entries {
    std::vector<int> values;
    int code = 0;
};
// A run that ends with LOG_EXIT_SWITCHED is repeated on the same scan and carries on from where
// the reader stands; another code ends the loop. Values gathered before a failure are kept. The
// guard stops a reader that keeps switching from hanging the test.
Entries read_entries(LogScan& scan) {
    Entries e;
    bool started = false;
    for (int guard = 0; guard < 10000; ++guard) {
        e.code = scan.run([&] {
            if (!started) {
                // Set at the first run, so that a repeat after a switch does not go back to the
                // start and gather the early entries twice.
                started = true;
                uint64_t zero = 0;
                if (!RL_SetStartPosition(&scan.info, &zero)) return;
            }
            for (;;) {
                uint32_t op;
                if (!RL_ProcessLogEntry(&scan.info, &op)) return;
                int v = RL_ReadChar(&scan.info);
                e.values.push_back(v);
            }
        });
        if (e.code != LOG_EXIT_SWITCHED) break;
    }
    return e;
}

TEST(ByteReaderTest, DamageGivesTheStatedErrorNeverACrash) {
    struct Case {
        const char* name;
        std::function<void(LogWriter&)> damage;
        int code;
        // These messages must have been reported, though others may be too. An empty list leaves
        // the exit code to decide the case.
        std::vector<unsigned> messages;
    } cases[] = {
        {"intact log ends at an entry boundary", [](LogWriter&) {}, LOG_EXIT_FILE_END, {kMsgLogFileEnd}},
        {"bad page id",
         [](LogWriter& w) { w.bad_page_id(2); },
         LOG_EXIT_CORRUPT,
         {kMsgLogPageId, kMsgLogDamagedAt}},
        {"bad used length",
         [](LogWriter& w) { w.bad_used_length(2); },
         LOG_EXIT_CORRUPT,
         {kMsgLogUsedLength, kMsgLogDamagedAt}},
        {"entry cut at the end of the file",
         [](LogWriter& w) { w.cut_end(1); },
         LOG_EXIT_CORRUPT,
         {kMsgLogFileEnd}},
        {"operation above 61",
         [](LogWriter& w) { w.op(62, -1, -1, {1}); },
         LOG_EXIT_CORRUPT,
         {kMsgLogOpUnknown, kMsgLogDamagedAt}},
        {"a stretch of garbage", [](LogWriter& w) { w.garbage(1200, 64); }, LOG_EXIT_CORRUPT, {}},
    };
    for (const Case& c : cases) {
        testkit::TempDir dir;
        LogWriter w(small_pages());
        for (int i = 0; i < 900; ++i) w.autocommit_ddl(static_cast<uint8_t>(i));
        // The damage goes in after the 900 good entries. The intact and the cut log both report
        // kMsgLogFileEnd, so the code tells them apart: LOG_EXIT_FILE_END at an entry boundary,
        // LOG_EXIT_CORRUPT inside an entry.
        c.damage(w);
        ASSERT_TRUE(w.write(dir.file("a.log")));
        LogScan scan(dir.file("a.log"));
        ASSERT_EQ(0, scan.open()) << c.name;
        Entries e = read_entries(scan);
        EXPECT_EQ(c.code, e.code) << c.name;
        for (unsigned m : c.messages) EXPECT_TRUE(scan.saw(m)) << c.name << " " << m;
        // The count is checked for the intact log alone, since damage can end the reading early.
        if (c.code == LOG_EXIT_FILE_END) {
            EXPECT_EQ(900u, e.values.size());
        }
    }
}

TEST(ByteReaderTest, UnknownDomainInARowIsReported) {
    testkit::TempDir dir;
    LogWriter w(small_pages());
    testkit::LogTable t;
    testkit::LogColumn c;
    c.name = "odd";
    c.domain = 17;  // a type no value is stored in
    t.columns = {c};
    w.define_table(3, t);
    w.insert(3, 1, {}, t, {});
    // The insert carries no column value. These four bytes follow it, so that a failure on the row
    // comes from the domain and not from running out of log.
    w.u32(0);
    ASSERT_TRUE(w.write(dir.file("a.log")));
    LogScan scan(dir.file("a.log"));
    ASSERT_EQ(0, scan.open());
    EXPECT_EQ(LOG_EXIT_CORRUPT, scan.run([&] {
        RL_MoveToStart(&scan.info);
        uint32_t op;
        RL_ProcessLogEntry(&scan.info, &op);
        RL_ReadTableDefinition(&scan.info, RL_EntryTable(&scan.info));
        RL_ProcessLogEntry(&scan.info, &op);
        RL_ReadRow(&scan.info, RL_MakeCursor(&scan.info, RL_FindTable(&scan.info, 3, 1)));
    }));
    EXPECT_TRUE(scan.saw(kMsgLogDomain));
}

TEST(ByteReaderTest, LengthsBeyondTheLogAreRefusedBeforeAnyCopy) {
    testkit::TempDir dir;
    LogWriter w(small_pages());
    // 255 announces a four-byte length, here 4294967295, yet three bytes are all that follow. In
    // 32 bits that length plus one is 0, which would pass a size check made after the addition.
    w.u8(255);
    w.u32(0xFFFFFFFFu);  // a length plus one would wrap
    w.raw({1, 2, 3});
    ASSERT_TRUE(w.write(dir.file("a.log")));
    LogScan scan(dir.file("a.log"));
    ASSERT_EQ(0, scan.open());
    for (bool bits : {false, true}) {
        EXPECT_EQ(LOG_EXIT_CORRUPT, scan.run([&] {
            // Both passes share one scan, so the second has to return to the start after the
            // failed first run.
            RL_MoveToStart(&scan.info);
            a_log_string* v;
            // Keeping the value inline takes the string reader past the discard path, so it has to
            // deal with the full length.
            scan.info.keep_long_inline = 1;
            if (bits)
                RL_ReadBitString(&scan.info, &v, nullptr);
            else
                RL_ReadLString(&scan.info, &v, nullptr);
        })) << bits;
    }
    EXPECT_TRUE(scan.saw(kMsgLogDamagedAt));
}

// The log runs cp1, open_tx, cp2, between, cp3. From between, the nearest earlier checkpoint is
// cp2, but a transaction open at that point began before it, at open_tx, so the reader goes back
// and stands right after cp1. At cp3 nothing older is open, and the reader stands right after cp3
// itself.
TEST(ByteReaderTest, StartPositionFollowsTheCheckpointChain) {
    LogWriter w(small_pages());
    auto filler = [&](int n) {
        for (int i = 0; i < n; ++i) w.autocommit_ddl(1);
    };
    filler(10);
    const uint64_t before_cp1 = w.position();
    filler(5);
    w.checkpoint(100, w.position());
    const uint64_t after_cp1 = w.end();
    filler(10);
    const uint64_t open_tx = w.position();  // a transaction still open at the second checkpoint
    filler(600);
    const uint64_t cp2 = w.checkpoint(200, open_tx);
    filler(10);
    const uint64_t between = w.position();
    filler(10);
    const uint64_t cp3 = w.checkpoint(300, w.position());
    const uint64_t after_cp3 = w.end();
    filler(10);

    struct Case {
        const char* name;
        uint64_t start;
        uint16_t version;
        uint64_t last_checkpoint;  // 0: the writer's
        int result;
        uint64_t at;  // where the reader stands; 0: the log's first entry
        uint32_t date;
    } cases[] = {
        {"at the newest checkpoint", cp3, 41, 0, 1, after_cp3, 300 + 841518720u},
        {"an open transaction leads back a checkpoint further", between, 41, 0, 1, after_cp1,
         100 + 841518720u},
        {"before every checkpoint", before_cp1, 41, 0, 1, 0, 999218880u},
        {"old formats do not walk", between, 38, 0, 1, 0, 999218880u},
        {"a chain that leads to another entry", cp2, 41, cp2 + 3, 0, ~0ull, 0},
    };
    for (const Case& c : cases) {
        testkit::TempDir dir;
        // Version and last checkpoint are changed on a copy, so w and the positions taken from it
        // hold for the next case.
        LogWriter v = w;
        v.spec.log_version = c.version;
        // cp2 + 3 lies three bytes past the start of a checkpoint entry, so the walk has to be
        // refused with result 0 and a message.
        if (c.last_checkpoint) v.spec.last_checkpoint = c.last_checkpoint;
        ASSERT_TRUE(v.write(dir.file("a.log")));
        LogScan scan(dir.file("a.log"));
        ASSERT_EQ(0, scan.open()) << c.name;
        // -1 matches neither expected result, so a run that ends before the assignment fails the
        // comparison below.
        int result = -1;
        uint64_t at = 0;
        EXPECT_EQ(0, scan.run([&] {
            uint64_t start = c.start;
            result = RL_SetStartPosition(&scan.info, &start);
            RL_GetCurrentRedoPos(&scan.info, &at);
        })) << c.name;
        EXPECT_EQ(c.result, result) << c.name;
        if (c.result == 1) {
            EXPECT_EQ(c.at ? c.at : w.offset_of(0), at) << c.name;
            EXPECT_EQ(c.date, RL_StartDate(&scan.info)) << c.name;
        } else {
            EXPECT_TRUE(scan.saw(kMsgLogCheckpointChain)) << c.name;
        }
    }
}

TEST(ByteReaderTest, SafeDestinationSkipsPageStructures) {
    testkit::TempDir dir;
    LogWriter w(small_pages());
    w.autocommit_ddl(1);
    ASSERT_TRUE(w.write(dir.file("a.log")));
    LogScan scan(dir.file("a.log"));
    ASSERT_EQ(0, scan.open());
    const uint64_t start = 1 << 20;
    // Offset 1020 of the second page falls in its last four bytes, so the answer is the first data
    // byte of the third page, 20 bytes in.
    EXPECT_EQ(start + 2048 + 20, RL_GetSafeDestinationPos(&scan.info, start + 1024 + 1020));
    EXPECT_EQ(start + 2048 + 20, RL_GetSafeDestinationPos(&scan.info, start + 2048));
    // The page at the log's start is skipped whole: its first byte leads to the data of the page
    // after it.
    EXPECT_EQ(start + 1024 + 20, RL_GetSafeDestinationPos(&scan.info, start));
    // 1500 is offset 476 of the second page, inside its data, and stays as it is.
    EXPECT_EQ(start + 1500, RL_GetSafeDestinationPos(&scan.info, start + 1500));
    EXPECT_EQ(0u, RL_GetSafeDestinationPos(&scan.info, 0));
}

TEST(ByteReaderTest, ArticleStates) {
    testkit::LogTable t;
    t.columns = {{"id", 2, 4, false}};
    testkit::LogArticle by;
    by.publication = 4;
    by.has_subscribe_by = true;
    by.subscribe_by = "region";
    testkit::LogArticle plain;
    plain.publication = 5;
    // The order matters, because the states of a case are written in the order of this list. The
    // first article is the one with a subscribe_by value.
    t.articles = {by, plain};
    struct Case {
        const char* name;
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> states;
        uint32_t flags;
        int code;
        std::string got;  // state:old:new of each article
    } cases[] = {
        {"a subscription value changes",
         {{4,
           [] {
               // State 4 carries two strings, the old value before the new one. The lambda is
               // called on the spot to join their bytes.
               std::vector<uint8_t> b = testkit::log_lstring("old"), n = testkit::log_lstring("new");
               b.insert(b.end(), n.begin(), n.end());
               return b;
           }()},
          {1, {}}},
         0,
         0,
         "4:old:new 1:-:-"},
        {"a row enters", {{2, testkit::log_lstring("east")}, {0, {}}}, 0, 0, "2:-:east 0:-:-"},
        {"a bad state", {{7, {}}, {0, {}}}, 0, LOG_EXIT_CORRUPT, ""},
        {"a bad state while listing is read again by each article",
         {{7, {}}, {0, {}}},
         SCAN_VERBOSE,
         0,
         "0:-:- 0:-:-"},
    };
    for (const Case& c : cases) {
        testkit::TempDir dir;
        LogWriter w(small_pages());
        w.define_table(6, t);
        // The insert is put together from its parts, so the state bytes can hold a value such as
        // 7. The lambda below stops once the articles are read, ahead of the 77 and the 0.
        w.header(testkit::LOG_INSERT, 6, 1);
        w.articles(c.states);
        w.u32(77);
        w.u32(0);
        ASSERT_TRUE(w.write(dir.file("a.log")));
        LogScan scan(dir.file("a.log"));
        // With SCAN_VERBOSE the bad state 7 does not end the run: both articles are then listed as
        // state 0 without values.
        scan.request.flags = c.flags;
        ASSERT_EQ(0, scan.open()) << c.name;
        std::string got;
        EXPECT_EQ(c.code, scan.run([&] {
            RL_MoveToStart(&scan.info);
            uint32_t op;
            RL_ProcessLogEntry(&scan.info, &op);
            TableDef* def = RL_ReadTableDefinition(&scan.info, RL_EntryTable(&scan.info));
            ASSERT_NE(nullptr, def);
            EXPECT_EQ(TABLE_WHOLE_ROW, def->flags & TABLE_WHOLE_ROW);  // articles identify rows by all values
            RL_ProcessLogEntry(&scan.info, &op);
            ASSERT_TRUE(RL_ReadArticles(&scan.info, def));
            for (TableArticle* a = def->articles; a; a = a->next) {
                if (!got.empty()) got += " ";
                got += std::to_string(a->state) + ":" + (a->old_value ? str(a->old_value) : "-") + ":" +
                       (a->new_value ? str(a->new_value) : "-");
            }
        })) << c.name;
        EXPECT_EQ(c.got, got) << c.name;
        // Both cases that begin with state 7 must report it, whether or not the scan went on, and
        // the other two must not.
        EXPECT_EQ(c.states[0].first == 7, scan.saw(kMsgLogArticleState)) << c.name;
    }
}

TEST(ByteReaderTest, EncryptedLogsReadWithTheirKey) {
    // Declared ahead of the loop so that it stays in place while both cases write and read.
    testkit::ScopedBlockCipherProvider crypto;
    struct Case {
        const char* name;
        testkit::DbEncryption encryption;
        std::vector<unsigned> caps;
    } cases[] = {
        {"stretched key, trailer layout", testkit::DbEncryption::stretched, {1, 16, 64, 98}},
        {"key text, plain layout", testkit::DbEncryption::key_text, {1, 16, 70}},
    };
    for (const Case& c : cases) {
        testkit::TempDir dir;
        testkit::DbFileSpec spec = small_pages(c.caps);
        spec.encryption = c.encryption;
        spec.key = "log key";
        LogWriter w(spec);
        for (int i = 0; i < 900; ++i) w.autocommit_ddl(static_cast<uint8_t>(i));
        ASSERT_TRUE(w.write(dir.file("a.log")));
        LogScan scan(dir.file("a.log"));
        std::string key = "log key";
        // The key is in the request before open and has to match spec.key. &key[0] gives writable
        // characters that end in a terminator.
        scan.request.encryption_key = &key[0];
        ASSERT_EQ(0, scan.open()) << c.name;
        Entries e = read_entries(scan);
        EXPECT_EQ(LOG_EXIT_FILE_END, e.code) << c.name;
        // Asserted before the loop, which would index past the end of a shorter list. The written
        // bytes wrap at 256: entry 300 was stored as 44, and 300 & 0xFF is 44.
        ASSERT_EQ(900u, e.values.size()) << c.name;
        for (int i = 0; i < 900; ++i) ASSERT_EQ(i & 0xFF, e.values[i]) << c.name;
    }
}

}  // namespace
