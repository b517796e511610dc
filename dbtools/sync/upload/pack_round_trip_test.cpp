// Row packs round trip over every domain a row pack can carry (the row-pack fuzz target's domains
// are the same ones): a value the upload's writer takes from the log reads back the same with the
// reader the merge and the download use, and the column after it reads back too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "db/rowpack/rowpack.h"
#include "dbtools/sync/upload/log_sync.h"
#include "dbtools/sync/upload/upload_row.h"
#include "utils/decimal/ap.h"

namespace {

// A value as the log gives it, and what the reader must give back.
struct Sample {
    std::string raw;  // the log's bytes
    bool null = false;
    // Only the field that belongs to the domain's kind is filled in. For byte strings nothing is,
    // and the result is compared with raw instead.
    PackValue want;
};

// Copies the object's bytes in the machine's order, as the log holds them, so it suits only plain
// types without pointers.
template <class T>
std::string bytes_of(T v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// Zeroes the whole value, so that a field the reader leaves unset compares as zero and not as
// leftover memory.
PackValue blank() {
    PackValue p;
    memset(&p, 0, sizeof p);
    return p;
}

// Picks values at the edges of each kind, where a lost bit or a wrong sign would show. The result
// is empty only for a kind no row pack carries, and the round trip test treats an empty list as a
// failure.
std::vector<Sample> samples(unsigned domain) {
    std::vector<Sample> out;
    // The fill function runs at once, on a zeroed value, so it need set only the fields that its
    // kind is compared by.
    auto add = [&](const std::string& raw, const std::function<void(PackValue*)>& fill) {
        Sample s;
        s.raw = raw;
        s.want = blank();
        fill(&s.want);
        out.push_back(std::move(s));
    };
    switch (RPKindForDomain(domain)) {
        case RPKind::kSigned:
            // Domain 1 comes from the log as two bytes, the other signed domains of this kind as
            // four. Both are expected back widened into the same signed field.
            if (domain == 1)
                for (int16_t v : {int16_t(-32768), int16_t(-1), int16_t(0), int16_t(32767)})
                    add(bytes_of(v), [v](PackValue* p) { p->i = v; });
            else
                for (int32_t v :
                     {std::numeric_limits<int32_t>::min(), -1, 0, std::numeric_limits<int32_t>::max()})
                    add(bytes_of(v), [v](PackValue* p) { p->i = v; });
            break;
        case RPKind::kSigned64:
            for (int64_t v : {std::numeric_limits<int64_t>::min(), int64_t(-1), int64_t(0),
                              std::numeric_limits<int64_t>::max()})
                add(bytes_of(v), [v](PackValue* p) { p->i = v; });
            break;
        case RPKind::kUnsigned:
            // Domain 21 takes four bytes, the others two. That includes domain 19, whose largest
            // value is 255 although its log form could hold more; the refusal test below tries
            // 256.
            if (domain == 21)
                for (uint32_t v : {0u, 128u, 4294967295u}) add(bytes_of(v), [v](PackValue* p) { p->u = v; });
            else
                for (uint16_t v : {uint16_t(0), uint16_t(domain == 19 ? 255 : 65535)})
                    add(bytes_of(v), [v](PackValue* p) { p->u = v; });
            break;
        case RPKind::kUnsigned64:
            for (uint64_t v : {uint64_t(0), std::numeric_limits<uint64_t>::max()})
                add(bytes_of(v), [v](PackValue* p) { p->u = v; });
            break;
        case RPKind::kBit:
            for (uint8_t v : {uint8_t(0), uint8_t(1)}) add(bytes_of(v), [v](PackValue* p) { p->u = v; });
            break;
        case RPKind::kReal:
            // Every float converts to double exactly, so the expected value has no rounding in it.
            // Negative zero is here because only a comparison of bytes tells it from zero.
            for (float v : {FLT_MAX, -FLT_MIN, -0.0f, 1.5f})
                add(bytes_of(v), [v](PackValue* p) { p->d = v; });
            break;
        case RPKind::kDouble:
            // The smallest denormal and 0.1, which has no exact binary form, show whether all the
            // bits survive.
            for (double v : {DBL_MAX, -DBL_TRUE_MIN, 0.1}) add(bytes_of(v), [v](PackValue* p) { p->d = v; });
            break;
        case RPKind::kDate:
            // The middle value is midnight of day 730000, at 1440 minutes a day; the last one uses
            // all 32 bits.
            for (uint32_t v : {0u, 730000u * 1440u, 4294967295u})
                add(bytes_of(v), [v](PackValue* p) { p->t.minutes = v; });
            break;
        case RPKind::kDatetime:
            // The third sample sets the top bit of the part below the minute, which must come back
            // together with the rest.
            for (a_timestamp v : {a_timestamp{0, 0}, a_timestamp{4294967295u, 59999999u},
                                  a_timestamp{1439, 0x80000000u | 599999999u}})
                add(bytes_of(v), [v, domain](PackValue* p) {
                    p->t = v;
                    // For 4294967295 minutes the remainder is 255, so the time read back is 04:15,
                    // while 1439 stays as it is.
                    if (domain == 14) p->t.minutes %= 1440;  // a time has no date
                });
            break;
        case RPKind::kZoned:
            for (int16_t offset : {int16_t(-840), int16_t(0), int16_t(840)}) {
                const a_timestamp ts{1065992400u, 250000u};
                // The log form is the timestamp followed directly by the two offset bytes.
                add(bytes_of(ts) + bytes_of(offset), [ts, offset](PackValue* p) {
                    p->z.ts = ts;
                    p->z.offset = offset;
                    p->t = ts;
                });
            }
            break;
        case RPKind::kNumeric:
            // The first text fills all of the 30 digits, 10 of them after the point, that the
            // conversion is given.
            for (const char* text : {"-99999999999999999999.9999999999", "0", "12345.678"}) {
                alignas(8) uint8_t number[AP_MAX_BYTES] = {};
                EXPECT_EQ(stonum(text, strlen(text), reinterpret_cast<ap*>(number), 30, 10, AP_MAX_DIGITS), 1)
                    << text;
                // The number's first byte tells how long it is: that many bytes and two more. The
                // rest of the buffer is not part of the value and is not passed on.
                const std::string record(reinterpret_cast<const char*>(number), size_t(number[0]) + 2);
                add(record, [record](PackValue* p) { memcpy(p->bytes_in, record.data(), record.size()); });
            }
            break;
        case RPKind::kUUID: {
            std::string uuid;
            // Gives sixteen different bytes, F0 to FF, so a swapped, lost or repeated one is
            // noticed.
            for (int k = 0; k < 16; ++k) uuid.push_back(char(0xF0 ^ k));
            add(uuid, [uuid](PackValue* p) { memcpy(p->bytes_in, uuid.data(), 16); });
            break;
        }
        case RPKind::kBytes:
            // Covers the empty string, text with multi-byte characters, a zero byte inside and the
            // greatest length allowed. The first literal is split after \x9C because the letters b
            // and e that follow are hex digits and would be read as part of the escape. Explicit
            // lengths keep the inner zero from ending the string.
            for (const std::string& v : {std::string(),
                                         std::string("\xC3\x9C"
                                                     "ber \xE2\x82\xAC",
                                                     9),
                                         std::string("a\0b", 3), std::string(MAX_RP_OTY_STRING, 'x')})
                add(v, [](PackValue* p) { p->length = 0; });  // the bytes are checked against raw
            break;
        case RPKind::kLong:
            add("", [](PackValue*) {});  // a long value is its null bit
            break;
        case RPKind::kNone:
            break;
    }
    return out;
}

// Compares the one field that the domain's kind uses, the same one samples() fills in; the null
// flag is checked by the caller.
bool same_value(unsigned domain, const Sample& s, const PackValue& got) {
    const PackValue& w = s.want;
    switch (RPKindForDomain(domain)) {
        case RPKind::kSigned:
        case RPKind::kSigned64:
            return got.i == w.i;
        case RPKind::kUnsigned:
        case RPKind::kUnsigned64:
        case RPKind::kBit:
            return got.u == w.u;
        case RPKind::kReal:
        case RPKind::kDouble:
            // Compares bytes, since with == negative zero would pass for zero.
            return memcmp(&got.d, &w.d, sizeof got.d) == 0;
        case RPKind::kDate:
            return got.t.minutes == w.t.minutes;
        case RPKind::kDatetime:
            return got.t.minutes == w.t.minutes && got.t.subminute == w.t.subminute;
        case RPKind::kZoned:
            return got.z.offset == w.z.offset && got.z.ts.minutes == w.z.ts.minutes &&
                   got.z.ts.subminute == w.z.ts.subminute;
        case RPKind::kNumeric:
            // The length byte is the first one compared, so a number that came back with another
            // length fails there.
            return memcmp(got.bytes_in, w.bytes_in, size_t(w.bytes_in[0]) + 2) == 0;
        case RPKind::kUUID:
            return memcmp(got.bytes_in, w.bytes_in, 16) == 0;
        case RPKind::kBytes:
            // The length is compared first, which keeps memcmp within raw. An empty value skips
            // memcmp, because that function may not be given a null pointer even for zero bytes.
            return got.length == s.raw.size() &&
                   (s.raw.empty() || memcmp(got.bytes, s.raw.data(), got.length) == 0);
        case RPKind::kLong:
        case RPKind::kNone:
            // The pack holds no content for a long value, so there is nothing to compare beyond
            // its null flag.
            return true;
    }
    return false;
}

// Every code a row pack can carry: the row-pack fuzz target draws its columns from the same ones.
std::vector<unsigned> pack_domains() {
    // Asks RPKindForDomain for each one-byte code and keeps no list of its own, so a domain added
    // there is tested here too, and fails until samples() has values for it.
    std::vector<unsigned> out;
    for (unsigned d = 0; d < 256; ++d)
        if (RPKindForDomain(d) != RPKind::kNone) out.push_back(d);
    return out;
}

TEST(PackRoundTrip, EveryDomainsValuesReadBackAsWrittenAndTheNextColumnToo) {
    const std::vector<unsigned> domains = pack_domains();
    // The national fixed types and the other codes a row pack carries are among them.
    for (unsigned d : {25u, 33u, 42u})
        EXPECT_NE(std::find(domains.begin(), domains.end(), d), domains.end()) << d;
    // If the tested column is read with one bit or byte too many or too few, this value comes back
    // wrong, which shows an error the column's own value might hide.
    const int32_t after = -12345;
    for (unsigned domain : domains)
        for (bool nullable : {false, true}) {
            std::vector<Sample> cases = samples(domain);
            // Without this a domain with no samples would pass with nothing checked.
            ASSERT_FALSE(cases.empty()) << domain;
            if (nullable) {
                // Null is tried only for the nullable form; in a column that cannot be null the
                // writer refuses it, as the next test shows.
                Sample null;
                null.null = true;
                null.want = blank();
                cases.push_back(null);
            }
            for (const Sample& s : cases) {
                SCOPED_TRACE("domain " + std::to_string(domain) + (nullable ? " nullable" : "") +
                             (s.null ? " null" : " value of " + std::to_string(s.raw.size()) + " bytes"));
                // The column, then a signed integer: the bitmap of both.
                const int bits = RPBitsForDomain(domain, nullable) + RPBitsForDomain(2, false);
                // The bits of both columns are added before rounding to bytes, as they share one
                // bitmap. Writer and reader must be given the same size.
                const uint16_t bitmap = RPBitmapBytes(uint32_t(bits));
                // Bit 0 belongs to the tested column, which is written with place 0. One byte has
                // room for both columns.
                uint8_t nulls[1] = {uint8_t(s.null ? 1 : 0)};
                // Used for both passes, so that sizing and writing make exactly the same calls.
                auto write = [&](rp_store_info* w) {
                    const bool first =
                        EncodeValue(w, uint16_t(domain), nullable, s.null, s.null ? nullptr : s.raw.data(),
                                    uint32_t(s.raw.size()), 0);
                    const bool second = EncodeValue(w, 2, false, false, &after, sizeof after, 1);
                    return first && second;
                };
                rp_store_info sizing;
                // With no buffer the writer only adds up the size, which the second pass then uses
                // for a pack with no spare byte.
                RPStoreInit(&sizing, 0, nullptr, nulls, bitmap, 0);
                ASSERT_TRUE(write(&sizing));
                std::vector<uint8_t> pack(sizing.size);
                rp_store_info w;
                RPStoreInit(&w, 0, pack.data(), nulls, bitmap, pack.size());
                ASSERT_TRUE(write(&w));
                ASSERT_EQ(w.size, pack.size()) << "the size-only pass counts what is written";

                // The reader gets its own cleared array, so it can learn of a null only from the
                // pack and not from what the writer was told.
                uint8_t read_nulls[1] = {0};
                rp_retrieve_info r;
                RPRetrieveInit(&r, 0, read_nulls, pack.data(), pack.size(), bitmap);
                PackValue got = blank(), next = blank();
                ASSERT_TRUE(ReadPackValue(&r, domain, nullable, 0, &got));
                ASSERT_TRUE(ReadPackValue(&r, 2, false, 1, &next));
                // For a null this flag is the whole result; the value is compared only for the
                // other samples.
                EXPECT_EQ(got.null, s.null && nullable);
                if (!s.null) {
                    EXPECT_TRUE(same_value(domain, s, got));
                }
                EXPECT_EQ(next.i, after);
                // Reading must stop exactly at the end: bytes left over would mean that the two
                // sides disagree on a length.
                EXPECT_EQ(r.data, pack.data() + pack.size()) << "the pack read to its end";
            }
        }
}

// A value the format cannot carry, or a null for a column that cannot be null, is refused, not
// written as nothing.
TEST(PackRoundTrip, WhatAColumnCannotHoldIsRefused) {
    // Several cases lie one step beyond what the round trip accepts: 256 where 255 passes, 15
    // bytes where 16 do, one byte more than MAX_RP_OTY_STRING.
    struct Case {
        const char* what;
        unsigned domain;
        bool nullable, null;
        std::string raw;
    } cases[] = {
        {"a null where none may be", 33, false, true, ""},
        {"a tiny integer above a byte", 19, false, false, bytes_of(uint16_t(256))},
        {"a short integer cut", 1, false, false, std::string(1, '\1')},
        {"a UUID of 15 bytes", 29, false, false, std::string(15, 'u')},
        {"a string above the format's limit", 33, false, false, std::string(MAX_RP_OTY_STRING + 1, 'x')},
        {"a code no row pack carries", 17, true, false, bytes_of(a_timestamp{1, 2})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t nulls[1] = {uint8_t(c.null ? 1 : 0)};
        rp_store_info w;
        // No buffer is given, so the refusal has to come in the sizing pass already, before a
        // caller would allocate or write anything.
        RPStoreInit(&w, 0, nullptr, nulls, 1, 0);
        EXPECT_FALSE(EncodeValue(&w, uint16_t(c.domain), c.nullable, c.null, c.null ? nullptr : c.raw.data(),
                                 uint32_t(c.raw.size()), 0));
    }
}

}  // namespace
