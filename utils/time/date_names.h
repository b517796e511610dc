// Month and weekday names, morning/afternoon markers, and the character rules that date
// texts are read and cased by.
// The process-wide list of name sets serves the built-in English set until the language
// resources install their own list (loaded names first, English second), so English text
// is always understood. The character rules are what the date code needs of a collation;
// without one, ASCII with case ignored.
#pragma once
#include <cstddef>
#include <cstdint>

// One set of names: 46 text pointers, a null pointer is a missing name.
//  0-6 weekdays (Sunday first), 7 null; 8-14 short weekdays, 15 null;
//  16-27 months (January first), 28 null; 29-40 short months, 41 null;
//  42/43 long morning/afternoon markers; 44/45 short markers.
struct a_jdate_langstrings {
    const char* names[46];
};
enum : int {
    JDT_WEEKDAY = 0,
    JDT_SHORT_WEEKDAY = 8,
    JDT_MONTH = 16,
    JDT_SHORT_MONTH = 29,
    JDT_AM_LONG = 42,
    JDT_PM_LONG = 43,
    JDT_AM_SHORT = 44,
    JDT_PM_SHORT = 45,
};

extern const a_jdate_langstrings JDT_english_langstrings;

// The list of sets that the parsers search in order (at most three).
struct a_jdate_name_sets {
    uint32_t count;
    const a_jdate_langstrings* sets[3];
};

// The process-wide list; never null.
const a_jdate_name_sets* ut_date_name_sets();
// The first set of the list: what formatting prints with.
const a_jdate_langstrings* ut_date_names();
// Installs a list (the caller keeps it alive); null restores the English-only list.
void ut_set_date_name_sets(const a_jdate_name_sets* sets);

// What the date code asks of a collation. Texts are bytes of the collation's character set.
class UTDateCharRules {
  public:
    virtual ~UTDateCharRules() = default;
    // Length in bytes (1 to 4) of the character that starts with this byte.
    virtual int char_length(unsigned char lead) const = 0;
    // Order of the single characters at a and b, case ignored; the out-parameters (may be
    // null) receive the position after each character, bounded by its end.
    virtual int compare_character(const char* a, const char* a_end, const char** a_next, const char* b,
                                  const char* b_end, const char** b_next) const = 0;
    virtual bool is_alpha(const char* p, size_t avail) const = 0;
    virtual bool is_digit(const char* p, size_t avail) const = 0;
    virtual bool is_space(const char* p, size_t avail) const = 0;
    // Case-mapped form of the one character at p; bytes written (at most size).
    virtual size_t char_toupper(char* out, size_t size, const char* p, size_t avail) const = 0;
    virtual size_t char_tolower(char* out, size_t size, const char* p, size_t avail) const = 0;
};

// Single-byte ASCII rules, case ignored. Used wherever no rules are given.
const UTDateCharRules& ut_ascii_date_rules();
