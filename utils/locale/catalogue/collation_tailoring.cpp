/*
 * Turns collation option text into case, accent, punctuation and sort settings plus a locale, and
 * turns these settings back into text. Option words pass through the post-process functions in the
 * option table, which replace each accepted spelling by one canonical name or reject it with null;
 * Set then compares against the canonical names and merges the values. The settings are the source
 * of truth, and the ICU locale and option texts are a cache that the getters rebuild on demand. A
 * changed setting has to drop this cache, or the getters would go on returning the old texts.
 */
#include "utils/locale/catalogue/collation_tailoring.h"

#include <cstring>

#include "utils/text/ut_str.h"

namespace {

// ASCII only: option words never depend on the host's C locale.
bool same_word(const char* a, const char* b) {
    // Null matches nothing, not even another null, so callers can pass an absent value without
    // testing it first.
    return a != nullptr && b != nullptr && stricmp(a, b) == 0;
}

bool in_list(const char* word, const char* const* list) {
    // The null entry ends the walk, so a list without one would be read past its end.
    for (; *list != nullptr; ++list)
        if (same_word(word, *list)) return true;
    return false;
}

const char* const YesStrings[] = {"respect", "yes", "on", "1", "true", nullptr};
const char* const NoStrings[] = {"ignore", "no", "off", "0", "false", nullptr};
// Words are compared whole, so "f" selects French while "false" still means Ignore.
const char* const FrenchStrings[] = {"French", "f", nullptr};

struct SortTypeName {
    const char* name;
    a_sort_type number;
};
// Searched by name when parsing and by number when printing; the first match wins, so both columns
// must stay free of duplicates. Zero is left out because it stands for no sort type.
const SortTypeName SortTypes[] = {
    {"phonebook", 1}, {"traditional", 2}, {"standard", 3}, {"pinyin", 4},    {"stroke", 5},
    {"direct", 6},    {"posix", 7},       {"big5han", 8},  {"gb2312han", 9},
};

const char* const kCaseNames[] = {"Case", "CaseSensitive", nullptr};
const char* const kAccentNames[] = {"Accent", "AccentSensitive", nullptr};
const char* const kPunctNames[] = {"Punct", "PunctuationSensitive", nullptr};

// These values index both the rows of MapCollationOptionTable and parms.values in Set, so a row
// that is moved or added needs the same change here and in kCollationOptionRows.
enum { kRowLocale, kRowCase, kRowAccent, kRowPunct, kRowSort };

const char* text_or_empty(const UTString& s) {
    return s.text() != nullptr ? s.text() : "";
}

}  // namespace

// The last row, with a null name, ends the table and is not counted in kCollationOptionRows.
// Locale has no post-process function, so its text is not checked against a word list.
const a_key_value_map MapCollationOptionTable[] = {
    {"Locale", nullptr, nullptr, nullptr, false, false},
    {"CaseSensitivity", nullptr, kCaseNames, post_process_case, false, false},
    {"AccentSensitivity", nullptr, kAccentNames, post_process_accent, false, false},
    {"PunctuationSensitivity", nullptr, kPunctNames, post_process_punct, false, false},
    {"SortType", nullptr, nullptr, post_process_sort, false, false},
    {nullptr, nullptr, nullptr, nullptr, false, false},
};

// "Respect" and "UpperFirst" stay separate names although Set stores 'A' for both, because the
// restricted form accepts the first and rejects the second.
const char* post_process_case(const char* value) {
    if (value == nullptr) return nullptr;
    // The two-letter forms are case-exact: "Aa" is upper first, "aA" lower first.
    if (strcmp(value, "Aa") == 0) return "UpperFirst";
    if (strcmp(value, "aA") == 0) return "LowerFirst";
    if (same_word(value, "CapsFirst") || same_word(value, "UpperFirst")) return "UpperFirst";
    if (same_word(value, "LowerFirst")) return "LowerFirst";
    if (in_list(value, YesStrings)) return "Respect";
    if (in_list(value, NoStrings)) return "Ignore";
    return nullptr;
}

// An unknown word and an explicit "ignore" both give 'n'; only the name tells them apart, null for
// the first and "Ignore" for the second.
an_accent_sensitivity GetAccentType(const char* text, const char** name) {
    const char* n = nullptr;
    an_accent_sensitivity type = 'n';
    if (text != nullptr) {
        if (in_list(text, FrenchStrings)) {
            type = 'f';
            n = "French";
        } else if (in_list(text, YesStrings)) {
            type = 'y';
            n = "Respect";
        } else if (in_list(text, NoStrings)) {
            n = "Ignore";
        }
    }
    // Written on a miss too, so a caller's variable does not keep the name from an earlier call.
    if (name != nullptr) *name = n;
    return type;
}

// Goes by the name and drops the type, since 'n' alone could not show that a word was rejected.
const char* post_process_accent(const char* value) {
    const char* name = nullptr;
    GetAccentType(value, &name);
    return name;
}

// Only the "no" words are shared with the other options: "off" gives "Ignore", but "on" gives null
// because it does not say which level is meant.
const char* post_process_punct(const char* value) {
    if (in_list(value, NoStrings)) return "Ignore";
    if (same_word(value, "Primary")) return "Primary";
    if (same_word(value, "Quaternary")) return "Quaternary";
    return nullptr;
}

// "PhoneBook" gives 1 and the name "phonebook", so later texts carry the table's spelling whatever
// the input's case.
a_sort_type GetSortType(const char* text, const char** name) {
    if (name != nullptr) *name = nullptr;
    for (const SortTypeName& s : SortTypes)
        if (same_word(text, s.name)) {
            if (name != nullptr) *name = s.name;
            return s.number;
        }
    return 0;
}

const char* post_process_sort(const char* value) {
    const char* name = nullptr;
    GetSortType(value, &name);
    return name;
}

const char* GetSortTypeName(a_sort_type type) {
    for (const SortTypeName& s : SortTypes)
        if (s.number == type) return s.name;
    return nullptr;
}

const char* GetCaseTypeName(a_case_sensitivity c, bool respect_naming) {
    if (c == 'A') return respect_naming ? "Respect" : "UpperFirst";
    if (c == 'a') return respect_naming ? "Respect" : "LowerFirst";
    return "Ignore";
}

const char* GetAccentTypeName(an_accent_sensitivity a) {
    if (a == 'f') return "French";
    if (a == 'y') return "Respect";
    return "Ignore";
}

const char* GetPunctuationTypeName(a_punctuation_sensitivity p) {
    if (p == 'p') return "Primary";
    if (p == 'q') return "Quaternary";
    return "Ignore";
}

// ---- UTCollationTailoring -----------------------------------------------------------------------

UTCollationTailoring::UTCollationTailoring(a_case_sensitivity c, an_accent_sensitivity a,
                                           a_punctuation_sensitivity p)
    : _case(c), _accent(a), _punct(p) {}

// 'A', 'a' and 'y' all switch accents on; punctuation and sort type keep their member defaults,
// 'p' and 0.
UTCollationTailoring::UTCollationTailoring(a_case_sensitivity c) : _case(c), _accent(c == 'n' ? 'n' : 'y') {}

// The member initialisers have run by now, so the text is merged over the defaults. Only is_set()
// tells the caller afterwards whether it was accepted.
UTCollationTailoring::UTCollationTailoring(const char* options) {
    Set(options, 0);
}

// The derived texts are not copied, so their valid bit must go as well; otherwise the copy's
// getters would return its empty strings. Flags 5 (set, strings valid) become 1.
UTCollationTailoring::UTCollationTailoring(const UTCollationTailoring& other)
    : _case(other._case),
      _accent(other._accent),
      _punct(other._punct),
      _sort(other._sort),
      _flags(static_cast<uint8_t>(other._flags & ~kStringsValid)),
      _locale(other._locale) {}

UTCollationTailoring& UTCollationTailoring::operator=(const UTCollationTailoring& other) {
    if (this == &other) return *this;
    _case = other._case;
    _accent = other._accent;
    _punct = other._punct;
    _sort = other._sort;
    _locale = other._locale;
    // This brings over the other object's valid bit, so the invalidation has to come after it.
    _flags = other._flags;
    invalidate_tailoring_strings();
    return *this;
}

// Also drops the respect naming and the set mark, which leaves the object as if
// default-constructed.
void UTCollationTailoring::initialize() {
    _case = 'n';
    _accent = 'n';
    _punct = 'p';
    _sort = 0;
    _flags = 0;
    _locale.clear();
    _icu_locale.clear();
    _options.clear();
    _complete_options.clear();
}

// Clears texts and valid bit together. Code that adds another way to change a setting must call
// this too.
void UTCollationTailoring::invalidate_tailoring_strings() {
    _icu_locale.clear();
    _options.clear();
    _complete_options.clear();
    _flags = static_cast<uint8_t>(_flags & ~kStringsValid);
}

// The comparison needs the old value, so it comes before the assignment; setting the same value
// again keeps the cached texts. The other setters work alike.
void UTCollationTailoring::SetCaseSensitivity(a_case_sensitivity c) {
    if (c != _case) invalidate_tailoring_strings();
    _case = c;
}

void UTCollationTailoring::SetAccentSensitivity(an_accent_sensitivity a) {
    if (a != _accent) invalidate_tailoring_strings();
    _accent = a;
}

void UTCollationTailoring::SetPunctuationSensitivity(a_punctuation_sensitivity p) {
    if (p != _punct) invalidate_tailoring_strings();
    _punct = p;
}

void UTCollationTailoring::SetSortType(a_sort_type t) {
    if (t != _sort) invalidate_tailoring_strings();
    _sort = t;
}

int UTCollationTailoring::Set(const char* options, unsigned flags) {
    // Cleared first so that each early return 0 below leaves is_set() false.
    _flags = static_cast<uint8_t>(_flags & ~kSet);
    invalidate_tailoring_strings();
    // Zero keeps the naming chosen by an earlier call, 1 turns it on, and 2 selects the restricted
    // form with the naming off.
    if (flags != 0)
        _flags = static_cast<uint8_t>((_flags & ~kRespectNaming) | ((flags & 1) != 0 ? kRespectNaming : 0));
    // No text is a success that changes no setting, though the naming above has already been
    // updated.
    if (options == nullptr || *options == '\0') {
        _flags |= kSet;
        return 1;
    }

    a_string_parms parms{};
    if (!InitSizedStringParms(&parms, kCollationOptionRows)) return 0;
    // Declared only after the parameters were initialised, it frees them on each later return,
    // rejections included.
    struct Release {
        a_string_parms* p;
        ~Release() { FreeStringParms(p); }
    } release{&parms};
    if (ParseKeyValueString(options, &parms, MapCollationOptionTable, false, false, false, nullptr) !=
        PARSE_OK)
        return 0;
    const char* locale = parms.values[kRowLocale];
    const char* case_value = parms.values[kRowCase];
    const char* accent = parms.values[kRowAccent];
    const char* punct = parms.values[kRowPunct];
    const char* sort = parms.values[kRowSort];

    // Tested before the first assignment, so a text refused by the restricted form leaves the
    // settings as they were.
    if (flags != 0) {
        if (locale != nullptr || accent != nullptr || punct != nullptr || sort != nullptr) return 0;
        if (case_value != nullptr && strcmp(case_value, "Respect") != 0 && strcmp(case_value, "Ignore") != 0)
            return 0;
    } else if (locale != nullptr) {
        _locale = locale;
    }
    if (case_value != nullptr) {
        if (strcmp(case_value, "LowerFirst") == 0)
            _case = 'a';
        else if (strcmp(case_value, "UpperFirst") == 0 || strcmp(case_value, "Respect") == 0)
            _case = 'A';
        else
            _case = 'n';
    }
    // Canonical names are themselves in the word lists, so "French", "Respect" and "Ignore" map
    // back to 'f', 'y' and 'n'.
    if (accent != nullptr) _accent = GetAccentType(accent);
    if (punct != nullptr) {
        if (strcmp(punct, "Ignore") == 0) {
            _punct = 'i';
        } else if (strcmp(punct, "Primary") == 0) {
            _punct = 'p';
        } else {
            _punct = 'q';
            // A fourth level only means something once case and accents already count.
            if (_case == 'n' || _accent == 'n') return 0;
        }
    }
    if (sort != nullptr) _sort = GetSortType(sort);
    _flags |= kSet;
    return 1;
}

void UTCollationTailoring::rebuild_tailoring_strings() {
    if ((_flags & kStringsValid) != 0) return;
    const char* sort_name = _sort != 0 ? GetSortTypeName(_sort) : nullptr;
    // With locale "de" and sort type 1 this becomes "de@collation=phonebook"; without a locale it
    // starts at the "@".
    _icu_locale = text_or_empty(_locale);
    if (sort_name != nullptr) _icu_locale << "@collation=" << sort_name;

    _options.clear();
    if (_locale.length() > 0) _options << "Locale=" << _locale;

    _complete_options.clear();
    // The separator is added only behind a locale, so the text does not begin with ";" when there
    // is none.
    if (_locale.length() > 0) _complete_options << "Locale=" << _locale << ";";
    _complete_options << "CaseSensitivity=" << GetCaseTypeName(_case, (_flags & kRespectNaming) != 0)
                      << ";AccentSensitivity=" << GetAccentTypeName(_accent)
                      << ";PunctuationSensitivity=" << GetPunctuationTypeName(_punct);
    if (sort_name != nullptr) _complete_options << ";SortType=" << sort_name;
    _flags |= kStringsValid;
}

// The pointer refers to this object's cached text, so use it before the next change to the
// tailoring. It is "" and not null when there is no text.
const char* UTCollationTailoring::GetICULocale() {
    rebuild_tailoring_strings();
    return text_or_empty(_icu_locale);
}

const char* UTCollationTailoring::GetTailoringOptions() {
    rebuild_tailoring_strings();
    return text_or_empty(_options);
}

const char* UTCollationTailoring::GetCompleteTailoringOptions() {
    rebuild_tailoring_strings();
    return text_or_empty(_complete_options);
}
