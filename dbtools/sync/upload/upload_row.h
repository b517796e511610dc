// Row records of the upload, as the log handlers write them and the merge table and the emission
// read them: u8 operation code, three unused bytes, u32 offset of the blob part (12 plus the
// row-pack length), u32 total length (the blob part's offset plus 8 per blob), the row pack
// (primary-key columns first, then the other published columns, each in the article's order),
// then one 8-byte blob position per non-null long value (u32 page, u16 offset, two zero bytes).
// Integers are little-endian. An update is two records: code 3 (or 19) with the old row, then
// code 1 with the new row. Plain functions: thread-compatible.
#pragma once
#include <cstdint>

#include "db/rowpack/rowpack.h"
#include "dbtools/log/hashlog.h"

enum : uint8_t {
    UPLOAD_INSERT = 1,
    UPLOAD_DELETE = 2,
    UPLOAD_UPDATE = 3,
    UPLOAD_INSERT_OUTSIDE = 18,  // the publication's article does not carry the row
    UPLOAD_UPDATE_OUTSIDE = 19,
    UPLOAD_DELETE_OUTSIDE = 20,
    UPLOAD_SENT = 22,
    UPLOAD_NONE = 23,  // also ends the publication lists of an upload entry
    UPLOAD_OTHER_PUB = 24,
};

constexpr uint32_t kRowRecordHeader = 12;
constexpr uint32_t kBlobRef = 8;

struct RowRecordView {
    uint8_t code;
    const uint8_t* pack;
    uint32_t pack_length;
    const uint8_t* blobs;  // blob_count positions of kBlobRef bytes
    uint32_t blob_count;
    uint32_t total;  // bytes of the record
};

// 1 when the bytes start with a whole, consistent record (a damaged one gives 0).
int ParseRowRecord(const uint8_t* bytes, uint32_t available, RowRecordView* out);
// The header of a record with a pack of the length and that many blobs.
void PutRowRecordHeader(uint8_t* at, uint8_t code, uint32_t pack_length, uint32_t blob_count);
void PutBlobRef(uint8_t* at, a_hash_pos position);
a_hash_pos GetBlobRef(const uint8_t* at);

// Long values travel outside the pack: only their null bit, and only when nullable.
bool IsBlobDomain(unsigned domain);

// One value of a row pack as its domain reads it (which fields hold it follows the domain).
struct PackValue {
    bool null;
    int64_t i;
    uint64_t u;
    double d;              // both floating-point domains
    a_timestamp t;         // dates, times, timestamps (the zoned one's too)
    a_ztimestamp z;        // timestamp with offset
    const uint8_t* bytes;  // strings and binaries, where they lie in the pack
    uint32_t length;
    alignas(8) uint8_t bytes_in[AP_MAX_BYTES + 8];  // a decimal (`ap`) or a UUID's 16 bytes
};

// Reads one value of the domain; the reader's null outputs take the null bit at k. A long value
// is only its null bit. False when the cursor failed or the domain cannot stand in a row pack.
bool ReadPackValue(rp_retrieve_info* from, unsigned domain, bool nullable, uint16_t k, PackValue* out);
// Writes a value ReadPackValue gave; the writer's null indicators must be the reader's outputs.
bool WritePackValue(rp_store_info* to, unsigned domain, bool nullable, uint16_t k, const PackValue& v);
// Copies one value of the domain from reader to writer; the reader's null outputs must be the
// writer's null indicators, k the column's place in them. False when a cursor failed or the
// domain cannot stand in a row pack.
bool CopyPackValue(rp_retrieve_info* from, rp_store_info* to, unsigned domain, bool nullable, uint16_t k);
