/*
 * Checks how level texts, numbers and parameters turn into a level, its flags, names and error
 * text, and that copied levels keep their own texts. The tables build a fresh level for each case,
 * so no case depends on the one before.
 */
#include "security/encrypt_level.h"

#include <gtest/gtest.h>

#include <string>

#include "utils/config/conn_tables.h"
#include "utils/ut_alloc.h"

namespace {

// Makes null comparable and printable; building a std::string from a null pointer is undefined.
std::string str(const char* s) {
    return s ? s : "(null)";
}

TEST(EncryptLevel, LevelTexts) {
    // name is what get_level_name gives, not the word in the text: "tls" gives "rsa_tls". A
    // refused TLS type leaves level 0 from the constructor but shows "Unknown", while the
    // unrecognised "aes" ends as "none".
    struct Case {
        const char* text;
        int result;
        unsigned level;
        const char* name;
        const char* error;
        bool tls, fips;
    } cases[] = {
        {"tls(tls_type=rsa;fips=on)", 1, 4, "rsa_tls_fips", nullptr, true, true},
        {"tls", 1, 3, "rsa_tls", nullptr, true, false},
        {"TLS(fips=no)", 1, 3, "rsa_tls", nullptr, true, false},
        {"tls(fips=yes)", 1, 4, "rsa_tls_fips", nullptr, true, true},
        {"tls(tls_type=ecc)", 0, 0, "Unknown", "ecc", true, false},
        {"tls(tls_type=ecc;fips=yes)", 0, 0, "Unknown", "ecc", true, true},
        {"SIMPLE", 1, 1, "simple", nullptr, false, false},
        {"none", 1, 0, "none", nullptr, false, false},
        {"aes", 0, 0, "none", "aes", false, false},
        {"tls(tls_type=rsa),simple", 1, 3, "rsa_tls", nullptr, true, false},
        // The type the stream is asked for decides, also where the parameters read badly otherwise.
        {"tls(tls_type=0rsa;fips=yes\xd0\xd0)", 0, 0, "Unknown", "0rsa", true, false},
        // No element at all, or no list: refused, the level as it was.
        {"", 0, 0, "none", nullptr, false, false},
        {"tls(unclosed", 0, 0, "none", nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // 0u matches the unsigned constructor exactly, so the level starts as a known "none".
        // Refused lists must leave just that.
        c_encrypt_level l(0u, nullptr);
        EXPECT_EQ(l.set_level(c.text), c.result);
        {
            EXPECT_EQ(l.level(), c.level);
            EXPECT_EQ(str(l.get_level_name()), c.name);
            EXPECT_EQ(str(l.error_text()), str(c.error));
            EXPECT_EQ(l.is_tls(), c.tls);
            EXPECT_EQ(l.is_fips(), c.fips);
        }
    }
    c_encrypt_level unchanged("simple", nullptr);
    // A null text counts as no change and succeeds, unlike the empty text in the table.
    EXPECT_EQ(unchanged.set_level(static_cast<const char*>(nullptr)), 1);
    EXPECT_EQ(unchanged.level(), 1u);
}

TEST(EncryptLevel, NumbersAndParameters) {
    c_encrypt_level level(2u, nullptr);
    EXPECT_TRUE(level.known());
    EXPECT_TRUE(level.is_tls());
    EXPECT_EQ(level.get_level_name(), nullptr);  // TLS, but no name of its own
    EXPECT_EQ(level.name(), nullptr);

    c_encrypt_level tls("tls",
                        "tls_type=rsa;identity=/keys/id.pem;trusted_certificates=/keys/ca.pem;unknown=1");
    // Row 4 is the identity and row 0 the trusted certificates. The unrecognised key at the end of
    // the text must not spoil the parse.
    EXPECT_EQ(str(tls.find_parm(4)), "/keys/id.pem");
    EXPECT_EQ(str(tls.find_parm(0)), "/keys/ca.pem");
    EXPECT_EQ(tls.find_parm(13), nullptr);
    c_encrypt_level none("none", nullptr);
    EXPECT_EQ(none.find_parm(0), nullptr);
}

TEST(EncryptLevel, CopiesOwnTheirParameters) {
    c_encrypt_level original("tls", "identity=/a.pem");
    original.set_mutual_authentication(1);
    c_encrypt_level copy(original);
    EXPECT_EQ(copy.level(), 3u);
    EXPECT_EQ(copy.mutual_authentication(), 1u);
    EXPECT_EQ(str(copy.name()), "tls");
    // Replaces the copy's text only. The original still has to give /a.pem, which would fail if
    // the two shared a buffer.
    copy.set_parms("identity=/b.pem");
    EXPECT_EQ(str(copy.find_parm(4)), "/b.pem");
    EXPECT_EQ(str(original.find_parm(4)), "/a.pem");

    c_encrypt_level assigned("simple", nullptr);
    // Set before the assignment to show that the assignment does not clear it.
    assigned._set_error_str("kept");
    assigned = original;
    EXPECT_EQ(assigned.level(), 3u);
    EXPECT_EQ(str(assigned.name()), "simple");  // name and error text stay
    EXPECT_EQ(str(assigned.error_text()), "kept");
    EXPECT_EQ(str(assigned.find_parm(4)), "/a.pem");
}

TEST(EncryptLevel, AlgorithmNameOfALevel) {
    struct Case {
        const char* name;
        const char* parms;
        const char* algorithm;
        uint32_t fips;
    } cases[] = {
        {"tls", nullptr, "rsa", 0},
        {"TLS", "tls_type=ecc;FIPS=yes", "ecc", 1},
        {"simple", "fips=yes", "simple", 0},
    };
    for (const Case& c : cases) {
        c_encrypt_level level(c.name, c.parms);
        // Starts at 9, which no case expects, so the function must write the value itself.
        uint32_t fips = 9;
        char* name = TYCI_LevelAlgorithmName(level, &fips);
        EXPECT_EQ(str(name), c.algorithm);
        EXPECT_EQ(fips, c.fips);
        // The name is a new text that the caller has to free.
        ut_free(name);
    }
    c_encrypt_level numbered(3u, nullptr);
    // A level made from a number has no name to give, and the FIPS pointer may be null.
    EXPECT_EQ(TYCI_LevelAlgorithmName(numbered, nullptr), nullptr);
}

}  // namespace
