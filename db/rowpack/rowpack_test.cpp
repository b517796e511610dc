/*
 * Exercises the row pack from both ends: values are stored through an rp_store_info and compared
 * with expected bytes, and images are read through an rp_retrieve_info and compared with the
 * values. An image is a leading bitmap of null, sign and bit-value bits followed by the value
 * bytes. It holds no types, so a reader must make its calls in the writer's order and be given the
 * same bitmap size. Failures collect in the status field, which the tests check after a run of
 * calls. The pack helper runs a row twice, first to count and then to write into exactly that
 * capacity.
 */
#include "db/rowpack/rowpack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// Two digits per byte, high half first, with single spaces between bytes: 0x80, 0x01 gives "80
// 01", and no bytes give an empty string.
std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Packs one row with `fill` twice (size-only, then real) and checks that both agree.
template <typename Fill>
std::string pack(uint16_t bitmap_bytes, const uint8_t* nulls, Fill fill, uint16_t flags = 0) {
    // A null output pointer makes this a counting pass: size grows while nothing is written, and
    // the capacity of 0 must not lead to RP_OVERFLOW.
    rp_store_info sizing;
    RPStoreInit(&sizing, flags, nullptr, nulls, bitmap_bytes, 0);
    fill(&sizing);
    EXPECT_EQ(sizing.status, RP_OK);
    // The eight spare bytes carry a guard pattern, which also keeps out[sizing.size] a valid
    // element when the row packs to nothing.
    std::vector<uint8_t> out(sizing.size + 8, 0xEE);
    rp_store_info info;
    // The capacity is exactly the counted size, so a real pass that needed one byte more would end
    // in RP_OVERFLOW.
    RPStoreInit(&info, flags, out.data(), nulls, bitmap_bytes, sizing.size);
    fill(&info);
    EXPECT_EQ(info.status, RP_OK);
    EXPECT_EQ(info.size, sizing.size);
    EXPECT_EQ(static_cast<size_t>(info.data - out.data()), sizing.size);
    // The counting pass has to use up bitmap bits as well, although it has no bitmap to set them
    // in.
    EXPECT_EQ(sizing.next_bit, info.next_bit);
    EXPECT_EQ(out[sizing.size], 0xEE);  // nothing past the pack
    return hex(out.data(), sizing.size);
}

// Integers go out in groups of seven bits, lowest group first, with the top bit of a byte set
// while more follow: 300 is 2*128 + 44, so 0x2C with the top bit gives AC, then 02. Signed values
// put the sign in the bitmap and the magnitude in the value area: INT32_MIN has magnitude 2^31,
// which is 80 80 80 80 08 after a bitmap byte of 01. Doubles and reals are written with their
// highest byte first.
TEST(RowPack, GoldenBytesWorkedOutByHand) {
    struct Case {
        const char* what;
        uint16_t bitmap;
        std::function<void(rp_store_info*)> fill;
        // The whole expected image, bitmap bytes included when the case has them.
        const char* bytes;
    } cases[] = {
        {"0", 0, [](rp_store_info* i) { RPStoreUINT32(i, 0); }, "00"},
        {"127", 0, [](rp_store_info* i) { RPStoreUINT32(i, 127); }, "7F"},
        {"128", 0, [](rp_store_info* i) { RPStoreUINT32(i, 128); }, "80 01"},
        {"300", 0, [](rp_store_info* i) { RPStoreLong(i, 300); }, "AC 02"},
        {"2^32-1", 0, [](rp_store_info* i) { RPStoreUINT32(i, 0xFFFFFFFFu); }, "FF FF FF FF 0F"},
        {"2^64-1", 0, [](rp_store_info* i) { RPStoreBig(i, ~0ull); }, "FF FF FF FF FF FF FF FF FF 01"},
        {"-1", 1, [](rp_store_info* i) { RPStoreSLong(i, -1); }, "01 01"},
        {"signed 0", 1, [](rp_store_info* i) { RPStoreSLong(i, 0); }, "00 00"},
        {"INT32_MIN", 1, [](rp_store_info* i) { RPStoreSLong(i, INT32_MIN); }, "01 80 80 80 80 08"},
        {"-300 as 64-bit", 1, [](rp_store_info* i) { RPStoreSBig(i, -300); }, "01 AC 02"},
        {"1.0 double", 0, [](rp_store_info* i) { RPStoreDouble(i, 1.0); }, "3F F0 00 00 00 00 00 00"},
        {"-2.5 real", 0, [](rp_store_info* i) { RPStoreReal(i, -2.5f); }, "C0 20 00 00"},
        {"bits 1,0,1", 1,
         [](rp_store_info* i) {
             // Bits fill a bitmap byte from its low end, so 1,0,1 sets bits 0 and 2: 1 + 4 = 05.
             // No value bytes follow.
             RPStoreBit(i, true);
             RPStoreBit(i, false);
             RPStoreBit(i, true);
         },
         "05"},
        {"date drops microseconds", 0,
         [](rp_store_info* i) {
             // 200 minutes is 1*128 + 72, hence C8 01; the 59999999 leaves no trace in the image.
             a_timestamp t{200, 59999999};
             RPStoreDate(i, &t);
         },
         "C8 01"},
        {"timestamp: microseconds then minutes", 0,
         [](rp_store_info* i) {
             a_timestamp t{1, 300};
             RPStoreDatetime(i, &t);
         },
         "AC 02 01"},
        {"offset -60", 1,
         [](rp_store_info* i) {
             // The sign of the offset is the bitmap's 01 and its magnitude 60 is 3C; then come the
             // microseconds (00) and the minutes (02), in the same order as a timestamp.
             a_ztimestamp t{{2, 0}, -60};
             RPStoreDateTimeOffset(i, &t);
         },
         "01 3C 00 02"},
        {"decimal 1200 as it lies", 0,
         [](rp_store_info* i) {
             // The first byte counts the bytes after the second one, so a leading 1 means three
             // bytes in all, copied unchanged.
             const ap v[] = {1, 0xC1, 12};
             RPStoreNumeric(i, v);
         },
         "01 C1 0C"},
        {"string", 0,
         [](rp_store_info* i) {
             uint8_t text[] = {'a', 'b', 'c'};
             rp_bytes b{3, text};
             RPStoreBinary(i, &b);
         },
         "03 61 62 63"},
        {"empty string", 0, [](rp_store_info* i) { RPStoreBinary2(i, 0, ""); }, "00"},
        {"UUID: 16 bytes, no length", 0,
         [](rp_store_info* i) {
             // The size is fixed at 16, so no length goes in front, unlike the strings above.
             uint8_t u[16];
             for (int k = 0; k < 16; ++k) u[k] = static_cast<uint8_t>(k);
             RPStoreUUID_oty(i, u);
         },
         "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
    };
    for (const Case& c : cases) EXPECT_EQ(pack(c.bitmap, nullptr, c.fill), c.bytes) << c.what;
}

// Indicators of neighbouring columns share bytes, and a null column uses up only its null bit, not
// the sign or value bit that would have followed. The same row is packed, then read back from its
// literal bytes.
TEST(RowPack, NullableColumnsUseOnlyTheBitsTheyNeed) {
    // Columns: nullable signed (null), nullable signed (-2), nullable string (null), nullable
    // long value (set), nullable bit (true). RPBitsForDomain counts 2+2+1+2+2 = 9 bits.
    uint16_t bits = static_cast<uint16_t>(RPBitsForDomain(2, true) * 2 + RPBitsForDomain(9, true) +
                                          RPBitsForDomain(16, true) + RPBitsForDomain(24, true));
    // Nine bits need a bitmap of two bytes. This row uses only seven of them, because its two null
    // columns stop after one bit, so the second byte of the image stays 00.
    ASSERT_EQ(bits, 9);
    // Column k is bit k % 8 of byte k / 8, so columns 0 and 2 make 1 + 4 = 0x05.
    uint8_t nulls[1] = {0x05};  // columns 0 and 2
    auto fill = [](rp_store_info* i) {
        // The 7 must not reach the image, since the nulls array marks column 0 as null; the value
        // byte 02 in the result belongs to column 1.
        RPStoreSLongNulls(i, 7, 0);
        RPStoreSLongNulls(i, -2, 1);
        RPStoreBinary2Nulls(i, 1, "x", 2);
        RPStoreBlobIDNulls(i, 3);
        RPStoreBitNulls(i, true, 4);
    };
    // Bits: null(1) | null(0) sign(1) | null(1) | null(0) | null(0) bit(1) = 1,0,1,1,0,0,1.
    EXPECT_EQ(pack(RPBitmapBytes(bits), nulls, fill), "4D 00 02");

    uint8_t all_null[1] = {0xFF};
    EXPECT_EQ(pack(1, all_null,
                   [](rp_store_info* i) {
                       // Three null indicators set bits 0 to 2, which is 07, and the 1.0 is never
                       // written.
                       for (uint16_t c = 0; c < 3; ++c) RPStoreDoubleNulls(i, 1.0, c);
                   }),
              "07");  // a row of nulls is its bitmap alone

    std::vector<uint8_t> image = {0x4D, 0x00, 0x02};
    rp_retrieve_info r;
    // Starts with every bit set, so the final 0x05 also proves that the bits of the columns with
    // values were cleared.
    uint8_t out[1] = {0xFF};
    RPRetrieveInit(&r, 0, out, image.data(), image.size(), 2);
    EXPECT_EQ(RPRetrieveSLongNulls(&r, 0), 0);
    EXPECT_EQ(RPRetrieveSLongNulls(&r, 1), -2);
    uint8_t buffer[4];
    rp_bytes b{0, buffer};
    // A null string gives nullptr without touching the status, so callers need the status to tell
    // a null from damage.
    EXPECT_EQ(RPRetrieveBinaryNulls(&r, &b, sizeof buffer, 2), nullptr);
    // True means that a value is present; the image holds only this indicator for it.
    EXPECT_TRUE(RPRetrieveBlobIDNulls(&r, 3));
    EXPECT_TRUE(RPRetrieveBitNulls(&r, 4));
    EXPECT_EQ(r.status, RP_OK);
    // The read position must end at the end of the image: nothing left over and nothing counted
    // twice.
    EXPECT_EQ(r.data, image.data() + image.size());
    EXPECT_EQ(out[0], 0x05);
}

// A nullable column needs one bit for its null indicator, and the first group of domains needs one
// more whether nullable or not. Numbers that are no column domain give -1, which differs from the
// 0 of a domain without bits.
TEST(RowPack, BitsPerDomain) {
    for (unsigned d : {1u, 2u, 20u, 26u, 24u, 16u}) {
        EXPECT_EQ(RPBitsForDomain(d, true), 2) << d;
        EXPECT_EQ(RPBitsForDomain(d, false), 1) << d;
    }
    for (unsigned d : {3u,  27u, 4u,  5u,  6u,  13u, 14u, 7u,  8u,  9u,  11u, 28u, 30u, 33u,
                       34u, 35u, 10u, 12u, 31u, 32u, 36u, 19u, 21u, 22u, 23u, 29u, 25u, 42u}) {
        EXPECT_EQ(RPBitsForDomain(d, true), 1) << d;
        EXPECT_EQ(RPBitsForDomain(d, false), 0) << d;
    }
    for (unsigned d : {0u, 15u, 17u, 18u, 37u, 38u, 39u, 40u, 41u, 43u, 255u, 70000u})
        EXPECT_EQ(RPBitsForDomain(d, true), -1) << d;
}

// Writes the limits of each integer width into one image and reads them back in the same order.
TEST(RowPack, ExtremesComeBackAsWritten) {
    // INT64_MIN has the magnitude 2^63, which no positive int64_t can hold, and 2^35 is the first
    // magnitude that needs a sixth byte, as five groups carry 35 bits.
    const int64_t sbig[] = {0, 1, -1, INT64_MAX, INT64_MIN, -(1ll << 35)};
    const int32_t slong[] = {0, -1, INT32_MAX, INT32_MIN};
    // 127 and 128 lie on either side of the step from one byte to two; 2^63 is the first value to
    // need a tenth byte.
    const uint64_t ubig[] = {0, 127, 128, 1ull << 63, ~0ull};
    const double doubles[] = {0.0, -0.0, 1e308, -1.5, std::numeric_limits<double>::infinity()};
    std::vector<uint8_t> out(512);
    rp_store_info w;
    // Eleven signed values follow (six, four and one), each taking a sign bit, so the 32 bits of
    // this bitmap are enough.
    RPStoreInit(&w, 0, out.data(), nullptr, 4, out.size());
    for (int64_t v : sbig) RPStoreSBig(&w, v);
    for (int32_t v : slong) RPStoreSLong(&w, v);
    for (uint64_t v : ubig) RPStoreUINT64(&w, v);
    for (double v : doubles) RPStoreDouble(&w, v);
    // The narrow widths have no store call of their own here: they are written with the 32-bit
    // calls, and the range is checked by the reader chosen for them. These are the largest values
    // those readers accept.
    RPStoreLong(&w, 65535);
    RPStoreLong(&w, 255);
    RPStoreSLong(&w, -32768);
    ASSERT_EQ(w.status, RP_OK);

    rp_retrieve_info r;
    // The reader gets the written size, not the 512 bytes of the buffer, so the end check below
    // means something.
    RPRetrieveInit(&r, 0, nullptr, out.data(), w.size, 4);
    for (int64_t v : sbig) EXPECT_EQ(RPRetrieveSBig(&r), v);
    for (int32_t v : slong) EXPECT_EQ(RPRetrieveSLong(&r), v);
    for (uint64_t v : ubig) EXPECT_EQ(RPRetrieveUINT64(&r), v);
    for (double v : doubles) {
        double got = RPRetrieveDouble(&r);
        // -0.0 compares equal to 0.0, so the sign has to be compared separately.
        EXPECT_EQ(std::signbit(got), std::signbit(v));
        EXPECT_EQ(got, v);
    }
    EXPECT_EQ(RPRetrieveShort(&r), 65535);
    EXPECT_EQ(RPRetrieveTiny(&r), 255);
    EXPECT_EQ(RPRetrieveSShort(&r), -32768);
    EXPECT_EQ(r.status, RP_OK);
    EXPECT_EQ(r.data, out.data() + w.size);
}

TEST(RowPack, ScrambledStringsComeBackAndTheSizePassAgrees) {
    uint8_t u[16] = {1, 2, 3};
    // The decimal stands between scrambled values, so reading the last string correctly shows that
    // writer and reader stay in step across it.
    auto fill = [&](rp_store_info* i) {
        RPStoreBinary2(i, 5, "hello");
        RPStoreUUID_oty(i, u);
        const ap d[] = {1, 0xC1, 12};
        RPStoreNumeric(i, d);  // never scrambled
        RPStoreBinary2(i, 2, "hi");
    };
    std::string plain = pack(0, nullptr, fill, 0), scrambled = pack(0, nullptr, fill, RP_FLAG_SCRAMBLE);
    EXPECT_NE(plain, scrambled);
    // The first two characters are the length byte of "hello", 05.
    EXPECT_EQ(plain.substr(0, 2), scrambled.substr(0, 2));  // the length stays plain
    EXPECT_NE(scrambled.find("01 C1 0C"), std::string::npos);

    std::vector<uint8_t> out(64);
    rp_store_info w;
    RPStoreInit(&w, RP_FLAG_SCRAMBLE, out.data(), nullptr, 0, out.size());
    fill(&w);
    rp_retrieve_info r;
    RPRetrieveInit(&r, RP_FLAG_SCRAMBLE, nullptr, out.data(), w.size, 0);
    uint8_t buffer[16];
    rp_bytes b{0, buffer};
    ASSERT_NE(RPRetrieveBinary(&r, &b, sizeof buffer), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), b.length), "hello");
    ASSERT_NE(RPRetrieveUUID(&r, &b), nullptr);
    EXPECT_EQ(memcmp(buffer, u, 16), 0);
    // RPRetrieveNumeric takes no capacity, so the array has to hold the longest decimal.
    ap d[AP_MAX_BYTES];
    ASSERT_NE(RPRetrieveNumeric(&r, d), nullptr);
    EXPECT_EQ(d[2], 12);
    ASSERT_NE(RPRetrieveBinary(&r, &b, sizeof buffer), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), b.length), "hi");
    uint32_t n;
    // Starts again at the string that the copying reader accepted above, so the refusal comes from
    // the view call and not from the image.
    RPRetrieveInit(&r, RP_FLAG_SCRAMBLE, nullptr, out.data(), w.size, 0);
    EXPECT_EQ(RPRetrieveBinaryView(&r, &n), nullptr);  // a view cannot unscramble
    EXPECT_EQ(r.status, RP_DAMAGED);
}

// Each image is damaged for the call made on it: the reader stops inside the buffer and says so.
TEST(RowPack, DamagedImagesAreRefusedWithoutReadingPastThem) {
    // The bitmap size is what the reader is told and may contradict the image, as in the first
    // case; read makes the calls that must end in RP_DAMAGED.
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        uint16_t bitmap;
        std::function<void(rp_retrieve_info*)> read;
    } cases[] = {
        {"shorter than its bitmap", {0x01}, 2, [](rp_retrieve_info* r) { RPRetrieveBit(r); }},
        {"bit past the bitmap",
         {0xFF},
         1,
         [](rp_retrieve_info* r) {
             // A one-byte bitmap serves eight reads; the ninth has no bit left.
             for (int k = 0; k < 9; ++k) RPRetrieveBit(r);
         }},
        {"empty value area", {}, 0, [](rp_retrieve_info* r) { RPRetrieveLong(r); }},
        {"varint cut", {0x80, 0x80}, 0, [](rp_retrieve_info* r) { RPRetrieveLong(r); }},
        {"32-bit varint, fifth byte continues",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x8F, 0x01},
         0,
         [](rp_retrieve_info* r) { RPRetrieveUINT32(r); }},
        {"32-bit varint above 2^32",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x1F},
         0,
         [](rp_retrieve_info* r) { RPRetrieveUINT32(r); }},
        {"64-bit varint of eleven bytes",
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00},
         0,
         [](rp_retrieve_info* r) { RPRetrieveBig(r); }},
        {"short above 65535", {0x80, 0x80, 0x04}, 0, [](rp_retrieve_info* r) { RPRetrieveShort(r); }},
        {"tiny above 255", {0x80, 0x02}, 0, [](rp_retrieve_info* r) { RPRetrieveTiny(r); }},
        {"signed short below -32768",
         {0x01, 0x81, 0x80, 0x02},
         1,
         [](rp_retrieve_info* r) { RPRetrieveSShort(r); }},
        {"positive 2^31",
         {0x00, 0x80, 0x80, 0x80, 0x80, 0x08},
         1,
         [](rp_retrieve_info* r) { RPRetrieveSLong(r); }},
        {"signed value without its bit", {0x05}, 0, [](rp_retrieve_info* r) { RPRetrieveSLong(r); }},
        {"double cut", {0x3F, 0xF0, 0, 0}, 0, [](rp_retrieve_info* r) { RPRetrieveDouble(r); }},
        {"decimal longer than the image",
         {0x05, 0xC1, 1, 2},
         0,
         [](rp_retrieve_info* r) {
             // A leading 5 announces 5 + 2 = 7 bytes, while the image has four.
             ap d[AP_MAX_BYTES];
             RPRetrieveNumeric(r, d);
         }},
        {"string longer than the image",
         {0x04, 'a', 'b'},
         0,
         [](rp_retrieve_info* r) {
             // The buffer could take the four announced bytes, so the refusal comes from the
             // image, which has only two left.
             uint8_t b[16];
             rp_bytes v{0, b};
             RPRetrieveBinary(r, &v, sizeof b);
         }},
        {"string longer than the caller's buffer",
         {0x05, 'a', 'b', 'c', 'd', 'e'},
         0,
         [](rp_retrieve_info* r) {
             // Here the image is complete, and the five bytes exceed the four of the buffer.
             uint8_t b[4];
             rp_bytes v{0, b};
             RPRetrieveBinary(r, &v, sizeof b);
         }},
        {"string above 65535 into a record",
         {0x80, 0x80, 0x04},
         0,
         [](rp_retrieve_info* r) {
             // The length is 4 * 16384 = 65536, one more than the 16-bit length of an rp_bytes can
             // hold. The capacity passed is far larger than b, so the refusal must come before
             // anything is copied.
             uint8_t b[1];
             rp_bytes v{0, b};
             RPRetrieveBinary(r, &v, 1u << 20);
         }},
        {"string above 131068",
         {0xFD, 0xFF, 0x07},
         0,
         [](rp_retrieve_info* r) {
             // 125 + 127*128 + 7*16384 = 131069, one above the limit. A view has neither a buffer
             // nor a 16-bit length to restrict it, so this tests the limit on the length itself.
             uint32_t n;
             RPRetrieveBinaryView(r, &n);
         }},
        {"UUID cut", std::vector<uint8_t>(15, 1), 0,
         [](rp_retrieve_info* r) {
             uint8_t b[16];
             rp_bytes v{0, b};
             RPRetrieveUUID(r, &v);
         }},
        {"offset outside 16 bits",
         {0x00, 0x80, 0x80, 0x02, 0x00, 0x00},
         1,
         [](rp_retrieve_info* r) {
             // The offset is positive and 2 * 16384 = 32768, one above the largest int16_t. The
             // two fields after it are present, so the range alone is at fault.
             a_ztimestamp t;
             RPRetrieveDateTimeOffset(r, &t);
         }},
    };
    for (const Case& c : cases) {
        // The image alone on the heap: a read past it is caught by the sanitizer.
        std::vector<uint8_t> image(c.image);
        rp_retrieve_info r;
        RPRetrieveInit(&r, 0, nullptr, image.data(), image.size(), c.bitmap);
        c.read(&r);
        EXPECT_EQ(r.status, RP_DAMAGED) << c.what;
        // Once damaged, every later read yields nothing.
        EXPECT_EQ(RPRetrieveLong(&r), 0u) << c.what;
        EXPECT_FALSE(RPRetrieveBit(&r)) << c.what;
        EXPECT_EQ(r.status, RP_DAMAGED) << c.what;
    }
}

// The status sticks at the first failure, and a refused value leaves none of its bytes behind.
TEST(RowPack, AWriterNeverPassesItsCapacity) {
    std::vector<uint8_t> out(6, 0xEE);
    rp_store_info w;
    // The buffer has six bytes but the writer is told four, so the last two act as a guard.
    RPStoreInit(&w, 0, out.data(), nullptr, 1, 4);
    RPStoreLong(&w, 300);  // 2 bytes: fits
    RPStoreLong(&w, 300);  // 2 more: does not
    // After the bitmap byte and the first 300, one byte is still free and a 1 would fit there. It
    // must not be written, which the untouched out[3] shows.
    RPStoreLong(&w, 1);
    EXPECT_EQ(w.status, RP_OVERFLOW);
    EXPECT_EQ(out[3], 0xEE);
    EXPECT_EQ(out[4], 0xEE);

    RPStoreInit(&w, 0, out.data(), nullptr, 0, out.size());
    // The buffer has room; what runs out is the bitmap, which has no bytes at all.
    RPStoreBit(&w, true);  // no bitmap bits
    EXPECT_EQ(w.status, RP_OVERFLOW);

    // Bad values are refused in a counting pass too, so a caller learns of them before it
    // allocates anything.
    uint8_t fifteen[15] = {};
    rp_bytes short_uuid{15, fifteen};
    RPStoreInit(&w, 0, nullptr, nullptr, 0, 0);
    RPStoreUUID(&w, &short_uuid);
    EXPECT_EQ(w.status, RP_BAD_VALUE);
    RPStoreInit(&w, 0, nullptr, nullptr, 0, 0);
    // The pointer has only 15 bytes behind it, so the length has to be refused before the text is
    // touched.
    RPStoreBinary2(&w, MAX_RP_OTY_STRING + 1, fifteen);
    EXPECT_EQ(w.status, RP_BAD_VALUE);
}

// Moving a reader must keep its place in the bitmap as well as its place among the values.
TEST(RowPack, AReaderMovedToACopyGoesOn) {
    std::vector<uint8_t> out(16);
    rp_store_info w;
    RPStoreInit(&w, 0, out.data(), nullptr, 1, out.size());
    RPStoreSLong(&w, -5);
    RPStoreLong(&w, 9);
    std::vector<uint8_t> copy(out.begin(), out.begin() + w.size);
    rp_retrieve_info r;
    RPRetrieveInit(&r, 0, nullptr, out.data(), w.size, 1);
    EXPECT_EQ(RPRetrieveSLong(&r), -5);
    // The position is carried over as an offset: one bitmap byte and one value byte have been
    // passed, so reading goes on at byte 2 of the copy, where the 9 lies.
    RPRetrieveReinit(&r, copy.data() + (r.data - out.data()), copy.data(), copy.data() + copy.size());
    EXPECT_EQ(RPRetrieveLong(&r), 9u);
    EXPECT_EQ(r.status, RP_OK);
}

}  // namespace
