/*
 * Opens headers made by the test writer with each source of key, and checks the open code, the
 * record and, for several of them, that a sealed page can be read back. The fixture gives each
 * test its own secure store and a block cipher provider; a test fills the store, builds a writer
 * from a spec and passes its header through DoGetDbAttributes. An encrypter left by an open
 * belongs to the test, which releases it before the record is used again.
 */
#include "dbfile/key_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "dbfile/dbfile_access.h"
#include "dbfile/dbfile_layout.h"
#include "dbfile/page_encrypter.h"
#include "dbfile/page_transform.h"
#include "testkit/aes_ref.h"
#include "testkit/dbfile_writer.h"
#include "testkit/openssl_block_cipher.h"
#include "testkit/resfile_writer.h"

using testkit::DbEncryption;
using testkit::DbFileSpec;
using testkit::DbFileWriter;
using testkit::ScopedEnv;
using testkit::TempDir;

namespace {

// Consecutive byte values make keys that are easy to tell apart: bytes_of(0x70) is 0x70 to 0x8F.
// Values past 0xFF wrap to 0.
std::vector<uint8_t> bytes_of(uint8_t first, size_t n = 32) {
    std::vector<uint8_t> k(n);
    for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(first + i);
    return k;
}

// Lower case, as in root_key_hash, so that the two can be compared as text.
std::string hex(const std::vector<uint8_t>& b) {
    std::string s;
    char t[3];
    for (uint8_t x : b) {
        snprintf(t, sizeof t, "%02x", x);
        s += t;
    }
    return s;
}

class KeySetup : public ::testing::Test {
  protected:
    // Declared first and so destroyed last, after the members that work with paths inside it.
    TempDir dir;
    testkit::ScopedBlockCipherProvider crypto;
    std::string store;
    std::unique_ptr<ScopedEnv> path, inst;

    void SetUp() override {
        std::string instance = dir.file("inst");
        mkdir(instance.c_str(), 0700);
        std::string d = dir.path();
        // Parents come before children, since mkdir makes one level at a time.
        for (const char* p : {"/global", "/global/osb", "/global/osb/security", "/global/osb/security/vks"})
            mkdir((d + p).c_str(), 0700);
        store = d + "/global/osb/security/vks";
        path = std::make_unique<ScopedEnv>("LD_LIBRARY_PATH",
                                           (std::string(KX_BUILD_DIR) + "/platform/vks").c_str());
        inst = std::make_unique<ScopedEnv>("DIR_INSTANCE", instance.c_str());
    }

    // A file whose database key is wrapped with root. Version 2 has to agree with the "ROOTKEY/2"
    // records that the tests store.
    DbFileSpec root_spec(const std::vector<uint8_t>& root) {
        DbFileSpec s;
        s.caps = {1, 16, 64, 89, 91, 98};
        s.encryption = DbEncryption::root_key;
        s.root_key = root;
        s.root_key_version = 2;
        s.database_key = bytes_of(0x70);
        return s;
    }

    // The record of a header, and whether its encrypter opens page 1 of the same writer.
    UTErrorCode open(DbFileWriter& w, const char* key, a_dbtools_vars& vars, uint32_t instance = 0,
                     bool backup = false) {
        testkit::Page h = w.seal(w.header_page(), 0);
        // InitEncrypter makes an encrypter only where the record has none, so a pointer left from
        // an earlier open, released by now, must be cleared here.
        ClearDBToolsVars(&vars);
        a_cipher_error err;
        return DoGetDbAttributes(&vars, h.data(), key, &err, instance, backup);
    }
    // Seals a known page, decrypts it through the record and compares the result with the
    // original. This shows that the encrypter holds the right database key, not merely that the
    // open returned 0.
    bool reads_page(DbFileWriter& w, a_dbtools_vars& vars) {
        testkit::Page clear = w.table_page(1, {});
        testkit::Page stored = w.seal(clear, 1);
        if (DoDecrypt(&vars, stored.data(), 1, true).second != 0) return false;
        // Clears bits 5 and 6 of byte 6, which may differ between a sealed page and the clear one.
        stored[6] &= 0x9F;
        // The last 4 bytes are the checksum and are left out.
        return std::equal(clear.begin(), clear.end() - 4, stored.begin());
    }
};

// The same header is opened with the right root key in the store, with a wrong one, and with none.
TEST_F(KeySetup, RootKeyFromTheSecureStore) {
    std::vector<uint8_t> root = bytes_of(1);
    ASSERT_TRUE(
        testkit::write_vks_records(store, {testkit::vks_binary("OSB_SERVER/PERSISTENCE/ROOTKEY/2", root)}));
    DbFileWriter w(root_spec(root));
    a_dbtools_vars vars;
    UTErrorCode e = open(w, nullptr, vars);
    ASSERT_EQ(0, e.code);
    EXPECT_EQ(2u, vars.root_key_version);
    EXPECT_EQ(hex(testkit::sha256(root.data(), root.size())), std::string(vars.root_key_hash));
    EXPECT_TRUE(reads_page(w, vars));
    vars.encrypter->Release();

    // Another root key in the store: the marker does not come out.
    ASSERT_TRUE(testkit::write_vks_records(
        store, {testkit::vks_binary("OSB_SERVER/PERSISTENCE/ROOTKEY/2", bytes_of(9))}));
    // The key is found under the right version, so the fetch succeeds and the failure comes from
    // the marker.
    e = open(w, nullptr, vars);
    EXPECT_EQ(DBERR_WRONG_KEY, e.code);
    // The marker is compared before the page encrypter is made, so there is nothing to release.
    EXPECT_EQ(nullptr, vars.encrypter);
    // No root key of that version.
    ASSERT_TRUE(testkit::write_vks_records(store, {}));
    EXPECT_EQ(DBERR_CRYPTO, open(w, nullptr, vars).code);
}

TEST_F(KeySetup, WithoutAHasherTheRootKeyPathGoesOn) {
    std::vector<uint8_t> root = bytes_of(1);
    ASSERT_TRUE(
        testkit::write_vks_records(store, {testkit::vks_binary("OSB_SERVER/PERSISTENCE/ROOTKEY/2", root)}));
    // Copies the working provider and takes only the hash away, so the ciphers go on as before. It
    // is declared before the scope that points to it and therefore outlives it.
    a_block_cipher_provider no_hash = *testkit::OpenSSLBlockCipherProvider();
    no_hash.sha256 = nullptr;
    testkit::ScopedBlockCipherProvider p(&no_hash);
    DbFileWriter w(root_spec(root));
    a_dbtools_vars vars;
    ASSERT_EQ(0, open(w, nullptr, vars).code);
    // The hash keeps its cleared state, while the open and the page below still succeed.
    EXPECT_STREQ("", vars.root_key_hash);
    EXPECT_TRUE(reads_page(w, vars));
    vars.encrypter->Release();
}

TEST_F(KeySetup, BackupImageKeyChosenByItsDigest) {
    // The newest version, 2, holds another key and version 1 the wanted one, so the search has to
    // go on past a key that does not match.
    std::vector<uint8_t> wanted = bytes_of(0x20), newer = bytes_of(0x40);
    ASSERT_TRUE(testkit::write_vks_records(store, {testkit::vks_text("OSB_SERVER/5/BACKUP/VERSION", "2"),
                                                   testkit::vks_binary("OSB_SERVER/5/BACKUP/2", newer),
                                                   testkit::vks_binary("OSB_SERVER/5/BACKUP/1", wanted)}));
    DbFileWriter w(root_spec(wanted));
    a_dbtools_vars vars;
    std::string digest = hex(testkit::sha256(wanted.data(), wanted.size()));
    // The digest goes in as the key text. The root key version in the header, 2, plays no part on
    // this path.
    ASSERT_EQ(0, open(w, digest.c_str(), vars, 5, true).code);
    EXPECT_TRUE(reads_page(w, vars));
    vars.encrypter->Release();
    std::string other = hex(testkit::sha256(bytes_of(3).data(), 32));
    // The digest belongs to neither stored key, so the search runs down to version 0 and ends
    // without a key.
    EXPECT_EQ(DBERR_NO_KEY, open(w, other.c_str(), vars, 5, true).code);
}

TEST_F(KeySetup, KeyTextForms) {
    // "@@HEX@@" alone is an empty key, not a missing one.
    DbFileSpec s;
    s.encryption = DbEncryption::stretched;
    s.key = "";
    DbFileWriter empty(s);
    a_dbtools_vars vars;
    ASSERT_EQ(0, open(empty, "@@HEX@@", vars).code);
    EXPECT_TRUE(reads_page(empty, vars));
    vars.encrypter->Release();
    // Hexadecimal in either case gives the same key as its bytes.
    s.key = "\x01\xAB\xCD";
    DbFileWriter bin(s);
    // Six digits in mixed case give the three bytes of s.key.
    ASSERT_EQ(0, open(bin, "@@HEX@@01abCD", vars).code);
    vars.encrypter->Release();
    // Only the last byte differs, CE for CD, and the marker check finds it.
    EXPECT_EQ(DBERR_WRONG_KEY, open(bin, "@@HEX@@01abCE", vars).code);
    // The encrypter was made before the key was checked, so it is there to release even after
    // DBERR_WRONG_KEY.
    vars.encrypter->Release();
}

TEST_F(KeySetup, CryptoErrorsBecomeOpenCodes) {
    DbFileSpec s;
    s.encryption = DbEncryption::stretched;
    s.key = "k";
    DbFileWriter w(s);
    a_dbtools_vars vars;
    {
        // Hides the provider of the fixture within these braces only; the cases below need it
        // again.
        testkit::ScopedBlockCipherProvider none(nullptr);
        EXPECT_EQ(DBERR_NO_PROVIDER, open(w, "k", vars).code);
    }
    s.algorithm = 3;  // no such block cipher
    DbFileWriter bad(s);
    EXPECT_EQ(DBERR_UNSUPPORTED_ENC, open(bad, "k", vars).code);
    // Not encrypted: a scrambler keyed by the stamp under capability 64, nothing without it.
    DbFileSpec plain;
    DbFileWriter p(plain);
    // No key is needed: the open returns before the key text is looked at.
    ASSERT_EQ(0, open(p, nullptr, vars).code);
    ASSERT_NE(nullptr, vars.encrypter);
    EXPECT_TRUE(vars.encrypter->IsLegacyScrambler());
    vars.encrypter->Release();
    // Without capability 64 the layout has no trailer, so no scrambler is made.
    plain.caps = {1, 16, 48};
    DbFileWriter q(plain);
    ASSERT_EQ(0, open(q, nullptr, vars).code);
    EXPECT_EQ(nullptr, vars.encrypter);
}

TEST_F(KeySetup, CheckEncryptionOfAnotherHeader) {
    DbFileSpec s;
    s.caps = {1, 16, 64, 91, 98};
    s.encryption = DbEncryption::stretched;
    s.key = "k";
    DbFileWriter w(s);
    a_dbtools_vars vars;
    ASSERT_EQ(0, open(w, "k", vars).code);
    // A fresh header of the same writer, not sealed: the check reads just the key-check block, the
    // stamp and the IV base, so the page needs no valid checksum.
    testkit::Page h = w.header_page();
    EXPECT_EQ(0, CheckEncryption(&vars, h.data()).code);
    // One changed bit in the encrypted block is enough to spoil the marker.
    h[dbpage::KEY_CHECK] ^= 1;
    EXPECT_EQ(DBERR_WRONG_KEY, CheckEncryption(&vars, h.data()).code);
    // Without a record there is nothing to check, and that counts as success.
    EXPECT_EQ(0, CheckEncryption(nullptr, h.data()).code);
    vars.encrypter->Release();
}

}  // namespace
