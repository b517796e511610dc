/*
 * Exercises the bounded copies, comparisons, quoting writers, search, path and sleep functions,
 * mostly through tables of cases that state the exact result, end offset and remaining size.
 * Destinations and sources sit in heap blocks of exact size, so a stray access shows up under
 * AddressSanitizer. Output of the dump writers is gathered by a sink that keeps both the joined
 * text and the single pieces. The character set, the environment, the current directory and the
 * signal handler belong to the whole process. Tests that change the first three do it through
 * scoped objects, and the sleep test puts its handler back by hand.
 */
#include "utils/text/ut_str.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testkit/heap_fault.h"
#include "testkit/host_locale.h"
#include "utils/text/ut_mbcs.h"
#include "utils/ut_alloc.h"

// Under a test.locales run the whole folder runs under that host locale.
KX_HOST_LOCALE_ENVIRONMENT();

namespace {

// A heap block of exactly `size` bytes, so AddressSanitizer reports any byte written or read
// past the destination. Filled with '#' to show what was left alone.
struct ExactBuffer {
    // For size 0 one byte is still allocated and filled, so a test can check that it kept its '#'.
    // A given initial text must fit with its terminator, since it is copied without a bound.
    explicit ExactBuffer(size_t size, const char* initial = nullptr)
        : size(size), block(new char[size > 0 ? size : 1]) {
        memset(block.get(), '#', size > 0 ? size : 1);
        if (initial) memcpy(block.get(), initial, strlen(initial) + 1);
    }
    char* get() { return block.get(); }
    // Reads up to a terminator, so call it only once the block holds one; the '#' filling supplies
    // none.
    std::string text() { return std::string(block.get()); }
    size_t size;
    std::unique_ptr<char[]> block;
};

// A source of exactly these bytes with no terminator behind it.
struct Unterminated {
    explicit Unterminated(const char* bytes) : n(strlen(bytes)), block(new char[n]) {
        memcpy(block.get(), bytes, n);
    }
    const char* get() const { return block.get(); }
    // Must stay declared before block: members are initialised in declaration order and the
    // allocation uses n.
    size_t n;
    std::unique_ptr<char[]> block;
};

// Stands for "no limit" in the case tables, and also marks the rows that the chained ut_strcpy
// must reproduce.
constexpr size_t kAll = SIZE_MAX;

TEST(UtStrCopy, CopiesWholeOrCutsAndAlwaysTerminates) {
    struct Case {
        size_t size;
        const char* src;
        const char* want;
        bool ok;
    };
    // The limit is strlen(src) <= size - 1: seven characters fit in 8 bytes, the eighth is lost.
    // With size 1 there is room for the terminator alone, so "" fits and "a" does not.
    const Case cases[] = {
        {8, "abcdefg", "abcdefg", true},    // exactly fills, terminator in the last byte
        {8, "abcdefgh", "abcdefg", false},  // one too many: cut to seven
        {8, "", "", true},
        {1, "", "", true},
        {1, "a", "", false},
        {3, "a much longer source", "a ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.src);
        ExactBuffer buf(c.size);
        EXPECT_EQ(ut_strcpy(buf.get(), c.size, c.src), c.ok);
        EXPECT_EQ(buf.text(), c.want);
    }
    // Size 0 leaves no room even for a terminator, so success depends on the source being empty
    // and the spare byte must keep its '#'.
    ExactBuffer zero(0);
    EXPECT_TRUE(ut_strcpy(zero.get(), 0, ""));
    EXPECT_FALSE(ut_strcpy(zero.get(), 0, "a"));
    EXPECT_EQ(zero.get()[0], '#');
}

TEST(UtStrCopy, NullSourceEmptiesTheDestination) {
    ExactBuffer buf(8, "old");
    EXPECT_FALSE(ut_strcpy(buf.get(), 8, nullptr));
    EXPECT_EQ(buf.text(), "");

    ExactBuffer chained(8, "old");
    // The variable's own address serves as a marker that no copy into the buffer could produce,
    // which makes an unwanted write to end visible.
    char* end = reinterpret_cast<char*>(&end);
    size_t remaining = 77;
    EXPECT_FALSE(ut_strcpy(chained.get(), 8, nullptr, &end, &remaining));
    EXPECT_EQ(chained.text(), "");
    EXPECT_EQ(end, reinterpret_cast<char*>(&end));  // outs untouched
    EXPECT_EQ(remaining, 77u);

    EXPECT_FALSE(ut_strcpy(nullptr, 0, nullptr));  // nothing to empty
}

TEST(UtStrCopy, BoundedCopyReportsEndAndRemaining) {
    struct Case {
        size_t size;
        const char* src;
        size_t n;
        const char* want;
        bool ok;
        size_t remaining;
        size_t end_offset;
    };
    // In each row end_offset equals size - remaining. "abc" in 8 bytes leaves 5 and ends at 3,
    // while "abcdefg" would leave 1, is reported as 0 and therefore ends at 8. A limit of 7 on
    // "abcdefgh" counts as a full success because the limit, not the buffer, ended the copy.
    const Case cases[] = {
        {8, "abcdefg", kAll, "abcdefg", true, 0, 8},  // a remaining of 1 is reported as 0
        {8, "abc", kAll, "abc", true, 5, 3},
        {8, "abcdefgh", kAll, "abcdefg", false, 0, 8},
        {8, "abcdefgh", 3, "abc", true, 5, 3},
        {8, "abcdefgh", 7, "abcdefg", true, 0, 8},
        {8, "abc", 0, "", true, 8, 0},
        {1, "", kAll, "", true, 0, 1},
        {1, "x", kAll, "", false, 0, 1},
        {2, "x", kAll, "x", true, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.src) + " n=" + std::to_string(c.n) + " size=" + std::to_string(c.size));
        ExactBuffer buf(c.size);
        char* end = nullptr;
        // Starts at a value no row expects, so a call that fails to set it is noticed.
        size_t remaining = 99;
        EXPECT_EQ(ut_strncpy(buf.get(), c.size, c.src, c.n, &end, &remaining), c.ok);
        EXPECT_EQ(buf.text(), c.want);
        EXPECT_EQ(remaining, c.remaining);
        EXPECT_EQ(end, buf.get() + c.end_offset);
        // The chained ut_strcpy is the same copy without a limit.
        if (c.n == kAll) {
            ExactBuffer again(c.size);
            char* end2 = nullptr;
            size_t remaining2 = 99;
            EXPECT_EQ(ut_strcpy(again.get(), c.size, c.src, &end2, &remaining2), c.ok);
            EXPECT_EQ(again.text(), c.want);
            EXPECT_EQ(remaining2, c.remaining);
            EXPECT_EQ(end2, again.get() + c.end_offset);
        }
    }
}

TEST(UtStrCopy, BoundedCopyEdgeArguments) {
    ExactBuffer buf(4, "kep");
    char* end = nullptr;
    size_t remaining = 0;
    // A null source with a limit of 0 asks for nothing and so succeeds; with a limit of 3 it
    // fails. Both leave the buffer alone and report it as wholly free.
    EXPECT_TRUE(ut_strncpy(buf.get(), 4, nullptr, 0, &end, &remaining));
    EXPECT_FALSE(ut_strncpy(buf.get(), 4, nullptr, 3, &end, &remaining));
    EXPECT_EQ(buf.text(), "kep");  // untouched by a null source
    EXPECT_EQ(end, buf.get());
    EXPECT_EQ(remaining, 4u);

    ExactBuffer zero(0);
    // Unlike the plain ut_strcpy, this form gives false for size 0 even when the source is empty.
    EXPECT_FALSE(ut_strncpy(zero.get(), 0, "", kAll, &end, &remaining));
    EXPECT_EQ(end, zero.get());
    EXPECT_EQ(remaining, 0u);

    // The limit bounds the reading too: a source without a terminator is fine within n.
    Unterminated src("xyz");
    ExactBuffer out(8);
    EXPECT_TRUE(ut_strncpy(out.get(), 8, src.get(), src.n));
    EXPECT_EQ(out.text(), "xyz");
    // With size 2 only two source bytes are looked at; neither is a terminator, so the text is cut
    // to one character.
    ExactBuffer small(2);
    EXPECT_FALSE(ut_strncpy(small.get(), 2, src.get(), src.n));
    EXPECT_EQ(small.text(), "x");
}

TEST(UtStrCopy, ChainedCallsBuildATextPieceByPiece) {
    ExactBuffer buf(10);
    // The chain starts with the whole buffer, and each call then overwrites the terminator left by
    // the one before.
    char* end = buf.get();
    size_t remaining = buf.size;
    EXPECT_TRUE(ut_strcpy(end, remaining, "abc", &end, &remaining));
    EXPECT_TRUE(ut_strcpy(end, remaining, "def", &end, &remaining));
    // Ten bytes less "abc" leave 7, less "def" leave 4. "ghij" needs 5 with its terminator, so the
    // next call keeps "ghi".
    EXPECT_EQ(remaining, 4u);
    EXPECT_FALSE(ut_strcpy(end, remaining, "ghij", &end, &remaining));
    EXPECT_EQ(buf.text(), "abcdefghi");
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(end, buf.get() + 10);
    // A full buffer takes nothing more and is not written.
    EXPECT_FALSE(ut_strcpy(end, remaining, "k", &end, &remaining));
    // This goes by the text already in the buffer instead of the chained end: nine characters
    // leave one byte, which the terminator needs.
    EXPECT_FALSE(ut_strncat(buf.get(), 10, "k", kAll));
    EXPECT_EQ(buf.text(), "abcdefghi");
}

TEST(UtStrCat, AppendsIntoTheRoomLeft) {
    struct Case {
        size_t size;
        const char* initial;
        const char* src;
        const char* want;
        bool ok;
        size_t remaining;
        size_t end_offset;
    };
    // Here end stays on the terminator even when the buffer is full, offset 7 of 8, where
    // ut_strncpy would report 8. Appending "" to a full text succeeds, since nothing is lost.
    const Case cases[] = {
        {8, "abc", "defg", "abcdefg", true, 0, 7},  // exactly fills: end at the terminator
        {8, "abc", "de", "abcde", true, 3, 5},
        {8, "abc", "defgh", "abcdefg", false, 0, 7},
        {8, "abcdefg", "", "abcdefg", true, 0, 7},
        {8, "abcdefg", "x", "abcdefg", false, 0, 7},
        {8, "", "", "", true, 8, 0},
        {8, "", "abcdefghijk", "abcdefg", false, 0, 7},
        {1, "", "a", "", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.initial) + "+" + c.src);
        // The plain and the chained form each get a fresh buffer, because the append changes the
        // text it starts from.
        ExactBuffer plain(c.size, c.initial);
        EXPECT_EQ(ut_strcat(plain.get(), c.size, c.src), c.ok);
        EXPECT_EQ(plain.text(), c.want);

        ExactBuffer chained(c.size, c.initial);
        char* end = nullptr;
        size_t remaining = 99;
        EXPECT_EQ(ut_strcat(chained.get(), c.size, c.src, &end, &remaining), c.ok);
        EXPECT_EQ(chained.text(), c.want);
        EXPECT_EQ(remaining, c.remaining);
        EXPECT_EQ(end, chained.get() + c.end_offset);
    }
}

TEST(UtStrCat, BoundedAppendFollowsTheCopyRules) {
    struct Case {
        size_t size;
        const char* initial;
        const char* src;
        size_t n;
        const char* want;
        bool ok;
        size_t remaining;
        size_t end_offset;
    };
    // The text "abc" leaves 5 of 8 bytes, and the rest is a copy into those five. "defg" fills
    // them, so remaining is 0 and end is 8, where ut_strcat reports 7 for the same texts. In the
    // last row even an empty append turns the single byte left into 0 and moves end to 4.
    const Case cases[] = {
        {8, "abc", "defgh", 2, "abcde", true, 3, 5},
        {8, "abc", "defg", kAll, "abcdefg", true, 0, 8},  // as a copy into the 5 bytes left
        {8, "abc", "defgh", kAll, "abcdefg", false, 0, 8},
        {8, "abc", "defgh", 0, "abc", true, 5, 3},
        {4, "abc", "", kAll, "abc", true, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.initial) + "+" + c.src + " n=" + std::to_string(c.n));
        ExactBuffer buf(c.size, c.initial);
        char* end = nullptr;
        size_t remaining = 99;
        EXPECT_EQ(ut_strncat(buf.get(), c.size, c.src, c.n, &end, &remaining), c.ok);
        EXPECT_EQ(buf.text(), c.want);
        EXPECT_EQ(remaining, c.remaining);
        EXPECT_EQ(end, buf.get() + c.end_offset);
    }
    // The limit equals the source's length, so the append must stop there without looking for a
    // terminator.
    Unterminated src("xyz");
    ExactBuffer buf(8, "ab");
    EXPECT_TRUE(ut_strncat(buf.get(), 8, src.get(), src.n));
    EXPECT_EQ(buf.text(), "abxyz");
}

TEST(UtStrCat, NullSourceAndZeroSize) {
    ExactBuffer a(8, "old");
    EXPECT_FALSE(ut_strcat(a.get(), 8, nullptr));
    EXPECT_EQ(a.text(), "");
    ExactBuffer b(8, "old");
    EXPECT_FALSE(ut_strncat(b.get(), 8, nullptr, 3));
    EXPECT_EQ(b.text(), "");

    // Size 0: the destination is neither read nor written.
    char* end = nullptr;
    size_t remaining = 99;
    // The pointer is only passed along and compared. This works because size 0 returns before the
    // destination is measured.
    char* never = reinterpret_cast<char*>(16);  // any access would crash
    EXPECT_TRUE(ut_strcat(never, 0, ""));
    EXPECT_FALSE(ut_strcat(never, 0, "x"));
    EXPECT_TRUE(ut_strcat(never, 0, "", &end, &remaining));
    EXPECT_EQ(end, never);
    EXPECT_EQ(remaining, 0u);
    // Differs from ut_strcat only for an empty source: the bounded form gives false for size 0
    // whatever the text.
    EXPECT_FALSE(ut_strncat(never, 0, "x", 1, &end, &remaining));
}

TEST(UtStrCat, DestinationWithoutTerminatorIsCutNotOverrun) {
    // The unary plus turns each lambda into a plain function pointer, giving both the same type so
    // that one list can hold them.
    for (auto append : {+[](char*d, size_t s, const char*src) { return ut_strcat(d, s, src); },
                        +[](char*d, size_t s, const char*src) { return ut_strncat(d, s, src, kAll); }}) {
        ExactBuffer buf(6);  // six '#' and no terminator
        EXPECT_FALSE(append(buf.get(), 6, "x"));
        // The sixth '#' was replaced by the terminator, which also makes reading the buffer as
        // text valid here.
        EXPECT_EQ(buf.text(), "#####");
    }
}

TEST(UtStrMem, CopiesWithinTheSize) {
    struct Case {
        size_t size, n, copied;
        bool ok;
    };
    // A source of 9 bytes for 8 is cut to 8 and reported as false. With size 0, copying nothing
    // succeeds and copying one byte fails, and end stays at the start in both cases.
    const Case cases[] = {
        {8, 3, 3, true}, {8, 8, 8, true}, {8, 9, 8, false}, {0, 0, 0, true}, {0, 1, 0, false}};
    const char src[] = "0123456789";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.n));
        ExactBuffer buf(c.size);
        char* end = nullptr;
        size_t remaining = 99;
        EXPECT_EQ(ut_memcpy(buf.get(), c.size, src, c.n, &end, &remaining), c.ok);
        EXPECT_EQ(end, buf.get() + c.copied);
        EXPECT_EQ(remaining, c.size - c.copied);
        EXPECT_EQ(memcmp(buf.get(), src, c.copied), 0);
    }
    EXPECT_EQ(ut_strnlen("abc", 2), 2u);
    EXPECT_EQ(ut_strnlen("abc", 10), 3u);
    // Four bytes with no terminator: the count must stop at the limit and return it.
    Unterminated raw("abcd");
    EXPECT_EQ(ut_strnlen(raw.get(), raw.n), 4u);
}

TEST(UtStrFormat, CutsTerminatesAndReportsMinusOne) {
    struct Case {
        size_t size;
        int value;
        const char* want;
        int result;
    };
    // The result is -1 as soon as the terminator no longer fits: 123 needs 4 bytes, so size 4
    // gives 3 and size 3 gives -1 with "12" kept.
    const Case cases[] = {
        {4, 12345, "123", -1}, {4, 12, "12", 2}, {4, 123, "123", 3}, {3, 123, "12", -1}, {1, 7, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ExactBuffer buf(c.size);
        EXPECT_EQ(ut_snprintf(buf.get(), c.size, "%d", c.value), c.result);
        EXPECT_EQ(buf.text(), c.want);
    }
    ExactBuffer zero(0);
    EXPECT_EQ(ut_snprintf(zero.get(), 0, "%s", "x"), -1);
    // The spare byte is intact, so size 0 returned before the buffer was touched.
    EXPECT_EQ(zero.get()[0], '#');

    std::string longer(300, 'q');
    ExactBuffer buf(256);
    EXPECT_EQ(ut_snprintf(buf.get(), 256, "<%s>", longer.c_str()), -1);
    // The full output has 302 characters; 255 fit beside the terminator, which are "<" and 254 of
    // the q's.
    EXPECT_EQ(buf.text(), "<" + std::string(254, 'q'));
}

TEST(UtStrDup, CopiesAndFailsQuietlyToNull) {
    EXPECT_EQ(ut_strdup(nullptr), nullptr);
    EXPECT_EQ(ut_strndup(nullptr, 3), nullptr);
    char* a = ut_strdup("hello");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "hello");
    ut_free(a);
    struct Case {
        const char* text;
        size_t n;
        const char* want;
    };
    // The limit may be shorter than the text, longer than it, or 0. The last still yields an
    // allocated empty string that must be freed.
    for (const Case& c : {Case{"hello", 3, "hel"}, Case{"hi", 10, "hi"}, Case{"x", 0, ""}}) {
        char* d = ut_strndup(c.text, c.n);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d, c.want);
        ut_free(d);
    }
    Unterminated raw("abcdef");
    char* d = ut_strndup(raw.get(), raw.n);
    EXPECT_STREQ(d, "abcdef");
    ut_free(d);

    // From here on both duplicates are expected to get no memory, so the calls that need a real
    // block come before this line.
    testkit::HeapFault fault(0, -1);
    testkit::FatalCapture fatal;
    EXPECT_EQ(ut_strdup("x"), nullptr);
    EXPECT_EQ(ut_strndup("x", 1), nullptr);
}

TEST(UtStrCompare, FoldsOnlyAsciiLetters) {
    struct Case {
        const char* a;
        const char* b;
        int stricmp_result;
    };
    // The expected values are exact differences, not just signs. "a" against "ab" compares the
    // terminator with 'b', giving 0 - 'b'. "[" against "a" gives 91 - 97 = -6, which would change
    // if '[' were folded.
    const Case cases[] = {
        {"ABC", "abd", -1},
        {"abc", "ABC", 0},
        {"a", "ab", -'b'},
        {"ab", "a", 'b'},
        {"\xe9", "a", 0xe9 - 'a'},      // bytes compare unsigned
        {"\xc9", "\xe9", 0xc9 - 0xe9},  // no folding beyond ASCII
        {"[", "a", '[' - 'a'},          // '[' follows 'Z' but is not a letter
        {"", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(stricmp(c.a, c.b), c.stricmp_result);
        EXPECT_EQ(_stricmp(c.a, c.b), c.stricmp_result);
        EXPECT_EQ(strcmpi(c.a, c.b), c.stricmp_result);
    }
    // The limit of 1 hides the differing second letters; the next line includes them, and 'b'
    // sorts before 'x'.
    EXPECT_EQ(strnicmp("ab", "AX", 1), 0);
    EXPECT_LT(_strnicmp("ab", "AX", 2), 0);
    EXPECT_EQ(strnicmp("ab", "xy", 0), 0);
    EXPECT_EQ(strnicmp("ab\0x", "AB\0y", 4), 0);         // stops at the terminator
    EXPECT_EQ(memicmp("ab\0x", "AB\0y", 4), 'x' - 'y');  // does not
    EXPECT_EQ(_memicmp("HeLLo", "hello", 5), 0);
    EXPECT_EQ(memicmp("a", "b", 0), 0);

    // A null sorts after any text, so the sign depends on which side it is on, and two nulls are
    // equal.
    EXPECT_EQ(ut_stricmp(nullptr, "a"), 1);
    EXPECT_EQ(ut_stricmp("a", nullptr), -1);
    EXPECT_EQ(ut_stricmp(nullptr, nullptr), 0);
    EXPECT_EQ(ut_stricmp("Hello", "hELLO"), 0);
    EXPECT_EQ(ut_stricmp("uid", "UID"), 0);  // ASCII folding: no dotless i under a Turkish locale
    EXPECT_LT(ut_stricmp("abc", "ABD"), 0);
}

TEST(UtStrText, CaseTrimAndClassHelpers) {
    // An array instead of a pointer to a literal, because the case functions write in place. The
    // byte 0xC9 at the end must survive both of them.
    char mixed[] = "MiXeD 09 [z]\xc9";
    EXPECT_EQ(strlwr(mixed), mixed);
    EXPECT_STREQ(mixed, "mixed 09 [z]\xc9");
    EXPECT_STREQ(strupr(mixed), "MIXED 09 [Z]\xc9");

    struct TrimCase {
        const char* in;
        const char* want;
        int32_t len;
    };
    // Only blanks are cut, so the tab in "ab\t " stops the trimming and stays. A text of blanks
    // alone becomes empty with length 0.
    for (const TrimCase& c : {TrimCase{"ab  ", "ab", 2}, TrimCase{"   ", "", 0}, TrimCase{"a b", "a b", 3},
                              TrimCase{"ab\t ", "ab\t", 3}, TrimCase{"", "", 0}}) {
        // A writable copy is needed because RTrim puts its terminator into the text itself. The
        // std::string keeps its old size, so the check reads it as a C string.
        std::string s(c.in);
        EXPECT_EQ(RTrim(s.data()), c.len);
        EXPECT_STREQ(s.c_str(), c.want);
    }
    EXPECT_EQ(RTrim(nullptr), 0);

    EXPECT_TRUE(isAscii7(nullptr, 5));
    // A length of 0 must not look at the byte, which would otherwise fail the test.
    EXPECT_TRUE(isAscii7("\x80", 0));
    EXPECT_TRUE(isAscii7("abc\x7f", 4));
    EXPECT_FALSE(isAscii7("ab\x80", 3));
    EXPECT_TRUE(isAscii7("ab\x80", 2));

    // Each 16-bit unit counts as one, including 0xd800, which is half of a surrogate pair.
    const uint16_t wide[] = {0x41, 0xd800, 0x1234, 0};
    EXPECT_EQ(ut_wcslen(wide), 3u);
    const uint16_t empty[] = {0};
    EXPECT_EQ(ut_wcslen(empty), 0u);

    char buf[16];
    // The result points at the terminator, not at the start, which is what lets calls be chained.
    EXPECT_EQ(stpcpy(buf, "abc"), buf + 3);
}

// ---- Multibyte: a double-byte operating-system character set for the tests ------------------

bool sjis_lead(unsigned char b) {
    return (b >= 0x81 && b <= 0x9f) || (b >= 0xe0 && b <= 0xef);
}

// The single-byte query and the table filler both go through sjis_lead, so code using either one
// sees the same character lengths. The object has static storage, so the installed pointer stays
// valid for every test.
const UTMbcsFunctions kDoubleByte = {
    [] { return true; },
    [](unsigned char b) -> unsigned { return sjis_lead(b) ? 2 : 1; },
    [](UTLocale&, unsigned char lengths[256]) {
        // The counter is an int because an unsigned char would wrap from 255 to 0 and never end
        // the loop.
        for (int b = 0; b < 256; ++b) lengths[b] = sjis_lead(static_cast<unsigned char>(b)) ? 2 : 1;
        return true;
    },
};

// Installs the table for the life of the object. Declared in the middle of a test, it separates
// the checks made under the single-byte rules from those made under the double-byte ones. Passing
// null on the way out keeps the table away from later tests.
struct DoubleByteCharset {
    DoubleByteCharset() { ut_mbcs_set(&kDoubleByte); }
    ~DoubleByteCharset() { ut_mbcs_set(nullptr); }
};

// Gives calls a locale argument without building a UTLocale. Only the address has meaning, so
// nothing may read through the reference.
UTLocale& some_locale() {
    static int storage;  // the installed functions never look inside
    return *reinterpret_cast<UTLocale*>(&storage);
}

struct Collected {
    std::string text;
    std::vector<std::string> pieces;
};

// The context must point to a Collected. Using the count instead of a terminator keeps zero bytes,
// and recording each call separately lets tests check how the output was split.
void collect(const char* bytes, size_t count, void* context) {
    auto* c = static_cast<Collected*>(context);
    c->text.append(bytes, count);
    c->pieces.emplace_back(bytes, count);
}

// Runs the quoting writer with the collecting sink and returns the joined text. Pass `out` to see
// the pieces as well; output is added to whatever it already holds.
std::string ascii(const std::string& text, const char* quote, char escape, unsigned add, unsigned dbl,
                  Collected* out = nullptr) {
    Collected local;
    Collected& c = out ? *out : local;
    print_ascii_string(text.data(), text.size(), quote, escape, add, dbl, collect, &c);
    return c.text;
}

TEST(UtStrQuote, WritesSqlLiterals) {
    struct Case {
        std::string text;
        const char* quote;
        unsigned add, dbl;
        std::string want;
    };
    // The quote is doubled even when none is put around the text, as the third row shows. The
    // std::string with an explicit length carries a zero byte that a plain literal would end at.
    // In the last row 0x1F is escaped, while the blank, 0x7F and 0xFF pass unchanged.
    const Case cases[] = {
        {"it's", "'", 1, 1, "'it''s'"},
        {"it's", "'", 1, 0, "'it's'"},
        {"it's", "'", 0, 1, "it''s"},
        {"a\tb", "'", 1, 1, "'a\\x09b'"},
        {"back\\slash", "'", 1, 1, "'back\\\\slash'"},
        {std::string("nul\0!", 5), "'", 1, 1, "'nul\\x00!'"},
        {"say \"hi\"", "\"", 1, 1, "\"say \"\"hi\"\"\""},
        {"ab", "<>", 1, 1, "<>ab<>"},  // a longer quote is never doubled
        {"ab", nullptr, 1, 1, "ab"},
        {"ab", "", 1, 1, "ab"},
        {"", "'", 1, 1, "''"},
        {"\x1f\x20\x7f\xff", "'", 1, 1, "'\\x1F \x7f\xff'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ascii(c.text, c.quote, '\\', c.add, c.dbl), c.want);
    }
}

TEST(UtStrQuote, HandsRunsOfOrdinaryBytesOverInOnePiece) {
    Collected c;
    ascii("abc\tdef'g", "'", '\\', 1, 1, &c);
    // The tab ends the first run and is written alone as an escape. The inner quote goes out with
    // its run as "def'", its double follows as a separate piece, and a new run starts at "g".
    const std::vector<std::string> want = {"'", "abc", "\\x09", "def'", "'", "g", "'"};
    EXPECT_EQ(c.pieces, want);
}

TEST(UtStrQuote, KeepsDoubleByteCharactersWhole) {
    // Single-byte: a trailing byte that equals the escape character is doubled.
    EXPECT_EQ(ascii("\x81\\", "'", '\\', 1, 1), "'\x81\\\\'");
    // The expectation above ran before this object existed, so there 0x81 was an ordinary byte and
    // the backslash after it was doubled.
    DoubleByteCharset sjis;
    struct Case {
        std::string text;
        std::string want;
    };
    // A pair is passed through only when its second byte is present and is not a control byte. In
    // the row with 0x81 and a quote, the output ends in two quotes: one belongs to the character,
    // the other closes the literal.
    const Case cases[] = {
        {"\x82\xa0", "'\x82\xa0'"},
        {"\x81\\x", "'\x81\\x'"},    // the pair is one character: its second byte is no escape
        {"\x81'", "'\x81''"},        // ... and no quote either
        {"\x82\t", "'\\x82\\x09'"},  // a control byte after a lead byte: both escaped
        {"a\x82", "'a\\x82'"},       // a lead byte that ends the text
        {"\xa0\\", "'\xa0\\\\'"},    // 0xA0 is no lead byte here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(ascii(c.text, "'", '\\', 1, 1), c.want);
    }
}

TEST(UtStrQuote, HexAndBinaryDumps) {
    Collected c;
    const unsigned char bytes[] = {0x00, 0xff, 0x5a};
    print_hex_string(bytes, 3, "'", '\\', 1, collect, &c);
    EXPECT_EQ(c.text, "'\\x00\\xFF\\x5A'");
    Collected empty;
    // A length of 0 still writes both quotes, giving an empty literal.
    print_hex_string(bytes, 0, "'", '\\', 1, collect, &empty);
    EXPECT_EQ(empty.text, "''");
    Collected bare;
    print_hex_string(bytes, 1, "'", '\\', 0, collect, &bare);
    EXPECT_EQ(bare.text, "\\x00");
    Collected noquote;
    // Asking for quotes has no effect when the quote itself is null.
    print_hex_string(bytes, 1, nullptr, '\\', 1, collect, &noquote);
    EXPECT_EQ(noquote.text, "\\x00");

    std::vector<unsigned char> many(1000);
    // Multiplying by 7 mixes the byte values, so a misplaced or repeated chunk in the long output
    // is likely to show.
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<unsigned char>(i * 7);
    Collected big;
    print_hex_string(many.data(), many.size(), "'", '#', 1, collect, &big);
    // Each byte takes four characters: 1000 * 4 plus two quotes make 4002.
    ASSERT_EQ(big.text.size(), 4002u);
    char expect[5];
    snprintf(expect, sizeof expect, "#x%02X", many[999]);
    // The last byte's text starts after the opening quote and 999 groups of four, at 1 + 3996 =
    // 3997. Its value is 999 * 7 modulo 256, or 0x51, so the text is "#x51".
    EXPECT_EQ(big.text.substr(3997, 4), expect);

    Collected bin;
    print_binary_string(bytes, 3, collect, &bin);
    EXPECT_EQ(bin.text, "00FF5A");
    // The three pieces show that each byte reaches the sink in a call of its own.
    EXPECT_EQ(bin.pieces.size(), 3u);
}

TEST(UtStrSearch, FindsCaseInsensitivelyWithinTheLength) {
    const std::string hay = "uid=dba;PassWord=sql;http_password=x";
    struct Case {
        const char* needle;
        size_t hay_len;
        long offset;  // -1: not found
    };
    // "PassWord" covers offsets 8 to 15, so a length of 16 holds it and 15 cuts off its last
    // letter. An empty needle matches at the start, while a search in zero bytes for "x" finds
    // nothing.
    const Case cases[] = {
        {"password", hay.size(), 8},
        {"http_password", hay.size(), 21},
        {"identity_password", hay.size(), -1},
        {"password", 15, -1},  // the match does not end within the length
        {"password", 16, 8},
        {"", hay.size(), 0},
        {"x", 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.needle);
        char* at = stristr(hay.data(), c.hay_len, c.needle, strlen(c.needle), some_locale());
        if (c.offset < 0)
            EXPECT_EQ(at, nullptr);
        else
            EXPECT_EQ(at, hay.data() + c.offset);
    }
    // The match begins at 6 and ends with the last byte of the block, so the search may not look
    // further. The nine-letter needle below is one longer than what is left there.
    Unterminated slice("pwd=1;PASSWORD");  // a haystack given by length only
    EXPECT_EQ(stristr(slice.get(), slice.n, "password", 8, some_locale()), slice.get() + 6);
    EXPECT_EQ(stristr(slice.get(), slice.n, "passwords", 9, some_locale()), nullptr);
    EXPECT_EQ(stristr(nullptr, 3, "a", 1, some_locale()), nullptr);
    // A null needle gives null even with length 0, unlike the empty text, which matches at once.
    EXPECT_EQ(stristr("abc", 3, nullptr, 0, some_locale()), nullptr);
}

TEST(UtStrSearch, NeverMatchesInsideADoubleByteCharacter) {
    // 0x82 0x70 is one character whose second byte reads as 'p'.
    const char hay[] = "\x82pw;pw";
    // The length 6 counts the bytes 0x82, 'p', 'w', ';', 'p', 'w'.
    EXPECT_EQ(stristr(hay, 6, "PW", 2, some_locale()), hay + 1);  // single-byte: found inside
    DoubleByteCharset sjis;
    // Now the first two bytes are one character, so the search steps from offset 0 to 2 and the
    // first real "pw" is at 4.
    EXPECT_EQ(stristr(hay, 6, "PW", 2, some_locale()), hay + 4);
    const char tail[] = "ab\x82";  // a lead byte at the very end must not step past the text
    EXPECT_EQ(stristr(tail, 3, "z", 1, some_locale()), nullptr);
}

// ---- Paths ------------------------------------------------------------------------------------

std::string current_dir() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? buf : "";
}

TEST(UtStrFullpath, NormalisesAbsolutePaths) {
    struct Case {
        const char* path;
        const char* want;  // null: fails
    };
    // A ".." takes away the name before it, so "/a/.." gives the root, and one more of them fails
    // instead of staying there. Three dots are an ordinary name. A trailing "/" is dropped except
    // for the root itself.
    const Case cases[] = {
        {"/w/a/./b/../c", "/w/a/c"},
        {"//x///y/", "/x/y"},
        {"/a/b/..", "/a"},
        {"/", "/"},
        {"/a/..", "/"},
        {"/..", nullptr},
        {"/a/../..", nullptr},
        {"/./.", "/"},
        {"/a/...", "/a/..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char buf[4096];
        char* r = _fullpath(buf, c.path, sizeof buf);
        if (!c.want) {
            EXPECT_EQ(r, nullptr);
        } else {
            // On success the function returns the caller's own buffer. The check is an ASSERT
            // because the text comparison below would otherwise read a buffer that was never
            // filled.
            ASSERT_EQ(r, buf);
            EXPECT_STREQ(buf, c.want);
        }
    }
}

TEST(UtStrFullpath, RelativePathsSizesAndOwnBuffers) {
    const std::string cwd = current_dir();
    ASSERT_FALSE(cwd.empty());
    // At the root the directory is "/" already, and adding "/a/c" to it would give a double slash
    // in the expected text.
    std::string base = cwd == "/" ? "" : cwd;
    char buf[4096];
    ASSERT_NE(_fullpath(buf, "a/./b/../c", sizeof buf), nullptr);
    EXPECT_EQ(std::string(buf), base + "/a/c");
    // An empty path and a null path both stand for the current directory.
    ASSERT_NE(_fullpath(buf, "", sizeof buf), nullptr);
    EXPECT_EQ(std::string(buf), cwd);
    ASSERT_NE(_fullpath(buf, nullptr, sizeof buf), nullptr);
    EXPECT_EQ(std::string(buf), cwd);

    // "/ab" needs 4 bytes with its terminator, so 4 is the smallest size that works and 3 must
    // fail.
    ExactBuffer fits(4);
    EXPECT_EQ(_fullpath(fits.get(), "/ab", 4), fits.get());
    EXPECT_EQ(fits.text(), "/ab");
    ExactBuffer small(3);
    // Cleared first, so that the ERANGE found below must come from this call.
    errno = 0;
    EXPECT_EQ(_fullpath(small.get(), "/ab", 3), nullptr);
    EXPECT_EQ(errno, ERANGE);

    char* own = _fullpath(nullptr, "/x/../y", 0);  // size is ignored for a buffer of its own
    ASSERT_NE(own, nullptr);
    EXPECT_STREQ(own, "/y");
    // The block comes from malloc, so it goes back through free and not ut_free.
    free(own);
    EXPECT_EQ(_fullpath(nullptr, "/..", 0), nullptr);  // and the block is not leaked

    std::string deep = "/" + std::string(5000, 'd');
    EXPECT_EQ(_fullpath(buf, deep.c_str(), sizeof buf), nullptr);
    // The result alone, "/" and 2000 letters, would fit in 4096 bytes. The path before ".." is
    // resolved has 5005 characters, and that is what makes it fail.
    std::string collapses =
        "/" + std::string(3000, 'd') + "/../" + std::string(2000, 'e');  // working text too long
    EXPECT_EQ(_fullpath(buf, collapses.c_str(), sizeof buf), nullptr);
}

TEST(UtStrFullpath, ThreadsDoNotDisturbEachOther) {
    std::vector<std::thread> threads;
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing t. Each thread
        // uses its own buffer and adds to its own element of bad, so no lock is needed.
        threads.emplace_back([t, &bad] {
            std::string want = "/t" + std::to_string(t) + "/x/y";
            std::string path = "/t" + std::to_string(t) + "/x/./q/../y/";
            for (int i = 0; i < 2000; ++i) {
                char buf[256];
                if (!_fullpath(buf, path.c_str(), sizeof buf) || want != buf) ++bad[t];
            }
        });
    }
    // The counts are read only after every thread has been joined.
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

// A temporary directory removed with its files at the end of the test.
struct TempDir {
    TempDir() {
        // mkdtemp replaces the X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/kx_str_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        // The files go first because rmdir removes only empty directories. A file made there
        // without touch would therefore keep the directory alive.
        for (const auto& f : files) unlink(f.c_str());
        rmdir(path.c_str());
    }
    // Creates an empty file, records it for removal and returns its full path.
    std::string touch(const std::string& name) {
        std::string full = path + "/" + name;
        FILE* f = fopen(full.c_str(), "w");
        if (f) fclose(f);
        files.push_back(full);
        return full;
    }
    std::string path;
    std::vector<std::string> files;
};

// Sets a variable for the life of the object and then removes it; an earlier value is not brought
// back, so use names that belong to the tests. The name is kept as a pointer and must outlive the
// object.
struct ScopedEnv {
    ScopedEnv(const char* name, const std::string& value) : name(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(name); }
    const char* name;
};

struct ScopedCwd {
    // The old directory is read in the initialiser, before the body changes to the new one, so the
    // destructor can go back.
    explicit ScopedCwd(const std::string& dir) : saved(current_dir()) { EXPECT_EQ(chdir(dir.c_str()), 0); }
    ~ScopedCwd() { EXPECT_EQ(chdir(saved.c_str()), 0); }
    std::string saved;
};

TEST(UtStrSearchenv, FindsFilesDirectlyOrAlongTheVariable) {
    TempDir dir;
    TempDir other;
    std::string tool = dir.touch("kxtool.cfg");
    char result[4096];

    _searchenv(tool.c_str(), "KX_NO_SUCH_VARIABLE", result);
    EXPECT_EQ(std::string(result), tool);  // an absolute name that exists stays as it is

    {
        // Limited to this block, so the searches further down no longer find the file in the
        // current directory.
        ScopedCwd in(dir.path);
        _searchenv("kxtool.cfg", nullptr, result);
        // Compared with getcwd's answer instead of dir.path, since the two differ when the
        // temporary directory is reached through a symbolic link.
        EXPECT_EQ(std::string(result), current_dir() + "/kxtool.cfg");
        _searchenv("./kxtool.cfg", nullptr, result);
        // A name with a directory part is returned as it was given, while the bare name above came
        // back with the directory in front.
        EXPECT_EQ(std::string(result), "./kxtool.cfg");
    }

    struct Case {
        std::string value;
        std::string want;
    };
    // The first row passes a directory that does not exist, an empty entry and a directory without
    // the file before it reaches the right one.
    const Case cases[] = {
        {"/kx/none::" + other.path + ":" + dir.path, tool},
        {"\"" + dir.path + "/\"", tool},  // quotes removed, no second "/"
        {"::" + other.path, ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ScopedEnv env("KX_TEST_SEARCH_PATH", c.value);
        // An arbitrary value that a successful search must leave in place, even though earlier
        // entries failed.
        errno = 1234;
        // Leftover text shows that a search without a match really empties the result.
        strcpy(result, "stale");
        _searchenv("kxtool.cfg", "KX_TEST_SEARCH_PATH", result);
        EXPECT_EQ(std::string(result), c.want);
        if (!c.want.empty()) {
            EXPECT_EQ(errno, 1234);
        }
    }
    _searchenv("kxtool.cfg", "KX_TEST_SEARCH_UNSET", result);
    EXPECT_EQ(std::string(result), "");

    // An entry longer than the 4096-byte result cannot be used; the search must pass over it and
    // still try the next one.
    std::string long_entry(5000, 'p');
    ScopedEnv env("KX_TEST_SEARCH_PATH", long_entry + ":" + dir.path);
    _searchenv("kxtool.cfg", "KX_TEST_SEARCH_PATH", result);
    EXPECT_EQ(std::string(result), tool);
}

// ---- Sleeping ---------------------------------------------------------------------------------

void ignore_signal(int) {}

TEST(UtStrDelay, SleepsOnAfterASignal) {
    struct sigaction action {};
    struct sigaction old {};
    action.sa_handler = ignore_signal;  // no SA_RESTART: the sleep is interrupted
    // The handler has to be in place before the timer starts, because the default action of
    // SIGALRM ends the process.
    sigaction(SIGALRM, &action, &old);
    itimerval timer{};
    // Fires once, after 5 ms, well inside the 40 ms sleep; the interval stays zero, so it does not
    // repeat.
    timer.it_value.tv_usec = 5000;
    timespec before{}, after{};
    // The monotonic clock is not moved by changes to the system time, so the difference is real
    // elapsed time.
    clock_gettime(CLOCK_MONOTONIC, &before);
    setitimer(ITIMER_REAL, &timer, nullptr);
    delay(40);
    clock_gettime(CLOCK_MONOTONIC, &after);
    sigaction(SIGALRM, &old, nullptr);
    // The nanosecond part may be negative when a second boundary is crossed: from 0.990 s to 1.030
    // s it is 1000 - 960 = 40 ms.
    long elapsed_ms = (after.tv_sec - before.tv_sec) * 1000 + (after.tv_nsec - before.tv_nsec) / 1000000;
    // A sleep that ended at the signal would measure about 5 ms. The bound is 39 instead of 40 to
    // leave a millisecond for rounding.
    EXPECT_GE(elapsed_ms, 39);  // a lower bound only: the signal must not cut the sleep short
}

}  // namespace
