/*
 * Encodes and decodes the column values of a row image through cursors that the caller owns.
 * RPBitsForDomain gives the bits per column from which the bitmap is sized; an Init call then
 * places the cursor, and one call per column moves it along. Bits and value bytes advance
 * separately, through next_bit and data. A failing step closes the cursor by pulling its limits in
 * to the current position, so callers can run through a whole row and look at status once at the
 * end.
 */
#include "db/rowpack/rowpack.h"

namespace {

// The row-pack scrambler's start and step (no caller of the client scrambles; the values only
// need to agree between writer and reader).
constexpr uint8_t kScrambleStart = 0xA5;
// The step is odd, so the state passes through all 256 values before it repeats.
constexpr uint8_t kScrambleStep = 0x3B;

}  // namespace

// Domains under one return share an encoding. Codes not listed, such as 0, 15 or 37, give kNone,
// which RPBitsForDomain turns into -1.
RPKind RPKindForDomain(unsigned domain) {
    switch (domain) {
        case 10:
        case 12:
        case 16:
        case 31:
        case 32:
        case 36:
            return RPKind::kLong;
        case 1:
        case 2:
            return RPKind::kSigned;
        case 20:
            return RPKind::kSigned64;
        case 26:
            return RPKind::kZoned;
        case 24:
            return RPKind::kBit;
        case 3:
        case 27:
            return RPKind::kNumeric;
        case 4:
            return RPKind::kReal;
        case 5:
            return RPKind::kDouble;
        case 6:
            return RPKind::kDate;
        case 13:
        case 14:
            return RPKind::kDatetime;
        case 19:
        case 21:
        case 22:
            return RPKind::kUnsigned;
        case 23:
            return RPKind::kUnsigned64;
        case 29:
            return RPKind::kUUID;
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
            return RPKind::kBytes;
        default:
            return RPKind::kNone;
    }
}

// A caller must test for -1 before adding the result to a bit total. Example: a nullable domain 1
// column takes 2 bits, null then sign; four of them fill 8 bits, one bitmap byte.
int RPBitsForDomain(unsigned domain, bool nullable) {
    const int null_bit = nullable ? 1 : 0;
    switch (RPKindForDomain(domain)) {
        case RPKind::kNone:
            return -1;
        case RPKind::kSigned:
        case RPKind::kSigned64:
        case RPKind::kZoned:
        case RPKind::kBit:
            return 1 + null_bit;
        case RPKind::kLong:
            // The generic long value keeps a second bit the format reserves (only the null bit is written).
            return (domain == 16 ? 1 : 0) + null_bit;
        case RPKind::kNumeric:
        case RPKind::kReal:
        case RPKind::kDouble:
        case RPKind::kDate:
        case RPKind::kDatetime:
        case RPKind::kUnsigned:
        case RPKind::kUnsigned64:
        case RPKind::kUUID:
        case RPKind::kBytes:
            return null_bit;
    }
    return -1;
}

namespace rp_detail {

// With end equal to data, reserve finds no room for a further byte, and put_bit meets its limit at
// once. In the size-only pass data is null and must stay so, since reserve takes null to mean
// count only.
void store_fail(rp_store_info* info, uint8_t status) {
    if (info->status == RP_OK) info->status = status;
    // No further byte or bit is written.
    info->bitmap_bits = info->next_bit;
    if (info->data != nullptr) info->end = info->data;
}

// Moving data to end makes the next varint or non-empty take fail too, so later reads give 0 or
// null without checking status first.
void retrieve_fail(rp_retrieve_info* info) {
    info->status = RP_DAMAGED;
    info->data = info->end;
    info->bitmap_bits = info->next_bit;
}

}  // namespace rp_detail

void RPInitObfuscateBlock(uint8_t* state) {
    *state = kScrambleStart;
}

// The state moves by a fixed step whatever the byte is, which is why the same function also
// reverses the XOR. From state 0xA5, byte 0x00 becomes 0xA5 and the state 0xE0; the next state
// wraps to 0x1B.
uint8_t RPObfuscate(uint8_t* state, uint8_t byte) {
    uint8_t out = static_cast<uint8_t>(byte ^ *state);
    *state = static_cast<uint8_t>(*state + kScrambleStep);
    return out;
}

uint8_t RPUnobfuscate(uint8_t* state, uint8_t byte) {
    return RPObfuscate(state, byte);
}

void RPObfuscateBlockCpy(uint8_t* state, void* out, const void* in, size_t n) {
    auto* o = static_cast<uint8_t*>(out);
    auto* i = static_cast<const uint8_t*>(in);
    for (size_t k = 0; k < n; ++k) o[k] = RPObfuscate(state, i[k]);
}

void RPObfuscateBlock(uint8_t* state, void* bytes, size_t n) {
    RPObfuscateBlockCpy(state, bytes, bytes, n);
}

// The nulls pointer is kept, not copied, so the array must outlive the writing. The size starts at
// the bitmap's bytes, and the bit limit holds in the size-only pass as well.
void RPStoreInit(rp_store_info* info, uint16_t flags, void* output, const uint8_t* nulls,
                 uint16_t bitmap_bytes, size_t capacity) {
    auto* out = static_cast<uint8_t*>(output);
    info->bitmap = out;
    info->nulls = nulls;
    info->next_bit = 0;
    info->size = bitmap_bytes;
    info->flags = flags;
    RPInitObfuscateBlock(&info->scramble);
    RPInitObfuscateBlock(&info->block_scramble);
    info->bitmap_bits = 8u * bitmap_bytes;
    info->status = RP_OK;
    info->data = nullptr;
    info->end = nullptr;
    if (out == nullptr) return;
    if (capacity < bitmap_bytes) {
        // data must be non-null here, or the cursor would pass for a size-only one. The null
        // bitmap keeps put_bit off the short buffer.
        info->data = out;
        info->end = out;
        info->bitmap = nullptr;
        rp_detail::store_fail(info, RP_OVERFLOW);
        return;
    }
    // The whole bitmap, not only its last byte: bits a null column leaves unused stay 0.
    memset(out, 0, bitmap_bytes);
    info->data = out + bitmap_bytes;
    info->end = out + capacity;
}

void RPRetrieveInit(rp_retrieve_info* info, uint16_t flags, uint8_t* null_out, const void* input,
                    size_t length, uint16_t bitmap_bytes) {
    auto* in = static_cast<const uint8_t*>(input);
    info->bitmap = in;
    info->null_out = null_out;
    info->next_bit = 0;
    info->flags = flags;
    RPInitObfuscateBlock(&info->scramble);
    info->status = RP_OK;
    info->bitmap_bits = 8u * bitmap_bytes;
    info->end = in + length;
    // Clamped so that data never passes end: with length 2 and a 3-byte bitmap it stops at in + 2,
    // and the check below marks the image damaged.
    info->data = in + (length < bitmap_bytes ? length : bitmap_bytes);
    // Clears the first byte only; after that, set_out_bit changes just the bit of the column being
    // read.
    if (null_out != nullptr) null_out[0] = 0;
    if (length < bitmap_bytes) rp_detail::retrieve_fail(info);
}

// The bitmap must be complete at its new place, because bitmap_bits is not compared with the new
// end.
void RPRetrieveReinit(rp_retrieve_info* info, const void* data, const void* bitmap, const void* end) {
    info->data = static_cast<const uint8_t*>(data);
    info->bitmap = static_cast<const uint8_t*>(bitmap);
    info->end = static_cast<const uint8_t*>(end);
    if (info->data < info->bitmap || info->data > info->end) rp_detail::retrieve_fail(info);
}

void RPStoreBytes(rp_store_info* info, const void* bytes, size_t n) {
    uint8_t* p = rp_detail::reserve(info, n);
    if (info->flags & RP_FLAG_SCRAMBLE) {
        // The state advances in the size-only pass too, so both passes agree.
        if (p != nullptr)
            RPObfuscateBlockCpy(&info->scramble, p, bytes, n);
        else
            info->scramble = static_cast<uint8_t>(info->scramble + n * kScrambleStep);
        return;
    }
    // The n test lets bytes be null for an empty string, which memcpy does not allow.
    if (p != nullptr && n != 0) memcpy(p, bytes, n);
}

// The limit is tested before the length goes out, so a refused string leaves no stray length
// behind. The length itself is not scrambled. Example: n = 300 writes 0xAC 0x02 and then 300
// bytes, 302 in all.
void RPStoreBinary2(rp_store_info* info, uint32_t n, const void* bytes) {
    if (n > MAX_RP_OTY_STRING) {
        rp_detail::store_fail(info, RP_BAD_VALUE);
        return;
    }
    rp_detail::put_varint(info, n);
    RPStoreBytes(info, bytes, n);
}

void RPStoreUUID(rp_store_info* info, const rp_bytes* v) {
    if (v->length != 16) {
        rp_detail::store_fail(info, RP_BAD_VALUE);
        return;
    }
    RPStoreBytes(info, v->data, 16);
}

void RPStoreNumeric(rp_store_info* info, const ap* v) {
    // Never scrambled.
    size_t n = static_cast<size_t>(v[0]) + 2;
    if (uint8_t* p = rp_detail::reserve(info, n)) memcpy(p, v, n);
}

// Integers have no 16-bit form in the pack, so a 32-bit varint is read and then narrowed. 65536
// damages the image and yields 0 rather than a truncated value.
uint16_t RPRetrieveShort(rp_retrieve_info* info) {
    uint32_t v = RPRetrieveUINT32(info);
    if (v > 0xFFFF) rp_detail::retrieve_fail(info);
    return info->status == RP_OK ? static_cast<uint16_t>(v) : 0;
}

uint8_t RPRetrieveTiny(rp_retrieve_info* info) {
    uint32_t v = RPRetrieveUINT32(info);
    if (v > 0xFF) rp_detail::retrieve_fail(info);
    return info->status == RP_OK ? static_cast<uint8_t>(v) : 0;
}

namespace {

// Magnitude first, then the sign bit; limit is the largest positive value.
uint64_t signed_magnitude(rp_retrieve_info* info, unsigned max_bytes, uint64_t limit, bool* negative) {
    uint64_t magnitude = rp_detail::get_varint(info, max_bytes);
    *negative = rp_detail::get_bit(info);
    // A negative value may reach one further than a positive one: with limit 0x7FFF, magnitude
    // 0x8000 passes only with the sign bit set. The writer puts the sign first, but bits and bytes
    // have separate positions, so the order here does not matter.
    if (magnitude > limit + (*negative ? 1 : 0)) rp_detail::retrieve_fail(info);
    return info->status == RP_OK ? magnitude : 0;
}

}  // namespace

int16_t RPRetrieveSShort(rp_retrieve_info* info) {
    bool negative;
    uint64_t m = signed_magnitude(info, 5, 0x7FFF, &negative);
    return static_cast<int16_t>(negative ? -static_cast<int32_t>(m) : static_cast<int32_t>(m));
}

int32_t RPRetrieveSLong(rp_retrieve_info* info) {
    bool negative;
    uint64_t m = signed_magnitude(info, 5, 0x7FFFFFFF, &negative);
    return static_cast<int32_t>(negative ? -static_cast<int64_t>(m) : static_cast<int64_t>(m));
}

int64_t RPRetrieveSBig(rp_retrieve_info* info) {
    bool negative;
    uint64_t m = signed_magnitude(info, 10, 0x7FFFFFFFFFFFFFFFull, &negative);
    // Negated unsigned, because magnitude 2^63 has no positive int64_t; it wraps to the bit
    // pattern of the smallest value.
    return static_cast<int64_t>(negative ? 0u - m : m);
}

a_timestamp* RPRetrieveDate(rp_retrieve_info* info, a_timestamp* out) {
    out->minutes = RPRetrieveUINT32(info);
    out->subminute = 0;
    return info->status == RP_OK ? out : nullptr;
}

// The order must match RPStoreDatetime, subminute first. If the second read fails, out is already
// partly written, so only the returned pointer tells whether it holds a value.
a_timestamp* RPRetrieveDatetime(rp_retrieve_info* info, a_timestamp* out) {
    out->subminute = RPRetrieveUINT32(info);
    out->minutes = RPRetrieveUINT32(info);
    return info->status == RP_OK ? out : nullptr;
}

a_ztimestamp* RPRetrieveDateTimeOffset(rp_retrieve_info* info, a_ztimestamp* out) {
    int32_t offset = RPRetrieveSLong(info);
    // The client's offset is 16-bit; a wider one means nothing here.
    if (offset < INT16_MIN || offset > INT16_MAX) rp_detail::retrieve_fail(info);
    out->offset = static_cast<int16_t>(offset);
    RPRetrieveDatetime(info, &out->ts);
    return info->status == RP_OK ? out : nullptr;
}

ap* RPRetrieveNumeric(rp_retrieve_info* info, ap* out) {
    // The count byte is peeked at before take, so an empty remainder has to be caught here.
    if (info->data == info->end) {
        rp_detail::retrieve_fail(info);
        return nullptr;
    }
    size_t n = static_cast<size_t>(info->data[0]) + 2;  // at most AP_MAX_BYTES
    const uint8_t* p = rp_detail::take(info, n);
    if (p == nullptr) return nullptr;
    memcpy(out, p, n);
    return out;
}

// The scramble state advances only when all n bytes are there. Strings must be read in the order
// they were written, since the state runs on from one to the next.
uint8_t* RPRetrieveBytes(rp_retrieve_info* info, void* out, size_t n) {
    const uint8_t* p = rp_detail::take(info, n);
    if (p == nullptr) return nullptr;
    if (info->flags & RP_FLAG_SCRAMBLE)
        RPObfuscateBlockCpy(&info->scramble, out, p, n);
    else if (n != 0)
        memcpy(out, p, n);
    return static_cast<uint8_t*>(out);
}

uint8_t* RPRetrieveBinary(rp_retrieve_info* info, rp_bytes* out, size_t capacity) {
    uint32_t n = RPRetrieveUINT32(info);
    out->length = 0;
    if (info->status != RP_OK) return nullptr;
    // 0xFFFF is the most that out->length can hold. All limits are tested before a byte is copied.
    if (n > MAX_RP_OTY_STRING || n > 0xFFFF || n > capacity) {
        rp_detail::retrieve_fail(info);
        return nullptr;
    }
    if (RPRetrieveBytes(info, out->data, n) == nullptr) return nullptr;
    out->length = static_cast<uint16_t>(n);
    return out->data;
}

// The result points into the image and is valid only as long as the image is. Scrambled packs are
// refused because their bytes cannot be used in place. An empty string returns a non-null pointer
// with *n = 0, which sets it apart from a failure.
const uint8_t* RPRetrieveBinaryView(rp_retrieve_info* info, uint32_t* n) {
    *n = 0;
    uint32_t length = RPRetrieveUINT32(info);
    if (info->status != RP_OK) return nullptr;
    if (length > MAX_RP_OTY_STRING || (info->flags & RP_FLAG_SCRAMBLE)) {
        rp_detail::retrieve_fail(info);
        return nullptr;
    }
    const uint8_t* p = rp_detail::take(info, length);
    if (p != nullptr) *n = length;
    return p;
}

// No length precedes the bytes, so out->data must have room for 16 whatever out->length says on
// entry.
uint8_t* RPRetrieveUUID(rp_retrieve_info* info, rp_bytes* out) {
    if (RPRetrieveBytes(info, out->data, 16) == nullptr) {
        out->length = 0;
        return nullptr;
    }
    out->length = 16;
    return out->data;
}
