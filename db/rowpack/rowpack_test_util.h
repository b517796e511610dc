// The client's row-pack calls by column domain, as the upload and the download make them, and
// sample rows of every domain: shared by the tests that meet the test peer's codec.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "db/rowpack/rowpack.h"
#include "testkit/sync_peer_codec.h"

namespace rp_test {

namespace sp = testkit::sync;

// Holds every domain for which RPBitsForDomain gives a count, those with an extra bit first.
// all_columns builds its columns in this order, so it also fixes each domain's column index.
inline const uint8_t kAllDomains[] = {1,  2,  20, 26, 24, 16, 3,  27, 4,  5,  6,  13, 14, 7,  8,  9,  11,
                                      28, 30, 33, 34, 35, 10, 12, 31, 32, 36, 19, 21, 22, 23, 29, 25, 42};

// Long values travel outside the pack.
inline bool is_long(uint8_t domain) {
    // store and retrieve handle at most a null indicator for these domains and no value bytes.
    return domain == 10 || domain == 12 || domain == 16 || domain == 31 || domain == 32 || domain == 36;
}

// The client's calls by domain, as the upload and the download make them.
inline void store(rp_store_info* w, const sp::Column& c, const sp::Value& v, uint16_t k) {
    // Nullable columns go to the Nulls calls, which take the indicator from the writer's nulls
    // array at index k. v.null is not looked at here, so the array must have been filled from the
    // row first, as client_pack does.
    bool n = c.nullable();
    if (is_long(c.domain)) {
        // A long column that is not nullable leaves nothing in the image, neither a bit nor a
        // byte.
        if (n) RPStoreBlobIDNulls(w, k);
        return;
    }
    a_timestamp t{v.minutes, v.micro};
    a_ztimestamp z{t, int16_t(v.number)};
    // The length has 16 bits, so the value must not exceed 65535 bytes. b points into v.bytes and
    // is good only as long as v is.
    rp_bytes b{uint16_t(v.bytes.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(v.bytes.data()))};
    const auto* d = reinterpret_cast<const ap*>(v.bytes.data());
    switch (c.domain) {
        // One call serves both widths, because the encoding carries no width; retrieve picks the
        // reader that checks the range of each.
        case 1:
        case 2:
            n ? RPStoreSLongNulls(w, int32_t(v.number), k) : RPStoreSLong(w, int32_t(v.number));
            break;
        case 20:
            n ? RPStoreSBigNulls(w, v.number, k) : RPStoreSBig(w, v.number);
            break;
        case 26:
            n ? RPStoreDateTimeOffsetNulls(w, &z, k) : RPStoreDateTimeOffset(w, &z);
            break;
        case 24:
            n ? RPStoreBitNulls(w, v.number != 0, k) : RPStoreBit(w, v.number != 0);
            break;
        case 3:
        case 27:
            n ? RPStoreNumericNulls(w, d, k) : RPStoreNumeric(w, d);
            break;
        case 4:
            n ? RPStoreRealNulls(w, float(v.real), k) : RPStoreReal(w, float(v.real));
            break;
        case 5:
            n ? RPStoreDoubleNulls(w, v.real, k) : RPStoreDouble(w, v.real);
            break;
        case 6:
            n ? RPStoreDateNulls(w, &t, k) : RPStoreDate(w, &t);
            break;
        case 13:
        case 14:
            n ? RPStoreDatetimeNulls(w, &t, k) : RPStoreDatetime(w, &t);
            break;
        case 19:
        case 21:
        case 22:
            n ? RPStoreLongNulls(w, uint32_t(v.number), k) : RPStoreLong(w, uint32_t(v.number));
            break;
        // v.number is signed, and the conversion keeps all 64 bits: -1 goes out as 2^64-1, and
        // retrieve converts it back.
        case 23:
            n ? RPStoreBigNulls(w, uint64_t(v.number), k) : RPStoreBig(w, uint64_t(v.number));
            break;
        case 29:
            n ? RPStoreUUIDNulls(w, &b, k) : RPStoreUUID(w, &b);
            break;
        // The remaining domains are strings and binaries, written with a length in front.
        default:
            n ? RPStoreBinaryNulls(w, &b, k) : RPStoreBinary(w, &b);
    }
}

// Mirror of store: for each domain it must consume the same bits and bytes in the same order.
// Damage shows only in r->status, so the returned value counts only while that is RP_OK.
inline sp::Value retrieve(rp_retrieve_info* r, const sp::Column& c, uint16_t k) {
    sp::Value v;
    if (is_long(c.domain)) {
        // The call returns true when a value is present, hence the negation.
        v.null = c.nullable() && !RPRetrieveBlobIDNulls(r, k);
        return v;
    }
    // The null bit is read here, so the plain calls below can serve nullable columns too and find
    // the sign or value bit next in the bitmap. A false result can also mean damage, which is why
    // v.null is set only while the status is good.
    if (c.nullable() && !rp_detail::retrieve_null(r, k)) {
        v.null = r->status == RP_OK;
        return v;
    }
    a_timestamp t{};
    a_ztimestamp z{};
    // Large enough for the longest string that sample makes, 259 bytes.
    uint8_t buffer[300];
    rp_bytes b{0, buffer};
    switch (c.domain) {
        case 1:
            v.number = RPRetrieveSShort(r);
            break;
        case 2:
            v.number = RPRetrieveSLong(r);
            break;
        case 20:
            v.number = RPRetrieveSBig(r);
            break;
        case 26:
            RPRetrieveDateTimeOffset(r, &z);
            v.number = z.offset, v.minutes = z.ts.minutes, v.micro = z.ts.subminute;
            break;
        case 24:
            v.number = RPRetrieveBit(r);
            break;
        case 3:
        case 27:
            // The first byte counts all but itself and the one after it: for 02 C2 0C 22 the
            // length is 2 + 2 = 4.
            if (RPRetrieveNumeric(r, buffer)) v.bytes.assign(reinterpret_cast<char*>(buffer), buffer[0] + 2u);
            break;
        case 4:
            v.real = RPRetrieveReal(r);
            break;
        case 5:
            v.real = RPRetrieveDouble(r);
            break;
        case 6:
            // v.micro stays as it was constructed, since a date does not carry the part below a
            // minute.
            v.minutes = RPRetrieveDate(r, &t) ? t.minutes : 0;
            break;
        case 13:
        case 14:
            RPRetrieveDatetime(r, &t);
            v.minutes = t.minutes, v.micro = t.subminute;
            break;
        case 19:
            v.number = RPRetrieveTiny(r);
            break;
        case 21:
            v.number = RPRetrieveLong(r);
            break;
        case 22:
            v.number = RPRetrieveShort(r);
            break;
        case 23:
            v.number = int64_t(RPRetrieveBig(r));
            break;
        case 29:
            if (RPRetrieveUUID(r, &b)) v.bytes.assign(reinterpret_cast<char*>(buffer), 16);
            break;
        default:
            if (RPRetrieveBinary(r, &b, sizeof buffer))
                v.bytes.assign(reinterpret_cast<char*>(buffer), b.length);
    }
    return v;
}

// A value that uses what the domain can hold, different per seed.
inline sp::Value sample(uint8_t domain, int seed) {
    sp::Value v;
    switch (domain) {
        case 1:
            // In most domains the parity of the seed chooses between the two ends of the range, or
            // between two signs.
            v.number = seed % 2 ? -32768 : 32767;
            break;
        case 2:
            v.number = seed % 2 ? INT32_MIN : -12345;
            break;
        case 20:
            v.number = seed % 2 ? INT64_MIN : INT64_MAX - seed;
            break;
        case 26:
            v.number = seed % 2 ? -720 : 840, v.minutes = 1234567u + seed, v.micro = 59999999;
            break;
        case 24:
            v.number = seed % 2;
            break;
        case 10:
        case 12:
        case 16:
        case 31:
        case 32:
        case 36:
            break;  // outside the pack
        case 3:
        case 27:
            // The leading 2 matches the two bytes after C2, as retrieve expects when it works out
            // the length.
            v.bytes = std::string("\x02\xC2\x0C\x22", 4);
            break;
        case 4:
            v.real = seed % 2 ? -0.375 : 1e30;
            break;
        case 5:
            v.real = seed % 2 ? -1e-300 : 3.141592653589793;
            break;
        case 6:
            v.minutes = 99999999u + seed;
            break;
        case 13:
        case 14:
            // The minutes lie at the top of 32 bits, and 128 is the first value that takes two
            // bytes.
            v.minutes = 0xFFFFFFFFu - seed, v.micro = 128u + seed;
            break;
        case 19:
            // The mask keeps large seeds in range: seed 256 gives -1 and thus 255.
            v.number = (255 - seed) & 0xFF;
            break;
        case 21:
            v.number = 0xFFFFFFFFll - seed;
            break;
        case 22:
            v.number = (65535 - seed) & 0xFFFF;
            break;
        case 23:
            v.number = -1 - seed;
            break;  // all 64 bits
        case 29:
            // Exactly 16 characters, as RPStoreUUID refuses other lengths such as 15; the first is
            // replaced to make seeds differ.
            v.bytes = std::string("0123456789abcdef");
            v.bytes[0] = char(seed);
            break;
        default:
            // Seed 0 gives an empty string, seed 1 gives 37 bytes and seed 7 gives 259, so lengths
            // of one and two encoded bytes both occur. The seed must not be negative, as the
            // length would become huge.
            v.bytes = std::string(size_t(seed * 37 % 260), char('a' + seed % 26));
    }
    return v;
}

inline std::vector<sp::Column> all_columns(bool nullable) {
    std::vector<sp::Column> columns;
    for (uint8_t d : kAllDomains) {
        sp::Column c;
        c.name = "c" + std::to_string(d);
        c.domain = d;
        c.flags = nullable ? 0x80 : 0;
        columns.push_back(c);
    }
    return columns;
}

// Adds up the worst case, in which no column is null. With all 34 domains nullable that is 6*2 +
// 28 = 40 bits; without nullable columns it is 6.
inline uint16_t bitmap_of(const std::vector<sp::Column>& columns) {
    uint32_t bits = 0;
    for (const sp::Column& c : columns) bits += uint32_t(RPBitsForDomain(c.domain, c.nullable()));
    return RPBitmapBytes(bits);
}

// The row packed by the client (null indicators from the values), after a size-only pass whose
// count must match; empty on any failure.
inline std::string client_pack(const std::vector<sp::Column>& columns, const std::vector<sp::Value>& row) {
    uint16_t bitmap = bitmap_of(columns);
    // One bit per column, with at least one byte even when there are no columns.
    std::vector<uint8_t> nulls(columns.size() / 8 + 1, 0);
    for (size_t k = 0; k < columns.size(); ++k)
        if (row[k].null) nulls[k / 8] |= uint8_t(1 << (k % 8));
    rp_store_info sizing;
    RPStoreInit(&sizing, 0, nullptr, nulls.data(), bitmap, 0);
    for (size_t k = 0; k < columns.size(); ++k) store(&sizing, columns[k], row[k], uint16_t(k));
    // The image has exactly the counted size, so a second pass that needed more would fail with
    // RP_OVERFLOW.
    std::string image(sizing.size, '\0');
    rp_store_info w;
    RPStoreInit(&w, 0, image.data(), nulls.data(), bitmap, image.size());
    for (size_t k = 0; k < columns.size(); ++k) store(&w, columns[k], row[k], uint16_t(k));
    // A row without bits or bytes, such as a single long column that is not nullable, also gives
    // an empty string, so an empty result alone does not prove a failure.
    if (sizing.status != RP_OK || w.status != RP_OK || w.size != sizing.size) return {};
    return image;
}

// The row read back by the client; false unless the image held exactly the row.
inline bool client_unpack(const std::vector<sp::Column>& columns, const std::string& image,
                          std::vector<sp::Value>* row, std::vector<uint8_t>* null_out) {
    // Filled with ones, so a test can see that the bits of columns with values were cleared.
    null_out->assign(columns.size() / 8 + 1, 0xFF);
    rp_retrieve_info r;
    RPRetrieveInit(&r, 0, null_out->data(), image.data(), image.size(), bitmap_of(columns));
    row->clear();
    // Reading goes on after damage, because the status sticks and is judged once below. The row is
    // then filled with meaningless values and must be used only when the result is true.
    for (size_t k = 0; k < columns.size(); ++k) row->push_back(retrieve(&r, columns[k], uint16_t(k)));
    return r.status == RP_OK && r.data == reinterpret_cast<const uint8_t*>(image.data()) + image.size();
}

// What a value reads back as through the domain (a 32-bit float keeps only its precision).
inline sp::Value as_stored(const sp::Column& c, sp::Value v) {
    // -0.375 is exact in a float and stays as it is, while 1e30 changes to the nearest float.
    if (c.domain == 4 && !v.null) v.real = float(v.real);
    return v;
}

}  // namespace rp_test
