/*
 * Checks parseSchedule against tables of texts, moments and expected results. Each row pairs a
 * text with a moment built by at(), and run() parses it, compares the return value first and then
 * the three outputs. The tables lead from intervals through daily, weekday, month-day and
 * named-day windows to day names of a second language, and a last test feeds extreme clock values.
 * Expected starts and ends are minutes from the row's own moment, so a changed date means working
 * them out again.
 */
#include <gtest/gtest.h>

#include "utils/time/date_names.h"
#include "utils/time/jdate.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

// Takes year, month, day with the month counted from 1, while jday wants the month first and the
// year last. The time is added as plain minutes on top of the date.
a_jdate at(int y, int m, int d, int h, int mi) {
    return jday(m, d, y) + static_cast<a_jdate>(h * 60 + mi);
}

// A row with ok 0 carries zeros in every, start and end, which are placeholders that run() does
// not compare.
struct Case {
    const char* text;
    a_jdate now;
    int ok;
    uint32_t every, start, end;
};

// Leaving names null makes the parser fall back on its own name list. The rules argument is null
// in each call, so the default character rules are what these tables exercise.
void run(const Case* cases, size_t n, const a_jdate_name_sets* names = nullptr) {
    for (size_t i = 0; i < n; ++i) {
        const Case& c = cases[i];
        // 7 matches no expected value in the tables, so an output that the parser forgot to write
        // shows up as a mismatch.
        uint32_t every = 7, start = 7, end = 7;
        int ok = parseSchedule(names, nullptr, c.text, c.now, &every, &start, &end);
        datetime dt;
        jdatetotime(c.now, &dt);
        std::string when = std::to_string(dt.year) + "-" + std::to_string(dt.month + 1) + "-" +
                           std::to_string(dt.day) + " " + std::to_string(dt.hour) + ":" +
                           std::to_string(dt.minute);
        EXPECT_EQ(ok, c.ok) << c.text << " at " << when;
        // The outputs are compared just when success was both expected and returned; after a
        // refusal they have no agreed value.
        if (!c.ok || !ok) continue;
        EXPECT_EQ(every, c.every) << c.text << " at " << when;
        EXPECT_EQ(start, c.start) << c.text << " at " << when;
        EXPECT_EQ(end, c.end) << c.text << " at " << when;
    }
}

// The value is hours times 60 plus minutes, so 1000:5 gives 60005. The refused rows cover a
// trailing comma, five hour digits, three minute digits, a missing minute part and a missing hour.
TEST(Schedule, IntervalsAndInfinite) {
    const a_jdate now = at(2024, 3, 5, 10, 0);
    const Case cases[] = {
        {"EVERY:1:30", now, 1, 1, 90, 90},
        {"every:0:99", now, 1, 1, 99, 99},
        {"Every:1000:5", now, 1, 1, 60005, 60005},
        {"EVERY:1:30,", now, 0, 0, 0, 0},
        {"EVERY:12345:00", now, 0, 0, 0, 0},
        {"EVERY:1:300", now, 0, 0, 0, 0},
        {"EVERY:1", now, 0, 0, 0, 0},
        {"EVERY::30", now, 0, 0, 0, 0},
        {"INFINITE", now, 1, 1, kNone, kNone},
        {"infinite", now, 1, 1, kNone, kNone},
        {"INFINITE,", now, 0, 0, 0, 0},
        {"", now, 0, 0, 0, 0},
    };
    run(cases, std::size(cases));
    uint32_t e, s, t;
    // The outputs are left unset on purpose of the call: a null text returns 0 before the parser
    // writes to them.
    EXPECT_EQ(parseSchedule(nullptr, nullptr, nullptr, now, &e, &s, &t), 0);
}

// The crossing window is tried before, inside, at and after its end. At 03:00 the clock shifted
// back by 120 minutes reads 60, and the shifted window runs from 1200 to 1440, hence 1140 and
// 1380. A bare "12:00" fails because its digits are taken for a day of the month, which needs "@"
// next.
TEST(Schedule, EverydayWindowsIncludingOnesCrossingMidnight) {
    const Case cases[] = {
        {"EVERYDAY@22:00-02:00", at(2024, 3, 5, 23, 0), 1, 0, 0, 180},
        {"EVERYDAY@22:00-02:00", at(2024, 3, 5, 21, 0), 1, 0, 60, 300},
        {"EVERYDAY@22:00-02:00", at(2024, 3, 5, 1, 0), 1, 0, 0, 60},
        // Judged from its end, a crossing window has closed at its end minute.
        {"EVERYDAY@22:00-02:00", at(2024, 3, 5, 2, 0), 1, 0, 1200, 1440},
        {"EVERYDAY@22:00-02:00", at(2024, 3, 5, 3, 0), 1, 0, 1140, 1380},
        {"EVERYDAY@12:00", at(2024, 3, 5, 12, 0), 1, 0, 0, 0},
        {"EVERYDAY@12:00", at(2024, 3, 5, 12, 1), 1, 0, 1439, 1439},
        {"everyday@1:00am-1:30AM", at(2024, 3, 5, 0, 0), 1, 0, 60, 90},
        {"EVERYDAY@12:00AM", at(2024, 3, 5, 23, 0), 1, 0, 60, 60},
        {"EVERYDAY@12:00PM", at(2024, 3, 5, 11, 0), 1, 0, 60, 60},
        {"EVERYDAY@11:59PM", at(2024, 12, 31, 23, 59), 1, 0, 0, 0},
        {"EVERYDAY@24:00", at(2024, 12, 31, 23, 0), 1, 0, 60, 60},
        // Month end and year end: the next day is found by minutes alone.
        {"EVERYDAY@08:00", at(2024, 2, 29, 9, 0), 1, 0, 1380, 1380},
        {"EVERYDAY@13:00AM", at(2024, 3, 5, 9, 0), 0, 0, 0, 0},
        {"EVERYDAY@0:00AM", at(2024, 3, 5, 9, 0), 0, 0, 0, 0},
        {"EVERYDAY@25:00", at(2024, 3, 5, 9, 0), 0, 0, 0, 0},
        {"EVERYDAY@12:60", at(2024, 3, 5, 9, 0), 0, 0, 0, 0},
        {"EVERYDAY@123:00", at(2024, 3, 5, 9, 0), 0, 0, 0, 0},
        {"EVERYDAY@12:00-", at(2024, 3, 5, 9, 0), 0, 0, 0, 0},
        {"EVERYDAY@12:00-13:00-14:00", at(2024, 3, 5, 9, 0), 0, 0, 0, 0},
        {"EVERYDAY@12:00 ", at(2024, 3, 5, 9, 0), 0, 0, 0, 0},
        {"12:00", at(2024, 3, 5, 9, 0), 0, 0, 0, 0},
    };
    run(cases, std::size(cases));
}

// Friday at 10:00 has missed 09:00, so three days are added: 540 + 4320 - 600 = 4260. In the last
// row the clock moves back one hour and still reads Friday, which keeps the window open past
// midnight.
TEST(Schedule, Weekdays) {
    // 2 March 2024 is a Saturday.
    const Case cases[] = {
        {"WEEKDAY@09:00", at(2024, 3, 2, 10, 0), 1, 0, 2820, 2820},  // Monday 09:00
        {"WEEKDAY@09:00", at(2024, 3, 3, 10, 0), 1, 0, 1380, 1380},  // Sunday
        {"WEEKDAY@09:00", at(2024, 3, 1, 10, 0), 1, 0, 4260, 4260},  // Friday after the window
        {"WEEKDAY@09:00-17:00", at(2024, 3, 1, 10, 0), 1, 0, 0, 420},
        {"WEEKDAY@09:00", at(2024, 3, 6, 8, 0), 1, 0, 60, 60},       // Wednesday before
        {"WEEKDAY@09:00", at(2024, 3, 6, 10, 0), 1, 0, 1380, 1380},  // Wednesday after
        // Friday night window: open on Friday 23:00, closes Saturday 01:00.
        {"WEEKDAY@22:00-01:00", at(2024, 3, 1, 23, 0), 1, 0, 0, 120},
    };
    run(cases, std::size(cases));
}

// The first row steps a single month, as April has no 31st and May does: 31 days less one hour is
// 44580. The second steps two, giving 60 days less one hour, 86340. For day 0 the number is worked
// out anew in the next month, so 31 January leads to 29 February.
TEST(Schedule, DaysOfTheMonth) {
    const Case cases[] = {
        {"31@12:00", at(2024, 4, 30, 13, 0), 1, 0, 44580, 44580},  // 31 May 12:00
        {"31@12:00", at(2024, 1, 31, 13, 0), 1, 0, 86340, 86340},  // February lacks it: 31 March
        {"31@12:00", at(2024, 1, 31, 11, 0), 1, 0, 60, 60},
        {"29@08:00", at(2023, 2, 1, 10, 0), 1, 0, 80520, 80520},    // 29 March 2023
        {"29@08:00", at(2024, 2, 1, 10, 0), 1, 0, 40200, 40200},    // 29 February 2024
        {"15@10:00", at(2024, 12, 15, 11, 0), 1, 0, 44580, 44580},  // 15 January 2025
        {"5@09:00-17:00", at(2024, 3, 5, 10, 0), 1, 0, 0, 420},
        {"05@09:00-17:00", at(2024, 3, 4, 10, 0), 1, 0, 1380, 1860},
        {"1@23:00-01:00", at(2024, 3, 2, 0, 30), 1, 0, 0, 30},  // opened on the 1st
        // The last day of the month: of the month the window falls in.
        {"0@12:00", at(2024, 1, 31, 13, 0), 1, 0, 41700, 41700},  // 29 February 2024
        {"0@12:00", at(2023, 2, 10, 12, 0), 1, 0, 25920, 25920},  // 28 February 2023
        {"0@12:00", at(2023, 2, 28, 13, 0), 1, 0, 44580, 44580},  // 31 March 2023
        {"32@12:00", at(2024, 3, 5, 10, 0), 0, 0, 0, 0},
        {"123@12:00", at(2024, 3, 5, 10, 0), 0, 0, 0, 0},
        {"3 @12:00", at(2024, 3, 5, 10, 0), 0, 0, 0, 0},
    };
    run(cases, std::size(cases));
}

// The order of the items must not change the result, which two rows check by swapping them. With
// equal starts the end of 60 proves that the first item won, since the second would give 120. One
// unknown name spoils a list whose first item is valid.
TEST(Schedule, DayNamesAndTheEarliestItem) {
    // 4 March 2024 is a Monday.
    const Case cases[] = {
        {"Monday@10:00PM,Tuesday@1:00AM", at(2024, 3, 4, 21, 0), 1, 0, 60, 60},
        {"Monday@10:00PM,Tuesday@1:00AM", at(2024, 3, 4, 23, 0), 1, 0, 120, 120},
        {"Tuesday@1:00AM,Monday@10:00PM", at(2024, 3, 4, 23, 0), 1, 0, 120, 120},
        {"mon@10:00,MON@10:00-11:00", at(2024, 3, 4, 9, 0), 1, 0, 60, 60},  // equal starts: the first stays
        {"Sun@23:00-01:00", at(2024, 3, 3, 23, 30), 1, 0, 0, 90},
        {"Sun@23:00-01:00", at(2024, 3, 4, 0, 30), 1, 0, 0, 30},
        {"Saturday@12:00", at(2024, 3, 2, 12, 1), 1, 0, 10079, 10079},
        {"Sat@12:00,EVERYDAY@13:00", at(2024, 3, 2, 12, 1), 1, 0, 59, 59},
        {"Mon@25:00", at(2024, 3, 4, 9, 0), 0, 0, 0, 0},
        {"Mo@10:00", at(2024, 3, 4, 9, 0), 0, 0, 0, 0},
        {"Mondays@10:00", at(2024, 3, 4, 9, 0), 0, 0, 0, 0},
        {"Monday@10:00,Funday@10:00", at(2024, 3, 4, 9, 0), 0, 0, 0, 0},
        {"Monday10:00", at(2024, 3, 4, 9, 0), 0, 0, 0, 0},
    };
    run(cases, std::size(cases));
}

TEST(Schedule, NamesOfEverySetAreAccepted) {
    // The entries not filled below stay null, and the matcher passes over null names.
    a_jdate_langstrings french = {};
    const char* days[] = {"dimanche", "lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi"};
    const char* short_days[] = {"dim", "lun", "mar", "mer", "jeu", "ven", "sam"};
    for (int i = 0; i < 7; ++i) {
        french.names[JDT_WEEKDAY + i] = days[i];
        french.names[JDT_SHORT_WEEKDAY + i] = short_days[i];
    }
    // The count of 2 keeps the null third slot out of the search. French is searched before
    // English, and "Tuesday" shows that a miss in the first set moves on to the second.
    const a_jdate_name_sets sets = {2, {&french, &JDT_english_langstrings, nullptr}};
    const Case cases[] = {
        {"Lundi@10:00", at(2024, 3, 4, 9, 0), 1, 0, 60, 60},
        {"MAR@10:00", at(2024, 3, 4, 9, 0), 1, 0, 1500, 1500},
        {"Tuesday@10:00", at(2024, 3, 4, 9, 0), 1, 0, 1500, 1500},
        {"Funday@10:00", at(2024, 3, 4, 9, 0), 0, 0, 0, 0},
    };
    run(cases, std::size(cases), &sets);
    // Only the English set when the list is left to the process.
    const Case english[] = {{"Lundi@10:00", at(2024, 3, 4, 9, 0), 0, 0, 0, 0},
                            {"Monday@10:00", at(2024, 3, 4, 9, 0), 1, 0, 60, 60}};
    run(english, std::size(english));
}

}  // namespace

namespace {

// Exact minutes are not compared here, just success and start not after end. With now at 0,
// windows that cross midnight push the shifted clock below zero, which is where the floor division
// and the weekday correction matter.
TEST(Schedule, AnyNowGivesAResultWithoutFault) {
    const char* texts[] = {"31@12:00", "0@23:00-01:00", "WEEKDAY@22:00-01:00", "Sunday@23:00-01:00",
                           "EVERYDAY@22:00-02:00"};
    const a_jdate nows[] = {0, 1, JDATE_DATE_ONLY - 1, JDATE_DATE_ONLY, JDATE_EMPTY, 0xFFFFFFFFu};
    for (const char* text : texts)
        for (a_jdate now : nows) {
            uint32_t every, start, end;
            EXPECT_EQ(parseSchedule(nullptr, nullptr, text, now, &every, &start, &end), 1)
                << text << " " << now;
            EXPECT_LE(start, end) << text << " " << now;
        }
}

}  // namespace
