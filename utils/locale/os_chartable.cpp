// The operating-system character table and its place beneath the bounded string functions.
#include "utils/locale/os_chartable.h"

#include <cctype>

#include "utils/locale/catalogue/catalogue.h"
#include "utils/text/ut_mbcs.h"

constinit LS_CharFunctions LSCharFunctions;

namespace {

bool os_multibyte() {
    return LSCharFunctions.multibyte != 0;
}

unsigned os_char_len(unsigned char lead) {
    return LSCharFunctions.char_len(lead) == 2 ? 2 : 1;
}

// Lengths in the character set of the collation a locale makes for the operating system: the
// collation's own set, else the locale's operating-system set found without KXCHARSET.
bool locale_char_lengths(UTLocale& locale, unsigned char lengths[256]) {
    const CollationInfo* c = UTLocale::FindOSCollation();
    const CharsetInfo* cs = c != nullptr && c->_charset != nullptr ? c->_charset : locale.os_charset_no_env();
    if (cs == nullptr || cs->_packed_collation == nullptr) return false;
    for (unsigned b = 0; b < 256; ++b)
        lengths[b] =
            static_cast<unsigned char>(1 + (cs->_packed_collation->char_class[b] & CHARCLASS_TRAIL_MASK));
    return true;
}

const UTMbcsFunctions kOSCharset = {os_multibyte, os_char_len, locale_char_lengths};

struct LeadBytes {
    const char* label;        // IANA label of the set
    unsigned char ranges[4];  // up to two inclusive ranges; an empty second range is {0, 0}
};

const LeadBytes kLeadBytes[] = {
    {"Shift-JIS", {0x81, 0x9F, 0xE0, 0xEF}},
    {"Windows-31J", {0x81, 0x9F, 0xE0, 0xFC}},
    {"GBK", {0x81, 0xFE, 0, 0}},
    {"GB18030", {0x81, 0xFE, 0, 0}},
};

}  // namespace

void LS_CharFunctions::init() {
    if (built) return;
    const CharsetInfo* cs = UTLocale::FindOSCharset(1);
    const unsigned char* ranges = nullptr;
    for (const LeadBytes& l : kLeadBytes)
        if (cs != nullptr && UTLocale::GetCharsetInfoFromLabel(l.label, CSLABEL_IANA) == cs) {
            ranges = l.ranges;
            break;
        }
    bool any_lead = false;
    for (unsigned b = 0; b < 256; ++b) {
        Entry& e = entries[b];
        if (isalpha(static_cast<int>(b))) {
            e.upper = static_cast<uint8_t>(toupper(static_cast<int>(b)));
            e.lower = static_cast<uint8_t>(tolower(static_cast<int>(b)));
        } else {
            e.upper = e.lower = 0;
        }
        bool lead = ranges != nullptr && ((b >= ranges[0] && b <= ranges[1]) ||
                                          (ranges[3] != 0 && b >= ranges[2] && b <= ranges[3]));
        any_lead = any_lead || lead;
        e.info = static_cast<uint8_t>((e.info & ~7u) | (lead ? 2u : 1u));
    }
    multibyte = any_lead ? 1 : 0;
    built = 1;
    if (this == &LSCharFunctions) ut_mbcs_set(&kOSCharset);
}

const unsigned char* LS_CharFunctions::prevChar(const unsigned char* start, const unsigned char* p) const {
    if (p == start) return p;
    if (!multibyte) return p - 1;
    const unsigned char* last = start;
    for (const unsigned char* q = start; q < p;) {
        last = q;
        int n = char_len(*q);
        q += n > 0 ? n : 1;
    }
    return last;
}
