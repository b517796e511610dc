// Row images of every column domain between the client's writers and readers and the test
// peer's own codec, both ways.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "db/rowpack/rowpack.h"
#include "testkit/sync_peer_codec.h"

namespace sp = testkit::sync;

namespace {

const uint8_t kAllDomains[] = {1,  2,  20, 26, 24, 16, 3,  27, 4,  5,  6,  13, 14, 7,  8,  9,  11,
                               28, 30, 33, 34, 35, 10, 12, 31, 32, 36, 19, 21, 22, 23, 29, 25, 42};

// The client's calls by domain, as the upload and the download make them.
void store(rp_store_info* w, const sp::Column& c, const sp::Value& v, uint16_t k) {
    bool n = c.nullable();
    a_timestamp t{v.minutes, v.micro};
    a_ztimestamp z{t, int16_t(v.number)};
    rp_bytes b{uint16_t(v.bytes.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(v.bytes.data()))};
    const auto* d = reinterpret_cast<const ap*>(v.bytes.data());
    switch (c.domain) {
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
        case 16:
            RPStoreBlobIDNulls(w, k);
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
        case 23:
            n ? RPStoreBigNulls(w, uint64_t(v.number), k) : RPStoreBig(w, uint64_t(v.number));
            break;
        case 29:
            n ? RPStoreUUIDNulls(w, &b, k) : RPStoreUUID(w, &b);
            break;
        default:
            n ? RPStoreBinaryNulls(w, &b, k) : RPStoreBinary(w, &b);
    }
}

sp::Value retrieve(rp_retrieve_info* r, const sp::Column& c, uint16_t k) {
    sp::Value v;
    if (c.domain == 16) {
        v.null = !RPRetrieveBlobIDNulls(r, k);
        return v;
    }
    if (c.nullable() && !rp_detail::retrieve_null(r, k)) {
        v.null = r->status == RP_OK;
        return v;
    }
    a_timestamp t{};
    a_ztimestamp z{};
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
            if (RPRetrieveNumeric(r, buffer)) v.bytes.assign(reinterpret_cast<char*>(buffer), buffer[0] + 2u);
            break;
        case 4:
            v.real = RPRetrieveReal(r);
            break;
        case 5:
            v.real = RPRetrieveDouble(r);
            break;
        case 6:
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
sp::Value sample(uint8_t domain, int seed) {
    sp::Value v;
    switch (domain) {
        case 1:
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
        case 16:
            break;
        case 3:
        case 27:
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
            v.minutes = 0xFFFFFFFFu - seed, v.micro = 128u + seed;
            break;
        case 19:
            v.number = 255 - seed;
            break;
        case 21:
            v.number = 0xFFFFFFFFll - seed;
            break;
        case 22:
            v.number = 65535 - seed;
            break;
        case 23:
            v.number = -1 - seed;
            break;  // all 64 bits
        case 29:
            v.bytes = std::string("0123456789abcdef");
            v.bytes[0] = char(seed);
            break;
        default:
            v.bytes = std::string(size_t(seed * 37 % 260), char('a' + seed % 26));
    }
    return v;
}

std::vector<sp::Column> all_columns(bool nullable) {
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

uint16_t bitmap_of(const std::vector<sp::Column>& columns) {
    uint32_t bits = 0;
    for (const sp::Column& c : columns) bits += uint32_t(RPBitsForDomain(c.domain, c.nullable()));
    return RPBitmapBytes(bits);
}

TEST(RowPackWithPeer, EveryDomainBothWays) {
    for (bool nullable : {false, true}) {
        std::vector<sp::Column> columns = all_columns(nullable);
        uint16_t bitmap = bitmap_of(columns);
        for (int seed = 0; seed < 6; ++seed) {
            std::vector<sp::Value> row;
            std::vector<uint8_t> nulls((columns.size() + 7) / 8, 0);
            for (size_t k = 0; k < columns.size(); ++k) {
                row.push_back(sample(columns[k].domain, seed));
                // Nullable rows: every third column null, shifted by the seed; long values are
                // the null bit alone, set or not.
                bool null = columns[k].domain == 16 ? seed % 2 == 0 : nullable && (k + seed) % 3 == 0;
                row.back().null = null;
                if (null) nulls[k / 8] |= uint8_t(1 << (k % 8));
            }
            // Client to peer, the size-only pass first.
            rp_store_info sizing;
            RPStoreInit(&sizing, 0, nullptr, nulls.data(), bitmap, 0);
            for (size_t k = 0; k < columns.size(); ++k) store(&sizing, columns[k], row[k], uint16_t(k));
            std::vector<uint8_t> image(sizing.size);
            rp_store_info w;
            RPStoreInit(&w, 0, image.data(), nulls.data(), bitmap, image.size());
            for (size_t k = 0; k < columns.size(); ++k) store(&w, columns[k], row[k], uint16_t(k));
            ASSERT_EQ(w.status, RP_OK);
            ASSERT_EQ(w.size, sizing.size);
            std::string packed(image.begin(), image.end());
            std::vector<sp::Value> decoded;
            size_t used = 0;
            ASSERT_TRUE(sp::decode_row(columns, packed, &decoded, &used)) << nullable << seed;
            EXPECT_EQ(used, packed.size());
            for (size_t k = 0; k < columns.size(); ++k) {
                sp::Value expected = row[k];
                if (columns[k].domain == 4 && !expected.null) expected.real = float(expected.real);
                EXPECT_TRUE(decoded[k] == expected)
                    << "domain " << int(columns[k].domain) << " seed " << seed;
            }
            // Peer to client: the peer's image is byte for byte the client's.
            std::string from_peer = sp::encode_row(columns, row);
            EXPECT_EQ(from_peer, packed) << nullable << seed;
            std::vector<uint8_t> null_out(nulls.size(), 0xFF);
            rp_retrieve_info r;
            RPRetrieveInit(&r, 0, null_out.data(), from_peer.data(), from_peer.size(), bitmap);
            for (size_t k = 0; k < columns.size(); ++k) {
                sp::Value got = retrieve(&r, columns[k], uint16_t(k));
                sp::Value expected = row[k];
                if (columns[k].domain == 4 && !expected.null) expected.real = float(expected.real);
                EXPECT_TRUE(got == expected) << "domain " << int(columns[k].domain) << " seed " << seed;
            }
            EXPECT_EQ(r.status, RP_OK);
            EXPECT_EQ(r.data, reinterpret_cast<const uint8_t*>(from_peer.data()) + from_peer.size());
            // Every column's null output is written, set or clear.
            for (size_t k = 0; nullable && k < columns.size(); ++k)
                EXPECT_EQ((null_out[k / 8] >> (k % 8)) & 1, (nulls[k / 8] >> (k % 8)) & 1) << k;
        }
    }
}

}  // namespace
