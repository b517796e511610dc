// Whole synchronizations through the driver's own steps: two stand-in databases, each a remote of
// the test peer, which keeps its rows in SQLite, applies each upload and builds each remote's
// download. Every run is DBSynchronizeLog with the library's command sequence, scan and apply; at
// the end the rows of both databases and of the peer agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbtools/sync/protocol/command_writer.h"
#include "dbtools/sync/protocol/protocol_ids.h"
#include "dbtools/sync/protocol/whole_sync_test_util.h"
#include "testkit/crypto_root.h"
#include "testkit/http_peer.h"
#include "testkit/tls_peer.h"
#include "testkit/watchdog.h"

namespace whole_sync {

struct Transport {
    const char* name;
    const char* type;
    bool http = false, tls = false;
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
    uint16_t port = peer_->port();
    std::unique_ptr<testkit::HttpPeer> http;
    if (t.http) {
        testkit::HttpPeerConfig config;
        config.sync = peer_.get();
        http = std::make_unique<testkit::HttpPeer>(config);
        port = http->port();
    }
    std::unique_ptr<testkit::TlsCertificates> certs;
    std::unique_ptr<testkit::TlsRelay> relay;
    std::string extra = "compression=zlib";
    if (t.tls) {
        certs = std::make_unique<testkit::TlsCertificates>(root.dir().path());
        testkit::TlsSubject subject;
        subject.common_name = "localhost";
        subject.dns_names = {"localhost"};
        subject.addresses = {"127.0.0.1"};
        relay = std::make_unique<testkit::TlsRelay>(certs->issue("peer", subject), port);
        port = relay->port();
        for (auto& s : sites_) {
            ASSERT_EQ(s->admin.run("CREATE CERTIFICATE peer_ca FROM '" + certs->ca_pem() + "'"), 0)
                << testkit::esql_message(&s->admin.ca);
            s->admin.run("COMMIT");
        }
        extra += ";trusted_certificate_name=peer_ca";
    }
    const std::string where = address(port, extra);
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
                                           Transport{"https", "https", true, true}),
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

}  // namespace whole_sync
