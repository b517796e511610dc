/*
 * Checks how the message source picks its resource files, finds a text by number and hands it over
 * in the client's character set. Most tests write small resource files into a temporary directory,
 * point the environment at it through Env, run Init and compare lookups with the texts they
 * planted. A few need no Init: the static calls work without a message source, and the list of
 * files can be filled by hand. Buffers are often filled with '#' first, which tells a cleared byte
 * from an untouched one. The last test reads the built English file from the directory already
 * named in VORN_RES_DIR.
 */
#include "utils/locale/langstring.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "testkit/resfile_writer.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/conv/locale.h"
#include "utils/time/jdate_names.h"
#include "utils/ut_dbinit_error.h"

using testkit::ResFileSpec;
using testkit::ScopedEnv;
using testkit::TempDir;

namespace {

const CharsetInfo* utf8() {
    return UTLocale::GetCharsetInfoFromID(CSID_UTF8);
}
const CharsetInfo* utf16() {
    return UTLocale::GetCharsetInfoFromID(CSID_UTF16LE);
}
const CharsetInfo* latin1() {
    return UTLocale::GetCharsetInfoFromLabel("ISO_8859-1:1987", CSLABEL_ANY);
}

// Fixture texts name their own number, so tests see which message was chosen.
ResFileSpec fixture(const char* language, const char* version) {
    ResFileSpec s;
    s.texts[RESFILE_MSG_CHARSET] = testkit::charset_text("utf8", language);
    // A null version leaves the version text out altogether, which is a different case from a
    // version text of "0"; InitResults tries both.
    if (version) s.texts[RESFILE_MSG_VERSION] = version;
    // These templates print a number, so 5031 formatted with 2 gives "m5031:2". The two numbers
    // below them take a text through a plain %1 instead.
    for (unsigned id : {5017u, 5019u, 5031u, 5039u, 13990u, 13993u, 13994u, 14000u, 14001u})
        s.texts[id] = "m" + std::to_string(id) + ":%1!d!";
    for (unsigned id : {5300u, 5306u}) s.texts[id] = "m" + std::to_string(id) + ":%1";
    s.texts[1] = std::string(language) + " one";
    return s;
}

// Writes a file under a temporary name and renames it into place, so a mapping of an older
// file of that name keeps its contents.
void install(const TempDir& dir, const std::string& name, const ResFileSpec& spec) {
    std::string tmp = dir.write(name + ".tmp", build_resfile(spec).bytes);
    // ASSERT_EQ returns only from the function it stands in, so after a failure here the calling
    // test still goes on, without the file.
    ASSERT_EQ(rename(tmp.c_str(), dir.file(name).c_str()), 0);
}

std::string text(UTLangStringBase& s, unsigned id) {
    char buf[256];
    size_t n = s.GetString(id, buf, sizeof buf);
    return n ? std::string(buf, n) : "<none>";
}

// The length is checked with strlen, so this helper suits clients with one-byte units only: in
// UTF-16 an ASCII character has a zero byte, and strlen would stop there.
std::string format(UTLangStringBase& s, unsigned id, ...) {
    char buf[256];
    va_list args;
    va_start(args, id);
    size_t n = s.VFormatMiscLangStr(id, buf, sizeof buf, args);
    va_end(args);
    EXPECT_EQ(strlen(buf), n);
    return std::string(buf, n);
}

// Holds the environment settings for one test. It has to be built before Init, which looks for the
// files in the directory named here, and has to live until the last Init of the test.
struct Env {
    ScopedEnv res_dir, exec_dir, root, lang;
    Env(const TempDir& dir, const char* kxlang)
        : res_dir("VORN_RES_DIR", dir.path().c_str()),
          exec_dir("DIR_EXECUTABLE", nullptr),
          root("KXDIR17", nullptr),
          lang("KXLANG", kxlang) {}
};

}  // namespace

TEST(MessageSource, NumbersMissingInTheLanguageFallBackToEnglish) {
    TempDir dir;
    ResFileSpec de = fixture("de", "170");
    ResFileSpec en = fixture("en", "170");
    // Only the English file gets number 2, so finding it shows that the search goes on to the
    // second file. Number 1 is in both files, and there the German text wins.
    en.texts[2] = "en two";
    install(dir, "dbrqde17_utf8.res", de);
    install(dir, "dbrqen17.res", en);
    Env env(dir, "german");
    UTLocale locale;  // finds the operating system's language now, with KXLANG set
    UTLangString s(locale);
    // With a null language Init takes the one the locale object found, here German from KXLANG.
    ASSERT_EQ(s.Init(nullptr, utf8(), 0), LS_INIT_SUCCESS);
    EXPECT_EQ(s.language(), UTLocale::GetLanguageInfoFromLabel("de"));
    EXPECT_EQ(s.file_count(), 2);
    EXPECT_EQ(text(s, 1), "de one");
    EXPECT_EQ(text(s, 2), "en two");
    EXPECT_EQ(text(s, 3), "<none>");
    char path[4097];
    ASSERT_EQ(s.GetResourcePath(path, sizeof path), 1);
    EXPECT_EQ(std::string(path), dir.file("dbrqde17_utf8.res"));
}

TEST(MessageSource, InitResults) {
    // Each row gives the versions planted for the two languages and what Init should make of them.
    // Version 169 is turned down, while 170, 0 and no version at all are accepted. One usable file
    // is enough: German 169 beside English 170 succeeds with one file, but German 169 alone is a
    // mismatch. With flags 1 the product files are required as well, so an English main file alone
    // fails and leaves the list empty, and two languages with two files each give 4.
    struct Case {
        const char* what;
        const char* language;
        const char* de_version;  // null: no German file; "-": file without version
        const char* en_version;
        unsigned flags;
        bool product_files;
        int result;
        int files;
    } cases[] = {
        {"German missing", "de", nullptr, "170", 0, false, LS_INIT_SUCCESS, 1},
        {"both missing", "de", nullptr, nullptr, 0, false, LS_INIT_NOT_FOUND, 0},
        {"English too old", "en", nullptr, "169", 0, false, LS_INIT_VERSION_MISMATCH, 0},
        {"English version 170", "en", nullptr, "170", 0, false, LS_INIT_SUCCESS, 1},
        {"English without version", "en", nullptr, "-", 0, false, LS_INIT_SUCCESS, 1},
        {"version text 0", "en", nullptr, "0", 0, false, LS_INIT_SUCCESS, 1},
        {"German too old", "de", "169", "170", 0, false, LS_INIT_SUCCESS, 1},
        {"German only", "de", "170", nullptr, 0, false, LS_INIT_SUCCESS, 1},
        {"German only, too old", "de", "169", nullptr, 0, false, LS_INIT_VERSION_MISMATCH, 0},
        {"no product files", "en", nullptr, "170", 1, false, LS_INIT_PRODUCT_NOT_FOUND, 0},
        {"product files", "en", nullptr, "170", 1, true, LS_INIT_SUCCESS, 2},
        {"product files, German", "de", "170", "170", 1, true, LS_INIT_SUCCESS, 4},
    };
    for (const Case& c : cases) {
        // A new directory for each row keeps the files of one case from being found by the next.
        TempDir dir;
        // Plants the files of one language. A null version writes nothing, and "-" becomes the
        // null version that fixture understands. The product file comes from the same texts with
        // only number 1 changed, so that number tells which of the two files answered.
        auto put = [&](const char* lang, const char* version, const char* name, const char* product_name) {
            if (!version) return;
            ResFileSpec s = fixture(lang, strcmp(version, "-") == 0 ? nullptr : version);
            install(dir, name, s);
            if (c.product_files) {
                s.texts[1] = std::string(lang) + " product one";
                install(dir, product_name, s);
            }
        };
        put("de", c.de_version, "dbrqde17_utf8.res", "dbrqde_kx17_utf8.res");
        put("en", c.en_version, "dbrqen17.res", "dbrqen_kx17.res");
        Env env(dir, nullptr);
        UTLangString s(Locale);
        EXPECT_EQ(s.Init(c.language, utf8(), c.flags), c.result) << c.what;
        EXPECT_EQ(s.file_count(), c.files) << c.what;
        EXPECT_EQ(s.initialised(), c.result == LS_INIT_SUCCESS) << c.what;
        if (c.product_files && c.result == LS_INIT_SUCCESS) {
            // Product files come first in the list.
            EXPECT_EQ(text(s, 1), std::string(c.language) + " product one") << c.what;
        }
        if (c.result != LS_INIT_SUCCESS) {
            EXPECT_EQ(text(s, 1), "<none>") << c.what;
        }
    }
}

TEST(MessageSource, InitErrorTextNamesTheFilesLookedFor) {
    // GetInitErrorStr is static and is given the language and flags, so it works out the names
    // without an initialised message source. German lists its own file and then the English one,
    // while English, under either label, lists a single name. The product codes name product files
    // even with flags 0; the general load error does so here with flags 1.
    struct Case {
        ls_init_return code;
        const char* language;
        unsigned flags;
        const char* names;  // null: the text has no file names
    } cases[] = {
        {LS_INIT_NOT_FOUND, "de", 0, "(dbrqde17_utf8.res, dbrqen17.res)"},
        {LS_INIT_NOT_FOUND, "en", 0, "(dbrqen17.res)"},
        {LS_INIT_VERSION_MISMATCH, "english", 0, "(dbrqen17.res)"},
        {LS_INIT_PRODUCT_NOT_FOUND, "de", 0, "(dbrqde_kx17_utf8.res, dbrqen_kx17.res)"},
        {LS_INIT_PRODUCT_LOAD_ERROR, "en", 0, "(dbrqen_kx17.res)"},
        {LS_INIT_LOAD_ERROR, "en", 1, "(dbrqen_kx17.res)"},
        {LS_INIT_SQLLOCALE_PARSE_ERROR, "en", 0, nullptr},
    };
    for (const Case& c : cases) {
        char buf[256];
        UTLangStringBase::GetInitErrorStr(c.code, buf, sizeof buf, c.language, c.flags);
        if (c.names) {
            EXPECT_NE(strstr(buf, c.names), nullptr) << buf;
        } else {
            EXPECT_EQ(strchr(buf, '('), nullptr) << buf;
        }
    }
    char buf[256] = "#";
    // The buffer starts as "#" so that success is seen to write an empty string, not just to leave
    // the buffer alone.
    UTLangStringBase::GetInitErrorStr(LS_INIT_SUCCESS, buf, sizeof buf, "en", 0);
    EXPECT_STREQ(buf, "");
    ScopedEnv lang("KXLANG", "german");
    // With a null language the first file name follows KXLANG.
    UTLangStringBase::GetInitErrorStr(LS_INIT_NOT_FOUND, buf, sizeof buf, nullptr, 0);
    EXPECT_NE(strstr(buf, "dbrqde17_utf8.res"), nullptr) << buf;
}

TEST(MessageSource, SecondInitChangesNothingAndFiniStartsAgain) {
    TempDir dir;
    ResFileSpec en = fixture("en", "170");
    install(dir, "dbrqen17.res", en);
    Env env(dir, nullptr);
    UTLangString s(Locale);
    ASSERT_EQ(s.Init("en", utf8(), 0), LS_INIT_SUCCESS);
    // The file on disk now says "replaced", but the running message source must still answer "en
    // one": a second Init reports success without reading the file again or adding it to the list
    // twice. The new text appears only after Fini has emptied the list and Init has run once more.
    en.texts[1] = "replaced";
    install(dir, "dbrqen17.res", en);
    EXPECT_EQ(s.Init("en", utf8(), 0), LS_INIT_SUCCESS);
    EXPECT_EQ(s.file_count(), 1);
    EXPECT_EQ(text(s, 1), "en one");
    s.Fini();
    EXPECT_EQ(s.file_count(), 0);
    EXPECT_EQ(text(s, 1), "<none>");
    ASSERT_EQ(s.Init("en", utf8(), 0), LS_INIT_SUCCESS);
    EXPECT_EQ(text(s, 1), "replaced");
}

TEST(MessageSource, ErrorNumbersAndCodes) {
    // Error numbers without a message of their own, such as 3, 37 and -1, share 5039, whose text
    // in the fixture shows the number. Error 0 is not one of them and has its own message, 5017.
    const struct {
        int err;
        unsigned id;
    } errnos[] = {{0, 5017},    {2, 5031},    {5, 5026},   {7, 5018},   {8, 5032},   {9, 5020},
                  {11, 18086},  {12, 5033},   {13, 5019},  {16, 5021},  {17, 5024},  {18, 5038},
                  {19, 5030},   {20, 5035},   {21, 5027},  {22, 5025},  {23, 5029},  {24, 5028},
                  {28, 5034},   {30, 5037},   {33, 5023},  {34, 5036},  {35, 5022},  {36, 18185},
                  {1, 29904},   {14, 29907},  {27, 29909}, {32, 29912}, {39, 29914}, {104, 29920},
                  {111, 29922}, {122, 29924}, {3, 5039},   {37, 5039},  {-1, 5039}};
    for (const auto& e : errnos) EXPECT_EQ(UTLangStringBase::GetStrerrorStringID(e.err), e.id) << e.err;

    TempDir dir;
    install(dir, "dbrqen17.res", fixture("en", "170"));
    Env env(dir, nullptr);
    UTLangString s(Locale);
    ASSERT_EQ(s.Init("en", utf8(), 0), LS_INIT_SUCCESS);
    char buf[64];
    EXPECT_STREQ(s.Strerror(2, buf, sizeof buf), "m5031:2");
    EXPECT_STREQ(s.Strerror(3, buf, sizeof buf), "m5039:3");

    // The kind decides how the code is read. An errno goes through the table above, so 13 gives
    // message 5019 with the number 13. A database code with its own message formats the caller's
    // "f.db", and one without falls back to 5039 and prints the code. Kind 2 in the last row gives
    // an empty text and length 0.
    struct Case {
        UTErrorCode e;
        const char* result;
    } codes[] = {
        {{UT_ERROR_KIND_ERRNO, 13}, "m5019:13"},
        {{UT_ERROR_KIND_DBINIT, -29997}, "m5300:f.db"},  // its own message, with the caller's argument
        {{UT_ERROR_KIND_DBINIT, -30000}, "m5306:f.db"},
        {{UT_ERROR_KIND_DBINIT, -29967}, "m5039:-29967"},  // listed without a message
        {{UT_ERROR_KIND_DBINIT, -1}, "m5039:-1"},          // not listed
        {{2, 5}, ""},
    };
    for (const Case& c : codes) {
        memset(buf, '#', sizeof buf);
        size_t n = s.FormatErrorMessage(c.e, buf, sizeof buf, "f.db");
        EXPECT_STREQ(buf, c.result) << c.e.kind << "/" << c.e.code;
        EXPECT_EQ(n, strlen(c.result));
    }

    // The index is the conversion code and the entry is the message expected for it, so code 2
    // gives "m13993:2". Codes 0, 3, 4 and 7 share 14001.
    const unsigned conv[] = {14001, 13990, 13993, 14001, 14001, 13994, 14000, 14001};  // codes 0 to 7
    for (int code = 0; code <= 7; ++code) {
        s.GetOTYConvRetString(code, buf, sizeof buf);
        EXPECT_EQ(std::string(buf), "m" + std::to_string(conv[code]) + ":" + std::to_string(code));
    }
}

TEST(MessageSource, MissingNumbersEmptyTheBuffer) {
    TempDir dir;
    install(dir, "dbrqen17.res", fixture("en", "170"));
    Env env(dir, nullptr);
    UTLangString s(Locale);
    ASSERT_EQ(s.Init("en", utf8(), 0), LS_INIT_SUCCESS);
    // Eight bytes are just enough for the successful calls at the end, since "m5300:a" is 7
    // characters and a terminator.
    char buf[8];
    memset(buf, '#', sizeof buf);
    // The formatting calls have to clear the buffer themselves when the number is missing. A
    // caller that ignores the result 0 then sees an empty text instead of old bytes.
    EXPECT_EQ(s.FormatMiscLangStr(4242, buf, sizeof buf, "x"), 0u);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], '\0');
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(s.ArrayFormatMiscLangStr(4242, buf, sizeof buf, nullptr), 0u);
    EXPECT_EQ(buf[0], '\0');
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(s.SQLFormatMiscLangStr(4242, buf, sizeof buf, "a", 2), 0u);
    EXPECT_EQ(buf[0], '\0');
    // The identity converter leaves the buffer of a plain lookup as it was.
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(s.GetString(4242, buf, sizeof buf), 0u);
    EXPECT_EQ(buf[0], '#');
    // Formatting forms with the template from the file.
    const char* args[] = {"a"};
    EXPECT_EQ(s.ArrayFormatMiscLangStr(5300, buf, sizeof buf, args), 7u);
    EXPECT_STREQ(buf, "m5300:a");
    // This form takes its arguments as a block with a length in bytes, and that length counts the
    // closing zero: "b" and its zero make 2.
    EXPECT_EQ(s.SQLFormatMiscLangStr(5306, buf, sizeof buf, "b\0", 2), 7u);
    EXPECT_STREQ(buf, "m5306:b");
}

TEST(MessageSource, TextsAreConvertedToTheClientCharacterSet) {
    TempDir dir;
    ResFileSpec en = fixture("en", "170");
    // The accented letter takes two bytes in UTF-8 and one, 0xE9, in Latin-1, so a missing
    // conversion shows at once. The %1 stays as it is in a plain lookup and is replaced only by
    // formatting.
    en.texts[7] = "caf\xc3\xa9 %1";
    install(dir, "dbrqen17.res", en);
    Env env(dir, nullptr);

    UTLangString narrow(Locale);
    ASSERT_EQ(narrow.Init("en", latin1(), 0), LS_INIT_SUCCESS);
    EXPECT_EQ(narrow.resource_charset(), utf8());
    EXPECT_EQ(text(narrow, 7), "caf\xe9 %1");
    EXPECT_EQ(format(narrow, 7, "x"), "caf\xe9 x");
    char buf[8];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(narrow.GetString(4242, buf, sizeof buf), 0u);  // emptied when it would have been converted
    EXPECT_EQ(buf[0], '\0');
    memset(buf, '#', sizeof buf);
    // Size 0 has no room even for a terminator, so the buffer must stay untouched. With size 4
    // below, three characters and the terminator fit.
    EXPECT_EQ(narrow.GetString(7, buf, 0), 0u);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(narrow.GetString(7, buf, 4), 3u);  // cut after conversion
    EXPECT_STREQ(buf, "caf");

    UTLangString wide(Locale);
    ASSERT_EQ(wide.Init("en", utf16(), 0), LS_INIT_SUCCESS);
    alignas(uint16_t) char out[64];
    // Lengths are counted in bytes and leave out the terminator: "en one" is 6 units, so 12. The
    // alignment of out is what allows the next line to read it as char16_t.
    EXPECT_EQ(wide.GetString(1, out, sizeof out), 12u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out)), u"en one");
    EXPECT_EQ(wide.FormatMiscLangStr(5031, out, sizeof out, 2), 14u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out)), u"m5031:2");
    EXPECT_EQ(wide.FormatMiscLangStr(7, out + 1, 40, "x"), 12u);  // an unaligned buffer
    // The bytes are copied out because reading 16-bit units at an odd address is not allowed.
    // Seven units hold the 6 characters, which are 12 bytes, and the terminator checked next.
    std::u16string got(7, u'#');
    memcpy(&got[0], out + 1, 14);
    EXPECT_EQ(got.back(), u'\0');
    got.pop_back();
    EXPECT_EQ(got, u"caf\u00e9 x");
    memset(out, '#', 4);
    EXPECT_EQ(wide.GetString(4242, out, sizeof out), 0u);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], '\0');
}

// The same message for a windows-1252 client and a UTF-16 client, with a non-ASCII argument
// (arguments are placed as they come: bytes of the client's set, or UTF-8 widened).
TEST(MessageSource, MessagesReachEachClientInItsCharacterSet) {
    TempDir dir;
    ResFileSpec en = fixture("en", "170");
    // The literal is split after the euro sign because a hex escape takes in all hex digits that
    // follow, so "\xac5" would be read as one value.
    en.texts[8] =
        "\xe2\x82\xac"
        "5 \xe4\xb8\x80 %1!s! (%2!d!)";  // euro sign, a character 1252 lacks
    install(dir, "dbrqen17.res", en);
    Env env(dir, nullptr);

    UTLangString cp1252(Locale);
    ASSERT_EQ(cp1252.Init("en", UTLocale::GetCharsetInfoFromLabel("windows-1252", CSLABEL_ANY), 0),
              LS_INIT_SUCCESS);
    // The euro sign becomes the single byte 0x80, and the character that the set lacks becomes the
    // substitution byte 0x1A.
    EXPECT_EQ(format(cp1252, 8, "caf\xe9", 3),
              "\x80"
              "5 \x1a caf\xe9 (3)");

    UTLangString wide(Locale);
    ASSERT_EQ(wide.Init("en", utf16(), 0), LS_INIT_SUCCESS);
    alignas(uint16_t) char out[64];
    const size_t n = wide.FormatMiscLangStr(8, out, sizeof out, "na\xc3\xafve", 4);
    // n counts bytes, so n / 2 is the number of units. Building the string by length keeps the
    // comparison independent of the terminator.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out), n / 2),
              u"\u20ac5 \u4e00 na\u00efve (4)");
}

TEST(MessageSource, UnconvertedTextsEndInAWholeUnitForTwoByteClients) {
    TempDir dir;
    ResFileSpec en = fixture("en", "170");
    en.texts.erase(RESFILE_MSG_CHARSET);  // no character set: texts are not converted
    en.texts[7] = std::string(511, 'a');  // as long as a template may be, odd, no zero byte
    en.texts[8] = "abc";
    install(dir, "dbrqen17.res", en);
    Env env(dir, nullptr);

    UTLangString wide(Locale);
    ASSERT_EQ(wide.Init("en", utf16(), 0), LS_INIT_SUCCESS);
    ASSERT_EQ(wide.resource_charset(), nullptr);
    alignas(uint16_t) char out[1100];
    memset(out, '#', sizeof out);
    // The result counts the 3 bytes of text only, not the zero byte that fills up the second unit.
    EXPECT_EQ(wide.GetString(8, out, sizeof out), 3u);
    EXPECT_EQ(memcmp(out, "abc\0\0\0", 6), 0);  // 'ab', 'c' + 0, then a zero unit
    memset(out, '#', sizeof out);
    // Of the 4 bytes the last 2 go to the zero unit. The unit before it holds one text byte and
    // one zero byte, so the result is 1.
    EXPECT_EQ(wide.GetString(8, out, 4), 1u);  // cut so that a whole zero unit follows
    EXPECT_EQ(memcmp(out, "a\0\0\0", 4), 0);
    memset(out, '#', sizeof out);
    // Here only the terminator fits, which gives a whole zero unit and length 0.
    EXPECT_EQ(wide.GetString(8, out, 2), 0u);
    EXPECT_EQ(memcmp(out, "\0\0", 2), 0);
    // The template is read as 16-bit units up to a zero unit inside its buffer.
    size_t n = wide.FormatMiscLangStr(7, out, sizeof out);
    // Only the bounds are checked, because pairs of letters read as 16-bit units make no text
    // worth comparing. What counts is that the result ends within the 512 bytes and that a whole
    // zero unit follows it.
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, 512u);
    EXPECT_EQ(out[n], '\0');
    EXPECT_EQ(out[n + 1], '\0');
}

TEST(MessageSource, FileNamingUTF16StaysInsideTheBuffer) {
    TempDir dir;
    ResFileSpec en = fixture("en", "170");
    en.texts[RESFILE_MSG_CHARSET] = testkit::charset_text("UTF-16LE", "en");
    install(dir, "dbrqen17.res", en);
    UTTYResFile file;
    ASSERT_EQ(file.Open(dir.file("dbrqen17.res").c_str()), 1);

    // No client set: texts pass unconverted, in the file's 16-bit units.
    UTLangStringBase s(Locale);
    // The list is set by hand, so Init never runs and SetResFiles has to bring in the file's
    // character set, as the check below shows. The file is declared before the message source and
    // therefore outlives it.
    UTResFile* list[1] = {&file};
    s.SetResFiles(list, 1);
    ASSERT_EQ(s.resource_charset(), utf16());
    for (size_t size : {1u, 3u}) {
        // Sizes 1 and 3 are not whole numbers of 16-bit units. The byte at out[size] is the first
        // one outside the stated size and must keep its '#'.
        char out[4] = {'#', '#', '#', '#'};
        EXPECT_EQ(s.GetString(1, out, size), 0u) << size;
        EXPECT_EQ(out[size], '#') << size;
    }
}

TEST(MessageSource, ListOfFilesHoldsFour) {
    UTTYResFile files[5];
    UTResFile* list[5] = {&files[0], &files[1], &files[2], &files[3], &files[4]};
    UTLangStringBase s(Locale);
    // Five files are offered and four are kept, after which an append to the full list returns 0.
    // A count of -1 empties the list, and appending then works again.
    s.SetResFiles(list, 5);
    EXPECT_EQ(s.file_count(), 4);
    EXPECT_EQ(s.AppendResFile(&files[4]), 0);
    s.SetResFiles(list, -1);
    EXPECT_EQ(s.file_count(), 0);
    EXPECT_EQ(s.AppendResFile(&files[0]), 1);
    EXPECT_EQ(s.file_count(), 1);
    EXPECT_EQ(s.resource_charset(), nullptr);  // no file is open
}

// Every message number the library uses so far has a text in the built English file, and the
// texts the code formats take the arguments the code passes.
TEST(MessageSource, BuiltCatalogueHoldsEveryNumberInUse) {
    // Nothing is planted here, so the directory has to come from the environment in which the test
    // is started.
    ASSERT_NE(getenv("VORN_RES_DIR"), nullptr);
    UTLangString s(Locale);
    ASSERT_EQ(s.Init("en", utf8(), 0), LS_INIT_SUCCESS);
    std::vector<unsigned> used = {5369, 5417, 5421, 5443, 5412, 5526, 5377, 5565,
                                  5379, 5438, 5587, 5524, 5449, 9406, 9407, 9408};
    // Many of these map to the same number, such as 5039. Duplicates only repeat a check.
    for (int err = -1; err <= 140; ++err) used.push_back(UTLangStringBase::GetStrerrorStringID(err));
    for (int32_t code = -30000; code <= -29924; ++code) {
        // Codes the database-file layer produces.
        static const int32_t produced[] = {-30000, -29998, -29997, -29995, -29979, -29978, -29974, -29973,
                                           -29972, -29971, -29970, -29968, -29944, -29928, -29926, -29925};
        // id is used only after MapADBInitError has returned true, and only for codes in the list,
        // so codes in the range that map to nothing add no number.
        unsigned id;
        for (int32_t p : produced)
            if (p == code && MapADBInitError(code, id)) used.push_back(id);
    }
    for (unsigned id : used) EXPECT_NE(text(s, id), "<none>") << id;
    // The system's words, never "Operating system error N", for what files and connections meet.
    const struct {
        int err;
        const char* text;
    } words[] = {
        {EFBIG, "File too large"}, {ECONNREFUSED, "Connection refused"}, {ENOTEMPTY, "Directory not empty"}};
    for (const auto& w : words) {
        char said[128];
        EXPECT_STREQ(s.Strerror(w.err, said, sizeof said), w.text);
    }

    char buf[256];
    for (int code = 0; code <= 7; ++code) EXPECT_NE(s.GetOTYConvRetString(code, buf, sizeof buf), 0u) << code;
    for (int i = 0; i < UTLocale::num_oty_collations(); ++i) {
        const CollationInfo& c = UTLocale::_collation_info[i];
        EXPECT_NE(c.get_description(s, buf, sizeof buf), 0u) << c._label;
    }
    JDate names(nullptr);
    names.Init(s);
    for (int i = 0; i < 46; ++i) {
        // The 46 slots hold five lists in a row, with a null after each of the first four: 7
        // entries, then 7, 12 and 12, and finally 4 entries in slots 42 to 45 with no null behind
        // them.
        bool end_of_list = i == 7 || i == 15 || i == 28 || i == 41;
        EXPECT_EQ(names.own().names[i] == nullptr, end_of_list) << i;
    }
}
