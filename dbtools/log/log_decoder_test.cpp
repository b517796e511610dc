/*
 * Builds transaction logs with LogWriter, runs them through DBScanLogInit, DBScanLogPoll and
 * DBScanLogFini, and checks the text lines that a LogRecorder makes of the handler calls. The path
 * is the same throughout: fill a writer, construct a Scan, which writes the log to a temporary
 * file, adjust scan.request where needed, call run(), then read the trace, the return codes and
 * the captured messages. The order matters, because entries added after the Scan is constructed
 * miss the file and request changes made after run() miss the scan. Table-driven tests take a new
 * Scan for each case, so no trace or message carries over.
 */
#include "dbtools/log/log_decoder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dbtools/log/log_messages.h"
#include "dbtools/log/redo_pos.h"
#include "dbtools/log/scan_entry.h"
#include "testkit/log_append.h"
#include "testkit/log_recorder.h"
#include "testkit/log_scan.h"
#include "testkit/msg_capture.h"
#include "testkit/openssl_block_cipher.h"
#include "testkit/resfile_writer.h"

namespace {

using testkit::LogTable;
using testkit::LogWriter;
using Changed = testkit::LogStream::Changed;
using Bytes = std::vector<uint8_t>;

// The default capabilities give wide identifiers, which the table number 70000 in the log forms
// test depends on; kNarrow drops 1 and 64 to get the 2-byte form.
testkit::DbFileSpec spec(std::vector<unsigned> caps = {1, 16, 64, 98}, uint32_t log_flags = 0) {
    testkit::DbFileSpec s;
    s.file_no = 13;
    s.page_size = 1024;
    s.caps = caps;
    // Log offsets start at 1048576, so they differ from positions in the writer's buffer. Tests
    // that need an offset take it from position() or offset_of(), never from size() alone.
    s.log_start = 1 << 20;
    s.log_flags = log_flags;
    return s;
}

// Narrow identifiers: table and user ids of 2 bytes.
const std::vector<unsigned> kNarrow = {16, 98};

// The order of the columns matters to callers: a change list names a column by its index here, so
// {1, false, S("bob")} sets name, and the key {0} means id.
LogTable people() {
    LogTable t;
    t.owner = "DBA";
    t.name = "people";
    testkit::LogColumn id;
    id.name = "id";
    testkit::LogColumn name;
    name.name = "name";
    name.domain = 7;
    name.width = 40;
    name.nullable = true;
    t.columns = {id, name};
    t.key = {0};
    return t;
}

// A whole offline scan of a generated log through the recording table.
struct Scan {
    // Declared before file because members are built in declaration order and file takes its path
    // from dir.
    testkit::TempDir dir;
    std::string file;
    // Holds pointers into file and is attached to rec, so a Scan must stay where it was
    // constructed: copying or moving it would leave the request pointing at the old object.
    a_scan_log request{};
    testkit::MessageCapture messages;
    testkit::LogRecorder rec;
    int16_t init_code = 0;
    int poll_code = 0;
    int fini_code = 0;

    explicit Scan(const LogWriter& w) : file(dir.file("a.log")) {
        // A failed write is recorded without stopping, since the ASSERT macros return from the
        // function and cannot be used in a constructor.
        EXPECT_TRUE(w.write(file));
        request.client_kind = 1;
        request.source_mode = 1;
        // One capture serves all four callbacks, so ids(), saw() and said() search errors,
        // warnings and plain messages together and cannot tell which callback a message came
        // through.
        request.errorrtn = request.msgrtn = request.logrtn = request.warningrtn =
            testkit::MessageCapture::callback();
        // Points into the buffer of file, which therefore must not be changed or reassigned before
        // the scan ends.
        request.log_file_name = &file[0];
        // The long value test relies on this limit: its 300-byte string is above 256, while the
        // short names used elsewhere stay far below it.
        request.inline_limit = 256;
        rec.attach(&request);
    }
    // Init, one poll to the end, Fini with the poll's code.
    std::vector<std::string> run() {
        void* h = DBScanLogInit(&request, &init_code);
        // A refused Init leaves poll_code and fini_code at 0 and gives an empty trace, so a test
        // sees the failure as missing lines; init_code holds the reason.
        if (h == nullptr) return {};
        poll_code = DBScanLogPoll(h, 0, nullptr, nullptr);
        // Fini takes the code as 16 bits, hence the cast. It must come before the trace is
        // returned, because closing adds lines of its own: a full trace ends with "Fini".
        fini_code = DBScanLogFini(h, static_cast<int16_t>(poll_code), 0);
        return rec.trace;
    }
    std::vector<unsigned> ids() const {
        std::vector<unsigned> out;
        for (const auto& m : messages.messages()) out.push_back(m.id);
        return out;
    }
    // True on the first match, so a message shown twice counts the same as one shown once.
    bool saw(unsigned id) const {
        for (const auto& m : messages.messages())
            if (m.id == id) return true;
        return false;
    }
    // Matches a part of one message, case included. Text spread over two messages is not found.
    bool said(const std::string& text) const {
        for (const auto& m : messages.messages())
            if (m.text.find(text) != std::string::npos) return true;
        return false;
    }
};

// Puts each trace line on its own text line, so that a failed comparison of two joined traces is
// printed as a line-by-line difference.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// Stored low byte first: I4(1) gives 01 00 00 00, which is why a raw scan shows id 1 as
// 0x01000000.
Bytes I4(uint32_t v) {
    return testkit::log_int(v, 4);
}
// Serves binary columns as well as character ones. A literal passed here ends at its first zero
// byte, so a value with an embedded zero needs a std::string built with a length.
Bytes S(const std::string& s) {
    return testkit::log_lstring(s);
}

// Identity bytes of a people row: the key only.
Bytes key(uint32_t id) {
    // Enough to identify a row because id is the only key column; it is also why most update lines
    // show just old[id=1].
    return I4(id);
}

// An audit entry's body: time, subtype 0 (free text) and the text.
Bytes audit_note(const std::string& text) {
    testkit::LogStream s;
    // Year, month, day, hour, minute, second, microseconds and subtype, in that order. These
    // values come out as 2026-12-15 01:02:03.000004 in the trace.
    s.u16(2026), s.u8(12), s.u8(15), s.u8(1), s.u8(2), s.u8(3), s.u32(4), s.u16(0);
    // The length field has 16 bits, so the text must stay under 65536 bytes for the count to match
    // what follows.
    s.u16(static_cast<uint16_t>(text.size()));
    for (char c : text) s.u8(static_cast<uint8_t>(c));
    return s.bytes;
}

// Counts minutes: 224472120 is 155883 * 1440 + 600, and the 600 left over after whole days is
// 10:00.
constexpr int32_t kDate = 224472120;  // 2026-12-15 10:00 as a stored log date

// One entry of every operation, on connection 5 after a server start.
void write_every_operation(LogWriter& w) {
    const LogTable t = people();
    const Bytes one = I4(1), ann = S("ann");
    // The two -1 arguments mean that the entry carries neither a table nor a connection number.
    w.op(testkit::LOG_STARTUP, -1, -1, I4(kDate));
    w.connect(5, "joe", kDate);
    // Must precede the row entries: they carry only table number 7 and bare values, and the column
    // names and domains in the trace come from this definition.
    w.define_table(7, t);
    w.simple(testkit::LOG_BEGIN_TRANSACTION, -1, 5);
    // Values are given as one pointer per column in column order, which lets a null pointer stand
    // for NULL; the pointed-to bytes must live until the call returns.
    w.insert(7, 5, {}, t, {&one, &ann});
    // A change is column index, null flag and value. The key bytes identify the old row, and only
    // changed columns appear under new.
    w.row_change(testkit::LOG_UPDATE, 7, 5, {}, key(1), {{1, false, S("bob")}});
    w.row_change(testkit::LOG_UPDATE_ALL_COLS, 7, 5, {},
                 [&] {
                     testkit::LogStream r;
                     // This operation carries the whole old row instead of the key, so its trace
                     // line shows old[id=1 name=NULL] where the plain update shows old[id=1].
                     r.row(t, {&one, nullptr});
                     return r.bytes;
                 }(),
                 {{1, true, {}}});
    // The second list holds the values expected in the old row. They reach the handler separately,
    // as verify[name='bob'], and the update is marked unfiltered.
    w.row_change(testkit::LOG_CONFLICT, 7, 5, {}, key(1), {{1, false, S("cy")}}, {{1, false, S("bob")}});
    w.row_change(testkit::LOG_UNFILTERED_UPDATE, 7, 5, {}, key(1), {{1, false, S("di")}});
    // An update without changed columns: the line has move=1 and no new part.
    w.row_change(testkit::LOG_MOVE, 7, 5, {}, key(1), {});
    // The wide-table forms differ from the plain ones only in the log; the handler gets the same
    // Update call, with unf=1 for the unfiltered form below.
    w.row_change(testkit::LOG_UPDATE_WIDETABLE, 7, 5, {}, key(1), {{1, false, S("ed")}});
    w.row_change(testkit::LOG_UNFILTERED_UPDATE_WIDETABLE, 7, 5, {}, key(1), {{1, false, S("fay")}});
    w.remove(7, 5, {}, key(1));
    w.text(5, "joe", "create table x(a int)");
    // Shares the Text handler with the plain text entry, so both give lines of the same form.
    w.ext_text_ddl(5, "joe", "drop table x");
    w.text_no_commit(5, "joe", "set option y = 1");
    w.undo(5, 3);
    // The count is taken as negative: 0x100000000 - 0xF0000001 is 0x0FFFFFFF, or 268435455, and it
    // goes to AdjustUndo with the sign removed. The plain count 3 above goes to Undo.
    w.undo(5, 0xF0000001u);
    w.adjust_undo(5, 2);
    w.simple(testkit::LOG_TRIGGER_BEGIN, -1, 5);
    w.simple(testkit::LOG_TRIGGER_END, -1, 5);
    w.system_number(testkit::LOG_FILTER_USER, 5, 11);
    w.system_number(testkit::LOG_MARKER, 5, 12);
    // Gives no trace line, but the call below depends on it: CallBegin takes the procedure name,
    // the parameter names and their domains from this definition.
    w.define_procedure(3, "DBA", "p", {{"a", 2}, {"b", 7}});
    {
        testkit::LogStream b;
        // A body built by hand must use the same procedure id width as the writer, otherwise the
        // decoder would read the presence byte from the wrong place.
        b.wide_proc_ids = w.wide_proc_ids;
        b.proc_id(3);
        // One presence bit per parameter, starting from the highest: 0x80 marks a, and the clear
        // next bit means that b has no value in the body and is shown as NULL.
        b.u8(0x80);  // a present, b absent
        b.u32(42);
        w.op(testkit::LOG_CALL_BEGIN, -1, 5, b.bytes);
    }
    w.simple(testkit::LOG_CALL_END, -1, 5);
    // One entry makes three calls: SubscriptionUser for 21 and for 22, then the Subscription
    // itself.
    w.subscription(5, 4, "east", false, true, {21, 22});
    w.pass_sub(5, 9, "");
    w.simple(testkit::LOG_RESOLVE_BEGIN, -1, 5);
    w.simple(testkit::LOG_RESOLVE_END, -1, 5);
    // Also more than one call: Received reports the offset 1000 before Remote reports the whole
    // entry.
    w.remote(5, 8, 0x14, {1000});
    // Neither this entry nor its end gives a line, which the complete comparison of the trace
    // confirms.
    w.simple(testkit::LOG_EXT_DDL_BEGIN, -1, 5);
    w.simple(testkit::LOG_EXT_DDL_END, -1, 5);
    w.define_class(6, "cls");
    w.install_class(5, "joe", "cls", "\x01\x02", 1);
    w.simple(testkit::LOG_NOP, -1, -1);
    w.op(testkit::LOG_AUDIT, -1, 5, audit_note("hello"));
    w.synchronization(5, 13, 1);
    // The bytes AB CD are stored with connection 5 until it commits. The forget and begin entries
    // that follow do not drop them, so the commit further down reports prepared=abcd.
    w.mts_prepare(5, 2, {9, 9}, {0xAB, 0xCD});
    w.simple(testkit::LOG_MTS_FORGET, -1, 5);
    w.generic_op0(5, "a", "b", "c", 7);
    w.generic_op1(5, 8, "d", "e", "f");
    w.simple(testkit::LOG_MTS_BEGIN_TRANSACTION, -1, 5);
    w.user(5, "sue");
    w.cont_trans(5, "joe", 77);
    w.begin_load_table("load t");
    w.simple(testkit::LOG_END_LOAD_TABLE, -1, -1);
    w.simple(testkit::LOG_BEGIN_REFRESH_MATVIEW, -1, 5);
    // The same entry as the first insert, so only the surrounding refresh pair can explain why it
    // gives no line.
    w.insert(7, 5, {}, t, {&one, &ann});  // not handed on while refreshing
    w.simple(testkit::LOG_END_REFRESH_MATVIEW, -1, 5);
    {
        testkit::LogStream b;
        // First list: a count of 2, then the table ids 7 and 8.
        b.u32(2), b.u32(7), b.u32(8);
        // Second list: one change with number 3, a first text of length 2, "v1", and a second of
        // length 0. A zero length means no text, shown as "-" in the trace.
        b.u32(1), b.u32(3), b.u16(2), b.u8('v'), b.u8('1'), b.u16(0);
        w.op(testkit::LOG_SYNC_SCRIPT_VERS, -1, -1, b.bytes);
    }
    w.set_seq_val("DBA", "seq", -5);
    w.autocommit_ddl(1);
    w.commit(5);
    // Brings its own prepared bytes, so it needs no earlier prepare entry and reports 010203. The
    // bytes stored before went out with the commit above.
    w.commit_with_kx(5, {1, 2, 3});
    w.simple(testkit::LOG_ROLLBACK, -1, 5);
    // The three forms are told apart by two flags: a lone checkpoint has pair=0, a start has
    // pair=1 end=0 and a finish has pair=1 end=1.
    w.checkpoint(kDate, 0);
    w.checkpoint(kDate, 0, testkit::LOG_START_CHECKPOINT);
    w.op(testkit::LOG_FINISH_CHECKPOINT, -1, -1, I4(kDate));
    {
        testkit::LogStream b;
        b.u64(0);
        b.u8(4);
        for (int i = 0; i < 16; ++i) b.u8(0);
        b.u32(3), b.u8('a'), b.u8('b'), b.u8('c'), b.u32(0);
        w.op(testkit::LOG_UPGRADE_DATABASE, -1, -1, b.bytes);
    }
    // Leaving the connection ends its transaction first, with "Rollback" and "End 2 after=0". The
    // value after=0 sets this apart from an end that the log itself records, which gives after=1.
    w.dated(testkit::LOG_RELEASE, 5, kDate);
    w.op(testkit::LOG_SHUTDOWN, -1, -1, I4(kDate));
}

TEST(LogDecoderTest, EveryOperationGivesItsTrace) {
    testkit::LogMessages texts;
    LogWriter w(spec());
    write_every_operation(w);
    Scan scan(w);
    // Shorter than the list of entries, because some of them only change the decoder's state or
    // have no handler call: procedure and class definitions, the external DDL pair, the
    // no-operation, the user change, the refresh pair and the sequence value among them.
    const std::vector<std::string> want = {
        "ScanStart",
        "SetMoveTo 0",
        "Startup",
        "SetConnection 5",
        "Connect 2026-12-15 joe",
        "TableDefn DBA.people(id:2k name:7)",
        "BeginTransaction 1",
        "Insert sel=1 new[id=1 name='ann']",
        "Update move=0 unf=0 sel=1 old[id=1] new[name='bob']",
        "Update move=0 unf=0 sel=1 old[id=1 name=NULL] new[name=NULL]",
        "Update move=0 unf=1 sel=1 old[id=1] new[name='cy'] verify[name='bob']",
        "Update move=0 unf=1 sel=1 old[id=1] new[name='di']",
        "Update move=1 unf=0 sel=1 old[id=1]",
        "Update move=0 unf=0 sel=1 old[id=1] new[name='ed']",
        "Update move=0 unf=1 sel=1 old[id=1] new[name='fay']",
        "Delete sel=1 old[id=1]",
        "Text 0,0,0 joe create table x(a int)",
        "Text 0,0,0 joe drop table x",
        "TextNoCommit set option y = 1",
        "Undo 3",
        "AdjustUndo 268435455",  // a count above 0xF0000000 is negative
        "AdjustUndo 2",
        "TriggerBegin",
        "TriggerEnd",
        "FilterUser 11",
        "PassthroughUser 12",
        "CallBegin p sel=1 (a=42 b=NULL)",
        "CallEnd",
        "SubscriptionUser 21",
        "SubscriptionUser 22",
        "Subscription 4 sub=1 unsub=0 east",
        "PassthroughSubscription 9 NULL",
        "ResolveBegin",
        "ResolveEnd",
        "Received 1000",
        "Remote 8 kind=2 1000 none",
        "InstallClass cls 0x0102 joe 1",
        "Audit #8596|2026-12-15 01:02:03.000004| hello",
        "Sync 13 1",
        "MTSPrepare prepared=abcd",
        "GenericOp 0 a b c 7",
        "GenericOp 1 8 d e f",
        "ContTransaction joe 77",
        "BeginLoadTable load t",
        "EndLoadTable",
        "SyncScriptVersionChange tables=7,8 changes=3:v1:-",
        "AutocommitDDL 1",
        "Commit prepared=abcd",  // the prepared data of the connection's MTS_Prepare
        "End 2 after=1",
        "Commit prepared=010203",
        "End 2 after=1",
        "Rollback",
        "End 2 after=1",
        "Checkpoint 2026-12-15 pair=0 end=0",
        "Checkpoint 2026-12-15 pair=1 end=0",
        "Checkpoint 2026-12-15 pair=1 end=1",
        "UpgradeDatabase ",  // chunks are kept only where long values are staged
        "Rollback",
        "End 2 after=0",
        "Release sel=1",
        "ScanStop normal=1 ckpt=0",
        "Fini",
    };
    // Compares the whole trace, so an unexpected extra line fails as well as a missing one. A new
    // operation in write_every_operation needs its lines added above at the same place.
    EXPECT_EQ(joined(want), joined(scan.run()));
    EXPECT_EQ(0, scan.init_code);
    EXPECT_EQ(LOG_EXIT_FILE_END, scan.poll_code);  // the file ended at an entry boundary
    EXPECT_EQ(0, scan.fini_code);
}

// Table 7 of a key column and one column `v` of the domain, with the row (1, value).
void insert_one_value(LogWriter& w, uint16_t domain, uint32_t width, const Bytes& value) {
    // No Connect entry is written. Connection 1 is created when the insert first names it, while
    // the number 0 would mean no connection and be treated as damage.
    LogTable t;
    testkit::LogColumn id, v;
    id.name = "id";
    v.name = "v";
    v.domain = domain;
    // For packed decimals this is not a length: the low byte is the precision and the next byte
    // the scale, so 0x020A means (10,2).
    v.width = width;
    t.columns = {id, v};
    t.key = {0};
    const Bytes one = I4(1);
    w.define_table(7, t);
    w.insert(7, 1, {}, t, {&one, &value});
}

// A table of one key column and one column of the domain; its inserted value as the trace
// shows it.
struct DomainCase {
    const char* name;
    uint16_t domain;
    uint32_t width;
    // The bytes as they lie in the log entry, including any leading length byte.
    Bytes value;
    // The expected form with raw_values off and on, in that order.
    std::string text, raw;
};

// The synchronization client's articles come through the request, asked once per definition.
TEST(LogDecoderTest, TableDefinitionsTakeTheirArticleFromTheRequest) {
    testkit::LogMessages texts;
    LogWriter w(spec());
    w.op(testkit::LOG_STARTUP, -1, -1, I4(kDate));
    w.define_table(7, people());
    // Same columns under another name and number, so only the table id can decide which definition
    // gets an article.
    LogTable other = people();
    other.name = "other";
    w.define_table(9, other);
    // The callback is a plain function pointer and cannot capture, so what it records travels
    // through the request's metadata pointer.
    struct Metadata {
        std::vector<uint32_t> asked;
        int article = 0;
    } metadata;
    // The callback is installed in both passes and only the metadata pointer differs, which shows
    // that a null pointer alone keeps it from being called.
    for (bool with_metadata : {false, true}) {
        Scan scan(w);
        metadata.asked.clear();
        scan.request.sync_get_article = [](void* m, uint32_t tid) -> void* {
            Metadata* md = static_cast<Metadata*>(m);
            md->asked.push_back(tid);
            // Answers for table 7 only, so one scan covers both a table with an article and one
            // without.
            return tid == 7 ? &md->article : nullptr;
        };
        if (with_metadata) scan.request.sync_metadata = &metadata;
        const std::vector<std::string> trace = scan.run();
        std::vector<std::string> defs;
        for (const std::string& l : trace)
            if (l.rfind("TableDefn", 0) == 0) defs.push_back(l);
        if (!with_metadata) {
            EXPECT_TRUE(metadata.asked.empty());
            EXPECT_EQ(defs, (std::vector<std::string>{"TableDefn DBA.people(id:2k name:7)",
                                                      "TableDefn DBA.other(id:2k name:7)"}));
            continue;
        }
        // An exact list rather than a search: it proves one question per definition, in log order.
        EXPECT_EQ(metadata.asked, (std::vector<uint32_t>{7, 9}));
        EXPECT_EQ(defs, (std::vector<std::string>{"TableDefn DBA.people(id:2k name:7) with article",
                                                  "TableDefn DBA.other(id:2k name:7)"}));
    }
}

// Column details (log header flag 0x80): the extended width replaces the width, a second value marks
// a width in characters, the trailing list names the published columns. Without the flag the same
// table has none of them, and its definition says it carries no details.
TEST(LogDecoderTest, ColumnDetailsOfTheHeaderReachTheHandlers) {
    testkit::LogMessages texts;
    LogTable t = people();
    testkit::LogColumn note;
    note.name = "note";
    note.domain = 35;
    // Different from the extended width 12 on purpose. The expected note:35pc12 shows that the
    // extended value won.
    note.width = 99;
    note.nullable = true;
    t.columns.push_back(note);
    t.columns[0].extended_width = 4;
    t.columns[1].extended_width = 40;
    t.columns[2].extended_width = 12;
    t.columns[2].second = 1;
    // Column indexes of id and note, the two that carry the letter p in the detailed trace.
    t.listed = {0, 2};
    struct Case {
        uint32_t log_flags;
        const char* want;
    } cases[] = {
        {0x80, "TableDefn DBA.people(id:2kp name:7 note:35pc12) detailed"},
        {0, "TableDefn DBA.people(id:2k name:7 note:35)"},
    };
    for (const Case& c : cases) {
        LogWriter w(spec({1, 16, 64, 98}, c.log_flags));
        w.op(testkit::LOG_STARTUP, -1, -1, I4(kDate));
        w.define_table(7, t);
        Scan scan(w);
        scan.run();
        EXPECT_EQ(scan.rec.lines("TableDefn"), std::vector<std::string>{c.want}) << c.log_flags;
        EXPECT_EQ(scan.poll_code, LOG_EXIT_FILE_END) << scan.ids().size();
    }
}
TEST(LogDecoderTest, ColumnValuesByDomainAsTextOrRaw) {
    testkit::LogMessages texts;
    // Minutes in the first four bytes, microseconds within the minute in the next four, then the
    // time zone bytes where the domain has them. 5000007 is therefore 5.000007 seconds past 10:00.
    auto stamp = [](int32_t date, uint32_t sub, std::vector<uint8_t> more = {}) {
        Bytes b = I4(static_cast<uint32_t>(date));
        Bytes s = I4(sub);
        b.insert(b.end(), s.begin(), s.end());
        b.insert(b.end(), more.begin(), more.end());
        return b;
    };
    float f = 1.5f;
    double d = 2.25;
    uint32_t fw;
    uint64_t dw;
    // Copying the bytes gives the stored bit pattern; a cast would convert the number instead.
    memcpy(&fw, &f, 4);
    memcpy(&dw, &d, 8);
    const Bytes uuid = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x1d, 0xef,
                        0x80, 0x01, 0x80, 0x02, 0x03, 0x04, 0x05, 0x06};
    // In the log a uuid is preceded by its length, 16, which the raw output leaves out.
    Bytes uuid_value = {16};
    uuid_value.insert(uuid_value.end(), uuid.begin(), uuid.end());
    // 2026-12-15 10:00 is jdate 2917062 * 1440 + 600 once converted; raw dates are jdates.
    const uint32_t jdate = static_cast<uint32_t>(kDate) + 841518720u;
    // Writes the low n bytes of v as hex, lowest byte first: le(0xFFFE, 2) gives 0xfeff.
    auto le = [](uint64_t v, unsigned n) {
        static const char digits[] = "0123456789abcdef";
        std::string out = "0x";
        for (unsigned i = 0; i < n; ++i) {
            const uint8_t b = static_cast<uint8_t>(v >> (8 * i));
            out += digits[b >> 4];
            out += digits[b & 15];
        }
        return out;
    };
    // The test kit's writer (the stand-in's too) gives the same golden bytes, and nothing for a
    // value its column cannot hold.
    EXPECT_EQ(testkit::log_decimal("12.34", 10, 2), (Bytes{5, 0x00, 0x00, 0x00, 0x01, 0x23, 0x4C}));
    // The first byte is half the precision, 3 / 2 = 1, and one byte more than that follows, here
    // two. Their nibbles are the digits 0, 0, 5 and the sign D for minus, read as -00.5.
    EXPECT_EQ(testkit::log_decimal("-0.5", 3, 1), (Bytes{1, 0x00, 0x5D}));
    // Precision 10 takes 5 + 1 = 6 bytes, or 11 digit nibbles and a sign. The one to spare is the
    // leading 0 of 0x09.
    EXPECT_EQ(testkit::log_decimal("99999999.99", 10, 2), (Bytes{5, 0x09, 0x99, 0x99, 0x99, 0x99, 0x9C}));
    // Zero has no minus sign in the log: the sign nibble is C although the text was "-0".
    EXPECT_EQ(testkit::log_decimal("-0", 4, 2), (Bytes{2, 0x00, 0x00, 0x0C}));
    // Three decimals do not fit a scale of 2, and the writer refuses rather than rounds.
    EXPECT_TRUE(testkit::log_decimal("1.234", 5, 2).empty());
    // Precision 5 with scale 2 leaves three digits before the point, and 1000 needs four.
    EXPECT_TRUE(testkit::log_decimal("1000", 5, 2).empty());
    // 64 bytes are 128 nibbles: 127 digits and a sign. The length byte put in front is 127 / 2 =
    // 63, and the last byte is then changed so that the sign is D.
    Bytes most_digits(64, 0x99);
    most_digits.insert(most_digits.begin(), 63);
    most_digits.back() = 0x9D;
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        while (n-- > 0) out += s;
        return out;
    };
    // Pairs of rows share the same bytes to show that the domain decides: FE FF is -2 as a small
    // int and 65534 as an unsigned one, with equal raw text. For the zoned timestamp, 60 is an
    // offset in minutes, so the stored 10:00 is shown as 11:00 with +01:00. Combined raw values
    // use substr(2) to drop the second "0x".
    const DomainCase cases[] = {
        {"small int", 1, 2, testkit::log_int(0xFFFE, 2), "-2", "0xfeff"},
        {"unsigned small int", 22, 2, testkit::log_int(0xFFFE, 2), "65534", "0xfeff"},
        {"bit held as 16 bits", 19, 1, {200}, "200", "0xc800"},
        {"tiny int", 24, 1, {200}, "200", "0xc8"},
        {"int", 2, 4, I4(0xFFFFFFFBu), "-5", "0xfbffffff"},
        {"int of domain 42", 42, 4, I4(7), "7", "0x07000000"},
        {"unsigned int", 21, 4, I4(0xFFFFFFFBu), "4294967291", "0xfbffffff"},
        {"big int", 20, 8, testkit::log_int(~uint64_t(4), 8), "-5", le(~uint64_t(4), 8)},
        {"unsigned big int", 23, 8, testkit::log_int(~uint64_t(4), 8), "18446744073709551611",
         le(~uint64_t(4), 8)},
        // Packed decimals (precision in the width's low byte, scale in the next), the bytes
        // worked out by hand from docs/formats.md: they pin the writer and the reader alike.
        {"numeric 12.34 as (10,2)",
         3,
         0x020A,
         {5, 0x00, 0x00, 0x00, 0x01, 0x23, 0x4C},
         "12.34",
         "0x0500000001234c"},
        {"decimal 123.45 as (5,2)", 27, 0x0205, {2, 0x12, 0x34, 0x5C}, "123.45", "0x0212345c"},
        {"decimal -0.5 as (3,1)", 27, 0x0103, {1, 0x00, 0x5D}, "-.5", "0x01005d"},
        {"decimal zero as (4,2)", 27, 0x0204, {2, 0x00, 0x00, 0x0C}, "0.00", "0x0200000c"},
        {"decimal 99999999.99 as (10,2)",
         27,
         0x020A,
         {5, 0x09, 0x99, 0x99, 0x99, 0x99, 0x9C},
         "99999999.99",
         "0x0509999999999c"},
        {"decimal -9 as (1,0)", 27, 0x0001, {0, 0x9D}, "-9", "0x009d"},
        {"decimal 7 with the sign nibble F", 3, 0x0001, {0, 0x7F}, "7", "0x007f"},
        {"decimal of the most digits", 27, 0x007F, most_digits, "-" + std::string(127, '9'),
         "0x3f" + repeat("99", 63) + "9d"},
        {"float", 4, 4, I4(fw), "1.5", le(fw, 4)},
        {"double", 5, 8, testkit::log_int(dw, 8), "2.25", le(dw, 8)},
        {"date", 6, 4, I4(static_cast<uint32_t>(kDate)), "'2026-12-15'", le(jdate, 4)},
        {"timestamp", 13, 8, stamp(kDate, 5000007), "'2026-12-15 10:00:05.000007'",
         le(jdate, 4) + le(5000007, 4).substr(2)},
        {"time", 14, 8, stamp(kDate, 5000007), "'10:00:05.000007'", le(jdate, 4) + le(5000007, 4).substr(2)},
        {"timestamp with time zone", 26, 10, stamp(kDate, 0, {60, 0}), "'2026-12-15 11:00:00.000000+01:00'",
         le(jdate, 4) + "00000000"
                        "3c000000"},
        {"uuid", 29, 16, uuid_value, "'12345678-9abc-1def-8001-800203040506'",
         "0x123456789abc1def8001800203040506"},
        {"char", 7, 10, S("it's"), "'it's'", "'it's'"},
        {"binary", 11, 10, S("\x01\xff"), "0x01ff", "0x01ff"},
        {"national char", 33, 10, S("ab"), "0x6162", "0x6162"},
    };
    for (bool raw : {false, true}) {
        for (const DomainCase& c : cases) {
            LogWriter w(spec());
            insert_one_value(w, c.domain, c.width, c.value);
            Scan scan(w);
            scan.request.raw_values = raw ? 1 : 0;
            scan.rec.connections = false;
            scan.run();
            // The id column follows raw_values too, so its expected text changes along with that
            // of v.
            const std::string want = "Insert sel=1 new[id=" + (raw ? std::string("0x01000000") : "1") +
                                     " v=" + (raw ? c.raw : c.text) + "]";
            const std::vector<std::string> inserts = scan.rec.lines("Insert");
            // Stops the test here when the count is wrong, since the next check reads inserts[0].
            ASSERT_EQ(1u, inserts.size()) << c.name;
            EXPECT_EQ(want, inserts[0]) << c.name << (raw ? " (raw)" : "");
        }
    }
}

// A decimal whose bytes are no value of its column's precision and scale is damage at the
// value's offset: never a "?" or another number in the output.
TEST(LogDecoderTest, PackedDecimalsThatAreNoNumberOfTheirColumnAreDamage) {
    testkit::LogMessages texts;
    struct Case {
        const char* name;
        // Precision in the low byte and scale in the next, as for valid decimals: 0x0301 is
        // precision 1 with scale 3, which no number can have.
        uint32_t width;
        Bytes value;
    } cases[] = {
        {"a sign nibble of A", 0x0103, {1, 0x01, 0x2A}},
        {"a digit nibble above 9", 0x0103, {1, 0xB1, 0x2C}},
        {"fewer bytes than the precision needs", 0x020A, {2, 0x12, 0x34, 0x5C}},
        {"more bytes than the precision needs", 0x0103, {2, 0x00, 0x12, 0x3C}},
        {"an even precision with its spare digit set", 0x0204, {2, 0x10, 0x00, 0x0C}},
        {"a scale above the precision", 0x0301, {0, 0x1C}},
    };
    for (const Case& c : cases) {
        LogWriter w(spec());
        insert_one_value(w, 27, c.width, c.value);
        // The value is the last field of the last entry, so its first byte lies its own length
        // before the end. An entry added after the insert would break this calculation.
        const uint64_t at = w.offset_of(w.size() - c.value.size());
        Scan scan(w);
        scan.rec.connections = false;
        scan.run();
        EXPECT_EQ(LOG_EXIT_CORRUPT, scan.poll_code) << c.name;
        // The row must not be handed on even in part: the damage is found before the Insert
        // handler is called.
        EXPECT_TRUE(scan.rec.lines("Insert").empty()) << c.name;
        char pos[32];
        RedoPosToString(at, pos, sizeof pos);
        // The bar in front anchors the match, so that a longer position ending in the same digits
        // is not accepted.
        EXPECT_TRUE(scan.said(std::string("|") + pos)) << c.name << " at " << pos;
    }
}

// Small logs around connections and transactions, each with the lines its trace must hold in
// order (other lines may come between).
struct FlowCase {
    const char* name;
    // Runs before the Scan is constructed, because the constructor writes the log out.
    std::function<void(LogWriter&)> write;
    // May be null. It runs on the finished request just before the scan, so it can override what
    // the Scan constructor set.
    std::function<void(a_scan_log&)> setup;
    // Need not be the complete trace, so a line that must not occur has to be named in absent.
    std::vector<std::string> want;
    std::vector<std::string> absent;  // lines that must not appear
    int code;                         // of the poll
    std::vector<unsigned> messages;   // message numbers that must have been shown
};

// A user list of one name, kept for the life of the test program.
a_name* name_list(const char* name) {
    // The request stores a bare pointer, so the storage has to outlive it. When the outer vector
    // grows it moves the inner ones, whose buffers stay in place, and nodes returned earlier
    // remain valid.
    static std::vector<std::vector<uint64_t>> kept;
    // The size is in 8-byte words, not bytes, which gives the alignment the next pointer needs and
    // far more room than the node takes: "joe" gets 11 words.
    kept.emplace_back(8 + strlen(name));
    a_name* n = reinterpret_cast<a_name*>(kept.back().data());
    n->next = nullptr;
    // Copied to the member's offset with its terminating zero, so the name may be longer than the
    // array the struct declares.
    memcpy(reinterpret_cast<char*>(n) + offsetof(a_name, name), name, strlen(name) + 1);
    return n;
}

// Walks the trace once and uses up one wanted line per match: for wanted A, B the trace A, X, B
// passes and B, A fails. An empty list passes at once.
bool in_order(const std::vector<std::string>& trace, const std::vector<std::string>& want) {
    size_t i = 0;
    for (const std::string& l : trace)
        if (i < want.size() && l == want[i]) ++i;
    return i == want.size();
}

TEST(LogDecoderTest, ConnectionsAndTransactions) {
    testkit::LogMessages texts;
    const LogTable t = people();
    static const Bytes one = I4(1), ann = S("ann");
    LogTable other = people();
    other.name = "other";
    const FlowCase cases[] = {
        {"a second Connect of an id ends the earlier session first",
         [&](LogWriter& w) {
             w.connect(3, "joe", kDate);
             w.define_table(7, t);
             w.insert(7, 3, {}, t, {&one, &ann});
             // Connection 3 still has an open transaction, so the decoder must roll it back and
             // release the old session before it sets up the new one under the same number.
             w.connect(3, "sue", kDate);
             w.commit(3);
         },
         nullptr,
         {"SetConnection 3", "Connect 2026-12-15 joe", "Insert sel=1 new[id=1 name='ann']", "Rollback",
          "End 2 after=0", "Release sel=1", "SetConnection 3", "Connect 2026-12-15 sue", "End 2 after=1"},
         {},
         LOG_EXIT_FILE_END,
         {}},
        {"rolled-back work is discarded when asked",
         [&](LogWriter& w) {
             w.connect(3, "joe", kDate);
             // With SCAN_DISCARD_ROLLBACKS the end reports 0, discarded, in place of the 2 seen
             // without it; after=1 stays because the rollback is in the log.
             w.simple(testkit::LOG_ROLLBACK, -1, 3);
         },
         [](a_scan_log& r) { r.flags |= SCAN_DISCARD_ROLLBACKS; },
         {"Rollback", "End 0 after=1"},
         {},
         LOG_EXIT_FILE_END,
         {}},
        {"connections alternate with their saved values",
         [&](LogWriter& w) {
             w.connect(3, "joe", kDate);
             w.connect(4, "sue", kDate);
             // Going back to connection 3 hands over what GetConnection answered when the scan
             // left it. The recorder answers 9 in this test, hence "SetConnection 3 saved=9",
             // while a first visit shows no saved value.
             w.commit(3);
             w.commit(4);
         },
         nullptr,
         {"SetConnection 3", "SetConnection 4", "SetConnection 3 saved=9", "End 2 after=1",
          "SetConnection 4 saved=9", "End 2 after=1"},
         {},
         LOG_EXIT_FILE_END,
         {}},
        {"an operation that needs a connection and has none",
         [&](LogWriter& w) {
             w.define_table(7, t);
             // Number 0 means no connection, so the insert is damage and its handler is not
             // called; the definition before it needs none and goes through.
             w.insert(7, 0, {}, t, {&one, &ann});
         },
         nullptr,
         {"TableDefn DBA.people(id:2k name:7)"},
         {"Insert sel=1 new[id=1 name='ann']"},
         LOG_EXIT_CORRUPT,
         {kMsgLogNoConnection, kMsgLogDamagedBetween}},
        {"a prepared commit without a current connection",
         [&](LogWriter& w) { w.mts_prepare(0, 2, {}, {1}); },
         nullptr,
         {},
         {"MTSPrepare prepared=01"},
         LOG_EXIT_CORRUPT,
         {kMsgLogNoConnection}},
        {"users outside the include list are not selected",
         [&](LogWriter& w) {
             w.connect(3, "joe", kDate);
             w.connect(4, "sue", kDate);
             w.define_table(7, t);
             w.insert(7, 3, {}, t, {&one, &ann});
             // An unselected user's row still reaches the handler, marked sel=0. The selection
             // takes effect at the end of the transaction, which reports 0 for sue and 2 for joe.
             w.insert(7, 4, {}, t, {&one, &ann});
             w.commit(3);
             w.commit(4);
         },
         [](a_scan_log& r) {
             // Upper case on purpose: the log has "joe", so the match ignores case.
             r.user_list = name_list("JOE");
             r.user_list_kind = 1;
         },
         {"Insert sel=1 new[id=1 name='ann']", "Insert sel=0 new[id=1 name='ann']", "End 2 after=1",
          "End 0 after=1"},
         {},
         LOG_EXIT_FILE_END,
         {}},
        {"tables outside the table list are defined but not handed on",
         [&](LogWriter& w) {
             w.connect(3, "joe", kDate);
             w.define_table(7, t);
             w.define_table(8, other);
             w.insert(7, 3, {}, t, {&one, &ann});
             w.insert(8, 3, {}, other, {&one, &ann});
         },
         [](a_scan_log& r) {
             // Static because the request stores only the pointer, which must hold until the scan
             // is over. A name without a table, such as nobody, does no harm.
             static char list[] = "dba.people,nobody";
             r.table_list = list;
         },
         {"TableDefn DBA.people(id:2k name:7)", "TableDefn DBA.other(id:2k name:7) unselected",
          "Insert sel=1 new[id=1 name='ann']"},
         {},
         LOG_EXIT_FILE_END,
         {}},
        {"the scan ends after the transaction that confirms the offset",
         [&](LogWriter& w) {
             w.connect(3, "joe", kDate);
             w.remote(3, 8, 0x14, {500});
             w.commit(3);
             // 500 is below the confirmation offset 800, so the first transaction ends with 0. 900
             // reaches it, so the second ends with 2 and the scan stops there, with the same code
             // as at the end of the file.
             w.remote(3, 8, 0x14, {900});
             w.commit(3);
             w.commit(3);
         },
         [](a_scan_log& r) {
             r.stop_after_confirmation = 1;
             r.confirmation_offset = 800;
         },
         {"Remote 8 kind=2 500 none", "End 0 after=1", "Remote 8 kind=2 900 none", "End 2 after=1"},
         {},
         LOG_EXIT_FILE_END,
         {}},
        {"an operation number above 61",
         [&](LogWriter& w) {
             w.connect(3, "joe", kDate);
             w.op(62 & 0x3F, -1, -1);
             // The entry has no body, so its operation byte is the last one written. The low six
             // bits hold the number: 62 is one past the last index of the 62-entry handler array,
             // and the byte becomes 0xFE.
             w.bytes.back() = 0xC0 | 62;
         },
         nullptr,
         {"Connect 2026-12-15 joe"},
         {},
         LOG_EXIT_CORRUPT,
         {kMsgLogOpUnknown, kMsgLogDamagedAt}},
        {"a user change by the text -- takes the selection again",
         [&](LogWriter& w) {
             w.connect(3, "sue", kDate);
             // This text switches the session from sue to joe. The selection is taken again, so
             // the commit ends with 2 although sue is not on the list, and the text itself is not
             // handed on.
             w.text(3, "joe", "--");
             w.commit(3);
         },
         [](a_scan_log& r) {
             r.user_list = name_list("joe");
             r.user_list_kind = 1;
         },
         {"Connect 2026-12-15 sue", "End 2 after=1"},
         {"Text 0,0,0 joe --"},
         LOG_EXIT_FILE_END,
         {}},
    };
    for (const FlowCase& c : cases) {
        LogWriter w(spec());
        c.write(w);
        Scan scan(w);
        // The value GetConnection will answer; the expected "saved=9" lines depend on it.
        scan.rec.connection_value = 9;
        if (c.setup) c.setup(scan.request);
        const std::vector<std::string> trace = scan.run();
        EXPECT_TRUE(in_order(trace, c.want)) << c.name << "\n" << joined(trace);
        for (const std::string& a : c.absent)
            EXPECT_EQ(trace.end(), std::find(trace.begin(), trace.end(), a)) << c.name << ": " << a;
        EXPECT_EQ(c.code, scan.poll_code) << c.name;
        for (unsigned id : c.messages) EXPECT_TRUE(scan.saw(id)) << c.name << ": message " << id;
    }
}

// Asks the decoder to go through count entries again, beginning at the log offset target.
Bytes replay_body(uint16_t count, uint64_t target, uint8_t op, uint32_t id) {
    testkit::LogStream b;
    b.u16(count);
    b.u64(target);
    b.u8(op);
    b.u32(id);
    return b.bytes;
}

TEST(LogDecoderTest, ReplaysDecodeEarlierEntriesAgain) {
    testkit::LogMessages texts;
    const LogTable t = people();
    static const Bytes one = I4(1), ann = S("ann");
    struct Case {
        const char* name;
        uint32_t flags;
        // Writes the log; returns nothing, the replay entries are written in place.
        std::function<void(LogWriter&)> write;
        // Totals over the scan, first reading and replays together.
        size_t defines, inserts;
        int code;
    } cases[] = {
        {"one definition read at the offset is not replayed", 0,
         [&](LogWriter& w) {
             // The definition held for table 7 was read at this very offset, so a replay would
             // bring nothing new and is skipped. SCAN_REPLAY_ALWAYS in the next case turns the
             // shortcut off and gives two definitions.
             const uint64_t at = w.define_table(7, t);
             w.op(testkit::LOG_REPLAY, -1, -1, replay_body(1, at, 0, 7));
         },
         1, 0, LOG_EXIT_FILE_END},
        {"unless replays are always made", SCAN_REPLAY_ALWAYS,
         [&](LogWriter& w) {
             const uint64_t at = w.define_table(7, t);
             w.op(testkit::LOG_REPLAY, -1, -1, replay_body(1, at, 0, 7));
         },
         2, 0, LOG_EXIT_FILE_END},
        {"two row changes replayed", 0,
         [&](LogWriter& w) {
             w.connect(3, "joe", kDate);
             w.define_table(7, t);
             // Taken before the first insert so that the replay covers both: two rows read
             // directly and two replayed make four.
             const uint64_t at = w.position();
             w.insert(7, 3, {}, t, {&one, &ann});
             w.insert(7, 3, {}, t, {&one, &ann});
             w.op(testkit::LOG_REPLAY, -1, 3, replay_body(2, at, 1, 7));
             w.commit(3);
         },
         1, 4, LOG_EXIT_FILE_END},
        {"a replay that points at itself", 0,
         [&](LogWriter& w) {
             w.define_table(7, t);
             // The replay is the next entry written, so this is its own offset; it would never
             // finish if it were followed.
             const uint64_t at = w.position();
             w.op(testkit::LOG_REPLAY, -1, -1, replay_body(1, at, 0, 7));
         },
         1, 0, LOG_EXIT_CORRUPT},
        {"a replay before the log's first entry", 0,
         [&](LogWriter& w) {
             w.define_table(7, t);
             w.op(testkit::LOG_REPLAY, -1, -1, replay_body(1, w.spec.log_start + 10, 0, 7));
         },
         1, 0, LOG_EXIT_CORRUPT},
        {"replays of replays stop at the depth limit", 0,
         [&](LogWriter& w) {
             w.define_table(7, t);
             uint64_t at = w.position();
             w.simple(testkit::LOG_NOP, -1, -1);
             // Writes LOG_REPLAY_DEPTH + 1 = 5 replays, the first pointing at the no-operation and
             // the others at the replay before them. The last one passes through all the earlier
             // ones, one level more than the limit allows.
             for (uint32_t i = 0; i <= LOG_REPLAY_DEPTH; ++i) {
                 const uint64_t next = w.position();
                 w.op(testkit::LOG_REPLAY, -1, -1, replay_body(1, at, 39, 0));
                 // Only after the entry is written, since its body needs the previous target.
                 at = next;
             }
         },
         1, 0, LOG_EXIT_CORRUPT},
    };
    for (const Case& c : cases) {
        LogWriter w(spec());
        c.write(w);
        Scan scan(w);
        scan.request.flags = c.flags;
        scan.run();
        EXPECT_EQ(c.defines, scan.rec.lines("TableDefn").size()) << c.name;
        EXPECT_EQ(c.inserts, scan.rec.lines("Insert").size()) << c.name;
        EXPECT_EQ(c.code, scan.poll_code) << c.name;
    }
}

// A log of committed inserts, with a damaged stretch written over the middle.
struct Damaged {
    LogWriter w{spec()};
    // A position in the writer's buffer; offset_of() turns it into the log offset that messages
    // show.
    size_t damage_at = 0;
    // Unless at_end is set, after must be at least 1, because damage_at is set when the loop
    // reaches the entry numbered before.
    Damaged(size_t before, size_t after, size_t garbage, bool at_end) {
        static const Bytes ann = S("ann");
        const LogTable t = people();
        w.connect(3, "joe", kDate);
        w.define_table(7, t);
        for (size_t i = 0; i < before + after; ++i) {
            if (i == before) damage_at = w.size();
            // A different id per row lets the test tell which rows survived the damage.
            const Bytes id = I4(static_cast<uint32_t>(i));
            w.insert(7, 3, {}, t, {&id, &ann});
        }
        // Starts inside the last 20 bytes, so a stretch of 200 leaves nothing readable behind it.
        if (at_end) damage_at = w.size() - 20;
        // Comes last because it overwrites entries that must already be in place.
        w.garbage(damage_at, garbage);
    }
};

TEST(LogDecoderTest, DamagedLogsAreReportedOrRecovered) {
    testkit::LogMessages texts;
    struct Case {
        const char* name;
        size_t before, after, garbage;
        bool at_end, recovery;
        int code;
        std::vector<std::string> said;  // texts shown through the error callback
        size_t min_inserts_after;       // inserts of ids from `before` on that still arrive
    } cases[] = {
        {"without recovery the scan ends with code 2", 4, 6, 12, false, false, LOG_EXIT_CORRUPT, {}, 0},
        {"recovery skips the stretch and goes on",
         4,
         6,
         12,
         false,
         true,
         LOG_EXIT_FILE_END,
         {"Corruption in log file was detected", "Patch from ", " using NOP"},
         4},
        {"a stretch that runs to the end is reported as such",
         4,
         1,
         200,
         true,
         true,
         LOG_EXIT_FILE_END,
         {"seems corrupt"},
         0},
    };
    for (const Case& c : cases) {
        Damaged d(c.before, c.after, c.garbage, c.at_end);
        Scan scan(d.w);
        scan.rec.connections = false;
        if (c.recovery) {
            scan.request.flags |= SCAN_RECOVERY;
            scan.request.recovery_ops = 2;
            scan.request.recovery_bytes = 20;
        }
        const std::vector<std::string> trace = scan.run();
        EXPECT_EQ(c.code, scan.poll_code) << c.name << "\n" << joined(trace);
        if (!c.recovery) {
            EXPECT_TRUE(scan.saw(kMsgLogDamagedBetween)) << c.name;
        }
        for (const std::string& text : c.said) EXPECT_TRUE(scan.said(text)) << c.name << ": " << text;
        // Left out for damage at the end, where the stretch starts a fixed 20 bytes back and not
        // at the start of a known entry.
        if (c.recovery && !c.at_end) {
            // The patch starts where the damaged entry did.
            char from[23];
            RedoPosToString(d.w.offset_of(d.damage_at), from, sizeof from);
            EXPECT_TRUE(scan.said(std::string("Patch from ") + from + " to ")) << c.name;
        }
        size_t later = 0;
        for (size_t i = c.before; i < c.before + c.after; ++i)
            later += std::count(trace.begin(), trace.end(),
                                "Insert sel=1 new[id=" + std::to_string(i) + " name='ann']");
        // A lower bound: 12 bytes of garbage may cost more than the entry they start in, so four
        // of the six later rows are enough.
        EXPECT_LE(c.min_inserts_after, later) << c.name << "\n" << joined(trace);
        // Nothing reached the table while probing: every id arrives at most once.
        for (size_t i = 0; i < c.before + c.after; ++i)
            EXPECT_GE(1, std::count(trace.begin(), trace.end(),
                                    "Insert sel=1 new[id=" + std::to_string(i) + " name='ann']"))
                << c.name;
    }
}

TEST(LogDecoderTest, LongValuesStagedDroppedOrInline) {
    testkit::LogMessages texts;
    // Must live through the whole test, because the encrypted case needs it both for writing the
    // log and for scanning it.
    testkit::ScopedBlockCipherProvider crypto;
    LogTable t = people();
    t.columns[1].width = 1000;
    // 300 bytes are above the 256 set as inline_limit in Scan, which is what makes this a long
    // value.
    const Bytes one = I4(1), big = S(std::string(300, 'x'));
    struct Case {
        const char* name;
        bool encrypted;
        uint32_t stage, keep_inline;
        std::string want;
    } cases[] = {
        {"staged in a blob and held in a variable", false, 1, 0, "name=@blob300"},
        {"staged from an encrypted log", true, 1, 0, "name=@blob300"},
        {"dropped without staging", false, 0, 0, "name='Warning: Blob data discarded'"},
        {"kept inline when asked", false, 0, 1, "name='" + std::string(300, 'x') + "'"},
    };
    for (const Case& c : cases) {
        testkit::DbFileSpec sp = spec();
        if (c.encrypted) {
            sp.encryption = testkit::DbEncryption::stretched;
            sp.key = "log key";
        }
        LogWriter w(sp);
        w.connect(3, "joe", kDate);
        w.define_table(7, t);
        w.insert(7, 3, {}, t, {&one, &big});
        w.commit(3);
        Scan scan(w);
        // A writable copy, as the request takes a pointer to plain char. It has to match the
        // writer's key and stay alive until run() returns.
        std::string key = "log key";
        if (c.encrypted) scan.request.encryption_key = &key[0];
        scan.request.stage_long_values = c.stage;
        scan.request.keep_long_inline = c.keep_inline;
        scan.run();
        EXPECT_EQ(LOG_EXIT_FILE_END, scan.poll_code) << c.name;
        EXPECT_EQ(std::vector<std::string>{"Insert sel=1 new[id=1 " + c.want + "]"}, scan.rec.lines("Insert"))
            << c.name;
    }
}

TEST(LogDecoderTest, LogFormsGiveTheSameTrace) {
    testkit::LogMessages texts;
    // Fixes the local zone so that times stored as UTC come out as 10:00:05 on whatever machine
    // runs the test. The setting stays in force for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    LogTable t = people();
    const Bytes one = I4(1), ann = S("ann");
    // 2026-12-15 10:00:05.000007 as an 8-byte timestamp (jdate minutes, sub-minute micros).
    const uint64_t minutes = static_cast<uint32_t>(kDate) + 841518720u;
    // Minutes in the low 32 bits and microseconds within the minute in the high 32, the same
    // layout as a stored timestamp value.
    const uint64_t stamp = minutes | uint64_t(5000007) << 32;
    struct Case {
        const char* name;
        std::vector<unsigned> caps;
        uint32_t log_flags;
        // 70000 is above 65535, so a table number cut to two bytes would not find its definition.
        uint32_t table;
        std::vector<std::string> want;
    } cases[] = {
        {"narrow identifiers",
         kNarrow,
         0,
         7,
         {"TableDefn DBA.people(id:2k name:7)", "Insert sel=1 new[id=1 name='ann']", "End 2 after=1",
          "Checkpoint 2026-12-15 pair=0 end=0"}},
        {"wide identifiers beyond 16 bits",
         {1, 16, 64, 98},
         0,
         70000,
         {"TableDefn DBA.people(id:2k name:7)", "Insert sel=1 new[id=1 name='ann']", "End 2 after=1",
          "Checkpoint 2026-12-15 pair=0 end=0"}},
        {"times as UTC timestamps",
         {1, 16, 64, 98},
         0x400000 | 0x8000000,
         7,
         {"TableDefn DBA.people(id:2k name:7)", "Insert sel=1 new[id=1 name='ann']",
          "Commit 2026-12-15 10:00:05.000007", "End 2 after=1",
          "Checkpoint 2026-12-15 10:00:05.000007 pair=0 end=0"}},
    };
    for (const Case& c : cases) {
        LogWriter w(spec(c.caps, c.log_flags));
        const bool utc = c.log_flags != 0;
        w.connect(3, "joe", kDate);
        w.define_table(c.table, t);
        w.insert(c.table, 3, {}, t, {&one, &ann});
        w.commit(3, utc, stamp);
        // The two forms count minutes from different starting points, so the date must match the
        // header flags. The microseconds are passed either way but show only in the UTC form.
        w.checkpoint(utc ? static_cast<uint32_t>(minutes) : static_cast<uint32_t>(kDate), 0,
                     testkit::LOG_CHECKPOINT, 5000007);
        Scan scan(w);
        scan.rec.connections = false;
        const std::vector<std::string> trace = scan.run();
        EXPECT_TRUE(in_order(trace, c.want)) << c.name << "\n" << joined(trace);
        EXPECT_EQ(LOG_EXIT_FILE_END, scan.poll_code) << c.name;
    }
}
}  // namespace
