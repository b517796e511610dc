/*
 * Checks the reading, searching, erasing and copying of embedded version records against real
 * files in a temporary directory. The tests build a record with the testkit writer, put filler
 * bytes around it, write it out and parse it back, so offsets and lengths are checked against a
 * known layout. Malformed variants must be refused as a whole. The last test turns to the
 * library's own record and, where it is present, to the built shared library.
 */
#include "utils/os/version_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "kxversion.h"
#include "testkit/resfile_writer.h"
#include "testkit/version_record_writer.h"

namespace {

using testkit::TempDir;
using testkit::version_record_bytes;
using testkit::version_record_of;
using Bytes = std::vector<unsigned char>;

// The filler on both sides holds no marker bytes, so a hit can only come from the record. Passing
// 0 for after makes the file end exactly where the record ends, which the truncation and
// end-of-file tests depend on.
Bytes padded(size_t before, const Bytes& record, size_t after = 64) {
    Bytes out(before, 'x');
    out.insert(out.end(), record.begin(), record.end());
    out.insert(out.end(), after, 'y');
    return out;
}

// The record lives on the heap because its entries point into its own body: handing on the
// unique_ptr leaves the struct where it is, so those pointers stay valid. A null result means that
// no record was accepted.
std::unique_ptr<tc> parse(const std::string& path, int follow = 1) {
    auto r = std::make_unique<tc>();
    if (!__Get_dbversion_info(path.c_str(), r.get(), follow)) return nullptr;
    return r;
}

TEST(VersionRecord, FindsRecordWhereverItLies) {
    TempDir dir;
    // "A8B2" names two items, A with 8 data bytes and B with 2. Their data lies back to back, so A
    // gets 1 to 8 and B starts at 9.
    Bytes record =
        version_record_bytes(version_record_of(17, 1, 2, 2061, "A8B2", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // Start of file, spanning the first block boundary at every offset of the kept tail, and deep.
    for (size_t before :
         {size_t(0), size_t(8192 - 21), size_t(8192 - 10), size_t(8192 - 1), size_t(3 * 8192 + 5)}) {
        std::string path = dir.write("f" + std::to_string(before), padded(before, record));
        auto r = parse(path);
        ASSERT_TRUE(r) << before;
        // The marker is 16 bytes long and the body starts right after it. With 5 filler bytes
        // after three blocks of 8192, the marker begins at 24581 and the offset is 24597.
        EXPECT_EQ(r->offset, static_cast<int64_t>(before + 16));
        // The lower-case key must find VERSION_MAJOR, since key lookup ignores ASCII case.
        EXPECT_STREQ(__Find_arg(r.get(), "version_major"), "17");
        EXPECT_STREQ(__Find_arg(r.get(), "BUILD_NUMBER"), "2061");
        ASSERT_EQ(r->ext_count, 2u);
        EXPECT_EQ(r->ext[0].item[0], 'A');
        EXPECT_EQ(r->ext[0].length, 8u);
        EXPECT_EQ(r->ext[0].data[0], 1);
        EXPECT_EQ(r->ext[1].data[0], 9);
        EXPECT_EQ(__Find_ext_index(r.get(), "B"), 1);
        EXPECT_EQ(r->total_length, record.size() - 16);
        int v[4] = {};
        EXPECT_EQ(GetOTYUnixVer(path.c_str(), &v[0], &v[1], &v[2], &v[3]), 1);
        EXPECT_EQ(v[3], 2061);
    }
}

TEST(VersionRecord, MarkerNotFollowedByModuleIsSkipped) {
    TempDir dir;
    // A complete 16-byte marker followed by NOPE instead of MODULE. The search has to go on past
    // this false hit and reach the real record behind it.
    Bytes first = {'@', '@', '=', '=', 'V', 'e', 'r', 's', 'i', 'o', 'n',
                   '=', '=', '@', '1', '@', 'N', 'O', 'P', 'E', 0,   0};
    Bytes real = version_record_bytes(version_record_of(1, 2, 3, 4));
    Bytes file = first;
    file.insert(file.end(), real.begin(), real.end());
    auto r = parse(dir.write("f", padded(10, file)));
    ASSERT_TRUE(r);
    EXPECT_STREQ(__Find_arg(r.get(), "VERSION_PATCH"), "3");
}

TEST(VersionRecord, RefusesMalformedBodies) {
    TempDir dir;
    testkit::VersionRecordSpec too_many = version_record_of(1, 2, 3, 4);
    // The base record already has five entries, so 100 more make 105 and exceed
    // VERSION_RECORD_MAX_ENTRIES.
    for (int i = 0; i < 100; ++i) too_many.entries.push_back("K" + std::to_string(i) + "=v");
    testkit::VersionRecordSpec equals_in_value = version_record_of(1, 2, 3, 4);
    // A second "=" within one text is refused rather than taken as part of the value.
    equals_in_value.entries.push_back("A=b=c");
    testkit::VersionRecordSpec empty_key = version_record_of(1, 2, 3, 4);
    empty_key.entries.push_back("=v");
    testkit::VersionRecordSpec key_without_equals = version_record_of(1, 2, 3, 4);
    key_without_equals.entries.push_back("KEY");
    // Item A claims 4000 bytes of extension data, but none is supplied with it.
    testkit::VersionRecordSpec slice_past_end = version_record_of(1, 2, 3, 4, "A4000");
    const testkit::VersionRecordSpec cases[] = {too_many, equals_in_value, empty_key, key_without_equals,
                                                slice_past_end};
    int n = 0;
    for (const auto& spec : cases) {
        // No filler follows the record here, so trailing bytes cannot pass for the extension data
        // that the last case claims.
        EXPECT_FALSE(parse(dir.write("c" + std::to_string(n), padded(3, version_record_bytes(spec), 0))))
            << n;
        ++n;
    }
    // An entry cut by the end of the file.
    Bytes cut = version_record_bytes(version_record_of(1, 2, 3, 4));
    cut.resize(cut.size() - 4);
    EXPECT_FALSE(parse(dir.write("cut", padded(0, cut, 0))));
    // No marker at all, and a file shorter than a marker.
    EXPECT_FALSE(parse(dir.write("none", Bytes(20000, 'z'))));
    EXPECT_FALSE(parse(dir.write("short", Bytes(5, 'z'))));
    // dir.file only forms a path and creates nothing, so this is the case of a file that cannot be
    // opened.
    EXPECT_FALSE(parse(dir.file("missing")));
}

// The counterpart of the cut entry above: when the last entry is whole, the end of the file may
// stand in for the end of the list. All five entries must still be counted.
TEST(VersionRecord, ListEndingAtEndOfFileIsValid) {
    TempDir dir;
    testkit::VersionRecordSpec spec = version_record_of(5, 6, 7, 8);
    spec.end_list = false;
    auto r = parse(dir.write("f", padded(0, version_record_bytes(spec), 0)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->count, 5u);
}

TEST(VersionRecord, LinksRefusedUnlessFollowed) {
    TempDir dir;
    std::string path = dir.write("f", padded(0, version_record_bytes(version_record_of(1, 2, 3, 4))));
    std::string link = dir.file("link");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_FALSE(parse(link, 0));
    EXPECT_TRUE(parse(link, 1));
    // Refusing links concerns the link itself; the same record read through its regular path is
    // accepted with follow set to 0.
    EXPECT_TRUE(parse(path, 0));
}

TEST(VersionRecord, ZapErasesEntryAndExtensionInPlace) {
    TempDir dir;
    std::string path = dir.write(
        "f", padded(100, version_record_bytes(version_record_of(17, 1, 2, 2061, "A4", {9, 9, 9, 9}))));
    auto r = parse(path);
    ASSERT_TRUE(r);
    // The key is given in lower case and still matches BUILD_NUMBER, while "A" selects the
    // extension item of that name.
    EXPECT_EQ(__Zap_dbversion_info(path.c_str(), r.get(), "build_number", "A"), 1);
    auto again = parse(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(__Find_arg(again.get(), "BUILD_NUMBER"), nullptr);
    EXPECT_EQ(again->count, r->count);  // the erased entry is still an entry
    // Index 4 is the erased BUILD_NUMBER. Its bytes are now 0x01, so no "=" is left to split it
    // and equals is null.
    EXPECT_EQ(again->entries[4].equals, nullptr);
    // Only the name character is overwritten. The length 4 stays, so the item still spans its four
    // data bytes, now zero.
    EXPECT_STREQ(__Find_arg(again.get(), "EXTENSIONS"), "?4");
    EXPECT_EQ(again->ext[0].data[0], 0);
    // The -1 values reveal any write to the outputs. VERSION_MAJOR is still in the file, yet v[0]
    // must stay -1 because BUILD_NUMBER is missing.
    int v[4] = {-1, -1, -1, -1};
    EXPECT_EQ(GetOTYUnixVer(path.c_str(), &v[0], &v[1], &v[2], &v[3]), 0);
    EXPECT_EQ(v[0], -1);
    // Nothing left to erase is success; a missing file is not.
    EXPECT_EQ(__Zap_dbversion_info(path.c_str(), again.get(), "BUILD_NUMBER", nullptr), 1);
    // MODULE is still present in the parsed record, so there is something to erase and the absent
    // file counts as a failure.
    EXPECT_EQ(__Zap_dbversion_info(dir.file("gone").c_str(), again.get(), "MODULE", nullptr), 0);
}

TEST(VersionRecord, CloneRebasesIntoItsOwnBody) {
    TempDir dir;
    auto r = parse(dir.write("f", padded(0, version_record_bytes(version_record_of(1, 2, 3, 4, "Z1", {7})))));
    ASSERT_TRUE(r);
    auto copy = std::make_unique<tc>();
    __Clone_dbversion_info(r.get(), copy.get());
    // The source is freed before the copy is read, so a pointer left aimed at the old body would
    // not go unnoticed by luck of the source still being there.
    r.reset();
    EXPECT_STREQ(__Find_arg(copy.get(), "VERSION_MINOR"), "2");
    EXPECT_EQ(copy->ext[0].data[0], 7);
    // Freed memory may still hold the old text, so the address range is checked as well as the
    // contents.
    EXPECT_TRUE(copy->entries[0].key >= copy->body && copy->entries[0].key < copy->body + sizeof copy->body);
}

TEST(VersionRecord, FindHelpers) {
    EXPECT_EQ(__Find_arg_index(nullptr, "A"), -1);
    EXPECT_STREQ(__Find_arg_safe(nullptr, "KEY", "fb"), "fb");
    auto r = std::make_unique<tc>();
    // A zeroed record has a count of 0, so each lookup misses and the fallback order shows: the
    // fallback if given, otherwise the key itself.
    memset(r.get(), 0, sizeof(tc));
    EXPECT_STREQ(__Find_arg_safe(r.get(), "KEY", nullptr), "KEY");
    EXPECT_STREQ(__Find_arg_safe(r.get(), "KEY", "fb"), "fb");
}

TEST(VersionRecord, FileVersionText) {
    TYFileVersion v;
    v.set(1, 2, 3, 4);
    EXPECT_EQ(v.set("17.1"), 0);
    EXPECT_STREQ(v.as_string(), "1.2.3.4");
    // The prefixes choose the base: 0x11 is 17 and 010 is octal 8.
    EXPECT_EQ(v.set("0x11.010.2.3"), 1);
    EXPECT_STREQ(v.as_string(), "17.8.2.3");
    EXPECT_EQ(v.set_from_file("/nonexistent/file"), 0);
}

TEST(VersionRecord, MapConnectError) {
    const std::pair<int, int> cases[] = {{-81, 9},   {-82, 7},   {-83, 7}, {-80, 11},
                                         {-100, 11}, {-840, 12}, {0, 9}};
    for (auto [code, want] : cases) EXPECT_EQ(MapConnectError(code), want) << code;
}

TEST(VersionRecord, OwnRecordCarriesTheBuildVersion) {
    size_t size = 0;
    const unsigned char* own = ut_own_version_record(&size);
    TempDir dir;
    auto r = parse(dir.write("own", padded(7, Bytes(own, own + size))));
    ASSERT_TRUE(r);
    TYFileVersion v;
    v.set(atoi(__Find_arg(r.get(), "VERSION_MAJOR")), atoi(__Find_arg(r.get(), "VERSION_MINOR")),
          atoi(__Find_arg(r.get(), "VERSION_PATCH")), atoi(__Find_arg(r.get(), "BUILD_NUMBER")));
    EXPECT_STREQ(v.as_string(), ut_library_version_text());
    EXPECT_STREQ(ut_library_version_text(), KX_VERSION_TEXT);
    EXPECT_EQ(r->ext_count, 1u);
    EXPECT_EQ(r->ext[0].length, 8u);
    // The product library keeps it through the link.
    std::string lib = std::string(KX_BUILD_DIR) + "/libkxtool17_r.so";
    // The library check is skipped when the file is not there or not readable, so the test can
    // also run without that build product.
    if (access(lib.c_str(), R_OK) == 0) {
        TYFileVersion from_lib;
        ASSERT_EQ(from_lib.set_from_file(lib.c_str()), 1);
        EXPECT_STREQ(from_lib.as_string(), KX_VERSION_TEXT);
    }
}

}  // namespace
