// Certificates read through the crypto environment's certificate handler (CreateCertificateHandler)
// and described field by field (the handler's Describe), as a certificate from a peer or a file is.
// Two forms, by the first byte:
// - even: a subject the input spells (common name, organisation, unit, country, state, locality,
//   e-mail, key usage, serial, validity in days from now), issued by testkit's certificate writer
//   under the test CA and handed over as PEM or DER. Checks: the description gives back exactly
//   the fields written, in the handler's order; the dates read back lie within the seconds the
//   issue took, shifted by the days asked; the key usage names exactly the bits written; the
//   certificate is a CA exactly when its key may sign certificates; a signature by the
//   certificate's key verifies and one over other data does not. A subject the writer cannot put
//   into a certificate (a field too long, a country of other than two letters) is no input.
//   The test CA stands in for the system's trusted certificates, so that the trust line is the
//   library's check of the chain: a certificate whose signature bytes were altered (bit 2) or that
//   another key signed under the CA's name (bit 3) is untrusted, for its signature when it is
//   within its dates; a good one within its dates is trusted; an untrusted one says why.
// - odd: any bytes as the certificate (PEM when they start like it, else DER). Checks: refused
//   with an error code, or described in well-formed lines (known names in the handler's order,
//   dates and key usage as the handler writes them, the trust line last); a second description
//   is the same; the certificate encoded again (i2d) reads to the same description.
// Messages are not loaded: each field's name is its message number ("[9130]").
//
// Input (issued): mode byte (bit 1 DER; bits 2 and 3 above; bits 4-6 which of the signature's last
// bytes is altered), 2 bytes of key usage bits, 2 + 2 bytes of signed days (not before,
// not after), 4 bytes of serial (0: the CA's next), then the texts separated by line feeds.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_accept.h"
#include "fuzz_tls.h"
#include "security/tyci_pki.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "%s %s\n", what, detail.c_str());
    std::abort();
}

// The handler's field names in the order it gives them (the trust line comes last).
const unsigned kOrder[] = {9130, 9125,  9126,  9127,  9128,  9129,  9132, 9133,
                           9134, 17462, 17463, 17464, 17465, 17467, 17466};
const unsigned kMonths[12] = {6617, 6613, 6623, 6607, 6625, 6621, 6619, 6609, 6635, 6631, 6629, 6611};
// Key usage bits, the names the writer takes and the message of each, in the handler's order.
const struct {
    unsigned bit;
    const char* conf;
    unsigned message;
} kUsage[] = {{1, "digitalSignature", 17468}, {2, "nonRepudiation", 17469}, {4, "keyEncipherment", 17470},
              {8, "dataEncipherment", 17471}, {16, "keyAgreement", 17472},  {128, "encipherOnly", 17475},
              {256, "decipherOnly", 17476},   {32, "keyCertSign", 17473},   {64, "cRLSign", 17474}};

std::string bracket(unsigned id) {
    return "[" + std::to_string(id) + "]";
}

struct Line {
    std::string name, value;
};

std::vector<Line> describe(DBTYCICertificateHandler* h) {
    std::vector<Line> lines;
    for (a_tyci_description* d = h->Describe(); d; d = d->next) {
        if (!d->name || !d->value) fail("a description line without a name or value");
        lines.push_back({d->name, d->value});
    }
    return lines;
}

// A date line back into seconds since 1970; false when it is not one the handler writes.
bool read_date(const std::string& text, int64_t* seconds) {
    const size_t blank = text.find(' ');
    if (blank == std::string::npos) return false;
    int month = 0;
    for (int m = 0; m < 12; ++m)
        if (text.compare(0, blank, bracket(kMonths[m])) == 0) month = m + 1;
    if (!month) return false;
    int day, year, hour, minute, second, used = 0;
    if (std::sscanf(text.c_str() + blank, " %d, %d  %d:%d:%d%n", &day, &year, &hour, &minute, &second,
                    &used) != 5 ||
        blank + static_cast<size_t>(used) != text.size())
        return false;
    if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    *seconds = static_cast<int64_t>(timegm(&tm));
    return true;
}

// The key usage line: names from the table, in its order, each once.
bool usage_bits(const std::string& text, unsigned* bits) {
    *bits = 0;
    size_t at = 0, next_row = 0;
    while (at < text.size()) {
        size_t end = text.find(", ", at);
        if (end == std::string::npos) end = text.size();
        const std::string name = text.substr(at, end - at);
        size_t row = next_row;
        while (row < std::size(kUsage) && bracket(kUsage[row].message) != name) ++row;
        if (row == std::size(kUsage)) return false;
        *bits |= kUsage[row].bit;
        next_row = row + 1;
        at = end == text.size() ? end : end + 2;
        if (at == text.size() && end != text.size()) return false;
    }
    return true;
}

// Lines a description may hold, whatever the certificate: known names in order, readable values.
void check_well_formed(const std::vector<Line>& lines) {
    size_t order = 0;
    for (const Line& l : lines) {
        while (order < std::size(kOrder) && bracket(kOrder[order]) != l.name) ++order;
        if (order == std::size(kOrder)) fail("a line out of order or unknown:", l.name + "=" + l.value);
        const unsigned id = kOrder[order++];
        int64_t seconds;
        unsigned bits;
        if ((id == 9133 || id == 9134) && !read_date(l.value, &seconds)) fail("a date line:", l.value);
        if (id == 17467 && !usage_bits(l.value, &bits)) fail("a key usage line:", l.value);
        if (id == 9125 && l.value != "CA" && l.value != "End entity") fail("a kind line:", l.value);
        if (id == 17466 && l.value != bracket(25936) && l.value.rfind(bracket(25935) + " ", 0) != 0)
            fail("a trust line:", l.value);
    }
    if (lines.empty() || lines.back().name != bracket(17466)) fail("no trust line last");
}

std::unique_ptr<DBTYCICertificateHandler> handler(const std::string& bytes, DBTYCIError* error) {
    return std::unique_ptr<DBTYCICertificateHandler>(fuzztls::environment().CreateCertificateHandler(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), nullptr, error));
}

void read_bytes(const std::string& bytes) {
    DBTYCIError error;
    auto h = handler(bytes, &error);
    if (!h) {
        if (!error.code()) fail("a refused certificate without an error code");
        return;
    }
    fuzzaccept::take();
    const std::vector<Line> lines = describe(h.get());
    check_well_formed(lines);
    const std::vector<Line> again = describe(h.get());
    if (again.size() != lines.size()) fail("a second description differs");
    for (size_t i = 0; i < lines.size(); ++i)
        if (again[i].name != lines[i].name || again[i].value != lines[i].value)
            fail("a second description differs:", again[i].value);
    // Encoded again from what was read, the certificate describes the same.
    X509* x = nullptr;
    if (bytes.compare(0, 10, "-----BEGIN") == 0) {
        BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
        x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    } else {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
        x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
    }
    ERR_clear_error();
    if (!x) fail("the handler read a certificate the crypto library does not");
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    X509_free(x);
    if (n <= 0) {
        ERR_clear_error();
        return;
    }
    const std::string encoded(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    auto h2 = handler(encoded, &error);
    if (!h2) fail("a certificate encoded again is refused");
    const std::vector<Line> re = describe(h2.get());
    if (re.size() != lines.size()) fail("a certificate encoded again describes differently");
    for (size_t i = 0; i < lines.size(); ++i)
        if (re[i].name != lines[i].name || re[i].value != lines[i].value)
            fail("a certificate encoded again describes differently:", re[i].name + "=" + re[i].value);
}

std::string der_of_pem(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!x) fail("the writer's certificate does not read");
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    X509_free(x);
    std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

// The CA that signs under the test CA's name with a key of its own.
testkit::TlsCertificates& impostor() {
    static testkit::TlsCertificates* ca = [] {
        const std::string dir = fuzztls::root() + "/impostor";
        std::filesystem::create_directories(dir);
        return new testkit::TlsCertificates(dir);
    }();
    return *ca;
}

// The certificate with one byte of its signature changed: the DER encoding ends with the signature's
// bit string, whose last bytes are the signature's own (not its framing).
std::string altered_signature(const std::string& der, unsigned back) {
    std::string out = der;
    if (out.size() > 8) out[out.size() - 1 - back % 8] ^= 0x5A;
    return out;
}

std::string pem_of_der(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) fail("an altered certificate does not read");
    BIO* bio = BIO_new(BIO_s_mem());
    std::string out;
    char* text = nullptr;
    if (bio && PEM_write_bio_X509(bio, x) == 1) {
        const long n = BIO_get_mem_data(bio, &text);
        out.assign(text, static_cast<size_t>(n));
    }
    BIO_free(bio);
    X509_free(x);
    if (out.empty()) fail("an altered certificate does not write");
    return out;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string upper_hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    std::string hex = text;
    return hex.size() % 2 ? "0" + hex : hex;
}

// A signature over data by the key in the PEM file.
std::string sign(const std::string& key_file, const std::string& data) {
    FILE* f = std::fopen(key_file.c_str(), "r");
    if (!f) fail("no key file");
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t n = 0;
    std::string signature;
    if (key && ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) ==
            1) {
        signature.resize(n);
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(&signature[0]), &n,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
            n = 0;
        signature.resize(n);
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (signature.empty()) fail("the key does not sign");
    return signature;
}

void issued(const uint8_t* data, size_t size, uint8_t mode) {
    const bool as_der = mode & 2, altered = mode & 4, other_signer = mode & 8;
    if (size < 10) return;
    const unsigned usage = (data[0] | data[1] << 8) & 0x1FF;
    const auto before = static_cast<int16_t>(data[2] | data[3] << 8);
    const auto after = static_cast<int16_t>(data[4] | data[5] << 8);
    const uint32_t serial = static_cast<uint32_t>(data[6]) | static_cast<uint32_t>(data[7]) << 8 |
                            static_cast<uint32_t>(data[8]) << 16 | static_cast<uint32_t>(data[9]) << 24;
    std::vector<std::string> texts(7);
    size_t field = 0;
    for (size_t i = 10; i < size && field < texts.size(); ++i) {
        if (data[i] == '\n')
            ++field;
        else if (data[i] != 0)
            texts[field] += static_cast<char>(data[i]);
    }
    testkit::TlsSubject subject;
    subject.common_name = texts[0];
    subject.organisation = texts[1];
    subject.unit = texts[2];
    subject.country = texts[3];
    subject.state = texts[4];
    subject.locality = texts[5];
    subject.email = texts[6];
    subject.not_before_days = before;
    subject.not_after_days = after;
    subject.serial = static_cast<long>(serial & 0x7FFFFFFF);
    for (const auto& u : kUsage) {
        if (!(usage & u.bit)) continue;
        if (!subject.key_usage.empty()) subject.key_usage += ",";
        subject.key_usage += u.conf;
    }
    const int64_t start = static_cast<int64_t>(time(nullptr));
    testkit::TlsCertificates& signer = other_signer ? impostor() : fuzztls::authority();
    try {
        signer.issue("issued", subject);
    } catch (const std::exception&) {
        return;  // a subject no certificate carries
    }
    const int64_t end = static_cast<int64_t>(time(nullptr));
    std::string bytes = file_text(signer.cert_file("issued"));
    if (altered) {
        bytes = altered_signature(der_of_pem(bytes), mode >> 4);
        if (!as_der) bytes = pem_of_der(bytes);
    } else if (as_der) {
        bytes = der_of_pem(bytes);
    }
    // Within its dates at the check: trusted exactly when its signature is the CA's. A certificate
    // that ends the second it was issued is left unjudged.
    const bool dated = before <= 0 && after > 0;
    const bool good = !altered && !other_signer;

    DBTYCIError error;
    auto h = handler(bytes, &error);
    if (!h) fail("the writer's certificate is refused", std::to_string(error.code()));
    fuzzaccept::take();
    const std::vector<Line> lines = describe(h.get());
    check_well_formed(lines);
    std::vector<Line> want;
    auto text = [&](unsigned id, const std::string& value) {
        if (!value.empty()) want.push_back({bracket(id), value});
    };
    text(9130, subject.common_name);
    text(9125, usage & 32 ? "CA" : "End entity");
    text(9126, subject.organisation);
    text(9127, subject.unit);
    text(9128, subject.country);
    text(9129, subject.state);
    // A serial of the CA's own choosing: the line is only checked for being there.
    want.push_back({bracket(9132), subject.serial ? upper_hex(static_cast<uint32_t>(subject.serial)) : ""});
    want.push_back({bracket(9133), ""});
    want.push_back({bracket(9134), ""});
    text(17462, "CN=kx test CA");
    text(17463, subject.locality);
    text(17464, subject.email);
    text(17465, "EC 256");
    std::string names;
    for (const auto& u : kUsage) {
        if (!(usage & u.bit)) continue;
        if (!names.empty()) names += ", ";
        names += bracket(u.message);
    }
    text(17467, names);
    want.push_back({bracket(17466), ""});

    size_t at = 0;
    for (const Line& w : want) {
        if (at == lines.size() || lines[at].name != w.name) fail("missing line", w.name);
        const Line& l = lines[at++];
        if (w.name == bracket(9133) || w.name == bracket(9134)) {
            const int64_t days = w.name == bracket(9133) ? before : after;
            int64_t seconds = 0;
            read_date(l.value, &seconds);
            if (seconds < start + days * 86400 || seconds > end + days * 86400)
                fail("a date read back differs:", l.value);
        } else if (w.name == bracket(17466)) {
            const bool trusted = l.value == bracket(25936);
            if (!trusted && l.value.size() <= bracket(25935).size() + 1)
                fail("an untrusted certificate without a reason:", l.value);
            if (!good && trusted) fail("a certificate its issuer did not sign is trusted");
            if (good && dated && !trusted) fail("a good certificate within its dates is untrusted:", l.value);
            if (!good && dated &&
                l.value !=
                    bracket(25935) + " " + X509_verify_cert_error_string(X509_V_ERR_CERT_SIGNATURE_FAILURE))
                fail("a certificate its issuer did not sign is refused for another reason:", l.value);
        } else if (w.name == bracket(9132) && w.value.empty()) {
            if (l.value.empty()) fail("an empty serial");
        } else if (l.value != w.value) {
            fail(("field " + w.name + " reads back as").c_str(), l.value + " (written: " + w.value + ")");
        }
    }
    if (at != lines.size()) fail("a line nothing wrote:", lines[at].name + "=" + lines[at].value);

    // The certificate's public key checks its key's signatures, and only over the data signed.
    const std::string signed_data(reinterpret_cast<const char*>(data), size);
    const std::string signature = sign(signer.key_file("issued"), signed_data);
    const auto* d = reinterpret_cast<const uint8_t*>(signed_data.data());
    const auto* s = reinterpret_cast<const uint8_t*>(signature.data());
    if (h->VerifySignature(d, signed_data.size(), 1, s, signature.size()) != 0)
        fail("the key's signature does not verify");
    if (h->VerifySignature(d, signed_data.size() - 1, 1, s, signature.size()) == 0)
        fail("a signature verifies over other data");
    if (!h->GetLastError() || h->GetLastError()->code() != TYCI_ERR_SIGNATURE) fail("a bad signature's code");
    if (!h->GetPublicKey()) fail("no public key");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzztls::environment();
    // The system's trusted certificates are the test CA's alone.
    setenv("SSL_CERT_FILE", fuzztls::authority().ca_file().c_str(), 1);
    impostor();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] % 2 == 0) {
        issued(data + 1, size - 1, data[0]);
    } else {
        read_bytes(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    }
    ERR_clear_error();
    return 0;
}
