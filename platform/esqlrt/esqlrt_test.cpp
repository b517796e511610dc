// The runtime stand-in over real database files: connections, cursors, long values, arrays,
// SQLCODEs, options, properties, messages, cancel and the test controls.
#include "esqlrt.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "esqlrt_control.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"
#include "testkit/watchdog.h"

namespace {

// The descriptor layout is a binary contract.
static_assert(sizeof(a_sqlvar) == SQLDA_VAR_SIZE, "variable size");
// The variables start directly behind the header, so the address of variable i is the header size
// plus i variable sizes.
static_assert(offsetof(sqlda, sqlvar) == SQLDA_HEADER_SIZE, "header size");
static_assert(offsetof(_sqlca, sqlcode) == 12, "SQLCODE after the identifier and the size");
// The offsets leave eight bytes each for the data and indicator pointers: 8 to 15 for sqldata, 16
// to 23 for sqlind, and the name from 24 on.
static_assert(offsetof(a_sqlvar, sqldata) == 8 && offsetof(a_sqlvar, sqlind) == 16 &&
                  offsetof(a_sqlvar, sqlname) == 24,
              "variable fields");

// A descriptor with buffers the test owns.
class Vars {
  public:
    // Takes one pair of type and length for each variable. The vectors get their full size before
    // any address is taken and are not resized later, so the pointers placed in the descriptor
    // stay good for the object's life. The object must not be copied: both copies would free the
    // same descriptor.
    explicit Vars(std::vector<std::pair<int, int>> types) : d_(alloc_sqlda(types.size())) {
        d_->sqld = static_cast<int16_t>(types.size());
        bufs_.resize(types.size());
        inds_.resize(types.size(), 0);
        for (size_t i = 0; i < types.size(); ++i) {
            int type = types[i].first, len = types[i].second;
            // For texts with a length prefix len includes the two prefix bytes, so a VARCHAR of 40
            // holds 38 bytes of text. The sixteen spare bytes also leave a real buffer when a test
            // passes a length of -1.
            size_t size = len + 16;
            if (ESQL_TYPE_BASE(type) == ESQL_TYPE_LONGBINARY || ESQL_TYPE_BASE(type) == ESQL_TYPE_LONGVARCHAR)
                size = sizeof(a_long_value_header) + len;
            bufs_[i].assign(size, 0);
            a_sqlvar& v = d_->sqlvar[i];
            v.sqltype = static_cast<int16_t>(type);
            v.sqllen = static_cast<int16_t>(len);
            v.sqldata = bufs_[i].data();
            // The low bit of the type marks a variable that can be null. Without it there is no
            // indicator, which is how tests provoke SQLE_NO_INDICATOR.
            v.sqlind = (type & 1) ? &inds_[i] : nullptr;
            // A long variable's room is told in its header, because sqllen has only 16 bits: a
            // length of 70000 would arrive there as 4464.
            if (ESQL_TYPE_BASE(type) == ESQL_TYPE_LONGBINARY || ESQL_TYPE_BASE(type) == ESQL_TYPE_LONGVARCHAR)
                reinterpret_cast<a_long_value_header*>(bufs_[i].data())->array_len = len;
        }
    }
    // Only the descriptor is released here; the data and indicators belong to the vectors.
    ~Vars() { free_sqlda(d_); }
    sqlda* get() { return d_; }
    int16_t ind(int i) const { return inds_[i]; }
    // Reads the two-byte length and then that many bytes, so zero bytes inside a binary value
    // survive. It also serves BINARY variables, which have the same layout.
    std::string varchar(int i) const {
        uint16_t n;
        memcpy(&n, bufs_[i].data(), 2);
        return std::string(bufs_[i].data() + 2, n);
    }
    std::string str(int i) const { return std::string(bufs_[i].data()); }
    int32_t i32(int i) const {
        int32_t v;
        memcpy(&v, bufs_[i].data(), 4);
        return v;
    }
    // Uses stored_len, the bytes really present, and not array_len, the room offered, nor
    // untrunc_len, the whole value's length.
    std::string longval(int i) const {
        auto* h = reinterpret_cast<const a_long_value_header*>(bufs_[i].data());
        return std::string(bufs_[i].data() + sizeof *h, h->stored_len);
    }
    const a_long_value_header& header(int i) const {
        return *reinterpret_cast<const a_long_value_header*>(bufs_[i].data());
    }
    // Writes prefix and bytes without a check of the room, so the variable must have been declared
    // at least two bytes longer than the text. Clearing the indicator makes a variable that was
    // null a value again.
    void set_varchar(int i, const std::string& s) {
        uint16_t n = static_cast<uint16_t>(s.size());
        memcpy(bufs_[i].data(), &n, 2);
        memcpy(bufs_[i].data() + 2, s.data(), s.size());
        inds_[i] = 0;
    }
    void set_i32(int i, int32_t v) {
        memcpy(bufs_[i].data(), &v, 4);
        inds_[i] = 0;
    }
    // Takes effect only for a type with the low bit set, since the descriptor points to the
    // indicator in that case alone.
    void set_null(int i) { inds_[i] = -1; }

  private:
    sqlda* d_;
    std::vector<std::vector<char>> bufs_;
    std::vector<int16_t> inds_;
};

// Gives each test a database file of its own with ten people, ids 1 to 10, and an initialized but
// unconnected area. A test calls connect() itself, so it can first register things or check the
// refusals. The helpers report through ca_, which means that the SQLCODE they leave there is the
// one the next check sees.
class Esql : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.file("test.db");
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(path_, spec_, &error)) << error;
        // The recursive query fills in "person 1" to "person 10". The photo, notes and uid columns
        // start null in each row, and several tests rely on that for their null cases.
        ASSERT_TRUE(testkit::esql_db_exec(
            path_,
            "CREATE TABLE people (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(20),"
            " photo LONG BINARY, notes LONG VARCHAR, uid UNIQUEIDENTIFIER);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10)"
            " INSERT INTO people SELECT i, 'person ' || i, NULL, NULL, NULL FROM n;",
            &error))
            << error;
        ASSERT_NE(db_init(&ca_), 0);
    }
    void TearDown() override { db_fini(&ca_); }

    // Connects the fixture's own area, or another that the caller has passed to db_init, to the
    // same file. Two areas connected this way are two connections that see only each other's
    // committed work.
    void connect(_sqlca* ca = nullptr) {
        std::string text = "UID=DBA;PWD=sql;DBF=" + path_;
        ASSERT_EQ(db_string_connect(ca ? ca : &ca_, text.c_str()), 1) << message(ca ? ca : &ca_);
    }
    std::string message(const _sqlca* ca = nullptr) {
        char buf[256];
        return sqlerror_message(ca ? ca : &ca_, buf, sizeof buf);
    }
    // Demands a SQLCODE of exactly 0, so a warning or an UPDATE or DELETE that touches no row
    // fails the test too. Statements expected to end otherwise go through dbpp_execute_imm
    // directly.
    void exec(const char* sql) {
        dbpp_execute_imm(&ca_, sql, 0);
        ASSERT_EQ(ca_.sqlcode, 0) << sql << ": " << message();
    }
    // Returns the number the runtime gave the statement, which later calls pass by address. It
    // uses EXPECT because a googletest ASSERT can only return from a function without a value.
    unsigned short prepare(const char* sql, sqlda* out = nullptr, unsigned options = DB_DESCRIBE_OUTPUT) {
        unsigned short n = 0;
        dbpp_prepare_describe_16(&ca_, "cursor", &n, sql, out, nullptr, options);
        EXPECT_EQ(ca_.sqlcode, 0) << sql << ": " << message();
        return n;
    }
    // Prepares, declares and opens in the order the calls need. The cursor then stands before its
    // first row, so a relative fetch of 1 delivers row 1. The statement stays prepared, as its
    // number is not handed back for a drop.
    void open(const char* cursor, const char* sql, sqlda* input = nullptr, unsigned options = 0) {
        unsigned short n = prepare(sql);
        dbpp_declare(&ca_, cursor, "cursor", &n, 0);
        ASSERT_EQ(ca_.sqlcode, 0) << message();
        dbpp_open(&ca_, cursor, input, 0, options);
        ASSERT_EQ(ca_.sqlcode, 0) << message();
    }

    testkit::TempDir dir_;
    testkit::EsqlControlScope control_;
    testkit::EsqlDbSpec spec_;
    std::string path_;
    _sqlca ca_{};
};

// Runs through the ways a connect can end. The refusals come first and leave no connection behind;
// the last two cases succeed and leave two connections open on one area, which the checks after
// the loop depend on.
TEST_F(Esql, ConnectOutcomes) {
    testkit::TempDir other;
    std::string not_db = other.write("plain.txt", std::vector<unsigned char>(2048, 'x'));
    struct Case {
        std::string text;
        int32_t sqlcode;
    } cases[] = {
        {"UID=DBA;PWD=x", SQLE_NO_DATABASE_FILE},
        {"DBF=" + other.file("missing.db"), SQLE_DATABASE_NOT_FOUND},
        {"DBF=" + not_db, SQLE_DATABASE_NOT_FOUND},
        {"DBF='" + path_ + "", SQLE_CONNECT_STRING},
        {"Bogus=1;DBF=" + path_, SQLE_CONNECT_STRING},
        {"DBF", SQLE_CONNECT_STRING},
        {"UID=DBA;PWD=wrong;DBF=" + path_, SQLE_INVALID_LOGON},
        {"UID=nobody;PWD=sql;DBF=" + path_, SQLE_INVALID_LOGON},
        {"PWD=sql;DBF=" + path_, SQLE_INVALID_LOGON},
        {"UID=DBA;DBF=" + path_, SQLE_INVALID_LOGON},
        {"uid=dba; pwd='sql'; dbf = \"" + path_ + "\" ;CS=UTF-8", 0},
        {"UserID=DBA;Password=sql;DatabaseFile=" + path_ + ";ConnectionName=second;AutoStop=YES", 0},
    };
    for (const Case& c : cases) {
        // The return value and the SQLCODE must agree: nonzero exactly when the code is 0. A
        // refused connect must also leave a message to show.
        unsigned short r = db_string_connect(&ca_, c.text.c_str());
        EXPECT_EQ(ca_.sqlcode, c.sqlcode) << c.text << ": " << message();
        EXPECT_EQ(r != 0, c.sqlcode == 0) << c.text;
        if (c.sqlcode) {
            EXPECT_STRNE(message().c_str(), "") << c.text;
        }
    }
    // The named connection is current; ending it falls back to the first.
    char name[32];
    ASSERT_EQ(db_get_property(&ca_, DB_PROP_CONNECTION_NAME, name, sizeof name), 1);
    EXPECT_STREQ(name, "second");
    EXPECT_EQ(db_string_disconnect(&ca_, "CON=second"), 1);
    // Only the first successful connect string named UTF-8 as its set, so this answer shows that
    // the first connection is current again.
    ASSERT_EQ(db_get_property(&ca_, DB_PROP_CLIENT_CHARSET, name, sizeof name), 1);
    EXPECT_STREQ(name, "UTF-8");
    // A name that no connection carries is refused with an error.
    EXPECT_EQ(db_string_disconnect(&ca_, "CON=nobody"), 0);
    EXPECT_EQ(ca_.sqlcode, SQLE_NOT_CONNECTED);
    EXPECT_EQ(db_string_disconnect(&ca_, ""), 1);
    dbpp_execute_imm(&ca_, "SELECT 1", 0);
    EXPECT_EQ(ca_.sqlcode, SQLE_NOT_CONNECTED);

    // A database without users lets nobody in.
    testkit::EsqlDbSpec no_users;
    // The user and password are those that work elsewhere, so the refusal can only come from the
    // empty user list.
    no_users.users.clear();
    std::string bare = other.file("bare.db"), error;
    ASSERT_TRUE(testkit::make_esql_database(bare, no_users, &error)) << error;
    EXPECT_EQ(db_string_connect(&ca_, ("UID=DBA;PWD=sql;DBF=" + bare).c_str()), 0);
    EXPECT_EQ(ca_.sqlcode, SQLE_INVALID_LOGON);

    // An area the runtime was never started for.
    _sqlca stranger{};
    dbpp_execute_imm(&stranger, "SELECT 1", 0);
    EXPECT_EQ(stranger.sqlcode, SQLE_NOT_INITIALIZED);
    char buf[100];
    // Even an area that was not initialized must yield some text for its error.
    EXPECT_STRNE(sqlerror_message(&stranger, buf, sizeof buf), "");
}

// Another program's SQLite file is no database of the server's: refused before anything is written,
// the file, its journal and its folder as they were, whatever journal the program keeps (a WAL
// file, and a journal its writer left behind, which only a writer would undo).
TEST_F(Esql, AnotherProgramsSQLiteFileIsRefusedAsItIs) {
    // Runs statements on a file through SQLite itself, without the runtime. When kept is given,
    // the open connection passes to the caller, who must close it; otherwise it is closed here. An
    // ASSERT inside only leaves the lambda, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    auto app = [](const std::string& path, const std::vector<const char*>& sql, sqlite3** kept = nullptr) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        for (const char* s : sql) ASSERT_EQ(sqlite3_exec(db, s, nullptr, nullptr, nullptr), SQLITE_OK) << s;
        if (kept)
            *kept = db;
        else
            sqlite3_close(db);
    };
    // Three hundred rows of 200 characters make about 60,000 bytes of text, enough to spread over
    // many pages and so to overflow the tiny page cache of the third case.
    const std::vector<const char*> rows = {
        "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)",
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
        " INSERT INTO notes SELECT i, printf('%.200c', 'n') FROM n"};
    struct Case {
        const char* name;
        std::vector<const char*> before;  // run ahead of the rows
        bool left_mid_write;              // copied with its transaction half-way in the file
    } cases[] = {
        {"rollback journal", {}, false},
        {"WAL", {"PRAGMA journal_mode = WAL"}, false},
        {"journal left by a writer", {"PRAGMA cache_size = 2"}, true},
    };
    namespace fs = std::filesystem;
    // Maps each file's name to its whole contents, so that a file added, removed or altered by the
    // connect makes the two maps differ.
    auto folder = [](const std::string& dir) {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::directory_iterator(dir)) {
            std::ifstream in(e.path(), std::ios::binary);
            files[e.path().filename()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return files;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir made, dir;
        const std::string file = dir.file("app.sqlite");
        std::vector<const char*> sql = c.before;
        sql.insert(sql.end(), rows.begin(), rows.end());
        if (c.left_mid_write) {
            // The writer's file and journal as they stand inside its transaction: no process holds
            // the copy's lock, so its journal is one a writer that died left.
            const std::string source = made.file("app.sqlite");
            sqlite3* writer = nullptr;
            // The table is first built and committed with the connection closed. The second call
            // then reopens the file and begins the update, so that the journal holds pages of
            // committed rows.
            ASSERT_NO_FATAL_FAILURE(app(source, sql));
            ASSERT_NO_FATAL_FAILURE(app(
                source, {"PRAGMA cache_size = 2", "BEGIN", "UPDATE notes SET body = printf('%.300c', 'x')"},
                &writer));
            // With a cache of two pages SQLite must write changed pages to the file before the
            // commit, after saving the old ones in the journal. Copying both files now preserves
            // that half-done state.
            fs::copy_file(source, file);
            fs::copy_file(source + "-journal", file + "-journal");
            // Closing rolls the update back in the source only. The copies are already made and
            // keep the unfinished transaction.
            sqlite3_close(writer);
        } else {
            ASSERT_NO_FATAL_FAILURE(app(file, sql));
        }
        const auto before = folder(dir.path());
        // Guards the test's own set-up: a journal no longer than 512 bytes would hold no saved
        // pages, and the case would then prove nothing about an interrupted write.
        if (c.left_mid_write) {
            ASSERT_GT(before.at("app.sqlite-journal").size(), 512u);
        }
        // The user and password are ones that a real database of the tests accepts, so the refusal
        // must come from the file.
        EXPECT_EQ(db_string_connect(&ca_, ("UID=DBA;PWD=sql;DBF=" + file).c_str()), 0);
        EXPECT_EQ(ca_.sqlcode, SQLE_DATABASE_NOT_FOUND);
        EXPECT_EQ(message(), "not a database file: " + file);
        // The maps are compared inside EXPECT_TRUE so that a failure prints this short text and
        // not the bytes of whole files.
        EXPECT_TRUE(folder(dir.path()) == before) << "the folder changed";
    }
}

// Follows one statement from describe to drop. The describe calls come first because they need
// only the statement; the cursor is then opened, moved, misused, closed, opened again and finally
// cut off from its statement.
TEST_F(Esql, CursorMovesOverRealRows) {
    connect();
    // The deleter returns the descriptor to free_sqlda, also at the reset below, where the empty
    // one makes way for one with four variables.
    std::unique_ptr<sqlda, void (*)(sqlda*)> desc(alloc_sqlda(0), free_sqlda);
    unsigned short n = prepare("SELECT id, name, photo, uid FROM people ORDER BY id", desc.get());
    ASSERT_EQ(desc->sqld, 4);  // an empty descriptor learns the count
    desc.reset(alloc_sqlda(4));
    dbpp_describe(&ca_, "cursor", &n, desc.get(), DB_DESCRIBE_OUTPUT);
    ASSERT_EQ(ca_.sqlcode, 0);
    // Types are compared with their low bit, which tells whether the column can be null: id has it
    // clear, while the columns after it have it set.
    EXPECT_EQ(desc->sqlvar[0].sqltype, ESQL_TYPE_INT);  // NOT NULL: no nullable bit
    EXPECT_EQ(desc->sqlvar[1].sqltype, ESQL_TYPE_VARCHAR | 1);
    // VARCHAR(20) of a UTF-8 database: 20 characters of up to four bytes.
    EXPECT_EQ(desc->sqlvar[1].sqllen, 80);
    EXPECT_EQ(std::string(desc->sqlvar[1].sqlname.data, desc->sqlvar[1].sqlname.length), "name");
    // Without DB_DESCRIBE_LONG a long column is described as a plain BINARY. The next describe
    // sets that option and gets the long type for the same column.
    EXPECT_EQ(desc->sqlvar[2].sqltype, ESQL_TYPE_BINARY | 1);
    EXPECT_EQ(desc->sqlvar[3].sqltype, ESQL_TYPE_BINARY | 1);
    EXPECT_EQ(desc->sqlvar[3].sqllen, 16);
    dbpp_describe(&ca_, "cursor", &n, desc.get(), DB_DESCRIBE_OUTPUT | DB_DESCRIBE_LONG);
    EXPECT_EQ(desc->sqlvar[2].sqltype, ESQL_TYPE_LONGBINARY | 1);
    // In this mode the name field carries the name of the column's declared type in place of the
    // column's own name.
    dbpp_describe(&ca_, "cursor", &n, desc.get(), DB_DESCRIBE_USER_TYPES);
    EXPECT_EQ(std::string(desc->sqlvar[3].sqlname.data, desc->sqlvar[3].sqlname.length), "UNIQUEIDENTIFIER");

    dbpp_declare(&ca_, "TABLEDATA", "cursor", &n, 0);
    // The count of the result's rows costs a second run of the query: given only when asked.
    for (unsigned options : {0u, unsigned{DB_OPEN_COUNT}}) {
        dbpp_open(&ca_, "TABLEDATA", nullptr, 0, options);
        ASSERT_EQ(ca_.sqlcode, 0) << message();
        // The second open follows the first without a close and is accepted. It asks for the count
        // and gets 10, where the first, without the option, got 0.
        EXPECT_EQ(ca_.sqlerrd[SQLCA_ROW_COUNT], options ? 10 : 0);
    }

    // Two variables for a result of four columns: the fetch fills the first two columns and
    // ignores the others.
    Vars row({{ESQL_TYPE_INT, 4}, {ESQL_TYPE_VARCHAR | 1, 40}});
    struct Step {
        unsigned position;
        int offset;
        int32_t sqlcode;
        int id;
    } steps[] = {
        {DB_FETCH_RELATIVE, 1, 0, 1},
        {DB_FETCH_RELATIVE, 1, 0, 2},
        {DB_FETCH_RELATIVE, 0, 0, 2},
        {DB_FETCH_RELATIVE, 3, 0, 5},
        {DB_FETCH_RELATIVE, -2, 0, 3},
        {DB_FETCH_ABSOLUTE, -1, 0, 10},
        {DB_FETCH_RELATIVE, 1, SQLE_NOTFOUND, 0},
        {DB_FETCH_RELATIVE, 1, SQLE_NOTFOUND, 0},
        {DB_FETCH_RELATIVE, -1, 0, 10},
        {DB_FETCH_ABSOLUTE, 1, 0, 1},
        {DB_FETCH_RELATIVE, -1, SQLE_NOTFOUND, 0},
        {DB_FETCH_RELATIVE, 1, 0, 1},
    };
    // The steps depend on each other. Relative moves go 1, 2, stay on 2, then 5 and 3; absolute -1
    // is the last row, 10. Two moves beyond the end count as one position, so a single step back
    // finds 10 again. In the same way a step before row 1 leaves the cursor just in front of it.
    for (const Step& s : steps) {
        // The cursor was declared as TABLEDATA and is fetched in small letters, so this also shows
        // that cursor names ignore case.
        dbpp_fetch(&ca_, "tabledata", s.position, s.offset, row.get(), 0, 0);
        ASSERT_EQ(ca_.sqlcode, s.sqlcode) << s.position << " " << s.offset << ": " << message();
        if (s.sqlcode == 0) {
            EXPECT_EQ(row.i32(0), s.id);
            EXPECT_EQ(row.varchar(1), "person " + std::to_string(s.id));
        }
    }
    // Fewer host variables than columns are fine; more are not.
    Vars too_many(
        {{ESQL_TYPE_INT, 4}, {ESQL_TYPE_INT, 4}, {ESQL_TYPE_INT, 4}, {ESQL_TYPE_INT, 4}, {ESQL_TYPE_INT, 4}});
    // Five variables meet four columns, and the fetch is refused although it would only read the
    // present row again.
    dbpp_fetch(&ca_, "TABLEDATA", DB_FETCH_RELATIVE, 0, too_many.get(), 0, 0);
    EXPECT_EQ(ca_.sqlcode, SQLE_BAD_DESCRIPTOR);
    // A null into a variable without an indicator.
    Vars no_ind({{ESQL_TYPE_INT, 4}, {ESQL_TYPE_VARCHAR, 40}, {ESQL_TYPE_BINARY, 40}});
    // The third variable takes photo, which is null in every row, and has no indicator to say so.
    dbpp_fetch(&ca_, "TABLEDATA", DB_FETCH_RELATIVE, 0, no_ind.get(), 0, 0);
    EXPECT_EQ(ca_.sqlcode, SQLE_NO_INDICATOR);

    dbpp_close(&ca_, "TABLEDATA");
    EXPECT_EQ(ca_.sqlcode, 0);
    // A closed cursor and one that was never declared are told apart by different codes.
    dbpp_fetch(&ca_, "TABLEDATA", DB_FETCH_RELATIVE, 1, row.get(), 0, 0);
    EXPECT_EQ(ca_.sqlcode, SQLE_CURSOR_NOT_OPEN);
    dbpp_fetch(&ca_, "NOSUCH", DB_FETCH_RELATIVE, 1, row.get(), 0, 0);
    EXPECT_EQ(ca_.sqlcode, SQLE_CURSOR_NOT_DECLARED);
    // Reopened, the cursor starts again; dropped, its statement is gone.
    dbpp_open(&ca_, "TABLEDATA", nullptr, 0, 0);
    dbpp_fetch(&ca_, "TABLEDATA", DB_FETCH_RELATIVE, 1, row.get(), 0, 0);
    EXPECT_EQ(row.i32(0), 1);
    // The cursor remains declared after its statement is dropped, so the open that follows fails
    // on the statement and not on the cursor.
    dbpp_dropstmt(&ca_, "cursor", &n);
    EXPECT_EQ(ca_.sqlcode, 0);
    dbpp_open(&ca_, "TABLEDATA", nullptr, 0, 0);
    EXPECT_EQ(ca_.sqlcode, SQLE_INVALID_STATEMENT);
}

// An open cursor runs its query again after the call (moving back): it keeps copies of its host
// values. A statement run within a call keeps none.
TEST_F(Esql, HostValuesOutliveTheCallOnlyInOpenCursors) {
    connect();
    // Kept on the heap so that the test can free the host variable while the cursor is still open.
    auto name = std::make_unique<Vars>(std::vector<std::pair<int, int>>{{ESQL_TYPE_VARCHAR, 20}});
    name->set_varchar(0, "person 3");
    open("c", "SELECT id FROM people WHERE name = ? OR id > 9 ORDER BY id", name->get());
    // The value is first overwritten and then freed. A cursor that still looked at the caller's
    // buffer would search for "person 7" or read freed memory.
    name->set_varchar(0, "person 7");
    name.reset();
    Vars row({{ESQL_TYPE_INT, 4}});
    // The kept value "person 3" gives id 3, and the other half of the condition, id > 9, gives id
    // 10. With "person 7" the first row would have been 7.
    const int ids[] = {3, 10};
    for (int id : ids) {
        dbpp_fetch(&ca_, "c", DB_FETCH_RELATIVE, 1, row.get(), 0, 0);
        ASSERT_EQ(ca_.sqlcode, 0) << message();
        EXPECT_EQ(row.i32(0), id);
    }
    // Moving back to the first row runs the query again, long after the open; it must still use
    // the value given at the open.
    dbpp_fetch(&ca_, "c", DB_FETCH_ABSOLUTE, 1, row.get(), 0, 0);
    ASSERT_EQ(ca_.sqlcode, 0) << message();
    EXPECT_EQ(row.i32(0), 3);

    // One prepared statement is run twice with separate descriptors, each freed before the next
    // run. Ids 4 and 5 must each get their own text.
    unsigned short n = prepare("UPDATE people SET name = ? WHERE id = ?");
    for (int id : {4, 5}) {
        auto in = std::make_unique<Vars>(
            std::vector<std::pair<int, int>>{{ESQL_TYPE_VARCHAR, 20}, {ESQL_TYPE_INT, 4}});
        in->set_varchar(0, "renamed " + std::to_string(id));
        in->set_i32(1, id);
        dbpp_execute_into(&ca_, "cursor", &n, in->get(), nullptr);
        ASSERT_EQ(ca_.sqlcode, 0) << message();
    }
    open("d", "SELECT name FROM people WHERE id IN (4, 5) ORDER BY id");
    Vars text({{ESQL_TYPE_VARCHAR | 1, 30}});
    // The rows come in order of id, so each name must match the run that wrote it.
    for (const char* want : {"renamed 4", "renamed 5"}) {
        dbpp_fetch(&ca_, "d", DB_FETCH_RELATIVE, 1, text.get(), 0, 0);
        EXPECT_EQ(text.varchar(0), want);
    }
}

TEST_F(Esql, TruncatedValueTellsTheLengthThatHoldsIt) {
    connect();
    // The new name has 18 bytes, the number from which the indicators below are worked out.
    exec("UPDATE people SET name = 'a rather long name' WHERE id = 1");
    open("c", "SELECT name FROM people WHERE id = 1");
    Vars small({{ESQL_TYPE_VARCHAR | 1, 8}});
    dbpp_fetch(&ca_, "c", DB_FETCH_RELATIVE, 1, small.get(), 0, 0);
    ASSERT_EQ(ca_.sqlcode, SQLE_TRUNCATED);
    EXPECT_EQ(small.varchar(0), "a rath");  // sqllen 8: the prefix and six bytes
    // The indicator tells the sqllen that would hold the value: 18 bytes of text and two of prefix
    // make 20.
    EXPECT_EQ(small.ind(0), 18 + 2);
    EXPECT_EQ(ca_.sqlwarn[1], 'W');
    // Grown to the indicator, the same row again gives it whole.
    Vars grown({{ESQL_TYPE_VARCHAR | 1, small.ind(0)}});
    dbpp_fetch(&ca_, "c", DB_FETCH_RELATIVE, 0, grown.get(), 0, 0);
    ASSERT_EQ(ca_.sqlcode, 0);
    EXPECT_EQ(grown.varchar(0), "a rather long name");
    EXPECT_EQ(grown.ind(0), 0);
    // A STRING keeps one byte for its terminator. A length of 5 gives four characters, "a ra", and
    // the indicator asks for 18 + 1 = 19.
    Vars str({{ESQL_TYPE_STRING | 1, 5}});
    dbpp_fetch(&ca_, "c", DB_FETCH_RELATIVE, 0, str.get(), 0, 0);
    EXPECT_EQ(ca_.sqlcode, SQLE_TRUNCATED);
    EXPECT_EQ(str.str(0), "a ra");
    EXPECT_EQ(str.ind(0), 19);
}

TEST_F(Esql, LongValuesInPieces) {
    connect();
    // At 70000 bytes the value is longer than both a two-byte prefix (65535) and a 16-bit
    // indicator (32767) can express.
    std::string big;
    for (int i = 0; i < 70000; ++i) big.push_back(static_cast<char>('a' + i % 26));
    Vars in({{ESQL_TYPE_LONGBINARY, 70000}, {ESQL_TYPE_INT, 4}});
    // The value's bytes follow the header directly. The test fills in stored_len itself, because
    // the constructor only set array_len, the room.
    auto* h = static_cast<a_long_value_header*>(in.get()->sqlvar[0].sqldata);
    memcpy(reinterpret_cast<char*>(h + 1), big.data(), big.size());
    h->stored_len = static_cast<uint32_t>(big.size());
    in.set_i32(1, 4);
    unsigned short n = prepare("UPDATE people SET photo = ?, notes = 'short' WHERE id = ?");
    dbpp_execute_into(&ca_, "cursor", &n, in.get(), nullptr);
    ASSERT_EQ(ca_.sqlcode, 0) << message();
    EXPECT_EQ(ca_.sqlerrd[SQLCA_ROW_COUNT], 1);
    exec("COMMIT");

    open("LONGDEFN", "SELECT photo, notes FROM people WHERE id = 4");
    // Each variable has room for 512 bytes behind its prefix. The first column is cut and the
    // second fits, yet the code of the call as a whole is SQLE_TRUNCATED.
    Vars row({{ESQL_TYPE_BINARY | 1, 514}, {ESQL_TYPE_VARCHAR | 1, 514}});
    dbpp_fetch(&ca_, "LONGDEFN", DB_FETCH_RELATIVE, 1, row.get(), 0, 0);
    ASSERT_EQ(ca_.sqlcode, SQLE_TRUNCATED);
    EXPECT_EQ(row.ind(0), 32767);  // longer than an indicator can tell
    EXPECT_EQ(row.varchar(0), big.substr(0, 512));
    EXPECT_EQ(row.varchar(1), "short");

    std::string read;
    // Each piece brings up to 24576 bytes, so 70000 come as 24576, 24576 and 20848. The fourth
    // call starts at 70000, finds nothing and ends the loop.
    Vars piece({{ESQL_TYPE_BINARY | 1, 24578}});
    for (int guard = 0; guard < 10; ++guard) {
        // The offset is the number of bytes read so far. The column is counted from 1, so this is
        // photo.
        dbpp_get_data(&ca_, "LONGDEFN", 1, read.size(), piece.get(), 0);
        if (ca_.sqlcode == SQLE_NOTFOUND) break;
        ASSERT_TRUE(ca_.sqlcode == 0 || ca_.sqlcode == SQLE_TRUNCATED) << message();
        // While more remains the piece is marked as truncated and its indicator is positive; the
        // last piece has code 0 and no positive indicator.
        EXPECT_EQ(ca_.sqlcode == SQLE_TRUNCATED, piece.ind(0) > 0);
        read += piece.varchar(0);
    }
    EXPECT_EQ(read, big);
    // A long host variable takes the whole value and tells its length.
    Vars whole({{ESQL_TYPE_LONGBINARY | 1, 100000}});
    dbpp_get_data(&ca_, "LONGDEFN", 1, 0, whole.get(), 0);
    EXPECT_EQ(ca_.sqlcode, 0);
    EXPECT_EQ(whole.longval(0), big);
    EXPECT_EQ(whole.header(0).untrunc_len, big.size());
    // Past the end, a column that does not exist, a null value.
    dbpp_get_data(&ca_, "LONGDEFN", 2, 5, piece.get(), 0);
    EXPECT_EQ(ca_.sqlcode, SQLE_NOTFOUND);
    dbpp_get_data(&ca_, "LONGDEFN", 3, 0, piece.get(), 0);
    EXPECT_EQ(ca_.sqlcode, SQLE_BAD_DESCRIPTOR);
    open("c2", "SELECT photo FROM people WHERE id = 5");
    // A null descriptor moves the cursor to the row without storing any column, which is enough
    // for dbpp_get_data afterwards.
    dbpp_fetch(&ca_, "c2", DB_FETCH_RELATIVE, 1, nullptr, 0, 0);
    dbpp_get_data(&ca_, "c2", 1, 0, piece.get(), 0);
    EXPECT_EQ(ca_.sqlcode, SQLE_NOTFOUND);
    // A null value gives the same code as reading past the end; only the negative indicator tells
    // the two apart.
    EXPECT_LT(piece.ind(0), 0);
}

// Copies a table in blocks: each array fetch fills the descriptor and the same descriptor is
// handed to an array put on a second cursor.
TEST_F(Esql, ArrayFetchAndArrayPut) {
    connect();
    exec("CREATE TABLE copy (id INTEGER PRIMARY KEY, name VARCHAR(20))");
    open("src", "SELECT id, name FROM people ORDER BY id");
    constexpr int kRows = 4;
    // Variables lie row by row: id and name of the first row, then id and name of the second, and
    // so on. The runtime finds the width of a row by dividing the number of variables by the
    // number of rows.
    std::vector<std::pair<int, int>> types;
    for (int r = 0; r < kRows; ++r) {
        types.push_back({ESQL_TYPE_INT, 4});
        types.push_back({ESQL_TYPE_VARCHAR | 1, 30});
    }
    Vars block(types);
    unsigned short ins = prepare("INSERT INTO copy VALUES (?, ?)");
    dbpp_declare(&ca_, "dst", "cursor", &ins, 0);
    dbpp_open(&ca_, "dst", nullptr, 0, 0);
    ASSERT_EQ(ca_.sqlcode, 0) << message();
    std::vector<int> counts;
    for (;;) {
        // An offset of 1 means the row after the last one delivered, so successive calls yield
        // rows 1 to 4, 5 to 8 and 9 to 10.
        dbpp_fetch_array(&ca_, "src", DB_FETCH_RELATIVE, 1, block.get(), kRows, 0);
        if (ca_.sqlcode == SQLE_NOTFOUND) {
            EXPECT_EQ(ca_.sqlerrd[SQLCA_ROW_COUNT], 0);
            break;
        }
        ASSERT_EQ(ca_.sqlcode, 0) << message();
        int got = ca_.sqlerrd[SQLCA_ROW_COUNT];
        counts.push_back(got);
        // The put needs exactly two variables for each row. After the last fetch of two rows sqld
        // must therefore be 4 and not 8, and it goes back to 8 before the next fetch.
        block.get()->sqld = static_cast<int16_t>(got * 2);
        dbpp_put_array(&ca_, "dst", block.get(), static_cast<unsigned short>(got));
        ASSERT_EQ(ca_.sqlcode, 0) << message();
        EXPECT_EQ(ca_.sqlerrd[SQLCA_ROW_COUNT], got);
        block.get()->sqld = kRows * 2;
    }
    // Ten rows in blocks of four; the short last block has code 0, and only the call after it
    // reports SQLE_NOTFOUND.
    EXPECT_EQ(counts, (std::vector<int>{4, 4, 2}));
    exec("COMMIT");
    Vars sum({{ESQL_TYPE_INT, 4}});
    // The condition ties each name to its id, so the sum 1 + 2 + ... + 10 = 55 comes out only if
    // ids and names arrived together.
    dbpp_prepare_exec_drop(&ca_, "SELECT sum(id) FROM copy WHERE name = 'person ' || id", nullptr, sum.get());
    EXPECT_EQ(sum.i32(0), 55);

    // A row that breaks the key stops the put; the rows before it stay.
    Vars dup(
        {{ESQL_TYPE_INT, 4}, {ESQL_TYPE_VARCHAR | 1, 30}, {ESQL_TYPE_INT, 4}, {ESQL_TYPE_VARCHAR | 1, 30}});
    // The first row has the new key 11 and goes in. The second uses key 3, which is taken, so the
    // count stops at 1.
    dup.set_i32(0, 11);
    dup.set_varchar(1, "new");
    dup.set_i32(2, 3);
    dup.set_null(3);
    dbpp_put_array(&ca_, "dst", dup.get(), 2);
    EXPECT_EQ(ca_.sqlcode, SQLE_PRIMARY_KEY_NOT_UNIQUE);
    EXPECT_EQ(ca_.sqlerrd[SQLCA_ROW_COUNT], 1);
    // A descriptor whose variables do not split into the rows.
    dbpp_fetch_array(&ca_, "src", DB_FETCH_ABSOLUTE, 1, block.get(), 3, 0);
    EXPECT_EQ(ca_.sqlcode, SQLE_BAD_DESCRIPTOR);
}

// A fetched row is stored straight from the engine and left there; whatever comes between it and a
// later call that reads the cursor's row again (a fetch of the same row, its pieces) must not change
// what that call finds: another cursor moving the same statement, a call that resets it, a store that
// failed or was cut short.
TEST_F(Esql, ACursorsRowStaysItsOwnUntilTheCursorMoves) {
    connect();
    // One statement number serves both cursors, so a move of B can disturb what the engine holds
    // for A.
    unsigned short n = prepare("SELECT id, name FROM people ORDER BY id");
    dbpp_declare(&ca_, "A", "cursor", &n, 0);
    dbpp_declare(&ca_, "B", "cursor", &n, 0);
    Vars row({{ESQL_TYPE_INT, 4}, {ESQL_TYPE_VARCHAR | 1, 40}});
    // Room for two bytes behind the prefix, which cuts any of the names. The variable below it
    // asks for the name as an integer, which fails at conversion.
    Vars small({{ESQL_TYPE_INT, 4}, {ESQL_TYPE_VARCHAR | 1, 4}});
    Vars wrong({{ESQL_TYPE_INT, 4}, {ESQL_TYPE_INT, 4}});
    Vars wide(
        {{ESQL_TYPE_INT, 4}, {ESQL_TYPE_VARCHAR | 1, 40}, {ESQL_TYPE_INT, 4}, {ESQL_TYPE_VARCHAR | 1, 40}});
    // The expected SQLCODE is a parameter because some of the acts in the table are meant to end
    // with a truncation or an error.
    auto fetch = [&](const char* cursor, int offset, Vars* into, int32_t sqlcode) {
        dbpp_fetch(&ca_, cursor, DB_FETCH_RELATIVE, offset, into->get(), 0, 0);
        EXPECT_EQ(ca_.sqlcode, sqlcode) << cursor << " " << offset << ": " << message();
    };
    // Each case does one thing between A's move to row 2 and the next reading of that row. The id
    // is 2 unless A itself moved: its wide fetch takes rows 3 and 4 and leaves it on the last of
    // them.
    struct Case {
        const char* between;
        std::function<void()> act;
        int id;  // A's row after it
    } cases[] = {
        {"nothing", [] {}, 2},
        // B shares A's statement: its fetch steps the engine on from A's row.
        {"a fetch of another cursor over the statement", [&] { fetch("B", 1, &row, 0); }, 2},
        {"a wide fetch of another cursor over the statement",
         [&] {
             dbpp_fetch_array(&ca_, "B", DB_FETCH_RELATIVE, 1, wide.get(), 2, 0);
             EXPECT_EQ(ca_.sqlcode, 0) << message();
         },
         2},
        {"a close of another cursor over the statement (a reset)",
         [&] {
             dbpp_close(&ca_, "B");
             EXPECT_EQ(ca_.sqlcode, 0);
         },
         2},
        {"an open of another cursor over the statement", [&] { dbpp_open(&ca_, "B", nullptr, 0, 0); }, 2},
        {"the statement run on its own", [&] { dbpp_execute_into(&ca_, "cursor", &n, nullptr, row.get()); },
         2},
        {"another statement", [&] { exec("UPDATE people SET name = 'changed' WHERE id = 2"); }, 2},
        {"a piece of the name", [&] { dbpp_get_data(&ca_, "A", 2, 0, row.get(), 0); }, 2},
        {"a fetch of the row cut short", [&] { fetch("A", 0, &small, SQLE_TRUNCATED); }, 2},
        {"a fetch of the row that failed", [&] { fetch("A", 0, &wrong, SQLE_CONVERSION_ERROR); }, 2},
        {"a wide fetch of A", [&] { dbpp_fetch_array(&ca_, "A", DB_FETCH_RELATIVE, 1, wide.get(), 2, 0); },
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.between);
        // Both cursors are opened afresh in each round, which puts them before the first row
        // whatever the previous case left.
        for (const char* cursor : {"A", "B"}) {
            dbpp_open(&ca_, cursor, nullptr, 0, 0);
            ASSERT_EQ(ca_.sqlcode, 0) << message();
        }
        // Two single steps bring A to row 2, while B still stands before row 1. A row belonging to
        // B would therefore carry another id than the one expected.
        fetch("A", 1, &row, 0);
        fetch("A", 1, &row, 0);
        c.act();
        const std::string name = "person " + std::to_string(c.id);
        // An offset of 0 asks for the present row again. It must match even when row 2 was updated
        // in between, since the cursor has not moved.
        fetch("A", 0, &row, 0);
        EXPECT_EQ(row.i32(0), c.id);
        EXPECT_EQ(row.varchar(1), name);
        Vars piece({{ESQL_TYPE_VARCHAR | 1, 40}});
        // Reads the name from byte 3 on: "person 2" gives "son 2". The fetch after it shows that
        // reading a piece does not disturb the row either.
        dbpp_get_data(&ca_, "A", 2, 3, piece.get(), 0);
        EXPECT_EQ(ca_.sqlcode, 0) << message();
        EXPECT_EQ(piece.varchar(0), name.substr(3));
        fetch("A", 0, &row, 0);
        EXPECT_EQ(row.varchar(1), name);
        // Undoes the update made by one of the cases, so that the next case again finds "person 2"
        // in the table.
        exec("ROLLBACK");
    }
}

// A wide put runs its rows through one prepared insert: a bad row among them must still stop the
// put with the error and message that row gives alone, the rows before it put and counted (kept
// by a commit), none after it.
TEST_F(Esql, AFaultAmongTheRowsOfAWidePutStopsItAsThatRowAlone) {
    connect();
    exec("CREATE TABLE numbers (n INTEGER PRIMARY KEY)");
    // Fills the parent table with 0 to 99. The value 100 then breaks the CHECK, while -5 passes
    // the CHECK and fails only for want of a parent row.
    std::string numbers = "INSERT INTO numbers VALUES (0)";
    for (int n = 1; n < 100; ++n) numbers += ", (" + std::to_string(n) + ")";
    exec(numbers.c_str());
    // Each column brings its own way to fail: a key, a length of five characters with NOT NULL,
    // and a number with a CHECK and a reference.
    exec(
        "CREATE TABLE w (id INTEGER PRIMARY KEY, name VARCHAR(5) NOT NULL,"
        " n INTEGER CHECK (n < 100) REFERENCES numbers (n))");
    // A first put of eight rows sets the cursor's group of rows: a put of twenty is then two
    // groups and four rows one by one.
    constexpr int kGroup = 8;
    constexpr int kRows = 20;
    // Texts are used for all three columns so that one kind of host variable can carry each bad
    // value, including "abc" for the number.
    struct Bad {
        const char* what;
        const char *id, *name, *n;  // null: NULL
    } kinds[] = {
        {"key taken", "1000", "dup", "1"},
        {"text too long", "50", "toolong", "1"},
        {"NULL where not allowed", "51", nullptr, "1"},
        {"not a number", "52", "x", "abc"},
        {"check", "53", "x", "100"},
        {"no row it refers to", "54", "x", "-5"},
    };
    // With groups of 8 the twenty rows split into 0 to 7, 8 to 15 and 16 to 19. The positions
    // cover the first, second and last row of the first group, the start and middle of the second,
    // the first row put singly and the very last row.
    const int positions[] = {0, 1, kGroup - 1, kGroup, 13, 2 * kGroup, kRows - 1};
    // Three variables for each row; variable 3 * r + 1 is the name in row r.
    std::vector<std::pair<int, int>> types(3 * kRows, {ESQL_TYPE_VARCHAR | 1, 20});
    unsigned short ins = prepare("INSERT INTO w (id, name, n) VALUES (?, ?, ?)");
    dbpp_declare(&ca_, "w_put", "cursor", &ins, 0);
    dbpp_open(&ca_, "w_put", nullptr, 0, 0);
    ASSERT_EQ(ca_.sqlcode, 0) << message();
    Vars count({{ESQL_TYPE_INT, 4}});
    // The count is read on the same connection, so it includes rows not yet committed.
    auto rows_in_w = [&] {
        dbpp_prepare_exec_drop(&ca_, "SELECT count(*) FROM w", nullptr, count.get());
        return count.i32(0);
    };
    // A null pointer stands for SQL NULL, which is sent through the indicator and not as text.
    auto set = [](Vars& v, int i, const char* text) {
        if (text)
            v.set_varchar(i, text);
        else
            v.set_null(i);
    };
    // Rows 1..rows, each one that fits.
    auto good_rows = [](Vars& v, int rows) {
        // The id and n columns get the same number from 1 to rows. These numbers exist in the
        // parent table and stay below 100, so no constraint objects.
        for (int r = 0; r < rows; ++r) {
            const std::string id = std::to_string(r + 1);
            v.set_varchar(3 * r, id);
            v.set_varchar(3 * r + 1, "ok");
            v.set_varchar(3 * r + 2, id);
        }
    };
    // The table holds one row, a key the bad rows may take.
    auto fresh_w = [&] {
        // Not sent through exec, because w is empty the first time and a DELETE without rows gives
        // SQLE_NOTFOUND.
        dbpp_execute_imm(&ca_, "DELETE FROM w", 0);
        exec("INSERT INTO w VALUES (1000, 'seed', 0)");
        exec("COMMIT");
    };
    {
        fresh_w();
        // The put is rolled back afterwards: its rows go, but the cursor has by then seen a put of
        // eight rows.
        Vars first(std::vector<std::pair<int, int>>(3 * kGroup, {ESQL_TYPE_VARCHAR | 1, 20}));
        good_rows(first, kGroup);
        dbpp_put_array(&ca_, "w_put", first.get(), kGroup);
        ASSERT_EQ(ca_.sqlcode, 0) << message();
        exec("ROLLBACK");
    }
    for (const Bad& bad : kinds) {
        // The row alone.
        fresh_w();
        Vars one({{ESQL_TYPE_VARCHAR | 1, 20}, {ESQL_TYPE_VARCHAR | 1, 20}, {ESQL_TYPE_VARCHAR | 1, 20}});
        set(one, 0, bad.id);
        set(one, 1, bad.name);
        set(one, 2, bad.n);
        dbpp_put_into(&ca_, "w_put", one.get(), nullptr);
        // The row on its own supplies the code and message against which each wide put is
        // measured, so the test spells out none of them.
        const int32_t alone = ca_.sqlcode;
        const std::string alone_message = message();
        ASSERT_LT(alone, 0) << bad.what;
        exec("ROLLBACK");
        // Each kind of bad row is tried at each position from a table that holds only the seed
        // row.
        for (int at : positions) {
            SCOPED_TRACE(std::string(bad.what) + " at row " + std::to_string(at));
            fresh_w();
            Vars block(types);
            for (int r = 0; r < kRows; ++r) {
                const std::string id = std::to_string(r + 1);
                set(block, 3 * r, r == at ? bad.id : id.c_str());
                set(block, 3 * r + 1, r == at ? bad.name : "ok");
                set(block, 3 * r + 2, r == at ? bad.n : id.c_str());
            }
            dbpp_put_array(&ca_, "w_put", block.get(), kRows);
            EXPECT_EQ(ca_.sqlcode, alone);
            EXPECT_EQ(message(), alone_message);
            // Row numbers start at 0, so a bad row at 13 means that 13 good rows went in before
            // it.
            EXPECT_EQ(ca_.sqlerrd[SQLCA_ROW_COUNT], at);
            exec("COMMIT");
            // The commit keeps those rows. The seed row with key 1000 makes the total one more
            // than the position.
            EXPECT_EQ(rows_in_w(), at + 1);
            // Checks the contents as well as the count: only rows with their own id, name and
            // number are included, and the seed row is left out by id <= 20.
            dbpp_prepare_exec_drop(&ca_, "SELECT count(*) FROM w WHERE id <= 20 AND name = 'ok' AND n = id",
                                   nullptr, count.get());
            EXPECT_EQ(count.i32(0), at);
        }
    }
    // The cursor serves on after a fault: a whole put goes in.
    fresh_w();
    Vars block(types);
    // All twenty rows fit now. Together with the seed row the table must then hold 21.
    good_rows(block, kRows);
    dbpp_put_array(&ca_, "w_put", block.get(), kRows);
    EXPECT_EQ(ca_.sqlcode, 0) << message();
    EXPECT_EQ(ca_.sqlerrd[SQLCA_ROW_COUNT], kRows);
    exec("COMMIT");
    EXPECT_EQ(rows_in_w(), kRows + 1);

    // A row that refers to a later row of its own table has no parent yet when it goes in alone.
    exec("CREATE TABLE tree (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES tree (id))");
    // This cursor has its own statement and starts with a put of a single row, which sets the
    // yardstick for the wide put that follows.
    unsigned short into_tree = prepare("INSERT INTO tree (id, parent) VALUES (?, ?)");
    dbpp_declare(&ca_, "tree_put", "cursor", &into_tree, 0);
    dbpp_open(&ca_, "tree_put", nullptr, 0, 0);
    ASSERT_EQ(ca_.sqlcode, 0) << message();
    Vars one({{ESQL_TYPE_VARCHAR | 1, 20}, {ESQL_TYPE_VARCHAR | 1, 20}});
    one.set_varchar(0, "1");
    one.set_varchar(1, "2");
    dbpp_put_into(&ca_, "tree_put", one.get(), nullptr);
    const int32_t alone = ca_.sqlcode;
    ASSERT_LT(alone, 0);
    // Ends the transaction so that nothing of the single attempt remains for the wide put.
    exec("ROLLBACK");
    Vars nodes(std::vector<std::pair<int, int>>(2 * kRows, {ESQL_TYPE_VARCHAR | 1, 20}));
    // Row 3 has id 4 and names parent 6, the id of row 5. If the rows went in as one statement the
    // parent would be there by its end; put singly it is missing, and that outcome is the one
    // required.
    for (int r = 0; r < kRows; ++r) {
        nodes.set_varchar(2 * r, std::to_string(r + 1));
        if (r == 3)
            nodes.set_varchar(2 * r + 1, std::to_string(r + 3));
        else
            nodes.set_null(2 * r + 1);
    }
    dbpp_put_array(&ca_, "tree_put", nodes.get(), kRows);
    EXPECT_EQ(ca_.sqlcode, alone) << message();
    // Ids 1, 2 and 3 were put before the row that failed.
    EXPECT_EQ(ca_.sqlerrd[SQLCA_ROW_COUNT], 3);
}

// Updates through a cursor need columns that identify one row of one table. The test shows this
// with a key, then without a key where all columns are selected, then with queries that do not
// qualify.
TEST_F(Esql, PositionedUpdateChangesTheCurrentRow) {
    connect();
    exec("CREATE TABLE nokey (a INT, b VARCHAR(10))");
    exec("INSERT INTO nokey VALUES (1, 'x'), (1, 'x'), (2, 'y')");
    Vars row({{ESQL_TYPE_INT, 4}, {ESQL_TYPE_VARCHAR | 1, 40}});
    open("c", "SELECT id, name FROM people WHERE id >= 2 ORDER BY id");
    // The result begins at id 2, so a step of 2 lands on id 3.
    dbpp_fetch(&ca_, "c", DB_FETCH_RELATIVE, 2, row.get(), 0, 0);
    ASSERT_EQ(row.i32(0), 3);
    row.set_varchar(1, "renamed");
    // The descriptor supplies the new values for the columns in the cursor's order, here the id
    // left by the fetch and the changed name.
    dbpp_update(&ca_, "c", row.get());
    ASSERT_EQ(ca_.sqlcode, 0) << message();
    // An offset of 0 after the update reads the row as changed.
    dbpp_fetch(&ca_, "c", DB_FETCH_RELATIVE, 0, row.get(), 0, 0);
    EXPECT_EQ(row.varchar(1), "renamed");
    open("k", "SELECT a, b FROM nokey ORDER BY a");
    dbpp_fetch(&ca_, "k", DB_FETCH_RELATIVE, 1, row.get(), 0, 0);
    // Two rows are identical, (1, 'x') twice. Only one of them may become 5, which the count below
    // confirms.
    row.set_i32(0, 5);
    dbpp_update(&ca_, "k", row.get());  // one of the two equal rows
    EXPECT_EQ(ca_.sqlcode, 0) << message();
    dbpp_commit(&ca_, 0);
    Vars count({{ESQL_TYPE_INT, 4}});
    dbpp_prepare_exec_drop(&ca_, "SELECT count(*) FROM people WHERE name = 'renamed' AND id = 3", nullptr,
                           count.get());
    EXPECT_EQ(count.i32(0), 1);
    dbpp_prepare_exec_drop(&ca_, "SELECT count(*) FROM nokey WHERE a = 5", nullptr, count.get());
    EXPECT_EQ(count.i32(0), 1);

    // Cursors whose columns do not name one row.
    for (const char* sql :
         {"SELECT name FROM people", "SELECT id, upper(name) FROM people",
          "SELECT p.id, q.name FROM people p, people q WHERE p.id = q.id", "SELECT a FROM nokey"}) {
        // The cursor opens and fetches normally for each of these queries; only the update is
        // refused. One column is missing its key, one is an expression, one query joins two tables
        // and one leaves out part of a table without a key.
        open("u", sql);
        dbpp_fetch(&ca_, "u", DB_FETCH_RELATIVE, 1, nullptr, 0, 0);
        Vars one({{ESQL_TYPE_INT, 4}});
        one.set_i32(0, 9);
        dbpp_update(&ca_, "u", one.get());
        EXPECT_EQ(ca_.sqlcode, SQLE_NOT_SUPPORTED) << sql;
    }
    // A row deleted behind the cursor.
    open("d", "SELECT id, name FROM people WHERE id = 9");
    dbpp_fetch(&ca_, "d", DB_FETCH_RELATIVE, 1, row.get(), 0, 0);
    exec("DELETE FROM people WHERE id = 9");
    // The row fetched is gone by the time of the update, so the update finds no row and says so.
    dbpp_update(&ca_, "d", row.get());
    EXPECT_EQ(ca_.sqlcode, SQLE_NOTFOUND);
}

TEST_F(Esql, ErrorsAndNotFound) {
    connect();
    // The indicator bit matters for the query that finds no row and for the later use of this
    // variable as input; the small one below has room for 16 bits only, so 70000 overflows it.
    Vars one({{ESQL_TYPE_INT | 1, 4}});
    Vars small({{ESQL_TYPE_SMALLINT, 2}});
    struct Case {
        const char* sql;
        sqlda* out;
        int32_t sqlcode;
    } cases[] = {
        // No statement of the dialect reaches another file.
        {"ATTACH DATABASE 'elsewhere.db' AS other", nullptr, SQLE_SYNTAX_ERROR},
        {"VACUUM INTO 'elsewhere.db'", nullptr, SQLE_SYNTAX_ERROR},
        {"SELEC 1", nullptr, SQLE_SYNTAX_ERROR},
        {"SELECT * FROM nowhere", nullptr, SQLE_TABLE_NOT_FOUND},
        {"SELECT nosuchcolumn FROM people", nullptr, SQLE_COLUMN_NOT_FOUND},
        {"SELECT id FROM people WHERE id = 99", one.get(), SQLE_NOTFOUND},
        {"UPDATE people SET name = 'x' WHERE id = 99", nullptr, SQLE_NOTFOUND},
        {"DELETE FROM people WHERE id = 99", nullptr, SQLE_NOTFOUND},
        {"INSERT INTO people (id) VALUES (1)", nullptr, SQLE_PRIMARY_KEY_NOT_UNIQUE},
        {"INSERT INTO SYS.SYSCOLLATION VALUES (7, NULL, 'x', x'00')", nullptr, SQLE_COLUMN_CANNOT_BE_NULL},
        {"SELECT 70000", small.get(), SQLE_OVERFLOW_ERROR},
        {"SELECT 'abc'", one.get(), SQLE_CONVERSION_ERROR},
        {"SELECT ' 42 '", one.get(), 0},
        {"SELECT 1; SELECT 2", nullptr, SQLE_SYNTAX_ERROR},
        {"", nullptr, SQLE_SYNTAX_ERROR},
    };
    // Prepare, execution and drop happen in one call, so the code may come from any of these
    // stages. Negative codes are errors and must bring a message; SQLE_NOTFOUND is positive and
    // need not.
    for (const Case& c : cases) {
        dbpp_prepare_exec_drop(&ca_, c.sql, nullptr, c.out);
        EXPECT_EQ(ca_.sqlcode, c.sqlcode) << c.sql << ": " << message();
        if (c.sqlcode < 0) {
            EXPECT_STRNE(message().c_str(), "") << c.sql;
            // The area's own copy of the message is limited to 70 bytes: a message of 90 gives a
            // length of 70, one of 30 gives 30.
            EXPECT_EQ(ca_.sqlerrml, static_cast<int16_t>(std::min<size_t>(message().size(), 70)));
        }
    }
    // Left by the query for ' 42 ', which shows that blanks around a number are ignored on
    // conversion.
    EXPECT_EQ(one.i32(0), 42);
    // The refused ATTACH and VACUUM INTO must not have created the file in the working directory
    // either.
    EXPECT_NE(access("elsewhere.db", F_OK), 0);
    // A statement number the connection never gave.
    unsigned short bogus = 999;
    dbpp_execute_into(&ca_, "cursor", &bogus, nullptr, nullptr);
    EXPECT_EQ(ca_.sqlcode, SQLE_INVALID_STATEMENT);
    // Host values must match the markers.
    unsigned short n = prepare("SELECT name FROM people WHERE id = ?");
    // The statement has one marker and gets no input descriptor.
    dbpp_execute_into(&ca_, "cursor", &n, nullptr, one.get());
    EXPECT_EQ(ca_.sqlcode, SQLE_BAD_DESCRIPTOR);
    // The same variable that took results before now serves as input, and its indicator is cleared
    // by the setter.
    one.set_i32(0, 3);
    Vars name({{ESQL_TYPE_STRING | 1, 40}});
    dbpp_execute_into(&ca_, "cursor", &n, one.get(), name.get());
    EXPECT_EQ(ca_.sqlcode, 0);
    EXPECT_EQ(name.str(0), "person 3");
    // The dialect's anonymous marker.
    dbpp_prepare_exec_drop(&ca_, "SELECT name FROM people WHERE id = :?", one.get(), name.get());
    EXPECT_EQ(ca_.sqlcode, 0) << message();
}

TEST_F(Esql, CommitAndRollbackAreSeenByOtherConnections) {
    connect();
    _sqlca other{};
    ASSERT_NE(db_init(&other), 0);
    connect(&other);
    Vars count({{ESQL_TYPE_INT, 4}});
    // Counts through whichever area is passed, so the same question can be put to the writer and
    // to the other connection.
    auto rows = [&](_sqlca* ca) {
        dbpp_prepare_exec_drop(ca, "SELECT count(*) FROM people", nullptr, count.get());
        EXPECT_EQ(ca->sqlcode, 0);
        return count.i32(0);
    };
    exec("DELETE FROM people WHERE id > 5");
    // The writer sees its own deletion at once, five rows, while the other connection still reads
    // the ten committed ones.
    EXPECT_EQ(rows(&ca_), 5);
    EXPECT_EQ(rows(&other), 10);  // not committed yet
    dbpp_rollback(&ca_, 0);
    EXPECT_EQ(rows(&ca_), 10);
    exec("DELETE FROM people WHERE id > 8");
    dbpp_commit(&ca_, 0);
    ASSERT_EQ(ca_.sqlcode, 0);
    EXPECT_EQ(rows(&other), 8);
    // A definition commits what came before it.
    exec("DELETE FROM people WHERE id = 8");
    // Creating the table commits the deletion of id 8, although no COMMIT was sent: the other
    // connection goes from 8 rows to 7.
    exec("CREATE TABLE t2 (a INT)");
    EXPECT_EQ(rows(&other), 7);
    // The statements: COMMIT and ROLLBACK with none open do nothing; BEGIN TRANSACTION opens one, and
    // inside one is nothing more.
    exec("COMMIT WORK");
    exec("ROLLBACK");
    // The second BEGIN TRANSACTION must not fail, open a nested transaction or commit the first.
    exec("BEGIN TRANSACTION");
    exec("BEGIN TRANSACTION");
    // Ids 1 to 7 are left, so this deletes only id 7. The rollback brings it back, and the
    // following block deletes it again and commits, leaving 6.
    exec("DELETE FROM people WHERE id > 6");
    EXPECT_EQ(rows(&other), 7);
    exec("ROLLBACK WORK");
    EXPECT_EQ(rows(&ca_), 7);
    exec("BEGIN TRANSACTION");
    exec("DELETE FROM people WHERE id = 7");
    exec("COMMIT WORK");
    EXPECT_EQ(rows(&other), 6);
    // Uncommitted work ends with the connection.
    exec("DELETE FROM people");
    EXPECT_EQ(db_string_disconnect(&ca_, ""), 1);
    EXPECT_EQ(rows(&other), 6);
    db_fini(&other);
}

TEST_F(Esql, OptionsLiveInTheDatabase) {
    connect();
    Vars value({{ESQL_TYPE_STRING | 1, 64}});
    // Turns a refused option into a text with its code, so that values and refusals can be
    // compared in the same way.
    auto get = [&](const char* name) {
        dbpp_getoption(&ca_, name, value.get());
        return ca_.sqlcode == 0 ? value.str(0) : "error " + std::to_string(ca_.sqlcode);
    };
    EXPECT_EQ(get("Blob_threshold"), "256");
    // Option names are found whatever the case of their letters.
    EXPECT_EQ(get("BLOB_THRESHOLD"), "256");
    EXPECT_EQ(get("no_such_option"), "error " + std::to_string(SQLE_INVALID_OPTION));

    // A temporary setting holds for this connection alone; the second area below still reads 0 for
    // it.
    exec("SET TEMPORARY OPTION isolation_level = 3");
    EXPECT_EQ(get("isolation_level"), "3");
    // A setting made for a user without TEMPORARY is kept in the database, which is why the other
    // connection finds 1000.
    exec("SET OPTION \"DBA\".Blob_threshold = '1000'");
    EXPECT_EQ(get("Blob_threshold"), "1000");
    dbpp_execute_imm(&ca_, "SET TEMPORARY OPTION sql_flagger_error_level = 'w'", 0);
    EXPECT_EQ(ca_.sqlcode, SQLE_INVALID_OPTION);  // PUBLIC has no such setting
    // The value to set travels as a host variable, here as text even though the option is a
    // number.
    Vars in({{ESQL_TYPE_VARCHAR, 40}});
    in.set_varchar(0, "500");
    dbpp_setoption(&ca_, 0, "PUBLIC", "Verify_threshold", in.get());
    EXPECT_EQ(ca_.sqlcode, 0) << message();

    // Another connection sees the kept settings, not the temporary one.
    _sqlca other{};
    ASSERT_NE(db_init(&other), 0);
    connect(&other);
    dbpp_getoption(&other, "isolation_level", value.get());
    EXPECT_EQ(value.str(0), "0");
    dbpp_getoption(&other, "Blob_threshold", value.get());
    EXPECT_EQ(value.str(0), "1000");
    dbpp_getoption(&other, "Verify_threshold", value.get());
    EXPECT_EQ(value.str(0), "500");
    // The same option that was just read as the text "500" is converted when the variable is an
    // unsigned integer.
    Vars number({{ESQL_TYPE_UNSINT, 4}});
    dbpp_getoption(&other, "Verify_threshold", number.get());
    EXPECT_EQ(number.i32(0), 500);
    // The catalogue query the connection layer issues for the flagger.
    Vars one({{ESQL_TYPE_INT, 4}});
    dbpp_prepare_exec_drop(
        &other,
        "SELECT 1 FROM SYS.SYSOPTIONS WHERE lower(\"option\") = 'sql_flagger_error_level' and "
        "user_name = 'PUBLIC'",
        nullptr, one.get());
    EXPECT_EQ(other.sqlcode, SQLE_NOTFOUND);
    db_fini(&other);
}

// The three queries of loading a database's collation, with the descriptors that caller builds.
TEST_F(Esql, CollationQueriesAnswerFromTheCatalogue) {
    // Each case builds a database of its own: an unset accent sensitivity that must read as null,
    // two letters with their words, and one database without the mappings table.
    struct Case {
        char case_sensitivity;
        std::optional<char> accent;
        const char* accent_text;  // null: a null value
        bool mappings;
    } cases[] = {{'N', std::nullopt, nullptr, true}, {'Y', 'F', "French", true}, {'Y', 'Y', "On", false}};
    for (const Case& c : cases) {
        testkit::TempDir dir;
        testkit::EsqlDbSpec spec;
        spec.case_sensitivity = c.case_sensitivity;
        spec.accent_sensitivity = c.accent;
        spec.collation_label = "UCA";
        spec.with_mappings = c.mappings;
        spec.mappings = {{"UCA", "UTF-8", "UTF8"}, {"1252LATIN1", "windows-1252", "Cp1252"}};
        // Makes 1280 bytes, five runs from 255 down to 0. Every byte value occurs, zero included,
        // so a copy that treated the order as text would be noticed.
        for (int i = 0; i < 1280; ++i) spec.collation_order.push_back(static_cast<uint8_t>(255 - i % 256));
        std::string path = dir.file("c.db"), error;
        ASSERT_TRUE(testkit::make_esql_database(path, spec, &error)) << error;
        _sqlca ca{};
        ASSERT_NE(db_init(&ca), 0);
        // The fixture's connect() always opens its own file, so this area connects by hand.
        ASSERT_EQ(db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + path).c_str()), 1);
        EXPECT_NE(db_verify_version_17(), 0);

        // The order needs 1280 bytes and the two of the prefix, 1282 in all. Only the accent value
        // has an indicator, as it is the one that may be null.
        Vars first({{ESQL_TYPE_BINARY, 1282},
                    {ESQL_TYPE_STRING, 4},
                    {ESQL_TYPE_STRING, 80},
                    {ESQL_TYPE_STRING | 1, 10}});
        dbpp_prepare_exec_drop(
            &ca,
            "SELECT collation_order, case_sensitivity, collation_label, db_property( "
            "'AccentSensitive' )\n FROM SYS.SYSCOLLATION, SYS.SYSINFO\n WHERE collation_label = "
            "default_collation",
            nullptr, first.get());
        ASSERT_EQ(ca.sqlcode, 0) << c.case_sensitivity;
        std::string order = first.varchar(0);
        ASSERT_EQ(order.size(), 1280u);
        // Compares the bytes after a conversion to unsigned, the element type of the expected
        // vector.
        EXPECT_EQ(std::vector<uint8_t>(order.begin(), order.end()), spec.collation_order);
        EXPECT_EQ(first.str(1), std::string(1, c.case_sensitivity));
        EXPECT_EQ(first.str(2), "UCA");
        if (c.accent_text) {
            EXPECT_EQ(first.ind(3), 0);
            EXPECT_EQ(first.str(3), c.accent_text);
        } else {
            EXPECT_LT(first.ind(3), 0);
        }

        Vars count({{ESQL_TYPE_INT, 4}});
        dbpp_prepare_exec_drop(&ca,
                               "SELECT COUNT(*)\n FROM SYS.SYSCATALOG\n WHERE tname = 'SYSCOLLATIONMAPPINGS'",
                               nullptr, count.get());
        ASSERT_EQ(ca.sqlcode, 0);
        // The catalogue is asked whether the table exists before the table is read, and the second
        // query is skipped when it does not.
        EXPECT_EQ(count.i32(0), c.mappings ? 1 : 0);
        if (c.mappings) {
            Vars labels({{ESQL_TYPE_STRING, 129}, {ESQL_TYPE_STRING, 129}});
            dbpp_prepare_exec_drop(
                &ca,
                "SELECT cs_label, jdk_label\n FROM SYS.SYSINFO, SYS.SYSCOLLATIONMAPPINGS\n WHERE "
                "collation_label = default_collation",
                nullptr, labels.get());
            ASSERT_EQ(ca.sqlcode, 0);
            // The mapping is found through the database's default collation, UCA, so the entry for
            // 1252LATIN1 must not appear.
            EXPECT_EQ(labels.str(0), "UTF-8");
            EXPECT_EQ(labels.str(1), "UTF8");
        }
        db_fini(&ca);
    }
}

TEST_F(Esql, PropertiesComeFromTheDatabase) {
    connect();
    struct Case {
        const char* sql;
        const char* value;  // null: a null value
    } cases[] = {
        {"SELECT db_property( 'PageSize' )", "4096"},
        {"SELECT db_property( 'Charset' )", "UTF-8"},
        {"SELECT db_property( 'Collation' )", "UCA"},
        {"SELECT db_property( 'CaseSensitive' )", "Off"},
        {"SELECT db_property( 'BlankPadding' )", "Off"},
        {"SELECT db_property( 'AccentSensitive' )", nullptr},
        {"SELECT db_property( 'Encryption' )", "None"},
        {"SELECT db_property( 'Name' )", "test"},
        {"SELECT db_property( 'NoSuchProperty' )", nullptr},
        {"SELECT db_extended_property( 'Charset', 'IANA' )", "UTF-8"},
        {"SELECT connection_property( 'Userid' )", "DBA"},
    };
    // One variable takes all the results in turn. Its indicator tells a property without a value,
    // or an unknown one, from a text.
    Vars out({{ESQL_TYPE_VARCHAR | 1, 100}});
    for (const Case& c : cases) {
        dbpp_prepare_exec_drop(&ca_, c.sql, nullptr, out.get());
        ASSERT_EQ(ca_.sqlcode, 0) << c.sql << ": " << message();
        if (c.value)
            EXPECT_EQ(out.varchar(0), c.value) << c.sql;
        else
            EXPECT_LT(out.ind(0), 0) << c.sql;
    }
    // Host values name the property, as the connection layer passes them.
    Vars name({{ESQL_TYPE_STRING, 20}});
    // A STRING variable holds plain text up to its terminator, so it is filled with strcpy and
    // gets no length prefix.
    strcpy(static_cast<char*>(name.get()->sqlvar[0].sqldata), "Collation");
    dbpp_prepare_exec_drop(&ca_, "SELECT db_property( :property ) ", name.get(), out.get());
    EXPECT_EQ(out.varchar(0), "UCA");
    // The client's set is its own: the machine's when it names none.
    char client[40];
    // The connect string named no character set here, so the runtime falls back on that of the
    // machine.
    ASSERT_EQ(db_get_property(&ca_, DB_PROP_CLIENT_CHARSET, client, sizeof client), 1);
    EXPECT_EQ(client, testkit::machine_charset_label());
    // The change must show in both places that report it: the client call and the query for the
    // connection's property.
    ASSERT_EQ(db_change_char_charset(&ca_, "windows-1252"), 1);
    ASSERT_EQ(db_get_property(&ca_, DB_PROP_CLIENT_CHARSET, client, sizeof client), 1);
    EXPECT_STREQ(client, "windows-1252");
    dbpp_prepare_exec_drop(&ca_, "SELECT connection_property( 'charset' )", nullptr, out.get());
    EXPECT_EQ(out.varchar(0), "windows-1252");
}

// Long values put through connection variables, built up piece by piece: the dialect's
// concatenation takes the fresh (null) variable as empty.
TEST_F(Esql, ConnectionVariablesCarryLongValuesIntoAPut) {
    connect();
    exec("CREATE VARIABLE V__1 LONG VARCHAR");
    exec("CREATE VARIABLE B__2 LONG BINARY");
    // The name differs only in the case of its first letter and still collides. It is run without
    // exec because an error is expected.
    dbpp_execute_imm(&ca_, "CREATE VARIABLE v__1 INT", 0);
    EXPECT_EQ(ca_.sqlcode, SQLE_VARIABLE_EXISTS);
    std::string text, bytes;
    // Both lengths exceed one piece of 24576 bytes: the text goes as 24576, 24576 and 10848, the
    // bytes as 24576 and 5424. The byte pattern contains zeros, which must not end a value early.
    for (int i = 0; i < 60000; ++i) text.push_back(static_cast<char>('A' + i % 26));
    for (int i = 0; i < 30000; ++i) bytes.push_back(static_cast<char>(i % 251));
    auto append = [&](const char* sql, const std::string& value) {
        // The statement is prepared once and run for each piece, then dropped. The piece variable
        // has room for exactly 24576 bytes and the prefix.
        unsigned short n = prepare(sql);
        Vars piece({{ESQL_TYPE_VARCHAR, 24578}});
        for (size_t at = 0; at < value.size(); at += 24576) {
            piece.set_varchar(0, value.substr(at, 24576));
            dbpp_execute_into(&ca_, "cursor", &n, piece.get(), nullptr);
            ASSERT_EQ(ca_.sqlcode, 0) << sql << ": " << message();
        }
        dbpp_dropstmt(&ca_, "cursor", &n);
    };
    append("SET V__1 = V__1 || :?", text);
    append("SET B__2 = B__2 || :?", bytes);

    unsigned short ins = prepare("INSERT INTO people (id, notes, photo) VALUES (?, ?, ?)");
    dbpp_declare(&ca_, "TABLEDATA", "cursor", &ins, 0);
    dbpp_open(&ca_, "TABLEDATA", nullptr, 0, 0);
    // A variable of type ESQL_TYPE_VARIABLE carries the name of a connection variable; the value
    // put into the column is the one held under that name.
    Vars row({{ESQL_TYPE_INT, 4}, {ESQL_TYPE_VARIABLE, 128}, {ESQL_TYPE_VARIABLE, 128}});
    row.set_i32(0, 77);
    strcpy(static_cast<char*>(row.get()->sqlvar[1].sqldata), "V__1");
    strcpy(static_cast<char*>(row.get()->sqlvar[2].sqldata), "B__2");
    // The put must come before the variables are dropped. The second put below uses the same
    // descriptor after the drop and fails on the missing name.
    dbpp_put_into(&ca_, "TABLEDATA", row.get(), nullptr);
    ASSERT_EQ(ca_.sqlcode, 0) << message();
    exec("DROP VARIABLE V__1");
    exec("DROP VARIABLE B__2");
    // A plain DROP of a missing variable is an error, while the form with IF EXISTS passes through
    // exec and so gives code 0.
    dbpp_execute_imm(&ca_, "DROP VARIABLE B__2", 0);
    EXPECT_EQ(ca_.sqlcode, SQLE_VARIABLE_NOT_FOUND);
    exec("DROP VARIABLE IF EXISTS B__2");
    strcpy(static_cast<char*>(row.get()->sqlvar[1].sqldata), "V__1");
    dbpp_put_into(&ca_, "TABLEDATA", row.get(), nullptr);
    EXPECT_EQ(ca_.sqlcode, SQLE_VARIABLE_NOT_FOUND);
    dbpp_commit(&ca_, 0);

    Vars check({{ESQL_TYPE_INT, 4}, {ESQL_TYPE_INT, 4}, {ESQL_TYPE_STRING, 10}, {ESQL_TYPE_INT, 4}});
    // Lengths of 60000 and 30000 show that no piece was lost or doubled, and the type shows that
    // the bytes were stored as a blob and not turned into text.
    dbpp_prepare_exec_drop(
        &ca_,
        "SELECT length(notes), length(photo), typeof(photo), notes = upper(notes) FROM people "
        "WHERE id = 77",
        nullptr, check.get());
    ASSERT_EQ(ca_.sqlcode, 0) << message();
    EXPECT_EQ(check.i32(0), 60000);
    EXPECT_EQ(check.i32(1), 30000);
    EXPECT_EQ(check.str(2), "blob");
    open("LONGDEFN", "SELECT photo FROM people WHERE id = 77");
    dbpp_fetch(&ca_, "LONGDEFN", DB_FETCH_RELATIVE, 1, nullptr, 0, 0);
    Vars whole({{ESQL_TYPE_LONGBINARY | 1, 40000}});
    // Reads the photo in one call into 40000 bytes of room and compares each byte with what was
    // sent in two pieces.
    dbpp_get_data(&ca_, "LONGDEFN", 1, 0, whole.get(), 0);
    EXPECT_EQ(whole.longval(0), bytes);

    // A variable set from a host value and read in a query.
    exec("CREATE VARIABLE @kx_extract_where_clause LONG VARCHAR");
    Vars clause({{ESQL_TYPE_STRING, 40}});
    strcpy(static_cast<char*>(clause.get()->sqlvar[0].sqldata), "WHERE id < 3");
    dbpp_prepare_exec_drop(&ca_, "SET @kx_extract_where_clause = :value", clause.get(), nullptr);
    ASSERT_EQ(ca_.sqlcode, 0) << message();
    Vars got({{ESQL_TYPE_STRING, 40}});
    dbpp_prepare_exec_drop(&ca_, "SELECT @kx_extract_where_clause", nullptr, got.get());
    EXPECT_EQ(got.str(0), "WHERE id < 3");
    // Setting a variable does not create it: a name that was not declared is refused.
    dbpp_execute_imm(&ca_, "SET @nowhere = 1", 0);
    EXPECT_EQ(ca_.sqlcode, SQLE_VARIABLE_NOT_FOUND);
}

// A value built piece by piece reads whole at every point, also after a SET replaced it.
TEST_F(Esql, VariableBuiltInPiecesReadsWholeBetweenPieces) {
    connect();
    exec("CREATE VARIABLE T LONG VARCHAR");
    // This one statement stays prepared throughout, so it must work on the variable's present
    // value after reads and after a SET.
    unsigned short append = prepare("SET T = T || :?");
    auto add = [&](const std::string& piece) {
        Vars in({{ESQL_TYPE_VARCHAR, 20}});
        in.set_varchar(0, piece);
        dbpp_execute_into(&ca_, "cursor", &append, in.get(), nullptr);
        ASSERT_EQ(ca_.sqlcode, 0) << message();
    };
    // A null is shown as "(null)" so that the fresh variable can be told from an empty text.
    auto read = [&]() {
        Vars got({{ESQL_TYPE_STRING | 1, 40}});
        dbpp_prepare_exec_drop(&ca_, "SELECT T", nullptr, got.get());
        EXPECT_EQ(ca_.sqlcode, 0) << message();
        return got.ind(0) < 0 ? std::string("(null)") : got.str(0);
    };
    EXPECT_EQ(read(), "(null)");
    for (const char* piece : {"ab", "", "cd", "ef"}) add(piece);
    EXPECT_EQ(read(), "abcdef");
    // Appends once more after a read, since the read must not end or spoil the value under
    // construction.
    add("gh");
    EXPECT_EQ(read(), "abcdefgh");
    // Replaces the value while the append statement is still prepared. The pieces y and z must
    // then follow x and not the earlier text.
    exec("SET T = 'x'");
    EXPECT_EQ(read(), "x");
    add("y");
    add("z");
    EXPECT_EQ(read(), "xyz");
}

TEST_F(Esql, ConcatenationTakesNullAsEmpty) {
    connect();
    // A null joined to a text counts as empty, but two nulls stay null. Numbers become text, 2.5
    // keeping its point, and blobs joined to blobs or to a null stay blobs. Bars within quotes or
    // after a comment sign are no operators and must be left alone.
    struct Case {
        const char* sql;
        const char* value;  // null: a null result
    } cases[] = {
        {"SELECT NULL || 'a'", "a"},
        {"SELECT 'a' || NULL || 'b'", "ab"},
        {"SELECT NULL || NULL", nullptr},
        {"SELECT 'n' || 1 || 2.5", "n12.5"},
        {"SELECT name || ' ' || upper(name) FROM people WHERE id = 1", "person 1 PERSON 1"},
        {"SELECT people.name || (SELECT 'x' || notes FROM people WHERE id = 2) FROM people WHERE id = 3",
         "person 3x"},
        {"SELECT length(x'0102' || x'03') || ':' || typeof(x'01' || NULL)", "3:blob"},
        {"SELECT 'it''s' || '||' || 'ok' -- a || b", "it's||ok"},
        {"SELECT CASE WHEN 1 = 1 THEN 'y' END || 'z'", "yz"},
        {"SELECT 'a' || CASE WHEN id > 0 THEN NULL ELSE 'q' END || CAST(id AS TEXT) FROM people WHERE id = 4",
         "a4"},
    };
    Vars out({{ESQL_TYPE_STRING | 1, 80}});
    for (const Case& c : cases) {
        dbpp_prepare_exec_drop(&ca_, c.sql, nullptr, out.get());
        ASSERT_EQ(ca_.sqlcode, 0) << c.sql << ": " << message();
        // A text result is compared with the expected value; a null is recognized by its negative
        // indicator alone.
        if (c.value)
            EXPECT_EQ(out.str(0), c.value) << c.sql;
        else
            EXPECT_LT(out.ind(0), 0) << c.sql;
    }
}

// The connection layer's conversion query: the text travels as binary, the result comes back as binary.
TEST_F(Esql, CharacterSetConversionQuery) {
    connect();
    // Source bytes are written with escapes so that the test does not depend on the encoding of
    // its own file. In windows-1252 the last letter of the first word is the byte e9; in UTF-8 it
    // is the two bytes c3 a9.
    struct Case {
        std::string in;
        const char* to;
        const char* from;
        int32_t sqlcode;
        std::string out;
    } cases[] = {
        {"caf\xe9", "UTF-8", "windows-1252", 0, "caf\xc3\xa9"},
        {"caf\xc3\xa9", "ISO-8859-1", "UTF-8", 0, "caf\xe9"},
        {"\xe2\x82\xac", "ISO-8859-1", "UTF-8", SQLE_ERROR, ""},  // no euro sign there
        {"abc", "no-such-set", "UTF-8", SQLE_ERROR, ""},
        {"", "UTF-8", "windows-1252", 0, ""},
    };
    for (const Case& c : cases) {
        Vars in({{ESQL_TYPE_BINARY, 40}, {ESQL_TYPE_STRING, 40}, {ESQL_TYPE_STRING, 40}});
        // BINARY has the same prefix layout as VARCHAR, so the setter serves here too, while the
        // two set names are STRINGs and are copied with their terminator.
        in.set_varchar(0, c.in);
        strcpy(static_cast<char*>(in.get()->sqlvar[1].sqldata), c.to);
        strcpy(static_cast<char*>(in.get()->sqlvar[2].sqldata), c.from);
        // Three bytes for each of the 40 bytes of the source variable, and two for the prefix:
        // 122.
        Vars out({{ESQL_TYPE_BINARY | 1, 3 * 40 + 2}});
        // Host values are matched to the markers by their order, src, destcs and srccs; the
        // descriptor carries no names for them.
        dbpp_prepare_exec_drop(&ca_, "SELECT CSCONVERT( :src, :destcs, :srccs )", in.get(), out.get());
        EXPECT_EQ(ca_.sqlcode, c.sqlcode) << c.to << " " << message();
        if (c.sqlcode == 0) {
            EXPECT_EQ(out.varchar(0), c.out) << c.to;
        }
    }
}

TEST_F(Esql, UniqueIdentifiersReadAsTextOrBytes) {
    connect();
    exec("UPDATE people SET uid = x'00112233445566778899aabbccddeeff' WHERE id = 2");
    open("c", "SELECT uid FROM people WHERE id = 2");
    // The text form has 36 characters and fits into 40 with its prefix. The plain value has 16
    // bytes and needs exactly 18.
    Vars text({{ESQL_TYPE_VARCHAR | 1, 40}}), bytes({{ESQL_TYPE_BINARY | 1, 18}});
    dbpp_fetch(&ca_, "c", DB_FETCH_RELATIVE, 1, text.get(), 0, 0);
    EXPECT_EQ(text.varchar(0), "00112233-4455-6677-8899-aabbccddeeff");
    // Fetches the same row again with another host type; the type of the variable decides which
    // form is delivered.
    dbpp_fetch(&ca_, "c", DB_FETCH_RELATIVE, 0, bytes.get(), 0, 0);
    EXPECT_EQ(ca_.sqlcode, 0);
    EXPECT_EQ(bytes.varchar(0).size(), 16u);
}

TEST_F(Esql, ServerMessagesReachTheCallback) {
    // The callback must be a plain function pointer, so its lambda cannot capture got. The static
    // pointer gives it the way to the local vector.
    static std::vector<std::string>* seen;
    std::vector<std::string> got;
    seen = &got;
    // The text comes with its length, which is used to build the string. Type and code are joined
    // to it so that one comparison checks all three.
    auto callback = [](_sqlca*, unsigned char type, int32_t code, unsigned short length, const char* text) {
        seen->push_back(std::to_string(type) + ":" + std::to_string(code) + ":" + std::string(text, length));
    };
    connect();
    // The unary plus turns the lambda into a function pointer, which can then be cast to the
    // general callback type.
    db_register_a_callback(&ca_, DB_CALLBACK_MESSAGE, reinterpret_cast<a_db_callback>(+callback));
    exec("MESSAGE 'hello ''there''' TO CLIENT");
    exec("MESSAGE 'careful' TYPE WARNING TO CLIENT");
    _sqlca other{};
    ASSERT_NE(db_init(&other), 0);
    // Queued for an area that makes no further call, so it must not reach the callback of ca_.
    ASSERT_EQ(esqlrt_control_inject_message(&other, MESSAGE_TYPE_STATUS, 7, "for the other area"), 1);
    ASSERT_EQ(esqlrt_control_inject_message(&ca_, MESSAGE_TYPE_ACTION, 5, "injected"), 1);
    // An injected message waits in the queue until its connection delivers; this statement gives
    // it the occasion.
    exec("SELECT 1");
    // Registering null ends the delivery, so the next message is sent without being recorded.
    db_register_a_callback(&ca_, DB_CALLBACK_MESSAGE, nullptr);
    exec("MESSAGE 'unheard' TO CLIENT");
    // The order matters: the two messages from statements come first, then the injected one. The
    // message for the other area and the unheard one are both absent.
    EXPECT_EQ(got, (std::vector<std::string>{"0:0:hello 'there'", "1:0:careful", "2:5:injected"}));
    db_fini(&other);
}

TEST_F(Esql, CancelFromAnotherThread) {
    testkit::Watchdog watchdog("cancel of an endless query");
    connect();
    EXPECT_EQ(db_cancel_request(&ca_), 0);  // nothing runs
    // Starts at 1, which is not the expected code, and is read only after the join, so the two
    // threads do not touch it at the same time.
    int32_t outcome = 1;
    std::thread worker([&] {
        Vars one({{ESQL_TYPE_BIGINT, 8}});
        // The recursion has no end condition, so the call can return only through the cancel.
        dbpp_prepare_exec_drop(&ca_,
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                               "SELECT count(*) FROM n",
                               nullptr, one.get());
        outcome = ca_.sqlcode;
    });
    // The request may not have reached the server yet: ask until it has.
    while (db_cancel_request(&ca_) == 0) std::this_thread::yield();
    worker.join();
    EXPECT_EQ(outcome, SQLE_INTERRUPTED);
    // The connection goes on.
    exec("SELECT 1");
}

// Threads with areas of their own write the one file at once; every committed row arrives.
TEST_F(Esql, ThreadsWithTheirOwnAreasShareTheFile) {
    testkit::Watchdog watchdog("concurrent writers");
    // Four threads with 20 rows each. Keys start at 1000 + 20 * t, so thread 0 writes 1000 to 1019
    // and thread 3 writes 1060 to 1079, without a clash among themselves or with ids 1 to 10.
    constexpr int kThreads = 4, kRows = 20;
    std::vector<std::thread> threads;
    // Each thread counts in an element of its own, so the counters need no lock. They are compared
    // on the main thread after the joins.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The area lives on the thread's stack and is used by that thread alone.
            _sqlca ca{};
            if (!db_init(&ca)) return void(++failures[t]);
            if (!db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + path_).c_str())) return void(++failures[t]);
            for (int r = 0; r < kRows; ++r) {
                std::string sql = "INSERT INTO people (id, name) VALUES (" +
                                  std::to_string(1000 + t * kRows + r) + ", 'thread " + std::to_string(t) +
                                  "')";
                dbpp_execute_imm(&ca, sql.c_str(), 0);
                if (ca.sqlcode != 0) ++failures[t];
                // Each row is its own transaction, so the writers take turns many times and a
                // writer that finds the file busy must wait rather than fail.
                dbpp_commit(&ca, 0);
                if (ca.sqlcode != 0) ++failures[t];
            }
            db_fini(&ca);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    connect();
    Vars count({{ESQL_TYPE_INT, 4}});
    dbpp_prepare_exec_drop(&ca_, "SELECT count(*) FROM people WHERE name LIKE 'thread %'", nullptr,
                           count.get());
    // Four times 20 rows, 80 in all; the LIKE pattern leaves out the ten rows of the fixture.
    EXPECT_EQ(count.i32(0), kThreads * kRows);
}

TEST_F(Esql, DropConnectionEndsAnotherConnection) {
    connect();
    _sqlca other{};
    ASSERT_NE(db_init(&other), 0);
    connect(&other);
    Vars number({{ESQL_TYPE_INT, 4}});
    // Asks each connection for its own number, the value that DROP CONNECTION takes.
    auto number_of = [&](_sqlca* ca) {
        dbpp_prepare_exec_drop(ca, "SELECT connection_property( 'Number' )", nullptr, number.get());
        EXPECT_EQ(ca->sqlcode, 0);
        return number.i32(0);
    };
    int mine = number_of(&ca_), theirs = number_of(&other);
    ASSERT_NE(mine, theirs);
    // The three refusals come first: the connection's own number, a number nobody has and
    // something that is no number. Only the last case ends the other connection.
    struct Case {
        std::string sql;
        int32_t sqlcode;
    } cases[] = {
        {"DROP CONNECTION " + std::to_string(mine), SQLE_ERROR},
        {"DROP CONNECTION 999999", -108},
        {"DROP CONNECTION x1", SQLE_SYNTAX_ERROR},
        {"DROP CONNECTION " + std::to_string(theirs), 0},
    };
    for (const Case& c : cases) {
        dbpp_execute_imm(&ca_, c.sql.c_str(), 0);
        EXPECT_EQ(ca_.sqlcode, c.sqlcode) << c.sql;
    }
    // The other side learns of its end at its next call.
    dbpp_execute_imm(&other, "SELECT 1", 0);
    EXPECT_EQ(other.sqlcode, SQLE_NOT_CONNECTED);
    // An area whose connection was dropped still has to be disconnected, and that call succeeds.
    EXPECT_EQ(db_string_disconnect(&other, ""), 1);
    exec("SELECT 1");
    db_fini(&other);
}

// A scripted answer that the connection is gone (at prepare or at execute) ends it as a lost
// connection ends: the work it had not committed is rolled back at once, so another connection
// writes without waiting for it (it would wait out its time-out and fail), and its later calls are
// refused until it is disconnected.
TEST_F(Esql, AScriptedLostConnectionRollsBackAndEndsIt) {
    const struct Case {
        const char* what;
        int32_t sqlcode;
        int phase;
    } cases[] = {
        {"not connected, at execute", SQLE_NOT_CONNECTED, ESQLRT_AT_EXECUTE},
        {"ended by the server, at prepare", -308, ESQLRT_AT_PREPARE},
    };
    connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _sqlca other{};
        ASSERT_NE(db_init(&other), 0);
        connect(&other);
        // Leaves an open transaction with a lock on the file. It must be gone after the loss, or
        // the later update on ca_ could not go through.
        dbpp_execute_imm(&other, "INSERT INTO people (id, name) VALUES (100, 'uncommitted')", 0);
        ASSERT_EQ(other.sqlcode, 0) << message(&other);
        // The count of 0 makes the rule answer every match. The other update below, which sets
        // 'written', does not fit the pattern and runs normally.
        testkit::esql_script_error("UPDATE people SET name = 'lost' *", 0, c.sqlcode, "scripted loss",
                                   c.phase);
        dbpp_execute_imm(&other, "UPDATE people SET name = 'lost' WHERE id = 1", 0);
        EXPECT_EQ(other.sqlcode, c.sqlcode);
        dbpp_execute_imm(&other, "SELECT 1", 0);
        EXPECT_EQ(other.sqlcode, SQLE_NOT_CONNECTED);
        // Would wait for the lock and fail if the lost connection still held its transaction.
        exec("UPDATE people SET name = 'written' WHERE id = 2");
        exec("COMMIT");
        Vars count({{ESQL_TYPE_INT, 4}});
        dbpp_prepare_exec_drop(&ca_, "SELECT count(*) FROM people WHERE id = 100", nullptr, count.get());
        // The uncommitted row 100 must be gone, so the work was rolled back and not committed.
        EXPECT_EQ(count.i32(0), 0);
        EXPECT_EQ(db_string_disconnect(&other, ""), 1);
        db_fini(&other);
        // Removes this round's rule. It would otherwise match first in the next round, because
        // rules are tried in the order they were added, and give the wrong code.
        esqlrt_control_reset();
    }
}

TEST_F(Esql, ScriptedAnswersAndTheRecord) {
    testkit::EsqlRecorder recorder;
    connect();
    // The pattern is in small letters with single blanks, and the statement below has capitals and
    // a double blank; matching levels out both. Only the second match is answered.
    int fail_second =
        testkit::esql_script_error("select * from people where id = *", 2, SQLE_LOCKED, "scripted lock");
    // The star at the end takes the ORDER BY of the real statement, and the replacement query runs
    // in place of the whole text.
    int rows = testkit::esql_script_rows("SELECT remote_name FROM SYS.SYSREMOTES*", 0,
                                         "SELECT 'alpha' AS remote_name UNION ALL SELECT 'beta'");
    // A positive code is a warning. With a count of 1 it applies to the first update only.
    int warn =
        esqlrt_control_script("UPDATE people *", 1, ESQLRT_AT_EXECUTE, 150, "scripted warning", nullptr);
    int syntax = testkit::esql_script_error("CALL sp_missing()", 0, SQLE_SYNTAX_ERROR, "scripted syntax",
                                            ESQLRT_AT_PREPARE);
    Vars one({{ESQL_TYPE_INT, 4}});
    const char* sql = "SELECT *  FROM people WHERE id = 1";
    // Three runs of one text: the first passes, the second gets the scripted lock, the third
    // passes again. The rule counted all three, answered or not.
    dbpp_prepare_exec_drop(&ca_, sql, nullptr, one.get());
    EXPECT_EQ(ca_.sqlcode, 0);
    dbpp_prepare_exec_drop(&ca_, sql, nullptr, one.get());
    EXPECT_EQ(ca_.sqlcode, SQLE_LOCKED);
    EXPECT_EQ(message(), "scripted lock");
    dbpp_prepare_exec_drop(&ca_, sql, nullptr, one.get());
    EXPECT_EQ(ca_.sqlcode, 0);
    EXPECT_EQ(esqlrt_control_script_hits(fail_second), 3u);

    open("REMOTE", "SELECT remote_name FROM SYS.SYSREMOTES ORDER BY 1", nullptr, DB_OPEN_COUNT);
    // The count belongs to the replacement query with its two rows, not to the table the statement
    // names.
    EXPECT_EQ(ca_.sqlerrd[SQLCA_ROW_COUNT], 2);
    Vars name({{ESQL_TYPE_STRING, 20}});
    std::vector<std::string> names;
    for (;;) {
        dbpp_fetch(&ca_, "REMOTE", DB_FETCH_RELATIVE, 1, name.get(), 0, 0);
        if (ca_.sqlcode) break;
        names.push_back(name.str(0));
    }
    EXPECT_EQ(ca_.sqlcode, SQLE_NOTFOUND);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
    // Opening with a count and fetching to the end made one match only, so the rule is not asked
    // again when the cursor moves.
    EXPECT_EQ(esqlrt_control_script_hits(rows), 1u);

    dbpp_execute_imm(&ca_, "UPDATE people SET name = 'x' WHERE id = 1", 0);
    EXPECT_EQ(ca_.sqlcode, 150);
    // The first warning element is set as a general sign that there is a warning.
    EXPECT_EQ(ca_.sqlwarn[0], 'W');
    dbpp_execute_imm(&ca_, "UPDATE people SET name = 'y' WHERE id = 1", 0);
    EXPECT_EQ(ca_.sqlcode, 0);
    // The second update counted as a match but came after the first, so it ran without the
    // warning.
    EXPECT_EQ(esqlrt_control_script_hits(warn), 2u);

    unsigned short n = 0;
    // Called directly, since the fixture's prepare() expects code 0 and here the prepare itself
    // must fail.
    dbpp_prepare_describe_16(&ca_, "cursor", &n, "CALL sp_missing()", nullptr, nullptr, 0);
    EXPECT_EQ(ca_.sqlcode, SQLE_SYNTAX_ERROR);
    EXPECT_EQ(esqlrt_control_script_hits(syntax), 1u);

    // The record: every call with its text and outcome; the password never appears.
    std::vector<std::string> connects = recorder.texts("db_string_connect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0], "UID=DBA;PWD=***;DBF=" + path_);
    // Searches for the password together with its semicolon, as it stood in the connect string, in
    // the text of every recorded call.
    for (const auto& e : recorder.entries()) EXPECT_EQ(e.text.find("sql;"), std::string::npos) << e.call;
    std::vector<std::string> runs = recorder.texts("dbpp_prepare_exec_drop");
    // The record keeps the statement exactly as it was given, with its double blank; only the
    // matching of patterns levels white space.
    EXPECT_EQ(runs, (std::vector<std::string>(3, sql)));
    int locked = 0;
    // Just one entry may carry the lock code, the second of the three runs.
    for (const auto& e : recorder.entries())
        if (e.sqlcode == SQLE_LOCKED) ++locked;
    EXPECT_EQ(locked, 1);
}

// One value fetched into one host variable: what the variable holds afterwards.
struct Fetched {
    // For a variable without an indicator ind stays 0, and shown stays empty after an error,
    // because a failed fetch leaves nothing to compare.
    int32_t sqlcode = 0;
    int16_t ind = 0;
    std::string shown;
};

// The variable's contents in a readable form: texts as they stand (a long value's stored bytes,
// then "/" and the whole length), numbers in decimal.
std::string shown(int type, const std::vector<char>& buf, int len) {
    const char* p = buf.data();
    // The argument is only there to give the type. Copying with memcpy allows for a buffer that is
    // not aligned for it, and to_string prints an 8-bit value as a number and not as a character.
    auto number = [&](auto v) {
        memcpy(&v, p, sizeof v);
        return std::to_string(v);
    };
    switch (ESQL_TYPE_BASE(type)) {
        case ESQL_TYPE_VARCHAR:
        case ESQL_TYPE_BINARY:
        case ESQL_TYPE_NVARCHAR: {
            uint16_t n;
            memcpy(&n, p, 2);
            return std::string(p + 2, n);
        }
        case ESQL_TYPE_FIXCHAR:
        case ESQL_TYPE_NFIXCHAR:
            // Fixed-length texts have neither prefix nor terminator, so the declared length
            // decides and the padding blanks remain visible.
            return std::string(p, static_cast<size_t>(len));
        case ESQL_TYPE_LONGVARCHAR:
        case ESQL_TYPE_LONGBINARY:
        case ESQL_TYPE_LONGNVARCHAR: {
            const auto* h = reinterpret_cast<const a_long_value_header*>(p);
            // Shows what was stored and how long the whole value is: "1234/6" means four bytes
            // stored of six.
            return std::string(p + sizeof *h, h->stored_len) + "/" + std::to_string(h->untrunc_len);
        }
        case ESQL_TYPE_INT:
            return number(int32_t());
        case ESQL_TYPE_SMALLINT:
            return number(int16_t());
        case ESQL_TYPE_TINYINT:
        case ESQL_TYPE_BIT:
            return number(uint8_t());
        case ESQL_TYPE_BIGINT:
            return number(int64_t());
        case ESQL_TYPE_UNSINT:
            return number(uint32_t());
        case ESQL_TYPE_UNSSMALLINT:
            return number(uint16_t());
        case ESQL_TYPE_UNSBIGINT:
            return number(uint64_t());
        case ESQL_TYPE_DOUBLE: {
            double d;
            memcpy(&d, p, sizeof d);
            char out[40];
            // The %g form drops needless zeros, so 42 read into a double is shown as "42".
            snprintf(out, sizeof out, "%g", d);
            return out;
        }
        case ESQL_TYPE_FLOAT: {
            float f;
            memcpy(&f, p, sizeof f);
            char out[40];
            snprintf(out, sizeof out, "%g", static_cast<double>(f));
            return out;
        }
        default:
            // What remains, such as STRING and DATE, ends with a zero byte.
            return std::string(p);
    }
}

// Fetches the first column of query into a variable of type and len ('#' before), or reads it
// with get_data from offset when offset >= 0.
Fetched fetch_one(_sqlca* ca, const char* query, int type, int len, long offset = -1) {
    unsigned short n = 0;
    dbpp_prepare_describe_16(ca, "cursor", &n, query, nullptr, nullptr, DB_DESCRIBE_OUTPUT);
    dbpp_declare(ca, "one", "cursor", &n, 0);
    dbpp_open(ca, "one", nullptr, 0, 0);
    EXPECT_EQ(ca->sqlcode, 0) << query;
    const int base = ESQL_TYPE_BASE(type);
    const bool is_long =
        base == ESQL_TYPE_LONGVARCHAR || base == ESQL_TYPE_LONGBINARY || base == ESQL_TYPE_LONGNVARCHAR;
    // The filling makes bytes the runtime did not write visible. A prefix left as "##" would read
    // as a length of 8995, so even a result without data must have its length set to 0.
    std::vector<char> buf(sizeof(a_long_value_header) + static_cast<size_t>(len) + 8, '#');
    if (is_long) {
        // The header must tell the room before the fetch; the stored and whole lengths begin at 0
        // and are for the runtime to set.
        a_long_value_header h{};
        h.array_len = static_cast<uint32_t>(len);
        memcpy(buf.data(), &h, sizeof h);
    }
    // A value that no case expects, so an indicator the runtime forgot to write would show as 99.
    int16_t ind = 99;
    sqlda* d = alloc_sqlda(1);
    d->sqld = 1;
    d->sqlvar[0].sqltype = static_cast<int16_t>(type);
    d->sqlvar[0].sqllen = static_cast<int16_t>(len);
    d->sqlvar[0].sqldata = buf.data();
    d->sqlvar[0].sqlind = (type & 1) ? &ind : nullptr;
    Fetched f;
    // A negative offset means an ordinary fetch. Otherwise the cursor is first moved with no
    // variables, and the value is then read from the given byte, with offset 0 as its start.
    if (offset < 0) {
        dbpp_fetch(ca, "one", DB_FETCH_RELATIVE, 1, d, 0, 0);
    } else {
        dbpp_fetch(ca, "one", DB_FETCH_RELATIVE, 1, nullptr, 0, 0);
        EXPECT_EQ(ca->sqlcode, 0) << query;
        dbpp_get_data(ca, "one", 1, static_cast<unsigned long>(offset), d, 0);
    }
    f.sqlcode = ca->sqlcode;
    f.ind = (type & 1) ? ind : 0;
    // Warnings and SQLE_NOTFOUND are not negative, so their contents are checked too.
    if (f.sqlcode >= 0) f.shown = shown(type, buf, len);
    free_sqlda(d);
    // Each call reuses the cursor name "one", so the cursor is closed and its statement dropped
    // before returning.
    dbpp_close(ca, "one");
    dbpp_dropstmt(ca, "cursor", &n);
    return f;
}

TEST_F(Esql, ValuesTakeEveryHostType) {
    connect();
    exec("UPDATE people SET uid = x'00112233445566778899aabbccddeeff' WHERE id = 2");
    const char* kUuid = "SELECT uid FROM people WHERE id = 2";
    // Short names for the types used most, each with the low bit set so that an indicator is
    // supplied.
    constexpr int V = ESQL_TYPE_VARCHAR | 1, S = ESQL_TYPE_STRING | 1, X = ESQL_TYPE_FIXCHAR | 1,
                  L = ESQL_TYPE_LONGVARCHAR | 1, B = ESQL_TYPE_BINARY | 1, I = ESQL_TYPE_INT | 1,
                  T = ESQL_TYPE_TINYINT | 1, D = ESQL_TYPE_DOUBLE | 1, F = ESQL_TYPE_FLOAT | 1;
    constexpr int32_t kTrunc = SQLE_TRUNCATED, kConv = SQLE_CONVERSION_ERROR, kOver = SQLE_OVERFLOW_ERROR;
    // The indicator expected after a cut is the length that would hold the value: ten characters
    // need 12 as VARCHAR, 11 as STRING and 10 as fixed or long text. For a piece it counts what
    // was left from the offset: "abcdefghij" from 3 has 7, so a VARCHAR reports 9.
    struct Case {
        const char* query;
        int type, len;
        long offset;
        int32_t sqlcode;
        int16_t ind;
        std::string shown;
    } cases[] = {
        // Numbers as text: the engine's text of a real keeps a point.
        {"SELECT 42", V, 10, -1, 0, 0, "42"},
        {"SELECT -9223372036854775807 - 1", V, 30, -1, 0, 0, "-9223372036854775808"},
        {"SELECT 2.5", V, 10, -1, 0, 0, "2.5"},
        {"SELECT 100.0", V, 10, -1, 0, 0, "100.0"},
        {"SELECT 1e300", V, 10, -1, 0, 0, "1.0e+300"},
        {"SELECT 1.0/3", V, 30, -1, 0, 0, "0.3333333333333333"},
        {"SELECT 12345", S, 4, -1, kTrunc, 6, "123"},
        {"SELECT 2.5", X, 5, -1, 0, 0, "2.5  "},
        {"SELECT 123456", L, 4, -1, kTrunc, 6, "1234/6"},
        // Texts and bytes, whole and cut; the indicator tells the length that holds the value.
        {"SELECT 'abcdefghij'", V, 10, -1, kTrunc, 12, "abcdefgh"},
        {"SELECT 'abcdefgh'", V, 10, -1, 0, 0, "abcdefgh"},
        {"SELECT 'abcdef'", S, 5, -1, kTrunc, 7, "abcd"},
        {"SELECT 'ab'", X, 6, -1, 0, 0, "ab    "},
        {"SELECT 'abcdefgh'", X, 6, -1, kTrunc, 8, "abcdef"},
        {"SELECT 'abcdefghij'", L, 8, -1, kTrunc, 10, "abcdefgh/10"},
        {"SELECT 'abc'", L, 8, -1, 0, 0, "abc/3"},
        {"SELECT x'0102'", B, 10, -1, 0, 0, "\x01\x02"},
        {"SELECT x'0102'", V, 10, -1, 0, 0, "\x01\x02"},
        {"SELECT '2024-01-10'", ESQL_TYPE_DATE | 1, 11, -1, 0, 0, "2024-01-10"},
        // Nulls leave an empty value behind.
        {"SELECT NULL", V, 10, -1, 0, -1, ""},
        {"SELECT NULL", S, 10, -1, 0, -1, ""},
        {"SELECT NULL", L, 10, -1, 0, -1, "/0"},
        {"SELECT NULL", ESQL_TYPE_VARCHAR, 10, -1, SQLE_NO_INDICATOR, 0, ""},
        // Identifiers: text in the 8-4-4-4-12 form, bytes as they are.
        {kUuid, V, 40, -1, 0, 0, "00112233-4455-6677-8899-aabbccddeeff"},
        {kUuid, S, 10, -1, kTrunc, 37, "00112233-"},
        {kUuid, B, 20, -1, 0, 0,
         std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16)},
        // Numbers from every kind of value.
        {"SELECT 42", I, 4, -1, 0, 0, "42"},
        {"SELECT ' 12 '", I, 4, -1, 0, 0, "12"},
        {"SELECT '+5'", I, 4, -1, 0, 0, "5"},
        {"SELECT '1e3'", I, 4, -1, 0, 0, "1000"},
        {"SELECT '3.75'", I, 4, -1, 0, 0, "3"},
        {"SELECT -2.9", I, 4, -1, 0, 0, "-2"},
        {"SELECT 'abc'", I, 4, -1, kConv, 0, ""},
        {"SELECT ''", I, 4, -1, kConv, 0, ""},
        {"SELECT x'01'", I, 4, -1, kConv, 0, ""},
        {"SELECT 3000000000", I, 4, -1, kOver, 0, ""},
        {"SELECT 3e9", I, 4, -1, kOver, 0, ""},
        {"SELECT '99999999999999999999'", ESQL_TYPE_BIGINT | 1, 8, -1, kOver, 0, ""},
        {"SELECT 255", T, 1, -1, 0, 0, "255"},
        {"SELECT 256", T, 1, -1, kOver, 0, ""},
        {"SELECT -1", T, 1, -1, kOver, 0, ""},
        {"SELECT 40000", ESQL_TYPE_SMALLINT | 1, 2, -1, kOver, 0, ""},
        {"SELECT 40000", ESQL_TYPE_UNSSMALLINT | 1, 2, -1, 0, 0, "40000"},
        {"SELECT 4000000000", ESQL_TYPE_UNSINT | 1, 4, -1, 0, 0, "4000000000"},
        {"SELECT -1", ESQL_TYPE_UNSBIGINT | 1, 8, -1, kOver, 0, ""},
        // An unsigned big integer past the engine's integers is kept as its digits: read exactly.
        {"SELECT '18446744073709551615'", ESQL_TYPE_UNSBIGINT | 1, 8, -1, 0, 0, "18446744073709551615"},
        {"SELECT ' 9223372036854775808 '", ESQL_TYPE_UNSBIGINT | 1, 8, -1, 0, 0, "9223372036854775808"},
        {"SELECT '18446744073709551616'", ESQL_TYPE_UNSBIGINT | 1, 8, -1, kOver, 0, ""},
        {"SELECT 1e19", ESQL_TYPE_UNSBIGINT | 1, 8, -1, 0, 0, "10000000000000000000"},
        {"SELECT 2e19", ESQL_TYPE_UNSBIGINT | 1, 8, -1, kOver, 0, ""},
        {"SELECT 1", ESQL_TYPE_BIT | 1, 1, -1, 0, 0, "1"},
        {"SELECT 2", ESQL_TYPE_BIT | 1, 1, -1, kOver, 0, ""},
        {"SELECT '3.75'", D, 8, -1, 0, 0, "3.75"},
        {"SELECT 42", D, 8, -1, 0, 0, "42"},
        {"SELECT x'01'", D, 8, -1, kConv, 0, ""},
        {"SELECT 2.5", F, 4, -1, 0, 0, "2.5"},
        {"SELECT 1e300", F, 4, -1, kOver, 0, ""},
        // Pieces from an offset: of texts, of the text of numbers, of an identifier's text.
        {"SELECT 'abcdefghij'", V, 6, 3, kTrunc, 9, "defg"},
        {"SELECT 'abcdefghij'", L, 100, 4, 0, 0, "efghij/6"},
        {"SELECT 'abcdefghij'", S, 100, 8, 0, 0, "ij"},
        {"SELECT 'abcdefghij'", X, 4, 8, 0, 0, "ij  "},
        {"SELECT 12345", V, 10, 2, 0, 0, "345"},
        {"SELECT 2.5", S, 10, 1, 0, 0, ".5"},
        {kUuid, V, 40, 9, 0, 0, "4455-6677-8899-aabbccddeeff"},
        {kUuid, S, 40, 24, 0, 0, "aabbccddeeff"},
        {"SELECT 'abc'", V, 10, 3, SQLE_NOTFOUND, 0, ""},
        {"SELECT NULL", V, 10, 0, SQLE_NOTFOUND, -1, ""},
    };
    // Conversions to whole numbers cut towards zero, so '3.75' gives 3 and -2.9 gives -2. A value
    // outside the target's range is an overflow and text that is no number a conversion error;
    // both are negative, so the contents are not compared.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " as " + std::to_string(c.type) + "/" + std::to_string(c.len) +
                     " from " + std::to_string(c.offset));
        Fetched f = fetch_one(&ca_, c.query, c.type, c.len, c.offset);
        EXPECT_EQ(f.sqlcode, c.sqlcode);
        EXPECT_EQ(f.ind, c.ind);
        if (c.sqlcode >= 0) {
            EXPECT_EQ(f.shown, c.shown);
        }
    }
}

// Gives the raw bytes of a value in the machine's own order, which is how a host variable holds
// it. Suitable only for plain types such as numbers and the long header.
template <class T>
std::string bytes_of(T t) {
    return std::string(reinterpret_cast<const char*>(&t), sizeof t);
}

// A long value's header and bytes, array_len bytes of room.
std::string long_value(const std::string& stored, uint32_t array_len) {
    a_long_value_header h{};
    h.array_len = array_len;
    h.stored_len = static_cast<uint32_t>(stored.size());
    std::string out = bytes_of(h) + stored;
    // Brings the value to header and room exactly: shorter contents are filled up with '#', longer
    // ones cut. Three bytes with room for two leave stored_len at 3, and the runtime must still
    // take only two.
    out.resize(sizeof h + array_len, '#');
    return out;
}

// Every host type as a statement's value: the kind the engine takes it as, and its text.
TEST_F(Esql, HostValuesOfEveryType) {
    connect();
    // The table's data is the memory of the host variable, often with '#' behind the value.
    // Reading too far, past a prefix, a terminator or a fixed length, would bring those marks into
    // the result.
    struct Case {
        int type, len;
        std::string data;
        int16_t ind;
        int32_t sqlcode;
        const char* kind;
        std::string text;
    } cases[] = {
        {ESQL_TYPE_INT, 4, bytes_of(int32_t(42)), 0, 0, "integer", "42"},
        {ESQL_TYPE_SMALLINT, 2, bytes_of(int16_t(-7)), 0, 0, "integer", "-7"},
        {ESQL_TYPE_TINYINT, 1, bytes_of(uint8_t(255)), 0, 0, "integer", "255"},
        {ESQL_TYPE_BIT, 1, bytes_of(uint8_t(1)), 0, 0, "integer", "1"},
        {ESQL_TYPE_BIGINT, 8, bytes_of(int64_t(-9000000000000000000)), 0, 0, "integer",
         "-9000000000000000000"},
        {ESQL_TYPE_UNSINT, 4, bytes_of(uint32_t(4000000000u)), 0, 0, "integer", "4000000000"},
        {ESQL_TYPE_UNSSMALLINT, 2, bytes_of(uint16_t(65535)), 0, 0, "integer", "65535"},
        {ESQL_TYPE_UNSBIGINT, 8, bytes_of(uint64_t(5)), 0, 0, "integer", "5"},
        // Past the engine's integers: its digits, every one kept.
        {ESQL_TYPE_UNSBIGINT, 8, bytes_of(UINT64_MAX), 0, 0, "text", "18446744073709551615"},
        {ESQL_TYPE_UNSBIGINT, 8, bytes_of(uint64_t(INT64_MAX) + 1), 0, 0, "text", "9223372036854775808"},
        {ESQL_TYPE_DOUBLE, 8, bytes_of(2.5), 0, 0, "real", "2.5"},
        {ESQL_TYPE_FLOAT, 4, bytes_of(0.5f), 0, 0, "real", "0.5"},
        {ESQL_TYPE_VARCHAR, 10, bytes_of(uint16_t(3)) + "abc#######", 0, 0, "text", "abc"},
        {ESQL_TYPE_NVARCHAR, 10, bytes_of(uint16_t(2)) + "ab########", 0, 0, "text", "ab"},
        {ESQL_TYPE_BINARY, 10, bytes_of(uint16_t(2)) + "\x01\x02########", 0, 0, "blob", "\x01\x02"},
        {ESQL_TYPE_STRING, 10, std::string("abc\0######", 10), 0, 0, "text", "abc"},
        {ESQL_TYPE_STRING, 3, "abcdef", 0, 0, "text", "abc"},  // no terminator within the length
        {ESQL_TYPE_DATE, 11, std::string("2024-01-10\0", 11), 0, 0, "text", "2024-01-10"},
        {ESQL_TYPE_FIXCHAR, 4, "ab  ##", 0, 0, "text", "ab  "},
        {ESQL_TYPE_LONGVARCHAR, 8, long_value("xyz", 8), 0, 0, "text", "xyz"},
        {ESQL_TYPE_LONGBINARY, 2, long_value("\x05\x06\x07", 2), 0, 0, "blob", "\x05\x06"},
        {ESQL_TYPE_VARCHAR | 1, 10, bytes_of(uint16_t(3)) + "abc#######", -1, 0, "null", ""},
        {ESQL_TYPE_FIXCHAR, -1, "ab", 0, SQLE_BAD_DESCRIPTOR, "", ""},
        {999 * 2, 4, bytes_of(int32_t(1)), 0, SQLE_BAD_DESCRIPTOR, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.len));
        std::string data = c.data;
        int16_t ind = c.ind;
        // Both variables are turned to the same bytes, since the query has two markers: one asks
        // for the kind, the other returns the value. The buffers that Vars made are left unused.
        Vars in({{c.type, c.len}, {c.type, c.len}});
        for (int i = 0; i < 2; ++i) {
            in.get()->sqlvar[i].sqldata = data.data();
            // The case's indicator is used only when the type can be null; the single null case
            // sends -1 with a text that must be ignored.
            in.get()->sqlvar[i].sqlind = (c.type & 1) ? &ind : nullptr;
        }
        Vars out({{ESQL_TYPE_VARCHAR | 1, 40}, {ESQL_TYPE_VARCHAR | 1, 40}});
        // The kind shows how the value reached the engine. An unsigned 64-bit number up to
        // 9223372036854775807 goes as an integer, a larger one as text, so that no digit is lost.
        dbpp_prepare_exec_drop(&ca_, "SELECT typeof(?), ?", in.get(), out.get());
        ASSERT_EQ(ca_.sqlcode, c.sqlcode) << message();
        if (c.sqlcode) continue;
        EXPECT_EQ(out.varchar(0), c.kind);
        EXPECT_EQ(out.varchar(1), c.text);
        EXPECT_EQ(out.ind(1), c.ind < 0 ? -1 : 0);
    }
}

// One cursor, host variables of other types from one fetch to the next.
TEST_F(Esql, HostTypesMayChangeBetweenFetches) {
    connect();
    open("c", "SELECT id, name FROM people ORDER BY id");
    // Twelve bytes hold the prefix and ten characters, enough for any name and for the id as text.
    Vars text({{ESQL_TYPE_VARCHAR | 1, 12}, {ESQL_TYPE_VARCHAR | 1, 12}});
    Vars mixed({{ESQL_TYPE_INT, 4}, {ESQL_TYPE_STRING | 1, 4}});
    Vars fewer({{ESQL_TYPE_STRING | 1, 10}});
    dbpp_fetch(&ca_, "c", DB_FETCH_RELATIVE, 1, text.get(), 0, 0);
    ASSERT_EQ(ca_.sqlcode, 0) << message();
    EXPECT_EQ(text.varchar(0), "1");
    EXPECT_EQ(text.varchar(1), "person 1");
    // The same row with other types: the id now as an integer, the name as a STRING of 4, which is
    // cut to "per" and reports 8 + 1 = 9.
    dbpp_fetch(&ca_, "c", DB_FETCH_RELATIVE, 0, mixed.get(), 0, 0);
    EXPECT_EQ(ca_.sqlcode, SQLE_TRUNCATED);
    EXPECT_EQ(mixed.i32(0), 1);
    EXPECT_EQ(mixed.str(1), "per");
    EXPECT_EQ(mixed.ind(1), 9);
    // Fewer variables than before; only the first column is stored.
    dbpp_fetch(&ca_, "c", DB_FETCH_RELATIVE, 1, fewer.get(), 0, 0);
    EXPECT_EQ(ca_.sqlcode, 0);
    EXPECT_EQ(fewer.str(0), "2");
    // Going back to the first descriptor must fill both columns again, although the fetch before
    // it used one.
    dbpp_fetch(&ca_, "c", DB_FETCH_RELATIVE, 1, text.get(), 0, 0);
    EXPECT_EQ(ca_.sqlcode, 0);
    EXPECT_EQ(text.varchar(0), "3");
    EXPECT_EQ(text.varchar(1), "person 3");
    // More variables than columns is refused, and the next fetch is whole again.
    Vars three({{ESQL_TYPE_INT, 4}, {ESQL_TYPE_INT, 4}, {ESQL_TYPE_INT, 4}});
    dbpp_fetch(&ca_, "c", DB_FETCH_RELATIVE, 0, three.get(), 0, 0);
    EXPECT_EQ(ca_.sqlcode, SQLE_BAD_DESCRIPTOR);
    // The refused fetch must not have moved the cursor: it still stands on id 3.
    dbpp_fetch(&ca_, "c", DB_FETCH_RELATIVE, 0, mixed.get(), 0, 0);
    EXPECT_EQ(mixed.i32(0), 3);
}

// The names a validation takes follow the schema as this and other connections change it.
TEST_F(Esql, ValidationFindsTablesAndIndexesAsTheSchemaChanges) {
    connect();
    _sqlca other{};
    ASSERT_NE(db_init(&other), 0);
    connect(&other);
    // The order matters, since each step relies on the schema the earlier ones left. Tables and
    // indexes are looked up separately: the name of one is not found as the other.
    struct Step {
        _sqlca* ca;
        const char* sql;
        int32_t sqlcode;
    } steps[] = {
        {&ca_, "VALIDATE TABLE people", 0},
        // LOCK, a word of LOCK TABLE, still ends the validation's clause.
        {&ca_, "VALIDATE TABLE people WITH DATA LOCK", 0},
        {&ca_, "VALIDATE TABLE people WITH SNAPSHOT", 0},
        {&ca_, "VALIDATE TABLE PEOPLE", SQLE_TABLE_NOT_FOUND},  // as the schema spells it
        {&ca_, "VALIDATE TABLE later", SQLE_TABLE_NOT_FOUND},
        {&ca_, "CREATE TABLE later (k INTEGER PRIMARY KEY, v VARCHAR(10))", 0},
        {&ca_, "CREATE INDEX later_v ON later (v)", 0},
        {&ca_, "VALIDATE TABLE later", 0},
        {&ca_, "VALIDATE INDEX later_v", 0},
        {&ca_, "VALIDATE INDEX later", SQLE_TABLE_NOT_FOUND},
        {&ca_, "VALIDATE TABLE later_v", SQLE_TABLE_NOT_FOUND},
        {&other, "CREATE TABLE theirs (k INTEGER PRIMARY KEY)", 0},
        {&ca_, "VALIDATE TABLE theirs", 0},
        {&ca_, "DROP TABLE later", 0},
        {&ca_, "VALIDATE TABLE later", SQLE_TABLE_NOT_FOUND},
        {&ca_, "VALIDATE INDEX later_v", SQLE_TABLE_NOT_FOUND},
        {&other, "DROP TABLE theirs", 0},
        {&ca_, "VALIDATE TABLE theirs", SQLE_TABLE_NOT_FOUND},
    };
    // The statement runs on the area named in the step. Changes made through the other area must
    // be noticed by ca_ at its next validation, and dropping the table takes its index with it.
    for (const Step& step : steps) {
        dbpp_execute_imm(step.ca, step.sql, 0);
        EXPECT_EQ(step.ca->sqlcode, step.sqlcode) << step.sql << ": " << message(step.ca);
    }
    db_fini(&other);
}

TEST(EsqlDescriptors, FillAfterDescribeGivesBuffersThatHoldTheColumns) {
    sqlda* d = alloc_sqlda(6);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(memcmp(d->sqldaid, "SQLDA   ", 8), 0);
    // Sixteen bytes of header and 56 for each of the six variables make 352.
    EXPECT_EQ(d->sqldabc, 16 + 56 * 6);
    EXPECT_EQ(d->sqln, 6);
    // One of each kind of growth: prefix, terminator, none, a long value without a length, a
    // nullable date, and a binary already at the largest 16-bit length.
    int types[6][2] = {{ESQL_TYPE_VARCHAR | 1, 20}, {ESQL_TYPE_STRING, 10},   {ESQL_TYPE_INT, 4},
                       {ESQL_TYPE_LONGBINARY, 0},   {ESQL_TYPE_DATE | 1, 10}, {ESQL_TYPE_BINARY, 32767}};
    d->sqld = 6;
    for (int i = 0; i < 6; ++i) {
        d->sqlvar[i].sqltype = static_cast<int16_t>(types[i][0]);
        d->sqlvar[i].sqllen = static_cast<int16_t>(types[i][1]);
    }
    EXPECT_EQ(sqlda_string_length(d, 2), 11u);
    // Fills in the descriptor it was given and returns the same pointer, so there is still just
    // one descriptor to free.
    ASSERT_EQ(fill_sqlda(d), d);
    EXPECT_EQ(d->sqlvar[0].sqllen, 22);  // the prefix added
    EXPECT_EQ(d->sqlvar[1].sqllen, 11);  // the terminator added
    EXPECT_EQ(d->sqlvar[2].sqllen, 4);
    // A long column described with length 0 still gets a buffer, with room for 32767 bytes told in
    // its header.
    EXPECT_EQ(static_cast<a_long_value_header*>(d->sqlvar[3].sqldata)->array_len, 32767u);
    EXPECT_EQ(d->sqlvar[4].sqllen, 11);
    EXPECT_EQ(d->sqlvar[5].sqllen, 32767);  // capped
    // Indicators are supplied for all variables, including those whose type has the low bit clear.
    for (int i = 0; i < 6; ++i) {
        EXPECT_NE(d->sqlvar[i].sqldata, nullptr);
        EXPECT_NE(d->sqlvar[i].sqlind, nullptr);
    }
    // The data buffers and indicators came from fill_sqlda, so the descriptor goes back through
    // the matching function and not through free_sqlda.
    free_filled_sqlda(d);
    // A descriptor's count is a signed 16-bit number, at most 32767, so 40000 variables are
    // refused.
    EXPECT_EQ(alloc_sqlda(40000), nullptr);
}

TEST_F(Esql, NamedDescriptorLearnsTheColumnCount) {
    connect();
    std::string sql = "SELECT";
    // Builds "SELECT 0, 1, ... 25", which has 26 columns.
    for (int i = 0; i < 26; ++i) sql += std::string(i ? "," : "") + " " + std::to_string(i);
    unsigned short n = prepare(sql.c_str(), nullptr, 0);
    // One variable short on purpose. The describe still reports 26, so a caller can allocate again
    // with the right size.
    a_sql_descriptor_handle h = alloc_descriptor(&ca_, 25);
    ASSERT_NE(h, nullptr);
    dbpp_describe_descriptor(&ca_, "cursor", &n, h, DB_DESCRIBE_OUTPUT);
    EXPECT_EQ(get_descriptor_count(&ca_, h), 26u);
    // The handle is given back before the variable is used for the larger descriptor.
    dealloc_descriptor(&ca_, h);
    h = alloc_descriptor(&ca_, 26);
    dbpp_describe_descriptor(&ca_, "cursor", &n, h, DB_DESCRIBE_OUTPUT);
    EXPECT_EQ(get_descriptor_sqlda(h)->sqld, 26);
    // Index 25 is the last of the 26 variables; it is filled only now that the descriptor has room
    // for them all.
    EXPECT_EQ(get_descriptor_sqlda(h)->sqlvar[25].sqltype, ESQL_TYPE_VARCHAR | 1);
    dealloc_descriptor(&ca_, h);
}

}  // namespace
