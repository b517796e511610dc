// The crypto environment: the single entry to the crypto interface. It decides which provider
// serves a request (a provider library or the built-in provider), binds that provider once and
// creates password hashers, block hashers, block encrypters and streams, each handed out in a
// wrapper (security/tyci_objects.h) that the caller deletes.
//
// Requests may come from several threads: the load lock serialises binding a provider and
// creating its environment; interface objects are reference-counted with compare-and-swap.
// The constructor, Init and Fini are not locked: the caller makes them once.
#pragma once
#include <cstddef>
#include <cstdint>

#include "osthreads.h"
#include "security/encrypt_level.h"
#include "security/tyci_error.h"
#include "security/tyci_interface.h"
#include "security/tyci_objects.h"
#include "security/tyci_options.h"
#include "security/tyci_pki.h"
#include "security/tyci_types.h"
#include "utils/text/ut_string.h"

enum _iface_index : uint32_t {
    TYCI_IFACE_RSA = 0,
    TYCI_IFACE_FIPS = 1,
    TYCI_IFACE_BUILTIN = 2,
    TYCI_IFACE_CUSTOM = 3
};

class UTLangStringBase;

class DBTYCIEnvironment {
  public:
    // Also looks for the custom provider named by KX_ENCRYPTION_LIBRARY (an absolute path only),
    // once per process.
    DBTYCIEnvironment(const a_tyci_callbacks* callbacks, void* context);
    virtual ~DBTYCIEnvironment();
    DBTYCIEnvironment(const DBTYCIEnvironment&) = delete;
    DBTYCIEnvironment& operator=(const DBTYCIEnvironment&) = delete;

    // 0 on success, 1 on failure (the error tells why).
    int Init(unsigned fips, const char* application_name, _a_tyci_user_option* options, DBTYCIError* error);

    virtual void Fini();
    virtual DBTYCIPasswordHasher* CreatePasswordHasher(DBTYCIError* error);
    virtual DBTYCIPasswordHasher* CreatePasswordHasherWithID(uint8_t id, DBTYCIError* error);
    virtual DBTYCIBlockHasher* CreateBlockHasher(const char* name, DBTYCIError* error);
    virtual DBTYCIBlockHasher* CreateBlockHasherWithID(uint8_t id, DBTYCIError* error);
    virtual DBTYCIBlockEncrypter* CreateBlockEncrypter(const char* name, const uint8_t* key,
                                                       size_t key_length, _a_tyci_user_option* options,
                                                       DBTYCIError* error);
    virtual DBTYCIBlockEncrypter* CreateBlockEncrypterWithID(uint8_t id, const uint8_t* key,
                                                             size_t key_length, _a_tyci_user_option* options,
                                                             DBTYCIError* error);
    // Salted forms: "iterations", "saltlen" and "salt" (the salt's address) go in front of the
    // caller's options for one call; the caller's list is left as it was.
    virtual DBTYCIBlockEncrypter* CreateBlockEncrypter(const char* name, const uint8_t* key,
                                                       size_t key_length, const uint8_t* salt,
                                                       size_t salt_length, unsigned iterations,
                                                       _a_tyci_user_option* options, DBTYCIError* error);
    virtual DBTYCIBlockEncrypter* CreateBlockEncrypterWithID(uint8_t id, const uint8_t* key,
                                                             size_t key_length, const uint8_t* salt,
                                                             size_t salt_length, unsigned iterations,
                                                             _a_tyci_user_option* options,
                                                             DBTYCIError* error);
    // Random numbers from the provider library (the built-in provider has none).
    // Seeds the provider's generator once per environment; secure streams and PKI objects ask
    // for it first.
    virtual int RandInit();
    // Seeds it again at once, from the provider's own sources.
    void ForceRandInit();
    // 0 on success, else nonzero.
    int SetRandomSeed(const char* seed, size_t length);
    int GetRandomBytes(char* buffer, size_t length);
    // 0 to 32767, or -1 when no random bytes could be had.
    int rand();

    DBTYCIStream* CreateStream(const a_tyci_stream_callbacks* callbacks, void* context, const char* name,
                               DBTYCIError* error, _a_tyci_user_option* options);
    // The stream of a connection's encryption level; it carries the level's mutual authentication.
    DBTYCIStream* CreateStream(const a_tyci_stream_callbacks* callbacks, void* context,
                               const c_encrypt_level& level, DBTYCIError* error,
                               _a_tyci_user_option* options);
    DBTYCIStream* CreateStreamWithID(const a_tyci_stream_callbacks* callbacks, void* context, uint8_t id,
                                     DBTYCIError* error, _a_tyci_user_option* options);

    // A parsed certificate (PEM or DER for this library's provider); messages names its fields.
    DBTYCICertificateHandler* CreateCertificateHandler(const uint8_t* data, size_t length,
                                                       UTLangStringBase* messages, DBTYCIError* error);
    DBTYCIPKI* CreatePKI(const uint8_t* key, size_t length, _a_tyci_user_option* options, DBTYCIError* error);

    // Support queries: whether the provider that would serve the algorithm supports it (it is
    // bound first when needed). 1 or 0; 0 without Init.
    int IsStreamAlgorithmSupported(const char* name);
    int IsStreamAlgorithmSupported(uint8_t id);
    int IsBlockHasherAlgorithmSupported(const char* name);
    int IsBlockHasherAlgorithmSupported(uint8_t id);
    int IsBlockEncrypterAlgorithmSupported(const char* name);
    int IsBlockEncrypterAlgorithmSupported(uint8_t id);
    // Nonzero when a provider can serve the level; a TLS level becomes rsa_tls or rsa_tls_fips.
    int ValidateStreamEncryption(c_encrypt_level& level, DBTYCIError* error);

    // Provider files.
    int IsRSAAvailable();
    int IsFIPSAvailable();
    int IsAESNIAvailable();
    // The custom provider's path, else the RSA provider's file name.
    const char* GetRSADLLName();
    // The first missing file of the FIPS list into buffer: 25 for the provider itself, 41 for a
    // companion, 0 when all are found; with a custom provider an empty text and 25.
    unsigned GetMissingFIPSDLLName(char* buffer, size_t size);
    void GetMissingDLLName(char* buffer, size_t size);
    // Opens the FIPS provider ahead of time: 1 when it is open.
    int preloadFIPS(DBTYCIError* error);
    void disableFIPS() { fips_disabled_ = 1; }

    // Inside the frame.
    int _loadInterface(uint32_t index, DBTYCIError* error, unsigned builtin_allowed);
    // The interface object with one more reference, or null.
    DBTYCIInterface* _getInterface(uint32_t index);
    DBTYCIBaseMutex* createMutex();

    uint64_t interface_version() const { return interface_version_; }
    uint32_t fips() const { return fips_; }
    uint32_t load_rsa() const { return load_rsa_; }

    // Process-wide, kept until the process ends (libraries are never closed).
    static void* _custom_dll;
    static char _custom_dll_filename[4097];
    static void* _fips_dll;
    static char _fips_dll_filename[4097];
    static void* _dll_handles[4];

    // Test seam: forgets the process-wide handles and names (the libraries stay open), so that the
    // next environment looks for its providers again.
    static void _forgetProvidersForTests();

  private:
    enum a_query_kind { QUERY_STREAM, QUERY_HASHER, QUERY_ENCRYPTER };
    int supported_query(uint32_t index, a_query_kind kind, const char* name, unsigned id);
    // The interface index of a query or request by table row; false when absent from the table.
    bool hasher_index(const char* name, int id, uint32_t* index) const;
    DBTYCIStream* stream(uint32_t index, DBTYCIError* error, const char* name, int id,
                         const a_tyci_stream_callbacks* callbacks, void* context);
    void release_interfaces();

    uint32_t fips_ = 0;
    uint32_t load_rsa_ = 1;
    _a_tyci_user_option* fips_option_ = nullptr;
    uint32_t fips_disabled_ = 0;
    DBTYCIInterface* ifaces_[4] = {};
    const a_tyci_callbacks* callbacks_;
    UTHeap heap_;
    void* context_;
    char* app_name_ = nullptr;
    _a_tyci_user_option* options_ = nullptr;
    uint64_t interface_version_ = kTYCIInterfaceVersion;
    a_ut_safe_pthread_mutex_t load_lock_ = nullptr;
    DBTYCIBaseMutex* mutex_ = nullptr;
    uint32_t seeded_ = 0;
};

// The process-wide environment over the library's own callbacks; DBToolsInit starts it.
extern DBTYCIEnvironment TYCIEnv;
