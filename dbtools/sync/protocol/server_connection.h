// The session's connection to the synchronization server: the stream options built from the
// connection type and address, the open stack under its liveness stream, and what a connection
// keeps between synchronizations. The operations are SyncSession methods (server_connection.cpp),
// run on the worker. The time-out, the time-out asked of the server and the remote-direction flags
// live with the conversation (`DbsyncProtocol`), whose commands and answers use them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "dbtools/sync/wire/liveness_stream.h"

class OptionList;
struct ClientUserStreamInstance;

// Messages of the connection.
enum : unsigned {
    kMsgAddressUnreadable = 14907,        // output 1293
    kMsgAddressErrorAt = 14908,           // output 1295
    kMsgCryptoOptionsUnreadable = 17417,  // output 1294
    kMsgCertificateTwice = 26715,         // output 1442
    kMsgNoCertificate = 26716,            // output 1443
    kMsgUnknownCommType = 8986,           // output 1085
    kMsgUnusedOption = 14413,             // output 1143
    kMsgInternalOption = 14414,           // output 1144
    kMsgConnectionOpen = 15158,           // output 1321
    kMsgConnectionReused = 15154,         // output 1322
    kMsgConnectionDead = 15156,           // output 1324
    kMsgConnectionChanged = 15155,        // output 1323
    kMsgConnecting = 8917,                // output 1020
    kMsgConnectFailedHook = 8812,         // output 1400
    kMsgCannotConnect = 14173,            // output 1142
    kMsgDisconnected = 8931,              // output 1036
    kMsgNoLivenessThread = 15149,         // output 1320
};

struct VZServerConnection {
    OptionList* options = nullptr;
    std::string certificate;  // PEM text read from the database for the list
    // Type and address of the open connection (null texts kept as "not given").
    bool has_type = false, has_address = false;
    std::string type, address;
    ClientUserStreamInstance* instance = nullptr;
    std::unique_ptr<LivenessSyncStream> stream;
    uint32_t reconnect = 0;  // 2: again with the kept type and address, no hooks
    uint32_t need_connect = 1;
    bool streams_ready = false;  // initStreams ran
    int tick_ms = LivenessSyncStream::kTickMs;
};
