// Certificates and public-key objects of the RSA and TLS provider.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/crypto/provider.h"

namespace cryptrsa {
namespace {

// ---- Certificate handler --------------------------------------------------------------------------

struct Certificate {
    // Supplies the memory for the handler itself and for what it hands out, so that memory must go
    // back through the same environment.
    TYCIEnvironment* env;
    // Owned by the handler from cert_create until cert_destroy frees it.
    X509* cert;
    uint8_t* spki;  // DER public key, made on first request
    // Points into spki. cert_public_key returns the address of this member, so the caller gets a
    // view that lasts as long as the handler.
    a_tyci_key_blob blob;
    a_tyci_error err;
};

// The public handler type is only a label for callers. The cast holds only for pointers that
// cert_create returned.
Certificate* C(TYCICertificateHandler* h) {
    return reinterpret_cast<Certificate*>(h);
}

// PEM when the data starts like it, else DER; the parser never reads past length.
X509* parse_certificate(const uint8_t* data, size_t length) {
    // BIO_new_mem_buf takes the length as an int, so a larger value would turn negative or be cut
    // by the cast below.
    if (!data || length == 0 || length > INT_MAX) return nullptr;
    static const char kPem[] = "-----BEGIN";
    // sizeof counts the terminating zero, so the prefix compared is 10 characters long. Shorter
    // data skips memcmp and is tried as DER.
    if (length >= sizeof kPem - 1 && std::memcmp(data, kPem, sizeof kPem - 1) == 0) {
        BIO* bio = BIO_new_mem_buf(data, static_cast<int>(length));
        X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        return x;
    }
    // d2i_X509 moves the pointer it is given past what it parsed, so it gets a copy.
    const unsigned char* p = data;
    return d2i_X509(nullptr, &p, static_cast<long>(length));
}

// Failures go to the caller's err, because there is no handler yet to hold them. On success the
// handler owns the parsed certificate.
TYCICertificateHandler* cert_create(TYCIEnvironment* env, const uint8_t* data, size_t length,
                                    a_tyci_error* err) {
    *err = a_tyci_error{};
    X509* x = parse_certificate(data, length);
    if (!x) {
        set_crypto_error(env, err, TYCI_ERR_CERT_READ);
        return nullptr;
    }
    auto* c = static_cast<Certificate*>(alloc(env, sizeof(Certificate)));
    if (!c) {
        // Nothing has taken over the certificate at this point, so it is freed here before the
        // null return.
        X509_free(x);
        set_error(env, err, TYCI_ERR_NO_MEMORY);
        return nullptr;
    }
    *c = Certificate{env, x, nullptr, {}, {}};
    return reinterpret_cast<TYCICertificateHandler*>(c);
}

// Encodes the key once and keeps the result, so later calls return the same blob without more
// work. The caller doesn't own it, and it ends with cert_destroy.
void* cert_public_key(TYCICertificateHandler* h) {
    Certificate* c = C(h);
    if (!c->spki) {
        unsigned char* der = nullptr;
        // With a null der, i2d_PUBKEY allocates the buffer itself and returns its length, or zero
        // or less on failure.
        int n = i2d_PUBKEY(X509_get0_pubkey(c->cert), &der);
        if (n <= 0) {
            set_crypto_error(c->env, &c->err, TYCI_ERR_PUBLIC_KEY);
            return nullptr;
        }
        // The bytes are copied because OpenSSL's buffer has to go back through OPENSSL_free, while
        // the handler's memory belongs to the environment.
        c->spki = static_cast<uint8_t*>(alloc(c->env, static_cast<size_t>(n)));
        if (c->spki) std::memcpy(c->spki, der, static_cast<size_t>(n));
        OPENSSL_free(der);
        if (!c->spki) return nullptr;
        c->blob = {c->spki, static_cast<size_t>(n)};
    }
    return &c->blob;
}

// Builds the field list; nodes and their values come from the environment's allocator.
struct FieldList {
    TYCIEnvironment* env;
    a_tyci_cert_field* first = nullptr;
    // Address of the link that the next node goes into: first at the start, then the last node's
    // next. This keeps the fields in the order of the add calls without walking the list. Since it
    // can point into this object, a copied FieldList would append to the original's list.
    a_tyci_cert_field** tail = &first;

    // Takes ownership of value: it ends up in a node or is released when the node can't be
    // allocated. A null value adds nothing, so a copy that failed in a caller simply leaves its
    // field out.
    void add(uint32_t kind, void* value) {
        if (!value) return;
        auto* f = static_cast<a_tyci_cert_field*>(alloc(env, sizeof(a_tyci_cert_field)));
        if (!f) {
            release(env, value);
            return;
        }
        *f = {kind, value, nullptr};
        *tail = f;
        tail = &f->next;
    }
    // Stores a duplicate, so callers may pass stack buffers or strings that they free right
    // afterwards.
    void text(uint32_t kind, const char* value) {
        if (value) add(kind, dup(env, value));
    }
    // Takes the first entry of that kind in the name, since the search starts at -1. With two
    // organizational units, the second isn't listed. A name without such an entry gets no field.
    void name_entry(uint32_t kind, const X509_NAME* name, int nid) {
        int at = X509_NAME_get_index_by_NID(name, nid, -1);
        if (at < 0) return;
        const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
        unsigned char* utf8 = nullptr;
        // Converts whatever string type the certificate uses to UTF-8 in a new buffer. A negative
        // result means failure; zero is an empty text, which is still added.
        int n = ASN1_STRING_to_UTF8(&utf8, s);
        if (n >= 0) {
            auto* copy = static_cast<char*>(alloc(env, static_cast<size_t>(n) + 1));
            if (copy) {
                std::memcpy(copy, utf8, static_cast<size_t>(n));
                copy[n] = '\0';
                // A text with an embedded zero is shown up to it, never as something longer.
            }
            add(kind, copy);
        }
        OPENSSL_free(utf8);
    }
    // ASN1_TIME_to_tm takes a null time to mean the current time, so null is refused first. It
    // counts months from 0 and years from 1900: 31 January 2025 arrives as tm_mon 0 and tm_year
    // 125 and is stored as month 1, year 2025. The time is in UTC.
    void date(uint32_t kind, const ASN1_TIME* t) {
        struct tm tm {};
        if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return;
        auto* d = static_cast<a_tyci_cert_date*>(alloc(env, sizeof(a_tyci_cert_date)));
        if (!d) return;
        *d = {static_cast<uint32_t>(tm.tm_mon + 1),     static_cast<uint32_t>(tm.tm_mday),
              static_cast<uint32_t>(tm.tm_year + 1900), static_cast<uint32_t>(tm.tm_hour),
              static_cast<uint32_t>(tm.tm_min),         static_cast<uint32_t>(tm.tm_sec)};
        add(kind, d);
    }
    void number(uint32_t kind, unsigned long value) {
        // The largest 64-bit value has 20 digits, so 24 characters hold it with its terminator.
        char digits[24];
        std::snprintf(digits, sizeof digits, "%lu", value);
        text(kind, digits);
    }
};

// Key-usage bits of the certificate in the order of the field's own bits (see formats.md).
unsigned long key_usage_bits(X509* x) {
    // OpenSSL returns all bits set when the certificate has no key-usage extension, so cert_fields
    // tests EXFLAG_KUSAGE before it calls this. A certificate for digital signature and key
    // encipherment gives 1 + 4 = 5.
    uint32_t ku = X509_get_key_usage(x);
    static const struct {
        uint32_t ossl;
        unsigned long ours;
    } map[] = {{KU_DIGITAL_SIGNATURE, 1}, {KU_NON_REPUDIATION, 2}, {KU_KEY_ENCIPHERMENT, 4},
               {KU_DATA_ENCIPHERMENT, 8}, {KU_KEY_AGREEMENT, 16},  {KU_KEY_CERT_SIGN, 32},
               {KU_CRL_SIGN, 64},         {KU_ENCIPHER_ONLY, 128}, {KU_DECIPHER_ONLY, 256}};
    unsigned long bits = 0;
    for (const auto& m : map)
        if (ku & m.ossl) bits |= m.ours;
    return bits;
}

// Checks the certificate against the system's trusted certificates: 0 or the check's error.
int trust_status(X509* x) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // Starts as an error so that a failed set-up step is never reported as a trusted certificate.
    int status = X509_V_ERR_UNSPECIFIED;
    // The last argument would be the extra chain certificates. With null, the issuers have to be
    // found in the system store, so a certificate from an intermediate that isn't there fails the
    // check.
    if (store && ctx && X509_STORE_set_default_paths(store) == 1 &&
        X509_STORE_CTX_init(ctx, store, x, nullptr) == 1) {
        status = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
        if (status == X509_V_OK) status = 0;
    }
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    // A failed check is a normal answer here, so its entries must not stay on the thread's error
    // queue, where a later pki_fail would pick them up.
    ERR_clear_error();
    return status;
}

// Builds a new list on each call, which the caller gives back through cert_free_fields. The first
// argument of each call on the list is the field's kind. Fields that are absent or can't be made
// are left out, so a reader must go by kind and not by position.
void* cert_fields(TYCICertificateHandler* h) {
    Certificate* c = C(h);
    X509* x = c->cert;
    FieldList list{c->env};
    const X509_NAME* subject = X509_get_subject_name(x);
    list.name_entry(1, subject, NID_commonName);
    list.text(2, X509_check_ca(x) ? "CA" : "End entity");
    list.name_entry(3, subject, NID_organizationName);
    list.name_entry(4, subject, NID_organizationalUnitName);
    list.name_entry(5, subject, NID_countryName);
    list.name_entry(6, subject, NID_stateOrProvinceName);
    // The serial number can be far longer than a machine integer, so it goes through a BIGNUM and
    // is shown in hexadecimal.
    if (BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr)) {
        if (char* hex = BN_bn2hex(serial)) {
            list.text(7, hex);
            OPENSSL_free(hex);
        }
        BN_free(serial);
    }
    list.date(8, X509_get0_notBefore(x));
    list.date(9, X509_get0_notAfter(x));
    if (BIO* bio = BIO_new(BIO_s_mem())) {
        // Clearing ASN1_STRFLGS_ESC_MSB leaves bytes above 127 as they are instead of escaping
        // them. The one-byte write adds the terminating zero, which a memory BIO doesn't supply
        // and list.text needs.
        if (X509_NAME_print_ex(bio, X509_get_issuer_name(x), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >=
                0 &&
            BIO_write(bio, "", 1) == 1) {
            char* text = nullptr;
            BIO_get_mem_data(bio, &text);
            list.text(10, text);
        }
        BIO_free(bio);
    }
    list.name_entry(11, subject, NID_localityName);
    list.name_entry(12, subject, NID_pkcs9_emailAddress);
    if (EVP_PKEY* key = X509_get0_pubkey(x)) {
        char text[64];
        // Gives the key's type and size, such as "RSA 2048".
        std::snprintf(text, sizeof text, "%s %d", EVP_PKEY_get0_type_name(key), EVP_PKEY_get_bits(key));
        list.text(13, text);
    }
    int status = trust_status(x);
    // Field 14 is present with 0 for a trusted certificate too; field 15, the explanation, is
    // added for a nonzero status alone.
    list.number(14, static_cast<unsigned long>(status));
    if (status) list.text(15, X509_verify_cert_error_string(status));
    if (X509_get_extension_flags(x) & EXFLAG_KUSAGE) list.number(16, key_usage_bits(x));
    ERR_clear_error();
    return list.first;
}

// The nodes and values came from this handler's environment, so the list has to be freed before
// cert_destroy takes the handler away.
void cert_free_fields(TYCICertificateHandler* h, void* fields) {
    TYCIEnvironment* env = C(h)->env;
    for (auto* f = static_cast<a_tyci_cert_field*>(fields); f;) {
        // Read before the node is released, since f can't be touched afterwards.
        auto* next = f->next;
        release(env, f->value);
        release(env, f);
        f = next;
    }
}

// selector: the hash algorithm id of the signature (1 SHA-256, 3 SHA-1, 5 MD5). 0 when the
// signature is valid, else 1.
int cert_verify(TYCICertificateHandler* h, const uint8_t* data, size_t length, uint64_t selector,
                const uint8_t* signature, size_t signature_length) {
    Certificate* c = C(h);
    clear_error(c->env, &c->err);
    const EVP_MD* md = selector == 6 || selector == 7 ? nullptr : hash_md(static_cast<unsigned>(selector));
    // Null data is accepted with length 0, which stands for an empty message; a null signature
    // never is.
    if (!md || (!data && length) || !signature) {
        set_error(c->env, &c->err, TYCI_ERR_BAD_REQUEST);
        return 1;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Hashes the data and checks the signature in one call. It gives 1 for a match, 0 for a
    // signature that doesn't match and a negative value for other failures; -1 stands in when the
    // set-up itself fails. The last line of the method turns 0 and the rest into different error
    // codes.
    int ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, X509_get0_pubkey(c->cert)) == 1
                 ? EVP_DigestVerify(ctx, signature, signature_length, data, length)
                 : -1;
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    if (ok == 1) return 0;
    set_error(c->env, &c->err, ok == 0 ? TYCI_ERR_SIGNATURE : TYCI_ERR_PUBLIC_KEY);
    return 1;
}

// Returns the handler's own record, not a copy. A later call that clears or sets the error changes
// what the caller sees through this pointer.
a_tyci_error* cert_last_error(TYCICertificateHandler* h) {
    return &C(h)->err;
}

// Ends the blob from cert_public_key and the record from cert_last_error as well. The environment
// is read out first, because the handler's own memory is released through it last.
void cert_destroy(TYCICertificateHandler* h) {
    if (!h) return;
    Certificate* c = C(h);
    TYCIEnvironment* env = c->env;
    X509_free(c->cert);
    release(env, c->spki);
    clear_error(env, &c->err);
    release(env, c);
}

// The system's trusted certificates, in PEM, into a new file of that name (never over an
// existing one). Nonzero on success.
int cert_write_system(TYCICertificateHandler* h, const char* file_name) {
    Certificate* c = C(h);
    clear_error(c->env, &c->err);
    if (!file_name || !*file_name) {
        set_error(c->env, &c->err, TYCI_ERR_BAD_REQUEST);
        return 0;
    }
    const char* store = X509_get_default_cert_file();
    BIO* in = BIO_new_file(store, "r");
    if (!in) {
        ERR_clear_error();
        set_error(c->env, &c->err, TYCI_ERR_STORE_READ, store);
        return 0;
    }
    // O_EXCL makes creation fail when the name exists. That also means the unlink further down can
    // remove only a file that this call created.
    int fd = open(file_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // BIO_CLOSE hands the descriptor to the BIO, so BIO_free(out) closes it. If the BIO can't be
    // made, the descriptor is still ours and is closed by hand below.
    BIO* out = fd >= 0 ? BIO_new_fd(fd, BIO_CLOSE) : nullptr;
    if (!out) {
        if (fd >= 0) close(fd);
        BIO_free(in);
        set_error(c->env, &c->err, TYCI_ERR_STORE_WRITE, file_name);
        return 0;
    }
    bool ok = true;
    // The loop ends when no further certificate can be read, which at the end of the file leaves
    // an error on OpenSSL's queue; the clear after the loop removes it. After a failed write, ok
    // stays false and the rest is read without being written.
    while (X509* x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
        ok = ok && PEM_write_bio_X509(out, x) == 1;
        X509_free(x);
    }
    ERR_clear_error();
    ok = ok && BIO_flush(out) == 1;
    BIO_free(out);
    BIO_free(in);
    if (!ok) {
        // Removes the partial file, so a failure leaves no incomplete list behind and the same
        // name can be used again.
        unlink(file_name);
        set_error(c->env, &c->err, TYCI_ERR_STORE_WRITE, file_name);
        return 0;
    }
    return 1;
}

// ---- PKI object ---------------------------------------------------------------------------------------

struct PKI {
    TYCIEnvironment* env;
    // Owned by the object. Null when pki_create got no key, until pki_create_key_pair makes one.
    EVP_PKEY* key;
    // Tells whether key holds a private half; key_operation tests it before decrypting or signing.
    bool has_private;
    bool hashes_itself;  // "CLOUD": the data comes unhashed
    const EVP_MD* md;    // "pki_hash"
    a_tyci_error err;
};

PKI* K(TYCIPKI* p) {
    return reinterpret_cast<PKI*>(p);
}

// Never prompts: an encrypted private key without a password is not read.
int no_password(char*, int, int, void*) {
    return 0;
}

// Whether a private key's parts belong together: one whose public half is not its own would sign
// what that half never verifies.
bool whole_pair(EVP_PKEY* key) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    const bool whole = ctx && EVP_PKEY_pairwise_check(ctx) == 1;
    EVP_PKEY_CTX_free(ctx);
    return whole;
}

// A private key (PEM or DER, PKCS#8 or traditional) whose parts agree, else a public key (PEM or
// DER SubjectPublicKeyInfo). *broken_pair: a private key was read whose parts disagree.
EVP_PKEY* parse_key(const uint8_t* data, size_t length, bool* has_private, bool* broken_pair) {
    *broken_pair = false;
    // The length is passed on as an int below, so a larger one can't be represented.
    if (length > INT_MAX) return nullptr;
    EVP_PKEY* key = nullptr;
    *has_private = true;
    if (BIO* bio = BIO_new_mem_buf(data, static_cast<int>(length))) {
        key = PEM_read_bio_PrivateKey(bio, nullptr, no_password, nullptr);
        BIO_free(bio);
    }
    if (!key) {
        const unsigned char* p = data;
        key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(length));
    }
    // A private key whose halves disagree ends the search here. Falling through to the public-key
    // attempts would hide the reason, which pki_create reports through broken_pair.
    if (key && !whole_pair(key)) {
        EVP_PKEY_free(key);
        ERR_clear_error();
        *broken_pair = true;
        return nullptr;
    }
    if (!key) {
        *has_private = false;
        if (BIO* bio = BIO_new_mem_buf(data, static_cast<int>(length))) {
            key = PEM_read_bio_PUBKEY(bio, nullptr, no_password, nullptr);
            BIO_free(bio);
        }
        if (!key) {
            const unsigned char* p = data;
            key = d2i_PUBKEY(nullptr, &p, static_cast<long>(length));
        }
    }
    // The formats tried before the right one leave their errors on the queue even when a key was
    // found.
    ERR_clear_error();
    return key;
}

TYCIPKI* pki_create(TYCIEnvironment* env, const uint8_t* key, size_t length, _a_tyci_user_option* options,
                    a_tyci_error* err) {
    *err = a_tyci_error{};
    // An absent option counts as no; a negative result marks a value that is refused.
    int cloud = yes_no(option(options, "CLOUD"), 0);
    if (cloud < 0) {
        set_error(env, err, TYCI_ERR_OPTION, "CLOUD");
        return nullptr;
    }
    // The same default as the binding library's: SHA-1, which peers of the format expect.
    const char* hash = option(options, "pki_hash");
    unsigned id = hash ? hash_id(hash) : 3;
    const EVP_MD* md = id == 6 || id == 7 ? nullptr : hash_md(id);
    if (!md) {
        set_error(env, err, TYCI_ERR_HASH_ALGORITHM);
        return nullptr;
    }
    bool has_private = false;
    EVP_PKEY* pkey = nullptr;
    // No key is a valid start: the object is made without one, and key operations fail until
    // pki_create_key_pair supplies it. Data that is given but can't be read is an error.
    if (key && length) {
        bool broken_pair = false;
        pkey = parse_key(key, length, &has_private, &broken_pair);
        if (!pkey) {
            set_error(env, err, broken_pair ? TYCI_ERR_PRIVATE_KEY : TYCI_ERR_PUBLIC_KEY);
            return nullptr;
        }
    }
    auto* p = static_cast<PKI*>(alloc(env, sizeof(PKI)));
    if (!p) {
        EVP_PKEY_free(pkey);
        set_error(env, err, TYCI_ERR_NO_MEMORY);
        return nullptr;
    }
    *p = PKI{env, pkey, has_private, cloud == 1, md, {}};
    return reinterpret_cast<TYCIPKI*>(p);
}

// Records the code with the oldest entry of OpenSSL's queue, then empties the queue so the entry
// can't show up in a later failure. It returns 1, so callers can write return pki_fail(...).
int pki_fail(PKI* p, unsigned code) {
    set_error(p->env, &p->err, code, nullptr, ERR_get_error());
    ERR_clear_error();
    return 1;
}

// Runs one of the key operations into out[*out_length]; *out_length becomes the result's size
// (also when out is too small, which fails).
template <typename Init, typename Op>
int key_operation(PKI* p, bool need_private, unsigned code, Init init, Op op, const uint8_t* in,
                  size_t length, uint8_t* out, size_t* out_length) {
    // init prepares the context, and op is called twice: first with a null output to learn the
    // size, then for the result. For a 2048-bit RSA key the size is 256, so a call with room for
    // 100 bytes sets *out_length to 256 and returns 1.
    clear_error(p->env, &p->err);
    if (!p->key || (need_private && !p->has_private))
        return pki_fail(p, need_private ? TYCI_ERR_PRIVATE_KEY : TYCI_ERR_PUBLIC_KEY);
    if ((!in && length) || !out_length) return pki_fail(p, TYCI_ERR_BAD_REQUEST);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, p->key, nullptr);
    size_t need = 0;
    bool ok = ctx && init(ctx) && op(ctx, nullptr, &need, in, length) == 1;
    if (ok && (!out || *out_length < need)) {
        *out_length = need;
        EVP_PKEY_CTX_free(ctx);
        return pki_fail(p, TYCI_ERR_BAD_REQUEST);
    }
    // The size asked for above is an upper bound. Decryption needs the full 256 bytes of room with
    // a 2048-bit key even for a short text, and got then shrinks to the real length.
    size_t got = *out_length;
    ok = ok && op(ctx, out, &got, in, length) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return pki_fail(p, code);
    *out_length = got;
    return 0;
}

// RSA encryption: OAEP with SHA-256 (and MGF1 with SHA-256).
bool oaep(EVP_PKEY_CTX* ctx) {
    // The recipient has to use the same two hashes, or decryption fails. The padding takes 2 * 32
    // + 2 = 66 bytes, so a 2048-bit key encrypts at most 256 - 66 = 190 bytes at a time.
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1;
}

int pki_encrypt(TYCIPKI* h, const uint8_t* in, size_t length, uint8_t* out, size_t* out_length) {
    return key_operation(
        K(h), false, TYCI_ERR_CRYPTO,
        [](EVP_PKEY_CTX* c) { return EVP_PKEY_encrypt_init(c) == 1 && oaep(c); },
        [](EVP_PKEY_CTX* c, uint8_t* o, size_t* ol, const uint8_t* i, size_t il) {
            return EVP_PKEY_encrypt(c, o, ol, i, il);
        },
        in, length, out, out_length);
}

int pki_decrypt(TYCIPKI* h, const uint8_t* in, size_t length, uint8_t* out, size_t* out_length) {
    return key_operation(
        K(h), true, TYCI_ERR_DATA, [](EVP_PKEY_CTX* c) { return EVP_PKEY_decrypt_init(c) == 1 && oaep(c); },
        [](EVP_PKEY_CTX* c, uint8_t* o, size_t* ol, const uint8_t* i, size_t il) {
            return EVP_PKEY_decrypt(c, o, ol, i, il);
        },
        in, length, out, out_length);
}

// Signatures are PKCS#1 v1.5 over the digest (what `openssl dgst -sign` makes). The data is the
// digest of the object's hash, unless the object hashes itself.
int pki_sign(TYCIPKI* h, const uint8_t* data, size_t length, uint8_t* signature, size_t* signature_length) {
    PKI* p = K(h);
    // Has to live until key_operation returns, because data points at it when the object hashes
    // for itself.
    uint8_t digest[EVP_MAX_MD_SIZE];
    if (p->hashes_itself) {
        unsigned n = 0;
        if (!data && length) return pki_fail(p, TYCI_ERR_BAD_REQUEST);
        if (EVP_Digest(data, length, digest, &n, p->md, nullptr) != 1) return pki_fail(p, TYCI_ERR_CRYPTO);
        data = digest;
        // With SHA-1 a digest given by the caller must be exactly 20 bytes; a 32-byte one is
        // refused.
        length = n;
    } else if (length != static_cast<size_t>(EVP_MD_get_size(p->md))) {
        // A digest of another size was not made by the object's hash.
        clear_error(p->env, &p->err);
        return pki_fail(p, TYCI_ERR_BAD_REQUEST);
    }
    const EVP_MD* md = p->md;
    return key_operation(
        p, true, TYCI_ERR_SIGN,
        [md](EVP_PKEY_CTX* c) {
            // The padding is set for RSA keys alone, as other key types don't accept the call.
            // Setting the digest puts its algorithm identifier into the RSA signature, so
            // pki_verify must set the same one.
            return EVP_PKEY_sign_init(c) == 1 &&
                   (EVP_PKEY_get_base_id(EVP_PKEY_CTX_get0_pkey(c)) != EVP_PKEY_RSA ||
                    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1) &&
                   EVP_PKEY_CTX_set_signature_md(c, md) == 1;
        },
        [](EVP_PKEY_CTX* c, uint8_t* o, size_t* ol, const uint8_t* i, size_t il) {
            return EVP_PKEY_sign(c, o, ol, i, il);
        },
        data, length, signature, signature_length);
}

// The return value tells whether the check could be made, and *valid tells its outcome: a
// signature that doesn't match returns 0 with *valid 0. Callers have to look at both. The public
// half of the key is enough.
int pki_verify(TYCIPKI* h, const uint8_t* data, size_t length, const uint8_t* signature,
               size_t signature_length, uint8_t* valid) {
    PKI* p = K(h);
    clear_error(p->env, &p->err);
    if (!valid || (!data && length) || !signature) return pki_fail(p, TYCI_ERR_BAD_REQUEST);
    *valid = 0;
    if (!p->key) return pki_fail(p, TYCI_ERR_PUBLIC_KEY);
    uint8_t digest[EVP_MAX_MD_SIZE];
    if (p->hashes_itself) {
        unsigned n = 0;
        if (EVP_Digest(data, length, digest, &n, p->md, nullptr) != 1) return pki_fail(p, TYCI_ERR_CRYPTO);
        data = digest;
        length = n;
    } else if (length != static_cast<size_t>(EVP_MD_get_size(p->md))) {
        return pki_fail(p, TYCI_ERR_BAD_REQUEST);
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, p->key, nullptr);
    bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
              (EVP_PKEY_get_base_id(p->key) != EVP_PKEY_RSA ||
               EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) &&
              EVP_PKEY_CTX_set_signature_md(ctx, p->md) == 1;
    // 1 is a match and 0 a mismatch; a negative value means the check could not be carried out.
    int r = ok ? EVP_PKEY_verify(ctx, signature, signature_length, data, length) : -1;
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    if (r < 0) return pki_fail(p, TYCI_ERR_PUBLIC_KEY);
    *valid = r == 1;
    return 0;
}

// Copies DER into out[*length]; *length becomes the size needed.
bool give_der(unsigned char* der, int n, uint8_t* out, size_t* length) {
    // The size is reported even when the copy isn't made: 294 bytes of DER with room for 200 sets
    // *length to 294 and returns false. If the encoding failed, n is zero or less and *length
    // stays as it was.
    bool ok = n > 0 && out && *length >= static_cast<size_t>(n);
    if (ok) std::memcpy(out, der, static_cast<size_t>(n));
    if (n > 0) *length = static_cast<size_t>(n);
    return ok;
}

// A new RSA pair that the object keeps; the public key as DER SubjectPublicKeyInfo, the private
// key as DER PKCS#8 (unencrypted: the caller protects it).
int pki_create_key_pair(TYCIPKI* h, unsigned bits, uint8_t* public_key, size_t* public_length,
                        uint8_t* private_key, size_t* private_length) {
    PKI* p = K(h);
    clear_error(p->env, &p->err);
    if (!public_length || !private_length) return pki_fail(p, TYCI_ERR_BAD_REQUEST);
    // Both limits are allowed values: 2048 passes and 2047 is refused.
    if (bits < 2048 || bits > 16384) {
        set_error(p->env, &p->err, TYCI_ERR_PARAMETER, "bits");
        return 1;
    }
    EVP_PKEY* key = EVP_RSA_gen(bits);
    if (!key) return pki_fail(p, TYCI_ERR_CRYPTO);
    unsigned char* pub = nullptr;
    unsigned char* priv = nullptr;
    int pn = i2d_PUBKEY(key, &pub);
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    int vn = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8, &priv) : -1;
    PKCS8_PRIV_KEY_INFO_free(p8);
    // Both calls must run so that the caller learns both sizes at once. That is why ok stands last
    // in the second line: in front, a short public buffer would skip the private one.
    bool ok = give_der(pub, pn, public_key, public_length);
    ok = give_der(priv, vn, private_key, private_length) && ok;
    OPENSSL_free(pub);
    // Overwrites the unencrypted private key before freeing it, so it doesn't linger in the heap.
    if (priv) OPENSSL_clear_free(priv, static_cast<size_t>(vn));
    // If a buffer was too small, the new pair is dropped and the object keeps its old key. The
    // next call with larger buffers generates a different pair.
    if (!ok) {
        EVP_PKEY_free(key);
        return pki_fail(p, pn > 0 && vn > 0 ? TYCI_ERR_BAD_REQUEST : TYCI_ERR_CRYPTO);
    }
    // The old key is replaced only now, after everything that can fail.
    EVP_PKEY_free(p->key);
    p->key = key;
    p->has_private = true;
    return 0;
}

// Size in bits, or 0 while the object has no key.
int pki_key_size(TYCIPKI* h) {
    return K(h)->key ? EVP_PKEY_get_bits(K(h)->key) : 0;
}

a_tyci_error* pki_last_error(TYCIPKI* h) {
    return &K(h)->err;
}

void pki_destroy(TYCIPKI* h) {
    if (!h) return;
    PKI* p = K(h);
    TYCIEnvironment* env = p->env;
    EVP_PKEY_free(p->key);
    clear_error(env, &p->err);
    release(env, p);
}

}  // namespace

// The entries are matched to the table by position, so their order must follow the declaration of
// the interface struct. The table must point to a whole struct of that type, since all of it is
// overwritten.
int fill_certificate_iface(void* table) {
    *static_cast<a_tyci_certificate_handler_iface*>(table) = {cert_create,  cert_public_key,  cert_fields,
                                                              cert_verify,  cert_free_fields, cert_last_error,
                                                              cert_destroy, cert_write_system};
    return 0;
}

// Filled by position as well: pki_encrypt and pki_decrypt have the same signature, so swapping
// them would still compile.
int fill_pki_iface(void* table) {
    *static_cast<a_tyci_pki_iface*>(table) = {pki_create,   pki_encrypt,    pki_decrypt,
                                              pki_sign,     pki_verify,     pki_create_key_pair,
                                              pki_key_size, pki_last_error, pki_destroy};
    return 0;
}

}  // namespace cryptrsa
