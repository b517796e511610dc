// What kxsyncserver (examples/) reads from a client: any bytes through the test peer's conversation
// (testkit/sync_peer.h) set up as the command sets it up (a user and password, tables learned from
// the client, its rows in SQLite), never a crash, a hang or a read outside what came.
//
// Input: one byte, the size of the pieces the bytes come in (0: all at once), then the bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "testkit/sync_peer.h"
#include "testkit/sync_peer_rows.h"

namespace sp = testkit::sync;

namespace {

// The rows of one input's conversation, learned from its tables.
std::unique_ptr<sp::PeerRows>* g_rows = nullptr;

sp::SyncPeer& peer() {
    static sp::SyncPeer p([] {
        sp::PeerSetup s;
        s.password_key = 0x6B3A9D57u;
        s.user = "shop";
        s.password = "secret";
        s.record = false;
        s.known = [](const std::string&) { return g_rows && *g_rows ? g_rows->get() : nullptr; };
        s.learn = [](const std::string&, const std::vector<sp::Table>& tables,
                     std::string* why) -> sp::PeerRows* {
            if (!g_rows) return nullptr;
            if (!*g_rows) *g_rows = std::make_unique<sp::PeerRows>(":memory:", tables);
            if (!(*g_rows)->ok() || (*g_rows)->tables().size() != tables.size()) {
                *why = "other tables";
                return nullptr;
            }
            return g_rows->get();
        };
        return s;
    }());
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = data[0] ? data[0] : size;
    std::unique_ptr<sp::PeerRows> rows;
    g_rows = &rows;
    {
        sp::Conversation talk(&peer());
        for (size_t at = 1; at < size && !talk.ended(); at += piece) {
            const std::string in(reinterpret_cast<const char*>(data) + at, std::min(piece, size - at));
            talk.take(in);
            talk.due();
        }
    }
    g_rows = nullptr;
    peer().take_problems();  // one input's faults are not kept for the next
    return 0;
}
