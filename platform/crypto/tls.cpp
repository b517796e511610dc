// Secure streams of the RSA and TLS provider. A stream holds the settings of one side (its TLS
// context); a connection runs TLS over the caller's transport callbacks. The peer's certificate
// chain is always checked, and a client checks the server's host name unless told in so many
// words not to. A connection shakes hands on its first read, write or flush, so that its caller
// can open the transport (and talk to a proxy) after making it.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <initializer_list>

#include "platform/crypto/provider.h"

namespace cryptrsa {
namespace {

// The secure-stream options, each under all its names; a connection's caller may hand any of them.
const char* const kTrusted[] = {
    "trusted_certificates", "trusted_certificate", "trusted_root", "trusted_roots",
    "certificate",          "certificates",        "cert",         "certs",
    "trusted_root_file",    "trusted_root_files",  nullptr};
const char* const kCompany[] = {"certificate_company", "company", nullptr};
const char* const kName[] = {"certificate_name", "name", nullptr};
const char* const kUnit[] = {"certificate_unit", "unit", nullptr};
const char* const kIdentity[] = {"identity", nullptr};
const char* const kIdentityPassword[] = {"identity_password", nullptr};
const char* const kSkipName[] = {"skip_certificate_name_check", "skip_cert_name_check", nullptr};
const char* const kAllowExpired[] = {"allow_expired_certificates", "allow_expired_certs", nullptr};
const char* const kMinVersion[] = {"min_tls_version", "min_tls_vers", nullptr};
const char* const kSni[] = {"sni_hostname", nullptr};
const char* const kMutual[] = {"mutual_authentication", nullptr};
const char* const kHost[] = {"host", nullptr};
// Read by the caller's stream factory, not here.
const char* const kTheirs[] = {"tls_type", "fips", nullptr};
// Known to the option tables but not served: given, they fail the stream rather than be ignored.
const char* const kNotServed[] = {"direct", nullptr};

// The value of the first option under any of the names, marked used; or null.
const char* any_option(_a_tyci_user_option* list, const char* const* names) {
    for (; list; list = list->next) {
        if (list->name && name_in(list->name, names)) {
            list->used = 1;
            return list->value;
        }
    }
    return nullptr;
}

struct Stream {
    TYCIEnvironment* env;
    const a_tyci_stream_callbacks* callbacks;
    void* context;
    SSL_CTX* ctx;
    int side;
    bool check_host;
    char* host;     // the name the peer's certificate must carry
    char* sni;      // the server name sent; null: the host when it is a name
    char* company;  // the organisation and unit the certificate must name, when given
    char* unit;
    a_tyci_error err;
};

Stream* S(TYCIStream* s) {
    return reinterpret_cast<Stream*>(s);
}

void set_text(TYCIEnvironment* env, char** slot, const char* value) {
    release(env, *slot);
    *slot = value ? dup(env, value) : nullptr;
}

void clear_texts(Stream* s) {
    for (char** slot : {&s->host, &s->sni, &s->company, &s->unit}) set_text(s->env, slot, nullptr);
}

TYCIStream* stream_create_id(TYCIEnvironment* env, const a_tyci_stream_callbacks* callbacks, void* context,
                             uint8_t id, a_tyci_error* err) {
    *err = a_tyci_error{};
    if (id != 3) {
        set_error(env, err, TYCI_ERR_ENC_ALGORITHM);
        return nullptr;
    }
    auto* s = static_cast<Stream*>(alloc(env, sizeof(Stream)));
    if (!s) {
        set_error(env, err, TYCI_ERR_NO_MEMORY);
        return nullptr;
    }
    *s = Stream{env,     callbacks, context, nullptr, TYCI_SIDE_CLIENT, true, nullptr,
                nullptr, nullptr,   nullptr, {}};
    return reinterpret_cast<TYCIStream*>(s);
}

TYCIStream* stream_create(TYCIEnvironment* env, const a_tyci_stream_callbacks* callbacks, void* context,
                          const char* name, a_tyci_error* err) {
    // No name: the provider's own secure stream, as a caller that names no algorithm asks for it.
    static const char* const names[] = {"rsa", "rsa_tls", "tls", nullptr};
    if (name && !name_in(name, names)) {
        *err = a_tyci_error{};
        set_error(env, err, TYCI_ERR_ENC_ALGORITHM);
        return nullptr;
    }
    return stream_create_id(env, callbacks, context, 3, err);
}

int stream_fail(Stream* s, unsigned code, const char* parameter = nullptr) {
    set_error(s->env, &s->err, code, parameter, ERR_peek_error());
    ERR_clear_error();
    SSL_CTX_free(s->ctx);
    s->ctx = nullptr;
    clear_texts(s);
    return 1;
}

int identity_password(char* buffer, int size, int, void* password) {
    if (!password) return 0;
    size_t n = std::strlen(static_cast<const char*>(password));
    if (n >= static_cast<size_t>(size)) return 0;
    std::memcpy(buffer, password, n);
    return static_cast<int>(n);
}

// Certificates handed over as PEM text rather than as a file name.
bool is_pem_text(const char* value) {
    return std::strncmp(value, "-----BEGIN", 10) == 0;
}

// Adds every certificate of the PEM text to the store; false when there is none or one is damaged.
bool load_trusted_text(SSL_CTX* ctx, const char* text) {
    BIO* bio = BIO_new_mem_buf(text, -1);
    if (!bio) return false;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    bool ok = true;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        ok = X509_STORE_add_cert(store, cert) == 1 && ok;
        X509_free(cert);
        ++added;
    }
    unsigned long e = ERR_peek_last_error();
    // The reader ends with "no start line" after the last certificate: that is the end, no damage.
    if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)
        ERR_clear_error();
    else if (e)
        ok = false;
    BIO_free(bio);
    return ok && added > 0;
}

// Options: "trusted_certificates" and its other names (a PEM file of the certificates to trust,
// or the PEM text itself; else the system's), "identity" (a PEM file with this side's certificate
// chain and private key; required for a server) and "identity_password", "min_tls_version"
// ("1.2", the default, or "1.3"), "allow_expired_certificates", "skip_certificate_name_check"
// (client), "certificate_name" (the name to check; else "host", the host connected to),
// "sni_hostname", "certificate_company" and "certificate_unit" (client: the organisation and
// unit the server's certificate must name) and "mutual_authentication" (server). An option of
// those tables that is not served fails the stream.
int stream_init(TYCIStream* handle, int side, _a_tyci_user_option* options) {
    Stream* s = S(handle);
    clear_error(s->env, &s->err);
    SSL_CTX_free(s->ctx);
    clear_texts(s);
    s->side = side;
    s->ctx = SSL_CTX_new(side == TYCI_SIDE_SERVER ? TLS_server_method() : TLS_client_method());
    if (!s->ctx) return stream_fail(s, TYCI_ERR_CRYPTO);
    for (_a_tyci_user_option* o = options; o; o = o->next)
        if (o->name && name_in(o->name, kNotServed)) return stream_fail(s, TYCI_ERR_STREAM_OPTION, o->name);
    any_option(options, kTheirs);

    int version = TLS1_2_VERSION;
    if (const char* v = any_option(options, kMinVersion)) {
        if (ascii_ieq(v, "1.3")) {
            version = TLS1_3_VERSION;
        } else if (!ascii_ieq(v, "1.2")) {
            return stream_fail(s, TYCI_ERR_STREAM_OPTION, "min_tls_version");
        }
    }
    if (SSL_CTX_set_min_proto_version(s->ctx, version) != 1) return stream_fail(s, TYCI_ERR_CRYPTO);

    const char* trusted = any_option(options, kTrusted);
    bool trusted_ok;
    if (!trusted) {
        trusted_ok = SSL_CTX_set_default_verify_paths(s->ctx) == 1;
    } else if (is_pem_text(trusted)) {
        trusted_ok = load_trusted_text(s->ctx, trusted);
    } else {
        trusted_ok = SSL_CTX_load_verify_file(s->ctx, trusted) == 1;
    }
    if (!trusted_ok)
        return stream_fail(s, TYCI_ERR_TRUSTED_FILE, !trusted ? "" : is_pem_text(trusted) ? "PEM" : trusted);

    int expired = yes_no(any_option(options, kAllowExpired), 0);
    int skip_name = yes_no(any_option(options, kSkipName), 0);
    int mutual = yes_no(any_option(options, kMutual), 0);
    if (expired < 0) return stream_fail(s, TYCI_ERR_STREAM_OPTION, "allow_expired_certificates");
    if (skip_name < 0) return stream_fail(s, TYCI_ERR_STREAM_OPTION, "skip_certificate_name_check");
    if (mutual < 0) return stream_fail(s, TYCI_ERR_STREAM_OPTION, "mutual_authentication");
    if (expired) X509_STORE_set_flags(SSL_CTX_get_cert_store(s->ctx), X509_V_FLAG_NO_CHECK_TIME);
    s->check_host = !skip_name;

    const char* name = any_option(options, kName);
    const char* host = any_option(options, kHost);
    const char* sni = any_option(options, kSni);
    const char* company = any_option(options, kCompany);
    const char* unit = any_option(options, kUnit);
    set_text(s->env, &s->host, name && *name ? name : host && *host ? host : nullptr);
    set_text(s->env, &s->sni, sni && *sni ? sni : nullptr);
    set_text(s->env, &s->company, company);
    set_text(s->env, &s->unit, unit);
    if ((name && !s->host) || (sni && !s->sni) || (company && !s->company) || (unit && !s->unit))
        return stream_fail(s, TYCI_ERR_NO_MEMORY);
    if (side == TYCI_SIDE_SERVER && (name || company || unit))
        return stream_fail(s, TYCI_ERR_STREAM_OPTION,
                           name      ? "certificate_name"
                           : company ? "certificate_company"
                                     : "certificate_unit");

    const char* identity = any_option(options, kIdentity);
    if (identity) {
        const char* password = any_option(options, kIdentityPassword);
        SSL_CTX_set_default_passwd_cb(s->ctx, identity_password);
        SSL_CTX_set_default_passwd_cb_userdata(s->ctx, const_cast<char*>(password));
        if (SSL_CTX_use_certificate_chain_file(s->ctx, identity) != 1)
            return stream_fail(s, TYCI_ERR_IDENTITY_FILE, identity);
        bool key_ok = SSL_CTX_use_PrivateKey_file(s->ctx, identity, SSL_FILETYPE_PEM) == 1;
        SSL_CTX_set_default_passwd_cb_userdata(s->ctx, nullptr);
        if (!key_ok) return stream_fail(s, TYCI_ERR_IDENTITY_PASSWORD, identity);
        if (SSL_CTX_check_private_key(s->ctx) != 1) return stream_fail(s, TYCI_ERR_PRIVATE_KEY);
    } else if (side == TYCI_SIDE_SERVER) {
        return stream_fail(s, TYCI_ERR_IDENTITY_FILE, "");
    }
    if (side == TYCI_SIDE_SERVER) {
        SSL_CTX_set_verify(
            s->ctx, mutual ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_NONE, nullptr);
    } else {
        SSL_CTX_set_verify(s->ctx, SSL_VERIFY_PEER, nullptr);
    }
    return 0;
}

int stream_algorithm(TYCIStream*) {
    return 3;
}

void stream_fini(TYCIStream* handle) {
    Stream* s = S(handle);
    SSL_CTX_free(s->ctx);
    s->ctx = nullptr;
    clear_texts(s);
}

a_tyci_error* stream_last_error(TYCIStream* handle) {
    return &S(handle)->err;
}

void stream_destroy(TYCIStream* handle) {
    if (!handle) return;
    Stream* s = S(handle);
    TYCIEnvironment* env = s->env;
    SSL_CTX_free(s->ctx);
    clear_texts(s);
    clear_error(env, &s->err);
    release(env, s);
}

// ---- Connections ----------------------------------------------------------------------------------

struct Conn {
    TYCIEnvironment* env;
    const a_tyci_conn_callbacks* callbacks;
    void* context;
    SSL* ssl;
    const BIO_METHOD* method;
    bool transport_failed;
    bool peer_closed;  // the transport ended without the peer's TLS close
    bool later;        // the transport had no bytes yet: the read is tried again
    int side;
    bool handshaken;
    bool refused;  // the handshake failed: the connection stays unusable
    char* host;    // named by a failed host check
    char* company;
    char* unit;
    a_tyci_error err;
};

Conn* N(TYCIStreamConn* c) {
    return reinterpret_cast<Conn*>(c);
}

// The caller's read answers 0 with a count, 0 with no count or 3 when the peer closed, 2 when
// nothing is there yet, else a failure.
int bio_read(BIO* bio, char* buffer, int size) {
    auto* c = static_cast<Conn*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    size_t got = 0;
    if (size <= 0) return 0;
    int r =
        c->callbacks->recv(c->context, reinterpret_cast<uint8_t*>(buffer), static_cast<size_t>(size), &got);
    if (r == 2) {
        c->later = true;
        BIO_set_retry_read(bio);
        return -1;
    }
    if ((r == 0 && got == 0) || r == 3) {
        c->peer_closed = true;
        return 0;
    }
    if (r != 0 || got > static_cast<size_t>(size)) {
        c->transport_failed = true;
        return -1;
    }
    return static_cast<int>(got);
}

int bio_write(BIO* bio, const char* data, int length) {
    auto* c = static_cast<Conn*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    if (c->callbacks->send(c->context, reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length)) !=
        0) {
        c->transport_failed = true;
        return -1;
    }
    return length;
}

long bio_ctrl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// One method for the process: each new method takes a BIO type index, and the indexes run out
// after a few hundred connections. Kept until the process ends, as the BIOs of any thread use it.
const BIO_METHOD* transport_method() {
    static const BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tyci");
        if (m && (BIO_meth_set_read(m, bio_read) != 1 || BIO_meth_set_write(m, bio_write) != 1 ||
                  BIO_meth_set_ctrl(m, bio_ctrl) != 1 || BIO_meth_set_create(m, bio_create) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

void conn_free(Conn* c) {
    TYCIEnvironment* env = c->env;
    SSL_free(c->ssl);  // frees the BIO
    for (char* text : {c->host, c->company, c->unit}) release(env, text);
    clear_error(env, &c->err);
    release(env, c);
}

// The code of a failed handshake, from the certificate check where that was the cause.
unsigned handshake_code(long verify) {
    switch (verify) {
        case X509_V_OK:
            break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return TYCI_ERR_CERT_EXPIRED;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return TYCI_ERR_CERT_NOT_YET;
        case X509_V_ERR_CERT_REVOKED:
            return TYCI_ERR_REVOKED;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return TYCI_ERR_HOST;
        default:
            return TYCI_ERR_UNTRUSTED;
    }
    unsigned long e = ERR_peek_error();
    if (ERR_GET_LIB(e) == ERR_LIB_SSL) {
        int reason = ERR_GET_REASON(e);
        if (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) return TYCI_ERR_NO_PEER_CERT;
        if (reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION)
            return TYCI_ERR_PROTOCOL;
    }
    return TYCI_ERR_HANDSHAKE;
}

bool is_address(const char* host) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host);
    bool address = ip != nullptr;
    ASN1_OCTET_STRING_free(ip);
    ERR_clear_error();
    return address;
}

// Whether the subject of the certificate carries the text under the field (exactly).
bool subject_has(X509* cert, int nid, const char* expected) {
    X509_NAME* subject = X509_get_subject_name(cert);
    for (int i = X509_NAME_get_index_by_NID(subject, nid, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, nid, i)) {
        ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
        unsigned char* text = nullptr;
        int n = ASN1_STRING_to_UTF8(&text, data);
        bool same = n >= 0 && static_cast<size_t>(n) == std::strlen(expected) &&
                    std::memcmp(text, expected, static_cast<size_t>(n)) == 0;
        OPENSSL_free(text);
        if (same) return true;
    }
    return false;
}

int conn_fail(Conn* c, unsigned code, const char* parameter = nullptr) {
    set_error(c->env, &c->err, code, parameter, ERR_peek_error());
    ERR_clear_error();
    return 1;
}

// Whether the call that answered r only waits for bytes the transport does not have yet.
bool waits_for_transport(Conn* c, int r) {
    if (!c->later || SSL_get_error(c->ssl, r) != SSL_ERROR_WANT_READ) return false;
    ERR_clear_error();
    return true;
}

// The handshake, on first use of the connection; later failures need a new connection. 2: it
// waits for bytes not there yet (the transport said so) and goes on with the next call.
int handshake(Conn* c) {
    if (c->handshaken) return 0;
    if (c->refused) return 1;
    c->refused = true;
    c->later = false;
    int r = c->side == TYCI_SIDE_SERVER ? SSL_accept(c->ssl) : SSL_connect(c->ssl);
    if (r != 1 && waits_for_transport(c, r)) {
        c->refused = false;
        return 2;
    }
    if (r != 1) {
        long verify = SSL_get_verify_result(c->ssl);
        unsigned code = verify != X509_V_OK   ? handshake_code(verify)
                        : c->transport_failed ? TYCI_ERR_CONNECTION
                        : c->peer_closed      ? TYCI_ERR_PEER_CLOSED
                                              : handshake_code(verify);
        // The certificate check's own reason says what is wrong with the chain.
        const char* reason = code == TYCI_ERR_HOST ? c->host
                             : verify != X509_V_OK ? X509_verify_cert_error_string(verify)
                                                   : nullptr;
        return conn_fail(c, code, reason);
    }
    if (c->side == TYCI_SIDE_CLIENT && (c->company || c->unit)) {
        X509* peer = SSL_get1_peer_certificate(c->ssl);
        const char* missing =
            !peer                                                                ? "certificate"
            : c->company && !subject_has(peer, NID_organizationName, c->company) ? "certificate_company"
            : c->unit && !subject_has(peer, NID_organizationalUnitName, c->unit) ? "certificate_unit"
                                                                                 : nullptr;
        X509_free(peer);
        if (missing) {
            conn_fail(c, TYCI_ERR_CERT_FIELD, missing);
            c->transport_failed = true;  // no close is sent over a link to a server not accepted
            return 1;
        }
    }
    c->handshaken = true;
    c->refused = false;
    return 0;
}

// Options: "host" (or "sni_hostname"): the name the server's certificate must carry, also sent
// as the server name, in place of the stream's. A client that checks host names and has none
// does not connect. The handshake waits for the first read, write or flush.
TYCIStreamConn* conn_create(TYCIStream* handle, const a_tyci_conn_callbacks* callbacks, void* context,
                            _a_tyci_user_option* options, a_tyci_error* err) {
    Stream* s = S(handle);
    TYCIEnvironment* env = s->env;
    *err = a_tyci_error{};
    if (!s->ctx) {
        set_error(env, err, TYCI_ERR_NOT_INITIALIZED);
        return nullptr;
    }
    if (!callbacks || !callbacks->recv || !callbacks->send) {
        set_error(env, err, TYCI_ERR_BAD_REQUEST);
        return nullptr;
    }
    const char* host = any_option(options, kHost);
    const char* sni = any_option(options, kSni);
    if (!host || !*host) host = sni && *sni ? sni : s->host;
    if (!sni || !*sni) sni = s->sni ? s->sni : host;
    if (s->side == TYCI_SIDE_CLIENT && s->check_host && (!host || !*host)) {
        set_error(env, err, TYCI_ERR_PARAMETER, "host");
        return nullptr;
    }
    auto* c = static_cast<Conn*>(alloc(env, sizeof(Conn)));
    if (!c) {
        set_error(env, err, TYCI_ERR_NO_MEMORY);
        return nullptr;
    }
    *c = Conn{env,   callbacks, context, SSL_new(s->ctx), transport_method(),
              false, false,     false,   s->side,         false,
              false, nullptr,   nullptr, nullptr,         {}};
    bool ok = c->ssl && c->method;
    if (ok && host) ok = (c->host = dup(env, host)) != nullptr;
    if (ok && s->company) ok = (c->company = dup(env, s->company)) != nullptr;
    if (ok && s->unit) ok = (c->unit = dup(env, s->unit)) != nullptr;
    BIO* bio = ok ? BIO_new(c->method) : nullptr;
    if (bio) {
        BIO_set_data(bio, c);
        SSL_set_bio(c->ssl, bio, bio);
    }
    ok = bio != nullptr;
    if (ok && s->side == TYCI_SIDE_CLIENT) {
        // The server name goes out only as a name: an address is no server name.
        if (sni && *sni && !is_address(sni)) ok = SSL_set_tlsext_host_name(c->ssl, sni) == 1;
        if (ok && s->check_host) {
            X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl);
            if (is_address(host)) {
                ok = X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1;
            } else {
                SSL_set_hostflags(c->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                ok = SSL_set1_host(c->ssl, host) == 1;
            }
        }
    }
    if (!ok) {
        set_crypto_error(env, err, TYCI_ERR_CRYPTO);
        conn_free(c);
        return nullptr;
    }
    return reinterpret_cast<TYCIStreamConn*>(c);
}

// *got 0 with result 0: the peer closed the connection.
int conn_read(TYCIStreamConn* handle, uint8_t* buffer, size_t size, size_t* got) {
    Conn* c = N(handle);
    if (!got || (!buffer && size)) return conn_fail(c, TYCI_ERR_BAD_REQUEST);
    *got = 0;
    if (int h = handshake(c)) return h;
    clear_error(c->env, &c->err);
    if (!size) return 0;
    c->later = false;
    int r = SSL_read_ex(c->ssl, buffer, size, got);
    if (r == 1) return 0;
    if (waits_for_transport(c, r)) return 2;
    // A transport that ends without the peer's TLS close is a close too: the layers above frame
    // their data and resume a transfer that was cut.
    if (SSL_get_error(c->ssl, 0) == SSL_ERROR_ZERO_RETURN || (c->peer_closed && !c->transport_failed)) {
        ERR_clear_error();
        *got = 0;
        return 0;
    }
    return conn_fail(c, TYCI_ERR_CONNECTION);
}

int conn_write(TYCIStreamConn* handle, const uint8_t* data, size_t length) {
    Conn* c = N(handle);
    if (!data && length) return conn_fail(c, TYCI_ERR_BAD_REQUEST);
    if (int h = handshake(c)) return h == 2 ? conn_fail(c, TYCI_ERR_CONNECTION) : 1;
    clear_error(c->env, &c->err);
    while (length) {
        size_t done = 0;
        if (SSL_write_ex(c->ssl, data, length, &done) != 1 || done == 0)
            return conn_fail(c, TYCI_ERR_CONNECTION);
        data += done;
        length -= done;
    }
    return 0;
}

// Records go to the transport as they are written; a flush only completes the handshake.
int conn_flush(TYCIStreamConn* handle) {
    Conn* c = N(handle);
    if (int h = handshake(c)) return h == 2 ? conn_fail(c, TYCI_ERR_CONNECTION) : 1;
    clear_error(c->env, &c->err);
    return 0;
}

a_tyci_error* conn_last_error(TYCIStreamConn* handle) {
    return &N(handle)->err;
}

void conn_destroy(TYCIStreamConn* handle) {
    if (!handle) return;
    Conn* c = N(handle);
    // Tells the peer; its answer is not awaited. Nothing is sent before a handshake or after a failure.
    if (c->handshaken && !c->transport_failed && !c->peer_closed) SSL_shutdown(c->ssl);
    ERR_clear_error();
    conn_free(c);
}

}  // namespace

int fill_stream_iface(void* table) {
    *static_cast<a_tyci_stream_iface*>(table) = {stream_create,    stream_create_id, stream_init,
                                                 stream_algorithm, stream_fini,      stream_last_error,
                                                 stream_destroy,   nullptr};
    return 0;
}

int fill_stream_conn_iface(void* table) {
    *static_cast<a_tyci_stream_conn_iface*>(table) = {conn_create, conn_read,       conn_write,
                                                      conn_flush,  conn_last_error, conn_destroy};
    return 0;
}

}  // namespace cryptrsa
