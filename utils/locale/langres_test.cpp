/*
 * Checks the message file reader from end to end, mostly on files that the testkit writer builds
 * into temporary directories and that are then opened by path or through the search. The tests
 * cover table walks with different level widths, cutting to the caller's buffer, the charset and
 * version texts, damaged headers and offsets, file names, search order and reopening. One test
 * reads the build's own resources instead and needs VORN_RES_DIR set beforehand. Tests that steer
 * the search do so through scoped environment variables, and one also changes the current
 * directory while its cases run.
 */
#include "utils/locale/langres.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "testkit/resfile_writer.h"
#include "utils/locale/catalogue/catalogue.h"

using testkit::ResFileSpec;
using testkit::ResImage;
using testkit::ScopedEnv;
using testkit::TempDir;

namespace {

std::string get(UTResFile& f, unsigned id, size_t size = 256) {
    std::vector<char> buf(size + 1, '#');
    size_t n = f.GetString(id, buf.data(), size);
    if (n == 0) return "<none>";
    EXPECT_EQ(strlen(buf.data()), n);
    return std::string(buf.data(), n);
}

ResFileSpec spec_with(std::initializer_list<std::pair<const unsigned, std::string>> texts) {
    ResFileSpec s;
    s.texts = texts;
    return s;
}

}  // namespace

TEST(ResFileBuilt, OpensAndDescribesItself) {
    // Found the way the library searches: VORN_RES_DIR points at the build's resources.
    ASSERT_NE(getenv("VORN_RES_DIR"), nullptr);
    UTTYResFile f;
    ASSERT_EQ(f.Open("en", 0), 1);
    EXPECT_TRUE(f.is_open());
    EXPECT_EQ(f.language(), UTLocale::GetLanguageInfoFromLabel("en"));
    EXPECT_EQ(f.charset(), UTLocale::GetCharsetInfoFromID(CSID_UTF8));
    EXPECT_GE(f.GetVersion(), 170u);
    EXPECT_NE(get(f, RESFILE_MSG_CHARSET), "<none>");
    EXPECT_EQ(get(f, 1), "<none>");
    f.Close();
    EXPECT_FALSE(f.is_open());
    EXPECT_EQ(f.charset(), nullptr);
    EXPECT_EQ(get(f, RESFILE_MSG_CHARSET), "<none>");
}

TEST(ResFileWalk, EveryLevelLayoutFindsEveryNumber) {
    // Each row adds up to 16, as the header check demands, and its zeros come last because the
    // reader stops at the first zero width.
    const uint8_t layouts[][4] = {{8, 8, 0, 0}, {4, 4, 4, 4},  {16, 0, 0, 0},
                                  {6, 5, 5, 0}, {1, 15, 0, 0}, {3, 13, 0, 0}};
    // 0x1234 and 0x12FF share their upper byte and 0x1300 opens the next one; 0, 0x8000 and 65535
    // are the ends and middle of the 16-bit range.
    const unsigned numbers[] = {0, 1, 0x1234, 0x12FF, 0x1300, 4464, 8643, 0x8000, 65535};
    TempDir dir;
    for (const auto& w : layouts) {
        ResFileSpec s;
        memcpy(s.widths, w, 4);
        for (unsigned n : numbers) s.texts[n] = "text " + std::to_string(n);
        std::string path = dir.write("walk.res", build_resfile(s).bytes);
        // Local to the loop, so the old mapping is gone before the next layout rewrites walk.res.
        UTTYResFile f;
        ASSERT_EQ(f.Open(path.c_str()), 1) << int(w[0]) << "," << int(w[1]);
        for (unsigned n : numbers) EXPECT_EQ(get(f, n), "text " + std::to_string(n)) << n;
        // Only the low 16 bits take part: 70000 is 4464.
        EXPECT_EQ(get(f, 70000), "text 4464");
        // Near misses: 0x1235 differs from a stored number in the last bits, 0x1334 in the upper
        // byte only, and 0x7FFF and 65534 sit just below stored ones.
        for (unsigned absent : {2u, 0x1235u, 0x1334u, 0x7FFFu, 65534u})
            EXPECT_EQ(get(f, absent), "<none>") << absent;
    }
}

TEST(ResFileWalk, NoLevelInUseMakesTheRootTheLeafOfEveryNumber) {
    ResFileSpec s = spec_with({{7, "only"}});
    // The widths sum to 16 and pass the header check, but the leading zero ends the level loop at
    // once. find() then takes the root offset for the text itself, whatever the number.
    const uint8_t w[4] = {0, 16, 0, 0};
    memcpy(s.widths, w, 4);
    TempDir dir;
    UTTYResFile f;
    ASSERT_EQ(f.Open(dir.write("flat.res", build_resfile(s).bytes).c_str()), 1);
    EXPECT_EQ(get(f, 7), "only");
    EXPECT_EQ(get(f, 12345), "only");
}

TEST(ResFileWalk, CopiesAreCutToTheBufferAndAbsentNumbersLeaveItAlone) {
    std::string long_text(600, 'x');
    TempDir dir;
    UTTYResFile f;
    ASSERT_EQ(
        f.Open(dir.write("cut.res", build_resfile(spec_with({{5, long_text}, {6, "abc"}})).bytes).c_str()),
        1);
    EXPECT_EQ(get(f, 5, 256), std::string(255, 'x'));
    char one[2] = {'#', '#'};
    // Size 1 leaves room for the terminator alone: the result is 0, yet the buffer was written.
    EXPECT_EQ(f.GetString(6, one, 1), 0u);
    EXPECT_EQ(one[0], '\0');
    char none[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(f.GetString(6, none, 0), 0u);
    EXPECT_EQ(f.GetString(9, none, sizeof none), 0u);
    EXPECT_EQ(none[0], '#');
    unsigned short wide[2] = {7, 7};
    EXPECT_EQ(f.GetStringUTF16(6, wide, 2), 0u);
    EXPECT_EQ(wide[0], 0);
    alignas(unsigned short) unsigned char bytes[4] = {'#', '#', '#', '#'};
    // One unit is two bytes, so bytes 1 and 2 become zero and byte 3 must survive.
    EXPECT_EQ(f.GetStringUTF16(6, reinterpret_cast<unsigned short*>(bytes + 1), 1), 0u);  // an odd address
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(bytes[2], 0);
    EXPECT_EQ(bytes[3], '#');
    EXPECT_EQ(f.UTF16Supported(), 0);
    EXPECT_EQ(f.GetDLLHandle(), nullptr);
}

TEST(ResFileHeader, CharsetAndVersionTexts) {
    const CharsetInfo* utf8 = UTLocale::GetCharsetInfoFromID(CSID_UTF8);
    const CharsetInfo* latin1 = UTLocale::GetCharsetInfoFromLabel("ISO_8859-1:1987", CSLABEL_ANY);
    // The third text lacks ";language=", the fourth names an unknown set, and "chars" is only five
    // characters, shorter than "charset=": all three open with no charset. Versions stop at the
    // first non-digit, so "17a" is 17 and "x" is 0, and 4294967299 saturates to 4294967295.
    struct Case {
        const char* charset_text;  // null: no message 8643
        const char* version_text;  // null: no message 5000
        const CharsetInfo* charset;
        unsigned version;
    } cases[] = {
        {"charset=utf8;language=en", "16", utf8, 16},
        {"charset=ISO_8859-1:1987;language=de", "170", latin1, 170},
        {"charset=utf8", nullptr, nullptr, 0},
        {"charset=no-such-set;language=en", "x", nullptr, 0},
        {"chars;language=en", "17a", nullptr, 17},
        {nullptr, "4294967299", nullptr, 4294967295u},
    };
    TempDir dir;
    for (const Case& c : cases) {
        ResFileSpec s;
        if (c.charset_text) s.texts[RESFILE_MSG_CHARSET] = c.charset_text;
        if (c.version_text) s.texts[RESFILE_MSG_VERSION] = c.version_text;
        s.texts[1] = "one";
        UTTYResFile f;
        ASSERT_EQ(f.Open(dir.write("h.res", build_resfile(s).bytes).c_str()), 1);
        EXPECT_EQ(f.charset(), c.charset) << (c.charset_text ? c.charset_text : "(none)");
        EXPECT_EQ(f.GetVersion(), c.version) << (c.version_text ? c.version_text : "(none)");
    }
}

TEST(ResFileDamaged, RefusedHeaders) {
    ResFileSpec good = spec_with({{RESFILE_MSG_CHARSET, "charset=utf8;language=en"}, {1, "one"}});
    std::vector<std::vector<unsigned char>> files;
    files.push_back({});                                 // empty
    files.push_back(std::vector<unsigned char>(19, 0));  // shorter than the header
    std::vector<unsigned char> whole = build_resfile(good).bytes;
    // A correct header missing its last byte, so that the size alone can refuse it.
    files.push_back(std::vector<unsigned char>(whole.begin(), whole.begin() + 19));
    ResFileSpec s = good;
    s.magic = 0x5345524F;  // the other byte order
    files.push_back(build_resfile(s).bytes);
    s = good;
    s.byte_order = 0x78563412;
    files.push_back(build_resfile(s).bytes);
    s = good;
    s.third_word = 1;
    files.push_back(build_resfile(s).bytes);
    s = good;
    s.widths[1] = 7;  // 15 bits
    files.push_back(build_resfile(s).bytes);
    s = good;
    s.widths[2] = 1;  // 17 bits
    files.push_back(build_resfile(s).bytes);
    ResImage img = build_resfile(good);
    // Byte 16 holds the root offset, which must be below the file size; equal to it is already
    // refused.
    img.put_u32(16, static_cast<uint32_t>(img.bytes.size()));  // root at the end
    files.push_back(img.bytes);
    img.put_u32(16, 0xFFFFFFFFu);
    files.push_back(img.bytes);

    TempDir dir;
    for (size_t i = 0; i < files.size(); ++i) {
        UTTYResFile f;
        EXPECT_EQ(f.Open(dir.write("bad.res", files[i]).c_str()), 0) << "case " << i;
        EXPECT_FALSE(f.is_open());
        // By now any refused image has been unmapped, so the lookup must stop at the open flag.
        EXPECT_EQ(get(f, 1), "<none>");
    }
    UTTYResFile f;
    EXPECT_EQ(f.Open(dir.file("missing.res").c_str()), 0);
    EXPECT_EQ(f.Open(dir.path().c_str()), 0);  // a directory
    EXPECT_EQ(f.Open(static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(f.Open(static_cast<const TYResFileImage*>(nullptr), 100), 0);
}

// Files that open but whose offsets or counts lead outside them. Each ends exactly on a page
// boundary, so a read past its end would fault instead of reading zeros.
TEST(ResFileDamaged, OffsetsOutsideTheFileGiveNoMessage) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    ResFileSpec s;
    // 0x0101 and 0x0102 share a second-level table and 0x0201 has its own, so damage to one path
    // can leave the other whole.
    s.texts = {{RESFILE_MSG_CHARSET, "charset=utf8;language=en"},
               {0x0101, "first"},
               {0x0102, "second"},
               {0x0201, "third"}};
    s.pad_to_multiple = page;
    ResImage base = build_resfile(s);
    const uint32_t size = static_cast<uint32_t>(base.bytes.size());

    // damage patches a fresh copy of the image, and id is the number whose path it breaks. A leaf
    // offset of size - 1 fails because the two count bytes would end at size + 1. A second-level
    // table at size - 2 puts entry 1 at size + 2, past the end before it is read.
    struct Case {
        const char* what;
        void (*damage)(ResImage& img, uint32_t size);
        unsigned id;
    } cases[] = {
        {"leaf offset past the end",
         [](ResImage& img, uint32_t size) { img.put_u32(img.last_entry[0x0101], size + 8); }, 0x0101},
        {"leaf offset on the last byte",
         [](ResImage& img, uint32_t size) { img.put_u32(img.last_entry[0x0101], size - 1); }, 0x0101},
        {"leaf count past the end",
         [](ResImage& img, uint32_t size) {
             // The count itself is readable at size - 4, but 2 + 100 bytes from there end at size
             // + 98.
             img.put_u32(img.last_entry[0x0101], size - 4);
             img.put_u16(size - 4, 100);
         },
         0x0101},
        {"leaf count of the maximum", [](ResImage& img, uint32_t) { img.put_u16(img.leaf[0x0102], 0xFFFF); },
         0x0102},
        {"second-level table past the end",
         [](ResImage& img, uint32_t size) { img.put_u32(img.root + 4 * 0x02, size - 2); }, 0x0201},
        {"second-level table far past the end",
         [](ResImage& img, uint32_t) { img.put_u32(img.root + 4 * 0x01, 0xFFFFFFF0u); }, 0x0102},
        {"root table running past the end", [](ResImage& img, uint32_t size) { img.put_u32(16, size - 8); },
         0x0201},
    };
    TempDir dir;
    for (const Case& c : cases) {
        ResImage img = base;
        c.damage(img, size);
        ASSERT_EQ(img.bytes.size(), size);
        UTTYResFile f;
        // These files open because the header check asks only that the root lie below the size. A
        // root of size - 8 passes it, but the entry for upper byte 0x02 would start at size, so
        // the walk stops there.
        ASSERT_EQ(f.Open(dir.write("hostile.res", img.bytes).c_str()), 1) << c.what;
        EXPECT_EQ(get(f, c.id), "<none>") << c.what;
        // A number whose path is intact is still found.
        if (c.id != 0x0201 && std::string(c.what).find("root") == std::string::npos) {
            EXPECT_EQ(get(f, 0x0201), "third") << c.what;
        }
    }
}

TEST(ResFileName, BaseNameFollowsLanguageFlagsAndCharset) {
    // The en and es rows get no suffix whatever the operating system's charset, de and fr get
    // _utf8 even under ISO-8859-1, and ja falls back to _utf8 when the charset is not one of its
    // own.
    struct Case {
        const char* label;
        unsigned flags;
        const char* os_charset;
        const char* name;
    } cases[] = {
        {"en", 0, "Windows-31J", "dbrqen17.res"},
        {"en", RESFILE_PRODUCT, "UTF-8", "dbrqen_kx17.res"},
        {"ja", 0, "Windows-31J", "dbrqja17_sjis.res"},
        {"ja", 0, "Shift_JIS", "dbrqja17_sjis.res"},
        {"ja", RESFILE_PRODUCT, "EUC-JP", "dbrqja_kx17_eucjis.res"},
        {"ja", 0, "ISO-8859-1", "dbrqja17_utf8.res"},
        {"zh", 0, "GBK", "dbrqzh17_cp936.res"},
        {"zh", 0, "GB18030", "dbrqzh17_cp936.res"},
        {"zh", 0, "GB2312", "dbrqzh17_eucgb.res"},
        {"zh", 0, "UTF-8", "dbrqzh17_utf8.res"},
        {"de", 0, "ISO-8859-1", "dbrqde17_utf8.res"},
        {"fr", 0, "ISO-8859-1", "dbrqfr17_utf8.res"},
        {"es", 0, "UTF-8", "dbrqes17.res"},
    };
    for (const Case& c : cases) {
        ScopedEnv cs("KXCHARSET", c.os_charset);
        char name[80];
        UTTYResFile::GetResourceFileBaseName(name, sizeof name, c.label, c.flags);
        EXPECT_STREQ(name, c.name) << c.label << " " << c.os_charset;
    }
    // Room for five characters and the terminator, so the name stops inside the label. The size 0
    // call then leaves that earlier result in place.
    char small[6] = "#####";
    UTTYResFile::GetResourceFileBaseName(small, sizeof small, "en", 0);
    EXPECT_STREQ(small, "dbrqe");
    UTTYResFile::GetResourceFileBaseName(small, 0, "en", 0);
    EXPECT_STREQ(small, "dbrqe");
}

TEST(ResFileSearch, ResourceDirectoryIsFinalAndTheCurrentDirectoryIsNeverSearched) {
    ResFileSpec s = spec_with({{RESFILE_MSG_CHARSET, "charset=utf8;language=en"}, {1, "from file"}});
    std::vector<unsigned char> bytes = build_resfile(s).bytes;
    TempDir with_file, empty, exe_dir, cwd;
    with_file.write("dbrqen17.res", bytes);
    exe_dir.write("res/dbrqen17.res", bytes);
    // A valid file in the current directory, so that a search there would turn the cases expecting
    // no file into hits.
    cwd.write("dbrqen17.res", bytes);
    ScopedEnv root("KXDIR17", nullptr);

    struct Case {
        const char* res_dir;
        const char* dir_executable;
        bool found;
        std::string expected_dir;
    } cases[] = {
        {with_file.path().c_str(), nullptr, true, with_file.path()},
        {empty.path().c_str(), exe_dir.path().c_str(), false, ""},  // the answer of VORN_RES_DIR is final
        {"", exe_dir.path().c_str(), true, exe_dir.path() + "/res"},
        {nullptr, exe_dir.path().c_str(), true, exe_dir.path() + "/res"},
        {nullptr, nullptr, false, ""},
        {".", nullptr, false, ""},  // relative: never resolved against the current directory
    };
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);
    for (const Case& c : cases) {
        ScopedEnv a("VORN_RES_DIR", c.res_dir);
        ScopedEnv b("DIR_EXECUTABLE", c.dir_executable);
        UTTYResFile f;
        char path[4097];
        int found = f.find_resource_file(path, sizeof path, "en", 0);
        EXPECT_EQ(found, c.found ? 1 : 0) << (c.res_dir ? c.res_dir : "-");
        EXPECT_EQ(f.Open("en", 0), c.found ? 1 : 0);
        if (c.found) {
            EXPECT_EQ(std::string(path), c.expected_dir + "/dbrqen17.res");
            EXPECT_EQ(get(f, 1), "from file");
        }
    }
    ASSERT_EQ(chdir(old_cwd), 0);

    // The installation root's "res/" directory is searched before VORN_RES_DIR.
    TempDir install;
    install.write("res/dbrqen17.res", bytes);
    ScopedEnv r("KXDIR17", (install.path() + "///").c_str());
    // An empty directory here would end the search without a hit if it were asked before the root.
    ScopedEnv a("VORN_RES_DIR", empty.path().c_str());
    char path[4097];
    UTTYResFile f;
    EXPECT_EQ(f.find_resource_file(path, sizeof path, "en", 0), 1);
    EXPECT_EQ(std::string(path), install.path() + "/res/dbrqen17.res");
    EXPECT_EQ(f.Open("no-such-language", 0), 0);
    EXPECT_EQ(f.Open(static_cast<const LanguageInfo*>(nullptr), 0), 0);

    // An entry of PATH whose files cannot be looked at (here a link that leads to itself, as an
    // unsearchable folder does for a user) is skipped: the resource directory is still tried.
    TempDir odd;
    // Following a link to itself fails with ELOOP, so access checks below it fail for every user,
    // root included.
    ASSERT_EQ(symlink(odd.file("loop").c_str(), odd.file("loop").c_str()), 0);
    ScopedEnv no_root("KXDIR17", nullptr);
    ScopedEnv p("PATH", (odd.file("loop") + ":/usr/bin").c_str());
    ScopedEnv res("VORN_RES_DIR", with_file.path().c_str());
    EXPECT_EQ(f.find_resource_file(path, sizeof path, "en", 0), 1);
    EXPECT_EQ(std::string(path), with_file.path() + "/dbrqen17.res");
}

TEST(ResFileLifecycle, ReopeningClosesTheFirstFile) {
    TempDir dir;
    std::string a = dir.write("a.res", build_resfile(spec_with({{1, "a"}})).bytes);
    std::string b = dir.write("b.res", build_resfile(spec_with({{2, "b"}})).bytes);
    UTTYResFile f;
    ASSERT_EQ(f.Open(a.c_str()), 1);
    ASSERT_EQ(f.Open(b.c_str()), 1);
    EXPECT_EQ(get(f, 1), "<none>");
    EXPECT_EQ(get(f, 2), "b");
    // Closing comes before the open attempt, so a missing file costs the one that was open.
    EXPECT_EQ(f.Open(dir.file("none.res").c_str()), 0);
    EXPECT_FALSE(f.is_open());
    EXPECT_EQ(get(f, 2), "<none>");
}
