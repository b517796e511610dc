/*
 * Creates a small database for each group of settings, connects to it and compares the loaded
 * collation with what those settings should give. The fixture owns the files and the single
 * connection, which open replaces each time. Cases differ in label, case, accent and the presence
 * of mappings; the last test makes chosen statements fail to reach the fallbacks.
 */
#include "dbtools/support/load_collation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/conv/locale.h"

namespace {

// Gives the order as bytes, the form in which the spec holds it, so one vector can both fill a
// database and check the result.
std::vector<uint8_t> bytes_of(const a_packed_collation_order& p) {
    const auto* b = reinterpret_cast<const uint8_t*>(&p);
    return std::vector<uint8_t>(b, b + sizeof p);
}

class LoadCollation : public ::testing::Test {
  protected:
    void open(const testkit::EsqlDbSpec& spec) {
        // The counter gives each database of a test its own file, db1.db, db2.db and so on.
        std::string path = dir_.file("db" + std::to_string(++n_) + ".db"), error;
        ASSERT_TRUE(testkit::make_esql_database(path, spec, &error)) << error;
        // The old connection is ended before ca_ is cleared, since clearing would lose what
        // db_fini needs.
        if (connected_) db_fini(&ca_);
        ca_ = _sqlca{};
        ASSERT_NE(db_init(&ca_), 0);
        ASSERT_EQ(db_string_connect(&ca_, ("UID=DBA;PWD=sql;DBF=" + path).c_str()), 1);
        connected_ = true;
    }
    void TearDown() override {
        // A test whose open did not get as far as connecting has nothing to end.
        if (connected_) db_fini(&ca_);
    }
    testkit::TempDir dir_;
    _sqlca ca_{};
    bool connected_ = false;
    int n_ = 0;
};

// The legacy order with 'x' and 'X' weighted below every letter, so that a collation built from
// the catalogue's own order would tell itself apart.
a_packed_collation_order altered_latin1() {
    a_packed_collation_order p;
    EXPECT_TRUE(CollationInfo::dbinit__get_packed_legacy_collation("1252LATIN1", &p));
    // Both weight tables are changed, so the altered order shows whether or not the database
    // respects case.
    for (unsigned char ch : {'x', 'X'}) {
        p.weight_case[ch] = 1;
        p.weight_nocase[ch] = 1;
    }
    return p;
}

TEST_F(LoadCollation, SettingsOrderAndCharsetFollowTheDatabase) {
    const a_packed_collation_order altered = altered_latin1();
    struct Case {
        const char* label;
        char case_sensitivity;
        // No value leaves the accent setting to follow case: N expects n, and Y expects y.
        std::optional<char> accent;
        bool with_mappings;
        const char* want_label;
        unsigned want_charset;
        // The first two are the letters kept in the collation; the third is the 0 or 1 handed back
        // through case_sensitive.
        uint32_t want_case, want_accent, want_case_out;
        bool abc_equal;  // "abc" and "ABC" compare equal
    } cases[] = {
        {"1252LATIN1", 'N', std::nullopt, true, "1252LATIN1", CSID_WINDOWS_1252, 'n', 'n', 0, true},
        {"1252LATIN1", 'Y', std::nullopt, true, "1252LATIN1", CSID_WINDOWS_1252, 'A', 'y', 1, false},
        {"1252LATIN1", 'N', 'F', true, "1252LATIN1", CSID_WINDOWS_1252, 'n', 'f', 0, true},
        {"1252LATIN1", 'N', 'Y', true, "1252LATIN1", CSID_WINDOWS_1252, 'n', 'y', 0, true},
        {"1252LATIN1", 'N', 'N', true, "1252LATIN1", CSID_WINDOWS_1252, 'n', 'n', 0, true},
        // Unknown label, no mappings table: "C" on US-ASCII with the stored order.
        {"NOSUCHCOLL", 'N', std::nullopt, false, "C", CSID_US_ASCII, 'n', 'n', 0, true},
        {"NOSUCHCOLL", 'Y', 'N', false, "C", CSID_US_ASCII, 'A', 'n', 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.case_sensitivity);
        testkit::EsqlDbSpec spec;
        spec.collation_label = c.label;
        spec.case_sensitivity = c.case_sensitivity;
        spec.accent_sensitivity = c.accent;
        spec.with_mappings = c.with_mappings;
        spec.collation_order = bytes_of(altered);
        open(spec);
        // 99 is neither possible answer, so a 0 or 1 afterwards proves that the loader wrote it.
        uint32_t case_out = 99;
        a_packed_collation_order order_out{};
        UTCollation* coll = ut_load_collation(nullptr, &ca_, &case_out, &order_out);
        ASSERT_NE(coll, nullptr);
        EXPECT_STREQ((*coll)->collation()->_label, c.want_label);
        EXPECT_EQ((*coll)->charset()->id(), c.want_charset);
        EXPECT_EQ((*coll)->_case, c.want_case);
        EXPECT_EQ((*coll)->_accent, c.want_accent);
        EXPECT_EQ((*coll)->_punct, uint32_t('p'));
        EXPECT_EQ(case_out, c.want_case_out);
        EXPECT_EQ(bytes_of(order_out), spec.collation_order);
        EXPECT_EQ((*coll)->trancmp("abc", "ABC") == 0, c.abc_equal);
        // With weight 1 the letter x sorts before a; the catalogue's own order would put a first.
        EXPECT_LT((*coll)->trancmp("x", "a"), 0) << "the stored order decides";
        ut_free_collation(coll);
    }
}

TEST_F(LoadCollation, IcuCollationTakesItsCharsetFromTheMappings) {
    struct Case {
        char case_sensitivity;
        std::optional<char> accent;
        bool with_mappings;
        unsigned want_charset;
        bool abc_equal;
    } cases[] = {
        {'N', std::nullopt, true, CSID_UTF8, true},
        {'Y', std::nullopt, true, CSID_UTF8, false},
        {'N', std::nullopt, false, CSID_US_ASCII, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.case_sensitivity) + (c.with_mappings ? " mapped" : " unmapped"));
        testkit::EsqlDbSpec spec;
        // The UCA row brings no charset of its own, so the loader has to look in the mappings;
        // without them it ends at US-ASCII.
        spec.collation_label = "UCA";
        spec.case_sensitivity = c.case_sensitivity;
        spec.accent_sensitivity = c.accent;
        spec.with_mappings = c.with_mappings;
        // The second row belongs to another collation and must not be picked: only the row of the
        // default collation counts.
        spec.mappings = {{"UCA", "UTF-8", "UTF8"}, {"1252LATIN1", "windows-1252", "Cp1252"}};
        open(spec);
        UTCollation* coll = ut_load_collation(nullptr, &ca_);
        ASSERT_NE(coll, nullptr);
        EXPECT_STREQ((*coll)->collation()->_label, "UCA");
        EXPECT_EQ((*coll)->charset()->id(), c.want_charset);
        // Comparisons need the ICU shim, which the test runner puts on LD_LIBRARY_PATH.
        if (Locale.icu() != nullptr && Locale.icu()->loaded()) {
            EXPECT_EQ((*coll)->trancmp("abc", "ABC") == 0, c.abc_equal);
            EXPECT_LT((*coll)->trancmp("a", "b"), 0);
        }
        ut_free_collation(coll);
    }
}

TEST_F(LoadCollation, MappingByJavaLabelWhenTheCharsetLabelIsUnknown) {
    testkit::EsqlDbSpec spec;
    spec.collation_label = "UCA";
    // The first label names no known charset, so the lookup goes on to the second, UTF8.
    spec.mappings = {{"UCA", "no-such-charset", "UTF8"}};
    open(spec);
    UTCollation* coll = ut_load_collation(nullptr, &ca_);
    ASSERT_NE(coll, nullptr);
    EXPECT_EQ((*coll)->charset()->id(), CSID_UTF8);
    ut_free_collation(coll);
}

TEST_F(LoadCollation, FailingStatements) {
    testkit::EsqlDbSpec spec;
    spec.collation_label = "UCA";
    spec.mappings = {{"UCA", "UTF-8", "UTF8"}};
    open(spec);
    {
        // The first statement failing gives nothing at all.
        testkit::EsqlControlScope scope;
        // The pattern repeats the beginning of the loader's first SELECT, so a change to that text
        // has to be made here too.
        testkit::esql_script_error("SELECT collation_order*", 0, SQLE_ERROR, "boom");
        uint32_t case_out = 99;
        EXPECT_EQ(ut_load_collation(nullptr, &ca_, &case_out), nullptr);
        // The value set before the call is still there, as outputs are written only on success.
        EXPECT_EQ(case_out, 99u);
    }
    // The later ones fall back to US-ASCII.
    for (const char* pattern : {"SELECT COUNT(*)*", "SELECT cs_label*"}) {
        SCOPED_TRACE(pattern);
        testkit::EsqlControlScope scope;
        // The database does map UCA to UTF-8, so US-ASCII can only come from the failed statement.
        // The count and the label query are failed in turn.
        testkit::esql_script_error(pattern, 0, SQLE_TABLE_NOT_FOUND, "gone");
        UTCollation* coll = ut_load_collation(nullptr, &ca_);
        ASSERT_NE(coll, nullptr);
        // Losing the charset does not cost the collation: the row found by label stays.
        EXPECT_STREQ((*coll)->collation()->_label, "UCA");
        EXPECT_EQ((*coll)->charset()->id(), CSID_US_ASCII);
        ut_free_collation(coll);
    }
    ut_free_collation(nullptr);
}

}  // namespace
