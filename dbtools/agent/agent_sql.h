// The agent's SQL layer: every statement the replication agent runs against its database goes
// through here. It holds what all of the agent's connections share (a_sql_info), opens its
// connections, reads its database options, and turns every SQL failure into a small code after
// reporting it and recording it through the database's error procedures; a deadlock is rolled back
// and answered with "retry". The info is shared read-only once the main connection is open (but for
// its count of locks met, an atomic); each connection is used by one thread at a time.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "kxtool.h"

class UTCollation;
struct a_row_stream;
struct an_op_info;

// Result codes of the layer.
enum : int {
    kSqlOk = 0,
    kSqlFailed = 1,      // already reported
    kSqlRetry = 2,       // a deadlock: the transaction has been rolled back
    kSqlProcFailed = 3,  // an error procedure failed
    kSqlNoRows = 4,
    kSqlNoMemory = 5,
    kSqlLongColumn = 6,  // a long column read as a plain value
    kSqlConnectionLost = 8,
};

// How often a step that cannot be left half done (the record of a message sent, the probe for
// hooks at the start) is made again when another connection's lock stopped it, each try waiting
// for the lock as long as the database's Blocking_timeout says.
constexpr unsigned kLockTurns = 30;

enum : unsigned {
    kMsgAgentSqlError = 6678,          // (d,s) SQLCODE, the runtime's text
    kMsgAgentDeadlock = 6671,          // ()
    kMsgAgentNoErrorConn = 6667,       // ()
    kMsgAgentDeadlockStmt = 8673,      // (s) the statement
    kMsgAgentErrorStmt = 8674,         // (s) the statement
    kMsgAgentBadOption = 10336,        // (s,s,s,d) user, option, value, the value used
    kMsgAgentHttpWithRemotes = 25896,  // ()
};

enum a_connect_type {
    kConnMain = 0,
    kConnApply = 1,
    kConnSynch = 2,
    kConnError = 3,
    kConnRemoteOption = 4,
    kConnHttp = 5
};

// Option flags of a_sql_info.
enum : uint8_t {
    kOptVerify = 0x01,
    kOptSend5002 = 0x02,
    kOptBouncingDeletes = 0x04,
    kOptBouncingUpdates = 0x08,
    kOptQualifyOwners = 0x10,
    kOptQuoteIdentifiers = 0x20,
    kOptSubscribeByRemote = 0x40,
    kOptCaseSensitive = 0x80,
};
enum : uint8_t { kMoreExternalRemoteOptions = 0x01, kMoreSaveRemotePasswords = 0x02, kMoreMainOpened = 0x04 };

struct a_sql_info {
    a_message_callback errorrtn = nullptr, msgrtn = nullptr, logrtn = nullptr, warningrtn = nullptr;
    std::string connect;  // rebuilt from the caller's; may hold a password, wiped at the end
    std::string userid;
    std::string error_call, error_piece_call;  // "CALL p ( ? )", empty when none
    std::string time_format, date_format, timestamp_format, timestamp_tz_format;
    int compression = -1;
    uint8_t option_flags = 0;
    uint8_t more_flags = 0;
    UTCollation* collation = nullptr;
    bool own_collation = false;  // made here, not loaded
    std::string mirror_directory, database_name;
    char consolidate_user[128] = {};
    char consolidate_type[65] = {};
    std::string consolidate_address;
    uint32_t publisher_capability = 0;
    // Statements of any connection that met a lock another connection held (a deadlock, or the
    // wait for the lock ran out): a pass that failed of one waits its turn and runs again.
    std::atomic<unsigned> locks_met{0};
};

struct a_sql_connect {
    _sqlca ca;  // first: the connection is the runtime's area
    a_row_stream* rows = nullptr;
    std::string name;
    const char* remote_user = nullptr;  // the caller keeps it alive
    a_sql_info* info = nullptr;
    unsigned deadlock = 0;
    std::vector<std::string> variables;  // created through SQL_ExecuteOp
    unsigned short list_statement = 0;   // the HTTP store's message list while it is open
    bool connected = false;
};

// Null when the runtime cannot start or the connect string cannot be parsed.
a_sql_info* SQL_Init(a_message_callback errorrtn, a_message_callback msgrtn, a_message_callback logrtn,
                     a_message_callback warningrtn, const char* connect);
int SQL_Fini(a_sql_info* info);
// The open connection, or null (reported). The record is read for the main connection only.
a_sql_connect* SQL_Connect(a_sql_info* info, a_connect_type kind, const char* name,
                           const a_quillan_sql* record);
int SQL_Disconnect(a_sql_connect* conn);
int SQL_Commit(a_sql_connect* conn);
int SQL_Rollback(a_sql_connect* conn);
int SQL_ExecuteImmediate(a_sql_connect* conn, const char* text);
int SQL_ExecuteOp(a_sql_connect* conn, an_op_info* op);
int SQL_ExecuteOpText(a_sql_connect* conn, char* text);
int SQL_Deadlock(a_sql_connect* conn);
int SQL_GetMaxThreads(const a_sql_info* info);
// REMOTE USER "name" on the connection; the name becomes its current remote user.
int SQL_RemoteUser(a_sql_connect* conn, const char* name);
// The REMOTE statements' form, 180 bytes at most: REMOTE keyword "name" [offset] [ CONFIRM offset].
int SQL_RemoteStatement(a_sql_connect* conn, const char* keyword, const char* name, const uint64_t* offset,
                        const uint64_t* confirm);

// The error path, by the connection's SQLCODE (statement: the failing text, or null).
int sqlcode_okay_call(a_sql_connect* conn, const char* statement);
int sqlcode_okay_no_call(a_sql_connect* conn);
int call_error_procedures_with_str(a_sql_connect* conn, const char* text);

// The agent's options, read once when the main connection opens. 0, or 1 after a report.
int get_options(a_sql_connect* main);

// Getters of the options.
bool SQL_GetVerify(const a_sql_connect* c);
bool SQL_GetSend5002(const a_sql_connect* c);
bool SQL_GetBouncingDeletes(const a_sql_connect* c);
bool SQL_GetBouncingUpdates(const a_sql_connect* c);
bool SQL_GetQualifyOwners(const a_sql_connect* c);
bool SQL_GetQuoteIdentifiers(const a_sql_connect* c);
bool SQL_GetSubscribeByRemote(const a_sql_connect* c);
int SQL_GetCompression(const a_sql_connect* c);
bool SQL_GetExternalRemoteOptions(const a_sql_connect* c);
bool SQL_GetSaveRemotePasswords(const a_sql_connect* c);
const char* SQL_GetTimeFormat(const a_sql_connect* c);
const char* SQL_GetDateFormat(const a_sql_connect* c);
const char* SQL_GetTimestampFormat(const a_sql_connect* c);
const char* SQL_GetTimestampWithTimeZoneFormat(const a_sql_connect* c);
const char* SQL_GetDatabaseName(const a_sql_connect* c);
const char* SQL_GetMirrorDirectoryName(const a_sql_connect* c);
bool SQL_HasConsolidate(const a_sql_connect* c);
const char* SQL_GetConsolidateId(const a_sql_connect* c);
const char* SQL_GetConsolidateLinkType(const a_sql_connect* c);
const char* SQL_GetConsolidateAddr(const a_sql_connect* c);
int SQL_StringCompare(const a_sql_connect* c, const char* a, const char* b, size_t n);
size_t SQL_SortkeyPrefix(const a_sql_connect* c, void* out, size_t size, const char* text, size_t length);

// ---- Plain queries shared by the agent's statements ----

// Runs a query and reads the first row's columns as texts (cut at trailing blanks); false with
// *found false when there is no row; a failure goes to the error path (*rc its code).
bool SQL_QueryTexts(a_sql_connect* conn, const char* query, const std::vector<std::string>& inputs,
                    std::vector<std::string>* out, size_t columns, bool* found, int* rc);
