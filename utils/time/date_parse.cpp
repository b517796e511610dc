/*
 * Turns date and time text into a datetime in two ways: guided by a format string, or free form,
 * where the meaning of a number is worked out from its length, its neighbours and what has been
 * read so far. Both ways share the name matching at the top, which searches the given or installed
 * name sets through the character rules. The free-form parser splits the text into tokens,
 * collects them in a FreeParse, and settles missing fields, day-of-year and week dates once the
 * whole text is read. Both fill gaps from the current date, check the result with validDatetime
 * and then derive weekday and day of the year. Months are 0-based in a datetime but 1-based in
 * texts and in jdate_day_number, so conversions by one recur throughout.
 */
#include "utils/time/date_parse.h"

#include <cstring>

#include "utils/text/ascii.h"

namespace {

const UTDateCharRules& rules_or_ascii(const UTDateCharRules* rules) {
    return rules ? *rules : ut_ascii_date_rules();
}

const a_jdate_name_sets* sets_or_default(const a_jdate_name_sets* names) {
    return names ? names : ut_date_name_sets();
}

// Bytes of text that agree with the name, compared character by character.
size_t common_prefix(const UTDateCharRules& rules, const char* name, const char* text, const char* text_end) {
    const char* n = name;
    const char* n_end = name + strlen(name);
    const char* t = text;
    while (n < n_end && t < text_end) {
        const char *nn, *tn;
        // The two sides advance separately because equal characters may differ in byte length; the
        // result counts bytes of the text, not of the name.
        if (rules.compare_character(n, n_end, &nn, t, text_end, &tn) != 0) break;
        n = nn;
        t = tn;
    }
    return static_cast<size_t>(t - text);
}

bool name_matches(const UTDateCharRules& rules, const char* name, const char* text, size_t length,
                  size_t* matched) {
    if (!name) return false;
    size_t m = common_prefix(rules, name, text, text + length);
    // Two matching bytes are enough, so names may be cut short: "Sept" matches "September", and
    // "Ju" gives June because June is listed before July.
    if (m < 2) return false;
    // The match must end where the word ends: "Marx" agrees with "March" for three letters, but
    // the x that follows is a letter, so it is refused.
    if (m < length && rules.is_alpha(text + m, length - m)) return false;
    *matched = m;
    return true;
}

// One name list of a set, ended by its null entry.
int list_match(const UTDateCharRules& rules, const a_jdate_langstrings* set, int first, int count,
               const char* text, size_t length, size_t* matched) {
    for (int i = 0; i < count; ++i) {
        const char* name = set->names[first + i];
        if (!name) break;
        if (name_matches(rules, name, text, length, matched)) return i;
    }
    return -1;
}

int month_name(const UTDateCharRules& rules, const a_jdate_name_sets* sets, const char* text, size_t length,
               size_t* matched) {
    for (uint32_t s = 0; s < sets->count && s < 3; ++s) {
        if (!sets->sets[s]) continue;
        int i = list_match(rules, sets->sets[s], JDT_MONTH, 12, text, length, matched);
        // Full names of a set are tried before its short ones, and a set is finished before the
        // next is searched, so earlier sets win when a text fits several.
        if (i < 0) i = list_match(rules, sets->sets[s], JDT_SHORT_MONTH, 12, text, length, matched);
        if (i >= 0) return i;
    }
    return -1;
}

int weekday_name(const UTDateCharRules& rules, const a_jdate_name_sets* sets, const char* text, size_t length,
                 size_t* matched) {
    for (uint32_t s = 0; s < sets->count && s < 3; ++s) {
        if (!sets->sets[s]) continue;
        int i = list_match(rules, sets->sets[s], JDT_WEEKDAY, 7, text, length, matched);
        if (i < 0) i = list_match(rules, sets->sets[s], JDT_SHORT_WEEKDAY, 7, text, length, matched);
        if (i >= 0) return i;
    }
    return -1;
}

// Morning (1) or afternoon (2) marker of any set: short markers before long ones; 0 for none.
int marker_name(const UTDateCharRules& rules, const a_jdate_name_sets* sets, const char* text, size_t length,
                size_t* matched) {
    for (int pm = 0; pm < 2; ++pm)
        for (uint32_t s = 0; s < sets->count && s < 3; ++s) {
            const a_jdate_langstrings* set = sets->sets[s];
            if (!set) continue;
            if (name_matches(rules, set->names[pm ? JDT_PM_SHORT : JDT_AM_SHORT], text, length, matched) ||
                name_matches(rules, set->names[pm ? JDT_PM_LONG : JDT_AM_LONG], text, length, matched))
                return pm + 1;
        }
    return 0;
}

int two_digit_year(int64_t value, int cutoff) {
    // With a cutoff of 50, 49 becomes 2049 and 50 becomes 1950.
    return static_cast<int>(value < cutoff ? 2000 + value : 1900 + value);
}

void today(datetime* dt) {
    timenow(dt);
}

// Weekday and day of the year of the date in dt.
void set_week_fields(datetime* dt) {
    // Year 0 has no weekday to compute; both fields then keep the zeros that the parsers' initial
    // memset gave them.
    if (dt->year == 0) return;
    int64_t n = jdate_day_number(dt->year, dt->month + 1, dt->day);
    // The offset of 2 makes Sunday 0, matching the order of the name tables; yday below counts
    // from 0 on 1 January.
    dt->weekday = static_cast<uint8_t>((n + 2) % 7);
    int64_t yday = n - jdate_day_number(dt->year, 1, 1);
    dt->yday = static_cast<uint16_t>(yday);
}

// Reads up to max ASCII digits; the count read.
int read_digits(const char*& p, int max, int64_t* value) {
    // Stops early at the first non-digit, which includes the terminator. With no digit at all the
    // value is 0 and p stays put, so a caller that cares must look at the returned count.
    int n = 0;
    int64_t v = 0;
    while (n < max && ascii::is_digit(*p)) v = v * 10 + (*p++ - '0'), ++n;
    *value = v;
    return n;
}

}  // namespace

int nicontains(const char* const* names, const char* text, size_t length, size_t* matched, int* index,
               const UTDateCharRules* rules) {
    if (!names || !text) return 0;
    const UTDateCharRules& r = rules_or_ascii(rules);
    // The list ends at its null entry and the first match wins; matched and index are left
    // untouched when nothing fits.
    for (int i = 0; names[i]; ++i) {
        size_t m;
        if (name_matches(r, names[i], text, length, &m)) {
            if (matched) *matched = m;
            if (index) *index = i;
            return 1;
        }
    }
    return 0;
}

int strtoweekday_ex(const char* text, const UTDateCharRules* rules, const a_jdate_name_sets* names) {
    if (!text) return -1;
    const UTDateCharRules& r = rules_or_ascii(rules);
    const a_jdate_name_sets* sets = sets_or_default(names);
    size_t m;
    // The name has to stand at the very start of the text. What follows it is ignored unless it
    // continues the word with a letter.
    return weekday_name(r, sets, text, strlen(text), &m);
}

// --- by format ---

namespace {

// The time part of a format: only separators, AA, NN, SS and SSS/SSSSSS in their order.
bool valid_time_tail(const char* f) {
    bool minutes = false, seconds = false, fraction = false;
    while (*f) {
        char c = ascii::to_upper(*f);
        // Counts the run of the same letter, either case. The run length tells the fields apart,
        // so SS and SSS need a separator between them; "SSSSS" is a run of five and is refused.
        int n = 0;
        while (ascii::to_upper(f[n]) == c) ++n;
        if (c == ':' || c == '.') {
            if (n != 1) return false;
        } else if (c == ' ' || c == '\t') {
        } else if (c == 'A') {
            if (n != 2) return false;
        } else if (c == 'N') {
            if (n != 2 || minutes) return false;
            minutes = true;
        } else if (c == 'S') {
            // SS must follow NN, and the three- or six-letter fraction must follow SS; any other
            // run of S fails.
            if (n == 2 && minutes && !seconds) {
                seconds = true;
            } else if ((n == 3 || n == 6) && seconds && !fraction) {
                fraction = true;
            } else {
                return false;
            }
        } else {
            return false;
        }
        f += n;
    }
    return true;
}

}  // namespace

int strtotimefmt_with_century_ex(const char* text, datetime* dt, const char* format,
                                 const UTDateCharRules* rules, int cutoff, const a_jdate_name_sets* names) {
    // Cleared first so that fields absent from the text read as zero. Later failures can leave
    // some fields filled, so dt has meaning just when 1 is returned.
    memset(dt, 0, sizeof *dt);
    if (!text || !format) return 0;
    const UTDateCharRules& r = rules_or_ascii(rules);
    const a_jdate_name_sets* sets = sets_or_default(names);
    bool day_read = false, month_read = false, year_read = false;
    int month = 0;  // 1-based while reading
    const char* p = text;
    const char* f = format;
    for (;;) {
        while (ascii::is_blank(*p)) ++p;
        if (!*f) {
            if (*p) return 0;
            break;
        }
        // The text may end before the format does: "5/3" under "DD/MM/YYYY" gives day and month,
        // and the year comes from today. Text left over after the format, by contrast, fails
        // above.
        if (!*p) break;
        char c = ascii::to_upper(*f);
        int n = 0;
        while (ascii::to_upper(f[n]) == c) ++n;
        if (c == ' ' || c == '\t') {
            ++f;
            continue;
        }
        if (c == '-' || c == '.' || c == '/') {
            ++f;
            // The three separators stand in for one another, so "2024/03/05" fits "YYYY-MM-DD".
            if (*p != '-' && *p != '.' && *p != '/') return 0;
            ++p;
            continue;
        }
        int64_t v;
        switch (c) {
            case 'D':
                if (n != 2 || day_read) return 0;
                // Up to two digits are taken, so a single-digit day followed by a separator also
                // fits DD.
                read_digits(p, 2, &v);
                dt->day = static_cast<uint8_t>(v);
                day_read = true;
                break;
            case 'M':
                if (month_read) return 0;
                if (n == 2) {
                    read_digits(p, 2, &v);
                    month = static_cast<int>(v);
                } else if (n == 3) {
                    // Just the next three bytes are offered for matching. "March" under MMM
                    // therefore matches as "Mar", and its "ch" is left for the rest of the format
                    // to deal with.
                    size_t m, avail = strnlen(p, 3);
                    int i = month_name(r, sets, p, avail, &m);
                    if (i < 0 || avail < 3) return 0;
                    month = i + 1;
                    p += 3;
                } else {
                    return 0;
                }
                month_read = true;
                break;
            case 'Y':
                if (year_read) return 0;
                if (n == 2) {
                    int digits = read_digits(p, 2, &v);
                    // When no digit is present the year is stored as 0, since passing 0 to
                    // two_digit_year would turn it into a real year such as 2000.
                    dt->year = static_cast<uint16_t>(digits ? two_digit_year(v, cutoff) : 0);
                } else if (n == 4) {
                    read_digits(p, 4, &v);
                    dt->year = static_cast<uint16_t>(v);
                } else {
                    return 0;
                }
                year_read = true;
                break;
            case 'H': {
                // HH must be the last date-side element: everything after it has to be a valid
                // time tail, because the time is read below in a fixed order and not letter by
                // letter.
                if (n != 2 || !valid_time_tail(f + n)) return 0;
                // Moves f to n characters before the terminator, so the common "f += n" after the
                // switch lands exactly on it.
                f += strlen(f) - static_cast<size_t>(n);  // the format is used up
                int64_t parts[3] = {0, 0, 0};
                int count = 0;
                // Hour, minute, second and fraction in turn, stopping at the first non-digit.
                // Separators are optional, so "143005" reads as 14, 30 and 05.
                for (; count < 4; ++count) {
                    while (ascii::is_blank(*p)) ++p;
                    if (!ascii::is_digit(*p)) break;
                    if (count < 3) {
                        read_digits(p, 2, &parts[count]);
                    } else {
                        int digits = read_digits(p, 6, &v);
                        // Scales the fraction to six digits: "5" becomes 500000. A seventh digit
                        // stays unread and makes the parse fail as leftover text.
                        for (int i = digits; i < 6; ++i) v *= 10;
                        dt->fraction = static_cast<int32_t>(v);
                    }
                    while (ascii::is_blank(*p)) ++p;
                    if (*p == ':' || *p == '.') ++p;
                }
                while (ascii::is_blank(*p)) ++p;
                int marker = 0;
                size_t m, rest = strlen(p);
                if (rest >= 1) {
                    marker = marker_name(r, sets, p, rest < 2 ? rest : 2, &m);
                    if (marker) {
                        p += m;
                    } else if (ascii::to_upper(*p) == 'A' || ascii::to_upper(*p) == 'P') {
                        marker = ascii::to_upper(*p) == 'A' ? 1 : 2;
                        ++p;
                    }
                }
                // 12 in the morning becomes 0, 5 in the afternoon becomes 17, and 12 in the
                // afternoon stays 12. Hours above 12 fail with a morning marker but pass unchanged
                // with an afternoon one.
                if (marker == 1) {
                    if (parts[0] > 12) return 0;
                    if (parts[0] == 12) parts[0] = 0;
                } else if (marker == 2 && parts[0] < 12) {
                    parts[0] += 12;
                }
                if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return 0;
                dt->hour = static_cast<uint8_t>(parts[0]);
                dt->minute = static_cast<uint8_t>(parts[1]);
                dt->second = static_cast<uint8_t>(parts[2]);
                break;
            }
            // These letters have a meaning only behind HH, where that case consumes them.
            case 'A':
            case 'N':
            case 'S':
                return 0;
            default:
                // Any other character must be there, once for each repetition.
                for (int i = 0; i < n; ++i, ++p)
                    if (ascii::to_upper(*p) != c) return 0;
                break;
        }
        f += n;
    }

    datetime now;
    // Each date part the text did not give comes from today, so a format with just a time yields
    // that time today. The local month is 1-based here, hence the added one.
    if (!year_read || !month_read) {
        today(&now);
        if (!year_read) dt->year = now.year;
        if (!month_read) month = now.month + 1;
        if (!day_read) dt->day = now.day;
    } else if (!day_read) {
        today(&now);
        dt->day = now.day;
    }
    if (month < 1 || month > 12) return 0;
    dt->month = static_cast<uint8_t>(month - 1);
    if (!validDatetime(dt, 0)) return 0;
    // Runs after validation so that the day number is computed from a real date.
    set_week_fields(dt);
    return 1;
}

// --- free form ---

namespace {

// Names the three date fields that a one- or two-digit number can be placed in.
enum Slot { kYear, kMonth, kDay };

// Running state of one free-form parse. The main loop passes tokens to number, marker and
// month_named, which return false when a token cannot fit what was read before, and that fails the
// whole text. Ranges are mostly left to the end, where the collected fields are completed and
// validated.
struct FreeParse {
    // Inputs.
    int order;
    int cutoff;
    const UTDateCharRules& rules;
    const a_jdate_name_sets* sets;

    // Fields read; -1 while unset.
    int64_t year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1;
    int64_t fraction = 0;
    bool fraction_read = false;
    // The weekday is kept just to refuse a second one; the one stored in the result is computed
    // from the date. The ordinal is a day of the year from 1, and week_day counts from 1 for
    // Monday.
    int64_t weekday = -1, ordinal = -1, week = -1, week_day = -1;
    bool month_by_name = false, month_number_zero = false;
    int64_t month_raw = 0;    // the number a numeric month was read from
    bool year_short = false;  // the year came from a one- or two-digit number
    int64_t year_raw = 0;
    // The year came from a separate four-digit number, after which short numbers are read as
    // month, then day, whatever the order.
    bool year_four = false;
    // Once set, further numbers go to the time, and a '-' is read as a zone sign and no longer as
    // a date separator.
    bool date_complete = false;
    bool week_expected = false, week_day_expected = false;

    int date_numbers = 0;  // numbers taken for the date
    int bare_numbers = 0;  // of them, those placed by the day/month/year order
    // The slot last filled by order, and its digit count below, let marker take a number back and
    // let completion recognize a century.
    Slot bare_slot = kYear;
    int bare_digits = 0;

    int zone_state = 0;  // 0 none, 1 sign read, 2 done
    int zone_sign = 1;
    int64_t zone_h = -1, zone_m = -1;

    char prev_punct = 0;  // the punctuation just before the current token, or 0
    bool any_token = false;

    bool place(Slot s, int64_t value, int digits) {
        switch (s) {
            case kYear:
                year = digits <= 2 ? two_digit_year(value, cutoff) : value;
                year_short = digits <= 2;
                year_raw = value;
                break;
            case kMonth:
                month_by_name = false;
                month_raw = value;
                if (value == 0) month_number_zero = true;
                // Month 0 is stored as 0 and not -1, because -1 means unset; month_number_zero
                // remembers the difference.
                month = value == 0 ? 0 : value - 1;
                break;
            case kDay:
                day = value;
                break;
        }
        return true;
    }
    int64_t* field(Slot s) { return s == kYear ? &year : s == kMonth ? &month : &day; }

    void update_complete() {
        if (year >= 0 && month >= 0 && day >= 0) date_complete = true;
    }

    bool date_number(const char* digits, int count, int64_t value, char next) {
        ++date_numbers;
        // Digits after a W. Two digits name a week and default to its Monday, and a following
        // single digit may replace that day; three digits hold both, so 053 is week 5, day 3.
        if (week_expected) {
            week_expected = false;
            if (count <= 2) {
                week = value;
                week_day = 1;
                week_day_expected = true;
            } else if (count == 3) {
                week = value / 10;
                week_day = value % 10;
            } else {
                return false;
            }
            return week >= 1 && week <= 53 && week_day >= 1 && week_day <= 7;
        }
        if (week_day_expected) {
            week_day_expected = false;
            if (count == 1) {
                if (value < 1 || value > 7) return false;
                week_day = value;
                return true;
            }
        }
        // Value of a run of digits inside the token, used to cut up packed forms such as 20240305.
        auto sub = [&](int from, int len) {
            int64_t v = 0;
            for (int i = from; i < from + len; ++i) v = v * 10 + (digits[i] - '0');
            return v;
        };
        switch (count) {
            case 1:
            case 2: {
                Slot order_slots[3];
                // Lists the slots in the order they may be taken, and the first unset one gets the
                // number. After a month name that is the day; after a four-digit year, month and
                // then day; otherwise the order argument decides. With order 2, "3/5/24" fills
                // month, day, year.
                if (month_by_name && day < 0) {
                    order_slots[0] = order_slots[1] = order_slots[2] = kDay;
                } else if (year_four) {
                    order_slots[0] = kMonth, order_slots[1] = kDay, order_slots[2] = kDay;
                } else if (order == 0) {
                    order_slots[0] = kDay, order_slots[1] = kMonth, order_slots[2] = kYear;
                } else if (order == 2) {
                    order_slots[0] = kMonth, order_slots[1] = kDay, order_slots[2] = kYear;
                } else {
                    order_slots[0] = kYear, order_slots[1] = kMonth, order_slots[2] = kDay;
                }
                for (Slot s : order_slots)
                    if (*field(s) < 0) {
                        place(s, value, count);
                        ++bare_numbers;
                        bare_slot = s;
                        bare_digits = count;
                        update_complete();
                        return true;
                    }
                return false;
            }
            case 3:
                // Three digits are a day of the year and need a four-digit year before them:
                // "2024-060".
                if (!year_four || month >= 0 || day >= 0 || ordinal >= 0) return false;
                ordinal = value;
                date_complete = true;
                return true;
            case 4:
                if (year < 0) {
                    year = value;
                    year_four = true;
                } else if (month_by_name && year_short && year_raw <= 31 && day < 0) {
                    // 5 Mar 2024: the number before the month was the day.
                    day = year_raw;
                    year = value;
                    year_short = false;
                    year_four = true;
                } else {
                    return false;
                }
                update_complete();
                return true;
            case 6:
                if (year >= 0 || month >= 0 || day >= 0) return false;
                // Six digits are year, month, day in pairs unless the middle pair cannot be a
                // month or a T follows; then they are a four-digit year and a month. "202403" has
                // 24 in the middle and gives March 2024, while "201203" gives 3 December 2020 with
                // a cutoff of 50.
                if (sub(2, 2) == 0 || sub(2, 2) > 12 || ascii::to_upper(next) == 'T') {
                    year = sub(0, 4);
                    month = sub(4, 2) - 1;
                    month_raw = sub(4, 2);
                    if (month_raw == 0) month_number_zero = true, month = 0;
                    day = 1;
                } else {
                    year = two_digit_year(sub(0, 2), cutoff);
                    month_raw = sub(2, 2);
                    month = month_raw - 1;
                    day = sub(4, 2);
                }
                date_complete = true;
                return true;
            case 7:
                if (year >= 0 || month >= 0 || day >= 0 || ordinal >= 0) return false;
                year = sub(0, 4);
                ordinal = sub(4, 3);
                date_complete = true;
                return true;
            case 8:
            case 10:
            case 12:
            case 14:
                // Packed date, optionally followed by hour, minute and second in pairs;
                // "202403051430" also sets 14:30. Fields already read would conflict, so they make
                // it fail.
                if (year >= 0 || month >= 0 || day >= 0 || hour >= 0) return false;
                year = sub(0, 4);
                month_raw = sub(4, 2);
                if (month_raw == 0) month_number_zero = true;
                month = month_raw == 0 ? 0 : month_raw - 1;
                day = sub(6, 2);
                if (count >= 10) hour = sub(8, 2);
                if (count >= 12) minute = sub(10, 2);
                if (count >= 14) second = sub(12, 2);
                date_complete = true;
                return true;
            default:
                return false;
        }
    }

    bool time_number(const char* digits, int count, int64_t value) {
        if (second >= 0 && (prev_punct == '.' || prev_punct == ',' || prev_punct == ':')) {
            if (fraction_read) return false;
            fraction_read = true;
            int64_t v = 0;
            // Left-aligns the fraction to six digits: "5" gives 500000, and "1234567" is cut to
            // 123456.
            for (int i = 0; i < 6; ++i) v = v * 10 + (i < count ? digits[i] - '0' : 0);
            fraction = v;
            return true;
        }
        if (count <= 2) {
            if (hour < 0)
                hour = value;
            else if (minute < 0)
                minute = value;
            else if (second < 0)
                second = value;
            else
                return false;
            return true;
        }
        // Packed times must come before any separate time field: 1430 is 14:30, and 143005 below
        // splits into 14, 30 and 5.
        if (count == 4 && hour < 0 && minute < 0) {
            hour = value / 100;
            minute = value % 100;
            return true;
        }
        if (count == 6 && hour < 0 && minute < 0 && second < 0) {
            hour = value / 10000;
            minute = value / 100 % 100;
            second = value % 100;
            return true;
        }
        return false;
    }

    bool zone_number(int count, int64_t value) {
        // Short numbers are hours, then minutes, as in "+5:30". With hours alone the state stays
        // at 1, and the caller's final step accounts for that.
        if (count <= 2) {
            if (zone_h < 0) {
                if (value > 14) return false;
                zone_h = value;
                return true;
            }
            if (zone_m < 0) {
                if (value > 59) return false;
                zone_m = value;
                zone_state = 2;
                return true;
            }
            return false;
        }
        if ((count == 3 || count == 4) && zone_h < 0) {
            // Packed offset: 0530 arrives as 530 and gives 5 hours 30 minutes. The two tests
            // together allow up to 14:59.
            if (value % 100 > 59 || value > 1499) return false;
            zone_h = value / 100;
            zone_m = value % 100;
            zone_state = 2;
            return true;
        }
        return false;
    }

    bool number(const char* digits, int count, char next) {
        int64_t value = 0;
        // Limited to eight digits so that long runs cannot overflow; longer packed forms are read
        // from the digits themselves.
        for (int i = 0; i < count && i < 8; ++i) value = value * 10 + (digits[i] - '0');
        if (zone_state == 1) return zone_number(count, value);
        // A dot or comma continues a time only once seconds are known. In "10:30 05.03.2024" the
        // 03 therefore remains a date number, whereas the colon after 10 sends that number to the
        // time.
        bool in_time =
            hour >= 0 && (prev_punct == ':' || ((prev_punct == '.' || prev_punct == ',') && second >= 0));
        if (date_complete || next == ':' || in_time) return time_number(digits, count, value);
        return date_number(digits, count, value, next);
    }

    bool marker(int which) {
        // 5 pm: a lone number is the hour.
        if (hour < 0 && bare_numbers == 1 && date_numbers == 1 && !month_by_name) {
            // The raw number is needed because placing it changed it: a year was expanded to four
            // digits and a month reduced by one.
            hour = bare_slot == kYear ? year_raw : bare_slot == kMonth ? month_raw : day;
            *field(bare_slot) = -1;
            if (bare_slot == kYear) year_short = false;
            if (bare_slot == kMonth) month_number_zero = false;
            // Clearing the counters makes the text look as if no date had been given, so "5 pm"
            // ends up as today at 17:00.
            bare_numbers = 0;
            date_numbers = 0;
            date_complete = false;
        }
        if (which == 1) {
            if (hour < 0 || hour > 12) return false;
            if (hour == 12) hour = 0;
        } else {
            // Hour 0 or no hour fails in the afternoon; 12 stays as it is and hours above 12 pass
            // unchanged.
            if (hour <= 0) return false;
            if (hour < 12) hour += 12;
        }
        return true;
    }

    bool month_named(int index) {
        if (month < 0) {
            month = index;
            // A day already taken as the first number stays, as in "5 Mar 24" with order 0.
            // Without a day, the next short number becomes it.
            month_by_name = true;
        } else if (!month_by_name && order == 2 && year < 0) {
            // 5 Mar in month-first order: the number was the year.
            year = two_digit_year(month_raw, cutoff);
            year_short = true;
            year_raw = month_raw;
            month_number_zero = false;
            month = index;
            month_by_name = true;
            if (bare_slot == kMonth) bare_slot = kYear;
        } else {
            return false;
        }
        update_complete();
        return true;
    }
};

}  // namespace

int strtotime_with_century_ex(const char* text, datetime* dt, int order, const UTDateCharRules* rules,
                              int cutoff, const a_jdate_name_sets* names, uint16_t* zone, int allow_empty) {
    memset(dt, 0, sizeof *dt);
    // Set before anything can fail and changed again only just before success, so a failed parse
    // reports no zone.
    if (zone) *zone = DATE_ZONE_NONE;
    if (!text) return 0;
    FreeParse s{order, cutoff, rules_or_ascii(rules), sets_or_default(names)};
    const UTDateCharRules& r = s.rules;
    const char* p = text;
    const char* end = text + strlen(text);
    auto skip_blanks = [&]() {
        while (p < end && r.is_space(p, static_cast<size_t>(end - p)))
            p += r.char_length(static_cast<unsigned char>(*p));
    };
    auto only_blanks_after = [&](const char* q) {
        while (q < end && r.is_space(q, static_cast<size_t>(end - q))) ++q;
        return q == end;
    };
    skip_blanks();
    // Blank text fails here whatever allow_empty says; that flag concerns a zero date written out
    // in the text.
    if (p == end) return 0;

    while (p < end) {
        size_t avail = static_cast<size_t>(end - p);
        char punct_before = s.prev_punct;
        // Punctuation counts just for the token directly after it. It is cleared here and put back
        // only while number runs.
        s.prev_punct = 0;
        // Both tests must hold because the value is computed from ASCII digit codes.
        if (r.is_digit(p, avail) && ascii::is_digit(*p)) {
            const char* digits = p;
            while (p < end && ascii::is_digit(*p)) ++p;
            int count = static_cast<int>(p - digits);
            s.prev_punct = punct_before;
            bool ok = s.number(digits, count, p < end ? *p : '\0');
            s.prev_punct = 0;
            if (!ok) return 0;
        } else if (*p == '+') {
            if (s.zone_state != 0) return 0;
            s.zone_state = 1;
            s.zone_sign = 1;
            ++p;
        } else if ((*p == 'Z' || *p == 'z') && only_blanks_after(p + 1)) {
            if (s.zone_state != 0) return 0;
            s.zone_state = 2;
            s.zone_h = s.zone_m = 0;
            ++p;
        } else if ((*p == 'W' || *p == 'w') && p + 1 < end && ascii::is_digit(p[1])) {
            if (s.year < 0) return 0;
            s.week_expected = true;
            ++p;
        } else if (static_cast<unsigned char>(*p) < 0x80 && !r.is_alpha(p, avail) && !r.is_digit(p, avail)) {
            char c = *p++;
            if (!s.any_token) return 0;  // only a T may open the text
            if (punct_before) {
                // Two marks in a row fail, except a colon and then a dot: "10:30:.5" has its
                // seconds set to 0, so the 5 is read as the fraction.
                if (!(punct_before == ':' && c == '.')) return 0;
                if (s.second < 0 && s.minute >= 0) s.second = 0;
            }
            if (c == '/' && s.date_complete) return 0;
            // The dashes in "2024-03-05" come before the date is complete, so they separate; the
            // one in "10:30-05:00" follows an hour and starts the zone.
            if (c == '-' && (s.date_complete || s.hour >= 0)) {
                if (s.zone_state != 0) return 0;
                s.zone_state = 1;
                s.zone_sign = -1;
            } else {
                s.prev_punct = c;
            }
            s.any_token = true;
            skip_blanks();
            continue;
        } else {
            size_t m;
            int i;
            // Two letters suffice for a name, so the order of these tests decides when a text fits
            // several kinds. Single letters come last, since name matching refuses them.
            if ((i = month_name(r, s.sets, p, avail, &m)) >= 0) {
                if (!s.month_named(i)) return 0;
                p += m;
            } else if ((i = weekday_name(r, s.sets, p, avail, &m)) >= 0) {
                if (s.weekday >= 0) return 0;
                s.weekday = i;
                p += m;
            } else if ((i = marker_name(r, s.sets, p, avail, &m)) > 0) {
                if (!s.marker(i)) return 0;
                p += m;
            } else if ((ascii::to_upper(*p) == 'A' || ascii::to_upper(*p) == 'P') &&
                       !(avail > 1 && r.is_alpha(p + 1, avail - 1))) {
                if (!s.marker(ascii::to_upper(*p) == 'A' ? 1 : 2)) return 0;
                ++p;
            } else if (ascii::to_upper(*p) == 'T' && !(avail > 1 && r.is_alpha(p + 1, avail - 1))) {
                // Forces following numbers into the time even without a date: "T1430" is 14:30
                // today.
                s.date_complete = true;
                ++p;
            } else {
                return 0;
            }
        }
        s.any_token = true;
        skip_blanks();
    }
    // A sign with no offset digits after it is an error.
    if (s.zone_state == 1 && s.zone_h < 0) return 0;

    // Completion.
    datetime now;
    bool have_today = false;
    auto get_today = [&]() {
        if (!have_today) today(&now), have_today = true;
    };
    // "Mar 2024" means 1 March 2024; this runs before today's day could be filled in below.
    if (s.month_by_name && s.day < 0) s.day = 1;
    bool date_from_today = false;
    if (s.month < 0 && s.day < 0 && s.ordinal < 0 && s.week < 0) {
        if (s.date_numbers == 0) {
            date_from_today = true;
        } else if (s.date_numbers == 1 && s.year >= 0) {
            // A lone four-digit number is a year and gives its 1 January. A lone short number gets
            // here just when it was placed as the year; two digits are then a century, and a
            // single digit fails.
            if (s.year_four) {
                s.month = 0, s.day = 1;
            } else if (s.bare_digits == 2) {
                s.year = s.year_raw * 100;  // a century: 20 is 2000
                s.month = 0, s.day = 1;
            } else {
                return 0;
            }
        } else {
            return 0;
        }
    }
    // A missing year brings in today's month and day for those still unset. With a known year,
    // unset ones become January and 1 further down, so "2024-03" is 1 March.
    if (date_from_today || s.year < 0) {
        get_today();
        s.year = now.year;
        if (s.month < 0) s.month = now.month;
        if (s.day < 0) s.day = now.day;
    }
    if (s.ordinal >= 0) {
        int y = static_cast<int>(s.year);
        if (s.ordinal == 0 || s.ordinal > (jdate_is_leap_year(y) ? 366 : 365)) return 0;
        // Day 60 of 2024 is 59 days after 1 January, which is 29 February.
        int64_t n = jdate_day_number(y, 1, 1) + s.ordinal - 1;
        datetime d;
        jdatetotime(jdate_make(n, 0), &d);
        s.month = d.month;
        s.day = d.day;
    } else if (s.week >= 0) {
        int y = static_cast<int>(s.year);
        // Week 1 is the week, starting on Monday, that contains 4 January. In 2024 that day is a
        // Thursday, so week 1 starts on 1 January, and 2024-W05-3 lands 30 days later on 31
        // January.
        int64_t jan4 = jdate_day_number(y, 1, 4);
        int64_t wd = (jan4 + 2) % 7;  // 0 Sunday
        int64_t monday1 = jan4 - (wd == 0 ? 6 : wd - 1);
        int64_t n = monday1 + (s.week - 1) * 7 + (s.week_day - 1);
        int64_t index = n - jdate_day_number(y, 1, 1) + 1;
        // Day of the year counted from 1; the last week may reach three days into the next year,
        // hence 365 + 3 or 366 + 3.
        if (index > (jdate_is_leap_year(y) ? 369 : 368)) return 0;
        datetime d;
        jdatetotime(jdate_make(n, 0), &d);
        // The year is taken from the result because a week can cross New Year: 2025-W01-1 is 30
        // December 2024.
        s.year = d.year;
        s.month = d.month;
        s.day = d.day;
    }
    if (s.month_number_zero && !allow_empty) return 0;
    if (s.month < 0) s.month = 0;
    if (s.day < 0) s.day = 1;
    if (s.hour < 0) s.hour = 0;
    if (s.minute < 0) s.minute = 0;
    if (s.second < 0) s.second = 0;

    // 24:00:00 closes a day and becomes 00:00 of the next: "2024-02-29 24:00" gives 1 March. It
    // needs a date from the text, and month and day are checked first because the day arithmetic
    // relies on them. jdate_month_days takes the 0-based month, jdate_day_number the 1-based one.
    if (s.hour == 24 && s.minute == 0 && s.second == 0 && s.fraction == 0 && s.date_complete &&
        !date_from_today && s.year >= 1 && s.month <= 11 && s.day >= 1 &&
        s.day <= jdate_month_days(static_cast<int>(s.year), static_cast<int>(s.month))) {
        datetime d;
        jdatetotime(jdate_make(jdate_day_number(static_cast<int>(s.year), static_cast<int>(s.month) + 1,
                                                static_cast<int>(s.day)) +
                                   1,
                               0),
                    &d);
        s.year = d.year, s.month = d.month, s.day = d.day, s.hour = 0;
    }

    // Checked before the narrowing casts, so that an oversized value cannot wrap into one that
    // looks valid.
    if (s.year > 9999 || s.month > 255 || s.day > 255 || s.hour > 255 || s.minute > 255 || s.second > 255)
        return 0;
    dt->year = static_cast<uint16_t>(s.year);
    dt->month = static_cast<uint8_t>(s.month);
    dt->day = static_cast<uint8_t>(s.day);
    dt->hour = static_cast<uint8_t>(s.hour);
    dt->minute = static_cast<uint8_t>(s.minute);
    dt->second = static_cast<uint8_t>(s.second);
    dt->fraction = static_cast<int32_t>(s.fraction);
    if (s.month_number_zero && !(s.year == 0 && s.day == 0)) return 0;  // only the all-zero date has month 0
    if (!validDatetime(dt, allow_empty)) return 0;
    set_week_fields(dt);
    if (zone && s.zone_state == 2) {
        // The offset is signed minutes stored in 16 unsigned bits: -5:30 is -330 and is stored as
        // 65206. The branch below handles an offset of hours alone, where "+5" gives 300.
        int64_t z = s.zone_h * 60 + (s.zone_m < 0 ? 0 : s.zone_m);
        *zone = static_cast<uint16_t>(static_cast<int16_t>(s.zone_sign * z));
    } else if (zone && s.zone_state == 1) {
        *zone = static_cast<uint16_t>(static_cast<int16_t>(s.zone_sign * s.zone_h * 60));
    }
    return 1;
}
