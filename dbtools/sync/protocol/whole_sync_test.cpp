// Whole synchronizations through the driver's own steps: two stand-in databases, each a remote of
// the test peer, which keeps its rows in SQLite, applies each upload and builds each remote's
// download. Every run is DBSynchronizeLog with the library's command sequence, scan and apply; at
// the end the rows of both databases and of the peer agree.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dbtools/sync/download/download_test_util.h"
#include "dbtools/sync/driver/dbsync_main.h"
#include "dbtools/sync/driver/sync_entry.h"
#include "dbtools/sync/protocol/whole_sync_test_util.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_test_util.h"
#include "dbtools/sync/wire/command_writer.h"
#include "dbtools/sync/wire/protocol_ids.h"
#include "testkit/crypto_root.h"
#include "testkit/esql_client.h"
#include "testkit/esql_db.h"
#include "testkit/files.h"
#include "testkit/http_peer.h"
#include "testkit/product_library.h"
#include "testkit/resfile_writer.h"
#include "testkit/sync_peer.h"
#include "testkit/sync_peer_rows.h"
#include "testkit/tls_peer.h"
#include "testkit/watchdog.h"
#include "utils/os/posix_io.h"

namespace whole_sync {

struct Transport {
    const char* name;
    const char* type;
    bool tls = false;  // over https: an HTTP front of the peer behind a TLS relay
};

class WholeSyncOver : public WholeSync, public ::testing::WithParamInterface<Transport> {};

// Through the shipped library, each side's changes reach the other through the peer: inserts,
// updates and deletes of both tables, a long value, a parent and its children together; over
// "tcpip" with compression, and over "https" to a peer whose certificate the databases trust.
TEST_P(WholeSyncOver, EachSidesChangesReachTheOther) {
    const Transport& t = GetParam();
    testkit::Watchdog dog(t.name);
    // The library finds its crypto provider when it starts.
    testkit::CryptoRoot root;
    if (t.tls) root.install_provider();
    ASSERT_NO_FATAL_FAILURE(load_library());
    start_peer();
    std::string where = address(peer_->port(), "compression=zlib");
    if (t.tls) {
        ASSERT_NO_FATAL_FAILURE(where = serve_https(root, "compression=zlib"));
    }
    for (auto& s : sites_) ASSERT_NO_FATAL_FAILURE(point_at(s.get(), t.type, where));
    Site& a = *sites_[0];
    Site& b = *sites_[1];
    const std::string long_note(70000, 'n');
    for (const std::string& sql :
         {std::string("INSERT INTO DBA.parent VALUES (1, 'one from a')"),
          std::string("INSERT INTO DBA.parent VALUES (2, 'two')"),
          "INSERT INTO DBA.child VALUES (10, 1, '" + long_note + "')",
          std::string("INSERT INTO DBA.child VALUES (11, 2, NULL)"), std::string("COMMIT")})
        ASSERT_EQ(a.admin.run(sql), 0) << testkit::esql_message(&a.admin.ca);
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"1|one from a", "2|two"}));

    for (const char* sql : {"INSERT INTO DBA.parent VALUES (3, 'three from b')",
                            "INSERT INTO DBA.child VALUES (12, 3, 'x')", "COMMIT"})
        ASSERT_EQ(b.admin.run(sql), 0) << testkit::esql_message(&b.admin.ca);
    ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
    EXPECT_EQ(site_rows(&b, 0), (std::vector<std::string>{"1|one from a", "2|two", "3|three from b"}));
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    EXPECT_EQ(site_rows(&a, 1), (std::vector<std::string>{"10|1|70000:nnnnnnnnnnnn", "11|2|~", "12|3|1:x"}));

    // Both change what the other made; a deletes a child and a parent.
    for (const char* sql :
         {"UPDATE DBA.parent SET label = 'three, seen by a' WHERE id = 3",
          "DELETE FROM DBA.child WHERE id = 11", "DELETE FROM DBA.parent WHERE id = 2", "COMMIT"})
        ASSERT_EQ(a.admin.run(sql), 0) << testkit::esql_message(&a.admin.ca);
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    for (const char* sql : {"UPDATE DBA.child SET note = 'changed by b' WHERE id = 10", "COMMIT"})
        ASSERT_EQ(b.admin.run(sql), 0) << testkit::esql_message(&b.admin.ca);
    ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());

    expect_agree();
    EXPECT_EQ(site_rows(&a, 0), (std::vector<std::string>{"1|one from a", "3|three, seen by a"}));
    EXPECT_EQ(site_rows(&a, 1), (std::vector<std::string>{"10|1|12:changed by b", "12|3|1:x"}));
    EXPECT_TRUE(peer_->compressed());
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

INSTANTIATE_TEST_SUITE_P(Each, WholeSyncOver,
                         ::testing::Values(Transport{"tcpip_zlib", "tcpip"},
                                           Transport{"https", "https", true}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return info.param.name; });

// The commands one synchronization sent, in order (keep-alives and the compression switch left out).
std::vector<uint16_t> commands(sp::SyncPeer* peer, size_t from) {
    std::vector<uint16_t> ids;
    const auto all = peer->received();
    for (size_t k = from; k < all.size(); ++k)
        if (all[k].id != VZCMD_NOOP && all[k].id != VZCMD_START_COMPRESS) ids.push_back(all[k].id);
    return ids;
}

bool sent(const std::vector<uint16_t>& ids, uint16_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The sequence of each kind of synchronization: what it sends and what it leaves out, and what
// reaches the database.
TEST_F(WholeSync, EachKindOfSynchronizationSendsItsSequence) {
    testkit::Watchdog dog("sequences");
    start_peer();
    Site& a = *sites_[0];
    Site& b = *sites_[1];
    for (auto& s : sites_) ASSERT_NO_FATAL_FAILURE(point_at(s.get(), "tcpip", address(peer_->port())));
    for (const char* sql : {"INSERT INTO DBA.parent VALUES (1, 'from b')", "COMMIT"})
        ASSERT_EQ(b.admin.run(sql), 0);
    ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());

    struct Case {
        const char* what;
        const char* change;  // a's, before the run
        std::function<void(a_sync_db*)> set;
        std::vector<uint16_t> present, absent;
        std::vector<std::string> parents;  // a's parent rows afterwards
    };
    const std::vector<Case> cases = {
        {"a full synchronization",
         "INSERT INTO DBA.parent VALUES (2, 'a''s')",
         [](a_sync_db*) {},
         {VZCMD_HELLO3, VZCMD_SUBS, VZCMD_ROWPACK_TABLE_DATA, VZCMD_DO_APPLY_UPLOAD,
          VZCMD_DO_GENERATE_DOWNLOAD, VZCMD_GOODBYE},
         {VZCMD_UPLOAD_ERROR_LOG},
         {"1|from b", "2|a's"}},
        {"download only: no table data",
         "INSERT INTO DBA.parent VALUES (3, 'not sent')",
         [](a_sync_db* r) { r->download_only = 1; },
         {VZCMD_SUBS, VZCMD_SUBS_PROGRESS, VZCMD_START_ACTIONS, VZCMD_DO_GENERATE_DOWNLOAD,
          VZCMD_END_ACTIONS},
         {VZCMD_ROWPACK_TABLE_DATA, VZCMD_DO_APPLY_UPLOAD, VZCMD_END_TRANSACTION},
         {"1|from b", "2|a's", "3|not sent"}},
        {"upload only: no download asked for, the actions still ended",
         "INSERT INTO DBA.parent VALUES (4, 'sent')",
         [](a_sync_db* r) { r->upload_only = 1; },
         {VZCMD_ROWPACK_TABLE_DATA, VZCMD_END_TRANSACTION, VZCMD_START_ACTIONS, VZCMD_DO_APPLY_UPLOAD,
          VZCMD_END_ACTIONS},
         {VZCMD_DO_GENERATE_DOWNLOAD, VZCMD_RECONNECT_ID},
         {"1|from b", "2|a's", "3|not sent", "4|sent"}},
        {"ping: a greeting and nothing of the subscriptions",
         "INSERT INTO DBA.parent VALUES (5, 'not pinged')",
         [](a_sync_db* r) { r->ping = 1; },
         {VZCMD_HELLO3, VZCMD_USER_INFO, VZCMD_START_ACTIONS, VZCMD_END_ACTIONS, VZCMD_GOODBYE},
         {VZCMD_SUBS, VZCMD_ROWPACK_TABLE_DATA, VZCMD_DO_GENERATE_DOWNLOAD},
         {"1|from b", "2|a's", "3|not sent", "4|sent", "5|not pinged"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(a.admin.run(c.change), 0);
        ASSERT_EQ(a.admin.run("COMMIT"), 0);
        const size_t before = peer_->received().size();
        a.prepare = c.set;
        EXPECT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
        a.prepare = nullptr;
        const std::vector<uint16_t> ids = commands(peer_.get(), before);
        for (uint16_t id : c.present) EXPECT_TRUE(sent(ids, id)) << VZProtocolCmdName(id);
        for (uint16_t id : c.absent) EXPECT_FALSE(sent(ids, id)) << VZProtocolCmdName(id);
        // Table data is sent whole, inside its transaction, before the actions.
        const auto at = [&](uint16_t id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
        if (sent(ids, VZCMD_ROWPACK_TABLE_DATA)) {
            EXPECT_LT(at(VZCMD_START_TRANSACTION), at(VZCMD_ROWPACK_TABLE_DATA));
            EXPECT_LT(at(VZCMD_ROWPACK_TABLE_DATA), at(VZCMD_END_TRANSACTION));
            EXPECT_LT(at(VZCMD_END_TRANSACTION), at(VZCMD_START_ACTIONS));
        }
        EXPECT_EQ(site_rows(&a, 0), c.parents);
    }
    // The row made before the download-only run went with the next upload; the ping's waits.
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"1|from b", "2|a's", "3|not sent", "4|sent"}));
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

// Each run starts its log scan at the offset the one before recorded, whatever that run did and
// whatever the log holds after it: most often its very end. A run takes about a second and a half
// under the sanitizers; the steps are the ones whose start differs.
TEST_F(WholeSync, EachRunStartsWhereTheLastLeftOff) {
    testkit::Watchdog dog("progress");
    start_peer();
    Site& a = *sites_[0];
    ASSERT_NO_FATAL_FAILURE(point_at(&a, "tcpip", address(peer_->port())));
    struct Step {
        const char* what;
        std::vector<const char*> changes;  // a's, before the run
        std::function<void(a_sync_db*)> set;
    };
    const auto upload_only = [](a_sync_db* r) { r->upload_only = 1; };
    const auto download_only = [](a_sync_db* r) { r->download_only = 1; };
    const auto full = [](a_sync_db*) {};
    const std::vector<Step> steps = {
        {"a first full run with nothing to send", {}, full},
        {"upload only with a row", {"INSERT INTO DBA.parent VALUES (1, 'one')"}, upload_only},
        {"download only, nothing written since", {}, download_only},
        {"full after a delete", {"DELETE FROM DBA.parent WHERE id = 1"}, full},
        {"upload only, nothing written", {}, upload_only},
        {"full with a row at the end", {"INSERT INTO DBA.parent VALUES (3, 'three')"}, full},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (const char* sql : step.changes) ASSERT_EQ(a.admin.run(sql), 0) << sql;
        ASSERT_EQ(a.admin.run("COMMIT"), 0);
        a.prepare = step.set;
        ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
        a.prepare = nullptr;
    }
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"3|three"}));
    EXPECT_EQ(site_rows(&a, 0), (std::vector<std::string>{"3|three"}));
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

bool said(const std::vector<std::string>& texts, const std::string& number) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(number) != std::string::npos; });
}

// Seeded random workloads on both databases, changed between their synchronizations so that both
// sides change the same rows: inserts, updates and deletes of parents' labels and of children (their
// notes, some long, some null, and their parents), several rounds. Parents are never deleted, so
// every database's rows stay whole under its foreign key and the three copies must agree at the end.
// Each synchronization takes about a second and a half under the sanitizers: three rounds.
TEST_F(WholeSync, RandomWorkloadsOnBothSidesConverge) {
    testkit::Watchdog dog("random workloads");
    start_peer();
    for (auto& s : sites_) ASSERT_NO_FATAL_FAILURE(point_at(s.get(), "tcpip", address(peer_->port())));
    const unsigned seed = 20261216;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&](const std::vector<long>& from) { return from[rng() % from.size()]; };
    const auto note = [&]() -> std::string {
        switch (rng() % 5) {
            case 0:
                return "NULL";
            case 1:
                return "'" + std::string(40000 + rng() % 30000, char('a' + rng() % 26)) + "'";
            default:
                return "'note " + std::to_string(rng() % 1000) + "'";
        }
    };
    long next_id[2] = {1000, 2000};  // each side's new keys
    for (size_t k = 0; k < sites_.size(); ++k) {
        Site& s = *sites_[k];
        for (int i = 0; i < 3; ++i) {
            const long id = next_id[k]++;
            ASSERT_EQ(s.admin.run("INSERT INTO DBA.parent VALUES (" + std::to_string(id) + ", 'first')"), 0);
        }
        ASSERT_EQ(s.admin.run("COMMIT"), 0);
    }
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (size_t k = 0; k < sites_.size(); ++k) {
            Site& s = *sites_[k];
            for (int op = 0; op < 8; ++op) {
                const std::vector<long> parents = site_ids(&s, 0), children = site_ids(&s, 1);
                std::string sql;
                switch (children.empty() ? rng() % 3 : rng() % 7) {
                    case 0:
                        sql = "INSERT INTO DBA.parent VALUES (" + std::to_string(next_id[k]++) + ", 'new')";
                        break;
                    case 1:
                        sql = "UPDATE DBA.parent SET label = '" + s.user + " " + std::to_string(round) + "/" +
                              std::to_string(op) + "' WHERE id = " + std::to_string(pick(parents));
                        break;
                    case 2: {
                        const long parent = pick(parents);
                        sql = "INSERT INTO DBA.child VALUES (" + std::to_string(next_id[k]++) + ", " +
                              std::to_string(parent) + ", " + note() + ")";
                        break;
                    }
                    case 3:
                    case 4: {
                        const long child = pick(children);
                        sql =
                            "UPDATE DBA.child SET note = " + note() + " WHERE id = " + std::to_string(child);
                        break;
                    }
                    case 5: {
                        const long parent = pick(parents);
                        sql = "UPDATE DBA.child SET parent_id = " + std::to_string(parent) +
                              " WHERE id = " + std::to_string(pick(children));
                        break;
                    }
                    default:
                        sql = "DELETE FROM DBA.child WHERE id = " + std::to_string(pick(children));
                        break;
                }
                ASSERT_EQ(s.admin.run(sql), 0)
                    << sql.substr(0, 200) << ": " << testkit::esql_message(&s.admin.ca);
                if (rng() % 3 == 0) {
                    ASSERT_EQ(s.admin.run("COMMIT"), 0);
                }
            }
            ASSERT_EQ(s.admin.run("COMMIT"), 0);
        }
        for (auto& s : sites_) {
            ASSERT_EQ(synchronize(s.get()), 0) << s->user << testing::PrintToString(errors());
        }
    }
    // The last changes of the second reach the first.
    ASSERT_EQ(synchronize(sites_[0].get()), 0) << testing::PrintToString(errors());
    expect_agree();
    EXPECT_FALSE(peer_rows(1).empty());
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

// A download that deletes a parent another database gave a child in the meantime: the apply's
// integrity pass deletes the child left without its parent, inside the download's transaction, and
// the synchronization succeeds; the database holds no row that breaks its foreign key.
TEST_F(WholeSync, ADownloadThatBreaksAForeignKeyDeletesTheOrphans) {
    testkit::Watchdog dog("foreign key");
    start_peer();
    Site& a = *sites_[0];
    Site& b = *sites_[1];
    for (auto& s : sites_) ASSERT_NO_FATAL_FAILURE(point_at(s.get(), "tcpip", address(peer_->port())));
    for (const char* sql :
         {"INSERT INTO DBA.parent VALUES (1, 'kept')", "INSERT INTO DBA.parent VALUES (3, 'gone')",
          "INSERT INTO DBA.child VALUES (10, 1, 'of the kept')", "COMMIT"})
        ASSERT_EQ(a.admin.run(sql), 0) << testkit::esql_message(&a.admin.ca);
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
    ASSERT_EQ(site_rows(&b, 0), (std::vector<std::string>{"1|kept", "3|gone"}));

    for (const char* sql : {"DELETE FROM DBA.parent WHERE id = 3", "COMMIT"}) ASSERT_EQ(a.admin.run(sql), 0);
    for (const char* sql : {"INSERT INTO DBA.child VALUES (30, 3, 'orphan to be')",
                            "INSERT INTO DBA.child VALUES (31, 1, 'of the kept, from b')", "COMMIT"})
        ASSERT_EQ(b.admin.run(sql), 0) << testkit::esql_message(&b.admin.ca);
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    b.prepare = [](a_sync_db* r) { r->verbose = 1; };
    ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
    EXPECT_TRUE(said(messages(), "#9045")) << testing::PrintToString(messages());
    EXPECT_EQ(site_rows(&b, 0), (std::vector<std::string>{"1|kept"}));
    EXPECT_EQ(site_rows(&b, 1), (std::vector<std::string>{"10|1|11:of the kept", "31|1|19:of the kept,"}));
    // Nothing of b's survives that its foreign key refuses: the orphan went with the download.
    EXPECT_EQ(b.text("SELECT count(*) FROM DBA.child WHERE parent_id NOT IN (SELECT id FROM DBA.parent)"),
              "0");
    // The child that kept its parent reached a.
    b.prepare = nullptr;
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    EXPECT_EQ(site_rows(&a, 1), (std::vector<std::string>{"10|1|11:of the kept", "31|1|19:of the kept,"}));
}

// A download-only run sends nothing, so the server built its download without this database's
// pending changes: a downloaded row that one of them touches fails the download with its message
// and the database keeps every row as it was; a download that touches none of them is applied and
// the pending change goes with the next upload.
TEST_F(WholeSync, ADownloadOnlyRunLeavesRowsWithPendingChangesAlone) {
    testkit::Watchdog dog("pending");
    start_peer();
    Site& a = *sites_[0];
    Site& b = *sites_[1];
    for (auto& s : sites_) ASSERT_NO_FATAL_FAILURE(point_at(s.get(), "tcpip", address(peer_->port())));
    for (const char* sql :
         {"INSERT INTO DBA.parent VALUES (1, 'one')", "INSERT INTO DBA.parent VALUES (2, 'two')", "COMMIT"})
        ASSERT_EQ(a.admin.run(sql), 0);
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
    const auto download_only = [](a_sync_db* r) { r->download_only = 1; };
    struct Case {
        const char* what;
        std::vector<std::string> a_pending, b_change;
        bool applied;
        std::vector<std::string> a_parents;  // afterwards
    };
    // A refused download is not a's: the server sends its rows again with the next one, so the
    // case that is applied comes first.
    const std::vector<Case> cases = {
        {"b changed a row a has nothing pending on",
         {"INSERT INTO DBA.parent VALUES (5, 'five by a')"},
         {"INSERT INTO DBA.parent VALUES (6, 'six by b')"},
         true,
         {"1|one", "2|two", "5|five by a", "6|six by b"}},
        {"b changed the row a has an update pending on",
         {"UPDATE DBA.parent SET label = 'one by a' WHERE id = 1"},
         {"UPDATE DBA.parent SET label = 'one by b' WHERE id = 1"},
         false,
         {"1|one by a", "2|two", "5|five by a", "6|six by b"}},
        {"b deleted a row a inserted under the same key meanwhile",
         {"DELETE FROM DBA.parent WHERE id = 2", "INSERT INTO DBA.parent VALUES (2, 'two again by a')"},
         {"DELETE FROM DBA.parent WHERE id = 2"},
         false,
         {"1|one by a", "2|two again by a", "5|five by a", "6|six by b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& sql : c.a_pending) ASSERT_EQ(a.admin.run(sql), 0) << sql;
        ASSERT_EQ(a.admin.run("COMMIT"), 0);
        for (const std::string& sql : c.b_change) ASSERT_EQ(b.admin.run(sql), 0) << sql;
        ASSERT_EQ(b.admin.run("COMMIT"), 0);
        ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
        a.prepare = download_only;
        const int code = synchronize(&a);
        a.prepare = nullptr;
        if (c.applied) {
            EXPECT_EQ(code, 0) << testing::PrintToString(errors());
        } else {
            EXPECT_NE(code, 0);
            EXPECT_TRUE(said(errors(), "#11217")) << testing::PrintToString(errors());
        }
        EXPECT_EQ(site_rows(&a, 0), c.a_parents);
    }
    // The pending changes go up with the next full synchronization.
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    EXPECT_EQ(peer_rows(0),
              (std::vector<std::string>{"1|one by a", "2|two again by a", "5|five by a", "6|six by b"}));
}

// A download file is built by the server without this database's pending changes, like a
// download-only run: applied offline it fails on a row one of them touches and leaves every row as
// it was; a file whose rows touch none of them is applied.
TEST_F(WholeSync, ADownloadFileAppliedOfflineLeavesRowsWithPendingChangesAlone) {
    testkit::Watchdog dog("download file");
    start_peer();
    Site& a = *sites_[0];
    Site& b = *sites_[1];
    for (auto& s : sites_) ASSERT_NO_FATAL_FAILURE(point_at(s.get(), "tcpip", address(peer_->port())));
    for (const char* sql : {"INSERT INTO DBA.parent VALUES (1, 'one')", "COMMIT"})
        ASSERT_EQ(a.admin.run(sql), 0);
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
    struct Case {
        const char* what;
        std::string a_pending, b_change;
        bool applied;
        std::vector<std::string> a_parents;  // afterwards
    };
    const std::vector<Case> cases = {
        {"the file's row is not a's",
         "INSERT INTO DBA.parent VALUES (5, 'five by a')",
         "INSERT INTO DBA.parent VALUES (6, 'six by b')",
         true,
         {"1|one", "5|five by a", "6|six by b"}},
        {"a has an update pending on the file's row",
         "UPDATE DBA.parent SET label = 'one by a' WHERE id = 1",
         "UPDATE DBA.parent SET label = 'one by b' WHERE id = 1",
         false,
         {"1|one by a", "5|five by a", "6|six by b"}},
    };
    std::string file = dir_.file("download.file");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(a.admin.run(c.a_pending), 0);
        ASSERT_EQ(a.admin.run("COMMIT"), 0);
        ASSERT_EQ(b.admin.run(c.b_change), 0);
        ASSERT_EQ(b.admin.run("COMMIT"), 0);
        ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
        const std::vector<std::string> before = site_rows(&a, 0);
        a.prepare = [&](a_sync_db* r) { r->create_dnld_file = file.data(); };
        ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
        EXPECT_EQ(site_rows(&a, 0), before) << "a created file is not applied";
        // The file names its publications itself.
        a.prepare = [&](a_sync_db* r) {
            r->apply_dnld_file = file.data();
            r->upload_defs = r->upload_defs_last = nullptr;
        };
        const int code = synchronize(&a);
        a.prepare = nullptr;
        if (c.applied) {
            EXPECT_EQ(code, 0) << testing::PrintToString(errors()) << testing::PrintToString(messages());
        } else {
            EXPECT_NE(code, 0);
            EXPECT_TRUE(said(errors(), "#11217")) << testing::PrintToString(errors());
        }
        EXPECT_EQ(site_rows(&a, 0), c.a_parents);
    }
}

// The front end a user runs: `kxfront sync` of each database, its password from the environment,
// reaches the same end as the library called directly, one database over "tcpip" with compression,
// the other over "https"; a wrong password ends with the front end's status for it.
TEST_F(WholeSync, TheFrontEndSynchronizesEachDatabase) {
    testkit::Watchdog dog("front end");
    testkit::CryptoRoot root;  // found by the front end's library through the environment
    root.install_provider();
    start_peer();
    const char* build = getenv("KX_BUILD_DIR");
    const std::string front = std::string(build && *build ? build : KX_BUILD_DIR) + "/examples/kxfront";
    testkit::ScopedEnv password("KXPW", "sql");
    testkit::ScopedEnv wrong("KXPW_WRONG", "not the password");
    Site& a = *sites_[0];
    Site& b = *sites_[1];
    std::string https;
    ASSERT_NO_FATAL_FAILURE(https = serve_https(root, ""));
    ASSERT_NO_FATAL_FAILURE(point_at(&a, "tcpip", address(peer_->port(), "compression=zlib"), "sub_rem_a"));
    ASSERT_NO_FATAL_FAILURE(point_at(&b, "https", https, "sub_rem_b"));
    for (const char* sql : {"INSERT INTO DBA.parent VALUES (1, 'one from a')",
                            "INSERT INTO DBA.child VALUES (10, 1, 'a''s child')", "COMMIT"})
        ASSERT_EQ(a.admin.run(sql), 0) << testkit::esql_message(&a.admin.ca);
    for (const char* sql : {"INSERT INTO DBA.parent VALUES (2, 'two from b')", "COMMIT"})
        ASSERT_EQ(b.admin.run(sql), 0) << testkit::esql_message(&b.admin.ca);
    struct Run {
        const char* what;
        Site* site;
        std::string options;
        int status;
    };
    const std::vector<Run> runs = {
        {"a, by file", &a, "--password-env=KXPW --publication=pub1", 0},
        {"b, by connect string, download only", &b,
         "--connect='UID=DBA;PWD=sql;DBF=" + b.path + "' --download-only --verbose", 0},
        {"b with a wrong password", &b, "--password-env=KXPW_WRONG", 4},
        {"b", &b,
         "--password-env=KXPW --publication=pub1 "
         "--extended-options='FireTriggers=yes;TableOrderChecking=yes'",
         0},
        {"a with its subscription by name", &a, "--password-env=KXPW --subscription=sub_rem_a", 0},
    };
    const std::string out = dir_.file("front.out");
    for (const Run& r : runs) {
        SCOPED_TRACE(r.what);
        r.site->admin.run("COMMIT");
        const bool by_file = r.options.find("--connect") == std::string::npos;
        const std::string command = "'" + front + "' --quiet sync " +
                                    (by_file ? "'" + r.site->path + "' " : "") + r.options + " >'" + out +
                                    "' 2>&1 </dev/null";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << testkit::read_text(out);
        EXPECT_EQ(WEXITSTATUS(status), r.status) << testkit::read_text(out);
        EXPECT_EQ(testkit::read_text(out).find("PWD=sql"), std::string::npos) << "a password shown";
    }
    expect_agree();
    EXPECT_EQ(site_rows(&a, 0), (std::vector<std::string>{"1|one from a", "2|two from b"}));
    EXPECT_EQ(site_rows(&b, 1), (std::vector<std::string>{"10|1|9:a's child"}));
    EXPECT_TRUE(peer_->compressed());
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

// ---- Download files ----------------------------------------------------------------------------------

// A download-only run writes the server's download into a file instead of its database; a second
// whole run applies the file offline to a database that never reached the server, which then holds
// the server's rows, long value included, and goes on synchronizing with the server from there. The
// database is one the server knows, or one that never synchronized, seeded by a file made to set
// generation numbers (-bg): its generation numbers are the file's and its last upload time stays as
// it was (there was no upload).
TEST_F(WholeSync, ADownloadFileWrittenByOneRunIsAppliedOfflineByAnother) {
    testkit::Watchdog dog("download file");
    start_peer();
    struct Case {
        const char* what;
        const char* user;
        bool known;        // synchronized once before the rows
        bool generations;  // the file sets generation numbers
    } cases[] = {
        {"a database the server knows", "rem_c", true, false},
        {"a database that never synchronized, seeded", "rem_d", false, true},
    };
    for (const Case& k : cases) ASSERT_NO_FATAL_FAILURE(add_site(k.user));
    for (auto& s : sites_) ASSERT_NO_FATAL_FAILURE(point_at(s.get(), "tcpip", address(peer_->port())));
    Site& a = *sites_[0];
    Site& b = *sites_[1];
    for (const Case& k : cases) {
        if (!k.known) continue;
        ASSERT_EQ(synchronize(sites_[2 + size_t(&k - cases)].get()), 0) << testing::PrintToString(errors());
    }
    const std::string long_note(70000, 'f');
    for (const std::string& sql :
         {std::string("INSERT INTO DBA.parent VALUES (1, 'one')"),
          std::string("INSERT INTO DBA.parent VALUES (2, NULL)"),
          "INSERT INTO DBA.child VALUES (10, 1, '" + long_note + "')", std::string("COMMIT")})
        ASSERT_EQ(b.admin.run(sql), 0) << testkit::esql_message(&b.admin.ca);
    ASSERT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());

    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Site& c = *sites_[2 + size_t(&k - cases)];
        std::string file = dir_.file(std::string(k.user) + ".dl");
        a.prepare = [&file, &k](a_sync_db* r) {
            r->download_only = 1;
            r->create_dnld_file = file.data();
            r->update_gen_num = k.generations ? 1 : 0;
        };
        ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
        ASSERT_TRUE(std::filesystem::exists(file));
        EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        EXPECT_EQ(a.text("SELECT count(*) FROM DBA.parent"), "0")
            << "a file is written instead of the database";

        const auto subscription = [&c, &k](const char* column) {
            return c.text(std::string("SELECT COALESCE(string(") + column +
                          "), 'null') FROM SYS.SYSSYNC WHERE site_name = '" + k.user +
                          "' AND publication_id IS NOT NULL");
        };
        const std::string uploaded = subscription("last_upload_time");
        const std::string generation = subscription("generation_number");
        const int connections = peer_->connections();
        // The publications are the file's.
        c.prepare = [&file](a_sync_db* r) {
            r->apply_dnld_file = file.data();
            r->upload_defs = r->upload_defs_last = nullptr;
        };
        ASSERT_EQ(synchronize(&c), 0) << testing::PrintToString(errors());
        EXPECT_EQ(peer_->connections(), connections) << "applied offline";
        EXPECT_EQ(site_rows(&c, 0), peer_rows(0));
        EXPECT_EQ(site_rows(&c, 1), peer_rows(1));
        EXPECT_EQ(site_rows(&c, 1), (std::vector<std::string>{"10|1|70000:ffffffffffff"}));
        EXPECT_EQ(subscription("generation_number"), k.generations ? "1" : generation);  // the file's
        EXPECT_EQ(subscription("last_upload_time"), uploaded);
        // And c goes on synchronizing with the server from there.
        c.prepare = nullptr;
        ASSERT_EQ(synchronize(&c), 0) << testing::PrintToString(errors());
        EXPECT_EQ(site_rows(&c, 0), peer_rows(0));
    }
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

// ---- Scripted upload ----------------------------------------------------------------------------------

// A publication with a scripted upload sends the rows its procedures return (result sets in the
// dialect, one for inserts, one for deletes) through a whole run; the peer applies them like any
// other upload, and the next run sends what the procedures return then.
TEST_F(WholeSync, AScriptedPublicationSendsTheRowsOfItsProcedures) {
    testkit::Watchdog dog("scripted upload");
    start_peer();
    Site& a = *sites_[0];
    a.publications = "spub";
    for (const std::string& sql :
         {std::string("CREATE TABLE DBA.ins_q (id INTEGER NOT NULL PRIMARY KEY, label VARCHAR(30) NULL)"),
          std::string("CREATE TABLE DBA.del_q (id INTEGER NOT NULL PRIMARY KEY)"),
          std::string("CREATE PROCEDURE DBA.up_ins() RESULT (id INTEGER, label VARCHAR(30)) BEGIN "
                      "SELECT id, label FROM DBA.ins_q ORDER BY id END"),
          std::string("CREATE PROCEDURE DBA.up_del() RESULT (id INTEGER, label VARCHAR(30)) BEGIN "
                      "SELECT id, NULL FROM DBA.del_q ORDER BY id END"),
          std::string(
              "CREATE PUBLICATION DBA.spub WITH SCRIPTED UPLOAD (TABLE DBA.parent USING (PROCEDURE "
              "DBA.up_ins FOR UPLOAD INSERT, PROCEDURE DBA.up_del FOR UPLOAD DELETE), TABLE DBA.child)"),
          "CREATE SYNCHRONIZATION USER rem_a TYPE tcpip ADDRESS '" + address(peer_->port()) + "'",
          std::string("CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.spub FOR rem_a"),
          std::string("INSERT INTO DBA.ins_q VALUES (1, 'one'), (2, 'two'), (3, NULL)"),
          std::string("COMMIT")})
        ASSERT_EQ(a.admin.run(sql), 0) << sql << ": " << testkit::esql_message(&a.admin.ca);
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"1|one", "2|two", "3|~"}));
    size_t table_data = 0;
    for (const auto& r : peer_->received()) table_data += r.id == VZCMD_ROWPACK_TABLE_DATA ? 1 : 0;
    EXPECT_EQ(table_data, 1u);

    for (const char* sql : {"DELETE FROM DBA.ins_q", "INSERT INTO DBA.ins_q VALUES (4, 'four')",
                            "INSERT INTO DBA.del_q VALUES (2)", "COMMIT"})
        ASSERT_EQ(a.admin.run(sql), 0) << sql << ": " << testkit::esql_message(&a.admin.ca);
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{"1|one", "3|~", "4|four"}));
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

// A procedure's value with more characters than its column takes (VARCHAR(30) in a database of UTF-8,
// whose width holds thirty characters of up to four bytes) is refused by the client, naming the
// column, the table and the row: the synchronization fails and the server applies nothing, so that
// no database downloads a row it cannot store. Thirty characters go up and down.
TEST_F(WholeSync, AScriptedValueWithMoreCharactersThanItsColumnIsRefused) {
    testkit::Watchdog dog("scripted value too long");
    start_peer();
    Site& a = *sites_[0];
    Site& b = *sites_[1];
    a.publications = "spub";
    for (const std::string& sql :
         {std::string("CREATE TABLE DBA.ins_q (id INTEGER NOT NULL PRIMARY KEY, label LONG VARCHAR NULL)"),
          std::string("CREATE PROCEDURE DBA.up_ins() RESULT (id INTEGER, label LONG VARCHAR) BEGIN "
                      "SELECT id, label FROM DBA.ins_q ORDER BY id END"),
          std::string("CREATE PUBLICATION DBA.spub WITH SCRIPTED UPLOAD (TABLE DBA.parent USING (PROCEDURE "
                      "DBA.up_ins FOR UPLOAD INSERT), TABLE DBA.child)"),
          "CREATE SYNCHRONIZATION USER rem_a TYPE tcpip ADDRESS '" + address(peer_->port()) + "'",
          std::string("CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.spub FOR rem_a"), std::string("COMMIT")})
        ASSERT_EQ(a.admin.run(sql), 0) << sql << ": " << testkit::esql_message(&a.admin.ca);
    ASSERT_NO_FATAL_FAILURE(point_at(&b, "tcpip", address(peer_->port())));
    std::string e_acute;
    for (int k = 0; k < 30; ++k) e_acute += "\xC3\xA9";
    struct Case {
        const char* what;
        std::string label;
        bool taken;
    } cases[] = {
        {"thirty characters, sixty bytes", e_acute, true},
        {"thirty-one characters, thirty-one bytes", std::string(31, 'x'), false},
        {"thirty-one characters, sixty-two bytes", e_acute + "\xC3\xA9", false},
    };
    long id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        a.admin.run("DELETE FROM DBA.ins_q");  // none the first time
        for (const std::string& sql :
             {"INSERT INTO DBA.ins_q VALUES (" + std::to_string(id) + ", '" + c.label + "')",
              std::string("COMMIT")})
            ASSERT_EQ(a.admin.run(sql), 0) << sql << ": " << testkit::esql_message(&a.admin.ca);
        const std::vector<std::string> before = peer_rows(0);
        EXPECT_EQ(synchronize(&a), c.taken ? 0 : 1);
        const std::vector<std::string> e = errors();
        EXPECT_EQ(std::count(e.begin(), e.end(), "#14832|label|parent"), c.taken ? 0 : 1)
            << testing::PrintToString(e);
        EXPECT_EQ(std::count(e.begin(), e.end(), "#29864|id=" + std::to_string(id)), c.taken ? 0 : 1)
            << testing::PrintToString(e);
        std::vector<std::string> after = before;
        if (c.taken) after.push_back(std::to_string(id) + "|" + c.label);
        EXPECT_EQ(peer_rows(0), after);
        // The other database takes whatever the server holds.
        EXPECT_EQ(synchronize(&b), 0) << testing::PrintToString(errors());
        EXPECT_EQ(site_rows(&b, 0), peer_rows(0));
    }
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

// ---- Downloads cut short and taken up again ----------------------------------------------------------

// The download of one case: both tables emptied, parents 1 and 2, a delete of a parent 3 that is not
// there, child 10
// with a long note in two pieces. Texts carry the case number at a fixed width, so that every case
// has the same length and layout, and rows left by an earlier case cannot pass for this one's.
struct CaseDownload {
    std::string body;
    std::vector<size_t> fields;  // body offsets where a field, row or table ends
    std::vector<std::string> parents, children;
};

CaseDownload case_download(const std::vector<sp::Table>& tables, int n) {
    char tag[8];
    snprintf(tag, sizeof tag, "%02d", n % 100);
    CaseDownload d;
    const auto mark = [&] { d.fields.push_back(d.body.size()); };
    const auto value = [](int64_t number) {
        sp::Value v;
        v.number = number;
        return v;
    };
    const auto text = [](const std::string& t) {
        sp::Value v;
        v.bytes = t;
        return v;
    };
    const auto row = [&](uint8_t op, size_t table, const std::vector<sp::Value>& values, size_t long_bytes) {
        const auto& all = tables[table].columns;
        // A delete carries the key alone, over the table's bitmap.
        const std::vector<sp::Column> columns(all.begin(), op == 2 ? all.begin() + 1 : all.end());
        const std::string bytes = sp::encode_download_row(op, columns, values, sp::image_bitmap(all), 120);
        d.body += bytes.substr(0, 1);
        mark();  // the operation
        // The image, then each long piece's length and bytes, then the terminator.
        size_t tail = long_bytes ? 2 : 0;
        for (size_t left = long_bytes; left > 0; left -= std::min<size_t>(left, 120))
            tail += 2 + std::min<size_t>(left, 120);
        d.body += bytes.substr(1, bytes.size() - 1 - tail);
        mark();
        size_t at = bytes.size() - tail;
        for (size_t left = long_bytes; left > 0;) {
            const size_t piece = std::min<size_t>(left, 120);
            d.body += bytes.substr(at, 2);
            mark();
            d.body += bytes.substr(at + 2, piece);
            mark();
            at += 2 + piece;
            left -= piece;
        }
        d.body += bytes.substr(at);
        mark();
    };
    const std::string first = std::string("case ") + tag + " first",
                      second = std::string("case ") + tag + " second";
    const std::string note = std::string("note case ") + tag + std::string(190, 'n');
    d.body += '\x0a';
    mark();
    row(1, 0, {value(1), text(first)}, 0);
    row(1, 0, {value(2), text(second)}, 0);
    row(2, 0, {value(3)}, 0);
    d.body += '\0';
    mark();
    d.body += '\x0a';
    mark();
    row(1, 1, {value(10), value(1), text(note)}, note.size());
    d.body += '\0';
    d.parents = {"1|" + first, "2|" + second};
    d.children = {"10|1|" + std::to_string(note.size()) + ":" + note.substr(0, 12)};
    return d;
}

// Where a byte of the answer's body lies in the framed answer.
std::vector<size_t> framed_offsets(const std::string& framed, size_t body_size) {
    std::vector<size_t> at(body_size + 1, framed.size());
    size_t used = 0, pos = 0, body = 0;
    sp::Chunk c;
    bool bad = false;
    while (sp::decode_chunk(framed.substr(pos), &used, &c, &bad)) {
        const size_t header = used - c.data.size();
        for (size_t k = 0; k < c.data.size(); ++k) at[body + k] = pos + header + k;
        body += c.data.size();
        pos += used;
    }
    return at;
}

// Whether the descriptor is open on a restartable-download file (the faults below hit only those).
bool is_restart_file(int fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t got = readlink(link, target, sizeof target - 1);
    const std::string name = got > 0 ? std::string(target, size_t(got)) : std::string();
    return name.find(std::string("/") + dnldfile::kRestartPrefix) != std::string::npos;
}

size_t restart_files(const std::string& folder) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().rfind(dnldfile::kRestartPrefix, 0) == 0) ++n;
    return n;
}

// A download cut at each chunk boundary (before the chunk, inside its header, after it), at each
// field boundary of the rows and tables and at a seeded sample of offsets between them is taken up
// by the next run, which applies the rows of the uncut download; a cut before the download's data
// keeps nothing, and the next plain run downloads it whole. Each cut costs two synchronizations
// (about half a second each under the sanitizers); the boundaries are the point of the test.
TEST_F(WholeSync, ACutDownloadIsTakenUpByTheNextRunToTheRowsOfAnUncutOne) {
    testkit::Watchdog dog("cut downloads", std::chrono::seconds(300));
    std::string temp;
    ASSERT_NO_FATAL_FAILURE(serve_small_chunks(&temp));
    Site& a = *sites_[0];

    // The layout, from an uncut download.
    CaseDownload layout = case_download(tables_, 0);
    peer_->SetDownload(layout.body);
    a.prepare = [](a_sync_db* r) { r->download_only = 1; };
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    EXPECT_EQ(site_rows(&a, 0), layout.parents);
    EXPECT_EQ(site_rows(&a, 1), layout.children);
    const std::string framed = peer_->LastDownloadAnswer();
    constexpr size_t kFixed = 20;  // the answer's own fields before the download
    const std::vector<size_t> at = framed_offsets(framed, kFixed + layout.body.size());
    ASSERT_EQ(at[kFixed + layout.body.size() - 1], framed.size() - 1) << "the answer frames the body whole";
    std::set<size_t> cuts;
    for (size_t pos = 0, used = 0; pos < framed.size(); pos += used) {
        sp::Chunk c;
        bool bad = false;
        ASSERT_TRUE(sp::decode_chunk(framed.substr(pos), &used, &c, &bad));
        for (size_t k : {size_t(0), size_t(2), used - c.data.size()}) cuts.insert(pos + k);
    }
    cuts.insert(at[kFixed]);
    for (size_t f : layout.fields) cuts.insert(at[kFixed + f]);
    std::mt19937 random(69);
    for (int k = 0; k < 6; ++k)
        cuts.insert(std::uniform_int_distribution<size_t>(0, framed.size() - 1)(random));
    cuts.erase(framed.size());

    const auto keep_partial = [](a_sync_db* r) {
        r->download_only = 1;
        r->keep_partial_download = 1;
    };
    int n = 0;
    // Kept as it arrives, an uncut download leaves no file behind.
    {
        const CaseDownload d = case_download(tables_, 100);
        peer_->SetDownload(d.body);
        a.prepare = keep_partial;
        ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
        EXPECT_EQ(site_rows(&a, 0), d.parents);
        EXPECT_EQ(site_rows(&a, 1), d.children);
        EXPECT_EQ(restart_files(temp), 0u);
    }
    for (size_t cut : cuts) {
        ++n;
        SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(framed.size()) + " bytes");
        const CaseDownload d = case_download(tables_, n);
        peer_->SetDownload(d.body);
        peer_->CutNextDownload(cut);
        a.prepare = keep_partial;
        EXPECT_NE(synchronize(&a), 0);
        // The data starts after the answer's own fields: a cut before it leaves nothing to keep.
        const bool kept = cut >= at[kFixed];
        ASSERT_EQ(restart_files(temp), kept ? 1u : 0u);
        const int restarts = peer_->restarts();
        a.prepare = [kept](a_sync_db* r) {
            if (kept)
                r->continue_download = 1;
            else
                r->download_only = 1;
        };
        ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
        EXPECT_EQ(peer_->restarts(), restarts + (kept ? 1 : 0));
        EXPECT_EQ(site_rows(&a, 0), d.parents);
        EXPECT_EQ(site_rows(&a, 1), d.children);
        EXPECT_EQ(restart_files(temp), 0u) << "a download taken up whole is not kept";
    }

    // Cut again while being taken up (inside the chunk sent again, past it, further on): the bytes
    // of the second attempt are added to the file, and the third run ends the download.
    const size_t first = at[kFixed + layout.fields[3]];
    for (size_t again : {size_t(3), size_t(60), size_t(150)}) {
        ++n;
        SCOPED_TRACE("cut after " + std::to_string(first) + ", then " + std::to_string(again) +
                     " bytes into the rest");
        const CaseDownload d = case_download(tables_, n);
        peer_->SetDownload(d.body);
        peer_->CutNextDownload(first);
        a.prepare = keep_partial;
        EXPECT_NE(synchronize(&a), 0);
        peer_->CutNextDownload(again);
        a.prepare = [](a_sync_db* r) { r->continue_download = 1; };
        EXPECT_NE(synchronize(&a), 0);
        ASSERT_EQ(restart_files(temp), 1u);
        ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
        EXPECT_EQ(site_rows(&a, 0), d.parents);
        EXPECT_EQ(site_rows(&a, 1), d.children);
        EXPECT_EQ(restart_files(temp), 0u);
    }
    a.prepare = nullptr;
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

// A restartable-download file a write into fails (a full disk) fails the synchronization with the
// file's name and the system's reason; the file is not left behind and a later run downloads whole.
TEST_F(WholeSync, AKeptDownloadWhoseFileRefusesAWriteSaysWhichFileAndWhy) {
    std::string temp;
    ASSERT_NO_FATAL_FAILURE(serve_small_chunks(&temp));
    Site& a = *sites_[0];
    const CaseDownload d = case_download(tables_, 1);
    peer_->SetDownload(d.body);
    a.prepare = [](a_sync_db* r) {
        r->download_only = 1;
        r->keep_partial_download = 1;
    };
    PosixIOCalls calls{};
    calls.pwrite_fn = [](int fd, const void* buf, size_t n, off_t at) -> ssize_t {
        if (is_restart_file(fd)) {
            errno = ENOSPC;
            return -1;
        }
        return pwrite(fd, buf, n, at);
    };
    posix_io_set_calls(&calls);
    const int rc = synchronize(&a);
    posix_io_set_calls(nullptr);
    EXPECT_NE(rc, 0);
    const std::vector<std::string> said = errors();
    const auto refused = std::find_if(said.begin(), said.end(), [&](const std::string& e) {
        return e.rfind("#29975|" + temp + "/" + dnldfile::kRestartPrefix, 0) == 0;
    });
    ASSERT_NE(refused, said.end()) << testing::PrintToString(said);
    EXPECT_EQ(refused->substr(refused->rfind('|')), "|#5034") << "the reason: no space left on device";
    EXPECT_EQ(restart_files(temp), 0u);
    a.prepare = [](a_sync_db* r) { r->download_only = 1; };
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    EXPECT_EQ(site_rows(&a, 0), d.parents);
    EXPECT_EQ(site_rows(&a, 1), d.children);
}

// A download cut short whose kept file cannot be made to last at the cut (its sync fails) is not
// recorded, no file is left, and the user is told which file and why; the next run downloads it all.
TEST_F(WholeSync, AKeptDownloadThatCannotBeSealedSaysWhichFileAndWhy) {
    std::string temp;
    ASSERT_NO_FATAL_FAILURE(serve_small_chunks(&temp));
    Site& a = *sites_[0];
    const CaseDownload d = case_download(tables_, 1);
    peer_->SetDownload(d.body);
    peer_->CutNextDownload(d.body.size() * 3 / 4);
    a.prepare = [](a_sync_db* r) {
        r->download_only = 1;
        r->keep_partial_download = 1;
    };
    PosixIOCalls calls{};
    calls.fsync_fn = [](int fd) -> int {
        if (is_restart_file(fd)) {
            errno = EIO;
            return -1;
        }
        return fsync(fd);
    };
    posix_io_set_calls(&calls);
    const int rc = synchronize(&a);
    posix_io_set_calls(nullptr);
    EXPECT_NE(rc, 0);
    const std::vector<std::string> said = errors();
    EXPECT_NE(std::find_if(said.begin(), said.end(),
                           [&](const std::string& e) {
                               return e.rfind("#29975|" + temp + "/" + dnldfile::kRestartPrefix, 0) == 0;
                           }),
              said.end())
        << testing::PrintToString(said);
    EXPECT_EQ(restart_files(temp), 0u);
    a.prepare = [](a_sync_db* r) { r->download_only = 1; };
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    EXPECT_EQ(site_rows(&a, 0), d.parents);
    EXPECT_EQ(site_rows(&a, 1), d.children);
}

// The end hook's "restartable download" is TRUE exactly in a synchronization that continues a saved
// download, completed or cut again, with the bytes of it received so far; a download cut and kept
// for the first time is FALSE. A hook answering "DOWNLOAD" has the same run take a kept one up.
// About ten synchronizations, half a second each under the sanitizers.
TEST_F(WholeSync, TheEndHookIsToldOfADownloadBeingContinued) {
    std::string temp;
    ASSERT_NO_FATAL_FAILURE(serve_small_chunks(&temp));
    Site& a = *sites_[0];
    for (const std::string& sql :
         {std::string("CREATE TABLE DBA.ends (k INTEGER NOT NULL DEFAULT AUTOINCREMENT PRIMARY KEY, "
                      "seen VARCHAR(40) NULL)"),
          std::string("CREATE TABLE DBA.ask_download (k INTEGER NOT NULL PRIMARY KEY)"),
          std::string("CREATE PROCEDURE DBA.sp_hook_dbvzsync_end() BEGIN "
                      "INSERT INTO DBA.ends (seen) SELECT d.value || ':' || s.value FROM #hook_dict d, "
                      "#hook_dict s WHERE d.name = 'restartable download' AND s.name = 'restartable "
                      "download size'; "
                      "UPDATE #hook_dict SET value = 'DOWNLOAD' WHERE name = 'restart' AND EXISTS (SELECT * "
                      "FROM DBA.ask_download); "
                      "DELETE FROM DBA.ask_download; END"),
          std::string("COMMIT")})
        ASSERT_EQ(a.admin.run(sql), 0) << sql << ": " << testkit::esql_message(&a.admin.ca);
    const auto seen = [&a] {
        std::vector<std::string> out;
        const long n = std::stol(a.text("SELECT count(*) FROM DBA.ends"));
        for (long k = 0; k < n; ++k) {
            out.push_back(a.text("SELECT seen FROM DBA.ends WHERE k = (SELECT min(k) FROM DBA.ends)"));
            a.admin.run("DELETE FROM DBA.ends WHERE k = (SELECT min(k) FROM DBA.ends)");
        }
        a.admin.run("COMMIT");
        return out;
    };
    const auto kept_size = [&temp] {
        for (const auto& e : std::filesystem::directory_iterator(temp))
            if (e.path().filename().string().rfind(dnldfile::kRestartPrefix, 0) == 0)
                return dnldfile::RestartFile::SavedSize(e.path().c_str());
        return uint64_t(0);
    };
    const auto keep_partial = [](a_sync_db* r) {
        r->download_only = 1;
        r->keep_partial_download = 1;
    };
    const auto continue_download = [](a_sync_db* r) { r->continue_download = 1; };

    // An uncut download, and one cut but not kept: nothing is being continued.
    const CaseDownload layout = case_download(tables_, 0);
    peer_->SetDownload(layout.body);
    a.prepare = keep_partial;
    ASSERT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
    EXPECT_EQ(seen(), std::vector<std::string>{"FALSE:0"});
    constexpr size_t kFixed = 20;  // the answer's own fields before the download
    const std::string framed = peer_->LastDownloadAnswer();
    const std::vector<size_t> at = framed_offsets(framed, kFixed + layout.body.size());
    // Cut inside the second table, or early enough that a cut of the rest still leaves bytes to add.
    const size_t late = at[kFixed + layout.fields[layout.fields.size() - 2]] + 1;
    const size_t early = at[kFixed + layout.fields[3]];
    const auto arrived = [&](size_t cut) {
        uint64_t n = 0;
        for (size_t i = kFixed; i < kFixed + layout.body.size(); ++i) n += at[i] < cut ? 1 : 0;
        return n;
    };
    peer_->SetDownload(case_download(tables_, 1).body);
    peer_->CutNextDownload(late);
    a.prepare = [](a_sync_db* r) { r->download_only = 1; };
    EXPECT_NE(synchronize(&a), 0);
    EXPECT_EQ(seen(), std::vector<std::string>{"FALSE:0"});
    ASSERT_EQ(restart_files(temp), 0u);

    enum Resume { kHookAsks, kLaterRun, kLaterRunCutAgain };
    const struct {
        const char* name;
        Resume resume;
        size_t cut;
    } cases[] = {
        {"the hook asks for it in the same run", kHookAsks, late},
        {"continued whole by the next run", kLaterRun, late},
        {"continued, cut again, then continued whole", kLaterRunCutAgain, early},
    };
    int n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CaseDownload d = case_download(tables_, ++n);
        const std::string whole = std::to_string(d.body.size());
        peer_->SetDownload(d.body);
        peer_->CutNextDownload(c.cut);
        const int restarts = peer_->restarts();
        if (c.resume == kHookAsks) {
            ASSERT_EQ(a.admin.run("INSERT INTO DBA.ask_download VALUES (1)"), 0);
            ASSERT_EQ(a.admin.run("COMMIT"), 0);
        }
        a.prepare = keep_partial;
        if (c.resume == kHookAsks) {
            // Cut and kept (FALSE), then taken up whole by the same run (whose exit code stays
            // the cut's).
            synchronize(&a);
            EXPECT_EQ(seen(), (std::vector<std::string>{"FALSE:0", "TRUE:" + whole}));
        } else {
            EXPECT_NE(synchronize(&a), 0);
            EXPECT_EQ(seen(), std::vector<std::string>{"FALSE:0"});
            ASSERT_EQ(restart_files(temp), 1u);
            a.prepare = continue_download;
            if (c.resume == kLaterRunCutAgain) {
                peer_->CutNextDownload(150);
                EXPECT_NE(synchronize(&a), 0);
                ASSERT_EQ(restart_files(temp), 1u);
                const uint64_t so_far = kept_size();
                EXPECT_GT(so_far, arrived(c.cut));
                EXPECT_LT(so_far, d.body.size());
                EXPECT_EQ(seen(), std::vector<std::string>{"TRUE:" + std::to_string(so_far)});
            }
            EXPECT_EQ(synchronize(&a), 0) << testing::PrintToString(errors());
            EXPECT_EQ(seen(), std::vector<std::string>{"TRUE:" + whole});
        }
        EXPECT_EQ(peer_->restarts(), restarts + (c.resume == kLaterRunCutAgain ? 2 : 1));
        EXPECT_EQ(site_rows(&a, 0), d.parents);
        EXPECT_EQ(site_rows(&a, 1), d.children);
        EXPECT_EQ(restart_files(temp), 0u);
    }

    // Asked to continue with nothing kept: the synchronization fails and was still a continuation.
    a.prepare = continue_download;
    EXPECT_NE(synchronize(&a), 0);
    EXPECT_EQ(seen(), std::vector<std::string>{"TRUE:0"});
    a.prepare = nullptr;
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
}

}  // namespace whole_sync
