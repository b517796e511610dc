// The crypto provider's public-key objects (CreatePKI) as the environment hands them out: a key
// imported from bytes, signatures made and checked, data encrypted and decrypted. The keys the
// object is given are the provider's own exports (a pair CreateKeyPair made, once per process),
// keys of other kinds and forms written by the crypto library (an EC key, an Ed25519 key, PEM and
// DER), those keys edited by the input, or the input's bytes.
// Checks: a key that does not import is refused with an error code, and so is an option the
// object cannot honour; an unedited key imports, with its size; a key without its private half
// signs and decrypts nothing, with the private-key code; a signature the object makes verifies
// by itself and by the key's public half imported apart, and not over other data, not with a bit
// of it changed, not by another key; a signature too big for its room fails and names the room
// it needs (at least the signature's size); what a key encrypts its private half decrypts to the same bytes;
// every failure has an error code. The pair CreateKeyPair exports imports back as the same key.
//
// Input: a byte choosing the key (bits 0-2) and, bit 3, whether its bytes are edited; a byte of
// options (bits 0-2 the "pki_hash" value from kHashes, bit 3 "CLOUD=yes", bit 4 a "CLOUD" value
// that means nothing); the room for a signature (a byte, times 2; 0 a room big enough); a count of
// edits (0-15) and the edits, three bytes each (u16 offset modulo the key's size, a byte XORed in;
// 0 cuts the key there); then the data. Key 7 is the data itself (as key and as data).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_accept.h"
#include "fuzz_tls.h"
#include "security/tyci_pki.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "%s %s\n", what, detail.c_str());
    std::abort();
}

// "pki_hash" values: the first is no option at all; the last four the object cannot sign with.
const char* const kHashes[] = {nullptr, "SHA-1", "SHA256", "MD5", "HMAC_MD5", "CRC32", "SHA-3", ""};
bool hash_usable(unsigned h) {
    return h <= 3;
}

struct Key {
    const char* name;
    Bytes bytes;
    int public_of;  // the key whose public half this is, or -1
    int bits;
    bool rsa;
};

struct Keys {
    std::vector<Key> keys;  // 0-6; the public halves follow their private keys
    int other = 0;          // a second RSA pair's private key
    Bytes other_public;
};

std::unique_ptr<DBTYCIPKI> pki(const Bytes& key, _a_tyci_user_option* options, DBTYCIError* error) {
    return std::unique_ptr<DBTYCIPKI>(
        fuzztls::environment().CreatePKI(key.empty() ? nullptr : key.data(), key.size(), options, error));
}

unsigned code_of(DBTYCIPKI* p) {
    DBTYCIError* e = p->GetLastError();
    return e ? e->code() : 0;
}

// A new RSA pair from the provider: its exports, checked to import back as the same key.
void provider_pair(Bytes* private_der, Bytes* public_der) {
    DBTYCIError error;
    auto maker = pki({}, nullptr, &error);
    if (!maker) fail("an object without a key is refused", std::to_string(error.code()));
    if (maker->GetKeySize() != 0) fail("an object without a key has a size");
    private_der->resize(4096);
    public_der->resize(1024);
    size_t private_length = private_der->size(), public_length = public_der->size();
    if (maker->CreateKeyPair(2048, public_der->data(), &public_length, private_der->data(), &private_length))
        fail("no key pair", std::to_string(code_of(maker.get())));
    private_der->resize(private_length);
    public_der->resize(public_length);
    auto priv = pki(*private_der, nullptr, &error);
    auto pub = pki(*public_der, nullptr, &error);
    if (!priv || !pub) fail("an exported key does not import back");
    if (priv->GetKeySize() != 2048 || pub->GetKeySize() != 2048)
        fail("an exported key imports at another size");
    // The object that made the pair, its private half imported and its public half agree.
    static const uint8_t data[] = "exported and imported";
    for (DBTYCIPKI* signer : {maker.get(), priv.get()}) {
        uint8_t sig[512];
        size_t n = sizeof sig;
        if (signer->Sign(data, sizeof data, sig, &n)) fail("an exported key does not sign");
        for (DBTYCIPKI* checker : {maker.get(), priv.get(), pub.get()}) {
            unsigned valid = 0;
            if (checker->Verify(data, sizeof data, sig, n, &valid) || valid != 1)
                fail("a signature by the exported pair does not verify");
        }
    }
}

// A key of the crypto library's making, private and public, as PEM (or DER).
void library_key(int type, bool der, Bytes* private_key, Bytes* public_key) {
    EVP_PKEY* key =
        type == EVP_PKEY_EC ? EVP_EC_gen("P-256") : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key) fail("no library key");
    BIO* a = BIO_new(BIO_s_mem());
    BIO* b = BIO_new(BIO_s_mem());
    const bool ok = der ? i2d_PrivateKey_bio(a, key) == 1 && i2d_PUBKEY_bio(b, key) == 1
                        : PEM_write_bio_PrivateKey(a, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                              PEM_write_bio_PUBKEY(b, key) == 1;
    if (!ok) fail("a library key is not written");
    char* p = nullptr;
    long n = BIO_get_mem_data(a, &p);
    private_key->assign(p, p + n);
    n = BIO_get_mem_data(b, &p);
    public_key->assign(p, p + n);
    BIO_free(a);
    BIO_free(b);
    EVP_PKEY_free(key);
}

const Keys& keys() {
    static const Keys* made = [] {
        auto* k = new Keys;
        Bytes priv, pub;
        provider_pair(&priv, &pub);
        k->keys.push_back({"provider RSA private (DER PKCS#8)", priv, -1, 2048, true});
        k->keys.push_back({"provider RSA public (DER)", pub, 0, 2048, true});
        library_key(EVP_PKEY_EC, false, &priv, &pub);
        k->keys.push_back({"EC private (PEM)", priv, -1, 256, false});
        k->keys.push_back({"EC public (PEM)", pub, 2, 256, false});
        library_key(EVP_PKEY_EC, true, &priv, &pub);
        k->keys.push_back({"EC private (DER)", priv, -1, 256, false});
        library_key(EVP_PKEY_ED25519, false, &priv, &pub);
        k->keys.push_back({"Ed25519 private (PEM)", priv, -1, 256, false});
        k->keys.push_back({"Ed25519 public (PEM)", pub, 5, 256, false});
        provider_pair(&priv, &k->other_public);
        ERR_clear_error();
        return k;
    }();
    return *made;
}

// Options as the environment reads them.
struct Options {
    std::string names[2], values[2];
    _a_tyci_user_option nodes[2]{};
    _a_tyci_user_option* list(const char* hash, const char* cloud) {
        int n = 0;
        if (hash) names[n] = "pki_hash", values[n++] = hash;
        if (cloud) names[n] = "CLOUD", values[n++] = cloud;
        for (int i = 0; i < n; ++i)
            nodes[i] = {names[i].data(), values[i].data(), 0, i + 1 < n ? &nodes[i + 1] : nullptr};
        return n ? nodes : nullptr;
    }
};

// The object's signature over data; empty when it refused (with a code).
Bytes sign(DBTYCIPKI* p, const Bytes& data, size_t room) {
    Bytes sig(room ? room : 1024);
    size_t n = sig.size();
    if (p->Sign(data.data(), data.size(), sig.data(), &n)) {
        if (!code_of(p)) fail("a refused signature without a code");
        return {};
    }
    if (n == 0 || n > sig.size()) fail("a signature's size outside its room");
    sig.resize(n);
    return sig;
}

// 1 valid, 0 not; -1 refused (with a code).
int verify(DBTYCIPKI* p, const Bytes& data, const Bytes& sig) {
    unsigned valid = 7;
    if (p->Verify(data.data(), data.size(), sig.data(), sig.size(), &valid)) {
        if (!code_of(p)) fail("a refused check without a code");
        return -1;
    }
    if (valid > 1) fail("a check that ran without an answer");
    return static_cast<int>(valid);
}

void signatures(DBTYCIPKI* p, const Key* known, bool edited, const Bytes& data, size_t room, Options* options,
                const char* hash, const char* cloud) {
    const bool public_only = known && known->public_of >= 0;
    Bytes sig = sign(p, data, 0);
    if (public_only) {
        if (!sig.empty()) fail("a public key signs");
        if (code_of(p) != TYCI_ERR_PRIVATE_KEY) fail("a public key's refusal", std::to_string(code_of(p)));
        return;
    }
    if (known && !edited && known->rsa && sig.empty()) fail("an RSA key does not sign", known->name);
    if (sig.empty()) return;
    if (verify(p, data, sig) != 1) fail("a signature does not verify by its own key");
    Bytes other_data = data;
    other_data.push_back('x');
    if (verify(p, other_data, sig) == 1) fail("a signature verifies over other data");
    Bytes changed = sig;
    changed[changed.size() / 2] ^= 0x10;
    if (verify(p, data, changed) == 1) fail("a changed signature verifies");
    DBTYCIError error;
    auto other = pki(keys().other_public, options->list(hash, cloud), &error);
    if (!other) fail("another key's public half is refused");
    if (verify(other.get(), data, sig) == 1) fail("a signature verifies by another key");
    // The public half alone, imported apart, checks it too.
    if (known && !edited) {
        for (size_t i = 0; i < keys().keys.size(); ++i) {
            const Key& half = keys().keys[i];
            if (half.public_of < 0 || &keys().keys[static_cast<size_t>(half.public_of)] != known) continue;
            auto checker = pki(half.bytes, options->list(hash, cloud), &error);
            if (!checker) fail("a public half is refused");
            if (verify(checker.get(), data, sig) != 1) fail("a signature does not verify by its public half");
        }
    }
    // Too little room: refused, with the room it needs.
    if (room && room < sig.size()) {
        Bytes small(room);
        size_t n = small.size();
        if (!p->Sign(data.data(), data.size(), small.data(), &n)) fail("a signature made in too little room");
        if (!code_of(p)) fail("a signature's room refused without a code");
        // An ECDSA signature's size varies: the room named is the largest the key makes.
        if (n < sig.size() || n <= room) fail("the room a signature needs", std::to_string(n));
    }
}

void encryption(DBTYCIPKI* p, const Key* known, const Bytes& data, const Bytes* private_key) {
    Bytes plain(data.begin(), data.begin() + static_cast<long>(std::min<size_t>(data.size(), 300)));
    Bytes cipher(1024);
    size_t n = cipher.size();
    if (p->Encrypt(plain.data(), plain.size(), cipher.data(), &n)) {
        if (!code_of(p)) fail("a refused encryption without a code");
        if (known && known->rsa && plain.size() <= 190) fail("an RSA key does not encrypt a short text");
        return;
    }
    if (n == 0 || n > cipher.size()) fail("a cipher text's size outside its room");
    cipher.resize(n);
    DBTYCIPKI* decrypter = p;
    std::unique_ptr<DBTYCIPKI> half;
    DBTYCIError error;
    if (known && known->public_of >= 0) {
        Bytes out(1024);
        size_t m = out.size();
        if (!p->Decrypt(cipher.data(), cipher.size(), out.data(), &m)) fail("a public key decrypts");
        if (code_of(p) != TYCI_ERR_PRIVATE_KEY) fail("a public key's decryption refusal");
        if (!private_key) return;
        half = pki(*private_key, nullptr, &error);
        if (!half) fail("a private key is refused");
        decrypter = half.get();
    } else if (!known) {
        // Bytes of any key: a private half decrypts what it encrypted, a missing one is said.
        Bytes out(1024);
        size_t m = out.size();
        if (p->Decrypt(cipher.data(), cipher.size(), out.data(), &m)) {
            if (!code_of(p)) fail("a refused decryption without a code");
            return;
        }
        out.resize(m);
        if (out != plain) fail("a cipher text decrypts to other bytes by an edited key");
        return;
    }
    Bytes out(1024);
    size_t m = out.size();
    if (decrypter->Decrypt(cipher.data(), cipher.size(), out.data(), &m))
        fail("a cipher text does not decrypt", std::to_string(code_of(decrypter)));
    out.resize(m);
    if (out != plain) fail("a cipher text decrypts to other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzztls::environment();
    keys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const unsigned choice = data[0] & 7;
    const bool edit = (data[0] & 8) != 0;
    const unsigned hash = data[1] & 7;
    const char* cloud = data[1] & 16 ? "perhaps" : data[1] & 8 ? "yes" : nullptr;
    const size_t room = static_cast<size_t>(data[2]) * 2;
    const size_t edits = data[3] & 15;
    size_t at = 4;
    if (size < at + edits * 3) return 0;
    const uint8_t* edit_bytes = data + at;
    at += edits * 3;
    const Bytes payload(data + at, data + size);

    const Key* known = choice < keys().keys.size() ? &keys().keys[choice] : nullptr;
    Bytes key = known ? known->bytes : payload;
    const bool edited = edit && edits && !key.empty();
    if (edited) {
        for (size_t e = 0; e < edits && !key.empty(); ++e) {
            const size_t offset = (edit_bytes[3 * e] | edit_bytes[3 * e + 1] << 8) % key.size();
            if (edit_bytes[3 * e + 2])
                key[offset] ^= edit_bytes[3 * e + 2];
            else
                key.resize(offset);
        }
    }
    Options options;
    DBTYCIError error;
    auto p = pki(key, options.list(kHashes[hash], cloud), &error);
    const bool options_good = hash_usable(hash) && !(data[1] & 16);
    if (!p) {
        if (!error.code()) fail("a refused key without a code");
        if (known && !edited && options_good)
            fail("a key is refused", known->name + std::string(" ") + std::to_string(error.code()));
        return 0;
    }
    fuzzaccept::take();
    if (!options_good) fail("an object made with options it cannot honour");
    if (key.empty()) return 0;  // no key: nothing to sign with
    if (known && !edited && p->GetKeySize() != known->bits)
        fail("a key's size", known->name + std::string(" ") + std::to_string(p->GetKeySize()));
    signatures(p.get(), edited ? nullptr : known, edited, payload, room, &options, kHashes[hash], cloud);
    const Bytes* private_key = known && known->public_of >= 0 && !edited
                                   ? &keys().keys[static_cast<size_t>(known->public_of)].bytes
                                   : nullptr;
    encryption(p.get(), edited ? nullptr : known, payload, private_key);
    ERR_clear_error();
    return 0;
}
