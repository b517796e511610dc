// The crypto environment with the OpenSSL provider library: random numbers, support queries,
// encryption levels, certificates, public keys and secure streams, checked against the openssl
// command-line tool where one is at hand.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "security/tyci_env.h"
#include "testkit/crypto_root.h"
#include "utils/os/sysinfo.h"

using testkit::CryptoRoot;
using testkit::HaveOpenSSLTool;
using testkit::ReadFileBytes;
using testkit::RunOpenSSL;

namespace {

using Bytes = std::vector<uint8_t>;

void write_file(const std::string& path, const void* data, size_t length) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
}

// A macro because GTEST_SKIP returns from the function it is written in: inside a helper it would
// leave just the helper and the test would run on.
#define NEED_OPENSSL_TOOL() \
    if (!HaveOpenSSLTool()) GTEST_SKIP() << "no openssl tool"

// ---- Random numbers -----------------------------------------------------------------------------------

TEST(CryptoRandom, OnlyFromAProviderLibrary) {
    {
        CryptoRoot bare;
        DBTYCIEnvironment& env = bare.env();
        char buffer[8];
        EXPECT_NE(env.GetRandomBytes(buffer, sizeof buffer), 0);
        EXPECT_NE(env.SetRandomSeed("seed", 4), 0);
        EXPECT_EQ(env.rand(), -1);
    }
    CryptoRoot root;
    root.install_provider();
    DBTYCIEnvironment& env = root.env();
    char a[32] = {}, b[32] = {};
    ASSERT_EQ(env.GetRandomBytes(a, sizeof a), 0);
    ASSERT_EQ(env.GetRandomBytes(b, sizeof b), 0);
    // Two equal draws of 32 bytes have a chance of 1 in 2^256, so equality means a generator that
    // repeats itself.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(env.SetRandomSeed("more seed", 9), 0);
    env.ForceRandInit();
    std::set<int> seen;
    for (int i = 0; i < 200; ++i) {
        int r = env.rand();
        ASSERT_GE(r, 0);
        ASSERT_LE(r, 32767);
        seen.insert(r);
    }
    // 200 draws from 32768 values give less than one repeat on average (200 * 199 / 2 / 32768 is
    // about 0.6), so 150 leaves wide room for chance and still catches a stuck or narrow
    // generator.
    EXPECT_GT(seen.size(), 150u);
}

// ---- Support queries and provider files ------------------------------------------------------------

TEST(CryptoSupport, QueriesByProvider) {
    {
        // No Init: nothing is supported.
        CryptoRoot root;
        // The library is in place, but the environment below is a second one that never had Init,
        // so the zeros come from the missing Init, not from a missing library.
        root.install_provider();
        DBTYCIEnvironment env(&tyci_callbacks, nullptr);
        EXPECT_EQ(env.IsBlockEncrypterAlgorithmSupported("AES"), 0);
        EXPECT_EQ(env.IsStreamAlgorithmSupported("rsa"), 0);
    }
    // The built-in provider answers for AES, SHA-256 and hasher id 6 without the library, so those
    // columns hold 1 in both rows. The streams need the library. The hmac column is 1 in both rows
    // too, but it is combined with provider below, so HMAC_MD5 is expected only with the library.
    struct Case {
        bool provider;
        int stream_rsa, stream_3, aes256, aes_id4, sha256, hmac, crc_id6, aes_fips;
    } cases[] = {
        {false, 0, 0, 1, 1, 1, 1, 1, 0},
        {true, 1, 1, 1, 1, 1, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.provider);
        CryptoRoot root;
        if (c.provider) root.install_provider();
        DBTYCIEnvironment& env = root.env();
        EXPECT_EQ(env.IsRSAAvailable(), c.provider ? 1 : 0);
        EXPECT_EQ(env.IsStreamAlgorithmSupported("rsa"), c.stream_rsa);
        // The uint8_t picks the overload that takes an algorithm's number; the cast of nullptr
        // further down picks the one that takes a name.
        EXPECT_EQ(env.IsStreamAlgorithmSupported(uint8_t{3}), c.stream_3);
        EXPECT_EQ(env.IsBlockEncrypterAlgorithmSupported("aes-256"), c.aes256);
        EXPECT_EQ(env.IsBlockEncrypterAlgorithmSupported(uint8_t{4}), c.aes_id4);
        // Spelling is loose: this test asks for aes-256 and SHA_256, others create AES256, SHA-256
        // and SHA1.
        EXPECT_EQ(env.IsBlockHasherAlgorithmSupported("SHA_256"), c.sha256);
        EXPECT_EQ(env.IsBlockHasherAlgorithmSupported("HMAC_MD5"), c.hmac && c.provider);
        EXPECT_EQ(env.IsBlockHasherAlgorithmSupported(uint8_t{6}), c.crc_id6);
        EXPECT_EQ(env.IsBlockEncrypterAlgorithmSupported("AES_FIPS"), c.aes_fips);
        EXPECT_EQ(env.IsBlockEncrypterAlgorithmSupported(static_cast<const char*>(nullptr)), 0);
        EXPECT_EQ(env.IsBlockHasherAlgorithmSupported("BOGUS"), 0);
        EXPECT_EQ(env.IsFIPSAvailable(), 0);
        EXPECT_STREQ(env.GetRSADLLName(), "libcryptrsa17_r.so");
        EXPECT_EQ(env.IsAESNIAvailable(), IsAESNISupported() ? 1 : 0);
    }
}

// A custom provider serves every request; the provider files do not matter then.
TEST(CryptoSupport, CustomProvider) {
    CryptoRoot root;
    root.install_provider();
    std::string path = root.dir().file("custom.so");
    std::filesystem::copy_file(root.dir().file(kTYCIRSALibrary), path);
    // With the file gone from its usual name, a success below can come from nowhere but the custom
    // path.
    std::filesystem::remove(root.dir().file(kTYCIRSALibrary));
    // Set before env() is first called, as the other tests do with install_provider(): the
    // environment must find the setting when it looks for its provider.
    testkit::ScopedEnv named("KX_ENCRYPTION_LIBRARY", path.c_str());
    DBTYCIEnvironment& env = root.env();
    EXPECT_EQ(env.IsRSAAvailable(), 1);
    EXPECT_EQ(env.IsFIPSAvailable(), 0);
    EXPECT_EQ(env.GetRSADLLName(), path);
    char missing[4097];
    // The call returns the code but leaves the text empty: with a custom provider there is no FIPS
    // file to name, while GetMissingDLLName names the custom path.
    EXPECT_EQ(env.GetMissingFIPSDLLName(missing, sizeof missing), unsigned{TYCI_ERR_FIPS_DLL});
    EXPECT_STREQ(missing, "");
    env.GetMissingDLLName(missing, sizeof missing);
    EXPECT_EQ(std::string(missing), path);
    EXPECT_EQ(env.IsStreamAlgorithmSupported("rsa_tls"), 1);  // the built-in provider has no streams
    EXPECT_EQ(env.IsBlockHasherAlgorithmSupported("HMAC_MD5"), 1);
    char bytes[4];
    EXPECT_EQ(env.GetRandomBytes(bytes, sizeof bytes), 0);
}

// Parsing and support are separate: set_level accepts every text in the table, even "simple", and
// the level keeps its number (1, 3 or 4) when ValidateStreamEncryption then refuses it. A missing
// library puts its file name into the error's first parameter.
TEST(CryptoSupport, ValidateStreamEncryption) {
    struct Case {
        bool provider;
        const char* text;
        bool disable_fips;
        int accepted;
        unsigned code;
        unsigned level;
        const char* parameter;
    } cases[] = {
        {true, "tls", false, 1, 0, 3, nullptr},
        {true, "tls(tls_type=rsa;identity=/x.pem)", false, 1, 0, 3, nullptr},
        {true, "simple", false, 0, TYCI_ERR_ENC_ALGORITHM, 1, nullptr},
        {true, "tls(fips=yes)", true, 0, TYCI_ERR_FIPS_DISABLED, 4, nullptr},
        {true, "tls(fips=yes)", false, 0, TYCI_ERR_FIPS_DLL, 4, "libcryptfips17_r.so"},
        // The built-in provider standing in for the RSA provider serves no stream.
        {false, "tls", false, 0, TYCI_ERR_DLL, 3, "libcryptrsa17_r.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CryptoRoot root;
        if (c.provider) root.install_provider();
        DBTYCIEnvironment& env = root.env();
        // Has to come before the validation. The same text is refused either way, but with FIPS
        // disabled the code is TYCI_ERR_FIPS_DISABLED instead of the one for a missing library.
        if (c.disable_fips) env.disableFIPS();
        c_encrypt_level level(0u, nullptr);
        ASSERT_EQ(level.set_level(c.text), 1);
        DBTYCIError error;
        EXPECT_EQ(env.ValidateStreamEncryption(level, &error) != 0, c.accepted != 0);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(level.level(), c.level);
        if (c.parameter) {
            EXPECT_STREQ(error.GetParm(0), c.parameter);
        }
    }
    CryptoRoot root;
    root.install_provider();
    // The text "tls" also gives level 3, but a level made from the number alone is refused, so the
    // number by itself does not suffice.
    c_encrypt_level numbered(3u, nullptr);
    DBTYCIError error;
    EXPECT_EQ(root.env().ValidateStreamEncryption(numbered, &error), 0);
    EXPECT_EQ(error.code(), unsigned{TYCI_ERR_ENC_ALGORITHM});
}

// ---- Hashers and encrypters of the provider --------------------------------------------------------

std::string hex(const uint8_t* data, size_t length) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", data[i]);
        out += two;
    }
    return out;
}

// A key turns a hash into its HMAC: "SHA-256" appears both plain and with the key Jefe, and the
// two use the same hasher name. "HMAC_MD5" has no plain form.
TEST(CryptoProvider, HashersByPublishedVectors) {
    CryptoRoot root;
    root.install_provider();
    DBTYCIEnvironment& env = root.env();
    struct Case {
        const char* name;
        const char* key;
        const char* data;
        const char* digest;
    } cases[] = {
        {"SHA-256", nullptr, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"SHA1", nullptr, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"MD5", nullptr, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"CRC32", nullptr, "abc", "352441c2"},
        {"SHA-256", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"HMAC_MD5", "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.key ? " keyed" : ""));
        DBTYCIError error;
        std::unique_ptr<DBTYCIBlockHasher> h(env.CreateBlockHasher(c.name, &error));
        ASSERT_TRUE(h) << error.code();
        uint8_t out[64];
        // The size comes from the hasher and sets how many bytes are compared, so a wrong size
        // fails the test too: CRC32 has to say 4 to match its 8 digits.
        size_t size = h->GetMaxHashSize();
        // The three calls keep this order for each digest. A null key with length 0 means a hash
        // without a key.
        ASSERT_EQ(h->BeginHash(reinterpret_cast<const uint8_t*>(c.key), c.key ? std::strlen(c.key) : 0), 0);
        ASSERT_EQ(h->AddData(reinterpret_cast<const uint8_t*>(c.data), std::strlen(c.data)), 0);
        ASSERT_EQ(h->EndHash(out, sizeof out), 0);
        EXPECT_EQ(hex(out, size), c.digest);
    }
    // HMAC-MD5 wants a key; an output too small is refused, not overrun.
    DBTYCIError error;
    std::unique_ptr<DBTYCIBlockHasher> h(env.CreateBlockHasher("HMAC_MD5", &error));
    EXPECT_NE(h->BeginHash(nullptr, 0), 0);
    std::unique_ptr<DBTYCIBlockHasher> sha(env.CreateBlockHasher("SHA-256", &error));
    uint8_t small[16];
    ASSERT_EQ(sha->BeginHash(nullptr, 0), 0);
    EXPECT_NE(sha->EndHash(small, sizeof small), 0);
}

// The tool encrypts the same 32 bytes with the same key and IV, and the results must match byte
// for byte. CBC with -nopad needs whole 16-byte blocks; two of them also show that the second is
// chained to the first.
TEST(CryptoProvider, EncryptersAgreeWithTheOpenSSLTool) {
    NEED_OPENSSL_TOOL();
    CryptoRoot root;
    root.install_provider();
    DBTYCIEnvironment& env = root.env();
    const std::string dir = root.dir().path();
    uint8_t block[32];
    for (int i = 0; i < 32; ++i) block[i] = static_cast<uint8_t>(i);
    write_file(dir + "/plain", block, sizeof block);
    const uint8_t raw_key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    std::string pbkdf2;
    ASSERT_EQ(RunOpenSSL({"kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt", "pass:key text",
                          "-kdfopt", "salt:saltsalt", "-kdfopt", "iter:1000", "PBKDF2"},
                         dir, &pbkdf2),
              0);
    std::string derived;
    // The tool prints the key as hex pairs with colons between them; keeping just the digits turns
    // 32 bytes into the 64 lower-case digits that -K is given.
    for (char ch : pbkdf2)
        if (std::isxdigit(static_cast<unsigned char>(ch))) derived += static_cast<char>(std::tolower(ch));
    ASSERT_EQ(derived.size(), 64u);
    // The sector IV: the u32 sector four times in host order.
    uint32_t sector = 0x01020304;
    uint8_t iv[16];
    // On a little-endian machine the IV is 04 03 02 01 four times. memcpy keeps the host's order,
    // so the expected IV changes with the machine.
    for (int i = 0; i < 4; ++i) std::memcpy(iv + 4 * i, &sector, 4);

    char raw[] = "raw";
    _a_tyci_user_option raw_format{const_cast<char*>("format"), raw, 0, nullptr};
    const uint8_t salt[] = "saltsalt";
    struct Case {
        const char* cipher;
        std::string key_hex;
        std::function<DBTYCIBlockEncrypter*(DBTYCIError*)> make;
    } cases[] = {
        {"-aes-128-cbc", hex(raw_key, 16),
         [&](DBTYCIError* e) { return env.CreateBlockEncrypter("AES", raw_key, 16, &raw_format, e); }},
        {"-aes-256-cbc", derived,
         [&](DBTYCIError* e) {
             // This overload derives the key: text, 8 bytes of salt and 1000 rounds match the
             // tool's kdf call above. The lengths leave out the closing zero of both literals.
             return env.CreateBlockEncrypter("AES256", reinterpret_cast<const uint8_t*>("key text"), 8, salt,
                                             8, 1000, nullptr, e);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cipher);
        DBTYCIError error;
        std::unique_ptr<DBTYCIBlockEncrypter> e(c.make(&error));
        ASSERT_TRUE(e) << error.code();
        uint8_t ours[32];
        std::memcpy(ours, block, sizeof ours);
        // Works in place, so ours holds the ciphertext afterwards and a copy of block is needed.
        // The sector sets the IV; Decrypt below needs the same one.
        ASSERT_EQ(e->Encrypt(ours, sizeof ours, sector), 0);
        ASSERT_EQ(RunOpenSSL({"enc", c.cipher, "-nopad", "-K", c.key_hex, "-iv", hex(iv, 16), "-in", "plain",
                              "-out", "cipher"},
                             dir),
                  0);
        EXPECT_EQ(Bytes(ours, ours + 32), ReadFileBytes(dir + "/cipher"));
        ASSERT_EQ(e->Decrypt(ours, sizeof ours, sector), 0);
        EXPECT_EQ(Bytes(ours, ours + 32), Bytes(block, block + 32));
    }
}

// ---- Certificates --------------------------------------------------------------------------------------

class CryptoCertificate : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!HaveOpenSSLTool()) GTEST_SKIP() << "no openssl tool";
        root_.install_provider();
        dir_ = root_.dir().path();
        // A fresh self-signed certificate for each test. Its subject fields come back line by line
        // in the description test, and keyCertSign lets it act as the CA that issues the TLS
        // test's identities.
        ASSERT_EQ(
            RunOpenSSL({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out",
                        "cert.pem", "-days", "30", "-subj",
                        "/C=DE/ST=Berlin/L=Berlin/O=Orvix/OU=Tools/CN=kx test/emailAddress=kx@example.org",
                        "-addext", "keyUsage=digitalSignature,keyCertSign"},
                       dir_),
            0);
    }
    // Checks with EXPECT because an ASSERT cannot be used in a function that returns a value. The
    // trailing newline goes, so the text can be compared whole.
    std::string out(const std::vector<std::string>& args) {
        std::string text;
        EXPECT_EQ(RunOpenSSL(args, dir_, &text), 0);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    std::unique_ptr<DBTYCICertificateHandler> handler(const Bytes& data, DBTYCIError* error) {
        return std::unique_ptr<DBTYCICertificateHandler>(
            root_.env().CreateCertificateHandler(data.data(), data.size(), nullptr, error));
    }

    CryptoRoot root_;
    std::string dir_;
};

// "notAfter=Jan 13 07:31:10 2027 GMT" as the description writes it without message texts.
std::string date_line(const std::string& openssl_date) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static const unsigned ids[] = {6617, 6613, 6623, 6607, 6625, 6621, 6619, 6609, 6635, 6631, 6629, 6611};
    std::string v = openssl_date.substr(openssl_date.find('=') + 1);
    char mon[4] = {};
    int day = 0, hour = 0, minute = 0, second = 0, year = 0;
    if (std::sscanf(v.c_str(), "%3s %d %d:%d:%d %d", mon, &day, &hour, &minute, &second, &year) != 6)
        return "?";
    for (int m = 0; m < 12; ++m) {
        if (std::strcmp(mon, months[m]) != 0) continue;
        char text[96];
        std::snprintf(text, sizeof text, "[%u] %d, %d  %d:%02d:%02d", ids[m], day, year, hour, minute,
                      second);
        return text;
    }
    return "?";
}

// Names show as message numbers in brackets here. 14 of the 15 lines are known from the tool's
// output or from the request made in SetUp; the last holds the reason of the trust check, whose
// wording the test leaves open, so its start and length are tested instead.
TEST_F(CryptoCertificate, DescribedFromPEMAndDER) {
    std::string serial = out({"x509", "-in", "cert.pem", "-noout", "-serial"});
    std::string issuer = out({"x509", "-in", "cert.pem", "-noout", "-issuer", "-nameopt", "RFC2253"});
    std::string not_before = out({"x509", "-in", "cert.pem", "-noout", "-startdate"});
    std::string not_after = out({"x509", "-in", "cert.pem", "-noout", "-enddate"});
    ASSERT_EQ(RunOpenSSL({"x509", "-in", "cert.pem", "-outform", "DER", "-out", "cert.der"}, dir_), 0);
    for (const char* file : {"cert.pem", "cert.der"}) {
        SCOPED_TRACE(file);
        DBTYCIError error;
        auto h = handler(ReadFileBytes(dir_ + "/" + file), &error);
        ASSERT_TRUE(h) << error.code();
        std::vector<std::string> lines;
        for (a_tyci_description* d = h->Describe(); d; d = d->next)
            lines.push_back(std::string(d->name) + "=" + d->value);
        ASSERT_EQ(lines.size(), 15u);
        std::vector<std::string> want = {
            "[9130]=kx test",
            "[9125]=CA",
            "[9126]=Orvix",
            "[9127]=Tools",
            "[9128]=DE",
            "[9129]=Berlin",
            "[9132]=" + serial.substr(serial.find('=') + 1),
            "[9133]=" + date_line(not_before),
            "[9134]=" + date_line(not_after),
            "[17462]=" + issuer.substr(issuer.find('=') + 1),
            "[17463]=Berlin",
            "[17464]=kx@example.org",
            "[17465]=RSA 2048",
            "[17467]=[17468], [17473]",
        };
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]);
        // Not in the system's trust store: untrusted, with the check's reason.
        EXPECT_EQ(lines[14].rfind("[17466]=[25935] ", 0), 0u) << lines[14];
        EXPECT_GT(lines[14].size(), std::strlen("[17466]=[25935] "));
    }
}

TEST_F(CryptoCertificate, PublicKeyAndSignatures) {
    DBTYCIError error;
    auto h = handler(ReadFileBytes(dir_ + "/cert.pem"), &error);
    ASSERT_TRUE(h);
    ASSERT_EQ(RunOpenSSL({"x509", "-in", "cert.pem", "-noout", "-pubkey", "-out", "pub.pem"}, dir_), 0);
    ASSERT_EQ(RunOpenSSL({"pkey", "-pubin", "-in", "pub.pem", "-outform", "DER", "-out", "pub.der"}, dir_),
              0);
    // The blob holds the public key as DER, the same bytes the tool writes to pub.der. The test
    // does not free it.
    auto* blob = static_cast<a_tyci_key_blob*>(h->GetPublicKey());
    ASSERT_TRUE(blob);
    EXPECT_EQ(Bytes(blob->data, blob->data + blob->length), ReadFileBytes(dir_ + "/pub.der"));

    const char data[] = "signed by the certificate's key";
    write_file(dir_ + "/data", data, sizeof data - 1);
    ASSERT_EQ(RunOpenSSL({"dgst", "-sha256", "-sign", "key.pem", "-out", "sig", "data"}, dir_), 0);
    Bytes sig = ReadFileBytes(dir_ + "/sig");
    auto* d = reinterpret_cast<const uint8_t*>(data);
    // Selector 1 checks a SHA-256 signature, matching -sha256 above. One byte less of data has to
    // fail, as has selector 3, although the signature itself is good.
    EXPECT_EQ(h->VerifySignature(d, sizeof data - 1, 1, sig.data(), sig.size()), 0);
    EXPECT_EQ(h->VerifySignature(d, sizeof data - 2, 1, sig.data(), sig.size()), 1);
    EXPECT_EQ(h->GetLastError()->code(), unsigned{TYCI_ERR_SIGNATURE});
    EXPECT_EQ(h->VerifySignature(d, sizeof data - 1, 3, sig.data(), sig.size()), 1);  // not a SHA-1 signature
}

// cert.pem is text, so the 100 bytes end inside the base64 body, and the fourth case is 300 times
// DER's SEQUENCE tag, which starts like a certificate and fails further in. All four must give an
// error and no handler.
TEST_F(CryptoCertificate, DamagedCertificatesAreRefused) {
    Bytes der = ReadFileBytes(dir_ + "/cert.pem");
    Bytes cases[] = {Bytes{}, Bytes{'-', '-', '-', '-', '-', 'B', 'E', 'G', 'I', 'N'},
                     Bytes(der.begin(), der.begin() + 100), Bytes(300, 0x30)};
    for (const Bytes& c : cases) {
        DBTYCIError error;
        EXPECT_FALSE(handler(c, &error));
        EXPECT_EQ(error.code(), unsigned{TYCI_ERR_CERT_READ});
    }
    // Certificates want the provider library: the built-in provider has none.
    CryptoRoot bare;
    DBTYCIError error;
    EXPECT_EQ(bare.env().CreateCertificateHandler(der.data(), der.size(), nullptr, &error), nullptr);
    EXPECT_EQ(error.code(), unsigned{TYCI_ERR_DLL});
}

// ---- Public-key objects ----------------------------------------------------------------------------------

class CryptoPKI : public CryptoCertificate {
  protected:
    // A skip in the base SetUp returns from that function alone, so it is asked for here;
    // otherwise the tool would be run although it is missing.
    void SetUp() override {
        CryptoCertificate::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(RunOpenSSL({"pkey", "-in", "key.pem", "-pubout", "-out", "pub.pem"}, dir_), 0);
        write_file(dir_ + "/data", kData, sizeof kData - 1);
    }
    // Records a failure but still returns, with a null pointer, so callers check it before use.
    std::unique_ptr<DBTYCIPKI> pki(const char* file, _a_tyci_user_option* options = nullptr) {
        Bytes key = ReadFileBytes(dir_ + "/" + file);
        DBTYCIError error;
        std::unique_ptr<DBTYCIPKI> p(root_.env().CreatePKI(key.data(), key.size(), options, &error));
        EXPECT_TRUE(p) << error.code();
        return p;
    }
    static constexpr char kData[] = "data signed through the PKI object";
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(kData); }
};

// Without "pki_hash" the object signs and checks SHA-1 digests, as the tool does when told -sha1.
TEST_F(CryptoPKI, SignaturesAgreeWithTheOpenSSLTool) {
    auto signer = pki("key.pem");
    ASSERT_TRUE(signer);
    EXPECT_EQ(signer->GetKeySize(), 2048);
    uint8_t sig[512];
    // The length goes in as the buffer's size and comes out as the signature's: 256 bytes, which
    // is 2048 bits / 8.
    size_t length = sizeof sig;
    ASSERT_EQ(signer->Sign(data(), sizeof kData - 1, sig, &length), 0);
    ASSERT_EQ(length, 256u);
    write_file(dir_ + "/sig", sig, length);
    std::string said;
    EXPECT_EQ(RunOpenSSL({"dgst", "-sha1", "-verify", "pub.pem", "-signature", "sig", "data"}, dir_, &said),
              0);
    EXPECT_EQ(said, "Verified OK\n");

    ASSERT_EQ(RunOpenSSL({"dgst", "-sha1", "-sign", "key.pem", "-out", "sig2", "data"}, dir_), 0);
    Bytes theirs = ReadFileBytes(dir_ + "/sig2");
    auto checker = pki("pub.pem");
    ASSERT_TRUE(checker);
    unsigned valid = 9;
    ASSERT_EQ(checker->Verify(data(), sizeof kData - 1, theirs.data(), theirs.size(), &valid), 0);
    EXPECT_EQ(valid, 1u);
    // A signature that does not fit is no error of the call: it returns 0 and the verdict is in
    // valid. The return value alone must not be read as an approval.
    ASSERT_EQ(checker->Verify(data(), sizeof kData - 2, theirs.data(), theirs.size(), &valid), 0);
    EXPECT_EQ(valid, 0u);
    theirs[10] ^= 1;
    ASSERT_EQ(checker->Verify(data(), sizeof kData - 1, theirs.data(), theirs.size(), &valid), 0);
    EXPECT_EQ(valid, 0u);

    // A public key signs nothing.
    length = sizeof sig;
    // checker was made from pub.pem. The length is set back first, so a buffer that is too small
    // cannot be the cause.
    EXPECT_NE(checker->Sign(data(), sizeof kData - 1, sig, &length), 0);
    EXPECT_EQ(checker->GetLastError()->code(), unsigned{TYCI_ERR_PRIVATE_KEY});
}

TEST_F(CryptoPKI, EncryptionAgreesWithTheOpenSSLTool) {
    auto pub = pki("pub.pem");
    auto priv = pki("key.pem");
    ASSERT_TRUE(pub && priv);
    uint8_t secret[] = "a session key";
    uint8_t ct[256];
    // 10 is less than one RSA block. The refused call still writes 256 into length, and the next
    // call uses that value as its buffer size without setting it again.
    size_t length = 10;
    EXPECT_NE(pub->Encrypt(secret, sizeof secret, ct, &length), 0);  // too small: the size needed
    EXPECT_EQ(length, 256u);
    ASSERT_EQ(pub->Encrypt(secret, sizeof secret, ct, &length), 0);
    write_file(dir_ + "/ct", ct, length);
    // Padding and both digests are spelled out because OAEP can be used with several; decryption
    // works when both sides use the same ones, here SHA-256 twice.
    ASSERT_EQ(RunOpenSSL({"pkeyutl", "-decrypt", "-inkey", "key.pem", "-pkeyopt", "rsa_padding_mode:oaep",
                          "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256", "-in", "ct",
                          "-out", "pt"},
                         dir_),
              0);
    EXPECT_EQ(ReadFileBytes(dir_ + "/pt"), Bytes(secret, secret + sizeof secret));
    uint8_t pt[256];
    size_t pt_length = sizeof pt;
    ASSERT_EQ(priv->Decrypt(ct, length, pt, &pt_length), 0);
    EXPECT_EQ(Bytes(pt, pt + pt_length), Bytes(secret, secret + sizeof secret));
    ct[5] ^= 1;
    pt_length = sizeof pt;
    EXPECT_NE(priv->Decrypt(ct, length, pt, &pt_length), 0);
}

// A private key whose parts disagree would sign what its public half never verifies: it is refused
// as it is read, with the private-key code; the whole key and its public half are taken.
TEST_F(CryptoPKI, PrivateKeysWhosePartsDisagreeAreRefused) {
    ASSERT_EQ(RunOpenSSL({"pkey", "-in", "key.pem", "-outform", "DER", "-out", "key.der"}, dir_), 0);
    ASSERT_EQ(RunOpenSSL({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-outform",
                          "DER", "-out", "ec.der"},
                         dir_),
              0);
    const Bytes rsa = ReadFileBytes(dir_ + "/key.der"), ec = ReadFileBytes(dir_ + "/ec.der");
    struct Case {
        const char* name;
        const Bytes& key;
        size_t offset;  // the byte changed; SIZE_MAX none
        unsigned code;  // 0: taken
    } cases[] = {
        {"RSA whole", rsa, SIZE_MAX, 0},
        {"RSA modulus changed", rsa, 64, TYCI_ERR_PRIVATE_KEY},
        {"RSA private exponent changed", rsa, 350, TYCI_ERR_PRIVATE_KEY},
        {"EC whole", ec, SIZE_MAX, 0},
        {"EC private value changed", ec, 10, TYCI_ERR_PRIVATE_KEY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes key = c.key;
        // Flipping one bit inside a value leaves the lengths alone, so the DER still parses and
        // just a number is different: what is tested is the check of the parts against each other.
        // This is why the keys are taken as DER and not as PEM, where an offset would point into
        // base64 text. at() throws if a key is shorter than the offset.
        if (c.offset != SIZE_MAX) key.at(c.offset) ^= 0x01;
        DBTYCIError error;
        std::unique_ptr<DBTYCIPKI> p(root_.env().CreatePKI(key.data(), key.size(), nullptr, &error));
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(p != nullptr, c.code == 0);
    }
}

TEST_F(CryptoPKI, KeyPairs) {
    DBTYCIError error;
    std::unique_ptr<DBTYCIPKI> p(root_.env().CreatePKI(nullptr, 0, nullptr, &error));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->GetKeySize(), 0);
    size_t pub_length = 0, priv_length = 0;
    EXPECT_NE(p->CreateKeyPair(1024, nullptr, &pub_length, nullptr, &priv_length), 0);
    EXPECT_EQ(p->GetLastError()->code(), unsigned{TYCI_ERR_PARAMETER});
    Bytes pub(1024), priv(4096);
    // The lengths go in as capacities and come out as the bytes written, so they are set again
    // after the failed call.
    pub_length = pub.size();
    priv_length = priv.size();
    ASSERT_EQ(p->CreateKeyPair(2048, pub.data(), &pub_length, priv.data(), &priv_length), 0);
    // The object takes the new pair as its own key: its size changes from 0 to 2048 and it can
    // sign below.
    EXPECT_EQ(p->GetKeySize(), 2048);
    write_file(dir_ + "/new.der", priv.data(), priv_length);
    std::string text;
    EXPECT_EQ(RunOpenSSL({"pkey", "-inform", "DER", "-in", "new.der", "-noout", "-text_pub"}, dir_, &text),
              0);
    EXPECT_NE(text.find("2048 bit"), std::string::npos);
    // The public half checks what the new pair signs.
    uint8_t sig[256];
    size_t sig_length = sizeof sig;
    ASSERT_EQ(p->Sign(data(), 5, sig, &sig_length), 0);
    std::unique_ptr<DBTYCIPKI> checker(root_.env().CreatePKI(pub.data(), pub_length, nullptr, &error));
    ASSERT_TRUE(checker);
    unsigned valid = 0;
    ASSERT_EQ(checker->Verify(data(), 5, sig, sig_length, &valid), 0);
    EXPECT_EQ(valid, 1u);
}

// ---- Secure streams over loopback
// --------------------------------------------------------------------------

int fd_recv(void* context, uint8_t* buffer, size_t size, size_t* got) {
    // 0 from recv means that the peer has closed; it is passed on as success with got = 0, and
    // just a negative result is an error. context points to an int with the descriptor, which must
    // outlive the connection.
    ssize_t n = recv(*static_cast<int*>(context), buffer, size, 0);
    if (n < 0) return 1;
    *got = static_cast<size_t>(n);
    return 0;
}
// send may take part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed peer into
// an error result; without it SIGPIPE would by default end the test process.
int fd_send(void* context, const uint8_t* data, size_t length) {
    while (length) {
        ssize_t n = send(*static_cast<int*>(context), data, length, MSG_NOSIGNAL);
        if (n <= 0) return 1;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}
const a_tyci_conn_callbacks kSocket = {fd_recv, fd_send};

// Builds the linked option list and owns its memory: the nodes point into texts and at one
// another, so the object must live as long as the list is used, and a second call of list() ends
// the first list.
struct Options {
    std::vector<std::string> texts;
    std::vector<_a_tyci_user_option> nodes;
    _a_tyci_user_option* list(const std::vector<std::pair<std::string, std::string>>& pairs) {
        texts.clear();
        // All strings are added before a pointer to one is taken, because growth of the vector
        // moves them. nodes gets its full size first for the same reason.
        for (auto& [k, v] : pairs) {
            texts.push_back(k);
            texts.push_back(v);
        }
        nodes.assign(pairs.size(), _a_tyci_user_option{});
        for (size_t i = 0; i < pairs.size(); ++i)
            nodes[i] = {texts[2 * i].data(), texts[2 * i + 1].data(), 0,
                        i + 1 < pairs.size() ? &nodes[i + 1] : nullptr};
        return nodes.empty() ? nullptr : nodes.data();
    }
};

// For each case a server thread and a client in the test's own thread meet over a socket pair, and
// the outcome is checked on both sides. The side that refuses names its reason; the other just
// sees its handshake or its exchange fail, or the peer close.
TEST_F(CryptoCertificate, TLSHandshakesCheckChainAndHost) {
    // A CA of the test's own and a server certificate for localhost.
    // Identities issued by the test's CA: a server for localhost and a client.
    auto issue = [&](const std::string& name, const char* subject, const char* extensions) {
        ASSERT_EQ(RunOpenSSL({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out",
                              name + ".csr", "-subj", subject},
                             dir_),
                  0);
        write_file(dir_ + "/" + name + ".cnf", extensions, std::strlen(extensions));
        ASSERT_EQ(
            RunOpenSSL({"x509", "-req", "-in", name + ".csr", "-CA", "cert.pem", "-CAkey", "key.pem",
                        "-CAcreateserial", "-out", name + ".crt", "-days", "2", "-extfile", name + ".cnf"},
                       dir_),
            0);
        Bytes identity = ReadFileBytes(dir_ + "/" + name + ".crt");
        Bytes key = ReadFileBytes(dir_ + "/" + name + ".key");
        identity.insert(identity.end(), key.begin(), key.end());
        write_file(dir_ + "/" + name + ".pem", identity.data(), identity.size());
    };
    issue("server", "/CN=localhost", "subjectAltName=DNS:localhost\n");
    issue("client", "/CN=kx client", "extendedKeyUsage=clientAuth\n");
    // ASSERT inside the lambda leaves the lambda alone, so the test has to stop itself here.
    if (HasFatalFailure()) return;

    struct Case {
        const char* what;
        const char* host;
        bool trust_ca;
        unsigned code;  // 0: connects
        bool mutual;    // the server's level asks for the client's certificate
        bool client_identity;
        unsigned server_code;
    } cases[] = {
        {"good", "localhost", true, 0, false, false, 0},
        {"other host", "other.example", true, TYCI_ERR_HOST, false, false, TYCI_ERR_HANDSHAKE},
        {"no host", nullptr, true, TYCI_ERR_PARAMETER, false, false, TYCI_ERR_PEER_CLOSED},
        {"CA not trusted", "localhost", false, TYCI_ERR_UNTRUSTED, false, false, TYCI_ERR_HANDSHAKE},
        {"mutual", "localhost", true, 0, true, true, 0},
        {"mutual, client without identity", "localhost", true, 0, true, false, TYCI_ERR_NO_PEER_CERT},
    };
    DBTYCIEnvironment& env = root_.env();
    c_encrypt_level level("tls", nullptr);
    c_encrypt_level mutual_level("tls", nullptr);
    mutual_level.set_mutual_authentication(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        std::string server_got;
        // 99 stays if the thread returns early, before it has a code to report, and then the
        // comparison after join fails.
        unsigned server_code = 99;
        std::thread server([&] {
            DBTYCIError error;
            std::unique_ptr<DBTYCIStream> s(
                env.CreateStream(nullptr, nullptr, c.mutual ? mutual_level : level, &error, nullptr));
            if (!s) return;
            Options o;
            if (s->Init(TYCI_SIDE_SERVER, o.list({{"identity", dir_ + "/server.pem"},
                                                  {"trusted_certificates", dir_ + "/cert.pem"}})) != 0)
                return;
            std::unique_ptr<DBTYCIStreamConn> conn(s->CreateConn(&kSocket, nullptr, &fds[1], &error));
            server_code = error.code();
            if (!conn) return;
            // The handshake runs with the first read.
            uint8_t buffer[16];
            size_t got = 0;
            if (conn->Read(buffer, 4, &got) == 0) {
                server_got.assign(buffer, buffer + got);
            } else {
                server_code = conn->GetLastError()->code();
            }
            conn->Write(reinterpret_cast<const uint8_t*>("pong"), 4);
        });
        // Whatever the client does, the server is released and joined.
        struct Release {
            // shutdown wakes a server blocked in recv, which close would not do reliably. The
            // descriptors are closed after join, so the thread cannot use a number that has been
            // given out again. join is needed too, as destroying a std::thread that is still
            // joinable calls std::terminate. Declared after server and before the client's
            // objects, this runs after theirs and before the thread's destructor.
            int* fds;
            std::thread& server;
            ~Release() {
                shutdown(fds[0], SHUT_RDWR);
                shutdown(fds[1], SHUT_RDWR);
                if (server.joinable()) server.join();
                close(fds[0]);
                close(fds[1]);
            }
        } release{fds, server};
        DBTYCIError error;
        std::unique_ptr<DBTYCIStream> s(env.CreateStream(nullptr, nullptr, level, &error, nullptr));
        ASSERT_TRUE(s) << error.code();
        Options so;
        std::vector<std::pair<std::string, std::string>> init;
        if (c.trust_ca) init.push_back({"trusted_certificates", dir_ + "/cert.pem"});
        if (c.client_identity) init.push_back({"identity", dir_ + "/client.pem"});
        ASSERT_EQ(s->Init(TYCI_SIDE_CLIENT, so.list(init)), 0);
        Options co;
        std::vector<std::pair<std::string, std::string>> conn_options;
        if (c.host) conn_options.push_back({"host", c.host});
        std::unique_ptr<DBTYCIStreamConn> conn(
            s->CreateConn(&kSocket, co.list(conn_options), &fds[0], &error));
        if (c.server_code == TYCI_ERR_NO_PEER_CERT) {
            // The client may finish its side first; then its exchange fails.
            if (conn) {
                uint8_t buffer[16];
                size_t got = 0;
                // Any of the steps may be the one that fails, depending on when the server's
                // refusal arrives, so the test asks that the exchange as a whole does not succeed.
                bool exchanged = conn->Write(reinterpret_cast<const uint8_t*>("ping"), 4) == 0 &&
                                 conn->Read(buffer, sizeof buffer, &got) == 0 && got > 0;
                EXPECT_FALSE(exchanged);
            }
        } else if (c.code == 0) {
            ASSERT_TRUE(conn) << error.code();
            ASSERT_EQ(conn->Write(reinterpret_cast<const uint8_t*>("ping"), 4), 0);
            uint8_t buffer[16];
            size_t got = 0;
            ASSERT_EQ(conn->Read(buffer, sizeof buffer, &got), 0);
            EXPECT_EQ(std::string(buffer, buffer + got), "pong");
        } else if (!c.host) {
            EXPECT_FALSE(conn);
            EXPECT_EQ(error.code(), c.code);
        } else {
            // The connection is made; its handshake fails with the first write.
            ASSERT_TRUE(conn) << error.code();
            EXPECT_NE(conn->Write(reinterpret_cast<const uint8_t*>("ping"), 4), 0);
            EXPECT_EQ(conn->GetLastError()->code(), c.code);
            if (c.code == TYCI_ERR_HOST) {
                EXPECT_STREQ(conn->GetLastError()->GetParm(0), c.host);
            }
            // A refused connection stays refused.
            uint8_t buffer[4];
            size_t got = 0;
            EXPECT_NE(conn->Read(buffer, sizeof buffer, &got), 0);
            EXPECT_EQ(conn->GetLastError()->code(), c.code);
        }
        conn.reset();
        // Ends the server's read if it is still waiting, as in the case without a host, where no
        // connection was made and nothing was sent; otherwise join would wait for ever.
        shutdown(fds[0], SHUT_RDWR);
        // server_code and server_got are written by the thread without a lock, so they may be read
        // only after join.
        server.join();
        EXPECT_EQ(server_code, c.server_code);
        if (c.server_code == 0) {
            EXPECT_EQ(server_got, "ping");
        }
    }
}

// Every connection needs the transport's method; one per connection ran out of the process's
// method indexes after about 127 connections and failed every one after that.
TEST_F(CryptoCertificate, ManyConnectionsShareOneTransportMethod) {
    DBTYCIEnvironment& env = root_.env();
    c_encrypt_level level("tls", nullptr);
    DBTYCIError error;
    std::unique_ptr<DBTYCIStream> s(env.CreateStream(nullptr, nullptr, level, &error, nullptr));
    ASSERT_TRUE(s) << error.code();
    Options so;
    ASSERT_EQ(s->Init(TYCI_SIDE_CLIENT, so.list({})), 0);
    int first_index = BIO_get_new_index();  // the process's next free method index
    for (int i = 0; i < 300; ++i) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        close(fds[1]);  // the peer is gone: the handshake fails on the transport
        Options co;
        std::unique_ptr<DBTYCIStreamConn> conn(
            s->CreateConn(&kSocket, co.list({{"host", "localhost"}}), &fds[0], &error));
        ASSERT_TRUE(conn) << error.code();
        // The flush runs the handshake, so the failure shows here and not in CreateConn.
        ASSERT_NE(conn->FlushWrites(), 0);
        close(fds[0]);
        ASSERT_EQ(conn->GetLastError()->code(), TYCI_ERR_CONNECTION) << "connection " << i;
    }
    // Past 255 an index no longer fits the type byte, and later libraries refuse it.
    EXPECT_LE(BIO_get_new_index() - first_index, 2) << "each connection took a method index of its own";
}

}  // namespace
