// Collation tailoring: how case, accents and punctuation count, the variant sort order and the
// ICU locale that refine a catalogue collation; parsed from the option text that may follow a
// collation label ("1252LATIN1(CaseSensitivity=Respect)", "UCA(Locale=de;SortType=phonebook)").
//
// A tailoring is a value object (thread-compatible). Collations copy its four numbers; the
// derived texts are a cache that every change empties.
#pragma once
#include <cstdint>

#include "utils/config/connect_string.h"
#include "utils/text/ut_string.h"

typedef uint32_t a_case_sensitivity;         // 'n' ignore, 'y' respect, 'A' upper first, 'a' lower first
typedef uint32_t an_accent_sensitivity;      // 'n' ignore, 'y' respect, 'f' French (from the end)
typedef uint32_t a_punctuation_sensitivity;  // 'p' primary, 'i' ignorable, 'q' quaternary
typedef uint32_t a_sort_type;                // 0 none, 1..9 (GetSortType)

// Rows: Locale, CaseSensitivity, AccentSensitivity, PunctuationSensitivity, SortType.
extern const a_key_value_map MapCollationOptionTable[];
constexpr unsigned kCollationOptionRows = 5;

// Canonical names of option values, or null to reject the value.
const char* post_process_case(const char* value);
const char* post_process_accent(const char* value);
const char* post_process_punct(const char* value);
const char* post_process_sort(const char* value);

// 'n' with no name for null or an unknown word; 'f' "French", 'y' "Respect", 'n' "Ignore".
an_accent_sensitivity GetAccentType(const char* text, const char** name = nullptr);
// Number and the table's spelling of a sort-type name; 0 and null when unknown.
a_sort_type GetSortType(const char* text, const char** name = nullptr);
const char* GetSortTypeName(a_sort_type type);  // null for 0 and unknown numbers
const char* GetCaseTypeName(a_case_sensitivity c, bool respect_naming);
const char* GetAccentTypeName(an_accent_sensitivity a);
const char* GetPunctuationTypeName(a_punctuation_sensitivity p);

class UTCollationTailoring {
  public:
    // Bits of _flags.
    static constexpr uint8_t kSet = 1;            // the last Set succeeded
    static constexpr uint8_t kRespectNaming = 2;  // 'A' and 'a' are named "Respect"
    static constexpr uint8_t kStringsValid = 4;   // the derived texts are up to date

    UTCollationTailoring() = default;
    UTCollationTailoring(a_case_sensitivity c, an_accent_sensitivity a, a_punctuation_sensitivity p);
    explicit UTCollationTailoring(a_case_sensitivity c);  // accent 'n' for 'n', else 'y'
    explicit UTCollationTailoring(const char* options);   // Set(options, 0), result dropped
    UTCollationTailoring(const UTCollationTailoring& other);
    UTCollationTailoring& operator=(const UTCollationTailoring& other);

    void initialize();
    void SetCaseSensitivity(a_case_sensitivity c);
    void SetAccentSensitivity(an_accent_sensitivity a);
    void SetPunctuationSensitivity(a_punctuation_sensitivity p);
    void SetSortType(a_sort_type t);

    // Merges option text into the settings. flags nonzero: the restricted form of legacy
    // collations (case Respect or Ignore only), and bit 1 of flags becomes the respect naming.
    // 1, or 0 for a rejected text (values assigned before the failure stay).
    int Set(const char* options, unsigned flags);

    // "de@collation=phonebook"; "Locale=de"; every setting as "Key=Value" joined by ";".
    const char* GetICULocale();
    const char* GetTailoringOptions();
    const char* GetCompleteTailoringOptions();

    a_case_sensitivity case_sensitivity() const { return _case; }
    an_accent_sensitivity accent_sensitivity() const { return _accent; }
    a_punctuation_sensitivity punctuation_sensitivity() const { return _punct; }
    a_sort_type sort_type() const { return _sort; }
    bool is_set() const { return (_flags & kSet) != 0; }
    const UTString& locale() const { return _locale; }

    a_case_sensitivity _case = 'n';
    an_accent_sensitivity _accent = 'n';
    a_punctuation_sensitivity _punct = 'p';
    a_sort_type _sort = 0;
    uint8_t _flags = 0;
    UTString _locale;

  private:
    void invalidate_tailoring_strings();
    void rebuild_tailoring_strings();

    UTString _icu_locale;
    UTString _options;
    UTString _complete_options;
};
