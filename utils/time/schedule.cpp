// Synchronization schedules: which window opens next, in minutes from now.
#include <cstring>
#include <initializer_list>

#include "utils/text/ascii.h"
#include "utils/time/date_names.h"
#include "utils/time/jdate.h"

namespace {

// Stands for "no time" in the results and also seeds *start, so that the first item with a real,
// smaller start replaces it.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// b > 0
int64_t floor_div(int64_t a, int64_t b) {
    // Division truncates toward zero, so a negative remainder needs one more step down:
    // floor_div(-120, 1440) gives 0 - 1 = -1, the day before day 0.
    return a / b - (a % b < 0 ? 1 : 0);
}

// Case-blind ASCII prefix test for the keywords.
bool keyword(const char* p, const char* word) {
    // The word must be given in capitals, since just p is folded. A text that ends early stops the
    // loop at its terminator, which differs from the letter expected there.
    for (; *word; ++p, ++word) {
        if (ascii::to_upper(*p) != *word) return false;
    }
    return true;
}

// Reads 1..max_digits digits.
bool read_number(const char*& p, int max_digits, int64_t* value) {
    int n = 0;
    int64_t v = 0;
    while (ascii::is_digit(*p) && n < max_digits) {
        v = v * 10 + (*p - '0');
        ++p;
        ++n;
    }
    // A digit left over after max_digits is an error, so "123:00" is refused instead of being read
    // as 12. On failure p may have moved, but *value is untouched.
    if (n == 0 || ascii::is_digit(*p)) return false;
    *value = v;
    return true;
}

// hours ":" minutes [AM|PM]
bool read_time(const char*& p, int64_t* minutes) {
    int64_t h, m;
    if (!read_number(p, 2, &h) || *p != ':') return false;
    ++p;
    if (!read_number(p, 2, &m) || m > 59) return false;
    bool am = keyword(p, "AM"), pm = keyword(p, "PM");
    if (am || pm) {
        p += 2;
        if (h < 1 || h > 12) return false;
        // Twelve becomes hour 0 before PM adds its half day, so 12:00AM gives minute 0 and 12:00PM
        // gives 720.
        if (h == 12) h = 0;
        if (pm) h += 12;
    } else if (h > 24) {
        return false;
    }
    *minutes = h * 60 + m;
    return true;
}

// A window: a time, optionally "-" and a second time; the item then ends at "," or the end.
bool read_window(const char*& p, int64_t* ws, int64_t* we) {
    if (!read_time(p, ws)) return false;
    if (*p == '-') {
        ++p;
        if (!read_time(p, we)) return false;
    } else {
        *we = *ws;
    }
    // p stays on the comma or the terminator, which parseSchedule tests later to see whether
    // another item follows.
    return *p == ',' || *p == '\0';
}

// Whether the whole name matches at p under the rules; *after receives the end of the match.
bool name_at(const UTDateCharRules& rules, const char* name, const char* p, const char* end,
             const char** after) {
    // An empty name would match without reading anything, so null and empty entries are refused
    // first.
    if (!name || !*name) return false;
    const char* n = name;
    const char* n_end = name + strlen(name);
    while (n < n_end) {
        if (p >= end) return false;
        const char *nn, *pn;
        if (rules.compare_character(n, n_end, &nn, p, end, &pn) != 0) return false;
        n = nn;
        p = pn;
    }
    *after = p;
    return true;
}

// Weekday 0..6 of a name followed at once by "@", or -1.
int day_name(const a_jdate_name_sets* sets, const UTDateCharRules& rules, const char* p, const char** after) {
    const char* end = p + strlen(p);
    for (uint32_t s = 0; s < sets->count && s < 3; ++s) {
        const a_jdate_langstrings* set = sets->sets[s];
        if (!set) continue;
        for (int base : {JDT_WEEKDAY, JDT_SHORT_WEEKDAY})
            for (int i = 0; i < 7; ++i) {
                const char* a;
                // Demanding "@" right after the name keeps "Mon" from matching the front of
                // "Mondays@".
                if (name_at(rules, set->names[base + i], p, end, &a) && *a == '@') {
                    *after = a;
                    return i;
                }
            }
    }
    return -1;
}

bool valid_day(int day, int year, int month0) {
    // A month has at least 28 days, so its length matters just from 29 up.
    return day < 29 || day <= jdate_month_days(year, month0);
}

// All three inputs are minutes from one origin, and e must not lie before ref. At ref 600 a window
// from 540 to 1020 is already open: start 0, end 420.
void open_close(int64_t ref, int64_t s, int64_t e, int64_t* out_start, int64_t* out_end) {
    *out_start = ref < s ? s - ref : 0;
    *out_end = e - ref;
}

}  // namespace

// Returns 1 for a valid text and 0 otherwise. A bad item fails the whole list even after earlier
// items have set *start and *end, so the outputs count only when 1 comes back.
int parseSchedule(const a_jdate_name_sets* names, const UTDateCharRules* rules, const char* text, a_jdate now,
                  uint32_t* every, uint32_t* start, uint32_t* end) {
    if (!names) names = ut_date_name_sets();
    const UTDateCharRules& r = rules ? *rules : ut_ascii_date_rules();
    if (!text || !*text) return 0;

    if (keyword(text, "EVERY:")) {
        const char* p = text + 6;
        int64_t h, m;
        *every = 1;
        *start = *end = kNone;
        if (!read_number(p, 4, &h) || *p != ':') return 0;
        ++p;
        // The minutes are not held below 60, so "EVERY:0:99" yields 99, and nothing may follow
        // them.
        if (!read_number(p, 2, &m) || *p != '\0') return 0;
        *start = *end = static_cast<uint32_t>(h * 60 + m);
        return 1;
    }
    if (keyword(text, "INFINITE") && text[8] == '\0') {
        *every = 1;
        *start = *end = kNone;
        return 1;
    }

    *every = 0;
    *start = *end = kNone;
    int64_t now_min = static_cast<int64_t>(jdate_date_component(now)) * 1440 + jdate_time_component(now);
    const char* p = text;
    // One pass per item. After a trailing comma the next pass starts on the terminator, where no
    // kind matches, and the text is refused.
    for (;;) {
        enum { EVERYDAY, WEEKDAY, MONTHDAY, DAYNAME } kind;
        int64_t month_day = 0;
        int weekday = -1;
        if (keyword(p, "EVERYDAY@")) {
            kind = EVERYDAY;
            p += 9;
        } else if (keyword(p, "WEEKDAY@")) {
            kind = WEEKDAY;
            p += 8;
        } else if (ascii::is_digit(*p)) {
            kind = MONTHDAY;
            if (!read_number(p, 2, &month_day) || *p != '@' || month_day > 31) return 0;
            ++p;
        } else {
            kind = DAYNAME;
            const char* after;
            weekday = day_name(names, r, p, &after);
            if (weekday < 0) return 0;
            p = after + 1;
        }
        int64_t ws, we;
        if (!read_window(p, &ws, &we)) return 0;

        // A window that crosses midnight is judged from its end: shift the clock back by it.
        int64_t t = now_min, s = ws, e = we;
        // For 22:00-02:00, ws 1320 and we 120 become s 1200 and e 1440. At 01:00 the clock reads
        // 23:00 of the day before, minute 1380, so the window is open with 60 minutes left.
        if (we < ws) {
            t = now_min - we;
            s = ws - we;
            e = 1440;
        }
        // The shift can take t below zero when now lies in day 0, hence the floor here and the
        // extra + 7 in the weekday, where 0 is Sunday.
        int64_t t_day = floor_div(t, 1440);
        int64_t tod = t - t_day * 1440;
        int t_weekday = static_cast<int>(((t_day + 2) % 7 + 7) % 7);
        // A kind outside the switch leaves the window as it was.
        int64_t item_start = INT64_MAX, item_end = INT64_MAX;

        switch (kind) {
            case EVERYDAY:
                // The end minute itself still counts as open; one minute later the next day's
                // window is taken.
                if (tod > e) s += 1440, e += 1440;
                open_close(tod, s, e, &item_start, &item_end);
                break;
            case WEEKDAY: {
                int64_t shift = 0;
                // The shift leads from today's midnight to that of the next day from Monday to
                // Friday. Saturday 10:00 for 09:00 gives 540 + 2880 - 600 = 2820.
                if (t_weekday == 0)
                    shift = 1440;
                else if (t_weekday == 6)
                    shift = 2880;
                else if (tod > e)
                    shift = t_weekday == 5 ? 4320 : 1440;
                s += shift;
                e += shift;
                open_close(tod, s, e, &item_start, &item_end);
                break;
            }
            case DAYNAME: {
                int64_t w = t_weekday * 1440 + tod;
                s += weekday * 1440;
                e += weekday * 1440;
                // Minutes count from Sunday midnight here. Saturday@12:00 at 12:01 has w 9361 past
                // e 9360, so a week is added and the start is 10079.
                if (w > e) s += 10080, e += 10080;
                open_close(w, s, e, &item_start, &item_end);
                break;
            }
            case MONTHDAY: {
                datetime td;
                jdatetotime(jdate_make(t_day, 0), &td);
                int year = td.year, month = td.month;
                // Day 0 is the last day of whichever month the window falls in.
                int day = month_day ? static_cast<int>(month_day) : jdate_month_days(year, month);
                int64_t minute_of_month = (td.day - 1) * 1440 + tod;
                if (valid_day(day, year, month) && (day - 1) * 1440 + e >= minute_of_month) {
                    open_close(minute_of_month, (day - 1) * 1440 + s, (day - 1) * 1440 + e, &item_start,
                               &item_end);
                    break;
                }
                bool exists_here = valid_day(day, year, month);
                auto next_month = [&]() {
                    if (++month > 11) month = 0, ++year;
                    if (!month_day) day = jdate_month_days(year, month);
                };
                next_month();
                // One extra step is enough, because two neighbouring months never both lack the
                // same day: 31 January skips February and lands on 31 March. A day missing in the
                // current month exists in the next one.
                if (exists_here && !valid_day(day, year, month)) next_month();
                int64_t target = jdate_day_number(year, month + 1, day) * 1440 + e;
                item_end = target - t;
                item_start = item_end - (e - s);
                break;
            }
        }
        // The strict comparison keeps the first of several items with equal starts, together with
        // its own end.
        if (item_start < static_cast<int64_t>(*start)) {
            *start = static_cast<uint32_t>(item_start);
            *end = static_cast<uint32_t>(item_end);
        }
        if (*p == '\0') break;
        ++p;  // the comma
    }
    return 1;
}
