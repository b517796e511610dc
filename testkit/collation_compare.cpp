/*
 * Loads both packed orders into collations with the same row, charset and tailoring, so that a
 * difference in behaviour can come only from the orders. It then runs a fixed set of short texts
 * through both and returns at the first mismatch, with the offending bytes in hex.
 */
#include "testkit/collation_compare.h"

#include <vector>

#include "utils/etc/collation.h"
#include "utils/locale/catalogue/collation_tailoring.h"

namespace testkit {

namespace {

// Two comparisons may agree on the order yet return different magnitudes, so only -1, 0 or 1 is
// compared.
int sign(int v) {
    return (v > 0) - (v < 0);
}

std::string hex(const std::string& s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

}  // namespace

std::string compare_collations_by_frame(const CollationInfo* row, const a_packed_collation_order& expected,
                                        const a_packed_collation_order& actual) {
    UTCollation a, b;
    const UTCollationTailoring respect('y');
    if (a.do_set_collation(1, nullptr, row, row->_charset, &expected, respect) != 1 ||
        b.do_set_collation(1, nullptr, row, row->_charset, &actual, respect) != 1)
        return "the frame refused an order";
    // Every single byte, and pairs of bytes that differ in weight, case or both.
    std::vector<std::string> texts;
    // Byte 0 is left out because the case forms below are compared as C strings. The 255 single
    // bytes and 10 * 5 = 50 pairs make 305 texts, each compared with every text, itself included,
    // in both directions.
    for (unsigned x = 1; x < 256; ++x) texts.push_back(std::string(1, static_cast<char>(x)));
    const unsigned char firsts[] = {'a', 'A', 'z', 'Z', '0', ' ', 0x80, 0xC4, 0xE4, 0xFF};
    const unsigned char seconds[] = {'b', 'B', '9', 0x81, 0xE9};
    for (unsigned char x : firsts)
        for (unsigned char y : seconds)
            texts.push_back(std::string{static_cast<char>(x), static_cast<char>(y)});
    for (const std::string& x : texts) {
        for (const std::string& y : texts) {
            int ea = sign(a->trancmp(x.data(), x.size(), y.data(), y.size()));
            int eb = sign(b->trancmp(x.data(), x.size(), y.data(), y.size()));
            if (ea != eb) return "order of " + hex(x) + " and " + hex(y);
        }
        // The buffers start zeroed and are far longer than the one or two bytes of a text, which
        // leaves a terminator for the string comparison.
        char la[16] = {}, lb[16] = {}, ua[16] = {}, ub[16] = {};
        a->str_tolower(la, sizeof la, x.data(), x.size());
        b->str_tolower(lb, sizeof lb, x.data(), x.size());
        a->str_toupper(ua, sizeof ua, x.data(), x.size());
        b->str_toupper(ub, sizeof ub, x.data(), x.size());
        if (std::string(la) != lb || std::string(ua) != ub) return "case forms of " + hex(x);
        if (x.size() == 1 && (a->do_is_alpha(x.data(), 1) != b->do_is_alpha(x.data(), 1) ||
                              a->do_is_num(x.data(), 1) != b->do_is_num(x.data(), 1) ||
                              a->do_is_space(x.data(), 1) != b->do_is_space(x.data(), 1)))
            return "class of " + hex(x);
    }
    return "";
}

}  // namespace testkit
