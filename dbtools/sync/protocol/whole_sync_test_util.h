// Whole synchronizations' test world: two stand-in databases, each a remote of the test peer, which
// keeps its rows in SQLite, applies each upload and builds each remote's download; runs through
// DBSynchronizeLog, or through the shipped library loaded as a front end loads it.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dbtools/sync/download/download_test_util.h"
#include "dbtools/sync/driver/dbsync_main.h"
#include "dbtools/sync/driver/sync_entry.h"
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

namespace whole_sync {

namespace sp = testkit::sync;

inline unsigned short keep_going(unsigned) {
    return 1;
}

// The caller's events, in order.
inline std::mutex g_events_lock;
inline std::vector<uint32_t> g_events;
inline short keep_event(unsigned code, void*, unsigned) {
    std::lock_guard<std::mutex> g(g_events_lock);
    g_events.push_back(code);
    return 1;
}

inline std::string address(uint16_t port, const std::string& extra = "") {
    return "host=127.0.0.1;port=" + std::to_string(port) + ";timeout=20" + (extra.empty() ? "" : ";" + extra);
}

// One remote: its database, its user, and the run record that synchronizes it.
struct Site {
    std::string path, connect, user, publications = "pub1";
    std::function<void(a_sync_db*)> prepare;  // options of the next run
    testkit::EsqlConnection admin;
    a_sync_db record{};
    a_sync_upload_def def{};

    std::string text(const std::string& sql) {
        admin.run("COMMIT");
        return testkit::esql_text(&admin.ca, sql.c_str());
    }
};

class WholeSync : public synctest::ClientFixture {
  protected:
    void SetUp() override {
        ClientFixture::SetUp();
        utility_db_ = dir_.file("utility.db");
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(utility_db_, testkit::EsqlDbSpec{}, &error)) << error;
        for (const char* user : {"rem_a", "rem_b"}) ASSERT_NO_FATAL_FAILURE(add_site(user, "", site_create_));
        ASSERT_NO_FATAL_FAILURE(peer_tables());
    }
    // A database with both tables published, whose remote user is `user`; in a folder of its own
    // below the test's when `folder` is given; `create` adds clauses to its CREATE DATABASE.
    void add_site(const char* user, const std::string& folder = "", const std::string& create = "") {
        auto s = std::make_unique<Site>();
        s->user = user;
        const std::string base = folder.empty() ? std::string(user) : folder + "/" + user;
        if (!folder.empty()) std::filesystem::create_directories(dir_.file(folder));
        s->path = dir_.file(base + ".db");
        // The client reads its upload from the database's transaction log.
        std::string error;
        ASSERT_TRUE(
            synctest::make_logged_database(utility_db_, s->path, dir_.file(base + ".log"), &error, create))
            << error;
        s->connect = "UID=DBA;PWD=sql;DBF=" + s->path;
        ASSERT_EQ(s->admin.connect(s->connect), 0);
        std::vector<std::string> statements;
        std::string published;
        for (const auto& [name, create] : site_tables_) {
            statements.push_back(create);
            published += (published.empty() ? "TABLE DBA." : ", TABLE DBA.") + name;
        }
        statements.push_back("CREATE PUBLICATION DBA.pub1 (" + published + ")");
        statements.push_back("SET OPTION PUBLIC.vz_remote_id = 'id-" + s->user + "'");
        statements.push_back("COMMIT");
        for (const std::string& sql : statements)
            ASSERT_EQ(s->admin.run(sql), 0) << sql << ": " << testkit::esql_message(&s->admin.ca);
        sites_.push_back(std::move(s));
    }
    void TearDown() override {
        for (auto& s : sites_) db_string_disconnect(&s->admin.ca, "");
        sites_.clear();
        unload_library();
        relay_.reset();
        http_.reset();
        peer_.reset();
        rows_.reset();
        ClientFixture::TearDown();
    }

    // The peer's view of the published tables, in the order the client sends them (parents first).
    void peer_tables() {
        Site& a = *sites_[0];
        // The metadata holds the articles of subscribed publications only: a passing subscriber.
        for (const char* sql : {"CREATE SYNCHRONIZATION USER probe",
                                "CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.pub1 FOR probe", "COMMIT"})
            ASSERT_EQ(a.admin.run(sql), 0) << sql << ": " << testkit::esql_message(&a.admin.ca);
        VerbosityInfo verbosity = 0;
        SyncInfo info(&verbosity, SyncError::GetSyncError(), nullptr);
        ASSERT_EQ(info.Initialize(sites_[0]->connect.c_str()), 1);
        ASSERT_EQ(info.LoadSyncInfo(), 1) << testing::PrintToString(errors());
        for (const auto& table : site_tables_)
            for (size_t i = 0; i < info.article_count(); ++i)
                if (info.article_at(i)->table_name == table.first) {
                    sp::Table t;
                    t.name = table.first;
                    t.columns = dltest::peer_columns(info.article_at(i), false);
                    tables_.push_back(t);
                }
        ASSERT_EQ(tables_.size(), site_tables_.size());
        info.db()->Disconnect();
        for (const char* sql : {"DROP SYNCHRONIZATION SUBSCRIPTION TO DBA.pub1 FOR probe",
                                "DROP SYNCHRONIZATION USER probe", "COMMIT"})
            ASSERT_EQ(a.admin.run(sql), 0) << sql << ": " << testkit::esql_message(&a.admin.ca);
        rows_ = std::make_unique<sp::PeerRows>(dir_.file("peer.sqlite"), tables_);
        ASSERT_TRUE(rows_->ok());
    }

    // The peer's address over "https": an HTTP front of the peer behind a TLS relay whose
    // certificate a test CA issued, which every database trusts by name.
    std::string serve_https(testkit::CryptoRoot& root, const std::string& extra) {
        testkit::HttpPeerConfig config;
        config.sync = peer_.get();
        http_ = std::make_unique<testkit::HttpPeer>(config);
        certs_ = std::make_unique<testkit::TlsCertificates>(root.dir().path());
        testkit::TlsSubject subject;
        subject.common_name = "localhost";
        subject.dns_names = {"localhost"};
        subject.addresses = {"127.0.0.1"};
        relay_ = std::make_unique<testkit::TlsRelay>(certs_->issue("peer", subject), http_->port());
        for (auto& s : sites_) {
            EXPECT_EQ(s->admin.run("CREATE CERTIFICATE peer_ca FROM '" + certs_->ca_pem() + "'"), 0)
                << testkit::esql_message(&s->admin.ca);
            s->admin.run("COMMIT");
        }
        return address(relay_->port(), extra + ";trusted_certificate_name=peer_ca");
    }

    // The peer, keeping its rows in rows_; before_download runs while a client waits for its download.
    void start_peer(std::function<void()> before_download = nullptr) {
        sp::PeerSetup setup;
        setup.password_key = VZ_DEFAULT_PASSWORD_KEY;
        setup.rows = rows_.get();
        setup.before_download = std::move(before_download);
        peer_ = std::make_unique<sp::SyncPeer>(setup);
    }

    // The site's remote user, subscribed, reaching the peer over type at address.
    void point_at(Site* s, const std::string& type, const std::string& address,
                  const std::string& subscription = "") {
        for (const std::string& sql :
             {"CREATE SYNCHRONIZATION USER " + s->user + " TYPE " + type + " ADDRESS '" + address + "'",
              "CREATE SYNCHRONIZATION SUBSCRIPTION " + subscription + " TO DBA.pub1 FOR " + s->user,
              std::string("COMMIT")})
            ASSERT_EQ(s->admin.run(sql), 0) << sql << ": " << testkit::esql_message(&s->admin.ca);
    }

    // One synchronization of the site: its exit code.
    int synchronize(Site* s) {
        synctest::fill_run_record(&s->record, s->connect.data(), keep_going);
        s->record.logrtn = synctest::keep_message;
        s->def.publication = s->publications.data();
        s->record.upload_defs = s->record.upload_defs_last = &s->def;
        if (s->prepare) s->prepare(&s->record);
        s->admin.run("COMMIT");  // the run's connections find no lock of ours
        synctest::g_texts.clear();
        return entry_ ? entry_(&s->record) : DBSynchronizeLogImpl(&s->record);
    }

    // The rows as a database shows them and as the peer keeps them, by key: "id|label" and
    // "id|parent|length:note's start" (~ for null).
    // The keys of a table's rows in a database, in order.
    std::vector<long> site_ids(Site* s, size_t table) {
        std::set<long> ids;
        const std::string all = s->text(std::string("SELECT COALESCE(LIST(string(id), ','), '') FROM ") +
                                        (table == 0 ? "DBA.parent" : "DBA.child"));
        for (size_t at = 0; at < all.size();) {
            size_t end = all.find(',', at);
            if (end == std::string::npos) end = all.size();
            ids.insert(std::stol(all.substr(at, end - at)));
            at = end + 1;
        }
        return std::vector<long>(ids.begin(), ids.end());
    }
    std::vector<std::string> site_rows(Site* s, size_t table) {
        const std::string from = table == 0 ? "DBA.parent" : "DBA.child";
        std::vector<std::string> out;
        for (long id : site_ids(s, table))
            out.push_back(s->text((table == 0 ? "SELECT string(id) || '|' || COALESCE(label, '~')"
                                              : "SELECT string(id) || '|' || string(parent_id) || '|' || "
                                                "(CASE WHEN note IS NULL THEN '~' ELSE "
                                                "string(length(note)) || ':' || left(note, 12) END)") +
                                  std::string(" FROM ") + from + " WHERE id = " + std::to_string(id)));
        return out;
    }
    std::vector<std::string> peer_rows(size_t table) {
        std::vector<std::string> out;
        for (const auto& v : rows_->rows(table)) {
            std::string row = std::to_string(v[0].number);
            // Integer columns share the key's domain; the others are text, the note long.
            for (size_t c = 1; c < v.size(); ++c) {
                const bool number = tables_[table].columns[c].domain == tables_[table].columns[0].domain;
                const bool note = table == 1 && !number;
                row += "|" + (v[c].null ? std::string("~")
                              : number  ? std::to_string(v[c].number)
                              : note    ? std::to_string(v[c].bytes.size()) + ":" + v[c].bytes.substr(0, 12)
                                        : v[c].bytes);
            }
            out.push_back(row);
        }
        return out;
    }
    void expect_agree() {
        for (size_t t = 0; t < tables_.size(); ++t) {
            SCOPED_TRACE(tables_[t].name);
            const auto peer = peer_rows(t);
            for (auto& s : sites_) EXPECT_EQ(site_rows(s.get(), t), peer) << s->user;
        }
    }

    // The shipped library, loaded as a front end loads it; its DBSynchronizeLog then runs every
    // synchronization.
    void load_library() {
        library_ = dlopen(product_library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        auto init = reinterpret_cast<int (*)(a_tools_init_parms*)>(dlsym(library_, "DBToolsInit"));
        lib_fini_ = reinterpret_cast<int (*)(a_tools_init_parms*)>(dlsym(library_, "DBToolsFini"));
        entry_ = reinterpret_cast<int (*)(a_sync_db*)>(dlsym(library_, "DBSynchronizeLog"));
        ASSERT_TRUE(init && lib_fini_ && entry_);
        a_tools_init_parms parms = {synctest::keep_error};
        ASSERT_EQ(init(&parms), 0);
    }
    void unload_library() {
        if (lib_fini_) lib_fini_(nullptr);
        if (library_) dlclose(library_);
        library_ = nullptr;
        lib_fini_ = nullptr;
        entry_ = nullptr;
    }

    // Downloads framed in chunks of 100 bytes by a new peer, which the first site reaches over
    // "tcpip"; the client's temporary folder becomes the test's own, whose path is temp.
    void serve_small_chunks(std::string* temp) {
        *temp = dir_.file("temp");
        std::filesystem::create_directories(*temp);
        temp_env_ = std::make_unique<testkit::ScopedEnv>("KXTMP17", temp->c_str());
        sp::PeerSetup setup;
        setup.password_key = VZ_DEFAULT_PASSWORD_KEY;
        setup.download_chunk = 100;
        peer_ = std::make_unique<sp::SyncPeer>(setup);
        point_at(sites_[0].get(), "tcpip", address(peer_->port()));
    }

    // The tables each database makes and publishes (name, statement), parents first; a test fixture
    // may set others in its constructor.
    std::vector<std::pair<std::string, std::string>> site_tables_ = {
        {"parent", "CREATE TABLE DBA.parent (id INTEGER NOT NULL PRIMARY KEY, label VARCHAR(30) NULL)"},
        {"child",
         "CREATE TABLE DBA.child (id INTEGER NOT NULL PRIMARY KEY, parent_id INTEGER NOT NULL "
         "REFERENCES DBA.parent (id), note LONG VARCHAR NULL)"}};
    // What CREATE DATABASE of the two sites of SetUp adds (a fixture's constructor may set it).
    std::string site_create_;
    testkit::TempDir dir_;
    std::unique_ptr<testkit::ScopedEnv> temp_env_;
    std::string utility_db_;
    void* library_ = nullptr;
    int (*lib_fini_)(a_tools_init_parms*) = nullptr;
    int (*entry_)(a_sync_db*) = nullptr;
    std::vector<std::unique_ptr<Site>> sites_;
    std::vector<sp::Table> tables_;
    std::unique_ptr<sp::PeerRows> rows_;
    std::unique_ptr<sp::SyncPeer> peer_;
    std::unique_ptr<testkit::HttpPeer> http_;
    std::unique_ptr<testkit::TlsCertificates> certs_;
    std::unique_ptr<testkit::TlsRelay> relay_;
};

}  // namespace whole_sync
