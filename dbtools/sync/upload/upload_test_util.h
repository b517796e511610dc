// A published table of the upload's tests and the row records of its rows, written with the
// row-pack writer the way the log handlers write them: the key column first, then the others.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "db/rowpack/rowpack.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/upload/upload_row.h"

namespace upload_test {

// id INT (key), val VARCHAR NULL, doc LONG BINARY NULL.
struct Table {
    Column columns[3];
    Article article;
    explicit Table(uint32_t id = 700) {
        columns[0].name = "id";
        columns[1].name = "val";
        columns[2].name = "doc";
        columns[0].domain = 2;
        columns[0].flags = Column::PRIMARY_KEY;
        columns[1].domain = 7;
        columns[1].flags = Column::NULLABLE;
        columns[2].domain = 16;
        columns[2].flags = Column::NULLABLE;
        article.table_id = id;
        article.columns = columns;
        article.column_count = 3;
    }
};

inline uint16_t rowBitmap() {
    return RPBitmapBytes(
        uint32_t(RPBitsForDomain(2, false) + RPBitsForDomain(7, true) + RPBitsForDomain(16, true)));
}

struct Row {
    int32_t id = 0;
    std::string val;  // "~": null
    bool has_doc = false;
    a_hash_pos doc = HASH_POS_EMPTY;
};

inline std::vector<uint8_t> record(uint8_t code, const Row& row) {
    uint8_t nulls[1] = {uint8_t((row.val == "~" ? 2 : 0) | (row.has_doc ? 0 : 4))};
    std::vector<uint8_t> out(kRowRecordHeader + 64 + row.val.size());
    rp_store_info w;
    RPStoreInit(&w, 0, out.data() + kRowRecordHeader, nulls, rowBitmap(), out.size() - kRowRecordHeader);
    RPStoreSLong(&w, row.id);
    RPStoreBinary2Nulls(&w, uint32_t(row.val.size()), row.val.data(), 1);
    RPStoreBlobIDNulls(&w, 2);
    const uint32_t blobs = row.has_doc ? 1 : 0;
    PutRowRecordHeader(out.data(), code, w.size, blobs);
    out.resize(kRowRecordHeader + w.size + blobs * kBlobRef);
    if (blobs) PutBlobRef(out.data() + kRowRecordHeader + w.size, row.doc);
    return out;
}

inline std::vector<uint8_t> records(uint8_t code, const Row& a, const Row* b = nullptr) {
    std::vector<uint8_t> out = record(code, a);
    if (b) {
        std::vector<uint8_t> second = record(UPLOAD_INSERT, *b);
        out.insert(out.end(), second.begin(), second.end());
    }
    return out;
}

// "code:id=val" for each record of a stored row, blobs as "+doc"; "?" for what cannot be read.
inline std::string describe(const uint8_t* bytes, uint32_t length) {
    std::string out;
    while (length > 0) {
        RowRecordView v;
        if (!ParseRowRecord(bytes, length, &v)) return out + "?";
        uint8_t nulls[1] = {0};
        rp_retrieve_info r;
        RPRetrieveInit(&r, 0, nulls, v.pack, v.pack_length, rowBitmap());
        int32_t id = RPRetrieveSLong(&r);
        uint32_t n = 0;
        const uint8_t* val = RPRetrieveBinaryViewNulls(&r, &n, 1);
        bool doc = RPRetrieveBlobIDNulls(&r, 2);
        if (r.status != RP_OK) return out + "?";
        if (!out.empty()) out += " ";
        out += std::to_string(v.code) + ":" + std::to_string(id) + "=" +
               (val ? std::string(reinterpret_cast<const char*>(val), n) : std::string("~"));
        if (doc) out += "+doc";
        bytes += v.total;
        length -= v.total;
    }
    return out;
}

}  // namespace upload_test
