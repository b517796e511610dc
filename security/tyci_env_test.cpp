#include "security/tyci_env.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testkit/resfile_writer.h"
#include "testkit/tyci_provider/fake_provider.h"

using testkit::ScopedEnv;
using testkit::TempDir;

namespace {

// Each test starts with no provider known to the process, an installation root of its own
// (where it puts provider libraries under their product names) and no custom provider.
class TYCIEnvTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fresh_root();
        ld_ = std::make_unique<ScopedEnv>("LD_LIBRARY_PATH", nullptr);
        custom_ = std::make_unique<ScopedEnv>("KX_ENCRYPTION_LIBRARY", nullptr);
        method_ = std::make_unique<ScopedEnv>("AES_METHOD", nullptr);
    }
    void TearDown() override {
        if (env_) env_->Fini();
        DBTYCIEnvironment::_forgetProvidersForTests();
    }

    // Forgets the providers and starts a new installation root: the loader knows a library by
    // its path, so another library must come under another path.
    void fresh_root() {
        env_.reset();
        DBTYCIEnvironment::_forgetProvidersForTests();
        root_.reset();
        dir_holder_ = std::make_unique<TempDir>();
        root_ = std::make_unique<ScopedEnv>("KXDIR17", dir().path().c_str());
    }
    TempDir& dir() { return *dir_holder_; }

    // Copies a test provider into the installation root under the given name; its path.
    std::string install(const char* variant, const char* name) {
        std::string from = std::string(KX_FAKE_TYCI_DIR) + "/libkxtest_tyci_" + variant + ".so";
        std::string to = dir().file(name);
        // A new file, never rewritten in place: the old one may be mapped by an earlier load.
        std::filesystem::remove(to);
        std::filesystem::copy_file(from, to);
        chmod(to.c_str(), 0644);
        return to;
    }
    void install_fips_companions(bool checksum = true) {
        install("good", "libvorncryptofips.so");
        install("good", "libvorncryptokernel.so");
        if (checksum) dir().write("libvorncryptokernel.so.sha256", {'0'});
    }

    DBTYCIEnvironment& env() {
        if (!env_) env_ = std::make_unique<DBTYCIEnvironment>(&tyci_callbacks, nullptr);
        return *env_;
    }
    int init(unsigned fips = 0, _a_tyci_user_option* options = nullptr) {
        return env().Init(fips, "TY Client", options, &error_);
    }

    static fake_tyci_control* control(void* handle) {
        auto fn = reinterpret_cast<fake_tyci_control_fn>(dlsym(handle, "fake_tyci_control"));
        return fn ? fn() : nullptr;
    }
    fake_tyci_control* rsa() { return control(DBTYCIEnvironment::_dll_handles[TYCI_DLL_RSA]); }
    fake_tyci_control* fips() { return control(DBTYCIEnvironment::_dll_handles[TYCI_DLL_FIPS]); }
    fake_tyci_control* custom() { return control(DBTYCIEnvironment::_custom_dll); }

    bool fallback() {
        DBTYCIInterface* i = env()._getInterface(TYCI_IFACE_RSA);
        bool f = i && i->fallback;
        if (i) i->Release();
        return f;
    }

    std::string parm(int n = 0) {
        const char* p = error_.GetParm(n);
        return p ? p : "(null)";
    }

    std::unique_ptr<TempDir> dir_holder_;
    std::unique_ptr<ScopedEnv> root_, ld_, custom_, method_;
    std::unique_ptr<DBTYCIEnvironment> env_;
    DBTYCIError error_;
    const uint8_t key_[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
};

template <typename T>
using Owned = std::unique_ptr<T>;

}  // namespace

// ---- The built-in provider alone ------------------------------------------------------------------

TEST_F(TYCIEnvTest, BuiltinServesWhenNoLibraryIsInstalled) {
    ASSERT_EQ(init(), 0) << error_.code();
    EXPECT_TRUE(fallback());

    // Every block-encrypter name and id of the non-FIPS rows.
    struct Enc {
        const char* name;
        int id;
    } names[] = {{"AES", 2},    {"aes128", 2},  {"AES-128", 2}, {"AES_128", 2},
                 {"AES256", 4}, {"Aes-256", 4}, {"AES_256", 4}, {nullptr, 2}};
    for (const Enc& n : names) {
        Owned<DBTYCIBlockEncrypter> e(
            env().CreateBlockEncrypter(n.name, key_, sizeof key_, nullptr, &error_));
        ASSERT_TRUE(e) << (n.name ? n.name : "null") << " " << error_.code();
        EXPECT_EQ(e->GetAlgorithmID(), n.id);
        EXPECT_EQ(e->GetBlockSize(), 16u);
        EXPECT_EQ(e->GetDLLName(), nullptr);
        EXPECT_FALSE(e->IsFIPS());
        EXPECT_EQ(e->GetTYCIVersion(), 0x00020000000D0001ull);
    }
    for (uint8_t id : {2, 4}) {
        Owned<DBTYCIBlockEncrypter> e(
            env().CreateBlockEncrypterWithID(id, key_, sizeof key_, nullptr, &error_));
        ASSERT_TRUE(e);
        uint8_t page[4096], copy[4096];
        for (size_t i = 0; i < sizeof page; ++i) page[i] = static_cast<uint8_t>(i * 7);
        std::memcpy(copy, page, sizeof page);
        EXPECT_EQ(e->Encrypt(page, sizeof page, 12u), 0);
        EXPECT_NE(std::memcmp(page, copy, sizeof page), 0);
        EXPECT_EQ(e->Decrypt(page, sizeof page, 12u), 0);
        EXPECT_EQ(std::memcmp(page, copy, sizeof page), 0);
        EXPECT_EQ(e->GetLastError()->code(), 0u);
    }

    // Password hashers: every hash row of interface 0; HMAC_MD5 is in the table but not offered.
    for (uint8_t id : {1, 3, 5, 6}) {
        Owned<DBTYCIPasswordHasher> h(env().CreatePasswordHasherWithID(id, &error_));
        ASSERT_TRUE(h) << int(id);
        EXPECT_EQ(h->GetAlgorithmID(), id);
    }
    Owned<DBTYCIPasswordHasher> h(env().CreatePasswordHasher(&error_));
    ASSERT_TRUE(h);
    uint8_t digest[32];
    EXPECT_EQ(h->Hash(reinterpret_cast<const uint8_t*>("abc"), 3, digest, sizeof digest), 0);
    EXPECT_EQ(digest[0], 0xba);

    // Each request, and the error it must give.
    struct Refusal {
        const char* what;
        std::function<bool()> make;
        unsigned code;
        const char* parameter;
    };
    auto& e = env();
    DBTYCIError& err = error_;
    const uint8_t* k = key_;
    const Refusal refusals[] = {
        {"password hasher 7",
         [&] { return !!Owned<DBTYCIPasswordHasher>(e.CreatePasswordHasherWithID(7, &err)); }, 22, nullptr},
        {"password hasher 99",
         [&] { return !!Owned<DBTYCIPasswordHasher>(e.CreatePasswordHasherWithID(99, &err)); }, 22, nullptr},
        // The built-in provider passes the support check but binds no block-hasher calls.
        {"block hasher SHA-256",
         [&] { return !!Owned<DBTYCIBlockHasher>(e.CreateBlockHasher("SHA-256", &err)); }, 58, nullptr},
        {"block hasher crc", [&] { return !!Owned<DBTYCIBlockHasher>(e.CreateBlockHasher("crc", &err)); }, 58,
         nullptr},
        {"block hasher HMAC_MD5",
         [&] { return !!Owned<DBTYCIBlockHasher>(e.CreateBlockHasher("HMAC_MD5", &err)); }, 22, nullptr},
        {"block hasher null", [&] { return !!Owned<DBTYCIBlockHasher>(e.CreateBlockHasher(nullptr, &err)); },
         22, nullptr},
        {"block hasher id 1", [&] { return !!Owned<DBTYCIBlockHasher>(e.CreateBlockHasherWithID(1, &err)); },
         58, nullptr},
        {"block hasher id 99",
         [&] { return !!Owned<DBTYCIBlockHasher>(e.CreateBlockHasherWithID(99, &err)); }, 22, nullptr},
        {"encrypter AES-512",
         [&] {
             return !!Owned<DBTYCIBlockEncrypter>(e.CreateBlockEncrypter("AES-512", k, 16, nullptr, &err));
         },
         21, nullptr},
        {"encrypter id 9",
         [&] { return !!Owned<DBTYCIBlockEncrypter>(e.CreateBlockEncrypterWithID(9, k, 16, nullptr, &err)); },
         21, nullptr},
        {"encrypter no key",
         [&] {
             return !!Owned<DBTYCIBlockEncrypter>(
                 e.CreateBlockEncrypterWithID(2, nullptr, 16, nullptr, &err));
         },
         29, nullptr},
        {"encrypter AES_FIPS",
         [&] {
             return !!Owned<DBTYCIBlockEncrypter>(e.CreateBlockEncrypter("AES_FIPS", k, 16, nullptr, &err));
         },
         25, "libcryptfips17_r.so"},
        {"encrypter id 5",
         [&] { return !!Owned<DBTYCIBlockEncrypter>(e.CreateBlockEncrypterWithID(5, k, 16, nullptr, &err)); },
         25, "libcryptfips17_r.so"},
        {"password hasher 2 (FIPS row)",
         [&] { return !!Owned<DBTYCIPasswordHasher>(e.CreatePasswordHasherWithID(2, &err)); }, 25,
         "libcryptfips17_r.so"},
        // Streams need the real library: the built-in bound as the RSA fallback does not do.
        {"stream rsa",
         [&] { return !!Owned<DBTYCIStream>(e.CreateStream(nullptr, nullptr, "rsa", &err, nullptr)); }, 26,
         "libcryptrsa17_r.so"},
        {"stream id 3",
         [&] { return !!Owned<DBTYCIStream>(e.CreateStreamWithID(nullptr, nullptr, 3, &err, nullptr)); }, 26,
         "libcryptrsa17_r.so"},
        {"stream tls",
         [&] { return !!Owned<DBTYCIStream>(e.CreateStream(nullptr, nullptr, "tls", &err, nullptr)); }, 21,
         nullptr},
        {"stream null",
         [&] { return !!Owned<DBTYCIStream>(e.CreateStream(nullptr, nullptr, nullptr, &err, nullptr)); }, 21,
         nullptr},
    };
    for (const Refusal& r : refusals) {
        EXPECT_FALSE(r.make()) << r.what;
        EXPECT_EQ(error_.code(), r.code) << r.what;
        EXPECT_EQ(parm(), r.parameter ? r.parameter : "(null)") << r.what;
    }
}

// Before Init there are no interface objects; a name outside the tables is refused before any
// provider is looked at.
TEST_F(TYCIEnvTest, RequestsBeforeInit) {
    EXPECT_FALSE(
        Owned<DBTYCIBlockEncrypter>(env().CreateBlockEncrypter("AES-512", key_, 16, nullptr, &error_)));
    EXPECT_EQ(error_.code(), 21u);
    EXPECT_FALSE(Owned<DBTYCIBlockEncrypter>(env().CreateBlockEncrypter("AES", key_, 16, nullptr, &error_)));
    EXPECT_EQ(error_.code(), 58u);
    EXPECT_FALSE(Owned<DBTYCIPasswordHasher>(env().CreatePasswordHasher(&error_)));
    EXPECT_EQ(error_.code(), 58u);
}

// The salted forms put three nodes in front of the caller's list for one call. The built-in
// provider would ignore them, so it refuses; a provider library receives them in order.
TEST_F(TYCIEnvTest, SaltedEncrypters) {
    _a_tyci_user_option tail = {const_cast<char*>("format"), const_cast<char*>("raw"), 0, nullptr};
    const uint8_t salt[20] = {9};
    ASSERT_EQ(init(), 0);
    EXPECT_FALSE(Owned<DBTYCIBlockEncrypter>(
        env().CreateBlockEncrypter("AES", key_, 16, salt, sizeof salt, 5000, &tail, &error_)));
    EXPECT_EQ(error_.code(), 21u);
    EXPECT_EQ(parm(), "iterations");
    EXPECT_EQ(tail.next, nullptr);
    EXPECT_STREQ(tail.name, "format");

    env().Fini();
    fresh_root();
    install("good", "libcryptrsa17_r.so");
    ASSERT_EQ(init(), 0);
    Owned<DBTYCIBlockEncrypter> e(
        env().CreateBlockEncrypterWithID(4, key_, 16, salt, sizeof salt, 5000, &tail, &error_));
    ASSERT_TRUE(e) << error_.code();
    EXPECT_STREQ(rsa()->last_options, "iterations,saltlen,salt,format");
    EXPECT_EQ(tail.next, nullptr);
}

// Fini while objects live: each keeps its provider (and the provider's environment) until it goes.
TEST_F(TYCIEnvTest, ObjectsOutliveFini) {
    install("good", "libcryptrsa17_r.so");
    ASSERT_EQ(init(), 0);
    Owned<DBTYCIBlockHasher> h(env().CreateBlockHasher("SHA-256", &error_));
    ASSERT_TRUE(h);
    fake_tyci_control* c = rsa();
    env().Fini();
    EXPECT_EQ(c->env_destroyed, 0);
    EXPECT_EQ(h->BeginHash(nullptr, 0), 0);
    h.reset();
    EXPECT_EQ(c->live_objects, 0);
    EXPECT_EQ(c->env_destroyed, 1);
    // Init may be called again; the library is not searched for again.
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(c->env_created, 2);
    env().Fini();

    // The same with the built-in provider.
    fresh_root();
    ASSERT_EQ(init(), 0);
    Owned<DBTYCIBlockEncrypter> e(env().CreateBlockEncrypter("AES", key_, 16, nullptr, &error_));
    ASSERT_TRUE(e);
    env().Fini();
    uint8_t block[16] = {};
    EXPECT_EQ(e->Encrypt(block, 16, 1u), 0);
    e.reset();
}

// ---- A provider library ------------------------------------------------------------------------------

TEST_F(TYCIEnvTest, ProviderLibraryServesAndReportsThroughTheWrappers) {
    install("good", "libcryptrsa17_r.so");
    ASSERT_EQ(init(), 0) << error_.code();
    EXPECT_FALSE(fallback());
    fake_tyci_control* c = rsa();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->env_created, 1);
    EXPECT_STREQ(c->last_app_name, "TY Client");

    Owned<DBTYCIBlockHasher> h(env().CreateBlockHasher("sha-256", &error_));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->GetTYCIVersion(), 0x00030000000D0001ull);
    EXPECT_EQ(h->BeginHash(nullptr, 0), 0);
    EXPECT_EQ(c->plain_begins, 1);
    EXPECT_EQ(h->BeginHash(key_, 16), 0);
    EXPECT_EQ(c->keyed_begins, 1);
    EXPECT_EQ(h->BeginHash(key_, 0), 0);  // a key without length is no key
    EXPECT_EQ(c->plain_begins, 2);
    EXPECT_EQ(h->AddData(key_, 3), 0);
    uint8_t out[4];
    EXPECT_EQ(h->EndHash(out, sizeof out), 0);
    EXPECT_EQ(out[0], 6);
    EXPECT_EQ(h->GetLastError()->code(), 58u);  // the provider gives no record
    EXPECT_FALSE(Owned<DBTYCIBlockHasher>(env().CreateBlockHasher("nope", &error_)));
    EXPECT_EQ(error_.code(), 22u);  // its support query says no
    EXPECT_FALSE(Owned<DBTYCIBlockHasher>(env().CreateBlockHasherWithID(99, &error_)));
    EXPECT_EQ(error_.code(), 22u);

    // A provider without a hash call: the wrapper answers 1 and code 58.
    Owned<DBTYCIPasswordHasher> ph(env().CreatePasswordHasher(&error_));
    ASSERT_TRUE(ph);
    EXPECT_EQ(ph->GetMaxHashSize(), 32u);
    uint8_t digest[32];
    EXPECT_EQ(ph->Hash(key_, 16, digest, sizeof digest), 1);
    EXPECT_EQ(ph->GetLastError()->code(), 58u);

    Owned<DBTYCIBlockEncrypter> e(env().CreateBlockEncrypter("AES256", key_, 16, nullptr, &error_));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->GetBlockSize(), 0x10u);  // the low 16 bits of the provider's answer
    uint8_t data[4] = {0, 0, 0, 0};
    uint8_t iv[16] = {5};
    EXPECT_EQ(e->Encrypt(data, 4, 2u), 0);
    EXPECT_EQ(data[0], 3);
    EXPECT_EQ(e->Decrypt(data, 4, iv, 16), 0);
    EXPECT_EQ(data[0], 3 ^ 6);

    // Provider failures carry the provider's code, system code and parameters; its record goes back.
    _a_tyci_user_option fail = {const_cast<char*>("fake_fail"), const_cast<char*>("77"), 0, nullptr};
    int destroyed = c->errors_destroyed;
    EXPECT_FALSE(Owned<DBTYCIBlockEncrypter>(env().CreateBlockEncrypter("AES", key_, 16, &fail, &error_)));
    EXPECT_EQ(error_.code(), 77u);
    EXPECT_EQ(error_.system_code(), 7u);
    EXPECT_EQ(parm(0), "fake");
    EXPECT_EQ(parm(1), "second");
    EXPECT_EQ(c->errors_destroyed, destroyed + 1);

    // Streams: created, traced on the server side, but no connection table.
    Owned<DBTYCIStream> s(env().CreateStream(nullptr, nullptr, "RSA_TLS", &error_, nullptr));
    ASSERT_TRUE(s) << error_.code();
    _a_tyci_user_option trace = {const_cast<char*>("trace_level"), const_cast<char*>("Debug"), 0, nullptr};
    EXPECT_EQ(s->Init(TYCI_SIDE_SERVER, &trace), 0);
    EXPECT_EQ(s->traceLevel(), 3u);
    EXPECT_EQ(s->GetAlgorithmID(), 3);
    DBTYCIError conn_error;
    EXPECT_EQ(s->CreateConn(nullptr, nullptr, nullptr, &conn_error), nullptr);
    EXPECT_EQ(s->GetLastError()->code(), 58u);
    s->Fini();
    s.reset();
    h.reset();
    ph.reset();
    e.reset();
    EXPECT_EQ(c->live_objects, 0);
}

// With LOAD_RSA off the built-in provider serves interface 0 although the library is there, and
// streams then meet a provider without stream calls.
TEST_F(TYCIEnvTest, LoadRsaOffBindsTheBuiltin) {
    install("good", "libcryptrsa17_r.so");
    _a_tyci_user_option off = {const_cast<char*>("LOAD_RSA"), const_cast<char*>("no"), 0, nullptr};
    ASSERT_EQ(init(0, &off), 0);
    EXPECT_EQ(DBTYCIEnvironment::_dll_handles[TYCI_DLL_RSA], nullptr);
    EXPECT_EQ(env().load_rsa(), 0u);
    Owned<DBTYCIBlockEncrypter> e(env().CreateBlockEncrypter("AES", key_, 16, nullptr, &error_));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->GetTYCIVersion(), 0x00020000000D0001ull);
    EXPECT_FALSE(Owned<DBTYCIStream>(env().CreateStream(nullptr, nullptr, "rsa", &error_, nullptr)));
    EXPECT_EQ(error_.code(), 58u);
}

// Libraries with a defect are refused with the stated code and their path, and not used again.
TEST_F(TYCIEnvTest, DefectiveLibrariesAreRefused) {
    struct Case {
        const char* variant;
        unsigned code;
    } cases[] = {{"noerror", 26}, {"oldversion", 27}, {"pkifails", 26}};
    for (const Case& c : cases) {
        fresh_root();
        std::string path = install(c.variant, "libcryptrsa17_r.so");
        EXPECT_EQ(init(), 1) << c.variant;
        EXPECT_EQ(error_.code(), c.code) << c.variant;
        EXPECT_EQ(parm(), path) << c.variant;
        EXPECT_FALSE(Owned<DBTYCIPasswordHasher>(env().CreatePasswordHasher(&error_)));
        EXPECT_EQ(error_.code(), 58u) << c.variant;
    }
}

// A provider environment that cannot be made: the provider's error, and with code 27 the path.
TEST_F(TYCIEnvTest, ProviderEnvironmentRefused) {
    std::string path = install("good", "libcryptrsa17_r.so");
    _a_tyci_user_option fail = {const_cast<char*>("fake_fail"), const_cast<char*>("27"), 0, nullptr};
    EXPECT_EQ(init(0, &fail), 1);
    EXPECT_EQ(error_.code(), 27u);
    EXPECT_EQ(parm(0), "fake");
    EXPECT_EQ(parm(2), path);
}

// ---- The FIPS provider -------------------------------------------------------------------------------

TEST_F(TYCIEnvTest, FipsProviderAndItsCompanions) {
    EXPECT_EQ(init(1), 1);
    EXPECT_EQ(error_.code(), 25u);
    EXPECT_EQ(parm(), "libcryptfips17_r.so");

    env_.reset();
    ASSERT_EQ(init(0), 0);
    install("good", "libcryptfips17_r.so");
    install_fips_companions(false);
    // A missing companion is found before any library is opened, and the object stays untried.
    EXPECT_FALSE(
        Owned<DBTYCIBlockEncrypter>(env().CreateBlockEncrypter("AES_FIPS", key_, 16, nullptr, &error_)));
    EXPECT_EQ(error_.code(), 41u);
    EXPECT_EQ(parm(), "libvorncryptokernel.so.sha256");
    EXPECT_EQ(DBTYCIEnvironment::_dll_handles[TYCI_DLL_FIPS], nullptr);
    char missing[4097];
    EXPECT_EQ(env().GetMissingFIPSDLLName(missing, sizeof missing), 41u);
    EXPECT_STREQ(missing, "libvorncryptokernel.so.sha256");
    dir().write("libvorncryptokernel.so.sha256", {'0'});
    EXPECT_EQ(env().GetMissingFIPSDLLName(missing, sizeof missing), 0u);

    Owned<DBTYCIBlockEncrypter> e(env().CreateBlockEncrypter("AES_FIPS", key_, 16, nullptr, &error_));
    ASSERT_TRUE(e) << error_.code();
    EXPECT_TRUE(e->IsFIPS());
    EXPECT_STREQ(e->GetDLLName(), "libcryptfips17_r.so");
    _a_tyci_user_option fips_yes = {const_cast<char*>("FIPS"), const_cast<char*>("yes"), 0, nullptr};
    Owned<DBTYCIBlockEncrypter> by_option(env().CreateBlockEncrypter("AES", key_, 16, &fips_yes, &error_));
    ASSERT_TRUE(by_option);
    EXPECT_TRUE(by_option->IsFIPS());

    env().disableFIPS();
    EXPECT_FALSE(
        Owned<DBTYCIBlockEncrypter>(env().CreateBlockEncrypter("AES_FIPS", key_, 16, nullptr, &error_)));
    EXPECT_EQ(error_.code(), 31u);
}

// Under FIPS, CRC stays with interface 0 while SHA-256 goes to the FIPS provider.
TEST_F(TYCIEnvTest, FipsHashersSplitByAlgorithm) {
    install("good", "libcryptrsa17_r.so");
    install("good", "libcryptfips17_r.so");
    install_fips_companions();
    ASSERT_EQ(init(1), 0) << error_.code() << parm();
    EXPECT_EQ(DBTYCIEnvironment::_dll_handles[TYCI_DLL_RSA], nullptr);  // Init binds the FIPS provider only
    Owned<DBTYCIBlockHasher> crc(env().CreateBlockHasher("crc", &error_));
    ASSERT_TRUE(crc) << error_.code();
    EXPECT_FALSE(crc->IsFIPS());
    EXPECT_EQ(rsa()->live_objects, 1);
    Owned<DBTYCIBlockHasher> sha(env().CreateBlockHasher("SHA-256", &error_));
    ASSERT_TRUE(sha);
    EXPECT_TRUE(sha->IsFIPS());
    EXPECT_EQ(fips()->live_objects, 1);
}

// A FIPS provider of a refused version: the first request says so, later ones do not search again.
TEST_F(TYCIEnvTest, FipsProviderOfARefusedVersion) {
    std::string path = install("oldversion", "libcryptfips17_r.so");
    install_fips_companions();
    ASSERT_EQ(init(0), 0);
    EXPECT_FALSE(
        Owned<DBTYCIBlockEncrypter>(env().CreateBlockEncrypterWithID(3, key_, 16, nullptr, &error_)));
    EXPECT_EQ(error_.code(), 27u);
    EXPECT_EQ(parm(), path);
    EXPECT_FALSE(
        Owned<DBTYCIBlockEncrypter>(env().CreateBlockEncrypterWithID(3, key_, 16, nullptr, &error_)));
    EXPECT_EQ(error_.code(), 58u);

    env().Fini();
    fresh_root();
    path = install("noerror", "libcryptfips17_r.so");
    install_fips_companions();
    ASSERT_EQ(init(0), 0);
    EXPECT_FALSE(
        Owned<DBTYCIBlockEncrypter>(env().CreateBlockEncrypterWithID(3, key_, 16, nullptr, &error_)));
    EXPECT_EQ(error_.code(), 25u);
    EXPECT_EQ(parm(), path);
}

TEST_F(TYCIEnvTest, PreloadFips) {
    DBTYCIError e;
    EXPECT_EQ(env().preloadFIPS(&e), 0);
    EXPECT_EQ(e.code(), 26u);
    EXPECT_STREQ(e.GetParm(0), "libcryptfips17_r.so");
    install("good", "libcryptfips17_r.so");
    install_fips_companions();
    EXPECT_EQ(env().preloadFIPS(&e), 1);
    ASSERT_NE(DBTYCIEnvironment::_fips_dll, nullptr);
    ASSERT_EQ(init(1), 0);
    EXPECT_EQ(DBTYCIEnvironment::_dll_handles[TYCI_DLL_FIPS], nullptr);  // the preloaded handle serves
    EXPECT_EQ(control(DBTYCIEnvironment::_fips_dll)->env_created, 1);
}

// ---- The custom provider --------------------------------------------------------------------------------

TEST_F(TYCIEnvTest, CustomProviderServesEveryRequest) {
    std::string path = install("good", "custom_provider.so");
    ScopedEnv named("KX_ENCRYPTION_LIBRARY", path.c_str());
    ASSERT_NE(&env(), nullptr);
    ASSERT_NE(DBTYCIEnvironment::_custom_dll, nullptr);
    EXPECT_EQ(std::string(DBTYCIEnvironment::_custom_dll_filename),
              std::filesystem::canonical(path).string());
    ASSERT_EQ(init(), 0);
    fake_tyci_control* c = custom();
    Owned<DBTYCIBlockEncrypter> e(env().CreateBlockEncrypter("AES", key_, 16, nullptr, &error_));
    ASSERT_TRUE(e);
    EXPECT_EQ(c->live_objects, 1);
    EXPECT_FALSE(e->IsFIPS());
    char missing[4097];
    env().GetMissingDLLName(missing, sizeof missing);
    EXPECT_EQ(std::string(missing), DBTYCIEnvironment::_custom_dll_filename);
    EXPECT_EQ(env().GetMissingFIPSDLLName(missing, sizeof missing), 25u);
    EXPECT_STREQ(missing, "");

    // A provider that does not declare FIPS serves no FIPS request.
    _a_tyci_user_option fips_yes = {const_cast<char*>("FIPS"), const_cast<char*>("yes"), 0, nullptr};
    EXPECT_FALSE(
        Owned<DBTYCIBlockEncrypter>(env().CreateBlockEncrypter("AES_FIPS", key_, 16, nullptr, &error_)));
    EXPECT_EQ(error_.code(), 25u);
    EXPECT_EQ(parm(), DBTYCIEnvironment::_custom_dll_filename);
    EXPECT_FALSE(
        Owned<DBTYCIBlockEncrypter>(env().CreateBlockEncrypter("AES", key_, 16, &fips_yes, &error_)));
    EXPECT_EQ(error_.code(), 25u);
    EXPECT_EQ(c->live_objects, 1);  // the refused object was destroyed

    // One that declares it: by the call's own option, or for the whole environment.
    c->honour_fips = 1;
    Owned<DBTYCIBlockEncrypter> f(env().CreateBlockEncrypter("AES", key_, 16, &fips_yes, &error_));
    ASSERT_TRUE(f) << error_.code();
    EXPECT_FALSE(f->IsFIPS());  // served by the custom provider
    EXPECT_STREQ(f->GetDLLName(), "libcryptfips17_r.so");
    EXPECT_EQ(fips_yes.used, 1);
    EXPECT_FALSE(Owned<DBTYCIPasswordHasher>(env().CreatePasswordHasherWithID(2, &error_)));
    EXPECT_EQ(error_.code(), 25u);  // its environment was made without FIPS
    e.reset();
    f.reset();
    env().Fini();
    env_.reset();
    ASSERT_EQ(init(1), 0);
    Owned<DBTYCIPasswordHasher> h(env().CreatePasswordHasher(&error_));
    EXPECT_TRUE(h) << error_.code();
    c->honour_fips = 0;
}

// Only an absolute path to a file of the user (or root) that no one else may write is loaded.
TEST_F(TYCIEnvTest, CustomProviderPathIsChecked) {
    std::string path = install("good", "custom_provider.so");
    struct Case {
        const char* what;
        std::string value;
        std::function<void()> prepare;
    };
    std::vector<Case> cases = {
        {"relative", "custom_provider.so", [] {}},
        {"group-writable", path, [&] { chmod(path.c_str(), 0664); }},
        {"world-writable", path, [&] { chmod(path.c_str(), 0646); }},
        {"too long", "/" + std::string(200, 'x') + "/../" + path, [&] { chmod(path.c_str(), 0644); }},
    };
    if (geteuid() == 0)  // only root can give the file away
        cases.push_back({"another owner", path, [&] {
                             chmod(path.c_str(), 0644);
                             EXPECT_EQ(chown(path.c_str(), 4242, 4242), 0);
                         }});
    for (const Case& c : cases) {
        DBTYCIEnvironment::_forgetProvidersForTests();
        c.prepare();
        ScopedEnv named("KX_ENCRYPTION_LIBRARY", c.value.c_str());
        DBTYCIEnvironment probe(&tyci_callbacks, nullptr);
        EXPECT_EQ(DBTYCIEnvironment::_custom_dll, nullptr) << c.what;
    }
}
