// Database files written with OpenSSL (the test kit's writer) read through the crypto
// environment's own AES, key folding and SHA-256: the page encryption as the library runs it.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbfile/dbfile_access.h"
#include "dbfile/dbfile_layout.h"
#include "security/block_cipher.h"
#include "security/block_cipher_tyci.h"
#include "security/tyci_env.h"
#include "testkit/dbfile_writer.h"
#include "testkit/resfile_writer.h"

using testkit::DbEncryption;
using testkit::DbFileSpec;
using testkit::DbFileWriter;

namespace {

// Gives each test a temporary directory and an initialised crypto environment, which is shut down
// again afterwards.
class EnvironmentPages : public ::testing::Test {
  protected:
    testkit::TempDir dir;
    DBTYCIError error;
    void SetUp() override {
        // Without this check the tests could pass on another cipher provider and prove nothing
        // about the environment's own code.
        ASSERT_EQ(TYCIBlockCipherProvider(), BoundBlockCipherProvider());
        ASSERT_EQ(0, TYCIEnv.Init(0, "kx test", nullptr, &error)) << error.code();
    }
    // GoogleTest calls this even when an assertion in SetUp failed, so Fini also runs after an
    // unsuccessful Init.
    void TearDown() override { TYCIEnv.Fini(); }
};

// Writes one file per form, reads a page back with the right key, then repeats the attempt with a
// key that differs in one bit.
TEST_F(EnvironmentPages, EveryCipherFormReads) {
    std::vector<uint8_t> db_key(32);
    for (int i = 0; i < 32; ++i) db_key[i] = static_cast<uint8_t>(0x30 + i);
    std::string hex = testkit::hex_key_text(db_key);
    // The key text goes both to the writer and to OpenDB; the raw key form passes the hex text of
    // db_key.
    struct Form {
        const char* name;
        std::vector<unsigned> caps;
        DbEncryption enc;
        uint8_t algorithm;
        std::string key;
    } forms[] = {
        {"folded AES-128, a key longer than one chunk",
         {1, 16, 64},
         DbEncryption::key_text,
         2,
         "a key text of more than sixteen bytes"},
        {"folded AES-256, IV form", {1, 16, 64, 91}, DbEncryption::key_text, 4, "k"},
        {"stretched AES-256", {1, 16, 64, 98}, DbEncryption::stretched, 4, "stretch me"},
        {"stretched AES-128, IV form", {1, 16, 64, 91, 98}, DbEncryption::stretched, 2, "stretch me"},
        {"raw key", {1, 16, 64, 89, 98}, DbEncryption::root_key, 4, hex},
        {"whole-page form", {1, 16, 48}, DbEncryption::key_text, 2, "k"},
    };
    // A failed ASSERT leaves the whole test, so the forms after it do not run; the trace names the
    // form at fault.
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        DbFileSpec s;
        s.caps = f.caps;
        s.encryption = f.enc;
        s.algorithm = f.algorithm;
        s.key = f.key;
        s.kdf_iterations_k = 2;
        s.root_key.assign(32, 1);
        s.database_key = db_key;
        DbFileWriter w(s);
        std::vector<uint8_t> data(500);
        // The pattern wraps after 255, so byte 256 is 0 again.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
        w.add_page(w.log_page(1, data));
        std::string path = dir.file("env.db");
        ASSERT_TRUE(w.write(path));
        a_dbtools_vars vars;
        std::vector<uint8_t> header(1024), page(s.page_size);
        UTErrorCode err;
        ASSERT_EQ(
            1, OpenDB(path.c_str(), f.key.c_str(), 0, header.data(), &err, &vars, nullptr, true, O_RDONLY, 0))
            << err.code;
        int32_t code = 0;
        ASSERT_EQ(1, ReadDBPage(&vars, page.data(), 1, nullptr, true, &code)) << code;
        // The payload is compared from byte 20 of the page, behind what precedes it there.
        EXPECT_EQ(0, memcmp(page.data() + 20, data.data(), data.size()));
        CloseDB(&vars);
        std::string wrong = f.key;
        // Flipping the lowest bit keeps the length and changes one character: "k" becomes "j".
        wrong.back() ^= 1;
        int r =
            OpenDB(path.c_str(), wrong.c_str(), 0, header.data(), &err, &vars, nullptr, true, O_RDONLY, 0);
        // A wrong key may show up at either of two points. If OpenDB accepts it, the page read has
        // to fail with the wrong-key code; otherwise OpenDB itself has to report that code.
        if (r) {
            EXPECT_EQ(0, ReadDBPage(&vars, page.data(), 1, nullptr, true, &code));
            EXPECT_EQ(DBERR_WRONG_KEY, code);
        } else {
            EXPECT_EQ(DBERR_WRONG_KEY, err.code);
        }
        // Reached after a refused open as well as after an accepted one.
        CloseDB(&vars);
    }
}

}  // namespace
