// Secure streams of the RSA and TLS provider. A stream holds the settings of one side (its TLS
// context); a connection runs TLS over the caller's transport callbacks. The peer's certificate
// chain is always checked, and a client checks the server's host name unless told in so many
// words not to.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>

#include "platform/crypto/provider.h"

namespace cryptrsa {
namespace {

struct Stream {
    TYCIEnvironment* env;
    const a_tyci_stream_callbacks* callbacks;
    void* context;
    SSL_CTX* ctx;
    int side;
    bool check_host;
    a_tyci_error err;
};

Stream* S(TYCIStream* s) {
    return reinterpret_cast<Stream*>(s);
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
    *s = Stream{env, callbacks, context, nullptr, TYCI_SIDE_CLIENT, true, {}};
    return reinterpret_cast<TYCIStream*>(s);
}

TYCIStream* stream_create(TYCIEnvironment* env, const a_tyci_stream_callbacks* callbacks, void* context,
                          const char* name, a_tyci_error* err) {
    static const char* const names[] = {"rsa", "rsa_tls", nullptr};
    if (!name_in(name, names)) {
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
    return 1;
}

int identity_password(char* buffer, int size, int, void* password) {
    if (!password) return 0;
    size_t n = std::strlen(static_cast<const char*>(password));
    if (n >= static_cast<size_t>(size)) return 0;
    std::memcpy(buffer, password, n);
    return static_cast<int>(n);
}

// Options: "trusted_certificates" (a PEM file of the certificates to trust; else the system's),
// "identity" (a PEM file with this side's certificate chain and private key; required for a
// server) and "identity_password", "min_tls_version" ("1.2", the default, or "1.3"),
// "allow_expired_certificates", "skip_certificate_name_check" (client) and
// "mutual_authentication" (server: ask the client for its certificate and require it).
int stream_init(TYCIStream* handle, int side, _a_tyci_user_option* options) {
    Stream* s = S(handle);
    clear_error(s->env, &s->err);
    SSL_CTX_free(s->ctx);
    s->side = side;
    s->ctx = SSL_CTX_new(side == TYCI_SIDE_SERVER ? TLS_server_method() : TLS_client_method());
    if (!s->ctx) return stream_fail(s, TYCI_ERR_CRYPTO);

    int version = TLS1_2_VERSION;
    if (const char* v = option(options, "min_tls_version")) {
        if (ascii_ieq(v, "1.3")) {
            version = TLS1_3_VERSION;
        } else if (!ascii_ieq(v, "1.2")) {
            return stream_fail(s, TYCI_ERR_OPTION, "min_tls_version");
        }
    }
    if (SSL_CTX_set_min_proto_version(s->ctx, version) != 1) return stream_fail(s, TYCI_ERR_CRYPTO);

    const char* trusted = option(options, "trusted_certificates");
    if (trusted ? SSL_CTX_load_verify_file(s->ctx, trusted) != 1
                : SSL_CTX_set_default_verify_paths(s->ctx) != 1)
        return stream_fail(s, TYCI_ERR_TRUSTED_FILE, trusted ? trusted : "");

    int expired = yes_no(option(options, "allow_expired_certificates"), 0);
    int skip_name = yes_no(option(options, "skip_certificate_name_check"), 0);
    if (skip_name < 0) skip_name = yes_no(option(options, "skip_cert_name_check"), 0);
    int mutual = yes_no(option(options, "mutual_authentication"), 0);
    if (expired < 0) return stream_fail(s, TYCI_ERR_OPTION, "allow_expired_certificates");
    if (skip_name < 0) return stream_fail(s, TYCI_ERR_OPTION, "skip_certificate_name_check");
    if (mutual < 0) return stream_fail(s, TYCI_ERR_OPTION, "mutual_authentication");
    if (expired) X509_STORE_set_flags(SSL_CTX_get_cert_store(s->ctx), X509_V_FLAG_NO_CHECK_TIME);
    s->check_host = !skip_name;

    const char* identity = option(options, "identity");
    if (identity) {
        const char* password = option(options, "identity_password");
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
}

a_tyci_error* stream_last_error(TYCIStream* handle) {
    return &S(handle)->err;
}

void stream_destroy(TYCIStream* handle) {
    if (!handle) return;
    Stream* s = S(handle);
    TYCIEnvironment* env = s->env;
    SSL_CTX_free(s->ctx);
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
    a_tyci_error err;
};

Conn* N(TYCIStreamConn* c) {
    return reinterpret_cast<Conn*>(c);
}

int bio_read(BIO* bio, char* buffer, int size) {
    auto* c = static_cast<Conn*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    size_t got = 0;
    if (size <= 0) return 0;
    if (c->callbacks->recv(c->context, reinterpret_cast<uint8_t*>(buffer), static_cast<size_t>(size), &got) !=
            0 ||
        got > static_cast<size_t>(size)) {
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

// Options: "host" (or "sni_hostname"): the name the server's certificate must carry, also sent
// as the server name. A client that checks host names and is given none does not connect.
// The handshake runs here, over the callbacks.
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
    const char* host = option(options, "host");
    if (!host) host = option(options, "sni_hostname");
    if (s->side == TYCI_SIDE_CLIENT && s->check_host && (!host || !*host)) {
        set_error(env, err, TYCI_ERR_PARAMETER, "host");
        return nullptr;
    }
    auto* c = static_cast<Conn*>(alloc(env, sizeof(Conn)));
    if (!c) {
        set_error(env, err, TYCI_ERR_NO_MEMORY);
        return nullptr;
    }
    *c = Conn{env, callbacks, context, SSL_new(s->ctx), transport_method(), false, {}};
    bool ok = c->ssl && c->method;
    BIO* bio = ok ? BIO_new(c->method) : nullptr;
    if (bio) {
        BIO_set_data(bio, c);
        SSL_set_bio(c->ssl, bio, bio);
    }
    ok = bio != nullptr;
    if (ok && s->side == TYCI_SIDE_CLIENT && host && *host) {
        ok = SSL_set_tlsext_host_name(c->ssl, host) == 1;
        if (ok && s->check_host) {
            SSL_set_hostflags(c->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            ok = SSL_set1_host(c->ssl, host) == 1;
        }
    }
    if (!ok) {
        set_crypto_error(env, err, TYCI_ERR_CRYPTO);
        conn_free(c);
        return nullptr;
    }
    int r = s->side == TYCI_SIDE_SERVER ? SSL_accept(c->ssl) : SSL_connect(c->ssl);
    if (r != 1) {
        long verify = SSL_get_verify_result(c->ssl);
        unsigned code =
            c->transport_failed && verify == X509_V_OK ? TYCI_ERR_CONNECTION : handshake_code(verify);
        set_error(env, err, code, code == TYCI_ERR_HOST ? host : nullptr, ERR_peek_error());
        ERR_clear_error();
        conn_free(c);
        return nullptr;
    }
    return reinterpret_cast<TYCIStreamConn*>(c);
}

int conn_fail(Conn* c, unsigned code) {
    set_error(c->env, &c->err, code, nullptr, ERR_peek_error());
    ERR_clear_error();
    return 1;
}

// *got 0 with result 0: the peer closed the connection.
int conn_read(TYCIStreamConn* handle, uint8_t* buffer, size_t size, size_t* got) {
    Conn* c = N(handle);
    clear_error(c->env, &c->err);
    if (!got || (!buffer && size)) return conn_fail(c, TYCI_ERR_BAD_REQUEST);
    *got = 0;
    if (!size) return 0;
    int r = SSL_read_ex(c->ssl, buffer, size, got);
    if (r == 1) return 0;
    if (SSL_get_error(c->ssl, 0) == SSL_ERROR_ZERO_RETURN) {
        *got = 0;
        return 0;
    }
    return conn_fail(c, TYCI_ERR_CONNECTION);
}

int conn_write(TYCIStreamConn* handle, const uint8_t* data, size_t length) {
    Conn* c = N(handle);
    clear_error(c->env, &c->err);
    if (!data && length) return conn_fail(c, TYCI_ERR_BAD_REQUEST);
    while (length) {
        size_t done = 0;
        if (SSL_write_ex(c->ssl, data, length, &done) != 1) return conn_fail(c, TYCI_ERR_CONNECTION);
        data += done;
        length -= done;
    }
    return 0;
}

int conn_flush(TYCIStreamConn*) {
    return 0;  // records go to the transport as they are written
}

a_tyci_error* conn_last_error(TYCIStreamConn* handle) {
    return &N(handle)->err;
}

void conn_destroy(TYCIStreamConn* handle) {
    if (!handle) return;
    Conn* c = N(handle);
    if (!c->transport_failed) SSL_shutdown(c->ssl);  // tells the peer; its answer is not awaited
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
