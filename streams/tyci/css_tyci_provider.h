// One crypto provider as the network streams use it: loaded through a loader table (or by the
// library's name), its interface version checked, its tables collected, and one environment
// created that every TLS stack of the factory shares.
// Loading by name binds through the crypto environment (security/tyci_env.h): the stream
// provider's file name ("libstrmrsa17_r.so", "libstrmrsafips17_r.so") is served by the library
// the environment binds for that kind, so one library serves under both names.
// Thread-compatible: the factory loads and initialises under its mutex.
#pragma once
#include <cstdint>

#include "security/tyci_types.h"

class DBTYCIEnvironment;
class DBTYCIInterface;

enum VZCTyciProviderType : uint32_t {
    VZC_TYCI_PROVIDER_RSA = 0,
    VZC_TYCI_PROVIDER_FIPS = 1,
    VZC_TYCI_PROVIDER_CUSTOM = 2,
};

// The provider's entry points, in this order; every one but the version fills the table it gets.
struct tyci_loader_iface {
    a_tyci_get_version_fn get_version;
    a_tyci_get_iface_fn get_env_iface;
    a_tyci_get_iface_fn get_error_iface;
    a_tyci_get_iface_fn get_stream_iface;
    a_tyci_get_iface_fn get_stream_conn_iface;
    a_tyci_get_iface_fn get_password_hasher_iface;
    void* unused6;
    a_tyci_get_iface_fn get_block_encrypter_iface;
    a_tyci_get_iface_fn get_block_encrypter_session_iface;
};

// The interface version a provider must report: major 1 (low 16 bits), minor 13 (high 16 bits).
constexpr uint32_t kVZCTyciVersion = 0xD0001;

// Results of Load and Init.
enum : int {
    VZC_TYCI_OK = 0,
    VZC_TYCI_FAILED = -1,
    VZC_TYCI_NO_LIBRARY = -10,
    VZC_TYCI_NO_VERSION = -11,
    VZC_TYCI_BAD_VERSION = -12,
    VZC_TYCI_NO_ENV = -13,
    VZC_TYCI_NO_ERROR = -14,
    VZC_TYCI_NO_ENCRYPTER = -16,
    VZC_TYCI_NO_ENCRYPTER_SESSION = -17,
    VZC_TYCI_NO_STREAM = -18,
    VZC_TYCI_NO_STREAM_CONN = -19,
    VZC_TYCI_STATIC_ONLY = -20,
};

// The file names of the provider types; "" for custom, null for other values.
const char* GetProviderLibName(uint32_t type);

class VZCTyciProviderUse {
  public:
    // Binding by name goes through the environment (the process's own when null).
    explicit VZCTyciProviderUse(DBTYCIEnvironment* environment = nullptr);
    virtual ~VZCTyciProviderUse();
    VZCTyciProviderUse(const VZCTyciProviderUse&) = delete;
    VZCTyciProviderUse& operator=(const VZCTyciProviderUse&) = delete;

    virtual void SetCallbacks(const a_tyci_callbacks* callbacks, void* context);
    virtual int Load(const char* library);
    virtual int Load(const tyci_loader_iface* loader);
    virtual bool IsLoaded();
    virtual int Init(const char* options, a_tyci_error* error);
    virtual int Init(_a_tyci_user_option* options, a_tyci_error* error);
    virtual int Init(a_tyci_error* error);
    virtual void Fini();
    virtual bool IsInitialized();
    virtual TYCIEnvironment* GetEnvironment();
    virtual const a_tyci_env_iface* GetEnvIface();
    virtual const a_tyci_error_iface* GetErrorIface();
    virtual const a_tyci_block_encrypter_iface* GetBlockEncrypterIface();
    virtual void* const* GetBlockEncrypterSessionIface();
    virtual const a_tyci_password_hasher_iface* GetPasswordHasherIface();
    virtual const a_tyci_stream_iface* GetStreamIface();
    virtual const a_tyci_stream_conn_iface* GetStreamConnIface();

    uint32_t version() const { return version_; }

  private:
    TYCIEnvironment* environment_ = nullptr;
    DBTYCIEnvironment* crypto_;
    DBTYCIInterface* bound_ = nullptr;  // the environment's provider, held while its tables are used
    const a_tyci_callbacks* callbacks_;
    void* context_ = nullptr;
    uint32_t version_ = 0;
    a_tyci_env_iface env_iface_{};
    a_tyci_error_iface error_iface_{};
    a_tyci_block_encrypter_iface encrypter_iface_{};
    void* encrypter_session_iface_[5] = {};
    a_tyci_password_hasher_iface password_hasher_iface_{};
    a_tyci_stream_iface stream_iface_{};
    a_tyci_stream_conn_iface stream_conn_iface_{};
};

// One provider use per type.
class VZCTyciProviderManager {
  public:
    VZCTyciProviderManager();
    virtual ~VZCTyciProviderManager();
    VZCTyciProviderManager(const VZCTyciProviderManager&) = delete;
    VZCTyciProviderManager& operator=(const VZCTyciProviderManager&) = delete;
    virtual void SetCallbacks(const a_tyci_callbacks* callbacks, void* context);
    virtual void FiniAll();
    // Null for a type outside the three.
    virtual VZCTyciProviderUse* GetProvider(uint32_t type);

  private:
    VZCTyciProviderUse uses_[3];
};
