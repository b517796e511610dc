// Whole runs that show what the run tells the server about its database's character set, and how
// the in-server entry waits while a synchronization runs.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "dbtools/sync/driver/sync_inserver.h"
#include "dbtools/sync/protocol/whole_sync_test_util.h"
#include "dbtools/sync/wire/protocol_ids.h"
#include "testkit/extfn_server.h"
#include "testkit/watchdog.h"

namespace whole_sync {

namespace {

// The character set HELLO3 named in each greeting the peer received from `from` on.
std::vector<std::string> hello_charsets(sp::SyncPeer* peer, size_t from) {
    std::vector<std::string> out;
    const auto all = peer->received();
    for (size_t k = from; k < all.size(); ++k)
        if (all[k].id == VZCMD_HELLO3 && all[k].fields.size() > 6) out.push_back(all[k].fields[6].bytes);
    return out;
}

}  // namespace

// Through the shipped library, the greeting names the character set the database stores its texts
// in, and the upload carries its texts as the database holds them: windows-1252 bytes from a
// database of that set (a character it has no byte for is its substitute, 0x1A), UTF-8 from a
// database of UTF-8.
TEST_F(WholeSync, TheGreetingNamesTheDatabasesCharacterSet) {
    testkit::Watchdog dog("greeting's character set");
    ASSERT_NO_FATAL_FAILURE(load_library());
    ASSERT_NO_FATAL_FAILURE(add_site("rem_w", "", " ENCODING 'windows-1252'"));
    ASSERT_NO_FATAL_FAILURE(add_site("rem_u", "", " ENCODING 'UTF-8'"));
    start_peer();
    struct Case {
        size_t site;
        const char* charset;
        std::string row;
    } cases[] = {{2, "windows-1252", "3|caf\xe9 \x80\x1a"},
                 {3, "UTF-8", "4|caf\xc3\xa9 \xe2\x82\xac\xce\xa9"}};
    for (const Case& c : cases) {
        Site& s = *sites_[c.site];
        SCOPED_TRACE(s.user);
        ASSERT_NO_FATAL_FAILURE(point_at(&s, "tcpip", address(peer_->port())));
        // The test writes UTF-8, whatever the machine's set.
        ASSERT_EQ(db_change_char_charset(&s.admin.ca, "UTF-8"), 1);
        ASSERT_EQ(s.admin.run("INSERT INTO DBA.parent VALUES (" + std::to_string(c.site + 1) +
                              ", 'caf\xc3\xa9 \xe2\x82\xac\xce\xa9')"),
                  0);
        ASSERT_EQ(s.admin.run("COMMIT"), 0);
        const size_t before = peer_->received().size();
        EXPECT_EQ(synchronize(&s), 0) << testing::PrintToString(errors());
        const std::vector<std::string> named = hello_charsets(peer_.get(), before);
        ASSERT_FALSE(named.empty());
        EXPECT_EQ(named, std::vector<std::string>(named.size(), c.charset));
    }
    EXPECT_TRUE(peer_->problems().empty()) << testing::PrintToString(peer_->problems());
    EXPECT_EQ(peer_rows(0), (std::vector<std::string>{cases[0].row, cases[1].row}));
}

namespace {

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

// The in-server entry runs the synchronization on the server's calling thread and waits there
// while the worker waits for a slow server: the wait costs that thread next to no time, where a
// wait that answered at once would keep it busy all along.
TEST_F(WholeSync, TheInServerEntryWaitsWithoutSpinning) {
    testkit::Watchdog dog("in-server wait");
    sp::PeerSetup setup;
    setup.password_key = VZ_DEFAULT_PASSWORD_KEY;
    setup.rows = rows_.get();
    sp::Rule slow;
    slow.command = VZCMD_HELLO3;
    slow.twist = sp::Twist::Slow;
    slow.occurrence = 1;
    slow.delay_ms = 4000;
    setup.rules = {slow};
    peer_ = std::make_unique<sp::SyncPeer>(setup);
    Site& a = *sites_[0];
    ASSERT_NO_FATAL_FAILURE(point_at(&a, "tcpip", address(peer_->port())));
    ASSERT_EQ(a.admin.run("INSERT INTO DBA.parent VALUES (1, 'in server')"), 0);
    ASSERT_EQ(a.admin.run("COMMIT"), 0);
    kx_extfn_call call;
    kx_extfn_call_init(&call);
    kx_extfn_set_text(&call, 1, a.connect.c_str(), EXTFN_TYPE_VARCHAR);
    kx_extfn_set_text(&call, 2, "pub1", EXTFN_TYPE_VARCHAR);
    kx_extfn_set_text(&call, 3, "", EXTFN_TYPE_VARCHAR);
    kx_extfn_set_text(&call, 4, nullptr, EXTFN_TYPE_VARCHAR);
    const auto started = std::chrono::steady_clock::now();
    const double cpu_before = thread_cpu_seconds();
    InternalDBSynchronizeLogImpl(kx_extfn_api(), &call);
    const double cpu = thread_cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_STREQ(call.result, "0");  // the exit code: these tests' resource has no text for it
    EXPECT_GE(wall, 4.0);
    EXPECT_LT(cpu, 1.0) << "the calling thread was busy " << cpu << " s of " << wall << " s";
    EXPECT_EQ(peer_rows(0), std::vector<std::string>{"1|in server"});
}

}  // namespace whole_sync
