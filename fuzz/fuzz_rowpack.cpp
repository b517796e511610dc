// Row images from a server: a column list chosen by the first bytes, then the image read column by
// column with every reader. Nothing is read outside the image; a damaged one stops the reader.
// An image read whole (as the upload reads a row) is written again by the writer: the pack written
// reads back to the same values, and writing those again gives the same bytes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "db/rowpack/rowpack.h"
#include "dbtools/sync/upload/upload_row.h"

namespace {

// Every code a row pack can carry, as the library's one table of them says (the round-trip test
// of the upload's writer covers the same ones).
const std::vector<uint8_t>& pack_domains() {
    static const std::vector<uint8_t> domains = [] {
        std::vector<uint8_t> out;
        for (unsigned d = 0; d < 256; ++d)
            if (RPKindForDomain(d) != RPKind::kNone) out.push_back(uint8_t(d));
        return out;
    }();
    return domains;
}

void read_column(rp_retrieve_info* r, uint8_t domain, bool nullable, uint16_t k, bool view) {
    if (nullable && domain != 16 && !rp_detail::retrieve_null(r, k)) return;
    uint8_t buffer[300];
    rp_bytes b{0, buffer};
    a_timestamp t;
    a_ztimestamp z;
    uint32_t n;
    switch (domain) {
        case 1:
            RPRetrieveSShort(r);
            break;
        case 2:
            RPRetrieveSLong(r);
            break;
        case 20:
            RPRetrieveSBig(r);
            break;
        case 26:
            RPRetrieveDateTimeOffset(r, &z);
            break;
        case 24:
            RPRetrieveBit(r);
            break;
        case 16:
            RPRetrieveBlobIDNulls(r, k);
            break;
        case 3:
        case 27:
            RPRetrieveNumeric(r, buffer);
            break;
        case 4:
            RPRetrieveReal(r);
            break;
        case 5:
            RPRetrieveDouble(r);
            break;
        case 6:
            RPRetrieveDate(r, &t);
            break;
        case 13:
        case 14:
            RPRetrieveDatetime(r, &t);
            break;
        case 19:
            RPRetrieveTiny(r);
            break;
        case 21:
            RPRetrieveLong(r);
            break;
        case 22:
            RPRetrieveShort(r);
            break;
        case 23:
            RPRetrieveBig(r);
            break;
        case 29:
            RPRetrieveUUID(r, &b);
            break;
        default:
            if (view) {
                const uint8_t* p = RPRetrieveBinaryView(r, &n);
                if (p != nullptr && (p < r->bitmap || p + n > r->end)) abort();
            } else {
                RPRetrieveBinary(r, &b, 64);
                if (b.length > 64) abort();
            }
    }
}

bool same(const PackValue& a, const PackValue& b) {
    if (a.null != b.null) return false;
    if (a.null) return true;
    const bool nans = std::isnan(a.d) && std::isnan(b.d);
    return a.i == b.i && a.u == b.u && (nans || std::memcmp(&a.d, &b.d, sizeof a.d) == 0) &&
           a.t.minutes == b.t.minutes && a.t.subminute == b.t.subminute && a.z.offset == b.z.offset &&
           a.z.ts.minutes == b.z.ts.minutes && a.z.ts.subminute == b.z.ts.subminute && a.length == b.length &&
           (a.length == 0 || std::memcmp(a.bytes, b.bytes, a.length) == 0) &&
           std::memcmp(a.bytes_in, b.bytes_in, sizeof a.bytes_in) == 0;
}

// The values of a whole image, or false.
bool read_all(const uint8_t* image, size_t n, const std::vector<uint8_t>& domains,
              const std::vector<uint8_t>& nullable, uint16_t bitmap, uint8_t* nulls,
              std::vector<PackValue>* values) {
    rp_retrieve_info r;
    RPRetrieveInit(&r, 0, nulls, image, n, bitmap);
    values->assign(domains.size(), PackValue{});
    for (size_t k = 0; k < domains.size(); ++k) {
        std::memset(&(*values)[k], 0, sizeof(PackValue));
        if (!ReadPackValue(&r, domains[k], nullable[k], uint16_t(k), &(*values)[k])) return false;
    }
    return r.status == RP_OK;
}

// The pack of the values, written exactly into its size.
std::vector<uint8_t> write_all(const std::vector<uint8_t>& domains, const std::vector<uint8_t>& nullable,
                               uint16_t bitmap, const uint8_t* nulls, const std::vector<PackValue>& values) {
    rp_store_info w;
    RPStoreInit(&w, 0, nullptr, nulls, bitmap, 0);
    for (size_t k = 0; k < domains.size(); ++k)
        WritePackValue(&w, domains[k], nullable[k], uint16_t(k), values[k]);
    if (w.status != RP_OK) std::abort();
    std::vector<uint8_t> out(w.size);
    RPStoreInit(&w, 0, out.data(), nulls, bitmap, out.size());
    for (size_t k = 0; k < domains.size(); ++k)
        if (!WritePackValue(&w, domains[k], nullable[k], uint16_t(k), values[k])) std::abort();
    if (w.size != out.size()) std::abort();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t columns = data[0] % 24, at = 1;
    bool view = data[1] & 1, scrambled = data[1] & 2;
    ++at;
    std::vector<uint8_t> domains, nullable;
    uint32_t bits = 0;
    for (size_t k = 0; k < columns && at < size; ++k, ++at) {
        domains.push_back(pack_domains()[(data[at] & 0x7F) % pack_domains().size()]);
        nullable.push_back(data[at] >> 7);
        bits += static_cast<uint32_t>(RPBitsForDomain(domains.back(), nullable.back()));
    }
    // The image alone on the heap, so a read past it is seen.
    std::vector<uint8_t> image(data + at, data + size);
    uint8_t nulls[4];
    rp_retrieve_info r;
    RPRetrieveInit(&r, scrambled ? RP_FLAG_SCRAMBLE : 0, nulls, image.data(), image.size(),
                   RPBitmapBytes(bits));
    for (size_t k = 0; k < domains.size(); ++k) {
        read_column(&r, domains[k], nullable[k], static_cast<uint16_t>(k), view);
        if (r.data < r.bitmap || r.data > r.end) abort();
        if (r.status != RP_OK && r.data != r.end) abort();
    }
    if (scrambled) return 0;  // the upload's reader takes strings where they lie: never scrambled
    const uint16_t bitmap = RPBitmapBytes(bits);
    uint8_t first_nulls[4] = {}, again_nulls[4] = {};
    std::vector<PackValue> first, again;
    if (!read_all(image.data(), image.size(), domains, nullable, bitmap, first_nulls, &first)) return 0;
    const std::vector<uint8_t> written = write_all(domains, nullable, bitmap, first_nulls, first);
    if (!read_all(written.data(), written.size(), domains, nullable, bitmap, again_nulls, &again)) abort();
    for (size_t k = 0; k < domains.size(); ++k)
        if (!same(first[k], again[k])) abort();
    if (write_all(domains, nullable, bitmap, again_nulls, again) != written) abort();
    return 0;
}
