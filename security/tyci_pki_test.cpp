// The certificate handler's description and the PKI object's hashing, over provider tables of
// the test's own.
#include "security/tyci_pki.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "security/tyci_env.h"
#include "security/tyci_interface.h"
#include "testkit/crypto_root.h"
#include "testkit/resfile_writer.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/langstring.h"
#include "utils/ut_alloc.h"

using testkit::ResFileSpec;
using testkit::ScopedEnv;
using testkit::TempDir;

namespace {

// ---- A provider certificate with fields set by the test --------------------------------------------

std::vector<a_tyci_cert_field> g_fields;
// Counts the calls of free_fields. A provider table holds plain function pointers, so its stubs
// can keep what they see nowhere but in globals, which SetUp resets for each test.
int g_freed = 0;

// The elements are linked here and not as they are added, because a later push_back may move the
// vector's storage and leave earlier next pointers dangling. An empty vector gives null, the case
// in which Describe has no fields.
void* stub_fields(TYCICertificateHandler*) {
    for (size_t i = 0; i + 1 < g_fields.size(); ++i) g_fields[i].next = &g_fields[i + 1];
    if (!g_fields.empty()) g_fields.back().next = nullptr;
    return g_fields.empty() ? nullptr : g_fields.data();
}
// The handler has to give back the very pointer that stub_fields returned, so the vector must not
// change between the two calls.
void stub_free_fields(TYCICertificateHandler*, void* fields) {
    EXPECT_EQ(fields, g_fields.empty() ? nullptr : g_fields.data());
    ++g_freed;
}
void stub_destroy(TYCICertificateHandler*) {}

class DescribeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResFileSpec s;
        s.texts[RESFILE_MSG_VERSION] = "170";
        // Each message's text is its own number after a #, so an expected line such as "#9125=CA"
        // shows which message was looked up.
        for (unsigned id : {9130u,  9125u,  9126u,  9133u,  9134u,  17462u, 17466u, 17467u, 17468u, 17469u,
                            17470u, 17471u, 17472u, 17473u, 17474u, 17475u, 17476u, 25934u, 25935u, 25936u})
            s.texts[id] = "#" + std::to_string(id);
        // Months 3 and 12 get real names. Month 13 in the dates test has none and must print as a
        // number, not as December.
        s.texts[6623] = "Mar";
        s.texts[6611] = "Dec";
        dir_.write("dbrqen17.res", build_resfile(s).bytes);
        ScopedEnv res("VORN_RES_DIR", dir_.path().c_str());
        ScopedEnv root("KXDIR17", nullptr);
        // Init comes after Fini, which drops messages loaded earlier, and while the two ScopedEnv
        // objects are alive: they end with SetUp.
        OSLangString.Fini();
        ASSERT_EQ(OSLangString.Init("en", UTLocale::GetCharsetInfoFromID(CSID_UTF8), 0), LS_INIT_SUCCESS);
        iface_ = new DBTYCIInterface(TYCI_DLL_CUSTOM);
        iface_->certificate_handler_iface.fields = stub_fields;
        iface_->certificate_handler_iface.free_fields = stub_free_fields;
        iface_->certificate_handler_iface.destroy = stub_destroy;
        g_fields.clear();
        g_freed = 0;
    }
    void TearDown() override {
        iface_->Release();
        OSLangString.Fini();
    }

    // name=value lines of the description.
    std::vector<std::string> describe() {
        // Describe's lines last no longer than the handler, hence the copies into strings that can
        // outlive it. Its end also comes before a test reads g_freed, so fields freed in either
        // place are counted.
        DBTYCICertificateHandler handler(&env_, iface_, nullptr, &OSLangString);
        std::vector<std::string> lines;
        for (a_tyci_description* d = handler.Describe(); d; d = d->next)
            lines.push_back(std::string(d->name) + "=" + (d->value ? d->value : "(null)"));
        return lines;
    }
    static void text(uint32_t kind, const char* value) {
        g_fields.push_back({kind, const_cast<char*>(value), nullptr});
    }

    TempDir dir_;
    DBTYCIEnvironment env_{&tyci_callbacks, nullptr};
    DBTYCIInterface* iface_ = nullptr;
};

TEST_F(DescribeTest, FieldsByKind) {
    text(2, "CA");
    text(14, "0");
    text(99, "ignored");
    EXPECT_EQ(describe(), (std::vector<std::string>{"#9125=CA", "#17466=#25936"}));
    EXPECT_EQ(g_freed, 1);
}

// Key usages are a bit mask in decimal text: 97 is 64 + 32 + 1, so bits 0, 5 and 6 give messages
// 17468 + 0, + 5 and + 6. The reason (kind 15) comes before the status (kind 14) here, yet the two
// make one line. Hours are not padded, minutes and seconds are.
TEST_F(DescribeTest, DatesKeyUsagesAndTrust) {
    a_tyci_cert_date march{3, 5, 2024, 13, 7, 9};
    a_tyci_cert_date odd{13, 1, 2030, 0, 0, 0};
    g_fields.push_back({8, &march, nullptr});
    g_fields.push_back({9, &odd, nullptr});
    text(16, "97");
    text(1, "kx test");
    text(15, "self-signed certificate");
    text(14, "18");
    EXPECT_EQ(describe(),
              (std::vector<std::string>{"#9133=Mar 5, 2024  13:07:09", "#9134=13 1, 2030  0:00:00",
                                        "#17467=#17468, #17473, #17474", "#9130=kx test",
                                        "#17466=#25935 self-signed certificate"}));
}

// The first status gives no line even with a reason, 7 without a reason gets message 25934 in its
// place, and no status at all gives nothing.
TEST_F(DescribeTest, TrustLines) {
    struct Case {
        const char* status;
        const char* reason;
        std::vector<std::string> lines;
    } cases[] = {
        {"4294967295", "whatever", {}},
        {"7", nullptr, {"#17466=#25935 #25934"}},
        {nullptr, nullptr, {}},
    };
    for (const Case& c : cases) {
        g_fields.clear();
        if (c.status) text(14, c.status);
        if (c.reason) text(15, c.reason);
        EXPECT_EQ(describe(), c.lines);
    }
}

TEST_F(DescribeTest, MissingCallsOfTheProvider) {
    // A zeroed table has no destroy either, so the handler's destructor at the end of the test
    // meets a missing call too.
    iface_->certificate_handler_iface = a_tyci_certificate_handler_iface{};
    DBTYCICertificateHandler handler(&env_, iface_, nullptr, &OSLangString);
    EXPECT_EQ(handler.Describe(), nullptr);
    EXPECT_EQ(handler.GetPublicKey(), nullptr);
    EXPECT_EQ(handler.VerifySignature(nullptr, 0, 1, nullptr, 0), 1);
    EXPECT_EQ(handler.WriteOSCertsToFile("/nonexistent/x"), 0);
    EXPECT_EQ(handler.GetLastError()->code(), unsigned{TYCI_ERR_NOT_AVAILABLE});
    char* name = handler._getNameForId(2);
    EXPECT_STREQ(name, "#9125");
    ut_free(name);
    // Kind 14 has no name of its own to give, although Describe writes a line for it under message
    // 17466.
    EXPECT_EQ(handler._getNameForId(14), nullptr);
}

// ---- The PKI object's hashing ------------------------------------------------------------------------

std::vector<uint8_t> g_signed;
// Tells a sign call with empty data from no call at all, which g_signed alone cannot.
int g_sign_calls = 0;

int stub_sign(TYCIPKI*, const uint8_t* data, size_t length, uint8_t*, size_t* out_length) {
    ++g_sign_calls;
    g_signed.assign(data, data + length);
    *out_length = 0;
    return 0;
}
// The provider's verdict is one byte while the PKI object's Verify fills an unsigned, so the test
// checks that the whole value comes out as 1.
int stub_verify(TYCIPKI*, const uint8_t* data, size_t length, const uint8_t*, size_t, uint8_t* valid) {
    g_signed.assign(data, data + length);
    *valid = 1;
    return 0;
}
void stub_pki_destroy(TYCIPKI*) {}

class PKIHashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        iface_ = new DBTYCIInterface(TYCI_DLL_CUSTOM);
        iface_->pki_iface.sign = stub_sign;
        iface_->pki_iface.verify = stub_verify;
        iface_->pki_iface.destroy = stub_pki_destroy;
        g_signed.clear();
        g_sign_calls = 0;
    }
    void TearDown() override { iface_->Release(); }
    DBTYCIInterface* iface_ = nullptr;
};

TEST_F(PKIHashTest, DigestOrDataGoesToTheProvider) {
    testkit::CryptoRoot root;
    root.install_provider();  // its block hashers make the digests
    DBTYCIEnvironment& env = root.env();
    const uint8_t data[] = {'a', 'b', 'c'};
    size_t length = 0;

    // Without "pki_hash" a peer of the format expects SHA-1; SHA-256 is one option away.
    const std::vector<uint8_t> sha1_abc = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                           0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    const std::vector<uint8_t> sha256_abc = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                             0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                             0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    char sha256[] = "SHA-256", yes[] = "yes";
    _a_tyci_user_option hash_option{const_cast<char*>("pki_hash"), sha256, 0, nullptr};
    const struct {
        _a_tyci_user_option* options;
        const char* name;
        const std::vector<uint8_t>& digest;
    } cases[] = {{nullptr, "SHA-1", sha1_abc}, {&hash_option, "SHA-256", sha256_abc}};
    for (const auto& c : cases) {
        DBTYCIPKI pki(&env, iface_, nullptr, c.options);
        EXPECT_STREQ(pki.hash_name(), c.name);
        ASSERT_EQ(pki.Sign(data, 3, nullptr, &length), 0);
        EXPECT_EQ(g_signed, c.digest) << c.name;
        unsigned valid = 0;
        // The stub ignores the signature, so one byte of the data will do; what counts is the
        // digest it is given.
        ASSERT_EQ(pki.Verify(data, 3, data, 1, &valid), 0);
        EXPECT_EQ(valid, 1u);
        EXPECT_EQ(g_signed, c.digest) << c.name;
    }

    _a_tyci_user_option cloud{const_cast<char*>("CLOUD"), yes, 0, nullptr};
    DBTYCIPKI itself(&env, iface_, nullptr, &cloud);
    ASSERT_EQ(itself.Sign(data, 3, nullptr, &length), 0);
    EXPECT_EQ(g_signed, std::vector<uint8_t>(data, data + 3));
}

// No digest, no signature: a hash that cannot be made fails the call before the provider.
TEST_F(PKIHashTest, FailedHashSignsNothing) {
    testkit::CryptoRoot root;
    root.install_provider();
    DBTYCIEnvironment& env = root.env();
    char nope[] = "NOPE";
    _a_tyci_user_option bad{const_cast<char*>("pki_hash"), nope, 0, nullptr};
    DBTYCIPKI pki(&env, iface_, nullptr, &bad);
    size_t length = 0;
    // 7 is neither verdict, so a value written by the failing Verify would show.
    unsigned valid = 7;
    const uint8_t data[] = {1};
    EXPECT_EQ(pki.Sign(data, 1, nullptr, &length), 1);
    EXPECT_EQ(pki.Verify(data, 1, data, 1, &valid), 1);
    EXPECT_EQ(g_sign_calls, 0);
    EXPECT_EQ(valid, 7u);
    EXPECT_EQ(pki.GetLastError()->code(), unsigned{TYCI_ERR_HASH_ALGORITHM});

    // Without a provider library there is no block hasher: the same.
    testkit::CryptoRoot bare;
    // Null options mean the default SHA-1, a valid name, so here the failure comes from the
    // missing hasher and not from the name.
    DBTYCIPKI unhashed(&bare.env(), iface_, nullptr, nullptr);
    EXPECT_EQ(unhashed.Sign(data, 1, nullptr, &length), 1);
    EXPECT_EQ(g_sign_calls, 0);
    EXPECT_NE(unhashed.GetLastError()->code(), 0u);
}

}  // namespace
