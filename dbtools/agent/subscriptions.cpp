/*
 * Keeps a chained hash table that answers which remote users receive an operation for a
 * publication and a value. Rows enter through AddSubscription, which files a user under its value,
 * under the any-value entry and, when by_remote is set, marks user 0 under the own-name entry;
 * StartSubscription later moves the user between the two sets of those entries. ProcessSubscribeBy
 * looks the entries up and merges their started users into the caller's sets. Adding, starting and
 * finding all go through walk, so they share one hash and one chain order.
 */
#include "dbtools/agent/subscriptions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t kPrefixChars = 50;

// The kind is not hashed, so entries of different kinds can share a bucket and compare_entry must
// separate them. Values alike in their first 50 characters may also meet in one bucket;
// compare_values then tells them apart. Without a collation, publication 1 with "abc" gives 1 + 99
// = 100, then 200 ^ 0x6261 = 25257, which is bucket 332.
uint32_t bucket_of(const a_subscribe_info* t, uint32_t publication, const char* value, uint32_t length) {
    unsigned char prefix[kPrefixChars] = {};
    size_t n = 0;
    if (value != nullptr && length > 0) {
        uint32_t chars = std::min<uint32_t>(length, kPrefixChars);
        // compare_values makes the same choice by collation. The two must agree: values that
        // compare equal but hash to different buckets would end up as separate entries.
        if (t->conn != nullptr && t->conn->info != nullptr && t->conn->info->collation != nullptr) {
            n = SQL_SortkeyPrefix(t->conn, prefix, sizeof prefix, value, chars);
        } else {
            n = chars;
            std::memcpy(prefix, value, n);
        }
        // n indexes prefix below, so it must not exceed the array.
        n = std::min(n, sizeof prefix);
    }
    uint32_t h = publication;
    // The pair loop skips an unpaired last byte, so it is mixed in here first.
    if (n % 2 == 1) h += prefix[n - 1];
    for (size_t i = 0; i + 1 < n; i += 2) h = (h * 2) ^ uint32_t(prefix[i] | (prefix[i + 1] << 8));
    return h % kSubscribeBuckets;
}

int compare_values(const a_subscribe_info* t, const char* a, uint32_t la, const char* b, uint32_t lb) {
    uint32_t n = std::min(la, lb);
    int c = 0;
    if (n > 0) {
        if (t->conn != nullptr && t->conn->info != nullptr && t->conn->info->collation != nullptr)
            c = SQL_StringCompare(t->conn, a, b, n);
        else
            c = std::memcmp(a, b, n);
    }
    if (c != 0) return c;
    // With an equal common part the shorter value sorts first, so "ab" comes before "abc".
    return la < lb ? -1 : la > lb ? 1 : 0;
}

// Order within a bucket: kind, publication, value, length.
int compare_entry(const a_subscribe_info* t, const a_sub_entry* e, a_sub_kind kind, uint32_t publication,
                  const char* value, uint32_t length) {
    if (e->kind != kind) return e->kind < kind ? -1 : 1;
    if (e->publication_id != publication) return e->publication_id < publication ? -1 : 1;
    return compare_values(t, e->value, e->length, value, length);
}

// The entry, or where it belongs: *link is the pointer to change to insert before it.
a_sub_entry* walk(a_subscribe_info* t, a_sub_kind kind, uint32_t publication, const char* value,
                  uint32_t length, a_sub_entry*** link) {
    a_sub_entry** at = &t->buckets[bucket_of(t, publication, value, length)];
    while (*at != nullptr) {
        int c = compare_entry(t, *at, kind, publication, value, length);
        if (c == 0) {
            if (link) *link = at;
            return *at;
        }
        // Chains are ascending, so the first greater entry proves the key absent and marks the
        // insertion point.
        if (c > 0) break;
        at = &(*at)->next;
    }
    if (link) *link = at;
    return nullptr;
}

// An existing entry keeps the created and started offsets of the row that made it; later rows only
// add their user. Returns false when memory runs out, and a half-built entry is freed before it is
// linked.
bool do_add(a_subscribe_info* t, a_sub_kind kind, bool started, const a_sub_row* row, const char* value,
            uint32_t length, uint32_t user) {
    a_sub_entry** link = nullptr;
    a_sub_entry* e = walk(t, kind, row->publication_id, value, length, &link);
    if (e == nullptr) {
        e = new (std::nothrow) a_sub_entry;
        if (e == nullptr) return false;
        e->kind = kind;
        e->publication_id = row->publication_id;
        e->length = length;
        e->created = row->created;
        e->started = row->started;
        if (length > 0) {
            e->value = static_cast<char*>(std::malloc(length));
            if (e->value == nullptr) {
                delete e;
                return false;
            }
            std::memcpy(e->value, value, length);
        }
        // link points at either the bucket head or a predecessor's next field, so inserting at the
        // front needs no special case.
        e->next = *link;
        *link = e;
    }
    BitSet& set = started ? e->started_users : e->not_started;
    return set.set(user);
}

// Never creates an entry: a subscription that was not added before is ignored.
void do_start(a_subscribe_info* t, a_sub_kind kind, const a_sub_row* row, const char* value, uint32_t length,
              uint32_t user) {
    a_sub_entry* e = walk(t, kind, row->publication_id, value, length, nullptr);
    if (e == nullptr) return;
    e->not_started.clear(user);
    e->started_users.set(user);
}

uint32_t trimmed(const char* value, uint32_t length) {
    while (length > 0 && value[length - 1] == ' ') --length;
    return length;
}

}  // namespace

a_subscribe_info* InitSubscriptions(a_sql_connect* conn) {
    a_subscribe_info* t = new (std::nothrow) a_subscribe_info;
    if (t == nullptr) return nullptr;
    t->conn = conn;
    // Without a connection by_remote stays false, and values are hashed and compared as plain
    // bytes.
    t->by_remote = conn != nullptr && conn->info != nullptr && SQL_GetSubscribeByRemote(conn);
    return t;
}

void FiniSubscriptions(a_subscribe_info* t) {
    if (t == nullptr) return;
    for (a_sub_entry*& head : t->buckets) {
        while (head != nullptr) {
            a_sub_entry* e = head;
            // The successor must be read before the entry is deleted.
            head = e->next;
            std::free(e->value);
            delete e;
        }
    }
    delete t;
}

// An empty value gets no any-value entry, because ProcessSubscribeBy adds the empty value's
// subscribers in every case. When a later step fails, entries made by the earlier ones remain.
int AddSubscription(a_subscribe_info* t, bool started, const a_sub_row* row) {
    uint32_t length = std::min<uint32_t>(row->length, sizeof row->value);
    if (!do_add(t, kSubOneValue, started, row, row->value, length, row->user_id)) return 0;
    if (length > 0 && !do_add(t, kSubAnyValue, started, row, nullptr, 0, row->user_id)) return 0;
    if (t->by_remote &&
        !do_add(t, kSubOwnName, started, row, kCurrentRemoteUser, sizeof kCurrentRemoteUser - 1, 0))
        return 0;
    return 1;
}

// Must derive the same keys as AddSubscription, including the cap on length, or the user would
// stay in not_started.
void StartSubscription(a_subscribe_info* t, const a_sub_row* row) {
    uint32_t length = std::min<uint32_t>(row->length, sizeof row->value);
    do_start(t, kSubOneValue, row, row->value, length, row->user_id);
    if (length > 0) do_start(t, kSubAnyValue, row, nullptr, 0, row->user_id);
    if (t->by_remote) do_start(t, kSubOwnName, row, kCurrentRemoteUser, sizeof kCurrentRemoteUser - 1, 0);
}

a_sub_entry* FindSubscription(a_subscribe_info* t, uint32_t publication, const char* value, uint32_t length,
                              a_sub_kind kind) {
    // Keeps trimmed from reading through a null pointer.
    if (value == nullptr) length = 0;
    length = trimmed(value, length);
    return walk(t, kind, publication, value, length, nullptr);
}

int ProcessSubscribeBy(a_subscribe_info* t, bool has_values, uint32_t publication, const char* values,
                       uint32_t length, BitSet* receivers, BitSet* any_receivers, bool own_name) {
    auto add = [](BitSet* to, a_sub_entry* e) {
        // A missing entry just means no subscribers; only a set that failed to grow counts as an
        // error.
        if (e == nullptr) return true;
        to->orWith(&e->started_users);
        return !to->error();
    };
    if (!add(receivers, FindSubscription(t, publication, nullptr, 0, kSubOneValue))) return 0;
    a_sub_entry* any = FindSubscription(t, publication, nullptr, 0, kSubAnyValue);
    if (!has_values) return add(receivers, any) ? 1 : 0;
    if (own_name) {
        if (!add(receivers, FindSubscription(t, publication, kCurrentRemoteUser,
                                             sizeof kCurrentRemoteUser - 1, kSubOwnName)))
            return 0;
    } else {
        uint32_t start = 0;
        // Runs one step past the end so that the last value, which has no comma after it, is also
        // looked up. Empty pieces are skipped: "east,,west" looks up "east" at i = 4, nothing at 5
        // and "west" at 10.
        for (uint32_t i = 0; i <= length; ++i) {
            if (i < length && values[i] != ',') continue;
            if (i > start &&
                !add(receivers, FindSubscription(t, publication, values + start, i - start, kSubOneValue)))
                return 0;
            start = i + 1;
        }
    }
    return add(any_receivers, any) ? 1 : 0;
}
