// Test support for the synchronization client's layers: numbered message texts for every message
// they report, the tools started, and a run's output sink whose texts are kept per kind.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dbtools/sync/driver/sync_schedule.h"
#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_db_test_util.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_output.h"
#include "frame/frame.h"
#include "kxtool.h"
#include "testkit/esql_client.h"
#include "testkit/esql_db.h"
#include "testkit/numbered_messages.h"
#include "testkit/resfile_writer.h"

namespace synctest {

// Collects what the synchronization client reports and gives tests a numbered message catalogue, a
// running tool environment and databases to work on. The keep_ callbacks push each text into the
// one global g_texts under its lock, and the fixture's static readers copy the texts out again for
// count(). ClientFixture brings up the message resources, the tools, the output sink and the error
// reporter in that order and takes them down in reverse. ClientDatabaseFixture adds a temporary
// folder with a database, which a test has to create before it uses connect_string().
struct Texts {
    // Held by the callbacks while they push and by the fixture's readers while they copy, so a
    // reader never walks a vector that is just being enlarged.
    std::mutex lock;
    // Each vector keeps its texts in order of arrival, so a test can check the sequence within one
    // kind but not between two kinds.
    std::vector<std::string> errors, warnings, messages;
    void clear() {
        std::lock_guard<std::mutex> g(lock);
        errors.clear();
        warnings.clear();
        messages.clear();
    }
};
// The callbacks are plain function pointers without a context argument, so the texts have to live
// in a global. Being inline, it is one object even when several test sources include this header.
inline Texts g_texts;

// As in the other two callbacks, a null text is kept as an empty one. That way each call adds
// exactly one entry, and no std::string is built from a null pointer.
inline short keep_error(const char* t) {
    std::lock_guard<std::mutex> g(g_texts.lock);
    g_texts.errors.push_back(t ? t : "");
    return 1;
}
inline short keep_warning(const char* t) {
    std::lock_guard<std::mutex> g(g_texts.lock);
    g_texts.warnings.push_back(t ? t : "");
    return 1;
}
inline short keep_message(const char* t) {
    std::lock_guard<std::mutex> g(g_texts.lock);
    g_texts.messages.push_back(t ? t : "");
    return 1;
}

// Every text of the client's database layer, options and hooks, by number.
inline std::vector<testkit::NumberedText> client_texts() {
    // Each insert is preceded by a bar, so a kept text reads as its number followed by the
    // arguments. 14841 with an owner and a procedure becomes "#14841|owner|procedure", which is
    // the form count() looks for. An insert without a type takes a string, while !u!, !d! and
    // !llu! take numbers. The types must match what the reporting call passes: 14774 is raised
    // with two strings and two unsigned counts, hence "|%1|%2|%3!u!|%4!u!".
    return {
        // The command sequence.
        {15121, "|%1"},
        {15123, ""},
        {8918, ""},
        {19902, "|%1"},
        {10393, ""},
        {10394, ""},
        {13348, ""},
        {26722, ""},
        {26723, ""},
        {19727, "|%1"},
        {19741, "|%1"},
        {19742, ""},
        {19743, ""},
        {19903, "|%1|%2|%3"},
        {19904, "|%1|%2|%3"},
        {19905, "|%1|%2|%3"},
        {19906, "|%1"},
        // The connection to the server.
        {8917, "|%1|%2"},
        {14173, ""},
        {26715, "|%1|%2"},
        {26716, "|%1"},
        {8986, "|%1"},
        {14413, "|%1|%2"},
        {14907, ""},
        {8953, ""},
        {25720, "|%1"},
        {25732, "|%1!u!"},
        {25735, "|%1"},
        {8977, ""},
        {18431, "|%1|%2|%3"},
        {13742, "|%1"},
        {11344, ""},
        {18685, "|%1|%2|%3"},
        {13849, ""},
        {14132, ""},
        {13845, "|%1!u!"},
        {9849, "|%1"},
        {9850, "|%1"},
        {19887, "|%1"},
        {8888, "|%1!d!|%2"},
        {19939, ""},
        {17396, ""},
        {17397, ""},
        {8914, ""},
        {14310, ""},
        {8815, ""},
        {29105, "|%1|%2"},
        {8948, ""},
        {18519, ""},
        {18518, ""},
        {25344, ""},
        {8933, ""},
        {9462, ""},
        {9463, ""},
        {15161, ""},
        {15026, ""},
        {15027, ""},
        {14311, ""},
        {8915, ""},
        {8816, ""},
        {8813, ""},
        {9892, ""},
        {9893, ""},
        {10736, "|%1"},
        {9896, "|%1"},
        {9894, "|%1"},
        {9895, "|%1"},
        {10629, "|%1|%2"},
        {15164, ""},
        {15163, "|%1"},
        {13743, "|%1"},
        {14786, "|%1"},
        {17017, ""},
        {14841, "|%1|%2"},
        {14774, "|%1|%2|%3!u!|%4!u!"},
        {14775, ""},
        {17072, "|%1"},
        {14778, "|%1|%2|%3|%4"},
        {14798, "|%1"},
        {14799, "|%1"},
        {14832, "|%1|%2"},
        {29864, "|%1"},
        {9464, ""},
        {9339, "|%1"},
        {9340, "|%1"},
        {9355, "|%1"},
        {8907, ""},
        {8905, ""},
        {25733, "|%1|%2|%3"},
        {9181, "|%1"},
        {15111, "|%1|%2"},
        {10949, "|%1|%2"},
        {9337, "|%1"},
        {11342, ""},
        {25717, "|%1"},
        {29104, "|%1|%2|%3"},
        {25718, "|%1"},
        {8913, ""},
        {8900, ""},
        {8901, ""},
        {8902, ""},
        {8911, "|%1|%2"},
        {8909, "|%1!u!|%2"},
        {8910, "|%1!u!|%2"},
        {10241, "|%1!u!|%2"},
        {8904, ""},
        {8903, ""},
        {10888, "|%1"},
        {11217, ""},
        {13959, ""},
        {13758, "|%1|%2|%3"},
        {13759, "|%1|%2"},
        {9045, "|%1|%2"},
        {8954, ""},
        {11291, ""},
        {29927, "|%1|%2"},
        {29975, "|%1|%2"},
        {5034, ""},  // the system's reason for ENOSPC
        {29783, "|%1|%2"},
        {10398, "|%1!llu!"},
        {10399, "|%1!llu!"},
        {10032, ""},
        {8943, ""},
        {19908, ""},
        {10709, ""},
        {19992, ""},
        {19993, ""},
        {25713, "|%1|%2"},
        {14168, "|%1|%2!llu!"},
        {25714, "|%1"},
        {25715, "|%1|%2"},
        {25716, "|%1"},
        {19809, ""},
        {14643, ""},
        {14792, ""},
        {14793, ""},
        {19915, "|%1|%2"},
        {14777, ""},
        {29861, "|%1"},
        {29862, "|%1"},
        {25722, ""},
        {25723, ""},
        {25724, ""},
        {19725, "|%1|%2"},
        {25734, "|%1"},
        {10296, "|%1!d!"},
        {25737, "|%1|%2|%3"},
        {13758, "|%1|%2|%3"},
        {13759, "|%1|%2"},
        {9045, "|%1|%2"},
        {14518, "|%1|%2!u!"},
        {9890, ""},
        {9877, ""},
        {25730, "|%1|%2"},
        {25731, "|%1!u!"},
        {9907, "|%1|%2|%3"},
        {9905, "|%1|%2"},
        {9906, "|%1|%2|%3|%4"},
        {11283, "|%1"},
        {11284, "|%1"},
        {11332, "|%1!u!|%2!u!"},
        {8908, ""},
        {26717, ""},
        {25736, "|%1|%2"},
        {9820, "|%1"},
        {8945, "|%1"},
        {8952, "|%1"},
        {29112, "|%1|%2|%3"},
        {8949, ""},
        {19915, "|%1|%2"},
        {14777, ""},
        {19744, ""},
        {8936, "|%1!u!|%2"},
        {8937, "|%1!u!|%2"},
        {8929, "|%1"},
        {8934, ""},
        {8935, ""},
        {9091, ""},
        {9092, ""},
        {25711, "|%1|%2"},
        {10375, "|%1|%2!u!"},
        {10376, "|%1!u!|%2!u!"},
        {10377, "|%1!u!"},
        {25712, "|%1"},
        {25760, ""},
        {11290, "|%1"},
        {29926, "|%1|%2"},
        {29928, "|%1"},
        {29929, "|%1|%2"},
        {11292, ""},
        {11326, "|%1!u!"},
        {11328, "|%1!u!"},
        {11329, "|%1|%2!u!|%3|%4!u!"},
        {11330, "|%1!u!|%2!u!"},
        {11331, "|%1!u!|%2!u!"},
        {11334, "|%1!u!|%2|%3!u!"},
        {11301, "|%1|%2"},
        {11333, "|%1|%2"},
        {11303, "|%1|%2"},
        {11302, "|%1|%2"},
        {11304, "|%1|%2|%3!u!"},
        {11305, "|%1!u!|%2!u!"},
        {11306, "|%1|%2"},
        {11307, "|%1!u!|%2!u!"},
        {11308, "|%1!u!|%2!u!"},
        {11316, "|%1|%2|%3!u!|%4!u!"},
        {19894, "|%1|%2|%3"},
        {11324, ""},
        {19895, "|%1"},
        {11317, ""},
        {11318, "|%1"},
        {11319, "|%1|%2"},
        {11320, ""},
        {11322, "|%1!d!|%2|%3!d!"},
        {11282, ""},
        {19900, "|%1"},
        {19896, "|%1|%2|%3"},
        {11277, ""},
        {11312, "|%1"},
        {11286, "|%1!u!"},
        {13335, "|%1"},
        {11288, "|%1!u!"},
        {11313, "|%1|%2!u!"},
        {11314, "|%1"},
        {19899, "|%1|%2!d!"},
        {11310, "|%1"},
        {13337, "|%1"},
        {11309, "|%1"},
        {13829, "|%1"},
        {13830, "|%1"},
        {13831, "|%1"},
        {13832, "|%1|%2"},
        {13833, "|%1|%2"},
        {13834, "|%1|%2"},
        {13836, "|%1|%2"},
        {13837, "|%1|%2"},
        {13842, ""},
        {13843, ""},
        {18544, ""},
        {13851, "|%1"},
        {15039, "|%1|%2"},
        {15040, "|%1|%2"},
        {29111, "|%1|%2"},
        {13828, ""},
        {15041, ""},
        {15047, "|%1!d!|%2!d!|%3!d!|%4!d!|%5!d!|%6!d!"},
        {17348, "|%1!d!|%2!d!"},
        {15031, "|%1!d!|%2|%3"},
        {15032, "|%1!d!|%2!d!|%3"},
    };
}

// A record for DBSynchronizeLog on the database of connect (kept by the caller), its errors,
// warnings, messages and progress texts kept in g_texts, the caller's thread answering with queue.
inline void fill_run_record(a_sync_db* r, char* connect, unsigned short (*queue)(unsigned)) {
    // Clears the whole record first, so the callbacks and options that are not set below are null
    // or zero instead of stack leftovers.
    memset(r, 0, sizeof *r);
    r->version = 17008;
    r->errorrtn = keep_error;
    r->warningrtn = keep_warning;
    r->msgrtn = keep_message;
    // Progress texts land in the same vector as ordinary messages, so a test that counts messages
    // sees both, mixed in order of arrival.
    r->progress_msg_rtn = keep_message;
    r->msgqueuertn = queue;
    // Only the pointer is stored, so the caller's buffer has to outlive the record.
    r->connect_string = connect;
    r->hide_connect_string = r->hide_passwords = 1;
}

// Resources, the tools, and a run's sink and reporter on this thread.
class ClientFixture : public ::testing::Test {
  protected:
    // The message texts of the run (a fixture adds those of the messages it reads).
    virtual std::vector<testkit::NumberedText> texts() const { return client_texts(); }
    void SetUp() override {
        // texts() is virtual, so a derived fixture's additions are already included here. The
        // resources exist before the tools start and are released after the tools end.
        res_ = std::make_unique<testkit::ScopedResources>(testkit::numbered_messages(texts()));
        a_tools_init_parms init = {nullptr};
        ToolsInit(&init);
        // g_texts outlives a single test, so texts from an earlier test in the same process would
        // otherwise be counted in this one.
        g_texts.clear();
        out_ = SyncOutput::AllocOutputObj(keep_error, keep_warning, nullptr, keep_message, nullptr, nullptr,
                                          nullptr, 0);
        // A fatal failure here skips the test body, but TearDown still runs, so its steps also
        // have to cope with a setup that stopped at this point.
        ASSERT_NE(out_, nullptr);
        // Called for its effect, so the returned reporter is not kept. FreeSyncError in TearDown
        // is the counterpart.
        SyncError::GetSyncError();
    }
    void TearDown() override {
        SyncStringTranslator::SetDBCharset(nullptr);  // a connect sets the process-wide translator
        // The reporter goes before the sink, the reverse of the order in which SetUp made them.
        SyncError::FreeSyncError();
        SyncOutput::FreeOutputObj();
        a_tools_init_parms init = {nullptr};
        ToolsFini(&init);
        // Reset by hand instead of being left to the destructor, so that the release comes right
        // after ToolsFini and belongs to TearDown.
        res_.reset();
    }
    static std::vector<std::string> errors() {
        std::lock_guard<std::mutex> g(g_texts.lock);
        // The return value is copied while the guard is still held, so the caller can walk its own
        // copy without the lock.
        return g_texts.errors;
    }
    static std::vector<std::string> warnings() {
        std::lock_guard<std::mutex> g(g_texts.lock);
        return g_texts.warnings;
    }
    static std::vector<std::string> messages() {
        std::lock_guard<std::mutex> g(g_texts.lock);
        return g_texts.messages;
    }
    // Texts of one kind that start with "#<number>".
    static size_t count(const std::vector<std::string>& texts, unsigned number) {
        // The prefix alone is not enough, because a short number can begin a longer one. With
        // number 1484 the prefix "#1484" also starts "#14841|a|b", but the next character is '1',
        // neither the end nor a bar, so that text is not counted.
        const std::string prefix = "#" + std::to_string(number);
        size_t n = 0;
        for (const std::string& t : texts)
            if (t.rfind(prefix, 0) == 0 && (t.size() == prefix.size() || t[prefix.size()] == '|')) ++n;
        return n;
    }
    std::unique_ptr<testkit::ScopedResources> res_;
    // Not owned through this pointer: the object is released by the static FreeOutputObj, so a
    // test must not delete it.
    SyncOutput* out_ = nullptr;
};

// A new database at path whose transaction log is log (an upload is scanned from it), made by a
// utility database's CREATE DATABASE, with the PUBLIC settings of the options the client sets and the
// replication role of DBA; `create` adds clauses to the CREATE DATABASE. False with the reason in error.
inline bool make_logged_database(const std::string& utility, const std::string& path, const std::string& log,
                                 std::string* error, const std::string& create = "") {
    testkit::EsqlConnection u;
    if (u.connect("UID=DBA;PWD=sql;DBF=" + utility) != 0 ||
        u.run("CREATE DATABASE '" + path + "' LOG ON '" + log + "' DBA PASSWORD 'sql'" + create) != 0) {
        *error = testkit::esql_message(&u.ca);
        return false;
    }
    // Roles and PUBLIC options belong to a database, so they need a connection to the new one. The
    // first connection is to the utility database and could only create it.
    testkit::EsqlConnection c;
    if (c.connect("UID=DBA;PWD=sql;DBF=" + path) != 0) {
        *error = testkit::esql_message(&c.ca);
        return false;
    }
    std::vector<std::string> setup = {"GRANT ROLE \"MANAGE REPLICATION\" TO DBA"};
    // An option listed without a value gives no statement and keeps whatever value the new
    // database was created with.
    for (const auto& option : client_database_spec().public_options)
        if (!option.second.empty())
            setup.push_back("SET OPTION PUBLIC." + option.first + " = '" + option.second + "'");
    // Has to stay last in the list, as it makes the statements before it permanent.
    setup.push_back("COMMIT");
    // Stops at the first statement that fails and puts its text in front of the message, so the
    // failing step can be told from the error alone. The database created above is not removed.
    for (const std::string& sql : setup)
        if (c.run(sql) != 0) {
            *error = sql + ": " + testkit::esql_message(&c.ca);
            return false;
        }
    return true;
}

// The client's fixture over a new database of the client's spec in a folder of its own.
class ClientDatabaseFixture : public ClientFixture {
  protected:
    // The assertion returns from this helper only, not from the test that called it. A test that
    // must not go on without a database has to check HasFatalFailure() or wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    void make_database(const char* name) {
        path_ = dir_.file(name);
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(path_, client_database_spec(), &error)) << error;
    }
    // The same with a transaction log beside it, as a database the client uploads from.
    void make_logged_database(const char* name) {
        // CREATE DATABASE is itself a statement and needs a connection, so a plain helper database
        // is made first in the same folder.
        const std::string utility = dir_.file("utility.db");
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(utility, testkit::EsqlDbSpec{}, &error)) << error;
        path_ = dir_.file(name);
        // The qualifier is needed because this member hides the free function of the same name.
        // The log's name is the database's with ".log" added, so "a.db" gets "a.db.log".
        ASSERT_TRUE(synctest::make_logged_database(utility, path_, path_ + ".log", &error)) << error;
    }
    // Names a database only after one of the two make_ methods has set path_. The password is the
    // one both ways of creating the database give to DBA.
    std::string connect_string() const { return "UID=DBA;PWD=sql;DBF=" + path_; }
    // As a member it lives until the fixture object is destroyed, which is after TearDown, so the
    // files are still there while the tools shut down.
    testkit::TempDir dir_;
    std::string path_;
};

// One scheduled upload made of given subscriptions of a remote user, as the schedule hands one on.
class SubscriptionsItem : public ScheduledUpload {
  public:
    // The row pointers are kept, not the rows, and nothing here frees them. The caller has to keep
    // the rows alive for as long as the item is in use.
    SubscriptionsItem(std::string user, std::vector<SyssyncRow*> rows)
        : user_(std::move(user)), rows_(std::move(rows)) {}
    uint32_t GetSubscriptionCnt() const override { return uint32_t(rows_.size()); }
    SyssyncRow* GetFirstSubscription() override {
        // Rewinding here lets several stages walk the same item one after another, but two walks
        // cannot overlap because they share at_.
        at_ = 0;
        return GetNextSubscription();
    }
    // At the end it returns null and leaves at_ alone, so further calls give null again. With two
    // rows the calls give row 0, row 1, null, null. A null pointer stored among the rows would
    // look like the end.
    SyssyncRow* GetNextSubscription() override { return at_ < rows_.size() ? rows_[at_++] : nullptr; }
    // The database and system character set forms are the same string here, so this item does not
    // exercise any translation between the two.
    const char* GetVZUserDB() const override { return user_.c_str(); }
    const char* GetVZUserOS() const override { return user_.c_str(); }
    const char* GetPubNamesDB() const override { return ""; }
    const char* GetPubNamesOS() const override { return ""; }
    const char* GetSubNamesDB() const override { return ""; }
    const char* GetSubNamesOS() const override { return ""; }
    void* GetUserData() const override { return data_; }
    // The pointer is only carried from one caller to the next. The item neither reads nor frees
    // what it points to.
    void SetUserData(void* data) override { data_ = data; }
    uint32_t GetEstRowCnt() const override { return 0; }

  private:
    std::string user_;
    std::vector<SyssyncRow*> rows_;
    size_t at_ = 0;
    void* data_ = nullptr;
};

}  // namespace synctest
