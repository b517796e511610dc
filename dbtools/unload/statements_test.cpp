// UNLOAD and LOAD TABLE texts for sets of run settings, as exact texts.
#include "dbtools/unload/statements.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "utils/ut_alloc.h"

namespace {

// The defaults describe a plain, ordered unload from a new catalogue, so a case names only what
// differs. Designated initializers must follow declaration order: moving a field here can stop the
// case tables from compiling.
struct Settings {
    bool new_catalogue = true;
    bool unordered = false;
    char escape = '\\';
    bool compress = false;
    const char* key = nullptr;
    const char* algorithm = nullptr;
    const char* reload_file = nullptr;
    bool in_place = false;
};

class Statements : public ::testing::Test {
  protected:
    // Both structures are rebuilt from zero, so nothing set by one case of a table leaks into the
    // next.
    void apply(const Settings& s) {
        db_ = an_unload_db{};
        run_ = an_unload_info{};
        run_.db = &db_;
        run_.flags = s.new_catalogue ? uint32_t{UNLOAD_NEW_CATALOGUE} : 0u;
        run_.escape = s.escape;
        // A charset given for the run keeps encoding_clause away from GetTableCharset, which would
        // need a connection; old_conn is null in these tests.
        run_.unload_charset = const_cast<char*>("windows-1252");
        db_.unordered = s.unordered;
        db_.compress_data = s.compress;
        // The key is copied into the fixture because the setting points at writable characters
        // that must outlive this call. A null key stays null, since the builder decides on
        // encryption by the pointer alone.
        key_ = s.key ? s.key : "";
        db_.encryption_key = s.key ? &key_[0] : nullptr;
        db_.encryption_algorithm = s.algorithm;
        db_.reload_database_file = s.reload_file;
        db_.rebuild_in_place = s.in_place;
    }
    std::string unload(const char* owner, const char* table, const char* file, const char* select = nullptr) {
        a_dynb out{};
        MakeUnloadStatement(&run_, &out, owner, table, file, select);
        std::string text(out.data, out.length);
        // The terminator has to be there without being counted in the length.
        EXPECT_EQ(out.data[out.length], '\0');
        dynb_fini(&out);
        return text;
    }
    std::string load(const char* owner, const char* table, const char* file, unsigned checkpoint_off) {
        a_dynb out{};
        // The table id and the extra text are null because MakeLoadTable leaves both parameters
        // unnamed and unread.
        MakeLoadTable(&run_, &out, owner, table, nullptr, file, nullptr, checkpoint_off);
        std::string text(out.data, out.length);
        dynb_fini(&out);
        return text;
    }

    an_unload_db db_{};
    an_unload_info run_{};
    std::string key_;
};

// Each case changes a few settings and compares the whole text, so the order and spacing of
// clauses are checked too. The old catalogue swaps TEXT for ASCII and drops ENCODING; a '~' escape
// adds its clause just before ENCODING. Quoting doubles a quote inside a name, and both the
// apostrophe and the backslash in a file name. The two rebuild cases set compression and a key,
// and expect neither in the text.
TEST_F(Statements, UnloadTextsFollowTheSettings) {
    const std::string plain_tail = "QUOTES ON ESCAPES ON DELIMITED BY ',' ";
    struct Case {
        const char* name;
        Settings s;
        const char* owner;
        const char* table;
        const char* file;
        std::string expected;
    } cases[] = {
        {"plain",
         {},
         "U",
         "T",
         "/d/1.dat",
         "UNLOAD TABLE \"U\".\"T\" TO '/d/1.dat' FORMAT TEXT ORDER ON " + plain_tail +
             "ENCODING 'windows-1252'"},
        {"old catalogue",
         {.new_catalogue = false},
         "U",
         "T",
         "/d/1.dat",
         "UNLOAD TABLE \"U\".\"T\" TO '/d/1.dat' FORMAT ASCII ORDER ON " + plain_tail},
        {"escape ~",
         {.escape = '~'},
         "U",
         "T",
         "/d/1.dat",
         "UNLOAD TABLE \"U\".\"T\" TO '/d/1.dat' FORMAT TEXT ORDER ON " + plain_tail +
             "\tESCAPE CHARACTER '~'\nENCODING 'windows-1252'"},
        {"unordered",
         {.unordered = true},
         "U",
         "T",
         "/d/1.dat",
         "UNLOAD TABLE \"U\".\"T\" TO '/d/1.dat' FORMAT TEXT ORDER OFF " + plain_tail +
             "ENCODING 'windows-1252'"},
        {"quotes in names and file",
         {},
         "o\"wn",
         "ta\"b",
         "/d/it's\\x.dat",
         "UNLOAD TABLE \"o\"\"wn\".\"ta\"\"b\" TO '/d/it''s\\\\x.dat' FORMAT TEXT ORDER ON " + plain_tail +
             "ENCODING 'windows-1252'"},
        {"compressed and encrypted",
         {.compress = true, .key = "k'ey", .algorithm = "AES256"},
         "U",
         "T",
         "f",
         "UNLOAD TABLE \"U\".\"T\" TO 'f' FORMAT TEXT ORDER ON " + plain_tail +
             "ENCODING 'windows-1252'COMPRESSED ENCRYPTED KEY 'k''ey' ALGORITHM 'AES256' "},
        {"key without algorithm",
         {.key = "k"},
         "U",
         "T",
         "f",
         "UNLOAD TABLE \"U\".\"T\" TO 'f' FORMAT TEXT ORDER ON " + plain_tail +
             "ENCODING 'windows-1252'ENCRYPTED KEY 'k' "},
        {"reload into a new file",
         {.compress = true, .key = "k", .reload_file = "new.db"},
         "U",
         "T",
         "f",
         "UNLOAD TABLE \"U\".\"T\" TO 'f' FORMAT TEXT ORDER ON " + plain_tail + "ENCODING 'windows-1252'"},
        {"rebuild in place",
         {.compress = true, .key = "k", .in_place = true},
         "U",
         "T",
         "f",
         "UNLOAD TABLE \"U\".\"T\" TO 'f' FORMAT TEXT ORDER ON " + plain_tail + "ENCODING 'windows-1252'"},
    };
    for (const Case& c : cases) {
        apply(c.s);
        EXPECT_EQ(unload(c.owner, c.table, c.file), c.expected) << c.name;
    }
}

// The select takes the place of TABLE and the quoted name. Two blanks precede TO because the
// filter ends with one and the " TO " piece starts with another, as happens with a filter from
// BuildSelect.
TEST_F(Statements, ExtractionUnloadsItsSelect) {
    apply({});
    EXPECT_EQ(
        unload("U", "T", "f", "SELECT \"a\" FROM \"U\".\"T\" WHERE (x) "),
        "UNLOAD SELECT \"a\" FROM \"U\".\"T\" WHERE (x)  TO 'f' FORMAT TEXT ORDER ON QUOTES ON ESCAPES ON "
        "DELIMITED BY ',' ENCODING 'windows-1252'");
}

// The ORDER word is the opposite of the one the UNLOAD text carries under the same settings. WITH
// CHECKPOINT OFF appears just in the first case, the one passing 1. The last case spells the names
// DBO and Vz_User to show that the match ignores case while the quoted names keep their spelling.
TEST_F(Statements, LoadTextsFollowTheSettings) {
    const std::string head = "LOAD TABLE \"U\".\"T\" \n\tFROM '/d/1.dat'\n\tFORMAT 'TEXT' QUOTES ON\n";
    const std::string tail = "\tCHECK CONSTRAINTS OFF COMPUTES OFF\n\tSTRIP OFF DELIMITED BY ','\n";
    struct Case {
        const char* name;
        Settings s;
        const char* owner;
        const char* table;
        unsigned checkpoint_off;
        std::string expected;
    } cases[] = {
        {"ordered",
         {},
         "U",
         "T",
         1,
         head + "\tORDER OFF ESCAPES ON\n" + tail + "\tWITH CHECKPOINT OFF\n\tENCODING 'windows-1252'"},
        {"unordered: the loader sorts",
         {.unordered = true},
         "U",
         "T",
         0,
         head + "\tORDER ON ESCAPES ON\n" + tail + "\tENCODING 'windows-1252'"},
        {"escape ~",
         {.escape = '~'},
         "U",
         "T",
         0,
         head + "\tORDER OFF ESCAPES ON\n\tESCAPE CHARACTER '~'\n" + tail + "\tENCODING 'windows-1252'"},
        {"defaults for the synchronisation tables",
         {},
         "DBO",
         "Vz_User",
         0,
         "LOAD TABLE \"DBO\".\"Vz_User\" \n\tFROM '/d/1.dat'\n\tDEFAULTS ON\n\tFORMAT 'TEXT' QUOTES ON\n"
         "\tORDER OFF ESCAPES ON\n" +
             tail + "\tENCODING 'windows-1252'"},
    };
    for (const Case& c : cases) {
        apply(c.s);
        EXPECT_EQ(load(c.owner, c.table, "/d/1.dat", c.checkpoint_off), c.expected) << c.name;
    }
}

// The byte 0xa7 guards the unsigned comparison: taken as a signed char it would be refused. 0x7f
// needs its own test in the function, as it lies above the control range below 0x20.
TEST(EscapeCharacter, QuotesAndControlCharactersAreRefused) {
    struct Case {
        char c;
        bool allowed;
    } cases[] = {{'\\', true}, {'~', true},   {'#', true},   {'\xa7', true}, {'\'', false},
                 {'"', false}, {'\n', false}, {'\t', false}, {'\0', false},  {'\x7f', false}};
    // The failure message prints the code as a number, since several of these characters are
    // unprintable.
    for (const Case& c : cases) EXPECT_EQ(EscapeCharacterAllowed(c.c), c.allowed) << int(c.c);
}

}  // namespace
