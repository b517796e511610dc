/*
 * Supplies the built-in English names and the ASCII character rules, and holds the process-wide
 * pointer to the active name list. The pointer starts at a constant English-only list, and
 * installing null puts that list back, so readers need no null check. Readers and the installer
 * share just this atomic pointer; the list behind it is not copied. The ASCII rules object has no
 * state, so one constant instance serves all callers.
 */
#include "utils/time/date_names.h"

#include <atomic>

#include "utils/text/ascii.h"

const a_jdate_langstrings JDT_english_langstrings = {{
    "Sunday",    "Monday",   "Tuesday",  "Wednesday", "Thursday", "Friday", "Saturday", nullptr,
    "Sun",       "Mon",      "Tue",      "Wed",       "Thu",      "Fri",    "Sat",      nullptr,
    "January",   "February", "March",    "April",     "May",      "June",   "July",     "August",
    "September", "October",  "November", "December",  nullptr,    "Jan",    "Feb",      "Mar",
    "Apr",       "May",      "Jun",      "Jul",       "Aug",      "Sep",    "Oct",      "Nov",
    "Dec",       nullptr,    "am",       "pm",        "am",       "pm",
}};

namespace {

const a_jdate_name_sets english_only = {1, {&JDT_english_langstrings, nullptr, nullptr}};
std::atomic<const a_jdate_name_sets*> installed{&english_only};

inline bool ascii_alpha(unsigned char c) {
    // Setting bit 0x20 maps A-Z onto a-z, so one range check covers both cases: 'Q' (0x51) becomes
    // 'q' (0x71).
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
inline unsigned char ascii_upper(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? c - 32 : c;
}
inline unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

class AsciiRules final : public UTDateCharRules {
  public:
    int char_length(unsigned char) const override { return 1; }
    int compare_character(const char* a, const char* a_end, const char** a_next, const char* b,
                          const char* b_end, const char** b_next) const override {
        // A text at its end yields -1, below any byte value, so it sorts before a longer one and
        // two ended texts compare equal.
        int ca = a < a_end ? ascii_upper(static_cast<unsigned char>(*a)) : -1;
        int cb = b < b_end ? ascii_upper(static_cast<unsigned char>(*b)) : -1;
        if (a_next) *a_next = a < a_end ? a + 1 : a_end;
        if (b_next) *b_next = b < b_end ? b + 1 : b_end;
        return ca - cb;
    }
    bool is_alpha(const char* p, size_t avail) const override {
        return avail > 0 && ascii_alpha(static_cast<unsigned char>(*p));
    }
    bool is_digit(const char* p, size_t avail) const override { return avail > 0 && *p >= '0' && *p <= '9'; }
    bool is_space(const char* p, size_t avail) const override {
        return avail > 0 && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f');
    }
    size_t char_toupper(char* out, size_t size, const char* p, size_t avail) const override {
        if (size == 0 || avail == 0) return 0;
        *out = static_cast<char>(ascii_upper(static_cast<unsigned char>(*p)));
        return 1;
    }
    size_t char_tolower(char* out, size_t size, const char* p, size_t avail) const override {
        if (size == 0 || avail == 0) return 0;
        *out = static_cast<char>(ascii_lower(static_cast<unsigned char>(*p)));
        return 1;
    }
};

const AsciiRules ascii_rules;

}  // namespace

const a_jdate_name_sets* ut_date_name_sets() {
    return installed.load(std::memory_order_acquire);
}

const a_jdate_langstrings* ut_date_names() {
    const a_jdate_name_sets* s = ut_date_name_sets();
    // An empty list or a null first entry falls back to English, so formatting has a set to print
    // with.
    return s->count > 0 && s->sets[0] ? s->sets[0] : &JDT_english_langstrings;
}

void ut_set_date_name_sets(const a_jdate_name_sets* sets) {
    // The release store pairs with the acquire load in ut_date_name_sets: a thread that sees the
    // new pointer also sees the list contents written before it was installed.
    installed.store(sets ? sets : &english_only, std::memory_order_release);
}

const UTDateCharRules& ut_ascii_date_rules() {
    return ascii_rules;
}
