/*
 * Tests the date formatter in two ways: fixed values against written-out texts, and pseudo-random
 * formats where the compiled path must match the plain walk byte for byte. make_dt builds the
 * values and fmt runs the formatter in a marked buffer, which exposes a byte written just past the
 * returned count. Utf8Rules supplies multibyte characters, and altered copies of the English names
 * supply gaps and accents. The last test sends the CONVERT style formats through the same helper.
 */
#include "utils/time/date_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

datetime make_dt(int y, int m, int d, int h, int mi, int s, int32_t fraction) {
    datetime dt;
    // The time of day goes in as minutes, 14:07 as 847, so the seconds and fraction are set
    // separately afterwards.
    jdatetotime(jday(m, d, y) + static_cast<a_jdate>(h * 60 + mi), &dt);
    dt.second = static_cast<uint8_t>(s);
    dt.fraction = fraction;
    return dt;
}

// The size may be at most 64, the length of the local buffer; smaller sizes test the cutting.
std::string fmt(const datetime& dt, const char* format, int16_t zone = 0, size_t size = 64,
                const a_jdate_langstrings* names = nullptr, const UTDateCharRules* rules = nullptr) {
    char buf[64];
    memset(buf, '#', sizeof buf);
    size_t n = timetostring_ex(&dt, buf, size, format, names, rules, zone);
    EXPECT_LE(n, size);
    // A full buffer has no marked byte left to look at.
    if (n < sizeof buf) {
        EXPECT_EQ(buf[n], '#') << "wrote past its count: " << format;
    }
    return std::string(buf, n);
}

// UTF-8 rules: lengths by lead byte, ASCII case only.
class Utf8Rules final : public UTDateCharRules {
  public:
    int char_length(unsigned char lead) const override {
        // Continuation bytes, 0x80 to 0xBF, count as characters of one byte, so the length is
        // never 0.
        return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
    int compare_character(const char* a, const char* a_end, const char** a_next, const char* b,
                          const char* b_end, const char** b_next) const override {
        return ut_ascii_date_rules().compare_character(a, a_end, a_next, b, b_end, b_next);
    }
    bool is_alpha(const char* p, size_t avail) const override {
        // Any byte from 0x80 up counts as a letter, so accented characters are letters without a
        // table.
        return avail && (static_cast<unsigned char>(*p) >= 0x80 || ut_ascii_date_rules().is_alpha(p, avail));
    }
    bool is_digit(const char* p, size_t avail) const override {
        return ut_ascii_date_rules().is_digit(p, avail);
    }
    bool is_space(const char* p, size_t avail) const override {
        return ut_ascii_date_rules().is_space(p, avail);
    }
    size_t char_toupper(char* out, size_t size, const char* p, size_t avail) const override {
        return map(out, size, p, avail, true);
    }
    size_t char_tolower(char* out, size_t size, const char* p, size_t avail) const override {
        return map(out, size, p, avail, false);
    }

  private:
    size_t map(char* out, size_t size, const char* p, size_t avail, bool up) const {
        size_t len = static_cast<size_t>(char_length(static_cast<unsigned char>(*p)));
        // Two caps: the first keeps the read inside the input, the second the write inside the
        // output.
        if (len > avail) len = avail;
        if (len > size) len = size;
        // Only single bytes change case. Longer characters are copied as they are, so an accented
        // letter stays small even under capital letters.
        if (len == 1)
            return up ? ut_ascii_date_rules().char_toupper(out, size, p, 1)
                      : ut_ascii_date_rules().char_tolower(out, size, p, 1);
        memcpy(out, p, len);
        return len;
    }
};

TEST(DateFormat, ItemsPaddingAndCase) {
    // March 5 is day 31 + 29 + 5 = 65 in a leap year. The fraction is in millionths, so 250000 is
    // a quarter of a second.
    const datetime t = make_dt(2024, 3, 5, 14, 7, 9, 250000);  // a Tuesday, day 65
    // The hour is 14 in "hh" but 02 once "aa" is in the format. "d/m/y" gives weekday 3, month 3
    // and a star, as 24 needs two places. In "Week of yyyy" the letters e and f vanish and the
    // others are copied as literals.
    struct Case {
        const char* format;
        const char* expect;
    } const cases[] = {
        {"yyyy-mm-dd hh:nn:ss.Ssssss", "2024-03-05 14:07:09.25"},
        {"YYYY-MM-DD HH:NN:SS.SSSSSS", "2024-03-05 14:07:09.250000"},
        {"Mmm dd hh:nn:ssaa", "Mar 05 02:07:09pm"},
        {"MMM", "MAR"},
        {"mmm", "mar"},
        {"Mmmmmm", "March"},
        {"MMMM", "MARC"},
        {"Dddd", "Tues"},
        {"Ddd", "Tue"},
        {"ddd", "tue"},
        {"DDDDDDD", "TUESDAY"},
        {"Dddddddddd", "Tuesday"},
        {"D", "3"},
        {"d/m/y", "3/3/*"},
        {"Dd Mm", "5 3"},
        {"h", "*"},
        {"hh", "14"},
        {"hh:mm", "14:07"},
        {"mm/dd", "03/05"},
        {"nn", "07"},
        {"Nn", "7"},
        {"y", "*"},
        {"yy", "24"},
        {"yyy", "***"},  // four digits in three places
        {"YYYYYY", "002024"},
        {"Yyyyyy", "2024"},
        {"jjj", "065"},
        {"J", "*"},
        {"iii", "250"},
        {"uuuuuu", "250000"},
        {"uuuuuuu", "0250000"},
        {"ss.sss", "09.250"},
        {"ss.ss", "09.25"},
        {"ss.s", "09.2"},
        {"ss.SSSSSSSS", "09.25000000"},
        {"ss:sss:sss", "09:250:250"},
        {"AA", "PM"},
        {"aaa", "pm"},
        {"a", "p"},
        {"pp", "pm"},
        {"hh EEE FF", "14  "},
        {"Week of yyyy", "Wk o 2024"},  // E and F print nothing
        {"\"Q\" %", "\"Q\" %"},
    };
    for (const Case& c : cases) EXPECT_EQ(fmt(t, c.format), c.expect) << c.format;
}

TEST(DateFormat, ClockHoursMarkersAndFractions) {
    // The set top bit marks a fraction of seven digits: 2500001 prints in full under seven
    // letters, but "UUUUUU" drops its last digit and gives 250000. A zone of 345 minutes is 5
    // hours and 45 minutes.
    struct Case {
        datetime dt;
        const char* format;
        int16_t zone;
        const char* expect;
    } const cases[] = {
        {make_dt(2024, 3, 5, 0, 30, 0, 0), "hh:nn AA", 0, "12:30 AM"},
        {make_dt(2024, 3, 5, 12, 0, 0, 0), "hh:nn AA", 0, "12:00 PM"},
        {make_dt(2024, 3, 5, 11, 59, 0, 0), "hh:nn aaaa", 0, "11:59 am"},
        {make_dt(2024, 3, 5, 9, 0, 0, 0), "hh:nnpp", 0, "09:00"},
        {make_dt(2024, 3, 5, 21, 0, 0, 0), "hh:nnpp", 0, "09:00pm"},
        {make_dt(2024, 3, 5, 21, 0, 0, 0), "HH:NN", 0, "21:00"},
        {make_dt(2024, 3, 5, 14, 7, 9, 0), "ss.Sss", 0, "09.0"},
        {make_dt(2024, 3, 5, 14, 7, 9, 50000), "ss.Sss", 0, "09.05"},
        {make_dt(2024, 3, 5, 14, 7, 9, 0), "ss.sss", 0, "09.000"},
        {make_dt(2024, 3, 5, 14, 7, 9, 999999), "ss.ss", 0, "09.99"},  // truncated, not rounded
        {make_dt(2024, 3, 5, 14, 7, 9, static_cast<int32_t>(0x80000000u | 2500001u)), "SS.SSSSSSS", 0,
         "09.2500001"},
        {make_dt(2024, 3, 5, 14, 7, 9, static_cast<int32_t>(0x80000000u | 2500001u)), "SS.Sssssss", 0,
         "09.2500001"},
        {make_dt(2024, 3, 5, 14, 7, 9, static_cast<int32_t>(0x80000000u | 2500000u)), "SS.Sssssss", 0,
         "09.25"},
        {make_dt(2024, 3, 5, 14, 7, 9, static_cast<int32_t>(0x80000000u | 2500001u)), "III UUUUUU", 0,
         "250 250000"},
        {make_dt(2024, 3, 5, 14, 7, 9, 0), "+hh:nn", -330, "-05:30"},
        {make_dt(2024, 3, 5, 14, 7, 9, 0), "hh+hh", -330, "14-05"},
        {make_dt(2024, 3, 5, 14, 7, 9, 0), "hh:nn+hh:mm", 345, "14:07+05:45"},
        {make_dt(2024, 3, 5, 14, 7, 9, 0), "+hhmm", 60, "+0103"},  // no colon: M is the month
        {make_dt(2024, 12, 31, 23, 59, 59, 0), "jjj Dddd", 0, "366 Tues"},
    };
    for (const Case& c : cases) EXPECT_EQ(fmt(c.dt, c.format, c.zone), c.expect) << c.format;
}

TEST(DateFormat, EmptyValuesBadFieldsAndMissingNames) {
    datetime empty;
    datetime_set_empty(&empty);
    char buf[8] = "xxxxxxx";
    // An empty value gives one blank whatever the format, and nothing when there is no room for
    // it.
    EXPECT_EQ(timetostring_ex(&empty, buf, 8, "yyyy-mm-dd", nullptr, nullptr, 0), 1u);
    EXPECT_EQ(buf[0], ' ');
    EXPECT_EQ(timetostring_ex(&empty, buf, 0, "yyyy", nullptr, nullptr, 0), 0u);
    const datetime t = make_dt(2024, 3, 5, 14, 7, 9, 0);
    EXPECT_EQ(fmt(t, ""), "");
    EXPECT_EQ(timetostring_ex(&t, buf, 8, nullptr, nullptr, nullptr, 0), 0u);

    datetime bad = t;
    // One past the last valid index, 11 for months and 6 for weekdays. Names turn into "ERR",
    // while numbers print the stored value plus one, 13 and 8.
    bad.month = 12;
    bad.weekday = 7;
    EXPECT_EQ(fmt(bad, "Mmm|Mmmmmm|Mm|Ddd|Dd"), "ERR|ERR|13|ERR|5");
    EXPECT_EQ(fmt(bad, "MM DD"), "13 05");
    EXPECT_EQ(fmt(bad, "Mm Dddd"), "13 ERR");
    // 13 does not fit the single letter M and gives a star; 8 fits D.
    EXPECT_EQ(fmt(bad, "M D"), "* 8");

    a_jdate_langstrings holes = JDT_english_langstrings;
    // Index 2 is March, the month of t, so the gap is really hit.
    holes.names[JDT_SHORT_MONTH + 2] = nullptr;
    holes.names[JDT_PM_SHORT] = nullptr;
    // Missing names print as zero under the padding rule: one digit for "Mmm" and "a", one for
    // each letter of "MMM", "aa" and "AA".
    EXPECT_EQ(fmt(t, "Mmm|MMM|aa|AA|a", 0, 64, &holes), "0|000|00|00|0");
}

TEST(DateFormat, StopsAtTheBufferSize) {
    const datetime t = make_dt(2024, 3, 5, 14, 7, 9, 0);
    // With 6 bytes the month is cut after its first digit: numbers may be cut, unlike literals.
    struct Case {
        size_t size;
        const char* expect;
    } const cases[] = {{0, ""}, {1, "2"}, {5, "2024-"}, {6, "2024-0"}, {10, "2024-03-05"}};
    for (const Case& c : cases) EXPECT_EQ(fmt(t, "yyyy-mm-dd", 0, c.size), c.expect) << c.size;

    char buf[8];
    memset(buf, '#', sizeof buf);
    // Of 6 bytes, 5 go to the text and the last to the terminator.
    EXPECT_EQ(timetostring_nullterm_ex(&t, buf, 6, "yyyy-mm-dd", nullptr, nullptr), 5u);
    EXPECT_STREQ(buf, "2024-");
    EXPECT_EQ(timetostring_nullterm_ex(&t, buf, 0, "yyyy-mm-dd", nullptr, nullptr), 0u);
    // A size of 0 leaves the buffer alone, so the text of the call before is still there.
    EXPECT_EQ(buf[0], '2');
    // A size of 1 has room for the terminator alone.
    EXPECT_EQ(timetostring_nullterm_ex(&t, buf, 1, "yyyy-mm-dd", nullptr, nullptr), 0u);
    EXPECT_EQ(buf[0], '\0');
}

TEST(DateFormat, MultibyteNamesAndLiteralsCountCharacters) {
    Utf8Rules utf8;
    a_jdate_langstrings french = JDT_english_langstrings;
    // The string is split because c is a hex digit: written together, the escape before it would
    // run on into the name.
    french.names[JDT_MONTH + 11] =
        "d\xC3\xA9"
        "cembre";
    french.names[JDT_SHORT_MONTH + 11] =
        "d\xC3\xA9"
        "c.";
    const datetime t = make_dt(2024, 12, 24, 10, 0, 0, 0);
    // Four letters give four characters but five bytes, since the accented one takes two.
    EXPECT_EQ(fmt(t, "Mmmm", 0, 64, &french, &utf8),
              "d\xC3\xA9"
              "ce");
    // Three letters pick the short name and cut its final dot. The accented letter stays small
    // because Utf8Rules changes only ASCII.
    EXPECT_EQ(fmt(t, "MMM", 0, 64, &french, &utf8),
              "D\xC3\xA9"
              "C");
    EXPECT_EQ(fmt(t, "Mmmmmmmmmm", 0, 64, &french, &utf8),
              "d\xC3\xA9"
              "cembre");
    // A literal that does not fit whole ends the output; a name may be cut mid-way.
    EXPECT_EQ(fmt(t, "dd\xE2\x80\xA2mm", 0, 4, &french, &utf8), "24");
    // The same format with enough room: 2 + 3 + 2 bytes. In the call above the bullet would have
    // needed a fifth byte.
    EXPECT_EQ(fmt(t, "dd\xE2\x80\xA2mm", 0, 64, &french, &utf8),
              "24\xE2\x80\xA2"
              "12");
    // Names are written byte by byte, so this cut falls inside the accented character.
    EXPECT_EQ(fmt(t, "Mmmm", 0, 2, &french, &utf8), "d\xC3");
}

// The compiled formats each thread keeps give what walking the format gives, whatever the
// format, value, room, zone, names and character rules, and when formats and rules alternate.
TEST(DateFormat, CompiledFormatsMatchTheWalk) {
    // The fixed seed makes every run use the same cases, so a failure can be repeated.
    std::mt19937 rng(21);
    Utf8Rules utf8;
    a_jdate_langstrings holes = JDT_english_langstrings;
    holes.names[JDT_SHORT_MONTH + 2] = nullptr;
    holes.names[JDT_PM_SHORT] = nullptr;
    holes.names[JDT_WEEKDAY + 2] = nullptr;
    // Letters come in both cases and singly, so runs and mixed padding arise by chance. The plus,
    // the colon and the multibyte pieces change how later letters are read or how literals are
    // cut.
    const char* const pieces[] = {"y",        "Y", "m", "M", "d", "D", "h", "H", "n", "N",
                                  "s",        "S", "i", "I", "u", "U", "j", "J", "a", "A",
                                  "p",        "P", "e", "F", "+", ":", "-", " ", ".", "\xE2\x80\xA2",
                                  "\xC3\xA9", "x"};
    std::vector<std::string> formats;
    for (int k = 0; k < 300; ++k) {
        std::string f;
        // Every tenth format may grow to 79 bytes or more. Those beyond 63 are not kept as
        // programs and take the fallback to the walk.
        const size_t length = rng() % (k % 10 == 0 ? 80 : 24);
        while (f.size() < length) f += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        formats.push_back(f);
    }
    for (int round = 0; round < 6000; ++round) {
        // A format stays for 20 rounds, so its compiled program gets used again, and 6000 rounds
        // reach all 300. Every seventh round jumps to a random one, which forces compiling on the
        // way there and back.
        const std::string& f =
            formats[(round % 7 == 0) ? rng() % formats.size() : (round / 20) % formats.size()];
        datetime t = make_dt(1 + static_cast<int>(rng() % 9999), 1 + static_cast<int>(rng() % 12),
                             1 + static_cast<int>(rng() % 28), static_cast<int>(rng() % 24),
                             static_cast<int>(rng() % 60), static_cast<int>(rng() % 60),
                             static_cast<int32_t>(rng() % 1000000));
        // The flag goes with values up to 9999999, one digit more than the plain fraction.
        if (rng() % 4 == 0) t.fraction = static_cast<int32_t>(DATETIME_FRACTION7 | (rng() % 10000000));
        // Puts the month out of range now and then so that both paths go through "ERR".
        if (rng() % 16 == 0) t.month = 12;
        if (rng() % 16 == 0) t.weekday = 7;
        // From 0 to 64, below the 80 bytes of the arrays, so at least 16 marked bytes follow the
        // room given.
        const size_t size = rng() % 65;
        const int16_t zone = static_cast<int16_t>(static_cast<int>(rng() % 1700) - 850);
        const a_jdate_langstrings* names = rng() % 3 == 0 ? &holes : nullptr;
        // Rules change between rounds while the format often does not, so a program compiled under
        // other rules must be noticed and replaced.
        const UTDateCharRules* rules = rng() % 3 == 0 ? &utf8 : nullptr;
        char a[80], b[80];
        memset(a, '#', sizeof a);
        memset(b, '#', sizeof b);
        const size_t na = timetostring_ex(&t, a, size, f.c_str(), names, rules, zone);
        const size_t nb = timetostring_walk(&t, b, size, f.c_str(), names, rules, zone);
        // The whole arrays are compared, marked bytes included, so a stray write by one path shows
        // up even beyond its count.
        ASSERT_EQ(std::string(a, sizeof a), std::string(b, sizeof b)) << f << " size " << size;
        ASSERT_EQ(na, nb) << f;
    }
}

TEST(ConvertStyles, FormatsOfTheStyles) {
    const datetime t = make_dt(2024, 3, 5, 14, 7, 9, 250000);
    // A null timestamp means the style is unknown and both lookups must return null, as for 15, -1
    // and 99.
    struct Case {
        int style;
        const char* timestamp;  // formatted, or null for no format
        const char* time;
    } const cases[] = {
        {120, "2024-03-05 14:07:09", "14:07:09"},
        {20, "2024-03-05 14:07:09", "14:07:09"},
        {109, "Mar 05 2024 02:07:09:250PM", "02:07:09:250PM"},
        {0, "Mar 05 2024 02:07PM", "02:07PM"},
        {100, "Mar 05 2024 02:07PM", "02:07PM"},
        {1, "03/05/24", ""},
        {6, "05 Mar 24", ""},
        {7, "Mar 05, 24", ""},
        {12, "240305", ""},
        {13, "05 Mar 2024 14:07:09:250", "14:07:09:250"},
        {114, "14:07:09:250", "14:07:09:250"},
        {121, "2024-03-05 14:07:09.250", "14:07:09.250"},
        {101, "03/05/2024", ""},
        {107, "Mar 05, 2024", ""},
        {112, "20240305", ""},
        {15, nullptr, nullptr},
        {-1, nullptr, nullptr},
        {99, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const char* ts_format = tsql_timestamp_format(c.style);
        const char* time_format = tsql_time_format(c.style);
        if (!c.timestamp) {
            EXPECT_EQ(ts_format, nullptr) << c.style;
            EXPECT_EQ(time_format, nullptr) << c.style;
            continue;
        }
        ASSERT_NE(ts_format, nullptr) << c.style;
        // fmt turns a null format into an empty text, the same as for a date-only style, so
        // without this line a missing time format would go unnoticed.
        ASSERT_NE(time_format, nullptr) << c.style;
        EXPECT_EQ(fmt(t, ts_format), c.timestamp) << c.style;
        EXPECT_EQ(fmt(t, time_format), c.time) << c.style;
    }
}

}  // namespace
