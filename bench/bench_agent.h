// The agent benchmarks' shared pieces: its callbacks, and one agent session over a database (the
// record, the main connection, a file link at an address).
#pragma once
#include <cstdio>
#include <string>

#include "dbtools/agent/agent_sql.h"
#include "dbtools/agent/link_settings.h"
#include "dbtools/agent/msg_layer.h"
#include "dbtools/agent/send_side.h"

inline short bench_agent_quiet(const char*) {
    return 0;
}
// Errors are shown: a benchmark that cannot run says why.
inline short bench_agent_loud(const char* text) {
    fprintf(stderr, "%s\n", text ? text : "");
    return 0;
}

class BenchAgentSession {
  public:
    // The agent of the database (connect string) with the record's flags, its link at `address` in
    // the folder `links`; ok() tells whether all of it opened.
    BenchAgentSession(const std::string& connect, unsigned char flags, const std::string& links,
                      const char* address)
        : connect_(connect) {
        record.version = 17008;
        record.errorrtn = bench_agent_loud;
        record.msgrtn = bench_agent_quiet;
        record.connectparms = connect_.c_str();
        record.flags = flags;
        record.memory_limit = 1 << 24;
        info = SQL_Init(bench_agent_loud, bench_agent_quiet, nullptr, bench_agent_quiet, connect_.c_str());
        // The main connection holds the variables the send side's queries set.
        conn = info ? SQL_Connect(info, kConnMain, "dbquillan_main", &record) : nullptr;
        factory_.writeGlobalOverlaySetting("directory", links.c_str());
        factory_.writeGlobalOverlaySetting("accepts_binary", "yes");
        a_link_init init = {"file", "", address};
        if (conn != nullptr)
            layer = MessageInit(bench_agent_loud, bench_agent_quiet, &factory_, &init, 1, nullptr, 50000,
                                1 << 20, address, 6, 0, 0, nullptr);
    }
    ~BenchAgentSession() {
        MessageFini(layer);
        SQL_Disconnect(conn);
        SQL_Fini(info);
    }
    BenchAgentSession(const BenchAgentSession&) = delete;
    BenchAgentSession& operator=(const BenchAgentSession&) = delete;
    bool ok() const { return layer != nullptr; }

    // One run-once pass of the send side over the log file.
    bool send(const std::string& log) {
        a_dbput_state* s = nullptr;
        if (!ok() ||
            DBPutInit(&s, &record, info, conn, nullptr, layer, nullptr, nullptr, nullptr, 0, 0, nullptr) != 1)
            return false;
        DBPutSetLogFile(s, log.c_str());
        int countdown = 0, sent = 0;
        const bool done = DBPutPoll(s, &countdown, &sent) == 1;
        DBPutFini(s);
        return done;
    }

    a_quillan_sql record{};
    a_sql_info* info = nullptr;
    a_sql_connect* conn = nullptr;
    a_message_layer* layer = nullptr;

  private:
    std::string connect_;
    RegistrySettingsFactory factory_;
};
