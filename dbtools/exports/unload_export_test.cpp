// DBUnload as a front end calls it: the record's flag bytes as the library reads them, refused
// records, and an unload run end to end into a reload script that rebuilds the rows.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "kxtool.h"
#include "testkit/conn_fixture.h"
#include "testkit/esql_client.h"
#include "testkit/esql_db.h"
#include "testkit/files.h"
#include "testkit/name_list.h"
#include "testkit/product_session.h"

using testkit::Captured;

namespace {

// The flag bytes, bit 0 first, as a C front end sets them by byte.
TEST(UnloadRecord, FlagBitsSitInTheirBytes) {
    struct Case {
        size_t byte;
        unsigned bit;
        bool (*read)(const an_unload_db&);
    } cases[] = {
        {216, 0, [](const an_unload_db& d) -> bool { return d.unordered; }},
        {216, 7, [](const an_unload_db& d) -> bool { return d.rebuild_in_place; }},
        {217, 0, [](const an_unload_db& d) -> bool { return d.use_escape_character; }},
        {217, 7, [](const an_unload_db& d) -> bool { return d.extracting; }},
        {218, 6, [](const an_unload_db& d) -> bool { return d.include_where_subscribe; }},
        {219, 0, [](const an_unload_db& d) -> bool { return d.compress_data; }},
        {219, 1, [](const an_unload_db& d) -> bool { return d.mask_key; }},
        {219, 6, [](const an_unload_db& d) -> bool { return d.echo_sql; }},
        {219, 7, [](const an_unload_db& d) -> bool { return d.direct_reload; }},
        {220, 4, [](const an_unload_db& d) -> bool { return d.unload_password_hashes; }},
        {220, 7, [](const an_unload_db& d) -> bool { return d.continue_after_errors; }},
        {256, 0, [](const an_unload_db& d) -> bool { return d.table_data_list_given; }},
        {256, 2, [](const an_unload_db& d) -> bool { return d.online_rebuild_2; }},
        {256, 3, [](const an_unload_db& d) -> bool { return d.parallel_work_statements; }},
    };
    for (const Case& c : cases) {
        an_unload_db d;
        memset(&d, 0, sizeof d);
        reinterpret_cast<unsigned char*>(&d)[c.byte] = static_cast<unsigned char>(1u << c.bit);
        EXPECT_TRUE(c.read(d)) << c.byte << ":" << c.bit;
        memset(&d, 0xff, sizeof d);
        reinterpret_cast<unsigned char*>(&d)[c.byte] = static_cast<unsigned char>(~(1u << c.bit));
        EXPECT_FALSE(c.read(d)) << c.byte << ":" << c.bit;
    }
}

class Unload : public testkit::ProductSession {
  protected:
    void SetUp() override {
        ProductSession::SetUp();
        if (HasFatalFailure()) return;
        unload_ = entry<int (*)(an_unload_db*)>("DBUnload");
        ASSERT_TRUE(unload_);
        connect_ = connect_string();
        p_.version = DB_TOOLS_VERSION_NUMBER;
        p_.error_callback = Captured::on_error;
        p_.message_callback = Captured::on_message;
        p_.connect_string = connect_.c_str();
        Captured::clear();
    }
    void TearDown() override { ProductSession::TearDown(); }
    // An unload of the record's database into the folder and script (kept for the run); its code.
    int unload_into(const std::string& data, const std::string& script) {
        data_ = data;
        script_ = script;
        p_.data_directory = data_.c_str();
        p_.reload_script_file = script_.c_str();
        Captured::clear();
        return unload_(&p_);
    }
    int (*unload_)(an_unload_db*) = nullptr;
    std::string connect_, data_, script_;
    an_unload_db p_ = {};
};

TEST_F(Unload, RefusedVersionReturnsOne) {
    p_.version = 15999;
    EXPECT_EQ(unload_(&p_), 1);
    EXPECT_EQ(Captured::errors(), (std::vector<std::string>{"#5521"}));
}

// The rows of the fixture tables, as one text, on a connection.
std::string fixture_rows(_sqlca* ca) {
    std::string all;
    for (const char* q : {"SELECT group_concat(id || ':' || CASE WHEN v IS NULL THEN 'n' ELSE hex(v) END || "
                          "':' || CASE WHEN b "
                          "IS NULL THEN 'n' ELSE hex(b) END, ' ') FROM \"DBA\".\"mixed\"",
                          "SELECT group_concat(k || ':' || length(t), ' ') FROM \"DBA\".\"long_values\""})
        all += testkit::esql_text(ca, q) + "|";
    return all;
}

// An unload of fixture tables into a reload script and data files, and the script run on a new
// database gives the same rows.
TEST_F(Unload, UnloadsToAScriptThatRebuildsTheRows) {
    // A database of the current catalogue has the table of publications, here without any.
    sql("CREATE TABLE SYSPUBLICATION (publication_id INTEGER PRIMARY KEY, publication_name VARCHAR(128))");
    sql("CREATE TABLE mixed (id INTEGER PRIMARY KEY, v VARCHAR(60), b LONG BINARY)");
    sql("INSERT INTO mixed VALUES (1, NULL, x'00FF'), (2, 'it''s a \\ and ' || char(9, 10), x''),"
        " (3, 'cut ' || CAST(x'E282' AS TEXT), NULL), (4, '', NULL)");
    sql("CREATE TABLE long_values (k INTEGER PRIMARY KEY, t LONG VARCHAR)");
    sql("INSERT INTO long_values VALUES (1, replace(hex(zeroblob(60000)), '00', 'ab'))");
    sql("CREATE INDEX mixed_v ON mixed (v)");
    _sqlca ca;
    db_init(&ca);
    db_string_connect(&ca, connect_.c_str());
    ASSERT_EQ(ca.sqlcode, 0);
    const std::string before = fixture_rows(&ca);
    if (before[0] == '#') {
        db_string_disconnect(&ca, "");
        db_fini(&ca);
        FAIL() << "the stand-in resolves no owner-qualified names: " << before;
    }
    db_string_disconnect(&ca, "");
    db_fini(&ca);

    struct Case {
        const char* name;
        bool compress;
        const char* key;
        bool server;  // the server writes the data files
    } cases[] = {{"plain", false, nullptr, false},
                 {"compressed", true, nullptr, false},
                 {"encrypted", false, "file key", false},
                 {"server, compressed and encrypted", true, "file 'key'", true}};
    for (const Case& c : cases) {
        Captured::clear();
        const std::string data = dir_.file("data" + std::to_string(&c - cases));
        const std::string script = dir_.file("reload" + std::to_string(&c - cases) + ".sql");
        p_.data_directory = data.c_str();
        p_.reload_script_file = script.c_str();
        p_.compress_data = c.compress;
        p_.encryption_key = c.key ? strdup(c.key) : nullptr;
        p_.server_side_unload = c.server;
        ASSERT_EQ(unload_(&p_), 0) << c.name << ::testing::PrintToString(Captured::errors());
        EXPECT_EQ(p_.encryption_key, nullptr) << c.name;
        EXPECT_TRUE(Captured::has(Captured::messages(), "#29315|")) << c.name;
        EXPECT_TRUE(Captured::errors().empty()) << c.name << ::testing::PrintToString(Captured::errors());
        const std::string text = testkit::read_text(script);
        EXPECT_NE(text.find("CREATE TABLE \"DBA\".\"mixed\""), std::string::npos) << c.name;
        EXPECT_NE(text.find("CREATE INDEX \"mixed_v\""), std::string::npos) << c.name;
        EXPECT_EQ(text.find("PARAMETERS encryption_key;") != std::string::npos, c.key != nullptr) << c.name;
        EXPECT_EQ(text.find(c.key ? c.key : "no key at all"), std::string::npos) << c.name;
        // The script takes the key as its parameter, as the reload gives it.
        std::string with_key = text;
        const size_t parameters = with_key.find("PARAMETERS encryption_key;\n");
        if (parameters != std::string::npos) with_key.erase(parameters, 27);
        for (size_t at; c.key && (at = with_key.find("'{encryption_key}'")) != std::string::npos;) {
            std::string literal = "'";
            for (const char* k = c.key; *k; ++k)
                literal += *k == '\'' ? std::string("''") : std::string(1, *k);
            with_key.replace(at, 18, literal + "'");
        }

        // The script, statement by statement, on a new database.
        const std::string fresh = dir_.file("rebuilt" + std::to_string(&c - cases) + ".db");
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(fresh, spec_, &error)) << error;
        db_init(&ca);
        db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + fresh).c_str());
        ASSERT_EQ(ca.sqlcode, 0);
        testkit::esql_script(&ca, with_key);
        EXPECT_EQ(fixture_rows(&ca), before) << c.name;
        db_string_disconnect(&ca, "");
        db_fini(&ca);
    }
}

// Doubles and timestamps as stored: every double's bits (random ones, subnormals, the largest,
// values that need 17 digits) and every timestamp's text (whole seconds, fractions) come back from
// the data files, whether the tool or the server writes them.
TEST_F(Unload, DoublesAndTimestampsComeBackAsTheyWere) {
    sql("CREATE TABLE SYSPUBLICATION (publication_id INTEGER PRIMARY KEY, publication_name VARCHAR(128))");
    const std::vector<double> values = testkit::awkward_doubles(400);
    const char* const* stamps = testkit::kTimestampTexts;
    testkit::EsqlConnection old;
    ASSERT_EQ(old.connect(connect_), 0) << testkit::esql_message(&old.ca);
    ASSERT_EQ(old.run("CREATE TABLE vals (id INTEGER PRIMARY KEY, d DOUBLE, ts TIMESTAMP)"), 0);
    for (size_t i = 0; i < values.size(); ++i) {
        char text[40];
        *std::to_chars(text, text + sizeof text - 1, values[i]).ptr = 0;
        const std::string stamp = i < 4 ? "'" + std::string(stamps[i]) + "'" : "NULL";
        ASSERT_EQ(old.run("INSERT INTO vals VALUES (" + std::to_string(i) + ", " + text + ", " + stamp + ")"),
                  0)
            << text << testkit::esql_message(&old.ca);
    }
    ASSERT_EQ(old.run("COMMIT"), 0);
    // What the old database holds is what the copy must hold.
    auto read = [&](_sqlca* ca, std::vector<uint64_t>* bits, std::vector<std::string>* texts) {
        for (size_t i = 0; i < values.size(); ++i) {
            double d = 1;
            EXPECT_TRUE(
                testkit::esql_double(ca, ("SELECT d FROM vals WHERE id = " + std::to_string(i)).c_str(), &d))
                << i << testkit::esql_message(ca);
            uint64_t b;
            memcpy(&b, &d, sizeof b);
            bits->push_back(b);
        }
        for (size_t i = 0; i < 4; ++i)
            texts->push_back(
                testkit::esql_text(ca, ("SELECT ts FROM vals WHERE id = " + std::to_string(i)).c_str()));
    };
    std::vector<uint64_t> before;
    std::vector<std::string> stamps_before;
    read(&old.ca, &before, &stamps_before);
    EXPECT_EQ(stamps_before, std::vector<std::string>(stamps, stamps + 4));

    for (const bool server : {false, true}) {
        SCOPED_TRACE(server ? "the server writes the data files" : "the tool writes the data files");
        const std::string script = dir_.file(server ? "reload_s.sql" : "reload_c.sql");
        p_.server_side_unload = server;
        ASSERT_EQ(unload_into(dir_.file(server ? "data_s" : "data_c"), script), 0)
            << ::testing::PrintToString(Captured::errors());
        const std::string fresh = dir_.file(server ? "copy_s.db" : "copy_c.db");
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(fresh, spec_, &error)) << error;
        testkit::EsqlConnection copy;
        ASSERT_EQ(copy.connect("UID=DBA;PWD=sql;DBF=" + fresh), 0);
        testkit::esql_script(&copy.ca, testkit::read_text(script));
        std::vector<uint64_t> after;
        std::vector<std::string> stamps_after;
        read(&copy.ca, &after, &stamps_after);
        size_t same = 0;
        for (size_t i = 0; i < values.size(); ++i) same += after.size() > i && after[i] == before[i];
        EXPECT_EQ(same, values.size());
        EXPECT_EQ(stamps_after, stamps_before);
        EXPECT_EQ(testkit::esql_text(&copy.ca, "SELECT count(*) FROM vals WHERE ts = '2024-01-01 00:00:00'"),
                  "1");
    }
}

// An unload into a folder that holds another unload's data files (named by table id, as the other
// script names them) replaces nothing unless told to; one that stops halfway (a full disk) leaves
// the earlier script and every file it names as they were.
TEST_F(Unload, ASecondUnloadIntoTheSameFolderLeavesTheFirstWhole) {
    sql("CREATE TABLE SYSPUBLICATION (publication_id INTEGER PRIMARY KEY, publication_name VARCHAR(128))");
    sql("CREATE TABLE parts (id INTEGER PRIMARY KEY, name VARCHAR(20))");
    sql("INSERT INTO parts VALUES (1, 'bolt'), (2, 'nut')");
    const std::string data = dir_.file("data");
    const std::string first = dir_.file("first.sql");
    ASSERT_EQ(unload_into(data, first), 0) << ::testing::PrintToString(Captured::errors());
    const std::vector<std::string> files = testkit::entries(data);
    ASSERT_FALSE(files.empty());
    std::vector<std::string> contents;
    for (const std::string& f : files) contents.push_back(testkit::read_text(data + "/" + f));

    // A second database, whose table has the same id.
    const std::string other = dir_.file("other.db");
    std::string error;
    ASSERT_TRUE(testkit::make_esql_database(other, spec_, &error)) << error;
    for (const char* stmt :
         {"CREATE TABLE SYSPUBLICATION (publication_id INTEGER PRIMARY KEY, publication_name VARCHAR(128))",
          "CREATE TABLE prices (id INTEGER PRIMARY KEY, cents INTEGER)",
          "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 3000) INSERT INTO prices "
          "SELECT v, v * 100 FROM n"})
        ASSERT_TRUE(testkit::esql_db_exec(other, stmt, &error)) << error;
    const std::string other_connect = "UID=DBA;PWD=sql;DBF=" + other;
    const std::string second = dir_.file("second.sql");
    p_.connect_string = other_connect.c_str();
    auto first_is_whole = [&] {
        EXPECT_EQ(testkit::entries(data), files);
        for (size_t i = 0; i < files.size(); ++i)
            EXPECT_TRUE(testkit::read_text(data + "/" + files[i]) == contents[i]) << files[i];
        const std::string fresh =
            dir_.file("check" + std::to_string(testkit::entries(dir_.path()).size()) + ".db");
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(fresh, spec_, &error)) << error;
        testkit::EsqlConnection c;
        ASSERT_EQ(c.connect("UID=DBA;PWD=sql;DBF=" + fresh), 0);
        testkit::esql_script(&c.ca, testkit::read_text(first));
        EXPECT_EQ(testkit::esql_text(&c.ca, "SELECT group_concat(name, ',') FROM parts"), "bolt,nut");
    };

    // Not told to replace (and no one to ask): refused, nothing written.
    EXPECT_EQ(unload_into(data, second), 1);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#29662|" + data))
        << ::testing::PrintToString(Captured::errors());
    EXPECT_FALSE(testkit::present(second));
    first_is_whole();

    // Told to replace, but the disk fills halfway.
    p_.replace_script_without_asking = 1;
    // The product library has its own file layer: the process's file-size limit stands for the disk.
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit small = before;
    small.rlim_cur = 8192;
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_NE(unload_into(data, second), 0);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_FALSE(testkit::present(second));
    first_is_whole();

    // Told to replace, with room: the second unload's files take the names.
    ASSERT_EQ(unload_into(data, second), 0) << ::testing::PrintToString(Captured::errors());
    EXPECT_TRUE(testkit::present(second));
    for (const std::string& f : testkit::entries(data)) EXPECT_EQ(f.find(".part"), std::string::npos) << f;
}

// The record whose unload a message after the last row stops (the note on the passwords left out
// comes once every table is unloaded, before the script is put in place).
an_unload_db* g_stop_after_rows = nullptr;
short stop_after_rows(const char* text) {
    Captured::on_message(text);
    if (g_stop_after_rows && text && std::string(text).rfind("#29663|", 0) == 0)
        g_stop_after_rows->cancel_requested = 1;
    return 0;
}

// The script's destination is judged before any row is unloaded, and a stop that comes after the last
// row leaves the earlier script as it was and takes away what the run made.
TEST_F(Unload, TheScriptIsJudgedFirstAndALateStopKeepsTheEarlierOne) {
    sql("CREATE TABLE SYSPUBLICATION (publication_id INTEGER PRIMARY KEY, publication_name VARCHAR(128))");
    sql("CREATE TABLE parts (id INTEGER PRIMARY KEY, name VARCHAR(20))");
    sql("INSERT INTO parts VALUES (1, 'bolt'), (2, 'nut')");
    {
        testkit::EsqlConnection c;
        ASSERT_EQ(c.connect(connect_), 0);
        ASSERT_EQ(c.run("GRANT CONNECT TO clerk IDENTIFIED BY 'pw'"), 0) << testkit::esql_message(&c.ca);
        ASSERT_EQ(c.run("COMMIT"), 0);
    }
    const std::string script = dir_.file("reload.sql");
    ASSERT_EQ(unload_into(dir_.file("first"), script), 0) << ::testing::PrintToString(Captured::errors());
    const std::string earlier = testkit::read_text(script);
    const std::string database = testkit::read_text(path_);
    p_.replace_script_without_asking = 1;

    // Refused before the data folder is made: nothing of the run is left.
    ASSERT_EQ(symlink("nowhere/reload.sql", dir_.file("dangling").c_str()), 0);
    struct {
        const char* what;
        std::string script;
    } refused[] = {
        {"a dangling link", dir_.file("dangling")},
        {"a folder", dir_.path()},
        {"the database itself", path_},
        {"the database by another name", dir_.file("first/../" + path_.substr(path_.rfind('/') + 1))}};
    for (const auto& r : refused) {
        const std::string data = dir_.file("refused");
        EXPECT_NE(unload_into(data, r.script), 0) << r.what;
        EXPECT_FALSE(testkit::present(data)) << r.what;
    }
    EXPECT_TRUE(Captured::has(Captured::errors(), "#29781|" + refused[3].script + "|"))
        << ::testing::PrintToString(Captured::errors());
    EXPECT_TRUE(testkit::read_text(path_) == database);

    p_.message_callback = stop_after_rows;
    g_stop_after_rows = &p_;
    const std::string data = dir_.file("second");
    EXPECT_EQ(unload_into(data, script), 5) << ::testing::PrintToString(Captured::errors());
    g_stop_after_rows = nullptr;
    p_.message_callback = Captured::on_message;
    EXPECT_TRUE(testkit::read_text(script) == earlier);
    EXPECT_FALSE(testkit::present(data));
    for (const std::string& f : testkit::entries(dir_.path()))
        EXPECT_EQ(f.find(".part"), std::string::npos) << f;
}

// A plain unload says what it leaves out: the users' passwords (and the option that carries them)
// and the replication set-up.
TEST_F(Unload, APlainUnloadSaysWhatItLeavesOut) {
    testkit::EsqlConnection c;
    ASSERT_EQ(c.connect(connect_), 0);
    for (const char* stmt :
         {"GRANT CONNECT TO clerk IDENTIFIED BY 'pw'", "GRANT CONNECT TO guest",
          "CREATE TABLE orders (id INTEGER PRIMARY KEY, what VARCHAR(20))", "GRANT PUBLISH TO DBA",
          "CREATE REMOTE MESSAGE TYPE file ADDRESS 'office'",
          "GRANT REMOTE TO clerk TYPE file ADDRESS 'out there'", "CREATE PUBLICATION sales (TABLE orders)",
          "CREATE SUBSCRIPTION TO sales FOR clerk"})
        ASSERT_EQ(c.run(stmt), 0) << stmt << testkit::esql_message(&c.ca);
    ASSERT_EQ(c.run("COMMIT"), 0);
    for (const bool hashes : {false, true}) {
        SCOPED_TRACE(hashes ? "with the password hashes" : "without them");
        p_.unload_password_hashes = hashes;
        ASSERT_EQ(unload_into(dir_.file(hashes ? "data_h" : "data"),
                              dir_.file(hashes ? "reload_h.sql" : "reload.sql")),
                  0)
            << ::testing::PrintToString(Captured::errors());
        EXPECT_EQ(Captured::has(Captured::messages(), "#29663|clerk"), !hashes)
            << ::testing::PrintToString(Captured::messages());
        EXPECT_FALSE(Captured::has(Captured::messages(), "#29663|clerk, guest"));
        EXPECT_TRUE(
            Captured::has(Captured::messages(), "#29664|1 publications, 1 remote users, 1 subscriptions"))
            << ::testing::PrintToString(Captured::messages());
    }
}

// A table named that the database does not have is said and fails the unload as not found, before
// anything is written: an unload of nothing would read as one of an empty table.
TEST_F(Unload, ATableNamedThatDoesNotExistIsNotFound) {
    sql("CREATE TABLE orders (id INTEGER PRIMARY KEY)");
    const struct {
        std::vector<std::string> tables;
        int rc;
        const char* said;
    } cases[] = {
        {{"nosuch"}, DB_TOOLS_NOT_FOUND, "#29902|nosuch"},
        {{"orders", "DBA.nosuch"}, DB_TOOLS_NOT_FOUND, "#29902|DBA.nosuch"},
        {{"joe.orders"}, DB_TOOLS_NOT_FOUND, "#29902|joe.orders"},
        {{"DBA.orders"}, 0, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tables.back());
        p_name list = testkit::name_list(c.tables);
        p_.table_list = list;
        p_.table_list_given = 1;
        const std::string data = dir_.file("data" + std::to_string(n)),
                          script = dir_.file("r" + std::to_string(n++));
        EXPECT_EQ(unload_into(data, script), c.rc) << ::testing::PrintToString(Captured::errors());
        testkit::free_list(list);
        EXPECT_EQ(Captured::errors(), c.said ? std::vector<std::string>{c.said} : std::vector<std::string>{});
        struct stat st;
        EXPECT_EQ(stat(script.c_str(), &st) == 0, c.rc == 0);
        EXPECT_EQ(stat(data.c_str(), &st) == 0, c.rc == 0);
    }
}

// Two owners with a table of one name each: both are unloaded into files of their own and
// rebuilt under their owners, with the rights granted on each and the roles granted to users.
class UnloadOwners : public Unload {
  protected:
    void SetUp() override {
        spec_.users = {{"DBA", "sql"}, {"clerk", "pw"}, {"auditor", "pw"}};
        Unload::SetUp();
    }
    // Rows and rights of both tables, as one text.
    static std::string state(_sqlca* ca) {
        std::string all;
        for (const char* q :
             {"SELECT group_concat(id || '=' || what, ' ') FROM \"DBA\".\"orders\"",
              "SELECT group_concat(id || '=' || note || '/' || amount, ' ') FROM \"clerk\".\"orders\"",
              "SELECT group_concat(grantee || ':' || table_name || ':' || selectauth || updateauth || "
              "deleteauth, ' ') "
              "FROM "
              "(SELECT * FROM SYS.SYSTABLEPERM ORDER BY grantee, table_name)",
              "SELECT group_concat(grantee || ':' || role_name || ':' || grant_type, ' ') FROM "
              "(SELECT * FROM SYS.SYSROLEGRANT ORDER BY grantee, role_name)"})
            all += testkit::esql_text(ca, q) + "|";
        return all;
    }
};

TEST_F(UnloadOwners, TablesOfOneNameKeepTheirOwnersRowsAndRights) {
    sql("CREATE TABLE SYSPUBLICATION (publication_id INTEGER PRIMARY KEY, publication_name VARCHAR(128))");
    _sqlca ca;
    db_init(&ca);
    db_string_connect(&ca, connect_.c_str());
    ASSERT_EQ(ca.sqlcode, 0) << testkit::esql_message(&ca);
    for (const char* stmt : {
             "CREATE TABLE \"DBA\".\"orders\" (id INTEGER PRIMARY KEY, what VARCHAR(20))",
             "CREATE TABLE \"clerk\".\"orders\" (id INTEGER PRIMARY KEY, note VARCHAR(20), amount INTEGER)",
             "INSERT INTO \"DBA\".\"orders\" VALUES (1, 'desk'), (2, 'lamp')",
             "INSERT INTO \"clerk\".\"orders\" VALUES (7, 'it''s mine', 70)",
             "GRANT SELECT ON \"clerk\".\"orders\" TO auditor",
             "GRANT SELECT, UPDATE ON \"DBA\".\"orders\" TO clerk",
             "GRANT DELETE ON \"DBA\".\"orders\" TO auditor WITH GRANT OPTION",
             "GRANT ROLE \"SELECT ANY TABLE\" TO auditor WITH ADMIN OPTION",
             "GRANT ROLE clerk TO auditor",
         }) {
        dbpp_execute_imm(&ca, stmt, 0);
        ASSERT_EQ(ca.sqlcode, 0) << stmt << testkit::esql_message(&ca);
    }
    const std::string before = state(&ca);
    db_string_disconnect(&ca, "");
    db_fini(&ca);
    ASSERT_EQ(before.find('#'), std::string::npos) << before;

    // The users come with the script: their logins only with the hashes asked for.
    for (const bool hashes : {false, true}) {
        SCOPED_TRACE(hashes ? "with hashes" : "without hashes");
        const std::string data = dir_.file(hashes ? "data_h" : "data");
        const std::string script = dir_.file(hashes ? "reload_h.sql" : "reload.sql");
        p_.data_directory = data.c_str();
        p_.reload_script_file = script.c_str();
        p_.unload_password_hashes = hashes;
        Captured::clear();
        ASSERT_EQ(unload_(&p_), 0) << ::testing::PrintToString(Captured::errors());
        const std::string text = testkit::read_text(script);
        for (const char* expected :
             {"CREATE TABLE \"DBA\".\"orders\"", "CREATE TABLE \"clerk\".\"orders\"",
              "LOAD TABLE \"DBA\".\"orders\"", "LOAD TABLE \"clerk\".\"orders\"",
              "GRANT SELECT ON \"clerk\".\"orders\" TO \"auditor\"",
              "GRANT SELECT, UPDATE ON \"DBA\".\"orders\" TO \"clerk\"", "GRANT CONNECT TO \"clerk\"",
              "GRANT DELETE ON \"DBA\".\"orders\" TO \"auditor\" WITH GRANT OPTION",
              "GRANT ROLE \"SELECT ANY TABLE\" TO \"auditor\" WITH ADMIN OPTION",
              "GRANT ROLE \"clerk\" TO \"auditor\""})
            EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
        // One grant each: the rights on one table are not given on the other of its name.
        EXPECT_EQ(text.find("GRANT SELECT ON \"DBA\".\"orders\" TO \"auditor\""), std::string::npos) << text;
        EXPECT_EQ(text.find("IDENTIFIED BY ENCRYPTED 'pbkdf2-sha256$") != std::string::npos, hashes) << text;
        // The first user is the new database's own.
        EXPECT_EQ(text.find("GRANT CONNECT TO \"DBA\""), std::string::npos) << text;

        const std::string fresh = dir_.file(hashes ? "rebuilt_h.db" : "rebuilt.db");
        testkit::EsqlDbSpec alone = spec_;
        alone.users = {{"DBA", "sql"}};
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(fresh, alone, &error)) << error;
        db_init(&ca);
        db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + fresh).c_str());
        ASSERT_EQ(ca.sqlcode, 0);
        testkit::esql_script(&ca, text);
        EXPECT_EQ(state(&ca), before);
        db_string_disconnect(&ca, "");
        db_fini(&ca);
        _sqlca clerk;
        db_init(&clerk);
        EXPECT_EQ(db_string_connect(&clerk, ("UID=clerk;PWD=pw;DBF=" + fresh).c_str()) == 1, hashes);
        db_fini(&clerk);
    }
}

// An extraction for a remote user writes the remote site's database: the subscribed rows and
// columns, the remote user as its publisher, and the publisher here as its consolidated database,
// subscribed to the same publication with the user's subscription, already started.
TEST_F(Unload, ExtractionSetsUpTheRemoteSite) {
    _sqlca ca;
    db_init(&ca);
    db_string_connect(&ca, connect_.c_str());
    ASSERT_EQ(ca.sqlcode, 0) << testkit::esql_message(&ca);
    for (const char* stmt : {
             "GRANT CONNECT TO field",
             "CREATE TABLE customer (id INTEGER PRIMARY KEY, name VARCHAR(20), region VARCHAR(10), "
             "secret VARCHAR(10))",
             "CREATE TABLE other (id INTEGER PRIMARY KEY)",
             "INSERT INTO customer VALUES (1, 'first', 'north', 's1'), (2, 'it''s', 'north', 's2'), "
             "(3, 'third', 'south', 's3')",
             "GRANT PUBLISH TO DBA",
             "CREATE REMOTE MESSAGE TYPE file ADDRESS 'office'",
             "GRANT REMOTE TO field TYPE file ADDRESS 'out in the field' SEND EVERY '01:30:00'",
             "CREATE PUBLICATION sales (TABLE customer (id, name, region) WHERE id > 1 SUBSCRIBE BY region)",
             "CREATE SUBSCRIPTION TO sales ('north') FOR field",
         }) {
        dbpp_execute_imm(&ca, stmt, 0);
        ASSERT_EQ(ca.sqlcode, 0) << stmt << testkit::esql_message(&ca);
    }
    db_string_disconnect(&ca, "");
    db_fini(&ca);

    const std::string data = dir_.file("data");
    const std::string script = dir_.file("extract.sql");
    p_.data_directory = data.c_str();
    p_.reload_script_file = script.c_str();
    p_.extracting = 1;
    p_.remote_user = "field";
    ASSERT_EQ(unload_(&p_), 0) << ::testing::PrintToString(Captured::errors());
    const std::string text = testkit::read_text(script);

    const std::string site = dir_.file("site.db");
    testkit::EsqlDbSpec alone = spec_;
    alone.users = {{"DBA", "sql"}};
    alone.public_options.push_back({"global_database_id", "2147483647"});
    std::string error;
    ASSERT_TRUE(testkit::make_esql_database(site, alone, &error)) << error;
    db_init(&ca);
    db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + site).c_str());
    ASSERT_EQ(ca.sqlcode, 0);
    testkit::esql_script(&ca, text);
    struct Case {
        const char* sql;
        const char* expected;
    } cases[] = {
        {"SELECT group_concat(id || ':' || name || ':' || region, ' ') FROM customer", "2:it's:north"},
        {"SELECT count(*) FROM SYS.SYSCOLUMN c JOIN SYS.SYSTABLE t ON t.table_id = c.table_id WHERE "
         "t.table_name = 'customer' AND c.column_name = 'secret'",
         "0"},
        {"SELECT user_name FROM SYS.SYSUSERPERM WHERE publishauth = 'Y'", "field"},
        {"SELECT publisher_address FROM SYS.SYSREMOTETYPE WHERE type_name = 'file'", "out in the field"},
        {"SELECT u.user_name || ':' || r.consolidate || ':' || t.type_name || ':' || r.address || ':' || "
         "r.frequency || ':' || r.send_time FROM SYS.SYSREMOTEUSER r JOIN SYS.SYSUSERPERM u ON u.user_id = "
         "r.user_id JOIN SYS.SYSREMOTETYPE t ON t.type_id = r.type_id",
         "DBA:Y:FILE:office:P:01:30:00"},
        {"SELECT p.publication_name || ':' || a.where_expr || ':' || a.subscribe_by_expr || ':' || (SELECT "
         "count(*) FROM SYS.SYSARTICLECOL c WHERE c.publication_id = a.publication_id) FROM "
         "SYS.SYSPUBLICATION p JOIN SYS.SYSARTICLE a ON a.publication_id = p.publication_id",
         "sales:id > 1:region:3"},
        {"SELECT u.user_name || ':' || s.subscribe_by || ':' || (s.started IS NOT NULL) FROM "
         "SYS.SYSSUBSCRIPTION s JOIN SYS.SYSUSERPERM u ON u.user_id = s.user_id",
         "DBA:north:1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(testkit::esql_text(&ca, c.sql), c.expected) << c.sql << "\n" << text;
    db_string_disconnect(&ca, "");
    db_fini(&ca);
}

}  // namespace
