// Lookups over the catalogue. Label, code-page, id and name lookups go through sorted indexes
// built once (no heap, no lock after the first call); the tables themselves never change.
#include "utils/locale/catalogue/catalogue.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "utils/locale/catalogue/custom_collation_info.h"
#include "utils/text/ascii.h"
#include "utils/ut_alloc.h"
#include "utils/ut_exit.h"

namespace {

// These are skipped wherever they stand in a charset label, so "UTF-8", "utf_8" and "UTF8" are the
// same label.
inline bool is_label_separator(unsigned char c) {
    return c == ' ' || c == '-' || c == '_';
}
// Folds ASCII letters only and does not depend on the process locale, so the sorted indexes stay
// valid if that locale changes.
inline unsigned char fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Order of two charset labels as equal_charset_labels sees them.
int compare_charset_labels(const char* a, const char* b) {
    // Read as unsigned so that bytes from 0x80 up sort after ASCII whether or not plain char is
    // signed.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
    for (;;) {
        while (is_label_separator(*p)) ++p;
        while (is_label_separator(*q)) ++q;
        unsigned char x = fold(*p), y = fold(*q);
        if (x != y) return x < y ? -1 : 1;
        // Reached only when both bytes are equal, so both labels have ended together. If just one
        // has ended, its 0 is less than the other's byte and the shorter label sorts first.
        // Trailing separators were skipped before this, so "utf8-" equals "utf8".
        if (x == 0) return 0;
        ++p;
        ++q;
    }
}

// Unlike the charset comparison, separators count here: this one is for collation and language
// names, where "A_B" and "AB" differ.
int ascii_stricmp(const char* a, const char* b) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
    for (;; ++p, ++q) {
        unsigned char x = fold(*p), y = fold(*q);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

// Copies n bytes of source, cut to fit and terminated; true when all n fitted.
bool bounded_copy(char* dest, size_t size, const char* source, size_t n) {
    // Without a buffer the answer is false even when there are no bytes to copy.
    if (dest == nullptr || size == 0) return false;
    // One byte is kept for the terminator: with size 4, three bytes fit whole, while four are cut
    // to three and reported as not fitting.
    size_t k = n < size ? n : size - 1;
    memcpy(dest, source, k);
    dest[k] = '\0';
    return k == n;
}

// Appends a text to the terminated text in dest, cut to fit; true when all of it fitted.
bool bounded_append(char* dest, size_t size, const char* text) {
    // With no buffer, only an empty text counts as having fitted.
    if (dest == nullptr || size == 0) return text[0] == '\0';
    // Stopping at size - 1 leaves at least one byte for the copy below, even if dest holds no
    // terminator.
    size_t used = strnlen(dest, size - 1);
    return bounded_copy(dest + used, size - used, text, strlen(text));
}

// A terminated heap copy of at most n bytes of a field; null when allocation fails.
char* dup_field(const char* field, size_t n) {
    // A field filled to its last byte has no terminator, so the length is capped at n and the zero
    // is added to the copy.
    size_t len = strnlen(field, n);
    char* copy = static_cast<char*>(ut_malloc(len + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, field, len);
    copy[len] = '\0';
    return copy;
}

// Null stays null, so an absent text can still be told from an empty one.
char* dup_text(const char* text) {
    return text == nullptr ? nullptr : dup_field(text, strlen(text));
}

// ---- Indexes -------------------------------------------------------------------------------

struct LabelEntry {
    // Borrowed from the static charset table, not copied.
    const char* label;
    uint32_t kinds;
    uint16_t row;
    uint16_t position;  // within the row's list: rows and lists are met in table order
};

// Several rows may hold the same value; the row number then decides the order.
struct NumberEntry {
    int32_t value;
    uint16_t row;
};

struct NameEntry {
    const char* name;
    uint16_t row;
    uint16_t field;  // long name, alternate name, label: tested in that order
};

// Room for the labels of all charsets together. build_indexes asserts this limit, so it has to
// grow if the label lists outgrow it.
constexpr int kMaxCharsetLabels = 640;

// Fixed arrays rather than containers, so building needs no heap. Languages get three slots a row,
// of which num_languages are in use.
struct Indexes {
    LabelEntry labels[kMaxCharsetLabels];
    int num_labels;
    NumberEntry norvak[UTLocale::kNumCharsets];
    NumberEntry codepage[UTLocale::kNumCharsets];
    NameEntry collations[UTLocale::kNumCollations];
    NameEntry languages[UTLocale::kNumLanguages * 3];
    int num_languages;
    const CollationInfo* default_collation;
};

// Written once by build_indexes and only read afterwards; reach it through indexes(), never
// directly, or it may still be empty.
Indexes g_index;
std::once_flag g_index_once;

// The row breaks ties, so a binary search for the first equal value lands on the lowest row.
bool number_less(const NumberEntry& a, const NumberEntry& b) {
    return a.value != b.value ? a.value < b.value : a.row < b.row;
}

// Names are compared exactly as find_name does it; if the two differed, the binary search would
// miss entries.
bool name_less(const NameEntry& a, const NameEntry& b) {
    int c = ascii_stricmp(a.name, b.name);
    if (c != 0) return c < 0;
    return a.row != b.row ? a.row < b.row : a.field < b.field;
}

// The first entry (lowest row, then field) whose name equals the text ignoring case.
const NameEntry* find_name(const NameEntry* table, int count, const char* text) {
    const NameEntry* end = table + count;
    const NameEntry* it = std::lower_bound(
        table, end, text, [](const NameEntry& e, const char* t) { return ascii_stricmp(e.name, t) < 0; });
    return (it != end && ascii_stricmp(it->name, text) == 0) ? it : nullptr;
}

// Runs inside the call_once of indexes(), so it must not call any lookup that goes through
// indexes(): entering the same flag again would deadlock. It therefore works on the arrays
// directly.
void build_indexes() {
    Indexes& x = g_index;
    x.num_labels = 0;
    for (int r = 0; r < UTLocale::kNumCharsets; ++r) {
        const CharsetInfo& cs = UTLocale::_charset_info[r];
        // A null label ends each charset's list.
        for (int i = 0; cs._cslabels[i].label != nullptr; ++i) {
            UT_ASSERT(x.num_labels < kMaxCharsetLabels);
            x.labels[x.num_labels++] = {cs._cslabels[i].label, cs._cslabels[i].kinds,
                                        static_cast<uint16_t>(r), static_cast<uint16_t>(i)};
        }
        x.norvak[r] = {cs._norvak_id, static_cast<uint16_t>(r)};
        x.codepage[r] = {cs._ms_codepage, static_cast<uint16_t>(r)};
    }
    std::sort(x.labels, x.labels + x.num_labels, [](const LabelEntry& a, const LabelEntry& b) {
        // Equal labels are kept in table order, by row and then by position, so that a lookup by
        // kind meets them in the order the table gives them.
        int c = compare_charset_labels(a.label, b.label);
        if (c != 0) return c < 0;
        return a.row != b.row ? a.row < b.row : a.position < b.position;
    });
    std::sort(x.norvak, x.norvak + UTLocale::kNumCharsets, number_less);
    std::sort(x.codepage, x.codepage + UTLocale::kNumCharsets, number_less);

    for (int r = 0; r < UTLocale::kNumCollations; ++r)
        x.collations[r] = {UTLocale::_collation_info[r]._label, static_cast<uint16_t>(r), 0};
    std::sort(x.collations, x.collations + UTLocale::kNumCollations, name_less);

    x.num_languages = 0;
    for (int r = 0; r < UTLocale::kNumLanguages; ++r) {
        const LanguageInfo& lang = UTLocale::_language_info[r];
        const char* names[3] = {lang._long_name, lang._alt_name, lang._label};
        // Missing and empty names are left out, so the index may hold fewer than three entries a
        // language, and an empty text finds none.
        for (uint16_t f = 0; f < 3; ++f)
            if (names[f] != nullptr && names[f][0] != '\0')
                x.languages[x.num_languages++] = {names[f], static_cast<uint16_t>(r), f};
    }
    std::sort(x.languages, x.languages + x.num_languages, name_less);

    // The search is binary, so this must come after the collations have been sorted.
    const NameEntry* def = find_name(x.collations, UTLocale::kNumCollations, "ISO_BINENG");
    x.default_collation = def != nullptr ? &UTLocale::_collation_info[def->row] : nullptr;
}

const Indexes& indexes() {
    // The first caller builds the tables while other threads that arrive meanwhile wait; later
    // calls just return them.
    std::call_once(g_index_once, build_indexes);
    return g_index;
}

const CharsetInfo* first_by_number(const NumberEntry* table, int value) {
    const NumberEntry* end = table + UTLocale::kNumCharsets;
    const NumberEntry* it =
        std::lower_bound(table, end, value, [](const NumberEntry& e, int v) { return e.value < v; });
    // A miss lands on the next greater value or on the end, so the value has to be checked before
    // the row is used.
    return (it != end && it->value == value) ? &UTLocale::_charset_info[it->row] : nullptr;
}

// The number a label starts with, saturating rather than wrapping.
unsigned long long leading_number(const char* s) {
    unsigned long long n = 0;
    for (; ascii::is_digit(*s); ++s) {
        unsigned d = static_cast<unsigned>(*s - '0');
        // Tests before multiplying. With n = 1844674407370955161 a next digit 5 gives exactly the
        // 64-bit maximum, while 6 would pass it and saturates. Once saturated, the value stays
        // there for any further digits.
        n = (n > (~0ULL - d) / 10) ? ~0ULL : n * 10 + d;
    }
    return n;
}

}  // namespace

// ---- Character sets ------------------------------------------------------------------------

bool equal_charset_labels(const char* a, const char* b) {
    // Null equals nothing, not even another null.
    if (a == nullptr || b == nullptr) return false;
    return compare_charset_labels(a, b) == 0;
}

bool CharsetInfo::do_match_label(const char* label, unsigned kinds) const {
    if (label == nullptr) return false;
    // A quick test on the first byte spares most full comparisons. It doesn't skip separators, so
    // the caller must have removed leading ones, as match_label does; " UTF-8" passed directly
    // would be turned down on its blank.
    unsigned char first = fold(static_cast<unsigned char>(label[0]));
    for (const a_charset_label* e = _cslabels; e->label != nullptr; ++e) {
        // Kinds are bits: one in common is enough, and a mask of 0 matches nothing.
        if ((e->kinds & kinds) == 0) continue;
        if (fold(static_cast<unsigned char>(e->label[0])) != first) continue;
        if (equal_charset_labels(e->label, label)) return true;
    }
    return false;
}

bool CharsetInfo::match_label(const char* label, unsigned kinds) const {
    if (label == nullptr) return false;
    while (is_label_separator(static_cast<unsigned char>(*label))) ++label;
    return do_match_label(label, kinds);
}

const char* CharsetInfo::safe_label(const CharsetInfo* cs, unsigned kind) {
    if (cs == nullptr) return "unknown";
    const a_charset_label* preferred = nullptr;
    // Here the kind is compared as one value, not as a mask. A kind without a case, or one for
    // which the charset has no preferred label, falls back to the primary label, which every row
    // must therefore have.
    switch (kind) {
        case CSLABEL_IANA:
            preferred = cs->_preferred_iana;
            break;
        case CSLABEL_MIME:
            preferred = cs->_preferred_mime;
            break;
        case CSLABEL_JAVA:
            preferred = cs->_preferred_java;
            break;
        case CSLABEL_ICU:
            preferred = cs->_preferred_icu;
            break;
        case CSLABEL_LEGACY:
            preferred = cs->_preferred_legacy;
            break;
        default:
            break;
    }
    return preferred != nullptr ? preferred->label : cs->_primary->label;
}

// The bytes are static, so the caller must not free them. Charsets without a mark give null and
// length 0.
const unsigned char* CharsetInfo::get_BOM(size_t* length) const {
    static const unsigned char kUtf8[] = {0xEF, 0xBB, 0xBF};
    static const unsigned char kUtf16le[] = {0xFF, 0xFE};
    static const unsigned char kUtf16be[] = {0xFE, 0xFF};
    const unsigned char* bom = nullptr;
    size_t n = 0;
    switch (_id) {
        case CSID_UTF8:
            bom = kUtf8, n = 3;
            break;
        case CSID_UTF16LE:
            bom = kUtf16le, n = 2;
            break;
        case CSID_UTF16BE:
            bom = kUtf16be, n = 2;
            break;
        default:
            break;
    }
    if (length != nullptr) *length = n;
    return bom;
}

size_t CharsetInfo::get_BOM_length(const void* data, size_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (p == nullptr || length < 2) return 0;
    if ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF)) return 2;
    // The third byte is read only when it is there, so EF BB alone counts as no mark.
    if (length >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return 3;
    return 0;
}

// Case and separators are ignored, so "utf-16le" qualifies, but plain "UTF-16", which leaves the
// byte order open, does not.
bool CharsetInfo::is_UTF16_explicit_endian_label(const char* label) {
    return equal_charset_labels(label, "UTF16BE") || equal_charset_labels(label, "UTF16LE") ||
           equal_charset_labels(label, "UTF16PE") || equal_charset_labels(label, "UTF16OE");
}

const CharsetInfo* UTLocale::GetCharsetInfoFromLabel(const char* label, unsigned kinds) {
    if (label == nullptr || kinds == 0) return nullptr;
    const Indexes& x = indexes();
    const LabelEntry* end = x.labels + x.num_labels;
    const LabelEntry* it = std::lower_bound(x.labels, end, label, [](const LabelEntry& e, const char* text) {
        return compare_charset_labels(e.label, text) < 0;
    });
    // Equal labels stand side by side, so this walks them until one has a wanted kind. The same
    // label can thus lead to different charsets for different kinds.
    for (; it != end && compare_charset_labels(it->label, label) == 0; ++it)
        if ((it->kinds & kinds) != 0) return &_charset_info[it->row];
    return nullptr;
}

const CharsetInfo* UTLocale::GetCharsetInfoFromNorvakCID(int id) {
    // Where charsets share a number, the one earliest in the table is returned; the code-page
    // lookup below works the same way.
    return first_by_number(indexes().norvak, id);
}

const CharsetInfo* UTLocale::GetCharsetInfoFromMicrosoftCID(int codepage) {
    return first_by_number(indexes().codepage, codepage);
}

const CharsetInfo* UTLocale::GetCharsetInfoFromID(unsigned id) {
    // Id 26 is unused and has no row, so ids above it sit one row lower: id 25 is row 25, id 27 is
    // row 26.
    if (id > CSID_MAX || id == 26) return nullptr;
    return &_charset_info[id < 26 ? id : id - 1];
}

bool UTLocale::isAcceptableUnknownCharsetLabel(const char* label) {
    // No label at all counts as acceptable here, unlike in the lookups, where null finds nothing.
    if (label == nullptr) return true;
    return ascii_stricmp(label, "none") == 0 || ascii_stricmp(label, "null") == 0 ||
           ascii_stricmp(label, "unspecified") == 0 || ascii_stricmp(label, "unknown") == 0;
}

// ---- Languages -----------------------------------------------------------------------------

OTY_LID LanguageInfo::id() const {
    // The id is the row's position, so this holds only for objects inside the static table, not
    // for a copy of one.
    return static_cast<OTY_LID>(this - UTLocale::_language_info);
}

const char* LanguageInfo::safe_label(const LanguageInfo* lang, unsigned kind) {
    if (lang == nullptr || lang->_long_name == nullptr) return "unknown";
    if (kind == CSLABEL_MIME && lang->_label != nullptr) return lang->_label;
    return lang->_long_name;
}

const LanguageInfo* UTLocale::GetLanguageInfoFromLabel(const char* text) {
    if (text == nullptr) return nullptr;
    const Indexes& x = indexes();
    // The text may be a long name, an alternate name or a label; if several rows match, the lowest
    // wins.
    const NameEntry* e = find_name(x.languages, x.num_languages, text);
    return e != nullptr ? &_language_info[e->row] : nullptr;
}

const LanguageInfo* UTLocale::GetLanguageInfoFromOtyLID(OTY_LID id) {
    return id < static_cast<OTY_LID>(kNumLanguages) ? &_language_info[id] : nullptr;
}

// A plain scan in table order, where the first match wins. A platform id of -1 marks a row that
// has none, so asking for -1 finds nothing.
const LanguageInfo* UTLocale::GetLanguageInfoFromPlatformLID(int id) {
    // The end row is no language, so it is not searched.
    for (int r = 0; r < kNumLanguages; ++r)
        if (_language_info[r]._platform_lid != -1 && _language_info[r]._platform_lid == id)
            return &_language_info[r];
    return nullptr;
}

// ---- Collations ----------------------------------------------------------------------------

const CollationInfo* UTLocale::GetCollationInfoFromLabel(const char* label) {
    if (label == nullptr) return nullptr;
    const NameEntry* e = find_name(indexes().collations, kNumCollations, label);
    return e != nullptr ? &_collation_info[e->row] : nullptr;
}

const CollationInfo* UTLocale::GetCollationInfoFromCharsetLang(const CharsetInfo* cs,
                                                               const LanguageInfo* lang) {
    if (cs == nullptr) return nullptr;
    // GB18030 is searched under GBK, so it gets GBK's default collations.
    unsigned id = cs->_id == CSID_GB18030 ? static_cast<unsigned>(CSID_GBK) : cs->_id;
    uint32_t bit = 1;  // English
    if (lang != nullptr) {
        // Only rows of the language table are accepted; a pointer from elsewhere gives null.
        if (lang < _language_info || lang >= _language_info + kNumLanguages) return nullptr;
        bit = lang->bit();
    }
    for (const CollationInfo& c : _collation_info)
        if (c._charset != nullptr && c._charset->_id == id && (c._default_for_mask & bit) != 0) return &c;
    return nullptr;
}

const CollationInfo* UTLocale::GetDefaultCollation() {
    // Null if the table has no "ISO_BINENG" row.
    return indexes().default_collation;
}

bool UTLocale::GetCollationLabel(const char* spec, char* buffer, size_t size, const char** tail) {
    if (tail != nullptr) *tail = nullptr;
    if (spec == nullptr) {
        if (buffer != nullptr && size > 0) buffer[0] = '\0';
        return false;
    }
    // A '{' is looked for only when the text has no '(' at all. For "UCA(x=y)" the label is "UCA"
    // and the tail points at "(x=y)" inside spec, so it lives only as long as spec does.
    const char* bracket = strchr(spec, '(');
    if (bracket == nullptr) bracket = strchr(spec, '{');
    if (tail != nullptr) *tail = bracket;
    return bounded_copy(buffer, size, spec,
                        bracket != nullptr ? static_cast<size_t>(bracket - spec) : strlen(spec));
}

// Takes the tail that GetCollationLabel hands out. For "(x=y)  " the closing blanks are dropped
// and the text is "x=y" with length 3; "()" succeeds with length 0. The text points into the input
// and has no terminator, so callers need the length.
bool UTLocale::GetCollationTailoringText(const char* bracket, const char** text, size_t* length) {
    if (bracket == nullptr || (*bracket != '(' && *bracket != '{')) return false;
    char close = *bracket == '{' ? '}' : ')';
    const char* begin = bracket + 1;
    const char* end = begin + strlen(begin);
    while (end > begin && end[-1] == ' ') --end;
    // The first test keeps a lone opening bracket from being taken for its own end.
    if (end == begin || end[-1] != close) return false;
    if (text != nullptr) *text = begin;
    if (length != nullptr) *length = static_cast<size_t>(end - 1 - begin);
    return true;
}

int CollationInfo::GetLanguagesList(char* buffer, size_t size, const char* separator, unsigned mask) {
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    if (separator == nullptr) separator = "";
    bool first = true;
    // Goes from the highest id down, so the list is in reverse table order.
    for (int id = UTLocale::kNumLanguages - 1; id >= 0; --id) {
        if ((mask & (1u << id)) == 0) continue;
        // The separator goes in only after a first label, so none leads or trails the list. When
        // something does not fit, 0 is returned and the cut text stays in the buffer.
        if (!first && !bounded_append(buffer, size, separator)) return 0;
        if (!bounded_append(buffer, size, UTLocale::_language_info[id]._label)) return 0;
        first = false;
    }
    return 1;
}

const a_packed_collation_order* CollationInfo::get_packed_collation_for_custom_collation() const {
    if (!_custom) {
        UT_AssertStrFn("Illegal function call for non-custom collation.", "utils/locale/utlocale", __LINE__);
        return nullptr;
    }
    // The object keeps ownership; the pointer is good only as long as the collation lives.
    return _custom_packed;
}

CollationInfo::CollationInfo(const a_custom_collation_info* info)
    : CollationInfo(nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0) {
    // Marks the texts as heap copies that the destructor frees. It is set before the early return,
    // so an object made from null counts as custom too.
    _custom = 1;
    if (info == nullptr) return;
    // One buffer serves both names in turn, so the label has to be copied and looked up before the
    // charset's name overwrites it.
    char text[sizeof info->charset_label + 1];

    bounded_copy(text, sizeof text, info->label, strnlen(info->label, sizeof info->label));
    _label = dup_text(text);
    const CollationInfo* base = UTLocale::GetCollationInfoFromLabel(text);

    _kind = static_cast<uint8_t>(info->kind);
    // A collation of the ICU kind is not tied to a charset here: _charset stays null, and readers
    // must allow for it.
    if (_kind != COLLATION_KIND_ICU) {
        bounded_copy(text, sizeof text, info->charset_label,
                     strnlen(info->charset_label, sizeof info->charset_label));
        // A primary label goes first, so a name that is primary for one charset and an alias of
        // another finds the former.
        _charset = UTLocale::GetCharsetInfoFromLabel(text, CSLABEL_PRIMARY);
        if (_charset == nullptr) _charset = UTLocale::GetCharsetInfoFromLabel(text, CSLABEL_ANY);
    }

    if (base != nullptr) {
        // A sort order given in info wins over that of the built-in collation with the same label.
        // The built-in text is copied too, because the destructor frees this pointer either way.
        _cs_sort_order = info->cs_sort_order[0] != '\0'
                             ? dup_field(info->cs_sort_order, sizeof info->cs_sort_order)
                             : dup_text(base->_cs_sort_order);
        _ci_sort_order = info->ci_sort_order[0] != '\0'
                             ? dup_field(info->ci_sort_order, sizeof info->ci_sort_order)
                             : dup_text(base->_ci_sort_order);
        _description_number = base->_description_number;
        _group = base->_group;
        _lang_mask = base->_lang_mask;
        _default_for_mask = base->_default_for_mask;
    } else {
        _cs_sort_order = dup_field(info->cs_sort_order, sizeof info->cs_sort_order);
        _ci_sort_order = dup_field(info->ci_sort_order, sizeof info->ci_sort_order);
        // Only a collation without a built-in namesake keeps its own description text; the others
        // take over the namesake's number.
        _custom_description = dup_field(info->description, sizeof info->description);
    }
    // The packed order is copied whole, like the texts above, so info may be released once the
    // constructor returns.
    _custom_packed = static_cast<a_packed_collation_order*>(ut_memdup(&info->packed, sizeof info->packed));
}

CollationInfo::~CollationInfo() {
    // Built-in rows point at static texts, which must not be freed.
    if (!_custom) return;
    ut_free(const_cast<char*>(_label));
    ut_free(const_cast<char*>(_cs_sort_order));
    ut_free(const_cast<char*>(_ci_sort_order));
    ut_free(_custom_description);
    ut_free(_custom_packed);
}

// A comparison in the style of qsort: each argument points at an array element that is itself a
// pointer to a collation.
int OTYCollationIterator::compare_collations(const void* a, const void* b) {
    const CollationInfo* x = *static_cast<const CollationInfo* const*>(a);
    const CollationInfo* y = *static_cast<const CollationInfo* const*>(b);
    // The kind sits above the group, so it decides first: kind 1 with group 2 gives 0x102, which
    // sorts after any kind 0 with a group below 256.
    unsigned wx = (static_cast<unsigned>(x->_kind) << 8) | x->_group;
    unsigned wy = (static_cast<unsigned>(y->_kind) << 8) | y->_group;
    if (wx != wy) return wx < wy ? -1 : 1;
    const char* lx = x->_label != nullptr ? x->_label : "";
    const char* ly = y->_label != nullptr ? y->_label : "";
    bool dx = ascii::is_digit(lx[0]), dy = ascii::is_digit(ly[0]);
    // Labels that start with a digit come before all others.
    if (dx != dy) return dx ? -1 : 1;
    if (dx) {
        // Leading numbers compare by value, so "437LATIN1" comes before "1252LATIN1", where a
        // plain text order would put 1252 first. Equal numbers, as in "1252DEU" and "1252SPA", are
        // left to the text comparison.
        unsigned long long nx = leading_number(lx), ny = leading_number(ly);
        if (nx != ny) return nx < ny ? -1 : 1;
    }
    return ascii_stricmp(lx, ly);
}
