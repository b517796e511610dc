// Names of the old and new database files, the character set and collation read from the
// unloaded database, and names placed beside the new database.
#include "dbtools/unload/names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbtools/unload/unload_test_util.h"
#include "esqlrt.h"
#include "testkit/esql_db.h"
#include "utils/locale/catalogue/custom_collation_info.h"
#include "utils/locale/langstring.h"

namespace {

// Adds to the run session a way to plant log names in the cache, so the tests need no database
// that really has a log or mirror.
class UnloadNames : public unload_test::RunSession {
  protected:
    // The object is kept in run_.names because GetFullyQualifiedFileName looks for it there.
    dbunload_names& names() {
        if (!run_.names) run_.names = new dbunload_names;
        return *run_.names;
    }
    // The old database's log (and mirror) as the server would report them.
    void old_logs(const char* log, const char* mirror) {
        // Only the system-set entry of the old database is filled, which is the one gen_log_names
        // reads. Call this before init and on a fresh object, since it overwrites the pointers
        // without freeing them. DBAlloc matches the DBFree in preset and the destructor.
        dbunload_names& n = names();
        n.log_name.names[1] = static_cast<char*>(DBAlloc(strlen(log) + 1));
        strcpy(n.log_name.names[1], log);
        if (mirror) {
            n.mirror_name.names[1] = static_cast<char*>(DBAlloc(strlen(mirror) + 1));
            strcpy(n.mirror_name.names[1], mirror);
        }
    }
    // Makes null comparable and printable, as a std::string cannot be built from a null pointer.
    static std::string str(const char* s) { return s ? s : "(null)"; }
};

TEST_F(UnloadNames, InPlaceNewNamesEndInR) {
    connect();
    db_.rebuild_in_place = 1;
    // This flag is what makes init skip the presets and get_name add the letter.
    run_.flags |= UNLOAD_IN_PLACE;
    old_logs("/data/db.log", nullptr);
    names().init(&run_);
    // Nothing was preset, so this name comes from the server through the old connection.
    EXPECT_EQ(str(names().File(NAME_OS_CHARSET, 0)), path_);
    EXPECT_EQ(str(names().File(NAME_OS_CHARSET, 1)), path_ + "R");
    EXPECT_EQ(str(names().File(NAME_DB_CHARSET, 1)), path_ + "R");
    EXPECT_EQ(str(names().LogName(NAME_OS_CHARSET, 1)), "/data/db.logR");
}

// The rows cover a log named after the database, a given name without an extension, and one that
// keeps its own extension.
TEST_F(UnloadNames, ReloadNamesTheNewDatabasesLogs) {
    struct Case {
        const char* reload_log;
        bool mirror;
        const char* log;
        const char* mirror_name;
    } cases[] = {
        {nullptr, true, "new.log", "new.mlg"},
        {"x", true, "x.log", "new.mlg"},
        {"x.trn", false, "x.trn", "(null)"},
    };
    connect();
    for (const Case& c : cases) {
        // init works once per object, so each row needs a new one to have its options read.
        delete run_.names;
        run_.names = nullptr;
        db_.reload_database_file = "/data/new.db";
        db_.reload_log_file = c.reload_log;
        old_logs("/old/old.log", c.mirror ? "/old/old.mlg" : nullptr);
        names().init(&run_);
        EXPECT_EQ(str(names().File(NAME_OS_CHARSET, 1)), "/data/new.db");
        // The preset replaces the old entries, so even a request for the old database's file gives
        // the new path.
        EXPECT_EQ(str(names().File(NAME_DB_CHARSET, 0)), "/data/new.db");
        EXPECT_EQ(str(names().LogName(NAME_OS_CHARSET, 0)), c.log);
        // No new slot is filled here; the request falls back to the preset old entry.
        EXPECT_EQ(str(names().LogName(NAME_DB_CHARSET, 1)), c.log);
        // Without a mirror nothing is preset and the answer would come from the server, so the
        // last row's mirror name is not compared.
        if (c.mirror) {
            EXPECT_EQ(str(names().LogMirrorName(NAME_OS_CHARSET, 1)), c.mirror_name);
        }
    }
}

// No log is planted, so gen_log_names sees what the server reports and must return before making
// "new.log". Null and empty both count as no log.
TEST_F(UnloadNames, WithoutALogNoLogNamesAreMade) {
    connect();
    db_.reload_database_file = "/data/new.db";
    names().init(&run_);
    const char* log = names().LogName(NAME_OS_CHARSET, 1);
    EXPECT_TRUE(log == nullptr || *log == '\0') << log;
}

// Only the first name lacks a separator and takes the directory of "/data/new.db"; the absolute
// and the relative path come back unchanged.
TEST_F(UnloadNames, BareNamesGoBesideTheNewDatabase) {
    connect();
    db_.reload_database_file = "/data/new.db";
    names().init(&run_);
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {{"main.kx", "/data/main.kx"}, {"/raw/dev1", "/raw/dev1"}, {"sub/x.kx", "sub/x.kx"}};
    for (const Case& c : cases) {
        char* full = GetFullyQualifiedFileName(&run_, c.name);
        EXPECT_EQ(str(full), c.expected);
        ut_free(full);
    }
    EXPECT_EQ(GetFullyQualifiedFileName(&run_, nullptr), nullptr);
    EXPECT_STREQ(GetMs_filename(&run_), "new_main_store.kx");
    // A name given in the options replaces the default and is returned as it stands.
    db_.new_kx_main_file = "/kx/main.kx";
    EXPECT_STREQ(GetMs_filename(&run_), "/kx/main.kx");
}

TEST_F(UnloadNames, CharacterSetIsReadOrDerived) {
    // A known Charset property wins, even with a mapping table present. The other rows report an
    // unknown set and have no mapping table, which leaves the collation's digits: 1252 gives a
    // known set, "UCA" has none, and 999 gives a label the catalogue lacks.
    struct Case {
        const char* charset;
        bool mappings;
        const char* collation;
        const char* expected;
        unsigned derived;
    } cases[] = {
        {"windows-1252", true, "1252LATIN1", "windows-1252", 0},
        {"no-such-set", false, "1252LATIN1", "cp1252", 1},
        {"no-such-set", false, "UCA", "(null)", 1},
        {"no-such-set", false, "999XYZ", "(null)", 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        testkit::EsqlDbSpec spec;
        spec.char_set = c.charset;
        spec.with_mappings = c.mappings;
        spec.collation_label = c.collation;
        std::string file = dir_.file("cs" + std::to_string(n++) + ".db"), error;
        ASSERT_TRUE(testkit::make_esql_database(file, spec, &error)) << error;
        std::string connect = "UID=DBA;PWD=sql;DBF=" + file;
        // Each row opens its own database here instead of using connect, because the character set
        // is fixed when the file is made.
        run_.old_conn = InitCursorState(&db_, nullptr, connect.c_str(), 0);
        ASSERT_TRUE(run_.old_conn);
        // Starts at a value the function never sets, so a derived left unwritten would show.
        unsigned derived = 7;
        // With a null label the function has to read the Collation property itself.
        char* label = ExtractUnloadCharset(&run_, nullptr, derived);
        EXPECT_EQ(str(label), c.expected) << c.charset << " " << c.collation;
        EXPECT_EQ(derived, c.derived) << c.charset << " " << c.collation;
        ut_free(label);
        FiniCursorState(run_.old_conn);
        // Cleared so that the run does not keep a pointer to a closed connection.
        run_.old_conn = nullptr;
    }
}

TEST_F(UnloadNames, CollationDefinitionAsHexadecimal) {
    connect();
    char* hex = nullptr;
    char* label = nullptr;
    ASSERT_EQ(ExtractUnloadCollation(&run_, &hex, &label), 1);
    ASSERT_TRUE(hex);
    EXPECT_EQ(str(label), "UCA");
    std::string h = hex;
    // "0x" takes two characters, and each byte of the two-byte version and of the record takes two
    // more.
    EXPECT_EQ(h.size(), 2 + 2 * (2 + sizeof(a_custom_collation_info)));
    EXPECT_EQ(h.substr(0, 6), "0x0200");    // the record's version, little-endian
    EXPECT_EQ(h.substr(6, 8), "55434100");  // "UCA", terminated
    ut_free(hex);
    ut_free(label);
}

// A database whose collation is the catalogue's own legacy collation needs no definition in the
// new one; any difference in its order, description or character set does.
TEST_F(UnloadNames, OnlyACollationUnlikeTheCataloguesOwnNeedsItsDefinition) {
    const char* const label = "1252LATIN1";
    const CollationInfo* row = UTLocale::GetCollationInfoFromLabel(label);
    ASSERT_TRUE(row);
    a_packed_collation_order packed;
    // The packed form is what SYSCOLLATION stores, so the catalogue's own bytes can be planted in
    // a test database.
    ASSERT_TRUE(row->dbinit__get_packed_legacy_collation(&packed));
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&packed);
    const std::vector<uint8_t> own(bytes, bytes + sizeof packed);
    char text[129] = {};
    row->get_description(OSLangString, text, sizeof text);
    const std::string description = text;  // as the message source gives it, perhaps empty
    std::vector<uint8_t> changed = own;
    // Flips a single bit, the smallest difference the comparison has to notice.
    changed[200] ^= 1;
    // The changed order and description fail only at the final text comparison. The other
    // character set is refused earlier, when its entry differs from the catalogue's, and the
    // unknown label at the first lookup.
    struct Case {
        const char* what;
        const char* label;
        std::vector<uint8_t> order;
        std::string description;
        const char* charset;
        bool catalogues;
    } cases[] = {
        {"the catalogue's own", label, own, description, "windows-1252", true},
        {"named by another label of its set", label, own, description, "cp1252", true},
        {"one byte of the order", label, changed, description, "windows-1252", false},
        {"the description", label, own, description + " (ours)", "windows-1252", false},
        {"another character set", label, own, description, "iso-8859-1", false},
        {"a label the catalogue lacks", "1252OURS", own, description, "windows-1252", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::EsqlDbSpec spec;
        spec.collation_label = c.label;
        spec.collation_name = c.description;
        spec.collation_order = c.order;
        spec.char_set = c.charset;
        const std::string file = dir_.file("coll" + std::to_string(n++) + ".db");
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(file, spec, &error)) << error;
        run_.old_conn = InitCursorState(&db_, nullptr, ("UID=DBA;PWD=sql;DBF=" + file).c_str(), 0);
        ASSERT_TRUE(run_.old_conn);
        char* hex = nullptr;
        char* got = nullptr;
        // The definition goes through a real database and back, so the extraction and the
        // comparison are tested together.
        ASSERT_EQ(ExtractUnloadCollation(&run_, &hex, &got), 1);
        EXPECT_EQ(IsCatalogueCollation(got, hex), c.catalogues);
        ut_free(hex);
        ut_free(got);
        FiniCursorState(run_.old_conn);
        run_.old_conn = nullptr;
    }
    EXPECT_FALSE(IsCatalogueCollation(label, nullptr));
    // This has the right prefix but ends before the character set label, so it must be refused by
    // its length.
    EXPECT_FALSE(IsCatalogueCollation(label, "0x02"));
}

}  // namespace
