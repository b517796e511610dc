// Row records merged per row: operations (u8 operation code, u8 length, that many bytes of row
// records) of one table (id INT key, val VARCHAR NULL, doc LONG VARCHAR NULL) go into a merge table
// with a blob store; the pending rows are read back and dropped. Records that do not hold
// together are refused; nothing is read outside them, and blob positions that name nothing
// change nothing.
// The merge's promise, checked against a model of each row's history when the operations are
// inserts, deletes, updates and "sent" marks: a refused operation changes nothing; a row's pending
// operation follows from whether it existed before its first pending operation and exists after
// its last (insert: not before, after; delete: before, not after; update: both; neither: no entry),
// and holds the row as it was before the first (delete, update) and as the last left it (insert,
// update); a "sent" mark drops what was pending. A delete of a row already deleted is a history the
// merge cannot hold: it asks for a rescan, and the model stops there.
// An operation whose code has bit 0x40 set is followed by a u16 (little-endian) repeat count and
// comes count + 1 times, the key's magnitude one higher each time (12,000 repetitions in all): enough
// rows for the merge table to outgrow its first buckets (10,003) within a short input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "db/rowpack/rowpack.h"
#include "dbtools/log/vstore.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/upload/blob_store.h"
#include "dbtools/sync/upload/update_merger.h"
#include "dbtools/sync/upload/upload_row.h"

namespace {

short quiet(const char*) {
    return 0;
}
void no_exit(int) {}

struct Row {
    bool existed = false, exists = false;
    std::string before, after;  // records without their code byte
};

// The key of a record's row (its first column), read from its pack as the table lays it out.
bool key_of(const uint8_t* records, uint32_t length, int32_t* id) {
    RowRecordView v;
    if (!ParseRowRecord(records, length, &v)) return false;
    const uint32_t bits =
        uint32_t(RPBitsForDomain(2, false) + RPBitsForDomain(7, true) + RPBitsForDomain(16, true));
    uint8_t nulls[1];
    rp_retrieve_info r;
    RPRetrieveInit(&r, 0, nulls, v.pack, v.pack_length, RPBitmapBytes(bits));
    *id = RPRetrieveSLong(&r);
    return r.status == RP_OK;
}

// The id a merge-table key names: the table id, then a pack of the key column alone.
bool key_id(const uint8_t* key, uint32_t length, int32_t* id) {
    rp_retrieve_info r;
    RPRetrieveInit(&r, 0, nullptr, key, length, 0);
    if (RPRetrieveUINT32(&r) != 700 || r.status != RP_OK) return false;
    const uint8_t* pack = r.data;
    RPRetrieveInit(&r, 0, nullptr, pack, size_t(key + length - pack),
                   RPBitmapBytes(uint32_t(RPBitsForDomain(2, false))));
    *id = RPRetrieveSLong(&r);
    return r.status == RP_OK && r.data == key + length;
}

std::string record(const uint8_t* at, uint32_t length, size_t which) {
    RowRecordView v;
    for (size_t i = 0;; ++i) {
        if (!ParseRowRecord(at, length, &v)) std::abort();
        if (i == which) return std::string(reinterpret_cast<const char*>(at) + 1, v.total - 1);
        at += v.total;
        length -= v.total;
    }
}

// The records with the key's magnitude raised by `step` (its sign bit, in the bitmap, stays): every
// record of the operation, each written again around the new number. False when a record or its
// key does not read, or the number would leave the key's range.
bool rekey(const uint8_t* records, uint32_t length, uint32_t step, std::vector<uint8_t>* out) {
    out->clear();
    const uint16_t bitmap = RPBitmapBytes(
        uint32_t(RPBitsForDomain(2, false) + RPBitsForDomain(7, true) + RPBitsForDomain(16, true)));
    while (length > 0) {
        RowRecordView v;
        if (!ParseRowRecord(records, length, &v)) return false;
        uint8_t nulls[1];
        rp_retrieve_info r;
        RPRetrieveInit(&r, 0, nulls, v.pack, v.pack_length, bitmap);
        const uint8_t* number = v.pack + bitmap;
        const uint32_t magnitude = RPRetrieveUINT32(&r);
        if (r.status != RP_OK || magnitude > 0x7fffffffu - step) return false;
        uint8_t scratch[16];
        rp_store_info w;
        RPStoreInit(&w, 0, scratch, nullptr, 0, sizeof scratch);
        RPStoreUINT32(&w, magnitude + step);
        const size_t rest = size_t(v.pack + v.pack_length - r.data);
        const uint32_t pack_length = uint32_t(bitmap + w.size + rest);
        const size_t at = out->size();
        out->resize(at + kRowRecordHeader);
        PutRowRecordHeader(out->data() + at, v.code, pack_length, v.blob_count);
        out->insert(out->end(), v.pack, number);
        out->insert(out->end(), scratch, scratch + w.size);
        out->insert(out->end(), r.data, r.data + rest);
        out->insert(out->end(), v.blobs, v.blobs + size_t(v.blob_count) * kBlobRef);
        records += v.total;
        length -= v.total;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Column columns[3];
    columns[0].name = "id";
    columns[0].domain = 2;
    columns[0].flags = Column::PRIMARY_KEY;
    columns[1].name = "val";
    columns[1].domain = 7;
    columns[1].flags = Column::NULLABLE;
    columns[2].name = "doc";
    columns[2].domain = 16;
    columns[2].flags = Column::NULLABLE;
    Article article;
    article.table_id = 700;
    article.columns = columns;
    article.column_count = 3;

    VEnvironment env = {quiet, quiet, quiet, quiet, no_exit, 0, nullptr};
    VAdmin admin;
    if (!admin.init(&env, nullptr, 0, 0, nullptr)) return 0;
    VStore* store = admin.create(TC_PAGE_STORE);
    AccountManager accounts;
    accounts.init(nullptr);
    accounts.create(700, store);
    {
        SyncBlobMgrLite blobs(admin.manager(), 0);
        // A few real blobs, so that some positions in the input may name one.
        for (int i = 0; i < 3; ++i) {
            blobs.CreateBlob();
            blobs.AddToBlob("long value", 10);
            uint32_t n;
            blobs.CloseBlob(&n);
        }
        UpdateMerger merger(admin.manager(), &blobs, 0);
        std::map<int32_t, Row> model;
        bool modelled = true;  // every operation one the model knows, and no rescan asked for
        std::vector<uint8_t> again;
        // Repetitions in all: past the first buckets, and the run stays short.
        uint32_t repeats = 0, step = 0, budget = 12000;
        const uint8_t* given = nullptr;
        size_t given_length = 0, length = 0;
        uint8_t code = 0;
        for (size_t at = 0;;) {
            const uint8_t* records;
            if (step < repeats) {
                ++step;
                if (!rekey(given, uint32_t(given_length), step, &again)) {
                    repeats = step = 0;
                    continue;
                }
                records = again.data();
                length = again.size();
            } else {
                if (at + 2 > size) break;
                code = data[at];
                length = data[at + 1];
                at += 2;
                repeats = step = 0;
                if (code & 0x40) {
                    if (at + 2 > size) break;
                    repeats = std::min(uint32_t(data[at] | data[at + 1] << 8), budget);
                    budget -= repeats;
                    at += 2;
                    code &= uint8_t(~0x40);
                }
                if (length > size - at) break;
                given = records = data + at;
                given_length = length;
                at += length;
            }
            BlobRefCnt counters;
            const bool by_trigger = code & 0x80;
            const bool merged =
                merger.AddUpdate(store, records, code, uint32_t(length), &article, &counters, by_trigger);
            if (merged)
                UpdateMerger::RefBlobs(&blobs, records, uint32_t(length), counters.first - 1,
                                       counters.second - 1);
            int32_t id = 0;
            if (!merged) continue;  // refused: the model stays as it was
            if ((code != 1 && code != 2 && code != 3 && code != 22) ||
                !key_of(records, uint32_t(length), &id)) {
                modelled = false;
                continue;
            }
            auto found = model.find(id);
            if (code == 22) {
                if (found != model.end()) model.erase(found);
                continue;
            }
            if (found == model.end()) {
                if (by_trigger) continue;  // a trigger's operation on a row with nothing pending
                Row r;
                r.existed = code != 1;
                if (r.existed) r.before = record(records, uint32_t(length), 0);
                found = model.emplace(id, r).first;
            } else if (code == 2 && !found->second.exists) {
                modelled = false;  // deleted twice: a rescan is asked for
            }
            Row& r = found->second;
            r.exists = code != 2;
            r.after = code == 1   ? record(records, uint32_t(length), 0)
                      : code == 3 ? record(records, uint32_t(length), 1)
                                  : std::string();
            if (!r.existed && !r.exists) model.erase(found);
        }
        if (merger.mergeOverflow()) modelled = false;
        size_t seen = 0;
        merger.forEach([&](uint8_t kind, a_v_entry_hdl h, const uint8_t* key, uint32_t key_length) {
            const uint8_t* bytes;
            uint32_t n;
            const bool read = merger.ReadRow(store, h, &bytes, &n);
            if (!modelled) return;
            int32_t id = 0;
            if (!read || !key_id(key, key_length, &id)) std::abort();
            const auto found = model.find(id);
            if (found == model.end()) std::abort();  // an entry no history leaves
            const Row& r = found->second;
            const uint8_t want = r.existed && r.exists ? PENDING_UPDATE
                                 : r.existed           ? PENDING_DELETE
                                                       : PENDING_INSERT;
            if (kind != want) std::abort();
            const std::string first = record(bytes, n, 0);
            if (first != (r.existed ? r.before : r.after)) std::abort();
            if (kind == PENDING_UPDATE && record(bytes, n, 1) != r.after) std::abort();
            ++seen;
        });
        if (modelled && seen != model.size()) std::abort();
        merger.RemoveUploadedOps(&accounts);
    }
    admin.destroy(store);
    admin.fini();
    return 0;
}
