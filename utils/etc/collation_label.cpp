// The catalogue's reading of collation names with tailoring: the tailoring part belongs to the
// collations, so these lookups live beside them.
#include <cstring>

#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/catalogue/collation_tailoring.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

namespace {

constexpr size_t kLabelSize = 33;

// The tailoring part of a collation name whose bracket (or null) was found by GetCollationLabel.
int parse_tailoring_part(const char* bracket, UTCollationTailoring* t, unsigned flags) {
    // A name without a bracket sets the empty tailoring, and the caller's flags are not passed on.
    if (bracket == nullptr) return t->Set("", 0);
    const char* text = nullptr;
    size_t length = 0;
    if (!UTLocale::GetCollationTailoringText(bracket, &text, &length)) return 0;
    // The text is a pointer and a length inside the full name, while Set takes a terminated
    // string. The copy is freed right after the call, so Set must not keep the pointer.
    char* copy = ut_strndup(text, length);
    if (copy == nullptr) return 0;
    int result = t->Set(copy, flags);
    ut_free(copy);
    return result;
}

}  // namespace

int UTLocale::GetCollationTailoring(const char* spec, UTCollationTailoring* t, unsigned flags) {
    if (t == nullptr) return 0;
    // The mark is cleared before anything can fail, so after an early return the caller doesn't
    // take old values for new ones.
    t->_flags = static_cast<uint8_t>(t->_flags & ~UTCollationTailoring::kSet);
    char label[kLabelSize];
    const char* bracket = nullptr;
    if (spec == nullptr) return 0;
    GetCollationLabel(spec, label, sizeof label, &bracket);
    // Only an empty label fails here. The label isn't looked up, so one that was cut does no harm.
    if (label[0] == '\0') return 0;
    return parse_tailoring_part(bracket, t, flags);
}

// A null result has two meanings that found tells apart: 0 for a label that names no row, 1 for a
// known row whose tailoring part was refused.
const CollationInfo* UTLocale::GetCollationInfoAndTailoring(const char* spec, UTCollationTailoring* t,
                                                            unsigned* found) {
    if (found != nullptr) *found = 0;
    if (t != nullptr) t->_flags = static_cast<uint8_t>(t->_flags & ~UTCollationTailoring::kSet);
    char label[kLabelSize];
    const char* bracket = nullptr;
    // A label cut to the buffer could name another row: it names none.
    if (!GetCollationLabel(spec, label, sizeof label, &bracket)) return nullptr;
    const CollationInfo* row = GetCollationInfoFromLabel(label);
    if (row == nullptr) return nullptr;
    if (found != nullptr) *found = 1;
    if (t == nullptr) return row;
    return parse_tailoring_part(bracket, t, row->_kind == COLLATION_KIND_LEGACY ? 1 : 0) ? row : nullptr;
}

const CollationInfo* UTLocale::GetCollationTailoringDefaults(const char* spec, UTCollationTailoring* t) {
    char label[kLabelSize];
    if (!GetCollationLabel(spec, label, sizeof label, nullptr)) return nullptr;
    const CollationInfo* row = GetCollationInfoFromLabel(label);
    // Only ICU rows have defaults to give; for other rows, or without a target, the row alone is
    // the answer.
    if (row == nullptr || row->_kind != COLLATION_KIND_ICU || t == nullptr) return row;
    const LanguageInfo* lang = FindOSLanguage(1);
    const CharsetInfo* cs = FindOSCharset(0);
    // Either the system's language or its charset is enough, and each is tested for null because a
    // lookup may find nothing.
    bool japanese =
        (lang != nullptr && lang->id() == OTY_LID_ja) ||
        (cs != nullptr && (cs->match_label("sjis", CSLABEL_ANY) || cs->match_label("EUC-JP", CSLABEL_ANY)));
    if (japanese) {
        t->SetCaseSensitivity('A');
        t->SetAccentSensitivity('y');
    }
    return row;
}
