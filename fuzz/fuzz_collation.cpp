// Collation names with tailoring, custom collation records and comparisons of arbitrary text: the
// parsers never read outside their input, and under every catalogue collation (ICU ones through
// the shim on LD_LIBRARY_PATH) comparisons are antisymmetric and agree with the sort keys.
//
// Input: a mode byte, then its data.
//   0, 1: a collation name with tailoring options (ICU or restricted legacy options)
//   2:    a collation row byte, then two texts separated by the first zero byte
//   3:    a serialised custom collation record, then two texts as in mode 2
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils/etc/collation.h"
#include "utils/locale/catalogue/custom_collation_info.h"
#include "utils/locale/conv/locale.h"
#include "utils/streams/ut_memstream.h"

namespace {

int sign(int v) {
    return (v > 0) - (v < 0);
}

std::string key(UTCollation& c, const std::string& s) {
    std::string k(4 * s.size() + 64, '\0');
    size_t n = c->sortkey_prefix(k.data(), k.size(), s.data(), s.size());
    if (n > k.size()) std::abort();
    k.resize(n);
    return k;
}

// strict: keys agree with comparisons (so they do for the library's own orders; a record's
// order may weigh two lead bytes alike whose characters differ in length).
void check_pair(UTCollation& c, const std::string& a, const std::string& b, bool strict) {
    int ab = sign(c->trancmp(a.data(), a.size(), b.data(), b.size()));
    int ba = sign(c->trancmp(b.data(), b.size(), a.data(), a.size()));
    if (ab != -ba) std::abort();
    std::string ka = key(c, a), kb = key(c, b);
    if (strict && sign(ka.compare(kb)) != ab) std::abort();
    UTBufIStream sa(a.data(), a.size()), sb(b.data(), b.size());
    if (sign(c->trancmp(static_cast<UTIStream&>(sa), static_cast<UTIStream&>(sb))) != ab) std::abort();
    std::vector<char> out(a.size() + 1);
    c->str_toupper(out.data(), out.size(), a.data(), a.size());
    c->id_hash(a.data(), a.size());
    c->hist_hash(a.data(), a.size(), 0, 4);
    const unsigned char* end = nullptr;
    const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
    const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
    if (c->is_prefix(pa, pa + a.size(), pb, pb + b.size(), &end) && (end < pb || end > pb + b.size()))
        std::abort();
}

void split_and_check(UTCollation& c, const uint8_t* data, size_t size, bool strict) {
    const char* p = reinterpret_cast<const char*>(data);
    const void* zero = memchr(p, 0, size);
    size_t la = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - p) : size;
    std::string a(p, la);
    std::string b = la < size ? std::string(p + la + 1, size - la - 1) : std::string();
    check_pair(c, a, b, strict);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[0] % 4;
    if (mode <= 1) {
        std::string spec(reinterpret_cast<const char*>(data + 1), size - 1);
        UTCollationTailoring t;
        unsigned found = 0;
        UTLocale::GetCollationInfoAndTailoring(spec.c_str(), &t, &found);
        UTLocale::GetCollationTailoring(spec.c_str(), &t, mode);
        t.GetICULocale();
        t.GetCompleteTailoringOptions();
        return 0;
    }
    if (mode == 2) {
        const CollationInfo* row = &UTLocale::_collation_info[data[1] % UTLocale::num_oty_collations()];
        UTCollation c;
        UTCollationTailoring t((data[1] & 0x80) != 0 ? 'y' : 'n');
        c.do_set_collation(1, &Locale, row, row->_charset, nullptr, t);
        split_and_check(c, data + 2, size - 2, true);
        return 0;
    }
    a_custom_collation_info info;
    constexpr size_t kRecord = 2 + sizeof(a_custom_collation_info);
    if (size - 1 < kRecord) return 0;
    UTBufIStream in(data + 1, kRecord);
    if (!info.deserialize(in)) return 0;
    info.kind = COLLATION_KIND_LEGACY;
    CollationInfo row(&info);
    if (row._charset == nullptr) return 0;
    UTCollation c;
    if (c.do_set_collation(1, nullptr, &row, row._charset, nullptr,
                           UTCollationTailoring(info.case_sensitivity)) != 1)
        return 0;
    split_and_check(c, data + 1 + kRecord, size - 1 - kRecord, false);
    return 0;
}
