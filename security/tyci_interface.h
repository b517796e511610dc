// One crypto provider bound: its library (or the built-in provider), its version and its call
// tables. The environment keeps one per provider kind (security/tyci_env.h).
//
// Load runs only under the environment's load lock. The tables do not change after a successful
// load, so wrappers read them without locking; the reference count is the only field several
// threads write without the lock (compare-and-swap).
#pragma once
#include <cstdint>

#include "security/tyci_types.h"

class DBTYCIError;

enum a_tyci_dll_type : uint32_t {
    TYCI_DLL_RSA = 0,
    TYCI_DLL_FIPS = 1,
    TYCI_DLL_BUILTIN = 2,
    TYCI_DLL_CUSTOM = 3,
};

// Provider library file names.
extern const char* const kTYCIRSALibrary;         // "libcryptrsa17_r.so"
extern const char* const kTYCIRSACommonLibrary;   // "libvorncrypto.so"
extern const char* const kTYCIFIPSLibrary;        // "libcryptfips17_r.so"
extern const char* const kTYCIFIPSCompanions[3];  // the FIPS build's common library, kernel, checksum

// A reference-counted object: 1 after construction; whoever drops the count to zero deletes it.
class c_utils_refobj {
  public:
    c_utils_refobj() = default;
    virtual ~c_utils_refobj() = default;
    c_utils_refobj(const c_utils_refobj&) = delete;
    c_utils_refobj& operator=(const c_utils_refobj&) = delete;
    void AddRef();
    // True when this call deleted the object.
    bool Release();
    uint32_t refcount() const { return __atomic_load_n(&refs_, __ATOMIC_RELAXED); }

  private:
    uint32_t refs_ = 1;
};

class DBTYCIInterface : public c_utils_refobj {
  public:
    explicit DBTYCIInterface(uint32_t type);
    ~DBTYCIInterface() override;

    // Binds the provider of the type; 1, or 0 with the error set. The custom and preloaded FIPS
    // libraries come from the environment's process-wide state.
    int Load(a_tyci_dll_type type, DBTYCIError* error, unsigned builtin_allowed);
    // Forgets the library handle and the bound flag; closes nothing. Returns 1.
    int Unload();

    a_tyci_env_iface env_iface{};
    a_tyci_error_iface error_iface{};
    a_tyci_stream_iface stream_iface{};
    a_tyci_stream_conn_iface stream_conn_iface{};
    a_tyci_password_hasher_iface password_hasher_iface{};
    a_tyci_block_hasher_iface block_hasher_iface{};
    a_tyci_block_encrypter_iface block_encrypter_iface{};
    a_tyci_certificate_handler_iface certificate_handler_iface{};
    a_tyci_pki_iface pki_iface{};
    TYCIEnvironment* provider_env = nullptr;
    void* library = nullptr;
    uint64_t version = 0;
    uint32_t type;
    char* library_name = nullptr;
    uint32_t bound = 0;
    uint32_t tried = 0;
    uint32_t fallback = 0;
    // The provider marked the "FIPS" option of its environment as used: it serves FIPS requests.
    uint32_t fips_declared = 0;

  private:
    void _clear();
    void set_library_name(const char* path);
    int bind_builtin();
    // Looks up the entry points, checks the version and fills the tables; 1 or 0 with the error.
    int bind_library(DBTYCIError* error);
};
