/*
 * Checks the message formatter by filling literal templates with known arguments and comparing the
 * exact result. Two variadic helpers, one for bytes and one for 16-bit units, build a '#'-filled
 * buffer, forward their arguments as a va_list and return the units the formatter reports. Cases
 * that need a converter, a lock, an argument array or the measured length call the formatter
 * directly on buffers of their own. Since the arguments travel untyped, each call must pass them
 * in number order and in the width that the placeholder's type reads.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/conv/locale.h"
#include "utils/locale/langstring.h"

namespace {

// The '#' fill makes a missing terminator visible: strlen would run on through the padding to the
// string's own zero and differ from n. Size 0 passes a null buffer and returns a marker, so that
// case can't be mistaken for an empty result.
std::string fmt(size_t size, const char* format, ...) {
    std::string buf(size + 8, '#');
    va_list args;
    va_start(args, format);
    size_t n =
        UTLangStringBase::VFormatMiscStr(size ? &buf[0] : nullptr, size, format, args, nullptr, nullptr);
    va_end(args);
    if (size == 0) return "<nothing>";
    EXPECT_EQ(strlen(buf.c_str()), n) << format;
    return buf.substr(0, n);
}

// Widens byte by byte without decoding, so it suits ASCII templates only. The cast to unsigned
// char keeps a byte of 0x80 or more from being sign-extended.
std::u16string wide(const char* ascii) {
    std::u16string s;
    while (*ascii) s.push_back(static_cast<unsigned char>(*ascii++));
    return s;
}

// The size is in bytes, as the wide formatter takes it, while the buffer counts units: 12 bytes
// give 12 / 2 - 1 = 5 units of text and a terminator. Only the template is widened; text arguments
// stay char strings.
std::u16string wfmt(size_t size_bytes, const char* format, ...) {
    std::u16string f = wide(format);
    std::u16string buf(size_bytes / 2 + 4, u'#');
    va_list args;
    va_start(args, format);
    size_t n = UTLangStringBase::VFormatMiscStr(reinterpret_cast<uint16_t*>(&buf[0]), size_bytes,
                                                reinterpret_cast<const uint16_t*>(f.c_str()), args, nullptr,
                                                nullptr);
    va_end(args);
    EXPECT_EQ(buf[n], u'\0');
    return buf.substr(0, n);
}

}  // namespace

TEST(MessageFormatter, TextPlaceholdersReorderAndSkip) {
    EXPECT_EQ(fmt(64, "File %1 not found", "a.db"), "File a.db not found");
    EXPECT_EQ(fmt(64, "%2!d! of %1", "x", 5), "5 of x");
    EXPECT_EQ(fmt(64, "%1 %3", "a", "b", "c"), "a c");  // the second argument is taken and dropped
    // Number 2 never appears, so fetch() takes its slot as a long long; hence 123LL, after which
    // -7 is read for number 3.
    EXPECT_EQ(fmt(64, "%3!d!/%1!s!", "t", 123LL, -7), "-7/t");
    EXPECT_EQ(fmt(64, "[%1!s!]", static_cast<const char*>(nullptr)), "[\?\?\?]");
    // The scan overwrites the position kept for number 1, so the first "%1" no longer matches it
    // and comes out as plain characters.
    EXPECT_EQ(fmt(64, "%1 and %1", "a"), "%1 and a");          // only the last occurrence is replaced
    EXPECT_EQ(fmt(64, "%10", "a"), "a0");                      // numbers are one digit
    EXPECT_EQ(fmt(64, "%1!x!", "t"), "t!x!");                  // an unknown spec stays as text
    EXPECT_EQ(fmt(64, "%1!at!|%2", "%2!s!", "b"), "%2!s!|b");  // argument text is not expanded
    EXPECT_EQ(fmt(64, "%9!d!", 1, 2, 3, 4, 5, 6, 7, 8, 9), "9");
}

TEST(MessageFormatter, PercentSignsThatAreNotPlaceholders) {
    struct Case {
        const char* format;
        const char* result;
    } cases[] = {
        {"100%%", "100%"},
        {"50% off", "50% off"},
        {"ends in %", "ends in %"},
        {"%0 zero", "%0 zero"},
        {"%%1", "%1"},
        {"%%%1", "%arg"},
        {"", ""},
        {"%x%", "%x%"},
    };
    // Templates without a numbered placeholder leave the highest number at 0, so "arg" is passed
    // but not fetched.
    for (const Case& c : cases) EXPECT_EQ(fmt(64, c.format, "arg"), c.result) << c.format;

    // Around the count of percent signs the scan remembers for placing: the same either way.
    for (int signs : {30, 31, 32, 33, 40}) {
        int last = signs - 1;
        while (last % 3 != 2) --last;  // only the last "%1!d!" is a placeholder
        // Each piece adds exactly one mark, because the scan steps over the second '%' of "%%". Up
        // to 32 signs the placing uses the remembered marks; 33 and 40 make it walk the template
        // again. With 33 signs the real placeholder is piece 32, the very mark that doesn't fit in
        // the list.
        std::string format, result;
        for (int k = 0; k < signs; ++k) {
            format += k % 3 == 0 ? "%% " : k % 3 == 1 ? "5% " : "%1!d! ";
            result += k % 3 == 0 ? "% " : k % 3 == 1 ? "5% " : k == last ? "42 " : "%1!d! ";
        }
        EXPECT_EQ(fmt(512, format.c_str(), 42), result) << signs;
    }
}

TEST(MessageFormatter, TypedNumbers) {
    struct Case {
        const char* format;
        long long value;
        const char* result;
    } cases[] = {
        {"%1!d!", -42, "-42"},
        {"%1!u!", 4294967295LL, "4294967295"},
        {"%1!ld!", 3000000000LL, "-1294967296"},  // 32 bits, signed
        {"%1!lu!", -1, "4294967295"},
        {"%1!2x!", 0x1ff, "ff"},
        {"%1!4x!", 0xabc, "0abc"},
        {"%1!8x!", 255, "000000ff"},
        {"%1!8x!", -1, "ffffffff"},
        {"%1!c!", 'Q', "Q"},
        {"<%1!c!>", 0, "<>"},  // a zero byte renders nothing
    };
    // These types read an int from the list, so the value is narrowed first: 3000000000 becomes
    // -1294967296. The 64-bit types are checked separately below with long long arguments.
    for (const Case& c : cases) EXPECT_EQ(fmt(64, c.format, static_cast<int>(c.value)), c.result) << c.format;
    EXPECT_EQ(fmt(64, "%1!lld!", LLONG_MIN), "-9223372036854775808");
    EXPECT_EQ(fmt(64, "%1!llu!", ULLONG_MAX), "18446744073709551615");
    EXPECT_EQ(fmt(64, "%1!16x!", 1LL), "0000000000000001");
    // Output order and argument order differ: -5 belongs to number 1 and is fetched first, though
    // it is placed last.
    EXPECT_EQ(fmt(64, "%2!16x! %1!lld!", -5LL, 0xfedcba9876543210ULL), "fedcba9876543210 -5");
    // Mixed widths keep their places in the argument list.
    EXPECT_EQ(fmt(64, "%4 %3!llu! %2!d! %1!s!", "a", 2, 3ULL, "d"), "d 3 2 a");
}

TEST(MessageFormatter, CutToTheBuffer) {
    EXPECT_EQ(fmt(10, "0123456789abcdefghij"), "012345678");
    EXPECT_EQ(fmt(10, "abc %1 def", "0123456789"), "abc 01234");
    // Numbers are cut from the right like text: seven of the sixteen digits fit, and the final 1
    // is lost.
    EXPECT_EQ(fmt(8, "%1!16x!", 1LL), "0000000");
    EXPECT_EQ(fmt(1, "anything %1", "x"), "");
    EXPECT_EQ(fmt(0, "anything"), "<nothing>");
    char buf[4] = {'#', '#', '#', '#'};
    // Size 0 returns before anything is written, not even a terminator, so the '#' must survive.
    EXPECT_EQ(UTLangStringBase::FormatMiscStr(buf, 0, "x"), 0u);
    EXPECT_EQ(buf[0], '#');
}

TEST(MessageFormatter, ArrayAndSqlForms) {
    char buf[64];
    const char* args[] = {"one", nullptr, "three"};
    EXPECT_EQ(UTLangStringBase::ArrayFormatMiscStr(buf, sizeof buf, "%3-%2-%1", args, nullptr, nullptr), 13u);
    EXPECT_STREQ(buf, "three-\?\?\?-one");
    // A null array leaves every number without text, so each placeholder shows the unknown text.
    UTLangStringBase::ArrayFormatMiscStr(buf, sizeof buf, "%1!s! %2!d!", nullptr, nullptr, nullptr);
    EXPECT_STREQ(buf, "\?\?\? \?\?\?");
    // Every placeholder takes its entry's text, whatever its type.
    const char* numbers[] = {"12", "x"};
    UTLangStringBase::ArrayFormatMiscStr(buf, sizeof buf, "%1!d!/%2!at!", numbers, nullptr, nullptr);
    EXPECT_STREQ(buf, "12/x");

    struct Case {
        const char* packed;
        // Given explicitly because the zeros inside the run count. Length 2 of "a\0b\0" covers
        // only the first text, so %2 is unknown, whereas a bare zero inside the run is a present
        // but empty text.
        size_t length;
        const char* format;
        const char* result;
    } cases[] = {
        {"a\0b\0", 4, "%2/%1", "b/a"},
        {"a\0b\0", 0, "%2/%1", "\?\?\?/\?\?\?"},
        {"a\0b\0", 2, "%1|%2", "a|\?\?\?"},
        {"\0\0x\0", 4, "[%1][%2][%3]", "[][][x]"},
        {"abc", 3, "%1", "abc"},  // unterminated tail: nothing past the run is read
        {"ab\0cd", 5, "%1+%2", "ab+cd"},
        {"1\0"
         "2\0"
         "3\0"
         "4\0"
         "5\0"
         "6\0"
         "7\0"
         "8\0"
         "9\0",
         18, "%9%1", "91"},
    };
    for (const Case& c : cases) {
        // Copy to an exact-size heap block so that any read past the run is caught.
        char* run = c.length ? new char[c.length] : nullptr;
        // A zero length leaves run null, which the packed form takes as having no texts.
        if (run) memcpy(run, c.packed, c.length);
        UTLangStringBase::SQLFormatMiscStr(buf, sizeof buf, c.format, run, c.length, nullptr, nullptr);
        EXPECT_STREQ(buf, c.result) << c.format;
        delete[] run;
    }
}

TEST(MessageFormatter, WideForm) {
    EXPECT_EQ(wfmt(64, "%2!d! of %1", "x", 5), u"5 of x");
    EXPECT_EQ(wfmt(64, "%1!8x!%2!c!100%%", 255, 'Z'), u"000000ffZ100%");
    EXPECT_EQ(wfmt(64, "<%1>", "caf\xc3\xa9"), u"<caf\u00e9>");  // UTF-8 text widened
    EXPECT_EQ(wfmt(64, "<%1>", "\xff\x41"),
              u"<\u00ff"
              u"A>");                                              // not UTF-8: byte by byte
    EXPECT_EQ(wfmt(64, "%1", "\xf0\x9f\x98\x80"), u"\U0001F600");  // a surrogate pair
    EXPECT_EQ(wfmt(12, "0123456789"), u"01234");                   // size/2 - 1 units
    // Six bytes hold two units of text; after "a" one is left, too few for the pair.
    EXPECT_EQ(wfmt(6, "a%1", "\xf0\x9f\x98\x80"), u"a");           // never half a pair
    EXPECT_EQ(wfmt(2, "abc"), u"");
}

TEST(MessageFormatter, TextArgumentsConvertedUnderTheLock) {
    UTLocale& locale = Locale;
    CharsetConverter to_utf8(&locale, UTLocale::GetCharsetInfoFromID(CSID_UTF8),
                             UTLocale::GetCharsetInfoFromLabel("ISO_8859-1:1987", CSLABEL_ANY));
    // An identity converter would be bypassed and the text copied plainly, so neither conversion
    // nor lock would be exercised.
    ASSERT_FALSE(to_utf8.is_identity());
    a_ut_safe_pthread_mutex_t lock = nullptr;
    ASSERT_EQ(ut_safe_pthread_mutex_init(&lock, nullptr), 0);
    char buf[16];
    // Sizes must not exceed buf. With size 5, "ab" leaves two bytes of room: "c" takes one, and
    // the two-byte form of the next character no longer fits.
    auto call = [&](size_t size, const char* format, ...) {
        va_list args;
        va_start(args, format);
        size_t n = UTLangStringBase::VFormatMiscStr(buf, size, format, args, &to_utf8, &lock);
        va_end(args);
        return std::string(buf, n);
    };
    EXPECT_EQ(call(sizeof buf, "<%1>", "caf\xe9"), "<caf\xc3\xa9>");
    EXPECT_EQ(call(sizeof buf, "<%1!at!>", "caf\xe9"), "<caf\xe9>");  // !at! is never converted
    // Cut at a character boundary of the converted text, never inside it.
    EXPECT_EQ(call(5, "ab%1", "c\xe9\xe9"), "abc");
    // Two-byte output: what the converter writes is counted in units.
    CharsetConverter to_utf16(&locale, UTLocale::GetCharsetInfoFromID(CSID_UTF16LE),
                              UTLocale::GetCharsetInfoFromLabel("ISO_8859-1:1987", CSLABEL_ANY));
    auto wcall = [&](size_t size_bytes, const char* format, ...) {
        std::u16string f = wide(format), out(size_bytes / 2 + 4, u'#');
        va_list args;
        va_start(args, format);
        size_t n = UTLangStringBase::VFormatMiscStr(reinterpret_cast<uint16_t*>(&out[0]), size_bytes,
                                                    reinterpret_cast<const uint16_t*>(f.c_str()), args,
                                                    &to_utf16, &lock);
        va_end(args);
        return out.substr(0, n);
    };
    EXPECT_EQ(wcall(32, "<%1>", "caf\xe9"), u"<caf\u00e9>");
    // Eight bytes hold three units: "a" and two converted characters, leaving out the third and
    // the closing "b".
    EXPECT_EQ(wcall(8, "a%1b", "\xe9\xe9\xe9"), u"a\u00e9\u00e9");
    // The lock is free again after each conversion.
    EXPECT_EQ(pthread_mutex_trylock(&lock->mutex), 0);
    // The successful trylock took the mutex, so it is released before being destroyed.
    pthread_mutex_unlock(&lock->mutex);
    ut_safe_pthread_mutex_destroy(&lock);
}

TEST(MessageFormatter, MeasuredFormTellsTheWholeLength) {
    char buf[8];
    size_t full = 0;
    auto measure = [&](const char* format, ...) {
        va_list args;
        va_start(args, format);
        size_t n = UTLangStringBase::VFormatMiscStrMeasured(buf, sizeof buf, format, args, &full);
        va_end(args);
        return n;
    };
    EXPECT_EQ(measure("%1 and %2!d!", "abcdef", 12345), 7u);
    // Counting goes on after the buffer is full: 6 for "abcdef", 5 for " and " and 5 for the
    // number, though only 7 were stored.
    EXPECT_EQ(full, 16u);
    EXPECT_STREQ(buf, "abcdef ");
    EXPECT_EQ(measure("short"), 5u);
    EXPECT_EQ(full, 5u);
}
