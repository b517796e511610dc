#include "utils/locale/conv/bytemap_converter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "testkit/cvf_writer.h"
#include "testkit/heap_fault.h"
#include "utils/locale/conv/charset_tables.h"
#include "utils/locale/conv/conv_test_util.h"

using namespace convtest;

namespace {

std::string g_path;
std::atomic<int> g_lookups{0};

bool test_locator(char* path, size_t size) {
    ++g_lookups;
    if (g_path.empty() || g_path.size() >= size) return false;
    std::memcpy(path, g_path.c_str(), g_path.size() + 1);
    return true;
}

// The upper half of a table that turns source byte 0x80 + i into 0xFF - i.
testkit::CvfCell reversed(uint32_t row, uint32_t column, uint32_t flag_bits = 0x80000000u) {
    testkit::CvfCell c;
    c.row = row;
    c.column = column;
    c.flag_bits = flag_bits;
    for (unsigned i = 0; i < 128; ++i) c.upper[i] = static_cast<unsigned char>(0xFF - i);
    return c;
}

class CvfTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/kx_cvf_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        _dir = dir;
        g_path = _dir + "/sqltess.cvf";
        g_lookups = 0;
        cvf_set_locator(test_locator);
    }
    void TearDown() override {
        cvf_set_locator(nullptr);
        unlink(g_path.c_str());
        rmdir(_dir.c_str());
        g_path.clear();
    }
    // A well-formed file: windows-1252 (row 1) to ISO-8859-1 (column 2) has a table.
    static testkit::CvfFile good() {
        testkit::CvfFile f;
        f.labels = {"KOI8-R", "cp1252", "iso_1"};
        f.cells = {reversed(1, 2)};
        return f;
    }
    std::string _dir;
    UTLocale _locale;  // caches of this test alone
};

TEST_F(CvfTest, TableFromFileMakesByteMap) {
    ASSERT_TRUE(good().write(g_path));
    CharsetConverter conv(&_locale, cs(CSID_ISO_8859_1), cs(CSID_WINDOWS_1252));
    ASSERT_TRUE(conv.valid());
    EXPECT_NE(dynamic_cast<BytemapCharsetConverter*>(conv.converter()), nullptr);
    Result r = one_shot(conv, hex("41 80 81 FF 7F"));
    EXPECT_EQ(to_hex(r.out), "41 FF FE 80 7F");
    // The other direction is not in the file: its table comes from the catalogue's upper halves
    // (U+0080 is no character of windows-1252).
    CharsetConverter back(&_locale, cs(CSID_WINDOWS_1252), cs(CSID_ISO_8859_1));
    EXPECT_NE(dynamic_cast<BytemapCharsetConverter*>(back.converter()), nullptr);
    EXPECT_EQ(to_hex(one_shot(back, hex("41 E9 80")).out), "41 E9 1A");
}

// Files the reader must refuse, each a small change to a good one.
TEST_F(CvfTest, MalformedFilesGiveNoTable) {
    const struct {
        const char* what;
        void (*change)(testkit::CvfFile&);
        int64_t limit;
    } cases[] = {
        {"header without the version", [](testkit::CvfFile& f) { f.header = "version=1;"; }, -1},
        {"version text cut", [](testkit::CvfFile& f) { f.header = "version=2"; }, -1},
        {"cell without a table", [](testkit::CvfFile& f) { f.cells = {reversed(1, 2, 0)}; }, -1},
        {"table for the other direction", [](testkit::CvfFile& f) { f.cells = {reversed(2, 1)}; }, -1},
        {"target not named",
         [](testkit::CvfFile& f) {
             f.labels = {"KOI8-R", "cp1252", "no-such-set"};
         },
         -1},
        {"no labels",
         [](testkit::CvfFile& f) {
             f.labels.clear();
             f.cells.clear();
         },
         -1},
        {"more labels claimed than present",
         [](testkit::CvfFile& f) {
             f.count_override = 0xFFFFFFFF;
             f.labels = {"cp1252"};
             f.cells.clear();
         },
         -1},
        {"cut inside the labels", [](testkit::CvfFile&) {}, 40},
        {"cut inside the table", [](testkit::CvfFile&) {}, -2},
        {"empty file", [](testkit::CvfFile&) {}, 0},
    };
    unsigned char upper[128];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::CvfFile f = good();
        c.change(f);
        int64_t limit = c.limit == -2 ? static_cast<int64_t>(f.bytes().size()) - 1 : c.limit;
        ASSERT_TRUE(f.write(g_path, limit));
        EXPECT_FALSE(read_cvf_conversion_table(upper, cs(CSID_ISO_8859_1), cs(CSID_WINDOWS_1252)));
    }
    unlink(g_path.c_str());
    EXPECT_FALSE(read_cvf_conversion_table(upper, cs(CSID_ISO_8859_1), cs(CSID_WINDOWS_1252)));
}

TEST_F(CvfTest, EitherTopBitMarksTable) {
    testkit::CvfFile f = good();
    f.cells = {reversed(1, 2, 0x40000000u), reversed(0, 1, 0xC0000000u)};
    ASSERT_TRUE(f.write(g_path));
    unsigned char upper[128];
    ASSERT_TRUE(read_cvf_conversion_table(upper, cs(CSID_ISO_8859_1), cs(CSID_WINDOWS_1252)));
    EXPECT_EQ(upper[0], 0xFF);
    EXPECT_EQ(upper[127], 0x80);
    EXPECT_TRUE(read_cvf_conversion_table(upper, cs(CSID_WINDOWS_1252), cs("KOI8-R")));
}

// Answers are cached: the file is looked for once per pair, whether it holds the pair or not.
TEST_F(CvfTest, CacheAsksFileOncePerPair) {
    ASSERT_TRUE(good().write(g_path));
    const CharsetInfo* w1252 = cs(CSID_WINDOWS_1252);
    const CharsetInfo* latin1 = cs(CSID_ISO_8859_1);
    const CharsetInfo* koi8 = cs("KOI8-R");
    const unsigned char* t = _locale.GetConversionTable(latin1, w1252, 1, 1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0x41], 0x41);
    EXPECT_EQ(t[0x80], 0xFF);
    // Not in the file: the catalogue's table (KOI8-R's letters are not Latin-1).
    const unsigned char* k = _locale.GetConversionTable(latin1, koi8, 1, 1);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k[0xC1], 0x1A);
    EXPECT_EQ(k[0x9A], 0xA0);  // no-break space
    EXPECT_EQ(g_lookups.load(), 2);
    EXPECT_EQ(_locale.GetConversionTable(latin1, w1252, 1, 1), t);
    EXPECT_EQ(_locale.GetConversionTable(latin1, koi8, 1, 1), k);
    EXPECT_EQ(g_lookups.load(), 2);
    // Same set or a multi-byte set: no table, no lookup.
    EXPECT_EQ(_locale.GetConversionTable(latin1, latin1, 1, 1), nullptr);
    EXPECT_EQ(_locale.GetConversionTable(cs(CSID_UTF8), w1252, 1, 1), nullptr);
    EXPECT_EQ(g_lookups.load(), 2);
    // Without use_file the file is not asked.
    EXPECT_NE(_locale.GetConversionTable(w1252, koi8, 0, 1), nullptr);
    EXPECT_EQ(g_lookups.load(), 2);
    // fini forgets everything.
    _locale.fini();
    _locale.init();
    EXPECT_NE(_locale.GetConversionTable(latin1, w1252, 1, 1), nullptr);
    EXPECT_EQ(g_lookups.load(), 3);
}

// An allocation failure caches nothing: the next call builds the table.
TEST_F(CvfTest, AllocationFailureIsNotCached) {
    ASSERT_TRUE(good().write(g_path));
    for (int skip = 0; skip < 2; ++skip) {
        testkit::HeapFault fault(skip, 1);
        EXPECT_EQ(_locale.GetConversionTable(cs(CSID_ISO_8859_1), cs(CSID_WINDOWS_1252), 1, 1), nullptr);
    }
    EXPECT_NE(_locale.GetConversionTable(cs(CSID_ISO_8859_1), cs(CSID_WINDOWS_1252), 1, 1), nullptr);
    for (int skip = 0; skip < 4; ++skip) {  // the two slot arrays, the map, the inverse
        SCOPED_TRACE(skip);
        UTLocale fresh;
        {
            testkit::HeapFault fault(skip, 1);
            EXPECT_EQ(fresh.FindOrLoadUTF16ToSBCS(cs("KOI8-R")), nullptr);
        }
        const unsigned char* reverse = fresh.FindOrLoadUTF16ToSBCS(cs("KOI8-R"));
        ASSERT_NE(reverse, nullptr);
        EXPECT_EQ(reverse[256 * reverse[0x04] + 0x30], 0xC1);  // U+0430 is KOI8-R's C1
    }
}

}  // namespace

namespace {

// An installation finds its conversion tables without any locator of its own: the file lies
// beside the language resources under the installation root.
TEST(CvfInstalled, FoundThroughTheProductFileSearch) {
    char dir[] = "/tmp/kx_cvf_root_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string root = dir;
    ASSERT_EQ(mkdir((root + "/res").c_str(), 0700), 0);
    std::string file = root + "/res/sqltess.cvf";
    testkit::CvfFile f;
    f.labels = {"KOI8-R", "cp1252", "iso_1"};
    f.cells = {reversed(1, 2)};
    ASSERT_TRUE(f.write(file));
    const char* old = getenv("KXDIR17");
    std::string saved = old ? old : "";
    setenv("KXDIR17", root.c_str(), 1);
    cvf_set_locator(nullptr);
    unsigned char upper[128] = {};
    bool found = read_cvf_conversion_table(upper, cs(CSID_ISO_8859_1), cs(CSID_WINDOWS_1252));
    if (old) {
        setenv("KXDIR17", saved.c_str(), 1);
    } else {
        unsetenv("KXDIR17");
    }
    unlink(file.c_str());
    rmdir((root + "/res").c_str());
    rmdir(root.c_str());
    ASSERT_TRUE(found);
    EXPECT_EQ(upper[0], 0xFF);
    EXPECT_EQ(upper[127], 0x80);
}

}  // namespace
