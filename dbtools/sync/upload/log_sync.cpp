/*
 * Turns the operations read from a transaction log into upload entries. The LogSync table gives
 * the scanner its handlers: SYNCInit builds the state, SYNCSetConnection picks the connection and
 * store, SYNCSetOperationPos notes the offset, and the row handlers go through rowOperation, which
 * sorts the table's publications into lists and writes them with the packed row. Entries gather in
 * the store until SYNCEndTransaction passes them to the output callback. That handler also adds up
 * volume across connections and ends the scan once the limit is passed with no transaction open.
 */
#include "dbtools/sync/upload/log_sync.h"

#include <cstdarg>
#include <cstring>

#include "dbtools/log/log_bytes.h"
#include "dbtools/log/log_decoder.h"
#include "dbtools/log/stub_tables.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/upload/blob_store.h"
#include "dbtools/sync/upload/upload_row.h"
#include "frame/std_messages.h"
#include "utils/ut_alloc.h"

namespace {

// Independent bits in Connection::flags. The first, set by SYNCSynchronize, turns deletes into
// placeholders; the second, set by SYNCGenericOp, leaves the publication lists empty, so every row
// operation becomes one.
enum : uint8_t { CONN_DELETES_STOPPED = 1, CONN_NOT_UPLOADED = 2 };
constexpr uint8_t kPlaceholder = 27, kResolveBegin = 29, kResolveEnd = 30;
// Blob columns past the sixteenth are not remembered; their values are copied into the store again
// for the new row.
constexpr uint32_t kSharedBlobs = 16;

// A node of the null-ended list of open transactions, embedded in its Connection. It is linked
// exactly while open is nonzero. volume grows with each row written for a carried publication.
struct Transaction {
    Transaction* next;
    Transaction* prev;
    uint32_t volume;
    uint32_t open;
};

struct Connection {
    Connection* all_next;  // every state the scan made, so that Fini frees each once
    Connection* all_prev;
    uint8_t flags;
    char text1[256];
    char text3[256];
    Transaction tran;
};

// A growable list of publication ids with its code.
struct PubList {
    // The state holding these lists comes from ut_calloc, so no constructor runs and these
    // initializers are not applied there. Zero has to stay the right starting value of each field.
    uint8_t code = 0;
    uint32_t count = 0, capacity = 0;
    uint32_t* ids = nullptr;
};

}  // namespace

// One per scan, passed around as an opaque a_logop_state. It is allocated zeroed and released with
// ut_free, so its members must be valid as plain zeros and need no destructor.
struct a_logop_sync_state {
    a_output_callback output;
    // The same pointer as run below under another type: both come from the request's output_param.
    a_output_param* param;
    LogSyncRun* run;
    uint64_t op_pos;
    a_log_operation* op;
    a_message_callback msgrtn, errorrtn;
    VStore* store;
    uint16_t conn_id;
    Connection* current;
    // The connection SYNCInit makes, current until SYNCSetConnection chooses another.
    Connection* deflt;
    Connection* all;  // ring head of every connection state
    // Volume of the finished transactions that were applied, counted afresh after each scan stop
    // that is reported.
    uint32_t volume;
    // 0 means no limit.
    uint32_t limit;
    // Null exactly when no connection has a transaction open, which SYNCEndTransaction requires
    // before it ends the scan for volume.
    Transaction* first_open;
    Transaction* last_open;
    PubList lists[3];  // carried, outside, pending
    a_log_bytes* lb;
    uint8_t* row;  // kRowBufferBytes, or larger while a row needs it
    uint32_t row_cap;
    a_hash_pos shared[kSharedBlobs];  // the old row's blobs, for the new row of an update
    uint32_t shared_count;
};

namespace {

a_logop_sync_state* S(a_logop_state* st) {
    return reinterpret_cast<a_logop_sync_state*>(st);
}

// Callers go on as if their allocation had worked, so this must not come back. The endless loop
// keeps the noreturn promise even if _log_suicide returned.
[[noreturn]] void noMemory(a_logop_sync_state* s, uint64_t size) {
    NoMemory(static_cast<unsigned long>(size), s->msgrtn);
    _log_suicide(LOG_EXIT_NO_MEMORY);
    for (;;) {
    }
}

Connection* newConnection(a_logop_sync_state* s) {
    auto* c = static_cast<Connection*>(ut_calloc(sizeof(Connection)));
    if (c == nullptr) noMemory(s, sizeof(Connection));
    Connection* head = s->all;
    if (head == nullptr) {
        c->all_next = c->all_prev = c;
        s->all = c;
    } else {
        // The slot before the head is the ring's tail: with A and B present, the new record goes
        // between B and A.
        c->all_next = head;
        c->all_prev = head->all_prev;
        head->all_prev->all_next = c;
        head->all_prev = c;
    }
    return c;
}

// Does nothing for a transaction that is not open, so it may be called twice. The volume is left
// as it was; openTransaction resets it.
void closeTransaction(a_logop_sync_state* s, Transaction* t) {
    if (!t->open) return;
    if (t->prev) t->prev->next = t->next;
    if (t->next) t->next->prev = t->prev;
    if (s->first_open == t) s->first_open = t->next;
    if (s->last_open == t) s->last_open = t->prev;
    t->next = t->prev = nullptr;
    t->open = 0;
}

void freeConnection(a_logop_sync_state* s, Connection* c) {
    if (c == nullptr) return;
    // An open transaction must leave the list before its record goes.
    closeTransaction(s, &c->tran);
    if (c->all_next == c) {
        s->all = nullptr;
    } else {
        c->all_prev->all_next = c->all_next;
        c->all_next->all_prev = c->all_prev;
        if (s->all == c) s->all = c->all_next;
    }
    // Callers test these for null, so they must not keep pointing at the freed record.
    if (s->current == c) s->current = nullptr;
    if (s->deflt == c) s->deflt = nullptr;
    ut_free(c);
}

void openTransaction(a_logop_sync_state* s, Transaction* t) {
    // A record that is already open is unlinked first. It then moves to the tail with volume 0 and
    // is never in the list twice.
    closeTransaction(s, t);
    t->volume = 0;
    t->open = 1;
    t->next = nullptr;
    t->prev = s->last_open;
    if (s->last_open)
        s->last_open->next = t;
    else
        s->first_open = t;
    s->last_open = t;
}

// Room grows 5, 10, 20 and so on. prepareSyncOp only sets the count back to 0, so the array is
// reused from row to row and freed in SYNCFini.
void pubAdd(a_logop_sync_state* s, PubList* l, uint32_t id) {
    if (l->count == l->capacity) {
        uint32_t cap = l->capacity ? l->capacity * 2 : 5;
        auto* grown = static_cast<uint32_t*>(ut_realloc(l->ids, uint64_t(cap) * 4));
        if (grown == nullptr) noMemory(s, uint64_t(cap) * 4);
        l->ids = grown;
        l->capacity = cap;
    }
    l->ids[l->count++] = id;
}

// Stands in for an operation that uploads nothing. It is marked as an undo unit like a real entry,
// so that an undo of n operations still steps back over the right ones.
void placeholder(a_logop_sync_state* s) {
    s->store->mark |= V_MARK_UNDO_UNIT;
    s->store->opInit(kPlaceholder, 0, 0);
}

// Compares lengths first, since the log's value is not terminated. Only the ASCII letters are
// folded.
bool sameName(const a_log_value& v, const char* name) {
    if (name == nullptr || v.bytes == nullptr || strlen(name) != v.length) return false;
    for (uint64_t i = 0; i < v.length; ++i) {
        char a = v.bytes[i], b = name[i];
        if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// The value of the article's column in the list, null when the list has none.
const a_column_value* find(const a_val_list& list, const Column& c) {
    for (const a_column_value* v = list.first; v != nullptr; v = v->next)
        if (v->column && sameName(v->column->name, c.name)) return v;
    return nullptr;
}

// The ring closes on the table's own articles node, which is no article. The casts here and in
// nextArticle rely on links being the first member of a_log_article.
a_log_article* firstArticle(a_log_table* t) {
    return t->articles.next == &t->articles ? nullptr : reinterpret_cast<a_log_article*>(t->articles.next);
}
a_log_article* nextArticle(a_log_table* t, a_log_article* a) {
    return a->links.next == &t->articles ? nullptr : reinterpret_cast<a_log_article*>(a->links.next);
}

// Looks the article up once and keeps it on the table. A null answer is not remembered, so the run
// is asked again next time.
Article* bound(a_logop_sync_state* s, a_log_table* t) {
    if (t->sync_article == nullptr) t->sync_article = s->run->GetArticle(t->table_id);
    return static_cast<Article*>(t->sync_article);
}

// Sorts the table's publications by row_state. State 0 goes to outside if the publication is being
// uploaded; any other state that the run includes goes to carried or, when not being uploaded, to
// pending. An update in which every included article has state 2 is written as an insert, and one
// in which all have state 3 as a delete. For example, publication 4 in state 2 and 9 in state 0,
// both being uploaded, give carried {4} with code 3 and outside {9} with code 4.
void prepareSyncOp(a_logop_sync_state* s, a_log_table* t, uint8_t op) {
    PubList &carried = s->lists[0], &outside = s->lists[1], &pending = s->lists[2];
    for (PubList& l : s->lists) l.count = 0, l.code = 0;
    // All three lists stay empty, and uploadEntry then writes a placeholder.
    if (s->current->flags & CONN_NOT_UPLOADED) return;
    pending.code = 7;
    bool all_entered = op == UPLOAD_UPDATE, all_left = op == UPLOAD_UPDATE;
    for (a_log_article* a = firstArticle(t); a != nullptr; a = nextArticle(t, a)) {
        const uint32_t pub = a->publication_id;
        if (a->row_state == 0) {
            if (s->run->IsPubBeingUploaded(pub)) pubAdd(s, &outside, pub);
        } else if (s->run->IncludePubOps(pub)) {
            pubAdd(s, s->run->IsPubBeingUploaded(pub) ? &carried : &pending, pub);
            if (a->row_state != 2) all_entered = false;
            if (a->row_state != 3) all_left = false;
        }
    }
    if (carried.count || pending.count) {
        carried.code = all_left ? 5 : all_entered ? 3 : 1;
        outside.code = all_left ? 6 : all_entered ? 4 : 2;
    } else {
        carried.code = 1;
        outside.code = 2;
        // Publications that lack the row are listed only beside one that has it; alone they give
        // no entry.
        outside.count = 0;
    }
    // Without an article there is no column layout to pack the row with.
    if (bound(s, t) == nullptr)
        for (PubList& l : s->lists) l.count = 0;
}

// Codes 1 and 2 follow the operation itself. Codes 3 to 6 replace an update by the insert or
// delete it amounts to, so op no longer matters: code 3 gives UPLOAD_INSERT.
uint8_t uploadCode(uint8_t list_code, uint8_t op) {
    switch (list_code) {
        case 1:
            return op;
        case 2:
            return op == UPLOAD_INSERT   ? UPLOAD_INSERT_OUTSIDE
                   : op == UPLOAD_DELETE ? UPLOAD_DELETE_OUTSIDE
                                         : UPLOAD_UPDATE_OUTSIDE;
        case 3:
            return UPLOAD_INSERT;
        case 4:
            return UPLOAD_INSERT_OUTSIDE;
        case 5:
            return UPLOAD_DELETE;
        case 6:
            return UPLOAD_DELETE_OUTSIDE;
        case 7:
            return UPLOAD_OTHER_PUB;
        default:
            return UPLOAD_NONE;
    }
}

// MERGED_ROW is the row after an update: the new value where the log has one, the old value
// elsewhere.
enum Which { OLD_ROW = 0, NEW_VALUES = 1, MERGED_ROW = 2 };

// A long value the scanner staged has no bytes of its own: it is held in a blob of the store.
bool isNull(const a_column_value* v) {
    // A column missing from the list counts as null as well.
    return v == nullptr || (v->value.flags & LOGVAL_NULL) || (!v->in_variable && v->value.bytes == nullptr);
}

// A raw decimal (its length byte n, then n + 1 packed bytes) as the exact number; false for bytes
// that are no number of the column's precision and scale.
bool decimalOf(const a_column_value* v, ap* out) {
    const auto* b = reinterpret_cast<const uint8_t*>(v->value.bytes);
    const uint64_t length = v->value.length;
    if (v->column == nullptr || b == nullptr || length < 2 || uint64_t(b[0]) + 2 != length) return false;
    const int precision = v->column->domain.width[0], scale = v->column->domain.width[1];
    // Precision 7 packs into 7 / 2 + 1 = 4 bytes, so the length byte must be 3 and the whole value
    // 5 bytes long.
    if (precision == 0 || scale > precision || precision / 2 + 1 != b[0] + 1) return false;
    return pack_to_num(b + 1, precision, scale, out, AP_MAX_DIGITS) == 1;
}

// Packs one row of the current operation. The measuring pass, the writing pass and the blob passes
// all walk columns(), so k and the order of the values agree between them.
struct Packer {
    a_logop_sync_state* s;
    Article* article;
    const a_log_operation* op;
    Which which;

    const a_column_value* value(const Column& c) const {
        if (which == NEW_VALUES) return find(op->new_values, c);
        if (which == OLD_ROW) return find(op->old_values, c);
        // A new value that is null still wins, because find returns its entry; the old row is used
        // only when the column has no entry at all.
        const a_column_value* v = find(op->new_values, c);
        return v ? v : find(op->old_values, c);
    }
    // Key columns first, then the others, each in the article's order.
    template <class Visit>
    void columns(Visit visit) const {
        // k counts visits and is not the index in the article. Columns A, B and C with B as the
        // key are visited as B with 0, A with 1 and C with 2.
        uint16_t k = 0;
        for (int pass = 0; pass < 2; ++pass)
            for (uint32_t i = 0; i < article->column_count; ++i) {
                const Column& c = article->columns[i];
                if (((c.flags & Column::PRIMARY_KEY) != 0) == (pass == 0)) visit(c, value(c), k++);
            }
    }
    // The pack into out (capacity bytes; null: size only). False for a value that cannot be written.
    bool pack(uint8_t* out, uint32_t capacity, uint32_t* size, uint8_t* nulls) const {
        // The bitmap's size must be known before the first value is stored, so the bits of all
        // columns are added up beforehand. The sum does not depend on the order.
        uint32_t bits = 0;
        for (uint32_t i = 0; i < article->column_count; ++i) {
            const Column& c = article->columns[i];
            int b = RPBitsForDomain(c.domain, (c.flags & Column::NULLABLE) != 0);
            if (b > 0) bits += uint32_t(b);
        }
        rp_store_info w;
        RPStoreInit(&w, 0, out, nulls, RPBitmapBytes(bits), capacity);
        bool ok = true;
        columns([&](const Column& c, const a_column_value* v, uint16_t k) {
            const bool nullable = (c.flags & Column::NULLABLE) != 0;
            const bool is_null = isNull(v);
            // Set before the column is encoded, since w was given this same array. For k = 10 it
            // is bit 2 of byte 1.
            if (is_null) nulls[k >> 3] = uint8_t(nulls[k >> 3] | (1u << (k & 7)));
            if (!ok) return;
            // One character per bit, encoded as domain 7. Up to 256 bits fit the local buffer;
            // longer strings use the heap until they are encoded.
            if (c.domain == 30 && !is_null) {
                // Bit strings travel as text.
                const uint32_t n = v->value.bit_count;
                char local[256];
                char* text = n <= sizeof local ? local : static_cast<char*>(ut_malloc(n));
                if (text == nullptr) noMemory(s, n);
                BitsToText(reinterpret_cast<const uint8_t*>(v->value.bytes), n, text);
                ok = EncodeValue(&w, 7, nullable, false, text, n, k);
                if (text != local) ut_free(text);
                return;
            }
            if ((c.domain == 3 || c.domain == 27) && !is_null) {
                // The log holds the packed form of the column's precision and scale.
                ap number[AP_MAX_BYTES];
                // number[0] + 2 is the length that EncodeValue checks for a numeric.
                ok = decimalOf(v, number) &&
                     EncodeValue(&w, c.domain, nullable, false, number, number[0] + 2u, k);
                return;
            }
            ok = EncodeValue(&w, c.domain, nullable, is_null, is_null ? nullptr : v->value.bytes,
                             is_null ? 0 : uint32_t(v->value.length), k);
        });
        *size = w.size;
        return ok && w.status == RP_OK;
    }
};

// Room for n bytes of row in s->row.
uint8_t* rowBuffer(a_logop_sync_state* s, uint64_t n) {
    // The buffer stays at its largest size until SYNCFini. Growing may move it, so pointers taken
    // earlier must not be used afterwards.
    if (n <= s->row_cap) return s->row;
    auto* grown = static_cast<uint8_t*>(ut_realloc(s->row, n));
    if (grown == nullptr) noMemory(s, n);
    s->row = grown;
    s->row_cap = uint32_t(n);
    return grown;
}

// One row record into the store; its volume (pack, blob bytes, 1). False when the row could not
// be packed.
bool writeRecord(a_logop_sync_state* s, Article* article, uint8_t code, Which which, uint32_t* volume) {
    Packer p{s, article, s->op, which};
    // 504 columns need 63 + 1 = 64 bytes and still fit the local array; 505 need 65 and go to the
    // heap.
    const uint32_t null_bytes = (article->column_count + 7) / 8 + 1;
    uint8_t local_nulls[64];
    uint8_t* nulls =
        null_bytes <= sizeof local_nulls ? local_nulls : static_cast<uint8_t*>(ut_calloc(null_bytes));
    if (nulls == nullptr) noMemory(s, null_bytes);
    memset(nulls, 0, null_bytes <= sizeof local_nulls ? sizeof local_nulls : null_bytes);
    uint32_t size = 0;
    // The first pass only measures. The second writes behind the space kept for the header and
    // must reach the same size, otherwise the row is refused.
    bool ok = p.pack(nullptr, 0, &size, nulls);
    if (ok) {
        memset(nulls, 0, null_bytes <= sizeof local_nulls ? sizeof local_nulls : null_bytes);
        uint8_t* out = rowBuffer(s, uint64_t(size) + kRowRecordHeader);
        // The buffer is reused, so this clears what an earlier row left there.
        memset(out, 0, uint64_t(size) + kRowRecordHeader);
        uint32_t again = 0;
        ok = p.pack(out + kRowRecordHeader, size, &again, nulls) && again == size;
    }
    if (nulls != local_nulls) ut_free(nulls);
    if (!ok) return false;

    // The long values: each non-null one is copied into the blob store, or shared with the old
    // row of the same update when it did not change. Measured first: the header gives their count.
    SyncBlobMgr* blobs = s->run->Blobs();
    uint32_t ref_bytes = 0;
    if (blobs != nullptr)
        p.columns([&](const Column& c, const a_column_value* v, uint16_t) {
            // With 1 as the last argument the call returns the bytes the column's reference would
            // take, and writes no reference or position back. Dividing the sum by kBlobRef gives
            // the count for the header.
            if (IsBlobDomain(c.domain))
                ref_bytes += sync_put_blob_column(s->store, blobs, v, c.domain, nullptr, nullptr, 1);
        });
    uint8_t* out = s->row;
    PutRowRecordHeader(out, code, size, ref_bytes / kBlobRef);
    // Header and pack lie next to each other in the buffer and go out in one write; the blob
    // references follow.
    s->store->write(out, int(kRowRecordHeader + size));

    uint32_t blob_bytes = 0, shared_index = 0;
    const bool remember = which == OLD_ROW && code == UPLOAD_UPDATE;
    bool ok_blobs = true;
    if (blobs != nullptr)
        p.columns([&](const Column& c, const a_column_value* v, uint16_t) {
            if (!IsBlobDomain(c.domain)) return;
            // Counts each blob column, null or not. The old and the new row are visited in the
            // same order, so one index means the same column in both.
            const uint32_t index = shared_index++;
            a_hash_pos at = HASH_POS_EMPTY;
            uint32_t length = 0;
            const bool unchanged =
                which == MERGED_ROW && v != nullptr && find(s->op->new_values, c) == nullptr;
            // ReferenceBlob returns 0 for a position that names no blob, and the value is then
            // copied instead. When it succeeds, the new row holds a reference of its own.
            if (unchanged && index < s->shared_count && !HashPosEmpty(s->shared[index]) &&
                blobs->ReferenceBlob(s->shared[index], 1)) {
                at = s->shared[index];
                blobs->GetBlobLen(at, &length);
                uint8_t ref[kBlobRef];
                PutBlobRef(ref, at);
                s->store->write(ref, kBlobRef);
            } else if (sync_put_blob_column(s->store, blobs, v, c.domain, &at, &length, 0) != 0) {
                ok_blobs = false;
            }
            if (remember && index < kSharedBlobs) s->shared[index] = at;
            // A shared blob counts for both rows. Packs of 40 and 42 bytes that share a 9000-byte
            // blob add 9041 and 9043, together 18084.
            if (!HashPosEmpty(at)) blob_bytes += length;
        });
    if (remember) s->shared_count = shared_index < kSharedBlobs ? shared_index : kSharedBlobs;
    // The header and pack are already in the store by now; uploadEntry removes them by undoing the
    // whole entry.
    if (!ok_blobs) return false;
    *volume += size + blob_bytes + 1;
    return true;
}

// Writes one entry of type 3: the trigger flag, the log offset in 8 bytes, then for each non-empty
// list a code, a 4-byte count and 4-byte ids, then UPLOAD_NONE and the row records. Numbers go low
// byte first, so id 0x0102 is 02 01 00 00. With one list of one id, 1 + 8 + 5 + 4 + 1 = 19 bytes
// stand before the records.
void uploadEntry(a_logop_sync_state* s, a_log_table* t, uint8_t op) {
    VStore* store = s->store;
    uint8_t trigger_flag = 0;
    const bool in_trigger = (store->mark & V_MARK_TRIGGER) != 0;
    if (in_trigger && store->dropsTriggerOps()) {
        if (op != UPLOAD_DELETE || s->run->StrictlyIgnoreTriggerOps()) {
            placeholder(s);
            return;
        }
        trigger_flag = 1;  // kept only because it is a delete
        // Lifted only while this entry is written and put back at the end, so the next operations
        // still count as inside the trigger.
        store->mark &= uint8_t(~V_MARK_TRIGGER);
    }
    bool started = false;
    for (const PubList& l : s->lists) {
        if (l.code == 0 || l.count == 0) continue;
        if (!started) {
            // Set once per log operation, before opInit, so that all lists and records of the
            // entry are undone together.
            store->mark |= V_MARK_UNDO_UNIT;
            if (!store->opInit(3, t->table_id, 0)) break;
            started = true;
            store->write(&trigger_flag, 1);
            uint8_t offset[8];
            for (int i = 0; i < 8; ++i) offset[i] = uint8_t(s->op_pos >> (8 * i));
            store->write(offset, 8);
        }
        uint8_t head[5] = {uploadCode(l.code, op), uint8_t(l.count), uint8_t(l.count >> 8),
                           uint8_t(l.count >> 16), uint8_t(l.count >> 24)};
        store->write(head, 5);
        for (uint32_t i = 0; i < l.count; ++i) {
            uint8_t id[4] = {uint8_t(l.ids[i]), uint8_t(l.ids[i] >> 8), uint8_t(l.ids[i] >> 16),
                             uint8_t(l.ids[i] >> 24)};
            store->write(id, 4);
        }
    }
    if (!started) {
        placeholder(s);
    } else {
        const uint8_t end = UPLOAD_NONE;
        store->write(&end, 1);
        Article* article = bound(s, t);
        // Read even when the carried list is empty: with only pending publications its code still
        // decides which records are written.
        const uint8_t carried = s->lists[0].code;
        uint32_t volume = 0;
        bool ok = true;
        if (carried == 1 && op == UPLOAD_INSERT) {
            ok = writeRecord(s, article, UPLOAD_INSERT, NEW_VALUES, &volume);
        } else if ((carried == 1 && op == UPLOAD_DELETE) || carried == 5) {
            ok = writeRecord(s, article, UPLOAD_DELETE, OLD_ROW, &volume);
        } else if (carried == 1) {
            // An update is two records, the old row under UPLOAD_UPDATE and the full new row under
            // UPLOAD_INSERT. The old one must come first because it fills s->shared.
            ok = writeRecord(s, article, UPLOAD_UPDATE, OLD_ROW, &volume) &&
                 writeRecord(s, article, UPLOAD_INSERT, MERGED_ROW, &volume);
        } else {
            // Code 3 remains here: the row is new to the publications, so it is sent whole and
            // without an old row.
            ok = writeRecord(s, article, UPLOAD_INSERT, MERGED_ROW, &volume);
        }
        if (!ok) {
            // A row the upload cannot carry: its entry is taken back, the scan cannot go on.
            store->undoOperations(1);
            placeholder(s);
            if (s->errorrtn) s->errorrtn("A row of the upload could not be packed");
            _log_suicide(LOG_EXIT_FAILURE);
        }
        // A row kept only for pending publications does not count towards the limit.
        if (s->lists[0].count > 0) s->current->tran.volume += volume;
    }
    if (trigger_flag) store->mark |= V_MARK_TRIGGER;
}

// An update matters when it sets a column of the article or when an included publication has
// row_state 2 or 3. Otherwise rowOperation writes a placeholder.
bool publishedChange(a_logop_sync_state* s, a_log_table* t) {
    Article* article = bound(s, t);
    if (article != nullptr)
        for (uint32_t i = 0; i < article->column_count; ++i)
            if (find(s->op->new_values, article->columns[i]) != nullptr) return true;
    for (a_log_article* a = firstArticle(t); a != nullptr; a = nextArticle(t, a))
        if ((a->row_state == 2 || a->row_state == 3) && s->run->IncludePubOps(a->publication_id)) return true;
    return false;
}

// Shared path of insert, update and delete. Without a store, connection or operation it writes
// nothing; otherwise it leaves one entry or placeholder. The result is 1 in each case.
int rowOperation(a_logop_state* st, uint8_t op) {
    a_logop_sync_state* s = S(st);
    if (s->store == nullptr || s->current == nullptr || s->op == nullptr) return 1;
    // Covers a row that arrives with no begin before it, so that its volume has an open
    // transaction to go to.
    if (!s->current->tran.open) openTransaction(s, &s->current->tran);
    a_log_table* t = s->op->current_table;
    if (t == nullptr || (op == UPLOAD_DELETE && (s->current->flags & CONN_DELETES_STOPPED)) ||
        (op == UPLOAD_UPDATE && !publishedChange(s, t))) {
        placeholder(s);
        return 1;
    }
    prepareSyncOp(s, t, op);
    uploadEntry(s, t, op);
    return 1;
}

// The store is reset even without an output callback, so the next transaction starts with an empty
// one.
void outputStore(a_logop_sync_state* s, uint64_t offset) {
    s->store->filledStore();
    if (s->output) s->store->outputStore(offset, s->conn_id, s->output, s->param, nullptr);
    s->store->reset();
}

// ---- The handlers ------------------------------------------------------------------------------

int SYNCScanStart(a_logop_state*, uint64_t) {
    return 1;
}

// Sends a record of type 1 that carries only the position. Its length is 0, so a callback that
// took it answers 0, and that is reported as success. With reached at 0 nothing is sent and the
// volume goes on counting.
int SYNCScanStop(a_logop_state* st, uint64_t offset, uint32_t reached, uint32_t) {
    a_logop_sync_state* s = S(st);
    if (reached == 0) return 1;
    a_output_data record = {};
    record.op_type = 1;
    record.position = offset;
    const int took = s->output ? s->output(s->param, nullptr, &record) : 0;
    s->volume = 0;
    return took == 0 ? 1 : 0;
}

int SYNCSetOperationPos(a_logop_state* st, uint64_t offset) {
    // uploadEntry writes this offset into each entry, so it has to be set before the row's handler
    // is called.
    S(st)->op_pos = offset;
    return 1;
}

int SYNCInsert(a_logop_state* st, uint32_t, uint64_t) {
    return rowOperation(st, UPLOAD_INSERT);
}
int SYNCUpdate(a_logop_state* st, uint32_t, int, uint32_t, uint64_t) {
    return rowOperation(st, UPLOAD_UPDATE);
}
int SYNCDelete(a_logop_state* st, uint32_t, uint64_t) {
    return rowOperation(st, UPLOAD_DELETE);
}

// Returns null when the state or the row buffer cannot be allocated, or when the request has no
// run. The run, if there is one, is told about missing memory besides the message.
a_logop_state* SYNCInit(a_scan_log* request, a_log_operation* op, uint32_t, UTCollation* collation) {
    auto* s = static_cast<a_logop_sync_state*>(ut_calloc(sizeof(a_logop_sync_state)));
    auto* run = reinterpret_cast<LogSyncRun*>(request->output_param);
    if (s == nullptr) {
        NoMemory(sizeof(a_logop_sync_state), request->msgrtn);
        if (run) run->InitOutOfMemory();
        return nullptr;
    }
    s->output = request->output_callback;
    s->param = request->output_param;
    s->run = reinterpret_cast<LogSyncRun*>(request->output_param);
    s->msgrtn = request->msgrtn;
    s->errorrtn = request->errorrtn;
    s->op = op;
    s->row = static_cast<uint8_t*>(ut_malloc(kRowBufferBytes));
    s->row_cap = s->row ? kRowBufferBytes : 0;
    if (s->run == nullptr || s->row == nullptr) {
        if (s->row == nullptr) {
            NoMemory(kRowBufferBytes, request->msgrtn);
            if (run) run->InitOutOfMemory();
        }
        ut_free(s->row);
        ut_free(s);
        return nullptr;
    }
    s->deflt = s->current = newConnection(s);
    s->limit = s->run->GetTranVolumeLimit();
    // LB_Init is given the address of s->store, and SYNCFini ends lb before it frees the state.
    s->lb = LB_Init(request->msgrtn, 0, 0, 0, &s->store, collation, 0);
    return reinterpret_cast<a_logop_state*>(s);
}

// Accepts null. freeConnection moves s->all on to the next record and sets it to null after the
// last one, which ends the loop.
int SYNCFini(a_logop_state* st) {
    a_logop_sync_state* s = S(st);
    if (s == nullptr) return 1;
    while (s->all != nullptr) freeConnection(s, s->all);
    if (s->lb) LB_Fini(s->lb);
    for (PubList& l : s->lists) ut_free(l.ids);
    ut_free(s->row);
    ut_free(s);
    return 1;
}

int SYNCTriggerBegin(a_logop_state* st) {
    // The mark belongs to the store and not to the connection record, so it applies to the store
    // that SYNCSetConnection last put in place.
    if (VStore* store = S(st)->store) store->mark |= V_MARK_TRIGGER;
    return 1;
}
int SYNCTriggerEnd(a_logop_state* st) {
    if (VStore* store = S(st)->store) store->mark &= uint8_t(~V_MARK_TRIGGER);
    return 1;
}

// Writes an empty entry that is an undo unit of its own, as placeholder does, but with the given
// type.
int marker(a_logop_state* st, uint8_t type) {
    a_logop_sync_state* s = S(st);
    if (s->store == nullptr) return 1;
    s->store->mark |= V_MARK_UNDO_UNIT;
    s->store->opInit(type, 0, 0);
    return 1;
}
int SYNCResolveBegin(a_logop_state* st) {
    return marker(st, kResolveBegin);
}
int SYNCResolveEnd(a_logop_state* st) {
    return marker(st, kResolveEnd);
}

int SYNCUndo(a_logop_state* st, uint32_t n) {
    // n counts undo units, so placeholders and markers are included.
    if (VStore* store = S(st)->store) store->undoOperations(n);
    return 1;
}

int SYNCAdjustUndo(a_logop_state* st, uint32_t n) {
    a_logop_sync_state* s = S(st);
    if (s->store != nullptr) s->store->placeholders(n, kPlaceholder);
    return 1;
}

// Kinds 0 and 2 both send the store out, differing in the ignore switch set beforehand; other
// kinds send nothing. The volume is read before the transaction is closed. Only kind 2 counts
// towards the limit.
int SYNCEndTransaction(a_logop_state* st, int kind, uint64_t offset, uint32_t flagged) {
    a_logop_sync_state* s = S(st);
    uint32_t volume = 0;
    if (s->current != nullptr && s->current->tran.open) {
        volume = s->current->tran.volume;
        closeTransaction(s, &s->current->tran);
    }
    if (s->store != nullptr && kind == 0) {
        s->run->SetIgnoreOp(1);
        outputStore(s, offset);
    } else if (s->store != nullptr && kind == 2) {
        s->run->SetIgnoreOp(0);
        // Cleared before the output so that OpWasApplied, asked below, speaks of this transaction
        // alone.
        s->run->ResetOpAppliedFlag();
        outputStore(s, offset);
    }
    if (kind == 2 && s->limit != 0) {
        if (s->run->OpWasApplied()) s->volume += volume;
        // With a limit of 1000, volumes of 600 and 500 make 1100 and end the scan, while exactly
        // 1000 goes on. An open transaction on another connection puts the end off, because its
        // rows have not been sent yet.
        if (s->first_open == nullptr && s->volume > s->limit) {
            // _log_suicide leaves before the update at the end of the function, so the offset has
            // to be recorded here.
            if (flagged) s->run->UpdateMaxLogOffset(offset);
            _log_suicide(LOG_EXIT_SYNC_END);
        }
    }
    if (flagged) s->run->UpdateMaxLogOffset(offset);
    return 1;
}

int SYNCRelease(a_logop_state* st, uint32_t, uint64_t) {
    a_logop_sync_state* s = S(st);
    // Also clears s->current, so row operations are ignored until SYNCSetConnection is called
    // again.
    freeConnection(s, s->current);
    return 1;
}

int SYNCStartup(a_logop_state* st, a_start_info* info) {
    a_logop_sync_state* s = S(st);
    if (info == nullptr) return 1;
    info->output = reinterpret_cast<void*>(s->output);
    info->param = s->param;
    info->msgrtn = s->msgrtn;
    return 1;
}

int SYNCBeginTransaction(a_logop_state* st, uint32_t) {
    a_logop_sync_state* s = S(st);
    if (s->current) openTransaction(s, &s->current->tran);
    return 1;
}

uint64_t SYNCGetConnection(a_logop_state* st) {
    // The record's address as a number. Given back to SYNCSetConnection as its state argument, it
    // makes this connection current again.
    return reinterpret_cast<uint64_t>(S(st)->current);
}

int SYNCSetConnection(a_logop_state* st, uint16_t id, VStore* store, void* state) {
    a_logop_sync_state* s = S(st);
    s->conn_id = id;
    s->store = store;
    // No state means a connection not seen before, which gets a fresh record with no flags set.
    s->current = state ? static_cast<Connection*>(state) : newConnection(s);
    return 1;
}

int SYNCInsideTrigger(a_logop_state*) {
    return 1;
}

// The entry's flag is 0 for STOP SYNCHRONIZATION DELETE, 1 for START.
int SYNCSynchronize(a_logop_state* st, uint32_t, uint32_t flag) {
    a_logop_sync_state* s = S(st);
    if (s->current == nullptr) return 1;
    // Kept on the connection, so it outlasts the transaction and holds until the opposite entry
    // arrives.
    if (flag == 0)
        s->current->flags |= CONN_DELETES_STOPPED;
    else
        s->current->flags &= uint8_t(~CONN_DELETES_STOPPED);
    return 1;
}

// At most size - 1 bytes of the value, terminated.
void copyText(char* out, size_t size, const a_log_value* v) {
    // For a 256-byte field, a 300-byte text is cut to 255 bytes and the terminator. A missing
    // value gives an empty string.
    const size_t n = v && v->bytes ? (v->length < size - 1 ? size_t(v->length) : size - 1) : 0;
    if (n) memcpy(out, v->bytes, n);
    out[n] = 0;
}

int SYNCGenericOp(a_logop_state* st, int kind, ...) {
    a_logop_sync_state* s = S(st);
    if (kind != 0 || s->current == nullptr) return 1;
    // The decoder hands the texts over as values: bytes and length, not terminated.
    va_list ap;
    va_start(ap, kind);
    const a_log_value* text1 = va_arg(ap, const a_log_value*);
    // Read only to step past it: the arguments have to be taken in the order and with the types
    // they were passed.
    va_arg(ap, const a_log_value*);
    const a_log_value* text3 = va_arg(ap, const a_log_value*);
    const uint32_t flags = va_arg(ap, uint32_t);
    va_end(ap);
    Connection* c = s->current;
    copyText(c->text1, sizeof c->text1, text1);
    copyText(c->text3, sizeof c->text3, text3);
    // Both bits: the connection applies a download, whose rows go back to no one.
    if ((flags & 0x1000001u) == 0x1000001u)
        c->flags |= CONN_NOT_UPLOADED;
    else
        c->flags &= uint8_t(~CONN_NOT_UPLOADED);
    return 1;
}

// Looks up every table's article again, so that bound() does not go on returning one found before
// the reset.
int SYNCScanReset(a_logop_state* st, void*) {
    a_logop_sync_state* s = S(st);
    if (s == nullptr) return 0;
    if (s->op)
        for (a_log_ring* e = s->op->tables.next; e != &s->op->tables; e = e->next) {
            auto* t = reinterpret_cast<a_log_table*>(e);
            t->sync_article = s->run->GetArticle(t->table_id);
        }
    return 1;
}

int SYNCSyncScriptVersionChange(a_logop_state* st, an_sv_change_list* changes, a_sv_table_list* tables) {
    a_logop_sync_state* s = S(st);
    // An answer of 1 ends the scan. The offset is recorded first, since nothing after _log_suicide
    // is counted on to run.
    if (s->run->ScriptVersionChange(changes, tables, s->op_pos) == 1) {
        s->run->UpdateMaxLogOffset(s->op_pos);
        _log_suicide(246);
    }
    return 1;
}

int SYNCTableDefn(a_logop_state* st, a_log_table* table) {
    S(st)->run->RedefineTable(table);
    return 1;
}

}  // namespace

// Constant-initialized, as the scanner's own tables are: other tables may copy it at start-up.
a_logop_interface LogSync = {
    SYNCScanStart,
    SYNCScanStop,
    SYNCSetOperationPos,
    STUBStatistic,
    STUBShutdown,
    SYNCInsert,
    SYNCUpdate,
    SYNCDelete,
    STUBText,
    STUBAutocommitDDL,
    STUBSubscriptionUser,
    STUBSubscription,
    SYNCInit,
    SYNCFini,
    SYNCTriggerBegin,
    SYNCTriggerEnd,
    SYNCResolveBegin,
    SYNCResolveEnd,
    STUBTextNoCommit,
    SYNCUndo,
    STUBCommit,
    STUBRollback,
    SYNCEndTransaction,
    STUBConnect,
    SYNCRelease,
    SYNCStartup,
    STUBCheckpoint,
    SYNCAdjustUndo,
    STUBReplicateCallBegin,
    STUBReplicateCallEnd,
    SYNCBeginTransaction,
    STUBFilterUser,
    STUBPassthroughUser,
    STUBPassthroughSubscription,
    STUBReceived,
    STUBInstallClass,
    SYNCGetConnection,
    SYNCSetConnection,
    STUBSetMoveTo,
    STUBAudit,
    STUBSetDate,
    STUBRemote,
    SYNCInsideTrigger,
    SYNCSynchronize,
    SYNCGenericOp,
    SYNCScanReset,
    STUBContTransaction,
    SYNCSyncScriptVersionChange,
    SYNCTableDefn,
    STUBBeginLoadTable,
    STUBEndLoadTable,
    STUBMTSPrepare,
    STUBUpgradeDatabase,
};

// Stores one value through w in the form its domain asks for. False means a domain with no such
// form, a missing value in a column that must have one, bytes of the wrong length or range, or a
// writer whose status is no longer RP_OK. Packer::pack calls it in both passes, so the result must
// not depend on whether there is an output buffer.
bool EncodeValue(rp_store_info* w, uint16_t domain, bool nullable, bool is_null, const void* value,
                 uint32_t length, uint16_t k) {
    const RPKind kind = RPKindForDomain(domain);
    if (kind == RPKind::kNone) return false;
    // A long value adds at most its null information to the pack; writeRecord puts its reference
    // after the row.
    if (kind == RPKind::kLong) {
        if (nullable) RPStoreBlobIDNulls(w, k);
        return w->status == RP_OK;
    }
    if (nullable) {
        // False means that nothing further is to be stored for this column, so the null value
        // pointer is not touched.
        if (!rp_detail::store_null(w, k)) return w->status == RP_OK;
    } else if (is_null) {
        return false;  // a column that cannot be null has no value
    }
    const auto* b = static_cast<const uint8_t*>(value);
    // The log's raw integers: 2 bytes for the short ones, 4 for the others.
    auto integer = [&](unsigned width, bool is_signed, uint64_t* out) {
        // Longer input is accepted, and only its first bytes are used.
        if (length < width) return false;
        uint64_t v = 0;
        // The bytes land at the low end of v, which relies on a little-endian machine.
        memcpy(&v, b, width);
        // Extends the sign: the two bytes FE FF give 0xFFFE, whose top bit is set, and become -2.
        // The width test avoids a shift by 64, which is undefined.
        if (is_signed && width < 8 && (v >> (8 * width - 1)) != 0) v |= ~0ull << (8 * width);
        *out = v;
        return true;
    };
    bool ok = true;
    uint64_t v = 0;
    switch (kind) {
        case RPKind::kSigned:
            if ((ok = integer(domain == 1 ? 2 : 4, true, &v))) RPStoreSLong(w, int32_t(int64_t(v)));
            break;
        case RPKind::kSigned64:
            if ((ok = integer(8, true, &v))) RPStoreSBig(w, int64_t(v));
            break;
        case RPKind::kUnsigned:
            // A tiny integer comes as the short ones do; only a value it can hold is one.
            if ((ok = integer(domain == 21 ? 4 : 2, false, &v))) {
                // Domain 19 is read as two bytes, so 200 is stored and 300 is refused, not cut to
                // its low byte.
                ok = domain != 19 || v <= 0xFF;
                if (ok) RPStoreLong(w, uint32_t(v));
            }
            break;
        case RPKind::kUnsigned64:
            if ((ok = integer(8, false, &v))) RPStoreBig(w, v);
            break;
        case RPKind::kNumeric:
            // The length byte plus 2 must be the whole length, the form in which Packer::pack
            // passes its decimals.
            ok = length >= 2 && uint32_t(b[0]) + 2 == length;
            if (ok) RPStoreNumeric(w, reinterpret_cast<const ap*>(b));
            break;
        case RPKind::kReal: {
            float f = 0;
            // Copied because the log's bytes need not be aligned for a float.
            if ((ok = length >= sizeof f)) memcpy(&f, b, 4), RPStoreReal(w, f);
            break;
        }
        case RPKind::kDouble: {
            double d = 0;
            if ((ok = length >= sizeof d)) memcpy(&d, b, 8), RPStoreDouble(w, d);
            break;
        }
        case RPKind::kDate:
            if ((ok = integer(4, false, &v))) {
                a_timestamp t{uint32_t(v), 0};
                RPStoreDate(w, &t);
            }
            break;
        case RPKind::kDatetime: {
            a_timestamp t{};
            if ((ok = length >= sizeof t)) {
                memcpy(&t, b, sizeof t);
                // Keeps the minutes within one day: 1500 becomes 60.
                if (domain == 14) t.minutes %= 1440;
                RPStoreDatetime(w, &t);
            }
            break;
        }
        case RPKind::kBit:
            ok = length >= 1;
            if (ok) RPStoreBit(w, b[0] != 0);
            break;
        case RPKind::kZoned: {
            a_ztimestamp z{};
            // Eight bytes of timestamp and two of offset, copied one by one so that padding in the
            // struct does not matter.
            if ((ok = length >= 10)) {
                memcpy(&z.ts, b, 8);
                memcpy(&z.offset, b + 8, 2);
                RPStoreDateTimeOffset(w, &z);
            }
            break;
        }
        case RPKind::kUUID:
            ok = length == 16;
            if (ok) RPStoreUUID_oty(w, b);
            break;
        case RPKind::kBytes:
            // Any length is accepted here, 0 included; a failure to store shows only in w->status.
            RPStoreBinary2(w, length, b);
            break;
        case RPKind::kNone:
        case RPKind::kLong:
            break;  // taken above
    }
    // ok speaks for the value and the status for the writer; both must hold.
    return ok && w->status == RP_OK;
}
