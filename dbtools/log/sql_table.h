// LogSQL, the handler table that turns decoded log operations into SQL text: one store entry per
// piece of output, tagged with its a_op_type, in the VStore of the operation's connection; the
// store reaches the request's output callback when its transaction ends. Comment lines describe
// the log's events; in replication mode publication parts tell a receiver which subscriber gets
// a row. Long values go through SQL variables (sql_blob_var). The transaction-grouped and
// table-filtered tables (grouped_output.h) reuse these handlers.
//
// One state per scan, in the scan's thread.
#pragma once
#include <cstdint>

#include "dbtools/log/scan_log.h"
#include "dbtools/log/vstore.h"

struct a_log_bytes;
struct a_log_article;

extern a_logop_interface LogSQL;

// Entry types of the stores the text tables write.
enum a_op_type : uint8_t {
    OP_SCAN_START = 0,
    OP_SCAN_END = 1,
    OP_COMMENT = 2,
    OP_ROW = 3,
    OP_ROW_ARTICLES = 4,
    OP_ROW_OLD = 5,
    OP_ROW_NEW = 6,
    OP_ROW_USER_DELETE = 7,
    OP_SETUSER = 8,
    OP_STATEMENT = 9,
    OP_SETUSER_END = 10,
    OP_COMMIT = 11,
    OP_SUBSCRIBE_BY = 12,
    OP_OLD_SUBSCRIBE_BY = 13,
    OP_NEW_SUBSCRIBE_BY = 14,
    OP_PASSTHROUGH_SUB = 15,
    OP_SUBSCRIBE_BY_NULL = 16,
    OP_OLD_SUBSCRIBE_BY_NULL = 17,
    OP_NEW_SUBSCRIBE_BY_NULL = 18,
    OP_PASSTHROUGH_SUB_NULL = 19,
    OP_SUB_USER = 20,
    OP_PASSTHROUGH_USER = 21,
    OP_UNSUBSCRIBE_DELETE = 22,
    OP_SUBSCRIBE_SELECT1 = 23,
    OP_SUBSCRIBE_SELECT2 = 24,
    OP_SUBSCRIPTION_START = 25,
    OP_SUBSCRIPTION_END = 26,
    OP_UNDONE = 27,
    OP_UPDATE_FOUND = 28,
    OP_RESOLVE_BEGIN = 29,
    OP_RESOLVE_END = 30,
    OP_CALL = 31,
    OP_CALL_END = 32,
    OP_ROW_END = 33,
    OP_RECEIVED = 34,
    OP_RELEASED = 37,
    OP_STATISTIC = 38,
    OP_AUDIT = 39,
    OP_DISCARD = 40,
    OP_UPDATE_FOLLOWS = 41,
    OP_UPDATE_ROUTED = 42,
    OP_SYNC_DELETE_START = 43,
    OP_SYNC_DELETE_STOP = 44,
    OP_SET_ASIDE = 46,
    OP_LOCK_TABLES = 47,
};

// Options of the request read by the SQL table's Init. Flags of a_scan_log beyond the scanner's:
enum : uint32_t {
    SQL_TRIGGER_MARK = 1u << 6,     // trigger mode 1: trigger bounds as comments
    SQL_TRIGGER_COMMENT = 1u << 7,  // trigger mode 2: also statements run by a trigger commented out
    SQL_COMMENTS_OFF = 1u << 8,
    SQL_NO_FIRST = 1u << 9,
    SQL_FROM_LAST_CHECKPOINT = 1u << 10,
    SQL_COMMENT_NEWLINE = 1u << 12,
    SQL_REPLICATION = 1u << 13,
    SQL_REVERSE = 1u << 14,  // the scanner's reverse bit
    SQL_UNDO_AS_COMMENT = 1u << 15,
    SQL_AUDIT = 1u << 16,
};
// Source flags of a_scan_log read by the SQL table.
enum : uint8_t { SQL_OWNER_QUALIFIED = 1u << 4, SQL_QUOTE_ALL = 1u << 5 };
// table_option1: the since date (0 none); table_option2: verify (0 none, 1, 2).

// The handlers that the other text tables borrow.
int SQLSetOperationPos(a_logop_state*, uint64_t);
int SQLInsert(a_logop_state*, uint32_t, uint64_t);
int SQLUpdate(a_logop_state*, uint32_t, int, uint32_t, uint64_t);
int SQLDelete(a_logop_state*, uint32_t, uint64_t);
a_logop_state* SQLInit(a_scan_log*, a_log_operation*, uint32_t, UTCollation*);
int SQLFini(a_logop_state*);
int SQLTriggerBegin(a_logop_state*);
int SQLTriggerEnd(a_logop_state*);
int SQLUndo(a_logop_state*, uint32_t);
int SQLCommit(a_logop_state*, uint64_t, uint64_t, char*, void*, uint16_t);
int SQLRollback(a_logop_state*);
int SQLEndTransaction(a_logop_state*, int, uint64_t, uint32_t);
int SQLStartup(a_logop_state*, a_start_info*);
int SQLAdjustUndo(a_logop_state*, uint32_t);
int SQLBeginTransaction(a_logop_state*, uint32_t);
int SQLPassthroughUser(a_logop_state*, uint32_t);
int SQLPassthroughSubscription(a_logop_state*, uint32_t, a_log_value*);
int SQLSetConnection(a_logop_state*, uint16_t, VStore*, void*);
int SQLInsideTrigger(a_logop_state*);

// Declarations and fillings (create 1) or removals (create 0) of the SQL variables of the long
// values a row statement of the kind (0 insert, 1 update, 2 delete) uses; every entry gets the
// statement's type and value.
void sql_blob_var(VStore* store, a_log_bytes* lb, uint16_t connection, uint32_t verify,
                  uint32_t verify_threshold, a_log_operation* op, a_log_article* article, a_op_type type,
                  uint16_t value, uint32_t kind, uint32_t create);
// Output callback of VStore::outputBlob: one SET per part of at most 4000 bytes of the piece.
int sql_build_blob(a_output_param* context, a_output_share*, void* piece);

// True when the name must be quoted: not a plain regular identifier, or a reserved word.
bool SqlNameNeedsQuotes(const char* name, uint64_t length);
