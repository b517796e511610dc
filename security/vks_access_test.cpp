/*
 * Runs the secure-store getters against record files written into a temporary instance tree, using
 * the library from the build directory. The fixture creates the directories, each test writes its
 * records there and points DIR_INSTANCE and LD_LIBRARY_PATH at the right places, then calls the
 * public functions. Library state is shared by the whole process, so the test that needs a failed
 * load depends on running before the others.
 */
#include "security/vks_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testkit/dbfile_writer.h"
#include "testkit/resfile_writer.h"

using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::vks_binary;
using testkit::vks_text;

namespace {

// An instance directory with the two data directories the readers use.
class SecureStore : public ::testing::Test {
  protected:
    TempDir dir;
    std::string instance, osb, rsec;

    // mkdir makes one level at a time, so parents are listed before their children. inst is a
    // sibling of global because the readers go through DIR_INSTANCE/../global, and it must exist
    // for that path to resolve.
    void SetUp() override {
        instance = dir.file("inst");
        mkdir(instance.c_str(), 0700);
        for (const char* d : {"global", "global/osb", "global/osb/security", "global/osb/security/vks",
                              "global/security", "global/security/rsecvks", "global/security/rsecvks/data"})
            mkdir(dir.file(d).c_str(), 0700);
        osb = dir.file("global/osb/security/vks");
        rsec = dir.file("global/security/rsecvks/data");
    }
};

std::string lib_dir() {
    return std::string(KX_BUILD_DIR) + "/platform/vks";
}

// First in this program: the library is loaded for good once found.
TEST_F(SecureStore, WithoutTheLibraryEveryReaderFailsAndTheNextTriesAgain) {
    ScopedEnv inst("DIR_INSTANCE", instance.c_str());
    ASSERT_TRUE(testkit::write_vks_records(osb, {vks_text("OSB_SERVER/PERSISTENCE/ENCRYPTION", "ON")}));
    // Neither 0 nor 1, so the 1 expected below can only come from the reader.
    uint32_t on = 7;
    {
        ScopedEnv path("LD_LIBRARY_PATH", dir.path().c_str());
        ScopedEnv root("KXDIR17", nullptr);
        EXPECT_FALSE(getVksPersistenceEncryptionStatus(0, &on));
    }
    ScopedEnv path("LD_LIBRARY_PATH", lib_dir().c_str());
    // The same call now succeeds because the failed load left the initialised flag false.
    EXPECT_TRUE(getVksPersistenceEncryptionStatus(0, &on));
    EXPECT_EQ(1u, on);
}

TEST_F(SecureStore, Readers) {
    ScopedEnv path("LD_LIBRARY_PATH", lib_dir().c_str());
    ScopedEnv inst("DIR_INSTANCE", instance.c_str());
    std::vector<uint8_t> key(32, 0x42), short_key(31, 1);
    ASSERT_TRUE(testkit::write_vks_records(
        osb, {vks_binary("OSB_SERVER/PERSISTENCE/ROOTKEY/3", key),
              vks_binary("OSB_SERVER/7/PERSISTENCE/2", short_key),
              vks_text("OSB_SERVER/PERSISTENCE/ROOTKEY/VERSION", "3"),
              vks_text("OSB_SERVER/7/PERSISTENCE/VERSION", "x"),
              vks_text("OSB_SERVER/7/PERSISTENCE/ENCRYPTION", "on"),
              vks_text("OSB_SERVER/8/PERSISTENCE/ENCRYPTION", "O"),
              vks_text("OSB_SERVER/9/PERSISTENCE/ENCRYPTION", "ONNN"),
              vks_text("OSB_SERVER/5/BACKUP/VERSION", "12"), vks_binary("OSB_SERVER/5/BACKUP/12", key),
              vks_text("OSB_SERVER/PERSISTENCE/ENCRYPTION", "off")}));
    // PINs go to the other directory, the one SystemPKIPinStoreAccess names in its path overrides.
    ASSERT_TRUE(testkit::write_vks_records(
        rsec,
        {vks_text("OSB_SERVER/P12PIN", "pin-of-twenty-chars!-and-more"), vks_text("SYSTEM_PKI/PIN", "pse")}));
    uint8_t out[32];
    EXPECT_TRUE(getPersistenceEncrRootKey(0, 3, out, 32));
    EXPECT_EQ(0, memcmp(out, key.data(), 32));
    // The size is refused before the store is asked.
    EXPECT_FALSE(getPersistenceEncrRootKey(0, 3, out, 16));
    EXPECT_FALSE(getPersistenceEncrRootKey(7, 2, out, 32));  // 31 bytes
    EXPECT_FALSE(getPersistenceEncrRootKey(0, 4, out, 32));  // absent

    uint32_t v = 9;
    EXPECT_TRUE(getLatestPersistenceEncrRootKeyVersion(0, &v));
    EXPECT_EQ(3u, v);
    EXPECT_FALSE(getLatestPersistenceEncrRootKeyVersion(7, &v));  // not a number
    EXPECT_FALSE(getLatestPersistenceEncrRootKeyVersion(6, &v));  // absent: read, nothing copied
    // The 3 read above is gone, since the getter clears *version before it reads.
    EXPECT_EQ(0u, v);

    uint32_t on = 9;
    EXPECT_TRUE(getVksPersistenceEncryptionStatus(7, &on));
    EXPECT_EQ(1u, on);
    EXPECT_TRUE(getVksPersistenceEncryptionStatus(0, &on));
    EXPECT_EQ(0u, on);
    // Instance 8 holds O, below the minimum of two characters, and instance 9 holds ONNN, above
    // the maximum of three.
    EXPECT_FALSE(getVksPersistenceEncryptionStatus(8, &on));
    EXPECT_FALSE(getVksPersistenceEncryptionStatus(9, &on));

    // Backup records exist only per instance, so instance 0 is refused outright.
    EXPECT_FALSE(getBackupEncrRootKey(0, 12, out, 32));
    EXPECT_FALSE(getLatestBackupEncrRootKeyVersion(0, &v));
    EXPECT_TRUE(getLatestBackupEncrRootKeyVersion(5, &v));
    EXPECT_EQ(12u, v);
    EXPECT_TRUE(getBackupEncrRootKey(5, 12, out, 32));

    char pin[21];
    // 20 bytes would leave no room for the terminator after 20 characters.
    EXPECT_FALSE(getSystemPkiP12Pin(pin, 20));
    EXPECT_TRUE(getSystemPkiP12Pin(pin, 21));
    // The stored text has 29 characters; the first 20 are kept.
    EXPECT_STREQ("pin-of-twenty-chars!", pin);
    EXPECT_TRUE(getSystemPkiPin("pse", pin, sizeof pin));
    EXPECT_STREQ("pse", pin);
}

// Name and length of the record are valid, so the file mode 0644 is what makes the read fail. The
// readers look at no modes themselves; the refusal comes from the library.
TEST_F(SecureStore, AStoreReadableByOthersIsNotRead) {
    ScopedEnv path("LD_LIBRARY_PATH", lib_dir().c_str());
    ScopedEnv inst("DIR_INSTANCE", instance.c_str());
    ASSERT_TRUE(testkit::write_vks_records(
        osb, {vks_binary("OSB_SERVER/PERSISTENCE/ROOTKEY/1", std::vector<uint8_t>(32))}, 0644));
    uint8_t out[32];
    EXPECT_FALSE(getPersistenceEncrRootKey(0, 1, out, 32));
}

}  // namespace
