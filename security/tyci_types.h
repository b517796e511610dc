// The crypto provider contract: the records and call tables that this library and every provider
// (the built-in one and the outside libraries) exchange. These are binary contracts: field order,
// widths and table slots must not change. Handles of provider objects are opaque here.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

// A provider's error record. code holds a 32-bit value in a 64-bit slot; 0 means no error.
// The parameter array (null-terminated texts) belongs to whoever filled the record.
struct a_tyci_error {
    uint64_t code;
    uint64_t system_code;
    char** parms;
    uint16_t reserved1;
    uint64_t reserved2;
};

// One node of an option list. value is text, except for the environment's "salt" node, which
// carries the address of the salt bytes.
struct _a_tyci_user_option {
    char* name;
    char* value;
    uint8_t used;
    _a_tyci_user_option* next;
};

// The caller's services; every call gets the caller's context first.
struct a_tyci_callbacks {
    void* (*alloc)(void* context, size_t size);
    void* (*realloc)(void* context, void* block, size_t size);
    void (*free)(void* context, void* block);
    void (*log)(void* context, int level, const char* text, const void* data, size_t length);
    void* unused4;
    void* (*mutex_create)(void* context);
    void (*mutex_destroy)(void* context, void* handle);
    void (*mutex_get)(void* context, void* handle);
    void (*mutex_give)(void* context, void* handle);
    void* unused9;
};

// A provider's environment record starts with these two fields; the provider helpers read only them.
struct TYCIEnvironment {
    const a_tyci_callbacks* callbacks;
    void* context;
};

struct TYCIStream;
struct TYCIStreamConn;
struct TYCIPasswordHasher;
struct TYCIBlockHasher;
struct TYCIBlockEncrypter;
struct TYCICertificateHandler;
struct TYCIPKI;

// Services a stream's caller offers its provider; every member may be null.
struct a_tyci_stream_callbacks {
    void (*trace)(void* context, int level, const char* text);
    void* reserved[3];
};

// The transport under a secure connection, usually a socket of the caller's.
struct a_tyci_conn_callbacks {
    // Up to size bytes: 0 with *got set (0 when the peer closed), 2 when none are there yet (a
    // caller that does not wait for them; the connection's read then answers 2 too and keeps what
    // it has), other values on failure.
    int (*recv)(void* context, uint8_t* buffer, size_t size, size_t* got);
    // All length bytes: 0, or nonzero on failure.
    int (*send)(void* context, const uint8_t* data, size_t length);
};

// One field of a parsed certificate as the CertificateHandler fields call lists it. value is a
// text, or for the date kinds (8 and 9) an a_tyci_cert_date.
struct a_tyci_cert_field {
    uint32_t kind;
    void* value;
    a_tyci_cert_field* next;
};

struct a_tyci_cert_date {
    uint32_t month;  // 1 to 12
    uint32_t day;
    uint32_t year;
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
};

// What the CertificateHandler public-key call returns: the DER SubjectPublicKeyInfo, owned by
// the handler.
struct a_tyci_key_blob {
    const uint8_t* data;
    size_t length;
};

enum a_tyci_side { TYCI_SIDE_CLIENT = 0, TYCI_SIDE_SERVER = 1 };

// Query results are read from their low byte.
struct a_tyci_env_iface {
    TYCIEnvironment* (*create)(const a_tyci_callbacks* callbacks, void* context, _a_tyci_user_option* options,
                               const char* app_name, a_tyci_error* err);
    void (*destroy)(TYCIEnvironment* env);
    int (*stream_supported)(TYCIEnvironment* env, const char* name);
    int (*stream_id_supported)(TYCIEnvironment* env, uint8_t id);
    int (*encrypter_supported)(TYCIEnvironment* env, const char* name);
    int (*encrypter_id_supported)(TYCIEnvironment* env, unsigned id);
    int (*hasher_supported)(TYCIEnvironment* env, const char* name);
    int (*hasher_id_supported)(TYCIEnvironment* env, unsigned id);
    int (*password_hasher_supported)(TYCIEnvironment* env, const char* name);
    int (*password_hasher_id_supported)(TYCIEnvironment* env, unsigned id);
    int (*random_bytes)(TYCIEnvironment* env, uint8_t* buffer, size_t length);
    int (*random_seed)(TYCIEnvironment* env, const uint8_t* seed, size_t length);
};

struct a_tyci_error_iface {
    void (*destroy)(TYCIEnvironment* env, a_tyci_error* err);
};

struct a_tyci_stream_iface {
    TYCIStream* (*create)(TYCIEnvironment* env, const a_tyci_stream_callbacks* callbacks, void* context,
                          const char* name, a_tyci_error* err);
    TYCIStream* (*create_with_id)(TYCIEnvironment* env, const a_tyci_stream_callbacks* callbacks,
                                  void* context, uint8_t id, a_tyci_error* err);
    int (*init)(TYCIStream* stream, int side, _a_tyci_user_option* options);
    int (*algorithm_id)(TYCIStream* stream);
    void (*fini)(TYCIStream* stream);
    a_tyci_error* (*last_error)(TYCIStream* stream);
    void (*destroy)(TYCIStream* stream);
    void* unused7;
};

struct a_tyci_stream_conn_iface {
    TYCIStreamConn* (*create)(TYCIStream* stream, const a_tyci_conn_callbacks* callbacks, void* context,
                              _a_tyci_user_option* options, a_tyci_error* err);
    // 0 with *got (0: the peer closed); 2: nothing yet, try again (only over a transport that
    // answers 2); else a failure.
    int (*read)(TYCIStreamConn* conn, uint8_t* buffer, size_t size, size_t* got);
    int (*write)(TYCIStreamConn* conn, const uint8_t* data, size_t length);
    int (*flush)(TYCIStreamConn* conn);
    a_tyci_error* (*last_error)(TYCIStreamConn* conn);
    void (*destroy)(TYCIStreamConn* conn);
};

struct a_tyci_password_hasher_iface {
    TYCIPasswordHasher* (*create)(TYCIEnvironment* env, a_tyci_error* err);
    TYCIPasswordHasher* (*create_with_id)(TYCIEnvironment* env, unsigned id, a_tyci_error* err);
    int (*algorithm_id)(TYCIPasswordHasher* hasher);
    unsigned (*max_hash_size)(TYCIPasswordHasher* hasher);
    int (*hash)(TYCIPasswordHasher* hasher, const uint8_t* password, size_t length, uint8_t* out,
                size_t out_size);
    a_tyci_error* (*last_error)(TYCIPasswordHasher* hasher);
    void (*destroy)(TYCIPasswordHasher* hasher);
};

struct a_tyci_block_hasher_iface {
    TYCIBlockHasher* (*create)(TYCIEnvironment* env, const char* name, a_tyci_error* err);
    TYCIBlockHasher* (*create_with_id)(TYCIEnvironment* env, unsigned id, a_tyci_error* err);
    int (*algorithm_id)(TYCIBlockHasher* hasher);
    unsigned (*max_hash_size)(TYCIBlockHasher* hasher);
    unsigned (*block_size)(TYCIBlockHasher* hasher);
    int (*begin)(TYCIBlockHasher* hasher, const uint8_t* key, size_t key_length);
    int (*begin_with_key)(TYCIBlockHasher* hasher, const uint8_t* key, size_t key_length);
    int (*add_data)(TYCIBlockHasher* hasher, const uint8_t* data, size_t length);
    int (*end)(TYCIBlockHasher* hasher, uint8_t* out, size_t out_size);
    a_tyci_error* (*last_error)(TYCIBlockHasher* hasher);
    void (*destroy)(TYCIBlockHasher* hasher);
};

struct a_tyci_block_encrypter_iface {
    TYCIBlockEncrypter* (*create)(TYCIEnvironment* env, const char* name, const uint8_t* key,
                                  size_t key_length, _a_tyci_user_option* options, a_tyci_error* err);
    TYCIBlockEncrypter* (*create_with_id)(TYCIEnvironment* env, unsigned id, const uint8_t* key,
                                          size_t key_length, _a_tyci_user_option* options, a_tyci_error* err);
    int (*algorithm_id)(TYCIBlockEncrypter* encrypter);
    int (*encrypt)(TYCIBlockEncrypter* encrypter, uint8_t* buffer, size_t length, unsigned sector);
    int (*decrypt)(TYCIBlockEncrypter* encrypter, uint8_t* buffer, size_t length, unsigned sector);
    int (*encrypt_with_iv)(TYCIBlockEncrypter* encrypter, uint8_t* buffer, size_t length, const uint8_t* iv,
                           size_t iv_length);
    int (*decrypt_with_iv)(TYCIBlockEncrypter* encrypter, uint8_t* buffer, size_t length, const uint8_t* iv,
                           size_t iv_length);
    unsigned (*block_size)(TYCIBlockEncrypter* encrypter);
    a_tyci_error* (*last_error)(TYCIBlockEncrypter* encrypter);
    void (*destroy)(TYCIBlockEncrypter* encrypter);
};

struct a_tyci_certificate_handler_iface {
    TYCICertificateHandler* (*create)(TYCIEnvironment* env, const uint8_t* data, size_t length,
                                      a_tyci_error* err);
    void* (*public_key)(TYCICertificateHandler* handler);
    void* (*fields)(TYCICertificateHandler* handler);
    int (*verify_signature)(TYCICertificateHandler* handler, const uint8_t* data, size_t length,
                            uint64_t selector, const uint8_t* signature, size_t signature_length);
    void (*free_fields)(TYCICertificateHandler* handler, void* fields);
    a_tyci_error* (*last_error)(TYCICertificateHandler* handler);
    void (*destroy)(TYCICertificateHandler* handler);
    int (*write_system_certificates)(TYCICertificateHandler* handler, const char* file_name);
};

struct a_tyci_pki_iface {
    TYCIPKI* (*create)(TYCIEnvironment* env, const uint8_t* key, size_t length, _a_tyci_user_option* options,
                       a_tyci_error* err);
    int (*encrypt)(TYCIPKI* pki, const uint8_t* in, size_t length, uint8_t* out, size_t* out_length);
    int (*decrypt)(TYCIPKI* pki, const uint8_t* in, size_t length, uint8_t* out, size_t* out_length);
    int (*sign)(TYCIPKI* pki, const uint8_t* data, size_t length, uint8_t* signature,
                size_t* signature_length);
    int (*verify)(TYCIPKI* pki, const uint8_t* data, size_t length, const uint8_t* signature,
                  size_t signature_length, uint8_t* valid);
    int (*create_key_pair)(TYCIPKI* pki, unsigned bits, uint8_t* public_key, size_t* public_length,
                           uint8_t* private_key, size_t* private_length);
    int (*key_size)(TYCIPKI* pki);
    a_tyci_error* (*last_error)(TYCIPKI* pki);
    void (*destroy)(TYCIPKI* pki);
};

// Entry points of a provider library, looked up by these names.
typedef uint64_t (*a_tyci_get_version_fn)(void);
typedef int (*a_tyci_get_iface_fn)(void* table);

}  // extern "C"

// The provider interface version this library speaks: read as four u16 from the low end, 1, 13, 0, 2.
constexpr uint64_t kTYCIInterfaceVersion = 0x00020000000D0001ull;

// Codes the frame itself sets (providers add their own).
enum : unsigned {
    TYCI_ERR_NO_MEMORY = 1,
    TYCI_ERR_KEY_SETUP = 7,
    TYCI_ERR_BAD_DLL_TYPE = 11,
    TYCI_ERR_ENC_ALGORITHM = 21,
    TYCI_ERR_HASH_ALGORITHM = 22,
    TYCI_ERR_FIPS_DLL = 25,
    TYCI_ERR_DLL = 26,
    TYCI_ERR_VERSION = 27,
    TYCI_ERR_NO_KEY = 29,
    TYCI_ERR_FIPS_DISABLED = 31,
    TYCI_ERR_KEY_TOO_LONG = 37,
    TYCI_ERR_FIPS_COMPANION = 41,
    TYCI_ERR_NOT_AVAILABLE = 58,
};

// Codes the provider library sets (their message numbers: security/tyci_error.cpp). s: the
// parameter is shown; sys: the system code is (the crypto library's error code).
enum : unsigned {
    TYCI_ERR_OPTION = 2,  // s: an option value that is not valid
    TYCI_ERR_NOT_INITIALIZED = 4,
    TYCI_ERR_CRYPTO = 3,              // sys
    TYCI_ERR_ENCRYPT = 8,             // sys
    TYCI_ERR_BAD_REQUEST = 12,        // a call with arguments that cannot be served
    TYCI_ERR_CERT_READ = 18,          // certificate data that cannot be parsed
    TYCI_ERR_TRUSTED_FILE = 13,       // s
    TYCI_ERR_IDENTITY_FILE = 14,      // s
    TYCI_ERR_IDENTITY_PASSWORD = 15,  // s
    TYCI_ERR_CONNECTION = 16,         // sys: the transport or the secure channel failed
    TYCI_ERR_PARAMETER = 23,          // s
    TYCI_ERR_RANDOM = 24,             // sys
    TYCI_ERR_PRIVATE_KEY = 33,
    TYCI_ERR_PUBLIC_KEY = 34,
    TYCI_ERR_SIGN = 35,
    TYCI_ERR_SIGNATURE = 36,
    TYCI_ERR_DATA = 38,
    TYCI_ERR_STREAM_OPTION = 39,  // s: a secure-stream option not read, or with a value not valid
    TYCI_ERR_CLOSED = 40,
    TYCI_ERR_CERT_EXPIRED = 42,
    TYCI_ERR_CERT_FIELD = 43,  // s: the certificate option whose value the peer's certificate lacks
    TYCI_ERR_CERT_NOT_YET = 44,
    TYCI_ERR_UNTRUSTED = 45,
    TYCI_ERR_REVOKED = 46,
    TYCI_ERR_NO_PEER_CERT = 48,
    TYCI_ERR_HANDSHAKE = 49,
    TYCI_ERR_PEER_CLOSED = 50,
    TYCI_ERR_PROTOCOL = 51,
    TYCI_ERR_HOST = 53,         // s: the host name
    TYCI_ERR_STORE_READ = 56,   // s
    TYCI_ERR_STORE_WRITE = 57,  // s
};
