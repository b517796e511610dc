// The send side's view of the subscriptions while it scans the log: for each publication and
// subscription value, which remote users subscribe and whether their subscription has started.
// Entries for a value, for "every value" of a publication, and for the remote user's own name
// are three kinds kept apart: a subscription whose value happens to read like the own-name marker
// is an ordinary value and never receives the rows meant for the remote user itself.
// One table per scan, used by the scan's thread.
#pragma once
#include <cstdint>

#include "dbtools/agent/agent_sql.h"
#include "utils/containers/bitset.h"

constexpr unsigned kSubscribeBuckets = 997;
// The value under which subscriptions by the remote user's own name are recorded.
constexpr char kCurrentRemoteUser[] = "Magic CURRENT REMOTE USER";

// One subscription as read from the database.
struct a_sub_row {
    uint32_t publication_id = 0;
    uint16_t length = 0;
    char value[129] = {};
    uint64_t created = 0;
    uint64_t started = ~uint64_t(0);  // all ones: not started
    uint32_t user_id = 0;
};

enum a_sub_kind : uint8_t { kSubOneValue = 0, kSubOwnName = 1, kSubAnyValue = 2 };

struct a_sub_entry {
    a_sub_entry* next = nullptr;
    uint32_t publication_id = 0;
    uint32_t length = 0;
    char* value = nullptr;
    uint64_t created = 0, started = 0;
    BitSet not_started{0u};
    BitSet started_users{0u};
    a_sub_kind kind = kSubOneValue;
};

struct a_subscribe_info {
    a_sub_entry* buckets[kSubscribeBuckets] = {};
    a_sql_connect* conn = nullptr;
    bool by_remote = false;
};

// Null when memory runs out.
a_subscribe_info* InitSubscriptions(a_sql_connect* conn);
void FiniSubscriptions(a_subscribe_info* table);
// 0 when memory runs out.
int AddSubscription(a_subscribe_info* table, bool started, const a_sub_row* row);
void StartSubscription(a_subscribe_info* table, const a_sub_row* row);
a_sub_entry* FindSubscription(a_subscribe_info* table, uint32_t publication, const char* value,
                              uint32_t length, a_sub_kind kind);
// Adds the started subscribers of the publication's empty value to the receivers; without values
// also those of every value; with values, those of each comma-separated value (of the own-name
// entry when own_name is set) and those of every value to any_receivers. 0 when a set cannot grow.
int ProcessSubscribeBy(a_subscribe_info* table, bool has_values, uint32_t publication, const char* values,
                       uint32_t length, BitSet* receivers, BitSet* any_receivers, bool own_name = false);
