#include "dbtools/sync/upload/upload_row.h"

namespace {

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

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

void PutRowRecordHeader(uint8_t* at, uint8_t code, uint32_t pack_length, uint32_t blob_count) {
    at[0] = code;
    at[1] = at[2] = at[3] = 0;
    put32(at + 4, kRowRecordHeader + pack_length);
    put32(at + 8, kRowRecordHeader + pack_length + blob_count * kBlobRef);
}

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
    switch (domain) {
        case 10:
        case 12:
        case 16:
        case 31:
        case 32:
        case 36:
            return true;
        default:
            return false;
    }
}

namespace {

// How a domain's values stand in a row pack.
enum class PackKind {
    kNone,
    kLong,
    kSLong,
    kSBig,
    kZoned,
    kBit,
    kNumeric,
    kReal,
    kDouble,
    kDate,
    kDatetime,
    kULong,
    kUBig,
    kUUID,
    kBytes
};

PackKind kindOf(unsigned domain) {
    if (IsBlobDomain(domain)) return PackKind::kLong;
    switch (domain) {
        case 1:
        case 2:
            return PackKind::kSLong;
        case 20:
            return PackKind::kSBig;
        case 26:
            return PackKind::kZoned;
        case 24:
            return PackKind::kBit;
        case 3:
        case 27:
            return PackKind::kNumeric;
        case 4:
            return PackKind::kReal;
        case 5:
            return PackKind::kDouble;
        case 6:
            return PackKind::kDate;
        case 13:
        case 14:
            return PackKind::kDatetime;
        case 19:
        case 21:
        case 22:
            return PackKind::kULong;
        case 23:
            return PackKind::kUBig;
        case 29:
            return PackKind::kUUID;
        case 7:
        case 8:
        case 9:
        case 11:
        case 25:
        case 28:
        case 30:
        case 33:
        case 34:
        case 35:
        case 42:
            return PackKind::kBytes;
        default:
            return PackKind::kNone;
    }
}

}  // namespace

bool ReadPackValue(rp_retrieve_info* r, unsigned domain, bool n, uint16_t k, PackValue* v) {
    const PackKind kind = kindOf(domain);
    v->null = false;
    if (kind == PackKind::kNone) return false;
    if (kind == PackKind::kLong) {
        v->null = n && !RPRetrieveBlobIDNulls(r, k);
        return r->status == RP_OK;
    }
    // The null bit first, with the value only when it is clear.
    if (n && !rp_detail::retrieve_null(r, k)) {
        v->null = true;
        return r->status == RP_OK;
    }
    switch (kind) {
        case PackKind::kSLong:
            v->i = RPRetrieveSLong(r);
            break;
        case PackKind::kSBig:
            v->i = RPRetrieveSBig(r);
            break;
        case PackKind::kZoned:
            if (RPRetrieveDateTimeOffset(r, &v->z)) v->t = v->z.ts;
            break;
        case PackKind::kBit:
            v->u = RPRetrieveBit(r) ? 1 : 0;
            break;
        case PackKind::kNumeric:
            RPRetrieveNumeric(r, reinterpret_cast<ap*>(v->bytes_in));
            break;
        case PackKind::kReal:
            v->d = RPRetrieveReal(r);
            break;
        case PackKind::kDouble:
            v->d = RPRetrieveDouble(r);
            break;
        case PackKind::kDate:
            RPRetrieveDate(r, &v->t);
            break;
        case PackKind::kDatetime:
            RPRetrieveDatetime(r, &v->t);
            break;
        case PackKind::kULong:
            v->u = RPRetrieveLong(r);
            break;
        case PackKind::kUBig:
            v->u = RPRetrieveBig(r);
            break;
        case PackKind::kUUID:
            RPRetrieveBytes(r, v->bytes_in, 16);
            break;
        default:
            v->bytes = RPRetrieveBinaryView(r, &v->length);
            break;
    }
    return r->status == RP_OK;
}

bool WritePackValue(rp_store_info* w, unsigned domain, bool n, uint16_t k, const PackValue& v) {
    const PackKind kind = kindOf(domain);
    if (kind == PackKind::kNone) return false;
    if (kind == PackKind::kLong) {
        if (n) RPStoreBlobIDNulls(w, k);
        return w->status == RP_OK;
    }
    if (n && !rp_detail::store_null(w, k)) return w->status == RP_OK;
    switch (kind) {
        case PackKind::kSLong:
            RPStoreSLong(w, int32_t(v.i));
            break;
        case PackKind::kSBig:
            RPStoreSBig(w, v.i);
            break;
        case PackKind::kZoned:
            RPStoreDateTimeOffset(w, &v.z);
            break;
        case PackKind::kBit:
            RPStoreBit(w, v.u != 0);
            break;
        case PackKind::kNumeric:
            RPStoreNumeric(w, reinterpret_cast<const ap*>(v.bytes_in));
            break;
        case PackKind::kReal:
            RPStoreReal(w, float(v.d));
            break;
        case PackKind::kDouble:
            RPStoreDouble(w, v.d);
            break;
        case PackKind::kDate:
            RPStoreDate(w, &v.t);
            break;
        case PackKind::kDatetime:
            RPStoreDatetime(w, &v.t);
            break;
        case PackKind::kULong:
            RPStoreLong(w, uint32_t(v.u));
            break;
        case PackKind::kUBig:
            RPStoreBig(w, v.u);
            break;
        case PackKind::kUUID:
            RPStoreUUID_oty(w, v.bytes_in);
            break;
        default:
            if (v.bytes) RPStoreBinary2(w, v.length, v.bytes);
            break;
    }
    return w->status == RP_OK;
}

bool CopyPackValue(rp_retrieve_info* r, rp_store_info* w, unsigned domain, bool n, uint16_t k) {
    PackValue v;
    return ReadPackValue(r, domain, n, k, &v) && WritePackValue(w, domain, n, k, v);
}
