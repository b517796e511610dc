// Row images of every column domain between the client's writers and readers and the test
// peer's own codec, both ways.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "db/rowpack/rowpack.h"
#include "db/rowpack/rowpack_test_util.h"
#include "testkit/sync_peer_codec.h"

namespace sp = testkit::sync;

namespace {

using namespace rp_test;

TEST(RowPackWithPeer, EveryDomainBothWays) {
    for (bool nullable : {false, true}) {
        std::vector<sp::Column> columns = all_columns(nullable);
        for (int seed = 0; seed < 6; ++seed) {
            std::vector<sp::Value> row;
            std::vector<uint8_t> nulls((columns.size() + 7) / 8, 0);
            for (size_t k = 0; k < columns.size(); ++k) {
                row.push_back(sample(columns[k].domain, seed));
                // Nullable rows: every third column null, shifted by the seed; long values are
                // the null bit alone, set or not, and only in a nullable column.
                bool null = nullable && (is_long(columns[k].domain) ? seed % 2 == 0 : (k + seed) % 3 == 0);
                row.back().null = null;
                if (null) nulls[k / 8] |= uint8_t(1 << (k % 8));
            }
            // Client to peer.
            std::string packed = client_pack(columns, row);
            ASSERT_FALSE(packed.empty());
            std::vector<sp::Value> decoded;
            size_t used = 0;
            ASSERT_TRUE(sp::decode_row(columns, packed, &decoded, &used)) << nullable << seed;
            EXPECT_EQ(used, packed.size());
            for (size_t k = 0; k < columns.size(); ++k)
                EXPECT_TRUE(decoded[k] == as_stored(columns[k], row[k]))
                    << "domain " << int(columns[k].domain) << " seed " << seed;
            // Peer to client: the peer's image is byte for byte the client's.
            std::string from_peer = sp::encode_row(columns, row);
            EXPECT_EQ(from_peer, packed) << nullable << seed;
            std::vector<sp::Value> got;
            std::vector<uint8_t> null_out;
            EXPECT_TRUE(client_unpack(columns, from_peer, &got, &null_out));
            for (size_t k = 0; k < columns.size(); ++k)
                EXPECT_TRUE(got[k] == as_stored(columns[k], row[k]))
                    << "domain " << int(columns[k].domain) << " seed " << seed;
            // Every column's null output is written, set or clear.
            for (size_t k = 0; nullable && k < columns.size(); ++k)
                EXPECT_EQ((null_out[k / 8] >> (k % 8)) & 1, (nulls[k / 8] >> (k % 8)) & 1) << k;
        }
    }
}

}  // namespace
