// Writes the library's built-in legacy collation orders (utils/etc/legacy_collation_data.inc):
// 69 entries, each a u8 name length, the name and a 1280-byte packed order, as one zlib block.
//
// Each entry takes its charset's class table and case maps, and weights from ICU's collation of
// each byte's character (the entry's language tailoring where its name names one, else the root
// order):
// - dictionary entries ignore accents: bytes are grouped by primary weight; under the root
//   order a letter variant that ICU places between two ASCII letters (æ, ø, ß, ð) joins the
//   letter before it. Case-respecting weights put each group's lower case before its upper
//   case; case-ignoring weights give both the lower-case weight.
// - the accent entry (1252LT1ACC) groups by ICU's tertiary (case respected) and secondary (case
//   ignored) weights.
// - binary entries weigh each byte by its value; case ignored, by its upper-case form's value.
// Characters ICU ignores entirely (controls) keep their byte order at the bottom. Bytes that are
// no character by themselves (lead bytes, bytes no character starts with) take the top weights
// in byte order, ending at 255; in 10xLegacyNCHAR the bytes 0x80..0xFF that start no UTF-8
// character weigh 0. Letters start at weight 130 where the entry has room for it, so that
// 1252LATIN1 weighs a 130, A 131, b 132, B 133. Case pairs always share their case-ignoring weight.
//
// Usage: gen_legacy_collations OUTPUT       writes the file
//        gen_legacy_collations --check FILE exits 1 when the orders the library holds (built
//                                           from FILE) differ from what would be written, 3
//                                           when FILE was made with another ICU version
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/uversion.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "utils/locale/catalogue.h"

namespace {

enum class Mode { kDictionary, kAccent, kBinary };

struct Entry {
    const char* name;
    Mode mode;
    const char* locale;  // ICU locale of the tailoring; "" for the root order
};

constexpr Mode D = Mode::kDictionary;
constexpr Mode B = Mode::kBinary;

const Entry kEntries[] = {
    {"1250LATIN2", D, ""},   {"1250POL", D, "pl"},  {"1251CYR", D, "ru"},
    {"1252DEU", D, "de"},    {"1252LATIN1", D, ""}, {"1252LT1ACC", Mode::kAccent, ""},
    {"1252NOR", D, "nb"},    {"1252SPA", D, "es"},  {"1252SWEFIN", D, "sv"},
    {"1252BIN", B, ""},      {"1253ELL", D, "el"},  {"1254TRK", D, "tr"},
    {"1254TRKALT", D, ""},   {"1255HEB", D, "he"},  {"1256ARA", D, "ar"},
    {"1257LIT", D, "lt"},    {"437EBCDIC", D, ""},  {"437ESP", D, "es"},
    {"437LATIN1", D, ""},    {"819DAN", D, "da"},   {"819ESP", D, "es"},
    {"819ISL", D, "is"},     {"819LATIN1", D, ""},  {"819NOR", D, "nb"},
    {"819SVE", D, "sv"},     {"850DAN", D, "da"},   {"850ESP", D, "es"},
    {"850ISL", D, "is"},     {"850LATIN1", D, ""},  {"850NOR", D, "nb"},
    {"850SVE", D, "sv"},     {"852CYR", D, ""},     {"852LATIN2", D, ""},
    {"852POL", D, "pl"},     {"855CYR", D, "ru"},   {"856HEB", D, "he"},
    {"857TRK", D, "tr"},     {"860LATIN1", D, ""},  {"861ISL", D, "is"},
    {"862HEB", D, "he"},     {"863LATIN1", D, ""},  {"865NOR", D, "nb"},
    {"866RUS", D, "ru"},     {"869ELL", D, "el"},   {"874THAIBIN", B, ""},
    {"920TRK", D, "tr"},     {"932JPN", D, ""},     {"936ZHO", D, ""},
    {"949KOR", D, ""},       {"950TWN", D, ""},     {"950ZHO_HK", D, ""},
    {"950ZHO_TW", D, ""},    {"EUC_CHINA", D, ""},  {"EUC_JAPAN", D, ""},
    {"EUC_KOREA", D, ""},    {"EUC_TAIWAN", D, ""}, {"ISO1LATIN1", D, ""},
    {"ISO9LATIN1", D, ""},   {"ISO_1", D, ""},      {"ISO_BINENG", B, ""},
    {"UTF8", D, ""},         {"UTF8BIN", B, ""},    {"CESU8BIN", B, ""},
    {"SJIS", D, ""},         {"SJIS2", D, ""},      {"WIN_LATIN1", D, ""},
    {"WIN_LATIN5", D, "tr"}, {"internal", D, ""},   {"10xLegacyNCHAR", D, ""},
};
static_assert(sizeof kEntries / sizeof kEntries[0] == 69);

const CharsetInfo* entry_charset(const Entry& e) {
    if (strcmp(e.name, "10xLegacyNCHAR") == 0) return UTLocale::GetCharsetInfoFromID(CSID_UTF8);
    const CollationInfo* row = UTLocale::GetCollationInfoFromLabel(e.name);
    return row != nullptr ? row->_charset : nullptr;
}

// The character of a byte that is one by itself, or -1.
int byte_character(const CharsetInfo& cs, unsigned b) {
    if (b == 0) return -1;
    if (cs.is_single_byte()) {
        if (b < 0x80) return static_cast<int>(b);
        uint16_t u = cs._to_utf16_upper128[b - 0x80];
        return u == 0xFFFD ? -1 : u;
    }
    if ((cs._packed_collation->char_class[b] & CHARCLASS_TRAIL_MASK) != 0) return -1;
    if (b < 0x80) return static_cast<int>(b);
    // A high byte of a multibyte set: ask ICU whether it stands alone.
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open(CharsetInfo::safe_label(&cs, CSLABEL_ICU), &err);
    if (U_FAILURE(err)) return -1;
    ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    UChar out[4];
    UChar* target = out;
    char byte = static_cast<char>(b);
    const char* source = &byte;
    ucnv_toUnicode(cnv, &target, out + 4, &source, source + 1, nullptr, true, &err);
    ucnv_close(cnv);
    return U_SUCCESS(err) && target - out == 1 ? out[0] : -1;
}

std::string sort_key(UCollator* coll, int c) {
    UChar s[2] = {static_cast<UChar>(c), 0};
    uint8_t key[64];
    int32_t n = ucol_getSortKey(coll, s, 1, key, sizeof key);
    return std::string(reinterpret_cast<char*>(key), n > 0 ? n - 1 : 0);  // without the terminator
}

bool is_upper(int c) {
    return u_isUUppercase(c) || u_istitle(c);
}

// Ranks of distinct keys in key order; ignorable characters (empty primary key) come first,
// one rank each, in byte order.
std::vector<int> rank(const std::vector<int>& bytes, const std::vector<std::string>& keys,
                      const std::vector<bool>& ignorable) {
    std::vector<int> result(256, -1);
    int next = 0;
    for (int b : bytes)
        if (ignorable[b]) result[b] = next++;
    std::map<std::string, int> order;
    for (int b : bytes)
        if (!ignorable[b]) order[keys[b]] = 0;
    for (auto& [key, r] : order) r = next++;
    for (int b : bytes)
        if (!ignorable[b]) result[b] = order[keys[b]];
    return result;
}

bool build(const Entry& e, a_packed_collation_order& p, std::string& error) {
    const CharsetInfo* cs = entry_charset(e);
    if (cs == nullptr || cs->_packed_collation == nullptr) {
        error = "no charset";
        return false;
    }
    const a_packed_collation_order& base = *cs->_packed_collation;
    memcpy(p.lower, base.lower, 256);
    memcpy(p.upper, base.upper, 256);
    memcpy(p.char_class, base.char_class, 256);
    if (e.mode == Mode::kBinary) {
        for (int b = 0; b < 256; ++b) p.weight_case[b] = static_cast<unsigned char>(b);
        for (int b = 0; b < 256; ++b) p.weight_nocase[b] = p.weight_case[p.upper[b]];
        return true;
    }
    const bool nchar_bug = strcmp(e.name, "10xLegacyNCHAR") == 0;

    int chars[256];
    std::vector<int> bytes;  // bytes that are characters
    std::vector<int> top;    // bytes that are not, in byte order
    std::vector<int> zero;   // weight 0 (byte 0, and the bytes of the 10.x fault)
    for (int b = 0; b < 256; ++b) {
        chars[b] = byte_character(*cs, static_cast<unsigned>(b));
        if (b == 0) {
            zero.push_back(b);
        } else if (chars[b] >= 0) {
            bytes.push_back(b);
        } else if (nchar_bug && (base.char_class[b] & CHARCLASS_TRAIL_MASK) == 0) {
            zero.push_back(b);
        } else {
            top.push_back(b);
        }
    }

    UErrorCode err = U_ZERO_ERROR;
    UCollator* coll = ucol_open(e.locale, &err);
    if (U_FAILURE(err)) {
        error = "no collator";
        return false;
    }
    std::vector<std::string> primary(256), secondary(256), tertiary(256);
    std::vector<bool> ignorable(256, false);
    ucol_setStrength(coll, UCOL_PRIMARY);
    for (int b : bytes) primary[b] = sort_key(coll, chars[b]);
    ucol_setStrength(coll, UCOL_SECONDARY);
    for (int b : bytes) secondary[b] = sort_key(coll, chars[b]);
    ucol_setStrength(coll, UCOL_TERTIARY);
    for (int b : bytes) tertiary[b] = sort_key(coll, chars[b]);
    ucol_close(coll);
    for (int b : bytes) ignorable[b] = primary[b].empty();

    // Groups of the case-respecting weights (case_group) and of the case-ignoring ones (nocase_group).
    std::vector<int> case_group(256, -1), nocase_group(256, -1);
    if (e.mode == Mode::kDictionary) {
        std::vector<int> prim = rank(bytes, primary, ignorable);
        if (*e.locale == '\0') {
            // A primary group between two ASCII letters joins the letter before it.
            int groups = 0;
            for (int b : bytes) groups = std::max(groups, prim[b] + 1);
            std::vector<int> ascii_letter_of(groups, -1);
            for (int b : bytes)
                if (b >= 'a' && b <= 'z') ascii_letter_of[prim[b]] = prim[b];
            int last_letter = -1;
            std::vector<int> merged(groups);
            std::iota(merged.begin(), merged.end(), 0);
            int highest_letter = -1;
            for (int g = 0; g < groups; ++g)
                if (ascii_letter_of[g] >= 0) highest_letter = g;
            for (int g = 0; g < groups; ++g) {
                if (ascii_letter_of[g] >= 0)
                    last_letter = g;
                else if (last_letter >= 0 && g < highest_letter)
                    merged[g] = last_letter;
            }
            for (int b : bytes) prim[b] = merged[prim[b]];
        }
        std::map<std::pair<int, int>, int> order;
        for (int b : bytes) order[{prim[b], is_upper(chars[b]) ? 1 : 0}] = 0;
        int next = 0;
        for (auto& [key, r] : order) r = next++;
        for (int b : bytes) case_group[b] = order[{prim[b], is_upper(chars[b]) ? 1 : 0}];
        for (int b : bytes) nocase_group[b] = prim[b];
    } else {
        case_group = rank(bytes, tertiary, ignorable);
        nocase_group = rank(bytes, secondary, ignorable);
    }

    int groups = 0;
    for (int b : bytes) groups = std::max(groups, case_group[b] + 1);
    const int n_top = static_cast<int>(top.size());
    if (groups + n_top > 255) {
        error = "too many weights";
        return false;
    }
    // Letters from 130 where they fit.
    int first_letter = bytes.empty() || chars['a'] != 'a' ? -1 : case_group['a'];
    bool anchored =
        first_letter >= 0 && first_letter <= 129 && 130 + (groups - 1 - first_letter) < 256 - n_top;
    auto weight_of_group = [&](int g) {
        return anchored && g >= first_letter ? 130 + (g - first_letter) : g + 1;
    };
    for (int b : zero) p.weight_case[b] = 0;
    for (int b : bytes) p.weight_case[b] = static_cast<unsigned char>(weight_of_group(case_group[b]));
    for (int i = 0; i < n_top; ++i) p.weight_case[top[i]] = static_cast<unsigned char>(256 - n_top + i);

    // Case ignored: the lowest case-respecting weight of the group; case pairs joined.
    std::vector<int> parent(256);
    std::iota(parent.begin(), parent.end(), 0);
    auto find = [&](int x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    auto join = [&](int x, int y) { parent[find(x)] = find(y); };
    std::map<int, int> first_of_group;
    for (int b : bytes) {
        auto [it, fresh] = first_of_group.emplace(nocase_group[b], b);
        if (!fresh) join(b, it->second);
    }
    for (int b = 0; b < 256; ++b)
        if (p.upper[b] != b && p.weight_case[b] != 0 && p.weight_case[p.upper[b]] != 0) join(b, p.upper[b]);
    std::vector<int> lowest(256, 256);
    for (int b = 0; b < 256; ++b)
        lowest[find(b)] = std::min(lowest[find(b)], static_cast<int>(p.weight_case[b]));
    for (int b = 0; b < 256; ++b) p.weight_nocase[b] = static_cast<unsigned char>(lowest[find(b)]);
    return true;
}

bool generate(std::string& raw, std::string& error) {
    for (const Entry& e : kEntries) {
        a_packed_collation_order p{};
        if (!build(e, p, error)) {
            error = std::string(e.name) + ": " + error;
            return false;
        }
        raw += static_cast<char>(strlen(e.name));
        raw += e.name;
        raw.append(reinterpret_cast<const char*>(&p), sizeof p);
    }
    // The rows the format pins.
    const std::string name = "1252LATIN1";
    size_t at = raw.find(static_cast<char>(name.size()) + name);
    const auto* p = reinterpret_cast<const a_packed_collation_order*>(raw.data() + at + 1 + name.size());
    if (p->weight_case['a'] != 130 || p->weight_case['A'] != 131 || p->weight_case['b'] != 132 ||
        p->weight_case['B'] != 133 || p->weight_nocase['a'] != p->weight_nocase['A']) {
        error = "1252LATIN1 does not weigh a A b B as 130 131 132 133";
        return false;
    }
    return true;
}

std::string icu_version() {
    UVersionInfo version;
    u_getVersion(version);
    char text[U_MAX_VERSION_STRING_LENGTH];
    u_versionToString(version, text);
    return text;
}

std::string write_inc(const std::string& raw) {
    uLongf size = compressBound(raw.size());
    std::vector<unsigned char> packed(size);
    compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9);
    std::string out =
        "// Generated by tools/legacy_collations from ICU " + icu_version() + ": do not edit.\n";
    out += "// " + std::to_string(raw.size()) +
           " bytes inflated: 69 entries of u8 name length, name, 1280-byte order.\n";
    out += "constexpr char kLegacyCollationsICU[] = \"" + icu_version() + "\";\n";
    out += "constexpr unsigned char kLegacyCollations[] = {";
    char hex[16];
    for (uLongf i = 0; i < size; ++i) {
        snprintf(hex, sizeof hex, "%s0x%02X,", i % 16 == 0 ? "\n    " : " ", packed[i]);
        out += hex;
    }
    out += "\n};\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bool check = argc == 3 && strcmp(argv[1], "--check") == 0;
    if (argc != 2 && !check) {
        fprintf(stderr, "usage: %s OUTPUT | --check FILE\n", argv[0]);
        return 2;
    }
    std::string raw, error;
    if (!generate(raw, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    const char* path = argv[argc - 1];
    if (check) {
        FILE* f = fopen(path, "rb");
        if (f == nullptr) return 1;
        char first[256] = {};
        if (fgets(first, sizeof first, f) == nullptr) first[0] = '\0';
        fclose(f);
        // Another ICU may order differently: data made with another version is not judged.
        if (strstr(first, ("from ICU " + icu_version() + ":").c_str()) == nullptr) return 3;
        // The orders the library was built with, entry by entry.
        size_t at = 0;
        for (const Entry& e : kEntries) {
            size_t n = static_cast<unsigned char>(raw[at]);
            a_packed_collation_order held;
            if (!CollationInfo::dbinit__get_packed_legacy_collation(e.name, &held) ||
                memcmp(&held, raw.data() + at + 1 + n, sizeof held) != 0) {
                fprintf(stderr, "%s differs\n", e.name);
                return 1;
            }
            at += 1 + n + sizeof held;
        }
        return 0;
    }
    std::string text = write_inc(raw);
    FILE* f = fopen(path, "wb");
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
        fprintf(stderr, "cannot write %s\n", path);
        return 2;
    }
    return 0;
}
