// The download apply over a client database: downloads written by the test peer's row writer,
// the run and the integrity questions played by recording stand-ins.
#include "dbtools/sync/download/download_apply.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "dbtools/sync/download/download_test_util.h"
#include "testkit/esql_control.h"

namespace {

using namespace dltest;

// Plays the run for DownloadApply: it logs hooks and events as strings in call order and can be
// told to stop, to fail a hook or to refuse the last download time.
class RecordingApplyRun : public DownloadApplyRun {
  public:
    bool StopRequested() override {
        ++polls;
        // Answers true at exactly one poll, counted from 1. The default of -1 is never reached, so
        // the run is not stopped.
        return polls == stop_at_poll;
    }
    void ShowTableCount(unsigned tables) override { events.push_back("tables " + std::to_string(tables)); }
    void ShowTablesDone(unsigned) override {}
    void ShowTableProgress(const char*, unsigned) override {}
    bool CallHook(const DownloadHook& hook, std::initializer_list<HookArg> entries) override {
        // A call is logged as the hook's name followed by "|name=value" for each entry, for
        // example "sp_hook_dbvzsync_download_table_begin|table name=parent".
        std::string call = hook.name;
        for (const HookArg& e : entries)
            call += std::string("|") + e.name + "=" + (e.is_number ? std::to_string(e.number) : e.text);
        events.push_back(call);
        if (db && (db->status() & SyncDB::STATUS_FILTERING)) marked.push_back(hook.name);
        // failing_hook is searched for in the whole logged text, so it can single out a table as
        // well as a hook. The call has been logged by then, which means a failed hook still
        // appears in events.
        return failing_hook.empty() || call.find(failing_hook) == std::string::npos;
    }
    void DownloadStarted() override { events.push_back("started"); }
    void DownloadEnded(uint32_t upserts, uint32_t deletes) override {
        events.push_back("ended " + std::to_string(upserts) + "/" + std::to_string(deletes));
    }
    void SetDownloadConflict(bool) override {}
    void StopRecordingCommits() override { events.push_back("stop recording"); }
    bool SetLastDownloadTime() override { return last_time_ok; }
    void LogIOError() override { ++io_errors; }

    std::vector<std::string> events;
    int polls = 0, stop_at_poll = -1, io_errors = 0;
    std::string failing_hook;
    bool last_time_ok = true;
    SyncDB* db = nullptr;
    std::vector<std::string> marked;  // hooks called while the connection carried the filtering mark
};

// Hands out the prepared violations one per question and then reports none. Each resolution is
// logged and claimed successful, which makes the pass ask again.
class ScriptedIntegrity : public DownloadIntegrity {
  public:
    bool AnyRIConflicts(bool* found, std::string* foreign_table, std::string* role) override {
        if (fail) return false;
        *found = next < answers.size();
        if (*found) {
            *foreign_table = answers[next].first;
            *role = answers[next].second;
            // Advances with the question, not with the resolution, so a violation that is not
            // resolved is not offered a second time.
            ++next;
        }
        return true;
    }
    bool ResolveRIViolation(Article* primary, Article* foreign, const std::string& role) override {
        resolved.push_back(std::string(primary->table_name) + ">" + foreign->table_name + ":" + role);
        return true;
    }
    std::vector<std::pair<std::string, std::string>> answers;
    std::vector<std::string> resolved;
    size_t next = 0;
    bool fail = false;
};

// Claims a pending upload for whatever row it is asked about, so the first downloaded row already
// conflicts.
class EveryRowPending : public PendingUploadRows {
  public:
    bool RowExists(const DnLdPKInfo*, const uint8_t*, uint32_t) override { return true; }
};

// A download whose source fails (not merely ends) after some bytes.
class FailingBytes : public DownloadBytes {
  public:
    // The base gets just the first good bytes. A read that comes up short then raises the error
    // flag, which leads to code 6, whereas plain DownloadBytes cut at the same place simply ends
    // and leads to code 8.
    FailingBytes(std::string bytes, size_t good) : DownloadBytes(bytes.substr(0, good)) {}
    uint32_t readData(uint8_t* buffer, uint32_t n) override {
        const uint32_t k = DownloadBytes::readData(buffer, n);
        if (k < n) set_flags(FLAG_ERROR);
        return k;
    }
};

// Provides a parent and a child table linked by one foreign key, two rows in each, and helpers
// that build download bytes for them. Child 10 refers to parent 1, and child 11 has neither parent
// nor note.
class DownloadApplyTest : public DownloadFixture {
  protected:
    void SetUp() override {
        DownloadFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(load(
            published({"CREATE TABLE DBA.parent (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(20) NULL)",
                       "CREATE TABLE DBA.child (id INTEGER NOT NULL PRIMARY KEY, parent_id INTEGER NULL "
                       "REFERENCES DBA.parent (id), note LONG VARCHAR NULL)",
                       "CREATE UNIQUE INDEX parent_name ON DBA.parent (name)",
                       "INSERT INTO DBA.parent VALUES (1, 'first'), (2, 'second')",
                       "INSERT INTO DBA.child VALUES (10, 1, 'ten'), (11, NULL, NULL)"},
                      "TABLE DBA.parent, TABLE DBA.child")));
        parent_ = article("parent");
        child_ = article("child");
        ASSERT_TRUE(parent_ && child_);
        ASSERT_EQ(child_->foreign_key_count, 1u);
        // The role that the integrity pass matches is the foreign key's index name, taken from the
        // loaded metadata rather than written out in the tests.
        role_ = child_->foreign_keys[0].index_name;
        // Ends the setup's transaction so that a later rollback reaches back no further than this
        // state.
        ASSERT_EQ(db()->Commit(), 1);
    }
    // Operation 1 needs a value for each column. Operation 2 encodes the key columns alone, so its
    // rows hold just the id.
    std::string parent_rows(const std::vector<std::vector<sp::Value>>& rows, uint8_t op = 1) {
        std::string s;
        for (const auto& r : rows)
            s += sp::encode_download_row(op, peer_columns(parent_, op == 2), r, parent_->bitmap_bytes);
        return s;
    }
    std::string child_rows(const std::vector<std::vector<sp::Value>>& rows) {
        std::string s;
        for (const auto& r : rows)
            s += sp::encode_download_row(1, peer_columns(child_, false), r, child_->bitmap_bytes);
        return s;
    }
    // The download of the first test: every operation, longer than the stream's buffer.
    std::string every_operation() {
        // The parent part is a skipped operation 4, upserts of 3 and 1, deletes of 2 and 99 and a
        // closing 0. The child part is a delete-all, one upsert with a 300000-byte note and a
        // closing 0. Row 12 refers to parent 3, which arrives in the first part.
        std::string d = std::string("\x04") + "abcd";
        d += parent_rows({{number(3), bytes("third")}, {number(1), bytes("one")}});
        d += parent_rows({{number(2)}, {number(99)}}, 2);
        d.push_back(0);
        d.push_back(10);
        d += child_rows({{number(12), number(3), bytes(std::string(300000, 'n'))}});
        d.push_back(0);
        return d;
    }
    // Shows both tables in one string, parents as id:name and children as id:length of note. A
    // null note leaves nothing after the colon, as in "11:".
    std::string contents() {
        return text(
            "select (select list(string(id) || ':' || name) from DBA.parent) || ' / ' || "
            "(select list(string(id) || ':' || string(length(note))) from DBA.child)");
    }
    int apply(RPInputSyncStream* s, RecordingApplyRun* run, DownloadIntegrity* ri,
              const DownloadApplyOptions& options = {}) {
        // -1 lies outside DownloadApply's codes and tells the caller that the stream could not
        // even be started, so nothing was applied.
        if (s->Init() != 0) return -1;
        DownloadApply apply(info_.get(), &verbosity_, run, ri, options);
        last_upserts_ = 0;
        // The parent table comes first, so the download bytes must hold the parent's part before
        // the child's.
        const int code = apply.Apply({parent_, child_}, s);
        last_upserts_ = apply.upserts();
        last_deletes_ = apply.deletes();
        return code;
    }

    Article *parent_ = nullptr, *child_ = nullptr;
    std::string role_;
    uint32_t last_upserts_ = 0, last_deletes_ = 0;
};

TEST_F(DownloadApplyTest, EveryTableIsAppliedInOneTransactionWithItsCounts) {
    // Bits 0 and 1 are set and bit 2 is not, so the rows themselves are not printed.
    verbosity_ = 3;  // table names and row counts
    RecordingApplyRun run;
    run.db = db();
    ScriptedIntegrity ri;
    DownloadBytes s(every_operation());
    // Compared again after the run, to show that the filtering mark was taken off the connection.
    const uint32_t status = db()->status();
    ASSERT_EQ(apply(&s, &run, &ri), 0) << testing::PrintToString(errors());
    // Two upserts in parent and one in child; an update of an existing row, like id 1, counts as
    // an upsert.
    EXPECT_EQ(last_upserts_, 3u);
    EXPECT_EQ(last_deletes_, 3u);  // one by key (99 was not there), two by the delete-all
    const std::vector<std::string> expected = {
        "sp_hook_dbvzsync_download_begin",
        "started",
        "tables 2",
        "sp_hook_dbvzsync_download_table_begin|table name=parent",
        "sp_hook_dbvzsync_download_table_end|table name=parent|upsert count=2|delete count=1",
        "sp_hook_dbvzsync_download_table_begin|table name=child",
        "sp_hook_dbvzsync_download_table_end|table name=child|upsert count=1|delete count=2",
        "sp_hook_dbvzsync_download_end",
        "ended 3/3",
    };
    EXPECT_EQ(run.events, expected);
    EXPECT_EQ(count(messages(), 10241), 1u);  // the delete of 99
    // One message per table, since verbosity bit 1 is on.
    EXPECT_EQ(count(messages(), 8909), 2u);
    EXPECT_EQ(count(messages(), 8901), 1u);
    // rows are applied under the filtering mark, the download's own begin and end are not
    EXPECT_EQ(run.marked,
              (std::vector<std::string>{
                  "sp_hook_dbvzsync_download_table_begin", "sp_hook_dbvzsync_download_table_end",
                  "sp_hook_dbvzsync_download_table_begin", "sp_hook_dbvzsync_download_table_end"}));
    EXPECT_EQ(db()->status(), status);
    // Parent 1 was renamed, 2 deleted and 3 added. The old children are gone and 12 holds the long
    // note.
    EXPECT_EQ(contents(), "1:one,3:third / 12:300000");
}

TEST_F(DownloadApplyTest, AFailureLeavesTheDatabaseAsItWas) {
    const std::string before = contents();
    const std::string good = every_operation();
    // Row 5 is applied before the meaningless byte 3 is read, so there is something to roll back.
    const std::string bad_operation = parent_rows({{number(5), bytes("five")}}) + "\x03";
    EveryRowPending pending;
    // Each case breaks the download at one point and names the code, the error and whether the end
    // hook still runs. Name "first" for id 3 is refused because parent 1 already has it under a
    // unique index. Stopping at poll 2 hits the end of the parent table: poll 1 comes before the
    // download, and the table's four rows stay below the interval of 50.
    const struct Case {
        const char* name;
        std::string download;
        size_t fail_after;  // the source fails there (npos: never)
        int stop_at_poll;
        const char* failing_hook;
        bool last_time_ok, integrity_fails, pending;
        int code;
        // 0 stands for no check; the hook failures, for instance, are simulated and report nothing
        // themselves.
        unsigned message;  // the error reported
        bool end_hook;
    } cases[] = {
        {"an operation byte that means nothing", bad_operation, std::string::npos, -1, "", true, false, false,
         8, 8913, true},
        {"cut inside the second table", good.substr(0, good.size() - 30000), std::string::npos, -1, "", true,
         false, false, 8, 8913, true},
        {"cut before the second table", good.substr(0, good.find('\x0a')), std::string::npos, -1, "", true,
         false, false, 8, 8913, true},
        {"the source fails", good, good.size() - 30000, -1, "", true, false, false, 6, 8954, true},
        {"a row the database refuses", parent_rows({{number(3), bytes("first")}}) + std::string(2, '\0'),
         std::string::npos, -1, "", true, false, false, 1, 8888, true},
        {"the begin hook fails", good, std::string::npos, -1, "download_begin", true, false, false, 1, 0,
         false},
        {"a table's begin hook fails", good, std::string::npos, -1, "table name=child", true, false, false, 1,
         0, true},
        {"a table's end hook fails", good, std::string::npos, -1, "table_end|table name=parent", true, false,
         false, 1, 0, true},
        {"the end hook fails", good, std::string::npos, -1, "download_end", true, false, false, 1, 0, true},
        {"the user stops at once", good, std::string::npos, 1, "", true, false, false, 5, 13959, false},
        {"the user stops at a table's end", good, std::string::npos, 2, "", true, false, false, 5, 13959,
         true},
        {"the last download time is not stored", good, std::string::npos, -1, "", false, false, false, 1, 0,
         true},
        {"the integrity question fails", good, std::string::npos, -1, "", true, true, false, 1, 0, true},
        {"a downloaded row has an upload pending", good, std::string::npos, -1, "", true, false, true, 1,
         11217, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Messages gather in a global list, so it is emptied to make the counts below belong to
        // this case.
        synctest::g_texts.clear();
        RecordingApplyRun run;
        run.stop_at_poll = c.stop_at_poll;
        run.failing_hook = c.failing_hook;
        run.last_time_ok = c.last_time_ok;
        ScriptedIntegrity ri;
        ri.fail = c.integrity_fails;
        DownloadApplyOptions options;
        if (c.pending) options.pending = &pending;
        std::unique_ptr<RPInputSyncStream> s;
        // Only a case with a failure offset gets the failing source. The two "cut" cases use a
        // shortened string that ends normally.
        if (c.fail_after != std::string::npos)
            s = std::make_unique<FailingBytes>(c.download, c.fail_after);
        else
            s = std::make_unique<DownloadBytes>(c.download);
        EXPECT_EQ(apply(s.get(), &run, &ri, options), c.code);
        if (c.message) {
            EXPECT_EQ(count(errors(), c.message), 1u) << testing::PrintToString(errors());
        }
        EXPECT_EQ(count(messages(), 8902), 1u);
        const bool ended = std::find(run.events.begin(), run.events.end(), "sp_hook_dbvzsync_download_end") !=
                           run.events.end();
        EXPECT_EQ(ended, c.end_hook);
        // Gives the comparison its force: had the failed download left uncommitted rows behind,
        // this commit would make them permanent and contents() would differ.
        ASSERT_EQ(db()->Commit(), 1);  // whatever the client's connection still held
        EXPECT_EQ(contents(), before);
    }
}

TEST_F(DownloadApplyTest, TheUserIsAskedEveryFiftyRows) {
    const struct {
        const char* name;
        int rows;
        bool delete_all_first;
        // With 50 rows there is one poll before the download, one at row 50 and one at the end of
        // each table, which makes 4. 49 rows miss the one in the middle and 100 rows add a fifth.
        // The delete-all polls with zero rows processed, hence 4 again.
        int polls;  // the one before the download and the one at each table's end included
    } cases[] = {
        {"49 rows", 49, false, 3},   {"50 rows", 50, false, 4},          {"51 rows", 51, false, 4},
        {"100 rows", 100, false, 5}, {"a delete-all first", 0, true, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string d;
        // Ids from 100 up keep clear of the two original parents, and the names must differ
        // because of the unique index.
        for (int k = 0; k < c.rows; ++k)
            d += parent_rows({{number(100 + k), bytes("r" + std::to_string(k))}});
        d.push_back(0);
        // Placed after the parent's closing 0, so it empties the child table.
        if (c.delete_all_first) d.push_back(10);
        d.push_back(0);
        RecordingApplyRun run;
        ScriptedIntegrity ri;
        DownloadBytes s(d);
        ASSERT_EQ(apply(&s, &run, &ri), 0) << testing::PrintToString(errors());
        EXPECT_EQ(run.polls, c.polls);
        // These downloads succeed and are committed, so each case has to be undone by hand before
        // the next one runs on the same tables.
        ASSERT_GE(admin_.run("DELETE FROM DBA.parent WHERE id >= 100"), 0);
        if (c.delete_all_first) {
            ASSERT_EQ(admin_.run("INSERT INTO DBA.child VALUES (10, 1, 'ten'), (11, NULL, NULL)"), 0);
        }
        ASSERT_EQ(admin_.run("COMMIT"), 0);
    }
}

// The table and the role in each prepared answer decide how far the pass gets: to the deletion, to
// a message that the table or role is unknown, or to a failing hook.
TEST_F(DownloadApplyTest, ForeignKeyViolationsAreResolvedOneAtATime) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> answers;
        // The trailing "|" ends the hook's name in the logged text. The logging hook, called
        // "download_log_ri_violation", does not contain this text and therefore still succeeds.
        std::string failing_hook;
        int code;
        std::vector<std::string> resolved;
        // An unknown table or role is shown as a message while the code stays 0, because the pass
        // leaves the decision to the commit.
        unsigned message;
    } cases[] = {
        {"two violations",
         {{"child", role_}, {"child", role_}},
         "",
         0,
         {"parent>child:" + role_, "parent>child:" + role_},
         0},
        {"a table not in the download", {{"elsewhere", role_}}, "", 0, {}, 13758},
        {"a role the table does not have", {{"child", "no_such_role"}}, "", 0, {}, 13759},
        {"the violation hook fails", {{"child", role_}}, "download_ri_violation|", 1, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        synctest::g_texts.clear();
        RecordingApplyRun run;
        run.failing_hook = c.failing_hook;
        ScriptedIntegrity ri;
        ri.answers = c.answers;
        // Two closing zeros are two tables without operations, which leaves the integrity pass as
        // the one step with work to do.
        DownloadBytes s(std::string(2, '\0'));
        EXPECT_EQ(apply(&s, &run, &ri), c.code) << testing::PrintToString(errors());
        EXPECT_EQ(ri.resolved, c.resolved);
        if (c.message) {
            EXPECT_EQ(count(messages(), c.message), 1u) << testing::PrintToString(messages());
        }
        if (!c.resolved.empty()) {
            const std::string hook =
                "sp_hook_dbvzsync_download_log_ri_violation|Foreign key table=child|Primary key "
                "table=parent|Role name=" +
                role_;
            // The logging hook must have seen child, parent and role by name.
            EXPECT_NE(std::find(run.events.begin(), run.events.end(), hook), run.events.end());
        }
    }
}

// The database reports a violation whose delete finds no row to remove (asked again it would
// report the same): the pass ends at once and leaves it to the commit instead of asking for ever.
TEST_F(DownloadApplyTest, AViolationWhoseDeleteFindsNothingEndsThePass) {
    testkit::EsqlControlScope scope;
    const std::string answer = "SELECT 'child', '" + role_ + "'";
    // While this rule is in force, the question about violations is answered with the same child
    // and role each time, although the data holds no violation.
    const int rule = testkit::esql_script_rows("select tzap, kzap from SYS.DUMMY", 0, answer.c_str());
    // A pass that asked for ever is stopped here after many questions, so that the test ends.
    std::atomic<bool> done{false}, looped{false};
    // Watches the rule's hits from a second thread. Past 100 it drops the control, so the next
    // question reaches the real database and an endless pass comes to an end.
    std::thread guard([&] {
        while (!done) {
            if (esqlrt_control_script_hits(rule) > 100) {
                looped = true;
                esqlrt_control_reset();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    RecordingApplyRun run;
    SyncDBIntegrity ri(db());
    DownloadBytes s(std::string(2, '\0'));
    const int code = apply(&s, &run, &ri);
    // Must come before join(): without it the guard would keep waiting in a run that did not loop.
    done = true;
    guard.join();
    EXPECT_FALSE(looped);
    // The commit goes through because the violation existed only in the scripted answer.
    EXPECT_EQ(code, 0) << testing::PrintToString(errors());
    EXPECT_EQ(std::count_if(run.events.begin(), run.events.end(),
                            [](const std::string& e) {
                                // Matches the start of the logged text, so the logging hook, whose
                                // name differs after "download_", is not counted.
                                return e.rfind("sp_hook_dbvzsync_download_ri_violation|", 0) == 0;
                            }),
              1);
    EXPECT_EQ(contents(), "1:first,2:second / 10:3,11:");  // nothing deleted
}

}  // namespace

namespace {

using namespace dltest;

// Where a download may be cut: every field boundary of the download, every chunk header of its
// framed response, and a seeded sample of bytes between them.
TEST_F(DownloadApplyTest, ADownloadCutAnywhereFailsCleanly) {
    // The download, with the offset after each field.
    std::vector<size_t> fields = {0};
    std::string d;
    // Appends a piece and notes the offset behind it, which makes every field boundary a place to
    // cut.
    auto add = [&](const std::string& piece) {
        d += piece;
        fields.push_back(d.size());
    };
    add("\x04");
    add("abcd");
    const auto pc = peer_columns(parent_, false);
    for (int id : {3, 1}) {
        add("\x01");
        // The encoded row begins with its operation byte. That byte was added separately above, so
        // the slices below start at position 1.
        const std::string row = sp::encode_download_row(
            1, pc, {number(id), bytes("name" + std::to_string(id))}, parent_->bitmap_bytes);
        add(row.substr(1, parent_->bitmap_bytes));  // the bitmap
        add(row.substr(1 + parent_->bitmap_bytes, 1));
        add(row.substr(2 + parent_->bitmap_bytes));
    }
    add(parent_rows({{number(2)}}, 2));
    add(std::string(1, '\0'));
    add("\x0a");
    const std::string child = sp::encode_download_row(
        1, peer_columns(child_, false), {number(12), number(3), bytes(std::string(300000, 'n'))},
        child_->bitmap_bytes, 30000);
    size_t at = 0;
    // longer than the stream's buffer, so that a framed cut is met while rows are applied
    const size_t image_end = child.size() - (300000 + 10 * 2 + 2);  // ten chunks and the end
    // The operation byte, the bitmap and the rest of the image; together they advance at to
    // image_end, where the first chunk header stands.
    for (size_t piece : {size_t(1), size_t(child_->bitmap_bytes), image_end - 1 - child_->bitmap_bytes}) {
        add(child.substr(at, piece));
        at += piece;
    }
    while (at < child.size()) {  // the long value's chunk headers and bytes
        // The length is two bytes, high byte first: 0x75 0x30 gives 117 * 256 + 48 = 30000. The
        // end mark has length 0 and so adds the same offset twice, which merely repeats a cut.
        const size_t n = size_t(uint8_t(child[at])) << 8 | uint8_t(child[at + 1]);
        add(child.substr(at, 2));
        add(child.substr(at + 2, n));
        at += 2 + n;
    }
    add(std::string(1, '\0'));
    // Confirms that the pieces were recorded up to the very end of the download.
    ASSERT_EQ(fields.back(), d.size());

    const std::string before = contents();
    // A fixed seed keeps the sampled cuts the same from run to run.
    std::mt19937 rng(68);
    // The last offset is left out, since cutting there would leave the complete download, which
    // succeeds. Offset 0 stays in as the empty download.
    std::vector<size_t> cuts(fields.begin(), fields.end() - 1);
    for (int k = 0; k < 40; ++k) cuts.push_back(rng() % d.size());
    for (size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(d.size()));
        synctest::g_texts.clear();
        RecordingApplyRun run;
        ScriptedIntegrity ri;
        DownloadBytes s(d.substr(0, cut));
        // The source ends here without an error of its own, so each cut is reported as damage
        // rather than as a stream failure.
        EXPECT_EQ(apply(&s, &run, &ri), 8);
        EXPECT_EQ(count(errors(), 8913), 1u) << testing::PrintToString(errors());
        EXPECT_EQ(count(messages(), 8902), 1u);
        ASSERT_EQ(db()->Commit(), 1);
        ASSERT_EQ(contents(), before);
    }

    // The framed response cut inside and after each chunk header: the server's stream ends.
    const std::string framed = sp::frame_message(5, VZRESP_ROWPACK_DOWNLOAD, d, 4000, true);
    std::vector<size_t> framed_cuts;
    for (size_t o = 0; o < framed.size();) {
        size_t used = 0;
        sp::Chunk chunk;
        bool bad = false;
        ASSERT_TRUE(sp::decode_chunk(framed.substr(o), &used, &chunk, &bad));
        // What decode_chunk consumed beyond the data is the chunk's header.
        const size_t header = used - chunk.data.size();
        // Cuts just before the header, one byte into it, halfway through it and right behind it.
        for (size_t k : {size_t(0), size_t(1), header / 2, header}) framed_cuts.push_back(o + k);
        o += used;
    }
    for (int k = 0; k < 20; ++k) framed_cuts.push_back(rng() % framed.size());
    size_t applied = 0;
    for (size_t cut : framed_cuts) {
        SCOPED_TRACE("framed cut at " + std::to_string(cut));
        synctest::g_texts.clear();
        Response r(d, cut);
        if (!r.ok) continue;  // the response's first chunk itself did not come
        RecordingApplyRun run;
        ScriptedIntegrity ri;
        DirectReadSyncStream s(&r.reader);
        const int code = apply(&s, &run, &ri);
        // As in the cuts above, the commit would bring to light any row that the rollback had
        // missed.
        ASSERT_EQ(db()->Commit(), 1);
        ASSERT_EQ(contents(), before);
        if (code == -1) continue;  // the stream's first fill failed: nothing was applied
        ++applied;
        // Depending on where the response breaks off, the stream reports a failed source or
        // damaged content; either way exactly one of the two errors must appear.
        EXPECT_TRUE(code == 6 || code == 8) << code;
        EXPECT_EQ(count(errors(), 8913) + count(errors(), 8954), 1u) << testing::PrintToString(errors());
        EXPECT_EQ(count(messages(), 8902), 1u);
    }
    // Cuts that come too early are skipped above. More than half must still reach DownloadApply,
    // or the loop would pass without having checked much.
    EXPECT_GT(applied, framed_cuts.size() / 2);
}

}  // namespace
