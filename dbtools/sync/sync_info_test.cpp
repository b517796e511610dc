/*
 * Checks the synchronization client's metadata cache at three levels. The fixture tests build a
 * database from kSchema, load it through SyncInfo, and try lookups, inference of a subscription,
 * the remote id, and loads disturbed by scripted answers to catalogue statements. The column tests
 * need no database: they build an article and a log's table definition by hand, compare them and
 * take one over into the other. The last tests join both sides, scanning a logged database's log
 * with the loaded metadata attached so that definitions found there update the articles. Expected
 * counts and names follow from kSchema, so a change there must be carried into them.
 */
#include "dbtools/sync/sync_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dbtools/log/log_operation.h"
#include "dbtools/log/scan_entry.h"
#include "dbtools/sync/remote_id.h"
#include "dbtools/sync/sync_db_test_util.h"
#include "dbtools/sync/sync_test_util.h"
#include "testkit/esql_client.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "testkit/files.h"
#include "testkit/log_recorder.h"
#include "testkit/msg_capture.h"
#include "utils/locale/catalogue/catalogue.h"

namespace {

// Two publications, two remote users and three subscriptions, made through the server's own SQL.
const char* const kSchema[] = {
    "CREATE TABLE DBA.region (id INTEGER NOT NULL PRIMARY KEY, name CHAR(20))",
    "CREATE TABLE DBA.customer (id INTEGER NOT NULL PRIMARY KEY, region INTEGER REFERENCES DBA.region (id),"
    " note VARCHAR(40))",
    "CREATE TABLE DBA.orders (id INTEGER NOT NULL PRIMARY KEY, cust INTEGER NOT NULL CONSTRAINT ordered_by"
    " REFERENCES DBA.customer (id),"
    " qty INTEGER)",
    "CREATE TABLE DBA.unpublished (id INTEGER NOT NULL PRIMARY KEY)",
    "CREATE PUBLICATION DBA.pub1 (TABLE DBA.customer, TABLE DBA.orders)",
    "CREATE PUBLICATION DBA.pub2 (TABLE DBA.region, TABLE DBA.customer (id, note))",
    "CREATE SYNCHRONIZATION USER rem1 OPTION sv = 'u1'",
    "CREATE SYNCHRONIZATION USER \"Rem2\"",
    "CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pub1 FOR rem1 TYPE tcpip ADDRESS 'host=h1'",
    "CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pub1 FOR \"Rem2\"",
    "CREATE SYNCHRONIZATION SUBSCRIPTION sub3 TO DBA.pub2 FOR rem1 OPTION lt = 'no'",
    "CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pub2 ADDRESS 'host=p2' OPTION sv = 'p2'",
};

// Gives each test a database made from kSchema and a SyncInfo that is initialized but not yet
// loaded. Tests call LoadSyncInfo themselves, which lets some of them script the catalogue's
// answers first, on a SyncInfo of their own.
class SyncInfoTest : public synctest::ClientDatabaseFixture {
  protected:
    // A fatal assertion inside a helper returns from that helper alone, so make_database is
    // wrapped in ASSERT_NO_FATAL_FAILURE; without the wrapper the set-up would go on to connect to
    // a database that was not made.
    void SetUp() override {
        ClientFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_database("sync.db"));
        testkit::EsqlConnection admin;
        ASSERT_EQ(admin.connect(connect_string()), 0);
        for (const char* sql : kSchema)
            ASSERT_EQ(admin.run(sql), 0) << sql << ": " << testkit::esql_message(&admin.ca);
        // The definitions are committed because SyncInfo reads the catalogue through a connection
        // of its own, not through admin.
        admin.run("COMMIT");
        info_ = std::make_unique<SyncInfo>(&verbosity_, SyncError::GetSyncError(), nullptr);
        ASSERT_EQ(info_->Initialize(connect_string().c_str()), 1);
    }
    // The SyncInfo is destroyed before the base TearDown runs. Left to the fixture's destructor it
    // would live on until after that call, with its database connection still belonging to an
    // environment already taken down.
    void TearDown() override {
        info_.reset();
        ClientFixture::TearDown();
    }
    // The metadata of a new logged database (make_logged_database), loaded and disconnected.
    std::unique_ptr<SyncInfo> logged_info(std::string* connect, std::string* log);
    // Declared before info_ because SyncInfo keeps a pointer to it: members are destroyed in
    // reverse order, so the pointer stays valid for the whole life of info_.
    VerbosityInfo verbosity_ = 0;
    std::unique_ptr<SyncInfo> info_;
};

// Keeps the article's column order, so comparing the result with a list checks the order as well
// as the names.
std::vector<std::string> names(const Article* a) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < a->column_count; ++i) out.push_back(a->columns[i].name);
    return out;
}

TEST_F(SyncInfoTest, LoadsTheDefinitionsAndFindsThem) {
    ASSERT_EQ(info_->LoadSyncInfo(), 1) << (errors().empty() ? "" : errors()[0]);
    EXPECT_EQ(info_->GetErrorAsExitCode(), 0);
    // The schema has two publications but the count is 1: it counts rows that hold a publication's
    // own settings, and the last statement of kSchema, the subscription without FOR, makes one for
    // pub2 alone. With two users and three subscriptions that gives 1 + 2 + 3 = 6 rows, the number
    // the scripted measures further down play with.
    EXPECT_EQ(info_->publication_count(), 1u);
    EXPECT_EQ(info_->user_count(), 2u);
    EXPECT_EQ(info_->subscription_count(), 3u);
    EXPECT_EQ(info_->article_count(), 3u);  // region, customer, orders; not the unpublished table

    // Users by name in any case; subscriptions by their exact name.
    ASSERT_NE(info_->getUser("REM1"), nullptr);
    ASSERT_NE(info_->getUser("rem2"), nullptr);
    EXPECT_EQ(info_->getUser("rem3"), nullptr);
    ASSERT_NE(info_->GetSubscription("sub3"), nullptr);
    EXPECT_EQ(info_->GetSubscription("SUB3"), nullptr);

    uint32_t pub1 = 0, pub2 = 0;
    ASSERT_TRUE(info_->GetPublicationId("PUB1", &pub1));
    ASSERT_TRUE(info_->GetPublicationId("pub2", &pub2));
    SyssyncRow* a = info_->GetSubscription(pub1, "rem1");
    SyssyncRow* b = info_->GetSubscription(pub1, "REM2");
    SyssyncRow* c = info_->GetSubscription(pub2, "rem1");
    // Fatal, since the checks that follow dereference all three pointers.
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(c, info_->GetSubscription("sub3"));
    EXPECT_EQ(info_->GetSubscriptionBySyncId(b->sync_id), b);
    // Subscriptions of one publication share its article list.
    EXPECT_EQ(a->articles, b->articles);
    // Both publications have two articles, yet the cache holds three in total because customer
    // belongs to both and is kept once.
    EXPECT_EQ(a->article_count, 2u);
    EXPECT_EQ(c->article_count, 2u);

    // A table of two publications has the columns of the one with the lower id; keys and bit maps.
    const uint32_t customer_id = a->articles[0]->table_name == std::string("customer")
                                     ? a->articles[0]->table_id
                                     : a->articles[1]->table_id;
    // The order of a publication's article list is not assumed: the id is taken from whichever of
    // the two entries of pub1 is named customer. The column check below would show a wrong pick.
    Article* customer = info_->GetArticle(customer_id);
    ASSERT_NE(customer, nullptr);
    // pub2 publishes just id and note of this table, so finding region here shows that the columns
    // come from pub1.
    EXPECT_EQ(names(customer), (std::vector<std::string>{"id", "region", "note"}));
    EXPECT_EQ(customer->key_column_count, 1u);
    EXPECT_EQ(std::string(customer->owner_name), "DBA");
    EXPECT_GT(customer->bitmap_bytes, 0u);
    EXPECT_EQ(customer->foreign_key_count, 1u);
    EXPECT_STREQ(customer->foreign_keys[0].index_name, "region");  // unnamed: the table it refers to
    Article* orders = nullptr;
    for (size_t i = 0; i < info_->article_count(); ++i)
        if (std::string(info_->article_at(i)->table_name) == "orders") orders = info_->article_at(i);
    ASSERT_NE(orders, nullptr);
    ASSERT_EQ(orders->foreign_key_count, 1u);
    // The reference is stored by table id, so a foreign key can be followed to its article with
    // GetArticle. Here orders.cust leads back to the customer article found above.
    EXPECT_EQ(orders->foreign_keys[0].primary_table_id, customer_id);
    EXPECT_STREQ(orders->foreign_keys[0].index_name, "ordered_by");
    EXPECT_EQ(info_->GetArticle(999999), nullptr);

    // Server address and type from the first place that has them; option sources merged in order.
    ServerConnectInfo server;
    info_->GetServerConnect(a, &server);
    EXPECT_STREQ(server.address, "host=h1");
    // The subscription of rem1 to pub1 has an ADDRESS of its own, and a level of 1 says that it
    // was found on the subscription itself.
    EXPECT_EQ(server.address_level, 1u);
    info_->GetServerConnect(c, &server);
    // sub3 has no ADDRESS and neither has its user rem1, so the search ends at the row of pub2,
    // which gives 'host=p2' and level 2.
    EXPECT_STREQ(server.address, "host=p2");
    EXPECT_EQ(server.address_level, 2u);
    DbsyncOptionSources sources;
    info_->FillOptionSources(c, &sources);
    // The text runs from the general to the particular: the publication's address and sv=p2, then
    // the user's sv=u1, then the subscription's lt=no. Both sv settings stay in the text, so their
    // order is part of what is checked.
    EXPECT_EQ(MergeDbsyncOptionTexts(sources), "ADR='host=p2';sv=p2;sv=u1;lt=no");
    EXPECT_TRUE(errors().empty());
}

TEST_F(SyncInfoTest, InfersTheSubscriptionACommandLineMeans) {
    ASSERT_EQ(info_->LoadSyncInfo(), 1);
    // The expectations follow from who subscribes to what. pub2 has one subscription and rem2 has
    // one, so either name alone is enough. pub1 has two (9896) and rem1 has two (9895), so these
    // names alone are ambiguous, as is giving nothing with three subscriptions (9893). Unknown
    // names give 10736 for a publication and 9894 for a user, and pub2 with rem2 are both known
    // but not subscribed to each other (10629).
    struct Case {
        const char* publication;
        const char* site;
        bool found;
        unsigned problem;
    } cases[] = {
        {nullptr, nullptr, false, 9893},  {"pub2", nullptr, true, 0}, {"PUB1", nullptr, false, 9896},
        {"pub9", nullptr, false, 10736},  {nullptr, "rem2", true, 0}, {nullptr, "rem1", false, 9895},
        {nullptr, "nobody", false, 9894}, {"pub1", "REM1", true, 0},  {"pub2", "rem2", false, 10629},
    };
    // The same cases run in both modes, because warn_only may change just the kind of message: the
    // number and the returned row must be equal, and the other kind must stay empty.
    for (bool warn_only : {false, true}) {
        for (const Case& c : cases) {
            // Emptied for each case so that the count of exactly one message speaks of this case
            // alone.
            synctest::g_texts.clear();
            SyssyncRow* r = info_->InferSubscription(c.publication, c.site, warn_only);
            EXPECT_EQ(r != nullptr, c.found)
                << (c.publication ? c.publication : "-") << "/" << (c.site ? c.site : "-");
            const std::vector<std::string> said = warn_only ? warnings() : errors();
            EXPECT_EQ(said.size(), c.problem ? 1u : 0u);
            if (c.problem) {
                EXPECT_EQ(count(said, c.problem), 1u) << said[0];
            }
            EXPECT_TRUE((warn_only ? errors() : warnings()).empty());
        }
    }
}

TEST_F(SyncInfoTest, KeepsItsRemoteIdInTheDatabaseAndBesideIt) {
    ASSERT_EQ(info_->LoadSyncInfo(), 1);
    const std::string id = info_->remote_id();
    // 32 hexadecimal digits and 4 hyphens make the 36 characters.
    EXPECT_EQ(id.size(), 36u);  // a new UUID text
    // One byte more than the longest id, for the terminating zero.
    char from_file[kRemoteIdMax + 1];
    const std::string rid = dir_.file("sync.rid");
    ASSERT_EQ(extractRid(rid.c_str(), from_file), RID_OK);
    EXPECT_EQ(id, from_file);
    // rfind with a start position of 0 can match at the beginning only, which makes this a prefix
    // test. The text after the prefix is left open.
    EXPECT_EQ(testkit::read_text(rid).rfind("## File: \"" + rid + "\"\n##\n## This file", 0), 0u);

    // A second run finds the id in the database and writes the same file again.
    info_->db()->Disconnect();
    // The file is spoiled on purpose. If the second run took its id from the file, the comparison
    // below would fail; equal ids and a readable file show that the database is the source and the
    // file is written from it.
    testkit::write_text(rid, "damaged");
    // A separate object, so that nothing cached by the first load can answer for the second.
    SyncInfo again(&verbosity_, SyncError::GetSyncError(), nullptr);
    ASSERT_EQ(again.Initialize(connect_string().c_str()), 1);
    ASSERT_EQ(again.LoadSyncInfo(), 1) << testing::PrintToString(errors());
    EXPECT_EQ(id, again.remote_id());
    ASSERT_EQ(extractRid(rid.c_str(), from_file), RID_OK);
    EXPECT_EQ(id, from_file);
}

// Each case breaks one statement of the load at a different stage, from the first measure of the
// rows to the foreign keys. Whatever was read before that point must not remain visible: the cache
// counts as not loaded and has no subscriptions.
TEST_F(SyncInfoTest, AFailingCatalogueStatementLoadsNothing) {
    struct Case {
        const char* pattern;
        int32_t code;
    } cases[] = {{"SELECT COUNT( * ),*", -210},
                 {"SELECT tl.tid*", -1344},
                 {"INSERT INTO dbsync_cols*", -300},
                 {"SELECT f.foreign_table_id*", -141}};
    for (const Case& c : cases) {
        testkit::EsqlControlScope scope;
        synctest::g_texts.clear();
        testkit::esql_script_error(c.pattern, 0, c.code, "injected");
        // A new SyncInfo for each case, hiding nothing of the fixture's info_, which stays
        // unloaded. It is declared after the control scope and so is destroyed before it, while
        // the scripted error is still in force.
        SyncInfo info(&verbosity_, SyncError::GetSyncError(), nullptr);
        // Initialize must succeed even with the error scripted, so that the failure checked below
        // can come from LoadSyncInfo only.
        ASSERT_EQ(info.Initialize(connect_string().c_str()), 1);
        EXPECT_EQ(info.LoadSyncInfo(), 0) << c.pattern;
        EXPECT_FALSE(info.loaded());
        EXPECT_EQ(info.load_error(), SyncInfo::LOAD_FAILED);
        // The exit code is DBSYNC_FAILED, which is what LOAD_FAILED turns into.
        EXPECT_EQ(info.GetErrorAsExitCode(), 1);
        EXPECT_EQ(info.subscription_count(), 0u);
        const std::vector<std::string> errs = errors();
        EXPECT_EQ(count(errs, 8888), 1u) << c.pattern;  // each failing statement reported once
        EXPECT_GE(count(errs, 8816), 1u) << c.pattern;
    }
}

// The rows are measured by one statement and read by another. Rows that change in between (the
// measure answered as it would have been just before the change) are read again, whole; rows that
// never stop changing fail the load with a report.
TEST_F(SyncInfoTest, RowsChangedBetweenTheirMeasureAndTheirReadAreReadAgain) {
    // The real table has six rows. A count of 5 makes the read meet one row more than measured;
    // longest texts of 1 are too short for texts such as 'lt=no'; a sum of 1 makes the shared text
    // block too small although the count and the single lengths would do. Each of the three limits
    // is therefore exceeded on its own.
    struct Case {
        const char* what;
        const char* measure;  // count, seven longest texts, sum of the texts
        unsigned nth;         // 0: every measure
    } cases[] = {
        {"a row made since the count", "SELECT 5, 64, 64, 64, 64, 64, 64, 64, 2000", 1},
        {"a text grown since it was measured", "SELECT 6, 1, 1, 1, 1, 1, 1, 1, 2000", 1},
        {"texts grown beyond their sum", "SELECT 6, 64, 64, 64, 64, 64, 64, 64, 1", 1},
        {"rows that never stop changing", "SELECT 5, 64, 64, 64, 64, 64, 64, 64, 2000", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::EsqlControlScope scope;
        synctest::g_texts.clear();
        // With nth 1 the rule replaces the answer to the first measure and the second one gets the
        // true figures, so the load can succeed. With 0 each measure is replaced and no attempt
        // can fit.
        const int rule = testkit::esql_script_rows("SELECT COUNT( * ),*", c.nth, c.measure);
        SyncInfo info(&verbosity_, SyncError::GetSyncError(), nullptr);
        ASSERT_EQ(info.Initialize(connect_string().c_str()), 1);
        // Endless change must end in a failed load and not in an endless loop. All attempts
        // together leave a single 8816 report.
        if (c.nth == 0) {
            EXPECT_EQ(info.LoadSyncInfo(), 0);
            EXPECT_EQ(info.GetErrorAsExitCode(), 1);
            EXPECT_EQ(count(errors(), 8816), 1u) << testing::PrintToString(errors());
            EXPECT_EQ(esqlrt_control_script_hits(rule), 20u);  // measured and read again, up to a bound
            continue;
        }
        ASSERT_EQ(info.LoadSyncInfo(), 1) << testing::PrintToString(errors());
        // One hit for the replaced measure and one for the real measure after it: the rule counts
        // matching statements even where it lets them through.
        EXPECT_EQ(esqlrt_control_script_hits(rule), 2u);  // the rows measured again
        EXPECT_EQ(info.publication_count(), 1u);
        EXPECT_EQ(info.user_count(), 2u);
        EXPECT_EQ(info.subscription_count(), 3u);
        ASSERT_NE(info.getUser("rem1"), nullptr);
        ASSERT_NE(info.getUser("Rem2"), nullptr);
        const SyssyncRow* sub3 = info.GetSubscription("sub3");
        ASSERT_NE(sub3, nullptr);
        // Five characters arrive whole although one scripted measure claimed a longest text of 1,
        // so nothing read under the outdated sizes has survived.
        EXPECT_STREQ(sub3->option, "lt=no");
        // A repeated read that ends well is not reported to the user.
        EXPECT_TRUE(errors().empty()) << testing::PrintToString(errors());
        info.db()->Disconnect();
    }
}

TEST(SyncInfoColumns, CharacterLengthSemantics) {
    SyncInfo info(nullptr, nullptr, nullptr);  // no database set known yet: one byte a character
    // The number of bytes reserved for each national character. If it were 4, for example, 20
    // characters would need a width of 80 bytes and 9000 characters 36000.
    const uint32_t nat = UTLocale::GetCharsetInfoFromLabel("utf8", CSLABEL_ANY)->_max_bytes;
    struct Case {
        uint16_t domain;
        uint32_t width;
        uint16_t semantics;
        uint16_t domain_after;
        uint32_t width_after;
        uint16_t char_length;
    } cases[] = {
        {7, 20, 1, 7, 20, 20},
        {7, 20, 0, 7, 20, 0},  // byte semantics: unchanged
        {8, 40000, 1, 10, 40000, 40000},
        {33, 20, 1, 33, 20 * nat, 20},
        {35, 9000, 1, 36, 9000 * nat, 9000},  // too long for a plain national column
        {496, 4, 1, 496, 4, 0},               // not a character column
    };
    for (const Case& c : cases) {
        Column col;
        col.domain = c.domain;
        col.width = c.width;
        // The column already holds the domain and width passed in, so a call that has nothing to
        // change still meets the expected values.
        info.SetCharLenSemanticsInfo(c.domain, c.width, c.semantics, &col);
        EXPECT_EQ(col.domain, c.domain_after) << c.domain << "/" << c.width;
        EXPECT_EQ(col.width, c.width_after) << c.domain << "/" << c.width;
        EXPECT_EQ(col.char_length, c.char_length) << c.domain << "/" << c.width;
        // The flag and a nonzero character length go together: code that sees the flag may rely on
        // char_length, and byte semantics leave both unset.
        EXPECT_EQ((col.flags & Column::CHAR_LENGTH_SEMANTICS) != 0, c.char_length != 0);
    }
}

// A table definition as the log decoder hands it over, from compact column descriptions.
struct LogCol {
    // Borrowed, not copied: the pointer goes on into the decoder's structure, so the text must
    // outlive it. The cases use string literals.
    const char* name;
    uint32_t domain;
    uint32_t width;  // precision for domains 3 and 27
    uint8_t scale;
    uint8_t flags;  // LOGCOL_*
};
// Owns the storage that its a_log_table points into, namely the table name and the column array.
// Use the object where it was constructed: a copy's table would still point into the object it was
// copied from.
struct LogTableOf {
    std::string table_name;
    std::vector<LogCol> cols;
    std::vector<a_log_column> columns;
    a_log_table table{};
    LogTableOf(const char* name, std::vector<LogCol> c) : table_name(name), cols(std::move(c)) {
        for (const LogCol& lc : cols) {
            a_log_column col{};
            col.name.bytes = const_cast<char*>(lc.name);
            col.name.length = strlen(lc.name);
            col.domain.domain = lc.domain;
            // For these two domains the two width bytes are precision and scale; for the others
            // they are the low and high byte of one length. NUMERIC(10,2) becomes 10 and 2,
            // CHAR(20) becomes 20 and 0, and a length of 300 would become 44 and 1, since 1 * 256
            // + 44 = 300.
            const bool numeric = lc.domain == 3 || lc.domain == 27;
            col.domain.width[0] = static_cast<uint8_t>(numeric ? lc.width : lc.width & 0xff);
            col.domain.width[1] = static_cast<uint8_t>(numeric ? lc.scale : lc.width >> 8);
            col.width = lc.width;
            col.flags = lc.flags;
            columns.push_back(col);
        }
        // The same id as in ArticleOfT, for every table name used, so a definition of another name
        // can be told apart by its name alone.
        table.table_id = 7;
        table.name.bytes = &table_name[0];
        table.name.length = table_name.size();
        table.column_count = static_cast<uint32_t>(columns.size());
        // Set after the loop because push_back may move the array while it grows.
        table.columns = columns.data();
        table.flags = LOGTAB_COLUMN_DETAIL;
    }
};

// Short names keep the case tables readable. P is a flag of its own: a column with N alone is
// described in the log but not published.
constexpr uint8_t P = LOGCOL_PUBLISHED, K = LOGCOL_PRIMARY_KEY, N = LOGCOL_NULLABLE, C = LOGCOL_CHAR_LENGTH;

// The article the catalogue gives for t (id INTEGER key, name CHAR(20), amount NUMERIC(10,2),
// code BINARY(8)), and the same definition as the log gives it.
struct ArticleOfT {
    // The article points into this array, so the two must stay together in one object that is not
    // copied.
    Column columns[4];
    Article article;
    explicit ArticleOfT(SyncInfo& info) {
        const struct {
            const char* name;
            uint16_t domain;
            uint32_t width;
            uint16_t scale;
            uint8_t flags;
        } defs[] = {{"id", 2, 4, 0, Column::PRIMARY_KEY},
                    {"name", 7, 20, 0, Column::NULLABLE},
                    {"amount", 3, 10, 2, Column::NULLABLE},
                    {"code", 11, 8, 0, Column::NULLABLE}};
        strcpy(article.table_name, "t");
        article.table_id = 7;
        for (int i = 0; i < 4; ++i) {
            // Points at a string literal, which outlives the local defs table, so the column does
            // not own its name and NAME_OWNED stays unset.
            columns[i].name = defs[i].name;
            columns[i].domain = defs[i].domain;
            columns[i].width = defs[i].width;
            columns[i].scale = defs[i].scale;
            columns[i].flags = defs[i].flags;
            info.SetCharLenSemanticsInfo(columns[i].domain, columns[i].width, 0, &columns[i]);
            // Called once the column is complete, and in column order: each call adds to the
            // totals in the article, so the article must start from zero and take each column
            // once.
            article.AddColumnBits(columns[i]);
        }
        article.columns = columns;
        article.column_count = 4;
    }
};
// Returns a new list on each call, so a case can change its copy freely. The entries match those
// in ArticleOfT one for one; a difference between the two would make the unchanged case fail.
std::vector<LogCol> t_in_log() {
    return {{"id", 2, 4, 0, P | K},
            {"name", 7, 20, 0, P | N},
            {"amount", 3, 10, 2, P | N},
            {"code", 11, 8, 0, P | N}};
}

TEST(SyncInfoColumns, ATableDefinitionInTheLogComparesColumnByColumn) {
    SyncInfo info(nullptr, nullptr, nullptr);
    // same is whether the log's definition equals the article's, and published is how many of the
    // log's columns are marked as published. The two are independent: a renamed column still gives
    // 4 but differs, while an unpublished x added beside the four leaves both the count and the
    // result as they were.
    struct Case {
        const char* what;
        std::function<void(std::vector<LogCol>&)> change;
        bool same;
        uint32_t published;
    } cases[] = {
        {"unchanged", [](std::vector<LogCol>&) {}, true, 4},
        {"names in another case", [](std::vector<LogCol>& c) { c[1].name = "NAME"; }, true, 4},
        {"columns in another order", [](std::vector<LogCol>& c) { std::swap(c[0], c[3]); }, true, 4},
        {"an unpublished column beside them",
         [](std::vector<LogCol>& c) {
             c.push_back({"x", 2, 4, 0, N});
         },
         true, 4},
        {"a published column added",
         [](std::vector<LogCol>& c) {
             c.push_back({"x", 2, 4, 0, P | N});
         },
         false, 5},
        {"a column no longer published", [](std::vector<LogCol>& c) { c[3].flags = N; }, false, 3},
        {"a column renamed", [](std::vector<LogCol>& c) { c[3].name = "kode"; }, false, 4},
        {"another domain", [](std::vector<LogCol>& c) { c[1].domain = 9; }, false, 4},
        {"nullable no longer", [](std::vector<LogCol>& c) { c[1].flags = P; }, false, 4},
        {"another key", [](std::vector<LogCol>& c) { c[1].flags = P | K; }, false, 4},
        {"another precision", [](std::vector<LogCol>& c) { c[2].width = 12; }, false, 4},
        {"another scale", [](std::vector<LogCol>& c) { c[2].scale = 3; }, false, 4},
        {"a wider character column", [](std::vector<LogCol>& c) { c[1].width = 30; }, false, 4},
        {"a width in characters", [](std::vector<LogCol>& c) { c[1].flags |= C; }, false, 4},
        {"a wider binary column", [](std::vector<LogCol>& c) { c[3].width = 9; }, false, 4},
        {"an integer's width is no part of it", [](std::vector<LogCol>& c) { c[0].width = 8; }, true, 4},
    };
    for (const Case& c : cases) {
        // Built again for each case because RedefineTable below changes the article.
        ArticleOfT t(info);
        std::vector<LogCol> cols = t_in_log();
        c.change(cols);
        LogTableOf log("t", cols);
        uint32_t published = 0;
        // The count is expected for differing definitions too, so the comparison may not stop
        // counting at the first difference.
        EXPECT_EQ(t.article.IsTableDefTheSame(&info, &log.table, &published), c.same) << c.what;
        EXPECT_EQ(published, c.published) << c.what;
        // Taking the definition over changes the article exactly when the two differ, and then
        // leaves it the same as the log's.
        EXPECT_EQ(t.article.RedefineTable(&info, &log.table), c.same ? 0 : 1) << c.what;
        EXPECT_TRUE(t.article.IsTableDefTheSame(&info, &log.table, &published)) << c.what;
        // The article ends with the published columns only: 5 when a published x was added, 3 when
        // code lost its mark, and 4 when the added x was not published.
        EXPECT_EQ(t.article.column_count, c.published) << c.what;
    }
}

TEST(SyncInfoColumns, ATakenOverDefinitionHasItsOwnKeyAndBitMap) {
    SyncInfo info(nullptr, nullptr, nullptr);
    ArticleOfT t(info);
    std::vector<LogCol> cols = t_in_log();
    // Another table's definition is never taken over.
    cols.push_back({"extra", 20, 8, 0, P | K});
    // Has the same table id and the same columns as the definition accepted below; the name u is
    // all that rejects it.
    LogTableOf other("u", cols);
    EXPECT_EQ(t.article.RedefineTable(&info, &other.table), 0);
    EXPECT_EQ(t.article.column_count, 4u);

    // An upper-case T matches the article's t, so table names are compared without regard to case.
    LogTableOf log("T", cols);
    ASSERT_EQ(t.article.RedefineTable(&info, &log.table), 1);
    ASSERT_EQ(t.article.column_count, 5u);
    const Column& extra = t.article.columns[4];
    EXPECT_STREQ(extra.name, "extra");
    EXPECT_EQ(extra.domain, 20);
    EXPECT_TRUE(extra.flags & Column::NAME_OWNED);
    // id and extra are both key columns now. Counting on from the old article would have given 3.
    EXPECT_EQ(t.article.key_column_count, 2u);
    // An empty article fed the five taken-over columns gives the totals to expect. Equality shows
    // that the old totals were dropped first and not added to, and the bit map is thus sized for
    // the new columns.
    Article expect;
    for (uint32_t i = 0; i < 5; ++i) expect.AddColumnBits(t.article.columns[i]);
    EXPECT_EQ(t.article.key_bits, expect.key_bits);
    EXPECT_EQ(t.article.bitmap_bytes, expect.bitmap_bytes);
    // Compares with the one-key article as first built, to show that the second key column really
    // adds key bits.
    EXPECT_GT(t.article.key_bits, ArticleOfT(info).article.key_bits);
}

// A database with a log, made as a user makes one, holding the same definitions and some rows.
void make_logged_definitions(const testkit::TempDir& dir, std::string* connect, std::string* log) {
    // This first database only serves to create the logged one. The function returns void because
    // the ASSERT macros need that, and so hands its results back through connect and log; callers
    // must check HasFatalFailure.
    const std::string utility = dir.file("utility.db");
    std::string error;
    ASSERT_TRUE(testkit::make_esql_database(utility, testkit::EsqlDbSpec{}, &error)) << error;
    const std::string file = dir.file("logged.db");
    *log = dir.file("logged.log");
    ASSERT_TRUE(synctest::make_logged_database(utility, file, *log, &error)) << error;
    *connect = "UID=DBA;PWD=sql;DBF=" + file;
    testkit::EsqlConnection c;
    ASSERT_EQ(c.connect(*connect), 0) << testkit::esql_message(&c.ca);
    for (const char* sql : kSchema) ASSERT_EQ(c.run(sql), 0) << sql << ": " << testkit::esql_message(&c.ca);
    // The rows go in parent first, region before customer before orders, because the foreign keys
    // refuse a row whose parent is not there yet. The final COMMIT covers the definitions and the
    // rows alike.
    for (const char* sql :
         {"INSERT INTO DBA.region VALUES (1, 'north')", "INSERT INTO DBA.customer VALUES (1, 1, 'x')",
          "INSERT INTO DBA.orders VALUES (1, 1, 5)", "INSERT INTO DBA.unpublished VALUES (1)", "COMMIT"})
        ASSERT_EQ(c.run(sql), 0) << sql << ": " << testkit::esql_message(&c.ca);
}

// Returns null after recording a failure, since ASSERT macros cannot be used in a function that
// returns a value; each caller therefore checks the pointer first.
std::unique_ptr<SyncInfo> SyncInfoTest::logged_info(std::string* connect, std::string* log) {
    make_logged_definitions(dir_, connect, log);
    if (HasFatalFailure()) return nullptr;
    auto info = std::make_unique<SyncInfo>(&verbosity_, SyncError::GetSyncError(), nullptr);
    if (info->Initialize(connect->c_str()) != 1 || info->LoadSyncInfo() != 1) {
        ADD_FAILURE() << testing::PrintToString(errors());
        return nullptr;
    }
    // The cache outlives the connection: scans and lookups work on what was loaded, and
    // ReloadSyncInfo is later called from this disconnected state.
    info->db()->Disconnect();
    return info;
}

// Runs SQL on a database, each statement checked.
void run_sql(const std::string& connect, std::initializer_list<const char*> statements) {
    // A failing statement ends this function but not the calling test, so the call belongs inside
    // ASSERT_NO_FATAL_FAILURE.
    testkit::EsqlConnection c;
    ASSERT_EQ(c.connect(connect), 0) << testkit::esql_message(&c.ca);
    for (const char* sql : statements)
        ASSERT_EQ(c.run(sql), 0) << sql << ": " << testkit::esql_message(&c.ca);
}

// One whole scan of the log with the client's metadata attached; each table definition met is also
// handed to `follow`'s RedefineTable when it is set. The recorded definitions.
SyncInfo* g_follow = nullptr;
// The recorder's own callback, kept while scan_definitions puts its wrapper in place. Both
// variables are global because the callback is a plain function pointer and a lambda that captures
// cannot become one; two scans at the same time would therefore disturb each other.
int (*g_record_definition)(a_logop_state*, a_log_table*) = nullptr;

// Runs the scan with a recorder whose TableDefn callback is wrapped: the wrapper first lets follow
// take the definition over and then passes it to the recorder. info answers the scan's article
// lookups, and follow may be the same object or null, in which case the articles stay as loaded.
std::vector<std::string> scan_definitions(SyncInfo& info, const std::string& log, SyncInfo* follow) {
    testkit::LogRecorder rec;
    testkit::MessageCapture capture;
    a_scan_log request{};
    request.client_kind = 1;
    request.source_mode = 1;
    request.errorrtn = request.msgrtn = request.logrtn = request.warningrtn =
        testkit::MessageCapture::callback();
    // The request takes a writable char pointer, so it gets a copy, which must live until
    // DBScanLogFini.
    std::string log_name = log;
    request.log_file_name = &log_name[0];
    request.inline_limit = 256;
    rec.attach(&request);
    g_follow = follow;
    // Saved before the next statement replaces it; saved afterwards, the wrapper would call itself
    // without end.
    g_record_definition = rec.table.TableDefn;
    rec.table.TableDefn = [](a_logop_state* s, a_log_table* t) {
        if (g_follow) g_follow->RedefineTable(t);
        return g_record_definition(s, t);
    };
    info.AttachToScan(&request);
    int16_t code = 0;
    void* h = DBScanLogInit(&request, &code);
    EXPECT_NE(h, nullptr) << code;
    // An explicit return, because the function has a result and cannot use ASSERT. Polling needs a
    // valid handle.
    if (!h) return {};
    const int poll = DBScanLogPoll(h, 0, nullptr, nullptr);
    // The poll's result is handed on so that the scan is closed with the outcome it had.
    DBScanLogFini(h, static_cast<int16_t>(poll), 0);
    g_follow = nullptr;
    return rec.lines("TableDefn");
}

// The scan of the server's own log takes each published table's article from the metadata.
TEST_F(SyncInfoTest, AScanOfTheServersLogFindsEachPublishedTablesArticle) {
    std::string connect, log;
    std::unique_ptr<SyncInfo> made = logged_info(&connect, &log);
    ASSERT_NE(made, nullptr);
    SyncInfo& info = *made;

    std::vector<std::string> with, without;
    for (const std::string& line : scan_definitions(info, log, nullptr)) {
        // The prefix 'TableDefn ' is 10 characters long and the name ends at the parenthesis. In
        // 'TableDefn DBA.orders(' that stands at position 20, so 20 - 10 = 10 characters are
        // taken: DBA.orders.
        const std::string table = line.substr(10, line.find('(') - 10);
        (line.find(" with article") != std::string::npos ? with : without).push_back(table);
    }
    // Definitions arrive in log order, which is not what is tested, so they are sorted before the
    // exact comparison.
    std::sort(with.begin(), with.end());
    EXPECT_EQ(with, (std::vector<std::string>{"DBA.customer", "DBA.orders", "DBA.region"}));
    // Only the presence of this table is required, because the log may describe further tables
    // without an article.
    EXPECT_NE(std::find(without.begin(), without.end(), "DBA.unpublished"), without.end());
}

// The digest is binary and may contain zero bytes, so the string is built with an explicit length.
std::string hash_of(SyncInfo& info) {
    unsigned char d[16];
    info.getTableDefHash(d);
    return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// The name must match exactly, including case, and the result is null when no article has it. The
// pointer leads into the cache, so it is looked up again after a reload.
Article* article_named(SyncInfo& info, const char* name) {
    for (size_t i = 0; i < info.article_count(); ++i)
        if (std::string(info.article_at(i)->table_name) == name) return info.article_at(i);
    return nullptr;
}

// The server's log says which columns are published; the client follows a published table whose
// definition changed, and its digest then equals what a reload of the catalogue gives.
TEST_F(SyncInfoTest, APublishedTableChangedInTheLogIsFollowedAndAsksForAReload) {
    std::string connect, log;
    std::unique_ptr<SyncInfo> made = logged_info(&connect, &log);
    ASSERT_NE(made, nullptr);
    SyncInfo& info = *made;
    const std::string loaded = hash_of(info);

    // Unchanged definitions: every published column marked, nothing taken over.
    const std::vector<std::string> first = scan_definitions(info, log, &info);
    EXPECT_NE(std::find(first.begin(), first.end(),
                        "TableDefn DBA.customer(id:2kp region:2p note:9pc40) detailed with article"),
              first.end())
        << testing::PrintToString(first);
    // Compared with the line expected for customer, id has a k for the key but no p, the mark of a
    // published column, and the line does not end in 'with article'.
    EXPECT_NE(std::find(first.begin(), first.end(), "TableDefn DBA.unpublished(id:2k) detailed"), first.end())
        << testing::PrintToString(first);
    EXPECT_FALSE(info.table_defs_changed());
    EXPECT_EQ(hash_of(info), loaded);

    // A column added to a table every article publishes whole.
    ASSERT_NO_FATAL_FAILURE(run_sql(connect, {"ALTER TABLE DBA.orders ADD price NUMERIC(9,2)",
                                              "INSERT INTO DBA.orders VALUES (2, 1, 5, 1.25)", "COMMIT"}));
    // The whole log is read again, so the three-column definition comes by first and changes
    // nothing; the one with price then differs and is taken over.
    scan_definitions(info, log, &info);
    Article* orders = article_named(info, "orders");
    ASSERT_NE(orders, nullptr);
    EXPECT_EQ(names(orders), (std::vector<std::string>{"id", "cust", "qty", "price"}));
    EXPECT_EQ(orders->columns[3].domain, 3);
    // For NUMERIC(9,2) the width field holds the precision, 9, and not a number of bytes.
    EXPECT_EQ(orders->columns[3].width, 9u);
    EXPECT_EQ(orders->columns[3].scale, 2);
    EXPECT_EQ(orders->key_column_count, 1u);
    EXPECT_TRUE(info.table_defs_changed());
    // Kept as the value that a reload must reproduce. The digest taken from the log and the one
    // taken from the catalogue have to agree, or an unchanged schema would look changed after each
    // reload.
    const std::string followed = hash_of(info);
    EXPECT_NE(followed, loaded);

    // The catalogue read again agrees with what the log said, and the request is answered.
    ASSERT_EQ(info.ReloadSyncInfo(), 1) << testing::PrintToString(errors());
    info.db()->Disconnect();
    EXPECT_FALSE(info.table_defs_changed());
    EXPECT_EQ(hash_of(info), followed);
    // A scan from the start meets the old definition before the new one: the article ends as the
    // log's last definition says.
    scan_definitions(info, log, &info);
    // Starting from the reloaded four columns, the old definition takes the article down to three
    // and the new one back to four, so the digest is compared only once the scan is over.
    EXPECT_EQ(hash_of(info), followed);
    EXPECT_EQ(article_named(info, "orders")->column_count, 4u);
}

}  // namespace
