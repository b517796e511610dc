// The server-mode targets' common ground: the test peer that serves the synchronizations their
// requests run, the statements of the client database of fuzz_client_db.h with its remote user
// served by that peer, the message texts of the build, and the check of what a control connection
// was answered.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dbtools/sync/server/server_test_util.h"
#include "dbtools/sync/wire/command_writer.h"
#include "fuzz_client_db.h"
#include "testkit/sync_peer.h"

namespace fuzzserver {

inline testkit::sync::SyncPeer& peer() {
    static testkit::sync::SyncPeer* const p = [] {
        testkit::sync::PeerSetup setup;
        setup.password_key = VZ_DEFAULT_PASSWORD_KEY;
        setup.download = std::string(2, '\0');
        setup.record = false;
        return new testkit::sync::SyncPeer(setup);
    }();
    return *p;
}

// The client database's statements, its remote user rem1 served by the peer.
inline std::vector<std::string> peer_site_statements() {
    std::vector<std::string> statements;
    for (const std::string& sql : fuzzclient::schema()) {
        if (sql.find("SYNCHRONIZATION USER") != std::string::npos) {
            statements.push_back("CREATE SYNCHRONIZATION USER rem1 TYPE tcpip ADDRESS 'host=127.0.0.1;port=" +
                                 std::to_string(peer().port()) + "'");
        } else if (sql.find("SYNCHRONIZATION SUBSCRIPTION") != std::string::npos) {
            statements.push_back("CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.p FOR rem1");
        } else {
            statements.push_back(sql);
        }
    }
    return statements;
}

// The message texts, so that what a message shows is there to judge: the build's resource folder
// beside the target's own.
inline void use_built_resources() {
    if (getenv("VORN_RES_DIR")) return;
    const std::filesystem::path res =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../res";
    setenv("VORN_RES_DIR", res.c_str(), 1);
}

// The events and responses of one connection, in order: a request is accepted only after an
// accepted login. After a reset the last may be cut short.
inline void check_answers(const std::string& said, bool reset) {
    bool logged_in = false;
    for (size_t at = 0; at + 6 <= said.size();) {
        const std::string code = said.substr(at, 2);
        at += 6;
        const int lines = servertest::lines_of(code);
        if (lines < 0) {
            std::fprintf(stderr, "an unknown code %s\n", code.c_str());
            std::abort();
        }
        std::string first;
        for (int i = 0; i < lines; ++i) {
            const size_t end = said.find("\r\n", at);
            if (end == std::string::npos) {
                if (reset) return;
                std::fprintf(stderr, "a message cut short\n");
                std::abort();
            }
            if (i == 0) first = said.substr(at, end - at);
            at = end + 2;
        }
        if (code == "AR" && first == "0") logged_in = true;
        if (code == "SA" && first.empty() && !logged_in) {
            std::fprintf(stderr, "a request accepted without a login\n");
            std::abort();
        }
    }
}

}  // namespace fuzzserver
