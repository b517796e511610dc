// LogDXG, the handler table that turns the row operations of replicated tables into the log
// transfer language of a replication server: one command per operation, each opened by a
// "distribute" clause that says where it comes from. The log transfer manager (transfer_manager.h)
// is its only user: it hands the finished commands to the host.
//
// Every command is one store entry (type 3, or 11 for a commit) whose value is its kind. The
// clause at the start of every command holds two fillers that only the output can fill in (the
// time the command is sent and the end of its transaction); they sit at the fixed offsets below,
// which is how the output finds them: it never searches the command, whose values may hold the
// filler bytes themselves. The password of the begin command's for clause never enters the
// store: the writer leaves its place empty and the output puts it there.
//
// One state per scan, in the scan's thread.
#pragma once
#include <cstdint>
#include <string>

#include "dbtools/log/scan_log.h"

extern a_logop_interface LogDXG;

// Kinds of commands (entry values and the host's a_dxg_info kind).
enum : uint32_t { DXG_BEGIN = 0, DXG_OPERATION = 100, DXG_COMMIT = 200 };
// Transaction phases.
enum : uint32_t {
    DXG_PHASE_NONE = 0,
    DXG_PHASE_BEGUN = 1,
    DXG_PHASE_OPERATIONS = 2,
    DXG_PHASE_EMPTY_COMMIT = 3,
    DXG_PHASE_COMMITTED = 4
};

// The request's settings for this table: language1 and language2 the host's command callback and
// its context (kept for the manager), language3 non-zero when the begin command carries a for
// clause, language4 its user (char*); language_level (default 100 when 0); source flag
// DXG_OWNER_QUALIFIED prints tables as owner.name.
enum : uint8_t { DXG_OWNER_QUALIFIED = 1u << 4 };

constexpr uint8_t kDxgTimeFiller = 0xB0;
constexpr uint8_t kDxgTransactionFiller = 0x7F;
constexpr uint32_t kDxgFillerLength = 16;
// Offsets in a command of the time filler, of the transaction filler inside the queue id, of the
// transaction filler of the transaction id, and the length of the clause.
struct a_dxg_layout {
    uint32_t time_at, qid_at, qid_transaction_at, transaction_at, clause_length;
};
const a_dxg_layout& DXGLayout();
// Where the password goes in a begin command whose for clause names this user.
uint32_t DXGPasswordOffset(const char* user);
// The text between quotes of the kind given, that quote doubled inside.
std::string DXGQuoted(const char* text, uint64_t length, char quote);

// The parameter the writer gives the request's output callback: the request's own, and what the
// output needs to know of the transaction being handed over.
struct a_dxg_output {
    a_output_param* param;
    uint32_t phase;
    uint32_t positioning;
    uint64_t end_position;
};
