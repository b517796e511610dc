// Writes the seed inputs that reach the deeper readers, made by the test kit's writers and the
// library's own encoders, into fuzz/seeds/<target>/ under the folder given:
//   make_fuzz_seeds fuzz/seeds
// fuzz_log_scan and fuzz_log_pages: logs over many pages whose tables are defined before their rows
// (every row change, articles, a procedure, audit and text entries); fuzz_dbfile: files of whole
// pages of 4 and 8 KiB and a database encrypted under the target's key; fuzz_config: scrambled files;
// fuzz_unload_header: each path of the key check; fuzz_sync_download: downloads of the test peer's writer for
// tables of every domain; fuzz_sync_answers: a server's answers to queued commands, framed by the test peer's
// codec; fuzz_sync_download_file and fuzz_sync_restart_file: files of the client's own writers;
// fuzz_sync_response and fuzz_sync_liveness: answers framed by the test peer's codec, plainly and
// compressed; fuzz_sync_apply: download answers for the published tables of fuzz_client_db.h;
// fuzz_sync_client: the answers the test peer gave whole runs of the client (each replayed here
// before it is kept), the restartable-download file a cut run kept and the download file a
// download-only run made; fuzz_sync_server: control sessions with credentials from the encoder;
// fuzz_sync_peer: a synchronization's commands in the target's own form; fuzz_tls_certificate:
// certificates of the test kit's writer as PEM and DER; fuzz_sync_server_tls: control sessions
// over TLS with credentials from the encoder, and edits of their TLS bytes.
// fuzz_log_server_files: changes to an old log of the stand-in's own writer; fuzz_sync_procedures:
// rows of upload procedures and hook answers; fuzz_esqllog_entries: the stand-in's entries, whole and
// cut off. fuzz_rowpack: row images of the upload's writer for its row log; fuzz_collation_names:
// collation rows; fuzz_sync_liveness: answers also read through receives that wait.
// fuzz_translate_log: two connections' work over two tables, for the round trip of its script, written
// by the test kit's writer and by the stand-in itself; a connection left open after its commits.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "db/rowpack/rowpack.h"
#include "dbtools/agent/msg_auth.h"
#include "dbtools/sync/download/download_test_util.h"
#include "dbtools/sync/download/restart_file.h"
#include "dbtools/sync/server/server_protocol.h"
#include "dbtools/sync/table_sorter.h"
#include "dbtools/sync/upload/upload_row.h"
#include "dbtools/unload/ext_unload_hdr.h"
#include "dbtools/unload/unload.h"
#include "frame/frame.h"
#include "fuzz_client_run.h"
#include "fuzz_crypto.h"
#include "fuzz_download_file.h"
#include "fuzz_download_table.h"
#include "fuzz_log_entries_db.h"
#include "fuzz_log_file.h"
#include "fuzz_peer_server.h"
#include "fuzz_reload_db.h"
#include "security/tyci_env.h"
#include "testkit/dbfile_writer.h"
#include "testkit/log_append.h"
#include "testkit/repl_message.h"
#include "testkit/sync_peer.h"
#include "testkit/sync_peer_codec.h"
#include "testkit/tls_peer.h"
#include "testkit/version_record_writer.h"
#include "testkit/zlib_peer.h"
#include "utils/config/ini_scramble.h"
#include "utils/os/version_record.h"

namespace {

typedef std::vector<uint8_t> Bytes;
std::filesystem::path g_root;

void put(const char* target, const std::string& name, const Bytes& bytes) {
    const std::filesystem::path dir = g_root / target;
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
        std::exit(1);
    }
}

Bytes I4(uint32_t v) {
    return testkit::log_int(v, 4);
}
Bytes S(const std::string& s) {
    return testkit::log_lstring(s);
}

constexpr int32_t kDate = 224472120;  // a stored log date

// A table of several domains with a key and two articles with subscription values.
testkit::LogTable orders() {
    testkit::LogTable t;
    t.name = "orders";
    auto column = [](const char* name, uint16_t domain, uint32_t width, bool nullable) {
        testkit::LogColumn c;
        c.name = name;
        c.domain = domain;
        c.width = width;
        c.nullable = nullable;
        c.extended_width = width;
        return c;
    };
    t.columns = {column("id", 2, 4, false),          column("note", 7, 400, true),
                 column("amount", 27, 0x020A, true), column("day", 6, 4, true),
                 column("at", 13, 8, true),          column("ratio", 5, 8, true),
                 column("tag", 11, 16, true),        column("big", 20, 8, true)};
    t.key = {0};
    // Both articles carry a subscription value, so that each reads one value whatever order the
    // reader keeps them in.
    testkit::LogArticle all, some;
    all.has_subscribe_by = true;
    all.subscribe_by = "owner";
    some.publication = 2;
    some.has_subscribe_by = true;
    some.subscribe_by = "region";
    some.has_where = true;
    some.where = "amount > 0";
    some.columns = {0, 1, 2};
    t.articles = {all, some};
    return t;
}

// The pages after the header of a log of the fuzz targets' form (fuzz_log_file.h), behind the
// option byte. items_only: only entries whose bodies are items fuzz_log_pages reads (definitions,
// row changes, audit records), so that it follows the entries to the end.
Bytes log_seed(uint8_t options, unsigned rows, bool items_only) {
    testkit::DbFileSpec spec;
    spec.page_size = fuzzlog::kPage;
    spec.log_start = fuzzlog::kLogStart;
    spec.caps = {16, 70};
    if (options & 1) spec.caps.push_back(3);
    if (options & 2) spec.log_flags = 0x80;
    testkit::LogWriter w(spec);
    if (options & 2) w.log_flags = 0x80;
    const testkit::LogTable t = orders();
    if (!items_only) {
        w.op(testkit::LOG_STARTUP, -1, -1, I4(kDate));
        w.connect(5, "joe", kDate);
    }
    w.define_table(7, t);
    w.define_procedure(3, "DBA", "p", {{"a", 2}, {"b", 7}});
    if (!items_only) w.simple(testkit::LOG_BEGIN_TRANSACTION, -1, 5);
    testkit::LogStream arts;
    arts.articles({{1, S("east")}, {3, S("west")}});
    const Bytes amount = testkit::log_decimal("12.34", 10, 2), day = I4(static_cast<uint32_t>(kDate));
    Bytes at = I4(static_cast<uint32_t>(kDate));
    const Bytes micros = I4(5000007);
    at.insert(at.end(), micros.begin(), micros.end());
    double half = 0.5;
    uint64_t bits;
    std::memcpy(&bits, &half, 8);
    const Bytes ratio = testkit::log_int(bits, 8), tag = S("\x01\x02\x03"),
                big = testkit::log_int(~uint64_t(4), 8);
    for (unsigned i = 1; i <= rows; ++i) {
        const Bytes id = I4(i), note = S(std::string(40 + (i * 37) % 300, char('a' + i % 26)));
        w.insert(7, 5, {{1, S("east")}, {1, S("north")}}, t,
                 {&id, &note, &amount, &day, &at, &ratio, &tag, &big});
        if (i % 4 == 0 && !items_only) w.commit(5);
    }
    // A table with articles is identified by the whole row.
    testkit::LogStream whole;
    whole.log_flags = w.log_flags;
    const Bytes one = I4(1), note = S("whole");
    whole.row(t, {&one, &note, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
    const Bytes& row = whole.bytes;
    w.row_change(testkit::LOG_UPDATE, 7, 5, arts.bytes, row, {{1, false, S("updated")}, {2, true, {}}});
    w.row_change(testkit::LOG_UPDATE_ALL_COLS, 7, 5, arts.bytes, row, {{1, false, S("all")}});
    w.row_change(testkit::LOG_CONFLICT, 7, 5, {}, row, {{1, false, S("theirs")}}, {{1, false, S("ours")}});
    w.row_change(testkit::LOG_UNFILTERED_UPDATE, 7, 5, arts.bytes, row, {{1, false, S("unfiltered")}});
    w.row_change(testkit::LOG_MOVE, 7, 5, arts.bytes, row, {});
    w.row_change(testkit::LOG_UPDATE_WIDETABLE, 7, 5, arts.bytes, row, {{1, false, S("wide")}});
    w.remove(7, 5, arts.bytes, row);
    if (!items_only) w.text(5, "joe", "create table x(a int)");
    {
        testkit::LogStream audit;
        audit.u16(2026), audit.u8(12), audit.u8(15), audit.u8(1), audit.u8(2), audit.u8(3), audit.u32(4);
        audit.u16(0), audit.u16(5);
        for (char c : std::string("hello")) audit.u8(static_cast<uint8_t>(c));
        w.op(testkit::LOG_AUDIT, -1, 5, audit.bytes);
    }
    if (!items_only) {
        w.commit(5);
        w.checkpoint(kDate, 0);
    }
    const Bytes file = w.file_bytes();
    Bytes seed(1, options);
    seed.insert(seed.end(), file.begin() + fuzzlog::kPage, file.end());
    return seed;
}

void log_seeds() {
    struct Form {
        const char* name;
        uint8_t options;
        unsigned rows;
    } forms[] = {
        {"pages_narrow", 0, 60},
        {"pages_wide", 1, 60},
        {"pages_extended", 2, 60},
        {"pages_wide_extended_short", 3, 6},
        // The scan's own option bits (fuzz_log_scan): recovery, single store, raw values,
        // discarded rollbacks, the listing.
        {"pages_recovery_single_raw", 4 | 8 | 16, 30},
        {"pages_rollbacks_listing", 32 | 64, 30},
    };
    for (const Form& f : forms) {
        for (bool items_only : {false, true}) {
            const Bytes seed = log_seed(f.options, f.rows, items_only);
            if (seed.size() > 1 + 63 * size_t{fuzzlog::kPage}) {
                std::fprintf(stderr, "%s is longer than the targets read\n", f.name);
                std::exit(1);
            }
            if (!items_only) put("fuzz_log_scan", f.name, seed);
            if (items_only && f.options < 4) put("fuzz_log_pages", f.name, seed);
        }
    }
}

// Logs that once failed the translation: undo counts that asked for hundreds of millions of
// placeholders, and a commit whose prepared data runs into a damaged page (its memory was lost).
void translate_finding_seeds() {
    testkit::DbFileSpec spec;
    spec.page_size = fuzzlog::kPage;
    spec.log_start = fuzzlog::kLogStart;
    spec.caps = {16, 70};
    testkit::LogTable t;
    t.columns = {{"id", 2, 4, false}};
    t.key = {0};
    const Bytes one = I4(1), two = I4(2);
    auto start = [&](testkit::LogWriter& w) {
        w.connect(5, "joe", kDate);
        w.define_table(1, t);
        w.insert(1, 5, {}, t, {&one});
    };
    auto input = [](const testkit::LogWriter& w) {
        const Bytes file = w.file_bytes();
        Bytes seed(1, 0);
        seed.insert(seed.end(), file.begin() + fuzzlog::kPage, file.end());
        return seed;
    };
    testkit::LogWriter undo(spec);
    start(undo);
    undo.undo(5, 0xF0000001u);
    undo.insert(1, 5, {}, t, {&two});
    undo.undo(5, 1);
    undo.adjust_undo(5, 0xFFFFFFFFu);
    undo.undo(5, 0xF0000000u);
    undo.commit(5);
    put("fuzz_translate_log", "hostile_undo_counts", input(undo));

    testkit::LogWriter kx(spec);
    start(kx);
    const uint32_t next = kx.page_count();
    kx.commit_with_kx(5, Bytes(3000, 0x5A));
    kx.insert(1, 5, {}, t, {&two});
    kx.commit(5);
    kx.bad_used_length(next);  // kept by the target, which gives pages their ids
    put("fuzz_translate_log", "prepared_into_damaged_page", input(kx));

    // LOAD TABLE marks outside a transaction: before the first connection and after a commit.
    testkit::LogWriter load(spec);
    load.begin_load_table("load before any connection");
    load.op(testkit::LOG_END_LOAD_TABLE, -1, -1);
    start(load);
    load.commit(5);
    load.begin_load_table("load after the commit");
    load.op(testkit::LOG_END_LOAD_TABLE, -1, -1);
    put("fuzz_translate_log", "load_table_outside_a_transaction", input(load));
}

// Work of two connections interleaved over a keyed table and one without a key, each form of
// change, committed, rolled back, undone (also over operations an adjust-undo counts), done by a
// trigger and left open at the end, with texts that hold quotes, a line "go" and a backslash: the
// round trip of fuzz_translate_log, under each combination of its options.
void translate_round_trip_seeds() {
    testkit::LogTable t, w;
    t.name = "t";
    t.columns = {{"id", 2, 4, false}, {"s", 9, 40, true}, {"n", 1, 2, true}};
    t.key = {0};
    w.name = "w";
    w.columns = {{"a", 2, 4, true}, {"v", 7, 10, true}};
    const Bytes one = I4(1), two = I4(2), three = I4(3), four = I4(4), five = I4(5), six = I4(6);
    const Bytes n1 = testkit::log_int(1, 2), n3 = testkit::log_int(3, 2), n9 = testkit::log_int(9, 2);
    const Bytes s_one = S("one"), s_quote = S("it's \\ \"it\""), s_go = S("three\ngo\n"), s_b = S("3b");
    const Bytes s_rolled = S("rolled"), s_open = S("open"), s_x = S("x"), s_trig = S("trig");
    auto whole = [](const testkit::LogWriter& l, const testkit::LogTable& table,
                    const std::vector<const Bytes*>& values) {
        testkit::LogStream r;
        r.wide_ids = l.wide_ids;
        r.log_flags = l.log_flags;
        r.row(table, values);
        return r.bytes;
    };
    const struct {
        const char* name;
        uint8_t options;
    } runs[] = {
        {"round_trip", 0},
        {"round_trip_wide_marked_triggers", 1 | 4},
        {"round_trip_extended_commented_triggers_discarded", 2 | 8 | 32},
        {"round_trip_undo_comments_replication", 64 | 128},
        {"round_trip_kept_marked_undo_comments", 16 | 4 | 128},
    };
    for (const auto& run : runs) {
        testkit::DbFileSpec spec;
        spec.page_size = fuzzlog::kPage;
        spec.log_start = fuzzlog::kLogStart;
        spec.caps = {16, 70};
        if (run.options & 1) spec.caps.push_back(3);
        if (run.options & 2) spec.log_flags = 0x80;
        testkit::LogWriter l(spec);
        l.wide_ids = (run.options & 1) != 0;
        if (run.options & 2) l.log_flags = 0x80;
        l.connect(5, "DBA", kDate);
        l.connect(6, "DBA", kDate);
        l.define_table(1, t);
        l.define_table(2, w);
        l.insert(1, 5, {}, t, {&one, &s_one, &n1});
        l.insert(1, 5, {}, t, {&two, &s_quote, nullptr});
        l.insert(2, 6, {}, w, {&one, &s_x});
        l.insert(2, 6, {}, w, {&one, &s_x});
        l.commit(5);
        l.row_change(testkit::LOG_UPDATE, 2, 6, {}, whole(l, w, {&one, &s_x}), {{1, false, S("y")}});
        l.commit(6);
        l.insert(1, 5, {}, t, {&three, &s_go, &n3});
        l.simple(testkit::LOG_TRIGGER_BEGIN, -1, 5);
        l.insert(2, 5, {}, w, {&three, &s_trig});
        l.simple(testkit::LOG_TRIGGER_END, -1, 5);
        l.row_change(testkit::LOG_UPDATE, 1, 5, {}, three, {{1, false, s_b}});
        l.undo(5, 1);
        l.row_change(testkit::LOG_UPDATE, 1, 5, {}, two, {{2, false, n9}});
        l.commit(5);
        l.insert(1, 6, {}, t, {&four, &s_rolled, nullptr});
        l.simple(testkit::LOG_ROLLBACK, -1, 6);
        l.adjust_undo(5, 2);
        l.insert(1, 5, {}, t, {&five, &s_one, nullptr});
        l.undo(5, 3);
        l.remove(1, 5, {}, one);
        l.row_change(testkit::LOG_UPDATE, 2, 5, {}, whole(l, w, {&one, &s_x}), {{0, true, {}}});
        l.commit(5);
        l.insert(1, 6, {}, t, {&six, &s_open, &n1});
        const Bytes file = l.file_bytes();
        Bytes seed(1, run.options);
        seed.insert(seed.end(), file.begin() + fuzzlog::kPage, file.end());
        put("fuzz_translate_log", run.name, seed);
    }
}

// A connection whose work was committed, still open where the log ends: the closing rollback takes
// nothing back, and its script replays as it stands.
void translate_committed_open_seed() {
    testkit::LogTable t;
    t.name = "t";
    t.columns = {{"id", 2, 4, false}, {"s", 9, 40, true}};
    t.key = {0};
    testkit::DbFileSpec spec;
    spec.page_size = fuzzlog::kPage;
    spec.log_start = fuzzlog::kLogStart;
    spec.caps = {16, 70};
    testkit::LogWriter l(spec);
    const Bytes one = I4(1), two = I4(2), s_one = S("one"), s_two = S("two");
    l.connect(5, "DBA", kDate);
    l.define_table(1, t);
    l.insert(1, 5, {}, t, {&one, &s_one});
    l.commit(5);
    l.insert(1, 5, {}, t, {&two, &s_two});
    l.commit(5);
    const Bytes file = l.file_bytes();
    Bytes seed(1, 0);
    seed.insert(seed.end(), file.begin() + fuzzlog::kPage, file.end());
    put("fuzz_translate_log", "committed_then_open_at_the_end", seed);
}

// The stand-in's own log of work that a fixed sequence of numbers picks: transactions of two
// connections in turn over a keyed table with a trigger that writes into a table without a key,
// inserts (some of a key already there, which fail), updates and deletes, rolled back whole or to a
// savepoint. Its pages in the plain layout of the header fuzz_log_file.h gives them (the stand-in
// writes the trailer layout, wide identifiers and extended columns).
void translate_stand_in_seeds() {
    const std::string dir = fuzzfile::make_folder("seed_translate");
    fuzzfile::create_logged_database(dir, "CHECKSUM OFF");
    _sqlca ca[2];
    for (_sqlca& c : ca)
        if (!db_init(&c) || !db_string_connect(&c, ("UID=DBA;PWD=sql;DBF=" + dir + "/base.db").c_str()))
            std::exit(1);
    const char* const schema[] = {
        "CREATE TABLE a (id INTEGER PRIMARY KEY, s VARCHAR(30), k SMALLINT)",
        "CREATE TABLE b (x INTEGER, y VARCHAR(10))",
        "CREATE TRIGGER ta AFTER INSERT ON a REFERENCING NEW AS n FOR EACH ROW"
        " BEGIN INSERT INTO b VALUES (n.id, 'trig') END",
        "COMMIT",
    };
    for (const char* sql : schema) {
        dbpp_execute_imm(&ca[0], sql, 0);
        if (ca[0].sqlcode < 0) {
            std::fprintf(stderr, "the stand-in refused %s\n", sql);
            std::exit(1);
        }
    }
    uint32_t state = 12345;
    auto next = [&](uint32_t n) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % n;
    };
    const char* const texts[] = {"plain", "it''s", "two\nlines", "go", "back\\slash", "  padded  "};
    for (int transaction = 0; transaction < 24; ++transaction) {
        _sqlca* c = &ca[transaction % 2];
        const uint32_t steps = 1 + next(5);
        for (uint32_t step = 0; step < steps; ++step) {
            char sql[200];
            const uint32_t id = 1 + next(12);
            const char* text = texts[next(6)];
            switch (next(6)) {
                case 0:
                case 1:
                    std::snprintf(sql, sizeof sql, "INSERT INTO a VALUES (%u, '%s', %u)", id, text,
                                  next(100));
                    break;
                case 2:
                    std::snprintf(sql, sizeof sql, "UPDATE a SET s = '%s', k = NULL WHERE id = %u", text, id);
                    break;
                case 3:
                    std::snprintf(sql, sizeof sql, "DELETE FROM a WHERE id = %u", id);
                    break;
                case 4:
                    std::snprintf(sql, sizeof sql, "UPDATE b SET y = '%u' WHERE x = %u", id, id);
                    break;
                default:
                    std::snprintf(sql, sizeof sql, step == 0 ? "SAVEPOINT s" : "ROLLBACK TO SAVEPOINT s");
            }
            dbpp_execute_imm(c, sql, 0);  // a key already there fails the statement alone
        }
        dbpp_execute_imm(c, next(4) == 0 ? "ROLLBACK" : "COMMIT", 0);
        if (c->sqlcode < 0) std::exit(1);
    }
    for (_sqlca& c : ca) {
        db_string_disconnect(&c, "");
        db_fini(&c);
    }
    std::ifstream in(dir + "/base.log", std::ios::binary);
    Bytes log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);
    constexpr size_t kPs = fuzzlog::kPage;
    if (log.size() < 2 * kPs || log.size() % kPs || log.size() > 64 * kPs) {
        std::fprintf(stderr, "the stand-in's log is not of the targets' form\n");
        std::exit(1);
    }
    // From the writer's trailer layout to the plain one the targets' header names.
    for (size_t at = kPs; at < log.size(); at += kPs) {
        uint8_t* p = log.data() + at;
        std::swap_ranges(p + 6, p + 14, p + kPs - 14);
        std::swap_ranges(p + 14, p + 16, p + kPs - 6);
        std::swap_ranges(p + 18, p + 20, p + kPs - 16);
        std::swap_ranges(p + 8, p + 24, p + kPs - 20);
    }
    for (uint8_t options : {uint8_t(3), uint8_t(3 | 4 | 32), uint8_t(3 | 8 | 128)}) {
        Bytes seed(1, options);
        seed.insert(seed.end(), log.begin() + kPs, log.end());
        put("fuzz_translate_log", "stand_in_work_" + std::to_string(options), seed);
    }
}

// Logs for the log transfer manager (fuzz_log_transfer): two connections interleaved over a
// replicated table and one that is not, read as one file with a host that stops at the fifth
// command, and as a folder of one log, or of the same log under a timeline beside a second one.
void transfer_seeds() {
    testkit::DbFileSpec spec;
    spec.page_size = fuzzlog::kPage;
    spec.log_start = fuzzlog::kLogStart;
    spec.caps = {16, 70};
    testkit::LogWriter w(spec);
    testkit::LogTable t;
    t.name = "people";
    t.columns = {{"id", 2, 4, false}, {"name", 7, 200, true}};
    t.key = {0};
    testkit::LogTable local = t;
    local.name = "local";
    const Bytes one = I4(1), two = I4(2), three = I4(3), quoted = S("it's, @x='y'\n\"z\""), plain = S("bo");
    w.op(testkit::LOG_STARTUP, -1, -1, I4(kDate));
    w.connect(1, "ann", kDate);
    w.connect(2, "bob", kDate);
    w.define_table(7, t);
    w.op(testkit::LOG_REPLICATE_TABLE, 7, -1);
    w.define_table(8, local);
    w.simple(testkit::LOG_BEGIN_TRANSACTION, -1, 1);
    w.insert(7, 1, {}, t, {&one, &quoted});
    w.insert(8, 1, {}, local, {&one, &plain});
    w.simple(testkit::LOG_BEGIN_TRANSACTION, -1, 2);
    w.insert(7, 2, {}, t, {&two, &plain});
    w.commit(1);
    w.simple(testkit::LOG_BEGIN_TRANSACTION, -1, 1);
    testkit::LogStream before;
    before.row(t, {&one, &quoted});
    w.row_change(testkit::LOG_UPDATE, 7, 1, {}, before.bytes, {{1, false, S("cy")}});
    w.commit(1);
    w.commit(2);
    w.simple(testkit::LOG_BEGIN_TRANSACTION, -1, 1);
    w.insert(7, 1, {}, t, {&three, &plain});
    w.simple(testkit::LOG_ROLLBACK, -1, 1);
    w.simple(testkit::LOG_BEGIN_TRANSACTION, -1, 2);
    testkit::LogStream gone;
    gone.row(t, {&two, &plain});
    w.remove(7, 2, {}, gone.bytes);
    w.commit(2);
    const Bytes file = w.file_bytes();
    const Bytes pages(file.begin() + fuzzlog::kPage, file.end());
    const uint8_t count = static_cast<uint8_t>(pages.size() / fuzzlog::kPage);
    Bytes single(1, 0x50);  // a host that refuses the fifth command
    single.insert(single.end(), pages.begin(), pages.end());
    put("fuzz_log_transfer", "one_file_resumed", single);
    Bytes folder = {0x4 | 0x8 | 0x30, 0, 0, 0, 0, 0, 0, 0, count};
    folder.insert(folder.end(), pages.begin(), pages.end());
    put("fuzz_log_transfer", "folder_listed", folder);
    // The same log on timeline 1 and a later one (timeline 2, from 1) that starts where it ends.
    Bytes timelines = {0x4 | 0x20, 1, 0, 0, 1, 0, 0, 0, count};
    timelines.insert(timelines.end(), pages.begin(), pages.end());
    const Bytes later = {count, 0, 2, 1, count, 0, count};
    timelines.insert(timelines.end(), later.begin(), later.end());
    timelines.insert(timelines.end(), pages.begin(), pages.end());
    put("fuzz_log_transfer", "folder_timelines", timelines);
}

// Programs for the HTTP link's message store (fuzz_http_msg): writes of empty, short and long
// messages under names that differ in case and trailing blanks, lists, reads of the whole, a part and
// more than was written, deletes of stored and missing names.
void http_msg_seeds() {
    // A name of the target's alphabet: 0 a, 1 b, 2 c, 3 A, 4 blank.
    auto op = [](Bytes& out, uint8_t kind, const std::vector<uint8_t>& name) {
        out.push_back(static_cast<uint8_t>(kind | (name.size() - 1) << 2));
        out.insert(out.end(), name.begin(), name.end());
    };
    auto write = [&](Bytes& out, const std::vector<uint8_t>& name, size_t length) {
        op(out, 0, name);
        out.push_back(static_cast<uint8_t>(length)), out.push_back(static_cast<uint8_t>(length >> 8));
        for (size_t i = 0; i < length; ++i) out.push_back(static_cast<uint8_t>(i * 7 + 1));
    };
    auto read = [&](Bytes& out, const std::vector<uint8_t>& name, uint8_t off) {
        op(out, 2, name);
        out.push_back(off);
    };
    Bytes mailbox = {4};
    write(mailbox, {0}, 5);
    write(mailbox, {3}, 0);
    write(mailbox, {0, 4}, 300);
    write(mailbox, {1, 2, 0}, 3000);
    op(mailbox, 1, {0});
    read(mailbox, {0}, 0);
    read(mailbox, {1, 2, 0}, 100);
    read(mailbox, {0, 4}, 0x80 | 20);
    read(mailbox, {2}, 0);
    op(mailbox, 3, {0});
    op(mailbox, 3, {0});
    op(mailbox, 1, {0});
    put("fuzz_http_msg", "mailbox", mailbox);
    // A message written again under its name replaces the first; a small buffer grows to the long one.
    Bytes replaced = {0};
    write(replaced, {1}, 40);
    write(replaced, {1}, 4000);
    read(replaced, {1}, 0);
    op(replaced, 1, {0});
    write(replaced, {1}, 2);
    read(replaced, {1}, 0x80 | 5);
    put("fuzz_http_msg", "replaced", replaced);
}

// Inboxes for the message dump: a zip message of every operation and an out-of-band one as files,
// and operations the layer builds, zipped or in the pre60 coding, over links of bytes or of text.
void msg_dump_seeds() {
    testkit::ReplHeader h;
    h.last = 0x100;
    const std::vector<std::pair<char, std::string>> ops = {{'U', "pub"},
                                                           {'S', "insert into t values ( 'a' )"},
                                                           {'O', "select a from t"},
                                                           {'V', "1"},
                                                           {'E', "x??y"},
                                                           {'N', ""},
                                                           {'P', "piece"},
                                                           {'D', ""},
                                                           {'C', ""},
                                                           {'T', "000000020000000000000200"},
                                                           {'R', "0000000000000100"},
                                                           {'M', ""}};
    auto file = [](uint8_t control, const std::string& bytes) {
        Bytes b{control};
        b.insert(b.end(), bytes.begin(), bytes.end());
        return b;
    };
    put("fuzz_msg_dump", "zip",
        file(0x01, testkit::repl_zip(testkit::repl_header(h), testkit::repl_ops(ops))));
    testkit::ReplHeader oob;
    oob.type = 3;
    put("fuzz_msg_dump", "out_of_band",
        file(0x01, testkit::repl_zip(testkit::repl_header(oob), "A00000009home/site?L00000003err?")));
    std::string built;
    for (const auto& [letter, text] : ops) {
        static const char kLetters[] = "USOVENPDCRMT";
        built += char(strchr(kLetters, letter) - kLetters);
        const std::string plain = letter == 'E' ? "x?y" : text;
        built += char(plain.size());
        built += plain;
    }
    put("fuzz_msg_dump", "built_zip_bytes", file(0x03, built));
    put("fuzz_msg_dump", "built_zip9_text", file(0x0A, built));
    put("fuzz_msg_dump", "built_pre60_text", file(0x0E, built));
}

// The agent's receive side (fuzz_agent_receive): chains of messages built from programs (the
// target's writer sends them) under each setting of the control byte, with message keys stored
// plainly and scrambled, link settings, messages out of order, missing, twice, of an older resend,
// confirmations, row streams and resend requests; and a chain as files from the format.
void agent_receive_seeds() {
    struct Msg {
        uint8_t flags, prev, last, serial, confirm;
        std::vector<std::pair<char, std::string>> ops;
    };
    auto program = [](const std::vector<std::pair<char, std::string>>& ops) {
        std::string p;
        for (const auto& [letter, text] : ops) {
            p += char(strchr("USOVENPDCRMT", letter) - "USOVENPDCRMT");
            p += char(text.size());
            p += text;
        }
        return p;
    };
    auto seed = [&](uint8_t control, const std::vector<std::pair<uint8_t, std::string>>& settings,
                    const std::vector<Msg>& msgs) {
        Bytes b{control, uint8_t(settings.size())};
        for (const auto& [which, value] : settings) {
            b.push_back(which);
            b.push_back(uint8_t(value.size()));
            b.insert(b.end(), value.begin(), value.end());
        }
        for (const Msg& m : msgs) {
            const std::string p = program(m.ops);
            b.insert(b.end(), {m.flags, m.prev, m.last, m.serial, m.confirm, uint8_t(p.size())});
            b.insert(b.end(), p.begin(), p.end());
        }
        return b;
    };
    // Positions in units of 256: R's text is one byte of it; S and O texts are the target's own.
    const std::string one(1, '\x01'), two(1, '\x02'), three(1, '\x03'), four(1, '\x04');
    const Msg m1{1, 0, 1, 0, 0, {{'S', ""}, {'S', ""}, {'R', one}, {'M', ""}}};
    const Msg m2{1, 1, 2, 0, 0, {{'S', ""}, {'R', two}, {'M', ""}}};
    const Msg m3{0, 2, 3, 0, 0, {{'S', ""}, {'S', ""}}};
    const Msg m4{1, 3, 4, 0, 0, {{'S', ""}, {'R', four}, {'M', ""}}};
    const std::vector<Msg> chain = {m1, m2, m3, m4};
    put("fuzz_agent_receive", "chain", seed(0x00, {}, chain));
    put("fuzz_agent_receive", "chain_verbose_deleted", seed(0x88, {}, chain));
    put("fuzz_agent_receive", "chain_text_link_workers", seed(0x31, {}, chain));
    put("fuzz_agent_receive", "keyed_and_tagged", seed(0x06, {{0, "k3y"}}, chain));
    put("fuzz_agent_receive", "keyed_scrambled", seed(0x06, {{5, "scrambled key"}}, chain));
    put("fuzz_agent_receive", "keyed_not_tagged", seed(0x02, {}, chain));
    put("fuzz_agent_receive", "link_settings", seed(0x00, {{1, "2"}, {2, "1"}, {4, "On"}}, chain));
    put("fuzz_agent_receive", "reversed", seed(0x00, {}, {m4, m3, m2, m1}));
    put("fuzz_agent_receive", "missing_second", seed(0x00, {}, {m1, m3, m4}));
    put("fuzz_agent_receive", "twice", seed(0x20, {}, {m1, m1, m2, m2}));
    Msg older = m2;
    older.flags |= 4;
    put("fuzz_agent_receive", "older_resend", seed(0x00, {}, {m1, older}));
    put("fuzz_agent_receive", "confirmation_only", seed(0x00, {}, {Msg{1, 0, 0, 0, 1, {}}, m1}));
    put("fuzz_agent_receive", "unknown_sender", seed(0x00, {}, {Msg{3, 0, 1, 0, 0, m1.ops}}));
    put("fuzz_agent_receive", "row_stream",
        seed(0x00, {},
             {Msg{1,
                  0,
                  1,
                  0,
                  0,
                  {{'O', ""},
                   {'V', "a"},
                   {'V', "b"},
                   {'N', ""},
                   {'E', "e?"},
                   {'C', ""},
                   {'R', one},
                   {'M', ""}}}}));
    put("fuzz_agent_receive", "resend_request",
        seed(0x00, {},
             {Msg{1, 0, 1, 0, 0, {{'T', std::string("\x01\x00", 2)}, {'S', ""}, {'R', one}, {'M', ""}}}}));
    // The chain as files a sender left: zip-coded from the format, each a length of two bytes first.
    Bytes files{0x40, 0x00};
    uint32_t row = 1;
    for (const Msg& m : chain) {
        testkit::ReplHeader h;
        h.type = m.flags & 1 ? 1 : 2;
        h.prev = uint64_t(m.prev) << 8;
        h.last = uint64_t(m.last) << 8;
        std::vector<std::pair<char, std::string>> ops = {{'U', "cons"}};
        for (const auto& [letter, text] : m.ops) {
            char hex[17];
            std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(uint8_t(text[0])) << 8);
            ops.emplace_back(letter, letter == 'S'
                                         ? "INSERT INTO applied VALUES (" + std::to_string(row++) + ")"
                                     : letter == 'R' ? std::string(hex)
                                                     : text);
        }
        const std::string file = testkit::repl_zip(testkit::repl_header(h), testkit::repl_ops(ops));
        files.push_back(uint8_t(file.size() >> 8));
        files.push_back(uint8_t(file.size()));
        files.insert(files.end(), file.begin(), file.end());
    }
    put("fuzz_agent_receive", "chain_as_files", files);
    // The same files as the text link carries them (the encoder's base64 in lines of 76); a file
    // from a name that is no remote user; the files where the receiver holds a key for the sender
    // and they carry no tag.
    Bytes text_files{0x41, 0x00};
    for (size_t at = 2; at + 2 <= files.size();) {
        const size_t n = size_t(files[at]) << 8 | files[at + 1];
        std::string coded(4 * ((n + 2) / 3) + 1, '\0');
        coded.resize(
            size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&coded[0]), &files[at + 2], int(n))));
        std::string lines;
        for (size_t k = 0; k < coded.size(); k += 76) lines += coded.substr(k, 76) + "\n";
        text_files.push_back(uint8_t(lines.size() >> 8));
        text_files.push_back(uint8_t(lines.size()));
        text_files.insert(text_files.end(), lines.begin(), lines.end());
        at += 2 + n;
    }
    put("fuzz_agent_receive", "chain_as_text_files", text_files);
    testkit::ReplHeader first;
    first.last = 0x100;
    const std::string stranger = testkit::repl_zip(testkit::repl_header(first),
                                                   testkit::repl_ops({{'U', "nobody"},
                                                                      {'S', "INSERT INTO applied VALUES (1)"},
                                                                      {'R', "0000000000000100"},
                                                                      {'M', ""}}));
    Bytes stranger_file{0x40, 0x00, uint8_t(stranger.size() >> 8), uint8_t(stranger.size())};
    stranger_file.insert(stranger_file.end(), stranger.begin(), stranger.end());
    put("fuzz_agent_receive", "file_from_no_remote_user", stranger_file);
    Bytes untagged = files;
    untagged[0] = 0x42;
    put("fuzz_agent_receive", "files_without_the_tag_of_a_key", untagged);
}

// Files for log information and renaming: databases naming their log and mirror inline or on a
// names page, and a log file with a timeline (control 7: rename, show, timeline).
void log_info_seeds() {
    auto seed = [](const testkit::DbFileSpec& spec, uint32_t pages) {
        testkit::DbFileWriter w(spec);
        for (uint32_t p = 1; p < pages; ++p)
            w.add_page(p == spec.names_page ? w.names_page() : w.empty_page(p, spec.file_no, 0));
        Bytes b{7};
        const Bytes file = w.file_bytes();
        b.insert(b.end(), file.begin(), file.end());
        return b;
    };
    testkit::DbFileSpec db;
    db.log_name = "/var/db/site.log";
    db.mirror_name = "/mirror/site.mlg";
    put("fuzz_log_info", "database_inline_names", seed(db, 2));
    db.names_page = 2;
    db.names_extra = "more";
    put("fuzz_log_info", "database_names_page", seed(db, 3));
    // A damaged header that puts the names on page 0, itself (an odd last byte: the target seals
    // the page again); renamed, the names page would be written over the header.
    Bytes on_header = seed(db, 3);
    std::fill(on_header.begin() + 1 + 46, on_header.begin() + 1 + 50, 0);
    on_header.push_back(1);
    put("fuzz_log_info", "names_page_is_the_header", on_header);
    testkit::DbFileSpec log;
    log.file_no = 13;
    log.page_size = 1024;
    log.log_start = fuzzlog::kLogStart;
    log.caps = {1, 16, 40, 64, 98};
    for (uint8_t i = 0; i < 16; ++i) log.timeline_id[i] = uint8_t(0x10 + i);
    log.timeline_created[0] = 224472120;
    log.word_b = 3;
    put("fuzz_log_info", "log_with_timeline", seed(log, 3));
}

// Link settings: the environment and global values before the link starts, then the library's
// reads (short and long buffers), writes and volatile writes, names meeting in case and in the
// environment (fuzz_link_settings's name table: 0 "directory", 1 "DIRECTORY", 2 "dir-ectory",
// 3 "dir_ectory", 5 "unlink_delay", 6 "Unlink_Delay").
void link_settings_seeds() {
    Bytes b{0};
    auto op = [&b](uint8_t kind, uint8_t name, const std::string& value) {
        b.push_back(kind);
        b.push_back(name);
        b.push_back(uint8_t(value.size()));
        b.insert(b.end(), value.begin(), value.end());
    };
    const std::string room(40, '.');
    op(0, 0, "/env/dir");
    op(0, 2, "/env/dashed");
    op(1, 5, "5");
    op(1, 1, "/global/dir");
    op(1, 3, "/global/other");
    op(2, 0, "");  // the link starts
    for (uint8_t name : {0, 1, 2, 3, 5, 6}) {
        op(2, name, room);
        op(3, name, "abc");  // a buffer of 3: two bytes and the end
    }
    op(5, 1, "/own/dir");
    op(2, 0, room);
    op(4, 0, "stored nowhere");
    op(2, 1, room);
    op(5, 6, "");
    op(2, 5, room);
    put("fuzz_link_settings", "environment_globals_and_writes", b);
    b[0] = 1;  // another link type: the same names in other variables
    put("fuzz_link_settings", "ftp_link", b);
}

// Database files of whole pages: table pages with rows, and a log file, at 4 and 8 KiB.
void dbfile_seeds() {
    for (uint32_t size : {4096u, 8192u}) {
        testkit::DbFileSpec spec;
        spec.page_size = size;
        testkit::DbFileWriter w(spec);
        for (uint32_t p = 1; p <= 3; ++p) {
            std::vector<std::vector<uint8_t>> rows;
            for (uint8_t r = 0; r < 5 * p; ++r) rows.push_back(Bytes(8 + r * 3u, uint8_t(r + p)));
            w.add_page(w.table_page(p, rows));
        }
        put("fuzz_dbfile", "tables_" + std::to_string(size / 1024) + "k", w.file_bytes());

        testkit::DbFileSpec log_spec = spec;
        log_spec.file_no = 13;
        log_spec.log_start = fuzzlog::kLogStart;
        testkit::DbFileWriter log(log_spec);
        log.add_page(log.log_page(1, Bytes(size / 2, 0x11)));
        log.add_page(log.log_page(2, Bytes(100, 0x22)));
        put("fuzz_dbfile", "log_" + std::to_string(size / 1024) + "k", log.file_bytes());
    }
    // A row continued elsewhere whose 9-byte head would end 2 bytes before the checksum: the
    // page support once handed it out, and its head was read past the page.
    testkit::DbFileSpec spec;
    spec.page_size = 4096;
    testkit::DbFileWriter w(spec);
    testkit::Page page = w.table_page(1, {Bytes(8, 1), Bytes(8, 2)});
    const uint32_t at = spec.page_size - 4 - 7;  // 7 of the 9 bytes fit
    const uint32_t off = at - 28;                // from the row directory
    page[28] = uint8_t(off);
    page[29] = uint8_t(off >> 8);
    page[at + 2] = 4;  // continued
    w.add_page(page);
    put("fuzz_dbfile", "continued_row_head_at_the_page_end", w.file_bytes());

    // A database encrypted under the key text the target opens with ("k"), by the target's stand-in
    // cipher (every byte XORed with the key text's first byte): its pages decrypt, are read and
    // written back.
    testkit::DbFileSpec secret;
    secret.page_size = 4096;
    secret.encryption = testkit::DbEncryption::key_text;
    secret.caps = {1, 16, 64};  // the key text folded, not stretched
    secret.key = "k";
    secret.cipher = [](uint8_t* data, size_t n, const uint8_t*) {
        for (size_t i = 0; i < n; ++i) data[i] ^= uint8_t('k');
    };
    testkit::DbFileWriter e(secret);
    for (uint32_t p = 1; p <= 2; ++p) {
        std::vector<std::vector<uint8_t>> rows;
        for (uint8_t r = 0; r < 4; ++r) rows.push_back(Bytes(10 + r * 5u, uint8_t(0x30 + r + p)));
        e.add_page(e.table_page(p, rows));
    }
    put("fuzz_dbfile", "encrypted_db", e.file_bytes());
}

// Scrambled files, unbound, of a short and a longer plain text (the control byte first).
void config_seeds() {
    const std::string texts[] = {"[db]\nuid=dba\n",
                                 std::string("[section]\n") + std::string(600, 'v') + "\n"};
    unsigned n = 0;
    for (const std::string& text : texts) {
        size_t need = 0;
        encryptIniFile(text.data(), text.size(), nullptr, &need, INI_BIND_NONE);
        Bytes out(need);
        if (!encryptIniFile(text.data(), text.size(), out.data(), &need, INI_BIND_NONE)) std::exit(1);
        out.resize(need);
        out.insert(out.begin(), 0);
        put("fuzz_config", "scrambled_file_" + std::to_string(++n), out);
    }
}

// The unload header's key check: made with the fuzz key for each algorithm, compressed or not;
// made with another key; an algorithm no encrypter knows.
void unload_header_seeds() {
    static const uint8_t kKey[] = "fuzz key";
    static const uint8_t kOther[] = "other key";
    struct Form {
        const char* name;
        uint8_t algorithm;
        bool compressed;
        const uint8_t* key;
        size_t key_length;
    } forms[] = {
        {"key_aes128", 2, false, kKey, sizeof kKey - 1},
        {"key_aes256_compressed", 4, true, kKey, sizeof kKey - 1},
        {"key_of_another", 2, false, kOther, sizeof kOther - 1},
        {"key_unknown_algorithm", 77, false, kKey, sizeof kKey - 1},
    };
    for (const Form& f : forms) {
        an_ext_unload_hdr h{};
        h.hdr_length = sizeof h;
        h.magic = kExtUnloadMagic;
        h.seed = 0x01020304;
        h.page_size = 4096;
        h.compressed = f.compressed;
        h.compression_kind = f.compressed ? kExtUnloadZlib : 0;
        h.algorithm_id = f.algorithm;
        ExtUnloadHdr writer(&h);
        DBTYCIError error;
        (void)writer.setEncryptionKey(f.key, f.key_length, &fuzzcrypto::environment(), &error);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&h);
        put("fuzz_unload_header", f.name, Bytes(p, p + sizeof h));
    }
}

// Merged row operations: a table's life (insert, updates, delete, insert again, an operation
// already sent), with and without a long value, as the upload's row records.
void merge_seeds() {
    auto record = [](uint8_t code, int32_t id, const char* val, bool doc) {
        Bytes out(12 + 64);
        const uint8_t nulls[1] = {uint8_t((val ? 0 : 2) | (doc ? 0 : 4))};
        rp_store_info w;
        RPStoreInit(&w, 0, out.data() + 12, nulls, 1, out.size() - 12);
        RPStoreSLong(&w, id);
        if (val)
            RPStoreBinary2Nulls(&w, uint32_t(strlen(val)), val, 1);
        else
            RPStoreBinary2Nulls(&w, 0, "", 1);
        RPStoreBlobIDNulls(&w, 2);
        PutRowRecordHeader(out.data(), code, w.size, doc ? 1 : 0);
        out.resize(12 + w.size + (doc ? 8 : 0));
        // The first blob the fuzz target makes.
        if (doc) PutBlobRef(out.data() + 12 + w.size, a_hash_pos{1, 2});
        return out;
    };
    auto op = [](Bytes* into, uint8_t code, const Bytes& first, const Bytes& second = {}) {
        into->push_back(code);
        into->push_back(uint8_t(first.size() + second.size()));
        into->insert(into->end(), first.begin(), first.end());
        into->insert(into->end(), second.begin(), second.end());
    };
    for (bool doc : {false, true}) {
        Bytes life;
        op(&life, 1, record(1, 5, "a", doc));
        op(&life, 3, record(3, 5, "a", doc), record(1, 5, "b", doc));
        op(&life, 2, record(2, 5, "b", doc));
        op(&life, 1, record(1, 5, nullptr, false));
        op(&life, 20, record(20, 6, "x", doc));
        op(&life, 18, record(18, 6, "y", false));
        op(&life, 22, record(22, 5, nullptr, false));
        op(&life, 3 | 0x80, record(3, 7, "t", doc), record(1, 7, "u", doc));
        put("fuzz_sync_merge", doc ? "life_with_long_values" : "life", life);
    }
    // Inserts, deletes, updates and "sent" marks alone: histories the target checks against its
    // model of each row (gone, deleted then inserted, a key changed, sent, a trigger's update).
    Bytes history;
    op(&history, 1, record(1, 5, "a", false));
    op(&history, 3, record(3, 5, "a", false), record(1, 5, "b", false));
    op(&history, 2, record(2, 5, "b", false));
    op(&history, 2, record(2, 6, "x", false));
    op(&history, 1, record(1, 6, "y", false));
    op(&history, 3, record(3, 7, "t", false), record(1, 8, "u", false));
    op(&history, 1, record(1, 9, "n", false));
    op(&history, 22, record(22, 9, nullptr, false));
    op(&history, 3 | 0x80, record(3, 10, "t", false), record(1, 10, "v", false));
    op(&history, 3 | 0x80, record(3, 6, "y", false), record(1, 6, "z", false));
    put("fuzz_sync_merge", "history", history);
    // Inserts of 10,101 rows (one operation repeated with the key raised each time), updates of the
    // first hundred again and a delete: the merge table outgrows its first buckets.
    Bytes many;
    const Bytes insert = record(1, 1, "r", false);
    many.insert(many.end(), {uint8_t(1 | 0x40), uint8_t(insert.size()), 0x74, 0x27});
    many.insert(many.end(), insert.begin(), insert.end());
    const Bytes old_row = record(3, 1, "r", false), new_row = record(1, 1, "s", false);
    many.insert(many.end(), {uint8_t(3 | 0x40), uint8_t(old_row.size() + new_row.size()), 99, 0});
    many.insert(many.end(), old_row.begin(), old_row.end());
    many.insert(many.end(), new_row.begin(), new_row.end());
    op(&many, 2, record(2, 7, "s", false));
    put("fuzz_sync_merge", "many_rows", many);
}

// A table for fuzz_sync_download and a download of rows for it, written by the test peer.
// `text`, when given, is every character and national value's bytes (cut to the column's size).
void download_seed(const std::string& name, const std::vector<fuzz_download::ColumnSpec>& table, int rows,
                   size_t long_size, size_t chunk, const std::string* text = nullptr) {
    namespace sp = testkit::sync;
    Bytes out{uint8_t(table.size() - 1)};
    std::vector<sp::Column> all, keys;
    uint32_t bits = 0;
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& c : table) {
            const bool key = (c.flags & 2) != 0;
            if (key != (pass == 0)) continue;
            sp::Column p;
            p.domain = fuzz_download::kDownloadDomains[c.domain_index];
            p.flags = uint8_t(((c.flags & 1) ? 0x80 : 0) | (key ? 0x40 : 0));
            p.size = c.width;
            all.push_back(p);
            if (key) keys.push_back(p);
        }
    for (const auto& c : table) {
        out.insert(out.end(), {c.domain_index, c.flags, c.width});
        bits +=
            uint32_t(RPBitsForDomain(fuzz_download::kDownloadDomains[c.domain_index], (c.flags & 1) != 0));
    }
    const size_t bitmap = RPBitmapBytes(bits);
    std::string download("\x04\x01\x02\x03\x04", 5);
    for (int r = 0; r < rows; ++r) {
        std::vector<sp::Value> values, key_values;
        for (const sp::Column& c : all) {
            sp::Value v;
            v.null = c.nullable() && r % 3 == 2;
            const bool is_unsigned = c.domain == 19 || c.domain == 21 || c.domain == 22 || c.domain == 23;
            v.number = is_unsigned ? r * 3 : c.domain == 26 ? r * 15 % 600 : r % 2 ? -r * 977 : r;
            v.real = r * 0.5;
            v.minutes = 1000000u + uint32_t(r);
            v.micro = uint32_t(r * 1234567 % 60000000);
            if (c.domain == 3 || c.domain == 27)
                v.bytes = std::string("\x02\xC0\x0C\x22", 4);
            else if (c.domain == 29)
                v.bytes = std::string(16, char('a' + r));
            else if (c.domain == 10 || c.domain == 12 || c.domain == 16 || c.domain == 31 || c.domain == 32 ||
                     c.domain == 36)
                v.bytes = std::string(long_size, char('A' + r % 26));
            else if (text)
                v.bytes = text->substr(0, c.size);
            else
                v.bytes = std::string(size_t(r % (c.size + 1)), char('a' + r % 26));
            values.push_back(v);
            if (c.flags & 0x40) key_values.push_back(v);
        }
        download += sp::encode_download_row(1, all, values, bitmap, chunk);
        if (!keys.empty() && r % 2) download += sp::encode_download_row(2, keys, key_values, bitmap, chunk);
    }
    download += "\x0A";
    download.push_back('\0');
    out.insert(out.end(), download.begin(), download.end());
    put("fuzz_sync_download", name, out);
}

void download_seeds() {
    using fuzz_download::ColumnSpec;
    // Every domain once, nullable, an integer key first.
    std::vector<ColumnSpec> every{{1, 2, 4}};
    for (uint8_t d = 0; d < 11; ++d) every.push_back({d, 1, uint8_t(8 + d)});
    download_seed("first_domains", every, 6, 40, 65535);
    std::vector<ColumnSpec> rest{{8, 2, 30}};
    for (uint8_t d = 11; d < 22; ++d)
        if (d != 15) rest.push_back({d, uint8_t(d % 2 ? 1 : 0x31), 12});  // 15: domain 17, no row-pack domain
    download_seed("middle_domains", rest, 6, 100, 7);
    std::vector<ColumnSpec> last{{1, 2, 4}, {17, 2, 8}};
    for (uint8_t d = 22; d < 32; ++d) last.push_back({d, 1, 20});
    download_seed("last_domains", last, 5, 3000, 1000);
    // Values longer than a chunk; the download longer than the stream's buffer, shorter than the
    // target's cap.
    download_seed("long_values", {{1, 2, 4}, {9, 1, 0}, {32, 1, 0}}, 3, 70000, 65535);
    download_seed("decimal_key", {{2, 0x52, 9}, {8, 3, 200}, {7, 1, 5}}, 8, 0, 65535);
    // National columns (domains 33, 34, 35, and 36 read past): UTF-8, which they take, and a server's
    // windows-1252 bytes, which they refuse.
    const std::vector<ColumnSpec> national{{1, 2, 4}, {29, 1, 20}, {30, 0, 20}, {31, 1, 40}, {32, 1, 0}};
    const std::string utf8 = "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80", cp1252 = "\xDCn\xEF\x80";
    download_seed("national_utf8", national, 3, 10, 7, &utf8);
    download_seed("national_1252", national, 3, 10, 7, &cp1252);
}

// fuzz_sync_answers: the settings byte, the commands picked, then the server's answers to handles
// 1, 2, ... framed by the test peer's codec.
void answers_seed(const std::string& name, uint8_t settings, const std::vector<uint8_t>& picks,
                  const std::vector<std::pair<uint16_t, std::string>>& answers, size_t per_chunk = 4096) {
    namespace sp = testkit::sync;
    Bytes out{uint8_t(settings | uint8_t(picks.size() - 1))};
    out.insert(out.end(), picks.begin(), picks.end());
    std::string wire;
    uint16_t handle = 1;
    for (const auto& a : answers) {
        // A warning goes before the answer of the same command.
        wire += sp::frame_message(handle, a.first, a.second, per_chunk, per_chunk < 16);
        if (a.first != 19) ++handle;
    }
    out.insert(out.end(), wire.begin(), wire.end());
    put("fuzz_sync_answers", name, out);
}

void answers_seeds() {
    namespace sp = testkit::sync;
    using sp::num;
    using sp::text;
    auto f = [](std::initializer_list<sp::Field> fields) { return sp::encode_fields(fields); };
    const std::string serv_info = f({num("u64", 1), num("u64", 0), num("u8", 17), num("u8", 1), num("u8", 2),
                                     num("u16", 2044), num("u32", 0)});
    const std::string auth2 = f({num("u16", 1), num("u32", 7), num("u32", 4), text("raw", "info")});
    const std::string upload = f({num("u8", 0), num("u32", 1065992400), num("u32", 250000), num("u16", 2),
                                  num("u32", 3), num("u32", 4)});
    const std::string download =
        f({num("u32", 1065992400), num("u32", 0), num("u32", 0), num("u64", 0), num("u8", 10), num("u8", 0)});
    // HELLO3, SET_TIMEOUT, USER_INFO, TABLES, START_ACTIONS, DO_APPLY_UPLOAD, RECONNECT_ID,
    // DO_GENERATE_DOWNLOAD, END_ACTIONS.
    const std::vector<uint8_t> normal = {0, 1, 2, 3, 7, 9, 5, 10, 11};
    const std::vector<std::pair<uint16_t, std::string>> answers = {
        {36, serv_info}, {11, f({num("u16", 30)})},        {2, ""},        {2, ""}, {32, auth2},
        {9, upload},     {3, f({text("str16", "rid-1")})}, {10, download}, {2, ""}};
    answers_seed("normal", 0x10, normal, answers);
    answers_seed("normal_split", 0x10, normal, answers, 3);
    answers_seed("warnings_and_errors", 0, {0, 2, 7, 9, 11},
                 {{19, f({num("i32", 5), text("str16", "careful")})},
                  {36, serv_info},
                  {1, f({num("i32", -196), text("str16", "duplicate")})},
                  {7, ""},
                  {9, upload},
                  {2, ""}});
    answers_seed("mismatch", 0x10, {7, 8, 9},
                 {{8, f({num("u64", 100), num("u64", 200), num("u64", 300)})},
                  {2, ""},
                  {8, f({num("u64", ~0ull), num("u64", 5), num("u64", 6)})}});
    answers_seed("schema_and_file_info", 0, {4, 6, 12},
                 {{26, ""},
                  {14, f({num("u32", 1), num("u32", 2), num("u32", 3), num("u32", 4), num("u16", 2),
                          num("u32", 8), num("u32", 9)})},
                  {6, f({num("u16", 8), num("u32", 0xFFFFFFFF)})}});
    answers_seed("restart", 0x20, {12}, {{6, f({num("u16", 8), num("u32", 0xFFFFFFFF)})}});
    answers_seed(
        "refused", 0x10, {0, 7, 9, 11},
        {{36, serv_info}, {32, f({num("u16", 4), num("u32", 0), num("u32", 0)})}, {9, upload}, {2, ""}});
}

}  // namespace

// A control program's sessions: greeting, credentials from the encoder, requests, cancels, shutdown.
void server_command_seeds() {
    auto seed = [](const char* name, uint8_t piece, const std::string& text) {
        Bytes b{piece};
        b.insert(b.end(), text.begin(), text.end());
        put("fuzz_sync_server_cmd", name, b);
    };
    const std::string login = "HEh0012\r\nACa001" + SyncServerEncodeCredentials("DBA", "sql") + "\r\n1\r\n";
    seed("session", 0,
         login +
             "SVv00111111111\r\nSPp001connection id\r\n7\r\nSYs001p1\r\n\r\n"
             "SUs002publication=pub1\r\nCSc001s002\r\n0\r\nPIp001RPr001SDd001empty\r\nBYb001");
    seed("split_crlf", 9, "SUs003a\rb\r\nSYs004\r\r\n\r\n");
    seed("bad_credentials", 3, "HEh0012\r\nACa002abcdefghij\r\n0\r\nACa003!!!!\r\n0\r\n");
    seed("long_line", 63, "SUs005" + std::string(5000, 'x') + "\r\nPIp002");
    seed("line_past_the_limit", 63, "SUs006" + std::string(kServerMaxLine + 10, 'x') + "\r\nPIp003");
    seed("unknown", 1, "XXx001he0001");
}

// The bytes of a scratch file the writer filled, the file removed.
Bytes take_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    return out;
}

// Download files and restartable downloads for the tables of fuzz_download_file.h.
void download_file_seeds() {
    fuzz_dnld::Metadata meta;
    auto tables = meta.order<TableSorter>();
    const std::string stream = "\x01\x00\x02\x00\x00";
    struct Header {
        const char* name;
        const char* extra;
        uint32_t sets_generations;
    } headers[] = {{"whole", "batch 7", 0}, {"no_extra_generations_set", nullptr, 1}};
    for (const Header& h : headers) {
        const std::string path = (g_root / "download_file.tmp").string();
        dnldfile::DownloadFile f;
        const int fd = f.Create(path);
        DnldFileInfo info;
        info.sets_generation_numbers = h.sets_generations;
        info.generation_numbers = {3, 4};
        info.creation_time = {100, 5};
        info.last_download_time = {90, 0};
        info.next_last_download_time = {99, 1};
        if (fd < 0 || f.WriteHeader(fd, meta.run, tables.get(), h.extra, info) != 0 ||
            write(fd, stream.data(), stream.size()) != ssize_t(stream.size()) || f.Commit() != 0) {
            std::fprintf(stderr, "cannot write a download file\n");
            std::exit(1);
        }
        Bytes bytes = take_file(path);
        put("fuzz_sync_download_file", h.name, bytes);
        bytes.resize(bytes.size() / 2);
        put("fuzz_sync_download_file", std::string(h.name) + "_cut", bytes);
    }
    for (size_t entries : {size_t(1), size_t(3)}) {
        dnldfile::RestartHeader h;
        h.publications = "p1,p2";
        h.script_version = "v1";
        h.reconnect_id = "0123456789abcdef";
        h.next_last_download_time = {99, 1};
        h.entries = {{5, 21, 1, 3, 7, 40}, {6, 24, 0, 8, 0, 0}, {7, 13, 1, 0, 0, 0}};
        h.entries.resize(entries);
        dnldfile::RestartFile f;
        std::string path;
        // Sealed where the download command resumes: a file never sealed is removed when closed.
        if (f.Create(&path) < 0 || f.WriteHeader(h, tables.get()) != 0 || write(f.fd(), "saved", 5) != 5 ||
            !f.Seal(h.entries[0].sequence, h.entries[0].offset)) {
            std::fprintf(stderr, "cannot write a restartable download\n");
            std::exit(1);
        }
        f.Close();
        put("fuzz_sync_restart_file", "entries_" + std::to_string(entries), take_file(path));
    }
}

namespace {

namespace sp = testkit::sync;

using sp::chunk;

// A compressed connection's bytes: the answer to START COMPRESS, then the plain bytes deflated.
std::string compressed(const std::string& plain) {
    uLongf n = compressBound(plain.size());
    std::string z(n, '\0');
    if (compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(plain.data()),
                  plain.size(), Z_DEFAULT_COMPRESSION) != Z_OK)
        std::exit(1);
    z.resize(n);
    return std::string("\x05\x00\x64\x00\x03\x02\x00", 7) + z;
}

// fuzz_sync_response: the flags byte with the program's length, the program, the server's bytes.
void response_seed(const std::string& name, uint8_t flags, const std::vector<uint8_t>& program,
                   const std::string& wire) {
    Bytes out{uint8_t(program.size() | flags)};
    out.insert(out.end(), program.begin(), program.end());
    out.insert(out.end(), wire.begin(), wire.end());
    put("fuzz_sync_response", name, out);
}

void response_seeds() {
    std::string body;
    sp::put_u32(&body, 0x04030201);
    sp::put_u64(&body, 0x8877665544332211ull);
    sp::put_u16(&body, 5);
    body += "hello";
    sp::put_u32(&body, 6);
    body += "abcdef";
    body += std::string(3000, 'd');
    // Fields over chunks of 5 bytes with keep-alive answers between them; the next answer.
    const std::string wire = sp::frame_message(9, 10, body, 5, true) + sp::frame_message(10, 2, "next", 100);
    // ReadResponse, u32, u64, small string, long string, data (6 x 271), past, ReadResponse, data.
    const std::vector<uint8_t> program = {0, 4, 5, 7, 8, 6, 9, 0, 6};
    response_seed("fields_over_chunks", 0, program, wire);
    response_seed("fields_over_chunks_compressed", 0x20, program, compressed(wire));
    response_seed("fields_traced_small_receives", 0xC0, program, wire);
    // A continuation header shorter than itself after an empty first chunk, then a whole answer:
    // nothing after the refusal may be taken for the body.
    response_seed("refused_short_header", 0, {0, 6, 6, 0},
                  sp::encode_chunk(chunk(9, 1, 10, "")) +
                      std::string("\x04\x00\x09\x00\x02\x01\x00\x00\x00", 9) +
                      sp::frame_message(11, 2, std::string(40, 'z'), 100));
    // A download taken up at offset 30 of a continuation 9 bytes long: refused, and nothing of
    // what follows may be read as its body (the reader once took the refused header as the chunk).
    response_seed(
        "refused_restart_past_its_chunk", 0, {10, 6, 6},
        sp::encode_chunk(chunk(70, 0, 1, "ab")) + sp::frame_message(11, 2, std::string(40, 'z'), 100));
    // A download taken up in chunk 1 (handle 70, offset 30), then read on into chunk 2.
    response_seed("restart", 0, {10, 6, 0},
                  sp::encode_chunk(chunk(65521, 3, 2, "")) +
                      sp::encode_chunk(chunk(70, 0, 1, std::string(40, 'r'))) +
                      sp::encode_chunk(chunk(70, 2, 2, std::string(1700, 's'))));
}

// fuzz_sync_liveness: OK answers to every NOOP handle, three times over.
// The same answers read through receives that wait and hand the access lock over.
void liveness_hand_off_seeds(const std::string& rounds, const std::string& oks) {
    for (uint8_t mode : {uint8_t(0x44 | 3 << 3), uint8_t(0x47 | 3 << 3)}) {
        Bytes worker{mode};
        worker.insert(worker.end(), rounds.begin(), rounds.end());
        put("fuzz_sync_liveness", "hand_off_rounds_" + std::to_string(mode), worker);
    }
    Bytes alone{0x41};
    alone.insert(alone.end(), oks.begin(), oks.end());
    put("fuzz_sync_liveness", "hand_off_answers_read", alone);
}

void liveness_seeds() {
    std::string oks;
    for (int round = 0; round < 3; ++round)
        for (uint32_t h = VZ_FIRST_NOOP_HANDLE; h <= 65535; ++h)
            oks += sp::encode_chunk(chunk(uint16_t(h), 3, 2, ""));
    Bytes pending{1};
    pending.insert(pending.end(), oks.begin(), oks.end());
    put("fuzz_sync_liveness", "answers_read", pending);
    Bytes small{3};
    small.insert(small.end(), oks.begin(), oks.end());
    put("fuzz_sync_liveness", "answers_read_in_small_receives", small);
    Bytes idle{0};
    idle.insert(idle.end(), oks.begin(), oks.begin() + 70);
    put("fuzz_sync_liveness", "not_pending", idle);
    const std::string error = sp::frame_message(65520, 1, "no", 100);
    Bytes refused{1};
    refused.insert(refused.end(), error.begin(), error.end());
    put("fuzz_sync_liveness", "error_answer", refused);
    // A worker's four rounds: keep-alive OKs before and between the answers to its commands (their
    // handles are not checked by the reader), and the worker's answers with a body.
    std::string rounds;
    for (uint16_t round = 0; round < 4; ++round) {
        rounds += sp::encode_chunk(chunk(uint16_t(VZ_FIRST_NOOP_HANDLE + round), 3, 2, ""));
        rounds += sp::frame_message(uint16_t(1 + round), 2, std::string(3 + round, 'b'), 4);
        rounds += sp::encode_chunk(chunk(uint16_t(VZ_FIRST_NOOP_HANDLE + 4 + round), 3, 2, ""));
    }
    for (uint8_t mode : {uint8_t(0x04 | 3 << 3), uint8_t(0x05 | 3 << 3), uint8_t(0x07 | 3 << 3)}) {
        Bytes worker{mode};
        worker.insert(worker.end(), rounds.begin(), rounds.end());
        put("fuzz_sync_liveness", "worker_rounds_" + std::to_string(mode), worker);
    }
    liveness_hand_off_seeds(rounds, oks);
    // Every other round through the immediate calls, also with receives that wait.
    for (uint8_t mode : {uint8_t(0x84 | 3 << 3), uint8_t(0xC4 | 3 << 3)}) {
        Bytes worker{mode};
        worker.insert(worker.end(), rounds.begin(), rounds.end());
        put("fuzz_sync_liveness", "immediate_rounds_" + std::to_string(mode), worker);
    }
}

using dltest::null_value;
using dltest::number;
using dltest::peer_columns;

sp::Value text_value(const std::string& v) {
    return dltest::bytes(v);
}

// Downloads for the published tables of fuzz_client_db.h (parent, then child).
struct Downloads {
    const Article* parent = nullptr;
    const Article* child = nullptr;
    std::string parent_row(uint8_t op, int64_t id, const sp::Value& name) const {
        return op == 2 ? sp::encode_download_row(2, peer_columns(parent, true), {number(id)},
                                                 parent->bitmap_bytes)
                       : sp::encode_download_row(1, peer_columns(parent, false), {number(id), name},
                                                 parent->bitmap_bytes);
    }
    std::string child_row(uint8_t op, int64_t id, const sp::Value& parent_id, const sp::Value& note) const {
        return op == 2
                   ? sp::encode_download_row(2, peer_columns(child, true), {number(id)}, child->bitmap_bytes)
                   : sp::encode_download_row(1, peer_columns(child, false), {number(id), parent_id, note},
                                             child->bitmap_bytes);
    }
    // Every operation: upserts, a delete, bytes to skip; a long value; a row of another parent.
    std::string every(size_t long_size, bool violation) const {
        std::string d = parent_row(1, 3, text_value("third")) + parent_row(1, 1, text_value("one again")) +
                        parent_row(2, 2, {}) + std::string("\x04wxyz", 5) + '\0';
        d += child_row(1, 12, number(3), text_value("twelve")) +
             child_row(1, 13, number(1), text_value(std::string(long_size, 'x'))) + child_row(2, 11, {}, {});
        if (violation) d += child_row(1, 14, number(99), null_value());
        return d + '\0';
    }
    // Rows the database's pending upload does not hold (a download-only run refuses the others).
    std::string fresh() const {
        return parent_row(1, 3, text_value("third")) + parent_row(1, 4, null_value()) + '\0' +
               child_row(1, 12, number(3), text_value("twelve")) +
               child_row(1, 13, number(4), text_value(std::string(3000, 'y'))) + '\0';
    }
    // Many rows: the download is longer than the stream's buffer.
    std::string large() const {
        std::string d;
        for (int i = 100; i < 400; ++i) d += parent_row(1, i, text_value("p" + std::to_string(i)));
        d += '\0';
        d += '\x0A';  // every row of the child table goes first
        for (int i = 100; i < 400; ++i)
            d += child_row(1, i, number(i), text_value(std::string(500, char('a' + i % 26))));
        return d + '\0';
    }
};

// The answer to the download command: the next last download time, two unused fields, the download.
std::string download_answer(const std::string& download, size_t per_chunk, bool keepalive) {
    std::string body;
    sp::put_u32(&body, 1065992400);
    sp::put_u32(&body, 250000);
    sp::put_u32(&body, 0);
    sp::put_u64(&body, 0);
    return sp::frame_message(5, 10, body + download, per_chunk, keepalive);
}

void apply_seed(const std::string& name, uint8_t mode, uint32_t cut, const std::string& wire) {
    Bytes out{mode, uint8_t(cut), uint8_t(cut >> 8), uint8_t(cut >> 16)};
    out.insert(out.end(), wire.begin(), wire.end());
    put("fuzz_sync_apply", name, out);
}

short quiet_seed(const char*) {
    return 1;
}

Downloads load_downloads(SyncInfo* info) {
    Downloads d;
    for (size_t i = 0; i < info->article_count(); ++i) {
        const Article* a = info->article_at(i);
        if (std::string(a->table_name) == "parent") d.parent = a;
        if (std::string(a->table_name) == "child") d.child = a;
    }
    if (!d.parent || !d.child) {
        std::fprintf(stderr, "the client database has no published tables\n");
        std::exit(1);
    }
    return d;
}

using fuzzclient::PeerServer;

class Replay : public fuzzclient::Server {
  public:
    explicit Replay(const std::string& answers) : answers_(answers) {}
    void take(const void*, size_t) override {}
    size_t give(void* buffer, size_t n) override {
        const size_t k = std::min(n, answers_.size() - at_);
        memcpy(buffer, answers_.data() + at_, k);
        at_ += k;
        return k;
    }
    bool done() override { return at_ == answers_.size(); }

  private:
    std::string answers_;
    size_t at_ = 0;
};

// A fresh start of a run as fuzz_sync_client makes it: the database, its log, an empty temporary
// folder; with a saved download, the database naming it and its file.
void fresh_site(bool saved, const std::string& file) {
    const fuzzclient::Site& site = fuzzclient::site();
    fuzzclient::reset(site);
    std::filesystem::remove_all(fuzzclient::temp_folder());
    std::filesystem::create_directories(fuzzclient::temp_folder());
    if (saved) {
        const std::vector<char>& image = fuzzclient::saved_download_image();
        fuzzfile::write(site.db, image.data(), image.size());
        fuzzfile::write(fuzzclient::temp_folder() + "/VZSYRfuzz", file.data(), file.size());
    }
}

void client_seed(const std::string& name, uint8_t mode, const std::string& file, const std::string& answers) {
    Bytes out{mode, uint8_t(file.size()), uint8_t(file.size() >> 8), uint8_t(file.size() >> 16)};
    out.insert(out.end(), file.begin(), file.end());
    out.insert(out.end(), answers.begin(), answers.end());
    put("fuzz_sync_client", name, out);
}

// A run recorded against the peer, replayed from the recording: the two must end alike.
std::string recorded_run(sp::SyncPeer* peer, const fuzzclient::RunSpec& spec, bool saved,
                         const std::string& file, int want) {
    fresh_site(saved, file);
    PeerServer server(peer);
    const int code = fuzzclient::run(fuzzclient::site(), spec, &server);
    if (want >= 0 && code != want) {
        std::fprintf(stderr, "a recorded run ended with %d\n", code);
        std::exit(1);
    }
    fresh_site(saved, file);
    Replay replay(server.recorded);
    if (fuzzclient::run(fuzzclient::site(), spec, &replay) != code) {
        std::fprintf(stderr, "a run replayed from its recording ended otherwise than recorded\n");
        std::exit(1);
    }
    fresh_site(saved, file);  // the run's own state, for the caller to read, is gone: it kept it
    return server.recorded;
}

void apply_and_client_seeds() {
    a_tools_init_parms init = {nullptr};
    ToolsInit(&init);
    const fuzzclient::Site& site = fuzzclient::site();
    fuzzclient::reset(site);
    fuzzclient::temp_folder();
    fuzzclient::saved_download_image();
    SyncOutput::AllocOutputObj(quiet_seed, quiet_seed, quiet_seed, quiet_seed, nullptr, nullptr, nullptr, 0);
    SyncError::GetSyncError();
    VerbosityInfo verbosity = 0;
    auto info = std::make_unique<SyncInfo>(&verbosity, SyncError::GetSyncError(), nullptr);
    if (info->Initialize(site.connect.c_str()) != 1 || info->LoadSyncInfo() != 1) {
        std::fprintf(stderr, "cannot load the client database\n");
        std::exit(1);
    }
    const Downloads d = load_downloads(info.get());

    const std::string every = d.every(3000, false);
    apply_seed("store", 0, 0, download_answer(every, 4000, true));
    apply_seed("kept_in_file", 1, 0, download_answer(every, 4000, false));
    apply_seed("resumed_after_cut", 2, 300, download_answer(every, 200, true));
    apply_seed("direct", 3, 0, download_answer(every, 4000, false));
    apply_seed("pending_rows_shown_read_512", 0x1C, 0, download_answer(every, 1000, false));
    apply_seed("stopped", 0x40, 2, download_answer(every, 4000, false));
    apply_seed("small_receives_read_7", 0xA0, 0, download_answer(d.every(70000, false), 4000, true));
    apply_seed("foreign_key_violation", 0, 0, download_answer(d.every(10, true), 4000, false));
    apply_seed("large_resumed", 2, 70000, download_answer(d.large(), 4000, true));
    SyncError::FreeSyncError();
    SyncOutput::FreeOutputObj();

    // Whole runs: the peer answers as a server does, its download fixed.
    sp::PeerSetup setup;
    setup.password_key = VZ_DEFAULT_PASSWORD_KEY;
    setup.download = d.every(3000, false);
    setup.download_chunk = 500;
    const std::string fresh = d.fresh();
    // A download file of the client's own writer for the subscription as the database has it
    // (generation 0, nothing downloaded yet), the download after its header.
    std::string written_file;
    {
        dnldfile::RunView view;
        dnldfile::FillRunView(info.get(), &view);
        view.subscriptions = {info->subscription_at(0)};
        TableSorter order(1, uint32_t(info->article_count()));
        info->FillTableSorter(&order, info->subscription_at(0), 0);
        DnldFileInfo header;
        header.generation_numbers = {0};
        header.creation_time = {1065992400, 0};
        header.next_last_download_time = {1065992400, 250000};
        const std::string path = site.dir + "/written.dnld";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dnldfile::DownloadFile f;
        if (fd < 0 || f.WriteHeader(fd, view, &order, "seed", header) != 0 ||
            write(fd, fresh.data(), fresh.size()) != ssize_t(fresh.size())) {
            std::fprintf(stderr, "cannot write a download file\n");
            std::exit(1);
        }
        close(fd);
        const std::vector<char> bytes = fuzzfile::slurp(path);
        std::filesystem::remove(path);
        written_file.assign(bytes.begin(), bytes.end());
    }
    info.reset();  // the downloads' articles go with it
    {
        sp::SyncPeer peer(setup);
        fuzzclient::RunSpec plain;
        client_seed("sync", 0, "", recorded_run(&peer, plain, false, "", 0));
        fuzzclient::RunSpec zip;
        zip.compress = true;
        client_seed("sync_compressed", 4, "", recorded_run(&peer, zip, false, "", 0));
        // A download-only run whose download holds a row the pending upload holds: refused whole.
        fuzzclient::RunSpec only;
        only.download_only = true;
        client_seed("download_only_refused", 3, "", recorded_run(&peer, only, false, "", 1));
        // A few bytes of the log changed: its scan meets them.
        std::string patches;
        for (uint32_t at : {4200u, 5000u, 6100u})
            patches += std::string{char(at), char(at >> 8), char(at >> 16), '\x5A'};
        client_seed("sync_damaged_log", 0, patches, recorded_run(&peer, plain, false, "", -1));
    }
    setup.download = fresh;
    {
        sp::SyncPeer peer(setup);
        fuzzclient::RunSpec only;
        only.download_only = true;
        client_seed("download_only", 3, "", recorded_run(&peer, only, false, "", 0));
    }
    {
        // A download file made by a download-only run, then applied offline.
        sp::SyncPeer peer(setup);
        fuzzclient::RunSpec make;
        make.download_only = true;
        make.create_file = site.dir + "/made.dnld";
        fresh_site(false, "");
        PeerServer server(&peer);
        if (fuzzclient::run(site, make, &server) != 0) {
            std::fprintf(stderr, "a download-only run made no download file\n");
            std::exit(1);
        }
        const std::vector<char> file = fuzzfile::slurp(make.create_file);
        std::filesystem::remove(make.create_file);
        // The peer's download file carries its own generation number: refused.
        client_seed("download_file_of_another_generation", 1, std::string(file.begin(), file.end()), "");
    }
    {
        // The download file of the client's writer, applied as fuzz_sync_client applies it.
        fresh_site(false, "");
        fuzzclient::RunSpec apply;
        apply.apply_file = site.dir + "/download.file";
        fuzzfile::write(apply.apply_file, written_file.data(), written_file.size());
        Replay none("");
        if (fuzzclient::run(site, apply, &none) != 0) {
            std::fprintf(stderr, "the download file written was not applied\n");
            std::exit(1);
        }
        std::filesystem::remove(apply.apply_file);
        client_seed("download_file_applied", 1, written_file, "");
    }
    {
        // A download cut and kept, then taken up again from the file the run kept.
        sp::SyncPeer peer(setup);
        peer.CutNextDownload(700);
        fuzzclient::RunSpec keep;
        keep.keep_partial = true;
        fresh_site(false, "");
        PeerServer server(&peer);
        fuzzclient::run(site, keep, &server);
        const std::string name = fuzzclient::saved_download_name(site.db);
        if (name.empty()) {
            std::fprintf(stderr, "a cut download was not kept\n");
            std::exit(1);
        }
        const std::vector<char> kept = fuzzfile::slurp(fuzzclient::temp_folder() + "/" + name);
        client_seed("cut_and_kept", 8, "", server.recorded);
        const std::string file(kept.begin(), kept.end());
        fuzzclient::RunSpec resume;
        resume.continue_download = true;
        client_seed("saved_download_taken_up", 2, file, recorded_run(&peer, resume, true, file, 0));
    }
}

}  // namespace

// Edits of the catalogue rows (fuzz_sync_catalogue): each table's columns made null, texts, large
// and negative numbers, and copies of rows (a second subscription, a column listed twice).
void catalogue_seeds() {
    auto edit = [](Bytes* out, uint8_t which, uint8_t column, uint8_t kind, const std::string& value) {
        out->insert(out->end(), {which, column, kind, uint8_t(value.size())});
        out->insert(out->end(), value.begin(), value.end());
    };
    put("fuzz_sync_catalogue", "no_edits", {});
    Bytes nulls, texts, numbers, copies;
    for (uint8_t table = 0; table < 5; ++table)
        for (uint8_t column = 0; column < 12; ++column) {
            edit(&nulls, table, column, 0, "");
            edit(&texts, uint8_t(table | 0x10), column, 2,
                 column % 2 ? std::string(200, 'A') : "\xff\xfe;=x{");
            edit(&numbers, table, column, 1,
                 column % 2 ? std::string(8, '\xff') : std::string("\x01\x00\x00\x80", 4));
        }
    for (uint8_t table = 0; table < 5; ++table) {
        edit(&copies, uint8_t(table | 8), 0, 1, std::string("\x4d", 1));
        edit(&copies, uint8_t(table | 8), 2, 2, "copy");
    }
    put("fuzz_sync_catalogue", "nulls", nulls);
    put("fuzz_sync_catalogue", "texts", texts);
    put("fuzz_sync_catalogue", "numbers", numbers);
    put("fuzz_sync_catalogue", "copies", copies);
}

// Control sessions for the channel (fuzz_sync_server) and its parser (fuzz_sync_server_cmd): file
// options inside and outside the folder, extended options, a request before the login.
void server_session_seeds() {
    auto seed = [](const char* name, uint8_t piece, const std::string& text) {
        Bytes b{piece};
        b.insert(b.end(), text.begin(), text.end());
        put("fuzz_sync_server", name, b);
    };
    const std::string login = "HEh0012\r\nACa001" + SyncServerEncodeCredentials("DBA", "sql") + "\r\n0\r\n";
    seed("session", 0,
         login +
             "SVv00111111111\r\nSPp001connection id\r\n7\r\nSUs001publication=p;ApplyDnldFile=a.dnld\r\n"
             "SUs002CreateDnldFile=made.dnld;UploadOutputFile=out.txt\r\nCSc001s002\r\n0\r\nPIp001RPi001"
             "BYb001");
    seed("files_outside", 5,
         login +
             "SUs003ApplyDnldFile=../../etc/passwd\r\nSUs004CreateDnldFile=/tmp/x\r\n"
             "SUs005UploadOutputFile=..\r\nBYb002");
    seed("extended_options", 17,
         login + "SUs006ExtendedOptions=sv=x;e={ScriptVersion=y}\r\nSYs007p1\r\nVerbosity=on\r\n");
    seed("before_login", 64, "HEh0012\r\nSUs008publication=p\r\n");
    seed("wrong_password", 2,
         "HEh0012\r\nACa002" + SyncServerEncodeCredentials("DBA", "wrong") +
             "\r\n0\r\nSUs009publication=p\r\n");
    seed("shutdown_empty", 9, login + "SUs010publication=p\r\nSDd001empty\r\n");
    seed("line_too_long", 63, login + "SUs011" + std::string(17000, 'x') + "\r\n");
}

// fuzz_sync_server: requests whose options, profiles and credentials carry secrets, in their long
// and short names, quoted, inside the extended options, and credentials the run then connects with.
void server_secret_seeds() {
    auto seed = [](const char* name, uint8_t piece, const std::string& text) {
        Bytes b{piece};
        b.insert(b.end(), text.begin(), text.end());
        put("fuzz_sync_server", name, b);
    };
    const std::string login = "HEh0012\r\nACa001" + SyncServerEncodeCredentials("DBA", "sql") + "\r\n0\r\n";
    seed("secret_options", 0,
         login + "SUs020publication=p;FerrantPwd=OptSecret1;NewFerrantPwd='Opt;Secret2'\r\n" +
             "SYs021p2\r\nAuthParms=OptSecret3,x\r\n");
    seed("secret_short_names", 7,
         login + "SUs022publication=p;mp=ShortSecret1;mn=ShortSecret2;ap=ShortSecret3\r\n");
    seed("secret_extended_options", 0,
         login + "SUs023publication=p;ExtOpt={http_password=ExtSecret1}\r\nSYs024p3\r\n\r\n");
    seed("secret_profile_with_options", 0, login + "SYs026p2\r\nVerbosity=on;mp=ProfOptSecret1\r\n");
    seed("credentials_for_the_run", 0,
         "HEh0012\r\nACa001" + SyncServerEncodeCredentials("ctl", "CtlSecret1") +
             "\r\n1\r\nSUs025publication=p\r\n");
    seed("wrong_credentials_for_the_run", 0,
         "HEh0012\r\nACa001" + SyncServerEncodeCredentials("ctl", "WrongSecret1") +
             "\r\n1\r\nSUs027publication=p\r\n");
}

// fuzz_sync_echo: command lines with secrets after their switches, in connect strings, in profile
// and extended option texts, quoted and cut by separators.
void echo_seeds() {
    auto seed = [](const char* name, uint8_t flags, const std::vector<std::string>& args) {
        Bytes b{flags};
        for (size_t i = 0; i < args.size(); ++i) {
            if (i) b.push_back(1);
            b.insert(b.end(), args[i].begin(), args[i].end());
        }
        put("fuzz_sync_echo", name, b);
    };
    seed("switches", 0,
         {"-c", "UID=DBA;PWD=ConnSecret1;DBF=x.db", "-mp", "SwitchSecret1", "-ek", "KeySecret1", "-n", "p"});
    seed("connect_hidden", 1, {"-c", "UID=DBA;PWD='Conn;Secret2'", "-v+"});
    seed("profile_texts", 0,
         {"-sp", "FerrantPwd=ProfSecret1;mn=ProfSecret2", "-e",
          "http_password=ExtSecret1;identity_password='Ext Secret2'"});
    seed("separators_in_values", 0,
         {"-sp", "FerrantPwd=ab,SepSecret1", "-e", "{http_proxy_password=(Paren)Secret1}"});
}

// fuzz_sync_peer: the commands of a synchronization in the target's own form (a byte choosing each
// command, then its fields): the user and its password, the subscription, the tables and their
// digest, table data with the liveness thread's NOOPs between long fields, the actions, the error
// log and the goodbye; traced with a copy file under another password key; read in pieces; and cut
// by a stream that stops taking bytes.
void peer_seeds() {
    struct In {
        Bytes b;
        In& u8(uint64_t v) { return n(v, 1); }
        In& u16(uint64_t v) { return n(v, 2); }
        In& u32(uint64_t v) { return n(v, 4); }
        In& u64(uint64_t v) { return n(v, 8); }
        In& n(uint64_t v, unsigned bytes) {
            for (unsigned i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
            return *this;
        }
        In& raw(const std::string& s) {
            b.insert(b.end(), s.begin(), s.end());
            return *this;
        }
        In& text8(const std::string& s) { return u8(s.size()).raw(s); }
        In& text16(const std::string& s) { return u16(s.size()).raw(s); }
    };
    // The target's choices of command and of write in a table data program.
    enum {
        kHello,
        kSubs,
        kProgress,
        kLdt,
        kEndTx,
        kUser,
        kChangePass,
        kAuthParms,
        kTimeout,
        kFormat,
        kTables,
        kDigest,
        kGenerate,
        kNack,
        kErrorLog,
        kRestart,
        kEmpty,
        kTableData,
        kRawId,
        kAbort,
        kGoodbye
    };
    enum {
        wU8,
        wU16,
        wU32,
        wU64,
        wStr8,
        wStr16,
        wStr32,
        wBin16,
        wBin32,
        wBits,
        wRaw,
        wPassword,
        wFile,
        wNoop
    };
    auto tables = [](In& in) {
        in.u8(2);  // tables
        in.text8("places").u8(1).raw("\x01").u8(3);
        in.text8("id").u8(2).u8(0x40).u16(4);
        in.text8("name").u8(9).u8(0x80).u16(40);
        in.text8("stock").u8(2).u8(0x80).u16(4);
        in.text8("notes").u8(12).raw("\x05\x00").u8(1);
        in.text8("body").u8(10).u8(0x80).u16(0);
    };
    auto session = [&](In& in, bool long_data) {
        in.u8(kHello).u64(0x1F).u8(17).u8(1).u8(0).u16(2061).text8("windows-1252").u32(0x11).u8(1);
        in.u8(kUser).text8("shop").text8("").text8("rid-1").text16("secret");
        in.u8(kSubs).u8(2).u8(1).u32(1).text8("pub").u32(2).text8("pub2").u32(3).text8("checked");
        in.u8(kProgress).u8(1).u8(1).u64(4096).u64(8192).u64(1);
        in.u8(kLdt).u8(2).u32(1065992400).u32(250000).u32(1065992401).u32(0);
        in.u8(kTimeout).u16(240);
        in.u8(kFormat).u16(6);
        in.u8(kDigest);
        tables(in);
        in.u8(kTables);
        tables(in);
        in.u8(kEmpty).u8(0);  // START_TRANSACTION
        in.u8(kTableData).u8(long_data ? 14 : 9);
        in.u8(wU8).u8(1).u8(wBits).u16(3).raw("\x05").u8(wU32).u32(7).u8(wStr16).text16("place seven");
        in.u8(wU64)
            .u64(0x0102030405060708ull)
            .u8(wStr8)
            .text16("short")
            .u8(wBin16)
            .text16(std::string("\0\1\2", 3));
        in.u8(wPassword).text8("table secret").u8(wRaw).text16(std::string(1, '\0'));
        if (long_data) {
            in.u8(wStr32).text16(std::string(9000, 'L')).u8(wNoop);
            in.u8(wBin32)
                .text16(std::string(70000 - 65536 + 3000, 'B'))
                .u8(wNoop)
                .u8(wFile)
                .text16(std::string(5000, 'F'));
        }
        in.u8(kEndTx).u64(4096);
        in.u8(kEmpty).u8(1);  // CACHED_TABLE_DATA
        in.u8(kEmpty).u8(2);  // START_ACTIONS
        in.u8(kEmpty).u8(3);  // DO_APPLY_UPLOAD
        in.u8(kGenerate).u8(1);
        in.u8(kNack).u32(uint32_t(-305));
        in.u8(kRawId).u16(64).u8(2).u8(wU16).u16(3).u8(wStr16).text16("a log line");
        in.u8(kErrorLog).u32(3).text16("E. 12/16 12:00:00. the error log's last lines\n");
        in.u8(kRestart).text8("peer-rid").u16(5).u32(2).u16(65535);
        in.u8(kChangePass).text8("new secret");
        in.u8(kAuthParms).u8(2).text8("p1").text8("parameter two").text8("3");
        in.u8(kEmpty).u8(10);  // a NOOP on an ordinary handle
    };
    In plain;
    plain.u8(0);
    session(plain, false);
    plain.u8(kGoodbye);
    put("fuzz_sync_peer", "session", plain.b);
    // Traced, with a copy file and another password key; read in pieces of 64 bytes; ended by ABORT.
    In traced;
    traced.u8(0x07 | (7 << 4)).u32(0x13572468);
    session(traced, true);
    traced.u8(kAbort).u32(100).u16(1).text8("Dbvzsync error");
    put("fuzz_sync_peer", "traced_copied_aborted", traced.b);
    // A stream that stops after 6000 bytes: inside the table data's long string.
    In cut;
    cut.u8(0x0B | (1 << 4)).n(6000, 3);
    session(cut, true);
    cut.u8(kGoodbye);
    put("fuzz_sync_peer", "stream_cut", cut.b);
    // A password too long for its block (65530 bytes): the writer refuses it and USER_INFO is not sent.
    In refused;
    refused.u8(0).u8(kUser).text8("").text8("").text8("").text16(std::string(65530, 'p'));
    put("fuzz_sync_peer", "password_too_long", refused.b);
}

// Inbox files for fuzz_msg_layer, written by the test kit's message writer, with and without the
// trailer of the target's key; and operations the target builds and sends itself.
void msg_layer_seeds() {
    const std::string key = "fuzz message key";
    testkit::ReplHeader h;
    h.last = 0x100;
    const std::string zip =
        testkit::repl_zip(testkit::repl_header(h),
                          testkit::repl_ops({{'U', "pub"}, {'S', "insert into t values ( 1 )"}, {'M', ""}}));
    auto file = [](uint8_t control, const std::string& bytes) {
        Bytes b{control};
        b.insert(b.end(), bytes.begin(), bytes.end());
        return b;
    };
    put("fuzz_msg_layer", "zip", file(0x01, zip));
    put("fuzz_msg_layer", "zip_tagged", file(0x05, zip + msg_auth_trailer(key, zip.data(), zip.size())));
    put("fuzz_msg_layer", "zip_tagged_other_key",
        file(0x05, zip + msg_auth_trailer("other", zip.data(), zip.size())));
    put("fuzz_msg_layer", "zip_untagged_for_a_key", file(0x05, zip));
    std::string ops;
    for (const auto& [letter, text] :
         std::vector<std::pair<char, std::string>>{{'U', "pub"},
                                                   {'S', "insert into t values ( 'a' )"},
                                                   {'E', "x??y"},
                                                   {'P', std::string("\0\x01\xff", 3)},
                                                   {'S', "-- a comment"},
                                                   {'M', ""}}) {
        ops += letter;
        ops += char(text.size());
        ops += text;
    }
    put("fuzz_msg_layer", "built_tagged", file(0x1D, ops));
    put("fuzz_msg_layer", "built_untagged_for_a_key", file(0x15, ops));
    put("fuzz_msg_layer", "built_pre60_encoded", file(0x7E, ops));
    put("fuzz_msg_layer", "built_zip9_text_link", file(0x50, ops));
}

// fuzz_version_record: files carrying a record, as plug-ins and tools do.
void version_record_seeds() {
    auto file = [](const Bytes& record, size_t before, size_t after) {
        Bytes out(before, 0x5a);
        out.insert(out.end(), record.begin(), record.end());
        out.insert(out.end(), after, 0xa5);
        return out;
    };
    const Bytes items = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'x', 'y', 'z'};
    const Bytes plugin =
        testkit::version_record_bytes(testkit::version_record_of(17, 0, 1, 4242, "A8B3", items));
    put("fuzz_version_record", "plugin", file(plugin, 64, 32));
    // Across the reader's first 8 KiB block, the search's carry in the middle of the marker.
    put("fuzz_version_record", "across_blocks", file(plugin, 8192 - 9, 100));
    size_t own_size = 0;
    const unsigned char* own = ut_own_version_record(&own_size);
    put("fuzz_version_record", "library_record", file(Bytes(own, own + own_size), 200, 0));
    testkit::VersionRecordSpec erased = testkit::version_record_of(9, 1, 2, 3, "Q2,R0:S1", {'1', '2', '3'});
    erased.entries.insert(erased.entries.begin() + 2, "\x01\x01\x01\x01");
    put("fuzz_version_record", "erased_entry", file(testkit::version_record_bytes(erased), 10, 10));
    // A first marker not followed by the module, then the record.
    Bytes decoy = {'@', '@', '=', '=', 'V', 'e', 'r', 's', 'i', 'o', 'n', '=', '=', '@', '1', '@', 'X'};
    Bytes both = decoy;
    both.insert(both.end(), plugin.begin(), plugin.end());
    put("fuzz_version_record", "marker_without_module", file(both, 3, 3));
}

short quiet_message(const char*) {
    return 0;
}

// fuzz_reload: the script the unload writes with its markers for the target's own old database,
// reloaded as definitions only and with the data; the same with its markers swapped.
void reload_seeds() {
    char pattern[] = "/tmp/kx_seed_reload_XXXXXX";
    if (!mkdtemp(pattern)) std::exit(1);
    const std::string dir = pattern;
    fuzzreload::make_databases(dir);
    const std::string connect = "UID=DBA;PWD=sql;DBF=" + dir + "/old.db", script = dir + "/reload.sql";
    an_unload_db db{};
    db.version = DB_TOOLS_VERSION_NUMBER;
    db.error_callback = quiet_message;
    db.message_callback = quiet_message;
    db.status_callback = quiet_message;
    db.connect_string = connect.c_str();
    db.reload_script_file = script.c_str();
    db.script_with_markers = 1;
    db.reload_database_file = "new.db";
    db.unload_kind = UNLOAD_KIND_SCHEMA;
    db.replace_script_without_asking = 1;
    db.no_progress = 1;
    if (internal_DBUnload(&db) != 0) {
        std::fprintf(stderr, "the unload wrote no script\n");
        std::exit(1);
    }
    std::ifstream in(script, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);
    for (uint8_t mode : {0, 1}) {
        Bytes seed{mode};
        seed.insert(seed.end(), text.begin(), text.end());
        put("fuzz_reload", mode ? "unloaded_definitions" : "unloaded_definitions_and_data", seed);
    }
    std::string swapped = text;
    const size_t load = swapped.find("-- @post_load_line\n"), index = swapped.find("-- @post_index_line\n");
    if (load == std::string::npos || index == std::string::npos) std::exit(1);
    swapped.replace(index, 20, "-- @post_load_line\n");
    swapped.replace(load, 19, "-- @post_index_line\n");
    Bytes seed{1};
    seed.insert(seed.end(), swapped.begin(), swapped.end());
    put("fuzz_reload", "refused_markers_swapped", seed);
    // Definitions only, judged against the script's own statements: a table with a row the script
    // inserts, a view and a procedure; one whose view names a table none defines (the run fails); a
    // zero byte in a statement (refused before anything runs).
    const std::string defined =
        "CREATE TABLE \"DBA\".\"made\" (\n    \"a\" INTEGER NOT NULL,\n    \"b\" VARCHAR(20),\n    PRIMARY "
        "KEY "
        "(\"a\")\n)\ngo\n\nINSERT INTO \"DBA\".\"made\" VALUES (7, 'seven')\ngo\n\n-- @post_load_line\n"
        "CREATE INDEX \"made_b\" ON \"DBA\".\"made\" (\"b\" ASC)\ngo\n\n-- @post_index_line\n"
        "CREATE VIEW \"DBA\".\"made_v\" AS SELECT \"a\" FROM \"made\"\ngo\n\n"
        "CREATE PROCEDURE \"DBA\".\"made_p\"(IN x INTEGER) BEGIN SELECT x * 2 AS y; END\ngo\n";
    const std::string missing = "CREATE VIEW \"DBA\".\"lost\" AS SELECT a FROM \"nowhere\"\ngo\n";
    const std::string zero =
        std::string("CREATE TABLE \"DBA\".\"z\" (a VARCHAR(4) DEFAULT 'a") + '\0' + "')\ngo\n";
    for (const auto& [name, script] :
         {std::pair<const char*, std::string>{"definitions_with_a_row_a_view_and_a_procedure", defined},
          {"definitions_with_a_view_of_no_table", defined + missing},
          {"definitions_with_a_zero_byte", zero + defined}}) {
        Bytes b{1};
        b.insert(b.end(), script.begin(), script.end());
        put("fuzz_reload", name, b);
    }
    // Statements that shape the old database before a rebuild: names that need quoting, values of
    // several types and nulls, an index, a view and a procedure.
    const std::string shape =
        "CREATE TABLE \"we\"\"ird name\" (a INTEGER PRIMARY KEY, \"b c\" VARCHAR(20), d NUMERIC(10,2))\n"
        "INSERT INTO \"we\"\"ird name\" VALUES (1, 'x|y''z', 3.25), (2, NULL, NULL)\n"
        "CREATE TABLE w2 (a INTEGER PRIMARY KEY, b LONG BINARY, c TIMESTAMP)\n"
        "INSERT INTO w2 VALUES (1, 0x00ff10, '2026-01-02 03:04:05'), (2, NULL, NULL)\n"
        "CREATE INDEX w2_c ON w2 (c)\n"
        "CREATE VIEW w2v AS SELECT a, c FROM w2\n"
        "CREATE PROCEDURE w2p(IN x INTEGER) BEGIN SELECT x * 2 AS y; END\n";
    for (uint8_t mode : {2, 6}) {
        Bytes statements{mode};
        statements.insert(statements.end(), shape.begin(), shape.end());
        put("fuzz_reload", mode == 6 ? "rebuild_direct" : "rebuild_through_scripts", statements);
    }
}

// fuzz_db_admin: its database as made, and a byte changed in one page (the header and a table page
// refuse the reading, the others are for the tools to find).
void admin_seeds() {
    put("fuzz_db_admin", "unchanged", {0, 0, 0});
    for (unsigned page : {0u, 2u, 3u, 5u, 7u, 12u}) {
        const unsigned at = page * 1024 + 100;
        const std::string name = page == 0 || page == 7 ? "refused_damaged_page_" : "damaged_page_";
        put("fuzz_db_admin", name + std::to_string(page), {uint8_t(at), uint8_t(at >> 8), 0x20});
    }
}

// fuzz_tls_certificate: the bytes of certificates the test kit's writer issued (a flag byte 1 before
// them), as PEM and DER, the CA's own, and one cut short (refused). fuzz_sync_server_tls: sessions
// (the record size, the commands' length, the commands, then edits of 4 bytes).
void tls_seeds() {
    {
        testkit::TempDir dir;
        testkit::TlsCertificates ca(dir.path());
        testkit::TlsSubject subject;
        subject.common_name = "kx test";
        subject.organisation = "Orvix";
        subject.unit = "Tools";
        subject.country = "DE";
        subject.state = "Berlin";
        subject.locality = "Berlin";
        subject.email = "kx@example.org";
        subject.key_usage = "digitalSignature,keyEncipherment";
        subject.dns_names = {"localhost"};
        ca.issue("issued", subject);
        std::ifstream in(ca.cert_file("issued"), std::ios::binary);
        const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Bytes b{1};
        b.insert(b.end(), pem.begin(), pem.end());
        put("fuzz_tls_certificate", "issued_pem", b);
        auto der_seed = [](const char* name, const std::string& pem_text, size_t cut) {
            BIO* bio = BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size()));
            X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
            unsigned char* der = nullptr;
            const int n = x ? i2d_X509(x, &der) : 0;
            X509_free(x);
            if (n <= 0) std::exit(1);
            Bytes out{1};
            out.insert(out.end(), der, der + std::min(static_cast<size_t>(n), cut));
            OPENSSL_free(der);
            put("fuzz_tls_certificate", name, out);
        };
        der_seed("issued_der", pem, SIZE_MAX);
        der_seed("ca_der", ca.ca_pem(), SIZE_MAX);
        der_seed("refused_issued_der_cut_short", pem, 200);
    }
    // Subjects the target issues (valid from a day ago for 30 days): good, with a byte of the
    // signature altered (PEM, and DER with another byte), signed by another key under the CA's name.
    for (const auto& [name, mode] : {std::pair<const char*, uint8_t>{"issued_good_within_its_dates", 0x00},
                                     {"issued_signature_altered_pem", 0x04},
                                     {"issued_signature_altered_der", 0x36},
                                     {"issued_by_another_key", 0x08}}) {
        Bytes b{mode, 0x01, 0x00, 0xFF, 0xFF, 0x1E, 0x00, 0, 0, 0, 0};
        const std::string texts = "kx test\nOrvix\nTools\nDE";
        b.insert(b.end(), texts.begin(), texts.end());
        put("fuzz_tls_certificate", name, b);
    }

    struct Edit {
        uint16_t offset;
        uint8_t op, value;
    };
    // The first byte: records of 1 + byte bytes up to 127, else of 512 * (byte - 127).
    auto session = [](const char* name, uint8_t record, const std::string& commands,
                      std::initializer_list<Edit> edits) {
        Bytes b{record, static_cast<uint8_t>(commands.size()), static_cast<uint8_t>(commands.size() >> 8)};
        b.insert(b.end(), commands.begin(), commands.end());
        for (const Edit& e : edits)
            b.insert(b.end(), {uint8_t(e.offset), uint8_t(e.offset >> 8), e.op, e.value});
        put("fuzz_sync_server_tls", name, b);
    };
    const std::string login = "ACa001" + SyncServerEncodeCredentials("DBA", "sql") + "\r\n0\r\n";
    // Every event asked for: the request's events come back through the event writer.
    const std::string request = login + "SVv00111111111\r\nPIp001SUs001publication=p\r\n";
    session("login_ping_and_request", 127, request, {});
    session("records_of_one_byte", 0, login + "PIp001", {});
    session("request_before_login", 15, "SUs008publication=p\r\n", {});
    session("bye_with_more_behind", 63, login + "BYb001PIp002", {});
    session("client_hello_changed", 63, login + "PIp001", {{9, 0, 0x20}});
    session("client_hello_cut", 63, login + "PIp001", {{120, 3, 0}});
    session("record_length_grown", 63, login + "PIp001", {{4, 0, 0x10}});
    session("byte_inserted_before_the_stream", 63, login + "PIp001", {{0, 1, 0x17}});
    session("command_record_changed", 31, request, {{700, 0, 1}});
    session("command_record_cut", 31, request, {{690, 3, 0}});
    // Records larger than what the channel's reader takes at once, and a line past its limit.
    session("records_beyond_the_reader", 128,
            request + "SUs002publication=p;" + std::string(3000, 'v') + "\r\n", {});
    session("line_too_long_in_full_records", 160, login + "SUs011" + std::string(17000, 'x') + "\r\n", {});
}

// fuzz_log_server_files: an old log read whole through the server, its header page damaged (the
// input that showed the server's reading took a header a direct reading refuses), a page's head and
// a row's bytes changed, a log cut inside a page.
void server_files_seeds() {
    auto change = [](Bytes* out, uint32_t at, uint8_t x) {
        out->insert(out->end(), {uint8_t(at), uint8_t(at >> 8), uint8_t(at >> 16), x});
    };
    put("fuzz_log_server_files", "whole", Bytes{0});
    Bytes header{0};
    change(&header, 0, 0xFE);
    put("fuzz_log_server_files", "header_page_checksum", header);
    Bytes page_head{1};
    change(&page_head, 4096 + 2, 0x01);
    put("fuzz_log_server_files", "second_log_page_id", page_head);
    Bytes row{1};
    change(&row, 4096 + 200, 0x20);
    change(&row, 4096 + 201, 0x04);
    put("fuzz_log_server_files", "second_log_row_bytes", row);
    put("fuzz_log_server_files", "first_log_cut", Bytes{2, 0x00, 0x18, 0x00});
}

// fuzz_sync_procedures: rows of every operation the upload procedures give (with a long note over
// several pieces and texts of a full-precision amount, a timestamp and a UUID, which the upload once
// refused as longer than their columns), a name too long for its column, and hook answers: exit
// codes in each form a number takes and one that is none, an end progress given as a number and
// one that is none, an abort.
void procedures_seeds() {
    struct Image {
        uint16_t id;
        std::string name, amount, at, uid;
        std::string note;
        bool null_note = false;
    };
    auto text = [](Bytes* out, const std::string& t) {
        out->push_back(uint8_t(t.size()));
        out->insert(out->end(), t.begin(), t.end());
    };
    auto image = [&](Bytes* out, const Image& im) {
        out->insert(out->end(), {uint8_t(im.id), uint8_t(im.id >> 8)});
        text(out, im.name);
        text(out, im.amount);
        text(out, im.at);
        text(out, im.uid);
        const uint16_t n = im.null_note ? 0xFFFF : uint16_t(im.note.size());
        out->insert(out->end(), {uint8_t(n), uint8_t(n >> 8)});
        out->insert(out->end(), im.note.begin(), im.note.end());
    };
    auto row = [&](Bytes* out, uint8_t op, const Image& a, const Image* b = nullptr) {
        out->push_back(uint8_t(0x80 | op));
        image(out, a);
        if (b) image(out, *b);
    };
    auto answer = [](Bytes* out, uint8_t which, const std::string& value) {
        out->insert(out->end(), {which, uint8_t(value.size()), uint8_t(value.size() >> 8)});
        out->insert(out->end(), value.begin(), value.end());
    };
    const std::string uid = "00112233-4455-6677-8899-aabbccddeeff";
    const Image one{1, "one", "-12345678.99", "2026-12-17 10:00:00", uid, "note one"};
    const Image old_two{2, "old", "1.5", "2026-12-17 10:00:00", uid, "x"};
    const Image new_two{2,
                        "new",
                        "2.25",
                        "2026-12-17 10:00:01",
                        "00112233-4455-6677-8899-aabbccddeef0",
                        std::string(40000, 'y')};
    const Image three{3, "gone", "0", "2026-12-17 10:00:00", uid, "", true};
    Bytes every{0};
    row(&every, 1, one);
    row(&every, 3, old_two, &new_two);
    row(&every, 2, three);
    put("fuzz_sync_procedures", "every_operation", every);
    Bytes only{1};
    row(&only, 1, one);
    put("fuzz_sync_procedures", "upload_only", only);
    Bytes too_long{0};
    row(&too_long, 1, Image{4, std::string(21, 'n'), "1", "2026-12-17 10:00:00", uid, "n"});
    put("fuzz_sync_procedures", "name_too_long", too_long);
    const std::pair<const char*, const char*> codes[] = {{"exit_code_hexadecimal", " 0x1F "},
                                                         {"exit_code_negative_octal", "-017"},
                                                         {"exit_code_no_number", "12abc"}};
    for (const auto& [name, value] : codes) {
        Bytes b{0};
        answer(&b, 0, value);
        row(&b, 1, one);
        put("fuzz_sync_procedures", name, b);
    }
    Bytes progress{0};
    answer(&progress, 2, "TRUE");
    answer(&progress, 1, " 5000 ");
    row(&progress, 1, one);
    put("fuzz_sync_procedures", "end_progress_number", progress);
    Bytes no_progress{0};
    answer(&no_progress, 2, "true");
    answer(&no_progress, 1, "50x");
    row(&no_progress, 1, one);
    put("fuzz_sync_procedures", "end_progress_no_number", no_progress);
    Bytes abort{0};
    answer(&abort, 4, "TRUE");
    answer(&abort, 5, "3");
    row(&abort, 1, one);
    put("fuzz_sync_procedures", "aborted", abort);
}

// fuzz_esqllog_entries: entries as the stand-in writes them (identifiers of four bytes, definitions
// with column details, as in the databases it makes): a whole transaction of a table it defines, the
// same cut off in its write, a whole one followed by one cut off, a checkpoint, and an entry the
// server never writes; each read by the next writer, and the cut one also by the check alone.
void log_entries_seeds() {
    testkit::LogTable t;
    t.owner = "DBA";
    t.name = "x";
    t.columns = {{"k", 2, 4, false, 4, 0}, {"v", 9, 10, true, 10, 0}};
    t.key = {0};
    t.listed = {};
    auto stream = [] {
        testkit::LogStream s;
        s.wide_ids = true;
        s.log_flags = 0x80;
        return s;
    };
    const std::vector<uint8_t> k = {7, 0, 0, 0};
    testkit::LogStream v = stream();
    v.lstring("seven");
    testkit::LogStream whole = stream();
    whole.header(testkit::LOG_CONNECT, -1, 7);
    whole.ident("DBA");
    whole.date(0x2000000);
    whole.header(testkit::LOG_DEFINE_TABLE, 900, -1);
    whole.table_definition(t);
    whole.header(testkit::LOG_BEGIN_TRANSACTION, -1, 7);
    whole.header(testkit::LOG_INSERT, 900, 7);
    whole.row(t, {&k, &v.bytes});
    whole.header(testkit::LOG_COMMIT, -1, 7);
    const Bytes cut(whole.bytes.begin(), whole.bytes.end() - 6);
    testkit::LogStream checkpoint = stream();
    checkpoint.header(testkit::LOG_CHECKPOINT, -1, -1);
    checkpoint.checkpoint_date(0x2000000);
    checkpoint.u64(0);
    checkpoint.u64(0);
    Bytes bad = whole.bytes;
    bad[bad.size() - 3] = testkit::LOG_AUDIT | 0x40;
    auto seed = [](uint8_t mode, const Bytes& entries) {
        Bytes b(1, mode);
        b.insert(b.end(), entries.begin(), entries.end());
        return b;
    };
    Bytes both = whole.bytes;
    both.insert(both.end(), cut.begin(), cut.end());
    put("fuzz_esqllog_entries", "whole", seed(0, whole.bytes));
    put("fuzz_esqllog_entries", "cut", seed(0, cut));
    put("fuzz_esqllog_entries", "cut_checked_only", seed(1, cut));
    put("fuzz_esqllog_entries", "whole_then_cut", seed(0, both));
    put("fuzz_esqllog_entries", "checkpoint", seed(0, checkpoint.bytes));
    put("fuzz_esqllog_entries", "unknown_entry", seed(0, bad));
    // Another process's transaction while a connection records commits: a change of row 1 of the
    // target's published table t (the one the recording connection then changes) or of row 2. The
    // table is named by the id the target's database gives it, its definition the catalogue's.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kx_seed_log_entries";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const uint32_t table = fuzz_log_entries::make_database(dir.string());
    std::filesystem::remove_all(dir);
    for (const uint32_t id : {1u, 2u}) {
        testkit::LogStream other = stream();
        other.header(testkit::LOG_BEGIN_TRANSACTION, -1, 9);
        other.header(testkit::LOG_UPDATE, table, 9);
        other.u8(1);  // the one article's state: the row stays in it
        other.u8(0);  // the row as it was: every nullable column null, then the key
        other.u32(id);
        other.u16(0xC001);  // the second column, now null, the last one changed
        other.header(testkit::LOG_COMMIT, -1, 9);
        put("fuzz_esqllog_entries", id == 1 ? "recorded_row_changed" : "recorded_other_row",
            seed(2, other.bytes));
    }
}

// ---- Row images shown by the upload's row log; collation tables ---------------------------------

// A row image of the upload's writer over the columns, in fuzz_rowpack's form: the column count, a
// byte of flags (bit 0 a view, bits 2- the scale), the columns by their place among the pack's
// domains (bit 7 nullable), then the image.
void rowpack_seed(const std::string& name, uint8_t flags, const std::vector<uint8_t>& domains,
                  const std::vector<PackValue>& values) {
    std::vector<uint8_t> codes;
    for (unsigned d = 0; d < 256; ++d)
        if (RPKindForDomain(d) != RPKind::kNone) codes.push_back(uint8_t(d));
    Bytes out{uint8_t(domains.size()), flags};
    uint32_t bits = 0;
    for (uint8_t d : domains) {
        out.push_back(uint8_t(std::find(codes.begin(), codes.end(), d) - codes.begin()) | 0x80);
        bits += uint32_t(RPBitsForDomain(d, true));
    }
    uint8_t nulls[4] = {};
    for (size_t k = 0; k < values.size(); ++k)
        if (values[k].null) nulls[k / 8] |= uint8_t(1u << (k % 8));
    rp_store_info w;
    RPStoreInit(&w, 0, nullptr, nulls, RPBitmapBytes(bits), 0);
    for (size_t k = 0; k < domains.size(); ++k) WritePackValue(&w, domains[k], true, uint16_t(k), values[k]);
    Bytes image(w.size);
    RPStoreInit(&w, 0, image.data(), nulls, RPBitmapBytes(bits), image.size());
    for (size_t k = 0; k < domains.size(); ++k)
        if (!WritePackValue(&w, domains[k], true, uint16_t(k), values[k])) std::exit(1);
    out.insert(out.end(), image.begin(), image.end());
    put("fuzz_rowpack", name, out);
}

void rowpack_log_seeds() {
    auto value = [] {
        PackValue v;
        std::memset(&v, 0, sizeof v);
        return v;
    };
    static const std::string text = std::string("caf\xc3\xa9 ") + std::string(1, '\0') + " \xe2\x82\xac" +
                                    std::string(300, 'x') + "\xe2\x82\xac end";
    static const uint8_t blob[] = {0, 1, 2, 0xfe, 0xff, 0, 0x7f};
    std::vector<PackValue> row(6, value());
    row[0].i = -1234567;
    row[1].d = 0.1;
    row[2].bytes = reinterpret_cast<const uint8_t*>(text.data());
    row[2].length = uint32_t(text.size());
    row[3].bytes = blob;
    row[3].length = sizeof blob;
    for (uint8_t i = 0; i < 16; ++i) row[4].bytes_in[i] = uint8_t(i * 17);
    row[5].null = true;
    rowpack_seed("row_log_values", 9 << 2, {2, 5, 9, 11, 29, 7}, row);
    std::vector<PackValue> numbers(3, value());
    numbers[0].i = INT64_MIN;
    numbers[1].u = UINT64_MAX;
    numbers[2].d = 3.4e38;
    rowpack_seed("row_log_numbers", 5 << 2, {20, 23, 4}, numbers);
}

// Rows for fuzz_collation_names: a flag byte, then an id, a label and a name each.
void collation_names_seeds() {
    auto row = [](Bytes* out, uint8_t id, const std::string& label, const std::string& name) {
        out->push_back(id);
        out->push_back(uint8_t(label.size()));
        out->insert(out->end(), label.begin(), label.end());
        out->push_back(uint8_t(name.size()));
        out->insert(out->end(), name.begin(), name.end());
    };
    Bytes plain{0};
    row(&plain, 9, "UCA", "Unicode");
    row(&plain, 3, "MINE", "my own");
    row(&plain, 3, "AGAIN", "an id taken");
    put("fuzz_collation_names", "rows", plain);
    Bytes long_texts{2};
    row(&long_texts, 1, std::string(128, 'L'), std::string(128, 'n'));
    row(&long_texts, 2, std::string(126, 'a') + "\xc3\xa9\xc3\xa9", std::string("zero ") + '\0' + "byte");
    row(&long_texts, 4, "UCA", "a label the table has");
    put("fuzz_collation_names", "long_texts_two_records", long_texts);
    put("fuzz_collation_names", "no_collation_table", Bytes{1, 5, 1, 'x', 1, 'y'});
}

// ---- Public-key objects -----------------------------------------------------------------------------

// fuzz_tls_pki: each key the target makes, signed with under each usable hash, its bytes edited and
// cut, and a key of the crypto library's making given as the input's own bytes.
void pki_seeds() {
    const std::string data = "data signed and encrypted through the public-key object";
    auto seed = [&](const std::string& name, uint8_t key, uint8_t options, uint8_t room, const Bytes& edits,
                    const std::string& payload) {
        Bytes b{key, options, room, uint8_t(edits.size() / 3)};
        b.insert(b.end(), edits.begin(), edits.end());
        b.insert(b.end(), payload.begin(), payload.end());
        put("fuzz_tls_pki", name, b);
    };
    const char* const keys[] = {"rsa_private",    "rsa_public",      "ec_private_pem", "ec_public_pem",
                                "ec_private_der", "ed25519_private", "ed25519_public"};
    for (uint8_t k = 0; k < 7; ++k) seed(keys[k], k, 0, 0, {}, data);
    seed("rsa_sha256_small_room", 0, 2, 60, {}, data);
    seed("rsa_md5_hashes_itself", 0, 3 | 8, 0, {}, data);
    seed("refused_ec_hmac_md5", 2, 4, 0, {}, data);
    seed("refused_unknown_hash", 0, 6, 0, {}, data);
    seed("refused_cloud_perhaps", 0, 16, 0, {}, data);
    seed("refused_rsa_private_edited_parts_disagree", 8, 0, 0, {0x40, 0, 0x01, 0x10, 1, 0x80}, data);
    seed("refused_rsa_private_cut", 8, 0, 0, {0, 1, 0}, data);
    seed("refused_ec_pem_edited_parts_disagree", 8 | 2, 0, 0, {0x50, 0, 0x02}, data);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    BIO* bio = BIO_new(BIO_s_mem());
    if (!key || !bio || PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        std::exit(1);
    char* pem = nullptr;
    const long n = BIO_get_mem_data(bio, &pem);
    seed("own_bytes_ec_pem", 7, 1, 0, {}, std::string(pem, static_cast<size_t>(n)));
    BIO_free(bio);
    EVP_PKEY_free(key);
}

// ---- Backups and truncations of a logged database -------------------------------------------------

// fuzz_backup_log: programs of two-byte operations (see the target) taking each way of backing up
// and truncating, with replication holding the log and faults of the server's writes and flushes.
void backup_log_seeds() {
    const struct {
        const char* name;
        Bytes program;
    } programs[] = {
        {"backups_each_way", {0, 9, 2, 0, 0, 3, 2, 0x40, 1, 1, 2, 0x21, 2, 0xc2, 2, 0x23}},
        {"renamed_log", {0, 5, 2, 0x07, 0, 2, 2, 0x17, 2, 0x27}},
        {"truncations", {0, 5, 4, 0, 0, 2, 4, 1, 2, 0x0b, 2, 0x2b}},
        {"kept_for_replication", {6, 0, 0, 3, 4, 0, 2, 0x4b, 4, 1, 6, 1, 4, 0}},
        {"live", {0, 4, 3, 0, 0, 1, 3, 1, 3, 2}},
        {"write_faults", {0, 3, 5, 0, 4, 0, 5, 2, 2, 0x07, 5, 0x30, 3, 0, 5, 0x24, 4, 1}},
        {"flush_faults", {0, 3, 5, 1, 4, 0, 5, 3, 2, 0x47, 5, 0x21, 2, 0x2b}},
        // A server-side backup whose new log could not be started replaced the earlier copies.
        {"server_side_rename_without_a_new_log", {0, 3, 5, 0x01, 2, 0x27}},
    };
    for (const auto& p : programs) put("fuzz_backup_log", p.name, p.program);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds <seeds folder>\n");
        return 2;
    }
    g_root = argv[1];
    log_seeds();
    log_entries_seeds();
    server_files_seeds();
    procedures_seeds();
    translate_finding_seeds();
    translate_round_trip_seeds();
    translate_committed_open_seed();
    translate_stand_in_seeds();
    transfer_seeds();
    http_msg_seeds();
    msg_dump_seeds();
    agent_receive_seeds();
    log_info_seeds();
    link_settings_seeds();
    dbfile_seeds();
    config_seeds();
    unload_header_seeds();
    merge_seeds();
    download_seeds();
    server_command_seeds();
    answers_seeds();
    download_file_seeds();
    response_seeds();
    liveness_seeds();
    server_session_seeds();
    server_secret_seeds();
    echo_seeds();
    catalogue_seeds();
    apply_and_client_seeds();
    peer_seeds();
    msg_layer_seeds();
    version_record_seeds();
    reload_seeds();
    admin_seeds();
    tls_seeds();
    rowpack_log_seeds();
    collation_names_seeds();
    pki_seeds();
    backup_log_seeds();
    return 0;
}
