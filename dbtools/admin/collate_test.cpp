/*
 * Checks the collation writer from its single emitters up to a whole run against a database.
 * Emitters write to a stdio stream, so a small in-memory stream turns their output into text that
 * the tests compare with the expected words. Whole bodies start from tables made by
 * BuildCollateTables or from a stored legacy order and pass through EmitCollationBody. The round
 * trip then reads the text back and compares the resulting tables with the source. The last test
 * runs CollateDatabase over a live session with write and sync failures injected.
 */
#include "dbtools/admin/collate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testkit/collation_compare.h"
#include "testkit/conn_fixture.h"
#include "testkit/disk_full.h"
#include "testkit/files.h"
#include "utils/etc/collation_file.h"

namespace {

// What an emitter writes into a memory file.
class Memory {
  public:
    Memory() : f_(open_memstream(&data_, &size_)) {}
    // The stream is closed before the buffer is freed, because fclose still flushes into the
    // buffer. The buffer from open_memstream belongs to the caller and is released with free.
    ~Memory() {
        if (f_) std::fclose(f_);
        std::free(data_);
    }
    FILE* f() { return f_; }
    std::string text() {
        // open_memstream brings data_ and size_ up to date only on a flush or close, so without
        // this flush the string could miss the latest output. Taking size_ bytes keeps an embedded
        // zero byte in the text.
        std::fflush(f_);
        return std::string(data_, size_);
    }

  private:
    // data_ and size_ must stay declared before f_. Members are initialised in declaration order,
    // and open_memstream stores the addresses of these two; initialisers that ran after it would
    // overwrite what it had set.
    char* data_ = nullptr;
    size_t size_ = 0;
    FILE* f_;
};

// Gives the emitter a fresh stream for each call, so no text carries over between checks. An
// emitter reports success with 0; the check is an EXPECT because an ASSERT cannot be used in a
// function that returns a value.
template <class Emit>
std::string emitted(Emit emit) {
    Memory m;
    EXPECT_EQ(emit(m.f()), 0);
    return m.text();
}

TEST(CollateEmitters, CharactersLabelsAndSeparators) {
    // Characters that mean something in the file's syntax, such as space, quote, comma, colon and
    // backslash, are expected in quotes, and 0, 9, 127 and 255 as hex whatever the flag says.
    // hex_high changes only the other high bytes: 0xE4 is written raw without it and as \xE4 with
    // it, while '~' stays plain.
    const struct {
        unsigned char byte;
        bool hex_high;
        const char* want;
    } chars[] = {
        {'A', false, " A"},     {' ', false, " ' '"},   {'\'', false, " '''"},   {',', false, " ','"},
        {':', false, " ':'"},   {'\\', false, " '\\'"}, {'\t', false, " \\x09"}, {0, false, " \\x00"},
        {127, false, " \\x7F"}, {255, false, " \\xFF"}, {0xE4, false, " \xE4"},  {0xE4, true, " \\xE4"},
        {0x80, true, " \\x80"}, {'~', true, " ~"},
    };
    for (const auto& c : chars)
        EXPECT_EQ(emitted([&](FILE* f) { return EmitChar(f, c.byte, c.hex_high); }), c.want) << int(c.byte);
    EXPECT_EQ(emitted([](FILE* f) { return EmitCharSeparator(f); }), ",");
    // The label is the position in decimal, padded to three digits. The separator on its own has
    // the same width, five spaces and a colon, so the entries line up.
    EXPECT_EQ(emitted([](FILE* f) { return EmitDestLabel(f, 7); }), "\\d007:");
    EXPECT_EQ(emitted([](FILE* f) { return EmitLabelSeparator(f); }), "     :");
    // The last argument is the position written before. 8 directly follows 7 and takes the short
    // form, while 9 leaves a gap and needs its number. Position 0 after -1 gets its number too, so
    // the first line is always labelled.
    EXPECT_EQ(emitted([](FILE* f) { return EmitOptionalLabel(f, 8, 7); }), "     :");
    EXPECT_EQ(emitted([](FILE* f) { return EmitOptionalLabel(f, 9, 7); }), "\\d009:");
    EXPECT_EQ(emitted([](FILE* f) { return EmitOptionalLabel(f, 0, -1); }), "\\d000:");
    EXPECT_EQ(emitted([](FILE* f) { return EmitNL(f); }), "\n");
    unsigned char props[256] = {};
    // Three neighbouring bytes must fold into the range 41-43, while 61 and FF stand alone. No
    // byte has the 0x40 bit, so the second check gets empty brackets.
    props[0x41] = props[0x42] = props[0x43] = props[0x61] = props[0xFF] = 0x20;
    EXPECT_EQ(emitted([&](FILE* f) { return WriteCharacterProperty(f, props, "alpha:", 0x20); }),
              "    alpha: [\\x41-\\x43,\\x61,\\xff]\n");
    EXPECT_EQ(emitted([&](FILE* f) { return WriteCharacterProperty(f, props, "digit:", 0x40); }),
              "    digit: []\n");
}

TEST(CollateEmitters, TitleFromTheCatalogueOrTheMapping) {
    a_collation_mapping m;
    m.cs_label = "cs";
    m.case_label = "case";
    m.caseless_label = "caseless";
    m.jdk_label = "jdk";
    // With no catalogue row in the mapping, the title takes the four labels set above. The
    // underline is as wide as the title: one percent sign and an equals sign for each remaining
    // character.
    EXPECT_EQ(emitted([&](FILE* f) { return EmitCollationLabel(f, "MINE", "my own", m); }),
              "Collation MINE (my own) (cs) (case) (caseless) (jdk)\n"
              "%===================================================\n");
    // Starting from a fresh mapping drops the four labels, so what the title now says can come
    // only from the catalogue row.
    m = a_collation_mapping();
    m.info = UTLocale::GetCollationInfoFromLabel("1252LATIN1");
    ASSERT_NE(m.info, nullptr);
    std::string text = emitted([&](FILE* f) { return EmitCollationLabel(f, "1252LATIN1", "Western", m); });
    std::string title = text.substr(0, text.find('\n'));
    std::string want =
        std::string("Collation 1252LATIN1 (Western) (") + m.info->_charset->primary_label() + ")";
    EXPECT_EQ(title.compare(0, want.size(), want), 0) << title;
    EXPECT_EQ(text, title + "\n%" + std::string(title.size() - 1, '=') + "\n");
    // A row without a charset writes its charset texts empty.
    m.info = UTLocale::GetCollationInfoFromLabel("UCA");
    ASSERT_NE(m.info, nullptr);
    text = emitted([&](FILE* f) { return EmitCollationLabel(f, "UCA", "", m); });
    // The first empty pair is the empty name passed in, the second the charset that this row
    // lacks.
    const std::string empty_charset = "Collation UCA () () (";
    EXPECT_EQ(text.compare(0, empty_charset.size(), empty_charset), 0) << text;
}

TEST(CollateEmitters, AFileThatRefusesWritesIsReported) {
    FILE* full = std::fopen("/dev/full", "w");
    if (!full) GTEST_SKIP() << "no /dev/full";
    // Without buffering each write reaches the device at once and its error comes back to the
    // emitter. With a buffer these few bytes would be accepted in memory and the failure would
    // show only at a later flush.
    std::setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_NE(EmitChar(full, 'A', false), 0);
    EXPECT_NE(EmitDestLabel(full, 1), 0);
    EXPECT_NE(EmitNL(full), 0);
    a_packed_collation_order t;
    ASSERT_TRUE(BuildCollateTables(nullptr, 0, &t));
    EXPECT_NE(EmitCollationBody(full, t, false, false), 0);
    std::fclose(full);
}

TEST(CollateTables, LengthsAndDerivedTables) {
    std::vector<unsigned char> order(1280);
    // Each block of 256 bytes runs backwards, so a stored value differs from the derived one: 'A'
    // (65) is stored as 190, while the derived weight is 65 and the derived lower case is 97. The
    // checks below can thus tell which source filled a table.
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<unsigned char>(255 - i % 256);
    for (size_t length : {0, 256, 1024, 1280}) {
        SCOPED_TRACE(length);
        a_packed_collation_order t;
        ASSERT_TRUE(BuildCollateTables(length ? order.data() : nullptr, length, &t));
        // The length decides how much comes from the stored order: 256 bytes give the weights,
        // 1024 the case tables as well and 1280 the classes too. What is not stored is derived.
        EXPECT_EQ(t.weight_case['A'], length ? 255 - 'A' : 'A');
        EXPECT_EQ(t.lower['A'], length >= 1024 ? 255 - 'A' : 'a');
        EXPECT_EQ(t.upper['a'], length >= 1024 ? 255 - 'a' : 'A');
        EXPECT_EQ(t.lower['a'], length >= 1024 ? 255 - 'a' : 'a');
        // The derived classes are bits: 0x40 for digits, 0x80 for white space and 0x20 for
        // letters. A high byte such as 0xE4 gets none of them.
        EXPECT_EQ(t.char_class['5'], length == 1280 ? 255 - '5' : 0x40);
        if (length < 1280) {
            EXPECT_EQ(t.char_class['\t'], 0x80);
            EXPECT_EQ(t.char_class['z'], 0x20);
            EXPECT_EQ(t.char_class[0xE4], 0);
        }
    }
    a_packed_collation_order t;
    // Only the exact lengths are accepted; one byte short or one byte over is refused rather than
    // cut or padded.
    for (size_t length : {1, 255, 300, 1279, 1281})
        EXPECT_FALSE(BuildCollateTables(order.data(), length, &t));
    // Without a stored order the high bytes take the built-in positions.
    ASSERT_TRUE(BuildCollateTables(nullptr, 0, &t));
    EXPECT_EQ(t.weight_case[0x7F], 0x7F);
    // A built-in position need not be the byte's own: 0x80 goes to 0x43, the code of 'C', and 0xED
    // to 0x59, the code of 'Y', while 0x7F and 0xFF keep their own.
    EXPECT_EQ(t.weight_case[0x80], 0x43);
    EXPECT_EQ(t.weight_case[0xD5], 0x31);
    EXPECT_EQ(t.weight_case[0xED], 0x59);
    EXPECT_EQ(t.weight_case[0xFF], 0xFF);
}

std::string body(const a_packed_collation_order& t, bool empty_positions, bool hex_high) {
    return emitted([&](FILE* f) { return EmitCollationBody(f, t, empty_positions, hex_high); });
}

TEST(CollateBody, SharedPositionsCaseFormsAndSections) {
    std::vector<unsigned char> order(256);
    for (unsigned b = 0; b < 256; ++b) order[b] = static_cast<unsigned char>(b);
    // Moving 'a' to position 65 and '@' to position 63 makes two shared positions and leaves 97
    // and 64 empty.
    order['a'] = 'A';
    order['@'] = '?';
    a_packed_collation_order t;
    ASSERT_TRUE(BuildCollateTables(order.data(), order.size(), &t));
    std::string text = body(t, false, false);
    // Each entry is a character followed by its lower and upper case forms. Position 65 carries
    // its number because 64 is empty and was left out, so the line before it is 63.
    EXPECT_NE(text.find("\n\\d065: A a A, a a A\n"), std::string::npos);
    EXPECT_NE(text.find("\n     : ':'\n"), std::string::npos);  // 58 follows 57
    EXPECT_NE(text.find("\n     : \\x09\n"), std::string::npos);
    EXPECT_EQ(text.find("\\d064"), std::string::npos);
    EXPECT_EQ(text.find("\\d097"), std::string::npos);
    EXPECT_EQ(text.compare(0, 12, "\\d000: \\x00\n"), 0);
    // The order holds only weights, so these classes are the derived ones. A single-byte collation
    // has one encoding line that covers the whole byte range.
    const std::string tail =
        "\nEncodings:\n    [\\x00-\\xff]\n\nProperties:\n    space: [\\x09-\\x0d,\\x20]\n"
        "    digit: [\\x30-\\x39]\n    alpha: [\\x41-\\x5a,\\x61-\\x7a]\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // Empty positions get their label alone, and the next position its short label.
    text = body(t, true, false);
    EXPECT_NE(text.find("\n     : ?, @\n     :\n     : A a A, a a A\n"), std::string::npos) << text;
}

TEST(CollateBody, MultibyteLeadBytesGetTheirEncodingLines) {
    a_packed_collation_order t;
    ASSERT_TRUE(CollationInfo::dbinit__get_packed_legacy_collation("932JPN", &t));
    std::string text = body(t, false, true);
    size_t at = text.find("\nEncodings:\n");
    ASSERT_NE(at, std::string::npos);
    // Cuts out the encodings section alone, so a match cannot come from the positions before it or
    // the properties after it.
    std::string enc = text.substr(at, text.find("\nProperties:") - at);
    EXPECT_NE(enc.find("    [\\x00-\\x80,"), std::string::npos) << enc;
    EXPECT_NE(enc.find("][\\x00-\\xff]\n"), std::string::npos) << enc;
    // The lead bytes form a two-part line, first byte then any second byte. A third part would
    // claim three-byte characters, which this collation must not get.
    EXPECT_EQ(enc.find("][\\x00-\\xff][\\x00-\\xff]"), std::string::npos) << enc;
}

// What the writer writes, the reader reads back into an order that the frame compares with, cases
// and classes as the source does.
TEST(CollateRoundTrip, FilesReadBackIntoTheSameCollation) {
    struct Source {
        const char* label;
        size_t length;  // of the stored order; the rest derived
    };
    // The sources cover each accepted length, 1280, 1024, 256 and 0. With length 0 no stored order
    // is passed and the label serves only for the title and the catalogue row.
    for (const Source& s : {Source{"1252LATIN1", 1280}, Source{"1252BIN", 1280}, Source{"932JPN", 1280},
                            Source{"1251CYR", 1024}, Source{"850LATIN1", 256}, Source{"1252LATIN1", 0}}) {
        const CollationInfo* row = UTLocale::GetCollationInfoFromLabel(s.label);
        ASSERT_NE(row, nullptr) << s.label;
        a_packed_collation_order stored, t;
        ASSERT_TRUE(CollationInfo::dbinit__get_packed_legacy_collation(s.label, &stored));
        // Up to 1280 bytes are read from the start of weight_case, so this relies on the tables
        // lying back to back in the structure, in the order BuildCollateTables expects.
        ASSERT_TRUE(BuildCollateTables(s.length ? stored.weight_case : nullptr, s.length, &t));
        // The two low bits of the variant are the two options of EmitCollationBody: bit 1 writes
        // empty positions, bit 2 writes high bytes in hex. Values 0 to 3 cover every combination,
        // and none of them may change what is read back.
        for (int variant = 0; variant < 4; ++variant) {
            SCOPED_TRACE(std::string(s.label) + " " + std::to_string(s.length) + " " +
                         std::to_string(variant));
            a_collation_mapping m;
            m.info = row;
            Memory file;
            ASSERT_EQ(EmitCollationLabel(file.f(), s.label, "name", m), 0);
            ASSERT_EQ(EmitCollationBody(file.f(), t, variant & 1, variant & 2), 0);
            std::string text = file.text();
            a_packed_collation_order back;
            char label[32];
            a_collation_file_error error = {};
            ASSERT_TRUE(ReadCollationDefinition(text.data(), text.size(), &back, label, sizeof label, &error))
                << error.line << ": " << error.reason;
            EXPECT_STREQ(label, s.label);
            EXPECT_EQ(std::memcmp(back.weight_case, t.weight_case, 256), 0);
            EXPECT_EQ(std::memcmp(back.lower, t.lower, 256), 0);
            EXPECT_EQ(std::memcmp(back.upper, t.upper, 256), 0);
            EXPECT_EQ(std::memcmp(back.char_class, t.char_class, 256), 0);
            // The byte comparisons above cover the tables; this one also runs the comparison code
            // on the source and the tables read back.
            EXPECT_EQ(testkit::compare_collations_by_frame(row, t, back), "");
        }
    }
}

}  // namespace

class CollateOutput : public testkit::ConnSession {};

// The definition file is written through the file layer: a disk that fills at any byte, or a file
// whose bytes cannot be made to last before it takes the name, fails the run and leaves the earlier
// file as it was, with nothing beside it.
TEST_F(CollateOutput, AFullDiskLeavesTheEarlierFile) {
    const std::string out = dir_.file("collation.txt");
    // The parameter record keeps plain pointers into this string and the output name, so both must
    // live until the last run below.
    const std::string connect = connect_string();
    const std::string earlier = "the earlier definition\n";
    testkit::write_file(out, std::vector<uint8_t>(earlier.begin(), earlier.end()));
    a_collate_parms p{};
    p.version = DB_TOOLS_VERSION_NUMBER;
    p.connectparms = connect.c_str();
    p.output_file = out.c_str();
    p.errorrtn = p.msgrtn = p.confirmrtn = testkit::Captured::on_error;
    p.flags = COLLATE_FLAG_NO_CONFIRM | COLLATE_FLAG_QUIET;
    // The sizes stop the writing at different points, from before the first byte to some way into
    // the text. The -1 is no size: it selects the round in which syncing fails.
    for (long room : {0L, 1L, 700L, 2500L, -1L}) {
        SCOPED_TRACE(room < 0 ? "no sync" : "room for " + std::to_string(room) + " bytes");
        if (room < 0) {
            // The injected failure lasts only for this block, so the checks after it and the next
            // round work with a normal disk.
            testkit::SyncFails fails;
            EXPECT_EQ(CollateDatabase(&p), 1);
        } else {
            testkit::DiskFullAfter full(room);
            EXPECT_EQ(CollateDatabase(&p), 1);
        }
        EXPECT_EQ(testkit::read_text(out), earlier);
        for (const std::string& f : testkit::entries(dir_.path()))
            EXPECT_EQ(f.find("collation.txt.part"), std::string::npos) << f;
    }
    // The same record now succeeds, which shows that the failures above came from the injected
    // faults and not from the parameters.
    EXPECT_EQ(CollateDatabase(&p), 0);
    EXPECT_NE(testkit::read_text(out), earlier);
}
