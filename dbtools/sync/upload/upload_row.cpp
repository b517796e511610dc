/*
 * Builds and takes apart the upload's row records, and moves single column values between a row
 * pack and a PackValue. The domain's RPKind selects which PackValue field is used, and the reading
 * and writing switches must agree on it for each kind. Values are taken one after another from a
 * cursor, so callers have to go through the columns in pack order. Long values contribute at most
 * a null bit here; their positions are handled by the blob reference functions. Cursor failures
 * surface through the status checked at the end of each call.
 */
#include "dbtools/sync/upload/upload_row.h"

namespace {

// Going byte by byte makes the record independent of the host's byte order and lets fields sit at
// unaligned addresses.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// A 20-byte pack with two blobs has blob_offset 32 and total 48. The bounds are tested before the
// subtraction, which is unsigned and would wrap if total were smaller. Bytes after total are
// allowed, so a caller can step through consecutive records by it. The code byte isn't judged. The
// view points into the input, and on 0 it is left untouched.
int ParseRowRecord(const uint8_t* bytes, uint32_t available, RowRecordView* out) {
    if (available < kRowRecordHeader) return 0;
    uint32_t blob_offset = get32(bytes + 4), total = get32(bytes + 8);
    if (blob_offset < kRowRecordHeader || total < blob_offset || total > available ||
        (total - blob_offset) % kBlobRef != 0)
        return 0;
    out->code = bytes[0];
    out->pack = bytes + kRowRecordHeader;
    out->pack_length = blob_offset - kRowRecordHeader;
    out->blobs = bytes + blob_offset;
    out->blob_count = (total - blob_offset) / kBlobRef;
    out->total = total;
    return 1;
}

// Fills only the 12 header bytes; the pack and the blob references are the caller's to place. The
// total must fit in 32 bits.
void PutRowRecordHeader(uint8_t* at, uint8_t code, uint32_t pack_length, uint32_t blob_count) {
    at[0] = code;
    at[1] = at[2] = at[3] = 0;
    put32(at + 4, kRowRecordHeader + pack_length);
    put32(at + 8, kRowRecordHeader + pack_length + blob_count * kBlobRef);
}

// Page 5 with offset 0x0102 becomes 05 00 00 00 02 01 00 00. GetBlobRef ignores the last two
// bytes.
void PutBlobRef(uint8_t* at, a_hash_pos position) {
    put32(at, position.page);
    at[4] = uint8_t(position.offset);
    at[5] = uint8_t(position.offset >> 8);
    at[6] = at[7] = 0;
}

a_hash_pos GetBlobRef(const uint8_t* at) {
    return a_hash_pos{get32(at), uint16_t(at[4] | at[5] << 8)};
}

bool IsBlobDomain(unsigned domain) {
    return RPKindForDomain(domain) == RPKind::kLong;
}

bool ReadPackValue(rp_retrieve_info* r, unsigned domain, bool n, uint16_t k, PackValue* v) {
    const RPKind kind = RPKindForDomain(domain);
    v->null = false;
    if (kind == RPKind::kNone) return false;
    if (kind == RPKind::kLong) {
        // The null bit is read only for a nullable column; otherwise the cursor doesn't move. The
        // call's result is true for a value that is present, hence the negation.
        v->null = n && !RPRetrieveBlobIDNulls(r, k);
        return r->status == RP_OK;
    }
    // The null bit first, with the value only when it is clear.
    if (n && !rp_detail::retrieve_null(r, k)) {
        // No value is read after a set null bit, and the other fields of v keep whatever they
        // held.
        v->null = true;
        return r->status == RP_OK;
    }
    switch (kind) {
        case RPKind::kSigned:
            v->i = RPRetrieveSLong(r);
            break;
        case RPKind::kSigned64:
            v->i = RPRetrieveSBig(r);
            break;
        case RPKind::kZoned:
            // The timestamp is copied to t as well, so code that looks only at t also works for
            // the zoned domain.
            if (RPRetrieveDateTimeOffset(r, &v->z)) v->t = v->z.ts;
            break;
        case RPKind::kBit:
            v->u = RPRetrieveBit(r) ? 1 : 0;
            break;
        case RPKind::kNumeric:
            RPRetrieveNumeric(r, reinterpret_cast<ap*>(v->bytes_in));
            break;
        case RPKind::kReal:
            v->d = RPRetrieveReal(r);
            break;
        case RPKind::kDouble:
            v->d = RPRetrieveDouble(r);
            break;
        case RPKind::kDate:
            RPRetrieveDate(r, &v->t);
            break;
        case RPKind::kDatetime:
            RPRetrieveDatetime(r, &v->t);
            break;
        case RPKind::kUnsigned:
            v->u = RPRetrieveLong(r);
            break;
        case RPKind::kUnsigned64:
            v->u = RPRetrieveBig(r);
            break;
        case RPKind::kUUID:
            RPRetrieveBytes(r, v->bytes_in, 16);
            break;
        case RPKind::kBytes:
            // This is a view, not a copy: v->bytes is good only as long as the pack's memory is.
            v->bytes = RPRetrieveBinaryView(r, &v->length);
            break;
        case RPKind::kNone:
        case RPKind::kLong:
            break;  // taken above
    }
    return r->status == RP_OK;
}

// The null state comes from the writer's indicators at k; v.null isn't consulted. Setting that
// flag alone therefore doesn't make a column null.
bool WritePackValue(rp_store_info* w, unsigned domain, bool n, uint16_t k, const PackValue& v) {
    const RPKind kind = RPKindForDomain(domain);
    if (kind == RPKind::kNone) return false;
    if (kind == RPKind::kLong) {
        if (n) RPStoreBlobIDNulls(w, k);
        return w->status == RP_OK;
    }
    // A false result means the column is null: its bit is stored and no value may follow, matching
    // what ReadPackValue expects.
    if (n && !rp_detail::store_null(w, k)) return w->status == RP_OK;
    switch (kind) {
        case RPKind::kSigned:
            RPStoreSLong(w, int32_t(v.i));
            break;
        case RPKind::kSigned64:
            RPStoreSBig(w, v.i);
            break;
        case RPKind::kZoned:
            RPStoreDateTimeOffset(w, &v.z);
            break;
        case RPKind::kBit:
            RPStoreBit(w, v.u != 0);
            break;
        case RPKind::kNumeric:
            RPStoreNumeric(w, reinterpret_cast<const ap*>(v.bytes_in));
            break;
        case RPKind::kReal:
            // The double came from widening a float, so narrowing it back loses nothing.
            RPStoreReal(w, float(v.d));
            break;
        case RPKind::kDouble:
            RPStoreDouble(w, v.d);
            break;
        case RPKind::kDate:
            RPStoreDate(w, &v.t);
            break;
        case RPKind::kDatetime:
            RPStoreDatetime(w, &v.t);
            break;
        case RPKind::kUnsigned:
            RPStoreLong(w, uint32_t(v.u));
            break;
        case RPKind::kUnsigned64:
            RPStoreBig(w, v.u);
            break;
        case RPKind::kUUID:
            RPStoreUUID_oty(w, v.bytes_in);
            break;
        case RPKind::kBytes:
            RPStoreBinary2(w, v.length, v.bytes);
            break;
        case RPKind::kNone:
        case RPKind::kLong:
            break;  // taken above
    }
    return w->status == RP_OK;
}

// Strings go straight from the source pack to the writer through the view in v. A failed read
// skips the write.
bool CopyPackValue(rp_retrieve_info* r, rp_store_info* w, unsigned domain, bool n, uint16_t k) {
    PackValue v;
    return ReadPackValue(r, domain, n, k, &v) && WritePackValue(w, domain, n, k, v);
}
