// Row packs: the compact image of one table row (or of its primary key) that the synchronization
// client uploads, keeps in its merge table and downloads. A bitmap of B bytes (null, sign and bit
// values, least significant bit first, in call order) is followed by the values, byte-aligned:
// base-128 varints for integers, dates and lengths, big-endian IEEE floats, decimals as their
// record lies, byte strings after a varint length, UUIDs as 16 bytes.
// The library knows no tables: writer and reader make the same calls in the same order, one per
// column, by the column's domain.
// - The writer runs over an output buffer of a known capacity, or without one (a size-only pass
//   that counts exactly the bytes the real pass writes).
// - The reader is bounded by the end of the image: every bit, varint and length is checked
//   against what remains; a damaged image sets RP_DAMAGED, after which every read yields 0 (or
//   null) and moves nothing. Nothing is ever read outside [input, input + length).
// - A writer asked to write past its capacity, or something the format cannot carry (a UUID
//   record not 16 bytes long, a string above 131068 bytes), sets RP_OVERFLOW / RP_BAD_VALUE the
//   same way.
// Plain functions over caller-owned cursors: thread-compatible, no allocation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "utils/decimal/ap.h"
#include "utils/time/timestamp.h"

constexpr uint32_t MAX_RP_OTY_STRING = 131068;
constexpr uint8_t RP_FORMAT_VERSION = 2;  // as announced by ROWPACK_FORMAT
constexpr uint16_t RP_FLAG_SCRAMBLE = 0x0001;

// Cursor states (`status` of both cursors); the first failure stays.
enum : uint8_t {
    RP_OK = 0,
    RP_DAMAGED = 1,    // reader: the image ends early or holds a value the format cannot mean
    RP_OVERFLOW = 2,   // writer: the output buffer is too small
    RP_BAD_VALUE = 3,  // writer: a value the format cannot carry
};

// A byte string as the value arrays of the client hold it. For the writer `data` points at
// `length` bytes; for the reader at a buffer of the capacity the call names.
struct rp_bytes {
    uint16_t length;
    uint8_t* data;
};

struct rp_store_info {
    uint8_t* data;         // next value byte; null in the size-only pass
    uint8_t* bitmap;       // start of the pack
    const uint8_t* nulls;  // the caller's null indicators (bit k set: column k is null)
    uint16_t next_bit;
    uint32_t size;  // bytes of the pack so far, bitmap included
    uint16_t flags;
    uint8_t scramble;        // running state of the byte scrambler
    uint8_t block_scramble;  // running state of the block scrambler
    // Bounds (not part of the format).
    uint8_t* end;
    uint32_t bitmap_bits;
    uint8_t status;
};

struct rp_retrieve_info {
    const uint8_t* data;    // next value byte
    const uint8_t* bitmap;  // start of the pack
    uint8_t* null_out;      // the caller's null outputs, or null
    uint16_t next_bit;
    uint16_t flags;
    uint8_t scramble;
    // Bounds (not part of the format).
    const uint8_t* end;
    uint32_t bitmap_bits;
    uint8_t status;
};

// How the values of a column domain stand in a row pack: the one table the writers and readers of
// every caller (the upload's emission, the merge's copy, the download's decoding) switch over, so
// that no domain is known to one of them and forgotten by another.
enum class RPKind : uint8_t {
    kNone,        // the code cannot stand in a row pack
    kLong,        // long values: only the null bit, the value travels outside
    kSigned,      // signed 16- and 32-bit integers: sign bit, 32-bit varint magnitude
    kSigned64,    // signed 64-bit integer: sign bit, 64-bit varint magnitude
    kZoned,       // timestamp with offset
    kBit,         // the value is its bitmap bit
    kNumeric,     // exact decimal as its record lies
    kReal,        // 32-bit float
    kDouble,      // 64-bit float
    kDate,        // minutes
    kDatetime,    // timestamp and time: microseconds, minutes
    kUnsigned,    // unsigned 8-, 16- and 32-bit integers: 32-bit varint
    kUnsigned64,  // unsigned 64-bit integer: 64-bit varint
    kUUID,        // 16 bytes, no length
    kBytes,       // character and binary strings (national ones too): length, bytes
};
RPKind RPKindForDomain(unsigned domain);
// Bitmap bits a column of the domain takes; -1 for a code that cannot stand in a row pack.
int RPBitsForDomain(unsigned domain, bool nullable);
// Bitmap bytes for a number of bits.
inline uint16_t RPBitmapBytes(uint32_t bits) {
    return static_cast<uint16_t>((bits + 7) / 8);
}

// output null: the size-only pass (capacity unused). The bitmap is zeroed.
void RPStoreInit(rp_store_info* info, uint16_t flags, void* output, const uint8_t* nulls,
                 uint16_t bitmap_bytes, size_t capacity);
// Fails at once (RP_DAMAGED) when the image is shorter than its bitmap.
void RPRetrieveInit(rp_retrieve_info* info, uint16_t flags, uint8_t* null_out, const void* input,
                    size_t length, uint16_t bitmap_bytes);
// Moves a reader to an image copied elsewhere; the bit count and state carry over.
void RPRetrieveReinit(rp_retrieve_info* info, const void* data, const void* bitmap, const void* end);

// The byte scrambler of flag bit 0: XOR with a running byte state.
void RPInitObfuscateBlock(uint8_t* state);
uint8_t RPObfuscate(uint8_t* state, uint8_t byte);
uint8_t RPUnobfuscate(uint8_t* state, uint8_t byte);
void RPObfuscateBlock(uint8_t* state, void* bytes, size_t n);
void RPObfuscateBlockCpy(uint8_t* state, void* out, const void* in, size_t n);

namespace rp_detail {

inline bool null_bit(const uint8_t* bits, uint16_t k) {
    return bits != nullptr && ((bits[k >> 3] >> (k & 7)) & 1) != 0;
}
inline void set_out_bit(uint8_t* bits, uint16_t k, bool v) {
    if (bits == nullptr) return;
    uint8_t m = static_cast<uint8_t>(1u << (k & 7));
    bits[k >> 3] = static_cast<uint8_t>(v ? bits[k >> 3] | m : bits[k >> 3] & ~m);
}

void store_fail(rp_store_info* info, uint8_t status);
void retrieve_fail(rp_retrieve_info* info);

inline void put_bit(rp_store_info* info, bool v) {
    uint32_t b = info->next_bit;
    if (b >= info->bitmap_bits) {
        store_fail(info, RP_OVERFLOW);
        return;
    }
    info->next_bit = static_cast<uint16_t>(b + 1);
    if (v && info->bitmap != nullptr) info->bitmap[b >> 3] |= static_cast<uint8_t>(1u << (b & 7));
}

inline bool get_bit(rp_retrieve_info* info) {
    uint32_t b = info->next_bit;
    if (b >= info->bitmap_bits) {
        retrieve_fail(info);
        return false;
    }
    info->next_bit = static_cast<uint16_t>(b + 1);
    return ((info->bitmap[b >> 3] >> (b & 7)) & 1) != 0;
}

// Room for n more bytes; the size grows either way.
inline uint8_t* reserve(rp_store_info* info, size_t n) {
    info->size += static_cast<uint32_t>(n);
    if (info->data == nullptr) return nullptr;
    if (static_cast<size_t>(info->end - info->data) < n) {
        store_fail(info, RP_OVERFLOW);
        return nullptr;
    }
    uint8_t* p = info->data;
    info->data += n;
    return p;
}

inline unsigned varint_size(uint64_t v) {
    unsigned n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

inline void put_varint(rp_store_info* info, uint64_t v) {
    if (v < 0x80) {
        if (uint8_t* p = reserve(info, 1)) *p = static_cast<uint8_t>(v);
        return;
    }
    uint8_t* p = reserve(info, varint_size(v));
    if (p == nullptr) return;
    while (v >= 0x80) {
        *p++ = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p = static_cast<uint8_t>(v);
}

// max_bytes 5 (32-bit) or 10 (64-bit); the last byte may only carry the bits that remain.
inline uint64_t get_varint(rp_retrieve_info* info, unsigned max_bytes) {
    const uint8_t* p = info->data;
    if (p < info->end && *p < 0x80) {
        info->data = p + 1;
        return *p;
    }
    uint64_t v = 0;
    unsigned shift = 0;
    for (unsigned i = 0; i < max_bytes; ++i, shift += 7) {
        if (p == info->end) break;
        uint8_t byte = *p++;
        if (i == max_bytes - 1) {
            uint8_t top = max_bytes == 5 ? 0x0F : 0x01;
            if (byte > top) break;
        }
        v |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if (byte < 0x80) {
            info->data = p;
            return v;
        }
    }
    retrieve_fail(info);
    return 0;
}

inline const uint8_t* take(rp_retrieve_info* info, size_t n) {
    if (static_cast<size_t>(info->end - info->data) < n) {
        retrieve_fail(info);
        return nullptr;
    }
    const uint8_t* p = info->data;
    info->data += n;
    return p;
}

inline void put_be(rp_store_info* info, uint64_t v, unsigned n) {
    if (uint8_t* p = reserve(info, n))
        for (unsigned i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

inline uint64_t get_be(rp_retrieve_info* info, unsigned n) {
    const uint8_t* p = take(info, n);
    uint64_t v = 0;
    if (p != nullptr)
        for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// The null bit of a nullable column: true when a value follows.
inline bool store_null(rp_store_info* info, uint16_t column) {
    bool is_null = null_bit(info->nulls, column);
    put_bit(info, is_null);
    return !is_null;
}
inline bool retrieve_null(rp_retrieve_info* info, uint16_t column) {
    bool is_null = get_bit(info);
    set_out_bit(info->null_out, column, is_null);
    return !is_null && info->status == RP_OK;
}

}  // namespace rp_detail

// ---- writers ----

inline void RPStoreUINT32(rp_store_info* info, uint32_t v) {
    rp_detail::put_varint(info, v);
}
inline void RPStoreLong(rp_store_info* info, uint32_t v) {
    rp_detail::put_varint(info, v);
}
inline void RPStoreUINT64(rp_store_info* info, uint64_t v) {
    rp_detail::put_varint(info, v);
}
inline void RPStoreBig(rp_store_info* info, uint64_t v) {
    rp_detail::put_varint(info, v);
}
inline void RPStoreSLong(rp_store_info* info, int32_t v) {
    rp_detail::put_bit(info, v < 0);
    uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    rp_detail::put_varint(info, magnitude);
}
inline void RPStoreSBig(rp_store_info* info, int64_t v) {
    rp_detail::put_bit(info, v < 0);
    uint64_t magnitude = v < 0 ? 0u - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    rp_detail::put_varint(info, magnitude);
}
inline void RPStoreBit(rp_store_info* info, bool v) {
    rp_detail::put_bit(info, v);
}
inline void RPStoreReal(rp_store_info* info, float v) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    rp_detail::put_be(info, bits, 4);
}
inline void RPStoreDouble(rp_store_info* info, double v) {
    uint64_t bits;
    memcpy(&bits, &v, 8);
    rp_detail::put_be(info, bits, 8);
}
inline void RPStoreDate(rp_store_info* info, const a_timestamp* v) {
    rp_detail::put_varint(info, v->minutes);
}
inline void RPStoreDatetime(rp_store_info* info, const a_timestamp* v) {
    rp_detail::put_varint(info, v->subminute);
    rp_detail::put_varint(info, v->minutes);
}
inline void RPStoreDateTimeOffset(rp_store_info* info, const a_ztimestamp* v) {
    RPStoreSLong(info, v->offset);
    RPStoreDatetime(info, &v->ts);
}
void RPStoreNumeric(rp_store_info* info, const ap* v);
void RPStoreBytes(rp_store_info* info, const void* bytes, size_t n);
void RPStoreBinary2(rp_store_info* info, uint32_t n, const void* bytes);
inline void RPStoreBinary(rp_store_info* info, const rp_bytes* v) {
    RPStoreBinary2(info, v->length, v->data);
}
void RPStoreUUID(rp_store_info* info, const rp_bytes* v);
inline void RPStoreUUID_oty(rp_store_info* info, const uint8_t uuid[16]) {
    RPStoreBytes(info, uuid, 16);
}

// Nullable twins: the null indicator of `column` becomes the next bit; the value follows only
// when it is clear.
#define RP_STORE_NULLS(name, type)                                          \
    inline void name##Nulls(rp_store_info* info, type v, uint16_t column) { \
        if (rp_detail::store_null(info, column)) name(info, v);             \
    }
RP_STORE_NULLS(RPStoreUINT32, uint32_t)
RP_STORE_NULLS(RPStoreLong, uint32_t)
RP_STORE_NULLS(RPStoreUINT64, uint64_t)
RP_STORE_NULLS(RPStoreBig, uint64_t)
RP_STORE_NULLS(RPStoreSLong, int32_t)
RP_STORE_NULLS(RPStoreSBig, int64_t)
RP_STORE_NULLS(RPStoreBit, bool)
RP_STORE_NULLS(RPStoreReal, float)
RP_STORE_NULLS(RPStoreDouble, double)
RP_STORE_NULLS(RPStoreDate, const a_timestamp*)
RP_STORE_NULLS(RPStoreDatetime, const a_timestamp*)
RP_STORE_NULLS(RPStoreDateTimeOffset, const a_ztimestamp*)
RP_STORE_NULLS(RPStoreNumeric, const ap*)
RP_STORE_NULLS(RPStoreBinary, const rp_bytes*)
RP_STORE_NULLS(RPStoreUUID, const rp_bytes*)
RP_STORE_NULLS(RPStoreUUID_oty, const uint8_t*)
#undef RP_STORE_NULLS
inline void RPStoreBinary2Nulls(rp_store_info* info, uint32_t n, const void* bytes, uint16_t column) {
    if (rp_detail::store_null(info, column)) RPStoreBinary2(info, n, bytes);
}
inline void RPStoreBytesNulls(rp_store_info* info, const void* bytes, size_t n, uint16_t column) {
    if (rp_detail::store_null(info, column)) RPStoreBytes(info, bytes, n);
}
// Long values travel outside the pack: only the null bit.
inline void RPStoreBlobIDNulls(rp_store_info* info, uint16_t column) {
    rp_detail::store_null(info, column);
}

// ---- readers ----

inline uint32_t RPRetrieveUINT32(rp_retrieve_info* info) {
    return static_cast<uint32_t>(rp_detail::get_varint(info, 5));
}
inline uint32_t RPRetrieveLong(rp_retrieve_info* info) {
    return RPRetrieveUINT32(info);
}
uint16_t RPRetrieveShort(rp_retrieve_info* info);
uint8_t RPRetrieveTiny(rp_retrieve_info* info);
inline uint64_t RPRetrieveUINT64(rp_retrieve_info* info) {
    return rp_detail::get_varint(info, 10);
}
inline uint64_t RPRetrieveBig(rp_retrieve_info* info) {
    return RPRetrieveUINT64(info);
}
int16_t RPRetrieveSShort(rp_retrieve_info* info);
int32_t RPRetrieveSLong(rp_retrieve_info* info);
int64_t RPRetrieveSBig(rp_retrieve_info* info);
inline bool RPRetrieveBit(rp_retrieve_info* info) {
    return rp_detail::get_bit(info);
}
inline float RPRetrieveReal(rp_retrieve_info* info) {
    uint32_t bits = static_cast<uint32_t>(rp_detail::get_be(info, 4));
    float v;
    memcpy(&v, &bits, 4);
    return v;
}
inline double RPRetrieveDouble(rp_retrieve_info* info) {
    uint64_t bits = rp_detail::get_be(info, 8);
    double v;
    memcpy(&v, &bits, 8);
    return v;
}
// Reads into *out and returns it.
a_timestamp* RPRetrieveDate(rp_retrieve_info* info, a_timestamp* out);
a_timestamp* RPRetrieveDatetime(rp_retrieve_info* info, a_timestamp* out);
a_ztimestamp* RPRetrieveDateTimeOffset(rp_retrieve_info* info, a_ztimestamp* out);
// out holds AP_MAX_BYTES.
ap* RPRetrieveNumeric(rp_retrieve_info* info, ap* out);
// Copies n bytes (unscrambled when flag bit 0 is set); null when they are not there.
uint8_t* RPRetrieveBytes(rp_retrieve_info* info, void* out, size_t n);
// The string into out->data (capacity bytes): a length above the capacity, 65535 or
// MAX_RP_OTY_STRING damages the image. Returns out->data, or null.
uint8_t* RPRetrieveBinary(rp_retrieve_info* info, rp_bytes* out, size_t capacity);
// The string where it lies (up to MAX_RP_OTY_STRING bytes; not with flag bit 0). Returns the
// bytes or null, the length in *n.
const uint8_t* RPRetrieveBinaryView(rp_retrieve_info* info, uint32_t* n);
// out->data holds 16 bytes; out->length becomes 16.
uint8_t* RPRetrieveUUID(rp_retrieve_info* info, rp_bytes* out);

// Nullable twins: the next bit becomes the null output of `column`; the value is read only when
// it is clear (0 otherwise).
#define RP_RETRIEVE_NULLS(name, type)                                        \
    inline type name##Nulls(rp_retrieve_info* info, uint16_t column) {       \
        return rp_detail::retrieve_null(info, column) ? name(info) : type{}; \
    }
RP_RETRIEVE_NULLS(RPRetrieveUINT32, uint32_t)
RP_RETRIEVE_NULLS(RPRetrieveLong, uint32_t)
RP_RETRIEVE_NULLS(RPRetrieveShort, uint16_t)
RP_RETRIEVE_NULLS(RPRetrieveTiny, uint8_t)
RP_RETRIEVE_NULLS(RPRetrieveUINT64, uint64_t)
RP_RETRIEVE_NULLS(RPRetrieveBig, uint64_t)
RP_RETRIEVE_NULLS(RPRetrieveSShort, int16_t)
RP_RETRIEVE_NULLS(RPRetrieveSLong, int32_t)
RP_RETRIEVE_NULLS(RPRetrieveSBig, int64_t)
RP_RETRIEVE_NULLS(RPRetrieveBit, bool)
RP_RETRIEVE_NULLS(RPRetrieveReal, float)
RP_RETRIEVE_NULLS(RPRetrieveDouble, double)
#undef RP_RETRIEVE_NULLS
#define RP_RETRIEVE_NULLS_OUT(name, type)                                          \
    inline type* name##Nulls(rp_retrieve_info* info, type* out, uint16_t column) { \
        return rp_detail::retrieve_null(info, column) ? name(info, out) : nullptr; \
    }
RP_RETRIEVE_NULLS_OUT(RPRetrieveDate, a_timestamp)
RP_RETRIEVE_NULLS_OUT(RPRetrieveDatetime, a_timestamp)
RP_RETRIEVE_NULLS_OUT(RPRetrieveDateTimeOffset, a_ztimestamp)
RP_RETRIEVE_NULLS_OUT(RPRetrieveNumeric, ap)
#undef RP_RETRIEVE_NULLS_OUT
inline uint8_t* RPRetrieveBinaryNulls(rp_retrieve_info* info, rp_bytes* out, size_t capacity,
                                      uint16_t column) {
    return rp_detail::retrieve_null(info, column) ? RPRetrieveBinary(info, out, capacity) : nullptr;
}
inline uint8_t* RPRetrieveBytesNulls(rp_retrieve_info* info, void* out, size_t n, uint16_t column) {
    return rp_detail::retrieve_null(info, column) ? RPRetrieveBytes(info, out, n) : nullptr;
}
inline uint8_t* RPRetrieveUUIDNulls(rp_retrieve_info* info, rp_bytes* out, uint16_t column) {
    return rp_detail::retrieve_null(info, column) ? RPRetrieveUUID(info, out) : nullptr;
}
inline const uint8_t* RPRetrieveBinaryViewNulls(rp_retrieve_info* info, uint32_t* n, uint16_t column) {
    *n = 0;
    return rp_detail::retrieve_null(info, column) ? RPRetrieveBinaryView(info, n) : nullptr;
}
// Returns true when the long value is not null.
inline bool RPRetrieveBlobIDNulls(rp_retrieve_info* info, uint16_t column) {
    return rp_detail::retrieve_null(info, column);
}
