// A replication-server host for tests of the log transfer manager, written from the language and
// the entry points alone: it starts the manager, asks it to scan, reads every command it is given
// (the distribute clause, then a begin, a row change, a long-value part, a call or a commit),
// keeps the row changes of each committed transaction in order, ignores what it already has (a
// queue id at or before the last one it accepted) and asks for truncation up to the last commit.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "kxtool.h"

namespace testkit {

struct TransferEntryPoints {
    int (*init)(void** handle, a_dxk_parms* parms) = nullptr;
    int (*process)(void* handle, char* queue_id, unsigned int positioning) = nullptr;
    int (*set_trunc)(void* handle, char* queue_id) = nullptr;
    void (*fini)(void* handle) = nullptr;
};

// One value of a row change as the host reads it: "n:1", "s:text", "x:0A0B", "null", or a long
// value's status words ("w:hastext always_rep").
struct HostValue {
    std::string column, value;
    bool operator==(const HostValue&) const = default;
};

struct HostCommand {
    uint32_t kind = 0;
    std::string time, qid, tran, body;
    uint64_t end = 0;
};

class TransferHost {
  public:
    explicit TransferHost(const TransferEntryPoints& entry);
    ~TransferHost();
    TransferHost(const TransferHost&) = delete;
    TransferHost& operator=(const TransferHost&) = delete;

    a_dxk_parms parms = {};  // the test fills it; start() sets the command callback

    int start();
    int scan();    // ProcessLog with no queue id: on to the end of the log
    int resume();  // ProcessLog positioning at the last accepted queue id
    int process(const char* queue_id, unsigned positioning);
    int truncate();  // SetTrunc at the last committed queue id
    void stop();

    std::vector<HostCommand> commands;  // accepted, in order
    std::vector<std::string> changes;   // row changes of committed transactions ("insert t a=n:1,...")
    std::vector<std::string> problems;  // commands the host could not read
    std::string last_qid, committed_qid;
    uint64_t duplicates = 0;
    int refuse_at = -1;  // the command (counted from 0) the host refuses once
    void* handle = nullptr;

    // The values of "@name=value,..." (null when the text is not such a list).
    static bool ParseValues(const std::string& text, size_t* at, std::vector<HostValue>* out);

  private:
    static int on_command(void* context, a_dxg_info* info, unsigned long long end);
    int take(const a_dxg_info* info, uint64_t end);
    bool read_body(HostCommand& c);

    TransferEntryPoints entry_;
    int seen_ = 0;
    std::vector<std::string> open_;  // changes of the transaction in hand
};

}  // namespace testkit
