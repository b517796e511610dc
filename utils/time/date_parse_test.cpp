/*
 * Checks the date readers by running tables of texts through them and comparing each accepted
 * result with an expected date, both turned into one line of text. The table tests for whole dates
 * hold the clock and zone fixed, because fields the text omits are filled from today. Expected
 * values are built from year, month and day through the jdate conversions, so weekday and day of
 * year are compared too. Later tests swap in a second language, read back what the formatter
 * wrote, and feed damaged texts to both readers, where any accepted date must still be valid.
 */
#include "utils/time/date_parse.h"

#include <gtest/gtest.h>

#include <string>

#include "testkit/fake_clock.h"
#include "utils/time/date_format.h"

namespace {

using testkit::FakeClock;
using testkit::ScopedTZ;
using testkit::utc_us;

// "Today" in these tests: Saturday 15 June 2024, 10:20 in a zone at universal time.
struct Today {
    // The local date decides what open fields become, so the zone is pinned along with the clock;
    // at UTC0 the local day is the 15th, the same as the clock's.
    ScopedTZ tz{"UTC0"};
    FakeClock clock{utc_us(2024, 6, 15, 10, 20)};
};

// Renders every compared field in one string, so that a failed comparison shows the whole date.
// The month is stored from 0 and printed from 1, which is why the all-zero date comes out as
// 0000-01-00.
std::string show(const datetime& dt) {
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d w%d y%d", dt.year, dt.month + 1, dt.day,
             dt.hour, dt.minute, dt.second, dt.fraction, dt.weekday, dt.yday);
    return buf;
}

// Takes year, month, day, whereas jday wants month, day, year. The conversion sets weekday and day
// of year along with the date; the time is then written over it without touching them. The date
// must be a real one, and us is in microseconds, so a quarter second is 250000.
std::string expect_dt(int y, int m, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
    datetime dt;
    jdatetotime(jday(m, d, y), &dt);
    dt.hour = static_cast<uint8_t>(h);
    dt.minute = static_cast<uint8_t>(mi);
    dt.second = static_cast<uint8_t>(s);
    dt.fraction = us;
    return show(dt);
}

TEST(NameMatching, PrefixesOfTwoOrMoreBytes) {
    const char* const days[] = {"Sunday", "Monday", "Tuesday", nullptr};
    // matched and index are compared only for found cases; the zeros in the other rows are
    // fillers.
    struct Case {
        const char* text;
        int found;
        size_t matched;
        int index;
    } const cases[] = {
        {"Monday", 1, 6, 1}, {"Mon", 1, 3, 1},     {"mo", 1, 2, 1}, {"MONDAY 5", 1, 6, 1},
        {"Mon,", 1, 3, 1},   {"Monx", 0, 0, 0},    {"M", 0, 0, 0},  {"Mondays", 0, 0, 0},
        {"Tu", 1, 2, 2},     {"Sunday9", 1, 6, 0}, {"", 0, 0, 0},   {"Mx", 0, 0, 0},
    };
    for (const Case& c : cases) {
        // 99 is no valid length or index here, so a match that forgets to set either output is
        // caught.
        size_t matched = 99;
        int index = 99;
        EXPECT_EQ(nicontains(days, c.text, strlen(c.text), &matched, &index, nullptr), c.found) << c.text;
        if (c.found) {
            EXPECT_EQ(matched, c.matched) << c.text;
            EXPECT_EQ(index, c.index) << c.text;
        }
    }
    // The length bounds the text: three bytes of "MARCH" match "March".
    const char* const months[] = {"March", "May", nullptr};
    size_t matched;
    int index;
    EXPECT_EQ(nicontains(months, "MARCH", 3, &matched, &index, nullptr), 1);
    EXPECT_EQ(matched, 3u);
    // "May" agrees in full, but the d that follows is alphabetic, so the name is refused as part
    // of a longer word.
    EXPECT_EQ(nicontains(months, "Mayday", 6, &matched, &index, nullptr), 0);
    // March comes first in the list and shares "Ma" with the text, but the text goes on with the
    // letter y, so it is passed over and May at index 1 wins.
    EXPECT_EQ(nicontains(months, "May", 3, &matched, &index, nullptr), 1);
    EXPECT_EQ(index, 1);

    // One letter is too little even where it could only be a weekday, while two are enough to tell
    // Tu (2) from Th (4).
    struct WeekdayCase {
        const char* text;
        int weekday;
    } const weekdays[] = {{"Tu", 2}, {"T", -1}, {"sat", 6}, {"Thursday", 4}, {"Th", 4}, {"Sx", -1}, {"", -1}};
    for (const WeekdayCase& c : weekdays)
        EXPECT_EQ(strtoweekday_ex(c.text, nullptr, nullptr), c.weekday) << c.text;
}

// expect is left empty in rows with ok 0, since a refused text has no result to compare.
struct FormatCase {
    const char* text;
    const char* format;
    int cutoff;
    int ok;
    std::string expect;
};

TEST(ParseByFormat, ReadsWhatTheFormatAsks) {
    // Must stay alive while the cases run: "2024-3" takes its day, and "2024" its month and day,
    // from this clock.
    Today today;
    // Separators in the text need not be those of the format, but a literal letter such as T must
    // match. The cutoff of 50 puts 49 in 2049 and 50 in 1950 for yy, while yyyy takes 24 as the
    // year 24. With a marker, 12 am is hour 0 and 12 P is hour 12. Parts missing at the end of the
    // text come from today, unlike the free-form reader, which turns a lone 2024 into 1 January.
    const FormatCase cases[] = {
        {"2024/03/05", "yyyy-mm-dd", 50, 1, expect_dt(2024, 3, 5)},
        {"2024-03-05", "yyyy-mm-dd", 50, 1, expect_dt(2024, 3, 5)},
        {"  2024 . 3 .5  ", "yyyy-mm-dd", 50, 1, expect_dt(2024, 3, 5)},
        {"2024-3", "yyyy-mm-dd", 50, 1, expect_dt(2024, 3, 15)},  // today's day
        {"2024", "yyyy-mm-dd", 50, 1, expect_dt(2024, 6, 15)},
        {"49-01-02", "yy-mm-dd", 50, 1, expect_dt(2049, 1, 2)},
        {"50-01-02", "yy-mm-dd", 50, 1, expect_dt(1950, 1, 2)},
        {"0024-01-02", "yyyy-mm-dd", 50, 1, expect_dt(24, 1, 2)},
        {"24-01-02", "yyyy-mm-dd", 50, 1, expect_dt(24, 1, 2)},
        {"03/05/2024 1:2:3 pm", "mm/dd/yyyy hh:nn:ss", 50, 1, expect_dt(2024, 3, 5, 13, 2, 3)},
        {"03/05/2024 12:00 am", "mm/dd/yyyy hh:nn", 50, 1, expect_dt(2024, 3, 5, 0, 0)},
        {"03/05/2024 12:00 P", "mm/dd/yyyy hh:nn", 50, 1, expect_dt(2024, 3, 5, 12, 0)},
        {"03/05/2024 13:00 am", "mm/dd/yyyy hh:nn:ss", 50, 0, ""},
        {"03/05/2024 24:00", "mm/dd/yyyy hh:nn", 50, 0, ""},
        {"03/05/2024 10:60", "mm/dd/yyyy hh:nn", 50, 0, ""},
        {"2024-03-05 14:07:09.25", "yyyy-mm-dd hh:nn:ss.ssssss", 50, 1,
         expect_dt(2024, 3, 5, 14, 7, 9, 250000)},
        {"2024-03-05 14:07:09.123", "yyyy-mm-dd hh:nn:ss.sss", 50, 1,
         expect_dt(2024, 3, 5, 14, 7, 9, 123000)},
        {"Mar 05 2024", "Mmm dd yyyy", 50, 1, expect_dt(2024, 3, 5)},
        {"MARCH 05 2024", "Mmm dd yyyy", 50, 0, ""},
        {"Xyz 05 2024", "Mmm dd yyyy", 50, 0, ""},
        {"2024-02-30", "yyyy-mm-dd", 50, 0, ""},
        {"2023-02-29", "yyyy-mm-dd", 50, 0, ""},
        {"2024-02-29", "yyyy-mm-dd", 50, 1, expect_dt(2024, 2, 29)},
        {"2024-13-01", "yyyy-mm-dd", 50, 0, ""},
        {"2024-00-01", "yyyy-mm-dd", 50, 0, ""},
        {"2024-03-05 junk", "yyyy-mm-dd", 50, 0, ""},
        {"2024-03-05T10:30", "yyyy-mm-ddThh:nn", 50, 1, expect_dt(2024, 3, 5, 10, 30)},
        {"2024-03-05X10:30", "yyyy-mm-ddThh:nn", 50, 0, ""},
        {"2024-03-05-06", "yyyy-mm-dd-dd", 50, 0, ""},                  // a second day item
        {"2024-03-05", "yyyy-mm-dd-dd", 50, 1, expect_dt(2024, 3, 5)},  // the text ended first
        {"2024", "yyy", 50, 0, ""},
        {"10:30", "hh:nn:xx", 50, 0, ""},  // letters after the time that are not time items
        {"10:30", "nn", 50, 0, ""},
        {"", "yyyy", 50, 1, expect_dt(2024, 6, 15)},  // nothing read: today
    };
    for (const FormatCase& c : cases) {
        datetime dt;
        int ok = strtotimefmt_with_century_ex(c.text, &dt, c.format, nullptr, c.cutoff, nullptr);
        EXPECT_EQ(ok, c.ok) << "'" << c.text << "' by " << c.format;
        // dt starts uninitialized and may be half filled after a failure, so it is read only when
        // success was both expected and returned.
        if (ok && c.ok) {
            EXPECT_EQ(show(dt), c.expect) << "'" << c.text << "' by " << c.format;
        }
    }
}

// zone holds minutes east in an unsigned field, so western zones appear wrapped: -300 is stored as
// 65236.
struct FreeCase {
    const char* text;
    int order;
    int ok;
    std::string expect;
    uint16_t zone;
};

// Runs each row with a cutoff of 50 and the default rules and names. allow_empty applies to the
// whole table, so rows that need the other setting belong in a separate table.
void run_free(const FreeCase* cases, size_t n, int allow_empty = 0) {
    for (size_t i = 0; i < n; ++i) {
        const FreeCase& c = cases[i];
        datetime dt;
        // No row expects a zone of 1, so an accepted text whose zone was never written fails the
        // comparison.
        uint16_t zone = 1;
        int ok = strtotime_with_century_ex(c.text, &dt, c.order, nullptr, 50, nullptr, &zone, allow_empty);
        EXPECT_EQ(ok, c.ok) << "'" << c.text << "' order " << c.order;
        if (!ok || !c.ok) continue;
        EXPECT_EQ(show(dt), c.expect) << "'" << c.text << "' order " << c.order;
        EXPECT_EQ(zone, c.zone) << "'" << c.text << "' order " << c.order;
    }
}

constexpr uint16_t kNoZone = DATE_ZONE_NONE;

TEST(ParseFreeForm, IsoForms) {
    Today today;
    // The count of digits picks the compact form: 8 are a date, and 10, 12 and 14 add hour, minute
    // and second. Six are yymmdd, unless the middle pair cannot be a month: 202403 has 24 there
    // and becomes March 2024. Seven are year and day of year: day 65 of 2024 is 5 March, as
    // January and February take 60. Week 1 of 2024 starts on Monday 1 January, so week 10 starts
    // 63 days later, on 4 March, and its day 2 is the 5th. A seventh fraction digit is dropped,
    // not rounded.
    const FreeCase cases[] = {
        {"2024-03-05T14:07:09.25+05:30", 1, 1, expect_dt(2024, 3, 5, 14, 7, 9, 250000), 330},
        {"2024-03-05 14:07:09,5", 1, 1, expect_dt(2024, 3, 5, 14, 7, 9, 500000), kNoZone},
        {"2024-03-05 14:07:09.1234567", 1, 1, expect_dt(2024, 3, 5, 14, 7, 9, 123456), kNoZone},
        {"20240305", 1, 1, expect_dt(2024, 3, 5), kNoZone},
        {"20240305T1407", 1, 1, expect_dt(2024, 3, 5, 14, 7), kNoZone},
        {"2024030514", 1, 1, expect_dt(2024, 3, 5, 14), kNoZone},
        {"202403051407", 1, 1, expect_dt(2024, 3, 5, 14, 7), kNoZone},
        {"20240305140709", 1, 1, expect_dt(2024, 3, 5, 14, 7, 9), kNoZone},
        {"240305", 1, 1, expect_dt(2024, 3, 5), kNoZone},
        {"202403", 1, 1, expect_dt(2024, 3, 1), kNoZone},  // middle pair above 12
        {"2024065", 1, 1, expect_dt(2024, 3, 5), kNoZone},
        {"2024-065", 1, 1, expect_dt(2024, 3, 5), kNoZone},
        {"2023-365", 1, 1, expect_dt(2023, 12, 31), kNoZone},
        {"2023-366", 1, 0, "", kNoZone},
        {"2024-000", 1, 0, "", kNoZone},
        {"2024-W10-2", 1, 1, expect_dt(2024, 3, 5), kNoZone},
        {"2024W102", 1, 1, expect_dt(2024, 3, 5), kNoZone},
        {"2024-W10", 1, 1, expect_dt(2024, 3, 4), kNoZone},
        {"2020-W53-7", 1, 1, expect_dt(2021, 1, 3), kNoZone},
        {"2021-W01-1", 1, 1, expect_dt(2021, 1, 4), kNoZone},
        {"2026-W01-1", 1, 1, expect_dt(2025, 12, 29), kNoZone},  // days before the year
        {"2024-W54-1", 1, 0, "", kNoZone},
        {"2024-W10-8", 1, 0, "", kNoZone},
        {"W10-2", 1, 0, "", kNoZone},  // no year yet
        {"2024-03", 1, 1, expect_dt(2024, 3, 1), kNoZone},
        {"12345", 1, 0, "", kNoZone},
        {"123456789", 1, 0, "", kNoZone},
    };
    run_free(cases, std::size(cases));
}

TEST(ParseFreeForm, NumbersNamesAndOrders) {
    Today today;
    // A month name fixes the month in all three orders; bare numbers follow the order given. Parts
    // smaller than those read become 1, so "March" is 1 March of this year, yet a time alone keeps
    // today's date. A lone 20 is the 20th of this month in order 0, but the year 2000 in order 1,
    // not 2020. A marker turns a lone number into an hour: 5 is refused, 5 pm is 17:00. 13 pm
    // passes as 13:00, while 13 am and 0:30 pm contradict themselves and fail.
    const FreeCase cases[] = {
        {"5 Mar 2024", 0, 1, expect_dt(2024, 3, 5), kNoZone},
        {"5 Mar 2024", 1, 1, expect_dt(2024, 3, 5), kNoZone},
        {"5 Mar 2024", 2, 1, expect_dt(2024, 3, 5), kNoZone},
        {"Mar 5, 2024", 0, 1, expect_dt(2024, 3, 5), kNoZone},
        {"Mar 5, 2024", 1, 1, expect_dt(2024, 3, 5), kNoZone},
        {"Mar 5, 2024", 2, 1, expect_dt(2024, 3, 5), kNoZone},
        {"Tuesday, March 5, 2024 2:07 PM", 1, 1, expect_dt(2024, 3, 5, 14, 7), kNoZone},
        {"05.03.2024", 0, 1, expect_dt(2024, 3, 5), kNoZone},
        {"03/05/2024", 2, 1, expect_dt(2024, 3, 5), kNoZone},
        {"24-03-05", 1, 1, expect_dt(2024, 3, 5), kNoZone},
        {"75-03-05", 1, 1, expect_dt(1975, 3, 5), kNoZone},
        {"March", 1, 1, expect_dt(2024, 3, 1), kNoZone},
        {"March 2023", 0, 1, expect_dt(2023, 3, 1), kNoZone},
        {"2024", 1, 1, expect_dt(2024, 1, 1), kNoZone},
        {"20", 1, 1, expect_dt(2000, 1, 1), kNoZone},
        {"20", 0, 1, expect_dt(2024, 6, 20), kNoZone},
        {"5", 1, 0, "", kNoZone},
        {"5 pm", 1, 1, expect_dt(2024, 6, 15, 17, 0), kNoZone},
        {"5 pm", 0, 1, expect_dt(2024, 6, 15, 17, 0), kNoZone},
        {"12 am", 1, 1, expect_dt(2024, 6, 15, 0, 0), kNoZone},
        {"10:30 p", 1, 1, expect_dt(2024, 6, 15, 22, 30), kNoZone},
        {"13 pm", 1, 1, expect_dt(2024, 6, 15, 13, 0), kNoZone},
        {"13 am", 1, 0, "", kNoZone},
        {"0:30 pm", 1, 0, "", kNoZone},
        {"pm", 1, 0, "", kNoZone},
        {"Monday", 1, 1, expect_dt(2024, 6, 15), kNoZone},  // a weekday alone: today
        {"Monday Tuesday", 1, 0, "", kNoZone},
        {"Mar Apr 2024", 1, 0, "", kNoZone},
        // After a whole date, "-" opens a zone and a lone number is the hour.
        {"2024-03-05-06", 1, 1, expect_dt(2024, 3, 5), static_cast<uint16_t>(-360)},
        {"2024 03 05 06", 1, 1, expect_dt(2024, 3, 5, 6), kNoZone},
        {"Blursday 5", 1, 0, "", kNoZone},
        {"2024--03-05", 1, 0, "", kNoZone},
        {"-2024-03-05", 1, 0, "", kNoZone},
        {"2024-03-05/", 1, 0, "", kNoZone},
        {"   ", 1, 0, "", kNoZone},
        {"", 1, 0, "", kNoZone},
        {"2024-02-30", 1, 0, "", kNoZone},
        {"2024-13-05", 1, 0, "", kNoZone},
        {"0000-00-00", 1, 0, "", kNoZone},
        {"2024-00-05", 1, 0, "", kNoZone},
    };
    run_free(cases, std::size(cases));
}

TEST(ParseFreeForm, TimesZonesAndMidnight) {
    Today today;
    // An offset is hours, with optional minutes: -0530 is -(5 * 60 + 30) = -330. +14 gives 840 and
    // passes, +15 is refused, and a second zone after the first is an error. 24:00 means midnight
    // at the end of the day read, so 31 December 2024 becomes 1 January 2025; it needs a date in
    // the text and no seconds beyond zero.
    const FreeCase cases[] = {
        {"12:30:45Z", 1, 1, expect_dt(2024, 6, 15, 12, 30, 45), 0},
        {"12:30:45 z  ", 1, 1, expect_dt(2024, 6, 15, 12, 30, 45), 0},
        {"10:00-05", 1, 1, expect_dt(2024, 6, 15, 10, 0), static_cast<uint16_t>(-300)},
        {"10:00 -0530", 1, 1, expect_dt(2024, 6, 15, 10, 0), static_cast<uint16_t>(-330)},
        {"10:00+14", 1, 1, expect_dt(2024, 6, 15, 10, 0), 840},
        {"10:00+15", 1, 0, "", kNoZone},
        {"10:00+05:60", 1, 0, "", kNoZone},
        {"10:00+1500", 1, 0, "", kNoZone},
        {"10:00+05+05", 1, 0, "", kNoZone},
        {"10:00Z+01", 1, 0, "", kNoZone},
        {"10:00", 1, 1, expect_dt(2024, 6, 15, 10, 0), kNoZone},
        {"T1007", 1, 1, expect_dt(2024, 6, 15, 10, 7), kNoZone},
        {"T100709", 1, 1, expect_dt(2024, 6, 15, 10, 7, 9), kNoZone},
        {"12:30:.5", 1, 1, expect_dt(2024, 6, 15, 12, 30, 0, 500000), kNoZone},
        {"12:30:45.", 1, 1, expect_dt(2024, 6, 15, 12, 30, 45), kNoZone},
        {"12:30:45:99:1", 1, 0, "", kNoZone},
        {"12:61", 1, 0, "", kNoZone},
        {"25:00", 1, 0, "", kNoZone},
        {"2024-12-31 24:00", 1, 1, expect_dt(2025, 1, 1), kNoZone},
        {"2024-02-28T24:00:00", 1, 1, expect_dt(2024, 2, 29), kNoZone},
        {"2024-12-31 24:00:01", 1, 0, "", kNoZone},
        {"24:00", 1, 0, "", kNoZone},  // no date read to roll over
        {"2024-03-05 10:00 +", 1, 0, "", kNoZone},
    };
    run_free(cases, std::size(cases));
}

TEST(ParseFreeForm, TheEmptyDateOnlyWhenAllowed) {
    Today today;
    // The permission covers only a date that is zero throughout; a zero month beside a real year
    // is refused here as well.
    const FreeCase allowed[] = {
        {"0000-00-00", 1, 1, "0000-01-00 00:00:00.000000 w0 y0", kNoZone},
        {"00000000", 1, 1, "0000-01-00 00:00:00.000000 w0 y0", kNoZone},
        {"2024-00-05", 1, 0, "", kNoZone},
    };
    run_free(allowed, std::size(allowed), 1);
}

TEST(ParseFreeForm, NamesOfEverySet) {
    Today today;
    // Starts as a copy of the English names, so each slot not replaced below stays English. Month
    // slots count from January at 0 and weekday slots from Sunday at 0, which makes + 2 March and
    // Tuesday.
    a_jdate_langstrings german = JDT_english_langstrings;
    // The letter is spelled as its two UTF-8 bytes. A hex escape swallows all hex digits after it,
    // so this works because r is not one; a name going on with a to f would need the literal
    // split.
    german.names[JDT_MONTH + 2] = "M\xC3\xA4rz";
    german.names[JDT_SHORT_MONTH + 2] = "M\xC3\xA4r";
    german.names[JDT_MONTH + 4] = "Mai";
    german.names[JDT_SHORT_MONTH + 4] = "Mai";
    german.names[JDT_WEEKDAY + 2] = "Dienstag";
    german.names[JDT_AM_SHORT] = "vorm";
    german.names[JDT_PM_SHORT] = "nachm";
    // Holds pointers to the sets, so german must outlive it. The German set is tried first; "May"
    // differs from "Mai" at a letter and so is found only in the English set. "Mars" matches
    // neither, since the s after "Mar" is alphabetic.
    const a_jdate_name_sets sets = {2, {&german, &JDT_english_langstrings, nullptr}};
    struct Case {
        const char* text;
        int ok;
        std::string expect;
    } const cases[] = {
        {"5 M\xC3\xA4rz 2024", 1, expect_dt(2024, 3, 5)},
        {"5 Mai 2024", 1, expect_dt(2024, 5, 5)},
        {"5 May 2024", 1, expect_dt(2024, 5, 5)},
        {"Dienstag 5 March 2024 3 nachm", 1, expect_dt(2024, 3, 5, 15)},
        {"5 Mars 2024", 0, ""},
    };
    for (const Case& c : cases) {
        datetime dt;
        int ok = strtotime_with_century_ex(c.text, &dt, 0, nullptr, 50, &sets, nullptr, 0);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (ok && c.ok) {
            EXPECT_EQ(show(dt), c.expect) << c.text;
        }
    }
    // Six letters in lower case are enough for Dienstag, as the default rules ignore case.
    EXPECT_EQ(strtoweekday_ex("dienst", nullptr, &sets), 2);
    EXPECT_EQ(strtoweekday_ex("Tuesday", nullptr, &sets), 2);
}

TEST(ParseFreeForm, FormattedTextReadsBack) {
    Today today;
    // All formats write the year in four digits, so the century cutoff plays no part in reading it
    // back. Numeric dates are year first, to suit the order 1 passed below; the others name the
    // month.
    const char* formats[] = {"yyyy-mm-dd hh:nn:ss.ssssss", "Mmm dd yyyy hh:nn:ssAA", "dd Mmmm yyyy hh:nn",
                             "yyyymmddThhnnss", "Dddd, Mmmm dd, yyyy hh:nn aa"};
    // The number added to each day is minutes: 59 is 00:59, 720 noon, 847 is 14:07 and 1439 is
    // 23:59. Together they cover the hours around midnight and noon, where the twelve-hour formats
    // are easiest to get wrong.
    const a_jdate days[] = {jday(1, 1, 1),          jday(2, 29, 2000) + 59, jday(12, 31, 1999) + 1439,
                            jday(3, 5, 2024) + 847, jday(7, 4, 2076) + 720, jday(12, 31, 7910) + 1};
    for (const char* format : formats)
        for (a_jdate j : days) {
            datetime in;
            jdatetotime(j, &in);
            // A nonzero second shows whether the formats that print seconds really carry them
            // through.
            in.second = 9;
            char text[80];
            timetostring_nullterm_ex(&in, text, sizeof text, format, nullptr, nullptr);
            datetime out;
            // Stops the test on failure, because out would not be fit to compare.
            ASSERT_EQ(strtotime_with_century_ex(text, &out, 1, nullptr, 50, nullptr, nullptr, 0), 1)
                << text << " by " << format;
            std::string want = show(in);
            // A format without seconds cannot give them back, so the expected value is then a copy
            // of in with the second cleared.
            if (!strstr(format, "ss"))
                want = show([&] {
                    datetime d = in;
                    d.second = 0;
                    return d;
                }());
            EXPECT_EQ(show(out), want) << text << " by " << format;
        }
}

}  // namespace

namespace {

// Mangled texts: every cut and every single-byte change of a few rich texts must give a clean
// yes or no (the sanitizers watch the reads).
TEST(ParseRobustness, MangledTextsGiveAnAnswer) {
    Today today;
    const char* seeds[] = {"2024-03-05T14:07:09.25+05:30",
                           "Tuesday, Mar 5, 2024 2:07 PM",
                           "2024-W10-2 10:00-05",
                           "20240305140709Z",
                           "0000-00-00",
                           "12:30:.5",
                           "99999999999999999999 9999"};
    // Digits, separators, zone signs and marker letters push a text from one form into another.
    // The last two are halves of a UTF-8 sequence, invalid on their own and negative where char is
    // signed. None is a zero byte, so the text keeps its cut length.
    const char changes[] = {'0', '9', ':', '-', '+', '.', '/',    ',',
                            'W', 'T', 'Z', 'a', 'P', ' ', '\xC3', '\x80'};
    const char* formats[] = {"yyyy-mm-dd hh:nn:ss.ssssss", "Mmm dd yyyy hh:nnAA", "yy/mm/dd"};
    for (const char* seed : seeds) {
        std::string base(seed);
        // Each cut keeps the first cut bytes and each of them is replaced in turn; cut 0 has
        // nothing to replace and runs no case. A seed of 28 bytes gives 28 * 29 / 2 = 406
        // positions, times 16 changes, each read six times, so a longer seed adds work quickly.
        for (size_t cut = 0; cut <= base.size(); ++cut)
            for (size_t at = 0; at < cut; ++at)
                for (char c : changes) {
                    std::string text = base.substr(0, cut);
                    text[at] = c;
                    datetime dt;
                    uint16_t zone;
                    for (int order = 0; order < 3; ++order) {
                        // The order test doubles as allow_empty, so the all-zero date is accepted
                        // in the year-first pass and refused in the other two.
                        if (strtotime_with_century_ex(text.c_str(), &dt, order, nullptr, 50, nullptr, &zone,
                                                      order == 1)) {
                            // The 1 goes with the pass above that may return the all-zero date. A
                            // refused text is not examined, since its datetime may be half filled.
                            ASSERT_TRUE(validDatetime(&dt, 1)) << text;
                        }
                    }
                    for (const char* format : formats) {
                        if (strtotimefmt_with_century_ex(text.c_str(), &dt, format, nullptr, 50, nullptr)) {
                            // The format reader has no option to accept the all-zero date, hence 0
                            // here.
                            ASSERT_TRUE(validDatetime(&dt, 0)) << text;
                        }
                    }
                }
    }
}

}  // namespace
